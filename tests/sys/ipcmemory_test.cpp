// Inter-process memory: resource identifiers (names, cuts, the refused prefix), segments across
// real processes (create and attach, create of a taken name, the last detach removing the
// segment, a killed creator), the private segment reached through a byte copy, and the Ex
// segment's rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "osse/diag/ecf.h"
#include "osse/sys/ipcmemory.h"
#include "osse/sys/startup.h"
#include "child_process.h"
#include "test_root.h"

namespace {

using tarn::test::InChild;

// Sets the two platform flags that decide the namespace for the life of one case.
class PlatformFlags {
 public:
  // Saves both globals before overwriting them, and the destructor writes the saved values back.
  // Because each case keeps one on its stack, the flags are restored even when an ASSERT ends the
  // case early.
  PlatformFlags(bool vista, bool remoteAdmin)
      : vista_(g_bIsPlatformID_Vista), remoteAdmin_(g_bRunningTerminalServiceRemoteAdminMode) {
    g_bIsPlatformID_Vista = vista;
    g_bRunningTerminalServiceRemoteAdminMode = remoteAdmin;
  }
  ~PlatformFlags() {
    g_bIsPlatformID_Vista = vista_;
    g_bRunningTerminalServiceRemoteAdminMode = remoteAdmin_;
  }

 private:
  // Values the two globals held at construction, written back by the destructor.
  std::uint8_t vista_, remoteAdmin_;
};

// ---------------------------------------------------------------------------------------------
// Identifiers

struct NameCase {
  // Only labels the case: the naming lambda at the end of the instantiation turns it into the test
  // name, so it must be unique and usable as an identifier.
  const char* name;
  const char* path;
  std::int32_t projectId;
  std::uint8_t isLocal;
  const char* prefix;
  // Goes into id.version. Cases with an older stamp expect isLocal or the prefix to have no
  // effect.
  std::uint32_t stamp;
  bool vista;
  bool remoteAdmin;
  const char* expected;
};

class ResourceNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ResourceNames, FollowTheKeyTheStampAndThePlatform) {
  const NameCase& c = GetParam();
  PlatformFlags flags(c.vista, c.remoteAdmin);
  OSSIPCKey key;
  key.path = c.path;
  key.projectId = c.projectId;
  key.isLocal = c.isLocal;
  key.namespacePrefix = c.prefix;
  OSSIPCResID id;
  // Fills id with 'x' before the call, so a case passes only if ossIPCGetResID writes the whole
  // name with its terminator. NullPathIsEmpty, for example, expects "" and would fail on leftover
  // bytes. The version is set afterwards because the fill overwrites it.
  std::memset(&id, 'x', sizeof id);
  id.version = c.stamp;
  ASSERT_EQ(ossIPCGetResID(&key, &id), 0u);
  EXPECT_STREQ(id.name, c.expected);
}

constexpr std::uint32_t kNew = OSS_VERSION_STAMP;
// Stamps older than the isLocal rule and the prefix rule, used by the cases that expect those
// inputs to be ignored.
constexpr std::uint32_t kBeforeLocal = 0x09010002u;
constexpr std::uint32_t kBeforePrefix = 0x09060000u;

