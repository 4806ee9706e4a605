// Run paths of every program and shared object the build produced, and of an installed tree.
// The dynamic loader searches each element of DT_RUNPATH (or DT_RPATH) for the libraries an
// object needs; an empty element, or one that is relative without $ORIGIN, is taken from the
// current directory, so a library planted wherever an administrator starts a program would be
// loaded into it. Every element must be absolute or anchored at the object's own directory.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "test_root.h"

namespace {

namespace fs = std::filesystem;

// The elements of a run path that the loader would look for relative to the current directory:
// empty ones (also a run path that is empty as a whole) and relative ones not led by $ORIGIN.
std::vector<std::string> UnsafeElements(const std::string& runPath) {
  std::vector<std::string> unsafe;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = runPath.find(':', from);
    const std::string element = runPath.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    bool anchored = !element.empty() && element[0] == '/';
    for (const char* origin : {"$ORIGIN", "${ORIGIN}"}) {
      const std::size_t n = std::strlen(origin);
      if (element.compare(0, n, origin) == 0 && (element.size() == n || element[n] == '/')) anchored = true;
    }
    if (!anchored) unsafe.push_back(element);
    if (colon == std::string::npos) return unsafe;
    from = colon + 1;
  }
}

struct RunPathCase {
  const char* name;
  const char* runPath;
  std::vector<std::string> unsafe;
};

void PrintTo(const RunPathCase& c, std::ostream* out) { *out << c.name; }

class RunPathElements : public ::testing::TestWithParam<RunPathCase> {};

TEST_P(RunPathElements, OnlyAbsoluteOrOriginElementsAreSafe) {
  EXPECT_EQ(UnsafeElements(GetParam().runPath), GetParam().unsafe) << GetParam().runPath;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunPathElements,
    ::testing::Values(RunPathCase{"OriginAndLib", "$ORIGIN:$ORIGIN/../lib", {}},
                      RunPathCase{"BracedOrigin", "${ORIGIN}/../lib", {}},
                      RunPathCase{"Absolute", "/usr/lib/x86_64-linux-gnu", {}},
                      RunPathCase{"TrailingEmpty", "$ORIGIN:$ORIGIN/../lib:", {""}},
                      RunPathCase{"LeadingEmpty", ":$ORIGIN", {""}},
                      RunPathCase{"DoubledSeparator", "$ORIGIN::/usr/lib", {""}},
                      RunPathCase{"EmptyAsAWhole", "", {""}},
                      RunPathCase{"Relative", "lib:./lib:../lib", {"lib", "./lib", "../lib"}},
                      RunPathCase{"OriginAsAPrefixOfAnotherWord", "$ORIGINAL/lib", {"$ORIGINAL/lib"}},
                      RunPathCase{"LibTokenAlone", "$LIB", {"$LIB"}}),
    [](const ::testing::TestParamInfo<RunPathCase>& info) { return std::string(info.param.name); });

// What a file's dynamic section says: its run paths by tag (RUNPATH, RPATH).
struct DynamicInfo {
  std::vector<std::pair<std::string, std::string>> runPaths;
};

template <typename T>
bool ReadAt(std::ifstream& in, std::uint64_t offset, T* value, std::size_t count = 1) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(value), static_cast<std::streamsize>(sizeof(T) * count));
  return static_cast<std::size_t>(in.gcount()) == sizeof(T) * count;
}

// nullopt for a file that is not a program or shared object (objects of the compiler, archives,
// scripts, data). *problem is set when the file is an ELF object that cannot be read.
std::optional<DynamicInfo> ReadDynamic(const fs::path& path, std::string* problem) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in || !ReadAt(in, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (header.e_ident[EI_CLASS] != ELFCLASS64) {
    *problem = "not a 64-bit ELF object";
    return std::nullopt;
  }
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return std::nullopt;
  if (header.e_shentsize != sizeof(Elf64_Shdr)) {
    *problem = "unexpected section header size";
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!sections.empty() && !ReadAt(in, header.e_shoff, sections.data(), sections.size())) {
    *problem = "section headers cut off";
    return std::nullopt;
  }
  DynamicInfo info;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNAMIC) continue;
    if (section.sh_link >= sections.size()) {
      *problem = "dynamic section without a string table";
      return std::nullopt;
    }
    const Elf64_Shdr& strings = sections[section.sh_link];
    std::string table(strings.sh_size, '\0');
    std::vector<Elf64_Dyn> entries(section.sh_size / sizeof(Elf64_Dyn));
    if (!ReadAt(in, strings.sh_offset, table.data(), table.size()) ||
        (!entries.empty() && !ReadAt(in, section.sh_offset, entries.data(), entries.size()))) {
      *problem = "dynamic section cut off";
      return std::nullopt;
    }
    for (const Elf64_Dyn& entry : entries) {
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) continue;
      if (entry.d_un.d_val >= table.size()) {
        *problem = "run path outside the string table";
        return std::nullopt;
      }
      info.runPaths.emplace_back(entry.d_tag == DT_RUNPATH ? "RUNPATH" : "RPATH", table.c_str() + entry.d_un.d_val);
    }
  }
  return info;
}

