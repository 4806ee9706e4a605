// Registry files (.reg text): the exchange format of the registry tool and of test fixtures.
//
// Accepted input: a "Windows Registry Editor Version 5.00" or "REGEDIT4" header line, then
// sections "[KEY]" (created when missing) or "[-KEY]" (the key tree deleted), each followed by
// value lines:
//   "name"="text"        @="text"               REG_SZ (the default value is @)
//   "name"=dword:0000002a                       REG_DWORD
//   "name"=hex:01,02     hex(2): hex(7): hex(b): REG_BINARY, REG_EXPAND_SZ, REG_MULTI_SZ,
//                                               REG_QWORD; hex(N): any other type N
//   "name"=-                                    the value deleted
// A line ending in a backslash continues on the next. Blank lines and lines starting with ';'
// are ignored. Keys name their hive in full (HKEY_LOCAL_MACHINE) or short (HKLM).
//
// Details of the text:
//   - The text is single-byte (ANSI) or UTF-8, with LF or CRLF line ends; a UTF-8 byte-order mark
//     is skipped. This system uses the ANSI registry calls, so in such a file the bytes of
//     hex(1), hex(2) and hex(7) data are the value's ANSI bytes, exactly what RegQueryValueEx
//     returns; both headers mean the same.
//   - UTF-16 text with a byte-order mark (little-endian, as Windows' own registry editor writes
//     it, or big-endian) is read as the same text in UTF-8. In such a file under the header
//     "Windows Registry Editor Version 5.00" the data of hex(1), hex(2) and hex(7) are UTF-16
//     little-endian, as that editor writes them, and are stored as the UTF-8 text the ANSI
//     calls return; data that are not whole UTF-16 text are an error. Under "REGEDIT4" they are
//     the value's bytes, as in any other file. A character that UTF-16 cannot hold (half of a
//     surrogate pair, or a last odd byte) is an error on its line.
//   - A key name or value name never holds a zero byte (from the file's bytes or a UTF-16 zero
//     character): the registry calls take names as zero-terminated text, so such a name would
//     name another key or value. The file is refused with the line.
//   - "text" data is stored as REG_SZ with its terminating zero, as Windows' own import does.
//     Inside quotes, \\ stands for a backslash and \" for a quote; any other backslash sequence
//     is an error.
//   - A continuation applies to value lines: the backslash is dropped and the next line is
//     appended without its leading blanks (hex data is exported that way, two blanks indented).
//   - The header must be the first line that is not blank. Every value line belongs to the
//     "[KEY]" section above it; a value line before any section, or in a "[-KEY]" section, is an
//     error. Deleting a key or value that does not exist is not an error.
//   - Key names are at most 255 characters, value names at most 16383; a key path has no empty
//     component, and a whole hive cannot be deleted.
//
// Export writes each key as a "[KEY]" line (the hive in full, names as stored), its values in
// their order, then a blank line, keys in enumeration order, depth first. A REG_SZ whose bytes
// are text with one terminating zero (no zero inside, no line break) is written as "text", a
// REG_DWORD of four bytes as dword:, anything else as hex:/hex(N): so that the bytes come back
// unchanged; hex lines are wrapped as Windows wraps them.
//
// An import is one registry transaction: the whole file is parsed first, and any error (with its
// file and line) leaves the registry as it was.
//
// Export walks the key tree with a stack of its own on the heap (WalkRegTree), not on the call
// stack: a stored tree of any depth exports, whatever created it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace tarn::platform {

struct RegFileError {
  std::string file;
  int line = 0;  // 0 when the error concerns the file as a whole
  std::string message;
  // "FILE:LINE: MESSAGE" (or "FILE: MESSAGE").
  std::string ToString() const;
};

// Splits "HKEY_LOCAL_MACHINE\\SOFTWARE\\X" (or "HKLM\\SOFTWARE\\X") into its root key and the
// path below it. False for an unknown hive.
bool SplitRootKey(std::string_view path, HKEY* root, std::string* subKey);

// One step of a parsed registry file, in file order.
struct RegFileStep {
  enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
  Kind kind = Kind::CreateKey;
  int line = 0;           // the line the step was read from
  HKEY root = nullptr;    // the hive
  std::string subKey;     // the key below the hive (empty: the hive itself)
  std::string keyPath;    // the key as the file names it, for messages
  std::string valueName;  // SetValue and DeleteValue; empty for the default value
  DWORD type = REG_NONE;  // SetValue
  std::string data;       // SetValue: the value's bytes
};

// Parses `text` (named `fileName` in errors) into its steps without touching the registry.
// False, with `error` filled (when not null), at the first error.
bool ParseRegText(std::string_view text, const std::string& fileName,
                  std::vector<RegFileStep>* steps, RegFileError* error);

// Parses `text` (named `fileName` in errors) and applies it to the local registry.
bool ImportRegText(std::string_view text, const std::string& fileName, RegFileError* error);
bool ImportRegFile(const std::string& path, RegFileError* error);

// Names and data shown to a person (messages, the registry tool's listings): UTF-8 text as it
// is, every other byte as \xHH (two lower-case hexadecimal digits). "Every other" is each control
// character (below 0x20, 0x7F, and the C1 controls U+0080 to U+009F) and each byte that is not
// part of valid UTF-8, so that no name or value can move the cursor, recolour or retitle a
// terminal. A backslash stays as it is: key paths are made of them.
std::string PrintableText(std::string_view text);

// The names of the subkeys of `key`, in enumeration order. Returns a Windows error number.
LONG EnumRegSubkeys(HKEY key, std::vector<std::string>* names);

// Called for each key of a walk with the key's handle (opened with KEY_READ) and its path;
// a non-zero Windows error number ends the walk with that status.
using RegTreeVisitor = std::function<LONG(HKEY key, const std::string& path)>;

// Visits `key` (named `path`) and every key below it, depth first, each key before its subkeys
// and subkeys in enumeration order. The pending keys are kept on the heap, so the call stack does
// not grow with the depth of the tree. A subkey that another process deletes during the walk is
// left out. Returns 0 or the first error (of the registry or of `visit`).
LONG WalkRegTree(HKEY key, const std::string& path, const RegTreeVisitor& visit);

// The key tree at `keyPath` as .reg text ("Windows Registry Editor Version 5.00"), in a form that
// ImportRegText reads back to the same keys, values and types. Returns a Windows error number.
LONG ExportRegText(std::string_view keyPath, std::string* out);

}  // namespace tarn::platform
