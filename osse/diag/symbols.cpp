// The symbol layer over elfutils' libdw: the live session of the ossSym* functions, the name of an
// address, the step-wise stack walk, the module enumeration, and the offline symboliser of the
// trap file reader.
//
// Locking. Every ossSym* function waits for a mutex of its own, as the layer always did. That
// alone would let two different functions (a lookup and a module load, say) work on the one
// libdw session at the same time, and a session is not safe for that: its modules, symbol
// tables and line tables are read in lazily by whichever call needs them first. So every call
// that touches the session also holds the session's lock, taken after the function's own mutex
// and never the other way round. The offline symboliser keeps its own sessions (one per module
// file) under a lock of its own, so the trap reader never waits for the live session.
//
// ossImageNtHeader and ossGetTimestampForLoadedLibrary (stackwalk.cpp) read only the module's
// memory, each read checked by the kernel, and share no state: they take no mutex, so that the
// crash handler may call them too.
//
// The mutexes are static objects: they exist from the library's load to its unload, so
// "creating" them in ossLoadSymDLL cannot race with a first use, and the function that shares
// ossSymInitialize's mutex (ossSymCleanup) needs no special slot at unload.
#define UNW_LOCAL_ONLY
#include "osse/diag/symbols.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <libunwind.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/module.h"
#include "platform/winerror.h"

