// System information: processor, operating system, memory, swap, a file system, the mounted
// volumes, the system directory, the kernel's inter-process limits and the processor load.
//
// Calling sequence. The caller stamps the record and asks; every item of the answer carries its
// own status:
//
//     OSSMemInfo mem;
//     mem.version = OSS_VERSION_STAMP;
//     rc = ossGetPhysMemInfo(&mem);              // 0, ECF_PARTIAL_INFO, or a failure
//     if (rc == 0 || rc == ECF_PARTIAL_INFO)
//       if (mem.total.status == 0) use(mem.total.value);
//
// Results: 0 when every item is known, ECF_PARTIAL_INFO (a warning) when some stay unknown, an
// ECF failure when the query could not run (then every item is marked). A null record gives
// ECF_INVALID_PARAMETER, a stamp below OSS_VERSION_MINIMUM ECF_INVALID_VERSION; both logged.
// An item's status is 0 when its value is valid, otherwise why it is not: ECF_FAILED (the kernel
// did not tell), ECF_NOT_SUPPORTED (nothing on this machine answers it), ECF_BUFFER_TOO_SMALL (a
// text that does not fit its item; texts are never cut). Memory and disk sizes in megabytes
// count a started megabyte as whole: (bytes + 0xFFFFF) >> 20; a size past the item's range is
// the largest value the item holds.
//
// Where the answers come from on Linux
// ------------------------------------
// The queries were shaped for several systems and the Windows build left much of them unknown;
// this build fills every item the kernel can answer:
//   - processor: the counts from sysconf, speed and topology from /proc/cpuinfo (the first
//     processor's block), the family, model and stepping there too;
//   - memory and swap: sysinfo(2) for the totals and swap, /proc/meminfo for what can still be
//     allocated (MemAvailable) and for the commit figures;
//   - a file system: statvfs and statfs of the path (or of the open file), the mount in effect
//     from /proc/self/mounts, removability from /sys/dev/block;
//   - the mounted volumes: /proc/self/mounts, each sized by statvfs;
//   - the kernel's inter-process limits: /proc/sys/kernel (msgmax, msgmnb, msgmni, sem, shmmax,
//     shmmni, shmall); the processor load: the "cpu" line of /proc/stat;
//   - the operating system: the machine identity of the platform layer (platform/machine.h):
//     the Windows version, service pack, computer name and processor architecture it reports,
//     so that everything in the product sees one machine; only `hostKernel` names the Linux
//     kernel underneath.
// The kernel's files are read through bounded readers that take nothing from a line they could
// not read whole (osse/sys/sysinfoproc.h).
//
// Items of each record (the Linux meaning; "megabytes" as above)
// --------------------------------------------------------------
// OSSMemInfo (physical memory):
//   total        memory the kernel manages (sysinfo totalram)
//   free         memory that can be allocated without swapping: MemAvailable, which counts the
//                caches the kernel gives back (on kernels without it: free + buffers + page cache)
//   available    the smaller of `free` and the room left in this process's address space
//   addressable  this process's address space: the smaller of the user address range and the
//                address-space limit (RLIMIT_AS)
// OSSSwapInfo: total, free (sysinfo totalswap, freeswap); 0 and 0 without swap.
// OSSVirtMemInfo:
//   total        physical total + swap total
//   reserved     memory promised to processes (Committed_AS)
//   available    what may still be promised before the commit limit (CommitLimit -
//                Committed_AS, 0 when overcommitted)
//   free         physical free + swap free
// OSSCPUInfo:
//   numProcessors            processors online (sysconf _SC_NPROCESSORS_ONLN), the count of
//                            ossGetSystemInfo
//   numProcessorsOnline      the same
//   numProcessorsConfigured  processors the kernel knows of, online or not (_SC_NPROCESSORS_CONF)
//   speedMHz                 "cpu MHz" of the first processor, rounded (the kernel tells it
//                            whatever Windows version the machine identity names)
//   threadsPerCore           hardware threads per core: "siblings" / "cpu cores", else the
//                            thread siblings of processor 0 in sysfs (ossSysInfoOneTimeOnly)
//   coresPerPackage          "cpu cores" (stamp 20050715 on)
// OSSOSInfo:
//   osName      "WIN32_NT", "WIN32_WINDOWS", "WIN32s" or "UNKNOWN" by the platform identifier
//   hostName    the computer name
//   osVersion   "MAJOR.MINOR"
//   osRelease   the service-pack text
//   machine     "AMD64 Family %d, model %d, stepping %d" (or "x86 ...", "IA64 ...") from the
//               architecture and the processor's family, model and stepping
//   hostKernel  the Linux kernel: uname's system name and release, "Linux 6.1.0" (stamp
//               20050715 on)
// OSSDiskInfo: see the record. OSSMountInfo: see the listing.
// OSSKernelIPCInfo (/proc/sys/kernel; limits of the kernel's System V objects):
//   msgMaxSize        largest message of a message queue, bytes (msgmax); ossGetMaxQueueMessageSize
//   msgQueueMaxBytes  bytes a message queue holds by default (msgmnb)
//   msgMaxQueues      message queues in the system (msgmni)
//   semMaxPerSet      semaphores in one set (sem, first figure)
//   semMaxSystem      semaphores in the system (sem, second)
//   semMaxOpsPerCall  operations in one semop call (sem, third)
//   semMaxSets        semaphore sets in the system (sem, fourth)
//   shmMaxSegmentSize largest shared-memory segment, bytes (shmmax)
//   shmMaxSegments    shared-memory segments in the system (shmmni)
//   shmMaxTotal       all shared memory together, bytes (shmall pages x page size); stamps
//                     above 20050400
// OSSCPULoadInfo (/proc/stat, all processors together, since the system started; each a
// percentage of the processor time counted):
//   userPercent    user mode (user + nice)
//   systemPercent  kernel mode (system + irq + softirq)
//   idlePercent    idle (idle + iowait)
//
// Concurrency: every query is reentrant. ossSysInfoOneTimeOnly measures once per process
// (thread-safe) and keeps its answer.
#pragma once

