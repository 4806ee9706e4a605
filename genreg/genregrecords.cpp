// The ready-made record types: GenRegBinVarVal, GenRegVarVal, GenRegServices (genregrecords.h).
#include "genreg/genregrecords.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/sys/timestring.h"

namespace {

using genregsys::fail;
using genregsys::TraceScope;

// Steps shared by the three constructors once the base is built: the path's checks and names.
u32 setUpPaths(GenRegFile& reg, const char* path, u32 fn) {
  // A null or empty path is refused before its length is taken, and a path of
  // GENREG_RECORD_PATH_LIMIT (254) characters or more is refused next, so SetPaths only ever sees
  // a path of 1 to 253 characters.
  if (path == nullptr || path[0] == '\0') return fail(fn, ECF_GENREG_NULL_ARGUMENT, 10);
  if (std::strlen(path) >= GENREG_RECORD_PATH_LIMIT) return fail(fn, ECF_GENREG_ARGUMENT_TOO_LARGE, 20);
  return reg.SetPaths(path);
}

// Copies at most GENREG_LINE_SIZE - 1 bytes of `text` into `line`, cut at the first newline.
void copyText(char* line, const char* text) {
  std::size_t n = 0;
  // The bound n + 1 < GENREG_LINE_SIZE leaves room for the terminator: with a size of 8, at most 7
  // characters are copied and line[7] gets the NUL. Nothing after the first newline reaches the
  // record, so a line read with its newline parses the same as one without.
  while (n + 1 < GENREG_LINE_SIZE && text[n] != '\0' && text[n] != '\n') {
    line[n] = text[n];
    ++n;
  }
  line[n] = '\0';
}

// Splits a comment off at the first "#": returns the text after it with every character other
// than a tab and printable ASCII shown as ".", and ends the line text at the "#". Null: none.
char* takeComment(char* line) {
  // The search ignores quoting: in `a = "x#y"` the comment starts at the "#" inside the quotes.
  char* hash = std::strchr(line, '#');
  if (hash == nullptr) return nullptr;
  *hash = '\0';
  for (char* c = hash + 1; *c != '\0'; ++c) {
    // The cast makes bytes above 127 compare as large values, so they are replaced too. A CR or a
    // byte 0xE9 becomes ".", while a tab stays.
    unsigned char u = static_cast<unsigned char>(*c);
    if (u != '\t' && (u < ' ' || u > '~')) *c = '.';
  }
  return hash + 1;
}

// Normalises white space in place: tabs, CR and LF become spaces, leading and trailing spaces go,
// and outside double-quoted parts runs of spaces become one.
void stripWhiteSpace(char* text) {
  char* out = text;
  bool quoted = false;
  bool space = false;
  for (const char* in = text; *in != '\0'; ++in) {
    // Tabs, CR and LF become spaces even inside quotes. There they are kept one for one rather
    // than merged.
    char c = (*in == '\t' || *in == '\r' || *in == '\n') ? ' ' : *in;
    if (c == ' ' && !quoted) {
      // A space only sets a pending flag, and the space is written just before the next other
      // character, so trailing spaces never reach the output. For example, "  a \t=  b  " becomes
      // "a = b".
      space = out != text;  // leading spaces are dropped
      continue;
    }
    if (space) {
      *out++ = ' ';
      space = false;
    }
    // A quote toggles the state, so spaces between a pair are copied as they are: `x = "a   b"`
    // keeps its three spaces. An unclosed quote leaves the rest of the line unmerged.
    if (c == '"') quoted = !quoted;
    *out++ = c;
  }
  *out = '\0';
}

bool sameText(const char* a, const char* b) {
  // Two nulls count as equal, and a null never equals a string.
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// A line being built in a bounded buffer; `over` once it would not fit.
struct LineBuilder {
  // One byte over GENREG_LINE_SIZE lets put take up to GENREG_LINE_SIZE characters. finish then
  // rejects anything that long, so the length check lives in one place.
  char text[GENREG_LINE_SIZE + 1];
  std::size_t n = 0;
  bool over = false;
  void put(const char* s, std::size_t len) {
    if (len == 0) return;
    // Once one piece does not fit, every later put is ignored. A line is either complete or marked
    // over, and nothing is ever written past text.
    if (over || n + len > GENREG_LINE_SIZE) {
      over = true;
      return;
    }
    std::memcpy(text + n, s, len);
    n += len;
  }
  void put(const char* s) { put(s, s != nullptr ? std::strlen(s) : 0); }
  // Ends the line with its newline into `out` (GENREG_LINE_SIZE bytes); false when the line
  // holds GENREG_LINE_SIZE - 1 characters or more.
  bool finish(char* out) {
    // The line plus '\n' and NUL must fit in GENREG_LINE_SIZE bytes. With n at most
    // GENREG_LINE_SIZE - 2, out[n + 1] is the last byte. The builder keeps its own copy, so `out`
    // may be the very buffer a caller read a template from.
    if (over || n >= GENREG_LINE_SIZE - 1) return false;
    std::memcpy(out, text, n);
    out[n] = '\n';
    out[n + 1] = '\0';
    return true;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// GenRegBinVarVal

namespace {

// Returns 1 for a match and 0 otherwise, never an error code, and null records are logged and
// count as no match. Only the fields whose bits are set in mask are compared, so mask 0 matches
// every record.
u32 binMatch(u64 mask, const void* stored, const void* pattern) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegBinVarVal_MatchRecord, &rc);
  const auto* s = static_cast<const GenRegBinVarValRecord*>(stored);
  const auto* p = static_cast<const GenRegBinVarValRecord*>(pattern);
  if (s == nullptr || p == nullptr) {
    fail(ECF_FN_GenRegBinVarVal_MatchRecord, ECF_GENREG_NULL_ARGUMENT, 10);
    return 0;
  }
  // strncmp is bounded by the 16-byte field, so a name that fills the field without a NUL is
  // compared over those 16 bytes only.
  if ((mask & GENREG_BINVARVAL_VARIABLE) && std::strncmp(s->Variable, p->Variable, sizeof s->Variable) != 0) return 0;
  if ((mask & GENREG_BINVARVAL_VALUE) && s->Value != p->Value) return 0;
  return 1;
}
// Every binary record passes validation, whatever the mask.
u32 binValidate(u64, void*) { return 0; }
// Binary records have one fixed size, so the largest size and each record's size are both the 36
// bytes of GenRegBinVarValRecord.
u32 binMaxSize(u32* size) {
  *size = sizeof(GenRegBinVarValRecord);
  return 0;
}
u32 binSize(const void*, u32* size) { return binMaxSize(size); }

}  // namespace

GenRegBinVarVal::GenRegBinVarVal(const char* path, u32* rc) {
  u32 code = 0;
  const u32 fn = ECF_FN_GenRegBinVarVal_GenRegBinVarVal;
  TraceScope trace(fn, &code);
  MatchRecord = binMatch;
  ValidateRecord = binValidate;
  GetMaxRecordSize = binMaxSize;
  GetRecordSize = binSize;
  // Inside this class the name PrintRecord means the static member of this class, which hides the
  // base's member. The base's pointer is therefore named with its qualifier.
  GenRegBase::PrintRecord = &GenRegBinVarVal::PrintRecord;
  features = GENREG_FEATURE_VERIFY | GENREG_FEATURE_DUPLICATES;
  // The table is already filled when setUpPaths runs, so a path failure is only reported through
  // rc, which may be null.
  code = setUpPaths(*this, path, fn);
  if (rc != nullptr) *rc = code;
}

GenRegBinVarVal::~GenRegBinVarVal() {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegBinVarVal_dtor, &rc);
}

u32 GenRegBinVarVal::PrintRecord(const void* record) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegBinVarVal_PrintRecord;
  TraceScope trace(fn, &rc);
  if (record == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 10);
  const auto* r = static_cast<const GenRegBinVarValRecord*>(record);
  // %.*s with the field's size prints at most 16 bytes, so a field without a NUL is not read past
  // its end.
  std::printf("   Variable = |%.*s|\n", static_cast<int>(sizeof r->Variable), r->Variable);
  std::printf("   Value    = %i\n", static_cast<int>(r->Value));
  std::printf("   Comment  = |%.*s|\n", static_cast<int>(sizeof r->Comment), r->Comment);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// GenRegVarVal

GenRegVarVal::GenRegVarVal(const char* path, u32* rc) {
  u32 code = 0;
  const u32 fn = ECF_FN_GenRegVarVal_GenRegVarVal;
  TraceScope trace(fn, &code);
  // found_ starts zeroed, so its Value is null before any lookup.
  std::memset(&found_, 0, sizeof found_);
  MatchRecord = MatchRecordFn;
  ValidateRecord = ValidateRecordFn;
  GetMaxRecordSize = GetMaxRecordSizeFn;
  GetRecordSize = GetRecordSizeFn;
  ParseLine = ParseLineFn;
  FormatLine = FormatLineFn;
  GenRegBase::PrintRecord = &GenRegVarVal::PrintRecord;
  features = GENREG_FEATURE_VERIFY | GENREG_FEATURE_DUPLICATES;
  // With this false, FormatLineFn writes " = " between name and value on a line that has no
  // template. With it true, it writes "=" alone.
  bCompactFormattedLine = false;
  code = setUpPaths(*this, path, fn);
  if (rc != nullptr) *rc = code;
}

GenRegVarVal::~GenRegVarVal() {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegVarVal_dtor, &rc);
}

