// Assertions and pointer probes. See assert.h.
#include "osse/diag/assert.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "osse/diag/log.h"
#include "osse/sys/files.h"
#include "osse/sys/thread.h"
#include "osse/sys/timestring.h"
#include "platform/diagnostics.h"
#include "platform/environment.h"

namespace {

std::atomic<OSSAssertionCallback> g_callback{nullptr};

// ---------------------------------------------------------------------------------------------
// The report
// ---------------------------------------------------------------------------------------------

constexpr char kReportFormat[] =
    "%sASSERTION FAILED!!!\r\nTime       = %sExpr       = %s\r\nPID        = %u\r\nTID        = %" PRIu64
    "\r\nFile       = %s\r\nLine       = %u\r\n";
constexpr char kCutMark[] = "...";
constexpr std::size_t kCutMarkLength = sizeof kCutMark - 1;

// A field cut to `share` characters: an expression keeps its start, a file name its end (the base
// name says where, the directories least); the cut side shows "...". Returns `field` itself when
// it fits, else `out` (at least share + 1 bytes).
const char* cutField(const char* field, std::size_t length, std::size_t share, bool keepEnd, char* out) noexcept {
  if (length <= share) return field;
  if (share <= kCutMarkLength) {
    std::memcpy(out, keepEnd ? field + length - share : field, share);
  } else if (keepEnd) {
    std::memcpy(out, kCutMark, kCutMarkLength);
    std::memcpy(out + kCutMarkLength, field + length - (share - kCutMarkLength), share - kCutMarkLength);
  } else {
    std::memcpy(out, field, share - kCutMarkLength);
    std::memcpy(out + share - kCutMarkLength, kCutMark, kCutMarkLength);
  }
  out[share] = '\0';
  return out;
}

}  // namespace

