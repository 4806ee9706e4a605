// The profile and coverage modes of the trace facility: the profile table's probing, claims and
// misses, timing with the per-thread call stacks (recursion, forgotten exits, the 512-frame
// limit), profile dumps read back; the coverage area's layout, nodes per function and type,
// probes sharing a bucket, bit counts of exit values, busy latches, a full area, clear, damaged
// areas; both modes under several threads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "osse/diag/ecf.h"
#include "osse/diag/trace.h"
#include "osse/diag/tracecoverage.h"
#include "osse/diag/tracemodes.h"
#include "osse/diag/traceprofile.h"
#include "osse/sys/latch.h"
#include "coverage_block.h"
#include "test_root.h"
#include "trace_support.h"

namespace {

using tarn::test::CoverageBlock;
using tarn::test::TraceBlock;

// Size in bytes of every profile table made here; at 16 bytes per entry (the record length the
// dump reader checks) it holds 0x80000 / 16 = 32768 entries, the kEntries that probing and
// scanning use.
constexpr std::uint32_t kProfileSize = 0x80000;
constexpr std::uint32_t kEntries = kProfileSize / 16;

// Detaching in both SetUp and TearDown means no block from an earlier test is still attached when
// a test's first point is made, and none stays attached while the fixture's blocks are destroyed
// after TearDown.
class Modes : public ::testing::Test {
 protected:
  void SetUp() override { gtraceDetach(); }
  void TearDown() override { gtraceDetach(); }
  tarn::test::TempPlatformRoot root_;
};

// ---------------------------------------------------------------------------------------------
// Profile mode.

class Profile : public Modes {
 protected:
  // A profile block with the given option flags, attached and enabled.
  void start(std::uint32_t flags) {
    // Each call replaces block_ and destroys the previous block, so tests that call start in a
    // loop detach at the end of every round before the next block takes its place.
    block_ = std::make_unique<TraceBlock>(GTRACE_TYPE_PROFILE, kProfileSize);
    block_->options().flags = flags;
    // This ASSERT only returns from start itself; the calling test goes on after a failed start
    // and fails on its own checks.
    ASSERT_EQ(block_->start(), 0u);
  }
  // The profile table is the block's ring read as kEntries entries; tests also write into it
  // directly to stage collisions before a point is made.
  GTraceProfileEntry* table() { return reinterpret_cast<GTraceProfileEntry*>(block_->ring()); }
  // The entry of f, wherever its probes put it; null when it has none.
  const GTraceProfileEntry* find(std::uint32_t f) {
    // Walks the same GTRACE_PROFILE_PROBES slots in the same order as probing and stops at the
    // first slot holding f; a free slot does not end the walk, so an entry staged behind a free
    // slot is still found.
    for (std::uint32_t k = 0; k < GTRACE_PROFILE_PROBES; ++k) {
      const GTraceProfileEntry& e = table()[gtraceProfileProbe(f, kEntries, k)];
      if (e.functionId == f) return &e;
    }
    return nullptr;
  }
  std::uint32_t calls(std::uint32_t f) {
    const GTraceProfileEntry* e = find(f);
    // A function without an entry reads as 0 calls, so a dropped point and a missing entry look
    // the same to the tests.
    return e == nullptr ? 0 : e->calls;
  }
  std::uint64_t elapsed(std::uint32_t f) {
    const GTraceProfileEntry* e = find(f);
    // As with calls, a function without an entry reads as no time at all.
    return e == nullptr ? 0 : e->elapsed;
  }
  std::uint32_t usedEntries() {
    std::uint32_t used = 0;
    // A slot counts as used when its functionId is non-zero, so an id of 0 could not be told apart
    // from a free slot.
    for (std::uint32_t i = 0; i < kEntries; ++i) used += table()[i].functionId != 0;
    return used;
  }
  // Every point from these helpers carries the same first argument 7 and zero data; leave passes
  // its return code by address, as _gtraceExit takes it.
  static void enter(std::uint32_t f) { _gtraceEntry(7, 0, f, 0, 1000000); }
  static void leave(std::uint32_t f, std::uint32_t rc = 0) { _gtraceExit(7, 0, f, &rc, 0, 0); }
  // Waits until the performance counter has moved on, so that the next point's timestamp is
  // above every one taken so far.
  static void tick() {
    // Spins on the tick counter until it changes, so the point made next has a strictly later
    // timestamp and a frame closed by it gets elapsed time above zero.
    const std::uint64_t now = OSSTick::now().ticks();
    while (OSSTick::now().ticks() == now) {
    }
  }
  // True when the calling thread's stack has room for k + 1 more frames: k filler frames and a
  // marker whose exit then adds time. The fillers' first exit cuts the stack back as it was.
  bool roomFor(std::uint32_t k) {
    // Filler and marker ids lie outside every range the profile tests use for their own functions,
    // so these probe points never share an entry with a tested function.
    constexpr std::uint32_t kFiller = 0x30000000, kMarker = 0x3FFF0001;
    // Each filler entry pushes one frame while the stack has room; once it is full further fillers
    // are only counted.
    for (std::uint32_t i = 0; i < k; ++i) enter(kFiller + i + 1);
    // The marker's time is compared before and after instead of against zero, because it keeps the
    // time of earlier roomFor calls.
    const std::uint64_t before = elapsed(kMarker);
    enter(kMarker);
    tick();
    leave(kMarker);
    // Time is added only when the marker's exit finds the marker's frame, which exists only if the
    // entry could push it, that is if current depth + k < GTRACE_PROFILE_STACK_FRAMES.
    const bool pushed = elapsed(kMarker) != before;
    // One exit of the first filler drops it and every filler above it, since an exit drops the
    // frames above its own, so the stack is back at the depth roomFor started with.
    if (k != 0) leave(kFiller + 1);
    return pushed;
  }
  // The calling thread's stack holds exactly `depth` frames.
  bool depthIs(std::uint32_t depth) {
    // roomFor(L - d - 1) needs L - d free frames, so it holds only when depth <= d; roomFor(L - d)
    // needs one more, so its failure means depth >= d. With L = 512 and d = 1: 511 free frames are
    // there but 512 are not. For d == L the subtraction would wrap, so the first check is skipped
    // there.
    const bool fits = depth == GTRACE_PROFILE_STACK_FRAMES || roomFor(GTRACE_PROFILE_STACK_FRAMES - depth - 1);
    // Both calls leave the stack as they found it, so depthIs can be asked more than once in a
    // row.
    return fits && !roomFor(GTRACE_PROFILE_STACK_FRAMES - depth);
  }

