// The stack walks and the loaded-module list of the symbol layer: the signal-safe pieces the crash
// handler calls, and the live process's return-address collection.
//
// Signal safety, piece by piece:
//   - libunwind's local unwinding (unw_init_local2, unw_step, unw_get_reg) is documented safe in a
//     signal handler, and it checks the stack words it reads with the kernel before reading them
//     (a bogus stack pointer ends the walk with an error instead of a fault). Its cache of unwind
//     rules is global and guarded by a lock by default; a thread that crashed while holding that
//     lock would hang its own handler. The cache is therefore switched off when the library loads
//     (unw_set_caching_policy is not signal-safe itself, so it cannot wait for the first walk).
//     Without the cache every step searches the module's sorted frame-description index, which
//     costs a binary search per frame.
//   - Every read this unit makes of the process's memory (ELF headers, notes, dynamic symbol
//     tables) is first checked by the kernel (_ossIsBadReadPtr: a copy from the own process or a
//     write into a pipe, both system calls), so a module unmapped meanwhile ends its parse.
//   - /proc/self/maps is read with raw system calls into buffers on the stack; nothing is
//     allocated, no stdio, no lock.
#define UNW_LOCAL_ONLY
#include <elf.h>
#include <fcntl.h>
#include <libunwind.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "osse/diag/assert.h"
#include "osse/diag/symbols.h"

namespace {

// At load: no unwind cache, so no lock is ever taken by a walk.
__attribute__((constructor)) void switchOffUnwindCache() {
  unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_NONE);
}

// ---------------------------------------------------------------------------------------------
// Memory reads checked by the kernel
// ---------------------------------------------------------------------------------------------

bool readChecked(std::uint64_t address, void* into, std::size_t size) noexcept {
  return ossSymReadMemory(address, into, size);
}

template <typename T>
bool readValue(std::uint64_t address, T* value) noexcept {
  return readChecked(address, value, sizeof(T));
}

// ---------------------------------------------------------------------------------------------
// A loaded ELF image, parsed in memory
// ---------------------------------------------------------------------------------------------

constexpr std::uint32_t kMaxProgramHeaders = 64;  // a linker writes about a dozen
constexpr std::uint32_t kMaxDynamicEntries = 4096;
constexpr std::uint32_t kMaxHashChain = 1u << 20;  // longest hash chain followed
constexpr char kMarkerName[] = "sqlzThisIsATarnLibrary";

// Each kernel-checked read is a system call: the program headers are copied in one read, the
// dynamic section in batches, so that listing the modules in a crash stays a matter of a few
// reads per module.
struct LoadedImage {
  std::uint64_t bias = 0;  // run-time address - link-time address
  std::uint16_t programHeaderCount = 0;
  Elf64_Phdr programHeaders[kMaxProgramHeaders];
};

// The ELF header at base (a module's mapping at file offset 0) and its load bias.
bool openImage(std::uint64_t base, LoadedImage* image) noexcept {
  Elf64_Ehdr header;
  if (!readValue(base, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phnum == 0 || header.e_phnum > kMaxProgramHeaders)
    return false;
  if (!readChecked(base + header.e_phoff, image->programHeaders, header.e_phnum * sizeof(Elf64_Phdr))) return false;
  image->programHeaderCount = header.e_phnum;
  // The segment that holds file offset 0 is the one mapped at base.
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    const Elf64_Phdr& segment = image->programHeaders[i];
    if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
      image->bias = base - (segment.p_vaddr & ~std::uint64_t{0xFFF});
      return true;
    }
  }
  return false;
}

// The first segment of the given type, or false.
bool findSegment(const LoadedImage& image, std::uint32_t type, std::uint32_t skip, Elf64_Phdr* found) noexcept {
  for (std::uint16_t i = 0; i < image.programHeaderCount; ++i) {
    const Elf64_Phdr& segment = image.programHeaders[i];
    if (segment.p_type == type && skip-- == 0) {
      *found = segment;
      return true;
    }
  }
  return false;
}

