// Inter-process queues. See ipcqueue.h for the layout and for how a killed peer is survived.
#include "osse/sys/ipcqueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/sys/fsinternal.h"
#include "osse/sys/ipclatch.h"
#include "osse/sys/sysinfo.h"

namespace fs = tarn::osse::fs;

namespace {

constexpr std::uint32_t pad4(std::uint32_t n) noexcept { return (n + 3u) & ~3u; }

// The bytes a message of `length` takes in the queue: its length word and its text padded to 4.
// In 64 bits: a length within 3 of 4 GiB pads past 32 bits (a long put streams such a message).
constexpr std::uint64_t messageSpan(std::uint32_t length) noexcept {
  return 4 + ((std::uint64_t {length} + 3) & ~std::uint64_t {3});
}
static_assert(messageSpan(0) == 4 && messageSpan(5) == 12 && messageSpan(0xFFFFFFFFu) == 0x100000004ull);

// The queue's semaphores start at 1 and are taken once by their creator.
constexpr std::uint32_t kSemaphoreInitial = 1;
constexpr std::uint32_t kSemaphoreUnused = 51;

std::int64_t nowMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::uint32_t ossIPCQueueDataSize(std::uint32_t capacity) noexcept {
  return pad4(capacity <= 4 ? capacity + 4 : capacity);
}

std::uint32_t ossIPCQueueSegmentSize(std::uint32_t capacity) noexcept {
  const std::uint32_t end = OSS_IPC_QUEUE_DATA_OFFSET + ossIPCQueueDataSize(capacity);
  return ((end + 7u) & ~7u) + static_cast<std::uint32_t>(sizeof(OSSIPCQueueRecovery));
}

std::uint32_t ossGetMaxQueueMessageSize() noexcept {
  // The kernel's limit on a message (msgmax of the kernel's inter-process limits), asked until it
  // answers and then remembered: it changes only when an administrator sets it.
  static std::atomic<std::uint32_t> remembered{0};
  return fs::traced(ECF_FN_ossGetMaxQueueMessageSize, [] {
    std::uint32_t size = remembered.load(std::memory_order_relaxed);
    if (size != 0) return size;
    OSSKernelIPCInfo info;
    info.version = OSS_VERSION_STAMP;
    const std::uint32_t rc = ossGetKernelIPCInfo(&info);
    if ((rc == 0 || rc == ECF_PARTIAL_INFO) && info.msgMaxSize.status == 0) size = info.msgMaxSize.value;
    remembered.store(size, std::memory_order_relaxed);
    return size;
  });
}

// ---------------------------------------------------------------------------------------------
// Layout helpers. All of them run under the state latch.
// ---------------------------------------------------------------------------------------------

void OSSHIPCQueue::bindSegment(void* address) noexcept {
  m_pHeader = static_cast<OSSIPCQueueHeader*>(address);
  if (m_pHeader == nullptr) {
    m_pRecovery = nullptr;
    return;
  }
  const std::uint32_t end = OSS_IPC_QUEUE_DATA_OFFSET + m_pHeader->capacity;
  m_pRecovery = reinterpret_cast<OSSIPCQueueRecovery*>(static_cast<std::uint8_t*>(address) + ((end + 7u) & ~7u));
}

inline std::uint8_t* OSSHIPCQueue::data() const noexcept {
  return reinterpret_cast<std::uint8_t*>(m_pHeader) + OSS_IPC_QUEUE_DATA_OFFSET;
}

inline std::uint32_t OSSHIPCQueue::available() const noexcept {
  return static_cast<std::uint32_t>(m_pRecovery->writePos - m_pRecovery->readPos);
}

inline std::uint32_t OSSHIPCQueue::freeSpace() const noexcept { return m_pHeader->capacity - available(); }

// An offset moved on by at most the capacity, wrapping at the end of the data area.
inline std::uint32_t OSSHIPCQueue::advance(std::uint32_t offset, std::uint32_t by) const noexcept {
  const std::uint32_t moved = offset + by;
  return moved >= m_pHeader->capacity ? moved - m_pHeader->capacity : moved;
}

// The offsets and the flag, from the positions: after a state-latch holder died, and after a
// flush or a repair moved the positions. Every other step moves the offsets along with the
// positions (publishWrite, publishRead), which keeps them equal to the positions modulo the
// capacity without a division on every put and get.
void OSSHIPCQueue::deriveHeader() noexcept {
  const OSSIPCQueueRecovery* r = m_pRecovery;
  m_pHeader->writeOffset = static_cast<std::uint32_t>(r->writePos % m_pHeader->capacity);
  m_pHeader->readOffset = static_cast<std::uint32_t>(r->readPos % m_pHeader->capacity);
  m_pHeader->notEmpty = r->writePos != r->readPos ? 1 : 0;
}

inline void OSSHIPCQueue::takeState() noexcept {
  if (ossOwnedLatchGet(&m_pRecovery->stateOwner, &m_pHeader->stateLatch) == OSSOwnedLatchTaken::FromDead)
    deriveHeader();  // its holder died between a position and the offsets
}

// Lets go of the state, then posts what the step owes: a side woken while the state is still held
// would only find it held and sleep again.
inline std::uint32_t OSSHIPCQueue::releaseState() noexcept {
  ossOwnedLatchRelease(&m_pRecovery->stateOwner, &m_pHeader->stateLatch);
  std::uint32_t rc = 0;
  if (__builtin_expect(m_postData, 0)) {
    m_postData = false;
    rc = m_dataSemaphore.post();
  }
  if (__builtin_expect(m_postSpace, 0)) {
    m_postSpace = false;
    if (const std::uint32_t space = m_spaceSemaphore.post(); rc == 0) rc = space;
  }
  return rc;
}

// Copies `count` bytes in at `offset`, then zeros up to `padded`, wrapping at the end; returns
// the offset after them. Nothing is published: a reader sees the bytes once publishWrite moves
// the write position past them.
inline std::uint32_t OSSHIPCQueue::copyIn(std::uint32_t offset, const void* bytes, std::uint32_t count,
                                   std::uint32_t padded) noexcept {
  const std::uint32_t capacity = m_pHeader->capacity;
  const std::uint32_t first = std::min(padded, capacity - offset);
  std::uint8_t* area = data();
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  const std::uint32_t firstCopy = std::min(count, first);
  if (firstCopy != 0) std::memcpy(area + offset, from, firstCopy);
  std::memset(area + offset + firstCopy, 0, first - firstCopy);
  if (padded > first) {
    const std::uint32_t rest = padded - first;
    const std::uint32_t restCopy = count - firstCopy;
    if (restCopy != 0) std::memcpy(area, from + firstCopy, restCopy);
    std::memset(area + restCopy, 0, rest - restCopy);
  }
  return advance(offset, padded);
}

// Copies `count` bytes out from `offset` (to nowhere when `bytes` is null), wrapping at the end;
// returns the offset after them.
inline std::uint32_t OSSHIPCQueue::copyOut(std::uint32_t offset, void* bytes, std::uint32_t count) const noexcept {
  const std::uint32_t first = std::min(count, m_pHeader->capacity - offset);
  auto* to = static_cast<std::uint8_t*>(bytes);
  if (to != nullptr && count != 0) {
    std::memcpy(to, data() + offset, first);
    std::memcpy(to + first, data(), count - first);
  }
  return advance(offset, count);
}

// The write position moves past `padded` bytes now in place, in one aligned 8-byte store (a
// holder killed before it leaves the bytes unwritten, after it leaves them written); the header
// follows.
inline void OSSHIPCQueue::publishWrite(std::uint32_t padded, std::uint32_t offset) noexcept {
  OSSIPCQueueRecovery* r = m_pRecovery;
  __atomic_store_n(&r->writePos, r->writePos + padded, __ATOMIC_RELEASE);
  m_pHeader->writeOffset = offset;
  m_pHeader->notEmpty = r->writePos != r->readPos ? 1 : 0;
}

inline void OSSHIPCQueue::publishRead(std::uint32_t padded, std::uint32_t offset) noexcept {
  OSSIPCQueueRecovery* r = m_pRecovery;
  __atomic_store_n(&r->readPos, r->readPos + padded, __ATOMIC_RELEASE);
  m_pHeader->readOffset = offset;
  m_pHeader->notEmpty = r->writePos != r->readPos ? 1 : 0;
}

inline void OSSHIPCQueue::writeBytes(const void* bytes, std::uint32_t count, std::uint32_t padded) noexcept {
  publishWrite(padded, copyIn(m_pHeader->writeOffset, bytes, count, padded));
}

inline void OSSHIPCQueue::readBytes(void* bytes, std::uint32_t count, std::uint32_t padded) noexcept {
  copyOut(m_pHeader->readOffset, bytes, count);
  publishRead(padded, advance(m_pHeader->readOffset, padded));
}

// A put in one step, under the state latch alone, when no writer is in the middle of a message
// and the whole message (length, bytes, padding) fits into the free space: the usual case, which
// then costs one take and one release of a latch. The message is published with one move of the
// write position, so a writer killed on the way leaves none of it. Writers still never
// interleave: a writer in the middle of a message has recorded it (putEnd) under the state latch,
// which sends this writer the long way, behind the put latch; and while this writer holds the
// state latch no other writer takes a step. False, with nothing written, when the long way it is.
inline bool OSSHIPCQueue::putAtOnce(const void* message, std::uint32_t length) noexcept {
  const std::uint64_t need = messageSpan(length);
  if (m_pRecovery->putEnd != 0 || need > freeSpace()) return false;
  const std::uint32_t offset = m_pHeader->writeOffset;
  std::memcpy(data() + offset, &length, 4);  // lengths never wrap: 4-aligned in a 4-multiple
  publishWrite(static_cast<std::uint32_t>(need),
               copyIn(advance(offset, 4), message, length, static_cast<std::uint32_t>(need - 4)));
  wakeReader(ECF_FN_OSSHIPCQueue_put);
  return true;
}

// A get in one step, under the state latch alone, when no reader is in the middle of a message
// (or of skipping what a killed reader left) and the whole next message is present and fits the
// buffer. Published with one move of the read position, so a reader killed on the way takes
// nothing. Everything else (an empty queue, a message still arriving, one too big) goes the long
// way, behind the get latch.
inline bool OSSHIPCQueue::getAtOnce(void* buffer, std::uint32_t size, std::uint32_t* length) noexcept {
  const OSSIPCQueueRecovery* r = m_pRecovery;
  const std::uint32_t present = available();
  if (r->getEnd != 0 || r->skipUntil > r->readPos || present < 4) return false;
  const std::uint32_t offset = m_pHeader->readOffset;
  std::uint32_t messageLength = 0;
  std::memcpy(&messageLength, data() + offset, 4);  // lengths never wrap
  const std::uint64_t need = messageSpan(messageLength);
  if (messageLength > size || need > present) return false;
  copyOut(advance(offset, 4), buffer, messageLength);
  publishRead(static_cast<std::uint32_t>(need), advance(offset, static_cast<std::uint32_t>(need)));
  wakeWriter(ECF_FN_OSSHIPCQueue_get);
  if (length != nullptr) *length = messageLength;
  return true;
}

// The flag is cleared under the state; the post follows when the state is let go.
inline std::uint32_t OSSHIPCQueue::wakeReader(std::uint32_t) noexcept {
  if (m_pHeader->readerWaiting == 0) return 0;
  m_pHeader->readerWaiting = 0;
  m_postData = true;
  return 0;
}

inline std::uint32_t OSSHIPCQueue::wakeWriter(std::uint32_t) noexcept {
  if (m_pHeader->writerWaiting == 0) return 0;
  m_pHeader->writerWaiting = 0;
  m_postSpace = true;
  return 0;
}

// The brief watch before a sleep (see kQueueSpinMaxNs): lets go of the state, watches `position`
// (the other side's) and the flush count for at most m_spinNs, and takes the state again.
// *moved tells whether either changed, in which case the caller looks again rather than sleeps.
// A failed post owed by the state's release returns its code with the state latch not held.
std::uint32_t OSSHIPCQueue::spinFor(std::uint32_t functionId, const std::uint64_t* position, bool* moved) noexcept {
  *moved = false;
  OSSSpinTune tune {};
  OSSLatch::getSpinCounts(tune);  // start-up's judgement: no spinning on one processor
  if (tune.spinCount == 0) return 0;
  const std::uint64_t seen = *position;
  const std::uint32_t flushes = m_pRecovery->flushCount;
  if (const std::uint32_t posted = releaseState(); posted != 0) return fs::failed(functionId, 60, posted);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t round = 1;; ++round) {
    if (__atomic_load_n(position, __ATOMIC_ACQUIRE) != seen ||
        __atomic_load_n(&m_pRecovery->flushCount, __ATOMIC_RELAXED) != flushes) {
      *moved = true;
      break;
    }
    __builtin_ia32_pause();
    if (round % 16 == 0 && std::chrono::steady_clock::now() - start > std::chrono::nanoseconds(m_spinNs)) break;
  }
  m_spinNs = *moved ? std::min(m_spinNs * 2, kQueueSpinMaxNs) : std::max(m_spinNs / 2, kQueueSpinMinNs);
  takeState();
  // The other side may have made its step between the last look and this take of the state
  // latch (it held the latch while the watch ran out): it saw no announcement and posts nothing,
  // so what it did must be seen here, or this side would sleep with the step already made.
  *moved = *moved || *position != seen || m_pRecovery->flushCount != flushes;
  return 0;
}

