#include "install/instancelist.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "genreg/instinfo.h"
#include "genreg/instsvcinfo.h"
#include "install/copies.h"
#include "install/registry.h"
#include "install/text.h"
#include "osse/diag/ecf.h"
#include "platform/diagnostics.h"
#include "platform/library.h"
#include "platform/winerror.h"

namespace tarn::isupport {

namespace {

// The three functions of the registry library's instance list, as the program calls them.
using OpenInstanceListFn = std::uint32_t (*)(char* listType, void** handle, bool ignored,
                                             bool use64BitView);
using GetNextInstanceFn = std::uint32_t (*)(void* handle, OSSInstanceInfo_t* out,
                                            bool use64BitView);
using CloseInstanceListFn = std::uint32_t (*)(void* handle);

// Each pointer type must be that of one of the library's declarations: a signature changed in
// the header (and with it the exported name) stops the build here, before GenRegBinding's names
// are looked up in a library that no longer has them. Unevaluated: nothing is linked.
static_assert(sizeof(static_cast<OpenInstanceListFn>(&::ossOpenInstanceList)) != 0);
static_assert(sizeof(static_cast<GetNextInstanceFn>(&::ossGetNextInstance)) != 0);
static_assert(sizeof(static_cast<CloseInstanceListFn>(&::ossCloseInstanceList)) != 0);

struct InstanceListFunctions {
  OpenInstanceListFn open = nullptr;
  GetNextInstanceFn next = nullptr;
  CloseInstanceListFn close = nullptr;
};

std::mutex g_bindingMutex;
InstanceListFunctions g_bound;  // all three set, or none

// The loader's error of the last failed call, or `fallback` when it left none.
TarniStatus LoaderError(TarniStatus fallback) {
  const TarniStatus error = platform::GetLastError();
  return error != 0 ? error : fallback;
}

// Loads the registry library and binds the three functions, once per process: a binding that
// worked is kept (and the library with it) until the process ends; one that failed is tried
// again at the next call. 0, or the loader's Windows error.
TarniStatus BindInstanceList(InstanceListFunctions* functions) {
  std::lock_guard<std::mutex> lock(g_bindingMutex);
  if (g_bound.open == nullptr) {
    platform::HMODULE module = platform::LoadLibraryA(GenRegBinding::kModule);
    if (module == nullptr) return LoaderError(platform::ERROR_MOD_NOT_FOUND);
    InstanceListFunctions found;
    found.open = reinterpret_cast<OpenInstanceListFn>(
        platform::GetProcAddress(module, GenRegBinding::kOpenInstanceList));
    found.next = reinterpret_cast<GetNextInstanceFn>(
        platform::GetProcAddress(module, GenRegBinding::kGetNextInstance));
    found.close = reinterpret_cast<CloseInstanceListFn>(
        platform::GetProcAddress(module, GenRegBinding::kCloseInstanceList));
    if (found.open == nullptr || found.next == nullptr || found.close == nullptr) {
      // A library without the whole list is not the one this program was built for: none of its
      // functions is used, and it is let go again.
      const TarniStatus error = LoaderError(platform::ERROR_PROC_NOT_FOUND);
      platform::FreeLibrary(module);
      return error;
    }
    g_bound = found;
  }
  *functions = g_bound;
  return 0;
}

// The length of `text`, reading no further than `limit` characters (`limit` when it has no zero
// before): record fields may lack their zero.
std::size_t BoundedLength(const char* text, std::size_t limit) {
  std::size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return length;
}

// Copies `text` when it fits `capacity` with its zero.
bool CopyBounded(const char* text, char* field, std::size_t capacity) {
  const std::size_t length = BoundedLength(text, capacity);
  if (length == capacity) return false;
  std::memcpy(field, text, length);
  field[length] = '\0';
  return true;
}

}  // namespace

ITARNINSTANCE::ITARNINSTANCE(const char* instanceName, InstallCopy* copy,
                             const char* profilePath, TarniStatus* status) {
  TarniStatus result = 0;
  if (instanceName == nullptr || profilePath == nullptr) {
    result = RC_NULL_ARGUMENT;
  } else if (!CopyBounded(instanceName, instanceName_, sizeof instanceName_) ||
             !CopyBounded(profilePath, profilePath_, sizeof profilePath_)) {
    // A cut name or path would name another instance or directory: the element is refused.
    instanceName_[0] = '\0';
    profilePath_[0] = '\0';
    result = RC_BUFFER_TOO_SMALL;
  }
  if (status != nullptr) *status = result;
  if (result != 0) return;
  valid_ = true;
  copy_ = copy;
  ReloadConfig(nullptr);  // a missing file leaves the image cleared
  if (copy_ != nullptr) ReadClusterName();
}

ITARNINSTANCE::~ITARNINSTANCE() = default;

void ITARNINSTANCE::ReadClusterName() {
  char copyName[kCopyNameCapacity];
  if (copy_->GetName(copyName, sizeof copyName) != 0 || copyName[0] == '\0') return;
  const std::string keyPath =
      copy_->IsPreCopy()
          ? std::string(kPreCopyKey) + "\\PROFILES\\" + instanceName_
          : std::string(kInstalledCopiesKey) + "\\" + copyName + "\\PROFILES\\" + instanceName_;
  // Reading the name needs no right to change the key: a user who may not change the machine's
  // instances still learns their clusters.
  TarniRegistry key;
  if (key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), platform::KEY_READ) != 0) return;
  std::string name;
  if (ReadText(key.GetKey(), "TARNCLUSTER", sizeof clusterName_, &name) != 0) return;
  std::memcpy(clusterName_, name.c_str(), name.size() + 1);  // ReadText kept it within the field
  isCluster_ = true;
}

