/*
 * Implements the tarngenreg command. run first offers argv to the instance and service verbs, then
 * handles the file verbs. dump chooses a record type, either given or guessed, builds that type's
 * registry over the file and prints every record through dumpRecords. get and set read and update
 * one variable of a variable file through GenRegVarVal. check opens the file once and walks its
 * binary framing with Checker in bounded memory. tarngenregMain wraps run so that a thrown
 * exception ends the command with status 1 and a message.
 */
#include "tools/tarngenreg/tarngenreg_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "genreg/genregrecords.h"
#include "genreg/globalreg.h"
#include "osse/diag/ecf.h"
#include "tools/common/inputfile.h"
#include "tools/tarngenreg/instances.h"

namespace {

// A code the diagnostics table does not know is shown as "unknown code".
const char* codeName(u32 code) {
  const char* name = ecfErrorGetCodeName(code);
  return name ? name : "unknown code";
}

constexpr const char* kUsage =
    "usage: tarngenreg dump [--type TYPE] FILE\n"
    "       tarngenreg check [--big-endian] FILE\n"
    "       tarngenreg get FILE --type varval NAME\n"
    "       tarngenreg set FILE --type varval NAME VALUE\n"
    "       tarngenreg instances [--das] [--view64]\n"
    "       tarngenreg services [--view64]\n"
    "       tarngenreg instance NAME [--copy C] [--version V]\n"
    "       tarngenreg service NAME [--copy C] [--version V] [--path P]\n"
    "       tarngenreg [dump | check | get | set | instances | services | instance | service] --help\n";

constexpr const char* kDumpHelp =
    "usage: tarngenreg dump [--type globalreg|binvarval|varval|services] FILE\n"
    "Prints every record of the registry file FILE with its record type's dump, then the number\n"
    "of records. Without --type a binary file is read as the global registry, and a text file as\n"
    "variables or services when its lines say which; when they do not, give --type. Text files\n"
    "list every line (comments and blank lines too); a backslash at the end of a line continues\n"
    "it. FILE is read whatever TARN_GLOBAL_REG_PATHNAME names. Exit status 0, 1 when FILE cannot\n"
    "be read to its end, 2 when the type is not known.\n";

constexpr const char* kGetHelp =
    "usage: tarngenreg get FILE --type varval NAME\n"
    "Prints the value of the variable NAME of the variable file FILE. Exit status 0, 1 when the\n"
    "variable is missing or FILE cannot be read.\n";

constexpr const char* kSetHelp =
    "usage: tarngenreg set FILE --type varval NAME VALUE\n"
    "Gives the variable NAME of the variable file FILE the value VALUE, adding it at the end when\n"
    "it is missing (FILE is created when it does not exist). The line keeps its layout and its\n"
    "comment; every other line keeps its bytes. Safe while other processes use FILE: the file is\n"
    "locked for the update and replaced whole. A NAME or VALUE that would not read back as given\n"
    "(white space or \"=\" in a name, \"#\" or a line break in either) is refused. Exit status 0,\n"
    "1 on failure.\n";

constexpr const char* kCheckHelp =
    "usage: tarngenreg check [--big-endian] FILE\n"
    "Checks the record framing of the registry file FILE (lengths in little-endian order, or\n"
    "big-endian with --big-endian), its checksum header when it has one, and that every record\n"
    "unpacks; names the first damaged record by its offset. Exit status 0 when FILE is sound,\n"
    "1 when it is damaged or cannot be read.\n";

int usage(std::FILE* err) {
  std::fputs(kUsage, err);
  return 2;
}

// A path the tool will not read: named with the reason.
int refuse(const char* path, u32 rc, const std::string& why, std::FILE* err) {
  // The message carries the reason CheckInputFile or OpenInputFile gave and the name of its code.
  // The status is always 1.
  std::fprintf(err, "tarngenreg: %s: %s (%s)\n", path, why.c_str(), codeName(rc));
  return 1;
}

// The record types a file can be read as.
enum class FileType { Unknown, GlobalReg, BinVarVal, VarVal, Services };

// Only these exact lower-case names are accepted. Anything else is Unknown, which dump reports
// with status 2.
FileType typeNamed(const std::string& name) {
  if (name == "globalreg") return FileType::GlobalReg;
  if (name == "binvarval") return FileType::BinVarVal;
  if (name == "varval") return FileType::VarVal;
  if (name == "services") return FileType::Services;
  return FileType::Unknown;
}

// The type of a file given without --type: binary records always hold a zero byte (their
// lengths are below 16 MiB), so a file with none is text; a text file is variables or services
// when its lines parse as records of one type and of no line of the other. Unknown otherwise.
FileType guessType(const char* path) {
  // A file that cannot be opened here is treated as the global registry. The open that follows is
  // then the one that reports on it.
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return FileType::GlobalReg;
  char raw[GENREG_LINE_SIZE], logical[GENREG_LINE_SIZE];
  std::vector<char> head(4096);
  const std::size_t got = std::fread(head.data(), 1, head.size(), f);
  // Only the first 4096 bytes are searched for a zero byte. An empty file also counts as binary.
  if (got == 0 || std::memchr(head.data(), '\0', got) != nullptr) {
    std::fclose(f);
    return FileType::GlobalReg;
  }
  // The line reading that follows starts again from the first byte.
  std::rewind(f);
  int variables = 0, services = 0;
  // One record of each type is allocated once and reused for every line.
  auto v = std::make_unique<GenRegVarValRecord>();
  auto s = std::make_unique<GenRegServicesRecord>();
  u32 rc = 0;
  while (GenRegReadLine(raw, logical, sizeof raw, f, &rc, true) != nullptr) {
    // A line counts as a variable only when it parses and carries GENREG_VARVAL_CONTAINS. It
    // counts as a service only when it is an entry without a bad protocol. One line can count as
    // both.
    if (GenRegVarVal::ParseLineFn(v.get(), logical) == 0 && (v->flags & GENREG_VARVAL_CONTAINS)) ++variables;
    if (GenRegServices::ParseLineFn(s.get(), logical) == 0 && (s->flags & GENREG_SERVICES_ENTRY) &&
        !(s->flags & GENREG_SERVICES_BAD_PROTOCOL)) {
      ++services;
    }
  }
  std::fclose(f);
  // For example, 3 variable lines and no service lines give VarVal, while 3 and 1 give Unknown.
  if (variables > 0 && services == 0) return FileType::VarVal;
  if (services > 0 && variables == 0) return FileType::Services;
  return FileType::Unknown;
}

// Every record of a record type's scan, each printed by the type's PrintRecord.
template <typename Reg, typename Record>
int dumpRecords(Reg& reg, const char* path, std::FILE* out, std::FILE* err) {
  // The pattern is zeroed and passed with mask 0 on every GetNext, which asks the scan for every
  // record.
  auto pattern = std::make_unique<Record>();
  auto record = std::make_unique<Record>();
  std::memset(pattern.get(), 0, sizeof(Record));
  u32 rc = reg.OpenScan();
  int n = 0;
  // A failed OpenScan skips the loop, and its code is reported below like any other failure.
  while (rc == 0 && (rc = reg.GetNext(0, pattern.get(), record.get())) == 0) {
    std::fprintf(out, "Record %d:\n", ++n);
    // out is flushed before PrintRecord writes to stdout, and stdout right after. This keeps each
    // "Record n:" line ahead of its dump when both reach the same terminal or file.
    std::fflush(out);
    reg.PrintRecord(record.get());  // the record type prints to standard output
    std::fflush(stdout);
  }
  // The scan is closed whether it ended or failed.
  reg.CloseScan();
  // Only ECF_GENREG_EOF counts as a complete read. Any other code reports how many records were
  // printed before it, for example "stopped after 3 records", and gives 1.
  if (rc != ECF_GENREG_EOF) {
    std::fprintf(err, "tarngenreg: %s: stopped after %d records: %s (0x%08X)\n", path, n, codeName(rc), rc);
    return 1;
  }
  std::fprintf(out, "%d records\n", n);
  return 0;
}

// A record type's constructor result: the path's own refusal, named.
bool constructed(const char* path, u32 rc, std::FILE* err) {
  // rc is the code the record type's constructor set. Any nonzero code means the object must not
  // be scanned.
  if (rc == 0) return true;
  std::fprintf(err, "tarngenreg: %s: %s (0x%08X)\n", path, codeName(rc), rc);
  return false;
}

// Declared here because dump's default case calls it before its definition.
int dumpGlobalReg(const char* path, std::FILE* out, std::FILE* err);

int dump(const char* path, const char* typeName, std::FILE* out, std::FILE* err) {
  std::string why;
  // The file is checked before any guessing or parsing. A refusal gives status 1.
  u32 rc = tarn::tools::CheckInputFile(path, &why);
  if (rc != 0) return refuse(path, rc, why, err);
  // An explicit --type always wins over the guess.
  FileType type = typeName != nullptr ? typeNamed(typeName) : guessType(path);
  if (type == FileType::Unknown) {
    // Both cases give status 2. The message tells an unknown type name apart from a text file
    // whose lines match both types or neither.
    if (typeName != nullptr) {
      std::fprintf(err, "tarngenreg: unknown type \"%s\" (globalreg, binvarval, varval, services)\n", typeName);
    } else {
      std::fprintf(err, "tarngenreg: %s: a text file of no clear type: give --type varval or --type services\n", path);
    }
    return 2;
  }
  switch (type) {
    case FileType::BinVarVal: {
      // The binary variable file gets no continuation feature. Only the two text types below join
      // lines that end in a backslash.
      GenRegBinVarVal reg(path, &rc);
      return constructed(path, rc, err) ? dumpRecords<GenRegBinVarVal, GenRegBinVarValRecord>(reg, path, out, err) : 1;
    }
    case FileType::VarVal: {
      GenRegVarVal reg(path, &rc);
      reg.setFeature(GENREG_FEATURE_CONTINUATION);
      return constructed(path, rc, err) ? dumpRecords<GenRegVarVal, GenRegVarValRecord>(reg, path, out, err) : 1;
    }
    case FileType::Services: {
      GenRegServices reg(path, &rc);
      reg.setFeature(GENREG_FEATURE_CONTINUATION);
      return constructed(path, rc, err) ? dumpRecords<GenRegServices, GenRegServicesRecord>(reg, path, out, err) : 1;
    }
    // Reached only for GlobalReg, since Unknown has already returned.
    default:
      return dumpGlobalReg(path, out, err);
  }
}

// The variable record of NAME = VALUE, or false when the pair would not read back as given.
bool variableRecord(const char* name, const char* value, GenRegVarValRecord* r) {
  // The name must be non-empty and free of white space, "=", "#" and quotes. The value may not
  // hold a line break or "#". For example, the name "a b" is refused here.
  if (name[0] == '\0' || std::strpbrk(name, " \t\r\n=#\"") != nullptr) return false;
  if (std::strpbrk(value, "\r\n#") != nullptr) return false;
  std::string line = std::string(name) + " = " + value;
  // A line of GENREG_LINE_SIZE - 1 bytes or more is refused.
  if (line.size() >= GENREG_LINE_SIZE - 1) return false;
  if (GenRegVarVal::ParseLineFn(r, line.c_str()) != 0 || r->Variable == nullptr || r->Value == nullptr) return false;
  // The line is parsed back and both parts are compared with what was given. Any change the parser
  // makes to the name or the value refuses the pair.
  return std::strcmp(r->Variable, name) == 0 && std::strcmp(r->Value, value) == 0;
}

int getVariable(const char* path, const char* name, std::FILE* out, std::FILE* err) {
  std::string why;
  u32 rc = tarn::tools::CheckInputFile(path, &why);
  if (rc != 0) return refuse(path, rc, why, err);
  GenRegVarVal reg(path, &rc);
  if (!constructed(path, rc, err)) return 1;
  reg.setFeature(GENREG_FEATURE_CONTINUATION);
  const char* value = nullptr;
  // The value is printed while reg, which the pointer comes from, is still in scope.
  if (!reg.GetStringValue(name, &value)) {
    std::fprintf(err, "tarngenreg: %s: no variable %s\n", path, name);
    return 1;
  }
  std::fprintf(out, "%s\n", value);
  return 0;
}

int setVariable(const char* path, const char* name, const char* value, std::FILE* err) {
  auto record = std::make_unique<GenRegVarValRecord>();
  // The pair is checked before the file is touched, so a refused pair leaves FILE unchanged.
  if (!variableRecord(name, value, record.get())) {
    std::fprintf(err, "tarngenreg: %s = %s would not read back as given\n", name, value);
    return 1;
  }
  u32 rc = 0;
  struct stat st {};
  std::string why;
  // A missing file is allowed, because Add creates it. Only an existing file goes through
  // CheckInputFile.
  bool missing = ::stat(path, &st) != 0;
  if (!missing && (rc = tarn::tools::CheckInputFile(path, &why)) != 0) return refuse(path, rc, why, err);
  GenRegVarVal reg(path, &rc);
  if (!constructed(path, rc, err)) return 1;
  reg.setFeature(GENREG_FEATURE_CONTINUATION);
  // The line keeps its comment: the new record carries the old one.
  auto old = std::make_unique<GenRegVarValRecord>();
  std::string line = std::string(name) + " = " + value;
  // The old record is found by variable name. When it has a comment, the line is parsed again with
  // " #" and that comment, so the new record carries it.
  if (reg.Get(GENREG_VARVAL_VARIABLE, record.get(), old.get()) == 0 && old->Comment != nullptr) {
    line += std::string(" #") + old->Comment;
    GenRegVarVal::ParseLineFn(record.get(), line.c_str());
  }
  // Changed where it is; added (the file and its directory created) where it is missing, unless
  // another process added it meanwhile: then it is changed on the next turn.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!missing) {
      // The record serves as both the pattern and the new value: the variable with this name gets
      // this line. A record equal to the existing one counts as done.
      rc = reg.Change(GENREG_VARVAL_VARIABLE, record.get(), record.get());
      if (rc == 0 || rc == ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC) return 0;
      // Only "no such variable" and "the file could not be opened" fall through to Add. Any other
      // code ends the attempts.
      if (rc != ECF_GENREG_NO_MATCHING_RECORD_FOUND && rc != ECF_GENREG_FAILED_TO_OPEN_REGISTRY) break;
    }
    // Duplicates are switched off only for this Add, so a variable added meanwhile by another
    // process gives ECF_GENREG_DUPLICATE_RECORD. For example: attempt 0 adds and gets a duplicate,
    // then missing becomes false and attempt 1 changes the line.
    reg.unsetFeature(GENREG_FEATURE_DUPLICATES);
    rc = reg.Add(GENREG_VARVAL_VARIABLE, record.get());
    reg.setFeature(GENREG_FEATURE_DUPLICATES);
    if (rc == 0) return 0;
    if (rc != ECF_GENREG_DUPLICATE_RECORD) break;
    missing = false;
  }
  // Reached after a code that is not retried, or after three attempts, with the last code.
  std::fprintf(err, "tarngenreg: %s: cannot set %s: %s (0x%08X)\n", path, name, codeName(rc), rc);
  return 1;
}

