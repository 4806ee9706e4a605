// System error handling: the mapping table with its levels, the symbolic names, the handler's log
// record, and the error analysis (target file information, path walk, allocation failure).
#include "osse/diag/syserror.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "osse/diag/ecf.h"
#include "log_file.h"
#include "osse/diag/log.h"
#include "osse/sys/sysinfo.h"
#include "test_root.h"

namespace {

// One row of the mapping table. For a given system function and raw error, it holds the mapped
// code, the level the mapping reports and the symbolic name. The same raw error can map
// differently by function: 183 gives ECF_MEM_EXISTS, ECF_SEM_EXISTS or ECF_FILE_EXISTS, and 2
// gives ECF_UNKNOWN for access but ECF_FILE_DOESNT_EXIST for _stat.
struct MapCase {
  std::uint32_t sysId;
  std::uint32_t error;
  std::uint32_t code;
  std::uint32_t level;
  const char* name;  // ossErrorNameMapSystem, or null
};

// Every row of the table, the special functions first; the level column is 3 for the codes that
// point at the machine rather than the request.
const MapCase kMapCases[] = {
    {ECF_FN_access, 13, ECF_ACCESS_DENIED, 5, "EACCES"},
    {ECF_FN_access, 22, ECF_INVALID_PARAMETER, 5, "EINVAL"},
    {ECF_FN_access, 3, ECF_FILE_DOESNT_EXIST, 5, nullptr},
    {ECF_FN_access, 2, ECF_UNKNOWN, 3, nullptr},
    {ECF_FN_access, 0, ECF_UNKNOWN, 3, nullptr},
    {ECF_FN__stat, 2, ECF_FILE_DOESNT_EXIST, 5, "ENOENT"},
    {ECF_FN__stat, 22, ECF_FILE_DOESNT_EXIST, 5, nullptr},
    {ECF_FN__stat, 13, ECF_UNKNOWN, 3, nullptr},
    {ECF_FN_TlsGetValue, 0, ECF_INVALID_INVOCATION_SEQUENCE, 5, "NO_ERROR"},
    {ECF_FN_TlsGetValue, 5, ECF_ACCESS_DENIED, 5, "ERROR_ACCESS_DENIED"},
    {ECF_FN_CreateFileA, 0, ECF_UNKNOWN, 3, nullptr},
    {ECF_FN_CreateFileA, 2, ECF_FILE_DOESNT_EXIST, 5, "ERROR_FILE_NOT_FOUND"},
    {ECF_FN_CreateFileA, 126, ECF_FILE_DOESNT_EXIST, 5, "ERROR_MOD_NOT_FOUND"},
    {ECF_FN_CreateFileA, 3, ECF_FILE_PATH_DOESNT_EXIST, 5, "ERROR_PATH_NOT_FOUND"},
    {ECF_FN_CreateFileA, 1005, ECF_FILE_PATH_DOESNT_EXIST, 5, "ERROR_UNRECOGNIZED_VOLUME"},
    {ECF_FN_CreateFileA, 5, ECF_ACCESS_DENIED, 5, "ERROR_ACCESS_DENIED"},
    {ECF_FN_CreateFileA, 6, ECF_INVALID_PARAMETER, 5, "ERROR_INVALID_FLAGS"},
    {ECF_FN_CreateFileA, 87, ECF_INVALID_PARAMETER, 5, "ERROR_INVALID_FLAGS"},
    {ECF_FN_CreateFileA, 1004, ECF_INVALID_PARAMETER, 5, "ERROR_INVALID_FLAGS"},
    {ECF_FN_CreateFileA, 8, ECF_NO_MEMORY, 3, "ERROR_OUTOFMEMORY"},
    {ECF_FN_CreateFileA, 14, ECF_NO_MEMORY, 3, "ERROR_OUTOFMEMORY"},
    {ECF_FN_CreateFileA, 1455, ECF_NO_MEMORY, 3, nullptr},
    {ECF_FN_CreateFileA, 18, ECF_FILE_PROCESS_MAX, 3, "ERROR_NO_MORE_FILES"},
    {ECF_FN_CreateFileA, 21, ECF_FILE_DEVICE_UNAVAILABLE, 3, "ERROR_NOT_READY"},
    {ECF_FN_CreateFileA, 32, ECF_FILE_SHARE, 3, "ERROR_SHARING_VIOLATION"},
    {ECF_FN_LockFileEx, 33, ECF_FILE_LOCK, 5, "ERROR_LOCK_VIOLATION"},
    {ECF_FN_ReadFile, 38, ECF_FILE_EOF, 5, "ERROR_HANDLE_EOF"},
    {ECF_FN_CreateFileA, 80, ECF_FILE_EXISTS, 5, "ERROR_FILE_EXISTS"},
    {ECF_FN_CreateFileA, 86, ECF_SEC_INVALID_PASSWORD, 5, nullptr},
    {ECF_FN_WriteFile, 112, ECF_FILE_NO_SPACE, 5, "ERROR_DISK_FULL"},
    {ECF_FN_CreateFileA, 122, ECF_BUFFER_TOO_SMALL, 5, "ERROR_INSUFFICIENT_BUFFER"},
    {ECF_FN_CreateFileA, 234, ECF_BUFFER_TOO_SMALL, 5, "ERROR_MORE_DATA"},
    {ECF_FN_CreateFileA, 123, ECF_FILE_INVALID_NAME, 5, "ERROR_INVALID_NAME"},
    {ECF_FN_GetProcAddress, 127, ECF_LIB_FUNC_NOT_FOUND, 5, "ERROR_PROC_NOT_FOUND"},
    {ECF_FN_RemoveDirectoryA, 145, ECF_FILE_DIR_NOT_EMPTY, 5, "ERROR_DIR_NOT_EMPTY"},
    {ECF_FN_CreateFileMapping, 183, ECF_MEM_EXISTS, 5, "ERROR_ALREADY_EXISTS"},
    {ECF_FN_CreateSemaphore, 183, ECF_SEM_EXISTS, 5, "ERROR_ALREADY_EXISTS"},
    {ECF_FN_CreateDirectoryA, 183, ECF_FILE_EXISTS, 5, "ERROR_ALREADY_EXISTS"},
    {ECF_FN_CreateFileA, 206, ECF_FILE_NAME_TOO_LONG, 5, "ERROR_FILENAME_EXCED_RANGE"},
    {ECF_FN_CreateFileA, 240, ECF_SESSION_CANCELED, 5, "ERROR_VC_DISCONNECTED"},
    {ECF_FN_CreateFileA, 267, ECF_FILE_NOT_A_DIRECTORY, 5, "ERROR_DIRECTORY"},
    {ECF_FN_MapViewOfFileEx, 487, ECF_INVALID_ADDRESS, 5, "ERROR_INVALID_ADDRESS"},
    {ECF_FN_MapViewOfFileEx, 1132, ECF_INVALID_ADDRESS, 5, nullptr},
    {ECF_FN_CreateFileA, 1113, ECF_NO_UNICODE_TRANSLATION, 5, "ERROR_NO_UNICODE_TRANSLATION"},
    {ECF_FN_CreateFileA, 4, ECF_UNKNOWN, 3, nullptr},
    {ECF_FN_CreateFileA, 158, ECF_UNKNOWN, 3, nullptr},
    {ECF_FN_CreateFileA, 0xFFFFFFFFu, ECF_UNKNOWN, 3, nullptr},
};

// Each row of kMapCases becomes one test instance, so a failure names the exact row.
class MapTest : public ::testing::TestWithParam<MapCase> {};

// Example row {ECF_FN_CreateFileA, 32}: the row expects ECF_FILE_SHARE, level 3 and the name
// "ERROR_SHARING_VIOLATION", all three checked below.
TEST_P(MapTest, CodeLevelAndName) {
  const MapCase& c = GetParam();
  std::uint32_t level = 0;
  // The caller id and probe stay fixed, so the expected code and level depend only on the row's
  // function and error.
  EXPECT_EQ(ossErrorMapSystem(ECF_FN_ossLog, 10, c.sysId, c.error, &level), c.code);
  EXPECT_EQ(level, c.level);
  // A null level pointer must still give the same code, so callers that don't want the level can
  // pass null.
  EXPECT_EQ(ossErrorMapSystem(ECF_FN_ossLog, 10, c.sysId, c.error, nullptr), c.code);  // level optional
  const char* name = ossErrorNameMapSystem(c.sysId, c.error);
  // A null name in the row means the table has no name for this pair. On failure, the unexpected
  // string is streamed out.
  if (c.name == nullptr) {
    EXPECT_EQ(name, nullptr) << name;
  } else {
    // Asserting non-null first keeps EXPECT_STREQ from ever comparing against null.
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name);
  }
}

