// The instances of an installed copy: lists filled through the registry library, which the list
// loads by name at its first filling (this test does not link it), over registry fixtures
// (fixtures/instances.reg: a pre-copy installation, a copy registered in mixed case with a
// cluster instance and a name too long for an element, a second copy); the elements' names,
// profile directories, cluster names and configuration images; the copies' instance access; and,
// in processes of their own (instancelist_probe), the binding itself: loaded at the first
// filling, and a library that is missing or incomplete failing the filling, not the process.
#include "install/instancelist.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "elf_dynamic.h"
#include "install/copies.h"
#include "install_fixture.h"
#include "osse/diag/ecf.h"

namespace tarn::isupport {
namespace {

namespace fs = std::filesystem;

// The byte at offset `i` of the configuration files the tests write.
unsigned char Pattern(std::size_t i) { return static_cast<unsigned char>(i * 7 + 3); }

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::vector<unsigned char> PatternBytes(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = Pattern(i);
  return bytes;
}

std::vector<unsigned char> Image(const ITARNINSTANCE& instance) {
  std::vector<unsigned char> image(kConfigImageSize);
  EXPECT_EQ(instance.CopyConfig(image.data()), 0u);
  return image;
}

std::string Text(TarniStatus (ITARNINSTANCE::*get)(char*, std::size_t) const, const ITARNINSTANCE& instance) {
  char text[512];
  const TarniStatus status = (instance.*get)(text, sizeof text);
  EXPECT_EQ(status, 0u);
  return status == 0 ? text : "";
}

// Sets (or, with a null value, creates without it) a text value of a key of the local machine.
void SetText(const std::string& keyPath, const char* valueName, const std::string* value) {
  TarniRegistry key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, keyPath.c_str(), platform::KEY_ALL_ACCESS), 0u) << keyPath;
  if (value != nullptr) {
    ASSERT_EQ(key.SetValue(valueName, value->c_str(), static_cast<DWORD>(value->size() + 1), platform::REG_SZ), 0u);
  }
}

class InstanceListTest : public test::InstallRegistryTest {
 protected:
  void SetUp() override { Import("instances.reg"); }
};

// ---- Filling: which records a copy keeps ----

struct Listed {
  const char* name;
  const char* profile;  // below the platform root
};

struct CopyCase {
  const char* name;
  const char* copy;  // as the copy object is named
  std::vector<Listed> instances;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

const std::vector<Listed> kCopy1 = {{"TARN1", "/prof1/TARN1"}, {"TARN2", "/clus/TARN2"}, {"tarn3", "/prof3/tarn3"}};

const CopyCase kCopyCases[] = {
    {"RegisteredName", "TarnCopy1", kCopy1},
    // The records carry "TarnCopy1": a copy named in another case is the same copy.
    {"NameInUpperCase", "TARNCOPY1", kCopy1},
    {"SecondCopy", "tarncopy2", {{"OTHER1", "/prof2/OTHER1"}}},
    // The pre-copy installation keeps the records without a copy name, and only those.
    {"PreCopyInstallation", "TARNV8", {{"OLDINST", "/v8prof/OLDINST"}}},
    {"PreCopyInstallationInLowerCase", "tarnv8", {{"OLDINST", "/v8prof/OLDINST"}}},
    {"CopyWithoutInstances", "NOSUCHCOPY", {}},
};

class CopyInstances : public InstanceListTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyInstances, ListsTheRecordsOfTheCopyInRegistryOrder) {
  const CopyCase& c = GetParam();
  InstallCopy copy(c.copy, false, false);
  ITARNINSTANCELIST list(&copy);
  EXPECT_FALSE(list.IsFailed());
  EXPECT_EQ(list.GetFillStatus(), 0u);
  ASSERT_EQ(list.Count(), static_cast<int>(c.instances.size()));
  std::size_t i = 0;
  for (ITARNINSTANCE* instance = list.GetFirst(); instance != nullptr; instance = list.GetNext(), ++i) {
    const Listed& want = c.instances[i];
    SCOPED_TRACE(want.name);
    EXPECT_TRUE(instance->IsValid());
    EXPECT_EQ(Text(&ITARNINSTANCE::GetName, *instance), want.name);
    EXPECT_EQ(Text(&ITARNINSTANCE::GetProfilePath, *instance), Root() + want.profile);
    // The directory that holds the profile directory, with its closing separator.
    const std::string profile(want.profile);
    EXPECT_EQ(Text(&ITARNINSTANCE::GetProfileRoot, *instance), Root() + profile.substr(0, profile.rfind('/') + 1));
    EXPECT_EQ(Text(&ITARNINSTANCE::GetCopyName, *instance), c.copy);
    EXPECT_EQ(instance->GetCopy(), &copy);
  }
  // Filling again gives the same list, not a second set of elements.
  EXPECT_EQ(list.FillInstances(), 0u);
  EXPECT_EQ(list.Count(), static_cast<int>(c.instances.size()));
}

