// Reading a trace dump record by record. See dumpreader.h.
#include "tools/tarntrace/dumpreader.h"

#include <vector>

#include "osse/diag/ecf.h"
#include "tools/common/codetext.h"
#include "tools/common/inputfile.h"

namespace tarn::tools {

void ReportDumpCode(std::ostream& err, const std::string& path, std::uint32_t rc) {
  err << "ERROR: " << path << ": " << NameOr(ecfErrorGetCodeName(rc)) << " (" << Hex32(rc)
      << "): " << NameOr(ecfErrorGetDescription(rc)) << "\n";
}

// Opens the pinned input's path, validates it as a trace dump, reads the header and, for an
// instantaneous dump, the tail; errors go to err and return false.
bool OpenTraceDump(const std::string& path, RamboDumpFile& file, TraceDumpFacts& facts, std::ostream& err) {
  std::string why;
  PinnedInputFile input;
  std::uint32_t rc = input.open(path.c_str(), &why);
  if (rc != 0) {
    err << "ERROR: " << path << ": " << NameOr(ecfErrorGetCodeName(rc)) << " (" << Hex32(rc) << "): " << why << "\n";
    return false;
  }
  rc = file.open(input.path());
  if (rc == 0) rc = gtraceValidateDumpFile(&file, 0);
  if (rc != 0) {
    ReportDumpCode(err, path, rc);
    return false;
  }
  facts.header = std::make_unique<GTraceDumpHeader>();
  std::uint32_t got = 0;
  file.seek(0);
  file.read(facts.header.get(), sizeof(GTraceDumpHeader), &got);
  // An instantaneous dump's tail follows the buffer image: with a bufferSize of 0x80000 it is read
  // at sizeof(GTraceDumpHeader) + 524288, and hasTail stays false when the file ends before a
  // whole tail.
  if (facts.header->buffer.dumpType == RAMBO_DUMP_INSTANTANEOUS) {
    file.seek(sizeof(GTraceDumpHeader) + static_cast<std::uint64_t>(facts.header->buffer.bufferSize));
    file.read(&facts.tail, sizeof facts.tail, &got);
    facts.hasTail = got == sizeof facts.tail;
  }
  // Rewinds so a parser opened next starts at the beginning of the file.
  file.seek(0);
  return true;
}

// Returns nullptr for any other type, so callers must handle an unnamed type.
const char* TraceRecordTypeName(std::uint32_t type) {
  switch (type) {
    case GTRACE_REC_ENTRY: return "entry";
    case GTRACE_REC_EXIT: return "exit";
    case GTRACE_REC_DATA: return "data";
    case GTRACE_REC_ERROR: return "error";
    case GTRACE_REC_STOP_ERROR: return "error (counted)";
    case GTRACE_REC_CORRELATOR: return "correlator";
    case GTRACE_REC_ERROR_TRANS: return "error translation";
    default: return nullptr;
  }
}

// Finds where a record's item table starts, trying offset 56, then 64. An offset is accepted when
// each item's 8-byte header plus its data length (0 for a null item) sums to itemBytes. At 64, 8
// more bytes are counted. For example, two items of lengths 4 and null at 56 need itemBytes 20 and
// a record of at least 76 bytes. Returns 0 when neither fits.
std::uint32_t ItemsAt(const TraceRecord& record) {
  const std::uint32_t itemBytes = record.itemBytes();
  const std::uint32_t count = record.itemCount();
  for (std::uint32_t at : {56u, 64u}) {
    // Every item needs at least 8 bytes, and the table must lie inside the record.
    if (count > itemBytes / 8 || at + 8ull * count > record.length) continue;
    std::uint64_t sum = at == 64 ? 8 : 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t itemLength = record.at<std::uint32_t>(at + 8 * k + 4);
      sum += 8 + (itemLength == GTRACE_ITEM_NULL_LENGTH ? 0 : itemLength);
    }
    if (sum == itemBytes && 56ull + itemBytes <= record.length) return at;
  }
  return 0;
}

int ForEachTraceRecord(const std::string& path, bool forward, const std::function<void(const TraceRecord&)>& visit,
                       std::ostream& err) {
  RamboDumpFile file;
  TraceDumpFacts facts;
  if (!OpenTraceDump(path, file, facts, err)) return 1;
  GTraceDumpParser parser;
  const std::uint32_t rc = gtraceOpenDumpFileParser(&file, &parser, forward);
  if (rc != 0) {
    ReportDumpCode(err, path, rc);
    return 1;
  }
  std::vector<std::uint8_t> buffer(ramboRecordBytes(RAMBO_MAX_RECORD_SLOTS));
  std::uint64_t offset = 0;
  for (;;) {
    const std::uint32_t length =
        gtraceParseRecords(&file, &parser, &offset, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    if (length == 0) break;
    // The slot header in front of the record holds its sequence.
    const std::uint64_t keep = file.position();
    std::uint32_t sequence = 0, got = 0;
    file.seek(offset - RAMBO_SLOT_HEADER_SIZE);
    file.read(&sequence, sizeof sequence, &got);
    file.seek(keep);
    visit(TraceRecord {offset, sequence, buffer.data(), length});
  }
  gtraceCloseDumpFileParser(&parser);
  return 0;
}

}  // namespace tarn::tools
