// The assertion failure action and the pointer probes: the report text and its bounds; where a
// report goes (the per-thread file of a dump directory, "OSS_DEBUG_LOG_FILE", the default log
// facility's file, a terminal on standard output); data items and where they end; the callback;
// fatal failures with and without a debugger; failures of several threads into one file; and
// the probes on valid, read-only, guard, unmapped and implausible memory, through both of the
// kernel's ways of answering.
#include "osse/diag/assert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_file.h"
#include "osse/diag/log.h"
#include "osse/sys/timestring.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file below `root`, by path relative to it, with its contents.
std::map<std::string, std::string> FilesBelow(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = ReadFile(entry.path());
  return files;
}

std::string ThreadFile() { return "p" + std::to_string(::getpid()) + "t" + std::to_string(::gettid()) + ".mem"; }

// A whole report of this process and thread, as a pattern (the time is whatever it was).
std::string ReportPattern(const std::string& expression, const std::string& file, std::uint32_t line, bool fatal) {
  return std::string(fatal ? "" : "NON-FATAL ") +
         "ASSERTION FAILED!!!\r\nTime       = [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n"
         "Expr       = " + expression + "\r\nPID        = " + std::to_string(::getpid()) +
         "\r\nTID        = " + std::to_string(::gettid()) + "\r\nFile       = " + file +
         "\r\nLine       = " + std::to_string(line) + "\r\n";
}

// The rendering of one data item: the library's hex dump with addresses, as much as 4096 bytes
// hold.
std::string Dump(const void* data, std::uint32_t length) {
  char buffer[OSS_ASSERT_DUMP_SIZE];
  ossHexDumpToBuffer(data, length, buffer, sizeof buffer, nullptr, OSS_HEXDUMP_ADDRESS);
  return buffer;
}

// Each test: its own platform root (debugger output), its own directory, no "OSS_DEBUG_LOG_FILE",
// a default log facility without a file, no callback, and a standard output that is no terminal
// for the library (the test program's own output is a file or a pipe under CTest).
class AssertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarn-assert-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::unsetenv("OSS_DEBUG_LOG_FILE");
    ClearDefaultFacility();
    ossSetAssertionCallback(nullptr);
  }
  void TearDown() override {
    ::unsetenv("OSS_DEBUG_LOG_FILE");
    ClearDefaultFacility();
    ossSetAssertionCallback(nullptr);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // The facility's path is what the action reads: opened onto standard error with no path, then
  // closed, it has none.
  static void ClearDefaultFacility() {
    OSSLogFacOpenParam param = {};
    param.version = OSS_VERSION_STAMP;
    std::snprintf(param.name, sizeof param.name, "assert");
    param.level = 1;
    param.destination = OSS_LOG_DEST_STDERR;
    ASSERT_EQ(ossLogFacOpen(&param, nullptr), 0u);
    ossLogFacClose(nullptr);
  }
  const fs::path& dir() const { return dir_; }
  std::string DebugOutput() const { return ReadFile(fs::path(root_.path()) / "debug" / "output.log"); }

 private:
  tarn::test::TempPlatformRoot root_;
  fs::path dir_;
};

// ---------------------------------------------------------------------------------------------
// The report text
// ---------------------------------------------------------------------------------------------

