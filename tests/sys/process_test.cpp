// Processes: the command line a real child sees (program paths with blanks, quoted or not, and
// arguments split by the Windows rules), every value of the flags (refused, rewritten, waiting or
// not, detached, inheriting), the status of a child that exited or that a signal ended, the
// environment block, failures with their log records, and this process's own ids.
//
// The child is argv_probe, which writes a report of what it was started with (see there).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "osse/diag/ecf.h"
#include "osse/sys/latch.h"
#include "osse/sys/process.h"
#include "logged_fixture.h"
#include "test_root.h"

namespace {

namespace fsys = std::filesystem;

// What the probe reported.
struct Report {
  bool present = false;
  std::map<std::string, std::string> values;  // pid, ppid, sid, fd
  std::vector<std::string> env;
  std::vector<std::string> args;
};

Report readReport(const std::string& path) {
  Report r;
  std::ifstream in(path);
  if (!in) return r;
  r.present = true;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (key == "env") r.env.push_back(value);
    else if (key == "arg") r.args.push_back(value);
    else r.values[key] = value;
  }
  return r;
}

// A packed argument list: each string and its terminator, then the empty string.
std::string pack(const std::vector<std::string>& words) {
  std::string block;
  for (const std::string& w : words) block += w + '\0';
  return block + '\0';
}

// A scratch directory with the probe (a link to it) under a name holding blanks, and the log records of the
// library while the test runs.
class Process : public tarn::test::LoggedTest {
 protected:
  void SetUp() override {
    dir_ = root_.path() + "/dir with blank";
    fsys::create_directories(dir_);
    probe_ = dir_ + "/argv probe";
    // A link, so that the probe still finds the libraries beside its real file.
    fsys::create_symlink(TARN_ARGV_PROBE, probe_);
    LoggedTest::SetUp();
  }

  // Reports and signal files live in the root, whose path has no blank: they are passed as
  // arguments, which the command line does not quote.
  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  // The probe's arguments: the report file, options, then the words.
  std::string arguments(const std::string& report, const std::vector<std::string>& options,
                        const std::vector<std::string>& words = {}) const {
    std::vector<std::string> all {report};
    all.insert(all.end(), options.begin(), options.end());
    all.insert(all.end(), words.begin(), words.end());
    return pack(all);
  }

  // Waits for a child that was not waited for to write its report.
  static Report awaitReport(const std::string& report) {
    struct stat info {};
    // A bound only against a child that never comes; no duration is asserted.
    for (int i = 0; i < 60000 && ::stat(report.c_str(), &info) != 0; ++i) ::usleep(1000);
    return readReport(report);
  }

  tarn::test::TempPlatformRoot root_;
  std::string dir_;
  std::string probe_;
};

// ---- The command line ------------------------------------------------------------------------

struct CommandCase {
  const char* name;
  bool quoteProgram;              // give the program already in double quotes
  std::vector<std::string> words; // the argument strings after the probe's report file
  std::vector<std::string> seen;  // what the child sees after the report file
};

std::ostream& operator<<(std::ostream& out, const CommandCase& c) { return out << c.name; }

const CommandCase kCommands[] = {
    {"ProgramWithABlankIsQuoted", false, {}, {}},
    {"ProgramAlreadyQuotedIsNotQuotedTwice", true, {"x"}, {"x"}},
    // Arguments are joined by single spaces and not quoted: the child splits them again.
    {"ArgumentWithABlankBecomesTwoWords", false, {"a", "b c"}, {"a", "b", "c"}},
    {"QuotedArgumentStaysOneWord", false, {"\"b c\""}, {"b c"}},
    {"TabSeparatesWords", false, {"a\tb"}, {"a", "b"}},
    {"EscapedQuoteIsLiteral", false, {"x\\\"y"}, {"x\"y"}},
    {"BackslashesBeforeOtherCharactersAreLiteral", false, {"c:\\dir\\\\f"}, {"c:\\dir\\\\f"}},
    {"DoubledQuoteInsideQuotesIsOneQuote", false, {"\"a \"\" b\""}, {"a \" b"}},
    {"EmptyQuotesAreAnEmptyWord", false, {"\"\"", "z"}, {"", "z"}},
    {"EvenBackslashesBeforeAQuoteAreHalved", false, {"\"p\\\\\\\\\" q"}, {"p\\\\", "q"}},
};

