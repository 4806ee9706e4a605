// Inter-process memory. See ipcmemory.h for the naming rules and the lifetime of segments.
#include "osse/sys/ipcmemory.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/diag/syserror.h"
#include "osse/sys/fsinternal.h"
#include "osse/sys/security.h"
#include "osse/sys/startup.h"
#include "platform/sharedmemory.h"
#include "platform/thread.h"
#include "platform/winerror.h"

namespace fs = tarn::osse::fs;
namespace tp = tarn::platform;

namespace {

// A failed platform call on a named object: the Windows error through the handler with the name
// as the record's item. Names are not paths: no file analysis.
std::uint32_t objectFailure(std::uint32_t functionId, std::uint32_t systemFunctionId, tp::DWORD error,
                            std::uint32_t probe, const char* name) noexcept {
  // Names are not file paths, so the handler is told to skip file analysis. The Windows error and
  // the object name still go into the record.
  return fs::systemFailure(functionId, systemFunctionId, error, probe, name, nullptr, OSS_ERROR_HANDLER_NO_ANALYSIS);
}

// The second record of a failed create: what was asked for.
void logCreateRequest(std::uint32_t functionId, std::uint32_t rc, std::uint32_t probe, std::uint64_t size,
                      std::uint64_t flags, const void* address, const OSSIPCSecurityParam* security) noexcept {
  // The view address is logged as an integer in hex, so a null address shows as 0.
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  // When a security record is given, it is appended as a fourth item and dumped as raw bytes;
  // otherwise only size, flags and address are logged.
  if (security != nullptr) {
    ossLog(nullptr, functionId, rc, probe, fs::kErrorLevel, 4, &size, 8u, OSS_LOG_TYPE_UNSIGNED, &flags, 8u,
           OSS_LOG_TYPE_HEX, &where, static_cast<std::uint32_t>(sizeof where), OSS_LOG_TYPE_HEX, security,
           static_cast<std::uint32_t>(sizeof *security), OSS_LOG_TYPE_DUMP);
  } else {
    ossLog(nullptr, functionId, rc, probe, fs::kErrorLevel, 3, &size, 8u, OSS_LOG_TYPE_UNSIGNED, &flags, 8u,
           OSS_LOG_TYPE_HEX, &where, static_cast<std::uint32_t>(sizeof where), OSS_LOG_TYPE_HEX);
  }
}

// These characters are dropped from the path when it is appended to a name; every other character
// is copied unchanged.
bool leftOut(char c) noexcept { return c == ':' || c == '\\' || c == '/'; }

// The identifier's name of a key whose honoured fields are given.
std::uint32_t buildName(std::uint32_t functionId, const char* path, std::int32_t projectId, bool isLocal,
                        const char* prefix, char (&name)[OSS_IPC_NAME_SIZE]) noexcept {
  // An empty name is the result for a null path, and also after a refused prefix.
  name[0] = '\0';
  if (path == nullptr) return 0;
  int length = 0;
  if (g_bIsPlatformID_Vista && prefix != nullptr) {
    // snprintf returns the length it would have written, so an overlong prefix is detected even
    // when the output is cut. For example, a 251-character prefix plus "\OSSEIPC" and "7" gives
    // 260 and is accepted; a 252-character prefix gives 261 and is refused.
    length = std::snprintf(name, sizeof name, "%s\\OSSEIPC%d", prefix, projectId);
    // Refused, not cut: a cut prefix could name another namespace's object.
    if (length < 0 || length > static_cast<int>(OSS_IPC_NAME_MAX_CHARS)) {
      name[0] = '\0';
      return fs::argumentFailure(functionId, ECF_INVALID_PARAMETER, 20, prefix);
    }
  } else if (!isLocal && g_bRunningTerminalServiceRemoteAdminMode) {
    // This branch is used only without a usable prefix, for a non-local key while terminal
    // services run in remote-administration mode.
    length = std::snprintf(name, sizeof name, "Global\\OSSEIPC%d", projectId);
  } else {
    length = std::snprintf(name, sizeof name, "OSSEIPC%d", projectId);
  }
  // Path characters are appended right after the fixed part. For example, path "C:\data" with
  // projectId 0 gives "OSSEIPC0" plus "Cdata", which is "OSSEIPC0Cdata".
  auto at = static_cast<std::uint32_t>(length);
  // The loop may still write at index 260, so a name can reach 261 characters; its terminator at
  // index 261 stays inside the 264-byte buffer.
  for (const char* p = path; *p != '\0' && at <= OSS_IPC_NAME_MAX_CHARS; ++p)
    if (!leftOut(*p)) name[at++] = *p;
  name[at] = '\0';
  return 0;
}

std::uint32_t getResID(std::uint32_t functionId, const OSSIPCKey* key, std::uint32_t stamp, std::int32_t projectId,
                       OSSIPCResID* resID) noexcept {
  // The caller's stamp decides which key fields count. Below OSS_IPC_STAMP_IS_LOCAL, isLocal is
  // ignored, so such a key can get the Global form.
  const bool isLocal = stamp >= OSS_IPC_STAMP_IS_LOCAL && key->isLocal != 0;
  // The prefix is read only from OSS_IPC_STAMP_NAMESPACE on; buildName further requires Vista or
  // later.
  const char* prefix = stamp >= OSS_IPC_STAMP_NAMESPACE ? key->namespacePrefix : nullptr;
  return buildName(functionId, key->path, projectId, isLocal, prefix, resID->name);
}

// The prefix a private or Ex segment's key carries.
const char* segmentPrefix(std::uint32_t stamp, const char* prefix) noexcept {
  // A segment's own prefix field is honoured only for a new-enough stamp on Vista or later;
  // otherwise its name has no prefix.
  return g_bIsPlatformID_Vista && stamp >= OSS_IPC_STAMP_NAMESPACE ? prefix : nullptr;
}

tp::DWORD accessOf(std::uint64_t flags) noexcept {
  // OSS_IPC_MEM_READ takes precedence when both bits are set. Flags with neither bit, such as
  // OSS_IPC_MEM_EXCLUSIVE alone, give zero access.
  if ((flags & OSS_IPC_MEM_READ) != 0) return tp::FILE_MAP_READ;
  if ((flags & OSS_IPC_MEM_READWRITE) != 0) return tp::FILE_MAP_READ | tp::FILE_MAP_WRITE;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identifiers
// ---------------------------------------------------------------------------------------------

std::uint32_t ossIPCGetResID(const OSSIPCKey* key, OSSIPCResID* resID) noexcept {
  constexpr std::uint32_t fn = ECF_FN_ossIPCGetResID;
  return fs::traced(fn, [&]() -> std::uint32_t {
    // The identifier's version is checked before the key, so a null identifier is reported even
    // when the key is also null.
    if (const std::uint32_t rc = fs::checkVersion(fn, resID, resID == nullptr ? 0 : resID->version); rc != 0)
      return rc;
    if (key == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 10, nullptr);
    // The identifier's version, not the key's, is passed as the stamp that selects the honoured
    // key fields.
    return getResID(fn, key, resID->version, key->projectId, resID);
  });
}

std::uint32_t ossIPCGetQueResID(const OSSIPCKey* key, OSSIPCQueResID* queResID) noexcept {
  constexpr std::uint32_t fn = ECF_FN_ossIPCGetQueResID;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, queResID, queResID == nullptr ? 0 : queResID->version); rc != 0)
      return rc;
    if (key == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 10, nullptr);
    // The three names differ only in the number, so projectId 5 gives names built with 5, 6 and 7.
    for (std::int32_t i = 0; i < 3; ++i) {
      // Each inner identifier gets the outer stamp, so all three are built under the same rules.
      // The first failure stops the loop and leaves later entries untouched.
      queResID->resID[i].version = queResID->version;
      if (const std::uint32_t rc = getResID(fn, key, queResID->version, key->projectId + i, &queResID->resID[i]);
          rc != 0)
        return rc;
    }
    return 0;
  });
}

