// Version codes: text to code and back, the compact form of the update service, and every
// refusal, as tables of cases.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "genreg/versioncode.h"
#include "osse/diag/ecf.h"

namespace {

// The code is checked only when rc is 0.
struct TextCase {
  const char* name;
  const char* text;
  std::uint32_t rc;
  std::uint64_t code;  // when rc is 0
};

// A code holds four 16-bit parts with the first part in the top bits: 441 is 0x1B9, giving
// 0x00090007000001B9. Missing parts are 0, an empty part reads as 0, and empty text converts to 0.
const TextCase kTextCases[] = {
    {"Full", "9.7.0.441", 0, 0x00090007000001B9ull},
    {"VersionOnly", "9", 0, 0x0009000000000000ull},
    {"VersionRelease", "9.7", 0, 0x0009000700000000ull},
    {"ThreeParts", "9.7.2", 0, 0x0009000700020000ull},
    {"Largest", "65535.65535.65535.65535", 0, 0xFFFFFFFFFFFFFFFFull},
    {"PartKeepsLow16Bits", "65536.65537", 0, 0x0000000100000000ull},
    // 9999999999999999 mod 65536 = 0xFFFF, and 65536 * 3 + 5 keeps 5: a long run of digits
    // keeps the low bits of its whole number.
    {"LongPartLow16Bits", "9999999999999999.196613", 0, 0xFFFF000500000000ull},
    {"EmptyText", "", 0, 0},
    {"DoubleDot", "9..1", 0, 0x0009000000010000ull},
    {"LeadingDot", ".7", 0, 0x0000000700000000ull},
    {"TrailingDot", "9.7.", 0, 0x0009000700000000ull},
    // Only the first 23 characters are read: the "x" at index 23 is never seen.
    {"Past23CharactersIgnored", "1.2.3.00000000000000004x", 0, 0x0001000200030004ull},
    {"LetterInPart", "9.7a", ECF_GENREG_INVALID_CHAR_IN_VERSION_STRING, 0},
    {"FifthPart", "1.2.3.4.5", ECF_GENREG_INVALID_CHAR_IN_VERSION_STRING, 0},
    {"FourthDotMakesFifthPart", "1.2.3.4.", ECF_GENREG_INVALID_CHAR_IN_VERSION_STRING, 0},
    {"Sign", "-9.7", ECF_GENREG_INVALID_CHAR_IN_VERSION_STRING, 0},
    {"Space", "9. 7", ECF_GENREG_INVALID_CHAR_IN_VERSION_STRING, 0},
};

class VersionStringToCode : public ::testing::TestWithParam<TextCase> {};

TEST_P(VersionStringToCode, ConvertsOrRefuses) {
  const TextCase& c = GetParam();
  // Preset to a value that no success case expects, so a refusal can be seen to leave it
  // untouched.
  std::uint64_t code = 0x1234;
  ASSERT_EQ(ossVersionStringToCode(c.text, &code), c.rc) << c.text;
  if (c.rc == 0)
    EXPECT_EQ(code, c.code) << std::hex << code;
  else
    EXPECT_EQ(code, 0x1234u) << "a refused text leaves the code alone";
}

INSTANTIATE_TEST_SUITE_P(Texts, VersionStringToCode, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VersionStringToCode, NullPointers) {
  std::uint64_t code = 0;
  // A null text and a null result pointer give different codes.
  EXPECT_EQ(ossVersionStringToCode(nullptr, &code), ECF_GENREG_VERSION_STRING_POINTER_IS_NULL);
  EXPECT_EQ(ossVersionStringToCode("9.7", nullptr), ECF_GENREG_NULL_ARGUMENT);
}

struct ToStringCase {
  std::uint64_t code;
  std::uint32_t size;
  std::uint32_t rc;
  const char* text;  // when rc is 0
};

const ToStringCase kToStringCases[] = {
    {0x00090007000001B9ull, 10, 0, "9.7.0.441"},
    {0x00090007000001B9ull, 9, ECF_GENREG_MAXSIZE_PARAM_TOO_SMALL, nullptr},
    {0x00090007000001B9ull, 0, ECF_GENREG_MAXSIZE_PARAM_TOO_SMALL, nullptr},
    {0, 8, 0, "0.0.0.0"},
    {0, 7, ECF_GENREG_MAXSIZE_PARAM_TOO_SMALL, nullptr},
    // Parts are unsigned: 65535 prints as such, never as -1.
    {0xFFFFFFFFFFFFFFFFull, 24, 0, "65535.65535.65535.65535"},
    {0xFFFFFFFFFFFFFFFFull, 23, ECF_GENREG_MAXSIZE_PARAM_TOO_SMALL, nullptr},
};

class VersionCodeToString : public ::testing::TestWithParam<ToStringCase> {};

TEST_P(VersionCodeToString, WritesOrRefusesWithoutWriting) {
  const ToStringCase& c = GetParam();
  char buffer[40];
  // Filled with '#' so that any byte written during a refusal is caught.
  std::memset(buffer, '#', sizeof buffer);
  ASSERT_EQ(ossVersionCodeToString(c.code, buffer, c.size), c.rc);
  if (c.rc == 0) {
    EXPECT_STREQ(buffer, c.text);
    // And back to the same code.
    std::uint64_t back = 0;
    // Each text written must convert back to its code.
    ASSERT_EQ(ossVersionStringToCode(buffer, &back), 0u);
    EXPECT_EQ(back, c.code);
  } else {
    for (char b : buffer) ASSERT_EQ(b, '#') << "nothing is written when the text does not fit";
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, VersionCodeToString, ::testing::ValuesIn(kToStringCases),
                         [](const auto& info) {
                           // The same code appears with several sizes, so the size is part of the
                           // test name to keep names unique.
                           char name[64];
                           std::snprintf(name, sizeof name, "code_%016llX_size_%u",
                                         static_cast<unsigned long long>(info.param.code), info.param.size);
                           return std::string(name);
                         });

TEST(VersionCodeToString, NullText) {
  EXPECT_EQ(ossVersionCodeToString(0x00090007000001B9ull, nullptr, 100), ECF_GENREG_VERSION_STRING_POINTER_IS_NULL);
}

struct ServiceCase {
  const char* name;
  std::uint64_t code;
  std::int32_t service;
  bool roundTrip;  // the service form converts back to the same code
};

const ServiceCase kServiceCases[] = {
    {"Example", 0x000900070004002Bull /* 9.7.4.43 */, 9070443, true},
    {"Spec9_7_4_41", 0x0009000700040029ull, 9070441, true},
    {"TwoDigitVersion", 0x0063006300630063ull /* 99.99.99.99 */, 99999999, true},
    {"Zero", 0, 0, true},
    {"VersionTen", 0x000A000000000001ull, 10000001, true},
    // A part above 99 takes more digits: 9.100.0.0 is "9" "100" "00" "00", 91000000.
    {"PartAbove99", 0x0009006400000000ull, 91000000, false},
    // Twenty digits do not fit an i32: the result is held at its largest value.
    {"BeyondRange", 0xFFFFFFFFFFFFFFFFull, INT32_MAX, false},
    {"JustBeyondRange", 0x0863003000240030ull /* 2147.48.36.48 */, INT32_MAX, false},
    {"LargestInRange", 0x0863003000240024ull /* 2147.48.36.36 */, 2147483636, false},
};

class VersionServiceForm : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(VersionServiceForm, ConvertsBothWays) {
  const ServiceCase& c = GetParam();
  EXPECT_EQ(ossVersionCodeServiceToTarn(c.code), c.service);
  if (c.roundTrip) {
    // Only the cases marked roundTrip convert back, because their parts after the first are at
    // most 99 and the value is not clamped.
    EXPECT_EQ(ossVersionCodeTarnToService(static_cast<std::uint32_t>(c.service)), c.code);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, VersionServiceForm, ::testing::ValuesIn(kServiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// In the other direction the number splits into two-digit groups from the right: 9070441 is
// 9|07|04|41 and 100 is 0|0|01|00.
TEST(VersionServiceForm, EachPartIsTwoDigitsOfTheNumber) {
  struct {
    std::uint32_t service;
    std::uint64_t code;
  } const cases[] = {
      {9070441, ossVersionCodeMake(9, 7, 4, 41)},
      {1, ossVersionCodeMake(0, 0, 0, 1)},
      {100, ossVersionCodeMake(0, 0, 1, 0)},
      // Digits above the eighth are dropped: 42|94|96|72|95.
      {4294967295u, ossVersionCodeMake(94, 96, 72, 95)},
  };
  for (const auto& c : cases) EXPECT_EQ(ossVersionCodeTarnToService(c.service), c.code) << c.service;
}

TEST(VersionCode, ComparingCodesOrdersVersions) {
  // The first part is most significant, so "9" sorts below "9.1", and 9.5.65535.65535 sorts below
  // 9.7.0.441.
  const char* ascending[] = {"8.2.9.999", "9", "9.1", "9.5.65535.65535", "9.7.0.441", "9.7.1", "10.0.0.0"};
  // Starts at 0, so the first code must be nonzero.
  std::uint64_t previous = 0;
  for (const char* text : ascending) {
    std::uint64_t code = 0;
    ASSERT_EQ(ossVersionStringToCode(text, &code), 0u) << text;
    EXPECT_GT(code, previous) << text;
    previous = code;
  }
}

}  // namespace
