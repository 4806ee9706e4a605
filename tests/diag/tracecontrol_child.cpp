// A process of the product for the trace control tests: the services library attached the trace
// block (or not) when it loaded; this program reports what it found and traces on request.
//
//   tracecontrol_child COUNT [--wait]
//     exit 0 after COUNT entry and exit points of GenRegBin::GetNext when the block is attached;
//     exit 3 (with the start-up's code on standard output) when it is not. With --wait it first
//     prints "attached" and waits until standard input ends (a test kills it or closes the pipe).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/diag/tracecontrol.h"
#include "osse/diag/tracepoints.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const long count = std::strtol(argv[1], nullptr, 10);
  const bool wait = argc > 2 && std::strcmp(argv[2], "--wait") == 0;
  const std::uint32_t rc = ossTraceControlAttachProcess();
  if (rc != 0) {
    std::printf("not attached 0x%08X\n", rc);
    return 3;
  }
  if (wait) {
    std::printf("attached\n");
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
  }
  for (long k = 0; k < count; ++k) {
    std::uint32_t result = static_cast<std::uint32_t>(k);
    GTRACE_ENTRY(ECF_FN_GenRegBin_GetNext);
    GTRACE_EXIT(ECF_FN_GenRegBin_GetNext, &result);
  }
  return 0;
}
