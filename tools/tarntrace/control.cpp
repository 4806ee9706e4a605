// tarntrace on, off, status, dump, clear, destroy and collect: see control.h.
#include "tools/tarntrace/control.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include "osse/diag/ecf.h"
#include "osse/diag/tracecontrol.h"
#include "osse/diag/tracemask.h"
#include "osse/sys/ipcmemory.h"
#include "tools/common/codetext.h"
#include "tools/tarntrace/tarntrace_cli.h"

namespace tarn::tools {

namespace {

// The default trace data size is 1 MiB, used unless --size or --coverage changes it.
constexpr std::uint32_t kDefaultBufferSize = 0x100000;
// The coverage area's nodes start at 4 MiB and a little: its smallest power of two.
constexpr std::uint32_t kDefaultCoverageSize = 0x800000;
// How long destroy waits for the holder to let go before it reports that it did not.
constexpr int kHolderExitWaitMs = 10000;

// Each verb has its own help text. It is printed on --help with status 0, and after any usage
// error of that verb with status 2.
constexpr const char* kOnHelp =
    "usage: tarntrace on [--size BYTES] [--errors-only] [--mask NAME ...] [--pid N]\n"
    "                    [--profile [--timing] | --coverage] [--chunked]\n"
    "Creates the trace block named by TARN_TRACE (default \"tarntrace\"), or reuses it, sets it up\n"
    "with these options and switches recording on. Processes of the product started afterwards\n"
    "attach it and record into it.\n"
    "  --size BYTES     trace data: a power of two from 512K to 1G (K, M, G accepted; default 1M,\n"
    "                   with --coverage 8M)\n"
    "  --errors-only    only error records and exits with a non-zero return code\n"
    "  --mask NAME ...  only these: a product (OSS), a component (OSS.GENREG) or a function\n"
    "                   (GenRegBin::GetNext); unknown names are listed and refused\n"
    "  --pid N          only process N\n"
    "  --profile        a call profile per function instead of records; --timing adds times\n"
    "  --coverage       a coverage table instead of records\n"
    "  --chunked        a buffer that hands full chunks to 'tarntrace collect FILE', which must\n"
    "                   run: once the buffer laps, traced processes wait for it\n"
    "Exit status 0, 1 when the block cannot be set up, 2 for wrong usage.\n";
constexpr const char* kOffHelp =
    "usage: tarntrace off\n"
    "Stops recording in the trace block; what was recorded stays for 'tarntrace dump'. A collector\n"
    "of a chunked block saves the rest and ends. Exit status 0, 1 when there is no usable block.\n";
constexpr const char* kStatusHelp =
    "usage: tarntrace status\n"
    "Shows the trace block: state, recording, mode, buffer size, filters, slots written, records\n"
    "held, attached processes, holder and collector. Exit status 0, 1 when there is no block.\n";
constexpr const char* kDumpHelp =
    "usage: tarntrace dump FILE\n"
    "Writes the trace block's buffer to FILE as a dump that 'tarntrace format FILE' reads.\n"
    "Exit status 0, 1 when there is no usable block or FILE cannot be written.\n";
constexpr const char* kClearHelp =
    "usage: tarntrace clear\n"
    "Empties the trace block's buffer (records written before fall out of every later dump).\n"
    "A chunked buffer cannot be cleared. Exit status 0, 1 on failure.\n";
constexpr const char* kDestroyHelp =
    "usage: tarntrace destroy\n"
    "Switches the trace block off for good and releases the process that kept it. Processes that\n"
    "still map it record nothing more; the segment goes when the last of them ends, and a later\n"
    "'tarntrace on' reuses it meanwhile. Exit status 0, 1 when there is no block.\n";
constexpr const char* kCollectHelp =
    "usage: tarntrace collect FILE\n"
    "The collector of a chunked trace block: saves each full chunk into FILE while tracing runs\n"
    "and the rest once tracing is switched off ('tarntrace off'), then ends. FILE is a stream dump\n"
    "that 'tarntrace format FILE' reads. Stopped by a signal, it saves what it has and lets the\n"
    "traced processes overwrite the buffer. Exit status 0, 1 on failure, 2 for wrong usage.\n";

// Pairs a verb's name with its help. kVerbs is the whole list, so FindVerb and IsTraceControlVerb
// recognise exactly these seven names.
struct Verb {
  const char* name;
  const char* help;
};
constexpr Verb kVerbs[] = {{"on", kOnHelp},         {"off", kOffHelp},         {"status", kStatusHelp},
                           {"dump", kDumpHelp},     {"clear", kClearHelp},     {"destroy", kDestroyHelp},
                           {"collect", kCollectHelp}};

// Linear search over kVerbs; returns nullptr for a name that is no verb.
const Verb* FindVerb(const std::string& name) {
  for (const Verb& verb : kVerbs)
    if (name == verb.name) return &verb;
  return nullptr;
}

// Always returns 2, so a caller can return its result directly as the usage exit status.
int Usage(std::ostream& err, const Verb& verb, const std::string& what) {
  err << "ERROR: " << what << "\n" << verb.help;
  return 2;
}

std::string Quoted(const char* name) { return std::string("'") + name + "'"; }

// The parameter of an attach or a create of the block's segment, for reading and writing.
template <typename P>
P SegmentParam(const char* name, const OSSIPCSecurityParam* security) {
  // Value-initialised first, so every field not set here is zero.
  P param{};
  param.version = OSS_VERSION_STAMP;
  param.name = name;
  param.flags = OSS_IPC_MEM_READWRITE;
  param.security = security;
  return param;
}

// The block's segment, mapped for the length of one command.
class Block {
 public:
  Block() = default;
  // Detaches only a mapping that was made, so a failed Attach or Create needs no cleanup by the
  // caller.
  ~Block() {
    if (memory_.m_pAddress != nullptr) memory_.detach();
  }
  // Copying is deleted because a copy would detach the same mapping a second time.
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Maps an existing segment; header and mapped size change only when rc is 0.
  std::uint32_t Attach(const char* name) {
    const auto param = SegmentParam<OSSIPCMemoryExAttachParam>(name, &security_);
    return Mapped(memory_.attach(&param, &info_));
  }
  // Creates the segment, or opens the one of that name (which keeps its own size).
  std::uint32_t Create(const char* name, std::uint64_t size) {
    auto param = SegmentParam<OSSIPCMemoryExCreateParam>(name, &security_);
    param.size = size;
    return Mapped(memory_.create(&param, &info_));
  }
  // After Detach, header() is nullptr and mapped() is 0, so the same Block can Create again. On
  // does this after marking a too-small block destroyed.
  void Detach() {
    if (memory_.m_pAddress != nullptr) memory_.detach();
    header_ = nullptr;
    mapped_ = 0;
  }
  OSSTraceControlHeader* header() const { return header_; }
  std::uint64_t mapped() const { return mapped_; }
  // The GTCB when the block is ready and checks out; why says otherwise.
  GTCB* Check(const char** why) const {
    GTCB* gtcb = nullptr;
    // Returns the GTCB only when ossTraceControlCheck returns 0; otherwise it returns nullptr and
    // why carries the check's own reason text.
    return ossTraceControlCheck(header_, mapped_, &gtcb, why) == 0 ? gtcb : nullptr;
  }

