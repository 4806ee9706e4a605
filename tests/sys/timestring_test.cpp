// Time, strings and small utilities: bounded formatting with the 64-bit conversions, padded
// comparison, boolean words, string-to-integer conversion, hex-dump lines and buffers, the
// integer functions and the calendar breakdown.
#include "osse/sys/timestring.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "osse/diag/ecf.h"

namespace {

// ---------------------------------------------------------------------------------------------
// ossSnprintf
// ---------------------------------------------------------------------------------------------

TEST(Snprintf, CutsAndTerminates) {
  char buffer[16];
  // Every byte starts as 'x', so any byte the call writes beyond the size it was given shows up as
  // something other than 'x'.
  std::memset(buffer, 'x', sizeof buffer);
  // Size 4 holds three characters and the terminator, so "abcdef" is cut to "abc" and the result
  // is 3: the count actually stored, without the terminator, not the 6 the full text would need as
  // the C library's snprintf reports.
  EXPECT_EQ(ossSnprintf(buffer, 4, "%s", "abcdef"), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], 'x') << "nothing beyond size";
  // Seven bytes take the six characters and the terminator exactly, so nothing is cut and all six
  // count.
  EXPECT_EQ(ossSnprintf(buffer, 7, "abcdef"), 6u);  // exact fit
  EXPECT_STREQ(buffer, "abcdef");
  // Size 1 leaves room only for the terminator: the buffer becomes an empty string and the count
  // is 0.
  EXPECT_EQ(ossSnprintf(buffer, 1, "abc"), 0u);
  EXPECT_STREQ(buffer, "");
  // The 'q' shows that size 0 writes nothing at all, not even a terminator.
  buffer[0] = 'q';
  EXPECT_EQ(ossSnprintf(buffer, 0, "abc"), 0u);
  EXPECT_EQ(buffer[0], 'q');
  // A null buffer or a null format gives 0; with a null format the buffer is still terminated as
  // an empty string.
  EXPECT_EQ(ossSnprintf(nullptr, 10, "abc"), 0u);
  EXPECT_EQ(ossSnprintf(buffer, sizeof buffer, nullptr), 0u);
  EXPECT_STREQ(buffer, "");
}

// Each case formats into its own buffer, and the expected text is compared whole. The cases cover
// the I64 length modifier with signed, unsigned and both hex forms, zero padding, left alignment,
// a forced sign with precision, and a width taken from the argument list. They also cover a
// literal "%%" before I64 and "I64" outside any conversion, both of which must pass through
// unchanged.
TEST(Snprintf, SixtyFourBitConversions) {
  const struct {
    const char* expected;
    // A lambda without captures converts to a plain function pointer, so the table can hold each
    // case's formatting call.
    std::string (*make)();
  } cases[] = {
      {"-9223372036854775808", [] { char b[64]; ossSnprintf(b, sizeof b, "%I64d", INT64_MIN); return std::string(b); }},
      {"18446744073709551615", [] { char b[64]; ossSnprintf(b, sizeof b, "%I64u", UINT64_MAX); return std::string(b); }},
      {"deadbeefcafe", [] { char b[64]; ossSnprintf(b, sizeof b, "%I64x", 0xDEADBEEFCAFEull); return std::string(b); }},
      {"0x00000000DEADBEEF", [] { char b[64]; ossSnprintf(b, sizeof b, "0x%016I64X", 0xDEADBEEFull); return std::string(b); }},
      {"[42   ]", [] { char b[64]; ossSnprintf(b, sizeof b, "[%-5I64d]", 42ll); return std::string(b); }},
      {"+0000000007", [] { char b[64]; ossSnprintf(b, sizeof b, "%+.10I64d", 7ll); return std::string(b); }},
      // Arguments after a 64-bit one are taken from the right place.
      {"1 4294967296 x 9", [] { char b[64]; ossSnprintf(b, sizeof b, "%d %I64u %s %d", 1, 4294967296ull, "x", 9); return std::string(b); }},
      {"%I64d", [] { char b[64]; ossSnprintf(b, sizeof b, "%%I64d"); return std::string(b); }},
      {"I64 outside a conversion", [] { char b[64]; ossSnprintf(b, sizeof b, "I64 outside a conversion"); return std::string(b); }},
      {"     -5", [] { char b[64]; ossSnprintf(b, sizeof b, "%*I64d", 7, -5ll); return std::string(b); }},
  };
  // c.make() runs the formatting only here, so a failing case names both its expected text and the
  // text it got.
  for (const auto& c : cases) EXPECT_EQ(c.make(), c.expected);
}

