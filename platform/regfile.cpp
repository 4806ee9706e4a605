// Registry files: parsing, import as one transaction, and export. The format is described in
// regfile.h. The parser never touches the registry, so that a file with an error anywhere changes
// nothing and the parser alone can be fuzzed.
#include "platform/regfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/registry.h"
#include "platform/winerror.h"

namespace tarn::platform {

namespace {

// The header that ParseHeader accepts, compared exactly and case-sensitively after blanks are
// trimmed, and the one that ExportRegText always writes. In a UTF-16 file it also makes the string
// types' hex data UTF-16.
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
// The older header is accepted, but its hex data are always taken as raw bytes, even in a UTF-16
// file.
constexpr std::string_view kHeader4 = "REGEDIT4";

// Only space and tab count as blanks. A '\r' is not one; NextLine strips a single trailing '\r'
// itself.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) { return TrimLeft(TrimRight(s)); }

// Folds ASCII only: every byte outside 'A'..'Z', including each byte of a multi-byte UTF-8
// character, compares as it is.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Gives -1 for any character that is not a hex digit, which ParseHexNumber turns into a failure.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses 1 to `maxDigits` hexadecimal digits and nothing else.
bool ParseHexNumber(std::string_view s, std::size_t maxDigits, std::uint32_t* out) {
  // Empty input fails, and so does input with too many digits, so nine digits are refused rather
  // than overflowing 32 bits.
  if (s.empty() || s.size() > maxDigits) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    // Each digit shifts in four bits: "1F" gives 0x1, then (0x1 << 4) | 0xF = 0x1F. With at most 8
    // digits no bit is lost.
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  *out = v;
  return true;
}

// The character of the UTF-8 sequence at s[at]: its length (1 to 4) and code point, or 0 when
// the bytes there are not one well-formed character (overlong forms and surrogates included).
std::size_t DecodeUtf8(std::string_view s, std::size_t at, std::uint32_t* codePoint) {
  // The caller must pass at < s.size(). The length check below guards only the continuation bytes.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t cp = 0, least = 0;
  // Lead bytes 0x80..0xC1 and 0xF5..0xFF reach the last branch, because continuation bytes start
  // no character and 0xC0 or 0xC1 could only begin overlong two-byte forms.
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not a character.
  if (s.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    // Each continuation byte must be 10xxxxxx and adds six bits to the code point.
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + i) & 0x3Fu);
  }
  // `least` rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. ED A0 80 decodes
  // to the surrogate 0xD800, and F4 90 80 80 decodes to 0x110000, which is above the limit.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return length;
}

// Example: 0xE9 gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | 0x29 = 0xA9. The only caller passes
// values from Utf16ToUtf8, which never exceed 0x10FFFF.
void AppendUtf8(std::string* out, std::uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends UTF-16 text (without its byte-order mark) to `out` as UTF-8. False at the first unit
// that makes no character (half of a surrogate pair, or a lone last byte); `out` then holds the
// text before it.
bool Utf16ToUtf8(std::string_view bytes, bool bigEndian, std::string* out) {
  const auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<std::uint32_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
  };
  out->reserve(out->size() + bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // An odd last byte has no partner to make a unit with.
    if (bytes.size() - i < 2) return false;
    std::uint32_t cp = unit(i);
    // A low surrogate with no high surrogate before it.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed, inside the text, by a low one.
      if (bytes.size() - i < 4) return false;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra i
      // += 2 skips the low unit just used.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    AppendUtf8(out, cp);
  }
  return true;
}

// A printable, bounded excerpt of the input for messages: long texts are cut, so a message stays
// one readable line whatever the file holds.
std::string Excerpt(std::string_view s) {
  // The cut is made by bytes, so a character split at byte 40 shows its remaining bytes as \xNN
  // escapes from PrintableText.
  constexpr std::size_t kMax = 40;
  std::string out = PrintableText(s.substr(0, kMax));
  if (s.size() > kMax) out += "...";
  return out;
}

// Always returns false so that callers can write `return Fail(...)`. With a null `error` the
// message is dropped and only the result remains.
bool SetError(RegFileError* error, const std::string& file, int line, std::string message) {
  if (error) {
    error->file = file;
    error->line = line;
    error->message = std::move(message);
  }
  return false;
}

// Known statuses read as text followed by the number, such as "access denied (error N)". Any other
// status gets only its number, so 1234 becomes "(error 1234)".
std::string DescribeError(LONG status) {
  const char* text = nullptr;
  switch (static_cast<DWORD>(status)) {
    case ERROR_FILE_NOT_FOUND: text = "not found"; break;
    case ERROR_PATH_NOT_FOUND: text = "path not found"; break;
    case ERROR_ACCESS_DENIED: text = "access denied"; break;
    case ERROR_INVALID_HANDLE: text = "invalid handle"; break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: text = "not enough memory"; break;
    case ERROR_INVALID_DATA: text = "invalid data"; break;
    case ERROR_INVALID_PARAMETER: text = "invalid parameter"; break;
    case ERROR_BADKEY: text = "bad key name"; break;
    case ERROR_KEY_DELETED: text = "the key was deleted"; break;
    case ERROR_CANTWRITE: text = "the registry cannot be written"; break;
    case ERROR_BADDB: text = "the registry store is damaged"; break;
    default: break;
  }
  std::string out = text ? std::string(text) + " " : std::string();
  out += "(error " + std::to_string(status) + ")";
  return out;
}

