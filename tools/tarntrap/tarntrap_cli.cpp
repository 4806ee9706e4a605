// tarntrap. See tarntrap_cli.h.
#include "tools/tarntrap/tarntrap_cli.h"

#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "osse/diag/symbols.h"
#include "tools/common/codetext.h"
#include "tools/common/inputfile.h"

namespace tarn::tools {

namespace {

using trap::TrapContents;

// Printed to err after every usage error, with status 2, and to out for a top-level --help or -h.
constexpr const char* kUsage =
    "usage: tarntrap format [--raw] FILE\n"
    "       tarntrap [format] --help\n";
// Printed to out when --help or -h appears anywhere among format's arguments; that check runs
// before any other argument is looked at, so "format --raw --help x y" still prints this and
// returns 0.
constexpr const char* kFormatHelp =
    "usage: tarntrap format [--raw] FILE\n"
    "Prints the trap file FILE: process, thread, time and program; the signal, its meaning and\n"
    "fault address; the registers; the modules; the stack as numbered frames\n"
    "\"#N 0xADDRESS function+0xOFFSET (file:line) [module]\", named from the module files on this\n"
    "machine; the environment; a summary of the memory dump. --raw prints every field as stored.\n"
    "Exit status: 0 read whole, 1 unreadable, damaged or cut short (the offset is named), 2 usage.\n";

// Always 0x followed by 16 upper-case, zero-padded digits, so addresses line up in columns: 0x1000
// becomes "0x0000000000001000", 18 characters, which fits the 24-byte buffer.
std::string Hex64(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIX64, value);
  return text;
}

// Two lower-case digits per byte with no separators; an empty string when count is 0. The 3-byte
// buffer holds the two digits and snprintf's terminator.
std::string HexBytes(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// The text after the last '/', or the whole path when there is none; a path ending in '/' gives an
// empty name.
std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only the six fault and abort signals have names; any other number gives "?", and the summary
// prints the number beside it anyway.
const char* SignalName(std::uint32_t signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "?";
  }
}

// Covers the same six signals as SignalName; any other signal is "unexpected signal".
const char* SignalMeaning(std::uint32_t signal) {
  switch (signal) {
    case SIGSEGV: return "invalid memory access";
    case SIGBUS: return "bus error";
    case SIGFPE: return "arithmetic error";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "abort";
    case SIGTRAP: return "trap";
    default: return "unexpected signal";
  }
}

// What si_code says, for the signal it belongs to.
const char* CodeMeaning(std::uint32_t signal, std::int32_t code) {
  // The sender codes mean the same thing for every signal, so they are tested first. The remaining
  // codes are numbered per signal, and the same value means different things under different
  // signals, so the table matches the signal and the code as a pair.
  switch (code) {
    case SI_USER: return "sent by kill";
    case SI_TKILL: return "sent by tkill or raise";
    case SI_QUEUE: return "sent by sigqueue";
    default: break;
  }
  struct Entry {
    std::uint32_t signal;
    std::int32_t code;
    const char* meaning;
  };
  static const Entry kCodes[] = {
      {SIGSEGV, SEGV_MAPERR, "address not mapped"},
      {SIGSEGV, SEGV_ACCERR, "access not allowed by the mapping's protection"},
      {SIGBUS, BUS_ADRALN, "misaligned address"},
      {SIGBUS, BUS_ADRERR, "no such physical address"},
      {SIGBUS, BUS_OBJERR, "hardware error of the object"},
      {SIGFPE, FPE_INTDIV, "integer divide by zero"},
      {SIGFPE, FPE_INTOVF, "integer overflow"},
      {SIGFPE, FPE_FLTDIV, "floating-point divide by zero"},
      {SIGFPE, FPE_FLTOVF, "floating-point overflow"},
      {SIGFPE, FPE_FLTUND, "floating-point underflow"},
      {SIGFPE, FPE_FLTRES, "floating-point inexact result"},
      {SIGFPE, FPE_FLTINV, "invalid floating-point operation"},
      {SIGILL, ILL_ILLOPC, "illegal opcode"},
      {SIGILL, ILL_ILLOPN, "illegal operand"},
      {SIGILL, ILL_ILLADR, "illegal addressing mode"},
      {SIGILL, ILL_ILLTRP, "illegal trap"},
      {SIGILL, ILL_PRVOPC, "privileged opcode"},
      {SIGILL, ILL_BADSTK, "internal stack error"},
  };
  // A linear search over a small table; a pair with no entry gives "no further detail".
  for (const auto& entry : kCodes)
    if (entry.signal == signal && entry.code == code) return entry.meaning;
  return "no further detail";
}

// The summary prints the fault address only for these four signals. For any other signal the field
// is not shown there, although --raw always prints it.
bool HasFaultAddress(std::uint32_t signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
}

// Every field is zero-padded, and milliseconds always take three digits; the 48-byte buffer holds
// the longest output of these formats.
std::string TimeText(const OSSTrapTime& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.milliseconds);
  return text;
}

