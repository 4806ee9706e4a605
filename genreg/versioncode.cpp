// Version codes: conversions between the u64 code, its dotted text and the update service's
// compact decimal form (see versioncode.h).
#include "genreg/versioncode.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "genreg/genregsys.h"
#include "osse/diag/ecf.h"

using genregsys::fail;
using genregsys::TraceScope;

namespace {
// The text is read up to here: the longest text a code gives is 23 characters.
constexpr std::size_t kMaxTextLength = OSS_VERSION_STRING_SIZE - 1;
}  // namespace

extern "C" {

std::uint32_t ossVersionCodeToString(std::uint64_t code, char* text, std::uint32_t size) {
  constexpr std::uint32_t fn = ECF_FN_ossVersionCodeToString;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  if (text == nullptr) return rc = fail(fn, ECF_GENREG_VERSION_STRING_POINTER_IS_NULL, 10);
  char work[OSS_VERSION_STRING_SIZE];
  const int length = std::snprintf(work, sizeof work, "%d.%d.%d.%d", ossVersionCodePart(code, 0),
                                   ossVersionCodePart(code, 1), ossVersionCodePart(code, 2),
                                   ossVersionCodePart(code, 3));
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof work)
    return rc = fail(fn, ECF_GENREG_FAILED_TO_GENERATE_VERSION_STRING, 20);
  // Refuse rather than cut: a cut version text reads back as another version.
  if (size < static_cast<std::uint32_t>(length) + 1) return rc = fail(fn, ECF_GENREG_MAXSIZE_PARAM_TOO_SMALL, 30);
  std::memcpy(text, work, static_cast<std::size_t>(length) + 1);
  return rc;
}

std::uint32_t ossVersionStringToCode(const char* text, std::uint64_t* code) {
  constexpr std::uint32_t fn = ECF_FN_ossVersionStringToCode;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  if (text == nullptr) return rc = fail(fn, ECF_GENREG_VERSION_STRING_POINTER_IS_NULL, 10);
  if (code == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 15);
  std::uint16_t parts[4] = {};
  unsigned part = 0;
  for (std::size_t i = 0; i < kMaxTextLength && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (c == '.') {
      if (++part == 4) return rc = fail(fn, ECF_GENREG_INVALID_CHAR_IN_VERSION_STRING, 20, text);
    } else if (c >= '0' && c <= '9') {
      // Kept to the low 16 bits as the number grows: the same bits the whole number would leave,
      // without a number that overflows on a long run of digits.
      parts[part] = static_cast<std::uint16_t>(parts[part] * 10u + static_cast<unsigned>(c - '0'));
    } else {
      return rc = fail(fn, ECF_GENREG_INVALID_CHAR_IN_VERSION_STRING, 30, text);
    }
  }
  *code = ossVersionCodeMake(parts[0], parts[1], parts[2], parts[3]);
  return rc;
}

std::uint64_t ossVersionCodeTarnToService(std::uint32_t serviceVersion) {
  std::uint32_t rc = 0;
  TraceScope trace(ECF_FN_ossVersionCodeTarnToService, &rc);
  const std::uint32_t n = serviceVersion;
  return ossVersionCodeMake(static_cast<std::uint16_t>((n / 1000000) % 100), static_cast<std::uint16_t>((n / 10000) % 100),
                            static_cast<std::uint16_t>((n / 100) % 100), static_cast<std::uint16_t>(n % 100));
}

std::int32_t ossVersionCodeServiceToTarn(std::uint64_t code) {
  std::uint32_t rc = 0;
  TraceScope trace(ECF_FN_ossVersionCodeServiceToTarn, &rc);
  // The digits the update service's form writes: at least two per part, more for a part above
  // 99, so the number is the digits of the parts one after the other.
  char digits[OSS_VERSION_STRING_SIZE];
  const int length = std::snprintf(digits, sizeof digits, "%2d%02d%02d%02d", ossVersionCodePart(code, 0),
                                   ossVersionCodePart(code, 1), ossVersionCodePart(code, 2),
                                   ossVersionCodePart(code, 3));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof digits) return 0;
  // Up to twenty digits do not fit the result: a number past its range gives INT32_MAX, as the
  // run-time's decimal conversion of the original answered, rather than some wrapped value.
  std::int64_t value = 0;
  for (int i = 0; i < length; ++i) {
    if (digits[i] == ' ') continue;  // the padding of a one-digit Version
    value = value * 10 + (digits[i] - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<std::int32_t>(value);
}

}  // extern "C"
