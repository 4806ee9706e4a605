// The product's message library in a test's machine (labels platform, install).
//
// The stand-in tarnistring_v97.dll is built outside the programs' directory, so that a process
// finds it only where a test installed it: the system directory (windows/system32) of the test's
// platform root, which LoadLibraryA searches. A library stays loaded in the process once some
// code loaded it, whatever root a later test uses, so a test that loads it unloads it again.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/library.h"
#include "platform/root.h"

namespace tarn::test {

inline constexpr char kMessageLibraryFile[] = "tarnistring_v97.dll";

inline std::string SystemDirectoryOfRoot() { return platform::PlatformRoot() + "/windows/system32"; }

// Copies `library` (a built module) into the root's system directory as `fileName`.
inline void InstallIntoSystemDirectory(const std::string& library, const char* fileName = kMessageLibraryFile) {
  std::filesystem::create_directories(SystemDirectoryOfRoot());
  std::error_code error;
  std::filesystem::copy_file(library, SystemDirectoryOfRoot() + "/" + fileName,
                             std::filesystem::copy_options::overwrite_existing, error);
  ASSERT_FALSE(error) << error.message() << ": " << library;
}

// Gives back every reference this process holds on the module `name`, so it is unloaded.
inline void UnloadModule(const char* name = kMessageLibraryFile) {
  for (int guard = 0; guard < 64; ++guard) {
    platform::HMODULE module = platform::GetModuleHandleA(name);
    if (module == nullptr) return;
    platform::FreeLibrary(module);
  }
  ADD_FAILURE() << name << " stays loaded";
}

}  // namespace tarn::test
