// Inter-process objects against their POSIX rivals, in one run:
//   - a 64-byte message there and back between two processes: two queues against two pipes
//     (goal: at most 1.5 times the pipes);
//   - semaphore ping-pong between two processes: OSSHIPCSemaphore against process-shared sem_t
//     in shared memory (goal: at most 1.2 times sem_t);
//   - put and get of a 64-byte message in one process, uncontended: the queue against a ring of
//     the same capacity in shared memory, guarded by a process-shared mutex (goal: at most 1.2
//     times the ring). The same ring under a std::mutex is measured too, for information only:
//     in a process with a single thread the C library takes such a mutex with plain stores, no
//     locked instruction, which no lock that other processes see can do (the queue's latches
//     and the process-shared mutex each cost two locked instructions per take and release).
//
// The machine these run on is shared and its load changes from second to second, while the two
// sides of a pair run one after the other. Unless told otherwise, the program therefore runs
// each benchmark 9 times in random order among the others (--benchmark_repetitions=9
// --benchmark_enable_random_interleaving) for 0.2 s each, shows the aggregates, and prints the
// ratio of the medians: both sides of a pair then meet the same mixture of load.
// The program prints Google Benchmark's table, then "ours / rival" for each pair.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "osse/sys/ipcqueue.h"
#include "osse/sys/ipcsemaphore.h"
#include "ratio_reporter.h"

namespace {

constexpr std::uint32_t kMessage = 64;
constexpr std::uint32_t kCapacity = 4096;
const char kStop[kMessage] = "stop";

OSSIPCQueResID Ids(const char* path) {
  OSSIPCKey key;
  key.path = path;
  OSSIPCQueResID ids;
  ids.version = OSS_VERSION_STAMP;
  ossIPCGetQueResID(&key, &ids);
  return ids;
}

// ---- Round trip ------------------------------------------------------------------------------

void BM_QueueRoundTrip(benchmark::State& state) {
  const OSSIPCQueResID there = Ids("/bench/there"), back = Ids("/bench/back");
  OSSHIPCQueue out, in;
  OSSIPCQueueCreateParam p;
  p.capacity = kCapacity;
  p.queResID = there;
  if (out.create(&p) != 0) return state.SkipWithError("queue create failed");
  p.queResID = back;
  if (in.create(&p) != 0) {
    out.destroy();
    return state.SkipWithError("queue create failed");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    OSSHIPCQueue get, put;
    get.attach(&there);
    put.attach(&back);
    char buffer[kMessage];
    for (;;) {
      std::uint32_t length = 0;
      if (get.get(buffer, kMessage, &length, -1) != 0 || std::strcmp(buffer, "stop") == 0) break;
      put.put(buffer, length);
    }
    ::_exit(0);
  }
  char message[kMessage] = "ping", buffer[kMessage];
  for (auto _ : state) {
    std::uint32_t length = 0;
    // A failed put or get returns at once: timed on, it would make the queue look fast.
    if (out.put(message, kMessage) != 0 || in.get(buffer, kMessage, &length, -1) != 0 || length != kMessage) {
      state.SkipWithError("queue put or get failed");
      break;
    }
  }
  out.put(kStop, kMessage);
  ::waitpid(pid, nullptr, 0);
  out.destroy();
  in.destroy();
}

void BM_PipeRoundTrip(benchmark::State& state) {
  int there[2], back[2];
  if (::pipe(there) != 0 || ::pipe(back) != 0) return state.SkipWithError("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    char buffer[kMessage];
    for (;;) {
      if (::read(there[0], buffer, kMessage) != static_cast<ssize_t>(kMessage) || std::strcmp(buffer, "stop") == 0)
        break;
      (void)!::write(back[1], buffer, kMessage);
    }
    ::_exit(0);
  }
  char message[kMessage] = "ping", buffer[kMessage];
  for (auto _ : state) {
    (void)!::write(there[1], message, kMessage);
    (void)!::read(back[0], buffer, kMessage);
  }
  (void)!::write(there[1], kStop, kMessage);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {there[0], there[1], back[0], back[1]}) ::close(fd);
}