u32 GenRegVarVal::ParseLineFn(void* record, const char* text) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegVarVal_ParseLine;
  TraceScope trace(fn, &rc);
  if (record == nullptr || text == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 10);
  auto* r = static_cast<GenRegVarValRecord*>(record);
  // Every field is reset first, so a record reused for another line keeps nothing from the last
  // one.
  r->flags = 0;
  r->Comment = r->Variable = r->Value = nullptr;
  copyText(r->line, text);
  // The comment is split off before white space is normalised. The comment keeps its own spacing,
  // and only the part before "#" is tidied.
  if ((r->Comment = takeComment(r->line)) != nullptr) r->flags = GENREG_VARVAL_COMMENT;
  stripWhiteSpace(r->line);
  // Such a record has no CONTAINS flag: it has only COMMENT, or no flag at all for a blank line.
  if (r->line[0] == '\0') return rc;  // a blank or comment-only line
  // CONTAINS is set before the "=" check, so a line with text but no "=" fails with the flag
  // already set.
  r->flags |= GENREG_VARVAL_CONTAINS;
  char* equal = std::strchr(r->line, '=');
  if (equal == nullptr) return rc = fail(fn, ECF_GENREG_SYNTAX_ERROR_EQUAL_SIGN_EXPECTED, 20);
  r->Variable = r->line;
  // After stripWhiteSpace at most one space sits on each side of "=". Cutting it here and skipping
  // it below gives the bare name and value: "port = 8080 # web" yields Variable "port", Value
  // "8080" and Comment " web".
  if (equal > r->line && equal[-1] == ' ') equal[-1] = '\0';
  *equal = '\0';
  char* value = equal + 1;
  if (*value == ' ') ++value;
  // A quoted value ends just after its closing quote and keeps both quotes. Anything after it is
  // dropped, so `v = "a b" c` gives Value "\"a b\"".
  if (*value == '"') {
    char* close = std::strchr(value + 1, '"');
    if (close == nullptr) return rc = fail(fn, ECF_GENREG_SYNTAX_ERROR_MISSING_END_QUOTE, 30);
    close[1] = '\0';
  }
  r->Value = value;
  return rc;
}

