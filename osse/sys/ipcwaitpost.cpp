// Wait-post. See ipcwaitpost.h for the area and for how a killed poster's latch is taken over.
#include "osse/sys/ipcwaitpost.h"

#include <chrono>
#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/diag/syserror.h"
#include "osse/sys/fsinternal.h"
#include "osse/sys/security.h"
#include "osse/sys/timestring.h"
#include "platform/event.h"
#include "platform/semaphore.h"  // SYNCHRONIZE
#include "platform/winerror.h"

namespace fs = tarn::osse::fs;
namespace tp = tarn::platform;

namespace {

// The acquire load pairs with the release stores in create and destroy, so a process that sees the
// state bits also sees the zeroed no-latch byte and latch written before them.
std::uint32_t areaState(const OSSIPCWaitpostArea* area) noexcept {
  return __atomic_load_n(&area->state, __ATOMIC_ACQUIRE);
}

// Either naming bit counts as initialised. State 0, from a fresh area or after destroy, and 0x1
// alone both read as uninitialised.
bool initialised(const OSSIPCWaitpostArea* area) noexcept {
  return area != nullptr &&
         (areaState(area) & (OSS_WAITPOST_STATE_NAMED | OSS_WAITPOST_STATE_UNNAMED)) != 0;
}

// Takes the block's latch; after OSS_WAITPOST_LATCH_LIMIT_MS of waiting, takes it over from a
// holder that must have died in the middle of its copy.
void takeBlockLatch(OSSLatch& latch) noexcept {
  // Tries at once, then with 100 pause-hinted spins, then in 1 ms sleeps until 250 ms have passed
  // since start. If it gives up, the latch is still set and the caller carries on as its holder;
  // the release in copyBlock then frees it.
  if (latch.testGet()) return;
  const auto start = std::chrono::steady_clock::now();
  for (int tries = 0;; ++tries) {
    if (latch.testGet()) return;
    if (tries < 100) {
      __builtin_ia32_pause();
      continue;
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(OSS_WAITPOST_LATCH_LIMIT_MS))
      return;  // held still: the latch is ours now
    ossSleep(1);
  }
}

// Reads the last error at once, so it must be called directly after the platform call that failed.
std::uint32_t eventFailure(std::uint32_t functionId, std::uint32_t systemFunctionId, std::uint32_t probe,
                           const OSSIPCResID* resID) noexcept {
  return fs::systemFailure(functionId, systemFunctionId, tp::GetLastError(), probe,
                           resID != nullptr ? resID->name : nullptr, nullptr, OSS_ERROR_HANDLER_NO_ANALYSIS);
}

}  // namespace

// Guards every call made after create or open; the state it logs is shown in hex, and 0 when there
// is no area.
std::uint32_t OSSHIPCWaitpost::checkArea(std::uint32_t functionId) const noexcept {
  if (initialised(m_pArea)) return 0;
  const std::uint32_t state = m_pArea != nullptr ? areaState(m_pArea) : 0;
  ossLog(nullptr, functionId, ECF_WAITPOST_NOT_INITIALIZED, 1, fs::kErrorLevel, 1, &state, 4u, OSS_LOG_TYPE_HEX);
  return fs::failed(functionId, 1, ECF_WAITPOST_NOT_INITIALIZED);
}

// Copies exactly m_dataSize bytes in either direction; callers check that both pointers are
// non-null. The no-latch byte is read from the shared area on every copy.
void OSSHIPCWaitpost::copyBlock(void* to, const void* from) noexcept {
  if (m_pArea->noLatch != 0) {
    std::memcpy(to, from, m_dataSize);
    return;
  }
  takeBlockLatch(m_pArea->latch);
  std::memcpy(to, from, m_dataSize);
  m_pArea->latch.release();
}

// Returns the object to its default-constructed values.
void OSSHIPCWaitpost::clearMembers() noexcept {
  m_pArea = nullptr;
  m_pData = nullptr;
  m_dataSize = 0;
  m_hEvent = tp::INVALID_HANDLE_VALUE;
}

std::uint32_t OSSHIPCWaitpost::create(const OSSIPCWaitpostCreateParam* param) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCWaitpost_create;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    // Data and size must be given together: a null block with size 64 is refused, and so is a
    // block with size 0. Types above 2 are refused.
    if (param->area == nullptr || (param->data == nullptr) != (param->dataSize == 0) || param->type > 2)
      return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    // Zeroing frees the latch and clears the state, so the area reads as uninitialised until the
    // release store at the end. If creating the event fails, the area stays zeroed.
    std::memset(param->area, 0, sizeof *param->area);
    if (param->type == OSS_WAITPOST_NO_LATCH) param->area->noLatch = 1;
    OSSSecurityDescriptor descriptor;
    OSSSecurityAttributes attributes;
    const char* name = nullptr;
    // Security attributes are built only for a named event; an unnamed one gets the platform
    // defaults.
    if (param->resID != nullptr) {
      if (const std::uint32_t rc = ossInitSecurityAttributes(&descriptor, &attributes); rc != 0)
        return fs::failed(fn, 10, rc);
      name = param->resID->name;
    }
    // An existing event of that name is opened, not refused.
    tp::HANDLE event = tp::CreateEvent(param->resID != nullptr ? &attributes : nullptr,
                                       param->type == OSS_WAITPOST_AUTO_RESET ? 0 : 1, 0, name);
    // The event starts unset; only the auto-reset type resets itself, and both other types are
    // manual.
    if (event == nullptr) return eventFailure(fn, ECF_FN_CreateEventA, 20, param->resID);
    // Members are filled in before the state is published, so the object is usable once others can
    // see the area.
    m_pArea = param->area;
    m_pData = param->data;
    m_dataSize = param->dataSize;
    m_hEvent = event;
    // Example: named and auto-reset gives 0x2 | 0x1 = 0x3; unnamed with no latch gives 0x4.
    std::uint32_t state = param->resID != nullptr ? OSS_WAITPOST_STATE_NAMED : OSS_WAITPOST_STATE_UNNAMED;
    if (param->type == OSS_WAITPOST_AUTO_RESET) state |= OSS_WAITPOST_STATE_AUTO_RESET;
    __atomic_store_n(&m_pArea->state, state, __ATOMIC_RELEASE);  // initialised: others may open it now
    return 0;
  });
}

