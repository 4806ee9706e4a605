// Product detection and the launcher, end to end: the real program laid out as an installer lays
// it out (a copy's bin/tarnupdserv and cfg/install/velkupdateutil, the Brix add-in's
// bin/velkupdateutil) in a machine of its own, run from there, and judged by the agent's journal.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "update_fixture.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

const std::string kCopyCode = "{5B1E7C42-9A3D-4F60-8E21-7D4C0B9F3A18}";
const std::string kOtherCode = "{0E6A2D95-3C1B-47F8-A5D2-96B4E1C07F3D}";
const std::string kBrixCode = "{9C47B2E1-6D05-4A8F-B3C9-2E71F0A65D84}";

std::string Registered(const std::string& code, const std::string& version) {
  return "RegisterProduct(\"" + code + "\", \"" + version + "\", 1033, \"\", \"Default\", -1, \"\")";
}
std::string Shown(const std::string& code) { return "ShowProductUpdates(\"" + code + "\", 8)"; }

class Detection : public tarn::test::UpdateMachine {
 protected:
  void SetUp() override { InstallAgent(); }

  // Places the program at `path` with the platform library where its run path looks (../lib).
  void Place(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(tarn::test::BinDir() + "/velkupdateutil", path, fs::copy_options::overwrite_existing);
    const fs::path lib = fs::path(path).parent_path().parent_path() / "lib";
    fs::create_directories(lib);
    // Under the name the program records, which is all an installation holds at run time.
    fs::copy_file(tarn::test::BinDir() + "/../lib/" TARN_PLATFORM_SONAME, lib / TARN_PLATFORM_SONAME,
                  fs::copy_options::overwrite_existing);
  }

  // A copy of the product under the root, laid out and recorded as its installer does.
  std::string Copy(const std::string& directory, const std::string& name, const std::string& code,
                   const std::string& values = "\"Version\"=\"9\"\n\"Release\"=\"7\"\n\"Modification\"=\"0\"\n") {
    Place(root_.path() + "/" + directory + "/cfg/install/velkupdateutil");
    Place(root_.path() + "/" + directory + "/bin/tarnupdserv");
    // The program knows its path with every link resolved; so does the installer's record.
    const std::string root = fs::canonical(root_.path() + "/" + directory).string();
    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\" + name;
    std::string text = "[" + key + "]\n\"TARN Path Name\"=\"" + RegText(root) + "\"\n";
    if (!code.empty()) text += "\"TARN Update Service Code\"=\"" + code + "\"\n";
    ImportText(text + "\n[" + key + "\\CurrentVersion]\n" + values);
    return root;
  }

  // Runs the program at `path` (absolute) with `args`; its exit status.
  int RunAt(const std::string& path, const std::vector<std::string>& args) {
    const std::string relative = fs::relative(path, tarn::test::BinDir()).string();
    return Run(args, relative);
  }

  // `text` as the inside of a quoted .reg string.
  static std::string RegText(const std::string& text) {
    std::string quoted;
    for (const char c : text) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted;
  }

  // What a guarded run saw: whether the program ended by itself, and the most processes its
  // process group held at once (the program and whatever it started).
  struct GuardedRun {
    bool ended = false;
    int mostProcesses = 0;
  };

