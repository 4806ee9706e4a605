// The installer's helpers: service removal, files extracted from a package, what the machine
// offers, unique names, yes/no texts, and the path and file functions. Each test has a platform
// root of its own; packages are built with tarnmsi and opened in stand-in installer sessions.
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "framework_machine.h"
#include "install/installhelpers.h"
#include "install_fixture.h"
#include "install/providerassembly.h"
#include "osse/diag/ecf.h"
#include "platform/com.h"
#include "platform/environment.h"
#include "platform/msi.h"
#include "platform/registry.h"
#include "platform/regfile.h"
#include "platform/services.h"
#include "platform/shellfolder.h"
#include "platform/winerror.h"
#include "tools/tarnmsi/tarnmsi_cli.h"

namespace tarn::isupport {
namespace {

namespace fs = std::filesystem;
namespace tp = platform;

constexpr char kAbsentKey[] = "<absent>";

// Fixture for the helper tests. It adds a key-existence check below HKEY_LOCAL_MACHINE, builders
// for a service's key path and its event-log source path, inline .reg import, and directory
// creation below Root(), so each test works inside its own platform root.
class HelpersTest : public test::InstallRegistryTest {
 protected:
  static bool KeyExists(const std::string& path) {
    tp::HKEY key = nullptr;
    // Any nonzero result counts as absent, whatever the cause. The handle is closed only on
    // success, when there is one to close, so the many existence checks in a test hold no keys
    // open.
    if (tp::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, tp::KEY_QUERY_VALUE, &key) != 0) return false;
    tp::RegCloseKey(key);
    return true;
  }
  // A single backslash joins the name to SERVICES_KEY, so the name becomes exactly one subkey
  // level below the services key.
  static std::string ServiceKey(const std::string& name) { return std::string(tp::SERVICES_KEY) + "\\" + name; }
  // Unlike ServiceKey, no separator is inserted here: the name is appended directly to
  // kEventLogSourcesKey.
  static std::string EventLogKey(const std::string& name) { return kEventLogSourcesKey + name; }

  void ImportText(const std::string& text) {
    tp::RegFileError error;
    // Callers pass only key sections; the header line and blank line that a .reg text starts with
    // are put in front here. "inline.reg" is only the source name handed to the importer, and on
    // failure the error's text goes into the assertion message.
    ASSERT_TRUE(tp::ImportRegText("Windows Registry Editor Version 5.00\n\n" + text, "inline.reg", &error))
        << error.ToString();
  }

