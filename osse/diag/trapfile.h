// OSSTrapFile: writes a trap file, the record of a crashed process (layout: traplayout.h).
//
// Calling sequence:
//
//     OSSTrapFile trap;                                   // header zeroed, ids of the caller
//     trap.open(path, OSSPrimitiveFileOp::MODE_READWRITE | OSSPrimitiveFileOp::MODE_OPEN_ALWAYS);
//     trap.initialize(0, info, context, nullptr);         // fills the header
//     trap.dump(OSS_TRAP_DUMP_HEADER | OSS_TRAP_DUMP_SYSTEM_INFO | ..., 0, info, context);
//     trap.close();
//
// The file is opened by the caller through the OSSPrimitiveFileOp base; dump() appends the chosen
// sections at the current position, in the fixed order of traplayout.h, whatever order the flags
// are given in. dump() does nothing before initialize() or on a closed file. Write failures and
// unreadable memory are ignored: a section is written as far as its data can be read.
//
// Signal safety
// -------------
// The crash handler (traphandler.h) runs all of this inside a signal handler, on a thread whose
// state is unknown: it may hold the heap's lock, the trace facility's latch, or be in the middle
// of the symbol layer. So nothing below initialize() and dump() allocates, takes a lock, traces or
// logs: files go through OSSPrimitiveFileOp (raw open, read, write, close), memory of the process
// is read by the kernel (process_vm_readv on the own process) so that an unreadable page gives a
// short count instead of a second fault, and what only a non-signal context can find out (the
// version record in the registry, the time-zone offset, the module list with build ids) is taken
// by ossTrapFilePrepare() beforehand. The one part that is not signal-safe is the symbol search
// path: initialize() touches the symbol layer only when it is given a search path, and the crash
// handler gives none (the tool symbolises the frames afterwards, from the module records).
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

#include "osse/diag/traplayout.h"
#include "osse/sys/files.h"

// The XML prolog of trap files written as XML: 131 characters.
inline constexpr char OSS_TRAP_XML_PROLOG[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"http://support.tarn.example/tarntrapfile.xsl\"?>\n";
inline constexpr std::uint32_t OSS_TRAP_XML_PROLOG_LENGTH = 131;
static_assert(sizeof(OSS_TRAP_XML_PROLOG) - 1 == OSS_TRAP_XML_PROLOG_LENGTH);

// Takes what a signal handler cannot ask for: the version record (registry), the offset of local
// time from UTC (time-zone files), the system information, the symbol layer's version and its
// module list (the cached list of the module section). Call it outside signal handlers; the crash
// handler calls it when it is installed. initialize() calls it when nobody did before. Safe to call
// again (after libraries were loaded, or the time zone changed).
void ossTrapFilePrepare() noexcept;

class OSSTrapFile : public OSSPrimitiveFileOp {
 public:
  OSSTrapFile() noexcept;
  ~OSSTrapFile();
  OSSTrapFile(const OSSTrapFile&) = delete;
  OSSTrapFile& operator=(const OSSTrapFile&) = delete;

  // Opens path for a new trap file the way the crash handler wants it: a file of that name left
  // behind (an earlier process with the same ids) is removed, the new one is created only if
  // nothing took the name meanwhile and never through a symbolic link, and it is readable by its
  // owner only (it holds the environment and, with the memory dump, the process's data). 0 or the
  // Windows error of the failed open.
  std::uint32_t createPrivate(const char* path) noexcept;

  // threadId 0 means the caller. signal and context may be null (a trap without a signal: the
  // header and what needs no context). searchPath: null leaves the symbol layer alone (the crash
  // handler); otherwise the layer is started, its search path saved and this one set.
  void initialize(std::uint32_t threadId, const siginfo_t* signal, const ucontext_t* context,
                  const char* searchPath) noexcept;
  // Writes the sections of dumpFlags (OSS_TRAP_DUMP_...). The signal and context given here are the
  // ones written into their sections and used for the walk.
  void dump(std::uint32_t dumpFlags, std::uint32_t threadId, const siginfo_t* signal,
            const ucontext_t* context) noexcept;
  // Prepares the file for an XML trap: true when the file was empty and got the prolog; false
  // otherwise, the file then positioned where the next text belongs (see trapfile.cpp).
  bool writeXMLProlog() noexcept;

  const OSSTrapHeader& header() const noexcept { return m_header; }
  // The memory dump stops before the file would pass this size (default 256 MiB): a dump of a
  // process with terabytes of reserved address space (a sanitizer's shadow) must still end, and
  // the file wrapper's offsets are 31 bits wide.
  void setMemoryDumpLimit(std::uint32_t bytes) noexcept { m_memoryDumpLimit = bytes; }

 private:
  void writeHeaderAt(std::uint32_t offset) noexcept;
  void writeSystemInfo() noexcept;
  void writeEnvironment() noexcept;
  void writeSignal(const siginfo_t* signal) noexcept;
  void writeRegisters(const ucontext_t* context) noexcept;
  void writeModules() noexcept;
  void writeSymbolVersion() noexcept;
  void writeStack(const ucontext_t* context) noexcept;
  void writeMemoryDump() noexcept;
  void writeValue(const void* data, std::uint32_t size) noexcept;

  OSSTrapHeader m_header {};
  std::uint32_t m_headerOffset = 0;
  std::uint32_t m_reserved = 0;
  std::uint8_t m_initialized = 0;
  std::uint8_t m_searchPathChanged = 0;
  std::uint8_t m_memoryDumped = 0;  // this object wrote a dump (the file's header may not say so)
  char m_savedSearchPath[261] = {};
  std::uint32_t m_process = 0;
  std::uint32_t m_memoryDumpLimit = 256u << 20;
  std::uint8_t m_savedStack[OSS_TRAP_SAVED_STACK_MAX] = {};
};
