// A machine with .NET Framework versions and assembly files, for the tests of the assembly
// cache, the provider registration and tarngac (label install, platform, tools).
//
// A framework version is what its installer leaves: a subkey of the policy key with one value per
// build, and the directory <windows>/Microsoft.NET/Framework/<version>.<build> holding a
// fusion.dll (the stand-in, or a broken one a test names). Assembly files carry their identity
// in their first line (platform/fusion.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/registry.h"

namespace tarn::test {

inline constexpr char kPolicyKey[] = "SOFTWARE\\Microsoft\\.NETFramework\\policy";
inline constexpr char kTestToken[] = "5f2b8a1c3d4e6f70";

inline std::string WindowsDirectory() {
  char buffer[1024];
  const auto length = platform::GetWindowsDirectory(buffer, sizeof buffer);
  return std::string(buffer, length);
}

inline std::string FrameworkDirectory(const std::string& directoryName) {
  return WindowsDirectory() + "/Microsoft.NET/Framework/" + directoryName;
}

// Sets a REG_SZ value (an empty name: the default value) of a key of HKEY_LOCAL_MACHINE.
inline void SetMachineText(const std::string& key, const std::string& name, const std::string& text) {
  platform::HKEY handle = nullptr;
  ASSERT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, platform::KEY_ALL_ACCESS,
                                     nullptr, &handle, nullptr), 0) << key;
  ASSERT_EQ(platform::RegSetValueEx(handle, name.c_str(), 0, platform::REG_SZ,
                                    reinterpret_cast<const platform::BYTE*>(text.c_str()),
                                    static_cast<platform::DWORD>(text.size() + 1)), 0);
  platform::RegCloseKey(handle);
}

// The REG_SZ value, or "<absent>" when the key or the value is missing.
inline std::string MachineText(const std::string& key, const std::string& name) {
  platform::HKEY handle = nullptr;
  if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, platform::KEY_QUERY_VALUE, &handle) != 0)
    return "<absent>";
  char data[2048] = {};
  platform::DWORD size = sizeof data - 1, type = 0;
  const auto rc = platform::RegQueryValueEx(handle, name.c_str(), nullptr, &type,
                                            reinterpret_cast<platform::BYTE*>(data), &size);
  platform::RegCloseKey(handle);
  return rc == 0 ? std::string(data) : "<absent>";
}

// Records the version key (its builds in order, the last naming the directory) and, with a
// library, lays out the directory with it as fusion.dll. Returns the directory.
inline std::string AddFramework(const std::string& version, const std::vector<std::string>& builds,
                                const std::string& library) {
  const std::string key = std::string(kPolicyKey) + "\\" + version;
  platform::HKEY handle = nullptr;
  EXPECT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, platform::KEY_ALL_ACCESS,
                                     nullptr, &handle, nullptr), 0);
  for (const std::string& build : builds) {
    const std::string data = build + "-" + build;
    platform::RegSetValueEx(handle, build.c_str(), 0, platform::REG_SZ,
                            reinterpret_cast<const platform::BYTE*>(data.c_str()),
                            static_cast<platform::DWORD>(data.size() + 1));
  }
  platform::RegCloseKey(handle);
  std::string lower = version;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::string directory = builds.empty() ? std::string() : FrameworkDirectory(lower + "." + builds.back());
  if (!library.empty() && !directory.empty()) {
    std::filesystem::create_directories(directory);
    std::filesystem::copy_file(library, directory + "/fusion.dll", std::filesystem::copy_options::overwrite_existing);
  }
  return directory;
}

// Writes <directory>/<name>.dll naming the assembly; returns its path.
inline std::string WriteAssembly(const std::string& directory, const std::string& name, const std::string& version,
                                 const std::string& fileVersion = "", const std::string& culture = "neutral",
                                 const std::string& token = kTestToken, const std::string& body = "IL code\n") {
  std::filesystem::create_directories(directory);
  const std::string path = directory + "/" + name + ".dll";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ".assembly " << name << ", Version=" << version << ", Culture=" << culture << ", PublicKeyToken=" << token;
  if (!fileVersion.empty()) out << ", File Version=" << fileVersion;
  out << "\n" << body;
  return path;
}

}  // namespace tarn::test