namespace {

using tarn::platform::SetLastError;
constexpr int TRUE_ = 1;
constexpr int FALSE_ = 0;

// The mutex of each wrapped function (cleanup shares initialisation's).
enum Slot {
  kInitialize, kSetOptions, kGetOptions, kSetSearchPath, kGetSearchPath, kLoadModule, kUnloadModule,
  kGetModuleBase, kGetModuleInfo, kGetSymFromAddr, kGetLineFromAddr, kFunctionTableAccess, kRegisterCallback,
  kRegisterStackWalkCallback, kStackWalk, kEnumerateLoadedModules, kUnDecorate, kApiVersion, kApiVersionEx,
  kSlotCount
};
std::mutex g_slots[kSlotCount];

// Runs body under the slot's mutex; the last error the body set survives the release.
template <typename Body>
auto serialised(Slot slot, Body body) noexcept -> decltype(body()) {
  try {
    std::lock_guard<std::mutex> guard(g_slots[slot]);
    return body();
  } catch (...) {
    SetLastError(tarn::platform::ERROR_NOT_ENOUGH_MEMORY);
    return decltype(body())();
  }
}

constexpr char kDefaultSearchPath[] = "-:.debug:/usr/lib/debug";

// The live session over the own process.
struct Session {
  std::mutex lock;
  Dwfl* dwfl = nullptr;
  Dwfl_Callbacks callbacks {};
  char* debugPath = nullptr;  // what callbacks.debuginfo_path points at
  std::string debugPathText = kDefaultSearchPath;
  bool invaded = false;
  std::uint32_t initializeCalls = 0;
  std::uint32_t options = OSS_SYMOPT_UNDNAME | OSS_SYMOPT_LOAD_LINES;
  OSSApiVersion version {};
};

// Never destroyed: a thread may still look a name up while the process exits.
Session& session() {
  static Session* const instance = new Session;
  return *instance;
}

std::once_flag g_loadOnce;

// Callbacks registered by the caller, under a lock of their own (the walk reads them).
struct Registered {
  std::mutex lock;
  OSSSymRegisteredCallback callback = nullptr;
  std::uint64_t callbackContext = 0;
  OSSSymFunctionEntryCallback entryCallback = nullptr;
  std::uint64_t entryContext = 0;
};
Registered& registered() {
  static Registered* const instance = new Registered;
  return *instance;
}

// A registered callback with its context, read together.
template <typename Callback>
std::pair<Callback, std::uint64_t> registeredPair(Callback Registered::*callback, std::uint64_t Registered::*context) {
  Registered& r = registered();
  std::lock_guard<std::mutex> guard(r.lock);
  return {r.*callback, r.*context};
}

bool ownProcess(OSSSymProcess process) {
  if (process == 0 || process == static_cast<OSSSymProcess>(::getpid())) return true;
  SetLastError(tarn::platform::ERROR_INVALID_PARAMETER);
  return false;
}

// Copies text into buffer (size characters with the terminator), cut to fit.
void copyCut(const char* text, char* buffer, std::size_t size) {
  if (size == 0) return;
  const std::size_t length = std::min(std::strlen(text), size - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = 0;
}

// The demangled form of a name, or the name itself.
std::string demangled(const char* name) {
  int status = -1;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && text != nullptr ? text : name;
  std::free(text);
  return result;
}

bool openSession() {
  std::call_once(g_loadOnce, [] {
    Session& s = session();
    s.debugPath = s.debugPathText.data();
    s.callbacks.find_elf = dwfl_linux_proc_find_elf;
    s.callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    s.callbacks.debuginfo_path = &s.debugPath;
    s.dwfl = dwfl_begin(&s.callbacks);
    if (s.dwfl != nullptr) {
      unsigned major = 0, minor = 0;
      if (const char* text = dwfl_version(s.dwfl)) std::sscanf(text, "%u.%u", &major, &minor);
      s.version = {static_cast<std::uint16_t>(major), static_cast<std::uint16_t>(minor), 0, 0};
    }
  });
  return session().dwfl != nullptr;
}

// Reports (again) the modules mapped into the process; modules already known stay.
void reportProcess(Session& s) {
  dwfl_report_begin_add(s.dwfl);
  dwfl_linux_proc_report(s.dwfl, ::getpid());
  dwfl_report_end(s.dwfl, nullptr, nullptr);
  s.invaded = true;
}

// The module that holds address; a process whose modules were reported looks again at its
// mappings once (a library loaded since).
Dwfl_Module* moduleAt(Session& s, std::uint64_t address) {
  Dwfl_Module* module = dwfl_addrmodule(s.dwfl, address);
  if (module == nullptr && s.invaded) {
    reportProcess(s);
    module = dwfl_addrmodule(s.dwfl, address);
  }
  return module;
}

std::uint64_t moduleStart(Dwfl_Module* module) {
  Dwarf_Addr start = 0;
  dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
  return start;
}

// The session, opened, with the process's modules reported (for the lookups of the live process
// that do not go through ossSymInitialize).
Session* invadedSession() {
  if (!openSession()) return nullptr;
  Session& s = session();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.invaded) reportProcess(s);
  return &s;
}

// Symbol and displacement of an address in a module (the name as the symbol table has it).
const char* symbolOf(Dwfl_Module* module, std::uint64_t address, GElf_Off* offset, GElf_Sym* symbol) {
  return dwfl_module_addrinfo(module, address, offset, symbol, nullptr, nullptr, nullptr);
}

// Source file and line of an address in a module; null without line information.
const char* lineOf(Dwfl_Module* module, std::uint64_t address, int* line, Dwarf_Addr* lineAddress) {
  Dwfl_Line* found = dwfl_module_getsrc(module, address);
  if (found == nullptr) return nullptr;
  return dwfl_lineinfo(found, lineAddress, line, nullptr, nullptr, nullptr);
}

// The common frame of the calls that look at the session's module holding an address: the
// function's mutex, the process check, the arguments, the session lock, the module (found or
// ERROR_MOD_NOT_FOUND); body(session, module) answers the rest.
template <typename Result, typename Body>
Result withModuleAt(Slot slot, OSSSymProcess process, bool argumentsValid, std::uint64_t address, Body body) noexcept {
  return serialised(slot, [&]() -> Result {
    if (!ownProcess(process)) return Result();
    if (!argumentsValid || !openSession()) {
      SetLastError(tarn::platform::ERROR_INVALID_PARAMETER);
      return Result();
    }
    Session& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    Dwfl_Module* module = moduleAt(s, address);
    if (module == nullptr) {
      SetLastError(tarn::platform::ERROR_MOD_NOT_FOUND);
      return Result();
    }
    return body(s, module);
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session, options, search path
// ---------------------------------------------------------------------------------------------

int ossLoadSymDLL(bool /*holdLatch*/) noexcept {
  try {
    return openSession() ? TRUE_ : FALSE_;
  } catch (...) {
    return FALSE_;
  }
}

int ossFreeSymDLL() noexcept { return 0; }

int ossSymInitialize(OSSSymProcess process, const char* searchPath, int invadeProcess) noexcept {
  return serialised(kInitialize, [&]() -> int {
    if (!ownProcess(process)) return FALSE_;
    if (!openSession()) {
      SetLastError(tarn::platform::ERROR_NOT_ENOUGH_MEMORY);
      return FALSE_;
    }
    Session& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.initializeCalls++ > 0) return FALSE_;
    if (searchPath != nullptr && std::strlen(searchPath) < OSS_SYM_PATH_SIZE) {
      s.debugPathText = searchPath;
      s.debugPath = s.debugPathText.data();
    }
    if (invadeProcess) reportProcess(s);
    return TRUE_;
  });
}

int ossSymCleanup(OSSSymProcess /*process*/) noexcept {
  return serialised(kInitialize, [] { return 0; });
}

std::uint32_t ossSymSetOptions(std::uint32_t options) noexcept {
  return serialised(kSetOptions, [&] {
    Session& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    s.options = options;
    return options;
  });
}

std::uint32_t ossSymGetOptions() noexcept {
  return serialised(kGetOptions, [] {
    Session& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.options;
  });
}

int ossSymSetSearchPath(OSSSymProcess process, const char* searchPath) noexcept {
  return serialised(kSetSearchPath, [&]() -> int {
    if (!ownProcess(process)) return FALSE_;
    if (searchPath != nullptr && std::strlen(searchPath) >= OSS_SYM_PATH_SIZE) {
      SetLastError(tarn::platform::ERROR_INVALID_PARAMETER);
      return FALSE_;
    }
    Session& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    s.debugPathText = searchPath != nullptr ? searchPath : kDefaultSearchPath;
    s.debugPath = s.debugPathText.data();
    return TRUE_;
  });
}

int ossSymGetSearchPath(OSSSymProcess process, char* searchPath, std::uint32_t size) noexcept {
  return serialised(kGetSearchPath, [&]() -> int {
    if (!ownProcess(process)) return FALSE_;
    if (searchPath == nullptr || size == 0) {
      SetLastError(tarn::platform::ERROR_INVALID_PARAMETER);
      return FALSE_;
    }
    Session& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.debugPathText.size() >= size) {
      searchPath[0] = 0;
      SetLastError(tarn::platform::ERROR_INSUFFICIENT_BUFFER);
      return FALSE_;
    }
    std::memcpy(searchPath, s.debugPathText.c_str(), s.debugPathText.size() + 1);
    return TRUE_;
  });
}

// ---------------------------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------------------------

std::uint64_t ossSymLoadModule(OSSSymProcess process, void* /*file*/, const char* imageName,
                               const char* /*moduleName*/, std::uint64_t baseOfDll, std::uint32_t /*sizeOfDll*/) noexcept {
  return serialised(kLoadModule, [&]() -> std::uint64_t {
    if (!ownProcess(process)) return 0;
    if (imageName == nullptr || !openSession()) {
      SetLastError(tarn::platform::ERROR_INVALID_PARAMETER);
      return 0;
    }
    struct stat info;
    if (::stat(imageName, &info) != 0 || !S_ISREG(info.st_mode)) {
      SetLastError(tarn::platform::ERROR_FILE_NOT_FOUND);
      return 0;
    }
    Session& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    // Asked for a module the session has at that base already: its base.
    if (Dwfl_Module* known = dwfl_addrmodule(s.dwfl, baseOfDll); known && moduleStart(known) == baseOfDll)
      return baseOfDll;
    const char* slash = std::strrchr(imageName, '/');
    dwfl_report_begin_add(s.dwfl);
    Dwfl_Module* module = dwfl_report_elf(s.dwfl, slash ? slash + 1 : imageName, imageName, -1, baseOfDll, false);
    dwfl_report_end(s.dwfl, nullptr, nullptr);
    if (module == nullptr) {
      SetLastError(tarn::platform::ERROR_BAD_EXE_FORMAT);
      return 0;
    }
    return moduleStart(module);
  });
}

int ossSymUnloadModule(OSSSymProcess process, std::uint64_t baseOfDll) noexcept {
  return serialised(kUnloadModule, [&]() -> int {
    if (!ownProcess(process) || !openSession()) return FALSE_;
    Session& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    Dwfl_Module* target = dwfl_addrmodule(s.dwfl, baseOfDll);
    if (target == nullptr || moduleStart(target) != baseOfDll) {
      SetLastError(tarn::platform::ERROR_MOD_NOT_FOUND);
      return FALSE_;
    }
    // libdw drops the modules that a report round does not name again: name every other one.
    struct Kept {
      std::string name;
      Dwarf_Addr start, end;
    };
    std::vector<Kept> kept;
    const auto collect = [](Dwfl_Module* module, void**, const char* name, Dwarf_Addr start, void* arg) -> int {
      auto* list = static_cast<std::pair<std::vector<Kept>*, Dwfl_Module*>*>(arg);
      if (module != list->second) {
        Dwarf_Addr end = 0;
        dwfl_module_info(module, nullptr, nullptr, &end, nullptr, nullptr, nullptr, nullptr);
        list->first->push_back({name ? name : "", start, end});
      }
      return DWARF_CB_OK;
    };
    std::pair<std::vector<Kept>*, Dwfl_Module*> arg(&kept, target);
    dwfl_getmodules(s.dwfl, collect, &arg, 0);
    dwfl_report_begin(s.dwfl);
    for (const Kept& k : kept) dwfl_report_module(s.dwfl, k.name.c_str(), k.start, k.end);
    dwfl_report_end(s.dwfl, nullptr, nullptr);
    return TRUE_;
  });
}

std::uint64_t ossSymGetModuleBase(OSSSymProcess process, std::uint64_t address) noexcept {
  return withModuleAt<std::uint64_t>(kGetModuleBase, process, true, address,
                                     [](Session&, Dwfl_Module* module) { return moduleStart(module); });
}

int ossSymGetModuleInfo(OSSSymProcess process, std::uint64_t address, OSSSymModuleInfo* info) noexcept {
  const bool valid = info != nullptr && info->sizeOfStruct == sizeof(OSSSymModuleInfo);
  return withModuleAt<int>(kGetModuleInfo, process, valid, address, [&](Session&, Dwfl_Module* module) -> int {
    std::memset(reinterpret_cast<char*>(info) + sizeof info->sizeOfStruct, 0,
                sizeof *info - sizeof info->sizeOfStruct);
    GElf_Addr bias = 0;
    dwfl_module_getelf(module, &bias);  // opens the file, so that its path is known
    Dwarf_Addr start = 0, end = 0;
    const char* mainFile = nullptr;
    const char* name = dwfl_module_info(module, nullptr, &start, &end, nullptr, nullptr, &mainFile, nullptr);
    info->baseOfImage = start;
    info->imageSize = end - start;
    const unsigned char* bits = nullptr;
    GElf_Addr noteAddress = 0;
    const int length = dwfl_module_build_id(module, &bits, &noteAddress);
    if (length > 0) {
      info->buildIdLength = static_cast<std::uint32_t>(std::min<int>(length, OSS_SYM_BUILD_ID_SIZE));
      std::memcpy(info->buildId, bits, info->buildIdLength);
    }
    Dwarf_Addr dwarfBias = 0;
    if (dwfl_module_getdwarf(module, &dwarfBias) != nullptr) info->symType = OSS_SYM_DWARF;
    else if (dwfl_module_getsymtab(module) > 0) info->symType = OSS_SYM_EXPORT;
    const char* image = mainFile ? mainFile : (name ? name : "");
    const char* slash = std::strrchr(image, '/');
    copyCut(slash ? slash + 1 : image, info->moduleName, sizeof info->moduleName);
    copyCut(image, info->imageName, sizeof info->imageName);
    return TRUE_;
  });
}

// ---------------------------------------------------------------------------------------------
// Symbols and lines
// ---------------------------------------------------------------------------------------------

int ossSymGetSymFromAddr(OSSSymProcess process, std::uint64_t address, std::uint64_t* displacement,
                         OSSSymSymbol* symbol) noexcept {
  const bool valid = symbol != nullptr && symbol->maxNameLength != 0;
  return withModuleAt<int>(kGetSymFromAddr, process, valid, address, [&](Session& s, Dwfl_Module* module) -> int {
    GElf_Off offset = 0;
    GElf_Sym found;
    const char* name = symbolOf(module, address, &offset, &found);
    if (name == nullptr) {
      SetLastError(tarn::platform::ERROR_INVALID_ADDRESS);
      return FALSE_;
    }
    const std::string text = (s.options & OSS_SYMOPT_UNDNAME) ? demangled(name) : std::string(name);
    symbol->address = address - offset;
    symbol->size = static_cast<std::uint32_t>(std::min<GElf_Xword>(found.st_size, UINT32_MAX));
    symbol->flags = 0;
    copyCut(text.c_str(), symbol->name, symbol->maxNameLength);
    if (displacement) *displacement = offset;
    return TRUE_;
  });
}

int ossSymGetLineFromAddr(OSSSymProcess process, std::uint64_t address, std::uint32_t* displacement,
                          OSSSymLine* line) noexcept {
  return serialised(kGetLineFromAddr, [&]() -> int {
    if (!ownProcess(process)) return FALSE_;
    if (line == nullptr || !openSession()) {
      SetLastError(tarn::platform::ERROR_INVALID_PARAMETER);
      return FALSE_;
    }
    Session& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    Dwfl_Module* module = (s.options & OSS_SYMOPT_LOAD_LINES) ? moduleAt(s, address) : nullptr;
    int number = 0;
    Dwarf_Addr lineAddress = 0;
    const char* file = module ? lineOf(module, address, &number, &lineAddress) : nullptr;
    if (file == nullptr) {
      SetLastError(module ? tarn::platform::ERROR_INVALID_ADDRESS : tarn::platform::ERROR_MOD_NOT_FOUND);
      return FALSE_;
    }
    line->lineNumber = static_cast<std::uint32_t>(number);
    line->address = lineAddress;
    copyCut(file, line->fileName, sizeof line->fileName);
    if (displacement) *displacement = static_cast<std::uint32_t>(address - lineAddress);
    return TRUE_;
  });
}

void ossSymbolNameForAddress(std::uint64_t address, char* buffer, std::uint32_t size,
                             std::uint64_t* displacement) noexcept {
  if (displacement) *displacement = 0;
  if (buffer == nullptr || size == 0) return;
  if (address == 0) {
    copyCut("?unknown", buffer, size);
    return;
  }
  struct {
    OSSSymSymbol head;
    char room[260];
  } symbol {};
  symbol.head.sizeOfStruct = sizeof(OSSSymSymbol);
  symbol.head.maxNameLength = sizeof symbol.room;
  std::uint64_t offset = 0;
  bool found = false;
  try {
    found = invadedSession() != nullptr && ossSymGetSymFromAddr(0, address, &offset, &symbol.head) == TRUE_;
  } catch (...) {
  }
  if (found) {
    copyCut(symbol.head.name, buffer, size);
    if (displacement) *displacement = offset;
    return;
  }
  char text[24];
  std::snprintf(text, sizeof text, "0x%08" PRIX64, address);
  copyCut(text, buffer, size);
}

// ---------------------------------------------------------------------------------------------
// Function tables and callbacks
// ---------------------------------------------------------------------------------------------

namespace {

const OSSSymFunctionEntry* functionEntry(std::uint64_t address) {
  thread_local OSSSymFunctionEntry entry;
  unw_proc_info_t info {};
  if (unw_get_proc_info_by_ip(unw_local_addr_space, address, &info, nullptr) == 0 && info.start_ip != 0) {
    entry = {info.start_ip, info.end_ip, info.unwind_info ? reinterpret_cast<std::uint64_t>(info.unwind_info) : 0};
    return &entry;
  }
  const auto [callback, context] = registeredPair(&Registered::entryCallback, &Registered::entryContext);
  OSSSymFunctionEntry answered {};
  if (callback != nullptr && callback(0, address, &answered, context)) {
    entry = answered;
    return &entry;
  }
  return nullptr;
}

}  // namespace

const OSSSymFunctionEntry* ossSymFunctionTableAccess(OSSSymProcess process, std::uint64_t address) noexcept {
  return serialised(kFunctionTableAccess, [&]() -> const OSSSymFunctionEntry* {
    if (!ownProcess(process)) return nullptr;
    const OSSSymFunctionEntry* entry = functionEntry(address);
    if (entry == nullptr) SetLastError(tarn::platform::ERROR_INVALID_ADDRESS);
    return entry;
  });
}

int ossSymRegisterCallback(OSSSymProcess process, OSSSymRegisteredCallback callback, std::uint64_t userContext) noexcept {
  return serialised(kRegisterCallback, [&]() -> int {
    if (!ownProcess(process)) return FALSE_;
    Registered& r = registered();
    std::lock_guard<std::mutex> guard(r.lock);
    r.callback = callback;
    r.callbackContext = userContext;
    return TRUE_;
  });
}

int ossSymRegisterStackWalkCallback(OSSSymProcess process, OSSSymFunctionEntryCallback callback,
                                    std::uint64_t userContext) noexcept {
  return serialised(kRegisterStackWalkCallback, [&]() -> int {
    if (!ownProcess(process)) return FALSE_;
    Registered& r = registered();
    std::lock_guard<std::mutex> guard(r.lock);
    r.entryCallback = callback;
    r.entryContext = userContext;
    return TRUE_;
  });
}

// ---------------------------------------------------------------------------------------------
// The step-wise walk
// ---------------------------------------------------------------------------------------------

namespace {

// Reads a stack word for the walk: the caller's routine, else the registered callback, else a
// read the kernel checks first.
bool readStackWord(OSSReadMemoryRoutine readMemory, std::uint64_t address, std::uint64_t* value) {
  std::uint32_t got = 0;
  if (readMemory != nullptr) return readMemory(0, address, value, sizeof *value, &got) && got == sizeof *value;
  const auto [callback, context] = registeredPair(&Registered::callback, &Registered::callbackContext);
  if (callback != nullptr) {
    OSSSymReadMemory request {address, value, sizeof *value, &got};
    return callback(0, OSS_CBA_READ_MEMORY, reinterpret_cast<std::uint64_t>(&request), context) &&
           got == sizeof *value;
  }
  return ossSymReadMemory(address, value, sizeof *value);
}

// The registers libunwind restores for a caller, copied back into the context.
constexpr struct {
  int unwind;
  int context;
} kCalleeSaved[] = {{UNW_X86_64_RIP, REG_RIP}, {UNW_X86_64_RSP, REG_RSP}, {UNW_X86_64_RBP, REG_RBP},
                    {UNW_X86_64_RBX, REG_RBX}, {UNW_X86_64_R12, REG_R12}, {UNW_X86_64_R13, REG_R13},
                    {UNW_X86_64_R14, REG_R14}, {UNW_X86_64_R15, REG_R15}};

}  // namespace

int ossStackWalk(std::uint32_t machineType, OSSSymProcess process, std::uint32_t /*thread*/, OSSStackFrame64* frame,
                 void* context, OSSReadMemoryRoutine readMemory, OSSFunctionTableAccessRoutine functionTableAccess,
                 OSSGetModuleBaseRoutine getModuleBase, OSSTranslateAddressRoutine translateAddress) noexcept {
  return serialised(kStackWalk, [&]() -> int {
    if (!ownProcess(process)) return FALSE_;
    if (machineType != OSS_IMAGE_FILE_MACHINE_AMD64 || frame == nullptr || context == nullptr ||
        translateAddress != nullptr) {
      SetLastError(tarn::platform::ERROR_INVALID_PARAMETER);
      return FALSE_;
    }
    auto* state = static_cast<ucontext_t*>(context);
    const bool first = frame->reserved[0] == 0;
    unw_cursor_t cursor;
    // The context's own instruction is exact on the first call; later it is a return address.
    const int started = first ? unw_init_local2(&cursor, state, UNW_INIT_SIGNAL_FRAME) : unw_init_local(&cursor, state);
    if (started != 0) return FALSE_;
    if (!first) {
      if (unw_step(&cursor) <= 0) return FALSE_;
      unw_word_t ip = 0, sp = 0;
      unw_get_reg(&cursor, UNW_REG_IP, &ip);
      unw_get_reg(&cursor, UNW_REG_SP, &sp);
      // The return address lies just below the caller's stack pointer; the walk sees the stack
      // only through the reader it was given, which may refuse.
      std::uint64_t stored = 0;
      if (ip == 0 || sp < 8 || !readStackWord(readMemory, sp - 8, &stored) || stored != ip) return FALSE_;
      if (getModuleBase != nullptr && getModuleBase(0, ip) == 0) return FALSE_;
      for (const auto& reg : kCalleeSaved) {
        unw_word_t value = 0;
        if (unw_get_reg(&cursor, reg.unwind, &value) == 0) state->uc_mcontext.gregs[reg.context] = static_cast<greg_t>(value);
      }
    }
    frame->addrPC = static_cast<std::uint64_t>(state->uc_mcontext.gregs[REG_RIP]);
    frame->addrStack = static_cast<std::uint64_t>(state->uc_mcontext.gregs[REG_RSP]);
    frame->addrFrame = static_cast<std::uint64_t>(state->uc_mcontext.gregs[REG_RBP]);
    const OSSSymFunctionEntry* entry =
        functionTableAccess != nullptr ? functionTableAccess(0, frame->addrPC) : functionEntry(frame->addrPC);
    frame->funcTableEntry = entry ? entry->beginAddress : 0;
    std::memset(frame->params, 0, sizeof frame->params);
    frame->farFrame = FALSE_;
    frame->isVirtual = FALSE_;
    // Where this frame returns to, without moving the context.
    unw_cursor_t peek = cursor;
    unw_word_t returnAddress = 0;
    if (unw_step(&peek) > 0) unw_get_reg(&peek, UNW_REG_IP, &returnAddress);
    frame->addrReturn = returnAddress;
    ++frame->reserved[0];
    return TRUE_;
  });
}

// ---------------------------------------------------------------------------------------------
// Module enumeration, names, versions
// ---------------------------------------------------------------------------------------------

int ossEnumerateLoadedModules(OSSSymProcess process, OSSEnumerateModulesCallback callback, void* userContext) noexcept {
  return serialised(kEnumerateLoadedModules, [&]() -> int {
    if (!ownProcess(process)) return FALSE_;
    if (callback == nullptr) {
      SetLastError(tarn::platform::ERROR_INVALID_PARAMETER);
      return FALSE_;
    }
    struct Module {
      std::string name;
      std::uint64_t base, size;
    };
    std::vector<Module> modules;
    // Collected under the loader's lock, reported after it: the callback may load a library.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* arg) -> int {
          std::uint64_t low = UINT64_MAX, high = 0;
          for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD) continue;
            low = std::min<std::uint64_t>(low, info->dlpi_addr + (segment.p_vaddr & ~std::uint64_t{0xFFF}));
            high = std::max<std::uint64_t>(high, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
          }
          if (high == 0) return 0;
          std::string name = info->dlpi_name ? info->dlpi_name : "";
          if (name.empty()) {
            char program[OSS_SYM_PATH_SIZE];
            const auto length = tarn::platform::GetProgramFileName(program, sizeof program);
            if (length > 0 && length < sizeof program) name = program;
          }
          static_cast<std::vector<Module>*>(arg)->push_back({std::move(name), low, high - low});
          return 0;
        },
        &modules);
    for (const Module& module : modules)
      if (!callback(module.name.c_str(), module.base, static_cast<std::uint32_t>(std::min<std::uint64_t>(module.size, UINT32_MAX)),
                    userContext))
        break;
    return TRUE_;
  });
}

