// Reading a trace dump record by record, for the views of tarntrace (the record blocks, the call
// flow, the timeline).
//
// OpenTraceDump checks that the path is a regular file (a named pipe would block the open), that
// the dump validates, and reads its trace header (and the tail of an instantaneous dump).
// ForEachTraceRecord then hands every record to a visitor, in file order or newest first, as a
// TraceRecord over the bytes the library's parser returns. A record is read field by field at
// fixed offsets with memcpy, so a record of a damaged dump never makes a read misaligned or past
// its length; ItemsAt says where its item descriptors begin, or 0 when they do not add up.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "osse/diag/trace.h"

namespace tarn::tools {

// "ERROR: PATH: NAME (0xCODE): DESCRIPTION" on err.
void ReportDumpCode(std::ostream& err, const std::string& path, std::uint32_t rc);

struct TraceDumpFacts {
  std::unique_ptr<GTraceDumpHeader> header;
  RamboDumpTail tail {};
  bool hasTail = false;
};

// Opens and validates the dump; false after a message on err.
bool OpenTraceDump(const std::string& path, RamboDumpFile& file, TraceDumpFacts& facts, std::ostream& err);

// One record as the parser returned it: `length` bytes at `bytes`, found at file offset `offset`
// behind a slot header holding `sequence`.
struct TraceRecord {
  std::uint64_t offset;
  std::uint32_t sequence;
  const std::uint8_t* bytes;
  std::uint32_t length;

  template <typename T>
  T at(std::uint32_t position) const {
    T v {};
    if (position + sizeof v <= length) std::memcpy(&v, bytes + position, sizeof v);
    return v;
  }
  std::uint64_t timestamp() const { return at<std::uint64_t>(0); }
  std::uint64_t thread() const { return at<std::uint64_t>(8); }
  std::uint32_t process() const { return at<std::uint32_t>(16); }
  std::uint32_t functionId() const { return at<std::uint32_t>(20); }
  std::uint32_t type() const { return at<std::uint16_t>(32); }
  std::uint32_t flags() const { return at<std::uint16_t>(34); }
  std::uint32_t probe() const { return at<std::uint16_t>(36); }
  std::uint32_t itemBytes() const { return at<std::uint16_t>(38); }
  std::uint32_t data1() const { return at<std::uint32_t>(40); }
  std::uint32_t data2() const { return at<std::uint32_t>(44); }
  std::uint32_t rc() const { return at<std::uint32_t>(48); }
  std::uint32_t itemCount() const { return at<std::uint32_t>(52); }
};

// "entry", "exit", "data", "error", "error (counted)", "correlator", "error translation"; null for
// another type.
const char* TraceRecordTypeName(std::uint32_t type);

// Where the record's item descriptors start: 56, or 64 for records that carry two extra words
// before them; 0 when the items do not add up (a damaged record).
std::uint32_t ItemsAt(const TraceRecord& record);

// Calls visit for each record of the dump at path, oldest first when forward. Returns 0, or 1
// after a message on err when the dump is refused.
int ForEachTraceRecord(const std::string& path, bool forward, const std::function<void(const TraceRecord&)>& visit,
                       std::ostream& err);

}  // namespace tarn::tools