 private:
  // Common tail of Attach and Create. On success it takes the mapped address as the header and
  // asks the trace control library for the mapped size; on failure both keep their earlier values.
  std::uint32_t Mapped(std::uint32_t rc) {
    if (rc == 0) {
      header_ = static_cast<OSSTraceControlHeader*>(info_.address);
      mapped_ = ossTraceControlMappedSize(info_.address);
    }
    return rc;
  }
  // The security settings are passed by pointer to each attach and create, so they live as long as
  // the Block.
  OSSIPCSecurityParam security_{OSS_VERSION_STAMP, {0, 0}};
  OSSIPCMemoryExInfo info_{OSS_VERSION_STAMP, nullptr};
  OSSHIPCMemoryEx memory_;
  OSSTraceControlHeader* header_ = nullptr;
  std::uint64_t mapped_ = 0;
};

// Returns nullptr when the environment variable is set but empty; each verb then exits with status
// 1 without touching any segment.
const char* BlockName(std::ostream& err) {
  const char* name = ossTraceControlName();
  if (name == nullptr) err << "ERROR: " << OSS_TRACE_CONTROL_ENV << " is set but empty: it names no trace block\n";
  return name;
}

// Attaches the named block; reports a missing one.
bool AttachBlock(const char* name, Block& block, std::ostream& err) {
  const std::uint32_t rc = block.Attach(name);
  // A mapping smaller than the header cannot be read as a block, so it is refused before any
  // header field is used.
  if (rc == 0 && block.mapped() >= sizeof(OSSTraceControlHeader)) return true;
  if (rc == 0)
    err << "ERROR: trace block " << Quoted(name) << ": the segment is too small to be a trace block\n";
  else
    err << "ERROR: trace block " << Quoted(name) << ": there is no such block (" << CodeLabel(rc)
        << "); 'tarntrace on' creates it\n";
  return false;
}

// Attaches the named block and checks that it is ready.
GTCB* ReadyBlock(const char* name, Block& block, std::ostream& err) {
  if (!AttachBlock(name, block, err)) return nullptr;
  const char* why = nullptr;
  GTCB* gtcb = block.Check(&why);
  // why is the reason text that Check returned for a block that attached but is not ready.
  if (gtcb == nullptr) err << "ERROR: trace block " << Quoted(name) << ": refused: " << why << "\n";
  return gtcb;
}

// Accepts decimal digits with at most one K, M or G suffix (binary multiples), then requires a
// power of two within the buffer limits. "4M" is 4 << 20 = 4194304 and is accepted; "3M" = 3145728
// fails the power-of-two test; "4MB" fails because the suffix must be the last character.
bool ParseSize(const std::string& text, std::uint32_t* size) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t value = 0;
  std::size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    // Bounding the digits by the maximum as they accumulate keeps a long digit string from
    // wrapping value.
    if (value > RAMBO_MAX_BUFFER_SIZE) return false;
  }
  if (at == 0) return false;
  if (at < text.size()) {
    if (at + 1 != text.size()) return false;
    switch (text[at]) {
      case 'k': case 'K': value <<= 10; break;
      case 'm': case 'M': value <<= 20; break;
      case 'g': case 'G': value <<= 30; break;
      default: return false;
    }
  }
  // value & (value - 1) clears the lowest set bit, so it is zero only for a power of two: 0x80000
  // & 0x7FFFF is 0.
  if (value < RAMBO_MIN_BUFFER_SIZE || value > RAMBO_MAX_BUFFER_SIZE || (value & (value - 1)) != 0) return false;
  *size = static_cast<std::uint32_t>(value);
  return true;
}

bool ParsePid(const std::string& text, std::uint32_t* pid) {
  // At most ten digits, so the value fits in 64 bits before the range check; 0 and anything above
  // INT_MAX are refused.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > INT_MAX) return false;
  *pid = static_cast<std::uint32_t>(value);
  return true;
}

