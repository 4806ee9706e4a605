// Fixture of the path and file-operation tests: a fresh platform root, a scratch directory
// readable by every user (the tests that drop privileges work in it), a known umask, and the
// log records written meanwhile, caught through the log callback.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osse/diag/log.h"
#include "test_root.h"

namespace tarn::test {

struct CaughtRecord {
  std::uint32_t functionId;
  std::uint32_t calledFunctionId;
  std::uint32_t ecfCode;
  std::uint32_t probe;
};

inline std::mutex g_caughtMutex;
inline std::vector<CaughtRecord> g_caught;

inline std::uint32_t CatchRecord(OSSLogFac*, std::uint32_t functionId, std::uint32_t calledFunctionId, std::uint32_t,
                                 std::uint32_t ecfCode, std::uint32_t probe, std::uint32_t, std::uint32_t, std::int32_t,
                                 const OSSLogItem* const*) {
  std::lock_guard<std::mutex> lock(g_caughtMutex);
  g_caught.push_back({functionId, calledFunctionId, ecfCode, probe});
  return 0;
}

// The unprivileged user the access tests drop to.
inline constexpr std::uint32_t kNobody = 65534;

// Runs `body` in a child process whose real, effective and saved user and group are kNobody,
// and returns the codes it collected. An empty result means that the child could not run.
inline std::vector<std::uint32_t> RunAsNobody(const std::function<void(std::vector<std::uint32_t>&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::vector<std::uint32_t> codes;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    body(codes);
    const ssize_t bytes = static_cast<ssize_t>(codes.size() * sizeof(std::uint32_t));
    ::_exit(::write(fds[1], codes.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 3);
  }
  ::close(fds[1]);
  std::vector<std::uint32_t> codes;
  std::uint32_t code = 0;
  while (::read(fds[0], &code, sizeof code) == static_cast<ssize_t>(sizeof code)) codes.push_back(code);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return codes;
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousUmask_ = ::umask(022);
    dir_ = root_.path() + "/scratch";
    std::filesystem::create_directory(dir_);
    ::chmod(root_.path().c_str(), 0755);
    ::chmod(dir_.c_str(), 0777);
    clearLog();
    ossSetOSSeLogCallback(&CatchRecord);
  }
  void TearDown() override {
    ossSetOSSeLogCallback(nullptr);
    ::umask(previousUmask_);
  }

  std::string path(const std::string& relative) const { return dir_ + "/" + relative; }

  std::string makeFile(const std::string& relative, const std::string& contents = "x", mode_t mode = 0644) const {
    const std::string p = path(relative);
    std::ofstream(p, std::ios::binary) << contents;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string makeDir(const std::string& relative, mode_t mode = 0755) const {
    const std::string p = path(relative);
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  }
  static std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
  }
  // Every entry below `root` by its path relative to root: its mode, and "dir", "link <target>"
  // or "file <contents>". Links are described, not followed.
  static std::map<std::string, std::string> describeTree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
      const std::string p = it->path().string();
      std::string what = std::to_string(modeOf(p));
      if (it->is_symlink()) what += " link " + std::filesystem::read_symlink(it->path()).string();
      else if (it->is_regular_file()) what += " file " + readFile(p);
      else what += " dir";
      out[p.substr(root.size())] = what;
    }
    return out;
  }
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

  static void clearLog() {
    std::lock_guard<std::mutex> lock(g_caughtMutex);
    g_caught.clear();
  }
  static std::size_t logCount() {
    std::lock_guard<std::mutex> lock(g_caughtMutex);
    return g_caught.size();
  }
  static std::size_t logCountFor(std::uint32_t functionId) {
    std::lock_guard<std::mutex> lock(g_caughtMutex);
    std::size_t n = 0;
    for (const auto& r : g_caught) n += r.functionId == functionId ? 1 : 0;
    return n;
  }

  TempPlatformRoot root_;
  std::string dir_;
  mode_t previousUmask_ = 022;
};

}  // namespace tarn::test
