// Version codes: a product version as one u64 of four 16-bit parts, Version, Release,
// Modification (the fix pack) and Service Level, most significant first, so that comparing two
// codes as unsigned numbers orders the versions. 9.7.0.441 is 0x00090007000001B9.
//
// The text form is "V.R.M.S" in decimal. The update service's compact form is the decimal number
// VVRRMMSS, two digits per part (9.7.4.41 is 9070441); it only holds parts up to 99, so a code
// with a larger part does not survive the trip there and back.
//
// The four functions are exported under their plain names (callers bind them by name), keep no
// state and may be called from any thread.
#pragma once

#include <cstdint>

// The parts of a code and a code from its parts.
inline constexpr std::uint64_t ossVersionCodeMake(std::uint16_t version, std::uint16_t release,
                                                  std::uint16_t modification, std::uint16_t serviceLevel) {
  return (std::uint64_t{version} << 48) | (std::uint64_t{release} << 32) |
         (std::uint64_t{modification} << 16) | std::uint64_t{serviceLevel};
}
inline constexpr std::uint16_t ossVersionCodePart(std::uint64_t code, unsigned index) {  // 0: Version
  return static_cast<std::uint16_t>(code >> (48 - 16 * index));
}

// The longest text a code gives: "65535.65535.65535.65535" and its terminator.
inline constexpr std::uint32_t OSS_VERSION_STRING_SIZE = 24;

extern "C" {

// Writes the text of `code` into `text` (capacity `size`, terminator included). Results: 0;
// ECF_GENREG_VERSION_STRING_POINTER_IS_NULL; ECF_GENREG_MAXSIZE_PARAM_TOO_SMALL when the text
// and its terminator do not fit (nothing is written then).
std::uint32_t ossVersionCodeToString(std::uint64_t code, char* text, std::uint32_t size);

// Reads a text of up to four dotted decimal parts ("9", "9.7", "9.7.2", "9.7.0.441"); missing
// trailing parts and empty parts are 0, each part keeps the low 16 bits of its number. Only the
// first 23 characters are read. Results: 0; ECF_GENREG_VERSION_STRING_POINTER_IS_NULL;
// ECF_GENREG_NULL_ARGUMENT for a null `code`; ECF_GENREG_INVALID_CHAR_IN_VERSION_STRING for a
// character that is neither a digit nor a dot, and for a fifth part ("1.2.3.4." has one).
std::uint32_t ossVersionStringToCode(const char* text, std::uint64_t* code);

// The code of the update service's compact form VVRRMMSS.
std::uint64_t ossVersionCodeTarnToService(std::uint32_t serviceVersion);

// The update service's compact form of `code`. A part above 99 takes more digits; a number beyond
// the range of the result gives INT32_MAX.
std::int32_t ossVersionCodeServiceToTarn(std::uint64_t code);

}  // extern "C"
