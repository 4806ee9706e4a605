// The install-action decision: the version comparison, every case of the decision over copies of
// registry fixtures and packages built with the installer stand-in, the version read from a
// running installation, packages that cannot be read, and the process-wide product keyword
// (the previous lookup's, empty in a fresh process, whole when two threads decide at once).
#include "install/productaction.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "install/installedprod.h"
#include "install_fixture.h"
#include "product_fixture.h"

namespace tarn::isupport {
namespace {

// ---- CompareVersions -----------------------------------------------------------------------

struct CompareCase {
  const char* name;
  const char* a;
  const char* b;
  int result;
};
void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class CompareVersionsTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareVersionsTest, OrdersByTheFirstThreeThenTheFourthPart) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(CompareVersions(c.a, c.b), c.result);
  // The order is antisymmetric.
  EXPECT_EQ(CompareVersions(c.b, c.a), -c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompareVersionsTest,
    ::testing::Values(CompareCase{"OnlyTheFourthSmaller", "9.7.0.1", "9.7.0.2", -2},
                      CompareCase{"OnlyTheFourthGreater", "9.7.0.3", "9.7.0.2", 2},
                      CompareCase{"ThirdDecidesOverFourth", "9.7.1", "9.7.0.5", 1},
                      CompareCase{"MissingPartsAreZero", "9.7", "9.7.0.0", 0},
                      CompareCase{"FirstDecidesAsNumbers", "10.0", "9.9", 1},
                      CompareCase{"SecondDecides", "9.6.9.9", "9.7", -1},
                      CompareCase{"EmptyIsZero", "", "0.0.0.0", 0},
                      CompareCase{"NullIsEmpty", nullptr, "0", 0},
                      CompareCase{"EmptyBelowAnyVersion", "", "0.0.0.1", -2},
                      CompareCase{"LineEndsSeparate", "9.7\r\n1", "9.7.1.0", 0},
                      CompareCase{"TrailingLineEnd", "9.7.0.0\n", "9.7", 0},
                      CompareCase{"AFifthPartIsIgnored", "9.7.0.0.5", "9.7.0.0.9", 0},
                      CompareCase{"LeadingDigitsOfEachPart", "9a.7b.1c", "9.7.1", 0},
                      CompareCase{"APartWithoutDigitsIsZero", "x.7", "0.7", 0},
                      CompareCase{"ARunOfPointsIsOneSeparator", "9..7", "9.7", 0},
                      CompareCase{"HugeNumbersHeldAtTheTop", "99999999999.0", "2147483647", 0},
                      CompareCase{"HugeAboveLarge", "99999999999", "2147483646", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- DecideProductAction -------------------------------------------------------------------

enum class Package { kBuilt, kGarbage, kMissing };

struct DecideCase {
  const char* name;
  const char* copy;
  const char* shortName;
  std::int32_t variant;      // set on the copy before deciding
  Package package;
  const char* version;       // of the built package
  std::uint32_t action;
  std::uint32_t qualifier;
  const char* installed;     // the version compared against
  const char* packageVersion;
  std::vector<const char*> preCopyLevels = {};  // level files of the pre-copy installation
};
void PrintTo(const DecideCase& c, std::ostream* os) { *os << c.name; }

class DecideTest : public test::InstallRegistryTest {
 protected:
  void SetUp() override {
    Import("decide.reg");
    test::LayOutLevelFiles(Root() + "/opt/decide", {"ESE", "WSE"});
    test::LayOutLevelFiles(Root() + "/opt/secondfirst", {"WSE", "RTCL"});
    test::LayOutLevelFiles(Root() + "/opt/secondonly", {"WSE"});
    packages_ = Root() + "/packages";
  }
  // The package file the decision opens for `shortName`.
  std::string PackagePath(const char* shortName) const {
    const InstalledProd product(shortName, nullptr, nullptr);
    return packages_ + "/" + product.Record()->packageName;
  }
  std::string packages_;
};

class DecideCaseTest : public DecideTest, public ::testing::WithParamInterface<DecideCase> {};

const std::string kLongVersion63 = "9.7.1.0." + std::string(55, '0');
const std::string kLongVersion64 = kLongVersion63 + "0";

TEST_P(DecideCaseTest, GivesTheActionOfItsCase) {
  const DecideCase& c = GetParam();
  if (!c.preCopyLevels.empty()) {
    test::LayOutLevelFiles(Root() + "/sqllib", {});
    for (const char* level : c.preCopyLevels) test::LayOutLevelFiles(Root() + "/sqllib", {level});
  }
  switch (c.package) {
    case Package::kBuilt:
      test::BuildPackage(PackagePath(c.shortName), c.version);
      break;
    case Package::kGarbage: {
      std::filesystem::create_directories(packages_);
      std::ofstream(PackagePath(c.shortName)) << "no package: a text file under its name\n";
      break;
    }
    case Package::kMissing:
      break;
  }
  InstallCopy copy(c.copy, false, false);
  ASSERT_FALSE(copy.IsFailed());
  copy.SetPackageVariant(c.variant);
  std::uint32_t action = 0xDEAD, qualifier = 0xBEEF;
  ProductActionDetails details;
  ASSERT_EQ(DecideProductAction(&copy, c.shortName, packages_.c_str(), 0, &action, &qualifier,
                                &details),
            0u);
  EXPECT_EQ(action, c.action) << std::hex << action;
  EXPECT_EQ(qualifier, c.qualifier) << std::hex << qualifier;
  EXPECT_STREQ(details.installedVersion, c.installed);
  EXPECT_STREQ(details.packageVersion, c.packageVersion);
  EXPECT_EQ(details.packageRead, c.package != Package::kMissing && c.package != Package::kGarbage &&
                                     !copy.IsPreCopy());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecideCaseTest,
    ::testing::Values(
        // Variant 0, an older package.
        DecideCase{"OlderPackageVariant0", "DECIDE", "CLIENT", 0, Package::kBuilt, "9.5.0.0",
                   0x11, 0, "9.7.0.0", "9.5.0.0"},
        // Variant 1, not detected, same version, not an extender: stop.
        DecideCase{"SameVersionUndetectedVariant1", "DECIDE", "CLIENT", 1, Package::kBuilt,
                   "9.7.0.0", 0, 0x10, "9.7.0.0", "9.7.0.0"},
        DecideCase{"SameVersionUndetectedStopsBeforeTheFirstListed", "SECONDFIRST", "CLIENT", 1,
                   Package::kBuilt, "9.7.0.0", 0, 0x10, "9.7.0.0", "9.7.0.0"},
        // ... an extender goes on, here to the first listed product found under its second code.
        DecideCase{"SameVersionExtenderGoesOn", "SECONDFIRST", "SPATIAL", 1, Package::kBuilt,
                   "9.7.0.0", 0x1010000, 0, "9.7.0.0", "9.7.0.0"},
        // The first listed product found under its second code.
        DecideCase{"FirstListedSecondCodeSeveralProducts", "SECONDFIRST", "CLIENT", 0,
                   Package::kBuilt, "9.8.0.0", 0x1010000, 0, "9.7.0.0", "9.8.0.0"},
        DecideCase{"FirstListedSecondCodeOneProduct", "SECONDONLY", "CLIENT", 0, Package::kBuilt,
                   "9.8.0.0", 0x110000, 0, "0.0.0.0", "9.8.0.0"},
        // The copy's variant 0x100.
        DecideCase{"VariantThirdCode", "DECIDE", "CLIENT", 0x100, Package::kBuilt, "9.8.0.0",
                   0x1010000, 0, "9.7.0.0", "9.8.0.0"},
        // Detected under its first code, same version (the product's own version).
        DecideCase{"DetectedSameVersion", "DECIDE", "ESE", 0, Package::kBuilt, "9.7.1.0",
                   0x10000000, 0, "9.7.1.0", "9.7.1.0"},
        DecideCase{"OlderPackageVariant1", "DECIDE", "CLIENT", 1, Package::kBuilt, "9.6.0.0",
                   0x101, 0, "9.7.0.0", "9.6.0.0"},
        DecideCase{"DetectedNewerPackage", "DECIDE", "ESE", 0, Package::kBuilt, "9.8.0.0", 0, 1,
                   "9.7.1.0", "9.8.0.0"},
        DecideCase{"SameVersionExtenderVariant1", "DECIDE", "SPATIAL", 1, Package::kBuilt,
                   "9.7.0.0", 0, 0x10, "9.7.0.0", "9.7.0.0"},
        DecideCase{"NoneOfTheCases", "DECIDE", "CLIENT", 0, Package::kBuilt, "9.8.0.0", 0x1001, 0,
                   "9.7.0.0", "9.8.0.0"},
        // A package version of three parts compares as its fourth were 0.
        DecideCase{"PackageVersionOfThreeParts", "DECIDE", "ESE", 0, Package::kBuilt, "9.7.1",
                   0x10000000, 0, "9.7.1.0", "9.7.1"},
        // Unreadable packages and versions count as the empty version, below any other.
        DecideCase{"PackageCannotBeOpened", "DECIDE", "ESE", 0, Package::kGarbage, nullptr, 0x11,
                   0, "9.7.1.0", ""},
        DecideCase{"PackageMissing", "DECIDE", "ESE", 0, Package::kMissing, nullptr, 0x11, 0,
                   "9.7.1.0", ""},
        DecideCase{"PackageWithoutVersion", "DECIDE", "ESE", 0, Package::kBuilt, nullptr, 0x11, 0,
                   "9.7.1.0", ""},
        DecideCase{"LongestVersionRead", "DECIDE", "ESE", 0, Package::kBuilt,
                   kLongVersion63.c_str(), 0x10000000, 0, "9.7.1.0", kLongVersion63.c_str()},
        DecideCase{"VersionTooLongIsNoneRatherThanCut", "DECIDE", "ESE", 0, Package::kBuilt,
                   kLongVersion64.c_str(), 0x11, 0, "9.7.1.0", ""},
        // The pre-copy installation: the number of its products decides, no package is read.
        DecideCase{"PreCopyOneProduct", "TARNV8", "ESE", 0, Package::kBuilt, "9.8.0.0", 0x110000,
                   0, "", "", {"ESE8"}},
        DecideCase{"PreCopySeveralProducts", "TARNV8", "ESE", 0, Package::kBuilt, "9.8.0.0",
                   0x1010000, 0, "", "", {"ESE8", "PE8"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecideTest, ARunningInstallationsDatabaseGivesThePackageVersion) {
  // The package directory holds an equal version; the running installation a newer one.
  test::BuildPackage(PackagePath("ESE"), "9.7.1.0");
  const std::string running = Root() + "/running/tarnese.msi";
  test::BuildPackage(running, "9.8.0.0");
  platform::PMSIHANDLE session;
  ASSERT_EQ(platform::MsiOpenPackageA(running.c_str(), &session), 0u);
  InstallCopy copy("DECIDE", false, false);
  std::uint32_t action = 0, qualifier = 0;
  ProductActionDetails details;
  ASSERT_EQ(DecideProductAction(&copy, "ESE", packages_.c_str(), session, &action, &qualifier,
                                &details),
            0u);
  EXPECT_EQ(action, 0u);
  EXPECT_EQ(qualifier, kQualifierNewerPackage);
  EXPECT_STREQ(details.packageVersion, "9.8.0.0");

  // A handle that is no installation has no database: the empty version. (A fresh copy: the
  // first decision listed the copy's products, which set its variant.)
  platform::PMSIHANDLE record(platform::MsiCreateRecord(1));
  InstallCopy fresh("DECIDE", false, false);
  ASSERT_EQ(DecideProductAction(&fresh, "ESE", packages_.c_str(), record, &action, &qualifier,
                                &details),
            0u);
  EXPECT_FALSE(details.packageRead);
  EXPECT_EQ(action, kActionOlderPackage);
}

TEST_F(DecideTest, RefusesMissingArguments) {
  InstallCopy copy("DECIDE", false, false);
  std::uint32_t action = 7, qualifier = 7;
  EXPECT_EQ(DecideProductAction(nullptr, "ESE", packages_.c_str(), 0, &action, &qualifier),
            RC_NULL_ARGUMENT);
  EXPECT_EQ(DecideProductAction(&copy, "ESE", packages_.c_str(), 0, nullptr, &qualifier),
            RC_NULL_ARGUMENT);
  EXPECT_EQ(DecideProductAction(&copy, "ESE", packages_.c_str(), 0, &action, nullptr),
            RC_NULL_ARGUMENT);
  EXPECT_EQ(action, 7u);
  EXPECT_EQ(qualifier, 7u);
}

// A short name in no row decides with the keyword the previous decision looked up. On SECONDONLY
// (no version, so the empty package version of a name without package is the same version) with
// variant 1, the keyword's category tells whether the decision stops at once (0, 0x10) or goes on
// to the first listed product found under its second code (0x110000).
TEST_F(DecideTest, ANameInNoRowDecidesWithThePreviousLookupsKeyword) {
  struct Step {
    const char* shortName;
    const char* keyword;
    std::uint32_t action, qualifier;
  };
  const Step steps[] = {
      {"CLIENT", "PROD_CLIENT", 0, 0x10},
      {"NOSUCH", "PROD_CLIENT", 0, 0x10},
      {"SPATIAL", "PROD_SPATIAL", 0x110000, 0},
      {"NOSUCH", "PROD_SPATIAL", 0x110000, 0},
      // The keyword lookup is exact: a name differing in case keeps the previous keyword.
      {"client", "PROD_SPATIAL", 0x110000, 0},
      {"", "PROD_SPATIAL", 0x110000, 0},
      {nullptr, "PROD_SPATIAL", 0x110000, 0},
  };
  test::BuildPackage(PackagePath("CLIENT"), nullptr);
  test::BuildPackage(PackagePath("SPATIAL"), nullptr);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shortName != nullptr ? step.shortName : "(null)");
    InstallCopy copy("SECONDONLY", false, false);
    copy.SetPackageVariant(1);
    std::uint32_t action = 0, qualifier = 0;
    ProductActionDetails details;
    ASSERT_EQ(DecideProductAction(&copy, step.shortName, packages_.c_str(), 0, &action,
                                  &qualifier, &details),
              0u);
    EXPECT_STREQ(details.keyword, step.keyword);
    EXPECT_EQ(action, step.action);
    EXPECT_EQ(qualifier, step.qualifier);
    EXPECT_STREQ(details.packageVersion, "");
  }
}

// Run alone in a process of its own (started by the test below), where no lookup came before.
TEST_F(DecideTest, FreshProcessKeywordIsEmpty) {
  if (std::getenv("TARN_FRESH_KEYWORD_PROCESS") == nullptr) GTEST_SKIP() << "run by the test below";
  InstallCopy copy("SECONDONLY", false, false);
  std::uint32_t action = 0, qualifier = 0;
  ProductActionDetails details;
  ASSERT_EQ(DecideProductAction(&copy, "NOSUCH", packages_.c_str(), 0, &action, &qualifier,
                                &details),
            0u);
  EXPECT_STREQ(details.keyword, "");
}

TEST(ProductKeyword, IsEmptyInAFreshProcess) {
  const std::string command =
      "TARN_FRESH_KEYWORD_PROCESS=1 /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_filter=DecideTest.FreshProcessKeywordIsEmpty >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// Two threads decide at once, each with copies of its own: every decision of a name in no row sees
// a whole keyword that some lookup stored, never a mixture or a torn text.
TEST_F(DecideTest, TwoThreadsDecidingAtOnceEachSeeAWholeKeyword) {
  const std::set<std::string> stored = {"PROD_ENTERPRISE", "PROD_TEXTSEARCH"};
  {
    InstallCopy copy("SECONDONLY", false, false);
    std::uint32_t action = 0, qualifier = 0;
    ASSERT_EQ(DecideProductAction(&copy, "ESE", nullptr, 0, &action, &qualifier), 0u);
  }
  std::vector<std::string> seen[2];
  auto run = [&](int thread) {
    for (int i = 0; i < 40; ++i) {
      InstallCopy copy("SECONDONLY", false, false);
      std::uint32_t action = 0, qualifier = 0;
      ProductActionDetails details;
      const char* name = i % 2 == 0 ? (thread == 0 ? "ESE" : "TXTSRCH") : "NOSUCH";
      DecideProductAction(&copy, name, nullptr, 0, &action, &qualifier, &details);
      seen[thread].push_back(details.keyword);
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  for (const auto& keywords : seen) {
    ASSERT_EQ(keywords.size(), 40u);
    for (const std::string& keyword : keywords) EXPECT_EQ(stored.count(keyword), 1u) << keyword;
  }
}

}  // namespace
}  // namespace tarn::isupport
