// tarntrace: see tarntrace_cli.h for the command line.
#include "tools/tarntrace/tarntrace_cli.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "osse/diag/ecf.h"
#include "osse/diag/trace.h"
#include "osse/diag/tracecontrol.h"
#include "osse/sys/timestring.h"
#include "tools/common/codetext.h"
#include "tools/common/inputfile.h"
#include "tools/tarntrace/control.h"
#include "tools/tarntrace/dumpreader.h"
#include "tools/tarntrace/modesformat.h"
#include "tools/tarntrace/views.h"

namespace tarn::tools {

namespace {

// Printed with status 0 for a lone --help or -h, and with status 2 after "ERROR: wrong arguments".
constexpr const char* kUsage =
    "usage: tarntrace format DUMP [--reverse]\n"
    "       tarntrace format --flow DUMP\n"
    "       tarntrace format --chrome OUT.json DUMP\n"
    "       tarntrace info DUMP\n"
    "       tarntrace [format | info] --help\n"
    "       tarntrace on | off | status | dump FILE | clear | destroy | collect FILE  (VERB --help)\n"
    "Exit status: 0 on success, 1 on failure, 2 for a command line that is not understood.\n";

// Shown when any argument after "format" is --help or -h, whatever the other arguments are.
constexpr const char* kFormatHelp =
    "usage: tarntrace format DUMP [--reverse]\n"
    "       tarntrace format --flow DUMP\n"
    "       tarntrace format --chrome OUT.json DUMP\n"
    "Prints every record of the trace dump DUMP as a block: slot sequence, thread, process, the\n"
    "function's names, record type, probe, data words, return code and each item with a hex dump;\n"
    "in file order, or newest first with --reverse. A profile dump prints its functions with\n"
    "calls and time, slowest first; a coverage dump every trace point reached with its count.\n"
    "--flow prints the calls of each thread, one thread after another: entries (->) and exits\n"
    "(<-) indented by nesting, data (.) and error (!) points where they happened, and the elapsed\n"
    "time of each call when the trace took timestamps.\n"
    "--chrome writes the trace to OUT.json in the Trace Event Format, a timeline that Perfetto\n"
    "and chrome://tracing open: calls as B/E pairs per thread, data and error points as instant\n"
    "events with their items. Calls cut by the trace's window are closed at its edges.\n"
    "Exit status 0, 1 when DUMP is refused or OUT.json cannot be written, 2 for a command line\n"
    "that is not understood.\n";

constexpr const char* kInfoHelp =
    "usage: tarntrace info DUMP\n"
    "Prints the trace options of the dump DUMP and its kind; for a ring dump whether the buffer\n"
    "wrapped or was truncated and its record count, for a coverage dump the number of trace\n"
    "points reached. Exit status 0, 1 when DUMP is refused, 2 for a command line that is not\n"
    "understood.\n";

// Prints sixteen bytes per line, with the last line holding the rest: 20 bytes give lines of 16
// and 4, and 0 bytes give none. Line endings that ossHexDumpLine leaves are stripped, so each line
// ends with a single newline under a six-space indent.
void HexDump(std::ostream& out, const std::uint8_t* data, std::uint32_t length) {
  char line[OSS_HEXDUMP_LINE_SIZE];
  for (std::uint32_t at = 0; at < length; at += 16) {
    const std::uint32_t n = length - at < 16 ? length - at : 16;
    ossHexDumpLine(line, data + at, n, 0);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    out << "      " << text << "\n";
  }
}

// Every field comes through TraceRecord's accessors, which yield 0 for a field past the record's
// length, so a short record prints zeros instead of reading beyond its end.
void FormatRecord(std::ostream& out, std::uint64_t number, const TraceRecord& record) {
  const std::uint8_t* rec = record.bytes;
  const std::uint32_t length = record.length;
  const std::uint32_t fid = record.functionId();
  const std::uint32_t type = record.type();
  const std::uint32_t rc = record.rc();
  const char* typeName = TraceRecordTypeName(type);
  char text[64];
  const std::uint32_t slots = (length + 12) / RAMBO_SLOT_SIZE;
  out << "Record " << number << "  (file offset " << record.offset << ", " << slots << " slot" << (slots > 1 ? "s" : "")
      << ")\n";
  out << "  sequence    : " << record.sequence << "\n";
  std::snprintf(text, sizeof text, "0x%016" PRIX64, record.thread());
  out << "  thread      : " << text << "\n";
  out << "  process     : " << record.process() << "\n";
  out << "  function    : " << NameOr(ecfGetProductName(fid)) << " " << NameOr(ecfGetComponentShortName(fid)) << " "
      << NameOr(ecfGetFunctionName(fid)) << " (" << Hex32(fid) << ")\n";
  out << "  type        : " << type;
  if (typeName != nullptr) out << " (" << typeName << ")";
  if (record.flags() & 2) out << ", flagged";
  out << "\n";
  out << "  probe       : " << record.probe() << "\n";
  out << "  data        : " << Hex32(record.data1()) << " " << Hex32(record.data2()) << "\n";
  // A correlator record carries its correlator in the rc word. Other types show a return code on
  // every exit and otherwise only when it is nonzero, followed by the code's name when the
  // catalogue has one.
  if (type == GTRACE_REC_CORRELATOR) {
    out << "  correlator  : " << Hex32(rc) << "\n";
  } else if (type == GTRACE_REC_EXIT || rc != 0) {
    out << "  return code : " << Hex32(rc);
    if (const char* name = ecfErrorGetCodeName(rc)) out << " " << name;
    out << "\n";
  }
  const std::uint64_t timestamp = record.timestamp();
  // A timestamp of 0 means none was taken, and its line is left out.
  if (timestamp != 0) out << "  timestamp   : " << timestamp << "\n";
  const std::uint32_t itemBytes = record.itemBytes();
  if (itemBytes == 0) return;
  const std::uint32_t at = ItemsAt(record);
  // ItemsAt returns 0 when the descriptors and lengths do not add up. In that case only the raw
  // count and byte figure are printed, so no descriptor steers a read.
  if (at == 0) {
    out << "  items       : damaged (" << record.itemCount() << " items, " << itemBytes << " bytes)\n";
    return;
  }
  // An items start of 64 means two extra words sit at offsets 56 and 60, ahead of the descriptors.
  if (at == 64)
    out << "  extra       : " << Hex32(record.at<std::uint32_t>(56)) << " " << Hex32(record.at<std::uint32_t>(60)) << "\n";
  const std::uint32_t count = record.itemCount();
  // Descriptors are 8 bytes each, type then length, and the item bytes follow the whole table in
  // order. With items at 56 and a count of 2, the first item's bytes start at 72; after a length
  // of 4, the second item's bytes start at 76.
  std::uint32_t bytesAt = at + 8 * count;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t itemType = record.at<std::uint32_t>(at + 8 * k);
    const std::uint32_t itemLength = record.at<std::uint32_t>(at + 8 * k + 4);
    out << "  item " << (k + 1) << "      : type " << itemType << ", length ";
    // A null-address item has no bytes in the record, so bytesAt is not advanced for it.
    if (itemLength == GTRACE_ITEM_NULL_LENGTH) {
      out << "none (null address)\n";
      continue;
    }
    out << itemLength << (itemType == GTRACE_ITEM_CUT ? " (cut)" : "") << "\n";
    // Reads item bytes straight from the record, relying on ItemsAt's check that they fit.
    HexDump(out, rec + bytesAt, itemLength);
    bytesAt += itemLength;
  }
}

// Profile and coverage dumps are formatted as tables and return their own status. Any other file
// goes to the record reader, which reports what is wrong with it. Blocks are numbered from 1, and
// the count is printed last.
int Format(const std::string& path, bool reverse, std::ostream& out, std::ostream& err) {
  int status = 0;
  if (FormatModesDump(path, out, err, &status)) return status;
  std::uint64_t number = 0;
  if (ForEachTraceRecord(path, !reverse, [&](const TraceRecord& record) { FormatRecord(out, ++number, record); },
                         err) != 0)
    return 1;
  out << number << " record" << (number == 1 ? "" : "s") << "\n";
  return 0;
}

// Shared by the coverage and ring listings of info, so both start with the same lines.
void PrintOptions(std::ostream& out, const std::string& path, const GTraceOptions& o) {
  out << "Dump            : " << path << "\n";
  out << "Buffer size     : " << Hex32(o.bufferSize) << "\n";
  out << "Trace type      : " << Hex32(o.traceType) << "\n";
  out << "Flags           : " << Hex32(o.flags) << "\n";
  out << "Stream limit    : " << o.streamDumpLimit << "\n";
  out << "Stop count      : " << o.stopCount << "\n";
  out << "Stop rc         : " << Hex32(o.stopRc) << "\n";
  out << "Filters         : " << o.filterCount << "\n";
}

// Coverage is tried first because its dump has no records to count. When its area is refused,
// nothing goes to out and its status is returned.
int Info(const std::string& path, std::ostream& out, std::ostream& err) {
  // A coverage dump holds an area of counted trace points, not a ring of records.
  GTraceOptions options{};
  std::uint64_t points = 0;
  int status = 0;
  if (CoverageDumpFacts(path, &options, &points, err, &status)) {
    if (status != 0) return status;
    PrintOptions(out, path, options);
    out << "Dump type       : coverage\n";
    out << "Points reached  : " << points << "\n";
    return 0;
  }
  RamboDumpFile file;
  TraceDumpFacts facts;
  if (!OpenTraceDump(path, file, facts, err)) return 1;
  const GTraceOptions& o = facts.header->options;
  const RamboDumpHeader& b = facts.header->buffer;
  PrintOptions(out, path, o);
  // A profile dump, recognised by its bit in traceType, ends the listing here, before any record
  // parser is opened.
  if (o.traceType & GTRACE_TYPE_PROFILE) {
    out << "Dump type       : profile\n";
    return 0;
  }
  out << "Dump type       : " << (b.dumpType == RAMBO_DUMP_INSTANTANEOUS ? "instantaneous" : "stream") << "\n";
  out << "Circular        : " << (b.circular ? "yes" : "no") << "\n";
  // The tail's counters appear only when OpenTraceDump read a tail.
  if (facts.hasTail) {
    out << "Counter         : " << facts.tail.counter << "\n";
    out << "Next slot       : " << facts.tail.index << "\n";
    out << "Sequence start  : " << facts.tail.sequenceStart << "\n";
  }
  GTraceDumpParser parser;
  const std::uint32_t rc = gtraceOpenDumpFileParser(&file, &parser, true);
  if (rc != 0) {
    ReportDumpCode(err, path, rc);
    return 1;
  }
  std::uint8_t wrapped = 0, truncated = 0;
  // Wrap and truncation are asked of the parser right after it opens. A flag that a query leaves
  // unset stays 0 and prints "no".
  ramboDidBufferWrap(&parser.rambo, &wrapped);
  ramboWasBufferTruncated(&parser.rambo, &truncated);
  // Records are counted without copying them: the parser gets no destination and a size of 0, and
  // only offset moves.
  std::uint64_t records = 0, offset = 0;
  while (gtraceParseRecords(&file, &parser, &offset, nullptr, 0) != 0) ++records;
  gtraceCloseDumpFileParser(&parser);
  out << "Wrapped         : " << (wrapped ? "yes" : "no") << "\n";
  out << "Truncated       : " << (truncated ? "yes" : "no") << "\n";
  out << "Records         : " << records << "\n";
  return 0;
}

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // argv[0] is the program name and is dropped, unless argc is 0.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto isHelp = [](const std::string& arg) { return arg == "--help" || arg == "-h"; };
  if (args.size() == 1 && isHelp(args[0])) {
    out << kUsage;
    return 0;
  }
  // Control verbs are dispatched first and receive the whole argument list, --help included.
  if (!args.empty() && IsTraceControlVerb(args[0])) return RunTraceControl(args, out, err);
  if (!args.empty() && (args[0] == "format" || args[0] == "info") &&
      std::any_of(args.begin() + 1, args.end(), isHelp)) {
    out << (args[0] == "format" ? kFormatHelp : kInfoHelp);
    return 0;
  }
  // Reading a dump must not record into a block this process attached at start-up.
  ossTraceControlDetachProcess();
  // Flow and chrome each take an exact argument count. For chrome, args[2] is OUT.json and args[3]
  // is the dump, and the dump is passed first.
  if (args.size() == 3 && args[0] == "format" && args[1] == "--flow") return FormatFlow(args[2], out, err);
  if (args.size() == 4 && args[0] == "format" && args[1] == "--chrome") return FormatChrome(args[3], args[2], out, err);
  // --reverse may come before or after the path, but only once. A second path or a second
  // --reverse clears ok and falls through to the usage error: "format a --reverse" is accepted,
  // "format a b" is not.
  if ((args.size() == 2 || args.size() == 3) && args[0] == "format") {
    bool reverse = false, ok = true;
    std::string path;
    for (std::size_t k = 1; k < args.size(); ++k) {
      if (args[k] == "--reverse" && !reverse) reverse = true;
      else if (path.empty() && args[k] != "--reverse") path = args[k];
      else ok = false;
    }
    if (ok && !path.empty()) return Format(path, reverse, out, err);
  } else if (args.size() == 2 && args[0] == "info") {
    return Info(args[1], out, err);
  }
  err << "ERROR: wrong arguments\n" << kUsage;
  return 2;
}

}  // namespace