class CommandLine : public Process, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandLine, TheChildSeesTheWordsWindowsWouldSplit) {
  const CommandCase& c = GetParam();
  const std::string report = path("report");
  const std::string program = c.quoteProgram ? "\"" + probe_ + "\"" : probe_;
  const std::string args = arguments(report, {}, c.words);
  OSSProcessParam param = {OSS_VERSION_STAMP, program.c_str(), args.c_str(), nullptr, OSS_PROCESS_WAIT};
  OSSHProcess process;
  std::uint32_t pid = 0;
  OSSProcessStatus status {};
  ASSERT_EQ(process.create(&param, &pid, &status), 0u);
  const Report r = readReport(report);
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.args, c.seen);
  EXPECT_EQ(r.values.at("pid"), std::to_string(pid));
}

INSTANTIATE_TEST_SUITE_P(Processes, CommandLine, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Process, NoArgumentsAtAll) {
  // Without arguments the probe has no report file and says so by its exit code.
  OSSProcessParam param = {OSS_VERSION_STAMP, probe_.c_str(), nullptr, nullptr, OSS_PROCESS_WAIT};
  OSSHProcess process;
  std::uint32_t pid = 0;
  OSSProcessStatus status {};
  ASSERT_EQ(process.create(&param, &pid, &status), 0u);
  EXPECT_EQ(status.exitCode, 64u);
}

// ---- Flags -----------------------------------------------------------------------------------

struct FlagsCase {
  std::uint32_t flags;
  bool accepted;
  std::uint32_t rewritten;  // the flags after create
};

std::ostream& operator<<(std::ostream& out, const FlagsCase& c) { return out << "flags " << c.flags; }

const FlagsCase kFlags[] = {
    {0, true, 0},  {1, true, 1},  {2, true, 2},   {3, true, 3},   {4, true, 0},   {5, true, 5},
    {6, true, 6},  {7, true, 7},  {8, false, 8},  {9, false, 9},  {10, true, 10}, {11, false, 11},
    {12, false, 12}, {14, false, 14}, {15, false, 15}, {16, false, 16}, {0xFFFFFFFFu, false, 0xFFFFFFFFu},
};

class Flags : public Process, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(Flags, AreRefusedRewrittenAndActedOn) {
  const FlagsCase& c = GetParam();
  const std::string report = path("report");
  const std::string go = path("go");
  // An inheritable descriptor: open in the child only when handles are inherited.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const bool waits = (c.rewritten & OSS_PROCESS_WAIT) != 0;
  std::vector<std::string> options {"--fd=" + std::to_string(fd)};
  if (!waits) options.push_back("--wait-for=" + go);
  const std::string args = arguments(report, options);
  OSSProcessParam param = {OSS_VERSION_STAMP, probe_.c_str(), args.c_str(), nullptr, c.flags};
  OSSHProcess process;
  std::uint32_t pid = 0;
  OSSProcessStatus status {7, 7, 7};
  const std::uint32_t rc = process.create(&param, &pid, &status);
  ::close(fd);
  if (!c.accepted) {
    EXPECT_EQ(rc, ECF_INVALID_PARAMETER);
    EXPECT_EQ(param.flags, c.flags);
    EXPECT_FALSE(process.m_bCreated);
    EXPECT_FALSE(readReport(report).present);
    EXPECT_EQ(loggedFunctions().size(), 1u);
    return;
  }
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(param.flags, c.rewritten);
  EXPECT_EQ(process.m_flags, c.rewritten);
  EXPECT_TRUE(process.m_bCreated);
  EXPECT_FALSE(process.m_bWaiting);
  EXPECT_EQ(process.m_hProcess, tarn::platform::INVALID_HANDLE_VALUE);
  EXPECT_NE(pid, 0u);
  Report r;
  if (waits) {
    // The child has ended and been collected: its report is there, its status filled.
    r = readReport(report);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(status.ended, OSS_PROCESS_ENDED_BY_EXIT);
    EXPECT_EQ(status.exitCode, 0u);
    EXPECT_EQ(status.signal, 0u);
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  } else {
    // The child runs on, held until the test lets it go; the status is not touched.
    EXPECT_FALSE(readReport(report).present);
    EXPECT_EQ(status.exitCode, 7u);
    std::ofstream(go) << "go";
    r = awaitReport(report);
    ASSERT_TRUE(r.present);
  }
  EXPECT_EQ(r.values.at("pid"), std::to_string(pid));
  EXPECT_EQ(r.values.at("ppid"), std::to_string(::getpid()));
  const bool detached = (c.rewritten & OSS_PROCESS_DETACHED) != 0;
  EXPECT_EQ(r.values.at("sid"), std::to_string(detached ? static_cast<int>(pid) : static_cast<int>(::getsid(0))))
      << "a detached child leads a session of its own";
  const bool inherits = (c.rewritten & OSS_PROCESS_INHERIT_HANDLES) != 0;
  EXPECT_EQ(r.values.at("fd"), std::to_string(fd) + (inherits ? " open" : " closed"));
}

