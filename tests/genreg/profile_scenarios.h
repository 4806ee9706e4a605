// The Windows profile registry of a test machine and the walks an administrator should see on
// it: fixtures/profiles.reg (two copies, the first without PROFILES; local, disabled, remote,
// cluster and lower-case instances; administration servers; a pre-copy root of version 8), with
// each scenario's changes on top. A walk is printed one line per call, so a table row reads as
// the list. Shared by the tests of the walk, of the exported lists and of the tool that prints
// them; TARN_PROFILES_REG names the fixture file.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "genreg/instinfo.h"
#include "osse/diag/ecf.h"
#include "platform/regfile.h"
#include "platform/registry.h"

namespace profiles {

namespace pf = tarn::platform;

// The fixture, `changes` (.reg text) on top; `clusterNode` false removes the cluster database,
// `remoteMachine` creates machine NODE2 holding TARN3REM's profile.
inline void Prepare(const char* changes, bool remoteMachine, bool clusterNode) {
  pf::RegFileError error;
  ASSERT_TRUE(pf::ImportRegFile(TARN_PROFILES_REG, &error)) << error.ToString();
  if (changes[0] != '\0') {
    const std::string text = std::string("Windows Registry Editor Version 5.00\n\n") + changes;
    ASSERT_TRUE(pf::ImportRegText(text, "changes", &error)) << error.ToString();
  }
  if (!clusterNode) {
    ASSERT_EQ(pf::RegDeleteTree(HKEY_LOCAL_MACHINE, "Cluster"), 0);
  }
  if (remoteMachine) {
    const std::string root = std::getenv("TARN_PLATFORM_ROOT");
    ::mkdir((root + "/machines").c_str(), 0700);
    ASSERT_EQ(::mkdir((root + "/machines/NODE2").c_str(), 0700), 0);
    pf::HKEY remote = nullptr, key = nullptr;
    ASSERT_EQ(pf::RegConnectRegistry("NODE2", HKEY_LOCAL_MACHINE, &remote), 0);
    ASSERT_EQ(pf::RegCreateKeyEx(remote, "SOFTWARE\\Velk\\TARN\\INSTALLEDCOPIES\\COPYB\\TARN3REM", 0, nullptr, 0,
                                 pf::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    const char profile[] = "/remote/profiles";
    ASSERT_EQ(pf::RegSetValueEx(key, "TARNINSTPROF", 0, pf::REG_SZ, reinterpret_cast<const pf::BYTE*>(profile),
                                sizeof profile),
              0);
    pf::RegCloseKey(key);
    pf::RegCloseKey(remote);
  }
}

inline std::string Line(const OSSInstanceInfo_t& r) {
  char line[4096];
  std::snprintf(line, sizeof line, "%s|%s|%s|%016" PRIX64 "|%x|%s|%s|%s", r.instanceName, r.service, r.copyName,
                r.versionCode, r.flags, r.instancePath, r.installPath, r.remoteProfile);
  return line;
}

inline std::string Line(const OSSServiceInfo_t& r) {
  char line[4096];
  std::snprintf(line, sizeof line, "%s|%s|%016" PRIX64 "|%u|%s", r.name, r.copyName, r.versionCode, r.fixpackNumber,
                r.installPath);
  return line;
}

inline std::string Code(std::uint32_t rc) {
  char text[32];
  std::snprintf(text, sizeof text, "!%X", rc);
  return text;
}

// Every call of a walk until its end (and one call past it): records as lines, failures as
// "!code". A failure is not the end: the walk goes on, as long as calls make progress.
template <typename Walk, typename Record, typename Next, typename CloseFn>
std::vector<std::string> Drain(Walk* walk, Next next, CloseFn close, bool use64) {
  std::vector<std::string> lines;
  for (int calls = 0; calls < 50; ++calls) {
    Record record{};
    const std::uint32_t rc = next(walk, &record, use64);
    if (rc == ECF_GENREG_EOF) {
      EXPECT_EQ(next(walk, &record, use64), ECF_GENREG_EOF) << "the end stays the end";
      break;
    }
    lines.push_back(rc == 0 ? Line(record) : Code(rc));
  }
  close(walk);
  return lines;
}

constexpr const char* kV9 = "00090007000001B9";  // COPYB, 9.7.0.441

struct Scenario {
  const char* name;
  std::string changes;  // .reg text applied on top of the fixture
  bool remoteMachine;   // machine NODE2 exists and holds TARN3REM's profile
  bool clusterNode;     // this machine keeps the cluster database
  const char* listType;
  bool use64;
  std::vector<std::string> expected;
};

inline std::string V(const char* name, const char* flags, const char* path, const char* remote = "") {
  return std::string(name) + "|TARN|COPYB|" + kV9 + "|" + flags + "|" + path + "|/opt/velk/copyb|" + remote;
}

const std::string kOld = "OLDINST|TARN||0008000200050000|0|/var/tarn8/OLDINST|/opt/velk/tarn8|";

const Scenario kScenarios[] = {
    {"AllKinds", "", true, true, "TARN", false,
     {V("TARN1", "1", "/var/tarn/TARN1"), V("TARN2", "10", "/var/tarn/TARN2"),
      V("TARN3REM", "4", "/remote/profiles/TARN3REM", "NODE2"), V("TARN4CLU", "8", "/shared/clus/TARN4CLU", "TARNCLUS"),
      V("TARN5", "0", "/opt/velk/copyb/TARN5"), V("tarn6", "0", "/var/lower/tarn6"), kOld}},
    {"SixtyFourBitView", "", true, true, "TARN", true,
     {V("TARN1", "1", "/var/tarn/TARN1"), V("TARN2", "10", "/var/tarn/TARN2"),
      V("TARN3REM", "4", "/remote/profiles/TARN3REM", "NODE2"), V("TARN4CLU", "8", "/shared/clus/TARN4CLU", "TARNCLUS"),
      V("TARN5", "0", "/opt/velk/copyb/TARN5"), V("tarn6", "0", "/var/lower/tarn6"), kOld}},
    // An unreachable machine fails that one call (ERROR_BAD_NETPATH) and the walk goes on; a
    // machine that is no cluster node leaves the cluster instance's profile empty.
    {"RemoteUnreachableNotANode", "", false, false, "TARN", false,
     {V("TARN1", "1", "/var/tarn/TARN1"), V("TARN2", "10", "/var/tarn/TARN2"), "!35",
      V("TARN4CLU", "8", "", "TARNCLUS"), V("TARN5", "0", "/opt/velk/copyb/TARN5"), V("tarn6", "0", "/var/lower/tarn6"),
      kOld}},
    // A pre-copy root of version 9 lists its instances under its copy: the walk ends before it.
    {"PreCopyRootVersion9",
     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\CurrentVersion]\n\"Version\"=\"9\"\n", true, true, "TARN", false,
     {V("TARN1", "1", "/var/tarn/TARN1"), V("TARN2", "10", "/var/tarn/TARN2"),
      V("TARN3REM", "4", "/remote/profiles/TARN3REM", "NODE2"), V("TARN4CLU", "8", "/shared/clus/TARN4CLU", "TARNCLUS"),
      V("TARN5", "0", "/opt/velk/copyb/TARN5"), V("tarn6", "0", "/var/lower/tarn6")}},
    // An administration-server list ignores TARNREMOTEPREG and does not append the name.
    {"DasList", "", true, true, "DAS", false, {"DAS00|DAS|COPYB|" + std::string(kV9) + "|0|/var/das|/opt/velk/copyb|"}},
    // A profile directory of 1000 characters and a 30-character name do not fit one record:
    // that call gives ERROR_BUFFER_OVERFLOW and the next continues with the following instance.
    {"ProfileTooLongForItsName",
     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\INSTALLEDCOPIES\\COPYB\\PROFILES\\AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA]\n"
     "\"TARNINSTPROF\"=\"/" + std::string(999, 'p') + "\"\n",
     true, true, "TARN", false,
     {"!6F", V("TARN1", "1", "/var/tarn/TARN1"), V("TARN2", "10", "/var/tarn/TARN2"),
      V("TARN3REM", "4", "/remote/profiles/TARN3REM", "NODE2"), V("TARN4CLU", "8", "/shared/clus/TARN4CLU", "TARNCLUS"),
      V("TARN5", "0", "/opt/velk/copyb/TARN5"), V("tarn6", "0", "/var/lower/tarn6"), kOld}},
    // A profile value longer than a record's field: refused, not cut, and the walk goes on.
    {"ProfileValueTooLong",
     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\INSTALLEDCOPIES\\COPYB\\PROFILES\\TARN1]\n"
     "\"TARNINSTPROF\"=\"/" + std::string(1100, 'p') + "\"\n",
     true, true, "TARN", false,
     {"!6F", V("TARN2", "10", "/var/tarn/TARN2"), V("TARN3REM", "4", "/remote/profiles/TARN3REM", "NODE2"),
      V("TARN4CLU", "8", "/shared/clus/TARN4CLU", "TARNCLUS"), V("TARN5", "0", "/opt/velk/copyb/TARN5"),
      V("tarn6", "0", "/var/lower/tarn6"), kOld}},
    // An instance key name that no record holds (over 63 characters) is passed over.
    {"InstanceNameTooLong",
     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\INSTALLEDCOPIES\\COPYB\\PROFILES\\"
     "TARN0000000000000000000000000000000000000000000000000000000000000000]\n",
     true, true, "TARN", false,
     {V("TARN1", "1", "/var/tarn/TARN1"), V("TARN2", "10", "/var/tarn/TARN2"),
      V("TARN3REM", "4", "/remote/profiles/TARN3REM", "NODE2"), V("TARN4CLU", "8", "/shared/clus/TARN4CLU", "TARNCLUS"),
      V("TARN5", "0", "/opt/velk/copyb/TARN5"), V("tarn6", "0", "/var/lower/tarn6"), kOld}},
    // The 32-bit view's keys are not this library's: nothing there is listed.
    {"Wow6432NodeNotRead",
     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Velk\\TARN\\INSTALLEDCOPIES\\COPYW\\PROFILES\\WOW1]\n", true, true,
     "TARN", false,
     {V("TARN1", "1", "/var/tarn/TARN1"), V("TARN2", "10", "/var/tarn/TARN2"),
      V("TARN3REM", "4", "/remote/profiles/TARN3REM", "NODE2"), V("TARN4CLU", "8", "/shared/clus/TARN4CLU", "TARNCLUS"),
      V("TARN5", "0", "/opt/velk/copyb/TARN5"), V("tarn6", "0", "/var/lower/tarn6"), kOld}},
};

