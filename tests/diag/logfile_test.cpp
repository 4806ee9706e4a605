// The log's file destination: the I offset and H length stamped into each record, and appenders
// of several processes and threads that never interleave.
#include "osse/diag/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "log_file.h"
#include "test_root.h"

namespace {

using tarn::test::ParseLogRecords;
using tarn::test::ReadLogFile;
using Record = tarn::test::LogRecord;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = root_.path() + "/tarn.log"; }
  void TearDown() override { ossLogFacClose(nullptr); }

  void openFacility() const { ASSERT_EQ(tarn::test::OpenDefaultLogFile(path_, "logfile", 0640), 0u); }

  tarn::test::TempPlatformRoot root_;
  std::string path_;
};

TEST_F(LogFileTest, TwoRecordsInAnEmptyFile) {
  openFacility();
  const char first[] = "first";
  ASSERT_EQ(ossLog(nullptr, ECF_FN_ossLog, ECF_FAILED, 10, 3, 1, first, 6u, OSS_LOG_TYPE_STRING), 0u);
  ASSERT_EQ(ossLog(nullptr, ECF_FN_ossLog, 0, 20, 5, 0), 0u);
  const std::string file = ReadLogFile(path_);
  std::string error;
  const std::vector<Record> records = ParseLogRecords(file, &error);
  ASSERT_EQ(error, "") << file;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text.substr(OSS_LOG_STAMP_OFFSET, 2), "I2");
  EXPECT_EQ(records[1].start, records[0].text.size());
  EXPECT_EQ(records[1].text.substr(OSS_LOG_STAMP_OFFSET, std::to_string(records[0].text.size() + 2).size() + 1),
            "I" + std::to_string(records[0].text.size() + 2));
  // The stamp sits in the padding after the time-zone field: the field, one blank, the stamp,
  // blanks up to " LEVEL:".
  const std::string& line = records[0].text;
  EXPECT_EQ(line[OSS_LOG_STAMP_OFFSET - 1], ' ');
  EXPECT_EQ(line.substr(51, 8), " LEVEL: ") << line;
  EXPECT_NE(records[0].text.find("DATA #1 : String, 6 bytes\r\nfirst\r\n"), std::string::npos);
  EXPECT_NE(records[1].text.find("probe:20"), std::string::npos);
}