// The report keeps its 255-byte bound, but over-long fields are cut, never the lines after them:
// the expression keeps its start, the file name its end, each shows "..." where it was cut, and
// every line is there down to the line number and its line break.
struct ReportCase {
  const char* name;
  bool fatal;
  std::size_t expressionLength, fileLength;  // of the fields given
  std::size_t expressionShown, fileShown;    // of the fields written, marks included
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class AssertReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(AssertReportTest, EveryLineSurvivesOverLongFields) {
  const ReportCase& c = GetParam();
  // Fields that tell their start from their end.
  std::string expression = "E" + std::string(c.expressionLength, 'e');
  expression.resize(c.expressionLength);
  std::string file(c.fileLength, 'f');
  if (c.fileLength >= 8) file.replace(c.fileLength - 8, 8, "/tail.cc");
  const char timeText[] = "Sat Dec 12 21:48:17 2026\n";
  char report[OSS_ASSERT_REPORT_SIZE];
  const std::uint32_t length = ossAssertFormatReport(report, sizeof report, expression.c_str(), file.c_str(), 4242,
                                                     c.fatal, timeText, 31337, 987654321);
  const std::string text(report);
  EXPECT_EQ(length, text.size());
  EXPECT_LE(text.size(), OSS_ASSERT_REPORT_SIZE - 1);

  std::string expressionShown = expression;
  if (c.expressionShown < c.expressionLength) expressionShown = expression.substr(0, c.expressionShown - 3) + "...";
  std::string fileShown = file;
  if (c.fileShown < c.fileLength) fileShown = "..." + file.substr(c.fileLength - (c.fileShown - 3));
  EXPECT_EQ(text, std::string(c.fatal ? "" : "NON-FATAL ") +
                      "ASSERTION FAILED!!!\r\nTime       = Sat Dec 12 21:48:17 2026\nExpr       = " + expressionShown +
                      "\r\nPID        = 31337\r\nTID        = 987654321\r\nFile       = " + fileShown +
                      "\r\nLine       = 4242\r\n");
}

// The lines without the two fields take 162 characters here (152 without "NON-FATAL "), leaving
// 92 (102) of the 254 for them.
INSTANTIATE_TEST_SUITE_P(
    Fields, AssertReportTest,
    ::testing::Values(ReportCase{"BothFit", false, 50, 40, 50, 40},
                      ReportCase{"ExactlyFilling", false, 60, 32, 60, 32},
                      ReportCase{"OneOverCutsTheLongerExpression", false, 61, 32, 60, 32},
                      ReportCase{"LongExpressionShortFile", false, 300, 20, 72, 20},
                      ReportCase{"ShortExpressionLongFile", false, 30, 300, 30, 62},
                      ReportCase{"BothLongShareEvenly", false, 300, 300, 46, 46},
                      ReportCase{"FatalExactlyFilling", true, 70, 32, 70, 32},
                      ReportCase{"FatalLongExpression", true, 300, 20, 82, 20},
                      ReportCase{"FatalBothLong", true, 5000, 5000, 51, 51}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

TEST(AssertReport, SmallBuffersAndMissingFieldsStayTerminated) {
  char report[OSS_ASSERT_REPORT_SIZE];
  std::memset(report, 'x', sizeof report);
  EXPECT_EQ(ossAssertFormatReport(report, 1, "e", "f", 1, false, "\n", 1, 1), 0u);
  EXPECT_EQ(report[0], '\0');
  EXPECT_EQ(report[1], 'x') << "nothing past the size given";
  const std::uint32_t length = ossAssertFormatReport(report, sizeof report, nullptr, nullptr, 7, true, nullptr, 2, 3);
  EXPECT_EQ(std::string(report, length),
            "ASSERTION FAILED!!!\r\nTime       = \nExpr       = \r\nPID        = 2\r\nTID        = 3\r\nFile       = "
            "\r\nLine       = 7\r\n");
  EXPECT_EQ(ossAssertFormatReport(nullptr, 10, "e", "f", 1, false, "\n", 1, 1), 0u);
}

// ---------------------------------------------------------------------------------------------
// Where the report goes
// ---------------------------------------------------------------------------------------------

struct DestinationCase {
  const char* name;
  const char* dumpDirectory;  // "%D" stands for the test's directory; "LONG": longer than any path
  bool variable;              // "OSS_DEBUG_LOG_FILE" names %D/variable.log
  bool facility;              // the default facility's file is %D/facility.log
  const char* written;        // the file that gets the report (relative to %D), or null
};
void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

class AssertDestinationTest : public AssertTest, public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(AssertDestinationTest, ReportIsAppendedToTheOneFileChosen) {
  const DestinationCase& c = GetParam();
  fs::create_directory(dir() / "dumps");
  // Both shared files exist already: the report is appended, and the file not chosen is left alone.
  std::ofstream(dir() / "variable.log") << "earlier\n";
  std::ofstream(dir() / "facility.log") << "earlier\n";
  if (c.variable) ::setenv("OSS_DEBUG_LOG_FILE", (dir() / "variable.log").c_str(), 1);
  if (c.facility) {
    ASSERT_EQ(tarn::test::OpenDefaultLogFile((dir() / "facility.log").string(), "assert", 0644), 0u);
  }
  std::string dumpDirectory;
  const char* dumpArgument = nullptr;
  if (c.dumpDirectory != nullptr) {
    dumpDirectory = c.dumpDirectory;
    if (dumpDirectory == "LONG") dumpDirectory = dir().string() + "/" + std::string(OSS_ASSERT_PATH_SIZE, 'd');
    for (std::size_t at; (at = dumpDirectory.find("%D")) != std::string::npos;)
      dumpDirectory.replace(at, 2, dir().string());
    dumpArgument = dumpDirectory.c_str();
  }

  const std::uint32_t line = __LINE__ + 1;
  EXPECT_EQ(ossAssertFailureAction("count < limit", "dest.cpp", line, dumpArgument, false, nullptr), 0u);

  std::map<std::string, std::string> expected = {{"variable.log", "earlier\n"}, {"facility.log", "earlier\n"}};
  std::string written = c.written != nullptr ? c.written : "";
  if (written == "DUMP") written = "dumps/" + ThreadFile();
  const std::map<std::string, std::string> files = FilesBelow(dir());
  std::vector<std::string> names, expectedNames = {"facility.log", "variable.log"};
  for (const auto& [name, text] : files) names.push_back(name);
  if (!written.empty() && expected.count(written) == 0) expectedNames.push_back(written);
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(names, expectedNames);
  for (const auto& [name, text] : files) {
    if (name == written) {
      const std::string before = expected.count(name) != 0 ? expected[name] : "";
      ASSERT_EQ(text.compare(0, before.size(), before), 0) << name << ": the earlier contents stay";
      EXPECT_TRUE(std::regex_match(text.substr(before.size()), std::regex(ReportPattern("count < limit", "dest.cpp", line, false))))
          << name << ":\n" << text;
    } else {
      EXPECT_EQ(text, expected[name]) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, AssertDestinationTest,
    ::testing::Values(
        DestinationCase{"DumpDirectory", "%D/dumps", false, false, "DUMP"},
        DestinationCase{"DumpDirectoryBeforeEverythingElse", "%D/dumps", true, true, "DUMP"},
        DestinationCase{"DumpDirectoryWithTrailingSlash", "%D/dumps/", false, false, "DUMP"},
        DestinationCase{"MissingDumpDirectoryWritesNothing", "%D/missing", true, true, nullptr},
        DestinationCase{"OverlongDumpDirectoryWritesNothing", "LONG", true, true, nullptr},
        DestinationCase{"Variable", nullptr, true, false, "variable.log"},
        DestinationCase{"EmptyDumpDirectoryMeansNone", "", true, false, "variable.log"},
        DestinationCase{"VariableBeforeFacility", nullptr, true, true, "variable.log"},
        DestinationCase{"Facility", nullptr, false, true, "facility.log"},
        DestinationCase{"Nothing", nullptr, false, false, nullptr}),
    [](const ::testing::TestParamInfo<DestinationCase>& info) { return std::string(info.param.name); });

// A variable naming a file in a missing directory, or an empty one, falls back or writes nothing;
// a name longer than any path is not cut to another file's name.
TEST_F(AssertTest, UnusableVariableNames) {
  struct Case {
    std::string value;
    bool facility;
    const char* written;
  };
  const Case cases[] = {
      {(dir() / "missing" / "variable.log").string(), true, nullptr},  // the variable wins even when it fails
      {"", true, "facility.log"},
      {(dir() / std::string(OSS_ASSERT_PATH_SIZE, 'v')).string(), false, nullptr},
  };
  for (const Case& c : cases) {
    ::setenv("OSS_DEBUG_LOG_FILE", c.value.c_str(), 1);
    if (c.facility) {
      ASSERT_EQ(tarn::test::OpenDefaultLogFile((dir() / "facility.log").string(), "assert", 0644), 0u);
    }
    EXPECT_EQ(ossAssertFailed("ok", "var.cpp", 5), 0u);
    const std::map<std::string, std::string> files = FilesBelow(dir());
    if (c.written == nullptr) {
      EXPECT_TRUE(files.empty()) << c.value.size() << ": " << files.begin()->first;
    } else {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_TRUE(std::regex_match(files.begin()->second, std::regex(ReportPattern("ok", "var.cpp", 5, false))));
    }
    ClearDefaultFacility();
    std::error_code ignored;
    fs::remove(dir() / "facility.log", ignored);
  }
}

// With a terminal on standard output and no dump directory, the report and its data items are
// printed there; with a dump directory nothing is printed. (No variable and no facility file:
// no file is written.)
class AssertConsoleTest : public AssertTest {
 protected:
  // Runs `action` with standard output on a fresh pseudo-terminal in raw mode; what it printed.
  static std::string OnTerminal(const std::function<void()>& action) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "<no terminal>";
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    termios mode = {};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    action();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(slave);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(master);
    return text;
  }
};

TEST_F(AssertConsoleTest, TerminalGetsTheReportUnlessThereIsADumpDirectory) {
  static const unsigned char data[5] = {0xDE, 0xAD, 0x00, 0x41, 0x7F};
  const std::string dumps = (dir() / "dumps").string();
  struct Case {
    const char* name;
    std::function<void()> call;
    bool printed;      // else nothing is printed
    bool withItems;    // the data item follows the report
    std::size_t files;
  };
  const Case cases[] = {
      {"ossAssertFailed", [] { ossAssertFailed("x == y", "console.cpp", 12); }, true, false, 0},
      {"items, no dump directory",
       [] { ossAssertFailureAction("x == y", "console.cpp", 12, nullptr, false, data, 5u, nullptr); }, true, true, 0},
      {"dump directory",
       [&] { ossAssertFailureAction("x == y", "console.cpp", 12, dumps.c_str(), false, data, 5u, nullptr); }, false,
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dumps);
    const std::string printed = OnTerminal(c.call);
    if (printed == "<no terminal>") GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(FilesBelow(dir()).size(), c.files) << "no file without a variable or a facility file";
    fs::remove_all(dumps);
    if (!c.printed) {
      EXPECT_EQ(printed, "");
      continue;
    }
    const std::string items = c.withItems ? "dump data 0:\n" + Dump(data, 5) : "";
    ASSERT_GT(printed.size(), items.size()) << printed;
    EXPECT_TRUE(std::regex_match(printed.substr(0, printed.size() - items.size()),
                                 std::regex(ReportPattern("x == y", "console.cpp", 12, false))))
        << printed;
    EXPECT_EQ(printed.substr(printed.size() - items.size()), items);
  }
}

// ---------------------------------------------------------------------------------------------
// Data items
// ---------------------------------------------------------------------------------------------

unsigned char g_p[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                         0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
unsigned char g_q[4] = {'q', 'q', 'q', 'q'};
unsigned char g_r[8] = {'r', 'r', 'r', 'r', 'r', 'r', 'r', 'r'};
unsigned char g_big[10000];
const void* const kFill = reinterpret_cast<const void*>(std::uintptr_t{0xCCCCCCCCu});

struct ItemsCase {
  const char* name;
  std::function<void(const char* dumpDirectory)> call;  // the action with these items
  std::vector<std::pair<const void*, std::uint32_t>> dumped;  // null data: shown empty
};
void PrintTo(const ItemsCase& c, std::ostream* os) { *os << c.name; }

class AssertItemsTest : public AssertTest, public ::testing::WithParamInterface<ItemsCase> {};

TEST_P(AssertItemsTest, ItemsFollowTheReportUntilTheirEnd) {
  const ItemsCase& c = GetParam();
  GetParam().call(dir().c_str());
  const std::string text = ReadFile(dir() / ThreadFile());
  std::string items;
  for (std::size_t i = 0; i < c.dumped.size(); ++i)
    items += "dump data " + std::to_string(i) + ":\n" +
             (c.dumped[i].first != nullptr ? Dump(c.dumped[i].first, c.dumped[i].second) : "");
  ASSERT_GE(text.size(), items.size()) << text;
  EXPECT_TRUE(std::regex_match(text.substr(0, text.size() - items.size()), std::regex(ReportPattern("items", "items.cpp", 9, false))))
      << text;
  EXPECT_EQ(text.substr(text.size() - items.size()), items);
}

#define TARN_ITEMS(...) [](const char* d) { ossAssertFailureAction("items", "items.cpp", 9, d, false, __VA_ARGS__); }
INSTANTIATE_TEST_SUITE_P(
    Lists, AssertItemsTest,
    ::testing::Values(
        ItemsCase{"EndAtAZeroLength", TARN_ITEMS(g_p, 16u, g_q, 0u, g_r, 8u, nullptr), {{g_p, 16}}},
        ItemsCase{"EndAtANullPointer", TARN_ITEMS(g_p, 16u, nullptr, g_r, 8u, nullptr), {{g_p, 16}}},
        ItemsCase{"AllUpToTheEnd", TARN_ITEMS(g_q, 4u, g_r, 8u, g_p, 16u, nullptr), {{g_q, 4}, {g_r, 8}, {g_p, 16}}},
        ItemsCase{"None", TARN_ITEMS(nullptr), {}},
        ItemsCase{"UnreadableItemShowsAnEmptyDump", TARN_ITEMS(kFill, 16u, g_q, 4u, nullptr), {{nullptr, 16}, {g_q, 4}}},
        ItemsCase{"LongItemShowsWhatFits", TARN_ITEMS(g_big, 10000u, nullptr), {{g_big, 10000}}}),
    [](const ::testing::TestParamInfo<ItemsCase>& info) { return std::string(info.param.name); });
#undef TARN_ITEMS

// The rendering itself, read independently of the hex dump: the item's address, then its bytes
// in groups of two.
TEST_F(AssertTest, ItemDumpShowsTheAddressAndTheBytes) {
  ossAssertFailureAction("items", "items.cpp", 9, dir().c_str(), false, g_p, 16u, nullptr);
  const std::string text = ReadFile(dir() / ThreadFile());
  char address[32];
  std::snprintf(address, sizeof address, "0x%016llX : ", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(g_p)));
  const std::string expected = std::string("dump data 0:\n") + address + "0001 0203 0405 0607 0809 0A0B 0C0D 0E0F";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

// ---------------------------------------------------------------------------------------------
// The callback
// ---------------------------------------------------------------------------------------------

struct Seen {
  int calls = 0;
  std::string expression, file, dumpDirectory;
  std::uint32_t line = 0;
  bool dumpNull = false, fatal = false;
  std::vector<std::pair<const void*, std::uint32_t>> items;
};
Seen g_seen;

void Record(const char* expression, const char* file, std::uint32_t line, const char* dumpDirectory, bool fatal,
            const OSSAssertDataItem* items) {
  ++g_seen.calls;
  g_seen.expression = expression;
  g_seen.file = file;
  g_seen.line = line;
  g_seen.dumpNull = dumpDirectory == nullptr;
  g_seen.dumpDirectory = dumpDirectory != nullptr ? dumpDirectory : "";
  g_seen.fatal = fatal;
  g_seen.items.clear();
  for (; items->data != nullptr || items->length != 0; ++items) g_seen.items.emplace_back(items->data, items->length);
}

TEST_F(AssertTest, CallbackReplacesTheWholeAction) {
  EXPECT_EQ(ossSetAssertionCallback(&Record), &Record);
  ::setenv("OSS_DEBUG_LOG_FILE", (dir() / "variable.log").c_str(), 1);
  struct Case {
    const char* name;
    std::function<std::uint32_t()> call;
    bool dumpNull, fatal;
    std::vector<std::pair<const void*, std::uint32_t>> items;
  };
  const Case cases[] = {
      {"fatal with a dump directory and items",
       [&] { return ossAssertFailureAction("a", "cb.cpp", 3, dir().c_str(), true, g_p, 16u, g_r, 8u, g_q, 0u); },
       false, true, {{g_p, 16}, {g_r, 8}}},
      {"ossAssertFailed", [] { return ossAssertFailed("a", "cb.cpp", 3); }, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_seen = {};
    EXPECT_EQ(c.call(), 0u);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.expression, "a");
    EXPECT_EQ(g_seen.file, "cb.cpp");
    EXPECT_EQ(g_seen.line, 3u);
    EXPECT_EQ(g_seen.dumpNull, c.dumpNull);
    if (!c.dumpNull) {
      EXPECT_EQ(g_seen.dumpDirectory, dir().string());
    }
    EXPECT_EQ(g_seen.fatal, c.fatal);
    EXPECT_EQ(g_seen.items, c.items);
    EXPECT_TRUE(FilesBelow(dir()).empty()) << "no file";
    EXPECT_EQ(DebugOutput(), "") << "no debugger output, even when fatal";
  }
  // Taken away, the action is back.
  EXPECT_EQ(ossSetAssertionCallback(nullptr), nullptr);
  g_seen = {};
  ossAssertFailed("a", "cb.cpp", 3);
  EXPECT_EQ(g_seen.calls, 0);
  EXPECT_TRUE(std::regex_match(ReadFile(dir() / "variable.log"), std::regex(ReportPattern("a", "cb.cpp", 3, false))));
}

// A list longer than the bound: the first OSS_ASSERT_MAX_DATA_ITEMS items are taken, and nothing
// past them is read.
TEST_F(AssertTest, ItemsPastTheBoundAreNotTaken) {
  static_assert(OSS_ASSERT_MAX_DATA_ITEMS == 64);
#define TARN_FOUR g_q, 4u, g_q, 4u, g_q, 4u, g_q, 4u
#define TARN_SIXTEEN TARN_FOUR, TARN_FOUR, TARN_FOUR, TARN_FOUR
  ossSetAssertionCallback(&Record);
  g_seen = {};
  ossAssertFailureAction("many", "many.cpp", 1, nullptr, false, TARN_SIXTEEN, TARN_SIXTEEN, TARN_SIXTEEN, TARN_SIXTEEN,
                         g_r, 8u, g_r, 8u, nullptr);
#undef TARN_SIXTEEN
#undef TARN_FOUR
  ASSERT_EQ(g_seen.items.size(), OSS_ASSERT_MAX_DATA_ITEMS);
  EXPECT_EQ(g_seen.items.back(), (std::pair<const void*, std::uint32_t>{g_q, 4}));
}

// ---------------------------------------------------------------------------------------------
// Fatal failures
// ---------------------------------------------------------------------------------------------

// Without a debugger a fatal failure hands its report to the debugger output and returns; a
// non-fatal one does not touch the debugger output.
TEST_F(AssertTest, FatalFailureWithoutADebuggerReturns) {
  struct Case {
    bool fatal;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.fatal ? "fatal" : "non-fatal");
    ASSERT_EQ(ossAssertFailureAction("fatal_check", "fatal.cpp", 77, dir().c_str(), c.fatal, nullptr), 0u);
    const std::string report = ReadFile(dir() / ThreadFile());
    EXPECT_TRUE(std::regex_match(report, std::regex(ReportPattern("fatal_check", "fatal.cpp", 77, c.fatal)))) << report;
    std::string oneLine = report;
    while (!oneLine.empty() && (oneLine.back() == '\n' || oneLine.back() == '\r')) oneLine.pop_back();
    std::replace(oneLine.begin(), oneLine.end(), '\r', ' ');
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    EXPECT_EQ(DebugOutput(), c.fatal ? oneLine + "\n" : "");
    fs::remove(dir() / ThreadFile());
  }
}

// Under a tracer (the test's own child, traced by the test) a fatal failure stops the process
// with SIGTRAP, and the process goes on when the tracer lets it; a non-fatal one does not stop.
TEST_F(AssertTest, FatalFailureBreaksIntoAnAttachedDebugger) {
  struct Case {
    bool fatal;
    bool stops;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.fatal ? "fatal" : "non-fatal");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(9);
      const std::uint32_t rc = ossAssertFailureAction("traced", "traced.cpp", 1, dir().c_str(), c.fatal, nullptr);
      ::_exit(rc == 0 ? 7 : 8);  // no exit handlers: the sanitizers' leak check would trace the child itself
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 9) GTEST_SKIP() << "tracing is not allowed here";
    EXPECT_EQ(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP, c.stops) << std::hex << status;
    if (WIFSTOPPED(status)) {
      ASSERT_EQ(::ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);  // the signal is not delivered
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << std::hex << status;
  }
}

// ---------------------------------------------------------------------------------------------
// Several threads into one file
// ---------------------------------------------------------------------------------------------

// Threads failing at once into the variable's file: every failure arrives whole, its data item
// right after its report, none overwritten or split by another.
TEST_F(AssertTest, ThreadsFailingAtOnceKeepTheirReportsWhole) {
  const fs::path shared = dir() / "shared.log";
  ::setenv("OSS_DEBUG_LOG_FILE", shared.c_str(), 1);
  constexpr int kThreads = 6, kFailures = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      unsigned char mark[24];
      std::memset(mark, 'A' + t, sizeof mark);
      const std::string expression = "thread " + std::to_string(t);
      for (int i = 0; i < kFailures; ++i) ossAssertFailureAction(expression.c_str(), "threads.cpp", i, nullptr, false, mark, 24u, nullptr);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string text = ReadFile(shared);
  const std::regex failure(
      "NON-FATAL ASSERTION FAILED!!!\r\nTime       = [^\n]*\nExpr       = thread (\\d)\r\nPID        = \\d+\r\n"
      "TID        = \\d+\r\nFile       = threads.cpp\r\nLine       = (\\d+)\r\ndump data 0:\n(0x[0-9A-F]{16} : [^\n]*\n){2}");
  std::vector<int> next(kThreads, 0);
  std::size_t consumed = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), failure); it != std::sregex_iterator(); ++it) {
    ASSERT_EQ(static_cast<std::size_t>(it->position()), consumed) << "something else at " << consumed;
    consumed += static_cast<std::size_t>(it->length());
    const int t = std::stoi((*it)[1]);
    EXPECT_EQ(std::stoi((*it)[2]), next[t]++) << "thread " << t << "'s failures in order";
    const std::string dump = (*it)[0].str().substr((*it)[0].str().find("dump data 0:\n"));
    EXPECT_NE(dump.find(std::string(8, static_cast<char>('A' + t))), std::string::npos) << "its own item: " << dump;
  }
  EXPECT_EQ(consumed, text.size());
  EXPECT_EQ(next, std::vector<int>(kThreads, kFailures));
}

