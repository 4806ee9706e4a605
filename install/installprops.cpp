// Installer properties and the machine's development environment (see installprops.h).
#include "install/installprops.h"

#include <cstring>
#include <string>
#include <vector>

#include "install/messages.h"
#include "install/registry.h"
#include "install/text.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace tarn::isupport {

namespace p = tarn::platform;

namespace {

// The longest registry text these functions read: a saved property or a directory.
constexpr std::size_t kRegistryTextLimit = 64 * 1024;
// The longest text of a security identifier ("S-1-" and at most 15 sub-authorities).
constexpr std::size_t kSidTextLimit = 184;

// The key of one installed copy: OpenForCopy receives it with its $CurrentInstallationName$
// placeholder together with the copy name.
constexpr const char kInstalledCopyKey[] = "SOFTWARE\\Velk\\TARN\\InstalledCopies\\$CurrentInstallationName$";
constexpr const char kTarnKey[] = "SOFTWARE\\Velk\\TARN";
// Value names read by GetCopyInstallPath from the product's top key; the version 8 one is tried
// only when the first cannot be read.
constexpr const char kPathValue[] = "TARN Path Name";
constexpr const char kV8PathValue[] = "TARNV8Path";

// Runs `body`, turning an exception (only a failed allocation can raise here) into `failed`, so
// that none leaves the install support.
template <typename Result, typename Body>
Result Guarded(Result failed, Body body) {
  try {
    return body();
  } catch (...) {
    return failed;
  }
}

bool EqualsNoCase(const std::string& text, const char* other) { return EqualNoCase(text.c_str(), other); }

// Deferred means scheduled or rollback execution. In these modes properties also go through the
// saved-property key rather than only through the session (see GetInstallProperty).
bool IsDeferred(MSIHANDLE install) {
  return p::MsiGetMode(install, p::MSIRUNMODE_SCHEDULED) != 0 || p::MsiGetMode(install, p::MSIRUNMODE_ROLLBACK) != 0;
}

// A text with the installer's buffer rule: the size query, then the read.
TarniStatus SessionText(MSIHANDLE install, const char* name, std::string* out) {
  // A one-character buffer with length 0 makes the installer report the needed length, without the
  // terminator. ERROR_MORE_DATA is the expected answer; any other nonzero status is passed on.
  p::DWORD length = 0;
  char probe[1] = {};
  p::UINT status = p::MsiGetPropertyA(install, name, probe, &length);
  if (status != 0 && status != p::ERROR_MORE_DATA) return status;
  std::vector<char> text(length + 1, '\0');
  p::DWORD size = length + 1;
  status = p::MsiGetPropertyA(install, name, text.data(), &size);
  if (status != 0) return status;
  // `size` now holds the characters written, without the terminator, so the string gets no
  // trailing zero.
  out->assign(text.data(), size);
  return 0;
}

// Gives `text` to the caller by the installer's buffer rule.
TarniStatus GiveByBufferRule(const std::string& text, char* buffer, p::DWORD* count) {
  // On entry *count is the caller's buffer size. On return it is the text's length without the
  // terminator, whether it fit or not, so a caller can retry with *count + 1. Example: "abc" with
  // capacity 3 sets *count to 3, writes "ab" and returns ERROR_MORE_DATA.
  const std::size_t capacity = *count;
  *count = static_cast<p::DWORD>(text.size());
  if (text.size() + 1 <= capacity) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
  }
  // A zero capacity receives nothing, only the length.
  if (capacity != 0) {
    std::memcpy(buffer, text.data(), capacity - 1);
    buffer[capacity - 1] = '\0';
  }
  return p::ERROR_MORE_DATA;
}

