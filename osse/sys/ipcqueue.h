// Inter-process queues: OSSHIPCQueue, a byte-stream message queue in a shared segment, paced by
// two semaphores, named by the three identifiers of ossIPCGetQueResID (osse/sys/ipcmemory.h).
//
//     OSSIPCQueueCreateParam create;             // stamped
//     ossIPCGetQueResID(&key, &create.queResID);
//     create.capacity = 4096;
//     OSSHIPCQueue queue;
//     queue.create(&create);                     // or, elsewhere: queue.attach(&queResID)
//     queue.put(bytes, length);                  // returns once the whole message is in
//     queue.get(buffer, size, &length, 100);     // waits up to 100 ms for a message
//     queue.detach();                            // the last holder's detach removes it all
//
// The segment, byte for byte (OSSIPCQueueHeader):
//
//     0  put latch      held by a writer for a whole put        (one-byte latch)
//     1  get latch      held by a reader for a whole get        (one-byte latch)
//     2  state latch    guards the offsets and flags, for single steps
//     3  padding
//     4  capacity       bytes in the data area (u32)
//     8  write offset   (u32)
//    12  read offset    (u32)
//    16  writer waiting a writer sleeps on the space semaphore
//    17  reader waiting a reader sleeps on the data semaphore
//    18  not empty
//    19  padding
//    20  data area      capacity bytes: messages as a 4-byte length (this machine's byte order)
//                       and the bytes, each piece padded to a multiple of 4
//
// After the data area, at the next multiple of 8, this port adds a recovery record
// (OSSIPCQueueRecovery) that the layout above leaves no room for: who holds each latch, the
// stream positions behind the two offsets, and the message each side is in the middle of. It is
// what lets the queue survive a killed peer:
//
//   - The latches are owned latches (osse/sys/ipclatch.h): the one-byte latches above are kept in
//     step, but taking one is the compare-and-swap of its owner word, and a process that waits on
//     a latch whose holder died takes it over instead of waiting for ever.
//   - The offsets are the stream positions (64-bit counts of the bytes ever written and read)
//     modulo the capacity; a position is stored in one aligned 8-byte store after the piece it
//     covers is in place, so a state-latch holder that dies leaves the positions true, and the
//     taker rebuilds the offsets and the not-empty flag from them. Each step moves the offsets
//     along with its position, so that no put or get pays for a division.
//   - A writer that dies in the middle of a message: the taker of its put latch removes the part
//     written (the write position goes back to where the message began) when no reader has
//     started on it; when a reader has, the message is marked abandoned and the reader drops
//     what it read and goes on with the next message. A reader in the middle of a message whose
//     writer is gone takes the put latch over itself, never waiting for it.
//   - A reader that dies in the middle of a message: the message is lost (it had been taken), and
//     the taker of the get latch skips the rest of it as it arrives.
//   - A semaphore post lost with a killed peer (it cleared the other side's waiting flag and died
//     before posting) costs at most one wait slice: every sleep on a semaphore lasts at most
//     kQueueWaitSliceMs and is followed by a fresh look at the positions.
// So every message whose put returned is delivered exactly once and whole, in the order of its
// writer, unless the reader that took it was killed; nothing waits for ever on a dead process.
//
// Deliberate differences from the queue as it was first designed, each a sound behaviour in
// place of a fault:
//   - ECF_QUE_MSG_TOO_BIG leaves the message's length unread: the queue stays at the message's
//     start, and a get with a buffer large enough reads it whole (the next get never reads
//     message bytes as a length).
//   - Once a get has read a message's length it finishes that message, waiting without its time
//     limit (the rest is on its way from a live writer, or its writer is found dead and the
//     message dropped): a time-out in the middle of a message would leave the queue inside it.
//   - flush() drops the message a writer is in the middle of (that writer stops writing it and
//     its put returns 0, its message flushed with the rest) and the message a reader is in the
//     middle of (the reader goes on with the next); continuing them would put message bytes where
//     a length belongs.
//   - A put also wakes a sleeping reader after the length, so that an empty message is seen.
//   - The waiting flag is cleared under the state latch as designed, but the semaphore is posted
//     just after the state latch is let go: a side woken while the latch is still held would
//     find it held and sleep a second time.
//   - A put whose whole message fits into the free space, while no writer is in the middle of a
//     message, is made in one step under the state latch alone, without the put latch; a get
//     that finds a whole message that fits its buffer, while no reader is in the middle of one,
//     likewise without the get latch. Holding the state latch for the whole message excludes
//     every other writer's and reader's step just as the put and get latches would, and the
//     message goes in (or out) with one move of its position, so a side killed on the way leaves
//     none of it. A writer or reader in the middle of a message has recorded it (putEnd, getEnd)
//     under the state latch, which sends the others the long way, behind its latch. Taking one
//     latch instead of two halves what an uncontended put and get cost; the put and get latch
//     bytes then stay 0 through such a put or get.
//   - Before a side announces that it sleeps, it watches the other side's position briefly
//     without the state latch (kQueueSpinMaxNs below).
//   - A failed attach releases what it had attached; a failed create as well.
//   - create lays the header out before it creates the semaphores (a peer attaches only once all
//     three objects exist, so it never meets a header being laid out), and takes each semaphore's
//     first unit with a test rather than a wait (a peer that attached the moment the semaphore
//     appeared may have taken it, which leaves the same 0 and must not block the creator).
//
// Objects carry no locks of their own; one thread uses an OSSHIPCQueue at a time, any number of
// objects (in any processes) use one queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "osse/sys/ipcmemory.h"
#include "osse/sys/ipcsemaphore.h"
#include "osse/sys/latch.h"