  std::unique_ptr<TraceBlock> block_;
};

// Each case runs initialize on a fresh block without starting it, so enabled must still read 0
// afterwards.
TEST_F(Profile, InitialisationZeroesTheTableAndSetsTheModeFlags) {
  struct Case {
    const char* name;
    std::uint32_t flags, expected;
  } cases[] = {
      {"counts only", 0, GTRACE_FLAG_PROFILE},
      {"timing takes timestamps", GTRACE_FLAG_PROFILE_TIMING,
       GTRACE_FLAG_PROFILE | GTRACE_FLAG_PROFILE_TIMING | GTRACE_FLAG_TIMESTAMP},
      {"filter flags kept", GTRACE_FLAG_BITMAPS | GTRACE_FLAG_CALLBACK,
       GTRACE_FLAG_PROFILE | GTRACE_FLAG_BITMAPS | GTRACE_FLAG_CALLBACK},
  };
  for (const Case& c : cases) {
    // The block's memory starts out non-zero, so the check below proves initialize wrote every
    // byte of the table.
    TraceBlock block(GTRACE_TYPE_PROFILE, kProfileSize);  // filled with 0x5A
    block.options().flags = c.flags;
    ASSERT_EQ(block.initialize(), 0u) << c.name;
    const GTCB* g = block.gtcb();
    EXPECT_EQ(g->initialized, 1u) << c.name;
    EXPECT_EQ(g->enabled, 0u) << c.name;
    EXPECT_EQ(g->stopCounter, 0u) << c.name;
    EXPECT_EQ(g->reserved, 0u) << c.name;
    // The profile flag is always added, the timing flag also brings the timestamp flag, and filter
    // flags pass through unchanged.
    EXPECT_EQ(g->options.flags, c.expected) << c.name;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.ring());
    EXPECT_TRUE(std::all_of(bytes, bytes + kProfileSize, [](std::uint8_t b) { return b == 0; })) << c.name;
  }
  // A null block and null options are refused with ECF_INVALID_PARAMETER.
  EXPECT_EQ(gtraceProfileInitialize(nullptr, nullptr), ECF_INVALID_PARAMETER);
}

// The sizes run from 1, where every probe must be slot 0, up to 0x4000000, and the ids include 0
// and 0xFFFFFFFF, where a product or sum in the slot arithmetic could overflow.
TEST_F(Profile, HomeSlotsStayInsideTheTable) {
  for (std::uint32_t entries : {1u, 7u, 32768u, 0x4000000u})
    for (std::uint32_t f : {0u, 1u, 988927u, 0x082A0020u, 0xFFFFFFFFu, 0x9E3779B9u})
      for (std::uint32_t k = 0; k < GTRACE_PROFILE_PROBES; ++k)
        EXPECT_LT(gtraceProfileProbe(f, entries, k), entries) << f << " in " << entries << ", probe " << k;
  // The golden-ratio home slot and the step f mod 988927.
  EXPECT_EQ(gtraceProfileHome(1, 1000), 618u);
  // Id 1 has step 1 mod 988927 = 1, so probe 3 lies three slots past its home: 618 + 3 = 621.
  EXPECT_EQ(gtraceProfileProbe(1, 1000, 3), 621u);
  // 988928 mod 988927 = 1 as well, so probe 2 is home + 2, wrapped at kEntries.
  EXPECT_EQ(gtraceProfileProbe(988928, kEntries, 2), (gtraceProfileHome(988928, kEntries) + 2) % kEntries);
}

TEST_F(Profile, ProbingFindsClaimsAndGivesUp) {
  constexpr std::uint32_t f = 0x082A0020, other = 0x0C000001;
  std::set<std::uint32_t> slots;
  for (std::uint32_t k = 0; k < GTRACE_PROFILE_PROBES; ++k) slots.insert(gtraceProfileProbe(f, kEntries, k));
  // The cases below need ten distinct slots, so that staging probes 0 .. taken - 1 blocks exactly
  // those probes and no later one.
  ASSERT_EQ(slots.size(), GTRACE_PROFILE_PROBES);  // ten different slots for f
  struct Case {
    const char* name;
    std::uint32_t taken;       // probes 0 .. taken - 1 hold other functions
    std::uint32_t fAtProbe;    // f already there (probe number), or GTRACE_PROFILE_PROBES
    int landsAt;               // probe f is counted in, -1: not counted
  } cases[] = {
      {"home slot free", 0, GTRACE_PROFILE_PROBES, 0},
      {"home slot taken", 1, GTRACE_PROFILE_PROBES, 1},
      {"nine collisions", 9, GTRACE_PROFILE_PROBES, 9},
      {"all ten taken", 10, GTRACE_PROFILE_PROBES, -1},
      {"found behind two others", 2, 2, 2},
      {"found before a free slot", 0, 4, -2},  // free home slot, f at probe 4: a new entry at 0
  };
  for (const Case& c : cases) {
    start(0);
    // Entries are brace-initialised as calls, functionId, then the third field; each blocker gets
    // its own id other + k and 3 calls, so any change to a blocker shows in the check at the end.
    for (std::uint32_t k = 0; k < c.taken; ++k) table()[gtraceProfileProbe(f, kEntries, k)] = {3, other + k, 0};
    // f is staged with 5 calls, so an entry that was found reads 6 after the one entry point
    // below.
    if (c.fAtProbe < GTRACE_PROFILE_PROBES) table()[gtraceProfileProbe(f, kEntries, c.fAtProbe)] = {5, f, 0};
    enter(f);
    if (c.landsAt == -1) {
      // With all ten probe slots held by other functions the point is dropped and stopCounter goes
      // up by one.
      EXPECT_EQ(block_->gtcb()->stopCounter, 1u) << c.name;
      EXPECT_EQ(find(f), nullptr) << c.name;
    } else if (c.landsAt == -2) {
      // The first free slot on the way is claimed: the probes stop at it.
      EXPECT_EQ(table()[gtraceProfileProbe(f, kEntries, 0)].functionId, f) << c.name;
      EXPECT_EQ(table()[gtraceProfileProbe(f, kEntries, 0)].calls, 1u) << c.name;
      // The staged entry at probe 4 keeps its 5 calls, so f now has two entries; find() returns
      // the one at probe 0.
      EXPECT_EQ(table()[gtraceProfileProbe(f, kEntries, 4)].calls, 5u) << c.name;
    } else {
      const GTraceProfileEntry& e = table()[gtraceProfileProbe(f, kEntries, c.landsAt)];
      EXPECT_EQ(e.functionId, f) << c.name;
      // 5 + 1 = 6 when f was found in its staged slot, 1 when the point claimed a free one.
      EXPECT_EQ(e.calls, c.fAtProbe < GTRACE_PROFILE_PROBES ? 6u : 1u) << c.name;
      EXPECT_EQ(block_->gtcb()->stopCounter, 0u) << c.name;
    }
    for (std::uint32_t k = 0; k < c.taken; ++k)
      EXPECT_EQ(table()[gtraceProfileProbe(f, kEntries, k)].calls, 3u) << c.name << ": others untouched";
    // Detaching before the next start means nothing is attached when block_ is replaced.
    gtraceDetach();
  }
}

TEST_F(Profile, EntriesAreCountedAndOtherKindsDropped) {
  start(0);
  constexpr std::uint32_t f = 0x082A0020, g = 0x082A0021;
  // A non-zero return code makes no difference: an exit is not counted in profile mode.
  std::uint32_t rc = 0x9000000C;
  for (int i = 0; i < 5; ++i) enter(f);
  enter(g);
  _gtraceExit(7, 0, f, &rc, 0, 0);
  _gtraceError(7, 0, f, 10, 4, 0, 0);
  _gtraceVar(7, 0, 0x082A0022, 20, 3, 1, 1u, 4u, reinterpret_cast<void*>(uintptr_t{9}));
  _gtraceMarker(7, 0, 0x082A0023, 30, 3);
  // Only entry points count; the exit, error, var and marker points above add no calls.
  EXPECT_EQ(calls(f), 5u);
  EXPECT_EQ(calls(g), 1u);
  // Only f and g hold entries, so the var and marker points, made with ids of their own, claimed
  // no slot.
  EXPECT_EQ(usedEntries(), 2u);
  EXPECT_EQ(elapsed(f), 0u);  // no timing asked
}

