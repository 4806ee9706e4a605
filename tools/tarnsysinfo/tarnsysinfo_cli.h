// tarnsysinfo, the system information of this machine as the services library reports it.
//
//   tarnsysinfo [PATH ...]     every query: processor, operating system, memory, swap, virtual
//                              memory, the kernel's inter-process limits, the processor load, the
//                              system directory, the file system of each PATH (of the current
//                              directory without one) and the mounted volumes
//   tarnsysinfo --help         what the tool does (status 0)
//
// Each item prints its value, or "unknown" with the reason the library gave (the code's name).
// Exit status: 0 when every query answered (fully or in part), 1 when one failed (a PATH that
// does not exist, for one: reported on err as "tarnsysinfo: PATH: <code name> (0x<code>):
// <description>", the other sections still printed), 2 for a wrong command line. Nothing is
// thrown out of RunTarnsysinfo.
//
// The whole tool is RunTarnsysinfo, so that tests drive it as a function; main.cpp only forwards.
#pragma once

#include <ostream>

namespace tarn::tools {

int RunTarnsysinfo(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tarn::tools
