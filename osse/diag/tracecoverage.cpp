// The trace facility's coverage mode (see tracecoverage.h).
#include "osse/diag/tracecoverage.h"

#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/diag/tracemodes.h"
#include "osse/sys/timestring.h"

namespace {

// The area starts right after the GTCB in the same allocation, so every offset in the table is
// counted from this pointer rather than from the block.
char* areaOf(GTCB* gtcb) noexcept { return reinterpret_cast<char*>(gtcb) + sizeof(GTCB); }

GCTraceAreaHeader* headerOf(char* area) noexcept { return reinterpret_cast<GCTraceAreaHeader*>(area); }

// Bucket b lies at 32 + 16 * b, so the 262144 buckets end at 32 + 0x400000 = 0x400020, exactly
// where the node area begins.
GCTraceBucket* bucketsOf(char* area) noexcept {
  return reinterpret_cast<GCTraceBucket*>(area + GCTRACE_BUCKET_OFFSET);
}

std::uint32_t loadFlags(const GTCB* gtcb) noexcept { return __atomic_load_n(&gtcb->options.flags, __ATOMIC_RELAXED); }

// The fetch_or and fetch_and change only the coverage bit and leave the other bits of
// options.flags as they are.
void setCoverageFlag(GTCB* gtcb, bool on) noexcept {
  if (on)
    __atomic_fetch_or(&gtcb->options.flags, GTRACE_FLAG_COVERAGE, __ATOMIC_RELEASE);
  else
    __atomic_fetch_and(&gtcb->options.flags, ~GTRACE_FLAG_COVERAGE, __ATOMIC_RELEASE);
}

// A point counts only while all four conditions hold. Initialisation and clear drop the coverage
// flag while the area is being formatted.
bool active(const GTCB* gtcb) noexcept {
  return gtcb->initialized == 1 && __atomic_load_n(&gtcb->enabled, __ATOMIC_RELAXED) != 0 &&
         gtcb->options.traceType == GTRACE_TYPE_COVERAGE && (loadFlags(gtcb) & GTRACE_FLAG_COVERAGE) != 0;
}

// A node offset a walk may follow: inside the node area of `limit` bytes, on a node boundary, the
// whole node inside, and below the node it was linked from (chains fall; see tracecoverage.h).
bool nodeAt(std::uint64_t offset, std::uint64_t limit, std::uint64_t below) noexcept {
  // The test offset < below makes offsets strictly fall along a chain, so a walk cannot loop.
  // Example with limit 0x400060: offset 0x400040 passes, since it is aligned and 0x400040 <=
  // 0x400060 - 32. Offset 0x400050 fails the alignment test.
  return offset >= GCTRACE_NODE_AREA_START && offset < below && (offset - GCTRACE_NODE_AREA_START) % GCTRACE_NODE_SIZE == 0 &&
         offset <= limit - GCTRACE_NODE_SIZE;
}

// Bits of the value into the 64 counters: add them, or (a new node) set them.
void countBits(std::uint32_t* counters, std::uint64_t value, bool add) noexcept {
  // In add mode, each set bit raises its counter by one; value 5 adds 1 to counters 0 and 2. In
  // set mode, each counter becomes 0 or 1.
  for (std::uint32_t bit = 0; bit < GCTRACE_BIT_COUNTERS; ++bit) {
    const std::uint32_t one = static_cast<std::uint32_t>((value >> bit) & 1);
    counters[bit] = add ? counters[bit] + one : one;
  }
}

// Writes the area header and frees every latch; the caller has disabled the block and waited.
void formatArea(GTCB* gtcb) noexcept {
  char* area = areaOf(gtcb);
  GCTraceAreaHeader* header = headerOf(area);
  // init() leaves the latch free, so a latch that a killed process left held is released here.
  header->allocationLatch.init();
  std::memset(header->reserved, 0, sizeof header->reserved);
  // gctraceWalkArea refuses an image whose two layout fields differ from these constants.
  header->bucketOffset = GCTRACE_BUCKET_OFFSET;
  header->nodeStart = GCTRACE_NODE_AREA_START;
  // Resetting nextFree to the node area start gives up every node at once; the buckets emptied
  // below make sure nothing still links to them.
  __atomic_store_n(&header->nextFree, std::uint64_t{GCTRACE_NODE_AREA_START}, __ATOMIC_RELAXED);
  GCTraceBucket* buckets = bucketsOf(area);
  for (std::uint32_t i = 0; i < GCTRACE_BUCKETS; ++i) {
    buckets[i].head = 0;
    std::memset(buckets[i].reserved, 0, sizeof buckets[i].reserved);
    buckets[i].latch.init();
  }
  // This needs bufferSize >= GCTRACE_NODE_AREA_START, which both callers check before calling.
  std::memset(area + GCTRACE_NODE_AREA_START, 0, gtcb->options.bufferSize - GCTRACE_NODE_AREA_START);
}

// Takes `bytes` at the next free offset under the allocation latch; 0 when the latch is busy, the
// area full or the mode no longer active.
std::uint64_t allocate(GTCB* gtcb, char* area, std::uint32_t bytes) noexcept {
  GCTraceAreaHeader* header = headerOf(area);
  const std::uint64_t limit = gtcb->options.bufferSize;
  // Room when at + bytes < limit, written so that no damaged offset can wrap the sum round.
  const auto room = [limit, bytes](std::uint64_t at) { return at < limit && limit - at > bytes; };
  // A cheap check without the latch comes first, so a full or inactive area never touches the
  // latch.
  if (!room(__atomic_load_n(&header->nextFree, __ATOMIC_RELAXED)) || !active(gtcb)) return 0;
  // The latch is tried once and never waited for; a busy latch costs this point its new node.
  if (!header->allocationLatch.testGet()) return 0;
  // Again under the latch: another thread may have taken the last room meanwhile, and a damaged
  // offset must not send the node outside the node area.
  const std::uint64_t at = __atomic_load_n(&header->nextFree, __ATOMIC_RELAXED);
  std::uint64_t taken = 0;
  // Only NODE_SIZE alignment is checked, but an exit node is 288 = 9 * 32 bytes, so nextFree stays
  // on a node boundary. For example, an exit node at 0x400020 moves nextFree to 0x400140. Because
  // room needs limit - at > bytes, a node that would fill the area exactly is refused.
  if (at >= GCTRACE_NODE_AREA_START && room(at) && (at - GCTRACE_NODE_AREA_START) % GCTRACE_NODE_SIZE == 0) {
    __atomic_store_n(&header->nextFree, at + bytes, __ATOMIC_RELAXED);
    taken = at;
  }
  header->allocationLatch.release();
  return taken;
}

void countPoint(GTCB* gtcb, std::uint32_t functionId, std::uint32_t probe, std::uint32_t type, std::uint64_t value) noexcept {
  if (!active(gtcb)) return;
  const std::uint64_t limit = gtcb->options.bufferSize;
  if (limit <= GCTRACE_NODE_AREA_START) return;
  const bool exit = type == GTRACE_REC_EXIT;
  char* area = areaOf(gtcb);
  // Every exit of a function hashes with the same probe, so all of its exits share one bucket.
  GCTraceBucket& bucket = bucketsOf(area)[gctraceHash(functionId, exit ? GCTRACE_EXIT_PROBE : probe) & GCTRACE_BUCKET_MASK];
  // When the bucket latch is busy, the point is dropped rather than waited for.
  if (!bucket.latch.testGet()) return;
  std::uint64_t below = limit;
  for (std::uint64_t at = bucket.head; at != 0 && nodeAt(at, limit, below); below = at, at = reinterpret_cast<GCTraceNode*>(area + at)->next) {
    auto* node = reinterpret_cast<GCTraceNode*>(area + at);
    // The match key is the function id and the record type; the probe is not compared.
    if (node->functionId != functionId || node->recordType != type) continue;
    ++node->hits;
    // The counters are updated only when the node's own offset puts them right behind it and they
    // fit under limit. A value of 0 would add nothing.
    if (exit && value != 0 && node->bitCountsOffset == at + GCTRACE_NODE_SIZE && at + GCTRACE_EXIT_NODE_SIZE <= limit)
      countBits(reinterpret_cast<std::uint32_t*>(area + at + GCTRACE_NODE_SIZE), value, true);
    bucket.latch.release();
    return;
  }
  // On a miss a node is allocated. If allocate returns 0 (area full, latch busy or mode inactive),
  // the point goes uncounted but the bucket latch is still released.
  const std::uint64_t at = allocate(gtcb, area, exit ? GCTRACE_EXIT_NODE_SIZE : GCTRACE_NODE_SIZE);
  if (at != 0) {
    auto* node = reinterpret_cast<GCTraceNode*>(area + at);
    node->functionId = functionId;
    node->recordType = static_cast<std::uint16_t>(type);
    node->probe = static_cast<std::uint16_t>(probe);
    node->hits = 1;
    node->reserved = 0;
    node->bitCountsOffset = exit ? at + GCTRACE_NODE_SIZE : 0;
    if (exit) countBits(reinterpret_cast<std::uint32_t*>(area + at + GCTRACE_NODE_SIZE), value, false);
    // The node is filled in before bucket.head points at it. Because allocation moves upward,
    // linking at the head keeps the chain's offsets falling.
    node->next = bucket.head;
    bucket.head = at;
  }
  bucket.latch.release();
}

}  // namespace