// Announces this side as waiting, lets go of the state, sleeps one slice (or less) on the
// semaphore and takes the state again. A time-out is not a failure: the caller looks again. A
// failed wait returns its code with the state latch not held.
std::uint32_t OSSHIPCQueue::sleepOn(std::uint32_t functionId, OSSHIPCSemaphore& semaphore, std::uint8_t* waitingFlag,
                                    std::int32_t milliseconds) noexcept {
  *waitingFlag = 1;
  if (const std::uint32_t posted = releaseState(); posted != 0) return fs::failed(functionId, 60, posted);
  const OSSIPCSemaphoreWaitParam wait(milliseconds < 0 || milliseconds > kQueueWaitSliceMs ? kQueueWaitSliceMs
                                                                                        : milliseconds);
  const std::uint32_t rc = semaphore.wait(&wait);
  if (rc != 0 && rc != ECF_TIMEOUT) {
    const std::uint32_t handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(semaphore.m_hSemaphore));
    ossLogRC(nullptr, functionId, ECF_FN_OSSHIPCSemaphore_wait, rc, rc, 80, fs::kErrorLevel, 1, &handle, 4u,
             OSS_LOG_TYPE_HEX);
    return fs::failed(functionId, 80, rc);
  }
  takeState();
  return 0;
}

