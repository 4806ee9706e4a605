// tarntrace's verbs that switch tracing in running processes, through the trace control block in
// shared memory (osse/diag/tracecontrol.h). The block is named by TARN_TRACE, or "tarntrace".
//
//   tarntrace on [--size BYTES] [--errors-only] [--mask NAME ...] [--pid N]
//                [--profile [--timing] | --coverage] [--chunked]
//       creates the block (or reuses the one of that name), sets it up with these options and
//       switches recording on. Every process of the product started afterwards attaches it and
//       records into it. BYTES: a power of two from 512K to 1G, with K, M or G (default 1M;
//       8M for --coverage, whose area needs more than 4M).
//       --mask names what to trace: a product (OSS), a component (OSS.GENREG) or a function
//       (GenRegBin::GetNext), several at once; an unknown name is a usage error (2) that lists
//       every name not found. --chunked: a buffer that waits for a collector once it laps.
//       A holder process keeps the block while no traced process runs, until `destroy`.
//   tarntrace off       stops recording (what was recorded stays for `dump`)
//   tarntrace status    the block's state, mode, size, slots and records, attached processes
//   tarntrace dump FILE the buffer as an instantaneous dump file (`tarntrace format FILE`)
//   tarntrace clear     empties the buffer (a new sequence)
//   tarntrace destroy   disables the block and releases its holder; the segment goes when the
//                       last process that mapped it ends
//   tarntrace collect FILE
//       the dumping agent of a chunked buffer: saves every full chunk into FILE (a stream dump
//       that `tarntrace format` reads) while tracing runs, and the rest when tracing is switched
//       off; stopped by a signal, it saves what it has and lets the writers overwrite.
//
// Errors name the block and the reason on err. Exit status: 0 done, 1 failure (no block, a
// refused block, a file that cannot be written), 2 wrong usage.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tarn::tools {

// True for the verbs above.
bool IsTraceControlVerb(const std::string& verb);

// Runs one of them; args[0] is the verb.
int RunTraceControl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarn::tools
