// The installed tree as another project sees it: a tree installed with `cmake --install` into a
// temporary prefix must carry versioned shared objects, the public headers (each compiling on
// its own), the CMake package Tarn and the pkg-config files, so that a small program of another
// project builds against it either way and runs with the installed libraries. Also: what the
// libraries export, and the Debian package built with cpack.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_root.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string output;
};

std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command line, its standard error joined to its output.
Result RunShell(const std::string& command) {
  Result result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

fs::path MakeTempDir(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
}

const char* const kLibraries[] = {"tarnplatform", "tarnosse", "tarninstall", "tarngenreg"};

// One tree installed for the whole suite: the libraries and the development files (headers,
// CMake package, pkg-config files), which is what another project builds against.
class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A blank in the prefix: the pkg-config files and the CMake package must quote their paths.
    prefix_ = MakeTempDir("tarn prefix");
    for (const char* component : {"runtime", "devel"}) {
      const Result r = RunShell(Quote(TARN_CMAKE_COMMAND) + " --install " + Quote(TARN_BINARY_DIR) +
                           " --prefix " + Quote(prefix_.string()) + " --component " + component);
      installLog_ += r.output;
      if (r.status != 0) installStatus_ = r.status;
    }
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(prefix_, ignored);
  }
  void SetUp() override {
    ASSERT_FALSE(prefix_.empty());
    ASSERT_EQ(installStatus_, 0) << installLog_;
  }

  static fs::path prefix_;
  static int installStatus_;
  static std::string installLog_;
};
fs::path InstalledTree::prefix_;
int InstalledTree::installStatus_ = 0;
std::string InstalledTree::installLog_;

// The name a library is recorded and loaded under: the plain name and the major version.
std::string SoName(const char* lib) { return std::string("lib") + lib + ".so." + TARN_MAJOR; }

// Each library carries its object name and is installed under its full version, with the object
// name and the development name as links to it.
TEST_F(InstalledTree, LibrariesCarryTheirObjectNames) {
  const fs::path dir = prefix_ / "lib";
  for (const char* lib : kLibraries) {
    SCOPED_TRACE(lib);
    const std::string plain = std::string("lib") + lib + ".so";
    const fs::path file = dir / (plain + "." TARN_VERSION);
    EXPECT_EQ(fs::read_symlink(dir / SoName(lib)), file.filename());
    EXPECT_EQ(fs::read_symlink(dir / plain), SoName(lib));
    ASSERT_TRUE(fs::is_regular_file(file));
    const Result soname = RunShell("objdump -p " + Quote(file.string()) + " | grep SONAME");
    EXPECT_NE(soname.output.find(" " + SoName(lib) + "\n"), std::string::npos) << soname.output;
  }
}

struct HeaderCase {
  const char* path;
  bool installed;
};

// The public headers, the generated catalogue headers among them, and none of the internal ones.
TEST_F(InstalledTree, OnlyPublicHeadersAreInstalled) {
  const HeaderCase cases[] = {
      {"osse/sys/files.h", true},          {"osse/diag/ecf.h", true},
      {"osse/diag/ecfcodes.h", true},      {"osse/diag/funcids.h", true},
      {"genreg/globalreg.h", true},        {"level/levelinfo.h", true},
      {"platform/wintypes.h", true},       {"osse/diag/tracemodes.h", false},
      {"osse/sys/fsinternal.h", false},    {"osse/diag/forksafety.h", false},
      {"osse/diag/memory_cache.h", false}, {"osse/diag/ringbuffer_writer.h", false},
      {"platform/standins/fusion/store.h", false},
  };
  for (const HeaderCase& c : cases) {
    EXPECT_EQ(fs::exists(prefix_ / "include/tarn" / c.path), c.installed) << c.path;
  }
}

// Every installed header compiles as the only include of a translation unit: a caller may
// include any one of them first.
TEST_F(InstalledTree, EveryHeaderCompilesAlone) {
  const fs::path include = prefix_ / "include/tarn";
  const fs::path work = MakeTempDir("tarn-headers");
  ASSERT_FALSE(work.empty());
  std::vector<std::string> headers;
  for (const auto& entry : fs::recursive_directory_iterator(include)) {
    if (entry.is_regular_file() && entry.path().extension() == ".h") {
      headers.push_back(fs::relative(entry.path(), include).string());
    }
  }
  // Far fewer would mean the install lost a folder and the loop below proved little.
  ASSERT_GT(headers.size(), 60u);
  std::ostringstream list;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const fs::path unit = work / ("unit" + std::to_string(i) + ".cpp");
    std::ofstream(unit) << "#include \"" << headers[i] << "\"\n";
    list << unit.string() << '\n';
  }
  std::ofstream(work / "units.txt") << list.str();
  // Two compilers at a time; each failing unit is reported with the header it includes.
  const std::string compile = Quote(TARN_CXX_COMPILER) + " -std=c++20 -fsyntax-only -Wall -Wextra -I" +
                              Quote(include.string());
  const Result r = RunShell("xargs -P 2 -I{} sh -c " +
                       Quote(compile + " {} || { echo FAILED: {}; head -1 {}; }") + " < " +
                       Quote((work / "units.txt").string()));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("FAILED"), std::string::npos) << r.output;
  std::error_code ignored;
  fs::remove_all(work, ignored);
}