// Names are the function id in eight hex digits plus the error in decimal, such as
// "..._err4294967295" for the 0xFFFFFFFF row. Two rows with the same pair would give duplicate
// names, which gtest rejects. The longest name is 24 characters, well inside the 64-byte buffer.
INSTANTIATE_TEST_SUITE_P(Table, MapTest, ::testing::ValuesIn(kMapCases), [](const auto& info) {
  char name[64];
  std::snprintf(name, sizeof name, "fn%08X_err%u", info.param.sysId, info.param.error);
  return std::string(name);
});

// The default facility writes to a file of a temporary directory; each test reads back what the
// handler wrote.
class HandlerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh log path under its own temporary root. The facility must open with
  // status 0, or the test stops before calling the handler.
  void SetUp() override {
    logPath_ = root_.path() + "/diag.log";
    ASSERT_EQ(tarn::test::OpenDefaultLogFile(logPath_, "syserror", 0600), 0u);
  }
  // Closing the default facility after each test lets the next SetUp reopen it at that test's new
  // path.
  void TearDown() override { ossLogFacClose(nullptr); }

  // The file is read in binary mode, so the handler's "\r\n" endings reach the string unchanged
  // and the searches can match them exactly.
  std::string logText() const {
    std::ifstream in(logPath_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The search restarts one character past each hit, so overlapping hits also count. The tests
  // count "PID     : " headers to learn how many records were written.
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // This member is declared before logPath_, and SetUp builds the log path from it.
  tarn::test::TempPlatformRoot root_;
  std::string logPath_;
};

// Only the file-name bit is set, so the handler sees a detail naming a target and nothing else.
// The pointer is stored as given, so the string must outlive the handler call.
OSSErrorDetail NameDetail(const char* name) {
  OSSErrorDetail detail = {};
  detail.version = OSS_VERSION_STAMP;
  detail.validMask = OSS_ERROR_DETAIL_FILE_NAME;
  detail.fileName = name;
  return detail;
}

// Text the handler adds as an extra item when a detail is passed, pointing the reader to the
// analysis record that follows.
const char kAnalysisHint[] = "Search for ossError*Analysis probe point after this log entry";

// With no detail and no items, exactly one record is written, and CreateFileA error 2 maps to
// ECF_FILE_DOESNT_EXIST.
TEST_F(HandlerTest, RecordWithoutDetailOrItems) {
  EXPECT_EQ(ossSystemErrorHandler(ECF_FN_OSSHFile_open, ECF_FN_CreateFileA, 2, 70, 1, 0, nullptr, 0),
            ECF_FILE_DOESNT_EXIST);
  const std::string log = logText();
  EXPECT_EQ(count(log, "PID     : "), 1u) << log;
  // The caller's level 1 is below the mapped 5, so it stays.
  EXPECT_NE(log.find("LEVEL: Severe (OS)\r\n"), std::string::npos) << log;
  // The FUNCTION line names the caller's function and the probe value passed, 70 here.
  EXPECT_NE(log.find("FUNCTION: OSS, OSSE, OSSHFile::open, probe:70\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("MESSAGE : ECF=0x9000001A "), std::string::npos) << log;
  // "CreateFileA" is 11 characters followed by 22 spaces, so the OSERR column starts at a fixed
  // offset. The column shows the table's name, then the raw number in brackets.
  EXPECT_NE(log.find("CALLED  : OS, -, CreateFileA" + std::string(22, ' ') + "OSERR: ERROR_FILE_NOT_FOUND (2)\r\n"),
            std::string::npos)
      << log;
  // With no items there is no DATA section at all.
  EXPECT_EQ(log.find("DATA #"), std::string::npos) << log;
}

// Error 4 has no name in the table, so the OSERR column shows only the number, and the mapped code
// is ECF_UNKNOWN.
TEST_F(HandlerTest, ErrorWithoutNamePrintsTheNumber) {
  EXPECT_EQ(ossSystemErrorHandler(ECF_FN_OSSHFile_open, ECF_FN_CreateFileA, 4, 70, 3, 0, nullptr, 0), ECF_UNKNOWN);
  EXPECT_NE(logText().find("OSERR: 4\r\n"), std::string::npos) << logText();
}

// Worked cases: error 2 maps at 5, so caller 4 prints Warning and caller 5 prints Info. Error 32
// maps at 3, so caller 4 gives 3, which prints Error, and caller 1 prints Severe. Caller 6 prints
// Event even though 6 is above 3, so that level is never lowered.
TEST_F(HandlerTest, LevelIsTheLowerOfCallerAndMappingUnlessEvent) {
  struct Case {
    std::uint32_t error;  // of CreateFileA: 2 maps at level 5, 32 at level 3
    std::uint32_t callerLevel;
    const char* printed;
  };
  const Case cases[] = {{2, 4, "Warning"}, {2, 5, "Info"}, {32, 4, "Error"}, {32, 1, "Severe"}, {32, 6, "Event"}};
  for (const Case& c : cases) {
    // Removing the log before each call means the read-back holds only this case's record.
    std::filesystem::remove(logPath_);
    ossSystemErrorHandler(ECF_FN_OSSHFile_open, ECF_FN_CreateFileA, c.error, 10, c.callerLevel, 0, nullptr, 0);
    EXPECT_NE(logText().find(std::string("LEVEL: ") + c.printed + " (OS)"), std::string::npos)
        << c.error << " " << c.callerLevel << "\n" << logText();
  }
}

// Without a detail, the caller's items are wrapped into a single outer item, and neither the hint
// nor an analysis record appears.
TEST_F(HandlerTest, ItemsWithoutDetailAreNestedWithoutHint) {
  const std::uint32_t mode = 7;
  const char name[] = "target-name";
  // Each item is passed as a pointer, size and type after the item count 2. sizeof name is 12
  // because it counts the terminator, hence "12 bytes" below.
  ossSystemErrorHandler(ECF_FN_OSSHFile_open, ECF_FN_CreateFileA, 5, 20, 1, 0, nullptr, 2, name,
                        static_cast<std::uint32_t>(sizeof name), OSS_LOG_TYPE_STRING, &mode, 4u,
                        OSS_LOG_TYPE_UNSIGNED);
  const std::string log = logText();
  // One outer item holding the caller's two.
  EXPECT_NE(log.find("DATA #1 : DATA #1 : String, 12 bytes\r\ntarget-name\r\nDATA #2 : Uint32, 4 bytes\r\n7\r\n"),
            std::string::npos)
      << log;
  // A second outer item would show up as "DATA #2 : DATA", so this check confirms there is exactly
  // one wrapper.
  EXPECT_EQ(log.find("DATA #2 : DATA"), std::string::npos) << log;
  EXPECT_EQ(log.find(kAnalysisHint), std::string::npos) << log;
  EXPECT_EQ(log.find("ossErrorIOAnalysis"), std::string::npos) << log;
}

// With a detail, the hint becomes the second outer item and a second record, from
// ossErrorIOAnalysis, follows the first.
TEST_F(HandlerTest, ItemsWithDetailCarryTheHintAndTheAnalysisFollows) {
  const std::string missing = root_.path() + "/gone";
  const OSSErrorDetail detail = NameDetail(missing.c_str());
  const std::uint32_t mode = 7;
  EXPECT_EQ(ossSystemErrorHandler(ECF_FN_OSSHFile_open, ECF_FN_stat, 13, 20, 1, 0, &detail, 1, &mode, 4u,
                                  OSS_LOG_TYPE_UNSIGNED),
            ECF_UNKNOWN);  // errno 13 is no Windows error the table knows
  const std::string log = logText();
  // The caller's item nested as the first, the hint as the second item.
  EXPECT_NE(log.find("DATA #1 : DATA #1 : Uint32, 4 bytes\r\n7\r\nDATA #2 : String, "), std::string::npos) << log;
  // The hint's text goes on past the constant, with a bare "\n" inside it and "\r\n" only at the
  // end.
  const std::size_t hint = log.find(std::string(kAnalysisHint) + " for further\nself-diagnosis of this problem.\r\n");
  EXPECT_NE(hint, std::string::npos) << log;
  const std::size_t analysis = log.find("FUNCTION: OSS, OSSE, ossErrorIOAnalysis, probe:100\r\n");
  ASSERT_NE(analysis, std::string::npos) << log;
  // The hint must come before the analysis record, since it points forward to it.
  EXPECT_LT(hint, analysis);
  // Two headers: the handler's own record plus the analysis record.
  EXPECT_EQ(count(log, "PID     : "), 2u);
}

// With OSS_ERROR_HANDLER_NO_LOG the mapped code is still returned, for both a detailed call and a
// plain one.
TEST_F(HandlerTest, NoLogFlagWritesNothing) {
  const OSSErrorDetail detail = NameDetail("/no/such/dir/file");
  const std::uint32_t mode = 1;
  EXPECT_EQ(ossSystemErrorHandler(ECF_FN_OSSHFile_open, ECF_FN_stat, 13, 20, 1, OSS_ERROR_HANDLER_NO_LOG, &detail, 1,
                                  &mode, 4u, OSS_LOG_TYPE_UNSIGNED),
            ECF_UNKNOWN);
  EXPECT_EQ(ossSystemErrorHandler(ECF_FN_OSSHFile_open, ECF_FN_CreateFileMapping, 183, 20, 1,
                                  OSS_ERROR_HANDLER_NO_LOG, nullptr, 0),
            ECF_MEM_EXISTS);
  // This only proves nothing was written because the log file does not exist until the first
  // write.
  EXPECT_FALSE(std::filesystem::exists(logPath_));
}

// With OSS_ERROR_HANDLER_NO_ANALYSIS only the main record is written. Searching for "Analysis"
// also rules out the hint, whose text contains "ossError*Analysis".
TEST_F(HandlerTest, NoAnalysisFlagKeepsTheRecordAlone) {
  const OSSErrorDetail detail = NameDetail("/no/such/dir/file");
  ossSystemErrorHandler(ECF_FN_OSSHFile_open, ECF_FN_stat, 13, 20, 1, OSS_ERROR_HANDLER_NO_ANALYSIS, &detail, 0);
  const std::string log = logText();
  EXPECT_EQ(count(log, "PID     : "), 1u) << log;
  EXPECT_EQ(log.find("Analysis"), std::string::npos) << log;
}

// A file deep in a tree whose fourth directory is missing: the walk lists the directories down to
// the last one that exists, then says it cannot go further.
TEST_F(HandlerTest, PathWalkStopsAtTheFirstInaccessibleDirectory) {
  // Only "one/two" is created, so "three", "four" and the file do not exist.
  const std::string base = root_.path() + "/walk";
  // Setting "one" to 0750 makes its permission digits known. "two" keeps the umask's mode, so only
  // its name is checked.
  std::filesystem::create_directories(base + "/one/two");
  ::chmod((base + "/one").c_str(), 0750);
  const std::string target = base + "/one/two/three/four/file.dat";
  const OSSErrorDetail detail = NameDetail(target.c_str());
  // An open call failing with errno 13 calls for two analyses: user info and the path walk.
  ossSystemErrorHandler(ECF_FN_OSSHFile_open, ECF_FN_open, 13, 30, 1, 0, &detail, 0);
  const std::string log = logText();
  const std::size_t record = log.find("FUNCTION: OSS, OSSE, ossErrorIOAnalysis, probe:100\r\n");
  ASSERT_NE(record, std::string::npos) << log;
  const std::string analysis = log.substr(record);
  EXPECT_NE(analysis.find("CALLED  : OS, -, open"), std::string::npos) << analysis;
  EXPECT_NE(analysis.find("A total of 2 analysis will be performed :\n - User info\n - Path access permission\n"
                          "\n Target file = " + target + "\n"),
            std::string::npos)
      << analysis;
  EXPECT_NE(analysis.find("Real / Effective user ID = "), std::string::npos) << analysis;
  EXPECT_NE(analysis.find("Information of each subdirectory leading up to the first inaccessible one is shown in "
                          "the format below :\n   <UID>:<GID>:<permissions> (subdirectories)\n\n"),
            std::string::npos);
  // The expectation takes for granted that the created directories carry the test process's user
  // and group ids.
  const std::string uidGid = std::to_string(::getuid()) + ":" + std::to_string(::getgid()) + ":";
  // Directories are listed with a trailing slash and their permissions in octal, as in "750
  // (one/)".
  EXPECT_NE(analysis.find("   " + uidGid + "750 (one/)\n"), std::string::npos) << analysis;
  EXPECT_NE(analysis.find(" (two/)\n\n Cannot descend any further than the above subdirectory."), std::string::npos)
      << analysis;
  // The walk never lists the missing "three" or the target file.
  EXPECT_EQ(analysis.find("(three"), std::string::npos) << analysis;
  EXPECT_EQ(analysis.find("(file.dat"), std::string::npos) << analysis;
}

// The target exists, so the walk should reach it without stopping.
TEST_F(HandlerTest, PathWalkReachesAnExistingTarget) {
  const std::string target = root_.path() + "/here.dat";
  std::ofstream(target) << "x";
  ::chmod(target.c_str(), 0640);
  // The handler drops the trailing "/", so the last element prints as "here.dat" rather than as a
  // directory.
  const std::string withSeparator = target + "/";  // a trailing separator is dropped
  const OSSErrorDetail detail = NameDetail(withSeparator.c_str());
  // _stat failing with errno 20 adds "Target file info" to the two analyses seen above.
  ossSystemErrorHandler(ECF_FN_OSSHFile_open, ECF_FN_stat, 20, 30, 1, 0, &detail, 0);
  const std::string log = logText();
  // errno 20 on a path call adds the target file information to user info and the walk.
  EXPECT_NE(log.find("A total of 3 analysis will be performed :\n - User info\n - Target file info\n"
                     " - Path access permission\n"),
            std::string::npos)
      << log;
  // The file itself is listed with its 640 mode.
  EXPECT_NE(log.find(":640 (here.dat)\n"), std::string::npos) << log;
  // No stop line, since the walk got all the way to the target.
  EXPECT_EQ(log.find("Cannot descend"), std::string::npos) << log;
}

// With a handle target and the detail32 value, read errno 5 calls for user info, target file info
// and the I/O attempt. The heading shows the handle number instead of a file name.
TEST_F(HandlerTest, HandleTargetAndTransferAnalysis) {
  OSSErrorDetail detail = {};
  detail.version = OSS_VERSION_STAMP;
  detail.validMask = OSS_ERROR_DETAIL_FILE_HANDLE | OSS_ERROR_DETAIL_32;
  detail.fileHandle = 17;
  detail.detail32 = 4096;
  ossSystemErrorHandler(ECF_FN_OSSHFile_read, ECF_FN_read, 5, 20, 1, 0, &detail, 0);
  const std::string log = logText();
  EXPECT_NE(log.find("A total of 3 analysis will be performed :\n - User info\n - Target file info\n"
                     " - I/O attempt\n\n Target file handle = 17\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("I/O attempt not implemented yet.\n"), std::string::npos) << log;
}

// "Target file info" (analysis bit 0x08) is followed by the target's file information text when
// the query answers for the target (by name, else by handle), and by nothing when it does not;
// the text comes after the user info and before the I/O attempt and the path walk.
TEST_F(HandlerTest, TargetFileInfoCarriesTheFileInformationText) {
  // A 5-byte regular file, so the file text can state "Size = 5".
  const std::string present = root_.path() + "/target.dat";
  std::ofstream(present) << "12345";
  ::chmod(present.c_str(), 0640);
  // The file is opened only to get a handle to it for the by-handle case.
  const int openHandle = ::open(present.c_str(), O_RDONLY);
  ASSERT_GE(openHandle, 0);
  // dup then close yields a descriptor number that is not open when the case runs.
  const int closedHandle = ::dup(openHandle);
  ::close(closedHandle);
  const std::string missing = root_.path() + "/missing/target.dat";
  // The UID line appears right after the file text only when the target is given by name, as the
  // by-name case expects.
  const std::string owner = "  UID                = " + std::to_string(::getuid()) + "\n";

  struct Case {
    const char* what;
    const char* name;  // the target by name, else
    int handle;        // by handle
    std::uint32_t sysId, error;
    std::vector<std::string> inOrder;  // texts of the record, in this order; empty: no file text
  };
  const std::string fileText = "Target File Information :\n  Size               = 5\n  Link               = No\n"
                               "  Reference path     = N/A\n  Type               = 0x8000\n"
                               "  Permissions        = rw-------\n";
  // Cases: an existing name and an open handle both get the file text. A name under a missing
  // directory and a closed handle both get only the heading line.
  const Case cases[] = {
      {"by name", present.c_str(), -1, ECF_FN_stat, 20,
       {" - Target file info\n", "Real / Effective user ID", fileText + owner, "Information of each subdirectory"}},
      {"by handle", nullptr, openHandle, ECF_FN_read, 5,
       {" - Target file info\n", "Real / Effective user ID", fileText, "I/O attempt not implemented yet."}},
      {"missing name", missing.c_str(), -1, ECF_FN_stat, 20, {}},
      {"closed handle", nullptr, closedHandle, ECF_FN_read, 5, {}},
  };
  // Each case clears the log so its record is the only one read back.
  for (const Case& c : cases) {
    std::filesystem::remove(logPath_);
    OSSErrorDetail detail = {};
    detail.version = OSS_VERSION_STAMP;
    if (c.name != nullptr) {
      detail.validMask = OSS_ERROR_DETAIL_FILE_NAME;
      detail.fileName = c.name;
    } else {
      detail.validMask = OSS_ERROR_DETAIL_FILE_HANDLE;
      detail.fileHandle = static_cast<std::uint32_t>(c.handle);
    }
    ossSystemErrorHandler(ECF_FN_OSSHFile_open, c.sysId, c.error, 30, 1, 0, &detail, 0);
    const std::string log = logText();
    const std::size_t record = log.find("FUNCTION: OSS, OSSE, ossErrorIOAnalysis, probe:100\r\n");
    ASSERT_NE(record, std::string::npos) << c.what << "\n" << log;
    const std::string analysis = log.substr(record);
    // The "Target file info" heading appears whether or not the file query gets an answer.
    EXPECT_NE(analysis.find(" - Target file info\n"), std::string::npos) << c.what << "\n" << analysis;
    // An empty order list means the query failed, so no file text may appear.
    if (c.inOrder.empty()) {
      EXPECT_EQ(analysis.find("Target File Information"), std::string::npos) << c.what << "\n" << analysis;
      continue;
    }
    // Each text is searched from the end of the last match, which enforces their order. A miss
    // leaves the position unchanged, so the later texts are still checked.
    std::size_t at = 0;
    for (const std::string& text : c.inOrder) {
      const std::size_t found = analysis.find(text, at);
      EXPECT_NE(found, std::string::npos) << c.what << ": " << text << "\n" << analysis;
      if (found != std::string::npos) at = found + text.size();
    }
    // The file text must appear exactly once, not repeated in another section.
    EXPECT_EQ(count(analysis, "Target File Information"), 1u) << c.what << "\n" << analysis;
  }
  ::close(openHandle);
}

// /tmp exists, and CreateFileA error 2 calls for nothing to analyse, so no second record is
// written.
TEST_F(HandlerTest, AnalysisWithNothingToFindWritesNoRecord) {
  const OSSErrorDetail detail = NameDetail("/tmp");
  ossSystemErrorHandler(ECF_FN_OSSHFile_open, ECF_FN_CreateFileA, 2, 30, 1, 0, &detail, 0);
  const std::string log = logText();
  EXPECT_EQ(count(log, "PID     : "), 1u) << log;
}

// The memory texts of an allocation failure are the system-information texts of the moment; the
// "Attempt to allocate" line follows them when the request exceeds the free memory, figured in
// 64 bits (in 32 bits, 3000 megabytes free would wrap negative and hide the line, 5000 would wrap
// to 904 and show a false one).
TEST_F(HandlerTest, FailedAllocationAnalysis) {
  // Worked cases: MemAvailable 1048576 kB is 1073741824 bytes, below the 2^31 requested, so the
  // line appears. 3072000 kB is 3145728000 bytes, below 4000000000. 5120000 kB is 5242880000
  // bytes, above 1e9, so there is no line.
  struct Case {
    const char* what;
    const char* memAvailableKb;  // a /proc/meminfo stand-in with this MemAvailable; null: the kernel's
    std::uint32_t requested;
    const char* attempt;  // the line expected, or null for none
  };
  const Case cases[] = {
      {"the kernel's figures", nullptr, 1u << 20, nullptr},
      {"more than is free", "1048576", 1u << 31,
       "Attempt to allocate 2147483648 bytes when only 1073741824 bytes is available."},
      {"past 2 GB free", "3072000", 4000000000u,
       "Attempt to allocate 4000000000 bytes when only 3145728000 bytes is available."},
      {"past 4 GB free", "5120000", 1000000000u, nullptr},
      {"less than is free", "1048576", 1u << 20, nullptr},
  };
  // The RAM total is expected from sysinfo even when a meminfo file is supplied. MemTotal in that
  // file never enters the expected text.
  struct sysinfo kernel {};
  ASSERT_EQ(::sysinfo(&kernel), 0);
  const std::string total =
      "  Total       = " + std::to_string((std::uint64_t{kernel.totalram} * kernel.mem_unit + 0xFFFFF) >> 20) + "\n";
  for (const Case& c : cases) {
    std::filesystem::remove(logPath_);
    const std::string memInfo = root_.path() + "/meminfo";
    OSSSysInfoSources sources;
    // Without a figure in the case, sources stays default-built and the system info reads the
    // kernel's own files.
    if (c.memAvailableKb != nullptr) {
      std::ofstream(memInfo) << "MemTotal: 8388608 kB\nMemAvailable: " << c.memAvailableKb << " kB\n";
      sources.memInfo = memInfo.c_str();
    }
    // Sources are set just before the call and reset right after, before any ASSERT, so an early
    // return cannot leave later tests reading this file.
    ossSysInfoSetSources(&sources);
    OSSErrorDetail detail = {};
    detail.version = OSS_VERSION_STAMP;
    detail.validMask = OSS_ERROR_DETAIL_REQUESTED_SIZE;
    detail.requestedSize = c.requested;
    // malloc errno 12 has no row in the table, so the returned code is ECF_UNKNOWN.
    EXPECT_EQ(ossSystemErrorHandler(ECF_FN__ossMemAlloc, ECF_FN_malloc, 12, 10, 1, 0, &detail, 0), ECF_UNKNOWN);
    ossSysInfoSetSources(nullptr);
    const std::string log = logText();
    const std::size_t record = log.find("FUNCTION: OSS, OSSE, ossErrorMemoryAnalysis, probe:100\r\n");
    ASSERT_NE(record, std::string::npos) << c.what << "\n" << log;
    const std::string analysis = log.substr(record);
    EXPECT_NE(analysis.find("CALLED  : OS, -, malloc"), std::string::npos) << analysis;
    // Heading, then the physical-memory, swap and virtual-memory texts.
    std::size_t at = 0;
    // The heading and the three memory items must come in this order, as items 2 to 4.
    for (const std::string& text :
         {std::string("A total of 4 analysis will be performed :\n - ulimit info\n - Memory info\n"),
          std::string("DATA #2 : String, "), std::string("System RAM information (in megabytes) :\n") + total,
          std::string("DATA #3 : String, "), std::string("Swap space information (in megabytes) :\n  Total = "),
          std::string("DATA #4 : String, "),
          std::string("Virtual Memory Information (in megabytes) :\n  Total     = ")}) {
      const std::size_t found = analysis.find(text, at);
      EXPECT_NE(found, std::string::npos) << c.what << ": " << text << "\n" << analysis;
      if (found != std::string::npos) at = found + text.size();
    }
    if (c.attempt != nullptr) {
      // The byte count includes the terminator, as with "target-name" above.
      EXPECT_NE(analysis.find(std::string("DATA #5 : String, ") + std::to_string(std::strlen(c.attempt) + 1) +
                              " bytes\r\n" + c.attempt),
                std::string::npos)
          << c.what << "\n" << analysis;
    } else {
      // When the request fits in free memory, there is no fifth item.
      EXPECT_EQ(analysis.find("DATA #5"), std::string::npos) << c.what << "\n" << analysis;
    }
  }
}

// An input/output failure that points at the machine (out of memory, out of space) carries the
// memory texts, and the disk text of the file system the target is, or would have been, on.
TEST_F(HandlerTest, InputOutputAnalysisWithMemoryAndFileSystemTexts) {
  const std::string present = root_.path() + "/present.dat";
  std::ofstream(present) << "x";
  const std::string missing = root_.path() + "/missing.dat";
  struct Case {
    const char* what;
    std::string name;
    std::uint32_t error;  // compared as errno by the analysis
    bool memory, disk;
  };
  // Errno 28 adds only the disk text, 12 only the memory texts, and 13 neither. The missing file
  // still gets the disk text of the directory it would have been in.
  const Case cases[] = {
      {"no space on an existing file", present, 28, false, true},
      {"no space for a file not made", missing, 28, false, true},
      {"no memory", present, 12, true, false},
      {"permission", present, 13, false, false},
  };
  // The expected total size is block count times fragment size, figured in 64 bits to match the
  // handler's text.
  struct statvfs kernel {};
  ASSERT_EQ(::statvfs(root_.path().c_str(), &kernel), 0);
  const std::string totalSize =
      "  Total size        = " + std::to_string(std::uint64_t{kernel.f_blocks} * kernel.f_frsize) + " bytes\n";
  for (const Case& c : cases) {
    std::filesystem::remove(logPath_);
    const OSSErrorDetail detail = NameDetail(c.name.c_str());
    ossSystemErrorHandler(ECF_FN_OSSHFile_write, ECF_FN_write, c.error, 30, 1, 0, &detail, 0);
    const std::string log = logText();
    const std::size_t record = log.find("FUNCTION: OSS, OSSE, ossErrorIOAnalysis, probe:100\r\n");
    ASSERT_NE(record, std::string::npos) << c.what << "\n" << log;
    const std::string analysis = log.substr(record);
    EXPECT_EQ(analysis.find("System RAM information (in megabytes) :\n  Total       = ") != std::string::npos, c.memory)
        << c.what << "\n" << analysis;
    EXPECT_EQ(analysis.find("Swap space information (in megabytes) :") != std::string::npos, c.memory) << c.what;
    EXPECT_EQ(analysis.find("File System Information of the target file :\n") != std::string::npos, c.disk)
        << c.what << "\n" << analysis;
    if (c.disk) {
      EXPECT_NE(analysis.find(totalSize), std::string::npos) << c.what << "\n" << analysis;
    }
  }
}

// The value returned is the set of analysis bits. For example, mkdir errno 20 gives 0x29, which
// includes 0x08, the Target file info bit. Kind None with malloc 12 gives the same 0x06 as Memory,
// and CreateFileA 13 gives 0.
TEST(AnalysisTest, BitsByKindCallAndError) {
  struct Case {
    OSSErrorAnalysisKind kind;
    std::uint32_t sysId;
    std::uint32_t error;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {OSSErrorAnalysisKind::InputOutput, ECF_FN_rename, 1, 0x21},
      {OSSErrorAnalysisKind::InputOutput, ECF_FN_mkdir, 20, 0x29},
      {OSSErrorAnalysisKind::InputOutput, ECF_FN_fork, 11, 0x03},
      {OSSErrorAnalysisKind::InputOutput, ECF_FN_ftruncate, 13, 0x21},
      {OSSErrorAnalysisKind::InputOutput, ECF_FN_ftruncate, 22, 0x09},
      {OSSErrorAnalysisKind::InputOutput, ECF_FN_mmap, 13, 0x08},
      {OSSErrorAnalysisKind::InputOutput, ECF_FN_pwrite, 0, 0x19},
      {OSSErrorAnalysisKind::InputOutput, ECF_FN_CreateFileA, 12, 0x07},
      {OSSErrorAnalysisKind::InputOutput, ECF_FN_CreateFileA, 24, 0x0B},
      {OSSErrorAnalysisKind::InputOutput, ECF_FN_CreateFileA, 28, 0x4B},
      {OSSErrorAnalysisKind::InputOutput, ECF_FN_CreateFileA, 13, 0},
      {OSSErrorAnalysisKind::Memory, ECF_FN_malloc, 12, 0x06},
      {OSSErrorAnalysisKind::Memory, ECF_FN_malloc, 23, 0x02},
      {OSSErrorAnalysisKind::Memory, ECF_FN_malloc, 8, 0},
      {OSSErrorAnalysisKind::None, ECF_FN_malloc, 12, 0x06},
      {OSSErrorAnalysisKind::None, ECF_FN_malloc, 24, 0},
  };
  for (const Case& c : cases) {
    OSSErrorAnalysisRequest request = {};
    request.kind = c.kind;
    // No valid handle is given, so the bits depend only on the kind, the function and the error.
    request.fileHandle = 0xFFFFFFFFu;
    request.systemFunctionId = c.sysId;
    request.systemError = c.error;
    request.level = 3;
    EXPECT_EQ(ossErrorAnalysis(&request), c.bits) << std::hex << c.sysId << " " << std::dec << c.error;
  }
  // A null request yields no bits rather than failing.
  EXPECT_EQ(ossErrorAnalysis(nullptr), 0u);
}

}  // namespace
