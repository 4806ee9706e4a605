// Threads: the life of an OSSHThread (create, wait, close in every order), the parameter object,
// the stack size, ossThreadExit from deep inside a thread, thread-specific slots across threads,
// and the thread id: the kernel's, the same in create's answer, in the thread itself and in the
// trace records it writes, and the child's own after a fork.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "osse/diag/ecf.h"
#include "osse/diag/memory.h"
#include "osse/diag/tracepoints.h"
#include "osse/sys/latch.h"
#include "osse/sys/thread.h"
#include "logged_fixture.h"
#include "trace_support.h"

namespace {

std::uint32_t kernelThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// ---- The life of a thread object ------------------------------------------------------------

enum class Op { Create, Wait, Close };

struct Step {
  Op op;
  std::uint32_t expected;
};

struct LifeCase {
  const char* name;
  std::uint32_t options;
  std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& out, const LifeCase& c) { return out << c.name; }

const LifeCase kLives[] = {
    {"NotJoinableClosesAtOnceAndCannotBeWaitedFor",
     0,
     {{Op::Create, 0}, {Op::Wait, ECF_THREAD_CANNOT_WAIT}, {Op::Close, 0}, {Op::Close, ECF_THREAD_NOT_CREATED}}},
    {"JoinableMustBeWaitedForOnceBeforeClose",
     OSS_THREAD_JOINABLE,
     {{Op::Create, 0},
      {Op::Close, ECF_THREAD_MUST_WAIT},
      {Op::Wait, 0},
      {Op::Wait, ECF_THREAD_CANNOT_WAIT},
      {Op::Close, 0}}},
    {"NothingBeforeCreate", OSS_THREAD_JOINABLE, {{Op::Wait, ECF_THREAD_NOT_CREATED}, {Op::Close, ECF_THREAD_NOT_CREATED}}},
    {"SecondCreateIsRefusedAndTheFirstThreadStaysJoinable",
     OSS_THREAD_JOINABLE,
     {{Op::Create, 0}, {Op::Create, ECF_THREAD_ALREADY_CREATED}, {Op::Wait, 0}, {Op::Close, 0}}},
    {"ClosedObjectCreatesAgain",
     OSS_THREAD_JOINABLE,
     {{Op::Create, 0}, {Op::Wait, 0}, {Op::Close, 0}, {Op::Create, 0}, {Op::Wait, 0}, {Op::Close, 0}}},
};

class ThreadLife : public ::testing::TestWithParam<LifeCase> {};

// What each started thread does: counts itself and remembers its kernel id.
struct Work {
  std::atomic<int> runs {0};
  std::atomic<std::uint32_t> seenId {0};
};
void doWork(void* argument) {
  auto* work = static_cast<Work*>(argument);
  work->seenId.store(ossThreadID());
  work->runs.fetch_add(1);
}

TEST_P(ThreadLife, EachStepGivesItsCode) {
  const LifeCase& c = GetParam();
  Work work;
  OSSHThread thread;
  const OSSThreadParam param = {OSS_VERSION_STAMP, c.options, 0};
  int created = 0, waited = 0;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    std::uint32_t rc = 0;
    switch (step.op) {
      case Op::Create: {
        std::uint32_t id = 0;
        rc = thread.create(&doWork, &work, &param, &id);
        if (rc == 0) {
          ++created;
          EXPECT_NE(id, 0u) << "step " << i;
          EXPECT_EQ(id, thread.m_threadId) << "step " << i;
        }
        break;
      }
      case Op::Wait:
        rc = thread.wait();
        if (rc == 0) {
          ++waited;
          // After a successful wait the function has run for every thread waited for.
          EXPECT_GE(work.runs.load(), waited) << "step " << i;
        }
        break;
      case Op::Close:
        rc = thread.close();
        break;
    }
    EXPECT_EQ(rc, step.expected) << "step " << i;
  }
  if (c.options & OSS_THREAD_JOINABLE) {
    EXPECT_EQ(work.runs.load(), created);
  } else {
    // A thread nobody waits for still uses `work`: let it finish before `work` goes.
    while (work.runs.load() < created) std::this_thread::yield();
  }
  EXPECT_FALSE(thread.m_bCreated);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadLife, ::testing::ValuesIn(kLives),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Parameter object ------------------------------------------------------------------------

struct VersionCase {
  const char* name;
  bool null;
  std::uint32_t version;
  std::uint32_t expected;
};

TEST(ThreadParam, VersionRule) {
  const VersionCase cases[] = {
      {"null", true, 0, ECF_INVALID_PARAMETER},
      {"tooOld", false, 20040701u, ECF_INVALID_VERSION},
      {"oldest", false, 20040702u, 0},
      {"stamp", false, OSS_VERSION_STAMP, 0},
  };
  for (const VersionCase& c : cases) {
    Work work;
    OSSHThread thread;
    const OSSThreadParam param = {c.version, OSS_THREAD_JOINABLE, 0};
    EXPECT_EQ(thread.create(&doWork, &work, c.null ? nullptr : &param, nullptr), c.expected) << c.name;
    EXPECT_EQ(thread.m_bCreated, c.expected == 0) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(thread.wait(), 0u) << c.name;
    }
  }
}