// A reader's wait for bytes: the brief watch, then (in the middle of a message, whose writer may
// have died) the question whether the writer lives, then a sleep of at most `milliseconds`. 0
// with the state held, the caller looks again; or a failure with it not held.
std::uint32_t OSSHIPCQueue::waitForData(std::uint32_t functionId, std::int32_t milliseconds, bool midMessage) noexcept {
  bool moved = false;
  if (const std::uint32_t rc = spinFor(functionId, &m_pRecovery->writePos, &moved); rc != 0 || moved) return rc;
  if (midMessage && writerIsGone()) return 0;
  return sleepOn(functionId, m_dataSemaphore, &m_pHeader->readerWaiting, milliseconds);
}

// A writer's wait for space, likewise (a reader that died leaves its latch to the next reader,
// never to a writer).
std::uint32_t OSSHIPCQueue::waitForSpace(std::uint32_t functionId) noexcept {
  bool moved = false;
  if (const std::uint32_t rc = spinFor(functionId, &m_pRecovery->readPos, &moved); rc != 0 || moved) return rc;
  return sleepOn(functionId, m_spaceSemaphore, &m_pHeader->writerWaiting, -1);
}

// Under the state latch: the writer whose message the reader is in the middle of is gone. The
// reader takes the put latch over without waiting for it and repairs like any writer would.
bool OSSHIPCQueue::writerIsGone() noexcept {
  OSSIPCQueueRecovery* r = m_pRecovery;
  const std::uint32_t owner = __atomic_load_n(&r->putOwner, __ATOMIC_RELAXED) & ~kOwnedLatchWaiters;
  if (owner == 0 || !ossProcessIsGone(owner)) return false;
  releaseState();
  const bool took = ossOwnedLatchTakeOverIfDead(&r->putOwner, &m_pHeader->putLatch);
  if (took) {
    recoverWriter();
    ossOwnedLatchRelease(&r->putOwner, &m_pHeader->putLatch);
  }
  takeState();
  return took;
}

