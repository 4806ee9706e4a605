// Security and user. See security.h for what each query means on Linux.
#include "osse/sys/security.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/diag/memory.h"
#include "osse/diag/syserror.h"
#include "osse/sys/fsinternal.h"
#include "osse/sys/startup.h"
#include "platform/shellfolder.h"
#include "platform/winerror.h"

namespace fs = tarn::osse::fs;
namespace tp = tarn::platform;

namespace {

// Holds a pointer to the caller's record, not a copy. Every ossInitSecurityAttributes call copies
// from it, so the record must stay valid while it is installed. Null means each call builds fresh
// attributes.
std::atomic<OSSSecurityAttributes*> g_securityAttributes {nullptr};

// A failed platform call: the Windows error through the handler, with one number as the record's
// item, and the error trace point.
std::uint32_t callFailed(std::uint32_t functionId, std::uint32_t systemFunctionId, tp::DWORD error,
                         std::uint32_t probe, std::uint32_t value) noexcept {
  // Passes `value` as the single unsigned item of the log record, and returns the handler's code
  // after the failure trace.
  return fs::failed(functionId, probe,
                    ossSystemErrorHandler(functionId, systemFunctionId, error, probe, fs::kErrorLevel, 0, nullptr, 1,
                                          &value, 4u, OSS_LOG_TYPE_UNSIGNED));
}

// The token of a process, closed when this object goes.
class ProcessToken {
 public:
  ProcessToken() = default;
  // Closes the token only when open succeeded, because open leaves the handle null on failure.
  ~ProcessToken() {
    if (m_token != nullptr) tp::CloseHandle(m_token);
  }
  ProcessToken(const ProcessToken&) = delete;
  ProcessToken& operator=(const ProcessToken&) = delete;

  // The process id is the item of the failure record, at trace point 10.
  std::uint32_t open(std::uint32_t functionId, std::uint32_t processId, tp::DWORD access) noexcept {
    if (!tp::OpenProcessToken(processId, access, &m_token)) {
      m_token = nullptr;
      return callFailed(functionId, ECF_FN_OpenProcessToken, tp::GetLastError(), 10, processId);
    }
    return 0;
  }
  tp::HANDLE handle() const noexcept { return m_token; }

 private:
  tp::HANDLE m_token = nullptr;
};

// A buffer of ossGetTokenInformation, freed when this object goes.
class TokenBuffer {
 public:
  // Frees only what ossGetTokenInformation actually allocated; that function leaves the slot null
  // on every failure.
  ~TokenBuffer() {
    if (m_data != nullptr) _ossMemFree(&m_data, nullptr, 0, __FILE__, __LINE__);
  }
  // Gives ossGetTokenInformation the place where it stores the buffer, so this object owns that
  // buffer.
  void** slot() noexcept { return &m_data; }
  template <typename T>
  T* as() const noexcept {
    return static_cast<T*>(m_data);
  }

 private:
  void* m_data = nullptr;
};

// The two queries of a process's token that the filtered-token answer combines.
std::uint32_t queryAdminSid(std::uint32_t functionId, std::uint32_t processId, bool* has) noexcept {
  *has = false;
  ProcessToken token;
  if (const std::uint32_t rc = token.open(functionId, processId, tp::TOKEN_QUERY); rc != 0) return rc;
  TokenBuffer buffer;
  std::uint32_t length = 0;
  // On failure the buffer is already null, so the destructor has nothing to free.
  if (const std::uint32_t rc = ossGetTokenInformation(token.handle(), tp::TokenGroups, buffer.slot(), &length);
      rc != 0)
    return fs::failed(functionId, 20, rc);
  const tp::SID administrators = tp::AdministratorsSid();
  const auto* groups = buffer.as<tp::TOKEN_GROUPS>();
  const tp::SID_AND_ATTRIBUTES* entries = groups->Groups;
  // Whatever the group's attributes: a deny-only membership counts.
  for (tp::DWORD i = 0; i < groups->GroupCount; ++i)
    if (tp::EqualSid(entries[i].Sid, &administrators)) *has = true;
  return 0;
}

// The level is the last sub-authority of the token's mandatory label SID.
std::uint32_t integrityLevel(std::uint32_t functionId, std::uint32_t processId, std::uint32_t* level) noexcept {
  ProcessToken token;
  if (const std::uint32_t rc = token.open(functionId, processId, tp::TOKEN_QUERY | tp::TOKEN_QUERY_SOURCE); rc != 0)
    return rc;
  TokenBuffer buffer;
  std::uint32_t length = 0;
  if (const std::uint32_t rc =
          ossGetTokenInformation(token.handle(), tp::TokenIntegrityLevel, buffer.slot(), &length);
      rc != 0)
    return fs::failed(functionId, 20, rc);
  tp::SID* label = buffer.as<tp::TOKEN_MANDATORY_LABEL>()->Label.Sid;
  const tp::BYTE* count = tp::GetSidSubAuthorityCount(label);
  // A null count or a count of 0 leaves no sub-authority to read, so both are treated as a failed
  // call.
  const tp::DWORD* last = count == nullptr || *count == 0 ? nullptr : tp::GetSidSubAuthority(label, *count - 1u);
  if (last == nullptr) return callFailed(functionId, ECF_FN_GetSidSubAuthority, tp::GetLastError(), 30, processId);
  *level = *last;
  return 0;
}

}  // namespace

