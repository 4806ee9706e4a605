// How the tools print codes and identifiers: a 32-bit value as "0x" and eight hex digits, a
// name from the catalogue or "?" where it has none, and a return code as its name and value.
#pragma once

#include <cstdint>
#include <string>

namespace tarn::tools {

std::string Hex32(std::uint32_t value);
std::string NameOr(const char* name);

// "ECF_FILE_DOESNT_EXIST (0x9000001A)".
std::string CodeLabel(std::uint32_t code);

}  // namespace tarn::tools
