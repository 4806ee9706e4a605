// The trap file reader. See trapreader.h.
#include "tools/tarntrap/trapreader.h"

#include <cstring>

namespace tarn::tools::trap {

namespace {

// A position in the file that never moves past its end.
class Cursor {
 public:
  // Keeps pointers to the caller's bytes and error string, which must outlive the cursor. The
  // position starts at 0 and the error is written only when a step fails.
  Cursor(const std::uint8_t* data, std::size_t size, std::string* error) : m_data(data), m_size(size), m_error(error) {}

  std::size_t offset() const { return m_at; }
  // Never wraps below zero: m_at only ever advances after a count has been checked against left().
  std::size_t left() const { return m_size - m_at; }

  // Copies count bytes of `what`; false (and the error) when the file ends first.
  bool take(void* into, std::size_t count, const char* what) {
    // The check comes before any copy, so a refused take leaves the position where it was and the
    // message names that offset.
    if (count > left()) return cut(what, count);
    if (count == 0) return true;  // an empty vector's data() may be null
    std::memcpy(into, m_data + m_at, count);
    m_at += count;
    return true;
  }
  bool skip(std::size_t count, const char* what) {
    if (count > left()) return cut(what, count);
    m_at += count;
    return true;
  }
  // Reads the next 32 bits without advancing and without writing an error; the caller decides what
  // a short tail means.
  bool peek32(std::uint32_t* value) const {
    if (left() < sizeof *value) return false;
    std::memcpy(value, m_data + m_at, sizeof *value);
    return true;
  }
  const std::uint8_t* here() const { return m_data + m_at; }

  bool fail(const std::string& what) { return fail(m_at, what); }
  // The explicit offset lets a caller point at the start of a record whose leading field has
  // already been taken, such as a length word.
  bool fail(std::size_t at, const std::string& what) {
    *m_error = "damaged trap file at offset " + std::to_string(at) + ": " + what;
    return false;
  }