// `line` is read as the template of the existing line and then overwritten with the new one. The
// builder's own buffer keeps the two apart until finish.
u32 GenRegVarVal::FormatLineFn(const void* record, char* line) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegVarVal_FormatLine;
  TraceScope trace(fn, &rc);
  if (record == nullptr || line == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 10);
  const auto* r = static_cast<const GenRegVarValRecord*>(record);
  const char* tpl = line;
  LineBuilder out;
  // Only the name and value come from the record, while the indentation and the spacing around "="
  // come from the template. For example, the template "  host\t=  old" with Variable "host" and
  // Value "new" gives "  host\t=  new".
  if (r->flags & GENREG_VARVAL_CONTAINS) {
    std::size_t lead = std::strspn(tpl, " \t");
    out.put(tpl, lead);
    out.put(r->Variable);
    const char* rest = tpl + lead;
    // A template with nothing but white space after its indentation counts as a new line and gets
    // the default spacing.
    bool empty = rest[std::strspn(rest, " \t\r\n")] == '\0';
    if (empty) {
      if (!bCompactFormattedLine) out.put(" ");
      out.put("=");
      if (!bCompactFormattedLine) out.put(" ");
    } else {
      // The template's own name is not checked. Its first "=" only marks where the spacing to copy
      // sits.
      const char* equal = std::strchr(rest, '=');
      if (equal == nullptr) return rc = fail(fn, ECF_GENREG_SYNTAX_ERROR_EQUAL_SIGN_EXPECTED, 20);
      const char* before = equal;  // the white space just before the "=" is kept
      while (before > rest && (before[-1] == ' ' || before[-1] == '\t')) --before;
      out.put(before, static_cast<std::size_t>(equal - before));
      out.put("=");
      out.put(equal + 1, std::strspn(equal + 1, " \t"));
    }
    out.put(r->Value);
    // One space separates the value from a comment on the same line.
    if (r->flags & GENREG_VARVAL_COMMENT) out.put(" ");
  }
  if (r->flags & GENREG_VARVAL_COMMENT) {
    // A comment read from a line starts after its "#", usually with a space: written back as
    // "#" and the text, it keeps its spacing however often the line is rewritten.
    const char* c = r->Comment != nullptr ? r->Comment : "";
    out.put(c[0] == ' ' || c[0] == '\t' ? "#" : "# ");
    out.put(c);
  }
  // Every failure returns before finish, so `line` still holds its template unchanged.
  if (!out.finish(line)) return rc = fail(fn, ECF_GENREG_FORMATTED_LINE_IS_TOO_LONG, 30);
  return rc;
}