// ---------------------------------------------------------------------------------------------
// Pointer probes
// ---------------------------------------------------------------------------------------------

constexpr std::size_t kPage = 4096;
constexpr std::size_t kBigPages = 200;  // more pages than one question to the kernel covers

// The memory the probes look at, mapped once:
//   page 0  read-write  'a', with a NUL at 10
//   page 1  read-only   'a', with a NUL at 500
//   page 2  read-only   'a', no NUL
//   page 3  no access (a guard page)
//   page 4  unmapped
//   big     kBigPages read-write pages of 'b' (a NUL as the very last byte), then a guard page
struct ProbeMemory {
  unsigned char* pages = nullptr;
  unsigned char* big = nullptr;
  std::vector<unsigned char> heap = std::vector<unsigned char>(64, 'h');
  ProbeMemory() {
    void* at = ::mmap(nullptr, 5 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) std::abort();
    pages = static_cast<unsigned char*>(at);
    std::memset(pages, 'a', 3 * kPage);
    pages[10] = 0;
    pages[kPage + 500] = 0;
    if (::mprotect(pages + kPage, 2 * kPage, PROT_READ) != 0 || ::mprotect(pages + 3 * kPage, kPage, PROT_NONE) != 0 ||
        ::munmap(pages + 4 * kPage, kPage) != 0)
      std::abort();
    at = ::mmap(nullptr, (kBigPages + 1) * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) std::abort();
    big = static_cast<unsigned char*>(at);
    std::memset(big, 'b', kBigPages * kPage);
    big[kBigPages * kPage - 1] = 0;
    if (::mprotect(big + kBigPages * kPage, kPage, PROT_NONE) != 0) std::abort();
  }
};
ProbeMemory& Memory() {
  static ProbeMemory memory;
  return memory;
}

