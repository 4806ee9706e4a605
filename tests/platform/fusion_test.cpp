// The stand-in assembly-cache library, loaded from the build and bound by name as the install
// support binds it: display names, installs counted per reference, the uninstall dispositions,
// partial names, the enumerator's snapshot, refusals, and processes installing at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework_machine.h"
#include "platform/fusion.h"
#include "platform/library.h"
#include "platform/winerror.h"
#include "test_root.h"

using namespace tarn::platform;
using tarn::test::kTestToken;
using tarn::test::WriteAssembly;

#ifndef TARN_FUSION_LIBRARY
#error "TARN_FUSION_LIBRARY must name the built stand-in"
#endif

namespace {

// Widens by copying each char into a char16_t, so only ASCII text, which is all these tests use,
// maps over unchanged.
std::u16string W(const std::string& text) { return std::u16string(text.begin(), text.end()); }
// Narrows by truncating each char16_t to a char, so it reverses W only for ASCII text.
std::string A(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Fixture that loads the library named by TARN_FUSION_LIBRARY and binds its four factory functions
// by name, then offers small helpers that each make, use and release their own COM objects, so no
// test holds a cache or name across calls.
class AssemblyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library path comes from the build through TARN_FUSION_LIBRARY; the streamed GetLastError
    // value explains a failed load.
    module_ = LoadLibraryA(TARN_FUSION_LIBRARY);
    ASSERT_NE(module_, nullptr) << GetLastError();
    createCache_ = reinterpret_cast<CreateAssemblyCacheFunction>(GetProcAddress(module_, "CreateAssemblyCache"));
    createName_ = reinterpret_cast<CreateAssemblyNameObjectFunction>(GetProcAddress(module_, "CreateAssemblyNameObject"));
    createEnum_ = reinterpret_cast<CreateAssemblyEnumFunction>(GetProcAddress(module_, "CreateAssemblyEnum"));
    createReferences_ =
        reinterpret_cast<CreateInstallReferenceEnumFunction>(GetProcAddress(module_, "CreateInstallReferenceEnum"));
    // An ASSERT in SetUp stops the test, so no test body runs with a null factory pointer.
    ASSERT_TRUE(createCache_ && createName_ && createEnum_ && createReferences_);
    // Assembly source files are written under the temporary root, apart from the cache directory
    // that CacheDirectory names.
    files_ = root_.path() + "/files";
  }
  void TearDown() override {
    // Only frees what SetUp loaded, since a failed load leaves module_ null.
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // Each call makes a fresh cache object, so installs from different calls, or from forked
  // processes, share only what the library keeps on disk; REFRESH is the default flag and a null
  // reference means an install with no reference.
  HRESULT Install(const std::string& path, DWORD flags = IASSEMBLYCACHE_INSTALL_FLAG_REFRESH,
                  const FUSION_INSTALL_REFERENCE* reference = nullptr) {
    IAssemblyCache* cache = nullptr;
    EXPECT_EQ(createCache_(&cache, 0), S_OK);
    const HRESULT hr = cache->InstallAssembly(flags, W(path).c_str(), reference);
    cache->Release();
    return hr;
  }
  // Uninstall flags are always 0 here; the disposition is written through the caller's pointer so
  // tests can compare it after each call.
  HRESULT Uninstall(const std::string& name, ULONG* disposition, const FUSION_INSTALL_REFERENCE* reference = nullptr) {
    IAssemblyCache* cache = nullptr;
    EXPECT_EQ(createCache_(&cache, 0), S_OK);
    const HRESULT hr = cache->UninstallAssembly(0, W(name).c_str(), reference, disposition);
    cache->Release();
    return hr;
  }
  // Parses a display name; on refusal the failed EXPECT is recorded with the text and the returned
  // pointer is null.
  IAssemblyName* Name(const std::string& text) {
    IAssemblyName* name = nullptr;
    EXPECT_EQ(createName_(&name, W(text).c_str(), CANOF_PARSE_DISPLAY_NAME, nullptr), S_OK) << text;
    return name;
  }
  // Two-call pattern: the first call with a null buffer must refuse and report the needed length,
  // which counts the terminating zero, and the second call fills a buffer of exactly that length.
  static std::string Display(IAssemblyName* name, DWORD flags) {
    DWORD length = 0;
    EXPECT_EQ(name->GetDisplayName(nullptr, &length, flags), E_NOT_SUFFICIENT_BUFFER);
    std::u16string text(length, u'\0');
    EXPECT_EQ(name->GetDisplayName(text.data(), &length, flags), S_OK);
    // Drops the terminating zero that length still counts, e.g. a 31-character name comes back
    // with length 32.
    text.resize(length - 1);
    return A(text);
  }
  // The display names of the assemblies `pattern` matches (every one for an empty pattern).
  std::vector<std::string> Listed(const std::string& pattern = "") {
    // A null name makes the enumerator match every cached assembly.
    IAssemblyName* name = pattern.empty() ? nullptr : Name(pattern);
    IAssemblyEnum* assemblies = nullptr;
    const HRESULT hr = createEnum_(&assemblies, nullptr, name, ASM_CACHE_GAC, nullptr);
    if (name != nullptr) name->Release();
    std::vector<std::string> names;
    // The library answers S_FALSE with no enumerator when nothing matches, so an empty list is
    // returned without calling Drain.
    if (hr == S_FALSE) {
      EXPECT_EQ(assemblies, nullptr);
      return names;
    }
    EXPECT_EQ(hr, S_OK);
    return Drain(assemblies);
  }
  // Takes ownership of the enumerator and releases it; each yielded name is printed with flags 0
  // and released before the next call.
  static std::vector<std::string> Drain(IAssemblyEnum* assemblies) {
    std::vector<std::string> names;
    IAssemblyName* assembly = nullptr;
    // Stops at the first answer other than S_OK, which must leave the out pointer null.
    while (assemblies->GetNextAssembly(nullptr, &assembly, 0) == S_OK) {
      names.push_back(Display(assembly, 0));
      assembly->Release();
    }
    EXPECT_EQ(assembly, nullptr);
    assemblies->Release();
    return names;
  }
  // The install references of one assembly, one identifier per count ("" for no reference).
  std::vector<std::string> References(const std::string& pattern) {
    IAssemblyName* name = Name(pattern);
    IInstallReferenceEnum* references = nullptr;
    // A null enumerator after a failed create makes the list empty, and the early return keeps the
    // loop from using it.
    EXPECT_EQ(createReferences_(&references, name, 0, nullptr), S_OK);
    name->Release();
    std::vector<std::string> identifiers;
    if (references == nullptr) return identifiers;
    IInstallReferenceItem* item = nullptr;
    while (references->GetNextInstallReferenceItem(&item, 0, nullptr) == S_OK) {
      FUSION_INSTALL_REFERENCE* reference = nullptr;
      EXPECT_EQ(item->GetReference(&reference, 0, nullptr), S_OK);
      // A reference with a null identifier would not reach here as "": the empty identifiers the
      // tests expect stand for installs made without any reference.
      identifiers.push_back(A(reference->szIdentifier));
      item->Release();
    }
    references->Release();
    return identifiers;
  }
  // The cache tree lives under the platform's Windows directory, where tests look at files and
  // directories directly.
  std::string CacheDirectory() const { return tarn::test::WindowsDirectory() + "/assembly/GAC"; }

  // Declared first so the temporary root exists before SetUp uses its path and outlives the other
  // fields.
  tarn::test::TempPlatformRoot root_;
  std::string files_;
  HMODULE module_ = nullptr;
  CreateAssemblyCacheFunction createCache_ = nullptr;
  CreateAssemblyNameObjectFunction createName_ = nullptr;
  CreateAssemblyEnumFunction createEnum_ = nullptr;
  CreateInstallReferenceEnumFunction createReferences_ = nullptr;
};

// ---- Display names ---------------------------------------------------------------------------

struct DisplayCase {
  // Becomes the parameterized test's name suffix, so it must be a valid test-name identifier.
  const char* label;
  std::string input;
  // Flags passed to GetDisplayName when printing the parsed name.
  DWORD flags;
  std::string printed;  // empty: the name is refused
};

// A name of exactly MAX_ASSEMBLY_NAME characters is accepted; one more is refused, as the next
// cases show.
const std::string kLongName(MAX_ASSEMBLY_NAME, 'N');

// Accepted inputs print keys in a fixed order whatever order or case they came in, lowercase the
// token, and leave out File Version; flags 0x15 drop Culture while keeping Version and
// PublicKeyToken.
const DisplayCase kDisplayCases[] = {
    {"FullWithDefaultFlags", "Velk.Data.Tarn, Version=9.7.0.2, Culture=neutral, PublicKeyToken=5F2B8A1C3D4E6F70", 0,
     "Velk.Data.Tarn, Version=9.7.0.2, Culture=neutral, PublicKeyToken=5f2b8a1c3d4e6f70"},
    {"UninstallFlagsLeaveOutCulture", "Velk.Data.Tarn, Version=9.7.0.2, Culture=de-DE, PublicKeyToken=5f2b8a1c3d4e6f70",
     0x15, "Velk.Data.Tarn, Version=9.7.0.2, PublicKeyToken=5f2b8a1c3d4e6f70"},
    {"CultureOnly", "Velk.Data.Tarn, Version=9.7.0.2, Culture=de-DE", ASM_DISPLAYF_CULTURE, "Velk.Data.Tarn, Culture=de-DE"},
    {"NameOnly", "Velk.Data.Tarn", 0, "Velk.Data.Tarn"},
    {"KeysInAnyCaseAndOrder", "Velk.Data.Tarn,publickeytoken=null , VERSION=1.2", 0,
     "Velk.Data.Tarn, Version=1.2, PublicKeyToken=null"},
    {"FileVersionMatchesButIsNotPrinted", "Velk.Data.Tarn,File Version=8", 0, "Velk.Data.Tarn"},
    {"LongestName", kLongName, 0, kLongName},
    {"NameTooLong", kLongName + "N", 0, ""},
    {"DisplayNameTooLong", "Velk.Data.Tarn, Culture=" + std::string(MAX_ASSEMBLY_DISPLAY_NAME, 'x'), 0, ""},
    {"EmptyName", ", Version=1.0.0.0", 0, ""},
    {"NameWithSeparator", "../Velk", 0, ""},
    {"ParentName", "..", 0, ""},
    {"UnknownKey", "Velk.Data.Tarn, Colour=blue", 0, ""},
    {"RepeatedKey", "Velk.Data.Tarn, Version=1.0.0.0, Version=2.0.0.0", 0, ""},
    {"FivePartVersion", "Velk.Data.Tarn, Version=1.2.3.4.5", 0, ""},
    {"VersionPartTooLarge", "Velk.Data.Tarn, Version=1.2.3.65536", 0, ""},
    {"ShortToken", "Velk.Data.Tarn, PublicKeyToken=5f2b8a1c3d4e6f7", 0, ""},
    {"AttributeWithoutValue", "Velk.Data.Tarn, Version", 0, ""},
};

// Combines the fixture with a DisplayCase parameter so each table row runs against a freshly
// loaded library.
class DisplayNameTest : public AssemblyCacheTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayNameTest, ParsesAndPrintsOrRefuses) {
  const DisplayCase& c = GetParam();
  IAssemblyName* name = nullptr;
  // Calls the factory directly instead of Name, because Name would record a failure for the inputs
  // meant to be refused.
  const HRESULT hr = createName_(&name, W(c.input).c_str(), CANOF_PARSE_DISPLAY_NAME, nullptr);
  if (c.printed.empty()) {
    // A refused name must also leave the out pointer null, so nothing needs releasing.
    EXPECT_EQ(hr, FUSION_E_INVALID_NAME);
    EXPECT_EQ(name, nullptr);
    return;
  }
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(Display(name, c.flags), c.printed);
  name->Release();
}

