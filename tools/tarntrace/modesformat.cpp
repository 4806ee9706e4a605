// tarntrace format for profile and coverage dumps (see modesformat.h).
#include "tools/tarntrace/modesformat.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "osse/diag/ecf.h"
#include "osse/diag/trace.h"
#include "osse/diag/tracecoverage.h"
#include "osse/diag/traceprofile.h"
#include "tools/common/codetext.h"
#include "tools/common/inputfile.h"

namespace tarn::tools {

namespace {

// Builds the label that ends each line of both tables: product, component and function name, then
// the id in hex. NameOr stands in for any name the catalogue lacks, so an unknown id still prints
// a line.
std::string FunctionLabel(std::uint32_t fid) {
  return NameOr(ecfGetProductName(fid)) + " " + NameOr(ecfGetComponentShortName(fid)) + " " +
         NameOr(ecfGetFunctionName(fid)) + " (" + Hex32(fid) + ")";
}

// Has the same shape as ReportDumpCode: the code's label from CodeLabel, then the catalogue's
// description of the code.
void ReportCode(std::ostream& err, const std::string& path, std::uint32_t rc) {
  err << "ERROR: " << path << ": " << CodeLabel(rc) << ": " << NameOr(ecfErrorGetDescription(rc)) << "\n";
}

// Reads exactly size bytes at the file's position; false when the file ends first or fails.
bool ReadExactly(RamboDumpFile& file, void* into, std::uint64_t size) {
  // Reads in pieces of at most 0x100000 bytes, so the 64-bit size fits the 32-bit count that read
  // takes. A short read carries on with the rest. A read of zero bytes counts as end of file and
  // ends the loop, so a file that stops early cannot spin it. For 0x250000 bytes with full reads,
  // the pieces are 0x100000, 0x100000, then 0x50000.
  auto* at = static_cast<std::uint8_t*>(into);
  while (size != 0) {
    const std::uint32_t want = size < 0x100000 ? static_cast<std::uint32_t>(size) : 0x100000u;
    std::uint32_t got = 0;
    if (file.read(at, want, &got) != 0 || got == 0) return false;
    at += got;
    size -= got;
  }
  return true;
}

int FormatProfile(const std::string& path, RamboDumpFile& file, const GTraceDumpHeader& header, std::ostream& out,
                  std::ostream& err) {
  // ReadModesHeader has already read the trace header, so the file goes back to its start before
  // validation and the parser read it.
  file.seek(0);
  std::uint32_t rc = gtraceValidateDumpFile(&file, GTRACE_DUMP_KIND_PROFILE);
  GTraceDumpParser parser;
  // The parser is opened only when the dump validated as a profile dump; either failure is
  // reported the same way.
  if (rc == 0) rc = gtraceOpenDumpFileParser(&file, &parser, true);
  if (rc != 0) {
    ReportCode(err, path, rc);
    return 1;
  }
  std::vector<GTraceProfileEntry> entries;
  // Each call copies one entry into entry by value, and the loop ends when the parser returns 0.
  GTraceProfileEntry entry;
  while (gtraceParseRecords(&file, &parser, nullptr, &entry, sizeof entry) != 0) entries.push_back(entry);
  gtraceCloseDumpFileParser(&parser);
  // Sorts slowest first, then most calls, then the lower function id, so equal entries print in
  // the same order on every run. Two entries of 5 ticks and 2 calls with ids 9 and 3 print id 3
  // first.
  std::sort(entries.begin(), entries.end(), [](const GTraceProfileEntry& a, const GTraceProfileEntry& b) {
    if (a.elapsed != b.elapsed) return a.elapsed > b.elapsed;
    if (a.calls != b.calls) return a.calls > b.calls;
    return a.functionId < b.functionId;
  });
  // The total is kept in 64 bits so that summing many 32-bit call counts does not wrap.
  std::uint64_t calls = 0;
  for (const GTraceProfileEntry& e : entries) calls += e.calls;
  out << "Profile: " << entries.size() << " function" << (entries.size() == 1 ? "" : "s") << ", " << calls << " call"
      << (calls == 1 ? "" : "s") << "\n";
  out << "            time (s)        calls  function\n";
  for (const GTraceProfileEntry& e : entries) {
    std::uint32_t seconds = 0, nanoseconds = 0;
    // Ticks become seconds and nanoseconds using the tick factor the dump recorded. %09u pads the
    // nanoseconds, so 1250000 ns prints as 0.001250000.
    OSSTickDelta(e.elapsed).convertToTime(header.tickFactor, &seconds, &nanoseconds);
    char line[64];
    std::snprintf(line, sizeof line, "%10u.%09u %12u  ", seconds, nanoseconds, e.calls);
    out << line << FunctionLabel(e.functionId) << "\n";
  }
  return 0;
}

// The trace points reached of a coverage dump, with the number of links of the area that led
// nowhere sound in *damaged (those were skipped); 1 with a message on err when the area is cut,
// unreadable or not a coverage area at all.
int ReadCoverageNodes(const std::string& path, RamboDumpFile& file, const GTraceDumpHeader& header,
                      std::vector<GCTraceNodeView>* nodes, std::uint64_t* damaged, std::ostream& err) {
  // bufferSize from the header is the size of the coverage area. A size shorter than the start of
  // the node area is refused as an invalid buffer size.
  const std::uint32_t size = header.options.bufferSize;
  const std::uint64_t fileSize = file.size();
  if (size < GCTRACE_NODE_AREA_START) {
    ReportCode(err, path, ECF_GTRACE_INVALID_BUFFER_SIZE);
    return 1;
  }
  // The whole area must be in the file before it is read into memory.
  if (fileSize < sizeof(GTraceDumpHeader) || fileSize - sizeof(GTraceDumpHeader) < size) {
    // Testing fileSize against the header size first keeps the subtraction from wrapping. The
    // count shown is clamped to 0 the same way.
    err << "ERROR: " << path << ": the coverage area is cut short (" << size << " bytes named, "
        << (fileSize > sizeof(GTraceDumpHeader) ? fileSize - sizeof(GTraceDumpHeader) : 0) << " in the file)\n";
    return 1;
  }
  // The area is allocated only after the file is known to hold it, so a huge size named by a short
  // file never allocates.
  std::vector<std::uint8_t> area(size);
  file.seek(sizeof(GTraceDumpHeader));
  if (!ReadExactly(file, area.data(), size)) {
    err << "ERROR: " << path << ": the coverage area cannot be read\n";
    return 1;
  }
  *damaged = 0;
  // The walker calls the lambda once per node, with nodes as context. The lambda has no captures,
  // so it converts to the plain function pointer the C interface takes. Links the walker skips are
  // added to *damaged.
  const std::uint32_t rc = gctraceWalkArea(
      area.data(), area.size(),
      [](const GCTraceNodeView& node, void* context) { static_cast<std::vector<GCTraceNodeView>*>(context)->push_back(node); },
      nodes, damaged);
  if (rc != 0) {
    ReportCode(err, path, rc);
    return 1;
  }
  return 0;
}

// Says that links of the area were skipped; 1 when there were any.
int ReportDamage(std::ostream& err, const std::string& path, std::uint64_t damaged) {
  if (damaged == 0) return 0;
  err << "ERROR: " << path << ": the coverage area is damaged (" << damaged << " link" << (damaged == 1 ? "" : "s")
      << " skipped)\n";
  return 1;
}

int FormatCoverage(const std::string& path, RamboDumpFile& file, const GTraceDumpHeader& header, std::ostream& out,
                   std::ostream& err) {
  std::vector<GCTraceNodeView> nodes;
  std::uint64_t damaged = 0;
  if (ReadCoverageNodes(path, file, header, &nodes, &damaged, err) != 0) return 1;
  // Orders nodes by function id, record type, probe and finally area offset; the offset separates
  // nodes that agree on everything else.
  std::sort(nodes.begin(), nodes.end(), [](const GCTraceNodeView& a, const GCTraceNodeView& b) {
    if (a.functionId != b.functionId) return a.functionId < b.functionId;
    if (a.recordType != b.recordType) return a.recordType < b.recordType;
    if (a.probe != b.probe) return a.probe < b.probe;
    return a.offset < b.offset;
  });
  out << "Coverage: " << nodes.size() << " trace point" << (nodes.size() == 1 ? "" : "s") << " reached\n";
  out << "        hits   type  probe  function\n";
  for (const GCTraceNodeView& n : nodes) {
    char line[64];
    std::snprintf(line, sizeof line, "%12u %6u %6u  ", n.hits, n.recordType, n.probe);
    out << line << FunctionLabel(n.functionId) << "\n";
    if (!n.hasBitCounts) continue;
    std::string bits;
    // Only nonzero counters are listed, comma-separated. Counts of 1 at bits 0 and 2 print as "0
    // x1, 2 x1"; all zero prints as "none".
    for (std::uint32_t bit = 0; bit < GCTRACE_BIT_COUNTERS; ++bit)
      if (n.bitCounts[bit] != 0)
        bits += (bits.empty() ? "" : ", ") + std::to_string(bit) + " x" + std::to_string(n.bitCounts[bit]);
    out << "                            bits set: " << (bits.empty() ? "none" : bits) << "\n";
  }
  // A damaged area shows what could be read, then says what was skipped.
  return ReportDamage(err, path, damaged);
}

// The header of a dump of the profile or coverage mode, and that mode; 0 for any other file.
std::uint32_t ReadModesHeader(const std::string& path, RamboDumpFile& file, GTraceDumpHeader* header) {
  // Each failure returns 0 without a message, because the record formatter then takes the path and
  // reports what is wrong. Only the mode bits of traceType decide the result, and the eye catcher
  // is compared over 8 bytes, its terminator included.
  std::string why;
  PinnedInputFile input;
  if (input.open(path.c_str(), &why) != 0) return 0;
  if (file.open(input.path()) != 0) return 0;
  if (!ReadExactly(file, header, GTRACE_DUMP_TRACE_HEADER_SIZE)) return 0;
  if (std::memcmp(header->eyeCatcher, "GTDUMP1", 8) != 0) return 0;
  const std::uint32_t mode = header->options.traceType & GTRACE_TYPE_MODE_MASK;
  return mode == GTRACE_TYPE_PROFILE || mode == GTRACE_TYPE_COVERAGE ? mode : 0;
}

}  // namespace

bool FormatModesDump(const std::string& path, std::ostream& out, std::ostream& err, int* status) {
  RamboDumpFile file;
  auto header = std::make_unique<GTraceDumpHeader>();
  const std::uint32_t mode = ReadModesHeader(path, file, header.get());
  if (mode == GTRACE_TYPE_PROFILE) *status = FormatProfile(path, file, *header, out, err);
  else if (mode == GTRACE_TYPE_COVERAGE) *status = FormatCoverage(path, file, *header, out, err);
  return mode != 0;
}

bool CoverageDumpFacts(const std::string& path, GTraceOptions* options, std::uint64_t* points, std::ostream& err,
                       int* status) {
  RamboDumpFile file;
  auto header = std::make_unique<GTraceDumpHeader>();
  if (ReadModesHeader(path, file, header.get()) != GTRACE_TYPE_COVERAGE) return false;
  *options = header->options;
  std::vector<GCTraceNodeView> nodes;
  std::uint64_t damaged = 0;
  *status = ReadCoverageNodes(path, file, *header, &nodes, &damaged, err);
  // The damage is reported only when the area was read, so a refused area gives a single message;
  // *points is set either way.
  if (*status == 0) *status = ReportDamage(err, path, damaged);
  *points = nodes.size();
  return true;
}

}  // namespace tarn::tools