// A function with a format of its own forwards its arguments through ossVsnprintf.
std::uint32_t forward(char* buffer, std::uint32_t size, const char* format, ...) {
  va_list arguments;
  // The list must be started after the last named parameter and ended after ossVsnprintf has read
  // it. The list is handed on, not the arguments themselves.
  va_start(arguments, format);
  const std::uint32_t stored = ossVsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  return stored;
}

TEST(Snprintf, ArgumentListForm) {
  char buffer[32];
  // "rc=" is 3 characters, the eight hex digits are 8 and ";" is 1, so 12 are stored and counted.
  EXPECT_EQ(forward(buffer, sizeof buffer, "%s=%I64X;", "rc", 0x90000004ull), 12u);
  EXPECT_STREQ(buffer, "rc=90000004;");
  // Six bytes leave five digits and the terminator, so the 13-digit number is cut to "12345" and
  // the count is 5.
  EXPECT_EQ(forward(buffer, 6, "%I64u", 1234567890123ull), 5u);
  EXPECT_STREQ(buffer, "12345");
}

TEST(Snprintf, LongFormatWithSixtyFourBitConversion) {
  // A format longer than the rewrite's stack buffer.
  std::string format(600, 'a');
  format += "%I64u";
  // 700 bytes hold the 600 letters, the 3 digits and the terminator. The result, 603, is 600 + 3.
  char buffer[700];
  EXPECT_EQ(ossSnprintf(buffer, sizeof buffer, format.c_str(), 123ull), 603u);
  EXPECT_EQ(std::string(buffer), std::string(600, 'a') + "123");
}

// ---------------------------------------------------------------------------------------------
// ossStrCompWithPads
// ---------------------------------------------------------------------------------------------

int sign(int v) { return (v > 0) - (v < 0); }

// Mode 0 folds case and mode 1 does not. The shorter text is compared as if padded with blanks, so
// "ab" vs "abc" compares blank (32) with 'c' and is negative, while a tab (9) sorts below the pad.
// Bytes compare unsigned, and a null text compares like an empty one. Only the sign of the result
// is checked, through sign().
TEST(StrCompWithPads, Table) {
  const struct {
    const char *a, *b;
    int mode, expectedSign;
  } cases[] = {
      {"ABC", "ABC  ", 0, 0},   {"ABC", "ABC  ", 1, 0},   {"ABC  ", "ABC", 1, 0},  {"abc", "ABC ", 0, 0},
      {"abc", "ABC ", 1, 1},    {"ab", "abc", 0, -1},     {"abc", "ab", 0, 1},     {"", "   ", 1, 0},
      {"", "", 0, 0},           {"ABC\t", "ABC ", 1, -1},  // a tab sorts below the pad blank
      {"ABC", "ABC\t", 1, 1},   {"a\x80", "a\x7f", 1, 1},  // unsigned bytes
      {"a_", "aA", 0, -1},      // case folds to lower case: '_' (95) < 'a' (97)
      {"a_", "aA", 1, 1},       {"x", nullptr, 1, 1},      {nullptr, " ", 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sign(ossStrCompWithPads(c.a, c.b, c.mode)), c.expectedSign)
        << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)") << " mode " << c.mode;
}

// ---------------------------------------------------------------------------------------------
// ossStrToBoolean
// ---------------------------------------------------------------------------------------------

TEST(StrToBoolean, Words) {
  // Accepted words, in any mix of case, are 1, ON, Y, YES, T and TRUE for true, and 0, OFF, N, NO,
  // F and FALSE for false.
  const struct {
    const char* text;
    bool value;
  } words[] = {{"1", true},   {"ON", true},    {"on", true},   {"Y", true},     {"y", true},    {"YES", true},
               {"yes", true}, {"Yes", true},   {"T", true},    {"TRUE", true},  {"tRuE", true}, {"0", false},
               {"OFF", false}, {"Off", false}, {"N", false},   {"NO", false},   {"no", false},  {"F", false},
               {"FALSE", false}, {"false", false}};
  for (const auto& w : words) {
    // The output starts as the opposite of the expected value, so each case proves the call wrote
    // it.
    bool value = !w.value;
    EXPECT_EQ(ossStrToBoolean(w.text, &value), 0u) << w.text;
    EXPECT_EQ(value, w.value) << w.text;
  }
}