// ---- Semaphore ping-pong ---------------------------------------------------------------------

void BM_SemaphorePingPong(benchmark::State& state) {
  OSSIPCSemaphoreCreateParam ping(0), pong(0);
  ping.resID = Ids("/bench/ping").resID[0];
  pong.resID = Ids("/bench/pong").resID[0];
  OSSHIPCSemaphore a, b;
  if (a.create(&ping) != 0) return state.SkipWithError("semaphore create failed");
  if (b.create(&pong) != 0) {
    a.destroy();
    return state.SkipWithError("semaphore create failed");
  }
  auto* stop = static_cast<volatile int*>(
      ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  *stop = 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    OSSHIPCSemaphore wait, post;
    wait.attach(&ping.resID);
    post.attach(&pong.resID);
    const OSSIPCSemaphoreWaitParam forever(-1);
    while (wait.wait(&forever) == 0 && *stop == 0) post.post();
    ::_exit(0);
  }
  const OSSIPCSemaphoreWaitParam forever(-1);
  for (auto _ : state) {
    if (a.post() != 0 || b.wait(&forever) != 0) {
      state.SkipWithError("semaphore post or wait failed");
      break;
    }
  }
  *stop = 1;
  a.post();
  ::waitpid(pid, nullptr, 0);
  ::munmap(const_cast<int*>(stop), sizeof(int));
  a.destroy();
  b.destroy();
}

