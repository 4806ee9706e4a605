// System information against what the kernel says at the same moment: processors against
// sysconf and /proc/cpuinfo, memory and swap against sysinfo(2) and /proc/meminfo, a file system
// against statvfs and /proc/self/mounts, the volume list against /proc/self/mounts, the kernel's
// limits against /proc/sys/kernel, the load against /proc/stat; the operating system against
// the platform's machine identity. Items known or unknown as the header documents them, also
// with the kernel's files replaced by fixtures; the texts of the records.
#include "osse/sys/sysinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "osse/diag/ecf.h"
#include "osse/sys/sysinfoproc.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "test_root.h"

namespace proc = tarn::osse::sysinfo;
namespace tp = tarn::platform;

namespace {

// Joins the fixture directory with a file name. Callers keep the returned string in a local that
// outlives the FixtureSources guard, because only its c_str() pointer goes into OSSSysInfoSources.
std::string Fixture(const char* name) { return std::string(TARN_SYSINFO_FIXTURES) + "/" + name; }

// Rounds bytes up to whole megabytes, so any started megabyte counts: 0 gives 0, 1 gives 1,
// 1048576 gives 1, and 1048577 gives 2.
std::int64_t StartedMegabytes(std::uint64_t bytes) { return static_cast<std::int64_t>((bytes + 0xFFFFF) >> 20); }

// A figure of /proc/meminfo in bytes, read by the test itself.
std::uint64_t MemInfoBytes(const std::string& key) {
  // Opened on every call, so each call reads the kernel's current figures.
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::uint64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // A line such as "MemAvailable:   8000 kB" splits into the name with its colon, the number and
    // the unit.
    fields >> name >> value >> unit;
    // A figure in kB is scaled to bytes, so 8000 kB gives 8192000; any other unit is returned as
    // read.
    if (name == key + ":") return unit == "kB" ? value * 1024 : value;
  }
  // A non-fatal failure, so the test goes on and compares against 0.
  ADD_FAILURE() << "no " << key << " in /proc/meminfo";
  return 0;
}

// The kernel's figure read before and after the query: the answer lies between them, give or
// take what one megabyte of rounding and a busy machine's churn of `slack` megabytes allow.
void ExpectBetween(std::int64_t value, std::uint64_t beforeBytes, std::uint64_t afterBytes, std::int64_t slack,
                   const char* what) {
  // Worked example: with a before figure of exactly 1000 MB and an after figure of 1001.5 MB, low
  // is 1000 - 64 = 936 and high is 1002 + 64 = 1066.
  const std::int64_t low = StartedMegabytes(std::min(beforeBytes, afterBytes)) - slack;
  const std::int64_t high = StartedMegabytes(std::max(beforeBytes, afterBytes)) + slack;
  EXPECT_GE(value, low) << what;
  EXPECT_LE(value, high) << what;
}

// The platform layer keeps its machine under a root of its own for the whole program (the
// architecture the memory and processor queries ask of it lives in its registry).
class PlatformRootEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test and is released in TearDown after the last one, so every test
  // without a root of its own still has one.
  void SetUp() override { root_ = std::make_unique<tarn::test::TempPlatformRoot>(); }
  void TearDown() override { root_.reset(); }

 private:
  // Held through a unique_ptr so the root is made in SetUp and destroyed in TearDown, not at
  // static destruction.
  std::unique_ptr<tarn::test::TempPlatformRoot> root_;
};
::testing::Environment* const kPlatformRoot = ::testing::AddGlobalTestEnvironment(new PlatformRootEnvironment);

// Replaces the kernel's files for one test.
class FixtureSources {
 public:
  // The guard lives in the test's scope. The destructor passes nullptr to ossSysInfoSetSources
  // when the scope ends, so the next test does not get this test's fixtures.
  explicit FixtureSources(const OSSSysInfoSources& sources) { ossSysInfoSetSources(&sources); }
  ~FixtureSources() { ossSysInfoSetSources(nullptr); }
};

// ---- The version rule, the same for every query ---------------------------------------------

struct Query {
  // Printed with each failure, so a broken query can be told apart from the others in the loop.
  const char* name;
  // Takes the stamp to write into the version field. When the flag is true, nullptr is passed in
  // place of the record or parameter that carries the stamp.
  std::function<std::uint32_t(std::uint32_t stamp, bool null)> call;
};

// One entry per query. For disk info and the system directory the stamp goes into the parameter,
// and for the mount listing it goes into the getNext parameter. The answer record of the disk
// query is stamped current, so only the parameter's stamp varies.
const Query kQueries[] = {
    {"ossGetPhysMemInfo",
     [](std::uint32_t stamp, bool null) {
       OSSMemInfo r;
       r.version = stamp;
       return ossGetPhysMemInfo(null ? nullptr : &r);
     }},
    {"ossGetPhysSwapInfo",
     [](std::uint32_t stamp, bool null) {
       OSSSwapInfo r;
       r.version = stamp;
       return ossGetPhysSwapInfo(null ? nullptr : &r);
     }},
    {"ossGetVirtualMemInfo",
     [](std::uint32_t stamp, bool null) {
       OSSVirtMemInfo r;
       r.version = stamp;
       return ossGetVirtualMemInfo(null ? nullptr : &r);
     }},
    {"ossGetCPUInfo",
     [](std::uint32_t stamp, bool null) {
       OSSCPUInfo r;
       r.version = stamp;
       return ossGetCPUInfo(null ? nullptr : &r);
     }},
    {"ossGetOSInfo",
     [](std::uint32_t stamp, bool null) {
       OSSOSInfo r;
       r.version = stamp;
       return ossGetOSInfo(null ? nullptr : &r);
     }},
    {"ossGetDiskInfo",
     [](std::uint32_t stamp, bool null) {
       OSSDiskInfoParam p;
       p.version = stamp;
       p.path = "/";
       OSSDiskInfo r;
       r.version = OSS_VERSION_STAMP;
       return ossGetDiskInfo(null ? nullptr : &p, &r);
     }},
    {"ossGetSystemDirectory",
     [](std::uint32_t stamp, bool null) {
       // Brace initialization sets only the first member, the version.
       OSSSystemDirectoryParam p{stamp};
       OSSSystemDirectory r;
       return ossGetSystemDirectory(null ? nullptr : &p, &r);
     }},
    {"ossGetKernelIPCInfo",
     [](std::uint32_t stamp, bool null) {
       OSSKernelIPCInfo r;
       r.version = stamp;
       return ossGetKernelIPCInfo(null ? nullptr : &r);
     }},
    {"ossGetAvgCPULoad",
     [](std::uint32_t stamp, bool null) {
       OSSCPULoadInfo r;
       r.version = stamp;
       return ossGetAvgCPULoad(null ? nullptr : &r);
     }},
    {"OSSMountListing::getNext",
     [](std::uint32_t stamp, bool null) {
       OSSMountListing listing;
       // getNext is only accepted after begin (see CallingSequence). The listing is never ended
       // here: its destructor ends it.
       EXPECT_EQ(listing.begin(), 0u);
       // The second member stays 0, because CallingSequence shows that a nonzero value is refused.
       OSSMountListingGetParam p{stamp, 0};
       OSSMountInfo r;
       return listing.getNext(null ? nullptr : &p, &r);
     }},
};

// Three checks for every query: a null record is an invalid parameter, a stamp one below the
// minimum is an invalid version, and exactly the minimum is accepted with a full or partial
// answer.
TEST(SysInfoVersionRule, NullRecordAndOldStamp) {
  // A platform root of its own for the whole loop, on top of the one the global environment holds.
  tarn::test::TempPlatformRoot root;
  for (const Query& q : kQueries) {
    EXPECT_EQ(q.call(OSS_VERSION_STAMP, true), ECF_INVALID_PARAMETER) << q.name;
    EXPECT_EQ(q.call(OSS_VERSION_MINIMUM - 1, false), ECF_INVALID_VERSION) << q.name;
    const std::uint32_t rc = q.call(OSS_VERSION_MINIMUM, false);
    // Printed in hex on failure, because the ECF codes are compared as raw numbers.
    EXPECT_TRUE(rc == 0 || rc == ECF_PARTIAL_INFO) << q.name << " " << std::hex << rc;
  }
}