u32 GenRegVarVal::MatchRecordFn(u64 mask, const void* stored, const void* pattern) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegVarVal_MatchRecord, &rc);
  const auto* s = static_cast<const GenRegVarValRecord*>(stored);
  const auto* p = static_cast<const GenRegVarValRecord*>(pattern);
  // Blank and comment-only stored lines never match, so lookups only find assignments. The
  // pattern's own flags are not checked.
  if (s == nullptr || p == nullptr || !(s->flags & GENREG_VARVAL_CONTAINS)) return 0;
  if ((mask & GENREG_VARVAL_VARIABLE) && !sameText(s->Variable, p->Variable)) return 0;
  if ((mask & GENREG_VARVAL_VALUE) && !sameText(s->Value, p->Value)) return 0;
  return 1;
}

u32 GenRegVarVal::ValidateRecordFn(u64 mask, void* record) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegVarVal_ValidateRecord;
  TraceScope trace(fn, &rc);
  const auto* r = static_cast<const GenRegVarValRecord*>(record);
  if (r == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 10);
  // Only the low 8 bits of flags are checked, and a blank line with no bits is refused whatever
  // the mask.
  if ((r->flags & 0xFF) == 0) return rc = fail(fn, ECF_GENREG_BLANK_ENTRY, 20);
  if ((mask & GENREG_VARVAL_VARIABLE) && r->Variable == nullptr) return rc = fail(fn, ECF_GENREG_BAD_RECORD_NO_VARIABLE, 30);
  if ((mask & GENREG_VARVAL_VALUE) && r->Value == nullptr) return rc = fail(fn, ECF_GENREG_BAD_RECORD_NO_VALUE, 40);
  return rc;
}

// A text record holds its pointers and its whole line, so every record has this same size.
// GetRecordSizeFn reports it too.
u32 GenRegVarVal::GetMaxRecordSizeFn(u32* size) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegVarVal_GetMaxRecordSize, &rc);
  *size = sizeof(GenRegVarValRecord);
  return rc;
}

u32 GenRegVarVal::GetRecordSizeFn(const void*, u32* size) { return GetMaxRecordSizeFn(size); }

