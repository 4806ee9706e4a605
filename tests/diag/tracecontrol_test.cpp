// The trace control block: the header check against hostile contents (wrong eye-catcher, sizes
// and offsets beyond the segment, garbage), the set-up claim, the table of attached processes,
// and the start-up attach of real processes (attach, refusal, normal end, SIGKILL).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "spawned_program.h"
#include "test_root.h"
#include "trace_support.h"
#include "osse/diag/ecf.h"
#include "osse/diag/tracecontrol.h"
#include "osse/sys/ipcmemory.h"

namespace {

// The only buffer size the segment-size calculation accepts among those tried below: 0x7FFFF,
// 0x80001 and 0x80000000 all give a segment size of 0.
constexpr std::uint32_t kBuffer = 0x80000;

// Returns options with every byte zeroed, then sets only the buffer size and the buffer kind, so
// set-up sees no flags, bitmaps or mask left over from other cases.
std::unique_ptr<GTraceOptions> Options(std::uint32_t traceType) {
  auto options = std::make_unique<GTraceOptions>();
  std::memset(options.get(), 0, sizeof(GTraceOptions));
  options->bufferSize = kBuffer;
  options->traceType = traceType;
  return options;
}

// A control block in ordinary memory, set up as the tool sets one up in a segment.
class MemoryBlock {
 public:
  // Claims the block with this process's pid before setting it up, because a set-up without a live
  // claim is refused with ECF_INVALID_INVOCATION_SEQUENCE. The two results are kept in claim and
  // setUp rather than asserted here, so each test decides which of them must be 0.
  explicit MemoryBlock(std::uint32_t traceType = GTRACE_TYPE_WRAP)
      : size_(ossTraceControlSegmentSize(kBuffer)),
        memory_(static_cast<char*>(std::aligned_alloc(4096, size_))) {
    // Zero-fills the allocation so the claim and set-up start from known bytes, not from whatever
    // the allocator left.
    std::memset(memory_, 0, size_);
    claim = ossTraceControlClaim(header(), static_cast<std::uint32_t>(::getpid()), nullptr);
    setUp = ossTraceControlSetUp(memory_, size_, Options(traceType).get());
  }
  ~MemoryBlock() { std::free(memory_); }
  // The accessors assume the layout set-up writes: header at offset 0, the GTCB at
  // OSS_TRACE_CONTROL_HEADER_SIZE, and the ring block right after the GTCB. They do not follow the
  // header's gtcbOffset, so a damaged offset still leaves them pointing at the real structures.
  OSSTraceControlHeader* header() { return reinterpret_cast<OSSTraceControlHeader*>(memory_); }
  GTCB* gtcb() { return reinterpret_cast<GTCB*>(memory_ + OSS_TRACE_CONTROL_HEADER_SIZE); }
  RamboCB* ring() { return reinterpret_cast<RamboCB*>(gtcb() + 1); }
  char* bytes() { return memory_; }
  std::uint64_t size() const { return size_; }

  // Return codes of the claim and set-up made by the constructor; 0 means success.
  std::uint32_t claim, setUp;

