// tarntrace format for dumps of the profile and coverage modes, whose trace data is a table
// rather than a record stream.
//
// A profile dump prints one line per function that was counted, slowest first (then by calls and
// function id):
//
//     Profile: 3 functions, 12 calls
//                 time (s)        calls  function
//              0.001250000            4  <product> <component> <function> (0x082A0020)
//
// the time converted from performance-counter ticks with the dump's tick factor. A coverage dump
// prints every trace point reached, by function id, record type and probe, with its count, and
// for exits the bits of their values that were ever set with how often:
//
//     Coverage: 2 trace points reached
//             hits   type  probe  function
//                3      1      0  <product> <component> <function> (0x082A0020)
//                1      2      0  <product> <component> <function> (0x082A0020)
//                                bits set: 0 x1, 2 x1
//
// Names come from the catalogue's name tables ("?" where it has none). The dump is untrusted: a
// profile dump is validated as such and read within what the file holds; a coverage dump must
// hold its whole area, and links of the area that lead nowhere sound are skipped and reported.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "osse/diag/trace.h"

namespace tarn::tools {

// When the dump at path is a profile or coverage dump (the trace header's traceType says so),
// formats it on out, reports failures on err, stores the exit status (0, or 1 for a refused or
// damaged dump) in *status and returns true. Otherwise returns false without output: the dump is
// a ring-buffer dump, or not a trace dump at all, and the record formatter takes it (and reports
// what is wrong with it).
bool FormatModesDump(const std::string& path, std::ostream& out, std::ostream& err, int* status);

// When the dump at path is a coverage dump, stores its trace options and the number of trace
// points it reached, checks its area as format does (reporting on err), stores the exit status in
// *status and returns true. Otherwise returns false without output.
bool CoverageDumpFacts(const std::string& path, GTraceOptions* options, std::uint64_t* points, std::ostream& err,
                       int* status);

}  // namespace tarn::tools
