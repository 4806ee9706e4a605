// How the tools print tables: aligned columns under a heading for people, or one line of
// tab-separated fields per row (without the heading) for scripts. Fields are made printable
// first, so that a row stays one line and its fields stay apart.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::tools {

// `text` with every control character written as \xHH.
std::string PrintableField(std::string_view text);

// Prints `rows`; rows[0] is the heading, left out with `tsv`. Columns are two blanks apart and
// as wide as their widest field (counted in bytes); a line ends without blanks.
void PrintColumns(const std::vector<std::vector<std::string>>& rows, bool tsv, std::ostream& out);

}  // namespace tarn::tools
