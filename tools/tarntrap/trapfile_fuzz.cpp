// libFuzzer target of the trap file reader: any bytes, read and then formatted both ways (without
// opening the module files the input names). The reader must never read past the input, allocate
// more than the input justifies, or fail to say why it stopped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tools/tarntrap/tarntrap_cli.h"
#include "tools/tarntrap/trapreader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarn::tools::trap::TrapContents trap;
  std::string error;
  const bool whole = tarn::tools::trap::ReadTrapFile(data, size, &trap, &error);
  // A refusal always says where; a file read whole has no error text.
  if (whole != error.empty()) std::abort();
  if (!whole && error.find("offset") == std::string::npos) std::abort();
  // Nothing read back may claim more bytes than the input has.
  if (trap.modules.size() * sizeof(OSSTrapModule) > size || trap.rawStack.size() * 8 > size ||
      trap.frames.size() * sizeof(OSSTrapFrame) > size)
    std::abort();
  std::ostringstream out;
  tarn::tools::FormatTrap(trap, false, false, out);
  tarn::tools::FormatTrap(trap, true, false, out);
  return 0;
}