TEST(StrToBoolean, Refusals) {
  // Blanks on either side, partial words, words with extra letters, signs, the empty text and null
  // are all refused.
  const char* refused[] = {"2", "", " YES", "YES ", "YE", "TRUEX", "yess", "O", "-1", "nO!", nullptr};
  for (const char* text : refused) {
    bool value = true;
    EXPECT_EQ(ossStrToBoolean(text, &value), ECF_OSS_NOT_BOOLEAN_STRING) << (text ? text : "(null)");
    // On refusal the output is set to false, which the starting value true makes visible.
    EXPECT_FALSE(value);
  }
  // A null output pointer is a parameter error rather than a refusal of the word.
  EXPECT_EQ(ossStrToBoolean("YES", nullptr), ECF_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// ossStrToUint64 / ossStrToSint64
// ---------------------------------------------------------------------------------------------

struct U64Case {
  const char* text;
  int base;
  std::uint64_t value;
  // The distance from the start of the text to where the end pointer lands.
  std::ptrdiff_t endOffset;
  int error;  // errno expected (0: untouched)
};

class StrToUint64 : public ::testing::TestWithParam<U64Case> {};

TEST_P(StrToUint64, Converts) {
  const U64Case& c = GetParam();
  char* end = nullptr;
  // errno is cleared first because the conversion only sets it on error, so an expected 0 means it
  // was left alone.
  errno = 0;
  EXPECT_EQ(ossStrToUint64(c.text, &end, c.base), c.value);
  EXPECT_EQ(errno, c.error);
  EXPECT_EQ(end - c.text, c.endOffset);
  // The end pointer is optional.
  EXPECT_EQ(ossStrToUint64(c.text, nullptr, c.base), c.value);
}

// Traced examples: "0X1fg" in base 0 takes the hex prefix, reads 1f = 31 and stops at 'g', offset
// 4. "08" in base 0 is octal, so only the "0" is read. "778" in base 8 reads 7*8+7 = 63. "Z1" in
// base 36 reads 35*36+1 = 1261. An overflow saturates at UINT64_MAX with ERANGE, but the end
// pointer still passes every digit. A bad base gives 0 with EINVAL and the end at the start.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToUint64,
    ::testing::Values(
        U64Case{"  0x1F", 0, 31, 6, 0}, U64Case{"017", 0, 15, 3, 0}, U64Case{"0X1fg", 0, 31, 4, 0},
        U64Case{"42", 0, 42, 2, 0}, U64Case{"0", 0, 0, 1, 0}, U64Case{"08", 0, 0, 1, 0},
        // "0x" without a hexadecimal digit: the "0" is read, the end is at the "x".
        U64Case{"0x", 16, 0, 1, 0}, U64Case{"0xg", 0, 0, 1, 0}, U64Case{" 0xZ", 16, 0, 2, 0},
        U64Case{"0x0x", 16, 0, 3, 0}, U64Case{"0X1f", 16, 31, 4, 0}, U64Case{"ff", 16, 255, 2, 0},
        U64Case{"777", 8, 511, 3, 0}, U64Case{"0777", 8, 511, 4, 0}, U64Case{"778", 8, 63, 2, 0},
        U64Case{"08", 8, 0, 1, 0}, U64Case{"12a", 10, 12, 2, 0}, U64Case{"+7", 10, 7, 2, 0},
        U64Case{"\t\n 9", 10, 9, 4, 0}, U64Case{"z", 36, 35, 1, 0}, U64Case{"Z1", 36, 1261, 2, 0},
        U64Case{"101", 2, 5, 3, 0},
        // A minus sign negates in two's complement.
        U64Case{"-1", 10, UINT64_MAX, 2, 0}, U64Case{"-0x10", 0, static_cast<std::uint64_t>(-16), 5, 0},
        // Nothing readable: 0, end at the start.
        U64Case{"", 10, 0, 0, 0}, U64Case{"   ", 10, 0, 0, 0}, U64Case{"+", 10, 0, 0, 0},
        U64Case{" -x", 0, 0, 0, 0}, U64Case{"abc", 10, 0, 0, 0}, U64Case{"+-1", 10, 0, 0, 0},
        // The range: all digits are consumed past the overflow.
        U64Case{"18446744073709551615", 10, UINT64_MAX, 20, 0},
        U64Case{"18446744073709551616", 10, UINT64_MAX, 20, ERANGE},
        U64Case{"99999999999999999999", 10, UINT64_MAX, 20, ERANGE},
        U64Case{"0xFFFFFFFFFFFFFFFF", 0, UINT64_MAX, 18, 0},
        U64Case{"0x10000000000000000z", 0, UINT64_MAX, 19, ERANGE},
        U64Case{"-99999999999999999999", 10, UINT64_MAX, 21, ERANGE},
        // Bases outside 0 and 2 to 36.
        U64Case{"11", 1, 0, 0, EINVAL}, U64Case{"11", 37, 0, 0, EINVAL}, U64Case{"11", -2, 0, 0, EINVAL}));

struct S64Case {
  const char* text;
  int base;
  std::int64_t value;
  std::ptrdiff_t endOffset;
  int error;
};

class StrToSint64 : public ::testing::TestWithParam<S64Case> {};

TEST_P(StrToSint64, Converts) {
  const S64Case& c = GetParam();
  char* end = nullptr;
  errno = 0;
  EXPECT_EQ(ossStrToSint64(c.text, &end, c.base), c.value);
  EXPECT_EQ(errno, c.error);
  EXPECT_EQ(end - c.text, c.endOffset);
}

// The sign is checked against the signed range. "-9223372036854775808" is exactly INT64_MIN with
// no error, one more is ERANGE, and "-0x8000000000000000" also fits. "-0x" in base 0 reads "-0"
// and ends at the 'x', offset 2, while a lone "-" reads nothing, offset 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToSint64,
    ::testing::Values(S64Case{"-9223372036854775809", 10, INT64_MIN, 20, ERANGE},
                      S64Case{"-9223372036854775808", 10, INT64_MIN, 20, 0},
                      S64Case{"9223372036854775807", 10, INT64_MAX, 19, 0},
                      S64Case{"9223372036854775808", 10, INT64_MAX, 19, ERANGE},
                      S64Case{"99999999999999999999999", 0, INT64_MAX, 23, ERANGE},
                      S64Case{"-0x8000000000000000", 16, INT64_MIN, 19, 0}, S64Case{" -017", 0, -15, 5, 0},
                      S64Case{"+42", 10, 42, 3, 0}, S64Case{"-", 10, 0, 0, 0}, S64Case{"-0x", 0, 0, 2, 0},
                      S64Case{"-7f", 16, -127, 3, 0}, S64Case{"5", 99, 0, 0, EINVAL}));

