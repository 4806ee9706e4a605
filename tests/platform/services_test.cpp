// The service control manager over the service keys of a temporary platform root, laid out by
// fixtures/services.reg.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/regfile.h"
#include "platform/services.h"
#include "platform/winerror.h"
#include "test_root.h"

namespace platform = tarn::platform;
using namespace tarn::platform;

namespace {

// Each test runs with its own fixture object, so SetUp imports the services fixture into a new
// root_, and any change a test makes to a service key is gone by the next test.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegFileError error;
    // A fatal assertion in SetUp skips the test body, so no test runs against a half-imported
    // tree; the RegFileError text says what the import rejected.
    ASSERT_TRUE(ImportRegFile(std::string(TARN_FIXTURE_DIR) + "/services.reg", &error)) << error.ToString();
  }
  void TearDown() override {
    // Only handles that passed through Keep are in the list, and null is never among them, so no
    // CloseServiceHandle(nullptr) happens here. HandlesAreValidated shows that such a call fails
    // with ERROR_INVALID_HANDLE. Handles opened without Keep must be closed by the test itself.
    for (SC_HANDLE h : handles_) CloseServiceHandle(h);
  }
  // Handles are closed at the end of the test, whatever it asserted.
  SC_HANDLE Keep(SC_HANDLE h) {
    // A failed open still returns nullptr to the caller, so its ASSERT_NE or EXPECT_EQ sees the
    // failure.
    if (h != nullptr) handles_.push_back(h);
    return h;
  }
  // Every call opens a new manager handle. Service therefore opens a manager for each service it
  // opens, and both handles stay open until TearDown.
  SC_HANDLE Manager(DWORD access = SC_MANAGER_ALL_ACCESS) { return Keep(OpenSCManagerA(nullptr, nullptr, access)); }
  SC_HANDLE Service(const char* name, DWORD access) { return Keep(OpenServiceA(Manager(), name, access)); }

  // The configuration through a buffer of the size asked for.
  bool Query(SC_HANDLE service, std::vector<unsigned char>* buffer) {
    DWORD needed = 0;
    // This is the size probe. A null buffer of size 0 must fail with ERROR_INSUFFICIENT_BUFFER and
    // set needed. Success here, or any other error, makes Query report false.
    if (QueryServiceConfigA(service, nullptr, 0, &needed)) return false;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    // The buffer gets exactly the reported size, so the second call also checks that this size is
    // enough.
    buffer->assign(needed, 0);
    return QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer->data()), needed, &needed) != 0;
  }
  // The string pointers in the structure point into the same buffer, so the buffer must outlive
  // the returned reference.
  static const QUERY_SERVICE_CONFIGA& Config(const std::vector<unsigned char>& buffer) {
    return *reinterpret_cast<const QUERY_SERVICE_CONFIGA*>(buffer.data());
  }
  static std::string List(const char* list) {  // "a\0b\0\0" as "a|b|"
    std::string out;
    // An empty list, whose first byte is already '\0', gives "". That is how the fixture rows
    // spell a service with no dependencies.
    for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) out += std::string(p) + "|";
    return out;
  }

  // TearDown runs before the members are destroyed, so every kept handle is closed while the root
  // still exists.
  tarn::test::TempPlatformRoot root_;
  std::vector<SC_HANDLE> handles_;
};

struct QueryCase {
  const char* name;
  const char* lookup;  // the name asked for
  // These are raw numbers as the key stores them. For TARN1, 0x10 and 2 are the values that other
  // tests compare with SERVICE_WIN32_OWN_PROCESS and SERVICE_AUTO_START.
  DWORD type, start, errorControl;
  const char* image;
  const char* account;
  const char* display;
  const char* group;
  const char* dependencies;  // as List gives them
};

// Lookups ignore letter case ("tarn1" finds TARN1). An absent account, group or dependency list
// comes back as an empty string, not as a null pointer.
const QueryCase kQueryCases[] = {
    {"AutoStartWithAccount", "TARN1", 0x10, 2, 1, "/opt/velk/tarn/bin/tarnsvc TARN1", ".\\tarnadmin",
     "Tarn - TARNCOPY1 - TARN1", "", ""},
    {"LowerCaseName", "tarn1", 0x10, 2, 1, "/opt/velk/tarn/bin/tarnsvc TARN1", ".\\tarnadmin",
     "Tarn - TARNCOPY1 - TARN1", "", ""},
    // No display name: the service's own name, as created (not as asked).
    {"DisabledWithoutDisplayName", "tarndas", 0x10, 4, 1, "/opt/velk/tarn/bin/tarndas", "", "TARNDAS", "", ""},
    {"DefaultsAndDependencies", "Spooler", 0x10, 3, 1, "/usr/sbin/spoold", "", "Spooler", "SpoolerGroup", "RPC|HTTP|"},
};