// bad_alloc is caught before std::exception, from which it derives, so it gets its own message.
// Each handler falls through to status 1.
int RunTarntrace(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // The services library answers with codes; what is left to throw is the run time's own
  // (memory, the streams): it ends the command with a message, never with an abort.
  try {
    return Run(argc, argv, out, err);
  } catch (const std::bad_alloc&) {
    err << "ERROR: out of memory\n";
  } catch (const std::exception& e) {
    err << "ERROR: " << e.what() << "\n";
  } catch (...) {
    err << "ERROR: an unexpected failure\n";
  }
  return 1;
}

// Both queries run before the file is opened, so a failed query leaves an existing file untouched.
std::uint32_t WriteTraceDump(const char* path) {
  if (path == nullptr) return ECF_INVALID_PARAMETER;
  auto header = std::make_unique<GTraceDumpHeader>();
  void* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t rc = gtraceGetDumpHeaderBuffer(true, header.get(), &data, &size);
  if (rc != 0) return rc;
  RamboDumpTail tail{};
  rc = gtraceGetDumpTail(&tail);
  if (rc != 0) return rc;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(header.get()), sizeof(GTraceDumpHeader));
  file.write(static_cast<const char*>(data), size);
  file.write(reinterpret_cast<const char*>(&tail), sizeof tail);
  file.close();
  // The stream is checked once, after close: a failed open, write or close leaves it failed, and
  // the result is ECF_FAILED.
  return file ? 0 : ECF_FAILED;
}

}  // namespace tarn::tools