TarniStatus ITARNINSTANCE::GetName(char* buffer, std::size_t capacity) const {
  return CopyOut(instanceName_, buffer, capacity);
}

TarniStatus ITARNINSTANCE::GetProfilePath(char* buffer, std::size_t capacity) const {
  return CopyOut(profilePath_, buffer, capacity);
}

TarniStatus ITARNINSTANCE::GetProfileRoot(char* buffer, std::size_t capacity) const {
  const std::size_t pathLength = std::strlen(profilePath_);
  const std::size_t nameLength = std::strlen(instanceName_);
  char root[kProfilePathCapacity] = {};
  if (pathLength >= nameLength) std::memcpy(root, profilePath_, pathLength - nameLength);
  return CopyOut(root, buffer, capacity);
}

TarniStatus ITARNINSTANCE::GetClusterName(char* buffer, std::size_t capacity) const {
  return CopyOut(clusterName_, buffer, capacity);
}

TarniStatus ITARNINSTANCE::GetCopyName(char* buffer, std::size_t capacity) const {
  if (buffer == nullptr) return RC_NULL_ARGUMENT;
  if (copy_ == nullptr) return RC_REGISTRY_FAILURE;
  return copy_->GetName(buffer, capacity);
}

TarniStatus ITARNINSTANCE::ReloadConfig(const char* directory) {
  // An instance without a profile directory (a cluster instance seen from a machine outside its
  // cluster) has no file to read: an empty directory would name the file system's root.
  if (directory == nullptr && profilePath_[0] == '\0') return RC_NULL_ARGUMENT;
  const std::string path =
      std::string(directory != nullptr ? directory : profilePath_) + "/" + kConfigFileName;
  // Only read: the file belongs to the instance, and a profile the user may not change is read
  // all the same.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return RC_NULL_ARGUMENT;
  std::fread(configImage_, 1, sizeof configImage_, file);  // a short file keeps the rest
  std::fclose(file);
  return 0;
}

TarniStatus ITARNINSTANCE::CopyConfig(void* destination) const {
  if (destination == nullptr) return RC_NULL_ARGUMENT;
  std::memcpy(destination, configImage_, sizeof configImage_);
  return 0;
}

std::uint16_t ITARNINSTANCE::GetConfigWord() const {
  return static_cast<std::uint16_t>(configImage_[kConfigWordOffset] |
                                    configImage_[kConfigWordOffset + 1] << 8);
}

ITARNINSTANCELIST::ITARNINSTANCELIST(InstallCopy* copy) : copy_(copy) {
  fillStatus_ = FillInstances();
  failed_ = fillStatus_ != 0;
}

TarniStatus ITARNINSTANCELIST::FillInstances() {
  Clear();
  if (copy_ == nullptr) return RC_NULL_ARGUMENT;
  char copyName[kCopyNameCapacity];
  if (TarniStatus status = copy_->GetName(copyName, sizeof copyName); status != 0) return status;
  const bool preCopy = EqualNoCase(copyName, kPreCopyName);

  InstanceListFunctions library;
  if (TarniStatus status = BindInstanceList(&library); status != 0) return status;
  char listType[] = "TARN";
  void* handle = nullptr;
  TarniStatus status = library.open(listType, &handle, false, false);
  if (status != 0) return status;

  OSSInstanceInfo_t record;
  for (;;) {
    std::memset(&record, 0, sizeof record);
    status = library.next(handle, &record, false);
    if (status != 0) break;
    // Copy names hold at most 64 characters: a copy name that fills its field is no copy's.
    record.copyName[sizeof record.copyName - 1] = '\0';
    const bool ours =
        EqualNoCase(record.copyName, copyName) || (preCopy && record.copyName[0] == '\0');
    if (!ours) continue;
    TarniStatus built = 0;
    auto* instance = new (std::nothrow)
        ITARNINSTANCE(record.instanceName, copy_, record.instancePath, &built);
    if (instance == nullptr) {
      status = RC_NO_MEMORY;
      break;
    }
    if (built != 0) {
      delete instance;
      platform::OutputDebugString("Invalid Instance");
      platform::OutputDebugString(
          std::string(record.instanceName,
                      BoundedLength(record.instanceName, sizeof record.instanceName))
              .c_str());
      continue;
    }
    Append(instance);  // an element that finds no room in the list is deleted by Append
  }
  library.close(handle);
  return status == ECF_GENREG_EOF ? 0 : status;
}

bool ITARNINSTANCELIST::HasInstance(const char* name) {
  ITARNINSTANCE* found = nullptr;
  return FindInstance(name, &found) == 0;
}

TarniStatus ITARNINSTANCELIST::FindInstance(const char* name, ITARNINSTANCE** instance) {
  return FindNamed(*this, name, instance);
}

}  // namespace tarn::isupport
