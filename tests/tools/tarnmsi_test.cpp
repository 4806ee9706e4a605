// tarnmsi driven as a function: packages built and queried, products installed, listed and
// uninstalled in a temporary platform root, and the help, usage and failure statuses.
#include "tools/tarnmsi/tarnmsi_cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/msi.h"
#include "platform/winerror.h"
#include "test_root.h"

namespace tarn::tools {
namespace {

namespace fs = std::filesystem;
using namespace tarn::platform;

// Two product codes in braced form. The second installs the same package a second time as another
// product.
constexpr const char* kCode = "{7C0DE000-0000-4000-8000-000000000001}";
constexpr const char* kOtherCode = "{7C0DE000-0000-4000-8000-000000000002}";

struct Result {
  int status;
  std::string out;
  std::string err;
};

// RunTarnmsi writes to ostreams, so output is captured in memory. argv points into args, which
// lives until the call returns.
Result Tarnmsi(std::vector<std::string> args) {
  args.insert(args.begin(), "tarnmsi");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = RunTarnmsi(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// The whole file read as bytes. The byte comparisons below rely on this to spot any change to a
// package.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// size goes in as the buffer size and comes back as the length without the terminator. On failure
// the result carries the status, so EXPECT_EQ shows the code.
std::string ProductInfo(const char* code, const char* property) {
  char value[1024] = "";
  DWORD size = sizeof value;
  const UINT rc = MsiGetProductInfoA(code, property, value, &size);
  return rc == 0 ? std::string(value, size) : "<status " + std::to_string(rc) + ">";
}

class TarnmsiTest : public ::testing::Test {
 protected:
  // Each test gets its own work directory under the temporary root. The package path is only named
  // here: BuildServer creates it.
  void SetUp() override {
    dir_ = root_.path() + "/work";
    fs::create_directories(dir_);
    binary_ = dir_ + "/helper.bin";
    std::string bytes;
    // 70000 bytes, more than 64 KiB, each byte the low eight bits of i*13. For example, i = 20
    // gives 260, stored as 4, so the data is not one repeated byte.
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 13);
    std::ofstream(binary_, std::ios::binary) << bytes;
    package_ = dir_ + "/server.msi";
  }
  // Five properties, one binary and two features, matching the "Built" summary. ProductName ends
  // in a UTF-8 é, and the Options value holds '=' and ';', so only the first '=' may split an
  // argument.
  Result BuildServer() {
    return Tarnmsi({"build", package_, "--property", std::string("ProductCode=") + kCode,
                    "--property", "ProductVersion=9.7.0.1", "--property", "ProductName=Tarn Server \xC3\xA9",
                    "--property", "Manufacturer=Velk", "--property", "Options=a=b; c",
                    "--binary", "helper.dll=" + binary_, "--feature", "Server", "--feature", "Client"});
  }
  // Names are sorted so the comparisons do not depend on directory order. The lists show that no
  // stray or temporary files stay behind.
  std::vector<std::string> WorkFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  tarn::test::TempPlatformRoot root_;
  std::string dir_, binary_, package_;
};

// Each verb's help starts with "tarnmsi VERB", mentions the exit statuses, exits 0 and writes
// nothing to err.
TEST_F(TarnmsiTest, EveryVerbAnswersHelp) {
  const char* verbs[] = {"build", "install", "uninstall", "products", "query"};
  for (const char* verb : verbs) {
    const Result r = Tarnmsi({verb, "--help"});
    EXPECT_EQ(r.status, 0) << verb;
    EXPECT_EQ(r.out.rfind(std::string("tarnmsi ") + verb, 0), 0u) << verb << ": " << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << verb;
    EXPECT_EQ(r.err, "") << verb;
  }
  const Result usage = Tarnmsi({"--help"});
  EXPECT_EQ(usage.status, 0);
  for (const char* verb : verbs) EXPECT_NE(usage.out.find(std::string("tarnmsi ") + verb), std::string::npos) << verb;
  // Help wins over a command line that is wrong otherwise.
  EXPECT_EQ(Tarnmsi({"install", "--nope", "--help"}).status, 0);
}

TEST_F(TarnmsiTest, CommandLinesThatAreNotUnderstoodExitWithTwo) {
  // Covered here: no verb, an unknown verb, missing or extra operands, --property without '=',
  // with an empty name or repeated, --binary without '=', a repeated feature, an option lacking
  // its value, an unknown option, install without --location, a repeated --location, an unbraced
  // code, uninstall without or with a bad code, products with an operand, and query without SQL.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"build"},
      {"build", "a.msi", "b.msi"},
      {"build", "p.msi", "--property", "NoEquals"},
      {"build", "p.msi", "--property", "=value"},
      {"build", "p.msi", "--property", "A=1", "--property", "A=2"},
      {"build", "p.msi", "--binary", "x"},
      {"build", "p.msi", "--feature", "F", "--feature", "F"},
      {"build", "p.msi", "--feature"},
      {"build", "p.msi", "--nope"},
      {"install", "p.msi"},
      {"install", "p.msi", "--location", "/a", "--location", "/b"},
      {"install", "p.msi", "--location", "/a", "--code", "7C0DE000"},
      {"uninstall"},
      {"uninstall", "not-a-code"},
      {"products", "extra"},
      {"query", "p.msi"},
  };
  for (const auto& args : cases) {
    std::string line;
    // The arguments joined by spaces, only to label failure messages.
    for (const auto& a : args) line += a + " ";
    const Result r = Tarnmsi(args);
    EXPECT_EQ(r.status, 2) << line;
    // Errors may come with either of the two prefixes. Either way nothing goes to standard output.
    EXPECT_EQ(r.err.rfind("ERROR:", 0) == 0 || r.err.rfind("tarnmsi:", 0) == 0, true) << line << ": " << r.err;
    EXPECT_EQ(r.out, "") << line;
  }
  EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"helper.bin"}));  // nothing was written
}

