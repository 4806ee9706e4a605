// The kernel's text files behind the system-information queries. See sysinfoproc.h.
#include "osse/sys/sysinfoproc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarn::osse::sysinfo {

namespace {

// Only space and tab count as blanks. A carriage return counts as content, so a value ending in
// '\r' fails to parse as a number.
bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// Moves the start forward and shortens the length in place, so callers keep a view into the
// original buffer without copying. An all-blank text ends with length 0, which parseDigits
// rejects.
void trim(const char** text, std::size_t* length) noexcept {
  while (*length > 0 && isBlank(**text)) ++*text, --*length;
  while (*length > 0 && isBlank((*text)[*length - 1])) --*length;
}

// Digits only, at least one; false on overflow.
bool parseDigits(const char* text, std::size_t length, std::uint64_t* value) noexcept {
  if (length == 0) return false;
  // The result is built locally and stored to *value only after the whole run parses, so on
  // failure the caller's variable is left as it was.
  std::uint64_t result = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: result * 10 + digit fits exactly when result <= (UINT64_MAX -
    // digit) / 10. With result 1844674407370955161, digit 5 gives a bound of 1844674407370955161
    // and passes (18446744073709551615). Digit 6 gives a bound of 1844674407370955160 and fails.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Records `value` into `figure` unless a first occurrence already did.
void take(ProcFigure* figure, std::uint64_t value) noexcept {
  // Once a figure is known, later lines with the same key are ignored rather than overwriting it.
  if (figure->known) return;
  figure->value = value;
  figure->known = true;
}

// "key<blanks>:<blanks>value": the key (blanks before the colon dropped) and the value.
bool splitKeyValue(const char* line, std::size_t length, const char** key, std::size_t* keyLength,
                   const char** value, std::size_t* valueLength) noexcept {
  // Only the first colon splits, so a value that contains colons keeps them. A line without a
  // colon is not a key-value line and callers skip it.
  const void* colon = std::memchr(line, ':', length);
  if (colon == nullptr) return false;
  // For "cpu MHz\t\t: 2096.013" the colon is at 9. The key trims to "cpu MHz" (7), and the value
  // after it trims to "2096.013".
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(colon) - line);
  *key = line;
  *keyLength = at;
  trim(key, keyLength);
  *value = line + at + 1;
  *valueLength = length - at - 1;
  trim(value, valueLength);
  return true;
}

bool keyIs(const char* key, std::size_t keyLength, const char* name) noexcept {
  // The lengths are compared first, so "model" does not match "model name" and memcmp never reads
  // past either text.
  return std::strlen(name) == keyLength && std::memcmp(key, name, keyLength) == 0;
}

// One field of a mount line, unescaped into `out` (at least kProcLineMax + 1 bytes). Returns the
// position after the field, or null when the line has no further field.
const char* mountField(const char* p, char* out) noexcept {
  while (*p != '\0' && isBlank(*p)) ++p;
  // Only blanks remain, so the caller sees fewer fields than it needs.
  if (*p == '\0') return nullptr;
  std::size_t n = 0;
  while (*p != '\0' && !isBlank(*p)) {
    char c = *p++;
    // The kernel writes blank, tab, line feed and backslash as three octal digits.
    if (c == '\\' && p[0] >= '0' && p[0] <= '3' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7') {
      // For "\040" this gives (0 << 6) | (4 << 3) | 0 = 32, a blank. A first digit of 0 to 3 keeps
      // the value within 255. A backslash not followed by three such digits is copied unchanged.
      c = static_cast<char>(((p[0] - '0') << 6) | ((p[1] - '0') << 3) | (p[2] - '0'));
      p += 3;
    }
    out[n++] = c;  // the field is no longer than the line, which fits kProcLineMax
  }
  out[n] = '\0';
  // Points at the blank after the field, or at the terminator, where the next call resumes.
  return p;
}

}  // namespace

// ---- ProcLines ------------------------------------------------------------------------------

ProcLines::ProcLines(const char* path) noexcept {
  line_[0] = '\0';
  if (path == nullptr) {
    // No open is tried; fd_ stays -1, so fill() refuses and next() returns null at once.
    openError_ = EINVAL;
    return;
  }
  // Retried while a signal interrupts the call. O_CLOEXEC keeps the descriptor out of programs
  // started by exec.
  do fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  while (fd_ < 0 && errno == EINTR);
  // Every parser then sees an empty file, leaving its figures unknown.
  if (fd_ < 0) openError_ = errno;
}

ProcLines::~ProcLines() {
  // Copying is deleted, so no other object holds this descriptor.
  if (fd_ >= 0) ::close(fd_);
}

bool ProcLines::fill() noexcept {
  if (eof_ || fd_ < 0) return false;
  if (total_ >= kProcFileMax) {
    eof_ = true;
    return false;
  }
  std::size_t want = sizeof chunk_;
  // Clipped so total_ never passes kProcFileMax: with kProcFileMax - 100 bytes read so far, want
  // is 100 rather than 4096.
  if (want > kProcFileMax - total_) want = kProcFileMax - total_;
  ssize_t got;
  do got = ::read(fd_, chunk_, want);
  while (got < 0 && errno == EINTR);
  // Zero is the end of the file. A read error other than EINTR also ends it, and what was read so
  // far stands.
  if (got <= 0) {
    eof_ = true;
    return false;
  }
  chunkLength_ = static_cast<std::size_t>(got);
  chunkPos_ = 0;
  total_ += chunkLength_;
  return true;
}

const char* ProcLines::next() noexcept {
  lineLength_ = 0;
  bool overlong = false;
  for (;;) {
    // A line may span chunk boundaries; it is gathered into line_ piece by piece, refilling chunk_
    // as each one runs out.
    if (chunkPos_ == chunkLength_ && !fill()) {
      // The end: whatever was gathered has no line feed and is not taken.
      if (lineLength_ > 0 || overlong) ++passedOver_;
      lineLength_ = 0;
      line_[0] = '\0';
      return nullptr;
    }
    const char* start = chunk_ + chunkPos_;
    const std::size_t available = chunkLength_ - chunkPos_;
    const void* feed = std::memchr(start, '\n', available);
    // The bytes up to, not including, the line feed, or the rest of the chunk when this chunk
    // holds no line feed.
    const std::size_t take = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - start)
                                             : available;
    if (!overlong) {
      // From here the line's bytes are skipped rather than copied until its line feed, so line_
      // never overflows.
      if (lineLength_ + take > kProcLineMax) {
        overlong = true;
      } else {
        std::memcpy(line_ + lineLength_, start, take);
        lineLength_ += take;
      }
    }
    chunkPos_ += take;
    // No line feed yet: the line goes on in the next chunk.
    if (feed == nullptr) continue;
    ++chunkPos_;  // the line feed
    // The long line is counted and dropped, and scanning goes on with the next line instead of
    // returning.
    if (overlong) {
      ++passedOver_;
      overlong = false;
      lineLength_ = 0;
      continue;
    }
    // lineLength_ is at most kProcLineMax, so the terminator fits the kProcLineMax + 1 bytes of
    // line_.
    line_[lineLength_] = '\0';
    return line_;
  }
}

