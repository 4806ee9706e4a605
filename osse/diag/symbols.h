// The symbol layer and stack walking of the services library.
//
// Three uses share this unit, and they differ in what they may do:
//
//   - The crash handler (osse/diag/traphandler.*) runs in a signal handler of a thread that may
//     have died anywhere, holding any lock. It calls only the functions marked SIGNAL-SAFE below:
//     they take no lock, use no heap and no stdio, and read the process's memory only after the
//     kernel said it may be read, so a corrupted stack or a bogus context ends the walk instead of
//     faulting again.
//   - A live process asks for names of its own addresses (ossSymbolNameForAddress and the ossSym*
//     functions). These open a symbol session over the process's loaded modules (elfutils' libdw:
//     symbol tables, DWARF line tables) and are serialised, each function by its own mutex, because
//     a libdw session is not safe for several threads at once.
//   - The trap file reader (tools/tarntrap) symbolises addresses of a process that is gone, from
//     the module records of its trap file and the files on this machine (ossSymbolizeOffline).
//
// What the functions of the symbol layer mean on this platform:
//   - "Loading the symbol library" (ossLoadSymDLL) creates the layer's mutexes and opens the libdw
//     session object, once per process; ossFreeSymDLL and ossSymCleanup leave both in place until
//     the library unloads (a second user of the session may still need it).
//   - ossSymInitialize reports the process's loaded modules into the session (the first call in
//     the process only; later calls count and answer FALSE).
//   - The symbol search path is libdw's debug-information path: directories, ':'-separated, where
//     separate debug files are looked for ("-" first: no CRC check; ".debug" is relative to the
//     module's directory; /usr/lib/debug covers the distribution's debug packages).
//   - A module's image time stamp is its GNU build id (the NT_GNU_BUILD_ID note): the one value
//     that tells whether a file on disk is the one that was loaded.
//   - The machine type of ossStackWalk is OSS_IMAGE_FILE_MACHINE_AMD64; the context is the
//     thread's ucontext_t (a signal handler's third argument, or getcontext's), which the walk
//     updates to the caller's registers at each step, as the context of the Windows walk is.
//   - Results keep the symbol library's types: an int that is TRUE (1) or FALSE (0), the last
//     error of the platform layer (platform/winerror.h) set on failure, 32-bit counts and options.
//   - A process is named by its process id: 0 or the own id; another process's id is refused
//     with ERROR_INVALID_PARAMETER (this layer reads only its own address space).
//
// Module enumeration in a signal handler. dl_iterate_phdr takes the dynamic loader's lock, which
// a thread that crashed inside dlopen or in another thread's dlclose may hold. The signal-safe
// enumeration therefore reads /proc/self/maps with raw open/read/close into a buffer on the stack
// and parses each module's ELF headers, build-id note and dynamic symbol table in memory, every
// read checked by the kernel first. It is always current (a library loaded after the handler was
// installed is listed) and needs no preparation; it costs one read of the maps file, and gives no
// modules where /proc is not mounted. The stack walk itself (libunwind) finds the unwind tables of
// a frame through dl_iterate_phdr: glibc's loader lock is recursive, so a thread that crashed
// inside the loader can still walk; a crash while another thread loads a library waits for that
// load to finish.
//
// Stack needs: the signal-safe calls put a few kilobytes (an unwind cursor, one line of the maps
// file, a path) on the stack they run on; an alternate signal stack of 64 KiB is ample.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <string>


// ---------------------------------------------------------------------------------------------
// Signal-safe stack walk and module list
// ---------------------------------------------------------------------------------------------

// One frame found by the walk.
struct OSSStackFrameInfo {
  std::uint64_t instruction;   // frame 0: the context's instruction pointer; later: return address
  std::uint64_t stackPointer;  // the frame's stack pointer (its canonical frame address - 8 for
                               // frames past the first: where the return address lies)
  std::uint32_t flags;         // OSS_FRAME_* below
  std::uint32_t reserved;
};
static_assert(sizeof(OSSStackFrameInfo) == 24);

// The frame's instruction is where execution stood (the context's own, or a frame interrupted by
// a signal), not a return address: look it up as it is, not as the address before it.
inline constexpr std::uint32_t OSS_FRAME_EXACT = 0x1;

