#include "tools/tarngenreg/tarngenreg_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "genreg/globalreg.h"
#include "osse/diag/ecf.h"
#include "tools/common/inputfile.h"

namespace {

const char* codeName(u32 code) {
  const char* name = ecfErrorGetCodeName(code);
  return name ? name : "unknown code";
}

constexpr const char* kUsage =
    "usage: tarngenreg dump FILE\n"
    "       tarngenreg check [--big-endian] FILE\n"
    "       tarngenreg [dump | check] --help\n";

constexpr const char* kDumpHelp =
    "usage: tarngenreg dump FILE\n"
    "Prints every record of the global registry file FILE, then the number of records.\n"
    "FILE is read whatever TARN_GLOBAL_REG_PATHNAME names. Exit status 0, or 1 when FILE cannot\n"
    "be read to its end.\n";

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
  std::fprintf(err, "tarngenreg: %s: %s (%s)\n", path, why.c_str(), codeName(rc));
  return 1;
}

int dump(const char* path, std::FILE* out, std::FILE* err) {
  std::string why;
  u32 rc = tarn::tools::CheckInputFile(path, &why);
  if (rc != 0) return refuse(path, rc, why, err);
  GlobalReg reg;
  rc = reg.SetPaths(path);
  if (rc != 0) {
    std::fprintf(err, "tarngenreg: %s: %s (0x%08X)\n", path, codeName(rc), rc);
    return 1;
  }
  // The scan goes to the engine itself: GlobalReg's own entry points answer with the set-up code
  // of TARN_GLOBAL_REG_PATHNAME (a value too long for a path, say), which concerns only the
  // default registry, never the file named here.
  GlobalRegRecord pattern, record;
  std::memset(&pattern, 0, sizeof pattern);
  rc = reg.GenRegFile::OpenScan();
  int n = 0;
  while (rc == 0 && (rc = reg.GenRegBin::GetNext(0, &pattern, &record)) == 0) {
    std::fprintf(out, "Record %d:\n", ++n);
    std::fflush(out);
    reg.PrintRecord(&record);  // the record type prints to standard output
    std::fflush(stdout);
  }
  reg.CloseScan();
  if (rc != ECF_GENREG_EOF) {
    std::fprintf(err, "tarngenreg: %s: stopped after %d records: %s (0x%08X)\n", path, n, codeName(rc), rc);
    return 1;
  }
  std::fprintf(out, "%d records\n", n);
  return 0;
}

// A checksum header: a signed decimal number, then NUL bytes up to 32.
bool looksLikeHeader(const unsigned char* b, std::size_t size) {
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

  int run(bool bigEndian) {
    u64 pos = 0;
    unsigned char header[GENREG_CHECKSUM_HEADER_SIZE] = {};
    const std::size_t headerBytes = static_cast<std::size_t>(std::min<u64>(size_, sizeof header));
    if (!readAt(fd_, 0, header, headerBytes)) return readFailure(0);
    if (looksLikeHeader(header, headerBytes)) {
      std::int32_t sum = 0;
      if (!checksum(GENREG_CHECKSUM_HEADER_SIZE, &sum)) return 1;
      char expected[GENREG_CHECKSUM_HEADER_SIZE] = {};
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
      if (size_ - pos < 4) {
        std::fprintf(err_, "%s: damaged record %d at offset %llu: the length is cut off\n", path_, n + 1,
                     static_cast<unsigned long long>(pos));
        return 1;
      }
      unsigned char p[4];
      if (!readAt(fd_, pos, p, sizeof p)) return readFailure(pos);
      const u32 len = bigEndian ? (u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3])
                                : (u32{p[3]} << 24 | u32{p[2]} << 16 | u32{p[1]} << 8 | p[0]);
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
      buf.assign(std::max<std::size_t>(len, sizeof(GlobalRegRecord)), 0);
      if (!readAt(fd_, pos + 4, buf.data(), len)) return readFailure(pos + 4);
      void* rec = buf.data();
      const u32 rc = GlobalReg::UnpackRecordFn(&rec, len);
      if (rc != 0) {
        std::fprintf(err_, "%s: damaged record %d at offset %llu: %s (0x%08X)\n", path_, n + 1,
                     static_cast<unsigned long long>(pos), codeName(rc), rc);
        return 1;
      }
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
    constexpr std::size_t kPiece = 1u << 20;
    std::vector<unsigned char> piece(static_cast<std::size_t>(std::min<u64>(kPiece, size_ - from)));
    u32 folded = 0;
    for (u64 at = from; at < size_; at += piece.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<u64>(piece.size(), size_ - at));
      if (!readAt(fd_, at, piece.data(), n)) {
        readFailure(at);
        return false;
      }
      folded ^= static_cast<u32>(GenRegFile::Checksum(piece.data(), n));
    }
    *sum = static_cast<std::int32_t>(folded);
    return true;
  }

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
  const u32 rc = tarn::tools::OpenInputFile(path, &fd, &why);
  if (rc != 0) return refuse(path, rc, why, err);
  struct stat st {};
  int status;
  if (::fstat(fd, &st) != 0) {
    std::fprintf(err, "tarngenreg: %s: %s\n", path, std::strerror(errno));
    status = 1;
  } else {
    status = Checker(path, fd, static_cast<u64>(st.st_size), out, err).run(bigEndian);
  }
  ::close(fd);
  return status;
}

bool isHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

int run(int argc, char** argv, std::FILE* out, std::FILE* err) {
  if (argc == 2 && isHelp(argv[1])) {
    std::fputs(kUsage, out);
    return 0;
  }
  if (argc < 3) return usage(err);
  std::string command = argv[1];
  const char* help = command == "dump" ? kDumpHelp : command == "check" ? kCheckHelp : nullptr;
  if (help != nullptr && std::any_of(argv + 2, argv + argc, isHelp)) {
    std::fputs(help, out);
    return 0;
  }
  if (command == "dump" && argc == 3) return dump(argv[2], out, err);
  if (command == "check") {
    bool big = false;
    int i = 2;
    if (std::strcmp(argv[i], "--big-endian") == 0) big = true, ++i;
    if (i == argc - 1) return check(argv[i], big, out, err);
  }
  return usage(err);
}

}  // namespace

int tarngenregMain(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // The libraries answer with codes; what is left to throw is the run time's own (memory, the
  // standard streams): it ends the command with a message, never with an abort.
  try {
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
