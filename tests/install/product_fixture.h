// What the product tests lay out beside the registry fixtures: level files in a copy's
// cfg directory, and installer packages with a product version.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "platform/msi.h"

namespace tarn::test {

// Creates <installPath>/cfg/tarn<name>.lvl for each name (empty files: only their presence counts).
inline void LayOutLevelFiles(const std::string& installPath, std::initializer_list<const char*> names) {
  std::filesystem::create_directories(installPath + "/cfg");
  for (const char* name : names) {
    std::ofstream file(installPath + "/cfg/tarn" + name + ".lvl");
    ASSERT_TRUE(file) << installPath << " " << name;
  }
}

// Writes the package `path` through the installer stand-in, holding the property ProductVersion
// (none when `version` is null).
inline void BuildPackage(const std::string& path, const char* version) {
  using namespace tarn::platform;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  PMSIHANDLE db, view, record(MsiCreateRecord(2));
  ASSERT_EQ(MsiOpenDatabaseA(path.c_str(), MSIDBOPEN_CREATE, &db), 0u) << path;
  if (version != nullptr) {
    ASSERT_EQ(MsiDatabaseOpenViewA(db, "INSERT INTO `Property` (`Property`, `Value`) VALUES (?, ?)",
                                   &view),
              0u);
    MsiRecordSetStringA(record, 1, "ProductVersion");
    MsiRecordSetStringA(record, 2, version);
    ASSERT_EQ(MsiViewExecute(view, record), 0u);
  }
  ASSERT_EQ(MsiDatabaseCommit(db), 0u);
}

}  // namespace tarn::test