enum class Base { Page0, Page1, Page2, Guard, Unmapped, Big, Heap, Absolute };

const unsigned char* At(Base base, std::uintptr_t offset) {
  ProbeMemory& m = Memory();
  switch (base) {
    case Base::Page0: return m.pages + offset;
    case Base::Page1: return m.pages + kPage + offset;
    case Base::Page2: return m.pages + 2 * kPage + offset;
    case Base::Guard: return m.pages + 3 * kPage + offset;
    case Base::Unmapped: return m.pages + 4 * kPage + offset;
    case Base::Big: return m.big + offset;
    case Base::Heap: return m.heap.data() + offset;
    case Base::Absolute: return reinterpret_cast<const unsigned char*>(offset);
  }
  return nullptr;
}

struct ProbeCase {
  const char* name;
  Base base;
  std::uintptr_t offset;
  std::size_t length;
  int read, write;  // _ossIsBadReadPtr, _ossIsBadWritePtr with write true (with write false it is the read answer)
};

struct Way {
  const char* name;
  OSSPointerProbeWay way;
};

// A table of probe cases, each asked through each of the kernel's ways.
template <typename Case>
class ProbeWayTest : public ::testing::TestWithParam<std::tuple<Case, Way>> {
 protected:
  void SetUp() override { ossPointerProbeUse(std::get<1>(this->GetParam()).way); }
  void TearDown() override { ossPointerProbeUse(OSSPointerProbeWay::Automatic); }
};

