// tarntrace on, off, status, dump, clear, destroy and collect against real processes: a child
// started with TARN_TRACE naming the block records into it; dump and format show its pid and
// function names; a mask by name narrows the records; a collector lets a child that laps a
// chunked buffer finish; two set-ups at once, destroy while a process is attached and a killed
// process leave a usable block.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "spawned_program.h"
#include "test_root.h"
#include "tarntrace_run.h"

namespace {

using tarn::test::Tarntrace;
using tarn::test::ToolRun;

// The value of a "Name : value" line of status.
std::string StatusLine(const std::string& status, const std::string& name) {
  // `name` becomes part of the pattern, so it must contain no regex metacharacters. The function
  // returns "" when the line is absent.
  const std::regex line(name + " *: ([^\n]*)");
  std::smatch match;
  return std::regex_search(status, match, line) ? match[1].str() : "";
}

// Per record of `tarntrace format`: process id and function line.
struct FormattedRecord {
  std::string process, function;
};

// A "Record " line starts a new entry, and the process and function lines that follow fill in the
// latest one. Lines before the first record are ignored. `substr(16)` drops the 16-character label
// prefix.
std::vector<FormattedRecord> Records(const std::string& formatted) {
  std::vector<FormattedRecord> records;
  std::istringstream lines(formatted);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Record ", 0) == 0) records.emplace_back();
    else if (!records.empty() && line.rfind("  process     : ", 0) == 0) records.back().process = line.substr(16);
    else if (!records.empty() && line.rfind("  function    : ", 0) == 0) records.back().function = line.substr(16);
  }
  return records;
}

class TarntraceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name with a blank, a quote, wildcard characters and a multi-byte character.
    ::setenv("TARN_TRACE", ("trace 'ctl' *?\xC3\xA9 " + std::to_string(::getpid())).c_str(), 1);
    dir_ = root_.path() + "/work";
    std::filesystem::create_directories(dir_);
    registry_ = dir_ + "/instances.txt";
    // Two varval entries give `tarngenreg dump` lines to parse, so its run produces registry trace
    // records.
    ASSERT_EQ(tarn::test::RunProgram({TARN_TARNGENREG_PATH, "set", registry_, "--type", "varval", "TARNINSTANCE", "tarn1"}), 0);
    ASSERT_EQ(tarn::test::RunProgram({TARN_TARNGENREG_PATH, "set", registry_, "--type", "varval", "TARNPATH", "/opt/tarn"}), 0);
  }
  void TearDown() override {
    // Status is ignored, since some tests have already destroyed the block or never set one up.
    Tarntrace({"destroy"});
    ::unsetenv("TARN_TRACE");
  }

  // Runs `tarngenreg dump` on the registry file in a process of its own; its pid.
  pid_t RegistryRun() {
    // The pid is read after the run has finished, so records can be matched to this one process.
    tarn::test::SpawnedProgram run({TARN_TARNGENREG_PATH, "dump", registry_});
    EXPECT_EQ(run.Finish(), 0) << run.output();
    return run.pid();
  }
  // Saves the block to a fixed file, overwriting any earlier dump, then parses the `format` output
  // of that file. On failure it still returns whatever records were parsed.
  std::vector<FormattedRecord> DumpAndFormat() {
    const std::string dump = dir_ + "/block.dump";
    const ToolRun saved = Tarntrace({"dump", dump});
    EXPECT_EQ(saved.status, 0) << saved.err;
    const ToolRun formatted = Tarntrace({"format", dump});
    EXPECT_EQ(formatted.status, 0) << formatted.err;
    return Records(formatted.out);
  }

  tarn::test::TempPlatformRoot root_;
  std::string dir_, registry_;
};