// Each case builds its own block so the options of one case never reach the next.
TEST_F(Profile, FilterDecidesWhatIsCounted) {
  constexpr std::uint32_t f = 0x082A0020;  // product 1, component 5, sub-field 2, function 32
  struct Case {
    const char* name;
    std::uint32_t flags;
    bool allowFunction;
    std::uint32_t expected;
  } cases[] = {
      {"bitmaps select f", GTRACE_FLAG_BITMAPS, true, 1},
      {"bitmaps leave f out", GTRACE_FLAG_BITMAPS, false, 0},
      {"errors only: an entry is no error", GTRACE_FLAG_ERRORS_ONLY | GTRACE_FLAG_FILTERED_8, true, 0},
      {"process filter without a match", GTRACE_FLAG_PROCESS_THREAD, true, 0},
  };
  for (const Case& c : cases) {
    block_ = std::make_unique<TraceBlock>(GTRACE_TYPE_PROFILE, kProfileSize);
    GTraceOptions& o = block_->options();
    o.flags = c.flags;
    // Each bitmap sets only the bits of f's fields from the comment above, counting from the low
    // bit of byte 0: product bit 1, type bits 1 and 2, component bit 5, sub-field bit 2.
    o.productBitmap[0] = 0x02;
    o.typeBitmap[0] = 0x06;
    o.componentBitmap[0] = 0x20;
    // Byte 4, bit 0 is function bit 32. This byte is the only difference between the first two
    // cases, so the function bitmap alone decides whether f is counted.
    o.functionBitmap[4] = c.allowFunction ? 0x01 : 0;
    o.subfieldBitmap[0] = 0x04;
    ASSERT_EQ(block_->start(), 0u) << c.name;
    enter(f);
    EXPECT_EQ(calls(f), c.expected) << c.name;
    gtraceDetach();
  }
}

// The expected depths follow how an exit treats the stack: it finds the lowest frame of its
// function, drops that frame and every frame above it, and adds time only to its own function;
// with no frame of its function it changes nothing.
TEST_F(Profile, TimingFollowsTheStack) {
  constexpr std::uint32_t f = 0x082A0040, g = 0x082A0041, h = 0x082A0042;
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::uint32_t>> script;  // (entry?, function)
    std::uint32_t depth;                                // frames left on the stack
    std::vector<std::uint32_t> timed, untimed;          // functions with and without time
  } cases[] = {
      {"entry and exit", {{true, f}, {false, f}}, 0, {f}, {}},
      {"exit of a function not on the stack", {{true, g}, {false, f}}, 1, {}, {f, g}},
      {"recursion closed by one exit", {{true, f}, {true, f}, {false, f}}, 0, {f}, {}},
      {"exit drops frames of forgotten exits", {{true, f}, {true, g}, {true, h}, {false, f}, {false, g}}, 0, {f},
       {g, h}},
      {"inner exit keeps the outer frame", {{true, f}, {true, g}, {false, g}}, 1, {g}, {f}},
  };
  for (const Case& c : cases) {
    start(GTRACE_FLAG_PROFILE_TIMING);
    for (const auto& [isEntry, fn] : c.script) {
      // A tick before every point means each frame closed by an exit spans at least one tick
      // change, so timed functions show elapsed time above zero.
      tick();
      if (isEntry) enter(fn);
      else leave(fn);
    }
    for (std::uint32_t fn : c.timed) EXPECT_GT(elapsed(fn), 0u) << c.name << std::hex << ": 0x" << fn;
    for (std::uint32_t fn : c.untimed) EXPECT_EQ(elapsed(fn), 0u) << c.name << std::hex << ": 0x" << fn;
    // depthIs makes points of its own filler and marker ids, which neither add time to nor remove
    // frames of the script's functions.
    EXPECT_TRUE(depthIs(c.depth)) << c.name;
    // What is left open is closed by an exit of its lowest function.
    if (c.depth != 0) leave(c.script.front().second);
    EXPECT_TRUE(depthIs(0)) << c.name;
    gtraceDetach();
  }
}

TEST_F(Profile, SecondExitOfARecursionChangesNothing) {
  start(GTRACE_FLAG_PROFILE_TIMING);
  constexpr std::uint32_t f = 0x082A0050;
  enter(f);
  tick();
  enter(f);
  tick();
  // One exit drops both frames of f, the recursion's lower frame and everything above it, and adds
  // the time of that frame.
  leave(f);
  const std::uint64_t after = elapsed(f);
  EXPECT_GT(after, 0u);
  tick();
  // The stack is now empty, so this exit finds no frame of f and adds nothing.
  leave(f);
  EXPECT_EQ(elapsed(f), after);
  // The two entries count as calls; exits never do.
  EXPECT_EQ(calls(f), 2u);
}

TEST_F(Profile, FramesAboveTheLimitAreCountedNotPushed) {
  start(GTRACE_FLAG_PROFILE_TIMING);
  constexpr std::uint32_t base = 0x20000000;
  // Fills every frame of the stack, one frame per distinct function.
  for (std::uint32_t i = 1; i <= GTRACE_PROFILE_STACK_FRAMES; ++i) enter(base + i);
  constexpr std::uint32_t extra = 0x2FFF0000;  // the 513th
  enter(extra);
  tick();
  leave(extra);
  EXPECT_EQ(calls(extra), 1u);
  // The 513th entry was counted but could not be pushed, so its exit found no frame and added no
  // time.
  EXPECT_EQ(elapsed(extra), 0u);
  // The stack is still full, with the 512 frames pushed above.
  EXPECT_TRUE(depthIs(GTRACE_PROFILE_STACK_FRAMES));
  leave(base + GTRACE_PROFILE_STACK_FRAMES);  // the 512th frame is there
  // Its frame is closed by its own exit, after the tick, so its time is above zero.
  EXPECT_GT(elapsed(base + GTRACE_PROFILE_STACK_FRAMES), 0u);
  // The exit of the bottom function drops the remaining 511 frames at once.
  leave(base + 1);
  EXPECT_GT(elapsed(base + 1), 0u);
  EXPECT_TRUE(depthIs(0));
}

TEST_F(Profile, SetOptionsSwitchesTimingOff) {
  start(GTRACE_FLAG_PROFILE_TIMING);
  // All other fields are zero, so the new options select no bitmaps and no filters.
  auto fresh = std::make_unique<GTraceOptions>();
  std::memset(fresh.get(), 0, sizeof(GTraceOptions));
  // The new options ask for timing and timestamps, yet the points after the call get no time while
  // calls still count: the block stays in profile mode with timing off.
  fresh->flags = GTRACE_FLAG_PROFILE_TIMING | GTRACE_FLAG_TIMESTAMP;
  ASSERT_EQ(gtraceSetOptions(fresh.get()), 0u);
  constexpr std::uint32_t f = 0x082A0060;
  enter(f);
  tick();
  leave(f);
  EXPECT_EQ(calls(f), 1u);
  EXPECT_EQ(elapsed(f), 0u);
}

TEST_F(Profile, ClearEmptiesTheTable) {
  start(0);
  // A hundred distinct ids, 0x082A0001 to 0x082A0064, each claim one entry.
  for (std::uint32_t f = 1; f <= 100; ++f) enter(0x082A0000 + f);
  ASSERT_EQ(usedEntries(), 100u);
  EXPECT_EQ(gtraceClear(), 0u);
  EXPECT_EQ(usedEntries(), 0u);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(table());
  // Clear zeroes every byte of the table, not only the function ids.
  EXPECT_TRUE(std::all_of(bytes, bytes + kProfileSize, [](std::uint8_t b) { return b == 0; }));
  // The block stays attached and counting after clear.
  enter(0x082A0001);
  EXPECT_EQ(calls(0x082A0001), 1u);
}