struct ServiceScenario {
  const char* name;
  const char* changes;
  std::vector<std::string> expected;
};

const std::string kCopyA = "TARN|COPYA|0009000500030064|3|/opt/velk/copya";
const std::string kCopyB = "TARN|COPYB|" + std::string(kV9) + "|0|/opt/velk/copyb";
const std::string kDasB = "DAS|COPYB|" + std::string(kV9) + "|0|/opt/velk/copyb";
const std::string kRoot = "TARN||0008000200050000|5|/opt/velk/tarn8";
const std::string kDasRoot = "DAS||0008000200050000|5|/opt/velk/tarn8";

const ServiceScenario kServiceScenarios[] = {
    {"DasBeforeTheCopysTarn", "", {kCopyA, kDasB, kCopyB, kRoot}},
    // No copy has administration servers and the root has: the root gives "DAS" and then its
    // "TARN", as every copy does.
    {"PreCopyRootWithDas",
     "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\INSTALLEDCOPIES\\COPYB\\DAS_PROFILES]\n"
     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\DAS_PROFILES\\DAS8]\n",
     {kCopyA, kCopyB, kDasRoot, kRoot}},
    // "DAS" comes once per list: the root's administration servers are not reported again.
    {"DasOncePerList", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\DAS_PROFILES\\DAS8]\n",
     {kCopyA, kDasB, kCopyB, kRoot}},
    {"PreCopyRootVersion9", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\CurrentVersion]\n\"Version\"=\"9\"\n",
     {kCopyA, kDasB, kCopyB}},
    // A copy without its own CurrentVersion takes the version of an earlier edition's key.
    {"EditionFallback",
     "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\INSTALLEDCOPIES\\COPYA\\CurrentVersion]\n"
     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\TARN Workgroup Edition\\CurrentVersion]\n"
     "\"Version\"=\"7\"\n\"Release\"=\"1\"\n\"Modification\"=\"4\"\n\"Service Level\"=\"2\"\n",
     {"TARN|COPYA|0007000100040002|4|/opt/velk/copya", kDasB, kCopyB, kRoot}},
};