u32 GenRegVarVal::PrintRecord(const void* record) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegVarVal_PrintRecord;
  TraceScope trace(fn, &rc);
  if (record == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 10);
  const auto* r = static_cast<const GenRegVarValRecord*>(record);
  std::printf("Record Dump:\n");
  if (r->Variable != nullptr) std::printf("   Variable = |%s|\n", r->Variable);
  if (r->Value != nullptr) std::printf("   Value    = |%s|\n", r->Value);
  // Contains prints the whole flags value: 1 for a comment, 2 for an assignment, 3 for both.
  std::printf("   Contains = %i\n", static_cast<int>(r->flags));
  if (r->Comment != nullptr) std::printf("   Comment  = |%s|\n", r->Comment);
  return rc;
}

bool GenRegVarVal::GetStringValue(const char* variable, const char** value) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegVarVal_GetStringValue;
  TraceScope trace(fn, &rc);
  if (variable == nullptr || value == nullptr) {
    rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 10);
    return false;
  }
  *value = nullptr;
  GenRegVarValRecord pattern;
  std::memset(&pattern, 0, sizeof pattern);
  pattern.flags = GENREG_VARVAL_CONTAINS;
  // copyText cuts the name at a newline and at GENREG_LINE_SIZE - 1 characters, so a longer name
  // is looked up truncated. Only the name is compared, because the mask is GENREG_VARVAL_VARIABLE.
  copyText(pattern.line, variable);
  pattern.Variable = pattern.line;
  rc = Get(GENREG_VARVAL_VARIABLE, &pattern, &found_);
  // A failed Get and a found line without a value both give false, and *value stays null.
  if (rc != 0 || found_.Value == nullptr) return false;
  *value = found_.Value;
  return true;
}

bool GenRegVarVal::GetBooleanValue(const char* variable, bool* value) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegVarVal_GetBooleanValue, &rc);
  const char* text = nullptr;
  if (value == nullptr || !GetStringValue(variable, &text)) return false;
  // True only when ossStrToBoolean returns 0.
  return ossStrToBoolean(text, value) == 0;
}

bool GenRegVarVal::GetDoubleValue(const char* variable, double* value) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegVarVal_GetDoubleValue, &rc);
  const char* text = nullptr;
  if (value == nullptr || !GetStringValue(variable, &text) || text[0] == '\0') return false;
  char* end = nullptr;
  double d = std::strtod(text, &end);
  // The whole value must convert. "2.5" gives 2.5, while "2.5 s" stops at the space and gives
  // false, and so does "\"2.5\"", where strtod reads nothing. strtod also accepts forms such as
  // "inf" or "0x1p3".
  if (end == text || *end != '\0') return false;
  *value = d;
  return true;
}

namespace {
// Base-10 digits with an optional sign, nothing else, within [low, high].
bool convertInteger(const char* text, long long low, long long high, long long* out) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // A sign must be followed by a digit, so "", "-" and "+x" are refused.
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // v may reach high + 1 so that the lowest value still fits. With the int32 bounds,
    // "-2147483648" reads v = 2147483648, negates to INT32_MIN and passes, while "2147483648"
    // without a sign fails the range check below. high is at most UINT32_MAX, so v stays far below
    // the long long limit.
    if (v > high + 1) return false;  // past every bound; stops before overflow
  }
  if (*p != '\0') return false;
  if (negative) v = -v;
  if (v < low || v > high) return false;
  *out = v;
  return true;
}
}  // namespace

bool GenRegVarVal::GetSintValue(const char* variable, std::int32_t* value) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegVarVal_GetSintValue, &rc);
  const char* text = nullptr;
  long long v = 0;
  if (value == nullptr || !GetStringValue(variable, &text) || !convertInteger(text, INT32_MIN, INT32_MAX, &v)) return false;
  *value = static_cast<std::int32_t>(v);
  return true;
}

bool GenRegVarVal::GetUintValue(const char* variable, u32* value) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegVarVal_GetUintValue, &rc);
  const char* text = nullptr;
  long long v = 0;
  // A leading "-" is refused outright, so "-0" fails although its value is 0. "+7" gives 7.
  if (value == nullptr || !GetStringValue(variable, &text) || text[0] == '-' ||
      !convertInteger(text, 0, UINT32_MAX, &v)) {
    return false;
  }
  *value = static_cast<u32>(v);
  return true;
}

