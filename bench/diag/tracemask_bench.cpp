// The trace mask on the trace path, measured in one run:
// - gtmIsElemInMask for a traced entry point (the bit tests only; goal: under 3 ns), and for a
//   data point while the mask holds exclusions (one hash-chain walk under the sequence word;
//   reported without a goal);
// - an enabled entry point with the mask filter on (option flag 0x2000, its function in the
//   mask) against the same point with no filter (flags 0); goal: at most 1.3 times.
//
// On a shared machine a single run can fall into a busy spell; for figures to compare, run it
// with --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// --benchmark_display_aggregates_only=true: the ratios are then taken between medians.
// The program prints Google Benchmark's table, then "ours / rival" for each pair.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "osse/diag/ecf.h"
#include "osse/diag/trace.h"
#include "osse/diag/tracemask.h"
#include "osse/diag/tracepoints.h"
#include "ratio_reporter.h"
#include "trace_block.h"

namespace {

constexpr std::uint32_t kFid = ECF_FN_ramboSync;
constexpr std::uint32_t kProduct = kFid >> 27, kComponent = (kFid >> 19) & 0xFF, kFunction = kFid & 0xFFFF;

GTraceOptions* g_live = nullptr;  // the attached block's options

// A mask as a controlling tool leaves it: the benchmark's component with all its types, a few
// single probes elsewhere, and exclusions in the benchmark's own bucket, so that a data point
// walks a chain of several entries.
void fillMask(GTM_TRC_MASK* mask) {
  gtmClearMask(mask);
  gtmSetMask(mask, kProduct, kComponent, GTM_ALL, GTM_ALL, 0, 0);
  for (std::uint32_t f = 1; f <= 20; ++f) gtmSetMask(mask, 2, 1, f, 10 * f, GTM_OPT_SCAN_POINT, 0);
  for (std::uint32_t probe = 1; probe <= 4; ++probe) gtmDelMask(mask, kProduct, kComponent, kFunction, probe, GTM_OPT_SCAN_POINT);
  gtmSetMask(mask, kProduct, kComponent, kFunction + 1024, 5, GTM_OPT_SCAN_POINT, 0);
}

void BM_IsElemInMask(benchmark::State& state, std::uint32_t type, std::uint32_t probe) {
  const GTM_TRC_MASK* mask = &g_live->mask;
  std::uint32_t id = kFid;
  for (auto _ : state) {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(gtmIsElemInMask(mask, id, type, probe));
  }
}

void runEntry(benchmark::State& state, std::uint32_t flags) {
  if (state.thread_index() == 0) {
    g_live->flags = flags;
    gtraceEnable();
  }
  for (auto _ : state) GTRACE_ENTRY(kFid);
}

void BM_EntryNoFilter(benchmark::State& state) { runEntry(state, 0); }
void BM_EntryMaskFilter(benchmark::State& state) { runEntry(state, GTRACE_FLAG_MASK); }

BENCHMARK_CAPTURE(BM_IsElemInMask, entry, GTRACE_REC_ENTRY, 0u);
BENCHMARK_CAPTURE(BM_IsElemInMask, data_with_exclusions, GTRACE_REC_DATA, 25u);
BENCHMARK(BM_EntryNoFilter)->UseRealTime();
BENCHMARK(BM_EntryMaskFilter)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tarn::bench::TraceBlock block;
  fillMask(&block.options().mask);
  if (!block.start() || gtraceGetOptionsPtr(&g_live) != 0) return 1;
  if (!gtmIsElemInMask(&g_live->mask, kFid, GTRACE_REC_ENTRY, 0) ||
      gtmIsElemInMask(&g_live->mask, kFid, GTRACE_REC_DATA, 1)) {
    std::fprintf(stderr, "tracemask_bench: the mask does not hold what the benchmarks need\n");
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);

  std::printf("\nThe element test (goal: under 3 ns for a traced entry point)\n");
  for (const char* name : {"BM_IsElemInMask/entry", "BM_IsElemInMask/data_with_exclusions"}) {
    const double ns = reporter.time(name);
    if (ns > 0) std::printf("%-40s = %.2f ns\n", name, ns);
  }
  std::printf("\nAn enabled entry point through the mask filter; our time divided by the rival's\n");
  reporter.printRatio("BM_EntryMaskFilter/real_time", "BM_EntryNoFilter/real_time", 1.3);
  benchmark::Shutdown();
  return 0;
}