std::uint32_t ossIPCGenerateSeed() noexcept {
  return fs::traced(ECF_FN_ossIPCGenerateSeed, [] { return ECF_NOT_SUPPORTED; });
}

// ---------------------------------------------------------------------------------------------
// OSSHIPCMemory
// ---------------------------------------------------------------------------------------------

std::uint32_t OSSHIPCMemory::create(const OSSIPCMemoryCreateParam* param) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCMemory_create;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    const char* name = param->resID.name;
    OSSSecurityDescriptor descriptor;
    OSSSecurityAttributes attributes;
    std::uint32_t rc = ossInitSecurityAttributes(&descriptor, &attributes);
    if (rc == 0) {
      // The last error is cleared so that ERROR_ALREADY_EXISTS, which CreateFileMapping reports
      // alongside a valid handle, can only come from this call.
      tp::SetLastError(0);
      // The size goes in as the low 32 bits with a high part of 0.
      tp::HANDLE mapping = tp::CreateFileMapping(&attributes, tp::PAGE_READWRITE, 0, param->size, name);
      if (mapping == nullptr) {
        rc = objectFailure(fn, ECF_FN_CreateFileMapping, tp::GetLastError(), 10, name);
      } else if (tp::GetLastError() == tp::ERROR_ALREADY_EXISTS) {
        // An existing segment counts as a failure here. The handle just opened refers to the other
        // holder's mapping and is closed, so this object keeps no reference to it.
        rc = objectFailure(fn, ECF_FN_CreateFileMapping, tp::ERROR_ALREADY_EXISTS, 20, name);  // ECF_MEM_EXISTS
        tp::CloseHandle(mapping);
      } else {
        void* view = tp::MapViewOfFileEx(mapping, tp::FILE_MAP_READ | tp::FILE_MAP_WRITE, 0, 0, 0, param->address);
        if (view == nullptr) {
          rc = objectFailure(fn, ECF_FN_MapViewOfFileEx, tp::GetLastError(), 30, name);
          tp::CloseHandle(mapping);
        } else {
          // Members are set only after both the mapping and the view exist, so a failure never
          // leaves a half-attached object.
          m_hMapping = mapping;
          m_pAddress = view;
          return 0;
        }
      }
    }
    // Every failure after the version check, including a failed security setup, ends here. It logs
    // the request with flags 0 and resets the object to unattached.
    logCreateRequest(fn, rc, 40, param->size, 0, param->address, param->security);
    m_hMapping = tp::INVALID_HANDLE_VALUE;
    m_pAddress = nullptr;
    return rc;
  });
}

