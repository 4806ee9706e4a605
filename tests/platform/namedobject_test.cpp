// Named kernel objects of the platform layer (file mappings, semaphores, events): the Windows
// lifetime across real processes, 183 and 2, a killed holder, the race between a last close and
// a new open, permissions, and each kind's own behaviour.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/namedobject.h"
#include "platform/security.h"
#include "platform/semaphore.h"
#include "platform/sharedmemory.h"
#include "platform/winerror.h"
#include "child_process.h"
#include "test_root.h"

namespace fs = std::filesystem;
namespace tp = tarn::platform;

namespace {

using tarn::test::InChild;

// A child that runs `body` and then waits, holding what it made, until it is killed or told to
// end; the parent hears one byte when the body is done.
struct HoldingChild {
  pid_t pid = -1;
  int toParent[2] = {-1, -1};
  int toChild[2] = {-1, -1};

  explicit HoldingChild(const std::function<bool()>& body) {
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      const char ok = body() ? 'y' : 'n';
      (void)!::write(toParent[1], &ok, 1);
      char end;
      (void)!::read(toChild[0], &end, 1);
      ::_exit(0);
    }
  }
  bool Ready() {
    char ok = 0;
    return ::read(toParent[0], &ok, 1) == 1 && ok == 'y';
  }
  void Kill() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  void End() {
    const char end = 'e';
    (void)!::write(toChild[1], &end, 1);
    ::waitpid(pid, nullptr, 0);
  }
  ~HoldingChild() {
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
  }
};

// One kind of named object, made and opened the same way in every test of the table.
struct Kind {
  const char* name;
  std::function<tp::HANDLE(const char*)> create;
  std::function<tp::HANDLE(const char*)> open;
};

const Kind kKinds[] = {
    {"mapping", [](const char* n) { return tp::CreateFileMapping(nullptr, tp::PAGE_READWRITE, 0, 100, n); },
     [](const char* n) { return tp::OpenFileMapping(tp::FILE_MAP_ALL_ACCESS, 0, n); }},
    {"semaphore", [](const char* n) { return tp::CreateSemaphore(nullptr, 1, 10, n); },
     [](const char* n) { return tp::OpenSemaphore(tp::SYNCHRONIZE | tp::SEMAPHORE_MODIFY_STATE, 0, n); }},
    {"event", [](const char* n) { return tp::CreateEvent(nullptr, 1, 0, n); },
     [](const char* n) { return tp::OpenEvent(tp::SYNCHRONIZE | tp::EVENT_MODIFY_STATE, 0, n); }},
};

class Lifetime : public ::testing::TestWithParam<Kind> {
 protected:
  tarn::test::TempPlatformRoot root_;
  std::size_t ObjectFiles() const {
    const fs::path dir = fs::path(root_.path()) / "objects";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

TEST_P(Lifetime, CreateOfALiveNameOpensItWith183AndOpenOfAMissingNameIs2) {
  const Kind& kind = GetParam();
  EXPECT_EQ(kind.open("obj"), nullptr);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_FILE_NOT_FOUND);
  tp::HANDLE first = kind.create("obj");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_SUCCESS);
  tp::HANDLE second = kind.create("obj");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_ALREADY_EXISTS);
  tp::HANDLE local = kind.create("Local\\obj");  // the one session namespace
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_ALREADY_EXISTS);
  tp::HANDLE global = kind.create("Global\\obj");  // a name of its own
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_SUCCESS);
  tp::HANDLE opened = kind.open("obj");
  EXPECT_NE(opened, nullptr);
  for (tp::HANDLE h : {first, second, local, global, opened}) EXPECT_TRUE(tp::CloseHandle(h));
}

TEST_P(Lifetime, TheLastCloseRemovesTheObjectAndNothingIsLeftOnDisk) {
  const Kind& kind = GetParam();
  tp::HANDLE a = kind.create("obj");
  tp::HANDLE b = kind.open("obj");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(tp::CloseHandle(a));
  tp::HANDLE c = kind.open("obj");  // b still holds it
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(tp::CloseHandle(b));
  EXPECT_TRUE(tp::CloseHandle(c));
  EXPECT_EQ(kind.open("obj"), nullptr);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ObjectFiles(), 0u);
}