  // Runs the program at `path` without arguments in a process group of its own and watches the
  // group: should it ever hold more than `allowed` processes (a launcher that started a
  // launcher, which would start another) the whole group is killed at once, so that a fault
  // shows as a failure rather than as processes without end. The number of looks bounds the
  // run only as a last resort; every process is gone when this returns.
  GuardedRun RunGuarded(const std::string& path, int allowed) {
    GuardedRun run;
    const std::string program = path;  // as given: a link in it must stay the name started
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    // Under LeakSanitizer each program checks for leaks as it ends from a task cloned off the
    // process, which the group count would take for a program started; the programs watched
    // here are checked for leaks by the tests that run them unguarded.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck = std::string("ASAN_OPTIONS=") +
                                    (sanitizerOptions ? std::string(sanitizerOptions) + ":" : "") +
                                    "detect_leaks=0";
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
      if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) != 0) environment.push_back(*variable);
    environment.push_back(const_cast<char*>(noLeakCheck.c_str()));
    environment.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv, environment.data());
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program;
      return run;
    }
    for (int look = 0; look < 20000 && !run.ended; ++look) {
      const int members = GroupMembers(pid);
      run.mostProcesses = std::max(run.mostProcesses, members);
      if (members > allowed) break;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        run.ended = true;
        break;
      }
      ::usleep(5000);
    }
    // Whatever is left of the group. Killed members stay in it as zombies until reaped (the
    // program by this test, its children by whoever adopts them), so the living are counted.
    for (int look = 0; look < 20000 && GroupMembers(pid) > 0; ++look) {
      ::kill(-pid, SIGKILL);
      ::usleep(1000);
    }
    if (!run.ended) ::waitpid(pid, nullptr, 0);
    return run;
  }

  // The processes of the process group `group`, by /proc/PID/stat (the field after the state).
  static int GroupMembers(pid_t group) {
    int members = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string line;
      if (!std::getline(in, line)) continue;
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long parent = 0, processGroup = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &processGroup) == 3 &&
          processGroup == group && state != 'Z')
        ++members;
    }
    return members;
  }

  // The path of a directory below the root whose absolute path is `length` characters long.
  std::string DirectoryOfLength(std::size_t length) {
    std::string relative = "copies/";
    std::size_t left = length - (root_.path().size() + 1 + relative.size());
    while (left > 100) {
      relative += std::string(99, 'd') + "/";
      left -= 100;
    }
    return relative + std::string(left, 'e');
  }
};

// The launcher's own copy, under a directory with a blank, among two copies: the display command
// of that copy runs, and the launcher waits for it.
TEST_F(Detection, LauncherStartsItsCopysDisplayCommandAndWaits) {
  Copy("copies/Other Copy", "TARN02", kOtherCode);
  const std::string root = Copy("copies/Tarn Copy", "TARN01", kCopyCode);
  EXPECT_EQ(0, RunAt(root + "/bin/tarnupdserv", {}));
  EXPECT_EQ((Lines {Registered(kCopyCode, "9.7.0"), Shown(kCopyCode)}), Journal());
  EXPECT_TRUE(MessageBoxes().empty());
  EXPECT_TRUE(EventLog().empty());
}

// Options given to the launcher are its own actions, for the product the command line names (here
// none): performed only after its copy's display command has ended.
TEST_F(Detection, LauncherActsOnItsOwnOptionsAfterTheDisplayCommand) {
  const std::string root = Copy("copies/Tarn", "TARN01", kCopyCode);
  EXPECT_EQ(0, RunAt(root + "/bin/tarnupdserv", {"-ismes"}));
  EXPECT_EQ((Lines {Registered(kCopyCode, "9.7.0"), Shown(kCopyCode), "GetProduct(\"\")"}), Journal());
}

// ---- Copies laid out with links: the launcher never starts a launcher -------------------------

struct LinkedCase {
  const char* name;
  // How cfg/install/velkupdateutil and bin/tarnupdserv of the copy are made: "file" (the program),
  // "symbolic" (a relative link to the other), "hard" (a second name of the other).
  const char* utility;
  const char* launcher;
};

// Names the case in test output, instead of its bytes.
void PrintTo(const LinkedCase& c, std::ostream* out) { *out << c.name; }

class LinkedLayouts : public Detection, public ::testing::WithParamInterface<LinkedCase> {};