// The put latch was taken from a dead writer: what it left of its message goes.
void OSSHIPCQueue::recoverWriter() noexcept {
  takeState();
  OSSIPCQueueRecovery* r = m_pRecovery;
  if (r->putEnd != 0 && r->writePos < r->putEnd) {
    if (r->readPos <= r->putStart) {
      __atomic_store_n(&r->writePos, r->putStart, __ATOMIC_RELEASE);  // nobody has read any of it
    } else {
      r->abandonedAt = r->putStart;  // a reader is on it: it drops what it read
      __atomic_store_n(&r->writePos, r->readPos, __ATOMIC_RELEASE);
    }
    if (r->skipUntil > r->writePos) r->skipUntil = 0;
    deriveHeader();
    wakeReader(ECF_FN_OSSHIPCQueue_put);
  }
  r->putEnd = 0;
  releaseState();
}

// The get latch was taken from a dead reader: the rest of the message it had taken is skipped.
void OSSHIPCQueue::recoverReader() noexcept {
  takeState();
  OSSIPCQueueRecovery* r = m_pRecovery;
  if (r->getEnd != 0) {
    if (r->abandonedAt == r->getStart)
      r->abandonedAt = OSS_IPC_QUEUE_NO_POSITION;  // its writer's remains are gone already
    else if (r->readPos > r->getStart)
      r->skipUntil = r->getEnd;
    r->getEnd = 0;
  }
  releaseState();
}

