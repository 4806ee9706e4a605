// The data-provider assemblies: framework discovery, the binding of fusion.dll with each of its
// failures, registration of a copy's providers and their removal by file version, over
// frameworks laid out in the test's platform root with the stand-in library.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework_machine.h"
#include "install/copies.h"
#include "install/providerassembly.h"
#include "install_fixture.h"
#include "platform/fusion.h"
#include "platform/registry.h"

using namespace tarn::isupport;
using tarn::test::AddFramework;
using tarn::test::MachineText;
using tarn::test::SetMachineText;
using tarn::test::WriteAssembly;

namespace {

// Tests take equality with this text to mean the registry value is not there, so it must match
// what MachineText gives back for a missing value.
constexpr char kAbsent[] = "<absent>";
// The five assemblies of the netf20 generation. LayOutProviders writes one file per name and
// Providers builds the expected cache listing from the same array, so counts follow its length:
// MissingAssemblyTest removes one of five and expects four cached.
const char* const kV20Providers[] = {"Velk.Data.Tarn", "Velk.Data.Cairn", "Velk.Data.Scree", "Velk.Data.Tarn.ASP",
                                     "Velk.Data.Tarn.Entity"};

// Adds the provider copy list, framework layout and cache readback to the registry fixture. The
// tests expect the imported list to name TARNCOPY1 at Copy1 and TARNCOPY2 at Copy2.
class ProviderAssemblyTest : public tarn::test::InstallRegistryTest {
 protected:
  // Runs before any AddFramework call in a test body, so the registry copy list is in place before
  // frameworks or assemblies are laid out.
  void SetUp() override { Import("provider-copies.reg"); }

  std::string Copy1() const { return Root() + "/opt/tarn1"; }
  std::string Copy2() const { return Root() + "/opt/tarn2"; }

