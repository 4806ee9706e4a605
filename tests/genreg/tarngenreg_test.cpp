// tarngenreg dump and check over registries written by the library.
#include <sys/resource.h>
#include <unistd.h>

#include "genreg/globalreg.h"
#include "genreg_test_util.h"
#include "not_regular_files.h"
#include "tools/tarngenreg/tarngenreg_cli.h"

using namespace genregtest;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class TarnGenRegToolTest : public TempDirTest {
 protected:
  void SetUp() override {
    ::setenv("TARN_GLOBAL_REG_PATHNAME", file("global.reg").c_str(), 1);
    GlobalReg reg;
    for (const char* name : {"PATH", "HOME"}) {
      GlobalRegRecord r;
      std::memset(&r, 0, sizeof r);
      r.RecordType = GLOBALREG_RECORD_VARIABLE;
      r.FieldMask = GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE | GLOBALREG_V_VALUE;
      std::strcpy(r.u.variable.Service, "TARN01");
      std::strcpy(r.u.variable.Variable, name);
      std::strcpy(r.u.variable.Value, "/x");
      ASSERT_EQ(reg.Add(GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE, &r), 0u);
    }
  }
  void TearDown() override { ::unsetenv("TARN_GLOBAL_REG_PATHNAME"); }

  int run(std::vector<std::string> args, std::string* out, std::string* err) {
    args.insert(args.begin(), "tarngenreg");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::FILE* e = std::tmpfile();
    testing::internal::CaptureStdout();
    int rc = tarngenregMain(static_cast<int>(argv.size()), argv.data(), stdout, e);
    std::fflush(stdout);
    *out = testing::internal::GetCapturedStdout();
    std::rewind(e);
    err->clear();
    for (int c; (c = std::fgetc(e)) != EOF;) err->push_back(static_cast<char>(c));
    std::fclose(e);
    return rc;
  }
};

TEST_F(TarnGenRegToolTest, DumpListsEveryRecord) {
  std::string out, err;
  ASSERT_EQ(run({"dump", file("global.reg")}, &out, &err), 0) << err;
  EXPECT_NE(out.find("Record 1:\n   RecordType   = 4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      Variable = |PATH|\n"), std::string::npos);
  EXPECT_NE(out.find("      Variable = |HOME|\n"), std::string::npos);
  EXPECT_NE(out.find("2 records\n"), std::string::npos);
  EXPECT_EQ(run({"dump", file("missing.reg")}, &out, &err), 1);
  EXPECT_FALSE(exists(file("missing.reg"))) << "dump creates nothing";
  EXPECT_EQ(run({"frob", file("global.reg")}, &out, &err), 2);
}

TEST_F(TarnGenRegToolTest, CheckNamesTheFirstDamagedRecord) {
  std::string out, err;
  ASSERT_EQ(run({"check", file("global.reg")}, &out, &err), 0) << err;
  EXPECT_NE(out.find("2 records, no damage"), std::string::npos);

  std::vector<unsigned char> good = readFile(file("global.reg"));
  u32 first = good[0] | good[1] << 8;
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* message;
  } cases[] = {
      {"second length past the end", [&] { auto b = good; b[4 + first] = 0xff; return b; }(),
       "damaged record 2 at offset "},
      {"cut short", std::vector<unsigned char>(good.begin(), good.end() - 3), "damaged record 2 at offset "},
      {"first record's type", [&] { auto b = good; b[4] = 9; return b; }(), "damaged record 1 at offset 0"},
  };
  for (const Case& c : cases) {
    writeFile(file("bad.reg"), c.bytes);
    EXPECT_EQ(run({"check", file("bad.reg")}, &out, &err), 1) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
  std::string offset = "at offset " + std::to_string(4 + first);
  writeFile(file("bad.reg"), cases[0].bytes);
  run({"check", file("bad.reg")}, &out, &err);
  EXPECT_NE(err.find(offset), std::string::npos) << err;
}

TEST_F(TarnGenRegToolTest, CheckReadsTheChecksumHeader) {
  std::vector<unsigned char> data = readFile(file("global.reg"));
  char header[32] = {};
  std::snprintf(header, sizeof header, "%d", GenRegFile::Checksum(data.data(), data.size()));
  std::vector<unsigned char> withHeader(header, header + 32);
  withHeader.insert(withHeader.end(), data.begin(), data.end());
  writeFile(file("sum.reg"), withHeader);
  std::string out, err;
  EXPECT_EQ(run({"check", file("sum.reg")}, &out, &err), 0) << err;
  EXPECT_NE(out.find("matches"), std::string::npos);
  withHeader.back() ^= 1;
  writeFile(file("sum.reg"), withHeader);
  EXPECT_EQ(run({"check", file("sum.reg")}, &out, &err), 1);
  EXPECT_NE(err.find("does not match"), std::string::npos);
}

