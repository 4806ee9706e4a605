// The Windows Installer: installed products from the Uninstall keys of a temporary platform root,
// package databases that are real SQLite files queried in the installer's SQL, records and
// streams, and sessions with their properties, run modes, feature states and message log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "platform/msi.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "test_root.h"

using namespace tarn::platform;
namespace fs = std::filesystem;

namespace {

// Two well-formed braced codes that differ only in their last digit; kOtherCode has no Uninstall
// key in most tests, so it stands for an unknown product.
constexpr const char* kCode = "{5A1B2C3D-0000-4000-8000-00000000A001}";
constexpr const char* kOtherCode = "{5A1B2C3D-0000-4000-8000-00000000A002}";
// Ends in a backslash so that appending a product code gives the product's subkey under
// HKEY_LOCAL_MACHINE.
constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

void SetText(HKEY key, const char* name, const std::string& value) {
  // The size passed is value.size() + 1, so the stored REG_SZ data includes its terminating zero.
  RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                static_cast<DWORD>(value.size() + 1));
}

// Records product `code` as installed, with the given values of its Uninstall key.
void PlantProduct(const char* code, const std::map<std::string, std::string>& values) {
  HKEY key = nullptr;
  // An ASSERT inside a helper only returns from the helper, so the calling test carries on after a
  // failure here.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, (std::string(kUninstall) + code).c_str(), 0, nullptr,
                           0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  for (const auto& [name, value] : values) SetText(key, name.c_str(), value);
  RegCloseKey(key);
}

// The three lists go into the Property, Binary and Feature tables, in that order.
struct Package {
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<std::pair<std::string, std::string>> binaries;  // name, file path
  std::vector<std::string> features;
};

// Writes a package through the installer's own calls, as a tool would.
void BuildPackage(const std::string& path, const Package& package) {
  PMSIHANDLE db;
  // MSIDBOPEN_CREATE makes a new database at the path; every row below goes through views on this
  // handle.
  ASSERT_EQ(MsiOpenDatabaseA(path.c_str(), MSIDBOPEN_CREATE, &db), 0u);
  auto insert = [&](const char* sql, const std::vector<std::string>& texts, const char* stream) {
    // One record field per text, plus one more when a stream is given; texts fill fields 1..n and
    // the stream takes the last field.
    PMSIHANDLE view, record(MsiCreateRecord(static_cast<UINT>(texts.size() + (stream ? 1 : 0))));
    ASSERT_EQ(MsiDatabaseOpenViewA(db, sql, &view), 0u) << sql;
    for (std::size_t i = 0; i < texts.size(); ++i)
      ASSERT_EQ(MsiRecordSetStringA(record, static_cast<UINT>(i + 1), texts[i].c_str()), 0u);
    if (stream != nullptr) {
      // The stream field is given a file path, so the Binary row's Data comes from that file's
      // bytes.
      ASSERT_EQ(MsiRecordSetStreamA(record, static_cast<UINT>(texts.size() + 1), stream), 0u);
    }
    // Each `?` in the SQL takes the record's fields in order, so the texts and the stream never
    // appear inside the SQL text.
    ASSERT_EQ(MsiViewExecute(view, record), 0u) << sql;
  };
  for (const auto& [name, value] : package.properties)
    insert("INSERT INTO `Property` (`Property`, `Value`) VALUES (?, ?)", {name, value}, nullptr);
  for (const auto& [name, file] : package.binaries)
    insert("INSERT INTO `Binary` (`Name`, `Data`) VALUES (?, ?)", {name}, file.c_str());
  for (const auto& name : package.features)
    insert("INSERT INTO `Feature` (`Feature`, `Level`) VALUES (?, 1)", {name}, nullptr);
  // The commit writes the inserted rows into the file before the handle goes out of scope.
  ASSERT_EQ(MsiDatabaseCommit(db), 0u);
}

std::string ReadFile(const std::string& path) {
  // Read in binary mode so that the exact bytes of a package or a log come back, with no
  // line-ending changes.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The text of a record field, through the size query and a buffer of that size.
std::string FieldString(MSIHANDLE record, UINT field) {
  // The first call, with a null buffer, only asks for the length in characters, without the
  // terminator.
  DWORD size = 0;
  // A failure becomes the text "<error>", so that it shows up as a wrong value in an EXPECT_EQ and
  // not as an abort.
  if (MsiRecordGetStringA(record, field, nullptr, &size) != 0) return "<error>";
  // For "abcde": the query gives 5, the buffer holds 6, the capacity passed is 6, and on return
  // size is 5, which resize keeps.
  std::string text(size + 1, '\0');
  ++size;
  if (MsiRecordGetStringA(record, field, text.data(), &size) != 0) return "<error>";
  text.resize(size);
  return text;
}

class MsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // root_ is a fresh temporary root for each test, so the packages directory and the registry
    // keys start empty.
    dir_ = root_.path() + "/packages";
    fs::create_directories(dir_);
    // The 200000-byte helper file becomes the Binary row's stream;
    // BinaryStreamsReadBackWholeInChunks compares against the same Bytes(200000).
    WriteFile(dir_ + "/helper.bin", Bytes(200000));
    package_ = dir_ + "/product.msi";
    // The package holds six properties, among them a name with quotes, SQL punctuation and
    // multi-byte characters, and a name with an apostrophe, which queries must handle as plain
    // values. ChangesFollowTheOpeningMode calls SetUp again and relies on getting a fresh package
    // at the same path.
    BuildPackage(package_, {{{"ProductCode", kCode},
                             {"ProductVersion", "9.7.0.1"},
                             {"ProductName", "Tarn Server"},
                             {"TARN_64BIT_INSTALL", "Y"},
                             {"Name with \"quotes\"; -- and blanks \xC3\xA9\xE2\x82\xAC", "odd"},
                             {"It's", "quoted"}},
                            {{"helper.dll", dir_ + "/helper.bin"}},
                            {"Server", "Client"}});
  }
  // Every byte value, over and over, so that a stream that stops at a zero or is cut shows.
  static std::string Bytes(std::size_t n) {
    std::string bytes(n, '\0');
    // Because 7 is odd, i * 7 runs through all 256 byte values in each block of 256, and adding i
    // / 256 shifts every block by one more. For example, i = 1 gives 7 and i = 256 gives 1, so
    // bytes that are out of place by a whole block still differ.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
  }
  // The first field of every row of `query` over `package`, or "<status N>" for a failure.
  std::vector<std::string> Column(const std::string& query, MSIHANDLE params = 0,
                                  const char* persist = MSIDBOPEN_READONLY) {
    // Opens the package again on every call, so each query sees what is in the file now and not a
    // session's view of it.
    PMSIHANDLE db, view;
    // The prefix of a failure names the step that failed (open, view, execute or fetch), followed
    // by the status number.
    if (UINT rc = MsiOpenDatabaseA(package_.c_str(), persist, &db); rc != 0)
      return {"<open " + std::to_string(rc) + ">"};
    if (UINT rc = MsiDatabaseOpenViewA(db, query.c_str(), &view); rc != 0)
      return {"<view " + std::to_string(rc) + ">"};
    // A params value of 0 means no parameter record.
    if (UINT rc = MsiViewExecute(view, params); rc != 0)
      return {"<execute " + std::to_string(rc) + ">"};
    std::vector<std::string> rows;
    for (;;) {
      // Each fetch gets a fresh handle in the loop's scope, so the record of the previous row is
      // not reused.
      PMSIHANDLE record;
      const UINT rc = MsiViewFetch(view, &record);
      // Fetching stops only at ERROR_NO_MORE_ITEMS; any other non-zero status throws away the rows
      // read so far and returns a single failure entry.
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != 0) return {"<fetch " + std::to_string(rc) + ">"};
      rows.push_back(FieldString(record, 1));
    }
    return rows;
  }

  // Declared before dir_, which is built from root_.path() in SetUp.
  tarn::test::TempPlatformRoot root_;
  std::string dir_;
  std::string package_;
};