std::uint32_t gctraceHash(std::uint32_t functionId, std::uint32_t value) noexcept {
  // The bucket is taken from the low 18 bits of this mix.
  std::uint32_t x = functionId + value + (value << 15);
  x += x << 12;
  x ^= x >> 22;
  x += x << 4;
  x ^= x >> 9;
  x += x << 10;
  x ^= x >> 2;
  x += x << 7;
  x ^= x >> 12;
  return x;
}

std::uint32_t gtraceCoverageInitialize(GTCB* gtcb, const GTraceOptions* options) noexcept {
  if (options == nullptr || gtcb == nullptr) return ECF_INVALID_ADDRESS;
  // A size without room for a node is refused before anything changes: the block stays as it was.
  if (options->bufferSize < GCTRACE_NODE_AREA_START) return ECF_GTRACE_INVALID_BUFFER_SIZE;
  // Trace points are not told to stop; the settle sleep is the only wait for those already
  // running.
  __atomic_store_n(&gtcb->enabled, 0u, __ATOMIC_RELEASE);
  ossSleep(GCTRACE_SETTLE_MS);
  // This copy also overwrites options.flags, and the coverage flag is then cleared until
  // formatting is done. enabled stays 0, so the block must be enabled again afterwards.
  std::memcpy(&gtcb->options, options, sizeof(GTraceOptions));
  gtcb->options.traceType = GTRACE_TYPE_COVERAGE;
  setCoverageFlag(gtcb, false);
  gtcb->stopCounter = 0;
  formatArea(gtcb);
  gtcb->initialized = 1;
  setCoverageFlag(gtcb, true);
  return 0;
}