// A name paired with a pointer to a member, so that one table drives the register listing of both
// the summary and the raw view.
struct NamedRegister {
  const char* name;
  std::uint64_t OSSTrapRegisters::*field;
};
// The order here is the printed order: instruction, stack and frame pointers and flags come first.
constexpr NamedRegister kRegisters[] = {
    {"rip", &OSSTrapRegisters::rip}, {"rsp", &OSSTrapRegisters::rsp}, {"rbp", &OSSTrapRegisters::rbp},
    {"eflags", &OSSTrapRegisters::eflags}, {"rax", &OSSTrapRegisters::rax}, {"rbx", &OSSTrapRegisters::rbx},
    {"rcx", &OSSTrapRegisters::rcx}, {"rdx", &OSSTrapRegisters::rdx}, {"rsi", &OSSTrapRegisters::rsi},
    {"rdi", &OSSTrapRegisters::rdi}, {"r8", &OSSTrapRegisters::r8}, {"r9", &OSSTrapRegisters::r9},
    {"r10", &OSSTrapRegisters::r10}, {"r11", &OSSTrapRegisters::r11}, {"r12", &OSSTrapRegisters::r12},
    {"r13", &OSSTrapRegisters::r13}, {"r14", &OSSTrapRegisters::r14}, {"r15", &OSSTrapRegisters::r15},
    {"segments", &OSSTrapRegisters::segments}, {"err", &OSSTrapRegisters::errorCode},
    {"trapno", &OSSTrapRegisters::trapNumber}, {"oldmask", &OSSTrapRegisters::oldMask},
    {"cr2", &OSSTrapRegisters::cr2},
};

// Lays the registers out three cells to a line, each name padded to 8 characters. The 23 entries
// make seven full lines and a last line of two cells.
void PrintRegisters(const OSSTrapRegisters& r, std::ostream& out) {
  int column = 0;
  for (const auto& named : kRegisters) {
    char cell[48];
    std::snprintf(cell, sizeof cell, "%-8s %s", named.name, Hex64(r.*named.field).c_str());
    out << (column == 0 ? "  " : "   ") << cell;
    if (++column == 3) {
      out << '\n';
      column = 0;
    }
  }
  // Ends the last line when it holds fewer than three cells; with 23 registers it holds two.
  if (column != 0) out << '\n';
}

// "function+0xOFFSET (file:line) [module]" for one address, or what is known of it.
std::string Describe(const TrapContents& trap, std::uint64_t address, bool exact, bool symbolise) {
  // An address that lies in no listed module is not symbolised at all.
  const OSSTrapModule* module = trap::ModuleOfAddress(trap, address);
  if (module == nullptr) return "?? [no module]";
  const std::string path = trap::FieldText(module->path, sizeof module->path);
  std::string text;
  OSSSymbolizedFrame found;
  // A return address lies after its call: the byte before it belongs to the call's line.
  const std::uint64_t relative = address - module->base;
  // Exact frames, such as the faulting instruction, are looked up as they stand. Return addresses
  // are looked up one byte earlier, and offset 0 is left alone so it cannot wrap. For example, a
  // return address at base+0x1234 is looked up at 0x1233.
  const std::uint64_t lookup = exact || relative == 0 ? relative : relative - 1;
  if (symbolise && ossSymbolizeOffline(path.c_str(), module->buildId, module->buildIdLength, lookup, &found)) {
    char offset[24];
    // Adds back the byte taken off for the lookup, so the printed offset matches the address in
    // the frame: a lookup at 0x1233 that lands at offset 0x33 of its function prints "+0x34".
    std::snprintf(offset, sizeof offset, "+0x%" PRIx64, found.offset + (relative - lookup));
    text = found.function + offset;
    if (!found.file.empty()) text += " (" + found.file + ":" + std::to_string(found.line) + ")";
  } else {
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%" PRIx64, relative);
    text = "??" + std::string(offset);
  }
  text += " [" + BaseName(path) + "]";
  // These flags are read from found whether or not the lookup succeeded, so a failed lookup can
  // still say why it failed.
  if (found.buildIdMismatch) text += " (build id differs)";
  if (found.fileMissing) text += " (module file missing)";
  return text;
}

