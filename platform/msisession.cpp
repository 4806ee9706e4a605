// Installer sessions: a package opened as the installer opens it for a custom action, with its
// properties, run mode, feature states and log (platform/msi.h).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/msiobject.h"
#include "platform/root.h"
#include "platform/winerror.h"

namespace tarn::platform::msi {

namespace {

// What a deferred action may still read: the installer hands it nothing else.
bool DeferredCanRead(const std::string& name) {
  return name == "CustomActionData" || name == "ProductCode" || name == "UserSID";
}

// Runs `sql` (one column) over the package and hands each row's texts to `row`. False when the
// query cannot run (a table the package lacks, a damaged file).
template <typename Row>
bool ForEachRow(sqlite3* db, const char* sql, Row row) {
  sqlite3_stmt* statement = nullptr;
  // When the query cannot be prepared, for example because the table is missing, no row is
  // delivered and false comes back.
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* a = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const auto* b = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    // NULL column texts reach `row` as "", so callers may dereference both arguments without
    // checks.
    row(a != nullptr ? a : "", b != nullptr ? b : "");
  }
  sqlite3_finalize(statement);
  // Only a walk that ended at SQLITE_DONE counts as success; an error midway returns false even
  // though earlier rows were already handed to `row`.
  return rc == SQLITE_DONE;
}

const char* MessageTypeName(INSTALLMESSAGE type) {
  static constexpr const char* kNames[] = {
      "FatalExit",  "Error",         "Warning",        "User",        "Info",
      "FilesInUse", "ResolveSource", "OutOfDiskSpace", "ActionStart", "ActionData",
      "Progress",   "CommonData",    "Initialize",     "Terminate",   "ShowDialog"};
  // The high byte of the message type picks the name and the lower bits are ignored: 0x04000000
  // gives index 4, "Info", and any index of 15 or more gives "Message".
  const std::uint32_t index = type >> 24;
  return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "Message";
}

}  // namespace

std::string Session::Property(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex);
  // While `deferred` holds MSIRUNMODE_ADMIN, every stored property reads back. Once
  // TarnMsiBeginDeferredAction has set a deferred mode, only the three names DeferredCanRead
  // accepts do, and all others read as empty. A missing property and an empty one look the same,
  // because empty values are never stored.
  if (deferred != MSIRUNMODE_ADMIN && !DeferredCanRead(name)) return std::string();
  const auto it = properties.find(name);
  return it == properties.end() ? std::string() : it->second;
}

}  // namespace tarn::platform::msi

