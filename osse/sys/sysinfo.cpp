// System information. See sysinfo.h for the items and where each comes from.
#include "osse/sys/sysinfo.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/diag/memory.h"
#include "osse/diag/syserror.h"
#include "osse/sys/fsinternal.h"
#include "osse/sys/sysinfoproc.h"
#include "platform/machine.h"
#include "platform/winerror.h"

namespace fs = tarn::osse::fs;
namespace proc = tarn::osse::sysinfo;
namespace platform = tarn::platform;

namespace {

// ---- Where the queries read -----------------------------------------------------------------

const OSSSysInfoSources kKernelSources;
// Every query reads its source paths through this pointer. It starts at the kernel's own sources
// and is swapped only by ossSysInfoSetSources.
std::atomic<const OSSSysInfoSources*> g_sources{&kKernelSources};
// Holds a copy of the caller's chosen record, so the caller's record need not outlive the call to
// ossSysInfoSetSources.
OSSSysInfoSources g_chosenSources;

// The acquire load pairs with the release store in ossSysInfoSetSources. A reader that sees the
// chosen pointer therefore also sees the copy written before it.
const OSSSysInfoSources& sources() noexcept { return *g_sources.load(std::memory_order_acquire); }

// ---- Items ----------------------------------------------------------------------------------

constexpr std::uint64_t kMegabyte = 1u << 20;

// Bytes as started megabytes.
std::uint64_t megabytes(std::uint64_t bytes) noexcept { return bytes / kMegabyte + (bytes % kMegabyte != 0 ? 1 : 0); }

// Clamps rather than wraps: 3,000,000,000 becomes 2,147,483,647 with status 0, so an oversized
// figure still reads as large.
void setSint(OSSSysInfoSint& item, std::uint64_t value) noexcept {
  item.value = value > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(value);
  item.status = 0;
}
// Megabytes are rounded up: 1 byte gives 1 MB, and 1,048,577 bytes gives 2 MB.
void setSintMB(OSSSysInfoSint& item, std::uint64_t bytes) noexcept { setSint(item, megabytes(bytes)); }
// Clamps to INT64_MAX in the same way setSint clamps to INT32_MAX.
void setSint64(OSSSysInfoSint64& item, std::uint64_t value) noexcept {
  item.value = value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
  item.status = 0;
}
// Clamps to UINT32_MAX, the largest value the item can hold.
void setUint(OSSSysInfoUint& item, std::uint64_t value) noexcept {
  item.value = value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
  item.status = 0;
}
// A text that fits whole, else nothing and ECF_BUFFER_TOO_SMALL: a cut mount point or device
// name would name something else.
void setStr(OSSSysInfoStr& item, const char* text) noexcept {
  // The length must leave one byte for the terminator. A 16-byte field takes at most 15
  // characters.
  const std::size_t length = std::strlen(text);
  // Refuses the whole text rather than cutting it, and leaves an empty value, not stale text.
  if (length >= sizeof item.value) {
    item.value[0] = '\0';
    item.status = ECF_BUFFER_TOO_SMALL;
    return;
  }
  // Copies length + 1 bytes so the terminator comes along.
  std::memcpy(item.value, text, length + 1);
  item.status = 0;
}
// Resets the whole item first, so a failed or unsupported item has a zero or empty value beside
// its status.
template <typename Item>
void mark(Item& item, std::uint32_t status) noexcept {
  item = Item{};
  item.status = status;
}

// 0 when every status is 0, else ECF_PARTIAL_INFO.
template <typename... Items>
std::uint32_t resultOf(const Items&... items) noexcept {
  // A fold over every item given, with no short-circuit surprises. It returns 0 only if all of
  // them are 0, and ECF_PARTIAL_INFO as soon as any one is not.
  return ((items.status == 0) && ...) ? 0u : ECF_PARTIAL_INFO;
}

// Strictly less than `size`, leaving room for the terminator that strcpy writes in getNext.
bool fitsIn(const char* text, std::size_t size) noexcept { return std::strlen(text) < size; }

// The log level passed to every system-error report in this file.
constexpr std::uint32_t kLevel = fs::kErrorLevel;

// A failed system call without a file to name: mapped, logged, traced.
std::uint32_t systemCallFailed(std::uint32_t functionId, std::uint32_t systemFunctionId, int error,
                               std::uint32_t probe) noexcept {
  // The errno value is turned into a Windows error code before the handler sees it. The handler's
  // result goes through fs::failed with the same probe, so the exit trace and the returned code
  // agree.
  const std::uint32_t rc = ossSystemErrorHandler(functionId, systemFunctionId, platform::WinErrorFromErrno(error),
                                                 probe, kLevel, 0, nullptr, 0);
  return fs::failed(functionId, probe, rc);
}

// sysinfo(2), whose figures are in units of mem_unit bytes.
struct KernelMemory {
  // Each figure is already in bytes, multiplied by mem_unit in kernelMemory.
  std::uint64_t totalRam, freeRam, bufferRam, totalSwap, freeSwap;
};
// Returns false with the errno of a failed sysinfo(2) in *error, and leaves *out untouched in that
// case.
bool kernelMemory(KernelMemory* out, int* error) noexcept {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) {
    *error = errno;
    return false;
  }
  // A mem_unit of 0 is taken as 1 so the products are not all zero. With totalram 4,000,000 and
  // mem_unit 4096, totalRam is 16,384,000,000 bytes.
  const std::uint64_t unit = si.mem_unit != 0 ? si.mem_unit : 1;
  out->totalRam = static_cast<std::uint64_t>(si.totalram) * unit;
  out->freeRam = static_cast<std::uint64_t>(si.freeram) * unit;
  out->bufferRam = static_cast<std::uint64_t>(si.bufferram) * unit;
  out->totalSwap = static_cast<std::uint64_t>(si.totalswap) * unit;
  out->freeSwap = static_cast<std::uint64_t>(si.freeswap) * unit;
  return true;
}

// ---- Processor ------------------------------------------------------------------------------

struct Topology {
  // The defaults of 1 stand only when the matching known flag stays false. Callers test the flag
  // before trusting the figure.
  std::uint32_t threadsPerCore = 1;
  bool threadsKnown = false;
  std::uint32_t coresPerPackage = 1;
  bool coresKnown = false;
};