#include <cstdint>

#include "osse/sys/files.h"  // OSSFileHandle
#include "osse/sys/latch.h"  // OSS_VERSION_STAMP
#include "platform/machine.h"

// Stamps from which a record has its later items.
inline constexpr std::uint32_t OSS_SYSINFO_V2_VERSION = 20050715u;    // coresPerPackage, hostKernel
inline constexpr std::uint32_t OSS_SYSINFO_IPC_V2_VERSION = 20050400u; // shmMaxTotal (stamps above)
inline constexpr std::uint32_t OSS_SYSINFO_V9_5_VERSION = 0x09050000u; // fileHandle, fsType, toString

// ---- Items ----------------------------------------------------------------------------------

struct OSSSysInfoUint {
  std::uint32_t value = 0;
  std::uint32_t status = 0;
};
struct OSSSysInfoUint64 {
  std::uint64_t value = 0;
  std::uint32_t status = 0;
};
struct OSSSysInfoSint {
  std::int32_t value = 0;
  std::uint32_t status = 0;
};
struct OSSSysInfoSint64 {
  std::int64_t value = 0;
  std::uint32_t status = 0;
};
struct OSSSysInfoDouble {
  double value = 0;
  std::uint32_t status = 0;
};
inline constexpr std::uint32_t OSS_SYSINFO_STR_SIZE = 255;  // with the terminating NUL
struct OSSSysInfoStr {
  char value[OSS_SYSINFO_STR_SIZE] = {};
  std::uint32_t status = 0;
};
inline constexpr std::uint32_t OSS_SYSINFO_MOUNT_POINT_SIZE = 1024;
struct OSSSysInfoMountPoint {
  char value[OSS_SYSINFO_MOUNT_POINT_SIZE] = {};
  std::uint32_t status = 0;
};