// Several threads count into one table and time on stacks of their own: every function has
// exactly one entry, in one of its probe slots, and counts may be lost but never exceed the calls.
TEST_F(Profile, ThreadsNeverCorruptTheTable) {
  start(GTRACE_FLAG_PROFILE_TIMING);
  constexpr int kThreads = 4, kRounds = 3000, kFunctions = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int r = 0; r < kRounds; ++r) {
        // Ids run from 0x10000001 to 0x100000C8. Since 7 and 200 share no factor, r * 7 + t goes
        // through all 200 remainders every 200 rounds, so each thread enters every function about
        // fifteen times.
        const std::uint32_t f = 0x10000000 + static_cast<std::uint32_t>((r * 7 + t) % kFunctions) + 1;
        // Each thread passes its own number t as the first argument and times on its own stack;
        // entry and exit in the same round keep that stack near empty.
        _gtraceEntry(static_cast<std::uint32_t>(t), 0, f, 0, 0);
        std::uint32_t rc = 0;
        _gtraceExit(static_cast<std::uint32_t>(t), 0, f, &rc, 0, 0);
      }
    });
  for (auto& thread : threads) thread.join();
  std::map<std::uint32_t, int> seen;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    const GTraceProfileEntry& e = table()[i];
    if (e.functionId == 0) continue;
    ++seen[e.functionId];
    total += e.calls;
    bool home = false;
    // The entry must lie in one of the slots probing gives for its id, or lookups would never find
    // it again.
    for (std::uint32_t k = 0; k < GTRACE_PROFILE_PROBES; ++k) home = home || gtraceProfileProbe(e.functionId, kEntries, k) == i;
    EXPECT_TRUE(home) << std::hex << e.functionId;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFunctions));
  // Each id holds exactly one entry, so two threads racing for a free slot never both claimed one
  // for the same function.
  for (const auto& [f, n] : seen) EXPECT_EQ(n, 1) << std::hex << f;
  EXPECT_GT(total, 0u);
  // Each round makes one counted entry, so the total is at most 4 * 3000 = 12000; lost increments
  // make it smaller.
  EXPECT_LE(total, static_cast<std::uint64_t>(kThreads) * kRounds);
  // 200 functions in 32768 slots leave probing enough room, so no point was refused.
  EXPECT_EQ(block_->gtcb()->stopCounter, 0u);
}

// ---------------------------------------------------------------------------------------------
// Profile dumps.

std::vector<GTraceProfileEntry> readProfile(const std::vector<std::uint8_t>& dump, std::vector<std::uint64_t>* offsets,
                                            std::uint32_t destinationSize = 16) {
  // Opens the dump from memory, then reads one record per call until the parser returns length 0.
  // It returns whatever it read, or nothing at all when opening fails; offsets, when given,
  // receives each record's offset in the dump.
  std::vector<GTraceProfileEntry> out;
  RamboDumpFile file;
  file.openMemory(dump.data(), dump.size());
  GTraceDumpParser parser;
  if (gtraceOpenDumpFileParser(&file, &parser, true) != 0) return out;
  for (;;) {
    GTraceProfileEntry e{};
    std::uint64_t offset = 0;
    // destinationSize limits how much of a record is copied into e; the returned length is the
    // record's full size.
    const std::uint32_t length = gtraceParseRecords(&file, &parser, &offset, &e, destinationSize);
    if (length == 0) break;
    EXPECT_EQ(length, 16u);
    out.push_back(e);
    if (offsets != nullptr) offsets->push_back(offset);
  }
  gtraceCloseDumpFileParser(&parser);
  return out;
}

TEST_F(Profile, DumpReadsBackEveryUsedEntry) {
  start(GTRACE_FLAG_PROFILE_TIMING);
  std::map<std::uint32_t, std::uint32_t> expected;
  for (std::uint32_t f = 1; f <= 300; ++f) {
    // Ids are 97 apart (largest offset 300 * 97 = 29100), and each function is entered and left f
    // % 4 + 1 times, from 1 to 4.
    const std::uint32_t fid = 0x082A0000 + f * 97;
    for (std::uint32_t n = 0; n < f % 4 + 1; ++n) {
      enter(fid);
      leave(fid);
    }
    expected[fid] = f % 4 + 1;
  }
  const auto dump = block_->imageDump();
  ASSERT_FALSE(dump.empty());
  RamboDumpFile check;
  check.openMemory(dump.data(), dump.size());
  // The dump must pass validation as a profile dump before it is parsed.
  EXPECT_EQ(gtraceValidateDumpFile(&check, GTRACE_DUMP_KIND_PROFILE), 0u);

  std::vector<std::uint64_t> offsets;
  const auto entries = readProfile(dump, &offsets);
  ASSERT_EQ(entries.size(), expected.size());  // spread over many read windows
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].calls, expected[entries[i].functionId]) << std::hex << entries[i].functionId;
    // The parsed entry matches the dump's bytes at its offset, so records are the table's entries
    // as they are stored.
    EXPECT_EQ(std::memcmp(dump.data() + offsets[i], &entries[i], 16), 0);
    // Offsets fall on entry boundaries counted from the end of GTraceDumpHeader, where the table
    // begins.
    EXPECT_EQ((offsets[i] - sizeof(GTraceDumpHeader)) % 16, 0u);
    EXPECT_GT(offsets[i], previous);  // table order
    previous = offsets[i];
  }
}

TEST_F(Profile, DumpReaderTrustsNothingInTheFile) {
  start(0);
  // 64 ids, 4099 apart, each entered once, so 64 entries are used.
  for (std::uint32_t f = 1; f <= 64; ++f) enter(0x082A0000 + f * 4099);
  const auto dump = block_->imageDump();
  const std::size_t tableStart = sizeof(GTraceDumpHeader);
  // Counts the used entries that lie wholly before end and inside the table, reading each entry's
  // functionId from its bytes 4 to 7.
  auto countUpTo = [&](std::size_t end) {
    std::size_t n = 0;
    for (std::size_t at = tableStart; at + 16 <= end && at + 16 <= tableStart + kProfileSize; at += 16) {
      std::uint32_t fid;
      std::memcpy(&fid, dump.data() + at + 4, 4);
      n += fid != 0;
    }
    return n;
  };
  struct Case {
    const char* name;
    std::size_t keep;          // bytes of the dump kept
    std::uint32_t bufferSize;  // written into the options
    // Expected reads: the reader takes the smaller of what the file holds and the size claimed in
    // the header, and only whole entries. A claim of 40 bytes gives 32, two entries; a gigabyte
    // claim still yields only the 64 entries in the file; a part entry at a cut is dropped.
    std::size_t entries;
  } cases[] = {
      {"whole", dump.size(), kProfileSize, 64},
      {"cut in the middle of an entry", tableStart + kProfileSize / 2 + 7, kProfileSize,
       countUpTo(tableStart + kProfileSize / 2)},
      {"cut in the buffer header", tableStart - 5, kProfileSize, 0},
      {"size claims a gigabyte", dump.size(), 0x40000000, 64},
      {"size claims less than the file", dump.size(), kProfileSize / 4, countUpTo(tableStart + kProfileSize / 4)},
      {"size not a multiple of an entry", dump.size(), 40, countUpTo(tableStart + 32)},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(c.keep));
    // Bytes 8 to 11 of the dump hold the buffer size kept in the options; each case overwrites
    // them with its own value.
    std::memcpy(bytes.data() + 8, &c.bufferSize, 4);
    EXPECT_EQ(readProfile(bytes, nullptr).size(), c.entries) << c.name;
  }
  // A destination smaller than an entry gets what fits.
  std::vector<std::uint8_t> small(dump.begin(), dump.end());
  RamboDumpFile file;
  file.openMemory(small.data(), small.size());
  GTraceDumpParser parser;
  ASSERT_EQ(gtraceOpenDumpFileParser(&file, &parser, true), 0u);
  std::uint8_t destination[12];
  std::memset(destination, 0xEE, sizeof destination);
  // With room for 8 bytes the parser still reports the record's 16 bytes but copies only the first
  // 8.
  EXPECT_EQ(gtraceParseRecords(&file, &parser, nullptr, destination, 8), 16u);
  // The byte just past the 8 the parser was given keeps its fill, so nothing was written beyond
  // the destination.
  EXPECT_EQ(destination[8], 0xEE);
  gtraceCloseDumpFileParser(&parser);
  EXPECT_EQ(gtraceParseRecords(&file, &parser, nullptr, destination, 8), 0u);  // closed
}

