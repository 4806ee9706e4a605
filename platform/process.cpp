/*
 * Implements Windows-style pipes, standard handles and child processes on top of Linux descriptors
 * and fork/exec. Pipe ends and standard handles are DescriptorObject handles, which ReadFile and
 * WriteFile turn back into descriptors through DescriptorOf. CreateProcess resolves the program
 * and builds argv and envp before fork, then learns through a close-on-exec report pipe whether
 * the child reached exec. The process and thread handles of a child share one ProcessState, which
 * reaps it under a mutex and keeps its exit code and ending signal for Wait, GetExitCodeProcess
 * and GetProcessEndSignal. CommandLineToArgv splits command lines by the Windows rules, and
 * QuoteCommandLineArgument builds words that it splits back unchanged.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/kernelobject.h"
#include "platform/module.h"
#include "platform/winerror.h"

// The process environment, which execve receives when CreateProcess is given no environment block.
extern char** environ;

namespace tarn::platform {

namespace {

// ---------------------------------------------------------------------------------------------
// Pipe ends and standard handles: one descriptor each.

class DescriptorObject : public KernelObject {
 public:
  // `owned` decides whether the destructor closes the descriptor; the standard handles are made
  // unowned, so closing them leaves descriptors 0 to 2 open.
  DescriptorObject(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~DescriptorObject() override {
    if (owned_) ::close(fd_);
  }
  int Descriptor() const override { return fd_; }
  // The copy takes the lowest free descriptor with close-on-exec set, and the flag is cleared only
  // when inheritance is asked for. The copy is owned even when the original is a standard handle,
  // so closing the copy does not close 0 to 2.
  KernelObject* Duplicate(bool inheritable) override {
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      SetLastErrorFromErrno();
      return nullptr;
    }
    if (inheritable) ::fcntl(copy, F_SETFD, 0);
    return new DescriptorObject(copy, true);
  }

 private:
  int fd_;
  bool owned_;
};

// Returns -1 when no object is found. A found object reporting a negative descriptor passes that
// value on with ERROR_INVALID_HANDLE set. Callers test only for a negative result.
int DescriptorOf(HANDLE handle) {
  KernelObject* object = FindHandle(handle);
  if (object == nullptr) return -1;
  const int fd = object->Descriptor();
  if (fd < 0) SetLastError(ERROR_INVALID_HANDLE);
  return fd;
}

// ---------------------------------------------------------------------------------------------
// Processes. One state per started child, shared by its process and thread handles.

class ProcessState {
 public:
  // `pidfd` is negative when pidfd_open failed; Wait then polls by sleeping instead.
  ProcessState(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // Runs when the last ProcessObject sharing this state is destroyed. If the child was already
  // reaped, only the pidfd remains to be closed.
  ~ProcessState() {
    if (reaped_) {
      if (pidfd_ >= 0) ::close(pidfd_);
      return;
    }
    // Nobody will wait for this child any more; collect it when it ends so that it does not stay
    // a zombie. Should no thread be available, the zombie is the lesser evil.
    const pid_t pid = pid_;
    const int pidfd = pidfd_;
    try {
      std::thread([pid, pidfd] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0) ::close(pidfd);
      }).detach();
    } catch (...) {
      if (pidfd >= 0) ::close(pidfd);
    }
  }

  pid_t Pid() const { return pid_; }

  // True once the child has ended (and been reaped here).
  bool Collect(bool block) {
    // Holding the mutex across waitpid means only one caller reaps the child; a second caller
    // waits for the lock and then finds reaped_ set. With WNOHANG, waitpid returns 0 while the
    // child runs, which fails the test below.
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) return true;
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    // A waitpid error other than EINTR also returns false and leaves reaped_ unset.
    if (done != pid_) return false;
    reaped_ = true;
    // For example, exit(3) gives exit code 3 and signal 0, while a child killed by signal 9 gives
    // exit code 137 and signal 9.
    exitCode_ = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                                  : static_cast<DWORD>(128 + WTERMSIG(status));
    signal_ = WIFSIGNALED(status) ? static_cast<DWORD>(WTERMSIG(status)) : 0;
    return true;
  }

  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exitCode_;
  }
  DWORD Signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signal_;
  }

  // Each round does a non-blocking Collect, then waits at most the time left, until the child is
  // reaped or the deadline passes. With INFINITE the timeout stays -1, so poll blocks and the
  // deadline is never consulted.
  DWORD Wait(DWORD milliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      // Checking first means an already ended child returns WAIT_OBJECT_0 even with a zero
      // timeout.
      if (Collect(false)) return WAIT_OBJECT_0;
      int timeout = -1;
      if (milliseconds != INFINITE) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // With 0 ms this is reached right after the first Collect, so WAIT_TIMEOUT comes back
        // without any waiting.
        if (left <= 0) break;
        timeout = PollTimeout(static_cast<DWORD>(left));
      }
      if (pidfd_ >= 0) {
        // The process descriptor becomes readable when the child ends.
        pollfd entry {pidfd_, POLLIN, 0};
        // Neither a POLLIN wake-up nor EINTR reaps the child: both loop back to Collect, which
        // does the reaping.
        if (::poll(&entry, 1, timeout) < 0 && errno != EINTR) {
          SetLastErrorFromErrno();
          return WAIT_FAILED;
        }
      } else {
        // Without process descriptors (an old kernel), look again in short steps.
        const int step = timeout < 0 || timeout > 10 ? 10 : timeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
      }
    }
    SetLastError(WAIT_TIMEOUT);
    return WAIT_TIMEOUT;
  }

 private:
  // Guards reaped_, exitCode_ and signal_, as well as the waitpid call itself.
  std::mutex mutex_;
  const pid_t pid_;
  const int pidfd_;
  bool reaped_ = false;
  // STILL_ACTIVE until Collect records the real status.
  DWORD exitCode_ = STILL_ACTIVE;
  DWORD signal_ = 0;
};

// A handle on a child. Every duplicate shares the same ProcessState, so the process handle, the
// thread handle and their copies all see a single reap, and the state goes away with the last of
// them.
class ProcessObject : public KernelObject {
 public:
  explicit ProcessObject(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}
  DWORD Wait(DWORD milliseconds) override { return state_->Wait(milliseconds); }
  // `inheritable` is ignored because there is no descriptor to inherit: the copy shares the state.
  KernelObject* Duplicate(bool) override { return new ProcessObject(state_); }
  ProcessState& State() { return *state_; }

 private:
  std::shared_ptr<ProcessState> state_;
};

// ---------------------------------------------------------------------------------------------
// Finding the program.

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  // Compares the last n characters regardless of case, so "RUN.Bat" matches ".bat"; a text shorter
  // than the suffix never matches.
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && ::strncasecmp(text.c_str() + text.size() - n, suffix, n) == 0;
}

bool IsBatchFile(const std::string& program) {
  return EndsWithNoCase(program, ".bat") || EndsWithNoCase(program, ".cmd");
}

// The buffer starts at 256 bytes and doubles while getcwd reports ERANGE; any other error gives an
// empty text.
std::string CurrentDirectory() {
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::string();
    cwd.resize(cwd.size() * 2);
  }
  // Trims the buffer to the NUL that getcwd wrote.
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd;
}

// Whether `path` names a file we can start: a regular file, executable unless a batch file.
bool Startable(const std::string& path, bool batch) {
  // stat follows symbolic links. A batch file only needs to be regular, since /bin/sh reads it
  // rather than executing it.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         (batch || ::access(path.c_str(), X_OK) == 0);
}

// The file to start for `program`, or an empty text with the last error set.
std::string ResolveProgram(const std::string& program) {
  // `batch` is decided on the name as given, before any search.
  const bool batch = IsBatchFile(program);
  // A name containing a slash is only checked to exist and not to be a directory. Whether it may
  // be executed is left to execve, whose errno the child reports.
  if (program.find('/') != std::string::npos) {
    std::string path = program;
    // For example, "bin/tool" started from /work becomes /work/bin/tool.
    if (path[0] != '/') path = CurrentDirectory() + "/" + path;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      SetLastErrorFromErrno(ErrnoSource::File, path.c_str());
      return std::string();
    }
    if (S_ISDIR(info.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return std::string();
    }
    return path;
  }
  std::vector<std::string> directories;
  char self[4096];
  const DWORD length = GetProgramFileName(self, sizeof self);
  // A length of sizeof self or more is treated as a name that did not fit, and the program's own
  // directory is then skipped.
  if (length > 0 && length < sizeof self) {
    std::string dir(self, length);
    // Cuts at the last slash but keeps "/" for the root: "/opt/x/run" gives "/opt/x", and "/run"
    // gives "/".
    dir.resize(dir.rfind('/') == 0 ? 1 : dir.rfind('/'));
    directories.push_back(dir);
  }
  const char* path = std::getenv("PATH");
  // Used only when PATH is unset; a PATH that is set but empty yields the single entry ".".
  std::string list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t begin = 0;;) {
    const std::size_t end = list.find(':', begin);
    std::string dir = list.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // An empty entry means the current directory, so "a::b" searches a, ".", b; a trailing ':'
    // adds "." too.
    directories.push_back(dir.empty() ? std::string(".") : dir);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  for (const std::string& dir : directories) {
    // Avoids "//prog" for the root directory.
    std::string candidate = (dir == "/" ? "" : dir) + "/" + program;
    if (Startable(candidate, batch)) return candidate;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return std::string();
}

// What the child reports through the start-up pipe when it could not become the program.
struct StartFailure {
  // Sent by the child as raw bytes; the parent counts only a read of the full size as a failure
  // report.
  int step;  // 1: the working directory, 2: the program
  int error;
};

// Declared here because CreateProcess uses the standard handles as its defaults before the
// definition appears.
HANDLE StandardHandle(DWORD which);

}  // namespace

// ---------------------------------------------------------------------------------------------

BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, const SECURITY_ATTRIBUTES* attributes,
                DWORD size) {
  if (readEnd == nullptr || writeEnd == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int fds[2];
  // Created close-on-exec and made inheritable only on request, so a pipe reaches a child only
  // when both bInheritHandle and inheritHandles are set.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno();
    return 0;
  }
  if (attributes != nullptr && attributes->bInheritHandle != 0) {
    ::fcntl(fds[0], F_SETFD, 0);
    ::fcntl(fds[1], F_SETFD, 0);
  }
  // A failure of F_SETPIPE_SZ is ignored, which leaves the kernel's default capacity.
  if (size > 0) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));  // a hint, as on Windows
  *readEnd = AddHandle(new DescriptorObject(fds[0], true));
  *writeEnd = AddHandle(new DescriptorObject(fds[1], true));
  return 1;
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* bytesRead) {
  // Zeroed first, so every failure path reports 0 bytes read.
  if (bytesRead != nullptr) *bytesRead = 0;
  const int fd = DescriptorOf(handle);
  if (fd < 0) return 0;
  if (buffer == nullptr && size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastErrorFromErrno();
    return 0;
  }
  // End of file on a FIFO, meaning every write end is closed and the pipe is empty, becomes
  // ERROR_BROKEN_PIPE. On other descriptors it is a success with 0 bytes, and a zero size succeeds
  // with 0 without any check.
  if (n == 0 && size != 0) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
      SetLastError(ERROR_BROKEN_PIPE);
      return 0;
    }
  }
  if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(n);
  return 1;
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD size, DWORD* bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  const int fd = DescriptorOf(handle);
  if (fd < 0) return 0;
  if (buffer == nullptr && size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A write into a pipe without a reader raises SIGPIPE, which would end this process; Windows
  // only fails the write. So SIGPIPE is blocked around the write, and one that the write raised
  // (it goes to this thread) is taken back before the mask is restored.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already pending before the write does not belong to this write, so it is
  // left alone rather than consumed.
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  const char* data = static_cast<const char*>(buffer);
  DWORD written = 0;
  int error = 0;
  // After a short write the loop continues from the new offset; a zero size never enters the loop.
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<DWORD>(n);
  }
  if (error == EPIPE && !alreadyPending) {
    const timespec now {0, 0};
    // A zero timeout takes the pending SIGPIPE without waiting. This must happen before the old
    // mask returns, or the signal would be delivered then.
    while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  // On failure this holds the bytes written before the error, which may be more than 0.
  if (bytesWritten != nullptr) *bytesWritten = written;
  if (error != 0) {
    SetLastError(WinErrorFromErrno(error));
    return 0;
  }
  return 1;
}

namespace {
// The per-slot `made` flag lets a handle set through SetStdHandle, even nullptr, stand instead of
// being replaced by a fresh descriptor handle.
struct StandardHandles {
  std::mutex mutex;
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
  bool made[3] = {false, false, false};
};

StandardHandles& Standard() {
  static StandardHandles* table = new StandardHandles;  // lives as long as the process
  return *table;
}

// The index is also the descriptor number each standard handle stands for.
int StandardIndex(DWORD which) {
  if (which == STD_INPUT_HANDLE) return 0;
  if (which == STD_OUTPUT_HANDLE) return 1;
  if (which == STD_ERROR_HANDLE) return 2;
  return -1;
}

// Creates each slot's handle once, under the mutex, the first time it is needed. `which` must be
// one of the three ids; GetStdHandle checks it, and CreateProcess passes only the constants.
HANDLE StandardHandle(DWORD which) {
  const int index = StandardIndex(which);
  StandardHandles& table = Standard();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (!table.made[index]) {
    table.handles[index] = AddHandle(new DescriptorObject(index, false));
    table.made[index] = true;
  }
  return table.handles[index];
}
}  // namespace

HANDLE GetStdHandle(DWORD which) {
  if (StandardIndex(which) < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return StandardHandle(which);
}

// Stores the handle as given, without checking it, and the previous handle is not closed. A later
// CreateProcess turns it into a descriptor through DescriptorOf and fails if that is not possible.
BOOL SetStdHandle(DWORD which, HANDLE handle) {
  const int index = StandardIndex(which);
  if (index < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  StandardHandles& table = Standard();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.handles[index] = handle;
  table.made[index] = true;
  return 1;
}

BOOL CreateProcess(const char* applicationName, const char* commandLine, BOOL inheritHandles,
                   DWORD creationFlags, const char* currentDirectory,
                   const STARTUPINFO* startupInfo, PROCESS_INFORMATION* information) {
  // The short form passes no attributes and a null environment, so the child inherits this
  // process's environment.
  return CreateProcess(applicationName, commandLine, nullptr, nullptr, inheritHandles, creationFlags, nullptr,
                       currentDirectory, startupInfo, information);
}

BOOL CreateProcess(const char* applicationName, const char* commandLine,
                   const SECURITY_ATTRIBUTES* /*processAttributes*/,
                   const SECURITY_ATTRIBUTES* /*threadAttributes*/, BOOL inheritHandles,
                   DWORD creationFlags, const char* environment, const char* currentDirectory,
                   const STARTUPINFO* startupInfo, PROCESS_INFORMATION* information) {
  if (information == nullptr || (commandLine == nullptr && applicationName == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The program is applicationName when given, else the first word of the command line.
  std::vector<std::string> words = CommandLineToArgv(commandLine != nullptr ? commandLine : "");
  const std::string program = applicationName != nullptr ? std::string(applicationName)
                              : words.empty()            ? std::string()
                                                         : words[0];
  if (program.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With applicationName and an empty command line, the program name becomes argv[0].
  if (words.empty()) words.push_back(program);
  const std::string file = ResolveProgram(program);
  // ResolveProgram has already set the last error.
  if (file.empty()) return 0;

  // Checked in the parent so that a bad directory fails before any fork; the child's chdir can
  // still fail and is reported as step 1.
  if (currentDirectory != nullptr) {
    struct stat info {};
    if (::stat(currentDirectory, &info) != 0 || !S_ISDIR(info.st_mode)) {
      SetLastError(ERROR_DIRECTORY);
      return 0;
    }
  }

  // The child's standard descriptors; -1 stands for /dev/null.
  int standard[3];
  const bool given = startupInfo != nullptr && (startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0;
  const HANDLE handles[3] = {
      given ? startupInfo->hStdInput : StandardHandle(STD_INPUT_HANDLE),
      given ? startupInfo->hStdOutput : StandardHandle(STD_OUTPUT_HANDLE),
      given ? startupInfo->hStdError : StandardHandle(STD_ERROR_HANDLE),
  };
  for (int i = 0; i < 3; ++i) {
    standard[i] = -1;
    // A null or invalid handle stays -1, and the child then gets /dev/null for that slot.
    if (handles[i] == nullptr || handles[i] == INVALID_HANDLE_VALUE) continue;
    standard[i] = DescriptorOf(handles[i]);
    if (standard[i] < 0) return 0;  // a handle that is not open, or no pipe or file
  }

  // Everything the child needs is made before fork: after it, only calls that are safe in a
  // copy of a threaded process may run.
  const bool batch = IsBatchFile(program);
  std::vector<std::string> arguments;
  // For example, "run.bat a b" becomes argv /bin/sh /full/path/run.bat a b. Otherwise argv[0] is
  // the first word as typed, while the resolved file is what gets executed.
  if (batch) {
    arguments.push_back("/bin/sh");
    arguments.push_back(file);
  } else {
    arguments.push_back(words[0]);
  }
  arguments.insert(arguments.end(), words.begin() + 1, words.end());
  std::vector<char*> argv;
  // The pointers point into `arguments`, which is not changed after this, so they stay valid
  // through exec.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string executable = batch ? std::string("/bin/sh") : file;
  // The environment block's strings, in place: the block outlives the child's exec.
  std::vector<char*> envp;
  if (environment != nullptr) {
    // Walks the NUL-terminated entries until an empty one, so the block "\0\0" gives only the
    // terminator, an empty environment.
    for (const char* entry = environment; *entry != '\0'; entry += std::strlen(entry) + 1)
      envp.push_back(const_cast<char*>(entry));
    envp.push_back(nullptr);
  }
  char** childEnvironment = environment != nullptr ? envp.data() : environ;
  const bool detached = (creationFlags & DETACHED_PROCESS) != 0;

  // Both this and the report pipe are close-on-exec, so a successful exec closes the child's write
  // end and the parent's read then sees end of file.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    SetLastErrorFromErrno();
    return 0;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno();
    ::close(null);
    return 0;
  }
  // Bounds the fallback loop that marks descriptors one by one.
  long maxDescriptor = ::sysconf(_SC_OPEN_MAX);
  if (maxDescriptor < 0 || maxDescriptor > 65536) maxDescriptor = 65536;

  const pid_t pid = ::fork();
  if (pid < 0) {
    SetLastErrorFromErrno();
    ::close(null);
    ::close(report[0]);
    ::close(report[1]);
    return 0;
  }
  if (pid == 0) {
    // The default disposition first, the empty mask after it: a SIGPIPE that this process had
    // pending while blocked is then dropped rather than delivered to the child.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Move the sources above 2 first, so that one source that is itself 0, 1 or 2 is not
    // overwritten by the dup2 of another.
    int moved[3];
    // Each moved copy is 3 or above and close-on-exec. dup2 onto 0 to 2 clears that flag on the
    // targets, so they survive exec while the copies close. This works even when input and output
    // are given as descriptors 1 and 0, swapped.
    for (int i = 0; i < 3; ++i) moved[i] = ::fcntl(standard[i] >= 0 ? standard[i] : null, F_DUPFD_CLOEXEC, 3);
    for (int i = 0; i < 3; ++i) ::dup2(moved[i], i);
    // setsid succeeds here because a freshly forked child is never a process group leader.
    if (detached) ::setsid();
    // With inheritHandles, every descriptor without close-on-exec stays open in the child;
    // everything this file creates has the flag unless inheritance was requested.
    if (inheritHandles == 0) {
      // Only the standard handles go to the child: mark every other descriptor close-on-exec.
      if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        for (long fd = 3; fd < maxDescriptor; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    StartFailure failure {0, 0};
    if (currentDirectory != nullptr && ::chdir(currentDirectory) != 0) {
      failure = {1, errno};
    } else {
      ::execve(executable.c_str(), argv.data(), childEnvironment);
      // execve returns only on failure, so errno here is the reason the program could not start.
      failure = {2, errno};
    }
    // _exit skips atexit handlers and the flushing of stdio buffers copied from the parent.
    ssize_t ignored = ::write(report[1], &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  }

  ::close(null);
  ::close(report[1]);
  // The parent's write end is closed just above, so this read ends with 0 bytes once the child
  // execs or exits without writing.
  StartFailure failure {0, 0};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A full report means the child never became the program: it is reaped here so no zombie
  // remains, and no handles are made.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Step 1 is always ERROR_DIRECTORY; a program failure is translated with the executable's path
    // as context.
    SetLastError(failure.step == 1 ? ERROR_DIRECTORY
                                   : WinErrorFromErrno(failure.error, ErrnoSource::File,
                                                       executable.c_str()));
    return 0;
  }

  // Returns -1 on kernels without pidfd_open, and Wait then falls back to sleeping. The flag keeps
  // later children from inheriting the pidfd.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  auto state = std::make_shared<ProcessState>(pid, pidfd);
  information->hProcess = AddHandle(new ProcessObject(state));
  information->hThread = AddHandle(new ProcessObject(state));
  information->dwProcessId = static_cast<DWORD>(pid);
  // Both ids are the pid, since the first thread's id equals the process id.
  information->dwThreadId = static_cast<DWORD>(pid);
  return 1;
}

std::string GetProgramPathAsStarted() {
  // AT_EXECFN is the file name that was passed to execve.
  const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  std::string path = started != nullptr ? started : "";
  // Started from a descriptor, the kernel names the descriptor: only the file itself is known.
  if (path.empty() || path.rfind("/dev/fd/", 0) == 0 || path.rfind("/proc/", 0) == 0) {
    char self[4096];
    const DWORD length = GetProgramFileName(self, sizeof self);
    if (length == 0 || length >= sizeof self) return std::string();
    return std::string(self, length);
  }
  // For example, "./bin/tool" started from /work resolves the directory /work/./bin through
  // realpath and keeps the name "tool"; "/tool" gives directory "/" and result "/tool".
  if (path[0] != '/') path = CurrentDirectory() + "/" + path;
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  const std::string directory = slash == 0 ? std::string("/") : path.substr(0, slash);
  char* resolved = ::realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) {
    SetLastErrorFromErrno(ErrnoSource::File, directory.c_str());
    return std::string();
  }
  std::string result = resolved;
  std::free(resolved);
  if (result != "/") result += '/';
  return result + name;
}

BOOL IsRunningProgramFile(const char* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct stat file {};
  struct stat self {};
  // stat follows symbolic links on both paths, so a link to the running program compares equal.
  if (::stat(path, &file) != 0) {
    SetLastErrorFromErrno(ErrnoSource::File, path);
    return 0;
  }
  if (::stat("/proc/self/exe", &self) != 0) {
    SetLastErrorFromErrno();
    return 0;
  }
  // Cleared so that a FALSE caused by a different file can be told apart from a FALSE caused by
  // failure.
  SetLastError(ERROR_SUCCESS);
  return file.st_dev == self.st_dev && file.st_ino == self.st_ino ? 1 : 0;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  // dynamic_cast turns any handle that is not a process into nullptr, which gives
  // ERROR_INVALID_HANDLE.
  auto* object = dynamic_cast<ProcessObject*>(FindHandle(process));
  if (object == nullptr || exitCode == nullptr) {
    SetLastError(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  *exitCode = object->State().Collect(false) ? object->State().ExitCode() : STILL_ACTIVE;
  return 1;
}

BOOL GetProcessEndSignal(HANDLE process, DWORD* signal) {
  auto* object = dynamic_cast<ProcessObject*>(FindHandle(process));
  if (object == nullptr || signal == nullptr) {
    SetLastError(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  *signal = object->State().Collect(false) ? object->State().Signal() : 0;
  return 1;
}

DWORD GetProcessId(HANDLE process) {
  auto* object = dynamic_cast<ProcessObject*>(FindHandle(process));
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // No Collect is needed; the stored pid remains readable after the child is reaped.
  return static_cast<DWORD>(object->State().Pid());
}

std::vector<std::string> CommandLineToArgv(const char* commandLine) {
  std::vector<std::string> words;
  if (commandLine == nullptr) return words;
  const char* p = commandLine;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0') return words;

  // The program: quotes switch quoting on and off, nothing is escaped.
  std::string word;
  bool quoted = false;
  // In the program word a quote only toggles quoting, so "my prog" a gives the program word my
  // prog; backslashes stay literal.
  for (; *p != '\0' && (quoted || (*p != ' ' && *p != '\t')); ++p) {
    if (*p == '"') quoted = !quoted;
    else word += *p;
  }
  words.push_back(word);

  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    word.clear();
    quoted = false;
    // For example, a\\\"b gives a\"b, since three backslashes make one backslash and a literal
    // quote, and "x""y" gives x"y.
    while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t'))) {
      std::size_t backslashes = 0;
      while (*p == '\\') ++backslashes, ++p;
      if (*p == '"') {
        word.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          word += '"';
        } else if (quoted && p[1] == '"') {
          word += '"';  // "" inside quotes: one literal quote, still quoted
          ++p;
        } else {
          quoted = !quoted;
        }
        ++p;
      } else {
        word.append(backslashes, '\\');
        // Guarded because a run of backslashes can end the text or the word; the backslashes are
        // then kept and the loop exits.
        if (*p != '\0' && (quoted || (*p != ' ' && *p != '\t'))) word += *p++;
      }
    }
    words.push_back(word);
  }
  return words;
}

std::string QuoteCommandLineArgument(const std::string& word) {
  // A non-empty word without blanks, tabs or quotes is returned as is; an empty word becomes "".
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // For example, a\"b becomes "a\\\"b": the backslashes before a quote are doubled and one more
    // escapes the quote.
    if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
    else quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // Doubled so the closing quote still ends the word: `my dir\` becomes "my dir\\".
  quoted.append(backslashes * 2, '\\');  // before the closing quote
  quoted += '"';
  return quoted;
}

}  // namespace tarn::platform