// ---- Numbers --------------------------------------------------------------------------------

bool ParseDecimal(const char* text, std::size_t length, std::uint64_t* value) noexcept {
  if (text == nullptr || value == nullptr) return false;
  trim(&text, &length);
  return parseDigits(text, length, value);
}

bool ParseDecimalRounded(const char* text, std::size_t length, std::uint64_t* value) noexcept {
  if (text == nullptr || value == nullptr) return false;
  trim(&text, &length);
  // Only the first dot splits. "2096.013" gives 2096, "2096.5" gives 2097, "2096.49" gives 2096
  // (only the first fraction digit rounds), "5." gives 5, and ".5" fails for its empty whole part.
  const void* dot = std::memchr(text, '.', length);
  if (dot == nullptr) return parseDigits(text, length, value);
  const std::size_t whole = static_cast<std::size_t>(static_cast<const char*>(dot) - text);
  const std::size_t fraction = length - whole - 1;
  // Every fraction digit must be a digit, so "1.2x" fails even though only one digit is used.
  for (std::size_t i = whole + 1; i < length; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  std::uint64_t result = 0;
  if (!parseDigits(text, whole, &result)) return false;
  if (fraction > 0 && text[whole + 1] >= '5') {
    // Rounding up from the largest value would wrap to zero, so it fails instead.
    if (result == UINT64_MAX) return false;
    ++result;
  }
  *value = result;
  return true;
}

// ---- /proc/cpuinfo --------------------------------------------------------------------------

CpuInfoFacts ReadCpuInfo(const char* path) noexcept {
  CpuInfoFacts facts;
  ProcLines lines(path);
  // Lines before the first "processor" line also count as the first block.
  bool firstBlock = true;
  bool seenProcessor = false;
  for (const char* line = lines.next(); line != nullptr; line = lines.next()) {
    const char *key, *value;
    std::size_t keyLength, valueLength;
    if (lines.length() == 0) {
      if (seenProcessor) firstBlock = false;
      continue;
    }
    if (!splitKeyValue(line, lines.length(), &key, &keyLength, &value, &valueLength)) continue;
    if (keyIs(key, keyLength, "processor")) {
      if (seenProcessor) firstBlock = false;  // a block without an empty line before it
      seenProcessor = true;
      // The count stops at UINT32_MAX instead of wrapping.
      if (facts.processors < UINT32_MAX) ++facts.processors;
      continue;
    }
    if (!firstBlock) continue;
    std::uint64_t number = 0;
    // Tried before ParseDecimal, which rejects the fractional value this key carries.
    if (keyIs(key, keyLength, "cpu MHz")) {
      if (ParseDecimalRounded(value, valueLength, &number)) take(&facts.mhz, number);
      continue;
    }
    // Values that are not plain numbers are skipped before any key is compared.
    if (!ParseDecimal(value, valueLength, &number)) continue;
    if (keyIs(key, keyLength, "cpu family")) take(&facts.family, number);
    else if (keyIs(key, keyLength, "model")) take(&facts.model, number);
    else if (keyIs(key, keyLength, "stepping")) take(&facts.stepping, number);
    else if (keyIs(key, keyLength, "siblings")) take(&facts.siblings, number);
    else if (keyIs(key, keyLength, "cpu cores")) take(&facts.cores, number);
  }
  return facts;
}

// ---- /proc/meminfo --------------------------------------------------------------------------

void ReadKeyedFigures(const char* path, const KeyedFigure* keys, std::size_t count) noexcept {
  // With count 0 the file is still read but nothing is recorded.
  if (keys == nullptr) return;
  ProcLines lines(path);
  for (const char* line = lines.next(); line != nullptr; line = lines.next()) {
    const char *key, *value;
    std::size_t keyLength, valueLength;
    if (!splitKeyValue(line, lines.length(), &key, &keyLength, &value, &valueLength)) continue;
    // The unit: "kB" (kibibytes) after the number, or none for a count.
    std::uint64_t scale = 1;
    // "16384 kB" loses its unit, leaving "16384 ", which ParseDecimal trims; the figure becomes
    // 16384 * 1024 = 16777216.
    if (valueLength >= 2 && value[valueLength - 2] == 'k' && value[valueLength - 1] == 'B') {
      scale = 1024;
      valueLength -= 2;
    }
    std::uint64_t number = 0;
    // A number above UINT64_MAX / scale would overflow when scaled, so the line is dropped; with
    // scale 1 nothing is rejected.
    if (!ParseDecimal(value, valueLength, &number) || number > UINT64_MAX / scale) continue;
    for (std::size_t i = 0; i < count; ++i) {
      // Entries without a figure are passed over. The break stops at the first matching entry, so
      // a key listed twice fills only its first figure.
      if (keys[i].figure != nullptr && keyIs(key, keyLength, keys[i].key)) {
        take(keys[i].figure, number * scale);
        break;
      }
    }
  }
}

MemInfoFacts ReadMemInfo(const char* path) noexcept {
  MemInfoFacts facts;
  // The figures point into facts, which ReadKeyedFigures fills before facts is returned by value.
  const KeyedFigure keys[] = {
      {"MemTotal", &facts.memTotal},       {"MemFree", &facts.memFree},     {"MemAvailable", &facts.memAvailable},
      {"Buffers", &facts.buffers},         {"Cached", &facts.cached},       {"SwapTotal", &facts.swapTotal},
      {"SwapFree", &facts.swapFree},       {"CommitLimit", &facts.commitLimit}, {"Committed_AS", &facts.committed},
  };
  ReadKeyedFigures(path, keys, sizeof keys / sizeof keys[0]);
  return facts;
}

bool ReadCpuListCount(const char* path, std::uint32_t* count) noexcept {
  if (count == nullptr) return false;
  ProcLines lines(path);
  const char* line = lines.next();
  if (line == nullptr) return false;
  std::uint64_t total = 0;
  const char* p = line;
  while (isBlank(*p)) ++p;
  if (*p == '\0') return false;
  for (;;) {
    const char* start = p;
    while (*p >= '0' && *p <= '9') ++p;
    std::uint64_t first = 0, last = 0;
    if (!parseDigits(start, static_cast<std::size_t>(p - start), &first)) return false;
    last = first;
    if (*p == '-') {
      start = ++p;
      while (*p >= '0' && *p <= '9') ++p;
      if (!parseDigits(start, static_cast<std::size_t>(p - start), &last) || last < first) return false;
    }
    // Keeps last - first + 1 from reaching 2^32. "0-3,8,10-11" counts 4 + 1 + 2 = 7.
    if (last - first >= UINT32_MAX) return false;
    total += last - first + 1;
    // The total stays within UINT32_MAX, so the cast below is exact.
    if (total > UINT32_MAX) return false;
    if (*p != ',') break;
    ++p;
  }
  while (isBlank(*p)) ++p;
  // Only trailing blanks may follow the list; "0-3x" fails, and *count is written only on success.
  if (*p != '\0') return false;
  *count = static_cast<std::uint32_t>(total);
  return true;
}

// ---- One line of numbers --------------------------------------------------------------------

std::size_t ReadNumbers(const char* path, ProcFigure* values, std::size_t count) noexcept {
  if (values == nullptr) return 0;
  // Every figure starts unknown, so an unopened file or a short line leaves the rest unknown.
  for (std::size_t i = 0; i < count; ++i) values[i] = ProcFigure{};
  ProcLines lines(path);
  const char* line = lines.next();
  if (line == nullptr) return 0;
  std::size_t found = 0;
  const char* p = line;
  while (found < count) {
    while (isBlank(*p)) ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && !isBlank(*p)) ++p;
    std::uint64_t number = 0;
    // The first field that is not a number ends the read; it and all later figures stay unknown.
    if (!parseDigits(start, static_cast<std::size_t>(p - start), &number)) break;
    take(&values[found++], number);
  }
  return found;
}