// Only a regular file is read. A directory made check throw out of the tool (an uncaught stream
// failure), a named pipe blocked it until a writer came; a device was read as an empty registry.
TEST_F(TarnGenRegToolTest, RefusesWhatIsNotARegularFile) {
  const tarn::test::NotRegularFiles files(dir());
  const std::vector<std::vector<std::string>> verbs = {{"dump"}, {"check"}, {"check", "--big-endian"}};
  for (const auto& input : files.inputs()) {
    const char* message = input.directory ? "a directory, not a regular file" : "not a regular file";
    for (std::vector<std::string> args : verbs) {
      const std::string verb = args.back();
      args.push_back(input.path);
      std::string out, err;
      EXPECT_EQ(run(args, &out, &err), 1) << verb << " " << input.what;
      EXPECT_NE(err.find(input.path + ": " + message), std::string::npos) << verb << " " << input.what << ": " << err;
      EXPECT_EQ(out, "") << verb << " " << input.what;
    }
  }
  for (const std::vector<std::string>& verb : verbs) {
    std::vector<std::string> args = verb;
    args.push_back(file("missing.reg"));
    std::string out, err;
    EXPECT_EQ(run(args, &out, &err), 1) << verb.back();
    EXPECT_NE(err.find(file("missing.reg") + ": no such file"), std::string::npos) << verb.back() << ": " << err;
  }
  EXPECT_FALSE(exists(file("missing.reg"))) << "a refused path is never created";
}

TEST_F(TarnGenRegToolTest, EveryVerbAnswersHelp) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"dump", "--help"}, {"check", "--help"}, {"check", "--big-endian", "--help"},
      {"dump", file("global.reg"), "--help"}, {"get", "--help"}, {"set", "--help"}};
  for (const auto& args : cases) {
    std::string out, err;
    EXPECT_EQ(run(args, &out, &err), 0) << args[0] << " " << args.back();
    EXPECT_EQ(out.rfind("usage: tarngenreg ", 0), 0u) << args[0] << ": " << out;
    if (args.size() > 1) {
      EXPECT_NE(out.find("tarngenreg " + args[0]), std::string::npos) << out;
    }
    EXPECT_EQ(err, "") << args[0];
  }
}

// The variable names the library's default registry; the file named on the command line is read
// even when the variable's value is too long to be a path.
TEST_F(TarnGenRegToolTest, DumpReadsTheNamedFileWhateverTheVariableSays) {
  std::string tooLong = dir();
  while (tooLong.size() <= 300) tooLong += "/sub";
  tooLong += "/global.reg";
  ::setenv("TARN_GLOBAL_REG_PATHNAME", tooLong.c_str(), 1);
  std::string out, err;
  EXPECT_EQ(run({"dump", file("global.reg")}, &out, &err), 0) << err;
  EXPECT_NE(out.find("2 records\n"), std::string::npos) << out;
  EXPECT_FALSE(exists(file("sub"))) << "nothing is made under the variable's name";
}

// check reads a file in pieces: a file larger than the memory the tool may use (sparse: it takes
// no room on disk) is checked as any other, where reading it whole ended the tool with an
// uncaught allocation failure. The tool runs in a child whose address space is capped a little
// above what it uses already, so that reading whole fails at once instead of taking the machine's
// memory; the sanitizers' own reservations do not fit under such a cap, so there it is left off.
TEST_F(TarnGenRegToolTest, CheckReadsAFileLargerThanMemory) {
  std::vector<unsigned char> good = readFile(file("global.reg"));
  writeFile(file("huge.reg"), good);
  ASSERT_EQ(::truncate(file("huge.reg").c_str(), off_t{4} << 30), 0);
  std::string path = file("huge.reg");
  std::vector<char*> argv = {const_cast<char*>("tarngenreg"), const_cast<char*>("check"), path.data()};
  const auto child = [&] {
    if (!kSanitized) {
      long pages = 0;
      if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
      }
      const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256u << 20);
      const struct rlimit limit = {cap, cap};
      if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(99);
    }
    std::exit(tarngenregMain(3, argv.data(), stdout, stderr));
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(1),
              "damaged record 3 at offset " + std::to_string(good.size()) + ": length 0 out of bounds");
}

}  // namespace
