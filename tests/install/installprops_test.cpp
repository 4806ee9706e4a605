// Installer properties through real stand-in sessions: immediate and deferred reads and writes,
// the saved-property hive, feature removal, the copy name and install path, the package's
// version, the 64-bit and migration tests, and the development environment.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "install/installprops.h"
#include "install/status.h"
#include "installer_session.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace is = tarn::isupport;
namespace tp = tarn::platform;
using tarn::test::InstallerSessionTest;
using tarn::test::PropertyList;

namespace {

// DeferredHiveTest cases that give this SID expect saved properties under
// HKEY_USERS\<sid>\kSavedPropertiesKey (kUserSaved). The "...-1002" SID in kHiveCases differs only
// in its last part and has no hive, so it takes the HKEY_CURRENT_USER path.
constexpr char kUserSid[] = "S-1-5-21-1000-2000-3000-1001";  // has a hive in installprops.reg
// Used as ProductCode. CopyCase FromMachineData reads copy name TARN01 from the machine's
// persistent data under it, and FeatureRemovalTest writes an Uninstall entry under it to mark the
// product installed.
constexpr char kMachineProduct[] = "{11111111-2222-3333-4444-555555555555}";
// Product whose persistent data exists only for the user; CopyCase FromUserData gets TARNUSER from
// it.
constexpr char kUserProduct[] = "{66666666-7777-8888-9999-AAAAAAAAAAAA}";
// Has persistent data but no copy name in it, so GetCopyNameProperty returns
// RC_COPY_NAME_NOT_FOUND rather than RC_NO_PERSISTENT_DATA.
constexpr char kNameless[] = "{BBBBBBBB-CCCC-DDDD-EEEE-FFFFFFFFFFFF}";
// Has no persistent data at all, which is what makes NoPersistentData return
// RC_NO_PERSISTENT_DATA.
constexpr char kUnknownProduct[] = "{00000000-0000-0000-0000-000000000000}";

// A REG_SZ value of `root`, or "<absent>".
std::string RegistryValue(tp::HKEY root, const std::string& key, const char* name) {
  tp::HKEY handle = nullptr;
  // A missing key and a missing value both come back as the same "<absent>" text, so tests cannot
  // tell them apart and do not need to.
  if (tp::RegOpenKeyEx(root, key.c_str(), 0, tp::KEY_READ, &handle) != 0) return "<absent>";
  char data[512] = {};
  // The size given is one less than the zeroed buffer, so the last byte stays zero even if the
  // stored data has no terminator. A value of 512 bytes or more makes the query return nonzero,
  // which also reads as "<absent>".
  tp::DWORD size = sizeof data - 1;
  const auto status = tp::RegQueryValueEx(handle, name, nullptr, nullptr, reinterpret_cast<tp::BYTE*>(data), &size);
  // The handle is closed before the status is examined, so both the found and absent paths release
  // it.
  tp::RegCloseKey(handle);
  return status == 0 ? std::string(data) : "<absent>";
}

// Creates the key if it is missing. The ASSERT_EQs end only this helper on failure; the calling
// test keeps running with the failure recorded.
void SetRegistryValue(tp::HKEY root, const std::string& key, const char* name, const std::string& value) {
  tp::HKEY handle = nullptr;
  ASSERT_EQ(tp::RegCreateKeyEx(root, key.c_str(), 0, nullptr, 0, tp::KEY_ALL_ACCESS, nullptr, &handle, nullptr), 0);
  // The byte count includes the terminating zero, so an empty value still stores one byte.
  ASSERT_EQ(tp::RegSetValueEx(handle, name, 0, tp::REG_SZ, reinterpret_cast<const tp::BYTE*>(value.c_str()),
                              static_cast<tp::DWORD>(value.size() + 1)), 0);
  tp::RegCloseKey(handle);
}

// Opens the key for read only and checks no values, so an empty key counts as existing.
bool KeyExists(tp::HKEY root, const std::string& key) {
  tp::HKEY handle = nullptr;
  if (tp::RegOpenKeyEx(root, key.c_str(), 0, tp::KEY_READ, &handle) != 0) return false;
  tp::RegCloseKey(handle);
  return true;
}

// Path relative to HKEY_USERS, "<kUserSid>\<saved-properties key>": where a deferred action run
// for kUserSid keeps its saved properties.
const std::string kUserSaved = std::string(kUserSid) + "\\" + is::kSavedPropertiesKey;

// Fixture for every test here except the development-environment table. Each test opens its own
// session through the base class after SetUp.
class InstallPropsTest : public InstallerSessionTest {
 protected:
  // Runs before each test body, so every InstallPropsTest case starts with installprops.reg
  // loaded. EnvironmentTest derives straight from InstallerSessionTest and gets only its own
  // fixtures.
  void SetUp() override { Import("installprops.reg"); }