// ---------------------------------------------------------------------------------------------
// GenRegServices

u32 GenRegServicesPort(std::uint16_t hostPort) {
  // The high byte is placed first in memory and the two bytes are read back as a native 16-bit
  // value. On a little-endian host 80 (0x0050) becomes 0x5000, or 20480, and on a big-endian host
  // it stays 80.
  const unsigned char bytes[2] = {static_cast<unsigned char>(hostPort >> 8), static_cast<unsigned char>(hostPort)};
  std::uint16_t network = 0;
  std::memcpy(&network, bytes, 2);
  return network;
}

std::uint16_t GenRegServicesHostPort(u32 port) {
  // Only the low 16 bits of port are used, read back high byte first, so
  // GenRegServicesHostPort(GenRegServicesPort(p)) == p for every 16-bit p.
  const auto network = static_cast<std::uint16_t>(port);
  unsigned char bytes[2];
  std::memcpy(bytes, &network, 2);
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

GenRegServices::GenRegServices(const char* path, u32* rc) {
  u32 code = 0;
  const u32 fn = ECF_FN_GenRegServices_GenRegServices;
  TraceScope trace(fn, &code);
  MatchRecord = MatchRecordFn;
  ValidateRecord = ValidateRecordFn;
  GetMaxRecordSize = GetMaxRecordSizeFn;
  GetRecordSize = GetRecordSizeFn;
  ParseLine = ParseLineFn;
  FormatLine = FormatLineFn;
  GenRegBase::PrintRecord = &GenRegServices::PrintRecord;
  // Unlike the other two record types, only GENREG_FEATURE_VERIFY is set here.
  features = GENREG_FEATURE_VERIFY;
  code = setUpPaths(*this, path, fn);
  if (rc != nullptr) *rc = code;
}

GenRegServices::~GenRegServices() {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegServices_dtor, &rc);
}

namespace {
// The next space-separated field of *cursor, ended in place; null when none is left.
char* nextField(char** cursor) {
  // Only ' ' separates fields, which relies on stripWhiteSpace having run first. At the end
  // *cursor rests on the NUL, so further calls keep returning null.
  char* p = *cursor;
  while (*p == ' ') ++p;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* start = p;
  while (*p != '\0' && *p != ' ') ++p;
  if (*p == ' ') *p++ = '\0';
  *cursor = p;
  return start;
}
}  // namespace