TEST_F(TarnmsiTest, BuildWritesAPackageThatQueriesAndSessionsRead) {
  const Result built = BuildServer();
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "Built " + package_ + ": 5 properties, 1 binaries, 2 features.\n");
  // ORDER BY sorts the rows alphabetically: Manufacturer, Options, ProductCode, ProductName,
  // ProductVersion.
  const Result properties = Tarnmsi({"query", package_, "SELECT `Property`, `Value` FROM `Property` ORDER BY `Property`"});
  ASSERT_EQ(properties.status, 0) << properties.err;
  EXPECT_EQ(properties.out,
            "Property\tValue\n"
            "Manufacturer\tVelk\n"
            "Options\ta=b; c\n"
            "ProductCode\t" + std::string(kCode) + "\n"
            "ProductName\tTarn Server \xC3\xA9\n"
            "ProductVersion\t9.7.0.1\n");
  const Result binary = Tarnmsi({"query", package_, "SELECT * FROM Binary WHERE Name='helper.dll'"});
  // query prints a stream column as its byte count, not as its data.
  EXPECT_EQ(binary.out, "Name\tData\nhelper.dll\t[70000 bytes]\n");
  const Result features = Tarnmsi({"query", package_, "SELECT `Feature`, `Level` FROM `Feature` ORDER BY `Feature`"});
  EXPECT_EQ(features.out, "Feature\tLevel\nClient\t1\nServer\t1\n");
  // The stored bytes are the file's, through a session as a custom action reads them.
  MSIHANDLE session = 0;
  // A session opened on the built package. Its active database is read with the same calls a
  // custom action would make.
  ASSERT_EQ(MsiOpenPackageA(package_.c_str(), &session), 0u);
  MSIHANDLE db = MsiGetActiveDatabase(session), view = 0, record = 0;
  ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT * FROM Binary WHERE Name='helper.dll'", &view), 0u);
  ASSERT_EQ(MsiViewExecute(view, 0), 0u);
  ASSERT_EQ(MsiViewFetch(view, &record), 0u);
  // The buffer holds 100000 bytes, more than the 70000 stored. MsiRecordReadStream sets size to
  // the bytes read, and resize trims the buffer to that.
  std::string stream(100000, '\0');
  DWORD size = static_cast<DWORD>(stream.size());
  // Field 2 is Data: SELECT * returns Name first, as the query output above shows.
  ASSERT_EQ(MsiRecordReadStream(record, 2, stream.data(), &size), 0u);
  stream.resize(size);
  // EXPECT_TRUE on == reports a mismatch without printing 70000 bytes of each side.
  EXPECT_TRUE(stream == ReadFile(binary_));
  // Handles are closed from the last opened to the first.
  for (MSIHANDLE h : {record, view, db, session}) MsiCloseHandle(h);
  EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"helper.bin", "server.msi"}));  // no leftovers
}

