#include "install/productaction.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "install/installedprod.h"
#include "install/productcatalogue.h"

namespace tarn::isupport {

namespace {

using platform::MSIHANDLE;
using platform::PMSIHANDLE;

constexpr char kVersionQuery[] =
    "SELECT Property.Value FROM Property WHERE Property.Property='ProductVersion'";

// The keyword of the last successful lookup, shared by the whole process. The lock makes each
// decision's look-up and read one step, so no thread reads a keyword another is writing.
std::mutex g_keywordMutex;
char g_keyword[sizeof ProductRecord::keyword] = {};

// Step 1 of a decision: the keyword of the first copy row whose short name is exactly
// `shortName`, remembered for later decisions; without one, the remembered keyword.
void LookUpKeyword(const char* shortName, char (&keyword)[sizeof ProductRecord::keyword]) {
  std::lock_guard<std::mutex> lock(g_keywordMutex);
  for (int i = 0; shortName != nullptr && i < kCopyCatalogueCount; ++i) {
    const ProductCatalogueRow& row = kCopyCatalogue[i];
    if (std::strcmp(row.shortName, shortName) != 0) continue;
    // The catalogue's keywords are short; one that would not fit is not remembered.
    if (std::strlen(row.keyword) < sizeof g_keyword) {
      std::memcpy(g_keyword, row.keyword, std::strlen(row.keyword) + 1);
    }
    break;
  }
  std::memcpy(keyword, g_keyword, sizeof keyword);
}

// The category of the first copy row of `keyword` (exact), or -1 when no row has it.
long KeywordCategory(const char* keyword) {
  for (int i = 0; i < kCopyCatalogueCount; ++i) {
    if (std::strcmp(kCopyCatalogue[i].keyword, keyword) == 0) return kCopyCatalogue[i].category;
  }
  return -1;
}

// The four numbers of a version record as "%d.%d.%d.%d"; a record that could not be made
// counts 0.0.0.0, one read in part counts what was read.
void FormatVersion(const VersionRecord* record, char (&text)[kVersionTextCapacity]) {
  const VersionRecord zero{};
  const VersionRecord& v = record != nullptr ? *record : zero;
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", v.version, v.release, v.modification,
                v.fixLevel);
}

// The next number of a version text: skips the separators (points and line ends, a run of them
// being one), reads the leading digits of the part, and leaves `text` after it.
int NextVersionPart(const char*& text) {
  const auto separator = [](char c) { return c == '.' || c == '\n' || c == '\r'; };
  while (*text != '\0' && separator(*text)) ++text;
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value <= INT_MAX) value = value * 10 + (*text - '0');
  }
  while (*text != '\0' && !separator(*text)) ++text;
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace

int CompareVersions(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (int part = 0; part < 4; ++part) {
    const int x = NextVersionPart(a);
    const int y = NextVersionPart(b);
    if (x == y) continue;
    const int sign = x > y ? 1 : -1;
    return part < 3 ? sign : 2 * sign;
  }
  return 0;
}

void ReadPackageVersion(MSIHANDLE database, char (&version)[kVersionTextCapacity]) {
  version[0] = '\0';
  PMSIHANDLE view, record;
  if (database == 0 || platform::MsiDatabaseOpenViewA(database, kVersionQuery, &view) != 0 ||
      platform::MsiViewExecute(view, 0) != 0 || platform::MsiViewFetch(view, &record) != 0) {
    return;
  }
  char text[kVersionTextCapacity];
  DWORD size = sizeof text;
  // A version that does not fit whole is not cut into another version: it is none.
  if (platform::MsiRecordGetStringA(record, 1, text, &size) != 0 || size >= sizeof text) return;
  std::memcpy(version, text, size + 1);
}

TarniStatus DecideProductAction(InstallCopy* copy, const char* shortName, const char* packageDir,
                                MSIHANDLE install, std::uint32_t* action, std::uint32_t* qualifier,
                                ProductActionDetails* details) {
  if (copy == nullptr || action == nullptr || qualifier == nullptr) return RC_NULL_ARGUMENT;
  ProductActionDetails seen{};
  seen.productCount = -1;
  const auto decide = [&](std::uint32_t a, std::uint32_t q) {
    *action = a;
    *qualifier = q;
    if (details != nullptr) *details = seen;
    return RC_SUCCESS;
  };

  LookUpKeyword(shortName, seen.keyword);
  const InstalledProd product(shortName, copy, nullptr);
  const char* installPath = copy->InstallPath();

  if (copy->IsPreCopy()) {
    seen.productCount = copy->ProductCount();
    return decide(seen.productCount > 1 ? kActionSeveralProducts : kActionSingleProduct, 0);
  }

  char code[kProductCodeCapacity];
  seen.detected = IsProductInstalled(shortName, installPath, code, false, false);

  {
    VersionRecord* raw = nullptr;
    if (seen.detected != kNotInstalled) {
      product.GetVersion(&raw);
    } else {
      copy->GetVersion(&raw);
    }
    const std::unique_ptr<VersionRecord> version(raw);
    FormatVersion(version.get(), seen.installedVersion);
  }

  if (install != 0) {
    const PMSIHANDLE database(platform::MsiGetActiveDatabase(install));
    seen.packageRead = database != 0;
    ReadPackageVersion(database, seen.packageVersion);
  } else {
    char packageName[sizeof ProductRecord::packageName];
    // A product in no catalogue row has no package: nothing is opened in its name.
    if (packageDir != nullptr && product.GetPackageName(packageName, sizeof packageName) == 0) {
      const std::string path = std::string(packageDir) + "/" + packageName;
      PMSIHANDLE database;
      if (platform::MsiOpenDatabaseA(path.c_str(), platform::MSIDBOPEN_READONLY, &database) == 0) {
        seen.packageRead = true;
        ReadPackageVersion(database, seen.packageVersion);
      }
    }
  }

  seen.variant = copy->GetPackageVariant();
  const std::int32_t variant = seen.variant;
  const std::uint32_t detected = seen.detected;
  const int order = CompareVersions(seen.packageVersion, seen.installedVersion);
  const bool older = order < 0, newer = order > 0, same = order == 0;
  const bool extender = KeywordCategory(seen.keyword) == kCategoryExtender;

  if (variant == 0 && older) return decide(kActionOlderPackage, 0);
  if (variant == 1 && detected == kNotInstalled && same && !extender) {
    return decide(0, kQualifierSameVersion);
  }

  InstalledProdList* list = nullptr;
  const InstalledProd* firstListed =
      copy->GetProductList(&list) == 0 ? list->FindIf([](InstalledProd*) { return true; })
                                       : nullptr;
  seen.first = IsProductInstalled(firstListed != nullptr ? firstListed->Name() : "", installPath,
                                  code, false, false);
  if (seen.first == kInstalledSecondCode || variant == static_cast<std::int32_t>(kInstalledThirdCode)) {
    seen.productCount = copy->ProductCount();
    return decide(seen.productCount > 1 ? kActionSeveralProducts : kActionSingleProduct, 0);
  }

  if (detected == kInstalledFirstCode && same) return decide(kActionSameVersion, 0);
  if (variant == 1 && older) return decide(kActionOlderPackageVariant, 0);
  if (detected == kInstalledFirstCode && newer) return decide(0, kQualifierNewerPackage);
  if (variant == 1 && same && extender) return decide(0, kQualifierSameVersion);
  return decide(kActionOther, 0);
}

}  // namespace tarn::isupport