struct ConsumerCase {
  const char* name;
  const char* with;  // CONSUMER_WITH of the consumer project
  bool buildTree;    // the package of the build tree (Tarn_DIR) instead of the installed prefix
};

void PrintTo(const ConsumerCase& c, std::ostream* out) { *out << c.name; }

class Consumer : public InstalledTree, public ::testing::WithParamInterface<ConsumerCase> {};

// A program of another project configured against the installed prefix (or the build tree),
// built, and run: it loads the three libraries and calls into each; the loader must take them
// from the tree it was built against.
TEST_P(Consumer, BuildsAndRunsAgainstTheInstalledTree) {
  tarn::test::TempPlatformRoot root;
  const fs::path build = MakeTempDir("tarn-consumer");
  ASSERT_FALSE(build.empty());
  const Result configure = RunShell(
      Quote(TARN_CMAKE_COMMAND) + " -S " + Quote(TARN_CONSUMER_DIR) + " -B " + Quote(build.string()) +
      " -G " + Quote(TARN_CMAKE_GENERATOR) + " -DCMAKE_MAKE_PROGRAM=" + Quote(TARN_MAKE_PROGRAM) +
      " -DCMAKE_CXX_COMPILER=" + Quote(TARN_CXX_COMPILER) + " -DCMAKE_CXX_FLAGS=" +
      Quote(TARN_CONSUMER_FLAGS) + " -DCONSUMER_WITH=" + GetParam().with +
      (GetParam().buildTree ? " -DTarn_DIR=" + Quote(std::string(TARN_BINARY_DIR) + "/lib/cmake/Tarn")
                            : " -DCMAKE_PREFIX_PATH=" + Quote(prefix_.string())));
  ASSERT_EQ(configure.status, 0) << configure.output;
  const Result built = RunShell(Quote(TARN_CMAKE_COMMAND) + " --build " + Quote(build.string()));
  ASSERT_EQ(built.status, 0) << built.output;
  const std::string program = (build / "consumer").string();
  const Result ran = RunShell(Quote(program));
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "0 0 0 0 base=tarnreg version=9.7.2.0\n");
  const Result loaded = RunShell("ldd " + Quote(program));
  const fs::path libDir =
      GetParam().buildTree ? fs::path(TARN_PLATFORM_LIBRARY).parent_path() : prefix_ / "lib";
  for (const char* lib : kLibraries) {
    const std::string want = (libDir / SoName(lib)).string() + " ";
    EXPECT_NE(loaded.output.find(want), std::string::npos) << lib << '\n' << loaded.output;
  }
  std::error_code ignored;
  fs::remove_all(build, ignored);
}

