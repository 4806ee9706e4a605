// tarntrace format and info over profile and coverage dumps written by the library: functions by
// time with their calls and names, trace points with their counts and the bits of exit values;
// damaged and cut dumps refused or reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "coverage_block.h"
#include "osse/diag/ecf.h"
#include "osse/diag/traceprofile.h"
#include "test_root.h"
#include "tools/tarntrace/tarntrace_cli.h"
#include "trace_support.h"

namespace {

using tarn::test::CoverageBlock;
using tarn::test::TraceBlock;

struct ToolRun {
  int status;
  std::string out, err;
};

// Runs one verb on one path in process, with argc fixed at 3.
ToolRun Tarntrace(const char* verb, const std::string& path) {
  const char* argv[] = {"tarntrace", verb, path.c_str()};
  std::ostringstream out, err;
  const int status = tarn::tools::RunTarntrace(3, argv, out, err);
  return {status, out.str(), err.str()};
}

ToolRun Format(const std::string& path) { return Tarntrace("format", path); }

// Reads the whole file as bytes; a missing file gives an empty vector.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class TarntraceModes : public ::testing::Test {
 protected:
  // Detaching keeps this process from staying attached to a block across tests.
  void TearDown() override { gtraceDetach(); }
  std::string Path(const char* name) const { return root_.path() + "/" + name; }

  // A profile run: gtraceEnable called 4 times, ramboSync twice, GenRegBin::GetNext once, with the
  // times the table then holds set to known tick counts.
  std::string ProfileDump() {
    // A 0x80000-byte profile table of 16-byte entries holds 32768 entries, the bound of the scan
    // below.
    TraceBlock block(GTRACE_TYPE_PROFILE, 0x80000);
    EXPECT_EQ(block.start(), 0u);
    const std::pair<std::uint32_t, std::uint32_t> calls[] = {
        {ECF_FN_gtraceEnable, 4}, {ECF_FN_ramboSync, 2}, {ECF_FN_GenRegBin_GetNext, 1}};
    for (const auto& [fid, n] : calls)
      for (std::uint32_t k = 0; k < n; ++k) _gtraceEntry(1, 0, fid, 0, 1000000);
    auto* table = reinterpret_cast<GTraceProfileEntry*>(block.ring());
    for (std::uint32_t i = 0; i < 0x80000 / 16; ++i) {
      // Elapsed times are set after the calls so the output is known: 1250000 ticks print as
      // 0.001250000 s and 3000000000 as 3.000000000 s. GetNext is left as recorded, which the
      // output expects to show as zero.
      if (table[i].functionId == ECF_FN_gtraceEnable) table[i].elapsed = 1250000;
      if (table[i].functionId == ECF_FN_ramboSync) table[i].elapsed = 3000000000ull;
    }
    const std::string path = Path("profile.dump");
    // 0 is the success code.
    EXPECT_EQ(tarn::tools::WriteTraceDump(path.c_str()), 0u);
    return path;
  }

  // A coverage run: three entries and one exit (value 5) of gtraceEnable, an error point of
  // ramboSync.
  std::string CoverageDump() {
    // The area is 0x800000 bytes, the size info reports below. It is made and attached before any
    // tracing.
    CoverageBlock block(0x800000);
    block.made();
    block.attach();
    for (int k = 0; k < 3; ++k) _gtraceEntry(1, 0, ECF_FN_gtraceEnable, 0, 1000000);
    std::uint32_t rc = 0;
    // Exit value 5 is binary 101, which gives "bits set: 0 x1, 2 x1".
    _gtraceExit(1, 0, ECF_FN_gtraceEnable, &rc, 5, 0);
    _gtraceError(1, 0, ECF_FN_ramboSync, 20, 4, 0, 0);
    const std::string path = Path("coverage.dump");
    EXPECT_EQ(tarn::tools::WriteTraceDump(path.c_str()), 0u);
    // Detaching here lets the next dump in the same test set up a fresh block.
    gtraceDetach();
    return path;
  }

  tarn::test::TempPlatformRoot root_;
};