// The GNU build id from the image's note segments; its length, 0 when none.
std::uint32_t readBuildId(const LoadedImage& image, std::uint8_t* buildId) noexcept {
  Elf64_Phdr notes;
  for (std::uint32_t n = 0; findSegment(image, PT_NOTE, n, &notes); ++n) {
    const std::uint64_t align = notes.p_align > 4 ? 8 : 4;
    std::uint64_t at = image.bias + notes.p_vaddr;
    const std::uint64_t end = at + notes.p_memsz;
    while (at + sizeof(Elf64_Nhdr) <= end) {
      Elf64_Nhdr note;
      if (!readValue(at, &note)) break;
      const std::uint64_t nameAt = at + sizeof note;
      const std::uint64_t descAt = nameAt + ((note.n_namesz + align - 1) & ~(align - 1));
      const std::uint64_t next = descAt + ((note.n_descsz + align - 1) & ~(align - 1));
      if (note.n_namesz > end || note.n_descsz > end || next > end || next <= at) break;
      char name[4];
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && readChecked(nameAt, name, 4) &&
          std::memcmp(name, "GNU", 4) == 0 && note.n_descsz > 0) {
        const std::uint32_t length =
            note.n_descsz < OSS_SYM_BUILD_ID_SIZE ? note.n_descsz : static_cast<std::uint32_t>(OSS_SYM_BUILD_ID_SIZE);
        return readChecked(descAt, buildId, length) ? length : 0;
      }
      at = next;
    }
  }
  return 0;
}

// The dynamic section's tables the symbol lookup needs.
struct DynamicTables {
  std::uint64_t strings = 0, stringsSize = 0, symbols = 0, gnuHash = 0, sysvHash = 0;
};

bool readDynamic(const LoadedImage& image, DynamicTables* tables) noexcept {
  Elf64_Phdr dynamic;
  if (!findSegment(image, PT_DYNAMIC, 0, &dynamic)) return false;
  const std::uint64_t count = dynamic.p_memsz / sizeof(Elf64_Dyn);
  Elf64_Dyn batch[32];
  for (std::uint64_t i = 0; i < count && i < kMaxDynamicEntries; ++i) {
    const std::uint64_t slot = i % 32;
    if (slot == 0) {
      const std::uint64_t entries = count - i < 32 ? count - i : 32;
      if (!readChecked(image.bias + dynamic.p_vaddr + i * sizeof(Elf64_Dyn), batch, entries * sizeof(Elf64_Dyn))) break;
    }
    const Elf64_Dyn& entry = batch[slot];
    if (entry.d_tag == DT_NULL) break;
    // The loader relocates these addresses in place where the dynamic section is writable; an
    // address below the bias is still the link-time one.
    std::uint64_t pointer = entry.d_un.d_ptr;
    if (pointer < image.bias) pointer += image.bias;
    switch (entry.d_tag) {
      case DT_STRTAB: tables->strings = pointer; break;
      case DT_STRSZ: tables->stringsSize = entry.d_un.d_val; break;
      case DT_SYMTAB: tables->symbols = pointer; break;
      case DT_GNU_HASH: tables->gnuHash = pointer; break;
      case DT_HASH: tables->sysvHash = pointer; break;
      default: break;
    }
  }
  return tables->strings != 0 && tables->symbols != 0 && (tables->gnuHash != 0 || tables->sysvHash != 0);
}

// Symbol index's name equals name (checked reads, bounded by the string table).
bool symbolNamed(const DynamicTables& tables, std::uint32_t index, const char* name, std::size_t length,
                 Elf64_Sym* symbol) noexcept {
  if (!readValue(tables.symbols + std::uint64_t{index} * sizeof(Elf64_Sym), symbol)) return false;
  if (tables.stringsSize != 0 && symbol->st_name + length + 1 > tables.stringsSize) return false;
  char candidate[sizeof kMarkerName];
  if (length + 1 > sizeof candidate) return false;
  return readChecked(tables.strings + symbol->st_name, candidate, length + 1) &&
         std::memcmp(candidate, name, length + 1) == 0;
}