using Rows = std::vector<std::string>;

// ---- installed products ----------------------------------------------------------------------

TEST_F(MsiTest, ProductStateIsInstalledOnlyForTheCodeOfAnUninstallKey) {
  PlantProduct(kCode, {{"InstallLocation", "/opt/tarn"}});
  // A key whose name is not a braced code, planted so the test can show that it still does not
  // count as a product.
  PlantProduct("NotAProduct", {});
  const struct {
    const char* code;
    INSTALLSTATE state;
  } cases[] = {
      {kCode, INSTALLSTATE_DEFAULT},
      {"{5a1b2c3d-0000-4000-8000-00000000a001}", INSTALLSTATE_DEFAULT},  // codes ignore case
      {kOtherCode, INSTALLSTATE_UNKNOWN},
      {"NotAProduct", INSTALLSTATE_INVALIDARG},
      {"", INSTALLSTATE_INVALIDARG},
      {nullptr, INSTALLSTATE_INVALIDARG},
      {"{5A1B2C3D-0000-4000-8000-00000000A001", INSTALLSTATE_INVALIDARG},
      {"{5A1B2C3D-0000-4000-8000-00000000A00G}", INSTALLSTATE_INVALIDARG},
      {"{5A1B2C3D-0000-4000-8000\\0000000A001}", INSTALLSTATE_INVALIDARG},  // no key path through a code
  };
  // A null code is printed as "(null)", because streaming a null char pointer into the failure
  // message would be undefined.
  for (const auto& c : cases)
    EXPECT_EQ(MsiQueryProductStateA(c.code), c.state) << (c.code ? c.code : "(null)");
}

TEST_F(MsiTest, ProductInfoReadsTheUninstallValuesUnderTheInstallerNames) {
  // Each Uninstall value is asked for under the installer's property name: DisplayVersion is read
  // as VersionString and DisplayName as ProductName.
  PlantProduct(kCode, {{"InstallLocation", "/opt/Tarn Copy \xC3\xA9"},
                       {"LocalPackage", "/root/windows/Installer/1a2b.msi"},
                       {"DisplayVersion", "9.7.0.1"},
                       {"DisplayName", "Tarn Server"}});
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(kUninstall) + kCode).c_str(), 0, KEY_SET_VALUE, &key), 0);
  // A REG_DWORD value comes back as its decimal digits, as the InstallDate case expects.
  const DWORD date = 20261213;
  RegSetValueEx(key, "InstallDate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&date), sizeof date);
  RegCloseKey(key);
  const struct {
    const char* code;
    const char* property;
    UINT status;
    const char* value;
  } cases[] = {
      {kCode, "InstallLocation", 0, "/opt/Tarn Copy \xC3\xA9"},
      {kCode, "LocalPackage", 0, "/root/windows/Installer/1a2b.msi"},
      {kCode, "VersionString", 0, "9.7.0.1"},
      {kCode, "ProductName", 0, "Tarn Server"},
      {kCode, "InstallDate", 0, "20261213"},
      {kCode, "Publisher", 0, ""},  // listed, but not in the key: empty
      {kCode, "DisplayName", ERROR_UNKNOWN_PROPERTY, ""},  // the key's name is not the property's
      {kCode, "installlocation", ERROR_UNKNOWN_PROPERTY, ""},
      {kOtherCode, "InstallLocation", ERROR_UNKNOWN_PRODUCT, ""},
      {"bad", "InstallLocation", ERROR_INVALID_PARAMETER, ""},
      {kCode, nullptr, ERROR_INVALID_PARAMETER, ""},
  };
  for (const auto& c : cases) {
    // The buffer is reset to empty for every case, and its full size of 300 is passed as the
    // capacity.
    char buffer[300] = "";
    DWORD size = sizeof buffer;
    EXPECT_EQ(MsiGetProductInfoA(c.code, c.property, buffer, &size), c.status) << (c.property ? c.property : "(null)");
    // The buffer is compared only on success; for failing cases just the status is checked.
    if (c.status == 0) {
      EXPECT_STREQ(buffer, c.value) << c.property;
    }
  }
}

TEST_F(MsiTest, EnumProductsListsTheProductCodesOnly) {
  // The keys are planted out of order and include one that is no code. The result lists only the
  // two braced codes, sorted, so "Some Program" is skipped.
  PlantProduct(kOtherCode, {});
  PlantProduct("Some Program", {});
  PlantProduct(kCode, {});
  std::vector<std::string> codes;
  // 38 characters for a braced code (32 hex digits, 4 dashes and 2 braces) plus 1 for the
  // terminator.
  char code[39];
  UINT rc = 0;
  // Stops at the first non-zero status, which the next line requires to be ERROR_NO_MORE_ITEMS.
  for (DWORD i = 0; (rc = MsiEnumProductsA(i, code)) == 0; ++i) codes.push_back(code);
  EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(codes, (Rows{kCode, kOtherCode}));
}

// ---- the buffer rule, for every call that returns a text --------------------------------------

struct BufferCase {
  const char* name;
  bool buffer;  // false: a null buffer
  DWORD capacity;
  UINT status;
  // After a call, *cch holds the length of the whole text whether it fit or not, except where the
  // case expects otherwise.
  DWORD size;         // *cch afterwards
  const char* value;  // the buffer afterwards
};

// Traced for the five-byte text: 10 and 6 fit, because 6 leaves exactly one byte for the zero. A
// capacity of 5 stores "abcd" and the zero, returns ERROR_MORE_DATA and reports 5. A capacity of 1
// stores only the zero. A capacity of 0 writes nothing. A null buffer is a size query that returns
// 0 and reports 5.
const BufferCase kBufferCases[] = {
    {"Fits", true, 10, 0, 5, "abcde"},
    {"FitsExactly", true, 6, 0, 5, "abcde"},
    {"NoRoomForTheZero", true, 5, ERROR_MORE_DATA, 5, "abcd"},
    {"OneByte", true, 1, ERROR_MORE_DATA, 5, ""},
    {"Empty", true, 0, ERROR_MORE_DATA, 5, "untouched"},
    {"SizeQuery", false, 0, 0, 5, "untouched"},
};

using TextCall = std::function<UINT(char*, DWORD*)>;

// Each call that follows the rule, reading the five-byte text "abcde".
std::vector<std::pair<std::string, TextCall>> TextCalls(MSIHANDLE record, MSIHANDLE session) {
  // Each lambda reads "abcde" through a different call; the caller has to put the text into the
  // record, the session and the product's registry key first.
  return {
      {"MsiGetProductInfoA", [](char* b, DWORD* n) { return MsiGetProductInfoA(kCode, "ProductName", b, n); }},
      {"MsiRecordGetStringA", [record](char* b, DWORD* n) { return MsiRecordGetStringA(record, 1, b, n); }},
      {"MsiGetPropertyA", [session](char* b, DWORD* n) { return MsiGetPropertyA(session, "Five", b, n); }},
      {"MsiFormatRecordA", [record](char* b, DWORD* n) { return MsiFormatRecordA(0, record, b, n); }},
  };
}

