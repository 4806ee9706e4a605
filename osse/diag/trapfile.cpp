// OSSTrapFile. See trapfile.h for the calling sequence and why nothing here may allocate, lock,
// trace or log; traplayout.h for the records.
#include "osse/diag/trapfile.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "osse/diag/assert.h"
#include "osse/diag/symbols.h"
#include "osse/sys/thread.h"
#include "platform/machine.h"
#include "platform/winerror.h"

extern char** environ;

namespace tp = tarn::platform;

namespace {

// ---------------------------------------------------------------------------------------------
// What ossTrapFilePrepare takes beforehand (written outside signal handlers, read inside them)
// ---------------------------------------------------------------------------------------------

constexpr std::uint32_t kCachedModulesMax = 512;

struct Prepared {
  OSSTrapSystemInfo system;
  OSSTrapVersionRecord version;
  long utcOffsetSeconds;  // local time minus UTC when prepared
  OSSTrapSymbolVersion symbolVersion;
  bool symbolVersionKnown;
  std::uint32_t cachedModuleCount;
  OSSTrapModule cachedModules[kCachedModulesMax];
};

Prepared g_prepared;
std::atomic<bool> g_isPrepared{false};

// Memory for the module list at trap time (a record is 4 KiB, too big for a signal stack). One
// trap at a time uses it: a second one (another thread's trap, or a crash while this thread was
// writing one) finds it busy and writes the cached list instead of waiting for it.
OSSModuleInfo g_moduleList[kCachedModulesMax];
std::atomic<bool> g_moduleListBusy{false};

// ---------------------------------------------------------------------------------------------
// Reading the process's own memory without faulting
// ---------------------------------------------------------------------------------------------

// Bytes of [from, from + count) copied into to, up to the first unreadable byte. The kernel does
// the reading (process_vm_readv on the own process, by the raw system call so that no sanitizer
// wrapper looks at the memory first); an unreadable page ends the copy short instead of raising a
// second fault inside the handler. Where the kernel refuses the copy (a sandbox may), each page
// is probed first (_ossIsBadReadPtr, which asks through a pipe) and then copied by hand.
__attribute__((no_sanitize("address", "undefined"))) std::size_t copyReadable(void* to, std::uint64_t from,
                                                                            std::size_t count) noexcept {
  if (count == 0 || from == 0) return 0;
  iovec local = {to, count};
  iovec remote = {reinterpret_cast<void*>(from), count};
  const long copied = ::syscall(SYS_process_vm_readv, ::getpid(), &local, 1UL, &remote, 1UL, 0UL);
  if (copied >= 0) return static_cast<std::size_t>(copied);
  if (errno == EFAULT) return 0;
  std::size_t done = 0;
  while (done < count) {
    const std::uint64_t at = from + done;
    const std::size_t pageLeft = 4096 - static_cast<std::size_t>(at & 4095);
    const std::size_t piece = pageLeft < count - done ? pageLeft : count - done;
    if (_ossIsBadReadPtr(reinterpret_cast<const void*>(at), piece) != 0) break;
    const volatile std::uint8_t* source = reinterpret_cast<const volatile std::uint8_t*>(at);
    for (std::size_t i = 0; i < piece; ++i) static_cast<std::uint8_t*>(to)[done + i] = source[i];
    done += piece;
  }
  return done;
}

// The length of the text at `from`: up to its terminator, its first unreadable byte or `limit`,
// read page by page through the kernel.
std::uint32_t readableTextLength(std::uint64_t from, std::uint32_t limit) noexcept {
  char chunk[4096];
  std::uint32_t length = 0;
  while (length < limit) {
    const std::uint64_t at = from + length;
    std::size_t want = 4096 - static_cast<std::size_t>(at & 4095);
    if (want > limit - length) want = limit - length;
    const std::size_t got = copyReadable(chunk, at, want);
    if (const void* end = std::memchr(chunk, 0, got))
      return length + static_cast<std::uint32_t>(static_cast<const char*>(end) - chunk);
    length += static_cast<std::uint32_t>(got);
    if (got < want) break;
  }
  return length;
}

// The last `size - 1` characters of text (its end names the file), NUL-padded to size.
void copyPathTail(char* to, std::size_t size, const char* text) noexcept {
  std::memset(to, 0, size);
  if (text == nullptr) return;
  std::size_t length = std::strlen(text);
  if (length > size - 1) {
    text += length - (size - 1);
    length = size - 1;
  }
  std::memcpy(to, text, length);
}

// Civil date of a day count since 1970-01-01 (Howard Hinnant's days_from_civil, reversed).
void civilFromDays(long long days, std::uint16_t* year, std::uint16_t* month, std::uint16_t* day) noexcept {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned d = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<std::uint16_t>(static_cast<long long>(yearOfEra) + era * 400 + (m <= 2));
  *month = static_cast<std::uint16_t>(m);
  *day = static_cast<std::uint16_t>(d);
}

// The local time now, from the clock (a system call) and the offset prepared beforehand:
// localtime_r reads the time-zone files under a lock, which a signal handler may not take.
OSSTrapTime localTimeNow() noexcept {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long local = static_cast<long long>(now.tv_sec) + g_prepared.utcOffsetSeconds;
  long long days = local / 86400;
  long long seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  OSSTrapTime time {};
  civilFromDays(days, &time.year, &time.month, &time.day);
  time.dayOfWeek = static_cast<std::uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  time.hour = static_cast<std::uint16_t>(seconds / 3600);
  time.minute = static_cast<std::uint16_t>(seconds / 60 % 60);
  time.second = static_cast<std::uint16_t>(seconds % 60);
  time.milliseconds = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
  return time;
}

void toTrapModule(const OSSModuleInfo& from, OSSTrapModule* to) noexcept {
  std::memset(to, 0, sizeof *to);
  copyPathTail(to->path, sizeof to->path, from.path);
  to->exportAddress = from.exportAddress;
  to->base = from.base;
  to->end = from.end;
  const std::uint32_t length = from.buildIdLength < OSS_TRAP_BUILD_ID_MAX ? from.buildIdLength : OSS_TRAP_BUILD_ID_MAX;
  to->buildIdLength = length;
  std::memcpy(to->buildId, from.buildId, length);
}

std::uint64_t greg(const ucontext_t* context, int which) noexcept {
  return static_cast<std::uint64_t>(context->uc_mcontext.gregs[which]);
}

}  // namespace

