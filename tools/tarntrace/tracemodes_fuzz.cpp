// Fuzz target of the readers of the profile and coverage modes: the profile dump parser, the
// coverage area reader, and the coverage trace point over an area whose chains were written over.
// Inputs are read from exact-size copies, so AddressSanitizer catches any read past them.
//   first byte 0: u32 buffer size, then the bytes of a profile table behind a profile dump's
//                 header (the table may be shorter or longer than the size says);
//   first byte 1: u64 next free offset, u8 k, k bucket heads {u32 bucket, u64 head}, then the
//                 bytes of the node area of a coverage area image cut after them;
//   first byte 2: the same damage in a live coverage block, then coverage points of the function
//                 ids, probes, types and values the rest of the input gives.
// Every entry returned lies inside the table and names a function; every node visited lies
// inside the image, below its next free offset, and no more nodes are visited than fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "osse/diag/trace.h"
#include "osse/diag/tracecoverage.h"
#include "osse/diag/tracemodes.h"
#include "osse/diag/traceprofile.h"
#include "tools/fuzz/fuzzinput.h"

namespace {

using tarn::fuzz::Check;
using tarn::fuzz::Take;

void ProfileDump(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t bufferSize = Take<std::uint32_t>(data, size);
  auto header = std::make_unique<GTraceDumpHeader>();
  std::memset(header.get(), 0, sizeof(GTraceDumpHeader));
  std::memcpy(header->eyeCatcher, "GTDUMP1", 8);
  header->options.bufferSize = bufferSize;
  header->options.traceType = GTRACE_TYPE_PROFILE;
  const std::size_t total = sizeof(GTraceDumpHeader) + size;
  std::unique_ptr<std::uint8_t[]> dump(new std::uint8_t[total]);
  std::memcpy(dump.get(), header.get(), sizeof(GTraceDumpHeader));
  if (size != 0) std::memcpy(dump.get() + sizeof(GTraceDumpHeader), data, size);
  for (std::uint32_t destinationSize : {16u, 5u}) {
    RamboDumpFile file;
    file.openMemory(dump.get(), total);
    (void)gtraceValidateDumpFile(&file, 0);
    Check(file.position() == 0);
    GTraceDumpParser parser;
    if (gtraceOpenDumpFileParser(&file, &parser, true) != 0) continue;
    const std::uint64_t most = size / 16 < bufferSize / 16 ? size / 16 : bufferSize / 16;
    std::uint64_t count = 0, offset = 0;
    std::uint8_t entry[16];
    while (gtraceParseRecords(&file, &parser, &offset, entry, destinationSize) == 16) {
      Check(offset >= sizeof(GTraceDumpHeader) && offset + 16 <= total && (offset - sizeof(GTraceDumpHeader)) % 16 == 0);
      std::uint32_t functionId = 0;
      std::memcpy(&functionId, dump.get() + offset + 4, 4);
      Check(functionId != 0);
      Check(++count <= most);
    }
    gtraceCloseDumpFileParser(&parser);
  }
}

// Lays the damage of the input into a coverage area: header, bucket heads, node bytes. Returns
// the bytes of the node area the input filled.
std::size_t Damage(std::uint8_t* area, std::uint64_t areaSize, const std::uint8_t*& data, std::size_t& size) {
  GCTraceAreaHeader header{};
  header.bucketOffset = GCTRACE_BUCKET_OFFSET;
  header.nodeStart = GCTRACE_NODE_AREA_START;
  header.nextFree = Take<std::uint64_t>(data, size);
  std::memcpy(area, &header, sizeof header);
  const std::uint32_t heads = Take<std::uint8_t>(data, size);
  for (std::uint32_t k = 0; k < heads; ++k) {
    const std::uint32_t bucket = Take<std::uint32_t>(data, size) & GCTRACE_BUCKET_MASK;
    const std::uint64_t head = Take<std::uint64_t>(data, size);
    std::memcpy(area + GCTRACE_BUCKET_OFFSET + 16ull * bucket, &head, 8);
  }
  const std::size_t room = static_cast<std::size_t>(areaSize - GCTRACE_NODE_AREA_START);
  const std::size_t n = size < room ? size : room;
  if (n != 0) std::memcpy(area + GCTRACE_NODE_AREA_START, data, n);
  data += n;
  size -= n;
  return n;
}

void CoverageImage(const std::uint8_t* data, std::size_t size) {
  // The image ends right after the node bytes the input gives.
  std::vector<std::uint8_t> scratch(GCTRACE_NODE_AREA_START + 0x10000, 0);
  const std::size_t nodes = Damage(scratch.data(), scratch.size(), data, size);
  const std::uint64_t imageSize = GCTRACE_NODE_AREA_START + nodes;
  std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[imageSize]);
  std::memcpy(image.get(), scratch.data(), imageSize);
  struct Seen {
    std::uint64_t size, nextFree, count;
  } seen{imageSize, 0, 0};
  std::memcpy(&seen.nextFree, image.get() + 24, 8);
  std::uint64_t damaged = 0;
  const std::uint32_t rc = gctraceWalkArea(
      image.get(), imageSize,
      [](const GCTraceNodeView& node, void* context) {
        auto* s = static_cast<Seen*>(context);
        Check(node.offset >= GCTRACE_NODE_AREA_START && node.offset + GCTRACE_NODE_SIZE <= s->size);
        Check(node.offset + GCTRACE_NODE_SIZE <= s->nextFree);
        Check(!node.hasBitCounts || node.offset + GCTRACE_EXIT_NODE_SIZE <= s->size);
        ++s->count;
      },
      &seen, &damaged);
  Check(rc == 0);
  Check(seen.count <= nodes / GCTRACE_NODE_SIZE);
}

