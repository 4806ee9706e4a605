// tarngenreg instances, services, instance and service over the profile registry machine of
// profile_scenarios.h: two installed copies (the first without PROFILES), a remote, a cluster, a
// disabled and an automatically started instance, administration servers and a pre-copy root.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "profile_scenarios.h"
#include "test_root.h"
#include "tools/tarngenreg/tarngenreg_cli.h"

namespace {

// Heading that instances and instance print first. Each row below has the same eight tab-separated
// columns, and the last one (REMOTE PROFILE) is empty for local instances.
constexpr const char* kInstanceHeader =
    "NAME\tSERVICE\tCOPY\tVERSION\tFLAGS\tINSTANCE PATH\tINSTALL PATH\tREMOTE PROFILE\n";
// Heading for services and service: five tab-separated columns per row.
constexpr const char* kServiceHeader = "NAME\tCOPY\tVERSION\tFIX PACK\tINSTALL PATH\n";

// Expected rows, one per instance. kAllInstances joins them in the order the listing walk yields
// them, so any change of order in the tool fails AllInstances.
const std::string kTarn1 = "TARN1\tTARN\tCOPYB\t9.7.0.441\t0x1\t/var/tarn/TARN1\t/opt/velk/copyb\t\n";
const std::string kTarn2 = "TARN2\tTARN\tCOPYB\t9.7.0.441\t0x10\t/var/tarn/TARN2\t/opt/velk/copyb\t\n";
const std::string kRemote = "TARN3REM\tTARN\tCOPYB\t9.7.0.441\t0x4\t/remote/profiles/TARN3REM\t/opt/velk/copyb\tNODE2\n";
const std::string kCluster = "TARN4CLU\tTARN\tCOPYB\t9.7.0.441\t0x8\t/shared/clus/TARN4CLU\t/opt/velk/copyb\tTARNCLUS\n";
const std::string kTarn5 = "TARN5\tTARN\tCOPYB\t9.7.0.441\t0x0\t/opt/velk/copyb/TARN5\t/opt/velk/copyb\t\n";
const std::string kLower = "tarn6\tTARN\tCOPYB\t9.7.0.441\t0x0\t/var/lower/tarn6\t/opt/velk/copyb\t\n";
// OLDINST has an empty COPY column and version 8.2.5.0. It is the pre-copy root, which
// InstanceOfThePreCopyRoot reaches by passing an empty --copy.
const std::string kOld = "OLDINST\tTARN\t\t8.2.5.0\t0x0\t/var/tarn8/OLDINST\t/opt/velk/tarn8\t\n";
// The first + is const char* plus std::string, which is valid only because kTarn1 is a
// std::string. Two character pointers could not be added.
const std::string kAllInstances = kInstanceHeader + kTarn1 + kTarn2 + kRemote + kCluster + kTarn5 + kLower + kOld;

// Service rows in listing order. kServiceRoot has an empty COPY column and is matched by passing
// --copy with an empty value.
const std::string kServiceA = "TARN\tCOPYA\t9.5.3.100\t3\t/opt/velk/copya\n";
const std::string kServiceDas = "DAS\tCOPYB\t9.7.0.441\t0\t/opt/velk/copyb\n";
const std::string kServiceB = "TARN\tCOPYB\t9.7.0.441\t0\t/opt/velk/copyb\n";
const std::string kServiceRoot = "TARN\t\t8.2.5.0\t5\t/opt/velk/tarn8\n";

// Complete and RemoteUnreachable both call profiles::Prepare and differ only in its second
// argument. NothingInstalled calls nothing and leaves the fresh root as it is.
enum class Machine { Complete, RemoteUnreachable, NothingInstalled };

// One row of the parameterized test: the arguments after the program name, the expected exit
// status, and the text expected on each stream.
struct Case {
  const char* name;
  Machine machine;
  std::vector<std::string> args;
  int status;
  std::string out;  // exactly
  std::string err;  // exactly, or its beginning when `errPrefix`
  // True only for usage errors. The tool writes the verb's usage after the reason, so only the
  // reason at the start of err is compared.
  bool errPrefix = false;
};

// Exit statuses across the table: 0 for an answer, 1 for a library failure printed with its name
// and code, 2 for a command line the tool does not accept.
const Case kCases[] = {
    // Every instance the walk lists, in its order, with its flags: the copy without PROFILES
    // gives none, the pre-copy root of version 8 comes last.
    {"AllInstances", Machine::Complete, {"instances"}, 0, kAllInstances, ""},
    {"SixtyFourBitView", Machine::Complete, {"instances", "--view64"}, 0, kAllInstances, ""},
    {"AdministrationServers", Machine::Complete, {"instances", "--das"}, 0,
     std::string(kInstanceHeader) + "DAS00\tDAS\tCOPYB\t9.7.0.441\t0x0\t/var/das\t/opt/velk/copyb\t\n", ""},
    // The list stops at the remote instance whose machine cannot be reached, after the ones before.
    {"StopsAtTheFirstFailure", Machine::RemoteUnreachable, {"instances"}, 1, kInstanceHeader + kTarn1 + kTarn2,
     "tarngenreg: instances: ECF_GENREG_FAILURE_WHEN_GETTING_NEXT_INSTANCE (0x90000266)\n"},
    {"Services", Machine::Complete, {"services"}, 0, kServiceHeader + kServiceA + kServiceDas + kServiceB + kServiceRoot,
     ""},
    {"NoInstances", Machine::NothingInstalled, {"instances"}, 1, "",
     "tarngenreg: instances: ECF_GENREG_SERVICE_DOESNT_EXIST (0x90000282)\n"},
    {"NoServices", Machine::NothingInstalled, {"services", "--view64"}, 1, "",
     "tarngenreg: services: ECF_GENREG_OPEN_LIST_FAILURE (0x90000263)\n"},
    {"InstanceInLowerCase", Machine::Complete, {"instance", "tarn4clu"}, 0, kInstanceHeader + kCluster, ""},
    {"InstanceOfCopyAndVersion", Machine::Complete, {"instance", "TARN2", "--copy", "COPYB", "--version", "9.7.0.441"}, 0,
     kInstanceHeader + kTarn2, ""},
    {"InstanceOfThePreCopyRoot", Machine::Complete, {"instance", "OLDINST", "--copy", "", "--version", "8.2.5"}, 0,
     kInstanceHeader + kOld, ""},
    {"InstanceOfAnotherCopy", Machine::Complete, {"instance", "TARN1", "--copy", "COPYA"}, 1, "",
     "tarngenreg: instance: ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO (0x90000268)\n"},
    {"InstanceKeyInLowerCase", Machine::Complete, {"instance", "tarn6"}, 1, "",
     "tarngenreg: instance: ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO (0x90000268)\n"},
    {"ServiceByPath", Machine::Complete, {"service", "TARN", "--path", "/opt/velk/copya"}, 0,
     kServiceHeader + kServiceA, ""},
    {"ServiceOfThePreCopyRoot", Machine::Complete, {"service", "TARN", "--copy", ""}, 0, kServiceHeader + kServiceRoot, ""},
    {"AdministrationServerService", Machine::Complete, {"service", "DAS", "--version", "9.7.0.441"}, 0,
     kServiceHeader + kServiceDas, ""},
    {"ServiceOfAnotherVersion", Machine::Complete, {"service", "TARN", "--copy", "COPYB", "--version", "9.5.3.100"}, 1, "",
     "tarngenreg: service: ECF_GENREG_FAILED_TO_GET_SERVICE_INFO (0x90000267)\n"},
    // Wrong usage: status 2, the reason and the verb's usage, nothing listed.
    {"ListTakesNoWords", Machine::Complete, {"instances", "TARN1"}, 2, "", "tarngenreg: no words after instances\n", true},
    {"InstanceWantsAName", Machine::Complete, {"instance"}, 2, "", "tarngenreg: instance takes one NAME\n", true},
    {"OptionOfAnotherVerb", Machine::Complete, {"instances", "--copy", "COPYB"}, 2, "",
     "tarngenreg: unknown option --copy\n", true},
    {"OptionWithoutValue", Machine::Complete, {"service", "TARN", "--path"}, 2, "", "tarngenreg: --path needs a value\n",
     true},
    {"OptionTwice", Machine::Complete, {"service", "TARN", "--copy", "A", "--copy", "B"}, 2, "",
     "tarngenreg: --copy given twice\n", true},
    {"NotAVersion", Machine::Complete, {"instance", "TARN1", "--version", "9.7a"}, 2, "",
     "tarngenreg: not a version: 9.7a\n", true},
};

// gtest uses this to print a parameter in failure messages. Printing just the name avoids dumping
// the vectors and strings of the Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The tool leaves the position at the end, hence the rewind. The stream is closed here, so each
// FILE can be read once only.
std::string ReadAll(std::FILE* f) {
  std::string text;
  std::rewind(f);
  // fgetc returns int so that EOF stays distinct from the byte 0xFF. The cast to char comes after
  // that check.
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(f);
  return text;
}

// args is taken by value so the program name can be prepended, and so its strings stay alive and
// writable while argv points into them.
int RunTool(std::vector<std::string> args, std::string* out, std::string* err) {
  args.insert(args.begin(), "tarngenreg");
  std::vector<char*> argv;
  // std::string::data() gives a non-const char* since C++17, which matches the char** that
  // tarngenregMain takes.
  for (std::string& a : args) argv.push_back(a.data());
  // Two anonymous temporary files capture standard output and error. ReadAll reads them back and
  // closes them.
  std::FILE* o = std::tmpfile();
  std::FILE* e = std::tmpfile();
  const int status = tarngenregMain(static_cast<int>(argv.size()), argv.data(), o, e);
  *out = ReadAll(o);
  *err = ReadAll(e);
  return status;
}

// The TempPlatformRoot member is built anew for every parameter, before the body calls Prepare, so
// no case sees another's machine.
class InstanceVerbs : public ::testing::TestWithParam<Case> {
 protected:
  tarn::test::TempPlatformRoot root_;
};

TEST_P(InstanceVerbs, PrintTheLibrarysAnswer) {
  const Case& c = GetParam();
  // Complete passes true and RemoteUnreachable passes false as the second argument. That
  // difference is what makes the walk fail at TARN3REM in StopsAtTheFirstFailure.
  if (c.machine != Machine::NothingInstalled) profiles::Prepare("", c.machine == Machine::Complete, true);
  std::string out, err;
  // err is streamed on a status mismatch so the failure shows what the tool said.
  EXPECT_EQ(RunTool(c.args, &out, &err), c.status) << err;
  EXPECT_EQ(out, c.out);
  if (c.errPrefix) {
    // When err is shorter than the expected prefix, substr returns the whole of err, so the
    // comparison fails instead of throwing.
    EXPECT_EQ(err.substr(0, c.err.size()), c.err) << err;
  } else {
    EXPECT_EQ(err, c.err);
  }
}

// Test names come from Case::name, e.g. Fixture/InstanceVerbs.PrintTheLibrarysAnswer/AllInstances.
// gtest needs each name unique and made of letters, digits and underscores, which every name in
// kCases is.
INSTANTIATE_TEST_SUITE_P(Fixture, InstanceVerbs, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every verb explains itself on standard output, wherever --help stands, and lists nothing.
TEST(InstanceVerbHelp, EveryVerbAnswersHelp) {
  // No Prepare call here: help is answered on an empty root, so it cannot depend on what the
  // registry holds.
  tarn::test::TempPlatformRoot root;
  for (const char* verb : {"instances", "services", "instance", "service"}) {
    // The second form puts -h after an operand and an unknown option. Help must still win and exit
    // 0, whatever else is wrong and wherever it stands.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{verb, "--help"}, std::vector<std::string>{verb, "TARN", "--bogus", "-h"}}) {
      std::string out, err;
      EXPECT_EQ(RunTool(args, &out, &err), 0) << verb;
      // rfind(prefix, 0) == 0 means out begins with prefix. The trailing space makes the verb a
      // whole word: for "instance", the prefix "usage: tarngenreg instance " does not match the
      // instances usage.
      EXPECT_EQ(out.rfind(std::string("usage: tarngenreg ") + verb + " ", 0), 0u) << out;
      EXPECT_EQ(err, "");
    }
  }
  std::string out, err;
  EXPECT_EQ(RunTool({"--help"}, &out, &err), 0);
  // The general help must list every verb, those taking an operand shown with NAME. Each check is
  // a substring search anywhere in out.
  for (const char* verb : {"instances", "services", "instance NAME", "service NAME"})
    EXPECT_NE(out.find(std::string("tarngenreg ") + verb), std::string::npos) << verb;
}

}  // namespace
