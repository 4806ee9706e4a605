// The memory allocator: block layouts and heap sizes of each mode, the block check and its
// messages, double and foreign frees, the toggle rule, the settings from "OSSEMEMDBG", the leak
// reports, and allocation from several threads.
//
// This process starts in the default mode (IDLE) and switches between the on-modes with
// ossMemSetDebug; whatever depends on the process's first allocation runs in diag_memory_child.
// Blocks are corrupted through their layout, inside the memory the allocator asked for, so the
// allocator's own checks see them and the sanitizers have nothing to object to.
// GCC 12 warns inside std::regex's own headers when the sanitizers instrument them
// (-Wmaybe-uninitialized on std::function members it initialises); the warning is not about
// this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "osse/diag/memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizers' common allocator interface.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
// The sanitizers' own allocator counters. __sanitizer_get_allocated_size gives the size a block
// was requested with, so the layout test can compare it exactly with ossMemHeapSize. With glibc,
// malloc_usable_size can only be checked as a lower bound.
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
// Set under both AddressSanitizer and ThreadSanitizer. It makes HeapInUse read the sanitizer
// counter and leaves out the real double-free test, which has to read freed memory.
#define TARN_TEST_SANITIZER_HEAP 1
#endif
#if defined(__SANITIZE_ADDRESS__)
// Set only under AddressSanitizer. HeapProbe relies on the byte count, and the heap-failure tests
// are skipped.
#define TARN_TEST_ASAN 1
#endif

#include "osse/diag/assert.h"
#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/diag/trace.h"
#include "trace_support.h"

// The process environment, which RunChild copies (without OSSEMEMDBG) for the child process.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Bytes the heap has handed out and not had back.
std::size_t HeapInUse() {
#if defined(TARN_TEST_SANITIZER_HEAP)
  // The sanitizer's running total of bytes that are currently allocated.
  return __sanitizer_get_current_allocated_bytes();
#else
  // glibc's total of allocated space. Blocks held in glibc's own thread cache still count, so only
  // large differences are meaningful.
  return mallinfo2().uordblks;
#endif
}

// Whether a heap block went back to the heap, or to the allocator's thread cache, which is
// emptied into the heap first. Under AddressSanitizer its count of allocated bytes tells; with
// glibc a released block is the first one handed out again for its size (the heap's own thread
// cache is last in, first out), so a probe allocation of the same size finds it.
class HeapProbe {
 public:
  // Empties the allocator's thread cache before anything is measured, so blocks cached by earlier
  // steps cannot be mistaken for the block under test. Under AddressSanitizer it also records the
  // baseline byte count.
  HeapProbe() {
    ossMemTrimThreadCache();
#if defined(TARN_TEST_ASAN)
    before_ = __sanitizer_get_current_allocated_bytes();
#endif
  }
  // Trims the cache again so that a freed block still parked in the allocator's cache reaches the
  // heap. Under ASan, a byte count equal to the baseline means every block allocated since
  // construction has gone back. With glibc, a same-size probe that lands on `raw` shows the heap
  // just took that block back, so `total` must be the exact heap size the block was allocated
  // with.
  bool Released(void* raw, std::size_t total) const {
    ossMemTrimThreadCache();
#if defined(TARN_TEST_ASAN)
    (void)raw;
    (void)total;
    return __sanitizer_get_current_allocated_bytes() == before_;
#else
    void* probe = std::malloc(total);
    const bool same = probe == raw;
    std::free(probe);
    return same;
#endif
  }

 private:
  // Only read under AddressSanitizer; with glibc it stays zero.
  std::size_t before_ = 0;
};