// A property through GetInstallProperty, whatever its length.
TarniStatus InstallPropertyText(MSIHANDLE install, const char* name, std::string* out) {
  // Starts at 256 characters and resizes from the reported length after each ERROR_MORE_DATA. A
  // value still too long at the third attempt ends in ERROR_MORE_DATA.
  std::vector<char> buffer(256);
  for (int attempt = 0; attempt < 3; ++attempt) {
    p::DWORD count = static_cast<p::DWORD>(buffer.size());
    const TarniStatus status = GetInstallProperty(install, name, buffer.data(), &count);
    if (status == 0) {
      // On success `count` is the text's length, so the terminator is not copied.
      out->assign(buffer.data(), count);
      return 0;
    }
    if (status != p::ERROR_MORE_DATA) return status;
    buffer.resize(static_cast<std::size_t>(count) + 1);  // the value may still grow between reads
  }
  return p::ERROR_MORE_DATA;
}

// Any failure, a missing property included, reads as the empty string, so callers cannot tell the
// two apart.
std::string PropertyOrEmpty(MSIHANDLE install, const char* name) {
  std::string value;
  return InstallPropertyText(install, name, &value) == 0 ? value : std::string();
}

// "S-" followed by digits and dashes, as a security identifier is written: nothing else may name a
// key below HKEY_USERS.
bool IsSidText(const std::string& text) {
  // Example: "S-1-5-18" passes, "S-1-5\\x" fails at the backslash, and "S-" fails the length
  // check.
  if (text.size() < 3 || text.size() > kSidTextLimit || text.compare(0, 2, "S-") != 0) return false;
  for (std::size_t i = 2; i < text.size(); ++i)
    if ((text[i] < '0' || text[i] > '9') && text[i] != '-') return false;
  return true;
}

// The hive that holds the saved properties of the installing user (see installprops.h).
class SavedPropertyHive {
 public:
  // Outside deferred execution, or when UserSID is unreadable, not SID text, or its hive cannot be
  // opened, nothing is owned and Key falls back to HKEY_CURRENT_USER.
  explicit SavedPropertyHive(MSIHANDLE install) {
    if (!IsDeferred(install)) return;
    std::string sid;
    if (SessionText(install, "UserSID", &sid) != 0 || !IsSidText(sid)) return;
    p::HKEY hive = nullptr;
    if (p::RegOpenKeyEx(HKEY_USERS, sid.c_str(), 0, p::KEY_ALL_ACCESS, &hive) == 0) owned_ = hive;
  }
  // Only a key this object opened is closed; the HKEY_CURRENT_USER fallback never is.
  ~SavedPropertyHive() {
    if (owned_ != nullptr) p::RegCloseKey(owned_);
  }
  // Copying is removed because two copies would each close the one owned key.
  SavedPropertyHive(const SavedPropertyHive&) = delete;
  SavedPropertyHive& operator=(const SavedPropertyHive&) = delete;

  p::HKEY Key() const { return owned_ != nullptr ? owned_ : HKEY_CURRENT_USER; }

 private:
  p::HKEY owned_ = nullptr;
};

// Stores `value` as text under the saved-property key of `hive`.
p::LONG SaveProperty(p::HKEY hive, const char* name, const char* value) {
  TarniRegistry key;
  const TarniStatus opened = key.Create(hive, kSavedPropertiesKey, p::KEY_ALL_ACCESS);
  if (opened != 0) return static_cast<p::LONG>(opened);
  // The byte count includes the terminator, as a REG_SZ value expects.
  return p::RegSetValueEx(key.GetKey(), name, 0, p::REG_SZ, reinterpret_cast<const p::BYTE*>(value),
                          static_cast<p::DWORD>(std::strlen(value) + 1));
}

// A text value of a key of `root`: 0, 2 when the key or the value is missing, or the platform's
// status.
p::LONG RegistryText(p::HKEY root, const char* keyPath, const char* valueName, std::string* out) {
  TarniRegistry key;
  // A key that cannot be opened is reported as ERROR_FILE_NOT_FOUND (2), the same as a missing
  // value, so Directory treats both as absent.
  if (key.Open(root, keyPath, p::KEY_READ) != 0) return static_cast<p::LONG>(p::ERROR_FILE_NOT_FOUND);
  return ReadText(key.GetKey(), valueName, kRegistryTextLimit, out);
}

