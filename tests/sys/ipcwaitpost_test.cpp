// Wait-post: its three types, named and unnamed, the data block with and without the latch,
// between processes through a shared segment, tests and short waits, an uninitialised area, and
// a poster killed while it held the block's latch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "osse/diag/ecf.h"
#include "osse/sys/ipcmemory.h"
#include "osse/sys/ipcwaitpost.h"
#include "test_root.h"

namespace {

using tarn::test::InChild;

// Size of the data block that a post copies in and a wait copies out; "after the crash" fills it
// exactly, 15 characters and the NUL.
constexpr std::uint32_t kBlock = 16;

// A shared segment holding the area and the data block, as cooperating processes lay it out.
struct Layout {
  // The wait-post's shared control: the tests read its state bits, its noLatch flag and the latch
  // that guards the block.
  OSSIPCWaitpostArea area;
  // Kept in the same segment as the area, so any process that attaches the segment reaches both.
  char block[kBlock];
};

// Creates the shared segment named by `path` that holds a Layout; null on failure.
Layout* MakeSegment(const char* path, OSSHIPCMemory* memory, OSSIPCResID* id) {
  // The key's path and project id give a resource id that names the segment, is handed back for a
  // child to attach with, and names a named wait-post's event.
  OSSIPCKey key;
  key.path = path;
  key.projectId = 7;
  id->version = OSS_VERSION_STAMP;
  if (ossIPCGetResID(&key, id) != 0) return nullptr;
  OSSIPCMemoryCreateParam segment {};
  segment.version = OSS_VERSION_STAMP;
  segment.resID = *id;
  segment.size = sizeof(Layout);
  if (memory->create(&segment) != 0) return nullptr;
  return static_cast<Layout*>(memory->m_pAddress);
}

// One row per wait-post type and naming, with what create must leave in the area and how a second
// test after one post behaves.
struct TypeCase {
  const char* name;
  std::uint32_t type;
  bool named;
  std::uint32_t state;    // state bits after create
  std::uint8_t noLatch;
  bool staysSet;          // a second test after one post still finds it set
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class WaitpostTypes : public ::testing::TestWithParam<TypeCase> {
 protected:
  // Each test gets a fresh segment at "/waitpost"; an assertion failing here makes gtest skip the
  // test body.
  void SetUp() override {
    layout_ = MakeSegment("/waitpost", &memory_, &resID_);
    ASSERT_NE(layout_, nullptr);
  }
  void TearDown() override { memory_.detach(); }

  // Named cases pass the segment's resource id so that another process can open the event; unnamed
  // cases pass null.
  OSSIPCWaitpostCreateParam CreateParam() {
    return {OSS_VERSION_STAMP, &layout_->area, layout_->block, kBlock, GetParam().named ? &resID_ : nullptr, 0,
            GetParam().type};
  }

  tarn::test::TempPlatformRoot root_;
  OSSIPCResID resID_ {};
  OSSHIPCMemory memory_;
  Layout* layout_ = nullptr;
};

TEST_P(WaitpostTypes, CreateSetsTheAreaAndAPostHandsTheBlockToTheWaiter) {
  const TypeCase& c = GetParam();
  // Filling the area with a non-zero byte makes the three checks below pass only if create itself
  // wrote state, noLatch and the latch.
  std::memset(&layout_->area, 0xEE, sizeof layout_->area);  // create clears it first
  OSSHIPCWaitpost waitpost;
  const OSSIPCWaitpostCreateParam p = CreateParam();
  ASSERT_EQ(waitpost.create(&p), 0u);
  EXPECT_EQ(layout_->area.state, c.state);
  EXPECT_EQ(layout_->area.noLatch, c.noLatch);
  EXPECT_EQ(layout_->area.latch.state(), 0);

  // A timeout of 0 makes wait a test: it answers at once, with ECF_WAITPOST_NOT_POSTED while
  // nothing is posted.
  const OSSIPCWaitpostWaitParam test {OSS_VERSION_STAMP, 0, 0};
  char buffer[kBlock] = {};
  EXPECT_EQ(waitpost.wait(&test, buffer), ECF_WAITPOST_NOT_POSTED);
  // A short non-zero timeout blocks, then ends with ECF_TIMEOUT, since no one posts meanwhile.
  const OSSIPCWaitpostWaitParam brief {OSS_VERSION_STAMP, 3, 0};
  EXPECT_EQ(waitpost.wait(&brief, buffer), ECF_TIMEOUT);

  char message[kBlock] = "posted data";
  ASSERT_EQ(waitpost.post(message), 0u);
  EXPECT_STREQ(layout_->block, "posted data");
  std::memset(buffer, 0, sizeof buffer);
  ASSERT_EQ(waitpost.wait(&test, buffer), 0u);
  EXPECT_STREQ(buffer, "posted data");
  // With a null buffer only the posted state is tested; the earlier successful test cleared an
  // auto-reset post, while manual and no-latch posts stay set.
  EXPECT_EQ(waitpost.wait(&test, nullptr), c.staysSet ? 0u : ECF_WAITPOST_NOT_POSTED);
  ASSERT_EQ(waitpost.reset(), 0u);
  // A test of an unposted wait-post still hands over the block as it stands.
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_EQ(waitpost.wait(&test, buffer), ECF_WAITPOST_NOT_POSTED);
  EXPECT_STREQ(buffer, "posted data");
  ASSERT_EQ(waitpost.destroy(), 0u);
  // Destroy zeroes the area's state, which later open and post calls read as not initialised.
  EXPECT_EQ(layout_->area.state, 0u);
  EXPECT_EQ(waitpost.m_hEvent, tarn::platform::INVALID_HANDLE_VALUE);
}

// An unnamed event reaches only its own process, so only the named types are posted across.
class NamedWaitpostTypes : public WaitpostTypes {};

// The parent creates the wait-post before fork; the child attaches the segment by resource id,
// opens the event by name and posts, its exit code 1 to 4 telling which step failed.
TEST_P(NamedWaitpostTypes, APostInAnotherProcessWakesTheWaiter) {
  OSSHIPCWaitpost waitpost;
  const OSSIPCWaitpostCreateParam p = CreateParam();
  ASSERT_EQ(waitpost.create(&p), 0u);
  const pid_t pid = ::fork();
  if (pid == 0) {
    OSSHIPCMemory mine;
    if (mine.attach(&resID_, nullptr) != 0) ::_exit(1);
    auto* layout = static_cast<Layout*>(mine.m_pAddress);
    OSSHIPCWaitpost other;
    const OSSIPCWaitpostOpenParam open {OSS_VERSION_STAMP, &layout->area, layout->block, kBlock, &resID_, 0};
    if (other.open(&open) != 0) ::_exit(2);
    char message[kBlock] = "from the child";
    if (other.post(message) != 0) ::_exit(3);
    ::_exit(other.close() == 0 && mine.detach() == 0 ? 0 : 4);
  }
  // A timeout of -1 waits with no limit, so this returns only after the child's post.
  const OSSIPCWaitpostWaitParam forever {OSS_VERSION_STAMP, -1, 0};
  char buffer[kBlock] = {};
  EXPECT_EQ(waitpost.wait(&forever, buffer), 0u);
  EXPECT_STREQ(buffer, "from the child");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit status 0 means the child's attach, open, post, close and detach all succeeded.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  waitpost.destroy();
}

// Two threads wait with no limit and one post is counted: an auto-reset post releases one waiter,
// the other types release both.
TEST_P(WaitpostTypes, OnePostReleasesTheWaitersItsTypeReleases) {
  OSSHIPCWaitpost waitpost;
  const OSSIPCWaitpostCreateParam p = CreateParam();
  ASSERT_EQ(waitpost.create(&p), 0u);
  std::atomic<int> passed {0};
  std::atomic<int> started {0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      OSSHIPCWaitpost own = waitpost;  // each thread its own object over the same event
      started.fetch_add(1);
      const OSSIPCWaitpostWaitParam forever {OSS_VERSION_STAMP, -1, 0};
      if (own.wait(&forever, nullptr) == 0) passed.fetch_add(1);
    });
  }
  while (started.load() < 2) std::this_thread::yield();
  ASSERT_EQ(waitpost.post(nullptr), 0u);
  const int expected = GetParam().type == OSS_WAITPOST_AUTO_RESET ? 1 : 2;
  while (passed.load() < expected) std::this_thread::yield();
  // The count is kept as soon as the expected number is reached, so that the extra posts below
  // cannot alter what is compared.
  const int counted = passed.load();
  while (passed.load() < 2) waitpost.post(nullptr), std::this_thread::yield();
  // The loop above posts until both threads passed, so an auto-reset row's second waiter is
  // released and every join returns.
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(counted, expected);
  waitpost.destroy();
}

