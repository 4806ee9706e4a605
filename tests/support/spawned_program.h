// A program started by a test with pipes on its standard input and output; it inherits the
// test's environment (set TARN_PLATFORM_ROOT and the like before starting it).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarn::test {

class SpawnedProgram {
 public:
  explicit SpawnedProgram(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec: a program started later must not hold this one's pipes open.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~SpawnedProgram() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    CloseInput();
    if (out_ >= 0) ::close(out_);
  }
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of its output (without the newline); empty at the end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (out_ >= 0 && ::read(out_, &c, 1) == 1) {
      if (c == '\n') break;
      line += c;
    }
    return line;
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Ends its input, reads the rest of its output and waits: the exit status, or 128 plus the
  // signal that ended it.
  int Finish() {
    CloseInput();
    char buffer[4096];
    ssize_t got;
    while (out_ >= 0 && (got = ::read(out_, buffer, sizeof buffer)) > 0) output_.append(buffer, static_cast<std::size_t>(got));
    return Wait();
  }
  int Kill() {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, SIGKILL);
    return Wait();
  }
  const std::string& output() const { return output_; }

 private:
  int Wait() {
    if (status_ >= 0 || pid_ <= 0) return status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string output_;
};

// Runs a program to its end; its exit status and output.
inline int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr) {
  SpawnedProgram program(argv);
  const int status = program.Finish();
  if (output != nullptr) *output = program.output();
  return status;
}

}  // namespace tarn::test