template <typename Case>
std::string ProbeName(const ::testing::TestParamInfo<std::tuple<Case, Way>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

using PointerProbeTest = ProbeWayTest<ProbeCase>;

TEST_P(PointerProbeTest, ProbesAnswerWithoutTouchingTheMemory) {
  const ProbeCase& c = std::get<0>(GetParam());
  ProbeMemory& m = Memory();
  const std::vector<unsigned char> before(m.pages, m.pages + 3 * kPage);
  auto* pointer = const_cast<unsigned char*>(At(c.base, c.offset));
  EXPECT_EQ(_ossIsBadReadPtr(pointer, c.length), c.read);
  EXPECT_EQ(_ossIsBadWritePtr(pointer, c.length, true), c.write);
  EXPECT_EQ(_ossIsBadWritePtr(pointer, c.length, false), c.read);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), m.pages)) << "the probes wrote nothing";
}

constexpr std::uintptr_t kTop = ~std::uintptr_t{0};
const ProbeCase kProbeCases[] = {
    {"HeapBlock", Base::Heap, 0, 64, 0, 0},
    {"WholeWritablePage", Base::Page0, 0, kPage, 0, 0},
    {"ReadOnlyPage", Base::Page1, 16, 16, 0, 1},
    {"LastByteBeforeTheGuard", Base::Page2, kPage - 1, 1, 0, 1},
    {"GuardPage", Base::Guard, 0, 16, 1, 1},
    {"UnmappedPage", Base::Unmapped, 8, 16, 1, 1},
    {"WritableIntoReadOnly", Base::Page0, kPage - 8, 16, 0, 1},
    {"ReadOnlyIntoTheGuard", Base::Page2, kPage - 8, 16, 1, 1},
    {"ManyWritablePages", Base::Big, 5, kBigPages * kPage - 5, 0, 0},
    {"ManyPagesIntoTheGuard", Base::Big, 5, kBigPages * kPage, 1, 1},
    {"ZeroLength", Base::Page0, 0, 0, 1, 1},
    {"Null", Base::Absolute, 0, 16, 1, 1},
    {"BelowTheFirstPage", Base::Absolute, 4095, 1, 1, 1},
    {"UninitialisedFill", Base::Absolute, 0xCCCCCCCCu, 4, 1, 1},
    {"FreedFill", Base::Absolute, 0xDDDDDDDDu, 4, 1, 1},
    {"UninitialisedFillPointerWide", Base::Absolute, static_cast<std::uintptr_t>(0xCCCCCCCCCCCCCCCCull), 4, 1, 1},
    {"WrapsAroundTheAddressSpace", Base::Page0, 0, ~std::size_t{0}, 1, 1},
    {"KernelAddresses", Base::Absolute, kTop - 4095, 16, 1, 1},
};