std::uint32_t ossAssertFormatReport(char* buffer, std::uint32_t size, const char* expression, const char* file,
                                    std::uint32_t line, bool fatal, const char* timeText, std::uint32_t processId,
                                    std::uint64_t threadId) noexcept {
  if (buffer == nullptr || size == 0) return 0;
  if (expression == nullptr) expression = "";
  if (file == nullptr) file = "";
  if (timeText == nullptr) timeText = "\n";
  const char* prefix = fatal ? "" : "NON-FATAL ";
  // The lines without the two free-length fields; what is left of the buffer is shared between
  // them, each getting at least half unless the other needs less.
  const int fixedLength = std::snprintf(nullptr, 0, kReportFormat, prefix, timeText, "", processId, threadId, "", line);
  const std::size_t limit = size - 1;
  const std::size_t room = fixedLength >= 0 && static_cast<std::size_t>(fixedLength) < limit
                               ? limit - static_cast<std::size_t>(fixedLength)
                               : 0;
  // The expression keeps its start, so it is measured no further than a report could show; the
  // file name keeps its end, so it is measured whole.
  const std::size_t expressionLength = ::strnlen(expression, OSS_ASSERT_REPORT_SIZE);
  const std::size_t fileLength = std::strlen(file);
  std::size_t expressionShare = expressionLength;
  std::size_t fileShare = fileLength;
  if (expressionLength + fileLength > room) {
    const std::size_t half = room / 2;
    expressionShare = std::min(expressionLength, std::max(half, room - std::min(room, fileLength)));
    fileShare = std::min(fileLength, room - expressionShare);
  }
  char expressionCut[OSS_ASSERT_REPORT_SIZE];
  char fileCut[OSS_ASSERT_REPORT_SIZE];
  expressionShare = std::min(expressionShare, sizeof expressionCut - 1);
  fileShare = std::min(fileShare, sizeof fileCut - 1);
  const int written =
      std::snprintf(buffer, size, kReportFormat, prefix, timeText,
                    cutField(expression, expressionLength, expressionShare, false, expressionCut), processId, threadId,
                    cutField(file, fileLength, fileShare, true, fileCut), line);
  if (written < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return std::min(static_cast<std::uint32_t>(written), size - 1);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Asking the kernel about the process's own memory
// ---------------------------------------------------------------------------------------------

constexpr std::uintptr_t kPageSize = 4096;  // x86-64
constexpr std::size_t kBatch = 64;           // pages asked about in one call
constexpr std::size_t kStringChunk = 256;    // bytes of a string read in one call

std::atomic<OSSPointerProbeWay> g_way{OSSPointerProbeWay::Automatic};
// The kernel refused the copy from the own process once (a sandbox that forbids it): from then on
// the pipe answers.
std::atomic<bool> g_processCopyRefused{false};

enum class Answer { Readable, Unreadable, Unknown };

// A copy of the remote pieces into local (their total length) by process_vm_readv. The kernel
// never splits one piece, so a piece it could not read ends the count short of the total.
Answer processCopy(const iovec* remote, std::size_t count, void* local, std::size_t total) noexcept {
  iovec into = {local, total};
  const ssize_t copied = ::process_vm_readv(::getpid(), &into, 1, remote, count, 0);
  if (copied == static_cast<ssize_t>(total)) return Answer::Readable;
  if (copied >= 0 || errno == EFAULT) return Answer::Unreadable;
  if (errno == ENOSYS || errno == EPERM || errno == EACCES)
    g_processCopyRefused.store(true, std::memory_order_relaxed);
  return Answer::Unknown;
}

// The same through a pipe: the kernel reads the pieces when they are written into it (total is
// at most 4096 bytes, which every pipe holds). The raw system calls keep a sanitizer's wrappers
// from looking at the memory themselves.
Answer pipeCopy(const iovec* remote, std::size_t count, void* local, std::size_t total) noexcept {
  int ends[2];
  if (::syscall(SYS_pipe2, ends, O_CLOEXEC | O_NONBLOCK) != 0) return Answer::Unknown;
  Answer answer = Answer::Unreadable;
  long written;
  do {
    written = ::syscall(SYS_writev, ends[1], remote, count);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<long>(total)) {
    long got;
    do {
      got = ::syscall(SYS_read, ends[0], local, total);
    } while (got < 0 && errno == EINTR);
    answer = got == static_cast<long>(total) ? Answer::Readable : Answer::Unknown;
  } else if (written < 0 && errno != EFAULT) {
    answer = Answer::Unknown;
  }
  ::close(ends[0]);
  ::close(ends[1]);
  return answer;
}

Answer askKernel(const iovec* remote, std::size_t count, void* local, std::size_t total) noexcept {
  if (g_way.load(std::memory_order_relaxed) != OSSPointerProbeWay::Pipe &&
      !g_processCopyRefused.load(std::memory_order_relaxed)) {
    const Answer answer = processCopy(remote, count, local, total);
    if (answer != Answer::Unknown) return answer;
  }
  return pipeCopy(remote, count, local, total);
}

bool implausible(const void* pointer) noexcept {
  const auto value = reinterpret_cast<std::uintptr_t>(pointer);
  return value < 4096 || value == 0xCCCCCCCCu || value == 0xDDDDDDDDu ||
         value == static_cast<std::uintptr_t>(0xCCCCCCCCCCCCCCCCull) ||
         value == static_cast<std::uintptr_t>(0xDDDDDDDDDDDDDDDDull);
}

// The last byte of [start, start + length), false when the range wraps around.
bool lastByte(std::uintptr_t start, std::size_t length, std::uintptr_t* last) noexcept {
  if (length - 1 > UINTPTR_MAX - start) return false;
  *last = start + (length - 1);
  return true;
}

// Whether every page of [start, last] can be read: one byte of each page, a batch at a time.
// A probe the kernel cannot answer counts as unreadable.
bool readable(std::uintptr_t start, std::uintptr_t last) noexcept {
  iovec batch[kBatch];
  char sink[kBatch];
  std::size_t pending = 0;
  for (std::uintptr_t at = start;;) {
    batch[pending++] = {reinterpret_cast<void*>(at), 1};
    const std::uintptr_t next = (at & ~(kPageSize - 1)) + kPageSize;  // 0 past the top
    const bool done = next == 0 || next > last;
    if (pending == kBatch || done) {
      if (askKernel(batch, pending, sink, pending) != Answer::Readable) return false;
      pending = 0;
    }
    if (done) return true;
    at = next;
  }
}

// One line of /proc/self/maps: "start-end perms ...".
bool parseMapping(const char* text, std::size_t length, std::uintptr_t* low, std::uintptr_t* high,
                  bool* writable) noexcept {
  std::size_t at = 0;
  auto hex = [&](std::uintptr_t* value) {
    const std::size_t first = at;
    *value = 0;
    for (; at < length; ++at) {
      const char c = text[at];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) break;
      *value = *value * 16 + static_cast<std::uintptr_t>(digit);
    }
    return at > first;
  };
  if (!hex(low) || at >= length || text[at++] != '-' || !hex(high) || at + 2 >= length || text[at] != ' ')
    return false;
  *writable = text[at + 2] == 'w';
  return true;
}

// Whether the mappings cover [start, last] without a gap, each of them writable. The protections
// are the kernel's own view, read without touching the memory.
bool mappedWritable(std::uintptr_t start, std::uintptr_t last) noexcept {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  std::size_t held = 0;
  bool skipping = false;  // the rest of a line longer than the buffer (its path)
  std::uintptr_t cursor = start;
  int verdict = -1;  // -1 open, 0 no, 1 yes
  while (verdict < 0) {
    const ssize_t got = ::read(fd, buffer + held, sizeof buffer - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    held += static_cast<std::size_t>(got);
    std::size_t begin = 0;
    while (verdict < 0) {
      const auto* end = static_cast<const char*>(std::memchr(buffer + begin, '\n', held - begin));
      const bool full = end == nullptr && begin == 0 && held == sizeof buffer;
      if (end == nullptr && !full) break;
      const std::size_t lineEnd = end != nullptr ? static_cast<std::size_t>(end - buffer) : held;
      std::uintptr_t low = 0, high = 0;
      bool writable = false;
      if (!skipping && parseMapping(buffer + begin, lineEnd - begin, &low, &high, &writable) && high > cursor) {
        if (low > cursor || !writable) verdict = 0;
        else if (high - 1 >= last) verdict = 1;
        else cursor = high;
      }
      skipping = end == nullptr;
      begin = end != nullptr ? lineEnd + 1 : held;
    }
    std::memmove(buffer, buffer + begin, held - begin);
    held -= begin;
  }
  ::close(fd);
  return verdict == 1;
}

// ---------------------------------------------------------------------------------------------
// The action
// ---------------------------------------------------------------------------------------------

// The diagnostic file of one failure: the primitive file wrapper over a descriptor opened for
// reading and writing, created when missing (the wrapper's mode 0x14), and appending: each
// failure adds to the end whatever others wrote meanwhile. While its text goes in it holds the
// file layer's exclusive lock (byte 0, an open-file-description lock), the lock the log facility
// appends its records under, so that failures of other threads and processes, and log records
// of the same file, wait for it instead of interleaving.
class DiagnosticFile : public OSSPrimitiveFileOp {
 public:
  bool openForAppend(const char* path) noexcept {
    int fd;
    do {
      fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    setFileHandle(fd);
    struct flock request = {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 1;
    // A file that takes no lock (a terminal or a pipe named by the variable) is written all the same.
    while (::fcntl(fd, F_OFD_SETLKW, &request) != 0 && errno == EINTR) {
    }
    return true;
  }
  ~DiagnosticFile() { close(); }  // the lock goes with the descriptor
};

// The data items, rendered one after the other: "dump data <n>:\n" and the hex dump of the item's
// first bytes with their addresses. An item whose bytes the dump would read cannot be read shows
// an empty dump.
void writeItems(OSSPrimitiveFileOp* out, const OSSAssertDataItem* items) noexcept {
  char dump[OSS_ASSERT_DUMP_SIZE];
  for (std::uint32_t i = 0; items[i].data != nullptr && items[i].length != 0; ++i) {
    dump[0] = '\0';
    // A dump shows far fewer bytes than its buffer holds characters.
    const std::size_t shown = std::min<std::size_t>(items[i].length, OSS_ASSERT_DUMP_SIZE);
    if (_ossIsBadReadPtr(items[i].data, shown) == 0)
      ossHexDumpToBuffer(items[i].data, items[i].length, dump, sizeof dump, nullptr, OSS_HEXDUMP_ADDRESS);
    out->fwrite("dump data %u:\n", i);
    out->write(dump, 0);
  }
}

// The default log facility's file, copied byte by byte without its latch: the action may run
// inside a log record of this very thread (which holds the latch), and a host sets the facility
// up before it runs. An unterminated path is not taken.
bool defaultFacilityPath(char* path, std::size_t size) noexcept {
  const OSSLogFac* facility = ossLogDefaultFacility();
  const std::size_t limit = std::min(size, sizeof facility->path);
  for (std::size_t i = 0; i < limit; ++i) {
    path[i] = __atomic_load_n(&facility->path[i], __ATOMIC_RELAXED);
    if (path[i] == '\0') return i > 0;
  }
  path[0] = '\0';
  return false;
}

// The file named by "OSS_DEBUG_LOG_FILE" (set and not empty), else the default facility's. A
// name too long for the buffer is not taken: a cut name would write somewhere else.
bool sharedFilePath(char* path, std::size_t size) noexcept {
  const tarn::platform::DWORD length =
      tarn::platform::GetEnvironmentVariable("OSS_DEBUG_LOG_FILE", path, static_cast<tarn::platform::DWORD>(size));
  if (length > 0 && length < size) return true;
  return defaultFacilityPath(path, size);
}

// Whether a debugger traces the process: the tracer's process id in /proc/self/status.
bool debuggerAttached() noexcept {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char status[4096];
  std::size_t held = 0;
  for (;;) {
    const ssize_t got = ::read(fd, status + held, sizeof status - 1 - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    held += static_cast<std::size_t>(got);
    if (held == sizeof status - 1) break;
  }
  ::close(fd);
  status[held] = '\0';
  const char* field = std::strstr(status, "\nTracerPid:");
  if (field == nullptr) return false;
  field += std::strlen("\nTracerPid:");
  while (*field == ' ' || *field == '\t') ++field;
  return *field >= '1' && *field <= '9';
}

void writeReport(const char* expression, const char* file, std::uint32_t line, const char* dumpDirectory, bool fatal,
                 const OSSAssertDataItem* items) noexcept {
  const std::uint32_t processId = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t threadId = ossThreadID();
  const std::time_t now = std::time(nullptr);
  std::tm local = {};
  char timeText[64] = "\n";
  if (::localtime_r(&now, &local) == nullptr || ::asctime_r(&local, timeText) == nullptr) std::strcpy(timeText, "\n");
  char report[OSS_ASSERT_REPORT_SIZE];
  const std::uint32_t reportLength = ossAssertFormatReport(report, sizeof report, expression, file, line, fatal,
                                                           timeText, processId, threadId);

  char path[OSS_ASSERT_PATH_SIZE];
  bool havePath = false;
  if (dumpDirectory != nullptr && dumpDirectory[0] != '\0') {
    const int length =
        std::snprintf(path, sizeof path, "%s%cp%ut%" PRIu64 ".mem", dumpDirectory, '/', processId, threadId);
    havePath = length > 0 && static_cast<std::size_t>(length) < sizeof path;
  } else {
    if (::isatty(STDOUT_FILENO) == 1) {
      OSSPrimitiveFileOp console;
      if (console.openConsole() == 0) {
        console.write(report, reportLength);
        writeItems(&console, items);
        console.close();
      }
    }
    havePath = sharedFilePath(path, sizeof path);
  }

  if (havePath) {
    DiagnosticFile out;
    if (out.openForAppend(path)) {
      out.seekToEnd();
      out.write(report, reportLength);
      writeItems(&out, items);
    }
  }

  if (fatal) {
    tarn::platform::OutputDebugString(report);
    if (debuggerAttached()) ::raise(SIGTRAP);
  }
}

std::uint32_t failureAction(const char* expression, const char* file, std::uint32_t line, const char* dumpDirectory,
                            bool fatal, const OSSAssertDataItem* items) noexcept {
  if (const OSSAssertionCallback callback = g_callback.load(std::memory_order_acquire); callback != nullptr) {
    callback(expression, file, line, dumpDirectory, fatal, items);
    return 0;
  }
  writeReport(expression, file, line, dumpDirectory, fatal, items);
  return 0;
}

}  // namespace

std::uint32_t ossAssertFailureAction(const char* expression, const char* file, std::uint32_t line,
                                     const char* dumpDirectory, bool fatal, const void* firstData, ...) noexcept {
  OSSAssertDataItem items[OSS_ASSERT_MAX_DATA_ITEMS + 1];
  std::uint32_t count = 0;
  va_list arguments;
  va_start(arguments, firstData);
  for (const void* data = firstData; data != nullptr; data = va_arg(arguments, const void*)) {
    const std::uint32_t length = va_arg(arguments, std::uint32_t);
    if (length == 0) break;
    items[count++] = {data, length};
    if (count == OSS_ASSERT_MAX_DATA_ITEMS) break;
  }
  va_end(arguments);
  items[count] = {nullptr, 0};
  return failureAction(expression, file, line, dumpDirectory, fatal, items);
}

std::uint32_t ossAssertFailed(const char* expression, const char* file, std::uint32_t line) noexcept {
  const OSSAssertDataItem none[1] = {{nullptr, 0}};
  return failureAction(expression, file, line, nullptr, false, none);
}

OSSAssertionCallback ossSetAssertionCallback(OSSAssertionCallback callback) noexcept {
  g_callback.store(callback, std::memory_order_release);
  return callback;
}

int _ossIsBadReadPtr(const void* pointer, std::size_t length) noexcept {
  std::uintptr_t last = 0;
  if (length == 0 || implausible(pointer) || !lastByte(reinterpret_cast<std::uintptr_t>(pointer), length, &last))
    return 1;
  return readable(reinterpret_cast<std::uintptr_t>(pointer), last) ? 0 : 1;
}

int _ossIsBadWritePtr(void* pointer, std::size_t length, bool write) noexcept {
  if (!write) return _ossIsBadReadPtr(pointer, length);
  std::uintptr_t last = 0;
  const auto start = reinterpret_cast<std::uintptr_t>(pointer);
  if (length == 0 || implausible(pointer) || !lastByte(start, length, &last)) return 1;
  return readable(start, last) && mappedWritable(start, last) ? 0 : 1;
}

int _ossIsBadString(const char* string, std::size_t maximum) noexcept {
  if (string == nullptr || maximum == 0) return 1;
  char chunk[kStringChunk];
  auto at = reinterpret_cast<std::uintptr_t>(string);
  for (std::size_t left = maximum; left > 0;) {
    // Never across a page: the pages past the terminator need not exist.
    const std::size_t count = std::min({left, static_cast<std::size_t>(kPageSize - (at & (kPageSize - 1))), sizeof chunk});
    const iovec piece = {reinterpret_cast<void*>(at), count};
    if (askKernel(&piece, 1, chunk, count) != Answer::Readable) return 1;
    if (std::memchr(chunk, '\0', count) != nullptr) return 0;
    left -= count;
    at += count;
    if (left > 0 && at == 0) return 1;  // wrapped past the top of the address space
  }
  return 0;
}

void ossPointerProbeUse(OSSPointerProbeWay way) noexcept {
  g_way.store(way, std::memory_order_relaxed);
  if (way == OSSPointerProbeWay::ProcessCopy) g_processCopyRefused.store(false, std::memory_order_relaxed);
}
