// Tree walks of the recursive delete and the directory copy: names that look like patterns are
// names, a directory swapped for a symbolic link while a walk is inside it is never followed,
// and a copy that fails leaves no part of its target behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_fixture.h"
#include "listing_allocator.h"
#include "osse/diag/ecf.h"
#include "osse/sys/fileops.h"

namespace {

using tarn::test::FsTest;

std::uint32_t DeleteTree(const std::string& p) {
  const OSSDirectoryDeleteParam param = {OSS_VERSION_STAMP, p.c_str(), OSS_DIR_DELETE_RECURSIVE};
  return ossDirectoryDelete(&param);
}

// The entries of a tree description that lie below `prefix` (or are it) removed.
std::map<std::string, std::string> Without(std::map<std::string, std::string> tree, const std::string& prefix) {
  for (auto it = tree.begin(); it != tree.end();) {
    const std::string& key = it->first;
    const bool below = key == prefix || (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
                                         key[prefix.size()] == '/');
    it = below ? tree.erase(it) : std::next(it);
  }
  return tree;
}

// ---------------------------------------------------------------------------------------------
// Names that look like patterns
// ---------------------------------------------------------------------------------------------

struct OddName {
  const char* label;
  const char* name;
};

const OddName kOddNames[] = {
    {"Star", "*"},          {"TrailingStar", "x*"}, {"Question", "a?"},
    {"LoneQuestion", "?"},  {"Brackets", "[b]"},    {"StarDotReg", "*.reg"},
};

void PrintTo(const OddName& c, std::ostream* os) { *os << c.label << " \"" << c.name << "\""; }

// src holds a directory of the odd name with a directory and a file of that name inside, beside
// names that the odd name would match as a pattern.
class OddNames : public FsTest, public ::testing::WithParamInterface<OddName> {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    odd_ = GetParam().name;
    makeDir("src/" + odd_ + "/" + odd_);
    makeFile("src/" + odd_ + "/" + odd_ + "/" + odd_, "deepest");
    makeFile("src/" + odd_ + "/inner", "inner");
    for (const std::string sibling : {"xa", "x", "ab", "b", "a.reg", "zz"}) {
      makeDir("src/" + sibling);
      makeFile("src/" + sibling + "/f", sibling);
    }
    makeFile("src/plain", "plain");
  }
  std::string odd_;
};

TEST_P(OddNames, CopyTakesEveryEntry) {
  ASSERT_EQ(ossDirectoryCopy(path("src").c_str(), path("dst").c_str()), 0u);
  EXPECT_EQ(describeTree(path("dst")), describeTree(path("src")));
  // The odd directory itself as the source.
  const std::string top = path("src/" + odd_);
  ASSERT_EQ(ossDirectoryCopy(top.c_str(), path("one").c_str()), 0u);
  EXPECT_EQ(describeTree(path("one")), describeTree(top));
  EXPECT_EQ(describeTree(path("one")).size(), 3u);
}

TEST_P(OddNames, DeleteRemovesTheTreeAndNothingBesideIt) {
  const std::map<std::string, std::string> before = describeTree(path("src"));
  // The odd directory as the top of the delete: it goes, its siblings stay.
  EXPECT_EQ(DeleteTree(path("src/" + odd_)), 0u);
  EXPECT_FALSE(exists(path("src/" + odd_)));
  EXPECT_EQ(describeTree(path("src")), Without(before, "/" + odd_));
  // The tree that holds it, whole.
  makeDir("src/" + odd_ + "/" + odd_);
  makeFile("src/" + odd_ + "/" + odd_ + "/" + odd_);
  EXPECT_EQ(DeleteTree(path("src")), 0u);
  EXPECT_FALSE(exists(path("src")));
}

