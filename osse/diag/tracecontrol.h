// The trace control block in shared memory: how a controlling tool switches tracing on in the
// processes of the product and reads what they traced, without those processes doing anything.
//
// The block is one named segment (OSSHIPCMemoryEx, osse/sys/ipcmemory.h) laid out as
//
//     OSSTraceControlHeader (4096 bytes) | GTCB with its trace data (gtraceGetAllocSize bytes)
//
// Its name comes from the environment variable "TARN_TRACE"; without the variable it is
// "tarntrace" (OSS_TRACE_CONTROL_DEFAULT_NAME). A process whose TARN_TRACE is set but empty never
// looks for a block. Every process that loads the services library looks once, at start-up
// (ossTraceControlAttachProcess, called by the start-up sequence): when the segment exists and
// its header checks out, the process registers its pid in the block and attaches the block's GTCB
// as its trace block (gtraceAttach), so its trace points record into the shared buffer while the
// block is enabled. A process that finds no block has paid for one failed open of the segment;
// its trace points stay a load and a branch.
//
// Everything in the segment was written by another process and is untrusted: every reader (the
// start-up attach, the tool) checks the header and the ring buffer's control block against the
// size of its own mapping before it uses them (ossTraceControlCheck), and refuses the block
// otherwise. A block that passes is safe for the trace points: every address they compute from
// the ring buffer's control block lies inside the mapping. (A process allowed to write the
// segment can still change it after the check; the segment's permissions are what keeps others
// out.)
//
// Life of a block:
//   - the tool creates (or reuses) the segment and sets it up: it claims the header (state
//     "setting up", with its pid, by compare-and-swap, so two tools that set up one block at once
//     cannot both proceed; a claim left by a process that died is taken over), writes the header,
//     initialises the GTCB with the options, and publishes the state "ready" last;
//   - a segment lives while a process holds it: the tool leaves a holder process behind that keeps
//     the block while no traced process runs (its pid is in the header), and that lets go when the
//     block is destroyed;
//   - "destroyed" disables the block and releases the holder; processes still attached keep their
//     mapping (so the segment stays until they end) and record nothing more; a later set-up reuses
//     that segment in place when it is large enough, and those processes then trace into the new
//     set-up.
// A process killed while attached leaves its pid in the table; the pid is reclaimed by the next
// attach that finds the table full of gone processes, and readers list only live ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "osse/diag/trace.h"

inline constexpr const char* OSS_TRACE_CONTROL_ENV = "TARN_TRACE";
inline constexpr const char* OSS_TRACE_CONTROL_DEFAULT_NAME = "tarntrace";

inline constexpr std::uint32_t OSS_TRACE_CONTROL_VERSION = 1;
inline constexpr std::uint32_t OSS_TRACE_CONTROL_HEADER_SIZE = 4096;
inline constexpr std::uint32_t OSS_TRACE_CONTROL_MAX_PIDS = 448;

// States of the block (low word of `owner`; the high word is the pid that set it).
inline constexpr std::uint32_t OSS_TRACE_STATE_RAW = 0;        // a fresh, zero-filled segment
inline constexpr std::uint32_t OSS_TRACE_STATE_SETTING_UP = 1;
inline constexpr std::uint32_t OSS_TRACE_STATE_READY = 2;
inline constexpr std::uint32_t OSS_TRACE_STATE_DESTROYED = 3;

struct OSSTraceControlHeader {
  char eyeCatcher[8];           // "TARNTCB" and a zero byte
  std::uint32_t version;        // OSS_TRACE_CONTROL_VERSION
  std::uint32_t headerSize;     // OSS_TRACE_CONTROL_HEADER_SIZE
  std::uint64_t segmentSize;    // bytes of the segment, as its creator sized it
  std::uint64_t gtcbOffset;     // where the GTCB starts (OSS_TRACE_CONTROL_HEADER_SIZE)
  std::uint64_t gtcbSize;       // gtraceGetAllocSize(bufferSize)
  std::uint64_t owner;          // state | pid << 32; compare-and-swap
  std::uint32_t generation;     // set-ups so far; a collector stops when it changes
  std::uint32_t holderPid;      // the process that keeps the segment between commands
  std::uint32_t holderWake;     // bumped (and woken) when the holder should look at the state
  std::uint32_t collectorPid;   // the dumping agent of a chunked buffer, 0 when none
  std::uint32_t attachCount;    // attaches since the set-up
  std::uint32_t attachOverflow; // attaches that found no free entry in `attached`
  std::uint32_t reserved[6];
  std::uint32_t attached[OSS_TRACE_CONTROL_MAX_PIDS];  // pids of attached processes, 0 free
  std::uint8_t spare[OSS_TRACE_CONTROL_HEADER_SIZE - 96 - 4 * OSS_TRACE_CONTROL_MAX_PIDS];
};
static_assert(sizeof(OSSTraceControlHeader) == OSS_TRACE_CONTROL_HEADER_SIZE);
static_assert(offsetof(OSSTraceControlHeader, owner) == 40 && offsetof(OSSTraceControlHeader, attached) == 96);
static_assert(OSS_TRACE_CONTROL_HEADER_SIZE % 64 == 0, "the GTCB and its slots stay 64-byte aligned");

