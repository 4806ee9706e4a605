// The Windows Installer: installed products, package databases, records and installer sessions,
// as msi.dll offers them to the install-support code and to custom actions.
//
// Installed products
//   A product is installed when its key exists (the view of this 64-bit process):
//     HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\{ProductCode}
//   Its information comes from the values of that key:
//     "InstallLocation"  "LocalPackage"  "VersionString" (value DisplayVersion)
//     "ProductName" (value DisplayName)  "Publisher"  "InstallDate"
//   A product code is a braced GUID ("{8-4-4-4-12}" hexadecimal digits); anything else is an
//   invalid argument, so no text other than a code ever reaches a key path. `tarnmsi install`
//   writes these keys, and so can a .reg file imported with `tarnreg import`.
//
// Package databases
//   A package file is a SQLite database holding the installer's tables:
//     Property(Property, Value)            the package's properties
//     Binary(Name, Data)                   files stored in the package; Data is a blob (a stream)
//     Feature(Feature, Feature_Parent, Title, Description, Display, Level, Directory_, Attributes)
//   MsiOpenDatabaseA with MSIDBOPEN_CREATE or MSIDBOPEN_CREATEDIRECT makes a new package holding
//   these tables, empty. Queries are written in the installer's SQL and run as written:
//     SELECT [DISTINCT] columns FROM tables [WHERE condition] [ORDER BY columns]
//     INSERT INTO table (columns) VALUES (values)
//     UPDATE table SET column = value, ... [WHERE condition]
//     DELETE FROM table [WHERE condition]
//   Names are bare (Property, Property.Value) or in backquotes (`Property`.`Value`); text
//   literals are in single quotes (the installer's SQL has no way to write a quote inside one);
//   integers are decimal; each ? takes the next field (1, 2, ...) of the record given to
//   MsiViewExecute. A query is translated token by token: every name becomes a quoted SQLite
//   identifier and every literal a bound parameter, so no text of a query is ever read as SQL of
//   another meaning, and a name that is no column is an error, never a text. A query with any
//   other token (';', comments, double quotes ...) is refused with ERROR_BAD_QUERY_SYNTAX.
//   Comparisons of text are case-sensitive, as the installer's are.
//
//   Opening modes (the `persist` argument): MSIDBOPEN_READONLY reads only (a change gives
//   ERROR_FUNCTION_FAILED when executed); MSIDBOPEN_TRANSACT keeps changes until
//   MsiDatabaseCommit, and closing the last handle without a commit drops them;
//   MSIDBOPEN_DIRECT writes each change at once. A missing file, an empty one, or a file that is
//   not a SQLite database gives ERROR_OPEN_FAILED (110); a damaged database may open and then
//   fail a query with ERROR_FUNCTION_FAILED. Never a crash.
//
// Records
//   Fields 0 to the count given at creation; a field holds nothing (null), an integer, a text or
//   a stream. An empty text is null, as in the installer. Texts are bytes (ANSI or UTF-8), and
//   every length counts bytes.
//
// The buffer rule of every call that returns a text (MsiGetProductInfoA, MsiRecordGetStringA,
// MsiGetPropertyA, MsiFormatRecordA): `*cch` gives the buffer's size with room for the
// terminating zero. When the text fits: copied, `*cch` set to its length, ERROR_SUCCESS. When it
// does not: as much as fits is copied and terminated (nothing when `*cch` is 0), `*cch` set to
// the length needed without the zero, ERROR_MORE_DATA (234). A null buffer asks for the length:
// ERROR_SUCCESS with `*cch` set. A buffer without `cch` is ERROR_INVALID_PARAMETER (87).
//
// Sessions
//   MsiOpenPackageA opens a session over a package, as the installer does for a custom action:
//   its properties are the package's Property table plus "OriginalDatabase" (the package path)
//   and "MsiLogFileLocation" (the session's log file); MsiSetPropertyA adds or changes them in
//   the session only (an empty value removes one). The session runs as an immediate action.
//   TarnMsiBeginDeferredAction turns it into a deferred action (scheduled, rollback or commit)
//   with its CustomActionData. As on Windows, a deferred action then reads only
//   "CustomActionData", "ProductCode" and "UserSID" (every other property reads as empty) and
//   cannot change properties (MsiSetPropertyA succeeds and changes nothing). The stand-in does
//   not invent a "UserSID": set it with MsiSetPropertyA before the deferred action begins.
//   Run modes: MSIRUNMODE_MAINTENANCE when the package's ProductCode is installed,
//   MSIRUNMODE_LOGENABLED always, MSIRUNMODE_SCHEDULED, _ROLLBACK or _COMMIT in the matching
//   deferred action; every other mode is FALSE.
//   Features: those of the package's Feature table. A feature is installed locally
//   (INSTALLSTATE_LOCAL) when the package's product is installed, else absent
//   (INSTALLSTATE_ABSENT); its requested action is INSTALLSTATE_UNKNOWN (no action) until
//   MsiSetFeatureStateA asks for one.
//   Messages: MsiProcessMessage appends one line "[Type] TEXT" to the session's log file,
//   installer/logs/SESSION.log below the platform root (the property "MsiLogFileLocation" holds
//   its path). TEXT is the record formatted as MsiFormatRecordA does; line breaks in it become
//   blanks, so a message is one line. Nothing is shown: there is no user interface.
//
// Handles are numbers, as the installer's are: 0 is no handle, a closed or made-up one gives
// ERROR_INVALID_HANDLE (6), one of the wrong kind too. An object lives while a handle or an
// object that needs it does: a view keeps its database, a database from MsiGetActiveDatabase its
// session's package. Handles may be used from several threads.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace tarn::platform {