std::uint32_t OSSHIPCMemory::attach(const OSSIPCResID* resID, void* address) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCMemory_attach;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (resID == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    tp::HANDLE mapping = tp::OpenFileMapping(tp::FILE_MAP_READ | tp::FILE_MAP_WRITE, 0, resID->name);
    // Every open failure is reported as ECF_MEM_DOESNT_EXIST; the system error appears only in the
    // log record.
    if (mapping == nullptr) {
      // Whatever the reason, the segment cannot be reached: it does not exist for this caller.
      const tp::DWORD error = tp::GetLastError();
      ossLogSysRC(nullptr, fn, ECF_FN_OpenFileMappingA, error, ECF_MEM_DOESNT_EXIST, 10, fs::kErrorLevel, 1,
                  resID->name, static_cast<std::uint32_t>(std::strlen(resID->name)), OSS_LOG_TYPE_STRING);
      return fs::failed(fn, 10, ECF_MEM_DOESNT_EXIST);
    }
    void* view = tp::MapViewOfFileEx(mapping, tp::FILE_MAP_READ | tp::FILE_MAP_WRITE, 0, 0, 0, address);
    if (view == nullptr) {
      // On a view failure the handle is closed and the members keep whatever they held before the
      // call.
      const std::uint32_t rc = objectFailure(fn, ECF_FN_MapViewOfFileEx, tp::GetLastError(), 20, resID->name);
      tp::CloseHandle(mapping);
      return rc;
    }
    m_hMapping = mapping;
    m_pAddress = view;
    return 0;
  });
}

std::uint32_t OSSHIPCMemory::detach() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCMemory_detach;
  return fs::traced(fn, [&]() -> std::uint32_t {
    std::uint32_t unmapRc = 0;
    std::uint32_t closeRc = 0;
    // A failed unmap leaves m_pAddress set, so isAttached() stays true.
    if (tp::UnmapViewOfFile(m_pAddress))
      m_pAddress = nullptr;
    else
      unmapRc = objectFailure(fn, ECF_FN_UnmapViewOfFile, tp::GetLastError(), 10, nullptr);
    // The handle is marked invalid even when closing fails. If both steps fail, the close error is
    // the one returned.
    if (!tp::CloseHandle(m_hMapping)) closeRc = objectFailure(fn, ECF_FN_CloseHandle, tp::GetLastError(), 20, nullptr);
    m_hMapping = tp::INVALID_HANDLE_VALUE;
    return closeRc != 0 ? closeRc : unmapRc;
  });
}

std::uint32_t OSSHIPCMemory::detachAndDestroy() noexcept {
  // Only a detach is done; the named object goes away once its last holder has let go.
  return fs::traced(ECF_FN_OSSHIPCMemory_detachAndDestroy, [&] { return detach(); });
}

