// Views of a trace dump: the call flow and the timeline. See views.h.
#include "tools/tarntrace/views.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "osse/diag/ecf.h"
#include "osse/sys/latch.h"
#include "tools/common/codetext.h"
#include "tools/tarntrace/dumpreader.h"

namespace tarn::tools {

namespace {

// Deeper calls than this are not indented further: the line says its depth instead, so a
// runaway recursion cannot make lines of unbounded width.
constexpr std::size_t kMaxIndent = 40;
// Bytes of one item shown; the rest is counted.
constexpr std::uint32_t kItemShown = 64;

// What the views keep of one record.
struct Event {
  std::uint32_t type;
  std::uint32_t functionId;
  std::uint32_t probe;
  std::uint32_t rc;
  std::uint64_t time;              // ticks of the performance counter, or the record's ordinal
  std::vector<std::string> items;  // as ItemText gives them (points other than entry and exit)
};

struct Thread {
  std::uint32_t process;
  std::uint64_t thread;
  std::vector<Event> events;
};

struct Trace {
  std::vector<Thread> threads;  // in the order each first appears
  bool timestamps = false;      // every time is a timestamp; else every time is the record's ordinal
  std::uint64_t firstTime = 0;  // the smallest time of the trace
};

// The length of the UTF-8 sequence at p (1 for printable ASCII), or 0 when the bytes there are
// not a whole, well-formed sequence or are a control character.
std::size_t TextSequence(const std::uint8_t* p, std::size_t remaining) {
  const std::uint8_t c = p[0];
  if (c < 0x80) return c >= 0x20 && c < 0x7F ? 1 : 0;
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (c >= 0xC2 && c <= 0xDF) length = 2, code = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) length = 3, code = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) length = 4, code = c & 0x07;
  else return 0;
  if (length > remaining) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    code = code << 6 | (p[k] & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not text.
  static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

// Whether length bytes are text a person can read, trailing zeros (a C string's terminator)
// aside; sets *textLength to the length without them.
bool IsText(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t* textLength) {
  while (length > 0 && bytes[length - 1] == 0) --length;
  *textLength = length;
  if (length == 0) return false;
  for (std::uint32_t k = 0; k < length;) {
    const std::size_t n = TextSequence(bytes + k, length - k);
    if (n == 0) return false;
    k += static_cast<std::uint32_t>(n);
  }
  return true;
}

// An item as a person reads it: its text in quotes when it is text, else its bytes in hex; at
// most kItemShown bytes, with the count of the rest.
std::string ItemText(std::uint32_t type, const std::uint8_t* bytes, std::uint32_t length) {
  if (length == GTRACE_ITEM_NULL_LENGTH) return "(null)";
  std::string text;
  std::uint32_t textLength = 0;
  if (IsText(bytes, length, &textLength) && textLength <= kItemShown) {
    text = "\"" + std::string(reinterpret_cast<const char*>(bytes), textLength) + "\"";
  } else {
    static const char kDigits[] = "0123456789abcdef";
    const std::uint32_t shown = std::min(length, kItemShown);
    for (std::uint32_t k = 0; k < shown; ++k) {
      if (k > 0 && k % 4 == 0) text += ' ';
      text += kDigits[bytes[k] >> 4];
      text += kDigits[bytes[k] & 15];
    }
    if (length == 0) text = "(empty)";
    if (length > shown) text += " ... (" + std::to_string(length) + " bytes)";
  }
  if (type == GTRACE_ITEM_CUT) text += " (cut)";
  return text;
}

std::vector<std::string> Items(const TraceRecord& record) {
  std::vector<std::string> items;
  if (record.itemBytes() == 0) return items;
  const std::uint32_t at = ItemsAt(record);
  if (at == 0) return {"(damaged items)"};
  const std::uint32_t count = record.itemCount();
  std::uint32_t bytesAt = at + 8 * count;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t type = record.at<std::uint32_t>(at + 8 * k);
    const std::uint32_t length = record.at<std::uint32_t>(at + 8 * k + 4);
    items.push_back(ItemText(type, record.bytes + bytesAt, length));  // ItemsAt checked the lengths
    if (length != GTRACE_ITEM_NULL_LENGTH) bytesAt += length;
  }
  return items;
}

// Reads the dump into threads; 1 after a message on err.
int ReadTrace(const std::string& path, Trace* trace, std::ostream& err) {
  {
    RamboDumpFile file;
    TraceDumpFacts facts;
    if (!OpenTraceDump(path, file, facts, err)) return 1;
    if ((facts.header->options.traceType & GTRACE_TYPE_MODE_MASK) != 0) {
      err << "ERROR: " << path << ": a profile or coverage dump holds no calls in time order; "
          << "tarntrace format DUMP prints it\n";
      return 1;
    }
  }
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::size_t> index;
  std::vector<std::vector<std::uint64_t>> places;  // per thread and event, the record's place in the file
  std::uint64_t ordinal = 0;
  bool allStamped = true;
  const int rc = ForEachTraceRecord(
      path, true,
      [&](const TraceRecord& record) {
        const auto key = std::make_pair(record.process(), record.thread());
        auto found = index.find(key);
        if (found == index.end()) {
          found = index.emplace(key, trace->threads.size()).first;
          trace->threads.push_back(Thread {record.process(), record.thread(), {}});
          places.emplace_back();
        }
        Event event {record.type(), record.functionId(), record.probe(), record.rc(), record.timestamp(), {}};
        if (event.time == 0) allStamped = false;
        if (event.type != GTRACE_REC_ENTRY && event.type != GTRACE_REC_EXIT) event.items = Items(record);
        // An error point carries its return code as its one 4-byte item.
        const std::uint32_t at = ItemsAt(record);
        if ((event.type == GTRACE_REC_ERROR || event.type == GTRACE_REC_STOP_ERROR) && event.rc == 0 && at != 0 &&
            record.itemCount() == 1 && record.at<std::uint32_t>(at + 4) == 4) {
          event.rc = record.at<std::uint32_t>(at + 8);
          event.items.clear();
        }
        trace->threads[found->second].events.push_back(std::move(event));
        places[found->second].push_back(ordinal++);
      },
      err);
  if (rc != 0) return rc;
  // Timestamps are taken for every record or for none (an option of the whole trace); should a
  // dump mix them, the order of the records in the file is the one time all of them have.
  trace->timestamps = allStamped && ordinal > 0;
  bool first = true;
  for (std::size_t t = 0; t < trace->threads.size(); ++t) {
    std::vector<Event>& events = trace->threads[t].events;
    for (std::size_t e = 0; e < events.size(); ++e) {
      if (!trace->timestamps) events[e].time = places[t][e];
      if (first || events[e].time < trace->firstTime) trace->firstTime = events[e].time;
      first = false;
    }
  }
  return 0;
}

std::string Category(std::uint32_t fid) {
  return NameOr(ecfGetProductName(fid)) + "." + NameOr(ecfGetComponentShortName(fid));
}

std::string FunctionName(std::uint32_t fid) {
  const char* function = ecfGetFunctionName(fid);
  return function != nullptr ? std::string(function) : Hex32(fid);
}

std::string RcText(std::uint32_t rc) { return rc == 0 ? std::string("rc 0") : "rc " + CodeLabel(rc); }

double Microseconds(std::uint64_t ticks) {
  static const std::uint64_t perSecond = [] {
    OSSTickConversionFactor factor {};
    factor.initialize();
    return factor.ticksPerSecond == 0 ? 1000000000ull : factor.ticksPerSecond;
  }();
  return static_cast<double>(ticks) * 1e6 / static_cast<double>(perSecond);
}

std::string Fixed3(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// The entry an exit closes: the innermost open entry of the same function, searched from the
// top of the stack; stack.size() when there is none.
std::size_t MatchingEntry(const std::vector<const Event*>& stack, std::uint32_t functionId) {
  for (std::size_t k = stack.size(); k > 0; --k)
    if (stack[k - 1]->functionId == functionId) return k - 1;
  return stack.size();
}

// ---- The flow ----------------------------------------------------------------------------------

void FlowLine(std::ostream& out, std::size_t depth, const std::string& text) {
  out << "  " << std::string(2 * std::min(depth, kMaxIndent), ' ');
  if (depth > kMaxIndent) out << "[depth " << depth << "] ";
  out << text << "\n";
}

std::string PointText(const Event& e) {
  const char* name = TraceRecordTypeName(e.type);
  const bool error = e.type == GTRACE_REC_ERROR || e.type == GTRACE_REC_STOP_ERROR || e.type == GTRACE_REC_ERROR_TRANS;
  std::string text = std::string(error ? "! " : ". ") + (name != nullptr ? name : "type " + std::to_string(e.type)) +
                     " " + Category(e.functionId) + " " + FunctionName(e.functionId) + " probe " +
                     std::to_string(e.probe);
  if (error) text += " " + RcText(e.rc);
  for (std::size_t k = 0; k < e.items.size(); ++k) text += (k == 0 ? ": " : ", ") + e.items[k];
  return text;
}

void FlowThread(std::ostream& out, const Trace& trace, const Thread& thread) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%" PRIx64, thread.thread);
  out << "Process " << thread.process << ", thread " << id << " (" << thread.thread << "): " << thread.events.size()
      << " record" << (thread.events.size() == 1 ? "" : "s") << "\n";
  std::vector<const Event*> stack;
  for (const Event& e : thread.events) {
    const std::string label = Category(e.functionId) + " " + FunctionName(e.functionId);
    if (e.type == GTRACE_REC_ENTRY) {
      FlowLine(out, stack.size(), "-> " + label);
      stack.push_back(&e);
    } else if (e.type == GTRACE_REC_EXIT) {
      const std::size_t match = MatchingEntry(stack, e.functionId);
      if (match == stack.size()) {
        FlowLine(out, stack.size(), "<- " + label + " " + RcText(e.rc) + "  (entered before the trace began)");
        continue;
      }
      while (stack.size() > match + 1) {
        const Event* open = stack.back();
        stack.pop_back();
        FlowLine(out, stack.size(),
                 "<- " + Category(open->functionId) + " " + FunctionName(open->functionId) + "  (exit not recorded)");
      }
      std::string text = "<- " + label + " " + RcText(e.rc);
      if (trace.timestamps) text += "  " + Fixed3(Microseconds(e.time - stack.back()->time)) + " us";
      stack.pop_back();
      FlowLine(out, stack.size(), text);
    } else {
      FlowLine(out, stack.size(), PointText(e));
    }
  }
  if (!stack.empty()) {
    out << "  (still open at the end of the trace:";
    for (const Event* open : stack) out << " " << FunctionName(open->functionId);
    out << ")\n";
  }
  out << "\n";
}

// ---- The timeline ------------------------------------------------------------------------------

// text as a JSON string: quotes, backslashes and control characters escaped, well-formed UTF-8
// kept, and every byte that is not part of it written as the code point of the same number, so
// that any bytes make a valid document.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t k = 0; k < text.size();) {
    const std::uint8_t c = bytes[k];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++k;
      continue;
    }
    const std::size_t n = TextSequence(bytes + k, text.size() - k);
    if (n > 0) {
      out.append(text, k, n);
      k += n;
      continue;
    }
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", c);
    out += escape;
    ++k;
  }
  return out + "\"";
}

