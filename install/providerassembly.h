// The .NET data-provider assemblies of a Tarn copy: which .NET Framework versions the machine
// has, the assembly-cache functions of the newest one's "fusion.dll" bound at run time, and the
// registration of a copy's providers in the global assembly cache and in the registry.
//
// A copy carries its providers below its "bin" folder, one subfolder per framework generation:
//
//   <install path>/bin/netf20/Velk.Data.Tarn.dll, Velk.Data.Cairn.dll, ...
//
// The framework versions are the subkeys of HKLM\SOFTWARE\Microsoft\.NETFramework\policy whose
// names begin with "v" ("v2.0"), each holding one value per build ("50727"); a version lives in
// the directory <windows>/Microsoft.NET/Framework/<version>.<last build value> ("v2.0.50727"),
// which holds its fusion.dll.
//
// What registration leaves behind, all under HKEY_LOCAL_MACHINE:
//
//   SOFTWARE\Velk\TARN\InstalledCopies
//     "9.7.0.DEF.2" = the name of the copy that registered the v2.0 providers (the row's
//                     registration value; "9.7.0.DEF.1" for the older generations)
//   SOFTWARE\Microsoft\.NETFramework\AssemblyFolders\VELK.DATA.TARN
//     (default)     = the copy's provider folder, "<install path>/bin/netf20", where design
//                     tools look for assemblies to reference
//
// The calling sequence of the installer: construct a NetFrameworkInfo (it reads the registry
// once), then call RegisterProviderAssemblies, RemoveProviderAssemblies or
// RemoveRegistrationValues on it. Each of the first two makes its own AssemblyCacheApi for the
// newest framework and lets it go (unloading fusion.dll) before it returns. Nothing here raises;
// everything runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "install/status.h"
#include "platform/fusion.h"
#include "platform/library.h"
#include "platform/wintypes.h"

namespace tarn::isupport {

// One generation of providers: the framework it needs and where a copy keeps its assemblies.
struct ProviderAssemblyRow {
  std::uint32_t frameworkBit;      // the row's bit in a framework mask
  const char* binFolder;           // subfolder of the copy's bin folder
  const char* frameworkVersion;    // the framework version the assemblies need
  const char* assemblies[5];       // simple names (file names without ".dll"); "" for none
  const char* registrationValue;   // value of InstalledCopies naming the registering copy
  const char* fileVersion;         // the assemblies' file version
};

inline constexpr std::size_t kProviderAssemblyRows = 3;
// The three generations: rows 0 and 1 (v1.0, v1.1) are known to removal only; registration
// starts at row 2 (v2.0), whose five names are also the list that removal uninstalls.
extern const ProviderAssemblyRow ProviderAssemblyTable[kProviderAssemblyRows];
inline constexpr std::size_t kFirstRegisteredRow = 2;

inline constexpr char kFrameworkPolicyKey[] = "SOFTWARE\\Microsoft\\.NETFramework\\policy";
inline constexpr char kAssemblyFoldersKey[] =
    "SOFTWARE\\Microsoft\\.NETFramework\\AssemblyFolders\\VELK.DATA.TARN";
// The value of the folders key that removal deletes (registration sets the default value).
inline constexpr char kAssemblyFoldersValue[] = "Velk.Data.Tarn";

// Statuses of RegisterProviderAssemblies and RemoveProviderAssemblies.
inline constexpr TarniStatus kProviderFailed = 1;        // an assembly failed (or was missing)
inline constexpr TarniStatus kProviderNoInstallPath = 3;
inline constexpr TarniStatus kProviderNoAssemblyCache = 4;  // fusion.dll could not be bound

// Statuses of AssemblyCacheApi::Load.
inline constexpr TarniStatus kLoadNoFrameworks = 3;
inline constexpr TarniStatus kLoadUnknownVersion = 4;
inline constexpr TarniStatus kLoadNoDirectory = 6;
inline constexpr TarniStatus kLoadModuleFailed = 7;
inline constexpr TarniStatus kLoadNoLibrary = 8;
inline constexpr TarniStatus kLoadNoCreateAssemblyCache = 9;
inline constexpr TarniStatus kLoadNoCreateAssemblyNameObject = 10;
inline constexpr TarniStatus kLoadNoCreateAssemblyEnum = 11;
inline constexpr TarniStatus kLoadNoCreateInstallReferenceEnum = 12;

// The installed .NET Framework versions, read once at construction.
class NetFrameworkInfo {
 public:
  // A version found under the policy key.
  struct Framework {
    std::string version;    // the policy subkey's name in lower case: "v2.0"
    std::string directory;  // the version, a point and its last build value: "v2.0.50727"
  };

  NetFrameworkInfo();
  virtual ~NetFrameworkInfo() = default;
  NetFrameworkInfo(const NetFrameworkInfo&) = delete;
  NetFrameworkInfo& operator=(const NetFrameworkInfo&) = delete;