void gtraceCoveragePoint(GTCB* gtcb, std::uint32_t functionId, std::uint32_t probe, std::uint32_t type,
                         std::uint32_t data1, std::uint32_t data2) noexcept {
  if (gtcb == nullptr) return;
  // data1 forms the low word and data2 the high word. For example, data1 = 1 and data2 = 1 give
  // 0x100000001, which counts bits 0 and 32.
  countPoint(gtcb, functionId, probe, type, static_cast<std::uint64_t>(data1) | (static_cast<std::uint64_t>(data2) << 32));
}

std::uint32_t gtraceCoverageClear(GTCB* gtcb) noexcept {
  if (gtcb == nullptr) return ECF_INVALID_ADDRESS;
  if (gtcb->options.bufferSize < GCTRACE_NODE_AREA_START) return ECF_GTRACE_INVALID_BUFFER_SIZE;
  // The exchange saves the previous enabled value, which is restored once the area is formatted.
  // The options are kept unchanged.
  const std::uint32_t enabled = __atomic_exchange_n(&gtcb->enabled, 0u, __ATOMIC_ACQ_REL);
  ossSleep(GCTRACE_SETTLE_MS);
  setCoverageFlag(gtcb, false);
  formatArea(gtcb);
  __atomic_store_n(&gtcb->enabled, enabled, __ATOMIC_RELEASE);
  setCoverageFlag(gtcb, true);
  return 0;
}