// Turns text into a list of RegFileStep without calling the registry. Run checks the header, then
// reads each line. A key line sets the current section and adds a CreateKey or DeleteKey step. A
// value line adds a SetValue or DeleteValue step that copies the section's key. Fail records the
// file and line and returns false, so the first error ends the parse. `steps_` may be null, which
// only validates the text.
class Parser {
 public:
  // `utf16`: the text was read from a UTF-16 file (and is now UTF-8).
  Parser(std::string_view text, const std::string& fileName, std::vector<RegFileStep>* steps,
         RegFileError* error, bool utf16)
      : text_(text), fileName_(fileName), steps_(steps), error_(error), utf16_(utf16) {}

  // True when the whole text parsed. On false, `error` holds the first error and `steps` holds the
  // steps parsed before it.
  bool Run();

 private:
  // The next physical line without its line end; false at the end of the text.
  bool NextLine(std::string_view* line);
  bool Fail(int line, std::string message);
  bool ParseHeader();
  bool ParseKeyLine(std::string_view line, int lineNo);
  bool ParseValueLine(std::string_view line, int lineNo);
  // Reads a quoted text starting at s[0] == '"'; on success `s` is left after the closing quote.
  bool ParseQuoted(std::string_view* s, std::string* out, int lineNo, const char* what);
  bool ParseHexBytes(std::string_view s, std::string* out, int lineNo);

  // A view into the caller's text, or into ParseRegText's converted copy, which must outlive Run.
  std::string_view text_;
  // Byte offset of the next unread line. It can pass text_.size() by one after a last line that
  // has no line end.
  std::size_t pos_ = 0;
  int lineNo_ = 0;  // number of the last line returned by NextLine
  const std::string& fileName_;
  std::vector<RegFileStep>* steps_;
  RegFileError* error_;
  // Set when ParseRegText converted the text from UTF-16.
  const bool utf16_;
  // The string types' hex data are UTF-16 (a UTF-16 file of version 5.00).
  bool wideData_ = false;
  // The section that value lines belong to: none yet, a key being set, or a key being deleted.
  enum class Section { None, Key, Delete } section_ = Section::None;
  // A copy of the last key line's step. Every value step of its section takes over its root,
  // subKey and keyPath.
  RegFileStep sectionKey_;
};

bool Parser::Fail(int line, std::string message) {
  return SetError(error_, fileName_, line, std::move(message));
}

bool Parser::NextLine(std::string_view* line) {
  // After a last line without '\n', pos_ is text_.size() + 1, so the test must be >= rather than
  // ==.
  if (pos_ >= text_.size()) return false;
  std::size_t end = text_.find('\n', pos_);
  if (end == std::string_view::npos) end = text_.size();
  std::string_view l = text_.substr(pos_, end - pos_);
  // Only one '\r' is removed, so CRLF and LF files give the same lines.
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  // A final '\n' leaves pos_ at text_.size(), so no empty line is returned after it.
  pos_ = end + 1;
  ++lineNo_;
  *line = l;
  return true;
}

bool Parser::ParseHeader() {
  std::string_view line;
  while (NextLine(&line)) {
    std::string_view t = Trim(line);
    // Blank lines may come before the header. A ';' comment line there is an error.
    if (t.empty()) continue;
    if (t == kHeader5 || t == kHeader4) {
      // The string types' hex data are UTF-16 only when both hold: the file was UTF-16 and its
      // header is version 5.00.
      wideData_ = utf16_ && t == kHeader5;
      return true;
    }
    return Fail(lineNo_, "expected the header \"" + std::string(kHeader5) + "\" or \"" +
                             std::string(kHeader4) + "\", found \"" + Excerpt(t) + "\"");
  }
  return Fail(lineNo_ == 0 ? 1 : lineNo_,
              "the file is empty: expected the header \"" + std::string(kHeader5) + "\" or \"" +
                  std::string(kHeader4) + "\"");
}