// Each section is printed only when the trap holds it, while the memory line is always printed.
// Unlike FormatRaw, signals and addresses are explained in words.
void FormatSummary(const TrapContents& trap, bool symbolise, std::ostream& out) {
  const OSSTrapHeader& h = trap.header;
  out << "Process " << h.processId << ", thread " << h.threadId << '\n';
  out << "Time " << TimeText(h.localTime) << '\n';
  out << "Program " << trap::FieldText(h.executablePath, sizeof h.executablePath) << '\n';
  if (trap.hasSignal) {
    const auto& s = trap.signal;
    out << "Signal " << s.signal << ' ' << SignalName(s.signal) << ": " << SignalMeaning(s.signal) << ", "
        << CodeMeaning(s.signal, s.code) << " (code " << s.code << ")";
    if (HasFaultAddress(s.signal)) out << ", fault address " << Hex64(s.faultAddress);
    // A sender is named only when the process id is nonzero.
    if (s.senderProcessId != 0) out << ", sent by process " << s.senderProcessId << " (user " << s.senderUserId << ")";
    out << '\n';
  }
  if (trap.hasRegisters) {
    out << "Registers\n";
    PrintRegisters(trap.registers, out);
  }
  if (trap.hasModules) {
    out << "Modules (" << trap.modules.size() << ")\n";
    for (const auto& m : trap.modules) {
      out << "  " << Hex64(m.base) << '-' << Hex64(m.end) << ' ' << trap::FieldText(m.path, sizeof m.path);
      if (m.buildIdLength != 0) out << " build-id " << HexBytes(m.buildId, m.buildIdLength);
      // A module with a nonzero export address is marked as a tarn library.
      if (m.exportAddress != 0) out << " [tarn library]";
      out << '\n';
    }
  }
  if (trap.hasStack) {
    std::size_t shown = 0;
    out << "Stack\n";
    for (const auto& frame : trap.frames) {
      // Frames whose instruction is 0 are skipped, and #N counts only the frames that are shown,
      // so the numbering stays consecutive.
      if (frame.instruction == 0) continue;
      out << "  #" << shown++ << ' ' << Hex64(frame.instruction) << ' '
          << Describe(trap, frame.instruction, (frame.flags & OSS_TRAP_FRAME_EXACT) != 0, symbolise) << '\n';
    }
    // The walk's failure marker sits in the return address of the last frame only.
    if (!trap.frames.empty() && trap.frames.back().returnAddress == OSS_TRAP_FRAME_WALK_FAILED)
      out << "  (the walk stopped here: a damaged stack, or the frame limit)\n";
    out << "  " << trap.rawStack.size() << " raw stack words from " << Hex64(trap.registers.rsp) << '\n';
  }
  if (trap.hasEnvironment) {
    out << "Environment (" << trap.environment.size() << " variables)\n";
    for (const auto& variable : trap.environment) out << "  " << variable << '\n';
  }
  if (trap.hasMemory) {
    std::uint64_t bytes = 0;
    // Region sizes are summed in 64 bits, so the total cannot overflow even when the dump is
    // large.
    for (const auto& region : trap.regions) bytes += region.size;
    out << "Memory dump: " << trap.regions.size() << " regions, " << bytes << " bytes\n";
  } else {
    out << "Memory dump: none\n";
  }
}