// An unreadable or missing file yields an empty string, because inserting an empty stream buffer
// writes nothing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A unique directory made by mkdtemp and removed recursively on destruction. Removal errors are
// ignored. Creation failure aborts, since no test here can go on without the directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the six X's in place, so the pattern has to be a writable std::string
    // buffer rather than a literal.
    std::string pattern = (fs::temp_directory_path() / "tarn-mem-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One file descriptor (standard output or error) redirected into a temporary file.
class FdCapture {
 public:
  // Flushes every C stdio stream first, so text buffered before the capture is not redirected into
  // the file. The original descriptor is kept by dup so Stop can restore it.
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~FdCapture() { Stop(); }
  // Stop can be called more than once: saved_ set to -1 marks it as done, and later calls return
  // the stored text. It flushes again before restoring, so writes made during the capture reach
  // the file. fclose deletes the tmpfile. The destructor calls Stop, so the descriptor is restored
  // even when an ASSERT leaves the test early.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
      std::rewind(file_);
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
      std::fclose(file_);
    }
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

// The file of the calling thread in a debug directory, where its corruption reports land.
std::string ThreadFile() {
  // Process id and kernel thread id joined as p<pid>t<tid>.mem. This is the form the leak test's
  // regex matches, and it names the file of the calling thread only.
  return "p" + std::to_string(::getpid()) + "t" + std::to_string(::gettid()) + ".mem";
}

// The corruption reports of a stretch of a test: meanwhile the debug directory is a fresh one,
// whose per-thread files receive them. Stop gives their text (the files in name order) and
// files() their names.
class ReportCapture {
 public:
  // Members are initialised in declaration order, so dir_ already exists when the constructor body
  // copies its path into the global. The old path is kept in saved_. snprintf truncates rather
  // than overflows if the path is longer than the buffer.
  ReportCapture() : saved_(g_szMemDebugLogPath) {
    std::snprintf(g_szMemDebugLogPath, sizeof g_szMemDebugLogPath, "%s", dir_.path().c_str());
  }
  ~ReportCapture() { Stop(); }
  // The global path is restored before any file is read, so reports produced by the reading itself
  // cannot land in the captured directory. Files are sorted by name, so the concatenated text is
  // in a stable order. The destructor calls Stop before dir_ is destroyed, so the files are read
  // before the directory is removed.
  std::string Stop() {
    if (!stopped_) {
      stopped_ = true;
      std::snprintf(g_szMemDebugLogPath, sizeof g_szMemDebugLogPath, "%s", saved_.c_str());
      for (const auto& entry : fs::directory_iterator(dir_.path())) files_.push_back(entry.path().filename());
      std::sort(files_.begin(), files_.end());
      for (const std::string& name : files_) text_ += ReadFile(fs::path(dir_.path()) / name);
    }
    return text_;
  }
  const std::vector<std::string>& files() const { return files_; }
  // Reads straight from the directory. It works after Stop because the directory lives until the
  // capture is destroyed.
  std::string FileText(const std::string& name) const { return ReadFile(fs::path(dir_.path()) / name); }

 private:
  TempDir dir_;
  std::string saved_;
  bool stopped_ = false;
  std::string text_;
  std::vector<std::string> files_;
};

// The "Expr" lines of the corruption reports, in order.
std::vector<std::string> Reports(const std::string& text) {
  std::vector<std::string> messages;
  // In ECMAScript, '.' does not match '\r' or '\n', so the capture stops at the CRLF the reports
  // end their lines with. The pattern is compiled once, at the first call.
  static const std::regex kExpr("Expr       = (.*)\r\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kExpr); it != std::sregex_iterator(); ++it)
    messages.push_back((*it)[1]);
  return messages;
}

// memcpy reads the four bytes at any alignment without breaking aliasing rules, in native byte
// order. The layout checks compare these words with the allocator's constants.
std::uint32_t Word(const void* at) {
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The size of the FULL list node: two pointers of this platform and the other fields.
constexpr std::size_t kNodeSize = 2 * sizeof(void*) + 20 + 5 * 4 + 16;

class MemoryTest : public ::testing::Test {
 protected:
  // Each test begins from IDLE with no flags or pads, after the allocator has already seen its
  // first allocation. The toggle tests depend on that first allocation having happened.
  void SetUp() override {
    // Start the allocator (the first allocation of the process) and warm the time zone that the
    // reports read, so that heap accounting below sees only the allocator's own blocks.
    void* warm = nullptr;
    // A one-byte allocation freed at once: it is enough to mark the allocation as started and to
    // set up whatever the allocator creates on first use.
    ASSERT_EQ(_ossMemAlloc(&warm, nullptr, 1, 0, __FILE__, __LINE__), 0u);
    ASSERT_EQ(_ossMemFree(&warm, nullptr, 0, __FILE__, __LINE__), 0u);
    std::time_t now = std::time(nullptr);
    std::tm local;
    ::localtime_r(&now, &local);
    // Reset comes after the warm-up, so whatever mode the process inherited, the test body starts
    // in IDLE.
    Reset();
  }
  void TearDown() override { Reset(); }
  // The result is ignored. TearDown calls this too, so a test that fails midway does not leave its
  // mode, flags or pads to the next test.
  static void Reset() { ossMemSetDebug(0, OSSMEM_MODE_IDLE, 0, 0); }
};

// ---------------------------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------------------------

struct LoggedRecord {
  // The identifiers of the most recent log record. count starts at -1, so a record that was never
  // logged can be told apart.
  std::uint32_t functionId = 0, ecfCode = 0, probe = 0, level = 0;
  std::int32_t count = -1;
  std::string text;
};
// Global because the log callback is a plain function pointer with no context argument. Each call
// overwrites it.
LoggedRecord g_logged;
// Keeps the ids, probe, level and item count of the record. The text is kept only when the record
// has exactly one item and that item is a string. Returning 0 reports success to the logger.
std::uint32_t CaptureLog(OSSLogFac*, std::uint32_t functionId, std::uint32_t, std::uint32_t, std::uint32_t ecfCode,
                         std::uint32_t probe, std::uint32_t level, std::uint32_t, std::int32_t count,
                         const OSSLogItem* const* items) {
  g_logged = {functionId, ecfCode, probe, level, count, {}};
  // items points to an array of pointers; (*items)[0] is the first item the first pointer refers
  // to.
  if (count == 1 && (*items)[0].type == OSS_LOG_TYPE_STRING)
    g_logged.text = static_cast<const char*>((*items)[0].data);
  return 0;
}

// Every refused request returns ECF_INVALID_PARAMETER and leaves the caller's pointer as it was.
// The refusals are a zero size, the allocation flags 4, 8 and the high bit, and 7, which includes
// 4. A null address for the pointer is refused by both calls.
TEST_F(MemoryTest, ArgumentErrorsAllocateAndReleaseNothing) {
  struct Case {
    std::uint32_t size, allocFlags;
  };
  const Case refused[] = {{0, 0}, {10, 4}, {10, 8}, {10, 0x80000000u}, {10, 7}};
  for (const Case& c : refused) {
    // A non-null marker value. If the allocator wrote to the pointer on refusal, the following
    // check would see it change; the marker is never dereferenced.
    void* block = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(_ossMemAlloc(&block, nullptr, c.size, c.allocFlags, __FILE__, __LINE__), ECF_INVALID_PARAMETER)
        << c.size << " " << c.allocFlags;
    EXPECT_EQ(block, reinterpret_cast<void*>(0x1234));
  }
  EXPECT_EQ(_ossMemAlloc(nullptr, nullptr, 10, 0, __FILE__, __LINE__), ECF_INVALID_PARAMETER);
  EXPECT_EQ(_ossMemFree(nullptr, nullptr, 0, __FILE__, __LINE__), ECF_INVALID_PARAMETER);

  // The callback is installed only for the null-pointer free and removed before the checks, so no
  // later log call can overwrite g_logged.
  ossSetOSSeLogCallback(&CaptureLog);
  void* null = nullptr;
  // A pointer variable holding null is a different error from a null address of the variable. It
  // is logged, with the caller's file and line in its text.
  EXPECT_EQ(_ossMemFree(&null, nullptr, 0, "caller.cpp", 77), ECF_MEM_NULL_POINTER);
  ossSetOSSeLogCallback(nullptr);
  EXPECT_EQ(g_logged.functionId, ECF_FN_ossMemFree);
  EXPECT_EQ(g_logged.ecfCode, ECF_MEM_NULL_POINTER);
  EXPECT_EQ(g_logged.probe, 20u);
  EXPECT_EQ(g_logged.level, 3u);
  EXPECT_EQ(g_logged.text, "NULL pointer for memory allocation address found at: caller.cpp, line 77");
}

// ---------------------------------------------------------------------------------------------
// Layouts and heap sizes
// ---------------------------------------------------------------------------------------------

struct LayoutCase {
  std::uint32_t mode, size, frontPads, backPads;
};

// Combines the fixture's warm-up and reset with one LayoutCase per instance.
class MemoryLayoutTest : public MemoryTest, public ::testing::WithParamInterface<LayoutCase> {};

// A plain TEST, because ossMemHeapSize and ossMemDataOffset are formulas of their arguments.
// Worked IDLE example: heap size is 32 plus the size rounded up to 8, so 10 and 16 give 48 and 17
// gives 56, whatever the pads. LIGHT adds a 16-byte trailer: size 10 gives 32+16+16=64. NONE is 16
// plus the unrounded size: 10 gives 26. An unknown mode gives 0 for both values.
TEST(MemoryFormula, HeapSizesOfEachMode) {
  // Ties kNodeSize to the real node struct, so the FULL rows below follow any change to it. With
  // 8-byte pointers the node is 72 bytes.
  static_assert(sizeof(OSSMemListNode) == kNodeSize);
  struct Case {
    std::uint32_t mode, size, frontPads, backPads;
    std::uint64_t heap, offset;
  };
  // FULL: an alignment gap (0 or 8 bytes), F pads, the node, the padded data, B pads, the trailer.
  const std::uint64_t node = kNodeSize;
  const Case cases[] = {
      {OSSMEM_MODE_IDLE, 10, 2, 2, 48, 32},
      {OSSMEM_MODE_IDLE, 16, 0, 0, 48, 32},
      {OSSMEM_MODE_IDLE, 17, 0, 0, 56, 32},
      {OSSMEM_MODE_LIGHT, 10, 2, 2, 64, 32},
      {OSSMEM_MODE_LIGHT, 1, 0, 0, 56, 32},
      {OSSMEM_MODE_NONE, 10, 2, 2, 26, 16},
      {OSSMEM_MODE_FULL, 10, 2, 2, 8 + 16 + node + 16 + 16 + 8, 8 + 16 + node},
      {OSSMEM_MODE_FULL, 10, 3, 0, 0 + 24 + node + 16 + 0 + 8, 0 + 24 + node},
      {OSSMEM_MODE_FULL, 8, 0, 1, 8 + 0 + node + 8 + 8 + 8, 8 + 0 + node},
      {OSSMEM_MODE_FULL, 1, 1, 5, 0 + 8 + node + 8 + 40 + 8, 0 + 8 + node},
      {0x12345678u, 10, 2, 2, 0, 0},
  };
  // FULL rows traced with a 72-byte node: 2 front pads give 16+72=88, so an 8-byte gap is added
  // for an offset of 96. 3 pads give 24+72=96 with no gap. The total is then offset + data rounded
  // to 8 + 8 per back pad + the 8-byte trailer.
  for (const Case& c : cases) {
    EXPECT_EQ(ossMemHeapSize(c.mode, c.size, c.frontPads, c.backPads), c.heap) << std::hex << c.mode << std::dec << " " << c.size;
    EXPECT_EQ(ossMemDataOffset(c.mode, c.frontPads), c.offset) << std::hex << c.mode;
    if (c.offset != 0) {
      EXPECT_EQ(c.offset % 16, 0u) << "the data stays 16-byte aligned";
    }
  }
}

// The path uses both separator kinds and the line is 321. The test checks 16-byte alignment, the
// heap size, the header, the mode's own front and back structures, and finally that a sound block
// passes the check and frees with no report.
TEST_P(MemoryLayoutTest, BlockIsLaidOutAsItsModeSays) {
  const LayoutCase c = GetParam();
  ASSERT_EQ(ossMemSetDebug(0, c.mode, c.frontPads, c.backPads), 0u);
  void* block = nullptr;
  // The node keeps only the name after the last '/' or '\\', as its fileName check shows.
  ASSERT_EQ(_ossMemAlloc(&block, nullptr, c.size, 0, "dir/sub\\layout_source.cpp", 321), 0u);
  auto* data = static_cast<unsigned char*>(block);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 16, 0u);
  const std::uint64_t offset = ossMemDataOffset(c.mode, c.frontPads);
  // The start of the heap block. It has to equal what the allocator got from the heap, because the
  // size checks query the heap with it.
  unsigned char* raw = data - offset;
  // The size rounded up to a multiple of 8: 13 and 16 give 16, 1 gives 8.
  const std::uint64_t padded = (c.size + 7) / 8 * 8;
#if defined(TARN_TEST_ASAN)
  // Sanitizer heaps report the exact requested size. glibc may round up, so it gets only a lower
  // bound.
  EXPECT_EQ(__sanitizer_get_allocated_size(raw), ossMemHeapSize(c.mode, c.size, c.frontPads, c.backPads));
#else
  EXPECT_GE(malloc_usable_size(raw), ossMemHeapSize(c.mode, c.size, c.frontPads, c.backPads));
#endif

  // The header.
  EXPECT_EQ(Word(data - 16), OSSMEM_EYE_ALLOCATED);
  EXPECT_EQ(Word(data - 12), c.size);
  EXPECT_EQ(Word(data - 8), 0u);
  EXPECT_EQ(Word(data - 4), 321u);
  // The mode tag is the word just in front of the 16-byte header. A free reads the block's layout
  // from it.
  EXPECT_EQ(Word(data - 20), c.mode) << "the mode tag in front of the header";

  // IDLE: the 16-byte prefix at the heap start holds zero, zero and the size, and its fourth word
  // is the mode tag at data-20. Pads are ignored, so the case with pads 2 and 2 still has offset
  // 32.
  if (c.mode == OSSMEM_MODE_IDLE) {
    EXPECT_EQ(offset, 32u);
    EXPECT_EQ(Word(raw), 0u);
    EXPECT_EQ(Word(raw + 4), 0u);
    EXPECT_EQ(Word(raw + 8), c.size);
  } else if (c.mode == OSSMEM_MODE_LIGHT) {
    EXPECT_EQ(offset, 32u);
    // LIGHT has the same 16-byte structure in front (its fourth word again being the mode tag) and
    // right after the padded data: two pad words, the size and the LIGHT mode.
    for (unsigned char* at : {raw, data + padded}) {
      EXPECT_EQ(Word(at), OSSMEM_PAD_WORD0);
      EXPECT_EQ(Word(at + 4), OSSMEM_PAD_WORD1);
      EXPECT_EQ(Word(at + 8), c.size);
      EXPECT_EQ(Word(at + 12), OSSMEM_MODE_LIGHT);
    }
    // The slack between size and padded size holds the fill byte. A size of 8 has no slack, so
    // this loop does nothing for it.
    for (std::uint64_t i = c.size; i < padded; ++i) EXPECT_EQ(data[i], OSSMEM_FILL_BYTE) << i;
  } else {
    // The node ends where the data starts, so its last 20 bytes are the mode tag and header
    // already checked above.
    unsigned char* nodeAt = data - kNodeSize;
    const auto* node = reinterpret_cast<const OSSMemListNode*>(nodeAt);
    EXPECT_STREQ(node->fileName, "layout_source.cpp");
    EXPECT_EQ(node->size, c.size);
    EXPECT_EQ(node->line, 321u);
    EXPECT_EQ(node->frontPads, c.frontPads);
    EXPECT_EQ(node->backPads, c.backPads);
    // The list is doubly linked with the newest block at the head, and the head has no
    // predecessor.
    EXPECT_EQ(node->prev, nullptr) << "the newest block heads the list";
    EXPECT_EQ(ossMemGetDebugCB()->listHead, node);
    // The gap is whatever is left after the front pads and the node. The allowed values 0 and 8
    // are what keep the offset a multiple of 16, as in 16+72=88 plus 8 gives 96.
    const std::uint64_t gap = offset - 8 * c.frontPads - kNodeSize;
    EXPECT_TRUE(gap == 0 || gap == 8) << gap;
    for (std::uint32_t i = 0; i < c.frontPads; ++i) {
      EXPECT_EQ(Word(raw + gap + 8 * i), OSSMEM_PAD_WORD0);
      EXPECT_EQ(Word(raw + gap + 8 * i + 4), OSSMEM_PAD_WORD1);
    }
    for (std::uint64_t i = c.size; i < padded; ++i) EXPECT_EQ(data[i], OSSMEM_FILL_BYTE) << i;
    // B back pads of 8 bytes follow the padded data, and then an 8-byte trailer holding the size
    // and the FULL mode.
    for (std::uint32_t i = 0; i < c.backPads; ++i) {
      EXPECT_EQ(Word(data + padded + 8 * i), OSSMEM_PAD_WORD0);
      EXPECT_EQ(Word(data + padded + 8 * i + 4), OSSMEM_PAD_WORD1);
    }
    EXPECT_EQ(Word(data + padded + 8 * c.backPads), c.size);
    EXPECT_EQ(Word(data + padded + 8 * c.backPads + 4), OSSMEM_MODE_FULL);
  }
  // With 0 as the last argument, the check leaves the block as it is and returns its size. The
  // free that follows still works on it.
  EXPECT_EQ(_ossMemAllocCheck(&block, __FILE__, __LINE__, 0), c.size);
  ReportCapture errors;
  EXPECT_EQ(_ossMemFree(&block, nullptr, 0, __FILE__, __LINE__), 0u);
  // A successful free clears the caller's pointer.
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(errors.Stop(), "") << "a sound block frees silently";
}

// The instances cover IDLE with pads it ignores, sizes with and without slack, several pad counts,
// and the one-byte FULL block.
INSTANTIATE_TEST_SUITE_P(Modes, MemoryLayoutTest,
                         ::testing::Values(LayoutCase{OSSMEM_MODE_IDLE, 10, 0, 0}, LayoutCase{OSSMEM_MODE_IDLE, 24, 2, 2},
                                           LayoutCase{OSSMEM_MODE_LIGHT, 10, 2, 2}, LayoutCase{OSSMEM_MODE_LIGHT, 8, 0, 0},
                                           LayoutCase{OSSMEM_MODE_FULL, 10, 2, 2}, LayoutCase{OSSMEM_MODE_FULL, 13, 3, 1},
                                           LayoutCase{OSSMEM_MODE_FULL, 16, 0, 0}, LayoutCase{OSSMEM_MODE_FULL, 1, 1, 4}));

// In each on-mode with 2 and 2 pads, 40 bytes are allocated under every flag mix.
// OSSMEM_ALLOC_EYE_FLAG sets the low bit of the eye-catcher. OSSMEM_ALLOC_ZERO gives zero bytes
// even when OSSMEM_DEBUG_POISON_NEW is set. POISON_NEW alone fills with 0xFF. The two carried
// debug flags change nothing visible. Every such block still frees without a report.
TEST_F(MemoryTest, AllocationFlagsAndFills) {
  struct Case {
    std::uint32_t debugFlags, allocFlags;
    std::uint32_t eye;
    int fill;  // expected data byte, -1: not set by the allocator
  };
  const Case cases[] = {
      {0, 0, OSSMEM_EYE_ALLOCATED, -1},
      {0, OSSMEM_ALLOC_EYE_FLAG, OSSMEM_EYE_ALLOCATED | 1, -1},
      {0, OSSMEM_ALLOC_ZERO, OSSMEM_EYE_ALLOCATED, 0x00},
      {OSSMEM_DEBUG_POISON_NEW, 0, OSSMEM_EYE_ALLOCATED, 0xFF},
      {OSSMEM_DEBUG_POISON_NEW, OSSMEM_ALLOC_ZERO | OSSMEM_ALLOC_EYE_FLAG, OSSMEM_EYE_ALLOCATED | 1, 0x00},
      {OSSMEM_DEBUG_CARRIED_04 | OSSMEM_DEBUG_CARRIED_08, 0, OSSMEM_EYE_ALLOCATED, -1},
  };
  for (std::uint32_t mode : {OSSMEM_MODE_IDLE, OSSMEM_MODE_LIGHT, OSSMEM_MODE_FULL}) {
    for (const Case& c : cases) {
      ASSERT_EQ(ossMemSetDebug(c.debugFlags, mode, 2, 2), 0u);
      void* block = nullptr;
      ASSERT_EQ(_ossMemAlloc(&block, nullptr, 40, c.allocFlags, __FILE__, __LINE__), 0u);
      auto* data = static_cast<unsigned char*>(block);
      EXPECT_EQ(Word(data - 16), c.eye);
      if (c.fill >= 0) {
        // ASSERT stops at the first wrong byte, instead of reporting up to 40 failures per case.
        for (int i = 0; i < 40; ++i) ASSERT_EQ(data[i], c.fill) << i;
      }
      ReportCapture errors;
      EXPECT_EQ(_ossMemFree(&block, nullptr, 0, __FILE__, __LINE__), 0u);
      EXPECT_EQ(errors.Stop(), "") << "the eye-catcher flags are accepted";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The block check
// ---------------------------------------------------------------------------------------------

struct CorruptionCase {
  // Only a label for the case.
  const char* what;
  std::uint32_t mode, size;
  // Signed, so negative values reach back into the header and the front structures.
  long offset;  // from the data pointer
  unsigned char value;
  // The expected "Expr" lines of the free, in order. An empty list means no report at all.
  std::vector<std::string> messages;
  // Whether the free handed the memory back to the heap, as measured by HeapProbe.
  bool released;
};

class MemoryCorruptionTest : public MemoryTest, public ::testing::WithParamInterface<CorruptionCase> {};

// Corrupts one byte of a block laid out in the case's mode, then frees it with the mode set to
// IDLE. The free must therefore find the layout from the block itself. The test checks the
// reports, which file they landed in, the caller's file and line in them, and whether the memory
// was released. A kept block is repaired and freed a second time, so nothing is left on the FULL
// list.
TEST_P(MemoryCorruptionTest, FreeReportsTheDamageAndReleasesWhatItMay) {
  const CorruptionCase& c = GetParam();
  ASSERT_EQ(ossMemSetDebug(0, c.mode, 2, 2), 0u);
  ReportCapture errors;
  // Built before the allocation, so the ASan baseline does not include this block and the cache
  // holds nothing older.
  const HeapProbe heap;
  void* block = nullptr;
  ASSERT_EQ(_ossMemAlloc(&block, nullptr, c.size, 0, __FILE__, __LINE__), 0u);
  auto* data = static_cast<unsigned char*>(block);
  unsigned char* raw = data - ossMemDataOffset(c.mode, 2);
  // Saved so that a block the free kept can be repaired afterwards.
  const unsigned char original = data[c.offset];
  data[c.offset] = c.value;
  // The mode may have changed since: the block is checked by its own layout.
  ossMemSetDebug(0, OSSMEM_MODE_IDLE, 0, 0);
  // The line of the free call itself, so the expected report line stays paired with the call when
  // lines move.
  const std::uint32_t line = __LINE__ + 1;
  EXPECT_EQ(_ossMemFree(&block, nullptr, 0, "corrupt_caller.cpp", line), 0u);
  // Measured before errors.Stop(): its file reading allocates and could take the freed block
  // before the probe does.
  const bool released = heap.Released(raw, ossMemHeapSize(c.mode, c.size, 2, 2));
  const std::string report = errors.Stop();
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(Reports(report), c.messages) << report;
  if (!c.messages.empty()) {
    // Every report from this free goes only to the file of the freeing thread.
    EXPECT_EQ(errors.files(), std::vector<std::string>{ThreadFile()}) << "the freeing thread's file";
    EXPECT_NE(report.find("NON-FATAL ASSERTION FAILED!!!\r\n"), std::string::npos);
    EXPECT_NE(report.find("File       = corrupt_caller.cpp\r\nLine       = " + std::to_string(line) + "\r\n"),
              std::string::npos);
  }
  EXPECT_EQ(released, c.released);
  // The free cleared `block`, so the data pointer is restored before the repaired block is freed
  // again.
  if (!released) {
    // Repaired, the block frees normally (and leaves the FULL list).
    data[c.offset] = original;
    block = data;
    ReportCapture quiet;
    EXPECT_EQ(_ossMemFree(&block, nullptr, 0, __FILE__, __LINE__), 0u);
    EXPECT_EQ(quiet.Stop(), "");
  }
}

// A signed copy of the node size, used to build negative offsets.
const long kFullNode = static_cast<long>(kNodeSize);
// Offsets traced with 2 and 2 pads: LIGHT -28 is raw+4, the second front pad word. For a 16-byte
// LIGHT block the trailer starts at +16, with its size word at +24 and its mode at +28. In FULL,
// +10 hits slack and gives the Uint8 message, +16 and +31 lie in the two back pads, the trailer
// size is at +32 and its mode at +36, and -72-16 is the first front pad. Damaging the mode tag at
// -20 is reported, and the memory is kept.
INSTANTIATE_TEST_SUITE_P(
    Blocks, MemoryCorruptionTest,
    ::testing::Values(
        CorruptionCase{"IDLE has no guards", OSSMEM_MODE_IDLE, 10, 10, 0x41, {}, true},
        CorruptionCase{"LIGHT: one byte past 10", OSSMEM_MODE_LIGHT, 10, 10, 0x41, {"Back memory pad corruption found at:"}, true},
        CorruptionCase{"LIGHT: one byte past 16", OSSMEM_MODE_LIGHT, 16, 16, 0x41, {"Back memory pad corruption found at:"}, true},
        CorruptionCase{"LIGHT: front pad", OSSMEM_MODE_LIGHT, 10, -28, 0x00, {"Front memory pad corruption found at:"}, true},
        CorruptionCase{"LIGHT: trailer size", OSSMEM_MODE_LIGHT, 16, 16 + 8, 0x11, {"Memory pad size corruption found at:"}, true},
        CorruptionCase{"LIGHT: trailer mode", OSSMEM_MODE_LIGHT, 16, 16 + 12, 0x11, {"Back memory pad corruption found at:"}, true},
        CorruptionCase{"FULL: one byte past 10", OSSMEM_MODE_FULL, 10, 10, 0x41, {"Back Uint8 memory pad corruption found at:"}, true},
        CorruptionCase{"FULL: one byte past 16", OSSMEM_MODE_FULL, 16, 16, 0x41,
                       {"Back pad corruption (0xFEEDFACE600DBE41) found at:"}, true},
        CorruptionCase{"FULL: second back pad", OSSMEM_MODE_FULL, 16, 16 + 15, 0x00,
                       {"Back pad corruption (0xEDFACE600DBEEF) found at:"}, true},
        CorruptionCase{"FULL: trailer mode", OSSMEM_MODE_FULL, 16, 16 + 16 + 4, 0x00, {"Back pad mode (0xa110ca00)found at:"}, true},
        CorruptionCase{"FULL: trailer size", OSSMEM_MODE_FULL, 16, 16 + 16, 0x11,
                       {"Allocation size does not match between front and back pad structures found at:"}, true},
        CorruptionCase{"FULL: front pad", OSSMEM_MODE_FULL, 10, -kFullNode - 16, 0x00, {"Front pad corruption found at:"}, true},
        CorruptionCase{"eye-catcher", OSSMEM_MODE_LIGHT, 10, -16, 0x00, {"Invalid block eye-catcher (0x7A405500) found at:"}, true},
        CorruptionCase{"mode tag", OSSMEM_MODE_IDLE, 10, -20, 0x00, {"Invalid pad type (0x1D1EC000) found at:"}, false},
        CorruptionCase{"underrun over the header", OSSMEM_MODE_FULL, 10, -20, 0x00,
                       {"Invalid pad type (0xA110CA00) found at:"}, false}));

// A free reported with a file name far longer than the report: the report still ends with the
// line number and its line break, and names the file by its end.
TEST_F(MemoryTest, CorruptionReportOfAnOverLongFileNameKeepsItsLines) {
  // LIGHT with 2 and 2 pads; a 10-byte block leaves slack from byte 10 to byte 15.
  ASSERT_EQ(ossMemSetDebug(0, OSSMEM_MODE_LIGHT, 2, 2), 0u);
  void* block = nullptr;
  ASSERT_EQ(_ossMemAlloc(&block, nullptr, 10, 0, __FILE__, __LINE__), 0u);
  // The byte lies in the slack, which LIGHT reports as back pad corruption.
  static_cast<unsigned char*>(block)[10] = 0x41;  // one byte past the data
  // A path of more than 400 characters, far longer than the whole report may be.
  const std::string file = "/" + std::string(400, 'd') + "/caller.cpp";
  ReportCapture errors;
  EXPECT_EQ(_ossMemFree(&block, nullptr, 0, file.c_str(), 777), 0u);
  const std::string report = errors.Stop();
  EXPECT_EQ(Reports(report), std::vector<std::string>{"Back memory pad corruption found at:"}) << report;
  // The end of the name and the line that follows it both survive.
  EXPECT_NE(report.find("d/caller.cpp\r\nLine       = 777\r\n"), std::string::npos) << report;
  // The shortened name begins with "...", which marks where its front was cut off.
  EXPECT_NE(report.find("File       = ..."), std::string::npos) << report;
  // The report stays within its buffer, with one byte left for the terminator.
  EXPECT_LE(report.size(), OSS_ASSERT_REPORT_SIZE - 1);
}

// Corruptions found by other threads land each in the file of the thread that found it, beside
// the debug directory's other files, and never on standard error.
TEST_F(MemoryTest, CorruptionReportsLandInTheFileOfTheThreadThatFoundThem) {
  ASSERT_EQ(ossMemSetDebug(0, OSSMEM_MODE_LIGHT, 2, 2), 0u);
  ReportCapture errors;
  // Captured to show that no corruption report goes to standard error.
  FdCapture standardError(2);
  constexpr int kThreads = 3;
  std::vector<std::string> expected;
  std::mutex names;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        // The list is shared by every thread, so additions are made under the lock.
        const std::lock_guard<std::mutex> hold(names);
        expected.push_back(ThreadFile());
      }
      for (int i = 0; i <= t; ++i) {
        void* block = nullptr;
        ASSERT_EQ(_ossMemAlloc(&block, nullptr, 10, 0, __FILE__, __LINE__), 0u);
        static_cast<unsigned char*>(block)[10] = 0x41;
        EXPECT_EQ(_ossMemFree(&block, nullptr, 0, "thread_caller.cpp", 100 + t), 0u);
      }
    });
  }
  // All threads are joined before Stop, so every report is already written when the files are
  // read.
  for (std::thread& thread : threads) thread.join();
  errors.Stop();
  EXPECT_EQ(standardError.Stop(), "");
  // Sorted to match files(), which ReportCapture sorts by name.
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(errors.files(), expected);
  // Thread t freed t + 1 damaged blocks, reporting line 100 + t: each file holds one thread's.
  std::vector<std::size_t> counts;
  for (const std::string& name : expected) {
    const std::string text = errors.FileText(name);
    const std::vector<std::string> reports = Reports(text);
    ASSERT_FALSE(reports.empty()) << name;
    counts.push_back(reports.size());
    EXPECT_EQ(reports, std::vector<std::string>(reports.size(), "Back memory pad corruption found at:")) << text;
    // A file with n reports comes from thread n-1, whose line is 100+n-1. Counting that line n
    // times shows the file holds no other thread's reports.
    const std::string line = "Line       = " + std::to_string(100 + reports.size() - 1) + "\r\n";
    std::size_t lines = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, reports.size()) << text;
  }
  std::sort(counts.begin(), counts.end());
  // One, two and three reports: three files, each from a different thread.
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3}));
}

