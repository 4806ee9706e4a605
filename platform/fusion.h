// The .NET assembly-cache interface of "fusion.dll", as its callers bind it: by name, through
// LoadLibraryA and GetProcAddress (platform/library.h), from the directory of one installed
// .NET Framework version, never linked.
//
//   <windows>/Microsoft.NET/Framework/v2.0.50727/fusion.dll
//
// The stand-in (platform/standins/fusion) is built once, as bin/fusion.dll; the tests and the
// demo copy it into the framework directories of a platform root, as a framework's installer
// would. It keeps the global assembly cache below the Windows directory of the platform root:
//
//   <windows>/assembly/GAC/.lock                      every change holds it exclusively,
//                                                     every listing shares it
//   <windows>/assembly/GAC/<Name>/<Version>_<Culture>_<Token>/<Name>.dll
//                                                     the installed assembly file, as given
//   <windows>/assembly/GAC/<Name>/<Version>_<Culture>_<Token>/references
//                                                     one line per install reference:
//                                                     "COUNT<TAB>REFERENCE"
//
// (Culture is empty for a culture-neutral assembly: "9.7.0.2__5f2b8a1c3d4e6f70".) An assembly
// directory appears by one rename of a directory made whole beside it, and goes by one rename
// out of the way before it is deleted; the references file is replaced by a rename. So a
// process that dies at any moment leaves every assembly whole or absent, and a reader never
// sees half of one.
//
// Assembly files of this platform. An assembly is a file whose first line names its identity:
//
//   .assembly Velk.Data.Tarn, Version=9.7.0.2, Culture=neutral, PublicKeyToken=5f2b8a1c3d4e6f70, File Version=9.7.0.2
//
// (one line of at most 1024 characters after ".assembly "); whatever follows is the assembly's
// content and is kept as it is. The name, the four-part version and the public key token of 16
// hexadecimal digits are required (the cache holds strong-named assemblies only); the culture
// defaults to neutral and the file version to the version. The file is named after the
// assembly: <Name>.dll.
//
// Display names are the .NET form "Name, Version=9.7.0.2, Culture=neutral,
// PublicKeyToken=5f2b8a1c3d4e6f70". A name object made from a partial display name (only the
// name, or some of the attributes) matches every assembly whose given attributes are equal:
// names, cultures and tokens without regard to case, versions and file versions by their leading
// parts ("File Version=8" matches every file version 8.x.y.z). A display name is at most 1024
// characters, an assembly name at most 255; longer texts are refused, never cut.
//
// Install references: the cache counts, per assembly, each install reference that installed it
// (an install without a reference counts as one more reference of its own). Uninstalling with a
// reference gives back one count of it; the assembly is removed when no count is left. The
// dispositions tell what happened: UNINSTALLED (gone), STILL_IN_USE (the same reference still
// holds it: it was installed more than once), HAS_INSTALL_REFERENCES (other references hold it),
// REFERENCE_NOT_FOUND (it is installed, but not under this reference), ALREADY_UNINSTALLED
// (nothing matches).
//
// An administrator (or a test) makes an uninstall fail as a file held open by another process
// makes it fail on Windows: the string "FailUninstall" of HKLM\SOFTWARE\Velk\AssemblyCacheStandIn
// is a partial display name, and uninstalling an assembly that it matches answers
// HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) and changes nothing.
//
// Interfaces follow platform/com.h: the slot order of the Windows interfaces, IUnknown's three
// first; the slots no caller of this product uses answer E_NOTIMPL.
#pragma once

#include "platform/com.h"
#include "platform/wintypes.h"

