// The diagnostics in forked children: a host program forks while another of its threads is busy
// logging, allocating or tracing, and each child must log, allocate and trace on its own. A
// latch copied in its held state would hang the child for ever; a record silently dropped or a
// thread id copied from the parent would be wrong. Each case forks 200 children while one thread
// of the test works without pause; a child reports by its exit code, and a child that has not
// ended after a generous bound is killed and counts as hung.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log_file.h"
#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/diag/memory.h"
#include "osse/diag/trace.h"
#include "osse/diag/tracepoints.h"
#include "test_root.h"
#include "trace_support.h"

namespace {

constexpr int kChildren = 200;
// How long the children together may take before the ones still running count as hung. It only
// guards against a hang; the test asserts on what the children report.
constexpr int kHangGuardSeconds = 120;

// What the children did: exit code (or "hung", "killed by signal N") -> how many.
using Outcomes = std::map<std::string, int>;

std::string Describe(const Outcomes& outcomes) {
  std::string text;
  for (const auto& [what, count] : outcomes) text += what + ": " + std::to_string(count) + "\n";
  return text;
}

// Runs `busy` in a thread until the children are forked, forking `children` children meanwhile;
// child i runs `inChild(i)` and exits with its result (0: all went well). Then waits for them all.
Outcomes ForkWhileBusy(const std::function<void(const std::atomic<bool>& stop)>& busy,
                       const std::function<int(int)>& inChild, int children = kChildren) {
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::thread worker([&] {
    running.store(true);
    busy(stop);
  });
  while (!running.load()) std::this_thread::yield();

  std::vector<pid_t> pids;
  Outcomes outcomes;
  for (int i = 0; i < children; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(inChild(i));
    if (pid < 0) {
      ++outcomes["fork failed"];
      continue;
    }
    pids.push_back(pid);
  }
  stop.store(true);
  worker.join();

  const std::time_t deadline = std::time(nullptr) + kHangGuardSeconds;
  std::vector<bool> done(pids.size(), false);
  for (std::size_t left = pids.size(); left > 0;) {
    for (std::size_t k = 0; k < pids.size(); ++k) {
      if (done[k]) continue;
      int status = 0;
      const pid_t ended = ::waitpid(pids[k], &status, WNOHANG);
      if (ended == 0) continue;
      done[k] = true;
      --left;
      if (ended < 0) ++outcomes["lost"];
      else if (WIFEXITED(status)) ++outcomes["exit " + std::to_string(WEXITSTATUS(status))];
      else ++outcomes["killed by signal " + std::to_string(WTERMSIG(status))];
    }
    if (left == 0) break;
    if (std::time(nullptr) > deadline) {
      for (std::size_t k = 0; k < pids.size(); ++k) {
        if (done[k]) continue;
        ::kill(pids[k], SIGKILL);
        ::waitpid(pids[k], nullptr, 0);
        ++outcomes["hung"];
      }
      break;
    }
    ::usleep(2000);
  }
  return outcomes;
}

const Outcomes kAllWell = {{"exit 0", kChildren}};

// ---------------------------------------------------------------------------------------------
// Logging: a thread logs without pause to the default facility's file; each child logs two
// records of its own there, which must arrive (a held latch would hang the child, a held
// in-progress flag would drop its records while the call returned 0).

class ForkLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = root_.path() + "/fork.log";
    ASSERT_EQ(tarn::test::OpenDefaultLogFile(path_, "forktest", 0600), 0u);
  }
  void TearDown() override { ossLogFacClose(nullptr); }

  static std::uint32_t LogTag(const char* tag) {
    return ossLog(nullptr, ECF_FN_ossLog, 0, 10, 5, 1, tag, static_cast<std::uint32_t>(std::strlen(tag) + 1),
                  OSS_LOG_TYPE_STRING);
  }

  tarn::test::TempPlatformRoot root_;
  std::string path_;
};

TEST_F(ForkLogTest, ChildrenLogWhileAnotherThreadIsInsideTheFacility) {
  const Outcomes outcomes = ForkWhileBusy(
      [](const std::atomic<bool>& stop) {
        while (!stop.load()) LogTag("busy parent thread");
      },
      [](int child) {
        for (int record = 0; record < 2; ++record) {
          char tag[64];
          std::snprintf(tag, sizeof tag, "child %d record %d", child, record);
          if (LogTag(tag) != 0) return 1;
        }
        return 0;
      });
  EXPECT_EQ(outcomes, kAllWell) << Describe(outcomes);

  // Every child's two records are in the file, whole.
  std::string error;
  const std::vector<tarn::test::LogRecord> records =
      tarn::test::ParseLogRecords(tarn::test::ReadLogFile(path_), &error);
  EXPECT_EQ(error, "");
  std::vector<int> found(kChildren * 2, 0);
  for (const tarn::test::LogRecord& record : records) {
    const std::size_t tag = record.text.find("child ");
    if (tag == std::string::npos) continue;
    int child = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(record.text.c_str() + tag, "child %d record %d", &child, &number), 2) << record.text;
    ASSERT_TRUE(child >= 0 && child < kChildren && (number == 0 || number == 1)) << record.text;
    ++found[static_cast<std::size_t>(child * 2 + number)];
  }
  int missing = 0;
  for (int count : found) missing += count == 1 ? 0 : 1;
  EXPECT_EQ(missing, 0) << "child records missing or repeated";
}

