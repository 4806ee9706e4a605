/*
 * Prints a tool's usage from its verb table: the heading, each verb's text up to its first newline
 * (all of it without one), the help hint, then the tail.
 */
#include "tools/common/verbhelp.h"

#include <string_view>

namespace tarn::tools {

void PrintVerbSummary(std::ostream& s, const char* heading, std::span<const VerbHelp> help, const char* tool,
                      const char* tail) {
  s << heading << "\n\n";
  for (const VerbHelp& h : help) {
    const std::string_view text = h.text;
    s << "  " << text.substr(0, text.find('\n')) << "\n";
  }
  s << "\nType \"" << tool << " VERB --help\" for the details of a verb.\n" << tail;
}

}  // namespace tarn::tools