// How a walk ended.
enum class OSSStackWalkEnd : std::uint32_t {
  Outermost,   // the outermost frame was reached (a return address of 0, or no caller)
  Full,        // the array was full
  Failed,      // a frame could not be unwound (no unwind information, unreadable or implausible
               // stack): the frames before it are good
};

// SIGNAL-SAFE. Walks the stack described by context (a signal handler's ucontext, or null for
// the calling thread at the point of the call) into frames (capacity entries): frames[0] is the
// context's instruction and stack pointer, then the callers (with a null context frames[0] is the
// return address into the caller of this function). Returns the number of frames filled;
// end (may be null) tells why the walk stopped. Never faults: a bogus instruction or stack pointer,
// a loop or a stack that grows the wrong way ends the walk with Failed after at most capacity
// frames.
std::size_t ossStackWalkFromContext(const ucontext_t* context, OSSStackFrameInfo* frames, std::size_t capacity,
                                    OSSStackWalkEnd* end = nullptr) noexcept;

// SIGNAL-SAFE. Copies size bytes at address into buffer when the kernel says they may be read;
// false (nothing copied) when not, or for address 0. The walks and the module list read through it.
bool ossSymReadMemory(std::uint64_t address, void* buffer, std::size_t size) noexcept;

inline constexpr std::size_t OSS_SYM_PATH_SIZE = 4096;   // a module path with its terminator
inline constexpr std::size_t OSS_SYM_BUILD_ID_SIZE = 32; // longest build id kept (SHA-1 gives 20)

// One loaded module (the program or a shared object) as the signal-safe enumeration sees it.
struct OSSModuleInfo {
  char path[OSS_SYM_PATH_SIZE];     // the file the module was mapped from, terminated; a path the
                                    // kernel reports as deleted keeps its " (deleted)"
  std::uint64_t base;               // start of its mapping at file offset 0 (its ELF header)
  std::uint64_t end;                // end of its last file mapping
  std::uint64_t exportAddress;      // address of its export sqlzThisIsATarnLibrary, 0 when absent
  std::uint8_t buildId[OSS_SYM_BUILD_ID_SIZE];
  std::uint32_t buildIdLength;      // 0 when the module has no build id note
  std::uint32_t reserved;
};

// SIGNAL-SAFE. Lists the loaded ELF modules (mappings of a file at offset 0 that start with an ELF
// header and have executable code) into modules (capacity entries) in address order. Returns the
// number of modules found, which may exceed capacity (only capacity entries are filled); 0 when
// /proc/self/maps cannot be read.
std::size_t ossEnumerateModulesSafe(OSSModuleInfo* modules, std::size_t capacity) noexcept;

// ---------------------------------------------------------------------------------------------
// Offline symboliser (not signal-safe; the trap file reader and the live name lookup)
// ---------------------------------------------------------------------------------------------

struct OSSSymbolizedFrame {
  std::string function;        // demangled name; empty when no symbol covers the address
  std::uint64_t offset = 0;    // of the address from the function's start
  std::string file;            // source file; empty without line information
  std::uint32_t line = 0;
  bool found = false;          // function is set
  bool fileMissing = false;    // the module file could not be opened or is no ELF file
  bool buildIdMismatch = false; // the file on this machine has another build id than recorded
};

// Symbolises relativeAddress (= run-time address - OSSModuleInfo::base) of the module file
// modulePath, whose build id at run time was buildId (buildIdLength 0: not checked). For a return
// address pass the address - 1, so that the line is the call's. The file's symbol table and DWARF
// (or its separate debug file under the search path) answer even on a build-id mismatch, which out
// reports so that the reader can say the answer may be wrong. Returns out->found; false also for a
// null argument. Several threads may call it; results of one module file are kept while the
// process runs (keyed by path, reopened when the file changes).
bool ossSymbolizeOffline(const char* modulePath, const std::uint8_t* buildId, std::size_t buildIdLength,
                         std::uint64_t relativeAddress, OSSSymbolizedFrame* out) noexcept;

// ---------------------------------------------------------------------------------------------
// Stack functions of the live process
// ---------------------------------------------------------------------------------------------

