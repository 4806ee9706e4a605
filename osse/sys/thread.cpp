// Threads and thread-specific data. See thread.h.
#include "osse/sys/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>  // PTHREAD_KEYS_MAX

#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/diag/memory.h"
#include "osse/diag/syserror.h"
#include "osse/diag/traphandler.h"
#include "osse/sys/fsinternal.h"
#include "platform/thread.h"
#include "platform/winerror.h"

namespace fs = tarn::osse::fs;
namespace tp = tarn::platform;

__thread std::uint32_t g_ossThreadID __attribute__((tls_model("initial-exec"))) = 0;

std::uint32_t ossThreadIDAsk() noexcept {
  const auto id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  g_ossThreadID = id;
  return id;
}

void ossThreadForkChild() noexcept { g_ossThreadID = 0; }

void ossThreadExit() {
  GTRACE_ENTRY(ECF_FN_ossThreadExit);
  tp::ExitThread(0);
}

namespace {

// What the creating thread hands the new one: the caller's function and its argument, in a block
// of the library's heap that the new thread frees before it calls the function.
struct StartBlock {
  OSSThreadFunction function;
  void* argument;
};

tp::DWORD threadEntry(void* parameter) {
  auto* block = static_cast<StartBlock*>(parameter);
  const OSSThreadFunction function = block->function;
  void* argument = block->argument;
  void* memory = block;
  _ossMemFree(&memory, nullptr, 0, __FILE__, __LINE__);
  // A signal stack of its own, so that the crash handler can run when this thread overflows its
  // stack (nothing happens while no handler is installed).
  (void)ossTrapPrepareThread();
  function(argument);
  return 0;
}

// A failed thread call: the Windows error through the handler (which maps and logs it), and the
// error trace point with the same probe.
std::uint32_t threadCallFailed(std::uint32_t functionId, std::uint32_t systemFunctionId, tp::DWORD error,
                               std::uint32_t probe, std::uint32_t value) noexcept {
  return fs::failed(functionId, probe,
                    ossSystemErrorHandler(functionId, systemFunctionId, error, probe, fs::kErrorLevel,
                                          OSS_ERROR_HANDLER_NO_ANALYSIS, nullptr, 1, &value, 4u,
                                          OSS_LOG_TYPE_UNSIGNED));
}

}  // namespace

// ---- OSSHThread -----------------------------------------------------------------------------

OSSHThread::~OSSHThread() {
  if (m_bCreated) (void)close();
}

std::uint32_t OSSHThread::create(OSSThreadFunction function, void* argument, const OSSThreadParam* param,
                                 std::uint32_t* threadId) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHThread_create;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    if (m_bCreated) return fs::argumentFailure(fn, ECF_THREAD_ALREADY_CREATED, 10, nullptr);
    m_threadId = 0;
    m_hThread = nullptr;
    m_bJoinable = false;
    void* memory = nullptr;
    if (const std::uint32_t rc = _ossMemAlloc(&memory, nullptr, sizeof(StartBlock), 0, __FILE__, __LINE__); rc != 0) {
      ossLogRC(nullptr, fn, ECF_FN__ossMemAlloc, rc, rc, 20, fs::kErrorLevel, 0);
      return fs::failed(fn, 20, rc);
    }
    auto* block = static_cast<StartBlock*>(memory);
    block->function = function;
    block->argument = argument;
    tp::DWORD id = 0;
    tp::HANDLE handle = tp::CreateThread(param->stackSize, &threadEntry, block, &id);
    if (handle == nullptr) {
      const tp::DWORD error = tp::GetLastError();
      _ossMemFree(&memory, nullptr, 0, __FILE__, __LINE__);
      return threadCallFailed(fn, ECF_FN_CreateThread, error, 30, param->stackSize);
    }
    m_hThread = handle;
    m_threadId = id;
    m_bCreated = true;
    m_bJoinable = (param->options & OSS_THREAD_JOINABLE) != 0;
    if (threadId != nullptr) *threadId = id;
    return 0;
  });
}

