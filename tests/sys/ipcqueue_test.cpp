// Inter-process semaphores and queues: sizes and layout, the edge cases of put and get, flush,
// killed writers and readers, the torture test (4 writer and 4 reader processes, one of each
// killed on the way), and two processes started from a shell meeting through a key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "osse/diag/ecf.h"
#include "osse/sys/ipclatch.h"  // kOwnedLatchWaiters
#include "osse/sys/ipcqueue.h"
#include "osse/sys/ipcsemaphore.h"
#include "test_root.h"

namespace {

namespace fsys = std::filesystem;

OSSIPCQueResID QueueIds(const char* path, std::int32_t projectId = 1) {
  OSSIPCKey key;
  key.path = path;
  key.projectId = projectId;
  OSSIPCQueResID ids;
  ids.version = OSS_VERSION_STAMP;
  if (ossIPCGetQueResID(&key, &ids) != 0) std::abort();
  return ids;
}

OSSIPCQueueCreateParam CreateParam(const OSSIPCQueResID& ids, std::uint32_t capacity) {
  OSSIPCQueueCreateParam p;
  p.queResID = ids;
  p.capacity = capacity;
  return p;
}

int WaitStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A thread of this process that gets one message (up to 400 bytes) through an object of its own,
// waiting without limit; `done` is set once the get has returned.
std::thread GetInThread(const OSSIPCQueResID& ids, std::string* received, std::atomic<bool>* done) {
  return std::thread([&ids, received, done] {
    OSSHIPCQueue mine;
    if (mine.attach(&ids) == 0) {
      std::vector<char> buffer(400);
      std::uint32_t length = 0;
      if (mine.get(buffer.data(), 400, &length, -1) == 0) received->assign(buffer.data(), length);
      mine.detach();
    }
    *done = true;
  });
}

// ---------------------------------------------------------------------------------------------
// Semaphores

TEST(IpcSemaphore, CreateAttachWaitPostAcrossProcessesAndTheLastDetachRemovesIt) {
  tarn::test::TempPlatformRoot root;
  OSSIPCSemaphoreCreateParam create(0, 51, 0);
  create.resID = QueueIds("/sem").resID[1];
  OSSHIPCSemaphore sem;
  ASSERT_EQ(sem.create(&create), 0u);
  OSSHIPCSemaphore again;
  EXPECT_EQ(again.create(&create), ECF_SEM_EXISTS);
  EXPECT_FALSE(again.isAttached());
  const OSSIPCSemaphoreWaitParam test(0), brief(3), forever(-1);
  EXPECT_EQ(sem.wait(&test), ECF_TIMEOUT);
  EXPECT_EQ(sem.wait(&brief), ECF_TIMEOUT);
  const pid_t pid = ::fork();
  if (pid == 0) {
    OSSHIPCSemaphore other;
    ::_exit(other.attach(&create.resID) == 0 && other.post() == 0 && other.detach() == 0 ? 0 : 1);
  }
  EXPECT_EQ(WaitStatus(pid), 0);
  EXPECT_EQ(sem.wait(&forever), 0u);
  EXPECT_EQ(sem.authorize(nullptr), ECF_INVALID_PARAMETER);
  EXPECT_EQ(sem.wait(nullptr), ECF_INVALID_PARAMETER);
  EXPECT_EQ(sem.destroy(), 0u);
  EXPECT_FALSE(sem.isAttached());
  OSSHIPCSemaphore late;
  EXPECT_EQ(late.attach(&create.resID), ECF_SEM_DOESNT_EXIST);
}

TEST(IpcSemaphore, WithoutInstalledAttributesAnotherUsersProcessAttaches) {
  tarn::test::TempPlatformRoot root;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(root.path().c_str(), 0755);
  OSSIPCSemaphoreCreateParam create(0, 51, 0);
  create.resID = QueueIds("/sem/users").resID[0];
  OSSHIPCSemaphore sem;
  ASSERT_EQ(sem.create(&create), 0u);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    OSSHIPCSemaphore other;
    ::_exit(other.attach(&create.resID) == 0 && other.post() == 0 && other.detach() == 0 ? 0 : 1);
  }
  EXPECT_EQ(WaitStatus(pid), 0);
  const OSSIPCSemaphoreWaitParam test(0);
  EXPECT_EQ(sem.wait(&test), 0u);
  sem.destroy();
}

// ---------------------------------------------------------------------------------------------
// Sizes and layout

struct SizeCase {
  std::uint32_t asked;
  std::uint32_t dataArea;
};

class QueueSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(QueueSizes, TheDataAreaIsTheCapacityPlus4WhenSmallRaisedToAMultipleOf4) {
  tarn::test::TempPlatformRoot root;
  const SizeCase& c = GetParam();
  EXPECT_EQ(ossIPCQueueDataSize(c.asked), c.dataArea);
  OSSHIPCQueue queue;
  const OSSIPCQueueCreateParam p = CreateParam(QueueIds("/sizes"), c.asked);
  ASSERT_EQ(queue.create(&p), 0u);
  EXPECT_EQ(queue.m_pHeader->capacity, c.dataArea);
  queue.destroy();
}

INSTANTIATE_TEST_SUITE_P(Capacities, QueueSizes,
                         ::testing::Values(SizeCase {0, 4}, SizeCase {3, 8}, SizeCase {4, 8}, SizeCase {5, 8},
                                           SizeCase {10, 12}, SizeCase {12, 12}, SizeCase {4097, 4100}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return "Capacity" + std::to_string(info.param.asked);
                         });

class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    ids_ = QueueIds("/queue/test");
    const OSSIPCQueueCreateParam p = CreateParam(ids_, 64);
    ASSERT_EQ(queue_.create(&p), 0u);
  }
  void TearDown() override {
    if (queue_.isAttached()) queue_.destroy();
  }
  tarn::test::TempPlatformRoot root_;
  OSSIPCQueResID ids_;
  OSSHIPCQueue queue_;
};

TEST_F(Queue, AFiveByteMessageTakesTwelveBytesLaidOutAsTheHeaderSays) {
  const OSSIPCQueueHeader* h = queue_.m_pHeader;
  EXPECT_EQ(h->putLatch.state(), 0);
  EXPECT_EQ(h->getLatch.state(), 0);
  EXPECT_EQ(h->stateLatch.state(), 0);
  EXPECT_EQ(h->writeOffset, 0u);
  EXPECT_EQ(h->notEmpty, 0);
  ASSERT_EQ(queue_.put("abcde", 5), 0u);
  EXPECT_EQ(h->writeOffset, 12u);
  EXPECT_EQ(h->readOffset, 0u);
  EXPECT_EQ(h->notEmpty, 1);
  const auto* area = reinterpret_cast<const std::uint8_t*>(h) + OSS_IPC_QUEUE_DATA_OFFSET;
  std::uint32_t length = 0;
  std::memcpy(&length, area, 4);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::memcmp(area + 4, "abcde", 5), 0);
  EXPECT_TRUE(queue_.hasMessage());
  char buffer[16];
  ASSERT_EQ(queue_.get(buffer, sizeof buffer, &length, 0), 0u);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(h->readOffset, 12u);
  EXPECT_EQ(h->notEmpty, 0);
  EXPECT_FALSE(queue_.hasMessage());
}

TEST_F(Queue, GetOnAnEmptyQueueAndTheMaximumMessageSize) {
  char buffer[8];
  std::uint32_t length = 99;
  EXPECT_EQ(queue_.get(buffer, sizeof buffer, &length, 0), ECF_QUE_INVALID_MSG_TYPE);
  EXPECT_EQ(queue_.get(buffer, sizeof buffer, &length, 5), ECF_TIMEOUT);
  EXPECT_EQ(length, 99u);
  // The kernel's limit, as /proc/sys/kernel/msgmax says it.
  std::ifstream msgmax("/proc/sys/kernel/msgmax");
  std::uint32_t kernelLimit = 0;
  ASSERT_TRUE(msgmax >> kernelLimit);
  EXPECT_EQ(ossGetMaxQueueMessageSize(), kernelLimit);
}

TEST_F(Queue, ATooBigMessageIsLeftWholeForABufferThatFitsAndTheNextFollows) {
  ASSERT_EQ(queue_.put("hello world", 11), 0u);
  ASSERT_EQ(queue_.put("next", 4), 0u);
  char small[4];
  std::uint32_t length = 0;
  EXPECT_EQ(queue_.get(small, sizeof small, &length, 0), ECF_QUE_MSG_TOO_BIG);
  EXPECT_EQ(queue_.get(small, sizeof small, &length, 0), ECF_QUE_MSG_TOO_BIG);  // still at its start
  char big[32];
  ASSERT_EQ(queue_.get(big, sizeof big, &length, 0), 0u);
  EXPECT_EQ(std::string(big, length), "hello world");
  ASSERT_EQ(queue_.get(small, sizeof small, &length, 0), 0u);
  EXPECT_EQ(std::string(small, length), "next");
}