void CoverageLive(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t kBufferSize = GCTRACE_NODE_AREA_START + 0x4000;
  const std::size_t bytes = sizeof(GTCB) + kBufferSize;
  std::unique_ptr<std::uint8_t[]> memory(new std::uint8_t[bytes]);
  std::memset(memory.get(), 0, bytes);
  auto* gtcb = reinterpret_cast<GTCB*>(memory.get());
  gtcb->initialized = 1;
  gtcb->enabled = 1;
  gtcb->options.bufferSize = kBufferSize;
  gtcb->options.traceType = GTRACE_TYPE_COVERAGE;
  gtcb->options.flags = GTRACE_FLAG_COVERAGE;
  std::uint8_t* area = memory.get() + sizeof(GTCB);
  const std::uint8_t* at = data;
  std::size_t left = size;
  Damage(area, kBufferSize, at, left);
  std::uint64_t before = 0;
  std::memcpy(&before, area + 24, 8);
  // The points are read from the input again, from its start.
  const std::uint8_t* p = data;
  std::size_t n = size;
  while (n >= 14) {
    const std::uint32_t fid = Take<std::uint32_t>(p, n);
    const std::uint16_t probe = Take<std::uint16_t>(p, n);
    const std::uint16_t type = Take<std::uint16_t>(p, n) % 16;
    const std::uint32_t d1 = Take<std::uint32_t>(p, n);
    const std::uint16_t d2 = Take<std::uint16_t>(p, n);
    // The bucket of this point gets a head from the input as well, so the walk meets the damage.
    const std::uint32_t bucket = gctraceHash(fid, type == GTRACE_REC_EXIT ? GCTRACE_EXIT_PROBE : probe) & GCTRACE_BUCKET_MASK;
    const std::uint64_t head = GCTRACE_NODE_AREA_START + (d1 % 0x4000);
    std::memcpy(area + GCTRACE_BUCKET_OFFSET + 16ull * bucket, &head, 8);
    gtraceCoveragePoint(gtcb, fid, probe, type, d1, d2);
  }
  std::uint64_t after = 0;
  std::memcpy(&after, area + 24, 8);
  // Nodes are only ever taken upwards and inside the area.
  Check(after == before || (after > before && after <= kBufferSize));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t shape = data[0] % 3;
  ++data;
  --size;
  if (shape == 0) ProfileDump(data, size);
  else if (shape == 1) CoverageImage(data, size);
  else CoverageLive(data, size);
  return 0;
}