// ---- What runs on the thread -----------------------------------------------------------------

TEST(ThreadRun, TheFunctionRunsOnANewThreadWhoseIdCreateHandsOut) {
  Work work;
  OSSHThread thread;
  const OSSThreadParam param = {OSS_VERSION_STAMP, OSS_THREAD_JOINABLE, 0};
  std::uint32_t id = 0;
  ASSERT_EQ(thread.create(&doWork, &work, &param, &id), 0u);
  ASSERT_EQ(thread.wait(), 0u);
  EXPECT_EQ(work.runs.load(), 1);
  EXPECT_EQ(work.seenId.load(), id);
  EXPECT_NE(id, ossThreadID());
  EXPECT_EQ(thread.close(), 0u);
}

struct StackProbe {
  std::size_t size = 0;
};
void measureStack(void* argument) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  pthread_attr_getstacksize(&attributes, &static_cast<StackProbe*>(argument)->size);
  pthread_attr_destroy(&attributes);
}

TEST(ThreadRun, TheStackIsAtLeastTheSizeAsked) {
  // 16 MiB is above every usual default, so a size left unused would show.
  for (const std::uint32_t asked : {256u * 1024u, 16u * 1024u * 1024u}) {
    StackProbe probe;
    OSSHThread thread;
    const OSSThreadParam param = {OSS_VERSION_STAMP, OSS_THREAD_JOINABLE, asked};
    ASSERT_EQ(thread.create(&measureStack, &probe, &param, nullptr), 0u);
    ASSERT_EQ(thread.wait(), 0u);
    EXPECT_GE(probe.size, asked);
    EXPECT_EQ(thread.close(), 0u);
  }
}

// ossThreadExit leaves from frames that cannot unwind (noexcept) and skips what follows it.
struct ExitProbe {
  std::atomic<int> before {0};
  std::atomic<int> after {0};
  std::atomic<int> destroyed {0};
};
// A frame with something to destroy; its destructor counts, so the test sees whether the exit
// unwound the frames it left (it must not, as on Windows). No heap: a frame left without unwinding
// would otherwise leak what it owns.
struct FrameGuard {
  ExitProbe* probe;
  ~FrameGuard() { probe->destroyed.fetch_add(1); }
};
void leave(ExitProbe* probe) noexcept {
  probe->before.fetch_add(1);
  ossThreadExit();
}
__attribute__((noinline)) void leaveFromDeeper(ExitProbe* probe) noexcept {
  FrameGuard guard {probe};
  leave(probe);
  probe->after.fetch_add(1);
}
void exitingWork(void* argument) {
  auto* probe = static_cast<ExitProbe*>(argument);
  leaveFromDeeper(probe);
  probe->after.fetch_add(1);
}

