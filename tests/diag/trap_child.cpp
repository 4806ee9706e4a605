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
//     environ   damages the environment block, then writes through a null pointer: the handler
//               itself faults while writing the environment section
//     overflow  recurses until the stack is exhausted (the handler needs its signal stack)
//     exit      ends normally with status 0
#include <pthread.h>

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
    static char* damaged[] = {reinterpret_cast<char*>(16), nullptr};
    environ = damaged;
    trapChildWriteNull(nullptr);
  }
  if (std::strcmp(what, "overflow") == 0) return trapChildRecurse(0);
  if (std::strcmp(what, "exit") == 0) return 0;
  return 6;
}
