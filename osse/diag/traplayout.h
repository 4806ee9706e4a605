// The trap file of this platform: every record that OSSTrapFile writes and tarntrap reads, byte for
// byte. Everything is little-endian; every size and offset is fixed by a static_assert below, and
// a reader must use these and nothing else (the structures are plain data copied to and from the
// file, never pointers).
//
// A trap file is a sequence of sections, each written only when its dump flag is given, in this
// order:
//
//   dump flag  section
//   0x4000     OSSTrapHeader (392 bytes), at the current position (remembered as the header's
//              offset)
//   0x1        OSSTrapSystemInfo (48), the platform's version record (156, the layout of
//              OSVERSIONINFOEXA), OSSTrapMemoryStatus (64; header flag 0x400)
//   0x2        the environment: for each variable u32 length and its NAME=value text without a
//              terminator; then u32 11 and "**L*E*R*M**"
//   0x10000    OSSTrapSignalInfo (32), in place of the Windows exception record
//   0x20000    OSSTrapRegisters (192), in place of the Windows processor context
//   0x40000    OSSTrapModule records (336 each, counted in the header), then the header rewritten
//              in place
//   0x8000     OSSTrapSymbolVersion (8)
//   0x4        the stack: the saved stack bytes (count and address in the header), OSSTrapFrame
//              records (32 each) up to the one whose returnAddress is 0 (the walk reached the
//              outermost frame) or OSS_TRAP_FRAME_WALK_FAILED (the walk stopped early: a damaged
//              stack, or the frame limit), then u32 n and n raw 8-byte stack words
//   0x80000    the memory dump: for each region, u64 base, u64 size and its bytes; then u32
//              OSS_TRAP_DUMP_END
//
// How this differs from the 32-bit Windows file: addresses are 8 bytes wide (so the header is 392
// bytes, not 388, and its eye-catcher is "*TPHDR64" where the Windows file has "*TPHDR32", which
// is how a reader tells the two apart), and where a section held a Windows structure this
// platform writes its own, documented beside its declaration. The raw stack counts 8-byte words.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char OSS_TRAP_EYE_CATCHER[8] = {'*', 'T', 'P', 'H', 'D', 'R', '6', '4'};

// ---- Dump flags (what OSSTrapFile::dump writes) ------------------------------------------------
inline constexpr std::uint32_t OSS_TRAP_DUMP_SYSTEM_INFO = 0x1;
inline constexpr std::uint32_t OSS_TRAP_DUMP_ENVIRONMENT = 0x2;
inline constexpr std::uint32_t OSS_TRAP_DUMP_STACK = 0x4;
inline constexpr std::uint32_t OSS_TRAP_DUMP_HEADER = 0x4000;
inline constexpr std::uint32_t OSS_TRAP_DUMP_SYMBOL_VERSION = 0x8000;
inline constexpr std::uint32_t OSS_TRAP_DUMP_SIGNAL = 0x10000;
inline constexpr std::uint32_t OSS_TRAP_DUMP_REGISTERS = 0x20000;
inline constexpr std::uint32_t OSS_TRAP_DUMP_MODULES = 0x40000;
inline constexpr std::uint32_t OSS_TRAP_DUMP_MEMORY = 0x80000;

// ---- Header flags (what the header says was found) ---------------------------------------------
inline constexpr std::uint32_t OSS_TRAP_HAS_SIGNAL = 0x1;           // signal information was passed
inline constexpr std::uint32_t OSS_TRAP_HAS_REGISTERS = 0x2;        // a signal context was passed
inline constexpr std::uint32_t OSS_TRAP_MODULES_ENUMERATED = 0x4;   // module records written
inline constexpr std::uint32_t OSS_TRAP_HAS_CONTROL = 0x8;          // the context holds RIP/RSP/RBP
inline constexpr std::uint32_t OSS_TRAP_STACK_SAVED = 0x10;         // stack bytes saved in the header
inline constexpr std::uint32_t OSS_TRAP_SYMBOL_VERSION = 0x20;      // the symbol layer gave its version
inline constexpr std::uint32_t OSS_TRAP_MEMORY_DUMPED = 0x40;       // memory dump written
inline constexpr std::uint32_t OSS_TRAP_MODULES_CACHED = 0x200;     // module records from the cached list
inline constexpr std::uint32_t OSS_TRAP_MEMORY_STATUS_EX = 0x400;   // extended memory status written
inline constexpr std::uint32_t OSS_TRAP_MEMORY_STATUS = 0x800;      // plain memory status (not on Linux)