// ---------------------------------------------------------------------------------------------
// Creation and attachment
// ---------------------------------------------------------------------------------------------

// The header and the recovery record of a new segment. The capacity goes in last: a header whose
// capacity is 0 is not laid out yet.
void OSSHIPCQueue::initializeHeader(std::uint32_t dataSize) noexcept {
  m_pHeader = static_cast<OSSIPCQueueHeader*>(m_memory.m_pAddress);
  m_pHeader->putLatch.init();
  m_pHeader->getLatch.init();
  m_pHeader->stateLatch.init();
  m_pHeader->writeOffset = 0;
  m_pHeader->readOffset = 0;
  m_pHeader->writerWaiting = 0;
  m_pHeader->readerWaiting = 0;
  m_pHeader->notEmpty = 0;
  const std::uint32_t end = OSS_IPC_QUEUE_DATA_OFFSET + dataSize;
  auto* r = reinterpret_cast<OSSIPCQueueRecovery*>(reinterpret_cast<std::uint8_t*>(m_pHeader) + ((end + 7u) & ~7u));
  *r = OSSIPCQueueRecovery {};
  r->abandonedAt = OSS_IPC_QUEUE_NO_POSITION;
  __atomic_store_n(&m_pHeader->capacity, dataSize, __ATOMIC_RELEASE);
  bindSegment(m_pHeader);
}

std::uint32_t OSSHIPCQueue::create(const OSSIPCQueueCreateParam* param) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCQueue_create;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    const std::uint32_t dataSize = ossIPCQueueDataSize(param->capacity);
    OSSIPCMemoryCreateParam segment {};
    segment.version = OSS_VERSION_STAMP;
    segment.resID = param->queResID.resID[0];
    segment.size = ossIPCQueueSegmentSize(param->capacity);
    segment.security = param->security;
    std::uint32_t rc = m_memory.create(&segment);
    std::uint32_t probe = 10;
    // The header is ready before the semaphores exist: an attach needs all three objects, so it
    // never meets a header that is still being laid out.
    if (rc == 0) initializeHeader(dataSize);
    OSSIPCSemaphoreCreateParam semaphore(kSemaphoreInitial, kSemaphoreUnused, 0);
    semaphore.security = param->security;
    if (rc == 0) {
      semaphore.resID = param->queResID.resID[1];
      probe = 20;
      rc = m_dataSemaphore.create(&semaphore);
    }
    if (rc == 0) {
      semaphore.resID = param->queResID.resID[2];
      probe = 30;
      rc = m_spaceSemaphore.create(&semaphore);
    }
    // Each semaphore is taken once, so that both stand at 0. Only tested, never waited for: a peer
    // that attached the moment the semaphore appeared may have taken the unit already, which
    // leaves the same 0.
    const OSSIPCSemaphoreWaitParam test(0);
    if (rc == 0 && (rc = m_dataSemaphore.wait(&test)) == ECF_TIMEOUT) rc = 0;
    if (rc == 0 && (rc = m_spaceSemaphore.wait(&test)) == ECF_TIMEOUT) rc = 0;
    if (rc != 0) {
      ossLogRC(nullptr, fn, fn, rc, rc, probe, fs::kErrorLevel, 1, &param->capacity, 4u, OSS_LOG_TYPE_UNSIGNED);
      // What was made goes again: nothing else holds it yet.
      if (m_spaceSemaphore.isAttached()) m_spaceSemaphore.destroy();
      if (m_dataSemaphore.isAttached()) m_dataSemaphore.destroy();
      if (m_memory.isAttached()) m_memory.destroy();
      bindSegment(nullptr);
      return fs::failed(fn, probe, rc);
    }
    return 0;
  });
}