// ---------------------------------------------------------------------------------------------
// Coverage mode.

constexpr std::uint32_t kCoverageSize = 0x800000;

class Coverage : public Modes {
 protected:
  void SetUp() override {
    Modes::SetUp();
    // made() lays out the area before attach() hands it to the trace facility; the fixture, and
    // most tests that build their own blocks, keep that order.
    block_ = std::make_unique<CoverageBlock>(kCoverageSize);
    block_->made();
    block_->attach();
  }
  static void exitWith(std::uint32_t f, std::uint32_t data1, std::uint32_t data2) {
    std::uint32_t rc = 0;
    // The exit value whose bits the exit node counts is data1 in the low word and data2 in the
    // high word.
    _gtraceExit(3, 0, f, &rc, data1, data2);
  }
  std::unique_ptr<CoverageBlock> block_;
};

TEST_F(Coverage, EveryKindMakesANodeOfItsFunctionAndType) {
  constexpr std::uint32_t f = 0x082A0020;
  std::uint32_t rc = 0;
  // Seven points of seven kinds for one function; the two entries must share one node.
  _gtraceEntry(3, 0, f, 0, 1000000);
  _gtraceEntry(3, 0, f, 0, 1000000);
  _gtraceExit(3, 0, f, &rc, 0, 0);
  _gtraceVar(3, 0, f, 20, 3, 1, 1u, 4u, reinterpret_cast<void*>(uintptr_t{9}));
  _gtraceError(3, 0, f, 30, 4, 0, 0);
  _gtraceMarker(3, 0, f, 40, 7);
  _gtraceErrorRc(3, 0, f, 50, 11, 0, 0, 5, 0, 0);
  _gtraceCorrelatorVar(3, 0, f, 60, 0xC0, 0, 0, 0);
  std::map<std::uint32_t, CoverageBlock::Node> byType;
  for (const auto& n : block_->nodesOf(f)) {
    // emplace fails on a second node of a type already seen, so a function gets at most one node
    // per type.
    EXPECT_TRUE(byType.emplace(n.type, n).second) << "two nodes of type " << n.type;
  }
  // Entry and exit nodes carry probe 0; the other kinds keep the probe each point passed, and only
  // the exit node has bit counters.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool>> expected = {
      // type, probe, hits, bit counters
      {1, 0, 2, false}, {2, 0, 1, true}, {3, 20, 1, false}, {4, 30, 1, false},
      {7, 40, 1, false}, {11, 50, 1, false}, {12, 60, 1, false}};
  ASSERT_EQ(byType.size(), expected.size());
  for (const auto& [type, probe, hits, counters] : expected) {
    const auto& n = byType.at(type);
    EXPECT_EQ(n.probe, probe) << type;
    EXPECT_EQ(n.hits, hits) << type;
    EXPECT_EQ(n.counters, counters) << type;
  }
  // Nodes are taken one after another from the start of the node area: six plain nodes and one
  // larger exit node.
  EXPECT_EQ(block_->header()->nextFree, GCTRACE_NODE_AREA_START + 6u * GCTRACE_NODE_SIZE + GCTRACE_EXIT_NODE_SIZE);
}

TEST_F(Coverage, ProbesOfOneBucketShareANodeOtherFunctionsDoNot) {
  // Two probes of one function that land in one bucket, and another function in the same bucket.
  std::uint32_t f = 0, p2 = 0, g = 0;
  // Looks for a function f and a probe p2 above 10 whose hash falls into the same bucket as (f,
  // 10). break leaves only the inner loop; the outer loop stops because f is now set.
  for (std::uint32_t candidate = 0x082A0001; f == 0 && candidate < 0x082A0400; ++candidate)
    for (std::uint32_t p = 11; p < 65536; ++p)
      if ((gctraceHash(candidate, p) & GCTRACE_BUCKET_MASK) == (gctraceHash(candidate, 10) & GCTRACE_BUCKET_MASK)) {
        f = candidate;
        p2 = p;
        break;
      }
  ASSERT_NE(f, 0u);
  // Then looks for another function g whose probe 10 falls into that same bucket.
  for (std::uint32_t candidate = 0x0C000001; g == 0 && candidate < 0x0C100000; ++candidate)
    if ((gctraceHash(candidate, 10) & GCTRACE_BUCKET_MASK) == (gctraceHash(f, 10) & GCTRACE_BUCKET_MASK)) g = candidate;
  ASSERT_NE(g, 0u);
  // Points in order: f at probe 10, f at p2, g at probe 10, then f at 10 again.
  _gtraceError(3, 0, f, 10, 4, 0, 0);
  _gtraceError(3, 0, f, p2, 4, 0, 0);
  _gtraceError(3, 0, g, 10, 4, 0, 0);
  _gtraceError(3, 0, f, 10, 4, 0, 0);
  const auto nodes = block_->nodesOf(f);
  ASSERT_EQ(nodes.size(), 1u);
  // All three of f's points land on one node, because a node belongs to a function and a type and
  // not to a probe.
  EXPECT_EQ(nodes[0].hits, 3u);
  EXPECT_EQ(nodes[0].probe, 10u);  // the probe that made it
  ASSERT_EQ(block_->nodesOf(g).size(), 1u);
  EXPECT_EQ(block_->nodesOf(g)[0].hits, 1u);
  // Both chains in one bucket: g's node in front.
  const GCTraceBucket& bucket = block_->bucket(f, 10);
  const auto* head = reinterpret_cast<const GCTraceNode*>(block_->area() + bucket.head);
  EXPECT_EQ(head->functionId, g);
  EXPECT_EQ(reinterpret_cast<const GCTraceNode*>(block_->area() + head->next)->functionId, f);
}

TEST_F(Coverage, ExitsCountTheBitsOfTheirValue) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> exits;  // (data1, data2)
    std::map<std::uint32_t, std::uint32_t> counters;             // non-zero counters
  } cases[] = {
      {"data1 5", {{5, 0}}, {{0, 1}, {2, 1}}},
      {"two values add", {{5, 0}, {1, 0}}, {{0, 2}, {2, 1}}},
      {"data2 is the high word", {{0, 0x80000001}}, {{32, 1}, {63, 1}}},
      {"a zero value only counts the hit", {{5, 0}, {0, 0}}, {{0, 1}, {2, 1}}},
      {"a first zero value", {{0, 0}, {3, 0}}, {{0, 1}, {1, 1}}},
      {"all bits", {{0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0}}, {}},
  };
  std::uint32_t f = 0x082B0000;
  for (const Case& c : cases) {
    // A new function per case gives every case a fresh node.
    ++f;
    for (const auto& [d1, d2] : c.exits) exitWith(f, d1, d2);
    const auto nodes = block_->nodesOf(f);
    ASSERT_EQ(nodes.size(), 1u) << c.name;
    EXPECT_EQ(nodes[0].hits, c.exits.size()) << c.name;
    ASSERT_TRUE(nodes[0].counters) << c.name;
    for (std::uint32_t bit = 0; bit < GCTRACE_BIT_COUNTERS; ++bit) {
      std::uint32_t want = c.counters.count(bit) ? c.counters.at(bit) : 0;
      if (c.counters.empty()) want = bit < 32 ? 2 : 1;
      EXPECT_EQ(nodes[0].bits[bit], want) << c.name << ", bit " << bit;
    }
  }
}