// Zeroes the array, then stores the return addresses of the calling thread, skipping the first
// skip of them: the first address is where the caller of ossWalkStackCollect will return to. A
// return address below 4096, or a frame that does not lie above the one before, ends the walk.
// Returns the number stored. A crash handler uses ossStackWalkFromContext, which starts from the
// signal's context.
std::uint32_t ossWalkStackCollect(std::uint32_t skip, std::uintptr_t* array, std::uint32_t length) noexcept;

// The name of the symbol that holds address (demangled, at most size - 1 characters, always
// terminated when size > 0), or "0x%08X" of the address when none is found, or "?unknown" for
// address 0. displacement (may be null) gets the address's offset from the symbol, 0 when none was
// found. Opens the symbol session on first use.
void ossSymbolNameForAddress(std::uint64_t address, char* buffer, std::uint32_t size,
                             std::uint64_t* displacement) noexcept;

// ---------------------------------------------------------------------------------------------
// The symbol layer: one function per symbol-library function, each under its own mutex
// ---------------------------------------------------------------------------------------------

using OSSSymProcess = std::uint32_t;  // process id; 0 = the own process

// Options (ossSymSetOptions): the symbol library's option bits that this layer honours.
inline constexpr std::uint32_t OSS_SYMOPT_UNDNAME = 0x00000002;     // names demangled (default on)
inline constexpr std::uint32_t OSS_SYMOPT_LOAD_LINES = 0x00000010;  // file and line looked up (default on)

inline constexpr std::uint32_t OSS_IMAGE_FILE_MACHINE_AMD64 = 0x8664;

// Creates the layer's mutexes and opens the symbol session, once per process; TRUE when the
// layer is usable. holdLatch: the start-up of the library passes false, trap files true; the
// creation runs under its own once-only guard either way.
int ossLoadSymDLL(bool holdLatch) noexcept;
// Does nothing; 0. The mutexes and the session live until the library unloads.
int ossFreeSymDLL() noexcept;

// Reports the loaded modules into the session on the first call in the process (invadeProcess
// FALSE reports none: modules come in by ossSymLoadModule) and sets the search path when given;
// returns TRUE. Every later call only counts and returns FALSE.
int ossSymInitialize(OSSSymProcess process, const char* searchPath, int invadeProcess) noexcept;
// Does nothing; 0.
int ossSymCleanup(OSSSymProcess process) noexcept;
// Sets the options; returns them.
std::uint32_t ossSymSetOptions(std::uint32_t options) noexcept;
std::uint32_t ossSymGetOptions() noexcept;
// The debug-information search path (see above). A null path restores the default. Set: FALSE
// with ERROR_INVALID_PARAMETER for a path longer than OSS_SYM_PATH_SIZE - 1. Get: FALSE with
// ERROR_INSUFFICIENT_BUFFER (nothing copied but an empty string) when it does not fit.
int ossSymSetSearchPath(OSSSymProcess process, const char* searchPath) noexcept;
int ossSymGetSearchPath(OSSSymProcess process, char* searchPath, std::uint32_t size) noexcept;

// Reports the ELF file imageName, loaded at baseOfDll (the start of its mapping at offset 0),
// into the session; moduleName, file and sizeOfDll are not needed here (may be null or 0).
// Returns the base, or 0 with the last error set (ERROR_FILE_NOT_FOUND, ERROR_BAD_EXE_FORMAT). A
// module already in the session at that base answers its base.
std::uint64_t ossSymLoadModule(OSSSymProcess process, void* file, const char* imageName, const char* moduleName,
                               std::uint64_t baseOfDll, std::uint32_t sizeOfDll) noexcept;
// Takes the module at baseOfDll out of the session; FALSE with ERROR_MOD_NOT_FOUND when none.
int ossSymUnloadModule(OSSSymProcess process, std::uint64_t baseOfDll) noexcept;
// The base of the session's module that holds address, 0 (ERROR_MOD_NOT_FOUND) when none.
std::uint64_t ossSymGetModuleBase(OSSSymProcess process, std::uint64_t address) noexcept;

