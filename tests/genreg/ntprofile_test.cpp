// The instance and service walks over the Windows profile registry of a temporary platform root
// (the machine and scenarios of profile_scenarios.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "genreg/ntprofile.h"
#include "osse/diag/ecf.h"
#include "platform/registry.h"
#include "profile_scenarios.h"
#include "test_root.h"

namespace pf = tarn::platform;
using namespace genregnt;
using namespace profiles;

namespace {

// Each test gets a fresh temporary platform root in root_, built before SetUp runs, and SetUp then
// loads the fixture with the scenario's changes on top of it.
class ProfileWalk : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override { Prepare(GetParam().changes.c_str(), GetParam().remoteMachine, GetParam().clusterNode); }

 public:
  // Static so the non-parameterized tests can load the same fixture; every caller holds a
  // TempPlatformRoot member, which exists before the test body runs.
  static void Prepare(const char* changes, bool remoteMachine, bool clusterNode) {
    profiles::Prepare(changes, remoteMachine, clusterNode);
  }
  tarn::test::TempPlatformRoot root_;
};

TEST_P(ProfileWalk, ListsInstancesInOrder) {
  const Scenario& s = GetParam();
  InstanceWalk* walk = nullptr;
  // Drain closes the walk itself, so a successful open needs no separate close here.
  ASSERT_EQ(NTOpenInstanceList(&walk, s.listType, s.use64), 0u);
  // Drain turns failed calls into "!code" rows and keeps going, so an error partway through shows
  // up as an expected row and does not end the list.
  const auto lines = Drain<InstanceWalk, OSSInstanceInfo_t>(walk, NTGetNextInstance, NTCloseInstanceList, s.use64);
  EXPECT_EQ(lines, s.expected);
}

INSTANTIATE_TEST_SUITE_P(Fixture, ProfileWalk, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

class ProfileRegistry : public ::testing::Test {
 protected:
  tarn::test::TempPlatformRoot root_;
};

TEST_F(ProfileRegistry, NothingInstalledOpensNoList) {
  // A non-null sentinel shows that a failed open sets the out pointer to null rather than leaving
  // it as it was.
  InstanceWalk* walk = reinterpret_cast<InstanceWalk*>(0x1);
  // Prepare is never called, so the root holds no keys and both kinds of list report the service
  // missing.
  EXPECT_EQ(NTOpenInstanceList(&walk, "TARN", false), ECF_GENREG_SERVICE_DOESNT_EXIST);
  EXPECT_EQ(walk, nullptr);
  ServiceWalk* services = nullptr;
  EXPECT_EQ(NTOpenServiceList(&services, false), ECF_GENREG_SERVICE_DOESNT_EXIST);
}

TEST_F(ProfileRegistry, ListTypesAreExact) {
  ProfileWalk::Prepare("", false, false);
  // Opening a list accepts only the exact names: lower case, empty and a trailing space all fail,
  // while NTGetInstanceInfo treats any type other than "TARN" as DAS (see kLookups).
  for (const char* type : {"tarn", "das", "", "TARN "}) {
    InstanceWalk* walk = nullptr;
    EXPECT_EQ(NTOpenInstanceList(&walk, type, false), ECF_GENREG_OPEN_LIST_FAILURE) << type;
  }
}

TEST_F(ProfileRegistry, CopyWithoutProfilesOfTheKindGivesNoList) {
  // Only COPYB has administration servers; without them no DAS list opens.
  ProfileWalk::Prepare("[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\INSTALLEDCOPIES\\COPYB\\DAS_PROFILES]\n", false, false);
  InstanceWalk* walk = nullptr;
  EXPECT_EQ(NTOpenInstanceList(&walk, "DAS", false), ECF_GENREG_SERVICE_DOESNT_EXIST);
}


class ServiceWalkTest : public ::testing::TestWithParam<ServiceScenario> {
 protected:
  tarn::test::TempPlatformRoot root_;
};

TEST_P(ServiceWalkTest, ListsServicesInOrder) {
  ProfileWalk::Prepare(GetParam().changes, false, false);
  ServiceWalk* walk = nullptr;
  ASSERT_EQ(NTOpenServiceList(&walk, false), 0u);
  // The extra parentheses stop the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((Drain<ServiceWalk, OSSServiceInfo_t>(walk, NTGetNextService, NTCloseServiceList, false)),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Fixture, ServiceWalkTest, ::testing::ValuesIn(kServiceScenarios),
                         [](const auto& info) { return std::string(info.param.name); });


class InstanceLookup : public ::testing::TestWithParam<LookupCase> {
 protected:
  tarn::test::TempPlatformRoot root_;
};

TEST_P(InstanceLookup, FindsTheFirstMatch) {
  const LookupCase& c = GetParam();
  // A remote machine and cluster database are both present, so every instance of the fixture can
  // be looked up.
  ProfileWalk::Prepare("", true, true);
  OSSInstanceInfo_t record{};
  ASSERT_EQ(NTGetInstanceInfo(c.listType, c.version, c.instance, c.copy, &record, false), c.rc);
  if (c.rc == 0) {
    // found is checked only when the case expects success; it is null otherwise.
    EXPECT_STREQ(record.instanceName, c.found);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixture, InstanceLookup, ::testing::ValuesIn(kLookups),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileRegistry, ServiceLookup) {
  ProfileWalk::Prepare("", false, false);
  OSSServiceInfo_t record{};
  // A lookup by install path selects COPYB, and a DAS lookup with neither path nor copy also lands
  // on COPYB.
  ASSERT_EQ(NTGetServiceInfo("TARN", 0, "/opt/velk/copyb", nullptr, &record, false), 0u);
  EXPECT_STREQ(record.copyName, "COPYB");
  ASSERT_EQ(NTGetServiceInfo("DAS", 0, nullptr, nullptr, &record, false), 0u);
  EXPECT_STREQ(record.copyName, "COPYB");
  // 0x0009000500030064 is COPYA's version (kCopyA), so pairing it with COPYB matches no service
  // and gives EOF.
  EXPECT_EQ(NTGetServiceInfo("TARN", 0x0009000500030064ull, nullptr, "COPYB", &record, false), ECF_GENREG_EOF);
}

TEST_F(ProfileRegistry, InstallPathLosesOneTrailingBackslash) {
  // The C++ literal puts four backslashes in the .reg text, and .reg escaping stores two of them.
  // GetTarnPath drops one, so the result is "/opt/two\".
  ProfileWalk::Prepare("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\INSTALLEDCOPIES\\COPYA]\n"
                       "\"TARN Path Name\"=\"/opt/two\\\\\\\\\"\n",
                       false, false);
  char path[260];
  ASSERT_EQ(GetTarnPath("COPYB", path, false), 0u);
  EXPECT_STREQ(path, "/opt/velk/copyb");
  ASSERT_EQ(GetTarnPath("COPYA", path, false), 0u);
  EXPECT_STREQ(path, "/opt/two\\");
  // An unknown copy returns 2, and path is not checked afterwards.
  EXPECT_EQ(GetTarnPath("NOSUCH", path, false), 2u);
  // An empty copy name gives the pre-copy root's install path, the one kOld lists.
  EXPECT_EQ(GetTarnPath("", path, false), 0u);
  EXPECT_STREQ(path, "/opt/velk/tarn8");
}

}  // namespace