TEST_F(Coverage, BusyLatchesDropThePoint) {
  constexpr std::uint32_t f = 0x082C0001, g = 0x082C0002;
  // f gets its node, with one hit, before any latch is held; g has none.
  _gtraceError(3, 0, f, 10, 4, 0, 0);
  struct Case {
    const char* name;
    bool bucketLatch;
    std::uint32_t function;  // f has a node, g none
    std::uint32_t fHits, gNodes;
  } cases[] = {
      {"bucket latch held: existing node not counted", true, f, 1, 0},
      {"allocation latch held: no new node", false, g, 1, 0},
      {"allocation latch held: existing node counted", false, f, 2, 0},
  };
  for (const Case& c : cases) {
    // The cases run in order and f's hits carry over: the first case leaves f at 1, the second
    // touches only g, the third takes f to 2.
    OSSLatch& latch = c.bucketLatch ? block_->bucket(c.function, 10).latch : block_->header()->allocationLatch;
    // testGet must succeed, since nothing else holds the latch.
    ASSERT_TRUE(latch.testGet()) << c.name;
    _gtraceError(3, 0, c.function, 10, 4, 0, 0);
    latch.release();
    EXPECT_EQ(block_->nodesOf(f).at(0).hits, c.fHits) << c.name;
    EXPECT_EQ(block_->nodesOf(g).size(), c.gNodes) << c.name;
  }
  // With both latches free again, g's point makes its node.
  _gtraceError(3, 0, g, 10, 4, 0, 0);  // free again
  EXPECT_EQ(block_->nodesOf(g).size(), 1u);
}

TEST_F(Coverage, NothingCountsUnlessTheModeIsActive) {
  constexpr std::uint32_t f = 0x082D0001;
  struct Case {
    const char* name;
    void (*spoil)(GTCB*);
    void (*mend)(GTCB*);
  } cases[] = {
      {"disabled", [](GTCB* g) { g->enabled = 0; }, [](GTCB* g) { g->enabled = 1; }},
      {"mode flag off", [](GTCB* g) { g->options.flags &= ~GTRACE_FLAG_COVERAGE; },
       [](GTCB* g) { g->options.flags |= GTRACE_FLAG_COVERAGE; }},
      {"not initialised", [](GTCB* g) { g->initialized = 0; }, [](GTCB* g) { g->initialized = 1; }},
  };
  for (const Case& c : cases) {
    // Each case spoils one field of the GTCB, makes a point straight through gtraceCoveragePoint
    // (probe 10, type 4, as _gtraceError does above) and mends the field.
    c.spoil(block_->gtcb());
    gtraceCoveragePoint(block_->gtcb(), f, 10, 4, 0, 0);
    c.mend(block_->gtcb());
    EXPECT_TRUE(block_->nodesOf(f).empty()) << c.name;
  }
  // With every field mended the same call makes a node, so in each case above the spoiled field
  // alone kept the point out.
  gtraceCoveragePoint(block_->gtcb(), f, 10, 4, 0, 0);
  EXPECT_EQ(block_->nodesOf(f).size(), 1u);
}

// A damaged area (shared memory another process wrote over) neither hangs nor leaves the area.
TEST_F(Coverage, DamagedChainsEndTheWalk) {
  constexpr std::uint32_t f = 0x082E0001;
  struct Case {
    const char* name;
    // Heads that fail the walk's checks: past the area's end, among the buckets, on no node
    // boundary, and so close to the end that no node fits.
    std::uint64_t head;
  } cases[] = {
      {"head past the area", kCoverageSize + 64},
      {"head inside the buckets", 64},
      {"head between nodes", GCTRACE_NODE_AREA_START + 8},
      {"head at the last bytes", kCoverageSize - 16},
  };
  for (const Case& c : cases) {
    GCTraceBucket& bucket = block_->bucket(f, 10);
    bucket.head = c.head;
    _gtraceError(3, 0, f, 10, 4, 0, 0);  // walks, finds nothing sound, links a new node
    // The new node is linked in at the head in place of the bad offset, so the bucket moves off
    // it.
    EXPECT_NE(bucket.head, c.head) << c.name;
    const auto* node = reinterpret_cast<const GCTraceNode*>(block_->area() + bucket.head);
    EXPECT_EQ(node->functionId, f) << c.name;
    // Empties the bucket, so the next case starts from its own bad head only.
    bucket.head = 0;
  }
  // A node linked to itself: counted once, the walk ends.
  _gtraceError(3, 0, f, 10, 4, 0, 0);
  GCTraceBucket& bucket = block_->bucket(f, 10);
  auto* node = reinterpret_cast<GCTraceNode*>(block_->area() + bucket.head);
  node->next = bucket.head;
  // The walk finds the node at the head, counts it and stops instead of following the loop.
  _gtraceError(3, 0, f, 10, 4, 0, 0);
  EXPECT_EQ(node->hits, 2u);
  std::uint64_t damaged = 0;
  block_->nodes(&damaged);
  // Reading all nodes reports the self-linked chain as damage.
  EXPECT_GE(damaged, 1u);
}

// A next free offset written over in shared memory never places a node outside the node area.
TEST_F(Coverage, DamagedNextFreeOffsetMakesNoNode) {
  // The offsets are: two near the top of the 64-bit range, where adding a node's size would wrap;
  // one too near the area's end for a node; one before the node area; one inside it on no node
  // boundary.
  const std::uint64_t cases[] = {~std::uint64_t{0} - 31, ~std::uint64_t{0} - 287, kCoverageSize - 16,
                                 GCTRACE_NODE_AREA_START - 32, GCTRACE_NODE_AREA_START + 8};
  std::uint32_t f = 0x08350000;
  for (const std::uint64_t nextFree : cases) {
    block_->header()->nextFree = nextFree;
    // Entry and exit of a new function each need a new node; neither may be placed, so the next
    // free offset stays as it was written and both buckets stay empty.
    _gtraceEntry(3, 0, ++f, 0, 0);
    exitWith(f, 1, 0);
    EXPECT_EQ(block_->header()->nextFree, nextFree) << std::hex << nextFree;
    EXPECT_EQ(block_->bucket(f, 0).head, 0u) << std::hex << nextFree;
    // Exit nodes are hashed under GCTRACE_EXIT_PROBE, not under probe 0.
    EXPECT_EQ(block_->bucket(f, GCTRACE_EXIT_PROBE).head, 0u) << std::hex << nextFree;
  }
}

