// An installer session over a package of the test's own, as a custom action receives it
// (label install). The package is written through the stand-in installer's own calls; the session
// logs its messages to a file below the test's platform root.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "install_fixture.h"
#include "platform/msi.h"

namespace tarn::test {

using PropertyList = std::vector<std::pair<std::string, std::string>>;

class InstallerSessionTest : public InstallRegistryTest {
 protected:
  void TearDown() override {
    if (session_ != 0) platform::MsiCloseHandle(session_);
  }

  // Writes a package with these properties and features and returns its path.
  std::string BuildPackage(const PropertyList& properties, const std::vector<std::string>& features = {},
                           const std::string& fileName = "package.msi") {
    const std::string path = Root() + "/" + fileName;
    platform::PMSIHANDLE database;
    EXPECT_EQ(platform::MsiOpenDatabaseA(path.c_str(), platform::MSIDBOPEN_CREATE, &database), 0u);
    auto insert = [&](const char* query, const std::vector<std::string>& fields) {
      platform::PMSIHANDLE view;
      platform::PMSIHANDLE record = platform::MsiCreateRecord(static_cast<platform::UINT>(fields.size()));
      ASSERT_EQ(platform::MsiDatabaseOpenViewA(database, query, &view), 0u) << query;
      for (std::size_t i = 0; i < fields.size(); ++i)
        platform::MsiRecordSetStringA(record, static_cast<platform::UINT>(i + 1), fields[i].c_str());
      ASSERT_EQ(platform::MsiViewExecute(view, record), 0u) << query;
    };
    for (const auto& [name, value] : properties)
      insert("INSERT INTO `Property` (`Property`, `Value`) VALUES (?, ?)", {name, value});
    for (const std::string& feature : features)
      insert("INSERT INTO `Feature` (`Feature`, `Level`) VALUES (?, 1)", {feature});
    EXPECT_EQ(platform::MsiDatabaseCommit(database), 0u);
    return path;
  }

  // Opens a session over a new package with these properties.
  platform::MSIHANDLE OpenSession(const PropertyList& properties, const std::vector<std::string>& features = {}) {
    const std::string package = BuildPackage(properties, features);
    EXPECT_EQ(platform::MsiOpenPackageA(package.c_str(), &session_), 0u);
    logPath_ = SessionProperty("MsiLogFileLocation");  // a deferred action no longer sees it
    return session_;
  }

  // Turns the session into a deferred action of the installing user `userSid` (null: none set).
  void BeginDeferred(const char* userSid, platform::MSIRUNMODE mode = platform::MSIRUNMODE_SCHEDULED) {
    if (userSid != nullptr) {
      ASSERT_EQ(platform::MsiSetPropertyA(session_, "UserSID", userSid), 0u);
    }
    ASSERT_EQ(platform::TarnMsiBeginDeferredAction(session_, mode, ""), 0u);
  }

  // The session's property as the installer gives it.
  std::string SessionProperty(const char* name) const {
    char value[4096] = {};
    platform::DWORD size = sizeof value;
    if (platform::MsiGetPropertyA(session_, name, value, &size) != 0) return "<error>";
    return value;
  }

  // Everything the session logged so far.
  std::string SessionLog() const {
    std::ifstream in(logPath_, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  platform::MSIHANDLE session_ = 0;
  std::string logPath_;
};

}  // namespace tarn::test
