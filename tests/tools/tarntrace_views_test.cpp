// tarntrace format --flow and --chrome over dumps of traced runs: nesting per thread, calls cut by
// the trace's window, elapsed times, and a timeline that is valid JSON with every entry closed on
// its own thread, whatever bytes the data items hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarntrace_run.h"
#include "trace_support.h"
#include "osse/diag/ecf.h"
#include "osse/diag/tracepoints.h"
#include "tools/tarntrace/tarntrace_cli.h"

namespace {

using tarn::test::Tarntrace;
using tarn::test::ToolRun;
using tarn::test::TraceBlock;

constexpr std::uint32_t kOuter = ECF_FN_GenRegBin_GetNext;
constexpr std::uint32_t kInner = ECF_FN_ramboSync;
constexpr std::uint32_t kLeaf = ECF_FN_gtraceEnable;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- A strict JSON reader, enough to check the timeline ---------------------------------------

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;
  const Json* get(const std::string& name) const {
    for (const auto& m : members)
      if (m.first == name) return &m.second;
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}
  // The document, or false when it is not exactly one valid JSON value.
  bool read(Json* out) {
    if (!value(out, 0)) return false;
    space();
    return at_ == s_.size();
  }

 private:
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
  }
  bool literal(const char* word) {
    const std::string w(word);
    if (s_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool value(Json* out, int depth) {
    if (depth > 64) return false;
    space();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') return out->kind = Json::String, string(&out->text);
    if (c == 't') return out->kind = Json::Bool, literal("true");
    if (c == 'f') return out->kind = Json::Bool, literal("false");
    if (c == 'n') return out->kind = Json::Null, literal("null");
    return out->kind = Json::Number, number(&out->number);
  }
  bool object(Json* out, int depth) {
    out->kind = Json::Object;
    ++at_;
    space();
    if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
    for (;;) {
      space();
      std::string name;
      if (at_ >= s_.size() || s_[at_] != '"' || !string(&name)) return false;
      space();
      if (at_ >= s_.size() || s_[at_++] != ':') return false;
      Json member;
      if (!value(&member, depth + 1)) return false;
      out->members.emplace_back(std::move(name), std::move(member));
      space();
      if (at_ >= s_.size()) return false;
      if (s_[at_] == ',') {
        ++at_;
        continue;
      }
      return s_[at_++] == '}';
    }
  }
  bool array(Json* out, int depth) {
    out->kind = Json::Array;
    ++at_;
    space();
    if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
    for (;;) {
      Json item;
      if (!value(&item, depth + 1)) return false;
      out->items.push_back(std::move(item));
      space();
      if (at_ >= s_.size()) return false;
      if (s_[at_] == ',') {
        ++at_;
        continue;
      }
      return s_[at_++] == ']';
    }
  }
  bool string(std::string* out) {
    ++at_;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // control characters must be escaped
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      if (e == 'u') {
        if (at_ + 4 > s_.size()) return false;
        for (int k = 0; k < 4; ++k)
          if (!std::isxdigit(static_cast<unsigned char>(s_[at_ + k]))) return false;
        *out += "\\u" + s_.substr(at_, 4);  // kept escaped: the tests compare the escape itself
        at_ += 4;
      } else if (std::string("\"\\/bfnrt").find(e) != std::string::npos) {
        *out += e;
      } else {
        return false;
      }
    }
    return false;
  }
  bool number(double* out) {
    const std::size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    while (at_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[at_])) || s_[at_] == '.' ||
                               s_[at_] == 'e' || s_[at_] == 'E' || s_[at_] == '+' || s_[at_] == '-'))
      ++at_;
    if (at_ == start) return false;
    char* end = nullptr;
    const std::string text = s_.substr(start, at_ - start);
    *out = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
  }

  const std::string& s_;
  std::size_t at_ = 0;
};

// ---- Traced runs -----------------------------------------------------------------------------