INSTANTIATE_TEST_SUITE_P(Copies, CopyInstances, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstanceListTest, LeavesOutAnInstanceWhoseNameIsLongerThanEightCharacters) {
  InstallCopy copy("TarnCopy1", false, false);
  ITARNINSTANCELIST list(&copy);
  EXPECT_FALSE(list.IsFailed());  // the refused record does not fail the filling
  EXPECT_EQ(list.Count(), 3);
  // Neither the name nor a cut form of it is listed.
  for (const char* name : {"TOOLONGNAME", "TOOLONGNA", "TOOLONGN"}) EXPECT_FALSE(list.HasInstance(name)) << name;
  EXPECT_NE(DebugOutput().find("TOOLONGNAME"), std::string::npos) << DebugOutput();
}

TEST_F(InstanceListTest, FindsInstancesIgnoringCaseAndKeepsTheWalksPosition) {
  InstallCopy copy("TarnCopy1", false, false);
  ITARNINSTANCELIST list(&copy);
  ASSERT_NE(list.GetFirst(), nullptr);
  ITARNINSTANCE* second = list.GetNext();
  ASSERT_NE(second, nullptr);
  ITARNINSTANCE* found = nullptr;
  ASSERT_EQ(list.FindInstance("TARN3", &found), 0u);
  EXPECT_STREQ(found->Name(), "tarn3");
  EXPECT_TRUE(list.HasInstance("tarn1"));
  EXPECT_EQ(list.GetCurrent(), second);
  EXPECT_EQ(list.FindInstance("OTHER1", &found), RC_NOT_FOUND);  // another copy's
  EXPECT_EQ(list.FindInstance("TARN1", nullptr), RC_NULL_ARGUMENT);
  EXPECT_EQ(list.FindInstance(nullptr, &found), RC_NULL_ARGUMENT);
  EXPECT_FALSE(list.HasInstance(nullptr));
}

TEST_F(InstanceListTest, ReadsTheClusterNameOfAClusterInstance) {
  InstallCopy copy("TarnCopy1", false, false);
  ITARNINSTANCELIST list(&copy);
  ITARNINSTANCE* cluster = nullptr;
  ITARNINSTANCE* local = nullptr;
  ASSERT_EQ(list.FindInstance("TARN2", &cluster), 0u);
  ASSERT_EQ(list.FindInstance("TARN1", &local), 0u);
  EXPECT_TRUE(cluster->IsCluster());
  EXPECT_EQ(Text(&ITARNINSTANCE::GetClusterName, *cluster), "TARNCLUS");
  EXPECT_FALSE(local->IsCluster());
  EXPECT_EQ(Text(&ITARNINSTANCE::GetClusterName, *local), "");
}

TEST(InstanceListWithoutCopy, FailsWithoutReadingAnything) {
  ITARNINSTANCELIST list(nullptr);
  EXPECT_TRUE(list.IsFailed());
  EXPECT_EQ(list.GetFillStatus(), RC_NULL_ARGUMENT);
  EXPECT_EQ(list.Count(), 0);
}

// ---- Building an element ----

