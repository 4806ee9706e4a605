// How the tools print codes and identifiers. See codetext.h.
#include "tools/common/codetext.h"

#include <cinttypes>
#include <cstdio>

#include "osse/diag/ecf.h"

namespace tarn::tools {

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

std::string NameOr(const char* name) { return name != nullptr ? name : "?"; }

std::string CodeLabel(std::uint32_t code) { return NameOr(ecfErrorGetCodeName(code)) + " (" + Hex32(code) + ")"; }

}  // namespace tarn::tools