INSTANTIATE_TEST_SUITE_P(Names, OddNames, ::testing::ValuesIn(kOddNames),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// A directory swapped for a symbolic link while the walk is inside it
// ---------------------------------------------------------------------------------------------

// The swap is made from the listing's allocator, at the moment the walk reads the directory:
// when the listing allocates the name of the marker, a name of a length no other name in these
// trees has. By then the walk has opened the directory; everything it does next inside it must
// stay inside it.
constexpr std::size_t kMarkerLength = 41;

struct Swap {
  std::string directory;   // moved away to `parked`...
  std::string parked;
  std::string linkTarget;  // ...and a link to this put in its place
  std::atomic<bool> armed{false};
};
Swap g_swap;

std::uint32_t SwapWhileListed(std::uint32_t size) {
  if (size == kMarkerLength + 1 && g_swap.armed.exchange(false)) {
    if (::rename(g_swap.directory.c_str(), g_swap.parked.c_str()) != 0 ||
        ::symlink(g_swap.linkTarget.c_str(), g_swap.directory.c_str()) != 0) {
      ADD_FAILURE() << "the swap failed";
    }
  }
  return 0;
}

// tree/a holds the marker and ten files; outside/ holds the same names with other contents.
class Swapped : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    const std::string marker(kMarkerLength, 'm');
    for (const std::string where : {"tree/a", "outside"}) {
      makeDir(where);
      makeFile(where + "/" + marker, where);
      for (int i = 0; i < 10; ++i) makeFile(where + "/f" + std::to_string(i), where);
    }
    makeFile("tree/top", "tree");
    outsideBefore_ = describeTree(path("outside"));
    g_swap.directory = path("tree/a");
    g_swap.parked = path("parked");
    g_swap.linkTarget = path("outside");
    tarn::test::g_listingAllocationHook = &SwapWhileListed;
    g_swap.armed = true;
  }
  void TearDown() override {
    tarn::test::g_listingAllocationHook = nullptr;
    g_swap.armed = false;
    FsTest::TearDown();
  }
  std::map<std::string, std::string> outsideBefore_;
};

TEST_F(Swapped, DeleteGoesOnInTheDirectoryItHoldsAndNeverThroughTheLink) {
  const std::uint32_t rc = DeleteTree(path("tree"));
  ASSERT_FALSE(g_swap.armed) << "the walk never listed tree/a";
  EXPECT_EQ(describeTree(path("outside")), outsideBefore_) << "the delete followed the link out of its tree";
  // The names it listed were removed from the directory it held, now parked.
  EXPECT_TRUE(describeTree(path("parked")).empty());
  // The link stands where the directory was, so the tree cannot be removed whole; the delete
  // says so.
  EXPECT_NE(rc, 0u);
  EXPECT_TRUE(exists(path("tree/a")));
}

TEST_F(Swapped, CopyReadsTheDirectoryItHoldsAndNeverThroughTheLink) {
  const std::uint32_t rc = ossDirectoryCopy(path("tree").c_str(), path("copy").c_str());
  ASSERT_FALSE(g_swap.armed) << "the walk never listed tree/a";
  ASSERT_EQ(rc, 0u);
  const std::map<std::string, std::string> copy = describeTree(path("copy"));
  EXPECT_EQ(copy.size(), 13u);  // top, a, and a's eleven files
  for (const auto& [name, what] : copy) {
    EXPECT_EQ(what.find("outside"), std::string::npos) << name << " was read through the link: " << what;
  }
  EXPECT_EQ(describeTree(path("outside")), outsideBefore_);
}

// ---------------------------------------------------------------------------------------------
// A failed copy leaves nothing behind
// ---------------------------------------------------------------------------------------------

// Runs `body` as an unprivileged process, for which permission bits count: as nobody in a child
// when this process is the superuser, here otherwise.
std::vector<std::uint32_t> RunUnprivileged(const std::function<void(std::vector<std::uint32_t>&)>& body) {
  if (::geteuid() == 0) return tarn::test::RunAsNobody(body);
  std::vector<std::uint32_t> codes;
  body(codes);
  return codes;
}

// The names of a directory in the order the file system lists them, which is the walk's order.
std::vector<std::string> ListingOrder(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* stream = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(stream)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    ::closedir(stream);
  }
  return names;
}

enum class Trouble { UnreadableFile, Pipe, UnreadableDirectory };

