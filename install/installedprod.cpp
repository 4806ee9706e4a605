/*
 * Detects which catalogue products are installed in an install copy and keeps them, as
 * InstalledProd objects, in a list owned by the copy. IsProductInstalled first requires the level
 * file cfg/tarn<shortName>.lvl under the install path. For a pre-copy installation that file alone
 * decides. Otherwise the installer must report, as installed at that path, one of up to three
 * catalogue codes or a code derived from one by DeriveProductCode. When built, InstalledProdList
 * runs this test over its generation's whole catalogue, and each product found gets a
 * ProductRecord filled from its row, the code that matched, and its registry component names.
 * InstallCopy builds the list on the first call to GetProductList, and every query goes through
 * that call.
 */
#include "install/installedprod.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "install/text.h"
#include "platform/fileattributes.h"
#include "platform/msi.h"
#include "platform/winerror.h"

namespace tarn::isupport {

namespace {

using platform::ERROR_INVALID_PARAMETER;
using platform::INSTALLSTATE_DEFAULT;
using platform::KEY_QUERY_VALUE;

// The level file's path must stay below this many characters, as the installer's path buffer.
constexpr std::size_t kLevelPathLimit = 256;
// "InstallLocation" is read into 256 bytes with its zero.
constexpr std::size_t kLocationRead = 256;
// The short name the pre-copy installation never reports: its level file belongs to another
// product of that generation.
constexpr char kNeverPreCopy[] = "txt";
// The pre-copy keywords of which only the first detected row is listed.
constexpr const char* kFirstRowOnly[] = {"PROD_ALPHA", "PROD_BETA"};

// Copies `text` (null counts as empty) into the field only when it fits whole.
template <std::size_t N>
bool CopyField(char (&field)[N], const char* text) {
  if (text == nullptr) text = "";
  const std::size_t length = std::strlen(text);
  // length + 1 counts the closing zero: with N of 39, a 38-character text fits, but a 39-character
  // one returns false and leaves the field as it was.
  if (length + 1 > N) return false;
  std::memcpy(field, text, length + 1);
  return true;
}

// A text of at most 38 characters into 39 bytes; longer texts are no product code.
void SetCode(char* out, const char* code) {
  if (out == nullptr) return;
  out[0] = '\0';
  // A code at or over the capacity leaves the output empty rather than cut, so a too-long code
  // reads as no code.
  if (code != nullptr && std::strlen(code) < kProductCodeCapacity) {
    std::memcpy(out, code, std::strlen(code) + 1);
  }
}

// Drops at most one closing slash, so "/opt/x/" becomes "/opt/x". A lone "/" is kept, because the
// size must exceed 1.
std::string WithoutClosingSlash(const char* path) {
  std::string text(path != nullptr ? path : "");
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The installer knows `code` as installed at `installPath`.
bool InstalledAt(const char* code, const std::string& installPath) {
  // The location is asked for only when the product is in the default install state.
  if (platform::MsiQueryProductStateA(code) != INSTALLSTATE_DEFAULT) return false;
  char location[kLocationRead];
  DWORD size = sizeof location;
  // A location longer than the read is not cut to compare: it is no match.
  if (platform::MsiGetProductInfoA(code, "InstallLocation", location, &size) != 0) return false;
  // Compared without case against the install path, which IsProductInstalled has already stripped
  // of its closing slash.
  return EqualNoCase(WithoutClosingSlash(location).c_str(), installPath.c_str());
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

// For a pre-copy product the package name is the display name plus ".msi" in place of the row's
// own. If any text misses its field, the whole record is zeroed and false returned, so a caller
// never sees a half-filled record.
bool FillProductRecord(const ProductCatalogueRow& row, bool preCopy, ProductRecord* record) {
  if (record == nullptr) return false;
  *record = ProductRecord{};
  std::string packageName = row.packageName != nullptr ? row.packageName : "";
  if (preCopy) packageName = std::string(row.displayName != nullptr ? row.displayName : "") + ".msi";
  const bool fits = CopyField(record->keyword, row.keyword) &&
                    CopyField(record->shortName, row.shortName) &&
                    CopyField(record->productCode, row.productCode) &&
                    CopyField(record->displayName, row.displayName) &&
                    CopyField(record->responseKeyword, row.responseKeyword) &&
                    CopyField(record->packageName, packageName.c_str());
  if (!fits) {
    *record = ProductRecord{};
    return false;
  }
  record->productBit = row.productBit;
  record->category = row.category;
  record->rank = row.rank;
  record->flag = static_cast<std::uint8_t>(row.flag);
  record->index = row.index;
  record->compatibilityMask = row.compatibilityMask;
  record->trailing = 0;
  return true;
}

const ProductCatalogueRow* FindCatalogueRow(const ProductCatalogueRow* catalogue, int count,
                                            const char* shortName) {
  // A linear search: the first row whose short name matches without case wins, and rows with no
  // short name are passed over. A count of zero or less finds nothing.
  if (catalogue == nullptr || shortName == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (catalogue[i].shortName != nullptr && EqualNoCase(catalogue[i].shortName, shortName)) {
      return &catalogue[i];
    }
  }
  return nullptr;
}

void ProductCodesToTry(const ProductCatalogueRow& row, bool view32, const char* codes[3]) {
  // The three codes come from either the 32-bit view or the other view. Any of them may be null,
  // which IsProductInstalled skips.
  codes[0] = view32 ? row.productCode32 : row.productCode;
  codes[1] = view32 ? row.secondCode32 : row.secondCode;
  codes[2] = view32 ? row.thirdCode32 : row.thirdCode;
}

// Adds k to the third hyphen-separated group, read as hex, and writes the sum back in upper-case
// hex, keeping the rest of the code. E.g. group 1A2F with k 2 becomes 1A31.
TarniStatus DeriveProductCode(const char* code, std::uint32_t k, char* out, std::size_t capacity) {
  if (code == nullptr || out == nullptr) return RC_NULL_ARGUMENT;
  // Refusing k above 0xFFFF keeps the sum within five hex digits.
  if (k > 0xFFFF) return ERROR_INVALID_PARAMETER;
  // The third group lies between the second and the third hyphen.
  const char* first = std::strchr(code, '-');
  const char* second = first != nullptr ? std::strchr(first + 1, '-') : nullptr;
  const char* third = second != nullptr ? std::strchr(second + 1, '-') : nullptr;
  // With fewer than three hyphens there is no third group to raise.
  if (third == nullptr) return ERROR_INVALID_PARAMETER;
  const char* group = second + 1;
  const std::size_t digits = static_cast<std::size_t>(third - group);
  // An empty group, or one over four digits, is refused, so value is at most 0xFFFF.
  if (digits < 1 || digits > 4) return ERROR_INVALID_PARAMETER;
  std::uint32_t value = 0;
  for (const char* c = group; c != third; ++c) {
    if (!IsHexDigit(*c)) return ERROR_INVALID_PARAMETER;
    // Letters are lowered by setting bit 0x20 before 'a' is subtracted: 'C' gives 'c' - 'a' + 10 =
    // 12.
    value = value * 16 + static_cast<std::uint32_t>(*c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10);
  }
  char raised[8];
  // With group FFFF and k 1, the sum 0x10000 prints as 10000, and dropping its first digit leaves
  // 0000.
  std::snprintf(raised, sizeof raised, "%X", value + k);
  // At most 0xFFFF + 0xFFFF: five digits at most, of which a fifth is dropped.
  const char* kept = std::strlen(raised) == 5 ? raised + 1 : raised;
  // The code up to and including the second hyphen, then the raised group, then everything from
  // the third hyphen on.
  std::string result(code, group);
  result += kept;
  result += third;
  return CopyOut(result.c_str(), out, capacity);
}

std::uint32_t IsProductInstalled(const char* shortName, const char* installPath, char* productCode,
                                 bool preCopy, bool view32) {
  // productCode is emptied first, so it stays empty whenever nothing is found.
  SetCode(productCode, nullptr);
  if (shortName == nullptr || installPath == nullptr) return kNotInstalled;
  std::string levelFile(installPath);
  // The slash is added only when missing, so "/opt/x" and "/opt/x/" give the same level file path.
  if (levelFile.empty() || levelFile.back() != '/') levelFile += '/';
  levelFile += "cfg/tarn";
  levelFile += shortName;
  levelFile += ".lvl";
  // A path the installer's buffer could not hold counts as not installed, without being checked.
  if (levelFile.size() >= kLevelPathLimit) return kNotInstalled;
  if (platform::GetFileAttributes(levelFile.c_str()) == platform::INVALID_FILE_ATTRIBUTES) {
    return kNotInstalled;
  }

  if (preCopy) {
    if (EqualNoCase(shortName, kNeverPreCopy)) return kNotInstalled;
    const ProductCatalogueRow* row =
        FindCatalogueRow(kPreCopyCatalogue, kPreCopyCatalogueCount, shortName);
    // The pre-copy result rests on the level file alone; the installer is not asked. A name
    // missing from the pre-copy catalogue still reports installed, with an empty code.
    SetCode(productCode, row != nullptr ? row->productCode : nullptr);
    return kInstalledPreCopy;
  }

  const ProductCatalogueRow* row = FindCatalogueRow(kCopyCatalogue, kCopyCatalogueCount, shortName);
  // A short name outside the copy catalogue is never installed in a copy, whatever files exist.
  if (row == nullptr) return kNotInstalled;
  const std::string path = WithoutClosingSlash(installPath);
  const char* codes[3];
  ProductCodesToTry(*row, view32, codes);
  constexpr std::uint32_t kResults[3] = {kInstalledFirstCode, kInstalledSecondCode,
                                         kInstalledThirdCode};
  // Each base code is tried, then its derived codes 1..kDerivedCodes, before the next base code.
  // The result names which base slot matched, not which k.
  for (int i = 0; i < 3; ++i) {
    if (codes[i] == nullptr) continue;
    char candidate[kProductCodeCapacity];
    for (std::uint32_t k = 0; k <= kDerivedCodes; ++k) {
      if (k == 0) {
        SetCode(candidate, codes[i]);
      } else if (DeriveProductCode(codes[i], k, candidate, sizeof candidate) != 0) {
        continue;
      }
      // candidate is empty when the base code was too long for SetCode, and is then skipped.
      if (candidate[0] != '\0' && InstalledAt(candidate, path)) {
        SetCode(productCode, candidate);
        return kResults[i];
      }
    }
  }
  return kNotInstalled;
}

// ---- InstalledProd ---------------------------------------------------------------------------

InstalledProd::InstalledProd(const char* shortName, InstallCopy* copy, const char* installedCode)
    : copy_(copy) {
  // A null or empty name marks the product failed with no record; callers test IsFailed before
  // use.
  if (shortName == nullptr || *shortName == '\0') {
    failed_ = 1;
    return;
  }
  // Without a copy the row comes from the copy catalogue, which is how IsRequirementMet and
  // IsCompatible look a name up.
  const bool preCopy = copy != nullptr && copy->IsPreCopy();
  const ProductCatalogueRow* row =
      preCopy ? FindCatalogueRow(kPreCopyCatalogue, kPreCopyCatalogueCount, shortName)
              : FindCatalogueRow(kCopyCatalogue, kCopyCatalogueCount, shortName);
  if (row == nullptr) {
    failed_ = 1;
    return;
  }
  record_ = new (std::nothrow) ProductRecord();
  // If the record cannot be made or filled it is freed, so record_ is either null or a complete
  // record.
  if (record_ == nullptr || !FillProductRecord(*row, preCopy, record_)) {
    delete record_;
    record_ = nullptr;
    failed_ = 1;
    return;
  }
  // installedCode_ is empty when no code was given or the code was too long.
  SetCode(installedCode_, installedCode);
  // Only a product with a copy reads components; one made for lookup has none.
  if (copy_ != nullptr) LoadComponents();
}

InstalledProd::~InstalledProd() { delete record_; }

namespace {

// A text field of the record into the caller's buffer, whole or not at all.
template <typename Field>
TarniStatus CopyRecordText(const ProductRecord* record, Field field, char* buffer,
                           std::size_t capacity) {
  // The buffer is checked before the record, so a null buffer gives RC_NULL_ARGUMENT even on a
  // failed product.
  if (buffer == nullptr) return RC_NULL_ARGUMENT;
  if (record == nullptr) return RC_REGISTRY_FAILURE;
  return CopyOut(field(*record), buffer, capacity);
}

}  // namespace

TarniStatus InstalledProd::GetKeyword(char* buffer, std::size_t capacity) const {
  return CopyRecordText(record_, [](const ProductRecord& r) { return r.keyword; }, buffer, capacity);
}
TarniStatus InstalledProd::GetShortName(char* buffer, std::size_t capacity) const {
  return CopyRecordText(record_, [](const ProductRecord& r) { return r.shortName; }, buffer,
                        capacity);
}
TarniStatus InstalledProd::GetProductCode(char* buffer, std::size_t capacity) const {
  return CopyRecordText(record_, [](const ProductRecord& r) { return r.productCode; }, buffer,
                        capacity);
}
TarniStatus InstalledProd::GetDisplayName(char* buffer, std::size_t capacity) const {
  return CopyRecordText(record_, [](const ProductRecord& r) { return r.displayName; }, buffer,
                        capacity);
}
TarniStatus InstalledProd::GetResponseKeyword(char* buffer, std::size_t capacity) const {
  return CopyRecordText(record_, [](const ProductRecord& r) { return r.responseKeyword; }, buffer,
                        capacity);
}
TarniStatus InstalledProd::GetPackageName(char* buffer, std::size_t capacity) const {
  return CopyRecordText(record_, [](const ProductRecord& r) { return r.packageName; }, buffer,
                        capacity);
}

// The numeric getters read 0 when there is no record, so a failed product has no bit and no mask.
std::uint32_t InstalledProd::GetProductBit() const {
  return record_ != nullptr ? record_->productBit : 0;
}
std::uint32_t InstalledProd::GetCategory() const {
  return record_ != nullptr ? record_->category : 0;
}
std::int32_t InstalledProd::GetRank() const { return record_ != nullptr ? record_->rank : 0; }
std::uint8_t InstalledProd::GetFlag() const { return record_ != nullptr ? record_->flag : 0; }
std::uint32_t InstalledProd::GetIndex() const { return record_ != nullptr ? record_->index : 0; }
std::uint32_t InstalledProd::GetCompatibilityMask() const {
  return record_ != nullptr ? record_->compatibilityMask : 0;
}

TarniStatus InstalledProd::GetInstalledCode(char* buffer, std::size_t capacity) const {
  if (buffer == nullptr) return RC_NULL_ARGUMENT;
  // The buffer must hold a full-length product code even when the stored one is shorter.
  if (capacity < kProductCodeCapacity) return RC_BUFFER_TOO_SMALL;
  // No code was kept: none was passed, it was too long, or a pre-copy row had none.
  if (installedCode_[0] == '\0') return RC_REGISTRY_FAILURE;
  return CopyOut(installedCode_, buffer, capacity);
}

TarniStatus InstalledProd::GetRecord(ProductRecord* out) const {
  if (out == nullptr) return RC_NULL_ARGUMENT;
  if (record_ == nullptr) return RC_REGISTRY_FAILURE;
  *out = *record_;
  return 0;
}

bool InstalledProd::HasComponent(const char* name) {
  if (name == nullptr) return false;
  // FindIf keeps the component list's position, so this may be called while the components are
  // being walked.
  return components_.FindIf([&](char* component) { return EqualNoCase(component, name); }) !=
         nullptr;
}

bool InstalledProd::LoadComponents() {
  // No copy, no record or an empty key path leaves no components and still counts as success.
  if (copy_ == nullptr || record_ == nullptr || copy_->KeyPath()[0] == '\0') {
    components_.Clear();
    return true;
  }
  const std::string path =
      std::string(copy_->KeyPath()) + "\\" + record_->displayName + "\\COMPONENTS";
  // The key is <copy key path>\<display name>\COMPONENTS, under HKEY_CURRENT_USER for a per-user
  // copy and HKEY_LOCAL_MACHINE otherwise.
  return ReadValueNames(copy_->IsPerUser() ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, path.c_str(),
                        copy_->GetView32(), &components_);
}

TarniStatus InstalledProd::GetVersion(VersionRecord** record) const {
  if (record == nullptr) return RC_NULL_ARGUMENT;
  if (copy_ == nullptr || record_ == nullptr) {
    *record = nullptr;
    return RC_REGISTRY_FAILURE;
  }
  char keyPath[kCopyPathCapacity];
  // A failing key-path status is passed back as it is, with the record set to null.
  if (TarniStatus status = copy_->GetKeyPath(keyPath, sizeof keyPath); status != 0) {
    *record = nullptr;
    return status;
  }
  // Unlike the components key, this one sits under the short name, not the display name.
  const std::string path =
      std::string(keyPath) + "\\" + record_->shortName + "\\CurrentVersion";
  // The two view flags are merged into one argument; the last argument is true only for a copy
  // that is not pre-copy.
  return ReadVersionKey(path.c_str(), copy_->GetView32() | copy_->GetView64(),
                        !copy_->IsPreCopy(), record);
}

TarniStatus InstalledProd::GetLocalPackage(char* buffer, std::size_t capacity) const {
  if (buffer == nullptr) return RC_NULL_ARGUMENT;
  if (installedCode_[0] == '\0') return RC_REGISTRY_FAILURE;
  // The first call passes no buffer and only asks for the length, which excludes the closing zero;
  // the second call gets room for it.
  DWORD size = 0;
  if (platform::MsiGetProductInfoA(installedCode_, "LocalPackage", nullptr, &size) != 0) {
    return RC_REGISTRY_FAILURE;
  }
  // Read whole into a buffer of the right size, then handed over whole or not at all.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  DWORD read = size + 1;
  if (platform::MsiGetProductInfoA(installedCode_, "LocalPackage", text.data(), &read) != 0) {
    return RC_REGISTRY_FAILURE;
  }
  // read now holds the number of characters written, so the spare zero byte is cut off.
  text.resize(read);
  return CopyOut(text.c_str(), buffer, capacity);
}

// ---- InstalledProdList -----------------------------------------------------------------------

InstalledProdList::InstalledProdList(InstallCopy* copy) : copy_(copy) {
  // With no copy the list stays empty and not failed.
  if (copy == nullptr) return;
  const char* installPath = copy->InstallPath();
  char code[kProductCodeCapacity];

  // A pre-copy installation is checked against the pre-copy catalogue only, and never in the
  // 32-bit view.
  if (copy->IsPreCopy()) {
    bool seen[std::size(kFirstRowOnly)] = {};
    for (int i = 0; i < kPreCopyCatalogueCount; ++i) {
      const ProductCatalogueRow& row = kPreCopyCatalogue[i];
      if (IsProductInstalled(row.shortName, installPath, code, true, false) != kInstalledPreCopy) {
        continue;
      }
      // One packaging of these products is listed: the first detected row speaks for them.
      bool skip = false;
      // skip is true only when an earlier detected row already had this keyword; rows with other
      // keywords are never skipped, so catalogue order decides which row is listed.
      for (std::size_t k = 0; k < std::size(kFirstRowOnly); ++k) {
        if (std::strcmp(row.keyword, kFirstRowOnly[k]) != 0) continue;
        skip = seen[k];
        seen[k] = true;
      }
      if (skip) continue;
      // A product that cannot be built is dropped quietly. Only an allocation or append failure
      // marks the list failed, and the scan goes on.
      auto* product = new (std::nothrow) InstalledProd(row.shortName, copy, code);
      if (product == nullptr) {
        failed_ = 1;
        continue;
      }
      if (product->IsFailed()) {
        delete product;
        continue;
      }
      // Append deletes the product when it fails.
      if (!Append(product)) failed_ = 1;
    }
    return;
  }

  for (int i = 0; i < kCopyCatalogueCount; ++i) {
    const ProductCatalogueRow& row = kCopyCatalogue[i];
    const std::uint32_t found =
        IsProductInstalled(row.shortName, installPath, code, false, copy->GetView32() != 0);
    if (found == kNotInstalled) continue;
    auto* product = new (std::nothrow) InstalledProd(row.shortName, copy, code);
    if (product == nullptr) {
      failed_ = 1;
      continue;
    }
    if (product->IsFailed()) {
      delete product;
      continue;
    }
    if (!Append(product)) {
      failed_ = 1;
      continue;
    }
    // The copy is told the matched slot once per listed product, in catalogue order.
    copy->SetPackageVariant(static_cast<std::int32_t>(found));
  }
}

bool InstalledProdList::HasProduct(const char* shortName) {
  InstalledProd* found = nullptr;
  return FindNamed(*this, shortName, &found) == 0;
}

bool InstalledProdList::HasProductKeyword(const char* keyword) {
  if (keyword == nullptr) return false;
  // Products without a record are passed over, and keywords compare without case.
  return FindIf([&](InstalledProd* product) {
           return product->Record() != nullptr && EqualNoCase(product->Record()->keyword, keyword);
         }) != nullptr;
}

int InstalledProdList::CountCategory(std::uint32_t category) {
  int count = 0;
  // FindIf serves only to visit every product: the match always returns false, so the walk reaches
  // the end and the position is put back.
  FindIf([&](InstalledProd* product) {
    if (product->Record() != nullptr && product->Record()->category == category) ++count;
    return false;
  });
  return count;
}

int InstalledProdList::CountDistinctKeywords() {
  int count = 0;
  // A keyword counts at its first product: no earlier product carries it.
  for (INODE<InstalledProd>* node = first; node != nullptr; node = node->next) {
    // The nodes are walked directly, so the GetFirst/GetNext position is left as it was.
    const ProductRecord* record = node->data->Record();
    if (record == nullptr) continue;
    bool earlier = false;
    for (INODE<InstalledProd>* before = first; before != node && !earlier; before = before->next) {
      const ProductRecord* other = before->data->Record();
      earlier = other != nullptr && EqualNoCase(other->keyword, record->keyword);
    }
    // E.g. keywords A, B, a give 2, because the third equals the first without case.
    if (!earlier) ++count;
  }
  return count;
}

TarniStatus InstalledProdList::GetInstalledCode(const char* shortName, char* buffer,
                                                std::size_t capacity) {
  if (buffer == nullptr) return RC_NULL_ARGUMENT;
  InstalledProd* found = nullptr;
  // A failing status from FindNamed is returned unchanged.
  if (TarniStatus status = FindNamed(*this, shortName, &found); status != 0) return status;
  return found->GetInstalledCode(buffer, capacity);
}

bool InstalledProdList::IsRequirementMet(const char* shortName) {
  // A lookup product built without a copy fails for a name outside the copy catalogue, and that
  // counts as unmet.
  const InstalledProd wanted(shortName, nullptr, nullptr);
  if (wanted.IsFailed()) return false;
  const std::uint32_t mask = wanted.GetCompatibilityMask();
  // A mask of 0 needs nothing, so it is met even by an empty list. Otherwise a listed product's
  // bit must overlap the mask: mask 0x6 is met by bit 0x4.
  if (mask == 0) return true;
  return FindIf([&](InstalledProd* product) { return (product->GetProductBit() & mask) != 0; }) !=
         nullptr;
}

bool InstalledProdList::IsCompatible(const char* shortName) {
  const InstalledProd wanted(shortName, nullptr, nullptr);
  if (wanted.IsFailed()) return false;
  const std::uint32_t bit = wanted.GetProductBit();
  // For each listed product only the first copy catalogue row sharing a bit with it is checked;
  // its mask must contain the wanted product's bit.
  return FindIf([&](InstalledProd* product) {
           for (int i = 0; i < kCopyCatalogueCount; ++i) {
             if ((kCopyCatalogue[i].productBit & product->GetProductBit()) == 0) continue;
             return (kCopyCatalogue[i].compatibilityMask & bit) != 0;
           }
           return false;
         }) != nullptr;
}

// ---- the copy's products ---------------------------------------------------------------------

TarniStatus InstallCopy::GetProductList(InstalledProdList** list) {
  if (list == nullptr) return RC_NULL_ARGUMENT;
  // The copy must have a name before its products are looked for.
  if (name_[0] == '\0') return RC_REGISTRY_FAILURE;
  // The list is built once and kept by the copy, so later calls do not query the installer again.
  if (products_ == nullptr) {
    products_ = new (std::nothrow) InstalledProdList(this);
    if (products_ == nullptr) return RC_NO_MEMORY;
  }
  // A list whose filling failed stays with the copy, failed: it is never filled again.
  if (products_->IsFailed()) return RC_REGISTRY_FAILURE;
  *list = products_;
  return 0;
}

int InstallCopy::ProductCount() {
  InstalledProdList* list = nullptr;
  // Each query goes through GetProductList, so the first query of any kind builds the list; a
  // failure reads as 0 or false.
  return GetProductList(&list) == 0 ? list->Count() : 0;
}

bool InstallCopy::HasProduct(const char* shortName) {
  InstalledProdList* list = nullptr;
  return GetProductList(&list) == 0 && list->HasProduct(shortName);
}

bool InstallCopy::HasProductKeyword(const char* keyword) {
  InstalledProdList* list = nullptr;
  return GetProductList(&list) == 0 && list->HasProductKeyword(keyword);
}

int InstallCopy::CountCategory(std::uint32_t category) {
  InstalledProdList* list = nullptr;
  return GetProductList(&list) == 0 ? list->CountCategory(category) : 0;
}

int InstallCopy::CountDistinctKeywords() {
  InstalledProdList* list = nullptr;
  return GetProductList(&list) == 0 ? list->CountDistinctKeywords() : 0;
}

TarniStatus InstallCopy::GetInstalledCode(const char* shortName, char* buffer,
                                          std::size_t capacity) {
  InstalledProdList* list = nullptr;
  // Any failure to get the list, out of memory included, is reported as RC_REGISTRY_FAILURE.
  if (GetProductList(&list) != 0) return RC_REGISTRY_FAILURE;
  return list->GetInstalledCode(shortName, buffer, capacity);
}

bool InstallCopy::IsRequirementMet(const char* shortName) {
  InstalledProdList* list = nullptr;
  return GetProductList(&list) == 0 && list->IsRequirementMet(shortName);
}

bool InstallCopy::IsCompatible(const char* shortName) {
  InstalledProdList* list = nullptr;
  return GetProductList(&list) == 0 && list->IsCompatible(shortName);
}

}  // namespace tarn::isupport