inline constexpr std::uint32_t OSS_TRAP_PATH_SIZE = 260;        // executable path in the header
inline constexpr std::uint32_t OSS_TRAP_MODULE_PATH_SIZE = 261;  // module path in a module record
inline constexpr std::uint32_t OSS_TRAP_SAVED_STACK_MAX = 64;
inline constexpr std::uint32_t OSS_TRAP_BUILD_ID_MAX = 32;
inline constexpr std::uint64_t OSS_TRAP_FRAME_WALK_FAILED = 0xF2A3EBAD;
inline constexpr std::uint32_t OSS_TRAP_DUMP_END = 0x0E0DDEAD;
inline constexpr char OSS_TRAP_ENV_MARKER[] = "**L*E*R*M**";
inline constexpr std::uint32_t OSS_TRAP_ENV_MARKER_LENGTH = 11;

// Local time as Windows' SYSTEMTIME holds it (16 bytes).
struct OSSTrapTime {
  std::uint16_t year;
  std::uint16_t month;      // 1..12
  std::uint16_t dayOfWeek;  // 0 = Sunday
  std::uint16_t day;
  std::uint16_t hour;
  std::uint16_t minute;
  std::uint16_t second;
  std::uint16_t milliseconds;
};
static_assert(sizeof(OSSTrapTime) == 16);

struct OSSTrapHeader {
  char eyeCatcher[8];                    // "*TPHDR64"
  std::uint32_t processId;
  std::uint32_t threadId;                // the kernel's thread id of the trapped thread
  std::uint64_t savedStackAddress;       // where the saved stack bytes were read
  OSSTrapTime localTime;                 // at initialize
  std::uint32_t flags;                   // OSS_TRAP_HAS_... and friends
  std::uint16_t reserved1;
  std::uint16_t moduleCount;
  char executablePath[OSS_TRAP_PATH_SIZE];  // zero-padded; a longer path keeps its last 259 characters
  // The dump flags of the sections that follow the header in the same dump call (and of the call
  // that rewrote it after the module records): a reader knows the sections without guessing.
  // This platform's addition, in bytes the Windows file leaves reserved.
  std::uint32_t sections;
  std::uint8_t reserved2[76];
  std::uint16_t savedStackCount;         // 0..64
  std::uint16_t reserved3;
};
static_assert(sizeof(OSSTrapHeader) == 392);
static_assert(offsetof(OSSTrapHeader, processId) == 8);
static_assert(offsetof(OSSTrapHeader, threadId) == 12);
static_assert(offsetof(OSSTrapHeader, savedStackAddress) == 16);
static_assert(offsetof(OSSTrapHeader, localTime) == 24);
static_assert(offsetof(OSSTrapHeader, flags) == 40);
static_assert(offsetof(OSSTrapHeader, reserved1) == 44);
static_assert(offsetof(OSSTrapHeader, moduleCount) == 46);
static_assert(offsetof(OSSTrapHeader, executablePath) == 48);
static_assert(offsetof(OSSTrapHeader, sections) == 308);
static_assert(offsetof(OSSTrapHeader, reserved2) == 312);
static_assert(offsetof(OSSTrapHeader, savedStackCount) == 388);
static_assert(offsetof(OSSTrapHeader, reserved3) == 390);