// Threads per core come from the cpuinfo "siblings" count divided by "cores": 16 siblings over 8
// cores gives 2. The check that cores is above 0 keeps the division defined. Siblings below cores
// are ignored as inconsistent.
Topology topologyOf(const proc::CpuInfoFacts& cpu) noexcept {
  Topology t;
  if (cpu.cores.known && cpu.cores.value > 0 && cpu.cores.value <= UINT32_MAX) {
    t.coresPerPackage = static_cast<std::uint32_t>(cpu.cores.value);
    t.coresKnown = true;
    if (cpu.siblings.known && cpu.siblings.value >= cpu.cores.value) {
      const std::uint64_t threads = cpu.siblings.value / cpu.cores.value;
      t.threadsPerCore = threads > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(threads);
      t.threadsKnown = true;
    }
  }
  // Processors whose /proc/cpuinfo tells no topology: the threads that share processor 0's core.
  std::uint32_t siblings = 0;
  // Used only when cpuinfo gave no usable pair. A list count of 0 is treated as unknown.
  if (!t.threadsKnown && proc::ReadCpuListCount(sources().sysfsCpu0Threads, &siblings) && siblings > 0) {
    t.threadsPerCore = siblings;
    t.threadsKnown = true;
  }
  return t;
}

// ---- Disks ----------------------------------------------------------------------------------

bool equalsIgnoringCase(const char* a, const char* b, std::size_t length) noexcept {
  // Compares at most `length` characters and stops early at a terminator on either side. The
  // strings are then equal only if both end at that same place.
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == '\0' || y == '\0') return x == y;
    // ASCII-only folding: only 'A' to 'Z' are lowered, and other bytes must match exactly.
    const unsigned char lx = (x >= 'A' && x <= 'Z') ? static_cast<unsigned char>(x + 32) : x;
    const unsigned char ly = (y >= 'A' && y <= 'Z') ? static_cast<unsigned char>(y + 32) : y;
    if (lx != ly) return false;
  }
  // Reached when `length` characters matched without a terminator. A shorter `length` therefore
  // matches any text that starts with those letters.
  return true;
}

// Whether the block device behind `device` is removable: sysfs answers for a whole disk, and a
// partition asks its disk. A file system without a block device (tmpfs, overlay, a network file
// system) is not removable.
bool isRemovable(dev_t device) noexcept {
  // The longest text, with two 10-digit numbers and "../", fits well within 96 bytes.
  char path[96];
  proc::ProcFigure flag;
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/removable", major(device), minor(device));
  // A whole disk has its own removable file. Only the value 1 counts as removable.
  if (proc::ReadNumbers(path, &flag, 1) == 1) return flag.value == 1;
  // For a partition, ".." leads to the directory of the disk it belongs to, which holds the flag.
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../removable", major(device), minor(device));
  if (proc::ReadNumbers(path, &flag, 1) == 1) return flag.value == 1;
  // No readable flag on either path, as for a file system without a block device, means not
  // removable.
  return false;
}

// ---- Texts ----------------------------------------------------------------------------------

bool textWanted(const OSSSysInfoToStringParam* param) noexcept {
  // The parameter asks for nothing when it is null, stamped older than OSS_SYSINFO_V9_5_VERSION,
  // or without a buffer.
  return param != nullptr && param->version >= OSS_SYSINFO_V9_5_VERSION && param->buffer != nullptr;
}

// Writes a record's text between the entry and exit trace points of its toString, unless the
// parameter asks for nothing (a stamp below OSS_SYSINFO_V9_5_VERSION, or no buffer).
template <typename Write>
void writeText(std::uint32_t functionId, const OSSSysInfoToStringParam* param, Write write) noexcept {
  // When no text is wanted, no trace points are written either.
  if (!textWanted(param)) return;
  GTRACE_ENTRY(functionId);
  write(param->buffer);
  std::uint32_t rc = 0;
  // The exit trace always carries 0. Writing the text has no failure to report.
  GTRACE_EXIT(functionId, &rc);
}

// The sign and the number of a "%s%d" pair: "" and the value, or "-" and 1.
const char* signOf(const OSSSysInfoSint& item) noexcept { return item.status == 0 ? "" : "-"; }
// For a failed item, the "%s%d" pair prints "-" then 1, so the text shows -1 just as plainOf does.
int numberOf(const OSSSysInfoSint& item) noexcept { return item.status == 0 ? item.value : 1; }
// Prints -1 directly for a failed item, for fields formatted with a single %d.
int plainOf(const OSSSysInfoSint& item) noexcept { return item.status == 0 ? item.value : -1; }

}  // namespace

// Null restores the kernel's sources. Otherwise the record is copied first and then published, so
// no reader sees the pointer before the copy.
void ossSysInfoSetSources(const OSSSysInfoSources* chosen) noexcept {
  if (chosen == nullptr) {
    g_sources.store(&kKernelSources, std::memory_order_release);
    return;
  }
  g_chosenSources = *chosen;
  g_sources.store(&g_chosenSources, std::memory_order_release);
}

// ---- Memory ---------------------------------------------------------------------------------

std::uint32_t ossGetPhysMemInfo(OSSMemInfo* info) noexcept {
  // fs::checkVersion gets the record and its stamp (0 when the record is null). A nonzero result
  // ends the call before anything is written.
  return fs::traced(ECF_FN_ossGetPhysMemInfo, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(ECF_FN_ossGetPhysMemInfo, info, info ? info->version : 0))
      return rc;
    KernelMemory kernel{};
    int error = 0;
    if (!kernelMemory(&kernel, &error)) {
      // When sysinfo fails, all four items carry ECF_FAILED, so no caller reads figures left over
      // from before.
      mark(info->total, ECF_FAILED), mark(info->free, ECF_FAILED);
      mark(info->available, ECF_FAILED), mark(info->addressable, ECF_FAILED);
      return systemCallFailed(ECF_FN_ossGetPhysMemInfo, ECF_FN_sysinfo, error, 10);
    }
    const proc::MemInfoFacts mem = proc::ReadMemInfo(sources().memInfo);
    // What can be allocated without swapping; older kernels do not say, so free memory, buffers
    // and the page cache stand in for it.
    std::uint64_t allocatable = kernel.freeRam + kernel.bufferRam + (mem.cached.known ? mem.cached.value : 0);
    // When the kernel's own estimate exists it replaces the sum entirely.
    if (mem.memAvailable.known) allocatable = mem.memAvailable.value;

    // This process's address space: the user range the platform reports, within RLIMIT_AS; and
    // what it has used of it (VmSize).
    platform::SYSTEM_INFO system{};
    platform::GetNativeSystemInfo(&system);
    // One past the highest application address is the size of the user range the platform reports.
    std::uint64_t addressable = reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress) + 1;
    struct rlimit limit {};
    // A finite address-space limit below that range narrows it. An infinite limit leaves it as
    // reported.
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < addressable)
      addressable = limit.rlim_cur;
    proc::ProcFigure used;
    const proc::KeyedFigure keys[] = {{"VmSize", &used}};
    proc::ReadKeyedFigures(sources().processStatus, keys, 1);
    // Three cases. If VmSize is known and below the range, room is the difference. If known but at
    // or above it, room is 0. If unknown, room is the whole range.
    const std::uint64_t room = used.known && used.value < addressable ? addressable - used.value
                                                                        : (used.known ? 0 : addressable);

    setSintMB(info->total, kernel.totalRam);
    setSintMB(info->free, allocatable);
    // Available is the smaller of what memory can supply and what the address space can still
    // take. With 2,000 MB allocatable and 500 MB of room it is 500 MB.
    setSintMB(info->available, allocatable < room ? allocatable : room);
    setSintMB(info->addressable, addressable);
    return 0u;
  });
}

