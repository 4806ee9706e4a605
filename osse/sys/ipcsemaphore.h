// Inter-process semaphores: OSSHIPCSemaphore, a counting semaphore named by a resource identifier
// (osse/sys/ipcmemory.h), over the platform's named semaphores (platform/semaphore.h).
//
//     OSSIPCSemaphoreCreateParam create(1, 51, 0);     // initial value, two unused numbers
//     create.resID = id;
//     OSSHIPCSemaphore sem;
//     sem.create(&create);                             // ECF_SEM_EXISTS when the name is taken
//     ... another process: other.attach(&id);           ECF_SEM_DOESNT_EXIST when nobody holds it
//     OSSIPCSemaphoreWaitParam wait(-1, 0, 0);         // -1: without limit
//     sem.wait(&wait);                                 // ECF_TIMEOUT when the time ran out
//     sem.post();
//     sem.detach();                                    // the last holder's detach removes it
//
// The maximum count is 32767. A semaphore lives while any process holds it; a process killed
// while it held one leaves nothing that blocks a later create, and abandons nothing (a
// semaphore has no owner, so ECF_SEM_WAIT_ABANDONED never comes back on this platform).
//
// One difference of the port, by design: attaching to a name that nobody holds returns
// ECF_SEM_DOESNT_EXIST (the Windows error 2 is in the log record), where the error mapping
// alone would say ECF_FILE_DOESNT_EXIST; the semaphore's own code is what the queue's attach
// turns into ECF_QUE_DOESNT_EXIST, and what a caller expects of a semaphore.
#pragma once

#include <cstdint>

#include "osse/sys/ipcmemory.h"
#include "platform/handle.h"

inline constexpr std::int32_t OSS_IPC_SEM_MAX_COUNT = 0x7FFF;

struct OSSIPCSemaphoreCreateParam {
  explicit OSSIPCSemaphoreCreateParam(std::uint32_t initial = 0, std::uint32_t unused1 = 0,
                                      std::uint32_t unused2 = 0) noexcept
      : initialValue(initial), reserved1(unused1), reserved2(unused2) {}
  std::uint32_t version = OSS_VERSION_STAMP;
  OSSIPCResID resID = {};
  std::uint32_t initialValue;
  std::uint32_t reserved1;  // not used on this platform
  std::uint32_t reserved2;  // not used on this platform
  const OSSIPCSecurityParam* security = nullptr;  // carried along
};

struct OSSIPCSemaphoreWaitParam {
  explicit OSSIPCSemaphoreWaitParam(std::int32_t milliseconds = -1, std::uint32_t unused1 = 0,
                                    std::uint32_t unused2 = 0) noexcept
      : timeout(milliseconds), reserved1(unused1), reserved2(unused2) {}
  std::uint32_t version = OSS_VERSION_STAMP;
  std::int32_t timeout;  // milliseconds; -1 without limit; 0 only tests
  std::uint32_t reserved1;
  std::uint32_t reserved2;
};

class OSSHIPCSemaphore {
 public:
  OSSHIPCSemaphore() noexcept = default;

  std::uint32_t create(const OSSIPCSemaphoreCreateParam* param) noexcept;
  std::uint32_t attach(const OSSIPCResID* resID) noexcept;
  std::uint32_t wait(const OSSIPCSemaphoreWaitParam* param) noexcept;
  std::uint32_t post() noexcept;
  std::uint32_t detach() noexcept;
  std::uint32_t destroy() noexcept;  // the same as detach on this platform
  bool isAttached() const noexcept { return m_hSemaphore != tarn::platform::INVALID_HANDLE_VALUE; }
  std::uint32_t authorize(const OSSIPCSecurityParam* param) noexcept;

  tarn::platform::HANDLE m_hSemaphore = tarn::platform::INVALID_HANDLE_VALUE;

 private:
  std::uint32_t close(std::uint32_t functionId) noexcept;
};