TEST_F(Coverage, ReaderBoundsEveryOffsetOfAnImage) {
  // An image with one node of each kind, then damaged in one way per case.
  constexpr std::uint32_t f = 0x082F0001;
  _gtraceError(3, 0, f, 10, 4, 0, 0);
  exitWith(f, 5, 0);
  // A copy of the sound area holds an error node first, then the exit node just after it at
  // exitNode.
  std::vector<std::uint8_t> good(block_->area(), block_->area() + kCoverageSize);
  // The exit node comes right after the first node, the error node.
  const std::uint64_t exitNode = GCTRACE_NODE_AREA_START + GCTRACE_NODE_SIZE;
  struct Case {
    const char* name;
    std::uint64_t at;       // where to write
    std::uint64_t value;
    std::uint64_t size;     // image size
    std::uint32_t rc;
    std::size_t nodes;
    bool exitCounters;
    bool damaged;
  } cases[] = {
      {"sound", 0, 0, kCoverageSize, 0, 2, true, false},
      {"image cut before the nodes", 0, 0, GCTRACE_NODE_AREA_START - 1, ECF_GTRACE_INVALID_BUFFER_SIZE, 0, false, false},
      {"image of the header and buckets only", 0, 0, GCTRACE_NODE_AREA_START, 0, 0, false, true},
      {"image cut inside the exit node's counters", 0, 0, exitNode + 100, 0, 2, false, true},
      {"bucket offset wrong", 8, 64, kCoverageSize, ECF_INVALID_PARAMETER, 0, false, false},
      {"node start wrong", 16, 0x400040, kCoverageSize, ECF_INVALID_PARAMETER, 0, false, false},
      {"counters not behind their node", exitNode + 16, exitNode + 64, kCoverageSize, 0, 2, false, true},
      {"next free beyond the image", 24, 0xFFFFFFFFFFFF, kCoverageSize, 0, 2, true, true},
      {"next free before the nodes", 24, 0, kCoverageSize, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    // Each case damages its own copy of the good image.
    auto image = good;
    if (c.at != 0) std::memcpy(image.data() + c.at, &c.value, 8);
    std::uint64_t damaged = 0;
    std::uint32_t rc = 0;
    const auto nodes = CoverageBlock::walk(image.data(), c.size, &damaged, &rc);
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(nodes.size(), c.nodes) << c.name;
    EXPECT_EQ(damaged != 0, c.damaged) << c.name;
    bool counters = false;
    for (const auto& n : nodes) counters = counters || n.counters;
    EXPECT_EQ(counters, c.exitCounters) << c.name;
  }
}

TEST_F(Coverage, OffsetAndTraceTypeQueries) {
  void* area = nullptr;
  // The query returns the attached area itself; a null out pointer is refused.
  EXPECT_EQ(gctraceGetOffset(&area), 0u);
  EXPECT_EQ(area, block_->area());
  EXPECT_EQ(gctraceGetOffset(nullptr), ECF_INVALID_PARAMETER);
  EXPECT_EQ(gctraceValidateTraceType(), 0u);
  gtraceDetach();
  // Once detached, both queries fail with ECF_INVALID_ADDRESS.
  EXPECT_EQ(gctraceGetOffset(&area), ECF_INVALID_ADDRESS);
  EXPECT_EQ(gctraceValidateTraceType(), ECF_INVALID_ADDRESS);
  TraceBlock ring;
  ASSERT_EQ(ring.start(), 0u);
  // A ring buffer block is attached but is no coverage area, so type validation fails while the
  // offset query still returns its ring.
  EXPECT_EQ(gctraceValidateTraceType(), ECF_INVALID_PARAMETER);
  EXPECT_EQ(gctraceGetOffset(&area), 0u);
  EXPECT_EQ(area, static_cast<void*>(ring.ring()));
}

// Several threads on one area: each (function, type) has one node, hits never exceed the points
// (a busy latch drops a point), no chain is damaged.
TEST_F(Coverage, ThreadsShareTheArea) {
  constexpr int kThreads = 4, kRounds = 4000, kFunctions = 64;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int r = 0; r < kRounds; ++r) {
        // Each thread goes through all 64 functions; r as data1 gives the exit values changing
        // bits.
        const std::uint32_t f = 0x08300000 + static_cast<std::uint32_t>((r + t) % kFunctions);
        _gtraceEntry(static_cast<std::uint32_t>(t), 0, f, 0, 0);
        std::uint32_t rc = 0;
        _gtraceExit(static_cast<std::uint32_t>(t), 0, f, &rc, static_cast<std::uint32_t>(r), 0);
      }
    });
  for (auto& thread : threads) thread.join();
  std::uint64_t damaged = 0;
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> seen;
  std::uint64_t hits = 0;
  for (const auto& n : block_->nodes(&damaged)) {
    ++seen[{n.functionId, n.type}];
    hits += n.hits;
    if (n.type == GTRACE_REC_EXIT) {
      ASSERT_TRUE(n.counters);
      // An exit adds at most one count per bit, so no bit counter can exceed the node's hits.
      for (std::uint32_t bit = 0; bit < GCTRACE_BIT_COUNTERS; ++bit) EXPECT_LE(n.bits[bit], n.hits);
    }
  }
  EXPECT_EQ(damaged, 0u);
  // Each function has exactly one entry node and one exit node.
  EXPECT_EQ(seen.size(), 2u * kFunctions);
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << std::hex << key.first << " type " << key.second;
  EXPECT_GT(hits, 0u);
  // Each round makes two points, so at most 2 * 4 * 4000 hits; a busy latch drops some.
  EXPECT_LE(hits, 2ull * kThreads * kRounds);
}

// Two processes count into one area in shared memory at once: the same rules as for threads.
TEST_F(Modes, CoverageAreaSharedByTwoProcesses) {
  // The second argument puts the area in memory shared across fork; it is attached before forking,
  // so both children start attached to it.
  CoverageBlock block(kCoverageSize, true);
  block.made();
  block.attach();
  constexpr int kRounds = 3000, kFunctions = 32;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    if (children[c] == 0) {
      // The same pattern as the threads test, with each child passing its number c as the first
      // argument.
      for (int r = 0; r < kRounds; ++r) {
        const std::uint32_t f = 0x08340000 + static_cast<std::uint32_t>((r + c) % kFunctions);
        _gtraceEntry(static_cast<std::uint32_t>(c), 0, f, 0, 0);
        std::uint32_t rc = 0;
        _gtraceExit(static_cast<std::uint32_t>(c), 0, f, &rc, static_cast<std::uint32_t>(r), 0);
      }
      ::_exit(0);
    }
    // fork returns -1 when it fails; the check runs only in the parent, as each child has left
    // through _exit.
    ASSERT_GT(children[c], 0);
  }
  // Reap both children before reading the area, so no child is still counting.
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::uint64_t damaged = 0, hits = 0;
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> seen;
  for (const auto& n : block.nodes(&damaged)) {
    ++seen[{n.functionId, n.type}];
    hits += n.hits;
  }
  EXPECT_EQ(damaged, 0u);
  EXPECT_EQ(seen.size(), 2u * kFunctions);
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << std::hex << key.first << " type " << key.second;
  EXPECT_GT(hits, 0u);
  // Two points per round from each of two children: at most 2 * 2 * 3000 hits.
  EXPECT_LE(hits, 2ull * 2 * kRounds);
}