INSTANTIATE_TEST_SUITE_P(Table, Consumer,
                         ::testing::Values(ConsumerCase{"CMakePackage", "cmake", false},
                                           ConsumerCase{"PkgConfig", "pkg-config", false},
                                           ConsumerCase{"BuildTreePackage", "cmake", true}),
                         [](const ::testing::TestParamInfo<ConsumerCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Exports ---------------------------------------------------------------------------------
// A library exports the names its headers declare and nothing else, so that its internal helpers
// cannot clash with a host program's names. packaging_exports.txt lists, per library, the
// prefixes of the allowed names (namespaces end in "::"); C++ names are compared demangled, with
// the "typeinfo for " and similar words in front taken off.
std::string WithoutSpecialPrefix(std::string name) {
  static const char* const kWords[] = {"typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ",
                                       "construction vtable for ", "guard variable for ",
                                       "non-virtual thunk to ", "virtual thunk to ",
                                       "TLS init function for ", "TLS wrapper function for "};
  for (bool again = true; again;) {
    again = false;
    for (const char* word : kWords) {
      const std::string w = word;
      if (name.compare(0, w.size(), w) == 0) name.erase(0, w.size()), again = true;
    }
  }
  return name;
}

// The allowed prefixes of each library, from the list beside this test.
std::vector<std::pair<std::string, std::string>> AllowedExports() {
  std::vector<std::pair<std::string, std::string>> allowed;
  std::ifstream in(TARN_EXPORTS_FILE);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) allowed.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return allowed;
}

bool Allowed(const std::vector<std::pair<std::string, std::string>>& allowed, const std::string& lib,
             const std::string& symbol) {
  const std::string name = WithoutSpecialPrefix(symbol);
  for (const auto& [library, prefix] : allowed) {
    if ((library == lib || library == "*") && name.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// The checker itself: names of each kind that must pass or be caught.
TEST(Exports, PrefixesAreMatchedAfterTheSpecialWords) {
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"tarnosse", "oss"}, {"tarnosse", "OSS"}, {"*", "tarn::"}, {"*", "sqlzThisIsATarnLibrary"}};
  const struct {
    const char* lib;
    const char* symbol;
    bool allowed;
  } cases[] = {
      {"tarnosse", "ossBaseName(char const*, char*, unsigned int)", true},
      {"tarnosse", "typeinfo for OSSHFile", true},
      {"tarnosse", "non-virtual thunk to tarn::X::~X()", true},
      {"tarngenreg", "ossBaseName(char const*, char*, unsigned int)", false},
      {"tarnosse", "std::vector<int, std::allocator<int> >::~vector()", false},
      {"tarnosse", "classifyPathTestError(unsigned int)", false},
      {"tarnplatform", "tarnish()", false},
      {"tarninstall", "sqlzThisIsATarnLibrary", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Allowed(allowed, c.lib, c.symbol), c.allowed) << c.lib << ' ' << c.symbol;
}

TEST(Exports, LibrariesExportOnlyTheirPublicNames) {
  const auto allowed = AllowedExports();
  ASSERT_FALSE(allowed.empty()) << TARN_EXPORTS_FILE;
  const struct {
    const char* name;
    const char* file;
  } libraries[] = {{"tarnplatform", TARN_PLATFORM_LIBRARY},
                   {"tarnosse", TARN_OSSE_LIBRARY},
                   {"tarninstall", TARN_LEVEL_LIBRARY},
                   {"tarngenreg", TARN_GENREG_LIBRARY}};
  for (const auto& lib : libraries) {
    const Result r = RunShell("nm -D --defined-only -C " + Quote(lib.file));
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    std::size_t count = 0;
    std::vector<std::string> stray;
    while (std::getline(lines, line)) {
      // "ADDRESS TYPE NAME"; the name may contain blanks.
      const std::size_t first = line.find(' ');
      if (first == std::string::npos || first + 3 > line.size()) continue;
      const std::string symbol = line.substr(first + 3);
      ++count;
      if (!Allowed(allowed, lib.name, symbol)) stray.push_back(symbol);
    }
    EXPECT_GT(count, 0u) << lib.name;
    std::string listed;
    for (std::size_t i = 0; i < stray.size() && i < 40; ++i) listed += "  " + stray[i] + "\n";
    EXPECT_TRUE(stray.empty()) << lib.name << " exports " << stray.size() << " names outside its interface:\n"
                               << listed;
  }
}

// ---- Manual pages ------------------------------------------------------------------------------
// Each tool's page is made from one source: what its --help prints, or the update utility's text
// (it prints nothing). The page names the tool, has the three sections, its description carries
// the source line by line, and the compressed page that is installed holds the same page.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ManualPages, EachToolsPageCarriesItsSource) {
  const struct {
    const char* tool;
    std::string source;  // a command printing the page's source
    const char* synopsis;  // a line the synopsis must hold
  } tools[] = {
      {"tarnreg", Quote(TARN_TARNREG_PATH) + " --help", "tarnreg import FILE.reg"},
      {"tarntrace", Quote(TARN_TARNTRACE_PATH) + " --help", "tarntrace on "},
      {"tarngenreg", Quote(TARN_TARNGENREG_PATH) + " --help", "tarngenreg "},
      {"tarncopies", Quote(TARN_TARNCOPIES_PATH) + " --help", "tarncopies list [--tsv]"},
      {"velkupdateutil", "cat " + Quote(TARN_UPDATE_MANUAL_TEXT),
       "velkupdateutil [-guid CODE -ver VERSION] [-register]"},
  };
  const std::string dir = std::string(TARN_BINARY_DIR) + "/man/man1/";
  for (const auto& t : tools) {
    SCOPED_TRACE(t.tool);
    const std::string page = ReadFile(dir + t.tool + ".1");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.rfind(".TH ", 0), 0u);
    EXPECT_NE(page.find(".SH NAME\n" + std::string(t.tool) + " \\- "), std::string::npos) << page;
    const std::size_t synopsis = page.find("\n.SH SYNOPSIS\n");
    const std::size_t description = page.find("\n.SH DESCRIPTION\n");
    ASSERT_NE(synopsis, std::string::npos);
    ASSERT_NE(description, std::string::npos);
    EXPECT_NE(page.substr(synopsis, description - synopsis).find(t.synopsis), std::string::npos) << page;
    const Result source = RunShell(t.source);
    ASSERT_EQ(source.status, 0);
    ASSERT_FALSE(source.output.empty());
    std::istringstream lines(source.output);
    std::string line;
    while (std::getline(lines, line)) {
      // roff would take a line led by '.' or '\'' for a request, and a backslash for an escape.
      std::string escaped;
      for (char c : line) escaped += c == '\\' ? std::string("\\e") : std::string(1, c);
      if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'')) escaped.insert(0, "\\&");
      EXPECT_NE(page.find("\n" + escaped + "\n", description), std::string::npos) << line;
    }
    const Result unpacked = RunShell("gzip -dc " + Quote(dir + t.tool + ".1.gz"));
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(unpacked.output, page);
  }
  // The launcher is the same program: its page is the utility's.
  const Result launcher = RunShell("gzip -dc " + Quote(dir + "tarnupdserv.1.gz"));
  EXPECT_EQ(launcher.output, ".so man1/velkupdateutil.1\n");
  const std::string update = ReadFile(dir + "velkupdateutil.1");
  EXPECT_NE(update.find("\n.SH SYNOPSIS\n.nf\nvelkupdateutil [-guid CODE -ver VERSION]"), std::string::npos);
  EXPECT_NE(update.find("\ntarnupdserv\n.fi\n"), std::string::npos) << update;
}