struct LookupCase {
  const char* name;
  const char* listType;
  std::uint64_t version;
  const char* instance;
  const char* copy;
  std::uint32_t rc;
  const char* found;  // the instance found, when rc is 0
};

const LookupCase kLookups[] = {
    {"ByNameInLowerCase", "TARN", 0, "tarn2", nullptr, 0, "TARN2"},
    {"ByNameAndCopy", nullptr, 0, "TARN5", "COPYB", 0, "TARN5"},
    {"ByNameAndVersion", "TARN", 0x00090007000001B9ull, "TARN1", nullptr, 0, "TARN1"},
    {"PreCopyRootByEmptyCopy", "TARN", 0, "OLDINST", "", 0, "OLDINST"},
    {"WrongVersion", "TARN", 0x0009000700000000ull, "TARN1", nullptr, ECF_GENREG_EOF, nullptr},
    {"WrongCopy", "TARN", 0, "TARN1", "COPYA", ECF_GENREG_EOF, nullptr},
    // Names are compared as stored: a key named in lower case is never found by name.
    {"KeyInLowerCase", "TARN", 0, "tarn6", nullptr, ECF_GENREG_EOF, nullptr},
    {"AnyOtherTypeIsDas", "das", 0, "DAS00", nullptr, 0, "DAS00"},
};

// Cases print as their names.
inline void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const ServiceScenario& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

}  // namespace profiles
