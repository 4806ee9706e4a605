// Module texts and system texts: GetModuleHandleA, LoadStringA over a module's string table, the
// system directory in LoadLibraryA's search, and FormatMessageA with the system's texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "message_library.h"
#include "platform/library.h"
#include "platform/strings.h"
#include "platform/winerror.h"
#include "test_root.h"

#ifndef TARN_MESSAGE_LIBRARY
#error "TARN_MESSAGE_LIBRARY must name the built stand-in message library"
#endif

using namespace tarn::platform;

namespace {

// A machine whose system directory holds the stand-in message library, which no test leaves
// loaded.
class MessageLibraryMachine : public ::testing::Test {
 protected:
  // Unloading before installing means a copy loaded by earlier code, under any root, cannot make
  // the first lookup of a test succeed; root_ is constructed before SetUp runs, so the copy lands
  // in this test's own root.
  void SetUp() override {
    tarn::test::UnloadModule();
    tarn::test::InstallIntoSystemDirectory(TARN_MESSAGE_LIBRARY);
  }
  void TearDown() override { tarn::test::UnloadModule(); }

  tarn::test::TempPlatformRoot root_;
};

TEST_F(MessageLibraryMachine, ModuleHandleOnlyWhileLoaded) {
  // Clearing the last error first means ERROR_MOD_NOT_FOUND below can only come from this lookup.
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleA(tarn::test::kMessageLibraryFile), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // Found in the system directory by its bare name.
  HMODULE loaded = LoadLibraryA(tarn::test::kMessageLibraryFile);
  ASSERT_NE(loaded, nullptr) << GetLastError();
  // The loaded module answers to its bare name, to the name in upper case and to its full path in
  // the system directory, so lookup ignores case and accepts a path.
  const std::string path = tarn::test::SystemDirectoryOfRoot() + "/" + tarn::test::kMessageLibraryFile;
  for (const char* name : {"tarnistring_v97.dll", "TARNISTRING_V97.DLL", path.c_str()})
    EXPECT_EQ(GetModuleHandleA(name), loaded) << name;
  // A name that is only a prefix of the file name matches nothing.
  EXPECT_EQ(GetModuleHandleA("tarnistring_v9.dll"), nullptr);

  // The handle counted no reference: one FreeLibrary unloads the module.
  EXPECT_TRUE(FreeLibrary(loaded));
  EXPECT_EQ(GetModuleHandleA(tarn::test::kMessageLibraryFile), nullptr);
  // A null name gives the running program itself, which stays loaded, while an empty name matches
  // no module.
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);  // the program
  EXPECT_EQ(GetModuleHandleA(""), nullptr);
}

