// Helpers of the product's installer: removal of the product's services, files extracted from the
// package, what the machine offers (OLE DB class identifiers, the data-access components, the
// locale of a language, the Windows version), unique and temporary file names, yes/no texts, and
// the small path, file and service functions the custom actions share.
//
// None of this runs in the update utility. A custom action calls these functions on its own
// thread, with the installer handle it was given where one is asked for. Every function reports
// through its result (and, for the installer, through ReportInstallFailure and informational
// messages of install/messages.h); none raises.
//
// What the functions mean on Linux (platform/ stands in for Windows, osse/ is the services
// library):
//   - paths are native: "/" separates, and where the installer appended a backslash these append
//     "/"; registry key paths and account names ("MACHINE\\user") keep the backslash;
//   - the short (8.3) form of an existing path is the path itself (platform/paths.h);
//   - special folders are those of platform/shellfolder.h, below the platform root;
//   - the shell's tree delete is the services library's recursive delete, which never follows a
//     symbolic link out of the tree (osse/sys/fileops.h);
//   - the administrators group is the token's S-1-5-32-544 (platform/security.h): uid 0, or a
//     member of "sudo", "wheel" or "admin";
//   - two paths are the same when they name the same file (device and inode): Linux names differ
//     by case, so comparing them ignoring case, as on Windows, would take two files for one.
//
// Threads: every function may be called from several threads at once. MakeUniqueFileName hands
// out a buffer of the calling thread (see there); GetPlatformBits computes its answer once per
// process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "install/status.h"
#include "platform/msi.h"
#include "platform/wintypes.h"