TEST_F(Queue, AnEmptyMessageAndMessagesThatWrapAroundTheEnd) {
  char buffer[64];
  std::uint32_t length = 7;
  for (int round = 0; round < 20; ++round) {  // 20 x 36 bytes through a 64-byte area
    const std::string text = "message " + std::to_string(round) + std::string(round % 9, '*');
    ASSERT_EQ(queue_.put(text.data(), static_cast<std::uint32_t>(text.size())), 0u);
    ASSERT_EQ(queue_.put("", 0), 0u);
    ASSERT_EQ(queue_.get(buffer, sizeof buffer, &length, 0), 0u);
    EXPECT_EQ(std::string(buffer, length), text);
    ASSERT_EQ(queue_.get(nullptr, 0, &length, 0), 0u);
    EXPECT_EQ(length, 0u);
  }
}

// Each put and get moves its offset on by the message's padded record and wraps it at the end of
// the data area; the sizes put records across the end at different places on each round.
TEST_F(Queue, TheOffsetsMoveByEachRecordAndWrapAtTheEnd) {
  constexpr std::uint32_t kSizes[] = {0, 1, 5, 13, 27, 40, 56, 60, 3, 22, 33};
  const OSSIPCQueueHeader* h = queue_.m_pHeader;
  ASSERT_EQ(h->capacity, 64u);
  std::uint64_t written = 0, read = 0;
  char buffer[64];
  for (int round = 0; round < 3; ++round) {
    for (const std::uint32_t size : kSizes) {
      const std::string text = std::string(size, static_cast<char>('a' + (size + round) % 26));
      ASSERT_EQ(queue_.put(text.data(), size), 0u);
      written += 4 + ((size + 3) & ~3u);
      EXPECT_EQ(h->writeOffset, written % 64) << "put of " << size << " in round " << round;
      EXPECT_EQ(h->notEmpty, 1);
      std::uint32_t length = 99;
      ASSERT_EQ(queue_.get(buffer, sizeof buffer, &length, 0), 0u);
      read += 4 + ((size + 3) & ~3u);
      EXPECT_EQ(h->readOffset, read % 64) << "get of " << size << " in round " << round;
      EXPECT_EQ(h->notEmpty, 0);
      EXPECT_EQ(std::string(buffer, length), text);
    }
  }
}

TEST_F(Queue, AMessageLargerThanTheDataAreaPassesInPiecesWhileAReaderReads) {
  std::string big(1000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    OSSHIPCQueue mine;
    if (mine.attach(&ids_) != 0) return;
    std::vector<char> buffer(2000);
    std::uint32_t length = 0;
    if (mine.get(buffer.data(), 2000, &length, -1) == 0) received.assign(buffer.data(), length);
    mine.detach();
  });
  EXPECT_EQ(queue_.put(big.data(), 1000), 0u);  // returns once the last piece is in
  reader.join();
  EXPECT_EQ(received, big);
  // Piece by piece, the offsets went round the area with the positions.
  EXPECT_EQ(queue_.m_pHeader->writeOffset, (4u + 1000u) % 64u);
  EXPECT_EQ(queue_.m_pHeader->readOffset, (4u + 1000u) % 64u);
  EXPECT_EQ(queue_.m_pHeader->notEmpty, 0);
}

TEST_F(Queue, FlushWakesASleepingWriterWhoseMessageGoesWithTheRest) {
  std::atomic<std::uint32_t> result {1};
  std::thread writer([&] {
    OSSHIPCQueue mine;
    if (mine.attach(&ids_) != 0) return;
    const std::string big(500, 'w');
    result = mine.put(big.data(), 500);  // sleeps for space: nobody reads
    mine.detach();
  });
  while (queue_.m_pHeader->writerWaiting == 0) std::this_thread::yield();
  ASSERT_EQ(queue_.flush(), 0u);
  writer.join();
  EXPECT_EQ(result.load(), 0u);
  // Nothing of the flushed message is left: the queue is at a boundary.
  char buffer[16];
  std::uint32_t length = 0;
  EXPECT_EQ(queue_.get(buffer, sizeof buffer, &length, 0), ECF_QUE_INVALID_MSG_TYPE);
  ASSERT_EQ(queue_.put("after", 5), 0u);
  ASSERT_EQ(queue_.get(buffer, sizeof buffer, &length, 0), 0u);
  EXPECT_EQ(std::string(buffer, length), "after");
}