// State bits are NAMED or UNNAMED per row, with AUTO_RESET added for the auto type; staysSet is
// false only for auto-reset rows.
const TypeCase kTypes[] = {
    {"ManualNamed", OSS_WAITPOST_MANUAL_RESET, true, OSS_WAITPOST_STATE_NAMED, 0, true},
    {"ManualUnnamed", OSS_WAITPOST_MANUAL_RESET, false, OSS_WAITPOST_STATE_UNNAMED, 0, true},
    {"AutoNamed", OSS_WAITPOST_AUTO_RESET, true, OSS_WAITPOST_STATE_NAMED | OSS_WAITPOST_STATE_AUTO_RESET, 0, false},
    {"AutoUnnamed", OSS_WAITPOST_AUTO_RESET, false, OSS_WAITPOST_STATE_UNNAMED | OSS_WAITPOST_STATE_AUTO_RESET, 0,
     false},
    {"NoLatchNamed", OSS_WAITPOST_NO_LATCH, true, OSS_WAITPOST_STATE_NAMED, 1, true},
    {"NoLatchUnnamed", OSS_WAITPOST_NO_LATCH, false, OSS_WAITPOST_STATE_UNNAMED, 1, true},
};

std::string TypeCaseName(const ::testing::TestParamInfo<TypeCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Types, WaitpostTypes, ::testing::ValuesIn(kTypes), TypeCaseName);
INSTANTIATE_TEST_SUITE_P(Types, NamedWaitpostTypes,
                         ::testing::Values(kTypes[0], kTypes[2], kTypes[4]), TypeCaseName);