// ---- Processor ------------------------------------------------------------------------------

TEST(SysInfoCpu, CountsSpeedAndTopologyAgainstTheKernel) {
  tarn::test::TempPlatformRoot root;
  OSSCPUInfo cpu;
  cpu.version = OSS_VERSION_STAMP;
  // Read before the query. numProcessors must equal the online count, not the configured count.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::uint32_t rc = ossGetCPUInfo(&cpu);
  EXPECT_TRUE(rc == 0 || rc == ECF_PARTIAL_INFO) << std::hex << rc;
  EXPECT_EQ(cpu.numProcessors.status, 0u);
  EXPECT_EQ(cpu.numProcessors.value, static_cast<std::uint32_t>(online));
  EXPECT_EQ(cpu.numProcessorsOnline.value, static_cast<std::uint32_t>(online));
  EXPECT_EQ(cpu.numProcessorsConfigured.status, 0u);
  EXPECT_EQ(cpu.numProcessorsConfigured.value, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_CONF)));

  // Speed and topology as the first block of /proc/cpuinfo gives them, read here on its own.
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  double mhz = -1;
  long siblings = -1, cores = -1;
  // Stops at the first empty line, which ends the first processor's block, so only processor 0's
  // figures are taken.
  while (std::getline(in, line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // Keys are padded with spaces or tabs before the colon, as in "cpu MHz\t\t: 2100.000".
    // Trimming the right side is needed for the comparisons below to match.
    key.erase(key.find_last_not_of(" \t") + 1);
    const std::string value = line.substr(colon + 1);
    // std::stod skips the blank after the colon.
    if (key == "cpu MHz") mhz = std::stod(value);
    if (key == "siblings") siblings = std::stol(value);
    if (key == "cpu cores") cores = std::stol(value);
  }
  // mhz stays at -1 when the block has no "cpu MHz" line. The speed must then be marked failed,
  // and that alone makes the whole answer partial.
  if (mhz >= 0) {
    EXPECT_EQ(cpu.speedMHz.status, 0u);
    // Rounds half up: 2100.499 gives 2100, and 2100.5 gives 2101.
    EXPECT_EQ(cpu.speedMHz.value, static_cast<std::uint32_t>(std::floor(mhz + 0.5)));
  } else {
    EXPECT_EQ(cpu.speedMHz.status, ECF_FAILED);
    EXPECT_EQ(rc, ECF_PARTIAL_INFO);
  }
  // Checked only when both keys are present. Otherwise the items may come from sysfs or be
  // unknown, which the fixture test covers.
  if (siblings > 0 && cores > 0) {
    EXPECT_EQ(cpu.threadsPerCore.status, 0u);
    // Integer division: 16 siblings over 8 cores gives 2 threads per core.
    EXPECT_EQ(cpu.threadsPerCore.value, static_cast<std::uint32_t>(siblings / cores));
    EXPECT_EQ(cpu.coresPerPackage.status, 0u);
    EXPECT_EQ(cpu.coresPerPackage.value, static_cast<std::uint32_t>(cores));
  }
  // ossSysInfoOneTimeOnly answers the threads per core when that item is known and 1 when it is
  // not.
  EXPECT_EQ(ossSysInfoOneTimeOnly(), cpu.threadsPerCore.status == 0 ? cpu.threadsPerCore.value : 1u);
  EXPECT_EQ(ossSysInfoOneTimeOnly(), ossSysInfoOneTimeOnly());  // every call answers
}

TEST(SysInfoCpu, ItemsOfAFixtureMachine) {
  tarn::test::TempPlatformRoot root;
  // -1 in mhz, threads or cores means the item must carry ECF_FAILED. Its value is then not
  // checked.
  struct Case {
    const char* cpuInfo;
    const char* threadSiblings;  // sysfs list of processor 0's core
    std::uint32_t rc;
    std::int64_t mhz, threads, cores;  // -1: ECF_FAILED
  };
  // A sysfs-style list naming two processors, which the second case expects to read as two threads
  // per core.
  const std::string list = root.path() + "/thread_siblings_list";
  std::ofstream(list) << "0,64\n";
  // Never created, so a sysfs fallback finds nothing there.
  const std::string missing = root.path() + "/missing";
  const Case cases[] = {
      {"cpuinfo-two-processors.txt", missing.c_str(), 0, 2101, 2, 4},
      // No topology in /proc/cpuinfo: the siblings of processor 0's core from sysfs.
      {"cpuinfo-no-topology.txt", list.c_str(), ECF_PARTIAL_INFO, -1, 2, -1},
      {"cpuinfo-no-topology.txt", missing.c_str(), ECF_PARTIAL_INFO, -1, -1, -1},
      {"cpuinfo-cut-short.txt", missing.c_str(), ECF_PARTIAL_INFO, 2100, -1, -1},
  };
  // Each case has its own sources and guard. Declaring cpuInfo before the guard destroys the guard
  // first, while the path it points at is still alive.
  for (const Case& c : cases) {
    OSSSysInfoSources sources;
    const std::string cpuInfo = Fixture(c.cpuInfo);
    sources.cpuInfo = cpuInfo.c_str();
    sources.sysfsCpu0Threads = c.threadSiblings;
    FixtureSources use(sources);
    OSSCPUInfo cpu;
    cpu.version = OSS_VERSION_STAMP;
    EXPECT_EQ(ossGetCPUInfo(&cpu), c.rc) << c.cpuInfo;
    // A negative figure checks only that the status is ECF_FAILED. Otherwise it checks a zero
    // status and the exact value.
    auto expect = [&](const OSSSysInfoUint& item, std::int64_t value, const char* what) {
      if (value < 0) {
        EXPECT_EQ(item.status, ECF_FAILED) << c.cpuInfo << " " << what;
      } else {
        EXPECT_EQ(item.status, 0u) << c.cpuInfo << " " << what;
        EXPECT_EQ(item.value, static_cast<std::uint32_t>(value)) << c.cpuInfo << " " << what;
      }
    };
    expect(cpu.speedMHz, c.mhz, "speed");
    expect(cpu.threadsPerCore, c.threads, "threads");
    expect(cpu.coresPerPackage, c.cores, "cores");
    // The processor count comes from sysconf whatever the fixture says.
    EXPECT_EQ(cpu.numProcessors.value, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN))) << c.cpuInfo;
  }
}

// No root of its own here. The global environment's root serves.
TEST(SysInfoCpu, AnEarlyStampHasNoCoresPerPackage) {
  OSSSysInfoSources sources;
  const std::string cpuInfo = Fixture("cpuinfo-two-processors.txt");
  sources.cpuInfo = cpuInfo.c_str();
  FixtureSources use(sources);
  OSSCPUInfo cpu;
  cpu.version = OSS_SYSINFO_V2_VERSION - 1;
  // Sentinel value and status. They reveal any write to an item that an early stamp does not have.
  cpu.coresPerPackage = {77, 88};
  // The early stamp still gets a full answer: the missing item does not count as partial.
  EXPECT_EQ(ossGetCPUInfo(&cpu), 0u);
  EXPECT_EQ(cpu.coresPerPackage.value, 77u);
  EXPECT_EQ(cpu.coresPerPackage.status, 88u);
  // The same record restamped at V2 gets the fixture's four cores, with a zero status.
  cpu.version = OSS_SYSINFO_V2_VERSION;
  EXPECT_EQ(ossGetCPUInfo(&cpu), 0u);
  EXPECT_EQ(cpu.coresPerPackage.value, 4u);
  EXPECT_EQ(cpu.coresPerPackage.status, 0u);
}