// What the session knows about one module.
struct OSSSymModuleInfo {
  std::uint32_t sizeOfStruct;               // set by the caller: sizeof(OSSSymModuleInfo)
  std::uint64_t baseOfImage;
  std::uint64_t imageSize;
  std::uint8_t buildId[OSS_SYM_BUILD_ID_SIZE];  // in place of the image time stamp
  std::uint32_t buildIdLength;
  std::uint32_t symType;                    // OSS_SYM_* below
  char moduleName[64];              // the file's base name, cut to fit
  char imageName[OSS_SYM_PATH_SIZE];
};
inline constexpr std::uint32_t OSS_SYM_NONE = 0;     // no symbols
inline constexpr std::uint32_t OSS_SYM_EXPORT = 4;   // the dynamic symbol table only
inline constexpr std::uint32_t OSS_SYM_DWARF = 9;    // a full symbol table with DWARF lines

// FALSE with ERROR_INVALID_PARAMETER for a null info or a wrong sizeOfStruct, ERROR_MOD_NOT_FOUND
// when no module holds address.
int ossSymGetModuleInfo(OSSSymProcess process, std::uint64_t address, OSSSymModuleInfo* info) noexcept;

// A symbol found by address. The caller provides maxNameLength characters at name (the structure
// is followed by the rest of the name's room, as the symbol library's own record is).
struct OSSSymSymbol {
  std::uint32_t sizeOfStruct;               // sizeof(OSSSymSymbol)
  std::uint64_t address;            // start of the symbol
  std::uint32_t size;
  std::uint32_t flags;
  std::uint32_t maxNameLength;              // characters at name, the terminator included
  char name[1];
};
// The symbol that holds address; name demangled under OSS_SYMOPT_UNDNAME, cut to maxNameLength -
// 1 characters. FALSE with ERROR_MOD_NOT_FOUND / ERROR_INVALID_ADDRESS when none.
int ossSymGetSymFromAddr(OSSSymProcess process, std::uint64_t address, std::uint64_t* displacement,
                          OSSSymSymbol* symbol) noexcept;

// Source file and line of an address (OSS_SYMOPT_LOAD_LINES), this platform's addition: the
// trap tool and the tests ask it of the live process.
struct OSSSymLine {
  std::uint32_t sizeOfStruct;
  std::uint32_t lineNumber;
  std::uint64_t address;            // first address of the line
  char fileName[OSS_SYM_PATH_SIZE];
};
int ossSymGetLineFromAddr(OSSSymProcess process, std::uint64_t address, std::uint32_t* displacement,
                           OSSSymLine* line) noexcept;

// The function table entry of an address: the range of the function that holds it and where its
// unwind information lies (libunwind's procedure information). Points to storage of the calling
// thread, valid until its next call; null when the address has no unwind information and no
// registered function-entry callback answers it.
struct OSSSymFunctionEntry {
  std::uint64_t beginAddress;
  std::uint64_t endAddress;
  std::uint64_t unwindInfo;         // address of the frame description, 0 when unknown
};
const OSSSymFunctionEntry* ossSymFunctionTableAccess(OSSSymProcess process, std::uint64_t address) noexcept;

// Callbacks. The layer's callback is called with OSS_CBA_READ_MEMORY by ossStackWalk for every
// read of stack memory when no read routine is passed to it; data points to an
// OSSSymReadMemory. A callback returns TRUE when it handled the action.
inline constexpr std::uint32_t OSS_CBA_READ_MEMORY = 0x00000010;
struct OSSSymReadMemory {
  std::uint64_t address;
  void* buffer;
  std::uint32_t bytes;
  std::uint32_t* bytesRead;
};
using OSSSymRegisteredCallback = int (*)(OSSSymProcess process, std::uint32_t action, std::uint64_t data,
                                         std::uint64_t userContext);
int ossSymRegisterCallback(OSSSymProcess process, OSSSymRegisteredCallback callback,
                            std::uint64_t userContext) noexcept;
// A function-entry callback: asked by ossSymFunctionTableAccess for addresses without unwind
// information (generated code); fills entry and returns TRUE when it knows the address.
using OSSSymFunctionEntryCallback = int (*)(OSSSymProcess process, std::uint64_t address,
                                             OSSSymFunctionEntry* entry, std::uint64_t userContext);