TEST_F(TarntraceControl, ChildRecordsShowItsPidAndTheRegistryFunctionNames) {
  const ToolRun on = Tarntrace({"on"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_NE(on.out.find("Tracing on"), std::string::npos);
  const pid_t child = RegistryRun();
  const auto records = DumpAndFormat();
  std::set<std::string> functions;
  for (const FormattedRecord& record : records) {
    // Every record must come from the child, so the tarntrace runs themselves record nothing into
    // the block.
    EXPECT_EQ(record.process, std::to_string(child));
    functions.insert(record.function);
  }
  EXPECT_GT(records.size(), 10u);
  // `functions` is a set, so a count of 1 means the function appeared at least once.
  EXPECT_EQ(functions.count("OSS GENREG GenRegText::GetNext (0x082A0029)"), 1u);
  EXPECT_EQ(functions.count("OSS GENREG GenRegVarVal::ParseLine (0x082A003E)"), 1u);
  // Without a mask the services library's own functions are there too.
  EXPECT_TRUE(std::any_of(functions.begin(), functions.end(),
                          [](const std::string& f) { return f.find(" GENREG ") == std::string::npos; }));
}

// Reading a dump while tracing is on records nothing into the block: the views and info detach
// from it at start as the control verbs do, so a second dump holds the same records.
TEST_F(TarntraceControl, ReadingADumpRecordsNothingIntoTheBlock) {
  ASSERT_EQ(Tarntrace({"on"}).status, 0);
  const pid_t child = RegistryRun();
  const auto before = DumpAndFormat();
  ASSERT_GT(before.size(), 10u);
  const std::string dump = dir_ + "/block.dump";
  // The dump written by the DumpAndFormat call just above is read four ways; `args[1]` in the
  // failure message tells the ways apart.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"format", dump}, {"format", "--flow", dump}, {"format", "--chrome", dir_ + "/block.json", dump},
           {"info", dump}}) {
    const ToolRun run = Tarntrace(args);
    EXPECT_EQ(run.status, 0) << args[1] << ": " << run.err;
  }
  const auto after = DumpAndFormat();
  // Unchanged size and pids mean none of the readers added records.
  EXPECT_EQ(after.size(), before.size());
  for (const FormattedRecord& record : after) EXPECT_EQ(record.process, std::to_string(child)) << record.function;
}

// What an administrator does to watch the registry engine of another process: trace on with the
// component's mask, one run, the dump, and the two views of it.
TEST_F(TarntraceControl, FlowAndTimelineOfARegistryRunMaskedToItsComponent) {
  const ToolRun on = Tarntrace({"on", "--mask", "OSS.GENREG"});
  ASSERT_EQ(on.status, 0) << on.err;
  const pid_t child = RegistryRun();
  // The dump path contains a blank, so the tool must not split it.
  const std::string dump = dir_ + "/genreg run.dump";
  ASSERT_EQ(Tarntrace({"dump", dump}).status, 0);

  const ToolRun flow = Tarntrace({"format", "--flow", dump});
  ASSERT_EQ(flow.status, 0) << flow.err;
  // `rfind(..., 0) == 0` checks that the flow view opens with this child's process header.
  EXPECT_EQ(flow.out.rfind("Process " + std::to_string(child) + ", thread ", 0), 0u) << flow.out;
  // The registry engine's calls, nested: the reader of the next record checks its functions
  // inside its own call.
  EXPECT_NE(flow.out.find("\n  -> OSS.GENREG GenRegText::GetNext\n    -> OSS.GENREG GenRegText::CheckFuncPtrs\n"),
            std::string::npos)
      << flow.out;
  EXPECT_NE(flow.out.find("<- OSS.GENREG GenRegText::GetNext rc "), std::string::npos);
  // Nothing but the component passed the mask.
  std::istringstream lines(flow.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Every call or return line must carry the component, so nothing outside the mask got through.
    if (line.find("-> ") != std::string::npos || line.find("<- ") != std::string::npos) {
      EXPECT_NE(line.find("OSS.GENREG "), std::string::npos) << line;
    }
  }

  const std::string json = dir_ + "/genreg run.json";
  const ToolRun chrome = Tarntrace({"format", "--chrome", json, dump});
  ASSERT_EQ(chrome.status, 0) << chrome.err;
  std::ifstream file(json);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("{\"traceEvents\":[", 0), 0u);
  EXPECT_NE(text.find("\"name\":\"GenRegText::GetNext\",\"cat\":\"OSS.GENREG\",\"ph\":\"B\""), std::string::npos);
  EXPECT_NE(text.find("\"pid\":" + std::to_string(child)), std::string::npos);
  std::size_t begins = 0, ends = 0;
  // Counts begin and end events separately. Equal counts mean every opened call was closed in the
  // timeline.
  for (std::size_t at = text.find("\"ph\":\"B\""); at != std::string::npos; at = text.find("\"ph\":\"B\"", at + 1)) ++begins;
  for (std::size_t at = text.find("\"ph\":\"E\""); at != std::string::npos; at = text.find("\"ph\":\"E\"", at + 1)) ++ends;
  EXPECT_GT(begins, 2u);
  EXPECT_EQ(begins, ends);
}