TEST(SysInfoCpu, SystemRecordCarriesFamilyModelAndStepping) {
  tarn::test::TempPlatformRoot root;
  OSSSysInfoSources sources;
  const std::string cpuInfo = Fixture("cpuinfo-two-processors.txt");
  sources.cpuInfo = cpuInfo.c_str();
  FixtureSources use(sources);
  // Value-initialized, so no field holds garbage before the call.
  tp::SYSTEM_INFO system{};
  ASSERT_EQ(ossGetSystemInfo(&system), 0u);
  EXPECT_EQ(system.wProcessorLevel, 6);
  // The revision packs the model in the high byte and the stepping in the low byte: (85 << 8) | 7
  // is 21767.
  EXPECT_EQ(system.wProcessorRevision, (85 << 8) | 7);
  EXPECT_EQ(system.dwNumberOfProcessors, static_cast<tp::DWORD>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(ossGetSystemInfo(nullptr), ECF_INVALID_PARAMETER);
}

// ---- Memory ---------------------------------------------------------------------------------

struct KernelMemory {
  // All three figures are in bytes.
  std::uint64_t totalRam, totalSwap, freeSwap;
};
// sysinfo(2) counts in mem_unit-sized units: totalram 4194304 with mem_unit 4096 gives 17179869184
// bytes, 16 GiB.
KernelMemory Kernel() {
  struct sysinfo si {};
  // A failing call is recorded, and the zeroed struct then yields zero figures.
  EXPECT_EQ(::sysinfo(&si), 0);
  return {static_cast<std::uint64_t>(si.totalram) * si.mem_unit, static_cast<std::uint64_t>(si.totalswap) * si.mem_unit,
          static_cast<std::uint64_t>(si.freeswap) * si.mem_unit};
}

TEST(SysInfoMemory, PhysicalMemoryAgainstTheKernel) {
  const KernelMemory kernel = Kernel();
  // MemAvailable is read on both sides of the query. The free item is checked against it, not
  // against MemFree.
  const std::uint64_t availableBefore = MemInfoBytes("MemAvailable");
  OSSMemInfo mem;
  mem.version = OSS_VERSION_STAMP;
  ASSERT_EQ(ossGetPhysMemInfo(&mem), 0u);
  const std::uint64_t availableAfter = MemInfoBytes("MemAvailable");
  for (const OSSSysInfoSint* item : {&mem.total, &mem.free, &mem.available, &mem.addressable})
    EXPECT_EQ(item->status, 0u);
  // The total is exact, because the total RAM does not change between the reads.
  EXPECT_EQ(mem.total.value, StartedMegabytes(kernel.totalRam));
  ExpectBetween(mem.free.value, availableBefore, availableAfter, 64, "free");
  // Available is bounded by both free and addressable.
  EXPECT_LE(mem.available.value, mem.free.value);
  EXPECT_LE(mem.available.value, mem.addressable.value);
  // The user address range of this platform, 128 terabytes less a 64-kilobyte guard, within the
  // process's address-space limit.
  std::uint64_t addressable = 0x00007FFFFFFF0000ull;
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &limit), 0);
  // RLIM_INFINITY means no limit. Otherwise the smaller of the user range and the limit is
  // addressable.
  if (limit.rlim_cur != RLIM_INFINITY) addressable = std::min<std::uint64_t>(addressable, limit.rlim_cur);
  // Rounded up, so a limit of 4 GiB plus one byte gives 4097.
  EXPECT_EQ(mem.addressable.value, StartedMegabytes(addressable));
}

// A process whose address space is limited (RLIMIT_AS) can address no more than its limit, and
// can allocate no more than the room the limit leaves it: here a terabyte above what the process
// has mapped already (a sanitizer build maps tens of terabytes of shadow). Checked in a child,
// which keeps the limit.
TEST(SysInfoMemory, TheAddressSpaceLimitBoundsAddressable) {
  proc::ProcFigure mapped;
  const proc::KeyedFigure keys[] = {{"VmSize", &mapped}};
  // Reads this process's VmSize through the library's own /proc reader, with one key.
  proc::ReadKeyedFigures("/proc/self/status", keys, 1);
  ASSERT_TRUE(mapped.known);
  constexpr std::uint64_t kRoom = std::uint64_t{1} << 40;
  // Rounds the mapped figure up to a whole megabyte and adds kRoom (2^40). This keeps limitBytes a
  // multiple of 2^20, so the child's >>20 is exact.
  const std::uint64_t limitBytes = ((mapped.value + 0xFFFFF) & ~std::uint64_t{0xFFFFF}) + kRoom;
  // Skipped when the limit would reach the user range, where it would not bound addressable.
  if (limitBytes >= 0x00007FFFFFFF0000ull) GTEST_SKIP() << "the process maps nearly all of its address range";
  // The limit is set only in the child, so the test process keeps its own address space.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const struct rlimit limit = {limitBytes, RLIM_INFINITY};
    // Each exit code names the step that failed: 2 setrlimit, 3 the query, 4 addressable, and 5
    // available. _exit skips the child's atexit handlers and googletest's teardown.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    OSSMemInfo mem;
    mem.version = OSS_VERSION_STAMP;
    if (ossGetPhysMemInfo(&mem) != 0) ::_exit(3);
    // With limitBytes a whole number of megabytes, addressable must equal it exactly in megabytes.
    if (mem.addressable.value != static_cast<std::int64_t>(limitBytes >> 20)) ::_exit(4);
    // 2^40 >> 20 is 1048576 MB, plus one for the rounding up.
    if (mem.available.value > static_cast<std::int64_t>((kRoom >> 20) + 1) || mem.available.value > mem.free.value)
      ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Fails when the child died from a signal rather than exiting.
  ASSERT_TRUE(WIFEXITED(status));
  // A nonzero code names the failed step (2 to 5 above).
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SysInfoMemory, SwapAndVirtualMemoryAgainstTheKernel) {
  // Both snapshots bracket all three queries, so any churn during them is inside the bounds.
  const KernelMemory before = Kernel();
  const std::uint64_t committedBefore = MemInfoBytes("Committed_AS");
  OSSSwapInfo swap;
  swap.version = OSS_VERSION_STAMP;
  ASSERT_EQ(ossGetPhysSwapInfo(&swap), 0u);
  OSSVirtMemInfo virt;
  virt.version = OSS_VERSION_STAMP;
  ASSERT_EQ(ossGetVirtualMemInfo(&virt), 0u);
  OSSMemInfo mem;
  mem.version = OSS_VERSION_STAMP;
  ASSERT_EQ(ossGetPhysMemInfo(&mem), 0u);
  const KernelMemory after = Kernel();
  const std::uint64_t committedAfter = MemInfoBytes("Committed_AS");

  // Compared with the first snapshot. The total swap does not move between the reads.
  EXPECT_EQ(swap.total.value, StartedMegabytes(before.totalSwap));
  ExpectBetween(swap.free.value, before.freeSwap, after.freeSwap, 64, "swap free");
  // Each total is rounded up on its own before being added, so the sum is compared in megabytes.
  EXPECT_EQ(virt.total.value, mem.total.value + swap.total.value);
  // The reserved item follows the kernel's Committed_AS, within the same 64 MB slack.
  ExpectBetween(virt.reserved.value, committedBefore, committedAfter, 64, "reserved");
  EXPECT_GE(virt.available.value, 0);
  // Virtual free covers at least the free swap.
  EXPECT_GE(virt.free.value, swap.free.value);
}

TEST(SysInfoMemory, AnOldKernelWithoutAvailableOrCommitFigures) {
  OSSSysInfoSources sources;
  const std::string memInfo = Fixture("meminfo-old-kernel.txt");
  sources.memInfo = memInfo.c_str();
  FixtureSources use(sources);
  OSSVirtMemInfo virt;
  virt.version = OSS_VERSION_STAMP;
  // Two unknown items make the answer partial. The known ones still carry a zero status.
  EXPECT_EQ(ossGetVirtualMemInfo(&virt), ECF_PARTIAL_INFO);
  EXPECT_EQ(virt.reserved.status, ECF_NOT_SUPPORTED);
  EXPECT_EQ(virt.available.status, ECF_NOT_SUPPORTED);
  EXPECT_EQ(virt.total.status, 0u);
  EXPECT_EQ(virt.free.status, 0u);
  OSSMemInfo mem;
  mem.version = OSS_VERSION_STAMP;
  EXPECT_EQ(ossGetPhysMemInfo(&mem), 0u);  // free from sysinfo(2) and the page cache instead
  EXPECT_EQ(mem.free.status, 0u);
  EXPECT_GT(mem.free.value, 0);
}

