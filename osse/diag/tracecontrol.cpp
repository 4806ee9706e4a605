// The trace control block in shared memory. See tracecontrol.h for the layout and its life.
#include "osse/diag/tracecontrol.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/futex.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/sys/ipcmemory.h"
#include "platform/sharedmemory.h"

namespace tp = tarn::platform;

namespace {

// Written into the header by ossTraceControlSetUp and compared byte for byte, terminator included,
// by ossTraceControlCheck.
constexpr char kEyeCatcher[8] = {'T', 'A', 'R', 'N', 'T', 'C', 'B', '\0'};
// Compared against the ring buffer's own control block in ringChecksOut.
constexpr char kRamboEye[8] = {'R', 'A', 'M', 'B', 'O', 'C', 'B', '\0'};

template <typename T>
T loadAcquire(const T& word) noexcept {
  // Acquire pairs with the release stores of the set-up, so fields written before "ready" are
  // visible once "ready" is seen.
  return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

// Packs state and pid into the one 64-bit word that claims and state changes compare-and-swap
// together; e.g. state 2 and pid 100 give 0x0000006400000002.
std::uint64_t ownerWord(std::uint32_t state, std::uint32_t pid) noexcept {
  return static_cast<std::uint64_t>(state) | static_cast<std::uint64_t>(pid) << 32;
}

std::uint32_t stateOf(std::uint64_t owner) noexcept { return static_cast<std::uint32_t>(owner); }
std::uint32_t pidOf(std::uint64_t owner) noexcept { return static_cast<std::uint32_t>(owner >> 32); }

std::uint64_t pageSize() noexcept {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

// The flags are tested in order, so a type with both the chunked and wrap bits counts as chunked;
// 0 means no ring kind applies, which ringChecksOut refuses.
std::uint32_t ringKindOf(std::uint32_t traceType) noexcept {
  if (traceType & GTRACE_TYPE_CHUNKED) return RAMBO_KIND_CHUNKED;
  if (traceType & GTRACE_TYPE_WRAP) return RAMBO_KIND_CIRCULAR;
  if (traceType & (GTRACE_TYPE_FILL_ONCE | GTRACE_TYPE_RANDOM_DELAY)) return RAMBO_KIND_FILL_ONCE;
  return 0;
}

// Always returns false, so a check can set its reason and its result in one step.
bool refuse(const char** why, const char* reason) noexcept {
  if (why != nullptr) *why = reason;
  return false;
}

// The ring buffer's control block against what the options and the mapping allow: every offset
// and count a writer derives an address from must be exactly what ramboInitialize writes for this
// buffer size and kind, so that no address a trace point computes leaves the mapping.
bool ringChecksOut(const GTraceOptions& options, const RamboCB* cb, const char** why) noexcept {
  // One copy, so each field compared is read once even while another process writes the block.
  RamboCB copy;
  std::memcpy(&copy, cb, sizeof copy);
  const std::uint32_t b = options.bufferSize;
  const std::uint32_t kind = ringKindOf(options.traceType);
  if (kind == 0) return refuse(why, "the trace type names no buffer kind");
  if (std::memcmp(copy.eyeCatcher, kRamboEye, sizeof kRamboEye) != 0)
    return refuse(why, "the ring buffer's eye-catcher is wrong");
  const std::uint32_t slots = b / RAMBO_SLOT_SIZE;
  const std::uint32_t chunks = b / RAMBO_CHUNK_SIZE;
  // The chunk table's size rounded up to a multiple of 8; e.g. a 20-byte table counts as (20 + 7)
  // & ~7 = 24.
  const std::uint32_t tableBytes = (chunks * static_cast<std::uint32_t>(sizeof(RamboChunk)) + 7u) & ~7u;
  // Fill-once uses a mask twice as wide as the slot count: for 1024 slots, 2047 instead of 1023.
  const std::uint32_t mask = kind == RAMBO_KIND_FILL_ONCE ? 2 * slots - 1 : slots - 1;
  // Control block, chunk table, data and scratch area must lie back to back; any mismatch refuses
  // the block rather than let a writer index past the mapping.
  if (copy.bufferSize != b || copy.slotCount != slots || copy.chunkCount != chunks || copy.mask != mask ||
      copy.chunkTableOffset != sizeof(RamboCB) || copy.dataOffset != sizeof(RamboCB) + tableBytes ||
      copy.scratchOffset != copy.dataOffset + b)
    return refuse(why, "the ring buffer's sizes or offsets do not match its buffer size");
  // circular must hold for the chunked and circular kinds, chunked only for the chunked kind.
  if (copy.circular != (kind != RAMBO_KIND_FILL_ONCE) || copy.chunked != (kind == RAMBO_KIND_CHUNKED))
    return refuse(why, "the ring buffer's kind does not match the trace type");
  return true;
}

// The start-up attachment of this process.
struct ProcessAttachment {
  OSSHIPCMemoryEx memory;
  OSSTraceControlHeader* header = nullptr;
  std::uint32_t pid = 0;
  // Set by the first attach or detach call, so later attach calls only return result.
  bool tried = false;
  // Stays ECF_GTRACE_NOT_ATTACHED when no name is configured, since the attach then returns before
  // setting it.
  std::uint32_t result = ECF_GTRACE_NOT_ATTACHED;
};

// Never destroyed: the exit handlers of other units may still trace through it.
ProcessAttachment& attachment() noexcept {
  // Allocated and never freed, so no static destructor tears it down while exit handlers still use
  // it.
  static ProcessAttachment* s = new ProcessAttachment;
  return *s;
}

// A registered process lets go of its entry when it ends normally; a killed one leaves it to be
// reclaimed (see ossTraceControlRegisterPid).
__attribute__((destructor)) void unregisterAtExit() {
  ProcessAttachment& a = attachment();
  // The pid comparison keeps a forked child, which inherits this state with its parent's pid, from
  // clearing the parent's entry.
  if (a.header != nullptr && a.pid == static_cast<std::uint32_t>(::getpid()))
    ossTraceControlUnregisterPid(a.header, a.pid);
}

void wakeAll(std::uint32_t* word) noexcept {
  // The word changes before the wake, so a waiter that rechecks it against the value it last saw
  // does not sleep again; FUTEX_WAKE with INT_MAX wakes every waiter.
  __atomic_fetch_add(word, 1u, __ATOMIC_ACQ_REL);
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

const char* ossTraceControlName() noexcept {
  const char* name = std::getenv(OSS_TRACE_CONTROL_ENV);
  if (name == nullptr) return OSS_TRACE_CONTROL_DEFAULT_NAME;
  return *name == '\0' ? nullptr : name;
}

std::uint64_t ossTraceControlSegmentSize(std::uint32_t bufferSize) noexcept {
  // Sizes outside the ring buffer's limits, or ones gtraceGetAllocSize gives 0 for, yield 0, which
  // ossTraceControlSetUp reports as an invalid buffer size.
  if (bufferSize < RAMBO_MIN_BUFFER_SIZE || bufferSize > RAMBO_MAX_BUFFER_SIZE) return 0;
  const std::uint64_t gtcb = gtraceGetAllocSize(bufferSize);
  if (gtcb == 0) return 0;
  const std::uint64_t page = pageSize();
  // Rounds header plus trace block up to whole pages: a 10000-byte trace block with 4096-byte
  // pages gives (4096 + 10000 + 4095) / 4096 * 4096 = 16384.
  return (OSS_TRACE_CONTROL_HEADER_SIZE + gtcb + page - 1) / page * page;
}

std::uint64_t ossTraceControlMappedSize(const void* view) noexcept {
  if (view == nullptr) return 0;
  tp::MEMORY_BASIC_INFORMATION info{};
  // The view must be the region's base address; a pointer into the middle of a mapping gives 0.
  if (tp::VirtualQuery(view, &info, sizeof info) != sizeof info || info.BaseAddress != view) return 0;
  return info.RegionSize;
}

std::uint32_t ossTraceControlCheck(const void* view, std::uint64_t mapped, GTCB** gtcb, const char** why) noexcept {
  if (gtcb != nullptr) *gtcb = nullptr;
  if (view == nullptr || mapped < sizeof(OSSTraceControlHeader)) {
    refuse(why, "the segment is smaller than a control block header");
    return ECF_INVALID_PARAMETER;
  }
  const auto* header = static_cast<const OSSTraceControlHeader*>(view);
  // The fields are read once each into a copy, so that what is checked is what is used.
  char eye[8];
  std::memcpy(eye, header->eyeCatcher, sizeof eye);
  const std::uint32_t version = loadAcquire(header->version);
  const std::uint32_t headerSize = loadAcquire(header->headerSize);
  const std::uint64_t segmentSize = loadAcquire(header->segmentSize);
  const std::uint64_t gtcbOffset = loadAcquire(header->gtcbOffset);
  const std::uint64_t gtcbSize = loadAcquire(header->gtcbSize);
  // The state is judged before the other fields, so a block still being set up is reported as not
  // ready instead of as malformed.
  const std::uint64_t owner = loadAcquire(header->owner);
  if (stateOf(owner) != OSS_TRACE_STATE_READY) {
    refuse(why, stateOf(owner) == OSS_TRACE_STATE_DESTROYED ? "the block was destroyed"
                : stateOf(owner) == OSS_TRACE_STATE_SETTING_UP ? "the block is being set up"
                : stateOf(owner) == OSS_TRACE_STATE_RAW        ? "the block was never set up"
                                                               : "the block's state is unknown");
    // Raw, setting-up and destroyed (0, 1, 3) mean not ready; any value above 3 is no state at all
    // and counts as a bad block.
    return stateOf(owner) <= OSS_TRACE_STATE_DESTROYED ? ECF_GTRACE_NOT_INITIALIZED : ECF_INVALID_PARAMETER;
  }
  bool ok = true;
  if (std::memcmp(eye, kEyeCatcher, sizeof eye) != 0) ok = refuse(why, "the eye-catcher is not a trace control block's");
  else if (version != OSS_TRACE_CONTROL_VERSION) ok = refuse(why, "the block has another layout version");
  else if (headerSize != OSS_TRACE_CONTROL_HEADER_SIZE) ok = refuse(why, "the header size is wrong");
  else if (segmentSize > mapped) ok = refuse(why, "the block claims more bytes than the segment has");
  else if (gtcbOffset != OSS_TRACE_CONTROL_HEADER_SIZE) ok = refuse(why, "the trace block is not where the header ends");
  else if (gtcbSize < sizeof(GTCB) || gtcbSize > segmentSize - gtcbOffset)
    ok = refuse(why, "the trace block does not fit the segment");
  if (!ok) return ECF_INVALID_PARAMETER;

  // const is cast away because the caller gets a GTCB it will record into.
  auto* block = reinterpret_cast<GTCB*>(static_cast<char*>(const_cast<void*>(view)) + gtcbOffset);
  std::uint32_t bufferSize = 0, traceType = 0;
  std::memcpy(&bufferSize, &block->options.bufferSize, sizeof bufferSize);
  std::memcpy(&traceType, &block->options.traceType, sizeof traceType);
  // The trace block must be initialised, and its allocation size must equal the header's gtcbSize,
  // so the trace data ends where the header says.
  if (loadAcquire(block->initialized) != 1) ok = refuse(why, "the trace block is not initialised");
  else if (bufferSize < RAMBO_MIN_BUFFER_SIZE || bufferSize > RAMBO_MAX_BUFFER_SIZE ||
           gtraceGetAllocSize(bufferSize) != gtcbSize)
    ok = refuse(why, "the trace block's buffer size does not match its size");
  else if ((traceType & GTRACE_TYPE_MODE_MASK) != GTRACE_TYPE_PROFILE &&
           (traceType & GTRACE_TYPE_MODE_MASK) != GTRACE_TYPE_COVERAGE)
    ok = ringChecksOut(block->options, reinterpret_cast<const RamboCB*>(block + 1), why);
  if (!ok) return ECF_INVALID_PARAMETER;
  if (why != nullptr) *why = "ready";
  if (gtcb != nullptr) *gtcb = block;
  return 0;
}

bool ossTraceControlPidAlive(std::uint32_t pid) noexcept {
  // Zero and values above INT_MAX are refused, since kill would treat 0 or a negative pid_t as a
  // process group.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // Signal 0 only probes; EPERM means the process exists but may not be signalled by this one.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::uint32_t ossTraceControlClaim(OSSTraceControlHeader* header, std::uint32_t pid, std::uint32_t* otherPid) noexcept {
  if (header == nullptr) return ECF_INVALID_PARAMETER;
  std::uint64_t seen = loadAcquire(header->owner);
  for (;;) {
    // Only a live other process setting up blocks the claim; the same pid may claim again, and a
    // dead setter's claim is taken over.
    if (stateOf(seen) == OSS_TRACE_STATE_SETTING_UP && pidOf(seen) != pid && ossTraceControlPidAlive(pidOf(seen))) {
      if (otherPid != nullptr) *otherPid = pidOf(seen);
      return ECF_EXISTS;
    }
    // On failure the compare-and-swap reloads seen, and the loop judges the new owner again.
    if (__atomic_compare_exchange_n(&header->owner, &seen, ownerWord(OSS_TRACE_STATE_SETTING_UP, pid), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return 0;
  }
}

void ossTraceControlSetEnabled(GTCB* gtcb, bool on) noexcept {
  if (gtcb == nullptr) return;
  __atomic_store_n(&gtcb->enabled, on ? 1u : 0u, __ATOMIC_RELEASE);
  auto* cb = reinterpret_cast<RamboCB*>(gtcb + 1);
  const std::uint32_t mode = gtcb->options.traceType & GTRACE_TYPE_MODE_MASK;
  // Only chunked ring buffers have writers waiting for a dumping agent, so only they need
  // releasing.
  if (!on && mode != GTRACE_TYPE_PROFILE && mode != GTRACE_TYPE_COVERAGE && cb->chunked != 0)
    ramboAutoDumpEnabled(cb, false);
}

std::uint32_t ossTraceControlSetUp(void* view, std::uint64_t mapped, const GTraceOptions* options) noexcept {
  if (view == nullptr || options == nullptr) return ECF_INVALID_PARAMETER;
  auto* header = static_cast<OSSTraceControlHeader*>(view);
  const std::uint64_t owner = loadAcquire(header->owner);
  // Requires a prior ossTraceControlClaim; without it the call changes nothing.
  if (stateOf(owner) != OSS_TRACE_STATE_SETTING_UP) return ECF_INVALID_INVOCATION_SEQUENCE;
  const std::uint64_t needed = ossTraceControlSegmentSize(options->bufferSize);
  std::uint32_t rc = 0;
  if (needed == 0) rc = ECF_GTRACE_INVALID_BUFFER_SIZE;
  else if (needed > mapped) rc = ECF_INVALID_PARAMETER;
  auto* gtcb = reinterpret_cast<GTCB*>(static_cast<char*>(view) + OSS_TRACE_CONTROL_HEADER_SIZE);
  if (rc == 0) {
    // Writers of an earlier set-up may still wait for a chunk; with recording off and the waits
    // released they leave before the buffer is laid out again.
    if (loadAcquire(gtcb->initialized) == 1 && header->gtcbSize == gtraceGetAllocSize(gtcb->options.bufferSize) &&
        OSS_TRACE_CONTROL_HEADER_SIZE + header->gtcbSize <= mapped &&
        ringChecksOut(gtcb->options, reinterpret_cast<const RamboCB*>(gtcb + 1), nullptr))
      ossTraceControlSetEnabled(gtcb, false);
    else
      __atomic_store_n(&gtcb->enabled, 0u, __ATOMIC_RELEASE);
    std::memcpy(header->eyeCatcher, kEyeCatcher, sizeof kEyeCatcher);
    header->version = OSS_TRACE_CONTROL_VERSION;
    header->headerSize = OSS_TRACE_CONTROL_HEADER_SIZE;
    // The whole mapping is recorded, not just what these options need, so a reused larger segment
    // keeps its size.
    header->segmentSize = mapped;
    header->gtcbOffset = OSS_TRACE_CONTROL_HEADER_SIZE;
    header->gtcbSize = gtraceGetAllocSize(options->bufferSize);
    __atomic_store_n(&header->attachCount, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&header->attachOverflow, 0u, __ATOMIC_RELAXED);
    // The header fields above are plain stores; readers act on them only after the release store
    // of "ready".
    rc = gtraceInitialize(gtcb, options);
  }
  if (rc != 0) {
    // Failure keeps the claiming pid but leaves the block destroyed, so a later claim may proceed.
    __atomic_store_n(&header->owner, ownerWord(OSS_TRACE_STATE_DESTROYED, pidOf(owner)), __ATOMIC_RELEASE);
    return rc;
  }
  // generation rises before recording is switched on and "ready" is published, so a collector of
  // the previous set-up sees the change.
  __atomic_fetch_add(&header->generation, 1u, __ATOMIC_ACQ_REL);
  __atomic_store_n(&gtcb->enabled, 1u, __ATOMIC_RELEASE);
  __atomic_store_n(&header->owner, ownerWord(OSS_TRACE_STATE_READY, pidOf(owner)), __ATOMIC_RELEASE);
  return 0;
}

std::uint32_t ossTraceControlMarkDestroyed(OSSTraceControlHeader* header, std::uint64_t mapped) noexcept {
  if (header == nullptr || mapped < sizeof(OSSTraceControlHeader)) return 0;
  GTCB* gtcb = nullptr;
  // A block that does not check out is touched only in its state word, since SetEnabled would
  // follow its ring control block.
  if (ossTraceControlCheck(header, mapped, &gtcb, nullptr) == 0) ossTraceControlSetEnabled(gtcb, false);
  std::uint64_t seen = loadAcquire(header->owner);
  // Retries until it wins, whatever the prior state, and keeps whichever pid set that state.
  while (!__atomic_compare_exchange_n(&header->owner, &seen, ownerWord(OSS_TRACE_STATE_DESTROYED, pidOf(seen)), false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  // The holder is read and woken after the state is destroyed, so when it looks it finds that
  // state.
  const std::uint32_t holder = loadAcquire(header->holderPid);
  wakeAll(&header->holderWake);
  return holder;
}

bool ossTraceControlRegisterPid(OSSTraceControlHeader* header, std::uint32_t pid) noexcept {
  if (header == nullptr || pid == 0) return false;
  // Counted before the search, so failed and repeated registrations count too.
  __atomic_fetch_add(&header->attachCount, 1u, __ATOMIC_RELAXED);
  for (std::uint32_t& entry : header->attached) {
    std::uint32_t seen = 0;
    // A failed exchange leaves the entry's pid in seen; finding this pid there, before any free
    // entry, means it is already registered.
    if (__atomic_compare_exchange_n(&entry, &seen, pid, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
    if (seen == pid) return true;
  }
  // Every entry is taken: reclaim one of a process that is gone (killed, so it never let go).
  for (std::uint32_t& entry : header->attached) {
    std::uint32_t seen = loadAcquire(entry);
    // The compare-and-swap re-checks the gone pid, so if another process reclaimed the entry first
    // this one moves on.
    if (seen != 0 && !ossTraceControlPidAlive(seen) &&
        __atomic_compare_exchange_n(&entry, &seen, pid, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return true;
  }
  __atomic_fetch_add(&header->attachOverflow, 1u, __ATOMIC_RELAXED);
  return false;
}

void ossTraceControlUnregisterPid(OSSTraceControlHeader* header, std::uint32_t pid) noexcept {
  if (header == nullptr || pid == 0) return;
  for (std::uint32_t& entry : header->attached) {
    std::uint32_t seen = pid;
    // Clears each entry holding pid and leaves the others; a failed exchange is ignored.
    __atomic_compare_exchange_n(&entry, &seen, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }
}

std::uint32_t ossTraceControlLivePids(const OSSTraceControlHeader* header, std::uint32_t* out,
                                      std::uint32_t max) noexcept {
  if (header == nullptr) return 0;
  std::uint32_t found = 0;
  for (const std::uint32_t& entry : header->attached) {
    const std::uint32_t pid = loadAcquire(entry);
    if (pid == 0 || !ossTraceControlPidAlive(pid)) continue;
    // Each live pid is counted even past max: with max 2 and 3 live pids, out gets two and 3 is
    // returned.
    if (out != nullptr && found < max) out[found] = pid;
    ++found;
  }
  return found;
}

std::uint32_t ossTraceControlAttachProcess() noexcept {
  ProcessAttachment& a = attachment();
  // One attempt per process: the first call's result is returned ever after.
  if (a.tried) return a.result;
  a.tried = true;
  const char* name = ossTraceControlName();
  if (name == nullptr) return a.result;
  static OSSIPCSecurityParam security = {OSS_VERSION_STAMP, {0, 0}};
  OSSIPCMemoryExAttachParam param{};
  param.version = OSS_VERSION_STAMP;
  param.name = name;
  param.flags = OSS_IPC_MEM_READWRITE;
  param.security = &security;
  OSSIPCMemoryExInfo info{};
  info.version = OSS_VERSION_STAMP;
  std::uint32_t rc = a.memory.attach(&param, &info);
  if (rc != 0) return a.result = rc;
  GTCB* gtcb = nullptr;
  // The size comes from the system's mapping, not the segment's header, so the block is checked
  // against what is really mapped.
  rc = ossTraceControlCheck(info.address, ossTraceControlMappedSize(info.address), &gtcb, nullptr);
  if (rc != 0) {
    // A refused block is unmapped at once, leaving header null.
    a.memory.detach();
    return a.result = rc;
  }
  a.header = static_cast<OSSTraceControlHeader*>(info.address);
  a.pid = static_cast<std::uint32_t>(::getpid());
  // A failed registration only counts in attachOverflow; the attach goes on.
  ossTraceControlRegisterPid(a.header, a.pid);
  return a.result = gtraceAttach(gtcb, a.pid, nullptr, nullptr);
}

OSSTraceControlHeader* ossTraceControlAttachedHeader() noexcept { return attachment().header; }

void ossTraceControlDetachProcess() noexcept {
  ProcessAttachment& a = attachment();
  // Marks the attempt made, so a later ossTraceControlAttachProcess does not attach again.
  a.tried = true;
  if (a.header == nullptr) return;
  // Detaches the trace facility only when its current block is this attachment's GTCB; a block
  // attached some other way stays.
  if (g_pGTCB != nullptr &&
      reinterpret_cast<char*>(g_pGTCB) == reinterpret_cast<char*>(a.header) + OSS_TRACE_CONTROL_HEADER_SIZE)
    gtraceDetach();
  if (a.pid == static_cast<std::uint32_t>(::getpid())) ossTraceControlUnregisterPid(a.header, a.pid);
  a.header = nullptr;
  a.memory.detach();
  a.result = ECF_GTRACE_NOT_ATTACHED;
}