void FormatRaw(const TrapContents& trap, std::ostream& out) {
  const OSSTrapHeader& h = trap.header;
  // The eye catcher is printed at its full fixed size, not cut at the first zero byte.
  out << "header\n"
      << "  eyeCatcher " << std::string(h.eyeCatcher, sizeof h.eyeCatcher) << '\n'
      << "  processId " << h.processId << "\n  threadId " << h.threadId << '\n'
      << "  savedStackAddress " << Hex64(h.savedStackAddress) << '\n'
      << "  localTime " << TimeText(h.localTime) << " dayOfWeek " << h.localTime.dayOfWeek << '\n'
      << "  flags " << Hex32(h.flags) << "\n  sections " << Hex32(h.sections) << '\n'
      << "  moduleCount " << h.moduleCount << '\n'
      << "  executablePath " << trap::FieldText(h.executablePath, sizeof h.executablePath) << '\n'
      << "  savedStackCount " << h.savedStackCount << '\n';
  if (trap.hasSystem) {
    const auto& s = trap.system;
    out << "system\n  architecture " << s.architecture << "\n  pageSize " << s.pageSize << "\n  minimumAddress "
        << Hex64(s.minimumAddress) << "\n  maximumAddress " << Hex64(s.maximumAddress) << "\n  activeProcessorMask "
        << Hex64(s.activeProcessorMask) << "\n  processorCount " << s.processorCount << "\n  processorType "
        << s.processorType << "\n  allocationGranularity " << s.allocationGranularity << "\n  processorLevel "
        << s.processorLevel << "\n  processorRevision " << s.processorRevision << '\n';
    const auto& v = trap.version;
    out << "version\n  size " << v.size << "\n  version " << v.majorVersion << '.' << v.minorVersion << "\n  build "
        << v.buildNumber << "\n  platformId " << v.platformId << "\n  servicePack "
        << trap::FieldText(v.servicePack, sizeof v.servicePack) << " (" << v.servicePackMajor << '.'
        << v.servicePackMinor << ")\n  suiteMask " << Hex32(v.suiteMask) << "\n  productType "
        << unsigned{v.productType} << '\n';
    const auto& m = trap.memoryStatus;
    out << "memory status\n  length " << m.length << "\n  memoryLoad " << m.memoryLoad << "\n  totalPhysical "
        << m.totalPhysical << "\n  availablePhysical " << m.availablePhysical << "\n  totalPageFile "
        << m.totalPageFile << "\n  availablePageFile " << m.availablePageFile << "\n  totalVirtual "
        << m.totalVirtual << "\n  availableVirtual " << m.availableVirtual << "\n  availableExtendedVirtual "
        << m.availableExtendedVirtual << '\n';
  }
  if (trap.hasEnvironment) {
    out << "environment " << trap.environment.size() << '\n';
    // Each variable is preceded by its length, so trailing spaces and empty values are visible.
    for (const auto& variable : trap.environment) out << "  " << variable.size() << ' ' << variable << '\n';
  }
  if (trap.hasSignal) {
    const auto& s = trap.signal;
    out << "signal\n  signal " << s.signal << "\n  code " << s.code << "\n  faultAddress " << Hex64(s.faultAddress)
        << "\n  senderProcessId " << s.senderProcessId << "\n  senderUserId " << s.senderUserId
        << "\n  errorNumber " << s.errorNumber << '\n';
  }
  if (trap.hasRegisters) {
    out << "registers\n  contextFlags " << Hex32(trap.registers.contextFlags) << '\n';
    PrintRegisters(trap.registers, out);
  }
  if (trap.hasModules) {
    out << "modules " << trap.modules.size() << '\n';
    for (const auto& m : trap.modules)
      out << "  path " << trap::FieldText(m.path, sizeof m.path) << "\n    base " << Hex64(m.base) << " end "
          << Hex64(m.end) << " exportAddress " << Hex64(m.exportAddress) << "\n    buildId "
          << HexBytes(m.buildId, m.buildIdLength) << " (" << m.buildIdLength << " bytes)\n";
  }
  if (trap.hasSymbolVersion) {
    const auto& v = trap.symbolVersion;
    out << "symbol version " << v.major << '.' << v.minor << '.' << v.revision << '\n';
  }
  if (trap.hasStack) {
    out << "saved stack " << trap.savedStack.size() << " bytes at " << Hex64(h.savedStackAddress) << "\n  "
        << HexBytes(trap.savedStack.data(), trap.savedStack.size()) << '\n';
    out << "frames " << trap.frames.size() << '\n';
    for (const auto& f : trap.frames)
      out << "  instruction " << Hex64(f.instruction) << " return " << Hex64(f.returnAddress) << " stack "
          << Hex64(f.stackAddress) << " flags " << Hex32(f.flags) << '\n';
    out << "raw stack " << trap.rawStack.size() << " words\n";
    for (std::size_t i = 0; i < trap.rawStack.size(); ++i)
      out << "  +" << i * 8 << ' ' << Hex64(trap.rawStack[i]) << '\n';
  }
  if (trap.hasMemory) {
    out << "memory regions " << trap.regions.size() << '\n';
    for (const auto& r : trap.regions)
      out << "  base " << Hex64(r.base) << " size " << r.size << " at file offset " << r.fileOffset << '\n';
  }
  if (trap.trailingBytes != 0) out << "trailing bytes " << trap.trailingBytes << '\n';
}