// The lambda names each instance after its label, e.g. Table/DisplayNameTest.NameTooLong.
INSTANTIATE_TEST_SUITE_P(Table, DisplayNameTest, ::testing::ValuesIn(kDisplayCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A display name goes whole into a buffer that holds it, and not at all into a shorter one.
TEST_F(AssemblyCacheTest, DisplayNameIsNeverCut) {
  IAssemblyName* name = Name("Velk.Data.Tarn, Version=9.7.0.2");
  const std::u16string expected = u"Velk.Data.Tarn, Version=9.7.0.2";
  std::u16string buffer(64, u'#');
  // A length equal to the text size is one short; the refusal must report size + 1 and write
  // nothing.
  DWORD length = static_cast<DWORD>(expected.size());  // one short: no room for the zero
  EXPECT_EQ(name->GetDisplayName(buffer.data(), &length, 0), E_NOT_SUFFICIENT_BUFFER);
  EXPECT_EQ(length, expected.size() + 1);
  // The buffer still holds only its fill characters, proving the refused call wrote no partial
  // name.
  EXPECT_EQ(buffer, std::u16string(64, u'#'));
  EXPECT_EQ(name->GetDisplayName(buffer.data(), &length, 0), S_OK);
  EXPECT_EQ(buffer.substr(0, length), expected + u'\0');
  // The character right after the terminating zero is untouched, so the copy stops at the zero.
  EXPECT_EQ(buffer[length], u'#');
  name->Release();
}

// ---- Installs and uninstalls -----------------------------------------------------------------

TEST_F(AssemblyCacheTest, InstallTwiceThenUninstallGivesBackOneInstallAtATime) {
  const std::string file = WriteAssembly(files_, "Velk.Data.Tarn", "9.7.0.2");
  ASSERT_EQ(Install(file), S_OK);
  ASSERT_EQ(Install(file), S_OK);
  const std::string full = "Velk.Data.Tarn, Version=9.7.0.2, Culture=neutral, PublicKeyToken=" + std::string(kTestToken);
  EXPECT_EQ(Listed(), std::vector<std::string>{full});
  // Two installs with no reference are counted as two separate empty-identifier entries rather
  // than merged into one.
  EXPECT_EQ(References(full), (std::vector<std::string>{"", ""}));

  ULONG disposition = 0;
  // Each plain uninstall takes back one count: with one left the disposition is STILL_IN_USE and
  // the assembly stays listed.
  EXPECT_EQ(Uninstall("Velk.Data.Tarn", &disposition), S_OK);
  EXPECT_EQ(disposition, IASSEMBLYCACHE_UNINSTALL_DISPOSITION_STILL_IN_USE);
  EXPECT_EQ(Listed(), std::vector<std::string>{full});
  EXPECT_EQ(Uninstall("Velk.Data.Tarn", &disposition), S_OK);
  EXPECT_EQ(disposition, IASSEMBLYCACHE_UNINSTALL_DISPOSITION_UNINSTALLED);
  EXPECT_TRUE(Listed().empty());
  // Removing the last count also removes the assembly's directory under the cache.
  EXPECT_FALSE(std::filesystem::exists(CacheDirectory() + "/Velk.Data.Tarn"));
  // A third uninstall finds nothing and answers S_FALSE, not an error.
  EXPECT_EQ(Uninstall("Velk.Data.Tarn", &disposition), S_FALSE);
  EXPECT_EQ(disposition, IASSEMBLYCACHE_UNINSTALL_DISPOSITION_ALREADY_UNINSTALLED);
}

TEST_F(AssemblyCacheTest, EachInstallReferenceKeepsItsOwnCount) {
  const std::string file = WriteAssembly(files_, "Velk.Data.Tarn", "9.7.0.2");
  // Both references share one scheme and differ only by identifier, which is enough for them to
  // count apart.
  const GUID scheme = {0x8cedc215, 0xac4b, 0x488b, {0x93, 0xc0, 0xa5, 0x0a, 0x49, 0xcb, 0x2f, 0xb8}};
  const FUSION_INSTALL_REFERENCE copyA{sizeof(FUSION_INSTALL_REFERENCE), 0, scheme, u"TARNCOPY1", u"first copy"};
  const FUSION_INSTALL_REFERENCE copyB{sizeof(FUSION_INSTALL_REFERENCE), 0, scheme, u"TARNCOPY2", nullptr};
  ASSERT_EQ(Install(file, 0, &copyA), S_OK);
  ASSERT_EQ(Install(file, 0, nullptr), S_OK);
  EXPECT_EQ(References("Velk.Data.Tarn"), (std::vector<std::string>{"TARNCOPY1", ""}));

  ULONG disposition = 0;
  // copyB was never installed, so the call succeeds with REFERENCE_NOT_FOUND and removes nothing.
  EXPECT_EQ(Uninstall("Velk.Data.Tarn", &disposition, &copyB), S_OK);
  EXPECT_EQ(disposition, IASSEMBLYCACHE_UNINSTALL_DISPOSITION_REFERENCE_NOT_FOUND);
  EXPECT_EQ(Uninstall("Velk.Data.Tarn", &disposition, &copyA), S_OK);
  // Removing copyA leaves the reference-less install, so the assembly stays with
  // HAS_INSTALL_REFERENCES.
  EXPECT_EQ(disposition, IASSEMBLYCACHE_UNINSTALL_DISPOSITION_HAS_INSTALL_REFERENCES);
  EXPECT_EQ(References("Velk.Data.Tarn"), std::vector<std::string>{""});
  EXPECT_EQ(Uninstall("Velk.Data.Tarn", &disposition, nullptr), S_OK);
  EXPECT_EQ(disposition, IASSEMBLYCACHE_UNINSTALL_DISPOSITION_UNINSTALLED);
}

// A file held by another process (as the planted failure stands for) refuses the uninstall and
// leaves the assembly as it was: file, directory and count.
TEST_F(AssemblyCacheTest, RefusedUninstallChangesNothing) {
  const std::string file = WriteAssembly(files_, "Velk.Data.Tarn", "9.7.0.2", "", "neutral", kTestToken, "payload\n");
  ASSERT_EQ(Install(file), S_OK);
  // The planted value differs from the uninstalled name in case and gives only two version parts,
  // yet the test expects it to catch the uninstall below.
  tarn::test::SetMachineText("SOFTWARE\\Velk\\AssemblyCacheStandIn", "FailUninstall", "velk.data.tarn, Version=9.7");
  // Starts at 99 so the check below shows the refused call wrote 0 rather than leaving the value
  // alone.
  ULONG disposition = 99;
  EXPECT_EQ(Uninstall("Velk.Data.Tarn, Version=9.7.0.2", &disposition), HRESULT_SHARING_VIOLATION);
  EXPECT_EQ(disposition, 0u);
  EXPECT_EQ(References("Velk.Data.Tarn").size(), 1u);
  // Files sit at Name/Version__Token/Name.dll under the cache; the written payload must still be
  // there after the refusal.
  std::ifstream in(CacheDirectory() + "/Velk.Data.Tarn/9.7.0.2__" + kTestToken + "/Velk.Data.Tarn.dll");
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_NE(content.str().find("payload"), std::string::npos);
}

struct PartialCase {
  const char* label;
  std::string pattern;
  std::vector<std::string> names;  // the simple names and versions listed, "Name/Version"
};

const PartialCase kPartialCases[] = {
    {"NameAlone", "Velk.Data.Tarn", {"Velk.Data.Tarn/9.7.0.1", "Velk.Data.Tarn/9.7.0.2"}},
    {"NameIgnoringCase", "VELK.DATA.TARN.asp", {"Velk.Data.Tarn.ASP/9.7.0.2"}},
    {"FullVersion", "Velk.Data.Tarn, Version=9.7.0.2", {"Velk.Data.Tarn/9.7.0.2"}},
    {"LeadingVersionParts", "Velk.Data.Tarn, Version=9.7", {"Velk.Data.Tarn/9.7.0.1", "Velk.Data.Tarn/9.7.0.2"}},
    {"FileVersionMajor", "Velk.Data.Cairn, File Version=8", {"Velk.Data.Cairn/8.1.0.0"}},
    {"FileVersionExact", "Velk.Data.Cairn, File Version=9.7.0.2", {"Velk.Data.Cairn/9.7.0.2"}},
    {"Culture", "Velk.Data.Cairn, Culture=de-DE", {"Velk.Data.Cairn/9.7.0.2"}},
    {"OtherToken", "Velk.Data.Tarn, PublicKeyToken=0000000000000000", {}},
    {"NamePrefixIsNoMatch", "Velk.Data", {}},
};

class PartialNameTest : public AssemblyCacheTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialNameTest, EnumeratesWhatItMatches) {
  ASSERT_EQ(Install(WriteAssembly(files_ + "/1", "Velk.Data.Tarn", "9.7.0.1")), S_OK);
  ASSERT_EQ(Install(WriteAssembly(files_ + "/2", "Velk.Data.Tarn", "9.7.0.2")), S_OK);
  ASSERT_EQ(Install(WriteAssembly(files_ + "/2", "Velk.Data.Tarn.ASP", "9.7.0.2")), S_OK);
  ASSERT_EQ(Install(WriteAssembly(files_ + "/8", "Velk.Data.Cairn", "8.1.0.0")), S_OK);
  ASSERT_EQ(Install(WriteAssembly(files_ + "/2", "Velk.Data.Cairn", "9.7.0.2", "9.7.0.2", "de-DE")), S_OK);
  std::vector<std::string> listed;
  for (const std::string& display : Listed(GetParam().pattern)) {
    const std::size_t version = display.find(", Version=");
    listed.push_back(display.substr(0, version) + "/" +
                     display.substr(version + 10, display.find(',', version + 1) - version - 10));
  }
  // Matching is on whole simple names, ignoring case, and version and file version match by their
  // leading parts, so "Velk.Data" matches nothing while "Version=9.7" matches both Tarn builds.
  EXPECT_EQ(listed, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(Table, PartialNameTest, ::testing::ValuesIn(kPartialCases),
                         [](const auto& info) { return std::string(info.param.label); });

// What an enumerator yields is fixed when it is made: uninstalling on the way skips nothing.
TEST_F(AssemblyCacheTest, EnumeratorKeepsWhatMatchedWhenItWasMade) {
  // Three versions of one name, each written into its own directory.
  for (const char* version : {"9.7.0.1", "9.7.0.2", "9.7.0.3"})
    ASSERT_EQ(Install(WriteAssembly(files_ + "/" + version, "Velk.Data.Tarn", version)), S_OK);
  IAssemblyName* pattern = Name("Velk.Data.Tarn");
  IAssemblyEnum* assemblies = nullptr;
  ASSERT_EQ(createEnum_(&assemblies, nullptr, pattern, ASM_CACHE_GAC, nullptr), S_OK);
  pattern->Release();
  std::vector<std::string> seen;
  IAssemblyName* assembly = nullptr;
  while (assemblies->GetNextAssembly(nullptr, &assembly, 0) == S_OK) {
    // Printed with the same 0x15 flags as the UninstallFlagsLeaveOutCulture case, giving a name
    // with version and token that Uninstall accepts.
    const std::string display = Display(assembly, 0x15);
    assembly->Release();
    seen.push_back(display);
    ULONG disposition = 0;
    // Removes the very assembly just yielded; the enumerator must still yield the remaining ones,
    // so all three are seen.
    EXPECT_EQ(Uninstall(display, &disposition), S_OK);
    EXPECT_EQ(disposition, IASSEMBLYCACHE_UNINSTALL_DISPOSITION_UNINSTALLED) << display;
  }
  assemblies->Release();
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(Listed().empty());
}

struct RefusalCase {
  const char* label;
  // Decides what exists at the install path before the call: nothing, a directory, or a file whose
  // first line is this text.
  std::string firstLine;  // "" : no file at all; "DIR": a directory of that name
  HRESULT status;
};

const RefusalCase kRefusals[] = {
    {"MissingFile", "", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    {"Directory", "DIR", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
    {"NoIdentityLine", "MZ binary", COR_E_ASSEMBLYEXPECTED},
    {"PartialVersion", ".assembly Velk.Data.Tarn, Version=9.7, PublicKeyToken=5f2b8a1c3d4e6f70", COR_E_ASSEMBLYEXPECTED},
    {"NoToken", ".assembly Velk.Data.Tarn, Version=9.7.0.2", FUSION_E_PRIVATE_ASM_DISALLOWED},
    {"NullToken", ".assembly Velk.Data.Tarn, Version=9.7.0.2, PublicKeyToken=null", FUSION_E_PRIVATE_ASM_DISALLOWED},
    {"OtherName", ".assembly Velk.Data.Cairn, Version=9.7.0.2, PublicKeyToken=5f2b8a1c3d4e6f70", FUSION_E_INVALID_NAME},
    {"OverlongLine", ".assembly Velk.Data.Tarn, Version=9.7.0.2, PublicKeyToken=5f2b8a1c3d4e6f70, Culture=" +
                         std::string(MAX_ASSEMBLY_DISPLAY_NAME, 'x'), COR_E_ASSEMBLYEXPECTED},
};

class InstallRefusalTest : public AssemblyCacheTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InstallRefusalTest, RefusesAndInstallsNothing) {
  const std::string path = files_ + "/Velk.Data.Tarn.dll";
  std::filesystem::create_directories(files_);
  // Only one of the three setups happens; with "" the path is left absent for the MissingFile
  // case.
  if (GetParam().firstLine == "DIR") std::filesystem::create_directory(path);
  else if (!GetParam().firstLine.empty()) std::ofstream(path) << GetParam().firstLine << "\nrest\n";
  // Uses the default REFRESH flag; each refusal must leave the cache with nothing listed.
  EXPECT_EQ(Install(path), GetParam().status);
  EXPECT_TRUE(Listed().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, InstallRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

struct RefreshCase {
  const char* label;
  DWORD flags;
  const char* secondFileVersion;
  const char* keptBody;
};

const RefreshCase kRefreshes[] = {
    {"RefreshTakesLaterFile", IASSEMBLYCACHE_INSTALL_FLAG_REFRESH, "9.7.0.3", "second\n"},
    {"RefreshTakesSameFile", IASSEMBLYCACHE_INSTALL_FLAG_REFRESH, "9.7.0.2", "second\n"},
    {"RefreshKeepsLaterInstalledFile", IASSEMBLYCACHE_INSTALL_FLAG_REFRESH, "9.7.0.1", "first\n"},
    {"ForceTakesOlderFile", IASSEMBLYCACHE_INSTALL_FLAG_FORCE_REFRESH, "9.7.0.1", "second\n"},
    {"PlainKeepsInstalledFile", 0, "9.7.0.3", "first\n"},
};

class RefreshTest : public AssemblyCacheTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshTest, ReplacesTheInstalledFileByFileVersion) {
  const RefreshCase& c = GetParam();
  ASSERT_EQ(Install(WriteAssembly(files_ + "/a", "Velk.Data.Tarn", "9.7.0.0", "9.7.0.2", "neutral", kTestToken, "first\n")), S_OK);
  ASSERT_EQ(Install(WriteAssembly(files_ + "/b", "Velk.Data.Tarn", "9.7.0.0", c.secondFileVersion, "neutral", kTestToken,
                                  "second\n"), c.flags), S_OK);
  std::ifstream in(CacheDirectory() + "/Velk.Data.Tarn/9.7.0.0__" + kTestToken + "/Velk.Data.Tarn.dll");
  std::string line, body;
  // Skips the first line, the identity line that the refusal cases show install reads, and keeps
  // the body line.
  std::getline(in, line);
  std::getline(in, body);
  EXPECT_EQ(body + "\n", c.keptBody);
  // Whichever file is kept, both installs are counted.
  EXPECT_EQ(References("Velk.Data.Tarn").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, RefreshTest, ::testing::ValuesIn(kRefreshes),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(AssemblyCacheTest, ReferenceEnumeratorNeedsExactlyOneAssembly) {
  ASSERT_EQ(Install(WriteAssembly(files_ + "/1", "Velk.Data.Tarn", "9.7.0.1")), S_OK);
  ASSERT_EQ(Install(WriteAssembly(files_ + "/2", "Velk.Data.Tarn", "9.7.0.2")), S_OK);
  IInstallReferenceEnum* references = nullptr;
  IAssemblyName* both = Name("Velk.Data.Tarn");
  // Two installed versions match the bare name, so the enumerator refuses with E_INVALIDARG.
  EXPECT_EQ(createReferences_(&references, both, 0, nullptr), E_INVALIDARG);
  both->Release();
  IAssemblyName* none = Name("Velk.Data.Cairn");
  // A name matching no installed assembly answers file-not-found instead.
  EXPECT_EQ(createReferences_(&references, none, 0, nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  none->Release();
  // Neither refusal wrote an enumerator into the out pointer.
  EXPECT_EQ(references, nullptr);
}

// The slots no caller uses answer E_NOTIMPL through the interfaces' own slot order.
TEST_F(AssemblyCacheTest, UnusedSlotsAnswerNotImplemented) {
  IAssemblyCache* cache = nullptr;
  ASSERT_EQ(createCache_(&cache, 0), S_OK);
  IUnknown* unknown = nullptr;
  // Each call goes through its own slot, so a slot-order mismatch would reach a different method
  // and fail these checks.
  EXPECT_EQ(cache->QueryAssemblyInfo(0, u"Velk.Data.Tarn", nullptr), E_NOTIMPL);
  EXPECT_EQ(cache->CreateAssemblyCacheItem(0, nullptr, &unknown, nullptr), E_NOTIMPL);
  EXPECT_EQ(cache->CreateAssemblyScavenger(&unknown), E_NOTIMPL);
  cache->Release();
  IAssemblyName* name = Name("Velk.Data.Tarn");
  DWORD size = 0;
  EXPECT_EQ(name->SetProperty(0, nullptr, 0), E_NOTIMPL);
  EXPECT_EQ(name->GetProperty(0, nullptr, &size), E_NOTIMPL);
  EXPECT_EQ(name->Finalize(), E_NOTIMPL);
  // Compares the name with itself, so even the trivially equal case answers E_NOTIMPL.
  EXPECT_EQ(name->IsEqual(name, 0), E_NOTIMPL);
  IAssemblyName* clone = nullptr;
  EXPECT_EQ(name->Clone(&clone), E_NOTIMPL);
  name->Release();
}

// Processes installing into one cache at once lose none of each other's installs.
TEST_F(AssemblyCacheTest, ConcurrentInstallsLoseNoCount) {
  // Four children each install the shared file ten times plus one name of their own, for 40 counts
  // and 5 assemblies.
  constexpr int kProcesses = 4, kInstalls = 10;
  const std::string shared = WriteAssembly(files_ + "/shared", "Velk.Data.Tarn", "9.7.0.2");
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string own = WriteAssembly(files_ + "/own" + std::to_string(p), "Velk.Data.Own" + std::to_string(p), "1.0.0.0");
    // Each child inherits the loaded library and the fixture state, and installs into the same
    // on-disk cache as its siblings.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      // The child counts failures instead of using EXPECT, because gtest results in a child are
      // not seen by the parent; only its exit status is.
      for (int i = 0; i < kInstalls; ++i) failures += Install(shared) != S_OK;
      failures += Install(own) != S_OK;
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Waits for every child and requires each to exit normally with status 0.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // One count per install across all processes: exactly 40, so no concurrent install overwrote
  // another's count.
  EXPECT_EQ(References("Velk.Data.Tarn").size(), static_cast<std::size_t>(kProcesses * kInstalls));
  EXPECT_EQ(Listed().size(), static_cast<std::size_t>(kProcesses + 1));
  // After all installs finish, the cache's .tmp directory must hold nothing.
  EXPECT_TRUE(std::filesystem::is_empty(CacheDirectory() + "/.tmp"));
}

}  // namespace
