// The pointer probes, a diagnostic path whose cost is reported without a goal: _ossIsBadReadPtr on
// valid memory of 64 bytes (one page) and of 64 KiB (16 pages), asked of the kernel by a copy
// from the own process (the way taken where the kernel allows it) and by a write into a pipe
// (the way taken where it does not); against reading the same bytes directly, which is what the
// probe avoids. _ossIsBadWritePtr on 64 bytes, which reads the process's mappings as well.
//
// The program prints Google Benchmark's table, then the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "osse/diag/assert.h"
#include "ratio_reporter.h"

namespace {

std::vector<unsigned char> g_memory(64 * 1024, 0x5A);

void BM_IsBadReadPtr(benchmark::State& state) {
  ossPointerProbeUse(OSSPointerProbeWay::Automatic);
  const auto length = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(_ossIsBadReadPtr(g_memory.data(), length));
}
BENCHMARK(BM_IsBadReadPtr)->Arg(64)->Arg(64 * 1024);

void BM_IsBadReadPtrPipe(benchmark::State& state) {
  ossPointerProbeUse(OSSPointerProbeWay::Pipe);
  const auto length = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(_ossIsBadReadPtr(g_memory.data(), length));
  ossPointerProbeUse(OSSPointerProbeWay::Automatic);
}
BENCHMARK(BM_IsBadReadPtrPipe)->Arg(64)->Arg(64 * 1024);

// Reading the bytes directly: one byte of each page, as the probe asks about.
void BM_DirectRead(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    unsigned sum = 0;
    for (std::size_t at = 0; at < length; at += 4096) sum += static_cast<const volatile unsigned char*>(g_memory.data())[at];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_DirectRead)->Arg(64)->Arg(64 * 1024);

void BM_IsBadWritePtr(benchmark::State& state) {
  ossPointerProbeUse(OSSPointerProbeWay::Automatic);
  const auto length = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(_ossIsBadWritePtr(g_memory.data(), length, true));
}
BENCHMARK(BM_IsBadWritePtr)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* length : {"64", "65536"}) {
    const std::string suffix = std::string("/") + length;
    reporter.printRatio("BM_IsBadReadPtr" + suffix, "BM_DirectRead" + suffix);
    reporter.printRatio("BM_IsBadReadPtrPipe" + suffix, "BM_IsBadReadPtr" + suffix);
  }
  reporter.printRatio("BM_IsBadWritePtr/64", "BM_IsBadReadPtr/64");
  return 0;
}