TEST_F(Queue, AttachingToMissingQueuesAndTheLastDetach) {
  OSSHIPCQueue other;
  const OSSIPCQueResID missing = QueueIds("/nothing");
  EXPECT_EQ(other.attach(&missing), ECF_QUE_DOESNT_EXIST);
  EXPECT_FALSE(other.isAttached());
  ASSERT_EQ(other.attach(&ids_), 0u);
  EXPECT_TRUE(other.isAttached());
  OSSHIPCQueue twice;
  const OSSIPCQueueCreateParam p = CreateParam(ids_, 64);
  EXPECT_EQ(twice.create(&p), ECF_MEM_EXISTS);
  EXPECT_EQ(other.detach(), 0u);
  EXPECT_EQ(queue_.detach(), 0u);
  EXPECT_EQ(other.attach(&ids_), ECF_QUE_DOESNT_EXIST);
  EXPECT_TRUE(fsys::is_empty(fsys::path(root_.path()) / "objects"));
}

// A peer that attaches the moment the queue appears and puts at once: its message is the first
// the creator gets, never lost to a header laid out after the peer wrote.
TEST(QueueCreation, APeerAttachingWhileTheQueueIsMadeLosesNoMessage) {
  tarn::test::TempPlatformRoot root;
  const OSSIPCQueResID ids = QueueIds("/race/create");
  for (int round = 0; round < 50; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      OSSHIPCQueue q;
      while (q.attach(&ids) == ECF_QUE_DOESNT_EXIST) {
      }
      const std::string text = "round " + std::to_string(round);
      ::_exit(q.put(text.data(), static_cast<std::uint32_t>(text.size())) == 0 && q.detach() == 0 ? 0 : 1);
    }
    OSSHIPCQueue queue;
    const OSSIPCQueueCreateParam p = CreateParam(ids, 64);
    ASSERT_EQ(queue.create(&p), 0u);
    char buffer[64];
    std::uint32_t length = 0;
    ASSERT_EQ(queue.get(buffer, sizeof buffer, &length, -1), 0u);
    EXPECT_EQ(std::string(buffer, length), "round " + std::to_string(round));
    EXPECT_EQ(WaitStatus(pid), 0);
    queue.destroy();
  }
}

// ---------------------------------------------------------------------------------------------
// Killed peers. A writer stopped in the middle of a message (the queue is full and nobody reads)
// holds the put latch; a reader stopped in the middle of one holds the get latch.

// A child that attaches and puts one message of `size` bytes of `fill`, then exits 0.
pid_t StartWriter(const OSSIPCQueResID& ids, std::size_t size, char fill) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    OSSHIPCQueue q;
    if (q.attach(&ids) != 0) ::_exit(1);
    const std::string text(size, fill);
    ::_exit(q.put(text.data(), static_cast<std::uint32_t>(size)) == 0 && q.detach() == 0 ? 0 : 2);
  }
  return pid;
}

TEST_F(Queue, AWriterKilledInTheMiddleOfAMessageLeavesNoPartOfItAndBlocksNoWriter) {
  const pid_t dead = StartWriter(ids_, 300, 'd');
  while (queue_.m_pHeader->writerWaiting == 0) std::this_thread::yield();  // full, mid-message
  ::kill(dead, SIGKILL);
  WaitStatus(dead);
  const pid_t live = StartWriter(ids_, 40, 'l');  // takes the dead writer's latch over
  char buffer[400];
  std::uint32_t length = 0;
  ASSERT_EQ(queue_.get(buffer, sizeof buffer, &length, -1), 0u);
  EXPECT_EQ(std::string(buffer, length), std::string(40, 'l'));
  EXPECT_EQ(WaitStatus(live), 0);
  EXPECT_EQ(queue_.get(buffer, sizeof buffer, &length, 0), ECF_QUE_INVALID_MSG_TYPE);
}

TEST_F(Queue, AReaderOnAMessageWhoseWriterIsKilledDropsItAndTakesTheNext) {
  const pid_t dead = StartWriter(ids_, 300, 'd');
  while (queue_.m_pHeader->writerWaiting == 0) std::this_thread::yield();
  ::kill(dead, SIGSTOP);  // frozen in the middle of its message
  std::atomic<bool> done {false};
  std::string received;
  std::thread reader = GetInThread(ids_, &received, &done);
  while (queue_.m_pHeader->readerWaiting == 0) std::this_thread::yield();  // read all there was
  ::kill(dead, SIGKILL);
  WaitStatus(dead);
  const pid_t live = StartWriter(ids_, 20, 'l');
  reader.join();
  EXPECT_EQ(received, std::string(20, 'l'));
  EXPECT_EQ(WaitStatus(live), 0);
}