namespace tarn::platform {

using msi::Session;

static UINT MsiOpenPackageABody(const char* packagePath, MSIHANDLE* install) {
  if (install == nullptr || packagePath == nullptr) return ERROR_INVALID_PARAMETER;
  *install = 0;
  struct stat st {};
  // A missing or unreadable file gives OPEN_FAILED, while a file that opens but is not a usable
  // package gives PACKAGE_INVALID below; *install stays 0 on every failure.
  if (::stat(packagePath, &st) != 0 || ::access(packagePath, R_OK) != 0)
    return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  auto session = std::make_shared<Session>();
  if (msi::OpenDatabase(packagePath, MSIDBOPEN_READONLY, &session->database) != ERROR_SUCCESS)
    return ERROR_INSTALL_PACKAGE_INVALID;
  sqlite3* db = session->database->db;
  auto& properties = session->properties;
  // Unlike the Feature table, the Property table is required: a package whose Property table
  // cannot be read is rejected.
  if (!msi::ForEachRow(db, "SELECT \"Property\", \"Value\" FROM \"Property\"",
                       [&](const char* name, const char* value) {
                         // Rows with empty values are skipped, matching MsiSetProperty, which
                         // erases a property set to "".
                         if (*value != '\0') properties[name] = value;
                       })) {
    return ERROR_INSTALL_PACKAGE_INVALID;
  }
  // A package without features has no Feature table to read; that is no fault.
  msi::ForEachRow(
      db, "SELECT \"Feature\", NULL FROM \"Feature\"",
      [&](const char* name, const char*) { session->actions[name] = INSTALLSTATE_UNKNOWN; });
  const auto code = properties.find("ProductCode");
  // This flag drives both MSIRUNMODE_MAINTENANCE and the installed state of every feature. It is
  // set only when ProductCode exists and the product query answers INSTALLSTATE_DEFAULT.
  session->productInstalled = code != properties.end() &&
                              MsiQueryProductStateA(code->second.c_str()) == INSTALLSTATE_DEFAULT;
  // One counter for all sessions of the process, so packages opened by one process get distinct
  // logs: process 4321's second session writes "installer/logs/4321-2.log".
  static std::atomic<unsigned> sessions{0};
  session->logFile =
      "installer/logs/" + std::to_string(::getpid()) + "-" + std::to_string(++sessions) + ".log";
  // These two are set after the Property table is read, so they override rows of the same name.
  properties["OriginalDatabase"] = packagePath;
  properties["MsiLogFileLocation"] = PlatformPath(session->logFile);
  *install = msi::AddHandle(std::move(session));
  return ERROR_SUCCESS;
}

static UINT MsiGetPropertyABody(MSIHANDLE install, const char* name, char* value, DWORD* cchValue) {
  const auto session = msi::Find<Session>(install);
  // A bad handle is reported before a null name.
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  // Property applies the deferred-action filter, so a deferred action reads only its three names
  // here.
  return msi::CopyOut(session->Property(name), value, cchValue);
}

static UINT MsiSetPropertyABody(MSIHANDLE install, const char* name, const char* value) {
  const auto session = msi::Find<Session>(install);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  if (name == nullptr || *name == '\0') return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(session->mutex);
  // During a deferred action, writes are dropped but still report success.
  if (session->deferred != MSIRUNMODE_ADMIN)
    return ERROR_SUCCESS;  // out of a deferred action's reach
  // A null or empty value removes the property, so it reads back as empty rather than being
  // stored.
  if (value == nullptr || *value == '\0')
    session->properties.erase(name);
  else
    session->properties[name] = value;
  return ERROR_SUCCESS;
}

static BOOL MsiGetModeBody(MSIHANDLE install, MSIRUNMODE mode) {
  const auto session = msi::Find<Session>(install);
  // An unknown handle gives 0, which cannot be told apart from FALSE.
  if (session == nullptr) return 0;
  std::lock_guard<std::mutex> lock(session->mutex);
  switch (mode) {
    case MSIRUNMODE_MAINTENANCE:
      return session->productInstalled ? 1 : 0;
    case MSIRUNMODE_LOGENABLED:
      // TRUE unconditionally, since every opened session has a log file that MsiProcessMessage
      // writes.
      return 1;
    case MSIRUNMODE_SCHEDULED:
    case MSIRUNMODE_ROLLBACK:
    case MSIRUNMODE_COMMIT:
      // Only the mode passed to TarnMsiBeginDeferredAction answers TRUE; while `deferred` holds
      // MSIRUNMODE_ADMIN, all three answer FALSE.
      return session->deferred == mode ? 1 : 0;
    default:
      return 0;
  }
}

static UINT MsiGetFeatureStateABody(MSIHANDLE install, const char* feature, INSTALLSTATE* installed,
                                    INSTALLSTATE* action) {
  const auto session = msi::Find<Session>(install);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  if (feature == nullptr || installed == nullptr || action == nullptr)
    return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(session->mutex);
  const auto it = session->actions.find(feature);
  // Only names from the package's Feature table are known; a package without that table knows
  // none.
  if (it == session->actions.end()) return ERROR_UNKNOWN_FEATURE;
  *installed = session->productInstalled ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT;
  *action = it->second;
  return ERROR_SUCCESS;
}

static UINT MsiSetFeatureStateABody(MSIHANDLE install, const char* feature, INSTALLSTATE state) {
  const auto session = msi::Find<Session>(install);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  // Only these four states may be requested; INSTALLSTATE_UNKNOWN, the initial value, cannot be
  // set back.
  if (feature == nullptr || (state != INSTALLSTATE_ABSENT && state != INSTALLSTATE_LOCAL &&
                             state != INSTALLSTATE_SOURCE && state != INSTALLSTATE_ADVERTISED))
    return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(session->mutex);
  const auto it = session->actions.find(feature);
  if (it == session->actions.end()) return ERROR_UNKNOWN_FEATURE;
  // This changes only the action state; the installed state reported for the feature is
  // unaffected.
  it->second = state;
  return ERROR_SUCCESS;
}

static MSIHANDLE MsiGetActiveDatabaseBody(MSIHANDLE install) {
  const auto session = msi::Find<Session>(install);
  if (session == nullptr) return 0;
  // Each call adds a new handle that shares the session's one read-only database.
  return msi::AddHandle(session->database);
}

static int MsiProcessMessageBody(MSIHANDLE install, INSTALLMESSAGE type, MSIHANDLE recordHandle) {
  const auto session = msi::Find<Session>(install);
  const auto record = msi::Find<msi::Record>(recordHandle);
  // A bad session handle or record handle gives -1, the same value passed to Guarded below.
  if (session == nullptr || record == nullptr) return -1;
  // Produces lines such as "[Info] text", with the record formatted against this session.
  std::string line = std::string("[") + msi::MessageTypeName(type) + "] " +
                     msi::FormatRecord(*record, session.get());
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';  // one message, one line
  // IDOK once the line is appended; 0 when the write fails.
  return AppendPlatformLine(session->logFile, line) ? IDOK : 0;
}

static UINT TarnMsiBeginDeferredActionBody(MSIHANDLE install, MSIRUNMODE mode,
                                           const char* customActionData) {
  const auto session = msi::Find<Session>(install);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  if (mode != MSIRUNMODE_SCHEDULED && mode != MSIRUNMODE_ROLLBACK && mode != MSIRUNMODE_COMMIT)
    return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(session->mutex);
  // A null or empty data string erases CustomActionData, so the deferred action reads it as empty.
  if (customActionData == nullptr || *customActionData == '\0')
    session->properties.erase("CustomActionData");
  else
    session->properties["CustomActionData"] = customActionData;
  // From here on Property and MsiSetProperty work in deferred mode; nothing shown sets `deferred`
  // back to MSIRUNMODE_ADMIN.
  session->deferred = mode;
  return ERROR_SUCCESS;
}

// The calls themselves: no exception leaves the platform layer.
UINT MsiOpenPackageA(const char* packagePath, MSIHANDLE* install) {
  return msi::Guarded([&] { return MsiOpenPackageABody(packagePath, install); });
}

UINT MsiGetPropertyA(MSIHANDLE install, const char* name, char* value, DWORD* cchValue) {
  return msi::Guarded([&] { return MsiGetPropertyABody(install, name, value, cchValue); });
}

UINT MsiSetPropertyA(MSIHANDLE install, const char* name, const char* value) {
  return msi::Guarded([&] { return MsiSetPropertyABody(install, name, value); });
}

BOOL MsiGetMode(MSIHANDLE install, MSIRUNMODE mode) {
  // The 0 given here is the same value the body returns for an unknown handle.
  return msi::Guarded([&] { return MsiGetModeBody(install, mode); }, 0);
}

UINT MsiGetFeatureStateA(MSIHANDLE install, const char* feature, INSTALLSTATE* installed,
                         INSTALLSTATE* action) {
  return msi::Guarded([&] { return MsiGetFeatureStateABody(install, feature, installed, action); });
}

UINT MsiSetFeatureStateA(MSIHANDLE install, const char* feature, INSTALLSTATE state) {
  return msi::Guarded([&] { return MsiSetFeatureStateABody(install, feature, state); });
}

MSIHANDLE MsiGetActiveDatabase(MSIHANDLE install) {
  return msi::Guarded([&] { return MsiGetActiveDatabaseBody(install); }, 0);
}

int MsiProcessMessage(MSIHANDLE install, INSTALLMESSAGE type, MSIHANDLE record) {
  // The -1 given here matches the body's own failure value for a bad handle.
  return msi::Guarded([&] { return MsiProcessMessageBody(install, type, record); }, -1);
}

UINT TarnMsiBeginDeferredAction(MSIHANDLE install, MSIRUNMODE mode, const char* customActionData) {
  return msi::Guarded(
      [&] { return TarnMsiBeginDeferredActionBody(install, mode, customActionData); });
}

}  // namespace tarn::platform