 private:
  // Declared before memory_ because memory_'s initialiser reads size_, and members are initialised
  // in declaration order.
  std::uint64_t size_;
  // Owned by this object and released with std::free in the destructor.
  char* memory_;
};

TEST(TraceControlCheck, SetUpBlockChecksOutInEveryBufferKind) {
  for (std::uint32_t type : {GTRACE_TYPE_WRAP, GTRACE_TYPE_FILL_ONCE, GTRACE_TYPE_CHUNKED}) {
    MemoryBlock block(type);
    ASSERT_EQ(block.claim, 0u);
    ASSERT_EQ(block.setUp, 0u) << "type " << type;
    GTCB* gtcb = nullptr;
    const char* why = nullptr;
    // A successful check must hand back the GTCB inside the block. The reason string is streamed
    // so a failure shows why the block was refused.
    EXPECT_EQ(ossTraceControlCheck(block.bytes(), block.size(), &gtcb, &why), 0u) << why;
    EXPECT_EQ(gtcb, block.gtcb());
    EXPECT_EQ(gtcb->enabled, 1u);
    EXPECT_EQ(block.header()->segmentSize, block.size());
    // A fresh set-up leaves the generation at 1 and the header's segment size equal to the full
    // allocation.
    EXPECT_EQ(block.header()->generation, 1u);
    EXPECT_EQ(block.gtcb()->options.traceType, type);
  }
}

TEST(TraceControlCheck, SegmentSizeCoversHeaderAndTraceBlockInWholePages) {
  const std::uint64_t size = ossTraceControlSegmentSize(kBuffer);
  // The segment must hold the header plus everything gtraceGetAllocSize asks for, rounded up to
  // whole pages.
  EXPECT_GE(size, OSS_TRACE_CONTROL_HEADER_SIZE + gtraceGetAllocSize(kBuffer));
  EXPECT_EQ(size % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
  // A size of 0 is how a refused buffer size is reported, so callers must check for it before
  // creating a segment.
  EXPECT_EQ(ossTraceControlSegmentSize(0x7FFFF), 0u);
  EXPECT_EQ(ossTraceControlSegmentSize(0x80001), 0u);
  EXPECT_EQ(ossTraceControlSegmentSize(0x80000000u), 0u);
}

// A named change that breaks the block. apply receives the mapped length by reference so that some
// damages shrink the length handed to the check instead of touching the bytes.
struct Damage {
  const char* what;
  std::function<void(MemoryBlock&, std::uint64_t& mapped)> apply;
};

// Each damage alone makes the block unusable; none may be followed by the check.
const Damage kDamages[] = {
    {"eye-catcher", [](MemoryBlock& b, std::uint64_t&) { b.header()->eyeCatcher[0] = 'X'; }},
    {"layout version", [](MemoryBlock& b, std::uint64_t&) { b.header()->version = 2; }},
    {"header size", [](MemoryBlock& b, std::uint64_t&) { b.header()->headerSize = 64; }},
    {"segment size beyond the mapping", [](MemoryBlock& b, std::uint64_t& m) { b.header()->segmentSize = m + 4096; }},
    {"mapping shorter than the block", [](MemoryBlock&, std::uint64_t& m) { m -= 4096; }},
    {"mapping shorter than a header", [](MemoryBlock&, std::uint64_t& m) { m = 100; }},
    {"trace block offset", [](MemoryBlock& b, std::uint64_t&) { b.header()->gtcbOffset = 8192; }},
    {"trace block offset far out", [](MemoryBlock& b, std::uint64_t&) { b.header()->gtcbOffset = ~0ull - 10; }},
    {"trace block size beyond the segment", [](MemoryBlock& b, std::uint64_t&) { b.header()->gtcbSize = 1ull << 40; }},
    {"trace block size wrapping", [](MemoryBlock& b, std::uint64_t&) { b.header()->gtcbSize = ~0ull; }},
    {"trace block size too small", [](MemoryBlock& b, std::uint64_t&) { b.header()->gtcbSize = 16; }},
    {"state raw", [](MemoryBlock& b, std::uint64_t&) { b.header()->owner = OSS_TRACE_STATE_RAW; }},
    {"state destroyed", [](MemoryBlock& b, std::uint64_t&) { b.header()->owner = OSS_TRACE_STATE_DESTROYED; }},
    {"state being set up", [](MemoryBlock& b, std::uint64_t&) { b.header()->owner = OSS_TRACE_STATE_SETTING_UP; }},
    {"state unknown", [](MemoryBlock& b, std::uint64_t&) { b.header()->owner = 77; }},
    {"not initialised", [](MemoryBlock& b, std::uint64_t&) { b.gtcb()->initialized = 0; }},
    {"buffer size doubled", [](MemoryBlock& b, std::uint64_t&) { b.gtcb()->options.bufferSize = 2 * kBuffer; }},
    {"buffer size not a power of two", [](MemoryBlock& b, std::uint64_t&) { b.gtcb()->options.bufferSize = kBuffer + 64; }},
    {"no buffer kind", [](MemoryBlock& b, std::uint64_t&) { b.gtcb()->options.traceType = 0; }},
    {"ring eye-catcher", [](MemoryBlock& b, std::uint64_t&) { b.ring()->eyeCatcher[3] = 'x'; }},
    {"ring data offset", [](MemoryBlock& b, std::uint64_t&) { b.ring()->dataOffset = 0x7FFFFFF0; }},
    {"ring scratch offset", [](MemoryBlock& b, std::uint64_t&) { b.ring()->scratchOffset += 4096; }},
    {"ring chunk table offset", [](MemoryBlock& b, std::uint64_t&) { b.ring()->chunkTableOffset = 0xFFFF0000; }},
    {"ring slot count", [](MemoryBlock& b, std::uint64_t&) { b.ring()->slotCount = 1u << 30; }},
    {"ring counter mask", [](MemoryBlock& b, std::uint64_t&) { b.ring()->mask = 0xFFFFFFFF; }},
    {"ring chunk count", [](MemoryBlock& b, std::uint64_t&) { b.ring()->chunkCount = 4096; }},
    {"ring buffer size", [](MemoryBlock& b, std::uint64_t&) { b.ring()->bufferSize = 0x40000000; }},
    {"ring kind", [](MemoryBlock& b, std::uint64_t&) { b.ring()->chunked = 1; }},
};

// Each damage is applied to a fresh block, so every case tests one fault alone.
TEST(TraceControlCheck, DamagedBlocksAreRefusedWithAReason) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.what);
    MemoryBlock block;
    ASSERT_EQ(block.setUp, 0u);
    // The length the check is told is mapped starts as the real allocation; some damages lower it.
    std::uint64_t mapped = block.size();
    damage.apply(block, mapped);
    // Preset to a non-null pointer so that the check is shown to clear its output on refusal
    // rather than leave it untouched.
    GTCB* gtcb = reinterpret_cast<GTCB*>(&block);
    const char* why = nullptr;
    EXPECT_NE(ossTraceControlCheck(block.bytes(), mapped, &gtcb, &why), 0u);
    EXPECT_EQ(gtcb, nullptr);
    ASSERT_NE(why, nullptr);
    // The reason must be a real one; the text "ready" would be the reason for an accepted block.
    EXPECT_STRNE(why, "ready");
  }
}