class Timeline {
 public:
  Timeline(std::ostream& file, const Trace& trace) : file_(file), trace_(trace) {}

  void thread(const Thread& thread) {
    std::vector<const Event*> stack;
    for (const Event& e : thread.events) {
      if (e.type == GTRACE_REC_ENTRY) {
        emit(thread, e.time, 'B', e.functionId, "");
        stack.push_back(&e);
      } else if (e.type == GTRACE_REC_EXIT) {
        const std::size_t match = MatchingEntry(stack, e.functionId);
        if (match == stack.size()) {
          emit(thread, e.time, 'i', e.functionId,
               ",\"args\":{\"rc\":" + JsonString(Hex32(e.rc)) + ",\"note\":\"exit without its entry\"}", " (exit)");
          continue;
        }
        while (stack.size() > match + 1) {
          emit(thread, e.time, 'E', stack.back()->functionId, ",\"args\":{\"note\":\"exit not recorded\"}");
          stack.pop_back();
        }
        stack.pop_back();
        emit(thread, e.time, 'E', e.functionId, ",\"args\":{\"rc\":" + JsonString(Hex32(e.rc)) + "}");
      } else {
        const char* name = TraceRecordTypeName(e.type);
        std::string args = ",\"args\":{\"type\":" + JsonString(name != nullptr ? name : std::to_string(e.type)) +
                           ",\"probe\":" + std::to_string(e.probe) + ",\"rc\":" + JsonString(Hex32(e.rc));
        for (std::size_t k = 0; k < e.items.size(); ++k)
          args += ",\"item" + std::to_string(k + 1) + "\":" + JsonString(e.items[k]);
        emit(thread, e.time, 'i', e.functionId, args + "}");
      }
    }
    // Calls still open end with the thread's last record, so every entry has its exit.
    const std::uint64_t last = thread.events.empty() ? trace_.firstTime : thread.events.back().time;
    while (!stack.empty()) {
      emit(thread, last, 'E', stack.back()->functionId, ",\"args\":{\"note\":\"still open at the end of the trace\"}");
      stack.pop_back();
    }
  }