  bool HasFrameworks() const { return !versions_.empty(); }
  // The greatest version by plain byte order of the lower-case names ("v1.1" < "v2.0", but
  // also "v10.0" < "v2.0": the order is the text's); empty when there is none.
  const std::string& NewestVersion() const;
  // 1 when `version`, compared with NewestVersion ignoring case, is not greater; otherwise 0.
  int IsNewestAtLeast(const char* version) const;
  // Exactly that (lower-case) key.
  bool HasVersion(const char* version) const;
  // "<windows>/Microsoft.NET/Framework/<directory>" of the version; empty when it is unknown.
  std::string GetFrameworkDirectory(const char* version) const;
  const std::string& FrameworkRoot() const { return frameworkRoot_; }
  const std::map<std::string, Framework>& Versions() const { return versions_; }

  // Installs the providers of the copy at `installPath` into the assembly cache of the newest
  // framework and records the registration. `*failedMask` receives the bits of the rows that
  // failed. Returns 0; kProviderNoInstallPath without a path; 0 (doing nothing) without any
  // framework; kProviderNoAssemblyCache when fusion.dll cannot be bound; kProviderFailed when
  // an assembly of a processed row is missing or fails to install (then no folder value is
  // written). Registry failures while recording are ignored. The copy's name is recorded only
  // when the copy list holds a copy installed at `installPath`.
  TarniStatus RegisterProviderAssemblies(const char* installPath, std::uint32_t* failedMask,
                                         std::uint32_t frameworkMask);
  // Uninstalls the providers with the file versions of `versionList` ("9.7.0.2;8", empty tokens
  // skipped), or every version of them when the list is null or empty, and removes the records
  // (RemoveRegistrationValues). Returns 0 (also without any framework), kProviderNoAssemblyCache,
  // or kProviderFailed when an uninstall failed: any of them, not only the last.
  TarniStatus RemoveProviderAssemblies(const char* versionList);
  // Deletes the registration values of the rows whose file version is `version` (every row for
  // an empty or null version) and the value "Velk.Data.Tarn" of the folders key. Returns the
  // platform's status of that last deletion, or of the failed opening of its key.
  platform::LONG RemoveRegistrationValues(const char* version);

 private:
  std::string frameworkRoot_;
  std::map<std::string, Framework> versions_;
};

// The assembly-cache functions of one framework's fusion.dll, bound by Load and let go (the
// library unloaded) by the destructor.
class AssemblyCacheApi : public NetFrameworkInfo {
 public:
  AssemblyCacheApi() = default;
  ~AssemblyCacheApi() override;

  // Binds the library of `version` (null: the newest). Returns 0, or
  //   kLoadNoFrameworks (3)   no framework is installed
  //   kLoadUnknownVersion (4) no such version (or a version text of more than 99 characters)
  //   kLoadNoDirectory (6)    the version has no directory
  //   kLoadModuleFailed (7)   fusion.dll is there but cannot be loaded
  //   kLoadNoLibrary (8)      no file fusion.dll in the directory (missing, or a directory)
  //   9, 10, 11, 12           the library lacks CreateAssemblyCache, CreateAssemblyNameObject,
  //                           CreateAssemblyEnum, CreateInstallReferenceEnum (checked in that
  //                           order; the library stays loaded until destruction)
  // A second Load lets the first library go.
  TarniStatus Load(const char* version = nullptr);

  // Installs the assembly file (refreshing an older installed file). 0 installed, 1 failed.
  TarniStatus InstallAssembly(const char* path);
  // Uninstalls every assembly of the cache that the partial display name matches, under
  // `reference` (null: none). 0, or 2 when an assembly could not be uninstalled, is still in
  // use, or its display name could not be read whole; one failure is not hidden by later
  // successes, and the assemblies before and after it are still processed.
  TarniStatus UninstallMatching(const char* name,
                                const platform::FUSION_INSTALL_REFERENCE* reference);

  platform::CreateAssemblyCacheFunction CreateAssemblyCache() const { return createAssemblyCache_; }
  platform::CreateAssemblyNameObjectFunction CreateAssemblyNameObject() const { return createAssemblyNameObject_; }
  platform::CreateAssemblyEnumFunction CreateAssemblyEnum() const { return createAssemblyEnum_; }
  platform::CreateInstallReferenceEnumFunction CreateInstallReferenceEnum() const {
    return createInstallReferenceEnum_;
  }

 private:
  void Unload();

  platform::HMODULE module_ = nullptr;
  platform::CreateAssemblyCacheFunction createAssemblyCache_ = nullptr;
  platform::CreateAssemblyNameObjectFunction createAssemblyNameObject_ = nullptr;
  platform::CreateAssemblyEnumFunction createAssemblyEnum_ = nullptr;
  platform::CreateInstallReferenceEnumFunction createInstallReferenceEnum_ = nullptr;
};

// The display name of an assembly name object with `flags`, read whole: its length is asked
// first, and a name longer than MAX_ASSEMBLY_DISPLAY_NAME characters, or one that no longer fits
// the buffer sized by that answer, is refused (E_NOT_SUFFICIENT_BUFFER), never cut. Returns the
// status of the last call to the object (S_OK with the name in `*text`).
platform::HRESULT ReadDisplayName(platform::IAssemblyName* name, platform::DWORD flags,
                                  std::u16string* text);

// The removal of the providers of a version 8 installation, as the uninstaller of such a copy
// runs it: RemoveProviderAssemblies("8") on a NetFrameworkInfo of its own.
void RemoveVersion8ProviderAssemblies();

}  // namespace tarn::isupport