struct MaskCase {
  std::vector<std::string> names;
  const char* kept;  // every record's function line holds this; null: no record at all
};

TEST_F(TarntraceControl, MaskByNameNarrowsTheRecords) {
  // The cases cover a component, one function, two functions, and a component the registry run
  // never calls, which must leave no records.
  const MaskCase cases[] = {
      {{"OSS.GENREG"}, " GENREG "},
      {{"GenRegText::GetNext"}, "GenRegText::GetNext "},
      {{"GenRegText::GetNext", "GenRegVarVal::ParseLine"}, "GenReg"},
      {{"ADM"}, nullptr},
  };
  // The cases share one block, so these expectations need each `on` to start with no records held.
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.names.front());
    std::vector<std::string> args{"on", "--mask"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    const ToolRun on = Tarntrace(args);
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_NE(StatusLine(Tarntrace({"status"}).out, "Filters").find("mask"), std::string::npos);
    RegistryRun();
    const auto records = DumpAndFormat();
    // Records are absent exactly when the case expects none.
    EXPECT_EQ(records.empty(), c.kept == nullptr);
    std::set<std::string> functions;
    for (const FormattedRecord& record : records) {
      EXPECT_NE(record.function.find(c.kept), std::string::npos) << record.function;
      functions.insert(record.function);
    }
    // With two names given, both functions must appear.
    if (c.names.size() == 2) {
      EXPECT_EQ(functions.size(), 2u);
    }
  }
}

TEST_F(TarntraceControl, UnknownMaskNamesAreListedAndNothingIsSetUp) {
  // "OSS" is the only name accepted, and "--mask" may be repeated.
  const ToolRun on = Tarntrace({"on", "--mask", "OSS", "No::Such", "OSS.NOPE", "--mask", "XYZ.GENREG", "GENREG"});
  EXPECT_EQ(on.status, 2);
  // Every bad name is quoted in the error.
  for (const char* unknown : {"'No::Such'", "'OSS.NOPE'", "'XYZ.GENREG'", "'GENREG'"})
    EXPECT_NE(on.err.find(unknown), std::string::npos) << unknown << " in " << on.err;
  EXPECT_EQ(on.err.find("'OSS'"), std::string::npos) << on.err;
  // Status 1 means no block exists, so one bad name prevents any set-up.
  EXPECT_EQ(Tarntrace({"status"}).status, 1);
}

TEST_F(TarntraceControl, WrongUsageIsStatusTwoAndHelpIsStatusZero) {
  // These sizes are refused, while 512K, 2M and 4M are accepted elsewhere in these tests. The list
  // also covers conflicting modes, a bad or zero pid, missing operands and stray words.
  const std::vector<std::vector<std::string>> wrong = {
      {"on", "--size", "3M"},       {"on", "--size", "64K"},     {"on", "--size", "2G"},
      {"on", "--size", "1X"},       {"on", "--size", ""},        {"on", "--timing"},
      {"on", "--profile", "--coverage"}, {"on", "--chunked", "--profile"}, {"on", "--pid", "abc"},
      {"on", "--pid", "0"},         {"on", "--mask"},            {"on", "extra"},
      {"off", "x"},                 {"status", "x"},             {"dump"},
      {"dump", "a", "b"},           {"collect"},                 {"clear", "--now"},
  };
  for (const auto& args : wrong) {
    const ToolRun run = Tarntrace(args);
    // Each wrong usage gives status 2 and the usage line of its own verb.
    EXPECT_EQ(run.status, 2) << args.front() << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_NE(run.err.find("usage: tarntrace " + args.front()), std::string::npos) << run.err;
  }
  // `--help` gives status 0 for every verb, with the usage line first on out.
  for (const char* verb : {"on", "off", "status", "dump", "clear", "destroy", "collect"}) {
    const ToolRun help = Tarntrace({verb, "--help"});
    EXPECT_EQ(help.status, 0) << verb;
    EXPECT_EQ(help.out.rfind(std::string("usage: tarntrace ") + verb, 0), 0u) << help.out;
  }
}