// ---------------------------------------------------------------------------------------------

TEST(WaitpostArea, AnUninitialisedAreaIsRefusedEverywhereAndDestroyUninitialisesItForAll) {
  tarn::test::TempPlatformRoot root;
  // A zeroed area has state 0, which open, post and reset all refuse as not initialised.
  OSSIPCWaitpostArea area {};
  OSSIPCResID id {};
  id.version = OSS_VERSION_STAMP;
  std::strcpy(id.name, "OSSEIPC1area");
  OSSHIPCWaitpost opener;
  const OSSIPCWaitpostOpenParam open {OSS_VERSION_STAMP, &area, nullptr, 0, &id, 0};
  EXPECT_EQ(opener.open(&open), ECF_WAITPOST_NOT_INITIALIZED);
  EXPECT_EQ(opener.post(nullptr), ECF_WAITPOST_NOT_INITIALIZED);
  EXPECT_EQ(opener.reset(), ECF_WAITPOST_NOT_INITIALIZED);

  OSSHIPCWaitpost creator;
  const OSSIPCWaitpostCreateParam create {OSS_VERSION_STAMP, &area, nullptr, 0, &id, 0, OSS_WAITPOST_MANUAL_RESET};
  ASSERT_EQ(creator.create(&create), 0u);
  ASSERT_EQ(opener.open(&open), 0u);
  // Destroy zeroes the shared state, so the opener, although it opened successfully, is refused
  // from now on too.
  ASSERT_EQ(creator.destroy(), 0u);
  EXPECT_EQ(opener.post(nullptr), ECF_WAITPOST_NOT_INITIALIZED);
  EXPECT_EQ(creator.post(nullptr), ECF_WAITPOST_NOT_INITIALIZED);  // its members are cleared
  area.state = OSS_WAITPOST_STATE_NAMED;  // put back only so that the opener can close its event
  EXPECT_EQ(opener.close(), 0u);
  EXPECT_EQ(opener.m_pArea, nullptr);

  const OSSIPCWaitpostCreateParam mismatch {OSS_VERSION_STAMP, &area, nullptr, 8, &id, 0, 0};
  EXPECT_EQ(creator.create(&mismatch), ECF_INVALID_PARAMETER);
  // A version stamp other than the one the calls expect is refused, even by an object that destroy
  // cleared.
  const OSSIPCWaitpostWaitParam old {20040701u, 0, 0};
  EXPECT_EQ(creator.wait(&old, nullptr), ECF_INVALID_VERSION);
  EXPECT_EQ(creator.create(nullptr), ECF_INVALID_PARAMETER);
}

// A child takes the latch and is killed while holding it; the parent's post must take the latch
// over instead of blocking for ever.
TEST(WaitpostArea, APosterKilledWhileHoldingTheBlocksLatchBlocksNobodyForEver) {
  tarn::test::TempPlatformRoot root;
  OSSIPCResID id;
  OSSHIPCMemory memory;
  Layout* layout = MakeSegment("/waitpost/killed", &memory, &id);
  ASSERT_NE(layout, nullptr);
  OSSHIPCWaitpost waitpost;
  const OSSIPCWaitpostCreateParam create {OSS_VERSION_STAMP, &layout->area, layout->block, kBlock, &id, 0,
                                          OSS_WAITPOST_MANUAL_RESET};
  ASSERT_EQ(waitpost.create(&create), 0u);
  // The child writes one byte once it holds the latch, so the kill cannot come before the get.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    OSSHIPCMemory mine;
    if (mine.attach(&id, nullptr) != 0) ::_exit(1);
    static_cast<Layout*>(mine.m_pAddress)->area.latch.get();  // as if in the middle of a copy
    const char byte = 'h';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(layout->area.latch.state(), OSS_LATCH_HELD);
  char message[kBlock] = "after the crash";
  ASSERT_EQ(waitpost.post(message), 0u);  // takes the dead poster's latch over
  char buffer[kBlock] = {};
  const OSSIPCWaitpostWaitParam test {OSS_VERSION_STAMP, 0, 0};
  ASSERT_EQ(waitpost.wait(&test, buffer), 0u);
  EXPECT_STREQ(buffer, "after the crash");
  EXPECT_EQ(layout->area.latch.state(), 0);
  waitpost.destroy();
  memory.detach();
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