TEST_P(Lifetime, AnotherProcessReachesTheObjectWhileItsCreatorHoldsIt) {
  const Kind& kind = GetParam();
  HoldingChild child([&] { return kind.create("shared") != nullptr && tp::GetLastError() == 0; });
  ASSERT_TRUE(child.Ready());
  tp::HANDLE h = kind.create("shared");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(tp::CloseHandle(h));
  child.End();  // the creator lets go by ending: the object goes with it
  EXPECT_EQ(kind.open("shared"), nullptr);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ObjectFiles(), 0u);
}

TEST_P(Lifetime, AKilledHolderLeavesNothingThatALaterCreateTakesForLive) {
  const Kind& kind = GetParam();
  HoldingChild child([&] { return kind.create("crash") != nullptr; });
  ASSERT_TRUE(child.Ready());
  child.Kill();
  EXPECT_EQ(kind.open("crash"), nullptr);  // an open finds nothing live
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_FILE_NOT_FOUND);

  HoldingChild again([&] { return kind.create("crash") != nullptr; });
  ASSERT_TRUE(again.Ready());
  again.Kill();
  tp::HANDLE h = kind.create("crash");  // a create makes a fresh one
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_SUCCESS);
  EXPECT_TRUE(tp::CloseHandle(h));
  EXPECT_EQ(ObjectFiles(), 0u);
}

TEST_P(Lifetime, ANameLongerThan263IsRefused) {
  const std::string name(264, 'n');
  EXPECT_EQ(GetParam().create(name.c_str()), nullptr);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_FILENAME_EXCED_RANGE);
  const std::string fits(263, 'n');
  tp::HANDLE h = GetParam().create(fits.c_str());
  EXPECT_NE(h, nullptr);
  tp::CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Lifetime, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The race between a last close and a new open: processes create, use and close one semaphore of
// count 1 in a loop. If an opener could reach a semaphore that a last closer is removing, or a
// creator make a second one while the first lives, two processes would hold "the" unit at once.

TEST(NamedObjectRace, CreatorsAndLastClosersNeverSplitOneObjectInTwo) {
  tarn::test::TempPlatformRoot root;
  auto* inside = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>) * 2, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(inside, MAP_FAILED);
  new (&inside[0]) std::atomic<int>(0);
  new (&inside[1]) std::atomic<int>(0);  // times a process found the object live
  constexpr int kProcesses = 6;
  constexpr int kRounds = 150;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int round = 0; round < kRounds; ++round) {
        tp::HANDLE s = tp::CreateSemaphore(nullptr, 1, 1, "race");
        if (s == nullptr) ::_exit(2);
        if (tp::GetLastError() == tp::ERROR_ALREADY_EXISTS) inside[1].fetch_add(1);
        if (tp::WaitForSingleObject(s, tp::INFINITE) != tp::WAIT_OBJECT_0) ::_exit(3);
        if (inside[0].fetch_add(1) != 0) ::_exit(4);  // someone else holds the unit too
        inside[0].fetch_sub(1);
        if (!tp::ReleaseSemaphore(s, 1, nullptr)) ::_exit(5);
        if (!tp::CloseHandle(s)) ::_exit(6);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  std::printf("creates that found the semaphore live: %d of %d\n", inside[1].load(), kProcesses * kRounds);
  EXPECT_EQ(tp::OpenSemaphore(tp::SYNCHRONIZE, 0, "race"), nullptr);
  EXPECT_TRUE(fs::is_empty(fs::path(root.path()) / "objects"));
  ::munmap(inside, sizeof(std::atomic<int>) * 2);
}

// ---------------------------------------------------------------------------------------------
// Fork: what a child inherits are its parent's holds. Letting go of them in the child leaves the
// parent holding; and a child forked while another thread is inside a create or a close is never
// blocked by the copy of that thread's lock it inherited.

TEST(NamedObjectFork, AChildClosingAnInheritedHandleLeavesTheParentHolding) {
  tarn::test::TempPlatformRoot root;
  tp::HANDLE s = tp::CreateSemaphore(nullptr, 0, 1, "inherited");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(InChild([s] { return tp::CloseHandle(s) ? 0 : 1; }), 0);
  EXPECT_EQ(InChild([] {
              tp::HANDLE h = tp::OpenSemaphore(tp::SEMAPHORE_MODIFY_STATE, 0, "inherited");
              return h != nullptr && tp::ReleaseSemaphore(h, 1, nullptr) ? 0 : 1;
            }),
            0);
  EXPECT_EQ(tp::WaitForSingleObject(s, 0), tp::WAIT_OBJECT_0);  // the other process's unit
  tp::CloseHandle(s);
}