TEST_F(Queue, AReaderKilledInTheMiddleOfAMessageLosesOnlyThatMessage) {
  const pid_t writer = ::fork();
  if (writer == 0) {
    OSSHIPCQueue q;
    if (q.attach(&ids_) != 0) ::_exit(1);
    const std::string big(300, 'b');
    if (q.put(big.data(), 300) != 0) ::_exit(2);
    ::_exit(q.put("next", 4) == 0 && q.detach() == 0 ? 0 : 3);
  }
  while (queue_.m_pHeader->writerWaiting == 0) std::this_thread::yield();
  ::kill(writer, SIGSTOP);
  const pid_t reader = ::fork();
  if (reader == 0) {
    OSSHIPCQueue q;
    if (q.attach(&ids_) != 0) ::_exit(1);
    char buffer[400];
    std::uint32_t length = 0;
    q.get(buffer, sizeof buffer, &length, -1);  // never returns: killed in the middle
    ::_exit(0);
  }
  while (queue_.m_pHeader->readerWaiting == 0) std::this_thread::yield();
  ::kill(reader, SIGKILL);
  WaitStatus(reader);
  ::kill(writer, SIGCONT);
  char buffer[400];
  std::uint32_t length = 0;
  ASSERT_EQ(queue_.get(buffer, sizeof buffer, &length, -1), 0u);  // skips the rest of the big one
  EXPECT_EQ(std::string(buffer, length), "next");
  EXPECT_EQ(WaitStatus(writer), 0);
}

// One side stopped in the middle of a message while the other side of the same kind comes along:
// a writer that would fit its whole message into the free space, a reader that finds bytes
// present. Neither may step into the message in the middle: the writer waits for the put latch,
// the reader for the get latch, and both go on once the stopped one has finished.

// The port's record behind the data area, where the latches' owner words are.
const OSSIPCQueueRecovery* RecoveryOf(const OSSHIPCQueue& queue) {
  const auto* header = reinterpret_cast<const std::uint8_t*>(queue.m_pHeader);
  return reinterpret_cast<const OSSIPCQueueRecovery*>(
      header + ((OSS_IPC_QUEUE_DATA_OFFSET + queue.m_pHeader->capacity + 7u) & ~7u));
}

// A field of the shared segment as another process last stored it.
template <class Field>
Field Peek(const Field& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

// Waits until a side has announced that it sleeps and has let go of the state latch: it can then
// be stopped without stopping anyone else.
void WaitForSleeper(const OSSHIPCQueue& queue, const std::uint8_t& waitingFlag) {
  while (Peek(waitingFlag) == 0 || Peek(RecoveryOf(queue)->stateOwner) != 0) std::this_thread::yield();
}

// A message whose every 4 bytes read as the length 8: a reader that took a piece of it for the
// start of a message would find a short message there, not a length too big to read.
std::string LengthLookalike(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; i += 4) text[i] = 8;
  return text;
}

// A child that attaches and puts each of `messages`, then exits 0.
pid_t StartWriterOf(const OSSIPCQueResID& ids, const std::vector<std::string>& messages) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    OSSHIPCQueue q;
    if (q.attach(&ids) != 0) ::_exit(1);
    for (const std::string& m : messages)
      if (q.put(m.data(), static_cast<std::uint32_t>(m.size())) != 0) ::_exit(2);
    ::_exit(q.detach() == 0 ? 0 : 3);
  }
  return pid;
}