// Puts one mask name into the mask: a product, PRODUCT.COMPONENT, or a function name found in
// any component. False when the name names nothing.
bool AddMaskName(const std::string& name, GTM_TRC_MASK* mask) {
  // A dot splits PRODUCT.COMPONENT. Both halves must be found, and an index of 0 means not found.
  const auto dot = name.find('.');
  if (dot != std::string::npos) {
    const std::uint32_t product = ecfFindProductIndex(name.substr(0, dot).c_str());
    if (product == 0) return false;
    const std::uint32_t component = ecfFindComponentIndex(product, name.substr(dot + 1).c_str());
    if (component == 0) return false;
    gtmSetMask(mask, product, component, GTM_ALL, GTM_ALL, 0, 0);
    return true;
  }
  // A name without a dot is first tried as a product; only when no product has that name is it
  // looked up as a function.
  if (const std::uint32_t product = ecfFindProductIndex(name.c_str()); product != 0) {
    gtmSetMask(mask, product, GTM_ALL, GTM_ALL, GTM_ALL, 0, 0);
    return true;
  }
  // A function name may exist in several components. Every match sets its own mask entry, and the
  // name counts as found if any one matched.
  bool found = false;
  for (std::uint32_t product = 1; product <= ecfGetNumProducts(); ++product) {
    for (std::uint32_t component = 1; component < ecfGetNumComponents(product); ++component) {
      const std::uint32_t function = ecfFindFunctionIndex(product, component, name.c_str());
      if (function == 0) continue;
      gtmSetMask(mask, product, component, function, GTM_ALL, 0, 0);
      found = true;
    }
  }
  return found;
}

// Picks the largest of G, M and K that divides the size exactly: 8388608 prints "8388608 bytes
// (8M)", 3072 prints "3072 bytes (3K)", and 1536 prints only "1536 bytes".
std::string SizeText(std::uint64_t bytes) {
  char text[48];
  if (bytes >= (1u << 30) && bytes % (1u << 30) == 0)
    std::snprintf(text, sizeof text, "%" PRIu64 " bytes (%" PRIu64 "G)", bytes, bytes >> 30);
  else if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
    std::snprintf(text, sizeof text, "%" PRIu64 " bytes (%" PRIu64 "M)", bytes, bytes >> 20);
  else if (bytes >= (1u << 10) && bytes % (1u << 10) == 0)
    std::snprintf(text, sizeof text, "%" PRIu64 " bytes (%" PRIu64 "K)", bytes, bytes >> 10);
  else
    std::snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
  return text;
}

// Profile and coverage are decided by the mode bits. Otherwise the chunked bit is tested before
// the wrap bit, and a buffer with neither is fill-once.
std::string ModeText(const GTraceOptions& options) {
  const std::uint32_t type = options.traceType;
  if ((type & GTRACE_TYPE_MODE_MASK) == GTRACE_TYPE_PROFILE)
    return (options.flags & GTRACE_FLAG_PROFILE_TIMING) ? "profile with timing" : "profile";
  if ((type & GTRACE_TYPE_MODE_MASK) == GTRACE_TYPE_COVERAGE) return "coverage";
  if (type & GTRACE_TYPE_CHUNKED) return "chunked buffer (needs a collector)";
  if (type & GTRACE_TYPE_WRAP) return "circular buffer";
  return "fill-once buffer";
}

// True for the buffer modes. Only in these modes do Status and Collect reach the ring control
// block through RingOf.
bool IsRingMode(const GTraceOptions& options) {
  const std::uint32_t mode = options.traceType & GTRACE_TYPE_MODE_MASK;
  return mode != GTRACE_TYPE_PROFILE && mode != GTRACE_TYPE_COVERAGE;
}

// The ring's control block lies directly after the GTCB in the segment.
RamboCB* RingOf(GTCB* gtcb) { return reinterpret_cast<RamboCB*>(gtcb + 1); }

// Sealed records of the current sequence now in the buffer of a checked block: slot groups whose
// framing holds and whose sequence lies in the window the reader of a dump would accept (a clear
// leaves older records in place), walked once through the data area (never past it).
std::uint64_t RecordsHeld(GTCB* gtcb) {
  RamboCB* cb = RingOf(gtcb);
  const std::uint32_t slots = cb->slotCount;
  const char* data = ramboData(cb);
  const std::uint32_t counter = __atomic_load_n(&cb->counter, __ATOMIC_ACQUIRE);
  // The window counts how many recent sequences can still be in the buffer. For a circular buffer
  // it runs from the sequence start onward; otherwise it is counter & mask. Either way it is
  // capped at the slot count.
  const std::uint32_t window = cb->circular ? std::min(slots, counter - cb->sequenceStart)
                                            : std::min(slots, counter & cb->mask);
  std::uint64_t records = 0;
  for (std::uint32_t i = 0; i < slots;) {
    const char* slot = data + static_cast<std::size_t>(i) * RAMBO_SLOT_SIZE;
    std::uint32_t sequence = 0, trailer = 0;
    std::uint16_t magic = 0, count = 0;
    std::memcpy(&sequence, slot, 4);
    std::memcpy(&magic, slot + 4, 2);
    std::memcpy(&count, slot + 6, 2);
    // A slot group is accepted only when all of these hold: it has the magic; its count is 1 to
    // RAMBO_MAX_RECORD_SLOTS and stays within the remaining slots; and its trailer equals the
    // bitwise inverse of its sequence. Anything else advances by one slot and looks again.
    if (magic == RAMBO_SLOT_MAGIC && count >= 1 && count <= RAMBO_MAX_RECORD_SLOTS && count <= slots - i) {
      std::memcpy(&trailer, slot + static_cast<std::size_t>(count) * RAMBO_SLOT_SIZE - 4, 4);
      if (trailer == ~sequence) {
        // Unsigned arithmetic, with counter 100 and window 64: sequence 99 gives 0 and counts;
        // sequence 36 gives 63 and counts; sequence 35 gives 64 and does not. A sequence at or
        // beyond counter wraps to a huge value and is not counted.
        records += counter - sequence - 1 < window;
        i += count;
        continue;
      }
    }
    ++i;
  }
  return records;
}

// ---------------------------------------------------------------------------------------------
// The holder: a process of its own that keeps the segment mapped between commands.
// ---------------------------------------------------------------------------------------------

long Futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
  // Raw futex system call. FUTEX_WAIT sleeps only while *word still equals value, and returns at
  // once otherwise.
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Runs in the detached grandchild and never returns. It maps the block itself and reports 'y' or
// 'n' on the ready pipe. When it took the holder role, it stays mapped until the block is
// destroyed or holderPid names another process.
[[noreturn]] void HoldBlock(const std::string& name, int ready) {
  Block block;
  char answer = 'n';
  std::uint32_t me = static_cast<std::uint32_t>(::getpid());
  if (block.Attach(name.c_str()) == 0 && block.mapped() >= sizeof(OSSTraceControlHeader)) {
    OSSTraceControlHeader* header = block.header();
    std::uint32_t seen = __atomic_load_n(&header->holderPid, __ATOMIC_ACQUIRE);
    // The holder role is taken only from an empty or dead holder, and by compare-and-swap, so two
    // starting holders cannot both win. A live holder that came first is kept.
    const bool taken = (seen == 0 || !ossTraceControlPidAlive(seen)) &&
                       __atomic_compare_exchange_n(&header->holderPid, &seen, me, false, __ATOMIC_ACQ_REL,
                                                   __ATOMIC_ACQUIRE);
    answer = 'y';  // held: by this process, or by the live holder that came first
    // A failed write is not handled here; EnsureHolder then reads no 'y' and reports the failure.
    if (::write(ready, &answer, 1) != 1) {
    }
    ::close(ready);
    if (taken) {
      for (;;) {
        // wake is read before the checks, so a destroy that changes holderWake after the checks
        // makes FUTEX_WAIT return at once instead of sleeping.
        const std::uint32_t wake = __atomic_load_n(&header->holderWake, __ATOMIC_ACQUIRE);
        const std::uint64_t owner = __atomic_load_n(&header->owner, __ATOMIC_ACQUIRE);
        // There are two ways out: the owner word says destroyed, or holderPid no longer names this
        // process.
        if (static_cast<std::uint32_t>(owner) == OSS_TRACE_STATE_DESTROYED ||
            __atomic_load_n(&header->holderPid, __ATOMIC_ACQUIRE) != me)
          break;
        // Woken by destroy; the timeout only guards against a wake that came between the two loads.
        const timespec timeout{60, 0};
        Futex(&header->holderWake, FUTEX_WAIT, wake, &timeout);
      }
      // Clears holderPid only if it still names this process, so a holder that took over is left
      // in place.
      std::uint32_t expected = me;
      __atomic_compare_exchange_n(&header->holderPid, &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    // The block is detached before _exit. _exit skips the exit handlers and the stdio buffers that
    // this fork inherited from the command.
    block.Detach();
    ::_exit(0);
  }
  // Reached only when the attach failed or the segment was too small: answer is still 'n', and the
  // status is 1.
  if (::write(ready, &answer, 1) != 1) {
  }
  ::_exit(1);
}

// Starts a holder unless a live one holds the block. The holder is a grandchild in a session of
// its own, so that it outlives this command and is nobody's zombie.
bool EnsureHolder(const char* name, OSSTraceControlHeader* header, std::string* why) {
  // A recorded holder that is alive needs nothing more; a recorded pid whose process has ended is
  // replaced.
  const std::uint32_t holder = __atomic_load_n(&header->holderPid, __ATOMIC_ACQUIRE);
  if (holder != 0 && ossTraceControlPidAlive(holder)) return true;
  int fds[2];
  // The pipe carries the holder's one-byte answer back to this command.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("no pipe for the holder process: ") + std::strerror(errno);
    return false;
  }
  // Copied before the fork, so the child holds the name as its own string.
  const std::string blockName = name;
  const pid_t child = ::fork();
  if (child < 0) {
    *why = std::string("no holder process: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  // The intermediate child starts a new session, then forks again and exits at once. The waitpid
  // below therefore returns quickly, and the grandchild is not this command's child.
  if (child == 0) {
    ::close(fds[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // The holder's standard streams go to /dev/null, so it writes nothing to the command's
    // terminal or pipes.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // Nothing of the command's but the answer pipe: a descriptor inherited here (another
    // program's pipe, a file) would stay open as long as the block lives.
    if (fds[1] > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(fds[1] - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(fds[1] + 1), ~0u, 0u);
    // The holder moves to "/" so it keeps none of the command's directories in use.
    if (::chdir("/") != 0) {
    }
    HoldBlock(blockName, fds[1]);
  }
  ::close(fds[1]);
  // Reaps the intermediate child, retrying on EINTR; its status is not used.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  char answer = 0;
  ssize_t got;
  // Blocks until the grandchild writes its answer or every copy of the write end is closed. The
  // write end is closed here and in the exited intermediate child, so EOF means the holder ended
  // without answering.
  while ((got = ::read(fds[0], &answer, 1)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  // Only the byte 'y' counts. EOF, a read error or 'n' all lead to the error text.
  if (got == 1 && answer == 'y') return true;
  *why = "the holder process could not map the block";
  return false;
}

// Waits until process pid has ended (its mappings and locks are gone by then); false when it did
// not within the limit.
bool WaitForExit(std::uint32_t pid, int limitMs) {
  // pid 0 stands for no holder, so there is nothing to wait for.
  if (pid == 0) return true;
  // A pidfd polls readable once the process has exited; poll then returns 1, and returns 0 when
  // limitMs passes first.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) {
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, limitMs)) < 0 && errno == EINTR) {
    }
    ::close(static_cast<int>(fd));
    return rc == 1;
  }
  // When pidfd_open fails, the answer is only whether the process is alive at this moment, with no
  // waiting.
  return !ossTraceControlPidAlive(pid);
}

// ---------------------------------------------------------------------------------------------
// Verbs.
// ---------------------------------------------------------------------------------------------

int On(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // args[0] is the verb itself, and the switches follow from index 1.
  const Verb& verb = *FindVerb("on");
  auto options = std::make_unique<GTraceOptions>();
  // Zeroed, so every option field not set below is 0.
  std::memset(options.get(), 0, sizeof(GTraceOptions));
  options->bufferSize = kDefaultBufferSize;
  bool errorsOnly = false, profile = false, timing = false, coverage = false, chunked = false, sized = false;
  std::uint32_t pid = 0;
  std::vector<std::string> masks;
  for (std::size_t k = 1; k < args.size(); ++k) {
    const std::string& arg = args[k];
    // Each single-valued switch is accepted once. A repeat fails its guard and ends in the
    // "unexpected argument" branch, so "--size 1M --size 2M" is a usage error. The same happens to
    // a "--size" with no value after it.
    if (arg == "--size" && k + 1 < args.size() && !sized) {
      if (!ParseSize(args[++k], &options->bufferSize))
        return Usage(err, verb, "--size " + args[k] + ": a power of two from 512K to 1G is needed");
      sized = true;
    } else if (arg == "--errors-only" && !errorsOnly) {
      errorsOnly = true;
    } else if (arg == "--mask" && k + 1 < args.size()) {
      while (k + 1 < args.size() && args[k + 1].rfind("--", 0) != 0) masks.push_back(args[++k]);
      if (masks.empty()) return Usage(err, verb, "--mask needs a name");
    } else if (arg == "--pid" && k + 1 < args.size() && pid == 0) {
      if (!ParsePid(args[++k], &pid)) return Usage(err, verb, "--pid " + args[k] + ": not a process id");
    } else if (arg == "--profile" && !profile) {
      profile = true;
    } else if (arg == "--timing" && !timing) {
      timing = true;
    } else if (arg == "--coverage" && !coverage) {
      coverage = true;
    } else if (arg == "--chunked" && !chunked) {
      chunked = true;
    } else {
      return Usage(err, verb, "unexpected argument '" + arg + "'");
    }
  }
  // Combinations are checked only after all switches are read, so their order on the command line
  // does not matter.
  if (timing && !profile) return Usage(err, verb, "--timing goes with --profile");
  if (profile && coverage) return Usage(err, verb, "--profile and --coverage exclude each other");
  if (chunked && (profile || coverage)) return Usage(err, verb, "--chunked is a buffer kind; profile and coverage keep tables");

  // An explicit --size wins over the coverage default of 8 MiB.
  if (coverage && !sized) options->bufferSize = kDefaultCoverageSize;
  // Profile takes precedence, then coverage, then chunked; with none of them the buffer wraps.
  options->traceType = profile ? GTRACE_TYPE_PROFILE
                       : coverage ? GTRACE_TYPE_COVERAGE
                       : chunked  ? GTRACE_TYPE_CHUNKED
                                  : GTRACE_TYPE_WRAP;
  if (timing) options->flags |= GTRACE_FLAG_PROFILE_TIMING;
  if (errorsOnly) options->flags |= GTRACE_FLAG_ERRORS_ONLY;
  // A --pid becomes the single process filter, switched on by GTRACE_FLAG_PROCESS_THREAD.
  if (pid != 0) {
    options->filterCount = 1;
    options->filters[0] = {GTRACE_FILTER_PROCESS, pid, 0};
    options->flags |= GTRACE_FLAG_PROCESS_THREAD;
  }
  // The mask starts empty; it applies only when GTRACE_FLAG_MASK is set below.
  gtmClearMask(&options->mask);
  if (!masks.empty()) {
    std::vector<std::string> unknown;
    for (const std::string& name : masks)
      if (!AddMaskName(name, &options->mask)) unknown.push_back(name);
    // All unknown names are listed together before status 2 is returned, and no segment has been
    // touched yet.
    if (!unknown.empty()) {
      err << "ERROR: --mask: not found in the name tables:";
      for (const std::string& name : unknown) err << " '" << name << "'";
      err << "\n(a product such as OSS, a component such as OSS.GENREG, or a function such as "
             "GenRegBin::GetNext)\n";
      return 2;
    }
    options->flags |= GTRACE_FLAG_MASK;
  }

  const char* name = BlockName(err);
  if (name == nullptr) return 1;
  const std::uint64_t needed = ossTraceControlSegmentSize(options->bufferSize);
  Block block;
  // Create may open an existing segment of this name, whose size can differ from needed.
  std::uint32_t rc = block.Create(name, needed);
  if (rc != 0) {
    err << "ERROR: trace block " << Quoted(name) << ": cannot create it: " << CodeLabel(rc) << "\n";
    return 1;
  }
  OSSTraceControlHeader* header = block.header();
  if (block.mapped() < needed && ossTraceControlLivePids(header, nullptr, 0) == 0) {
    // Too small, and kept only by its holder: let it go and make one of the new size.
    const std::uint32_t holder = ossTraceControlMarkDestroyed(header, block.mapped());
    // Detach comes first, and only then the wait for the holder to end, so that neither keeps the
    // old segment mapped when Create runs again for the needed size.
    block.Detach();
    WaitForExit(holder, kHolderExitWaitMs);
    rc = block.Create(name, needed);
    if (rc != 0) {
      err << "ERROR: trace block " << Quoted(name) << ": cannot create it: " << CodeLabel(rc) << "\n";
      return 1;
    }
    header = block.header();
  }
  // Still too small, either because other processes map the old segment or because the second
  // Create opened it again. The error counts the processes that keep it.
  if (block.mapped() < needed) {
    std::uint32_t pids[8];
    const std::uint32_t live = ossTraceControlLivePids(header, pids, 8);
    err << "ERROR: trace block " << Quoted(name) << ": the existing segment holds " << SizeText(block.mapped())
        << ", " << SizeText(needed) << " are needed; it stays while " << live
        << " process(es) map it (use a smaller --size, or 'tarntrace destroy' and let them end)\n";
    return 1;
  }
  const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
  std::uint32_t other = 0;
  // The claim marks the block as being set up by this process. If another process is setting it
  // up, the claim fails and other names that process.
  rc = ossTraceControlClaim(header, me, &other);
  if (rc != 0) {
    err << "ERROR: trace block " << Quoted(name) << ": process " << other << " is setting it up now\n";
    return 1;
  }
  rc = ossTraceControlSetUp(header, block.mapped(), options.get());
  if (rc != 0) {
    err << "ERROR: trace block " << Quoted(name) << ": the trace facility refused the options: " << CodeLabel(rc)
        << "; the block is left switched off\n";
    return 1;
  }
  std::string why;
  // The holder keeps the segment mapped after this command ends. If no holder can be started, the
  // block is marked destroyed rather than left ready.
  if (!EnsureHolder(name, header, &why)) {
    ossTraceControlMarkDestroyed(header, block.mapped());
    err << "ERROR: trace block " << Quoted(name) << ": " << why << "\n";
    return 1;
  }
  out << "Tracing on in block " << Quoted(name) << ": " << ModeText(*options) << ", "
      << SizeText(options->bufferSize) << "\n";
  // A chunked block needs a running collector, and this message tells the user to start one.
  if (chunked)
    out << "A collector must run: start 'tarntrace collect FILE' now. Once the buffer laps, traced\n"
           "processes wait until the collector has saved the chunk they need.\n";
  return 0;
}

int Off(const std::string& name, std::ostream& out, std::ostream& err) {
  Block block;
  GTCB* gtcb = ReadyBlock(name.c_str(), block, err);
  if (gtcb == nullptr) return 1;
  // Only the enabled switch changes; the records stay in place for dump.
  ossTraceControlSetEnabled(gtcb, false);
  out << "Tracing off in block " << Quoted(name.c_str()) << "\n";
  return 0;
}

int Status(const std::string& name, std::ostream& out, std::ostream& err) {
  Block block;
  // Status uses AttachBlock rather than ReadyBlock, so it also describes a block that is not
  // usable.
  if (!AttachBlock(name.c_str(), block, err)) return 1;
  OSSTraceControlHeader* header = block.header();
  const char* why = nullptr;
  GTCB* gtcb = block.Check(&why);
  // The owner word keeps the state in its low 32 bits. While the block is being set up, the
  // setter's pid is read from the high 32 bits.
  const std::uint64_t owner = __atomic_load_n(&header->owner, __ATOMIC_ACQUIRE);
  out << "Trace block    : " << Quoted(name.c_str()) << "\n";
  out << "Segment        : " << SizeText(block.mapped()) << "\n";
  if (gtcb == nullptr) {
    out << "State          : not usable: " << why;
    if (static_cast<std::uint32_t>(owner) == OSS_TRACE_STATE_SETTING_UP) {
      const std::uint32_t by = static_cast<std::uint32_t>(owner >> 32);
      out << " by process " << by << (ossTraceControlPidAlive(by) ? "" : " (gone)");
    }
    out << "\n";
  } else {
    const GTraceOptions& o = gtcb->options;
    out << "State          : ready (set-up " << __atomic_load_n(&header->generation, __ATOMIC_ACQUIRE) << ")\n";
    out << "Recording      : " << (__atomic_load_n(&gtcb->enabled, __ATOMIC_ACQUIRE) ? "on" : "off") << "\n";
    out << "Mode           : " << ModeText(o) << "\n";
    out << "Buffer size    : " << SizeText(o.bufferSize) << "\n";
    std::string filters;
    if (o.flags & GTRACE_FLAG_ERRORS_ONLY) filters += " errors-only";
    if (o.flags & GTRACE_FLAG_MASK) filters += " mask";
    // The process filter is shown only when its flag is set and at least one filter is present.
    if ((o.flags & GTRACE_FLAG_PROCESS_THREAD) && o.filterCount > 0)
      filters += " process " + std::to_string(o.filters[0].processId);
    out << "Filters        :" << (filters.empty() ? " none" : filters) << "\n";
    // Slot counts exist only for the buffer modes, whose ring RingOf reaches.
    if (IsRingMode(o)) {
      RamboCB* cb = RingOf(gtcb);
      out << "Slots written  : " << __atomic_load_n(&cb->counter, __ATOMIC_ACQUIRE) << "\n";
      out << "Records held   : " << RecordsHeld(gtcb) << "\n";
    }
  }
  std::uint32_t pids[OSS_TRACE_CONTROL_MAX_PIDS];
  const std::uint32_t live = ossTraceControlLivePids(header, pids, OSS_TRACE_CONTROL_MAX_PIDS);
  out << "Attached       :";
  if (live == 0) out << " none";
  // The k < OSS_TRACE_CONTROL_MAX_PIDS bound keeps the loop inside pids even if live is larger.
  for (std::uint32_t k = 0; k < live && k < OSS_TRACE_CONTROL_MAX_PIDS; ++k) out << " " << pids[k];
  out << "\n";
  // Attaches that did not fit the pid table are counted separately and shown on their own line.
  const std::uint32_t overflow = __atomic_load_n(&header->attachOverflow, __ATOMIC_ACQUIRE);
  if (overflow != 0) out << "Not listed     : " << overflow << " attach(es) beyond the table\n";
  const std::uint32_t holder = __atomic_load_n(&header->holderPid, __ATOMIC_ACQUIRE);
  out << "Holder         : " << (holder == 0 ? "none" : std::to_string(holder))
      << (holder != 0 && !ossTraceControlPidAlive(holder) ? " (gone)" : "") << "\n";
  const std::uint32_t collector = __atomic_load_n(&header->collectorPid, __ATOMIC_ACQUIRE);
  out << "Collector      : " << (collector == 0 ? "none" : std::to_string(collector))
      << (collector != 0 && !ossTraceControlPidAlive(collector) ? " (gone)" : "") << "\n";
  return 0;
}

int Dump(const std::string& name, const std::string& path, std::ostream& out, std::ostream& err) {
  Block block;
  GTCB* gtcb = ReadyBlock(name.c_str(), block, err);
  if (gtcb == nullptr) return 1;
  // The block is this process's trace block only while the dump is written; nothing in between
  // is traced.
  gtraceAttach(gtcb, static_cast<std::uint32_t>(::getpid()), nullptr, nullptr);
  // WriteTraceDump writes the dump from the trace block attached just before.
  const std::uint32_t rc = WriteTraceDump(path.c_str());
  // The block is detached before rc is checked, so it stays attached only for the write, whether
  // that succeeds or fails.
  gtraceDetach();
  if (rc != 0) {
    err << "ERROR: trace block " << Quoted(name.c_str()) << ": cannot write the dump " << path << ": "
        << CodeLabel(rc) << "\n";
    return 1;
  }
  out << "Dump of block " << Quoted(name.c_str()) << " written to " << path << "\n";
  return 0;
}

int Clear(const std::string& name, std::ostream& out, std::ostream& err) {
  Block block;
  GTCB* gtcb = ReadyBlock(name.c_str(), block, err);
  if (gtcb == nullptr) return 1;
  // As in Dump, the block is attached only around the clear.
  gtraceAttach(gtcb, static_cast<std::uint32_t>(::getpid()), nullptr, nullptr);
  const std::uint32_t rc = gtraceClear();
  gtraceDetach();
  if (rc != 0) {
    err << "ERROR: trace block " << Quoted(name.c_str()) << ": cannot clear it: " << CodeLabel(rc)
        << (rc == ECF_NOT_SUPPORTED ? " (a chunked buffer hands its records to the collector instead)" : "") << "\n";
    return 1;
  }
  out << "Trace block " << Quoted(name.c_str()) << " cleared\n";
  return 0;
}

int Destroy(const std::string& name, std::ostream& out, std::ostream& err) {
  Block block;
  // Destroy works on any block that can be attached, ready or not.
  if (!AttachBlock(name.c_str(), block, err)) return 1;
  OSSTraceControlHeader* header = block.header();
  // Marking the block destroyed returns the holder's pid. The live pids are read afterwards, while
  // the mapping still exists.
  const std::uint32_t holder = ossTraceControlMarkDestroyed(header, block.mapped());
  std::uint32_t pids[16];
  const std::uint32_t live = ossTraceControlLivePids(header, pids, 16);
  // Detached before the wait, so this command is not among the processes listed as keeping the
  // segment.
  block.Detach();
  // Waits up to kHolderExitWaitMs, which is 10 seconds.
  const bool released = WaitForExit(holder, kHolderExitWaitMs);
  out << "Trace block " << Quoted(name.c_str()) << " destroyed\n";
  if (!released) out << "The holder process " << holder << " has not let go yet\n";
  // At most 16 pids are listed, though live may count more.
  if (live != 0) {
    out << "Still mapped by " << live << " process(es):";
    for (std::uint32_t k = 0; k < live && k < 16; ++k) out << " " << pids[k];
    out << "\nThe segment goes when they end; 'tarntrace on' meanwhile reuses it.\n";
  }
  return 0;
}

// Set only by the SIGINT and SIGTERM handler; the collect loop reads it on each pass that finds no
// full chunk.
volatile sig_atomic_t g_collectorStop = 0;
extern "C" void CollectorSignal(int) { g_collectorStop = 1; }

int Collect(const std::string& name, const std::string& path, std::ostream& out, std::ostream& err) {
  Block block;
  GTCB* gtcb = ReadyBlock(name.c_str(), block, err);
  if (gtcb == nullptr) return 1;
  OSSTraceControlHeader* header = block.header();
  RamboCB* cb = RingOf(gtcb);
  // Only a ring-mode block whose ring was set up chunked can be collected.
  if (!IsRingMode(gtcb->options) || cb->chunked == 0) {
    err << "ERROR: trace block " << Quoted(name.c_str()) << ": not a chunked buffer ("
        << ModeText(gtcb->options) << "); 'tarntrace dump FILE' saves it\n";
    return 1;
  }
  const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
  std::uint32_t seen = __atomic_load_n(&header->collectorPid, __ATOMIC_ACQUIRE);
  // One collector per block. A live recorded collector refuses this one, and the compare-and-swap
  // lets only one of two starting collectors win. In the error, seen holds the pid found there.
  if ((seen != 0 && ossTraceControlPidAlive(seen)) ||
      !__atomic_compare_exchange_n(&header->collectorPid, &seen, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    err << "ERROR: trace block " << Quoted(name.c_str()) << ": process " << seen << " collects it already\n";
    return 1;
  }
  // The set-up generation at start. A different value later means the block was set up again, and
  // the loop stops.
  const std::uint32_t generation = __atomic_load_n(&header->generation, __ATOMIC_ACQUIRE);

  auto dumpHeader = std::make_unique<GTraceDumpHeader>();
  RamboChunkWalker walker{};
  // Attached only long enough to take the dump header and start the chunk walker.
  gtraceAttach(gtcb, me, nullptr, nullptr);
  std::uint32_t rc = gtraceGetDumpHeaderBuffer(false, dumpHeader.get(), nullptr, nullptr);
  if (rc == 0) rc = gtraceInitializeChunkWalker(&walker);
  gtraceDetach();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // The stream dump begins with the dump header, followed by the full chunks and then the
  // remaining slots as raw data.
  if (rc == 0 && file) file.write(reinterpret_cast<const char*>(dumpHeader.get()), sizeof(GTraceDumpHeader));
  if (rc != 0 || !file) {
    // On any start failure the collector role is given back, so another collector can start.
    __atomic_store_n(&header->collectorPid, 0u, __ATOMIC_RELEASE);
    err << "ERROR: trace block " << Quoted(name.c_str()) << ": cannot start the stream dump " << path << ": "
        << (rc != 0 ? CodeLabel(rc) : std::string(std::strerror(errno))) << "\n";
    return 1;
  }

  struct sigaction action {}, oldInt {}, oldTerm {};
  action.sa_handler = CollectorSignal;
  sigemptyset(&action.sa_mask);
  // Reset, so that a stop request left over from an earlier run cannot end this one.
  g_collectorStop = 0;
  ::sigaction(SIGINT, &action, &oldInt);
  ::sigaction(SIGTERM, &action, &oldTerm);

  const std::uint32_t chunkCount = cb->chunkCount;
  const std::uint32_t slotCount = cb->slotCount;
  // Chunks are visited in ring order starting at chunk 0, wrapping at chunkCount.
  std::uint32_t chunkIndex = 0;
  std::uint64_t saved = 0;
  bool offSeen = false;
  for (;;) {
    RamboChunk* chunk = ramboChunk(cb, chunkIndex);
    // A chunk is full once its committed count reaches RAMBO_SLOTS_PER_CHUNK. It is written and
    // flushed before it is handed back.
    if (__atomic_load_n(&chunk->committed, __ATOMIC_ACQUIRE) >= RAMBO_SLOTS_PER_CHUNK) {
      file.write(ramboData(cb) + static_cast<std::size_t>(chunkIndex) * RAMBO_CHUNK_SIZE, RAMBO_CHUNK_SIZE);
      file.flush();
      // Resetting committed and bumping the chunk's generation hand it back to the writers. Both
      // come after the flush, so the data is saved before it can be reused.
      __atomic_store_n(&chunk->committed, 0u, __ATOMIC_RELEASE);
      __atomic_fetch_add(&chunk->generation, 1u, __ATOMIC_ACQ_REL);
      // saved counts slots, not chunks.
      saved += RAMBO_SLOTS_PER_CHUNK;
      chunkIndex = (chunkIndex + 1) % chunkCount;
      continue;
    }
    const bool ready = static_cast<std::uint32_t>(__atomic_load_n(&header->owner, __ATOMIC_ACQUIRE)) ==
                       OSS_TRACE_STATE_READY;
    // The loop stops on a signal, on a block that is no longer ready, or on a new set-up.
    if (g_collectorStop || !ready || __atomic_load_n(&header->generation, __ATOMIC_ACQUIRE) != generation) break;
    if (__atomic_load_n(&gtcb->enabled, __ATOMIC_ACQUIRE) == 0) {
      // Switched off: one more look at the chunks, for records sealed just before.
      if (offSeen) break;
      offSeen = true;
      continue;
    }
    // A 1 ms pause between polls while no chunk is full and recording is on.
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  // The rest: the slots handed out after the last full chunk, in buffer order.
  const std::uint32_t counter = __atomic_load_n(&cb->counter, __ATOMIC_ACQUIRE);
  // The slots handed out beyond the saved chunks, capped at one buffer. Example: slotCount 1024,
  // saved 2048 and counter 2100 give 52 slots, starting at index 2048 % 1024 = 0.
  const std::uint64_t rest = std::min<std::uint64_t>(static_cast<std::uint32_t>(counter - static_cast<std::uint32_t>(saved)),
                                                     slotCount);
  const std::uint32_t first = static_cast<std::uint32_t>(saved % slotCount);
  for (std::uint64_t k = 0; k < rest; ++k)
    file.write(ramboData(cb) + static_cast<std::size_t>((first + k) % slotCount) * RAMBO_SLOT_SIZE, RAMBO_SLOT_SIZE);
  file.close();
  // Only a collector stopped by a signal while recording is still on changes the ring. After a
  // normal off, no writer is left waiting.
  if (g_collectorStop && __atomic_load_n(&gtcb->enabled, __ATOMIC_ACQUIRE) != 0) {
    // Nobody drains the chunks any more: writers must not wait for a collector that is gone.
    ramboAutoDumpEnabled(cb, false);
    out << "Collector stopped while tracing runs: the buffer now overwrites unsaved records\n";
  }
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  // The collector role is released only if it still names this process.
  std::uint32_t expected = me;
  __atomic_compare_exchange_n(&header->collectorPid, &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  // The stream state reflects every write since the file was opened, so one check here covers them
  // all.
  if (!file) {
    err << "ERROR: trace block " << Quoted(name.c_str()) << ": writing " << path << " failed\n";
    return 1;
  }
  // The count is in slots: the full chunks plus the rest.
  out << "Collected " << saved + rest << " slots of block " << Quoted(name.c_str()) << " into " << path << "\n";
  return 0;
}

}  // namespace

// True for exactly the seven names in kVerbs.
bool IsTraceControlVerb(const std::string& verb) { return FindVerb(verb) != nullptr; }

int RunTraceControl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // args[0] must be one of the seven verbs; anything else gives status 2.
  const Verb* verb = args.empty() ? nullptr : FindVerb(args[0]);
  if (verb == nullptr) {
    err << "ERROR: not a trace control verb\n";
    return 2;
  }
  // --help or -h anywhere after the verb prints that verb's help and stops, before any other
  // argument check.
  if (std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    out << verb->help;
    return 0;
  }
  // This process reads and writes the block; it must not record its own calls into it.
  ossTraceControlDetachProcess();
  // 'on' parses its own switches. The other verbs take a fixed count of arguments: dump and
  // collect need exactly one FILE, and the rest take none.
  const std::string what = verb->name;
  if (what == "on") return On(args, out, err);
  const bool takesFile = what == "dump" || what == "collect";
  if (args.size() != (takesFile ? 2u : 1u))
    return Usage(err, *verb, takesFile ? "exactly one FILE is needed" : "no arguments are taken");
  const char* name = BlockName(err);
  if (name == nullptr) return 1;
  if (what == "off") return Off(name, out, err);
  if (what == "status") return Status(name, out, err);
  if (what == "dump") return Dump(name, args[1], out, err);
  if (what == "clear") return Clear(name, out, err);
  if (what == "destroy") return Destroy(name, out, err);
  return Collect(name, args[1], out, err);
}

}  // namespace tarn::tools