// The comma operator discards the trace wrapper's code and returns the pointer it was given,
// whether or not it is null. The release store pairs with the acquire load in
// ossInitSecurityAttributes.
OSSSecurityAttributes* ossSetSecurityAttributesForOSS(OSSSecurityAttributes* attributes) noexcept {
  return fs::traced(ECF_FN_ossSetSecurityAttributesForOSS, [&]() -> std::uint32_t {
           g_securityAttributes.store(attributes, std::memory_order_release);
           return 0;
         }),
         attributes;
}

std::uint32_t ossInitSecurityAttributes(OSSSecurityDescriptor* storage, OSSSecurityAttributes* out) noexcept {
  return fs::traced(ECF_FN_ossInitSecurityAttributes, [&]() -> std::uint32_t {
    if (out == nullptr) return fs::argumentFailure(ECF_FN_ossInitSecurityAttributes, ECF_INVALID_PARAMETER, 10, nullptr);
    // Installed attributes are copied as they are, and `storage` is not touched. Otherwise a
    // descriptor is built into `storage`.
    if (const OSSSecurityAttributes* installed = g_securityAttributes.load(std::memory_order_acquire)) {
      *out = *installed;
      return 0;
    }
    return ossInitSecurityAttributes2(storage, out);
  });
}

// Fills `out` with inheritable attributes whose descriptor is `storage`, built with a present but
// null DACL. That sets no access restriction under the Windows rules.
std::uint32_t ossInitSecurityAttributes2(OSSSecurityDescriptor* storage, OSSSecurityAttributes* out) noexcept {
  constexpr std::uint32_t fn = ECF_FN_ossInitSecurityAttributes2;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (out == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 10, nullptr);
    // The record's length is this platform's size of it (24 bytes, where the 32-bit original has 12).
    out->nLength = sizeof(OSSSecurityAttributes);
    out->bInheritHandle = 1;
    // The descriptor pointer is set only after both steps succeed, so a failure leaves `out` with
    // no pointer to a half-built descriptor.
    out->lpSecurityDescriptor = nullptr;
    // The address is cut to 32 bits for the log record only; it is never used as a pointer.
    const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(storage));
    if (!tp::InitializeSecurityDescriptor(storage, tp::SECURITY_DESCRIPTOR_REVISION))
      return callFailed(fn, ECF_FN_InitializeSecurityDescriptor, tp::GetLastError(), 20, address);
    if (!tp::SetSecurityDescriptorDacl(storage, 1, nullptr, 0))
      return callFailed(fn, ECF_FN_SetSecurityDescriptorDacl, tp::GetLastError(), 30, address);
    out->lpSecurityDescriptor = storage;
    return 0;
  });
}

// Uses the usual two-call pattern. The first call asks for the size, the library allocator
// provides that many bytes, and the second call fills them. The caller frees the buffer with
// _ossMemFree.
std::uint32_t ossGetTokenInformation(tp::HANDLE token, tp::TOKEN_INFORMATION_CLASS infoClass, void** buffer,
                                     std::uint32_t* length) noexcept {
  constexpr std::uint32_t fn = ECF_FN_ossGetTokenInformation;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (buffer == nullptr || length == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    *buffer = nullptr;
    tp::DWORD needed = 0;
    // A size query with no buffer is expected to fail; success is reported as an unexpected error.
    if (tp::GetTokenInformation(token, infoClass, nullptr, 0, &needed)) {
      // A query without a buffer cannot succeed; if it does, nothing it said can be trusted.
      const std::uint32_t unexpected = 0x8000FFFFu;
      return callFailed(fn, ECF_FN_GetTokenInformation, unexpected, 10, infoClass);
    }
    const tp::DWORD error = tp::GetLastError();
    // Only these two errors mean that `needed` holds the size. Any other error is a real failure.
    if (error != 24 && error != tp::ERROR_INSUFFICIENT_BUFFER)
      return callFailed(fn, ECF_FN_GetTokenInformation, error, 20, infoClass);
    if (const std::uint32_t rc = _ossMemAlloc(buffer, nullptr, needed, 0, __FILE__, __LINE__); rc != 0) {
      *buffer = nullptr;
      return fs::failed(fn, 30, rc);
    }
    if (!tp::GetTokenInformation(token, infoClass, *buffer, needed, &needed)) {
      const std::uint32_t rc = callFailed(fn, ECF_FN_GetTokenInformation, tp::GetLastError(), 40, infoClass);
      // The buffer is freed and nulled, so the caller's cleanup sees nothing to free.
      _ossMemFree(buffer, nullptr, 0, __FILE__, __LINE__);
      *buffer = nullptr;
      return rc;
    }
    *length = needed;
    return 0;
  });
}