TEST(NamedObjectFork, ChildrenForkedWhileAThreadCreatesAndClosesAreNeverBlocked) {
  tarn::test::TempPlatformRoot root;
  std::atomic<bool> stop {false};
  std::thread busy([&] {
    while (!stop.load()) {
      tp::HANDLE h = tp::CreateEvent(nullptr, 1, 0, "busy");
      tp::CloseHandle(h);
    }
  });
  // The children hold the object directly: the handle table is this process's own, and a child
  // forked while another thread held its lock would wait for that lock, not for ours.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(InChild([] {
                tp::NamedObjectHold hold;
                bool existed = false;
                const std::uint32_t state[4] = {0, 1, 0, 0};
                if (hold.Acquire(tp::NamedObjectKind::Event, "busy", true, sizeof state, state, sizeof state, 0600,
                                 &existed) != 0)
                  return 1;
                hold.Release();
                return 0;
              }),
              0);
  }
  stop = true;
  busy.join();
}

TEST(NamedObjectFork, ChildrenForkedWhileAThreadOpensAndClosesHandlesCanUseHandles) {
  tarn::test::TempPlatformRoot root;
  std::atomic<bool> stop {false};
  // Duplicating and closing spends most of its time in the table, so forks often catch it there.
  tp::HANDLE original = tp::CreateEvent(nullptr, 1, 0, "handles");
  ASSERT_NE(original, nullptr);
  std::thread busy([&] {
    while (!stop.load()) {
      tp::HANDLE copy = nullptr;
      if (tp::DuplicateHandle(original, &copy, 0)) tp::CloseHandle(copy);
    }
  });
  // Each child makes and closes handles of its own: the handle table it inherited must be free
  // whatever the busy thread was doing at the fork.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(InChild([] {
                tp::HANDLE h = tp::CreateSemaphore(nullptr, 1, 1, "child-own");
                if (h == nullptr) return 1;
                const bool taken = tp::WaitForSingleObject(h, 0) == tp::WAIT_OBJECT_0;
                return tp::CloseHandle(h) && taken ? 0 : 2;
              }),
              0);
  }
  stop = true;
  busy.join();
  tp::CloseHandle(original);
}

// ---------------------------------------------------------------------------------------------
// Permissions: a null access list lets every user in; anything else is the owner's.

TEST(NamedObjectSecurity, ANullAccessListLetsAnotherUserInAndTheDefaultDoesNot) {
  tarn::test::TempPlatformRoot root;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(root.path().c_str(), 0755);
  tp::SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(tp::InitializeSecurityDescriptor(&descriptor, tp::SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(tp::SetSecurityDescriptorDacl(&descriptor, 1, nullptr, 0));
  tp::SECURITY_ATTRIBUTES everyone;
  everyone.lpSecurityDescriptor = &descriptor;
  everyone.bInheritHandle = 1;
  tp::HANDLE open = tp::CreateSemaphore(&everyone, 0, 5, "open");
  tp::HANDLE own = tp::CreateSemaphore(nullptr, 0, 5, "own");
  ASSERT_NE(open, nullptr);
  ASSERT_NE(own, nullptr);
  const auto asNobody = [](const char* name) {
    return InChild([name] {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
      tp::HANDLE h = tp::OpenSemaphore(tp::SEMAPHORE_MODIFY_STATE, 0, name);
      if (h == nullptr) return static_cast<int>(tp::GetLastError());
      return tp::ReleaseSemaphore(h, 1, nullptr) ? 0 : 101;
    });
  };
  EXPECT_EQ(asNobody("open"), 0);
  EXPECT_EQ(asNobody("own"), static_cast<int>(tp::ERROR_ACCESS_DENIED));
  EXPECT_EQ(tp::WaitForSingleObject(open, 0), tp::WAIT_OBJECT_0);  // the other user's unit
  tp::CloseHandle(open);
  tp::CloseHandle(own);
}

// ---------------------------------------------------------------------------------------------
// File mappings

class Mapping : public ::testing::Test {
 protected:
  tarn::test::TempPlatformRoot root_;
};

TEST_F(Mapping, ViewsOfOneNameShareBytesAcrossProcessesAndAViewKeepsTheMappingAlive) {
  tp::HANDLE m = tp::CreateFileMapping(nullptr, tp::PAGE_READWRITE, 0, 100, "data");
  ASSERT_NE(m, nullptr);
  auto* view = static_cast<char*>(tp::MapViewOfFileEx(m, tp::FILE_MAP_ALL_ACCESS, 0, 0, 0, nullptr));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 0);  // a new mapping is zero-filled
  EXPECT_EQ(InChild([] {
              tp::HANDLE h = tp::OpenFileMapping(tp::FILE_MAP_WRITE, 0, "data");
              auto* v = static_cast<char*>(tp::MapViewOfFileEx(h, tp::FILE_MAP_WRITE, 0, 0, 0, nullptr));
              if (v == nullptr) return 1;
              std::strcpy(v, "from the child");
              return 0;
            }),
            0);
  EXPECT_STREQ(view, "from the child");
  EXPECT_TRUE(tp::CloseHandle(m));
  tp::HANDLE again = tp::OpenFileMapping(tp::FILE_MAP_READ, 0, "data");  // the view still holds it
  ASSERT_NE(again, nullptr);
  tp::CloseHandle(again);
  EXPECT_TRUE(tp::UnmapViewOfFile(view));
  EXPECT_EQ(tp::OpenFileMapping(tp::FILE_MAP_READ, 0, "data"), nullptr);
  EXPECT_FALSE(tp::UnmapViewOfFile(view));
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_INVALID_ADDRESS);
}