// Appends the file to data in reads of 64 KiB until read returns 0. On any failure it closes the
// descriptor, writes one message on err and returns false.
bool ReadWholeFile(const char* path, std::vector<std::uint8_t>* data, std::ostream& err) {
  std::string why;
  int fd = -1;
  if (OpenInputFile(path, &fd, &why) != 0) {
    err << "tarntrap: cannot read " << path << ": " << why << '\n';
    return false;
  }
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      err << "tarntrap: cannot read " << path << ": " << std::strerror(errno) << '\n';
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    data->insert(data->end(), buffer, buffer + got);
  }
  ::close(fd);
  return true;
}

int RunFormat(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool raw = false;
  const char* path = nullptr;
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      out << kFormatHelp;
      return 0;
    }
  }
  // The first argument that does not start with '-' is the path. A second such argument, or any
  // other dash option, is a usage error with status 2.
  for (const auto& arg : args) {
    if (arg == "--raw") {
      raw = true;
    } else if (path == nullptr && (arg.empty() || arg[0] != '-')) {
      path = arg.c_str();
    } else {
      err << "tarntrap: unexpected argument \"" << arg << "\"\n" << kUsage;
      return 2;
    }
  }
  if (path == nullptr) {
    err << "tarntrap: format needs a trap file\n" << kUsage;
    return 2;
  }
  std::vector<std::uint8_t> data;
  if (!ReadWholeFile(path, &data, err)) return 1;
  TrapContents trap;
  std::string error;
  // The reader can fill part of trap even when it returns false; error then names what failed and
  // where.
  const bool whole = trap::ReadTrapFile(data.data(), data.size(), &trap, &error);
  out << "Trap file " << path << '\n';
  // Whatever was read is printed once at least a whole header with the right eye catcher is
  // present, so a file that is cut short still shows its contents before the error and status 1.
  if (data.size() >= sizeof(OSSTrapHeader) &&
      std::memcmp(trap.header.eyeCatcher, OSS_TRAP_EYE_CATCHER, sizeof OSS_TRAP_EYE_CATCHER) == 0)
    FormatTrap(trap, raw, true, out);
  if (!whole) {
    err << "tarntrap: " << path << ": " << error << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

// The raw view never symbolises, so symbolise only affects the summary.
void FormatTrap(const TrapContents& trap, bool raw, bool symbolise, std::ostream& out) {
  if (raw)
    FormatRaw(trap, out);
  else
    FormatSummary(trap, symbolise, out);
}

// Skips argv[0] and turns a null argument into an empty string. Any exception becomes a message
// and status 1, keeping the three exit statuses promised in the help.
int RunTarntrap(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  try {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    if (args.empty()) {
      err << "tarntrap: no verb given\n" << kUsage;
      return 2;
    }
    if (args[0] == "--help" || args[0] == "-h") {
      out << kUsage;
      return 0;
    }
    // The verb itself is removed, so RunFormat sees only the arguments that follow it.
    if (args[0] == "format") return RunFormat(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    err << "tarntrap: unknown verb \"" << args[0] << "\"\n" << kUsage;
    return 2;
  } catch (const std::exception& failure) {
    err << "tarntrap: " << failure.what() << '\n';
    return 1;
  } catch (...) {
    err << "tarntrap: unexpected failure\n";
    return 1;
  }
}

}  // namespace tarn::tools
