// The exported instance and service lists and lookups: over the machine of profile_scenarios.h
// they list what the walk lists, with the walk's failures turned into the codes callers compare
// against, and they check their arguments before touching the registry.
#include "genreg/instsvcinfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "osse/diag/ecf.h"
#include "profile_scenarios.h"
#include "test_root.h"

using namespace profiles;

namespace {

// The walk's failure lines as the exported list reports them.
std::vector<std::string> Reported(std::vector<std::string> lines, std::uint32_t code) {
  for (auto& line : lines)
    if (line[0] == '!') line = Code(code);
  return lines;
}

// A text the exported functions take as `char*`.
struct Text {
  explicit Text(const char* s) : value(s == nullptr ? "" : s), null(s == nullptr) {}
  char* get() { return null ? nullptr : value.data(); }
  std::string value;
  bool null;
};

class ExportedInstanceList : public ::testing::TestWithParam<Scenario> {
 protected:
  tarn::test::TempPlatformRoot root_;
};

// Both forms of the open (the four-argument one is the update utility's) give the same list.
TEST_P(ExportedInstanceList, ListsTheWalksInstancesWithListCodes) {
  const Scenario& s = GetParam();
  Prepare(s.changes.c_str(), s.remoteMachine, s.clusterNode);
  for (const bool fourArguments : {false, true}) {
    SCOPED_TRACE(fourArguments ? "four-argument open" : "three-argument open");
    Text type(s.listType);
    void* handle = nullptr;
    const std::uint32_t rc = fourArguments ? ossOpenInstanceList(type.get(), &handle, true, s.use64)
                                           : ossOpenInstanceList(type.get(), &handle, s.use64);
    ASSERT_EQ(rc, 0u);
    ASSERT_NE(handle, nullptr);
    const auto lines = Drain<void, OSSInstanceInfo_t>(handle, ossGetNextInstance, ossCloseInstanceList, s.use64);
    EXPECT_EQ(lines, Reported(s.expected, ECF_GENREG_FAILURE_WHEN_GETTING_NEXT_INSTANCE));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixture, ExportedInstanceList, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

class ExportedServiceList : public ::testing::TestWithParam<ServiceScenario> {
 protected:
  tarn::test::TempPlatformRoot root_;
};

TEST_P(ExportedServiceList, ListsTheWalksServicesInBothViews) {
  Prepare(GetParam().changes, false, false);
  for (const bool use64 : {false, true}) {
    SCOPED_TRACE(use64 ? "64-bit view" : "default view");
    void* handle = nullptr;
    ASSERT_EQ(ossOpenServiceList(&handle, use64), 0u);
    EXPECT_EQ((Drain<void, OSSServiceInfo_t>(handle, ossGetNextService, ossCloseServiceList, use64)),
              GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixture, ExportedServiceList, ::testing::ValuesIn(kServiceScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

class ExportedInstanceLookup : public ::testing::TestWithParam<LookupCase> {
 protected:
  tarn::test::TempPlatformRoot root_;
};

// What the walk does not find is ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO; without a copy name
// the five-argument form answers as the six-argument one.
TEST_P(ExportedInstanceLookup, FindsWhatTheWalkFinds) {
  const LookupCase& c = GetParam();
  Prepare("", true, true);
  const std::uint32_t expected = c.rc == 0 ? 0 : ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO;
  Text type(c.listType), name(c.instance), copy(c.copy);
  OSSInstanceInfo_t record{};
  ASSERT_EQ(ossGetInstanceInfo(type.get(), c.version, name.get(), copy.get(), &record, false), expected);
  if (expected == 0) {
    EXPECT_STREQ(record.instanceName, c.found);
  }
  if (c.copy == nullptr) {
    OSSInstanceInfo_t other{};
    ASSERT_EQ(ossGetInstanceInfo(type.get(), c.version, name.get(), &other, true), expected);
    if (expected == 0) {
      EXPECT_EQ(std::memcmp(&record, &other, sizeof record), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixture, ExportedInstanceLookup, ::testing::ValuesIn(kLookups),
                         [](const auto& info) { return std::string(info.param.name); });

struct ServiceLookupCase {
  const char* name;
  const char* service;
  std::uint64_t version;
  const char* installPath;
  const char* copy;
  std::uint32_t rc;
  const char* foundCopy;  // the copy of the entry found, when rc is 0
};

const ServiceLookupCase kServiceLookups[] = {
    {"TarnByInstallPath", "TARN", 0, "/opt/velk/copyb", nullptr, 0, "COPYB"},
    {"DasByName", "DAS", 0, nullptr, nullptr, 0, "COPYB"},
    {"FirstOfAnyName", nullptr, 0, nullptr, nullptr, 0, "COPYA"},
    {"ByVersion", nullptr, 0x0008000200050000ull, nullptr, nullptr, 0, ""},
    {"ByCopy", "TARN", 0x00090007000001B9ull, nullptr, "COPYB", 0, "COPYB"},
    {"PreCopyRootByEmptyCopy", "TARN", 0, nullptr, "", 0, ""},
    {"VersionOfAnotherCopy", "TARN", 0x0009000500030064ull, nullptr, "COPYB", ECF_GENREG_FAILED_TO_GET_SERVICE_INFO, nullptr},
    {"InstallPathWithTrailingBackslash", "TARN", 0, "/opt/velk/copyb\\", nullptr, ECF_GENREG_FAILED_TO_GET_SERVICE_INFO,
     nullptr},
    // Names are compared exactly.
    {"NameInLowerCase", "tarn", 0, nullptr, nullptr, ECF_GENREG_FAILED_TO_GET_SERVICE_INFO, nullptr},
};

void PrintTo(const ServiceLookupCase& c, std::ostream* os) { *os << c.name; }

class ExportedServiceLookup : public ::testing::TestWithParam<ServiceLookupCase> {
 protected:
  tarn::test::TempPlatformRoot root_;
};

TEST_P(ExportedServiceLookup, FindsTheFirstMatch) {
  const ServiceLookupCase& c = GetParam();
  Prepare("", false, false);
  Text name(c.service), path(c.installPath), copy(c.copy);
  for (const bool use64 : {false, true}) {
    OSSServiceInfo_t record{};
    ASSERT_EQ(ossGetServiceInfo(name.get(), c.version, path.get(), copy.get(), &record, use64), c.rc) << use64;
    if (c.rc == 0) {
      EXPECT_STREQ(record.copyName, c.foundCopy);
    }
    if (c.copy == nullptr) {
      OSSServiceInfo_t other{};
      ASSERT_EQ(ossGetServiceInfo(name.get(), c.version, path.get(), &other, use64), c.rc) << use64;
      if (c.rc == 0) {
        EXPECT_EQ(std::memcmp(&record, &other, sizeof record), 0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixture, ExportedServiceLookup, ::testing::ValuesIn(kServiceLookups),
                         [](const auto& info) { return std::string(info.param.name); });

class InstanceServiceCalls : public ::testing::Test {
 protected:
  tarn::test::TempPlatformRoot root_;
};

// Every call checks its arguments before it touches the registry, and the writers change
// nothing: the lists read the same afterwards.
TEST_F(InstanceServiceCalls, RefusedArgumentsAndUnsupportedWriters) {
  Prepare("", false, false);
  char tarn[] = "TARN", lower[] = "tarn", das[] = "DAS", name[] = "TARN1";
  OSSInstanceInfo_t instance{};
  OSSServiceInfo_t service{};
  std::strcpy(instance.instanceName, "NEWINST");
  std::strcpy(instance.service, "TARN");
  std::strcpy(service.name, "TARN");
  void* handle = reinterpret_cast<void*>(0x1);
  void* const untouched = handle;
  struct Case {
    const char* call;
    std::function<std::uint32_t()> run;
    std::uint32_t rc;
  };
  const Case cases[] = {
      {"open null type", [&] { return ossOpenInstanceList(nullptr, &handle, false); },
       ECF_GENREG_SERVICENAME_PARAMETER_IS_NULL},
      {"open null type, four arguments", [&] { return ossOpenInstanceList(nullptr, &handle, false, false); },
       ECF_GENREG_SERVICENAME_PARAMETER_IS_NULL},
      {"open lower-case type", [&] { return ossOpenInstanceList(lower, &handle, false); }, ECF_GENREG_OPEN_LIST_FAILURE},
      {"open null handle", [&] { return ossOpenInstanceList(tarn, nullptr, false); }, ECF_GENREG_INVALID_GLOB_REG_HANDLE},
      {"next null handle", [&] { return ossGetNextInstance(nullptr, &instance, false); },
       ECF_GENREG_INVALID_GLOB_REG_HANDLE},
      {"next null record", [&] { return ossGetNextInstance(handle, nullptr, false); },
       ECF_GENREG_INSTANCE_INFO_POINTER_IS_NULL},
      {"close null handle", [&] { return ossCloseInstanceList(nullptr); }, ECF_GENREG_INVALID_GLOB_REG_HANDLE},
      {"instance lookup null record", [&] { return ossGetInstanceInfo(tarn, 0, name, nullptr, nullptr, false); },
       ECF_GENREG_INSTANCE_INFO_POINTER_IS_NULL},
      {"instance lookup null record, no copy", [&] { return ossGetInstanceInfo(tarn, 0, name, nullptr, false); },
       ECF_GENREG_INSTANCE_INFO_POINTER_IS_NULL},
      {"service open null handle", [&] { return ossOpenServiceList(nullptr, false); }, ECF_GENREG_INVALID_GLOB_REG_HANDLE},
      {"service next null handle", [&] { return ossGetNextService(nullptr, &service, false); },
       ECF_GENREG_INVALID_GLOB_REG_HANDLE},
      {"service next null record", [&] { return ossGetNextService(handle, nullptr, false); },
       ECF_GENREG_SERVICE_INFO_POINTER_IS_NULL},
      {"service close null handle", [&] { return ossCloseServiceList(nullptr); }, ECF_GENREG_INVALID_GLOB_REG_HANDLE},
      {"service lookup null record", [&] { return ossGetServiceInfo(tarn, 0, nullptr, nullptr, nullptr, false); },
       ECF_GENREG_SERVICE_INFO_POINTER_IS_NULL},
      {"service lookup null record, no copy", [&] { return ossGetServiceInfo(tarn, 0, nullptr, nullptr, false); },
       ECF_GENREG_SERVICE_INFO_POINTER_IS_NULL},
      {"set instance null", [&] { return ossSetInstanceInfo(nullptr); }, ECF_GENREG_INSTANCE_INFO_POINTER_IS_NULL},
      {"set service null", [&] { return ossSetServiceInfo(nullptr); }, ECF_GENREG_SERVICE_INFO_POINTER_IS_NULL},
      {"set instance", [&] { return ossSetInstanceInfo(&instance); }, ECF_NOT_SUPPORTED},
      {"set service", [&] { return ossSetServiceInfo(&service); }, ECF_NOT_SUPPORTED},
      {"remove instance", [&] { return ossRemoveInstanceInfo(tarn, 0, name); }, ECF_NOT_SUPPORTED},
      {"remove administration server", [&] { return ossRemoveInstanceInfo(das, 0, name); }, ECF_NOT_SUPPORTED},
      {"remove service", [&] { return ossRemoveServiceInfo(tarn, 0x00090007000001B9ull); }, ECF_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.rc) << c.call;
    EXPECT_EQ(handle, untouched) << c.call << ": a refused open stores no handle";
  }
  OSSInstanceInfo_t found{};
  EXPECT_EQ(ossGetInstanceInfo(tarn, 0, name, &found, false), 0u) << "the removed instance is still there";
  char newName[] = "NEWINST";
  EXPECT_EQ(ossGetInstanceInfo(tarn, 0, newName, &found, false), ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO)
      << "the set instance is not there";
}

// A record handed out holds its texts and zero bytes after them, never what a previous, longer
// name left in the library's buffers: TARN5 comes after TARN3REM and TARN4CLU.
TEST_F(InstanceServiceCalls, RecordsHoldNothingPastTheirTexts) {
  Prepare("", true, true);
  char tarn[] = "TARN";
  void* handle = nullptr;
  ASSERT_EQ(ossOpenInstanceList(tarn, &handle, false), 0u);
  OSSInstanceInfo_t record;
  int records = 0;
  for (std::memset(&record, 0, sizeof record); ossGetNextInstance(handle, &record, false) == 0;
       std::memset(&record, 0, sizeof record)) {
    ++records;
    const std::pair<const char*, std::size_t> fields[] = {
        {record.instanceName, sizeof record.instanceName}, {record.service, sizeof record.service},
        {record.instancePath, sizeof record.instancePath}, {record.usage, sizeof record.usage},
        {record.installPath, sizeof record.installPath},   {record.remoteProfile, sizeof record.remoteProfile},
        {record.comment, sizeof record.comment},           {record.copyName, sizeof record.copyName}};
    for (const auto& [field, size] : fields) {
      const std::size_t length = strnlen(field, size);
      ASSERT_LT(length, size) << record.instanceName << ": a text without its terminator";
      for (std::size_t i = length; i < size; ++i)
        ASSERT_EQ(field[i], '\0') << record.instanceName << ": byte " << i << " of a field of " << size;
    }
  }
  EXPECT_EQ(records, 7);
  EXPECT_EQ(ossCloseInstanceList(handle), 0u);
}

// Without the product's registry key no list opens, no handle is stored, and lookups fail.
TEST_F(InstanceServiceCalls, NothingInstalled) {
  char tarn[] = "TARN", das[] = "DAS", name[] = "TARN1";
  for (char* type : {tarn, das}) {
    void* handle = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(ossOpenInstanceList(type, &handle, false), ECF_GENREG_SERVICE_DOESNT_EXIST) << type;
    EXPECT_EQ(handle, reinterpret_cast<void*>(0x1)) << type;
  }
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(ossOpenServiceList(&handle, false), ECF_GENREG_OPEN_LIST_FAILURE);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));
  OSSInstanceInfo_t instance{};
  EXPECT_EQ(ossGetInstanceInfo(tarn, 0, name, &instance, false), ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO);
  OSSServiceInfo_t service{};
  EXPECT_EQ(ossGetServiceInfo(tarn, 0, nullptr, &service, false), ECF_GENREG_FAILED_TO_GET_SERVICE_INFO);
}

// A lookup stops at the first failure of its walk, even one of an instance it does not want
// (the walk cannot tell whether a failing instance was the one asked for): with NODE2
// unreachable, TARN5, listed after the remote TARN3REM, is not found, while TARN2 before it is.
TEST_F(InstanceServiceCalls, LookupReportsAFailureOnItsWay) {
  Prepare("", false, true);
  char before[] = "TARN2", after[] = "TARN5";
  OSSInstanceInfo_t record{};
  EXPECT_EQ(ossGetInstanceInfo(nullptr, 0, before, &record, false), 0u);
  EXPECT_EQ(ossGetInstanceInfo(nullptr, 0, after, &record, false), ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO);
}

// A wanted name longer than any record holds finds nothing, not the instance its first 63
// characters name.
TEST_F(InstanceServiceCalls, LookupOfANameTooLongForARecord) {
  const std::string name63(63, 'N');
  Prepare(("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\INSTALLEDCOPIES\\COPYB\\PROFILES\\" + name63 + "]\n").c_str(),
          true, true);
  OSSInstanceInfo_t record{};
  std::string wanted = name63;
  ASSERT_EQ(ossGetInstanceInfo(nullptr, 0, wanted.data(), &record, false), 0u);
  EXPECT_EQ(record.instanceName, name63);
  for (const std::size_t length : {64u, 70u}) {
    wanted = name63 + std::string(length - 63, 'X');
    EXPECT_EQ(ossGetInstanceInfo(nullptr, 0, wanted.data(), &record, false), ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO)
        << length;
  }
}

// A walk that meets an instance whose copy lost its version fails that call and stays there, so
// that a caller who goes on meets the same failure rather than a list with holes.
TEST_F(InstanceServiceCalls, CopyWithoutVersionFailsTheCallAndStaysThere) {
  Prepare("[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\INSTALLEDCOPIES\\COPYB\\CurrentVersion]\n", true, true);
  char tarn[] = "TARN";
  void* handle = nullptr;
  ASSERT_EQ(ossOpenInstanceList(tarn, &handle, false), 0u);
  OSSInstanceInfo_t record{};
  // The version is read before anything else of the instance, and the call does not move on.
  EXPECT_EQ(ossGetNextInstance(handle, &record, false), ECF_GENREG_FAILURE_WHEN_GETTING_NEXT_INSTANCE);
  EXPECT_EQ(ossGetNextInstance(handle, &record, false), ECF_GENREG_FAILURE_WHEN_GETTING_NEXT_INSTANCE);
  EXPECT_EQ(ossCloseInstanceList(handle), 0u);
}

}  // namespace