TEST_F(Queue, AWriterWhoseMessageFitsWaitsForOneStoppedInTheMiddleOfAMessage) {
  const std::string big = LengthLookalike(300);
  const pid_t stopped = StartWriterOf(ids_, {big});
  WaitForSleeper(queue_, queue_.m_pHeader->writerWaiting);  // the area is full of its message
  ::kill(stopped, SIGSTOP);
  // A reader takes what there is and waits for the rest: the whole area is free now.
  std::string received;
  std::atomic<bool> getDone {false};
  std::thread reader = GetInThread(ids_, &received, &getDone);
  WaitForSleeper(queue_, queue_.m_pHeader->readerWaiting);
  std::atomic<bool> putDone {false};
  std::atomic<std::uint32_t> putResult {1};
  std::thread writer([&] {
    OSSHIPCQueue mine;
    if (mine.attach(&ids_) != 0) return;
    putResult = mine.put("small", 5);
    mine.detach();
    putDone = true;
  });
  // It waits for the put latch (a sleeper announced on its owner word), unless it wrote at once.
  while (!putDone && (Peek(RecoveryOf(queue_)->putOwner) & kOwnedLatchWaiters) == 0) std::this_thread::yield();
  EXPECT_FALSE(putDone.load()) << "a put went into the middle of a stopped writer's message";
  ::kill(stopped, SIGCONT);
  reader.join();
  writer.join();
  EXPECT_EQ(WaitStatus(stopped), 0);
  EXPECT_EQ(putResult.load(), 0u);
  EXPECT_EQ(received, big);
  char buffer[16];
  std::uint32_t length = 0;
  ASSERT_EQ(queue_.get(buffer, sizeof buffer, &length, 0), 0u);
  EXPECT_EQ(std::string(buffer, length), "small");
}

TEST_F(Queue, AReaderThatFindsBytesWaitsForOneStoppedInTheMiddleOfAMessage) {
  const std::string big = LengthLookalike(300);
  const pid_t writer = StartWriterOf(ids_, {big, "next"});
  WaitForSleeper(queue_, queue_.m_pHeader->writerWaiting);
  ::kill(writer, SIGSTOP);
  const pid_t stopped = ::fork();
  if (stopped == 0) {
    OSSHIPCQueue q;
    if (q.attach(&ids_) != 0) ::_exit(1);
    std::vector<char> buffer(400);
    std::uint32_t length = 0;
    if (q.get(buffer.data(), 400, &length, -1) != 0) ::_exit(2);
    ::_exit(std::string(buffer.data(), length) == big ? 0 : 3);
  }
  WaitForSleeper(queue_, queue_.m_pHeader->readerWaiting);  // it has read all there was
  ::kill(stopped, SIGSTOP);
  ::kill(writer, SIGCONT);
  WaitForSleeper(queue_, queue_.m_pHeader->writerWaiting);  // the area is full of the middle of it
  EXPECT_TRUE(queue_.hasMessage());
  std::atomic<bool> getDone {false};
  std::string received;
  std::thread reader = GetInThread(ids_, &received, &getDone);
  // It waits for the get latch, unless it took bytes at once.
  while (!getDone && (Peek(RecoveryOf(queue_)->getOwner) & kOwnedLatchWaiters) == 0) std::this_thread::yield();
  if (getDone) {
    // It read from the middle of the stopped reader's message, which can then never end.
    ADD_FAILURE() << "a get took " << received.size() << " bytes from the middle of a stopped reader's message";
    ::kill(stopped, SIGKILL);
    ::kill(writer, SIGKILL);
    reader.join();
    WaitStatus(stopped);
    WaitStatus(writer);
    return;
  }
  ::kill(stopped, SIGCONT);
  reader.join();
  EXPECT_EQ(WaitStatus(stopped), 0) << "the stopped reader's message";
  EXPECT_EQ(WaitStatus(writer), 0);
  EXPECT_EQ(received, "next");
}

