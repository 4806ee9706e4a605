// The installed .NET Framework versions (NetFrameworkInfo, see providerassembly.h).
#include <cstring>
#include <new>

#include "install/providerassembly.h"
#include "install/registry.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace tarn::isupport {

namespace {

// Read and set-value access, as the installer opens the policy key and its subkeys.
constexpr REGSAM kPolicyAccess = 0x2001B;
// GetWindowsDirectory returns the length it needs when the buffer is too small, so a result at or
// above this capacity means the path did not fit.
constexpr std::size_t kWindowsDirectoryCapacity = 1024;
constexpr DWORD kVersionNameCapacity = 256;  // a subkey name with its zero
constexpr DWORD kBuildNameCapacity = 100;    // a build value's name with its zero

// Lowers ASCII letters only and leaves every other byte as it is, whatever the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Any early return leaves versions_ empty, and frameworkRoot_ may then be set while no version is
// recorded.
NetFrameworkInfo::NetFrameworkInfo() {
  try {
    char windows[kWindowsDirectoryCapacity];
    const platform::UINT length = platform::GetWindowsDirectory(windows, sizeof windows);
    if (length == 0 || length >= sizeof windows) return;
    frameworkRoot_.assign(windows, length);
    frameworkRoot_ += "/Microsoft.NET/Framework";

    TarniRegistry policy;
    if (policy.Open(HKEY_LOCAL_MACHINE, kFrameworkPolicyKey, kPolicyAccess) != RC_SUCCESS) return;
    for (DWORD index = 0;; ++index) {
      char name[kVersionNameCapacity];
      DWORD size = sizeof name;
      // size must be reset each pass because the call overwrites it. Any nonzero result ends the
      // enumeration, whether it means no more subkeys or an error.
      if (platform::RegEnumKeyEx(policy.GetKey(), index, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
      if (name[0] != 'V' && name[0] != 'v') continue;
      for (char* c = name; *c != '\0'; ++c) *c = Lower(*c);
      // The subkey is opened by its lower-case name: registry names ignore case.
      TarniRegistry version;
      const std::string path = std::string(kFrameworkPolicyKey) + "\\" + name;
      // A subkey that cannot be opened ends the whole enumeration; versions found before it stay.
      if (version.Open(HKEY_LOCAL_MACHINE, path.c_str(), kPolicyAccess) != RC_SUCCESS) break;
      char build[kBuildNameCapacity] = {};
      bool found = false;
      for (DWORD valueIndex = 0;; ++valueIndex) {
        char valueName[kBuildNameCapacity];
        DWORD valueSize = sizeof valueName;
        if (platform::RegEnumValue(version.GetKey(), valueIndex, valueName, &valueSize, nullptr, nullptr, nullptr,
                                   nullptr) != 0)
          break;
        // After the loop, build holds the last value name enumerated. For example, subkey "v2.0"
        // with a value "50727" gives the directory "v2.0.50727".
        std::memcpy(build, valueName, sizeof build);
        found = true;
      }
      if (found) versions_[name] = Framework{name, std::string(name) + "." + build};
    }
  } catch (const std::bad_alloc&) {
    // What was found before memory ran out stays.
  }
}

// The greatest key in the map's order, so "v4.0" is newer than "v2.0".
const std::string& NetFrameworkInfo::NewestVersion() const {
  static const std::string kNone;
  return versions_.empty() ? kNone : versions_.rbegin()->first;
}

// Returns 1 when `version`, lowered, is at most the newest in byte order: "V2.0" against "v4.0"
// gives 1. With no versions, only "" gives 1.
int NetFrameworkInfo::IsNewestAtLeast(const char* version) const {
  if (version == nullptr) return 0;
  const std::string& newest = NewestVersion();
  for (std::size_t i = 0;; ++i) {
    const auto a = static_cast<unsigned char>(Lower(version[i]));
    const auto b = static_cast<unsigned char>(i < newest.size() ? Lower(newest[i]) : '\0');
    if (a != b) return a < b ? 1 : 0;
    if (a == '\0') return 1;
  }
}

// The keys are lower case, so the lookup is exact and "V2.0" is not found. The catch covers
// building the key string.
bool NetFrameworkInfo::HasVersion(const char* version) const {
  try {
    return version != nullptr && versions_.find(version) != versions_.end();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::string NetFrameworkInfo::GetFrameworkDirectory(const char* version) const {
  try {
    const auto it = version == nullptr ? versions_.end() : versions_.find(version);
    if (it == versions_.end()) return {};
    return frameworkRoot_ + "/" + it->second.directory;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace tarn::isupport
