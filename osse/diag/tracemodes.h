// Internal interface of the trace facility (trace.cpp) to the units of its other uses of the
// trace points: the mask filter (tracemask.cpp), the profile mode (traceprofile.cpp) and the
// coverage mode (tracecoverage.cpp). The facility calls only these functions, and the modes reach
// back into it only through gtraceFilterPoint, so each unit plugs in here without touching the
// others. Not exported for other libraries: these are the trace facility's own calls.
#pragma once

#include <cstdint>

#include "osse/diag/trace.h"

// gtmIsElemInMask of the options' mask, for the filter's mask test.
bool gtraceMaskFilter(const GTraceOptions* options, std::uint32_t functionId, std::uint32_t type,
                      std::uint32_t probe) noexcept;

// The trace filter of the filtered path for an entry (type 1) or exit (type 2) point of the block:
// true when the point passes; then *timestamp holds the performance counter when option flag 0x2
// is set (it is left alone otherwise).
bool gtraceFilterPoint(const GTCB* gtcb, std::uint64_t threadId, std::uint32_t functionId, std::uint32_t type,
                       const std::uint32_t* rc, std::uint64_t* timestamp) noexcept;

// Profile mode (traceType & 0x88 == 0x08; traceprofile.h).
std::uint32_t gtraceProfileInitialize(GTCB* gtcb, const GTraceOptions* options) noexcept;
void gtraceProfileAttach(GTCB* gtcb) noexcept;
// An entry (type 1) or exit (type 2) point; other kinds are dropped by the caller.
void gtraceProfilePoint(GTCB* gtcb, std::uint32_t type, std::uint64_t threadId, std::uint32_t functionId,
                        const std::uint32_t* rc) noexcept;
std::uint32_t gtraceProfileClear(GTCB* gtcb) noexcept;
std::uint32_t gtraceProfileOpenParser(RamboDumpFile* file, GTraceDumpParser* parser) noexcept;
std::uint32_t gtraceProfileParse(RamboDumpFile* file, GTraceDumpParser* parser, std::uint64_t* offset,
                                 void* destination, std::uint32_t destinationSize) noexcept;

// Coverage mode (traceType & 0x88 == 0x80; tracecoverage.h). Exits pass their data words as the
// 64-bit value.
std::uint32_t gtraceCoverageInitialize(GTCB* gtcb, const GTraceOptions* options) noexcept;
void gtraceCoveragePoint(GTCB* gtcb, std::uint32_t functionId, std::uint32_t probe, std::uint32_t type,
                         std::uint32_t data1, std::uint32_t data2) noexcept;
std::uint32_t gtraceCoverageClear(GTCB* gtcb) noexcept;
