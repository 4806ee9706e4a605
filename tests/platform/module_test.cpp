// GetModuleFileNameOfAddress: the absolute file of the loaded module holding an address.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/module.h"
#include "platform/winerror.h"

namespace fs = std::filesystem;
namespace tp = tarn::platform;

namespace {

// Asks for the module's file with a 4096-byte buffer and expects a count strictly below the buffer
// size, since a return equal to the size means the name was cut (see the short-buffer test). The
// string is built from exactly n bytes, so the count excludes the terminating zero.
std::string ModuleOf(const void* address) {
  char buffer[4096];
  const tp::DWORD n = tp::GetModuleFileNameOfAddress(address, buffer, sizeof buffer);
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, sizeof buffer);
  return std::string(buffer, n);
}

TEST(Module, SharedObjectHoldingTheAddress) {
  // The address of a function of the platform library itself, so the holding module is that shared
  // object and not the test program.
  const std::string path = ModuleOf(reinterpret_cast<const void*>(&tp::GetModuleFileNameOfAddress));
  EXPECT_EQ(path.front(), '/');
  // The loader found the library under the name the program records (libtarnplatform.so.9).
  EXPECT_EQ(fs::path(path).filename(), TARN_PLATFORM_SONAME);
  EXPECT_TRUE(fs::exists(path));
}

TEST(Module, ProgramItself) {
  // A function defined in this file lies in the executable, and fs::equivalent compares files
  // rather than spellings, so any absolute path that reaches the program passes.
  const std::string path = ModuleOf(reinterpret_cast<const void*>(&ModuleOf));
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe")) << path;
}

// A module loaded through a relative name is still named by an absolute path.
TEST(Module, RelativeLoadNamedAbsolutely) {
  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not a
  // string literal.
  char dir[] = "/tmp/tarn-module-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string copy = std::string(dir) + "/libcopy.so";
  const fs::path source = ModuleOf(reinterpret_cast<const void*>(&tp::GetModuleFileNameOfAddress));
  // A copy at a new path makes dlopen map a second library, so the symbol found below lies in
  // libcopy.so and not in the library already loaded.
  fs::copy_file(source, copy);
  const fs::path previous = fs::current_path();
  // With the current directory set to the temporary one, "./libcopy.so" is a relative name that
  // resolves to the copy.
  fs::current_path(dir);
  void* handle = ::dlopen("./libcopy.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  void* symbol = ::dlsym(handle, "_ZN4tarn8platform26GetModuleFileNameOfAddressEPKvPcj");
  ASSERT_NE(symbol, nullptr);
  // The result must be the absolute path of the copy, even though the loader was given only a
  // relative name.
  EXPECT_EQ(ModuleOf(symbol), copy);
  fs::current_path(previous);
  ::dlclose(handle);
  fs::remove_all(dir);
}

// A short buffer gets as much as fits, terminated; the return is the buffer's size.
TEST(Module, ShortBufferTruncatedAndTerminated) {
  const void* address = reinterpret_cast<const void*>(&tp::GetModuleFileNameOfAddress);
  const std::string full = ModuleOf(address);
  char buffer[8];
  // Filling the buffer with '#' first makes a missing terminator visible in the comparison below.
  std::memset(buffer, '#', sizeof buffer);
  tp::SetLastError(0);
  // 8 bytes hold 7 characters and the zero, so the call returns the buffer's size 8 instead of a
  // shorter length.
  EXPECT_EQ(tp::GetModuleFileNameOfAddress(address, buffer, sizeof buffer), 8u);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(buffer), full.substr(0, 7));
  tp::SetLastError(0);
  // A zero-sized buffer gets nothing, returns 0, and reports the same error.
  EXPECT_EQ(tp::GetModuleFileNameOfAddress(address, buffer, 0), 0u);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_INSUFFICIENT_BUFFER);
}

TEST(Module, AddressOutsideEveryModule) {
  char buffer[64];
  int onTheStack = 0;
  tp::SetLastError(0);
  // A stack variable belongs to no loaded module, so the result is 0 with ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(tp::GetModuleFileNameOfAddress(&onTheStack, buffer, sizeof buffer), 0u);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_MOD_NOT_FOUND);
  tp::SetLastError(0);
  // The null buffer is refused even for an address in no module, so the parameter check comes
  // before the module lookup.
  EXPECT_EQ(tp::GetModuleFileNameOfAddress(&onTheStack, nullptr, 10), 0u);
  EXPECT_EQ(tp::GetLastError(), tp::ERROR_INVALID_PARAMETER);
}

}  // namespace
