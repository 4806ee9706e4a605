// Messages of the install support (see messages.h).
#include "install/messages.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/library.h"
#include "platform/strings.h"
#include "platform/winerror.h"

namespace tarn::isupport {

namespace p = tarn::platform;

namespace {

// The longest message-library string a failure report takes as its format, zero included.
constexpr std::size_t kFormatCapacity = 256;
// The longest platform text of a load error appended to the load failure, zero included.
constexpr std::size_t kSystemTextCapacity = 256;

constexpr const char kPlainFailureFormat[] = "%s failed with return code '%d'.";

// Appends to a zero-terminated text in a buffer of fixed capacity, cutting what does not fit.
class BoundedText {
 public:
  BoundedText(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) { buffer_[0] = '\0'; }
  void Append(const char* text, std::size_t length) {
    const std::size_t room = capacity_ - 1 - length_;
    const std::size_t taken = std::min(room, length);
    std::memcpy(buffer_ + length_, text, taken);
    length_ += taken;
    buffer_[length_] = '\0';
  }
  void Append(const char* text) { Append(text, std::strlen(text)); }
  std::size_t Length() const { return length_; }
  std::size_t Room() const { return capacity_ - 1 - length_; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t length_ = 0;
};

// Where a text of `length` bytes may be cut to at most `limit` bytes without splitting a
// character of UTF-8 (a cut never backs off more than the three continuation bytes a character
// can have, so a text of single-byte code-page characters loses at most three more).
std::size_t CutPoint(const char* text, std::size_t length, std::size_t limit) {
  if (length <= limit) return length;
  std::size_t cut = limit;
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u; ++step) --cut;
  return (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u ? limit : cut;
}

// One argument of a failure message: a name (which may be cut to make room) or a status.
struct MessageArgument {
  const char* text;  // null for the status
  std::int32_t number;
};

// Checks that `format` holds only "%s", "%d" and "%%" conversions and that its conversions take
// the arguments' kinds in order (as printf, it may leave trailing arguments unused). On success
// gives the length of everything but the names.
bool MeasureFormat(const char* format, const MessageArgument* arguments, std::size_t count, std::size_t* fixed,
                   std::size_t* names) {
  std::size_t next = 0;
  *fixed = 0;
  *names = 0;
  for (const char* c = format; *c != '\0'; ++c) {
    if (*c != '%') {
      ++*fixed;
      continue;
    }
    ++c;
    if (*c == '%') {
      ++*fixed;
    } else if ((*c == 's' || *c == 'd') && next < count && (*c == 's') == (arguments[next].text != nullptr)) {
      if (*c == 's') {
        *names += std::strlen(arguments[next].text);
      } else {
        char digits[16];
        *fixed += static_cast<std::size_t>(std::snprintf(digits, sizeof digits, "%d", arguments[next].number));
      }
      ++next;
    } else {
      return false;  // any other conversion, a flag, a width, or more conversions than arguments
    }
  }
  return true;
}

// Formats a checked format into `out` (kFailureMessageCapacity): the names share the room the
// rest leaves, each cut in turn when they do not fit; the rest is cut only when it alone is
// longer than the message.
void ComposeMessage(const char* format, const MessageArgument* arguments, std::size_t fixed, char* out) {
  BoundedText message(out, kFailureMessageCapacity);
  const std::size_t room = kFailureMessageCapacity - 1;
  std::size_t nameRoom = fixed >= room ? 0 : room - fixed;
  std::size_t next = 0;
  for (const char* c = format; *c != '\0'; ++c) {
    if (*c != '%') {
      message.Append(c, 1);
      continue;
    }
    ++c;
    if (*c == '%') {
      message.Append("%", 1);
    } else if (*c == 's') {
      const char* name = arguments[next++].text;
      const std::size_t length = std::strlen(name);
      const std::size_t kept = CutPoint(name, length, nameRoom);
      message.Append(name, kept);
      nameRoom -= kept;
    } else {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%d", arguments[next++].number);
      message.Append(digits);
    }
  }
}

// The failure message: the message library's format when the library is loaded and gives a
// usable one, else the plain English form.
void BuildFailureMessage(const char* operation, bool withContext, std::int32_t status, char* out) {
  const MessageArgument withContextArguments[] = {{"", 0}, {operation, 0}, {nullptr, status}};
  const MessageArgument plainArguments[] = {{operation, 0}, {nullptr, status}};
  std::size_t fixed = 0;
  std::size_t names = 0;
  if (p::GetModuleHandleA(kMessageLibraryName) != nullptr) {
    char format[kFormatCapacity];
    const std::uint32_t id = withContext ? kFailureFormatWithContext : kFailureFormat;
    const MessageArgument* arguments = withContext ? withContextArguments : plainArguments;
    const std::size_t count = withContext ? std::size(withContextArguments) : std::size(plainArguments);
    if (LoadResourceString(id, format, sizeof format, kMessageLibraryName) == 0 &&
        MeasureFormat(format, arguments, count, &fixed, &names)) {
      ComposeMessage(format, arguments, fixed, out);
      return;
    }
  }
  MeasureFormat(kPlainFailureFormat, plainArguments, std::size(plainArguments), &fixed, &names);
  ComposeMessage(kPlainFailureFormat, plainArguments, fixed, out);
}

}  // namespace

MsgTokenHolder::~MsgTokenHolder() = default;

TarniStatus LoadResourceString(std::uint32_t identifier, char* buffer, std::size_t capacity,
                               const char* libraryName) {
  if (buffer == nullptr || capacity == 0 || libraryName == nullptr) return RC_RESOURCE_BAD_ARGUMENT;
  BoundedText text(buffer, capacity);
  try {
    p::HMODULE module = p::GetModuleHandleA(libraryName);
    if (module == nullptr) module = p::LoadLibraryA(libraryName);
    if (module == nullptr) {
      const p::DWORD error = p::GetLastError();
      text.Append("Could not load the resource library ");
      text.Append(libraryName);
      char reason[kSystemTextCapacity];
      const p::DWORD length =
          p::FormatMessageA(p::FORMAT_MESSAGE_FROM_SYSTEM | p::FORMAT_MESSAGE_IGNORE_INSERTS | p::FORMAT_MESSAGE_MAX_WIDTH_MASK,
                            nullptr, error, p::MAKELANGID(p::LANG_NEUTRAL, 0), reason, sizeof reason, nullptr);
      if (length != 0 && text.Room() >= length + 2) {
        text.Append(": ");
        text.Append(reason, length);
      }
      return RC_RESOURCE_LIBRARY_NOT_LOADED;
    }
    const int bufferMax = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX));
    p::SetLastError(p::ERROR_SUCCESS);
    const int length = p::LoadStringA(module, identifier, buffer, bufferMax);
    // A buffer of one character holds none of a string that exists: 0 without an error.
    if (length == 0 && p::GetLastError() == p::ERROR_SUCCESS) return RC_RESOURCE_STRING_FILLS_BUFFER;
    if (length <= 0) {
      std::snprintf(buffer, capacity, "Unable to find the string resource %u", identifier);
      return RC_RESOURCE_STRING_NOT_FOUND;
    }
    return static_cast<std::size_t>(length) == capacity - 1 ? RC_RESOURCE_STRING_FILLS_BUFFER : 0;
  } catch (...) {
    // Only the platform's look-up allocates; without memory the library counts as not loadable.
    BoundedText fallback(buffer, capacity);
    fallback.Append("Could not load the resource library ");
    fallback.Append(libraryName);
    return RC_RESOURCE_LIBRARY_NOT_LOADED;
  }
}

