// A child program of the process tests: reports what it was started with, then ends as asked.
//
//     argv_probe REPORT [--exit=N] [--raise=SIGNAL] [--wait-for=PATH] [--fd=N] WORD...
//
// It waits until PATH exists (when asked), then writes REPORT (through a temporary name, so that
// the file appears whole) with one line each:
//     pid N, ppid N, sid N     its process id and parent's (through the library), its session
//     fd N open|closed         whether descriptor N is open (when asked)
//     env TEXT                 each entry of its environment, in order
//     arg TEXT                 each WORD, in order
// and then raises SIGNAL, or ends through ossProcessExit with N (0 by default).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "osse/sys/process.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string report = argv[1];
  int exitCode = 0, raiseSignal = 0, fd = -1;
  const char* waitFor = nullptr;
  int i = 2;
  for (; i < argc; ++i) {
    if (std::strncmp(argv[i], "--exit=", 7) == 0) exitCode = std::atoi(argv[i] + 7);
    else if (std::strncmp(argv[i], "--raise=", 8) == 0) raiseSignal = std::atoi(argv[i] + 8);
    else if (std::strncmp(argv[i], "--wait-for=", 11) == 0) waitFor = argv[i] + 11;
    else if (std::strncmp(argv[i], "--fd=", 5) == 0) fd = std::atoi(argv[i] + 5);
    else break;
  }
  struct stat info {};
  while (waitFor != nullptr && ::stat(waitFor, &info) != 0) ::usleep(5000);

  // Asked before the report's own file takes the lowest free descriptor.
  const bool fdOpen = fd >= 0 && ::fcntl(fd, F_GETFD) >= 0;
  const std::string temporary = report + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) return 65;
  std::fprintf(out, "pid %u\nppid %u\nsid %d\n", ossProcessID(), ossProcessParentID(), static_cast<int>(::getsid(0)));
  if (fd >= 0) std::fprintf(out, "fd %d %s\n", fd, fdOpen ? "open" : "closed");
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) std::fprintf(out, "env %s\n", *e);
  for (; i < argc; ++i) std::fprintf(out, "arg %s\n", argv[i]);
  if (std::fclose(out) != 0 || std::rename(temporary.c_str(), report.c_str()) != 0) return 66;

  if (raiseSignal != 0) {
    ::signal(raiseSignal, SIG_DFL);
    ::raise(raiseSignal);
  }
  ossProcessExit(static_cast<std::uint32_t>(exitCode));
}