INSTANTIATE_TEST_SUITE_P(Processes, Flags, ::testing::ValuesIn(kFlags),
                         [](const auto& info) { return "flags" + std::to_string(info.param.flags); });

// ---- How a child ended -----------------------------------------------------------------------

struct EndCase {
  const char* name;
  std::string option;
  OSSProcessStatus expected;
};

std::ostream& operator<<(std::ostream& out, const EndCase& c) { return out << c.name; }

const EndCase kEnds[] = {
    {"ExitZero", "--exit=0", {OSS_PROCESS_ENDED_BY_EXIT, 0, 0}},
    {"ExitThree", "--exit=3", {OSS_PROCESS_ENDED_BY_EXIT, 3, 0}},
    {"Exit255", "--exit=255", {OSS_PROCESS_ENDED_BY_EXIT, 255, 0}},
    {"KilledByTerm", "--raise=" + std::to_string(SIGTERM), {OSS_PROCESS_ENDED_BY_SIGNAL, 128 + SIGTERM, SIGTERM}},
    {"KilledByKill", "--raise=" + std::to_string(SIGKILL), {OSS_PROCESS_ENDED_BY_SIGNAL, 128 + SIGKILL, SIGKILL}},
    {"KilledByUser1", "--raise=" + std::to_string(SIGUSR1), {OSS_PROCESS_ENDED_BY_SIGNAL, 128 + SIGUSR1, SIGUSR1}},
};

class Ends : public Process, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Ends, TheStatusSaysHowTheChildEnded) {
  const EndCase& c = GetParam();
  for (const std::uint32_t flags : {OSS_PROCESS_WAIT, OSS_PROCESS_WAIT | OSS_PROCESS_RESERVED}) {
    const std::string report = path("report" + std::to_string(flags));
    const std::string args = arguments(report, {c.option});
    OSSProcessParam param = {OSS_VERSION_STAMP, probe_.c_str(), args.c_str(), nullptr, flags};
    OSSHProcess process;
    std::uint32_t pid = 0;
    OSSProcessStatus status {9, 9, 9};
    ASSERT_EQ(process.create(&param, &pid, &status), 0u) << flags;
    EXPECT_NE(pid, 0u) << flags;
    EXPECT_EQ(status.ended, c.expected.ended) << flags;
    EXPECT_EQ(status.exitCode, c.expected.exitCode) << flags;
    EXPECT_EQ(status.signal, c.expected.signal) << flags;
  }
}

