// Paths that are not regular files, for the tests of programs that must refuse to read them.
//
// NamedPipe: a named pipe. A thread keeps opening the pipe
// for writing and closing it at once, so a program that wrongly opens the pipe reads an empty
// file instead of blocking for ever: the test then fails on what the program made of it, rather
// than hanging. When the object goes, a reader opened here without blocking releases the writer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {

class NamedPipe {
 public:
  explicit NamedPipe(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) std::abort();
    writer_ = std::thread([this] {
      while (!stop_.load()) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::yield();
      }
    });
  }
  ~NamedPipe() {
    stop_.store(true);
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (reader >= 0) ::close(reader);
    ::unlink(path_.c_str());
  }
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// A directory, a symbolic link to it, a named pipe (with its writer) and a device, made in dir.
class NotRegularFiles {
 public:
  struct Input {
    const char* what;
    std::string path;
    bool directory;  // a directory (through the link too), else a pipe or device
  };

  explicit NotRegularFiles(const std::string& dir) : dir_(dir), pipe_(dir + "/pipe") {
    if (::mkdir((dir_ + "/dir").c_str(), 0700) != 0) std::abort();
    if (::symlink((dir_ + "/dir").c_str(), (dir_ + "/link").c_str()) != 0) std::abort();
  }
  ~NotRegularFiles() {
    ::unlink((dir_ + "/link").c_str());
    ::rmdir((dir_ + "/dir").c_str());
  }
  NotRegularFiles(const NotRegularFiles&) = delete;
  NotRegularFiles& operator=(const NotRegularFiles&) = delete;

  std::vector<Input> inputs() const {
    return {{"directory", dir_ + "/dir", true},
            {"link to a directory", dir_ + "/link", true},
            {"named pipe", pipe_.path(), false},
            {"device", "/dev/null", false}};
  }

 private:
  std::string dir_;
  NamedPipe pipe_;
};

}  // namespace tarn::test