TEST(SysInfoMemory, Texts) {
  struct Case {
    const char* what;
    std::int32_t total, free, available, addressable;
    std::uint32_t availableStatus;
    const char* text;
  };
  // In the second case the available value is 0 but its status is ECF_NOT_SUPPORTED, and the text
  // must print -1 for it.
  const Case cases[] = {
      {"all known", 24105, 23252, 23252, 134217728, 0,
       "System RAM information (in megabytes) :\n  Total       = 24105\n  Free        = 23252\n"
       "  Available   = 23252\n  Addressable = 134217728"},
      {"available unknown", 2048, 1024, 0, 4096, ECF_NOT_SUPPORTED,
       "System RAM information (in megabytes) :\n  Total       = 2048\n  Free        = 1024\n"
       "  Available   = -1\n  Addressable = 4096"},
  };
  for (const Case& c : cases) {
    OSSMemInfo mem;
    mem.total = {c.total, 0};
    mem.free = {c.free, 0};
    mem.available = {c.available, c.availableStatus};
    mem.addressable = {c.addressable, 0};
    // Sixteen bytes past the documented size, filled with '#', so any write past
    // OSS_MEM_INFO_TEXT_SIZE shows at that index.
    char text[OSS_MEM_INFO_TEXT_SIZE + 16];
    std::memset(text, '#', sizeof text);
    const OSSMemInfo::toStringParam param = {OSS_VERSION_STAMP, text};
    mem.toString(&param);
    EXPECT_STREQ(text, c.text) << c.what;
    // The byte just past the documented size must still be the guard.
    EXPECT_EQ(text[OSS_MEM_INFO_TEXT_SIZE], '#') << c.what;
  }
  OSSSwapInfo swap;
  swap.total = {0, 0};
  // A failed item prints -1 whatever its value, while the known total of 0 prints as 0.
  swap.free = {0, ECF_FAILED};
  // Sized for the virtual memory text and reused for the swap text.
  char text[OSS_VIRT_MEM_INFO_TEXT_SIZE];
  const OSSSwapInfo::toStringParam swapParam = {OSS_VERSION_STAMP, text};
  swap.toString(&swapParam);
  EXPECT_STREQ(text, "Swap space information (in megabytes) :\n  Total = 0\n  Free  = -1");
  OSSVirtMemInfo virt;
  virt.total = {3072, 0};
  // ECF_NOT_SUPPORTED prints -1 the same way as ECF_FAILED.
  virt.reserved = {0, ECF_NOT_SUPPORTED};
  virt.available = {500, 0};
  virt.free = {1000, 0};
  const OSSVirtMemInfo::toStringParam virtParam = {OSS_VERSION_STAMP, text};
  virt.toString(&virtParam);
  EXPECT_STREQ(text,
               "Virtual Memory Information (in megabytes) :\n  Total     = 3072\n  Reserved  = -1\n"
               "  Available = 500\n  Free      = 1000");
  // A stamp below 0x09050000 writes nothing.
  std::strcpy(text, "untouched");
  const OSSVirtMemInfo::toStringParam old = {OSS_SYSINFO_V9_5_VERSION - 1, text};
  virt.toString(&old);
  EXPECT_STREQ(text, "untouched");
}

// ---- A file system --------------------------------------------------------------------------

// The mount in effect at a resolved path, as the test reads /proc/self/mounts itself.
struct TestMount {
  // The first four fields of a mounts line. The dump and pass numbers are ignored.
  std::string device, mountPoint, type, options;
};
// The mounts table writes some characters as a backslash and three octal digits: "\040" is octal
// 40, decimal 32, a space. Any other backslash is copied as it stands.
std::string Unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // i + 3 < size ensures that all three digits after the backslash exist.
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}
// Every line is parsed. A short line leaves the later fields empty instead of being skipped.
std::vector<TestMount> KernelMounts() {
  std::ifstream in("/proc/self/mounts");
  std::vector<TestMount> mounts;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TestMount m;
    fields >> m.device >> m.mountPoint >> m.type >> m.options;
    mounts.push_back({Unescape(m.device), Unescape(m.mountPoint), Unescape(m.type), Unescape(m.options)});
  }
  return mounts;
}
// Picks the longest mount point that covers the path. "/" counts as length 0 and covers every
// path. With ">=", a later entry for the same point wins.
TestMount MountOf(const std::string& resolved) {
  TestMount best;
  std::size_t bestLength = 0;
  bool found = false;
  for (const TestMount& m : KernelMounts()) {
    const std::size_t length = m.mountPoint == "/" ? 0 : m.mountPoint.size();
    const bool covers = m.mountPoint == "/" || resolved == m.mountPoint ||
                        resolved.rfind(m.mountPoint + "/", 0) == 0;
    // Example: for "/tmp/a" with "/" and "/tmp" mounted, "/tmp" wins on length 4 over 0.
    if (covers && (!found || length >= bestLength)) best = m, bestLength = length, found = true;
  }
  // An empty table returns a TestMount with every field empty.
  return best;
}

class SysInfoDisk : public ::testing::Test {
 protected:
  // A fresh platform root for each test, also used as a scratch directory.
  tarn::test::TempPlatformRoot root_;
};

TEST_F(SysInfoDisk, AFileSystemAgainstStatvfsAndTheMountTable) {
  const std::string file = root_.path() + "/file.dat";
  std::ofstream(file) << "data";
  // A directory, a file in it, the root, and a /proc path, so that several file systems are
  // compared.
  for (const std::string& path : {root_.path(), file, std::string("/"), std::string("/proc/self")}) {
    // Taken on both sides of the query. Free space can move in between, while the totals cannot.
    struct statvfs before {};
    ASSERT_EQ(::statvfs(path.c_str(), &before), 0) << path;
    OSSDiskInfoParam param;
    param.version = OSS_VERSION_STAMP;
    param.path = path.c_str();
    param.fields = OSS_DISKINFO_ALL;
    OSSDiskInfo info;
    info.version = OSS_VERSION_STAMP;
    const std::uint32_t rc = ossGetDiskInfo(&param, &info);
    struct statvfs after {};
    ASSERT_EQ(::statvfs(path.c_str(), &after), 0) << path;

    // f_blocks and f_bfree count f_frsize units, while the block size item reports f_bsize.
    const std::uint64_t fragment = before.f_frsize;
    EXPECT_EQ(info.blockSize.value, before.f_bsize) << path;
    EXPECT_EQ(info.totalSize.value, static_cast<std::int64_t>(before.f_blocks * fragment)) << path;
    const auto freeLow = static_cast<std::int64_t>(std::min(before.f_bfree, after.f_bfree) * fragment);
    const auto freeHigh = static_cast<std::int64_t>(std::max(before.f_bfree, after.f_bfree) * fragment);
    // The free size may differ by 64 MB either way beyond the two readings.
    EXPECT_GE(info.freeSize.value, freeLow - (64 << 20)) << path;
    EXPECT_LE(info.freeSize.value, freeHigh + (64 << 20)) << path;
    // Inode counts above INT32_MAX are clamped to it.
    EXPECT_EQ(info.numInodes.value, static_cast<std::int32_t>(std::min<std::uint64_t>(before.f_files, INT32_MAX)));
    // The fsid is compared in its low 32 bits.
    EXPECT_EQ(info.fsid.value, static_cast<std::uint32_t>(before.f_fsid)) << path;

    // canonical resolves links such as /proc/self, so the expected mount is that of the real path.
    const TestMount mount = MountOf(std::filesystem::canonical(path).string());
    EXPECT_STREQ(info.mountPoint.value, mount.mountPoint.c_str()) << path;
    EXPECT_STREQ(info.fsName.value, mount.device.c_str()) << path;
    EXPECT_STREQ(info.fsTypeName.value, mount.type.c_str()) << path;
    EXPECT_STREQ(info.mountOptions.value, mount.options.c_str()) << path;
    EXPECT_EQ(info.dioCioMountOption.value, 0u);
    EXPECT_EQ(info.deviceType.status, 0u);
    // The valid bit must be set. The other device bits are not checked here.
    EXPECT_NE(info.deviceType.value & OSS_DEVICE_VALID, 0u);
    // None of this machine's file systems is in the type table: the code is marked, the rest known.
    EXPECT_EQ(info.fsType.value, ossFileSystemTypeCode(mount.type.c_str(), 0)) << path;
    // An unrecognized type marks only that item failed, and that alone makes the answer partial.
    if (info.fsType.value == OSS_FSTYPE_NONE) {
      EXPECT_EQ(info.fsType.status, ECF_FAILED) << path;
      EXPECT_EQ(rc, ECF_PARTIAL_INFO) << path;
    } else {
      EXPECT_EQ(rc, 0u) << path;
    }
    // Every other item must be known for every path.
    for (std::uint32_t status : {info.blockSize.status, info.totalSize.status, info.freeSize.status,
                                 info.numInodes.status, info.fsName.status, info.mountPoint.status, info.fsid.status,
                                 info.fsTypeName.status, info.mountOptions.status})
      EXPECT_EQ(status, 0u) << path;
  }
}