bool Parser::Run() {
  // A UTF-8 byte-order mark is skipped. UTF-16 text arrives here already converted, without a
  // mark.
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  if (!ParseHeader()) return false;

  std::string_view line;
  while (NextLine(&line)) {
    // The first physical line of the entry is kept for messages, even when continuation lines move
    // lineNo_ on.
    const int start = lineNo_;
    std::string_view t = Trim(line);
    // Comments are recognised only as whole lines. A ';' after a value is not stripped and becomes
    // part of the data being parsed.
    if (t.empty() || t.front() == ';') continue;
    if (t.front() == '[') {
      if (!ParseKeyLine(t, start)) return false;
      continue;
    }
    if (t.front() != '"' && t.front() != '@') {
      return Fail(start, "unrecognised line \"" + Excerpt(t) +
                             "\" (expected [KEY], \"NAME\"=DATA, @=DATA or a ; comment)");
    }
    // A value line: join its continuation lines first.
    std::string joined;
    bool continued = false;
    // Example: `"a"=hex:01,\` followed by `  02` joins to `"a"=hex:01,02`. The backslash is
    // dropped and the next line loses its indent, matching what AppendHex writes. A joined line
    // that still ends with '\' pulls in one more line.
    while (!t.empty() && t.back() == '\\') {
      // Until the first join, `t` views the file text. From then on `joined` owns it.
      if (!continued) joined.assign(t.data(), t.size());
      continued = true;
      joined.pop_back();
      std::string_view next;
      if (!NextLine(&next)) {
        return Fail(start, "the file ends inside a value continued with a backslash");
      }
      std::string_view n = Trim(next);
      joined.append(n.data(), n.size());
      // `t` is reset after every append, since appending may reallocate `joined` and leave the old
      // view pointing at freed memory.
      t = std::string_view(joined);
    }
    if (!ParseValueLine(t, start)) return false;
  }
  return true;
}

