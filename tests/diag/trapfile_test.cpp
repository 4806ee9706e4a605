// OSSTrapFile: each section alone and all together, the header's rewrite after the module records,
// the memory dump written once per file, the XML prolog, and a writer used before it is ready.
// The files are read back with the tool's reader, so the writer and the reader agree on the layout.
#include <gtest/gtest.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "osse/diag/assert.h"
#include "osse/diag/trapfile.h"
#include "test_root.h"
#include "tools/tarntrap/trapreader.h"

// EnvironmentSize walks this array up to its null entry, so it measures the same entries the
// writer sees.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarn::tools::trap::ReadTrapFile;
using tarn::tools::trap::TrapContents;

// An unopened stream yields an empty vector, so a missing file shows up as size 0 rather than as
// an error.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates or creates, so the file holds exactly the text afterwards; the text is written byte
// for byte, embedded zeros included.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Reads four bytes in host order through memcpy, which avoids a misaligned load; the caller must
// keep at + 4 within the data.
std::uint32_t U32At(const std::vector<std::uint8_t>& data, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, data.data() + at, sizeof value);
  return value;
}

// The bytes the environment section takes for the current environment.
std::size_t EnvironmentSize() {
  // The trailer is a 4-byte length followed by the marker; each entry then adds a 4-byte length
  // plus its text without the terminator, so "A=1" adds 7.
  std::size_t size = 4 + OSS_TRAP_ENV_MARKER_LENGTH;
  for (char** entry = environ; *entry != nullptr; ++entry) size += 4 + std::strlen(*entry);
  return size;
}

// Each test gets a fresh temporary root, a context captured in SetUp and a made-up SIGSEGV, so
// register and signal sections can be compared with known values.
class TrapFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blanks, quotes, '*' and '?' in the name make the file calls use the name as given.
    path_ = root_.path() + "/trap file with blanks \"and quotes\" *?.trp";
    // The captured registers are what the register section, the saved stack address and the first
    // frame are checked against.
    ASSERT_EQ(getcontext(&context_), 0);
    // siginfo_t holds a union, so it is zeroed before the three fields are set.
    std::memset(&info_, 0, sizeof info_);
    info_.si_signo = SIGSEGV;
    info_.si_code = SEGV_MAPERR;
    // The all-sections test reads this fault address back from the signal section.
    info_.si_addr = reinterpret_cast<void*>(0x10);
  }
  // Opens the file (created or replaced) and initialises the writer with the test's signal.
  void Begin(OSSTrapFile& trap) {
    // Removes any leftover, so MODE_OPEN_ALWAYS creates a new file and offsets start at 0.
    std::remove(path_.c_str());
    ASSERT_EQ(trap.open(path_.c_str(), OSSPrimitiveFileOp::MODE_READWRITE | OSSPrimitiveFileOp::MODE_OPEN_ALWAYS), 0u);
    // A thread id of 0 makes the header take the calling thread's id, as the header test checks
    // against gettid; a nonzero id is kept as given.
    trap.initialize(0, &info_, &context_, nullptr);
    // The limit must be set after initialize for the memory section to stay bounded.
    trap.setMemoryDumpLimit(16u << 20);  // a sanitizer's shadow would otherwise fill the default
  }

  tarn::test::TempPlatformRoot root_;
  std::string path_;
  ucontext_t context_ {};
  siginfo_t info_ {};
};