u32 GenRegServices::ParseLineFn(void* record, const char* text) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegServices_ParseLine;
  TraceScope trace(fn, &rc);
  if (record == nullptr || text == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 10);
  auto* r = static_cast<GenRegServicesRecord*>(record);
  // Zeroing sets every pointer to null and the port to 0, and fills every aliasList slot with null
  // before parsing starts.
  std::memset(r, 0, sizeof *r);
  copyText(r->line, text);
  if ((r->comment = takeComment(r->line)) != nullptr) r->flags = GENREG_SERVICES_COMMENT;
  stripWhiteSpace(r->line);
  char* cursor = r->line;
  r->name = nextField(&cursor);
  if (r->name == nullptr) {
    // The compare is on the raw text. A line of exactly "\n" becomes a comment record with no
    // comment text, while a line of spaces gets no flags.
    if (std::strcmp(text, "\n") == 0) r->flags = GENREG_SERVICES_COMMENT;
    return rc;
  }
  // ENTRY is set as soon as a name is found, so every failure below leaves a record already marked
  // as an entry.
  r->flags |= GENREG_SERVICES_ENTRY;
  char* portField = nextField(&cursor);
  if (portField == nullptr) return rc = fail(fn, ECF_GENREG_EXTRACT_PORT_FIELD_ERROR, 20);
  char* slash = std::strchr(portField, '/');
  if (slash == nullptr) return rc = fail(fn, ECF_GENREG_SYNTAX_ERROR_SLASH_EXPECTED, 30);
  *slash = '\0';
  // The leading digits (after an optional sign), kept to 16 bits.
  const char* d = portField;
  bool negative = false;
  if (*d == '+' || *d == '-') negative = *d++ == '-';
  u32 number = 0;
  // Digits are folded modulo 65536, and anything after them before "/" is ignored. "70000/tcp"
  // gives 4464, "80x/tcp" gives 80 and "/tcp" gives 0.
  for (; *d >= '0' && *d <= '9'; ++d) number = (number * 10 + static_cast<u32>(*d - '0')) & 0xFFFF;
  // A minus sign takes the 16-bit complement, so "-1" gives 65535.
  if (negative) number = (0x10000 - number) & 0xFFFF;
  r->port = GenRegServicesPort(static_cast<std::uint16_t>(number));
  r->protocol = slash + 1;
  static const char* const known[] = {"udp", "tcp", "ddp", "divert"};
  bool recognised = false;
  // Names are compared exactly, so "TCP" is not recognised.
  for (const char* k : known) recognised = recognised || std::strcmp(r->protocol, k) == 0;
  // An unknown protocol is logged at level 4 but not returned as a failure. The record keeps
  // ENTRY, gains BAD_PROTOCOL and leaves its aliases unparsed.
  if (!recognised) {
    genregsys::logFailure(fn, ECF_GENREG_SYNTAX_ERROR_INVALID_PROTOCOL, 40, 4, r->protocol);
    r->flags |= GENREG_SERVICES_BAD_PROTOCOL;
    return rc;
  }
  u32 count = 0;
  for (char* alias = nextField(&cursor); alias != nullptr; alias = nextField(&cursor)) {
    // A line with more aliases than the list holds is not taken as a record at all: a rewrite
    // of it would drop the aliases beyond the list, so it stays as it is in the file.
    if (count == GENREG_SERVICES_MAX_ALIASES) {
      std::memset(r->aliasList, 0, sizeof r->aliasList);
      return rc = fail(fn, ECF_GENREG_ARGUMENT_TOO_LARGE, 50);
    }
    r->aliasList[count++] = alias;
  }
  // aliases stays null for a line without aliases, and FormatLineFn then writes no alias column.
  if (count > 0) r->aliases = r->aliasList;
  return rc;
}

u32 GenRegServices::FormatLineFn(const void* record, char* line) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegServices_FormatLine;
  TraceScope trace(fn, &rc);
  if (record == nullptr || line == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 10);
  const auto* r = static_cast<const GenRegServicesRecord*>(record);
  // The template is not used, and the services line is rebuilt entirely from the record. A failure
  // leaves `line` empty.
  line[0] = '\0';
  LineBuilder out;
  // host is 0 for a record without a port, which includes comment-only records.
  const unsigned host = GenRegServicesHostPort(r->port);
  const bool hasAliases = r->aliases != nullptr && r->aliases[0] != nullptr;
  if (r->flags & GENREG_SERVICES_ENTRY) {
    if (r->name == nullptr) return rc = fail(fn, ECF_GENREG_SERVICE_NAME_IS_NULL, 20);
    out.put(r->name);
    // Tabs align the port column, and a name under 8 characters gets two, so "ftp" yields
    // "ftp\t\t21/tcp".
    out.put(std::strlen(r->name) < 8 ? "\t\t" : "\t");
    if (host == 0) return rc = fail(fn, ECF_GENREG_SERVICE_PORT_IS_INVALID, 30);
    if (r->protocol == nullptr) return rc = fail(fn, ECF_GENREG_SERVICE_PROTOCOL_IS_NULL, 40);
    char port[16];
    std::snprintf(port, sizeof port, "%u/", host);
    out.put(port);
    out.put(r->protocol);
    if (hasAliases) {
      // A port of up to three digits gets two tabs before the aliases, and a longer one gets a
      // single tab.
      out.put(host <= 999 ? "\t\t" : "\t");
      // At most GENREG_SERVICES_MAX_ALIASES aliases are written, fewer when a null ends the list
      // first, and they are joined by single spaces.
      for (u32 k = 0; k < GENREG_SERVICES_MAX_ALIASES && r->aliases[k] != nullptr; ++k) {
        if (k > 0) out.put(" ");
        out.put(r->aliases[k]);
      }
    }
  }
  // After aliases, the first alias's length picks one or two tabs before the comment. Otherwise
  // the port's width picks three or four, and a comment-only record, whose host is 0, gets four.
  if (r->flags & GENREG_SERVICES_COMMENT) {
    if (hasAliases) {
      out.put(std::strlen(r->aliases[0]) < 8 ? "\t\t" : "\t");
    } else {
      out.put(host <= 999 ? "\t\t\t\t" : "\t\t\t");
    }
    out.put("# ");
    // A null comment adds nothing after "# ", since put treats null as empty.
    out.put(r->comment);
  }
  if (!out.finish(line)) return rc = fail(fn, ECF_GENREG_FORMATTED_LINE_IS_TOO_LONG, 50);
  return rc;
}