// Parameter of every record's toString: nothing is written for a stamp below
// OSS_SYSINFO_V9_5_VERSION or a null buffer.
struct OSSSysInfoToStringParam {
  std::uint32_t version;
  char* buffer;  // at least the record's text size
};

// ---- Memory ---------------------------------------------------------------------------------

inline constexpr std::uint32_t OSS_MEM_INFO_TEXT_SIZE = 200;
inline constexpr std::uint32_t OSS_SWAP_INFO_TEXT_SIZE = 108;
inline constexpr std::uint32_t OSS_VIRT_MEM_INFO_TEXT_SIZE = 196;
inline constexpr std::uint32_t OSS_DISK_INFO_TEXT_SIZE = 591;

struct OSSMemInfo {
  using toStringParam = OSSSysInfoToStringParam;
  std::uint32_t version = 0;
  OSSSysInfoSint total;
  OSSSysInfoSint free;
  OSSSysInfoSint available;
  OSSSysInfoSint addressable;
  // "System RAM information (in megabytes) :\n  Total       = ..." (at most 200 bytes).
  void toString(const toStringParam* param) const noexcept;
};

struct OSSSwapInfo {
  using toStringParam = OSSSysInfoToStringParam;
  std::uint32_t version = 0;
  OSSSysInfoSint total;
  OSSSysInfoSint free;
  // "Swap space information (in megabytes) :\n  Total = ..." (at most 108 bytes).
  void toString(const toStringParam* param) const noexcept;
};

struct OSSVirtMemInfo {
  using toStringParam = OSSSysInfoToStringParam;
  std::uint32_t version = 0;
  OSSSysInfoSint total;
  OSSSysInfoSint reserved;
  OSSSysInfoSint available;
  OSSSysInfoSint free;
  // "Virtual Memory Information (in megabytes) :\n  Total     = ..." (at most 196 bytes).
  void toString(const toStringParam* param) const noexcept;
};

// Physical memory: 0 (every item known), or the code of a failed sysinfo(2) (logged).
std::uint32_t ossGetPhysMemInfo(OSSMemInfo* info) noexcept;
// Swap: 0, or the code of a failed sysinfo(2).
std::uint32_t ossGetPhysSwapInfo(OSSSwapInfo* info) noexcept;
// Virtual memory: 0; ECF_PARTIAL_INFO when /proc/meminfo lacks the commit figures (reserved and
// available then ECF_NOT_SUPPORTED); a failure of either source is returned unchanged.
std::uint32_t ossGetVirtualMemInfo(OSSVirtMemInfo* info) noexcept;

// ---- Processor and operating system ---------------------------------------------------------

struct OSSCPUInfo {
  std::uint32_t version = 0;
  OSSSysInfoUint numProcessors;
  OSSSysInfoUint numProcessorsOnline;
  OSSSysInfoUint numProcessorsConfigured;
  OSSSysInfoUint speedMHz;
  OSSSysInfoUint threadsPerCore;
  OSSSysInfoUint coresPerPackage;  // stamp OSS_SYSINFO_V2_VERSION on
};
// 0, or ECF_PARTIAL_INFO when the speed or the topology is not in /proc/cpuinfo (ECF_FAILED).
std::uint32_t ossGetCPUInfo(OSSCPUInfo* info) noexcept;

struct OSSOSInfo {
  std::uint32_t version = 0;
  OSSSysInfoStr osName;
  OSSSysInfoStr hostName;
  OSSSysInfoStr osVersion;
  OSSSysInfoStr osRelease;
  OSSSysInfoStr machine;
  OSSSysInfoStr hostKernel;  // stamp OSS_SYSINFO_V2_VERSION on
};
// 0; ECF_PARTIAL_INFO when one or two of the computer name, the version and the machine are
// unknown (a processor of architecture x86 of type 386 or 486 marks `machine`
// ECF_NOT_SUPPORTED); ECF_FAILED when all three are.
std::uint32_t ossGetOSInfo(OSSOSInfo* info) noexcept;