void Leaf(const void* item, std::uint32_t length) {
  std::uint32_t rc = ECF_INVALID_PARAMETER;
  GTRACE_ENTRY(kLeaf);
  GTRACE_DATA(kLeaf, 10, GTRACE_ITEM_BYTES, length, item);
  GTRACE_ERROR(kLeaf, 20, &rc);
  GTRACE_EXIT(kLeaf, &rc);
}

void Inner(const void* item, std::uint32_t length) {
  std::uint32_t rc = 0;
  GTRACE_ENTRY(kInner);
  Leaf(item, length);
  GTRACE_EXIT(kInner, &rc);
}

void Outer(const void* item, std::uint32_t length) {
  std::uint32_t rc = 0;
  GTRACE_ENTRY(kOuter);
  Inner(item, length);
  Inner(item, length);
  GTRACE_EXIT(kOuter, &rc);
}

class TarntraceViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarntrace-views-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    gtraceDetach();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs body with tracing on (timestamps as asked) and saves the dump.
  template <typename Body>
  std::string Traced(bool timestamps, Body body) {
    TraceBlock block(GTRACE_TYPE_WRAP);
    if (timestamps) block.options().flags |= GTRACE_FLAG_TIMESTAMP;
    EXPECT_EQ(block.start(), 0u);
    body();
    const std::string path = Path("run.dump");
    EXPECT_EQ(tarn::tools::WriteTraceDump(path.c_str()), 0u);
    gtraceDetach();
    return path;
  }

  // The timeline of the dump, read back as JSON.
  Json Timeline(const std::string& dump) {
    const std::string out = Path("timeline.json");
    const ToolRun run = Tarntrace({"format", "--chrome", out, dump});
    EXPECT_EQ(run.status, 0) << run.err;
    std::ifstream file(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Json doc;
    EXPECT_TRUE(JsonReader(text).read(&doc)) << text.substr(0, 2000);
    return doc;
  }

  std::string dir_;
};

// Every "B" of a thread is closed by an "E" of the same thread, in nesting order, with times that
// never go back; returns the names entered, per thread.
std::map<std::string, std::vector<std::string>> CheckBalanced(const Json& doc) {
  std::map<std::string, std::vector<std::string>> entered;
  const Json* events = doc.get("traceEvents");
  EXPECT_TRUE(events != nullptr && events->kind == Json::Array);
  if (events == nullptr) return entered;
  std::map<std::string, std::vector<std::string>> open;
  std::map<std::string, double> lastTime;
  for (const Json& e : events->items) {
    const Json* ph = e.get("ph");
    const Json* name = e.get("name");
    const Json* pid = e.get("pid");
    const Json* tid = e.get("tid");
    const Json* ts = e.get("ts");
    EXPECT_TRUE(ph && name && pid && tid && ts && e.get("cat"));
    if (!(ph && name && pid && tid && ts)) continue;
    const std::string thread = std::to_string(pid->number) + "/" + std::to_string(tid->number);
    EXPECT_GE(ts->number, lastTime[thread]) << "time goes back on thread " << thread;
    lastTime[thread] = ts->number;
    if (ph->text == "B") {
      open[thread].push_back(name->text);
      entered[thread].push_back(name->text);
    } else if (ph->text == "E") {
      EXPECT_FALSE(open[thread].empty()) << "an E without its B on thread " << thread;
      if (open[thread].empty()) continue;
      EXPECT_EQ(open[thread].back(), name->text);
      open[thread].pop_back();
    } else {
      EXPECT_EQ(ph->text, "i");
    }
  }
  for (const auto& [thread, stack] : open) EXPECT_TRUE(stack.empty()) << stack.size() << " open on " << thread;
  return entered;
}

