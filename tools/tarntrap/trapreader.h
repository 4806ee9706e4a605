// The reader of trap files (layout: osse/diag/traplayout.h). A trap file comes from a process that
// was dying, or from anywhere at all: the reader treats every byte as untrusted. Every count it
// reads back (module records, stack bytes, frames, raw stack words, environment lengths, memory
// regions) is checked against the bytes the file still has before anything is taken, so a cut or
// damaged file gives an error that names the offset where it went wrong, never a read past the
// end or an allocation the file's size does not justify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "osse/diag/traplayout.h"

namespace tarn::tools::trap {

struct MemoryRegion {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint64_t fileOffset = 0;  // where its bytes start in the file
};

struct TrapContents {
  OSSTrapHeader header {};
  bool hasSystem = false;
  OSSTrapSystemInfo system {};
  OSSTrapVersionRecord version {};
  OSSTrapMemoryStatus memoryStatus {};
  bool hasEnvironment = false;
  std::vector<std::string> environment;
  bool hasSignal = false;
  OSSTrapSignalInfo signal {};
  bool hasRegisters = false;
  OSSTrapRegisters registers {};
  bool hasModules = false;
  std::vector<OSSTrapModule> modules;
  bool hasSymbolVersion = false;
  OSSTrapSymbolVersion symbolVersion {};
  bool hasStack = false;
  std::vector<std::uint8_t> savedStack;
  std::vector<OSSTrapFrame> frames;  // the terminating record included
  std::vector<std::uint64_t> rawStack;
  bool hasMemory = false;
  std::vector<MemoryRegion> regions;
  std::uint64_t trailingBytes = 0;  // bytes after the last section (a later dump call's)
};

// Reads the trap file in data (size bytes): the header at offset 0, then the sections its
// `sections` field names, in their fixed order. True when the file holds all of them; false with
// *error a sentence naming the offset ("... at offset 392: ...") otherwise. What was read before
// the fault stays in *out.
bool ReadTrapFile(const std::uint8_t* data, std::size_t size, TrapContents* out, std::string* error);

// The module record whose [base, end) holds address; null when none.
const OSSTrapModule* ModuleOfAddress(const TrapContents& trap, std::uint64_t address);

// A record's text field (not necessarily terminated) as a string.
std::string FieldText(const char* field, std::size_t size);

}  // namespace tarn::tools::trap