// In place of SYSTEM_INFO: the fields keep their Windows meaning at this platform's width.
// architecture 9 (AMD64), processorType 8664; the address range is the user address space.
struct OSSTrapSystemInfo {
  std::uint16_t architecture;
  std::uint16_t reserved;
  std::uint32_t pageSize;
  std::uint64_t minimumAddress;
  std::uint64_t maximumAddress;
  std::uint64_t activeProcessorMask;
  std::uint32_t processorCount;
  std::uint32_t processorType;
  std::uint32_t allocationGranularity;
  std::uint16_t processorLevel;
  std::uint16_t processorRevision;
};
static_assert(sizeof(OSSTrapSystemInfo) == 48);
static_assert(offsetof(OSSTrapSystemInfo, pageSize) == 4);
static_assert(offsetof(OSSTrapSystemInfo, minimumAddress) == 8);
static_assert(offsetof(OSSTrapSystemInfo, maximumAddress) == 16);
static_assert(offsetof(OSSTrapSystemInfo, activeProcessorMask) == 24);
static_assert(offsetof(OSSTrapSystemInfo, processorCount) == 32);
static_assert(offsetof(OSSTrapSystemInfo, processorType) == 36);
static_assert(offsetof(OSSTrapSystemInfo, allocationGranularity) == 40);
static_assert(offsetof(OSSTrapSystemInfo, processorLevel) == 44);
static_assert(offsetof(OSSTrapSystemInfo, processorRevision) == 46);

// The platform's Windows version record as the platform layer answers it (the layout of
// OSVERSIONINFOEXA), taken when the trap writer is prepared: it comes from the registry, which a
// signal handler may not read.
struct OSSTrapVersionRecord {
  std::uint32_t size;  // 156
  std::uint32_t majorVersion;
  std::uint32_t minorVersion;
  std::uint32_t buildNumber;
  std::uint32_t platformId;
  char servicePack[128];
  std::uint16_t servicePackMajor;
  std::uint16_t servicePackMinor;
  std::uint16_t suiteMask;
  std::uint8_t productType;
  std::uint8_t reserved;
};
static_assert(sizeof(OSSTrapVersionRecord) == 156);
static_assert(offsetof(OSSTrapVersionRecord, servicePack) == 20);
static_assert(offsetof(OSSTrapVersionRecord, servicePackMajor) == 148);
static_assert(offsetof(OSSTrapVersionRecord, suiteMask) == 152);
static_assert(offsetof(OSSTrapVersionRecord, productType) == 154);

// In place of MEMORYSTATUSEX, from sysinfo(2) (a system call, safe in a signal handler): physical
// memory is the RAM, the "page file" is RAM plus swap (what Windows calls the commit limit), the
// virtual range is the user address space; availableVirtual and availableExtendedVirtual are 0
// (counting free address space means walking the mappings, which the memory dump does).
struct OSSTrapMemoryStatus {
  std::uint32_t length;  // 64
  std::uint32_t memoryLoad;  // percent of RAM in use
  std::uint64_t totalPhysical;
  std::uint64_t availablePhysical;
  std::uint64_t totalPageFile;
  std::uint64_t availablePageFile;
  std::uint64_t totalVirtual;
  std::uint64_t availableVirtual;
  std::uint64_t availableExtendedVirtual;
};
static_assert(sizeof(OSSTrapMemoryStatus) == 64);
static_assert(offsetof(OSSTrapMemoryStatus, totalPhysical) == 8);
static_assert(offsetof(OSSTrapMemoryStatus, availableExtendedVirtual) == 56);

// In place of the exception record: the signal as siginfo_t gives it. senderProcessId and
// senderUserId are those of a process that sent the signal (si_code SI_USER, SI_QUEUE or
// SI_TKILL), 0 otherwise; faultAddress is si_addr for SIGSEGV, SIGBUS, SIGFPE and SIGILL, 0
// otherwise.
struct OSSTrapSignalInfo {
  std::uint32_t signal;
  std::int32_t code;
  std::uint64_t faultAddress;
  std::uint32_t senderProcessId;
  std::uint32_t senderUserId;
  std::int32_t errorNumber;  // si_errno
  std::uint32_t reserved;
};
static_assert(sizeof(OSSTrapSignalInfo) == 32);
static_assert(offsetof(OSSTrapSignalInfo, faultAddress) == 8);
static_assert(offsetof(OSSTrapSignalInfo, senderProcessId) == 16);
static_assert(offsetof(OSSTrapSignalInfo, senderUserId) == 20);
static_assert(offsetof(OSSTrapSignalInfo, errorNumber) == 24);

