// The thread id that every trace record carries: ossThreadID against its two rivals, measured in
// the same run. The bare gettid system call is what a thread id costs without a cache; a
// thread_local variable of this program, filled on first use, is the least a cached id can cost
// (one load at a fixed offset from the thread pointer). ossThreadID reads the library's cache from
// another module, so it pays one more load (the variable's offset, from the global offset table).
//
// The program prints Google Benchmark's table and then the ratios ours / rival: below 1 against
// the system call, and the goal against the cached read is at most 1.2.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "osse/sys/thread.h"
#include "ratio_reporter.h"

namespace {

thread_local std::uint32_t t_cachedId = 0;

// Not inlined into the loop, like a trace point's call site in another function: every variant
// is one call of the same shape.
__attribute__((noinline)) std::uint32_t cachedThreadLocal() {
  std::uint32_t id = t_cachedId;
  if (__builtin_expect(id == 0, 0)) t_cachedId = id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return id;
}

__attribute__((noinline)) std::uint32_t bareGettid() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

__attribute__((noinline)) std::uint32_t libraryThreadId() { return ossThreadID(); }

void BM_ossThreadID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(libraryThreadId());
}
void BM_CachedThreadLocal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cachedThreadLocal());
}
void BM_GettidSyscall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bareGettid());
}

BENCHMARK(BM_ossThreadID)->UseRealTime();
BENCHMARK(BM_CachedThreadLocal)->UseRealTime();
BENCHMARK(BM_GettidSyscall)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("BM_ossThreadID/real_time", "BM_CachedThreadLocal/real_time", 1.2);
  reporter.printRatio("BM_ossThreadID/real_time", "BM_GettidSyscall/real_time", 1.0);
  benchmark::Shutdown();
  return 0;
}
