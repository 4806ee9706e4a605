// tarntrace, the trace dump tool.
//
//   tarntrace format DUMP [--reverse]   one block per record, in file order or newest first
//   tarntrace format --flow DUMP        the calls of each thread, nested (views.h)
//   tarntrace format --chrome OUT DUMP  the trace as a timeline in JSON (views.h)
//   tarntrace info DUMP                 the trace options of the dump, its kind, whether the
//                                       buffer wrapped or was truncated, and its record count
//   tarntrace [VERB] --help             what the tool or the verb does (status 0)
//
// Every record block shows the slot sequence, thread, process, the function's product,
// component and function names from the name tables, the record type, probe, data words, return
// code, and each item with its type, length and a hex dump. A dump that fails validation is
// reported as "ERROR: <code name> (0x<code>): <description>" with exit status 1; usage errors
// also give 1; success 0. DUMP must be a regular file: a directory, named pipe, socket or device
// is refused without being opened. Nothing is thrown out of RunTarntrace: a failure it did not
// foresee (memory ...) is reported on err with status 1.
//
// The tool writes dumps too: WriteTraceDump saves the trace block attached in this process as an
// instantaneous dump (trace header, buffer image, tail). The verbs that switch tracing in running
// processes through the shared trace block are in control.h.
//
// The whole tool is RunTarntrace, so that tests drive it as a function; main.cpp only forwards.
#pragma once

#include <cstdint>
#include <ostream>

namespace tarn::tools {

int RunTarntrace(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// Writes the attached trace block as an instantaneous dump to path (created or replaced).
// Returns 0 or the ECF code of the failure (no block attached, file not writable: ECF_FAILED).
std::uint32_t WriteTraceDump(const char* path);

}  // namespace tarn::tools