std::uint32_t OSSHIPCMemory::destroy() noexcept {
  return fs::traced(ECF_FN_OSSHIPCMemory_destroy, [&]() -> std::uint32_t {
    // The detach result is discarded; destroy always returns 0.
    detach();  // the segment goes when its last holder lets go
    return 0;
  });
}

std::uint32_t OSSHIPCMemory::getAddress(void** address) const noexcept {
  return fs::traced(ECF_FN_OSSHIPCMemory_getAddress, [&]() -> std::uint32_t {
    // A null output pointer is ignored and still yields 0.
    if (address != nullptr) *address = m_pAddress;
    return 0;
  });
}

std::uint32_t OSSHIPCMemory::getMemorySize(std::uint32_t* size) const noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCMemory_getMemorySize;
  return fs::traced(fn, [&]() -> std::uint32_t {
    tp::MEMORY_BASIC_INFORMATION info {};
    // VirtualQuery returns the number of bytes it filled in, so a short count means the address
    // could not be queried; a never-attached object fails here.
    if (tp::VirtualQuery(m_pAddress, &info, sizeof info) != sizeof info) {
      const auto where = reinterpret_cast<std::uintptr_t>(m_pAddress);
      ossLogSysRC(nullptr, fn, ECF_FN_VirtualQueryEx, tp::GetLastError(), ECF_FAILED, 10, fs::kErrorLevel, 1, &where,
                  static_cast<std::uint32_t>(sizeof where), OSS_LOG_TYPE_HEX);
      return fs::failed(fn, 10, ECF_FAILED);
    }
    // RegionSize covers the whole pages from the view's start that share its attributes, and it is
    // narrowed to 32 bits.
    if (size != nullptr) *size = static_cast<std::uint32_t>(info.RegionSize);
    return 0;
  });
}

std::uint32_t OSSHIPCMemory::authorize(const OSSIPCSecurityParam* param) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCMemory_authorize;
  // Only the record's version is checked; nothing about the segment's permissions changes.
  return fs::traced(fn, [&] { return fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); });
}

// ---------------------------------------------------------------------------------------------
// OSSHIPCPrivateMemory
// ---------------------------------------------------------------------------------------------

std::uint32_t OSSHIPCPrivateMemory::create(OSSIPCMemoryCreateParam* param) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCPrivateMemory_create;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    char base[64];
    // The base is unique per process and thread, so concurrent creators in different threads probe
    // separate name sets.
    std::snprintf(base, sizeof base, "PRIVMEMPID%uTID%" PRIu64, static_cast<unsigned>(::getpid()),
                  static_cast<std::uint64_t>(tp::GetCurrentThreadId()));
    OSSIPCKey key;
    key.path = base;
    key.namespacePrefix = segmentPrefix(param->version, param->namespacePrefix);
    // The current stamp makes getResID honour the namespace prefix taken from the caller's
    // parameters.
    param->resID.version = OSS_VERSION_STAMP;
    // Up to OSS_IPC_PRIVATE_NAMES candidates are tried, from projectId 0 to 99, all sharing the
    // same path.
    for (key.projectId = 0; key.projectId < OSS_IPC_PRIVATE_NAMES; ++key.projectId) {
      if (const std::uint32_t rc = ossIPCGetResID(&key, &param->resID); rc != 0) return fs::failed(fn, 10, rc);
      // The probe opens for read only; a successful open means another holder already has the
      // name, so the handle is closed and the next number is tried.
      tp::HANDLE taken = tp::OpenFileMapping(tp::FILE_MAP_READ, 0, param->resID.name);
      if (taken == nullptr) {
        m_resID = param->resID;
        // param->resID already holds the free name, and create() uses it. If another process takes
        // the name after the probe, the create fails as an existing segment.
        return m_memory.create(param);
      }
      tp::CloseHandle(taken);
    }
    ossLog(nullptr, fn, ECF_NO_RESOURCE, 20, fs::kErrorLevel, 1, base, static_cast<std::uint32_t>(std::strlen(base)),
           OSS_LOG_TYPE_STRING);
    return fs::failed(fn, 20, ECF_NO_RESOURCE);
  });
}