TEST_F(SysInfoDisk, AnOpenFileAnswersForItsFileSystem) {
  const std::string file = root_.path() + "/open.dat";
  std::ofstream(file) << "data";
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct statvfs kernel {};
  ASSERT_EQ(::fstatvfs(fd, &kernel), 0);
  OSSDiskInfoParam param;
  param.version = OSS_VERSION_STAMP;
  // A path that cannot be answered, so a correct result can only have come from the handle.
  param.path = "/nonexistent/is/not/asked";
  param.fileHandle = fd;
  OSSDiskInfo info;
  info.version = OSS_VERSION_STAMP;
  const std::uint32_t rc = ossGetDiskInfo(&param, &info);
  EXPECT_TRUE(rc == 0 || rc == ECF_PARTIAL_INFO) << std::hex << rc;
  // Matched exactly against fstatvfs on the same descriptor.
  EXPECT_EQ(info.totalSize.value, static_cast<std::int64_t>(kernel.f_blocks * kernel.f_frsize));
  EXPECT_STREQ(info.mountPoint.value, MountOf(std::filesystem::canonical(file).string()).mountPoint.c_str());
  // Before 0x09050000 the handle is not read: the path answers (and here it is missing).
  param.version = OSS_SYSINFO_V9_5_VERSION - 1;
  // With the stamp one below 9.5 the handle is ignored and the missing path fails.
  EXPECT_EQ(ossGetDiskInfo(&param, &info), ECF_FILE_PATH_DOESNT_EXIST);
  ::close(fd);
  // A handle that is not open.
  param.version = OSS_VERSION_STAMP;
  // The descriptor is closed now, so the handle is rejected and the items are marked failed.
  EXPECT_EQ(ossGetDiskInfo(&param, &info), ECF_INVALID_PARAMETER);
  EXPECT_EQ(info.totalSize.status, ECF_FAILED);
}