class ServiceQuery : public ServicesTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ServiceQuery, ReadsTheServiceKey) {
  const QueryCase& c = GetParam();
  // SERVICE_QUERY_CONFIG alone is enough for QueryServiceConfigA, as the access table below also
  // checks.
  SC_HANDLE service = Service(c.lookup, SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr) << GetLastError();
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Query(service, &buffer)) << GetLastError();
  const QUERY_SERVICE_CONFIGA& config = Config(buffer);
  EXPECT_EQ(config.dwServiceType, c.type);
  EXPECT_EQ(config.dwStartType, c.start);
  EXPECT_EQ(config.dwErrorControl, c.errorControl);
  EXPECT_STREQ(config.lpBinaryPathName, c.image);
  EXPECT_STREQ(config.lpServiceStartName, c.account);
  EXPECT_STREQ(config.lpDisplayName, c.display);
  EXPECT_STREQ(config.lpLoadOrderGroup, c.group);
  EXPECT_EQ(List(config.lpDependencies), c.dependencies);
  // No fixture service has a tag, so the tag is expected to be 0 in every row.
  EXPECT_EQ(config.dwTagId, 0u);
  // Every string lies inside the caller's buffer.
  for (const char* p : {config.lpBinaryPathName, config.lpLoadOrderGroup, config.lpDependencies,
                        config.lpServiceStartName, config.lpDisplayName}) {
    // An empty string must also point inside the buffer, not to storage elsewhere, because the
    // same range check applies to it.
    const auto* at = reinterpret_cast<const unsigned char*>(p);
    // at + strlen(p) is the address of the terminator. For example, in a 200-byte buffer a
    // 5-character text at offset 190 ends at 195, which is below 200. The check also rejects text
    // placed over the fixed structure at the start.
    EXPECT_TRUE(at >= buffer.data() + sizeof config && at + std::strlen(p) < buffer.data() + buffer.size());
  }
}

// The generator turns each row's name into the test's suffix, so names must stay unique and use
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Fixture, ServiceQuery, ::testing::ValuesIn(kQueryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A buffer one byte short must fail and report the same size, and it must not be written at all.
// The 0xAB fill would show any partial write.
TEST_F(ServicesTest, ShortBufferGivesTheSizeAndLeavesTheBufferAlone) {
  SC_HANDLE service = Service("TARN1", SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr);
  DWORD needed = 0;
  ASSERT_FALSE(QueryServiceConfigA(service, nullptr, 0, &needed));
  ASSERT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<unsigned char> buffer(needed, 0xAB);
  DWORD again = 0;
  EXPECT_FALSE(QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data()), needed - 1, &again));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(again, needed);
  for (unsigned char b : buffer) ASSERT_EQ(b, 0xAB);
  // After the failed call the unchanged buffer of exactly needed bytes succeeds. The earlier
  // failure left no state behind.
  EXPECT_TRUE(QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data()), needed, &again));
}

struct OpenCase {
  const char* name;
  const char* service;
  DWORD error;
};

// kLongName is defined before kOpenCases in this translation unit, so it is built first and the
// c_str pointer stored in the TooLong row stays valid for the whole run.
const std::string kLongName(256, 'S');  // one more than a key name may have

// Apart from Missing, every row is a name that could reach outside a single service key. All of
// them are refused before any key is looked up, with ERROR_INVALID_NAME.
const OpenCase kOpenCases[] = {
    {"Missing", "NOSUCH", ERROR_SERVICE_DOES_NOT_EXIST},
    // A name must not reach another key: the services key itself, a subkey, a key above.
    {"Empty", "", ERROR_INVALID_NAME},
    {"Null", nullptr, ERROR_INVALID_NAME},
    {"Backslash", "TARN1\\Parameters", ERROR_INVALID_NAME},
    {"Parent", "..\\Control", ERROR_INVALID_NAME},
    {"Slash", "TARN1/x", ERROR_INVALID_NAME},
    {"TooLong", kLongName.c_str(), ERROR_INVALID_NAME},
};