TEST(ThreadRun, ThreadExitEndsTheThreadAndItsWaiterReturns) {
  ExitProbe probe;
  OSSHThread thread;
  const OSSThreadParam param = {OSS_VERSION_STAMP, OSS_THREAD_JOINABLE, 0};
  ASSERT_EQ(thread.create(&exitingWork, &probe, &param, nullptr), 0u);
  ASSERT_EQ(thread.wait(), 0u);
  EXPECT_EQ(probe.before.load(), 1);
  EXPECT_EQ(probe.after.load(), 0);
  EXPECT_EQ(probe.destroyed.load(), 0) << "the exit unwound the frames it left";
  EXPECT_EQ(thread.close(), 0u);
}

TEST(ThreadRun, ManyThreadsStartAndEnd) {
  constexpr int kThreads = 16;
  Work work;
  OSSHThread threads[kThreads];
  const OSSThreadParam param = {OSS_VERSION_STAMP, OSS_THREAD_JOINABLE, 0};
  std::vector<std::uint32_t> ids;
  for (OSSHThread& t : threads) {
    std::uint32_t id = 0;
    ASSERT_EQ(t.create(&doWork, &work, &param, &id), 0u);
    ids.push_back(id);
  }
  for (OSSHThread& t : threads) EXPECT_EQ(t.wait(), 0u);
  EXPECT_EQ(work.runs.load(), kThreads);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "two live threads with one id";
}

// ---- Thread-specific data --------------------------------------------------------------------

class ThreadSlot : public tarn::test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    ASSERT_EQ(slot_.create(), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(slot_.destroy(), 0u);
    LoggedTest::TearDown();
  }
  // Runs body on a thread of its own and waits for it.
  template <typename Body>
  static void onThread(Body body) {
    OSSHThread thread;
    const OSSThreadParam param = {OSS_VERSION_STAMP, OSS_THREAD_JOINABLE, 0};
    ASSERT_EQ(thread.create([](void* b) { (*static_cast<Body*>(b))(); }, &body, &param, nullptr), 0u);
    ASSERT_EQ(thread.wait(), 0u);
  }
  OSSHThreadSpecificData slot_;
};

TEST_F(ThreadSlot, AnEmptySlotIsACallOutOfSequenceWithoutALogRecord) {
  void* value = &value;
  EXPECT_EQ(slot_.get(&value), ECF_INVALID_INVOCATION_SEQUENCE);
  EXPECT_EQ(value, nullptr);
  int x = 0;
  ASSERT_EQ(slot_.set(&x), 0u);
  EXPECT_EQ(slot_.get(&value), 0u);
  EXPECT_EQ(value, &x);
  ASSERT_EQ(slot_.set(nullptr), 0u);
  EXPECT_EQ(slot_.get(&value), ECF_INVALID_INVOCATION_SEQUENCE);
  EXPECT_EQ(records(), 0u);
}

TEST_F(ThreadSlot, EachThreadSeesOnlyItsOwnValue) {
  int mine = 1;
  ASSERT_EQ(slot_.set(&mine), 0u);
  constexpr int kThreads = 8;
  int values[kThreads] = {};
  std::atomic<int> wrong {0};
  std::vector<std::unique_ptr<OSSHThread>> threads;
  struct Arg {
    OSSHThreadSpecificData* slot;
    int* value;
    std::atomic<int>* wrong;
  };
  std::vector<Arg> args;
  args.reserve(kThreads);
  const OSSThreadParam param = {OSS_VERSION_STAMP, OSS_THREAD_JOINABLE, 0};
  for (int i = 0; i < kThreads; ++i) {
    args.push_back({&slot_, &values[i], &wrong});
    threads.push_back(std::make_unique<OSSHThread>());
    ASSERT_EQ(threads.back()->create(
                  [](void* a) {
                    auto* arg = static_cast<Arg*>(a);
                    void* seen = nullptr;
                    // A new thread starts with nothing in the slot, whatever other threads hold.
                    if (arg->slot->get(&seen) != ECF_INVALID_INVOCATION_SEQUENCE || seen != nullptr) arg->wrong->fetch_add(1);
                    if (arg->slot->set(arg->value) != 0) arg->wrong->fetch_add(1);
                    for (int k = 0; k < 100; ++k)
                      if (arg->slot->get(&seen) != 0 || seen != arg->value) arg->wrong->fetch_add(1);
                  },
                  &args.back(), &param, nullptr),
              0u);
  }
  for (auto& t : threads) EXPECT_EQ(t->wait(), 0u);
  EXPECT_EQ(wrong.load(), 0);
  void* seen = nullptr;
  EXPECT_EQ(slot_.get(&seen), 0u);
  EXPECT_EQ(seen, &mine);
}