TEST_F(SysInfoDisk, APathThatCannotBeAskedAboutMarksEveryItem) {
  struct Case {
    std::string path;
    std::uint32_t rc;
  };
  // A missing leaf, a missing parent directory, and an empty path give three different codes.
  const Case cases[] = {
      {root_.path() + "/missing", ECF_FILE_DOESNT_EXIST},
      {root_.path() + "/missing/deeper", ECF_FILE_PATH_DOESNT_EXIST},
      {"", ECF_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // The quiet flag changes neither the code nor the marks.
    for (std::uint32_t fields : {OSS_DISKINFO_ALL, OSS_DISKINFO_ALL | OSS_DISKINFO_QUIET}) {
      OSSDiskInfoParam param;
      param.version = OSS_VERSION_STAMP;
      param.path = c.path.c_str();
      param.fields = fields;
      OSSDiskInfo info;
      info.version = OSS_VERSION_STAMP;
      EXPECT_EQ(ossGetDiskInfo(&param, &info), c.rc) << c.path;
      // An empty path is refused before any item is filled, so its statuses are not checked.
      if (c.rc == ECF_INVALID_PARAMETER) continue;
      for (std::uint32_t status : {info.blockSize.status, info.totalSize.status, info.freeSize.status,
                                   info.numInodes.status, info.fsName.status, info.mountPoint.status,
                                   info.fsid.status, info.fsTypeName.status, info.dioCioMountOption.status,
                                   info.deviceType.status, info.fsType.status, info.mountOptions.status})
        EXPECT_EQ(status, ECF_FAILED) << c.path;
    }
  }
  OSSDiskInfoParam param;
  param.version = OSS_VERSION_STAMP;
  param.path = "/";
  // A null answer record is refused even for a path that exists.
  EXPECT_EQ(ossGetDiskInfo(&param, nullptr), ECF_INVALID_PARAMETER);
}

TEST_F(SysInfoDisk, TheLaterItemsFollowTheAnswersStamp) {
  OSSDiskInfoParam param;
  param.version = OSS_VERSION_STAMP;
  param.path = "/";
  OSSDiskInfo info;
  // The answer's stamp, not the parameter's, decides which items are written.
  info.version = OSS_SYSINFO_V9_5_VERSION - 1;
  // Sentinels: an item the stamp does not have must keep them.
  info.fsType = {123, 456};
  info.mountOptions.status = 789;
  // The return code is not checked. Only what was written to the record matters here.
  ossGetDiskInfo(&param, &info);
  EXPECT_EQ(info.fsType.value, 123u);
  EXPECT_EQ(info.fsType.status, 456u);
  EXPECT_EQ(info.mountOptions.status, 789u);
  // An item of the early stamp is still filled in.
  EXPECT_EQ(info.totalSize.status, 0u);
}

TEST(SysInfoFileSystemType, CodesByNameAndByMagicNumber) {
  struct Case {
    const char* name;
    std::uint64_t magic;
    std::uint64_t code;
  };
  // Names match without regard to case, and "nfs4" counts as NFS while "ntfs3", "nf" and "gpfsx"
  // do not. The magic number is used only when the name is empty or null, and an unmatched magic
  // gives none.
  const Case cases[] = {
      {"FAT32", 0, OSS_FSTYPE_FAT32}, {"fat32", 0, OSS_FSTYPE_FAT32}, {"NTFS", 0, OSS_FSTYPE_NTFS},
      {"ntfs", 0, OSS_FSTYPE_NTFS},   {"ntfs3", 0, OSS_FSTYPE_NONE},  {"nfs", 0, OSS_FSTYPE_NFS},
      {"nfs4", 0, OSS_FSTYPE_NFS},    {"NFS", 0, OSS_FSTYPE_NFS},     {"nf", 0, OSS_FSTYPE_NONE},
      {"gpfs", 0, OSS_FSTYPE_GPFS},   {"vxfs", 0, OSS_FSTYPE_VXFS},   {"sanfs", 0, OSS_FSTYPE_SANFS},
      {"gpfsx", 0, OSS_FSTYPE_NONE},  {"ext4", 0x6969, OSS_FSTYPE_NONE},  // a name is never overruled
      {"", 0x6969, OSS_FSTYPE_NFS},   {"", 0xA501FCF5, OSS_FSTYPE_VXFS}, {"", 0x47504653, OSS_FSTYPE_GPFS},
      {"", 0xEF53, OSS_FSTYPE_NONE},  {nullptr, 0x6969, OSS_FSTYPE_NFS},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ossFileSystemTypeCode(c.name, c.magic), c.code) << (c.name ? c.name : "(null)") << " " << c.magic;
}

TEST(SysInfoDiskText, ItemsKnownAndUnknown) {
  OSSDiskInfo known;
  known.blockSize = {4096, 0};
  // 107374182400 bytes is 100 GiB, and 53687091200 is 50 GiB.
  known.totalSize = {107374182400, 0};
  known.freeSize = {53687091200, 0};
  known.numInodes = {6553600, 0};
  std::strcpy(known.fsName.value, "/dev/vda");
  std::strcpy(known.mountPoint.value, "/");
  known.fsid = {305419896, 0};
  std::strcpy(known.fsTypeName.value, "ext4");
  known.dioCioMountOption = {0, 0};
  // The valid and removable bits together print as "Removable".
  known.deviceType = {OSS_DEVICE_VALID | OSS_DEVICE_REMOVABLE, 0};
  known.fsType = {OSS_FSTYPE_NFS, 0};

  OSSDiskInfo unknown;
  // Only the statuses are set, so the text must come from the statuses and not from the values.
  for (OSSSysInfoStr* s : {&unknown.fsName, &unknown.mountPoint, &unknown.fsTypeName}) s->status = ECF_FAILED;
  unknown.blockSize.status = unknown.totalSize.status = unknown.freeSize.status = ECF_FAILED;
  unknown.numInodes.status = unknown.fsid.status = unknown.fsType.status = ECF_FAILED;
  // A known value of 2 prints as "CIO", just as 0 prints "None".
  unknown.dioCioMountOption = {2, 0};
  unknown.deviceType.status = ECF_NOT_SUPPORTED;

  struct Case {
    const char* what;
    const OSSDiskInfo* info;
    const char* text;
  };
  // Failed numbers print -1. The 32-bit fsid then shows 4294967295, and the type code shows as
  // all-ones hex. Failed strings print N/A, and an unsupported device type prints N/A too.
  const Case cases[] = {
      {"known", &known,
       "File System Information of the target file :\n  Block size        = 4096 bytes\n"
       "  Total size        = 107374182400 bytes\n  Free size         = 53687091200 bytes\n"
       "  Total # of inodes = 6553600\n  FS name           = /dev/vda\n  Mount point       = /\n"
       "  FSID              = 305419896\n  FS type name      = ext4\n  DIO/CIO mount opt = None\n"
       "  Device type       = Removable\n  FS type           = 0x1\n"},
      {"unknown", &unknown,
       "File System Information of the target file :\n  Block size        = -1 bytes\n"
       "  Total size        = -1 bytes\n  Free size         = -1 bytes\n  Total # of inodes = -1\n"
       "  FS name           = N/A\n  Mount point       = N/A\n  FSID              = 4294967295\n"
       "  FS type name      = N/A\n  DIO/CIO mount opt = CIO\n  Device type       = N/A\n"
       "  FS type           = 0xffffffffffffffff\n"},
  };
  for (const Case& c : cases) {
    char text[OSS_DISK_INFO_TEXT_SIZE];
    const OSSDiskInfo::toStringParam param = {OSS_VERSION_STAMP, text};
    c.info->toString(&param);
    EXPECT_STREQ(text, c.text) << c.what;
  }
}

TEST(SysInfoDiskText, LongNamesAreCutToTheirWidthsAndTheTextToItsSize) {
  OSSDiskInfo info;
  // Each name is filled with its letter up to one byte short of its buffer.
  std::memset(info.fsName.value, 'n', sizeof info.fsName.value - 1);
  std::memset(info.mountPoint.value, 'm', sizeof info.mountPoint.value - 1);
  std::memset(info.fsTypeName.value, 't', sizeof info.fsTypeName.value - 1);
  char text[OSS_DISK_INFO_TEXT_SIZE + 8];
  std::memset(text, '#', sizeof text);
  const OSSDiskInfo::toStringParam param = {OSS_VERSION_STAMP, text};
  info.toString(&param);
  const std::string out(text);
  // Each name is cut to a fixed width in the text: 30 for the name, 80 for the mount point, 10 for
  // the type.
  EXPECT_NE(out.find("  FS name           = " + std::string(30, 'n') + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Mount point       = " + std::string(80, 'm') + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  FS type name      = " + std::string(10, 't') + "\n"), std::string::npos) << out;
  // The whole text, terminator included, stays within OSS_DISK_INFO_TEXT_SIZE.
  EXPECT_LT(out.size(), static_cast<std::size_t>(OSS_DISK_INFO_TEXT_SIZE));
  EXPECT_EQ(text[OSS_DISK_INFO_TEXT_SIZE], '#');
  std::strcpy(text, "untouched");
  const OSSDiskInfo::toStringParam old = {OSS_SYSINFO_V9_5_VERSION - 1, text};
  info.toString(&old);
  EXPECT_STREQ(text, "untouched");
  // A null parameter must return without writing anything.
  info.toString(nullptr);  // nothing to write to
}

// ---- Mounted volumes ------------------------------------------------------------------------

TEST(SysInfoMounts, TheListingAgainstTheKernelsTable) {
  // Every entry of the table that statvfs answers for, in the table's order.
  std::vector<std::string> expected;
  // Mount points in the order getNext gives them.
  std::vector<std::string> listed;
  // Read before begin, so the comparison uses the table as it stood when the listing started.
  const std::vector<TestMount> before = KernelMounts();
  OSSMountListing listing;
  ASSERT_EQ(listing.begin(), 0u);
  const OSSMountListingGetParam get = {OSS_VERSION_STAMP, 0};
  OSSMountInfo info;
  std::uint32_t rc;
  // Loops until the first nonzero code, which must be end of file.
  while ((rc = listing.getNext(&get, &info)) == 0) {
    listed.emplace_back(info.mountPoint.value);
    EXPECT_EQ(info.status, 0u);
    struct statvfs kernel {};
    // Some mount points cannot be asked about. The size is checked only where statvfs answers,
    // rounded up to whole megabytes.
    if (::statvfs(info.mountPoint.value, &kernel) == 0) {
      EXPECT_EQ(info.totalMB, static_cast<std::uint64_t>(StartedMegabytes(kernel.f_blocks * kernel.f_frsize)))
          << info.mountPoint.value;
    }
  }
  EXPECT_EQ(rc, ECF_FILE_EOF);
  // End of file repeats when asked again.
  EXPECT_EQ(listing.getNext(&get, &info), ECF_FILE_EOF);
  EXPECT_EQ(listing.end(), 0u);
  // The expected list keeps only the entries that statvfs answers for, in table order.
  for (const TestMount& m : before) {
    struct statvfs kernel {};
    if (::statvfs(m.mountPoint.c_str(), &kernel) == 0) expected.push_back(m.mountPoint);
  }
  // The same points in the same order, duplicates included.
  EXPECT_EQ(listed, expected);
  EXPECT_FALSE(listed.empty());
}

TEST(SysInfoMounts, FixtureTableWithEscapesVanishedAndOverLongMountPoints) {
  tarn::test::TempPlatformRoot root;
  const std::string spaced = root.path() + "/My Disk";
  std::filesystem::create_directory(spaced);
  // One slash plus OSS_SYSINFO_MOUNT_POINT_SIZE characters, which leaves no room for the
  // terminator.
  const std::string tooLong = "/" + std::string(OSS_SYSINFO_MOUNT_POINT_SIZE, 'x');
  const std::string table = root.path() + "/mounts";
  std::string escaped = spaced;
  // The space is written as the kernel writes it, as \040.
  escaped.replace(escaped.find(' '), 1, "\\040");
  // The second entry's directory is never created, the third's point is too long, and "bad line"
  // has too few fields. Only the first and last entries must be listed.
  std::ofstream(table) << "/dev/sdz1 " << escaped << " vfat rw 0 0\n"
                       << "gone " << root.path() << "/vanished ext4 rw 0 0\n"
                       << "long " << tooLong << " ext4 rw 0 0\n"
                       << "bad line\n"
                       << "tmpfs / tmpfs rw 0 0\n";
  OSSMountListing listing;
  // Set before begin, so the listing reads this file instead of the kernel's table.
  listing.setTablePath(table.c_str());
  ASSERT_EQ(listing.begin(), 0u);
  const OSSMountListingGetParam get = {OSS_VERSION_STAMP, 0};
  OSSMountInfo info;
  ASSERT_EQ(listing.getNext(&get, &info), 0u);
  EXPECT_EQ(info.mountPoint.value, spaced);
  // The type and volume name are plain character arrays, unlike mountPoint, which has a value
  // member.
  EXPECT_STREQ(info.fsTypeName, "vfat");
  EXPECT_STREQ(info.volumeName, "/dev/sdz1");
  ASSERT_EQ(listing.getNext(&get, &info), 0u);
  EXPECT_STREQ(info.mountPoint.value, "/");
  EXPECT_STREQ(info.volumeName, "tmpfs");
  EXPECT_EQ(listing.getNext(&get, &info), ECF_FILE_EOF);
}

TEST(SysInfoMounts, CallingSequence) {
  OSSMountListing listing;
  const OSSMountListingGetParam get = {OSS_VERSION_STAMP, 0};
  const OSSMountListingGetParam reserved = {OSS_VERSION_STAMP, 1};
  OSSMountInfo info;
  // getNext and end before begin are both out of order.
  EXPECT_EQ(listing.getNext(&get, &info), ECF_INVALID_INVOCATION_SEQUENCE);
  EXPECT_EQ(listing.end(), ECF_INVALID_INVOCATION_SEQUENCE);
  ASSERT_EQ(listing.begin(), 0u);
  // A second begin without an end is refused.
  EXPECT_EQ(listing.begin(), ECF_INVALID_INVOCATION_SEQUENCE);
  // A nonzero second member of the parameter is treated as out of order.
  EXPECT_EQ(listing.getNext(&reserved, &info), ECF_INVALID_INVOCATION_SEQUENCE);
  EXPECT_EQ(listing.getNext(&get, nullptr), ECF_INVALID_PARAMETER);
  EXPECT_EQ(listing.getNext(&get, &info), 0u);
  EXPECT_EQ(listing.end(), 0u);
  // A second end is refused.
  EXPECT_EQ(listing.end(), ECF_INVALID_INVOCATION_SEQUENCE);
  // Begun again after its end, and left begun for the destructor to end.
  EXPECT_EQ(listing.begin(), 0u);
  // A begin that fails leaves the listing not begun, so end is refused.
  OSSMountListing missing;
  missing.setTablePath("/nonexistent/mounts");
  EXPECT_EQ(missing.begin(), ECF_FILE_PATH_DOESNT_EXIST);
  EXPECT_EQ(missing.end(), ECF_INVALID_INVOCATION_SEQUENCE);
}

// ---- Kernel limits and load -----------------------------------------------------------------

std::vector<std::uint64_t> KernelFile(const std::string& name) {
  // Reads numbers separated by whitespace and stops at the first thing that is not one.
  std::ifstream in("/proc/sys/kernel/" + name);
  std::vector<std::uint64_t> values;
  std::uint64_t v;
  while (in >> v) values.push_back(v);
  // A missing file gives an empty vector, and .at(0) below then throws, which googletest reports
  // as a failed test.
  return values;
}

TEST(SysInfoKernelLimits, AgainstProcSysKernel) {
  OSSKernelIPCInfo ipc;
  ipc.version = OSS_VERSION_STAMP;
  ASSERT_EQ(ossGetKernelIPCInfo(&ipc), 0u);
  const auto sem = KernelFile("sem");
  // The sem file holds four numbers: per set, system-wide, operations per call, and sets, in the
  // order checked below.
  ASSERT_EQ(sem.size(), 4u);
  // Figures past 32 bits clamp: 99999999999 gives 4294967295.
  auto clampU32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); };
  auto clampS64 = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); };
  EXPECT_EQ(ipc.msgMaxSize.value, clampU32(KernelFile("msgmax").at(0)));
  EXPECT_EQ(ipc.msgQueueMaxBytes.value, clampU32(KernelFile("msgmnb").at(0)));
  EXPECT_EQ(ipc.msgMaxQueues.value, clampU32(KernelFile("msgmni").at(0)));
  EXPECT_EQ(ipc.semMaxPerSet.value, clampU32(sem[0]));
  EXPECT_EQ(ipc.semMaxSystem.value, clampU32(sem[1]));
  EXPECT_EQ(ipc.semMaxOpsPerCall.value, clampU32(sem[2]));
  EXPECT_EQ(ipc.semMaxSets.value, clampU32(sem[3]));
  EXPECT_EQ(ipc.shmMaxSegmentSize.value, clampS64(KernelFile("shmmax").at(0)));
  EXPECT_EQ(ipc.shmMaxSegments.value, clampU32(KernelFile("shmmni").at(0)));
  const std::uint64_t shmall = KernelFile("shmall").at(0);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // shmall counts pages. The overflow test comes first, so 2^60 pages of 4096 bytes gives
  // INT64_MAX instead of a wrapped product.
  EXPECT_EQ(ipc.shmMaxTotal.value, shmall > UINT64_MAX / page ? INT64_MAX : clampS64(shmall * page));
  EXPECT_EQ(ipc.shmMaxTotal.status, 0u);
}

