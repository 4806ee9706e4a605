// Installer properties and the machine's development environment, for the custom actions of the
// product's installer packages.
//
// Immediate and deferred actions
//   An immediate custom action sees every property of the installation. A deferred one (the
//   installer's run mode "scheduled" or "rollback") sees only CustomActionData, ProductCode and
//   UserSID, and its property changes are lost. So the installer's actions keep the properties a
//   deferred action needs in the registry, below the installing user's hive:
//
//     <hive>\SOFTWARE\Velk\TARN\TEMP\PROPERTIES95     one REG_SZ value per property
//
//   In a deferred action the hive is HKEY_USERS\<UserSID> when that hive opens with full access,
//   otherwise HKEY_CURRENT_USER; in an immediate action it is HKEY_CURRENT_USER. A UserSID is
//   taken only when it has the form of a security identifier ("S-" followed by digits and dashes):
//   an empty one would name HKEY_USERS itself, and one holding a backslash a key inside some
//   hive, and the saved properties must never land there. A hive is never created: a SID without
//   a loaded hive falls back to the current user.
//
// Texts come back by the installer's buffer rule (platform/msi.h): the count gives the buffer's
// size with room for the zero and receives the text's length; 234 with as much as fits when short.
//
// Statuses: 0 success; 87 a missing argument in a deferred read; 5003 no installer handle; 5007
// no install path found; 5021 a missing property name or buffer in an immediate read; 6112 the
// copy name cannot be found; RC_BUFFER_TOO_SMALL a result longer than the caller's buffer; the
// platform's and the installer's statuses pass through. Nothing here raises.
#pragma once

#include <cstddef>
#include <cstdint>

#include "install/status.h"
#include "platform/msi.h"
#include "platform/wintypes.h"

namespace tarn::isupport {

using platform::MSIHANDLE;

inline constexpr const char kSavedPropertiesKey[] = "SOFTWARE\\Velk\\TARN\\TEMP\\PROPERTIES95";
inline constexpr const char kProductDataKey[] = "SOFTWARE\\Velk\\TARN\\ProductData";
inline constexpr const char kCopyNameProperty[] = "TARN_COPY_NAME";
// The value of a property that has deliberately none.
inline constexpr const char kNotSetValue[] = "___NotSet___";

inline constexpr TarniStatus RC_MISSING_ARGUMENT = 87;
inline constexpr TarniStatus RC_NO_INSTALL_HANDLE = 5003;
inline constexpr TarniStatus RC_NO_INSTALL_PATH = 5007;
inline constexpr TarniStatus RC_MISSING_PROPERTY_ARGUMENT = 5021;
inline constexpr TarniStatus RC_COPY_NAME_NOT_FOUND = 6112;
// GetCopyNameProperty when neither hive holds the product's persistent data key.
inline constexpr TarniStatus RC_NO_PERSISTENT_DATA = 0xFFFFFFFFu;

// Room for a copy name with its terminating zero.
inline constexpr std::size_t kCopyNameCapacity = 129;

// The property `name` into `buffer` (`*count`: see the buffer rule above). Deferred: the saved
// value, else (key or value missing) the installer's; 87 without name, buffer or count.
// Immediate: the installer's; 5021 without name or buffer.
TarniStatus GetInstallProperty(MSIHANDLE install, const char* name, char* buffer, platform::DWORD* count);

// Sets the installer property; in a deferred action also saves it as text under the saved-property
// key (created when missing). Returns the installer's status, or the registry's when saving failed
// (the installer ignores a deferred action's change, so the saved value is the one that counts).
TarniStatus SetInstallProperty(MSIHANDLE install, const char* name, const char* value);

// True when the feature is installed locally and its requested action removes it (immediate), or
// when "<feature>_SELECT_STATE" is "DESELECTED" ignoring case (deferred).
bool IsFeatureBeingRemoved(MSIHANDLE install, const char* feature);

// The copy name of the installation into `buffer` (`capacity` bytes with the zero): the property
// TARN_COPY_NAME, else (empty or "___NotSet___") TARN_COPY_NAME of the product's persistent data,
// HKEY_LOCAL_MACHINE\SOFTWARE\Velk\TARN\ProductData\<ProductCode>\PersistentProperties, or the
// same key of HKEY_CURRENT_USER when the machine has none. Each property read is reported with
// ReportInstallFailure under "iMsiGetProperty". 0; 6112 when a read fails or no name is found;
// RC_NO_PERSISTENT_DATA when neither key opens; RC_BUFFER_TOO_SMALL, RC_NULL_ARGUMENT.
TarniStatus GetCopyNameProperty(MSIHANDLE install, char* buffer, std::size_t capacity = kCopyNameCapacity);

// The install path of the copy being installed into `buffer` (`capacity` bytes with the zero),
// one trailing '/' stripped: "TARN Path Name" of the copy's key
// SOFTWARE\Velk\TARN\InstalledCopies\<copy> under HKEY_LOCAL_MACHINE, else (unless the property
// AdminUser is "1") under HKEY_CURRENT_USER. Without a copy name, or when INSTALL_MODE is
// "MIGRATE", "TARN Path Name", else "TARNV8Path", of SOFTWARE\Velk\TARN under HKEY_LOCAL_MACHINE.
// 0; 5003 without a handle; 5007 when no path is found; RC_BUFFER_TOO_SMALL for a path longer than
// the buffer (a cut path would name another directory), RC_NULL_ARGUMENT.
TarniStatus GetCopyInstallPath(char* buffer, std::size_t capacity, MSIHANDLE install);

// The package's "ProductVersion" into `buffer` (`capacity` bytes with the zero): from the session,
// or from the package file through a query of its Property table. 0, RC_BUFFER_TOO_SMALL,
// RC_NULL_ARGUMENT, 1608 when the package has none, or the installer's status.
TarniStatus GetPackageProductVersion(MSIHANDLE install, char* buffer, std::size_t capacity);
TarniStatus GetPackageProductVersion(const char* packagePath, char* buffer, std::size_t capacity);

// "TARN_64BIT_INSTALL" is "Y" (case counts): of the session, or of a package database (a handle
// of MsiOpenDatabaseA or MsiGetActiveDatabase) through a query of its Property table.
bool IsTarn64BitInstall(MSIHANDLE install);
bool IsTarn64BitPackage(MSIHANDLE database);
// "TARN_32BIT_TO_X64_MIGRATION" is "Y" ignoring case.
bool IsTarn32BitToX64Migration(MSIHANDLE install);
// "INSTALL_MODE" is "MIGRATE" ignoring case.
bool IsMigrateInstallMode(MSIHANDLE install);
// "MIGRATION_V8" holds a value (neither empty nor "___NotSet___").
bool IsMigrationFromV8(MSIHANDLE install);

// Detects the .NET Framework (1.1, 2.0) and Visual Studio (2003, 2005 with its Visual Basic and
// Visual C# parts, 2008) from HKEY_LOCAL_MACHINE and sets the session's environment properties,
// logging what it found as informational messages. Returns 0.
TarniStatus DetectDevelopmentEnvironment(MSIHANDLE install);

}  // namespace tarn::isupport
