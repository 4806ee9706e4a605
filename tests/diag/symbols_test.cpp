// The symbol layer: stack walks (live, step-wise, from a signal's context, from hostile contexts),
// names and lines of addresses (live and offline), the module lists, and several threads at once.
#include "osse/diag/symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/winerror.h"

// Functions whose demangled names the lookups must give (outside the unnamed namespace, so that
// their names read as written).
namespace widgets {
// The volatile counter is read inside every function below, so none of their bodies can be folded
// into a constant or merged with another. Nothing in this file writes it, so it stays zero and
// operator< returns false.
extern volatile int g_turns;
volatile int g_turns = 0;
// Serves only as a type, so that a static member and an operator get class-qualified names for the
// lookups to demangle.
struct Gadget {
  // The name tests expect exactly "widgets::Gadget::Spin(int)" for this address.
  __attribute__((noinline)) static int Spin(int by) { return g_turns + by; }
};
// NameCases takes this function's address through a typed function pointer, and the lookup must
// give the full signature with both const-reference parameters.
__attribute__((noinline)) bool operator<(const Gadget&, const Gadget&) { return g_turns > 0; }
// Instantiated with int in NameCases. The expected demangled form carries the return type, "int
// widgets::Twice<int>(int)", unlike the other functions here.
template <typename T>
__attribute__((noinline)) T Twice(T value) {
  return value + value + g_turns;
}
// A null b adds nothing. Several tests use this function's address as a well-known point in the
// program, both demangled and, with demangling off, as its raw symbol-table name.
__attribute__((noinline)) long Plain(long a, const char* b) { return a + (b ? *b : 0) + g_turns; }
}  // namespace widgets

namespace {

using tarn::platform::GetLastError;

// ---------------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------------

std::string ProgramPath() {
  // The buffer is one byte larger than the most readlink is allowed to write.
  char path[4096];
  // readlink neither terminates the string nor reports truncation. The returned length builds the
  // result, and a failure (-1) or an empty link gives an empty string, which matches no module
  // path.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// The GNU build id of an ELF file, read from its note sections as readelf -n shows them.
std::vector<std::uint8_t> FileBuildId(const std::string& path) {
  // The whole file is read into memory, and all offsets below index into that copy.
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file shorter than a 64-bit ELF header gives an empty id. Only this size is checked before
  // the header fields are trusted.
  if (file.size() < sizeof(Elf64_Ehdr)) return {};
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  // Section headers are visited in table order, each found at e_shoff plus its index times
  // e_shentsize.
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    const std::size_t at = header.e_shoff + i * header.e_shentsize;
    // A section header that would run past the end of the file ends the search rather than reading
    // beyond the copy.
    if (at + sizeof section > file.size()) break;
    std::memcpy(&section, file.data() + at, sizeof section);
    // Only note sections whose whole body lies inside the file are walked.
    if (section.sh_type != SHT_NOTE || section.sh_offset + section.sh_size > file.size()) continue;
    // Notes are read one after another until no full note header fits in the rest of the section.
    for (std::size_t n = section.sh_offset; n + sizeof(Elf64_Nhdr) <= section.sh_offset + section.sh_size;) {
      Elf64_Nhdr note;
      std::memcpy(&note, file.data() + n, sizeof note);
      const std::size_t name = n + sizeof note;
      // The note's name is padded to a multiple of 4 bytes. For example, n_namesz 4 ("GNU" plus
      // its terminator) puts the descriptor 4 bytes after the name, and n_namesz 5 would put it 8
      // bytes after.
      const std::size_t desc = name + ((note.n_namesz + 3) & ~3u);
      // The name check compares 4 bytes, the terminator included, so a longer name that starts
      // with GNU does not match. The descriptor must also fit in the file.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(file.data() + name, "GNU", 4) == 0 &&
          desc + note.n_descsz <= file.size())
        return std::vector<std::uint8_t>(file.begin() + desc, file.begin() + desc + note.n_descsz);
      // The next note starts after the descriptor, again padded to 4 bytes. A 20-byte id advances
      // 20 bytes, and an 18-byte one would advance 20.
      n = desc + ((note.n_descsz + 3) & ~3u);
    }
  }
  // No GNU build-id note in any note section gives an empty vector, which the module tests reject
  // with ASSERT_FALSE.
  return {};
}

// ossEnumerateModulesSafe returns the total number of modules even when it fills fewer (see
// ACapacityBelowTheCountFillsOnlyWhatFits). The min keeps only the filled entries: with 300
// modules, found is 300 and the vector stays at 256.
std::vector<OSSModuleInfo> Modules() {
  std::vector<OSSModuleInfo> modules(256);
  const std::size_t found = ossEnumerateModulesSafe(modules.data(), modules.size());
  modules.resize(std::min(found, modules.size()));
  return modules;
}

// Module ranges are half-open, [base, end). The returned pointer points into the caller's vector
// and is valid only while that vector lives.
const OSSModuleInfo* ModuleOf(const std::vector<OSSModuleInfo>& modules, std::uint64_t address) {
  for (const OSSModuleInfo& module : modules)
    if (address >= module.base && address < module.end) return &module;
  return nullptr;
}

// The displacement is not wanted here. Per UnknownAddresses, an address of no module still yields
// text ("?unknown" or a hex form), so the buffer is filled either way.
std::string NameOf(std::uint64_t address) {
  char name[512];
  ossSymbolNameForAddress(address, name, sizeof name, nullptr);
  return name;
}

// Where a frame's address is looked up: a return address stands after its call.
std::uint64_t LookupAddress(const OSSStackFrameInfo& frame) {
  // A return address points just after its call instruction and may already belong to the next
  // line or the next function. Stepping back one byte lands inside the call. Exact frames, such as
  // the context's own instruction, are looked up as they are.
  return (frame.flags & OSS_FRAME_EXACT) ? frame.instruction : frame.instruction - 1;
}

// ---------------------------------------------------------------------------------------------
// Functions the walks must find (kept out of line; the volatile use after each call keeps the
// call from becoming a jump that would leave no frame)
// ---------------------------------------------------------------------------------------------

int g_buildIdCheckSentinel = 0;  // a small global that holds no ELF header
// Several threads walk at once: the counter after each call is atomic.
std::atomic<int> g_sink {0};
// Holds the source line of the walking call in WalkHere, recorded at run time so that the line
// expected from the debug information follows any edit to this file.
std::atomic<int> g_walkLine {0};

// Walks the calling thread from inside its own frame, so frames[0] is expected to be WalkHere and
// frames[1] its caller.
__attribute__((noinline)) std::size_t WalkHere(OSSStackFrameInfo* frames, std::size_t capacity) {
  // __LINE__ + 1 is the line of the next statement. This store must stay directly above the
  // ossStackWalkFromContext call, or the line comparison in the tests fails.
  g_walkLine.store(__LINE__ + 1);
  // A null context means the walk starts from the current thread's own registers.
  const std::size_t count = ossStackWalkFromContext(nullptr, frames, capacity);
  g_sink.fetch_add(1);
  return count;
}

// Per CollectsReturnAddressesFromTheCallersFrame, ossWalkStackCollect stores nothing for
// CollectInner itself. Its first address is CollectInner's return into CollectOuter, and each unit
// of skip drops one more leading address.
__attribute__((noinline)) std::uint32_t CollectInner(std::uintptr_t* array, std::uint32_t length, std::uint32_t skip) {
  const std::uint32_t stored = ossWalkStackCollect(skip, array, length);
  g_sink.fetch_add(1);
  return stored;
}

// Gives the collection a known caller, so that the first collected address can be checked by name,
// and a second level for skip to remove.
__attribute__((noinline)) std::uint32_t CollectOuter(std::uintptr_t* array, std::uint32_t length, std::uint32_t skip) {
  const std::uint32_t stored = CollectInner(array, length, skip);
  g_sink.fetch_add(1);
  return stored;
}


// ---------------------------------------------------------------------------------------------
// The walk of the live process
// ---------------------------------------------------------------------------------------------