// Two builds that fail while reading their binary, a missing file and a directory. Each must exit
// 1 with "ERROR:" and leave the earlier package byte for byte as it was.
TEST_F(TarnmsiTest, AFailedBuildLeavesThePackageAsItWas) {
  ASSERT_EQ(BuildServer().status, 0);
  const std::string before = ReadFile(package_);
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"MissingBinary", {"build", package_, "--binary", "x=" + dir_ + "/missing.bin"}},
      {"DirectoryAsBinary", {"build", package_, "--binary", "x=" + dir_}},
  };
  for (const auto& c : cases) {
    const Result r = Tarnmsi(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err.rfind("ERROR:", 0), 0u) << c.name << ": " << r.err;
    EXPECT_TRUE(ReadFile(package_) == before) << c.name;
  }
  EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"helper.bin", "server.msi"}));
  // A build that succeeds replaces the package whole.
  ASSERT_EQ(Tarnmsi({"build", package_, "--property", "ProductVersion=1.0"}).status, 0);
  // A successful rebuild that names only ProductVersion leaves just that property: the old
  // package's rows are not merged in.
  EXPECT_EQ(Tarnmsi({"query", package_, "SELECT `Property` FROM `Property`"}).out, "Property\nProductVersion\n");
}

TEST_F(TarnmsiTest, InstallRecordsTheProductAndUninstallTakesItAway) {
  ASSERT_EQ(BuildServer().status, 0);
  // The location contains a space, so paths with spaces go through install, product info and the
  // listing.
  const std::string location = root_.path() + "/copies/Tarn Copy 01";
  const Result installed = Tarnmsi({"install", package_, "--location", location});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(MsiQueryProductStateA(kCode), INSTALLSTATE_DEFAULT);
  EXPECT_EQ(ProductInfo(kCode, "InstallLocation"), location);
  EXPECT_EQ(ProductInfo(kCode, "VersionString"), "9.7.0.1");
  EXPECT_EQ(ProductInfo(kCode, "ProductName"), "Tarn Server \xC3\xA9");
  EXPECT_EQ(ProductInfo(kCode, "Publisher"), "Velk");
  const std::string local = ProductInfo(kCode, "LocalPackage");
  // LocalPackage is a cached copy under the root's windows/Installer directory, identical to the
  // source package.
  EXPECT_EQ(fs::path(local).parent_path(), fs::path(root_.path() + "/windows/Installer"));
  EXPECT_TRUE(ReadFile(local) == ReadFile(package_));
  // Installed again: refused, and the record stays as it was.
  const Result again = Tarnmsi({"install", package_, "--location", "/elsewhere"});
  // A second install of the same code exits 1 and keeps the first record's location.
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("installed already"), std::string::npos) << again.err;
  EXPECT_EQ(ProductInfo(kCode, "InstallLocation"), location);
  // The same package under another code, at a relative location made absolute.
  const fs::path cwd = fs::current_path();
  // The working directory is process-wide. It is restored before any ASSERT, so a failing test
  // cannot leave it changed.
  fs::current_path(dir_);
  const Result other = Tarnmsi({"install", package_, "--location", "relative", "--code", kOtherCode});
  fs::current_path(cwd);
  ASSERT_EQ(other.status, 0) << other.err;
  // "relative" is resolved against the working directory at install time and recorded as dir_ +
  // "/relative".
  EXPECT_EQ(ProductInfo(kOtherCode, "InstallLocation"), dir_ + "/relative");

  const Result listed = Tarnmsi({"products", "--tsv"});
  // --tsv prints one line per product: code, state, version, location and name. kCode both sorts
  // first and was installed first.
  EXPECT_EQ(listed.out, std::string(kCode) + "\t5\t9.7.0.1\t" + location + "\tTarn Server \xC3\xA9\n" +
                            kOtherCode + "\t5\t9.7.0.1\t" + dir_ + "/relative\tTarn Server \xC3\xA9\n");
  const Result table = Tarnmsi({"products"});
  std::istringstream lines(table.out);
  std::string heading, first;
  std::getline(lines, heading);
  std::getline(lines, first);
  EXPECT_EQ(heading.rfind("PRODUCT CODE", 0), 0u) << table.out;
  // In the table, LOCATION in the heading starts at the same offset as the location in the first
  // row, which shows the columns are padded.
  EXPECT_EQ(heading.find("LOCATION"), first.find(location)) << table.out;  // aligned columns

  const Result removed = Tarnmsi({"uninstall", kCode});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // Uninstalling removes the record and the cached package, and leaves the other product
  // installed.
  EXPECT_EQ(MsiQueryProductStateA(kCode), INSTALLSTATE_UNKNOWN);
  EXPECT_FALSE(fs::exists(local));
  EXPECT_EQ(MsiQueryProductStateA(kOtherCode), INSTALLSTATE_DEFAULT);
  const Result twice = Tarnmsi({"uninstall", kCode});
  // Removing a code that is no longer installed exits 1 and says why.
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("not an installed product"), std::string::npos) << twice.err;
}