TEST_F(MemoryTest, FullBlockFreedTwiceIsReleasedOnce) {
  ASSERT_EQ(ossMemSetDebug(0, OSSMEM_MODE_FULL, 2, 2), 0u);
  ReportCapture errors;
  const HeapProbe heap;
  void* block = nullptr;
  ASSERT_EQ(_ossMemAlloc(&block, nullptr, 10, 0, __FILE__, __LINE__), 0u);
  // The first free's own step, without handing the memory back: the second free then meets the
  // block exactly as a double free does, and the sanitizers see no access to released memory.
  void* raw = block;
  // With 1 as the last argument, the check performs the free's own marking step without releasing
  // anything. It returns the size 10, rewrites the pointer to the heap start, and removes the
  // block from the FULL list.
  EXPECT_EQ(_ossMemAllocCheck(&raw, __FILE__, __LINE__, 1), 10u);
  EXPECT_EQ(raw, static_cast<unsigned char*>(block) - ossMemDataOffset(OSSMEM_MODE_FULL, 2));
  EXPECT_EQ(ossMemGetDebugCB()->listHead, nullptr) << "the marked block has left the list";
  // The second free meets the marked block and returns 0 after reporting it three times.
  EXPECT_EQ(_ossMemFree(&block, nullptr, 0, __FILE__, __LINE__), 0u);
  // The memory is still held, so the probe of the same size gets a different block.
  EXPECT_FALSE(heap.Released(raw, ossMemHeapSize(OSSMEM_MODE_FULL, 10, 2, 2))) << "the second free released nothing";
  const std::string report = errors.Stop();
  const std::vector<std::string> expected = {"Freeing freed memory found at:",
                                             "Invalid block eye-catcher (0xDEAD055E) found at:",
                                             "Freeing freed memory found at:"};
  EXPECT_EQ(Reports(report), expected) << report;
  EXPECT_EQ(block, nullptr);
  // The block came from the heap at raw, so the test releases it there itself.
  std::free(raw);
}

