// The product catalogues: which products of the Tarn product line the install support knows, how
// each is recognised in a copy, and what it is.
//
// A product is installed in a copy when the copy holds its level file
// (<install path>/cfg/tarn<short name>.lvl) and, for a named copy, when the Windows Installer
// knows one of the row's product codes (or a code derived from one, install/installedprod.h) as
// installed at the copy's install path. Two catalogues:
//
//   the copy catalogue, 14 rows, for named copies and for products looked up without a copy;
//   the pre-copy catalogue, 27 rows, for the pre-copy installation "TARNV8", which predates the
//     installer's product codes: its rows are recognised by their level file alone.
//
// A row is 18 words in a fixed order (the member comments give each word's number). The installer
// records the product under its code in both registry views, so the copy catalogue holds each code
// twice: words 13, 15 and 17 are the codes a 32-bit view asks for and hold the same codes as
// words 3, 14 and 16. In the pre-copy catalogue words 11 to 17 are 0, and its package names are
// made from the display name. Several pre-copy keywords ("PROD_ALPHA", "PROD_BETA" ...) stand on
// two or three rows, one per packaging of the same product.
//
// The rows are data (install/productcatalogue.cpp), read-only, shared by every thread.
#pragma once

#include <cstdint>

namespace tarn::isupport {

// What kind of product a row is (word 7).
enum ProductCategory : std::uint32_t {
  kCategoryServer = 0,     // a server edition
  kCategoryClient = 1,     // a client
  kCategoryExtender = 2,   // an extender of a server
  kCategoryConnector = 3,  // connectors and drivers
  kCategoryDocs = 4,       // documentation
};

struct ProductCatalogueRow {
  std::uint32_t reserved;          // 0: always 0
  const char* keyword;             // 1: the product, whatever its packaging ("PROD_ALPHA")
  const char* shortName;           // 2: the packaging; also the middle of the level file's name
  const char* productCode;         // 3: the base product code (braced GUID)
  const char* displayName;         // 4
  std::uint32_t productBit;        // 5: the product's bit(s) in compatibility masks
  const char* responseKeyword;     // 6: the product's name in a response file
  std::uint32_t category;          // 7: ProductCategory
  std::int32_t rank;               // 8: -1 to 4 (copy catalogue)
  std::uint32_t flag;              // 9: 0 or 1
  std::uint32_t index;             // 10: 1 to 14 (copy catalogue), 0 (pre-copy catalogue)
  std::uint32_t compatibilityMask; // 11: bits of the products this one goes with; 0 for most
  const char* packageName;         // 12: the installer package's file name
  const char* productCode32;       // 13: word 3 again, for the 32-bit view
  const char* secondCode;          // 14: a second product code
  const char* secondCode32;        // 15: word 14 again, for the 32-bit view
  const char* thirdCode;           // 16: a third product code
  const char* thirdCode32;         // 17: word 16 again, for the 32-bit view
};

inline constexpr int kCopyCatalogueRows = 14;
inline constexpr int kPreCopyCatalogueRows = 27;

extern const ProductCatalogueRow kCopyCatalogue[kCopyCatalogueRows];
extern const int kCopyCatalogueCount;
extern const ProductCatalogueRow kPreCopyCatalogue[kPreCopyCatalogueRows];
extern const int kPreCopyCatalogueCount;

}  // namespace tarn::isupport