  // GetInstallProperty into a buffer of `capacity`.
  std::string Get(const char* name, is::TarniStatus* status, tp::DWORD capacity = 256) {
    // One byte longer than the capacity handed to the call and filled with '#', so bytes the call
    // leaves untouched stay visible. The result is the text up to the first zero the call writes:
    // capacity 3 for "NEW" gives "NE".
    std::vector<char> buffer(capacity + 1, '#');
    // Passes the capacity, not the vector's size, so the extra byte is outside what the call may
    // use.
    tp::DWORD count = capacity;
    *status = is::GetInstallProperty(session_, name, buffer.data(), &count);
    return buffer.data();
  }
};

// ---- reads and writes ---------------------------------------------------------------------------

TEST_F(InstallPropsTest, ImmediateReadsAndWritesTheSession) {
  OpenSession({{"INSTALL_MODE", "NEW"}, {"ProductCode", kMachineProduct}});
  // Starts at 1 so that a call which never writes the status cannot pass the later check for 0.
  is::TarniStatus status = 1;
  EXPECT_EQ(Get("INSTALL_MODE", &status), "NEW");
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(Get("INSTALL_MODE", &status, 3), "NE");  // the installer's buffer rule
  EXPECT_EQ(status, tp::ERROR_MORE_DATA);
  char buffer[8];
  tp::DWORD count = sizeof buffer;
  // In immediate mode a null name or a null buffer gives RC_MISSING_PROPERTY_ARGUMENT. The
  // deferred test below expects RC_MISSING_ARGUMENT for the same faults.
  EXPECT_EQ(is::GetInstallProperty(session_, nullptr, buffer, &count), is::RC_MISSING_PROPERTY_ARGUMENT);
  EXPECT_EQ(is::GetInstallProperty(session_, "INSTALL_MODE", nullptr, &count), is::RC_MISSING_PROPERTY_ARGUMENT);

  // An immediate write goes straight into the session, as the next line reads back.
  EXPECT_EQ(is::SetInstallProperty(session_, "INSTALL_MODE", "MIGRATE"), 0u);
  EXPECT_EQ(SessionProperty("INSTALL_MODE"), "MIGRATE");
  // Checked under HKEY_CURRENT_USER, where a deferred write without a user hive would land. An
  // immediate write must leave the saved-properties key uncreated.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, is::kSavedPropertiesKey));  // nothing saved
}

// Where a deferred action's saved properties live, by the session's UserSID.
struct HiveCase {
  // Becomes the test-name suffix through the INSTANTIATE lambda, so each entry must be unique and
  // a valid identifier.
  const char* name;
  const char* userSid;  // null: none set
  // Run mode handed to BeginDeferred. UserHive and UserHiveInRollback show that scheduled and
  // rollback modes choose the same hive.
  tp::MSIRUNMODE mode;
  bool userHive;        // HKEY_USERS\<kUserSid>, else HKEY_CURRENT_USER
};

// Only kUserSid, whose hive is loaded and which is a bare SID, selects HKEY_USERS. Every other
// value, including null, ends up in HKEY_CURRENT_USER.
const HiveCase kHiveCases[] = {
    {"UserHive", kUserSid, tp::MSIRUNMODE_SCHEDULED, true},
    {"UserHiveInRollback", kUserSid, tp::MSIRUNMODE_ROLLBACK, true},
    {"NoUserSid", nullptr, tp::MSIRUNMODE_SCHEDULED, false},
    {"HiveNotLoaded", "S-1-5-21-1000-2000-3000-1002", tp::MSIRUNMODE_SCHEDULED, false},
    // Would name HKEY_USERS itself, or keys inside a hive: never taken.
    {"EmptySid", "", tp::MSIRUNMODE_SCHEDULED, false},
    {"SidWithPath", "S-1-5-21-1000-2000-3000-1001\\Environment", tp::MSIRUNMODE_SCHEDULED, false},
    {"DefaultProfile", ".DEFAULT", tp::MSIRUNMODE_SCHEDULED, false},
    {"NotASid", "Administrator", tp::MSIRUNMODE_SCHEDULED, false},
};

class DeferredHiveTest : public InstallPropsTest, public ::testing::WithParamInterface<HiveCase> {};

TEST_P(DeferredHiveTest, SavesAndReadsInTheInstallingUsersHive) {
  const HiveCase& c = GetParam();
  OpenSession({{"ProductCode", kMachineProduct}, {"INSTALL_MODE", "NEW"}});
  // Switches the open session to a deferred action run for this SID in this mode. From here on,
  // properties not saved are read as a deferred action sees them.
  BeginDeferred(c.userSid, c.mode);

  // A property the deferred action cannot see comes from the saved values.
  EXPECT_EQ(is::SetInstallProperty(session_, "INSTALL_MODE", "MIGRATE"), 0u);
  // The place the write is expected in: the user's hive under HKEY_USERS, or the current user's
  // own key.
  const tp::HKEY root = c.userHive ? HKEY_USERS : HKEY_CURRENT_USER;
  const std::string key = c.userHive ? kUserSaved : std::string(is::kSavedPropertiesKey);
  EXPECT_EQ(RegistryValue(root, key, "INSTALL_MODE"), "MIGRATE");
  is::TarniStatus status = 1;
  EXPECT_EQ(Get("INSTALL_MODE", &status), "MIGRATE");
  EXPECT_EQ(status, 0u);
  // Same buffer rule as in immediate mode: capacity 4 for "MIGRATE" holds "MIG" plus the
  // terminator and reports ERROR_MORE_DATA.
  EXPECT_EQ(Get("INSTALL_MODE", &status, 4), "MIG");
  EXPECT_EQ(status, tp::ERROR_MORE_DATA);
  // Not saved: the installer's value (a deferred action sees ProductCode, not the rest).
  EXPECT_EQ(Get("ProductCode", &status), kMachineProduct);
  // AdminUser is set nowhere; an unknown property reads as empty with status 0, not as an error.
  EXPECT_EQ(Get("AdminUser", &status), "");
  EXPECT_EQ(status, 0u);

  // Nothing lands anywhere else: not in HKEY_USERS itself, not in the other place.
  EXPECT_FALSE(KeyExists(HKEY_USERS, "SOFTWARE"));
  EXPECT_FALSE(KeyExists(HKEY_USERS, std::string(kUserSid) + "\\Environment\\SOFTWARE"));
  EXPECT_FALSE(KeyExists(HKEY_USERS, ".DEFAULT\\SOFTWARE"));
  // The store this case did not choose must not hold the value too.
  EXPECT_EQ(RegistryValue(c.userHive ? HKEY_CURRENT_USER : HKEY_USERS,
                          c.userHive ? std::string(is::kSavedPropertiesKey) : kUserSaved, "INSTALL_MODE"),
            "<absent>");
  // Writing for an unloaded SID must not create a key for it under HKEY_USERS.
  EXPECT_FALSE(KeyExists(HKEY_USERS, "S-1-5-21-1000-2000-3000-1002"));  // no hive was made
}

// Test names come out as Table/DeferredHiveTest.SavesAndReadsInTheInstallingUsersHive/<case name>.
INSTANTIATE_TEST_SUITE_P(Table, DeferredHiveTest, ::testing::ValuesIn(kHiveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallPropsTest, DeferredReadNeedsEveryArgument) {
  // An empty property list: the deferred reads below fail on their arguments alone.
  OpenSession({});
  BeginDeferred(kUserSid);
  char buffer[8];
  tp::DWORD count = sizeof buffer;
  // In deferred mode a null name, buffer or count all give RC_MISSING_ARGUMENT.
  EXPECT_EQ(is::GetInstallProperty(session_, nullptr, buffer, &count), is::RC_MISSING_ARGUMENT);
  EXPECT_EQ(is::GetInstallProperty(session_, "X", nullptr, &count), is::RC_MISSING_ARGUMENT);
  EXPECT_EQ(is::GetInstallProperty(session_, "X", buffer, nullptr), is::RC_MISSING_ARGUMENT);
}

// Names and values with blanks, quotes, wildcards, backslashes and multi-byte characters are
// saved and read back byte for byte, each under its own name.
TEST_F(InstallPropsTest, DeferredOddNamesAndValuesRoundTrip) {
  // The session has none of these properties, so each read below can only be answered from the
  // saved values.
  OpenSession({});
  BeginDeferred(kUserSid);
  const std::pair<const char*, const char*> kOdd[] = {
      {"TARN INSTALL DIR", "/opt/velk/Tarn Copy \"01\"/"},
      {"WILD*?", "*.?"},
      {"KEY\\LIKE", "C:\\Program Files\\Velk"},
      {"NOM_\xC3\xA9", "copie \xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
  };
  // All writes come before any read, so a name stored in altered form and colliding with another
  // would show up as a wrong value below.
  for (const auto& [name, value] : kOdd) ASSERT_EQ(is::SetInstallProperty(session_, name, value), 0u) << name;
  for (const auto& [name, value] : kOdd) {
    is::TarniStatus status = 1;
    EXPECT_EQ(Get(name, &status), value) << name;
    EXPECT_EQ(status, 0u);
    // The registry value name is the property name exactly as given, with no escaping.
    EXPECT_EQ(RegistryValue(HKEY_USERS, kUserSaved, name), value);
  }
  // "KEY\\LIKE" stays one value name; writing it must not create a subkey named KEY.
  EXPECT_FALSE(KeyExists(HKEY_USERS, kUserSaved + "\\KEY"));  // a backslash in a value name is no key
}

// ---- feature removal ----------------------------------------------------------------------------

struct FeatureCase {
  const char* name;
  // When true, an Uninstall entry with a DisplayName is written for kMachineProduct before the
  // session opens.
  bool productInstalled;
  tp::INSTALLSTATE request;  // INSTALLSTATE_UNKNOWN: none
  bool removed;
};

// Only an installed product with a request for INSTALLSTATE_ABSENT counts as removal. A local
// request, no request, or a product that is not installed all give false.
const FeatureCase kFeatureCases[] = {
    {"InstalledAndRemoved", true, tp::INSTALLSTATE_ABSENT, true},
    {"InstalledAndKept", true, tp::INSTALLSTATE_LOCAL, false},
    {"InstalledNoRequest", true, tp::INSTALLSTATE_UNKNOWN, false},
    {"NotInstalled", false, tp::INSTALLSTATE_ABSENT, false},
};

class FeatureRemovalTest : public InstallPropsTest, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(FeatureRemovalTest, ImmediateAsksTheInstaller) {
  const FeatureCase& c = GetParam();
  if (c.productInstalled)
    SetRegistryValue(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
                                             kMachineProduct, "DisplayName", "Tarn");
  // The second argument lists the package's features; CLIENT is the only one.
  OpenSession({{"ProductCode", kMachineProduct}}, {"CLIENT"});
  if (c.request != tp::INSTALLSTATE_UNKNOWN) {
    // ASSERT so that a rejected request stops the case before its result is judged.
    ASSERT_EQ(tp::MsiSetFeatureStateA(session_, "CLIENT", c.request), 0u);
  }
  EXPECT_EQ(is::IsFeatureBeingRemoved(session_, "CLIENT"), c.removed);
  // An unknown feature and a null name both answer false rather than failing.
  EXPECT_FALSE(is::IsFeatureBeingRemoved(session_, "NOSUCHFEATURE"));
  EXPECT_FALSE(is::IsFeatureBeingRemoved(session_, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Table, FeatureRemovalTest, ::testing::ValuesIn(kFeatureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallPropsTest, DeferredReadsTheSavedSelection) {
  OpenSession({});
  BeginDeferred(kUserSid);
  // In deferred mode the answer comes from the saved <FEATURE>_SELECT_STATE values. Lower-case
  // "deselected" still counts as removal, and "SELECTED" does not.
  ASSERT_EQ(is::SetInstallProperty(session_, "CLIENT_SELECT_STATE", "deselected"), 0u);
  ASSERT_EQ(is::SetInstallProperty(session_, "SERVER_SELECT_STATE", "SELECTED"), 0u);
  EXPECT_TRUE(is::IsFeatureBeingRemoved(session_, "CLIENT"));
  EXPECT_FALSE(is::IsFeatureBeingRemoved(session_, "SERVER"));
  // With nothing saved for TOOLS the answer is false.
  EXPECT_FALSE(is::IsFeatureBeingRemoved(session_, "TOOLS"));  // nothing saved
}

// ---- copy name and install path -----------------------------------------------------------------

struct CopyCase {
  const char* name;
  PropertyList properties;
  // Expected status of GetCopyNameProperty; copyName is compared only when it is 0.
  is::TarniStatus nameStatus;
  const char* copyName;
  // Expected status of GetCopyInstallPath; path is compared only when it is 0.
  is::TarniStatus pathStatus;
  const char* path;
};

// A "___NotSet___" copy name counts as no name, so the lookup moves on to persistent data. Every
// case whose name lookup fails still gets the path of the installation before copies.
// ProductCodeNamingAnotherKey shows a product code containing "..\\" does not reach another key.
const CopyCase kCopyCases[] = {
    // The property itself.
    {"FromProperty", {{"TARN_COPY_NAME", "TARN01"}}, 0, "TARN01", 0, "/opt/velk/tarn01"},
    // The product's persistent data of the machine, then of the user.
    {"FromMachineData", {{"TARN_COPY_NAME", "___NotSet___"}, {"ProductCode", kMachineProduct}}, 0, "TARN01", 0,
     "/opt/velk/tarn01"},
    {"FromUserData", {{"ProductCode", kUserProduct}}, 0, "TARNUSER", 0, "/home/user/velk/tarnuser"},
    // The copy of the user is not looked for when the installation is for all users.
    {"AdminUserSkipsTheUsersCopy", {{"TARN_COPY_NAME", "TARNUSER"}, {"AdminUser", "1"}}, 0, "TARNUSER",
     is::RC_NO_INSTALL_PATH, ""},
    {"AdminUserOtherValue", {{"TARN_COPY_NAME", "tarnuser"}, {"AdminUser", "0"}}, 0, "tarnuser", 0,
     "/home/user/velk/tarnuser"},
    {"CopyWithoutPath", {{"TARN_COPY_NAME", "TARNBROKEN"}}, 0, "TARNBROKEN", is::RC_NO_INSTALL_PATH, ""},
    {"UnknownCopy", {{"TARN_COPY_NAME", "NOSUCHCOPY"}}, 0, "NOSUCHCOPY", is::RC_NO_INSTALL_PATH, ""},
    // A migration reads the installation before copies, whatever the copy.
    {"Migration", {{"TARN_COPY_NAME", "TARN01"}, {"INSTALL_MODE", "migrate"}}, 0, "TARN01", 0, "/opt/velk/tarn8"},
    // No copy name anywhere: the installation before copies.
    {"NoPersistentData", {{"TARN_COPY_NAME", "___NotSet___"}, {"ProductCode", kUnknownProduct}},
     is::RC_NO_PERSISTENT_DATA, "", 0, "/opt/velk/tarn8"},
    {"PersistentDataWithoutName", {{"ProductCode", kNameless}}, is::RC_COPY_NAME_NOT_FOUND, "", 0, "/opt/velk/tarn8"},
    {"NoProductCode", {}, is::RC_COPY_NAME_NOT_FOUND, "", 0, "/opt/velk/tarn8"},
    {"ProductCodeNamingAnotherKey", {{"ProductCode", "..\\..\\InstalledCopies\\TARN01"}}, is::RC_COPY_NAME_NOT_FOUND,
     "", 0, "/opt/velk/tarn8"},
};

class CopyTest : public InstallPropsTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyTest, NameAndPath) {
  const CopyCase& c = GetParam();
  OpenSession(c.properties);
  // Zeroed, so a failed call leaves an empty string rather than garbage.
  char name[is::kCopyNameCapacity] = {};
  EXPECT_EQ(is::GetCopyNameProperty(session_, name, sizeof name), c.nameStatus);
  if (c.nameStatus == 0) {
    EXPECT_STREQ(name, c.copyName);
  }
  char path[256] = {};
  // Argument order differs from GetCopyNameProperty: buffer, size, then the session.
  EXPECT_EQ(is::GetCopyInstallPath(path, sizeof path, session_), c.pathStatus);
  if (c.pathStatus == 0) {
    EXPECT_STREQ(path, c.path);
  }
  // Successful reads report nothing.
  EXPECT_EQ(SessionLog(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, CopyTest, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallPropsTest, InstallationBeforeCopiesFallsBackToItsV8Path) {
  // Creating the value makes sure the key exists; the next lines then delete the value. The path
  // lookup finds the key without "TARN Path Name" and falls back to TARNV8Path from the fixture.
  SetRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN", "TARN Path Name", "");
  tp::HKEY key = nullptr;
  ASSERT_EQ(tp::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN", 0, tp::KEY_ALL_ACCESS, &key), 0);
  ASSERT_EQ(tp::RegDeleteValue(key, "TARN Path Name"), 0);
  // MIGRATE mode sends the path lookup to the installation before copies.
  OpenSession({{"INSTALL_MODE", "MIGRATE"}});
  char path[64];
  EXPECT_EQ(is::GetCopyInstallPath(path, sizeof path, session_), 0u);
  EXPECT_STREQ(path, "/opt/velk/tarnv8");
  // With the fallback value removed as well, there is no path left. The key handle stays open
  // until this second delete.
  ASSERT_EQ(tp::RegDeleteValue(key, "TARNV8Path"), 0);
  tp::RegCloseKey(key);
  EXPECT_EQ(is::GetCopyInstallPath(path, sizeof path, session_), is::RC_NO_INSTALL_PATH);
}

TEST_F(InstallPropsTest, CopyResultsRefuseShortBuffersAndMissingHandles) {
  OpenSession({{"TARN_COPY_NAME", "TARN01"}});
  char name[6];  // "TARN01" needs 7
  // "TARN01" plus its terminator needs 7 bytes, one more than the buffer holds.
  EXPECT_EQ(is::GetCopyNameProperty(session_, name, sizeof name), is::RC_BUFFER_TOO_SMALL);
  EXPECT_EQ(is::GetCopyNameProperty(session_, nullptr, 10), is::RC_NULL_ARGUMENT);
  char path[17];  // "/opt/velk/tarn01" needs 17: fits once its trailing '/' is gone
  EXPECT_EQ(is::GetCopyInstallPath(path, sizeof path, session_), 0u);
  EXPECT_STREQ(path, "/opt/velk/tarn01");
  // Filled in advance so the check below can prove that a too-small buffer is left as it was, with
  // no partial copy.
  char shortPath[16] = "unchanged";
  EXPECT_EQ(is::GetCopyInstallPath(shortPath, sizeof shortPath, session_), is::RC_BUFFER_TOO_SMALL);
  EXPECT_STREQ(shortPath, "unchanged");
  // A zero session handle gives RC_NO_INSTALL_HANDLE.
  EXPECT_EQ(is::GetCopyInstallPath(path, sizeof path, 0), is::RC_NO_INSTALL_HANDLE);
  // Without a session the property cannot be read: the read's failure counts as no copy name.
  EXPECT_EQ(is::GetCopyNameProperty(0, name, sizeof name), is::RC_COPY_NAME_NOT_FOUND);
}

TEST_F(InstallPropsTest, CopyNameFromSavedPropertyInDeferredAction) {
  OpenSession({{"TARN_COPY_NAME", "TARN01"}});
  // The TARN_COPY_NAME set in the line above is not visible once the session is deferred.
  BeginDeferred(kUserSid);
  char name[is::kCopyNameCapacity];
  // The deferred action sees no TARN_COPY_NAME and no product code: nothing to find...
  EXPECT_EQ(is::GetCopyNameProperty(session_, name, sizeof name), is::RC_COPY_NAME_NOT_FOUND);
  // ... until an earlier action saved it.
  SetRegistryValue(HKEY_USERS, kUserSaved, "TARN_COPY_NAME", "TARNUSER");
  EXPECT_EQ(is::GetCopyNameProperty(session_, name, sizeof name), 0u);
  EXPECT_STREQ(name, "TARNUSER");
  char path[64];
  // The path follows the saved name TARNUSER to the user's copy.
  EXPECT_EQ(is::GetCopyInstallPath(path, sizeof path, session_), 0u);
  EXPECT_STREQ(path, "/home/user/velk/tarnuser");
}

// ---- package version, 64-bit and migration tests ------------------------------------------------

TEST_F(InstallPropsTest, PackageProductVersionFromSessionAndFile) {
  // Builds a package file from the given Property rows and returns its path. The other argument is
  // an empty list.
  const std::string package = BuildPackage({{"ProductVersion", "9.7.0.2"}}, {}, "versioned.msi");
  const std::string bare = BuildPackage({{"ProductName", "Tarn"}}, {}, "bare.msi");
  char version[16];
  EXPECT_EQ(is::GetPackageProductVersion(package.c_str(), version, sizeof version), 0u);
  EXPECT_STREQ(version, "9.7.0.2");
  // A package without ProductVersion passes the installer's ERROR_UNKNOWN_PROPERTY through.
  EXPECT_EQ(is::GetPackageProductVersion(bare.c_str(), version, sizeof version), tp::ERROR_UNKNOWN_PROPERTY);
  EXPECT_EQ(is::GetPackageProductVersion((Root() + "/missing.msi").c_str(), version, sizeof version),
            tp::ERROR_OPEN_FAILED);
  char small[7];
  EXPECT_EQ(is::GetPackageProductVersion(package.c_str(), small, sizeof small), is::RC_BUFFER_TOO_SMALL);

  // Opens the package as a session, so the handle overload below reads the same ProductVersion.
  ASSERT_EQ(tp::MsiOpenPackageA(package.c_str(), &session_), 0u);
  EXPECT_EQ(is::GetPackageProductVersion(session_, version, sizeof version), 0u);
  EXPECT_STREQ(version, "9.7.0.2");
  EXPECT_EQ(is::GetPackageProductVersion(session_, small, sizeof small), is::RC_BUFFER_TOO_SMALL);
  EXPECT_EQ(is::GetPackageProductVersion(session_, nullptr, 10), is::RC_NULL_ARGUMENT);
}

struct FlagCase {
  const char* name;
  const char* property;
  const char* value;  // null: not in the package
  // The predicate under test; each one takes only the session handle.
  bool (*test)(tp::MSIHANDLE);
  bool expected;
};

// The cases show that TARN_64BIT_INSTALL counts only with "Y", while the migration flag accepts
// "y". INSTALL_MODE takes mixed-case "Migrate" but rejects "MIGRATED". MIGRATION_V8 treats
// "___NotSet___" like a missing property.
const FlagCase kFlagCases[] = {
    {"Is64Bit", "TARN_64BIT_INSTALL", "Y", is::IsTarn64BitInstall, true},
    {"Is64BitCaseCounts", "TARN_64BIT_INSTALL", "y", is::IsTarn64BitInstall, false},
    {"Is64BitMissing", "TARN_64BIT_INSTALL", nullptr, is::IsTarn64BitInstall, false},
    {"MigrationTo64Bit", "TARN_32BIT_TO_X64_MIGRATION", "y", is::IsTarn32BitToX64Migration, true},
    {"MigrationTo64BitNo", "TARN_32BIT_TO_X64_MIGRATION", "N", is::IsTarn32BitToX64Migration, false},
    {"MigrateMode", "INSTALL_MODE", "Migrate", is::IsMigrateInstallMode, true},
    {"OtherMode", "INSTALL_MODE", "MIGRATED", is::IsMigrateInstallMode, false},
    {"FromV8", "MIGRATION_V8", "1", is::IsMigrationFromV8, true},
    {"FromV8NotSet", "MIGRATION_V8", "___NotSet___", is::IsMigrationFromV8, false},
    {"FromV8Missing", "MIGRATION_V8", nullptr, is::IsMigrationFromV8, false},
};

class FlagTest : public InstallPropsTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagTest, ReadsTheProperty) {
  const FlagCase& c = GetParam();
  // ProductName keeps the property list non-empty even when the flag is left out.
  PropertyList properties{{"ProductName", "Tarn"}};
  // A null value means the property is left out of the package entirely.
  if (c.value != nullptr) properties.push_back({c.property, c.value});
  OpenSession(properties);
  EXPECT_EQ(c.test(session_), c.expected);
  // Only the 64-bit cases also check the database form of the test.
  if (std::strcmp(c.property, "TARN_64BIT_INSTALL") == 0) {
    // The same answer from the package database, through a query of its Property table.
    const tp::PMSIHANDLE database = tp::MsiGetActiveDatabase(session_);
    EXPECT_EQ(is::IsTarn64BitPackage(database), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FlagTest, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- development environment --------------------------------------------------------------------

const char* const kEnvironmentProperties[] = {
    "p_DotNetFWInstalled",   "p_DotNetFW11Installed", "p_DotNetFW20Installed",  "p_vsnet2003Installed",
    "p_vsnet2005Installed",  "p_vsnet2008Installed",  "VS80_INSTALLDIR",        "VS80_ENVDIR",
    "VS80_VB_INSTALLED",     "p_VS80_VBProdDir",      "VS80_VCSHARP_INSTALLED", "p_VS80_VCSHARPProdDir",
    "VS90_INSTALLDIR",       "VS90_ENVDIR",
};

struct EnvironmentCase {
  const char* name;
  // Registry files imported, in this order, before the session opens.
  std::vector<const char*> fixtures;
  std::vector<std::pair<const char*, const char*>> set;  // every other property stays unset
  std::vector<const char*> saved;                        // saved for the current user as "YES"
  std::vector<std::string> log;
};

// The framework counts only with devenv-framework.reg present. p_DotNetFW11Installed and
// p_DotNetFW20Installed are saved as "YES" just when set to YES, never when NO. A directory
// property is logged only when it is set.
const EnvironmentCase kEnvironmentCases[] = {
    {"NoFramework", {}, {{"p_DotNetFWInstalled", "NO"}, {"p_DotNetFW11Installed", "NO"}, {"p_DotNetFW20Installed", "NO"}},
     {}, {}},
    // Policy keys alone, without the framework's root: no framework.
    {"PolicyWithoutRoot", {"devenv-v11.reg", "devenv-v20.reg"},
     {{"p_DotNetFWInstalled", "NO"}, {"p_DotNetFW11Installed", "NO"}, {"p_DotNetFW20Installed", "NO"}}, {}, {}},
    {"Version11Only", {"devenv-framework.reg", "devenv-v11.reg"},
     {{"p_DotNetFWInstalled", "YES"}, {"p_DotNetFW11Installed", "YES"}, {"p_DotNetFW20Installed", "NO"},
      {"p_vsnet2003Installed", "YES"}, {"p_vsnet2008Installed", "NO"}},
     {"p_DotNetFW11Installed"}, {}},
    {"Version20WithoutStudio", {"devenv-framework.reg", "devenv-v20.reg"},
     {{"p_DotNetFWInstalled", "YES"}, {"p_DotNetFW11Installed", "NO"}, {"p_DotNetFW20Installed", "YES"},
      {"p_vsnet2005Installed", "NO"}, {"p_vsnet2008Installed", "NO"}},
     {"p_DotNetFW20Installed"}, {}},
    {"Version20Studio80WithoutParts", {"devenv-framework.reg", "devenv-v20.reg", "devenv-vs80.reg"},
     {{"p_DotNetFWInstalled", "YES"}, {"p_DotNetFW11Installed", "NO"}, {"p_DotNetFW20Installed", "YES"},
      {"VS80_INSTALLDIR", "/opt/Microsoft Visual Studio 8/Common7/IDE/"}, {"p_vsnet2008Installed", "NO"}},
     {"p_DotNetFW20Installed"},
     {"TRACE_DATA--30: VS80_INSTALLDIR = /opt/Microsoft Visual Studio 8/Common7/IDE/"}},
    {"Version20Studio80WithParts",
     {"devenv-framework.reg", "devenv-v11.reg", "devenv-v20.reg", "devenv-vs80.reg", "devenv-vs80-parts.reg"},
     {{"p_DotNetFWInstalled", "YES"}, {"p_DotNetFW11Installed", "YES"}, {"p_DotNetFW20Installed", "YES"},
      {"p_vsnet2003Installed", "YES"}, {"p_vsnet2005Installed", "YES"},
      {"VS80_INSTALLDIR", "/opt/Microsoft Visual Studio 8/Common7/IDE/"},
      {"VS80_ENVDIR", "/opt/Microsoft Visual Studio 8/Common7/IDE/"}, {"VS80_VB_INSTALLED", "YES"},
      {"p_VS80_VBProdDir", "/opt/Microsoft Visual Studio 8/VB/"}, {"VS80_VCSHARP_INSTALLED", "YES"},
      {"p_VS80_VCSHARPProdDir", "/opt/Microsoft Visual Studio 8/VC#/"}, {"p_vsnet2008Installed", "NO"}},
     {"p_DotNetFW11Installed", "p_DotNetFW20Installed"},
     {"TRACE_DATA--30: VS80_INSTALLDIR = /opt/Microsoft Visual Studio 8/Common7/IDE/",
      "TRACE_DATA--40: VS80_ENVDIR = /opt/Microsoft Visual Studio 8/Common7/IDE/",
      "TRACE_DATA--50: p_VS80_VBProdDir = /opt/Microsoft Visual Studio 8/VB/",
      "TRACE_DATA--70: p_VS80_VCSHARPProdDir = /opt/Microsoft Visual Studio 8/VC#/"}},
    {"Studio90", {"devenv-framework.reg", "devenv-vs90.reg", "devenv-vs90-env.reg"},
     {{"p_DotNetFWInstalled", "YES"}, {"p_DotNetFW11Installed", "NO"}, {"p_DotNetFW20Installed", "NO"},
      {"VS90_INSTALLDIR", "/opt/Microsoft Visual Studio 9.0/Common7/IDE/"},
      {"VS90_ENVDIR", "/opt/Microsoft Visual Studio 9.0/Common7/IDE/"}, {"p_vsnet2008Installed", "YES"}},
     {},
     {"TRACE_DATA--90: VS90_INSTALLDIR = /opt/Microsoft Visual Studio 9.0/Common7/IDE/",
      "TRACE_DATA--100: VS90_ENVDIR = /opt/Microsoft Visual Studio 9.0/Common7/IDE/"}},
    {"Studio90WithoutEnvironment", {"devenv-framework.reg", "devenv-vs90.reg"},
     {{"p_DotNetFWInstalled", "YES"}, {"p_DotNetFW11Installed", "NO"}, {"p_DotNetFW20Installed", "NO"},
      {"VS90_INSTALLDIR", "/opt/Microsoft Visual Studio 9.0/Common7/IDE/"}, {"p_vsnet2008Installed", "NO"}},
     {},
     {"TRACE_DATA--90: VS90_INSTALLDIR = /opt/Microsoft Visual Studio 9.0/Common7/IDE/"}},
};

// Derives from InstallerSessionTest, not InstallPropsTest, so installprops.reg is not imported and
// only the case's fixtures shape the registry.
class EnvironmentTest : public InstallerSessionTest, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(EnvironmentTest, PropertiesSavedValuesAndLog) {
  const EnvironmentCase& c = GetParam();
  // Imports happen before OpenSession, so detection sees the whole layout.
  for (const char* fixture : c.fixtures) Import(fixture);
  OpenSession({{"ProductName", "Tarn"}});
  EXPECT_EQ(is::DetectDevelopmentEnvironment(session_), 0u);
  // A property missing from c.set is expected to read empty, which checks that detection sets
  // nothing extra.
  for (const char* property : kEnvironmentProperties) {
    std::string expected;
    for (const auto& [name, value] : c.set)
      if (std::strcmp(name, property) == 0) expected = value;
    EXPECT_EQ(SessionProperty(property), expected) << property;
  }
  // Only these two are ever saved. No user SID is set, so they land under HKEY_CURRENT_USER.
  for (const char* property : {"p_DotNetFW11Installed", "p_DotNetFW20Installed"}) {
    bool saved = false;
    for (const char* name : c.saved) saved = saved || std::strcmp(name, property) == 0;
    EXPECT_EQ(RegistryValue(HKEY_CURRENT_USER, is::kSavedPropertiesKey, property), saved ? "YES" : "<absent>")
        << property;
  }
  std::string log;
  // An empty c.log gives an empty expected log, so any stray line fails the case.
  for (const std::string& line : c.log) log += "[Info] 1: " + line + "\n";
  EXPECT_EQ(SessionLog(), log);
}

INSTANTIATE_TEST_SUITE_P(Table, EnvironmentTest, ::testing::ValuesIn(kEnvironmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory that cannot be read (longer than any directory the detection takes) is logged as an
// error with the read's status, and its property stays unset.
TEST_F(InstallPropsTest, UnreadableDirectoryIsLoggedAsError) {
  Import("devenv-framework.reg");
  Import("devenv-v20.reg");
  // The one-character prefix plus 70000 characters makes a directory value the detection cannot
  // read.
  SetRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\VisualStudio\\8.0", "InstallDir",
                   "/" + std::string(70000, 'd'));
  SetRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\VisualStudio\\9.0", "InstallDir",
                   "/" + std::string(70000, 'e'));
  OpenSession({});
  EXPECT_EQ(is::DetectDevelopmentEnvironment(session_), 0u);
  EXPECT_EQ(SessionProperty("VS80_INSTALLDIR"), "");
  EXPECT_EQ(SessionProperty("VS90_INSTALLDIR"), "");
  // An unreadable 9.0 directory leaves the 2008 flag at NO even though its key exists.
  EXPECT_EQ(SessionProperty("p_vsnet2008Installed"), "NO");
  EXPECT_EQ(SessionLog(), "[Info] 1: TRACE_ERROR--35: rc = 234\n[Info] 1: TRACE_ERROR--95: rc = 234\n");
}

}  // namespace