#if !defined(TARN_TEST_SANITIZER_HEAP)
// The same with a real second free: the header and the node survive the heap's own free, and
// glibc, which stops the process on a block freed twice, gets it only once. (The sanitizers'
// heaps rightly refuse the read of freed memory this needs.)
TEST_F(MemoryTest, RealDoubleFreeOfAFullBlockReleasesNothing) {
  // Flags 0x0F with FULL and 2 and 2 pads, the same settings the FULL level of OSSEMEMDBG
  // produces.
  ASSERT_EQ(ossMemSetDebug(0x0F, OSSMEM_MODE_FULL, 2, 2), 0u);
  void* block = nullptr;
  ASSERT_EQ(_ossMemAlloc(&block, nullptr, 10, 0, __FILE__, __LINE__), 0u);
  void* copy = block;
  ASSERT_EQ(_ossMemFree(&block, nullptr, 0, __FILE__, __LINE__), 0u);
  ReportCapture errors;
  // A copy of the pointer, because the first free cleared `block`. If the heap were handed this
  // memory again, glibc would stop the process.
  EXPECT_EQ(_ossMemFree(&copy, nullptr, 0, __FILE__, __LINE__), 0u);
  const std::string report = errors.Stop();
  const std::vector<std::string> expected = {"Freeing freed memory found at:",
                                             "Invalid block eye-catcher (0xDEAD055E) found at:",
                                             "Freeing freed memory found at:"};
  EXPECT_EQ(Reports(report), expected) << report;
}
#endif

TEST_F(MemoryTest, ForeignPointerIsReportedAndNotReleased) {
  // 64 bytes of 0x11 not obtained from the allocator. The data pointer at +32 keeps the header and
  // the mode tag it reads inside the buffer.
  alignas(16) unsigned char foreign[64];
  std::memset(foreign, 0x11, sizeof foreign);
  for (std::uint32_t mode : {OSSMEM_MODE_IDLE, OSSMEM_MODE_FULL}) {
    // The mode does not matter here: IDLE and FULL give the same two reports.
    ossMemSetDebug(0, mode, 2, 2);
    void* pointer = foreign + 32;
    ReportCapture errors;
    EXPECT_EQ(_ossMemFree(&pointer, nullptr, 0, __FILE__, __LINE__), 0u);
    const std::vector<std::string> expected = {"Invalid block eye-catcher (0x11111111) found at:",
                                               "Invalid pad type (0x11111111) found at:"};
    EXPECT_EQ(Reports(errors.Stop()), expected);
    EXPECT_EQ(pointer, nullptr);
    // Only the first byte is checked, as a sign that the free wrote nothing outside the block it
    // was given.
    EXPECT_EQ(foreign[0], 0x11) << "nothing written into foreign memory";
  }
  void* null = nullptr;
  ReportCapture errors;
  // A pointer holding null is reported and checks as size 0.
  EXPECT_EQ(_ossMemAllocCheck(&null, __FILE__, __LINE__, 0), 0u);
  EXPECT_EQ(Reports(errors.Stop()), std::vector<std::string>{"NULL pointer for memory allocation address found at:"});
}

// With OSSMEM_DEBUG_POISON_FREED, the marking step of a free overwrites the data with the poison
// byte and replaces the eye-catcher and the mode tag with their freed values. The block is zeroed
// first, so the poisoning is visible.
TEST_F(MemoryTest, FreedDataIsPoisonedWhenAsked) {
  ASSERT_EQ(ossMemSetDebug(OSSMEM_DEBUG_POISON_FREED, OSSMEM_MODE_LIGHT, 2, 2), 0u);
  void* block = nullptr;
  ASSERT_EQ(_ossMemAlloc(&block, nullptr, 24, OSSMEM_ALLOC_ZERO, __FILE__, __LINE__), 0u);
  auto* data = static_cast<unsigned char*>(block);
  void* raw = block;
  ASSERT_EQ(_ossMemAllocCheck(&raw, __FILE__, __LINE__, 1), 24u);
  // LIGHT's data offset is 32 whatever the pads are.
  EXPECT_EQ(raw, data - 32);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(data[i], OSSMEM_POISON_BYTE) << i;
  EXPECT_EQ(Word(data - 16), OSSMEM_EYE_FREED);
  EXPECT_EQ(Word(data - 20), OSSMEM_TAG_FREED);
  // Released by the test, because the marking step does not release the heap block.
  std::free(raw);
}

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