// A reader that found the queue empty watches it briefly before it announces a sleep. When a
// writer holds the state latch as the watch runs out, the reader waits for the latch and must
// see the writer's message once it has it: had it announced a sleep instead, the writer (which
// found no announcement, and posted nothing) would leave it asleep beside a waiting message.
//
// This process plays the writer. It marks the recovery record with a skip position that has
// nothing left to skip (at the read position, not 0): the reader's look at the empty queue,
// under the state latch, clears it, which tells that the look is done. The state latch taken
// then is taken while the reader watches; it is held until the reader waits for it, then let go,
// and the put follows at once (the woken reader takes longer to run again than the put to take
// the latch). The outcome is read under the state latch, where a reader announced as sleeping
// always means an empty queue. A round in which this process comes too late (the reader already
// sleeps) proves nothing and passes: on a machine whose processors are busy with other work that
// is most rounds, so the count of rounds that caught the reader watching is printed.
TEST(QueueWatch, AReaderSeesAMessageWrittenWhileItWaitedForTheStateLatch) {
  tarn::test::TempPlatformRoot root;
  const OSSIPCQueResID ids = QueueIds("/watch");
  OSSHIPCQueue queue;
  const OSSIPCQueueCreateParam p = CreateParam(ids, 64);
  ASSERT_EQ(queue.create(&p), 0u);
  auto* recovery = const_cast<OSSIPCQueueRecovery*>(RecoveryOf(queue));
  OSSLatch* stateLatch = &queue.m_pHeader->stateLatch;
  char buffer[64];
  std::uint32_t length = 0;
  ASSERT_EQ(queue.put("warm", 4), 0u);  // a read position above 0
  ASSERT_EQ(queue.get(buffer, sizeof buffer, &length, 0), 0u);
  int caught = 0;
  for (int round = 0; round < 20; ++round) {
    ossOwnedLatchGet(&recovery->stateOwner, stateLatch);
    recovery->skipUntil = recovery->readPos;
    ossOwnedLatchRelease(&recovery->stateOwner, stateLatch);
    const pid_t reader = ::fork();
    if (reader == 0) {
      OSSHIPCQueue q;
      if (q.attach(&ids) != 0) ::_exit(1);
      if (q.get(buffer, sizeof buffer, &length, -1) != 0) ::_exit(2);
      ::_exit(std::string(buffer, length) == "watched" && q.detach() == 0 ? 0 : 3);
    }
    while (Peek(recovery->skipUntil) != 0 && Peek(queue.m_pHeader->readerWaiting) == 0) std::this_thread::yield();
    ossOwnedLatchGet(&recovery->stateOwner, stateLatch);
    if (queue.m_pHeader->readerWaiting == 0) {  // caught watching: its watch runs out, it waits
      ++caught;
      while ((Peek(recovery->stateOwner) & kOwnedLatchWaiters) == 0) std::this_thread::yield();
    }
    ossOwnedLatchRelease(&recovery->stateOwner, stateLatch);
    ASSERT_EQ(queue.put("watched", 7), 0u);
    bool asleep = false, present = false;
    for (;;) {
      ossOwnedLatchGet(&recovery->stateOwner, stateLatch);
      asleep = queue.m_pHeader->readerWaiting != 0;
      present = queue.m_pHeader->notEmpty != 0;
      ossOwnedLatchRelease(&recovery->stateOwner, stateLatch);
      if (asleep || !present) break;  // it sleeps, or it has its message
      std::this_thread::yield();
    }
    EXPECT_FALSE(asleep && present) << "round " << round << ": the reader sleeps beside the message";
    EXPECT_EQ(WaitStatus(reader), 0) << "round " << round;
  }
  std::printf("the reader was caught watching in %d of 20 rounds\n", caught);
  queue.destroy();
}

// ---------------------------------------------------------------------------------------------
// Torture: 4 writers and 4 readers, messages of random sizes up to the capacity, one writer and
// one reader killed on the way. Every message is checked for its writer, number and bytes.

constexpr int kWriters = 4;
constexpr int kReaders = 4;
constexpr int kMessages = 300;
constexpr std::uint32_t kCapacity = 512;

struct Shared {
  std::atomic<int> delivered[kWriters][kMessages];
  std::atomic<int> putsDone[kWriters];
  std::atomic<int> total;
  std::atomic<int> badMessages;
  std::atomic<int> outOfOrder;
  std::atomic<int> stop;
};

char PatternByte(int writer, int number, std::uint32_t i) {
  return static_cast<char>((writer * 31 + number * 7 + static_cast<int>(i)) & 0xFF);
}

int RunWriter(const OSSIPCQueResID& ids, Shared* shared, int writer) {
  OSSHIPCQueue q;
  if (q.attach(&ids) != 0) return 1;
  std::mt19937 random(static_cast<unsigned>(writer) * 7919u + 1);
  std::vector<char> message(kCapacity);
  for (int n = 0; n < kMessages; ++n) {
    const std::uint32_t size = 8 + random() % (kCapacity - 7);  // 8 .. capacity
    std::memcpy(message.data(), &writer, 4);
    std::memcpy(message.data() + 4, &n, 4);
    for (std::uint32_t i = 8; i < size; ++i) message[i] = PatternByte(writer, n, i);
    if (q.put(message.data(), size) != 0) return 2;
    shared->putsDone[writer].fetch_add(1);
  }
  return q.detach() == 0 ? 0 : 3;
}