TEST_F(MsiTest, EveryTextCallFollowsTheBufferRule) {
  // ProductName is read from DisplayName, so this sets the product's name to the five-byte text.
  PlantProduct(kCode, {{"DisplayName", "abcde"}});
  PMSIHANDLE record(MsiCreateRecord(1)), session;
  // A template without brackets formats to itself, so MsiFormatRecordA also gives back "abcde".
  ASSERT_EQ(MsiRecordSetStringA(record, 0, "abcde"), 0u);  // the template MsiFormatRecordA gives back
  ASSERT_EQ(MsiRecordSetStringA(record, 1, "abcde"), 0u);
  ASSERT_EQ(MsiOpenPackageA(package_.c_str(), &session), 0u);
  ASSERT_EQ(MsiSetPropertyA(session, "Five", "abcde"), 0u);
  for (const auto& [call, read] : TextCalls(record, session)) {
    for (const auto& c : kBufferCases) {
      // Reset for every case, so "untouched" proves that no byte was written.
      char buffer[16] = "untouched";
      DWORD size = c.capacity;
      EXPECT_EQ(read(c.buffer ? buffer : nullptr, &size), c.status) << call << " " << c.name;
      EXPECT_EQ(size, c.size) << call << " " << c.name;
      EXPECT_STREQ(buffer, c.value) << call << " " << c.name;
    }
    char buffer[16];
    // A null size pointer is refused by every one of these calls.
    EXPECT_EQ(read(buffer, nullptr), ERROR_INVALID_PARAMETER) << call;
  }
}

// ---- handles -----------------------------------------------------------------------------------

TEST_F(MsiTest, HandlesThatAreClosedMadeUpOrOfAnotherKindAreRefused) {
  PMSIHANDLE db, session;
  ASSERT_EQ(MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_READONLY, &db), 0u);
  ASSERT_EQ(MsiOpenPackageA(package_.c_str(), &session), 0u);
  // A record opened and then closed, so that its handle number is stale.
  const MSIHANDLE closed = MsiCreateRecord(1);
  ASSERT_EQ(MsiCloseHandle(closed), 0u);
  // Closing a handle a second time fails, while closing 0 succeeds and does nothing.
  EXPECT_EQ(MsiCloseHandle(closed), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MsiCloseHandle(0), 0u);
  const PMSIHANDLE record(MsiCreateRecord(2));
  // The database and session handles are valid handles of another kind here, so the calls must
  // check a handle's type and not just that it is open. 0x7FFFFFF0 is a made-up number.
  const MSIHANDLE wrong[] = {0, closed, 0x7FFFFFF0u, db, session};  // as records (or views)
  for (MSIHANDLE h : wrong) {
    DWORD size = 0;
    char buffer[8];
    MSIHANDLE out = 0;
    // The field count has no status to return, so a bad handle gives all ones (0xFFFFFFFF) in its
    // place.
    EXPECT_EQ(MsiRecordGetFieldCount(h), 0xFFFFFFFFu) << h;
    EXPECT_EQ(MsiRecordGetStringA(h, 1, buffer, &size), ERROR_INVALID_HANDLE) << h;
    EXPECT_EQ(MsiRecordSetStringA(h, 1, "x"), ERROR_INVALID_HANDLE) << h;
    EXPECT_EQ(MsiRecordReadStream(h, 1, buffer, &size), ERROR_INVALID_HANDLE) << h;
    EXPECT_EQ(MsiViewExecute(h, 0), ERROR_INVALID_HANDLE) << h;
    EXPECT_EQ(MsiViewFetch(h, &out), ERROR_INVALID_HANDLE) << h;
    // The session is valid here; only the record is wrong, and the message call returns -1 for it.
    EXPECT_EQ(MsiProcessMessage(session, INSTALLMESSAGE_INFO, h), -1) << h;
  }
  const MSIHANDLE notDatabases[] = {0, closed, record, session};
  for (MSIHANDLE h : notDatabases) {
    MSIHANDLE view = 0;
    EXPECT_EQ(MsiDatabaseOpenViewA(h, "SELECT * FROM Property", &view), ERROR_INVALID_HANDLE) << h;
  }
  const MSIHANDLE notSessions[] = {0, closed, record, db};
  for (MSIHANDLE h : notSessions) {
    DWORD size = 8;
    char buffer[8];
    INSTALLSTATE installed, action;
    EXPECT_EQ(MsiGetPropertyA(h, "ProductCode", buffer, &size), ERROR_INVALID_HANDLE) << h;
    EXPECT_EQ(MsiSetPropertyA(h, "A", "B"), ERROR_INVALID_HANDLE) << h;
    EXPECT_EQ(MsiGetFeatureStateA(h, "Server", &installed, &action), ERROR_INVALID_HANDLE) << h;
    // The calls without a status to return signal a non-session handle through their result: 0 for
    // the active database and FALSE for a run mode.
    EXPECT_EQ(MsiGetActiveDatabase(h), 0u) << h;
    EXPECT_EQ(MsiGetMode(h, MSIRUNMODE_LOGENABLED), 0) << h;
    EXPECT_EQ(MsiProcessMessage(h, INSTALLMESSAGE_INFO, record), -1) << h;
  }
}

// ---- the installer's SQL over a package file -----------------------------------------------------

struct QueryCase {
  const char* name;
  const char* query;
  Rows rows;
};

// gtest calls PrintTo to name a failing parameter, so a failure prints the case name and its query
// instead of raw bytes.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name << ": " << c.query; }

class MsiQueryTest : public MsiTest, public ::testing::WithParamInterface<QueryCase> {};

// Every refused query fails when the view is opened, with the same status, so none of them reaches
// execution.
TEST_P(MsiQueryTest, RunsAsWritten) { EXPECT_EQ(Column(GetParam().query), GetParam().rows); }