TEST_F(MemoryTest, ToggleRuleAfterTheFirstAllocation) {
  struct Case {
    std::uint32_t flags, mode, front, back;
    std::uint32_t result, modeAfter;
  };
  const Case cases[] = {
      {0, OSSMEM_MODE_NONE, 0, 0, ECF_MEM_CANNOT_TOGGLE_MEM_DEBUG_AFTER_ALLOC, OSSMEM_MODE_IDLE},
      {0x0B, OSSMEM_MODE_LIGHT, 2, 2, 0, OSSMEM_MODE_LIGHT},
      {0x0F, OSSMEM_MODE_FULL, 3, 1, 0, OSSMEM_MODE_FULL},
      {0x01, OSSMEM_MODE_NONE, 5, 6, ECF_MEM_CANNOT_TOGGLE_MEM_DEBUG_AFTER_ALLOC, OSSMEM_MODE_FULL},
      {0, OSSMEM_MODE_IDLE, 0, 0, 0, OSSMEM_MODE_IDLE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ossMemSetDebug(c.flags, c.mode, c.front, c.back), c.result) << std::hex << c.mode;
    const OSSMemDebugCB* cb = ossMemGetDebugCB();
    EXPECT_EQ(cb->mode, c.modeAfter);
    EXPECT_EQ(cb->flags, c.flags) << "flags are taken either way";
    EXPECT_EQ(cb->frontPads, c.front);
    EXPECT_EQ(cb->backPads, c.back);
    EXPECT_EQ(cb->allocationStarted, 1u);
  }
}

// status stays -1 if the spawn fails or the child does not exit normally. values holds the
// key=value lines of the child's standard output.
struct ChildResult {
  int status = -1;
  std::string out, err;
  std::map<std::string, std::string> values;
};