struct OSSIPCQueueHeader {
  OSSLatch putLatch;
  OSSLatch getLatch;
  OSSLatch stateLatch;
  std::uint8_t padding1;
  std::uint32_t capacity;
  std::uint32_t writeOffset;
  std::uint32_t readOffset;
  std::uint8_t writerWaiting;
  std::uint8_t readerWaiting;
  std::uint8_t notEmpty;
  std::uint8_t padding2;
};
static_assert(sizeof(OSSIPCQueueHeader) == 20);
static_assert(offsetof(OSSIPCQueueHeader, putLatch) == 0);
static_assert(offsetof(OSSIPCQueueHeader, getLatch) == 1);
static_assert(offsetof(OSSIPCQueueHeader, stateLatch) == 2);
static_assert(offsetof(OSSIPCQueueHeader, capacity) == 4);
static_assert(offsetof(OSSIPCQueueHeader, writeOffset) == 8);
static_assert(offsetof(OSSIPCQueueHeader, readOffset) == 12);
static_assert(offsetof(OSSIPCQueueHeader, writerWaiting) == 16);
static_assert(offsetof(OSSIPCQueueHeader, readerWaiting) == 17);
static_assert(offsetof(OSSIPCQueueHeader, notEmpty) == 18);
inline constexpr std::uint32_t OSS_IPC_QUEUE_DATA_OFFSET = 20;

inline constexpr std::uint64_t OSS_IPC_QUEUE_NO_POSITION = ~std::uint64_t {0};

// The port's recovery record, after the data area (see above).
struct OSSIPCQueueRecovery {
  std::uint32_t putOwner;     // owner words of the three latches
  std::uint32_t getOwner;
  std::uint32_t stateOwner;
  std::uint32_t flushCount;   // flushes so far: a writer in the middle of a message stops
  std::uint64_t writePos;     // bytes ever written (pieces padded); the write offset is this mod capacity
  std::uint64_t readPos;      // bytes ever read; the read offset is this mod capacity
  std::uint64_t putStart;     // the message the put-latch holder is writing: its length's position,
  std::uint64_t putEnd;       // and the position after it; putEnd 0: none
  std::uint64_t getStart;     // the message the get-latch holder is reading, likewise
  std::uint64_t getEnd;
  std::uint64_t abandonedAt;  // start of a message a reader must drop, or OSS_IPC_QUEUE_NO_POSITION
  std::uint64_t skipUntil;    // the rest of a dead reader's message ends here (0: nothing to skip)
};
static_assert(sizeof(OSSIPCQueueRecovery) == 80);

// Every sleep on a queue semaphore lasts at most this long before the positions are looked at
// again (a post lost with a killed peer costs no more).
inline constexpr std::int32_t kQueueWaitSliceMs = 50;

// Before a side announces that it sleeps, it watches the other side's position for a moment
// without the state latch: when the other side is running on another processor (a reply on its
// way, a reader emptying the queue), the wait ends without either side entering the kernel. The
// watch lasts kQueueSpinMaxNs at first; each watch that ends in a sleep halves it (down to
// kQueueSpinMinNs), each that pays off doubles it again, so a side whose peer is seldom running
// (a loaded machine) spends next to nothing on it. No watching on a single processor, where it
// would only keep the other side from running.
inline constexpr std::uint32_t kQueueSpinMaxNs = 20000;
inline constexpr std::uint32_t kQueueSpinMinNs = 250;

struct OSSIPCQueueCreateParam {
  std::uint32_t version = OSS_VERSION_STAMP;
  OSSIPCQueResID queResID = {};  // the segment, the data semaphore, the space semaphore
  std::uint32_t capacity = 0;    // bytes asked for
  const OSSIPCSecurityParam* security = nullptr;
};

