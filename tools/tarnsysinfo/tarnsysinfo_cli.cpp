// tarnsysinfo: see tarnsysinfo_cli.h for the command line.
#include "tools/tarnsysinfo/tarnsysinfo_cli.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "osse/diag/ecf.h"
#include "osse/sys/sysinfo.h"
#include "tools/common/codetext.h"

namespace tarn::tools {

namespace {

// Printed on err after an unknown option, together with exit status 2.
constexpr const char* kUsage = "usage: tarnsysinfo [PATH ...]\n       tarnsysinfo --help\n";

constexpr const char* kHelp =
    "usage: tarnsysinfo [PATH ...]\n"
    "Prints the system information of this machine as the services library reports it: processor,\n"
    "operating system (as the platform's machine identity describes it), memory, swap, virtual\n"
    "memory, the kernel's inter-process limits, the processor load since start, the system\n"
    "directory, the file system of each PATH (of the current directory without one) and the\n"
    "mounted volumes. An item the system does not tell prints \"unknown\" and the reason.\n"
    "Exit status 0, 1 when a query failed (a missing PATH), 2 for a wrong command line.\n";

// Shown in place of a value whose own status is non-zero: the library's name for the status code,
// passed through NameOr, inside "unknown (...)".
std::string Unknown(std::uint32_t status) { return "unknown (" + NameOr(ecfErrorGetCodeName(status)) + ")"; }

// One "  label = value" line; the label padded to one width for the whole tool.
void Line(std::ostream& out, const char* label, const std::string& value) {
  // Two blanks, a label left-justified in 26 columns and "= " make 30 characters, so every value
  // starts in the same column. The 64-byte buffer holds labels of up to 59 characters; snprintf
  // cuts a longer one rather than overrun.
  char padded[64];
  std::snprintf(padded, sizeof padded, "  %-26s= ", label);
  out << padded << value << "\n";
}

// Serves any item type that has a numeric value and a status field: status 0 prints the number,
// anything else prints Unknown.
template <typename Item>
std::string Number(const Item& item) {
  return item.status == 0 ? std::to_string(item.value) : Unknown(item.status);
}
std::string Text(const OSSSysInfoStr& item) {
  return item.status == 0 ? std::string(item.value) : Unknown(item.status);
}
// Two decimals: a load of 3.14159 prints "3.14".
std::string Percent(const OSSSysInfoDouble& item) {
  if (item.status != 0) return Unknown(item.status);
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", item.value);
  return text;
}

// A column's text, padded with blanks to `width` (a longer text is printed whole).
std::string Padded(const char* text, std::size_t width) {
  // Example: "xfs" at width 12 gets 9 blanks. A text longer than the width is not cut, so the
  // later columns of that row shift right.
  std::string padded(text);
  if (padded.size() < width) padded.append(width - padded.size(), ' ');
  return padded;
}

// A query that failed outright: reported on err; the tool goes on and ends with status 1.
bool Answered(std::uint32_t rc, const std::string& what, std::ostream& err) {
  // ECF_PARTIAL_INFO counts as answered: the section still prints, and each item the library could
  // not fill shows "unknown" through its own status.
  if (rc == 0 || rc == ECF_PARTIAL_INFO) return true;
  err << "tarnsysinfo: " << what << ": " << CodeLabel(rc) << ": " << NameOr(ecfErrorGetDescription(rc)) << "\n";
  return false;
}

bool Processor(std::ostream& out, std::ostream& err) {
  OSSCPUInfo cpu;
  // Each query struct gets OSS_VERSION_STAMP in its version field before the call, as every
  // section here does.
  cpu.version = OSS_VERSION_STAMP;
  if (!Answered(ossGetCPUInfo(&cpu), "processor", err)) return false;
  out << "Processor\n";
  Line(out, "Processors", Number(cpu.numProcessors));
  Line(out, "Processors online", Number(cpu.numProcessorsOnline));
  Line(out, "Processors configured", Number(cpu.numProcessorsConfigured));
  Line(out, "Speed (MHz)", Number(cpu.speedMHz));
  Line(out, "Threads per core", Number(cpu.threadsPerCore));
  Line(out, "Cores per package", Number(cpu.coresPerPackage));
  return true;
}

bool OperatingSystem(std::ostream& out, std::ostream& err) {
  OSSOSInfo os;
  os.version = OSS_VERSION_STAMP;
  if (!Answered(ossGetOSInfo(&os), "operating system", err)) return false;
  out << "Operating system\n";
  Line(out, "Name", Text(os.osName));
  Line(out, "Computer name", Text(os.hostName));
  Line(out, "Version", Text(os.osVersion));
  Line(out, "Release", Text(os.osRelease));
  Line(out, "Machine", Text(os.machine));
  Line(out, "Host kernel", Text(os.hostKernel));
  return true;
}

bool Memory(std::ostream& out, std::ostream& err) {
  // The three queries are independent. A failure in one is reported and recorded in ok, but the
  // others still run and print.
  bool ok = true;
  OSSMemInfo mem;
  mem.version = OSS_VERSION_STAMP;
  if (Answered(ossGetPhysMemInfo(&mem), "physical memory", err)) {
    char text[OSS_MEM_INFO_TEXT_SIZE];
    // toString writes the library's own formatted text into the local buffer, which is sized by
    // OSS_MEM_INFO_TEXT_SIZE.
    const OSSMemInfo::toStringParam param = {OSS_VERSION_STAMP, text};
    mem.toString(&param);
    out << text << "\n";
  } else {
    ok = false;
  }
  OSSSwapInfo swap;
  swap.version = OSS_VERSION_STAMP;
  if (Answered(ossGetPhysSwapInfo(&swap), "swap", err)) {
    char text[OSS_SWAP_INFO_TEXT_SIZE];
    const OSSSwapInfo::toStringParam param = {OSS_VERSION_STAMP, text};
    swap.toString(&param);
    out << text << "\n";
  } else {
    ok = false;
  }
  OSSVirtMemInfo virt;
  virt.version = OSS_VERSION_STAMP;
  if (Answered(ossGetVirtualMemInfo(&virt), "virtual memory", err)) {
    char text[OSS_VIRT_MEM_INFO_TEXT_SIZE];
    const OSSVirtMemInfo::toStringParam param = {OSS_VERSION_STAMP, text};
    virt.toString(&param);
    out << text << "\n";
  } else {
    ok = false;
  }
  return ok;
}

bool KernelLimits(std::ostream& out, std::ostream& err) {
  OSSKernelIPCInfo ipc;
  ipc.version = OSS_VERSION_STAMP;
  if (!Answered(ossGetKernelIPCInfo(&ipc), "kernel limits", err)) return false;
  out << "Kernel inter-process limits\n";
  Line(out, "Message size (bytes)", Number(ipc.msgMaxSize));
  Line(out, "Message queue (bytes)", Number(ipc.msgQueueMaxBytes));
  Line(out, "Message queues", Number(ipc.msgMaxQueues));
  Line(out, "Semaphores per set", Number(ipc.semMaxPerSet));
  Line(out, "Semaphores", Number(ipc.semMaxSystem));
  Line(out, "Operations per call", Number(ipc.semMaxOpsPerCall));
  Line(out, "Semaphore sets", Number(ipc.semMaxSets));
  Line(out, "Shared segment (bytes)", Number(ipc.shmMaxSegmentSize));
  Line(out, "Shared segments", Number(ipc.shmMaxSegments));
  Line(out, "Shared memory (bytes)", Number(ipc.shmMaxTotal));
  return true;
}

bool Load(std::ostream& out, std::ostream& err) {
  OSSCPULoadInfo load;
  load.version = OSS_VERSION_STAMP;
  if (!Answered(ossGetAvgCPULoad(&load), "processor load", err)) return false;
  out << "Processor load since start (percent)\n";
  Line(out, "User", Percent(load.userPercent));
  Line(out, "System", Percent(load.systemPercent));
  Line(out, "Idle", Percent(load.idlePercent));
  return true;
}

bool SystemDirectory(std::ostream& out, std::ostream& err) {
  const OSSSystemDirectoryParam param = {OSS_VERSION_STAMP};
  OSSSystemDirectory dir;
  if (!Answered(ossGetSystemDirectory(&param, &dir), "system directory", err)) return false;
  out << "System directory\n";
  Line(out, "Path", dir.path);
  return true;
}

bool FileSystem(const char* path, std::ostream& out, std::ostream& err) {
  OSSDiskInfoParam param;
  param.version = OSS_VERSION_STAMP;
  param.path = path;
  param.fields = OSS_DISKINFO_ALL | OSS_DISKINFO_QUIET;
  OSSDiskInfo info;
  info.version = OSS_VERSION_STAMP;
  // The path itself is the label on err, so a missing PATH is reported as "tarnsysinfo: PATH: ..."
  // and the remaining sections still print.
  if (!Answered(ossGetDiskInfo(&param, &info), path, err)) return false;
  char text[OSS_DISK_INFO_TEXT_SIZE];
  const OSSDiskInfo::toStringParam textParam = {OSS_VERSION_STAMP, text};
  info.toString(&textParam);
  // The formatted disk text is written as it is, and the mount options line follows it directly.
  out << "Path " << path << "\n" << text;
  Line(out, "Mount options", Text(info.mountOptions));
  return true;
}

bool Volumes(std::ostream& out, std::ostream& err) {
  OSSMountListing listing;
  // The status of begin() goes through Answered like a query; on failure getNext is never called.
  if (!Answered(listing.begin(), "mounted volumes", err)) return false;
  out << "Mounted volumes\n";
  char line[160];
  std::snprintf(line, sizeof line, "  %12s %12s  %-12s %-24s %s\n", "total MB", "free MB", "type", "source",
                "mount point");
  out << line;
  const OSSMountListingGetParam get = {OSS_VERSION_STAMP, 0};
  OSSMountInfo info;
  std::uint32_t rc;
  // Entries are read until getNext returns non-zero. ECF_FILE_EOF is the normal end; any other
  // code is reported below as a failure.
  while ((rc = listing.getNext(&get, &info)) == 0) {
    std::snprintf(line, sizeof line, "  %12" PRIu64 " %12" PRIu64 "  ", info.totalMB, info.freeMB);
    out << line << Padded(info.fsTypeName, 12) << " " << Padded(info.volumeName, 24) << " " << info.mountPoint.value
        << "\n";
  }
  // end() runs before the final status is judged, both on the normal end and on an error.
  listing.end();
  return rc == ECF_FILE_EOF || Answered(rc, "mounted volumes", err);
}

}  // namespace

int RunTarnsysinfo(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  try {
    std::vector<const char*> paths;
    for (int i = 1; i < argc; ++i) {
      const char* arg = argv[i];
      // Help wins wherever it stands, even after paths, and then nothing is queried.
      if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        out << kHelp;
        return 0;
      }
      // After "--" every remaining argument is a path, including one that starts with '-'.
      if (std::strcmp(arg, "--") == 0) {
        for (++i; i < argc; ++i) paths.push_back(argv[i]);
        break;
      }
      // A lone "-" has arg[1] == '\0' and is taken as a path. An argument such as "-x" or "--size"
      // is refused with status 2.
      if (arg[0] == '-' && arg[1] != '\0') {
        err << "tarnsysinfo: unknown option " << arg << "\n" << kUsage;
        return 2;
      }
      paths.push_back(arg);
    }
    // Without a PATH, the current directory is examined.
    if (paths.empty()) paths.push_back(".");

    // Each call comes before "&& ok", so a failed section never short-circuits the ones after it;
    // ok only ever falls from true to false.
    bool ok = Processor(out, err);
    ok = OperatingSystem(out, err) && ok;
    ok = Memory(out, err) && ok;
    ok = KernelLimits(out, err) && ok;
    ok = Load(out, err) && ok;
    ok = SystemDirectory(out, err) && ok;
    for (const char* path : paths) ok = FileSystem(path, out, err) && ok;
    ok = Volumes(out, err) && ok;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    err << "tarnsysinfo: " << e.what() << "\n";
    return 1;
  } catch (...) {
    err << "tarnsysinfo: unexpected failure\n";
    return 1;
  }
}

}  // namespace tarn::tools
