// Installed products: which products of the Tarn product line a copy holds.
//
// A copy (install/copies.h) holds one or more products (server editions, clients, extenders,
// connectors, documentation, drivers). The install support knows them from two catalogues
// (install/productcatalogue.h) and finds those installed in a copy by looking for each row's level
// file in the copy and, for a named copy, by asking the Windows Installer which of the row's
// product codes is installed at the copy's install path:
//
//   IsProductInstalled     one row's detection: 0 (not installed), 0x1, 0x10 or 0x100 (installed
//                          under the row's first, second or third code, or a code derived from
//                          it), 0xFFFF (a pre-copy product: its level file is enough)
//   InstalledProd          one product: its catalogue row copied into a ProductRecord, its copy,
//                          the code it was found under
//   InstalledProdList      the products of one copy, in catalogue order, with the queries the
//                          installer asks of them
//
// A copy makes its list at the first query (InstallCopy::GetProductList and the queries beside
// it) and keeps it as long as it lives. A product refers to its copy without owning it: the copy
// owns the list that owns the products.
//
// Texts go into the fixed fields of a ProductRecord only whole: a row whose text would not fit
// makes no record (the product fails), a product code longer than 38 characters is not kept. A
// short name that is in no row of the catalogue makes a failed product without record, whose
// getters answer RC_REGISTRY_FAILURE or 0 and never another product's data.
//
// A product, a list and a copy are used by one thread at a time; the catalogues are read-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "install/copies.h"
#include "install/ilist.h"
#include "install/productcatalogue.h"
#include "install/status.h"

namespace tarn::isupport {

// Detection results of IsProductInstalled.
inline constexpr std::uint32_t kNotInstalled = 0;
inline constexpr std::uint32_t kInstalledFirstCode = 0x1;
inline constexpr std::uint32_t kInstalledSecondCode = 0x10;
inline constexpr std::uint32_t kInstalledThirdCode = 0x100;
inline constexpr std::uint32_t kInstalledPreCopy = 0xFFFF;

inline constexpr std::size_t kProductCodeCapacity = 39;  // "{8-4-4-4-12}" and the zero
// Codes tried per product code: the code itself and the codes with its third group raised by 1
// to 15.
inline constexpr int kDerivedCodes = 15;

struct ProductRecord {
  char keyword[64];
  char shortName[64];
  char productCode[255];
  char displayName[255];
  std::uint32_t productBit;
  char responseKeyword[255];
  std::uint32_t category;
  std::int32_t rank;
  std::uint8_t flag;
  std::uint32_t index;
  std::uint32_t compatibilityMask;
  char packageName[255];
  std::uint32_t trailing;  // always 0
};

// Fills `record` from `row` (the pre-copy catalogue's package name is the display name and
// ".msi"). False, the record cleared, when a text of the row does not fit its field whole.
bool FillProductRecord(const ProductCatalogueRow& row, bool preCopy, ProductRecord* record);

// The row of `catalogue` (of `count` rows) whose short name equals `shortName` ignoring case,
// or null (also for a null name).
const ProductCatalogueRow* FindCatalogueRow(const ProductCatalogueRow* catalogue, int count,
                                            const char* shortName);

// The three product codes IsProductInstalled tries, in order: words 3, 14 and 16 of the row, or
// with `view32` words 13, 15 and 17. A code the row lacks is null.
void ProductCodesToTry(const ProductCatalogueRow& row, bool view32, const char* codes[3]);

// `code` with its third group raised by `k`, written in upper-case hexadecimal without leading
// zeros; a result of five digits drops its first ("FFFF" + 1 gives "0000"). The other groups are
// kept as they are. Returns 0; RC_NULL_ARGUMENT for a null code or destination;
// RC_BUFFER_TOO_SMALL when the result and its zero do not fit `capacity` (nothing written);
// ERROR_INVALID_PARAMETER (87) for a code without three groups or whose third group is not 1 to
// 4 hexadecimal digits, or k above 0xFFFF.
TarniStatus DeriveProductCode(const char* code, std::uint32_t k, char* out, std::size_t capacity);

// Whether the product of short name `shortName` is installed in the copy at `installPath`:
// its level file <installPath>/cfg/tarn<shortName>.lvl must exist (a path of 256 characters or
// more is none). With `preCopy` the pre-copy catalogue decides: 0xFFFF, except for "txt", with
// the code of the first row of that short name (empty for none) in `productCode`. Otherwise the
// copy catalogue's row is needed, and its codes, each itself and then raised by 1 to 15, are
// asked of the Windows Installer: the first installed (state 5) at `installPath` (its
// "InstallLocation", one closing '/' removed, equal ignoring case) goes to `productCode` and
// gives 0x1, 0x10 or 0x100 for the row's first, second or third code. `view32` takes the row's
// codes of the 32-bit view. `productCode` (null: not wanted) holds 39 bytes and is set to the
// empty text when nothing is found.
std::uint32_t IsProductInstalled(const char* shortName, const char* installPath, char* productCode,
                                 bool preCopy, bool view32);

class InstalledProd {
 public:
  // The product of `shortName` in `copy` (null: a product looked up without a copy, from the copy
  // catalogue), found under `installedCode` (null or empty: none known). Failed without a short
  // name, for a name in no row of the catalogue, or when the record cannot be made. With a copy,
  // reads the names of the values of <copy key>\<display name>\COMPONENTS.
  InstalledProd(const char* shortName, InstallCopy* copy, const char* installedCode);
  virtual ~InstalledProd();