INSTANTIATE_TEST_SUITE_P(Processes, Ends, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The environment block ---------------------------------------------------------------------

TEST_F(Process, TheEnvironmentBlockIsTheChildsWholeEnvironmentAndNullInherits) {
  ::setenv("TARN_PROCESS_TEST_MARK", "inherited", 1);
  struct EnvCase {
    const char* name;
    std::string block;  // empty: no block
    bool useBlock;
    std::vector<std::string> expected;  // with useBlock: exactly these
  };
  const EnvCase cases[] = {
      {"given", pack({"A=1", "B=two words"}), true, {"A=1", "B=two words"}},
      {"empty", std::string("\0\0", 2), true, {}},
      {"inherited", "", false, {}},
  };
  for (const EnvCase& c : cases) {
    const std::string report = path(std::string("report-") + c.name);
    const std::string args = arguments(report, {});
    OSSProcessParam param = {OSS_VERSION_STAMP, probe_.c_str(), args.c_str(), c.useBlock ? c.block.data() : nullptr,
                             OSS_PROCESS_WAIT};
    OSSHProcess process;
    std::uint32_t pid = 0;
    OSSProcessStatus status {};
    ASSERT_EQ(process.create(&param, &pid, &status), 0u) << c.name;
    const Report r = readReport(report);
    ASSERT_TRUE(r.present) << c.name;
    if (c.useBlock) {
      EXPECT_EQ(r.env, c.expected) << c.name;
    } else {
      EXPECT_NE(std::find(r.env.begin(), r.env.end(), "TARN_PROCESS_TEST_MARK=inherited"), r.env.end()) << c.name;
    }
  }
  ::unsetenv("TARN_PROCESS_TEST_MARK");
}

// ---- Failures --------------------------------------------------------------------------------

TEST_F(Process, RefusedParametersAndAMissingProgram) {
  OSSHProcess process;
  std::uint32_t pid = 0;
  OSSProcessStatus status {};
  EXPECT_EQ(process.create(nullptr, &pid, &status), ECF_INVALID_PARAMETER);
  OSSProcessParam old = {20040701u, probe_.c_str(), nullptr, nullptr, 0};
  EXPECT_EQ(process.create(&old, &pid, &status), ECF_INVALID_VERSION);
  OSSProcessParam noProgram = {OSS_VERSION_STAMP, nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(process.create(&noProgram, &pid, &status), ECF_INVALID_PARAMETER);
  EXPECT_EQ(loggedFunctions().size(), 3u);
  EXPECT_FALSE(process.m_bCreated);

  // A program that is not there: the failure of the start is logged under the private start
  // (CreateProcessA's error through the handler) and once more by create.
  forget();
  const std::string missing = dir_ + "/no such program";
  OSSProcessParam param = {OSS_VERSION_STAMP, missing.c_str(), nullptr, nullptr, OSS_PROCESS_WAIT};
  pid = 12345;
  EXPECT_EQ(process.create(&param, &pid, &status), ECF_FILE_DOESNT_EXIST);
  EXPECT_EQ(pid, 12345u);
  EXPECT_FALSE(process.m_bCreated);
  const std::vector<std::uint32_t> records = loggedFunctions();
  EXPECT_NE(std::find(records.begin(), records.end(), ECF_FN_OSSHProcess_createProcess), records.end());
  EXPECT_EQ(records.back(), ECF_FN_OSSHProcess_create);
}

TEST_F(Process, OneObjectStartsASecondChild) {
  OSSHProcess process;
  for (int round = 0; round < 2; ++round) {
    const std::string report = path("report" + std::to_string(round));
    const std::string args = arguments(report, {"--exit=" + std::to_string(round + 1)});
    OSSProcessParam param = {OSS_VERSION_STAMP, probe_.c_str(), args.c_str(), nullptr, OSS_PROCESS_WAIT};
    std::uint32_t pid = 0;
    OSSProcessStatus status {};
    ASSERT_EQ(process.create(&param, &pid, &status), 0u) << round;
    EXPECT_EQ(status.exitCode, static_cast<std::uint32_t>(round + 1));
  }
}

TEST(ProcessIds, AreThisProcesssAndItsParents) {
  EXPECT_EQ(ossProcessID(), static_cast<std::uint32_t>(::getpid()));
  // Linux knows the parent: not the "unknown" of the Windows build.
  EXPECT_EQ(ossProcessParentID(), static_cast<std::uint32_t>(::getppid()));
  EXPECT_NE(ossProcessParentID(), 0xFFFFFFFFu);
}

}  // namespace