std::uint32_t OSSHIPCQueue::attach(const OSSIPCQueResID* queResID) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCQueue_attach;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (queResID == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    std::uint32_t rc = m_memory.attach(&queResID->resID[0], nullptr);
    std::uint32_t probe = 10;
    if (rc == ECF_MEM_DOESNT_EXIST) rc = ECF_QUE_DOESNT_EXIST;
    if (rc == 0) {
      probe = 20;
      rc = m_dataSemaphore.attach(&queResID->resID[1]);
    }
    if (rc == 0) {
      probe = 30;
      rc = m_spaceSemaphore.attach(&queResID->resID[2]);
    }
    if (rc == ECF_SEM_DOESNT_EXIST) rc = ECF_QUE_DOESNT_EXIST;
    // A creator that died before it laid the header out leaves a queue that never existed.
    if (rc == 0 && __atomic_load_n(&static_cast<OSSIPCQueueHeader*>(m_memory.m_pAddress)->capacity,
                                   __ATOMIC_ACQUIRE) == 0) {
      probe = 40;
      rc = ECF_QUE_DOESNT_EXIST;
    }
    if (rc != 0) {
      ossLogRC(nullptr, fn, fn, rc, rc, probe, fs::kErrorLevel, 1, queResID->resID[0].name,
               static_cast<std::uint32_t>(std::strlen(queResID->resID[0].name)), OSS_LOG_TYPE_STRING);
      if (m_spaceSemaphore.isAttached()) m_spaceSemaphore.detach();
      if (m_dataSemaphore.isAttached()) m_dataSemaphore.detach();
      if (m_memory.isAttached()) m_memory.detach();
      return fs::failed(fn, probe, rc);
    }
    bindSegment(m_memory.m_pAddress);
    return 0;
  });
}

// ---------------------------------------------------------------------------------------------
// put and get
// ---------------------------------------------------------------------------------------------

std::uint32_t OSSHIPCQueue::put(const void* message, std::uint32_t length) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCQueue_put;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (m_pHeader == nullptr || (message == nullptr && length != 0))
      return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    OSSIPCQueueRecovery* r = m_pRecovery;
    takeState();
    if (putAtOnce(message, length)) {
      const std::uint32_t posted = releaseState();
      return posted == 0 ? 0 : fs::failed(fn, 60, posted);
    }
    // The long way: the put latch for the whole message, the state latch for each step.
    if (const std::uint32_t posted = releaseState(); posted != 0) return fs::failed(fn, 60, posted);
    if (ossOwnedLatchGet(&r->putOwner, &m_pHeader->putLatch) == OSSOwnedLatchTaken::FromDead) recoverWriter();
    takeState();
    const std::uint32_t flushes = r->flushCount;
    r->putStart = r->writePos;
    r->putEnd = r->writePos + messageSpan(length);
    std::uint32_t rc = 0;
    bool stateHeld = true;
    bool flushed = false;
    while (rc == 0 && freeSpace() < 4) {
      rc = waitForSpace(fn);
      stateHeld = rc == 0;
      flushed = stateHeld && r->flushCount != flushes;
      if (flushed) break;
    }
    if (rc == 0 && !flushed) {
      writeBytes(&length, 4, 4);
      rc = wakeReader(fn);
    }
    const auto* from = static_cast<const std::uint8_t*>(message);
    std::uint32_t remaining = length;
    while (rc == 0 && !flushed && remaining > 0) {
      if (freeSpace() == 0) {
        rc = waitForSpace(fn);
        stateHeld = rc == 0;
        flushed = stateHeld && r->flushCount != flushes;  // the rest of this message goes too
        continue;
      }
      const std::uint32_t piece = std::min(remaining, freeSpace());
      writeBytes(from, piece, pad4(piece));
      from += piece;
      remaining -= piece;
      rc = wakeReader(fn);
    }
    if (rc != 0) {
      ossLogRC(nullptr, fn, fn, rc, rc, 90, fs::kErrorLevel, 1, message, std::min(length, 64u), OSS_LOG_TYPE_DUMP);
      fs::traceError(fn, 90, rc);
    }
    if (!stateHeld) takeState();  // the message's record is cleared under the state in any case
    r->putEnd = 0;
    if (const std::uint32_t posted = releaseState(); rc == 0 && posted != 0) rc = fs::failed(fn, 60, posted);
    ossOwnedLatchRelease(&r->putOwner, &m_pHeader->putLatch);
    return rc;
  });
}