TEST(SymbolsWalk, FindsTheWalkingFunctionWithItsFileAndLine) {
  // Sixty-four frames is far more than the depth checked; only the first two are inspected by
  // name.
  OSSStackFrameInfo frames[64];
  const std::size_t count = WalkHere(frames, 64);
  // At least WalkHere, this test body and the framework code that called it.
  ASSERT_GE(count, 3u);
  // LookupAddress picks the exact or return-address form according to the frame's flag, so this
  // works whichever the walk reports for its first frame.
  const std::uint64_t address = LookupAddress(frames[0]);
  EXPECT_NE(NameOf(address).find("WalkHere"), std::string::npos) << NameOf(address);
  EXPECT_NE(NameOf(LookupAddress(frames[1])).find("FindsTheWalkingFunctionWithItsFileAndLine"), std::string::npos)
      << NameOf(LookupAddress(frames[1]));

  // The struct carries its own size, as the layer's other struct queries do; ossSymGetModuleInfo
  // below refuses a struct whose size is given as 4.
  OSSSymLine line {};
  line.sizeOfStruct = sizeof line;
  std::uint32_t displacement = 0;
  // Process handle 0 stands for this process throughout these tests, while the handle of another
  // pid is refused (see RefusesWhatItCannotWalk).
  ASSERT_TRUE(ossSymGetLineFromAddr(0, address, &displacement, &line));
  EXPECT_NE(std::string(line.fileName).find("symbols_test.cpp"), std::string::npos) << line.fileName;
  // Because the looked-up address is inside the call instruction, the line table gives the line of
  // the call that g_walkLine recorded.
  EXPECT_EQ(line.lineNumber, static_cast<std::uint32_t>(g_walkLine.load()));

  // The same frame, symbolised offline from the module list and the file on disk.
  const std::vector<OSSModuleInfo> modules = Modules();
  // The address is inside the program, so the module that contains it must be the program file
  // itself.
  const OSSModuleInfo* module = ModuleOf(modules, address);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(std::string(module->path), ProgramPath());
  OSSSymbolizedFrame offline;
  // Offline symbolising takes the file path, the recorded build id and an offset relative to the
  // module's load base, and works from the file on disk instead of the live process.
  ASSERT_TRUE(ossSymbolizeOffline(module->path, module->buildId, module->buildIdLength, address - module->base, &offline));
  EXPECT_NE(offline.function.find("WalkHere"), std::string::npos) << offline.function;
  EXPECT_NE(offline.file.find("symbols_test.cpp"), std::string::npos) << offline.file;
  EXPECT_EQ(offline.line, static_cast<std::uint32_t>(g_walkLine.load()));
  // The id recorded at load time and the id in the file agree, because they come from the same
  // file.
  EXPECT_FALSE(offline.buildIdMismatch);
  // The offset is the distance into the function. It is above zero because the looked-up address
  // lies inside WalkHere's body, past its first byte.
  EXPECT_GT(offline.offset, 0u);
}

TEST(SymbolsWalk, StopsWhenTheArrayIsFullAndFillsNoMore) {
  OSSStackFrameInfo frames[4];
  // The 0xAB fill shows whether any frame past the capacity was written.
  std::memset(frames, 0xAB, sizeof frames);
  // The end is preset to a value other than the expected one, so Full can only come from the walk.
  OSSStackWalkEnd end = OSSStackWalkEnd::Outermost;
  // A capacity of 2 is below the depth of any gtest stack, so the walk must stop because the array
  // is full.
  const std::size_t count = ossStackWalkFromContext(nullptr, frames, 2, &end);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(end, OSSStackWalkEnd::Full);
  EXPECT_EQ(frames[2].instruction, 0xABABABABABABABABull);  // beyond capacity: untouched
  // The stack grows downward, so the caller's frame sits at a higher stack pointer than its
  // callee's.
  EXPECT_LT(frames[0].stackPointer, frames[1].stackPointer);
  // With no array nothing is stored, whatever capacity is given.
  EXPECT_EQ(ossStackWalkFromContext(nullptr, nullptr, 8, &end), 0u);
}

TEST(SymbolsWalk, ReachesTheOutermostFrame) {
  // 256 frames is enough to reach the outermost frame of the test program. The end is preset to
  // Failed so that Outermost must be written by the walk.
  OSSStackFrameInfo frames[256];
  OSSStackWalkEnd end = OSSStackWalkEnd::Failed;
  const std::size_t count = ossStackWalkFromContext(nullptr, frames, 256, &end);
  EXPECT_EQ(end, OSSStackWalkEnd::Outermost);
  ASSERT_GT(count, 3u);
  // Strictly rising stack pointers show that each step moved outward and no frame repeats.
  for (std::size_t i = 1; i < count; ++i) EXPECT_GT(frames[i].stackPointer, frames[i - 1].stackPointer) << i;
  // main is on the way out.
  bool sawMain = false;
  // main is not mangled, so its symbol name compares exactly. Every frame is scanned because the
  // number of runtime frames between main and this test is not fixed.
  for (std::size_t i = 0; i < count; ++i) sawMain |= NameOf(LookupAddress(frames[i])) == "main";
  EXPECT_TRUE(sawMain);
}

TEST(SymbolsWalk, CollectsReturnAddressesFromTheCallersFrame) {
  std::uintptr_t array[16];
  // The 0xCD fill makes the zeroing of unused slots visible.
  std::memset(array, 0xCD, sizeof array);
  const std::uint32_t stored = CollectOuter(array, 16, 0);
  ASSERT_GE(stored, 2u);
  // The first address returns into the caller's caller: CollectOuter, where it called CollectInner.
  EXPECT_NE(NameOf(array[0] - 1).find("CollectOuter"), std::string::npos) << NameOf(array[0] - 1);
  // Every slot past the stored count is zeroed, not left at the fill.
  for (std::uint32_t i = stored; i < 16; ++i) EXPECT_EQ(array[i], 0u) << i;  // zeroed past the walk

  std::uintptr_t skipped[16];
  // Skipping one address drops the return into CollectOuter, so the first address now returns into
  // this test body. For example, 10 stored before gives 9 now.
  const std::uint32_t afterSkip = CollectOuter(skipped, 16, 1);
  EXPECT_EQ(afterSkip + 1, stored);
  EXPECT_NE(NameOf(skipped[0] - 1).find("CollectsReturnAddressesFromTheCallersFrame"), std::string::npos)
      << NameOf(skipped[0] - 1);

  // The 7 is overwritten. With room for one, only the first address is stored and the count is 1.
  std::uintptr_t one[1] = {7};
  EXPECT_EQ(CollectOuter(one, 1, 0), 1u);
  // The return address from CollectInner into CollectOuter does not depend on which line called
  // CollectOuter, so it matches the earlier walk.
  EXPECT_EQ(one[0], array[0]);
  // A null array stores nothing and reports zero, whatever length is given.
  EXPECT_EQ(ossWalkStackCollect(0, nullptr, 4), 0u);
}

// ---------------------------------------------------------------------------------------------
// The step-wise walk over a context
// ---------------------------------------------------------------------------------------------

std::atomic<int> g_reads {0};
// Reads straight from this process's memory, which works because the walked stack is the calling
// thread's own. Each read bumps g_reads and reports the full size as read.
int CountingReader(OSSSymProcess, std::uint64_t address, void* buffer, std::uint32_t size, std::uint32_t* got) {
  ++g_reads;
  std::memcpy(buffer, reinterpret_cast<const void*>(address), size);
  *got = size;
  return 1;
}
// Fails every read and reports no bytes, so the walk has only the context itself to go on.
int RefusingReader(OSSSymProcess, std::uint64_t, void*, std::uint32_t, std::uint32_t* got) {
  *got = 0;
  return 0;
}

struct StepWalkCase {
  // Also the suffix of each instantiated test's name.
  const char* name;
  // A null reader leaves the walk to read memory itself, or through a callback registered with
  // ossSymRegisterCallback (see TheRegisteredCallbackReadsTheStackOfAWalkWithoutReader).
  OSSReadMemoryRoutine reader;
  bool beyondFirst;  // frames past the context's own are found
};

