// Libraries: names under the ".dll" rule (found beside the program, with or without the Windows
// suffix, by path), a missing library and a file that is no library, quiet and logged failures,
// lazy binding, the life of the object (twice loaded, unloaded, not unloaded by its destructor),
// missing functions alone and in a batch.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "osse/diag/ecf.h"
#include "osse/diag/syserror.h"
#include "osse/sys/library.h"
#include "logged_fixture.h"
#include "test_root.h"

namespace {

// What an entry of an output array holds until the library writes it.
void untouchedMarker() {}
// Its address is non-null and differs from any function the library returns, so an entry still
// holding it was never written.
const OSSLibFunction kUntouched = &untouchedMarker;

// Each test catches log records from SetUp on and has its own temporary platform root.
class Library : public tarn::test::LoggedTest {
 protected:
  tarn::test::TempPlatformRoot root_;
};

// ---- Names -----------------------------------------------------------------------------------

struct NameCase {
  const char* name;
  std::string library;  // the name asked for ("@" stands for the module's full path)
  std::uint32_t options;
  std::uint32_t expected;
  bool logs;  // a failure writes a record
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.name; }

// A name with a separator is taken as given, so "./tarn_sysmodule.dll" is not rewritten and finds
// no file; the last row clears only the quiet bit from its mask, so the other unknown bits are
// tried alone.
const NameCase kNames[] = {
    {"WindowsNameFindsLibXBesideTheProgram", "tarn_sysmodule.dll", 0, 0, false},
    {"SuffixInAnyCase", "tarn_sysmodule.DLL", 0, 0, false},
    {"FileNameAsItIs", "libtarn_sysmodule.so", 0, 0, false},
    {"FullPath", "@", 0, 0, false},
    {"MissingLibraryCannotLoad", "tarn_no_such_module.dll", 0, ECF_LIB_CANNOT_LOAD, true},
    {"MissingLibraryQuietWritesNothing", "tarn_no_such_module.dll", OSS_LIB_LOAD_QUIET, ECF_LIB_CANNOT_LOAD, false},
    {"PathWithTheWindowsNameIsTakenAsGiven", "./tarn_sysmodule.dll", 0, ECF_LIB_CANNOT_LOAD, true},
    {"UnknownBitsAreIgnored", "tarn_sysmodule.dll", 0xFFFFFF81u & ~OSS_LIB_LOAD_QUIET, 0, false},
};

class LibraryName : public Library, public ::testing::WithParamInterface<NameCase> {};

TEST_P(LibraryName, LoadsByTheDllRule) {
  const NameCase& c = GetParam();
  // TARN_SYSMODULE holds the module's full path.
  const std::string name = c.library == "@" ? std::string(TARN_SYSMODULE) : c.library;
  OSSHLibrary library;
  EXPECT_EQ(library.load(name.c_str(), c.options), c.expected);
  EXPECT_EQ(library.isLoaded(), c.expected == 0);
  // Counts records written since SetUp; only the failing rows without the quiet option write any.
  EXPECT_EQ(records() > 0, c.logs);
  if (c.expected != 0) {
    // A failed load leaves no handle behind.
    EXPECT_EQ(library.m_hModule, nullptr);
    return;
  }
  int (*answer)() = nullptr;
  ASSERT_EQ(library.getFuncAddress("tarn_sysmodule_answer", &answer), 0u);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(library.unload(), 0u);
  EXPECT_FALSE(library.isLoaded());
}

INSTANTIATE_TEST_SUITE_P(Libraries, LibraryName, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Library, AFileThatIsNoLibraryIsNotTakenForAMissingOne) {
  // A file in the temporary root that has the Windows suffix but holds text.
  const std::string text = root_.path() + "/text.dll";
  std::ofstream(text) << "not a library\n";
  OSSHLibrary library;
  const std::uint32_t rc = library.load(text.c_str(), 0);
  EXPECT_NE(rc, 0u);
  EXPECT_NE(rc, ECF_LIB_CANNOT_LOAD);
  // The failure is mapped from the loader's system error through ossErrorMapSystem, with 193 and
  // ECF_FN_LoadLibraryExA as the test gives them, rather than reported as a missing library.
  EXPECT_EQ(rc, ossErrorMapSystem(0, 0, ECF_FN_LoadLibraryExA, 193, nullptr));
  EXPECT_FALSE(library.isLoaded());
  EXPECT_GT(records(), 0u);
}

TEST_F(Library, WithoutResolvingAtLoadALibraryWithAnAbsentFunctionLoads) {
  // The module calls a function that no library defines: bound at load, it cannot load.
  OSSHLibrary eager;
  // Bound at load, the undefined tarn_syslazy_absent stops the load.
  EXPECT_NE(eager.load("tarn_syslazy.dll", OSS_LIB_LOAD_QUIET), 0u);
  EXPECT_FALSE(eager.isLoaded());
  OSSHLibrary lazy;
  // With OSS_LIB_LOAD_NO_RESOLVE functions are bound when first called, and tarn_syslazy_answer
  // never calls the absent one, so it returns 7.
  ASSERT_EQ(lazy.load("tarn_syslazy.dll", OSS_LIB_LOAD_NO_RESOLVE), 0u);
  int (*answer)() = nullptr;
  ASSERT_EQ(lazy.getFuncAddress("tarn_syslazy_answer", &answer), 0u);
  EXPECT_EQ(answer(), 7);
  EXPECT_EQ(lazy.unload(), 0u);
}

// ---- The life of the object ------------------------------------------------------------------

TEST_F(Library, LoadedOnceUnloadedOnceAndNotByItsDestructor) {
  OSSHLibrary library;
  OSSLibFunction f = nullptr;
  // Before any load, unload and lookups both answer ECF_LIB_NOT_LOADED.
  EXPECT_EQ(library.unload(), ECF_LIB_NOT_LOADED);
  EXPECT_EQ(library.getFuncAddress("tarn_sysmodule_answer", &f), ECF_LIB_NOT_LOADED);
  ASSERT_EQ(library.load("tarn_sysmodule.dll", 0), 0u);
  tarn::platform::HMODULE first = library.m_hModule;
  // A second load on a loaded object is refused and keeps the first handle.
  EXPECT_EQ(library.load("tarn_sysmodule.dll", 0), ECF_LIB_ALREADY_LOADED);
  EXPECT_EQ(library.m_hModule, first);
  EXPECT_EQ(library.unload(), 0u);
  EXPECT_EQ(library.unload(), ECF_LIB_NOT_LOADED);

  {
    // Goes out of scope still loaded; the dlopen probe below shows the destructor did not unload.
    OSSHLibrary kept;
    ASSERT_EQ(kept.load("tarn_sysmodule.dll", 0), 0u);
  }
  // The object went without unloading: the library is still in the process.
  void* still = ::dlopen(TARN_SYSMODULE, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still != nullptr) {
    ::dlclose(still);  // the probe's own reference
    ::dlclose(still);  // the one the object left behind
  }
}

// ---- Functions -------------------------------------------------------------------------------

TEST_F(Library, AMissingFunctionIsLoggedUnlessQuietAndTheShortFormLeavesTheAddress) {
  OSSHLibrary library;
  ASSERT_EQ(library.load("tarn_sysmodule.dll", 0), 0u);
  // Drops the records the load wrote, so the counts below belong to the lookups alone.
  forget();
  OSSLibGetFuncAddressInfo info;
  const OSSLibGetFuncAddressParam loud("tarn_sysmodule_absent", 0);
  EXPECT_EQ(library.getFuncAddress(&loud, &info), ECF_LIB_FUNC_NOT_FOUND);
  // A failed lookup through the parameter form writes null into info.address.
  EXPECT_EQ(info.address, nullptr);
  EXPECT_EQ(records(), 2u);  // the system error, then the result
  forget();
  const OSSLibGetFuncAddressParam quiet("tarn_sysmodule_absent", OSS_LIB_QUIET);
  EXPECT_EQ(library.getFuncAddress(&quiet, &info), ECF_LIB_FUNC_NOT_FOUND);
  EXPECT_EQ(records(), 0u);
  const OSSLibGetFuncAddressParam present("tarn_sysmodule_twice", OSS_LIB_QUIET);
  ASSERT_EQ(library.getFuncAddress(&present, &info), 0u);
  // tarn_sysmodule_twice doubles its argument: 21 gives 42.
  EXPECT_EQ(reinterpret_cast<int (*)(int)>(info.address)(21), 42);

  OSSLibFunction untouched = kUntouched;
  // The short form leaves its output as it was when the lookup fails.
  EXPECT_EQ(library.getFuncAddress("tarn_sysmodule_absent", &untouched), ECF_LIB_FUNC_NOT_FOUND);
  EXPECT_EQ(untouched, kUntouched);

  OSSLibGetFuncAddressParam old("tarn_sysmodule_twice", 0);
  // The stamp is changed after construction, so only the version differs from the successful
  // lookup above.
  old.version = 20040701u;
  EXPECT_EQ(library.getFuncAddress(&old, &info), ECF_INVALID_VERSION);
  EXPECT_EQ(library.unload(), 0u);
}

struct BatchCase {
  const char* name;
  std::vector<const char*> functions;
  std::uint32_t expected;
  // Whether the entry at the same index must come back non-null.
  std::vector<bool> found;
};

std::ostream& operator<<(std::ostream& out, const BatchCase& c) { return out << c.name; }

// A missing name makes the result ECF_PARTIAL_INFO but does not stop the lookups after it; an
// empty list returns 0 and writes nothing.
const BatchCase kBatches[] = {
    {"AllFound", {"tarn_sysmodule_answer", "tarn_sysmodule_twice"}, 0, {true, true}},
    {"OneMissingIsPartial", {"tarn_sysmodule_answer", "tarn_sysmodule_absent"}, ECF_PARTIAL_INFO, {true, false}},
    {"MissingFirstTheRestStillLookedUp",
     {"tarn_sysmodule_absent", "tarn_sysmodule_twice", "also_absent"},
     ECF_PARTIAL_INFO,
     {false, true, false}},
    {"NoneAsked", {}, 0, {}},
};

class Batch : public Library, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(Batch, EveryNameIsLookedUpInOrder) {
  const BatchCase& c = GetParam();
  OSSHLibrary library;
  ASSERT_EQ(library.load("tarn_sysmodule.dll", 0), 0u);
  // One entry more than asked for, all preset to kUntouched, so a write past the count shows in
  // the last entry.
  std::vector<OSSLibFunction> addresses(c.functions.size() + 1, kUntouched);
  // With "NoneAsked" the count is 0 and data() of the empty vector may be null.
  const OSSLibGetFunctionAddressesParam param = {OSS_VERSION_STAMP, static_cast<std::uint32_t>(c.functions.size()),
                                                 c.functions.data()};
  EXPECT_EQ(library.getFunctionAddresses(&param, addresses.data()), c.expected);
  for (std::size_t i = 0; i < c.functions.size(); ++i)
    EXPECT_EQ(addresses[i] != nullptr, c.found[i]) << c.functions[i];
  // Nothing is written past the names asked for.
  EXPECT_EQ(addresses.back(), kUntouched);
  EXPECT_EQ(library.unload(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Libraries, Batch, ::testing::ValuesIn(kBatches),
                         [](const auto& info) { return std::string(info.param.name); });

// With nothing loaded the batch returns ECF_LIB_NOT_LOADED at its first name and writes no entry;
// a null parameter is refused.
TEST_F(Library, ABatchWithNothingLoadedStopsAtTheFirstName) {
  OSSHLibrary library;
  const char* names[] = {"tarn_sysmodule_answer", "tarn_sysmodule_twice"};
  OSSLibFunction addresses[2] = {kUntouched,
                                 kUntouched};
  const OSSLibGetFunctionAddressesParam param = {OSS_VERSION_STAMP, 2, names};
  EXPECT_EQ(library.getFunctionAddresses(&param, addresses), ECF_LIB_NOT_LOADED);
  EXPECT_EQ(addresses[0], kUntouched);
  EXPECT_EQ(addresses[1], kUntouched);
  EXPECT_EQ(library.getFunctionAddresses(nullptr, addresses), ECF_INVALID_PARAMETER);
}

}  // namespace