void ossTrapFilePrepare() noexcept {
  Prepared& p = g_prepared;
  tp::SYSTEM_INFO system {};
  tp::GetSystemInfo(&system);
  p.system = {};
  p.system.architecture = system.wProcessorArchitecture;
  p.system.pageSize = system.dwPageSize;
  p.system.minimumAddress = reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress);
  p.system.maximumAddress = reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress);
  p.system.activeProcessorMask = system.dwActiveProcessorMask;
  p.system.processorCount = system.dwNumberOfProcessors;
  p.system.processorType = system.dwProcessorType;
  p.system.allocationGranularity = system.dwAllocationGranularity;
  p.system.processorLevel = system.wProcessorLevel;
  p.system.processorRevision = system.wProcessorRevision;

  tp::OSVERSIONINFOEXA version {};
  version.dwOSVersionInfoSize = sizeof version;
  static_assert(sizeof version == sizeof p.version);
  if (tp::GetVersionEx(&version)) std::memcpy(&p.version, &version, sizeof p.version);

  const time_t now = ::time(nullptr);
  struct tm local {};
  p.utcOffsetSeconds = ::localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;

  const OSSApiVersion* symbols = ossImagehlpApiVersion();
  p.symbolVersionKnown = symbols != nullptr;
  if (symbols != nullptr) p.symbolVersion = {symbols->majorVersion, symbols->minorVersion, symbols->revision, 0};

  // The cached module list: what the module section writes when the list at trap time cannot be
  // had (no /proc, or the list's memory is in use by another trap being written).
  if (!g_moduleListBusy.exchange(true, std::memory_order_acquire)) {
    std::size_t found = ossEnumerateModulesSafe(g_moduleList, kCachedModulesMax);
    if (found > kCachedModulesMax) found = kCachedModulesMax;
    for (std::size_t i = 0; i < found; ++i) toTrapModule(g_moduleList[i], &p.cachedModules[i]);
    p.cachedModuleCount = static_cast<std::uint32_t>(found);
    g_moduleListBusy.store(false, std::memory_order_release);
  }
  g_isPrepared.store(true, std::memory_order_release);
}