TEST_F(Mapping, SizesAccessAndAddresses) {
  EXPECT_EQ(tp::CreateFileMapping(nullptr, tp::PAGE_READWRITE, 0, 0, "empty"), nullptr);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_INVALID_PARAMETER);
  tp::HANDLE m = tp::CreateFileMapping(nullptr, tp::PAGE_READWRITE, 0, 100, "small");
  void* view = tp::MapViewOfFileEx(m, tp::FILE_MAP_READ | tp::FILE_MAP_WRITE, 0, 0, 0, nullptr);
  ASSERT_NE(view, nullptr);
  tp::MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(tp::VirtualQuery(view, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.RegionSize, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));  // whole pages
  EXPECT_EQ(tp::VirtualQuery(&info, &info, sizeof info), 0u);  // not a view
  // The preferred address of a view that is taken: refused, not moved.
  EXPECT_EQ(tp::MapViewOfFileEx(m, tp::FILE_MAP_READ, 0, 0, 0, view), nullptr);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_INVALID_ADDRESS);
  // A read-only handle gives no writable view.
  tp::HANDLE ro = tp::OpenFileMapping(tp::FILE_MAP_READ, 0, "small");
  EXPECT_EQ(tp::MapViewOfFileEx(ro, tp::FILE_MAP_WRITE, 0, 0, 0, nullptr), nullptr);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_ACCESS_DENIED);
  // An existing mapping keeps its size when a create with another size opens it.
  tp::HANDLE bigger = tp::CreateFileMapping(nullptr, tp::PAGE_READWRITE, 0, 100000, "small");
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_ALREADY_EXISTS);
  void* second = tp::MapViewOfFileEx(bigger, tp::FILE_MAP_READ, 0, 0, 0, nullptr);
  ASSERT_EQ(tp::VirtualQuery(second, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.RegionSize, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_TRUE(tp::UnmapViewOfFile(second));
  EXPECT_TRUE(tp::UnmapViewOfFile(view));
  for (tp::HANDLE h : {m, ro, bigger}) tp::CloseHandle(h);
}

// ---------------------------------------------------------------------------------------------
// Semaphores

TEST(Semaphore, CountsUnitsUpToItsMaximumAndRespectsTheHandlesRights) {
  tarn::test::TempPlatformRoot root;
  tp::HANDLE s = tp::CreateSemaphore(nullptr, 1, 2, "count");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(tp::WaitForSingleObject(s, 0), tp::WAIT_OBJECT_0);
  EXPECT_EQ(tp::WaitForSingleObject(s, 0), tp::WAIT_TIMEOUT);
  EXPECT_EQ(tp::WaitForSingleObject(s, 5), tp::WAIT_TIMEOUT);
  tp::LONG previous = -1;
  EXPECT_TRUE(tp::ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(tp::ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_TOO_MANY_POSTS);
  tp::HANDLE waitOnly = tp::OpenSemaphore(tp::SYNCHRONIZE, 0, "count");
  EXPECT_FALSE(tp::ReleaseSemaphore(waitOnly, 1, nullptr));
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_ACCESS_DENIED);
  tp::HANDLE postOnly = tp::OpenSemaphore(tp::SEMAPHORE_MODIFY_STATE, 0, "count");
  EXPECT_EQ(tp::WaitForSingleObject(postOnly, 0), tp::WAIT_FAILED);
  EXPECT_EQ(tp::CreateSemaphore(nullptr, 3, 2, "bad"), nullptr);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_INVALID_PARAMETER);
  for (tp::HANDLE h : {s, waitOnly, postOnly}) tp::CloseHandle(h);
}