TEST_F(TarntraceViewsTest, FlowNestsTheCallsOfEachThreadWithTheirTimes) {
  const char item[] = "sixteen bytes!!";
  const std::string dump = Traced(true, [&] {
    std::thread a([&] { Outer(item, sizeof item); });
    a.join();
    std::thread b([&] { Inner(item, sizeof item); });
    b.join();
  });
  const ToolRun run = Tarntrace({"format", "--flow", dump});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Count(run.out, "Process 4242, thread "), 2u) << run.out;
  // Each thread comes whole, one after the other: the first thread's 2 + 2 x 6 records (entry,
  // exit, and two inner calls of an entry, an exit and the leaf's four), then the second's 6.
  EXPECT_NE(run.out.find(": 14 records\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(": 6 records\n"), std::string::npos) << run.out;
  EXPECT_LT(run.out.find(": 14 records"), run.out.find(": 6 records"));
  // Nesting: two spaces of indentation per level under the thread's own two.
  EXPECT_EQ(Count(run.out, "\n  -> OSS.GENREG GenRegBin::GetNext\n"), 1u) << run.out;
  EXPECT_EQ(Count(run.out, "\n    -> OSS.OSSE ramboSync\n"), 2u);
  EXPECT_EQ(Count(run.out, "\n      -> OSS.OSSE gtraceEnable\n"), 2u);
  EXPECT_EQ(Count(run.out, "\n        . data OSS.OSSE gtraceEnable probe 10: \"sixteen bytes!!\"\n"), 2u);
  EXPECT_EQ(Count(run.out, "\n        ! error OSS.OSSE gtraceEnable probe 20 rc ECF_INVALID_PARAMETER (0x9000000C)\n"), 2u);
  // The second thread's call starts at the outermost level.
  EXPECT_EQ(Count(run.out, "\n  -> OSS.OSSE ramboSync\n"), 1u);
  // Every exit carries the call's elapsed time.
  EXPECT_EQ(Count(run.out, "<- "), 7u);
  EXPECT_EQ(Count(run.out, " us\n"), 7u) << run.out;
  EXPECT_EQ(run.out.find("still open"), std::string::npos);
}

// A window of the trace cuts calls: exits whose entry came before it, entries whose exit never
// came, an exit that skips an inner exit that was not recorded. The flow says so and the
// timeline stays balanced.
TEST_F(TarntraceViewsTest, CallsCutByTheTracesWindowAreShownAndClosed) {
  const std::string dump = Traced(false, [] {
    std::uint32_t rc = 0;
    GTRACE_EXIT(kLeaf, &rc);   // entered before the trace began
    GTRACE_EXIT(kInner, &rc);  // likewise, one level further out
    GTRACE_ENTRY(kOuter);
    GTRACE_ENTRY(kInner);
    GTRACE_ENTRY(kLeaf);
    GTRACE_EXIT(kInner, &rc);  // the leaf's exit was not recorded
    GTRACE_ENTRY(kInner);      // still open at the end, inside the still open outer call
  });
  const ToolRun run = Tarntrace({"format", "--flow", dump});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\n  <- OSS.OSSE gtraceEnable rc 0  (entered before the trace began)\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n  <- OSS.OSSE ramboSync rc 0  (entered before the trace began)\n"), std::string::npos);
  EXPECT_NE(run.out.find("\n      <- OSS.OSSE gtraceEnable  (exit not recorded)\n    <- OSS.OSSE ramboSync rc 0\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("(still open at the end of the trace: GenRegBin::GetNext ramboSync)"), std::string::npos);
  EXPECT_NE(run.out.find("no timestamps were taken"), std::string::npos);
  EXPECT_EQ(run.out.find(" us\n"), std::string::npos);

  const Json doc = Timeline(dump);
  const auto entered = CheckBalanced(doc);
  ASSERT_EQ(entered.size(), 1u);
  EXPECT_EQ(entered.begin()->second,
            (std::vector<std::string> {"GenRegBin::GetNext", "ramboSync", "gtraceEnable", "ramboSync"}));
  const Json* other = doc.get("otherData");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other->get("clock"), nullptr);
  EXPECT_NE(other->get("clock")->text.find("no timestamps"), std::string::npos);
  // The two exits without entry are instant events.
  std::size_t instants = 0;
  for (const Json& e : doc.get("traceEvents")->items)
    if (e.get("ph")->text == "i") ++instants;
  EXPECT_EQ(instants, 2u);
}

TEST_F(TarntraceViewsTest, TimelineOfThreadsIsValidJsonWithBalancedCallsAndPointsAsInstants) {
  const char item[] = "sixteen bytes!!";
  const std::string dump = Traced(true, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&] {
        for (int k = 0; k < 20; ++k) Outer(item, sizeof item);
      });
    for (auto& t : threads) t.join();
  });
  const Json doc = Timeline(dump);
  const auto entered = CheckBalanced(doc);
  ASSERT_EQ(entered.size(), 3u);
  for (const auto& [thread, names] : entered) EXPECT_EQ(names.size(), 20u * 5) << thread;
  std::size_t data = 0;
  for (const Json& e : doc.get("traceEvents")->items) {
    if (e.get("ph")->text != "i") continue;
    const Json* args = e.get("args");
    ASSERT_NE(args, nullptr);
    ASSERT_NE(args->get("type"), nullptr);
    if (args->get("type")->text == "data") {
      ++data;
      ASSERT_NE(args->get("item1"), nullptr);
      EXPECT_EQ(args->get("item1")->text, "\"sixteen bytes!!\"");
      EXPECT_EQ(e.get("cat")->text, "OSS.OSSE");
    }
  }
  EXPECT_EQ(data, 3u * 20 * 2);
}