TEST_F(TarnmsiTest, InstallAndQueryFailuresSayWhy) {
  // nocode.msi is built with only ProductVersion, so installing it fails for lack of a product
  // code. text.msi is plain text, not a database.
  ASSERT_EQ(Tarnmsi({"build", dir_ + "/nocode.msi", "--property", "ProductVersion=1.0"}).status, 0);
  ASSERT_EQ(BuildServer().status, 0);
  std::ofstream(dir_ + "/text.msi") << "not a package\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"NoProductCode", {"install", dir_ + "/nocode.msi", "--location", "/opt/x"}, "is not a product code"},
      {"NotAPackage", {"install", dir_ + "/text.msi", "--location", "/opt/x"}, "cannot be opened as a package"},
      {"MissingPackage", {"install", dir_ + "/none.msi", "--location", "/opt/x"}, "cannot be opened as a package"},
      {"QueryNotAPackage", {"query", dir_ + "/text.msi", "SELECT * FROM Property"}, "cannot be opened as a package"},
      {"BadSql", {"query", package_, "SELECT * FROM Property; DROP TABLE Property"}, "is not of the installer's SQL"},
      {"UnknownTable", {"query", package_, "SELECT * FROM `Nosuch`"}, "names an unknown table or column"},
      {"ChangeReadOnly", {"query", package_, "DELETE FROM `Property`"}, "a change to a read-only package"},
  };
  // Every failure exits 1, begins with "ERROR:" and contains its case's reason.
  for (const auto& c : cases) {
    const Result r = Tarnmsi(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err.rfind("ERROR:", 0), 0u) << c.name;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
  // None of the refused installs left a product behind.
  EXPECT_EQ(Tarnmsi({"products", "--tsv"}).out, "");
  EXPECT_EQ(Tarnmsi({"query", package_, "SELECT `Value` FROM `Property` WHERE `Property`='ProductVersion'"}).out,
            "Value\n9.7.0.1\n");  // the refused change changed nothing
}

}  // namespace
}  // namespace tarn::tools
