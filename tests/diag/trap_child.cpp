// The process the crash-handler tests watch die. Built with debug information and without
// optimisation, so that each crash happens in the named function, on the line marked "crash-line"
// (the tests find the line numbers from the markers in this file).
//
//   trap_child WHAT DIRECTORY [memory]   installs the handler for DIRECTORY ("-": installs none,
//                                        the environment at start-up decides), then does WHAT:
//     null      writes through a null pointer in trapChildWriteNull
//     divide    divides by zero in trapChildDivide
//     abort     calls abort in trapChildAbort
//     thread    writes through a null pointer in trapChildThreadBody on a thread the library
//               started (it has its own signal stack)
//     foreign   the same on a thread the library did not start (std::thread: the handler runs on
//               that thread's own stack)
//     environ   damages the environment block (an entry at address 16, a text running into an
//               unmapped page, an array without its terminator before an unmapped page), then
//               writes through a null pointer
//     tinystack gives the thread a signal stack too small for the handler, then writes through a
//               null pointer: the handler itself faults
//     overflow  recurses until the stack is exhausted (the handler needs its signal stack)
//     exit      ends normally with status 0
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "osse/diag/traphandler.h"
#include "osse/sys/latch.h"  // OSS_VERSION_STAMP
#include "osse/sys/thread.h"

extern char** environ;

extern "C" {
__attribute__((noinline)) void trapChildWriteNull(int* target) {
  int* volatile at = target;
  *at = 42;  // crash-line: null
}

__attribute__((noinline)) int trapChildDivide(int dividend) {
  volatile int divisor = 0;
  return dividend / divisor;  // crash-line: divide
}

__attribute__((noinline)) void trapChildAbort() {
  std::abort();  // crash-line: abort
}

__attribute__((noinline)) void trapChildThreadBody(void*) {
  int* volatile target = nullptr;
  *target = 7;  // crash-line: thread
}

// Deeper than any stack: the recursion ends by overflowing (the bound only tells the compiler so).
volatile int g_recursionLimit = 1 << 30;

__attribute__((noinline)) int trapChildRecurse(int depth) {
  if (depth > g_recursionLimit) return 0;
  volatile char room[512];
  room[0] = static_cast<char>(depth);
  return trapChildRecurse(depth + 1) + room[0];  // crash-line: overflow
}
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: trap_child WHAT DIRECTORY [memory]\n");
    return 2;
  }
  const char* what = argv[1];
  if (std::strcmp(argv[2], "-") != 0) {
    const std::uint32_t options = argc > 3 && std::strcmp(argv[3], "memory") == 0 ? OSS_TRAP_HANDLER_MEMORY_DUMP : 0;
    if (const std::uint32_t rc = ossTrapInstallHandler(argv[2], options); rc != 0) {
      std::fprintf(stderr, "install failed: 0x%08X\n", rc);
      return 3;
    }
  }
  if (std::strcmp(what, "null") == 0) trapChildWriteNull(nullptr);
  if (std::strcmp(what, "divide") == 0) return trapChildDivide(argc);
  if (std::strcmp(what, "abort") == 0) trapChildAbort();
  if (std::strcmp(what, "thread") == 0) {
    OSSHThread thread;
    OSSThreadParam param = {OSS_VERSION_STAMP, OSS_THREAD_JOINABLE, 0};
    if (thread.create(trapChildThreadBody, nullptr, &param, nullptr) != 0) return 4;
    thread.wait();
    return 5;
  }
  if (std::strcmp(what, "foreign") == 0) {
    std::thread thread(trapChildThreadBody, nullptr);
    thread.join();
    return 5;
  }
  if (std::strcmp(what, "environ") == 0) {
    // Pages whose next page is unmapped: the array fills the end of one, a text runs into the
    // end of another.
    const long page = ::sysconf(_SC_PAGESIZE);
    const auto pageBeforeAHole = [page]() -> char* {
      char* pages = static_cast<char*>(
          ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      if (pages == MAP_FAILED || ::munmap(pages + page, page) != 0) std::exit(7);
      return pages;
    };
    char* runaway = pageBeforeAHole() + page - 8;
    std::memcpy(runaway, "CUT=abcd", 8);  // no terminator before the hole
    static char kept[] = "TARN_TRAP_KEPT=yes";
    char** damaged = reinterpret_cast<char**>(pageBeforeAHole() + page - 8 * sizeof(char*));
    damaged[0] = kept;
    damaged[1] = reinterpret_cast<char*>(16);
    damaged[2] = runaway;
    for (int k = 3; k < 8; ++k) damaged[k] = kept;  // and no null entry before the hole
    environ = damaged;
    trapChildWriteNull(nullptr);
  }
  if (std::strcmp(what, "tinystack") == 0) {
    // 16 KiB of signal stack above a page that cannot be touched: room for the kernel's frame and
    // the handler's start, not for its work.
    const long page = ::sysconf(_SC_PAGESIZE);
    char* memory = static_cast<char*>(
        ::mmap(nullptr, page + 16384, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (memory == MAP_FAILED || ::mprotect(memory, page, PROT_NONE) != 0) return 7;
    stack_t tiny{};
    tiny.ss_sp = memory + page;
    tiny.ss_size = 16384;
    if (::sigaltstack(&tiny, nullptr) != 0) return 7;
    trapChildWriteNull(nullptr);
  }
  if (std::strcmp(what, "overflow") == 0) return trapChildRecurse(0);
  if (std::strcmp(what, "exit") == 0) return 0;
  return 6;
}