// Built as "OSSEIPC", the project number, then the path without ':', '\' or '/'. For example, 7
// and "/srv/tarn/inst1" give "OSSEIPC7srvtarninst1". Remote-admin mode adds "Global\" unless the
// key is local. A prefix replaces that only on Vista with a new enough stamp.
INSTANTIATE_TEST_SUITE_P(
    Keys, ResourceNames,
    ::testing::Values(
        NameCase {"WindowsPathLosesColonsAndBackslashes", "C:\\data\\inst", 3, 0, nullptr, kNew, false, false,
                  "OSSEIPC3Cdatainst"},
        NameCase {"LinuxPathLosesSlashes", "/srv/tarn/inst1", 7, 0, nullptr, kNew, false, false, "OSSEIPC7srvtarninst1"},
        NameCase {"NegativeNumber", "/k", -2, 0, nullptr, kNew, false, false, "OSSEIPC-2k"},
        NameCase {"NullPathIsEmpty", nullptr, 3, 0, nullptr, kNew, true, true, ""},
        NameCase {"RemoteAdminGlobal", "/k", 1, 0, nullptr, kNew, false, true, "Global\\OSSEIPC1k"},
        NameCase {"RemoteAdminButLocal", "/k", 1, 1, nullptr, kNew, false, true, "OSSEIPC1k"},
        NameCase {"LocalIgnoredBeforeItsStamp", "/k", 1, 1, nullptr, kBeforeLocal, false, true, "Global\\OSSEIPC1k"},
        NameCase {"PrefixOnVista", "/k", 1, 0, "tarnns", kNew, true, true, "tarnns\\OSSEIPC1k"},
        NameCase {"PrefixIgnoredBeforeVista", "/k", 1, 0, "tarnns", kNew, false, false, "OSSEIPC1k"},
        NameCase {"PrefixIgnoredBeforeItsStamp", "/k", 1, 0, "tarnns", kBeforePrefix, true, false, "OSSEIPC1k"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// The expected name shows project number 0. The 8 characters of "OSSEIPC0" plus 253 of the 400
// path characters make the 261.
TEST(ResourceNameBounds, ALongPathIsCutAt261CharactersAndALongPrefixIsRefused) {
  PlatformFlags flags(true, false);
  const std::string path(400, 'p');
  OSSIPCKey key;
  key.path = path.c_str();
  OSSIPCResID id;
  id.version = OSS_VERSION_STAMP;
  ASSERT_EQ(ossIPCGetResID(&key, &id), 0u);
  EXPECT_EQ(std::strlen(id.name), 261u);
  EXPECT_EQ(std::string(id.name), "OSSEIPC0" + std::string(253, 'p'));

  // "<prefix>\OSSEIPC0" may take at most 260 characters: 251 of prefix.
  const std::string fits(251, 'n');
  // A 251-character prefix, one backslash and "OSSEIPC0" make exactly 260, which is still
  // accepted. The name again reaches 261, with the path cut to fit after it.
  key.namespacePrefix = fits.c_str();
  ASSERT_EQ(ossIPCGetResID(&key, &id), 0u);
  EXPECT_EQ(std::strlen(id.name), 261u);
  const std::string tooLong(252, 'n');
  // A 252-character prefix makes that part 261 long, one over the limit, so the call is refused.
  key.namespacePrefix = tooLong.c_str();
  EXPECT_EQ(ossIPCGetResID(&key, &id), ECF_INVALID_PARAMETER);
  // A refused call leaves the name empty, not holding the 261-character name from the previous
  // call.
  EXPECT_STREQ(id.name, "");
}

TEST(ResourceNameBounds, VersionRuleAndNullKey) {
  OSSIPCKey key;
  key.path = "/k";
  // A null id is refused even with a valid key.
  EXPECT_EQ(ossIPCGetResID(&key, nullptr), ECF_INVALID_PARAMETER);
  OSSIPCResID id;
  id.version = 20040701u;
  EXPECT_EQ(ossIPCGetResID(&key, &id), ECF_INVALID_VERSION);
  id.version = OSS_VERSION_STAMP;
  // With the id's version now valid, a null key is refused as a parameter error, not a version
  // error.
  EXPECT_EQ(ossIPCGetResID(nullptr, &id), ECF_INVALID_PARAMETER);
  EXPECT_EQ(ossIPCGenerateSeed(), ECF_NOT_SUPPORTED);
}

// The three queue names share the key's path and take the project numbers 40, 41 and 42 in that
// order.
TEST(QueueResourceNames, AreTheKeysNumberAndTheTwoAfterIt) {
  PlatformFlags flags(false, false);
  OSSIPCKey key;
  key.path = "/q";
  key.projectId = 40;
  OSSIPCQueResID q;
  q.version = OSS_VERSION_STAMP;
  ASSERT_EQ(ossIPCGetQueResID(&key, &q), 0u);
  EXPECT_STREQ(q.resID[0].name, "OSSEIPC40q");
  EXPECT_STREQ(q.resID[1].name, "OSSEIPC41q");
  EXPECT_STREQ(q.resID[2].name, "OSSEIPC42q");
}

// ---------------------------------------------------------------------------------------------
// Segments

class Segments : public ::testing::Test {
 protected:
  // Each case starts from the id made from project 5, copied into param_. The size asked for is
  // 100 bytes.
  void SetUp() override {
    OSSIPCKey key;
    key.path = "/segments/test";
    key.projectId = 5;
    id_.version = OSS_VERSION_STAMP;
    ASSERT_EQ(ossIPCGetResID(&key, &id_), 0u);
    param_.version = OSS_VERSION_STAMP;
    param_.resID = id_;
    param_.size = 100;
  }
  tarn::test::TempPlatformRoot root_;
  // Read by the child lambda through `this` to attach to the same segment from another process.
  OSSIPCResID id_ {};
  OSSIPCMemoryCreateParam param_ {};
};

// Asking for 100 bytes gives a whole page: getMemorySize reports sysconf(_SC_PAGESIZE), for
// example 4096. That shows the size is rounded up.
TEST_F(Segments, CreatedInOneProcessAttachedInAnotherAndGoneWithTheLastDetach) {
  OSSHIPCMemory segment;
  ASSERT_EQ(segment.create(&param_), 0u);
  ASSERT_TRUE(segment.isAttached());
  std::uint32_t size = 0;
  ASSERT_EQ(segment.getMemorySize(&size), 0u);
  EXPECT_EQ(size, static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)));
  void* address = nullptr;
  ASSERT_EQ(segment.getAddress(&address), 0u);
  // The child writes through its own mapping and the parent reads the text at its address, which
  // shows both map the same memory. The lambda's returns of 1 or 2 tell whether attach or detach
  // failed.
  EXPECT_EQ(InChild([this] {
              OSSHIPCMemory other;
              if (other.attach(&id_, nullptr) != 0) return 1;
              std::strcpy(static_cast<char*>(other.m_pAddress), "written by another process");
              return other.detach() == 0 ? 0 : 2;
            }),
            0);
  EXPECT_STREQ(static_cast<char*>(address), "written by another process");

  OSSHIPCMemory second;
  // The name is still taken, so a second create fails. It leaves that object unattached with no
  // mapping handle.
  EXPECT_EQ(second.create(&param_), ECF_MEM_EXISTS);
  EXPECT_FALSE(second.isAttached());
  EXPECT_EQ(second.m_hMapping, tarn::platform::INVALID_HANDLE_VALUE);

  EXPECT_EQ(segment.destroy(), 0u);  // only detaches
  EXPECT_FALSE(segment.isAttached());
  // The child has already detached, so the detach above was the last one. The segment and its name
  // are gone.
  OSSHIPCMemory late;
  EXPECT_EQ(late.attach(&id_, nullptr), ECF_MEM_DOESNT_EXIST);
  ASSERT_EQ(late.create(&param_), 0u);  // the name is free again
  EXPECT_EQ(late.detachAndDestroy(), 0u);
  EXPECT_NE(late.detach(), 0u);  // nothing left to detach
}

TEST_F(Segments, AKilledCreatorLeavesNothingThatBlocksANewCreate) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  // The child creates the segment and sends 'y' or 'n' down the pipe. It then stays attached in
  // pause until it is killed, so it never detaches normally.
  if (pid == 0) {
    OSSHIPCMemory segment;
    const char ok = segment.create(&param_) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  // Blocks until the child has tried its create, so the ECF_MEM_EXISTS check below cannot run
  // before the segment exists.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  OSSHIPCMemory taken;
  EXPECT_EQ(taken.create(&param_), ECF_MEM_EXISTS);  // while the creator lives
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  OSSHIPCMemory fresh;
  // Once the creator is killed and reaped, create succeeds again.
  ASSERT_EQ(fresh.create(&param_), 0u);
  EXPECT_EQ(static_cast<char*>(fresh.m_pAddress)[0], 0);  // a new segment, not the dead one's
  fresh.detach();
  ::close(ready[0]);
  ::close(ready[1]);
}

// Only the version decides: null is a parameter error, an old version is a version error, and the
// current version succeeds whatever the other fields hold.
TEST_F(Segments, AuthorizeChecksOnlyTheVersion) {
  OSSHIPCMemory segment;
  EXPECT_EQ(segment.authorize(nullptr), ECF_INVALID_PARAMETER);
  OSSIPCSecurityParam security {20040701u, {0, 0}};
  EXPECT_EQ(segment.authorize(&security), ECF_INVALID_VERSION);
  security.version = OSS_VERSION_STAMP;
  EXPECT_EQ(segment.authorize(&security), 0u);
}

// ---------------------------------------------------------------------------------------------
// Private segments

TEST_F(Segments, APrivateSegmentIsReachedThroughAByteCopyInAnotherProcess) {
  OSSHIPCPrivateMemory mine;
  ASSERT_EQ(mine.create(&param_), 0u);
  // create writes the generated private name into param_.resID. SetUp's "/segments/test" name is
  // replaced by one starting "OSSEIPC0PRIVMEMPID".
  EXPECT_STREQ(mine.m_resID.name, param_.resID.name);
  EXPECT_EQ(std::string(mine.m_resID.name).rfind("OSSEIPC0PRIVMEMPID", 0), 0u) << mine.m_resID.name;
  std::strcpy(static_cast<char*>(mine.m_memory.m_pAddress), "private bytes");

  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  unsigned char bytes[sizeof(OSSHIPCPrivateMemory)];
  // The whole object is copied as raw bytes into the pipe before the child reads it. The child
  // rebuilds it with memcpy, so any handles or addresses in it are the parent's.
  std::memcpy(bytes, &mine, sizeof bytes);
  ASSERT_EQ(::write(channel[1], bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  EXPECT_EQ(InChild([&channel] {
              unsigned char received[sizeof(OSSHIPCPrivateMemory)];
              if (::read(channel[0], received, sizeof received) != static_cast<ssize_t>(sizeof received)) return 1;
              OSSHIPCPrivateMemory copy;
              std::memcpy(&copy, received, sizeof copy);
              // A received copy must pass remoteInitialization first, and is still unattached
              // afterwards. Only the later attach(nullptr) maps the named segment.
              if (copy.remoteInitialization() != 0 || copy.isAttached()) return 2;
              if (copy.attach(nullptr) != 0) return 3;
              const bool same = std::strcmp(static_cast<char*>(copy.m_memory.m_pAddress), "private bytes") == 0;
              return copy.detach() == 0 && same ? 0 : 4;
            }),
            0);
  // The child has detached by now, so the parent's destroy ends the last attachment.
  EXPECT_EQ(mine.destroy(), 0u);
  ::close(channel[0]);
  ::close(channel[1]);

  OSSHIPCPrivateMemory empty;
  // An object that never went through create has nothing to find.
  EXPECT_EQ(empty.remoteInitialization(), ECF_MEM_DOESNT_EXIST);
}

TEST_F(Segments, OneThreadGetsAHundredPrivateNamesAndNoMore) {
  // One object more than the name limit, so the last create can be refused.
  std::vector<OSSHIPCPrivateMemory> segments(OSS_IPC_PRIVATE_NAMES + 1);
  for (int i = 0; i < OSS_IPC_PRIVATE_NAMES; ++i) ASSERT_EQ(segments[i].create(&param_), 0u) << i;
  // Names are numbered from 0 in creation order, so the hundredth create gets 99.
  EXPECT_EQ(std::string(segments[99].m_resID.name).rfind("OSSEIPC99PRIVMEM", 0), 0u);
  EXPECT_EQ(segments[OSS_IPC_PRIVATE_NAMES].create(&param_), ECF_NO_RESOURCE);
  for (int i = 0; i < OSS_IPC_PRIVATE_NAMES; ++i) segments[i].destroy();
  // Destroying all of them returns their numbers, so a create succeeds again.
  EXPECT_EQ(segments[0].create(&param_), 0u);  // free again
  segments[0].destroy();
}

// ---------------------------------------------------------------------------------------------
// Ex segments

OSSIPCSecurityParam g_security {OSS_VERSION_STAMP, {0, 0}};

// Builds a valid request: 64 bytes, the given flags and the shared security parameter. Each
// refusal case then breaks one field.
OSSIPCMemoryExCreateParam ExCreate(const char* name, std::uint64_t flags) {
  OSSIPCMemoryExCreateParam p {};
  p.version = OSS_VERSION_STAMP;
  p.name = name;
  p.size = 64;
  p.flags = flags;
  p.security = &g_security;
  return p;
}

struct ExRefusal {
  const char* name;
  std::function<void(OSSIPCMemoryExCreateParam&)> change;
};

class ExCreateRefusals : public ::testing::TestWithParam<ExRefusal> {};

// 254 characters is one over what create accepts, as the 253-character name in ExSegments shows.
// It is kept at namespace scope so its c_str stays valid when the case runs.
const std::string k254(254, 'e');

TEST_P(ExCreateRefusals, AreInvalidParameters) {
  tarn::test::TempPlatformRoot root;
  OSSIPCMemoryExCreateParam p = ExCreate("segment", OSS_IPC_MEM_READWRITE);
  GetParam().change(p);
  OSSHIPCMemoryEx segment;
  OSSIPCMemoryExInfo info {OSS_VERSION_STAMP, nullptr};
  EXPECT_EQ(segment.create(&p, &info), ECF_INVALID_PARAMETER);
  // A refused create maps nothing.
  EXPECT_EQ(segment.m_pAddress, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExCreateRefusals,
    ::testing::Values(ExRefusal {"NullName", [](OSSIPCMemoryExCreateParam& p) { p.name = nullptr; }},
                      ExRefusal {"EmptyName", [](OSSIPCMemoryExCreateParam& p) { p.name = ""; }},
                      ExRefusal {"Backslash", [](OSSIPCMemoryExCreateParam& p) { p.name = "a\\b"; }},
                      ExRefusal {"Name254", [](OSSIPCMemoryExCreateParam& p) { p.name = k254.c_str(); }},
                      ExRefusal {"SizeZero", [](OSSIPCMemoryExCreateParam& p) { p.size = 0; }},
                      ExRefusal {"FlagsZero", [](OSSIPCMemoryExCreateParam& p) { p.flags = 0; }},
                      ExRefusal {"NoSecurity", [](OSSIPCMemoryExCreateParam& p) { p.security = nullptr; }}),
    [](const ::testing::TestParamInfo<ExRefusal>& info) { return std::string(info.param.name); });

TEST(ExSegments, ExclusiveRefusesATakenNameAndOtherwiseTheExistingSegmentIsMapped) {
  tarn::test::TempPlatformRoot root;
  const std::string longest(253, 'l');
  // Uses the longest accepted name, 253 characters.
  OSSIPCMemoryExCreateParam p = ExCreate(longest.c_str(), OSS_IPC_MEM_EXCLUSIVE | OSS_IPC_MEM_READWRITE);
  OSSHIPCMemoryEx first;
  OSSIPCMemoryExInfo info {OSS_VERSION_STAMP, nullptr};
  ASSERT_EQ(first.create(&p, &info), 0u);
  EXPECT_EQ(info.address, first.m_pAddress);
  EXPECT_EQ(first.m_size, 64u);
  // The 10-character "OSSEIPC120" plus 250 characters of the name makes 260.
  EXPECT_EQ(std::string(first.m_szName), "OSSEIPC120" + longest.substr(0, 250));  // bounded to 260
  std::strcpy(static_cast<char*>(info.address), "shared");
  // A second create on an object that is already mapped is refused as a sequence error.
  EXPECT_EQ(first.create(&p, &info), ECF_INVALID_INVOCATION_SEQUENCE);

  OSSHIPCMemoryEx exclusive;
  // With the exclusive flag, a taken name is refused and no mapping handle is kept.
  EXPECT_EQ(exclusive.create(&p, &info), ECF_EXISTS);
  EXPECT_EQ(exclusive.m_hMapping, tarn::platform::INVALID_HANDLE_VALUE);
  // Without the exclusive flag, create maps the existing segment, so the text written through
  // first is visible.
  p.flags = OSS_IPC_MEM_READWRITE;
  OSSHIPCMemoryEx shared;
  ASSERT_EQ(shared.create(&p, &info), 0u);
  EXPECT_STREQ(static_cast<char*>(info.address), "shared");

  // Attaches by the same name with read access only.
  OSSIPCMemoryExAttachParam a {};
  a.version = OSS_VERSION_STAMP;
  a.name = longest.c_str();
  a.flags = OSS_IPC_MEM_READ;
  OSSHIPCMemoryEx reader;
  ASSERT_EQ(reader.attach(&a, &info), 0u);
  EXPECT_STREQ(static_cast<char*>(info.address), "shared");
  EXPECT_EQ(reader.detach(), 0u);
  // Detach resets the handle, so the same object can attach again below.
  EXPECT_EQ(reader.m_hMapping, tarn::platform::INVALID_HANDLE_VALUE);
  // Both calls drop an attachment, and first's detach is the last one.
  EXPECT_EQ(shared.destroy(), 0u);
  EXPECT_EQ(first.detach(), 0u);
  EXPECT_EQ(reader.attach(&a, &info), ECF_FILE_DOESNT_EXIST);  // the last detach removed it
  EXPECT_EQ(reader.m_pAddress, nullptr);
}

}  // namespace
