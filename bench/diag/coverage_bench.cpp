// A coverage trace point against the trace point it stands beside: an enabled entry point that
// counts a hit on its existing node of the coverage area (hash, one try-latch of its bucket, a
// chain of one node, an increment) against the same entry point on the fast path of a wrapping
// ring buffer (one slot). The coverage point goes through the filtered path of the trace point
// first, so the ratio says what switching a process from a record trace to coverage costs per
// point; printed without a goal (a diagnostic mode).
//
// Coverage initialisation waits its settle time (5 seconds) once before the benchmarks run. For
// figures to compare on a shared machine, run with --benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/diag/trace.h"
#include "osse/diag/tracecoverage.h"
#include "osse/diag/tracepoints.h"
#include "ratio_reporter.h"

namespace {

constexpr std::uint32_t kRingSize = 0x80000;
constexpr std::uint32_t kCoverageSize = 0x800000;

GTCB* g_ring = nullptr;
GTCB* g_coverage = nullptr;

GTCB* makeBlock(std::uint32_t traceType, std::uint32_t bufferSize, std::uint64_t bytes) {
  auto* block = static_cast<GTCB*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
  auto* options = static_cast<GTraceOptions*>(std::calloc(1, sizeof(GTraceOptions)));
  if (block == nullptr || options == nullptr) std::abort();
  options->bufferSize = bufferSize;
  options->traceType = traceType;
  const std::uint32_t rc = gtraceInitialize(block, options);
  std::free(options);
  if (rc != 0) {
    std::fprintf(stderr, "initialisation failed: 0x%08X\n", rc);
    std::abort();
  }
  return block;
}

void use(GTCB* block) {
  gtraceAttach(block, 1, nullptr, nullptr);
  gtraceEnable();
}

void BM_CoverageHit(benchmark::State& state) {
  use(g_coverage);
  GTRACE_ENTRY(ECF_FN_ramboSync);  // the node exists before the loop
  for (auto _ : state) GTRACE_ENTRY(ECF_FN_ramboSync);
  gtraceDisable();
}

void BM_RingEntry(benchmark::State& state) {
  use(g_ring);
  for (auto _ : state) GTRACE_ENTRY(ECF_FN_ramboSync);
  gtraceDisable();
}

BENCHMARK(BM_CoverageHit);
BENCHMARK(BM_RingEntry);

}  // namespace

int main(int argc, char** argv) {
  g_ring = makeBlock(GTRACE_TYPE_WRAP, kRingSize, gtraceGetAllocSize(kRingSize));
  g_coverage = makeBlock(GTRACE_TYPE_COVERAGE, kCoverageSize, sizeof(GTCB) + kCoverageSize);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  std::printf("\nCoverage hit; its time divided by the one-slot ring-buffer entry point's\n");
  reporter.printRatio("BM_CoverageHit", "BM_RingEntry");
  benchmark::Shutdown();
  gtraceDetach();
  std::free(g_coverage);
  std::free(g_ring);
  return 0;
}
