// The install support as a custom action meets it: a package built with tarnmsi (properties and
// files in its Binary table) opened in an installer session; the action extracts a file, reads
// the package's version, and reports a failure into the session's log. The message library is
// not installed on this machine, so failure reports take their plain form; this program never
// loads it (a library once loaded stays loaded for the life of the process).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "install/installhelpers.h"
#include "install/installprops.h"
#include "install/messages.h"
#include "install_fixture.h"
#include "platform/msi.h"
#include "tools/tarnmsi/tarnmsi_cli.h"

namespace tarn::isupport {
namespace {

namespace fs = std::filesystem;
namespace tp = platform;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class InstallerSupportTest : public test::InstallRegistryTest {
 protected:
  void SetUp() override {
    fs::create_directories(Root() + "/media");
    // A helper program with NUL bytes and every byte value, as a compiled file has them.
    for (int i = 0; i < 4096; ++i) helper_ += static_cast<char>((i * 7) & 0xFF);
    std::ofstream(Root() + "/media/helper", std::ios::binary) << helper_;
    std::ofstream(Root() + "/media/readme", std::ios::binary) << "Tarn 9.7\n";
    package_ = Root() + "/media/tarn server.msi";
    const std::vector<std::string> arguments = {
        "tarnmsi", "build", package_,
        "--property", "ProductCode={B0000000-0000-0000-0000-000000000097}",
        "--property", "ProductVersion=9.7.0.2",
        "--property", "TARN_64BIT_INSTALL=Y",
        "--binary", "TarnSetupHelper=" + Root() + "/media/helper",
        "--binary", "ReadMe=" + Root() + "/media/readme",
        "--feature", "SERVER"};
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    std::ostringstream out, err;
    ASSERT_EQ(tools::RunTarnmsi(static_cast<int>(argv.size()), argv.data(), out, err), 0) << err.str();
    ASSERT_EQ(tp::MsiOpenPackageA(package_.c_str(), &session_), 0u);
    char log[1024];
    tp::DWORD size = sizeof log;
    ASSERT_EQ(tp::MsiGetPropertyA(session_, "MsiLogFileLocation", log, &size), 0u);
    logPath_ = log;
  }
  void TearDown() override { tp::MsiCloseHandle(session_); }

  // The session's log: one line "[Type] TEXT" per message.
  std::string Log() const { return ReadFile(logPath_); }

  std::string helper_;
  std::string package_;
  std::string logPath_;
  tp::MSIHANDLE session_ = 0;
};

TEST_F(InstallerSupportTest, CustomActionExtractsReadsAndReports) {
  // The file of the Binary table, byte for byte, under a name with blanks and multi-byte
  // characters.
  const std::string target = Root() + "/Programme/Tarn Größe/bin/tarn helper";
  ASSERT_EQ(CreateDirectoryPath((Root() + "/Programme/Tarn Größe/bin").c_str()), 0u);
  ASSERT_EQ(StreamFileFromBinary(session_, "TarnSetupHelper", target.c_str()), 0u) << Log();
  EXPECT_EQ(ReadFile(target), helper_);
  std::vector<std::string> names;
  ASSERT_EQ(ListDirectory((Root() + "/Programme/Tarn Größe/bin").c_str(), &names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{"tarn helper"});
  EXPECT_EQ(Log(), "") << "success reports nothing";

  // The package's version, from the session and from the package file.
  char version[32];
  ASSERT_EQ(GetPackageProductVersion(session_, version, sizeof version), 0u);
  EXPECT_STREQ(version, "9.7.0.2");
  ASSERT_EQ(GetPackageProductVersion(package_.c_str(), version, sizeof version), 0u);
  EXPECT_STREQ(version, "9.7.0.2");

  // A missing entry: the failed fetch in the log, in the report's words, and no file.
  const std::string missing = Root() + "/Programme/Tarn Größe/bin/missing";
  EXPECT_EQ(StreamFileFromBinary(session_, "NoSuchEntry", missing.c_str()), 1u);
  EXPECT_FALSE(fs::exists(missing));
  // A custom action's own failed call, reported as the installer's property read is.
  ReportInstallFailure(session_, "iMsiGetProperty", nullptr, 1605);
  ReportInstallFailure(session_, "iMsiGetProperty", nullptr, 0);  // a success reports nothing
  std::istringstream lines(Log());
  std::vector<std::string> messages;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.rfind("[Info] ", 0), 0u) << line;
    line.erase(0, 7);
    if (line.rfind("1: ", 0) == 0) line.erase(0, 3);  // the field number of a record without template
    messages.push_back(line);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"MsiViewFetch failed with return code '259'.",
                                                "iMsiGetProperty failed with return code '1605'."}));
}

}  // namespace
}  // namespace tarn::isupport
