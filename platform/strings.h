// Texts of modules and of the system: LoadString of user32 and FormatMessage of kernel32.
//
// How a module carries its string table
//   A Windows module keeps its translated texts as string resources, numbered 0 to 65535. A
//   module of this platform (a program or a shared object) carries them as one exported object
//   of C linkage named "TarnStringTable" (kStringTableSymbol), a StringTable that points at an
//   array of {identifier, text} entries sorted by identifier, each identifier at most once:
//
//     static const tarn::platform::StringResource kStrings[] = {
//         {6002, "..."},
//         {6031, "..."},
//     };
//     TARN_STRING_TABLE(kStrings);   // at namespace scope, once per module
//
//   Texts are zero-terminated bytes of the ANSI code page (or UTF-8). As on Windows, a text of
//   length 0 is no string: it reads as missing. Only the module's own table counts: a table that
//   the module merely sees through its dependencies is not its strings.
//
// LoadStringA(module, identifier, buffer, bufferMax)
//   Copies the string into `buffer` (`bufferMax` characters with the terminating zero), cut to
//   bufferMax - 1 characters when longer, always terminated, and returns the characters copied
//   without the zero. A null module is the running program. 0 on failure, with the last error:
//   ERROR_RESOURCE_TYPE_NOT_FOUND (1813) for a module without a string table,
//   ERROR_RESOURCE_NAME_NOT_FOUND (1814) for an identifier the table lacks (the buffer then holds
//   an empty text), ERROR_INVALID_PARAMETER for a null buffer or a bufferMax below 1 (Windows's
//   read-only pointer form with bufferMax 0 exists only for wide strings).
//
// FormatMessageA(flags, source, messageId, languageId, buffer, size, arguments)
//   Only the system's messages are offered: FORMAT_MESSAGE_FROM_SYSTEM, with
//   FORMAT_MESSAGE_IGNORE_INSERTS (an insert such as %1 is left as it stands) and a maximum width
//   of 0 or FORMAT_MESSAGE_MAX_WIDTH_MASK. The text is the system's English text of the Windows
//   error number (platform/winerror.h, SystemErrorMessage); with width 0 it ends in "\r\n" as the
//   system's texts do, with FORMAT_MESSAGE_MAX_WIDTH_MASK it is one line without a line break.
//   Every language asked for gets English; a language that is neither neutral (primary language
//   0) nor English (primary language 9) is ERROR_RESOURCE_LANG_NOT_FOUND (15100).
//   Returns the characters stored without the terminating zero; 0 on failure with the last error:
//   ERROR_MR_MID_NOT_FOUND (317) for a number without a text, ERROR_INSUFFICIENT_BUFFER (122)
//   when the text and its zero do not fit in `size` characters (the buffer is left as it was),
//   ERROR_INVALID_PARAMETER (87) for other sources, an allocated buffer, a width that wraps lines,
//   a null buffer, a non-null `source` or `arguments`, and a text holding inserts without
//   FORMAT_MESSAGE_IGNORE_INSERTS (insert arguments are not offered).
#pragma once

#include <cstdint>

#include "platform/library.h"
#include "platform/wintypes.h"

namespace tarn::platform {

using UINT = std::uint32_t;

struct StringResource {
  UINT id;
  const char* text;
};

struct StringTable {
  std::uint32_t count;             // entries in `entries`
  const StringResource* entries;   // sorted by id
};

inline constexpr const char kStringTableSymbol[] = "TarnStringTable";

// Exports `entries` (an array of StringResource sorted by id) as the module's string table.
#define TARN_STRING_TABLE(entries)                                                                  \
  extern "C" __attribute__((visibility("default"))) const ::tarn::platform::StringTable TarnStringTable = { \
      static_cast<std::uint32_t>(sizeof(entries) / sizeof((entries)[0])), (entries)}

inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 15100;

int LoadStringA(HMODULE module, UINT id, char* buffer, int bufferMax);

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// Language identifiers: MAKELANGID(primary, sub) is (sub << 10) | primary.
inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr DWORD MAKELANGID(WORD primary, WORD sub) { return (static_cast<DWORD>(sub) << 10) | primary; }

DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer,
                     DWORD size, void* arguments);

}  // namespace tarn::platform
