// Assertions and pointer probes of the services library.
//
// The assertion failure action
// ----------------------------
// A consistency check that fails calls ossAssertFailureAction (or ossAssertFailed for the plain
// non-fatal case). The action builds a short report,
//
//     NON-FATAL ASSERTION FAILED!!!\r\n        ("ASSERTION FAILED!!!" for a fatal failure)
//     Time       = Sat Dec 12 21:48:17 2026\n  (asctime's text, with its own line feed)
//     Expr       = <expression>\r\n
//     PID        = <process id>\r\n
//     TID        = <kernel thread id>\r\n
//     File       = <source file>\r\n
//     Line       = <line>\r\n
//
// at most OSS_ASSERT_REPORT_SIZE - 1 (254) characters, and appends it, each data item after it as
// "dump data <n>:\n" and a hex dump with addresses, to a diagnostic file:
//   - with a dump directory D: the thread's own file D/p<pid>t<tid>.mem, nothing on the console;
//   - else the file named by "OSS_DEBUG_LOG_FILE", or else the file of the process's default log
//     facility (osse/diag/log.h) when it has one; and, when standard output is a terminal, the
//     report and the data items are printed there first.
// A fatal failure then hands the report to the debugger output (platform/diagnostics.h) and, when
// a debugger is attached to the process (a tracer in /proc/self/status), breaks into it with
// SIGTRAP. Without a debugger it returns, as a break that nobody catches would have let it.
//
// Data items follow the fixed arguments as pairs (pointer, u32 length), ended by a null pointer
// or a zero length; pass the null pointer as nullptr (a plain 0 is an int, not a pointer, in a
// variable argument list). At most OSS_ASSERT_MAX_DATA_ITEMS items are taken. An item whose
// bytes cannot be read (the probe below) is shown with an empty dump instead of faulting.
//
// A host may take over the whole action with ossSetAssertionCallback: the callback receives the
// arguments and the items as an array ended by {nullptr, 0}, and nothing else happens.
//
// The action never fails and never recurses into the diagnostics: no trace points, no log
// records, no allocation through the library's allocator (the allocator reports its corruptions
// through it, possibly while it holds its own latch). The file is written through the primitive
// file wrapper of the file layer, opened for appending and held under an exclusive lock while
// one failure's text goes in, so that threads and processes that fail at once neither overwrite
// nor interleave one another's reports.
//
// Report bounds. Every line is always there. When the expression and the file name do not both
// fit, they share what the other lines leave, each at least half unless the other needs less; a
// cut expression keeps its start and ends with "...", a cut file name keeps its end (the base
// name) and starts with "...".
//
// Pointer probes
// --------------
// _ossIsBadReadPtr, _ossIsBadWritePtr and _ossIsBadString answer whether memory may be read or
// written without ever touching it through the pointer they test: the kernel is asked (a copy
// from the process's own memory with process_vm_readv, or, where that is refused, a write of the
// bytes into a pipe), so a probe never faults and never trips a sanitizer. Writability is read
// from the protections of the process's mappings (/proc/self/maps) once the bytes are known to
// be readable. A pointer below 4096, or equal to one of the fill patterns of uninitialised and
// freed debug memory (0xCCCCCCCC, 0xDDDDDDDD, and the same bytes at this platform's pointer
// width), is bad without asking.
#pragma once

#include <cstddef>
#include <cstdint>

// The report buffer: at most 254 characters and the terminator.
inline constexpr std::uint32_t OSS_ASSERT_REPORT_SIZE = 255;
// The rendering of one data item (the hex dump of its first bytes, as many lines as fit).
inline constexpr std::uint32_t OSS_ASSERT_DUMP_SIZE = 4096;
// Data items taken from one call.
inline constexpr std::uint32_t OSS_ASSERT_MAX_DATA_ITEMS = 64;
// The longest path of a diagnostic file (a longer one is not written rather than cut).
inline constexpr std::uint32_t OSS_ASSERT_PATH_SIZE = 4096;

// One data item; the callback's array ends with {nullptr, 0}.
struct OSSAssertDataItem {
  const void* data;
  std::uint32_t length;
};

using OSSAssertionCallback = void (*)(const char* expression, const char* file, std::uint32_t line,
                                      const char* dumpDirectory, bool fatal, const OSSAssertDataItem* items);

// The action; always 0. dumpDirectory may be null or empty. The data items start at firstData
// (its length is the first variable argument); a call without items passes nullptr there. Naming
// the first item keeps a pointer, not the promoted bool, in front of the variable arguments.
std::uint32_t ossAssertFailureAction(const char* expression, const char* file, std::uint32_t line,
                                     const char* dumpDirectory, bool fatal, const void* firstData, ...) noexcept;
// The action without a dump directory, non-fatal, without data; 0.
std::uint32_t ossAssertFailed(const char* expression, const char* file, std::uint32_t line) noexcept;
// Installs the callback (null restores the action); returns the callback.
OSSAssertionCallback ossSetAssertionCallback(OSSAssertionCallback callback) noexcept;

// The report of one failure, as the action builds it: into buffer (size bytes, always terminated
// when size > 0), "NON-FATAL " in front unless fatal, the time text as asctime gives it. Returns
// the length written (at most size - 1).
std::uint32_t ossAssertFormatReport(char* buffer, std::uint32_t size, const char* expression, const char* file,
                                    std::uint32_t line, bool fatal, const char* timeText, std::uint32_t processId,
                                    std::uint64_t threadId) noexcept;

// 1 when length bytes at pointer may not be read (a length of 0 included), else 0.
int _ossIsBadReadPtr(const void* pointer, std::size_t length) noexcept;
// 1 when length bytes at pointer may not be written (write true) or read (write false), else 0.
int _ossIsBadWritePtr(void* pointer, std::size_t length, bool write) noexcept;
// 1 when the string is null, maximum is 0, or the string may not be read up to its terminator or
// to maximum characters, whichever comes first; else 0.
int _ossIsBadString(const char* string, std::size_t maximum) noexcept;

// How the probes ask the kernel. Automatic: a copy from the own process, or the pipe from the
// first time the kernel refuses that copy (a sandbox may forbid it). The other two force one way
// (ProcessCopy still falls back when refused); for the tests and the benchmark.
enum class OSSPointerProbeWay : std::uint32_t { Automatic, ProcessCopy, Pipe };
void ossPointerProbeUse(OSSPointerProbeWay way) noexcept;