// A fixed seed makes any failing round repeat on the next run.
TEST(TraceControlCheck, GarbageNeverPasses) {
  std::mt19937 random(20261213);
  MemoryBlock block;
  for (int round = 0; round < 300; ++round) {
    // Random header and trace block start; every third round keeps a valid eye-catcher, version
    // and state, so that the later checks are the ones reached.
    for (std::size_t k = 0; k < OSS_TRACE_CONTROL_HEADER_SIZE + sizeof(GTCB) + 256; ++k)
      block.bytes()[k] = static_cast<char>(random());
    // Even with these fields repaired, the sizes, segment size and ring fields stay random, so the
    // check must still refuse every round.
    if (round % 3 == 0) {
      // Copies eight bytes, so the terminating NUL of the literal is written as well.
      std::memcpy(block.header()->eyeCatcher, "TARNTCB", 8);
      block.header()->version = OSS_TRACE_CONTROL_VERSION;
      block.header()->headerSize = OSS_TRACE_CONTROL_HEADER_SIZE;
      block.header()->owner = OSS_TRACE_STATE_READY;
      block.header()->gtcbOffset = OSS_TRACE_CONTROL_HEADER_SIZE;
      block.gtcb()->initialized = 1;
    }
    GTCB* gtcb = nullptr;
    // Passes nullptr for the reason, which the check must accept.
    EXPECT_NE(ossTraceControlCheck(block.bytes(), block.size(), &gtcb, nullptr), 0u) << "round " << round;
    EXPECT_EQ(gtcb, nullptr);
  }
  // A null base and a zero length are both refused without reading the block.
  EXPECT_NE(ossTraceControlCheck(nullptr, block.size(), nullptr, nullptr), 0u);
  EXPECT_NE(ossTraceControlCheck(block.bytes(), 0, nullptr, nullptr), 0u);
}