std::uint32_t OSSHThread::wait() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHThread_wait;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (!m_bCreated) return fs::argumentFailure(fn, ECF_THREAD_NOT_CREATED, 10, nullptr);
    if (!m_bJoinable) return fs::argumentFailure(fn, ECF_THREAD_CANNOT_WAIT, 20, nullptr);
    m_bJoinable = false;
    if (tp::WaitForSingleObject(m_hThread, tp::INFINITE) != tp::WAIT_OBJECT_0)
      return threadCallFailed(fn, ECF_FN_WaitForSingleObject, tp::GetLastError(), 30, m_threadId);
    return 0;
  });
}

std::uint32_t OSSHThread::close() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHThread_close;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (!m_bCreated) return fs::argumentFailure(fn, ECF_THREAD_NOT_CREATED, 10, nullptr);
    if (m_bJoinable) return fs::argumentFailure(fn, ECF_THREAD_MUST_WAIT, 20, nullptr);
    if (!tp::CloseHandle(m_hThread))
      return threadCallFailed(fn, ECF_FN_CloseHandle, tp::GetLastError(), 30, m_threadId);
    m_threadId = 0;
    m_hThread = nullptr;
    m_bCreated = false;
    m_bJoinable = false;
    return 0;
  });
}

// ---- OSSHThreadSpecificData -----------------------------------------------------------------

std::uint32_t OSSHThreadSpecificData::create() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHThreadSpecificData_create;
  return fs::traced(fn, [&]() -> std::uint32_t {
    pthread_key_t key;
    // No destructor: a Windows slot has none (thread.h).
    if (const int error = ::pthread_key_create(&key, nullptr); error != 0) {
      // The keys of the process are used up: what TlsAlloc reports as no free index.
      const tp::DWORD windowsError = error == EAGAIN ? tp::ERROR_NO_MORE_ITEMS : tp::WinErrorFromErrno(error);
      return threadCallFailed(fn, ECF_FN_TlsAlloc, windowsError, 10, 0);
    }
    m_tlsIndex = static_cast<std::uint32_t>(key);
    return 0;
  });
}

std::uint32_t OSSHThreadSpecificData::set(void* value) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHThreadSpecificData_set;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const int error = ::pthread_setspecific(static_cast<pthread_key_t>(m_tlsIndex), value); error != 0)
      return threadCallFailed(fn, ECF_FN_TlsSetValue, tp::WinErrorFromErrno(error), 10, m_tlsIndex);
    return 0;
  });
}

std::uint32_t OSSHThreadSpecificData::get(void** value) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHThreadSpecificData_get;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (value == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    // An index that cannot name a slot fails as TlsGetValue fails on it; a slot that holds
    // nothing gives "no error", which the mapping of TlsGetValue turns into a call out of sequence.
    const tp::DWORD error = m_tlsIndex >= PTHREAD_KEYS_MAX ? tp::ERROR_INVALID_PARAMETER : 0;
    *value = error != 0 ? nullptr : ::pthread_getspecific(static_cast<pthread_key_t>(m_tlsIndex));
    if (*value != nullptr) return 0;
    const std::uint32_t rc = ossErrorMapSystem(fn, 10, ECF_FN_TlsGetValue, error, nullptr);
    fs::traceError(fn, 10, rc);
    return rc;
  });
}

std::uint32_t OSSHThreadSpecificData::destroy() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHThreadSpecificData_destroy;
  return fs::traced(fn, [&]() -> std::uint32_t {
    const int error = m_tlsIndex >= PTHREAD_KEYS_MAX ? EINVAL : ::pthread_key_delete(static_cast<pthread_key_t>(m_tlsIndex));
    if (error != 0) return threadCallFailed(fn, ECF_FN_TlsFree, tp::WinErrorFromErrno(error), 10, m_tlsIndex);
    // The index is forgotten, so that a second destroy cannot free a slot the process made since.
    m_tlsIndex = OSS_TLS_NO_INDEX;
    return 0;
  });
}