struct RollBackCase {
  const char* label;
  bool readOnlyFirst;  // the first directory the copy meets is read-only (and holds a file)
  Trouble trouble;     // what the last directory the copy meets holds
};

const RollBackCase kRollBackCases[] = {
    {"ReadOnlyDirectoryThenUnreadableFile", true, Trouble::UnreadableFile},
    {"ReadOnlyDirectoryThenPipe", true, Trouble::Pipe},
    {"UnreadableDirectory", false, Trouble::UnreadableDirectory},
    {"ReadOnlyDirectoryThenUnreadableDirectory", true, Trouble::UnreadableDirectory},
};

void PrintTo(const RollBackCase& c, std::ostream* os) { *os << c.label; }

class RollBack : public FsTest, public ::testing::WithParamInterface<RollBackCase> {};

TEST_P(RollBack, FailedCopyLeavesNoTarget) {
  const RollBackCase& c = GetParam();
  for (int i = 0; i < 6; ++i) makeDir("src/d" + std::to_string(i));
  const std::vector<std::string> order = ListingOrder(path("src"));
  ASSERT_EQ(order.size(), 6u);
  // Contents and modes change below src only, so src lists in the same order for the copy.
  const std::string first = "src/" + order.front();
  const std::string last = "src/" + order.back();
  makeFile(first + "/kept", "kept");
  makeDir(first + "/inner");
  makeFile(first + "/inner/deeper", "deeper");
  if (c.readOnlyFirst) {
    ::chmod(path(first + "/inner").c_str(), 0555);
    ::chmod(path(first).c_str(), 0555);
  }
  switch (c.trouble) {
    case Trouble::UnreadableFile:
      makeFile(last + "/secret", "secret", 0);
      break;
    case Trouble::Pipe:
      ASSERT_EQ(::mkfifo(path(last + "/pipe").c_str(), 0644), 0);
      break;
    case Trouble::UnreadableDirectory:
      makeFile(last + "/inside", "inside");
      // Write and search for everyone, reading for no one.
      ::chmod(path(last).c_str(), 0333);
      break;
  }
  const std::string source = path("src");
  const std::string target = path("dst");
  const std::vector<std::uint32_t> codes = RunUnprivileged([&](std::vector<std::uint32_t>& out) {
    out.push_back(ossDirectoryCopy(source.c_str(), target.c_str()));
  });
  ASSERT_EQ(codes.size(), 1u) << "the unprivileged copy did not run";
  EXPECT_NE(codes[0], 0u);
  EXPECT_FALSE(exists(target)) << "the roll-back left part of the target";
  EXPECT_TRUE(exists(path(first + "/inner/deeper")));
}

INSTANTIATE_TEST_SUITE_P(Cases, RollBack, ::testing::ValuesIn(kRollBackCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The modes that the roll-back must not meet arrive all the same once the copy has succeeded,
// each directory's its own, whatever directories it lies in.
using CopyModes = FsTest;

TEST_F(CopyModes, SucceededCopyGivesEveryDirectoryItsSourceBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading unreadable source directories needs the superuser";
  makeDir("src/shut/blind/deep");
  makeDir("src/open");
  makeFile("src/shut/kept", "kept");
  makeFile("src/shut/blind/deep/leaf", "leaf");
  makeFile("src/open/plain", "plain");
  ::chmod(path("src/shut/blind/deep").c_str(), 0500);
  ::chmod(path("src/shut/blind").c_str(), 0311);
  ::chmod(path("src/shut").c_str(), 0555);
  ::chmod(path("src/open").c_str(), 0000);
  ::chmod(path("src").c_str(), 0751);
  ASSERT_EQ(ossDirectoryCopy(path("src").c_str(), path("dst").c_str()), 0u);
  EXPECT_EQ(describeTree(path("dst")), describeTree(path("src")));
  EXPECT_EQ(modeOf(path("dst")), 0751u);
  EXPECT_EQ(modeOf(path("dst/shut/blind")), 0311u);
}

}  // namespace