int RunReader(const OSSIPCQueResID& ids, Shared* shared) {
  OSSHIPCQueue q;
  if (q.attach(&ids) != 0) return 1;
  int last[kWriters];
  for (int& l : last) l = -1;
  std::vector<char> buffer(kCapacity);
  for (;;) {
    std::uint32_t length = 0;
    const std::uint32_t rc = q.get(buffer.data(), kCapacity, &length, 20);
    if (rc == ECF_TIMEOUT) {
      if (shared->stop.load() != 0) break;
      continue;
    }
    if (rc != 0) return 2;
    int writer = -1, n = -1;
    std::memcpy(&writer, buffer.data(), 4);
    std::memcpy(&n, buffer.data() + 4, 4);
    bool good = length >= 8 && writer >= 0 && writer < kWriters && n >= 0 && n < kMessages;
    for (std::uint32_t i = 8; good && i < length; ++i) good = buffer[i] == PatternByte(writer, n, i);
    if (!good) {
      shared->badMessages.fetch_add(1);
      continue;
    }
    if (n <= last[writer]) shared->outOfOrder.fetch_add(1);
    last[writer] = n;
    shared->delivered[writer][n].fetch_add(1);
    shared->total.fetch_add(1);
  }
  return q.detach() == 0 ? 0 : 3;
}

TEST(QueueTorture, EveryMessageOnceAndInOrderPerWriterWithAWriterAndAReaderKilled) {
  tarn::test::TempPlatformRoot root;
  auto* shared = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  std::memset(static_cast<void*>(shared), 0, sizeof(Shared));
  const OSSIPCQueResID ids = QueueIds("/torture");
  OSSHIPCQueue queue;
  const OSSIPCQueueCreateParam p = CreateParam(ids, kCapacity);
  ASSERT_EQ(queue.create(&p), 0u);

  std::vector<pid_t> writers, readers;
  for (int r = 0; r < kReaders; ++r) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(RunReader(ids, shared));
    readers.push_back(pid);
  }
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(RunWriter(ids, shared, w));
    writers.push_back(pid);
  }
  // Kill the last reader and the last writer part-way.
  while (shared->total.load() < kMessages / 2) std::this_thread::yield();
  ::kill(readers.back(), SIGKILL);
  WaitStatus(readers.back());
  while (shared->putsDone[kWriters - 1].load() < kMessages / 3) std::this_thread::yield();
  ::kill(writers.back(), SIGKILL);
  WaitStatus(writers.back());
  for (int w = 0; w < kWriters - 1; ++w) EXPECT_EQ(WaitStatus(writers[w]), 0) << "writer " << w;
  // The survivors' messages are all in the queue or taken: let the readers empty it.
  while (queue.hasMessage()) std::this_thread::yield();
  shared->stop = 1;
  for (int r = 0; r < kReaders - 1; ++r) EXPECT_EQ(WaitStatus(readers[r]), 0) << "reader " << r;

  EXPECT_EQ(shared->badMessages.load(), 0);
  EXPECT_EQ(shared->outOfOrder.load(), 0);
  int lost = 0;
  for (int w = 0; w < kWriters; ++w) {
    // Every message whose put returned, except at most one taken by the killed reader.
    const int returned = w == kWriters - 1 ? shared->putsDone[w].load() : kMessages;
    for (int n = 0; n < kMessages; ++n) {
      const int times = shared->delivered[w][n].load();
      EXPECT_LE(times, 1) << "writer " << w << " message " << n;
      if (n < returned && times == 0) ++lost;
      if (n > returned) {
        EXPECT_EQ(times, 0) << "writer " << w << " message " << n << " was never put";
      }
    }
  }
  EXPECT_LE(lost, 1);
  std::printf("delivered %d messages; lost with the killed reader: %d; killed writer's puts: %d\n",
              shared->total.load(), lost, shared->putsDone[kWriters - 1].load());
  EXPECT_EQ(queue.destroy(), 0u);
  EXPECT_TRUE(fsys::is_empty(fsys::path(root.path()) / "objects"));
  ::munmap(shared, sizeof(Shared));
}

// ---------------------------------------------------------------------------------------------
// Two unrelated processes, started from a shell, meet through a key and leave nothing behind.

TEST(QueueFromAShell, TwoProgramsExchangeMessagesThroughAKeyAndLeaveNoObjectBehind) {
  tarn::test::TempPlatformRoot root;
  const std::string peer = TARN_QUEUE_PEER;
  const std::string command = "cd / && (" + peer + " send /shell/key 9 hello from the shell & " + peer +
                              " serve /shell/key 9 4; status=$?; wait $! && exit $status)";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) output += line;
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "hello\nfrom\nthe\nshell\n");
  EXPECT_TRUE(fsys::is_empty(fsys::path(root.path()) / "objects"));
}

}  // namespace