 private:
  // For example, at offset 100 with 3 bytes left, taking 4 bytes of "the header" gives "trap file
  // cut short at offset 100: the header needs 4 bytes, 3 left".
  bool cut(const char* what, std::size_t count) {
    *m_error = "trap file cut short at offset " + std::to_string(m_at) + ": " + what + " needs " +
               std::to_string(count) + " bytes, " + std::to_string(left()) + " left";
    return false;
  }

  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
  std::string* m_error;
};

// Reads length-prefixed entries until the marker entry, which is consumed but not stored. at is
// the offset of the length word, so an error points at the entry's start.
bool readEnvironment(Cursor& in, TrapContents* out) {
  for (;;) {
    const std::size_t at = in.offset();
    std::uint32_t length = 0;
    if (!in.take(&length, sizeof length, "an environment length")) return false;
    // The 32-bit length is checked against the remaining bytes before the string is built, so a
    // huge length cannot drive an allocation.
    if (length > in.left())
      return in.fail(at, "an environment entry of " + std::to_string(length) + " bytes runs past the end (" +
                             std::to_string(in.left()) + " left)");
    std::string text(reinterpret_cast<const char*>(in.here()), length);
    // Cannot fail, since length was just checked against left().
    in.skip(length, "an environment entry");
    if (length == OSS_TRAP_ENV_MARKER_LENGTH && text == OSS_TRAP_ENV_MARKER) return true;
    out->environment.push_back(std::move(text));
  }
}

bool readModules(Cursor& in, TrapContents* out) {
  const std::size_t count = out->header.moduleCount;
  // The whole block is checked before resize, so the vector never grows beyond what the remaining
  // bytes could fill.
  if (count * sizeof(OSSTrapModule) > in.left())
    return in.fail("the header counts " + std::to_string(count) + " module records (" +
                   std::to_string(count * sizeof(OSSTrapModule)) + " bytes) but " + std::to_string(in.left()) +
                   " bytes are left");
  out->modules.resize(count);
  for (auto& module : out->modules) {
    // Cannot fail after the block check above; the build id length is then checked, with the error
    // placed at the record's first byte.
    in.take(&module, sizeof module, "a module record");
    if (module.buildIdLength > OSS_TRAP_BUILD_ID_MAX)
      return in.fail(in.offset() - sizeof module, "a module record's build id length " +
                                                      std::to_string(module.buildIdLength) + " exceeds " +
                                                      std::to_string(OSS_TRAP_BUILD_ID_MAX));
  }
  return true;
}

bool readStack(Cursor& in, TrapContents* out) {
  // savedStackCount was already bounded in ReadTrapFile, so this resize is limited before take
  // checks the bytes; a count of 0 passes take without touching data().
  out->savedStack.resize(out->header.savedStackCount);
  if (!in.take(out->savedStack.data(), out->savedStack.size(), "the saved stack bytes")) return false;
  for (;;) {
    // The cap is tested before each read. A file with no end record is refused after
    // OSS_TRAP_MAX_FRAMES + 1 records, or earlier if its bytes run out.
    if (out->frames.size() > OSS_TRAP_MAX_FRAMES)
      return in.fail("more than " + std::to_string(OSS_TRAP_MAX_FRAMES) + " frame records without an end");
    OSSTrapFrame frame {};
    if (!in.take(&frame, sizeof frame, "a frame record")) return false;
    out->frames.push_back(frame);
    // The terminating record (return address 0 or the walk-failed value) is pushed before the loop
    // ends, so frames always ends with it when the stack section is read whole.
    if (frame.returnAddress == 0 || frame.returnAddress == OSS_TRAP_FRAME_WALK_FAILED) break;
  }
  const std::size_t at = in.offset();
  std::uint32_t words = 0;
  if (!in.take(&words, sizeof words, "the raw stack's word count")) return false;
  if (words > OSS_TRAP_RAW_STACK_MAX_WORDS)
    return in.fail(at, "a raw stack of " + std::to_string(words) + " words (at most " +
                           std::to_string(OSS_TRAP_RAW_STACK_MAX_WORDS) + ")");
  // The product is taken in size_t, so words * 8 cannot wrap in 32 bits.
  if (std::size_t{words} * 8 > in.left())
    return in.fail(at, "a raw stack of " + std::to_string(words) + " words runs past the end (" +
                           std::to_string(in.left()) + " bytes left)");
  out->rawStack.resize(words);
  // Cannot fail: the byte count was checked on the line above.
  in.take(out->rawStack.data(), std::size_t{words} * 8, "the raw stack");
  return true;
}

// Only each region's base, size and file offset are kept. Its bytes are skipped, not copied, so a
// large dump costs no memory.
bool readMemory(Cursor& in, TrapContents* out) {
  for (;;) {
    std::uint32_t marker = 0;
    if (!in.peek32(&marker)) {
      std::uint32_t dummy;
      // With fewer than 4 bytes left, this take always fails; it is there to give the cut-short
      // message naming the missing end marker.
      return in.take(&dummy, sizeof dummy, "the memory dump's end marker");
    }
    if (marker == OSS_TRAP_DUMP_END) {
      in.skip(sizeof marker, "the memory dump's end marker");
      return true;
    }
    const std::size_t at = in.offset();
    MemoryRegion region;
    if (!in.take(&region.base, sizeof region.base, "a memory region's base") ||
        !in.take(&region.size, sizeof region.size, "a memory region's size"))
      return false;
    // The 64-bit size is compared with the bytes left, so the cast on the skip below cannot
    // truncate.
    if (region.size > in.left())
      return in.fail(at, "a memory region of " + std::to_string(region.size) + " bytes runs past the end (" +
                             std::to_string(in.left()) + " bytes left)");
    region.fileOffset = in.offset();
    in.skip(static_cast<std::size_t>(region.size), "a memory region");
    out->regions.push_back(region);
  }
}

}  // namespace

// Stops at the first NUL or after size characters, whichever comes first.
std::string FieldText(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

// Returns the first matching record in file order, with end exclusive, so when ranges overlap the
// earlier record wins.
const OSSTrapModule* ModuleOfAddress(const TrapContents& trap, std::uint64_t address) {
  for (const auto& module : trap.modules)
    if (address >= module.base && address < module.end) return &module;
  return nullptr;
}

bool ReadTrapFile(const std::uint8_t* data, std::size_t size, TrapContents* out, std::string* error) {
  *out = TrapContents{};
  Cursor in(data, size, error);
  if (!in.take(&out->header, sizeof out->header, "the header")) return false;
  if (std::memcmp(out->header.eyeCatcher, OSS_TRAP_EYE_CATCHER, sizeof OSS_TRAP_EYE_CATCHER) != 0) {
    if (std::memcmp(out->header.eyeCatcher, "*TPHDR32", 8) == 0)
      return in.fail(0, "a 32-bit trap file (\"*TPHDR32\"); this reader knows the 64-bit layout (\"*TPHDR64\")");
    return in.fail(0, "no trap header (the file does not start with \"*TPHDR64\")");
  }
  // Bounded here so that readStack can size its buffer from the header before checking the bytes.
  if (out->header.savedStackCount > OSS_TRAP_SAVED_STACK_MAX)
    return in.fail(388, "the header counts " + std::to_string(out->header.savedStackCount) +
                            " saved stack bytes (at most " + std::to_string(OSS_TRAP_SAVED_STACK_MAX) + ")");
  // The sections in their fixed order: each one the header names is read whole or the file is
  // refused where it fails.
  const std::uint32_t sections = out->header.sections;
  // A section the header does not name counts as read and leaves its has flag false. The flag is
  // set only after its reader succeeds.
  auto section = [&](std::uint32_t flag, bool TrapContents::*found, auto read) {
    if ((sections & flag) == 0) return true;
    if (!read()) return false;
    out->*found = true;
    return true;
  };
  // The && chain stops at the first failing section, so later sections are not attempted. Whatever
  // the failing reader had already stored, such as environment entries, stays in *out.
  const bool whole =
      section(OSS_TRAP_DUMP_SYSTEM_INFO, &TrapContents::hasSystem,
              [&] {
                return in.take(&out->system, sizeof out->system, "the system information") &&
                       in.take(&out->version, sizeof out->version, "the version record") &&
                       in.take(&out->memoryStatus, sizeof out->memoryStatus, "the memory status");
              }) &&
      section(OSS_TRAP_DUMP_ENVIRONMENT, &TrapContents::hasEnvironment, [&] { return readEnvironment(in, out); }) &&
      section(OSS_TRAP_DUMP_SIGNAL, &TrapContents::hasSignal,
              [&] { return in.take(&out->signal, sizeof out->signal, "the signal information"); }) &&
      section(OSS_TRAP_DUMP_REGISTERS, &TrapContents::hasRegisters,
              [&] { return in.take(&out->registers, sizeof out->registers, "the registers"); }) &&
      section(OSS_TRAP_DUMP_MODULES, &TrapContents::hasModules, [&] { return readModules(in, out); }) &&
      section(OSS_TRAP_DUMP_SYMBOL_VERSION, &TrapContents::hasSymbolVersion,
              [&] { return in.take(&out->symbolVersion, sizeof out->symbolVersion, "the symbol layer's version"); }) &&
      section(OSS_TRAP_DUMP_STACK, &TrapContents::hasStack, [&] { return readStack(in, out); }) &&
      section(OSS_TRAP_DUMP_MEMORY, &TrapContents::hasMemory, [&] { return readMemory(in, out); });
  if (!whole) return false;
  // Bytes after the last named section are counted, not read, and do not make the file damaged.
  out->trailingBytes = in.left();
  return true;
}

}  // namespace tarn::tools::trap