// The conversions follow the C library's strtoull and strtoll for every base they share; a
// deterministic walk over texts built from signs, prefixes, digits of every kind and blanks
// compares value, end pointer and errno.
TEST(StrToInteger, AgreesWithTheCLibrary) {
  // Blanks, signs, a doubled zero that makes "0x" prefixes likely, both cases of x, and digits and
  // letters that are valid in some bases and not in others.
  static const char kAlphabet[] = " \t+-00xX1789aAfFgGzZ";
  // A fixed seed with a linear congruential step gives the same texts on every run, so a failure
  // can be reproduced. The shift drops the low bits, which repeat with short periods in such a
  // generator.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (int i = 0; i < 20000; ++i) {
    char text[32];
    // Up to 23 characters plus the 8 digits appended below and the terminator is 32, exactly the
    // size of text.
    const std::uint32_t length = next() % 24;
    // sizeof minus one leaves out the alphabet's terminator.
    for (std::uint32_t k = 0; k < length; ++k) text[k] = kAlphabet[next() % (sizeof kAlphabet - 1)];
    text[length] = '\0';
    // Long runs of digits reach the overflow paths.
    if (next() % 4 == 0) std::strcat(text, "99999999");
    for (int base : {0, 2, 8, 10, 16, 36}) {
      char *ourEnd = nullptr, *theirEnd = nullptr;
      // errno is reset before each call, so each comparison sees only the errno of the call just
      // made.
      errno = 0;
      const std::uint64_t ours = ossStrToUint64(text, &ourEnd, base);
      const int ourErrno = errno;
      errno = 0;
      const std::uint64_t theirs = std::strtoull(text, &theirEnd, base);
      ASSERT_EQ(ours, theirs) << "\"" << text << "\" base " << base;
      ASSERT_EQ(ourEnd, theirEnd) << "\"" << text << "\" base " << base;
      ASSERT_EQ(ourErrno, errno) << "\"" << text << "\" base " << base;

      errno = 0;
      // The end pointers are reused from the unsigned pair; both calls overwrite them, so no stale
      // value is compared.
      const std::int64_t ourSigned = ossStrToSint64(text, &ourEnd, base);
      const int ourSignedErrno = errno;
      errno = 0;
      const long long theirSigned = std::strtoll(text, &theirEnd, base);
      ASSERT_EQ(ourSigned, theirSigned) << "\"" << text << "\" base " << base;
      ASSERT_EQ(ourEnd, theirEnd) << "\"" << text << "\" base " << base;
      ASSERT_EQ(ourSignedErrno, errno) << "\"" << text << "\" base " << base;
    }
  }
}

TEST(StrToInteger, NullText) {
  // A non-null value that is never dereferenced, so the test can see the call set the end pointer
  // to null.
  char* end = reinterpret_cast<char*>(0x1);
  errno = 0;
  EXPECT_EQ(ossStrToUint64(nullptr, &end, 10), 0u);
  EXPECT_EQ(end, nullptr);
  EXPECT_EQ(errno, EINVAL);
  // With both the text and the end pointer null the call still just returns 0.
  EXPECT_EQ(ossStrToSint64(nullptr, nullptr, 10), 0);
}

// ---------------------------------------------------------------------------------------------
// Hex dumps
// ---------------------------------------------------------------------------------------------

const unsigned char kData[16] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'W', 'o', 'r', 'l', 'd', '!', 0x00, 0x01, 0xFF};

