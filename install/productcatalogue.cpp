// The product catalogues (install/productcatalogue.h): the rows of the Tarn product line.
//
// Rules the rows keep, which the code relies on:
// - short names are unique within a catalogue (they name the level file);
// - the copy catalogue's index runs 1 to 14 in row order; words 13, 15 and 17 repeat 3, 14, 16;
// - product codes are braced GUIDs of 38 characters;
// - the pre-copy catalogue has no package names (they are the display name and ".msi"), index 0
//   and words 11 to 17 zero; "txt" is the one short name that is never detected there.
// The rows also exercise the catalogue's rules: "ESETRIAL" repeats the keyword of "ESE" and shares
// its bit, so the first row sharing a bit is another product's; "XBUNDLE" carries the bits of two
// extenders; "CLIENT"'s third group has leading zeros and "ODBC"'s lies next to the top of its
// four digits, where raising it wraps.
#include "install/productcatalogue.h"

namespace tarn::isupport {

// clang-format off
#define TARN_CODES(base, second, third) base, second, second, third, third
// Each row's TARN_CODES call expands to five strings for words 13 to 17, in the order base,
// second, second, third, third. For example, the ESE row gives word 13 its base code and words 14
// and 15 the code ending 00000102. Because the first argument repeats word 3, editing a row's base
// code means editing it in both places. The array size is fixed by kCopyCatalogueRows: a fifteenth
// initializer does not compile, and a missing row would be zero-filled with null strings. The
// masks name server bits taken from these rows: 0x0F is ESE, WSE, EXP and PE (1|2|4|8), 0x03 is
// ESE and WSE, and 0x01 is ESE alone.
const ProductCatalogueRow kCopyCatalogue[kCopyCatalogueRows] = {
  // reserved, keyword, short name, product code, display name, bit, response keyword,
  // category, rank, flag, index, compatibility mask, package name, word 13, 14, 15, 16, 17
  {0, "PROD_ENTERPRISE", "ESE", "{7A3E0101-1C4B-40EC-9D2F-5B1A00000101}",
   "TARN Enterprise Server Edition", 0x00000001, "ENTERPRISE_SERVER_EDITION",
   kCategoryServer, 4, 1, 1, 0, "tarnese.msi",
   TARN_CODES("{7A3E0101-1C4B-40EC-9D2F-5B1A00000101}", "{7A3E0101-1C4B-51A0-9D2F-5B1A00000102}",
              "{7A3E0101-1C4B-62B0-9D2F-5B1A00000103}")},
  {0, "PROD_WORKGROUP", "WSE", "{7A3E0202-1C4B-41D2-9D2F-5B1A00000201}",
   "TARN Workgroup Server Edition", 0x00000002, "WORKGROUP_SERVER_EDITION",
   kCategoryServer, 3, 1, 2, 0, "tarnwse.msi",
   TARN_CODES("{7A3E0202-1C4B-41D2-9D2F-5B1A00000201}", "{7A3E0202-1C4B-52A0-9D2F-5B1A00000202}",
              "{7A3E0202-1C4B-63B0-9D2F-5B1A00000203}")},
  {0, "PROD_EXPRESS", "EXP", "{7A3E0303-1C4B-4310-9D2F-5B1A00000301}",
   "TARN Express Edition", 0x00000004, "EXPRESS_EDITION",
   kCategoryServer, 2, 1, 3, 0, "tarnexp.msi",
   TARN_CODES("{7A3E0303-1C4B-4310-9D2F-5B1A00000301}", "{7A3E0303-1C4B-53A0-9D2F-5B1A00000302}",
              "{7A3E0303-1C4B-64B0-9D2F-5B1A00000303}")},
  {0, "PROD_PERSONAL", "PE", "{7A3E0404-1C4B-4420-9D2F-5B1A00000401}",
   "TARN Personal Edition", 0x00000008, "PERSONAL_EDITION",
   kCategoryServer, 1, 0, 4, 0, "tarnpe.msi",
   TARN_CODES("{7A3E0404-1C4B-4420-9D2F-5B1A00000401}", "{7A3E0404-1C4B-54A0-9D2F-5B1A00000402}",
              "{7A3E0404-1C4B-65B0-9D2F-5B1A00000403}")},
  {0, "PROD_CLIENT", "CLIENT", "{7A3E0505-1C4B-00E1-9D2F-5B1A00000501}",
   "TARN Client", 0x00000010, "CLIENT",
   kCategoryClient, 0, 0, 5, 0, "tarnclient.msi",
   TARN_CODES("{7A3E0505-1C4B-00E1-9D2F-5B1A00000501}", "{7A3E0505-1C4B-55A0-9D2F-5B1A00000502}",
              "{7A3E0505-1C4B-66B0-9D2F-5B1A00000503}")},
  {0, "PROD_RUNTIME", "RTCL", "{7A3E0606-1C4B-4630-9D2F-5B1A00000601}",
   "TARN Runtime Client", 0x00000020, "RUNTIME_CLIENT",
   kCategoryClient, 0, 0, 6, 0, "tarnrtcl.msi",
   TARN_CODES("{7A3E0606-1C4B-4630-9D2F-5B1A00000601}", "{7A3E0606-1C4B-56A0-9D2F-5B1A00000602}",
              "{7A3E0606-1C4B-67B0-9D2F-5B1A00000603}")},
  // Extenders need a server edition: their masks name the editions they extend.
  {0, "PROD_SPATIAL", "SPATIAL", "{7A3E0707-1C4B-4740-9D2F-5B1A00000701}",
   "TARN Spatial Extender", 0x00000040, "SPATIAL_EXTENDER",
   kCategoryExtender, -1, 0, 7, 0x0000000F, "tarnspatial.msi",
   TARN_CODES("{7A3E0707-1C4B-4740-9D2F-5B1A00000701}", "{7A3E0707-1C4B-57A0-9D2F-5B1A00000702}",
              "{7A3E0707-1C4B-68B0-9D2F-5B1A00000703}")},
  {0, "PROD_TEXTSEARCH", "TXTSRCH", "{7A3E0808-1C4B-4850-9D2F-5B1A00000801}",
   "TARN Text Search Extender", 0x00000080, "TEXT_SEARCH_EXTENDER",
   kCategoryExtender, -1, 0, 8, 0x00000003, "tarntxtsrch.msi",
   TARN_CODES("{7A3E0808-1C4B-4850-9D2F-5B1A00000801}", "{7A3E0808-1C4B-58A0-9D2F-5B1A00000802}",
              "{7A3E0808-1C4B-69B0-9D2F-5B1A00000803}")},
  {0, "PROD_CONNECT", "CONNECT", "{7A3E0909-1C4B-4960-9D2F-5B1A00000901}",
   "TARN Connect Gateway", 0x00000100, "CONNECT_GATEWAY",
   kCategoryConnector, 2, 1, 9, 0, "tarnconnect.msi",
   TARN_CODES("{7A3E0909-1C4B-4960-9D2F-5B1A00000901}", "{7A3E0909-1C4B-59A0-9D2F-5B1A00000902}",
              "{7A3E0909-1C4B-6AB0-9D2F-5B1A00000903}")},
  {0, "PROD_ODBC", "ODBC", "{7A3E0A0A-1C4B-FFFE-9D2F-5B1A00000A01}",
   "TARN ODBC Driver", 0x00000200, "ODBC_DRIVER",
   kCategoryConnector, 0, 0, 10, 0, "tarnodbc.msi",
   TARN_CODES("{7A3E0A0A-1C4B-FFFE-9D2F-5B1A00000A01}", "{7A3E0A0A-1C4B-5AA0-9D2F-5B1A00000A02}",
              "{7A3E0A0A-1C4B-6BB0-9D2F-5B1A00000A03}")},
  {0, "PROD_JDBC", "JDBC", "{7A3E0B0B-1C4B-4B80-9D2F-5B1A00000B01}",
   "TARN JDBC Driver", 0x00000400, "JDBC_DRIVER",
   kCategoryConnector, 0, 0, 11, 0, "tarnjdbc.msi",
   TARN_CODES("{7A3E0B0B-1C4B-4B80-9D2F-5B1A00000B01}", "{7A3E0B0B-1C4B-5BA0-9D2F-5B1A00000B02}",
              "{7A3E0B0B-1C4B-6CB0-9D2F-5B1A00000B03}")},
  // Both extenders in one package, for the enterprise edition only.
  {0, "PROD_BUNDLE", "XBUNDLE", "{7A3E0C0C-1C4B-4C90-9D2F-5B1A00000C01}",
   "TARN Extender Bundle", 0x000000C0, "EXTENDER_BUNDLE",
   kCategoryExtender, -1, 0, 12, 0x00000001, "tarnxbundle.msi",
   TARN_CODES("{7A3E0C0C-1C4B-4C90-9D2F-5B1A00000C01}", "{7A3E0C0C-1C4B-5CA0-9D2F-5B1A00000C02}",
              "{7A3E0C0C-1C4B-6DB0-9D2F-5B1A00000C03}")},
  {0, "PROD_DOCS", "DOCS", "{7A3E0D0D-1C4B-4DA0-9D2F-5B1A00000D01}",
   "TARN Documentation", 0x00001000, "DOCUMENTATION",
   kCategoryDocs, -1, 0, 13, 0, "tarndocs.msi",
   TARN_CODES("{7A3E0D0D-1C4B-4DA0-9D2F-5B1A00000D01}", "{7A3E0D0D-1C4B-5DA0-9D2F-5B1A00000D02}",
              "{7A3E0D0D-1C4B-6EB0-9D2F-5B1A00000D03}")},
  // The trial packaging of the enterprise edition: its keyword and its first bit are ESE's.
  {0, "PROD_ENTERPRISE", "ESETRIAL", "{7A3E0E0E-1C4B-4EB0-9D2F-5B1A00000E01}",
   "TARN Enterprise Server Edition Trial", 0x00002001, "ENTERPRISE_SERVER_EDITION_TRIAL",
   kCategoryServer, 4, 1, 14, 0, "tarnesetrial.msi",
   TARN_CODES("{7A3E0E0E-1C4B-4EB0-9D2F-5B1A00000E01}", "{7A3E0E0E-1C4B-5EA0-9D2F-5B1A00000E02}",
              "{7A3E0E0E-1C4B-6FB0-9D2F-5B1A00000E03}")},
};
#undef TARN_CODES
// The header declares this constant extern, so it has external linkage and is visible to other
// files as an object. Its constant initializer makes it valid before any dynamic initialization
// runs. It equals 14 as long as the array above is sized by kCopyCatalogueRows.
const int kCopyCatalogueCount = kCopyCatalogueRows;

// Fills the words the pre-copy rows lack. Word 0, index (10) and compatibility mask (11) are 0.
// The package name (12) and the code words 13 to 17 are null pointers, so code that reads them for
// a pre-copy row must test for null, because dereferencing them would be undefined. Only the nine
// words given to the macro vary from row to row.
#define TARN_PRECOPY(keyword, shortName, code, displayName, bit, response, category, rank, flag) \
  {0, keyword, shortName, code, displayName, bit, response, category, rank, flag, 0, 0,         \
   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}
// Products that also appear in the copy catalogue keep the same bits here: CLIENT8 and CLIENT have
// 0x10, and SPATIAL8 and SPATIAL have 0x40. Products found only here take bits that no copy row
// uses, such as 0x800, 0x4000 and 0x10000 to 0x100000. Rows with the same keyword share one bit,
// so a bit alone cannot tell ESE8 from ESEE8. WHM8 and WHMC8 share 0x40000 while lying in
// different categories. The three Connect rows are ranked 1, 2 and 3. A row's level file is its
// short name in the form cfg/tarn<short name>.lvl, so ESE8 gives cfg/tarnESE8.lvl.
const ProductCatalogueRow kPreCopyCatalogue[kPreCopyCatalogueRows] = {
  TARN_PRECOPY("PROD_ALPHA", "ESE8", "{3C8B0801-2D5A-4A10-8E3C-6A2B00000801}",
               "TARN Enterprise Server Edition 8", 0x00000001, "ENTERPRISE_SERVER_EDITION", kCategoryServer, 4, 1),
  TARN_PRECOPY("PROD_ALPHA", "ESEE8", "{3C8B0802-2D5A-4A10-8E3C-6A2B00000802}",
               "TARN Enterprise Extended Edition 8", 0x00000001, "ENTERPRISE_EXTENDED_EDITION", kCategoryServer, 4, 1),
  TARN_PRECOPY("PROD_ALPHA", "WSE8", "{3C8B0803-2D5A-4A10-8E3C-6A2B00000803}",
               "TARN Workgroup Server Edition 8", 0x00000002, "WORKGROUP_SERVER_EDITION", kCategoryServer, 3, 1),
  TARN_PRECOPY("PROD_BETA", "CLIENT8", "{3C8B0804-2D5A-4A10-8E3C-6A2B00000804}",
               "TARN Client 8", 0x00000010, "CLIENT", kCategoryClient, 0, 0),
  TARN_PRECOPY("PROD_BETA", "ADMCL8", "{3C8B0805-2D5A-4A10-8E3C-6A2B00000805}",
               "TARN Administration Client 8", 0x00000010, "ADMINISTRATION_CLIENT", kCategoryClient, 0, 0),
  TARN_PRECOPY("PROD_BETA", "RTCL8", "{3C8B0806-2D5A-4A10-8E3C-6A2B00000806}",
               "TARN Runtime Client 8", 0x00000020, "RUNTIME_CLIENT", kCategoryClient, 0, 0),
  TARN_PRECOPY("PROD_PERSONAL", "PE8", "{3C8B0807-2D5A-4A10-8E3C-6A2B00000807}",
               "TARN Personal Edition 8", 0x00000008, "PERSONAL_EDITION", kCategoryServer, 1, 0),
  TARN_PRECOPY("PROD_DEVKIT", "DEVKIT8", "{3C8B0808-2D5A-4A10-8E3C-6A2B00000808}",
               "TARN Developer Kit 8", 0x00000800, "DEVELOPER_KIT", kCategoryClient, 1, 0),
  TARN_PRECOPY("PROD_DEVKIT", "DEVKITU8", "{3C8B0809-2D5A-4A10-8E3C-6A2B00000809}",
               "TARN Developer Kit Universal 8", 0x00000800, "DEVELOPER_KIT_UNIVERSAL", kCategoryClient, 1, 0),
  TARN_PRECOPY("PROD_SPATIAL", "SPATIAL8", "{3C8B0810-2D5A-4A10-8E3C-6A2B00000810}",
               "TARN Spatial Extender 8", 0x00000040, "SPATIAL_EXTENDER", kCategoryExtender, -1, 0),
  TARN_PRECOPY("PROD_TEXT", "txt", "{3C8B0811-2D5A-4A10-8E3C-6A2B00000811}",
               "TARN Text Extender 8", 0x00000080, "TEXT_EXTENDER", kCategoryExtender, -1, 0),
  TARN_PRECOPY("PROD_TEXT", "NETSRCH8", "{3C8B0812-2D5A-4A10-8E3C-6A2B00000812}",
               "TARN Net Search Extender 8", 0x00000080, "NET_SEARCH_EXTENDER", kCategoryExtender, -1, 0),
  TARN_PRECOPY("PROD_AUDIO", "AIV8", "{3C8B0813-2D5A-4A10-8E3C-6A2B00000813}",
               "TARN Audio Image Video Extender 8", 0x00004000, "AUDIO_IMAGE_VIDEO_EXTENDER", kCategoryExtender, -1, 0),
  TARN_PRECOPY("PROD_XML", "XML8", "{3C8B0814-2D5A-4A10-8E3C-6A2B00000814}",
               "TARN XML Extender 8", 0x00008000, "XML_EXTENDER", kCategoryExtender, -1, 0),
  TARN_PRECOPY("PROD_CONNECT", "CONNPE8", "{3C8B0815-2D5A-4A10-8E3C-6A2B00000815}",
               "TARN Connect Personal Edition 8", 0x00000100, "CONNECT_PERSONAL_EDITION", kCategoryConnector, 1, 1),
  TARN_PRECOPY("PROD_CONNECT", "CONNEE8", "{3C8B0816-2D5A-4A10-8E3C-6A2B00000816}",
               "TARN Connect Enterprise Edition 8", 0x00000100, "CONNECT_ENTERPRISE_EDITION", kCategoryConnector, 2, 1),
  TARN_PRECOPY("PROD_CONNECT", "CONNUE8", "{3C8B0817-2D5A-4A10-8E3C-6A2B00000817}",
               "TARN Connect Unlimited Edition 8", 0x00000100, "CONNECT_UNLIMITED_EDITION", kCategoryConnector, 3, 1),
  TARN_PRECOPY("PROD_GATEWAY", "GATEWAY8", "{3C8B0818-2D5A-4A10-8E3C-6A2B00000818}",
               "TARN Gateway 8", 0x00010000, "GATEWAY", kCategoryConnector, 0, 0),
  TARN_PRECOPY("PROD_DOCS", "DOCS8", "{3C8B0819-2D5A-4A10-8E3C-6A2B00000819}",
               "TARN Documentation 8", 0x00001000, "DOCUMENTATION", kCategoryDocs, -1, 0),
  TARN_PRECOPY("PROD_DOCS", "DOCSPDF8", "{3C8B0820-2D5A-4A10-8E3C-6A2B00000820}",
               "TARN Documentation PDF 8", 0x00001000, "DOCUMENTATION_PDF", kCategoryDocs, -1, 0),
  TARN_PRECOPY("PROD_ODBC", "ODBC8", "{3C8B0821-2D5A-4A10-8E3C-6A2B00000821}",
               "TARN ODBC Driver 8", 0x00000200, "ODBC_DRIVER", kCategoryConnector, 0, 0),
  TARN_PRECOPY("PROD_JDBC", "JDBC8", "{3C8B0822-2D5A-4A10-8E3C-6A2B00000822}",
               "TARN JDBC Driver 8", 0x00000400, "JDBC_DRIVER", kCategoryConnector, 0, 0),
  TARN_PRECOPY("PROD_OLAP", "OLAP8", "{3C8B0823-2D5A-4A10-8E3C-6A2B00000823}",
               "TARN OLAP Starter Kit 8", 0x00020000, "OLAP_STARTER_KIT", kCategoryExtender, -1, 0),
  TARN_PRECOPY("PROD_WAREHOUSE", "WHM8", "{3C8B0824-2D5A-4A10-8E3C-6A2B00000824}",
               "TARN Warehouse Manager 8", 0x00040000, "WAREHOUSE_MANAGER", kCategoryExtender, -1, 0),
  TARN_PRECOPY("PROD_WAREHOUSE", "WHMC8", "{3C8B0825-2D5A-4A10-8E3C-6A2B00000825}",
               "TARN Warehouse Manager Connectors 8", 0x00040000, "WAREHOUSE_CONNECTORS", kCategoryConnector, 0, 0),
  TARN_PRECOPY("PROD_QUERY", "QPATROL8", "{3C8B0826-2D5A-4A10-8E3C-6A2B00000826}",
               "TARN Query Patroller 8", 0x00080000, "QUERY_PATROLLER", kCategoryExtender, -1, 0),
  TARN_PRECOPY("PROD_REPL", "REPL8", "{3C8B0827-2D5A-4A10-8E3C-6A2B00000827}",
               "TARN Replication 8", 0x00100000, "REPLICATION", kCategoryExtender, -1, 0),
};
#undef TARN_PRECOPY
// clang-format on
const int kPreCopyCatalogueCount = kPreCopyCatalogueRows;

}  // namespace tarn::isupport