// The data area of a queue asked for `capacity` bytes: plus 4 when 4 or less, then up to a
// multiple of 4.
std::uint32_t ossIPCQueueDataSize(std::uint32_t capacity) noexcept;
// The segment of such a queue: header, data area, padding to 8, recovery record.
std::uint32_t ossIPCQueueSegmentSize(std::uint32_t capacity) noexcept;

// The largest message the system allows: the kernel's message-size limit (msgmax, see
// ossGetKernelIPCInfo), 0 when the kernel does not tell.
std::uint32_t ossGetMaxQueueMessageSize() noexcept;

class OSSHIPCQueue {
 public:
  OSSHIPCQueue() noexcept = default;

  std::uint32_t create(const OSSIPCQueueCreateParam* param) noexcept;
  std::uint32_t attach(const OSSIPCQueResID* queResID) noexcept;
  std::uint32_t put(const void* data, std::uint32_t length) noexcept;
  // timeout in milliseconds: 0 does not wait (ECF_QUE_INVALID_MSG_TYPE on an empty queue), -1
  // waits without limit.
  std::uint32_t get(void* buffer, std::uint32_t size, std::uint32_t* length, std::int32_t timeout) noexcept;
  bool hasMessage() noexcept;
  std::uint32_t flush() noexcept;
  std::uint32_t detach() noexcept;
  std::uint32_t destroy() noexcept;
  bool isAttached() const noexcept {
    return m_memory.isAttached() && m_dataSemaphore.isAttached() && m_spaceSemaphore.isAttached();
  }

  OSSHIPCMemory m_memory;
  OSSHIPCSemaphore m_dataSemaphore;
  OSSHIPCSemaphore m_spaceSemaphore;
  OSSIPCQueueHeader* m_pHeader = nullptr;

 private:
  // The recovery record of the segment at m_pHeader (set and cleared with it).
  OSSIPCQueueRecovery* m_pRecovery = nullptr;
  // Posts a step owes, made once the state latch is let go (this object's own, never shared).
  bool m_postData = false;
  bool m_postSpace = false;
  // How long this object watches the other side briefly before it sleeps (see spinFor):
  // nanoseconds, adapted to how often the watch has paid off. This object's own, never shared.
  std::uint32_t m_spinNs = kQueueSpinMaxNs;

  // The steps of put and get, inline in their own unit (only it uses them): a call for each
  // would cost an uncontended put and get as much again as their two latch operations.
  void bindSegment(void* address) noexcept;
  void initializeHeader(std::uint32_t dataSize) noexcept;
  inline std::uint8_t* data() const noexcept;
  inline std::uint32_t freeSpace() const noexcept;
  inline std::uint32_t available() const noexcept;
  inline std::uint32_t advance(std::uint32_t offset, std::uint32_t by) const noexcept;
  inline void takeState() noexcept;
  inline std::uint32_t releaseState() noexcept;
  void deriveHeader() noexcept;
  void recoverWriter() noexcept;
  void recoverReader() noexcept;
  inline std::uint32_t copyIn(std::uint32_t offset, const void* bytes, std::uint32_t count, std::uint32_t padded) noexcept;
  inline std::uint32_t copyOut(std::uint32_t offset, void* bytes, std::uint32_t count) const noexcept;
  inline void publishWrite(std::uint32_t padded, std::uint32_t offset) noexcept;
  inline void publishRead(std::uint32_t padded, std::uint32_t offset) noexcept;
  inline void writeBytes(const void* bytes, std::uint32_t count, std::uint32_t padded) noexcept;
  inline void readBytes(void* bytes, std::uint32_t count, std::uint32_t padded) noexcept;
  inline bool putAtOnce(const void* message, std::uint32_t length) noexcept;
  inline bool getAtOnce(void* buffer, std::uint32_t size, std::uint32_t* length) noexcept;
  inline std::uint32_t wakeReader(std::uint32_t functionId) noexcept;
  inline std::uint32_t wakeWriter(std::uint32_t functionId) noexcept;
  std::uint32_t spinFor(std::uint32_t functionId, const std::uint64_t* position, bool* moved) noexcept;
  std::uint32_t sleepOn(std::uint32_t functionId, OSSHIPCSemaphore& semaphore, std::uint8_t* waitingFlag,
                        std::int32_t milliseconds) noexcept;
  std::uint32_t waitForData(std::uint32_t functionId, std::int32_t milliseconds, bool midMessage) noexcept;
  std::uint32_t waitForSpace(std::uint32_t functionId) noexcept;
  bool writerIsGone() noexcept;
  std::uint32_t finishAttach(std::uint32_t functionId) noexcept;
};
