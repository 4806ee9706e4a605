// The trace facility's profile mode: the trace points count calls per function, and with timing
// on the time spent between entry and exit, in a table that lives in the trace block.
//
//     options.traceType = GTRACE_TYPE_PROFILE;           // 0x08 after masking with 0x88
//     options.flags = GTRACE_FLAG_PROFILE_TIMING;        // optional: time per function
//     gtraceInitialize(gtcb, &options);  gtraceAttach(gtcb, pid, nullptr, nullptr);  gtraceEnable();
//     ... entry and exit points count ...
//     gtraceGetDumpHeaderBuffer(true, &header, &table, &size);   // the table is the trace data
//
// The table. The trace data (bufferSize bytes) holds N = bufferSize / 16 entries
// (GTraceProfileEntry). A function id f has its home slot floor(frac(f x 0.618033989) x N) and
// is looked for in at most 10 slots: the home slot, then (home + s x k) mod N for k = 1, 2, ...,
// with step s = f mod 988927. A free slot (functionId 0) on the way is claimed for f. A function
// that finds its 10 slots taken by others is not counted; the block's stopCounter counts such
// misses instead. A slot is claimed with one compare-and-swap, so two threads that meet at a
// free slot never both take it: an entry, once it names a function, keeps naming it until the
// table is cleared, and no count goes to the wrong function.
//
// Counting. `calls` is incremented with a plain load and store (relaxed atomics): under
// contention an increment may be lost, never the table. Points other than entry and exit are
// dropped. When option flags 0x2, 0x4, 0x8, 0x10, 0x20 or 0x2000 are set, a point first goes
// through the trace filter; a point it rejects is not counted.
//
// Timing (option flag 0x400, set at initialisation; gtraceSetOptions clears it). Every thread
// keeps a stack of up to 512 open frames {function id, timestamp at entry} in thread-specific
// storage; an entry pushes a frame (beyond 512 it is counted but not pushed). An exit of f walks
// the stack from the top down and, for every frame of f, adds (exit timestamp - frame's start)
// to f's `elapsed` and cuts the stack back to that frame: one exit closes every open frame of f
// (recursion included) and drops the frames above them, of functions whose exit was not traced.
// An exit of a function that has no frame changes nothing. Timing needs timestamps: initialising
// with flag 0x400 sets flag 0x2 (take a timestamp) as well. A thread's stack is released when the
// thread ends.
//
// Dumps. A profile dump is the trace header of a dump (with its 16 empty buffer-header bytes)
// followed by the table; gtraceOpenDumpFileParser recognises it by the options' traceType bit
// 0x08 and each gtraceParseRecords returns the next used entry (16 bytes). The reader trusts
// nothing in the file: it reads no more entries than the options' bufferSize names and the file
// holds.
#pragma once

#include <cstdint>

// One entry of the profile table.
struct GTraceProfileEntry {
  std::uint32_t calls;
  std::uint32_t functionId;   // 0: free
  std::uint64_t elapsed;      // performance-counter ticks of completed calls
};
static_assert(sizeof(GTraceProfileEntry) == 16);

inline constexpr std::uint32_t GTRACE_PROFILE_PROBES = 10;
inline constexpr std::uint32_t GTRACE_PROFILE_STEP_MODULUS = 988927;
inline constexpr std::uint32_t GTRACE_PROFILE_STACK_FRAMES = 512;
// Bytes of the dump table read at a time.
inline constexpr std::uint32_t GTRACE_PROFILE_READ_WINDOW = 0x4000;

// The home slot of function id f in a table of n entries (n > 0): always below n.
std::uint32_t gtraceProfileHome(std::uint32_t functionId, std::uint32_t entries) noexcept;
// The slot of the k-th probe (k = 0 is the home slot) of f in a table of n entries.
std::uint32_t gtraceProfileProbe(std::uint32_t functionId, std::uint32_t entries, std::uint32_t k) noexcept;
