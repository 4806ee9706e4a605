// The crash handler in a process that really crashes (diag_trap_child): each crash leaves one
// trap file, the process still dies of its own signal, and tarntrap names the crashing function
// with its source file and line at the top of the stack. Also: a crash on another thread, the
// handler installed from the environment at start-up, a damaged environment block, a handler that
// faults while writing, and a stack overflow.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_root.h"
#include "tools/tarntrap/tarntrap_cli.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The line of trap_child.cpp that carries "crash-line: what".
int CrashLine(const std::string& what) {
  std::ifstream source(TRAP_CHILD_SOURCE);
  std::string line;
  for (int number = 1; std::getline(source, line); ++number)
    if (line.find("crash-line: " + what) != std::string::npos) return number;
  return -1;
}

// Runs the child with args and the extra environment entries; the raw wait status.
int RunChild(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment = {}) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {TRAP_CHILD_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, TRAP_CHILD_PATH, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::vector<std::string> TrapFiles(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().extension() == ".trp") files.push_back(entry.path().string());
  return files;
}

struct Formatted {
  int status;
  std::string out;
  std::string err;
};

Formatted Format(const std::string& file, bool raw = false) {
  std::vector<const char*> argv = {"tarntrap", "format"};
  if (raw) argv.push_back("--raw");
  argv.push_back(file.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const int status = tarn::tools::RunTarntrap(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// The number of the first stack frame line naming function with file:line, -1 when none does.
int FrameNaming(const std::string& text, const std::string& function, int line) {
  const std::regex frame(R"(  #(\d+) 0x[0-9A-F]{16} ([^ ]+)\+0x[0-9a-f]+ \(([^:]+):(\d+)\) \[[^\]]+\])");
  std::istringstream lines(text);
  std::string current;
  while (std::getline(lines, current)) {
    std::smatch match;
    if (!std::regex_match(current, match, frame)) continue;
    if (match[2] == function && fs::path(match[3].str()).filename() == "trap_child.cpp" &&
        std::stoi(match[4]) == line)
      return std::stoi(match[1]);
  }
  return -1;
}

class TrapHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No core files from the children that crash (the limit is inherited).
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    directory_ = root_.path() + "/trap dir with blanks";
    fs::create_directories(directory_);
  }
  // Runs the child, which must die of signal, and returns the one trap file it left ("" when
  // there is not exactly one).
  std::string OneTrapOf(const std::vector<std::string>& args, int signal,
                        const std::vector<std::string>& environment = {}) {
    const int status = RunChild(args, environment);
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    const auto files = TrapFiles(directory_);
    EXPECT_EQ(files.size(), 1u);
    return files.size() == 1 ? files[0] : std::string();
  }

  tarn::test::TempPlatformRoot root_;
  std::string directory_;
};

// One crash of the table: what the child does, the signal it dies of, the function that crashed,
// and the deepest frame number where the tool may show it (abort is raised inside the C library,
// so its caller sits below the library's frames).
struct CrashCase {
  const char* name;
  const char* what;
  const char* line;  // the crash-line marker of the crash
  int signal;
  const char* function;
  int deepestFrame;
  bool otherThread;
};

const CrashCase kCrashes[] = {
    {"NullPointer", "null", "null", SIGSEGV, "trapChildWriteNull", 1, false},
    {"DivideByZero", "divide", "divide", SIGFPE, "trapChildDivide", 1, false},
    {"Abort", "abort", "abort", SIGABRT, "trapChildAbort", 6, false},
    {"LibraryThread", "thread", "thread", SIGSEGV, "trapChildThreadBody", 1, true},
    {"ForeignThread", "foreign", "thread", SIGSEGV, "trapChildThreadBody", 1, true},
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class TrapCrashTest : public TrapHandlerTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(TrapCrashTest, LeavesOneTrapFileDiesOfItsSignalAndNamesTheFunction) {
  const CrashCase& c = GetParam();
  const std::string file = OneTrapOf({c.what, directory_}, c.signal);
  ASSERT_FALSE(file.empty());
  // t<pid>.<tid>.trp: the thread id is the main thread's (the pid) unless another thread crashed.
  const std::string name = fs::path(file).filename().string();
  std::smatch ids;
  ASSERT_TRUE(std::regex_match(name, ids, std::regex(R"(t(\d+)\.(\d+)\.trp)"))) << name;
  EXPECT_EQ(ids[1] != ids[2], c.otherThread) << name;

  const Formatted formatted = Format(file);
  ASSERT_EQ(formatted.status, 0) << formatted.err;
  EXPECT_NE(formatted.out.find("Process " + ids[1].str() + ", thread " + ids[2].str()), std::string::npos);
  EXPECT_NE(formatted.out.find("Signal " + std::to_string(c.signal) + " "), std::string::npos) << formatted.out;
  const int frame = FrameNaming(formatted.out, c.function, CrashLine(c.line));
  EXPECT_GE(frame, 0) << formatted.out;
  EXPECT_LE(frame, c.deepestFrame) << formatted.out;
  EXPECT_NE(formatted.out.find("Memory dump: none"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Crashes, TrapCrashTest, ::testing::ValuesIn(kCrashes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrapHandlerTest, NullPointerFaultShowsTheFaultAddressAndTheRegisters) {
  const std::string file = OneTrapOf({"null", directory_}, SIGSEGV);
  ASSERT_FALSE(file.empty());
  const Formatted formatted = Format(file);
  EXPECT_NE(formatted.out.find("SIGSEGV: invalid memory access, address not mapped (code 1), fault address "
                               "0x0000000000000000"),
            std::string::npos)
      << formatted.out;
  EXPECT_NE(formatted.out.find("  rip      0x"), std::string::npos);
  EXPECT_NE(formatted.out.find("libtarnosse.so"), std::string::npos);
  EXPECT_NE(formatted.out.find("[tarn library]"), std::string::npos);
}

TEST_F(TrapHandlerTest, TheEnvironmentAtStartUpInstallsTheHandlerAndAsksForTheMemoryDump) {
  const std::string file =
      OneTrapOf({"null", "-"}, SIGSEGV, {"TARN_TRAP_DIR=" + directory_, "TARN_TRAP_MEMORY_DUMP=1"});
  ASSERT_FALSE(file.empty());
  const Formatted formatted = Format(file);
  ASSERT_EQ(formatted.status, 0) << formatted.err;
  const int frame = FrameNaming(formatted.out, "trapChildWriteNull", CrashLine("null"));
  EXPECT_TRUE(frame == 0 || frame == 1) << formatted.out;
  const std::regex dump(R"(Memory dump: (\d+) regions, (\d+) bytes)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(formatted.out, match, dump)) << formatted.out;
  EXPECT_GT(std::stoul(match[1]), 0u);
  EXPECT_NE(formatted.out.find("TARN_TRAP_DIR=" + directory_), std::string::npos);
}

TEST_F(TrapHandlerTest, WithoutTheVariableOrACrashNoFileIsLeft) {
  // Without a handler of ours the fault ends the child by SIGSEGV, or, in a sanitizer build, by
  // the sanitizer's own report and exit status.
  const int crashed = RunChild({"null", "-"}, {"TARN_TRAP_DIR="});
  EXPECT_FALSE(WIFEXITED(crashed) && WEXITSTATUS(crashed) == 0) << crashed;
  const int normal = RunChild({"exit", directory_});
  ASSERT_TRUE(WIFEXITED(normal));
  EXPECT_EQ(WEXITSTATUS(normal), 0);
  EXPECT_TRUE(TrapFiles(directory_).empty());
}

// The environment block is the crashed program's and may be damaged: an entry that points
// nowhere is written empty, a text that runs into unmapped memory is cut there, an array that
// lost its terminator ends where its memory does, and the file is whole.
TEST_F(TrapHandlerTest, ADamagedEnvironmentIsWrittenAsFarAsItCanBeRead) {
  const std::string file = OneTrapOf({"environ", directory_}, SIGSEGV);
  ASSERT_FALSE(file.empty());
  const Formatted formatted = Format(file);
  ASSERT_EQ(formatted.status, 0) << formatted.err;
  EXPECT_NE(formatted.out.find("Environment (8 variables)\n  TARN_TRAP_KEPT=yes\n  \n  CUT=abcd\n"
                               "  TARN_TRAP_KEPT=yes\n"),
            std::string::npos)
      << formatted.out;
  EXPECT_NE(formatted.out.find("trapChildWriteNull"), std::string::npos);
}

// A handler that faults itself (here: a signal stack too small for its work) lets the process
// die of the fault instead of running again or hanging; what it wrote, if anything, is a file
// the tool reads as cut short.
TEST_F(TrapHandlerTest, AHandlerThatFaultsLetsTheProcessDie) {
  const int status = RunChild({"tinystack", directory_});
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const auto files = TrapFiles(directory_);
  ASSERT_LE(files.size(), 1u);
  if (!files.empty()) {
    const Formatted formatted = Format(files[0]);
    EXPECT_EQ(formatted.status, 1);
    EXPECT_NE(formatted.err.find("cut short at offset"), std::string::npos) << formatted.err;
  }
}

TEST_F(TrapHandlerTest, AStackOverflowIsWrittenFromTheSignalStack) {
  const std::string file = OneTrapOf({"overflow", directory_}, SIGSEGV);
  ASSERT_FALSE(file.empty());
  const Formatted formatted = Format(file);
  ASSERT_EQ(formatted.status, 0) << formatted.err;
  EXPECT_NE(formatted.out.find("  #0 0x"), std::string::npos);
  EXPECT_NE(formatted.out.find("trapChildRecurse"), std::string::npos) << formatted.out;
  // Thousands of frames deep: the walk stops at its limit and says so.
  EXPECT_NE(formatted.out.find("the walk stopped here"), std::string::npos);
}

TEST_F(TrapHandlerTest, RawFormatPrintsEveryRecord) {
  const std::string file = OneTrapOf({"divide", directory_}, SIGFPE);
  ASSERT_FALSE(file.empty());
  const Formatted formatted = Format(file, true);
  ASSERT_EQ(formatted.status, 0) << formatted.err;
  for (const char* field : {"eyeCatcher *TPHDR64", "system\n", "version\n", "memory status\n", "environment ",
                            "signal\n  signal 8\n", "registers\n", "modules ", "symbol version ", "saved stack ",
                            "frames ", "raw stack "})
    EXPECT_NE(formatted.out.find(field), std::string::npos) << field;
}

}  // namespace