std::uint32_t ossUnDecorateSymbolName(const char* name, char* outputString, std::uint32_t maxStringLength,
                                      std::uint32_t /*flags*/) noexcept {
  return serialised(kUnDecorate, [&]() -> std::uint32_t {
    if (name == nullptr || outputString == nullptr || maxStringLength == 0) {
      SetLastError(tarn::platform::ERROR_INVALID_PARAMETER);
      return 0;
    }
    copyCut(demangled(name).c_str(), outputString, maxStringLength);
    return static_cast<std::uint32_t>(std::strlen(outputString));
  });
}

const OSSApiVersion* ossImagehlpApiVersion() noexcept {
  return serialised(kApiVersion, []() -> const OSSApiVersion* { return openSession() ? &session().version : nullptr; });
}

const OSSApiVersion* ossImagehlpApiVersionEx(const OSSApiVersion* /*appVersion*/) noexcept {
  return serialised(kApiVersionEx, []() -> const OSSApiVersion* { return openSession() ? &session().version : nullptr; });
}

// ---------------------------------------------------------------------------------------------
// Offline symboliser
// ---------------------------------------------------------------------------------------------

namespace {

// One module file opened for symbolising, with what tells whether the file changed since.
struct OfflineModule {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;
  Dwfl* dwfl = nullptr;
  Dwfl_Module* module = nullptr;  // null: no ELF file
  std::vector<std::uint8_t> buildId;
  std::uint64_t start = 0;        // where the session placed the file's offset-0 mapping
  ~OfflineModule() {
    if (dwfl) dwfl_end(dwfl);
  }
};

constexpr std::size_t kOfflineCacheSize = 32;

struct OfflineCache {
  std::mutex lock;
  std::vector<std::unique_ptr<OfflineModule>> modules;  // most recently used last
  char* debugPath = nullptr;  // libdw's default path
  Dwfl_Callbacks callbacks {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo, dwfl_offline_section_address,
                            &debugPath};
};
OfflineCache& offlineCache() {
  static OfflineCache* const instance = new OfflineCache;
  return *instance;
}

std::unique_ptr<OfflineModule> openOffline(OfflineCache& cache, const std::string& path, const struct stat& info) {
  auto entry = std::make_unique<OfflineModule>();
  entry->path = path;
  entry->device = info.st_dev;
  entry->inode = info.st_ino;
  entry->size = info.st_size;
  entry->modified = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
  entry->dwfl = dwfl_begin(&cache.callbacks);
  if (entry->dwfl == nullptr) return entry;
  dwfl_report_begin(entry->dwfl);
  // At address 0 the session's addresses are the file's own (offsets from its first mapping for
  // a position-independent file, link-time addresses for a fixed one).
  entry->module = dwfl_report_elf(entry->dwfl, path.c_str(), path.c_str(), -1, 0, false);
  dwfl_report_end(entry->dwfl, nullptr, nullptr);
  if (entry->module != nullptr) {
    const unsigned char* bits = nullptr;
    GElf_Addr noteAddress = 0;
    const int length = dwfl_module_build_id(entry->module, &bits, &noteAddress);
    if (length > 0) entry->buildId.assign(bits, bits + length);
    entry->start = moduleStart(entry->module);
  }
  return entry;
}

OfflineModule* findOffline(OfflineCache& cache, const std::string& path, const struct stat& info) {
  const std::int64_t modified = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
  auto& list = cache.modules;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->path != path) continue;
    if ((*it)->device == info.st_dev && (*it)->inode == info.st_ino && (*it)->size == info.st_size &&
        (*it)->modified == modified) {
      std::rotate(it, it + 1, list.end());
      return list.back().get();
    }
    list.erase(it);  // the file changed: open it again
    break;
  }
  if (list.size() >= kOfflineCacheSize) list.erase(list.begin());
  list.push_back(openOffline(cache, path, info));
  return list.back().get();
}

}  // namespace