bool MachineKeyExists(const char* keyPath) {
  TarniRegistry key;
  return key.Open(HKEY_LOCAL_MACHINE, keyPath, p::KEY_READ) == 0;
}

// A property of a package database through a query of its Property table; 1608 without a row.
TarniStatus PackagePropertyText(MSIHANDLE database, const char* name, std::string* out) {
  // The name is bound to the query's ? parameter, so it needs no quoting in the SQL text. The
  // PMSIHANDLE handles close themselves when the function returns.
  p::PMSIHANDLE view;
  TarniStatus status =
      p::MsiDatabaseOpenViewA(database, "SELECT `Value` FROM `Property` WHERE `Property` = ?", &view);
  if (status != 0) return status;
  const p::PMSIHANDLE parameters = p::MsiCreateRecord(1);
  p::MsiRecordSetStringA(parameters, 1, name);
  if ((status = p::MsiViewExecute(view, parameters)) != 0) return status;
  p::PMSIHANDLE row;
  status = p::MsiViewFetch(view, &row);
  // No matching row means the package lacks the property: ERROR_UNKNOWN_PROPERTY (1608).
  if (status == p::ERROR_NO_MORE_ITEMS) return p::ERROR_UNKNOWN_PROPERTY;
  if (status != 0) return status;
  p::DWORD length = 0;
  // A null buffer asks only for the length; the second call reads into length + 1 characters.
  if ((status = p::MsiRecordGetStringA(row, 1, nullptr, &length)) != 0) return status;
  std::vector<char> text(length + 1, '\0');
  p::DWORD size = length + 1;
  if ((status = p::MsiRecordGetStringA(row, 1, text.data(), &size)) != 0) return status;
  out->assign(text.data(), size);
  return 0;
}

// ---- development environment ---------------------------------------------------------------

constexpr const char kFrameworkKey[] = "SOFTWARE\\Microsoft\\.NETFramework";
constexpr const char kFramework11Key[] = "SOFTWARE\\Microsoft\\.NETFramework\\policy\\v1.1";
constexpr const char kFramework20Key[] = "SOFTWARE\\Microsoft\\.NETFramework\\policy\\v2.0";
constexpr const char kStudio71Key[] = "SOFTWARE\\Microsoft\\VisualStudio\\7.1";
constexpr const char kStudio80Key[] = "SOFTWARE\\Microsoft\\VisualStudio\\8.0";
constexpr const char kStudio80VsKey[] = "SOFTWARE\\Microsoft\\VisualStudio\\8.0\\Setup\\VS";
constexpr const char kStudio80VbKey[] = "SOFTWARE\\Microsoft\\VisualStudio\\8.0\\Setup\\VB";
constexpr const char kStudio80CsKey[] = "SOFTWARE\\Microsoft\\VisualStudio\\8.0\\Setup\\VC#";
constexpr const char kStudio90Key[] = "SOFTWARE\\Microsoft\\VisualStudio\\9.0";
constexpr const char kStudio90VsKey[] = "SOFTWARE\\Microsoft\\VisualStudio\\9.0\\Setup\\VS";

class EnvironmentDetection {
 public:
  explicit EnvironmentDetection(MSIHANDLE install) : install_(install) {}