using UINT = std::uint32_t;
using MSIHANDLE = std::uint32_t;

// Errors of the installer (the ones shared with the system are in platform/winerror.h:
// ERROR_INVALID_HANDLE 6, ERROR_INVALID_PARAMETER 87, ERROR_OPEN_FAILED 110, ERROR_MORE_DATA
// 234, ERROR_NO_MORE_ITEMS 259).
inline constexpr UINT ERROR_UNKNOWN_PRODUCT = 1605;
inline constexpr UINT ERROR_UNKNOWN_FEATURE = 1606;
inline constexpr UINT ERROR_UNKNOWN_PROPERTY = 1608;
inline constexpr UINT ERROR_INVALID_HANDLE_STATE = 1609;
inline constexpr UINT ERROR_BAD_QUERY_SYNTAX = 1615;
inline constexpr UINT ERROR_INSTALL_PACKAGE_OPEN_FAILED = 1619;
inline constexpr UINT ERROR_INSTALL_PACKAGE_INVALID = 1620;
inline constexpr UINT ERROR_FUNCTION_FAILED = 1627;
inline constexpr UINT ERROR_CREATE_FAILED = 1631;
inline constexpr UINT ERROR_INVALID_DATATYPE = 1804;

enum INSTALLSTATE : int {
  INSTALLSTATE_INVALIDARG = -2,
  INSTALLSTATE_UNKNOWN = -1,
  INSTALLSTATE_ADVERTISED = 1,
  INSTALLSTATE_ABSENT = 2,
  INSTALLSTATE_LOCAL = 3,
  INSTALLSTATE_SOURCE = 4,
  INSTALLSTATE_DEFAULT = 5,
};

enum MSIRUNMODE : int {
  MSIRUNMODE_ADMIN = 0,
  MSIRUNMODE_ADVERTISE = 1,
  MSIRUNMODE_MAINTENANCE = 2,
  MSIRUNMODE_ROLLBACKENABLED = 3,
  MSIRUNMODE_LOGENABLED = 4,
  MSIRUNMODE_OPERATIONS = 5,
  MSIRUNMODE_REBOOTATEND = 6,
  MSIRUNMODE_REBOOTNOW = 7,
  MSIRUNMODE_CABINET = 8,
  MSIRUNMODE_SOURCESHORTNAMES = 9,
  MSIRUNMODE_TARGETSHORTNAMES = 10,
  MSIRUNMODE_WINDOWS9X = 12,
  MSIRUNMODE_ZAWENABLED = 13,
  MSIRUNMODE_SCHEDULED = 16,
  MSIRUNMODE_ROLLBACK = 17,
  MSIRUNMODE_COMMIT = 18,
};

// Message types: the high byte of MsiProcessMessage's type (the low bits carry button and icon
// styles, which mean nothing without a user interface).
using INSTALLMESSAGE = std::uint32_t;
inline constexpr INSTALLMESSAGE INSTALLMESSAGE_FATALEXIT = 0x00000000;
inline constexpr INSTALLMESSAGE INSTALLMESSAGE_ERROR = 0x01000000;
inline constexpr INSTALLMESSAGE INSTALLMESSAGE_WARNING = 0x02000000;
inline constexpr INSTALLMESSAGE INSTALLMESSAGE_USER = 0x03000000;
inline constexpr INSTALLMESSAGE INSTALLMESSAGE_INFO = 0x04000000;
inline constexpr INSTALLMESSAGE INSTALLMESSAGE_ACTIONSTART = 0x08000000;
inline constexpr INSTALLMESSAGE INSTALLMESSAGE_ACTIONDATA = 0x09000000;
inline constexpr INSTALLMESSAGE INSTALLMESSAGE_PROGRESS = 0x0A000000;
inline constexpr INSTALLMESSAGE INSTALLMESSAGE_COMMONDATA = 0x0B000000;