// Needs an area that create has already initialised, and a name, since an unnamed event cannot be
// opened. The reset type comes from the creator's event, and the size of the block is not compared
// with the creator's.
std::uint32_t OSSHIPCWaitpost::open(const OSSIPCWaitpostOpenParam* param) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCWaitpost_open;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    if (!initialised(param->area)) {
      const std::uint32_t state = param->area != nullptr ? areaState(param->area) : 0;
      ossLog(nullptr, fn, ECF_WAITPOST_NOT_INITIALIZED, 10, fs::kErrorLevel, 1, &state, 4u, OSS_LOG_TYPE_HEX);
      return fs::failed(fn, 10, ECF_WAITPOST_NOT_INITIALIZED);
    }
    if (param->resID == nullptr || (param->data == nullptr) != (param->dataSize == 0))
      return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 15, nullptr);
    // Asks for the rights to set and reset the event (modify state) and to wait on it
    // (synchronize).
    tp::HANDLE event = tp::OpenEvent(tp::EVENT_MODIFY_STATE | tp::SYNCHRONIZE, 0, param->resID->name);
    if (event == nullptr) return eventFailure(fn, ECF_FN_OpenEventA, 20, param->resID);
    m_pArea = param->area;
    m_pData = param->data;
    m_dataSize = param->dataSize;
    m_hEvent = event;
    return 0;
  });
}

// The block is copied before the event is set, so a waiter released by the set finds the new data;
// a null data pointer only signals.
std::uint32_t OSSHIPCWaitpost::post(const void* data) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCWaitpost_post;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = checkArea(fn); rc != 0) return rc;
    if (data != nullptr && m_pData != nullptr) copyBlock(m_pData, data);
    if (!tp::SetEvent(m_hEvent)) return eventFailure(fn, ECF_FN_SetEvent, 10, nullptr);
    return 0;
  });
}

// A negative timeout waits without limit. If the event is set, the block is copied out. With
// timeout 0, an event that is not set is reported as ECF_WAITPOST_NOT_POSTED; any other timeout
// logs and returns ECF_TIMEOUT, and any other result is a system failure.
std::uint32_t OSSHIPCWaitpost::wait(const OSSIPCWaitpostWaitParam* param, void* buffer) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCWaitpost_wait;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    if (const std::uint32_t rc = checkArea(fn); rc != 0) return rc;
    const tp::DWORD milliseconds = param->timeout < 0 ? tp::INFINITE : static_cast<tp::DWORD>(param->timeout);
    const tp::DWORD result = tp::WaitForSingleObject(m_hEvent, milliseconds);
    const bool copy = buffer != nullptr && m_pData != nullptr;
    if (result == tp::WAIT_OBJECT_0) {
      if (copy) copyBlock(buffer, m_pData);
      return 0;
    }
    if (result == tp::WAIT_TIMEOUT && param->timeout == 0) {
      if (copy) copyBlock(buffer, m_pData);  // a test hands over the block as it stands
      fs::traceError(fn, 20, ECF_WAITPOST_NOT_POSTED);
      return ECF_WAITPOST_NOT_POSTED;
    }
    if (result == tp::WAIT_TIMEOUT) {
      ossLog(nullptr, fn, ECF_TIMEOUT, 30, fs::kErrorLevel, 1, &param->timeout, 4u, OSS_LOG_TYPE_SIGNED);
      return fs::failed(fn, 30, ECF_TIMEOUT);
    }
    return eventFailure(fn, ECF_FN_WaitForSingleObject, 40, nullptr);
  });
}

// Needed only for the manual types; an auto-reset event clears itself on the wait that it
// releases.
std::uint32_t OSSHIPCWaitpost::reset() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCWaitpost_reset;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = checkArea(fn); rc != 0) return rc;
    if (!tp::ResetEvent(m_hEvent)) return eventFailure(fn, ECF_FN_ResetEvent, 10, nullptr);
    return 0;
  });
}

// Leaves the area's state alone, so other processes keep working on it. If closing fails, the
// members are kept.
std::uint32_t OSSHIPCWaitpost::close() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCWaitpost_close;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = checkArea(fn); rc != 0) return rc;
    if (!tp::CloseHandle(m_hEvent)) return eventFailure(fn, ECF_FN_CloseHandle, 10, nullptr);
    clearMembers();
    return 0;
  });
}

// Clears the area even when closing the handle failed and returns that error. Other processes'
// objects then refuse every call with ECF_WAITPOST_NOT_INITIALIZED, though their own event handles
// stay open.
std::uint32_t OSSHIPCWaitpost::destroy() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCWaitpost_destroy;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = checkArea(fn); rc != 0) return rc;
    std::uint32_t rc = 0;
    if (!tp::CloseHandle(m_hEvent)) rc = eventFailure(fn, ECF_FN_CloseHandle, 10, nullptr);
    m_pArea->noLatch = 0;
    __atomic_store_n(&m_pArea->state, 0u, __ATOMIC_RELEASE);  // no longer initialised, for anyone
    clearMembers();
    return rc;
  });
}