// Runs diag_memory_child with OSSEMEMDBG set to `value` (unset when null).
ChildResult RunChild(const std::vector<std::string>& arguments, const char* value) {
  // diag_memory_child is expected next to this test binary, found through the Linux /proc/self/exe
  // link.
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "diag_memory_child";
  TempDir outputs;
  const std::string outPath = outputs.path() + "/out", errPath = outputs.path() + "/err";
  std::vector<std::string> environment;
  // Any inherited OSSEMEMDBG is dropped (11 is the length of "OSSEMEMDBG="), so only `value`
  // decides the child's settings.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "OSSEMEMDBG=", 11) != 0) environment.push_back(*e);
  if (value != nullptr) environment.push_back(std::string("OSSEMEMDBG=") + value);
  std::vector<char*> envp, argv;
  // envp and argv point into these strings, which are not changed again before posix_spawn copies
  // them.
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string programText = program.string();
  argv.push_back(programText.data());
  std::vector<std::string> args = arguments;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output and error go to truncated files in the temporary directory, which
  // are read once it has exited.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ChildResult result;
  // If the spawn fails, status keeps -1, and reading files that were never created gives empty
  // text.
  if (posix_spawn(&pid, programText.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  std::istringstream lines(result.out);
  // Only lines containing '=' are kept. The split is at the first '=', so a value may contain '=';
  // a repeated key keeps its last value.
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) result.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return result;
}

// Uppercase hex with no padding, so 0 prints as "0x0", the form the child writes.
std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

struct SettingsCase {
  const char* what;
  const char* value;  // "%D" stands for the test's directory
  std::uint32_t mode, flags, front, back;
  bool ffdc;
  // Null marks an invalid setting.
  const char* levelText;  // in the appended log; null: invalid, usage text written
  bool usageFile;         // invalid with a directory: the usage text replaces the log
};

// No MemoryTest fixture here: each case runs in a fresh child process that has not yet allocated.
class MemorySettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// Every "%D" is replaced by a fresh directory, and its ossememdbg.log is seeded with one line.
// After running the child, the test compares what the child printed. A valid setting appends a
// block to the log. An invalid one with a usable directory replaces the log with usage text. In
// every other case the log is untouched.
TEST_P(MemorySettingsTest, OssememdbgSetsModeFlagsAndPads) {
  const SettingsCase& c = GetParam();
  TempDir dir;
  std::string value = c.value;
  for (std::size_t at; (at = value.find("%D")) != std::string::npos;) value.replace(at, 2, dir.path());
  const fs::path log = fs::path(dir.path()) / "ossememdbg.log";
  { std::ofstream(log) << "earlier contents\n"; }

  // The child reads OSSEMEMDBG at its first allocation and prints its settings as key=value lines.
  const ChildResult child = RunChild({"settings"}, value.c_str());
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  const std::map<std::string, std::string>& v = child.values;
  EXPECT_EQ(v.at("mode"), Hex(c.mode));
  EXPECT_EQ(v.at("flags"), Hex(c.flags));
  EXPECT_EQ(v.at("front"), std::to_string(c.front));
  EXPECT_EQ(v.at("back"), std::to_string(c.back));
  EXPECT_EQ(v.at("ffdc"), c.ffdc ? "1" : "0");
  // The control block is reported as present only in FULL.
  EXPECT_EQ(v.at("cb"), c.mode == OSSMEM_MODE_FULL ? "1" : "0");
  EXPECT_EQ(v.at("tag"), Hex(c.mode)) << "the first block is laid out in the mode chosen";
  EXPECT_EQ(v.at("free"), "0x0");
  EXPECT_EQ(child.err, "");

  const std::string logText = ReadFile(log);
  char pid[64];
  if (c.levelText != nullptr) {
    EXPECT_EQ(v.at("path"), dir.path());
    // The appended block is a PID in uppercase hex, the level exactly as it was written (its case
    // kept), the flags, and pads of 2.
    const std::regex appended(
        "earlier contents\nPID            = 0x[0-9A-F]+\n---------------------------------\nmode           = " +
        std::string(c.levelText) + "\nflags          = " + Hex(c.flags) + "\nFront pad size = 2\nBack pad size  = 2\n\n");
    EXPECT_TRUE(std::regex_match(logText, appended)) << logText;
  } else if (c.usageFile) {
    std::snprintf(pid, sizeof pid, "PID = 0x");
    // The file starts with the PID line, which shows the earlier contents were replaced. The
    // original value is captured.
    const std::regex usage(
        "PID = 0x[0-9A-F]+\n----------------------------------------------------\nOriginal Debug String is ([^\n]*)\n"
        "Invalid OSSEMEMDBG string detected.\n\nUsage : export OSSEMEMDBG=<PATH>,<LEVEL>\n"
        "   where <PATH> is the path to store ossememdbg.log\n"
        "         <LEVEL> is one of the OSSFULL, LIGHT, or IDLE\n\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(logText, match, usage)) << logText;
    // The log repeats the value after "%D" was substituted.
    EXPECT_EQ(match[1], value);
  } else {
    EXPECT_EQ(logText, "earlier contents\n");
  }
}

// FULL, full and Corruptions give FULL with 0x0F. LEAKS and all give 0x2F and enable FFDC. Any
// case of LIGHT gives 0x0B, and empty tokens between commas are skipped. Three tokens, IDLE, an
// over-long level or a missing comma give IDLE with usage text in the log. Only commas leaves no
// directory, so the log is untouched. A missing directory still chooses FULL but writes no log.
// The pads are 2 in every case. Names use the index, because gtest names allow only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, MemorySettingsTest,
    ::testing::Values(
        SettingsCase{"FULL", "%D,FULL", OSSMEM_MODE_FULL, 0x0F, 2, 2, false, "FULL", false},
        SettingsCase{"full", "%D,full", OSSMEM_MODE_FULL, 0x0F, 2, 2, false, "full", false},
        SettingsCase{"Corruptions", "%D,Corruptions", OSSMEM_MODE_FULL, 0x0F, 2, 2, false, "Corruptions", false},
        SettingsCase{"LEAKS", "%D,LEAKS", OSSMEM_MODE_FULL, 0x2F, 2, 2, true, "LEAKS", false},
        SettingsCase{"all", "%D,all", OSSMEM_MODE_FULL, 0x2F, 2, 2, true, "all", false},
        SettingsCase{"LiGhT", "%D,LiGhT", OSSMEM_MODE_LIGHT, 0x0B, 2, 2, false, "LiGhT", false},
        SettingsCase{"extra commas", ",,%D,,,light,", OSSMEM_MODE_LIGHT, 0x0B, 2, 2, false, "light", false},
        SettingsCase{"three tokens", "%D,LIGHT,more", OSSMEM_MODE_IDLE, 0, 2, 2, false, nullptr, true},
        SettingsCase{"unknown level", "%D,IDLE", OSSMEM_MODE_IDLE, 0, 2, 2, false, nullptr, true},
        SettingsCase{"level too long", "%D,LEAKSLEAKSLEAKSLEAKS", OSSMEM_MODE_IDLE, 0, 2, 2, false, nullptr, true},
        SettingsCase{"no comma", "%D", OSSMEM_MODE_IDLE, 0, 2, 2, false, nullptr, true},
        SettingsCase{"only commas", ",,,", OSSMEM_MODE_IDLE, 0, 2, 2, false, nullptr, false},
        SettingsCase{"missing directory", "%D/missing,FULL", OSSMEM_MODE_FULL, 0x0F, 2, 2, false, nullptr, false}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return "case" + std::to_string(info.index); });

// Without the variable the child runs in IDLE with no flags or pads, no directory and no control
// block.
TEST(MemorySettings, UnsetVariableGivesIdleWithoutPads) {
  const ChildResult child = RunChild({"settings"}, nullptr);
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_EQ(child.values.at("mode"), Hex(OSSMEM_MODE_IDLE));
  EXPECT_EQ(child.values.at("flags"), "0x0");
  EXPECT_EQ(child.values.at("front"), "0");
  EXPECT_EQ(child.values.at("back"), "0");
  EXPECT_EQ(child.values.at("path"), "");
  EXPECT_EQ(child.values.at("cb"), "0");
}

// In the child, NONE is accepted before the first allocation. A block still gets the usual header.
// The check returns 0xFFFFFFFF, switching on afterwards is refused, the mode stays 0, and the free
// succeeds.
TEST(MemorySettings, ModeNoneBeforeTheFirstAllocation) {
  const ChildResult child = RunChild({"none"}, nullptr);
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  const std::map<std::string, std::string>& v = child.values;
  EXPECT_EQ(v.at("setnone"), "0x0");
  EXPECT_EQ(v.at("alloc"), "0x0");
  EXPECT_EQ(v.at("eye"), Hex(OSSMEM_EYE_ALLOCATED));
  EXPECT_EQ(v.at("size"), "10");
  EXPECT_EQ(v.at("line"), "41");
  EXPECT_EQ(v.at("check"), "0xFFFFFFFF") << "-1 in mode NONE";
  EXPECT_EQ(v.at("seton"), Hex(ECF_MEM_CANNOT_TOGGLE_MEM_DEBUG_AFTER_ALLOC));
  EXPECT_EQ(v.at("mode"), "0x0");
  EXPECT_EQ(v.at("free"), "0x0");
  EXPECT_EQ(child.err, "");
}

// The child allocates in IDLE, is refused a switch to NONE (which still takes its flags and pads),
// then switches to LIGHT with flags 0x3. It frees the IDLE block without a report.
TEST(MemorySettings, SwitchingOffAfterTheFirstAllocationIsRefused) {
  const ChildResult child = RunChild({"toggle"}, nullptr);
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_EQ(child.values.at("setoff"), Hex(ECF_MEM_CANNOT_TOGGLE_MEM_DEBUG_AFTER_ALLOC));
  EXPECT_EQ(child.values.at("setlight"), "0x0");
  EXPECT_EQ(child.values.at("mode"), Hex(OSSMEM_MODE_LIGHT));
  EXPECT_EQ(child.values.at("flags"), "0x3");
  EXPECT_EQ(child.values.at("free"), "0x0");
  EXPECT_EQ(child.err, "") << "the IDLE block is freed by its own layout under LIGHT";
  // The toggle's own output, before LIGHT was chosen: mode kept, flags and pads taken.
  EXPECT_NE(child.out.find("setoff=0x90000079\nmode=0x1D1EC0DE\nflags=0x0\nfront=0\nback=0\n"), std::string::npos)
      << child.out;
}

// A request the heap refuses: the system error handler's record under the allocator's own id, the
// failed call, probe 40, the whole total asked of the heap as a 64-bit item and the flags. The
// layouts add to a 32-bit size, so near 4 GiB the total needs more than 32 bits.
struct HeapFailureCase {
  const char* name;
  std::uint32_t size;
  bool full;  // FULL mode with 2 and 2 pads, else IDLE
};
// Makes gtest print a case by its name rather than as raw bytes.
void PrintTo(const HeapFailureCase& c, std::ostream* os) { *os << c.name; }


class MemoryHeapFailureTest : public ::testing::TestWithParam<HeapFailureCase> {};

// The child runs in a limited address space, so these requests fail inside malloc. The test checks
// the error code, that the pointer is untouched, the lines of the logged record, the whole total
// as a 64-bit item, and the flags 0x2.
TEST_P(MemoryHeapFailureTest, IsLoggedWithTheWholeSizeAndMapped) {
#if defined(TARN_TEST_ASAN) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's heap does not live within a limited address space";
#endif
  const HeapFailureCase& c = GetParam();
  const std::vector<std::string> arguments = c.full ? std::vector<std::string>{"nomemory", std::to_string(c.size), "full"}
                                                    : std::vector<std::string>{"nomemory", std::to_string(c.size)};
  const ChildResult child = RunChild(arguments, nullptr);
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_EQ(child.values.at("alloc"), Hex(ECF_NO_MEMORY));
  EXPECT_EQ(child.values.at("untouched"), "1");
  EXPECT_NE(child.err.find("FUNCTION: OSS, OSSE, ossMemAlloc, probe:40\r\n"), std::string::npos) << child.err;
  EXPECT_NE(child.err.find("CALLED  : OS, -, malloc"), std::string::npos) << child.err;
  EXPECT_NE(child.err.find("OSERR: ERROR_OUTOFMEMORY (8)\r\n"), std::string::npos) << child.err;
  // The same formula the allocator uses. In IDLE: 0xFFFFFF00+32 = 0xFFFFFF20 still fits in 32
  // bits, while 0xFFFFFFF0+32 = 0x100000010 needs 33.
  const std::uint64_t total = c.full ? ossMemHeapSize(OSSMEM_MODE_FULL, c.size, 2, 2)
                                     : ossMemHeapSize(OSSMEM_MODE_IDLE, c.size, 0, 0);
  EXPECT_NE(child.err.find("Uint64, 8 bytes\r\n" + std::to_string(total) + "\r\n"), std::string::npos)
      << total << "\n" << child.err;
  EXPECT_NE(child.err.find("Hex, 4 bytes\r\n0x2\r\n"), std::string::npos) << child.err;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MemoryHeapFailureTest,
    ::testing::Values(HeapFailureCase{"IdleTotalWithin32Bits", 0xFFFFFF00u, false},  // 0xFFFFFF20
                      HeapFailureCase{"IdleTotalPast4GiB", 0xFFFFFFF0u, false},      // 0x1'00000010
                      HeapFailureCase{"FullLargestRequest", 0xFFFFFFFFu, true}),     // 0x1'00000000 + 128
    [](const ::testing::TestParamInfo<HeapFailureCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Leak reports
// ---------------------------------------------------------------------------------------------

struct ChildBlock {
  std::string address;
  std::string size, line;
};

// Parses the child's block0..block2 lines as "address size line". at() throws if a key is missing,
// which fails the test.
std::vector<ChildBlock> BlocksOf(const ChildResult& child) {
  std::vector<ChildBlock> blocks;
  for (const char* key : {"block0", "block1", "block2"}) {
    std::istringstream in(child.values.at(key));
    ChildBlock block;
    in >> block.address >> block.size >> block.line;
    blocks.push_back(block);
  }
  return blocks;
}

// The header's address of a block whose data lies at `data` ("0x..." from %p).
std::uintptr_t HeaderOf(const std::string& data) { return std::stoull(data, nullptr, 16) - 16; }

// The LEAKS level writes one file named pid.tid.mem_leaks.txt. It holds the long heading with the
// directory in the command, the legend, and blocks 2 then 0 (newest first), each listed by its
// header address. block1 is absent from the list.
TEST(MemoryLeakReport, LeaksLevelWritesTheLongReportOfTheTwoLiveBlocks) {
  TempDir dir;
  const ChildResult child = RunChild({"leaks", "file"}, (dir.path() + ",LEAKS").c_str());
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_EQ(child.err, "");
  const std::vector<ChildBlock> blocks = BlocksOf(child);

  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().string().ends_with(".mem_leaks.txt")) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::regex_match(reports[0].filename().string(), std::regex("[0-9]+\\.[0-9]+\\.mem_leaks\\.txt")));

  // The heading and the block list are framed by lines of 76 characters.
  const std::string stars(76, '*'), equals(76, '=');
  char expected[4096];
  std::snprintf(expected, sizeof expected,
                "%s\nTarn Support and Development can generate a report of possible memory leaks\nusing the following "
                "command from any uselvl'd build:\nperl -S tarnreportleaks -path %s\n\n"
                "To display all available options, run \"perl -S tarnreportleaks -help\"\n%s\n"
                "Legend:\n-------\nAddr - block address\nCode - block eye-catcher with flags\nSize - size of the block\n"
                "Line - line of code in a file\nFile - file name\n%s\nOSSe Unfreed Memory Blocks :\n%s\n"
                "Addr: %08lx Code: 0x7a4055e0 Size: %s Line: %s File: memory_child.cpp\n"
                "Addr: %08lx Code: 0x7a4055e0 Size: %s Line: %s File: memory_child.cpp\n%s\n",
                stars.c_str(), dir.path().c_str(), stars.c_str(), equals.c_str(), equals.c_str(),
                static_cast<unsigned long>(HeaderOf(blocks[2].address)), blocks[2].size.c_str(), blocks[2].line.c_str(),
                static_cast<unsigned long>(HeaderOf(blocks[0].address)), blocks[0].size.c_str(), blocks[0].line.c_str(),
                equals.c_str());
  EXPECT_EQ(ReadFile(reports[0]), expected);
  EXPECT_EQ(blocks[0].size, "10");
  EXPECT_EQ(blocks[2].size, "3000");
}

// The FULL level writes the short form to the thread's .mem file: only the block heading and the
// same two lines, newest first.
TEST(MemoryLeakReport, FullLevelWritesTheShortReport) {
  TempDir dir;
  const ChildResult child = RunChild({"leaks", "file"}, (dir.path() + ",FULL").c_str());
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  const std::vector<ChildBlock> blocks = BlocksOf(child);
  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().extension() == ".mem") reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::regex_match(reports[0].filename().string(), std::regex("p[0-9]+t[0-9]+\\.mem")));
  char expected[1024];
  std::snprintf(expected, sizeof expected,
                "%s\nOSSe Unfreed Memory Blocks :\n%s\nAddr: %08lx Code: 0x7a4055e0 Size: 3000 Line: %s File: "
                "memory_child.cpp\nAddr: %08lx Code: 0x7a4055e0 Size: 10 Line: %s File: memory_child.cpp\n%s\n",
                std::string(76, '*').c_str(), std::string(76, '=').c_str(),
                static_cast<unsigned long>(HeaderOf(blocks[2].address)), blocks[2].line.c_str(),
                static_cast<unsigned long>(HeaderOf(blocks[0].address)), blocks[0].line.c_str(),
                std::string(76, '=').c_str());
  EXPECT_EQ(ReadFile(reports[0]), expected);
}