bool Parser::ParseKeyLine(std::string_view t, int lineNo) {
  if (t.back() != ']' || t.size() < 2) {
    return Fail(lineNo, "a key line must end with ']': \"" + Excerpt(t) + "\"");
  }
  // For `[-HKCU\Software\X]` this gives "-HKCU\Software\X", and the '-' marks the key for
  // deletion.
  std::string_view path = t.substr(1, t.size() - 2);
  bool remove = false;
  if (!path.empty() && path.front() == '-') {
    remove = true;
    path.remove_prefix(1);
  }
  if (path.empty()) return Fail(lineNo, "empty key name in \"" + Excerpt(t) + "\"");
  // The key path later reaches the registry as a zero-terminated c_str().
  if (path.find('\0') != std::string_view::npos) {
    return Fail(lineNo, "the key name \"" + Excerpt(path) +
                            "\" holds a zero byte, which would cut it short and name another key");
  }
  RegFileStep step;
  step.line = lineNo;
  step.keyPath.assign(path.data(), path.size());
  // SplitRootKey matches the hive case-insensitively, in long or short form, and puts everything
  // after the first backslash in subKey.
  if (!SplitRootKey(path, &step.root, &step.subKey)) {
    std::string_view hive = path.substr(0, path.find('\\'));
    return Fail(lineNo, "unknown hive \"" + Excerpt(hive) +
                            "\" (expected HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS, "
                            "HKEY_CLASSES_ROOT or their short forms HKLM, HKCU, HKU, HKCR)");
  }
  // A path that is only a hive, such as "HKCU", has no components to check. "HKCU\" has one empty
  // component and fails below.
  if (path.find('\\') != std::string_view::npos) {
    // Every component below the hive must be a real key name.
    std::string_view rest = step.subKey;
    for (;;) {
      std::size_t cut = rest.find('\\');
      std::string_view name = rest.substr(0, cut);
      if (name.empty()) {
        return Fail(lineNo, "empty key name in the path \"" + Excerpt(path) + "\"");
      }
      // The byte length of each component is what is compared with MAX_KEY_NAME.
      if (name.size() > MAX_KEY_NAME) {
        return Fail(lineNo, "key name longer than " + std::to_string(MAX_KEY_NAME) +
                                " characters in \"" + Excerpt(path) + "\"");
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  // [HKCU] may open a bare hive, but [-HKCU] may not delete one.
  if (remove && step.subKey.empty()) {
    return Fail(lineNo, "a whole hive cannot be deleted: \"" + Excerpt(t) + "\"");
  }
  step.kind = remove ? RegFileStep::Kind::DeleteKey : RegFileStep::Kind::CreateKey;
  section_ = remove ? Section::Delete : Section::Key;
  // Copied before the move below, so the section keeps the key's root and paths.
  sectionKey_ = step;
  if (steps_) steps_->push_back(std::move(step));
  return true;
}

bool Parser::ParseQuoted(std::string_view* s, std::string* out, int lineNo, const char* what) {
  std::string_view in = *s;
  out->clear();
  std::size_t i = 1;  // after the opening quote
  for (;;) {
    if (i >= in.size()) return Fail(lineNo, std::string("unterminated ") + what);
    char c = in[i];
    if (c == '"') break;
    if (c == '\\') {
      if (i + 1 >= in.size()) return Fail(lineNo, std::string("unterminated ") + what);
      char e = in[i + 1];
      if (e != '\\' && e != '"') {
        return Fail(lineNo, std::string("unknown escape sequence \"\\") + Excerpt({&e, 1}) +
                                "\" in " + what + " (only \\\\ and \\\" are known)");
      }
      out->push_back(e);
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  // The closing quote is skipped too. The caller checks what follows it.
  s->remove_prefix(i + 1);
  return true;
}

bool Parser::ParseHexBytes(std::string_view s, std::string* out, int lineNo) {
  out->clear();
  s = Trim(s);
  // Empty data, as in `hex:`, is a valid value of zero bytes.
  if (s.empty()) return true;
  for (;;) {
    std::size_t cut = s.find(',');
    // Blanks around each byte are allowed: "01, 2,ff" gives the bytes 01 02 ff. A trailing comma,
    // as in "01,", leaves an empty last item and fails.
    std::string_view item = Trim(s.substr(0, cut));
    std::uint32_t byte = 0;
    if (item.empty()) {
      return Fail(lineNo, "bad hex data: a byte is missing between commas or at the end");
    }
    if (!ParseHexNumber(item, 2, &byte)) {
      return Fail(lineNo, "bad hex data: \"" + Excerpt(item) +
                              "\" is not a byte of one or two hexadecimal digits");
    }
    out->push_back(static_cast<char>(byte));
    if (cut == std::string_view::npos) return true;
    s.remove_prefix(cut + 1);
  }
}

bool Parser::ParseValueLine(std::string_view t, int lineNo) {
  // These two checks guarantee that every value step follows a CreateKey step. ApplySteps relies
  // on this for its open key.
  if (section_ == Section::None) {
    return Fail(lineNo, "a value line before any [KEY] line");
  }
  if (section_ == Section::Delete) {
    return Fail(lineNo, "a value line in the section [-" + Excerpt(sectionKey_.keyPath) +
                            "], which deletes the key");
  }
  RegFileStep step;
  step.line = lineNo;
  // '@' names the default value, whose valueName stays empty.
  if (t.front() == '@') {
    t.remove_prefix(1);
  } else {
    if (!ParseQuoted(&t, &step.valueName, lineNo, "value name")) return false;
    if (step.valueName.find('\0') != std::string::npos) {
      return Fail(lineNo, "the value name \"" + Excerpt(step.valueName) +
                              "\" holds a zero byte, which would cut it short and name another "
                              "value");
    }
    // The byte length of the UTF-8 name is what is compared with MAX_VALUE_NAME.
    if (step.valueName.size() > MAX_VALUE_NAME) {
      return Fail(lineNo, "value name longer than " + std::to_string(MAX_VALUE_NAME) +
                              " characters");
    }
  }
  t = TrimLeft(t);
  if (t.empty() || t.front() != '=') {
    return Fail(lineNo, "expected '=' after the value name");
  }
  t = TrimLeft(t.substr(1));
  step.root = sectionKey_.root;
  step.subKey = sectionKey_.subKey;
  step.keyPath = sectionKey_.keyPath;

  if (t.empty()) return Fail(lineNo, "the value has no data");
  if (t.front() == '"') {
    if (!ParseQuoted(&t, &step.data, lineNo, "text value")) return false;
    if (!Trim(t).empty()) {
      return Fail(lineNo, "unexpected text \"" + Excerpt(Trim(t)) + "\" after the value");
    }
    step.kind = RegFileStep::Kind::SetValue;
    step.type = REG_SZ;
    step.data.push_back('\0');  // stored with its terminating zero
  } else if (t.front() == '-') {
    // `"a"=-` deletes the value. Nothing but blanks may follow the '-'.
    if (!Trim(t.substr(1)).empty()) {
      return Fail(lineNo, "unexpected text \"" + Excerpt(Trim(t.substr(1))) + "\" after '-'");
    }
    step.kind = RegFileStep::Kind::DeleteValue;
  } else if (StartsWithNoCase(t, "dword:")) {
    std::string_view digits = Trim(t.substr(6));
    std::uint32_t v = 0;
    if (!ParseHexNumber(digits, 8, &v)) {
      return Fail(lineNo, "bad dword value \"" + Excerpt(digits) +
                              "\" (expected 1 to 8 hexadecimal digits)");
    }
    step.kind = RegFileStep::Kind::SetValue;
    step.type = REG_DWORD;
    // Least significant byte first: dword:1f gives v = 0x1F and the data bytes 1f 00 00 00.
    for (int i = 0; i < 4; ++i) step.data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  } else if (StartsWithNoCase(t, "hex:")) {
    step.kind = RegFileStep::Kind::SetValue;
    step.type = REG_BINARY;
    if (!ParseHexBytes(t.substr(4), &step.data, lineNo)) return false;
  } else if (StartsWithNoCase(t, "hex(")) {
    // The first ')' ends the type number. "hex():" has an empty number, which ParseHexNumber
    // refuses.
    std::size_t close = t.find(')');
    std::uint32_t type = 0;
    if (close == std::string_view::npos || !ParseHexNumber(t.substr(4, close - 4), 8, &type)) {
      return Fail(lineNo, "bad value type in \"" + Excerpt(t) +
                              "\" (expected hex(N): with N of 1 to 8 hexadecimal digits)");
    }
    if (close + 1 >= t.size() || t[close + 1] != ':') {
      return Fail(lineNo, "expected ':' after \"" + Excerpt(t.substr(0, close + 1)) + "\"");
    }
    step.kind = RegFileStep::Kind::SetValue;
    step.type = type;
    if (!ParseHexBytes(t.substr(close + 2), &step.data, lineNo)) return false;
    // Example: for a string type in a UTF-16 file of version 5.00, the bytes 41,00,00,00 are the
    // units 0x0041 and 0x0000, and they become 'A' followed by a zero byte. The bytes are always
    // read little-endian, whatever byte order the file had.
    if (wideData_ && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
      std::string text;
      if (!Utf16ToUtf8(step.data, false, &text)) {
        return Fail(lineNo, "the data of \"" + Excerpt(t.substr(0, close + 2)) +
                                "\" are not UTF-16 text, which a UTF-16 file of version 5.00 "
                                "holds for this type");
      }
      step.data = std::move(text);
    }
  } else {
    return Fail(lineNo, "unrecognised value data \"" + Excerpt(t) +
                            "\" (expected \"text\", dword:, hex:, hex(N): or -)");
  }
  if (steps_) steps_->push_back(std::move(step));
  return true;
}

// Closes a key handle when it goes out of scope.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() { Reset(); }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  // The moved-from holder is left empty, so only one holder ever closes the key. This is what lets
  // a Level in WalkRegTree be moved when its vector grows.
  KeyHolder(KeyHolder&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  KeyHolder& operator=(KeyHolder&& other) noexcept {
    if (this != &other) {
      Reset();
      key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
  }
  // Any key held before is closed before the slot is handed out, so a holder reused for another
  // open call does not keep its old key open.
  HKEY* Out() {
    Reset();
    return &key_;
  }
  HKEY get() const { return key_; }
  void Reset() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};

// Gives the long name of a predefined hive, or an empty string for any other key. ExportRegText
// uses it only when RegKeyPath gives no path.
const char* HiveName(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (root == HKEY_USERS) return "HKEY_USERS";
  if (root == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  return "";
}

// Runs the parsed steps in order inside one RegTransaction and commits only after the last step
// succeeds. `current` holds the key opened by the latest CreateKey step, and the value steps after
// it act on that key. A failing step returns before Commit, with the step's line in the message.
bool ApplySteps(const std::vector<RegFileStep>& steps, const std::string& fileName,
                RegFileError* error) {
  auto fail = [&](int line, std::string message) {
    return SetError(error, fileName, line, std::move(message));
  };
  RegTransaction transaction;
  if (transaction.status() != 0) {
    return fail(0, "cannot begin a registry transaction: " + DescribeError(transaction.status()));
  }
  KeyHolder current;
  for (const RegFileStep& step : steps) {
    LONG rc = 0;
    switch (step.kind) {
      case RegFileStep::Kind::CreateKey:
        // Out() closes the previous section's key before this one is created or opened.
        rc = RegCreateKeyEx(step.root, step.subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, current.Out(), nullptr);
        if (rc != 0) {
          return fail(step.line, "cannot create the key \"" + PrintableText(step.keyPath) + "\": " +
                                     DescribeError(rc));
        }
        break;
      case RegFileStep::Kind::DeleteKey:
        // No value step can follow until the next CreateKey, which opens a new key, so none needs
        // this handle.
        current.Reset();
        rc = RegDeleteTree(step.root, step.subKey.c_str());
        // A key that is already absent counts as deleted, so [-KEY] for a missing key succeeds.
        if (rc != 0 && rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
          return fail(step.line, "cannot delete the key \"" + PrintableText(step.keyPath) + "\": " +
                                     DescribeError(rc));
        }
        break;
      case RegFileStep::Kind::SetValue:
        // For REG_SZ the size includes the terminating zero that ParseValueLine appended.
        rc = RegSetValueEx(current.get(), step.valueName.c_str(), 0, step.type,
                           reinterpret_cast<const BYTE*>(step.data.data()),
                           static_cast<DWORD>(step.data.size()));
        if (rc != 0) {
          return fail(step.line, "cannot set the value \"" + Excerpt(step.valueName) +
                                     "\" of \"" + PrintableText(step.keyPath) + "\": " + DescribeError(rc));
        }
        break;
      case RegFileStep::Kind::DeleteValue:
        rc = RegDeleteValue(current.get(), step.valueName.c_str());
        // As with keys, deleting a value that does not exist succeeds.
        if (rc != 0 && rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
          return fail(step.line, "cannot delete the value \"" + Excerpt(step.valueName) +
                                     "\" of \"" + PrintableText(step.keyPath) + "\": " + DescribeError(rc));
        }
        break;
    }
  }
  current.Reset();
  LONG rc = transaction.Commit();
  if (rc != 0) return fail(0, "cannot commit the registry transaction: " + DescribeError(rc));
  return true;
}

// Text that a quoted .reg string gives back unchanged: no zero byte (it would end the value
// early) and no line break (it would end the line).
bool QuotableText(std::string_view s) {
  // The explicit length 3 is needed: a view built from the literal alone would stop at its zero
  // byte and search for no character at all.
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  for (char c : s) {
    // A backslash goes before each backslash and quote, and ParseQuoted undoes it: a"b is written
    // as "a\"b".
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// Hex data wrapped as Windows wraps it: a line is cut after the comma that takes it to 77
// characters or more, ends with a backslash, and the next line is indented by two blanks.
void AppendHex(std::string* out, std::size_t lineStart, const BYTE* data, DWORD size) {
  static const char kDigits[] = "0123456789abcdef";
  // The column counts from the start of the value line, so the `"name"=hex:` prefix already
  // written counts toward the first line's width.
  std::size_t column = out->size() - lineStart;
  for (DWORD i = 0; i < size; ++i) {
    out->push_back(kDigits[data[i] >> 4]);
    out->push_back(kDigits[data[i] & 0x0F]);
    column += 2;
    if (i + 1 < size) {
      out->push_back(',');
      ++column;
      // Each byte and its comma add 3 columns. No comma or break follows the last byte, so the
      // data never end with a backslash. After a break the indent counts as 2 columns.
      if (column >= 77) {
        out->append("\\\n  ");
        column = 2;
      }
    }
  }
}

LONG ExportValue(std::string* out, const std::string& name, DWORD type, const BYTE* data,
                 DWORD size) {
  // A name with a zero byte or a line break could not be read back, so the whole export fails with
  // ERROR_INVALID_DATA.
  if (!QuotableText(name)) return static_cast<LONG>(ERROR_INVALID_DATA);
  std::size_t lineStart = out->size();
  // The empty name is the default value, written as '@'.
  if (name.empty()) {
    out->push_back('@');
  } else {
    AppendQuoted(out, name);
  }
  out->push_back('=');
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A REG_SZ is written as quoted text only when it ends with its zero byte and the rest holds no
  // zero byte or line break. Any other REG_SZ falls through to hex(N): bytes.
  if (type == REG_SZ && size >= 1 && bytes.back() == '\0' &&
      QuotableText(bytes.substr(0, size - 1))) {
    AppendQuoted(out, bytes.substr(0, size - 1));
  } else if (type == REG_DWORD && size == 4) {
    char buf[16];
    // The bytes are little-endian: 1f 00 00 00 gives 0x1F, written as dword:0000001f. A REG_DWORD
    // of any size other than 4 uses the hex(N): form instead.
    std::uint32_t v = static_cast<std::uint32_t>(data[0]) |
                      (static_cast<std::uint32_t>(data[1]) << 8) |
                      (static_cast<std::uint32_t>(data[2]) << 16) |
                      (static_cast<std::uint32_t>(data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", v);
    out->append(buf);
  } else {
    // Other types, string types included, are written as their raw bytes. Since the exported file
    // is UTF-8, the parser reads them back unchanged.
    if (type == REG_BINARY) {
      out->append("hex:");
    } else {
      // "hex(ffffffff):" with its terminating zero takes 15 bytes.
      char buf[24];
      std::snprintf(buf, sizeof buf, "hex(%x):", type);
      out->append(buf);
    }
    AppendHex(out, lineStart, data, size);
  }
  out->push_back('\n');
  return 0;
}

// One key of an export: its "[KEY]" line and its values, then the blank line.
LONG ExportKey(HKEY key, const std::string& path, std::string* out) {
  // A path with a zero byte or line break stops the whole export, as WalkRegTree returns the first
  // nonzero status.
  if (!QuotableText(path)) return static_cast<LONG>(ERROR_INVALID_DATA);
  out->append("[").append(path).append("]\n");

  DWORD maxName = 0, maxData = 0;
  // Measures the longest value name and the largest data once, so the buffers usually need no
  // regrowth during enumeration.
  LONG rc = RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &maxName, &maxData, nullptr, nullptr);
  if (rc != 0) return rc;
  // One byte more than the reported longest name, for the zero that RegEnumValue writes after the
  // name.
  std::vector<char> name(static_cast<std::size_t>(maxName) + 1);
  std::vector<BYTE> data(static_cast<std::size_t>(maxData) + 1);
  int remeasured = 0;
  // `index` advances only after a value is exported, so a retry below asks for the same value
  // again.
  for (DWORD index = 0;;) {
    DWORD nameSize = static_cast<DWORD>(name.size());
    DWORD dataSize = static_cast<DWORD>(data.size());
    DWORD type = 0;
    rc = RegEnumValue(key, index, name.data(), &nameSize, nullptr, &type, data.data(), &dataSize);
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    // At most 8 remeasurements per key. After that, ERROR_MORE_DATA is returned like any other
    // error.
    if (rc == static_cast<LONG>(ERROR_MORE_DATA) && remeasured < 8) {
      // Another process made a name or value longer since the key was measured: measure again.
      ++remeasured;
      rc = RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           &maxName, &maxData, nullptr, nullptr);
      if (rc != 0) return rc;
      name.resize(std::max<std::size_t>(name.size(), static_cast<std::size_t>(maxName) + 1));
      // dataSize is included because, on ERROR_MORE_DATA, RegEnumValue reports there the size the
      // value needs.
      data.resize(std::max<std::size_t>(
          {data.size(), static_cast<std::size_t>(maxData) + 1, static_cast<std::size_t>(dataSize)}));
      continue;
    }
    if (rc != 0) return rc;
    // The name is taken by its length nameSize, so a zero byte inside it reaches QuotableText and
    // is refused.
    rc = ExportValue(out, std::string(name.data(), nameSize), type, data.data(), dataSize);
    if (rc != 0) return rc;
    ++index;
  }
  out->push_back('\n');
  return 0;
}

}  // namespace

// Copies well-formed UTF-8 characters that are not control characters. Every other byte is written
// as \xNN in lowercase hex: "a\tb" gives a\x09b, and U+0085 (bytes c2 85) gives \xc2\x85.
std::string PrintableText(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    std::size_t length = DecodeUtf8(text, i, &cp);
    // A malformed sequence leaves length 0 and is escaped one byte at a time, and decoding starts
    // afresh at the next byte. A control character has all of its bytes escaped.
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (length > 0 && !control) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    // A control character is shown byte by byte (a C1 control is two bytes in UTF-8), as is a
    // byte that starts no well-formed character.
    for (std::size_t end = i + std::max<std::size_t>(length, 1); i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      out.append("\\x").push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out;
}

// Appends to `names` without clearing it, in enumeration order. Returns 0 at ERROR_NO_MORE_ITEMS,
// or the first other error.
LONG EnumRegSubkeys(HKEY key, std::vector<std::string>* names) {
  for (DWORD index = 0;; ++index) {
    // Room for the longest key name and its zero. `size` comes back as the name's length without
    // the zero.
    char name[MAX_KEY_NAME + 1];
    DWORD size = sizeof name;
    const LONG rc = RegEnumKeyEx(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) return 0;
    if (rc != 0) return rc;
    names->emplace_back(name, size);
  }
}

// Walks depth-first in pre-order: `visit` sees each key before its subkeys, and siblings in the
// order EnumRegSubkeys lists them. Each level lists all its children before any child is opened.
// The first nonzero status from `visit` or from a registry call stops the walk and is returned.
// Example: from HKCU\A with children B and C, the walk visits HKCU\A, then HKCU\A\B and its
// subtree, then HKCU\A\C.
LONG WalkRegTree(HKEY key, const std::string& path, const RegTreeVisitor& visit) {
  // One level of the walk: a key whose subkeys are being visited. Only the length of the key's
  // path is kept, the path itself being a prefix of `current`: a copy per level would cost the
  // square of the depth.
  struct Level {
    HKEY key;
    KeyHolder owned;  // empty for the caller's key
    std::size_t pathSize;
    std::vector<std::string> children;
    std::size_t next = 0;
  };
  std::string current = path;
  LONG rc = visit(key, current);
  if (rc != 0) return rc;
  std::vector<Level> stack;
  // The caller's key is not owned, so the empty holder leaves it open when this level is popped.
  stack.push_back(Level{key, KeyHolder(), current.size(), {}});
  rc = EnumRegSubkeys(key, &stack.back().children);
  if (rc != 0) return rc;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      // Popping destroys the level's KeyHolder, which closes the subkey once all its children are
      // done.
      stack.pop_back();
      continue;
    }
    // The reference is used only before the push_back below, which could move `level.children`.
    const std::string& child = level.children[level.next++];
    KeyHolder sub;
    rc = RegOpenKeyEx(level.key, child.c_str(), 0, KEY_READ, sub.Out());
    if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) continue;  // deleted meanwhile
    if (rc != 0) return rc;
    // `current` is cut back to this level's path before the child is appended. After HKCU\A\B and
    // its subtree, HKCU\A\C is built from "HKCU\A".
    current.resize(level.pathSize);
    current.append("\\").append(child);
    rc = visit(sub.get(), current);
    if (rc != 0) return rc;
    // Read before `sub` is moved into the new level, which leaves `sub` empty.
    const HKEY handle = sub.get();
    stack.push_back(Level{handle, std::move(sub), current.size(), {}});  // `level` is stale now
    rc = EnumRegSubkeys(handle, &stack.back().children);
    if (rc != 0) return rc;
  }
  return 0;
}

std::string RegFileError::ToString() const {
  if (line > 0) return file + ":" + std::to_string(line) + ": " + message;
  return file + ": " + message;
}

// Matches the first path component against the long and short hive names, case-insensitively:
// "hklm\Software" matches the HKLM entry and gives the subkey "Software". `root` and `subKey` may
// be null when only the check is wanted. Both "HKCU" and "HKCU\" give an empty subKey.
bool SplitRootKey(std::string_view path, HKEY* root, std::string* subKey) {
  static const struct {
    std::string_view longName, shortName;
    std::uint32_t value;
  } kHives[] = {
      {"HKEY_LOCAL_MACHINE", "HKLM", 0x80000002u},
      {"HKEY_CURRENT_USER", "HKCU", 0x80000001u},
      {"HKEY_USERS", "HKU", 0x80000003u},
      {"HKEY_CLASSES_ROOT", "HKCR", 0x80000000u},
  };
  std::size_t cut = path.find('\\');
  std::string_view hive = path.substr(0, cut);
  for (const auto& h : kHives) {
    if (EqualsNoCase(hive, h.longName) || EqualsNoCase(hive, h.shortName)) {
      if (root) *root = PredefinedKey(h.value);
      if (subKey) {
        if (cut == std::string_view::npos) {
          subKey->clear();
        } else {
          subKey->assign(path.substr(cut + 1));
        }
      }
      return true;
    }
  }
  return false;
}

bool ParseRegText(std::string_view text, const std::string& fileName,
                  std::vector<RegFileStep>* steps, RegFileError* error) {
  // Cleared first, so after a failure `steps` holds only the steps parsed before the error.
  if (steps) steps->clear();
  // UTF-16 text (known by its byte-order mark) is parsed as the same text in UTF-8. Line ends
  // convert one for one, so the line numbers of messages stay those of the file.
  std::string converted;
  // FF FE marks little-endian text and FE FF big-endian. Below, text[0] == 0xFE selects
  // big-endian.
  const bool utf16 = text.size() >= 2 && (text.substr(0, 2) == "\xFF\xFE" ||
                                          text.substr(0, 2) == "\xFE\xFF");
  if (utf16) {
    if (!Utf16ToUtf8(text.substr(2), text[0] == '\xFE', &converted)) {
      // The failing line is one more than the number of line ends converted before the break: a
      // break on the third line follows two '\n'.
      const auto line = 1 + std::count(converted.begin(), converted.end(), '\n');
      return SetError(error, fileName, static_cast<int>(line),
                      "the UTF-16 text breaks off inside a character (half of a surrogate pair, "
                      "or a last odd byte)");
    }
    // `converted` lives until the parser returns, so the parser's views into it stay valid.
    text = converted;
  }
  Parser parser(text, fileName, steps, error, utf16);
  return parser.Run();
}

bool ImportRegText(std::string_view text, const std::string& fileName, RegFileError* error) {
  std::vector<RegFileStep> steps;
  if (!ParseRegText(text, fileName, &steps, error)) return false;
  return ApplySteps(steps, fileName, error);
}

bool ImportRegFile(const std::string& path, RegFileError* error) {
  auto fail = [&](std::string message) { return SetError(error, path, 0, std::move(message)); };
  // O_CLOEXEC keeps the descriptor from being inherited by a program started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return fail("cannot open the file: " + std::string(std::strerror(err)) + " (error " +
                std::to_string(WinErrorFromErrno(err, ErrnoSource::File, path.c_str())) + ")");
  }
  struct stat st {};
  // Directories, FIFOs and devices are refused before anything is read. An fstat failure gets the
  // same message.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("cannot read the file: it is not a regular file");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("cannot read the file: " + std::string(std::strerror(err)));
    }
    if (n == 0) break;
    // The whole file is held in memory, since the parser works on one text.
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The file's path names the file in every message.
  return ImportRegText(text, path, error);
}

LONG ExportRegText(std::string_view keyPath, std::string* out) {
  HKEY root = nullptr;
  std::string subKey;
  // Checked before anything is opened. `*out` is written only on success, so a failure leaves it
  // unchanged.
  if (!out) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  if (!SplitRootKey(keyPath, &root, &subKey)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  KeyHolder key;
  LONG rc = RegOpenKeyEx(root, subKey.c_str(), 0, KEY_READ, key.Out());
  if (rc != 0) return rc;
  // The path as stored (its case, HKEY_CLASSES_ROOT resolved), so the file names the keys the
  // way the registry holds them.
  std::string path = RegKeyPath(key.get());
  if (path.empty()) {
    // The fallback builds the path from the name as given: "hkcu\Software" becomes
    // "HKEY_CURRENT_USER\Software", keeping the case of the subkey.
    path = HiveName(root);
    if (!subKey.empty()) path += "\\" + subKey;
  }
  // The header, then a blank line. ExportKey ends each key with a blank line, so sections come out
  // separated.
  std::string text(kHeader5);
  text.append("\n\n");
  // The walk visits in pre-order, so a parent's section comes before the sections of its subkeys.
  rc = WalkRegTree(key.get(), path, [&text](HKEY k, const std::string& p) {
    return ExportKey(k, p, &text);
  });
  if (rc != 0) return rc;
  *out = std::move(text);
  return 0;
}

}  // namespace tarn::platform