TEST_F(ThreadSlot, TheObjectsDestructorLeavesTheSlotAndAThreadsEndReleasesNothing) {
  // A copy of the index outlives the object it came from: the slot is the process's until destroy.
  OSSHThreadSpecificData other;
  {
    OSSHThreadSpecificData copy = slot_;
    int x = 5;
    ASSERT_EQ(copy.set(&x), 0u);
    other = copy;
  }
  void* seen = nullptr;
  EXPECT_EQ(other.get(&seen), 0u);
  // A value left in the slot when its thread ends is not handed to any destructor: the block of
  // the library's heap the thread left there is still whole, and the test frees it.
  struct Left {
    OSSHThreadSpecificData* slot;
    void* block = nullptr;
  } left {&slot_};
  onThread([&left] {
    if (_ossMemAlloc(&left.block, nullptr, 64, 0, __FILE__, __LINE__) == 0) left.slot->set(left.block);
  });
  ASSERT_NE(left.block, nullptr);
  EXPECT_EQ(_ossMemFree(&left.block, nullptr, 0, __FILE__, __LINE__), 0u);
}

TEST(ThreadSlotMisuse, ASlotNeverCreatedOrDestroyedIsRefused) {
  OSSHThreadSpecificData never;
  int x = 0;
  void* seen = &seen;
  EXPECT_EQ(never.set(&x), ECF_INVALID_PARAMETER);
  EXPECT_NE(never.get(&seen), 0u);
  EXPECT_EQ(seen, nullptr);
  EXPECT_NE(never.destroy(), 0u);

  OSSHThreadSpecificData slot;
  ASSERT_EQ(slot.create(), 0u);
  ASSERT_EQ(slot.destroy(), 0u);
  EXPECT_NE(slot.destroy(), 0u);
  EXPECT_EQ(slot.set(&x), ECF_INVALID_PARAMETER);
}

// ---- The thread id ---------------------------------------------------------------------------

TEST(ThreadId, IsTheKernelsIdOfTheCallingThread) {
  EXPECT_EQ(ossThreadID(), kernelThreadId());
  EXPECT_EQ(ossThreadID(), ossThreadID());
}

constexpr std::uint32_t kTracedFid = (1u << 27) | (7u << 19) | 0x355u;

TEST(ThreadId, TraceRecordsCarryTheIdOfTheThreadThatWroteThem) {
  tarn::test::TraceBlock block;
  ASSERT_EQ(block.start(), 0u);
  struct Seen {
    std::uint32_t kernel = 0;
  } seen;
  OSSHThread thread;
  const OSSThreadParam param = {OSS_VERSION_STAMP, OSS_THREAD_JOINABLE, 0};
  std::uint32_t id = 0;
  ASSERT_EQ(thread.create(
                [](void* a) {
                  static_cast<Seen*>(a)->kernel = kernelThreadId();
                  GTRACE_ENTRY(kTracedFid);
                },
                &seen, &param, &id),
            0u);
  ASSERT_EQ(thread.wait(), 0u);
  GTRACE_ENTRY(kTracedFid);
  gtraceDisable();
  std::vector<std::uint64_t> ids;
  for (const auto& record : block.records())
    if (tarn::test::field<std::uint32_t>(record, 20) == kTracedFid) ids.push_back(tarn::test::field<std::uint64_t>(record, 8));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(seen.kernel, id);
  EXPECT_EQ(ids[0], id);
  EXPECT_EQ(ids[1], kernelThreadId());
}

TEST(ThreadId, AForkedChildHasItsOwnId) {
  const std::uint32_t parent = ossThreadID();  // cached in this thread before the fork
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::uint32_t child = ossThreadID();
    ::_exit(child == static_cast<std::uint32_t>(::getpid()) && child != parent && child == kernelThreadId() ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child read its parent's thread id";
}

}  // namespace