TEST(SysInfoKernelLimits, AFixtureDirectoryWithFilesMissingAndOdd) {
  tarn::test::TempPlatformRoot root;
  const std::string dir = root.path() + "/kernel";
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/msgmax") << "65536\n";
  // This number does not fit in 32 bits, so the item takes the largest 32-bit value.
  std::ofstream(dir + "/msgmnb") << "99999999999\n";  // past 32 bits: the largest value
  std::ofstream(dir + "/sem") << "250\t32000\tabc\t128\n";
  // Above INT64_MAX, so the item clamps to INT64_MAX.
  std::ofstream(dir + "/shmmax") << "18446744073692774399\n";
  // The msgmni, shmmni and shmall files are never written, so those items fail.
  OSSSysInfoSources sources;
  sources.kernelDir = dir.c_str();
  FixtureSources use(sources);
  OSSKernelIPCInfo ipc;
  ipc.version = OSS_SYSINFO_IPC_V2_VERSION;  // not above: no shmMaxTotal
  // Sentinels that must stay while the stamp is not above IPC V2.
  ipc.shmMaxTotal = {5, 6};
  EXPECT_EQ(ossGetKernelIPCInfo(&ipc), ECF_PARTIAL_INFO);
  EXPECT_EQ(ipc.msgMaxSize.value, 65536u);
  EXPECT_EQ(ipc.msgQueueMaxBytes.value, UINT32_MAX);
  EXPECT_EQ(ipc.msgMaxQueues.status, ECF_FAILED);
  EXPECT_EQ(ipc.semMaxPerSet.value, 250u);
  EXPECT_EQ(ipc.semMaxSystem.value, 32000u);
  EXPECT_EQ(ipc.semMaxOpsPerCall.status, ECF_FAILED);
  EXPECT_EQ(ipc.semMaxSets.status, ECF_FAILED);  // after the odd figure, nothing is taken
  EXPECT_EQ(ipc.shmMaxSegmentSize.value, INT64_MAX);
  EXPECT_EQ(ipc.shmMaxSegments.status, ECF_FAILED);
  EXPECT_EQ(ipc.shmMaxTotal.value, 5);
  EXPECT_EQ(ipc.shmMaxTotal.status, 6u);
  // One above IPC V2, the total is attempted. It fails with no shmall file.
  ipc.version = OSS_SYSINFO_IPC_V2_VERSION + 1;
  EXPECT_EQ(ossGetKernelIPCInfo(&ipc), ECF_PARTIAL_INFO);
  EXPECT_EQ(ipc.shmMaxTotal.status, ECF_FAILED);
}

TEST(SysInfoLoad, SharesOfTheProcessorTimeSinceStart) {
  OSSSysInfoSources sources;
  const std::string stat = Fixture("stat-full.txt");
  sources.stat = stat.c_str();
  {
    FixtureSources use(sources);
    OSSCPULoadInfo load;
    load.version = OSS_VERSION_STAMP;
    ASSERT_EQ(ossGetAvgCPULoad(&load), 0u);
    // 600 + 100 user, 200 + 50 + 50 system, 900 + 100 idle, of 2000 ticks.
    EXPECT_DOUBLE_EQ(load.userPercent.value, 35.0);
    EXPECT_DOUBLE_EQ(load.systemPercent.value, 15.0);
    EXPECT_DOUBLE_EQ(load.idlePercent.value, 50.0);
  }
  for (const char* broken : {"stat-no-total.txt", "stat-short.txt"}) {
    const std::string path = Fixture(broken);
    sources.stat = path.c_str();
    // Each iteration's guard ends with the iteration.
    FixtureSources use(sources);
    OSSCPULoadInfo load;
    load.version = OSS_VERSION_STAMP;
    // A broken stat file fails the whole answer, not just a part of it.
    EXPECT_EQ(ossGetAvgCPULoad(&load), ECF_FAILED) << broken;
    EXPECT_EQ(load.userPercent.status, ECF_FAILED) << broken;
    EXPECT_EQ(load.idlePercent.status, ECF_FAILED) << broken;
  }
}