// The block's name: TARN_TRACE, or the default when it is unset; null when it is set but empty.
const char* ossTraceControlName() noexcept;

// Bytes of a segment for trace data of bufferSize bytes (the header, the GTCB and its ring buffer,
// raised to whole pages); 0 for a buffer size the trace facility refuses.
std::uint64_t ossTraceControlSegmentSize(std::uint32_t bufferSize) noexcept;

// Bytes mapped from `view` to the end of its mapping, as the system reports them; 0 when `view`
// starts no mapping.
std::uint64_t ossTraceControlMappedSize(const void* view) noexcept;

// Checks the block mapped at `view` (`mapped` bytes) and, when it is ready and sound, gives the
// address of its GTCB. Returns 0, or ECF_GTRACE_NOT_INITIALIZED for a block that is not ready
// (raw, being set up, destroyed) or ECF_INVALID_PARAMETER for a block that does not check out;
// *why (when given) names the reason in words.
std::uint32_t ossTraceControlCheck(const void* view, std::uint64_t mapped, GTCB** gtcb, const char** why) noexcept;

// Claims the block at `view` for a set-up by process `pid`. 0 when claimed; ECF_EXISTS when a
// live process (*otherPid) is setting it up. A raw, ready or destroyed block, or one left
// half set up by a process that is gone, is claimed.
std::uint32_t ossTraceControlClaim(OSSTraceControlHeader* header, std::uint32_t pid, std::uint32_t* otherPid) noexcept;

// Sets up a claimed block of `mapped` bytes: header, then the GTCB initialised with `options`
// (gtraceInitialize), enabled, then the state "ready". On failure the block is left "destroyed"
// and the trace facility's code (or ECF_INVALID_PARAMETER when the options do not fit the
// mapping) is returned.
std::uint32_t ossTraceControlSetUp(void* view, std::uint64_t mapped, const GTraceOptions* options) noexcept;

// Marks the block mapped at `header` (`mapped` bytes) destroyed: disabled, chunk waits released,
// holder woken. Returns the holder's pid (0 when none).
std::uint32_t ossTraceControlMarkDestroyed(OSSTraceControlHeader* header, std::uint64_t mapped) noexcept;

// Switches recording of a checked block on or off. Switching off also releases writers of a
// chunked buffer that wait for a dumping agent (they overwrite instead).
void ossTraceControlSetEnabled(GTCB* gtcb, bool on) noexcept;

// The attached-process table. Register takes a free entry or one of a process that is gone; false
// when every entry holds a live process (the attach is then counted in attachOverflow).
bool ossTraceControlRegisterPid(OSSTraceControlHeader* header, std::uint32_t pid) noexcept;
void ossTraceControlUnregisterPid(OSSTraceControlHeader* header, std::uint32_t pid) noexcept;
// The live pids of the table into out (at most max); returns how many.
std::uint32_t ossTraceControlLivePids(const OSSTraceControlHeader* header, std::uint32_t* out,
                                      std::uint32_t max) noexcept;
bool ossTraceControlPidAlive(std::uint32_t pid) noexcept;

// Start-up: looks for the block once and attaches it when it checks out. Returns 0 when attached,
// else the reason (no name, no segment, a refused block). Later calls do nothing and return what
// the first one did.
std::uint32_t ossTraceControlAttachProcess() noexcept;
// The block attached at start-up (null when none).
OSSTraceControlHeader* ossTraceControlAttachedHeader() noexcept;
// Lets go of the start-up attachment in this process: trace points stop recording here, the pid
// leaves the table, the view is unmapped. For tools that read the block and must not trace
// themselves into it; only while no other thread of the process traces.
void ossTraceControlDetachProcess() noexcept;