// The run-time address of a defined dynamic symbol (only names up to the marker's length), 0
// when the module does not export it.
std::uint64_t findExport(const LoadedImage& image, const char* name) noexcept {
  DynamicTables tables;
  if (!readDynamic(image, &tables)) return 0;
  const std::size_t length = std::strlen(name);
  Elf64_Sym symbol;
  const auto defined = [&]() -> std::uint64_t {
    return symbol.st_shndx != SHN_UNDEF && symbol.st_value != 0 ? image.bias + symbol.st_value : 0;
  };
  if (tables.gnuHash != 0) {
    std::uint32_t header[4];  // buckets, first hashed symbol, bloom words, bloom shift
    if (!readChecked(tables.gnuHash, header, sizeof header) || header[0] == 0) return 0;
    std::uint32_t hash = 5381;
    for (std::size_t i = 0; i < length; ++i) hash = hash * 33 + static_cast<unsigned char>(name[i]);
    const std::uint64_t buckets = tables.gnuHash + sizeof header + std::uint64_t{header[2]} * 8;
    const std::uint64_t chains = buckets + std::uint64_t{header[0]} * 4;
    std::uint32_t index;
    if (!readValue(buckets + (hash % header[0]) * 4, &index) || index < header[1]) return 0;
    for (std::uint32_t steps = 0; steps < kMaxHashChain; ++steps, ++index) {
      std::uint32_t chained;
      if (!readValue(chains + std::uint64_t{index - header[1]} * 4, &chained)) return 0;
      if ((chained | 1) == (hash | 1) && symbolNamed(tables, index, name, length, &symbol)) return defined();
      if (chained & 1) return 0;
    }
    return 0;
  }
  std::uint32_t header[2];  // buckets, chain entries
  if (!readChecked(tables.sysvHash, header, sizeof header) || header[0] == 0) return 0;
  std::uint32_t hash = 0;
  for (std::size_t i = 0; i < length; ++i) {
    hash = (hash << 4) + static_cast<unsigned char>(name[i]);
    const std::uint32_t high = hash & 0xF0000000u;
    if (high) hash ^= high >> 24;
    hash &= ~high;
  }
  const std::uint64_t chains = tables.sysvHash + 8 + std::uint64_t{header[0]} * 4;
  std::uint32_t index;
  if (!readValue(tables.sysvHash + 8 + (hash % header[0]) * 4, &index)) return 0;
  for (std::uint32_t steps = 0; index != 0 && index < header[1] && steps < kMaxHashChain; ++steps) {
    if (symbolNamed(tables, index, name, length, &symbol)) return defined();
    if (!readValue(chains + std::uint64_t{index} * 4, &index)) return 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// /proc/self/maps, read with raw system calls
// ---------------------------------------------------------------------------------------------

struct Mapping {
  std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
  char perms[5] = {};
  char device[16] = {};
  const char* path = nullptr;  // into the line; null for an anonymous mapping
};

bool parseHex(const char*& at, std::uint64_t* value) noexcept {
  std::uint64_t result = 0;
  int digits = 0;
  for (;; ++at, ++digits) {
    const char c = *at;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else break;
    if (digits >= 16) return false;
    result = result << 4 | static_cast<std::uint64_t>(v);
  }
  *value = result;
  return digits > 0;
}

// "start-end perms offset dev inode   path"
bool parseMapping(char* line, Mapping* mapping) noexcept {
  const char* at = line;
  if (!parseHex(at, &mapping->start) || *at++ != '-' || !parseHex(at, &mapping->end) || *at++ != ' ') return false;
  for (int i = 0; i < 4; ++i)
    if (!(mapping->perms[i] = *at++)) return false;
  if (*at++ != ' ' || !parseHex(at, &mapping->offset) || *at++ != ' ') return false;
  std::size_t d = 0;
  while (*at && *at != ' ' && d + 1 < sizeof mapping->device) mapping->device[d++] = *at++;
  mapping->device[d] = 0;
  if (*at++ != ' ') return false;
  mapping->inode = 0;
  while (*at >= '0' && *at <= '9') mapping->inode = mapping->inode * 10 + static_cast<std::uint64_t>(*at++ - '0');
  while (*at == ' ') ++at;
  mapping->path = *at == '/' ? at : nullptr;
  return true;
}

// The module being collected from consecutive mappings of one file.
struct Candidate {
  bool open = false;
  bool executable = false;
  std::uint64_t base = 0, end = 0, inode = 0;
  char device[16] = {};
};

class ModuleCollector {
 public:
  ModuleCollector(OSSModuleInfo* modules, std::size_t capacity) noexcept : modules_(modules), capacity_(capacity) {}

  void line(char* text) noexcept {
    Mapping mapping;
    if (!parseMapping(text, &mapping) || mapping.path == nullptr) return;  // anonymous: part of none
    const bool sameFile = current_.open && mapping.inode == current_.inode &&
                          std::strcmp(mapping.device, current_.device) == 0;
    if (mapping.offset == 0 || !sameFile) {
      finish();
      if (mapping.offset != 0 || mapping.perms[0] != 'r') return;
      current_ = Candidate{};
      current_.open = true;
      current_.base = mapping.start;
      current_.inode = mapping.inode;
      std::memcpy(current_.device, mapping.device, sizeof current_.device);
      copyPath(mapping.path);
    }
    current_.end = mapping.end;
    if (mapping.perms[2] == 'x') current_.executable = true;
  }

  std::size_t finish() noexcept {
    if (current_.open && current_.executable) {
      LoadedImage image;
      if (openImage(current_.base, &image)) {
        if (found_ < capacity_) {
          OSSModuleInfo& module = modules_[found_];
          std::memcpy(module.path, path_, sizeof module.path);
          module.base = current_.base;
          module.end = current_.end;
          module.buildIdLength = readBuildId(image, module.buildId);
          module.exportAddress = findExport(image, kMarkerName);
          module.reserved = 0;
        }
        ++found_;
      }
    }
    current_.open = false;
    return found_;
  }

 private:
  void copyPath(const char* path) noexcept {
    std::size_t n = 0;
    while (path[n] && path[n] != '\n' && n + 1 < sizeof path_) {
      path_[n] = path[n];
      ++n;
    }
    std::memset(path_ + n, 0, sizeof path_ - n);
  }

  OSSModuleInfo* modules_;
  std::size_t capacity_;
  std::size_t found_ = 0;
  Candidate current_;
  char path_[OSS_SYM_PATH_SIZE] = {};
};

long rawRead(int fd, char* buffer, std::size_t size) noexcept {
  long got;
  do {
    got = ::syscall(SYS_read, fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

std::size_t ossEnumerateModulesSafe(OSSModuleInfo* modules, std::size_t capacity) noexcept {
  if (modules == nullptr) capacity = 0;
  const int savedErrno = errno;
  const long fd = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = savedErrno;
    return 0;
  }
  ModuleCollector collector(modules, capacity);
  // One line at a time into line; a line longer than it (a path near PATH_MAX) is cut, and the
  // rest of it skipped up to its line feed.
  char chunk[2048];
  char line[OSS_SYM_PATH_SIZE + 128];
  std::size_t used = 0;
  bool skipping = false;
  for (;;) {
    const long got = rawRead(static_cast<int>(fd), chunk, sizeof chunk);
    if (got <= 0) break;
    for (long i = 0; i < got; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        if (!skipping) {
          line[used] = 0;
          collector.line(line);
        }
        used = 0;
        skipping = false;
      } else if (!skipping) {
        if (used + 1 < sizeof line) {
          line[used++] = c;
        } else {
          line[used] = 0;
          collector.line(line);
          skipping = true;
        }
      }
    }
  }
  ::syscall(SYS_close, fd);
  errno = savedErrno;
  return collector.finish();
}

std::size_t ossStackWalkFromContext(const ucontext_t* context, OSSStackFrameInfo* frames, std::size_t capacity,
                                    OSSStackWalkEnd* end) noexcept {
  OSSStackWalkEnd ending = OSSStackWalkEnd::Failed;
  std::size_t count = 0;
  if (frames == nullptr) capacity = 0;
  // The context is copied: libunwind keeps a pointer to the one it starts from, and the caller's
  // may live in memory the walk must not write.
  unw_context_t state;
  unw_cursor_t cursor;
  bool started;
  bool skipOwnFrame = false;
  if (context != nullptr) {
    std::memcpy(&state, context, sizeof state < sizeof *context ? sizeof state : sizeof *context);
    // A stack pointer the kernel will not let us read cannot hold frames.
    const std::uint64_t sp = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
    if (capacity > 0) {
      frames[0] = {static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]), sp, OSS_FRAME_EXACT, 0};
      count = 1;
    }
    started = _ossIsBadReadPtr(reinterpret_cast<const void*>(sp), sizeof(std::uint64_t)) == 0 &&
              unw_init_local2(&cursor, &state, UNW_INIT_SIGNAL_FRAME) == 0;
  } else {
    started = unw_getcontext(&state) == 0 && unw_init_local(&cursor, &state) == 0;
    skipOwnFrame = true;
  }
  if (!started) {
    if (end) *end = OSSStackWalkEnd::Failed;
    return count;
  }
  std::uint64_t lastSp = count ? frames[0].stackPointer : 0;
  for (std::size_t steps = 0;; ++steps) {
    if (count >= capacity) {
      ending = OSSStackWalkEnd::Full;
      break;
    }
    // Bounded even when every step stays in place without libunwind noticing.
    if (steps > capacity + 64) break;
    const bool fromSignal = unw_is_signal_frame(&cursor) > 0;
    const int step = unw_step(&cursor);
    if (step == 0) {
      ending = OSSStackWalkEnd::Outermost;
      break;
    }
    if (step < 0) break;
    unw_word_t ip = 0, sp = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || unw_get_reg(&cursor, UNW_REG_SP, &sp) != 0) break;
    if (ip == 0) {
      ending = OSSStackWalkEnd::Outermost;
      break;
    }
    if (skipOwnFrame) {
      // The first step leaves this function: its caller's frame is the first one reported.
      skipOwnFrame = false;
      lastSp = sp;
    } else {
      // Callers lie above their callees; only a signal frame may lead to another stack (the
      // alternate signal stack back to the thread's own). A frame that does not move on is a loop.
      if (sp <= lastSp && !fromSignal) break;
      lastSp = sp;
    }
    // The frame a signal interrupted stands at its instruction, not after a call.
    frames[count++] = {ip, sp, fromSignal ? OSS_FRAME_EXACT : 0u, 0};
  }
  if (end) *end = ending;
  return count;
}