// In OrderByAndNotEqual, ordering is by bytes, so "It's" comes before the Product names, and the
// quoted-name property drops out because its value is 'odd'. In AndOr, AND binds tighter than OR,
// and both features match. Distinct gives the one shared Level, read as the text "1". JoinByComma
// crosses the single binary with the single Server row. ParenthesisedCondition is accepted.
// LiteralLookingLikeAnInjection is refused outright instead of matching every row.
const QueryCase kQueries[] = {
    // As the install-action decision reads a package's version.
    {"TableDotColumn", "SELECT Property.Value FROM Property WHERE Property.Property='ProductVersion'", {"9.7.0.1"}},
    {"Backquoted", "SELECT `Value` FROM `Property` WHERE `Property`='TARN_64BIT_INSTALL'", {"Y"}},
    {"BackquotedTableDotColumn", "SELECT `Property`.`Value` FROM `Property` WHERE `Property`.`Property` = 'ProductName'", {"Tarn Server"}},
    // As a binary is streamed out of the package: Name is field 1, Data field 2.
    {"StarFromBinary", "SELECT * FROM Binary WHERE Name='helper.dll'", {"helper.dll"}},
    {"LowerCaseKeywordsAndBlanks", "select `Value`\n  from `Property`\twhere `Property` = 'ProductVersion'", {"9.7.0.1"}},
    {"ComparisonIsCaseSensitive", "SELECT `Value` FROM `Property` WHERE `Property`='productversion'", {}},
    {"OrderByAndNotEqual", "SELECT `Property` FROM `Property` WHERE `Value` <> 'odd' ORDER BY `Property`",
     {"It's", "ProductCode", "ProductName", "ProductVersion", "TARN_64BIT_INSTALL"}},
    {"AndOr", "SELECT `Feature` FROM `Feature` WHERE `Feature`='Client' OR `Feature`='Server' AND `Level`=1 ORDER BY `Feature`", {"Client", "Server"}},
    {"IntegerComparison", "SELECT `Feature` FROM `Feature` WHERE `Level` >= 1 AND `Level` < 2 ORDER BY `Feature`", {"Client", "Server"}},
    {"IsNull", "SELECT `Feature` FROM `Feature` WHERE `Title` IS NULL AND `Feature`='Server'", {"Server"}},
    {"Distinct", "SELECT DISTINCT `Level` FROM `Feature`", {"1"}},
    {"JoinByComma", "SELECT `Binary`.`Name` FROM `Binary`, `Feature` WHERE `Feature`.`Feature`='Server'", {"helper.dll"}},
    // A literal is a value, whatever it holds: quotes, SQL, blanks, multi-byte characters.
    {"LiteralWithSqlInside", "SELECT `Value` FROM `Property` WHERE `Property`='Name with \"quotes\"; -- and blanks \xC3\xA9\xE2\x82\xAC'", {"odd"}},
    {"LiteralLookingLikeAnInjection", "SELECT `Value` FROM `Property` WHERE `Property`='x'' OR ''1''=''1'", {"<view 1615>"}},
    // Not the installer's SQL, or not this package's tables: refused before anything runs.
    {"TwoStatements", "SELECT * FROM Property; DROP TABLE Property", {"<view 1615>"}},
    {"Comment", "SELECT * FROM Property -- the rest", {"<view 1615>"}},
    {"DoubleQuotedName", "SELECT \"Value\" FROM Property", {"<view 1615>"}},
    {"UnknownTable", "SELECT * FROM `NoSuchTable`", {"<view 1615>"}},
    {"UnknownColumnIsNoText", "SELECT `Nosuch` FROM `Property` WHERE `Property`='ProductVersion'", {"<view 1615>"}},
    {"Function", "SELECT sqlite_version() FROM Property", {"<view 1615>"}},
    {"FunctionInBackquotes", "SELECT `Value` FROM `Property` WHERE `Value`=`upper`('y')", {"<view 1615>"}},
    {"ParenthesisedCondition", "SELECT `Feature` FROM `Feature` WHERE (`Feature`='Client' OR `Feature`='Server') AND (`Level`=1) ORDER BY `Feature`", {"Client", "Server"}},
    {"Attach", "ATTACH DATABASE 'x.db' AS x", {"<view 1615>"}},
    {"Pragma", "PRAGMA writable_schema=1", {"<view 1615>"}},
    {"Drop", "DROP TABLE `Property`", {"<view 1615>"}},
    {"UnterminatedLiteral", "SELECT * FROM Property WHERE Value='open", {"<view 1615>"}},
    {"UnterminatedName", "SELECT * FROM `Property", {"<view 1615>"}},
    {"EmptyName", "SELECT `` FROM Property", {"<view 1615>"}},
    {"Empty", "", {"<view 1615>"}},
    {"Blanks", "  \n ", {"<view 1615>"}},
    {"BadNumber", "SELECT * FROM Feature WHERE Level=1x", {"<view 1615>"}},
    {"StraySymbol", "SELECT * FROM Feature WHERE Level=1 | 2", {"<view 1615>"}},
};