TEST(TraceControlSetUp, RefusedOptionsLeaveTheBlockDestroyedAndAGoodSetUpFollows) {
  MemoryBlock block;
  // A claim that is alive is needed before each set-up attempt.
  ASSERT_EQ(ossTraceControlClaim(block.header(), 1, nullptr), 0u);  // pid 1 lives: a live claim
  auto bad = Options(GTRACE_TYPE_WRAP);
  bad->bufferSize = kBuffer + 1;
  // A buffer size one byte past 0x80000 is refused as a buffer size.
  EXPECT_EQ(ossTraceControlSetUp(block.bytes(), block.size(), bad.get()), ECF_GTRACE_INVALID_BUFFER_SIZE);
  // The failed set-up leaves a block the check rejects as not initialised, so no process can
  // attach it half set up.
  EXPECT_EQ(ossTraceControlCheck(block.bytes(), block.size(), nullptr, nullptr), ECF_GTRACE_NOT_INITIALIZED);
  // Too big for this segment.
  ASSERT_EQ(ossTraceControlClaim(block.header(), 1, nullptr), 0u);
  // A valid-looking size that does not fit in this segment is refused as a parameter instead.
  bad->bufferSize = 2 * kBuffer;
  EXPECT_EQ(ossTraceControlSetUp(block.bytes(), block.size(), bad.get()), ECF_INVALID_PARAMETER);
  // Without a claim nothing is set up.
  EXPECT_EQ(ossTraceControlSetUp(block.bytes(), block.size(), Options(GTRACE_TYPE_WRAP).get()),
            ECF_INVALID_INVOCATION_SEQUENCE);
  // Each set-up attempt, failed or not, uses up the claim, as the refused call just above shows; a
  // fresh claim lets a chunked set-up succeed on the same memory.
  ASSERT_EQ(ossTraceControlClaim(block.header(), 1, nullptr), 0u);
  EXPECT_EQ(ossTraceControlSetUp(block.bytes(), block.size(), Options(GTRACE_TYPE_CHUNKED).get()), 0u);
  EXPECT_EQ(ossTraceControlCheck(block.bytes(), block.size(), nullptr, nullptr), 0u);
}

TEST(TraceControlSetUp, SwitchingOffReleasesWritersWaitingForAChunk) {
  MemoryBlock block(GTRACE_TYPE_CHUNKED);
  ASSERT_EQ(block.setUp, 0u);
  // A chunked ring is set up with autoDump at 1.
  EXPECT_EQ(block.ring()->autoDump, 1u);
  // Disabling also clears autoDump, which by the test's name is what releases writers waiting for
  // a chunk.
  ossTraceControlSetEnabled(block.gtcb(), false);
  EXPECT_EQ(block.gtcb()->enabled, 0u);
  EXPECT_EQ(block.ring()->autoDump, 0u);
  ossTraceControlSetEnabled(block.gtcb(), true);
  // Enabling again restores only the enabled flag here; autoDump is not checked.
  EXPECT_EQ(block.gtcb()->enabled, 1u);
}

