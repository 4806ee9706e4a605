/*
 * Builds the tools' table output: each field is first escaped by PrintableField, column widths
 * come from the escaped text, and PrintColumns either pads fields into aligned columns or joins
 * them with tabs without the heading row.
 */
#include "tools/common/columns.h"

#include <algorithm>
#include <cstdio>

namespace tarn::tools {

std::string PrintableField(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes 0x00 to 0x1F and DEL become \xHH, so a newline prints as \x0a; bytes 0x80 and above
    // pass unchanged.
    if (u < 0x20 || u == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

void PrintColumns(const std::vector<std::vector<std::string>>& rows, bool tsv, std::ostream& out) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c)
      widths[c] = std::max(widths[c], PrintableField(row[c]).size());
  }
  for (std::size_t r = tsv ? 1 : 0; r < rows.size(); ++r) {
    std::string line;
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const std::string field = PrintableField(rows[r][c]);
      if (c > 0) line += tsv ? "\t" : "  ";
      line += field;
      // The last field of a line gets no padding, and the trailing blanks left by empty last
      // fields are trimmed below.
      if (!tsv && c + 1 < rows[r].size()) line.append(widths[c] - field.size(), ' ');
    }
    if (!tsv)
      while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
}

}  // namespace tarn::tools