// Each instance is named after its case, so a failure names the query that broke.
INSTANTIATE_TEST_SUITE_P(Sql, MsiQueryTest, ::testing::ValuesIn(kQueries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MsiTest, ParametersTakeTheRecordsFieldsInOrder) {
  const struct {
    std::vector<const char*> fields;
    Rows rows;
  } cases[] = {
      {{"ProductVersion"}, {"9.7.0.1"}},
      {{"It's"}, {"quoted"}},  // a quote that no literal can hold
      {{"Name with \"quotes\"; -- and blanks \xC3\xA9\xE2\x82\xAC"}, {"odd"}},
      {{"' OR '1'='1"}, {}},
      {{}, {"<execute 1627>"}},  // fewer fields than parameters
  };
  for (const auto& c : cases) {
    PMSIHANDLE params(MsiCreateRecord(static_cast<UINT>(c.fields.size())));
    for (std::size_t i = 0; i < c.fields.size(); ++i) MsiRecordSetStringA(params, static_cast<UINT>(i + 1), c.fields[i]);
    EXPECT_EQ(Column("SELECT `Value` FROM `Property` WHERE `Property`=?", params), c.rows)
        << (c.fields.empty() ? "(none)" : c.fields[0]);
  }
  // Passing no record at all fails at execution just as an empty record does.
  EXPECT_EQ(Column("SELECT `Value` FROM `Property` WHERE `Property`=?", 0), (Rows{"<execute 1627>"}));
  PMSIHANDLE notARecord;
  ASSERT_EQ(MsiOpenPackageA(package_.c_str(), &notARecord), 0u);
  // A session handle passed as the parameter record is refused at execution.
  EXPECT_EQ(Column("SELECT `Value` FROM `Property` WHERE `Property`=?", notARecord), (Rows{"<execute 6>"}));
}

TEST_F(MsiTest, ViewsFetchInTurnAndCanBeExecutedAgain) {
  PMSIHANDLE db, view, record;
  ASSERT_EQ(MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_READONLY, &db), 0u);
  ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT `Feature`, `Level`, `Title` FROM `Feature` ORDER BY `Feature`", &view), 0u);
  // A view has to be executed before it can be fetched from.
  EXPECT_EQ(MsiViewFetch(view, &record), ERROR_FUNCTION_FAILED);  // not executed yet
  for (int round = 0; round < 2; ++round) {
    // The second round runs after MsiViewClose and must start again from the first row.
    ASSERT_EQ(MsiViewExecute(view, 0), 0u);
    ASSERT_EQ(MsiViewFetch(view, &record), 0u);
    EXPECT_EQ(MsiRecordGetFieldCount(record), 3u);
    EXPECT_EQ(FieldString(record, 1), "Client");
    EXPECT_EQ(MsiRecordGetInteger(record, 2), 1);
    // Title was never set by BuildPackage, so the third field is null.
    EXPECT_TRUE(MsiRecordIsNull(record, 3));
    ASSERT_EQ(MsiViewFetch(view, &record), 0u);
    EXPECT_EQ(FieldString(record, 1), "Server");
    EXPECT_EQ(MsiViewFetch(view, &record), ERROR_NO_MORE_ITEMS);
    // Fetching again past the end keeps returning ERROR_NO_MORE_ITEMS instead of failing.
    EXPECT_EQ(MsiViewFetch(view, &record), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(MsiViewClose(view), 0u);
  }
  PMSIHANDLE names, types;
  // The column names and types are still available after the view is closed.
  ASSERT_EQ(MsiViewGetColumnInfo(view, MSICOLINFO_NAMES, &names), 0u);
  ASSERT_EQ(MsiViewGetColumnInfo(view, MSICOLINFO_TYPES, &types), 0u);
  EXPECT_EQ(FieldString(names, 1) + "," + FieldString(names, 2) + "," + FieldString(names, 3), "Feature,Level,Title");
  EXPECT_EQ(FieldString(types, 1) + "," + FieldString(types, 2) + "," + FieldString(types, 3), "s0,i4,s0");
}

TEST_F(MsiTest, ChangesFollowTheOpeningMode) {
  const char* insert = "INSERT INTO `Property` (`Property`, `Value`) VALUES ('Added', 'yes')";
  const char* read = "SELECT `Value` FROM `Property` WHERE `Property`='Added'";
  const struct {
    const char* name;
    const char* persist;
    bool commit;
    UINT executeStatus;
    Rows after;
  } cases[] = {
      {"ReadOnly", MSIDBOPEN_READONLY, false, ERROR_FUNCTION_FAILED, {}},
      {"TransactWithoutCommit", MSIDBOPEN_TRANSACT, false, 0, {}},
      {"TransactCommitted", MSIDBOPEN_TRANSACT, true, 0, {"yes"}},
      {"Direct", MSIDBOPEN_DIRECT, false, 0, {"yes"}},
  };
  for (const auto& c : cases) {
    // Each mode starts from a package without the 'Added' row, so an earlier case's insert cannot
    // leak into a later one.
    SetUp();  // a fresh package for each mode
    {
      PMSIHANDLE db, view;
      ASSERT_EQ(MsiOpenDatabaseA(package_.c_str(), c.persist, &db), 0u) << c.name;
      ASSERT_EQ(MsiDatabaseOpenViewA(db, insert, &view), 0u) << c.name;
      EXPECT_EQ(MsiViewExecute(view, 0), c.executeStatus) << c.name;
      if (c.commit) {
        EXPECT_EQ(MsiDatabaseCommit(db), 0u) << c.name;
      }
    }
    EXPECT_EQ(Column(read), c.after) << c.name;
  }
  // A second row with the same key is refused, and the package keeps the first.
  const Rows duplicate = Column("INSERT INTO `Property` (`Property`, `Value`) VALUES ('ProductVersion', '1.0')",
                                0, MSIDBOPEN_DIRECT);
  // The duplicate key fails at execution, and the next line shows the first value is kept.
  EXPECT_EQ(duplicate, (Rows{"<execute 1627>"}));
  EXPECT_EQ(Column("SELECT `Value` FROM `Property` WHERE `Property`='ProductVersion'"), (Rows{"9.7.0.1"}));
}

// ---- damaged and foreign files -------------------------------------------------------------------

TEST_F(MsiTest, AFileThatIsNoPackageIsAnErrorNeverACrash) {
  const std::string good = ReadFile(package_);
  std::string scrambled = good;
  // Every third byte from offset 100 onwards is XORed with a constant mask, leaving the first 100
  // bytes (what HeaderOnly keeps) intact.
  for (std::size_t i = 100; i < scrambled.size(); i += 3) scrambled[i] = static_cast<char>(scrambled[i] ^ 0x5A);
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;  // lays out the file (or not)
    // A status of 0 means opening may succeed; it may also fail, but then only with
    // ERROR_OPEN_FAILED, which the last branch checks.
    UINT openStatus;                               // of MsiOpenDatabaseA; 0: may open
    UINT packageStatus;                            // of MsiOpenPackageA
  } cases[] = {
      {"Missing", [](const std::string&) {}, ERROR_OPEN_FAILED, ERROR_INSTALL_PACKAGE_OPEN_FAILED},
      {"EmptyFile", [](const std::string& p) { WriteFile(p, ""); }, ERROR_OPEN_FAILED, ERROR_INSTALL_PACKAGE_INVALID},
      {"TextFile", [](const std::string& p) { WriteFile(p, "[Property]\nProductVersion=9.7\n"); }, ERROR_OPEN_FAILED, ERROR_INSTALL_PACKAGE_INVALID},
      {"Directory", [](const std::string& p) { fs::create_directory(p); }, ERROR_OPEN_FAILED, ERROR_INSTALL_PACKAGE_INVALID},
      {"HeaderOnly", [&](const std::string& p) { WriteFile(p, good.substr(0, 100)); }, 0, ERROR_INSTALL_PACKAGE_INVALID},
      {"CutInHalf", [&](const std::string& p) { WriteFile(p, good.substr(0, good.size() / 2)); }, 0, ERROR_INSTALL_PACKAGE_INVALID},
      {"Scrambled", [&](const std::string& p) { WriteFile(p, scrambled); }, 0, ERROR_INSTALL_PACKAGE_INVALID},
      {"DatabaseOfOtherTables", [](const std::string& p) {
         // A real SQLite file without any installer tables, so only the absence of the tables can
         // get it refused.
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }, 0, ERROR_INSTALL_PACKAGE_INVALID},
  };
  for (const auto& c : cases) {
    // Each case has its own file named after it; for Missing, the make function lays out nothing.
    const std::string path = dir_ + "/" + c.name + ".msi";
    c.make(path);
    PMSIHANDLE db;
    const UINT opened = MsiOpenDatabaseA(path.c_str(), MSIDBOPEN_READONLY, &db);
    if (c.openStatus != 0) {
      EXPECT_EQ(opened, c.openStatus) << c.name;
      EXPECT_EQ(static_cast<MSIHANDLE>(db), 0u) << c.name;
    } else if (opened == 0) {
      // It may open; then reading the installer's tables fails, or finds nothing.
      PMSIHANDLE view, record;
      const UINT viewed = MsiDatabaseOpenViewA(db, "SELECT `Value` FROM `Property` WHERE `Property`='ProductVersion'", &view);
      if (viewed == 0) {
        EXPECT_EQ(MsiViewExecute(view, 0), 0u) << c.name;
        const UINT fetched = MsiViewFetch(view, &record);
        // A damaged file may let the view run but yield no row, or fail at fetch; either outcome
        // is accepted, as long as there is no crash.
        EXPECT_TRUE(fetched == ERROR_FUNCTION_FAILED || fetched == ERROR_NO_MORE_ITEMS) << c.name << " " << fetched;
      } else {
        EXPECT_TRUE(viewed == ERROR_BAD_QUERY_SYNTAX || viewed == ERROR_FUNCTION_FAILED) << c.name << " " << viewed;
      }
    } else {
      EXPECT_EQ(opened, ERROR_OPEN_FAILED) << c.name;
    }
    PMSIHANDLE session;
    // Opening as a package has to refuse every case and leave the session handle at 0.
    EXPECT_EQ(MsiOpenPackageA(path.c_str(), &session), c.packageStatus) << c.name;
    EXPECT_EQ(static_cast<MSIHANDLE>(session), 0u) << c.name;
  }
}

// ---- records and streams ---------------------------------------------------------------------------