// In place of CONTEXT: the x86-64 general registers of the signal's ucontext. contextFlags has
// OSS_TRAP_CONTEXT_CONTROL when rip, rsp and rbp are those of the trapped code (always, for a
// context the kernel gave a signal handler).
inline constexpr std::uint32_t OSS_TRAP_CONTEXT_CONTROL = 0x1;
inline constexpr std::uint32_t OSS_TRAP_CONTEXT_INTEGER = 0x2;
struct OSSTrapRegisters {
  std::uint32_t contextFlags;
  std::uint32_t reserved;
  std::uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
  std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  std::uint64_t rip, eflags;
  std::uint64_t segments;  // cs, gs, fs and ss, 16 bits each (the kernel's CSGSFS word)
  std::uint64_t errorCode, trapNumber, oldMask, cr2;
};
static_assert(sizeof(OSSTrapRegisters) == 192);
static_assert(offsetof(OSSTrapRegisters, rax) == 8);
static_assert(offsetof(OSSTrapRegisters, rsp) == 64);
static_assert(offsetof(OSSTrapRegisters, r8) == 72);
static_assert(offsetof(OSSTrapRegisters, rip) == 136);
static_assert(offsetof(OSSTrapRegisters, eflags) == 144);
static_assert(offsetof(OSSTrapRegisters, segments) == 152);
static_assert(offsetof(OSSTrapRegisters, cr2) == 184);

// One loaded object (the executable, each shared library, the vDSO). base and end span its
// mappings; the GNU build id stands in for the image time stamp: it names the exact file the
// process ran, so the tool can tell whether the file on this machine is that one.
struct OSSTrapModule {
  char path[OSS_TRAP_MODULE_PATH_SIZE];  // zero-padded; a longer path keeps its last 260 characters
  std::uint8_t reserved1[7];
  std::uint32_t reserved2;               // aligns the addresses
  std::uint64_t exportAddress;           // sqlzThisIsATarnLibrary, 0 when the object has none
  std::uint64_t base;
  std::uint64_t end;                     // base + size
  std::uint32_t buildIdLength;           // 0..32; 0 when the object has none
  std::uint32_t reserved3;
  std::uint8_t buildId[OSS_TRAP_BUILD_ID_MAX];
};
static_assert(sizeof(OSSTrapModule) == 336);
static_assert(offsetof(OSSTrapModule, reserved1) == 261);
static_assert(offsetof(OSSTrapModule, exportAddress) == 272);
static_assert(offsetof(OSSTrapModule, base) == 280);
static_assert(offsetof(OSSTrapModule, end) == 288);
static_assert(offsetof(OSSTrapModule, buildIdLength) == 296);
static_assert(offsetof(OSSTrapModule, buildId) == 304);

// The symbol layer's version (API_VERSION's layout).
struct OSSTrapSymbolVersion {
  std::uint16_t major;
  std::uint16_t minor;
  std::uint16_t revision;
  std::uint16_t reserved;
};
static_assert(sizeof(OSSTrapSymbolVersion) == 8);

// One frame of the walk, in place of STACKFRAME64. instruction is where the frame executes: the
// trapped instruction itself when flags has OSS_TRAP_FRAME_EXACT (frame 0, or a frame a signal
// interrupted), else a return address (look up the byte before it to find the call). returnAddress
// is the next frame's instruction, 0 in the outermost frame, OSS_TRAP_FRAME_WALK_FAILED in the last
// record of a walk that stopped early (a damaged stack, or the frame limit); stackAddress is the
// frame's stack pointer.
inline constexpr std::uint32_t OSS_TRAP_FRAME_EXACT = 0x1;
struct OSSTrapFrame {
  std::uint64_t instruction;
  std::uint64_t returnAddress;
  std::uint64_t stackAddress;
  std::uint32_t flags;
  std::uint32_t reserved;
};
static_assert(sizeof(OSSTrapFrame) == 32);
static_assert(offsetof(OSSTrapFrame, returnAddress) == 8);
static_assert(offsetof(OSSTrapFrame, stackAddress) == 16);
static_assert(offsetof(OSSTrapFrame, flags) == 24);

// Raw stack: at most this many words after the u32 count (1 MiB), whatever the frames cover.
inline constexpr std::uint32_t OSS_TRAP_RAW_STACK_MAX_WORDS = 131072;
// At most this many frames are walked.
inline constexpr std::uint32_t OSS_TRAP_MAX_FRAMES = 256;