int dumpGlobalReg(const char* path, std::FILE* out, std::FILE* err) {
  u32 rc = 0;
  GlobalReg reg;
  // The registry object is pointed at the named file. A failure here gives status 1.
  rc = reg.SetPaths(path);
  if (rc != 0) {
    std::fprintf(err, "tarngenreg: %s: %s (0x%08X)\n", path, codeName(rc), rc);
    return 1;
  }
  // The scan goes to the engine itself: GlobalReg's own entry points answer with the set-up code
  // of TARN_GLOBAL_REG_PATHNAME (a value too long for a path, say), which concerns only the
  // default registry, never the file named here.
  struct EngineScan {
    GlobalReg& reg;
    u32 OpenScan() { return reg.GenRegFile::OpenScan(); }
    // The calls name the base classes explicitly, so they reach the engine's scan and skip
    // GlobalReg's own entry points.
    u32 GetNext(u64 mask, void* pattern, void* out) { return reg.GenRegBin::GetNext(mask, pattern, out); }
    u32 CloseScan() { return reg.CloseScan(); }
    u32 PrintRecord(const void* record) { return reg.PrintRecord(record); }
  } scan{reg};
  return dumpRecords<EngineScan, GlobalRegRecord>(scan, path, out, err);
}

// A checksum header: a signed decimal number, then NUL bytes up to 32.
bool looksLikeHeader(const unsigned char* b, std::size_t size) {
  // For example, "-42" followed by NUL bytes passes, while "12a" fails at the 'a'. A file shorter
  // than the header has no header. The 11-digit limit keeps the text within a signed 32-bit
  // value's width.
  if (size < GENREG_CHECKSUM_HEADER_SIZE) return false;
  std::size_t i = 0;
  if (b[0] == '-') i = 1;
  std::size_t digits = 0;
  while (i < GENREG_CHECKSUM_HEADER_SIZE && b[i] >= '0' && b[i] <= '9') ++i, ++digits;
  if (digits == 0 || digits > 11) return false;
  for (; i < GENREG_CHECKSUM_HEADER_SIZE; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Exactly n bytes at offset; false when the file ends first or a read fails (errno tells which:
// 0 for the end).
bool readAt(int fd, u64 offset, void* buffer, std::size_t n) {
  // pread keeps going after short reads until n bytes have arrived. An interrupted call is
  // retried. At the end of the file errno is set to 0 so readFailure can tell that case from a
  // read error.
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = 0;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<u64>(got);
  }
  return true;
}

// The file is read in pieces of at most a record (1 MiB) or a checksum chunk, never whole: a
// registry file of any size is checked in bounded memory.
class Checker {
 public:
  Checker(const char* path, int fd, u64 size, std::FILE* out, std::FILE* err)
      : path_(path), fd_(fd), size_(size), out_(out), err_(err) {}

  // An empty file reads zero header bytes, has no header, enters no loop and reports 0 records
  // with no damage.
  int run(bool bigEndian) {
    u64 pos = 0;
    unsigned char header[GENREG_CHECKSUM_HEADER_SIZE] = {};
    const std::size_t headerBytes = static_cast<std::size_t>(std::min<u64>(size_, sizeof header));
    if (!readAt(fd_, 0, header, headerBytes)) return readFailure(0);
    if (looksLikeHeader(header, headerBytes)) {
      std::int32_t sum = 0;
      // The checksum covers everything after the header.
      if (!checksum(GENREG_CHECKSUM_HEADER_SIZE, &sum)) return 1;
      char expected[GENREG_CHECKSUM_HEADER_SIZE] = {};
      // The expected text and its zero padding are compared over all 32 bytes, so the header's
      // trailing NULs must match too. For example, a sum of -42 gives "-42" and 29 NULs. The match
      // also means the header is NUL-terminated for the %s below.
      std::snprintf(expected, sizeof expected, "%d", sum);
      if (std::memcmp(expected, header, GENREG_CHECKSUM_HEADER_SIZE) != 0) {
        std::fprintf(err_, "%s: checksum header %s does not match the data (%s)\n", path_,
                     reinterpret_cast<const char*>(header), expected);
        return 1;
      }
      std::fprintf(out_, "%s: checksum header %s matches\n", path_, expected);
      pos = GENREG_CHECKSUM_HEADER_SIZE;
    }
    int n = 0;
    std::vector<unsigned char> buf;
    while (pos < size_) {
      // Fewer than 4 bytes are left, so the record's length prefix is cut off.
      if (size_ - pos < 4) {
        std::fprintf(err_, "%s: damaged record %d at offset %llu: the length is cut off\n", path_, n + 1,
                     static_cast<unsigned long long>(pos));
        return 1;
      }
      unsigned char p[4];
      if (!readAt(fd_, pos, p, sizeof p)) return readFailure(pos);
      // For example, the bytes 10 00 00 00 give a length of 16 little-endian and 268435456
      // big-endian.
      const u32 len = bigEndian ? (u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3])
                                : (u32{p[3]} << 24 | u32{p[2]} << 16 | u32{p[1]} << 8 | p[0]);
      // The comparison is against the bytes left after the prefix, which cannot wrap because at
      // least 4 remain.
      if (len > size_ - pos - 4) {
        std::fprintf(err_, "%s: damaged record %d at offset %llu: length %u reaches past the end of the file\n",
                     path_, n + 1, static_cast<unsigned long long>(pos), len);
        return 1;
      }
      if (len < GENREG_MIN_RECORD_SIZE || len > GENREG_MAX_RECORD_SIZE) {
        std::fprintf(err_, "%s: damaged record %d at offset %llu: length %u out of bounds\n", path_, n + 1,
                     static_cast<unsigned long long>(pos), len);
        return 1;
      }
      // The buffer is zero-filled and never smaller than a GlobalRegRecord, even for a short
      // record.
      buf.assign(std::max<std::size_t>(len, sizeof(GlobalRegRecord)), 0);
      if (!readAt(fd_, pos + 4, buf.data(), len)) return readFailure(pos + 4);
      void* rec = buf.data();
      const u32 rc = GlobalReg::UnpackRecordFn(&rec, len);
      if (rc != 0) {
        std::fprintf(err_, "%s: damaged record %d at offset %llu: %s (0x%08X)\n", path_, n + 1,
                     static_cast<unsigned long long>(pos), codeName(rc), rc);
        return 1;
      }
      // The next record starts after this one's 4-byte prefix and body. n numbers the records from
      // 1 in the messages.
      pos += 4 + len;
      ++n;
    }
    std::fprintf(out_, "%s: %d records, no damage\n", path_, n);
    return 0;
  }

 private:
  // The header's checksum of everything from `from` to the end. The checksum folds 4-byte words
  // together, so pieces whose lengths are multiples of 4 fold into the checksum of the whole.
  bool checksum(u64 from, std::int32_t* sum) {
    // 1 MiB is a multiple of 4, so every piece except the last starts on a word boundary of the
    // data. When nothing follows the header, the loop never runs and the sum is 0.
    constexpr std::size_t kPiece = 1u << 20;
    std::vector<unsigned char> piece(static_cast<std::size_t>(std::min<u64>(kPiece, size_ - from)));
    u32 folded = 0;
    for (u64 at = from; at < size_; at += piece.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<u64>(piece.size(), size_ - at));
      if (!readAt(fd_, at, piece.data(), n)) {
        readFailure(at);
        return false;
      }
      // The sums of the pieces are combined with XOR, as the fold of the whole.
      folded ^= static_cast<u32>(GenRegFile::Checksum(piece.data(), n));
    }
    *sum = static_cast<std::int32_t>(folded);
    return true;
  }

  // errno 0 comes from readAt at the end of the file. It means the file is shorter than the size
  // fstat gave.
  int readFailure(u64 at) {
    std::fprintf(err_, "%s: cannot read at offset %llu: %s\n", path_, static_cast<unsigned long long>(at),
                 errno == 0 ? "the file ends early (it was shortened while it was read)" : std::strerror(errno));
    return 1;
  }

  const char* path_;
  int fd_;
  u64 size_;
  std::FILE* out_;
  std::FILE* err_;
};