// Uses the same sysinfo reading as ossGetPhysMemInfo, but only the swap figures.
std::uint32_t ossGetPhysSwapInfo(OSSSwapInfo* info) noexcept {
  return fs::traced(ECF_FN_ossGetPhysSwapInfo, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(ECF_FN_ossGetPhysSwapInfo, info, info ? info->version : 0))
      return rc;
    KernelMemory kernel{};
    int error = 0;
    if (!kernelMemory(&kernel, &error)) {
      mark(info->total, ECF_FAILED), mark(info->free, ECF_FAILED);
      // Probe 10 and the sysinfo function id, as in ossGetPhysMemInfo.
      return systemCallFailed(ECF_FN_ossGetPhysSwapInfo, ECF_FN_sysinfo, error, 10);
    }
    setSintMB(info->total, kernel.totalSwap);
    setSintMB(info->free, kernel.freeSwap);
    return 0u;
  });
}

// Built from the two physical queries, whose figures are already in megabytes. Each of them logs
// its own failure.
std::uint32_t ossGetVirtualMemInfo(OSSVirtMemInfo* info) noexcept {
  return fs::traced(ECF_FN_ossGetVirtualMemInfo, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(ECF_FN_ossGetVirtualMemInfo, info, info ? info->version : 0))
      return rc;
    OSSMemInfo mem;
    mem.version = OSS_VERSION_STAMP;
    OSSSwapInfo swap;
    swap.version = OSS_VERSION_STAMP;
    // Swap is asked only when memory succeeded. Either failure marks all four items and returns
    // that query's code.
    std::uint32_t rc = ossGetPhysMemInfo(&mem);
    if (rc == 0) rc = ossGetPhysSwapInfo(&swap);
    if (rc != 0) {
      mark(info->total, ECF_FAILED), mark(info->reserved, ECF_FAILED);
      mark(info->available, ECF_FAILED), mark(info->free, ECF_FAILED);
      return rc;
    }
    // Megabytes plus megabytes, so setSint and not setSintMB: 8,192 MB of RAM and 2,048 MB of swap
    // give 10,240 MB.
    setSint(info->total, static_cast<std::uint64_t>(mem.total.value) + static_cast<std::uint64_t>(swap.total.value));
    // Free here is physical memory's allocatable figure plus free swap.
    setSint(info->free, static_cast<std::uint64_t>(mem.free.value) + static_cast<std::uint64_t>(swap.free.value));
    // The commit figures: what processes were promised, and what may still be promised.
    const proc::MemInfoFacts facts = proc::ReadMemInfo(sources().memInfo);
    // Committed_AS and CommitLimit must both be present. Otherwise both commit items are
    // ECF_NOT_SUPPORTED and the result is partial.
    if (facts.committed.known && facts.commitLimit.known) {
      setSintMB(info->reserved, facts.committed.value);
      // Overcommit can push Committed above the limit, for example 12 GB against 10 GB. Available
      // is then 0, not a wrapped-around huge number.
      setSintMB(info->available,
                facts.commitLimit.value > facts.committed.value ? facts.commitLimit.value - facts.committed.value : 0);
    } else {
      mark(info->reserved, ECF_NOT_SUPPORTED);
      mark(info->available, ECF_NOT_SUPPORTED);
    }
    return resultOf(info->total, info->reserved, info->available, info->free);
  });
}

// The text is cut to OSS_MEM_INFO_TEXT_SIZE by snprintf.
void OSSMemInfo::toString(const toStringParam* param) const noexcept {
  writeText(ECF_FN_OSSMemInfo_toString, param, [&](char* buffer) {
    std::snprintf(buffer, OSS_MEM_INFO_TEXT_SIZE,
                  "System RAM information (in megabytes) :\n  Total       = %d\n  Free        = %d\n"
                  "  Available   = %s%d\n  Addressable = %s%d",
                  plainOf(total), plainOf(free), signOf(available), numberOf(available), signOf(addressable),
                  numberOf(addressable));
  });
}

// The text is cut to OSS_SWAP_INFO_TEXT_SIZE. A failed item prints -1.
void OSSSwapInfo::toString(const toStringParam* param) const noexcept {
  writeText(ECF_FN_OSSSwapInfo_toString, param, [&](char* buffer) {
    std::snprintf(buffer, OSS_SWAP_INFO_TEXT_SIZE,
                  "Swap space information (in megabytes) :\n  Total = %d\n  Free  = %d", plainOf(total), plainOf(free));
  });
}

// The text is cut to OSS_VIRT_MEM_INFO_TEXT_SIZE. Reserved and available, which may be
// unsupported, use the sign-and-number pair.
void OSSVirtMemInfo::toString(const toStringParam* param) const noexcept {
  writeText(ECF_FN_OSSVirtMemInfo_toString, param, [&](char* buffer) {
    std::snprintf(buffer, OSS_VIRT_MEM_INFO_TEXT_SIZE,
                  "Virtual Memory Information (in megabytes) :\n  Total     = %d\n  Reserved  = %s%d\n"
                  "  Available = %s%d\n  Free      = %d",
                  plainOf(total), signOf(reserved), numberOf(reserved), signOf(available), numberOf(available),
                  plainOf(free));
  });
}

// ---- Processor and operating system ---------------------------------------------------------

