// The kernel's text files behind the system-information queries (osse/sys/sysinfo.h): a bounded
// line reader and one parser per file, each taking the file's path so that a test hands it a
// fixture in place of /proc/cpuinfo, /proc/meminfo, /proc/stat, /proc/self/mounts or a file of
// /proc/sys/kernel. Not exported as a product interface; the queries are the interface.
//
// The files are read as the kernel writes them, but nothing here trusts them:
//   - a line is taken only whole: one longer than kProcLineMax is passed over from its first byte
//     to its line feed, and a last line without its line feed (a file cut short) is not taken,
//     since its value may have been cut in the middle of a number;
//   - at most kProcFileMax bytes of a file are read: a file that goes on for ever (a device, a
//     fixture gone wrong) ends the read there, and what was read so far stands;
//   - a number is a run of decimal digits that fits its type; anything else (a sign, a letter,
//     a value past 2^64) leaves the figure unknown rather than cut or wrapped;
//   - where a key appears twice, the first one counts.
// A file that cannot be opened leaves every figure of it unknown; the parsers report what they
// found through `known` flags and never fail otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::osse::sysinfo {

inline constexpr std::size_t kProcLineMax = 1023;       // longest line taken, without its line feed
inline constexpr std::size_t kProcFileMax = 8u << 20;   // bytes read of one file at most

// Reads a file line by line through fixed buffers. Used by one thread at a time.
class ProcLines {
 public:
  explicit ProcLines(const char* path) noexcept;
  ~ProcLines();
  ProcLines(const ProcLines&) = delete;
  ProcLines& operator=(const ProcLines&) = delete;

  bool isOpen() const noexcept { return fd_ >= 0; }
  int openError() const noexcept { return openError_; }  // errno of a failed open, else 0

  // The next whole line, NUL-terminated, without its line feed; null at the end of the file.
  // The text lives in the reader until the next call.
  const char* next() noexcept;
  std::size_t length() const noexcept { return lineLength_; }

  std::uint32_t linesPassedOver() const noexcept { return passedOver_; }  // too long, or cut short

 private:
  bool fill() noexcept;

  int fd_ = -1;
  int openError_ = 0;
  std::size_t total_ = 0;
  std::size_t chunkLength_ = 0;
  std::size_t chunkPos_ = 0;
  std::size_t lineLength_ = 0;
  std::uint32_t passedOver_ = 0;
  bool eof_ = false;
  char chunk_[4096];
  char line_[kProcLineMax + 1];
};

// A decimal number without sign that fits 64 bits, with blanks around it allowed; false for
// anything else (empty, a sign, other characters, overflow).
bool ParseDecimal(const char* text, std::size_t length, std::uint64_t* value) noexcept;
// The same for a number with an optional fraction ("2096.013"): the whole part, rounded to the
// nearest (2096.5 gives 2097).
bool ParseDecimalRounded(const char* text, std::size_t length, std::uint64_t* value) noexcept;

// A figure read from a file: its value and whether the file had it.
struct ProcFigure {
  std::uint64_t value = 0;
  bool known = false;
};

// /proc/cpuinfo: the fields of the first processor's block ("key<tabs>: value" lines up to the
// first empty line), and the number of "processor" lines of the whole file.
struct CpuInfoFacts {
  ProcFigure family;      // "cpu family"
  ProcFigure model;       // "model"
  ProcFigure stepping;    // "stepping"
  ProcFigure mhz;         // "cpu MHz", rounded to whole megahertz
  ProcFigure siblings;    // "siblings": logical processors of the package
  ProcFigure cores;       // "cpu cores": cores of the package
  std::uint32_t processors = 0;
};
CpuInfoFacts ReadCpuInfo(const char* path) noexcept;

// Lines "Key:   value" or "Key:   value kB" (/proc/meminfo, /proc/self/status): the figure of
// each key asked for, in bytes where the line gives kibibytes.
struct KeyedFigure {
  const char* key;
  ProcFigure* figure;
};
void ReadKeyedFigures(const char* path, const KeyedFigure* keys, std::size_t count) noexcept;

// /proc/meminfo: figures in bytes.
struct MemInfoFacts {
  ProcFigure memTotal;
  ProcFigure memFree;
  ProcFigure memAvailable;
  ProcFigure buffers;
  ProcFigure cached;
  ProcFigure swapTotal;
  ProcFigure swapFree;
  ProcFigure commitLimit;
  ProcFigure committed;   // "Committed_AS"
};
MemInfoFacts ReadMemInfo(const char* path) noexcept;

// A file of one line of numbers separated by blanks or tabs (/proc/sys/kernel/msgmax, .../sem):
// up to `count` of them into `values`; a figure that is not a number, and every one after it, is
// unknown. Returns how many were read.
std::size_t ReadNumbers(const char* path, ProcFigure* values, std::size_t count) noexcept;

// A list of processors as sysfs writes it ("0-3,8,10-11"): how many it names. False for text
// that is not such a list.
bool ReadCpuListCount(const char* path, std::uint32_t* count) noexcept;

// /proc/stat: the "cpu " line (all processors together), times in clock ticks since start.
struct CpuTimes {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  bool known = false;  // the line was there with at least its first four figures
};
CpuTimes ReadCpuTimes(const char* path) noexcept;

// One line of a mount table (/proc/self/mounts: "device mountpoint type options dump pass"), its
// fields with the kernel's octal escapes (\040 blank, \011 tab, \012 line feed, \134 backslash)
// turned back into their characters, each NUL-terminated inside the entry.
struct MountEntry {
  char device[kProcLineMax + 1];
  char mountPoint[kProcLineMax + 1];
  char type[kProcLineMax + 1];
  char options[kProcLineMax + 1];
};
// Splits one line; false for a line with fewer than four fields.
bool ParseMountLine(const char* line, MountEntry* entry) noexcept;

// Reads a mount table entry by entry, passing over lines that do not parse.
class MountTable {
 public:
  explicit MountTable(const char* path) noexcept : lines_(path) {}
  bool isOpen() const noexcept { return lines_.isOpen(); }
  int openError() const noexcept { return lines_.openError(); }
  // The next entry into *entry; false at the end.
  bool next(MountEntry* entry) noexcept;

 private:
  ProcLines lines_;
};

// The mount in effect at the absolute, resolved path `path` (no "." or ".." components, no
// symbolic links): of the entries whose mount point is `path` or one of its parent directories,
// the longest, and of equally long ones the last (it was mounted over the others). False when no
// entry covers the path.
bool FindMountOf(const char* tablePath, const char* path, MountEntry* entry) noexcept;

}  // namespace tarn::osse::sysinfo