// Returns the pid of a child that has already exited and been reaped, so the pid names no living
// process unless the system reuses it.
pid_t GonePid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Exercises the owner word in the header: the low 32 bits hold the state and the high 32 bits the
// pid of the claimer.
TEST(TraceControlClaim, ALiveSetUpExcludesOthersAndADeadOneIsTakenOver) {
  MemoryBlock block;
  ASSERT_EQ(block.setUp, 0u);
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto parent = static_cast<std::uint32_t>(::getppid());
  // The parent process is alive for the whole test, so its claim cannot be taken over.
  ASSERT_EQ(ossTraceControlClaim(block.header(), parent, nullptr), 0u);  // a ready block is claimed
  std::uint32_t other = 0;
  // A second claimer is refused with ECF_EXISTS and is told which pid holds the claim.
  EXPECT_EQ(ossTraceControlClaim(block.header(), me, &other), ECF_EXISTS);
  EXPECT_EQ(other, parent);
  const auto gone = static_cast<std::uint32_t>(GonePid());
  // Forges a set-up in progress by a pid that no longer exists: state in the low word, the dead
  // pid in the high word.
  block.header()->owner = OSS_TRACE_STATE_SETTING_UP | static_cast<std::uint64_t>(gone) << 32;
  // A claim held by a dead process is taken over, and the new owner's pid is written into the high
  // word.
  EXPECT_EQ(ossTraceControlClaim(block.header(), me, &other), 0u);
  EXPECT_EQ(block.header()->owner >> 32, me);
  // Marking the block destroyed sets the state and leaves it open to a new claim.
  EXPECT_EQ(ossTraceControlMarkDestroyed(block.header(), block.size()), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(block.header()->owner), OSS_TRACE_STATE_DESTROYED);
  EXPECT_EQ(ossTraceControlClaim(block.header(), parent, nullptr), 0u);
}

// The table of attached pids is the header's fixed array attached; attachOverflow counts
// registrations that found no entry.
TEST(TraceControlPids, TableKeepsLivePidsAndReclaimsGoneOnes) {
  MemoryBlock block;
  OSSTraceControlHeader* header = block.header();
  const auto me = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(ossTraceControlRegisterPid(header, me));
  // Registering the same pid twice succeeds but keeps a single entry, as the count of 1 below
  // shows.
  EXPECT_TRUE(ossTraceControlRegisterPid(header, me));  // once only
  std::uint32_t pids[4] = {};
  EXPECT_EQ(ossTraceControlLivePids(header, pids, 4), 1u);
  EXPECT_EQ(pids[0], me);
  ossTraceControlUnregisterPid(header, me);
  EXPECT_EQ(ossTraceControlLivePids(header, pids, 4), 0u);

  // Full of processes that are gone: the next one takes an entry; they are not listed.
  const auto gone = static_cast<std::uint32_t>(GonePid());
  // Fills every entry with a pid that is gone; such entries count as free.
  for (std::uint32_t& entry : header->attached) entry = gone;
  // A null buffer with capacity 0 still returns the count of live pids.
  EXPECT_EQ(ossTraceControlLivePids(header, nullptr, 0), 0u);
  // The new registration reuses an entry of a dead pid even though the table has no empty entry.
  EXPECT_TRUE(ossTraceControlRegisterPid(header, me));
  EXPECT_EQ(ossTraceControlLivePids(header, pids, 4), 1u);
  // Full of live ones: counted, not listed.
  for (std::uint32_t& entry : header->attached) entry = me;
  const std::uint32_t before = header->attachOverflow;
  EXPECT_FALSE(ossTraceControlRegisterPid(header, static_cast<std::uint32_t>(::getppid())));
  EXPECT_EQ(header->attachOverflow, before + 1);
  // Pid 0 is refused.
  EXPECT_FALSE(ossTraceControlRegisterPid(header, 0));
}

// ---------------------------------------------------------------------------------------------
// Real processes: the start-up of the services library attaches the block named by TARN_TRACE.
// ---------------------------------------------------------------------------------------------