  // A directory below the root, made for the test.
  std::string Dir(const std::string& name) const {
    const std::string path = Root() + "/" + name;
    // create_directories makes every missing level. Asking twice for the same name is no error, so
    // several tests and helpers may call Dir on one path.
    fs::create_directories(path);
    return path;
  }
};

// ---- RemoveService ----------------------------------------------------------------------------

struct RemoveServiceCase {
  // Used both as the printed parameter and, through the name generator of
  // INSTANTIATE_TEST_SUITE_P, as the test's name, so it holds only letters, digits and underscores
  // and is unique in the table.
  const char* label;
  const char* service;
  // The return value RemoveService is expected to give: 0 for success, -1 for a failed removal.
  int result;
  const char* debugOutput;                 // what the debugger output holds afterwards
  std::vector<std::string> goneKeys;       // below HKLM, absent afterwards
  std::vector<std::string> keptKeys;       // below HKLM, still there afterwards
};

// googletest finds this overload by argument-dependent lookup and prints the case with it.
// Printing only the label keeps failure messages short instead of dumping both key vectors.
void PrintTo(const RemoveServiceCase& c, std::ostream* os) { *os << c.label; }

// Both prefixes end in a backslash, so a service name appended to them gives the full key path
// below HKLM that KeyExists takes.
const std::string kServices = "SYSTEM\\CurrentControlSet\\Services\\";
const std::string kSources = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Each row is one call on the registry that helpers-services.reg lays out. An empty debugOutput
// means nothing was noted. Otherwise the text is the exact "<call> - <code>" line the failing step
// writes, and the code is compared as written. The name lookup ignores letter case: "tarn" removes
// the TARN keys.
const RemoveServiceCase kRemoveServiceCases[] = {
    // A stopped service refuses the stop control: it is deleted all the same, with its source.
    {"StoppedWithEventLogSource", "TARN", 0, "", {kServices + "TARN", kSources + "TARN"}, {kServices + "OTHERSVC"}},
    {"StoppedWithoutEventLogSource", "TARNDAS", 0, "", {kServices + "TARNDAS"}, {kSources + "TARN"}},
    // A running service is stopped first (a failed stop would be noted) and deleted.
    {"RunningWithEventLogSource", "TARNSECSERVER", 0, "", {kServices + "TARNSECSERVER", kSources + "TARNSECSERVER"},
     {kServices + "TARN"}},
    {"NameOfAnyCase", "tarn", 0, "", {kServices + "TARN", kSources + "TARN"}, {}},
    {"BlanksAndMultiByte", "Tarn Dienst Größe", 0, "",
     {kServices + "Tarn Dienst Größe", kSources + "Tarn Dienst Größe"}, {}},
    // A missing service is nothing to remove; a source it left behind still goes.
    {"MissingWithEventLogSource", "TARNLICD", 0, "", {kSources + "TARNLICD"}, {}},
    {"MissingWithNothing", "TARNNOSUCH", 0, "", {}, {}},
    // The source has a subkey: the service goes, the source stays, and the removal failed.
    {"EventLogSourceWithSubkey", "TARNGOVERNOR", -1, "RegDeleteKey - 5\n", {kServices + "TARNGOVERNOR"},
     {kSources + "TARNGOVERNOR\\Categories"}},
    // Names the service manager refuses never reach the event log's keys.
    {"NameWithBackslash", "TARNFMP\\X", -1, "OpenService - 123\n", {}, {kSources + "TARNFMP\\X"}},
    {"EmptyName", "", -1, "OpenService - 123\n", {}, {kSources + "TARN"}},
};

// googletest builds a fresh fixture for every row, so the keys one row deletes are back for the
// next after its own import.
class RemoveServiceTest : public HelpersTest, public ::testing::WithParamInterface<RemoveServiceCase> {};

TEST_P(RemoveServiceTest, RemovesTheServiceAndItsEventLogSource) {
  const RemoveServiceCase& c = GetParam();
  // Every row starts from the same service and event-log keys. Keys removed in an earlier row come
  // back here.
  Import("helpers-services.reg");
  EXPECT_EQ(RemoveService(c.service), c.result);
  // The comparison is exact, so a note from any extra failing step makes the row fail, even if the
  // result and the keys are right.
  EXPECT_EQ(DebugOutput(), c.debugOutput);
  // The key path is streamed into the failure message, so a failing row names the key that
  // survived or vanished.
  for (const std::string& key : c.goneKeys) EXPECT_FALSE(KeyExists(key)) << key;
  for (const std::string& key : c.keptKeys) EXPECT_TRUE(KeyExists(key)) << key;
}

// The lambda turns each row's label into the generated test name, so the labels must be unique
// across the table.
INSTANTIATE_TEST_SUITE_P(Services, RemoveServiceTest, ::testing::ValuesIn(kRemoveServiceCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A null name is checked apart from the table. Only the -1 result is asserted here; the debugger
// output is not compared.
TEST_F(HelpersTest, RemoveServiceOfNullNameFails) { EXPECT_EQ(RemoveService(nullptr), -1); }

// ---- The tray entry and RemoveProductServices ---------------------------------------------------

constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Lists the value names of the machine's Run key in enumeration order. A missing key yields an
// empty list, and the NoRunKey case relies on that.
std::vector<std::string> RunValueNames() {
  std::vector<std::string> names;
  tp::HKEY key = nullptr;
  if (tp::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRunKey, 0, tp::KEY_QUERY_VALUE, &key) != 0) return names;
  char name[512];
  // The loop ends at the first nonzero return. That covers the end of the values as well as any
  // error, so at worst the list is cut short.
  for (tp::DWORD i = 0;; ++i) {
    // The size is reset on every pass: RegEnumValue takes it as the buffer's capacity and gives
    // back the name's length without its terminator.
    tp::DWORD size = sizeof name;
    if (tp::RegEnumValue(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
    // The returned length bounds the name, so the string holds exactly the name's characters.
    names.emplace_back(name, size);
  }
  tp::RegCloseKey(key);
  return names;
}

// A tray case. before lists the Run value names written in that order. after lists the names
// expected afterwards, compared as a vector, so their order must be the enumeration order.
struct TrayCase {
  const char* label;
  std::vector<std::string> before;
  std::vector<std::string> after;
};

void PrintTo(const TrayCase& c, std::ostream* os) { *os << c.label; }

// Taken together, the rows say that a value matches when its name starts with "tarnsystray.exe" in
// any letter case. A name without ".exe" is no match, nor is the text in the middle of a name.
// Only the first match in enumeration order is deleted: in OnlyTheFirst, "TARNSYSTRAY.exe 1" goes
// and "tarnsystray.exe 2" stays.
const TrayCase kTrayCases[] = {
    {"NoRunKey", {}, {}},
    {"NoTrayEntry", {"OtherTray", "tarnsystray"}, {"OtherTray", "tarnsystray"}},
    {"ExactName", {"OtherTray", "tarnsystray.exe", "Last"}, {"OtherTray", "Last"}},
    {"PrefixOfAnyCase", {"TarnSysTray.EXE - TARN01"}, {}},
    {"OnlyTheFirst", {"TARNSYSTRAY.exe 1", "tarnsystray.exe 2"}, {"tarnsystray.exe 2"}},
    {"PrefixInTheMiddleIsNoMatch", {"x tarnsystray.exe"}, {"x tarnsystray.exe"}},
};

class TrayEntryTest : public HelpersTest, public ::testing::WithParamInterface<TrayCase> {};

TEST_P(TrayEntryTest, DeletesTheFirstTrayEntry) {
  // All values get the same data; only their names matter. With an empty before list nothing is
  // written, so the Run key may not exist at all, and RemoveTrayRunEntry must cope with that.
  for (const std::string& name : GetParam().before) test::SetMachineText(kRunKey, name, "/opt/tarn/bin/tarnsystray");
  // No result is checked; the outcome is judged only by the value names that are left.
  RemoveTrayRunEntry();
  EXPECT_EQ(RunValueNames(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Entries, TrayEntryTest, ::testing::ValuesIn(kTrayCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The list feeds RemoveProductServices, which deletes one registry key per name. The checks are:
// exactly 18 entries, none empty, none longer than 255 characters, none with a slash or backslash,
// no duplicates.
TEST(ProductServiceNames, AreEighteenDistinctServiceNames) {
  std::vector<std::string> names(std::begin(kProductServiceNames), std::end(kProductServiceNames));
  EXPECT_EQ(names.size(), 18u);
  for (const std::string& name : names) {
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_EQ(name.find_first_of("/\\"), std::string::npos) << name;  // one key name each
  }
  // Sorting puts equal names side by side, so adjacent_find finds any duplicate. The comparison is
  // case-sensitive, so two names that differ only in case would pass.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// The assembly cache sees the version 8 providers only until the removal.
std::vector<std::string> CachedAssemblyDirectories() {
  // The version directories below the Velk.Data.Tarn folder of the test's assembly cache.
  std::vector<std::string> found;
  const fs::path gac = test::WindowsDirectory() + "/assembly/GAC/Velk.Data.Tarn";
  std::error_code ignored;
  // The error_code overload turns a missing cache folder into an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(gac, ignored)) found.push_back(entry.path().filename().string());
  // Sorted so the result compares the same whatever order the directory iteration gives.
  std::sort(found.begin(), found.end());
  return found;
}

// Sets up every listed service with an event-log source, two Run values and two cached versions of
// one assembly. It then checks that a single RemoveProductServices call removes the services, the
// sources that can go, the tray entry and only the version 8 assembly.
TEST_F(HelpersTest, RemoveProductServicesRemovesServicesTrayEntryAndVersion8Providers) {
  // Imported first, so keys that file lays out stay unless the removal takes them; the expected
  // failures come from the TARNGOVERNOR and TARNFMP sources.
  Import("helpers-services.reg");
  // Every service of the list laid out, with an event-log source each.
  for (const char* name : kProductServiceNames) {
    // SetMachineText creates any missing key levels, so each name gets a service key holding an
    // ImagePath value.
    test::SetMachineText(ServiceKey(name), "ImagePath", std::string("/opt/tarn/bin/") + name);
    test::SetMachineText(EventLogKey(name), "EventMessageFile", "m");
  }
  test::SetMachineText(kRunKey, "OtherTray", "/usr/bin/other");
  test::SetMachineText(kRunKey, "tarnsystray.exe", "/opt/tarn/bin/tarnsystray");
  // A framework entry is registered before AssemblyCacheApi::Load is asserted to succeed below.
  test::AddFramework("v2.0", {"50727"}, TARN_FUSION_LIBRARY);
  test::WriteAssembly(Root() + "/v8", "Velk.Data.Tarn", "8.1.0.0");
  test::WriteAssembly(Root() + "/v9", "Velk.Data.Tarn", "9.7.0.0", "9.7.0.2");
  {
    // The block ends this instance's lifetime before the removal runs, so RemoveProductServices
    // does not share it.
    AssemblyCacheApi api;
    ASSERT_EQ(api.Load(), RC_SUCCESS);
    ASSERT_EQ(api.InstallAssembly((Root() + "/v8/Velk.Data.Tarn.dll").c_str()), RC_SUCCESS);
    ASSERT_EQ(api.InstallAssembly((Root() + "/v9/Velk.Data.Tarn.dll").c_str()), RC_SUCCESS);
  }
  // Both versions must be in the cache before the removal, or the check at the end would prove
  // nothing.
  ASSERT_EQ(CachedAssemblyDirectories().size(), 2u);

  // The result is 0 even though two source deletions fail and are noted; the removal carries on
  // past them.
  EXPECT_EQ(RemoveProductServices(), 0);

  for (const char* name : kProductServiceNames) EXPECT_FALSE(KeyExists(ServiceKey(name))) << name;
  // Every source went but those with a subkey (their removal failed, and the rest went on).
  for (const char* name : kProductServiceNames) {
    const std::string text = name;
    // The bool comparison expects a source to remain exactly for the two names whose sources have
    // a subkey, and to be gone for each other name.
    EXPECT_EQ(KeyExists(EventLogKey(name)), text == "TARNGOVERNOR" || text == "TARNFMP") << name;
  }
  // Exactly two notes, one per source that could not be deleted, and nothing from the service or
  // tray steps.
  EXPECT_EQ(DebugOutput(), "RegDeleteKey - 5\nRegDeleteKey - 5\n");
  // OTHERSVC is not on the list, so both its service key and its source must survive.
  EXPECT_TRUE(KeyExists(ServiceKey("OTHERSVC")));
  EXPECT_TRUE(KeyExists(EventLogKey("OTHERSVC")));
  EXPECT_TRUE(KeyExists(ServiceKey("Tarn Dienst Größe")));  // not a name of the list
  // Only the tray value goes; OtherTray stays.
  EXPECT_EQ(RunValueNames(), std::vector<std::string>{"OtherTray"});
  // The one directory left is version 9's: the version, two underscores and the test's public key
  // token.
  EXPECT_EQ(CachedAssemblyDirectories(), std::vector<std::string>{"9.7.0.0__" + std::string(test::kTestToken)});
}

// ---- Service configuration and account ----------------------------------------------------------

TEST_F(HelpersTest, ServiceAccountNameQualifiesThisMachine) {
  Import("helpers-services.reg");
  // The account comes back with this name in front, so every "TARNHOST\\" in the cases depends on
  // this value.
  test::SetMachineText("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName", "TARNHOST");
  struct Case {
    const char* service;
    std::size_t capacity;
    TarniStatus status;
    const char* account;  // when the status is 0
  };
  // Capacity 19 is exact: "TARNHOST\\tarnadmin" is 8 + 1 + 9 = 18 characters plus the terminator.
  // Capacity 18 is one short and gives RC_BUFFER_TOO_SMALL. TARN's expected empty account comes
  // from a service without one.
  const Case cases[] = {
      {"TARNDAS", 64, 0, "TARNHOST\\tarnadmin"},
      {"TARNDAS", 19, 0, "TARNHOST\\tarnadmin"},  // exactly the name and its zero
      {"TARNDAS", 18, RC_BUFFER_TOO_SMALL, nullptr},
      {"Tarn Dienst Größe", 64, 0, "LocalSystem"},
      {"TARN", 64, 0, ""},  // a service laid out without an account
      {"TARNNOSUCH", 64, tp::ERROR_SERVICE_DOES_NOT_EXIST, nullptr},
  };
  for (const Case& c : cases) {
    // The buffer is filled with 'x' and terminated in its last byte, so before holds capacity - 1
    // letters. After a refusal the buffer must still read the same, which shows nothing was
    // written into it.
    std::vector<char> buffer(c.capacity, 'x');
    buffer.back() = '\0';
    const std::string before(buffer.data());
    EXPECT_EQ(GetServiceAccountName(c.service, buffer.data(), buffer.size()), c.status) << c.service << c.capacity;
    if (c.status == 0) {
      EXPECT_STREQ(buffer.data(), c.account) << c.service;
    } else {
      EXPECT_EQ(std::string(buffer.data()), before) << "a refused name leaves the buffer alone";
    }
  }
  char buffer[8];
  // Each null argument is refused before the service is looked up.
  EXPECT_EQ(GetServiceAccountName(nullptr, buffer, sizeof buffer), RC_NULL_ARGUMENT);
  EXPECT_EQ(GetServiceAccountName("TARN", nullptr, 8), RC_NULL_ARGUMENT);
}

TEST_F(HelpersTest, ChangeServiceConfigurationSetsStartTypeAndAccount) {
  Import("helpers-services.reg");
  // Sets the start type, the account and the password in one call.
  EXPECT_EQ(ChangeServiceConfiguration("TARN", tp::SERVICE_DISABLED, "TARNHOST\\db2svc", "secret"), 0u);
  char account[64];
  ASSERT_EQ(GetServiceAccountName("TARN", account, sizeof account), 0u);
  EXPECT_STREQ(account, "TARNHOST\\db2svc");
  // Values the call does not set are left as they were.
  EXPECT_EQ(test::MachineText(ServiceKey("TARN"), "ImagePath"), "/opt/tarn/bin/tarnsysc");  // kept
  // The start type only: the account stays.
  EXPECT_EQ(ChangeServiceConfiguration("TARN", tp::SERVICE_DEMAND_START, nullptr, nullptr), 0u);
  // The second call passed null account and password, and the account set by the first call is
  // still reported.
  ASSERT_EQ(GetServiceAccountName("TARN", account, sizeof account), 0u);
  EXPECT_STREQ(account, "TARNHOST\\db2svc");

  // Every failure gives the same kServiceConfigFailed: a missing service, an unknown start type
  // and a null name alike.
  EXPECT_EQ(ChangeServiceConfiguration("TARNNOSUCH", tp::SERVICE_DISABLED, nullptr, nullptr), kServiceConfigFailed);
  EXPECT_EQ(ChangeServiceConfiguration("TARN", 9, nullptr, nullptr), kServiceConfigFailed);  // no such start type
  EXPECT_EQ(ChangeServiceConfiguration(nullptr, tp::SERVICE_DISABLED, nullptr, nullptr), kServiceConfigFailed);
}

// ---- StreamFileFromBinary -----------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
  // Binary mode keeps NUL bytes and line ends as they are. A file that cannot be opened reads as
  // an empty string, so tests that must tell a missing file from an empty one check fs::exists
  // too.
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  // trunc makes the data replace any longer content, which the replacement test depends on to
  // start from a longer older file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failing comparison can be reproduced;
  // each byte is the low 8 bits of one generator output.
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator() & 0xFF);
  return data;
}

// A package holding binaries, opened in an installer session.
class PackageTest : public HelpersTest {
 protected:
  // Builds the package with tarnmsi from (name, data) pairs and opens a session over it.
  void Build(const std::vector<std::pair<std::string, std::string>>& binaries) {
    // Each entry's data goes to its own file, binary0, binary1 and so on, so entry names with
    // quotes, stars or blanks never have to be valid file names.
    const std::string sources = Dir("sources");
    std::vector<std::string> arguments = {"tarnmsi", "build", Root() + "/package.msi", "--property",
                                          "ProductVersion=9.7.0.2"};
    int index = 0;
    for (const auto& [name, data] : binaries) {
      const std::string file = sources + "/binary" + std::to_string(index++);
      WriteFile(file, data);
      arguments.push_back("--binary");
      // tarnmsi is given "name=file" for each entry, in the order of the list.
      arguments.push_back(name + "=" + file);
    }
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    std::ostringstream out, err;
    // tarnmsi's error stream is shown when the build fails.
    ASSERT_EQ(tools::RunTarnmsi(static_cast<int>(argv.size()), argv.data(), out, err), 0) << err.str();
    // The session stays open in session_ for the test and is closed in TearDown.
    ASSERT_EQ(tp::MsiOpenPackageA((Root() + "/package.msi").c_str(), &session_), 0u);
  }
  void TearDown() override { tp::MsiCloseHandle(session_); }

  // The log's path is read from the session's MsiLogFileLocation property on every call. "<no
  // log>" marks a failed property read, which keeps it apart from an empty log.
  std::string SessionLog() const {
    char path[1024];
    tp::DWORD size = sizeof path;
    if (tp::MsiGetPropertyA(session_, "MsiLogFileLocation", path, &size) != 0) return "<no log>";
    return ReadFile(path);
  }

  // The texts of the session's informational messages, one per line of its log. A message is a
  // record whose field 1 holds the text; the stand-in writes a record without a template as
  // "1: TEXT", whose field number is not the message's.
  std::string InfoMessages() const {
    std::istringstream log(SessionLog());
    std::string result;
    for (std::string line; std::getline(log, line);) {
      // A line of another message type is kept with a marker instead of dropped, so an unexpected
      // type shows up in the comparison.
      if (line.rfind("[Info] ", 0) != 0) {
        result += "<not informational> " + line + "\n";
        continue;
      }
      // 7 is the length of "[Info] ".
      line.erase(0, 7);
      // 3 is the length of "1: ".
      if (line.rfind("1: ", 0) == 0) line.erase(0, 3);
      result += line + "\n";
    }
    return result;
  }

  // The names in the directory (the extracted file and anything left beside it).
  static std::vector<std::string> Names(const std::string& directory) {
    std::vector<std::string> names;
    // The throwing iterator is used, so a missing directory makes the test fail instead of reading
    // as empty.
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  tp::MSIHANDLE session_ = 0;
};

struct BinaryCase {
  const char* label;
  std::string binaryName;
  std::string data;
  std::string fileName;  // in a fresh directory
};

void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.label; }

// NulBytes gives its length, 8, because a literal with NUL bytes would otherwise be cut at the
// first one, leaving "a". Large is 3 MiB + 17 bytes, an odd count, so it is not a whole multiple
// of any chunk size above 1 byte. The last two rows use quotes, blanks, multi-byte letters, star
// and question mark in the entry name and the file name.
const BinaryCase kBinaryCases[] = {
    {"Text", "TarnScript", "#!/bin/sh\necho tarn\n", "setup.sh"},
    {"Empty", "Nothing", "", "empty.dat"},
    {"NulBytes", "WithNul", std::string("a\0b\0\0c\xff\0", 8), "nul.bin"},
    {"Large", "Large", RandomBytes(3 * 1024 * 1024 + 17, 7), "large.bin"},
    {"QuotesBlanksMultiByte", "it's \"Größe\" 1", std::string("x\0y", 3), "it's \"Größe\" 1.bin"},
    {"NameWithStarAndQuestionMark", "a*b?", "star", "a*b?.txt"},
};

class StreamBinaryTest : public PackageTest, public ::testing::WithParamInterface<BinaryCase> {};

// Each row extracts one entry to a fresh directory and expects the exact bytes, no leftovers and
// an empty session log.
TEST_P(StreamBinaryTest, WritesTheStoredBytes) {
  const BinaryCase& c = GetParam();
  // The package holds another entry before the wanted one, so the extraction must pick the entry
  // by its name.
  Build({{"Other", "other data"}, {c.binaryName, c.data}});
  // A directory name with a blank.
  const std::string directory = Dir("out dir");
  const std::string file = directory + "/" + c.fileName;
  EXPECT_EQ(StreamFileFromBinary(session_, c.binaryName.c_str(), file.c_str()), 0u) << SessionLog();
  EXPECT_EQ(ReadFile(file), c.data);
  // Only the target's name is there: any temporary file used on the way is gone.
  EXPECT_EQ(Names(directory), std::vector<std::string>{c.fileName});  // nothing left beside it
  // A successful extraction writes nothing to the log.
  EXPECT_EQ(SessionLog(), "");
}

INSTANTIATE_TEST_SUITE_P(Binaries, StreamBinaryTest, ::testing::ValuesIn(kBinaryCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PackageTest, StreamFileFromBinaryReplacesAnOlderFile) {
  Build({{"Script", "new content"}});
  const std::string file = Dir("out") + "/script.sh";
  // The older file is longer than the new data, so any leftover of its tail would show in the read
  // below.
  WriteFile(file, "old content that is longer than the new one");
  ASSERT_EQ(StreamFileFromBinary(session_, "Script", file.c_str()), 0u);
  EXPECT_EQ(ReadFile(file), "new content");
  // The directory holds only the target, with nothing left over from the replacement.
  EXPECT_EQ(Names(Root() + "/out"), std::vector<std::string>{"script.sh"});
}

struct BinaryFailureCase {
  const char* label;
  const char* binaryName;
  const char* fileName;  // below the root; null: the null name
  const char* logLine;   // the session's informational messages afterwards
};

void PrintTo(const BinaryFailureCase& c, std::ostream* os) { *os << c.label; }

// The fetch's return code is reported as it comes. Entry names are matched in exact case: "script"
// does not find "Script". A missing directory and a target that is itself a directory give the
// "Failed to create" line with the full path. @ROOT@ stands for the test's root and is filled in
// at run time.
const BinaryFailureCase kBinaryFailureCases[] = {
    {"NoSuchEntry", "Missing", "out/missing.bin", "MsiViewFetch failed with return code '259'.\n"},
    {"EntryNamesDifferInCase", "script", "out/case.bin", "MsiViewFetch failed with return code '259'.\n"},
    {"DirectoryMissing", "Script", "nowhere/file.bin", "Failed to create the @ROOT@/nowhere/file.bin file\n"},
    {"TargetIsADirectory", "Script", "out", "Failed to create the @ROOT@/out file\n"},
    {"NullFileName", "Script", nullptr, "StreamFileFromBinary failed with return code '87'.\n"},
};

class StreamBinaryFailureTest : public PackageTest, public ::testing::WithParamInterface<BinaryFailureCase> {};

TEST_P(StreamBinaryFailureTest, ReportsAndLeavesNoFile) {
  const BinaryFailureCase& c = GetParam();
  Build({{"Script", "content"}});
  // The out directory exists in every row, so the emptiness check below also covers a partial file
  // left beside the target.
  Dir("out");
  // The null-name row passes a real null, not the c_str of an empty string.
  const std::string file = c.fileName != nullptr ? Root() + "/" + c.fileName : std::string();
  EXPECT_EQ(StreamFileFromBinary(session_, c.binaryName, c.fileName != nullptr ? file.c_str() : nullptr), 1u);
  std::string expected = c.logLine;
  // Only the first @ROOT@ is replaced, and each expected line holds at most one; 6 is the marker's
  // length.
  if (const auto at = expected.find("@ROOT@"); at != std::string::npos) expected.replace(at, 6, Root());
  EXPECT_EQ(InfoMessages(), expected);
  EXPECT_TRUE(Names(Root() + "/out").empty());
  // The existence check is skipped for the null name, which has no path, and for "out", which is
  // the directory itself and must stay.
  if (c.fileName != nullptr && std::string(c.fileName) != "out") {
    EXPECT_FALSE(fs::exists(file));
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, StreamBinaryFailureTest, ::testing::ValuesIn(kBinaryFailureCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Two processes extracting the same entry to the same name at once each fill a partial file of
// their own; the name ends up holding the whole data, and nothing else is left.
TEST_F(PackageTest, TwoProcessesAtOnceLeaveOneCompleteFile) {
  // 2 MiB + 5 bytes, so the two writers run long enough to overlap.
  const std::string data = RandomBytes(2 * 1024 * 1024 + 5, 13);
  Build({{"Large", data}});
  const std::string package = Root() + "/package.msi";
  const std::string file = Dir("shared out") + "/large.bin";
  int go[2];
  // The pipe is a start gate: both children block on reading it until the parent writes one byte
  // for each.
  ASSERT_EQ(::pipe(go), 0);
  // Runs in each child. It opens a session of its own over the package rather than using the
  // parent's handle, and returns StreamFileFromBinary's result as the exit status.
  auto extract = [&] {
    ::close(go[1]);
    char byte = 0;
    // The child's own copy of the write end was closed first, so the read sees end of file if the
    // parent closes without writing, and 98 marks that.
    if (::read(go[0], &byte, 1) != 1) return 98;  // both start when the parent says so
    tp::MSIHANDLE session = 0;
    // 97 marks a failed open, apart from the function's own results.
    if (tp::MsiOpenPackageA(package.c_str(), &session) != 0) return 97;
    const std::uint32_t rc = StreamFileFromBinary(session, "Large", file.c_str());
    tp::MsiCloseHandle(session);
    return static_cast<int>(rc);
  };
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    // _exit ends the child without running the test framework's exit handlers, so the result goes
    // straight to the exit status.
    if (pid == 0) ::_exit(extract());
    children.push_back(pid);
  }
  ::close(go[0]);
  const char start[2] = {'g', 'g'};
  // Two bytes, one for each child's read.
  EXPECT_EQ(::write(go[1], start, sizeof start), 2);
  ::close(go[1]);
  for (const pid_t pid : children) {
    int status = -1;
    ::waitpid(pid, &status, 0);
    // Both children must exit normally with 0: each extraction succeeds while the other is
    // running.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(ReadFile(file), data);
  // Nothing but the target is left, so neither child's partial file remains.
  EXPECT_EQ(Names(Root() + "/shared out"), std::vector<std::string>{"large.bin"});
}

TEST_F(HelpersTest, StreamFileFromBinaryWithoutSessionFails) {
  const std::string file = Dir("out") + "/x.bin";
  EXPECT_EQ(StreamFileFromBinary(0, "Script", file.c_str()), 1u);
  // An arbitrary number that was never returned as a handle is refused like 0, and no file is
  // made.
  EXPECT_EQ(StreamFileFromBinary(987654, "Script", file.c_str()), 1u);
  EXPECT_FALSE(fs::exists(file));
}

// A write that fails half-way (the file-size limit of the process is reached after the first
// chunks) leaves neither a cut file under the name nor the partial file, and an older file of
// that name as it was.
TEST_F(PackageTest, FailureMidwayLeavesNoCutFile) {
  const std::string data = RandomBytes(1024 * 1024, 11);
  Build({{"Large", data}});
  const std::string directory = Dir("out");
  struct Case {
    const char* label;
    bool olderFile;
  };
  // Each case runs the limited write and checks it. The older file, when there is one, is written
  // before the child starts.
  for (const Case c : {Case{"NoOlderFile", false}, Case{"OlderFile", true}}) {
    const std::string file = directory + "/large.bin";
    if (c.olderFile) WriteFile(file, "the complete older file");
    // The file-size limit is set only inside the lambda given to test::InChild, so the later
    // unlimited extraction at the end of the test is not affected.
    const int status = test::InChild([&] {
      std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of ending the process
      // 200 KiB as both the soft and the hard limit, well below the 1 MiB entry, so the write
      // fails part-way after some chunks.
      const rlimit limit = {200 * 1024, 200 * 1024};
      // 99 tells a failed setup apart from the function's own results, 0 and 1.
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
      return static_cast<int>(StreamFileFromBinary(session_, "Large", file.c_str()));
    });
    // 1 is the failure result StreamFileFromBinary gives in the other failure tests.
    EXPECT_EQ(status, 1) << c.label;
    if (c.olderFile) {
      EXPECT_EQ(ReadFile(file), "the complete older file") << c.label;
      EXPECT_EQ(Names(directory), std::vector<std::string>{"large.bin"}) << c.label;
    } else {
      EXPECT_TRUE(Names(directory).empty()) << c.label;
    }
    // The failed write must be reported in the session log; the whole log is shown if it is not.
    EXPECT_NE(InfoMessages().find("WriteFile failed with return code"), std::string::npos) << SessionLog();
  }
  // Without the limit the same entry streams whole.
  EXPECT_EQ(StreamFileFromBinary(session_, "Large", (directory + "/large.bin").c_str()), 0u);
  // The entry that failed under the limit arrives whole without it.
  EXPECT_EQ(ReadFile(directory + "/large.bin"), data);
}

// ---- OLE DB class identifiers and the data-access components ------------------------------------

TEST_F(HelpersTest, OleDbClassIdIsFreeWhenUnregisteredOrTheProducts) {
  Import("helpers-oledb.reg");
  struct Case {
    const char* classId;
    bool free;
  };
  // Free means either not registered, or registered only by this product's installations, matched
  // without regard to letter case. An empty text and a path reaching below a class identifier are
  // never free.
  const Case cases[] = {
      {"{00000000-0000-0000-0000-00000000AAAA}", true},   // not registered at all
      {"{11111111-0000-0000-0000-000000000001}", true},   // registered by the pre-copy installation
      {"{22222222-0000-0000-0000-00000000000B}", true},   // registered by copy TARN01
      {"{22222222-0000-0000-0000-00000000000b}", true},   // the same, in other letter case
      {"{33333333-0000-0000-0000-000000000003}", false},  // registered by another product
      {"{44444444-0000-0000-0000-000000000004}", false},  // only a copy that is not in the list has it
      {"", false},                                        // no class identifier
      {"{33333333-0000-0000-0000-000000000003}\\NoSuchSubkey", false},  // nor a subkey path
  };
  // The class identifier is streamed so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(IsOleDbClsidFree(c.classId), c.free) << c.classId;
  EXPECT_FALSE(IsOleDbClsidFree(nullptr));
}

TEST_F(HelpersTest, MdacIsTooOldBelowTwoPointEighty) {
  struct Case {
    const char* version;  // null: no value
    int result;
  };
  // The threshold is 2.80, with the second field compared as a number: "2.8" reads as minor 8 and
  // is too old, while "2.81" and "2.80.1022.0" pass. "6.0.6000.1" and "10.0" pass on their first
  // field. A missing value, empty text, a missing minor, trailing letters, a sign or a first field
  // too large to hold all give -1.
  const Case cases[] = {
      {nullptr, -1},      {"2.80.1022.0", 0}, {"2.81", 0},    {"2.8", -1},   {"2.79.9999.0", -1},
      {"1.99", -1},       {"6.0.6000.1", 0},  {"10.0", 0},    {"", -1},      {"garbage", -1},
      {"2", -1},          {"2.x", -1},        {"2.80abc", -1}, {"-2.80", -1}, {"99999999999.0", -1},
  };
  for (const Case& c : cases) {
    // The tree and then the key itself are deleted, so each case starts with no DataAccess key,
    // and the null row sees no value at all.
    tp::RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\DataAccess");
    tp::RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\DataAccess");
    if (c.version != nullptr) test::SetMachineText("SOFTWARE\\Microsoft\\DataAccess", "FullInstallVer", c.version);
    EXPECT_EQ(IsMdacTooOld(), c.result) << (c.version != nullptr ? c.version : "(none)");
  }
}

// ---- Locale table -------------------------------------------------------------------------------

struct LocaleCase {
  const char* label;
  tp::WORD language;
  // Written as the hexadecimal text of a language identifier, for example "0407".
  const char* systemDefault;  // "Default" of the Nls Language key; null: the platform's default
  TarniStatus status;
  // Checked even when the status is kLocaleNotFound, since the row is filled in then too.
  const char* localeName;
  std::uint32_t territoryCode;
  std::uint16_t catalogue;
};

void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.label; }

// A language identifier keeps its primary language in the low 10 bits and its sublanguage above
// them. For example, 0x0C09 is English with sublanguage 3: no row names it, so the English row for
// any sublanguage answers. A language with no row at all gives kLocaleNotFound and the first row,
// en_US. 0x0000, 0x0800 and 0x0400 all take the system default from the Nls Language key.
const LocaleCase kLocaleCases[] = {
    {"EnglishUnitedStates", 0x0409, nullptr, 0, "en_US", 1, 1},
    {"EnglishUnitedKingdom", 0x0809, nullptr, 0, "en_GB", 44, 2},
    {"EnglishOtherSublanguageTakesTheAnyRow", 0x0C09, nullptr, 0, "en_US", 1, 1},
    {"GermanAnySublanguage", 0x0807, nullptr, 0, "de_DE", 49, 3},
    {"PortugueseBrazil", 0x0416, nullptr, 0, "pt_BR", 55, 7},
    {"PortuguesePortugal", 0x0816, nullptr, 0, "pt_PT", 351, 8},
    {"ChineseSimplified", 0x0804, nullptr, 0, "zh_CN", 86, 16},
    {"ChineseTraditional", 0x0404, nullptr, 0, "zh_TW", 88, 17},
    {"ChineseWithoutRowGivesTheFirst", 0x0C04, nullptr, kLocaleNotFound, "en_US", 1, 1},
    {"PortugueseOtherSublanguageHasNoRow", 0x0C16, nullptr, kLocaleNotFound, "en_US", 1, 1},
    {"LanguageWithoutRowGivesTheFirst", 0x0427, nullptr, kLocaleNotFound, "en_US", 1, 1},
    {"SystemDefaultByZero", 0x0000, "0407", 0, "de_DE", 49, 3},
    {"SystemDefaultByItsIdentifier", 0x0800, "0411", 0, "ja_JP", 81, 14},
    {"UserDefaultMeansTheSystemDefault", 0x0400, "0416", 0, "pt_BR", 55, 7},
    {"PlatformDefaultIsEnglish", 0x0000, nullptr, 0, "en_US", 1, 1},
    {"JapaneseAnySublanguage", 0x1011, nullptr, 0, "ja_JP", 81, 14},
};

class LocaleTest : public HelpersTest, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(LocaleTest, FindsTheRowWithTheActiveCodePage) {
  const LocaleCase& c = GetParam();
  if (c.systemDefault != nullptr)
    test::SetMachineText("SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", "Default", c.systemDefault);
  // Zero-initialised, so a field the look-up leaves unset compares as zero or empty instead of as
  // stale data.
  LocaleInfo row{};
  EXPECT_EQ(GetLocaleInfoForLanguage(c.language, &row), c.status);
  EXPECT_STREQ(row.localeName, c.localeName);
  EXPECT_EQ(row.territoryCode, c.territoryCode);
  EXPECT_EQ(row.catalogue, c.catalogue);
  // The code page is the machine's active one in every row, including the not-found rows.
  EXPECT_STREQ(row.codePage, std::to_string(tp::GetACP()).c_str());
}

INSTANTIATE_TEST_SUITE_P(Languages, LocaleTest, ::testing::ValuesIn(kLocaleCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(LocaleTable, RowsAreConsistent) {
  // The look-ups above depend on these exact 29 rows.
  ASSERT_EQ(std::size(kLocaleTable), 29u);
  for (const LocaleInfo& row : kLocaleTable) {
    const std::string name = row.localeName;
    // A locale name is two letters, an underscore and the two-letter territory, as in "pt_BR".
    ASSERT_EQ(name.size(), 5u) << name;
    EXPECT_EQ(name[2], '_') << name;
    EXPECT_EQ(name.substr(3), row.territory) << "the locale names its row's territory";
    // The primary language must fit the 10 bits a language identifier gives it.
    EXPECT_LE(row.primaryLanguage, 0x3FF) << name;
    EXPECT_NE(row.territoryCode, 0u) << name;
    EXPECT_NE(row.catalogue, 0u) << name;
    // The table keeps the code page empty; GetLocaleInfoForLanguage fills it in on the row it
    // returns.
    EXPECT_STREQ(row.codePage, "") << "the code page is the machine's, filled in at the look-up";
  }
  // A language whose row names a sublanguage is found through that row, never shadowed by an
  // earlier row of the same language.
  for (std::size_t i = 0; i < std::size(kLocaleTable); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const LocaleInfo& later = kLocaleTable[i];
      const LocaleInfo& earlier = kLocaleTable[j];
      // Only rows of the same primary language can shadow each other. An earlier row stops a later
      // one from ever matching if it takes any sublanguage or names the same one, so both are
      // ruled out for every pair.
      if (earlier.primaryLanguage != later.primaryLanguage) continue;
      EXPECT_NE(earlier.sublanguageRule, kAnySublanguage) << later.localeName << " is shadowed";
      EXPECT_NE(earlier.sublanguageRule, later.sublanguageRule) << later.localeName << " is shadowed";
    }
  EXPECT_EQ(GetLocaleInfoForLanguage(0x0409, nullptr), RC_NULL_ARGUMENT);
}

// ---- Platform bits ------------------------------------------------------------------------------

struct PlatformCase {
  const char* label;
  const char* reg;  // the machine's identity
  std::uint32_t bits;
};

void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.label; }

// These macros build .reg sections. Adjacent string literals join, so an argument must itself be a
// literal, and it lands between the value's quotes.
#define NT_VERSION(v) "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n\"CurrentVersion\"=\"" v "\"\n"
#define PRODUCT(t) "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions]\n\"ProductType\"=\"" t "\"\n"
#define WIN9X(v) "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\n\"VersionNumber\"=\"" v "\"\n"

// An empty text leaves the fixture's default machine, an XP workstation. XPHome's extra
// ProductSuite line follows the ProductOptions section and so lands in that key. ServerNT and
// LanmanNT both count as a server, and any 6.x version counts as Vista or later. The 9x rows are
// told apart by VersionNumber alone and carry no workstation or server bit.
const PlatformCase kPlatformCases[] = {
    {"DefaultMachineIsXPWorkstation", "", kPlatformWinXP | kPlatformWorkstation},
    {"XPHome", NT_VERSION("5.1") PRODUCT("WinNT") "\"ProductSuite\"=\"Personal\"\n",
     kPlatformWinXPHome | kPlatformWorkstation},
    {"Windows2000Server", NT_VERSION("5.0") PRODUCT("ServerNT"), kPlatformWin2000 | kPlatformServer},
    {"Windows2000Workstation", NT_VERSION("5.0") PRODUCT("WinNT"), kPlatformWin2000 | kPlatformWorkstation},
    {"Server2003DomainController", NT_VERSION("5.2") PRODUCT("LanmanNT"), kPlatformWin2003 | kPlatformServer},
    {"NT4", NT_VERSION("4.0") PRODUCT("WinNT"), kPlatformWinNT4 | kPlatformWorkstation},
    {"Vista", NT_VERSION("6.0") PRODUCT("WinNT"), kPlatformVistaOrLater | kPlatformWorkstation},
    {"LaterServer", NT_VERSION("6.3") PRODUCT("ServerNT"), kPlatformVistaOrLater | kPlatformServer},
    {"Windows95", WIN9X("4.0.950"), kPlatformWin95},
    {"Windows98", WIN9X("4.10.2222"), kPlatformWin98},
    {"WindowsMe", WIN9X("4.90.3000"), kPlatformWinMe},
};

class PlatformBitsTest : public HelpersTest, public ::testing::WithParamInterface<PlatformCase> {};

TEST_P(PlatformBitsTest, NameTheMachinesVersion) {
  // Each row imports into a fresh root, and ComputePlatformBits reads the registry anew.
  ImportText(GetParam().reg);
  EXPECT_EQ(ComputePlatformBits(), GetParam().bits);
}

INSTANTIATE_TEST_SUITE_P(Machines, PlatformBitsTest, ::testing::ValuesIn(kPlatformCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(HelpersTest, PlatformBitsAreComputedOnce) {
  // GetPlatformBits keeps its first answer, and that answer may come from an earlier test in this
  // process, so the test works from whatever it is.
  const std::uint32_t first = GetPlatformBits();
  // Whatever the first answer was, the machine now looks different, and the answer stays.
  ImportText(first == (kPlatformVistaOrLater | kPlatformServer) ? NT_VERSION("5.0") PRODUCT("WinNT")
                                                                   : NT_VERSION("6.1") PRODUCT("ServerNT"));
  // The machine is made to differ from first. If first was Vista or later and a server, the import
  // gives Windows 2000 workstation; otherwise it gives a 6.1 server, which cannot equal first.
  EXPECT_NE(ComputePlatformBits(), first);
  // The cached answer stays the same although the registry changed.
  EXPECT_EQ(GetPlatformBits(), first);
}

// ---- The administrators group -------------------------------------------------------------------

// A child that runs as an unprivileged user, with the group "sudo" among its groups or not, on a
// machine of the given Windows version: a member of "sudo" holds the administrators group for
// deny only, which counts from version 6 on.
TEST_F(HelpersTest, AdministratorsGroupIncludesTheUnelevatedAdministratorFromVersion6) {
  // Only root can switch to another user and group, which each case needs.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root to become another user";
  const group* sudo = ::getgrnam("sudo");
  if (sudo == nullptr) GTEST_SKIP() << "no group sudo";
  // The process running as uid 0 counts as a member before any switch.
  EXPECT_TRUE(IsUserInAdministratorsGroup());  // uid 0 holds the group enabled
  // The child must read this root's registry as another user.
  std::error_code ignored;
  // Every file and directory below the root gets all permission bits added, so the unprivileged
  // child can read the registry files.
  for (const auto& entry : fs::recursive_directory_iterator(Root(), ignored))
    fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add, ignored);
  fs::permissions(Root(), fs::perms::all, fs::perm_options::add, ignored);
  struct Case {
    const char* version;
    bool inSudo;
    bool member;
  };
  // A member of sudo counts from version 6.0 on but not at 5.1, and a non-member counts at no
  // version.
  const Case cases[] = {{"5.1", true, false}, {"6.0", true, true}, {"5.1", false, false}, {"6.1", false, false}};
  for (const Case& c : cases) {
    ImportText(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n\"CurrentVersion\"=\"") +
               c.version + "\"\n");
    // The permissions are granted again after each import, because the import may write files with
    // the default mode.
    for (const auto& entry : fs::recursive_directory_iterator(Root(), ignored))
      fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add, ignored);
    const int status = test::InChild([&] {
      const gid_t groups[] = {sudo->gr_gid};
      // The groups are set before the user changes, since an unprivileged process may no longer
      // call setgroups or setgid. An empty group list leaves sudo out. 99 marks a failed switch.
      if (::setgroups(c.inSudo ? 1 : 0, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 99;
      // 1 or 0 carries the answer back as the exit status.
      return IsUserInAdministratorsGroup() ? 1 : 0;
    });
    EXPECT_EQ(status, c.member ? 1 : 0) << c.version << (c.inSudo ? " sudo" : "");
  }
}

// ---- Unique names -------------------------------------------------------------------------------

struct UniqueCase {
  const char* label;
  // A quoted directory is created without its quotes and passed with them, around the full path.
  const char* directory;  // below the root; quoted when it starts with a quote
  const char* pattern;
  // The markers at the end of taken entries are not part of the names created.
  std::vector<std::string> taken;  // files there before; ending in "/" directories, in "@" links
                                   // to nothing, in "~" links to themselves
  const char* expected;            // the name without the directory; null: none
};

void PrintTo(const UniqueCase& c, std::ostream* os) { *os << c.label; }

// The default pattern, used when it is null, is "00000000.000". Each '?' is one digit, and the
// marks together count as one number whose rightmost mark changes fastest: after "a0.9" comes
// "a1.0". A directory, a link to nothing or a link to itself all take a name. One mark gives ten
// names, x0 to x9, and then none. Marks in the directory are left as they are.
const UniqueCase kUniqueCases[] = {
    {"DefaultPattern", "d", nullptr, {}, "00000000.000"},
    {"DefaultPatternNextFree", "d", nullptr, {"00000000.000", "00000000.001"}, "00000000.002"},
    {"DigitsFillFromTheRight", "d", "log??.txt", {"log00.txt", "log01.txt", "log02.txt", "log03.txt", "log04.txt",
     "log05.txt", "log06.txt", "log07.txt", "log08.txt", "log09.txt"}, "log10.txt"},
    {"MarksAcrossTheExtension", "d", "a?.?", {"a0.0", "a0.1", "a0.2", "a0.3", "a0.4", "a0.5", "a0.6", "a0.7", "a0.8",
     "a0.9"}, "a1.0"},
    {"ADirectoryTakesTheName", "d", "x?", {"x0/", "x1"}, "x2"},
    {"ALinkToNothingTakesTheName", "d", "x?", {"x0@", "x1~"}, "x2"},
    {"PatternRunsOutOfDigits", "d", "x?", {"x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9"}, nullptr},
    {"PatternWithoutMarksFree", "d", "fixed.txt", {}, "fixed.txt"},
    {"PatternWithoutMarksTaken", "d", "fixed.txt", {"fixed.txt"}, nullptr},
    {"QuotedDirectory", "\"q dir\"", "t?", {"t0"}, "t1"},
    {"DirectoryWithSlash", "s/", "t?", {}, "t0"},
    {"MarksOfTheDirectoryStay", "what? *", "t?", {"t0"}, "t1"},
    {"BlanksQuotesMultiByte", "dir \"Größe\" it's", "n ?.é", {"n 0.é"}, "n 1.é"},
};

class UniqueNameTest : public HelpersTest, public ::testing::WithParamInterface<UniqueCase> {};

TEST_P(UniqueNameTest, FirstFreeName) {
  const UniqueCase& c = GetParam();
  std::string directory = c.directory;
  // size() > 1 keeps a lone quote from counting as both the opening and the closing quote.
  const bool quoted = directory.front() == '"' && directory.back() == '"' && directory.size() > 1;
  const std::string plain = quoted ? directory.substr(1, directory.size() - 2) : directory;
  std::string onDisk = Dir(plain);
  // The DirectoryWithSlash row gives "s/", so the trailing slash is dropped to join names with a
  // single slash.
  if (onDisk.back() == '/') onDisk.pop_back();
  for (const std::string& name : c.taken) {
    if (name.back() == '/') {
      fs::create_directories(onDisk + "/" + name);
    } else if (name.back() == '@') {  // a symbolic link that leads nowhere
      // The link's target lies in a nowhere directory that is never made, so the link leads to
      // nothing.
      fs::create_symlink(onDisk + "/nowhere/" + name, onDisk + "/" + name.substr(0, name.size() - 1));
    } else if (name.back() == '~') {  // a symbolic link to itself
      const std::string link = onDisk + "/" + name.substr(0, name.size() - 1);
      fs::create_symlink(link, link);
    } else {
      WriteFile(onDisk + "/" + name, "taken");
    }
  }
  // A quoted directory is passed as the full path inside quotes. An unquoted one is passed as
  // written, with any trailing slash, so MakeUniqueFileName must handle both forms.
  const std::string argument = quoted ? "\"" + Root() + "/" + plain + "\"" : Root() + "/" + directory;
  const char* name = MakeUniqueFileName(argument.c_str(), c.pattern);
  if (c.expected == nullptr) {
    EXPECT_EQ(name, nullptr) << name;
  } else {
    ASSERT_NE(name, nullptr);
    // The name joins the directory without its quotes and with one slash, even when the argument
    // ended in a slash.
    EXPECT_EQ(std::string(name), onDisk + "/" + c.expected);
    EXPECT_FALSE(fs::exists(name)) << "the name is only given, not taken";
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, UniqueNameTest, ::testing::ValuesIn(kUniqueCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(HelpersTest, UniqueNameRelativeAndTooLong) {
  // An empty directory gives a bare relative name, with no separator in front.
  const char* relative = MakeUniqueFileName("", "tarn-no-such-name-??.x");
  ASSERT_NE(relative, nullptr);
  EXPECT_STREQ(relative, "tarn-no-such-name-00.x");
  // A pattern as long as the capacity cannot fit with the directory in front, so no name is given.
  EXPECT_EQ(MakeUniqueFileName(Root().c_str(), std::string(kUniqueNameCapacity, 'a').c_str()), nullptr);
}

// Each thread has its own buffer: a name handed to one thread stays what it was while another
// thread asks for its own.
TEST_F(HelpersTest, UniqueNameBufferIsPerThread) {
  const std::string first = Dir("first");
  const std::string second = Dir("second");
  // Two parties per phase. The first phase lets thread 0 ask before thread 1 does; the second
  // holds both until both have asked.
  std::barrier sync(2);
  const char* names[2] = {};
  std::string seen[2];
  auto worker = [&](int index, const std::string& directory) {
    if (index == 1) sync.arrive_and_wait();  // the second asks after the first has its name
    // The returned pointer is kept, not copied, so a shared buffer would show in the copy made
    // after the other thread asks.
    names[index] = MakeUniqueFileName(directory.c_str(), "n?");
    if (index == 0) sync.arrive_and_wait();
    sync.arrive_and_wait();                  // both have asked
    // Thread 0 copies its text only after thread 1 has asked. If the buffer were shared, seen[0]
    // would read second + "/n0".
    seen[index] = names[index] != nullptr ? names[index] : "";
  };
  std::thread a(worker, 0, first);
  std::thread b(worker, 1, second);
  a.join();
  b.join();
  // The two threads get different buffers as well as different texts.
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(seen[0], first + "/n0");
  EXPECT_EQ(seen[1], second + "/n0");
}

// ---- Yes and no ---------------------------------------------------------------------------------

struct TruthCase {
  const char* text;
  bool isTrue;
  bool isFalse;
};

TEST(TruthTexts, AreRecognisedIgnoringCase) {
  // Accepted words: yes, true, 1, on, y, t and accept for true; no, false, 0, off, n, f and
  // decline for false, in any letter case. The whole text must match: blanks, prefixes, longer
  // words, other digits and a non-ASCII byte sequence are neither true nor false.
  const TruthCase cases[] = {
      {"yes", true, false},   {"YES", true, false},    {"Yes", true, false},     {"true", true, false},
      {"TRUE", true, false},  {"1", true, false},      {"on", true, false},      {"ON", true, false},
      {"y", true, false},     {"Y", true, false},      {"t", true, false},       {"T", true, false},
      {"ACCEPT", true, false}, {"accept", true, false}, {"no", false, true},     {"NO", false, true},
      {"false", false, true}, {"False", false, true},  {"0", false, true},       {"off", false, true},
      {"OFF", false, true},   {"n", false, true},      {"N", false, true},       {"f", false, true},
      {"F", false, true},     {"DECLINE", false, true}, {"decline", false, true}, {"", false, false},
      {" yes", false, false}, {"yes ", false, false},  {"ye", false, false},     {"yess", false, false},
      {"2", false, false},    {"ACCEPTED", false, false}, {"nein", false, false}, {"01", false, false},
      {"\xc3\xbf", false, false},
  };
  for (const TruthCase& c : cases) {
    EXPECT_EQ(IsTrueText(c.text), c.isTrue) << '"' << c.text << '"';
    EXPECT_EQ(IsFalseText(c.text), c.isFalse) << '"' << c.text << '"';
  }
  // A null text is neither true nor false.
  EXPECT_FALSE(IsTrueText(nullptr));
  EXPECT_FALSE(IsFalseText(nullptr));
}

// ---- Paths and files ----------------------------------------------------------------------------

TEST_F(HelpersTest, CreateDirectoryPathMakesEveryLevel) {
  // Levels with blanks, quotes, multi-byte letters and an apostrophe are all made in one call.
  const std::string deep = Root() + "/a b/\"quoted\"/Größe/it's";
  EXPECT_EQ(CreateDirectoryPath(deep.c_str()), 0u);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(CreateDirectoryPath(deep.c_str()), 0u) << "an existing directory is no failure";
  WriteFile(Root() + "/file", "x");
  // A file standing where a directory level should be gives ECF_FILE_NOT_A_DIRECTORY.
  EXPECT_EQ(CreateDirectoryPath((Root() + "/file/below").c_str()), ECF_FILE_NOT_A_DIRECTORY);
  EXPECT_EQ(CreateDirectoryPath(nullptr), RC_NULL_ARGUMENT);
}

TEST(FileNameCharacters, InvalidOnesAreFound) {
  // Slash, question mark, angle brackets, star and bar are invalid. Colon, backslash and quotes
  // are allowed, and the empty name has no invalid character.
  const std::pair<const char*, bool> cases[] = {
      {"plain.txt", false}, {"with blank.txt", false}, {"Größe \"q\" it's.txt", false}, {"a:b", false},
      {"a/b", true},        {"a?b", true},             {"a<b", true},                  {"a>b", true},
      {"a*b", true},        {"a|b", true},             {"", false},                    {"\\", false},
  };
  for (const auto& [name, invalid] : cases) EXPECT_EQ(HasInvalidFileNameCharacter(name), invalid) << name;
  // A null name counts as invalid, unlike the empty name.
  EXPECT_TRUE(HasInvalidFileNameCharacter(nullptr));
}

// Sets the temporary-directory variables for one test and puts them back.
class TempVariables {
 public:
  // Saves TMPDIR, TMP and TEMP and then unsets each, so every test starts with none of them set.
  TempVariables() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // optional keeps an unset variable apart from one set to the empty text, so the destructor
      // can restore each one exactly.
      saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      tp::SetEnvironmentVariable(name, nullptr);
    }
  }
  ~TempVariables() {
    // A variable that was unset before is unset again, not set to empty.
    for (std::size_t i = 0; i < std::size(kNames); ++i)
      tp::SetEnvironmentVariable(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }

 private:
  static constexpr const char* kNames[] = {"TMPDIR", "TMP", "TEMP"};
  // Kept in the same order as kNames, one entry each.
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(HelpersTest, TempDirectoryIsTrimmed) {
  TempVariables restore;
  struct Case {
    const char* tmpdir;  // null: unset
    const char* tmp;
    const char* expected;
  };
  // With nothing set, the answer is "/tmp". Blanks around the value go, and trailing slashes go
  // too, except that "/" stays "/". A TMPDIR of only blanks is skipped in favour of TMP. TEMP
  // stays unset throughout.
  const Case cases[] = {
      {nullptr, nullptr, "/tmp"},
      {"  /var/tmp/x  ", nullptr, "/var/tmp/x"},
      {"/var/tmp/x///", nullptr, "/var/tmp/x"},
      {"/", nullptr, "/"},
      {"   ", "/from/tmp", "/from/tmp"},
      {nullptr, " /dir with blanks/ ", "/dir with blanks"},
  };
  for (const Case& c : cases) {
    // Setting null unsets the variable, so each case starts clean of the one before.
    tp::SetEnvironmentVariable("TMPDIR", c.tmpdir);
    tp::SetEnvironmentVariable("TMP", c.tmp);
    char buffer[256];
    ASSERT_EQ(GetTempDirectory(buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, c.expected);
  }
  tp::SetEnvironmentVariable("TMPDIR", "/var/tmp/x");
  char small[10];  // "/var/tmp/x" needs 11
  // Failure when the capacity is one short of the text and its terminator.
  EXPECT_EQ(GetTempDirectory(small, sizeof small), RC_BUFFER_TOO_SMALL);
  EXPECT_EQ(GetTempDirectory(nullptr, 10), RC_NULL_ARGUMENT);
}

TEST_F(HelpersTest, TempFileNamesAreCreatedOnce) {
  TempVariables restore;
  const std::string directory = Dir("temp dir Größe");
  tp::SetEnvironmentVariable("TMPDIR", directory.c_str());
  char first[512];
  char second[512];
  // The first three characters of the prefix, a four-digit number and ".tmp" make the name, and
  // the file is created at once. An empty prefix gives just the number, and 0000 is still free for
  // it.
  ASSERT_EQ(MakeTempFileName("tarnsetup", first, sizeof first), 0u);
  EXPECT_EQ(std::string(first), directory + "/tar0000.tmp");
  EXPECT_TRUE(fs::is_regular_file(first)) << "the name is taken at once";
  ASSERT_EQ(MakeTempFileName("tarnsetup", second, sizeof second), 0u);
  EXPECT_EQ(std::string(second), directory + "/tar0001.tmp");
  ASSERT_EQ(MakeTempFileName("", second, sizeof second), 0u);
  EXPECT_EQ(std::string(second), directory + "/0000.tmp");
  // A prefix with a character that is invalid in a file name is refused.
  EXPECT_EQ(MakeTempFileName("a/b", second, sizeof second), tp::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MakeTempFileName("a*", second, sizeof second), tp::ERROR_INVALID_PARAMETER);
  char small[8];
  // Eight bytes cannot hold the directory's full path.
  EXPECT_EQ(MakeTempFileName("tarn", small, sizeof small), RC_BUFFER_TOO_SMALL);
  // No file is left for a refused call, so the next free number is not used up.
  EXPECT_FALSE(fs::exists(directory + "/tar0002.tmp")) << "a name the caller cannot hold is given back";
}

TEST_F(HelpersTest, SpecialFolderIsBelowTheRoot) {
  char buffer[512];
  // The common application-data folder is mapped into the test's root, not the real machine.
  ASSERT_EQ(GetSpecialFolderPath(tp::CSIDL_COMMON_APPDATA, buffer, sizeof buffer), 0u);
  EXPECT_EQ(std::string(buffer), Root() + "/ProgramData");
  // Another folder identifier, given here as a bare number, is refused with E_INVALIDARG,
  // converted to the status type.
  EXPECT_EQ(GetSpecialFolderPath(0x001A, buffer, sizeof buffer), static_cast<TarniStatus>(tp::E_INVALIDARG));
  char small[4];
  // Four bytes cannot hold the folder's path.
  EXPECT_EQ(GetSpecialFolderPath(tp::CSIDL_COMMON_APPDATA, small, sizeof small), RC_BUFFER_TOO_SMALL);
}

TEST_F(HelpersTest, ShortPathIsThePathOrAnUnchangedCopy) {
  const std::string existing = Dir("it's \"Größe\" dir");
  char buffer[512];
  // An existing path comes back unchanged, since there is no shorter form to give.
  EXPECT_EQ(GetShortPath(existing.c_str(), buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), existing);
  const std::string missing = Root() + "/missing dir";
  // A missing path fails with -1 but is still copied, so the caller always has a usable path.
  EXPECT_EQ(GetShortPath(missing.c_str(), buffer, sizeof buffer), -1);
  EXPECT_EQ(std::string(buffer), missing);
  char small[8];
  EXPECT_EQ(GetShortPath(existing.c_str(), small, sizeof small), -1);
  // An 8-byte buffer gets the first 7 characters and the terminator, and the result is -1.
  EXPECT_EQ(std::string(small), existing.substr(0, 7)) << "cut to the buffer, terminated";
  EXPECT_EQ(GetShortPath(nullptr, buffer, sizeof buffer), -1);
}

TEST(InsertBeforeExtension, InsertsIntoTheLastComponent) {
  struct Case {
    const char* file;
    const char* text;
    const char* expected;
  };
  // The text goes before the last dot of the last path component. A dot in a directory name
  // doesn't count. A name whose only dot comes first, like ".profile", has no extension, and a
  // trailing dot is kept after the text.
  const Case cases[] = {
      {"setup.log", "_1", "setup_1.log"},
      {"/a/b/file.tar.gz", "-old", "/a/b/file.tar-old.gz"},
      {"/a.d/file", "_1", "/a.d/file_1"},
      {".profile", "_1", ".profile_1"},
      {"/x/.hidden.txt", "_1", "/x/.hidden_1.txt"},
      {"name.", "_1", "name_1."},
      {"", "_1", "_1"},
      {"Größe \"q\".txt", " é", "Größe \"q\" é.txt"},
  };
  for (const Case& c : cases) {
    char buffer[128];
    ASSERT_EQ(InsertBeforeExtension(c.file, c.text, buffer, sizeof buffer), 0u) << c.file;
    EXPECT_STREQ(buffer, c.expected);
  }
  // "setup_1.log" is 11 characters, so it needs 12 bytes with the terminator.
  char small[11] = "unchanged";  // "setup_1.log" needs 12
  EXPECT_EQ(InsertBeforeExtension("setup.log", "_1", small, sizeof small), RC_BUFFER_TOO_SMALL);
  // A refused call leaves the buffer as it was.
  EXPECT_STREQ(small, "unchanged");
  EXPECT_EQ(InsertBeforeExtension(nullptr, "_1", small, sizeof small), RC_NULL_ARGUMENT);
}

TEST_F(HelpersTest, DirectoryTestRemovesSurroundingQuotes) {
  const std::string directory = Dir("dir \"inner\" Größe");
  WriteFile(Root() + "/file", "x");
  fs::create_symlink(directory, Root() + "/link");
  // Quotes around the path are removed before the test, and a link to a directory counts as a
  // directory. A lone quote and the empty text are no directory.
  const std::pair<std::string, bool> cases[] = {
      {directory, true},
      {"\"" + directory + "\"", true},
      {Root() + "/file", false},
      {"\"" + Root() + "/file\"", false},
      {Root() + "/missing", false},
      {Root() + "/link", true},
      {"\"", false},
      {"", false},
  };
  for (const auto& [path, isDirectory] : cases) EXPECT_EQ(IsDirectoryPath(path.c_str()), isDirectory) << path;
  EXPECT_FALSE(IsDirectoryPath(nullptr));
}

TEST_F(HelpersTest, ListDirectoryGivesEveryNameOnce) {
  // Matching "list x*" as a pattern would also take "list xy", so the name must be used as a plain
  // directory path.
  const std::string directory = Dir("list x*");  // a directory name that would be a pattern
  std::vector<std::string> expected = {"a b", "it's \"q\"", "star*", "sub", "what?", "Größe"};
  std::sort(expected.begin(), expected.end());
  for (const std::string& name : expected)
    if (name != "sub") WriteFile(directory + "/" + name, "x");
  fs::create_directory(directory + "/sub");
  Dir("list xy");  // what "list x*" would match as a pattern
  // The stale entry must be gone afterwards: the list is replaced, not appended to.
  std::vector<std::string> names = {"stale"};
  ASSERT_EQ(ListDirectory(directory.c_str(), &names), 0u);
  // Sorted because the listing's order is not fixed. No "." or ".." entries appear, and the
  // subdirectory is listed with the files.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  // A missing path and a file path give different codes.
  EXPECT_EQ(ListDirectory((Root() + "/missing").c_str(), &names), ECF_FILE_PATH_DOESNT_EXIST);
  EXPECT_EQ(ListDirectory((directory + "/a b").c_str(), &names), ECF_FILE_NOT_A_DIRECTORY);
  EXPECT_EQ(ListDirectory(nullptr, &names), RC_NULL_ARGUMENT);
}

TEST_F(HelpersTest, DeleteDirectoryTreeStaysInTheTree) {
  const std::string outside = Dir("outside");
  WriteFile(outside + "/keep", "kept");
  const std::string tree = Dir("tree \"Größe\"/sub dir");
  WriteFile(tree + "/file", "x");
  // A link inside the tree points to a directory outside it.
  fs::create_directory_symlink(outside, tree + "/link");
  EXPECT_EQ(DeleteDirectoryTree((Root() + "/tree \"Größe\"").c_str()), 0u);
  EXPECT_FALSE(fs::exists(Root() + "/tree \"Größe\""));
  EXPECT_EQ(ReadFile(outside + "/keep"), "kept") << "a link is removed, not followed";
  // A tree that no longer exists is no failure.
  EXPECT_EQ(DeleteDirectoryTree((Root() + "/tree \"Größe\"").c_str()), 0u) << "nothing to delete";
  WriteFile(Root() + "/plain", "x");
  // A plain file is refused and left in place.
  EXPECT_EQ(DeleteDirectoryTree((Root() + "/plain").c_str()), ECF_FILE_NOT_A_DIRECTORY);
  EXPECT_EQ(DeleteDirectoryTree(nullptr), RC_NULL_ARGUMENT);
}

TEST(TrailingSeparator, IsAddedOnce) {
  struct Case {
    const char* path;
    std::size_t capacity;
    TarniStatus status;
    const char* expected;
  };
  // "/a/b" fits a capacity of 6 as "/a/b/" plus the terminator. A capacity of 5 fails and leaves
  // the text as it was. A path already ending in a slash gains no second one, and the empty text
  // becomes "/".
  const Case cases[] = {
      {"/a/b", 16, 0, "/a/b/"}, {"/a/b/", 16, 0, "/a/b/"}, {"", 16, 0, "/"},
      {"/a/b", 6, 0, "/a/b/"},  {"/a/b", 5, RC_BUFFER_TOO_SMALL, "/a/b"},
      {"Größe \"q\"", 32, 0, "Größe \"q\"/"},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.capacity, '\0');
    std::strcpy(buffer.data(), c.path);
    EXPECT_EQ(AddTrailingSeparator(buffer.data(), buffer.size()), c.status) << c.path;
    EXPECT_STREQ(buffer.data(), c.expected);
  }
  // No terminator lies within the capacity, so the length cannot be found inside the buffer and
  // the call fails.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(AddTrailingSeparator(unterminated, sizeof unterminated), RC_BUFFER_TOO_SMALL);
  EXPECT_EQ(AddTrailingSeparator(nullptr, 4), RC_NULL_ARGUMENT);
}

TEST_F(HelpersTest, SamePathMeansTheSameFile) {
  const std::string directory = Dir("Same Größe");
  WriteFile(directory + "/File", "upper");
  WriteFile(directory + "/file", "lower");
  fs::create_symlink(directory + "/File", directory + "/link");
  // Paths that lead to the same file are the same: through ".", "..", or a link. File and file are
  // two files, so names are compared with their letter case. A missing path equals only its
  // identical text.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {directory + "/File", directory + "/File", true},
      {directory + "/File", directory + "/./File", true},
      {directory + "/File", Root() + "/Same Größe/../Same Größe/File", true},
      {directory + "/File", directory + "/link", true},
      {directory + "/File", directory + "/file", false},  // two files whose names differ in case
      {directory + "/missing", directory + "/missing", true},
      {directory + "/missing", directory + "/Missing", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(IsSamePath(a.c_str(), b.c_str()), same) << a << " | " << b;
  // Either argument null gives false.
  EXPECT_FALSE(IsSamePath(nullptr, directory.c_str()));
  EXPECT_FALSE(IsSamePath(directory.c_str(), nullptr));
}

TEST(TrimCharacters, FromBothEnds) {
  struct Case {
    const char* text;
    const char* characters;
    const char* expected;
  };
  // Any character of the set is trimmed from both ends, and a text made only of them becomes
  // empty. An empty set changes nothing, and inner characters stay, as with "a/b". Characters are
  // compared byte by byte, so multi-byte letters pass through untouched.
  const Case cases[] = {
      {"  a b  ", " ", "a b"},      {"\"quoted\"", "\"", "quoted"}, {"xxyxx", "x", "y"},
      {"xxxx", "x", ""},            {"", " ", ""},                  {" \t a \t ", " \t", "a"},
      {"abc", "", "abc"},           {"/a/b///", "/", "a/b"},        {"\"Größe\" ", "\" ", "Größe"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // A writable copy is passed because the function takes a non-const buffer; the returned
    // pointer is compared as text.
    EXPECT_STREQ(TrimCharacters(text.data(), c.characters), c.expected) << '"' << c.text << '"';
  }
  // A null text comes back as null.
  EXPECT_EQ(TrimCharacters(nullptr, " "), nullptr);
}

}  // namespace
}  // namespace tarn::isupport