TEST_F(MsiTest, BinaryStreamsReadBackWholeInChunks) {
  PMSIHANDLE db, view, record;
  ASSERT_EQ(MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_READONLY, &db), 0u);
  ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT * FROM Binary WHERE Name='helper.dll'", &view), 0u);
  ASSERT_EQ(MsiViewExecute(view, 0), 0u);
  ASSERT_EQ(MsiViewFetch(view, &record), 0u);
  const std::string expected = Bytes(200000);
  const DWORD chunks[] = {1, 4096, 65536, 300000};
  for (DWORD chunk : chunks) {
    // A null path rewinds the stream, so every chunk size reads from the first byte.
    ASSERT_EQ(MsiRecordSetStreamA(record, 2, nullptr), 0u);  // rewind
    DWORD left = 0;
    // With a null buffer, the call reports the number of bytes left instead of reading.
    ASSERT_EQ(MsiRecordReadStream(record, 2, nullptr, &left), 0u);
    EXPECT_EQ(left, expected.size());
    std::string read;
    std::vector<char> buffer(chunk);
    for (;;) {
      // The capacity is reset before each read; on return size holds the bytes read, and 0 marks
      // the end. A chunk of 300000 takes the whole stream in one read.
      DWORD size = chunk;
      ASSERT_EQ(MsiRecordReadStream(record, 2, buffer.data(), &size), 0u);
      if (size == 0) break;
      ASSERT_LE(size, chunk);
      read.append(buffer.data(), size);
    }
    EXPECT_TRUE(read == expected) << "chunk " << chunk << ": " << read.size() << " bytes";
  }
  char text[8];
  DWORD size = sizeof text;
  // Text cannot be read from the stream field, nor a stream from the text field 1; field 3 is past
  // the two columns of SELECT * FROM Binary.
  EXPECT_EQ(MsiRecordGetStringA(record, 2, text, &size), ERROR_INVALID_DATATYPE);
  EXPECT_EQ(MsiRecordReadStream(record, 1, text, &size), ERROR_INVALID_DATATYPE);
  EXPECT_EQ(MsiRecordReadStream(record, 3, text, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiRecordReadStream(record, 2, text, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiRecordSetStreamA(record, 2, (dir_ + "/missing.bin").c_str()), ERROR_OPEN_FAILED);
  // A directory cannot be opened as a stream source any more than a missing file can.
  EXPECT_EQ(MsiRecordSetStreamA(record, 2, dir_.c_str()), ERROR_OPEN_FAILED);  // a directory
}

TEST_F(MsiTest, BinaryNamesWithQuotesBlanksAndMultiByteCharactersAreFoundByParameter) {
  const char* names[] = {"It's a helper.dll", "caf\xC3\xA9 \xE2\x82\xAC.dll", "semi;colon -- dash"};
  {
    PMSIHANDLE db;
    // Direct mode writes each insert at once, so no commit is needed; the block closes this handle
    // before the rows are read back.
    ASSERT_EQ(MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_DIRECT, &db), 0u);
    for (const char* name : names) {
      PMSIHANDLE view, record(MsiCreateRecord(2));
      MsiRecordSetStringA(record, 1, name);
      ASSERT_EQ(MsiRecordSetStreamA(record, 2, (dir_ + "/helper.bin").c_str()), 0u);
      ASSERT_EQ(MsiDatabaseOpenViewA(db, "INSERT INTO `Binary` (`Name`, `Data`) VALUES (?, ?)", &view), 0u);
      ASSERT_EQ(MsiViewExecute(view, record), 0u) << name;
    }
  }
  for (const char* name : names) {
    // Each name is looked for through a parameter, so its quotes, blanks and semicolons are never
    // parsed as SQL.
    PMSIHANDLE db, view, params(MsiCreateRecord(1)), record;
    MsiRecordSetStringA(params, 1, name);
    ASSERT_EQ(MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_READONLY, &db), 0u);
    ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT * FROM `Binary` WHERE `Name`=?", &view), 0u);
    ASSERT_EQ(MsiViewExecute(view, params), 0u);
    ASSERT_EQ(MsiViewFetch(view, &record), 0u) << name;
    EXPECT_EQ(FieldString(record, 1), name);
    DWORD size = 0;
    ASSERT_EQ(MsiRecordReadStream(record, 2, nullptr, &size), 0u);
    // 200000 is the length of helper.bin, the stream of every inserted row.
    EXPECT_EQ(size, 200000u) << name;
  }
}