std::uint32_t ossDoesProcessHaveLocalAdminSID(std::uint32_t processId, bool* hasAdminSid) noexcept {
  constexpr std::uint32_t fn = ECF_FN_ossDoesProcessHaveLocalAdminSID;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (hasAdminSid == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    return queryAdminSid(fn, processId, hasAdminSid);
  });
}

std::uint32_t ossGetProcessIntegrityLevel(std::uint32_t processId, std::uint32_t* level) noexcept {
  constexpr std::uint32_t fn = ECF_FN_ossGetProcessIntegrityLevel;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (level == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    return integrityLevel(fn, processId, level);
  });
}

// Answers true only when the platform flag is set, the process's token has the Administrators SID,
// and its integrity level is below OSS_INTEGRITY_HIGH. An administrator token at high level or
// above answers false.
std::uint32_t ossIsProcessRunningWithFilteredToken(std::uint32_t processId, bool* filtered) noexcept {
  constexpr std::uint32_t fn = ECF_FN_ossIsProcessRunningWithFilteredToken;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (filtered == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    *filtered = false;
    if (!g_bIsPlatformID_Vista) return 0;  // no user account control: nothing is filtered
    bool admin = false;
    if (const std::uint32_t rc = queryAdminSid(fn, processId, &admin); rc != 0) return rc;
    if (!admin) return 0;
    std::uint32_t level = 0;
    if (const std::uint32_t rc = integrityLevel(fn, processId, &level); rc != 0) return rc;
    *filtered = level < OSS_INTEGRITY_HIGH;
    return 0;
  });
}

// A path of 10 characters needs a size of at least 11. A smaller size, or a null buffer, returns
// ECF_BUFFER_TOO_SMALL without a log record.
std::uint32_t ossGetCommonAppDataPath(char* buffer, std::uint32_t size) noexcept {
  constexpr std::uint32_t fn = ECF_FN_ossGetCommonAppDataPath;
  return fs::traced(fn, [&]() -> std::uint32_t {
    char path[260] = {};
    if (tp::SHGetFolderPath(tp::CSIDL_COMMON_APPDATA, tp::SHGFP_TYPE_DEFAULT, path) != 0) {
      fs::traceError(fn, 10, ECF_FAILED);
      return ECF_FAILED;
    }
    const std::size_t length = std::strlen(path);
    if (buffer == nullptr || length >= size) return ECF_BUFFER_TOO_SMALL;
    std::memcpy(buffer, path, length + 1);
    return 0;
  });
}

std::uint32_t ossGetCurrentUserName(const OSSUserInfoParam* param, char* buffer) noexcept {
  constexpr std::uint32_t fn = ECF_FN_ossGetCurrentUserName;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    // `size` goes in as the buffer's capacity and may come back changed by the call. A failure
    // logs both values: the size given and the size reported.
    tp::DWORD size = param->bufferSize;
    if (!tp::GetUserName(buffer, &size)) {
      const tp::DWORD error = tp::GetLastError();
      const std::uint32_t sizes[2] = {param->bufferSize, size};
      return fs::failed(fn, 10,
                        ossSystemErrorHandler(fn, ECF_FN_GetUserNameA, error, 10, fs::kErrorLevel, 0, nullptr, 2,
                                              &sizes[0], 4u, OSS_LOG_TYPE_UNSIGNED, &sizes[1], 4u,
                                              OSS_LOG_TYPE_UNSIGNED));
    }
    return 0;
  });
}

// Writes the token's session id as decimal text, not a name.
std::uint32_t ossGetCurrentUserDisplay(const OSSUserInfoParam* param, char* buffer) noexcept {
  constexpr std::uint32_t fn = ECF_FN_ossGetCurrentUserDisplay;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    if (buffer == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    ProcessToken token;
    // Opens the token of this process itself, found through getpid.
    if (const std::uint32_t rc = token.open(fn, static_cast<std::uint32_t>(::getpid()), tp::TOKEN_READ); rc != 0)
      return rc;
    tp::DWORD session = 0;
    tp::DWORD length = 0;
    if (!tp::GetTokenInformation(token.handle(), tp::TokenSessionId, &session, sizeof session, &length))
      return callFailed(fn, ECF_FN_GetTokenInformation, tp::GetLastError(), 20, tp::TokenSessionId);
    // snprintf cuts the text to bufferSize - 1 characters. A buffer size of 0 writes nothing, and
    // the function still returns 0.
    if (param->bufferSize > 0) std::snprintf(buffer, param->bufferSize, "%d", static_cast<int>(session));
    return 0;
  });
}