TEST(Semaphore, PingPongBetweenTwoProcessesLosesNoPost) {
  tarn::test::TempPlatformRoot root;
  tp::HANDLE ping = tp::CreateSemaphore(nullptr, 0, 1, "ping");
  tp::HANDLE pong = tp::CreateSemaphore(nullptr, 0, 1, "pong");
  constexpr int kRounds = 2000;
  const pid_t pid = ::fork();
  if (pid == 0) {
    tp::HANDLE a = tp::OpenSemaphore(tp::SYNCHRONIZE, 0, "ping");
    tp::HANDLE b = tp::OpenSemaphore(tp::SEMAPHORE_MODIFY_STATE, 0, "pong");
    for (int i = 0; i < kRounds; ++i) {
      if (tp::WaitForSingleObject(a, tp::INFINITE) != tp::WAIT_OBJECT_0) ::_exit(1);
      if (!tp::ReleaseSemaphore(b, 1, nullptr)) ::_exit(2);
    }
    ::_exit(0);
  }
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(tp::ReleaseSemaphore(ping, 1, nullptr));
    ASSERT_EQ(tp::WaitForSingleObject(pong, tp::INFINITE), tp::WAIT_OBJECT_0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  tp::CloseHandle(ping);
  tp::CloseHandle(pong);
}

// ---------------------------------------------------------------------------------------------
// Events: manual reset releases every waiter and stays set; automatic reset releases one.

struct EventCase {
  const char* name;
  tp::BOOL manual;
  int passedAfterOneSet;  // of two waiting threads
  tp::DWORD waitAfterwards;   // a third wait with timeout 0
};

class Event : public ::testing::TestWithParam<EventCase> {};

TEST_P(Event, OneSetReleasesTheWaitersItsKindReleases) {
  tarn::test::TempPlatformRoot root;
  const EventCase& c = GetParam();
  tp::HANDLE e = tp::CreateEvent(nullptr, c.manual, 0, "ev");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(tp::WaitForSingleObject(e, 0), tp::WAIT_TIMEOUT);
  std::atomic<int> passed {0};
  std::atomic<int> waiting {0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      tp::HANDLE own = tp::OpenEvent(tp::SYNCHRONIZE, 0, "ev");
      waiting.fetch_add(1);
      if (tp::WaitForSingleObject(own, tp::INFINITE) == tp::WAIT_OBJECT_0) passed.fetch_add(1);
      tp::CloseHandle(own);
    });
  }
  while (waiting.load() < 2) std::this_thread::yield();
  ASSERT_TRUE(tp::SetEvent(e));
  while (passed.load() < c.passedAfterOneSet) std::this_thread::yield();
  EXPECT_EQ(tp::WaitForSingleObject(e, 0), c.waitAfterwards);
  // Let any waiter still asleep go: the count above was taken first.
  const int counted = passed.load();
  while (passed.load() < 2) tp::SetEvent(e), std::this_thread::yield();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(counted, c.passedAfterOneSet);
  EXPECT_TRUE(tp::ResetEvent(e));
  EXPECT_EQ(tp::WaitForSingleObject(e, 0), tp::WAIT_TIMEOUT);
  tp::CloseHandle(e);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Event,
                         ::testing::Values(EventCase {"ManualReset", 1, 2, tp::WAIT_OBJECT_0},
                                           EventCase {"AutomaticReset", 0, 1, tp::WAIT_TIMEOUT}),
                         [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST(EventAcrossProcesses, ASetInOneProcessWakesAWaiterInAnother) {
  tarn::test::TempPlatformRoot root;
  tp::HANDLE e = tp::CreateEvent(nullptr, 0, 0, "wake");
  const pid_t pid = ::fork();
  if (pid == 0) {
    tp::HANDLE own = tp::OpenEvent(tp::SYNCHRONIZE, 0, "wake");
    ::_exit(tp::WaitForSingleObject(own, tp::INFINITE) == tp::WAIT_OBJECT_0 ? 0 : 1);
  }
  ASSERT_TRUE(tp::SetEvent(e));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  tp::CloseHandle(e);
}

}  // namespace