std::uint32_t OSSHIPCPrivateMemory::remoteInitialization() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCPrivateMemory_remoteInitialization;
  return fs::traced(fn, [&]() -> std::uint32_t {
    // The name is forced to end at index 260 before it is read, so its length stays bounded
    // whatever the copied bytes hold.
    m_resID.name[OSS_IPC_NAME_MAX_CHARS] = '\0';  // the copy came from elsewhere: bound it
    // An empty name means the source object never created a segment.
    if (m_resID.name[0] == '\0') {
      ossLog(nullptr, fn, ECF_MEM_DOESNT_EXIST, 10, fs::kErrorLevel, 0);
      return fs::failed(fn, 10, ECF_MEM_DOESNT_EXIST);
    }
    // Resetting gives an invalid handle and a null address, so isAttached() is false until
    // attach() maps the named segment in this process.
    m_memory = OSSHIPCMemory();  // the copied handle and view mean nothing in this process
    return 0;
  });
}

std::uint32_t OSSHIPCPrivateMemory::attach(void* address) noexcept {
  return fs::traced(ECF_FN_OSSHIPCPrivateMemory_attach, [&] { return m_memory.attach(&m_resID, address); });
}

std::uint32_t OSSHIPCPrivateMemory::destroy() noexcept {
  return fs::traced(ECF_FN_OSSHIPCPrivateMemory_destroy, [&]() -> std::uint32_t {
    // The detach result is ignored and 0 is always returned.
    m_memory.detach();
    return 0;
  });
}

// ---------------------------------------------------------------------------------------------
// OSSHIPCMemoryEx
// ---------------------------------------------------------------------------------------------

void OSSHIPCMemoryEx::setIdle() noexcept {
  // Only the fields are reset; no handle is closed and no view is unmapped, so callers release
  // those first.
  m_hMapping = tp::INVALID_HANDLE_VALUE;
  m_szName[0] = '\0';
  m_pAddress = nullptr;
  m_size = 0;
}

std::uint32_t OSSHIPCMemoryEx::exName(std::uint32_t functionId, std::uint32_t version, const char* name,
                                      const char* prefix, OSSIPCResID* resID) noexcept {
  // The length limit of 253 characters leaves room for the fixed part of the name. Backslashes are
  // refused because they would separate namespaces.
  if (name == nullptr || *name == '\0' || std::strlen(name) + 8 > OSS_IPC_EX_NAME_SIZE ||
      std::strchr(name, '\\') != nullptr)
    return fs::argumentFailure(functionId, ECF_INVALID_PARAMETER, 10, name);
  OSSIPCKey key;
  key.path = name;
  key.projectId = OSS_IPC_EX_PROJECT_ID;
  key.namespacePrefix = segmentPrefix(version, prefix);
  resID->version = OSS_VERSION_STAMP;
  if (const std::uint32_t rc = ossIPCGetResID(&key, resID); rc != 0) return fs::failed(functionId, 15, rc);
  // The name in use, for reports: bounded by the member (a name may be one character longer).
  const std::size_t kept = std::min<std::size_t>(std::strlen(resID->name), sizeof m_szName - 1);
  std::memcpy(m_szName, resID->name, kept);
  m_szName[kept] = '\0';
  return 0;
}

std::uint32_t OSSHIPCMemoryEx::mapView(std::uint32_t functionId, std::uint64_t flags, void* address,
                                       OSSIPCMemoryExInfo* info) noexcept {
  // A failed view leaves m_pAddress and info unchanged; the caller closes the handle.
  void* view = tp::MapViewOfFileEx(m_hMapping, accessOf(flags), 0, 0, 0, address);
  if (view == nullptr) return objectFailure(functionId, ECF_FN_MapViewOfFileEx, tp::GetLastError(), 40, m_szName);
  m_pAddress = view;
  if (info != nullptr) info->address = view;
  return 0;
}