// With no block set up, every verb fails with status 1, names the block from TARN_TRACE, and a
// failed dump or collect leaves no file behind.
TEST_F(TarntraceControl, VerbsWithoutABlockFailNamingIt) {
  const std::string dump = dir_ + "/none.dump";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"off"}, {"status"}, {"dump", dump}, {"clear"}, {"destroy"}, {"collect", dump}}) {
    const ToolRun run = Tarntrace(args);
    EXPECT_EQ(run.status, 1) << args.front();
    EXPECT_NE(run.err.find(std::getenv("TARN_TRACE")), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no such block"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dump));
}

TEST_F(TarntraceControl, OffClearStatusAndDestroy) {
  // 512K is shown as 524288 bytes, and a fresh block holds 0 records.
  ASSERT_EQ(Tarntrace({"on", "--size", "512K"}).status, 0);
  std::string status = Tarntrace({"status"}).out;
  EXPECT_EQ(StatusLine(status, "Recording"), "on");
  EXPECT_EQ(StatusLine(status, "Buffer size"), "524288 bytes (512K)");
  EXPECT_EQ(StatusLine(status, "Records held"), "0");
  // A child run with 10 adds at least 20 records, one entry and one exit per call.
  EXPECT_EQ(tarn::test::RunProgram({TARN_TRACECONTROL_CHILD, "10"}), 0);
  status = Tarntrace({"status"}).out;
  const std::string held = StatusLine(status, "Records held");
  EXPECT_GE(std::stoul(held), 20u);

  // Off: a run records nothing more.
  ASSERT_EQ(Tarntrace({"off"}).status, 0);
  EXPECT_EQ(StatusLine(Tarntrace({"status"}).out, "Recording"), "off");
  EXPECT_EQ(tarn::test::RunProgram({TARN_TRACECONTROL_CHILD, "10"}), 0);
  // After `off`, the held count stays exactly at its earlier value.
  EXPECT_EQ(StatusLine(Tarntrace({"status"}).out, "Records held"), held);

  // Clear: the records fall out of the buffer and of a dump.
  ASSERT_EQ(Tarntrace({"clear"}).status, 0);
  EXPECT_EQ(StatusLine(Tarntrace({"status"}).out, "Records held"), "0");
  EXPECT_TRUE(DumpAndFormat().empty());

  // Destroy: gone for status and for a process that starts afterwards.
  const ToolRun destroyed = Tarntrace({"destroy"});
  ASSERT_EQ(destroyed.status, 0) << destroyed.err;
  // No process is attached here, so destroy reports no mappings.
  EXPECT_EQ(destroyed.out.find("Still mapped"), std::string::npos) << destroyed.out;
  EXPECT_EQ(Tarntrace({"status"}).status, 1);
  // After destroy the child cannot attach, and this test expects it to exit with status 3.
  EXPECT_EQ(tarn::test::RunProgram({TARN_TRACECONTROL_CHILD, "1"}), 3);
}

TEST_F(TarntraceControl, ProcessFilterKeepsOnlyThatProcess) {
  ASSERT_EQ(Tarntrace({"on"}).status, 0);
  // `--wait` keeps the child attached after it prints "attached", so the block can be set up again
  // around it.
  tarn::test::SpawnedProgram kept({TARN_TRACECONTROL_CHILD, "4", "--wait"});
  ASSERT_EQ(kept.ReadLine(), "attached");
  // Set up again in place with a filter on that process, which stays attached.
  ASSERT_EQ(Tarntrace({"on", "--pid", std::to_string(kept.pid())}).status, 0);
  EXPECT_EQ(StatusLine(Tarntrace({"status"}).out, "Filters"), "process " + std::to_string(kept.pid()));
  // A second child that is not the filtered process must add nothing.
  EXPECT_EQ(tarn::test::RunProgram({TARN_TRACECONTROL_CHILD, "4"}), 0);
  ASSERT_EQ(kept.Finish(), 0);
  const auto records = DumpAndFormat();
  // 8 records are 4 calls times an entry and an exit, all from the kept child.
  EXPECT_EQ(records.size(), 8u);
  for (const FormattedRecord& record : records) EXPECT_EQ(record.process, std::to_string(kept.pid()));
}

TEST_F(TarntraceControl, CollectorLetsAChildThatLapsAChunkedBufferFinish) {
  const ToolRun on = Tarntrace({"on", "--chunked", "--size", "512K"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_NE(on.out.find("A collector must run"), std::string::npos);
  const std::string stream = dir_ + "/stream.dump";
  // The collector starts before the child, so it is draining chunks while the child writes.
  tarn::test::SpawnedProgram collector({TARN_TARNTRACE_PATH, "collect", stream});
  // 20000 entries and exits take 40000 slots: almost five laps of 8192 slots.
  tarn::test::SpawnedProgram child({TARN_TRACECONTROL_CHILD, "20000"});
  ASSERT_EQ(child.Finish(), 0) << child.output();
  EXPECT_EQ(StatusLine(Tarntrace({"status"}).out, "Collector"), std::to_string(collector.pid()));
  // The collector is waited for only after `off`, which is what lets it finish.
  ASSERT_EQ(Tarntrace({"off"}).status, 0);
  ASSERT_EQ(collector.Finish(), 0) << collector.output();
  EXPECT_NE(collector.output().find("Collected"), std::string::npos);

  const ToolRun formatted = Tarntrace({"format", stream});
  ASSERT_EQ(formatted.status, 0) << formatted.err;
  const auto records = Records(formatted.out);
  std::size_t ours = 0;
  for (const FormattedRecord& record : records)
    ours += record.process == std::to_string(child.pid()) &&
            record.function == "OSS GENREG GenRegBin::GetNext (0x082A0020)";
  // 40000 matches the slots counted above, so no lap lost a record.
  EXPECT_EQ(ours, 40000u);  // every record kept, none overwritten before it was saved
  EXPECT_EQ(StatusLine(Tarntrace({"status"}).out, "Collector"), "none");
}

TEST_F(TarntraceControl, CollectRefusesABufferThatIsNotChunked) {
  // Collect is refused on a plain buffer, where clear still works. Then `on --chunked` sets up in
  // place, and there clear is refused instead.
  ASSERT_EQ(Tarntrace({"on"}).status, 0);
  const ToolRun run = Tarntrace({"collect", dir_ + "/x.dump"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("not a chunked buffer"), std::string::npos) << run.err;
  EXPECT_EQ(Tarntrace({"clear"}).status, 0);
  ASSERT_EQ(Tarntrace({"on", "--chunked"}).status, 0);
  const ToolRun clear = Tarntrace({"clear"});
  EXPECT_EQ(clear.status, 1);
  EXPECT_NE(clear.err.find("ECF_NOT_SUPPORTED"), std::string::npos) << clear.err;
}

TEST_F(TarntraceControl, TwoSetUpsAtOnceLeaveOneUsableBlock) {
  // Two set-ups race each round. At least one must succeed, the loser must say that another is
  // setting up, and the block must end ready and usable. It is destroyed before the next round.
  for (int round = 0; round < 3; ++round) {
    tarn::test::SpawnedProgram first({TARN_TARNTRACE_PATH, "on"});
    tarn::test::SpawnedProgram second({TARN_TARNTRACE_PATH, "on", "--errors-only"});
    const int a = first.Finish(), b = second.Finish();
    EXPECT_TRUE(a == 0 || b == 0) << first.output() << second.output();
    for (const auto* run : {&first, &second}) {
      if (run->output().find("ERROR") != std::string::npos) {
        EXPECT_NE(run->output().find("is setting it up now"), std::string::npos) << run->output();
      }
    }
    const std::string status = Tarntrace({"status"}).out;
    // The State value must begin with "ready".
    EXPECT_EQ(StatusLine(status, "State").rfind("ready", 0), 0u) << status;
    EXPECT_EQ(tarn::test::RunProgram({TARN_TRACECONTROL_CHILD, "1"}), 0);
    ASSERT_EQ(Tarntrace({"destroy"}).status, 0);
  }
}

TEST_F(TarntraceControl, DestroyWhileAttachedThenOnAgainReusesTheSegment) {
  ASSERT_EQ(Tarntrace({"on"}).status, 0);
  tarn::test::SpawnedProgram attached({TARN_TRACECONTROL_CHILD, "7", "--wait"});
  ASSERT_EQ(attached.ReadLine(), "attached");
  EXPECT_EQ(StatusLine(Tarntrace({"status"}).out, "Attached"), std::to_string(attached.pid()));

  const ToolRun destroyed = Tarntrace({"destroy"});
  ASSERT_EQ(destroyed.status, 0);
  // Destroy still succeeds, and lists the one process that keeps the segment mapped.
  EXPECT_NE(destroyed.out.find("Still mapped by 1 process(es): " + std::to_string(attached.pid())),
            std::string::npos)
      << destroyed.out;
  const ToolRun status = Tarntrace({"status"});
  // The block remains visible to status as destroyed, but it can no longer be dumped.
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(StatusLine(status.out, "State").find("destroyed"), std::string::npos) << status.out;
  EXPECT_NE(Tarntrace({"dump", dir_ + "/x.dump"}).status, 0);

  // Set up again while the process still maps the old segment: it traces into the new set-up.
  ASSERT_EQ(Tarntrace({"on"}).status, 0);
  ASSERT_EQ(attached.Finish(), 0);
  std::size_t fromIt = 0;
  for (const FormattedRecord& record : DumpAndFormat())
    fromIt += record.process == std::to_string(attached.pid()) &&
              record.function == "OSS GENREG GenRegBin::GetNext (0x082A0020)";
  // 14 is 7 calls times an entry and an exit, made after the new `on`, from the child that stayed
  // attached through destroy.
  EXPECT_EQ(fromIt, 14u);
}

TEST_F(TarntraceControl, ALargerSetUpReplacesTheSegmentUnlessAProcessMapsIt) {
  ASSERT_EQ(Tarntrace({"on"}).status, 0);
  // With nothing attached, a larger size replaces the segment.
  const ToolRun larger = Tarntrace({"on", "--size", "2M"});
  ASSERT_EQ(larger.status, 0) << larger.err;
  EXPECT_EQ(StatusLine(Tarntrace({"status"}).out, "Buffer size"), "2097152 bytes (2M)");
  tarn::test::SpawnedProgram attached({TARN_TRACECONTROL_CHILD, "0", "--wait"});
  ASSERT_EQ(attached.ReadLine(), "attached");
  // While a process maps the 2M segment, a 4M set-up is refused.
  const ToolRun refused = Tarntrace({"on", "--size", "4M"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the existing segment holds"), std::string::npos) << refused.err;
  // Smaller fits the segment the process maps; the coverage area takes 8M by default.
  EXPECT_EQ(Tarntrace({"on", "--size", "512K"}).status, 0);
  EXPECT_EQ(StatusLine(Tarntrace({"status"}).out, "Buffer size"), "524288 bytes (512K)");
  ASSERT_EQ(attached.Finish(), 0);
  const ToolRun coverage = Tarntrace({"on", "--coverage"});
  ASSERT_EQ(coverage.status, 0) << coverage.err;
  const std::string status = Tarntrace({"status"}).out;
  EXPECT_EQ(StatusLine(status, "Mode"), "coverage");
  // Coverage mode takes 8M when no size is given.
  EXPECT_EQ(StatusLine(status, "Buffer size"), "8388608 bytes (8M)");
}

TEST_F(TarntraceControl, KilledProcessLeavesAUsableBlock) {
  ASSERT_EQ(Tarntrace({"on"}).status, 0);
  tarn::test::SpawnedProgram victim({TARN_TRACECONTROL_CHILD, "3", "--wait"});
  ASSERT_EQ(victim.ReadLine(), "attached");
  // Kill reports 128 plus the signal number, the shell's convention.
  EXPECT_EQ(victim.Kill(), 128 + SIGKILL);
  // The killed process no longer counts as attached.
  EXPECT_EQ(StatusLine(Tarntrace({"status"}).out, "Attached"), "none");
  const pid_t next = RegistryRun();
  const auto records = DumpAndFormat();
  ASSERT_FALSE(records.empty());
  // Records from the next run all belong to it; the killed process left none behind that break the
  // block.
  for (const FormattedRecord& record : records) EXPECT_EQ(record.process, std::to_string(next));
}

}  // namespace