// ---- Debian package ----------------------------------------------------------------------------
// cpack over this build tree makes the package an administrator installs: everything the install
// lays out below /usr, and dependencies computed from what the objects link.
TEST(DebianPackage, CpackMakesTheInstallablePackage) {
  if (RunShell("command -v dpkg-deb && command -v dpkg-shlibdeps").status != 0) {
    GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps is not installed";
  }
  const fs::path out = MakeTempDir("tarn-deb");
  ASSERT_FALSE(out.empty());
  const Result made = RunShell(Quote(TARN_CPACK_COMMAND) + " --config " +
                          Quote(std::string(TARN_BINARY_DIR) + "/CPackConfig.cmake") + " -G DEB -B " +
                          Quote(out.string()));
  ASSERT_EQ(made.status, 0) << made.output;
  std::string arch = RunShell("dpkg --print-architecture").output;
  while (!arch.empty() && arch.back() == '\n') arch.pop_back();
  const fs::path deb = out / ("tarn-update-support_" TARN_VERSION "_" + arch + ".deb");
  ASSERT_TRUE(fs::is_regular_file(deb)) << made.output;
  const std::string contents = RunShell("dpkg-deb -c " + Quote(deb.string())).output;
  for (const char* path : {"./usr/bin/tarnreg", "./usr/bin/velkupdateutil", "./usr/bin/tarnupdserv",
                           "./usr/lib/libtarnosse.so." TARN_VERSION, "./usr/lib/libtarngenreg.so." TARN_VERSION,
                           "./usr/include/tarn/osse/sys/files.h", "./usr/include/tarn/osse/diag/ecfcodes.h",
                           "./usr/lib/cmake/Tarn/TarnConfig.cmake", "./usr/lib/pkgconfig/tarnosse.pc",
                           "./usr/lib/tarn-update-support/standins/CLUSAPI.DLL",
                           "./usr/share/doc/tarn-update-support/README.md",
                           "./usr/share/man/man1/tarnreg.1.gz", "./usr/share/man/man1/velkupdateutil.1.gz",
                           "./usr/share/man/man1/tarnupdserv.1.gz"}) {
    EXPECT_NE(contents.find(std::string(path) + "\n"), std::string::npos) << path;
    EXPECT_EQ(contents.find(std::string(path) + " ->"), std::string::npos) << path << " is only a link";
  }
  // The run-time and the development names of each library are links to the versioned file.
  for (const char* lib : kLibraries) {
    const std::string plain = std::string("./usr/lib/lib") + lib + ".so";
    EXPECT_NE(contents.find(plain + " -> " + SoName(lib) + "\n"), std::string::npos) << plain;
    EXPECT_NE(contents.find(plain + "." TARN_MAJOR " -> lib" + lib + ".so." TARN_VERSION "\n"),
              std::string::npos) << plain;
  }
  // Packages built against the libraries learn which package provides them, by object name.
  const std::string shlibs = RunShell("dpkg-deb --ctrl-tarfile " + Quote(deb.string()) + " | tar -xO ./shlibs").output;
  for (const char* lib : kLibraries) {
    EXPECT_NE(shlibs.find(std::string("lib") + lib + " " TARN_MAJOR " tarn-update-support (>= " TARN_VERSION ")\n"),
              std::string::npos) << shlibs;
  }
  const std::string depends = RunShell("dpkg-deb -f " + Quote(deb.string()) + " Depends").output;
  EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libsqlite3"), std::string::npos) << depends;
  std::error_code ignored;
  fs::remove_all(out, ignored);
}

}  // namespace
