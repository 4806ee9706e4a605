// tarnsysinfo: the figures it prints against what the kernel says at the same moment (processors,
// memory, a file system's size, the kernel's message limit, the mounted volumes), the machine as
// the platform describes it, a missing path, and the command line.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_root.h"
#include "tools/tarnsysinfo/tarnsysinfo_cli.h"

namespace {

// Result of one in-process run of the tool: its exit status and everything it wrote to each of its
// two streams.
struct ToolRun {
  int status;
  std::string out, err;
};

// Builds argv with "tarnsysinfo" as the program name followed by `args`, so the tool parses the
// arguments exactly as a shell would pass them. The pointers from `c_str()` stay valid because
// `args` outlives the call.
ToolRun Tarnsysinfo(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"tarnsysinfo"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = tarn::tools::RunTarnsysinfo(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// The value of the first "  label ... = value" line after `section`.
std::string Value(const std::string& text, const std::string& section, const std::string& label) {
  // Searches for the label only after the section heading, so the same label under another
  // heading, such as "Total" under RAM and under swap, is not picked up. Missing pieces come back
  // as "<no ...>" strings, so a failing EXPECT_EQ shows what was absent instead of stopping the
  // test.
  const std::size_t start = text.find(section);
  if (start == std::string::npos) return "<no section " + section + ">";
  // The label is matched at the start of an indented line and followed by a space. Labels passed
  // with trailing blanks, like "Total      ", rely on that padding to select one line.
  const std::size_t line = text.find("\n  " + label + " ", start);
  if (line == std::string::npos) return "<no line " + label + ">";
  const std::size_t equals = text.find("= ", line);
  // Takes the text from just past "= " up to the end of that line.
  return text.substr(equals + 2, text.find('\n', equals) - equals - 2);
}

// Rounds up to whole megabytes: adding 2^20 - 1 before the 20-bit shift turns 1 byte into 1,
// 1048576 into 1 and 1048577 into 2.
std::uint64_t StartedMegabytes(std::uint64_t bytes) { return (bytes + 0xFFFFF) >> 20; }

class TarnsysinfoTest : public ::testing::Test {
 protected:
  // Each test gets its own platform root; its path is the volume the tool is asked about.
  tarn::test::TempPlatformRoot root_;
};

TEST_F(TarnsysinfoTest, FiguresMatchTheKernel) {
  struct sysinfo memory {};
  // The kernel figures are read just before the run, so the tool sees the same totals.
  ASSERT_EQ(::sysinfo(&memory), 0);
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(root_.path().c_str(), &volume), 0);
  std::uint32_t msgmax = 0;
  // If the file cannot be read, msgmax stays 0 and the comparison below fails visibly.
  std::ifstream("/proc/sys/kernel/msgmax") >> msgmax;

  const ToolRun run = Tarnsysinfo({root_.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Value(run.out, "Processor\n", "Processors"), std::to_string(::sysconf(_SC_NPROCESSORS_ONLN))) << run.out;
  EXPECT_EQ(Value(run.out, "Processor\n", "Processors configured"), std::to_string(::sysconf(_SC_NPROCESSORS_CONF)));
  // The counts are widened to 64 bits before multiplying by the unit, so large totals cannot
  // overflow.
  EXPECT_EQ(Value(run.out, "System RAM information", "Total      "),
            std::to_string(StartedMegabytes(std::uint64_t{memory.totalram} * memory.mem_unit)))
      << run.out;
  EXPECT_EQ(Value(run.out, "Swap space information", "Total"),
            std::to_string(StartedMegabytes(std::uint64_t{memory.totalswap} * memory.mem_unit)));
  EXPECT_EQ(Value(run.out, "Kernel inter-process limits", "Message size (bytes)"), std::to_string(msgmax));
  // Size in bytes is fragments times fragment size, the same product the tool is expected to
  // print.
  EXPECT_EQ(Value(run.out, "Path " + root_.path() + "\n", "Total size       "),
            std::to_string(std::uint64_t{volume.f_blocks} * volume.f_frsize) + " bytes")
      << run.out;
  // The machine as the platform describes a fresh one.
  EXPECT_EQ(Value(run.out, "Operating system\n", "Name"), "WIN32_NT");
  EXPECT_EQ(Value(run.out, "Operating system\n", "Version"), "5.1");
  EXPECT_EQ(Value(run.out, "System directory\n", "Path"), root_.path() + "/windows/system32");
}

TEST_F(TarnsysinfoTest, EveryVolumeTheKernelCanSizeIsListed) {
  // With no paths the tool still prints the mounted volumes.
  const ToolRun run = Tarnsysinfo({});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t section = run.out.find("Mounted volumes\n");
  ASSERT_NE(section, std::string::npos) << run.out;
  // Only the text from the volumes heading on is searched, so a mount point printed elsewhere
  // cannot satisfy the check.
  const std::string volumes = run.out.substr(section);
  std::ifstream mounts("/proc/self/mounts");
  std::string device, mountPoint, rest;
  std::size_t checked = 0;
  // Each mounts line is read as device and mount point, and the rest of the line is dropped.
  while (mounts >> device >> mountPoint && std::getline(mounts, rest)) {
    if (mountPoint.find('\\') != std::string::npos) continue;  // escaped names: see the library's tests
    struct statvfs volume {};
    // Mounts the kernel cannot size are skipped; the test only requires the ones statvfs answers
    // for.
    if (::statvfs(mountPoint.c_str(), &volume) != 0) continue;
    // A mount point must stand after a blank and end its line, so "/" does not match inside
    // "/proc".
    EXPECT_NE(volumes.find(" " + mountPoint + "\n"), std::string::npos) << mountPoint << "\n" << volumes;
    ++checked;
  }
  // Guards against the loop passing without checking any volume.
  EXPECT_GT(checked, 0u);
}

TEST_F(TarnsysinfoTest, AMissingPathFailsAndTheRestIsStillPrinted) {
  const std::string missing = root_.path() + "/missing";
  // The missing path comes first, so this shows that a failure does not stop the later path or the
  // volume list.
  const ToolRun run = Tarnsysinfo({missing, root_.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("tarnsysinfo: " + missing + ": ECF_FILE_DOESNT_EXIST (0x9000001A): "), std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("Path " + root_.path() + "\n"), std::string::npos);
  EXPECT_NE(run.out.find("Mounted volumes\n"), std::string::npos);
}

TEST_F(TarnsysinfoTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // expected in out
    const char* err;  // expected in err
  };
  // An empty expectation always passes, because `find("")` returns 0. "--" ends the options, so
  // "-" is taken as a path and fails as missing, while the other figures are still printed.
  const Case cases[] = {
      {{"--help"}, 0, "usage: tarnsysinfo [PATH ...]\nPrints the system information", ""},
      {{"-h"}, 0, "usage: tarnsysinfo", ""},
      {{"--verbose"}, 2, "", "tarnsysinfo: unknown option --verbose\nusage: tarnsysinfo"},
      {{"--", "-"}, 1, "Processor\n", "tarnsysinfo: -: ECF_FILE_DOESNT_EXIST"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Tarnsysinfo(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_NE(run.out.find(c.out), std::string::npos) << c.args[0] << "\n" << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.args[0] << "\n" << run.err;
  }
}

}  // namespace