std::uint32_t OSSHIPCQueue::get(void* buffer, std::uint32_t size, std::uint32_t* length, std::int32_t timeout) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCQueue_get;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (m_pHeader == nullptr || (buffer == nullptr && size != 0))
      return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    OSSIPCQueueRecovery* r = m_pRecovery;
    takeState();
    if (getAtOnce(buffer, size, length)) {
      const std::uint32_t posted = releaseState();
      return posted == 0 ? 0 : fs::failed(fn, 70, posted);
    }
    // The long way: the get latch for the whole message, the state latch for each step.
    if (const std::uint32_t posted = releaseState(); posted != 0) return fs::failed(fn, 70, posted);
    if (ossOwnedLatchGet(&r->getOwner, &m_pHeader->getLatch) == OSSOwnedLatchTaken::FromDead) recoverReader();
    takeState();
    // The clock is read only when a wait has a limit: a get that finds its message at once does
    // not ask for the time.
    std::int64_t deadline = -1;
    std::uint32_t rc = 0;
    bool stateHeld = true;
    std::uint32_t got = 0;
    for (bool done = false; rc == 0 && !done;) {
      // The rest of a message whose reader was killed: drop it as it arrives.
      while (rc == 0 && r->skipUntil > r->readPos) {
        if (available() == 0) {
          rc = waitForData(fn, kQueueWaitSliceMs, true);
          stateHeld = rc == 0;
          continue;
        }
        const auto skip = static_cast<std::uint32_t>(std::min<std::uint64_t>(available(), r->skipUntil - r->readPos));
        readBytes(nullptr, 0, skip);
        rc = wakeWriter(fn);
      }
      if (rc == 0 && r->skipUntil <= r->readPos) r->skipUntil = 0;
      // A message, within the time limit.
      while (rc == 0 && available() == 0) {
        if (timeout == 0) {
          rc = ECF_QUE_INVALID_MSG_TYPE;
          fs::traceError(fn, 10, rc);
          break;
        }
        if (timeout > 0 && deadline < 0) deadline = nowMs() + timeout;
        const std::int64_t left = deadline < 0 ? kQueueWaitSliceMs : deadline - nowMs();
        if (left <= 0) {
          rc = ECF_TIMEOUT;
          ossLog(nullptr, fn, rc, 20, fs::kErrorLevel, 1, &timeout, 4u, OSS_LOG_TYPE_SIGNED);
          fs::traceError(fn, 20, rc);
          break;
        }
        rc = waitForData(fn, static_cast<std::int32_t>(left), false);
        stateHeld = rc == 0;
      }
      if (rc != 0) break;
      std::uint32_t messageLength = 0;
      std::memcpy(&messageLength, data() + m_pHeader->readOffset, 4);  // lengths never wrap: 4-aligned in a 4-multiple
      if (messageLength > size) {
        // Left unread: the queue stays at this message's start.
        rc = ECF_QUE_MSG_TOO_BIG;
        ossLog(nullptr, fn, rc, 30, fs::kErrorLevel, 2, &messageLength, 4u, OSS_LOG_TYPE_UNSIGNED, &size, 4u,
               OSS_LOG_TYPE_UNSIGNED);
        fs::traceError(fn, 30, rc);
        break;
      }
      r->getStart = r->readPos;
      r->getEnd = r->readPos + messageSpan(messageLength);
      readBytes(nullptr, 0, 4);
      auto* to = static_cast<std::uint8_t*>(buffer);
      std::uint32_t remaining = messageLength;
      got = 0;
      bool abandoned = false;
      while (rc == 0 && remaining > 0) {
        if (r->abandonedAt == r->getStart) {  // its writer died, or a flush took it
          r->abandonedAt = OSS_IPC_QUEUE_NO_POSITION;
          abandoned = true;
          break;
        }
        if (available() == 0) {
          rc = waitForData(fn, kQueueWaitSliceMs, true);
          stateHeld = rc == 0;
          continue;
        }
        const std::uint32_t piece = std::min(remaining, available());
        readBytes(to + got, piece, piece == remaining ? pad4(piece) : piece);
        got += piece;
        remaining -= piece;
        rc = wakeWriter(fn);
      }
      r->getEnd = 0;
      if (rc == 0 && messageLength == 0) rc = wakeWriter(fn);
      done = !abandoned;
    }
    if (rc == 0 && length != nullptr) *length = got;
    if (!stateHeld) takeState();
    if (const std::uint32_t posted = releaseState(); rc == 0 && posted != 0) rc = fs::failed(fn, 70, posted);
    ossOwnedLatchRelease(&r->getOwner, &m_pHeader->getLatch);
    return rc;
  });
}