class SymbolsStepWalk : public ::testing::TestWithParam<StepWalkCase> {};

// Captures its own registers and steps outward until the walk returns false or 200 frames are
// held. Kept out of line so that frames[0] is this function.
__attribute__((noinline)) std::vector<OSSStackFrame64> StepWalkFromHere(OSSReadMemoryRoutine reader) {
  ucontext_t context;
  // The context holds the registers at this point, so the first frame the walk reports is inside
  // StepWalkFromHere.
  getcontext(&context);
  std::vector<OSSStackFrame64> frames;
  // The frame starts zeroed. The same frame and context are passed to every call, and each
  // successful call's frame is copied out.
  OSSStackFrame64 frame {};
  // The 200 bound ends a walk that does not stop by itself; the test then treats reaching it as a
  // failure.
  while (frames.size() < 200 &&
         ossStackWalk(OSS_IMAGE_FILE_MACHINE_AMD64, 0, 0, &frame, &context, reader, nullptr, nullptr, nullptr))
    frames.push_back(frame);
  g_sink.fetch_add(1);
  return frames;
}

TEST_P(SymbolsStepWalk, StepsFromTheContextToItsCallers) {
  // The counter is shared by all instantiations, so it is reset before each walk.
  g_reads = 0;
  const std::vector<OSSStackFrame64> frames = StepWalkFromHere(GetParam().reader);
  ASSERT_GE(frames.size(), 1u);
  // The first frame's PC comes from the context and is exact, so it is looked up without stepping
  // back.
  EXPECT_NE(NameOf(frames[0].addrPC).find("StepWalkFromHere"), std::string::npos) << NameOf(frames[0].addrPC);
  EXPECT_NE(frames[0].funcTableEntry, 0u);
  // The function-table entry is nonzero and lies at or below the PC.
  EXPECT_LE(frames[0].funcTableEntry, frames[0].addrPC);
  // The refusing reader lets the walk produce only the context's own frame, so exactly one frame
  // comes back.
  if (!GetParam().beyondFirst) {
    EXPECT_EQ(frames.size(), 1u);
    return;
  }
  ASSERT_GE(frames.size(), 3u);
  EXPECT_LT(frames.size(), 200u);
  // Consecutive frames chain together: the first frame's return address is the PC of the next one.
  EXPECT_EQ(frames[0].addrReturn, frames[1].addrPC);
  // frames[1].addrPC is a return address, so one byte is taken off before the lookup.
  EXPECT_NE(NameOf(frames[1].addrPC - 1).find("StepsFromTheContextToItsCallers"), std::string::npos)
      << NameOf(frames[1].addrPC - 1);
  // A zero return address on the last frame shows the walk ended at the outermost frame and not at
  // the 200 bound.
  EXPECT_EQ(frames.back().addrReturn, 0u);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].addrStack, frames[i - 1].addrStack);
  if (GetParam().reader == CountingReader) {
    // The first frame is built from the context without any read, and each later step reads once.
    // Twelve frames, for example, mean eleven reads.
    EXPECT_EQ(g_reads.load(), static_cast<int>(frames.size()) - 1);  // one per step past the first frame
  }
}