bool ossSymbolizeOffline(const char* modulePath, const std::uint8_t* buildId, std::size_t buildIdLength,
                         std::uint64_t relativeAddress, OSSSymbolizedFrame* out) noexcept {
  if (out == nullptr) return false;
  try {
    *out = OSSSymbolizedFrame {};
    if (modulePath == nullptr || (buildId == nullptr && buildIdLength != 0)) return false;
    struct stat info;
    if (::stat(modulePath, &info) != 0 || !S_ISREG(info.st_mode)) {
      out->fileMissing = true;
      return false;
    }
    OfflineCache& cache = offlineCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    OfflineModule* entry = findOffline(cache, modulePath, info);
    if (entry->module == nullptr) {
      out->fileMissing = true;
      return false;
    }
    if (buildIdLength != 0) {
      const std::size_t compared = std::min(buildIdLength, OSS_SYM_BUILD_ID_SIZE);
      const std::size_t own = std::min(entry->buildId.size(), OSS_SYM_BUILD_ID_SIZE);
      out->buildIdMismatch = own != compared || std::memcmp(entry->buildId.data(), buildId, compared) != 0;
    }
    const std::uint64_t address = entry->start + relativeAddress;
    GElf_Off offset = 0;
    GElf_Sym symbol;
    if (const char* name = symbolOf(entry->module, address, &offset, &symbol)) {
      out->function = demangled(name);
      out->offset = offset;
      out->found = true;
    }
    int line = 0;
    Dwarf_Addr lineAddress = 0;
    if (const char* file = lineOf(entry->module, address, &line, &lineAddress)) {
      out->file = file;
      out->line = static_cast<std::uint32_t>(line);
    }
    return out->found;
  } catch (...) {
    out->found = false;
    return false;
  }
}