  std::uint64_t events() const { return events_; }

 private:
  void emit(const Thread& thread, std::uint64_t time, char phase, std::uint32_t fid, const std::string& rest,
            const char* nameSuffix = "") {
    const double ts = trace_.timestamps ? Microseconds(time - trace_.firstTime) : static_cast<double>(time);
    file_ << (events_++ == 0 ? "\n" : ",\n") << "{\"name\":" << JsonString(FunctionName(fid) + nameSuffix)
          << ",\"cat\":" << JsonString(Category(fid)) << ",\"ph\":\"" << phase << "\",\"ts\":" << Fixed3(ts)
          << ",\"pid\":" << thread.process << ",\"tid\":" << thread.thread;
    if (phase == 'i') file_ << ",\"s\":\"t\"";
    file_ << rest << "}";
  }

  std::ostream& file_;
  const Trace& trace_;
  std::uint64_t events_ = 0;
};

}  // namespace

int FormatFlow(const std::string& path, std::ostream& out, std::ostream& err) {
  Trace trace;
  if (ReadTrace(path, &trace, err) != 0) return 1;
  for (const Thread& thread : trace.threads) FlowThread(out, trace, thread);
  out << trace.threads.size() << " thread" << (trace.threads.size() == 1 ? "" : "s")
      << (trace.timestamps ? "" : "; no timestamps were taken, so calls show no elapsed time") << "\n";
  return 0;
}

int FormatChrome(const std::string& path, const std::string& chromePath, std::ostream& out, std::ostream& err) {
  Trace trace;
  if (ReadTrace(path, &trace, err) != 0) return 1;
  std::ofstream file(chromePath, std::ios::binary | std::ios::trunc);
  if (!file) {
    err << "ERROR: " << chromePath << ": cannot be written\n";
    return 1;
  }
  file << "{\"traceEvents\":[";
  Timeline timeline(file, trace);
  for (const Thread& thread : trace.threads) timeline.thread(thread);
  file << "\n],\"displayTimeUnit\":\"ns\",\"otherData\":{\"source\":\"tarntrace\",\"dump\":" << JsonString(path)
       << ",\"clock\":"
       << (trace.timestamps ? "\"timestamps, in microseconds from the first record\""
                            : "\"no timestamps were taken: each record is one microsecond after the one before\"")
       << "}}\n";
  file.close();
  if (!file) {
    err << "ERROR: " << chromePath << ": writing failed\n";
    return 1;
  }
  out << "Wrote " << timeline.events() << " events of " << trace.threads.size() << " thread"
      << (trace.threads.size() == 1 ? "" : "s") << " to " << chromePath << "\n";
  return 0;
}

}  // namespace tarn::tools