int ossSymRegisterStackWalkCallback(OSSSymProcess process, OSSSymFunctionEntryCallback callback,
                                     std::uint64_t userContext) noexcept;

// One frame of ossStackWalk, advanced by each call.
struct OSSStackFrame64 {
  std::uint64_t addrPC;             // the frame's instruction
  std::uint64_t addrReturn;         // where it returns to; 0 at the outermost frame
  std::uint64_t addrFrame;          // its canonical frame address
  std::uint64_t addrStack;          // its stack pointer
  std::uint64_t funcTableEntry;     // start of its function, 0 when unknown
  std::uint64_t params[4];          // the first four argument registers at entry, when known (0)
  int farFrame;
  int isVirtual;
  std::uint64_t reserved[3];        // [0]: frames returned so far; zero it before the first call
};

using OSSReadMemoryRoutine = int (*)(OSSSymProcess process, std::uint64_t address, void* buffer, std::uint32_t size,
                                      std::uint32_t* bytesRead);
using OSSFunctionTableAccessRoutine = const OSSSymFunctionEntry* (*)(OSSSymProcess process, std::uint64_t address);
using OSSGetModuleBaseRoutine = std::uint64_t (*)(OSSSymProcess process, std::uint64_t address);
using OSSTranslateAddressRoutine = std::uint64_t (*)(OSSSymProcess process, std::uint32_t thread,
                                                     std::uint64_t address);

// One step of a stack walk over context (a ucontext_t of the thread to walk, updated to the
// caller's registers at each step). The first call (frame->reserved[0] == 0) returns the frame of
// the context itself; each later call the next caller. FALSE when no further frame exists or the
// step fails. readMemory reads the stack (null: the registered callback's OSS_CBA_READ_MEMORY, or
// else a read the kernel checks first); functionTableAccess and getModuleBase may be null (the
// layer's own); translateAddress must be null. machineType must be OSS_IMAGE_FILE_MACHINE_AMD64.
int ossStackWalk(std::uint32_t machineType, OSSSymProcess process, std::uint32_t thread, OSSStackFrame64* frame,
                  void* context, OSSReadMemoryRoutine readMemory, OSSFunctionTableAccessRoutine functionTableAccess,
                  OSSGetModuleBaseRoutine getModuleBase, OSSTranslateAddressRoutine translateAddress) noexcept;

// Calls callback for each module of the process (dl_iterate_phdr): its path, base and size; the
// enumeration stops when the callback returns FALSE. Not signal-safe (ossEnumerateModulesSafe is).
using OSSEnumerateModulesCallback = int (*)(const char* moduleName, std::uint64_t moduleBase, std::uint32_t moduleSize,
                                             void* userContext);
int ossEnumerateLoadedModules(OSSSymProcess process, OSSEnumerateModulesCallback callback, void* userContext) noexcept;

// The demangled form of a C++ (Itanium ABI) name, cut to fit; a name that is no mangled name is
// copied as it stands. Returns the length written, 0 for a null argument or size 0.
std::uint32_t ossUnDecorateSymbolName(const char* name, char* outputString, std::uint32_t maxStringLength, std::uint32_t flags) noexcept;

// The ELF header of the module loaded at base (in place of the NT headers); null when base holds
// no readable ELF header.
const void* ossImageNtHeader(const void* base) noexcept;

// The version of the symbol library (libdw's, major.minor) in place of the image-help version.
struct OSSApiVersion {
  std::uint16_t majorVersion;
  std::uint16_t minorVersion;
  std::uint16_t revision;
  std::uint16_t reserved;
};
static_assert(sizeof(OSSApiVersion) == 8);
// Null only when the symbol session cannot be opened.
const OSSApiVersion* ossImagehlpApiVersion() noexcept;
// Takes the caller's version and answers the library's, as ossImagehlpApiVersion.
const OSSApiVersion* ossImagehlpApiVersionEx(const OSSApiVersion* appVersion) noexcept;
// The build id of the module loaded at base into buildId (OSS_SYM_BUILD_ID_SIZE bytes); returns
// its length, 0 when there is none (in place of the image time stamp).
std::uint32_t ossGetTimestampForLoadedLibrary(const void* base, std::uint8_t* buildId) noexcept;