std::uint32_t ossGetSystemInfo(platform::SYSTEM_INFO* info) noexcept {
  // A null record fails at probe 10 with ECF_INVALID_PARAMETER.
  return fs::traced(ECF_FN_ossGetSystemInfo, [&]() -> std::uint32_t {
    if (info == nullptr) return fs::argumentFailure(ECF_FN_ossGetSystemInfo, ECF_INVALID_PARAMETER, 10, nullptr);
    platform::GetNativeSystemInfo(info);
    // Only when the platform reports neither level nor revision is /proc/cpuinfo read to fill them
    // in.
    if (info->wProcessorLevel == 0 && info->wProcessorRevision == 0) {
      const proc::CpuInfoFacts cpu = proc::ReadCpuInfo(sources().cpuInfo);
      if (cpu.family.known && cpu.family.value <= 0xFFFF)
        info->wProcessorLevel = static_cast<platform::WORD>(cpu.family.value);
      // The revision packs the model into the high byte and the stepping into the low one: model
      // 0x55, stepping 4 give 0x5504. Values above a byte leave it at 0.
      if (cpu.model.known && cpu.stepping.known && cpu.model.value <= 0xFF && cpu.stepping.value <= 0xFF)
        info->wProcessorRevision = static_cast<platform::WORD>((cpu.model.value << 8) | cpu.stepping.value);
    }
    return 0u;
  });
}

// Only the first call measures and traces. Every later call returns the stored figure, which is 1
// when the topology could not be learned.
std::uint32_t ossSysInfoOneTimeOnly() noexcept {
  // Measured by the first caller; a function-local constant is initialised once even when
  // threads race to it.
  static const std::uint32_t threadsPerCore = [] {
    GTRACE_ENTRY(ECF_FN_ossSysInfoOneTimeOnly);
    const Topology t = topologyOf(proc::ReadCpuInfo(sources().cpuInfo));
    std::uint32_t rc = 0;
    GTRACE_EXIT(ECF_FN_ossSysInfoOneTimeOnly, &rc);
    return t.threadsPerCore;
  }();
  return threadsPerCore;
}

// numProcessors and numProcessorsOnline both take the platform's processor count. Only
// numProcessorsConfigured asks sysconf separately.
std::uint32_t ossGetCPUInfo(OSSCPUInfo* info) noexcept {
  return fs::traced(ECF_FN_ossGetCPUInfo, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(ECF_FN_ossGetCPUInfo, info, info ? info->version : 0)) return rc;
    platform::SYSTEM_INFO system{};
    ossGetSystemInfo(&system);
    setUint(info->numProcessors, system.dwNumberOfProcessors);
    setUint(info->numProcessorsOnline, system.dwNumberOfProcessors);
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    if (configured > 0) setUint(info->numProcessorsConfigured, static_cast<std::uint64_t>(configured));
    else mark(info->numProcessorsConfigured, ECF_FAILED);

    // Speed and topology from the same reading of /proc/cpuinfo.
    const proc::CpuInfoFacts cpu = proc::ReadCpuInfo(sources().cpuInfo);
    if (cpu.mhz.known) setUint(info->speedMHz, cpu.mhz.value);
    else mark(info->speedMHz, ECF_FAILED);
    const Topology t = topologyOf(cpu);
    if (t.threadsKnown) setUint(info->threadsPerCore, t.threadsPerCore);
    else mark(info->threadsPerCore, ECF_FAILED);
    // Reflects the version-1 items only. coresPerPackage can lower it to ECF_PARTIAL_INFO below.
    std::uint32_t rc = resultOf(info->numProcessors, info->numProcessorsOnline, info->numProcessorsConfigured,
                                info->speedMHz, info->threadsPerCore);
    // Records stamped older than OSS_SYSINFO_V2_VERSION are not written past the version-1 items.
    if (info->version >= OSS_SYSINFO_V2_VERSION) {
      if (t.coresKnown) setUint(info->coresPerPackage, t.coresPerPackage);
      else mark(info->coresPerPackage, ECF_FAILED), rc = ECF_PARTIAL_INFO;
    }
    return rc;
  });
}

// Three steps (host name, version, machine) each add one to failedSteps on failure. Only when all
// three fail is the whole call ECF_FAILED. Anything less is ECF_PARTIAL_INFO.
std::uint32_t ossGetOSInfo(OSSOSInfo* info) noexcept {
  return fs::traced(ECF_FN_ossGetOSInfo, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(ECF_FN_ossGetOSInfo, info, info ? info->version : 0)) return rc;
    std::uint32_t failedSteps = 0;

    // 1. The computer name the platform reports.
    char name[OSS_SYSINFO_STR_SIZE];
    // The size is in and out: the buffer's size going in.
    platform::DWORD size = sizeof name;
    if (platform::GetComputerName(name, &size)) setStr(info->hostName, name);
    else mark(info->hostName, ECF_FAILED), ++failedSteps;

    // 2. The Windows version the platform reports.
    platform::OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (platform::GetVersionEx(&version)) {
      // Platform ids 0, 1 and 2 name the three Windows families. Any other id gives "UNKNOWN" with
      // status 0.
      const char* osName = version.dwPlatformId == 0   ? "WIN32s"
                           : version.dwPlatformId == 1 ? "WIN32_WINDOWS"
                           : version.dwPlatformId == 2 ? "WIN32_NT"
                                                       : "UNKNOWN";
      setStr(info->osName, osName);
      char text[32];
      std::snprintf(text, sizeof text, "%u.%u", static_cast<unsigned>(version.dwMajorVersion),
                    static_cast<unsigned>(version.dwMinorVersion));
      setStr(info->osVersion, text);
      // Forces a terminator on the service-pack text so setStr's strlen stays within the array.
      version.szCSDVersion[sizeof version.szCSDVersion - 1] = '\0';
      setStr(info->osRelease, version.szCSDVersion);
    } else {
      mark(info->osName, ECF_FAILED), mark(info->osVersion, ECF_FAILED), mark(info->osRelease, ECF_FAILED);
      ++failedSteps;
    }

    // 3. The machine: architecture, family, model and stepping.
    platform::SYSTEM_INFO system{};
    ossGetSystemInfo(&system);
    const char* architecture = nullptr;
    switch (system.wProcessorArchitecture) {
      case platform::PROCESSOR_ARCHITECTURE_INTEL:
        // Only type 586 gets a text. 386 and 486 are ECF_NOT_SUPPORTED without counting as a
        // failed step. Any other Intel type counts as failed.
        if (system.dwProcessorType == 586) architecture = "x86";
        else if (system.dwProcessorType == 386 || system.dwProcessorType == 486) mark(info->machine, ECF_NOT_SUPPORTED);
        else mark(info->machine, ECF_FAILED), ++failedSteps;
        break;
      case platform::PROCESSOR_ARCHITECTURE_AMD64: architecture = "AMD64"; break;
      case platform::PROCESSOR_ARCHITECTURE_IA64: architecture = "IA64"; break;
      default: mark(info->machine, ECF_FAILED), ++failedSteps; break;
    }
    if (architecture != nullptr) {
      char text[96];
      // Splits the revision back into the model (high byte) and stepping (low byte), as packed in
      // ossGetSystemInfo.
      std::snprintf(text, sizeof text, "%s Family %d, model %d, stepping %d", architecture,
                    static_cast<int>(system.wProcessorLevel), static_cast<int>(system.wProcessorRevision >> 8),
                    static_cast<int>(system.wProcessorRevision & 0xFF));
      setStr(info->machine, text);
    }
    // Only when every step failed. A single success still yields the partial record.
    if (failedSteps == 3) return ECF_FAILED;

    std::uint32_t rc = resultOf(info->osName, info->hostName, info->osVersion, info->osRelease, info->machine);
    // hostKernel exists only from OSS_SYSINFO_V2_VERSION on. A failed uname makes the call partial
    // even when the rest succeeded.
    if (info->version >= OSS_SYSINFO_V2_VERSION) {
      // The kernel underneath the platform.
      struct utsname host {};
      if (::uname(&host) == 0) {
        char text[OSS_SYSINFO_STR_SIZE * 2];
        // Each part is capped at 100 characters. setStr still refuses the whole text if it exceeds
        // the item.
        std::snprintf(text, sizeof text, "%.100s %.100s", host.sysname, host.release);
        setStr(info->hostKernel, text);
      } else {
        mark(info->hostKernel, ECF_FAILED);
        rc = ECF_PARTIAL_INFO;
      }
    }
    return rc;
  });
}