  // The machine most tests need: v1.1 and v2.0 with the stand-in.
  void TwoFrameworks() {
    // Each build becomes a value under the version's policy subkey. The library argument is what
    // lands in the framework directory; an empty one leaves no directory at all, as the
    // NoDirectory load case shows.
    AddFramework("v1.1", {"4322"}, TARN_FUSION_LIBRARY);
    AddFramework("v2.0", {"50727"}, TARN_FUSION_LIBRARY);
  }
  // A copy's providers of one generation, each named after itself, with the file version given.
  static void LayOutProviders(const std::string& installPath, const char* folder, const std::string& fileVersion,
                              const std::string& version = "9.7.0.0") {
    for (const char* name : kV20Providers)
      WriteAssembly(installPath + "/bin/" + folder, name, version, fileVersion);
  }
  // "Name/Version" of each assembly of the cache, through the newest framework's library.
  static std::vector<std::string> Cached() {
    // Binds the newest framework's library; when CreateAssemblyEnum is unbound or the enumeration
    // fails, the result is empty, the same as an empty cache.
    AssemblyCacheApi api;
    EXPECT_EQ(api.Load(), RC_SUCCESS);
    std::vector<std::string> names;
    tarn::platform::IAssemblyEnum* assemblies = nullptr;
    if (api.CreateAssemblyEnum() == nullptr ||
        api.CreateAssemblyEnum()(&assemblies, nullptr, nullptr, tarn::platform::ASM_CACHE_GAC, nullptr) != 0)
      return names;
    tarn::platform::IAssemblyName* assembly = nullptr;
    // Walks until GetNextAssembly stops returning 0. Each name object is released after its
    // display name is read.
    while (assemblies->GetNextAssembly(nullptr, &assembly, 0) == 0) {
      std::u16string display;
      EXPECT_EQ(ReadDisplayName(assembly, tarn::platform::ASM_DISPLAYF_VERSION, &display), 0);
      assembly->Release();
      // Cuts each UTF-16 unit to one char, which keeps the ASCII assembly names used here.
      const std::string text(display.begin(), display.end());
      names.push_back(text.substr(0, text.find(',')) + "/" + text.substr(text.find("Version=") + 8));
    }
    assemblies->Release();
    std::sort(names.begin(), names.end());  // the cache's own order is its tests' business
    return names;
  }
  // Expected listing for one assembly version, sorted the same way as Cached so the two vectors
  // compare element by element.
  static std::vector<std::string> Providers(const std::string& version) {
    std::vector<std::string> names;
    for (const char* name : kV20Providers) names.push_back(std::string(name) + "/" + version);
    std::sort(names.begin(), names.end());
    return names;
  }
  // CopyValue reads a named value of the copies key, and FolderValue reads the unnamed default
  // value of the folders key. Removal treats the default value apart from kAssemblyFoldersValue.
  static std::string CopyValue(const char* name) { return MachineText(kInstalledCopiesKey, name); }
  static std::string FolderValue() { return MachineText(kAssemblyFoldersKey, ""); }
};

// ---- Discovery -------------------------------------------------------------------------------

struct PolicyKey {
  // A subkey added under the framework policy key and the build values it holds, in order.
  std::string name;
  std::vector<std::string> values;
};

// One policy-key layout with the discovered versions and newest version it should give.
struct DiscoveryCase {
  const char* label;
  std::vector<PolicyKey> keys;
  std::vector<std::string> versions;     // "version=directory", in map order
  std::string newest;
};

// One hundred characters plus a terminator need 101 bytes, one more than the name buffer, so
// reading this value fails.
const std::string kLongBuild(100, '7');

// In OverlongBuildEndsTheValues, 50727 after the long value is never reached, so the directory
// comes from 50215. NamesNotStartingWithVIgnored keeps "V2.0" and stores it as "v2.0".
// ByteOrderOfTheNames lists v10.0 first, as '1' sorts below '2', and still expects v2.0 as newest.
const DiscoveryCase kDiscoveries[] = {
    {"NoPolicyKey", {}, {}, ""},
    {"ThreeGenerations",
     {{"v1.0", {"3705"}}, {"v1.1", {"4322"}}, {"v2.0", {"50727"}}},
     {"v1.0=v1.0.3705", "v1.1=v1.1.4322", "v2.0=v2.0.50727"},
     "v2.0"},
    {"NamesNotStartingWithVIgnored",
     {{"Standards", {"1"}}, {"Upgrades", {"2.0.50727"}}, {"V2.0", {"50727"}}},
     {"v2.0=v2.0.50727"},
     "v2.0"},
    {"VersionWithoutValuesAddsNothing", {{"v1.1", {}}, {"v2.0", {"50727"}}}, {"v2.0=v2.0.50727"}, "v2.0"},
    {"LastBuildNamesTheDirectory", {{"v2.0", {"50215", "50727"}}}, {"v2.0=v2.0.50727"}, "v2.0"},
    // A build name that does not fit the 100-byte name buffer ends the walk of the values.
    {"OverlongBuildEndsTheValues", {{"v2.0", {"50215", kLongBuild, "50727"}}}, {"v2.0=v2.0.50215"}, "v2.0"},
    {"ByteOrderOfTheNames", {{"v10.0", {"1"}}, {"v2.0", {"50727"}}}, {"v10.0=v10.0.1", "v2.0=v2.0.50727"}, "v2.0"},
};

class DiscoveryTest : public ProviderAssemblyTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, ReadsThePolicyKey) {
  // An empty library puts nothing on disk, so discovery rests on the registry alone.
  for (const PolicyKey& key : GetParam().keys) AddFramework(key.name, key.values, "");
  NetFrameworkInfo info;
  std::vector<std::string> versions;
  // Each map entry must carry its own key as its version, and its directory is the version plus
  // the last build read.
  for (const auto& [version, framework] : info.Versions()) {
    EXPECT_EQ(framework.version, version);
    versions.push_back(version + "=" + framework.directory);
  }
  EXPECT_EQ(versions, GetParam().versions);
  EXPECT_EQ(info.NewestVersion(), GetParam().newest);
  // HasFrameworks is expected true exactly when the map holds any version.
  EXPECT_EQ(info.HasFrameworks(), !GetParam().versions.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DiscoveryTest, ::testing::ValuesIn(kDiscoveries),
                         [](const auto& info) { return std::string(info.param.label); });

// Newest here is v2.0. "V2.0" counts as equal ignoring case, "v2.0.1" sorts above it, and "" is at
// or below any version. HasVersion is exact on the stored lower-case keys.
TEST_F(ProviderAssemblyTest, VersionQueries) {
  AddFramework("v1.1", {"4322"}, "");
  AddFramework("v2.0", {"50727"}, "");
  NetFrameworkInfo info;
  struct {
    const char* version;
    int atLeast;
  } const cases[] = {{"v1.1", 1}, {"V2.0", 1}, {"v2.0", 1}, {"v2.0.1", 0}, {"v3.5", 0}, {"", 1}};
  for (const auto& c : cases) EXPECT_EQ(info.IsNewestAtLeast(c.version), c.atLeast) << c.version;
  EXPECT_TRUE(info.HasVersion("v1.1"));
  EXPECT_FALSE(info.HasVersion("V1.1"));  // the keys are lower case
  EXPECT_EQ(info.GetFrameworkDirectory("v2.0"), tarn::test::FrameworkDirectory("v2.0.50727"));
  EXPECT_EQ(info.GetFrameworkDirectory("v3.0"), "");
}

// Even the empty version gives 1 when frameworks exist, but nothing passes once the map is empty.
TEST_F(ProviderAssemblyTest, NoFrameworkIsNeverAtLeastAnything) {
  NetFrameworkInfo info;
  EXPECT_EQ(info.IsNewestAtLeast("v1.0"), 0);
  EXPECT_EQ(info.NewestVersion(), "");
}

// ---- Binding fusion.dll ----------------------------------------------------------------------

enum class Layout { Nothing, Stand_in, NoDirectory, EmptyDirectory, DirectoryNamedLibrary, NotALibrary, Broken };

// One directory layout under the v2.0.50727 framework, the version asked of Load, and the status
// it must give.
struct LoadCase {
  const char* label;
  Layout layout;
  const char* library;  // the broken build for Layout::Broken
  const char* version;  // asked of Load (null: the newest)
  TarniStatus status;
};

// Failures run from the registry, to the directory, to the file, to each of the four exports in
// turn. OverlongVersion is simply a version absent from the map, not a buffer failure.
const LoadCase kLoads[] = {
    {"Newest", Layout::Stand_in, nullptr, nullptr, 0},
    {"NamedIgnoringCase", Layout::Stand_in, nullptr, "V2.0", 0},
    {"NoVersions", Layout::Nothing, nullptr, nullptr, kLoadNoFrameworks},
    {"UnknownVersion", Layout::Stand_in, nullptr, "v3.5", kLoadUnknownVersion},
    {"OverlongVersion", Layout::Stand_in, nullptr, "v2.0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000", kLoadUnknownVersion},
    {"NoDirectory", Layout::NoDirectory, nullptr, nullptr, kLoadNoDirectory},
    {"NoLibrary", Layout::EmptyDirectory, nullptr, nullptr, kLoadNoLibrary},
    {"DirectoryNamedLikeTheLibrary", Layout::DirectoryNamedLibrary, nullptr, nullptr, kLoadNoLibrary},
    {"NotALibrary", Layout::NotALibrary, nullptr, nullptr, kLoadModuleFailed},
    {"NoCreateAssemblyCache", Layout::Broken, TARN_FUSION_WITHOUT_CreateAssemblyCache, nullptr, kLoadNoCreateAssemblyCache},
    {"NoCreateAssemblyNameObject", Layout::Broken, TARN_FUSION_WITHOUT_CreateAssemblyNameObject, nullptr,
     kLoadNoCreateAssemblyNameObject},
    {"NoCreateAssemblyEnum", Layout::Broken, TARN_FUSION_WITHOUT_CreateAssemblyEnum, nullptr, kLoadNoCreateAssemblyEnum},
    {"NoCreateInstallReferenceEnum", Layout::Broken, TARN_FUSION_WITHOUT_CreateInstallReferenceEnum, nullptr,
     kLoadNoCreateInstallReferenceEnum},
};

class LoadTest : public ProviderAssemblyTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, BindsOrTellsWhy) {
  const LoadCase& c = GetParam();
  // The directory the v2.0 framework with build 50727 resolves to under the test root; every
  // layout but Nothing registers that build.
  const std::string directory = tarn::test::FrameworkDirectory("v2.0.50727");
  switch (c.layout) {
    case Layout::Nothing: break;
    case Layout::Stand_in: AddFramework("v2.0", {"50727"}, TARN_FUSION_LIBRARY); break;
    case Layout::NoDirectory: AddFramework("v2.0", {"50727"}, ""); break;
    case Layout::EmptyDirectory:
      AddFramework("v2.0", {"50727"}, "");
      // The directory exists but holds no fusion.dll, which gives kLoadNoLibrary.
      std::filesystem::create_directories(directory);
      break;
    case Layout::DirectoryNamedLibrary:
      AddFramework("v2.0", {"50727"}, "");
      // A directory under the library's name also counts as no library rather than as a module
      // that failed to load.
      std::filesystem::create_directories(directory + "/fusion.dll");
      break;
    case Layout::NotALibrary:
      AddFramework("v2.0", {"50727"}, "");
      std::filesystem::create_directories(directory);
      // A plain file under the library name exists but cannot be loaded, which gives
      // kLoadModuleFailed.
      std::ofstream(directory + "/fusion.dll") << "not a shared object\n";
      break;
    // Each broken build lacks one export, so Load stops at that export's status.
    case Layout::Broken: AddFramework("v2.0", {"50727"}, c.library); break;
  }
  AssemblyCacheApi api;
  // A null version binds the newest framework; a named one is matched ignoring case, as "V2.0"
  // shows.
  EXPECT_EQ(api.Load(c.version), c.status);
  // CreateAssemblyCache must stay bound when a later export is missing. This holds only if the
  // three later export statuses sort above kLoadNoCreateAssemblyCache and every earlier failure
  // sorts at or below it.
  EXPECT_EQ(api.CreateAssemblyCache() != nullptr,
            c.status == 0 || c.status > kLoadNoCreateAssemblyCache);
  // CreateInstallReferenceEnum is expected bound only when Load fully succeeds.
  EXPECT_EQ(api.CreateInstallReferenceEnum() != nullptr, c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(Table, LoadTest, ::testing::ValuesIn(kLoads),
                         [](const auto& info) { return std::string(info.param.label); });

// An older framework's library is bound when asked for, even with a broken newest one.
TEST_F(ProviderAssemblyTest, LoadsANamedOlderVersion) {
  // Only v1.1 gets the complete library; the newest, v2.0, lacks CreateAssemblyEnum.
  AddFramework("v1.1", {"4322"}, TARN_FUSION_LIBRARY);
  AddFramework("v2.0", {"50727"}, TARN_FUSION_WITHOUT_CreateAssemblyEnum);
  AssemblyCacheApi api;
  // The bare Load picks v2.0 and fails, and a second Load on the same object must still bind v1.1.
  EXPECT_EQ(api.Load(), kLoadNoCreateAssemblyEnum);
  EXPECT_EQ(api.Load("v1.1"), RC_SUCCESS);
  EXPECT_NE(api.CreateAssemblyEnum(), nullptr);
}

// ---- Display names read whole ----------------------------------------------------------------

// A name object whose display name is `first` when its length is asked and `second` afterwards,
// as a name that changed between the two calls.
class ChangingName final : public tarn::platform::IAssemblyName {
 public:
  // Answers GetDisplayName with `first` on the first call and with `second` on every later call;
  // every other method is a refusal or a no-op.
  ChangingName(std::u16string first, std::u16string second) : first_(std::move(first)), second_(std::move(second)) {}
  tarn::platform::HRESULT QueryInterface(tarn::platform::REFIID, void**) override { return tarn::platform::E_NOINTERFACE; }
  tarn::platform::ULONG AddRef() override { return 1; }
  tarn::platform::ULONG Release() override { return 1; }
  tarn::platform::HRESULT SetProperty(tarn::platform::DWORD, const void*, tarn::platform::DWORD) override { return tarn::platform::E_NOTIMPL; }
  tarn::platform::HRESULT GetProperty(tarn::platform::DWORD, void*, tarn::platform::DWORD*) override { return tarn::platform::E_NOTIMPL; }
  tarn::platform::HRESULT Finalize() override { return tarn::platform::E_NOTIMPL; }
  // Follows the sizing rule: a null buffer or a short *length gets the needed size, terminator
  // included, and E_NOT_SUFFICIENT_BUFFER. For "Velk.Data.Tarn", 14 units, the needed size is 15.
  tarn::platform::HRESULT GetDisplayName(tarn::platform::LPWSTR buffer, tarn::platform::DWORD* length,
                                         tarn::platform::DWORD) override {
    // Counts every call, failed ones too, so `calls()` tells how many times the reader asked.
    const std::u16string& text = calls_++ == 0 ? first_ : second_;
    const auto needed = static_cast<tarn::platform::DWORD>(text.size() + 1);
    // Sizes against whichever text this call picked, so a text that grew since the size query
    // still fails here.
    if (buffer == nullptr || *length < needed) {
      *length = needed;
      return tarn::platform::E_NOT_SUFFICIENT_BUFFER;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    *length = needed;
    return 0;
  }
  tarn::platform::HRESULT Reserved(tarn::platform::REFIID, IUnknown*, IUnknown*, tarn::platform::LPCOLESTR,
                                   std::int64_t, void*, tarn::platform::DWORD, void**) override {
    return tarn::platform::E_NOTIMPL;
  }
  tarn::platform::HRESULT GetName(tarn::platform::DWORD*, tarn::platform::LPWSTR) override { return tarn::platform::E_NOTIMPL; }
  tarn::platform::HRESULT GetVersion(tarn::platform::DWORD*, tarn::platform::DWORD*) override { return tarn::platform::E_NOTIMPL; }
  tarn::platform::HRESULT IsEqual(IAssemblyName*, tarn::platform::DWORD) override { return tarn::platform::E_NOTIMPL; }
  tarn::platform::HRESULT Clone(IAssemblyName**) override { return tarn::platform::E_NOTIMPL; }
  int calls() const { return calls_; }

 private:
  std::u16string first_, second_;
  int calls_ = 0;
};

// `read` is whether ReadDisplayName succeeds; `calls` is how many GetDisplayName calls it makes.
struct ReadCase {
  const char* label;
  std::u16string first, second;
  bool read;
  int calls;
};

// In OneLongerFitsTheSpareCharacter, a first answer of 15 (14 units) is followed by a 15-unit text
// needing 16, and it still fits. So the reader allots one unit more than it was told.
// GrewMeanwhile needs 22 and is refused after the second call. LongerThanAnyDisplayName is refused
// from its first answer alone.
const ReadCase kReads[] = {
    {"Steady", u"Velk.Data.Tarn, Version=9.7.0.2", u"Velk.Data.Tarn, Version=9.7.0.2", true, 2},
    {"ShrankMeanwhile", u"Velk.Data.Tarn.Entity", u"Velk.Data.Tarn", true, 2},
    {"OneLongerFitsTheSpareCharacter", u"Velk.Data.Tarn", u"Velk.Data.Tarn1", true, 2},
    {"GrewMeanwhile", u"Velk.Data.Tarn", u"Velk.Data.Tarn.Entity", false, 2},
    {"LongerThanAnyDisplayName", std::u16string(tarn::platform::MAX_ASSEMBLY_DISPLAY_NAME + 1, u'x'), u"x", false, 1},
};

class ReadDisplayNameTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadDisplayNameTest, ReadsWholeOrRefuses) {
  const ReadCase& c = GetParam();
  ChangingName name(c.first, c.second);
  // Starts non-empty so a refusal must be seen to clear the output rather than leave old text.
  std::u16string text = u"previous";
  // The flags go through unread by ChangingName; any value serves.
  const auto status = ReadDisplayName(&name, 0x15, &text);
  EXPECT_EQ(status == 0, c.read);
  EXPECT_EQ(text, c.read ? c.second : u"");
  EXPECT_EQ(name.calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadDisplayNameTest, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Registration ----------------------------------------------------------------------------

TEST_F(ProviderAssemblyTest, WithoutPolicyKeyNothingIsDone) {
  // No framework is registered here, only files on disk.
  LayOutProviders(Copy1(), "netf20", "9.7.0.2");
  NetFrameworkInfo info;
  std::uint32_t failed = 99;
  // Success with the failure count set to 0 from 99, while nothing reaches the registry or the
  // cache directory.
  EXPECT_EQ(info.RegisterProviderAssemblies(Copy1().c_str(), &failed, 7), RC_SUCCESS);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(FolderValue(), kAbsent);
  EXPECT_EQ(CopyValue("9.7.0.DEF.2"), kAbsent);
  EXPECT_EQ(info.RemoveProviderAssemblies("9.7.0.2"), RC_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(tarn::test::WindowsDirectory() + "/assembly"));
}

TEST_F(ProviderAssemblyTest, WithoutInstallPathNothingIsDone) {
  TwoFrameworks();
  NetFrameworkInfo info;
  // A null path and an empty path are both refused with kProviderNoInstallPath, and `failed` is
  // still reset to 0.
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    std::uint32_t failed = 99;
    EXPECT_EQ(info.RegisterProviderAssemblies(path, &failed, 4), kProviderNoInstallPath);
    EXPECT_EQ(failed, 0u);
  }
  EXPECT_EQ(FolderValue(), kAbsent);
}

struct MaskCase {
  const char* label;
  // Of the values tried, only 4 and 7 register anything, with the same result. 3 and 0 register
  // nothing.
  std::uint32_t mask;
  const char* newest;  // the framework versions: v1.1, and this one when it is not v1.1
  bool installed;
  bool folderWritten;
};

// With v1.1 newest, the netf20 providers are not installed, yet their folder is recorded.
const MaskCase kMasks[] = {
    {"Bit4", 4, "v2.0", true, true},
    {"AllBits", 7, "v2.0", true, true},
    {"WithoutBit4", 3, "v2.0", false, false},
    {"NoBits", 0, "v2.0", false, false},
    // The newest framework cannot take the v2.0 providers; their folder is still recorded.
    {"Bit4NewestV11", 4, "v1.1", false, true},
};

class MaskTest : public ProviderAssemblyTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(MaskTest, RegistersTheRowsTheMaskAndFrameworkAllow) {
  const MaskCase& c = GetParam();
  // v1.1 is always present; the case's newest is added beside it unless it is v1.1 itself.
  AddFramework("v1.1", {"4322"}, TARN_FUSION_LIBRARY);
  if (std::string(c.newest) != "v1.1") AddFramework(c.newest, {"50727"}, TARN_FUSION_LIBRARY);
  // Both generations are on disk with different file versions. Only netf20 ever reaches the cache,
  // even with mask 7.
  LayOutProviders(Copy1(), "netf20", "9.7.0.2");
  LayOutProviders(Copy1(), "netf11", "9.7.0.1");
  NetFrameworkInfo info;
  std::uint32_t failed = 99;
  EXPECT_EQ(info.RegisterProviderAssemblies(Copy1().c_str(), &failed, c.mask), RC_SUCCESS);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(Cached(), c.installed ? Providers("9.7.0.0") : std::vector<std::string>{});
  EXPECT_EQ(CopyValue("9.7.0.DEF.2"), c.installed ? "TARNCOPY1" : kAbsent);
  EXPECT_EQ(CopyValue("9.7.0.DEF.1"), kAbsent);  // rows 0 and 1 are never registered
  EXPECT_EQ(FolderValue(), c.folderWritten ? Copy1() + "/bin/netf20" : kAbsent);
}

INSTANTIATE_TEST_SUITE_P(Table, MaskTest, ::testing::ValuesIn(kMasks),
                         [](const auto& info) { return std::string(info.param.label); });

// One separator before "bin" whether or not the install path ends with one: both forms install
// the same files and record the same folder.
TEST_F(ProviderAssemblyTest, TrailingSeparatorGivesTheSameFiles) {
  TwoFrameworks();
  LayOutProviders(Copy1(), "netf20", "9.7.0.2");
  std::vector<std::string> folders;
  // The second pass registers over the first, so the equal folder values also show that
  // re-registering overwrites rather than appends.
  for (const std::string& path : {Copy1(), Copy1() + "/"}) {
    NetFrameworkInfo info;
    std::uint32_t failed = 99;
    EXPECT_EQ(info.RegisterProviderAssemblies(path.c_str(), &failed, 4), RC_SUCCESS) << path;
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(CopyValue("9.7.0.DEF.2"), "TARNCOPY1") << path;
    folders.push_back(FolderValue());
  }
  EXPECT_EQ(folders[0], Copy1() + "/bin/netf20");
  EXPECT_EQ(folders[1], folders[0]);
  EXPECT_EQ(Cached(), Providers("9.7.0.0"));
}

// A copy the copy list does not hold gets its providers installed, but no copy's name is
// recorded: neither an empty one nor that of another copy.
TEST_F(ProviderAssemblyTest, CopyNotInTheListRecordsNoName) {
  // No copy in the imported list has this path.
  TwoFrameworks();
  const std::string unlisted = Root() + "/opt/unlisted";
  LayOutProviders(unlisted, "netf20", "9.7.0.2");
  NetFrameworkInfo info;
  std::uint32_t failed = 99;
  EXPECT_EQ(info.RegisterProviderAssemblies(unlisted.c_str(), &failed, 4), RC_SUCCESS);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(Cached(), Providers("9.7.0.0"));
  EXPECT_EQ(CopyValue("9.7.0.DEF.2"), kAbsent);
  // The folder is recorded from the path alone, whether or not a copy matches.
  EXPECT_EQ(FolderValue(), unlisted + "/bin/netf20");
}

// The path picks its own copy, TARNCOPY2, not the first copy of the list.
TEST_F(ProviderAssemblyTest, TheCopyAtThePathIsNamed) {
  TwoFrameworks();
  LayOutProviders(Copy2(), "netf20", "9.7.0.2");
  NetFrameworkInfo info;
  std::uint32_t failed = 99;
  EXPECT_EQ(info.RegisterProviderAssemblies(Copy2().c_str(), &failed, 4), RC_SUCCESS);
  EXPECT_EQ(CopyValue("9.7.0.DEF.2"), "TARNCOPY2");
}

struct MissingCase {
  const char* label;
  // True puts a directory where the assembly file should be instead of leaving the name empty.
  bool asDirectory;
};

class MissingAssemblyTest : public ProviderAssemblyTest, public ::testing::WithParamInterface<MissingCase> {};

// A missing assembly (or a directory in its place) fails the row: the others are installed and
// the copy recorded, but no folder value is written.
TEST_P(MissingAssemblyTest, FailsTheRow) {
  TwoFrameworks();
  LayOutProviders(Copy1(), "netf20", "9.7.0.2");
  const std::string scree = Copy1() + "/bin/netf20/Velk.Data.Scree.dll";
  std::filesystem::remove(scree);
  if (GetParam().asDirectory) std::filesystem::create_directory(scree);
  NetFrameworkInfo info;
  std::uint32_t failed = 0;
  // One missing file fails the whole call, and `failed` comes back as 4, the same value as the
  // mask passed.
  EXPECT_EQ(info.RegisterProviderAssemblies(Copy1().c_str(), &failed, 4), kProviderFailed);
  EXPECT_EQ(failed, 4u);
  // The other four providers and the copy name still go in; only the folder value is withheld.
  EXPECT_EQ(Cached().size(), 4u);
  EXPECT_EQ(CopyValue("9.7.0.DEF.2"), "TARNCOPY1");
  EXPECT_EQ(FolderValue(), kAbsent);
}

INSTANTIATE_TEST_SUITE_P(Table, MissingAssemblyTest,
                         ::testing::Values(MissingCase{"Missing", false}, MissingCase{"Directory", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ProviderAssemblyTest, UnboundCacheFailsRegistrationAndRemoval) {
  // This build lacks CreateAssemblyNameObject, so binding the cache fails for both registration
  // and removal.
  AddFramework("v2.0", {"50727"}, TARN_FUSION_WITHOUT_CreateAssemblyNameObject);
  LayOutProviders(Copy1(), "netf20", "9.7.0.2");
  NetFrameworkInfo info;
  std::uint32_t failed = 99;
  // kProviderNoAssemblyCache, with `failed` reset to 0 from 99.
  EXPECT_EQ(info.RegisterProviderAssemblies(Copy1().c_str(), &failed, 4), kProviderNoAssemblyCache);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(info.RemoveProviderAssemblies(""), kProviderNoAssemblyCache);
}

// ---- Removal ---------------------------------------------------------------------------------

struct RemovalCase {
  // `list` is the file-version list given to removal. The flags say which cache entries and
  // registry values it must take away.
  const char* label;
  const char* list;
  bool removes8, removes972;
  bool deletesDef1, deletesDef2, deletesFolderValue;
};

const RemovalCase kRemovals[] = {
    {"Version8", "8", true, false, false, false, true},
    {"CopyFileVersion", "9.7.0.2", false, true, false, true, true},
    {"OlderRowFileVersion", "9.7.0.1", false, false, true, false, true},
    {"BothInOneList", "8;9.7.0.2", true, true, false, true, true},
    {"EmptyList", "", true, true, true, true, true},
    {"NoList", nullptr, true, true, true, true, true},
    {"OnlySeparators", ";;", false, false, false, false, false},
};

class RemovalTest : public ProviderAssemblyTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalTest, TakesAwayWhatTheFileVersionsName) {
  const RemovalCase& c = GetParam();
  TwoFrameworks();
  LayOutProviders(Copy1(), "netf20", "9.7.0.2");
  // A version 8 installation's providers, Velk.Data.Tarn and Velk.Data.Cairn.
  WriteAssembly(Root() + "/v8", "Velk.Data.Tarn", "8.1.0.0");
  WriteAssembly(Root() + "/v8", "Velk.Data.Cairn", "8.1.0.0");
  {
    NetFrameworkInfo info;
    std::uint32_t failed = 99;
    // Registers Copy1's netf20 row, then puts the two version 8 files straight into the cache
    // through a second bound object.
    ASSERT_EQ(info.RegisterProviderAssemblies(Copy1().c_str(), &failed, 4), RC_SUCCESS);
    AssemblyCacheApi api;
    ASSERT_EQ(api.Load(), RC_SUCCESS);
    ASSERT_EQ(api.InstallAssembly((Root() + "/v8/Velk.Data.Tarn.dll").c_str()), RC_SUCCESS);
    ASSERT_EQ(api.InstallAssembly((Root() + "/v8/Velk.Data.Cairn.dll").c_str()), RC_SUCCESS);
  }
  SetMachineText(kInstalledCopiesKey, "9.7.0.DEF.1", "TARNCOPY0");
  // The named folder value, distinct from the default value that registration wrote.
  SetMachineText(kAssemblyFoldersKey, kAssemblyFoldersValue, "/old/providers");

  NetFrameworkInfo info;
  EXPECT_EQ(info.RemoveProviderAssemblies(c.list), RC_SUCCESS);

  std::vector<std::string> expected;
  if (!c.removes8) expected = {"Velk.Data.Cairn/8.1.0.0", "Velk.Data.Tarn/8.1.0.0"};
  if (!c.removes972) {
    std::vector<std::string> providers = Providers("9.7.0.0");
    expected.insert(expected.end(), providers.begin(), providers.end());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Cached(), expected);
  EXPECT_EQ(CopyValue("9.7.0.DEF.1"), c.deletesDef1 ? kAbsent : "TARNCOPY0");
  EXPECT_EQ(CopyValue("9.7.0.DEF.2"), c.deletesDef2 ? kAbsent : "TARNCOPY1");
  EXPECT_EQ(MachineText(kAssemblyFoldersKey, kAssemblyFoldersValue), c.deletesFolderValue ? kAbsent : "/old/providers");
  EXPECT_EQ(FolderValue(), Copy1() + "/bin/netf20");  // the default value is not removal's
}

INSTANTIATE_TEST_SUITE_P(Table, RemovalTest, ::testing::ValuesIn(kRemovals),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ProviderAssemblyTest, RemoveVersion8ProviderAssembliesTakesTheVersion8Ones) {
  TwoFrameworks();
  WriteAssembly(Root() + "/v8", "Velk.Data.Tarn", "8.1.0.0");
  WriteAssembly(Root() + "/v9", "Velk.Data.Tarn", "9.7.0.0", "9.7.0.2");
  {
    AssemblyCacheApi api;
    ASSERT_EQ(api.Load(), RC_SUCCESS);
    ASSERT_EQ(api.InstallAssembly((Root() + "/v8/Velk.Data.Tarn.dll").c_str()), RC_SUCCESS);
    ASSERT_EQ(api.InstallAssembly((Root() + "/v9/Velk.Data.Tarn.dll").c_str()), RC_SUCCESS);
  }
  SetMachineText(kAssemblyFoldersKey, kAssemblyFoldersValue, "/old/providers");
  RemoveVersion8ProviderAssemblies();
  EXPECT_EQ(Cached(), std::vector<std::string>{"Velk.Data.Tarn/9.7.0.0"});
  // The named folder value goes too, with no list given.
  EXPECT_EQ(MachineText(kAssemblyFoldersKey, kAssemblyFoldersValue), kAbsent);
}

TEST_F(ProviderAssemblyTest, RemoveRegistrationValuesAnswersTheLastDeletion) {
  NetFrameworkInfo info;
  // 2 both with no folders key and with a key lacking the named value.
  EXPECT_EQ(info.RemoveRegistrationValues(""), 2);  // no folders key
  SetMachineText(kAssemblyFoldersKey, "", "/somewhere");
  EXPECT_EQ(info.RemoveRegistrationValues(""), 2);  // the key, but not the value
  SetMachineText(kAssemblyFoldersKey, kAssemblyFoldersValue, "/old");
  SetMachineText(kInstalledCopiesKey, "9.7.0.DEF.2", "TARNCOPY1");
  // The trailing space stops the copy value from matching, yet the folder value is deleted, so the
  // last deletion's 0 is the answer.
  EXPECT_EQ(info.RemoveRegistrationValues("9.7.0.2 "), 0);  // not the row's version: same bytes only
  EXPECT_EQ(CopyValue("9.7.0.DEF.2"), "TARNCOPY1");
  // Removing the named value leaves the key's default value alone.
  EXPECT_EQ(FolderValue(), "/somewhere");
}

// An uninstall that fails on the way is reported even when later ones succeed; the failed
// assembly stays whole in the cache and the others go.
TEST_F(ProviderAssemblyTest, FailureOnTheWayIsReportedAndLeavesTheCacheWhole) {
  TwoFrameworks();
  LayOutProviders(Copy1(), "netf20", "9.7.0.2");
  NetFrameworkInfo info;
  std::uint32_t failed = 99;
  ASSERT_EQ(info.RegisterProviderAssemblies(Copy1().c_str(), &failed, 4), RC_SUCCESS);
  // Plants a failure for the Cairn provider's uninstall in the registry.
  SetMachineText("SOFTWARE\\Velk\\AssemblyCacheStandIn", "FailUninstall", "Velk.Data.Cairn");
  // The failure is reported although the providers after Cairn are uninstalled.
  EXPECT_EQ(info.RemoveProviderAssemblies("9.7.0.2"), kProviderFailed);
  EXPECT_EQ(Cached(), std::vector<std::string>{"Velk.Data.Cairn/9.7.0.0"});
  // The failed assembly's file stays at its cache path: GAC, then the name, then version and
  // token, then the dll.
  EXPECT_TRUE(std::filesystem::exists(tarn::test::WindowsDirectory() + "/assembly/GAC/Velk.Data.Cairn/9.7.0.0__" +
                                      tarn::test::kTestToken + "/Velk.Data.Cairn.dll"));
}

struct UninstallCase {
  const char* label;
  const char* name;
  const char* fail;      // the planted failure, or null
  int installs;          // of each of the three versions
  TarniStatus status;
  std::size_t left;      // assemblies left in the cache
};

// A name with an attribute the cache does not know is refused (2) with all three left. Two
// installs each also answer 2 and leave all three. A planted failure, first or last, leaves only
// that one and still answers 2.
const UninstallCase kUninstalls[] = {
    {"EveryMatch", "Velk.Data.Tarn", nullptr, 1, 0, 0},
    {"NothingMatches", "Velk.Data.Scree", nullptr, 1, 0, 3},
    {"NotADisplayName", "Velk.Data.Tarn, Colour=blue", nullptr, 1, 2, 3},
    {"StillInUse", "Velk.Data.Tarn", nullptr, 2, 2, 3},
    // The first of three fails; the two after it still go and the failure is not hidden.
    {"FirstFails", "Velk.Data.Tarn", "Velk.Data.Tarn, Version=9.7.0.1", 1, 2, 1},
    {"LastFails", "Velk.Data.Tarn", "Velk.Data.Tarn, Version=9.7.0.3", 1, 2, 1},
};

class UninstallMatchingTest : public ProviderAssemblyTest, public ::testing::WithParamInterface<UninstallCase> {};

TEST_P(UninstallMatchingTest, AnswersForEveryAssemblyOfTheWalk) {
  const UninstallCase& c = GetParam();
  TwoFrameworks();
  AssemblyCacheApi api;
  ASSERT_EQ(api.Load(), RC_SUCCESS);
  // Writes one file per version, each in its own directory named after the version, and installs
  // it `installs` times.
  for (const char* version : {"9.7.0.1", "9.7.0.2", "9.7.0.3"}) {
    const std::string file = WriteAssembly(Root() + "/" + version, "Velk.Data.Tarn", version);
    for (int i = 0; i < c.installs; ++i) ASSERT_EQ(api.InstallAssembly(file.c_str()), RC_SUCCESS);
  }
  if (c.fail != nullptr) SetMachineText("SOFTWARE\\Velk\\AssemblyCacheStandIn", "FailUninstall", c.fail);
  // No match at all, as with the Scree assembly, answers 0 and takes nothing.
  EXPECT_EQ(api.UninstallMatching(c.name, nullptr), c.status);
  EXPECT_EQ(Cached().size(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Table, UninstallMatchingTest, ::testing::ValuesIn(kUninstalls),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ProviderAssemblyTest, InstallAssemblyFailsForWhatTheCacheRefuses) {
  TwoFrameworks();
  AssemblyCacheApi api;
  ASSERT_EQ(api.Load(), RC_SUCCESS);
  // 1 for a file that is not there and for a null path.
  EXPECT_EQ(api.InstallAssembly((Root() + "/missing/Velk.Data.Tarn.dll").c_str()), 1u);
  EXPECT_EQ(api.InstallAssembly(nullptr), 1u);
  // Never loaded: installing answers 1 and uninstalling 2 even for a file that exists.
  AssemblyCacheApi unbound;
  EXPECT_EQ(unbound.InstallAssembly(WriteAssembly(Root() + "/f", "Velk.Data.Tarn", "9.7.0.2").c_str()), 1u);
  EXPECT_EQ(unbound.UninstallMatching("Velk.Data.Tarn", nullptr), 2u);
}

}  // namespace