// ---------------------------------------------------------------------------------------------
// The allocator: a thread allocates and frees without pause; each child allocates and frees
// blocks of several sizes. In FULL mode every allocation and free passes the list latch; in IDLE
// mode small blocks go through the threads' caches of freed blocks.

struct ForkMemoryCase {
  const char* name;
  std::uint32_t mode;
};
void PrintTo(const ForkMemoryCase& c, std::ostream* os) { *os << c.name; }


class ForkMemoryTest : public ::testing::TestWithParam<ForkMemoryCase> {
 protected:
  void SetUp() override { ASSERT_EQ(ossMemSetDebug(0, GetParam().mode, 2, 2), 0u); }
  void TearDown() override { ossMemSetDebug(0, OSSMEM_MODE_IDLE, 0, 0); }
};

// Allocates blocks of a few sizes, writes them, frees them in another order; 0 when every call
// succeeded.
int AllocateAndFree(int round) {
  constexpr int kBlocks = 8;
  void* blocks[kBlocks] = {};
  for (int k = 0; k < kBlocks; ++k) {
    const auto size = static_cast<std::uint32_t>(8 + ((round + k) * 37) % 300);
    if (_ossMemAlloc(&blocks[k], nullptr, size, 0, __FILE__, __LINE__) != 0) return 2;
    std::memset(blocks[k], k, size);
  }
  for (int k = kBlocks - 1; k >= 0; k -= 2)
    if (_ossMemFree(&blocks[k], nullptr, 0, __FILE__, __LINE__) != 0) return 3;
  for (int k = 0; k < kBlocks; k += 2)
    if (_ossMemFree(&blocks[k], nullptr, 0, __FILE__, __LINE__) != 0) return 3;
  return 0;
}

TEST_P(ForkMemoryTest, ChildrenAllocateWhileAnotherThreadDoes) {
  const Outcomes outcomes = ForkWhileBusy(
      [](const std::atomic<bool>& stop) {
        for (int round = 0; !stop.load(); ++round) AllocateAndFree(round);
      },
      [](int child) {
        for (int round = 0; round < 4; ++round)
          if (const int rc = AllocateAndFree(child + round); rc != 0) return rc;
        return 0;
      });
  EXPECT_EQ(outcomes, kAllWell) << Describe(outcomes);
}

INSTANTIATE_TEST_SUITE_P(Modes, ForkMemoryTest,
                         ::testing::Values(ForkMemoryCase{"FullList", OSSMEM_MODE_FULL},
                                           ForkMemoryCase{"IdleThreadCaches", OSSMEM_MODE_IDLE}),
                         [](const ::testing::TestParamInfo<ForkMemoryCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Tracing: the forking thread has traced (so its id is known), another thread traces without
// pause; each child traces one point of its own and finds it in its copy of the buffer stamped
// with its own thread and process ids, not its parent's.

constexpr std::uint32_t kForkFid = (1u << 27) | (7u << 19) | 0x333u;
constexpr std::uint32_t kBusyFid = (1u << 27) | (7u << 19) | 0x334u;

TEST(ForkTraceTest, ChildRecordsCarryTheChildsOwnIds) {
  tarn::test::TraceBlock block;
  ASSERT_EQ(block.initialize(), 0u);
  ASSERT_EQ(gtraceAttach(block.gtcb(), static_cast<std::uint32_t>(::getpid()), nullptr, nullptr), 0u);
  ASSERT_EQ(gtraceEnable(), 0u);
  GTRACE_ENTRY(kForkFid);  // the forking thread's id is now known to the facility
  const Outcomes outcomes = ForkWhileBusy(
      [](const std::atomic<bool>& stop) {
        while (!stop.load()) GTRACE_ENTRY(kBusyFid);
      },
      [&block](int child) {
        const auto probe = static_cast<std::uint32_t>(child + 1);
        GTRACE_DATA(kForkFid, probe, GTRACE_ITEM_VALUE, 4, 0);
        const auto self = static_cast<std::uint64_t>(::syscall(SYS_gettid));
        for (const std::vector<std::uint8_t>& record : block.records()) {
          if (record.size() < sizeof(GTraceRecord)) continue;
          GTraceRecord r;
          std::memcpy(&r, record.data(), sizeof r);
          if (r.functionId != kForkFid || r.probe != probe || r.type != GTRACE_REC_DATA) continue;
          if (r.threadId != self) return 2;
          if (r.processId != static_cast<std::uint32_t>(::getpid())) return 3;
          return 0;
        }
        return 1;  // the record is not in the buffer
      });
  EXPECT_EQ(outcomes, kAllWell) << Describe(outcomes) << "(exit 1: no record, 2: the parent's thread id, "
                                                         "3: the parent's process id)";
}

}  // namespace