namespace tarn::platform {

using LPCWSTR = const OLECHAR*;
using LPWSTR = OLECHAR*;

inline constexpr const char* FUSION_LIBRARY = "fusion.dll";

// Limits of names, in characters without the terminating zero.
inline constexpr DWORD MAX_ASSEMBLY_NAME = 255;
inline constexpr DWORD MAX_ASSEMBLY_DISPLAY_NAME = 1024;

// CreateAssemblyNameObject
inline constexpr DWORD CANOF_PARSE_DISPLAY_NAME = 0x1;
// CreateAssemblyEnum: the caches to walk; only the global assembly cache exists here.
inline constexpr DWORD ASM_CACHE_GAC = 0x2;
// IAssemblyName::GetDisplayName; 0 asks for version, culture and token.
inline constexpr DWORD ASM_DISPLAYF_VERSION = 0x01;
inline constexpr DWORD ASM_DISPLAYF_CULTURE = 0x02;
inline constexpr DWORD ASM_DISPLAYF_PUBLIC_KEY_TOKEN = 0x04;
inline constexpr DWORD ASM_DISPLAYF_CUSTOM = 0x10;  // no custom data is kept: adds nothing
// IAssemblyCache::InstallAssembly: REFRESH replaces the installed file when the new file version
// is the same or later, FORCE_REFRESH always; without either the installed file stays.
inline constexpr DWORD IASSEMBLYCACHE_INSTALL_FLAG_REFRESH = 0x1;
inline constexpr DWORD IASSEMBLYCACHE_INSTALL_FLAG_FORCE_REFRESH = 0x2;

inline constexpr ULONG IASSEMBLYCACHE_UNINSTALL_DISPOSITION_UNINSTALLED = 1;
inline constexpr ULONG IASSEMBLYCACHE_UNINSTALL_DISPOSITION_STILL_IN_USE = 2;
inline constexpr ULONG IASSEMBLYCACHE_UNINSTALL_DISPOSITION_ALREADY_UNINSTALLED = 3;
inline constexpr ULONG IASSEMBLYCACHE_UNINSTALL_DISPOSITION_DELETE_PENDING = 4;
inline constexpr ULONG IASSEMBLYCACHE_UNINSTALL_DISPOSITION_HAS_INSTALL_REFERENCES = 5;
inline constexpr ULONG IASSEMBLYCACHE_UNINSTALL_DISPOSITION_REFERENCE_NOT_FOUND = 6;

// Statuses of the interface besides COM's own.
inline constexpr HRESULT E_NOT_SUFFICIENT_BUFFER = MakeHresult(0x8007007Au);  // buffer short
inline constexpr HRESULT HRESULT_SHARING_VIOLATION = MakeHresult(0x80070020u);  // file in use
inline constexpr HRESULT COR_E_ASSEMBLYEXPECTED = MakeHresult(0x80131018u);   // not an assembly
inline constexpr HRESULT FUSION_E_PRIVATE_ASM_DISALLOWED = MakeHresult(0x80131044u);  // no token
inline constexpr HRESULT FUSION_E_INVALID_NAME = MakeHresult(0x80131047u);  // bad display name

// Who installed an assembly: a scheme, an identifier within it, and data that the scheme does
// not compare.
struct FUSION_INSTALL_REFERENCE {
  DWORD cbSize;  // sizeof(FUSION_INSTALL_REFERENCE)
  DWORD dwFlags;
  GUID guidScheme;
  LPCWSTR szIdentifier;
  LPCWSTR szNonCannonicalData;
};

struct IAssemblyName : IUnknown {
  virtual HRESULT SetProperty(DWORD id, const void* property, DWORD size) = 0;  // slot 3
  virtual HRESULT GetProperty(DWORD id, void* property, DWORD* size) = 0;       // slot 4
  virtual HRESULT Finalize() = 0;                                                // slot 5
  // `*length`: in, the buffer's capacity in characters with the terminating zero; out, the
  // characters written with it, or, with E_NOT_SUFFICIENT_BUFFER (buffer null or short, nothing
  // written), the capacity needed.
  virtual HRESULT GetDisplayName(LPWSTR displayName, DWORD* length, DWORD flags) = 0;  // slot 6
  virtual HRESULT Reserved(REFIID iid, IUnknown* a, IUnknown* b, LPCOLESTR c, std::int64_t d,
                           void* e, DWORD f, void** g) = 0;                     // slot 7
  virtual HRESULT GetName(DWORD* length, LPWSTR name) = 0;                       // slot 8
  virtual HRESULT GetVersion(DWORD* high, DWORD* low) = 0;                       // slot 9
  virtual HRESULT IsEqual(IAssemblyName* name, DWORD flags) = 0;                 // slot 10
  virtual HRESULT Clone(IAssemblyName** name) = 0;                               // slot 11

