// Inter-process semaphores. See ipcsemaphore.h.
#include "osse/sys/ipcsemaphore.h"

#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/diag/syserror.h"
#include "osse/sys/fsinternal.h"
#include "osse/sys/security.h"
#include "platform/semaphore.h"
#include "platform/winerror.h"

namespace fs = tarn::osse::fs;
namespace tp = tarn::platform;

// Succeeds only when a handle comes back and the last error is still 0, so a name that is already
// taken is refused even though the platform hands back a handle to the existing semaphore; that
// handle is then closed and m_hSemaphore is left invalid. The new count starts at initialValue,
// and its ceiling is OSS_IPC_SEM_MAX_COUNT.
std::uint32_t OSSHIPCSemaphore::create(const OSSIPCSemaphoreCreateParam* param) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCSemaphore_create;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    const char* name = param->resID.name;
    OSSSecurityDescriptor descriptor;
    OSSSecurityAttributes attributes;
    if (const std::uint32_t rc = ossInitSecurityAttributes(&descriptor, &attributes); rc != 0)
      return fs::failed(fn, 5, rc);
    // Clears any error left by an earlier call, because the check below reads the last error even
    // when a handle was returned.
    tp::SetLastError(0);
    tp::HANDLE semaphore = tp::CreateSemaphore(&attributes, static_cast<tp::LONG>(param->initialValue),
                                               OSS_IPC_SEM_MAX_COUNT, name);
    const tp::DWORD error = tp::GetLastError();
    if (semaphore == nullptr || error != 0) {
      // 183 maps to ECF_SEM_EXISTS for this call; any other error after a handle is a failure too.
      if (semaphore != nullptr) tp::CloseHandle(semaphore);
      // Held in a local so its address can go into the log record. The values are passed as
      // pointer, size and type: the initial value as unsigned, this maximum as signed, then the
      // name as a string. A null handle with no error is reported as ERROR_GEN_FAILURE, so the
      // handler never sees a code of 0.
      const std::int32_t maximum = OSS_IPC_SEM_MAX_COUNT;
      const std::uint32_t rc = ossSystemErrorHandler(
          fn, ECF_FN_CreateSemaphore, semaphore == nullptr && error == 0 ? tp::ERROR_GEN_FAILURE : error, 10,
          fs::kErrorLevel, 0, nullptr, 3, &param->initialValue, 4u, OSS_LOG_TYPE_UNSIGNED, &maximum, 4u,
          OSS_LOG_TYPE_SIGNED, name, static_cast<std::uint32_t>(std::strlen(name)), OSS_LOG_TYPE_STRING);
      // Leaves isAttached false after any failed create.
      m_hSemaphore = tp::INVALID_HANDLE_VALUE;
      return fs::failed(fn, 10, rc);
    }
    m_hSemaphore = semaphore;
    return 0;
  });
}

// Only opens an existing semaphore, never creates one, asking for the rights to post (modify
// state) and to wait (synchronize).
std::uint32_t OSSHIPCSemaphore::attach(const OSSIPCResID* resID) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCSemaphore_attach;
  return fs::traced(fn, [&]() -> std::uint32_t {
    // A null identifier is refused before it is read.
    if (resID == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    tp::HANDLE semaphore = tp::OpenSemaphore(tp::SEMAPHORE_MODIFY_STATE | tp::SYNCHRONIZE, 0, resID->name);
    if (semaphore == nullptr) {
      // Marked invalid before the error is classified, so every failure below leaves isAttached
      // false.
      m_hSemaphore = tp::INVALID_HANDLE_VALUE;
      const tp::DWORD error = tp::GetLastError();
      if (error == tp::ERROR_FILE_NOT_FOUND) {
        ossLogSysRC(nullptr, fn, ECF_FN_OpenSemaphoreA, error, ECF_SEM_DOESNT_EXIST, 10, fs::kErrorLevel, 1,
                    resID->name, static_cast<std::uint32_t>(std::strlen(resID->name)), OSS_LOG_TYPE_STRING);
        return fs::failed(fn, 10, ECF_SEM_DOESNT_EXIST);
      }
      return fs::systemFailure(fn, ECF_FN_OpenSemaphoreA, error, 10, resID->name, nullptr,
                               OSS_ERROR_HANDLER_NO_ANALYSIS);
    }
    m_hSemaphore = semaphore;
    return 0;
  });
}

// A negative timeout waits without limit, so -1 becomes INFINITE; 0 only tests and 100 waits up to
// 100 ms. A successful wait takes one count. A timeout is traced and returned rather than logged
// as a failure, and any other result goes to the system error handler with the timeout in the
// record.
std::uint32_t OSSHIPCSemaphore::wait(const OSSIPCSemaphoreWaitParam* param) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCSemaphore_wait;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    const tp::DWORD milliseconds = param->timeout < 0 ? tp::INFINITE : static_cast<tp::DWORD>(param->timeout);
    const tp::DWORD result = tp::WaitForSingleObject(m_hSemaphore, milliseconds);
    if (result == tp::WAIT_OBJECT_0) return 0;
    if (result == tp::WAIT_TIMEOUT) {
      fs::traceError(fn, 10, ECF_TIMEOUT);
      return ECF_TIMEOUT;
    }
    return fs::failed(fn, 20,
                      ossSystemErrorHandler(fn, ECF_FN_WaitForSingleObject, tp::GetLastError(), 20, fs::kErrorLevel, 0,
                                            nullptr, 1, &param->timeout, 4u, OSS_LOG_TYPE_SIGNED));
  });
}

// Adds one to the count, which wakes one waiter if any is blocked.
std::uint32_t OSSHIPCSemaphore::post() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCSemaphore_post;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (tp::ReleaseSemaphore(m_hSemaphore, 1, nullptr)) return 0;
    return fs::failed(fn, 10,
                      ossSystemErrorHandler(fn, ECF_FN_ReleaseSemaphore, tp::GetLastError(), 10, fs::kErrorLevel, 0,
                                            nullptr, 0));
  });
}

// Shared by detach and destroy; functionId makes the log record name the public caller. The handle
// is marked invalid even when closing fails, so afterwards isAttached is false either way.
std::uint32_t OSSHIPCSemaphore::close(std::uint32_t functionId) noexcept {
  std::uint32_t rc = 0;
  if (!tp::CloseHandle(m_hSemaphore))
    rc = fs::failed(functionId, 10,
                    ossSystemErrorHandler(functionId, ECF_FN_CloseHandle, tp::GetLastError(), 10, fs::kErrorLevel, 0,
                                          nullptr, 0));
  m_hSemaphore = tp::INVALID_HANDLE_VALUE;
  return rc;
}

std::uint32_t OSSHIPCSemaphore::detach() noexcept {
  return fs::traced(ECF_FN_OSSHIPCSemaphore_detach, [&] { return close(ECF_FN_OSSHIPCSemaphore_detach); });
}

// Removes nothing by itself: the semaphore ends only once every process has closed its handle.
std::uint32_t OSSHIPCSemaphore::destroy() noexcept {
  return fs::traced(ECF_FN_OSSHIPCSemaphore_destroy, [&] { return close(ECF_FN_OSSHIPCSemaphore_destroy); });
}

// Only validates the parameter's version; it changes no access rights.
std::uint32_t OSSHIPCSemaphore::authorize(const OSSIPCSecurityParam* param) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCSemaphore_authorize;
  return fs::traced(fn, [&] { return fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); });
}
