// LoadLibraryA and its search: Windows module names, the program's directory, the search path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/library.h"
#include "platform/winerror.h"
#include "tests/support/test_root.h"

using namespace tarn::platform;

namespace {

struct LoadCase {
  const char* name;
  const char* module;
  DWORD error;  // 0: loads
};

const LoadCase kLoadCases[] = {
    // A stand-in built under its Windows name, beside the program.
    {"WindowsNameInProgramDirectory", "CLUSAPI.DLL", 0},
    // X.dll is libX.so, found on the search path (the run path of the build).
    {"DllNameAsSharedObject", "tarnplatform.dll", 0},
    {"DllSuffixInUpperCase", "tarnplatform.DLL", 0},
    {"SharedObjectAsGiven", "libtarnplatform.so", 0},
    // A product library not loaded yet, in the platform layer's directory (lib/ of the build).
    {"DllNameInTheLibraryDirectory", "tarninstall.dll", 0},
    {"Missing", "NOSUCHLIBRARY.DLL", ERROR_MOD_NOT_FOUND},
    {"MissingPath", "/nonexistent/CLUSAPI.DLL", ERROR_MOD_NOT_FOUND},
    // A file beside the program that is no library.
    {"NotALibrary", "usagent.reg", ERROR_BAD_EXE_FORMAT},
    {"Empty", "", ERROR_INVALID_PARAMETER},
    {"Null", nullptr, ERROR_INVALID_PARAMETER},
};

class LoadLibraryTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadLibraryTest, FindsOrReports) {
  const LoadCase& c = GetParam();
  SetLastError(0);
  HMODULE module = LoadLibraryA(c.module);
  if (c.error == 0) {
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_TRUE(FreeLibrary(module));
  } else {
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, LoadLibraryTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadLibrary, FunctionsByName) {
  HMODULE module = LoadLibraryA("CLUSAPI.DLL");
  ASSERT_NE(module, nullptr) << GetLastError();
  for (const char* name : {"OpenCluster", "CloseCluster", "GetClusterKey", "ClusterRegOpenKey", "ClusterRegCloseKey",
                           "ClusterRegQueryValue"})
    EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
  EXPECT_EQ(GetProcAddress(module, "ClusterRegSetValue"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetProcAddress(nullptr, "OpenCluster"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A library of this release is found under its run-time name (lib<X>.so.<major>, which an
// installation without the development links has alone) before its plain name; the plain name
// still serves alone. Two different libraries in the machine's system directory tell which was taken.
TEST(LoadLibrary, VersionedRunTimeNameComesBeforeThePlainOne) {
  tarn::test::TempPlatformRoot root;
  const std::filesystem::path system = root.path() + "/windows/system32";
  std::filesystem::create_directories(system);
  const std::string versioned = "libtarnpick.so." TARN_MAJOR;
  std::filesystem::copy_file(TARN_CLUSAPI_LIBRARY, system / versioned);
  std::filesystem::copy_file(TARN_USAGENT_LIBRARY, system / "libtarnpick.so");

  HMODULE module = LoadLibraryA("tarnpick.dll");
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_NE(GetProcAddress(module, "OpenCluster"), nullptr);  // the versioned file's function
  EXPECT_TRUE(FreeLibrary(module));

  std::filesystem::remove(system / versioned);
  module = LoadLibraryA("tarnpick.dll");
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_EQ(GetProcAddress(module, "OpenCluster"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
