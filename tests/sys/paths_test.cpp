// Paths and directory listing: splitting, path tests, comparison, and listings with patterns,
// filters and allocation failures.
#include "osse/sys/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_fixture.h"
#include "osse/diag/ecf.h"

#include "listing_allocator.h"

// The listing's allocations can be failed one at a time: the n-th from now fails.
namespace {
std::atomic<int> g_failListingAllocation{0};  // fail the n-th listing allocation from now (1 = next)

// The size is ignored. Traced from 3: the first call sees fetch_sub return 3 and the second 2,
// both allocate; the third gets 1 back and fails with ECF_NO_MEMORY, leaving 0, after which every
// call allocates again.
std::uint32_t FailCountedAllocation(std::uint32_t) {
  const int countdown = g_failListingAllocation.load();
  if (countdown > 0 && g_failListingAllocation.fetch_sub(1) == 1) return ECF_NO_MEMORY;
  return 0;
}

// The comma expression installs the hook during static initialisation, before any test runs, so
// every listing allocation in this program passes through it.
[[maybe_unused]] const bool g_countdownInstalled = (tarn::test::g_listingAllocationHook = &FailCountedAllocation, true);
using tarn::test::g_listingBlocksLive;
}  // namespace

namespace {

using tarn::test::FsTest;

// ---------------------------------------------------------------------------------------------
// Base and directory names
// ---------------------------------------------------------------------------------------------

struct SplitCase {
  const char* path;
  const char* base;
  const char* directory;
};

// Trailing separators are dropped and runs of them count as one; a path with no separator has "."
// as its directory, and "/" or "//" gives "/" for both parts.
const SplitCase kSplitCases[] = {
    {"/dir/file.txt", "file.txt", "/dir"},
    {"/dir/sub/", "sub", "/dir"},             // a trailing separator starts no component
    {"file", "file", "."},                    // no separator: the current directory
    {"/", "/", "/"},                          // a lone separator
    {"/file", "file", "/"},                   // right under the root
    {"a/b/c", "c", "a/b"},
    {"a\\b\\c", "a\\b\\c", "."},              // a backslash is an ordinary character
    {"dir/", "dir", "."},
    {"a//b", "b", "a"},                       // a run of separators is one
    {"a/b//", "b", "a"},
    {"//", "/", "/"},
    {"//srv", "srv", "/"},
    {"./x", "x", "."},
    {"../x", "x", ".."},
    {".", ".", "."},
    {"/a b/c d", "c d", "/a b"},
};

TEST(PathSplit, BaseAndDirectoryNamesOverTable) {
  for (const SplitCase& c : kSplitCases) {
    // Preset text shows up in a failure if a call wrote nothing.
    char base[64] = "untouched";
    char directory[64] = "untouched";
    EXPECT_EQ(ossBaseName(c.path, base, sizeof base), 0u) << c.path;
    EXPECT_STREQ(base, c.base) << c.path;
    EXPECT_EQ(ossDirectoryName(c.path, directory, sizeof directory), 0u) << c.path;
    EXPECT_STREQ(directory, c.directory) << c.path;
  }
}

TEST(PathSplit, OutputSizeCountsTheTrailingSeparatorAndTheNul) {
  struct SizeCase {
    const char* path;
    std::uint32_t size;
    std::uint32_t baseResult;
    std::uint32_t directoryResult;
  };
  // Sizes count the name, plus one separator if the path ended in one, plus the NUL: "/a/b" with
  // size 2 fits base "b" but not directory "/a", which needs 3.
  const SizeCase cases[] = {
      {"/a/b/", 2, ECF_BUFFER_TOO_SMALL, ECF_BUFFER_TOO_SMALL},  // "b", its separator and the NUL: 3
      {"/a/b/", 3, 0, 0},
      {"/a/b", 2, 0, ECF_BUFFER_TOO_SMALL},
      {"/abc/def", 4, 0, ECF_BUFFER_TOO_SMALL},  // "/abc" needs 5
      {"/abc/def", 5, 0, 0},
      {"file", 1, ECF_BUFFER_TOO_SMALL, ECF_BUFFER_TOO_SMALL},  // "." needs 2
      {"/", 1, ECF_BUFFER_TOO_SMALL, ECF_BUFFER_TOO_SMALL},
  };
  for (const SizeCase& c : cases) {
    char base[16];
    char directory[16];
    // The 'z' fill lets the checks below catch any byte written at index size.
    std::memset(base, 'z', sizeof base);
    std::memset(directory, 'z', sizeof directory);
    EXPECT_EQ(ossBaseName(c.path, base, c.size), c.baseResult) << c.path << " size " << c.size;
    const std::uint32_t dirRc = ossDirectoryName(c.path, directory, c.size);
    EXPECT_EQ(dirRc, c.directoryResult) << c.path << " size " << c.size;
    // A refused output is left empty, never holding a cut name; nothing is written past size.
    if (c.baseResult != 0) {
      EXPECT_EQ(base[0], '\0') << c.path;
    }
    if (dirRc != 0) {
      EXPECT_EQ(directory[0], '\0') << c.path;
    }
    EXPECT_EQ(base[c.size], 'z');
    EXPECT_EQ(directory[c.size], 'z');
  }
  // Size 3 is enough for "/a/b/" even though "b" and its NUL take only 2, because the trailing
  // separator is counted.
  char out[8];
  EXPECT_EQ(ossBaseName("/a/b/", out, 3), 0u);
  EXPECT_STREQ(out, "b");
}

// A null or empty path and a null output are each refused by both functions.
TEST(PathSplit, NullOrEmptyArgumentsAreRefused) {
  char out[16];
  EXPECT_EQ(ossBaseName(nullptr, out, sizeof out), ECF_INVALID_PARAMETER);
  EXPECT_EQ(ossBaseName("", out, sizeof out), ECF_INVALID_PARAMETER);
  EXPECT_EQ(ossBaseName("a", nullptr, 4), ECF_INVALID_PARAMETER);
  EXPECT_EQ(ossDirectoryName(nullptr, out, sizeof out), ECF_INVALID_PARAMETER);
  EXPECT_EQ(ossDirectoryName("", out, sizeof out), ECF_INVALID_PARAMETER);
  EXPECT_EQ(ossDirectoryName("a", nullptr, 4), ECF_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// What a path is, path tests, comparison
// ---------------------------------------------------------------------------------------------

using PathKinds = FsTest;

TEST_F(PathKinds, FileAndDirectoryAnswerForWhatThePathNames) {
  const std::string file = makeFile("f");
  const std::string directory = makeDir("d");
  // Symbolic links are followed: a link answers as what it points to, and a dangling link answers
  // as nothing at all.
  ASSERT_EQ(::symlink(directory.c_str(), path("link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), path("link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool isFile;
    bool isDirectory;
    bool exists;
  };
  // A path running on under a regular file, or under a missing directory, exists as nothing.
  const Case cases[] = {
      {file, true, false, true},
      {directory, false, true, true},
      {path("link-to-dir"), false, true, true},
      {path("link-to-file"), true, false, true},
      {path("missing"), false, false, false},
      {path("missing/deeper"), false, false, false},
      {file + "/under-a-file", false, false, false},
      {path("dangling"), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ossIsFile(c.path.c_str()), c.isFile) << c.path;
    EXPECT_EQ(ossIsDirectory(c.path.c_str()), c.isDirectory) << c.path;
    EXPECT_EQ(ossPathExists(c.path.c_str()), c.exists) << c.path;
  }
  // A null path answers false to all three.
  EXPECT_FALSE(ossIsFile(nullptr));
  EXPECT_FALSE(ossIsDirectory(nullptr));
  EXPECT_FALSE(ossPathExists(nullptr));
}

TEST_F(PathKinds, PathTestAnswersWithoutLogRecordsForMissingAndRefusedPaths) {
  const std::string writable = makeFile("writable", "x", 0644);
  const std::string readOnly = makeFile("read-only", "x", 0444);
  struct Case {
    std::string path;
    std::uint32_t tests;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {writable, OSS_PATH_TEST_EXISTS, 0},
      {writable, OSS_PATH_TEST_READ | OSS_PATH_TEST_WRITE, 0},
      {readOnly, OSS_PATH_TEST_READ, 0},
      {readOnly, OSS_PATH_TEST_WRITE, ECF_ACCESS_DENIED},  // even for the superuser
      {readOnly, OSS_PATH_TEST_EXISTS, 0},
      {path("missing"), OSS_PATH_TEST_EXISTS, ECF_FILE_DOESNT_EXIST},
      {path("missing/deeper"), OSS_PATH_TEST_READ, ECF_FILE_DOESNT_EXIST},
      {writable + "/under-a-file", OSS_PATH_TEST_EXISTS, ECF_FILE_DOESNT_EXIST},
      {path(std::string(300, 'n')), OSS_PATH_TEST_EXISTS, ECF_FILE_DOESNT_EXIST},  // name too long
  };
  for (const Case& c : cases) {
    // The log is cleared per case, so each check counts only the records of that one ossPathTest
    // call.
    clearLog();
    const OSSPathTestParam param = {OSS_VERSION_STAMP, c.path.c_str(), c.tests, 0};
    EXPECT_EQ(ossPathTest(&param), c.expected) << c.path << " tests " << c.tests;
    EXPECT_EQ(logCount(), 0u) << c.path;
  }
}

TEST_F(PathKinds, PathTestAppliesTheVersionRule) {
  const std::string file = makeFile("f");
  EXPECT_EQ(ossPathTest(nullptr), ECF_INVALID_PARAMETER);
  OSSPathTestParam param = {20040701u, file.c_str(), OSS_PATH_TEST_EXISTS, 0};
  EXPECT_EQ(ossPathTest(&param), ECF_INVALID_VERSION);
  // The null parameter and the version refusal each write a record, two in all for ossPathTest.
  EXPECT_EQ(logCountFor(ECF_FN_ossPathTest), 2u);  // both refusals are logged
  // The stamp one above the refused one passes.
  param.version = 20040702u;
  EXPECT_EQ(ossPathTest(&param), 0u);
  param.path = nullptr;
  EXPECT_EQ(ossPathTest(&param), ECF_INVALID_PARAMETER);
}

TEST_F(PathKinds, ComparePathsLooksForTheSameFile) {
  const std::string file = makeFile("f");
  makeFile("F");  // another file whose name differs only in case
  makeFile("g");
  makeDir("d");
  ASSERT_EQ(::symlink(file.c_str(), path("link").c_str()), 0);
  struct Case {
    std::string a;
    std::string b;
    std::uint32_t same;
  };
  // Links, "//" and "./d/.." reach the same file, while names differing only in case are different
  // files; two identical paths that exist nowhere still compare equal, and "missing" against
  // "Missing" does not.
  const Case cases[] = {
      {file, file, 1},
      {file, dir_ + "//f", 1},
      {file, dir_ + "/./d/../f", 1},
      {file, path("link"), 1},
      {file, path("F"), 0},
      {file, path("g"), 0},
      {file, path("missing"), 0},
      {path("missing"), path("missing"), 1},
      {path("missing"), path("Missing"), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ossComparePaths(c.a.c_str(), c.b.c_str()), c.same) << c.a << " vs " << c.b;
  // A null on either side answers 0.
  EXPECT_EQ(ossComparePaths(nullptr, file.c_str()), 0u);
  EXPECT_EQ(ossComparePaths(file.c_str(), nullptr), 0u);
}

// ---------------------------------------------------------------------------------------------
// Listings
// ---------------------------------------------------------------------------------------------

class Listing : public FsTest {
 protected:
  // The counters are globals that outlive each test, so they are reset before the tree is built:
  // five files, a hidden one among them, two directories and a dangling link.
  void SetUp() override {
    FsTest::SetUp();
    g_failListingAllocation = 0;
    g_listingBlocksLive = 0;
    tree_ = makeDir("tree");
    makeFile("tree/a.reg");
    makeFile("tree/b.reg");
    makeFile("tree/c.txt");
    makeFile("tree/.x.reg");
    makeFile("tree/areg");
    makeDir("tree/sub");
    makeDir("tree/sub.reg");
    ::symlink((tree_ + "/gone").c_str(), (tree_ + "/dangling").c_str());
  }
  void TearDown() override {
    // Reset so that a test failing before its countdown ran out cannot fail an allocation in a
    // later test.
    g_failListingAllocation = 0;
    FsTest::TearDown();
  }

  // The names in list order, checked against the packed list and its size on the way.
  static std::vector<std::string> namesOf(OSSDirectoryListing& listing) {
    // The rewind makes the walk start at the head whatever getNext calls came before.
    std::vector<std::string> names;
    listing.rewind();
    while (const char* name = listing.getNext()) names.emplace_back(name);
    EXPECT_EQ(listing.getNumberOfFiles(), names.size());
    // Each name counts with its NUL, plus one closing NUL: names "a" and "bc" would give 1 + 2 + 3
    // = 6.
    std::uint32_t expectedSize = 1;
    for (const auto& n : names) expectedSize += static_cast<std::uint32_t>(n.size() + 1);
    EXPECT_EQ(listing.getFileListSize(), expectedSize);
    const char* packed = listing.getFileList();
    EXPECT_NE(packed, nullptr);
    if (packed != nullptr) {
      std::vector<std::string> fromPacked;
      // The packed list holds the names back to back, each ending in NUL, and ends with an empty
      // name.
      for (const char* p = packed; *p != '\0'; p += std::strlen(p) + 1) fromPacked.emplace_back(p);
      EXPECT_EQ(fromPacked, names);
      EXPECT_EQ(packed[expectedSize - 1], '\0');
    }
    return names;
  }
  // Compared as sets, since the tests do not rely on the order the listing returns.
  static std::set<std::string> sorted(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

  std::string tree_;
};

TEST_F(Listing, PatternsAndFiltersSelectTheNames) {
  struct Case {
    std::string suffix;  // appended to the tree's path
    std::uint32_t filter;
    std::set<std::string> expected;
  };
  // The unfiltered listing includes "." and "..", the hidden file and the dangling link.
  const std::set<std::string> everything = {".",    "..",   "a.reg", "b.reg",   "c.txt",
                                            ".x.reg", "areg", "sub", "sub.reg", "dangling"};
  // Filter 0 means no filter. "*" also matches names beginning with a dot, so ".x.reg" passes
  // "*.reg" and "." and ".." pass "*"; "?" matches one character; the dangling link is listed as a
  // file.
  const Case cases[] = {
      {"", 0, everything},
      {"/", 0, everything},  // a trailing separator lists the same names
      {"", OSS_LIST_FILES, {"a.reg", "b.reg", "c.txt", ".x.reg", "areg", "dangling"}},
      {"", OSS_LIST_DIRECTORIES, {".", "..", "sub", "sub.reg"}},
      {"", OSS_LIST_FILES | OSS_LIST_DIRECTORIES, everything},
      {"", 0x1, {}},  // neither bit: nothing passes
      {"/*.reg", 0, {"a.reg", "b.reg", ".x.reg", "sub.reg"}},
      {"/*.reg", OSS_LIST_FILES, {"a.reg", "b.reg", ".x.reg"}},
      {"/?.reg", 0, {"a.reg", "b.reg"}},
      {"/*", OSS_LIST_DIRECTORIES, {".", "..", "sub", "sub.reg"}},
      {"/s*", 0, {"sub", "sub.reg"}},
      {"/*reg", OSS_LIST_FILES, {"a.reg", "b.reg", ".x.reg", "areg"}},
      {"/a*g", 0, {"a.reg", "areg"}},
      {"/c.tx?", 0, {"c.txt"}},
  };
  for (const Case& c : cases) {
    const std::string p = tree_ + c.suffix;
    OSSDirectoryListing listing;
    const OSSDirectoryListingParam param = {OSS_VERSION_STAMP, p.c_str(), c.filter, 0};
    ASSERT_EQ(listing.begin(&param), 0u) << p;
    EXPECT_EQ(sorted(namesOf(listing)), c.expected) << p << " filter " << c.filter;
    EXPECT_EQ(listing.end(), 0u);
  }
  // Every block the listings took was freed by their end calls.
  EXPECT_EQ(g_listingBlocksLive, 0);
}

TEST_F(Listing, EmptyDirectoryHoldsOnlyItsDotEntries) {
  const std::string empty = makeDir("empty");
  OSSDirectoryListing listing;
  OSSDirectoryListingParam param = {OSS_VERSION_STAMP, empty.c_str(), 0, 0};
  ASSERT_EQ(listing.begin(&param), 0u);
  EXPECT_EQ(sorted(namesOf(listing)), (std::set<std::string>{".", ".."}));
  ASSERT_EQ(listing.end(), 0u);

  // The same object begins again after end; with files only, nothing remains.
  param.filter = OSS_LIST_FILES;
  ASSERT_EQ(listing.begin(&param), 0u);
  EXPECT_EQ(listing.getNumberOfFiles(), 0u);
  // An empty list is still one byte, the closing NUL, behind a non-null pointer.
  EXPECT_EQ(listing.getFileListSize(), 1u);
  ASSERT_NE(listing.getFileList(), nullptr);
  EXPECT_EQ(listing.getFileList()[0], '\0');
  EXPECT_EQ(listing.getNext(), nullptr);
  EXPECT_EQ(listing.end(), 0u);
}

TEST_F(Listing, FailuresOfTheSearchAreMapped) {
  const std::string file = makeFile("plain");
  struct Case {
    std::string path;
    std::uint32_t expected;
  };
  // A missing leaf and a missing parent map to different codes, and a pattern matching nothing
  // counts as a missing file.
  const Case cases[] = {
      {path("missing"), ECF_FILE_DOESNT_EXIST},
      {path("missing/deeper"), ECF_FILE_PATH_DOESNT_EXIST},
      {file, ECF_FILE_NOT_A_DIRECTORY},
      {tree_ + "/*.none", ECF_FILE_DOESNT_EXIST},  // a pattern that matches nothing
      {"", ECF_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    OSSDirectoryListing listing;
    const OSSDirectoryListingParam param = {OSS_VERSION_STAMP, c.path.c_str(), 0, 0};
    EXPECT_EQ(listing.begin(&param), c.expected) << c.path;
    // After a failed begin there is no list, and end refuses because nothing was begun.
    EXPECT_EQ(listing.getNumberOfFiles(), 0u);
    EXPECT_EQ(listing.getFileList(), nullptr);
    EXPECT_EQ(listing.end(), ECF_INVALID_INVOCATION_SEQUENCE);
  }
  OSSDirectoryListing listing;
  EXPECT_EQ(listing.begin(nullptr), ECF_INVALID_PARAMETER);
  // This stamp is refused here as it is by ossPathTest.
  const OSSDirectoryListingParam old = {20040701u, tree_.c_str(), 0, 0};
  EXPECT_EQ(listing.begin(&old), ECF_INVALID_VERSION);
}

TEST_F(Listing, SequenceRulesAndRewind) {
  OSSDirectoryListing listing;
  // Before begin, end is refused and getNext gives null.
  EXPECT_EQ(listing.end(), ECF_INVALID_INVOCATION_SEQUENCE);
  EXPECT_EQ(listing.getNext(), nullptr);
  const OSSDirectoryListingParam param = {OSS_VERSION_STAMP, tree_.c_str(), OSS_LIST_FILES, 0};
  ASSERT_EQ(listing.begin(&param), 0u);
  // A second begin while one is in progress is refused and leaves the first listing intact, as the
  // names below show.
  EXPECT_EQ(listing.begin(&param), ECF_INVALID_INVOCATION_SEQUENCE);
  const std::vector<std::string> first = namesOf(listing);
  // Six names: the five files and the dangling link.
  ASSERT_EQ(first.size(), 6u);
  // Part way through, a rewind starts again at the head.
  listing.rewind();
  ASSERT_NE(listing.getNext(), nullptr);
  ASSERT_NE(listing.getNext(), nullptr);
  listing.rewind();
  EXPECT_EQ(std::string(listing.getNext()), first[0]);
  EXPECT_EQ(listing.end(), 0u);
  // After end the object holds nothing, so a second end is refused.
  EXPECT_EQ(listing.end(), ECF_INVALID_INVOCATION_SEQUENCE);
  // Ended, the object begins again from nothing.
  ASSERT_EQ(listing.begin(&param), 0u);
  // The names come back as before, so nothing from the ended listing carries over.
  EXPECT_EQ(namesOf(listing).size(), 6u);
}

TEST_F(Listing, AllocationFailureEndsWithTheAllocatorsCodeAndNoPartialEntry) {
  // 13 blocks for the 6 files: an entry and its name each, then the packed list. Failing each in
  // turn covers an entry, a name (its entry must go too) and the packed list.
  const OSSDirectoryListingParam param = {OSS_VERSION_STAMP, tree_.c_str(), OSS_LIST_FILES, 0};
  for (int failing = 1; failing <= 13; ++failing) {
    OSSDirectoryListing listing;
    g_failListingAllocation = failing;
    EXPECT_EQ(listing.begin(&param), ECF_NO_MEMORY) << "allocation " << failing;
    // A countdown left above 0 would mean begin asked for fewer allocations than that.
    EXPECT_EQ(g_failListingAllocation, 0) << "allocation " << failing << " was never asked for";
    // Nothing the failed begin had allocated is left live, including an entry whose name failed.
    EXPECT_EQ(g_listingBlocksLive, 0) << "allocation " << failing;
    EXPECT_EQ(listing.getNumberOfFiles(), 0u);
    EXPECT_EQ(listing.getFileListSize(), 0u);
    EXPECT_EQ(listing.getFileList(), nullptr);
    EXPECT_EQ(listing.getNext(), nullptr);
    EXPECT_EQ(listing.end(), ECF_INVALID_INVOCATION_SEQUENCE);
    // The failed begin left nothing behind: the next one starts clean.
    g_failListingAllocation = 0;
    ASSERT_EQ(listing.begin(&param), 0u);
    EXPECT_EQ(sorted(namesOf(listing)), (std::set<std::string>{"a.reg", "b.reg", "c.txt", ".x.reg", "areg", "dangling"}));
    EXPECT_EQ(listing.end(), 0u);
  }
  EXPECT_EQ(g_listingBlocksLive, 0);
}

// A walk lists the directory it holds open: every name as it is, none taken as a pattern, and
// the directory the descriptor holds even after its name has gone elsewhere.
TEST_F(Listing, ByDescriptorListsEveryNameAsItIs) {
  const std::string odd = makeDir("odd");
  for (const char* name : {"x*", "a?", "*", "?", "[b]", "xa", "ab"}) makeFile(std::string("odd/") + name);
  makeDir("odd/sub*");
  // The descriptor is opened before the rename, so it keeps naming the directory that was filled
  // above.
  const int fd = ::open(odd.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::rename(odd.c_str(), path("moved").c_str()), 0);
  makeDir("odd");  // a new directory under the old name is not the one held

  struct Case {
    std::uint32_t filter;
    std::set<std::string> expected;
  };
  // Names such as "*", "?" and "[b]" come back literally, and only ".", ".." and "sub*" pass as
  // directories.
  const Case cases[] = {
      {0, {".", "..", "x*", "a?", "*", "?", "[b]", "xa", "ab", "sub*"}},
      {OSS_LIST_FILES, {"x*", "a?", "*", "?", "[b]", "xa", "ab"}},
      {OSS_LIST_DIRECTORIES, {".", "..", "sub*"}},
  };
  for (const Case& c : cases) {
    OSSDirectoryListing listing;
    // The descriptor decides what is listed: the path passed now names the new, empty directory,
    // yet the moved one's names come back.
    ASSERT_EQ(listing.beginAt(fd, c.filter, odd.c_str()), 0u) << "filter " << c.filter;
    EXPECT_EQ(sorted(namesOf(listing)), c.expected) << "filter " << c.filter;
    // beginAt, like begin, is refused while a listing is in progress.
    EXPECT_EQ(listing.beginAt(fd, c.filter, odd.c_str()), ECF_INVALID_INVOCATION_SEQUENCE);
    EXPECT_EQ(listing.end(), 0u);
  }
  EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
  ::close(fd);

  OSSDirectoryListing listing;
  EXPECT_EQ(listing.beginAt(fd, 0, odd.c_str()), ECF_INVALID_PARAMETER) << "a closed descriptor (EBADF)";
  EXPECT_EQ(listing.getFileList(), nullptr);
  EXPECT_EQ(listing.end(), ECF_INVALID_INVOCATION_SEQUENCE);
  // The refused beginAt left no block live either.
  EXPECT_EQ(g_listingBlocksLive, 0);
}

TEST_F(Listing, DestructorFreesABegunListing) {
  {
    OSSDirectoryListing listing;
    const OSSDirectoryListingParam param = {OSS_VERSION_STAMP, tree_.c_str(), 0, 0};
    ASSERT_EQ(listing.begin(&param), 0u);
    // While begun, the listing holds at least one block; leaving the scope frees them all without
    // an end call.
    EXPECT_GT(g_listingBlocksLive, 0);
  }
  EXPECT_EQ(g_listingBlocksLive, 0);
}

TEST_F(Listing, DumpPrintsEveryEntryBetweenItsBanners) {
  // A directory with one file keeps the dump short enough to compare in full.
  const std::string small = makeDir("small");
  makeFile("small/only");
  OSSDirectoryListing listing;
  const OSSDirectoryListingParam param = {OSS_VERSION_STAMP, small.c_str(), OSS_LIST_FILES, 0};
  ASSERT_EQ(listing.begin(&param), 0u);
  ::testing::internal::CaptureStdout();
  listing.dumpFileList();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // m_iFileListSize is 6: "only" and its NUL take 5, and the closing NUL 1; every line ends in a
  // carriage return and a line feed.
  EXPECT_EQ(out,
            "========================================= \r\nm_iFileListSize = 6\r\nThere is/are 1 file(s) \r\n"
            "========> File List Dump Start <========= \r\nFile 1 : |only|\r\n"
            "========>  File List Dump End  <========= \r\n");
}

}  // namespace