// When the report file cannot be opened, or the child asked for standard output, the blocks are
// printed after the child's block2 line in the "Address: %p" form. Only the short form puts its
// heading first. The directory must contain nothing but the settings log afterwards.
TEST(MemoryLeakReport, BlocksGoToStandardOutputWhenTheFileCannotBeOpened) {
  TempDir dir;
  struct Case {
    std::string value;
    std::vector<std::string> arguments;
    bool heading;
  };
  const Case cases[] = {
      {dir.path() + "/missing,FULL", {"leaks", "file"}, true},   // short form: its heading first
      {dir.path() + "/missing,LEAKS", {"leaks", "file"}, false},  // long form: no heading
      {dir.path() + ",FULL", {"leaks", "out"}, false},            // not asked for a file
  };
  for (const Case& c : cases) {
    const ChildResult child = RunChild(c.arguments, c.value.c_str());
    ASSERT_EQ(child.status, 0) << child.out << child.err;
    const std::vector<ChildBlock> blocks = BlocksOf(child);
    std::string expected;
    if (c.heading) expected += std::string(76, '*') + "\nOSSe Unfreed Memory Blocks :\n" + std::string(76, '=') + "\n";
    for (int i : {2, 0}) {
      char line[256];
      std::snprintf(line, sizeof line, "Address: %p Size: %s Line: %s File: memory_child.cpp\n",
                    reinterpret_cast<void*>(HeaderOf(blocks[i].address)), blocks[i].size.c_str(), blocks[i].line.c_str());
      expected += line;
    }
    const std::size_t start = child.out.find("block2=");
    ASSERT_NE(start, std::string::npos);
    // Everything after the block2 line must be exactly the expected list.
    EXPECT_EQ(child.out.substr(child.out.find('\n', start) + 1), expected) << c.value;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename(), "ossememdbg.log") << "no report file: " << c.value;
  }
}

// The dump flag is served by the next allocation, before that allocation is made, and is then
// cleared. Its report checks each live block, so the damaged slack byte of b.cpp is reported into
// the same thread file. Blocks are listed newest first. Then ossMemAllocList(true) with
// OSSMEM_DEBUG_LONG_REPORT appends the long form, which by then includes c.cpp. An empty list, and
// IDLE mode, write nothing.
TEST_F(MemoryTest, ReportChecksEachLiveBlockAndServesTheDumpRequest) {
  TempDir dir;
  std::snprintf(g_szMemDebugLogPath, sizeof g_szMemDebugLogPath, "%s", dir.path().c_str());
  ASSERT_EQ(ossMemSetDebug(0, OSSMEM_MODE_FULL, 2, 2), 0u);
  void* sound = nullptr;
  void* damaged = nullptr;
  ASSERT_EQ(_ossMemAlloc(&sound, nullptr, 10, 0, "a.cpp", 1), 0u);
  ASSERT_EQ(_ossMemAlloc(&damaged, nullptr, 10, 0, "b.cpp", 2), 0u);
  // Byte 10 is slack that holds the fill byte, so writing 0 there makes the block corrupt.
  static_cast<unsigned char*>(damaged)[10] = 0;

  FdCapture errors(2);
  g_bDumpMemAllocListFlag = 1;
  void* trigger = nullptr;
  ASSERT_EQ(_ossMemAlloc(&trigger, nullptr, 10, 0, "c.cpp", 3), 0u);
  EXPECT_EQ(g_bDumpMemAllocListFlag, 0);
  EXPECT_EQ(errors.Stop(), "");

  // The corruption found by the report goes to the same per-thread file as the report.
  const std::string text = ReadFile(fs::path(dir.path()) / ThreadFile());
  EXPECT_EQ(Reports(text), std::vector<std::string>{"Back Uint8 memory pad corruption found at:"}) << text;
  EXPECT_NE(text.find("osse/diag/memory.cpp\r\nLine       = "), std::string::npos)
      << "the report names its own source, not the block's: " << text;
  EXPECT_NE(text.find("Size: 10 Line: 2 File: b.cpp\nAddr: "), std::string::npos) << text;
  EXPECT_NE(text.find("Size: 10 Line: 1 File: a.cpp\n===="), std::string::npos) << text;
  EXPECT_EQ(text.find("c.cpp"), std::string::npos) << "the request is served before the allocation";

  // Long form by flag 0x20, appended to its own file.
  ASSERT_EQ(ossMemSetDebug(OSSMEM_DEBUG_LONG_REPORT, OSSMEM_MODE_FULL, 2, 2), 0u);
  EXPECT_EQ(ossMemAllocList(true), 0u);
  char name[128];
  std::snprintf(name, sizeof name, "%d.%d.mem_leaks.txt", static_cast<int>(getpid()), static_cast<int>(gettid()));
  const std::string longText = ReadFile(fs::path(dir.path()) / name);
  EXPECT_NE(longText.find("Legend:\n"), std::string::npos);
  EXPECT_NE(longText.find("File: c.cpp\n"), std::string::npos);

  // Restoring the fill byte lets the damaged block free without a report.
  static_cast<unsigned char*>(damaged)[10] = OSSMEM_FILL_BYTE;
  for (void** block : {&sound, &damaged, &trigger}) ASSERT_EQ(_ossMemFree(block, nullptr, 0, __FILE__, __LINE__), 0u);
  // Cleared so that later tests write no reports into this directory, which is removed when it
  // goes out of scope.
  g_szMemDebugLogPath[0] = '\0';
  EXPECT_EQ(ossMemGetDebugCB()->listHead, nullptr);
  // An empty list, or another mode, writes nothing.
  FdCapture out(1);
  EXPECT_EQ(ossMemAllocList(false), 0u);
  ossMemSetDebug(0, OSSMEM_MODE_IDLE, 0, 0);
  void* idle = nullptr;
  ASSERT_EQ(_ossMemAlloc(&idle, nullptr, 10, 0, __FILE__, __LINE__), 0u);
  EXPECT_EQ(ossMemAllocList(false), 0u);
  ASSERT_EQ(_ossMemFree(&idle, nullptr, 0, __FILE__, __LINE__), 0u);
  EXPECT_EQ(out.Stop(), "");
}

TEST_F(MemoryTest, FfdcFlagNeedsADirectory) {
  // The answer is true only when the FFDC flag is set and the directory path is not empty.
  EXPECT_FALSE(ossMemIsMemFFDCAndOSSeMemDebugPathSet());
  ossMemSetMemFFDCEnabledFlag();
  EXPECT_EQ(g_bIsMemoryFFDCEnabledFlag, 1);
  EXPECT_FALSE(ossMemIsMemFFDCAndOSSeMemDebugPathSet());
  std::snprintf(g_szMemDebugLogPath, sizeof g_szMemDebugLogPath, "/tmp");
  EXPECT_TRUE(ossMemIsMemFFDCAndOSSeMemDebugPathSet());
  g_szMemDebugLogPath[0] = '\0';
  // Both globals are reset, so no later test in this process sees FFDC enabled.
  g_bIsMemoryFFDCEnabledFlag = 0;
}

// ---------------------------------------------------------------------------------------------
// Trace points
// ---------------------------------------------------------------------------------------------

TEST_F(MemoryTest, ColdWaysAndFailuresAreTraced) {
  // Only points from these five functions are collected, in the order they are emitted.
  tarn::test::PointCollector points({ECF_FN__ossMemAlloc, ECF_FN__ossMemFree, ECF_FN_ossMemSetDebug,
                                     ECF_FN__ossMemAllocCheck, ECF_FN_ossMemAllocList});
  tarn::test::TraceBlock block;
  block.options().flags = GTRACE_FLAG_CALLBACK;
  ASSERT_EQ(block.start(&tarn::test::PointCollector::callback), 0u);
  ReportCapture errors;
  void* sound = nullptr;
  // A sound allocation emits no point; the failing ways and the set, check and list calls do.
  EXPECT_EQ(_ossMemAlloc(&sound, nullptr, 16, 0, __FILE__, __LINE__), 0u);  // the short way: no points
  void* refused = nullptr;
  EXPECT_EQ(_ossMemAlloc(&refused, nullptr, 0, 0, __FILE__, __LINE__), ECF_INVALID_PARAMETER);
  EXPECT_EQ(_ossMemFree(nullptr, nullptr, 0, __FILE__, __LINE__), ECF_INVALID_PARAMETER);
  void* null = nullptr;
  EXPECT_EQ(_ossMemFree(&null, nullptr, 0, __FILE__, __LINE__), ECF_MEM_NULL_POINTER);
  EXPECT_EQ(ossMemSetDebug(0, OSSMEM_MODE_NONE, 0, 0), ECF_MEM_CANNOT_TOGGLE_MEM_DEBUG_AFTER_ALLOC);
  EXPECT_EQ(_ossMemAllocCheck(&sound, __FILE__, __LINE__, 0), 16u);
  EXPECT_EQ(ossMemAllocList(false), 0u);
  EXPECT_EQ(_ossMemFree(&sound, nullptr, 0, __FILE__, __LINE__), 0u);
  // Detached before the captures stop, so their own work emits no points.
  gtraceDetach();
  errors.Stop();
  // Errors carry their probe numbers. SetDebug, AllocCheck and AllocList emit entry and exit, the
  // exit carrying the result (16 for the check). The final sound free emits nothing.
  const std::vector<tarn::test::SeenPoint> expected = {
      {GTRACE_REC_ERROR, ECF_FN__ossMemAlloc, 10, 0},
      {GTRACE_REC_ERROR, ECF_FN__ossMemFree, 10, 0},
      {GTRACE_REC_ERROR, ECF_FN__ossMemFree, 20, 0},
      {GTRACE_REC_ENTRY, ECF_FN_ossMemSetDebug, 0, 0},
      {GTRACE_REC_ERROR, ECF_FN_ossMemSetDebug, 10, 0},
      {GTRACE_REC_EXIT, ECF_FN_ossMemSetDebug, 0, ECF_MEM_CANNOT_TOGGLE_MEM_DEBUG_AFTER_ALLOC},
      {GTRACE_REC_ENTRY, ECF_FN__ossMemAllocCheck, 0, 0},
      {GTRACE_REC_EXIT, ECF_FN__ossMemAllocCheck, 0, 16u},
      {GTRACE_REC_ENTRY, ECF_FN_ossMemAllocList, 0, 0},
      {GTRACE_REC_EXIT, ECF_FN_ossMemAllocList, 0, 0u},
  };
  EXPECT_EQ(points.points(), expected);
}

// ---------------------------------------------------------------------------------------------
// The thread cache of freed IDLE blocks
// ---------------------------------------------------------------------------------------------

