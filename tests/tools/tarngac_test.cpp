// tarngac over the stand-in assembly cache: help and usage, a missing cache library, install,
// list and uninstall, processes installing at once, and an administrator's view of what the
// registration of a copy's providers did and what their removal takes away.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework_machine.h"
#include "install/copies.h"
#include "install/providerassembly.h"
#include "test_root.h"
#include "tools/tarngac/tarngac_cli.h"

using tarn::test::AddFramework;
using tarn::test::kTestToken;
using tarn::test::MachineText;
using tarn::test::SetMachineText;
using tarn::test::WriteAssembly;

namespace {

// Exit status and the two captured streams of one call of the tool's entry function.
struct Result {
  int status;
  std::string out, err;
};

// Each test gets a fresh platform root in root_; frameworks, assemblies and machine values are
// added by the tests themselves.
class TarngacTest : public ::testing::Test {
 protected:
  // args is taken by value so "tarngac" can be put first as argv[0]; the pointers in argv stay
  // valid while args lives.
  Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), "tarngac");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int status = tarn::tools::RunTarngac(static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
  }
  // The program itself, as an administrator runs it; its standard output.
  static std::string Program(const std::string& args) {
    std::string output;
    FILE* pipe = ::popen((std::string(TARN_TARNGAC_PATH) + " " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
    return output;
  }
  // Counts matches, each next search starting one character past the previous one, so overlapping
  // matches count too: Count("aaa", "aa") is 2.
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Adds framework v2.0 with build 50727 and the build's fusion library.
  void Framework() { AddFramework("v2.0", {"50727"}, TARN_FUSION_LIBRARY); }
  static std::string Full(const std::string& name, const std::string& version) {
    return name + ", Version=" + version + ", Culture=neutral, PublicKeyToken=" + kTestToken;
  }

  tarn::test::TempPlatformRoot root_;
};

struct CommandCase {
  const char* label;
  std::vector<std::string> args;
  bool framework;       // a framework with the stand-in is installed
  int status;
  const char* output;   // expected in the standard output (0) or the error output (other)
};

const CommandCase kCommands[] = {
    {"Help", {"--help"}, false, 0, "tarngac uninstall \"DISPLAY NAME\""},
    {"ListHelp", {"list", "--help"}, false, 0, "partial display"},
    {"InstallHelp", {"install", "-h"}, false, 0, "first line"},
    {"UninstallHelpBeforeVerb", {"--help", "uninstall"}, false, 0, "Gives back one install"},
    {"NoVerb", {}, true, 2, "Type \"tarngac VERB --help\""},
    {"UnknownVerb", {"erase", "x"}, true, 2, "unknown verb \"erase\""},
    {"UnknownOption", {"list", "--all"}, true, 2, "unknown option --all"},
    {"FrameworkWithoutVersion", {"list", "--framework"}, true, 2, "--framework needs a version"},
    {"InstallWithoutFile", {"install"}, true, 2, "Usage: tarngac install FILE"},
    {"ExtraOperand", {"list", "a", "b"}, true, 2, "wrong number of operands"},
    {"NotADisplayName", {"uninstall", "Velk.Data.Tarn, Colour=blue"}, true, 2, "is not a display name"},
    {"NoFramework", {"list"}, false, 3, "no .NET Framework is installed"},
    {"UnknownFramework", {"list", "--framework", "v9.9"}, true, 3, "no .NET Framework version \"v9.9\""},
    {"EmptyCache", {"list"}, true, 0, "Number of items = 0"},
    {"RegisterBadMask", {"register", "/opt/tarn", "four"}, true, 2, "the mask \"four\" is not a number"},
    {"RegisterWithoutPath", {"register"}, true, 2, "Usage: tarngac register INSTALLPATH [MASK]"},
    {"RegisterWithoutFramework", {"register", "/opt/tarn"}, false, 0, "nothing to register"},
    {"RemoveWithoutFramework", {"remove"}, false, 0, "nothing to remove"},
    {"NothingToUninstall", {"uninstall", "Velk.Data.Tarn"}, true, 1, "no assemblies found matching: Velk.Data.Tarn"},
};

class CommandTest : public TarngacTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, AnswersWithItsStatus) {
  const CommandCase& c = GetParam();
  if (c.framework) Framework();
  const Result r = Run(c.args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // A status of 0 means the expected text is looked for in standard output; any other status means
  // it is looked for in the error output.
  EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.output), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandTest, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(TarngacTest, MissingLibraryIsNamed) {
  // The framework is registered with an empty library path and its directory exists but holds no
  // fusion.dll, so list fails with status 3 and names the missing file.
  AddFramework("v2.0", {"50727"}, "");
  std::filesystem::create_directories(tarn::test::FrameworkDirectory("v2.0.50727"));
  const Result r = Run({"list"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("there is no file " + tarn::test::FrameworkDirectory("v2.0.50727") + "/fusion.dll"),
            std::string::npos) << r.err;
}

TEST_F(TarngacTest, InstallListUninstall) {
  Framework();
  const std::string file = WriteAssembly(root_.path() + "/files", "Velk.Data.Tarn", "9.7.0.2");
  ASSERT_EQ(Run({"install", file}).status, 0);
  // Installing the same file twice leaves one item with two "Reference: (none)" lines, which is
  // why the first uninstall below reports "Still in use" and only the second removes it.
  ASSERT_EQ(Run({"install", file}).status, 0);
  Result r = Run({"list", "Velk.Data.Tarn, Version=9.7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  " + Full("Velk.Data.Tarn", "9.7.0.2") + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.out, "Reference: (none)"), 2u) << r.out;
  EXPECT_NE(r.out.find("Number of items = 1"), std::string::npos);

  // The lower-case name still matches the installed assembly.
  r = Run({"uninstall", "velk.data.tarn"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Still in use: " + Full("Velk.Data.Tarn", "9.7.0.2")), std::string::npos) << r.out;
  r = Run({"uninstall", "velk.data.tarn"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Uninstalled: " + Full("Velk.Data.Tarn", "9.7.0.2")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Number of assemblies uninstalled = 1"), std::string::npos);
  // Once nothing matches, uninstall fails with status 1.
  EXPECT_EQ(Run({"uninstall", "Velk.Data.Tarn"}).status, 1);
}

TEST_F(TarngacTest, RefusedInstallSaysWhy) {
  Framework();
  std::filesystem::create_directories(root_.path() + "/files");
  // The file starts with "MZ" but is not an assembly, and the refusal must carry the code
  // 0x80131018.
  std::ofstream(root_.path() + "/files/Velk.Data.Tarn.dll") << "MZ not an assembly\n";
  const Result r = Run({"install", root_.path() + "/files/Velk.Data.Tarn.dll"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not an assembly"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0x80131018"), std::string::npos) << r.err;
}

TEST_F(TarngacTest, FailedUninstallIsCounted) {
  Framework();
  ASSERT_EQ(Run({"install", WriteAssembly(root_.path() + "/1", "Velk.Data.Tarn", "9.7.0.1")}).status, 0);
  ASSERT_EQ(Run({"install", WriteAssembly(root_.path() + "/2", "Velk.Data.Tarn", "9.7.0.2")}).status, 0);
  SetMachineText("SOFTWARE\\Velk\\AssemblyCacheStandIn", "FailUninstall", "Velk.Data.Tarn, Version=9.7.0.1");
  const Result r = Run({"uninstall", "Velk.Data.Tarn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Number of assemblies uninstalled = 1\nNumber of assemblies kept = 0\nNumber of failures = 1"),
            std::string::npos) << r.out;
  EXPECT_NE(r.err.find("0x80070020"), std::string::npos) << r.err;
}

// Several tarngac processes installing into the cache at once lose no install.
TEST_F(TarngacTest, ProcessesInstallingAtOnce) {
  Framework();
  const std::string file = WriteAssembly(root_.path() + "/files", "Velk.Data.Tarn", "9.7.0.2");
  // Four background loops each install the same file five times, then the subshell waits for all
  // of them.
  std::string script = "(";
  for (int p = 0; p < 4; ++p)
    script += "for i in 1 2 3 4 5; do " + std::string(TARN_TARNGAC_PATH) + " install '" + file + "' >/dev/null || exit 1; done & ";
  script += "wait)";
  ASSERT_EQ(std::system(script.c_str()), 0);
  // Twenty references, four loops times five installs, show that no install was lost; Program runs
  // list as a separate process.
  EXPECT_EQ(Count(Program("list"), "Reference: (none)"), 20u);
}

// The installer's registration and the uninstaller's removal as verbs of the tool.
TEST_F(TarngacTest, RegisterAndRemoveVerbs) {
  Framework();
  const std::string copy = root_.path() + "/copies/tarn";
  for (const char* name : {"Velk.Data.Tarn", "Velk.Data.Cairn", "Velk.Data.Scree", "Velk.Data.Tarn.ASP"})
    WriteAssembly(copy + "/bin/netf20", name, "9.7.0.2");
  // While Velk.Data.Tarn.Entity is missing, registration fails with status 1 and reports
  // generations 0x4; once the file is written, registering with mask 0x4 succeeds and the cache
  // holds five items.
  Result r = Run({"register", copy});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("generations 0x4"), std::string::npos) << r.err;  // Velk.Data.Tarn.Entity is missing
  WriteAssembly(copy + "/bin/netf20", "Velk.Data.Tarn.Entity", "9.7.0.2");
  r = Run({"register", copy, "0x4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Run({"list"}).out.find("Number of items = 5"), std::string::npos);
  // The first registration installed four of the five, so those four count two installs: the
  // first removal gives one back and reports them still in use, the second takes them away.
  r = Run({"remove", "8;9.7.0.2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("still in use"), std::string::npos) << r.err;
  EXPECT_NE(Run({"list"}).out.find("Number of items = 4"), std::string::npos);
  r = Run({"remove", "8;9.7.0.2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Run({"list"}).out.find("Number of items = 0"), std::string::npos);
}

// What registration did, as an administrator sees it with tarngac, and what the removal with the
// copy's file version takes away: exactly the copy's v2.0 providers and its records.
TEST_F(TarngacTest, ShowsWhatRegistrationDidAndRemovalUndid) {
  AddFramework("v1.1", {"4322"}, TARN_FUSION_LIBRARY);
  AddFramework("v2.0", {"50727"}, TARN_FUSION_LIBRARY);
  const std::string copy = root_.path() + "/copies/Tarn Copy 01";
  std::filesystem::create_directories(copy);
  SetMachineText("SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARNCOPY1", "TARN Path Name", copy);
  const char* const providers[] = {"Velk.Data.Tarn", "Velk.Data.Cairn", "Velk.Data.Scree", "Velk.Data.Tarn.ASP",
                                   "Velk.Data.Tarn.Entity"};
  for (const char* name : providers) {
    WriteAssembly(copy + "/bin/netf20", name, "9.7.0.2", "9.7.0.2");
    WriteAssembly(copy + "/bin/netf11", name, "9.7.0.1", "9.7.0.1");
  }
  // Another installation's provider, which neither registration nor removal may touch.
  ASSERT_EQ(Run({"install", WriteAssembly(root_.path() + "/v8", "Velk.Data.Tarn", "8.1.0.0")}).status, 0);

  {
    // Each NetFrameworkInfo lives only in its block, so the list that follows runs after it is
    // gone.
    tarn::isupport::NetFrameworkInfo frameworks;
    // failed starts at 99, so expecting 0 shows that the call wrote it.
    std::uint32_t failed = 99;
    ASSERT_EQ(frameworks.RegisterProviderAssemblies(copy.c_str(), &failed, 2 | 4), 0u);
    EXPECT_EQ(failed, 0u);
  }
  std::string listed = Program("list");
  for (const char* name : providers)
    EXPECT_NE(listed.find("  " + Full(name, "9.7.0.2") + "\n"), std::string::npos) << name << "\n" << listed;
  EXPECT_EQ(Count(listed, "Version=9.7.0.1"), 0u) << listed;
  EXPECT_NE(listed.find("Number of items = 6"), std::string::npos) << listed;
  // Registration records the copy name TARNCOPY1 under "9.7.0.DEF.2" and the netf20 folder as the
  // default value of the assembly folders key.
  EXPECT_EQ(MachineText(tarn::isupport::kInstalledCopiesKey, "9.7.0.DEF.2"), "TARNCOPY1");
  EXPECT_EQ(MachineText(tarn::isupport::kAssemblyFoldersKey, ""), copy + "/bin/netf20");

  // The folder value is set before removal so the test can show that the removal deletes it
  // together with the installed copies record.
  SetMachineText(tarn::isupport::kAssemblyFoldersKey, tarn::isupport::kAssemblyFoldersValue, copy + "/bin/netf20");
  {
    tarn::isupport::NetFrameworkInfo frameworks;
    EXPECT_EQ(frameworks.RemoveProviderAssemblies("9.7.0.2"), 0u);
  }
  listed = Program("list");
  EXPECT_NE(listed.find("  " + Full("Velk.Data.Tarn", "8.1.0.0") + "\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Number of items = 1"), std::string::npos) << listed;
  EXPECT_EQ(MachineText(tarn::isupport::kInstalledCopiesKey, "9.7.0.DEF.2"), "<absent>");
  EXPECT_EQ(MachineText(tarn::isupport::kAssemblyFoldersKey, tarn::isupport::kAssemblyFoldersValue), "<absent>");
}

}  // namespace