TEST_F(TarntraceModes, ProfileListsFunctionsByTime) {
  const ToolRun run = Format(ProfileDump());
  ASSERT_EQ(run.status, 0) << run.err;
  // Functions are sorted by time, longest first, regardless of call count.
  EXPECT_EQ(run.out,
            "Profile: 3 functions, 7 calls\n"
            "            time (s)        calls  function\n"
            "         3.000000000            2  OSS OSSE ramboSync (0x081A002A)\n"
            "         0.001250000            4  OSS OSSE gtraceEnable (0x081A000D)\n"
            "         0.000000000            1  OSS GENREG GenRegBin::GetNext (0x082A0020)\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(TarntraceModes, CoverageListsEveryPointReached) {
  const ToolRun run = Format(CoverageDump());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Coverage: 3 trace points reached\n"
            "        hits   type  probe  function\n"
            "           3      1      0  OSS OSSE gtraceEnable (0x081A000D)\n"
            "           1      2      0  OSS OSSE gtraceEnable (0x081A000D)\n"
            "                            bits set: 0 x1, 2 x1\n"
            "           1      4     20  OSS OSSE ramboSync (0x081A002A)\n");
}

TEST_F(TarntraceModes, DamagedDumpsAreRefusedOrReported) {
  const auto profile = ReadFile(ProfileDump());
  const auto coverage = ReadFile(CoverageDump());
  // Offsets into the area start just past the dump header.
  const std::size_t area = sizeof(GTraceDumpHeader);
  auto put64 = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
    std::memcpy(bytes.data() + at, &value, 8);
  };
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
    int status;
    const char* message;   // in err
    bool listed;           // points still listed on out
  } cases[] = {
      {"profile cut in its table", [&] { return std::vector<std::uint8_t>(profile.begin(), profile.begin() + area + 4096); },
       1, "ECF_RAMBO_DUMP_TRUNCATED", false},
      {"coverage cut in its area", [&] { return std::vector<std::uint8_t>(coverage.begin(), coverage.begin() + area + 4096); },
       1, "the coverage area is cut short", false},
      {"coverage size below its buckets",
       [&] {
         auto b = coverage;
         const std::uint32_t size = 16;
         // Following the case name, this writes a 32-bit size of 16 at byte 8, too small to hold
         // the buckets.
         std::memcpy(b.data() + 8, &size, 4);
         return b;
       },
       1, "ECF_GTRACE_INVALID_BUFFER_SIZE", false},
      {"coverage bucket offset wrong",
       [&] {
         auto b = coverage;
         put64(b, area + 8, 64);
         return b;
       },
       1, "ECF_INVALID_PARAMETER", false},
      {"coverage chain leading out of the area",
       [&] {
         auto b = coverage;
         // A link in bucket 77 points outside the area. The format skips it, reports one link
         // skipped, and still lists the reachable points with status 1.
         put64(b, area + GCTRACE_BUCKET_OFFSET + 16 * 77, 0x7FFFFFFF0);
         return b;
       },
       1, "the coverage area is damaged (1 link skipped)", true},
  };
  for (const Case& c : cases) {
    const std::string path = Path("damaged.dump");
    WriteFile(path, c.bytes());
    const ToolRun run = Format(path);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(run.out.find("gtraceEnable") != std::string::npos, c.listed) << c.name << ": " << run.out;
    // info checks the dump as format does, and prints nothing of a refused one.
    const ToolRun info = Tarntrace("info", path);
    EXPECT_EQ(info.status, c.status) << c.name;
    EXPECT_NE(info.err.find(c.message), std::string::npos) << c.name << ": " << info.err;
    EXPECT_EQ(info.out, "") << c.name;
  }
}

// info names the mode of the dump; a coverage dump is no ring of records, and says how many
// trace points it reached.
TEST_F(TarntraceModes, InfoTellsTheMode) {
  const ToolRun coverage = Tarntrace("info", CoverageDump());
  ASSERT_EQ(coverage.status, 0) << coverage.err;
  EXPECT_NE(coverage.out.find("Buffer size     : 0x00800000\n"), std::string::npos) << coverage.out;
  EXPECT_NE(coverage.out.find("Dump type       : coverage\nPoints reached  : 3\n"), std::string::npos)
      << coverage.out;
  EXPECT_EQ(coverage.err, "");
  const ToolRun profile = Tarntrace("info", ProfileDump());
  ASSERT_EQ(profile.status, 0) << profile.err;
  EXPECT_NE(profile.out.find("Dump type       : profile\n"), std::string::npos) << profile.out;
}

TEST_F(TarntraceModes, HelpNamesTheModes) {
  // Help for format must mention both dump kinds.
  const char* argv[] = {"tarntrace", "format", "--help"};
  std::ostringstream out, err;
  EXPECT_EQ(tarn::tools::RunTarntrace(3, argv, out, err), 0);
  EXPECT_NE(out.str().find("profile dump"), std::string::npos);
  EXPECT_NE(out.str().find("coverage dump"), std::string::npos);
}

}  // namespace