// The `persist` argument of MsiOpenDatabaseA: small numbers passed as a pointer, as on Windows.
inline const char* const MSIDBOPEN_READONLY = nullptr;
inline const char* const MSIDBOPEN_TRANSACT = reinterpret_cast<const char*>(1);
inline const char* const MSIDBOPEN_DIRECT = reinterpret_cast<const char*>(2);
inline const char* const MSIDBOPEN_CREATE = reinterpret_cast<const char*>(3);
inline const char* const MSIDBOPEN_CREATEDIRECT = reinterpret_cast<const char*>(4);

enum MSICOLINFO : int { MSICOLINFO_NAMES = 0, MSICOLINFO_TYPES = 1 };

// MsiRecordGetInteger's answer for a field without an integer.
inline constexpr int MSI_NULL_INTEGER = static_cast<int>(0x80000000u);
// The longest record MsiCreateRecord makes.
inline constexpr UINT MSI_MAX_RECORD_FIELDS = 65535;

// ---- installed products --------------------------------------------------------------------
// INSTALLSTATE_DEFAULT (5) for an installed product, INSTALLSTATE_UNKNOWN (-1) for one that is
// not, INSTALLSTATE_INVALIDARG (-2) for a code that is not a braced GUID.
INSTALLSTATE MsiQueryProductStateA(const char* product);
// One property of an installed product (see above), with the buffer rule. ERROR_UNKNOWN_PRODUCT
// for a product not installed, ERROR_UNKNOWN_PROPERTY for a name not in the list (names are
// case-sensitive), ERROR_INVALID_PARAMETER for a bad code or a null name. A listed property the
// product's key does not hold is an empty text.
UINT MsiGetProductInfoA(const char* product, const char* property, char* value, DWORD* cchValue);
// The product code of installed product `index` (0, 1, ... in the key's alphabetical order) into
// `productBuf`, which holds 39 bytes; ERROR_NO_MORE_ITEMS past the last.
UINT MsiEnumProductsA(DWORD index, char* productBuf);

// ---- package databases ---------------------------------------------------------------------
UINT MsiOpenDatabaseA(const char* databasePath, const char* persist, MSIHANDLE* database);
// Writes the changes of a transact-mode database; nothing to do in the other modes.
UINT MsiDatabaseCommit(MSIHANDLE database);
// ERROR_BAD_QUERY_SYNTAX for a query that is not of the installer's SQL or names an unknown
// table or column.
UINT MsiDatabaseOpenViewA(MSIHANDLE database, const char* query, MSIHANDLE* view);
// Runs the view's query; `record` (0 when the query has no ?) gives the parameters. A change
// (INSERT, UPDATE, DELETE) is made here; ERROR_FUNCTION_FAILED when it cannot be (a read-only
// database, a duplicate key) or when the record has fewer fields than the query has ?.
UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE record);
// The next row as a new record (fields 1 to the number of columns); ERROR_NO_MORE_ITEMS after
// the last; ERROR_FUNCTION_FAILED before MsiViewExecute, for a change, or on a damaged database.
UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE* record);
// Ends the execution: the view can be executed again.
UINT MsiViewClose(MSIHANDLE view);
// A record of the columns' names, or of their types ("s0" text, "i4" integer, "v0" stream).
UINT MsiViewGetColumnInfo(MSIHANDLE view, MSICOLINFO info, MSIHANDLE* record);