  // The three framework properties are set to NO first, so each has a value even when InstallRoot
  // is missing and detection stops there. In that case no Visual Studio property is touched.
  void Run() {
    Set("p_DotNetFWInstalled", "NO");
    Set("p_DotNetFW11Installed", "NO");
    Set("p_DotNetFW20Installed", "NO");
    std::string text;
    if (RegistryText(HKEY_LOCAL_MACHINE, kFrameworkKey, "InstallRoot", &text) != 0) return;
    Set("p_DotNetFWInstalled", "YES");
    // Version 1.1 is recorded in the session and under the current user's saved-property key.
    // Visual Studio 2003 is looked for only with it, and its property is only ever set to YES.
    if (MachineKeyExists(kFramework11Key)) {
      Set("p_DotNetFW11Installed", "YES");
      Save("p_DotNetFW11Installed", 1);
      if (RegistryText(HKEY_LOCAL_MACHINE, kStudio71Key, "InstallDir", &text) == 0) Set("p_vsnet2003Installed", "YES");
    }
    // Visual Studio 2005 is looked for only when the 2.0 policy key exists; 2008 is looked for
    // whenever InstallRoot was read.
    if (MachineKeyExists(kFramework20Key)) {
      Set("p_DotNetFW20Installed", "YES");
      Save("p_DotNetFW20Installed", 25);
      DetectStudio80();
    }
    DetectStudio90();
  }

 private:
  void DetectStudio80() {
    // Without the 8.0 InstallDir value the 2005 property ends as NO. With it, each setup part
    // independently sets its YES property and its directory. A missing VS EnvironmentDirectory
    // leaves p_vsnet2005Installed as it was.
    if (!Directory(kStudio80Key, "InstallDir", "VS80_INSTALLDIR", 30, 35)) {
      Set("p_vsnet2005Installed", "NO");
      return;
    }
    if (Present(kStudio80VsKey, "EnvironmentDirectory")) {
      Set("p_vsnet2005Installed", "YES");
      Directory(kStudio80VsKey, "EnvironmentDirectory", "VS80_ENVDIR", 40, 45);
    }
    if (Present(kStudio80VbKey, "ProductDir")) {
      Set("VS80_VB_INSTALLED", "YES");
      Directory(kStudio80VbKey, "ProductDir", "p_VS80_VBProdDir", 50, 60);
    }
    if (Present(kStudio80CsKey, "ProductDir")) {
      Set("VS80_VCSHARP_INSTALLED", "YES");
      Directory(kStudio80CsKey, "ProductDir", "p_VS80_VCSHARPProdDir", 70, 80);
    }
  }

  void DetectStudio90() {
    // 2008 counts as installed only when both InstallDir and the VS EnvironmentDirectory are
    // present; otherwise it is set to NO.
    if (!Directory(kStudio90Key, "InstallDir", "VS90_INSTALLDIR", 90, 95) || !Present(kStudio90VsKey, "EnvironmentDirectory")) {
      Set("p_vsnet2008Installed", "NO");
      return;
    }
    Set("p_vsnet2008Installed", "YES");
    Directory(kStudio90VsKey, "EnvironmentDirectory", "VS90_ENVDIR", 100, 105);
  }

  // Goes through SetInstallProperty, so in deferred execution the value is saved too. Each status
  // is handed to ReportInstallFailure under the name iMsiSetProperty.
  TarniStatus Set(const char* name, const char* value) {
    const TarniStatus status = SetInstallProperty(install_, name, value);
    ReportInstallFailure(install_, "iMsiSetProperty", nullptr, status);
    return status;
  }

  // Keeps the finding for the deferred actions under the current user's saved-property key.
  void Save(const char* name, int probe) {
    // Writes to HKEY_CURRENT_USER directly, not to the hive SavedPropertyHive chooses. A failure
    // is only logged with its probe, e.g. "TRACE_DATA--25: iSetRegValue Failed for
    // p_DotNetFW20Installed".
    if (SaveProperty(HKEY_CURRENT_USER, name, "YES") != 0)
      Log("TRACE_DATA--" + std::to_string(probe) + ": iSetRegValue Failed for " + name);
  }

  static bool Present(const char* keyPath, const char* valueName) {
    TarniRegistry key;
    // Null type, data and size pointers ask only whether the value exists; its type and content
    // are not checked.
    return key.Open(HKEY_LOCAL_MACHINE, keyPath, p::KEY_READ) == 0 &&
           p::RegQueryValueEx(key.GetKey(), valueName, nullptr, nullptr, nullptr, nullptr) == 0;
  }

