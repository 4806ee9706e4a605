// Processes, pipes, handles and threads of the platform layer: Windows command-line splitting,
// program lookup and batch files, standard handles on pipes, waits, exit codes, pipe ends without
// readers, inheritance, and threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/winerror.h"
#include "test_root.h"

namespace fs = std::filesystem;
namespace tp = tarn::platform;

namespace {

using Words = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Splitting a command line

struct SplitCase {
  // Becomes the suffix of the generated test name through the naming lambda, so it may hold only
  // letters, digits and underscores.
  const char* name;
  const char* line;
  // The exact words CommandLineToArgv must return, compared as a whole vector, so count and order
  // both matter; a line of blanks yields no words at all.
  Words words;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, FollowsTheWindowsRules) { EXPECT_EQ(GetParam().words, tp::CommandLineToArgv(GetParam().line)); }

// Rows contrast the program word, which ends at the first unquoted blank and never treats a
// backslash as an escape, with later words, where backslashes count only before a quote; for
// example three backslashes then a quote give one backslash and a literal quote, as in the
// OddBackslashesBeforeQuote row.
INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    ::testing::Values(
        SplitCase {"Plain", "prog a b", {"prog", "a", "b"}},
        SplitCase {"BlanksAndTabs", "  prog \t a  b ", {"prog", "a", "b"}},
        SplitCase {"Empty", "   ", {}},
        SplitCase {"QuotedProgramWithBlank", "\"/opt/my dir/prog\" -x", {"/opt/my dir/prog", "-x"}},
        // The program takes no escapes: a backslash before a quote stays and the quote acts.
        SplitCase {"ProgramKeepsBackslash", "\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},
        SplitCase {"ProgramQuoteInTheMiddle", "pro\"g x\"y z", {"prog xy", "z"}},
        SplitCase {"QuotedArgument", "p \"a b\" c", {"p", "a b", "c"}},
        SplitCase {"EmptyQuotedArgument", "p \"\" c", {"p", "", "c"}},
        SplitCase {"EscapedQuote", "p a\\\"b", {"p", "a\"b"}},
        SplitCase {"EvenBackslashesBeforeQuote", "p \"a\\\\\" b", {"p", "a\\", "b"}},
        SplitCase {"OddBackslashesBeforeQuote", "p a\\\\\\\"b", {"p", "a\\\"b"}},
        SplitCase {"BackslashesBeforeOtherText", "p a\\\\b\\", {"p", "a\\\\b\\"}},
        SplitCase {"DoubledQuoteInsideQuotes", "p \"a\"\"b c\"", {"p", "a\"b c"}},
        SplitCase {"QuotesJoinPieces", "p a\"b c\"d e", {"p", "ab cd", "e"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Round trip: each word is quoted, appended after a program word and split again; the result must
// be the program word followed by exactly the original words.
TEST(Split, QuotingGivesEveryWordBack) {
  // Each word probes one quoting rule: an empty word needs a pair of quotes, an inner quote needs
  // escaping, a trailing backslash must be doubled before a closing quote, and a tab or blank
  // forces quotes.
  const Words words = {"plain", "two words", "", "quo\"te", "trail\\", "back\\\"slash", "tab\there",
                       "\\\\server\\share dir\\"};
  std::string line = "prog";
  for (const std::string& word : words) line += " " + tp::QuoteCommandLineArgument(word);
  Words expected = {"prog"};
  expected.insert(expected.end(), words.begin(), words.end());
  EXPECT_EQ(expected, tp::CommandLineToArgv(line.c_str()));
  // A word with nothing to protect comes back bare, with no quotes added.
  EXPECT_EQ("plain", tp::QuoteCommandLineArgument("plain"));
}

// ---------------------------------------------------------------------------------------------
// Processes

class Process : public ::testing::Test {
 protected:
  // The working directory's name holds a blank, so every path built from dir_ must be quoted on a
  // command line.
  void SetUp() override { dir_ = root_.path() + "/work dir"; fs::create_directories(dir_); }

  // Writes an executable file.
  std::string Write(const std::string& name, const std::string& content, bool executable = true) {
    // Returns the full path; the content replaces any earlier file of that name, and the mode is
    // 0755 when executable and 0644 otherwise.
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the file is closed and
    // flushed before its mode changes and before any child runs it.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }

  // Starts `line` with standard output on a pipe (standard error too when `bothStreams`) and
  // returns what it printed and its exit code.
  std::string RunCapturing(const std::string& line, tp::DWORD* exitCode, const char* cwd = nullptr) {
    // Both pipe ends are made inheritable; the 1 passed as bInheritHandles below is what lets them
    // reach the child.
    tp::SECURITY_ATTRIBUTES inherit;
    inherit.bInheritHandle = 1;
    tp::HANDLE readEnd = nullptr, writeEnd = nullptr;
    EXPECT_TRUE(tp::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    tp::STARTUPINFO startup;
    startup.dwFlags = tp::STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    // Output and error share one write end, so error messages land in the returned text,
    // interleaved with normal output.
    startup.hStdError = writeEnd;
    tp::PROCESS_INFORMATION info;
    const bool created = tp::CreateProcess(nullptr, line.c_str(), 1, 0, cwd, &startup, &info);
    EXPECT_TRUE(created) << line << ": error " << tp::GetLastError();
    // Our copy of the write end must go before reading: while this process holds a writer the pipe
    // never reports its end, and the read loop would block forever.
    tp::CloseHandle(writeEnd);
    std::string text;
    char buffer[256];
    // Reading stops when ReadFile fails or returns zero bytes; with every writer gone the failure
    // must be ERROR_BROKEN_PIPE.
    tp::DWORD got = 0;
    while (tp::ReadFile(readEnd, buffer, sizeof buffer, &got) && got > 0) text.append(buffer, got);
    EXPECT_EQ(tp::ERROR_BROKEN_PIPE, tp::GetLastError());
    tp::CloseHandle(readEnd);
    // The handles in info mean something only when creation succeeded; on failure the text read so
    // far is still returned.
    if (created) {
      // The end of the output does not prove the child has exited, so it is waited for before its
      // exit code is read, which could otherwise still be STILL_ACTIVE.
      EXPECT_EQ(tp::WAIT_OBJECT_0, tp::WaitForSingleObject(info.hProcess, tp::INFINITE));
      EXPECT_TRUE(tp::GetExitCodeProcess(info.hProcess, exitCode));
      // The primary thread's handle must already be signalled once the process is; the zero
      // timeout checks this without blocking.
      EXPECT_EQ(tp::WAIT_OBJECT_0, tp::WaitForSingleObject(info.hThread, 0));
      tp::CloseHandle(info.hProcess);
      tp::CloseHandle(info.hThread);
    }
    return text;
  }

  tarn::test::TempPlatformRoot root_;
  std::string dir_;
};

TEST_F(Process, ArgumentsArriveAsTheWindowsRulesSplitThem) {
  // The script prints $0 and then each argument in brackets, one per line, so an empty argument
  // shows as []; its name holds a blank and is quoted like the words after it.
  const std::string program = Write("show args", "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"[$a]\"; done\n");
  tp::DWORD code = 99;
  // The quoted pair of words must stay one argument, the backslash-escaped quote must arrive as a
  // plain quote, and the empty quotes must give an empty argument.
  const std::string out = RunCapturing(
      tp::QuoteCommandLineArgument(program) + " one \"two words\" a\\\"b \"\"", &code);
  EXPECT_EQ("[" + program + "]\n[one]\n[two words]\n[a\"b]\n[]\n", out);
  EXPECT_EQ(0u, code);
}

TEST_F(Process, BatchFileRunsWithTheShellInTheWorkingDirectory) {
  // Mode 0644 and an upper-case .BAT extension: the file cannot be executed directly, yet it runs,
  // and its text is shell syntax ($1, pwd, exit).
  const std::string batch = Write("job.BAT", "echo \"$1\"; pwd; exit 3\n", /*executable=*/false);
  tp::DWORD code = 0;
  const std::string out = RunCapturing("\"" + batch + "\" hello", &code, dir_.c_str());
  // pwd must print dir_ with any links resolved, and the script's exit 3 must come through as the
  // exit code.
  EXPECT_EQ("hello\n" + fs::canonical(dir_).string() + "\n", out);
  EXPECT_EQ(3u, code);
}

TEST_F(Process, BareNameIsFoundOnThePathAndExitCodeIsKept) {
  tp::DWORD code = 0;
  // sh has no directory and is looked up on the search path; the quoted text after -c stays one
  // word for the shell.
  EXPECT_EQ("out\n", RunCapturing("sh -c \"echo out; exit 7\"", &code));
  EXPECT_EQ(7u, code);
}

TEST_F(Process, BareNameIsFoundBesideTheRunningProgramFirst) {
  char self[4096];
  const tp::DWORD n = tp::GetProgramFileName(self, sizeof self);
  ASSERT_GT(n, 0u);
  // A length of the whole buffer or more would mean a cut name.
  ASSERT_LT(n, sizeof self);
  // Only the file name is kept, so the lookup must find the program beside the running one.
  const std::string program = fs::path(self).filename().string();
  // Started without a path, this very test program is found in its own directory and lists its
  // tests, which names this one.
  tp::DWORD code = 1;
  // The gtest flags make the child list its tests and exit 0 without running them; the filter
  // keeps the list to the Process suite.
  const std::string out = RunCapturing(program + " --gtest_list_tests --gtest_filter=Process.*", &code);
  EXPECT_NE(std::string::npos, out.find("BareNameIsFoundBesideTheRunningProgramFirst")) << out;
  EXPECT_EQ(0u, code);
}

TEST_F(Process, ProgramSignalledByItsOwnDeathReportsTheShellsCode) {
  tp::DWORD code = 0;
  RunCapturing("sh -c \"kill -TERM $$\"", &code);
  // A death by signal reads as 128 plus the signal number, here 128 + 15 = 143, as a shell reports
  // it.
  EXPECT_EQ(128u + 15u, code);
}

// An absolute program is used as it stands, other programs are placed under dir_, and cwd is
// applied only when not null.
struct StartFailure {
  const char* name;
  const char* program;  // below the test's directory; %s is replaced by it
  const char* cwd;      // null: none, else below the test's directory
  tp::DWORD error;
};

// Combines the Process fixture, for dir_ and Write, with the interface that supplies GetParam.
class StartFailures : public Process, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, GiveTheWindowsError) {
  Write("not executable", "#!/bin/sh\n", false);
  // Executable and starting with the ELF magic bytes but holding no valid image, so the start
  // fails on its format, not its mode.
  Write("no program", "\x7f" "ELF garbage", true);
  // Quoted because dir_ holds a blank; a path without blanks, such as /tmp, comes back unchanged.
  const std::string program = tp::QuoteCommandLineArgument(
      GetParam().program[0] == '/' ? std::string(GetParam().program)
                                   : dir_ + "/" + GetParam().program);
  const std::string cwd = GetParam().cwd != nullptr ? dir_ + "/" + GetParam().cwd : std::string();
  tp::STARTUPINFO startup;
  tp::PROCESS_INFORMATION info;
  EXPECT_FALSE(tp::CreateProcess(nullptr, (program + " x").c_str(), 0, 0,
                                 GetParam().cwd != nullptr ? cwd.c_str() : nullptr, &startup, &info));
  EXPECT_EQ(GetParam().error, tp::GetLastError());
  // Even on failure the returned process handle must be null.
  EXPECT_EQ(nullptr, info.hProcess);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailures,
    ::testing::Values(StartFailure {"MissingProgram", "missing", nullptr, tp::ERROR_FILE_NOT_FOUND},
                      StartFailure {"MissingDirectory", "nodir/prog", nullptr, tp::ERROR_PATH_NOT_FOUND},
                      StartFailure {"NotExecutable", "not executable", nullptr, tp::ERROR_ACCESS_DENIED},
                      StartFailure {"NoProgram", "no program", nullptr, tp::ERROR_BAD_EXE_FORMAT},
                      StartFailure {"Directory", "/tmp", nullptr, tp::ERROR_ACCESS_DENIED},
                      StartFailure {"MissingWorkingDirectory", "/bin/sh", "missing", tp::ERROR_DIRECTORY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Process, EmptyCommandLineIsRefused) {
  tp::STARTUPINFO startup;
  tp::PROCESS_INFORMATION info;
  // A line of blanks splits into no words, so there is no program and the call is refused as an
  // invalid parameter; a null line is refused too.
  EXPECT_FALSE(tp::CreateProcess(nullptr, "  ", 0, 0, nullptr, &startup, &info));
  EXPECT_EQ(tp::ERROR_INVALID_PARAMETER, tp::GetLastError());
  EXPECT_FALSE(tp::CreateProcess(nullptr, nullptr, 0, 0, nullptr, &startup, &info));
}

// A child blocked reading a pipe we hold: the wait times out, the exit code is STILL_ACTIVE, and
// both end once the pipe closes.
TEST_F(Process, WaitTimesOutWhileTheChildRuns) {
  // bInheritHandles is 0 below, yet the child must read this pipe to exit with 4: the standard
  // handles in startup reach the child anyway.
  tp::SECURITY_ATTRIBUTES inherit;
  inherit.bInheritHandle = 1;
  tp::HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(tp::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  tp::STARTUPINFO startup;
  startup.dwFlags = tp::STARTF_USESTDHANDLES;
  startup.hStdInput = readEnd;
  tp::PROCESS_INFORMATION info;
  ASSERT_TRUE(tp::CreateProcess(nullptr, "sh -c \"read line; exit 4\"", 0, 0, nullptr, &startup, &info));
  tp::CloseHandle(readEnd);
  // A zero timeout polls: the child is blocked in read, so the wait reports WAIT_TIMEOUT at once
  // and leaves that value as the last error.
  EXPECT_EQ(tp::WAIT_TIMEOUT, tp::WaitForSingleObject(info.hProcess, 0));
  EXPECT_EQ(tp::WAIT_TIMEOUT, tp::GetLastError());
  tp::DWORD code = 0;
  EXPECT_TRUE(tp::GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(tp::STILL_ACTIVE, code);
  EXPECT_EQ(static_cast<tp::DWORD>(info.dwProcessId), tp::GetProcessId(info.hProcess));

  tp::DWORD written = 0;
  // The newline completes the child's read, after which it exits with 4.
  EXPECT_TRUE(tp::WriteFile(writeEnd, "go\n", 3, &written));
  EXPECT_EQ(3u, written);
  EXPECT_EQ(tp::WAIT_OBJECT_0, tp::WaitForSingleObject(info.hProcess, tp::INFINITE));
  EXPECT_TRUE(tp::GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(4u, code);
  tp::CloseHandle(writeEnd);
  tp::CloseHandle(info.hProcess);
  tp::CloseHandle(info.hThread);
}

// Writing into a pipe nobody reads fails this process's WriteFile without a signal; a child is a
// Linux program and ends by SIGPIPE, as a shell expects of the writer in a pipeline.
TEST_F(Process, PipeWithoutReaderFailsOurWriteAndEndsTheChildBySigpipe) {
  tp::SECURITY_ATTRIBUTES inherit;
  inherit.bInheritHandle = 1;
  tp::HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(tp::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  tp::CloseHandle(readEnd);
  tp::DWORD written = 0;
  // The failed write returns false with ERROR_BROKEN_PIPE instead of killing this test process by
  // SIGPIPE.
  EXPECT_FALSE(tp::WriteFile(writeEnd, "x", 1, &written));
  EXPECT_EQ(tp::ERROR_BROKEN_PIPE, tp::GetLastError());

  tp::STARTUPINFO startup;
  startup.dwFlags = tp::STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  tp::PROCESS_INFORMATION info;
  // The child's output is the reader-less pipe, inherited because bInheritHandles is 1; the write
  // in echo comes before exit 5.
  ASSERT_TRUE(tp::CreateProcess(nullptr, "sh -c \"echo lost; exit 5\"", 1, 0, nullptr, &startup, &info));
  tp::CloseHandle(writeEnd);
  ASSERT_EQ(tp::WAIT_OBJECT_0, tp::WaitForSingleObject(info.hProcess, tp::INFINITE));
  tp::DWORD code = 0;
  EXPECT_TRUE(tp::GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(128u + SIGPIPE, code);  // 5 had the write only failed
  tp::CloseHandle(info.hProcess);
  tp::CloseHandle(info.hThread);
}

// The bits of a "Sig...:" line of /proc/PID/status (a hexadecimal mask); ~0 when it is missing.
std::uint64_t SignalMask(const std::string& status, const std::string& label) {
  // Searching for a newline before the label matches it only at the start of a line.
  const std::size_t at = status.find("\n" + label + ":");
  // ~0 for a missing label makes both checks in the caller fail.
  if (at == std::string::npos) return ~std::uint64_t {0};
  // The offset skips the newline, label and colon; strtoull then skips the tab and reads
  // hexadecimal digits up to the line's end.
  return std::strtoull(status.c_str() + at + label.size() + 2, nullptr, 16);
}

// Signal n is bit n - 1, so signal 1 is bit 0.
std::uint64_t Bit(int signal) { return std::uint64_t {1} << (signal - 1); }

// A child starts with SIGPIPE at its default and no signal blocked, whatever the starting thread
// ignores or blocks: the process that starts it may ignore SIGPIPE to see failed writes.
TEST_F(Process, ChildStartsWithDefaultSigpipeAndAnEmptyMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(0, ::sigaction(SIGPIPE, &ignore, &saved));
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGPIPE);
  // exec keeps both an ignored action and the signal mask, so the child would inherit SIG_IGN for
  // SIGPIPE and this blocked set unless the platform resets them.
  ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &block, &previous));
  tp::DWORD code = 1;
  // cat is started directly, so /proc/self/status describes the child; the mask and action are
  // restored right after, before any ASSERT can return.
  const std::string status = RunCapturing("cat /proc/self/status", &code);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_EQ(0u, code);
  EXPECT_EQ(0u, SignalMask(status, "SigBlk")) << status;
  EXPECT_EQ(0u, SignalMask(status, "SigIgn") & Bit(SIGPIPE)) << status;
}

// The running program's file is known by its identity, under any name: a symbolic or hard link
// to it is the same file, a copy is not, and a path that cannot be examined fails.
TEST_F(Process, RunningProgramFileIsKnownUnderEveryName) {
  // Identity means the same file, not the same bytes: the copy has identical content yet must not
  // match.
  char self[4096];
  const tp::DWORD n = tp::GetProgramFileName(self, sizeof self);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, sizeof self);
  const std::string symbolic = dir_ + "/symbolic link";
  const std::string copy = dir_ + "/copy";
  fs::create_symlink(self, symbolic);
  fs::copy_file(self, copy);
  EXPECT_TRUE(tp::IsRunningProgramFile(self));
  EXPECT_TRUE(tp::IsRunningProgramFile(symbolic.c_str()));
  std::error_code noHardLink;  // another file system than the program's cannot hold one
  // The error_code overload reports failure instead of throwing, so the hard-link check is skipped
  // where no link can be made.
  fs::create_hard_link(self, dir_ + "/hard link", noHardLink);
  if (!noHardLink) {
    EXPECT_TRUE(tp::IsRunningProgramFile((dir_ + "/hard link").c_str()));
  }
  EXPECT_FALSE(tp::IsRunningProgramFile(copy.c_str()));
  EXPECT_FALSE(tp::IsRunningProgramFile((dir_ + "/missing").c_str()));
  EXPECT_EQ(tp::ERROR_FILE_NOT_FOUND, tp::GetLastError());
  // This program was started by its own path: its directories resolved, its name as started.
  const std::string started = tp::GetProgramPathAsStarted();
  ASSERT_FALSE(started.empty());
  EXPECT_TRUE(tp::IsRunningProgramFile(started.c_str())) << started;
  // The parent directory already equals its canonical form, while the file name is kept as
  // started.
  EXPECT_EQ(fs::canonical(fs::path(started).parent_path()).string(), fs::path(started).parent_path().string());
}

// The pipes a process holds, by their names in /proc ("pipe:[inode]").
std::set<std::string> PipesOf(const std::string& process) {
  // Each entry of /proc/<process>/fd is a symbolic link; a pipe reads as pipe:[inode], the same
  // name in every process holding it.
  std::set<std::string> pipes;
  for (const auto& entry : fs::directory_iterator("/proc/" + process + "/fd")) {
    std::error_code ignored;
    // A descriptor closed between listing and reading gives an empty path through the error_code
    // overload, which is not a pipe and is skipped.
    const std::string target = fs::read_symlink(entry.path(), ignored).string();
    if (target.rfind("pipe:", 0) == 0) pipes.insert(target);
  }
  return pipes;
}

// Whether the child holds a pipe of ours shows in its descriptor table.
TEST_F(Process, OnlyAskedForInheritancePassesInheritableHandles) {
  for (const tp::BOOL inheritHandles : {0, 1}) {
    tp::SECURITY_ATTRIBUTES inherit;
    // The marker pipe is inheritable, so whether it reaches the child depends on bInheritHandles
    // alone.
    inherit.bInheritHandle = 1;
    const std::set<std::string> before = PipesOf("self");
    tp::HANDLE marker = nullptr, markerWrite = nullptr;
    ASSERT_TRUE(tp::CreatePipe(&marker, &markerWrite, &inherit, 0));
    std::set<std::string> added = PipesOf("self");
    for (const std::string& name : before) added.erase(name);
    // Both ends of one pipe share an inode, so the new pipe adds exactly one name.
    ASSERT_EQ(1u, added.size());

    tp::HANDLE stdinRead = nullptr, stdinWrite = nullptr;
    // Standard input's pipe is not inheritable, yet reaches the child in both passes.
    ASSERT_TRUE(tp::CreatePipe(&stdinRead, &stdinWrite, nullptr, 0));
    tp::STARTUPINFO startup;
    startup.dwFlags = tp::STARTF_USESTDHANDLES;
    startup.hStdInput = stdinRead;
    tp::PROCESS_INFORMATION info;
    ASSERT_TRUE(tp::CreateProcess(nullptr, "sh -c \"read line\"", inheritHandles, 0, nullptr,
                                  &startup, &info));
    // The child is blocked reading its standard input, which is ours to write.
    EXPECT_EQ(inheritHandles != 0, PipesOf(std::to_string(info.dwProcessId)).count(*added.begin()) == 1)
        << "inheritHandles " << inheritHandles;
    tp::DWORD written = 0;
    EXPECT_TRUE(tp::WriteFile(stdinWrite, "\n", 1, &written));
    EXPECT_EQ(tp::WAIT_OBJECT_0, tp::WaitForSingleObject(info.hProcess, tp::INFINITE));
    // Every handle, marker ends included, is closed before the next pass, so its before-set starts
    // clean.
    for (tp::HANDLE h : {marker, markerWrite, stdinRead, stdinWrite, info.hProcess, info.hThread})
      tp::CloseHandle(h);
  }
}

TEST(Handles, AreValidated) {
  EXPECT_FALSE(tp::CloseHandle(nullptr));
  EXPECT_EQ(tp::ERROR_INVALID_HANDLE, tp::GetLastError());
  tp::HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(tp::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  // A pipe end has nothing to wait for.
  EXPECT_EQ(tp::WAIT_FAILED, tp::WaitForSingleObject(readEnd, 0));
  EXPECT_EQ(tp::ERROR_INVALID_HANDLE, tp::GetLastError());
  tp::DWORD code = 0;
  EXPECT_FALSE(tp::GetExitCodeProcess(readEnd, &code));
  EXPECT_TRUE(tp::CloseHandle(readEnd));
  // A second close of the same value fails, as does reading through it below.
  EXPECT_FALSE(tp::CloseHandle(readEnd));
  EXPECT_EQ(tp::ERROR_INVALID_HANDLE, tp::GetLastError());
  char byte = 0;
  tp::DWORD got = 0;
  EXPECT_FALSE(tp::ReadFile(readEnd, &byte, 1, &got));
  EXPECT_EQ(tp::ERROR_INVALID_HANDLE, tp::GetLastError());
  EXPECT_TRUE(tp::CloseHandle(writeEnd));
  // An unknown standard-handle id gives INVALID_HANDLE_VALUE, not null.
  EXPECT_EQ(tp::INVALID_HANDLE_VALUE, tp::GetStdHandle(12345));
}

TEST(Handles, DuplicateReadsTheSamePipe) {
  tp::HANDLE readEnd = nullptr, writeEnd = nullptr, copy = nullptr;
  ASSERT_TRUE(tp::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  // The copy outlives the original: after the original read end closes, the copy still reads the
  // pipe.
  ASSERT_TRUE(tp::DuplicateHandle(readEnd, &copy, 0));
  tp::CloseHandle(readEnd);
  tp::DWORD n = 0;
  ASSERT_TRUE(tp::WriteFile(writeEnd, "abc", 3, &n));
  tp::CloseHandle(writeEnd);
  char buffer[8] = {};
  ASSERT_TRUE(tp::ReadFile(copy, buffer, sizeof buffer, &n));
  EXPECT_EQ("abc", std::string(buffer, n));
  // With the only writer closed and the data drained, the next read fails with ERROR_BROKEN_PIPE
  // rather than returning zero bytes.
  EXPECT_FALSE(tp::ReadFile(copy, buffer, sizeof buffer, &n));
  EXPECT_EQ(tp::ERROR_BROKEN_PIPE, tp::GetLastError());
  tp::CloseHandle(copy);
}

// SetStdHandle changes the table a child inherits by default, not this process's descriptors.
TEST_F(Process, ChildGetsTheStandardHandlesOfTheTable) {
  const tp::HANDLE saved = tp::GetStdHandle(tp::STD_OUTPUT_HANDLE);
  tp::HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(tp::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  ASSERT_TRUE(tp::SetStdHandle(tp::STD_OUTPUT_HANDLE, writeEnd));
  EXPECT_EQ(writeEnd, tp::GetStdHandle(tp::STD_OUTPUT_HANDLE));
  tp::PROCESS_INFORMATION info;
  // Without startup information or inheritance the child still writes into the pipe, because its
  // standard handles come from the table.
  const bool created = tp::CreateProcess(nullptr, "sh -c \"echo via table\"", 0, 0, nullptr, nullptr, &info);
  // The table is restored before the ASSERT, so a failed start cannot leave later tests pointing
  // at the pipe.
  tp::SetStdHandle(tp::STD_OUTPUT_HANDLE, saved);
  ASSERT_TRUE(created);
  // Closing our writer leaves only the child's, so the loop, which ends only when ReadFile fails,
  // ends when the child does.
  tp::CloseHandle(writeEnd);
  std::string text;
  char buffer[64];
  tp::DWORD got = 0;
  while (tp::ReadFile(readEnd, buffer, sizeof buffer, &got)) text.append(buffer, got);
  EXPECT_EQ("via table\n", text);
  tp::WaitForSingleObject(info.hProcess, tp::INFINITE);
  for (tp::HANDLE h : {readEnd, info.hProcess, info.hThread}) tp::CloseHandle(h);
}

// ---------------------------------------------------------------------------------------------
// Threads

struct Gate {
  // Set by the test to release the thread, which polls it; both fields are atomic because two
  // threads touch them.
  std::atomic<bool> open {false};
  std::atomic<tp::DWORD> ranOn {0};
};

tp::DWORD WaitAtGate(void* parameter) {
  auto* gate = static_cast<Gate*>(parameter);
  // Recorded before waiting, so it is set by the time anyone waits for the thread to end.
  gate->ranOn = tp::GetCurrentThreadId();
  while (!gate->open) ::usleep(1000);
  // Becomes the thread's exit code, read back through GetExitCodeThread.
  return 42;
}

TEST(Thread, RunsWaitsAndReportsItsCode) {
  Gate gate;
  tp::DWORD id = 0;
  tp::HANDLE thread = tp::CreateThread(64 * 1024, WaitAtGate, &gate, &id);
  ASSERT_NE(nullptr, thread);
  EXPECT_NE(tp::GetCurrentThreadId(), id);
  // The thread is held at the gate, so a zero-timeout wait times out and the exit code is
  // STILL_ACTIVE.
  EXPECT_EQ(tp::WAIT_TIMEOUT, tp::WaitForSingleObject(thread, 0));
  tp::DWORD code = 0;
  EXPECT_TRUE(tp::GetExitCodeThread(thread, &code));
  EXPECT_EQ(tp::STILL_ACTIVE, code);
  gate.open = true;
  EXPECT_EQ(tp::WAIT_OBJECT_0, tp::WaitForSingleObject(thread, tp::INFINITE));
  EXPECT_EQ(id, gate.ranOn.load());
  EXPECT_TRUE(tp::GetExitCodeThread(thread, &code));
  EXPECT_EQ(42u, code);
  EXPECT_TRUE(tp::CloseHandle(thread));
}

TEST(Thread, ClosedHandleLetsItRunOn) {
  Gate gate;
  tp::HANDLE thread = tp::CreateThread(0, WaitAtGate, &gate, nullptr);
  ASSERT_NE(nullptr, thread);
  tp::HANDLE second = nullptr;
  ASSERT_TRUE(tp::DuplicateHandle(thread, &second, 0));
  // Closing the original handle neither ends the thread nor makes it unwaitable; the duplicate
  // still waits.
  EXPECT_TRUE(tp::CloseHandle(thread));
  gate.open = true;
  // The wait also keeps gate, a local of this test, alive until the thread has left WaitAtGate.
  EXPECT_EQ(tp::WAIT_OBJECT_0, tp::WaitForSingleObject(second, tp::INFINITE));
  tp::CloseHandle(second);
}

TEST(Thread, NullRoutineIsRefused) {
  // A null routine is refused before any thread starts.
  EXPECT_EQ(nullptr, tp::CreateThread(0, nullptr, nullptr, nullptr));
  EXPECT_EQ(tp::ERROR_INVALID_PARAMETER, tp::GetLastError());
}

}  // namespace