// The platform's system record (GetNativeSystemInfo), with the processor's family as
// wProcessorLevel and model and stepping as wProcessorRevision (model in the high byte) from
// /proc/cpuinfo where the platform leaves them 0. Null: ECF_INVALID_PARAMETER.
std::uint32_t ossGetSystemInfo(tarn::platform::SYSTEM_INFO* info) noexcept;

// Hardware threads per core, measured on the first call of the process and remembered; every
// call returns it (1 when the kernel does not tell).
std::uint32_t ossSysInfoOneTimeOnly() noexcept;

// ---- System directory -----------------------------------------------------------------------

struct OSSSystemDirectoryParam {
  std::uint32_t version;
};
inline constexpr std::uint32_t OSS_SYSTEM_DIRECTORY_SIZE = 261;
struct OSSSystemDirectory {
  std::uint32_t version = 0;
  char path[OSS_SYSTEM_DIRECTORY_SIZE] = {};
};
// The system directory of the platform's Windows directory ("system32" below it); 0, or
// ECF_BUFFER_TOO_SMALL when it does not fit (logged under GetSystemDirectoryA).
std::uint32_t ossGetSystemDirectory(const OSSSystemDirectoryParam* param, OSSSystemDirectory* out) noexcept;

// ---- A file system --------------------------------------------------------------------------

// OSSDiskInfoParam::fields. The Linux build answers every item whatever is asked (they come from
// one statvfs, one statfs and one pass over the mount table, and an item left out would read as
// a valid zero); only OSS_DISKINFO_QUIET changes what happens.
inline constexpr std::uint32_t OSS_DISKINFO_ALL = 0x1;
inline constexpr std::uint32_t OSS_DISKINFO_TOTAL_SIZE = 0x4;
inline constexpr std::uint32_t OSS_DISKINFO_FREE_SIZE = 0x8;
inline constexpr std::uint32_t OSS_DISKINFO_FSID = 0x80;
inline constexpr std::uint32_t OSS_DISKINFO_FS_TYPE_NAME = 0x100;
inline constexpr std::uint32_t OSS_DISKINFO_DEVICE_TYPE = 0x400;
inline constexpr std::uint32_t OSS_DISKINFO_QUIET = 0x100000;  // failures write no log record

// OSSDiskInfo::deviceType bits.
inline constexpr std::uint32_t OSS_DEVICE_VALID = 0x1;
inline constexpr std::uint32_t OSS_DEVICE_READY = 0x2;
inline constexpr std::uint32_t OSS_DEVICE_REMOVABLE = 0x4;

// OSSDiskInfo::fsType codes.
inline constexpr std::uint64_t OSS_FSTYPE_NONE = 0;
inline constexpr std::uint64_t OSS_FSTYPE_NFS = 1;
inline constexpr std::uint64_t OSS_FSTYPE_VXFS = 2;
inline constexpr std::uint64_t OSS_FSTYPE_SANFS = 3;
inline constexpr std::uint64_t OSS_FSTYPE_GPFS = 4;
inline constexpr std::uint64_t OSS_FSTYPE_JFS = 5;
inline constexpr std::uint64_t OSS_FSTYPE_JFS2 = 6;
inline constexpr std::uint64_t OSS_FSTYPE_NTFS = 7;
inline constexpr std::uint64_t OSS_FSTYPE_FAT32 = 8;

struct OSSDiskInfoParam {
  std::uint32_t version = 0;
  const char* path = nullptr;  // any path on the file system asked about
  std::uint32_t fields = OSS_DISKINFO_ALL;
  // From stamp OSS_SYSINFO_V9_5_VERSION on: an open file (a file descriptor) whose file system
  // is asked about instead of `path`; OSS_INVALID_FILE_HANDLE for none.
  OSSFileHandle fileHandle = OSS_INVALID_FILE_HANDLE;
};