// Every program and shared object below dir, by path relative to root, with its run paths.
// Links are not followed: what they name is walked where it lies. Faults are added to *faults.
// Tests running beside this one create and remove files and folders in the build tree (their
// working directories, the platform root): an entry that vanishes while it is walked is skipped.
void Walk(const fs::path& dir, const fs::path& root, std::map<std::string, DynamicInfo>* objects,
          std::vector<std::string>* faults) {
  const auto vanished = [](const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    const fs::file_status status = it->symlink_status(entryError);
    const std::string name = it->path().lexically_relative(root).string();
    if (entryError) {
      if (!vanished(entryError)) faults->push_back(name + ": " + entryError.message());
      continue;
    }
    if (fs::is_directory(status)) {
      Walk(it->path(), root, objects, faults);
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    std::string problem;
    const std::optional<DynamicInfo> info = ReadDynamic(it->path(), &problem);
    if (!problem.empty()) faults->push_back(name + ": " + problem);
    if (!info) continue;
    for (const auto& [tag, runPath] : info->runPaths) {
      for (const std::string& element : UnsafeElements(runPath)) {
        faults->push_back(name + ": " + tag + " [" + runPath + "] has the " +
                          (element.empty() ? std::string("empty element (the current directory)")
                                           : "relative element \"" + element + "\""));
      }
    }
    objects->emplace(name, *info);
  }
  if (ec && !vanished(ec)) faults->push_back(dir.lexically_relative(root).string() + ": " + ec.message());
}

std::map<std::string, DynamicInfo> CheckTree(const fs::path& root, std::vector<std::string>* faults) {
  std::map<std::string, DynamicInfo> objects;
  Walk(root, root, &objects, faults);
  return objects;
}

// The deliverables, which must be among what was checked and must find their libraries through
// a run path (so a walk that read nothing cannot pass). The libraries are files under their full
// version; their other names are links.
const char* const kDeliverables[] = {"bin/velkupdateutil",
                                     "bin/tarnreg",
                                     "bin/tarntrace",
                                     "bin/tarngenreg",
                                     "lib/libtarnplatform.so." TARN_VERSION,
                                     "lib/libtarnosse.so." TARN_VERSION,
                                     "lib/libtarninstall.so." TARN_VERSION,
                                     "lib/libtarngenreg.so." TARN_VERSION};

void ExpectDeliverables(const std::map<std::string, DynamicInfo>& objects) {
  for (const char* name : kDeliverables) {
    const auto it = objects.find(name);
    ASSERT_NE(it, objects.end()) << name << " was not found as a program or shared object";
    EXPECT_FALSE(it->second.runPaths.empty()) << name << " has no run path";
  }
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

TEST(RunPaths, EveryObjectOfTheBuildTreeIsAnchored) {
  std::vector<std::string> faults;
  const auto objects = CheckTree(TARN_BINARY_DIR, &faults);
  ExpectDeliverables(objects);
  // This test program is one of them.
  EXPECT_EQ(objects.count("bin/runpath_test"), 1u);
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults in " << objects.size() << " objects:\n" << Joined(faults);
  std::printf("%zu programs and shared objects checked\n", objects.size());
}

TEST(RunPaths, EveryObjectOfAnInstalledTreeIsAnchored) {
  tarn::test::TempPlatformRoot prefix;  // a fresh directory, removed afterwards
  const std::string log = prefix.path() + "/install.log";
  const std::string command = std::string("'") + TARN_CMAKE_COMMAND + "' --install '" + TARN_BINARY_DIR +
                              "' --prefix '" + prefix.path() + "/tree' >'" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream logFile(log);
  const std::string output((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  ASSERT_EQ(status, 0) << command << "\n" << output;
  std::vector<std::string> faults;
  const auto objects = CheckTree(prefix.path() + "/tree", &faults);
  ExpectDeliverables(objects);
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults in " << objects.size() << " objects:\n" << Joined(faults);
}

}  // namespace