TEST(SysInfoLoad, AgainstProcStat) {
  const proc::CpuTimes before = proc::ReadCpuTimes("/proc/stat");
  OSSCPULoadInfo load;
  load.version = OSS_VERSION_STAMP;
  ASSERT_EQ(ossGetAvgCPULoad(&load), 0u);
  const proc::CpuTimes after = proc::ReadCpuTimes("/proc/stat");
  // Counts idle and iowait as idle, over the sum of the eight time fields.
  auto idleShare = [](const proc::CpuTimes& t) {
    const double all =
        static_cast<double>(t.user + t.nice + t.system + t.idle + t.iowait + t.irq + t.softirq + t.steal);
    return 100.0 * static_cast<double>(t.idle + t.iowait) / all;
  };
  // The answer must lie between the two snapshots' idle shares, give or take half a percentage
  // point.
  EXPECT_GE(load.idlePercent.value, std::min(idleShare(before), idleShare(after)) - 0.5);
  EXPECT_LE(load.idlePercent.value, std::max(idleShare(before), idleShare(after)) + 0.5);
  // The three shares may not exceed 100, allowing for floating-point rounding.
  EXPECT_LE(load.userPercent.value + load.systemPercent.value + load.idlePercent.value, 100.0 + 1e-9);
}

// ---- Operating system and system directory --------------------------------------------------

class SysInfoMachine : public ::testing::Test {
 protected:
  // Creates or opens the key in the platform registry and stores a string value, including its
  // terminating byte (size + 1). An ASSERT failure here returns only from this helper.
  void SetText(const char* path, const char* name, const std::string& text) {
    tp::HKEY key = nullptr;
    ASSERT_EQ(0, tp::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, tp::KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr));
    ASSERT_EQ(0, tp::RegSetValueEx(key, name, 0, tp::REG_SZ, reinterpret_cast<const tp::BYTE*>(text.c_str()),
                                   static_cast<tp::DWORD>(text.size() + 1)));
    tp::RegCloseKey(key);
  }
  // The expected machine text, built from /proc/cpuinfo through the library's own reader, for
  // example "AMD64 Family 6, model 85, stepping 7".
  static std::string Machine(const char* architecture) {
    const proc::CpuInfoFacts cpu = proc::ReadCpuInfo("/proc/cpuinfo");
    return std::string(architecture) + " Family " + std::to_string(cpu.family.value) + ", model " +
           std::to_string(cpu.model.value) + ", stepping " + std::to_string(cpu.stepping.value);
  }

  tarn::test::TempPlatformRoot root_;
};

TEST_F(SysInfoMachine, AFreshMachineAsThePlatformReportsIt) {
  OSSOSInfo os;
  os.version = OSS_VERSION_STAMP;
  ASSERT_EQ(ossGetOSInfo(&os), 0u);
  // These are the values a fresh root reports, with nothing set in its registry.
  EXPECT_STREQ(os.osName.value, "WIN32_NT");
  EXPECT_STREQ(os.osVersion.value, "5.1");
  EXPECT_STREQ(os.osRelease.value, "Service Pack 3");
  char name[256];
  tp::DWORD size = sizeof name;
  ASSERT_TRUE(tp::GetComputerName(name, &size));
  EXPECT_STREQ(os.hostName.value, name);
  EXPECT_EQ(os.machine.value, Machine("AMD64"));
  struct utsname host {};
  ASSERT_EQ(::uname(&host), 0);
  // The host kernel is the system name and the release, joined by a space.
  EXPECT_EQ(os.hostKernel.value, std::string(host.sysname) + " " + host.release);
}

TEST_F(SysInfoMachine, AnotherMachineDescribedInTheRegistry) {
  // Registry values set before the query replace the fresh root's values.
  SetText("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion", "6.1");
  SetText("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CSDVersion", "Service Pack 1");
  SetText("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName", "BUILDHOST");
  SetText("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "PROCESSOR_ARCHITECTURE", "IA64");
  OSSOSInfo os;
  // An early stamp, under which hostKernel is not written.
  os.version = OSS_SYSINFO_V2_VERSION - 1;
  os.hostKernel.status = 42;
  ASSERT_EQ(ossGetOSInfo(&os), 0u);
  EXPECT_STREQ(os.osVersion.value, "6.1");
  EXPECT_STREQ(os.osRelease.value, "Service Pack 1");
  EXPECT_STREQ(os.hostName.value, "BUILDHOST");
  EXPECT_EQ(os.machine.value, Machine("IA64"));
  EXPECT_EQ(os.hostKernel.status, 42u);  // not an item of an early stamp

  // A 32-bit x86 machine: its processor type (386) was never described further.
  SetText("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "PROCESSOR_ARCHITECTURE", "x86");
  // The same record is queried again. For this architecture the machine item is unsupported and
  // left empty, and the answer is partial.
  EXPECT_EQ(ossGetOSInfo(&os), ECF_PARTIAL_INFO);
  EXPECT_EQ(os.machine.status, ECF_NOT_SUPPORTED);
  EXPECT_STREQ(os.machine.value, "");
  // An architecture with no rule at all fails the item instead.
  SetText("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "PROCESSOR_ARCHITECTURE", "ARM64");
  EXPECT_EQ(ossGetOSInfo(&os), ECF_PARTIAL_INFO);
  EXPECT_EQ(os.machine.status, ECF_FAILED);
}

TEST_F(SysInfoMachine, SystemDirectoryBelowTheWindowsDirectory) {
  char windows[300];
  ASSERT_GT(tp::GetWindowsDirectory(windows, sizeof windows), 0u);
  const OSSSystemDirectoryParam param{OSS_VERSION_STAMP};
  OSSSystemDirectory dir;
  ASSERT_EQ(ossGetSystemDirectory(&param, &dir), 0u);
  // The system directory is the platform's own directory with "/system32" appended.
  EXPECT_EQ(std::string(dir.path), std::string(windows) + "/system32");
  EXPECT_EQ(ossGetSystemDirectory(&param, nullptr), ECF_INVALID_PARAMETER);
}

TEST(SysInfoSystemDirectory, APlatformRootTooDeepForTheRecord) {
  tarn::test::TempPlatformRoot outer;
  // A root whose "windows/system32" needs more than the record's 261 bytes, and one that just fits.
  const std::string base = outer.path() + "/";
  // The length of everything except the padding.
  const std::size_t fixed = base.size() + std::strlen("/windows/system32");
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}}) {
    // The padding makes the system directory exactly OSS_SYSTEM_DIRECTORY_SIZE - 1 + room
    // characters long. With 261, room 0 gives 260 characters plus the terminator, which fits, and
    // room 1 gives 261, which does not.
    const std::string root = base + std::string(OSS_SYSTEM_DIRECTORY_SIZE - fixed - 1 + room, 'r');
    std::filesystem::create_directories(root);
    ::setenv("TARN_PLATFORM_ROOT", root.c_str(), 1);
    const OSSSystemDirectoryParam param{OSS_VERSION_STAMP};
    OSSSystemDirectory dir;
    const std::uint32_t rc = ossGetSystemDirectory(&param, &dir);
    if (room == 0) {
      EXPECT_EQ(rc, 0u);
      // It fits exactly, with the whole record used.
      EXPECT_EQ(std::strlen(dir.path), OSS_SYSTEM_DIRECTORY_SIZE - 1u);
    } else {
      // One byte more is refused as too small.
      EXPECT_EQ(rc, ECF_BUFFER_TOO_SMALL);
    }
  }
  ::setenv("TARN_PLATFORM_ROOT", outer.path().c_str(), 1);
}

}  // namespace