// A copy whose utility and launcher are one file under two names: the launcher refuses to start
// its own file, with one line in the event log, and starts nothing; so no launcher starts
// another, as each did when the role followed the file rather than the name.
TEST_P(LinkedLayouts, LauncherRefusesToStartItsOwnFile) {
  const LinkedCase& c = GetParam();
  const std::string root = Copy("copies/Tarn", "TARN01", kCopyCode);
  const std::string utility = root + "/cfg/install/velkupdateutil";
  const std::string launcher = root + "/bin/tarnupdserv";
  const auto make = [](const char* how, const std::string& path, const std::string& target,
                       const std::string& relativeTarget) {
    if (std::string(how) == "file") return;
    fs::remove(path);
    if (std::string(how) == "symbolic") fs::create_symlink(relativeTarget, path);
    else fs::create_hard_link(target, path);
  };
  make(c.utility, utility, launcher, "../../bin/tarnupdserv");
  make(c.launcher, launcher, utility, "../cfg/install/velkupdateutil");

  const GuardedRun run = RunGuarded(launcher, 1);
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(1, run.mostProcesses) << "the launcher started a process";
  EXPECT_TRUE(Journal().empty());
  const Lines events = EventLog();
  ASSERT_EQ(1u, events.size());
  EXPECT_NE(std::string::npos, events[0].find("launcher's own file")) << events[0];
  EXPECT_NE(std::string::npos, events[0].find(utility)) << events[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedLayouts,
    ::testing::Values(LinkedCase {"UtilityLinksToTheLauncher", "symbolic", "file"},
                      LinkedCase {"UtilityIsTheLaunchersSecondName", "hard", "file"},
                      LinkedCase {"LauncherLinksToTheUtility", "file", "symbolic"}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy whose utility is a link to another copy's launcher: started under the utility's name,
// the program is that copy's utility, not the other copy's launcher, and displays its own copy.
TEST_F(Detection, UtilityLinkedToAnotherCopysLauncherActsAsTheUtility) {
  const std::string other = Copy("copies/Other", "TARN02", kOtherCode);
  const std::string root = Copy("copies/Tarn", "TARN01", kCopyCode);
  fs::remove(root + "/cfg/install/velkupdateutil");
  fs::create_symlink(other + "/bin/tarnupdserv", root + "/cfg/install/velkupdateutil");
  const GuardedRun run = RunGuarded(root + "/bin/tarnupdserv", 2);
  EXPECT_TRUE(run.ended);
  EXPECT_LE(run.mostProcesses, 2) << "a launcher started a launcher";
  EXPECT_EQ((Lines {Registered(kCopyCode, "9.7.0"), Shown(kCopyCode)}), Journal());
  EXPECT_TRUE(EventLog().empty());
}

// ---- Copy roots that a command line must carry ------------------------------------------------

struct RootCase {
  const char* name;
  const char* directory;  // below the platform root
  bool served;            // false: refused with one line in the event log
};

void PrintTo(const RootCase& c, std::ostream* out) { *out << c.name; }

class UnusualRoots : public Detection, public ::testing::WithParamInterface<RootCase> {};

// Directory names that end like batch files, with blanks, in any case, are no program: the
// launcher's display command runs. A root with a double quote cannot be put on a command line:
// refused, with one line saying so.
TEST_P(UnusualRoots, LauncherServesTheCopyOrSaysWhyNot) {
  const RootCase& c = GetParam();
  const std::string root = Copy(c.directory, "TARN01", kCopyCode);
  const GuardedRun run = RunGuarded(root + "/bin/tarnupdserv", 2);
  EXPECT_TRUE(run.ended);
  if (c.served) {
    EXPECT_EQ((Lines {Registered(kCopyCode, "9.7.0"), Shown(kCopyCode)}), Journal());
    EXPECT_TRUE(EventLog().empty());
    return;
  }
  EXPECT_TRUE(Journal().empty());
  const Lines events = EventLog();
  ASSERT_EQ(1u, events.size());
  EXPECT_NE(std::string::npos, events[0].find("double quote")) << events[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusualRoots,
    ::testing::Values(RootCase {"CmdDirectoryWithBlank", "my x.cmd/Tarn", true},
                      RootCase {"BatDirectoryWithBlank", "a b.bat/T", true},
                      RootCase {"BatDirectoryInUpperCase", "A B.BAT/t", true},
                      RootCase {"ExeAndCmdDirectories", "x.exe/y z.CMD/Tarn", true},
                      RootCase {"DoubleQuote", "q\"uote/Tarn", false},
                      RootCase {"DoubleQuoteAndBlank", "my \"copy\"/Tarn", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Runs that detect nothing say why, in one line ----------------------------------------------

struct SilentCase {
  const char* name;
  std::size_t rootLength;  // 0: copies/Tarn below the platform root
  bool registered;         // the copy is recorded in the registry
  bool withUtility;        // cfg/install/velkupdateutil is there
  const char* started;     // "launcher", or "utility" (with -register)
  const char* says;
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

class NothingDetected : public Detection, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(NothingDetected, WritesOneEventLineSayingWhy) {
  const SilentCase& c = GetParam();
  const std::string directory = c.rootLength == 0 ? "copies/Tarn" : DirectoryOfLength(c.rootLength);
  std::string root = Copy(directory, "TARN01", kCopyCode);
  if (!c.registered) ImportText("[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01]\n");
  if (!c.withUtility) fs::remove(root + "/cfg/install/velkupdateutil");
  if (std::string(c.started) == "launcher") {
    EXPECT_TRUE(RunGuarded(root + "/bin/tarnupdserv", 2).ended);
    EXPECT_TRUE(Journal().empty());
  } else {
    EXPECT_EQ(0, RunAt(root + "/cfg/install/velkupdateutil", {"-register"}));
    EXPECT_EQ((Lines {Registered("", "")}), Journal());
  }
  const Lines events = EventLog();
  ASSERT_EQ(1u, events.size());
  EXPECT_NE(std::string::npos, events[0].find(c.says)) << events[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingDetected,
    ::testing::Values(
        SilentCase {"UtilityMissing", 0, true, false, "launcher", "update utility is missing"},
        // The launcher's own path fits 260 characters, its copy's utility's does not.
        SilentCase {"UtilityPathBeyondTheLimit", 240, true, true, "launcher", "longer than 260 characters"},
        SilentCase {"ProgramPathBeyondTheLimit", 240, true, true, "utility", "program's path is longer than 260"},
        SilentCase {"NoCopyMatches", 0, false, true, "utility", "no installed copy matches"}),
    [](const auto& info) { return std::string(info.param.name); });

// The launcher's name is compared with its case: under another case the program is no launcher
// and starts no display command; given no options, it does nothing at all.
TEST_F(Detection, LauncherNameIsCaseSensitive) {
  const std::string root = Copy("copies/Tarn", "TARN01", kCopyCode);
  Place(root + "/bin/TarnUpdServ");
  EXPECT_EQ(0, RunAt(root + "/bin/TarnUpdServ", {}));
  EXPECT_TRUE(Journal().empty());
}

struct DirectoryCase {
  const char* name;
  const char* place;  // below the root
  std::string expected;
};

void PrintTo(const DirectoryCase& c, std::ostream* out) { *out << c.name; }

class Directories : public Detection, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(Directories, DecideTheProduct) {
  Copy("copies/Tarn", "TARN01", kCopyCode);
  ImportText("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\Velk Quillon\\CurrentVersion]\n"
             "\"BRIX Update Service Code\"=\"" + kBrixCode + "\"\n"
             "\"Version\"=\"3\"\n\"Release\"=\"2\"\n\"Modification\"=\"1\"\n");
  const std::string path = root_.path() + "/" + GetParam().place;
  if (!fs::exists(path)) Place(path);
  EXPECT_EQ(0, RunAt(path, {"-register"}));
  EXPECT_EQ((Lines {GetParam().expected}), Journal());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Directories,
    ::testing::Values(
        DirectoryCase {"TarnCopy", "copies/Tarn/cfg/install/velkupdateutil", Registered(kCopyCode, "9.7.0")},
        DirectoryCase {"BrixBin", "Quillon/bin/velkupdateutil", Registered(kBrixCode, "3.2.1")},
        DirectoryCase {"BinInOtherCase", "Quillon/Bin/velkupdateutil", Registered("", "")},
        DirectoryCase {"InstallInOtherCase", "copies/Tarn/cfg/Install/velkupdateutil", Registered("", "")},
        // "/install" without "/cfg/install" gives no copy root.
        DirectoryCase {"InstallWithoutCfg", "copies/Tarn/install/velkupdateutil", Registered("", "")},
        DirectoryCase {"UnregisteredCopy", "copies/Unknown/cfg/install/velkupdateutil", Registered("", "")},
        DirectoryCase {"OtherDirectory", "tools/velkupdateutil", Registered("", "")}),
    [](const auto& info) { return std::string(info.param.name); });

// Install paths compare with their case: the copy whose path names this program's directory is
// the one, though another copy's path equals it ignoring case and comes first in the list.
TEST_F(Detection, CopyPathsDifferingOnlyInCaseFollowTheDisk) {
  Copy("copies/TARN", "ALPHA", kOtherCode);
  const std::string root = Copy("copies/Tarn", "BETA", kCopyCode);
  EXPECT_EQ(0, RunAt(root + "/cfg/install/velkupdateutil", {"-register"}));
  EXPECT_EQ((Lines {Registered(kCopyCode, "9.7.0")}), Journal());
}

// A product code without a version on the command line: detection runs and the registered code
// replaces the given one.
TEST_F(Detection, GuidWithoutVersionTakesTheRegisteredCode) {
  const std::string root = Copy("copies/Tarn", "TARN01", kCopyCode);
  EXPECT_EQ(0, RunAt(root + "/cfg/install/velkupdateutil", {"-guid", kOtherCode, "-register"}));
  EXPECT_EQ((Lines {Registered(kCopyCode, "9.7.0")}), Journal());
}

// A "/bin" directory without the add-in's key detects nothing: the command line's identity stays.
TEST_F(Detection, BinWithoutTheAddInKeepsTheCommandLineIdentity) {
  const std::string path = root_.path() + "/Quillon/bin/velkupdateutil";
  Place(path);
  EXPECT_EQ(0, RunAt(path, {"-guid", kOtherCode, "-register"}));
  EXPECT_EQ((Lines {Registered(kOtherCode, "")}), Journal());
}

// The add-in's key without some of its values: those members are empty, not the command line's
// and not an earlier value's text.
TEST_F(Detection, AddInKeyWithMissingValuesLeavesTheirMembersEmpty) {
  ImportText("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\Velk Quillon\\CurrentVersion]\n"
             "\"Version\"=\"3\"\n\"Release\"=\"2\"\n");
  const std::string path = root_.path() + "/Quillon/bin/velkupdateutil";
  Place(path);
  EXPECT_EQ(0, RunAt(path, {"-guid", kOtherCode, "-ver", "", "-register"}));
  EXPECT_EQ((Lines {Registered("", "")}), Journal());
}

// Values the copy's keys lack leave their members empty; nothing read before leaks into them.
TEST_F(Detection, MissingValuesLeaveTheirMembersEmpty) {
  const std::string root = Copy("copies/Tarn", "TARN01", "", "\"Version\"=\"9\"\n\"Release\"=\"7\"\n");
  EXPECT_EQ(0, RunAt(root + "/cfg/install/velkupdateutil", {"-guid", kOtherCode, "-register"}));
  EXPECT_EQ((Lines {Registered("", "")}), Journal());
}

std::string Property(const std::string& name, const std::string& value) {
  return "SetCollectionProperty(\"" + kCopyCode + "\", \"UserCollection\", \"" + name + "\", \"" +
         value + "\")";
}

// A detected copy is served by the Tarn service, which sends the machine description.
TEST_F(Detection, ConfForADetectedCopySendsTheMachineDescription) {
  const std::string root = Copy("copies/Tarn", "TARN01", kCopyCode);
  EXPECT_EQ(0, RunAt(root + "/cfg/install/velkupdateutil", {"-conf"}));
  EXPECT_EQ((Lines {"AddCollection(\"" + kCopyCode + "\", \"UserCollection\")",
                    Property("MachineName", "Windows XP"), Property("MachineLocation", "United States"),
                    Property("MachineVersion", "Service Pack 3"),
                    Property("MachineProcessorArchitecture", "64 bit"), "SaveProfile(\"" + kCopyCode + "\")"}),
            Journal());
}

// Every action for a detected copy, options in any order: the agent hears them in the one fixed
// order, the machine description between the status and the removal of the registration.
TEST_F(Detection, EveryActionForADetectedCopyInTheFixedOrder) {
  const std::string root = Copy("copies/Tarn", "TARN01", kCopyCode);
  EXPECT_EQ(0, RunAt(root + "/cfg/install/velkupdateutil",
                     {"-unregister", "-conf", "-ismes", "-display", "-schedule", "7", "-register"}));
  EXPECT_EQ((Lines {Registered(kCopyCode, "9.7.0"), "SetProductSchedule(\"" + kCopyCode + "\", 7)",
                    Shown(kCopyCode), "GetProduct(\"" + kCopyCode + "\")", "GetStatus()",
                    "AddCollection(\"" + kCopyCode + "\", \"UserCollection\")",
                    Property("MachineName", "Windows XP"), Property("MachineLocation", "United States"),
                    Property("MachineVersion", "Service Pack 3"),
                    Property("MachineProcessorArchitecture", "64 bit"), "SaveProfile(\"" + kCopyCode + "\")",
                    "UnregisterProduct(\"" + kCopyCode + "\", \"Default\", -1)"}),
            Journal());
}

// A profile manager call that fails ends the run at that call: the later properties, the save
// and the removal of the registration do not happen; the error, with the profile manager's
// interface, goes to the event log; the exit status stays 0.
TEST_F(Detection, FailingProfileCallEndsTheRun) {
  const std::string root = Copy("copies/Tarn", "TARN01", kCopyCode);
  AnswerText(kCopyCode, "FailOperation", "SetCollectionProperty");
  AnswerDword(kCopyCode, "FailStatus", 0x80070005u);
  EXPECT_EQ(0, RunAt(root + "/cfg/install/velkupdateutil", {"-conf", "-unregister"}));
  EXPECT_EQ((Lines {"AddCollection(\"" + kCopyCode + "\", \"UserCollection\")",
                    Property("MachineName", "Windows XP")}),
            Journal());
  const Lines events = EventLog();
  ASSERT_EQ(1u, events.size());
  EXPECT_NE(std::string::npos, events[0].find("status 0x80070005 (Access is denied.)")) << events[0];
  EXPECT_NE(std::string::npos, events[0].find("interface {C78E94E1-F309-422E-B22E-25D866F126AA}")) << events[0];
}

// Registry values longer than their members are cut to the members (38 characters of code, 64 of
// version), never copied past them.
TEST_F(Detection, OverlongRegistryValuesAreCutToTheirMembers) {
  const std::string code = "{" + std::string(100, 'C') + "}";
  const std::string part(60, '9');
  const std::string root =
      Copy("copies/Tarn", "TARN01", code,
           "\"Version\"=\"" + part + "\"\n\"Release\"=\"" + part + "\"\n\"Modification\"=\"" + part + "\"\n");
  EXPECT_EQ(0, RunAt(root + "/cfg/install/velkupdateutil", {"-register"}));
  EXPECT_EQ((Lines {Registered(code.substr(0, 38), (part + "." + part).substr(0, 64))}), Journal());
}

// The Brix add-in is served alike.
TEST_F(Detection, ConfForTheBrixAddInSendsTheMachineDescription) {
  ImportText("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\Velk Quillon\\CurrentVersion]\n"
             "\"BRIX Update Service Code\"=\"" + kBrixCode + "\"\n"
             "\"Version\"=\"3\"\n\"Release\"=\"2\"\n\"Modification\"=\"1\"\n");
  const std::string path = root_.path() + "/Quillon/bin/velkupdateutil";
  Place(path);
  EXPECT_EQ(0, RunAt(path, {"-conf"}));
  const Lines journal = Journal();
  ASSERT_EQ(6u, journal.size());
  EXPECT_EQ("AddCollection(\"" + kBrixCode + "\", \"UserCollection\")", journal.front());
  EXPECT_EQ("SaveProfile(\"" + kBrixCode + "\")", journal.back());
}

// With the product named on the command line nothing is detected, and the plain service sends
// no machine description.
TEST_F(Detection, NamedProductIsNotDetected) {
  const std::string root = Copy("copies/Tarn", "TARN01", kCopyCode);
  EXPECT_EQ(0, RunAt(root + "/cfg/install/velkupdateutil", {"-guid", kOtherCode, "-ver", "1.2.3", "-register", "-conf"}));
  EXPECT_EQ((Lines {Registered(kOtherCode, "1.2.3")}), Journal());
}

}  // namespace
