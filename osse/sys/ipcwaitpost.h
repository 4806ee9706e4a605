// Wait-post: OSSHIPCWaitpost, an event with an optional block of data handed from the poster to
// the waiter, over an 8-byte area that the caller supplies (normally in a shared segment).
//
//     // creator, area and data block inside a shared segment:
//     OSSIPCWaitpostCreateParam create = {OSS_VERSION_STAMP, area, block, 64, &resID, 0,
//                                         OSS_WAITPOST_AUTO_RESET};
//     OSSHIPCWaitpost waitpost;
//     waitpost.create(&create);
//     // another process, the same area and block in its own view of the segment:
//     OSSIPCWaitpostOpenParam open = {OSS_VERSION_STAMP, area, block, 64, &resID, 0};
//     other.open(&open);
//     other.post(message);                      // copies 64 bytes into the block, sets the event
//     OSSIPCWaitpostWaitParam wait = {OSS_VERSION_STAMP, 100, 0};
//     waitpost.wait(&wait, buffer);             // copies the block out once the event is set
//     waitpost.destroy();                       // the area is no longer initialised anywhere
//
// The area, byte for byte (OSSIPCWaitpostArea): 0 the no-latch byte (1: the block is copied
// without a latch), 1 the one-byte latch guarding the block, 2-3 padding, 4-7 the state bits
// (0x1 the event resets itself after one waiter; 0x2 created with a name; 0x4 without). An area
// is initialised when 0x2 or 0x4 is set; an object on an uninitialised area refuses everything
// with ECF_WAITPOST_NOT_INITIALIZED.
//
// Types: OSS_WAITPOST_MANUAL_RESET (0) stays set until reset(); OSS_WAITPOST_AUTO_RESET (1)
// releases one waiter per post; OSS_WAITPOST_NO_LATCH (2) is type 0 with the block copied
// without the latch (the caller keeps posts and waits apart). With a resource identifier the
// event is named (platform/event.h: it lives while a process holds it); without one it is
// unnamed and reaches only this process.
//
// A killed poster. The latch guards one copy of the block; a live holder keeps it for the time
// of one memory copy. The area has no room to say who holds it, so a dead holder is recognised by
// time: a taker that has waited OSS_WAITPOST_LATCH_LIMIT_MS for the latch takes it over, as the
// latch of a process that died in the middle of its copy. A wrong guess (a holder stopped for
// that long) costs at most a block copied while another copy runs, never a hang. The event
// itself has no owner and abandons nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "osse/sys/ipcmemory.h"
#include "osse/sys/latch.h"
#include "platform/handle.h"

inline constexpr std::uint32_t OSS_WAITPOST_MANUAL_RESET = 0;
inline constexpr std::uint32_t OSS_WAITPOST_AUTO_RESET = 1;
inline constexpr std::uint32_t OSS_WAITPOST_NO_LATCH = 2;

inline constexpr std::uint32_t OSS_WAITPOST_STATE_AUTO_RESET = 0x1;
inline constexpr std::uint32_t OSS_WAITPOST_STATE_NAMED = 0x2;
inline constexpr std::uint32_t OSS_WAITPOST_STATE_UNNAMED = 0x4;

inline constexpr std::uint32_t OSS_WAITPOST_LATCH_LIMIT_MS = 250;

struct OSSIPCWaitpostArea {
  std::uint8_t noLatch;
  OSSLatch latch;
  std::uint8_t padding[2];
  std::uint32_t state;
};
static_assert(sizeof(OSSIPCWaitpostArea) == 8);
static_assert(offsetof(OSSIPCWaitpostArea, noLatch) == 0 && offsetof(OSSIPCWaitpostArea, latch) == 1 &&
              offsetof(OSSIPCWaitpostArea, state) == 4);

struct OSSIPCWaitpostCreateParam {
  std::uint32_t version;
  OSSIPCWaitpostArea* area;
  void* data;               // the data block, or null
  std::uint32_t dataSize;   // 0 exactly when data is null
  const OSSIPCResID* resID; // the event's name, or null for an unnamed event
  std::uint32_t reserved;
  std::uint32_t type;       // OSS_WAITPOST_*
};

struct OSSIPCWaitpostOpenParam {
  std::uint32_t version;
  OSSIPCWaitpostArea* area;
  void* data;
  std::uint32_t dataSize;
  const OSSIPCResID* resID;
  std::uint32_t reserved;
};

struct OSSIPCWaitpostWaitParam {
  std::uint32_t version;
  std::int32_t timeout;  // milliseconds; -1 without limit; 0 only tests
  std::uint32_t reserved;
};

class OSSHIPCWaitpost {
 public:
  OSSHIPCWaitpost() noexcept = default;

  std::uint32_t create(const OSSIPCWaitpostCreateParam* param) noexcept;
  std::uint32_t open(const OSSIPCWaitpostOpenParam* param) noexcept;
  std::uint32_t post(const void* data) noexcept;
  std::uint32_t wait(const OSSIPCWaitpostWaitParam* param, void* buffer) noexcept;
  std::uint32_t reset() noexcept;
  std::uint32_t close() noexcept;
  std::uint32_t destroy() noexcept;

  OSSIPCWaitpostArea* m_pArea = nullptr;
  void* m_pData = nullptr;
  std::uint32_t m_dataSize = 0;
  tarn::platform::HANDLE m_hEvent = tarn::platform::INVALID_HANDLE_VALUE;

 private:
  std::uint32_t checkArea(std::uint32_t functionId) const noexcept;
  void copyBlock(void* to, const void* from) noexcept;
  void clearMembers() noexcept;
};