// ---- System directory -----------------------------------------------------------------------

std::uint32_t ossGetSystemDirectory(const OSSSystemDirectoryParam* param, OSSSystemDirectory* out) noexcept {
  // The Windows directory followed by "/system32", copied only when the whole path and its
  // terminator fit in out->path.
  return fs::traced(ECF_FN_ossGetSystemDirectory, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(ECF_FN_ossGetSystemDirectory, param, param ? param->version : 0))
      return rc;
    if (out == nullptr) return fs::argumentFailure(ECF_FN_ossGetSystemDirectory, ECF_INVALID_PARAMETER, 10, nullptr);
    static const char kSystem[] = "/system32";
    char windows[OSS_SYSTEM_DIRECTORY_SIZE];
    const platform::UINT length = platform::GetWindowsDirectory(windows, sizeof windows);
    platform::DWORD error = 0;
    if (length == 0) error = platform::GetLastError();
    else if (length + sizeof kSystem > sizeof out->path) error = platform::ERROR_INSUFFICIENT_BUFFER;
    // A length of 0 with no last error still fails, reported as ERROR_INVALID_FUNCTION so the
    // handler never gets 0.
    if (error != 0 || length == 0) {
      const std::uint32_t rc =
          ossSystemErrorHandler(ECF_FN_ossGetSystemDirectory, ECF_FN_GetSystemDirectoryA,
                                error != 0 ? error : platform::ERROR_INVALID_FUNCTION, 20, kLevel, 0, nullptr, 0);
      return fs::failed(ECF_FN_ossGetSystemDirectory, 20, rc);
    }
    std::memcpy(out->path, windows, length);
    // Copies the suffix with its terminator, directly after the directory's last character.
    std::memcpy(out->path + length, kSystem, sizeof kSystem);
    return 0u;
  });
}

// ---- A file system --------------------------------------------------------------------------

std::uint64_t ossFileSystemTypeCode(const char* typeName, std::uint64_t magic) noexcept {
  // A non-empty name decides alone: an unmatched name gives OSS_FSTYPE_NONE without looking at the
  // magic number.
  if (typeName != nullptr && typeName[0] != '\0') {
    struct Name {
      const char* name;
      // A count one past the name also compares the terminator, so "NTFS" with 5 matches only a
      // whole name such as "ntfs". "nfs" with 3 also matches "nfs4".
      std::size_t compared;  // letters compared; the name's own length and its end otherwise
      std::uint64_t code;
    };
    static const Name kNames[] = {
        {"FAT32", 6, OSS_FSTYPE_FAT32}, {"NTFS", 5, OSS_FSTYPE_NTFS},   {"nfs", 3, OSS_FSTYPE_NFS},
        {"gpfs", 5, OSS_FSTYPE_GPFS},   {"vxfs", 5, OSS_FSTYPE_VXFS}, {"sanfs", 6, OSS_FSTYPE_SANFS},
    };
    // Case is ignored: "fat32" maps to OSS_FSTYPE_FAT32.
    for (const Name& n : kNames)
      if (equalsIgnoringCase(typeName, n.name, n.compared)) return n.code;
    return OSS_FSTYPE_NONE;
  }
  // Only for a null or empty name. Each of the three magic numbers listed maps to one code, and
  // any other gives none.
  switch (magic) {
    case 0x6969: return OSS_FSTYPE_NFS;
    case 0xA501FCF5: return OSS_FSTYPE_VXFS;
    case 0x47504653: return OSS_FSTYPE_GPFS;
    default: return OSS_FSTYPE_NONE;
  }
}

