// The assembly-cache functions of a framework's fusion.dll, bound at run time (AssemblyCacheApi,
// see providerassembly.h).
#include <cstring>
#include <new>
#include <string>

#include "install/providerassembly.h"
#include "platform/fileattributes.h"

namespace tarn::isupport {

using platform::ASM_CACHE_GAC;
using platform::CANOF_PARSE_DISPLAY_NAME;
using platform::DWORD;
using platform::E_NOT_SUFFICIENT_BUFFER;
using platform::HRESULT;
using platform::IAssemblyCache;
using platform::IAssemblyEnum;
using platform::IAssemblyName;
using platform::MAX_ASSEMBLY_DISPLAY_NAME;
using platform::OLECHAR;
using platform::S_OK;

namespace {

constexpr std::size_t kMaxVersionText = 99;
constexpr char kLibraryName[] = "fusion.dll";
// Version, public-key token and custom data: the culture is left out, so that the uninstall
// matches the assembly in whatever culture it was installed.
constexpr DWORD kUninstallDisplayFlags = 0x15;

// The ANSI text as UTF-16, through the ANSI code page; false when it does not convert.
bool ToWide(const char* text, std::u16string* wide) {
  if (text == nullptr) return false;
  const int length = platform::MultiByteToWideChar(platform::CP_ACP, 0, text, -1, nullptr, 0);
  if (length <= 0) return false;
  try {
    wide->assign(static_cast<std::size_t>(length), u'\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (platform::MultiByteToWideChar(platform::CP_ACP, 0, text, -1, wide->data(), length) != length) return false;
  wide->resize(static_cast<std::size_t>(length) - 1);  // the terminator
  return true;
}

}  // namespace

HRESULT ReadDisplayName(IAssemblyName* name, DWORD flags, std::u16string* text) {
  text->clear();
  if (name == nullptr) return platform::E_INVALIDARG;
  DWORD length = 0;
  HRESULT status = name->GetDisplayName(nullptr, &length, flags);
  if (length == 0) return status;
  if (length > MAX_ASSEMBLY_DISPLAY_NAME + 1) return E_NOT_SUFFICIENT_BUFFER;
  // Room for the length the object gave and one character more (2 x length + 2 bytes); the
  // object is told exactly that capacity, so a name that grew meanwhile is refused, not cut.
  OLECHAR buffer[MAX_ASSEMBLY_DISPLAY_NAME + 2];
  DWORD capacity = length + 1;
  status = name->GetDisplayName(buffer, &capacity, flags);
  if (status != S_OK) return status;
  if (capacity == 0 || capacity > length + 1) return E_NOT_SUFFICIENT_BUFFER;
  buffer[capacity - 1] = 0;  // the written name ends where the object says it does
  std::size_t size = 0;
  while (buffer[size] != 0) ++size;
  try {
    text->assign(buffer, size);
  } catch (const std::bad_alloc&) {
    return platform::E_OUTOFMEMORY;
  }
  return S_OK;
}

AssemblyCacheApi::~AssemblyCacheApi() { Unload(); }

void AssemblyCacheApi::Unload() {
  if (module_ != nullptr) platform::FreeLibrary(module_);
  module_ = nullptr;
  createAssemblyCache_ = nullptr;
  createAssemblyNameObject_ = nullptr;
  createAssemblyEnum_ = nullptr;
  createInstallReferenceEnum_ = nullptr;
}

TarniStatus AssemblyCacheApi::Load(const char* version) {
  Unload();
  if (!HasFrameworks()) return kLoadNoFrameworks;
  char wanted[kMaxVersionText + 1];
  if (version != nullptr) {
    // At most 99 characters, as the version keys are short; a longer text names no version.
    std::size_t length = 0;
    while (length <= kMaxVersionText && version[length] != '\0') ++length;
    if (length > kMaxVersionText) return kLoadUnknownVersion;
    for (std::size_t i = 0; i <= length; ++i)
      wanted[i] = version[i] >= 'A' && version[i] <= 'Z' ? static_cast<char>(version[i] - 'A' + 'a') : version[i];
    if (!HasVersion(wanted)) return kLoadUnknownVersion;
  } else {
    const std::string& newest = NewestVersion();
    if (newest.size() > kMaxVersionText) return kLoadUnknownVersion;
    std::memcpy(wanted, newest.c_str(), newest.size() + 1);
  }
  const std::string directory = GetFrameworkDirectory(wanted);
  // A version whose directory is not on disk has no directory: told apart from a directory
  // without the library.
  const DWORD directoryAttributes = directory.empty() ? platform::INVALID_FILE_ATTRIBUTES
                                                      : platform::GetFileAttributes(directory.c_str());
  if (directoryAttributes == platform::INVALID_FILE_ATTRIBUTES ||
      (directoryAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0)
    return kLoadNoDirectory;
  std::string path;
  try {
    path = directory + "/" + kLibraryName;
  } catch (const std::bad_alloc&) {
    return kLoadModuleFailed;
  }
  const DWORD attributes = platform::GetFileAttributes(path.c_str());
  if (attributes == platform::INVALID_FILE_ATTRIBUTES || (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0)
    return kLoadNoLibrary;
  module_ = platform::LoadLibraryA(path.c_str());
  if (module_ == nullptr) return kLoadModuleFailed;
  createAssemblyCache_ = reinterpret_cast<platform::CreateAssemblyCacheFunction>(
      platform::GetProcAddress(module_, "CreateAssemblyCache"));
  if (createAssemblyCache_ == nullptr) return kLoadNoCreateAssemblyCache;
  createAssemblyNameObject_ = reinterpret_cast<platform::CreateAssemblyNameObjectFunction>(
      platform::GetProcAddress(module_, "CreateAssemblyNameObject"));
  if (createAssemblyNameObject_ == nullptr) return kLoadNoCreateAssemblyNameObject;
  createAssemblyEnum_ = reinterpret_cast<platform::CreateAssemblyEnumFunction>(
      platform::GetProcAddress(module_, "CreateAssemblyEnum"));
  if (createAssemblyEnum_ == nullptr) return kLoadNoCreateAssemblyEnum;
  createInstallReferenceEnum_ = reinterpret_cast<platform::CreateInstallReferenceEnumFunction>(
      platform::GetProcAddress(module_, "CreateInstallReferenceEnum"));
  if (createInstallReferenceEnum_ == nullptr) return kLoadNoCreateInstallReferenceEnum;
  return RC_SUCCESS;
}

TarniStatus AssemblyCacheApi::InstallAssembly(const char* path) {
  constexpr TarniStatus kFailed = 1;
  std::u16string wide;
  if (createAssemblyCache_ == nullptr || !ToWide(path, &wide)) return kFailed;
  IAssemblyCache* cache = nullptr;
  if (createAssemblyCache_(&cache, 0) != S_OK || cache == nullptr) return kFailed;
  const HRESULT status = cache->InstallAssembly(platform::IASSEMBLYCACHE_INSTALL_FLAG_REFRESH, wide.c_str(), nullptr);
  cache->Release();
  return platform::FAILED(status) ? kFailed : RC_SUCCESS;
}

TarniStatus AssemblyCacheApi::UninstallMatching(const char* name,
                                                const platform::FUSION_INSTALL_REFERENCE* reference) {
  constexpr TarniStatus kFailed = 2;
  std::u16string wide;
  if (createAssemblyCache_ == nullptr || createAssemblyNameObject_ == nullptr || createAssemblyEnum_ == nullptr ||
      !ToWide(name, &wide))
    return kFailed;
  // The cache must be reachable before anything is looked up in it.
  IAssemblyCache* probe = nullptr;
  if (createAssemblyCache_(&probe, 0) != S_OK || probe == nullptr) return kFailed;
  probe->Release();

  IAssemblyName* pattern = nullptr;
  if (createAssemblyNameObject_(&pattern, wide.c_str(), CANOF_PARSE_DISPLAY_NAME, nullptr) != S_OK ||
      pattern == nullptr)
    return kFailed;
  IAssemblyEnum* assemblies = nullptr;
  const HRESULT found = createAssemblyEnum_(&assemblies, nullptr, pattern, ASM_CACHE_GAC, nullptr);
  pattern->Release();
  if (found != S_OK || assemblies == nullptr) {
    if (assemblies != nullptr) assemblies->Release();
    return RC_SUCCESS;  // nothing matches
  }

  // The enumerator holds what matched when it was made, so uninstalling on the way neither
  // skips an assembly nor meets one twice.
  TarniStatus result = RC_SUCCESS;
  for (;;) {
    IAssemblyName* assembly = nullptr;
    if (assemblies->GetNextAssembly(nullptr, &assembly, 0) != S_OK || assembly == nullptr) break;
    std::u16string display;
    const HRESULT read = ReadDisplayName(assembly, kUninstallDisplayFlags, &display);
    if (read != S_OK) {
      result = kFailed;  // a name that cannot be read whole is not uninstalled by a part of it
    } else if (!display.empty()) {
      IAssemblyCache* cache = nullptr;
      if (createAssemblyCache_(&cache, 0) != S_OK || cache == nullptr) {
        result = kFailed;
      } else {
        platform::ULONG disposition = 0;
        const HRESULT status = cache->UninstallAssembly(0, display.c_str(), reference, &disposition);
        if (platform::FAILED(status) || disposition == platform::IASSEMBLYCACHE_UNINSTALL_DISPOSITION_STILL_IN_USE)
          result = kFailed;
        cache->Release();
      }
    }
    assembly->Release();
    if (read != S_OK) break;
  }
  assemblies->Release();
  return result;
}

}  // namespace tarn::isupport