u32 GenRegServices::MatchRecordFn(u64 mask, const void* stored, const void* pattern) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegServices_MatchRecord, &rc);
  const auto* s = static_cast<const GenRegServicesRecord*>(stored);
  const auto* p = static_cast<const GenRegServicesRecord*>(pattern);
  if (s == nullptr || p == nullptr) return 0;
  // Two pure comment records match by comment text alone, whatever the mask. A line with both an
  // entry and a comment goes on to the entry checks.
  if (s->flags == GENREG_SERVICES_COMMENT && p->flags == GENREG_SERVICES_COMMENT) {
    return sameText(s->comment, p->comment) ? 1 : 0;
  }
  // An entry never matches a comment-only or blank record.
  if (!(s->flags & GENREG_SERVICES_ENTRY) || !(p->flags & GENREG_SERVICES_ENTRY)) return 0;
  if ((mask & GENREG_SERVICES_NAME) && !sameText(s->name, p->name)) return 0;
  // Both ports are in network order, which gives the same answer as comparing host values.
  if ((mask & GENREG_SERVICES_PORT) && s->port != p->port) return 0;
  if ((mask & GENREG_SERVICES_PROTOCOL) && !sameText(s->protocol, p->protocol)) return 0;
  return 1;
}

u32 GenRegServices::ValidateRecordFn(u64 mask, void* record) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegServices_ValidateRecord;
  TraceScope trace(fn, &rc);
  const auto* r = static_cast<const GenRegServicesRecord*>(record);
  if (r == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 10);
  if (r->flags == 0) return rc = fail(fn, ECF_GENREG_BLANK_ENTRY, 20);
  if ((mask & GENREG_SERVICES_NAME) && r->name == nullptr) return rc = fail(fn, ECF_GENREG_SERVICE_BAD_RECORD_NO_NAME, 30);
  // A port of 0 counts as missing, and 0 is 0 in either byte order.
  if ((mask & GENREG_SERVICES_PORT) && r->port == 0) return rc = fail(fn, ECF_GENREG_SERVICE_BAD_RECORD_NO_PORT, 40);
  if ((mask & GENREG_SERVICES_PROTOCOL) && r->protocol == nullptr) {
    return rc = fail(fn, ECF_GENREG_SERVICE_BAD_RECORD_NO_PROTOCOL, 50);
  }
  return rc;
}

u32 GenRegServices::GetMaxRecordSizeFn(u32* size) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegServices_GetMaxRecordSize, &rc);
  *size = sizeof(GenRegServicesRecord);
  return rc;
}

u32 GenRegServices::GetRecordSizeFn(const void*, u32* size) { return GetMaxRecordSizeFn(size); }

u32 GenRegServices::PrintRecord(const void* record) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegServices_PrintRecord;
  TraceScope trace(fn, &rc);
  if (record == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 10);
  const auto* r = static_cast<const GenRegServicesRecord*>(record);
  auto show = [](const char* label, const char* text) {
    if (text != nullptr) {
      std::printf("   %s = |%s|\n", label, text);
    } else {
      std::printf("   %s = NULL\n", label);
    }
  };
  show("name    ", r->name);
  // The port is shown in host order, and aliases and flags are not printed.
  std::printf("   port     = %d\n", static_cast<int>(GenRegServicesHostPort(r->port)));
  show("protocol", r->protocol);
  show("comment ", r->comment);
  return rc;
}