  InstalledProd(const InstalledProd&) = delete;
  InstalledProd& operator=(const InstalledProd&) = delete;

  bool IsFailed() const { return failed_ != 0; }
  InstallCopy* GetCopy() const { return copy_; }
  // The record, null for a failed product.
  const ProductRecord* Record() const { return record_; }
  // The short name (empty for a failed product), for the list's searches.
  const char* Name() const { return record_ != nullptr ? record_->shortName : ""; }

  // 0, RC_NULL_ARGUMENT for a null buffer, RC_REGISTRY_FAILURE without a record,
  // RC_BUFFER_TOO_SMALL (the buffer untouched).
  TarniStatus GetKeyword(char* buffer, std::size_t capacity) const;
  TarniStatus GetShortName(char* buffer, std::size_t capacity) const;
  TarniStatus GetProductCode(char* buffer, std::size_t capacity) const;
  TarniStatus GetDisplayName(char* buffer, std::size_t capacity) const;
  TarniStatus GetResponseKeyword(char* buffer, std::size_t capacity) const;
  TarniStatus GetPackageName(char* buffer, std::size_t capacity) const;
  // 0 without a record.
  std::uint32_t GetProductBit() const;
  std::uint32_t GetCategory() const;
  std::int32_t GetRank() const;
  std::uint8_t GetFlag() const;
  std::uint32_t GetIndex() const;
  std::uint32_t GetCompatibilityMask() const;
  // The code the product was found under: RC_BUFFER_TOO_SMALL below 39 bytes,
  // RC_REGISTRY_FAILURE when none is known, RC_NULL_ARGUMENT for a null buffer.
  TarniStatus GetInstalledCode(char* buffer, std::size_t capacity) const;
  const char* InstalledCode() const { return installedCode_; }
  // Copies the whole record: RC_NULL_ARGUMENT, RC_REGISTRY_FAILURE without a record.
  TarniStatus GetRecord(ProductRecord* out) const;

  // The component names (see the constructor); HasComponent compares ignoring case.
  bool HasComponent(const char* name);
  // Reads the component names again, replacing the list. True when the key cannot be opened.
  bool LoadComponents();
  ILIST<char>& GetComponents() { return components_; }

  // The product's version from <copy key>\<short name>\CurrentVersion, read as the copy's
  // (InstallCopy::GetVersion; "Fix Level" not for the pre-copy installation). RC_NULL_ARGUMENT
  // for a null `record`, RC_REGISTRY_FAILURE (`*record` null) for a product without copy or
  // record; else as InstallCopy::GetVersion.
  TarniStatus GetVersion(VersionRecord** record) const;

  // The "LocalPackage" the Windows Installer keeps of the installed code. 0;
  // RC_NULL_ARGUMENT for a null buffer; RC_BUFFER_TOO_SMALL when it does not fit (the buffer
  // untouched); RC_REGISTRY_FAILURE when no code is known or the installer does not know it.
  TarniStatus GetLocalPackage(char* buffer, std::size_t capacity) const;

 private:
  ProductRecord* record_ = nullptr;
  InstallCopy* copy_ = nullptr;  // not owned: the copy owns the list that owns this product
  char installedCode_[kProductCodeCapacity] = {};
  std::uint32_t failed_ = 0;
  ILIST<char> components_;
};

class InstalledProdList : public ILIST<InstalledProd> {
 public:
  // The products detected in `copy` (null: an empty list): for the pre-copy installation the
  // pre-copy rows whose level file exists, of the rows of "PROD_ALPHA" and of "PROD_BETA" only
  // the first detected one each; for a named copy the copy rows IsProductInstalled finds (in the
  // copy's view), each setting the copy's packageVariant to its result (the last one stays).
  explicit InstalledProdList(InstallCopy* copy);
  ~InstalledProdList() override = default;

  // Never set by a detection: only when a product could not be kept (memory).
  bool IsFailed() const { return failed_ != 0; }
  InstallCopy* GetCopy() const { return copy_; }

  // Short names and keywords compare ignoring case.
  bool HasProduct(const char* shortName);
  bool HasProductKeyword(const char* keyword);
  // The number of listed products of `category` (ProductCategory).
  int CountCategory(std::uint32_t category);
  int CountDistinctKeywords();
  // 0; RC_NULL_ARGUMENT; RC_NOT_FOUND when no listed product has the short name; else as
  // InstalledProd::GetInstalledCode.
  TarniStatus GetInstalledCode(const char* shortName, char* buffer, std::size_t capacity);
  // Whether the copy catalogue's product `shortName` can go into this copy: false for a name in
  // no row, true when its compatibility mask is 0, else whether a listed product's bit lies in
  // the mask.
  bool IsRequirementMet(const char* shortName);
  // Whether a listed product declares the product `shortName` compatible: for each listed product
  // in order, the first copy-catalogue row sharing a bit with the listed product's bit has the
  // given product's bit in its compatibility mask. False for a name in no row.
  bool IsCompatible(const char* shortName);

 private:
  InstallCopy* copy_ = nullptr;
  std::uint32_t failed_ = 0;
};

}  // namespace tarn::isupport