struct BuildCase {
  const char* name;
  const char* instance;
  std::string profile;
  TarniStatus status;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

const BuildCase kBuildCases[] = {
    {"EightCharacterName", "TARN1234", "/p/TARN1234", 0},
    // Refused, not cut: "TARN1234" could be another instance.
    {"NineCharacterName", "TARN12345", "/p/TARN12345", RC_BUFFER_TOO_SMALL},
    {"ProfileOf255Characters", "T", "/" + std::string(254, 'p'), 0},
    {"ProfileOf256Characters", "T", "/" + std::string(255, 'p'), RC_BUFFER_TOO_SMALL},
    {"NullName", nullptr, "/p/T", RC_NULL_ARGUMENT},
};

class BuildInstance : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildInstance, KeepsNameAndProfileWholeOrRefusesThem) {
  const BuildCase& c = GetParam();
  TarniStatus status = 0xFFFFFFFFu;
  ITARNINSTANCE instance(c.instance, nullptr, c.profile.c_str(), &status);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(instance.IsValid(), c.status == 0);
  const std::string name = c.status == 0 ? c.instance : "";
  const std::string profile = c.status == 0 ? c.profile : "";
  EXPECT_EQ(Text(&ITARNINSTANCE::GetName, instance), name);
  EXPECT_EQ(Text(&ITARNINSTANCE::GetProfilePath, instance), profile);
  // Getters hand out whole texts only, and leave a short buffer as it was.
  std::vector<char> exact(profile.size() + 1, 'x');
  EXPECT_EQ(instance.GetProfilePath(exact.data(), exact.size()), 0u);
  std::vector<char> shortBuffer(profile.size() + 1, 'x');
  EXPECT_EQ(instance.GetProfilePath(shortBuffer.data(), profile.size()), RC_BUFFER_TOO_SMALL);
  EXPECT_TRUE(std::all_of(shortBuffer.begin(), shortBuffer.end(), [](char ch) { return ch == 'x'; }));
  std::vector<char> shortName(name.size() + 1, 'x');
  EXPECT_EQ(instance.GetName(shortName.data(), name.size()), RC_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortName.front(), 'x');
  EXPECT_EQ(instance.GetName(nullptr, 64), RC_NULL_ARGUMENT);
  // An element without a copy has no copy name to give.
  char copyName[65];
  EXPECT_EQ(instance.GetCopyName(copyName, sizeof copyName), RC_REGISTRY_FAILURE);
  EXPECT_EQ(instance.GetCopyName(nullptr, sizeof copyName), RC_NULL_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Elements, BuildInstance, ::testing::ValuesIn(kBuildCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RootCase {
  const char* name;
  const char* profile;
  std::size_t capacity;
  TarniStatus status;
  const char* root;  // null: the buffer is left as it was
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

const RootCase kRootCases[] = {
    {"EndsInSeparatorAndName", "/var/prof/TARN1", 256, 0, "/var/prof/"},
    {"ExactCapacity", "/var/prof/TARN1", 11, 0, "/var/prof/"},
    {"OneCharacterShort", "/var/prof/TARN1", 10, RC_BUFFER_TOO_SMALL, nullptr},
    {"ProfileShorterThanName", "/var", 256, 0, ""},
    {"NoProfile", "", 256, 0, ""},
};

class ProfileRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(ProfileRoot, CutsTheInstanceNameFromTheProfileDirectory) {
  const RootCase& c = GetParam();
  ITARNINSTANCE instance("TARN1", nullptr, c.profile);
  char buffer[256];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(instance.GetProfileRoot(buffer, c.capacity), c.status);
  if (c.root != nullptr) {
    EXPECT_STREQ(buffer, c.root);
  } else {
    EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](char ch) { return ch == 'x'; }));
  }
  EXPECT_EQ(instance.GetProfileRoot(nullptr, 256), RC_NULL_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Elements, ProfileRoot, ::testing::ValuesIn(kRootCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Cluster names read from the instance key ----

struct ClusterCase {
  const char* name;
  const char* copy;
  const char* key;          // the instance key the value is set on
  bool set;                 // whether "TARNCLUSTER" is set there
  std::string value;
  bool isCluster;
};

void PrintTo(const ClusterCase& c, std::ostream* os) { *os << c.name; }

const char kCopy1Instance[] = "SOFTWARE\\Velk\\TARN\\InstalledCopies\\TarnCopy1\\PROFILES\\TESTINST";
const char kPreCopyInstance[] = "SOFTWARE\\Velk\\TARN\\PROFILES\\TESTINST";

const ClusterCase kClusterCases[] = {
    {"Named", "tarncopy1", kCopy1Instance, true, "TARNCLUS", true},
    {"NoValue", "TarnCopy1", kCopy1Instance, false, "", false},
    {"NameOf255Characters", "TarnCopy1", kCopy1Instance, true, std::string(255, 'c'), true},
    // Longer than the field: not read (a cut name would name another cluster).
    {"NameOf256Characters", "TarnCopy1", kCopy1Instance, true, std::string(256, 'c'), false},
    {"PreCopyInstallationsKey", "TARNV8", kPreCopyInstance, true, "OLDCLUS", true},
    // The key of the same instance name under another copy is not this element's.
    {"OtherCopysKey", "TARNCOPY2", kCopy1Instance, true, "TARNCLUS", false},
};

class ClusterName : public InstanceListTest, public ::testing::WithParamInterface<ClusterCase> {};

TEST_P(ClusterName, IsReadFromTheInstanceKeyOfTheCopy) {
  const ClusterCase& c = GetParam();
  SetText(c.key, "TARNCLUSTER", c.set ? &c.value : nullptr);
  InstallCopy copy(c.copy, false, false);
  ITARNINSTANCE instance("TESTINST", &copy, (Root() + "/p/TESTINST").c_str());
  EXPECT_EQ(instance.IsCluster(), c.isCluster);
  const std::string name = c.isCluster ? c.value : "";
  std::vector<char> exact(name.size() + 1);
  ASSERT_EQ(instance.GetClusterName(exact.data(), exact.size()), 0u);
  EXPECT_EQ(std::string(exact.data()), name);
  if (!name.empty()) {
    std::vector<char> shortBuffer(name.size(), 'x');
    EXPECT_EQ(instance.GetClusterName(shortBuffer.data(), shortBuffer.size()), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortBuffer.front(), 'x');
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, ClusterName, ::testing::ValuesIn(kClusterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The configuration image ----

struct ImageCase {
  const char* name;
  long fileSize;             // -1: no file
  std::uint16_t configWord;  // bytes 40 and 41, least significant first
};

// Pattern(40) is 0x1B, Pattern(41) 0x22.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

const ImageCase kImageCases[] = {
    {"LongerFile", 20000, 0x221B},
    {"ExactSize", 16384, 0x221B},
    {"EndsAfterTheWordsFirstByte", 41, 0x001B},
    {"EndsBeforeTheWord", 40, 0},
    {"Missing", -1, 0},
};

class ConfigImage : public test::InstallRegistryTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ConfigImage, HoldsTheStartOfTheFileAndClearedBytesPastIt) {
  const ImageCase& c = GetParam();
  const std::string profile = Root() + "/prof/TARN1";
  fs::create_directories(profile);
  if (c.fileSize >= 0) WriteFile(profile + "/tarnsystm", PatternBytes(static_cast<std::size_t>(c.fileSize)));
  ITARNINSTANCE instance("TARN1", nullptr, profile.c_str());
  const std::vector<unsigned char> image = Image(instance);
  const std::size_t read = c.fileSize < 0 ? 0 : std::min<std::size_t>(c.fileSize, kConfigImageSize);
  for (std::size_t i = 0; i < kConfigImageSize; ++i) {
    ASSERT_EQ(image[i], i < read ? Pattern(i) : 0) << "byte " << i;
  }
  EXPECT_EQ(instance.GetConfigWord(), c.configWord);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigImage, ::testing::ValuesIn(kImageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstanceListTest, ReloadConfigReadsOverTheImageAndKeepsItWhenNoFileOpens) {
  const std::string profile = Root() + "/prof1/TARN1";
  WriteFile(profile + "/tarnsystm", PatternBytes(20000));
  InstallCopy copy("TarnCopy1", false, false);
  ITARNINSTANCELIST list(&copy);
  ITARNINSTANCE* instance = nullptr;
  ASSERT_EQ(list.FindInstance("TARN1", &instance), 0u);
  std::vector<unsigned char> expected = PatternBytes(kConfigImageSize);
  EXPECT_EQ(Image(*instance), expected);

  // A shorter file of another directory replaces the bytes it has and keeps the rest.
  const std::string other = Root() + "/elsewhere";
  WriteFile(other + "/tarnsystm", std::vector<unsigned char>(41, 0xEE));
  EXPECT_EQ(instance->ReloadConfig(other.c_str()), 0u);
  std::fill(expected.begin(), expected.begin() + 41, 0xEE);
  EXPECT_EQ(Image(*instance), expected);
  EXPECT_EQ(instance->GetConfigWord(), 0x22EE);  // byte 41 still the first file's

  // No file: the image stays.
  EXPECT_EQ(instance->ReloadConfig((Root() + "/nowhere").c_str()), RC_NULL_ARGUMENT);
  EXPECT_EQ(Image(*instance), expected);

  // Null reads the profile directory again.
  WriteFile(profile + "/tarnsystm", std::vector<unsigned char>(100, 0x11));
  EXPECT_EQ(instance->ReloadConfig(nullptr), 0u);
  std::fill(expected.begin(), expected.begin() + 100, 0x11);
  EXPECT_EQ(Image(*instance), expected);
  EXPECT_EQ(instance->GetConfigWord(), 0x1111);
  EXPECT_EQ(instance->CopyConfig(nullptr), RC_NULL_ARGUMENT);
}

TEST(ConfigImageWithoutProfile, ReadsNoFile) {
  // An empty profile directory names no directory: "/tarnsystm" is not read.
  ITARNINSTANCE instance("TARN1", nullptr, "");
  EXPECT_EQ(instance.ReloadConfig(nullptr), RC_NULL_ARGUMENT);
  EXPECT_EQ(instance.GetConfigWord(), 0);
}

// ---- A copy's instance access ----

TEST_F(InstanceListTest, CopyCreatesItsListOnceAndAnswersFromIt) {
  InstallCopy copy("TARNCOPY1", false, false);
  ITARNINSTANCELIST* list = nullptr;
  ASSERT_EQ(copy.GetInstanceList(&list), 0u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCopy(), &copy);
  ITARNINSTANCELIST* again = nullptr;
  EXPECT_EQ(copy.GetInstanceList(&again), 0u);
  EXPECT_EQ(again, list);
  EXPECT_EQ(copy.LoadInstances(), 0u);
  EXPECT_TRUE(copy.HasInstance("Tarn2"));
  EXPECT_FALSE(copy.HasInstance("OTHER1"));
  EXPECT_FALSE(copy.HasInstance("TOOLONGN"));
  EXPECT_EQ(copy.GetInstanceList(nullptr), RC_NULL_ARGUMENT);

  // A copy without a name has no instances.
  InstallCopy unnamed("", false, false);
  EXPECT_EQ(unnamed.GetInstanceList(&list), RC_REGISTRY_FAILURE);
  EXPECT_FALSE(unnamed.HasInstance("TARN1"));
  EXPECT_EQ(unnamed.LoadInstances(), RC_REGISTRY_FAILURE);
}

class NoInstancesTest : public test::InstallRegistryTest {
 protected:
  void SetUp() override { Import("instances-none.reg"); }
};

TEST_F(NoInstancesTest, FailedFirstFillingStaysFailedForTheCopy) {
  InstallCopy copy("TARNCOPY9", false, false);
  ASSERT_FALSE(copy.IsFailed());
  ITARNINSTANCELIST* list = nullptr;
  EXPECT_EQ(copy.GetInstanceList(&list), RC_REGISTRY_FAILURE);
  EXPECT_EQ(list, nullptr);
  EXPECT_FALSE(copy.HasInstance("NEW1"));

  // The instance appears; a new list sees it, the copy's failed list never does.
  const std::string profile = Root() + "/prof9";
  SetText("SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARNCOPY9\\PROFILES\\NEW1", "TARNINSTPROF", &profile);
  ITARNINSTANCELIST fresh(&copy);
  EXPECT_FALSE(fresh.IsFailed());
  EXPECT_TRUE(fresh.HasInstance("new1"));
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    EXPECT_FALSE(copy.HasInstance("NEW1"));
    EXPECT_EQ(copy.LoadInstances(), RC_REGISTRY_FAILURE);
    EXPECT_EQ(copy.GetInstanceList(&list), RC_REGISTRY_FAILURE);
  }
}

TEST_F(NoInstancesTest, ListThatCannotBeOpenedIsEmptyWithTheLibrarysStatus) {
  InstallCopy copy("TARNCOPY9", false, false);
  ITARNINSTANCELIST list(&copy);
  EXPECT_TRUE(list.IsFailed());
  EXPECT_EQ(list.GetFillStatus(), ECF_GENREG_SERVICE_DOESNT_EXIST);
  EXPECT_EQ(list.Count(), 0);
}

// ---- The binding of the registry library ----

TEST(RegistryLibraryBinding, TheLibraryExportsTheBoundNames) {
  const test::ElfDynamic library = test::ReadElfDynamic(TARN_GENREG_LIBRARY);
  for (const char* name :
       {GenRegBinding::kOpenInstanceList, GenRegBinding::kGetNextInstance, GenRegBinding::kCloseInstanceList})
    EXPECT_EQ(library.functions.count(name), 1u) << name;
}

TEST(RegistryLibraryBinding, TheProgramDoesNotLinkTheLibrary) {
  for (const char* program : {TARN_UPDATE_PROGRAM, TARN_INSTANCELIST_PROBE}) {
    const test::ElfDynamic dynamic = test::ReadElfDynamic(program);
    EXPECT_FALSE(dynamic.needed.empty()) << program;  // the table was read
    // Neither under the plain nor under the versioned name; nor the services library, which the
    // registry library brings when it is loaded.
    for (const std::string& needed : dynamic.needed)
      for (const char* library : {"libtarngenreg.so", "libtarnosse.so"})
        EXPECT_NE(needed.rfind(library, 0), 0u) << program << " needs " << needed;
  }
}

// Runs `program COPY` with the loader's search path unset and returns its output and exit status.
std::pair<std::string, int> RunProbe(const std::string& program, const char* copy) {
  const std::string command = "env -u LD_LIBRARY_PATH '" + program + "' " + copy + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"popen failed", -1};
  std::string output;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  const int status = ::pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

TEST_F(InstanceListTest, TheLibraryIsLoadedAtTheFirstFilling) {
  const auto [output, status] = RunProbe(TARN_INSTANCELIST_PROBE, "TarnCopy1");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output,
            "loaded-before=0\n"
            "fill=0 TARN1,TARN2,tarn3\n"
            "again=0\n"
            "has=1\n"
            "loaded-after=1\n");
}

struct UnboundCase {
  const char* name;
  const char* library;  // laid out as libtarngenreg.so beside the program; null: nothing
  const char* status;   // of every filling, in hexadecimal
};

void PrintTo(const UnboundCase& c, std::ostream* os) { *os << c.name; }

const UnboundCase kUnboundCases[] = {
    {"LibraryMissing", nullptr, "7E"},                   // ERROR_MOD_NOT_FOUND
    {"NotALibrary", "", "C1"},                           // ERROR_BAD_EXE_FORMAT
    {"OpenMissing", TARN_GENREG_WITHOUT_OPEN, "7F"},     // ERROR_PROC_NOT_FOUND
    {"NextMissing", TARN_GENREG_WITHOUT_NEXT, "7F"},
    {"CloseMissing", TARN_GENREG_WITHOUT_CLOSE, "7F"},
};

class UnboundLibrary : public InstanceListTest, public ::testing::WithParamInterface<UnboundCase> {};

// A copy of the program and the platform layer in a directory of their own: the module loader
// looks there (beside the program, then on the platform layer's run path, that same directory)
// and nowhere the build's registry library is.
TEST_P(UnboundLibrary, FailsTheFillingWithTheLoadersErrorAndTheProcessGoesOn) {
  const UnboundCase& c = GetParam();
  const fs::path dir = fs::path(Root()) / "programs" / c.name;
  fs::create_directories(dir);
  fs::copy_file(TARN_INSTANCELIST_PROBE, dir / "instancelist_probe");
  fs::copy_file(TARN_PLATFORM_LIBRARY, dir / TARN_PLATFORM_SONAME);
  if (c.library != nullptr && *c.library != '\0') fs::copy_file(c.library, dir / "libtarngenreg.so");
  if (c.library != nullptr && *c.library == '\0') {
    std::ofstream(dir / "libtarngenreg.so") << "no library\n";
  }
  const auto [output, status] = RunProbe((dir / "instancelist_probe").string(), "TarnCopy1");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, std::string("loaded-before=0\n") + "fill=" + c.status + " \n" + "again=" + c.status + "\n" +
                        "has=0\n" + "loaded-after=0\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, UnboundLibrary, ::testing::ValuesIn(kUnboundCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::isupport