class MemoryCacheTest : public MemoryTest {
 protected:
  // The cache is emptied on both sides of each test, so cached blocks never leak between tests.
  void SetUp() override {
    MemoryTest::SetUp();
    ossMemTrimThreadCache();
  }
  void TearDown() override {
    ossMemTrimThreadCache();
    MemoryTest::TearDown();
  }
  // Uses EXPECT because gtest's ASSERT can only be used in functions returning void.
  static void* Allocate(std::uint32_t size, std::uint32_t allocFlags = 0) {
    void* block = nullptr;
    EXPECT_EQ(_ossMemAlloc(&block, nullptr, size, allocFlags, __FILE__, __LINE__), 0u);
    return block;
  }
  // Takes the pointer by value, so the caller's variable is not cleared by the free.
  static void Free(void* block) { EXPECT_EQ(_ossMemFree(&block, nullptr, 0, __FILE__, __LINE__), 0u); }
};

// An IDLE block occupies 32 bytes plus its size rounded up to 8: 64 and 57 both give 96, 1 and 8
// both give 40, 256 gives 288, and 65 gives 104. A freed block serves the next allocation only
// when the heap size is the same and zeroing is not asked for. 257 is not cached, and neither are
// LIGHT blocks.
TEST_F(MemoryCacheTest, FreedSmallBlockServesTheNextAllocationOfItsHeapSize) {
  struct Case {
    const char* what;
    std::uint32_t mode, freed, next, nextFlags;
    std::uint64_t cached;  // heap bytes in the cache after the free
    bool reused;
  };
  const Case cases[] = {
      {"same size", OSSMEM_MODE_IDLE, 64, 64, 0, 96, true},
      {"same padded size", OSSMEM_MODE_IDLE, 64, 57, 0, 96, true},
      {"smallest", OSSMEM_MODE_IDLE, 1, 8, 0, 40, true},
      {"largest cached", OSSMEM_MODE_IDLE, 256, 256, 0, 288, true},
      {"next heap size", OSSMEM_MODE_IDLE, 64, 65, 0, 96, false},
      {"zeroed block is made anew", OSSMEM_MODE_IDLE, 64, 64, OSSMEM_ALLOC_ZERO, 96, false},
      {"too large to cache", OSSMEM_MODE_IDLE, 257, 257, 0, 0, false},
      {"LIGHT blocks are not cached", OSSMEM_MODE_LIGHT, 64, 64, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ossMemSetDebug(0, c.mode, 0, 0), 0u);
    void* freed = Allocate(c.freed);
    // A recognisable pattern, which would show if a block taken back were not rebuilt.
    std::memset(freed, 0x5A, c.freed);
    Free(freed);
    // The LIGHT case needs IDLE here, because only IDLE blocks are taken from the cache.
    ossMemSetDebug(0, OSSMEM_MODE_IDLE, 0, 0);
    void* next = Allocate(c.next, c.nextFlags);
    // Addresses are compared only when something was cached. Otherwise the heap might hand back
    // the same address by itself.
    if (c.cached != 0) {
      EXPECT_EQ(next == freed, c.reused);
    }
    // The block taken back is a sound new block.
    auto* data = static_cast<unsigned char*>(next);
    EXPECT_EQ(Word(data - 16), OSSMEM_EYE_ALLOCATED);
    EXPECT_EQ(Word(data - 12), c.next);
    EXPECT_EQ(Word(data - 20), OSSMEM_MODE_IDLE);
    // The IDLE prefix is written anew: zero, zero and the new size.
    EXPECT_EQ(Word(data - 32), 0u);
    EXPECT_EQ(Word(data - 28), 0u);
    EXPECT_EQ(Word(data - 24), c.next);
    if ((c.nextFlags & OSSMEM_ALLOC_ZERO) != 0) {
      for (std::uint32_t i = 0; i < c.next; ++i) ASSERT_EQ(data[i], 0) << i;
    }
    // Trim returns the bytes it released. A reused block has left the cache; any other cached
    // block is still there.
    EXPECT_EQ(ossMemTrimThreadCache(), c.reused ? 0 : c.cached);
    ReportCapture errors;
    Free(next);
    EXPECT_EQ(errors.Stop(), "");
    // Empties the cache before the next case, whose expectations assume an empty cache.
    ossMemTrimThreadCache();
  }
}

// The first free caches the block. The second is reported three times and does not cache it again,
// so two allocations of 64 bytes get two different blocks.
TEST_F(MemoryCacheTest, CachedBlockFreedTwiceIsReportedAndCachedOnce) {
  void* block = Allocate(64);
  void* copy = block;
  Free(block);
  ReportCapture errors;
  EXPECT_EQ(_ossMemFree(&copy, nullptr, 0, __FILE__, __LINE__), 0u);
  const std::vector<std::string> expected = {"Freeing freed memory found at:",
                                             "Invalid block eye-catcher (0xDEAD055E) found at:",
                                             "Freeing freed memory found at:"};
  EXPECT_EQ(Reports(errors.Stop()), expected);
  void* first = Allocate(64);
  void* second = Allocate(64);
  EXPECT_EQ(first, block);
  EXPECT_NE(second, block) << "the block was handed out once";
  Free(first);
  Free(second);
}

TEST_F(MemoryCacheTest, BlockWhoseSizesDisagreeGoesToTheHeap) {
  // A header size that no longer matches the prefix's could hand the block out again for the
  // wrong size: such a block is released to the heap, not cached.
  void* block = Allocate(64);
  auto* data = static_cast<unsigned char*>(block);
  const std::uint32_t other = 200;
  // Overwrites the header size at data-12 with 200, while the prefix still says 64.
  std::memcpy(data - 12, &other, sizeof other);
  Free(block);
  // Nothing was cached, so there is nothing to trim.
  EXPECT_EQ(ossMemTrimThreadCache(), 0u);
}

TEST_F(MemoryCacheTest, ThreadKeepsAtMost32KiB) {
  std::vector<void*> blocks(1000);
  for (void*& block : blocks) block = Allocate(64);
  for (void* block : blocks) Free(block);
  // Each 64-byte block occupies 96 bytes, so the 32768-byte bound holds 341 of them, 32736 bytes.
  // Everything beyond that went to the heap.
  EXPECT_EQ(ossMemTrimThreadCache(), 32768 / 96 * 96);
  EXPECT_EQ(ossMemTrimThreadCache(), 0u);
}

TEST_F(MemoryCacheTest, EndingThreadHandsItsCacheBack) {
  // 28800 bytes, below the 32768-byte bound.
  constexpr int kBlocks = 300;  // 300 * 96 bytes: below the bound, all cached
  const std::size_t before = HeapInUse();
  std::size_t held = 0;
  std::thread([&] {
    std::vector<void*> blocks(kBlocks);
    for (void*& block : blocks) block = Allocate(64);
    for (void* block : blocks) Free(block);
    // Measured inside the thread after its frees, while its cache still holds all the blocks.
    held = HeapInUse();
  }).join();
  EXPECT_GE(held, before + kBlocks * 96) << "the thread's cache held its blocks";
  // After the thread ends, usage falls below even half of what its cache held.
  EXPECT_LT(HeapInUse(), before + kBlocks * 96 / 2) << "and handed them back when it ended";
}

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------

TEST_F(MemoryTest, ThreadsAllocateAndFreeWithTheFullListIntact) {
  // Starts in FULL with flags 0x0F and 2 and 2 pads. The switcher then changes mode and pad counts
  // while the workers run.
  ASSERT_EQ(ossMemSetDebug(0x0F, OSSMEM_MODE_FULL, 2, 2), 0u);
  // Four threads of 2000 rounds each, each thread keeping 25 blocks at the end for the list check.
  constexpr int kThreads = 4, kRounds = 2000, kKept = 25;
  std::vector<std::vector<void*>> kept(kThreads);
  ReportCapture errors;
  std::atomic<bool> stop{false};
  // Switching between the on-modes meanwhile: every block stays checkable by its own layout.
  std::thread switcher([&] {
    const std::uint32_t modes[] = {OSSMEM_MODE_FULL, OSSMEM_MODE_LIGHT, OSSMEM_MODE_IDLE};
    // Front pads cycle through 1 to 3 and back pads through 0 and 1, so blocks of the same mode
    // are laid out differently.
    for (unsigned i = 0; !stop.load(); ++i) ossMemSetDebug(0x0F, modes[i % 3], 1 + i % 3, i % 2);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> live;
      for (int i = 0; i < kRounds; ++i) {
        void* block = nullptr;
        // Sizes from 1 to 300 and the round as the line. A failed allocation is skipped, so only
        // blocks actually obtained are tracked.
        if (_ossMemAlloc(&block, nullptr, 1 + (i * 37 + t) % 300, 0, "threads.cpp", i) != 0) continue;
        live.push_back(block);
        // Once nine blocks are live, one chosen by the round is freed. The free does not change
        // the vector's size, so both uses of the index agree.
        if (live.size() > 8) {
          _ossMemFree(&live[i % live.size()], nullptr, 0, __FILE__, __LINE__);
          live.erase(live.begin() + static_cast<long>(i % live.size()));
        }
      }
      while (live.size() > kKept) {
        _ossMemFree(&live.back(), nullptr, 0, __FILE__, __LINE__);
        live.pop_back();
      }
      // Each thread writes only its own element, so no lock is needed.
      kept[t] = live;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Set only after every worker has joined, so the modes keep changing for the whole run.
  stop = true;
  switcher.join();
  ossMemSetDebug(0x0F, OSSMEM_MODE_FULL, 2, 2);

  // Every FULL block still alive is on the list once, with consistent links.
  std::size_t fullBlocks = 0;
  for (const auto& live : kept)
    for (void* block : live) fullBlocks += Word(static_cast<unsigned char*>(block) - 20) == OSSMEM_MODE_FULL;
  std::size_t listed = 0;
  const OSSMemListNode* previous = nullptr;
  // Each node's prev must be the node visited just before it, and each node must carry the FULL
  // tag.
  for (const OSSMemListNode* node = ossMemGetDebugCB()->listHead; node != nullptr; node = node->next) {
    EXPECT_EQ(node->prev, previous);
    EXPECT_EQ(node->modeTag, OSSMEM_MODE_FULL);
    previous = node;
    ++listed;
  }
  EXPECT_EQ(listed, fullBlocks);
  for (auto& live : kept)
    for (void*& block : live) EXPECT_EQ(_ossMemFree(&block, nullptr, 0, __FILE__, __LINE__), 0u);
  // Freeing every kept block empties the list, and no report was written along the way.
  EXPECT_EQ(ossMemGetDebugCB()->listHead, nullptr);
  EXPECT_EQ(errors.Stop(), "");
}

}  // namespace
