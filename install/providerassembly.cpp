// Registration and removal of a copy's data-provider assemblies (see providerassembly.h).
#include "install/providerassembly.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "install/copies.h"
#include "install/registry.h"
#include "platform/fileattributes.h"
#include "platform/registry.h"

namespace tarn::isupport {

// The companion providers are those of the maker's two companion database products, Cairn and
// Scree, shipped with every copy.
const ProviderAssemblyRow ProviderAssemblyTable[kProviderAssemblyRows] = {
    {1, "netf10", "v1.0", {"Velk.Data.Tarn", "Velk.Data.Cairn", "", "", ""}, "9.7.0.DEF.1", "9.7.0.1"},
    {2, "netf11", "v1.1", {"Velk.Data.Tarn", "Velk.Data.Cairn", "", "", ""}, "9.7.0.DEF.1", "9.7.0.1"},
    {4, "netf20", "v2.0",
     {"Velk.Data.Tarn", "Velk.Data.Cairn", "Velk.Data.Scree", "Velk.Data.Tarn.ASP", "Velk.Data.Tarn.Entity"},
     "9.7.0.DEF.2", "9.7.0.2"},
};

namespace {

constexpr char kFileVersionAttribute[] = ",File Version=";
const ProviderAssemblyRow& kRemovalRow = ProviderAssemblyTable[kFirstRegisteredRow];

bool HasBits(std::uint32_t mask, std::uint32_t bits) { return (mask & bits) == bits; }

// The copy's folder of one row: "<install path>/bin/<folder>", with one separator before "bin"
// whether or not the install path ends with one.
std::string ProviderFolder(const char* installPath, const ProviderAssemblyRow& row) {
  const std::size_t length = std::strlen(installPath);
  std::string folder(installPath, length);
  folder += length != 0 && installPath[length - 1] == '/' ? "bin/" : "/bin/";
  folder += row.binFolder;
  return folder;
}

bool IsFile(const std::string& path) {
  const DWORD attributes = platform::GetFileAttributes(path.c_str());
  return attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void SetText(const char* keyPath, const char* valueName, const std::string& text) {
  TarniRegistry key;
  if (key.Create(HKEY_LOCAL_MACHINE, keyPath, platform::KEY_ALL_ACCESS) != RC_SUCCESS) return;
  key.SetValue(valueName, text.c_str(), static_cast<DWORD>(text.size() + 1), platform::REG_SZ);
}

// The name of the copy installed at `installPath`; empty when the list holds none there (or
// its name cannot be read), so that no other copy's name, nor anything left in a buffer, is
// ever recorded.
void FindCopyName(const char* installPath, char (&name)[kCopyNameCapacity]) {
  name[0] = '\0';
  InstallCopyList copies(false, false);
  InstallCopy* copy = nullptr;
  if (copies.FindByPath(installPath, &copy) != RC_SUCCESS || copy == nullptr) return;
  if (copy->GetName(name, sizeof name) != RC_SUCCESS) name[0] = '\0';
}

}  // namespace

TarniStatus NetFrameworkInfo::RegisterProviderAssemblies(const char* installPath, std::uint32_t* failedMask,
                                                         std::uint32_t frameworkMask) {
  std::uint32_t ignoredMask = 0;
  if (failedMask == nullptr) failedMask = &ignoredMask;
  char copyName[kCopyNameCapacity];
  FindCopyName(installPath, copyName);
  *failedMask = 0;
  if (installPath == nullptr || installPath[0] == '\0') return kProviderNoInstallPath;
  if (!HasFrameworks()) return RC_SUCCESS;
  try {
    AssemblyCacheApi api;
    if (api.Load() != RC_SUCCESS) return kProviderNoAssemblyCache;

    for (std::size_t index = kFirstRegisteredRow; index < kProviderAssemblyRows; ++index) {
      const ProviderAssemblyRow& row = ProviderAssemblyTable[index];
      if (!HasBits(frameworkMask, row.frameworkBit) || IsNewestAtLeast(row.frameworkVersion) != 1) continue;
      const std::string folder = ProviderFolder(installPath, row);
      bool registered = false;
      for (const char* assembly : row.assemblies) {
        if (assembly[0] == '\0') continue;
        const std::string file = folder + "/" + assembly + ".dll";
        if (IsFile(file) && api.InstallAssembly(file.c_str()) == RC_SUCCESS) registered = true;
        else *failedMask |= row.frameworkBit;
      }
      if (registered && copyName[0] != '\0') SetText(kInstalledCopiesKey, row.registrationValue, copyName);
    }
    if (*failedMask != 0) return kProviderFailed;

    // The folder of the newest generation the mask names, whether or not its framework is here:
    // design tools find the providers there once the framework is installed.
    for (std::size_t index = kProviderAssemblyRows; index-- > kFirstRegisteredRow;) {
      const ProviderAssemblyRow& row = ProviderAssemblyTable[index];
      if (!HasBits(frameworkMask, row.frameworkBit)) continue;
      SetText(kAssemblyFoldersKey, "", ProviderFolder(installPath, row));
      break;
    }
    return RC_SUCCESS;
  } catch (const std::bad_alloc&) {
    return kProviderFailed;
  }
}

TarniStatus NetFrameworkInfo::RemoveProviderAssemblies(const char* versionList) {
  if (!HasFrameworks()) return RC_SUCCESS;
  try {
    AssemblyCacheApi api;
    if (api.Load() != RC_SUCCESS) return kProviderNoAssemblyCache;
    bool failed = false;
    const auto uninstallAll = [&](std::string_view fileVersion) {
      for (const char* assembly : kRemovalRow.assemblies) {
        std::string name = assembly;
        if (!fileVersion.empty()) (name += kFileVersionAttribute) += fileVersion;
        if (api.UninstallMatching(name.c_str(), nullptr) != RC_SUCCESS) failed = true;
      }
    };
    if (versionList != nullptr && versionList[0] != '\0') {
      std::string_view rest = versionList;
      while (!rest.empty()) {
        const std::size_t separator = rest.find(';');
        const std::string token(rest.substr(0, separator));
        rest = separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 1);
        if (token.empty()) continue;
        uninstallAll(token);
        RemoveRegistrationValues(token.c_str());
      }
    } else {
      uninstallAll({});
      RemoveRegistrationValues("");
    }
    return failed ? kProviderFailed : RC_SUCCESS;
  } catch (const std::bad_alloc&) {
    return kProviderFailed;
  }
}

platform::LONG NetFrameworkInfo::RemoveRegistrationValues(const char* version) {
  const bool every = version == nullptr || version[0] == '\0';
  TarniRegistry copies;
  if (copies.Open(HKEY_LOCAL_MACHINE, kInstalledCopiesKey, platform::KEY_SET_VALUE) == RC_SUCCESS) {
    for (const ProviderAssemblyRow& row : ProviderAssemblyTable)
      if (every || std::strcmp(version, row.fileVersion) == 0) copies.DeleteValue(row.registrationValue);
    copies.Close();
  }
  TarniRegistry folders;
  const TarniStatus opened = folders.Open(HKEY_LOCAL_MACHINE, kAssemblyFoldersKey, platform::KEY_SET_VALUE);
  if (opened != RC_SUCCESS) return static_cast<platform::LONG>(opened);
  // The platform's own status of the deletion (2 when the value is not there).
  return platform::RegDeleteValue(folders.GetKey(), kAssemblyFoldersValue);
}

void RemoveVersion8ProviderAssemblies() {
  NetFrameworkInfo frameworks;
  frameworks.RemoveProviderAssemblies("8");
}

}  // namespace tarn::isupport