TEST_F(MsiTest, RecordFieldsKeepTheirTypes) {
  // A record with more fields than the maximum is not created, and the handle is 0.
  EXPECT_EQ(MsiCreateRecord(MSI_MAX_RECORD_FIELDS + 1), 0u);
  PMSIHANDLE record(MsiCreateRecord(5));
  ASSERT_NE(static_cast<MSIHANDLE>(record), 0u);
  EXPECT_EQ(MsiRecordGetFieldCount(record), 5u);
  ASSERT_EQ(MsiRecordSetStringA(record, 1, "42"), 0u);
  ASSERT_EQ(MsiRecordSetStringA(record, 2, "4x"), 0u);
  ASSERT_EQ(MsiRecordSetInteger(record, 3, -7), 0u);
  // Storing an empty text makes the field null, which the cases below then read as null.
  ASSERT_EQ(MsiRecordSetStringA(record, 4, ""), 0u);  // an empty text is null
  const struct {
    UINT field;
    const char* text;
    int integer;
    BOOL null;
  } cases[] = {
      {1, "42", 42, 0},  {2, "4x", MSI_NULL_INTEGER, 0}, {3, "-7", -7, 0},
      {4, "", MSI_NULL_INTEGER, 1}, {5, "", MSI_NULL_INTEGER, 1}, {0, "", MSI_NULL_INTEGER, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldString(record, c.field), c.text) << c.field;
    EXPECT_EQ(MsiRecordGetInteger(record, c.field), c.integer) << c.field;
    EXPECT_EQ(MsiRecordIsNull(record, c.field), c.null) << c.field;
  }
  // Past the count: refused, and null.
  char text[4];
  DWORD size = sizeof text;
  EXPECT_EQ(MsiRecordSetStringA(record, 6, "x"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiRecordGetStringA(record, 6, text, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiRecordSetInteger(record, 6, 1), ERROR_INVALID_PARAMETER);
  // A field past the count reads as null rather than failing.
  EXPECT_EQ(MsiRecordIsNull(record, 6), 1);
}

TEST_F(MsiTest, FormatRecordFillsTheTemplate) {
  PMSIHANDLE session;
  ASSERT_EQ(MsiOpenPackageA(package_.c_str(), &session), 0u);
  const struct {
    // A null pattern leaves field 0 null.
    const char* pattern;  // field 0; null: no template
    bool withSession;
    const char* expected;
  } cases[] = {
      {nullptr, false, "1: first 3: 3"},  // the non-null fields, numbered
      {"[1] and [3]", false, "first and 3"},
      {"[2][4]|[99]", false, "|"},          // null and missing fields are empty
      {"[ProductName] [1]", true, "Tarn Server first"},
      {"[ProductName] [1]", false, "[ProductName] first"},  // no session: kept as written
      {"[Unset]x", true, "x"},
      {"[\\[]1]", false, "[1]"},
      {"open [1", false, "open [1"},
  };
  for (const auto& c : cases) {
    PMSIHANDLE record(MsiCreateRecord(3));
    MsiRecordSetStringA(record, 0, c.pattern);
    MsiRecordSetStringA(record, 1, "first");
    MsiRecordSetInteger(record, 3, 3);
    char text[64];
    DWORD size = sizeof text;
    ASSERT_EQ(MsiFormatRecordA(c.withSession ? static_cast<MSIHANDLE>(session) : 0, record, text, &size), 0u);
    EXPECT_STREQ(text, c.expected) << (c.pattern ? c.pattern : "(none)");
  }
}

// ---- sessions ------------------------------------------------------------------------------------

class MsiSessionTest : public MsiTest {
 protected:
  // Assigning to session_ replaces any earlier session, so every Open starts a fresh session.
  void Open() { ASSERT_EQ(MsiOpenPackageA(package_.c_str(), &session_), 0u); }
  std::string Property(const char* name) {
    char value[512];
    DWORD size = sizeof value;
    const UINT rc = MsiGetPropertyA(session_, name, value, &size);
    // On success, size holds the length of the value, so the string is built from exactly that
    // many bytes.
    return rc == 0 ? std::string(value, size) : "<status " + std::to_string(rc) + ">";
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    // Each session's log path is read from its MsiLogFileLocation property, and the whole file is
    // split into lines.
    std::istringstream in(ReadFile(Property("MsiLogFileLocation")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int Message(INSTALLMESSAGE type, std::vector<const char*> fields, const char* pattern = nullptr) {
    // One field per text, and field 0 holds the template; a null pattern leaves it null.
    PMSIHANDLE record(MsiCreateRecord(static_cast<UINT>(fields.size())));
    MsiRecordSetStringA(record, 0, pattern);
    for (std::size_t i = 0; i < fields.size(); ++i) MsiRecordSetStringA(record, static_cast<UINT>(i + 1), fields[i]);
    return MsiProcessMessage(session_, type, record);
  }
  PMSIHANDLE session_;
};

TEST_F(MsiSessionTest, PropertiesComeFromThePackageAndRoundTrip) {
  Open();
  EXPECT_EQ(Property("ProductVersion"), "9.7.0.1");
  EXPECT_EQ(Property("Name with \"quotes\"; -- and blanks \xC3\xA9\xE2\x82\xAC"), "odd");
  // OriginalDatabase holds the path the session was opened from.
  EXPECT_EQ(Property("OriginalDatabase"), package_);
  EXPECT_EQ(Property("productversion"), "");  // names are case-sensitive; unset reads empty
  const struct {
    const char* name;
    const char* value;
    const char* readBack;
  } cases[] = {
      {"TARN_COPY_NAME", "Tarn Copy 01", "Tarn Copy 01"},
      {"ProductVersion", "9.7.0.2", "9.7.0.2"},             // a package property changed
      {"p_\xC3\xA9t\xC3\xA9", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"Quoted", "it's \"here\"", "it's \"here\""},
      {"TARN_COPY_NAME", "", ""},                          // an empty value removes it
      {"ProductName", nullptr, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(MsiSetPropertyA(session_, c.name, c.value), 0u) << c.name;
    EXPECT_EQ(Property(c.name), c.readBack) << c.name;
  }
  // An empty or null property name is refused.
  EXPECT_EQ(MsiSetPropertyA(session_, "", "x"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiSetPropertyA(session_, nullptr, "x"), ERROR_INVALID_PARAMETER);
  // The package itself is not changed by a session.
  EXPECT_EQ(Column("SELECT `Value` FROM `Property` WHERE `Property`='ProductVersion'"), (Rows{"9.7.0.1"}));
}

TEST_F(MsiSessionTest, ADeferredActionSeesOnlyItsDataTheCodeAndTheUser) {
  Open();
  ASSERT_EQ(MsiSetPropertyA(session_, "UserSID", "S-1-5-21-1-2-3-1001"), 0u);
  // Only a deferred run mode can begin a deferred action, so LOGENABLED is refused.
  EXPECT_EQ(TarnMsiBeginDeferredAction(session_, MSIRUNMODE_LOGENABLED, "x"), ERROR_INVALID_PARAMETER);
  // Once the action begins, the session's properties shrink to CustomActionData, ProductCode and
  // UserSID; every other property, the log location included, reads empty.
  ASSERT_EQ(TarnMsiBeginDeferredAction(session_, MSIRUNMODE_SCHEDULED, "INSTALLDIR=/opt/tarn;COPY=01"), 0u);
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"CustomActionData", "INSTALLDIR=/opt/tarn;COPY=01"},
      {"ProductCode", kCode},
      {"UserSID", "S-1-5-21-1-2-3-1001"},
      {"ProductVersion", ""},
      {"MsiLogFileLocation", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Property(c.name), c.value) << c.name;
  // The set call succeeds, but the next line shows that ProductCode keeps its value.
  EXPECT_EQ(MsiSetPropertyA(session_, "ProductCode", "{00000000-0000-0000-0000-000000000000}"), 0u);
  EXPECT_EQ(Property("ProductCode"), kCode);  // out of the action's reach
  // Messages still reach the session's log.
  EXPECT_EQ(Message(INSTALLMESSAGE_INFO, {"deferred"}), IDOK);
}

TEST_F(MsiSessionTest, RunModesFollowTheActionAndTheProduct) {
  const MSIRUNMODE modes[] = {MSIRUNMODE_ADMIN, MSIRUNMODE_MAINTENANCE, MSIRUNMODE_LOGENABLED,
                              MSIRUNMODE_WINDOWS9X, MSIRUNMODE_SCHEDULED, MSIRUNMODE_ROLLBACK,
                              MSIRUNMODE_COMMIT};
  const struct {
    const char* name;
    bool installed;
    // MSIRUNMODE_ADMIN marks a case without a deferred action; no case expects ADMIN to be set.
    MSIRUNMODE deferred;  // MSIRUNMODE_ADMIN: immediate
    std::vector<BOOL> expected;  // in the order of `modes`
  } cases[] = {
      {"ImmediateFirstInstall", false, MSIRUNMODE_ADMIN, {0, 0, 1, 0, 0, 0, 0}},
      {"ImmediateMaintenance", true, MSIRUNMODE_ADMIN, {0, 1, 1, 0, 0, 0, 0}},
      {"Scheduled", false, MSIRUNMODE_SCHEDULED, {0, 0, 1, 0, 1, 0, 0}},
      {"Rollback", true, MSIRUNMODE_ROLLBACK, {0, 1, 1, 0, 0, 1, 0}},
      {"Commit", false, MSIRUNMODE_COMMIT, {0, 0, 1, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    // The key is deleted before every case, so a product planted by an earlier case cannot change
    // this one.
    RegDeleteTree(HKEY_LOCAL_MACHINE, (std::string(kUninstall) + kCode).c_str());
    if (c.installed) PlantProduct(kCode, {{"InstallLocation", "/opt/tarn"}});
    Open();
    if (c.deferred != MSIRUNMODE_ADMIN) {
      ASSERT_EQ(TarnMsiBeginDeferredAction(session_, c.deferred, nullptr), 0u);
    }
    for (std::size_t i = 0; i < std::size(modes); ++i)
      EXPECT_EQ(MsiGetMode(session_, modes[i]), c.expected[i]) << c.name << " mode " << modes[i];
  }
}

TEST_F(MsiSessionTest, FeatureStatesFollowTheProductAndTheRequestedAction) {
  const struct {
    const char* name;
    bool installed;
    // installedState and action are the two states read back for the Server feature.
    INSTALLSTATE request;  // INSTALLSTATE_UNKNOWN: none
    INSTALLSTATE installedState, action;
  } cases[] = {
      {"NewInstall", false, INSTALLSTATE_UNKNOWN, INSTALLSTATE_ABSENT, INSTALLSTATE_UNKNOWN},
      {"NewInstallLocal", false, INSTALLSTATE_LOCAL, INSTALLSTATE_ABSENT, INSTALLSTATE_LOCAL},
      {"InstalledUntouched", true, INSTALLSTATE_UNKNOWN, INSTALLSTATE_LOCAL, INSTALLSTATE_UNKNOWN},
      {"InstalledBeingRemoved", true, INSTALLSTATE_ABSENT, INSTALLSTATE_LOCAL, INSTALLSTATE_ABSENT},
  };
  for (const auto& c : cases) {
    RegDeleteTree(HKEY_LOCAL_MACHINE, (std::string(kUninstall) + kCode).c_str());
    // A planted product makes features read as installed locally; without it they read as absent.
    if (c.installed) PlantProduct(kCode, {});
    Open();
    if (c.request != INSTALLSTATE_UNKNOWN) {
      ASSERT_EQ(MsiSetFeatureStateA(session_, "Server", c.request), 0u);
    }
    // Both outputs start as INVALIDARG, so a call that leaves them unwritten shows up as a
    // failure.
    INSTALLSTATE installed = INSTALLSTATE_INVALIDARG, action = INSTALLSTATE_INVALIDARG;
    ASSERT_EQ(MsiGetFeatureStateA(session_, "Server", &installed, &action), 0u) << c.name;
    EXPECT_EQ(installed, c.installedState) << c.name;
    EXPECT_EQ(action, c.action) << c.name;
    ASSERT_EQ(MsiGetFeatureStateA(session_, "Client", &installed, &action), 0u) << c.name;
    EXPECT_EQ(action, INSTALLSTATE_UNKNOWN) << c.name;  // another feature keeps its own
  }
  INSTALLSTATE installed, action;
  // Feature names are case-sensitive, so "server" is unknown.
  EXPECT_EQ(MsiGetFeatureStateA(session_, "server", &installed, &action), ERROR_UNKNOWN_FEATURE);
  EXPECT_EQ(MsiSetFeatureStateA(session_, "Nosuch", INSTALLSTATE_LOCAL), ERROR_UNKNOWN_FEATURE);
  // INSTALLSTATE_DEFAULT cannot be requested for a feature, and a null state pointer is refused.
  EXPECT_EQ(MsiSetFeatureStateA(session_, "Server", INSTALLSTATE_DEFAULT), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiGetFeatureStateA(session_, "Server", nullptr, &action), ERROR_INVALID_PARAMETER);
}

TEST_F(MsiSessionTest, MessagesAreAppendedToTheSessionsOwnLog) {
  Open();
  const std::string log = Property("MsiLogFileLocation");
  // rfind from position 0 is a starts-with check, so the log must lie under the temporary root.
  EXPECT_EQ(log.rfind(root_.path() + "/", 0), 0u) << log;
  const struct {
    INSTALLMESSAGE type;
    std::vector<const char*> fields;
    const char* pattern;
    const char* line;
  } cases[] = {
      {INSTALLMESSAGE_INFO, {"iMsiGetProperty failed with return code '1605'."}, nullptr,
       "[Info] 1: iMsiGetProperty failed with return code '1605'."},
      {INSTALLMESSAGE_INFO | 0x30, {"styles"}, nullptr, "[Info] 1: styles"},  // button bits ignored
      {INSTALLMESSAGE_ERROR, {"5001", "tarnistring_v97.dll"}, "Error [1]: cannot load [2] for [ProductName]",
       "[Error] Error 5001: cannot load tarnistring_v97.dll for Tarn Server"},
      {INSTALLMESSAGE_WARNING, {"two\nlines\r\nhere"}, nullptr, "[Warning] 1: two lines  here"},
      {INSTALLMESSAGE_ACTIONSTART, {"caf\xC3\xA9"}, nullptr, "[ActionStart] 1: caf\xC3\xA9"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(Message(c.type, c.fields, c.pattern), IDOK) << c.line;
    expected.push_back(c.line);
  }
  EXPECT_EQ(LogLines(), expected);
  // A second session over the same package keeps a log of its own.
  Open();
  EXPECT_NE(Property("MsiLogFileLocation"), log);
  EXPECT_EQ(Message(INSTALLMESSAGE_INFO, {"second"}), IDOK);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"[Info] 1: second"}));
  EXPECT_EQ(ReadFile(log).find("second"), std::string::npos);
}

TEST_F(MsiSessionTest, TheActiveDatabaseIsThePackageAndOutlivesTheSession) {
  Open();
  PMSIHANDLE db(MsiGetActiveDatabase(session_));
  ASSERT_NE(static_cast<MSIHANDLE>(db), 0u);
  // Assigning 0 ends the session, while the database handle taken from it stays usable.
  session_ = 0;
  PMSIHANDLE view, record;
  ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT Property.Value FROM Property WHERE Property.Property='ProductVersion'", &view), 0u);
  ASSERT_EQ(MsiViewExecute(view, 0), 0u);
  ASSERT_EQ(MsiViewFetch(view, &record), 0u);
  EXPECT_EQ(FieldString(record, 1), "9.7.0.1");
  // Read-only, as the installer hands it to a custom action.
  PMSIHANDLE insert;
  // The view opens but the delete fails at execution, because the database is read-only.
  ASSERT_EQ(MsiDatabaseOpenViewA(db, "DELETE FROM `Property`", &insert), 0u);
  EXPECT_EQ(MsiViewExecute(insert, 0), ERROR_FUNCTION_FAILED);
}

TEST_F(MsiTest, CloseAllHandlesClosesEveryOpenHandle) {
  // The first call empties the handle table, so the count that follows covers only the two handles
  // opened here.
  MsiCloseAllHandles();
  const MSIHANDLE a = MsiCreateRecord(1);
  MSIHANDLE db = 0;
  ASSERT_EQ(MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_READONLY, &db), 0u);
  EXPECT_EQ(MsiCloseAllHandles(), 2u);
  EXPECT_EQ(MsiCloseHandle(a), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MsiCloseHandle(db), ERROR_INVALID_HANDLE);
}

TEST_F(MsiTest, ThreadsShareADatabaseAndTheHandleTable) {
  PMSIHANDLE db;
  ASSERT_EQ(MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_READONLY, &db), 0u);
  const char* names[] = {"ProductVersion", "ProductName", "TARN_64BIT_INSTALL", "It's"};
  const char* values[] = {"9.7.0.1", "Tarn Server", "Y", "quoted"};
  // Each thread counts its failures only in its own slot, so no two threads ever write the same
  // counter.
  std::vector<int> wrong(std::size(names), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::size(names); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Every thread creates and frees its own record and view handles, while all of them share
        // the one database handle and the handle table.
        PMSIHANDLE view, params(MsiCreateRecord(1)), record;
        MsiRecordSetStringA(params, 1, names[t]);
        if (MsiDatabaseOpenViewA(db, "SELECT `Value` FROM `Property` WHERE `Property`=?", &view) != 0 ||
            MsiViewExecute(view, params) != 0 || MsiViewFetch(view, &record) != 0 ||
            FieldString(record, 1) != values[t]) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The threads are joined before the counts are read; each slot must be 0 after 200 runs.
  EXPECT_EQ(wrong, std::vector<int>(std::size(names), 0));
}

}  // namespace
