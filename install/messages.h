// Messages of the install support: texts from the product's message library, failure reports
// written into the installer's log by custom actions, and internal failure events.
//
// The message library
//   The product's translated texts live in a separate module, "tarnistring_v97.dll", that carries
//   a string table (platform/strings.h tells how a module carries one). LoadResourceString takes
//   a text from it: the library is used when some code of the process loaded it already,
//   otherwise it is loaded here and stays loaded for the life of the process, so that every later
//   failure report speaks its language. Where the platform's library search finds it: see
//   platform/library.h (beside the program, the platform root's system directory, the loader's
//   search path).
//
// Failure reports
//   A custom action reports a failed call with ReportInstallFailure: one informational message
//   (INSTALLMESSAGE_INFO) to the installer session, which the installer writes to its log. The
//   message is at most 251 characters (kFailureMessageCapacity with the terminating zero); it is
//     - without the message library loaded:   "NAME failed with return code 'STATUS'."
//     - with it, given a second name:          string 6002 formatted with an empty text, NAME and
//                                              STATUS
//     - with it, without a second name:        string 6031 formatted with NAME and STATUS
//   A status of 0 reports nothing. The library's strings are formats, but a module from outside
//   is not trusted to hold the conversions the arguments fit: a string is used only when its
//   conversions are "%s" and "%d" in the order of the arguments (and "%%"), otherwise the report
//   falls back to the first form. A name too long for the message is cut, never the message's
//   own words or the status, and nothing is ever written past the message's buffer.
//
// Every function here reports through its result; none raises.
#pragma once

#include <cstddef>
#include <cstdint>

#include "install/status.h"
#include "platform/msi.h"
#include "platform/wintypes.h"

namespace tarn::isupport {

// The product's message library and the format strings the failure reports take from it.
inline constexpr const char kMessageLibraryName[] = "tarnistring_v97.dll";
inline constexpr std::uint32_t kFailureFormatWithContext = 6002;  // %s (context) %s (name) %d
inline constexpr std::uint32_t kFailureFormat = 6031;             // %s (name) %d

// Statuses of LoadResourceString.
inline constexpr TarniStatus RC_RESOURCE_LIBRARY_NOT_LOADED = 5001;  // the library cannot be loaded
inline constexpr TarniStatus RC_RESOURCE_STRING_NOT_FOUND = 5005;    // the library lacks the string
inline constexpr TarniStatus RC_RESOURCE_STRING_FILLS_BUFFER = 5006; // the string filled the buffer
// A null buffer, a buffer of no characters or a null library name: there is no text to give.
inline constexpr TarniStatus RC_RESOURCE_BAD_ARGUMENT = 87;

// The buffer of a failure report, terminating zero included.
inline constexpr std::size_t kFailureMessageCapacity = 252;

// Accompanies every internal failure event; it carries no tokens in this system.
class MsgTokenHolder {
 public:
  MsgTokenHolder() = default;
  virtual ~MsgTokenHolder();
};

// The string `identifier` of the library `libraryName` into `buffer` (`capacity` characters with
// the terminating zero); the buffer always receives a text:
//   0      the string, whole
//   5006   the string's length is capacity - 1: it filled the buffer and may have been cut
//   5005   the library has no such string: "Unable to find the string resource N", cut to fit
//   5001   the library cannot be loaded: "Could not load the resource library NAME", cut to fit,
//          followed by ": " and the platform's text for the load error when that fits whole
//   87     null buffer, zero capacity or null name (nothing written)
TarniStatus LoadResourceString(std::uint32_t identifier, char* buffer, std::size_t capacity,
                               const char* libraryName);

// Reports the failure of `operation` with `status` to the installer session `install` (see
// above). `secondName` may be null; it selects the form of the message. Best effort: a failure of
// an installer call is ignored.
void ReportInstallFailure(platform::MSIHANDLE install, const char* operation, const char* secondName,
                          std::uint32_t status);

// Sends `text` to the installer session as one informational message (a record whose field 1
// holds the text, so that brackets in it are never read as the installer's field or property
// references). Returns what MsiProcessMessage answered (IDOK once it is logged, 0 or -1 when not).
int LogInstallMessage(platform::MSIHANDLE install, const char* text);

// The install support's event entry of the installer build: event identifier, the reporting
// function's name, the kind of failure, the platform's error, the internal status, the tokens,
// the platform's error again and a flag. In this system it records nothing and returns 1.
int ReportEvent(std::uint32_t eventId, const char* function, std::uint32_t kind, platform::DWORD platformError,
                std::uint32_t internalStatus, const MsgTokenHolder& tokens, platform::DWORD platformErrorAgain,
                std::uint32_t flag);

}  // namespace tarn::isupport