  // Sets `property` to the directory in the value, when there is one, and logs the outcome: the
  // value under `dataProbe`, or a failed read or set under `errorProbe`. False when the value is
  // missing.
  bool Directory(const char* keyPath, const char* valueName, const char* property, int dataProbe, int errorProbe) {
    std::string directory;
    const p::LONG read = RegistryText(HKEY_LOCAL_MACHINE, keyPath, valueName, &directory);
    // Only a missing key or value gives false. Any other read error is logged under errorProbe and
    // still returns true, so the caller treats the product as present. Example: "/opt/vs8" with
    // probe 30 logs "TRACE_DATA--30: VS80_INSTALLDIR = /opt/vs8".
    if (read == static_cast<p::LONG>(p::ERROR_FILE_NOT_FOUND)) return false;
    const TarniStatus status = read != 0 ? static_cast<TarniStatus>(read) : Set(property, directory.c_str());
    if (status == 0)
      Log("TRACE_DATA--" + std::to_string(dataProbe) + ": " + property + " = " + directory);
    else
      Log("TRACE_ERROR--" + std::to_string(errorProbe) + ": rc = " + std::to_string(static_cast<std::int32_t>(status)));
    return true;
  }

  void Log(const std::string& line) { LogInstallMessage(install_, line.c_str()); }

  MSIHANDLE install_;
};

}  // namespace

TarniStatus GetInstallProperty(MSIHANDLE install, const char* name, char* buffer, p::DWORD* count) {
  return Guarded<TarniStatus>(RC_NO_MEMORY, [&]() -> TarniStatus {
    // In immediate execution the session is the only source; a null name or buffer is refused
    // before it is asked.
    if (!IsDeferred(install)) {
      if (name == nullptr || buffer == nullptr) return RC_MISSING_PROPERTY_ARGUMENT;
      return p::MsiGetPropertyA(install, name, buffer, count);
    }
    if (name == nullptr || buffer == nullptr || count == nullptr) return RC_MISSING_ARGUMENT;
    // In deferred execution a value saved under the installing user's saved-property key wins. A
    // missing key or value falls through to the session, while any other read error is returned.
    const SavedPropertyHive hive(install);
    TarniRegistry key;
    std::string saved;
    if (key.Open(hive.Key(), kSavedPropertiesKey, p::KEY_ALL_ACCESS) == 0) {
      const p::LONG status = ReadText(key.GetKey(), name, kRegistryTextLimit, &saved);
      if (status == 0) return GiveByBufferRule(saved, buffer, count);
      if (status != static_cast<p::LONG>(p::ERROR_FILE_NOT_FOUND)) return static_cast<TarniStatus>(status);
    }
    return p::MsiGetPropertyA(install, name, buffer, count);
  });
}

TarniStatus SetInstallProperty(MSIHANDLE install, const char* name, const char* value) {
  return Guarded<TarniStatus>(RC_NO_MEMORY, [&]() -> TarniStatus {
    // With both texts given, deferred execution saves the value and also sets it in the session,
    // even when saving failed. The saving error takes precedence in the result. A null name or
    // value goes straight to the session.
    if (IsDeferred(install) && name != nullptr && value != nullptr) {
      const SavedPropertyHive hive(install);
      const p::LONG saved = SaveProperty(hive.Key(), name, value);
      const TarniStatus status = p::MsiSetPropertyA(install, name, value);
      return saved != 0 ? static_cast<TarniStatus>(saved) : status;
    }
    return p::MsiSetPropertyA(install, name, value);
  });
}