std::uint32_t ossGetDiskInfo(const OSSDiskInfoParam* param, OSSDiskInfo* info) noexcept {
  constexpr std::uint32_t fid = ECF_FN_ossGetDiskInfo;
  return fs::traced(fid, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fid, param, param ? param->version : 0)) return rc;
    if (info == nullptr) return fs::argumentFailure(fid, ECF_INVALID_PARAMETER, 10, nullptr);
    // fsType and mountOptions are written only into records stamped OSS_SYSINFO_V9_5_VERSION or
    // later.
    const bool laterItems = info->version >= OSS_SYSINFO_V9_5_VERSION;
    // The handle is honoured only in a parameter stamped OSS_SYSINFO_V9_5_VERSION or later.
    // Otherwise the path is required and must not be empty (probe 20).
    const bool byHandle = param->version >= OSS_SYSINFO_V9_5_VERSION && param->fileHandle != OSS_INVALID_FILE_HANDLE;
    if (!byHandle && (param->path == nullptr || param->path[0] == '\0'))
      return fs::argumentFailure(fid, ECF_INVALID_PARAMETER, 20, param->path);
    // A quiet call still fails the same way. Only the log record is suppressed, through
    // OSS_ERROR_HANDLER_NO_LOG.
    const bool quiet = (param->fields & OSS_DISKINFO_QUIET) != 0;
    const char* path = byHandle ? nullptr : param->path;

    // Marks every item this record's stamp allows, so a failure leaves no stale figure behind.
    auto markEvery = [&](std::uint32_t status) {
      mark(info->blockSize, status), mark(info->totalSize, status), mark(info->freeSize, status);
      mark(info->numInodes, status), mark(info->fsName, status), mark(info->mountPoint, status);
      mark(info->fsid, status), mark(info->fsTypeName, status), mark(info->dioCioMountOption, status);
      mark(info->deviceType, status);
      if (laterItems) mark(info->fsType, status), mark(info->mountOptions, status);
    };

    struct statvfs volume {};
    struct stat file {};
    // The stat call runs only when statvfs succeeded, so errno belongs to whichever call failed.
    const bool failed = byHandle
                           ? (::fstatvfs(param->fileHandle, &volume) != 0 || ::fstat(param->fileHandle, &file) != 0)
                           : (::statvfs(path, &volume) != 0 || ::stat(path, &file) != 0);
    if (failed) {
      // errno is saved before marking and reporting can change it.
      const int error = errno;
      markEvery(ECF_FAILED);
      const std::uint32_t flags = quiet ? OSS_ERROR_HANDLER_NO_LOG : 0;
      // A handle has no name to report, so the handler gets a detail built from the handle
      // instead.
      if (byHandle) {
        const OSSErrorDetail detail = fs::handleDetail(param->fileHandle);
        const std::uint32_t rc =
            ossSystemErrorHandler(fid, ECF_FN_statvfs, platform::WinErrorFromErrno(error, platform::ErrnoSource::File),
                                  30, kLevel, flags, &detail, 0);
        return fs::failed(fid, 30, rc);
      }
      return fs::systemFailure(fid, ECF_FN_statvfs,
                               platform::WinErrorFromErrno(error, platform::ErrnoSource::File, path), 30, path, nullptr,
                               flags);
    }

    // f_blocks and f_bfree count fragments. When f_frsize is 0, f_bsize stands in. 1,000,000
    // blocks of 4,096 bytes give 4,096,000,000 bytes.
    const std::uint64_t fragment = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
    setUint(info->blockSize, volume.f_bsize);
    setSint64(info->totalSize, static_cast<std::uint64_t>(volume.f_blocks) * fragment);
    setSint64(info->freeSize, static_cast<std::uint64_t>(volume.f_bfree) * fragment);
    // Inode counts above INT32_MAX are clamped by setSint.
    setSint(info->numInodes, volume.f_files);
    // Only the low 32 bits of the kernel's file system id are kept.
    setUint(info->fsid, static_cast<std::uint32_t>(volume.f_fsid));
    setUint(info->dioCioMountOption, 0);  // Linux mounts have no DIO or CIO option
    // Every answer carries OSS_DEVICE_VALID. Removable is added from sysfs.
    setUint(info->deviceType, OSS_DEVICE_VALID | (isRemovable(file.st_dev) ? OSS_DEVICE_REMOVABLE : 0));

    // The mount in effect: found by the path with its links resolved (an open file by the name
    // the kernel keeps for it).
    char resolved[PATH_MAX + 1];
    bool haveName = false;
    if (byHandle) {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", param->fileHandle);
      // readlink writes no terminator and reads at most PATH_MAX bytes, leaving the last byte of
      // the buffer for one.
      const ssize_t n = ::readlink(link, resolved, PATH_MAX);
      if (n > 0) resolved[n] = '\0', haveName = true;
    } else {
      haveName = ::realpath(path, resolved) != nullptr;
    }
    // The entry is large; it lives on the heap of the library, not on a caller's small stack.
    void* block = nullptr;
    proc::MountEntry* entry = nullptr;
    // A failed allocation is not an error of the call. It leaves entry null, so the three mount
    // items are marked failed below.
    if (haveName && fs::allocate(&block, sizeof(proc::MountEntry), __FILE__, __LINE__) == 0)
      entry = static_cast<proc::MountEntry*>(block);
    // Matches the resolved name, not the caller's path, so a symbolic link is judged by where it
    // leads.
    const bool mounted = entry != nullptr && proc::FindMountOf(sources().mounts, resolved, entry);
    if (mounted) {
      setStr(info->fsName, entry->device);
      setStr(info->mountPoint, entry->mountPoint);
      setStr(info->fsTypeName, entry->type);
    } else {
      mark(info->fsName, ECF_FAILED), mark(info->mountPoint, ECF_FAILED), mark(info->fsTypeName, ECF_FAILED);
    }
    if (laterItems) {
      if (mounted) setStr(info->mountOptions, entry->options);
      else mark(info->mountOptions, ECF_FAILED);
      // The type code from the type name; without a name, from the file system's magic number.
      struct statfs kind {};
      // The magic number is asked only in the later items, by the same handle or path as before.
      const bool haveMagic = byHandle ? ::fstatfs(param->fileHandle, &kind) == 0 : ::statfs(path, &kind) == 0;
      // Narrowing to 32 bits before widening keeps a value with its high bit set from being
      // sign-extended.
      const std::uint64_t magic = haveMagic ? static_cast<std::uint64_t>(static_cast<std::uint32_t>(kind.f_type)) : 0;
      // Uses the mount's type name when one was found, else an empty name, which sends
      // ossFileSystemTypeCode to the magic number.
      info->fsType.value = ossFileSystemTypeCode(info->fsTypeName.status == 0 ? info->fsTypeName.value : "", magic);
      // A type that maps to no code counts as a failure of the item.
      info->fsType.status = info->fsType.value != OSS_FSTYPE_NONE ? 0 : ECF_FAILED;
    }
    // The mount strings were already copied into the record by setStr, so the entry can go.
    if (block != nullptr) fs::release(&block, __FILE__, __LINE__);

    std::uint32_t rc = resultOf(info->blockSize, info->totalSize, info->freeSize, info->numInodes, info->fsName,
                                info->mountPoint, info->fsid, info->fsTypeName, info->dioCioMountOption,
                                info->deviceType);
    // The later items are weighed only when the rest all succeeded. Otherwise rc is already
    // ECF_PARTIAL_INFO.
    if (laterItems && rc == 0) rc = resultOf(info->fsType, info->mountOptions);
    return rc;
  });
}

