// The stand-in's global assembly cache on disk, below the platform root's Windows directory
// (layout, atomicity and locking in platform/fusion.h).
//
// Every change (install, uninstall) holds the cache's lock file exclusively from its first look
// at the cache to its last rename, so that two processes installing at once never lose a count
// of each other's; a listing shares the lock and so sees no change half made. Temporary files
// and directories live in .tmp below the cache; whatever a process that died left there is swept
// by the next change (it holds the lock, so nobody else is using .tmp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fusion.h"
#include "platform/standins/fusion/identity.h"

namespace tarn::fusion {

struct InstalledAssembly {
  AssemblyIdentity identity;  // complete, with the file version of the installed file
  std::string directory;      // the assembly's directory in the cache
};

// One install reference with its count. The key is "-" for an install without a reference, else
// "{SCHEME}:HEX:HEX" (the identifier and the non-canonical data, each as hexadecimal bytes of
// their ANSI text).
struct ReferenceCount {
  std::string key;
  std::uint32_t count = 0;
};
inline constexpr const char* kNoReference = "-";
std::string EncodeReferenceKey(const platform::GUID& scheme, const std::string& identifier,
                               const std::string& data);
bool DecodeReferenceKey(const std::string& key, platform::GUID* scheme, std::string* identifier,
                        std::string* data);

// The identity in the first line of the assembly file `path`: S_OK, HRESULT_FROM_WIN32 of the
// file's failure, COR_E_ASSEMBLYEXPECTED (no identity line), FUSION_E_PRIVATE_ASM_DISALLOWED
// (no public key token).
platform::HRESULT ReadAssemblyFile(const std::string& path, AssemblyIdentity* identity);

// Installs the file at `path` under the reference `key` (IAssemblyCache::InstallAssembly).
platform::HRESULT InstallFile(const std::string& path, platform::DWORD flags, const std::string& key);
// Uninstalls every assembly `pattern` matches under the reference `key`.
platform::HRESULT Uninstall(const AssemblyIdentity& pattern, const std::string& key,
                            platform::ULONG* disposition);
// The assemblies `pattern` matches (null: every one), by name ignoring case, then version.
platform::HRESULT List(const AssemblyIdentity* pattern, std::vector<InstalledAssembly>* assemblies);
// The references of one installed assembly, in the order of the references file.
platform::HRESULT ListReferences(const InstalledAssembly& assembly, std::vector<ReferenceCount>* references);

}  // namespace tarn::fusion