// Without the fixture nothing is installed in this fresh root, and unloading first stops a copy
// loaded by another test from being found.
TEST(SystemDirectorySearch, ModuleNotInstalledIsMissing) {
  tarn::test::TempPlatformRoot root;
  tarn::test::UnloadModule();
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA(tarn::test::kMessageLibraryFile), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

struct StringCase {
  const char* name;
  UINT id;
  // bufferMax counts the terminating NUL: 22 holds all 21 characters plus NUL, while 5 keeps
  // "Tarn" and returns 4.
  int bufferMax;
  const char* text;  // what the buffer holds afterwards
  int result;
  DWORD error;       // the last error when the result is 0
};

// Results count bytes: the French text has 48 characters, two of them two bytes long, giving 50.
// Identifiers 4711, 1500 and 70000 each yield ERROR_RESOURCE_NAME_NOT_FOUND.
const StringCase kStringCases[] = {
    {"Whole", 1000, 64, "Tarn database product", 21, 0},
    {"ExactFit", 1000, 22, "Tarn database product", 21, 0},
    {"CutToTheBuffer", 1000, 5, "Tarn", 4, 0},
    {"MultiByteText", 1002, 100, "Installation termin\xC3\xA9" "e : la copie Tarn est pr\xC3\xAAte.", 50, 0},
    {"FailureFormat", 6031, 100, "The installer step %s failed with the error %d.", 47, 0},
    {"MissingIdentifier", 4711, 64, "", 0, ERROR_RESOURCE_NAME_NOT_FOUND},
    {"BetweenIdentifiers", 1500, 64, "", 0, ERROR_RESOURCE_NAME_NOT_FOUND},
    {"PastTheLast", 70000, 64, "", 0, ERROR_RESOURCE_NAME_NOT_FOUND},
    {"NoRoom", 1000, 0, nullptr, 0, ERROR_INVALID_PARAMETER},
};

class LoadStringTest : public MessageLibraryMachine, public ::testing::WithParamInterface<StringCase> {};

TEST_P(LoadStringTest, CopiesCutsOrReports) {
  const StringCase& c = GetParam();
  HMODULE module = LoadLibraryA(tarn::test::kMessageLibraryFile);
  ASSERT_NE(module, nullptr) << GetLastError();
  char buffer[128];
  // Filling with 'x' shows whether LoadStringA wrote anything; for NoRoom, a size of 0 must leave
  // even the first byte alone.
  std::memset(buffer, 'x', sizeof buffer);
  SetLastError(0);
  EXPECT_EQ(LoadStringA(module, c.id, buffer, c.bufferMax), c.result);
  if (c.text != nullptr) {
    EXPECT_STREQ(buffer, c.text);
  } else {
    EXPECT_EQ(buffer[0], 'x');  // nothing written
  }
  // The last error is checked only on failure; successful calls are free to leave it as they like.
  if (c.result == 0) {
    EXPECT_EQ(GetLastError(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LoadStringTest, ::testing::ValuesIn(kStringCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageLibraryMachine, ModulesWithoutStringTable) {
  char buffer[32] = "unchanged";
  SetLastError(0);
  // Even on this failure the buffer is emptied, as the later check for "" shows.
  EXPECT_EQ(LoadStringA(nullptr, 1000, buffer, sizeof buffer), 0);  // the test program has none
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_STREQ(buffer, "");
  HMODULE other = LoadLibraryA("CLUSAPI.DLL");
  ASSERT_NE(other, nullptr) << GetLastError();
  EXPECT_EQ(LoadStringA(other, 1000, buffer, sizeof buffer), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  FreeLibrary(other);
  // A null buffer with a positive size is rejected as a parameter error before the missing string
  // table is reported.
  EXPECT_EQ(LoadStringA(nullptr, 1000, nullptr, 10), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

struct FormatCase {
  const char* name;
  DWORD flags;
  DWORD id;
  DWORD language;
  DWORD size;
  const char* text;  // null: fails with `error`
  DWORD error;
};

constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
// Adding the width mask drops the trailing line break: OneLine has none, WithLineBreak keeps
// "\r\n".
constexpr DWORD kOneLine = kSystem | FORMAT_MESSAGE_MAX_WIDTH_MASK;

// ExactFit needs 17 characters plus NUL, so 17 bytes fail with ERROR_INSUFFICIENT_BUFFER. Without
// IGNORE_INSERTS a text holding %1 fails when no arguments are given. FROM_STRING, ALLOCATE_BUFFER
// and an explicit width of 80 are all refused.
const FormatCase kFormatCases[] = {
    {"OneLine", kOneLine, 126, 0, 256, "The specified module could not be found.", 0},
    {"WithLineBreak", kSystem, 5, 0, 256, "Access is denied.\r\n", 0},
    {"InsertLeftAsItStands", kOneLine, 193, 0, 256, "%1 is not a valid Win32 application.", 0},
    {"EnglishAsked", kOneLine, 2, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), 256,
     "The system cannot find the file specified.", 0},
    {"UserDefaultLanguage", kOneLine, 2, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), 256,
     "The system cannot find the file specified.", 0},
    {"ExactFit", kOneLine, 5, 0, 18, "Access is denied.", 0},
    {"OneShort", kOneLine, 5, 0, 17, nullptr, ERROR_INSUFFICIENT_BUFFER},
    {"UnknownNumber", kOneLine, 0xFFFF, 0, 256, nullptr, ERROR_MR_MID_NOT_FOUND},
    {"OtherLanguage", kOneLine, 5, 0x0407, 256, nullptr, ERROR_RESOURCE_LANG_NOT_FOUND},
    {"InsertWithoutArguments", FORMAT_MESSAGE_FROM_SYSTEM, 193, 0, 256, nullptr, ERROR_INVALID_PARAMETER},
    {"NotFromSystem", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, 5, 0, 256, nullptr,
     ERROR_INVALID_PARAMETER},
    {"AllocatedBuffer", kOneLine | FORMAT_MESSAGE_ALLOCATE_BUFFER, 5, 0, 256, nullptr, ERROR_INVALID_PARAMETER},
    {"WrappingWidth", kSystem | 80, 5, 0, 256, nullptr, ERROR_INVALID_PARAMETER},
};

// No fixture is needed, since these texts come from the system and not from the installed library.
class FormatMessageTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatMessageTest, SystemTexts) {
  const FormatCase& c = GetParam();
  char buffer[256];
  std::strcpy(buffer, "unchanged");
  SetLastError(0);
  const DWORD length = FormatMessageA(c.flags, nullptr, c.id, c.language, buffer, c.size, nullptr);
  if (c.text != nullptr) {
    // The returned length leaves out the terminating NUL.
    EXPECT_EQ(length, std::strlen(c.text));
    EXPECT_STREQ(buffer, c.text);
  } else {
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(GetLastError(), c.error);
    // A failed call must leave the caller's buffer exactly as it was.
    EXPECT_STREQ(buffer, "unchanged");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FormatMessageTest, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