TEST_F(TrapFileTest, HeaderAloneIs392BytesWithItsEyeCatcherAndTheCallersIds) {
  OSSTrapFile trap;
  Begin(trap);
  trap.dump(OSS_TRAP_DUMP_HEADER, 0, &info_, &context_);
  trap.close();
  const auto data = ReadAll(path_);
  // With the header flag alone, the file is exactly one OSSTrapHeader.
  ASSERT_EQ(data.size(), sizeof(OSSTrapHeader));
  EXPECT_EQ(std::string(data.begin(), data.begin() + 8), "*TPHDR64");
  OSSTrapHeader header;
  std::memcpy(&header, data.data(), sizeof header);
  EXPECT_EQ(header.processId, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(header.threadId, static_cast<std::uint32_t>(gettid()));
  // The header flag is not counted among the sections, so a header-only file reports 0.
  EXPECT_EQ(header.sections, 0u);
  const std::uint32_t expected = OSS_TRAP_HAS_SIGNAL | OSS_TRAP_HAS_REGISTERS | OSS_TRAP_HAS_CONTROL | OSS_TRAP_STACK_SAVED;
  EXPECT_EQ(header.flags & expected, expected);
  EXPECT_EQ(header.savedStackCount, OSS_TRAP_SAVED_STACK_MAX);
  // The saved stack starts 32 bytes below the context's stack pointer.
  EXPECT_EQ(header.savedStackAddress, static_cast<std::uint64_t>(context_.uc_mcontext.gregs[REG_RSP]) - 32);
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string program = self;
  // A path too long for the field keeps its tail: with a size of 256, a 300-character path would
  // keep its last 255 characters plus the terminator.
  EXPECT_EQ(std::string(header.executablePath),
            program.size() < OSS_TRAP_PATH_SIZE ? program : program.substr(program.size() - (OSS_TRAP_PATH_SIZE - 1)));
  EXPECT_GE(header.localTime.year, 2024);
  EXPECT_TRUE(header.localTime.month >= 1 && header.localTime.month <= 12);
}

TEST_F(TrapFileTest, WithoutSignalOrContextTheHeaderClaimsNeither) {
  OSSTrapFile trap;
  std::remove(path_.c_str());
  ASSERT_EQ(trap.open(path_.c_str(), OSSPrimitiveFileOp::MODE_READWRITE | OSSPrimitiveFileOp::MODE_OPEN_ALWAYS), 0u);
  // With neither signal nor context there is nothing to save, so the flags and the saved stack
  // count stay clear, while the explicit thread id is used as it stands.
  trap.initialize(4242, nullptr, nullptr, nullptr);
  EXPECT_EQ(trap.header().flags & (OSS_TRAP_HAS_SIGNAL | OSS_TRAP_HAS_REGISTERS | OSS_TRAP_HAS_CONTROL |
                                   OSS_TRAP_STACK_SAVED),
            0u);
  EXPECT_EQ(trap.header().threadId, 4242u);
  EXPECT_EQ(trap.header().savedStackCount, 0u);
}

// One case of the section table: the dump flag, whether its size is known in advance (then its
// bytes after the header), and what the reader must find.
struct SectionCase {
  const char* name;
  std::uint32_t flags;
  // For these sections the test checks only that the reader finds them, not their length.
  std::size_t (*size)();  // null: the size depends on the process (modules, stack, memory)
  // Points at the flag in TrapContents that the reader sets when it meets this section.
  bool TrapContents::*found;
};

// 156 and 64 are the sizes the all-sections test reads back as version.size and
// memoryStatus.length.
const SectionCase kSections[] = {
    {"SystemInfo", OSS_TRAP_DUMP_SYSTEM_INFO, [] { return std::size_t{48 + 156 + 64}; }, &TrapContents::hasSystem},
    {"Environment", OSS_TRAP_DUMP_ENVIRONMENT, EnvironmentSize, &TrapContents::hasEnvironment},
    {"Signal", OSS_TRAP_DUMP_SIGNAL, [] { return sizeof(OSSTrapSignalInfo); }, &TrapContents::hasSignal},
    {"Registers", OSS_TRAP_DUMP_REGISTERS, [] { return sizeof(OSSTrapRegisters); }, &TrapContents::hasRegisters},
    {"Modules", OSS_TRAP_DUMP_MODULES, nullptr, &TrapContents::hasModules},
    {"SymbolVersion", OSS_TRAP_DUMP_SYMBOL_VERSION, [] { return sizeof(OSSTrapSymbolVersion); },
     &TrapContents::hasSymbolVersion},
    {"Stack", OSS_TRAP_DUMP_STACK, nullptr, &TrapContents::hasStack},
    {"Memory", OSS_TRAP_DUMP_MEMORY, nullptr, &TrapContents::hasMemory},
};

// gtest uses this to print a failing case by its name instead of its raw bytes.
void PrintTo(const SectionCase& c, std::ostream* out) { *out << c.name; }

class TrapSectionTest : public TrapFileTest, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(TrapSectionTest, OneSectionAfterTheHeaderIsReadBackWholeAndAlone) {
  const SectionCase& c = GetParam();
  OSSTrapFile trap;
  Begin(trap);
  // Adds only this section's flag to the header, so file size, section mask and found flags can
  // all be pinned to the one section.
  trap.dump(OSS_TRAP_DUMP_HEADER | c.flags, 0, &info_, &context_);
  trap.close();
  const auto data = ReadAll(path_);
  if (c.size != nullptr) {
    // Header plus section must account for every byte, so any padding or extra record fails here.
    EXPECT_EQ(data.size(), sizeof(OSSTrapHeader) + c.size());
  }
  TrapContents read;
  std::string error;
  ASSERT_TRUE(ReadTrapFile(data.data(), data.size(), &read, &error)) << error;
  EXPECT_EQ(read.header.sections, c.flags);
  EXPECT_TRUE(read.*c.found);
  // Bytes the reader could not place would mean the writer and reader disagree on the layout.
  EXPECT_EQ(read.trailingBytes, 0u);
  for (const SectionCase& other : kSections)
    if (other.flags != c.flags) {
      EXPECT_FALSE(read.*other.found) << other.name;
    }
}

// Case names are plain identifiers, which gtest requires for generated test names.
INSTANTIATE_TEST_SUITE_P(Sections, TrapSectionTest, ::testing::ValuesIn(kSections),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrapFileTest, AllSectionsTogetherInTheirOrderWhateverTheCallSays) {
  OSSTrapFile trap;
  Begin(trap);
  std::uint32_t all = OSS_TRAP_DUMP_HEADER;
  for (const SectionCase& c : kSections) all |= c.flags;
  // The mask is assembled in table order, but the reader checks each section no matter where it
  // sits.
  trap.dump(all, 0, &info_, &context_);
  trap.close();
  const auto data = ReadAll(path_);
  TrapContents read;
  std::string error;
  ASSERT_TRUE(ReadTrapFile(data.data(), data.size(), &read, &error)) << error;
  for (const SectionCase& c : kSections) EXPECT_TRUE(read.*c.found) << c.name;
  // The sections a test can check against this process.
  EXPECT_EQ(read.signal.signal, static_cast<std::uint32_t>(SIGSEGV));
  EXPECT_EQ(read.signal.code, SEGV_MAPERR);
  EXPECT_EQ(read.signal.faultAddress, 0x10u);
  EXPECT_EQ(read.registers.rip, static_cast<std::uint64_t>(context_.uc_mcontext.gregs[REG_RIP]));
  EXPECT_EQ(read.registers.rsp, static_cast<std::uint64_t>(context_.uc_mcontext.gregs[REG_RSP]));
  EXPECT_EQ(read.system.pageSize, static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(read.system.processorCount, static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_EQ(read.memoryStatus.length, 64u);
  EXPECT_GT(read.memoryStatus.totalPhysical, 0u);
  // 156 and 64 match the parts counted in the SystemInfo size of the section table.
  EXPECT_EQ(read.version.size, 156u);
  EXPECT_NE(read.header.flags & OSS_TRAP_MEMORY_STATUS_EX, 0u);
  EXPECT_NE(read.header.flags & OSS_TRAP_MEMORY_DUMPED, 0u);
  EXPECT_EQ(read.savedStack.size(), OSS_TRAP_SAVED_STACK_MAX);
  // The raw stack covers the 4096 bytes above the stack pointer, both ends included, unless the
  // stack's mapping ends first: then it stops at the first word that cannot be read.
  ASSERT_FALSE(read.rawStack.empty());
  // rawStack holds 8-byte words; 4096 / 8 + 1 = 513 words covers both ends. A shorter stack, say
  // 300 words, must stop where RSP + 2400 cannot be read.
  if (read.rawStack.size() < 4096u / 8 + 1) {
    const auto after = static_cast<std::uintptr_t>(context_.uc_mcontext.gregs[REG_RSP]) + read.rawStack.size() * 8;
    EXPECT_EQ(_ossIsBadReadPtr(reinterpret_cast<const void*>(after), 8), 1) << read.rawStack.size();
  }
  ASSERT_FALSE(read.frames.empty());
  // The first frame comes straight from the context's RIP, so it carries the exact flag.
  EXPECT_EQ(read.frames[0].instruction, static_cast<std::uint64_t>(context_.uc_mcontext.gregs[REG_RIP]));
  EXPECT_NE(read.frames[0].flags & OSS_TRAP_FRAME_EXACT, 0u);
  // This test program and the services library are among the modules; the library exports the
  // marker, and the module count in the header is the records'.
  bool sawLibrary = false;
  // The last module whose path contains the library name decides sawLibrary.
  for (const auto& module : read.modules)
    if (std::string(module.path).find("libtarnosse") != std::string::npos) sawLibrary = module.exportAddress != 0;
  EXPECT_TRUE(sawLibrary);
  // The header's module count, rewritten after enumeration, must equal the records actually
  // written.
  EXPECT_EQ(read.modules.size(), read.header.moduleCount);
  EXPECT_NE(read.header.flags & OSS_TRAP_MODULES_ENUMERATED, 0u);
  EXPECT_FALSE(read.regions.empty());
}

// The handler's way of creating a trap file, over what an earlier process or someone else left
// at the name: the old file goes, a symbolic link is replaced (its target left alone), and the
// new file is its owner's only.
struct LeftBehind {
  const char* name;
  bool symbolicLink;
};

// One case has nothing at the name, one a regular file and one a symbolic link to the target.
const LeftBehind kLeftBehind[] = {{"Nothing", false}, {"OldTrapFile", false}, {"SymbolicLink", true}};

class TrapCreateTest : public TrapFileTest, public ::testing::WithParamInterface<LeftBehind> {};

void PrintTo(const LeftBehind& c, std::ostream* out) { *out << c.name; }

TEST_P(TrapCreateTest, CreatesAFreshPrivateFile) {
  const LeftBehind& c = GetParam();
  const std::string target = root_.path() + "/target";
  WriteAll(target, "the target stays as it is");
  std::remove(path_.c_str());
  // The link points at the target, so writing through it would alter the target's text.
  if (c.symbolicLink) fs::create_symlink(target, path_);
  else if (std::string(c.name) != "Nothing") WriteAll(path_, std::string(5000, 'o'));
  OSSTrapFile trap;
  ASSERT_EQ(trap.createPrivate(path_.c_str()), 0u);
  trap.initialize(0, &info_, &context_, nullptr);
  trap.dump(OSS_TRAP_DUMP_HEADER, 0, &info_, &context_);
  trap.close();
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(fs::file_size(path_), sizeof(OSSTrapHeader));
  // Only owner read and write may remain among the permission bits.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto kept = ReadAll(target);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "the target stays as it is");
}

INSTANTIATE_TEST_SUITE_P(LeftBehind, TrapCreateTest, ::testing::ValuesIn(kLeftBehind),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrapFileTest, EnvironmentEndsWithElevenAndTheMarker) {
  ::setenv("TARN_TRAP_TEST_VARIABLE", "value with blanks, \"quotes\" and \xc3\xa9", 1);
  OSSTrapFile trap;
  Begin(trap);
  trap.dump(OSS_TRAP_DUMP_ENVIRONMENT, 0, &info_, &context_);
  trap.close();
  ::unsetenv("TARN_TRAP_TEST_VARIABLE");
  const auto data = ReadAll(path_);
  ASSERT_GE(data.size(), 15u);
  // The last 15 bytes are the 4-byte length 11 followed by the 11-character marker.
  EXPECT_EQ(U32At(data, data.size() - 15), 11u);
  EXPECT_EQ(std::string(data.end() - 11, data.end()), "**L*E*R*M**");
  const std::string text(data.begin(), data.end());
  EXPECT_NE(text.find("TARN_TRAP_TEST_VARIABLE=value with blanks, \"quotes\" and \xc3\xa9"), std::string::npos);
}

TEST_F(TrapFileTest, TheModuleSectionRewritesTheHeaderWhereItWasWritten) {
  OSSTrapFile trap;
  Begin(trap);
  const std::string prefix = "text before the header";
  // The prefix shifts the header to offset 22, so the rewrite must go to where the header was
  // written, not to offset 0.
  trap.write(prefix.data(), static_cast<std::uint32_t>(prefix.size()));
  trap.dump(OSS_TRAP_DUMP_HEADER, 0, &info_, &context_);
  // The signal section is written before the module records, and the header gains its module count
  // only once the records are counted.
  trap.dump(OSS_TRAP_DUMP_MODULES | OSS_TRAP_DUMP_SIGNAL, 0, &info_, &context_);
  trap.close();
  const auto data = ReadAll(path_);
  ASSERT_GT(data.size(), prefix.size() + sizeof(OSSTrapHeader));
  EXPECT_EQ(std::string(data.begin(), data.begin() + prefix.size()), prefix);
  OSSTrapHeader header;
  std::memcpy(&header, data.data() + prefix.size(), sizeof header);
  ASSERT_GT(header.moduleCount, 0u);
  EXPECT_NE(header.flags & OSS_TRAP_MODULES_ENUMERATED, 0u);
  // Signal section, then the records; the rewrite left the file position at the end.
  EXPECT_EQ(data.size(), prefix.size() + sizeof header + sizeof(OSSTrapSignalInfo) +
                             header.moduleCount * sizeof(OSSTrapModule));
}

TEST_F(TrapFileTest, MemoryIsDumpedOncePerFileEvenByAnotherWriter) {
  {
    OSSTrapFile trap;
    Begin(trap);
    trap.dump(OSS_TRAP_DUMP_HEADER | OSS_TRAP_DUMP_MEMORY, 0, &info_, &context_);
    const auto once = ReadAll(path_).size();
    // The same writer skips a second memory dump, so the size stays at what the first produced.
    trap.dump(OSS_TRAP_DUMP_MEMORY, 0, &info_, &context_);
    trap.close();
    EXPECT_EQ(ReadAll(path_).size(), once);
  }
  // A second writer of the same file learns it from the header at offset 0.
  const auto before = ReadAll(path_);
  OSSTrapFile second;
  ASSERT_EQ(second.open(path_.c_str(), OSSPrimitiveFileOp::MODE_READWRITE | OSSPrimitiveFileOp::MODE_OPEN_EXISTING), 0u);
  second.initialize(0, &info_, &context_, nullptr);
  // Without seeking to the end, the second writer would start writing at offset 0, over the
  // header.
  second.seekToEnd();
  // This writer has not dumped memory itself; it skips the dump because the header at offset 0
  // already has OSS_TRAP_MEMORY_DUMPED.
  second.dump(OSS_TRAP_DUMP_MEMORY, 0, &info_, &context_);
  second.close();
  const auto after = ReadAll(path_);
  EXPECT_EQ(after, before);
  OSSTrapHeader header;
  std::memcpy(&header, after.data(), sizeof header);
  EXPECT_NE(header.flags & OSS_TRAP_MEMORY_DUMPED, 0u);
  // The file still ends with the end marker written after the first memory dump.
  EXPECT_EQ(U32At(after, after.size() - 4), OSS_TRAP_DUMP_END);
}

TEST_F(TrapFileTest, AMemoryDumpLeavesAFileWithoutHeaderAtItsStartAlone) {
  // 28 bytes of text that are not a header, so no header flag can tell a second writer that memory
  // was dumped.
  WriteAll(path_, "no header here, and it stays");
  OSSTrapFile trap;
  ASSERT_EQ(trap.open(path_.c_str(), OSSPrimitiveFileOp::MODE_READWRITE | OSSPrimitiveFileOp::MODE_OPEN_EXISTING), 0u);
  trap.initialize(0, &info_, &context_, nullptr);
  trap.setMemoryDumpLimit(1u << 20);
  trap.seekToEnd();
  trap.dump(OSS_TRAP_DUMP_MEMORY, 0, &info_, &context_);
  const auto size = ReadAll(path_).size();
  // With no header to consult, only the writer's own record of the first dump keeps this call from
  // adding another.
  trap.dump(OSS_TRAP_DUMP_MEMORY, 0, &info_, &context_);
  trap.close();
  const auto data = ReadAll(path_);
  EXPECT_EQ(data.size(), size);
  EXPECT_EQ(std::string(data.begin(), data.begin() + 28), "no header here, and it stays");
  // The limit holds: the regions end before 1 MiB, with the end marker after them.
  EXPECT_LE(data.size(), (1u << 20) + 4);
  EXPECT_EQ(U32At(data, data.size() - 4), OSS_TRAP_DUMP_END);
}

TEST_F(TrapFileTest, NothingIsWrittenBeforeInitializeOrOnAClosedFile) {
  {
    OSSTrapFile trap;
    std::remove(path_.c_str());
    ASSERT_EQ(trap.open(path_.c_str(), OSSPrimitiveFileOp::MODE_READWRITE | OSSPrimitiveFileOp::MODE_OPEN_ALWAYS), 0u);
    // Before initialize, dump writes nothing, not even the header.
    trap.dump(OSS_TRAP_DUMP_HEADER | OSS_TRAP_DUMP_SIGNAL, 0, &info_, &context_);
    trap.close();
    EXPECT_EQ(fs::file_size(path_), 0u);
  }
  OSSTrapFile closed;
  closed.initialize(0, &info_, &context_, nullptr);
  // closed was never opened, so initialize and dump have no file to touch.
  closed.dump(OSS_TRAP_DUMP_HEADER, 0, &info_, &context_);  // no file: nothing happens
  EXPECT_FALSE(closed.isValid());
}

// The XML prolog on files of each kind: what writeXMLProlog answers, and where the next write goes.
struct PrologCase {
  const char* name;
  std::string content;
  bool result;
  // writeXMLProlog does not truncate, so bytes past the next write survive, as OtherContent shows.
  std::string afterWrite;  // the file after writeXMLProlog and a write of "<next/>"
};

// A std::string copy allows the concatenations in the case table.
const std::string kProlog = OSS_TRAP_XML_PROLOG;
// Only an empty file gets the prolog and true. A file ending in "</trap>\n" is positioned at that
// tag, and the 7-byte "<next/>" leaves the old newline. A file that starts with the prolog but
// lacks the closing tag is positioned at its end. Any other file is positioned at offset 0.
const PrologCase kPrologCases[] = {
    {"EmptyFile", "", true, kProlog + "<next/>"},
    {"PrologAndClosingTag", kProlog + "<trap>\n<a/>\n</trap>\n", false, kProlog + "<trap>\n<a/>\n<next/>\n"},
    {"PrologWithoutClosingTag", kProlog + "<trap>\n<a/>", false, kProlog + "<trap>\n<a/><next/>"},
    {"PrologAlone", kProlog, false, kProlog + "<next/>"},
    {"OtherContent", std::string(200, 'x'), false, "<next/>" + std::string(193, 'x')},
    {"ShorterThanTheProlog", "<?xml", false, "<next/>"},
};

void PrintTo(const PrologCase& c, std::ostream* out) { *out << c.name; }

class TrapPrologTest : public TrapFileTest, public ::testing::WithParamInterface<PrologCase> {};

TEST_P(TrapPrologTest, PositionsTheFileForTheNextText) {
  const PrologCase& c = GetParam();
  WriteAll(path_, c.content);
  OSSTrapFile trap;
  ASSERT_EQ(trap.open(path_.c_str(), OSSPrimitiveFileOp::MODE_READWRITE | OSSPrimitiveFileOp::MODE_OPEN_EXISTING), 0u);
  EXPECT_EQ(trap.writeXMLProlog(), c.result);
  // A length of 0 writes the terminated string's own length, as the 7 bytes in each expectation
  // show.
  trap.write("<next/>", 0);
  trap.close();
  const auto data = ReadAll(path_);
  EXPECT_EQ(std::string(data.begin(), data.end()), c.afterWrite);
}

INSTANTIATE_TEST_SUITE_P(Prolog, TrapPrologTest, ::testing::ValuesIn(kPrologCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fixes the prolog's length and parts, which the closing-tag search and the case table above rely
// on.
TEST(TrapPrologText, Is131CharactersOfDeclarationAndStylesheet) {
  const std::string prolog = OSS_TRAP_XML_PROLOG;
  EXPECT_EQ(prolog.size(), 131u);
  // rfind at position 0 tests only whether the declaration starts the prolog.
  EXPECT_EQ(prolog.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", 0), 0u);
  EXPECT_NE(prolog.find("<?xml-stylesheet type=\"text/xsl\" href=\""), std::string::npos);
  EXPECT_NE(prolog.find("tarntrapfile.xsl\"?>\n"), std::string::npos);
  // Ending in a newline puts whatever follows the prolog on its own line.
  EXPECT_EQ(prolog.back(), '\n');
}

}  // namespace