OSSTrapFile::OSSTrapFile() noexcept {
  m_process = static_cast<std::uint32_t>(::getpid());
  m_header.processId = m_process;
  m_header.threadId = ossThreadID();
}

OSSTrapFile::~OSSTrapFile() {
  // Only an object that started the symbol layer touches it again: the crash handler's object
  // never did, and its destructor must stay signal-safe.
  if (m_searchPathChanged == 0) return;
  (void)ossSymSetSearchPath(0, m_savedSearchPath);
  (void)ossSymCleanup(0);
}

std::uint32_t OSSTrapFile::createPrivate(const char* path) noexcept {
  close();
  if (path == nullptr) return tp::ERROR_INVALID_PARAMETER;
  ::unlink(path);
  int fd;
  do {
    fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tp::WinErrorFromErrno(errno);  // without a path: no look-up of the directories
  setFileHandle(fd);
  return 0;
}

void OSSTrapFile::initialize(std::uint32_t threadId, const siginfo_t* signal, const ucontext_t* context,
                             const char* searchPath) noexcept {
  if (!g_isPrepared.load(std::memory_order_acquire)) ossTrapFilePrepare();
  std::memcpy(m_header.eyeCatcher, OSS_TRAP_EYE_CATCHER, sizeof m_header.eyeCatcher);
  if (m_header.processId == 0) m_header.processId = m_process;
  if (threadId != 0) m_header.threadId = threadId;
  if (m_header.threadId == 0) m_header.threadId = ossThreadID();

  if (searchPath != nullptr) {
    (void)ossLoadSymDLL(true);
    (void)ossSymInitialize(0, nullptr, 1);
    // A saved path that does not fit the field is not restored (a cut path would be wrong).
    if (m_searchPathChanged == 0 && ossSymGetSearchPath(0, m_savedSearchPath, sizeof m_savedSearchPath) != 0)
      m_searchPathChanged = 1;
    (void)ossSymSetSearchPath(0, searchPath);
  }

  if (g_prepared.symbolVersionKnown) m_header.flags |= OSS_TRAP_SYMBOL_VERSION;
  m_header.localTime = localTimeNow();
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  path[length > 0 ? length : 0] = '\0';
  copyPathTail(m_header.executablePath, sizeof m_header.executablePath, path);

  if (signal != nullptr) m_header.flags |= OSS_TRAP_HAS_SIGNAL;
  if (context != nullptr) {
    m_header.flags |= OSS_TRAP_HAS_REGISTERS | OSS_TRAP_HAS_CONTROL;
    // The bytes around the stack pointer: from 32 below it (where the trapped code's last pushes
    // and the callee's red zone lie) up to 64 bytes, as far as they can be read, shrunk by whole
    // words until the last word is readable.
    const std::uint64_t from = greg(context, REG_RSP) - 32;
    std::size_t count = copyReadable(m_savedStack, from, sizeof m_savedStack);
    count -= count % 8;
    if (count > 0) {
      m_header.flags |= OSS_TRAP_STACK_SAVED;
      m_header.savedStackAddress = from;
      m_header.savedStackCount = static_cast<std::uint16_t>(count);
    }
  }
  m_initialized = 1;
}

void OSSTrapFile::writeValue(const void* data, std::uint32_t size) noexcept {
  if (size != 0) (void)write(data, size);
}

void OSSTrapFile::writeHeaderAt(std::uint32_t offset) noexcept {
  seekToOffset(static_cast<offsetType>(offset));
  writeValue(&m_header, sizeof m_header);
}

void OSSTrapFile::dump(std::uint32_t dumpFlags, std::uint32_t threadId, const siginfo_t* signal,
                       const ucontext_t* context) noexcept {
  if (m_initialized == 0 || !isValid()) return;
  if (threadId != 0) m_header.threadId = threadId;
  m_header.sections = dumpFlags & ~OSS_TRAP_DUMP_HEADER;
  if ((dumpFlags & OSS_TRAP_DUMP_HEADER) != 0) {
    m_headerOffset = static_cast<std::uint32_t>(getCurrentOffset());
    writeValue(&m_header, sizeof m_header);
  }
  if ((dumpFlags & OSS_TRAP_DUMP_SYSTEM_INFO) != 0) writeSystemInfo();
  if ((dumpFlags & OSS_TRAP_DUMP_ENVIRONMENT) != 0) writeEnvironment();
  if ((dumpFlags & OSS_TRAP_DUMP_SIGNAL) != 0) writeSignal(signal);
  if ((dumpFlags & OSS_TRAP_DUMP_REGISTERS) != 0) writeRegisters(context);
  if ((dumpFlags & OSS_TRAP_DUMP_MODULES) != 0) writeModules();
  if ((dumpFlags & OSS_TRAP_DUMP_SYMBOL_VERSION) != 0) writeSymbolVersion();
  if ((dumpFlags & OSS_TRAP_DUMP_STACK) != 0) writeStack(context);
  if ((dumpFlags & OSS_TRAP_DUMP_MEMORY) != 0) writeMemoryDump();
}

void OSSTrapFile::writeSystemInfo() noexcept {
  writeValue(&g_prepared.system, sizeof g_prepared.system);
  writeValue(&g_prepared.version, sizeof g_prepared.version);
  OSSTrapMemoryStatus status {};
  status.length = sizeof status;
  struct sysinfo figures {};
  if (::sysinfo(&figures) == 0) {
    const std::uint64_t unit = figures.mem_unit != 0 ? figures.mem_unit : 1;
    status.totalPhysical = figures.totalram * unit;
    status.availablePhysical = figures.freeram * unit;
    status.totalPageFile = (figures.totalram + figures.totalswap) * unit;
    status.availablePageFile = (figures.freeram + figures.freeswap) * unit;
    if (figures.totalram != 0)
      status.memoryLoad = static_cast<std::uint32_t>(100 - figures.freeram * 100 / figures.totalram);
  }
  status.totalVirtual = g_prepared.system.maximumAddress - g_prepared.system.minimumAddress + 1;
  writeValue(&status, sizeof status);
  m_header.flags |= OSS_TRAP_MEMORY_STATUS_EX;
}

void OSSTrapFile::writeEnvironment() noexcept {
  // The block belongs to the crashed program and may be as damaged as the rest of it: every
  // pointer and every text is read through the kernel, so a bad one ends what it leads to instead
  // of faulting again inside the handler. An entry that cannot be read ends the section; a text is
  // written up to its terminator, its first unreadable byte or 64 KiB (cut there, with the cut
  // length), so the section stays readable. At most 65536 entries: an array that lost its
  // terminator ends there.
  constexpr std::uint32_t kVariableMax = 65536;
  constexpr std::size_t kVariablesMax = 65536;
  char** const entries = environ;
  for (std::size_t n = 0; entries != nullptr && n < kVariablesMax; ++n) {
    std::uint64_t text = 0;
    if (copyReadable(&text, reinterpret_cast<std::uintptr_t>(entries + n), sizeof text) != sizeof text || text == 0)
      break;
    const std::uint32_t length = readableTextLength(text, kVariableMax);
    writeValue(&length, sizeof length);
    char chunk[4096];
    for (std::uint32_t done = 0; done < length;) {
      const std::uint32_t piece =
          length - done < sizeof chunk ? length - done : static_cast<std::uint32_t>(sizeof chunk);
      // A page that went away since the length was measured reads as zeros: the entry keeps its length.
      const std::size_t got = copyReadable(chunk, text + done, piece);
      if (got < piece) std::memset(chunk + got, 0, piece - got);
      writeValue(chunk, piece);
      done += piece;
    }
  }
  writeValue(&OSS_TRAP_ENV_MARKER_LENGTH, sizeof OSS_TRAP_ENV_MARKER_LENGTH);
  writeValue(OSS_TRAP_ENV_MARKER, OSS_TRAP_ENV_MARKER_LENGTH);
}

void OSSTrapFile::writeSignal(const siginfo_t* signal) noexcept {
  OSSTrapSignalInfo record {};
  if (signal != nullptr) {
    record.signal = static_cast<std::uint32_t>(signal->si_signo);
    record.code = signal->si_code;
    record.errorNumber = signal->si_errno;
    switch (signal->si_signo) {
      case SIGSEGV:
      case SIGBUS:
      case SIGFPE:
      case SIGILL:
        record.faultAddress = reinterpret_cast<std::uintptr_t>(signal->si_addr);
        break;
      default:
        break;
    }
    if (signal->si_code == SI_USER || signal->si_code == SI_QUEUE || signal->si_code == SI_TKILL) {
      record.senderProcessId = static_cast<std::uint32_t>(signal->si_pid);
      record.senderUserId = static_cast<std::uint32_t>(signal->si_uid);
    }
  }
  writeValue(&record, sizeof record);
}

void OSSTrapFile::writeRegisters(const ucontext_t* context) noexcept {
  OSSTrapRegisters r {};
  if (context != nullptr) {
    r.contextFlags = OSS_TRAP_CONTEXT_CONTROL | OSS_TRAP_CONTEXT_INTEGER;
    r.rax = greg(context, REG_RAX);
    r.rbx = greg(context, REG_RBX);
    r.rcx = greg(context, REG_RCX);
    r.rdx = greg(context, REG_RDX);
    r.rsi = greg(context, REG_RSI);
    r.rdi = greg(context, REG_RDI);
    r.rbp = greg(context, REG_RBP);
    r.rsp = greg(context, REG_RSP);
    r.r8 = greg(context, REG_R8);
    r.r9 = greg(context, REG_R9);
    r.r10 = greg(context, REG_R10);
    r.r11 = greg(context, REG_R11);
    r.r12 = greg(context, REG_R12);
    r.r13 = greg(context, REG_R13);
    r.r14 = greg(context, REG_R14);
    r.r15 = greg(context, REG_R15);
    r.rip = greg(context, REG_RIP);
    r.eflags = greg(context, REG_EFL);
    r.segments = greg(context, REG_CSGSFS);
    r.errorCode = greg(context, REG_ERR);
    r.trapNumber = greg(context, REG_TRAPNO);
    r.oldMask = greg(context, REG_OLDMASK);
    r.cr2 = greg(context, REG_CR2);
  }
  writeValue(&r, sizeof r);
}

void OSSTrapFile::writeModules() noexcept {
  std::uint32_t count = 0;
  if (!g_moduleListBusy.exchange(true, std::memory_order_acquire)) {
    std::size_t found = ossEnumerateModulesSafe(g_moduleList, kCachedModulesMax);
    if (found > kCachedModulesMax) found = kCachedModulesMax;
    for (std::size_t i = 0; i < found; ++i) {
      OSSTrapModule record;
      toTrapModule(g_moduleList[i], &record);
      writeValue(&record, sizeof record);
    }
    g_moduleListBusy.store(false, std::memory_order_release);
    count = static_cast<std::uint32_t>(found);
  }
  if (count != 0) {
    m_header.flags |= OSS_TRAP_MODULES_ENUMERATED;
  } else {
    for (std::uint32_t i = 0; i < g_prepared.cachedModuleCount; ++i)
      writeValue(&g_prepared.cachedModules[i], sizeof(OSSTrapModule));
    count = g_prepared.cachedModuleCount;
    m_header.flags |= OSS_TRAP_MODULES_CACHED;
  }
  m_header.moduleCount = static_cast<std::uint16_t>(count);
  const offsetType end = getCurrentOffset();
  writeHeaderAt(m_headerOffset);
  seekToOffset(end);
}

void OSSTrapFile::writeSymbolVersion() noexcept {
  writeValue(&g_prepared.symbolVersion, sizeof g_prepared.symbolVersion);
}

void OSSTrapFile::writeStack(const ucontext_t* context) noexcept {
  writeValue(m_savedStack, m_header.savedStackCount);
  if (context == nullptr) {
    OSSTrapFrame failed {};
    failed.returnAddress = OSS_TRAP_FRAME_WALK_FAILED;
    writeValue(&failed, sizeof failed);
    const std::uint32_t none = 0;
    writeValue(&none, sizeof none);
    return;
  }

  OSSStackFrameInfo frames[OSS_TRAP_MAX_FRAMES];
  OSSStackWalkEnd walkEnd = OSSStackWalkEnd::Failed;
  const std::size_t found = ossStackWalkFromContext(context, frames, OSS_TRAP_MAX_FRAMES, &walkEnd);
  if (found == 0) {
    OSSTrapFrame failed {};
    failed.instruction = greg(context, REG_RIP);
    failed.stackAddress = greg(context, REG_RSP);
    failed.flags = OSS_TRAP_FRAME_EXACT;
    failed.returnAddress = OSS_TRAP_FRAME_WALK_FAILED;
    writeValue(&failed, sizeof failed);
  }
  for (std::size_t i = 0; i < found; ++i) {
    OSSTrapFrame frame {};
    frame.instruction = frames[i].instruction;
    frame.stackAddress = frames[i].stackPointer;
    if ((frames[i].flags & OSS_FRAME_EXACT) != 0) frame.flags = OSS_TRAP_FRAME_EXACT;
    if (i + 1 < found) {
      frame.returnAddress = frames[i + 1].instruction;
    } else if (walkEnd != OSSStackWalkEnd::Outermost) {
      frame.returnAddress = OSS_TRAP_FRAME_WALK_FAILED;  // stopped early: damage or the limit
    }
    writeValue(&frame, sizeof frame);
  }

  // Raw stack: the words from the stack pointer up to one word past the last frame's stack
  // address, or up to 4096 bytes past the stack pointer when the frames cover less (both ends
  // included), as far as they can be read; at most OSS_TRAP_RAW_STACK_MAX_WORDS.
  const std::uint64_t sp = greg(context, REG_RSP);
  const std::uint64_t lastFrame = found != 0 ? frames[found - 1].stackPointer : sp;
  std::uint64_t top = lastFrame > sp && lastFrame - sp >= 4096 ? lastFrame + 8 : sp + 4096;
  std::uint64_t words = top >= sp ? (top - sp) / 8 + 1 : 0;
  if (words > OSS_TRAP_RAW_STACK_MAX_WORDS) words = OSS_TRAP_RAW_STACK_MAX_WORDS;

  const offsetType countAt = getCurrentOffset();
  std::uint32_t written = 0;
  writeValue(&written, sizeof written);
  std::uint64_t chunk[256];
  while (written < words) {
    const std::uint64_t want = words - written < 256 ? words - written : 256;
    const std::size_t got = copyReadable(chunk, sp + written * 8ULL, want * 8) / 8;
    writeValue(chunk, static_cast<std::uint32_t>(got * 8));
    written += static_cast<std::uint32_t>(got);
    if (got < want) break;
  }
  const offsetType end = getCurrentOffset();
  seekToOffset(countAt);
  writeValue(&written, sizeof written);
  seekToOffset(end);
}

void OSSTrapFile::writeMemoryDump() noexcept {
  // At most one dump per file: the header at the start of the file says whether one was written.
  // A file that does not start with a header (sections written without one) cannot say so; then
  // this object remembers it, and the start of the file is left as it is.
  if (m_memoryDumped != 0) return;
  const offsetType at = getCurrentOffset();
  OSSTrapHeader onFile {};
  std::uint32_t got = 0;
  seekToOffset(0);
  const bool haveHeader = read(sizeof onFile, &onFile, &got) == 0 && got == sizeof onFile &&
                          std::memcmp(onFile.eyeCatcher, OSS_TRAP_EYE_CATCHER, sizeof onFile.eyeCatcher) == 0;
  if (haveHeader) {
    if ((onFile.flags & OSS_TRAP_MEMORY_DUMPED) != 0) {
      m_memoryDumped = 1;
      seekToOffset(at);
      return;
    }
    onFile.flags |= OSS_TRAP_MEMORY_DUMPED;
    seekToOffset(0);
    writeValue(&onFile, sizeof onFile);
  }
  m_memoryDumped = 1;
  m_header.flags |= OSS_TRAP_MEMORY_DUMPED;
  seekToOffset(at);

  // The regions: readable, not executable (code is in the module files), read from the kernel's
  // list of mappings with raw reads into a fixed buffer. The kernel's own pages ([vvar],
  // [vsyscall]) are left out: some of them fault on any read.
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char text[4096];
    std::size_t held = 0;
    bool full = false;
    std::uint8_t chunk[16384];
    for (;;) {
      const ssize_t got = ::read(maps, text + held, sizeof text - held);
      if (got <= 0) break;
      held += static_cast<std::size_t>(got);
      std::size_t lineStart = 0;
      for (std::size_t i = 0; i < held && !full; ++i) {
        if (text[i] != '\n') continue;
        const char* line = text + lineStart;
        const std::size_t length = i - lineStart;
        lineStart = i + 1;
        std::uint64_t low = 0, high = 0;
        std::size_t p = 0;
        auto hex = [&](std::uint64_t* value) {
          for (; p < length; ++p) {
            const char c = line[p];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return;
            *value = *value * 16 + static_cast<std::uint64_t>(digit);
          }
        };
        hex(&low);
        if (p >= length || line[p] != '-') continue;
        ++p;
        hex(&high);
        if (p + 4 >= length || high <= low) continue;
        const bool readable = line[p + 1] == 'r';
        const bool executable = line[p + 3] == 'x';
        const bool kernelPage = length >= 3 && ::memmem(line, length, "[v", 2) != nullptr;
        if (!readable || executable || kernelPage) continue;

        const offsetType regionAt = getCurrentOffset();
        const std::uint64_t room = m_memoryDumpLimit > static_cast<std::uint32_t>(regionAt) + 16
                                       ? m_memoryDumpLimit - static_cast<std::uint32_t>(regionAt) - 16
                                       : 0;
        if (room == 0) {
          full = true;
          break;
        }
        std::uint64_t size = high - low;
        if (size > room) size = room & ~std::uint64_t{4095};
        const std::uint64_t base = low;
        writeValue(&base, sizeof base);
        writeValue(&size, sizeof size);
        std::uint64_t done = 0;
        while (done < size) {
          const std::size_t want = size - done < sizeof chunk ? static_cast<std::size_t>(size - done) : sizeof chunk;
          const std::size_t copied = copyReadable(chunk, low + done, want);
          writeValue(chunk, static_cast<std::uint32_t>(copied));
          done += copied;
          if (copied < want) break;
        }
        if (done < size) {
          // A page went away or cannot be read after all: the region's size says what follows,
          // and the dump stops here.
          const offsetType end = getCurrentOffset();
          seekToOffset(regionAt + 8);
          writeValue(&done, sizeof done);
          seekToOffset(end);
          full = true;
        }
        if (size < high - low) full = true;
      }
      if (full) break;
      std::memmove(text, text + lineStart, held - lineStart);
      held -= lineStart;
      if (held == sizeof text) held = 0;  // a line longer than the buffer: drop it
    }
    ::close(maps);
  }
  writeValue(&OSS_TRAP_DUMP_END, sizeof OSS_TRAP_DUMP_END);
}

