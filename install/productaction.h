// What the setup does with one product it installs into a copy.
//
// The product's setup asks DecideProductAction, before installing a product into a Tarn copy,
// how to go about it. The answer rests on three things: the version already there (the
// product's own when the product is detected in the copy, else the copy's), the version of the
// installer package (of the running installation, or of the package file in the package
// directory), and how the copy's products were detected (the copy's packageVariant: under the
// first, second or third product code of their rows). It is a pair of numbers, the action flags
// and a qualifier, whose meaning lies with the setup:
//
//   action      qualifier  when
//   0x1010000   0          the pre-copy installation, the copy's first listed product found
//                          under its second code, or variant 0x100; more than one product listed
//   0x110000    0          the same with at most one product listed
//   0x11        0          a copy detected under no code (variant 0) with an older package
//   0x101       0          variant 1 and an older package
//   0x10000000  0          the product found under its first code, same version
//   0           1          the product found under its first code, newer package
//   0           0x10       variant 1 and the same version, the product not found or an extender
//   0x1001      0          anything else
//
// Versions are texts of up to four decimal numbers ("9.7.0.1"); CompareVersions orders them.
//
// The product keyword: each decision looks up the keyword of its short name in the copy
// catalogue and remembers it process-wide; a short name in no row decides with the keyword of
// the previous successful lookup (empty before the first). The remembered keyword is guarded by
// a lock, so that two threads deciding at once each see a whole keyword: their own, or the last
// one any thread looked up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "install/copies.h"
#include "install/status.h"
#include "platform/msi.h"

namespace tarn::isupport {

// Action flags of DecideProductAction.
inline constexpr std::uint32_t kActionOlderPackage = 0x11;
inline constexpr std::uint32_t kActionOlderPackageVariant = 0x101;
inline constexpr std::uint32_t kActionOther = 0x1001;
inline constexpr std::uint32_t kActionSingleProduct = 0x110000;
inline constexpr std::uint32_t kActionSeveralProducts = 0x1010000;
inline constexpr std::uint32_t kActionSameVersion = 0x10000000;
// Qualifiers.
inline constexpr std::uint32_t kQualifierNewerPackage = 1;
inline constexpr std::uint32_t kQualifierSameVersion = 0x10;

inline constexpr std::size_t kVersionTextCapacity = 64;  // a version text, 63 characters at most

// Compares two version texts, each split at points and line ends into at most four decimal
// numbers (each read from its leading digits; missing parts are 0). 1 or -1 when the first,
// second or third part decides (a greater or smaller); 2 or -2 when only the fourth part
// differs; 0 when all four are equal. A null text counts as empty (0.0.0.0).
int CompareVersions(const char* a, const char* b);

// What a decision saw, for the caller that wants to show it.
struct ProductActionDetails {
  char keyword[64];                                 // the product keyword decided with
  char installedVersion[kVersionTextCapacity];      // "%d.%d.%d.%d"
  char packageVersion[kVersionTextCapacity];        // empty when no package was read
  std::uint32_t detected;  // IsProductInstalled of the product (0 when not asked)
  std::uint32_t first;     // IsProductInstalled of the first listed product (0 when not asked)
  std::int32_t variant;    // the copy's packageVariant
  int productCount;        // the copy's listed products, when the decision counted them, else -1
  bool packageRead;        // a package database was opened
};

// Decides the action for the product `shortName` in `copy` with the package of `packageDir`
// (the product's package name in it, opened read-only) or, with `install` not 0, the database of
// the running installation. `details` (may be null) receives what was compared. Returns 0, or
// RC_NULL_ARGUMENT (nothing decided) for a null copy, action or qualifier. Nothing else is
// reported: an unreadable version counts as far as it was read, a package that cannot be opened
// as the empty version.
TarniStatus DecideProductAction(InstallCopy* copy, const char* shortName, const char* packageDir,
                                platform::MSIHANDLE install, std::uint32_t* action,
                                std::uint32_t* qualifier, ProductActionDetails* details = nullptr);

// The package version of `database` (an open installer database handle): its property
// "ProductVersion" into `version` (64 bytes), or the empty text when the database has none or
// it does not fit whole.
void ReadPackageVersion(platform::MSIHANDLE database, char (&version)[kVersionTextCapacity]);

}  // namespace tarn::isupport
