// The help of a tool with verbs: one entry per verb whose text begins with the verb's synopsis
// line, then a blank line and what the verb does. The tool's own usage lists the synopsis lines
// under a heading, says how to get a verb's help, and ends with the exit statuses.
#pragma once

#include <ostream>
#include <span>

namespace tarn::tools {

struct VerbHelp {
  const char* verb;
  const char* text;  // "SYNOPSIS\n\n  description ...\n"
};

// "HEADING\n\n", the first line of every verb's text indented by two blanks, then
// "Type \"TOOL VERB --help\" for the details of a verb.\n" and `tail`.
void PrintVerbSummary(std::ostream& s, const char* heading, std::span<const VerbHelp> help, const char* tool,
                      const char* tail);

}  // namespace tarn::tools
