// Forked children for the tests that need more than one process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tarn::test {

// Runs `body` in a forked child and returns its exit status, or 128 plus the signal that ended
// it. The child's assertions do not reach the parent: the body returns the status it wants seen.
inline int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tarn::test
