// tarntrap over trap files written by OSSTrapFile in this process, whole and damaged: every
// damaged or cut file gives status 1 and a message naming the offset, never a crash; and the
// command line's verbs, help and usage errors.
#include <gtest/gtest.h>
#include <ucontext.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "osse/diag/trapfile.h"
#include "test_root.h"
#include "tools/tarntrap/tarntrap_cli.h"
#include "tools/tarntrap/trapreader.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Exit status of one tarntrap run, with everything it wrote to its output and error streams.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the command line in this process through RunTarntrap, with "tarntrap" as argv[0]; the argv
// pointers point into args, which lives until the call returns.
ToolRun Tarntrap(std::vector<std::string> args) {
  std::vector<const char*> argv = {"tarntrap"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const int status = tarn::tools::RunTarntrap(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// Reads the whole file as bytes; an unreadable path gives an empty vector.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates on open: several cases reuse one file name, and a shorter damaged copy must not keep
// the old file's tail.
void WriteAll(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Overwrites sizeof(T) bytes at offset at in host byte order, with no bounds check, so at +
// sizeof(T) must not exceed data.size().
template <typename T>
void Put(Bytes& data, std::size_t at, T value) {
  std::memcpy(data.data() + at, &value, sizeof value);
}

// Writes real trap files with OSSTrapFile in a temporary platform root, and saves damaged copies
// of them for tarntrap to read.
class TarntrapTest : public ::testing::Test {
 protected:
  // A trap of this process with the sections of flags (the header first), as bytes.
  Bytes Written(std::uint32_t flags) {
    const std::string path = root_.path() + "/written.trp";
    // Removed first so each call writes its trap into a new file, not over one left by an earlier
    // call in the same test.
    std::remove(path.c_str());
    ucontext_t context;
    // The registers of this point become the trap's context, so frame 0 of the stack lies in this
    // test program.
    getcontext(&context);
    // A made-up SIGBUS with BUS_ADRERR; the whole-file test expects it formatted as signal 7, "no
    // such physical address".
    siginfo_t info {};
    info.si_signo = SIGBUS;
    info.si_code = BUS_ADRERR;
    OSSTrapFile trap;
    EXPECT_EQ(trap.open(path.c_str(), OSSPrimitiveFileOp::MODE_READWRITE | OSSPrimitiveFileOp::MODE_OPEN_ALWAYS), 0u);
    trap.initialize(0, &info, &context, nullptr);
    trap.setMemoryDumpLimit(1u << 20);
    // The header is always dumped, so flags 0 gives a file of the header alone.
    trap.dump(OSS_TRAP_DUMP_HEADER | flags, 0, &info, &context);
    trap.close();
    return ReadAll(path);
  }
  // The default name holds a space and non-ASCII bytes, so the tool must take the path exactly as
  // given.
  std::string Save(const Bytes& data, const std::string& name = "damaged file \xc3\xa9.trp") {
    const std::string path = root_.path() + "/" + name;
    WriteAll(path, data);
    return path;
  }

  tarn::test::TempPlatformRoot root_;
};

// Every section flag except OSS_TRAP_DUMP_MEMORY.
constexpr std::uint32_t kAllButMemory = OSS_TRAP_DUMP_SYSTEM_INFO | OSS_TRAP_DUMP_ENVIRONMENT | OSS_TRAP_DUMP_SIGNAL |
                                        OSS_TRAP_DUMP_REGISTERS | OSS_TRAP_DUMP_MODULES |
                                        OSS_TRAP_DUMP_SYMBOL_VERSION | OSS_TRAP_DUMP_STACK;

// Only a whole file with every section gives status 0 and an empty error stream.
TEST_F(TarntrapTest, AWholeFileFormatsWithEverySectionAndStatusZero) {
  const std::string path = Save(Written(kAllButMemory | OSS_TRAP_DUMP_MEMORY), "whole.trp");
  const ToolRun run = Tarntrap({"format", path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  for (const char* part : {"Process ", "Time ", "Program ", "Signal 7 SIGBUS: bus error, no such physical address",
                           "Registers\n", "Modules (", "Stack\n  #0 0x", "Environment (", "Memory dump: "})
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
  // Frame 0 is where getcontext returned, inside this test: the tool names it from the test
  // program's own symbols.
  EXPECT_NE(run.out.find("TarntrapTest"), std::string::npos) << run.out;
}

// A damage of the table: which sections the file has, what is changed, and the words the message
// must carry besides the offset.
struct Damage {
  const char* name;
  std::uint32_t flags;
  // Changes the bytes of the written file in place before they are saved.
  std::function<void(Bytes&)> damage;
  // Text the error must contain, besides the "at offset " that every damaged case must report.
  const char* says;
};

// Each offset is a byte position in the file as OSSTrapFile writes it for that case's flags, and
// the expected messages quote the offsets the reader reports, so a change in the layout changes
// both.
const Damage kDamages[] = {
    {"Empty", 0, [](Bytes& d) { d.clear(); }, "cut short at offset 0"},
    {"CutInTheHeader", 0, [](Bytes& d) { d.resize(200); }, "cut short at offset 0: the header"},
    {"OtherEyeCatcher", 0, [](Bytes& d) { std::memcpy(d.data(), "NOTATRAP", 8); }, "no trap header"},
    {"WindowsEyeCatcher", 0, [](Bytes& d) { std::memcpy(d.data(), "*TPHDR32", 8); }, "32-bit trap file"},
    {"TooManySavedStackBytes", OSS_TRAP_DUMP_STACK, [](Bytes& d) { Put<std::uint16_t>(d, 388, 65); },
     "offset 388"},
    {"CutInTheSystemInformation", OSS_TRAP_DUMP_SYSTEM_INFO, [](Bytes& d) { d.resize(392 + 100); },
     "cut short at offset 440: the version record"},
    {"EnvironmentLengthPastTheEnd", OSS_TRAP_DUMP_ENVIRONMENT, [](Bytes& d) { Put<std::uint32_t>(d, 392, 0xFFFFFFF0u); },
     "offset 392: an environment entry of 4294967280 bytes runs past the end"},
    {"EnvironmentWithoutMarker", OSS_TRAP_DUMP_ENVIRONMENT, [](Bytes& d) { d.resize(d.size() - 15); },
     "an environment length"},
    {"ModuleCountPastTheEnd", OSS_TRAP_DUMP_MODULES, [](Bytes& d) { Put<std::uint16_t>(d, 46, 0xFFFF); },
     "the header counts 65535 module records"},
    {"BuildIdTooLong", OSS_TRAP_DUMP_MODULES, [](Bytes& d) { Put<std::uint32_t>(d, 392 + 296, 33); },
     "build id length 33"},
    {"CutInTheRegisters", OSS_TRAP_DUMP_SIGNAL | OSS_TRAP_DUMP_REGISTERS, [](Bytes& d) { d.resize(392 + 32 + 100); },
     "offset 424: the registers"},
    {"RawStackCountHuge", OSS_TRAP_DUMP_STACK,
     [](Bytes& d) {
       // The file is still whole here; reading it back finds the word after the saved stack and
       // the frame records, which is overwritten with 0x7FFFFFFF = 2147483647, above the 131072
       // limit the message quotes.
       tarn::tools::trap::TrapContents read;
       std::string error;
       tarn::tools::trap::ReadTrapFile(d.data(), d.size(), &read, &error);
       Put<std::uint32_t>(d, 392 + read.savedStack.size() + read.frames.size() * sizeof(OSSTrapFrame), 0x7FFFFFFFu);
     },
     "a raw stack of 2147483647 words (at most 131072)"},
    {"CutInTheRawStack", OSS_TRAP_DUMP_STACK, [](Bytes& d) { d.resize(d.size() - 8); }, "raw stack of"},
    {"FramesWithoutEnd", OSS_TRAP_DUMP_STACK,
     [](Bytes& d) {
       // Keeps the first 392 + 64 bytes, then appends 300 made-up frame records and nothing that
       // ends them.
       d.resize(392 + 64);
       for (int i = 0; i < 300; ++i) {
         const OSSTrapFrame frame = {0x1000u + i, 0x2000u + i, 0x3000u, 0, 0};
         const auto* bytes = reinterpret_cast<const std::uint8_t*>(&frame);
         d.insert(d.end(), bytes, bytes + sizeof frame);
       }
     },
     "frame records without an end"},
    {"RegionPastTheEnd", OSS_TRAP_DUMP_MEMORY, [](Bytes& d) { Put<std::uint64_t>(d, 392 + 8, 1ull << 40); },
     "a memory region of 1099511627776 bytes runs past the end"},
    {"MemoryWithoutEndMarker", OSS_TRAP_DUMP_MEMORY, [](Bytes& d) { d.resize(d.size() - 4); }, "cut short"},
};

// Lets googletest print a case by its name instead of by its bytes.
void PrintTo(const Damage& c, std::ostream* out) { *out << c.name; }

// Adds the parameter to TarntrapTest, so each case gets its own root_ and Written.
class TarntrapDamageTest : public TarntrapTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(TarntrapDamageTest, SaysWhereAndExitsWithOne) {
  const Damage& c = GetParam();
  Bytes data = Written(c.flags);
  c.damage(data);
  // The default and --raw output must both refuse the file with the same message.
  for (const bool raw : {false, true}) {
    std::vector<std::string> args = {"format"};
    if (raw) args.push_back("--raw");
    args.push_back(Save(data));
    const ToolRun run = Tarntrap(args);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.err.find("at offset "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// Names each instance after its case, so those names must stay unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Damages, TarntrapDamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// Every length of a small whole file cut short is refused with the offset, never read past.
TEST_F(TarntrapTest, EveryCutOfAFileIsRefused) {
  // The whole file must format first, so every later failure comes from the cut alone.
  const Bytes whole = Written(OSS_TRAP_DUMP_SIGNAL | OSS_TRAP_DUMP_REGISTERS | OSS_TRAP_DUMP_SYMBOL_VERSION);
  ASSERT_EQ(Tarntrap({"format", Save(whole)}).status, 0);
  // Lengths 0, 7, 14 and so on below the full size; each cut overwrites the same saved file.
  for (std::size_t length = 0; length < whole.size(); length += 7) {
    const ToolRun run = Tarntrap({"format", Save(Bytes(whole.begin(), whole.begin() + length))});
    EXPECT_EQ(run.status, 1) << length;
    EXPECT_NE(run.err.find("cut short at offset"), std::string::npos) << length << ": " << run.err;
  }
}

// One command line, the status it must give, and a text the answer must contain.
struct Usage {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* says;  // in the output (status 0) or the error text
};

// Status 2 marks a command line that is not understood, 1 a file that cannot be read, 0 help.
const Usage kUsages[] = {
    {"NoVerb", {}, 2, "no verb"},
    {"UnknownVerb", {"dump", "x"}, 2, "unknown verb \"dump\""},
    {"Help", {"--help"}, 0, "usage: tarntrap format"},
    {"FormatHelp", {"format", "--help"}, 0, "--raw prints every field"},
    {"FormatWithoutFile", {"format"}, 2, "format needs a trap file"},
    {"FormatUnknownOption", {"format", "--cooked", "x"}, 2, "unexpected argument \"--cooked\""},
    {"MissingFile", {"format", "/nonexistent/t1.2.trp"}, 1, "cannot read /nonexistent/t1.2.trp"},
    {"Directory", {"format", "/"}, 1, "cannot read /"},
};

void PrintTo(const Usage& c, std::ostream* out) { *out << c.name; }

class TarntrapUsageTest : public ::testing::TestWithParam<Usage> {};

TEST_P(TarntrapUsageTest, AnswersWithItsStatus) {
  const Usage& c = GetParam();
  const ToolRun run = Tarntrap(c.args);
  EXPECT_EQ(run.status, c.status);
  // Help is looked for on the output stream, every other answer on the error stream.
  EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.says), std::string::npos) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Usages, TarntrapUsageTest, ::testing::ValuesIn(kUsages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