struct OSSDiskInfo {
  using toStringParam = OSSSysInfoToStringParam;
  std::uint32_t version = 0;
  OSSSysInfoUint blockSize;        // bytes of a block (f_bsize)
  OSSSysInfoSint64 totalSize;      // bytes (f_blocks x f_frsize)
  OSSSysInfoSint64 freeSize;       // bytes free, the superuser's reserve included (f_bfree x f_frsize)
  OSSSysInfoSint numInodes;        // file nodes of the file system (f_files), at most 2^31 - 1
  OSSSysInfoStr fsName;            // what is mounted: the device or source of the mount
  OSSSysInfoStr mountPoint;        // where the file system is mounted
  OSSSysInfoUint fsid;             // the file system's identifier (f_fsid, low 32 bits)
  OSSSysInfoStr fsTypeName;        // the kernel's type name ("ext4", "nfs4", "tmpfs" ...)
  OSSSysInfoUint dioCioMountOption;  // 1 DIO, 2 CIO, 0 none: Linux has neither mount option, so 0
  OSSSysInfoUint deviceType;       // OSS_DEVICE_VALID, | OSS_DEVICE_REMOVABLE for a removable disk
  OSSSysInfoUint64 fsType;         // OSS_FSTYPE_* (stamp OSS_SYSINFO_V9_5_VERSION on)
  OSSSysInfoStr mountOptions;      // the mount's options ("rw,relatime") (stamp 0x09050000 on)
  // "File System Information of the target file :\n  Block size        = ..." (at most 591
  // bytes). Invalid numbers print -1, invalid texts "N/A".
  void toString(const toStringParam* param) const noexcept;
};

// A file system's properties, for `path` or the open file `fileHandle`. 0 when every item is
// known; ECF_PARTIAL_INFO when some are not (fsType ECF_FAILED for a type outside the code
// table); for a path that cannot be asked about (missing, not searchable) the mapped code of its
// statvfs failure (logged unless OSS_DISKINFO_QUIET) with every item ECF_FAILED.
std::uint32_t ossGetDiskInfo(const OSSDiskInfoParam* param, OSSDiskInfo* info) noexcept;

// The file-system type code of a kernel type name, compared ignoring case with "FAT32", "NTFS",
// "nfs" (its first three letters: "nfs4" is nfs), "gpfs", "vxfs" and "sanfs"; for an empty name
// (the mount was not found), of the statfs magic number (0x6969 nfs, 0xA501FCF5 vxfs,
// 0x47504653 gpfs). OSS_FSTYPE_NONE when the table has neither.
std::uint64_t ossFileSystemTypeCode(const char* typeName, std::uint64_t magic) noexcept;

// ---- Mounted volumes ------------------------------------------------------------------------

struct OSSMountListingGetParam {
  std::uint32_t version;
  std::uint32_t reserved;  // must be 0
};

inline constexpr std::uint32_t OSS_MOUNT_FS_TYPE_NAME_SIZE = 100;
inline constexpr std::uint32_t OSS_MOUNT_VOLUME_NAME_SIZE = 1024;

struct OSSMountInfo {
  std::uint32_t version = 0;
  OSSSysInfoMountPoint mountPoint;
  std::uint64_t totalMB = 0;
  std::uint64_t freeMB = 0;  // the superuser's reserve included
  char fsTypeName[OSS_MOUNT_FS_TYPE_NAME_SIZE] = {};
  char volumeName[OSS_MOUNT_VOLUME_NAME_SIZE] = {};  // the mount's device or source
  std::uint32_t status = 0;
};