void BM_SemTPingPong(benchmark::State& state) {
  struct Pair {
    sem_t ping, pong;
    volatile int stop;
  };
  auto* pair = static_cast<Pair*>(::mmap(nullptr, sizeof(Pair), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ::sem_init(&pair->ping, 1, 0);
  ::sem_init(&pair->pong, 1, 0);
  pair->stop = 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    while (::sem_wait(&pair->ping) == 0 && pair->stop == 0) ::sem_post(&pair->pong);
    ::_exit(0);
  }
  for (auto _ : state) {
    ::sem_post(&pair->ping);
    ::sem_wait(&pair->pong);
  }
  pair->stop = 1;
  ::sem_post(&pair->ping);
  ::waitpid(pid, nullptr, 0);
  ::sem_destroy(&pair->ping);
  ::sem_destroy(&pair->pong);
  ::munmap(pair, sizeof(Pair));
}

// ---- Uncontended put and get -----------------------------------------------------------------

void BM_QueuePutGet(benchmark::State& state) {
  OSSHIPCQueue queue;
  OSSIPCQueueCreateParam p;
  p.capacity = kCapacity;
  p.queResID = Ids("/bench/local");
  if (queue.create(&p) != 0) return state.SkipWithError("queue create failed");
  char message[kMessage] = "local", buffer[kMessage];
  for (auto _ : state) {
    std::uint32_t length = 0;
    if (queue.put(message, kMessage) != 0 || queue.get(buffer, kMessage, &length, 0) != 0) {
      state.SkipWithError("queue put or get failed");
      break;
    }
  }
  benchmark::DoNotOptimize(buffer);
  queue.destroy();
}

// The rivals: the same byte ring (a 4-byte length, the bytes, padding to 4) under a mutex.
template <class Mutex>
class MutexRing {
 public:
  void put(const void* data, std::uint32_t length) {
    std::lock_guard<Mutex> lock(mutex_);
    copyIn(&length, 4);
    copyIn(data, (length + 3) & ~3u);
  }
  std::uint32_t get(void* buffer, std::uint32_t size) {
    std::lock_guard<Mutex> lock(mutex_);
    std::uint32_t length = 0;
    copyOut(&length, 4);
    copyOut(buffer, std::min(size, (length + 3) & ~3u));
    return length;
  }

 private:
  void copyIn(const void* data, std::uint32_t n) {
    const std::uint32_t first = std::min(n, kCapacity - write_);
    std::memcpy(ring_ + write_, data, first);
    std::memcpy(ring_, static_cast<const char*>(data) + first, n - first);
    write_ = (write_ + n) % kCapacity;
  }
  void copyOut(void* data, std::uint32_t n) {
    const std::uint32_t first = std::min(n, kCapacity - read_);
    std::memcpy(data, ring_ + read_, first);
    std::memcpy(static_cast<char*>(data) + first, ring_, n - first);
    read_ = (read_ + n) % kCapacity;
  }
  Mutex mutex_;
  char ring_[kCapacity];
  std::uint32_t write_ = 0, read_ = 0;
};

// A mutex that other processes can take: what a ring shared between processes needs.
class ProcessSharedMutex {
 public:
  ProcessSharedMutex() {
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutex_init(&mutex_, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
  }
  ~ProcessSharedMutex() { ::pthread_mutex_destroy(&mutex_); }
  void lock() { ::pthread_mutex_lock(&mutex_); }
  void unlock() { ::pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

template <class Ring>
void RingPutGet(benchmark::State& state, Ring& ring) {
  char message[kMessage] = "local", buffer[kMessage];
  for (auto _ : state) {
    ring.put(message, kMessage);
    benchmark::DoNotOptimize(ring.get(buffer, kMessage));
  }
}

void BM_SharedMutexRingPutGet(benchmark::State& state) {
  using Ring = MutexRing<ProcessSharedMutex>;
  void* memory = ::mmap(nullptr, sizeof(Ring), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return state.SkipWithError("mmap");
  Ring* ring = new (memory) Ring;
  RingPutGet(state, *ring);
  ring->~Ring();
  ::munmap(memory, sizeof(Ring));
}

void BM_MutexRingPutGet(benchmark::State& state) {
  static MutexRing<std::mutex> ring;
  RingPutGet(state, ring);
}

BENCHMARK(BM_QueueRoundTrip)->UseRealTime();
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();
BENCHMARK(BM_SemaphorePingPong)->UseRealTime();
BENCHMARK(BM_SemTPingPong)->UseRealTime();
BENCHMARK(BM_QueuePutGet)->UseRealTime();
BENCHMARK(BM_SharedMutexRingPutGet)->UseRealTime();
BENCHMARK(BM_MutexRingPutGet)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The named objects live under a platform root of this run's own unless one is given.
  char root[] = "/tmp/tarn-ipc-bench-XXXXXX";
  const bool ownRoot = std::getenv("TARN_PLATFORM_ROOT") == nullptr && ::mkdtemp(root) != nullptr;
  if (ownRoot) ::setenv("TARN_PLATFORM_ROOT", root, 1);
  // Repeated and interleaved unless the command line says how to run (see the top of the file).
  std::vector<char*> args(argv, argv + argc);
  bool told = false;
  for (int i = 1; i < argc; ++i)
    told = told || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0 ||
           std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
  char repetitions[] = "--benchmark_repetitions=9", interleaving[] = "--benchmark_enable_random_interleaving=true",
       aggregates[] = "--benchmark_display_aggregates_only=true", minTime[] = "--benchmark_min_time=0.2";
  if (!told) args.insert(args.begin() + 1, {repetitions, interleaving, aggregates, minTime});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  std::printf("\nInter-process objects; our time divided by the rival's (below 1: ours is faster)\n");
  reporter.printRatio("BM_QueueRoundTrip/real_time", "BM_PipeRoundTrip/real_time", 1.5);
  reporter.printRatio("BM_SemaphorePingPong/real_time", "BM_SemTPingPong/real_time", 1.2);
  reporter.printRatio("BM_QueuePutGet/real_time", "BM_SharedMutexRingPutGet/real_time", 1.2);
  reporter.printRatio("BM_QueuePutGet/real_time", "BM_MutexRingPutGet/real_time");
  benchmark::Shutdown();
  if (ownRoot) {
    const std::string command = std::string("rm -rf '") + root + "'";
    (void)!std::system(command.c_str());
  }
  return 0;
}