class ServiceOpen : public ServicesTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ServiceOpen, Refuses) {
  // Clearing the code first means the expected error must come from OpenServiceA and not from
  // something SetUp left behind.
  SetLastError(0);
  // The Null row passes nullptr as the name itself.
  EXPECT_EQ(OpenServiceA(Manager(), GetParam().service, SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Names, ServiceOpen, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each call against the rights of its handle: granted only by the right it needs (or a generic
// right that maps to it).
enum class Call { Query, Change, Delete, Stop, Pause, Interrogate, UserControl };

struct AccessCase {
  const char* name;
  DWORD access;
  Call call;
  bool allowed;
};

// Generic rights map to specific ones. SC_GENERIC_READ grants query but not change,
// SC_GENERIC_WRITE grants change, SC_GENERIC_EXECUTE grants stop and SC_GENERIC_ALL grants delete.
// DeleteWithAllButDelete shows that every other right together still does not allow a delete.
const AccessCase kAccessCases[] = {
    {"QueryWithQueryConfig", SERVICE_QUERY_CONFIG, Call::Query, true},
    {"QueryWithChangeConfig", SERVICE_CHANGE_CONFIG, Call::Query, false},
    {"QueryWithGenericRead", SC_GENERIC_READ, Call::Query, true},
    {"ChangeWithChangeConfig", SERVICE_CHANGE_CONFIG, Call::Change, true},
    {"ChangeWithQueryConfig", SERVICE_QUERY_CONFIG, Call::Change, false},
    {"ChangeWithGenericRead", SC_GENERIC_READ, Call::Change, false},
    {"ChangeWithGenericWrite", SC_GENERIC_WRITE, Call::Change, true},
    {"DeleteWithDelete", SERVICE_DELETE, Call::Delete, true},
    {"DeleteWithAllButDelete", SERVICE_ALL_ACCESS & ~SERVICE_DELETE, Call::Delete, false},
    {"StopWithStop", SERVICE_STOP, Call::Stop, true},
    {"StopWithQueryStatus", SERVICE_QUERY_STATUS, Call::Stop, false},
    {"StopWithGenericExecute", SC_GENERIC_EXECUTE, Call::Stop, true},
    {"PauseWithStop", SERVICE_STOP, Call::Pause, false},
    {"PauseWithPauseContinue", SERVICE_PAUSE_CONTINUE, Call::Pause, true},
    {"InterrogateWithInterrogate", SERVICE_INTERROGATE, Call::Interrogate, true},
    {"InterrogateWithStop", SERVICE_STOP, Call::Interrogate, false},
    {"UserControlWithUserDefined", SERVICE_USER_DEFINED_CONTROL, Call::UserControl, true},
    {"UserControlWithStop", SERVICE_STOP, Call::UserControl, false},
    {"AnythingWithGenericAll", SC_GENERIC_ALL, Call::Delete, true},
};

class ServiceAccess : public ServicesTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(ServiceAccess, ChecksTheRightOfEachCall) {
  const AccessCase& c = GetParam();
  SC_HANDLE service = Service("TARN1", c.access);
  ASSERT_NE(service, nullptr) << GetLastError();
  // Reset so that ERROR_ACCESS_DENIED, or its absence, comes from the call under test.
  SetLastError(0);
  BOOL ok = 0;
  SERVICE_STATUS status{};
  switch (c.call) {
    case Call::Query: {
      // 4096 bytes are taken to hold TARN1's whole configuration, so an allowed query succeeds in
      // a single call.
      std::vector<unsigned char> buffer(4096);
      DWORD needed = 0;
      ok = QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data()), 4096, &needed);
      break;
    }
    case Call::Change:
      // Only the start type changes, to disabled; SERVICE_NO_CHANGE and the nulls keep everything
      // else.
      ok = ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr);
      break;
    case Call::Delete: ok = DeleteService(service); break;
    case Call::Stop: ok = ControlService(service, SERVICE_CONTROL_STOP, &status); break;
    case Call::Pause: ok = ControlService(service, SERVICE_CONTROL_PAUSE, &status); break;
    case Call::Interrogate: ok = ControlService(service, SERVICE_CONTROL_INTERROGATE, &status); break;
    // 200 is a user control code. UnknownControlIsInvalid shows that 127 and 256 on either side of
    // it are rejected.
    case Call::UserControl: ok = ControlService(service, 200, &status); break;
  }
  // This depends on enumerator order: Stop, Pause, Interrogate and UserControl are declared after
  // Query, Change and Delete. Reordering the enum would silently misroute the checks.
  const bool control = c.call >= Call::Stop;
  if (!c.allowed) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  } else if (control) {
    // Allowed, but nothing runs: the control finds the service stopped.
    EXPECT_FALSE(ok);
    // An allowed control on a stopped service still fails, but with ERROR_SERVICE_NOT_ACTIVE
    // rather than access denied.
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // The status is filled even though the call failed.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  } else {
    EXPECT_TRUE(ok) << GetLastError();
  }
}