// The lambda turns each case's name into the test-name suffix, giving
// Readers/SymbolsStepWalk.StepsFromTheContextToItsCallers/Kernel and so on.
INSTANTIATE_TEST_SUITE_P(Readers, SymbolsStepWalk,
                         ::testing::Values(StepWalkCase {"Kernel", nullptr, true},
                                           StepWalkCase {"Counting", CountingReader, true},
                                           StepWalkCase {"Refusing", RefusingReader, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SymbolsStepWalk, RefusesWhatItCannotWalk) {
  ucontext_t context;
  getcontext(&context);
  OSSStackFrame64 frame {};
  // Any machine value other than OSS_IMAGE_FILE_MACHINE_AMD64 is refused, and the last error is
  // set to invalid parameter.
  EXPECT_FALSE(ossStackWalk(0x14C, 0, 0, &frame, &context, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), tarn::platform::ERROR_INVALID_PARAMETER);
  // A missing frame or a missing context is refused.
  EXPECT_FALSE(ossStackWalk(OSS_IMAGE_FILE_MACHINE_AMD64, 0, 0, nullptr, &context, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(ossStackWalk(OSS_IMAGE_FILE_MACHINE_AMD64, 0, 0, &frame, nullptr, nullptr, nullptr, nullptr, nullptr));
  // A handle other than this process's own is refused with invalid parameter, even with a valid
  // frame and context.
  EXPECT_FALSE(ossStackWalk(OSS_IMAGE_FILE_MACHINE_AMD64, static_cast<OSSSymProcess>(::getpid()) + 1, 0, &frame,
                            &context, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), tarn::platform::ERROR_INVALID_PARAMETER);
  // The refusals leave the frame as it was, including its reserved state.
  EXPECT_EQ(frame.reserved[0], 0u);
}

// ---------------------------------------------------------------------------------------------
// From a signal's context
// ---------------------------------------------------------------------------------------------

OSSStackFrameInfo g_signalFrames[64];
// The handler writes these globals. raise delivers the signal to the calling thread before it
// returns, so they are set by the time RaisingFunction returns.
std::size_t g_signalCount = 0;
OSSStackWalkEnd g_signalEnd = OSSStackWalkEnd::Failed;
std::uint64_t g_signalInstruction = 0;

// Walks from the interrupted context the kernel passes in, not from the handler's own frame, which
// sits on the alternate stack.
void WalkInHandler(int, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  // Records the interrupted instruction pointer so the test can check the walk's first frame
  // against it.
  g_signalInstruction = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  g_signalCount = ossStackWalkFromContext(uc, g_signalFrames, 64, &g_signalEnd);
}

// Kept out of line, with the atomic use after raise, so that its frame exists when the signal
// arrives.
__attribute__((noinline)) void RaisingFunction() {
  ::raise(SIGUSR1);
  g_sink.fetch_add(1);
}

TEST(SymbolsSignal, WalksFromTheHandlersContextOnAnAlternateStack) {
  // Runs in a child, so the alternate stack and the SIGUSR1 handler do not outlive this test. Each
  // return code from 10 to 15 names the step that failed.
  const int status = tarn::test::InChild([] {
    // The handler runs on this 64 KiB buffer, apart from the stack it interrupted, so only the
    // passed context leads back to RaisingFunction.
    std::vector<char> stack(64 * 1024);
    stack_t alternate {};
    alternate.ss_sp = stack.data();
    alternate.ss_size = stack.size();
    if (::sigaltstack(&alternate, nullptr) != 0) return 10;
    struct sigaction action {};
    action.sa_sigaction = WalkInHandler;
    // SA_SIGINFO selects the three-argument handler that receives the context, and SA_ONSTACK
    // moves it onto the alternate stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGUSR1, &action, nullptr) != 0) return 11;
    RaisingFunction();
    if (g_signalCount < 3) return 12;
    // The first frame must be exactly the interrupted instruction and flagged as exact, because it
    // is not a return address.
    if (g_signalFrames[0].instruction != g_signalInstruction || !(g_signalFrames[0].flags & OSS_FRAME_EXACT)) return 13;
    // The walk may end as Full or Outermost, but not as Failed.
    if (g_signalEnd == OSSStackWalkEnd::Failed) return 14;
    // The raising function is among the first frames (raise itself may stand in front of it).
    for (std::size_t i = 0; i < g_signalCount && i < 6; ++i)
      if (NameOf(LookupAddress(g_signalFrames[i])).find("RaisingFunction") != std::string::npos) return 0;
    // RaisingFunction was not among the first six frames.
    return 15;
  });
  EXPECT_EQ(status, 0);
}

// Contexts no thread could have: the walk gives the context's own frame and stops, bounded,
// without faulting (each case runs in a child, so a fault would show as a signal status).
struct BogusContext {
  const char* name;
  // Where the forged stack pointer points: at zero, at an unmapped address, into a readable page
  // of a repeated constant, into a page whose words hold their own addresses, or at the last word
  // before an unreadable page.
  enum Stack { Zero, Unmapped, Garbage, SelfLoop, GuardEdge } stack;
  // Also replaces the instruction pointer with 0x1234, a low address where no code is expected.
  bool bogusInstruction;
};

class SymbolsBogusContext : public ::testing::TestWithParam<BogusContext> {};

TEST_P(SymbolsBogusContext, StopsBoundedWithoutFaulting) {
  const BogusContext param = GetParam();
  // A fault during the walk would end the child by a signal, and the status would then be nonzero.
  const int status = tarn::test::InChild([param] {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Two pages: the first readable, the second not (a guard page past the end).
    auto* area = static_cast<std::uint64_t*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // The second page is made unreadable, so any read past the end of the first page faults.
    if (area == MAP_FAILED || ::mprotect(reinterpret_cast<char*>(area) + page, page, PROT_NONE) != 0) return 20;
    // The number of 8-byte words in one page, for example 512 for a 4096-byte page.
    const std::size_t words = page / sizeof *area;
    // In the SelfLoop case each word holds its own address, so a frame-pointer chain read from the
    // page leads back to the same place. The other cases see the same constant in every word.
    for (std::size_t i = 0; i < words; ++i)
      area[i] = param.stack == BogusContext::SelfLoop ? reinterpret_cast<std::uint64_t>(&area[i])
                                                      : 0xDEADBEEF12345678ull;
    ucontext_t context;
    // getcontext fills every register with real values; only RSP, RBP and sometimes RIP are then
    // forged.
    getcontext(&context);
    std::uint64_t sp = 0;
    switch (param.stack) {
      case BogusContext::Zero: sp = 0; break;
      case BogusContext::Unmapped: sp = 0x7FFF00000000ull; break;
      case BogusContext::Garbage:
      // Half-way into the page, for example word 256 of 512, so the stack pointer has 2048
      // readable bytes above it.
      case BogusContext::SelfLoop: sp = reinterpret_cast<std::uint64_t>(&area[words / 2]); break;
      // The last word of the readable page, so reading one word further touches the guard page.
      case BogusContext::GuardEdge: sp = reinterpret_cast<std::uint64_t>(&area[words - 1]); break;
    }
    context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp);
    // RBP is 16 bytes above RSP. For GuardEdge that is page + 8 from the area's start, inside the
    // guard page, so following it must not fault.
    context.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(sp + 16);
    if (param.bogusInstruction) context.uc_mcontext.gregs[REG_RIP] = 0x1234;
    OSSStackFrameInfo frames[32];
    OSSStackWalkEnd end = OSSStackWalkEnd::Outermost;
    const std::size_t count = ossStackWalkFromContext(&context, frames, 32, &end);
    // The walk must report at least the context's own frame and never more than the capacity.
    if (count < 1 || count > 32) return 21;
    // The first frame is the context's instruction pointer as given, including the forged 0x1234.
    if (frames[0].instruction != static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RIP])) return 22;
    if (frames[0].stackPointer != sp) return 23;
    // A walk that filled all 32 slots would mean the forged stack was followed without bound.
    if (end == OSSStackWalkEnd::Full) return 24;  // every case ends well before 32 frames
    for (std::size_t i = 1; i < count; ++i)
      if (frames[i].stackPointer <= frames[i - 1].stackPointer) return 25;
    return 0;
  });
  EXPECT_EQ(status, 0) << GetParam().name;
}

// Each kind of stack runs with the real instruction pointer and, except UnmappedStack, with a
// forged one too.
INSTANTIATE_TEST_SUITE_P(
    Contexts, SymbolsBogusContext,
    ::testing::Values(BogusContext {"ZeroStack", BogusContext::Zero, false},
                      BogusContext {"ZeroStackBogusInstruction", BogusContext::Zero, true},
                      BogusContext {"UnmappedStack", BogusContext::Unmapped, false},
                      BogusContext {"GarbageStack", BogusContext::Garbage, false},
                      BogusContext {"GarbageStackBogusInstruction", BogusContext::Garbage, true},
                      BogusContext {"SelfReferencingStack", BogusContext::SelfLoop, false},
                      BogusContext {"SelfReferencingStackBogusInstruction", BogusContext::SelfLoop, true},
                      BogusContext {"StackAtAGuardPage", BogusContext::GuardEdge, false},
                      BogusContext {"StackAtAGuardPageBogusInstruction", BogusContext::GuardEdge, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ossSymReadMemory reports whether the whole range could be read, and copies nothing unless it
// could.
TEST(SymbolsMemory, ReadsOnlyWhatTheKernelLetsBeRead) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto* area = static_cast<unsigned char*>(
      ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  // Each byte holds its offset modulo 256, so a copy from the wrong place would show in the
  // comparison.
  for (std::size_t i = 0; i < page; ++i) area[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(::mprotect(area + page, page, PROT_NONE), 0);
  // Turns an offset from the start of the mapping into an absolute address.
  const auto at = [&](std::size_t offset) { return reinterpret_cast<std::uint64_t>(area) + offset; };
  // AcrossIntoTheGuardPage starts 4 bytes before the guard page and asks for 8, so half the range
  // is unreadable and the whole read must fail. NothingAsked asks for zero bytes at an unmapped
  // address and succeeds.
  const struct {
    const char* name;
    std::uint64_t address;
    std::size_t size;
    bool readable;
  } cases[] = {
      {"WithinAPage", at(100), 16, true},
      {"UpToTheGuardPage", at(page - 8), 8, true},
      {"AcrossIntoTheGuardPage", at(page - 4), 8, false},
      {"InTheGuardPage", at(page + 8), 4, false},
      {"Null", 0, 4, false},
      {"LowPage", 0x10, 4, false},
      {"Unmapped", 0x7FFF00000000ull, 8, false},
      {"NothingAsked", 0x7FFF00000000ull, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char buffer[16];
    // The 0xEE fill shows whether a failed read wrote anything into the buffer.
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(ossSymReadMemory(c.address, buffer, c.size), c.readable);
    // The zero-byte case also falls to the else branch, where its buffer must stay untouched.
    if (c.readable && c.size > 0) {
      EXPECT_EQ(std::memcmp(buffer, reinterpret_cast<const void*>(c.address), c.size), 0);
    } else {
      // Only the first byte is checked, which is enough to show that a refused read did not start
      // copying.
      EXPECT_EQ(buffer[0], 0xEE);  // nothing copied
    }
  }
  ::munmap(area, 2 * page);
}

// ---------------------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------------------

struct NameCase {
  // The case name, reported through SCOPED_TRACE.
  const char* name;
  std::uint64_t address;
  // The exact demangled text the lookup must give at the address.
  const char* expected;
};

// Calling each function makes Twice<int> instantiated and keeps every function in use. The sum
// goes to g_sink, whose value nothing reads.
std::vector<NameCase> NameCases() {
  widgets::Gadget gadget;
  g_sink = widgets::Gadget::Spin(0) + (gadget < gadget) + widgets::Twice(1) + static_cast<int>(widgets::Plain(0, nullptr));
  // A typed pointer names the operator without ambiguity, and its value is the address looked up.
  bool (*less)(const widgets::Gadget&, const widgets::Gadget&) = &widgets::operator<;
  return {
      {"StaticMember", reinterpret_cast<std::uint64_t>(&widgets::Gadget::Spin), "widgets::Gadget::Spin(int)"},
      {"Operator", reinterpret_cast<std::uint64_t>(less),
       "widgets::operator<(widgets::Gadget const&, widgets::Gadget const&)"},
      {"Template", reinterpret_cast<std::uint64_t>(&widgets::Twice<int>), "int widgets::Twice<int>(int)"},
      {"Namespaced", reinterpret_cast<std::uint64_t>(&widgets::Plain), "widgets::Plain(long, char const*)"},
      {"OurLibrary", reinterpret_cast<std::uint64_t>(&ossSymInitialize),
       "ossSymInitialize(unsigned int, char const*, int)"},
  };
}

TEST(SymbolsNames, DemangledNamesOfFunctionsHereAndInOurLibrary) {
  for (const NameCase& c : NameCases()) {
    SCOPED_TRACE(c.name);
    // The displacement is preset to 99 so that the written zero is visible.
    std::uint64_t displacement = 99;
    char name[512];
    ossSymbolNameForAddress(c.address, name, sizeof name, &displacement);
    EXPECT_STREQ(name, c.expected);
    EXPECT_EQ(displacement, 0u);
    // Two bytes into each function the same name comes back, with a displacement of 2.
    ossSymbolNameForAddress(c.address + 2, name, sizeof name, &displacement);
    EXPECT_STREQ(name, c.expected);
    EXPECT_EQ(displacement, 2u);
    // Cut to the buffer, terminated.
    char small[9];
    // A 9-byte buffer holds 8 characters and the terminator: "widgets::Gadget::Spin(int)" comes
    // back as "widgets:".
    ossSymbolNameForAddress(c.address, small, sizeof small, nullptr);
    EXPECT_EQ(std::string(small), std::string(c.expected).substr(0, 8));
  }
}

TEST(SymbolsNames, UnknownAddresses) {
  char name[64];
  std::uint64_t displacement = 5;
  // Address 0 gives the fixed text "?unknown", and the displacement is reset to 0.
  ossSymbolNameForAddress(0, name, sizeof name, &displacement);
  EXPECT_STREQ(name, "?unknown");
  EXPECT_EQ(displacement, 0u);

  // Memory of no module.
  void* anonymous = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(anonymous, MAP_FAILED);
  const auto address = reinterpret_cast<std::uint64_t>(anonymous) + 0x10;
  displacement = 5;
  ossSymbolNameForAddress(address, name, sizeof name, &displacement);
  char expected[32];
  // The fallback is the address in uppercase hex with at least 8 digits. 0x1234 becomes
  // "0x00001234", and a longer mapping address is printed in full.
  std::snprintf(expected, sizeof expected, "0x%08lX", static_cast<unsigned long>(address));
  EXPECT_STREQ(name, expected);
  EXPECT_EQ(displacement, 0u);
  ossSymbolNameForAddress(0x1234, name, sizeof name, nullptr);
  EXPECT_STREQ(name, "0x00001234");

  // The header is followed by 64 bytes in which a found name could be stored. maxNameLength tells
  // the lookup how much room that is, while sizeOfStruct covers the header alone.
  struct {
    OSSSymSymbol head;
    char room[64];
  } symbol {};
  symbol.head.sizeOfStruct = sizeof(OSSSymSymbol);
  symbol.head.maxNameLength = sizeof symbol.room;
  // An address of no module makes the lookup fail with ERROR_MOD_NOT_FOUND.
  EXPECT_FALSE(ossSymGetSymFromAddr(0, address, nullptr, &symbol.head));
  EXPECT_EQ(GetLastError(), tarn::platform::ERROR_MOD_NOT_FOUND);
  ::munmap(anonymous, 4096);
}

// ossUnDecorateSymbolName returns the length of the text it wrote. Names that are not complete
// mangled names come back unchanged.
TEST(SymbolsNames, UndecoratesMangledNamesAndKeepsOthers) {
  const struct {
    const char* mangled;
    const char* plain;
  } cases[] = {
      {"_ZN7widgets6Gadget4TurnEi", "widgets::Gadget::Turn(int)"},
      {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<int, std::allocator<int> >::push_back(int const&)"},
      {"main", "main"},
      {"ossSymInitialize", "ossSymInitialize"},
      {"_Z", "_Z"},  // not a complete mangled name: kept
      {"", ""},
  };
  for (const auto& c : cases) {
    char out[256];
    // The returned length equals the length of the expected plain text.
    EXPECT_EQ(ossUnDecorateSymbolName(c.mangled, out, sizeof out, 0), std::strlen(c.plain)) << c.mangled;
    EXPECT_STREQ(out, c.plain);
  }
  char cut[8];
  // An 8-byte buffer takes 7 characters and the terminator. The return is the 7 written, not the
  // full length of the demangled name.
  EXPECT_EQ(ossUnDecorateSymbolName("_ZN7widgets6Gadget4TurnEi", cut, sizeof cut, 0), 7u);
  EXPECT_STREQ(cut, "widgets");
  // A null name and a zero-sized buffer both give 0.
  EXPECT_EQ(ossUnDecorateSymbolName(nullptr, cut, sizeof cut, 0), 0u);
  EXPECT_EQ(ossUnDecorateSymbolName("main", cut, 0, 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// Offline symbolising
// ---------------------------------------------------------------------------------------------

class SymbolsOffline : public ::testing::Test {
 protected:
  // ossSymInitialize lives in the product's shared library, so module_ is that library. The ASSERT
  // in SetUp stops any test of this fixture when it is not found.
  void SetUp() override {
    modules_ = Modules();
    address_ = reinterpret_cast<std::uint64_t>(&ossSymInitialize);
    module_ = ModuleOf(modules_, address_);
    ASSERT_NE(module_, nullptr);
  }
  // module_ points into this vector, so the vector must be kept for as long as the fixture lives.
  std::vector<OSSModuleInfo> modules_;
  std::uint64_t address_ = 0;
  const OSSModuleInfo* module_ = nullptr;
};

TEST_F(SymbolsOffline, AnAddressInOurSharedLibrary) {
  EXPECT_NE(std::string(module_->path).find("libtarnosse.so"), std::string::npos) << module_->path;
  OSSSymbolizedFrame frame;
  ASSERT_TRUE(ossSymbolizeOffline(module_->path, module_->buildId, module_->buildIdLength, address_ - module_->base,
                                  &frame));
  // The address is the function's first byte, so the offset is 0.
  EXPECT_EQ(frame.function, "ossSymInitialize(unsigned int, char const*, int)");
  EXPECT_EQ(frame.offset, 0u);
  EXPECT_NE(frame.file.find("symbols.cpp"), std::string::npos) << frame.file;
  EXPECT_GT(frame.line, 0u);
  EXPECT_FALSE(frame.buildIdMismatch);
  // The file was read, so it is not reported missing.
  EXPECT_FALSE(frame.fileMissing);
}

TEST_F(SymbolsOffline, ABuildIdThatDiffersIsReportedAndTheLookupStillDone) {
  std::uint8_t other[OSS_SYM_BUILD_ID_SIZE];
  std::memcpy(other, module_->buildId, sizeof other);
  // Flipping every bit of the first byte makes the recorded id differ from the file's.
  other[0] ^= 0xFF;
  OSSSymbolizedFrame frame;
  // A differing id is reported, yet the lookup is still done and succeeds.
  EXPECT_TRUE(ossSymbolizeOffline(module_->path, other, module_->buildIdLength, address_ - module_->base, &frame));
  EXPECT_TRUE(frame.buildIdMismatch);
  EXPECT_EQ(frame.function, "ossSymInitialize(unsigned int, char const*, int)");
  // A shorter recorded id is another id too; no id recorded is not checked.
  EXPECT_TRUE(ossSymbolizeOffline(module_->path, module_->buildId, 4, address_ - module_->base, &frame));
  EXPECT_TRUE(frame.buildIdMismatch);
  // With no id given, nothing is compared and no mismatch is reported.
  EXPECT_TRUE(ossSymbolizeOffline(module_->path, nullptr, 0, address_ - module_->base, &frame));
  EXPECT_FALSE(frame.buildIdMismatch);
}

// The symboliser keeps a module file open by its path: a file replaced under that path (a new
// build) must be read again, and a path through a symbolic link answers as the file itself.
TEST_F(SymbolsOffline, AFileReplacedUnderTheSamePathIsReadAgain) {
  const std::string directory = ::testing::TempDir();
  // The names contain spaces and non-ASCII bytes, so paths must pass through unchanged.
  const std::string copy = directory + "/replaced library \xE2\x82\xAC.so";
  const std::string link = directory + "/link to library.so";
  // Writing to a side file and renaming it over the target puts a new file under the same path,
  // rather than rewriting the file already opened.
  const auto copyFile = [](const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to + ".new", std::ios::binary);
    out << in.rdbuf();
    out.close();
    return std::rename((to + ".new").c_str(), to.c_str()) == 0;
  };
  ASSERT_TRUE(copyFile(module_->path, copy));
  // Any link left by an earlier run is removed first, because symlink fails when the name exists.
  std::remove(link.c_str());
  ASSERT_EQ(::symlink(copy.c_str(), link.c_str()), 0);
  const std::uint64_t relative = address_ - module_->base;
  // The copy and the link to it must both answer like the original library, with a matching id.
  for (const std::string& path : {copy, link}) {
    OSSSymbolizedFrame frame;
    ASSERT_TRUE(ossSymbolizeOffline(path.c_str(), module_->buildId, module_->buildIdLength, relative, &frame));
    EXPECT_FALSE(frame.buildIdMismatch);
    EXPECT_EQ(frame.function, "ossSymInitialize(unsigned int, char const*, int)");
  }
  // Another build under the same name: the program's file.
  ASSERT_TRUE(copyFile(ProgramPath(), copy));
  OSSSymbolizedFrame frame;
  // The result is not checked, because what the program holds at the library's offset is not
  // fixed. The frame is still filled.
  ossSymbolizeOffline(copy.c_str(), module_->buildId, module_->buildIdLength, relative, &frame);
  EXPECT_TRUE(frame.buildIdMismatch);
  // The new file was read rather than the one read before under this path, so the library's
  // function is not found.
  EXPECT_NE(frame.function, "ossSymInitialize(unsigned int, char const*, int)");
  std::remove(link.c_str());
  std::remove(copy.c_str());
}

TEST_F(SymbolsOffline, FilesThatCannotAnswer) {
  const std::string directory = ::testing::TempDir();
  const std::string text = directory + "/not an elf file 'x'*?\xC3\xA9.so";
  // A five-byte text file, far shorter than an ELF header.
  std::ofstream(text) << "hello";
  const std::string truncated = directory + "/truncated.so";
  {
    std::ifstream in(module_->path, std::ios::binary);
    std::vector<char> head(200);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(truncated, std::ios::binary).write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  const struct {
    const char* name;
    std::string path;
  } cases[] = {{"Missing", directory + "/no such module.so"}, {"Directory", directory},
               {"NoElf", text}, {"Truncated", truncated}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OSSSymbolizedFrame frame;
    // The stale name shows that a failed lookup clears the function text.
    frame.function = "stale";
    EXPECT_FALSE(ossSymbolizeOffline(c.path.c_str(), nullptr, 0, 0x1000, &frame));
    // A missing path, a directory, a non-ELF file and a cut-off file are all reported as
    // fileMissing.
    EXPECT_TRUE(frame.fileMissing);
    EXPECT_FALSE(frame.found);
    EXPECT_TRUE(frame.function.empty());
  }
  // An address past every symbol of a real file: nothing found, no fault.
  OSSSymbolizedFrame frame;
  // The file is real and readable, so it is not missing, but no symbol covers that offset.
  EXPECT_FALSE(ossSymbolizeOffline(module_->path, nullptr, 0, 0x7FFFFFFFFFFFull, &frame));
  EXPECT_FALSE(frame.found);
  EXPECT_FALSE(frame.fileMissing);
  // A null path or a null result is refused.
  EXPECT_FALSE(ossSymbolizeOffline(nullptr, nullptr, 0, 0, &frame));
  EXPECT_FALSE(ossSymbolizeOffline(module_->path, nullptr, 0, 0, nullptr));
  std::remove(text.c_str());
  std::remove(truncated.c_str());
}

// ---------------------------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------------------------

TEST(SymbolsModules, ListsTheProgramAndOurLibraryWithMarkerAndBuildIds) {
  const std::vector<OSSModuleInfo> modules = Modules();
  const OSSModuleInfo* program = ModuleOf(modules, reinterpret_cast<std::uint64_t>(&WalkHere));
  const OSSModuleInfo* library = ModuleOf(modules, reinterpret_cast<std::uint64_t>(&ossSymInitialize));
  ASSERT_NE(program, nullptr);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(std::string(program->path), ProgramPath());
  // The program does not export the marker symbol, so its export address is zero.
  EXPECT_EQ(program->exportAddress, 0u);  // the test program is no product library

  // RTLD_NOLOAD returns a handle only for a library already loaded, without loading it again. The
  // handle is needed to look up the marker symbol.
  void* handle = ::dlopen(library->path, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  // The library's export address is where dlsym finds the marker symbol.
  EXPECT_EQ(library->exportAddress, reinterpret_cast<std::uint64_t>(::dlsym(handle, "sqlzThisIsATarnLibrary")));
  EXPECT_NE(library->exportAddress, 0u);
  ::dlclose(handle);

  for (const OSSModuleInfo* module : {program, library}) {
    SCOPED_TRACE(module->path);
    const std::vector<std::uint8_t> fromFile = FileBuildId(module->path);
    ASSERT_FALSE(fromFile.empty());
    // The build id recorded in the module list equals the note read from the file on disk.
    EXPECT_EQ(std::vector<std::uint8_t>(module->buildId, module->buildId + module->buildIdLength), fromFile);
    std::uint8_t loaded[OSS_SYM_BUILD_ID_SIZE];
    // Reading the id from the loaded image at its base returns the id's length and copies the same
    // bytes.
    ASSERT_EQ(ossGetTimestampForLoadedLibrary(reinterpret_cast<const void*>(module->base), loaded), fromFile.size());
    EXPECT_EQ(std::memcmp(loaded, fromFile.data(), fromFile.size()), 0);
    // Given the base of a loaded module, ossImageNtHeader returns that same address, where the
    // module's ELF header is mapped.
    EXPECT_EQ(ossImageNtHeader(reinterpret_cast<const void*>(module->base)), reinterpret_cast<const void*>(module->base));
  }
  // In address order, no overlaps.
  for (std::size_t i = 1; i < modules.size(); ++i) EXPECT_LE(modules[i - 1].end, modules[i].base);
  // Memory that holds no ELF header.
  EXPECT_EQ(ossImageNtHeader(&g_buildIdCheckSentinel), nullptr);
  // A null pointer gives null too.
  EXPECT_EQ(ossImageNtHeader(nullptr), nullptr);
}

TEST(SymbolsModules, ACapacityBelowTheCountFillsOnlyWhatFits) {
  std::vector<OSSModuleInfo> all(256);
  // The total count is taken with room for all modules.
  const std::size_t total = ossEnumerateModulesSafe(all.data(), all.size());
  ASSERT_GE(total, 2u);
  OSSModuleInfo two[3];
  // The 0x5A fill shows that the third slot is left alone.
  std::memset(two, 0x5A, sizeof two);
  // The returned count is the total, even though only two entries fit.
  EXPECT_EQ(ossEnumerateModulesSafe(two, 2), total);
  EXPECT_STREQ(two[0].path, all[0].path);
  EXPECT_STREQ(two[1].path, all[1].path);
  // The entry past the capacity keeps its fill.
  EXPECT_EQ(two[2].base, 0x5A5A5A5A5A5A5A5Aull);
  // A null array only counts.
  EXPECT_EQ(ossEnumerateModulesSafe(nullptr, 10), total);
}

TEST(SymbolsModules, SeesALibraryLoadedLater) {
  // The C library's resolver library: nothing the test program links needs it.
  const std::vector<OSSModuleInfo> before = Modules();
  // The library is not loaded before this call; the check on the earlier list below confirms it.
  void* handle = ::dlopen("libresolv.so.2", RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  // A function exported by that library, whose address must fall inside its mapping.
  const auto address = reinterpret_cast<std::uint64_t>(::dlsym(handle, "ns_initparse"));
  ASSERT_NE(address, 0u);
  // The list taken before dlopen knows nothing of the new library.
  EXPECT_EQ(ModuleOf(before, address), nullptr);
  const std::vector<OSSModuleInfo> after = Modules();
  const OSSModuleInfo* module = ModuleOf(after, address);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(std::string(module->path).find("libresolv"), std::string::npos);
  // Exactly one module was added.
  EXPECT_EQ(after.size(), before.size() + 1);
  // The live session looks at the mappings again for an address of no module it knows.
  EXPECT_NE(NameOf(address).find("ns_initparse"), std::string::npos) << NameOf(address);
  ::dlclose(handle);
}

// stopAfter is the number of collected names after which CollectModule asks the enumeration to
// stop.
struct EnumeratedModules {
  std::vector<std::string> names;
  std::size_t stopAfter;
};
// Modules reported with size 0 are skipped. Returning nonzero continues the enumeration: with
// stopAfter 1, the return after the first collected name is 0.
int CollectModule(const char* name, std::uint64_t, std::uint32_t size, void* context) {
  auto* collected = static_cast<EnumeratedModules*>(context);
  if (size > 0) collected->names.push_back(name);
  return collected->names.size() < collected->stopAfter;
}

TEST(SymbolsModules, EnumeratesLoadedModulesThroughTheCallback) {
  // 1000 is far above any module count, so the whole list is collected.
  EnumeratedModules all {{}, 1000};
  ASSERT_TRUE(ossEnumerateLoadedModules(0, CollectModule, &all));
  bool program = false, library = false;
  for (const std::string& name : all.names) {
    program |= name == ProgramPath();
    library |= name.find("libtarnosse.so") != std::string::npos;
  }
  EXPECT_TRUE(program);
  EXPECT_TRUE(library);
  EnumeratedModules one {{}, 1};
  ASSERT_TRUE(ossEnumerateLoadedModules(0, CollectModule, &one));
  // The 0 returned after the first name ends the enumeration, so exactly one name is held.
  EXPECT_EQ(one.names.size(), 1u);
  // A null callback is refused.
  EXPECT_FALSE(ossEnumerateLoadedModules(0, nullptr, nullptr));
}

// ---------------------------------------------------------------------------------------------
// The symbol layer's own calls
// ---------------------------------------------------------------------------------------------

TEST(SymbolsLayer, InitializeAnswersTrueOnceThenFalse) {
  // Initialization state belongs to the process, so a fresh child gives a known first call. Return
  // codes 30 to 35 name the failing step.
  const int status = tarn::test::InChild([] {
    if (!ossLoadSymDLL(false)) return 30;
    // The first initialization answers 1, and any later one answers 0 whatever its arguments.
    if (ossSymInitialize(0, nullptr, 1) != 1) return 31;
    if (ossSymInitialize(0, nullptr, 1) != 0) return 32;
    if (ossSymInitialize(0, "/elsewhere", 0) != 0) return 33;
    // Cleanup and unloading are both expected to return 0 here.
    if (ossSymCleanup(0) != 0 || ossFreeSymDLL() != 0) return 34;
    // The second call did not take its path.
    char path[256];
    // The path passed to the refused third call was not kept.
    if (!ossSymGetSearchPath(0, path, sizeof path) || std::strcmp(path, "/elsewhere") == 0) return 35;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(SymbolsLayer, SearchPathAndOptions) {
  // Spaces, quotes and wildcard characters are stored exactly as given.
  ASSERT_TRUE(ossSymSetSearchPath(0, "/opt/debug one:/srv/\"quoted\"*?"));
  char path[256];
  ASSERT_TRUE(ossSymGetSearchPath(0, path, sizeof path));
  EXPECT_STREQ(path, "/opt/debug one:/srv/\"quoted\"*?");
  char small[4] = "abc";
  // Too small a buffer fails with ERROR_INSUFFICIENT_BUFFER and leaves an empty string, not a cut
  // path.
  EXPECT_FALSE(ossSymGetSearchPath(0, small, sizeof small));
  EXPECT_EQ(GetLastError(), tarn::platform::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(small, "");
  // A path of OSS_SYM_PATH_SIZE characters, one more than the limit allows with its terminator, is
  // refused with invalid parameter.
  const std::string tooLong(OSS_SYM_PATH_SIZE, 'x');
  EXPECT_FALSE(ossSymSetSearchPath(0, tooLong.c_str()));
  EXPECT_EQ(GetLastError(), tarn::platform::ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(ossSymGetSearchPath(0, path, sizeof path));
  EXPECT_STREQ(path, "/opt/debug one:/srv/\"quoted\"*?");  // unchanged by the refused one
  // A null path restores the default search path.
  ASSERT_TRUE(ossSymSetSearchPath(0, nullptr));
  ASSERT_TRUE(ossSymGetSearchPath(0, path, sizeof path));
  EXPECT_STREQ(path, "-:.debug:/usr/lib/debug");
  // A handle other than this process's own is refused.
  EXPECT_FALSE(ossSymSetSearchPath(static_cast<OSSSymProcess>(::getpid()) + 1, "/x"));

  // The options are saved so they can be restored. They belong to the process, and later tests
  // expect demangled names.
  const std::uint32_t options = ossSymGetOptions();
  EXPECT_EQ(options & (OSS_SYMOPT_UNDNAME | OSS_SYMOPT_LOAD_LINES), OSS_SYMOPT_UNDNAME | OSS_SYMOPT_LOAD_LINES);
  // ossSymSetOptions returns the options now in force. Leaving out OSS_SYMOPT_UNDNAME turns
  // demangling off.
  EXPECT_EQ(ossSymSetOptions(OSS_SYMOPT_LOAD_LINES), OSS_SYMOPT_LOAD_LINES);
  // Without demangling the symbol table's own name comes back.
  EXPECT_EQ(NameOf(reinterpret_cast<std::uint64_t>(&widgets::Plain)), "_ZN7widgets5PlainElPKc");
  // Restoring the saved options brings the demangled names back.
  ossSymSetOptions(options);
  EXPECT_EQ(NameOf(reinterpret_cast<std::uint64_t>(&widgets::Plain)), "widgets::Plain(long, char const*)");
}

TEST(SymbolsLayer, LoadsAndUnloadsAModuleAtABaseOfItsChoice) {
  // The argument differs from the one InitializeAnswersTrueOnceThenFalse passes, and both calls
  // succeed.
  ASSERT_TRUE(ossLoadSymDLL(true));
  const std::string program = ProgramPath();
  const std::uint64_t base = 0x300000000000ull;  // no mapping of this process lies there
  // Loading the program file again at a chosen base returns that base, and a second load of a
  // known module returns its base as well.
  EXPECT_EQ(ossSymLoadModule(0, nullptr, program.c_str(), nullptr, base, 0), base);
  EXPECT_EQ(ossSymLoadModule(0, nullptr, program.c_str(), nullptr, base, 0), base);  // known: its base
  const std::vector<OSSModuleInfo> modules = Modules();
  const OSSModuleInfo* own = ModuleOf(modules, reinterpret_cast<std::uint64_t>(&widgets::Plain));
  ASSERT_NE(own, nullptr);
  // The same offset as Plain's in the real mapping, moved to the chosen base: Plain at own->base +
  // 0x1230 becomes 0x300000001230.
  const std::uint64_t moved = base + (reinterpret_cast<std::uint64_t>(&widgets::Plain) - own->base);
  EXPECT_EQ(ossSymGetModuleBase(0, moved), base);
  // The moved address resolves through the module loaded at the chosen base.
  EXPECT_EQ(NameOf(moved), "widgets::Plain(long, char const*)");

  OSSSymModuleInfo info {};
  info.sizeOfStruct = sizeof info;
  ASSERT_TRUE(ossSymGetModuleInfo(0, moved, &info));
  EXPECT_EQ(info.baseOfImage, base);
  EXPECT_EQ(std::string(info.imageName), program);
  // The loaded module's debug information is DWARF, and its build id equals the file's note.
  EXPECT_EQ(info.symType, OSS_SYM_DWARF);
  EXPECT_EQ(std::vector<std::uint8_t>(info.buildId, info.buildId + info.buildIdLength), FileBuildId(program));
  // A struct whose size is given as 4 is refused with invalid parameter.
  info.sizeOfStruct = 4;
  EXPECT_FALSE(ossSymGetModuleInfo(0, moved, &info));
  EXPECT_EQ(GetLastError(), tarn::platform::ERROR_INVALID_PARAMETER);

  // After unloading, the chosen base is unknown again, and a second unload fails with
  // ERROR_MOD_NOT_FOUND.
  ASSERT_TRUE(ossSymUnloadModule(0, base));
  EXPECT_EQ(ossSymGetModuleBase(0, moved), 0u);
  EXPECT_EQ(GetLastError(), tarn::platform::ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(ossSymUnloadModule(0, base));
  EXPECT_EQ(GetLastError(), tarn::platform::ERROR_MOD_NOT_FOUND);
  // The process's own modules are still there.
  EXPECT_EQ(NameOf(reinterpret_cast<std::uint64_t>(&widgets::Plain)), "widgets::Plain(long, char const*)");

  const std::string text = ::testing::TempDir() + "/plain text.so";
  std::ofstream(text) << "not elf";
  // A file that is not ELF fails with ERROR_BAD_EXE_FORMAT, and a missing file with
  // ERROR_FILE_NOT_FOUND; both return base 0.
  EXPECT_EQ(ossSymLoadModule(0, nullptr, text.c_str(), nullptr, base, 0), 0u);
  EXPECT_EQ(GetLastError(), tarn::platform::ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(ossSymLoadModule(0, nullptr, "/no/such/module.so", nullptr, base, 0), 0u);
  EXPECT_EQ(GetLastError(), tarn::platform::ERROR_FILE_NOT_FOUND);
  // A null image name loads nothing.
  EXPECT_EQ(ossSymLoadModule(0, nullptr, nullptr, nullptr, base, 0), 0u);
  std::remove(text.c_str());
}

// The context value is the start of the mapping. Only the 64 bytes from it are answered, with one
// entry covering all of them.
int AnswerGeneratedCode(OSSSymProcess, std::uint64_t address, OSSSymFunctionEntry* entry, std::uint64_t context) {
  if (address < context || address >= context + 64) return 0;
  *entry = {context, context + 64, 0};
  return 1;
}

TEST(SymbolsLayer, FunctionTableEntriesAndVersion) {
  // One byte into Plain, so the entry found must begin at Plain itself.
  const auto address = reinterpret_cast<std::uint64_t>(&widgets::Plain) + 1;
  const OSSSymFunctionEntry* entry = ossSymFunctionTableAccess(0, address);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->beginAddress, reinterpret_cast<std::uint64_t>(&widgets::Plain));
  EXPECT_GT(entry->endAddress, address);

  // Code without unwind information: only a registered callback knows it.
  void* generated = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(generated, MAP_FAILED);
  const auto start = reinterpret_cast<std::uint64_t>(generated);
  // The anonymous mapping has no unwind information, so no entry is found for it.
  EXPECT_EQ(ossSymFunctionTableAccess(0, start + 8), nullptr);
  // The mapping's start is passed as the context the callback receives.
  ASSERT_TRUE(ossSymRegisterStackWalkCallback(0, AnswerGeneratedCode, start));
  entry = ossSymFunctionTableAccess(0, start + 8);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->beginAddress, start);
  // 100 bytes in is past the 64 the callback covers, so it answers 0 and no entry comes back.
  EXPECT_EQ(ossSymFunctionTableAccess(0, start + 100), nullptr);
  // A null callback unregisters it, and the mapping is unknown again.
  ASSERT_TRUE(ossSymRegisterStackWalkCallback(0, nullptr, 0));
  EXPECT_EQ(ossSymFunctionTableAccess(0, start + 8), nullptr);
  ::munmap(generated, 4096);

  const OSSApiVersion* version = ossImagehlpApiVersion();
  ASSERT_NE(version, nullptr);
  // The version is nonzero in either of its two parts.
  EXPECT_GT(version->majorVersion * 1000 + version->minorVersion, 0);
  // Passing the caller's own version returns the same version object as ossImagehlpApiVersion.
  OSSApiVersion mine {4, 0, 5, 0};
  EXPECT_EQ(ossImagehlpApiVersionEx(&mine), version);
}

int g_callbackReads = 0;
int ReadThroughCallback(OSSSymProcess, std::uint32_t action, std::uint64_t data, std::uint64_t context) {
  // Only memory reads are answered, and only for the context 77 given at registration; anything
  // else returns 0.
  if (action != OSS_CBA_READ_MEMORY || context != 77) return 0;
  auto* request = reinterpret_cast<OSSSymReadMemory*>(data);
  ++g_callbackReads;
  std::memcpy(request->buffer, reinterpret_cast<const void*>(request->address), request->bytes);
  *request->bytesRead = request->bytes;
  return 1;
}

TEST(SymbolsLayer, TheRegisteredCallbackReadsTheStackOfAWalkWithoutReader) {
  // The registered callback reads for any walk that has no reader of its own.
  ASSERT_TRUE(ossSymRegisterCallback(0, ReadThroughCallback, 77));
  g_callbackReads = 0;
  const std::vector<OSSStackFrame64> frames = StepWalkFromHere(nullptr);
  // The callback is unregistered before the expectations, so a failure below cannot leave it in
  // place for later tests.
  ASSERT_TRUE(ossSymRegisterCallback(0, nullptr, 0));
  EXPECT_GE(frames.size(), 3u);
  // As with CountingReader, the first frame needs no read, and each later step needs one.
  EXPECT_EQ(g_callbackReads, static_cast<int>(frames.size()) - 1);
}

// ---------------------------------------------------------------------------------------------
// Several threads at once
// ---------------------------------------------------------------------------------------------

TEST(SymbolsThreads, EveryCallAnswersRightWhileOthersRun) {
  const std::vector<OSSModuleInfo> modules = Modules();
  const auto library = reinterpret_cast<std::uint64_t>(&ossSymInitialize);
  const OSSModuleInfo* module = ModuleOf(modules, library);
  ASSERT_NE(module, nullptr);
  // Six threads and twenty rounds. In each round (t + round) % 6 gives every thread a different
  // one of the six cases, so all six kinds of call run at the same time.
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  // Counts wrong answers from every thread, without a data race.
  std::atomic<int> wrong {0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda holds modules, module, library and wrong by reference, which stays valid because
    // every thread is joined before the test returns.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        switch ((t + round) % 6) {
          case 0:
            if (NameOf(reinterpret_cast<std::uint64_t>(&widgets::Plain)) != "widgets::Plain(long, char const*)") ++wrong;
            break;
          case 1: {
            OSSStackFrameInfo frames[32];
            // The walk from each thread finds WalkHere on its own stack.
            if (WalkHere(frames, 32) < 2 || NameOf(LookupAddress(frames[0])).find("WalkHere") == std::string::npos)
              ++wrong;
            break;
          }
          case 2: {
            OSSSymbolizedFrame frame;
            if (!ossSymbolizeOffline(module->path, module->buildId, module->buildIdLength, library - module->base,
                                     &frame) ||
                frame.function != "ossSymInitialize(unsigned int, char const*, int)")
              ++wrong;
            break;
          }
          case 3: {
            std::vector<OSSModuleInfo> list(256);
            if (ossEnumerateModulesSafe(list.data(), list.size()) < 2) ++wrong;
            break;
          }
          case 4: {
            OSSSymLine line {};
            line.sizeOfStruct = sizeof line;
            // The line query needs no displacement pointer here and must still find the library's
            // source file.
            if (!ossSymGetLineFromAddr(0, library, nullptr, &line) ||
                std::string(line.fileName).find("symbols.cpp") == std::string::npos)
              ++wrong;
            break;
          }
          case 5: {
            std::uintptr_t array[8];
            char path[64];
            // Both the stack collection and the shared search path are queried in this round.
            if (CollectOuter(array, 8, 0) < 2 || !ossSymGetSearchPath(0, path, sizeof path)) ++wrong;
            break;
          }
        }
      }
    });
  }
  // Every thread is joined before wrong is read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
