// The crash handler. See traphandler.h for what it writes and why it is built this way.
#include "osse/diag/traphandler.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/diag/trapfile.h"
#include "osse/sys/thread.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Set at install time, read by the handler. The directory is copied, so the caller's string may
// go away; a second install while a trap is being written is the caller's race to avoid.
char g_directory[PATH_MAX];
std::atomic<std::uint32_t> g_options{0};
std::atomic<bool> g_installed{false};
// The thread id of the thread writing a trap; 0 while none is.
std::atomic<std::uint32_t> g_writer{0};
// The alternate signal stacks this unit made, freed by the key's destructor when their thread
// ends.
pthread_key_t g_stackKey;
pthread_once_t g_stackKeyOnce = PTHREAD_ONCE_INIT;
bool g_stackKeyMade = false;

constexpr std::size_t kGuard = 4096;

void freeSignalStack(void* mapping) {
  if (mapping == nullptr) return;
  // Switch the stack off first unless the thread uses another one by now.
  stack_t current {};
  if (::sigaltstack(nullptr, &current) == 0 &&
      current.ss_sp == static_cast<char*>(mapping) + kGuard) {
    stack_t off {};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
  ::munmap(mapping, kGuard + OSS_TRAP_SIGNAL_STACK_SIZE);
}

void makeStackKey() { g_stackKeyMade = ::pthread_key_create(&g_stackKey, freeSignalStack) == 0; }

// Appends text to path at *length (bounded by PATH_MAX, terminator included).
bool append(char* path, std::size_t* length, const char* text) noexcept {
  const std::size_t add = std::strlen(text);
  if (*length + add >= PATH_MAX) return false;
  std::memcpy(path + *length, text, add + 1);
  *length += add;
  return true;
}

// The decimal text of value (snprintf is not safe in a signal handler).
void decimal(std::uint32_t value, char (&text)[11]) noexcept {
  char reversed[10];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < count; ++i) text[i] = reversed[count - 1 - i];
  text[count] = '\0';
}

// <directory>/t<pid>.<tid>.trp
bool trapPath(const char* directory, std::uint32_t pid, std::uint32_t tid, char* path) noexcept {
  char pidText[11];
  char tidText[11];
  decimal(pid, pidText);
  decimal(tid, tidText);
  std::size_t length = 0;
  path[0] = '\0';
  return append(path, &length, directory) && append(path, &length, "/t") && append(path, &length, pidText) &&
         append(path, &length, ".") && append(path, &length, tidText) && append(path, &length, ".trp");
}

[[noreturn]] void waitForTheEnd() noexcept {
  for (;;) {
    timespec pause = {1, 0};
    ::nanosleep(&pause, nullptr);
  }
}

// The signal again, under its default action: it stays blocked (pending) until the handler
// returns, and is delivered then; a fault's instruction also runs again and faults again.
void dieOfSignal(int signal, std::uint32_t tid) noexcept {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(tid), signal);
}

void trapHandler(int signal, siginfo_t* info, void* rawContext) {
  const int savedErrno = errno;
  const auto tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  std::uint32_t idle = 0;
  if (!g_writer.compare_exchange_strong(idle, tid)) {
    // Another thread writes its trap and will end the process; this one only waits. (Its own
    // thread cannot be the writer: the five signals are blocked while the handler runs.)
    if (idle == tid) {
      dieOfSignal(signal, tid);
      return;
    }
    waitForTheEnd();
  }

  char path[PATH_MAX];
  if (g_installed.load(std::memory_order_acquire) &&
      trapPath(g_directory, static_cast<std::uint32_t>(::getpid()), tid, path)) {
    OSSTrapFile trap;
    if (trap.createPrivate(path) == 0) {
      const auto* context = static_cast<const ucontext_t*>(rawContext);
      trap.initialize(tid, info, context, nullptr);
      std::uint32_t flags = OSS_TRAP_DUMP_HEADER | OSS_TRAP_DUMP_SYSTEM_INFO | OSS_TRAP_DUMP_ENVIRONMENT |
                            OSS_TRAP_DUMP_SIGNAL | OSS_TRAP_DUMP_REGISTERS | OSS_TRAP_DUMP_MODULES |
                            OSS_TRAP_DUMP_SYMBOL_VERSION | OSS_TRAP_DUMP_STACK;
      if ((g_options.load(std::memory_order_relaxed) & OSS_TRAP_HANDLER_MEMORY_DUMP) != 0)
        flags |= OSS_TRAP_DUMP_MEMORY;
      trap.dump(flags, tid, info, context);
      trap.close();
    }
  }
  dieOfSignal(signal, tid);
  errno = savedErrno;
}

}  // namespace

std::uint32_t ossTrapPrepareThread() noexcept {
  if (!g_installed.load(std::memory_order_acquire)) return 0;
  stack_t current {};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return 0;
  ::pthread_once(&g_stackKeyOnce, makeStackKey);
  // A guard page below the stack: a handler that overflows it faults (and the process dies of
  // that) instead of writing over whatever lies below.
  void* mapping = ::mmap(nullptr, kGuard + OSS_TRAP_SIGNAL_STACK_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return ECF_NO_MEMORY;
  ::mprotect(mapping, kGuard, PROT_NONE);
  stack_t stack {};
  stack.ss_sp = static_cast<char*>(mapping) + kGuard;
  stack.ss_size = OSS_TRAP_SIGNAL_STACK_SIZE;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, kGuard + OSS_TRAP_SIGNAL_STACK_SIZE);
    return ECF_NO_RESOURCE;
  }
  if (g_stackKeyMade) ::pthread_setspecific(g_stackKey, mapping);
  return 0;
}

std::uint32_t ossTrapInstallHandler(const char* directory, std::uint32_t options) noexcept {
  if (directory == nullptr || directory[0] == '\0') return ECF_INVALID_PARAMETER;
  // The longest file name the handler will build: "/t", two 10-digit ids, ".", ".trp".
  char longest[PATH_MAX];
  if (!trapPath(directory, 4294967295u, 4294967295u, longest)) return ECF_FILE_NAME_TOO_LONG;

  g_installed.store(false, std::memory_order_release);
  std::memcpy(g_directory, directory, std::strlen(directory) + 1);
  g_options.store(options, std::memory_order_relaxed);
  // What the handler cannot ask for itself (see trapfile.h).
  ossTrapFilePrepare();
  g_installed.store(true, std::memory_order_release);

  struct sigaction action {};
  action.sa_sigaction = trapHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) sigaddset(&action.sa_mask, signal);
  for (const int signal : kSignals) {
    if (::sigaction(signal, &action, nullptr) != 0) return ECF_INVALID_PARAMETER;
  }
  return ossTrapPrepareThread();
}

void ossTrapStartUp() noexcept {
  const char* directory = std::getenv("TARN_TRAP_DIR");
  if (directory == nullptr || directory[0] == '\0') return;
  const char* memory = std::getenv("TARN_TRAP_MEMORY_DUMP");
  const bool withMemory = memory != nullptr && memory[0] != '\0' && std::strcmp(memory, "0") != 0;
  (void)ossTrapInstallHandler(directory, withMemory ? OSS_TRAP_HANDLER_MEMORY_DUMP : 0);
}