__attribute__((noinline)) std::uint32_t ossWalkStackCollect(std::uint32_t skip, std::uintptr_t* array,
                                                            std::uint32_t length) noexcept {
  if (array == nullptr) return 0;
  std::memset(array, 0, sizeof *array * length);
  unw_context_t state;
  unw_cursor_t cursor;
  if (unw_getcontext(&state) != 0 || unw_init_local(&cursor, &state) != 0) return 0;
  // The cursor stands in this function; one step reaches the caller, whose return address (the
  // next step) is the first one reported.
  if (unw_step(&cursor) <= 0) return 0;
  std::uint32_t stored = 0;
  unw_word_t lastSp = 0;
  while (stored < length && unw_step(&cursor) > 0) {
    unw_word_t ip = 0, sp = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || unw_get_reg(&cursor, UNW_REG_SP, &sp) != 0) break;
    if (ip < 4096 || sp <= lastSp) break;
    lastSp = sp;
    if (skip > 0) {
      --skip;
      continue;
    }
    array[stored++] = static_cast<std::uintptr_t>(ip);
  }
  return stored;
}

const void* ossImageNtHeader(const void* base) noexcept {
  LoadedImage image;
  return openImage(reinterpret_cast<std::uint64_t>(base), &image) ? base : nullptr;
}

std::uint32_t ossGetTimestampForLoadedLibrary(const void* base, std::uint8_t* buildId) noexcept {
  LoadedImage image;
  if (buildId == nullptr || !openImage(reinterpret_cast<std::uint64_t>(base), &image)) return 0;
  return readBuildId(image, buildId);
}

// The copy after the kernel's answer reads whatever the address holds, which need not be an object
// of this program (a module's headers, a word of a dead thread's stack): it is kept out of the
// address sanitizer's view, and done byte by byte through volatile pointers so that the compiler
// does not turn it back into a call of the sanitizer's memcpy.
__attribute__((no_sanitize("address", "thread"))) bool ossSymReadMemory(std::uint64_t address, void* into,
                                                                        std::size_t size) noexcept {
  if (size == 0) return true;
  if (address == 0 || _ossIsBadReadPtr(reinterpret_cast<const void*>(address), size) != 0) return false;
  const volatile unsigned char* from = reinterpret_cast<const volatile unsigned char*>(address);
  volatile unsigned char* to = static_cast<volatile unsigned char*>(into);
  for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
  return true;
}