INSTANTIATE_TEST_SUITE_P(Rights, ServiceAccess, ::testing::ValuesIn(kAccessCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServicesTest, UnknownControlIsInvalid) {
  // SERVICE_ALL_ACCESS rules out a rights failure, so ERROR_INVALID_PARAMETER can only come from
  // the control code.
  SC_HANDLE service = Service("TARN1", SERVICE_ALL_ACCESS);
  SERVICE_STATUS status{};
  for (DWORD control : {0u, 5u, 127u, 256u}) {
    EXPECT_FALSE(ControlService(service, control, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << control;
  }
}

// A running service, as the stand-in keeps it: started, interrogated, refused the controls it
// does not accept, stopped; and its state is a value of its key that another handle (or a .reg
// file) sees.
struct RunningCase {
  const char* name;
  DWORD control;
  bool ok;
  // This is checked only when ok is false; the 0 in the success rows is never compared.
  DWORD error;  // when not ok
  // The state is expected both in the status that ControlService fills and in what a separate
  // handle queries afterwards.
  DWORD stateAfter;
};

const RunningCase kRunningCases[] = {
    {"StopStops", SERVICE_CONTROL_STOP, true, 0, SERVICE_STOPPED},
    {"InterrogateAnswersRunning", SERVICE_CONTROL_INTERROGATE, true, 0, SERVICE_RUNNING},
    {"PauseIsNotAccepted", SERVICE_CONTROL_PAUSE, false, ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},
    {"UserControlIsNotAccepted", 200, false, ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},
};

class ServiceRunning : public ServicesTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(ServiceRunning, ControlsOfARunningService) {
  const RunningCase& c = GetParam();
  SC_HANDLE service = Service("TARN1", SERVICE_ALL_ACCESS);
  // TARN1 is auto-start and not disabled, so it starts. A running service accepts only stop and
  // interrogate, as the rows show.
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  SERVICE_STATUS status {};
  SetLastError(0);
  // ControlService returns a BOOL, so it is compared as nonzero against the row's bool.
  EXPECT_EQ(ControlService(service, c.control, &status) != 0, c.ok);
  if (!c.ok) {
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(status.dwCurrentState, c.stateAfter);
  SERVICE_STATUS seen {};
  // A new manager, a lower-case name and only SERVICE_QUERY_STATUS are used. The state has to be
  // read back from the key, because this handle shares nothing with the one that sent the control.
  ASSERT_TRUE(QueryServiceStatus(Service("tarn1", SERVICE_QUERY_STATUS), &seen)) << GetLastError();
  EXPECT_EQ(seen.dwCurrentState, c.stateAfter);
}

INSTANTIATE_TEST_SUITE_P(Controls, ServiceRunning, ::testing::ValuesIn(kRunningCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServicesTest, StartRefusesARunningADisabledAndAnUnrightedService) {
  SC_HANDLE service = Service("TARN1", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  // The order matters: TARN1 must already be running from the line above for the second start to
  // fail with ERROR_SERVICE_ALREADY_RUNNING.
  EXPECT_FALSE(StartServiceA(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  // tarndas has start type 4 in the fixture, which the query table expects for it.
  EXPECT_FALSE(StartServiceA(Service("tarndas", SERVICE_ALL_ACCESS), 0, nullptr));  // disabled
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
  // Each right is checked on its own. SERVICE_QUERY_STATUS does not allow a start, and
  // SERVICE_START does not allow a status query.
  EXPECT_FALSE(StartServiceA(Service("Spooler", SERVICE_QUERY_STATUS), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SERVICE_STATUS status {};
  EXPECT_FALSE(QueryServiceStatus(Service("Spooler", SERVICE_START), &status));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(QueryServiceStatus(Service("Spooler", SERVICE_QUERY_STATUS), &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // Spooler was never started, so it is stopped and accepts no controls.
  EXPECT_EQ(status.dwControlsAccepted, 0u);
}

TEST_F(ServicesTest, ARegFileLaysOutARunningService) {
  HKEY key = nullptr;
  // KEY_SET_VALUE is the only right RegSetValueEx needs.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Spooler", 0, KEY_SET_VALUE, &key), 0);
  const DWORD running = SERVICE_RUNNING;
  // The state is written straight into the key, as a .reg file could, as a 4-byte REG_DWORD.
  // Spooler counts as running without StartServiceA ever being called.
  ASSERT_EQ(RegSetValueEx(key, SERVICE_STAND_IN_STATE_VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&running),
                          sizeof running),
            0);
  RegCloseKey(key);
  SERVICE_STATUS status {};
  ASSERT_TRUE(ControlService(Service("Spooler", SERVICE_STOP), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // A new handle again, so the stopped state written by the first stop is read from the key.
  EXPECT_FALSE(ControlService(Service("Spooler", SERVICE_STOP), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

// A manager finds the services of the machine as they are when it asks, not as they were when
// it was opened: the Services key deleted and made again meanwhile, or made only after the open.
TEST_F(ServicesTest, ManagerSeesTheServicesKeyAsItIsNow) {
  SC_HANDLE manager = Manager();
  // The kept handle stays open while the whole Services tree is deleted underneath it.
  ASSERT_NE(Keep(OpenServiceA(manager, "TARN1", SERVICE_QUERY_CONFIG)), nullptr);
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services"), 0);
  // The same manager now finds nothing. It did not keep its own copy of the services it saw when
  // opened.
  EXPECT_EQ(OpenServiceA(manager, "TARN1", SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SC_HANDLE other = Manager();  // opened while there is no Services key at all
  // CreateServiceA through the first manager makes the Services key again. A null display name is
  // passed, so it defaults to the name as created.
  ASSERT_NE(Keep(CreateServiceA(manager, "TARN9", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "/opt/velk/tarn/bin/tarnsvc TARN9", nullptr,
                                nullptr, nullptr, nullptr, nullptr)),
            nullptr);
  // Both managers see the new service: the one opened before the delete and the one opened while
  // no key existed. Each is looked up as "tarn9", yet the display name stays "TARN9".
  for (SC_HANDLE m : {manager, other}) {
    SC_HANDLE service = Keep(OpenServiceA(m, "tarn9", SERVICE_QUERY_CONFIG));
    ASSERT_NE(service, nullptr);
    std::vector<unsigned char> buffer;
    ASSERT_TRUE(Query(service, &buffer));
    EXPECT_EQ(Config(buffer).dwStartType, SERVICE_AUTO_START);
    EXPECT_STREQ(Config(buffer).lpDisplayName, "TARN9");
  }
}

// Texts of every length come back whole: shorter and longer than the first buffer the
// configuration is read into, and exactly its size with and without the terminator.
TEST_F(ServicesTest, ConfigurationTextsOfEveryLength) {
  // Both rights are needed because each round changes the configuration and then reads it back.
  SC_HANDLE service = Service("TARN1", SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
  // Each length goes into both texts. With 511 and 512, the text fills 512 bytes with and without
  // its terminator.
  for (const std::size_t length : {1u, 510u, 511u, 512u, 513u, 4000u}) {
    // The image always starts with "/" and totals length characters: 1 gives "/", 4000 gives "/"
    // followed by 3999 'i'.
    const std::string image = "/" + std::string(length - 1, 'i');
    const std::string account = std::string(length, 'a');
    // Only the image and the account are given. The null password and other nulls leave the rest
    // as it was.
    ASSERT_TRUE(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, image.c_str(),
                                     nullptr, nullptr, nullptr, account.c_str(), nullptr, nullptr))
        << length;
    std::vector<unsigned char> buffer;
    ASSERT_TRUE(Query(service, &buffer)) << length;
    // One side is a std::string, so EXPECT_EQ compares contents, not pointers.
    EXPECT_EQ(Config(buffer).lpBinaryPathName, image) << length;
    EXPECT_EQ(Config(buffer).lpServiceStartName, account) << length;
  }
}

// Value names are found whatever their letter case, and a number stored as anything but a
// 4-byte REG_DWORD is damage the query reports rather than a start type it makes up.
TEST_F(ServicesTest, ConfigurationValuesIgnoreCaseAndRefuseDamagedNumbers) {
  HKEY key = nullptr;
  // The key is made directly through the registry, not by CreateServiceA, so the value names keep
  // the odd case they are written with.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Odd", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  const DWORD disabled = SERVICE_DISABLED;
  ASSERT_EQ(RegSetValueEx(key, "start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&disabled), sizeof disabled), 0);
  // The 5 bytes are "/odd" plus its terminator.
  ASSERT_EQ(RegSetValueEx(key, "IMAGEPATH", 0, REG_SZ, reinterpret_cast<const BYTE*>("/odd"), 5), 0);
  SC_HANDLE service = Service("Odd", SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr);
  std::vector<unsigned char> buffer;
  // Only Start and ImagePath exist, and the query must still succeed with every other value
  // missing.
  ASSERT_TRUE(Query(service, &buffer)) << GetLastError();
  EXPECT_EQ(Config(buffer).dwStartType, SERVICE_DISABLED);
  EXPECT_STREQ(Config(buffer).lpBinaryPathName, "/odd");

  for (const DWORD type : {static_cast<DWORD>(REG_SZ), static_cast<DWORD>(REG_BINARY)}) {
    // Writing "Start" replaces the lower-case "start" value, which the test relies on. Each write
    // is also 3 bytes, not 4, and of a type other than REG_DWORD.
    ASSERT_EQ(RegSetValueEx(key, "Start", 0, type, reinterpret_cast<const BYTE*>("2\0\0"), 3), 0);
    DWORD needed = 0;
    // Even the size probe fails with ERROR_INVALID_DATA rather than ERROR_INSUFFICIENT_BUFFER, so
    // the damage is found before any size is reported.
    EXPECT_FALSE(QueryServiceConfigA(service, nullptr, 0, &needed)) << type;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA)) << type;
  }
  RegCloseKey(key);
}

TEST_F(ServicesTest, ChangeKeepsWhatIsNotGiven) {
  SC_HANDLE service = Service("TARN1", SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
  // Only the start type, the account and a password are given. The image, display name and type
  // must survive unchanged.
  ASSERT_TRUE(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, ".\\other", "secret", nullptr));
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Query(service, &buffer));
  EXPECT_EQ(Config(buffer).dwStartType, SERVICE_DISABLED);
  EXPECT_STREQ(Config(buffer).lpServiceStartName, ".\\other");
  EXPECT_STREQ(Config(buffer).lpBinaryPathName, "/opt/velk/tarn/bin/tarnsvc TARN1");
  EXPECT_STREQ(Config(buffer).lpDisplayName, "Tarn - TARNCOPY1 - TARN1");
  EXPECT_EQ(Config(buffer).dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  // The password is not kept anywhere in the key.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TARN1", 0, KEY_READ, &key), 0);
  // Enumeration stops at the first nonzero return from RegEnumValue.
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[512];
    // Both sizes are reset on every pass, because RegEnumValue overwrites them with the lengths it
    // returned.
    DWORD nameSize = sizeof name, dataSize = sizeof data, type = 0;
    if (RegEnumValue(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != 0) break;
    // The raw bytes of every value are searched, whatever their type, so the password would be
    // found in any value, not just the string ones.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), dataSize).find("secret"), std::string::npos) << name;
  }
  RegCloseKey(key);
}

struct BadSettingsCase {
  const char* name;
  DWORD type, start, errorControl;
  bool tag;
  const char* display;
  DWORD error;
};

// Start type 5 and error control 4 are out of range, and 0x40 is not a known type. Asking for a
// tag is refused. "spooler" matches Spooler's display name in another case, and "TARNDAS" is
// another service's own name.
const BadSettingsCase kBadSettings[] = {
    {"StartTypeFive", SERVICE_NO_CHANGE, 5, SERVICE_NO_CHANGE, false, nullptr, ERROR_INVALID_PARAMETER},
    {"ErrorControlFour", SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, 4, false, nullptr, ERROR_INVALID_PARAMETER},
    {"TypeUnknown", 0x40, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, false, nullptr, ERROR_INVALID_PARAMETER},
    {"Tag", SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, true, nullptr, ERROR_INVALID_PARAMETER},
    {"DisplayNameOfAnother", SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, false, "spooler",
     ERROR_DUPLICATE_SERVICE_NAME},
    {"DisplayNameIsAnothersName", SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, false, "TARNDAS",
     ERROR_DUPLICATE_SERVICE_NAME},
};

class ServiceBadChange : public ServicesTest, public ::testing::WithParamInterface<BadSettingsCase> {};

TEST_P(ServiceBadChange, RefusesAndChangesNothing) {
  const BadSettingsCase& c = GetParam();
  SC_HANDLE service = Service("TARN1", SERVICE_ALL_ACCESS);
  DWORD tag = 0;
  // "/changed" is passed in every row, so if a refused call applied anything at all, the image
  // check below would show it.
  EXPECT_FALSE(ChangeServiceConfigA(service, c.type, c.start, c.errorControl, "/changed", nullptr, c.tag ? &tag : nullptr,
                                    nullptr, nullptr, nullptr, c.display));
  EXPECT_EQ(GetLastError(), c.error);
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Query(service, &buffer));
  EXPECT_STREQ(Config(buffer).lpBinaryPathName, "/opt/velk/tarn/bin/tarnsvc TARN1");
  EXPECT_EQ(Config(buffer).dwStartType, SERVICE_AUTO_START);
}

INSTANTIATE_TEST_SUITE_P(Settings, ServiceBadChange, ::testing::ValuesIn(kBadSettings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServicesTest, ItsOwnDisplayNameMayBeSetAgain) {
  SC_HANDLE service = Service("TARN1", SERVICE_CHANGE_CONFIG);
  // Matching its own display name in another case is not a duplicate, unlike "spooler" in
  // DisplayNameOfAnother.
  EXPECT_TRUE(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, "tarn - tarncopy1 - tarn1"))
      << GetLastError();
}

TEST_F(ServicesTest, CreateWritesTheKeyAndReadsBack) {
  // A null account is passed, and the dependencies are a double-terminated list.
  SC_HANDLE service = Keep(CreateServiceA(Manager(), "TARN2", "Tarn - TARNCOPY2 - TARN2", SERVICE_ALL_ACCESS,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                          "/opt/velk/tarn2/bin/tarnsvc TARN2", nullptr, nullptr, "TARN1\0TARNDAS\0",
                                          nullptr, nullptr));
  ASSERT_NE(service, nullptr) << GetLastError();
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Query(service, &buffer));
  EXPECT_EQ(Config(buffer).dwStartType, SERVICE_AUTO_START);
  EXPECT_STREQ(Config(buffer).lpServiceStartName, "LocalSystem");  // an own-process service's default
  EXPECT_EQ(List(Config(buffer).lpDependencies), "TARN1|TARNDAS|");
  // Another process would find it: it is a plain registry key.
  HKEY key = nullptr;
  // The key is opened as "tarn2" because registry key names ignore case, just as service names do.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\tarn2", 0, KEY_READ, &key), 0);
  char image[256];
  DWORD size = sizeof image, type = 0;
  // size goes in as the 256-byte capacity and comes back as the stored length.
  ASSERT_EQ(RegQueryValueEx(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(image), &size), 0);
  EXPECT_STREQ(image, "/opt/velk/tarn2/bin/tarnsvc TARN2");
  RegCloseKey(key);
  // A new manager finds the created service too, not just the handle that created it.
  EXPECT_NE(Service("TARN2", SERVICE_QUERY_CONFIG), nullptr);
}

struct CreateCase {
  const char* name;
  DWORD managerAccess;
  const char* service;
  const char* display;
  const char* image;
  DWORD startType;
  DWORD error;
};

// Rows in order: a manager without SC_MANAGER_CREATE_SERVICE is refused with access denied.
// "tarn1" clashes with TARN1 in another case. A name may not equal another service's display name.
// The display name clashes with TARN1's in another case. A backslash is refused as in the open
// cases. A missing program is refused. Start type 5 is out of range.
const CreateCase kCreateRefusals[] = {
    {"ManagerWithoutCreateRight", SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE, "NEW", nullptr, "/x", 3,
     ERROR_ACCESS_DENIED},
    {"NameInUse", SC_MANAGER_ALL_ACCESS, "tarn1", nullptr, "/x", 3, ERROR_SERVICE_EXISTS},
    {"NameIsAnothersDisplayName", SC_MANAGER_ALL_ACCESS, "Tarn - TARNCOPY1 - TARN1", nullptr, "/x", 3,
     ERROR_DUPLICATE_SERVICE_NAME},
    {"DisplayNameInUse", SC_MANAGER_ALL_ACCESS, "NEW", "TARN - tarncopy1 - TARN1", "/x", 3, ERROR_DUPLICATE_SERVICE_NAME},
    {"NameWithBackslash", SC_MANAGER_ALL_ACCESS, "TARN1\\Sub", nullptr, "/x", 3, ERROR_INVALID_NAME},
    {"NoProgram", SC_MANAGER_ALL_ACCESS, "NEW", nullptr, nullptr, 3, ERROR_INVALID_PARAMETER},
    {"StartTypeFive", SC_MANAGER_ALL_ACCESS, "NEW", nullptr, "/x", 5, ERROR_INVALID_PARAMETER},
};

class ServiceCreate : public ServicesTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(ServiceCreate, RefusesAndCreatesNothing) {
  const CreateCase& c = GetParam();
  SetLastError(0);
  // The result goes through Keep so that a create which wrongly succeeds is still closed in
  // TearDown.
  EXPECT_EQ(Keep(CreateServiceA(Manager(c.managerAccess), c.service, c.display, SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, c.startType, SERVICE_ERROR_NORMAL, c.image, nullptr,
                                nullptr, nullptr, nullptr, nullptr)),
            nullptr);
  EXPECT_EQ(GetLastError(), c.error);
  HKEY key = nullptr;
  // This looks only for NEW, the name that four of the rows try to create.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\NEW", 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

INSTANTIATE_TEST_SUITE_P(Refusals, ServiceCreate, ::testing::ValuesIn(kCreateRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServicesTest, DeleteRemovesTheKeyAndMarksOtherHandles) {
  SC_HANDLE first = Service("TARN1", SERVICE_ALL_ACCESS);
  SC_HANDLE second = Service("TARN1", SERVICE_ALL_ACCESS);
  // Deleting through the first handle removes the key at once, so a new open fails straight away.
  ASSERT_TRUE(DeleteService(first)) << GetLastError();
  EXPECT_EQ(OpenServiceA(Manager(), "TARN1", SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  std::vector<unsigned char> buffer(4096);
  DWORD needed = 0;
  // The 4096-byte buffer rules out ERROR_INSUFFICIENT_BUFFER, so the error can only come from the
  // deletion.
  EXPECT_FALSE(QueryServiceConfigA(second, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data()), 4096, &needed));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // The second handle stays open but refuses every further call with
  // ERROR_SERVICE_MARKED_FOR_DELETE, including a second delete.
  EXPECT_FALSE(DeleteService(second));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(ChangeServiceConfigA(second, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // The other services stay.
  EXPECT_NE(Service("TARNDAS", SERVICE_QUERY_CONFIG), nullptr);
}

TEST_F(ServicesTest, HandlesAreValidated) {
  // These handles are not kept, because the test closes them itself and then tries again. Kept
  // handles would be closed a second time in TearDown.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceA(manager, "TARN1", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  // A manager is not a service, nor the other way round.
  EXPECT_EQ(OpenServiceA(service, "TARN1", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeleteService(reinterpret_cast<SC_HANDLE>(manager)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Both closes succeed. From here on the two values refer to nothing.
  ASSERT_TRUE(CloseServiceHandle(service));
  ASSERT_TRUE(CloseServiceHandle(manager));
  // Closed handles.
  EXPECT_FALSE(CloseServiceHandle(service));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A closed manager is as invalid as a closed service.
  EXPECT_EQ(OpenServiceA(manager, "TARN1", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A null handle fails in the same way as a closed one.
  EXPECT_FALSE(CloseServiceHandle(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServicesTest, DatabaseOtherThanTheActiveOneDoesNotExist) {
  // The database name ignores case: "servicesactive" is accepted. ServicesFailed shows that any
  // other name fails with ERROR_DATABASE_DOES_NOT_EXIST.
  EXPECT_NE(Keep(OpenSCManagerA(nullptr, "servicesactive", SC_MANAGER_CONNECT)), nullptr);
  EXPECT_EQ(OpenSCManagerA(nullptr, "ServicesFailed", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
}

TEST_F(ServicesTest, AnotherMachinesServices) {
  // mkdir fails if the directory already exists, so machines must not be present in the new root.
  // Both directories are made before the connect below, which the test expects to succeed.
  ASSERT_EQ(::mkdir((root_.path() + "/machines").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root_.path() + "/machines/NODE2").c_str(), 0700), 0);
  HKEY remote = nullptr, key = nullptr;
  ASSERT_EQ(RegConnectRegistry("NODE2", HKEY_LOCAL_MACHINE, &remote), 0);
  DWORD disposition = 0;
  // The REMOTESVC key is left without any values, yet it still opens as a service below.
  ASSERT_EQ(RegCreateKeyEx(remote, "SYSTEM\\CurrentControlSet\\Services\\REMOTESVC", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, &disposition),
            0);
  RegCloseKey(key);
  RegCloseKey(remote);

  // The literal is \\NODE2. The UNC form reaches the same machine that the plain "NODE2" reached
  // in RegConnectRegistry.
  SC_HANDLE node2 = Keep(OpenSCManagerA("\\\\NODE2", nullptr, SC_MANAGER_CONNECT));
  ASSERT_NE(node2, nullptr) << GetLastError();
  EXPECT_NE(Keep(OpenServiceA(node2, "REMOTESVC", SERVICE_QUERY_CONFIG)), nullptr);
  // Each machine sees only its own services: TARN1 is not on NODE2, and REMOTESVC is not on the
  // local machine.
  EXPECT_EQ(OpenServiceA(node2, "TARN1", SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(OpenServiceA(Manager(), "REMOTESVC", SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  // An unknown machine fails with ERROR_BAD_NETPATH at the manager open, before any service is
  // looked up.
  EXPECT_EQ(OpenSCManagerA("NOSUCHNODE", nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
}

}  // namespace