std::uint32_t gctraceGetOffset(void** area) noexcept {
  if (area == nullptr) return ECF_INVALID_PARAMETER;
  GTCB* gtcb = __atomic_load_n(&g_pGTCB, __ATOMIC_ACQUIRE);
  if (gtcb == nullptr) return ECF_INVALID_ADDRESS;
  *area = areaOf(gtcb);
  return 0;
}

std::uint32_t gctraceValidateTraceType() noexcept {
  const GTCB* gtcb = __atomic_load_n(&g_pGTCB, __ATOMIC_ACQUIRE);
  if (gtcb == nullptr) return ECF_INVALID_ADDRESS;
  // The type is masked with GTRACE_TYPE_MODE_MASK here, whereas active() compares the whole
  // traceType.
  return (gtcb->options.traceType & GTRACE_TYPE_MODE_MASK) == GTRACE_TYPE_COVERAGE ? 0 : ECF_INVALID_PARAMETER;
}

std::uint32_t gctraceWalkArea(const void* area, std::uint64_t size, GCTraceNodeVisitor visit, void* context,
                              std::uint64_t* damaged) noexcept {
  std::uint64_t damage = 0;
  if (damaged != nullptr) *damaged = 0;
  if (area == nullptr || visit == nullptr) return ECF_INVALID_PARAMETER;
  if (size < GCTRACE_NODE_AREA_START) return ECF_GTRACE_INVALID_BUFFER_SIZE;
  const auto* bytes = static_cast<const std::uint8_t*>(area);
  GCTraceAreaHeader header;
  // The header, each bucket and each node are copied with memcpy, so an image that is unaligned or
  // still changing is read only through the copies.
  std::memcpy(&header, bytes, sizeof header);
  if (header.bucketOffset != GCTRACE_BUCKET_OFFSET || header.nodeStart != GCTRACE_NODE_AREA_START)
    return ECF_INVALID_PARAMETER;
  // Nodes lie below the next free offset; one that claims more than the image holds is cut to it.
  std::uint64_t limit = header.nextFree < size ? header.nextFree : size;
  if (header.nextFree > size) ++damage;
  // The budget is the number of 32-byte nodes below limit, shared by all buckets, so it caps the
  // total number of visits. For example, limit 0x400080 gives a budget of 3.
  std::uint64_t budget = limit > GCTRACE_NODE_AREA_START ? (limit - GCTRACE_NODE_AREA_START) / GCTRACE_NODE_SIZE : 0;
  GCTraceNodeView view;
  for (std::uint32_t b = 0; b < GCTRACE_BUCKETS; ++b) {
    GCTraceBucket bucket;
    std::memcpy(&bucket, bytes + GCTRACE_BUCKET_OFFSET + static_cast<std::uint64_t>(b) * sizeof bucket, sizeof bucket);
    std::uint64_t below = limit;
    for (std::uint64_t at = bucket.head; at != 0; ) {
      // A bad link or a spent budget ends only this chain, adds one damage, and the walk moves on
      // to the next bucket.
      if (!nodeAt(at, limit, below) || budget == 0) {
        ++damage;
        break;
      }
      --budget;
      GCTraceNode node;
      std::memcpy(&node, bytes + at, sizeof node);
      view.offset = at;
      view.functionId = node.functionId;
      view.recordType = node.recordType;
      view.probe = node.probe;
      view.hits = node.hits;
      view.hasBitCounts = false;
      if (node.bitCountsOffset != 0) {
        if (node.bitCountsOffset == at + GCTRACE_NODE_SIZE && at + GCTRACE_EXIT_NODE_SIZE <= limit) {
          std::memcpy(view.bitCounts, bytes + at + GCTRACE_NODE_SIZE, sizeof view.bitCounts);
          view.hasBitCounts = true;
        } else {
          ++damage;
        }
      }
      // The same view is reused for every node, so a visitor must copy whatever it wants to keep.
      visit(view, context);
      below = at;
      at = node.next;
    }
  }
  if (damaged != nullptr) *damaged = damage;
  return 0;
}
