// Security and user: the default and installed attributes, the token queries with their Linux
// meanings (as root, as an administrator by group, as a plain user; before and after Vista), the
// common application-data folder, the user's name and session.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "osse/diag/ecf.h"
#include "osse/diag/memory.h"
#include "osse/sys/latch.h"
#include "osse/sys/security.h"
#include "osse/sys/startup.h"
#include "platform/namedobject.h"
#include "test_root.h"

namespace tp = tarn::platform;

namespace {

// The default built here has a DACL marked present but null, which the test reads as letting
// everyone in and which ObjectPermissions turns into 0666; once a record is installed, init copies
// that record instead.
TEST(SecurityAttributes, TheDefaultLetsEveryoneInAndAnInstalledRecordIsCopied) {
  OSSSecurityDescriptor storage;
  OSSSecurityAttributes out {};
  ASSERT_EQ(ossInitSecurityAttributes(&storage, &out), 0u);
  EXPECT_EQ(out.nLength, sizeof(OSSSecurityAttributes));
  EXPECT_EQ(out.bInheritHandle, 1);
  ASSERT_EQ(out.lpSecurityDescriptor, &storage);
  EXPECT_EQ(storage.Revision, 1);
  // The flag is set while the Dacl pointer stays null: present but empty of entries is what grants
  // access to all.
  EXPECT_NE(storage.Control & tp::SE_DACL_PRESENT, 0);
  EXPECT_EQ(storage.Dacl, nullptr);
  EXPECT_EQ(tp::ObjectPermissions(&out), 0666u);

  OSSSecurityAttributes mine {};
  mine.bInheritHandle = 0;
  mine.lpSecurityDescriptor = nullptr;
  // Installing returns the record it was given and is global state, so the test removes it again
  // below to leave later tests with the default.
  EXPECT_EQ(ossSetSecurityAttributesForOSS(&mine), &mine);
  OSSSecurityAttributes copied {};
  ASSERT_EQ(ossInitSecurityAttributes(&storage, &copied), 0u);
  EXPECT_EQ(copied.bInheritHandle, 0);
  EXPECT_EQ(copied.lpSecurityDescriptor, nullptr);
  // A record without a descriptor maps to owner-only permissions, 0600, not the default's 0666.
  EXPECT_EQ(tp::ObjectPermissions(&copied), 0600u);
  // Passing null removes the installed record, so the next init builds the default again and
  // points back at storage.
  EXPECT_EQ(ossSetSecurityAttributesForOSS(nullptr), nullptr);
  ASSERT_EQ(ossInitSecurityAttributes(&storage, &copied), 0u);
  EXPECT_EQ(copied.lpSecurityDescriptor, &storage);
}

// ---------------------------------------------------------------------------------------------
// Token queries, asked of a child process that becomes the user of the case.

struct UserCase {
  const char* name;
  bool root;                // stays uid 0
  bool inSudo;              // a member of the group "sudo"
  bool admin;               // ossDoesProcessHaveLocalAdminSID
  std::uint32_t integrity;  // ossGetProcessIntegrityLevel
  bool filteredOnVista;     // ossIsProcessRunningWithFilteredToken on Vista (always false before)
};

class TokenQueries : public ::testing::TestWithParam<UserCase> {};

// The child becomes the user and then waits to be asked; the parent asks about the child's id.
TEST_P(TokenQueries, AnswerWithTheLinuxMeaningOfEachQuery) {
  const UserCase& c = GetParam();
  // Becoming another user takes setgroups and setuid, which only root may call.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become the users of the table";
  const group* sudo = ::getgrnam("sudo");
  if (c.inSudo && sudo == nullptr) GTEST_SKIP() << "no group named sudo";
  // ready tells the parent that the child has its new identity; done keeps the child alive, and
  // its pid valid, while the parent asks about it.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // With inSudo false, setgroups is given a count of 0 and clears all supplementary groups, so
    // the array's value is not read.
    gid_t groups[1] = {sudo != nullptr ? sudo->gr_gid : 0};
    // Groups must be set before the ids: after setuid the child is no longer root and could not
    // change them.
    if (::setgroups(c.inSudo ? 1 : 0, groups) != 0) ::_exit(1);
    // setgid comes before setuid for the same reason; a root case keeps uid 0 and only its groups
    // change.
    if (!c.root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const char byte = 'r';
    (void)!::write(ready[1], &byte, 1);
    char end;
    (void)!::read(done[0], &end, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has finished changing identity, so the queries see the final user.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto child = static_cast<std::uint32_t>(pid);

  // Starting from the opposite of the expected answer shows the call really wrote the flag.
  bool admin = !c.admin;
  EXPECT_EQ(ossDoesProcessHaveLocalAdminSID(child, &admin), 0u);
  EXPECT_EQ(admin, c.admin);
  std::uint32_t level = 0;
  EXPECT_EQ(ossGetProcessIntegrityLevel(child, &level), 0u);
  EXPECT_EQ(level, c.integrity);
  // The platform flag is a global; it is saved here and restored after the loop so other tests see
  // its first value.
  const std::uint8_t vista = g_bIsPlatformID_Vista;
  for (std::uint8_t isVista : {0, 1}) {
    g_bIsPlatformID_Vista = isVista;
    // Starting at true shows that the before-Vista branch clears the flag rather than leaving it.
    bool filtered = true;
    EXPECT_EQ(ossIsProcessRunningWithFilteredToken(child, &filtered), 0u);
    EXPECT_EQ(filtered, isVista && c.filteredOnVista) << "vista " << int(isVista);
  }
  g_bIsPlatformID_Vista = vista;

  (void)!::write(done[1], &byte, 1);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Users, TokenQueries,
    ::testing::Values(UserCase {"Root", true, false, true, OSS_INTEGRITY_HIGH, false},
                      UserCase {"SudoMember", false, true, true, OSS_INTEGRITY_MEDIUM, true},
                      UserCase {"PlainUser", false, false, false, OSS_INTEGRITY_MEDIUM, false}),
    [](const ::testing::TestParamInfo<UserCase>& info) { return std::string(info.param.name); });

// Before Vista the filtered-token query answers false with success without looking at the process;
// on Vista, and for the other two queries, a missing process fails.
TEST(TokenQueries, BeforeVistaNothingIsOpenedAndAMissingProcessFailsOnVista) {
  const std::uint32_t missing = 0x7FFFFFF0u;
  const std::uint8_t vista = g_bIsPlatformID_Vista;
  g_bIsPlatformID_Vista = 0;
  bool filtered = true;
  EXPECT_EQ(ossIsProcessRunningWithFilteredToken(missing, &filtered), 0u);
  EXPECT_FALSE(filtered);
  g_bIsPlatformID_Vista = 1;
  EXPECT_EQ(ossIsProcessRunningWithFilteredToken(missing, &filtered), ECF_INVALID_PARAMETER);
  g_bIsPlatformID_Vista = vista;
  bool admin = false;
  EXPECT_EQ(ossDoesProcessHaveLocalAdminSID(missing, &admin), ECF_INVALID_PARAMETER);
  std::uint32_t level = 0;
  EXPECT_EQ(ossGetProcessIntegrityLevel(missing, &level), ECF_INVALID_PARAMETER);
}

TEST(TokenInformation, HandsOutAHeapBufferOfTheRightSizeAndNothingOnFailure) {
  tp::HANDLE token = nullptr;
  ASSERT_TRUE(tp::OpenProcessToken(static_cast<tp::DWORD>(::getpid()), tp::TOKEN_QUERY, &token));
  void* buffer = nullptr;
  std::uint32_t length = 0;
  // The call allocates the buffer and reports its size; a session id takes 4 bytes.
  ASSERT_EQ(ossGetTokenInformation(token, tp::TokenSessionId, &buffer, &length), 0u);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(length, 4u);
  std::uint32_t session = 0;
  std::memcpy(&session, buffer, 4);
  EXPECT_EQ(session, static_cast<std::uint32_t>(::getsid(0)));
  // The buffer comes from the library's allocator, so it is released through _ossMemFree.
  EXPECT_EQ(_ossMemFree(&buffer, nullptr, 0, __FILE__, __LINE__), 0u);
  tp::CloseHandle(token);
  // buffer is preset to a non-null value to show that a failing call, here on the closed token,
  // resets it to null.
  buffer = &length;
  EXPECT_EQ(ossGetTokenInformation(token, tp::TokenSessionId, &buffer, &length), ECF_INVALID_PARAMETER);  // 6
  EXPECT_EQ(buffer, nullptr);
}

// ---------------------------------------------------------------------------------------------

TEST(CommonAppData, IsProgramDataUnderThePlatformRootAndNeedsRoomForTheTerminator) {
  tarn::test::TempPlatformRoot root;
  const std::string expected = root.path() + "/ProgramData";
  char buffer[300];
  ASSERT_EQ(ossGetCommonAppDataPath(buffer, sizeof buffer), 0u);
  EXPECT_EQ(std::string(buffer), expected);
  // The size without the terminator is refused and one more is accepted: a 20-character path fails
  // with 20 and succeeds with 21.
  const auto exact = static_cast<std::uint32_t>(expected.size());
  EXPECT_EQ(ossGetCommonAppDataPath(buffer, exact), ECF_BUFFER_TOO_SMALL);
  EXPECT_EQ(ossGetCommonAppDataPath(buffer, exact + 1), 0u);
}

struct UserInfoCase {
  const char* name;
  std::uint32_t (*function)(const OSSUserInfoParam*, char*);
};

class UserInfo : public ::testing::TestWithParam<UserInfoCase> {};

// Both functions refuse a null parameter record, and refuse a record with an older version stamp
// by its own error.
TEST_P(UserInfo, AppliesTheVersionRule) {
  char buffer[64];
  EXPECT_EQ(GetParam().function(nullptr, buffer), ECF_INVALID_PARAMETER);
  const OSSUserInfoParam old {20040701u, sizeof buffer};
  EXPECT_EQ(GetParam().function(&old, buffer), ECF_INVALID_VERSION);
}

INSTANTIATE_TEST_SUITE_P(Functions, UserInfo,
                         ::testing::Values(UserInfoCase {"Name", ossGetCurrentUserName},
                                           UserInfoCase {"Display", ossGetCurrentUserDisplay}),
                         [](const ::testing::TestParamInfo<UserInfoCase>& info) { return std::string(info.param.name); });

TEST(UserInfo, TheNameIsTheEffectiveUsersAndIsRefusedWhenItDoesNotFit) {
  char buffer[64] = {};
  const OSSUserInfoParam param {OSS_VERSION_STAMP, sizeof buffer};
  ASSERT_EQ(ossGetCurrentUserName(&param, buffer), 0u);
  // Only as root is the exact name checked; otherwise the test asks just for a non-empty name.
  EXPECT_EQ(std::string(buffer), ::geteuid() == 0 ? std::string("root") : std::string(buffer));
  EXPECT_GT(std::strlen(buffer), 0u);
  // A size equal to the name's length leaves no room for the terminator, so the call refuses it.
  const OSSUserInfoParam small {OSS_VERSION_STAMP, static_cast<std::uint32_t>(std::strlen(buffer))};
  EXPECT_EQ(ossGetCurrentUserName(&small, buffer), ECF_BUFFER_TOO_SMALL);
}

TEST(UserInfo, TheDisplayIsTheKernelsSessionIdOfThisProcess) {
  int status = 0;
  // The work runs in a child so that setsid leaves the test's own session alone; exit code 1, 2 or
  // 3 tells which step failed.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A new session: its id is this process's id, whatever the session of the test.
    if (::setsid() < 0) ::_exit(1);
    char buffer[32] = {};
    const OSSUserInfoParam param {OSS_VERSION_STAMP, sizeof buffer};
    if (ossGetCurrentUserDisplay(&param, buffer) != 0) ::_exit(2);
    ::_exit(std::string(buffer) == std::to_string(::getpid()) ? 0 : 3);
  }
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