int check(const char* path, bool bigEndian, std::FILE* out, std::FILE* err) {
  int fd = -1;
  std::string why;
  // The file is opened once. The descriptor is closed below on both the fstat failure and the
  // checked path.
  const u32 rc = tarn::tools::OpenInputFile(path, &fd, &why);
  if (rc != 0) return refuse(path, rc, why, err);
  struct stat st {};
  int status;
  if (::fstat(fd, &st) != 0) {
    std::fprintf(err, "tarngenreg: %s: %s\n", path, std::strerror(errno));
    status = 1;
  } else {
    // The size is taken once, at open, and Checker reads against it.
    status = Checker(path, fd, static_cast<u64>(st.st_size), out, err).run(bigEndian);
  }
  ::close(fd);
  return status;
}

bool isHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

int run(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // Only "tarngenreg --help" or "-h" with nothing else prints the overall usage with status 0.
  if (argc == 2 && isHelp(argv[1])) {
    std::fputs(kUsage, out);
    return 0;
  }
  int status = 0;
  // The instance and service verbs go first and handle their own help and usage.
  if (tarngenregInstanceVerb(argc, argv, out, err, &status)) return status;
  // Every file verb needs at least one word after it, so two or fewer arguments is wrong usage.
  if (argc < 3) return usage(err);
  std::string command = argv[1];
  const char* help = command == "dump"    ? kDumpHelp
                     : command == "check" ? kCheckHelp
                     : command == "get"   ? kGetHelp
                     : command == "set"   ? kSetHelp
                                          : nullptr;
  // A help switch anywhere after a known file verb prints that verb's help with status 0.
  if (help != nullptr && std::any_of(argv + 2, argv + argc, isHelp)) {
    std::fputs(help, out);
    return 0;
  }
  if (command == "dump" || command == "get" || command == "set") {
    // --type TYPE anywhere after the verb; the rest are the verb's words in order.
    const char* type = nullptr;
    std::vector<const char*> words;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--type") == 0) {
        // A --type with no value, or given twice, is wrong usage. For example, "get --type varval
        // f NAME" is accepted with the option first.
        if (i + 1 >= argc || type != nullptr) return usage(err);
        type = argv[++i];
      } else {
        words.push_back(argv[i]);
      }
    }
    if (command == "dump") return words.size() == 1 ? dump(words[0], type, out, err) : usage(err);
    // get takes FILE and NAME, and set takes FILE, NAME and VALUE.
    const std::size_t wanted = command == "get" ? 2 : 3;
    if (words.size() != wanted) return usage(err);
    FileType chosen = type != nullptr ? typeNamed(type) : FileType::Unknown;
    // get and set need an explicit --type varval, because they never guess the type.
    if (chosen != FileType::VarVal) {
      std::fprintf(err, "tarngenreg: %s works on variable files: give --type varval\n", command.c_str());
      return 2;
    }
    if (command == "get") return getVariable(words[0], words[1], out, err);
    return setVariable(words[0], words[1], words[2], err);
  }
  if (command == "check") {
    bool big = false;
    int i = 2;
    // --big-endian is recognised only right after the verb. argc is at least 3 here, so argv[2]
    // exists.
    if (std::strcmp(argv[i], "--big-endian") == 0) big = true, ++i;
    // Exactly one FILE must follow. Anything else falls through to the usage message.
    if (i == argc - 1) return check(argv[i], big, out, err);
  }
  return usage(err);
}

}  // namespace

int tarngenregMain(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // The libraries answer with codes; what is left to throw is the run time's own (memory, the
  // standard streams): it ends the command with a message, never with an abort.
  try {
    // run returns its own status. Only something thrown reaches the handlers below, each of which
    // ends with status 1.
    return run(argc, argv, out, err);
  } catch (const std::bad_alloc&) {
    std::fputs("tarngenreg: out of memory\n", err);
  } catch (const std::exception& e) {
    std::fprintf(err, "tarngenreg: failed: %s\n", e.what());
  } catch (...) {
    std::fputs("tarngenreg: failed: an unexpected error\n", err);
  }
  return 1;
}