// ---- /proc/stat -----------------------------------------------------------------------------

CpuTimes ReadCpuTimes(const char* path) noexcept {
  CpuTimes times;
  ProcLines lines(path);
  for (const char* line = lines.next(); line != nullptr; line = lines.next()) {
    // Requires a blank after "cpu", so per-processor lines such as "cpu0" are skipped and only the
    // combined line is read.
    if (std::strncmp(line, "cpu", 3) != 0 || !isBlank(line[3])) continue;
    std::uint64_t* const fields[] = {&times.user,   &times.nice, &times.system,  &times.idle,
                                     &times.iowait, &times.irq,  &times.softirq, &times.steal};
    const char* p = line + 3;
    std::size_t found = 0;
    while (found < sizeof fields / sizeof fields[0]) {
      while (isBlank(*p)) ++p;
      if (*p == '\0') break;
      const char* start = p;
      while (*p != '\0' && !isBlank(*p)) ++p;
      // The parsed value goes straight into the member. A failed field stops the loop and leaves
      // that member at 0.
      if (!parseDigits(start, static_cast<std::size_t>(p - start), fields[found])) break;
      ++found;
    }
    // Older kernels stop after idle; fewer than four figures is not the line we know.
    if (found >= 4) times.known = true;
    else times = CpuTimes{};
    // Only the first combined line is considered, good or not; with fewer than four figures the
    // partial values were cleared above.
    break;
  }
  return times;
}