void OSSDiskInfo::toString(const toStringParam* param) const noexcept {
  writeText(ECF_FN_OSSDiskInfo_toString, param, [&](char* buffer) {
    // A failed item and an empty one both print "N/A".
    auto text = [](const OSSSysInfoStr& item) {
      return item.status == 0 && item.value[0] != '\0' ? item.value : "N/A";
    };
    // The values 1 and 2 name the two options. Any other successful value prints "None".
    const char* option = dioCioMountOption.status != 0         ? "N/A"
                         : dioCioMountOption.value == 1 ? "DIO"
                         : dioCioMountOption.value == 2 ? "CIO"
                                                        : "None";
    // The strongest property the bits show: a removable disk is also valid.
    const char* device = deviceType.status == ECF_NOT_SUPPORTED                ? "N/A"
                         : deviceType.status != 0                             ? "Unknown"
                         : (deviceType.value & OSS_DEVICE_REMOVABLE) != 0      ? "Removable"
                         : (deviceType.value & OSS_DEVICE_READY) != 0          ? "Ready"
                         : (deviceType.value & OSS_DEVICE_VALID) != 0          ? "Valid"
                                                                              : "Unknown";
    // Each string is capped by its precision, such as 30 characters for the FS name. Failed
    // numbers print -1, failed fsid all ones in 32 bits, and failed fsType all ones in 64 bits.
    std::snprintf(buffer, OSS_DISK_INFO_TEXT_SIZE,
                  "File System Information of the target file :\n"
                  "  Block size        = %d bytes\n"
                  "  Total size        = %lld bytes\n"
                  "  Free size         = %lld bytes\n"
                  "  Total # of inodes = %d\n"
                  "  FS name           = %.30s\n"
                  "  Mount point       = %.80s\n"
                  "  FSID              = %u\n"
                  "  FS type name      = %.10s\n"
                  "  DIO/CIO mount opt = %.4s\n"
                  "  Device type       = %.9s\n"
                  "  FS type           = 0x%llx\n",
                  blockSize.status == 0 ? static_cast<int>(blockSize.value) : -1,
                  static_cast<long long>(totalSize.status == 0 ? totalSize.value : -1),
                  static_cast<long long>(freeSize.status == 0 ? freeSize.value : -1),
                  numInodes.status == 0 ? numInodes.value : -1, text(fsName), text(mountPoint),
                  fsid.status == 0 ? fsid.value : 0xFFFFFFFFu, text(fsTypeName), option, device,
                  static_cast<unsigned long long>(fsType.status == 0 ? fsType.value : ~std::uint64_t{0}));
  });
}

// ---- Mounted volumes ------------------------------------------------------------------------

struct OSSMountListing::State {
  // Opens the mount table named by `path`. Success or failure is asked through isOpen and
  // openError.
  explicit State(const char* path) noexcept : table(path) {}
  proc::MountTable table;
  // One entry reused by every getNext call, kept in the same library-heap block as the table.
  proc::MountEntry entry;
};

// No table is open until begin succeeds.
OSSMountListing::OSSMountListing() noexcept : m_tablePath(nullptr), m_state(nullptr), m_begun(false) {}

// Ends a listing the caller left open, so its table and block are released.
OSSMountListing::~OSSMountListing() {
  if (m_begun) end();
}

// A second begin without end fails with ECF_INVALID_INVOCATION_SEQUENCE at probe 10.
std::uint32_t OSSMountListing::begin() noexcept {
  constexpr std::uint32_t fid = ECF_FN_OSSMountListing_begin;
  return fs::traced(fid, [&]() -> std::uint32_t {
    if (m_begun) return fs::argumentFailure(fid, ECF_INVALID_INVOCATION_SEQUENCE, 10, nullptr);
    void* block = nullptr;
    if (const std::uint32_t rc = fs::allocate(&block, sizeof(State), __FILE__, __LINE__))
      return fs::failed(fid, 20, rc);
    const char* path = m_tablePath != nullptr ? m_tablePath : sources().mounts;
    // Built in place in the library-heap block. The destructor is run by hand before the block is
    // released.
    State* state = new (block) State(path);
    // On a failed open the object is destroyed and its block released before reporting at probe
    // 30, so nothing is kept.
    if (!state->table.isOpen()) {
      const int error = state->table.openError();
      state->~State();
      fs::release(&block, __FILE__, __LINE__);
      return fs::systemFailure(fid, ECF_FN_open, platform::WinErrorFromErrno(error, platform::ErrnoSource::File, path),
                               30, path);
    }
    // The state is published and the listing marked begun only after the table opened.
    m_state = state;
    m_begun = true;
    return 0u;
  });
}

std::uint32_t OSSMountListing::getNext(const OSSMountListingGetParam* param, OSSMountInfo* info) noexcept {
  constexpr std::uint32_t fid = ECF_FN_OSSMountListing_getNext;
  return fs::traced(fid, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fid, param, param ? param->version : 0)) return rc;
    if (info == nullptr) return fs::argumentFailure(fid, ECF_INVALID_PARAMETER, 10, nullptr);
    // getNext needs a successful begin and a reserved field of 0. Either lapse is an
    // invocation-sequence error.
    if (!m_begun || param->reserved != 0) return fs::argumentFailure(fid, ECF_INVALID_INVOCATION_SEQUENCE, 20, nullptr);
    proc::MountEntry& entry = m_state->entry;
    while (m_state->table.next(&entry)) {
      // Entries whose mount point, type or device would not fit are skipped whole, not cut.
      if (!fitsIn(entry.mountPoint, sizeof info->mountPoint.value) ||
          !fitsIn(entry.type, sizeof info->fsTypeName) || !fitsIn(entry.device, sizeof info->volumeName))
        continue;
      struct statvfs volume {};
      if (::statvfs(entry.mountPoint, &volume) != 0) {
        const int error = errno;
        switch (error) {
          // Volumes that cannot answer: gone, not searchable for this user, or a server that is
          // no longer there.
          case ENOENT: case ENOTDIR: case EACCES: case EPERM: case ENOTCONN: case ESTALE: case EIO:
          case ELOOP: case ENODEV: case ENXIO: case EHOSTDOWN: case ETIMEDOUT: case ENOSYS:
            continue;
          default:
            return fs::systemFailure(fid, ECF_FN_statvfs,
                                     platform::WinErrorFromErrno(error, platform::ErrnoSource::File, entry.mountPoint),
                                     30, entry.mountPoint);
        }
      }
      // The same fragment rule as ossGetDiskInfo. Sizes are rounded up to started megabytes.
      const std::uint64_t fragment = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
      // The length was checked by fitsIn above, so the copy with its terminator fits.
      std::strcpy(info->mountPoint.value, entry.mountPoint);
      info->mountPoint.status = 0;
      info->totalMB = megabytes(static_cast<std::uint64_t>(volume.f_blocks) * fragment);
      info->freeMB = megabytes(static_cast<std::uint64_t>(volume.f_bfree) * fragment);
      std::strcpy(info->fsTypeName, entry.type);
      std::strcpy(info->volumeName, entry.device);
      info->status = 0;
      return 0u;
    }
    // An exhausted table is logged and returned as ECF_FILE_EOF. Callers loop until they see this
    // code.
    ossLog(nullptr, fid, ECF_FILE_EOF, 40, 5, 0);
    return fs::failed(fid, 40, ECF_FILE_EOF);
  });
}