// Items are bytes of the traced program: quotes, backslashes, control characters, broken UTF-8
// and whole multi-byte letters all reach the JSON as a valid string, and the flow prints only
// what a terminal shows as text (anything else in hex).
TEST_F(TarntraceViewsTest, HostileItemsMakeValidJsonAndNoControlBytesInTheFlow) {
  const std::string items[] = {
      std::string("quote \" backslash \\ end"),
      std::string("tab\tnewline\nbell\a", 18),
      std::string("broken \xC3 utf-8 \xFF\xFE and overlong \xC0\xAF"),
      std::string("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\x9F"),
      std::string("nul\0inside", 10),
  };
  const std::string dump = Traced(true, [&] {
    for (const std::string& item : items) Leaf(item.data(), static_cast<std::uint32_t>(item.size()));
  });
  const Json doc = Timeline(dump);
  CheckBalanced(doc);
  std::vector<std::string> seen;
  for (const Json& e : doc.get("traceEvents")->items) {
    const Json* args = e.get("args");
    if (e.get("ph")->text == "i" && args != nullptr && args->get("type")->text == "data")
      seen.push_back(args->get("item1")->text);
  }
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], "\"quote \" backslash \\ end\"");  // unescaped by the reader
  EXPECT_EQ(seen[1].substr(0, 8), "74616209") << "control characters in hex";
  EXPECT_EQ(seen[2].substr(0, 8), "62726f6b") << "broken UTF-8 in hex";
  EXPECT_EQ(seen[3], "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\x9F\"") << "whole letters kept";
  EXPECT_EQ(seen[4].substr(0, 8), "6e756c00");

  const ToolRun run = Tarntrace({"format", "--flow", dump});
  ASSERT_EQ(run.status, 0) << run.err;
  for (char c : run.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

TEST_F(TarntraceViewsTest, RefusesWhatIsNotARingBufferDumpAndUnwritableOutput) {
  const std::string notADump = Path("not a dump");
  std::ofstream(notADump) << "just text";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::string dump = Traced(true, [] { Outer("x", 1); });
  const Case cases[] = {
      {"FlowOfGarbage", {"format", "--flow", notADump}},
      {"ChromeOfGarbage", {"format", "--chrome", Path("out.json"), notADump}},
      {"FlowOfMissing", {"format", "--flow", Path("missing")}},
      {"ChromeIntoAMissingDirectory", {"format", "--chrome", Path("no/such/dir/out.json"), dump}},
      {"ChromeIntoADirectory", {"format", "--chrome", dir_, dump}},
  };
  for (const Case& c : cases) {
    const ToolRun run = Tarntrace(c.args);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_NE(run.err.find("ERROR: "), std::string::npos) << c.name << ": " << run.err;
    EXPECT_TRUE(run.out.empty()) << c.name;
  }
}

}  // namespace
