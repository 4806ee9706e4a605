// tarncopies, the installed copies tool: every verb as a function over a machine laid out in a
// temporary platform root, and the programs end to end: the machine made with `tarnreg import`,
// `tarnmsi build` and `tarnmsi install`, then `tarncopies decide` giving the setup's action for an
// upgrade, the same version, an older package and the pre-copy installation.
#include "tools/tarncopies/tarncopies_cli.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_root.h"

namespace tarn::tools {
namespace {

namespace fs = std::filesystem;

// The one product code every package from BuildPackage carries, so the installed, upgrade, same
// and older packages are one product that differs only in version;
// ProductsShowsDetectionAndInstalledCode expects it back as the installed code of ESE in TARN01.
constexpr char kEseCode[] = "{7A3E0101-1C4B-40EC-9D2F-5B1A00000101}";

// Exit status and both captured streams of one run; RunProgram leaves status at -1 when the pipe
// cannot be opened or the program did not exit normally, and no case here expects -1.
struct Result {
  int status;
  std::string out, err;
};

// Runs a program of the build with `args`, its output captured (the platform root passed on
// through the environment).
Result RunProgram(const std::string& program, const std::vector<std::string>& args) {
  // Each argument is put in single quotes for the shell that popen starts, so a path with spaces
  // such as "copies/tarn 01" stays one argument.
  std::string command = "'" + program + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  // popen reads only standard output, so standard error goes to a file named after this process's
  // id; it is read after pclose, once the program has finished, and then removed.
  const std::string errFile = fs::temp_directory_path() / ("tarncopies-err-" + std::to_string(::getpid()));
  command += " 2>'" + errFile + "'";
  Result result{-1, "", ""};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  // Reads until fread returns 0 at end of output; all output is read before pclose waits for the
  // program.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  // pclose returns a wait status; the exit code is taken only when the program exited normally,
  // and a signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(errFile);
  std::stringstream text;
  text << err.rdbuf();
  result.err = text.str();
  fs::remove(errFile);
  return result;
}

// Calls the tool's entry function inside this process, with "tarncopies" as argv[0]; the pointers
// in argv stay valid because args outlives the call.
Result RunTool(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"tarncopies"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  const int status = RunTarncopies(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// The value of field NAME in decide's output for people ("NAME  value" lines).
std::string Field(const std::string& output, const std::string& name) {
  // Example: with a line "ACTION      0x00000000", Field(output, "ACTION") matches the prefix
  // "ACTION " and skips the spaces after it, giving "0x00000000"; the space in the prefix keeps a
  // longer name such as "ACTIONS" from matching.
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // rfind at position 0 only tests whether the line starts with the prefix.
    if (line.rfind(name + " ", 0) != 0) continue;
    const auto value = line.find_first_not_of(' ', name.size());
    return value == std::string::npos ? "" : line.substr(value);
  }
  // A missing field yields a marker that no expected value equals, so the failed EXPECT_EQ names
  // the field that is absent.
  return "<" + name + " missing>";
}

// Each test gets its own platform root in root_, and SetUp builds the whole machine in it before
// the test body runs.
class TarncopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine: registry, level files, products and packages, all made by the programs.
    std::ifstream in(std::string(TARN_TOOLS_FIXTURES) + "/tarncopies-machine.reg");
    ASSERT_TRUE(in);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    // Replaces every "@ROOT@" (6 characters) in the fixture with this test's root; the next search
    // starts where the root text was inserted.
    for (auto at = text.find("@ROOT@"); at != std::string::npos; at = text.find("@ROOT@", at))
      text.replace(at, 6, Root());
    const std::string reg = Root() + "/machine.reg";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // tarnreg import reads it.
    std::ofstream(reg) << text;
    for (const char* dir : {"copies/tarn 01/cfg", "copies/tarn32/cfg", "sqllib/cfg", "profiles/TARN1"})
      fs::create_directories(Root() + "/" + dir);
    std::ofstream(Root() + "/copies/tarn 01/cfg/tarnESE.lvl");
    std::ofstream(Root() + "/sqllib/cfg/tarnESE8.lvl");
    // The order matters: the registry is imported first, then only the "installed" package is
    // installed, into copies/tarn 01, while the other three are built just so decide can compare
    // against them.
    Expect0(RunProgram(TARN_TARNREG_PATH, {"import", reg}));
    BuildPackage("installed", "9.7.1.0");
    Expect0(RunProgram(TARN_TARNMSI_PATH, {"install", Root() + "/packages/installed/tarnese.msi",
                                           "--location", Root() + "/copies/tarn 01"}));
    BuildPackage("upgrade", "9.8.0.0");
    BuildPackage("same", "9.7.1.0");
    BuildPackage("older", "9.5.0.0");
  }