void ReportInstallFailure(platform::MSIHANDLE install, const char* operation, const char* secondName,
                          std::uint32_t status) {
  // The dialog title and the installation language of the session played no part in the message
  // and are not read: reading them cost two property look-ups (registry reads in a deferred
  // action) for every report.
  if (status == 0) return;
  try {
    char message[kFailureMessageCapacity];
    BuildFailureMessage(operation != nullptr ? operation : "", secondName != nullptr,
                        static_cast<std::int32_t>(status), message);
    LogInstallMessage(install, message);
  } catch (...) {
    // Best effort: a report that cannot be made is dropped.
  }
}

int LogInstallMessage(platform::MSIHANDLE install, const char* text) {
  try {
    const p::PMSIHANDLE record = p::MsiCreateRecord(1);
    if (record == 0) return 0;
    p::MsiRecordSetStringA(record, 1, text != nullptr ? text : "");
    return p::MsiProcessMessage(install, p::INSTALLMESSAGE_INFO, record);
  } catch (...) {
    return 0;  // the installer's stand-in could not make the record or the line
  }
}

int ReportEvent(std::uint32_t, const char*, std::uint32_t, platform::DWORD, std::uint32_t, const MsgTokenHolder&,
                platform::DWORD, std::uint32_t) {
  return 1;
}

}  // namespace tarn::isupport
