// Installed products: the derivation of product codes, the detection of one product in a copy
// (level file, installer record, location, derived and further codes, registry views), the
// product lists of named copies and of the pre-copy installation with their queries, the
// products' getters, and the bounds of the fixed record fields.
#include "install/installedprod.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "install/text.h"
#include "install_fixture.h"
#include "platform/winerror.h"
#include "product_fixture.h"

namespace tarn::isupport {
namespace {

// ---- DeriveProductCode -----------------------------------------------------------------------

struct DeriveCase {
  const char* name;
  const char* code;
  std::uint32_t k;
  TarniStatus status;
  const char* derived;  // when status is 0
};
void PrintTo(const DeriveCase& c, std::ostream* os) { *os << c.name; }

class DeriveProductCodeTest : public ::testing::TestWithParam<DeriveCase> {};

// The cases trace one rule: the third group is read as hex, raised by k and written back in upper
// case without leading zeros. For example 40EC plus 1 gives 40ED, 00E1 plus 1 gives E2, and 40ec
// plus 2 gives 40EE. A sum of five digits loses its first digit, so FFFF plus 1 (10000) gives 0000
// and FFFE plus 3 (10001) gives 0001. Groups that are empty, not hex or longer than four digits
// are refused, and so is a raise of 0x10000.
TEST_P(DeriveProductCodeTest, RaisesTheThirdGroup) {
  const DeriveCase& c = GetParam();
  char out[64];
  // The '#' fill makes any write on a failed call show in out[0].
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(DeriveProductCode(c.code, c.k, out, sizeof out), c.status);
  if (c.status == 0) {
    EXPECT_STREQ(out, c.derived);
  } else {
    EXPECT_EQ(out[0], '#') << "nothing is written on failure";
  }
}

// Each case's name becomes the test's name, so a failing row is reported by its name rather than
// its position.
INSTANTIATE_TEST_SUITE_P(
    Table, DeriveProductCodeTest,
    ::testing::Values(
        DeriveCase{"Plus1", "{7A3E0101-1C4B-40EC-9D2F-5B1A00000101}", 1, 0,
                   "{7A3E0101-1C4B-40ED-9D2F-5B1A00000101}"},
        DeriveCase{"LeadingZerosDropped", "{7A3E0505-1C4B-00E1-9D2F-5B1A00000501}", 1, 0,
                   "{7A3E0505-1C4B-E2-9D2F-5B1A00000501}"},
        DeriveCase{"ZeroStillDropsLeadingZeros", "{7A3E0505-1C4B-00E1-9D2F-5B1A00000501}", 0, 0,
                   "{7A3E0505-1C4B-E1-9D2F-5B1A00000501}"},
        DeriveCase{"FifteenToTheTop", "{7A3E0101-1C4B-FFF0-9D2F-5B1A00000101}", 15, 0,
                   "{7A3E0101-1C4B-FFFF-9D2F-5B1A00000101}"},
        DeriveCase{"FiveDigitsDropTheFirst", "{7A3E0101-1C4B-FFFF-9D2F-5B1A00000101}", 1, 0,
                   "{7A3E0101-1C4B-0000-9D2F-5B1A00000101}"},
        DeriveCase{"FiveDigitsPastTheTop", "{7A3E0A0A-1C4B-FFFE-9D2F-5B1A00000A01}", 3, 0,
                   "{7A3E0A0A-1C4B-0001-9D2F-5B1A00000A01}"},
        DeriveCase{"LowerCaseReadWrittenUpper", "{7a3e0101-1c4b-40ec-9d2f-5b1a00000101}", 2, 0,
                   "{7a3e0101-1c4b-40EE-9d2f-5b1a00000101}"},
        DeriveCase{"NoThirdGroup", "{7A3E0101-1C4B}", 1, platform::ERROR_INVALID_PARAMETER, ""},
        DeriveCase{"GroupNotHex", "{7A3E0101-1C4B-40XZ-9D2F-5B1A00000101}", 1,
                   platform::ERROR_INVALID_PARAMETER, ""},
        DeriveCase{"GroupTooLong", "{7A3E0101-1C4B-140EC-9D2F-5B1A00000101}", 1,
                   platform::ERROR_INVALID_PARAMETER, ""},
        DeriveCase{"GroupEmpty", "{7A3E0101-1C4B--9D2F-5B1A00000101}", 1,
                   platform::ERROR_INVALID_PARAMETER, ""},
        DeriveCase{"RaiseTooLarge", "{7A3E0101-1C4B-40EC-9D2F-5B1A00000101}", 0x10000,
                   platform::ERROR_INVALID_PARAMETER, ""},
        DeriveCase{"NullCode", nullptr, 1, RC_NULL_ARGUMENT, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeriveProductCode, ARefusedDestinationIsLeftAsItWas) {
  // A product code is 38 characters, as the catalogue test checks, so a whole code needs 39 bytes.
  char out[38];  // one byte short of the code and its zero
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(DeriveProductCode("{7A3E0101-1C4B-40EC-9D2F-5B1A00000101}", 1, out, sizeof out),
            RC_BUFFER_TOO_SMALL);
  EXPECT_EQ(out[0], '#');
  // A null destination is refused before the size is looked at, even when the size given is large
  // enough.
  EXPECT_EQ(DeriveProductCode("{7A3E0101-1C4B-40EC-9D2F-5B1A00000101}", 1, nullptr, 64),
            RC_NULL_ARGUMENT);
}

// ---- the catalogue's rows ----------------------------------------------------------------------

TEST(ProductCatalogue, RowsKeepTheRulesTheCodeReliesOn) {
  // The counts are asserted first because both loops below, and the pre-copy expectations further
  // down, depend on them.
  ASSERT_EQ(kCopyCatalogueCount, 14);
  ASSERT_EQ(kPreCopyCatalogueCount, 27);
  for (int i = 0; i < kCopyCatalogueCount; ++i) {
    const ProductCatalogueRow& row = kCopyCatalogue[i];
    SCOPED_TRACE(row.shortName);
    // A copy row's index is its 1-based position: the first row, ESE, reports index 1 in the
    // getter test.
    EXPECT_EQ(row.index, static_cast<std::uint32_t>(i + 1));
    // The 32-bit view's texts equal the default view's in every copy row (compared by content, not
    // address). This is why the detection test can expect the same results in both views.
    EXPECT_STREQ(row.productCode32, row.productCode);
    EXPECT_STREQ(row.secondCode32, row.secondCode);
    EXPECT_STREQ(row.thirdCode32, row.thirdCode);
    // 38 characters: two braces, 32 hex digits and four dashes.
    EXPECT_EQ(std::strlen(row.productCode), 38u);
    // Categories run from 0 to 4, the range CountCategory is queried over in the copy query test.
    EXPECT_LE(row.category, 4u);
    EXPECT_GE(row.rank, -1);
    EXPECT_LE(row.rank, 4);
    // The lookup returns the first row with a matching name, so getting this row's own address
    // back means no earlier row shares its short name.
    EXPECT_EQ(FindCatalogueRow(kCopyCatalogue, kCopyCatalogueCount, row.shortName), &row)
        << "short names are unique";
  }
  // The pre-copy list keeps only the first detected row of PROD_ALPHA and of PROD_BETA, so each
  // keyword needs two rows or more for that rule to be tested.
  int alpha = 0, beta = 0;
  for (const ProductCatalogueRow& row : kPreCopyCatalogue) {
    SCOPED_TRACE(row.shortName);
    // Pre-copy rows carry no index, mask, package name or 32-bit product and third codes. Their
    // package name is built from the display name instead.
    EXPECT_EQ(row.index, 0u);
    EXPECT_EQ(row.compatibilityMask, 0u);
    EXPECT_EQ(row.packageName, nullptr);
    EXPECT_EQ(row.productCode32, nullptr);
    EXPECT_EQ(row.thirdCode32, nullptr);
    EXPECT_EQ(FindCatalogueRow(kPreCopyCatalogue, kPreCopyCatalogueCount, row.shortName), &row);
    alpha += std::strcmp(row.keyword, "PROD_ALPHA") == 0;
    beta += std::strcmp(row.keyword, "PROD_BETA") == 0;
  }
  EXPECT_GE(alpha, 2);
  EXPECT_GE(beta, 2);
}

TEST(ProductCatalogue, TheThirtyTwoBitViewTriesWordsThirteenFifteenAndSeventeen) {
  // A row whose view words differ, so that the words chosen show.
  ProductCatalogueRow row{};
  row.productCode = "w3";
  row.productCode32 = "w13";
  row.secondCode = "w14";
  row.secondCode32 = "w15";
  row.thirdCode = "w16";
  row.thirdCode32 = "w17";
  const char* codes[3];
  // With false the three default-view codes are chosen, with true the three 32-bit-view codes, in
  // the order product, second, third.
  ProductCodesToTry(row, false, codes);
  EXPECT_STREQ(codes[0], "w3");
  EXPECT_STREQ(codes[1], "w14");
  EXPECT_STREQ(codes[2], "w16");
  ProductCodesToTry(row, true, codes);
  EXPECT_STREQ(codes[0], "w13");
  EXPECT_STREQ(codes[1], "w15");
  EXPECT_STREQ(codes[2], "w17");
}

// Texts go into the record's fields only whole.
struct FieldCase {
  // Lengths of the generated keyword and display name, built from 'K' and 'D' characters.
  const char* name;
  std::size_t keywordLength, displayLength;
  // Selects the pre-copy record, whose package name is the display name with ".msi" added, instead
  // of the row's own package name.
  bool preCopy;
  bool fits;
};
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class FillProductRecordTest : public ::testing::TestWithParam<FieldCase> {};

// The limits traced from the table: a keyword of 63 fits and 64 does not, so the field is 64 bytes
// with the terminator. A display name of 254 fits and 255 does not. A pre-copy package of
// 250+4=254 fits and 251+4=255 does not.
TEST_P(FillProductRecordTest, KeepsEveryTextWithinItsField) {
  const FieldCase& c = GetParam();
  const std::string keyword(c.keywordLength, 'K'), display(c.displayLength, 'D');
  // Row 0 supplies valid values for every other field; its package name is "tarnese.msi".
  ProductCatalogueRow row = kCopyCatalogue[0];
  row.keyword = keyword.c_str();
  row.displayName = display.c_str();
  ProductRecord record;
  // The 0x5A fill means a field left unwritten or unterminated would not read back as the expected
  // text or as empty.
  std::memset(&record, 0x5A, sizeof record);
  EXPECT_EQ(FillProductRecord(row, c.preCopy, &record), c.fits);
  if (c.fits) {
    EXPECT_EQ(std::string(record.keyword), keyword);
    EXPECT_EQ(std::string(record.displayName), display);
    EXPECT_EQ(std::string(record.packageName), c.preCopy ? display + ".msi" : "tarnese.msi");
    // The trailing field is set to zero on every accepted record.
    EXPECT_EQ(record.trailing, 0u);
  } else {
    EXPECT_STREQ(record.keyword, "") << "a refused record is cleared, not half filled";
    EXPECT_STREQ(record.displayName, "");
    EXPECT_STREQ(record.packageName, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FillProductRecordTest,
    ::testing::Values(FieldCase{"LongestKeyword", 63, 20, false, true},
                      FieldCase{"KeywordOneTooLong", 64, 20, false, false},
                      FieldCase{"LongestDisplayName", 10, 254, false, true},
                      FieldCase{"DisplayNameOneTooLong", 10, 255, false, false},
                      // The pre-copy package name is the display name and ".msi": 254 at most.
                      FieldCase{"LongestPreCopyPackageName", 10, 250, true, true},
                      FieldCase{"PreCopyPackageNameOneTooLong", 10, 251, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- detection in named copies -----------------------------------------------------------------

class ProductsTest : public test::InstallRegistryTest {
 protected:
  // Each copy directory gets the level files its tests expect. prodcopy also holds one for NOSUCH,
  // a name in no row, and clientcopy, trialcopy and copy32 hold only their own products'.
  void SetUp() override {
    Import("products.reg");
    test::LayOutLevelFiles(Path("prodcopy"), {"ESE", "CLIENT", "SPATIAL", "ODBC", "CONNECT", "JDBC",
                                              "ESETRIAL", "NOSUCH"});
    test::LayOutLevelFiles(Path("clientcopy"), {"CLIENT"});
    test::LayOutLevelFiles(Path("trialcopy"), {"ESETRIAL", "XBUNDLE"});
    test::LayOutLevelFiles(Path("copy32"), {"WSE"});
  }
  std::string Path(const char* copy) const { return Root() + "/opt/" + copy; }
};

struct DetectCase {
  const char* shortName;
  // One of the kInstalled* results or kNotInstalled; the code is the one under which the installer
  // record was found.
  std::uint32_t result;
  const char* code;  // empty when not installed
};

// The SPATIAL code shows its first code's group 4740 raised by 3 to 4743. For ODBC, FFFE plus 2 is
// 10000, which keeps four digits as 0000.
const DetectCase kDetected[] = {
    {"ESE", kInstalledFirstCode, "{7A3E0101-1C4B-40EC-9D2F-5B1A00000101}"},
    // A level file, but the installer records the product at another location.
    {"CLIENT", kNotInstalled, ""},
    // Found only at the first code raised by 3.
    {"SPATIAL", kInstalledFirstCode, "{7A3E0707-1C4B-4743-9D2F-5B1A00000701}"},
    // FFFE raised by 2 wraps to 0000.
    {"ODBC", kInstalledFirstCode, "{7A3E0A0A-1C4B-0000-9D2F-5B1A00000A01}"},
    {"CONNECT", kInstalledSecondCode, "{7A3E0909-1C4B-59A0-9D2F-5B1A00000902}"},
    {"JDBC", kInstalledThirdCode, "{7A3E0B0B-1C4B-6CB0-9D2F-5B1A00000B03}"},
    // A level file without installer record; an installer record without level file.
    {"ESETRIAL", kNotInstalled, ""},
    {"TXTSRCH", kNotInstalled, ""},
    // A level file of a name in no row.
    {"NOSUCH", kNotInstalled, ""},
    {"", kNotInstalled, ""},
};

TEST_F(ProductsTest, DetectsEachProductByLevelFileAndInstallerRecordInEitherView) {
  // Both views must give the same answers, since the copy rows' 32-bit codes equal the default
  // ones.
  for (const bool view32 : {false, true}) {
    for (const DetectCase& c : kDetected) {
      SCOPED_TRACE(std::string(c.shortName) + (view32 ? " (32-bit view)" : ""));
      char code[kProductCodeCapacity];
      // The '#' fill shows that the code is set to empty, not left alone, when a product is not
      // installed.
      std::memset(code, '#', sizeof code);
      EXPECT_EQ(IsProductInstalled(c.shortName, Path("prodcopy").c_str(), code, false, view32),
                c.result);
      EXPECT_STREQ(code, c.code);
    }
  }
}

// Records `code` as installed at `location`, as the installer's Uninstall key does.
void RecordInstalled(const std::string& code, const std::string& location) {
  platform::HKEY key = nullptr;
  // The key path is the Uninstall key with the code as subkey name; created with full access so
  // the value can be written.
  ASSERT_EQ(platform::RegCreateKeyEx(
                HKEY_LOCAL_MACHINE,
                ("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + code).c_str(), 0,
                nullptr, 0, platform::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  EXPECT_EQ(platform::RegSetValueEx(key, "InstallLocation", 0, platform::REG_SZ,
                                    reinterpret_cast<const platform::BYTE*>(location.c_str()),
                                    static_cast<platform::DWORD>(location.size() + 1)),
            0);
  platform::RegCloseKey(key);
}

// The longest directory is 239 characters, so its level file path is 239 + 16 = 255. The other
// directory is 240, giving 256. The two records use different codes (40ED, 40EE) so that the short
// directory's record cannot answer for the long one.
TEST_F(ProductsTest, ALevelFilePathOf256CharactersOrMoreIsNone) {
  // <dir>/cfg/tarnESE.lvl is the directory's length plus 16 characters.
  const std::string base = Root() + "/";
  const std::string longest = base + std::string(255 - 16 - base.size(), 'd');
  const std::string tooLong = longest + "d";
  for (const std::string& dir : {longest, tooLong}) test::LayOutLevelFiles(dir, {"ESE"});
  RecordInstalled("{7A3E0101-1C4B-40ED-9D2F-5B1A00000101}", longest);
  RecordInstalled("{7A3E0101-1C4B-40EE-9D2F-5B1A00000101}", tooLong);
  char code[kProductCodeCapacity];
  EXPECT_EQ(IsProductInstalled("ESE", longest.c_str(), code, false, false), kInstalledFirstCode);
  EXPECT_STREQ(code, "{7A3E0101-1C4B-40ED-9D2F-5B1A00000101}");
  EXPECT_EQ(IsProductInstalled("ESE", tooLong.c_str(), code, false, false), kNotInstalled);
}

TEST_F(ProductsTest, ListsTheDetectedProductsInCatalogueOrderAndKeepsTheLastVariant) {
  // The second and third arguments select the 32-bit view and a flag left false here.
  InstallCopy copy("PRODCOPY", false, false);
  ASSERT_FALSE(copy.IsFailed());
  InstalledProdList* list = nullptr;
  ASSERT_EQ(copy.GetProductList(&list), 0u);
  std::vector<std::string> names;
  for (InstalledProd* p = list->GetFirst(); p != nullptr; p = list->GetNext()) names.push_back(p->Name());
  // Catalogue order, not detection-table order: CONNECT comes before ODBC.
  EXPECT_EQ(names, (std::vector<std::string>{"ESE", "SPATIAL", "CONNECT", "ODBC", "JDBC"}));
  // JDBC, the last product listed, was found at its third code, so the copy's variant is the last
  // one detected.
  EXPECT_EQ(copy.GetPackageVariant(), static_cast<std::int32_t>(kInstalledThirdCode));
  EXPECT_EQ(copy.ProductCount(), 5);
  InstalledProdList* again = nullptr;
  ASSERT_EQ(copy.GetProductList(&again), 0u);
  // The list is built on the first query, and each later query returns the same object.
  EXPECT_EQ(again, list) << "made once, at the first query";
  EXPECT_FALSE(list->IsFailed());
}

TEST_F(ProductsTest, AnswersTheQueriesOfTheCopysList) {
  InstallCopy prod("PRODCOPY", false, false), client("CLIENTCOPY", false, false),
      trial("TRIALCOPY", false, false);
  // Short-name and keyword lookups ignore case ("spatial", "prod_odbc"), and a null name is simply
  // not found.
  EXPECT_TRUE(prod.HasProduct("spatial"));
  EXPECT_FALSE(prod.HasProduct("CLIENT"));
  EXPECT_FALSE(prod.HasProduct(nullptr));
  EXPECT_TRUE(prod.HasProductKeyword("prod_odbc"));
  EXPECT_FALSE(prod.HasProductKeyword("PROD_CLIENT"));
  const int categories[5] = {prod.CountCategory(0), prod.CountCategory(1), prod.CountCategory(2),
                             prod.CountCategory(3), prod.CountCategory(4)};
  // The five categories sum to 5, the five listed products of this copy.
  EXPECT_EQ(std::vector<int>(categories, categories + 5), (std::vector<int>{1, 0, 1, 3, 0}));
  EXPECT_EQ(prod.CountDistinctKeywords(), 5);
  char code[kProductCodeCapacity];
  EXPECT_EQ(prod.GetInstalledCode("odbc", code, sizeof code), 0u);
  EXPECT_STREQ(code, "{7A3E0A0A-1C4B-0000-9D2F-5B1A00000A01}");
  EXPECT_EQ(prod.GetInstalledCode("CLIENT", code, sizeof code), RC_NOT_FOUND);
  // 38 bytes cannot hold a 38-character code and its terminator, so the call is refused.
  EXPECT_EQ(prod.GetInstalledCode("ESE", code, 38), RC_BUFFER_TOO_SMALL);

  // The client copy is found under the client's second code.
  EXPECT_EQ(client.ProductCount(), 1);
  // The client's only product was found under its second code, which becomes the copy's variant.
  EXPECT_EQ(client.GetPackageVariant(), static_cast<std::int32_t>(kInstalledSecondCode));

  // Trial and full enterprise editions share a keyword.
  EXPECT_EQ(trial.ProductCount(), 2);
  EXPECT_EQ(trial.CountDistinctKeywords(), 2);
}

struct QueryCase {
  const char* copy;
  const char* shortName;
  bool requirementMet;
  bool compatible;
};

TEST_F(ProductsTest, RequirementsAndCompatibilityFollowTheMasks) {
  const QueryCase cases[] = {
      // A mask of 0 asks nothing; a name in no row is neither.
      {"CLIENTCOPY", "CLIENT", true, false},
      {"CLIENTCOPY", "NOSUCH", false, false},
      // The spatial extender needs a server edition.
      {"CLIENTCOPY", "SPATIAL", false, false},
      {"PRODCOPY", "SPATIAL", true, false},
      // The listed spatial extender declares every server edition compatible.
      {"PRODCOPY", "WSE", true, true},
      {"PRODCOPY", "CLIENT", true, false},
      // The trial edition's bit lies in the text extender's mask (it carries ESE's bit); no
      // listed product names the text extender.
      {"TRIALCOPY", "TXTSRCH", true, false},
      // The bundle, whose own mask names only ESE, is judged by the first row sharing one of
      // its bits, the spatial extender's: the workgroup edition counts as compatible.
      {"TRIALCOPY", "WSE", true, true},
      {"TRIALCOPY", "CLIENT", true, false},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(std::string(c.copy) + " " + c.shortName);
    // Each case builds its copy afresh from the imported registry, so no case depends on another's
    // list.
    InstallCopy copy(c.copy, false, false);
    EXPECT_EQ(copy.IsRequirementMet(c.shortName), c.requirementMet);
    EXPECT_EQ(copy.IsCompatible(c.shortName), c.compatible);
  }
}

TEST_F(ProductsTest, TheThirtyTwoBitViewListsTheCopyOfThatView) {
  // The copy exists only in the 32-bit view's registry, so constructing it in the default view
  // fails.
  InstallCopy copy("COPY32", true, false);
  ASSERT_FALSE(copy.IsFailed());
  EXPECT_TRUE(copy.HasProduct("WSE"));
  EXPECT_EQ(copy.ProductCount(), 1);
  InstallCopy other("COPY32", false, false);
  EXPECT_TRUE(other.IsFailed()) << "not in the default view";
}

TEST_F(ProductsTest, ACopyWithoutNameAnswersNothing) {
  InstallCopy copy("", false, false);
  InstalledProdList* list = nullptr;
  // A copy that failed to load reports a registry failure and leaves the list pointer null. A null
  // out-pointer is refused first with its own code, and the counting queries answer zero or false.
  EXPECT_EQ(copy.GetProductList(&list), RC_REGISTRY_FAILURE);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(copy.GetProductList(nullptr), RC_NULL_ARGUMENT);
  EXPECT_EQ(copy.ProductCount(), 0);
  EXPECT_FALSE(copy.HasProduct("ESE"));
  EXPECT_EQ(copy.CountDistinctKeywords(), 0);
  char code[kProductCodeCapacity];
  EXPECT_EQ(copy.GetInstalledCode("ESE", code, sizeof code), RC_REGISTRY_FAILURE);
}

TEST_F(ProductsTest, AProductGivesItsRowItsVersionComponentsAndLocalPackage) {
  InstallCopy copy("PRODCOPY", false, false);
  InstalledProd* ese = nullptr;
  InstalledProdList* list = nullptr;
  ASSERT_EQ(copy.GetProductList(&list), 0u);
  ASSERT_EQ(FindNamed(*list, "ESE", &ese), 0u);
  EXPECT_EQ(ese->GetCopy(), &copy);

  struct Text {
    // A pointer to each text getter lets every getter go through the same three checks: a whole
    // copy, a refusal one byte short, and a null buffer.
    TarniStatus (InstalledProd::*get)(char*, std::size_t) const;
    const char* expected;
  };
  const Text texts[] = {{&InstalledProd::GetKeyword, "PROD_ENTERPRISE"},
                        {&InstalledProd::GetShortName, "ESE"},
                        {&InstalledProd::GetProductCode, "{7A3E0101-1C4B-40EC-9D2F-5B1A00000101}"},
                        {&InstalledProd::GetDisplayName, "TARN Enterprise Server Edition"},
                        {&InstalledProd::GetResponseKeyword, "ENTERPRISE_SERVER_EDITION"},
                        {&InstalledProd::GetPackageName, "tarnese.msi"},
                        {&InstalledProd::GetInstalledCode, "{7A3E0101-1C4B-40EC-9D2F-5B1A00000101}"}};
  for (const Text& t : texts) {
    SCOPED_TRACE(t.expected);
    char buffer[256];
    ASSERT_EQ((ese->*t.get)(buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, t.expected);
    // One byte short: refused, the buffer untouched.
    std::memset(buffer, '#', sizeof buffer);
    // A buffer of strlen bytes has no room for the terminator, so the getter must refuse rather
    // than cut the text.
    EXPECT_EQ((ese->*t.get)(buffer, std::strlen(t.expected)), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ((ese->*t.get)(nullptr, sizeof buffer), RC_NULL_ARGUMENT);
  }
  EXPECT_EQ(ese->GetProductBit(), 0x1u);
  EXPECT_EQ(ese->GetCategory(), 0u);
  // Rank 4 is the highest the catalogue allows; index 1 is ESE's position as the first copy row.
  EXPECT_EQ(ese->GetRank(), 4);
  EXPECT_EQ(ese->GetFlag(), 1);
  EXPECT_EQ(ese->GetIndex(), 1u);
  EXPECT_EQ(ese->GetCompatibilityMask(), 0u);
  ProductRecord record;
  ASSERT_EQ(ese->GetRecord(&record), 0u);
  EXPECT_STREQ(record.shortName, "ESE");

  // Component names are matched without regard to case.
  EXPECT_TRUE(ese->HasComponent("engine"));
  EXPECT_TRUE(ese->HasComponent("TOOLS"));
  EXPECT_FALSE(ese->HasComponent("Client"));

  VersionRecord* raw = nullptr;
  // GetVersion hands out a new record the caller owns, so it is wrapped in unique_ptr to be
  // deleted.
  EXPECT_EQ(ese->GetVersion(&raw), 0u);
  std::unique_ptr<VersionRecord> version(raw);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ((std::vector<int>{version->version, version->release, version->modification,
                              version->fixLevel}),
            (std::vector<int>{9, 7, 1, 2}));
  EXPECT_STREQ(version->serviceLevel, "FP1");

  char package[64];
  ASSERT_EQ(ese->GetLocalPackage(package, sizeof package), 0u);
  EXPECT_STREQ(package, "/var/tarn/Installer/ese-local.msi");
  std::memset(package, '#', sizeof package);
  // The local package path is longer than 10 bytes, so the call is refused.
  EXPECT_EQ(ese->GetLocalPackage(package, 10), RC_BUFFER_TOO_SMALL);
  EXPECT_EQ(package[0], '#') << "never cut";

  // Without a known code there is nothing to ask the installer.
  const InstalledProd unknownCode("ESE", &copy, nullptr);
  // With a null installed code, both the local package and the installed code report a registry
  // failure.
  EXPECT_EQ(unknownCode.GetLocalPackage(package, sizeof package), RC_REGISTRY_FAILURE);
  char code[kProductCodeCapacity];
  EXPECT_EQ(unknownCode.GetInstalledCode(code, sizeof code), RC_REGISTRY_FAILURE);
}

TEST_F(ProductsTest, AShortNameInNoRowReadsNoOtherProductsData) {
  InstallCopy copy("PRODCOPY", false, false);
  // Names near real ones (with wildcards, a quote, a blank, a multi-byte letter), empty, null,
  // and a name longer than any field.
  const std::string huge(300, 'E');
  // None of these may match ESE or any other row, whether by prefix, wildcard, case, quoting or
  // length; null must be handled without crashing.
  const char* names[] = {"NOSUCH", "ES", "ESEX", "E*", "ESE?", "ES\"E", "E SE", "ES\xC3\x89",
                         "", nullptr, huge.c_str()};
  for (const char* name : names) {
    SCOPED_TRACE(name != nullptr ? name : "(null)");
    const InstalledProd product(name, &copy, "{7A3E0101-1C4B-40EC-9D2F-5B1A00000101}");
    // A product whose name matches no row is marked failed, has no record, and every getter
    // returns the failure value or zero. The buffer is left untouched, and the copy's queries on
    // that name answer false.
    EXPECT_TRUE(product.IsFailed());
    EXPECT_EQ(product.Record(), nullptr);
    char buffer[256];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(product.GetKeyword(buffer, sizeof buffer), RC_REGISTRY_FAILURE);
    EXPECT_EQ(product.GetPackageName(buffer, sizeof buffer), RC_REGISTRY_FAILURE);
    EXPECT_EQ(product.GetDisplayName(buffer, sizeof buffer), RC_REGISTRY_FAILURE);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(product.GetProductBit(), 0u);
    EXPECT_EQ(product.GetIndex(), 0u);
    ProductRecord record;
    EXPECT_EQ(product.GetRecord(&record), RC_REGISTRY_FAILURE);
    VersionRecord* raw = nullptr;
    EXPECT_EQ(product.GetVersion(&raw), RC_REGISTRY_FAILURE);
    EXPECT_EQ(raw, nullptr);
    EXPECT_FALSE(copy.IsRequirementMet(name));
    EXPECT_FALSE(copy.IsCompatible(name));
  }
}

TEST_F(ProductsTest, AnInstalledCodeTooLongForItsFieldIsNotKept) {
  InstallCopy copy("PRODCOPY", false, false);
  // 39 characters, one more than a product code. The product itself is still built; only the code
  // is dropped, and the getter reports a failure.
  const InstalledProd product("ESE", &copy, "{7A3E0101-1C4B-40EC-9D2F-5B1A00000101}X");
  ASSERT_FALSE(product.IsFailed());
  char code[64];
  EXPECT_EQ(product.GetInstalledCode(code, sizeof code), RC_REGISTRY_FAILURE);
  EXPECT_STREQ(product.InstalledCode(), "");
}

TEST_F(ProductsTest, AProductRefersToItsCopyWithoutOwningIt) {
  auto copy = std::make_unique<InstallCopy>("PRODCOPY", false, false);
  {
    // The product is destroyed at the end of this block. The copy must stay usable afterwards, and
    // reset must delete it and its product list without a second free.
    const InstalledProd product("ESE", copy.get(), nullptr);
    EXPECT_EQ(product.GetCopy(), copy.get());
  }
  // The copy outlives a product made on it and deletes its own list of products once.
  EXPECT_EQ(copy->ProductCount(), 5);
  EXPECT_TRUE(copy->HasProduct("ESE"));
  copy.reset();
}

// ---- the pre-copy installation -----------------------------------------------------------------

class PreCopyProductsTest : public test::InstallRegistryTest {
 protected:
  void SetUp() override {
    Import("precopy-products.reg");
    // The pre-copy installation's level files lie in <root>/sqllib. NOSUCH8 is a name in no row,
    // and "txt" is a level file that never counts.
    test::LayOutLevelFiles(Root() + "/sqllib",
                           {"ESEE8", "WSE8", "CLIENT8", "RTCL8", "txt", "PE8", "DOCS8", "DOCSPDF8",
                            "NOSUCH8"});
  }
};

TEST_F(PreCopyProductsTest, ListsTheFirstDetectedRowOfAlphaAndBetaOnly) {
  InstallCopyList copies(false, false);
  InstallCopy* precopy = copies.GetPreCopy();
  ASSERT_NE(precopy, nullptr);
  InstalledProdList* list = nullptr;
  ASSERT_EQ(precopy->GetProductList(&list), 0u);
  std::vector<std::string> names, codes, packages;
  for (InstalledProd* p = list->GetFirst(); p != nullptr; p = list->GetNext()) {
    names.push_back(p->Name());
    codes.push_back(p->InstalledCode());
    // Pre-copy package names are the display name with ".msi", as packages[0] shows.
    packages.push_back(p->Record()->packageName);
  }
  // WSE8 is the second PROD_ALPHA row detected, RTCL8 the second PROD_BETA row; "txt" never
  // counts; the documentation's two rows both do.
  EXPECT_EQ(names, (std::vector<std::string>{"ESEE8", "CLIENT8", "PE8", "DOCS8", "DOCSPDF8"}));
  // ESEE8 and CLIENT8 report the installed codes read from the imported registry.
  EXPECT_EQ(codes[0], "{3C8B0802-2D5A-4A10-8E3C-6A2B00000802}");
  EXPECT_EQ(codes[1], "{3C8B0804-2D5A-4A10-8E3C-6A2B00000804}");
  EXPECT_EQ(packages[0], "TARN Enterprise Extended Edition 8.msi");
  // Five products but four distinct keywords, so two of the listed rows share one.
  EXPECT_EQ(precopy->CountDistinctKeywords(), 4);
  EXPECT_EQ(precopy->GetPackageVariant(), 0) << "only named copies record a variant";
}

TEST_F(PreCopyProductsTest, ALevelFileIsEnoughExceptForTxt) {
  const std::string path = Root() + "/sqllib";
  struct Case {
    const char* shortName;
    std::uint32_t result;
    const char* code;
  } cases[] = {{"WSE8", kInstalledPreCopy, "{3C8B0803-2D5A-4A10-8E3C-6A2B00000803}"},
               {"wse8", kNotInstalled, ""},  // the level file's name is the short name as given
               {"txt", kNotInstalled, ""},
               {"NOSUCH8", kInstalledPreCopy, ""},  // a level file of a name in no row
               {"XML8", kNotInstalled, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortName);
    // Starting from "#" shows that the code is written as empty whenever no code is found.
    char code[kProductCodeCapacity] = "#";
    EXPECT_EQ(IsProductInstalled(c.shortName, path.c_str(), code, true, false), c.result);
    EXPECT_STREQ(code, c.code);
  }
}

}  // namespace
}  // namespace tarn::isupport