std::uint32_t OSSMountListing::end() noexcept {
  constexpr std::uint32_t fid = ECF_FN_OSSMountListing_end;
  return fs::traced(fid, [&]() -> std::uint32_t {
    if (!m_begun) return fs::argumentFailure(fid, ECF_INVALID_INVOCATION_SEQUENCE, 10, nullptr);
    // The same destroy-then-release order as the failure path of begin.
    void* block = m_state;
    m_state->~State();
    fs::release(&block, __FILE__, __LINE__);
    m_state = nullptr;
    // Clearing the flag keeps the destructor from ending a second time.
    m_begun = false;
    return 0u;
  });
}

// ---- Kernel limits and processor load -------------------------------------------------------

std::uint32_t ossGetKernelIPCInfo(OSSKernelIPCInfo* info) noexcept {
  return fs::traced(ECF_FN_ossGetKernelIPCInfo, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(ECF_FN_ossGetKernelIPCInfo, info, info ? info->version : 0))
      return rc;
    // Every figure is read as a file of this directory, such as "msgmax".
    const char* dir = sources().kernelDir;
    auto read = [&](const char* name, proc::ProcFigure* figures, std::size_t count) {
      char path[PATH_MAX];
      // A path that does not fit becomes empty rather than a cut name that could point elsewhere.
      if (std::snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path)) path[0] = '\0';
      proc::ReadNumbers(path, figures, count);
    };
    // A figure that could not be read marks its item ECF_FAILED, and the call becomes partial.
    auto setOrFail = [](OSSSysInfoUint& item, const proc::ProcFigure& figure) {
      if (figure.known) setUint(item, figure.value);
      else mark(item, ECF_FAILED);
    };
    proc::ProcFigure msgmax, msgmnb, msgmni, sem[4], shmmax, shmmni, shmall;
    read("msgmax", &msgmax, 1);
    read("msgmnb", &msgmnb, 1);
    read("msgmni", &msgmni, 1);
    // The sem file holds four numbers in one line. Their order gives the four semaphore items
    // below.
    read("sem", sem, 4);
    read("shmmax", &shmmax, 1);
    read("shmmni", &shmmni, 1);
    setOrFail(info->msgMaxSize, msgmax);
    setOrFail(info->msgQueueMaxBytes, msgmnb);
    setOrFail(info->msgMaxQueues, msgmni);
    setOrFail(info->semMaxPerSet, sem[0]);
    setOrFail(info->semMaxSystem, sem[1]);
    setOrFail(info->semMaxOpsPerCall, sem[2]);
    setOrFail(info->semMaxSets, sem[3]);
    // The segment size can exceed 32 bits, so it goes into a 64-bit item.
    if (shmmax.known) setSint64(info->shmMaxSegmentSize, shmmax.value);
    else mark(info->shmMaxSegmentSize, ECF_FAILED);
    setOrFail(info->shmMaxSegments, shmmni);
    std::uint32_t rc = resultOf(info->msgMaxSize, info->msgQueueMaxBytes, info->msgMaxQueues, info->semMaxPerSet,
                                info->semMaxSystem, info->semMaxOpsPerCall, info->semMaxSets, info->shmMaxSegmentSize,
                                info->shmMaxSegments);
    // Strictly above OSS_SYSINFO_IPC_V2_VERSION. A record with exactly that stamp has no
    // shmMaxTotal written.
    if (info->version > OSS_SYSINFO_IPC_V2_VERSION) {
      read("shmall", &shmall, 1);
      const long page = ::sysconf(_SC_PAGESIZE);
      if (shmall.known && page > 0) {
        const auto pageSize = static_cast<std::uint64_t>(page);
        // Pages times page size, guarded against overflow: 2,097,152 pages of 4,096 bytes give 8
        // GiB. A product past 64 bits becomes UINT64_MAX, and setSint64 then clamps it to
        // INT64_MAX.
        setSint64(info->shmMaxTotal, shmall.value > UINT64_MAX / pageSize ? UINT64_MAX : shmall.value * pageSize);
      } else {
        mark(info->shmMaxTotal, ECF_FAILED);
        rc = ECF_PARTIAL_INFO;
      }
    }
    return rc;
  });
}

std::uint32_t ossGetAvgCPULoad(OSSCPULoadInfo* info) noexcept {
  return fs::traced(ECF_FN_ossGetAvgCPULoad, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(ECF_FN_ossGetAvgCPULoad, info, info ? info->version : 0)) return rc;
    // The cumulative tick counts since boot. The percentages are therefore averages over the whole
    // uptime, not a recent sample.
    const proc::CpuTimes t = proc::ReadCpuTimes(sources().stat);
    // Sums in floating point: the tick counts of a long-running machine need not add up in 64 bits.
    const double user = static_cast<double>(t.user) + static_cast<double>(t.nice);
    const double system = static_cast<double>(t.system) + static_cast<double>(t.irq) + static_cast<double>(t.softirq);
    const double idle = static_cast<double>(t.idle) + static_cast<double>(t.iowait);
    // Steal enters the total but none of the three shares. With 300 user, 100 system, 500 idle and
    // 100 steal ticks, the shares are 30, 10 and 50 percent.
    const double all = user + system + idle + static_cast<double>(t.steal);
    // Unreadable or all-zero ticks fail at probe 10, naming the stat source.
    if (!t.known || all <= 0) {
      mark(info->userPercent, ECF_FAILED), mark(info->systemPercent, ECF_FAILED), mark(info->idlePercent, ECF_FAILED);
      return fs::argumentFailure(ECF_FN_ossGetAvgCPULoad, ECF_FAILED, 10, sources().stat);
    }
    info->userPercent = {100.0 * user / all, 0};
    info->systemPercent = {100.0 * system / all, 0};
    info->idlePercent = {100.0 * idle / all, 0};
    return 0u;
  });
}