class TraceControlProcess : public ::testing::Test {
 public:
  // The name includes this process's pid so that parallel runs create different segments. Setting
  // the variable before any child is spawned lets the child's start-up find this segment by name.
  void SetUp() override {
    name_ = "tracecontrol test " + std::to_string(::getpid());
    ::setenv(OSS_TRACE_CONTROL_ENV, name_.c_str(), 1);
    OSSIPCMemoryExCreateParam param{};
    param.version = OSS_VERSION_STAMP;
    param.name = name_.c_str();
    param.size = ossTraceControlSegmentSize(kBuffer);
    // Exclusive creation fails if a segment of this name already exists, so the test never
    // attaches a leftover block.
    param.flags = OSS_IPC_MEM_READWRITE | OSS_IPC_MEM_EXCLUSIVE;
    param.security = &security_;
    OSSIPCMemoryExInfo info{OSS_VERSION_STAMP, nullptr};
    ASSERT_EQ(segment_.create(&param, &info), 0u);
    view_ = static_cast<char*>(info.address);
    // The mapped size can exceed the requested size, and the check and set-up are given the mapped
    // size.
    mapped_ = ossTraceControlMappedSize(view_);
    ASSERT_GE(mapped_, param.size);
    // Same claim and set-up order as in MemoryBlock, here in a real shared segment.
    ASSERT_EQ(ossTraceControlClaim(header(), static_cast<std::uint32_t>(::getpid()), nullptr), 0u);
    ASSERT_EQ(ossTraceControlSetUp(view_, mapped_, Options(GTRACE_TYPE_WRAP).get()), 0u);
  }
  // Detaches this process's trace attachment before the segment's view is released; the view is
  // only detached if creation got as far as mapping it.
  void TearDown() override {
    gtraceDetach();
    if (view_ != nullptr) segment_.detach();
    ::unsetenv(OSS_TRACE_CONTROL_ENV);
  }
  // Same layout assumption as MemoryBlock: header at the start of the view, GTCB right after it.
  OSSTraceControlHeader* header() { return reinterpret_cast<OSSTraceControlHeader*>(view_); }
  GTCB* gtcb() { return reinterpret_cast<GTCB*>(view_ + OSS_TRACE_CONTROL_HEADER_SIZE); }

  // Every record now in the shared buffer.
  std::vector<std::vector<std::uint8_t>> Records() {
    tarn::test::TraceBlock reader;  // only its dump writer is used, on the shared block
    // This process attaches the shared block only for the dump and detaches at once, so none of
    // its own tracing lands in the buffer.
    gtraceAttach(gtcb(), 1, nullptr, nullptr);
    auto dump = reader.imageDump();
    gtraceDetach();
    // Records are parsed from the dump image.
    return tarn::test::TraceBlock::readRecords(dump, true);
  }

  tarn::test::TempPlatformRoot root_;
  std::string name_;
  // Security parameter with both fields zero.
  OSSIPCSecurityParam security_{OSS_VERSION_STAMP, {0, 0}};
  OSSHIPCMemoryEx segment_;
  char* view_ = nullptr;
  std::uint64_t mapped_ = 0;
};

// The child is given a count of 25 and attaches through its start-up using the name in the
// environment.
TEST_F(TraceControlProcess, ChildAttachesAtStartUpAndRecordsWithItsPid) {
  tarn::test::SpawnedProgram child({TARN_TRACECONTROL_CHILD, "25"});
  // Exit code 3 would mean the child found no block to attach.
  ASSERT_EQ(child.Finish(), 0) << child.output();
  std::size_t entries = 0, exits = 0;
  // Record fields as read here: offset 16 holds the writer's pid, 20 the function id, 32 the
  // record type.
  for (const auto& record : Records()) {
    EXPECT_EQ(tarn::test::field<std::uint32_t>(record, 16), static_cast<std::uint32_t>(child.pid()));
    if (tarn::test::field<std::uint32_t>(record, 20) != ECF_FN_GenRegBin_GetNext) continue;
    const auto type = tarn::test::field<std::uint16_t>(record, 32);
    entries += type == GTRACE_REC_ENTRY;
    exits += type == GTRACE_REC_EXIT;
  }
  // One entry and one exit per loop pass of the child, so 25 of each.
  EXPECT_EQ(entries, 25u);
  EXPECT_EQ(exits, 25u);
  // The dump attachment in Records goes through gtraceAttach directly and is not counted, so the
  // count stays at the child's one.
  EXPECT_EQ(header()->attachCount, 1u);
  // A normal end lets go of the entry in the table.
  EXPECT_EQ(std::count(std::begin(header()->attached), std::end(header()->attached),
                       static_cast<std::uint32_t>(child.pid())),
            0);
}