bool OSSTrapFile::writeXMLProlog() noexcept {
  offsetType size = 0;
  if (getSize(&size) != 0 || size == 0) {
    writeValue(OSS_TRAP_XML_PROLOG, OSS_TRAP_XML_PROLOG_LENGTH);
    return true;
  }
  char start[OSS_TRAP_XML_PROLOG_LENGTH];
  std::uint32_t got = 0;
  seekToOffset(0);
  if (read(sizeof start, start, &got) != 0 || got != sizeof start ||
      std::memcmp(start, OSS_TRAP_XML_PROLOG, sizeof start) != 0) {
    seekToOffset(0);
    return false;
  }
  // The file has the prolog: the next write replaces its closing tag (the last '<' that a '/'
  // follows within the last 131 bytes), or goes at the end when there is none.
  char tail[OSS_TRAP_XML_PROLOG_LENGTH];
  const offsetType tailAt = size - static_cast<offsetType>(sizeof tail);
  seekToOffset(tailAt);
  got = 0;
  (void)read(sizeof tail, tail, &got);
  for (std::uint32_t i = got; i-- > 0;) {
    if (tail[i] != '<') continue;
    if (i + 1 < got && tail[i + 1] == '/') {
      seekToOffset(tailAt + static_cast<offsetType>(i));
      return false;
    }
    break;
  }
  seekToEnd();
  return false;
}