  // Writes packages/DIR/tarnese.msi with the shared product code and VERSION; decide is given the
  // directory, not the file.
  void BuildPackage(const std::string& dir, const std::string& version) {
    fs::create_directories(Root() + "/packages/" + dir);
    Expect0(RunProgram(TARN_TARNMSI_PATH,
                       {"build", Root() + "/packages/" + dir + "/tarnese.msi", "--property",
                        std::string("ProductCode=") + kEseCode, "--property",
                        "ProductVersion=" + version, "--property",
                        "ProductName=TARN Enterprise Server Edition"}));
  }
  // ASSERT_EQ inside a helper returns only from the helper, so SetUp goes on after a failed step,
  // but the test is still marked failed.
  static void Expect0(const Result& r) { ASSERT_EQ(r.status, 0) << r.out << r.err; }

  const std::string& Root() const { return root_.path(); }

 private:
  test::TempPlatformRoot root_;
};

TEST_F(TarncopiesTest, DecidePrintsTheActionOfEachCase) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* action;
    const char* qualifier;
    const char* installed;
    const char* package;
  };
  const std::string packages = Root() + "/packages/";
  const Case cases[] = {
      // The copy's detection records ESE under its first code: variant 1.
      {"upgrade", {"TARN01", "ESE", packages + "upgrade"}, "0x00000000", "0x00000001", "9.7.1.0",
       "9.8.0.0"},
      {"same version", {"TARN01", "ESE", packages + "same"}, "0x10000000", "0x00000000", "9.7.1.0",
       "9.7.1.0"},
      {"older package", {"TARN01", "ESE", packages + "older"}, "0x00000101", "0x00000000",
       "9.7.1.0", "9.5.0.0"},
      {"older package, variant 0", {"TARN01", "ESE", packages + "older", "--variant", "0"},
       "0x00000011", "0x00000000", "9.7.1.0", "9.5.0.0"},
      // The pre-copy installation lists one product; no package is read.
      {"pre-copy installation", {"TARNV8", "ESE", packages + "upgrade"}, "0x00110000",
       "0x00000000", "-", "-"},
  };
  // Each case runs the built program for the readable output, then the in-process function with
  // --tsv.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"decide"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = RunProgram(TARN_TARNCOPIES_PATH, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "ACTION"), c.action) << r.out;
    EXPECT_EQ(Field(r.out, "QUALIFIER"), c.qualifier) << r.out;
    EXPECT_EQ(Field(r.out, "INSTALLED VERSION"), c.installed) << r.out;
    EXPECT_EQ(Field(r.out, "PACKAGE VERSION"), c.package) << r.out;
    // The function gives the same, as one line of fields for scripts.
    args.push_back("--tsv");
    const Result tsv = RunTool(args);
    ASSERT_EQ(tsv.status, 0) << tsv.err;
    // Keeps the text before the second tab, the action and qualifier fields; for
    // "0x00000000\t0x00000001\t..." that is "0x00000000\t0x00000001".
    EXPECT_EQ(tsv.out.substr(0, tsv.out.find('\t', tsv.out.find('\t') + 1)),
              std::string(c.action) + "\t" + c.qualifier);
  }
}