bool OSSHIPCQueue::hasMessage() noexcept {
  std::uint32_t answer = 0;
  fs::traced(ECF_FN_OSSHIPCQueue_hasMessage, [&]() -> std::uint32_t {
    if (m_pHeader == nullptr) return 0;
    takeState();
    answer = m_pHeader->notEmpty;
    releaseState();
    return 0;
  });
  return answer != 0;
}

std::uint32_t OSSHIPCQueue::flush() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHIPCQueue_flush;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (m_pHeader == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    takeState();
    OSSIPCQueueRecovery* r = m_pRecovery;
    const std::uint32_t capacity = m_pHeader->capacity;
    // Both positions to the next multiple of the capacity: both offsets 0, and every position
    // recorded before stays behind the new ones.
    const std::uint64_t fresh = (r->writePos + capacity - 1) / capacity * capacity;
    __atomic_store_n(&r->writePos, fresh, __ATOMIC_RELEASE);
    __atomic_store_n(&r->readPos, fresh, __ATOMIC_RELEASE);
    __atomic_store_n(&r->flushCount, r->flushCount + 1, __ATOMIC_RELAXED);  // a side watching briefly looks at it
    r->skipUntil = 0;
    if (r->getEnd != 0) r->abandonedAt = r->getStart;
    deriveHeader();
    wakeReader(fn);
    wakeWriter(fn);
    const std::uint32_t rc = releaseState();
    if (rc != 0) ossLogRC(nullptr, fn, ECF_FN_OSSHIPCSemaphore_post, rc, rc, 10, fs::kErrorLevel, 0);
    return rc;
  });
}

std::uint32_t OSSHIPCQueue::finishAttach(std::uint32_t functionId) noexcept {
  const bool destroying = functionId == ECF_FN_OSSHIPCQueue_destroy;
  std::uint32_t rc = destroying ? m_memory.destroy() : m_memory.detach();
  std::uint32_t probe = 10;
  if (const std::uint32_t data = destroying ? m_dataSemaphore.destroy() : m_dataSemaphore.detach(); rc == 0 && data != 0)
    rc = data, probe = 20;
  if (const std::uint32_t space = destroying ? m_spaceSemaphore.destroy() : m_spaceSemaphore.detach();
      rc == 0 && space != 0)
    rc = space, probe = 30;
  if (rc != 0) {
    ossLogRC(nullptr, functionId, functionId, rc, rc, probe, fs::kErrorLevel, 0);
    return fs::failed(functionId, probe, rc);
  }
  bindSegment(nullptr);
  return 0;
}

std::uint32_t OSSHIPCQueue::detach() noexcept {
  return fs::traced(ECF_FN_OSSHIPCQueue_detach, [&] { return finishAttach(ECF_FN_OSSHIPCQueue_detach); });
}

std::uint32_t OSSHIPCQueue::destroy() noexcept {
  return fs::traced(ECF_FN_OSSHIPCQueue_destroy, [&] { return finishAttach(ECF_FN_OSSHIPCQueue_destroy); });
}
