// The trace facility's profile mode (see traceprofile.h).
#include "osse/diag/traceprofile.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/diag/memory.h"
#include "osse/diag/tracemodes.h"
#include "osse/sys/thread.h"

namespace {

// Option flags that send a profile point through the trace filter first.
constexpr std::uint32_t kFilterFlags = GTRACE_FLAG_TIMESTAMP | GTRACE_FLAG_BITMAPS | GTRACE_FLAG_FILTERED_8 |
                                       GTRACE_FLAG_FILTERED_10 | GTRACE_FLAG_PROCESS_THREAD | GTRACE_FLAG_MASK;

struct Frame {
  std::uint32_t functionId;
  std::uint32_t reserved;
  std::uint64_t start;
};
static_assert(sizeof(Frame) == 16);

// A thread's call stack: the header lives in the thread-specific slot, the frames behind it.
struct Stack {
  Frame* frames;
  std::uint32_t count;
};

// The slot of the stacks, made once per process: by the attach of a timed profile block, or by
// the first timed point that finds none. 0 none, 1 being made, 2 ready. A point that meets the
// slot being made by another thread goes on without its stack for that once rather than wait.
OSSHThreadSpecificData g_stackSlot;
int g_stackSlotState = 0;

// Set while this thread is inside a profile point. The slot's own functions are traced: their
// points reach the profile again and are dropped here instead of recursing.
__thread bool t_inPoint __attribute__((tls_model("initial-exec"))) = false;

// Releases the thread's stack when the thread ends (a thread-specific slot has no destructor of
// its own): a process that runs many short threads under a timed profile does not leak a stack
// per thread.
struct StackRelease {
  Stack* stack = nullptr;
  ~StackRelease() {
    if (stack == nullptr) return;
    t_inPoint = true;
    g_stackSlot.set(nullptr);
    std::free(stack->frames);
    std::free(stack);
    stack = nullptr;
  }
};
thread_local StackRelease t_release;

bool stackSlotReady() noexcept {
  int state = __atomic_load_n(&g_stackSlotState, __ATOMIC_ACQUIRE);
  if (state == 2) return true;
  if (state == 0 && __atomic_compare_exchange_n(&g_stackSlotState, &state, 1, false, __ATOMIC_ACQ_REL,
                                                __ATOMIC_ACQUIRE)) {
    const bool made = g_stackSlot.create() == 0;
    __atomic_store_n(&g_stackSlotState, made ? 2 : 0, __ATOMIC_RELEASE);
    return made;
  }
  return false;
}

// The calling thread's stack; with `make`, allocated at the thread's first traced entry.
Stack* threadStack(bool make) noexcept {
  if (!stackSlotReady()) return nullptr;
  void* value = nullptr;
  if (g_stackSlot.get(&value) == 0 && value != nullptr) return static_cast<Stack*>(value);
  if (!make) return nullptr;
  auto* stack = static_cast<Stack*>(std::malloc(sizeof(Stack)));
  auto* frames = static_cast<Frame*>(std::malloc(sizeof(Frame) * GTRACE_PROFILE_STACK_FRAMES));
  if (stack == nullptr || frames == nullptr || g_stackSlot.set(stack) != 0) {
    std::free(frames);
    std::free(stack);
    return nullptr;
  }
  stack->frames = frames;
  stack->count = 0;
  t_release.stack = stack;
  return stack;
}

GTraceProfileEntry* tableOf(GTCB* gtcb) noexcept {
  return reinterpret_cast<GTraceProfileEntry*>(reinterpret_cast<char*>(gtcb) + sizeof(GTCB));
}

std::uint32_t entriesOf(const GTCB* gtcb) noexcept { return gtcb->options.bufferSize / sizeof(GTraceProfileEntry); }

// The entry of f, claimed when missing; null when its probes all belong to others.
GTraceProfileEntry* lookup(GTCB* gtcb, std::uint32_t functionId) noexcept {
  const std::uint32_t n = entriesOf(gtcb);
  if (n == 0 || functionId == 0) return nullptr;
  GTraceProfileEntry* table = tableOf(gtcb);
  for (std::uint32_t k = 0; k < GTRACE_PROFILE_PROBES; ++k) {
    GTraceProfileEntry* entry = &table[gtraceProfileProbe(functionId, n, k)];
    std::uint32_t found = __atomic_load_n(&entry->functionId, __ATOMIC_ACQUIRE);
    if (found == 0 &&
        __atomic_compare_exchange_n(&entry->functionId, &found, functionId, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return entry;
    if (found == functionId) return entry;
  }
  return nullptr;
}

// A plain read-modify-write: another thread's update in between is lost, as counts may be.
template <typename T>
void addRelaxed(T* target, T amount) noexcept {
  __atomic_store_n(target, __atomic_load_n(target, __ATOMIC_RELAXED) + amount, __ATOMIC_RELAXED);
}

void entryPoint(GTCB* gtcb, std::uint32_t flags, std::uint32_t functionId, std::uint64_t timestamp) noexcept {
  if (flags & GTRACE_FLAG_PROFILE_TIMING) {
    Stack* stack = threadStack(true);
    if (stack != nullptr && stack->count < GTRACE_PROFILE_STACK_FRAMES) {
      stack->frames[stack->count] = Frame{functionId, 0, timestamp};
      ++stack->count;
    }
  }
  GTraceProfileEntry* entry = lookup(gtcb, functionId);
  if (entry == nullptr)
    __atomic_fetch_add(&gtcb->stopCounter, 1u, __ATOMIC_ACQ_REL);
  else
    addRelaxed(&entry->calls, 1u);
}

void exitPoint(GTCB* gtcb, std::uint32_t flags, std::uint32_t functionId, std::uint64_t timestamp) noexcept {
  if (!(flags & GTRACE_FLAG_PROFILE_TIMING)) return;
  Stack* stack = threadStack(false);
  if (stack == nullptr) return;
  GTraceProfileEntry* entry = nullptr;
  for (std::uint32_t i = stack->count; i-- > 0;) {
    if (stack->frames[i].functionId != functionId) continue;
    if (entry == nullptr) entry = lookup(gtcb, functionId);
    if (entry == nullptr) return;
    addRelaxed(&entry->elapsed, timestamp - stack->frames[i].start);
    stack->count = i;
  }
}

}  // namespace

std::uint32_t gtraceProfileHome(std::uint32_t functionId, std::uint32_t entries) noexcept {
  if (entries == 0) return 0;
  const double product = static_cast<double>(functionId) * 0.618033989;
  const double fraction = product - std::floor(product);
  const auto home = static_cast<std::uint32_t>(fraction * entries);
  // A fraction a hair below 1 may round up to the table's size.
  return home < entries ? home : entries - 1;
}

std::uint32_t gtraceProfileProbe(std::uint32_t functionId, std::uint32_t entries, std::uint32_t k) noexcept {
  if (entries == 0) return 0;
  const std::uint64_t step = functionId % GTRACE_PROFILE_STEP_MODULUS;
  return static_cast<std::uint32_t>((gtraceProfileHome(functionId, entries) + step * k) % entries);
}

std::uint32_t gtraceProfileInitialize(GTCB* gtcb, const GTraceOptions* options) noexcept {
  if (options == nullptr || gtcb == nullptr) return ECF_INVALID_PARAMETER;
  std::memset(gtcb, 0, sizeof(GTCB) + options->bufferSize);
  std::memcpy(&gtcb->options, options, sizeof(GTraceOptions));
  gtcb->options.flags |= GTRACE_FLAG_PROFILE;
  if (gtcb->options.flags & GTRACE_FLAG_PROFILE_TIMING) gtcb->options.flags |= GTRACE_FLAG_TIMESTAMP;
  __atomic_store_n(&gtcb->enabled, 0u, __ATOMIC_RELAXED);
  gtcb->stopCounter = 0;
  gtcb->initialized = 1;
  return 0;
}

void gtraceProfileAttach(GTCB*) noexcept {
  t_inPoint = true;
  (void)stackSlotReady();
  t_inPoint = false;
}

void gtraceProfilePoint(GTCB* gtcb, std::uint32_t type, std::uint64_t threadId, std::uint32_t functionId,
                        const std::uint32_t* rc) noexcept {
  if (gtcb == nullptr || t_inPoint) return;
  t_inPoint = true;
  const std::uint32_t flags = __atomic_load_n(&gtcb->options.flags, __ATOMIC_RELAXED);
  std::uint64_t timestamp = 0;
  if (!(flags & kFilterFlags) || gtraceFilterPoint(gtcb, threadId, functionId, type, rc, &timestamp)) {
    if (type == GTRACE_REC_ENTRY)
      entryPoint(gtcb, flags, functionId, timestamp);
    else if (type == GTRACE_REC_EXIT)
      exitPoint(gtcb, flags, functionId, timestamp);
  }
  t_inPoint = false;
}

std::uint32_t gtraceProfileClear(GTCB* gtcb) noexcept {
  if (gtcb == nullptr) return ECF_INVALID_PARAMETER;
  // Entry by entry with atomic stores: points that still run meet whole entries, old or new.
  GTraceProfileEntry* table = tableOf(gtcb);
  const std::uint32_t n = entriesOf(gtcb);
  for (std::uint32_t i = 0; i < n; ++i) {
    __atomic_store_n(&table[i].functionId, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&table[i].calls, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&table[i].elapsed, std::uint64_t{0}, __ATOMIC_RELAXED);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Profile dumps. The parser keeps its state in the ring-buffer parser's fields: dataStart is the
// file offset of entry 0, dataSize the bytes of entries the dump names and the file holds,
// position the offset of the next entry, and the read window is freed by its close.
// ---------------------------------------------------------------------------------------------

std::uint32_t gtraceProfileOpenParser(RamboDumpFile* file, GTraceDumpParser* parser) noexcept {
  if (file == nullptr || parser == nullptr) return ECF_INVALID_PARAMETER;
  // The file stands at the buffer header, GTRACE_DUMP_TRACE_HEADER_SIZE bytes behind the start of
  // the dump; the options' bufferSize is 8 bytes into it.
  const std::uint64_t at = file->position();
  if (at < GTRACE_DUMP_TRACE_HEADER_SIZE) return ECF_GTRACE_DUMP_HEADER_TRUNCATED;
  std::uint32_t bufferSize = 0, got = 0;
  file->seek(at - GTRACE_DUMP_TRACE_HEADER_SIZE + 8);
  if (file->read(&bufferSize, sizeof bufferSize, &got) != 0 || got != sizeof bufferSize) {
    file->seek(at);
    return ECF_GTRACE_DUMP_HEADER_TRUNCATED;
  }
  RamboDumpParser& p = parser->rambo;
  std::memset(&p, 0, sizeof p);
  p.dataStart = at + sizeof(RamboDumpHeader);
  const std::uint64_t fileSize = file->size();
  const std::uint64_t held = fileSize > p.dataStart ? fileSize - p.dataStart : 0;
  const std::uint64_t named = static_cast<std::uint64_t>(bufferSize / sizeof(GTraceProfileEntry)) * sizeof(GTraceProfileEntry);
  p.dataSize = (named < held ? named : held) / sizeof(GTraceProfileEntry) * sizeof(GTraceProfileEntry);
  p.remaining = p.dataSize;
  p.bufferSize = bufferSize;
  p.forward = true;
  p.windowCapacity = GTRACE_PROFILE_READ_WINDOW;
  void* window = nullptr;
  const std::uint32_t rc = _ossMemAlloc(&window, nullptr, p.windowCapacity, 0, __FILE__, __LINE__);
  if (rc != 0) return rc;
  p.window = static_cast<std::uint8_t*>(window);
  p.open = true;
  file->seek(p.dataStart);
  return 0;
}

std::uint32_t gtraceProfileParse(RamboDumpFile* file, GTraceDumpParser* parser, std::uint64_t* offset,
                                 void* destination, std::uint32_t destinationSize) noexcept {
  if (file == nullptr || parser == nullptr) return 0;
  RamboDumpParser& p = parser->rambo;
  if (!p.open || p.window == nullptr) return 0;
  while (p.position < p.dataSize) {
    if (p.position < p.windowStart || p.position >= p.windowStart + p.windowLength) {
      // The next window: what is left of the table, up to the window's size, in whole entries.
      const std::uint64_t left = p.dataSize - p.position;
      const std::uint32_t want = static_cast<std::uint32_t>(left < p.windowCapacity ? left : p.windowCapacity);
      std::uint32_t have = 0;
      file->seek(p.dataStart + p.position);
      while (have < want) {
        std::uint32_t got = 0;
        if (file->read(p.window + have, want - have, &got) != 0 || got == 0) break;
        have += got;
      }
      p.windowStart = p.position;
      p.windowLength = have / sizeof(GTraceProfileEntry) * sizeof(GTraceProfileEntry);
      if (p.windowLength == 0) {
        // The file ended (or failed) before the table did.
        p.position = p.dataSize;
        p.remaining = 0;
        return 0;
      }
    }
    const std::uint8_t* at = p.window + (p.position - p.windowStart);
    const std::uint64_t entryOffset = p.dataStart + p.position;
    p.position += sizeof(GTraceProfileEntry);
    p.remaining = p.dataSize - p.position;
    std::uint32_t functionId = 0;
    std::memcpy(&functionId, at + offsetof(GTraceProfileEntry, functionId), sizeof functionId);
    if (functionId == 0) continue;
    if (destination != nullptr)
      std::memcpy(destination, at, destinationSize < sizeof(GTraceProfileEntry) ? destinationSize : sizeof(GTraceProfileEntry));
    if (offset != nullptr) *offset = entryOffset;
    return sizeof(GTraceProfileEntry);
  }
  return 0;
}