TEST_F(TarncopiesTest, ListShowsEveryCopyOfBothViews) {
  const Result r = RunTool({"list", "--tsv"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The exact text of all three copies, in this row order, each row ending in a newline.
  EXPECT_EQ(r.out, "TARNV8\t" + Root() + "/sqllib\t8.2.4.0\tyes\t64\n" +
                       "TARN01\t" + Root() + "/copies/tarn 01\t9.7.0.0\tyes\t64\n" +
                       "TARN32\t" + Root() + "/copies/tarn32\t?\tno\t32\n");
  // For people: a heading and aligned columns.
  const Result people = RunTool({"list"});
  ASSERT_EQ(people.status, 0);
  std::istringstream lines(people.out);
  std::string heading, first;
  std::getline(lines, heading);
  std::getline(lines, first);
  EXPECT_EQ(heading.rfind("NAME    INSTALL PATH", 0), 0u) << heading;
  // Checks alignment: the VERSION heading starts in the same column as the first row's version.
  EXPECT_EQ(heading.find("VERSION"), first.find("8.2.4.0"));
}

TEST_F(TarncopiesTest, ProductsShowsDetectionAndInstalledCode) {
  // The copy name is given in lower case and still resolves to TARN01.
  Result r = RunTool({"products", "tarn01", "--tsv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("ESE\tPROD_ENTERPRISE\tserver\t0x00000001\t") + kEseCode +
                       "\tTARN Enterprise Server Edition\n");
  r = RunTool({"products", "TARNV8", "--tsv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ESE8\tPROD_ALPHA\tserver\t0x0000FFFF\t{3C8B0801-2D5A-4A10-8E3C-6A2B00000801}\t"
            "TARN Enterprise Server Edition 8\n");
  // With --32 the 32-bit copy is found and lists no products, whereas without it the copy is
  // refused with status 1 (see RefusesBadCommandLinesAndUnknownCopies).
  r = RunTool({"products", "TARN32", "--32", "--tsv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(TarncopiesTest, InstancesListsTheCopysInstances) {
  const Result r = RunProgram(TARN_TARNCOPIES_PATH, {"instances", "TARN01", "--tsv"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The trailing tab leaves the last field of the instance empty.
  EXPECT_EQ(r.out, "TARN1\t" + Root() + "/profiles/TARN1\t\n");
}

TEST_F(TarncopiesTest, RefusesBadCommandLinesAndUnknownCopies) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;  // in the error output
  };
  // Malformed command lines give status 2 and unknown copies status 1; in every case nothing is
  // written to standard output.
  const Case cases[] = {
      {{}, 2, "tarncopies list"},
      {{"frobnicate"}, 2, "unknown verb"},
      {{"list", "extra"}, 2, "list takes no operands"},
      {{"list", "--32"}, 2, "unknown switch --32"},
      {{"products"}, 2, "products takes one COPY"},
      {{"decide", "TARN01", "ESE"}, 2, "COPY PRODUCT PACKAGE-DIR"},
      {{"decide", "TARN01", "ESE", "/p", "--variant"}, 2, "needs a value"},
      {{"decide", "TARN01", "ESE", "/p", "--variant", "x1"}, 2, "expected a number"},
      {{"decide", "TARN01", "ESE", "/p", "--variant", "-1"}, 2, "expected a number"},
      {{"products", "NOSUCH"}, 1, "no installed copy \"NOSUCH\""},
      {{"products", "TARN32"}, 1, "default registry view"},
      {{"instances", "bad\ncopy"}, 1, "no installed copy \"bad\\x0acopy\""},
      {{"decide", "C*?' \"", "ESE", "/p"}, 1, "no installed copy"},
  };
  for (const Case& c : cases) {
    std::string line;
    // The trace names the case by its arguments joined with spaces.
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TarncopiesTest, EveryVerbHasHelp) {
  for (const char* verb : {"list", "products", "instances", "decide"}) {
    SCOPED_TRACE(verb);
    const Result r = RunTool({verb, "--help"});
    EXPECT_EQ(r.status, 0);
    // Each verb's help starts with "tarncopies VERB" and mentions the exit status.
    EXPECT_EQ(r.out.rfind(std::string("tarncopies ") + verb, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos);
  }
  const Result r = RunTool({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("tarncopies decide COPY PRODUCT PACKAGE-DIR"), std::string::npos);
}

}  // namespace
}  // namespace tarn::tools