namespace tarn::isupport {

// ---- The product's services -----------------------------------------------------------------

// The Windows services of the product and of its earlier companion products, removed by
// RemoveProductServices in this order.
inline constexpr std::size_t kProductServiceCount = 18;
extern const char* const kProductServiceNames[kProductServiceCount];

// Where the event log keeps the message source of a service, followed by the service's name.
inline constexpr char kEventLogSourcesKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// The key whose values start programs at log-on, and the name with which the product's tray
// program is entered there (compared with the lower-cased value names).
inline constexpr char kWindowsCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
inline constexpr char kTrayProgramPrefix[] = "tarnsystray.exe";

// Stops and deletes the service and deletes its event-log source key. A missing service or a
// missing event-log key is nothing to remove. Returns 0, or -1 when the service manager cannot
// be opened, the service cannot be opened (other than missing) or deleted, or the event-log key
// cannot be deleted. Each failure is written to the debugger output ("OpenService - 5" ...).
int RemoveService(const char* serviceName);

// RemoveService for every name of kProductServiceNames, then RemoveTrayRunEntry, then the
// removal of the data-provider assemblies of version 8 (RemoveVersion8ProviderAssemblies,
// install/providerassembly.h). Failures of the steps are ignored; returns 0.
int RemoveProductServices();

// Deletes the first value of HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run
// whose lower-cased name begins with "tarnsystray.exe".
void RemoveTrayRunEntry();

// Sets the start type and the account (with its password; null keeps each) of the service.
// Returns 0, or kServiceConfigFailed for any failure (missing service included).
inline constexpr TarniStatus kServiceConfigFailed = 5389;
TarniStatus ChangeServiceConfiguration(const char* serviceName, platform::DWORD startType, const char* accountName,
                                       const char* password);

// The account the service runs as, a leading ".\\" (this machine) replaced by the computer name
// and a backslash, into `buffer` whole or not at all. Returns 0, RC_NULL_ARGUMENT,
// RC_BUFFER_TOO_SMALL, or the service manager's error (1060 for a missing service).
TarniStatus GetServiceAccountName(const char* serviceName, char* buffer, std::size_t capacity);

// ---- Files stored in the package ------------------------------------------------------------

// Writes the data of the entry `binaryName` of the package's Binary table to `fileName`,
// replacing a file of that name. The data goes to a new file beside it first and gets the name
// only once it is complete, so `fileName` names either the file it named before or the complete
// data, never a part of it; on failure the new file is removed. Returns 0, or 1 after reporting
// the failure to the installer.
platform::UINT StreamFileFromBinary(platform::MSIHANDLE install, const char* binaryName, const char* fileName);

// ---- What the machine offers ----------------------------------------------------------------

// True when HKEY_CLASSES_ROOT\CLSID\<classId> does not exist, or when the class identifier is one
// the product registered itself: a value of SOFTWARE\Velk\TARN\InstallData\OLEDB, or of
// SOFTWARE\Velk\TARN\InstalledCopies\<copy>\InstallData\OLEDB of a copy of the copy list, holds
// it (ignoring case). False for a null or empty identifier and for one holding a backslash (a key
// path, not a class identifier).
bool IsOleDbClsidFree(const char* classId);

// -1 when "FullInstallVer" of SOFTWARE\Microsoft\DataAccess is missing, unreadable, or below 2.80
// (major below 2, or 2 with a minor below 80); otherwise 0.
int IsMdacTooOld();

// One row of the locale table.
struct LocaleInfo {
  std::uint32_t territoryCode;    // the product's territory number
  std::uint16_t primaryLanguage;  // primary language identifier (low 10 bits of a LANGID)
  std::uint16_t sublanguageRule;  // the sublanguage it needs, or kAnySublanguage
  char territory[3];              // two-letter territory
  char codePage[11];              // code page in decimal
  char localeName[8];             // "en_US"
  std::uint16_t catalogue;        // message-catalogue number
};
inline constexpr std::uint16_t kAnySublanguage = 3;
inline constexpr std::size_t kLocaleRows = 29;
extern const LocaleInfo kLocaleTable[kLocaleRows];
inline constexpr TarniStatus kLocaleNotFound = 5005;

// The row of `language` with the code page replaced by the active ANSI code page. A language
// whose primary identifier is neutral (0: 0x0000, the user default 0x0400, the system default
// 0x0800) means the system default language. Returns 0, or kLocaleNotFound with the first row
// (also with its code page replaced); RC_NULL_ARGUMENT for a null `row`.
TarniStatus GetLocaleInfoForLanguage(platform::WORD language, LocaleInfo* row);

// Identification bits of the Windows version.
inline constexpr std::uint32_t kPlatformWin95 = 0x00100000;
inline constexpr std::uint32_t kPlatformWin98 = 0x00200000;
inline constexpr std::uint32_t kPlatformWinNT4 = 0x00400000;  // NT below 5, and an unreadable version
inline constexpr std::uint32_t kPlatformWin2000 = 0x00800000;
inline constexpr std::uint32_t kPlatformWinXPHome = 0x01000000;
inline constexpr std::uint32_t kPlatformWinXP = 0x02000000;
inline constexpr std::uint32_t kPlatformWinMe = 0x04000000;
inline constexpr std::uint32_t kPlatformWin2003 = 0x08000000;
inline constexpr std::uint32_t kPlatformWorkstation = 0x20000000;
inline constexpr std::uint32_t kPlatformServer = 0x40000000;
inline constexpr std::uint32_t kPlatformVistaOrLater = 0x80000000;

// The bits of the machine as it is described now (platform/machine.h): one version bit, and for
// the NT family the workstation or server bit.
std::uint32_t ComputePlatformBits();
// ComputePlatformBits of the first call, kept for the life of the process.
std::uint32_t GetPlatformBits();

// Whether the process's user belongs to the administrators group: a token that holds the group
// enabled; from Windows major version 6 on also one that holds it for deny only (an
// administrator running unelevated, whose elevated token would hold it).
bool IsUserInAdministratorsGroup();

// ---- Names ----------------------------------------------------------------------------------

// The first name "<directory>/<pattern>" that is neither a file nor a directory nor a symbolic
// link (one that leads nowhere included: a file created under the name would land elsewhere),
// where the question marks of the pattern ("????????.???" when null) are replaced by a counter
// 0, 1, 2 ...:
// its decimal digits fill the marks from the right and the remaining marks take 0s. Quotes
// around the directory are removed; an empty directory leaves the name relative. Null when the
// counter outgrows the marks (every name is taken), when a pattern without marks names a taken
// name, or when the name would not fit kUniqueNameCapacity.
//
// The name is in a buffer of the calling thread, valid until that thread's next call: two threads
// asking at once each get their own name.
inline constexpr std::size_t kUniqueNameCapacity = 4096;
const char* MakeUniqueFileName(const char* directory, const char* pattern);

// "yes", "true", "1", "on", "y", "t", "ACCEPT" / "no", "false", "0", "off", "n", "f", "DECLINE",
// ignoring case. False for null.
bool IsTrueText(const char* text);
bool IsFalseText(const char* text);

// ---- Paths and files ------------------------------------------------------------------------

// Creates the directory and every missing directory above it. 0 (also when it exists), or the
// services library's code.
TarniStatus CreateDirectoryPath(const char* path);

// True when the name holds one of "/", "?", "<", ">", "*", "|" (or is null).
bool HasInvalidFileNameCharacter(const char* name);

// The temporary directory without surrounding blanks and without a trailing "/" (except for "/"
// itself): TMPDIR, else TMP, else TEMP, else "/tmp". 0, RC_NULL_ARGUMENT, RC_BUFFER_TOO_SMALL.
TarniStatus GetTempDirectory(char* buffer, std::size_t capacity);

// Creates a new empty file "<prefix>NNNN.tmp" in the temporary directory (at most the first
// three characters of the prefix are used) and gives its path (its short form). 0,
// RC_NULL_ARGUMENT, RC_BUFFER_TOO_SMALL, ERROR_INVALID_PARAMETER for a prefix holding a
// character HasInvalidFileNameCharacter refuses, ERROR_FILE_EXISTS when every name is taken, or
// the services library's code of the creation.
TarniStatus MakeTempFileName(const char* prefix, char* buffer, std::size_t capacity);

// The path of the special folder (platform/shellfolder.h: CSIDL_COMMON_APPDATA). 0,
// RC_NULL_ARGUMENT, RC_BUFFER_TOO_SMALL, or the shell's HRESULT.
TarniStatus GetSpecialFolderPath(int folder, char* buffer, std::size_t capacity);

// The short form of `path` into `buffer`: 0; or -1 with `path` copied unchanged (cut to the
// buffer) when the path has no short form (it does not exist) or the form does not fit.
int GetShortPath(const char* path, char* buffer, std::size_t capacity);

// `fileName` with `text` inserted before the extension of its last component ("a/b.c.txt", "_1"
// gives "a/b.c_1.txt"); a last component without a point, or whose only point is its first
// character (".profile"), gets `text` at its end. 0, RC_NULL_ARGUMENT, RC_BUFFER_TOO_SMALL.
TarniStatus InsertBeforeExtension(const char* fileName, const char* text, char* buffer, std::size_t capacity);

// True when the path, surrounding double quotes removed, names a directory.
bool IsDirectoryPath(const char* path);

// The names in the directory, "." and ".." left out, in the file system's order. 0,
// RC_NULL_ARGUMENT, or the services library's code.
TarniStatus ListDirectory(const char* directory, std::vector<std::string>* names);

// Deletes the directory with everything in it. 0 (also when it does not exist), RC_NULL_ARGUMENT,
// or the services library's code.
TarniStatus DeleteDirectoryTree(const char* path);

// Appends "/" to the path in `buffer` unless it ends in one. 0, RC_NULL_ARGUMENT,
// RC_BUFFER_TOO_SMALL (unchanged).
TarniStatus AddTrailingSeparator(char* buffer, std::size_t capacity);

// True when both paths name the same file; two paths of which neither exists are the same when
// their texts are equal. False when either is null.
bool IsSamePath(const char* path1, const char* path2);

// Removes every character of `characters` from both ends of `text`, in place; returns `text`.
char* TrimCharacters(char* text, const char* characters);

}  // namespace tarn::isupport