bool IsFeatureBeingRemoved(MSIHANDLE install, const char* feature) {
  return Guarded(false, [&] {
    if (feature == nullptr) return false;
    // In immediate execution a feature is being removed when it is installed locally and its
    // action is absent. Deferred execution uses <feature>_SELECT_STATE instead:
    // "Core_SELECT_STATE" = "deselected" counts, since case is ignored.
    if (!IsDeferred(install)) {
      p::INSTALLSTATE installed = p::INSTALLSTATE_UNKNOWN;
      p::INSTALLSTATE action = p::INSTALLSTATE_UNKNOWN;
      return p::MsiGetFeatureStateA(install, feature, &installed, &action) == 0 &&
             installed == p::INSTALLSTATE_LOCAL && action == p::INSTALLSTATE_ABSENT;
    }
    const std::string property = std::string(feature) + "_SELECT_STATE";
    std::string state;
    return InstallPropertyText(install, property.c_str(), &state) == 0 && EqualsNoCase(state, "DESELECTED");
  });
}

TarniStatus GetCopyNameProperty(MSIHANDLE install, char* buffer, std::size_t capacity) {
  return Guarded<TarniStatus>(RC_NO_MEMORY, [&]() -> TarniStatus {
    if (buffer == nullptr) return RC_NULL_ARGUMENT;
    std::string name;
    TarniStatus status = InstallPropertyText(install, kCopyNameProperty, &name);
    ReportInstallFailure(install, "iMsiGetProperty", nullptr, status);
    // A failed read ends in RC_COPY_NAME_NOT_FOUND whatever the installer's status. Only an empty
    // or kNotSetValue name goes on to the persistent data.
    if (status != 0) return RC_COPY_NAME_NOT_FOUND;
    if (!name.empty() && name != kNotSetValue) return CopyOut(name.c_str(), buffer, capacity);

    std::string productCode;
    status = InstallPropertyText(install, "ProductCode", &productCode);
    ReportInstallFailure(install, "iMsiGetProperty", nullptr, status);
    // The product code becomes a key name: one that is empty or holds a backslash would name
    // another key than the product's.
    if (status != 0 || productCode.empty() || productCode.find('\\') != std::string::npos) return RC_COPY_NAME_NOT_FOUND;
    // The key is tried under HKEY_LOCAL_MACHINE, then HKEY_CURRENT_USER, and whichever opens is
    // read. An empty or unset name there is again RC_COPY_NAME_NOT_FOUND.
    const std::string keyPath = std::string(kProductDataKey) + "\\" + productCode + "\\PersistentProperties";
    TarniRegistry key;
    if (key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), p::KEY_READ) != 0 &&
        key.Open(HKEY_CURRENT_USER, keyPath.c_str(), p::KEY_READ) != 0)
      return RC_NO_PERSISTENT_DATA;
    if (ReadText(key.GetKey(), kCopyNameProperty, kRegistryTextLimit, &name) != 0 || name.empty() || name == kNotSetValue)
      return RC_COPY_NAME_NOT_FOUND;
    return CopyOut(name.c_str(), buffer, capacity);
  });
}

TarniStatus GetCopyInstallPath(char* buffer, std::size_t capacity, MSIHANDLE install) {
  return Guarded<TarniStatus>(RC_NO_MEMORY, [&]() -> TarniStatus {
    if (install == 0) return RC_NO_INSTALL_HANDLE;
    if (buffer == nullptr) return RC_NULL_ARGUMENT;
    char copyName[kCopyNameCapacity];
    // Without a copy name, or in migrate mode, the path comes from the product's top key instead
    // of the copy's key.
    const bool haveCopy = GetCopyNameProperty(install, copyName, sizeof copyName) == 0;
    std::string path;
    bool found = false;
    if (haveCopy && !IsMigrateInstallMode(install)) {
      // The per-user root is skipped when AdminUser is exactly "1".
      for (p::HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        if (root == HKEY_CURRENT_USER && PropertyOrEmpty(install, "AdminUser") == "1") break;
        TarniRegistry key;
        found = key.OpenForCopy(root, kInstalledCopyKey, copyName, p::KEY_READ) == 0 &&
                ReadText(key.GetKey(), kPathValue, kRegistryTextLimit, &path) == 0;
        if (found) break;
      }
    } else {
      // "TARN Path Name" is tried before "TARNV8Path".
      found = RegistryText(HKEY_LOCAL_MACHINE, kTarnKey, kPathValue, &path) == 0 ||
              RegistryText(HKEY_LOCAL_MACHINE, kTarnKey, kV8PathValue, &path) == 0;
    }
    if (!found) return RC_NO_INSTALL_PATH;
    // One trailing "/" is dropped unless the path is only "/": "/opt/tarn/" gives "/opt/tarn".
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return CopyOut(path.c_str(), buffer, capacity);
  });
}