std::string addressOf(const void* p) {
  char b[32];
  // "0x", 16 upper-case digits and " : " make the 21-character address column the dump writes.
  std::snprintf(b, sizeof b, "0x%016llX : ", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return b;
}

struct LineCase {
  const char* name;
  std::uint32_t length, options;
  const char* expected;  // without the address, which depends on where the data sits
};

// gtest prints the case name instead of the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class HexDumpLine : public ::testing::TestWithParam<LineCase> {};

// Option bit 0x1 shows 1, 2, 4 or 8 bytes as one number read low byte first, so 'H','e' becomes
// 0x6548; other lengths fall back to grouped hex. 0x2 adds the address and 0x4 drops the character
// column. A line never shows more than 16 bytes.
TEST_P(HexDumpLine, Formats) {
  const LineCase& c = GetParam();
  alignas(8) unsigned char data[16];
  std::memcpy(data, kData, sizeof data);
  // The buffer the options call for, and a guard behind it.
  char line[OSS_HEXDUMP_LINE_SIZE + 8];
  // The '#' fill exposes anything written past the size the options call for.
  std::memset(line, '#', sizeof line);
  const std::uint32_t size = ossHexDumpLineSize(c.options);
  const std::uint32_t rc = ossHexDumpLine(line, data, c.length, c.options);
  std::string expected = c.expected;
  if (c.options & OSS_HEXDUMP_ADDRESS) expected = addressOf(data) + expected;
  EXPECT_EQ(std::string(line), expected);
  // For "Full" the line is 32 digits, 7 group blanks, 4 pad blanks and 16 characters, 59 in all,
  // so rc is 62. For "Empty" rc is 0 + 3.
  EXPECT_EQ(rc, expected.size() - 2 + 3) << "the line without \\r\\n, plus 3";
  EXPECT_LT(std::strlen(line), size);
  EXPECT_EQ(std::string(line + size, sizeof line - size), std::string(sizeof line - size, '#'))
      << "written past the " << size << " bytes a line with options " << c.options << " needs";
}

// The character column is 43 without the address and 43 + 21 with it.
INSTANTIATE_TEST_SUITE_P(
    Options, HexDumpLine,
    ::testing::Values(
        LineCase{"Full", 16, 0, "4865 6C6C 6F2C 2057 6F72 6C64 2100 01FF    Hello, World!...\r\n"},
        LineCase{"FullNoChars", 16, 0x4, "4865 6C6C 6F2C 2057 6F72 6C64 2100 01FF \r\n"},
        LineCase{"Odd", 3, 0, "4865 6C                                    Hel\r\n"},
        LineCase{"OddNoChars", 3, 0x4, "4865 6C\r\n"},
        LineCase{"Empty", 0, 0, "\r\n"},
        LineCase{"Byte", 1, 0x1, "0x48                                       H\r\n"},
        LineCase{"Word", 2, 0x1, "0x6548                                     He\r\n"},
        LineCase{"DWord", 4, 0x1, "0x6C6C6548                                 Hell\r\n"},
        LineCase{"QWord", 8, 0x5, "0x57202C6F6C6C6548 \r\n"},
        LineCase{"QWordChars", 8, 0x1, "0x57202C6F6C6C6548                         Hello, W\r\n"},
        LineCase{"NotANumberLength", 3, 0x1, "4865 6C                                    Hel\r\n"},
        LineCase{"Address", 16, 0x2, "4865 6C6C 6F2C 2057 6F72 6C64 2100 01FF    Hello, World!...\r\n"},
        LineCase{"AddressNoChars", 5, 0x6, "4865 6C6C 6F\r\n"},
        LineCase{"AddressNumber", 4, 0x3, "0x6C6C6548                                 Hell\r\n"},
        LineCase{"AllOptions", 2, 0x7, "0x6548 \r\n"},
        LineCase{"MoreThan16", 40, 0x4, "4865 6C6C 6F2C 2057 6F72 6C64 2100 01FF \r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A line without the address needs 75 bytes (74 characters and the terminator), with it 83 (the
// address is 8 digits wider than a 32-bit one). Each line is written into a heap block of exactly
// that size, so that AddressSanitizer sees a byte written past it, and the guard behind the block
// of an ordinary build does too.
TEST(HexDumpLine, StaysWithinTheSizeForItsOptions) {
  EXPECT_EQ(ossHexDumpLineSize(0), 75u);
  EXPECT_EQ(ossHexDumpLineSize(OSS_HEXDUMP_ADDRESS), 83u);
  // All eight combinations of the three option bits, with lengths around the number widths and the
  // 16-byte line.
  for (std::uint32_t options = 0; options <= 7; ++options) {
    for (std::uint32_t length : {0u, 1u, 2u, 3u, 4u, 8u, 15u, 16u}) {
      const std::uint32_t size = ossHexDumpLineSize(options);
      std::vector<char> block(size + 16, '#');
      auto exact = std::make_unique<char[]>(size);
      ossHexDumpLine(exact.get(), kData, length, options);
      EXPECT_LT(std::strlen(exact.get()), size) << "options " << options << " length " << length;
      // The same line again into the guarded vector, whose 16 trailing '#' bytes must survive.
      ossHexDumpLine(block.data(), kData, length, options);
      EXPECT_EQ(std::string(block.data() + size, 16), std::string(16, '#'))
          << "options " << options << " length " << length << " wrote past " << size << " bytes";
    }
  }
}

TEST(HexDumpLine, LongestLineFitsTheBuffer) {
  char line[OSS_HEXDUMP_LINE_SIZE];
  // The address and all 16 bytes with characters make the longest possible line. Its length
  // includes "\r\n", so rc, the length without them plus 3, is MAX + 1.
  const std::uint32_t rc = ossHexDumpLine(line, kData, 16, OSS_HEXDUMP_ADDRESS);
  EXPECT_EQ(std::strlen(line), OSS_HEXDUMP_LINE_MAX);
  EXPECT_EQ(rc, OSS_HEXDUMP_LINE_MAX + 1);
}

TEST(HexDumpToBuffer, TwentyBytesMakeTwoLines) {
  unsigned char data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>('a' + i);
  char buffer[512];
  // The result counts lines. The four leftover bytes are padded so their characters still start in
  // the same column as the full line's.
  EXPECT_EQ(ossHexDumpToBuffer(data, 20, buffer, sizeof buffer, "> ", 0), 2u);
  EXPECT_STREQ(buffer,
               "> 6162 6364 6566 6768 696A 6B6C 6D6E 6F70    abcdefghijklmnop\r\n"
               "> 7172 7374                                  qrst\r\n");
  // Without a prefix, with addresses: each line shows its own bytes' address.
  EXPECT_EQ(ossHexDumpToBuffer(data, 20, buffer, sizeof buffer, nullptr, OSS_HEXDUMP_ADDRESS | OSS_HEXDUMP_NO_CHARACTERS), 2u);
  // The second line's address is data + 16, where its bytes begin.
  EXPECT_EQ(std::string(buffer), addressOf(data) + "6162 6364 6566 6768 696A 6B6C 6D6E 6F70 \r\n" + addressOf(data + 16) +
                                     "7172 7374 \r\n");
  // An empty prefix acts like none, so the hex starts at offset 0.
  EXPECT_EQ(ossHexDumpToBuffer(data, 20, buffer, sizeof buffer, "", 0x4), 2u);  // empty prefix
  EXPECT_EQ(std::string(buffer).find("6162"), 0u);
}

TEST(HexDumpToBuffer, StopsAtTheFirstLineThatDoesNotFit) {
  unsigned char data[20] = {};
  const std::string prefix = "pp";
  // That line is 61 characters, so oneLine is 2 + 61 + 3 = 66. With size 65, 2 + 61 + 2 = 65 is
  // not less than 65 and no line fits.
  const std::size_t firstLine = std::strlen("0000 0000 0000 0000 0000 0000 0000 0000    ................\r\n");
  // A line goes in only when prefix + line + 2 is less than the space left.
  const std::uint32_t oneLine = static_cast<std::uint32_t>(prefix.size() + firstLine + 3);
  char buffer[256];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(ossHexDumpToBuffer(data, 20, buffer, oneLine - 1, prefix.c_str(), 0), 0u);
  EXPECT_STREQ(buffer, "");
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(ossHexDumpToBuffer(data, 20, buffer, oneLine, prefix.c_str(), 0), 1u);
  // After the first line, 63 characters, the second line no longer fits in what is left, so the
  // count stops at 1.
  EXPECT_EQ(std::strlen(buffer), prefix.size() + firstLine);
  EXPECT_EQ(buffer[oneLine], '#') << "nothing written past size";
}

TEST(HexDumpToBuffer, EdgeArguments) {
  unsigned char data[4] = {1, 2, 3, 4};
  char buffer[128] = "junk";
  // A null buffer or size 0 gives 0, and size 0 leaves the old text in place.
  EXPECT_EQ(ossHexDumpToBuffer(data, 4, nullptr, 100, nullptr, 0), 0u);
  EXPECT_EQ(ossHexDumpToBuffer(data, 4, buffer, 0, nullptr, 0), 0u);
  EXPECT_STREQ(buffer, "junk");
  // With no data the call returns the buffer's size and leaves an empty string.
  EXPECT_EQ(ossHexDumpToBuffer(data, 0, buffer, sizeof buffer, nullptr, 0), sizeof buffer);
  EXPECT_STREQ(buffer, "");
  std::strcpy(buffer, "junk");
  // With null data the count is 0, yet the buffer is still emptied.
  EXPECT_EQ(ossHexDumpToBuffer(nullptr, 4, buffer, sizeof buffer, nullptr, 0), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST(HexDumpToBuffer, LargeDumpIsBounded) {
  // A dump much larger than the buffer, as a trap file's 4096-byte rendering does.
  std::string data(10000, '\x5A');
  std::string buffer(4096 + 16, '#');
  const std::uint32_t lines = ossHexDumpToBuffer(data.data(), static_cast<std::uint32_t>(data.size()), buffer.data(),
                                                 4096, nullptr, OSS_HEXDUMP_ADDRESS);
  EXPECT_GT(lines, 0u);
  // All 10000 bytes would need 625 lines; the count must stay below that, and the text below 4096
  // characters, with the guard byte at 4096 intact.
  EXPECT_LT(lines, 10000u / 16);
  EXPECT_LT(std::strlen(buffer.c_str()), 4096u);
  EXPECT_EQ(buffer[4096], '#');
}

// ---------------------------------------------------------------------------------------------
// Integer functions
// ---------------------------------------------------------------------------------------------

TEST(IntegerFunctions, GcdAndLcm) {
  const struct {
    std::uint32_t a, b, gcd, lcm;
  } cases[] = {{12, 18, 6, 36},       {4, 6, 2, 12},  {0, 5, 5, 0},       {5, 0, 5, 0},
               {0, 0, 0, 0},          {7, 13, 1, 91}, {0xFFFFFFFFu, 1, 1, 0xFFFFFFFFu},
               // the product wraps in 32 bits: 65536 * 65537 = 2^32 + 65536
               {65536, 65537, 1, 65536}};
  // A zero argument gives the other value as the GCD and 0 as the LCM; both zero give 0 and 0.
  for (const auto& c : cases) {
    EXPECT_EQ(ossComputeGCD(c.a, c.b), c.gcd) << c.a << "," << c.b;
    EXPECT_EQ(ossComputeLCM(c.a, c.b), c.lcm) << c.a << "," << c.b;
  }
}

TEST(IntegerFunctions, MontgomeryInverse) {
  // The result r satisfies m*r = 0xFFFFFFFF (minus one) modulo 2^32, where m is n with its
  // trailing zero bits removed: 3 * 0x55555555 = 0xFFFFFFFF. The factor 4 of 12 and the single bit
  // of 0x80000000 leave m = 3 and m = 1.
  EXPECT_EQ(ossComputeMontgomeryInverse32(3), 0x55555555u);
  EXPECT_EQ(ossComputeMontgomeryInverse32(12), 0x55555555u);  // the factor 4 is dropped
  EXPECT_EQ(ossComputeMontgomeryInverse32(1), 0xFFFFFFFFu);
  EXPECT_EQ(ossComputeMontgomeryInverse32(0x80000000u), 0xFFFFFFFFu);
  EXPECT_EQ(ossComputeMontgomeryInverse32(0), 0u);
  for (std::uint32_t n : {5u, 7u, 0x12345u, 0xFFFFFFFFu, 0x7FFFFFFFu, 1000000007u, 0x2468ACE0u}) {
    // __builtin_ctz has no defined result for 0, which is why 0 is kept out of this list.
    const std::uint32_t m = n >> __builtin_ctz(n);
    EXPECT_EQ(m * ossComputeMontgomeryInverse32(n), 0xFFFFFFFFu) << n;
  }
}

// ---------------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------------

TEST(Time, GetUTC) {
  OSSTimeValue v;
  // The 0xFF fill shows any field the call leaves unwritten.
  std::memset(&v, 0xFF, sizeof v);
  // The bounds come from the same clock as the value: time() reads the kernel's coarse clock,
  // which can still show the previous second when the precise clock has passed into the next.
  const auto now = [] {
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
  };
  const std::int64_t before = now();
  const std::int64_t s = ossTimeGetUTC(&v);
  const std::int64_t after = now();
  EXPECT_EQ(s, v.seconds);
  EXPECT_GE(s, before);
  EXPECT_LE(s, after);
  EXPECT_LT(v.milliseconds, 1000);
  // Microseconds equal milliseconds times 1000, so the value carries only millisecond precision.
  EXPECT_EQ(v.microseconds, v.milliseconds * 1000u);
  // A null record is allowed, and a later reading is never earlier.
  EXPECT_GE(ossTimeGetUTC(nullptr), s);
}

struct CalendarCase {
  std::int64_t seconds;
  int year, month, day, hour, minute, second, weekday, yearday;
};

TEST(Time, GmTimeBreakdown) {
  // tm_year counts from 1900, months and year days from 0, and weekday 0 is Sunday. 2000-02-29 is
  // year day 31 + 28 = 59.
  const CalendarCase cases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4, 0},                   // Thursday 1970-01-01
      {-1, 69, 11, 31, 23, 59, 59, 3, 364},           // the second before
      {951782400, 100, 1, 29, 0, 0, 0, 2, 59},        // 2000-02-29, a leap day
      {4102444799, 199, 11, 31, 23, 59, 59, 4, 364},  // 2099-12-31 23:59:59
      {32503680000, 1100, 0, 1, 0, 0, 0, 3, 0},       // 3000-01-01, beyond 32-bit time
  };
  for (const CalendarCase& c : cases) {
    struct tm t;
    // The 0x55 fill makes any field the breakdown skips show up as a mismatch.
    std::memset(&t, 0x55, sizeof t);
    ASSERT_EQ(ossTimeGmTime(c.seconds, &t), &t) << c.seconds;
    EXPECT_EQ(t.tm_year, c.year);
    EXPECT_EQ(t.tm_mon, c.month);
    EXPECT_EQ(t.tm_mday, c.day);
    EXPECT_EQ(t.tm_hour, c.hour);
    EXPECT_EQ(t.tm_min, c.minute);
    EXPECT_EQ(t.tm_sec, c.second);
    EXPECT_EQ(t.tm_wday, c.weekday);
    EXPECT_EQ(t.tm_yday, c.yearday);
    EXPECT_EQ(t.tm_isdst, 0);
  }
}

TEST(Time, RefusedTimesGiveNull) {
  struct tm t;
  std::memset(&t, 0x55, sizeof t);
  const struct tm before = t;
  // Years beyond the record's int range.
  for (std::int64_t s : {INT64_MAX, INT64_MIN, std::int64_t{1} << 62}) {
    EXPECT_EQ(ossTimeGmTime(s, &t), nullptr) << s;
    EXPECT_EQ(ossTimeLocalTime(s, &t), nullptr) << s;
  }
  // A refused time must not partly fill the record.
  EXPECT_EQ(0, std::memcmp(&t, &before, sizeof t)) << "a refused time leaves the record alone";
  EXPECT_EQ(ossTimeGmTime(0, nullptr), nullptr);
  EXPECT_EQ(ossTimeLocalTime(0, nullptr), nullptr);
}

class LocalZone : public ::testing::Test {
 protected:
  // The fixture saves TZ before each test and puts it back, or removes it, afterwards, so zones
  // set here do not leak into other tests.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadZone_ = tz != nullptr;
    if (hadZone_) savedZone_ = tz;
  }
  void TearDown() override {
    if (hadZone_) setenv("TZ", savedZone_.c_str(), 1);
    else unsetenv("TZ");
    // tzset makes the C library read TZ again; without it the zone cached by the test could stay
    // in use.
    tzset();
  }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  bool hadZone_ = false;
  std::string savedZone_;
};

TEST_F(LocalZone, DaylightSavingApplies) {
  // A rule written out in the TZ variable itself, so no zone database is needed.
  useZone("EST5EDT,M3.2.0,M11.1.0");
  struct tm t;
  ASSERT_NE(ossTimeLocalTime(1593604800, &t), nullptr);  // 2020-07-01 12:00 UTC
  // July is daylight time, UTC minus 4 hours, so 12:00 becomes 8.
  EXPECT_EQ(t.tm_hour, 8);
  EXPECT_EQ(t.tm_isdst, 1);
  ASSERT_NE(ossTimeLocalTime(1577880000, &t), nullptr);  // 2020-01-01 12:00 UTC
  // January is standard time, UTC minus 5 hours, so 12:00 becomes 7.
  EXPECT_EQ(t.tm_hour, 7);
  EXPECT_EQ(t.tm_isdst, 0);
  // The UTC breakdown ignores the zone.
  ASSERT_NE(ossTimeGmTime(1593604800, &t), nullptr);
  EXPECT_EQ(t.tm_hour, 12);
}

TEST_F(LocalZone, EastOfGreenwich) {
  // In a POSIX TZ a negative offset lies east of Greenwich, so the epoch reads as 03:00 on
  // 1970-01-01.
  useZone("XST-3");
  struct tm t;
  ASSERT_NE(ossTimeLocalTime(0, &t), nullptr);
  EXPECT_EQ(t.tm_year, 70);
  EXPECT_EQ(t.tm_hour, 3);
}

TEST(Sleep, ReturnsZero) {
  EXPECT_EQ(ossSleep(0), 0u);
  EXPECT_EQ(ossSleep(1), 0u);
  // ossYield returns nothing to check; the call only has to come back.
  ossYield();
}

}  // namespace