// The mounted volumes, in the order of /proc/self/mounts (a volume mounted twice appears twice):
//
//     OSSMountListing listing;
//     rc = listing.begin();
//     OSSMountListingGetParam get = {OSS_VERSION_STAMP, 0};
//     OSSMountInfo info;
//     while ((rc = listing.getNext(&get, &info)) == 0) ... ;   // ECF_FILE_EOF at the end
//     listing.end();
//
// The table is read as getNext goes, through one open of /proc/self/mounts: the kernel hands out
// a consistent walk of the table even while others mount and unmount. A volume that cannot be
// sized (a mount point that vanished, one this user may not search, a network file system whose
// server is gone) is passed over, as the Windows build passed over a drive without its medium;
// so is a volume whose mount point, type or source does not fit its member (never cut).
// Used by one thread at a time.
class OSSMountListing {
 public:
  OSSMountListing() noexcept;
  ~OSSMountListing();  // ends a begun listing
  OSSMountListing(const OSSMountListing&) = delete;
  OSSMountListing& operator=(const OSSMountListing&) = delete;

  // ECF_INVALID_INVOCATION_SEQUENCE when already begun; the code of a failed open of the table.
  std::uint32_t begin() noexcept;
  // The next volume. Not begun, or `reserved` not 0: ECF_INVALID_INVOCATION_SEQUENCE; the end:
  // ECF_FILE_EOF (logged at level 5).
  std::uint32_t getNext(const OSSMountListingGetParam* param, OSSMountInfo* info) noexcept;
  // Not begun: ECF_INVALID_INVOCATION_SEQUENCE.
  std::uint32_t end() noexcept;

  // Reads `tablePath` in place of /proc/self/mounts (tests hand in a fixture). Before begin.
  void setTablePath(const char* tablePath) noexcept { m_tablePath = tablePath; }

 private:
  struct State;
  const char* m_tablePath;
  State* m_state;  // the open table while begun
  bool m_begun;
};

// ---- Kernel limits and processor load -------------------------------------------------------

struct OSSKernelIPCInfo {
  std::uint32_t version = 0;
  OSSSysInfoUint msgMaxSize;
  OSSSysInfoUint msgQueueMaxBytes;
  OSSSysInfoUint msgMaxQueues;
  OSSSysInfoUint semMaxPerSet;
  OSSSysInfoUint semMaxSystem;
  OSSSysInfoUint semMaxOpsPerCall;
  OSSSysInfoUint semMaxSets;
  OSSSysInfoSint64 shmMaxSegmentSize;
  OSSSysInfoUint shmMaxSegments;
  OSSSysInfoSint64 shmMaxTotal;  // stamps above OSS_SYSINFO_IPC_V2_VERSION
};
// 0, or ECF_PARTIAL_INFO when a file of /proc/sys/kernel cannot be read (those items
// ECF_FAILED). A limit past the item's range is its largest value (shmmax is often 2^64 - 2^24).
std::uint32_t ossGetKernelIPCInfo(OSSKernelIPCInfo* info) noexcept;

struct OSSCPULoadInfo {
  std::uint32_t version = 0;
  OSSSysInfoDouble userPercent;
  OSSSysInfoDouble systemPercent;
  OSSSysInfoDouble idlePercent;
};
// 0, or ECF_FAILED with every item marked when /proc/stat has no "cpu" line.
std::uint32_t ossGetAvgCPULoad(OSSCPULoadInfo* info) noexcept;

// ---- Where the queries read (tests point them at fixtures) ----------------------------------

struct OSSSysInfoSources {
  const char* cpuInfo = "/proc/cpuinfo";
  const char* memInfo = "/proc/meminfo";
  const char* stat = "/proc/stat";
  const char* mounts = "/proc/self/mounts";
  const char* processStatus = "/proc/self/status";
  const char* kernelDir = "/proc/sys/kernel";
  const char* sysfsCpu0Threads = "/sys/devices/system/cpu/cpu0/topology/thread_siblings_list";
};
// Replaces the files every query reads (null: the kernel's again). Process-wide; not for use
// while queries run in other threads.
void ossSysInfoSetSources(const OSSSysInfoSources* sources) noexcept;