TEST_F(Coverage, DumpOfTheAreaReadsBack) {
  constexpr std::uint32_t f = 0x08310001;
  for (int i = 0; i < 3; ++i) _gtraceEntry(3, 0, f, 0, 0);
  // Three entries make one node with 3 hits; the exit value 6 sets bits 1 and 2.
  exitWith(f, 6, 0);
  auto header = std::make_unique<GTraceDumpHeader>();
  void* data = nullptr;
  std::uint32_t size = 0;
  // The dump header buffer call hands back the area itself and its full size, with the options
  // naming the coverage type.
  ASSERT_EQ(gtraceGetDumpHeaderBuffer(true, header.get(), &data, &size), 0u);
  EXPECT_EQ(data, block_->area());
  EXPECT_EQ(size, kCoverageSize);
  EXPECT_EQ(header->options.traceType, GTRACE_TYPE_COVERAGE);
  std::vector<std::uint8_t> image(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  std::uint64_t damaged = 0;
  const auto nodes = CoverageBlock::walk(image.data(), image.size(), &damaged);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(damaged, 0u);
  for (const auto& n : nodes) {
    EXPECT_EQ(n.functionId, f);
    EXPECT_EQ(n.hits, n.type == GTRACE_REC_ENTRY ? 3u : 1u);
    if (n.type == GTRACE_REC_EXIT) {
      // 6 sets bits 1 and 2 once each, so the two counters add up to 2.
      EXPECT_EQ(n.bits[1] + n.bits[2], 2u);
    }
  }
}

// Initialisation and clear wait the settle time once each here.
TEST_F(Modes, CoverageInitialisationRefusesBeforeItChangesAnything) {
  struct Case {
    const char* name;
    std::uint32_t bufferSize;
    bool nullOptions, nullBlock;
    std::uint32_t rc;
  } cases[] = {
      {"no options", 0x800000, true, false, ECF_INVALID_ADDRESS},
      {"no block", 0x800000, false, true, ECF_INVALID_ADDRESS},
      {"size 0", 0, false, false, ECF_GTRACE_INVALID_BUFFER_SIZE},
      {"no room for the buckets", 0x40001F, false, false, ECF_GTRACE_INVALID_BUFFER_SIZE},
  };
  for (const Case& c : cases) {
    // The block is never smaller than the header and buckets, whatever size the case writes into
    // the options.
    CoverageBlock block(c.bufferSize < GCTRACE_NODE_AREA_START ? GCTRACE_NODE_AREA_START : c.bufferSize);
    block.options().bufferSize = c.bufferSize;
    // The size just short of room for the buckets goes through gtraceInitialize; the other cases
    // call the coverage initialiser directly, with null block or options where the case asks for
    // them.
    const std::uint32_t rc = c.bufferSize == 0x40001F
                                 ? gtraceInitialize(block.gtcb(), &block.options())
                                 : gtraceCoverageInitialize(c.nullBlock ? nullptr : block.gtcb(),
                                                            c.nullOptions ? nullptr : &block.options());
    EXPECT_EQ(rc, c.rc) << c.name;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.gtcb());
    // Every byte from the GTCB up to 0x40001F past its end still holds the block's starting fill,
    // so a refused call wrote nothing, not even to the GTCB.
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(GTCB) + 0x40001F, [](std::uint8_t b) { return b == 0x5A; }))
        << c.name;
  }
}

TEST_F(Modes, CoverageInitialisationLaysOutTheArea) {
  // The smallest area: header and buckets, room for no node.
  CoverageBlock block(GCTRACE_NODE_AREA_START);
  block.options().flags = GTRACE_FLAG_TIMESTAMP | GTRACE_FLAG_CALLBACK;
  // The trace type asked for is replaced by GTRACE_TYPE_COVERAGE, while the flags asked for are
  // kept and the coverage flag is added.
  block.options().traceType = 0x81;
  ASSERT_EQ(gtraceInitialize(block.gtcb(), &block.options()), 0u);
  const GTCB* g = block.gtcb();
  EXPECT_EQ(g->initialized, 1u);
  EXPECT_EQ(g->enabled, 0u);
  EXPECT_EQ(g->stopCounter, 0u);
  EXPECT_EQ(g->options.traceType, GTRACE_TYPE_COVERAGE);
  EXPECT_EQ(g->options.flags, GTRACE_FLAG_TIMESTAMP | GTRACE_FLAG_CALLBACK | GTRACE_FLAG_COVERAGE);
  EXPECT_EQ(block.header()->allocationLatch.state(), OSS_LATCH_FREE);
  EXPECT_EQ(block.header()->bucketOffset, GCTRACE_BUCKET_OFFSET);
  EXPECT_EQ(block.header()->nodeStart, GCTRACE_NODE_AREA_START);
  // The next free offset starts at the node area, so the area holds no node.
  EXPECT_EQ(block.header()->nextFree, GCTRACE_NODE_AREA_START);
  // Every bucket empty with a free latch: the area is what the tests' hand-made areas are.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.area()) + GCTRACE_BUCKET_OFFSET;
  // Every bucket reads zero: an empty head and a free latch.
  EXPECT_TRUE(std::all_of(bytes, bytes + GCTRACE_NODE_AREA_START - GCTRACE_BUCKET_OFFSET,
                          [](std::uint8_t b) { return b == 0; }));
  block.attach();
  _gtraceEntry(3, 0, 0x08320001, 0, 0);
  // With no room for a node the entry point adds nothing and leaves the next free offset where it
  // was.
  EXPECT_EQ(block.header()->nextFree, GCTRACE_NODE_AREA_START);
  EXPECT_TRUE(block.nodes().empty());
}

TEST_F(Modes, CoverageFullAreaAndClear) {
  // Room for three plain nodes: the next free offset plus a node must stay below the size.
  CoverageBlock block(GCTRACE_NODE_AREA_START + 3 * GCTRACE_NODE_SIZE + 1);
  block.made();
  block.attach();
  // Five new functions, but only the first three find room for a node.
  for (std::uint32_t f = 1; f <= 5; ++f) _gtraceEntry(3, 0, 0x08330000 + f, 0, 0);
  std::uint32_t rc = 0;
  // An exit node is larger than a plain node, so it fits in no leftover room.
  _gtraceExit(3, 0, 0x08330001, &rc, 1, 0);  // no room for an exit node
  _gtraceEntry(3, 0, 0x08330001, 0, 0);  // an existing node still counts
  auto nodes = block.nodes();
  ASSERT_EQ(nodes.size(), 3u);
  std::map<std::uint32_t, std::uint32_t> hits;
  for (const auto& n : nodes) hits[n.functionId] = n.hits;
  // 0x08330001 has two hits, from its first entry and the later one; its exit made no node.
  EXPECT_EQ(hits, (std::map<std::uint32_t, std::uint32_t>{{0x08330001, 2}, {0x08330002, 1}, {0x08330003, 1}}));

  // A process killed inside a point left a bucket latch held: clear frees it.
  OSSLatch& stuck = block.bucket(0x08330005, 0).latch;
  // testGet must succeed on the free latch.
  ASSERT_TRUE(stuck.testGet());
  EXPECT_EQ(gtraceClear(), 0u);
  EXPECT_EQ(stuck.state(), OSS_LATCH_FREE);
  EXPECT_EQ(block.gtcb()->enabled, 1u);  // restored
  EXPECT_NE(block.gtcb()->options.flags & GTRACE_FLAG_COVERAGE, 0u);
  // Clear also resets the next free offset to the node area.
  EXPECT_EQ(block.header()->nextFree, GCTRACE_NODE_AREA_START);
  EXPECT_TRUE(block.nodes().empty());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.area()) + GCTRACE_NODE_AREA_START;
  // Clear also zeroes every byte of the node area, the spare byte included.
  EXPECT_TRUE(std::all_of(bytes, bytes + 3 * GCTRACE_NODE_SIZE + 1, [](std::uint8_t b) { return b == 0; }));
  // The function whose bucket latch was stuck can make its node again.
  _gtraceEntry(3, 0, 0x08330005, 0, 0);
  ASSERT_EQ(block.nodes().size(), 1u);
  EXPECT_EQ(block.nodes()[0].functionId, 0x08330005u);
}

}  // namespace
