// tarnreg driven as a function: import and export of a machine, query, add, delete, the
// switch-or-operand rule and the exit statuses; and as a program where processes matter
// (several at once, a small stack, standard input).
#include "tools/tarnreg/tarnreg_cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "planted_keys.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace tarn::tools {
namespace {

namespace fs = std::filesystem;
using namespace tarn::platform;

struct Result {
  int status;
  std::string out;
  std::string err;
};

// `input` is what "import -" reads.
Result Tarnreg(std::vector<std::string> args, const std::string& input = "") {
  // argv[0] is the program name, as a process would receive it.
  args.insert(args.begin(), "tarnreg");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  // The tool's standard input is this in-memory stream, empty by default.
  std::istringstream in(input);
  std::ostringstream out, err;
  const int status = RunTarnreg(static_cast<int>(argv.size()), argv.data(), in, out, err);
  return {status, out.str(), err.str()};
}

// The tarnreg program, started as a process: standard input from `input` (a file; /dev/null
// when empty), standard output and error to the files `out` and `err`, the stack limited to
// `stackBytes` when not 0. Returns the process id (-1 when it cannot be started).
pid_t StartTarnreg(const std::vector<std::string>& args, const std::string& input,
                   const std::string& out, const std::string& err, rlim_t stackBytes = 0) {
  // TARN_TARNREG_PATH, defined at build time, is the built program, used as both the path and
  // argv[0].
  std::vector<std::string> all = {TARN_TARNREG_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  // execv needs the argument array to end with a null pointer.
  argv.push_back(nullptr);
  // /dev/null stands in for an empty input so the child never reads the test's own standard input.
  const std::string in = input.empty() ? "/dev/null" : input;
  // Everything the child needs is built before fork. The parent gets the child's id here, or -1
  // when fork fails.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only calls that are safe after fork, then the program.
  const int inFd = ::open(in.c_str(), O_RDONLY);
  const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // 126 for a setup failure and 127 when execv returns, both shown by WaitFor as "exit 126" or
  // "exit 127". _exit skips atexit handlers and does not flush stdio buffers copied from the
  // parent.
  if (inFd < 0 || outFd < 0 || errFd < 0) ::_exit(126);
  ::dup2(inFd, 0);
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  if (stackBytes != 0) {
    // The soft and hard limits are both set. The limit survives execv and bounds the program's
    // main stack.
    const struct rlimit limit = {stackBytes, stackBytes};
    if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(126);
  }
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// How a process ended, in words a failure message can show ("exit 0", "signal 11").
std::string WaitFor(pid_t pid) {
  if (pid < 0) return "not started";
  int status = 0;
  // Blocks until this child ends. Any other return, such as a failure, is reported as "not waited
  // for".
  if (::waitpid(pid, &status, 0) != pid) return "not waited for";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  // Reached when the child neither exited nor was killed by a signal.
  return "status " + std::to_string(status);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // Binary mode writes the text byte for byte, with no line-ending translation.
  std::ofstream(path, std::ios::binary) << text;
}

// A value's registry type and raw bytes. The defaulted == compares type, then data.
struct Value {
  DWORD type = 0;
  std::string data;
  bool operator==(const Value&) const = default;
};
using Dump = std::map<std::string, std::map<std::string, Value>>;

// The whole local registry read with the plain calls, independently of the tool.
void DumpKey(HKEY key, const std::string& path, Dump* out) {
  // operator[] adds an entry for the key even when it has no values, so empty keys show up in a
  // Dump and their removal is noticed.
  auto& values = (*out)[path];
  for (DWORD i = 0;; ++i) {
    // nameSize goes in as the buffer size and comes back as the name's length without its
    // terminator.
    char name[MAX_VALUE_NAME + 1];
    DWORD nameSize = sizeof name;
    DWORD type = 0;
    // A fresh 64 KiB buffer per index. dataSize is reset each time because RegEnumValue overwrites
    // it with the length read.
    std::vector<BYTE> data(1 << 16);
    DWORD dataSize = static_cast<DWORD>(data.size());
    if (RegEnumValue(key, i, name, &nameSize, nullptr, &type, data.data(), &dataSize) != 0) break;
    values[std::string(name, nameSize)] =
        Value{type, std::string(reinterpret_cast<char*>(data.data()), dataSize)};
  }
  // Subkeys are walked by index and recursively, and their paths are joined with backslashes.
  for (DWORD i = 0;; ++i) {
    char name[MAX_KEY_NAME + 1];
    DWORD nameSize = sizeof name;
    if (RegEnumKeyEx(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != 0) break;
    HKEY sub = nullptr;
    // ASSERT in a void function returns from this call only. The walk of the other keys goes on.
    ASSERT_EQ(RegOpenKeyEx(key, name, 0, KEY_READ, &sub), 0);
    DumpKey(sub, path + "\\" + name, out);
    RegCloseKey(sub);
  }
}

// Both hives go into one Dump. std::map keeps keys sorted, so comparing Dumps ignores the order
// the registry lists them in.
Dump DumpMachine() {
  Dump out;
  DumpKey(HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", &out);
  DumpKey(HKEY_CURRENT_USER, "HKEY_CURRENT_USER", &out);
  return out;
}

// The value as the registry holds it, or type 0xFFFFFFFF when it is missing.
Value Get(HKEY root, const char* key, const char* name) {
  HKEY h = nullptr;
  // A missing key and a missing value both yield type 0xFFFFFFFF, which no case in these tests
  // expects.
  if (RegOpenKeyEx(root, key, 0, KEY_READ, &h) != 0) return {0xFFFFFFFFu, ""};
  Value v;
  BYTE data[4096];
  DWORD size = sizeof data;
  LONG rc = RegQueryValueEx(h, name, nullptr, &v.type, data, &size);
  RegCloseKey(h);
  if (rc != 0) return {0xFFFFFFFFu, ""};
  v.data.assign(reinterpret_cast<char*>(data), size);
  return v;
}

// Both paths come from build-time definitions.
const std::string kFixtures = TARN_FIXTURE_DIR;
const std::string kDemoMachine = std::string(TARN_SOURCE_DIR) + "/scripts/demo/machine.reg";

class TarnregTest : public ::testing::Test {
 protected:
  void SetUp() override { NewMachine(); }
  // Removes every root this test made, including those from NewMachine calls in the middle of a
  // test.
  void TearDown() override {
    for (const auto& d : dirs_) fs::remove_all(d);
    unsetenv("TARN_PLATFORM_ROOT");
  }
  // A fresh platform root, and a directory for files beside it.
  void NewMachine() {
    // mkdtemp fills in XXXXXX in place, so templ then holds the unique directory it created.
    char templ[] = "/tmp/tarn-tarnreg-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dirs_.push_back(templ);
    root_ = templ;
    files_ = root_ + "/files";
    fs::create_directories(files_);
    // The registry lives in root/machine and test files in root/files. A later NewMachine switches
    // the registry, while files from the earlier root stay readable until TearDown.
    setenv("TARN_PLATFORM_ROOT", (root_ + "/machine").c_str(), 1);
  }
  void Import(const std::string& text) {
    // The caller gives only keys and values. The version header and blank line are added here.
    WriteFile(files_ + "/setup.reg", "Windows Registry Editor Version 5.00\n\n" + text);
    Result r = Tarnreg({"import", files_ + "/setup.reg"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string root_, files_;
  std::vector<std::string> dirs_;
};

TEST_F(TarnregTest, MachineFixtureImportsAndExportsBackToTheSameStore) {
  Result r = Tarnreg({"import", kFixtures + "/machine.reg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The operation completed successfully.\n");
  EXPECT_EQ(r.err, "");
  const Dump first = DumpMachine();
  // The fixture writes into the 32-bit view, as the Wow6432Node path shows.
  ASSERT_EQ(first.count("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Velk\\TARN\\InstalledCopies\\TARN32"), 1u);

  // To a file and to standard output: the same text.
  const std::string file = files_ + "/software.reg";
  // The short HKLM and the long HKEY_LOCAL_MACHINE are both accepted. The file and standard output
  // must hold the same bytes.
  r = Tarnreg({"export", "HKLM\\SOFTWARE", file});
  ASSERT_EQ(r.status, 0) << r.err;
  Result toStdout = Tarnreg({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE"});
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_EQ(ReadFile(file), toStdout.out);

  NewMachine();  // the file stays where it is
  r = Tarnreg({"import", file});
  ASSERT_EQ(r.status, 0) << r.err;
  // Importing the export into an empty machine rebuilds exactly the imported store, both hives
  // included.
  EXPECT_EQ(DumpMachine(), first);
}

TEST_F(TarnregTest, DemoMachineImportsAndHoldsItsCopies) {
  Result r = Tarnreg({"import", kDemoMachine});
  ASSERT_EQ(r.status, 0) << r.err;
  // REG_SZ data holds its terminating zero: 16 characters plus one gives 17 bytes.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01", "TARN Path Name"),
            (Value{REG_SZ, std::string("/opt/velk/tarn01\0", 17)}));
  HKEY h = nullptr;
  // KEY_WOW64_32KEY opens the 32-bit view, where the demo machine keeps TARN32.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN32\\CurrentVersion",
                         0, KEY_READ | KEY_WOW64_32KEY, &h), 0);
  RegCloseKey(h);
  r = Tarnreg({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01\\CurrentVersion]\n"
                       "\"Version\"=\"9\"\n\"Release\"=\"7\"\n\"Modification\"=\"0\"\n"),
            std::string::npos) << r.out;
}

TEST_F(TarnregTest, ImportErrorNamesFileAndLineAndChangesNothing) {
  Import("[HKLM\\SOFTWARE\\Velk]\n\"Keep\"=\"1\"\n");
  const Dump before = DumpMachine();
  const std::string bad = files_ + "/bad.reg";
  WriteFile(bad, "REGEDIT4\n\n[-HKLM\\SOFTWARE\\Velk]\n[HKLM\\SOFTWARE\\New]\n\"n\"=dword:xyz\n");
  Result r = Tarnreg({"import", bad});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: " + bad + ":5: bad dword value \"xyz\" (expected 1 to 8 hexadecimal digits)\n");
  EXPECT_EQ(DumpMachine(), before);

  r = Tarnreg({"import", files_ + "/missing.reg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(files_ + "/missing.reg: cannot open the file"), std::string::npos) << r.err;
}

TEST_F(TarnregTest, QueryShowsValuesInRegStyle) {
  // One value of each type. hex(2) is REG_EXPAND_SZ, hex(7) REG_MULTI_SZ, hex(b) REG_QWORD and
  // hex(0) REG_NONE with no bytes.
  Import("[HKLM\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01]\n"
         "@=\"default text\"\n"
         "\"TARN Path Name\"=\"/opt/velk/tarn01\"\n"
         "\"Flags\"=dword:0000002a\n"
         "\"Stamp\"=hex:00,ab,10\n"
         "\"Expand\"=hex(2):25,41,25,00\n"
         "\"List\"=hex(7):61,00,62,63,00,00\n"
         "\"Big\"=hex(b):01,00,00,00,01,00,00,00\n"
         "\"Nothing\"=hex(0):\n"
         "[HKLM\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01\\CurrentVersion]\n"
         "\"Version\"=\"9\"\n"
         "[HKLM\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01\\PROFILES\\TARN]\n"
         "\"TARNINSTPROF\"=\"/var/tarn\"\n");
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01";
  // The key is given in lower case. The output shows the full hive name and the key's case as
  // stored.
  Result r = Tarnreg({"query", "hklm\\software\\velk\\tarn\\installedcopies\\tarn01"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Values come first, then a blank line, then the immediate subkeys only. The QWORD bytes 01 00
  // 00 00 01 00 00 00, read little-endian, print as 0x100000001. The bytes 25,41,25 print as %A%,
  // unexpanded.
  EXPECT_EQ(r.out,
            "\n" + key + "\n"
            "    (Default)    REG_SZ    default text\n"
            "    TARN Path Name    REG_SZ    /opt/velk/tarn01\n"
            "    Flags    REG_DWORD    0x2a\n"
            "    Stamp    REG_BINARY    00AB10\n"
            "    Expand    REG_EXPAND_SZ    %A%\n"
            "    List    REG_MULTI_SZ    a\\0bc\n"
            "    Big    REG_QWORD    0x100000001\n"
            "    Nothing    REG_NONE    \n"
            "\n" +
                key + "\\CurrentVersion\n" + key + "\\PROFILES\n");

  // Value names match regardless of case.
  r = Tarnreg({"query", key, "/v", "tarn path name"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n" + key + "\n    TARN Path Name    REG_SZ    /opt/velk/tarn01\n\n");

  // A dash works in place of the slash, in any case.
  r = Tarnreg({"query", key, "-VE"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n" + key + "\n    (Default)    REG_SZ    default text\n\n");
  r = Tarnreg({"query", key + "\\CurrentVersion", "/ve"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A key without a default value shows "(value not set)" for /ve.
  EXPECT_EQ(r.out, "\n" + key + "\\CurrentVersion\n    (Default)    REG_SZ    (value not set)\n\n");

  r = Tarnreg({"query", key, "/s"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With /s, PROFILES is listed even though it has no values, followed by PROFILES\TARN with its
  // value.
  EXPECT_NE(r.out.find("\n" + key + "\\CurrentVersion\n    Version    REG_SZ    9\n\n" + key +
                       "\\PROFILES\n\n" + key + "\\PROFILES\\TARN\n    TARNINSTPROF    REG_SZ    /var/tarn\n\n"),
            std::string::npos)
      << r.out;

  // /s with /v searches the subtree and prints only the keys holding the name, then the count.
  r = Tarnreg({"query", "HKLM\\SOFTWARE\\Velk", "/s", "/v", "TARNINSTPROF"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n" + key + "\\PROFILES\\TARN\n    TARNINSTPROF    REG_SZ    /var/tarn\n\n"
                   "End of search: 1 match(es) found.\n");
}

TEST_F(TarnregTest, QueryFailures) {
  Import("[HKLM\\SOFTWARE\\Velk]\n\"a\"=\"1\"\n");
  const std::string notFound =
      "ERROR: The system was unable to find the specified registry key or value.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // a part of the message
  };
  const Case cases[] = {
      {{"query", "HKLM\\SOFTWARE\\Nope"}, notFound},
      {{"query", "HKLM\\SOFTWARE\\Velk", "/v", "b"}, notFound},
      {{"query", "HKLM\\SOFTWARE\\Velk", "/s", "/v", "b"}, ""},
      {{"query", "HKXX\\SOFTWARE"}, "ERROR: Invalid key name \"HKXX\\SOFTWARE\""},
      {{"query"}, "ERROR: Invalid syntax: the key is missing.\n"},
      {{"query", "HKLM\\SOFTWARE\\Velk", "/v"}, "the switch /v needs a value"},
      {{"query", "HKLM\\SOFTWARE\\Velk", "/v", "a", "/ve"}, "/v and /ve cannot be combined"},
      {{"query", "HKLM\\SOFTWARE\\Velk", "/s", "-S"}, "the switch -S is given twice"},
      {{"query", "HKLM\\SOFTWARE\\Velk", "/f"}, "unexpected argument \"/f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Result r = Tarnreg(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  Result r = Tarnreg({"query", "HKLM\\SOFTWARE\\Velk", "/s", "/v", "b"});
  EXPECT_EQ(r.out, "\nEnd of search: 0 match(es) found.\n");
}

TEST_F(TarnregTest, AddStoresEachTypeAsWindowsDoes) {
  struct Case {
    std::vector<std::string> args;  // after "add HKCU\Software\T /v name"
    DWORD type;
    std::string data;
  };
  // String types store a terminating zero, and with no /d the value is one zero byte. For
  // REG_MULTI_SZ, \0 separates the strings and a second zero ends the list: "TARN\0TARNTEST\0\0"
  // is 4+1+8+1+1 = 15 bytes. DWORD and QWORD are stored little-endian, so 42 becomes 2a 00 00 00.
  const Case cases[] = {
      {{}, REG_SZ, std::string("\0", 1)},
      {{"/d", "text"}, REG_SZ, std::string("text\0", 5)},
      {{"/t", "reg_sz", "/d", "/opt/velk"}, REG_SZ, std::string("/opt/velk\0", 10)},
      {{"/t", "REG_EXPAND_SZ", "/d", "%TARN_ROOT%/bin"}, REG_EXPAND_SZ,
       std::string("%TARN_ROOT%/bin\0", 16)},
      {{"/t", "REG_MULTI_SZ", "/d", "TARN\\0TARNTEST"}, REG_MULTI_SZ,
       std::string("TARN\0TARNTEST\0\0", 15)},
      {{"/t", "REG_MULTI_SZ", "/d", ""}, REG_MULTI_SZ, std::string("\0\0", 2)},
      {{"/t", "REG_DWORD"}, REG_DWORD, std::string("\0\0\0\0", 4)},
      {{"/t", "REG_DWORD", "/d", "42"}, REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {{"/t", "REG_DWORD", "/d", "0xFFFFFFFF"}, REG_DWORD, "\xff\xff\xff\xff"},
      {{"/t", "REG_DWORD", "/d", "4294967295"}, REG_DWORD, "\xff\xff\xff\xff"},
      {{"/t", "REG_QWORD", "/d", "0x0102030405060708"}, REG_QWORD, "\x08\x07\x06\x05\x04\x03\x02\x01"},
      {{"/t", "REG_QWORD", "/d", "18446744073709551615"}, REG_QWORD, std::string(8, '\xff')},
      {{"/t", "REG_BINARY", "/d", "00aBff"}, REG_BINARY, std::string("\0\xab\xff", 3)},
      {{"/t", "REG_BINARY"}, REG_BINARY, ""},
      {{"/t", "REG_NONE", "/d", "01"}, REG_NONE, "\x01"},
      {{"/d", "/v"}, REG_SZ, std::string("/v\0", 3)},  // a switch's value is never a switch
  };
  // Each case writes its own name (v0, v1, and so on), so none overwrites another and no /f is
  // needed.
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "v" + std::to_string(n++);
    std::vector<std::string> args = {"add", "HKCU\\Software\\T", "/v", name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(name);
    Result r = Tarnreg(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "The operation completed successfully.\n");
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\T", name.c_str()), (Value{c.type, c.data}));
  }
  // The default value, and a key alone.
  ASSERT_EQ(Tarnreg({"add", "HKCU\\Software\\T", "/ve", "/d", "dflt"}).status, 0);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\T", ""), (Value{REG_SZ, std::string("dflt\0", 5)}));
  ASSERT_EQ(Tarnreg({"add", "HKCU\\Software\\T\\Sub\\Deeper"}).status, 0);
  // The nested key and its missing parent Sub were both created.
  ASSERT_EQ(Tarnreg({"add", "HKCU\\Software\\T\\Sub\\Deeper"}).status, 0);  // existing key: fine
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\T\\Sub\\Deeper", 0, KEY_READ, &h), 0);
  RegCloseKey(h);
}

TEST_F(TarnregTest, AddRefusesBadDataAndExistingValuesWithoutForce) {
  Import("[HKCU\\Software\\T]\n\"old\"=\"1\"\n");
  const Dump before = DumpMachine();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The value name matches regardless of case ("OLD" finds "old"). REG_DWORD accepts only 0 to
  // 4294967295. A bare "0x", an empty string, a sign, or a trailing non-digit is refused.
  const Case cases[] = {
      {{"/v", "old", "/d", "2"}, "ERROR: The value old of HKEY_CURRENT_USER\\Software\\T exists; add /f"},
      {{"/v", "OLD", "/t", "REG_DWORD", "/d", "2"}, "exists; add /f"},
      {{"/v", "n", "/t", "REG_WORD"}, "ERROR: Invalid type \"REG_WORD\""},
      {{"/v", "n", "/t", "REG_DWORD", "/d", "4294967296"}, "Invalid data for REG_DWORD: \"4294967296\""},
      {{"/v", "n", "/t", "REG_DWORD", "/d", "-1"}, "Invalid data for REG_DWORD"},
      {{"/v", "n", "/t", "REG_DWORD", "/d", "0x"}, "Invalid data for REG_DWORD"},
      {{"/v", "n", "/t", "REG_DWORD", "/d", "12a"}, "Invalid data for REG_DWORD"},
      {{"/v", "n", "/t", "REG_DWORD", "/d", ""}, "Invalid data for REG_DWORD"},
      {{"/v", "n", "/t", "REG_QWORD", "/d", "18446744073709551616"}, "Invalid data for REG_QWORD"},
      {{"/v", "n", "/t", "REG_BINARY", "/d", "abc"}, "not an even number"},
      {{"/v", "n", "/t", "REG_BINARY", "/d", "zz"}, "not made of hexadecimal digits"},
      {{"/v", "n", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"}, "an empty string cannot be one"},
      {{"/v", "n", "/t", "REG_MULTI_SZ", "/d", "a\\0"}, "an empty string cannot be one"},
      {{"/d", "x"}, "ERROR: Invalid syntax: /t and /d need /v NAME or /ve.\n"},
      {{"/v", "n", "/ve"}, "/v and /ve cannot be combined"},
      {{"/v", "n", "/d"}, "the switch /d needs a value"},
      {{"/v", "n", "extra"}, "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"add", "HKCU\\Software\\T"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.err);
    Result r = Tarnreg(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // No refused add left anything behind in either hive.
  EXPECT_EQ(DumpMachine(), before);

  // With -f the value is replaced, and its type changes from REG_SZ to REG_DWORD.
  Result r = Tarnreg({"add", "HKCU\\Software\\T", "/v", "old", "/t", "REG_DWORD", "/d", "7", "-f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\T", "old"), (Value{REG_DWORD, std::string("\7\0\0\0", 4)}));
}

TEST_F(TarnregTest, DeleteNeedsForceAndReportsMissingItems) {
  Import("[HKLM\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01]\n"
         "@=\"d\"\n\"a\"=\"1\"\n\"b\"=\"2\"\n"
         "[HKLM\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01\\PROFILES\\TARN]\n"
         "\"TARNINSTPROF\"=\"/var/tarn\"\n");
  const std::string key = "HKLM\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01";
  const Dump before = DumpMachine();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Without /f nothing is deleted and no question is asked. /t belongs to add, not to delete.
  const Case cases[] = {
      {{"delete", key}, "ERROR: Nothing was deleted: add /f to delete HKEY_LOCAL_MACHINE\\SOFTWARE"},
      {{"delete", key, "/v", "a"}, "add /f to delete the value a of"},
      {{"delete", key, "/ve"}, "add /f to delete the value (Default) of"},
      {{"delete", key, "/v", "zz", "/f"}, "unable to find"},
      {{"delete", key + "\\Nope", "/f"}, "unable to find"},
      {{"delete", "HKLM", "/f"}, "ERROR: A whole hive cannot be deleted."},
      {{"delete", key, "/t", "REG_SZ"}, "unexpected argument \"/t\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Result r = Tarnreg(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(DumpMachine(), before);

  // "A" finds the value "a". The dash forms -ve and -F delete the default value.
  ASSERT_EQ(Tarnreg({"delete", key, "/v", "A", "/f"}).status, 0);
  ASSERT_EQ(Tarnreg({"delete", key, "-ve", "-F"}).status, 0);
  Dump d = DumpMachine();
  const auto& values = d.at("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01");
  // After a and the default value are gone, only b is left.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values.count("b"), 1u);

  // Deleting the key removes its subtree and leaves its parent InstalledCopies in place.
  Result r = Tarnreg({"delete", key, "/f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The operation completed successfully.\n");
  d = DumpMachine();
  EXPECT_EQ(d.count("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01"), 0u);
  EXPECT_EQ(d.count("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\InstalledCopies"), 1u);
}

// As for reg, \\MACHINE\KEY reaches the registry of another machine (HKLM and HKU only).
TEST_F(TarnregTest, KeysOfAnotherMachine) {
  // A directory for FARHOST under machines makes it reachable. NOWHERE, which has none, fails
  // below.
  fs::create_directories(root_ + "/machine/machines/FARHOST");
  Result r = Tarnreg({"add", "\\\\FARHOST\\HKLM\\SOFTWARE\\Velk", "/v", "Where", "/d", "far"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The add went to FARHOST's registry only.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk", "Where").type, 0xFFFFFFFFu);  // not here
  HKEY far = nullptr;
  // FARHOST's registry is opened with the plain calls to confirm the add independently of the
  // tool.
  ASSERT_EQ(RegConnectRegistry("FARHOST", HKEY_LOCAL_MACHINE, &far), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(far, "SOFTWARE\\Velk", 0, KEY_READ, &key), 0);
  RegCloseKey(key);

  r = Tarnreg({"query", "\\\\farhost\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The machine name is matched regardless of case and printed as typed.
  EXPECT_EQ(r.out, "\n\\\\farhost\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\n    Where    REG_SZ    far\n\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"query", "\\\\NOWHERE\\HKLM\\SOFTWARE"}, "The machine \"NOWHERE\" cannot be reached"},
      {{"query", "\\\\FARHOST\\HKCU\\Software"}, "only HKLM and HKU are available"},
      {{"query", "\\\\\\HKLM"}, "the machine name is missing"},
      {{"export", "\\\\FARHOST\\HKLM\\SOFTWARE"}, "this machine's registry only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    r = Tarnreg(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }

  // A forced delete on the other machine removes the key. The connection opened earlier no longer
  // finds it.
  r = Tarnreg({"delete", "\\\\FARHOST\\HKLM\\SOFTWARE\\Velk", "/f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RegOpenKeyEx(far, "SOFTWARE\\Velk", 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(far);
}

// Only the verb's own switch names are switches: paths that begin with '/' are operands.
TEST_F(TarnregTest, SwitchesAreOnlyTheVerbsOwnNames) {
  Import("[HKLM\\SOFTWARE\\Velk]\n\"a\"=\"1\"\n");
  // A directory called "v" and files called "f" and "y": each path begins with '/'.
  fs::create_directories(files_ + "/v");
  // The path contains the segments /v and /f, yet the whole path is one operand of export.
  const std::string out = files_ + "/v/f";
  Result r = Tarnreg({"export", "HKLM\\SOFTWARE\\Velk", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(out).rfind("Windows Registry Editor Version 5.00\n", 0), 0u);

  // Export never overwrites without /y.
  WriteFile(files_ + "/y", "keep me");
  // An existing file is refused without /y and stays untouched.
  r = Tarnreg({"export", "HKLM\\SOFTWARE\\Velk", files_ + "/y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exists; add /y to overwrite it"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(files_ + "/y"), "keep me");
  // -Y is accepted in upper case and before the operands.
  r = Tarnreg({"export", "-Y", "HKLM\\SOFTWARE\\Velk", files_ + "/y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(files_ + "/y"), ReadFile(out));

  // "/v" and "/f" are not import switches: they are file names here.
  r = Tarnreg({"import", "/v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: /v: cannot open the file"), std::string::npos) << r.err;
  r = Tarnreg({"import", out});
  EXPECT_EQ(r.status, 0) << r.err;
  // /f is not an import switch, so it counts as a second operand and is refused.
  r = Tarnreg({"import", out, "/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unexpected argument \"/f\""), std::string::npos) << r.err;

  // A switch name with another prefix or spelling is an operand too.
  r = Tarnreg({"query", "HKLM\\SOFTWARE\\Velk", "--s"});
  // Only the verb's own spellings count as switches. --s and /value are operands, and extra ones.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unexpected argument \"--s\""), std::string::npos) << r.err;
  r = Tarnreg({"query", "HKLM\\SOFTWARE\\Velk", "/value"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unexpected argument \"/value\""), std::string::npos) << r.err;
}

TEST_F(TarnregTest, HelpAndVerbs) {
  for (const char* verb : {"import", "export", "query", "add", "delete"}) {
    SCOPED_TRACE(verb);
    // Three spellings of help for each verb, each exiting 0 with the verb's usage on standard
    // output.
    for (const char* help : {"--help", "/?", "-?"}) {
      Result r = Tarnreg({verb, help});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out.rfind(std::string("tarnreg ") + verb + " ", 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
  // add and delete never ask a question; /f stands in for one.
  EXPECT_NE(Tarnreg({"add", "--help"}).out.find("never prompts"), std::string::npos);
  EXPECT_NE(Tarnreg({"delete", "--help"}).out.find("never prompts"), std::string::npos);
  // A help switch is answered whatever else the line holds, mistakes included.
  const std::vector<std::string> helpAmongMistakes[] = {
      {"query", "/s", "/s", "--help"},
      {"query", "HKLM", "/v", "a", "/ve", "/?"},
      {"add", "/?", "HKCU\\Software\\X", "/t"},
      {"delete", "-?", "HKCU\\A", "HKCU\\B"},
      {"import", "a.reg", "b.reg", "--help"},
      {"export", "-y", "--help", "-Y"},
  };
  // Every line in the list is wrong without its help switch. Help must still exit 0 and print that
  // verb's usage.
  for (const auto& args : helpAmongMistakes) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Result r = Tarnreg(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("tarnreg " + args[0] + " ", 0), 0u) << r.out;
  }
  // The program itself: the help on standard output, exit status 0.
  for (const char* verb : {"import", "export", "query", "add", "delete"}) {
    SCOPED_TRACE(verb);
    // The same holds for the built program run as a process: exit 0, usage on standard output,
    // nothing on error.
    const pid_t pid = StartTarnreg({verb, "--help"}, "", files_ + "/out", files_ + "/err");
    EXPECT_EQ(WaitFor(pid), "exit 0");
    EXPECT_EQ(ReadFile(files_ + "/out").rfind(std::string("tarnreg ") + verb + " ", 0), 0u);
    EXPECT_EQ(ReadFile(files_ + "/err"), "");
  }

  // Top-level help exits 0. With no verb, or an unknown one, the status is 1 and the usage or
  // reason goes to err.
  Result r = Tarnreg({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("tarnreg query KEY"), std::string::npos);
  r = Tarnreg({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tarnreg import FILE.reg"), std::string::npos);
  r = Tarnreg({"copy", "HKLM\\A", "HKLM\\B"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown verb \"copy\""), std::string::npos);
  // Verbs, like reg's, ignore letter case.
  EXPECT_EQ(Tarnreg({"QUERY", "HKLM"}).status, 0);
}

// ---- export to a file ------------------------------------------------------------------------

// The names in a directory, for checks that nothing was left behind.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  // On POSIX, filename() converts to std::string implicitly.
  for (const auto& e : fs::directory_iterator(directory)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A name planted in the target's directory is never followed or overwritten: export writes a
// fresh file of its own and renames it into place.
TEST_F(TarnregTest, ExportNeverWritesThroughAPlantedName) {
  Import("[HKLM\\SOFTWARE\\Velk]\n\"a\"=\"1\"\n");
  const std::string expected = Tarnreg({"export", "HKLM\\SOFTWARE\\Velk"}).out;
  ASSERT_NE(expected, "");
  const std::string dir = files_ + "/out";
  const std::string victim = files_ + "/victim";
  fs::create_directories(dir);
  WriteFile(victim, "precious");
  const std::string target = dir + "/velk.reg";
  // The temporary name an attacker would guess, as a link to another file.
  fs::create_symlink(victim, target + ".tarnreg-tmp");
  // The first pass creates the target, and the second replaces it under /y. Both must leave the
  // link and victim as they were, with only those two names in dir.
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "over an existing file" : "a new file");
    Result r = Tarnreg({"export", "HKLM\\SOFTWARE\\Velk", target, "/y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(target), expected);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(fs::read_symlink(target + ".tarnreg-tmp"), victim);
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"velk.reg", "velk.reg.tarnreg-tmp"}));
  }
  // Without /y a name that is there, a dangling link included, is never replaced.
  const std::string dangling = dir + "/dangling.reg";
  // The existence check must see the link itself, not its missing target. Without /y the export is
  // refused and the link's target is never created.
  fs::create_symlink(files_ + "/nothing", dangling);
  Result r = Tarnreg({"export", "HKLM\\SOFTWARE\\Velk", dangling});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exists; add /y"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(files_ + "/nothing"));
}

// Several exports to one file at once (separate processes): each succeeds and the file is one
// whole export.
TEST_F(TarnregTest, ConcurrentExportsToOneFileAllSucceed) {
  ASSERT_EQ(Tarnreg({"import", kFixtures + "/machine.reg"}).status, 0);
  const std::string expected = Tarnreg({"export", "HKLM\\SOFTWARE"}).out;
  ASSERT_NE(expected, "");
  const std::string dir = files_ + "/out";
  const std::string logs = files_ + "/logs";
  fs::create_directories(dir);
  fs::create_directories(logs);
  const std::string target = dir + "/software.reg";
  // Eight processes write the same file with /y, in three rounds.
  constexpr int kProcesses = 8;
  for (int round = 0; round < 3; ++round) {
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
      const std::string log = logs + "/" + std::to_string(i);
      pids.push_back(StartTarnreg({"export", "HKLM\\SOFTWARE", target, "/y"}, "", log + ".out",
                                  log + ".err"));
    }
    for (int i = 0; i < kProcesses; ++i) {
      EXPECT_EQ(WaitFor(pids[i]), "exit 0")
          << "round " << round << ": " << ReadFile(logs + "/" + std::to_string(i) + ".err");
    }
    // After each round, the file holds one complete export and no temporary name remains.
    EXPECT_EQ(ReadFile(target), expected);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"software.reg"});
  }
}

// ---- trees of any depth ----------------------------------------------------------------------

// A stored tree far deeper than the registry makes keys (written by another program) exports and
// lists with a stack of a few hundred KiB: the walk does not recurse per level. The whole hive,
// which holds it, exports as well.
TEST_F(TarnregTest, DeepStoredTreesExportAndListOnASmallStack) {
  // Import makes Deep, then PlantKeyChain writes 5000 nested "d" keys straight into the store
  // under root/machine.
  constexpr int kDepth = 5000;
  Import("[HKCU\\Software\\Deep]\n\"top\"=\"t\"\n");
  ASSERT_GT(test::PlantKeyChain(root_ + "/machine", {"HKEY_CURRENT_USER", "Software", "Deep"},
                                kDepth, "d"),
            0);
  std::string deepest = "HKEY_CURRENT_USER\\Software\\Deep";
  // The deepest path is built as the tool prints it.
  for (int i = 0; i < kDepth; ++i) deepest += "\\d";
  const std::string exported = files_ + "/deep.reg";
  const std::string listed = files_ + "/deep.txt";
  const std::string hive = files_ + "/hkcu.reg";
  const std::string err = files_ + "/err";
  struct Case {
    std::vector<std::string> args;
    std::string output;      // where the listing goes
    std::string lastLines;   // how it ends
  };
  // Export of the key, a recursive query, and export of all of HKCU. Each must end with the
  // deepest key.
  const Case cases[] = {
      {{"export", "HKCU\\Software\\Deep", exported}, exported, "\n[" + deepest + "]\n\n"},
      {{"query", "HKCU\\Software\\Deep", "/s"}, listed, "\n" + deepest + "\n\n"},
      {{"export", "HKCU", hive}, hive, "\n[" + deepest + "]\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // The query's listing goes to standard output, so its stdout file is listed. The exports write
    // their own files, so their stdout is discarded into out. The stack is limited to 256 KiB.
    const pid_t pid = StartTarnreg(c.args, "", c.output == listed ? listed : files_ + "/out", err,
                                   256 * 1024);
    ASSERT_EQ(WaitFor(pid), "exit 0") << ReadFile(err);
    const std::string text = ReadFile(c.output);
    // This guard keeps the substr below from throwing on short output.
    ASSERT_GE(text.size(), c.lastLines.size());
    EXPECT_EQ(text.substr(text.size() - c.lastLines.size()), c.lastLines);
    // Also present are names near the top of the chain.
    EXPECT_NE(text.find("HKEY_CURRENT_USER\\Software\\Deep\\d\\d\\d\\d\\d"), std::string::npos);
  }
}

// ---- import: hostile and Windows-written files, standard input -------------------------------

// A key or value name holding a zero byte would be cut there and name another key or value (the
// whole Keep tree, the value a): such a file is refused with its line, and nothing of it applies.
TEST_F(TarnregTest, ImportRefusesNamesHoldingZeroBytes) {
  Import("[HKCU\\Software\\Keep]\n\"a\"=\"keep\"\n[HKCU\\Software\\Keep\\Child]\n\"c\"=\"1\"\n");
  const Dump before = DumpMachine();
  struct Case {
    const char* fixture;
    int line;
    const char* message;
  };
  // The line each fixture's error must name. The UTF-16 fixture must give the same line and
  // message as the UTF-8 one.
  const Case cases[] = {
      {"nul-key-name.reg", 6,
       "the key name \"HKEY_CURRENT_USER\\Software\\Keep\\x00junk\" holds a zero byte"},
      {"nul-value-name.reg", 7, "the value name \"a\\x00b\" holds a zero byte"},
      {"utf16-nul-value-name.reg", 7, "the value name \"a\\x00b\" holds a zero byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string file = kFixtures + "/" + c.fixture;
    Result r = Tarnreg({"import", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("ERROR: " + file + ":" + std::to_string(c.line) + ": " + c.message, 0),
              0u)
        << r.err;
    // A refused file leaves both hives as they were.
    EXPECT_EQ(DumpMachine(), before);
  }
}

// The file Windows' own registry editor writes (UTF-16 with a byte-order mark, CRLF), from a
// file and from standard input, in the tool and in the program.
TEST_F(TarnregTest, ImportReadsRegistryEditorFilesAndStandardInput) {
  const std::string file = kFixtures + "/regedit-utf16.reg";
  Result r = Tarnreg({"import", file});
  ASSERT_EQ(r.status, 0) << r.err;
  const Dump fromFile = DumpMachine();
  // The expand string's 15 characters plus its zero give 16 bytes.
  ASSERT_EQ(fromFile.at("HKEY_CURRENT_USER\\Software\\Velk\\Wide").at("Path"),
            (Value{REG_EXPAND_SZ, std::string("%TARN_ROOT%/bin\0", 16)}));

  NewMachine();
  // "-" reads the file's bytes from standard input. The result must match the import from the
  // file.
  r = Tarnreg({"import", "-"}, ReadFile(file));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The operation completed successfully.\n");
  EXPECT_EQ(DumpMachine(), fromFile);

  NewMachine();
  // The same through the program, with the file as its standard input.
  const pid_t pid = StartTarnreg({"import", "-"}, file, files_ + "/out", files_ + "/err");
  ASSERT_EQ(WaitFor(pid), "exit 0") << ReadFile(files_ + "/err");
  EXPECT_EQ(DumpMachine(), fromFile);

  // Errors in standard input name it; nothing applies.
  const Dump before = DumpMachine();
  r = Tarnreg({"import", "-"}, "REGEDIT4\n[HKCU\\Software\\X]\n\"v\"=dword:zz\n");
  EXPECT_EQ(r.status, 1);
  // Errors from standard input name it as "(standard input)", with the line number, as for a file.
  EXPECT_EQ(r.err, "ERROR: (standard input):3: bad dword value \"zz\" (expected 1 to 8 hexadecimal "
                   "digits)\n");
  r = Tarnreg({"import", "-"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: (standard input):1: the file is empty"), std::string::npos) << r.err;
  EXPECT_EQ(DumpMachine(), before);
}

// ---- query shows names and data, never terminal controls --------------------------------------

TEST_F(TarnregTest, QueryShowsControlCharactersEscaped) {
  Import("[HKCU\\Software\\Ctl\\Sub\x1b[2J]\n"
         "[HKCU\\Software\\Ctl]\n"
         "\"bell\a\"=hex(1):74,77,6f,0a,6c,69,6e,65,73,00\n"  // two\nlines
         "\"title\"=\"\x1b]0;owned\a\x1b[31mred\"\n"
         "\"multi\"=hex(7):61,09,62,00,c2,9b,63,00,00\n"  // a\tb, then U+009B (a C1 control) c
         "\"caf\xc3\xa9\"=hex(2):63,61,66,e9,00\n");      // caf\xe9: not UTF-8
  const std::string path = "HKEY_CURRENT_USER\\Software\\Ctl";
  // Control bytes and bytes that are not valid UTF-8 show as \x with two lowercase hex digits,
  // while valid printable UTF-8 such as the name café passes unchanged. REG_MULTI_SZ strings are
  // still separated by \0, which stays distinct from these escapes.
  const std::string shownValues =
      "    bell\\x07    REG_SZ    two\\x0alines\n"
      "    title    REG_SZ    \\x1b]0;owned\\x07\\x1b[31mred\n"
      "    multi    REG_MULTI_SZ    a\\x09b\\0\\xc2\\x9bc\n"
      "    caf\xc3\xa9    REG_EXPAND_SZ    caf\\xe9\n";
  Result r = Tarnreg({"query", "HKCU\\Software\\Ctl"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Subkey names are escaped the same way.
  EXPECT_EQ(r.out, "\n" + path + "\n" + shownValues + "\n" + path + "\\Sub\\x1b[2J\n");
  r = Tarnreg({"query", "HKCU\\Software\\Ctl", "/s"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With /s, the subkey that has no values is followed by a blank line.
  EXPECT_EQ(r.out, "\n" + path + "\n" + shownValues + "\n" + path + "\\Sub\\x1b[2J\n\n");
  // /v matches the stored name, with its BEL byte, not the escaped form shown.
  r = Tarnreg({"query", "HKCU\\Software\\Ctl", "/v", "bell\a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n" + path + "\n    bell\\x07    REG_SZ    two\\x0alines\n\n");
}

}  // namespace
}  // namespace tarn::tools