 protected:
  ~IAssemblyName() = default;
};

struct IAssemblyCache : IUnknown {
  // `name` is a display name, partial or full; every assembly it matches is uninstalled under
  // `reference` (null: no reference).
  virtual HRESULT UninstallAssembly(DWORD flags, LPCWSTR name,
                                    const FUSION_INSTALL_REFERENCE* reference,
                                    ULONG* disposition) = 0;                              // slot 3
  virtual HRESULT QueryAssemblyInfo(DWORD flags, LPCWSTR name, void* info) = 0;           // slot 4
  virtual HRESULT CreateAssemblyCacheItem(DWORD flags, void* reserved, IUnknown** item,
                                          LPCWSTR name) = 0;                              // slot 5
  virtual HRESULT CreateAssemblyScavenger(IUnknown** scavenger) = 0;                      // slot 6
  virtual HRESULT InstallAssembly(DWORD flags, LPCWSTR manifestPath,
                                  const FUSION_INSTALL_REFERENCE* reference) = 0;         // slot 7

 protected:
  ~IAssemblyCache() = default;
};

struct IAssemblyEnum : IUnknown {
  // S_OK with the next assembly's name object; S_FALSE and null after the last.
  virtual HRESULT GetNextAssembly(void* reserved, IAssemblyName** name, DWORD flags) = 0;  // 3
  virtual HRESULT Reset() = 0;                                                             // 4
  virtual HRESULT Clone(IAssemblyEnum** copy) = 0;                                         // 5

 protected:
  ~IAssemblyEnum() = default;
};

struct IInstallReferenceItem : IUnknown {
  // The reference, owned by the item (valid while the item lives).
  virtual HRESULT GetReference(FUSION_INSTALL_REFERENCE** reference, DWORD flags,
                               void* reserved) = 0;  // slot 3

 protected:
  ~IInstallReferenceItem() = default;
};

struct IInstallReferenceEnum : IUnknown {
  // One item per count of each reference (an assembly installed twice under one reference gives
  // two items); an install without a reference is shown with the zero scheme and an empty
  // identifier. S_FALSE and null after the last.
  virtual HRESULT GetNextInstallReferenceItem(IInstallReferenceItem** item, DWORD flags,
                                              void* reserved) = 0;  // slot 3

 protected:
  ~IInstallReferenceEnum() = default;
};

inline constexpr IID IID_IAssemblyCache = {0xE707DCDE, 0xD1CD, 0x11D2, {0xBA, 0xB9, 0x00, 0xC0, 0x4F, 0x8E, 0xCE, 0xAE}};
inline constexpr IID IID_IAssemblyName = {0xCD193BC0, 0xB4BC, 0x11D2, {0x98, 0x33, 0x00, 0xC0, 0x4F, 0xC3, 0x1D, 0x2E}};
inline constexpr IID IID_IAssemblyEnum = {0x21B8916C, 0xF28E, 0x11D2, {0xA4, 0x73, 0x00, 0xC0, 0x4F, 0x8E, 0xF4, 0x48}};
inline constexpr IID IID_IInstallReferenceEnum = {0x56B1A988, 0x7C0C, 0x4AA2, {0x86, 0x39, 0xC3, 0xEB, 0x5A, 0x90, 0x22, 0x6F}};
inline constexpr IID IID_IInstallReferenceItem = {0x582DAC66, 0xE678, 0x449F, {0xAB, 0xA6, 0x6F, 0xAA, 0xEC, 0x8A, 0x93, 0x94}};

// The library's functions, bound by these names.
using CreateAssemblyCacheFunction = HRESULT (*)(IAssemblyCache** cache, DWORD reserved);
// With CANOF_PARSE_DISPLAY_NAME, `name` is a display name (partial or full).
using CreateAssemblyNameObjectFunction = HRESULT (*)(IAssemblyName** object, LPCWSTR name,
                                                     DWORD flags, void* reserved);
// The assemblies of the cache that `name` matches (null: all), in the order of their names
// (ignoring case), then of their versions, taken when the enumerator is made: installs and
// uninstalls meanwhile do not change what it yields. S_FALSE and a null enumerator when nothing
// matches; `flags` must hold ASM_CACHE_GAC.
using CreateAssemblyEnumFunction = HRESULT (*)(IAssemblyEnum** assemblies, IUnknown* reserved,
                                               IAssemblyName* name, DWORD flags, void* reserved2);
// The install references of the one assembly `name` matches (0x80070002 when none does,
// E_INVALIDARG when several do).
using CreateInstallReferenceEnumFunction = HRESULT (*)(IInstallReferenceEnum** references,
                                                       IAssemblyName* name, DWORD flags,
                                                       void* reserved);

}  // namespace tarn::platform