std::uint32_t OSSHIPCMemoryEx::create(const OSSIPCMemoryExCreateParam* param, OSSIPCMemoryExInfo* info) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCMemoryEx_create;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    // A second create or attach on a mapped object is refused before any name is built.
    if (m_pAddress != nullptr) return fs::argumentFailure(fn, ECF_INVALID_INVOCATION_SEQUENCE, 5, m_szName);
    if (param->size == 0 || param->flags == 0 || param->security == nullptr)
      return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 10, param->name);
    OSSIPCResID resID;
    if (const std::uint32_t rc = exName(fn, param->version, param->name, param->namespacePrefix, &resID); rc != 0)
      return rc;
    OSSSecurityDescriptor descriptor;
    OSSSecurityAttributes attributes;
    std::uint32_t rc = ossInitSecurityAttributes(&descriptor, &attributes);
    if (rc == 0) {
      tp::SetLastError(0);
      // The size is narrowed to 32 bits and passed with a high part of 0.
      m_hMapping = tp::CreateFileMapping(&attributes, tp::PAGE_READWRITE, 0, static_cast<std::uint32_t>(param->size),
                                         resID.name);
      if (m_hMapping == nullptr) {
        rc = objectFailure(fn, ECF_FN_CreateFileMapping, tp::GetLastError(), 20, resID.name);
      } else if ((param->flags & OSS_IPC_MEM_EXCLUSIVE) != 0 && tp::GetLastError() == tp::ERROR_ALREADY_EXISTS) {
        rc = ECF_EXISTS;
        ossLog(nullptr, fn, rc, 30, fs::kErrorLevel, 2, &param->size, 8u, OSS_LOG_TYPE_UNSIGNED, resID.name,
               static_cast<std::uint32_t>(std::strlen(resID.name)), OSS_LOG_TYPE_STRING);
        fs::traceError(fn, 30, rc);
      } else {
        rc = mapView(fn, param->flags, param->address, info);
        if (rc == 0) {
          // m_size records the requested size, not the page-rounded size of the view.
          m_size = param->size;
          return 0;
        }
      }
    }
    logCreateRequest(fn, rc, 50, param->size, param->flags, param->address, param->security);
    // m_hMapping is null after a failed CreateFileMapping and invalid after a failed security
    // setup; only a real handle is closed. A failed close is logged, but the original error is
    // still returned.
    if (m_hMapping != nullptr && m_hMapping != tp::INVALID_HANDLE_VALUE && !tp::CloseHandle(m_hMapping))
      objectFailure(fn, ECF_FN_CloseHandle, tp::GetLastError(), 60, resID.name);
    setIdle();
    return rc;
  });
}

std::uint32_t OSSHIPCMemoryEx::attach(const OSSIPCMemoryExAttachParam* param, OSSIPCMemoryExInfo* info) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCMemoryEx_attach;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    if (m_pAddress != nullptr) return fs::argumentFailure(fn, ECF_INVALID_INVOCATION_SEQUENCE, 5, m_szName);
    if (param->flags == 0) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 10, param->name);
    OSSIPCResID resID;
    if (const std::uint32_t rc = exName(fn, param->version, param->name, param->namespacePrefix, &resID); rc != 0)
      return rc;
    // The open access comes from the flags through accessOf, so READ opens for read only and
    // READWRITE for read and write.
    m_hMapping = tp::OpenFileMapping(accessOf(param->flags), 0, resID.name);
    if (m_hMapping == nullptr) {
      const std::uint32_t rc = objectFailure(fn, ECF_FN_OpenFileMappingA, tp::GetLastError(), 20, resID.name);
      // setIdle also clears the name that exName stored, so a failed attach leaves the object
      // fully idle.
      setIdle();
      return rc;
    }
    const std::uint32_t rc = mapView(fn, param->flags, param->address, info);
    if (rc != 0) {
      tp::CloseHandle(m_hMapping);
      setIdle();
    }
    return rc;
  });
}

std::uint32_t OSSHIPCMemoryEx::detach() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCMemoryEx_detach;
  return fs::traced(fn, [&]() -> std::uint32_t {
    std::uint32_t unmapRc = 0;
    // A failed unmap keeps the address, but the handle is still closed.
    if (tp::UnmapViewOfFile(m_pAddress))
      m_pAddress = nullptr;
    else
      unmapRc = objectFailure(fn, ECF_FN_UnmapViewOfFile, tp::GetLastError(), 10, m_szName);
    std::uint32_t closeRc = 0;
    // The object is reset only when the close succeeds; otherwise handle, name and size stay set.
    // If both steps fail, the unmap error is the one returned.
    if (tp::CloseHandle(m_hMapping))
      setIdle();
    else
      closeRc = objectFailure(fn, ECF_FN_CloseHandle, tp::GetLastError(), 20, m_szName);
    return unmapRc != 0 ? unmapRc : closeRc;
  });
}

std::uint32_t OSSHIPCMemoryEx::destroy() noexcept {
  return fs::traced(ECF_FN_OSSHIPCMemoryEx_destroy, [&]() -> std::uint32_t {
    const std::uint32_t rc = detach();
    // The object is reset whatever detach reported, so the handle and address are dropped even
    // when releasing them failed.
    setIdle();
    return rc;
  });
}