TarniStatus GetPackageProductVersion(MSIHANDLE install, char* buffer, std::size_t capacity) {
  return Guarded<TarniStatus>(RC_NO_MEMORY, [&]() -> TarniStatus {
    if (buffer == nullptr) return RC_NULL_ARGUMENT;
    std::string version;
    const TarniStatus status = InstallPropertyText(install, "ProductVersion", &version);
    if (status != 0) return status;
    // An empty ProductVersion counts as missing here, while the package-file variant below copies
    // an empty value out.
    if (version.empty()) return p::ERROR_UNKNOWN_PROPERTY;
    return CopyOut(version.c_str(), buffer, capacity);
  });
}

// Reads the Property table of a package file opened read-only, with no session involved.
TarniStatus GetPackageProductVersion(const char* packagePath, char* buffer, std::size_t capacity) {
  return Guarded<TarniStatus>(RC_NO_MEMORY, [&]() -> TarniStatus {
    if (packagePath == nullptr || buffer == nullptr) return RC_NULL_ARGUMENT;
    p::PMSIHANDLE database;
    const TarniStatus opened = p::MsiOpenDatabaseA(packagePath, p::MSIDBOPEN_READONLY, &database);
    if (opened != 0) return opened;
    std::string version;
    const TarniStatus status = PackagePropertyText(database, "ProductVersion", &version);
    if (status != 0) return status;
    return CopyOut(version.c_str(), buffer, capacity);
  });
}

bool IsTarn64BitInstall(MSIHANDLE install) {
  // Only the exact text "Y" counts here and in IsTarn64BitPackage; the migration checks below
  // ignore case.
  return Guarded(false, [&] { return PropertyOrEmpty(install, "TARN_64BIT_INSTALL") == "Y"; });
}

bool IsTarn64BitPackage(MSIHANDLE database) {
  return Guarded(false, [&] {
    std::string value;
    return PackagePropertyText(database, "TARN_64BIT_INSTALL", &value) == 0 && value == "Y";
  });
}

bool IsTarn32BitToX64Migration(MSIHANDLE install) {
  return Guarded(false, [&] { return EqualsNoCase(PropertyOrEmpty(install, "TARN_32BIT_TO_X64_MIGRATION"), "Y"); });
}

bool IsMigrateInstallMode(MSIHANDLE install) {
  return Guarded(false, [&] { return EqualsNoCase(PropertyOrEmpty(install, "INSTALL_MODE"), "MIGRATE"); });
}

bool IsMigrationFromV8(MSIHANDLE install) {
  return Guarded(false, [&] {
    // Any non-empty value other than kNotSetValue counts as a migration from version 8.
    const std::string value = PropertyOrEmpty(install, "MIGRATION_V8");
    return !value.empty() && value != kNotSetValue;
  });
}

TarniStatus DetectDevelopmentEnvironment(MSIHANDLE install) {
  // Guarded's failure value is also 0, so the result is 0 even when detection stops on an
  // exception. Failures show only through the installer's reports and log lines.
  return Guarded<TarniStatus>(0, [&]() -> TarniStatus {
    EnvironmentDetection(install).Run();
    return 0;
  });
}

}  // namespace tarn::isupport