const Way kWays[] = {{"Automatic", OSSPointerProbeWay::Automatic},
                     {"ProcessCopy", OSSPointerProbeWay::ProcessCopy},
                     {"Pipe", OSSPointerProbeWay::Pipe}};

INSTANTIATE_TEST_SUITE_P(Memory, PointerProbeTest, ::testing::Combine(::testing::ValuesIn(kProbeCases), ::testing::ValuesIn(kWays)),
                         ProbeName<ProbeCase>);

struct StringCase {
  const char* name;
  Base base;
  std::uintptr_t offset;
  std::size_t maximum;
  int bad;
};

using StringProbeTest = ProbeWayTest<StringCase>;

TEST_P(StringProbeTest, StringIsReadUpToItsEndOrTheMaximum) {
  const StringCase& c = std::get<0>(GetParam());
  EXPECT_EQ(_ossIsBadString(reinterpret_cast<const char*>(At(c.base, c.offset)), c.maximum), c.bad);
}

const StringCase kStringCases[] = {
    {"EndsWithinItsPage", Base::Page0, 0, 100, 0},
    {"EndsOnTheNextPage", Base::Page0, 100, 2 * kPage, 0},  // NUL at 500 of page 1, many reads away
    {"MaximumBeforeTheEnd", Base::Page0, 0, 5, 0},
    {"RunsIntoTheGuard", Base::Page2, kPage - 6, 100, 1},
    {"MaximumStopsAtTheGuard", Base::Page2, kPage - 6, 6, 0},
    {"EndsOnTheLastByteBeforeTheGuard", Base::Big, kBigPages * kPage - 700, ~std::size_t{0}, 0},
    {"StartsInTheGuard", Base::Guard, 0, 10, 1},
    {"StartsInUnmappedMemory", Base::Unmapped, 0, 10, 1},
    {"Null", Base::Absolute, 0, 10, 1},
    {"MaximumZero", Base::Page0, 0, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Strings, StringProbeTest,
                         ::testing::Combine(::testing::ValuesIn(kStringCases), ::testing::ValuesIn(kWays)),
                         ProbeName<StringCase>);

// The fill patterns are bad by rule, even where something happens to be mapped: the probe answers
// without asking, where a real read would have succeeded.
TEST(PointerProbe, FillPatternIsBadEvenWhereMemoryIsMapped) {
  void* at = ::mmap(reinterpret_cast<void*>(std::uintptr_t{0xCCCCC000u}), kPage, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (at != reinterpret_cast<void*>(std::uintptr_t{0xCCCCC000u})) {
    if (at != MAP_FAILED) ::munmap(at, kPage);
    GTEST_SKIP() << "the address is taken here (a sanitizer's shadow memory)";
  }
  EXPECT_EQ(_ossIsBadReadPtr(reinterpret_cast<void*>(std::uintptr_t{0xCCCCCCCCu}), 4), 1);
  EXPECT_EQ(_ossIsBadWritePtr(reinterpret_cast<void*>(std::uintptr_t{0xCCCCCCCCu}), 4, true), 1);
  EXPECT_EQ(_ossIsBadReadPtr(reinterpret_cast<void*>(std::uintptr_t{0xCCCCCCD0u}), 4), 0) << "its neighbour is fine";
  ::munmap(at, kPage);
}

}  // namespace