// The child prints "attached" only after its start-up attach, then blocks on standard input until
// it is killed.
TEST_F(TraceControlProcess, AttachedChildIsListedUntilKilledAndTheBlockStaysUsable) {
  tarn::test::SpawnedProgram child({TARN_TRACECONTROL_CHILD, "0", "--wait"});
  ASSERT_EQ(child.ReadLine(), "attached");
  std::uint32_t pids[4] = {};
  // The live pid list holds just the waiting child.
  ASSERT_EQ(ossTraceControlLivePids(header(), pids, 4), 1u);
  EXPECT_EQ(pids[0], static_cast<std::uint32_t>(child.pid()));
  // The child is killed while still attached, so it never unregisters.
  EXPECT_EQ(child.Kill(), 128 + SIGKILL);
  // The killed process never let go of its entry; it is not listed as attached.
  EXPECT_EQ(std::count(std::begin(header()->attached), std::end(header()->attached),
                       static_cast<std::uint32_t>(child.pid())),
            1);
  // The stale entry stays in the table but is filtered out because its process is gone.
  EXPECT_EQ(ossTraceControlLivePids(header(), pids, 4), 0u);
  // The killed writer left the block valid, and another child can attach and trace.
  EXPECT_EQ(ossTraceControlCheck(view_, mapped_, nullptr, nullptr), 0u);
  tarn::test::SpawnedProgram next({TARN_TRACECONTROL_CHILD, "3"});
  EXPECT_EQ(next.Finish(), 0) << next.output();
  std::size_t points = 0;
  for (const auto& record : Records()) points += tarn::test::field<std::uint32_t>(record, 20) == ECF_FN_GenRegBin_GetNext;
  // Three entries and three exits of the new child; the killed child ran with count 0 and wrote no
  // records.
  EXPECT_EQ(points, 6u);
}

// A change that must make the child's start-up refuse or miss the block; apply gets the fixture to
// reach mapped_, the GTCB and the environment.
struct Refusal {
  const char* what;
  std::function<void(TraceControlProcess&, OSSTraceControlHeader*)> apply;
};

TEST_F(TraceControlProcess, RefusedOrAbsentBlocksAreNotAttached) {
  const Refusal refusals[] = {
      {"bad eye-catcher", [](TraceControlProcess&, OSSTraceControlHeader* h) { h->eyeCatcher[1] = '?'; }},
      {"destroyed", [](TraceControlProcess& t, OSSTraceControlHeader* h) { ossTraceControlMarkDestroyed(h, t.mapped_); }},
      {"data offset outside", [](TraceControlProcess& t, OSSTraceControlHeader*) {
         // An offset outside the segment in the ring block right after the GTCB.
         reinterpret_cast<RamboCB*>(t.gtcb() + 1)->dataOffset = 0xFFFFFF00;
       }},
      {"another name", [](TraceControlProcess&, OSSTraceControlHeader*) { ::setenv(OSS_TRACE_CONTROL_ENV, "no such block", 1); }},
      {"empty name", [](TraceControlProcess&, OSSTraceControlHeader*) { ::setenv(OSS_TRACE_CONTROL_ENV, "", 1); }},
  };
  // A copy of the whole good block, restored before each case so damages do not pile up.
  const auto saved = std::make_unique<char[]>(mapped_);
  std::memcpy(saved.get(), view_, mapped_);
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    std::memcpy(view_, saved.get(), mapped_);
    ::setenv(OSS_TRACE_CONTROL_ENV, name_.c_str(), 1);
    refusal.apply(*this, header());
    std::string output;
    // Exit code 3 is the child's report that it did not attach; its output is shown on failure.
    EXPECT_EQ(tarn::test::RunProgram({TARN_TRACECONTROL_CHILD, "5"}, &output), 3) << output;
    // rfind at position 0 tests that the output starts with "not attached".
    EXPECT_EQ(output.rfind("not attached", 0), 0u) << output;
  }
  ::setenv(OSS_TRACE_CONTROL_ENV, name_.c_str(), 1);
  std::memcpy(view_, saved.get(), mapped_);
  // With the block restored and attachable, it holds no records, so no refused child wrote
  // anything.
  EXPECT_EQ(Records().size(), 0u);
}

}  // namespace