TEST_F(LogFileTest, CreatedWithTheFacilityPermissions) {
  const mode_t saved = ::umask(022);
  openFacility();
  ASSERT_EQ(ossLog(nullptr, ECF_FN_ossLog, 0, 10, 1, 0), 0u);
  ::umask(saved);
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST_F(LogFileTest, RefusesArgumentsAndReportsFailedAppends) {
  char record[64];
  std::memset(record, ' ', sizeof record);
  EXPECT_EQ(ossLogWriteFileRecord(path_.c_str(), 0600, record, OSS_LOG_STAMP_OFFSET + OSS_LOG_STAMP_WIDTH),
            ECF_INVALID_PARAMETER)
      << "too short to hold the stamp";
  EXPECT_EQ(ossLogWriteFileRecord(nullptr, 0600, record, sizeof record), ECF_INVALID_PARAMETER);
  EXPECT_EQ(ossLogWriteFileRecord((root_.path() + "/missing/x.log").c_str(), 0600, record, sizeof record),
            ECF_FILE_PATH_DOESNT_EXIST);
  EXPECT_EQ(ossLogWriteFileRecord(root_.path().c_str(), 0600, record, sizeof record), ECF_ACCESS_DENIED)
      << "a directory";
}

// Four processes append 500 records each through the logging functions: the file holds exactly
// 2000 whole records, each stamped with its own position, each process's records all there in
// their order.
TEST_F(LogFileTest, FourProcessesAppendWithoutInterleaving) {
  constexpr int kProcesses = 4;
  constexpr int kRecords = 500;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      openFacility();
      // Records of different lengths, so that a wrong offset cannot line up by chance.
      std::string padding;
      for (int i = 0; i < kRecords; ++i) {
        char tag[64];
        std::snprintf(tag, sizeof tag, "writer %d record %d", p, i);
        padding.assign(static_cast<std::size_t>((i * 7 + p * 13) % 90), static_cast<char>('a' + p));
        if (ossLog(nullptr, ECF_FN_ossLog, ECF_FAILED, 10, 3, 2, tag, static_cast<std::uint32_t>(std::strlen(tag) + 1),
                   OSS_LOG_TYPE_STRING, padding.c_str(), static_cast<std::uint32_t>(padding.size() + 1),
                   OSS_LOG_TYPE_STRING) != 0)
          ::_exit(10);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string file = ReadLogFile(path_);
  std::string error;
  const std::vector<Record> records = ParseLogRecords(file, &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kProcesses * kRecords));
  int next[kProcesses] = {};
  for (const Record& record : records) {
    int p = -1;
    int i = -1;
    const std::size_t tag = record.text.find("writer ");
    ASSERT_NE(tag, std::string::npos) << record.text;
    ASSERT_EQ(std::sscanf(record.text.c_str() + tag, "writer %d record %d", &p, &i), 2);
    ASSERT_TRUE(p >= 0 && p < kProcesses);
    EXPECT_EQ(i, next[p]++) << "records of one writer out of order";
    EXPECT_EQ(record.text.find("writer ", tag + 1), std::string::npos) << "two records in one";
    EXPECT_EQ(record.text.find("\r\n20", 2), std::string::npos) << "a record header inside another record";
    const std::string padding(static_cast<std::size_t>((i * 7 + p * 13) % 90), static_cast<char>('a' + p));
    EXPECT_NE(record.text.find("\r\n" + padding + "\r\n"), std::string::npos) << record.text;
  }
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(next[p], kRecords);
}

// Threads of one process appending directly: the file append itself keeps records whole, without
// the facility's latch.
TEST_F(LogFileTest, ThreadsAppendWholeRecords) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  std::vector<std::uint32_t> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // A record shaped like the logging functions' own: "\r\n", the time, the zone field.
        char record[256];
        const int length = std::snprintf(record, sizeof record,
                                         "\r\n2026-01-01-00.00.00.000000+000                    LEVEL: Info\r\n"
                                         "thread %d record %d %.*s\r\n",
                                         t, i, (i * 5 + t) % 60, "..............................................................");
        if (ossLogWriteFileRecord(path_.c_str(), 0600, record, static_cast<std::uint32_t>(length)) != 0)
          ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0u);
  const std::string file = ReadLogFile(path_);
  std::string error;
  const std::vector<Record> records = ParseLogRecords(file, &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kRecords));
  std::set<std::string> seen;
  for (const Record& record : records) {
    const std::size_t tag = record.text.find("thread ");
    ASSERT_NE(tag, std::string::npos);
    seen.insert(record.text.substr(tag, record.text.find(' ', record.text.find("record ", tag) + 7) - tag));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

// Threads of one process logging through one facility: each record waits for the facility's latch
// (the re-entry guard is the thread's own and turns no other thread away), so every call returns
// 0 and every record of every thread is in the file, whole and in its thread's order.
TEST_F(LogFileTest, ThreadsLogEveryRecordWhole) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 2000;
  openFacility();
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        char tag[64];
        std::snprintf(tag, sizeof tag, "thread %d record %d", t, i);
        if (ossLog(nullptr, ECF_FN_ossLog, 0, 10, 5, 1, tag, static_cast<std::uint32_t>(std::strlen(tag) + 1),
                   OSS_LOG_TYPE_STRING) != 0)
          ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
  const std::string file = ReadLogFile(path_);
  std::string error;
  const std::vector<Record> records = ParseLogRecords(file, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kThreads * kRecords));
  // Each thread's records in the order it logged them; the first gap or reversal is shown.
  int next[kThreads] = {};
  int seen[kThreads] = {};
  std::string firstGap;
  for (const Record& record : records) {
    const std::size_t tag = record.text.find("thread ");
    ASSERT_NE(tag, std::string::npos) << record.text;
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(record.text.c_str() + tag, "thread %d record %d", &t, &i), 2) << record.text;
    ASSERT_TRUE(t >= 0 && t < kThreads) << record.text;
    ASSERT_EQ(record.text.find("thread ", tag + 1), std::string::npos) << "two records in one: " << record.text;
    if (i != next[t] && firstGap.empty())
      firstGap = "thread " + std::to_string(t) + ": record " + std::to_string(i) + " where " + std::to_string(next[t]) +
                 " was due";
    next[t] = i + 1;
    ++seen[t];
  }
  EXPECT_EQ(firstGap, "");
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kRecords) << "records of thread " << t;
}

}  // namespace
