// The trace facility's coverage mode: the trace points count how often each point was reached,
// and for exits how often each bit of their 64-bit value (data words 1 and 2) was set, in a
// table that lives in the trace block.
//
//     options.traceType = GTRACE_TYPE_COVERAGE;    // 0x80 after masking with 0x88
//     options.bufferSize = 0x800000;               // at least GCTRACE_NODE_AREA_START + a node
//     GTCB* gtcb = allocate(sizeof(GTCB) + options.bufferSize);
//     gtraceInitialize(gtcb, &options);            // waits GCTRACE_SETTLE_MS first (below)
//     gtraceAttach(gtcb, pid, nullptr, nullptr);  gtraceEnable();
//     ... every trace point counts ...
//     void* area;  gctraceGetOffset(&area);        // the table, for a controlling tool
//
// The area (the trace data, offsets from its start):
//
//     0         GCTraceAreaHeader: allocation latch, bucket array offset (32), node area start
//               (0x400020), next free node offset
//     32        262144 buckets (GCTraceBucket): head offset of the chain (0: empty) and latch
//     0x400020  nodes (GCTraceNode, 32 bytes; exit nodes 32 + 64 u32 bit counters), allocated
//               upwards
//
// A point (f, probe p, type t) goes to bucket gctraceHash(f, p) & 0x3FFFF (exits: the probe is
// replaced by 120011) and counts into the chain's node of (f, t) - the probe is not part of the
// key, so two probes of one type in one bucket share a node - or a new node. Trace points never
// wait: the bucket latch and the allocation latch are taken with one test-and-set, and a point
// that finds one busy is not counted; a full area stops making nodes but goes on counting the
// nodes it has. Nodes are only ever linked at the head of a chain and allocated upwards, so along
// a chain the offsets fall: every walk (trace points and readers) stops at an offset that does
// not, or that lies outside the node area, and a damaged area can neither loop nor make a walk
// leave it.
//
// Initialisation and gtraceClear disable the block and then wait GCTRACE_SETTLE_MS (5 seconds)
// for trace points still running in it to finish, instead of a handshake with them. A bufferSize
// that leaves no room for the header and the buckets is refused before anything changes.
// Initialisation and clear also free every latch, so a bucket whose latch a killed process left
// held counts again.
//
// The allocation size: gtraceGetAllocSize serves the ring buffer and answers 0 for sizes that are
// not a power of two; a coverage block needs sizeof(GTCB) + bufferSize bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "osse/sys/latch.h"

struct GCTraceAreaHeader {
  OSSLatch allocationLatch;
  std::uint8_t reserved[7];
  std::uint64_t bucketOffset;   // 32
  std::uint64_t nodeStart;      // 0x400020
  std::uint64_t nextFree;       // next free node offset; read and written atomically
};
static_assert(sizeof(GCTraceAreaHeader) == 32);

struct GCTraceBucket {
  std::uint64_t head;           // offset of the newest node of the chain, 0: empty
  OSSLatch latch;
  std::uint8_t reserved[7];
};
static_assert(sizeof(GCTraceBucket) == 16);

struct GCTraceNode {
  std::uint32_t functionId;
  std::uint16_t recordType;
  std::uint16_t probe;
  std::uint32_t hits;
  std::uint32_t reserved;
  std::uint64_t bitCountsOffset;  // exit nodes: the 64 counters right behind the node; else 0
  std::uint64_t next;             // older node of the chain, 0 at the end
};
static_assert(sizeof(GCTraceNode) == 32 && offsetof(GCTraceNode, hits) == 8 &&
              offsetof(GCTraceNode, bitCountsOffset) == 16 && offsetof(GCTraceNode, next) == 24);

inline constexpr std::uint32_t GCTRACE_BUCKET_OFFSET = 32;
inline constexpr std::uint32_t GCTRACE_BUCKETS = 262144;
inline constexpr std::uint32_t GCTRACE_BUCKET_MASK = GCTRACE_BUCKETS - 1;
inline constexpr std::uint32_t GCTRACE_NODE_AREA_START = 0x400020;
inline constexpr std::uint32_t GCTRACE_NODE_SIZE = 32;
inline constexpr std::uint32_t GCTRACE_BIT_COUNTERS = 64;
inline constexpr std::uint32_t GCTRACE_EXIT_NODE_SIZE = GCTRACE_NODE_SIZE + 4 * GCTRACE_BIT_COUNTERS;
// The probe value that exits hash with.
inline constexpr std::uint32_t GCTRACE_EXIT_PROBE = 120011;
inline constexpr std::uint32_t GCTRACE_SETTLE_MS = 5000;

// The hash of (function id, value); the bucket is its low 18 bits.
std::uint32_t gctraceHash(std::uint32_t functionId, std::uint32_t value) noexcept;

// Stores the address of the attached block's trace data in *area: 0, ECF_INVALID_ADDRESS when
// no block is attached, ECF_INVALID_PARAMETER for a null argument.
std::uint32_t gctraceGetOffset(void** area) noexcept;
// 0 when the attached block is in coverage mode, ECF_INVALID_PARAMETER when it is in another,
// ECF_INVALID_ADDRESS when no block is attached.
std::uint32_t gctraceValidateTraceType() noexcept;

// A node as a reader sees it.
struct GCTraceNodeView {
  std::uint64_t offset;
  std::uint32_t functionId;
  std::uint32_t recordType;
  std::uint32_t probe;
  std::uint32_t hits;
  bool hasBitCounts;
  std::uint32_t bitCounts[GCTRACE_BIT_COUNTERS];
};
using GCTraceNodeVisitor = void (*)(const GCTraceNodeView& node, void* context);

// Walks every chain of a coverage area image of `size` bytes (a dump's table, or a copy of a live
// area), bucket by bucket, and calls visit for each node. The image is untrusted: a header that
// does not describe a coverage area gives ECF_GTRACE_INVALID_BUFFER_SIZE (too small) or
// ECF_INVALID_PARAMETER (wrong offsets); links that leave the node area or do not fall end their
// chain, and bit counters that do not lie right behind their node in the image are left out; each
// such damage is counted in *damaged (may be null). No more nodes are visited than the node area
// can hold. 0 when the header is sound.
std::uint32_t gctraceWalkArea(const void* area, std::uint64_t size, GCTraceNodeVisitor visit, void* context,
                              std::uint64_t* damaged) noexcept;