// ---- records -------------------------------------------------------------------------------
// A record of fields 0 to `fields`, all null; 0 when `fields` exceeds MSI_MAX_RECORD_FIELDS.
MSIHANDLE MsiCreateRecord(UINT fields);
// The field count; 0xFFFFFFFF for a handle that is not a record.
UINT MsiRecordGetFieldCount(MSIHANDLE record);
// The field as text (an integer in decimal, null as empty) with the buffer rule;
// ERROR_INVALID_DATATYPE for a stream, ERROR_INVALID_PARAMETER past the field count.
UINT MsiRecordGetStringA(MSIHANDLE record, UINT field, char* value, DWORD* cchValue);
UINT MsiRecordSetStringA(MSIHANDLE record, UINT field, const char* value);
// The field's integer (a text of decimal digits counts); MSI_NULL_INTEGER otherwise.
int MsiRecordGetInteger(MSIHANDLE record, UINT field);
UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value);
// TRUE for a null field and for one past the field count.
BOOL MsiRecordIsNull(MSIHANDLE record, UINT field);
// Reads the next bytes of a stream field: up to `*cbBuffer` into `buffer`, `*cbBuffer` set to
// the number read (0 at the end). A null buffer asks for the bytes left. ERROR_INVALID_DATATYPE
// for a field that is not a stream.
UINT MsiRecordReadStream(MSIHANDLE record, UINT field, char* buffer, DWORD* cbBuffer);
// Makes the field a stream holding the regular file `filePath` (read now); a null path rewinds
// the field's stream to its start. ERROR_OPEN_FAILED for a file that cannot be read.
UINT MsiRecordSetStreamA(MSIHANDLE record, UINT field, const char* filePath);
// The record as text. With a template in field 0: [n] becomes field n, [NAME] the session's
// property NAME (empty when unset; kept as written without a session), [\c] the character c.
// Without one: "1: v1 2: v2 ..." over the non-null fields. Buffer rule.
UINT MsiFormatRecordA(MSIHANDLE install, MSIHANDLE record, char* result, DWORD* cchResult);

// Closes any installer handle; 0 (no handle) is nothing to close and succeeds, a handle that is
// not open gives ERROR_INVALID_HANDLE.
UINT MsiCloseHandle(MSIHANDLE handle);
// Closes every installer handle of the process; returns how many were open.
UINT MsiCloseAllHandles();

// An installer handle that is closed when it goes out of scope, as the installer's PMSIHANDLE.
// `&handle` passes it to a call that opens a handle: the handle held before is closed first, so
// reusing one for each fetch of a view leaks nothing.
class PMSIHANDLE {
 public:
  PMSIHANDLE(MSIHANDLE handle = 0) : handle_(handle) {}  // NOLINT: converts, as the original
  ~PMSIHANDLE() { MsiCloseHandle(handle_); }
  PMSIHANDLE(const PMSIHANDLE&) = delete;
  PMSIHANDLE& operator=(const PMSIHANDLE&) = delete;
  PMSIHANDLE& operator=(MSIHANDLE handle) {
    MsiCloseHandle(handle_);
    handle_ = handle;
    return *this;
  }
  MSIHANDLE* operator&() {
    MsiCloseHandle(handle_);
    handle_ = 0;
    return &handle_;
  }
  operator MSIHANDLE() const { return handle_; }

 private:
  MSIHANDLE handle_;
};

// ---- sessions ------------------------------------------------------------------------------
// ERROR_INSTALL_PACKAGE_OPEN_FAILED for a package that cannot be opened, and
// ERROR_INSTALL_PACKAGE_INVALID for a file that is no package database.
UINT MsiOpenPackageA(const char* packagePath, MSIHANDLE* install);
// The buffer rule; a property that is not set is an empty text.
UINT MsiGetPropertyA(MSIHANDLE install, const char* name, char* value, DWORD* cchValue);
UINT MsiSetPropertyA(MSIHANDLE install, const char* name, const char* value);
BOOL MsiGetMode(MSIHANDLE install, MSIRUNMODE mode);
// ERROR_UNKNOWN_FEATURE for a feature not in the package.
UINT MsiGetFeatureStateA(MSIHANDLE install, const char* feature, INSTALLSTATE* installed,
                         INSTALLSTATE* action);
// Requests an action for a feature: INSTALLSTATE_ABSENT, _LOCAL, _SOURCE or _ADVERTISED.
UINT MsiSetFeatureStateA(MSIHANDLE install, const char* feature, INSTALLSTATE state);
// A read-only handle to the session's package database; 0 for a handle that is no session.
MSIHANDLE MsiGetActiveDatabase(MSIHANDLE install);
// Logs the message: IDOK once it is in the log, 0 when the log cannot be written, -1 for a
// handle that is no session or a record handle that is no record.
int MsiProcessMessage(MSIHANDLE install, INSTALLMESSAGE type, MSIHANDLE record);

// The stand-in's own call, for tests and tools: from now on the session runs as a deferred
// action of `mode` (MSIRUNMODE_SCHEDULED, _ROLLBACK or _COMMIT; anything else is
// ERROR_INVALID_PARAMETER) whose "CustomActionData" is `customActionData` (null: empty). The
// properties seen by the action are frozen as they are now; it cannot be undone.
UINT TarnMsiBeginDeferredAction(MSIHANDLE install, MSIRUNMODE mode, const char* customActionData);

}  // namespace tarn::platform