// ---- Mount tables ---------------------------------------------------------------------------

bool ParseMountLine(const char* line, MountEntry* entry) noexcept {
  // mountField relies on the line fitting kProcLineMax for the bounds of the entry's buffers.
  if (line == nullptr || entry == nullptr || std::strlen(line) > kProcLineMax) return false;
  // Fields are filled in order, so a line that fails can leave entry partly written. Fields past
  // the fourth are ignored.
  const char* p = mountField(line, entry->device);
  if (p != nullptr) p = mountField(p, entry->mountPoint);
  if (p != nullptr) p = mountField(p, entry->type);
  if (p != nullptr) p = mountField(p, entry->options);
  return p != nullptr;
}

bool MountTable::next(MountEntry* entry) noexcept {
  for (const char* line = lines_.next(); line != nullptr; line = lines_.next())
    if (ParseMountLine(line, entry)) return true;
  return false;
}

bool FindMountOf(const char* tablePath, const char* path, MountEntry* entry) noexcept {
  // A relative path cannot be matched against absolute mount points.
  if (path == nullptr || entry == nullptr || path[0] != '/') return false;
  const std::size_t pathLength = std::strlen(path);
  MountTable table(tablePath);
  MountEntry candidate;
  std::size_t best = 0;
  bool found = false;
  while (table.next(&candidate)) {
    std::size_t length = std::strlen(candidate.mountPoint);
    if (length == 0 || candidate.mountPoint[0] != '/') continue;
    // "/" covers everything; "/a" covers "/a" and "/a/..." but not "/ab".
    const bool covers =
        length == 1 || (length <= pathLength && std::memcmp(candidate.mountPoint, path, length) == 0 &&
                        (path[length] == '\0' || path[length] == '/'));
    if (!covers) continue;
    // With length 0, any longer covering mount point outranks "/", while a later "/" still
    // replaces an earlier one.
    if (length == 1) length = 0;  // ranks below every other mount point
    // For path "/data/x", "/data" (5) beats "/" (0), and "/dat" does not cover it. Of two "/data"
    // entries the later one wins through >=.
    if (!found || length >= best) {
      std::memcpy(entry, &candidate, sizeof candidate);
      best = length;
      found = true;
    }
  }
  // entry is written only for a covering candidate, so it is left untouched when this returns
  // false.
  return found;
}

}  // namespace tarn::osse::sysinfo
