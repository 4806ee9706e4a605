// tarngenreg over the text record types: dump with --type and its guess, get and set of variables.
#include <sys/wait.h>
#include <unistd.h>

#include "genreg/genregrecords.h"
#include "genreg_test_util.h"
#include "tools/tarngenreg/tarngenreg_cli.h"

using namespace genregtest;

namespace {

// Reads the whole file as raw bytes, so CR LF line ends, tabs and a missing final newline show in
// the result exactly as stored.
std::string readText(const std::string& path) {
  auto bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}
// Writes the string's bytes with no newline added, so a test controls whether the last line ends.
void writeText(const std::string& path, const std::string& text) {
  writeFile(path, std::vector<unsigned char>(text.begin(), text.end()));
}

class TarnGenRegTextToolTest : public TempDirTest {
 protected:
  // Runs the tool in this process with the program name prepended as argv[0]. Standard output goes
  // through gtest's capture and standard error into a temporary file that is read back afterwards;
  // pass err to see it.
  int run(std::vector<std::string> args, std::string* out, std::string* err = nullptr) {
    args.insert(args.begin(), "tarngenreg");
    std::vector<char*> argv;
    // The argv pointers point into the strings of args, which outlive the call because args is
    // this function's own copy.
    for (std::string& a : args) argv.push_back(a.data());
    std::FILE* e = std::tmpfile();
    testing::internal::CaptureStdout();
    int rc = tarngenregMain(static_cast<int>(argv.size()), argv.data(), stdout, e);
    // Flushes before the capture ends so that output still buffered by the tool is included.
    std::fflush(stdout);
    *out = testing::internal::GetCapturedStdout();
    // The error file is read from its start only after the run, since the tool writes it through
    // its own handle.
    std::rewind(e);
    std::string text;
    for (int c; (c = std::fgetc(e)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(e);
    if (err) *err = text;
    return rc;
  }
};

// Each line is a shape that a rewrite could disturb: a CR LF comment, a blank line, padding around
// name and '=', a quoted value with a double blank, tabs, a backslash continuation, a line with no
// '=', and a last line without a newline.
const char kHandWritten[] =
    "# Tarn settings\r\n"
    "\n"
    "   PORT   =  50000    # the listener\n"
    "NAME = \"tarn  db\"\n"
    "\tDEPTH\t=\t3\n"
    "LIST = one,\\\n"
    "       two\n"
    "no equal sign\n"
    "last = x";

// The administrator's file keeps every byte of every line the set does not touch.
TEST_F(TarnGenRegTextToolTest, SetKeepsEveryUntouchedByteAndGetPrintsIt) {
  const std::string path = file("vars.cfg");
  writeText(path, kHandWritten);
  std::string out, err;
  ASSERT_EQ(run({"set", path, "--type", "varval", "PORT", "50001"}, &out, &err), 0) << err;
  std::string expected = kHandWritten;
  // Only the PORT line changes, and only from its value on: the indent and the blanks around '='
  // stay, while the run of blanks before '#' becomes one.
  expected.replace(expected.find("   PORT"), std::strlen("   PORT   =  50000    # the listener"),
                   "   PORT   =  50001 # the listener");
  // The set also ends the final line "last = x" with a newline.
  expected += "\n";
  EXPECT_EQ(readText(path), expected);
  ASSERT_EQ(run({"get", path, "--type", "varval", "PORT"}, &out), 0);
  EXPECT_EQ(out, "50001\n");
  ASSERT_EQ(run({"get", path, "--type", "varval", "LIST"}, &out), 0);
  EXPECT_EQ(out, "one, two\n") << "continued lines read as one";
  // Here --type stands before the file path.
  ASSERT_EQ(run({"get", "--type", "varval", path, "NAME"}, &out), 0) << "--type anywhere after the verb";
  // The value comes back with its quotes and its inner double blank.
  EXPECT_EQ(out, "\"tarn  db\"\n");
  // An unknown variable gives status 1, prints nothing on standard output, and names the variable
  // on standard error.
  EXPECT_EQ(run({"get", path, "--type", "varval", "MISSING"}, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("MISSING"), std::string::npos);
  // The same value again changes nothing.
  ASSERT_EQ(run({"set", path, "--type", "varval", "PORT", "50001"}, &out), 0);
  EXPECT_EQ(readText(path), expected);
}

TEST_F(TarnGenRegTextToolTest, SetAddsMissingVariablesAndCreatesTheFile) {
  const std::string path = file("sub/new.cfg");
  std::string out, err;
  ASSERT_EQ(run({"set", path, "--type", "varval", "A", "1"}, &out, &err), 0) << err;
  ASSERT_EQ(run({"set", path, "--type", "varval", "B", "two words"}, &out, &err), 0) << err;
  // A file that is missing, with a missing directory, is created; new variables are appended in
  // order as "NAME = value" lines.
  EXPECT_EQ(readText(path), "A = 1\nB = two words\n");
  ASSERT_EQ(run({"get", path, "--type", "varval", "B"}, &out), 0);
  EXPECT_EQ(out, "two words\n");
}

TEST_F(TarnGenRegTextToolTest, SetRefusesWhatWouldNotReadBack) {
  const std::string path = file("v.cfg");
  writeText(path, "A = 1\n");
  // In order: a blank in the name, '=' in the name, an empty name, a value holding " # ", a value
  // with a newline, a value with a leading blank, and an unclosed quote. Each gets status 1, and
  // the file must stay as written.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a b", "1"}, {"a=b", "1"}, {"", "1"}, {"A", "x # y"}, {"A", "two\nlines"}, {"A", " padded"}, {"A", "\"open"},
  };
  for (const auto& [name, value] : refused) {
    std::string out;
    EXPECT_EQ(run({"set", path, "--type", "varval", name, value}, &out), 1) << name << " = " << value;
  }
  EXPECT_EQ(readText(path), "A = 1\n");
}

struct DumpCase {
  const char* name;
  const char* text;
  std::vector<std::string> type;  // the --type words, if any
  int status;
  // Searched for as a piece of standard output and standard error together.
  const char* expected;  // a piece of the output
};

class TarnGenRegDumpTypeTest : public TarnGenRegTextToolTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(TarnGenRegDumpTypeTest, PrintsWithTheTypesDump) {
  const DumpCase& c = GetParam();
  // The name has no extension, so the type can come only from the content or from --type.
  const std::string path = file("f");
  writeText(path, c.text);
  std::vector<std::string> args = {"dump"};
  args.insert(args.end(), c.type.begin(), c.type.end());
  args.push_back(path);
  std::string out, err;
  EXPECT_EQ(run(args, &out, &err), c.status) << err;
  EXPECT_NE((out + err).find(c.expected), std::string::npos) << out << err;
}

// In the first case the comment line is record 1, so the variable is record 2 and the count is 2.
// A file with only comments, or with lines of both kinds, gives status 2.
const DumpCase kDumpCases[] = {
    {"VariablesGuessed", "# c\nA = 1\n", {}, 0, "Record 2:\nRecord Dump:\n   Variable = |A|\n   Value    = |1|\n   Contains = 2\n2 records\n"},
    {"ServicesGuessed", "tarn 50000/tcp db\n", {}, 0, "   name     = |tarn|\n   port     = 50000\n   protocol = |tcp|\n   comment  = NULL\n1 records\n"},
    {"OnlyCommentsAskForType", "# nothing\n\n", {}, 2, "give --type"},
    {"BothKindsAskForType", "A = 1\ntarn 1/udp\n", {}, 2, "give --type"},
    {"ServicesGiven", "# only comments\n", {"--type", "services"}, 0, "   comment  = | only comments|\n1 records\n"},
    {"UnknownType", "A = 1\n", {"--type", "ini"}, 2, "unknown type"},
};
INSTANTIATE_TEST_SUITE_P(Cases, TarnGenRegDumpTypeTest, ::testing::ValuesIn(kDumpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TarnGenRegTextToolTest, DumpBinaryVariables) {
  const std::string path = file("vars.bin");
  // Starts at 1 so the assertion shows that the constructor wrote 0.
  u32 rc = 1;
  GenRegBinVarVal reg(path.c_str(), &rc);
  ASSERT_EQ(rc, 0u);
  GenRegBinVarValRecord r{};
  std::strcpy(r.Variable, "depth");
  r.Value = -3;
  ASSERT_EQ(reg.Add(GENREG_BINVARVAL_VARIABLE, &r), 0u);
  std::string out, err;
  ASSERT_EQ(run({"dump", "--type", "binvarval", path}, &out, &err), 0) << err;
  // An empty comment prints as "||".
  EXPECT_EQ(out, "Record 1:\n   Variable = |depth|\n   Value    = -3\n   Comment  = ||\n1 records\n");
}

TEST_F(TarnGenRegTextToolTest, GetAndSetWantTheVariableType) {
  const std::string path = file("v.cfg");
  writeText(path, "A = 1\n");
  std::string out;
  // Usage errors give status 2: get without --type, set with a type other than varval, and set
  // without a value. None of them touches the file.
  EXPECT_EQ(run({"get", path, "A"}, &out), 2);
  EXPECT_EQ(run({"set", path, "--type", "services", "A", "2"}, &out), 2);
  EXPECT_EQ(run({"set", path, "--type", "varval", "A"}, &out), 2);
  EXPECT_EQ(run({"get", "--help"}, &out), 0);
  EXPECT_NE(out.find("usage: tarngenreg get"), std::string::npos);
  EXPECT_EQ(readText(path), "A = 1\n");
}

// Several tool runs setting variables of one file at once: none is lost.
TEST_F(TarnGenRegTextToolTest, ConcurrentSetsLoseNothing) {
  const std::string path = file("shared.cfg");
  writeText(path, "# shared\n");
  // Four processes each set ten variables of their own, so the file must end up with 40 variables
  // besides its comment.
  constexpr int kProcs = 4, kEach = 10;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int failures = 0;
      for (int n = 0; n < kEach; ++n) {
        std::string name = "V" + std::to_string(p) + "_" + std::to_string(n), value = std::to_string(n);
        std::vector<std::string> args = {"tarngenreg", "set", path, "--type", "varval", name, value};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // Each child calls the tool directly and counts every run that does not return 0.
        if (tarngenregMain(static_cast<int>(argv.size()), argv.data(), stdout, stderr) != 0) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child exits with 0 only if all ten of its sets returned 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  GenRegVarVal reg(path.c_str(), nullptr);
  for (int p = 0; p < kProcs; ++p) {
    for (int n = 0; n < kEach; ++n) {
      // Starts at -1 so a variable that is never read shows up as a wrong value as well as a
      // failed get.
      std::int32_t v = -1;
      EXPECT_TRUE(reg.GetSintValue(("V" + std::to_string(p) + "_" + std::to_string(n)).c_str(), &v));
      EXPECT_EQ(v, n);
    }
  }
}

}  // namespace
