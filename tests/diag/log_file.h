// The log file of a test: the default facility opened onto it, and its records read back as the
// file destination appends them, walked from stamp to stamp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "osse/diag/log.h"
#include "osse/diag/logfile.h"

namespace tarn::test {

// Opens the process's default facility at level 5 (everything but events filtered by level)
// onto the file `path`, created with `permissions` when missing; ossLogFacOpen's result.
inline std::uint32_t OpenDefaultLogFile(const std::string& path, const char* name, std::uint32_t permissions) {
  OSSLogFacOpenParam param = {};
  param.version = OSS_VERSION_STAMP;
  std::snprintf(param.path, sizeof param.path, "%s", path.c_str());
  std::snprintf(param.name, sizeof param.name, "%s", name);
  param.level = 5;
  param.destination = OSS_LOG_DEST_FILE;
  param.permissions = permissions;
  return ossLogFacOpen(&param, nullptr);
}

inline std::string ReadLogFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct LogRecord {
  std::size_t start;  // file offset of the leading "\r\n"
  std::string text;   // the whole record
};

// Walks the file from stamp to stamp. Every record must begin with "\r\n", carry at character 33
// "I<offset of its first line>H<its length less 2>" followed by a space, and end where the next
// begins; the last must end at the end of the file. The first fault found goes to *error, and the
// records before it are returned.
inline std::vector<LogRecord> ParseLogRecords(const std::string& file, std::string* error) {
  std::vector<LogRecord> records;
  std::size_t at = 0;
  while (at < file.size()) {
    char where[64];
    std::snprintf(where, sizeof where, "record %zu at %zu: ", records.size(), at);
    if (file.compare(at, 2, "\r\n") != 0) return *error = std::string(where) + "no leading line break", records;
    if (at + OSS_LOG_STAMP_OFFSET + OSS_LOG_STAMP_WIDTH > file.size())
      return *error = std::string(where) + "cut short", records;
    unsigned long long offset = 0;
    unsigned length = 0;
    int used = 0;
    if (std::sscanf(file.c_str() + at + OSS_LOG_STAMP_OFFSET, "I%lluH%u%n", &offset, &length, &used) != 2 ||
        file[at + OSS_LOG_STAMP_OFFSET + static_cast<std::size_t>(used)] != ' ')
      return *error = std::string(where) + "no stamp", records;
    if (offset != at + 2) return *error = std::string(where) + "I is " + std::to_string(offset), records;
    const std::size_t end = at + 2 + length;
    if (end > file.size()) return *error = std::string(where) + "H runs past the end", records;
    records.push_back(LogRecord{at, file.substr(at, end - at)});
    at = end;
  }
  return records;
}

}  // namespace tarn::test
