// Text record files and the three ready-made record types: line reading and folding, the actions
// over variable and services files, and what each keeps byte for byte.
#include <cstdio>
#include <string>
#include <vector>

#include "genreg/genregrecords.h"
#include "genreg_test_util.h"

namespace {

using namespace genregtest;

// Builds the string from every byte readFile returns, so carriage returns, a missing final newline
// and any other byte stay visible to the comparisons.
std::string readText(const std::string& path) {
  auto bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}
// Counterpart of readText: every character of the string goes to the file as one byte, with no
// newline translation and no terminator.
void writeText(const std::string& path, const std::string& text) { writeFile(path, std::vector<unsigned char>(text.begin(), text.end())); }

// ---------------------------------------------------------------------------------------------
// GenRegReadLine

struct ReadCase {
  // Used by the instantiation's name lambda as the test name suffix, so it may hold only letters,
  // digits and underscores.
  const char* name;
  std::string input;
  bool join;
  std::vector<std::string> logical;  // every logical line in turn
  // What GenRegReadLine left in the raw buffer for each call: the physical text, with backslashes
  // and carriage returns as they were in the input.
  std::vector<std::string> raw;
};

// Parameterized fixture with no state of its own; each case in kReadCases runs once.
class ReadLineTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadLineTest, LogicalAndRawLines) {
  const ReadCase& c = GetParam();
  // The size excludes the string's terminator, so the stream ends at the last real character; this
  // is what lets LastLineWithoutNewline and BackslashAtEndOfFile reach end of file mid-line.
  std::FILE* f = ::fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
  ASSERT_NE(f, nullptr);
  // Both buffers share the single size argument; the LongLineCutAtBuffer case depends on 64 here,
  // 63 characters plus a terminator per call.
  char raw[64], logical[64];
  std::vector<std::string> gotLogical, gotRaw;
  u32 rc = 0;
  // Reads until GenRegReadLine returns null; every non-null call yields one logical line and its
  // raw text.
  while (GenRegReadLine(raw, logical, sizeof raw, f, &rc, c.join) != nullptr) {
    gotLogical.push_back(logical);
    gotRaw.push_back(raw);
  }
  // The end of the input shows up in rc as ECF_GENREG_END_OF_LINE, not as a separate end-of-file
  // code.
  EXPECT_EQ(rc, ECF_GENREG_END_OF_LINE);
  std::fclose(f);
  EXPECT_EQ(gotLogical, c.logical);
  EXPECT_EQ(gotRaw, c.raw);
}

// Worked cases: "a=1\\\n2\n" joins to "a=12\n", dropping the backslash and newline, while raw
// keeps both physical lines. With join false the backslash stays and "2\n" is its own line. A CRLF
// ending comes back as "\n" in the logical line only. A continuation at end of file leaves "a"
// without a newline. In "a\\\\\nb\n" only the last backslash continues, so one backslash stays.
// Seventy x's come back as 63, then 7 and the newline.
const ReadCase kReadCases[] = {
    {"PlainLines", "a=1\nb=2\n", true, {"a=1\n", "b=2\n"}, {"a=1\n", "b=2\n"}},
    {"ContinuationJoined", "a=1\\\n2\nb\n", true, {"a=12\n", "b\n"}, {"a=1\\\n2\n", "b\n"}},
    {"ContinuationWithoutFeature", "a=1\\\n2\n", false, {"a=1\\\n", "2\n"}, {"a=1\\\n", "2\n"}},
    {"CrLfReadsAsNewline", "a=1\r\nb=2\r\n", true, {"a=1\n", "b=2\n"}, {"a=1\r\n", "b=2\r\n"}},
    {"CrLfContinuation", "a=1\\\r\n2\r\n", true, {"a=12\n"}, {"a=1\\\r\n2\r\n"}},
    {"LastLineWithoutNewline", "a\nb", true, {"a\n", "b"}, {"a\n", "b"}},
    {"ContinuationMissingAtEnd", "a\\\n", true, {"a"}, {"a\\\n"}},
    {"BackslashAtEndOfFile", "a\\", true, {"a"}, {"a\\"}},
    {"EscapedCharacterKept", "a\\tb\n", true, {"a\\tb\n"}, {"a\\tb\n"}},
    {"DoubleBackslashThenNewlineContinues", "a\\\\\nb\n", true, {"a\\b\n"}, {"a\\\\\nb\n"}},
    {"LongLineCutAtBuffer", std::string(70, 'x') + "\n", true,
     {std::string(63, 'x'), std::string(7, 'x') + "\n"}, {std::string(63, 'x'), std::string(7, 'x') + "\n"}},
};
// The lambda turns each case's name into the test name, so failures name the case rather than an
// index.
INSTANTIATE_TEST_SUITE_P(Cases, ReadLineTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Arguments are refused before the stream is touched, so the same stream still yields its line in
// the last call.
TEST(GenRegReadLine, BadArgumentsReturnNullWithTheCode) {
  char raw[16], logical[16];
  char text[] = "a\n";
  std::FILE* f = ::fmemopen(text, 2, "r");
  u32 rc = 0;
  // A null raw buffer is refused and the code is stored through rc.
  EXPECT_EQ(GenRegReadLine(nullptr, logical, 16, f, &rc, true), nullptr);
  EXPECT_EQ(rc, ECF_GENREG_BAD_ARGUMENT);
  rc = 0;
  // A size of zero is refused the same way, since no buffer could even hold a terminator.
  EXPECT_EQ(GenRegReadLine(raw, logical, 0, f, &rc, true), nullptr);
  EXPECT_EQ(rc, ECF_GENREG_BAD_ARGUMENT);
  // Here both the stream and rc are null: the call still returns null and must not write through
  // rc.
  EXPECT_EQ(GenRegReadLine(raw, logical, 16, nullptr, nullptr, true), nullptr);  // a null rc is allowed
  // With valid arguments a null rc is accepted and the line is still read.
  EXPECT_NE(GenRegReadLine(raw, logical, 16, f, nullptr, true), nullptr);
  std::fclose(f);
}

// ---------------------------------------------------------------------------------------------
// GenRegWriteLine

struct WriteCase {
  const char* name;
  std::string line;
  u32 width;
  // Expected return code; when it is nonzero the expected output is empty, nothing reaching the
  // stream.
  u32 rc;
  // The exact bytes the stream must hold after the call, compared with embedded backslashes and
  // newlines.
  std::string written;
};

class WriteLineTest : public ::testing::TestWithParam<WriteCase> {};

// open_memstream collects everything GenRegWriteLine writes into a malloc'd buffer, so the output
// can be compared whole.
TEST_P(WriteLineTest, FoldsOrRefuses) {
  const WriteCase& c = GetParam();
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* f = ::open_memstream(&buffer, &size);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(GenRegWriteLine(c.line.c_str(), c.width, f), c.rc);
  // The buffer and size are only final after the stream is closed, so the comparison has to come
  // after fclose.
  std::fclose(f);
  EXPECT_EQ(std::string(buffer, size), c.written);
  // open_memstream's buffer is allocated with malloc and belongs to the caller.
  std::free(buffer);
}

// From the cases, the first piece holds width minus one characters and each later piece width
// minus two, each full piece followed by backslash and newline. Twenty-five at width 10 is 9, 8
// and 8, all three continued; twenty is 9, 8 and a final "aaa" left bare. "abc" at width 3 gives
// "ab" then "c". Widths below 3 are refused. At width 3, 2040 characters fold past the buffer and
// are refused; unfolded, 2047 characters fit and 2048 do not.
const WriteCase kWriteCases[] = {
    {"TwentyFiveAtWidthTen", std::string(25, 'a'), 10, 0,
     std::string(9, 'a') + "\\\n" + std::string(8, 'a') + "\\\n" + std::string(8, 'a') + "\\\n"},
    {"TwentyAtWidthTen", std::string(20, 'a'), 10, 0, std::string(9, 'a') + "\\\n" + std::string(8, 'a') + "\\\n" + "aaa"},
    {"ShortLineUnchanged", "ab\n", 10, 0, "ab\n"},
    {"WidthThree", "abc", 3, 0, "ab\\\nc\\\n"},
    {"WidthZeroRefused", "abc", 0, ECF_GENREG_BAD_ARGUMENT, ""},
    {"WidthOneRefused", "abc", 1, ECF_GENREG_BAD_ARGUMENT, ""},
    {"WidthTwoRefused", "abc", 2, ECF_GENREG_BAD_ARGUMENT, ""},
    {"FoldedFormFillsBuffer", std::string(2040, 'a'), 3, ECF_BUFFER_TOO_SMALL, ""},
    {"LongestUnfolded", std::string(2047, 'a'), 4096, 0, std::string(2047, 'a')},
    {"OneTooLongUnfolded", std::string(2048, 'a'), 4096, ECF_BUFFER_TOO_SMALL, ""},
};
// One test per write case, named from its name field.
INSTANTIATE_TEST_SUITE_P(Cases, WriteLineTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// GenRegVarVal lines

struct ParseCase {
  const char* name;
  const char* line;
  u32 rc;
  // Expected flags, checked even when parsing fails; from the cases, 1 marks a comment and 2 a
  // variable with value, so 3 is both and 0 a blank line.
  u32 flags;
  const char* variable;  // null: absent
  const char* value;
  const char* comment;
};

class VarValParseTest : public ::testing::TestWithParam<ParseCase> {};

// Parses the case's line and compares the return code, the flags and, on success, each of the
// three field pointers.
TEST_P(VarValParseTest, Fields) {
  const ParseCase& c = GetParam();
  GenRegVarValRecord r;
  // ASSERT, so a wrong code ends the case before fields from a half-parsed record are looked at.
  ASSERT_EQ(GenRegVarVal::ParseLineFn(&r, c.line), c.rc);
  EXPECT_EQ(r.flags, c.flags);
  // The field pointers are only meaningful after a successful parse; the error cases check the
  // code and flags alone.
  if (c.rc != 0) return;
  // A null wanted value means the field must be null; otherwise the field must hold exactly that
  // text.
  auto same = [](const char* got, const char* want) {
    if (want == nullptr) return got == nullptr;
    return got != nullptr && std::string(got) == want;
  };
  // The streamed message prints "(null)" for an absent field, since a null char pointer cannot be
  // streamed.
  EXPECT_TRUE(same(r.Variable, c.variable)) << (r.Variable ? r.Variable : "(null)");
  EXPECT_TRUE(same(r.Value, c.value)) << (r.Value ? r.Value : "(null)");
  EXPECT_TRUE(same(r.Comment, c.comment)) << (r.Comment ? r.Comment : "(null)");
}

// Spaces and tabs around the variable and the value are dropped, but inner spaces stay ("b c"). A
// quoted value keeps its quotes and ends at the closing quote, so "tail" is lost. The comment
// keeps what followed "#", including its leading space, and a control character in it reads as
// ".". An empty value is an empty string, not null. Both syntax errors still report flags 2.
const ParseCase kParseCases[] = {
    {"Indented", "  PORT  =  50000  # the port\n", 0, 3, "PORT", "50000", " the port"},
    {"Compact", "a=b\n", 0, 2, "a", "b", nullptr},
    {"TabsAround", "\ta\t=\tb c\n", 0, 2, "a", "b c", nullptr},
    {"QuotedWithSpaces", "name = \"two  words\" tail\n", 0, 2, "name", "\"two  words\"", nullptr},
    {"CommentOnly", "# just a note\n", 0, 1, nullptr, nullptr, " just a note"},
    {"Blank", "   \n", 0, 0, nullptr, nullptr, nullptr},
    {"ControlCharactersInComment", "a=1 #x\x01y\n", 0, 3, "a", "1", "x.y"},
    {"EmptyValue", "a =\n", 0, 2, "a", "", nullptr},
    {"NoEqualSign", "just words\n", ECF_GENREG_SYNTAX_ERROR_EQUAL_SIGN_EXPECTED, 2, nullptr, nullptr, nullptr},
    {"MissingEndQuote", "a = \"open\n", ECF_GENREG_SYNTAX_ERROR_MISSING_END_QUOTE, 2, nullptr, nullptr, nullptr},
};
// One test per parse case, named from its name field.
INSTANTIATE_TEST_SUITE_P(Cases, VarValParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A variable record that owns its line. A record's pointers point into its own line, so a plain
// copy would point into the record it was copied from: a copy of this one parses again.
struct VarRec : GenRegVarValRecord {
  // The text every pointer of the base record points into; it must live as long as the record.
  std::string text;
  // The base is value-initialized and text is set before parse runs, so the parsed pointers point
  // into this object's own text.
  explicit VarRec(std::string t) : GenRegVarValRecord(), text(std::move(t)) { parse(); }
  // Copies only the text and parses it again, so the copy's pointers point into the copy and not
  // into other.
  VarRec(const VarRec& other) : GenRegVarValRecord(), text(other.text) { parse(); }
  // Assignment reparses too; the TooLongLineRefused test and the verify test's Add case assign a
  // new record and rely on this.
  VarRec& operator=(const VarRec& other) {
    text = other.text;
    parse();
    return *this;
  }
  // A line that fails to parse is reported as a test failure showing the text; the record's fields
  // are then whatever the parse left.
  void parse() { EXPECT_EQ(GenRegVarVal::ParseLineFn(this, text.c_str()), 0u) << text; }
};

// Builds a compact "name=value#comment" line, so the comment is exactly the text after "#":
// varval("PORT", "50000", " the port") gives a comment of " the port".
VarRec varval(const char* name, const char* value, const char* comment = nullptr) {
  std::string line = std::string(name) + "=" + value;
  if (comment) line += std::string("#") + comment;
  return VarRec(line);
}

struct FormatCase {
  const char* name;
  // The line already in the file whose layout the formatted line keeps; an empty template asks for
  // a fresh line.
  const char* templ;
  // Value for the global bCompactFormattedLine during this case only.
  bool compact;
  // Parsed into the record that FormatLineFn writes into the template.
  const char* newLine;  // the record, as a line to parse
  u32 rc;
  const char* result;
};

class VarValFormatTest : public ::testing::TestWithParam<FormatCase> {};

// Parses the record, copies the template into a full-size line buffer and lets FormatLineFn
// rewrite it in place.
TEST_P(VarValFormatTest, KeepsTheTemplateLayout) {
  const FormatCase& c = GetParam();
  GenRegVarValRecord r;
  ASSERT_EQ(GenRegVarVal::ParseLineFn(&r, c.newLine), 0u);
  char line[GENREG_LINE_SIZE];
  // The template goes into a GENREG_LINE_SIZE buffer, since FormatLineFn writes its result into
  // the same buffer it reads the layout from.
  std::snprintf(line, sizeof line, "%s", c.templ);
  // bCompactFormattedLine is global; it is set back to false right after the call, so the cases
  // that follow see the default.
  bCompactFormattedLine = c.compact;
  EXPECT_EQ(GenRegVarVal::FormatLineFn(&r, line), c.rc);
  bCompactFormattedLine = false;
  // The buffer's contents are only defined when formatting succeeds.
  if (c.rc == 0) {
    EXPECT_EQ(std::string(line), c.result);
  }
}

// A fresh line gets " = " around the sign and a newline, or "a=1" in compact mode. A template's
// indentation and its spacing around "=" are kept, but the run of spaces before its "#" becomes
// one. A comment that already starts with a space is written after "#" as it is; one without gets
// a space. A template that does not parse passes its syntax error through.
const FormatCase kFormatCases[] = {
    {"NewLine", "", false, "a=1", 0, "a = 1\n"},
    {"NewLineCompact", "", true, "a=1", 0, "a=1\n"},
    {"IndentationAndSpacingKept", "    a\t  =   7  # old\n", false, "a=8 # new", 0, "    a\t  =   8 # new\n"},
    // The comment keeps its own spacing: a rewrite adds no space after the "#".
    {"CommentSpacingStable", "a = 1 # c\n", false, "a = 2 # c", 0, "a = 2 # c\n"},
    {"CommentWithoutSpaceGetsOne", "", false, "a=1 #c", 0, "a = 1 # c\n"},
    {"CommentOnlyRecord", "", false, "#note", 0, "# note\n"},
    {"TemplateWithoutEqualSign", "garbage\n", false, "a=1", ECF_GENREG_SYNTAX_ERROR_EQUAL_SIGN_EXPECTED, ""},
};
// One test per format case, named from its name field.
INSTANTIATE_TEST_SUITE_P(Cases, VarValFormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// "name = " plus 2040 characters plus the newline comes to 2048 and is refused; "n = " plus 2041
// plus the newline is 2046 and fits.
TEST(VarValFormat, TooLongLineRefused) {
  std::string value(2040, 'v');
  VarRec r = varval("name", value.c_str());
  // An empty template, so both calls format a fresh line.
  char line[GENREG_LINE_SIZE] = "";
  EXPECT_EQ(GenRegVarVal::FormatLineFn(&r, line), ECF_GENREG_FORMATTED_LINE_IS_TOO_LONG);
  // Assignment reparses, so r's pointers move into its new text and the old value is gone.
  r = varval("n", std::string(2041, 'v').c_str());  // "n = " and 2041: 2045 characters fit
  // The refused call may have left text in the buffer, so the template is emptied again.
  line[0] = '\0';
  EXPECT_EQ(GenRegVarVal::FormatLineFn(&r, line), 0u);
}

// MatchRecordFn returns 1 for a match and 0 otherwise; ValidateRecordFn returns 0 or the code of
// the first missing part.
TEST(VarValRecord, MatchAndValidate) {
  VarRec a = varval("a", "1"), b = varval("a", "2");
  GenRegVarValRecord comment;
  ASSERT_EQ(GenRegVarVal::ParseLineFn(&comment, "# c\n"), 0u);
  // Only the variable is compared under this mask, so "a=1" and "a=2" match.
  EXPECT_EQ(GenRegVarVal::MatchRecordFn(GENREG_VARVAL_VARIABLE, &a, &b), 1u);
  // With every field compared, the different values make them differ.
  EXPECT_EQ(GenRegVarVal::MatchRecordFn(GENREG_ALL_FIELDS, &a, &b), 0u);
  // Even with mask 0, which compares nothing, a comment-only record does not match.
  EXPECT_EQ(GenRegVarVal::MatchRecordFn(0, &comment, &a), 0u) << "a line without a value never matches";
  // A null record is refused before the mask is looked at.
  EXPECT_EQ(GenRegVarVal::ValidateRecordFn(1, nullptr), ECF_GENREG_NULL_ARGUMENT);
  GenRegVarValRecord blank;
  ASSERT_EQ(GenRegVarVal::ParseLineFn(&blank, "\n"), 0u);
  // A blank line is refused as a blank entry whatever the mask asks for.
  EXPECT_EQ(GenRegVarVal::ValidateRecordFn(1, &blank), ECF_GENREG_BLANK_ENTRY);
  // A comment-only record has no variable, so a mask asking for one is refused.
  EXPECT_EQ(GenRegVarVal::ValidateRecordFn(GENREG_VARVAL_VARIABLE, &comment), ECF_GENREG_BAD_RECORD_NO_VARIABLE);
  // The copy reparses its own text, so nulling its Value leaves a untouched.
  VarRec noValue = a;
  noValue.Value = nullptr;
  EXPECT_EQ(GenRegVarVal::ValidateRecordFn(GENREG_VARVAL_VALUE, &noValue), ECF_GENREG_BAD_RECORD_NO_VALUE);
}

// ---------------------------------------------------------------------------------------------
// PrintRecord of the three types

std::string printed(u32 (*print)(const void*), const void* record, u32* rc) {
  ::testing::internal::CaptureStdout();
  *rc = print(record);
  // Output still held in stdout's buffer would miss the capture, so it is flushed before the
  // captured text is read.
  std::fflush(stdout);
  // Returns everything written to stdout since CaptureStdout and ends the capture.
  return ::testing::internal::GetCapturedStdout();
}

// Each record type prints its own fixed layout; these expectations pin every label, space and bar.
TEST(PrintRecord, ExactLines) {
  // rc starts nonzero, so the expectation below shows PrintRecord itself stores 0.
  u32 rc = 1;
  VarRec v = varval("PORT", "50000", " the port");
  // Text fields appear between bars so that leading spaces show; the Contains line is the record's
  // flags.
  EXPECT_EQ(printed(GenRegVarVal::PrintRecord, &v, &rc),
            "Record Dump:\n   Variable = |PORT|\n   Value    = |50000|\n   Contains = 3\n   Comment  = | the port|\n");
  EXPECT_EQ(rc, 0u);
  GenRegVarValRecord blank;
  ASSERT_EQ(GenRegVarVal::ParseLineFn(&blank, "\n"), 0u);
  // A blank record prints only the header and its flags: absent fields get no line.
  EXPECT_EQ(printed(GenRegVarVal::PrintRecord, &blank, &rc), "Record Dump:\n   Contains = 0\n");

  // Value-initialized, so the fixed-size text arrays start as empty strings before the copies.
  GenRegBinVarValRecord b{};
  std::strcpy(b.Variable, "max");
  b.Value = -5;
  std::strcpy(b.Comment, "limit");
  // The binary type prints no header, and its value is a plain signed number.
  EXPECT_EQ(printed(GenRegBinVarVal::PrintRecord, &b, &rc), "   Variable = |max|\n   Value    = -5\n   Comment  = |limit|\n");
  // A null record prints nothing and returns ECF_GENREG_NULL_ARGUMENT through printed's rc.
  EXPECT_EQ(printed(GenRegBinVarVal::PrintRecord, nullptr, &rc), "");
  EXPECT_EQ(rc, ECF_GENREG_NULL_ARGUMENT);

  GenRegServicesRecord s;
  // The port prints in host order; the alias is parsed but has no line in the dump.
  ASSERT_EQ(GenRegServices::ParseLineFn(&s, "tarn 50000/tcp alias1 # db\n"), 0u);
  EXPECT_EQ(printed(GenRegServices::PrintRecord, &s, &rc),
            "   name     = |tarn|\n   port     = 50000\n   protocol = |tcp|\n   comment  = | db|\n");
  ASSERT_EQ(GenRegServices::ParseLineFn(&s, "# only\n"), 0u);
  // After reparsing a comment-only line, the absent name and protocol print as NULL and the port
  // as 0.
  EXPECT_EQ(printed(GenRegServices::PrintRecord, &s, &rc),
            "   name     = NULL\n   port     = 0\n   protocol = NULL\n   comment  = | only|\n");
}

// ---------------------------------------------------------------------------------------------
// GenRegServices lines

TEST(ServicesParse, AllFiveParts) {
  // Name, port, protocol, two aliases and a comment in one line, separated by tabs and runs of
  // spaces.
  GenRegServicesRecord s;
  ASSERT_EQ(GenRegServices::ParseLineFn(&s, "tarnsvc\t50000/tcp  one two\t# main\n"), 0u);
  // An entry with a comment sets both flags together.
  EXPECT_EQ(s.flags, GENREG_SERVICES_ENTRY | GENREG_SERVICES_COMMENT);
  EXPECT_STREQ(s.name, "tarnsvc");
  // GenRegServicesHostPort turns the stored port back into host order.
  EXPECT_EQ(GenRegServicesHostPort(s.port), 50000);
  // The stored port's first byte is the high byte of 50000, so it is held in network byte order
  // whatever the host's order.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&s.port);
  EXPECT_EQ(bytes[0], 50000 >> 8) << "network byte order";
  EXPECT_STREQ(s.protocol, "tcp");
  // aliases points at the record's own aliasList, so the list stays with the record.
  ASSERT_EQ(s.aliases, s.aliasList);
  EXPECT_STREQ(s.aliases[0], "one");
  EXPECT_STREQ(s.aliases[1], "two");
  // The alias list ends with a null pointer after the last alias.
  EXPECT_EQ(s.aliases[2], nullptr);
  EXPECT_STREQ(s.comment, " main");
}

struct ServicesCase {
  const char* name;
  std::string line;
  u32 rc;
  u32 flags;
  // Expected count of non-null entries at the front of aliasList after the call.
  int aliases;
};

class ServicesParseTest : public ::testing::TestWithParam<ServicesCase> {};

// EXPECT rather than ASSERT on the code, so flags and aliases are checked even when the code
// differs.
TEST_P(ServicesParseTest, FlagsAndCodes) {
  const ServicesCase& c = GetParam();
  GenRegServicesRecord s;
  EXPECT_EQ(GenRegServices::ParseLineFn(&s, c.line.c_str()), c.rc);
  EXPECT_EQ(s.flags, c.flags);
  int n = 0;
  while (n <= static_cast<int>(GENREG_SERVICES_MAX_ALIASES) && s.aliasList[n] != nullptr) ++n;
  // Counts aliases up to the first null, stopping after GENREG_SERVICES_MAX_ALIASES plus one
  // entries so a list without a null cannot run past.
  EXPECT_EQ(n, c.aliases);
}

// Builds "svc 1/udp a0 a1 ..." with exactly n aliases, so the alias limit can be hit to the
// number.
std::string withAliases(int n) {
  std::string line = "svc 1/udp";
  for (int k = 0; k < n; ++k) line += " a" + std::to_string(k);
  return line + "\n";
}

// A known protocol gives flags 2, an unknown one 6; "TCP" counts as unknown because the match is
// case-sensitive. A bare newline gives flags 1 but spaces before it give 0. A missing port field
// and a port without "/" give their own codes with flags 2. 127 aliases are accepted, but 128
// return ECF_GENREG_ARGUMENT_TOO_LARGE and the alias list is left empty.
const ServicesCase kServicesCases[] = {
    {"UnknownProtocol", "svc 7/xyz a b\n", 0, 6, 0},
    {"EachKnownProtocolUdp", "svc 7/udp\n", 0, 2, 0},
    {"EachKnownProtocolDdp", "svc 7/ddp\n", 0, 2, 0},
    {"EachKnownProtocolDivert", "svc 7/divert\n", 0, 2, 0},
    {"ProtocolIsCaseSensitive", "svc 7/TCP\n", 0, 6, 0},
    {"JustANewline", "\n", 0, 1, 0},
    {"BlankWithSpaces", "   \n", 0, 0, 0},
    {"NoPortField", "svc\n", ECF_GENREG_EXTRACT_PORT_FIELD_ERROR, 2, 0},
    {"NoSlash", "svc 50000\n", ECF_GENREG_SYNTAX_ERROR_SLASH_EXPECTED, 2, 0},
    {"MostAliases", withAliases(127), 0, 2, 127},
    {"TooManyAliasesNotARecord", withAliases(128), ECF_GENREG_ARGUMENT_TOO_LARGE, 2, 0},
};
// One test per services parse case, named from its name field.
INSTANTIATE_TEST_SUITE_P(Cases, ServicesParseTest, ::testing::ValuesIn(kServicesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Port text is not range-checked when parsing: 65537 keeps its low sixteen bits as 1, and a port
// that is not a number parses as 0 with success. Port 0 is refused only when formatting.
TEST(ServicesParse, PortKeepsLowSixteenBits) {
  GenRegServicesRecord s;
  ASSERT_EQ(GenRegServices::ParseLineFn(&s, "svc 65537/tcp\n"), 0u);
  EXPECT_EQ(GenRegServicesHostPort(s.port), 1);
  ASSERT_EQ(GenRegServices::ParseLineFn(&s, "svc x/tcp\n"), 0u);
  EXPECT_EQ(s.port, 0u);
}

struct ServicesFormatCase {
  const char* name;
  // Parsed into the record that FormatLineFn then writes.
  const char* record;
  u32 rc;
  const char* line;
};
// Parameterized fixture with no state; one test per services format case.
class ServicesFormatTest : public ::testing::TestWithParam<ServicesFormatCase> {};

TEST_P(ServicesFormatTest, Line) {
  const ServicesFormatCase& c = GetParam();
  GenRegServicesRecord s;
  ASSERT_EQ(GenRegServices::ParseLineFn(&s, c.record), 0u);
  // The buffer starts with text that FormatLineFn must replace whole: services lines keep no
  // layout from a template.
  char line[GENREG_LINE_SIZE] = "ignored template";
  EXPECT_EQ(GenRegServices::FormatLineFn(&s, line), c.rc);
  if (c.rc == 0) {
    EXPECT_STREQ(line, c.line);
  }
}

// From the cases, a short field is followed by two tabs and a longer one by one: "tarn" takes two,
// "longservice" one, "21/tcp" two, "2000/udp" one. A line without aliases puts two more tabs
// before the comment. The comment keeps its leading space and gets "# " in front, so "# files"
// comes back as "#  files". A comment-only line starts with four tabs. Port 0 is refused.
const ServicesFormatCase kServicesFormatCases[] = {
    {"ShortNameNothingElse", "tarn 50000/tcp", 0, "tarn\t\t50000/tcp\n"},
    {"LongNameSmallPortAliasesComment", "longservice 21/tcp ftpx # files", 0,
     "longservice\t21/tcp\t\tftpx\t\t#  files\n"},
    {"LongAliasComment", "s 2000/udp averylongalias #c", 0, "s\t\t2000/udp\taverylongalias\t# c\n"},
    {"NoAliasesComment", "s 80/tcp #web", 0, "s\t\t80/tcp\t\t\t\t# web\n"},
    {"CommentOnly", "#x", 0, "\t\t\t\t# x\n"},
    {"PortZeroRefused", "s 0/tcp", ECF_GENREG_SERVICE_PORT_IS_INVALID, ""},
};
// One test per services format case, named from its name field.
INSTANTIATE_TEST_SUITE_P(Cases, ServicesFormatTest, ::testing::ValuesIn(kServicesFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Services records match on the fields the mask selects, and validation names the first missing
// field the mask asks for.
TEST(ServicesRecord, MatchAndValidate) {
  GenRegServicesRecord a, b, c1, c2;
  ASSERT_EQ(GenRegServices::ParseLineFn(&a, "s 80/tcp\n"), 0u);
  ASSERT_EQ(GenRegServices::ParseLineFn(&b, "s 81/tcp\n"), 0u);
  ASSERT_EQ(GenRegServices::ParseLineFn(&c1, "# x\n"), 0u);
  ASSERT_EQ(GenRegServices::ParseLineFn(&c2, "# x\n"), 0u);
  // a and b differ only in port, so a mask of name and protocol matches.
  EXPECT_EQ(GenRegServices::MatchRecordFn(GENREG_SERVICES_NAME | GENREG_SERVICES_PROTOCOL, &a, &b), 1u);
  // Under the port mask, 80 and 81 differ.
  EXPECT_EQ(GenRegServices::MatchRecordFn(GENREG_SERVICES_PORT, &a, &b), 0u);
  // Unlike variable records, two comment-only services records with the same comment match.
  EXPECT_EQ(GenRegServices::MatchRecordFn(GENREG_ALL_FIELDS, &c1, &c2), 1u);
  // A comment-only record and an entry never match, even when the mask compares nothing.
  EXPECT_EQ(GenRegServices::MatchRecordFn(0, &c1, &a), 0u);
  // A value-initialized record has no flags and counts as a blank entry.
  GenRegServicesRecord empty{};
  EXPECT_EQ(GenRegServices::ValidateRecordFn(0, &empty), ECF_GENREG_BLANK_ENTRY);
  // With the entry flag set but every field empty, each mask bit reports its own missing field.
  empty.flags = GENREG_SERVICES_ENTRY;
  EXPECT_EQ(GenRegServices::ValidateRecordFn(GENREG_SERVICES_NAME, &empty), ECF_GENREG_SERVICE_BAD_RECORD_NO_NAME);
  EXPECT_EQ(GenRegServices::ValidateRecordFn(GENREG_SERVICES_PORT, &empty), ECF_GENREG_SERVICE_BAD_RECORD_NO_PORT);
  EXPECT_EQ(GenRegServices::ValidateRecordFn(GENREG_SERVICES_PROTOCOL, &empty), ECF_GENREG_SERVICE_BAD_RECORD_NO_PROTOCOL);
}

// ---------------------------------------------------------------------------------------------
// Actions over variable files

class VarValFileTest : public TempDirTest {
 protected:
  // The registry file used by every test of this fixture, inside the directory given by file().
  std::string path() const { return file("vars.cfg"); }
};

// One of each kind of line a change must copy byte for byte: a CRLF comment, a blank line, an
// indented entry with a comment, a quoted value, a line that does not parse, a continued line, a
// tab-separated entry and a last line without a newline.
const char kHandWritten[] =
    "# Settings of the test system\r\n"
    "\n"
    "  PORT  =  50000   # the listener\n"
    "NAME = \"tarn db\"\n"
    "broken line without equal sign\n"
    "LIST = one,\\\n"
    "       two\n"
    "\tDEPTH\t=\t3\n"
    "last=1";

// A Change rewrites only the matching line; every other byte, including the unparsable line, comes
// back as it was.
TEST_F(VarValFileTest, ChangeKeepsEveryOtherByte) {
  writeText(path(), kHandWritten);
  u32 rc = 1;
  // The constructor reports its result through rc; the file must exist and the path be accepted
  // for 0.
  GenRegVarVal reg(path().c_str(), &rc);
  ASSERT_EQ(rc, 0u);
  // Continuation lets LIST's two physical lines read as one record.
  reg.setFeature(GENREG_FEATURE_CONTINUATION);
  // Only the variable is compared under the mask, so the pattern's empty value does not matter;
  // the new record's comment replaces the old.
  VarRec pattern = varval("PORT", ""), now = varval("PORT", "50001", " the listener");
  ASSERT_EQ(reg.Change(GENREG_VARVAL_VARIABLE, &pattern, &now), 0u);
  std::string expected = kHandWritten;
  // The template keeps "  PORT  =  " but the three spaces before the comment become one.
  expected.replace(expected.find("  PORT"), std::strlen("  PORT  =  50000   # the listener\n"),
                   "  PORT  =  50001 # the listener\n");
  // The rewrite also ends the last line, "last=1", with a newline.
  expected += "\n";  // the last line gets its newline
  EXPECT_EQ(readText(path()), expected);
  // The temporary file used for the update is gone after the file is replaced.
  EXPECT_FALSE(exists(path() + ".tmp"));

  // The continued line is one record; a change of another line leaves its two lines alone.
  const char* value = nullptr;
  // The joined value reads as "one, two": the second physical line's indentation comes out as a
  // single space.
  ASSERT_TRUE(reg.GetStringValue("LIST", &value));
  EXPECT_STREQ(value, "one, two");
  VarRec depth = varval("DEPTH", "4");
  // Passing one record as both pattern and new record replaces DEPTH's value.
  ASSERT_EQ(reg.Change(GENREG_VARVAL_VARIABLE, &depth, &depth), 0u);
  // LIST's two physical lines, backslash and indentation, stay intact next to the rewritten DEPTH
  // line.
  EXPECT_NE(readText(path()).find("LIST = one,\\\n       two\n\tDEPTH\t=\t4\n"), std::string::npos);
}

// Continuation is not on by default, so the backslash ends LIST's value and the next physical line
// is a record of its own.
TEST_F(VarValFileTest, WithoutContinuationTheBackslashStays) {
  writeText(path(), "LIST = one,\\\ntwo = 2\n");
  GenRegVarVal reg(path().c_str(), nullptr);
  const char* value = nullptr;
  ASSERT_TRUE(reg.GetStringValue("LIST", &value));
  EXPECT_STREQ(value, "one,\\");
  ASSERT_TRUE(reg.GetStringValue("two", &value));
  EXPECT_STREQ(value, "2");
}

// The new line must start on a line of its own whether the last line was a record, a comment or
// only spaces, both with verification and with the record appended in place.
TEST_F(VarValFileTest, AddAfterLastLineWithoutNewline) {
  for (const char* last : {"a=1", "# comment", "   "}) {
    for (u32 verify : {1u, 0u}) {
      SCOPED_TRACE(std::string(last) + (verify ? " verified" : " appended in place"));
      writeText(path(), std::string("x=0\n") + last);
      GenRegVarVal reg(path().c_str(), nullptr);
      // Verification is on by default; turning it off takes the in-place append path named in the
      // trace.
      if (!verify) reg.unsetFeature(GENREG_FEATURE_VERIFY);
      VarRec r = varval("new", "2");
      ASSERT_EQ(reg.Add(GENREG_VARVAL_VARIABLE, &r), 0u);
      EXPECT_EQ(readText(path()), std::string("x=0\n") + last + "\nnew = 2\n");
    }
  }
}

// With duplicates off, Add refuses a record whose masked fields match an existing one and leaves
// the file untouched.
TEST_F(VarValFileTest, AddWithoutDuplicatesRefusesAMatch) {
  writeText(path(), "a = 1\n");
  GenRegVarVal reg(path().c_str(), nullptr);
  reg.unsetFeature(GENREG_FEATURE_DUPLICATES);
  VarRec r = varval("a", "2");
  EXPECT_EQ(reg.Add(GENREG_VARVAL_VARIABLE, &r), ECF_GENREG_DUPLICATE_RECORD);
  EXPECT_EQ(readText(path()), "a = 1\n");
  VarRec other = varval("b", "2");
  EXPECT_EQ(reg.Add(GENREG_VARVAL_VARIABLE, &other), 0u);
  EXPECT_EQ(readText(path()), "a = 1\nb = 2\n");
}

// The file holds two equal "a" lines around an unparsable one, so both match results and the
// duplicates rule can be checked.
TEST_F(VarValFileTest, ChangeResults) {
  writeText(path(), "a = 1\nbad\na = 1\n");
  GenRegVarVal reg(path().c_str(), nullptr);
  VarRec a1 = varval("a", "1"), a2 = varval("a", "2"), zz = varval("zz", "1");
  // Changing a record into one equal to it is refused, and no temporary file is left behind.
  EXPECT_EQ(reg.Change(GENREG_VARVAL_VARIABLE, &a1, &a1), ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC);
  EXPECT_FALSE(exists(path() + ".tmp"));
  // A pattern that matches nothing is refused without writing.
  EXPECT_EQ(reg.Change(GENREG_VARVAL_VARIABLE, &zz, &zz), ECF_GENREG_NO_MATCHING_RECORD_FOUND);
  // Duplicates are on by default, so both matches change and the unparsable line stays between
  // them.
  EXPECT_EQ(reg.Change(GENREG_VARVAL_VARIABLE, &a1, &a2), 0u) << "duplicates: every match changes";
  EXPECT_EQ(readText(path()), "a = 2\nbad\na = 2\n");
  reg.unsetFeature(GENREG_FEATURE_DUPLICATES);
  // With duplicates off, more than one match refuses the change and the file stays as it was.
  EXPECT_EQ(reg.Change(GENREG_VARVAL_VARIABLE, &a2, &a1), ECF_GENREG_DUPLICATE_MATCHING_RECORD);
  EXPECT_EQ(readText(path()), "a = 2\nbad\na = 2\n");
}

// Delete removes only the matching record; a line that does not parse and a comment stay where
// they are.
TEST_F(VarValFileTest, DeleteLeavesUnparsedLines) {
  writeText(path(), "a = 1\nno equal\n# c\nb = 2\n");
  GenRegVarVal reg(path().c_str(), nullptr);
  VarRec a = varval("a", "");
  EXPECT_EQ(reg.Delete(GENREG_VARVAL_VARIABLE, &a), 0u);
  EXPECT_EQ(readText(path()), "no equal\n# c\nb = 2\n");
  // Deleting the same pattern again finds nothing to remove.
  EXPECT_EQ(reg.Delete(GENREG_VARVAL_VARIABLE, &a), ECF_GENREG_NO_MATCHING_RECORD_FOUND);
}

// With mask 0, every line counts as a match, including comments, blank and unparsable lines.
TEST_F(VarValFileTest, GetNextWithMaskZeroReturnsEveryLine) {
  writeText(path(), "# c\n\nnot a record\na = 1\n");
  GenRegVarVal reg(path().c_str(), nullptr);
  GenRegVarValRecord pattern{}, out;
  ASSERT_EQ(reg.OpenScan(), 0u);
  std::vector<u32> flags;
  u32 rc;
  while ((rc = reg.GetNext(0, &pattern, &out)) == 0) flags.push_back(out.flags);
  EXPECT_EQ(rc, ECF_GENREG_EOF);
  // Once the end is reached, further calls keep returning ECF_GENREG_EOF.
  EXPECT_EQ(reg.GetNext(0, &pattern, &out), ECF_GENREG_EOF);
  reg.CloseScan();
  // Comment 1, blank 0, and both the unparsable line and the record 2, like the NoEqualSign parse
  // case.
  EXPECT_EQ(flags, (std::vector<u32>{1, 0, 2, 2}));
  // With a mask only the records that parse are candidates, and the found record points into
  // its own line copy.
  VarRec a = varval("a", "");
  // Get outside a scan opens and searches the file on its own.
  ASSERT_EQ(reg.Get(GENREG_VARVAL_VARIABLE, &a, &out), 0u);
  // The found record's Value points inside out.line, so the result stays valid after Get has
  // closed the file.
  EXPECT_GE(out.Value, out.line);
  EXPECT_LT(out.Value, out.line + sizeof out.line);
  EXPECT_STREQ(out.Value, "1");
}

// The file was never written, so every action fails to open it.
TEST_F(VarValFileTest, MissingFileIsAnOpenFailure) {
  GenRegVarVal reg(path().c_str(), nullptr);
  VarRec a = varval("a", "");
  GenRegVarValRecord out;
  EXPECT_EQ(reg.Get(GENREG_VARVAL_VARIABLE, &a, &out), ECF_GENREG_FAILED_TO_OPEN_REGISTRY);
  // A failed open must not create the file.
  EXPECT_FALSE(exists(path()));
}

// A logical line longer than the buffers is never cut into two lines or into a shorter value:
// it is copied whole by every update and passed over by searches.
TEST_F(VarValFileTest, OverLongLineCopiedWhole) {
  // Runs once with a single 3000-character physical line and once with a logical line made of
  // three physical lines.
  for (bool continued : {false, true}) {
    SCOPED_TRACE(continued ? "continued lines" : "one physical line");
    std::string longLine = "LONG = " + std::string(3000, 'x') + "\n";
    // The last continuation joins "z = 1" into the over-long logical line, so z is no record of
    // its own.
    if (continued) longLine = "LONG = " + std::string(1500, 'x') + "\\\n" + std::string(1500, 'y') + "\\\nz = 1\n";
    std::string text = "a = 1\n" + longLine + "b = 2\n";
    writeText(path(), text);
    GenRegVarVal reg(path().c_str(), nullptr);
    reg.setFeature(GENREG_FEATURE_CONTINUATION);
    const char* value = nullptr;
    // The over-long line is passed over by searches: no value comes back cut short.
    EXPECT_FALSE(reg.GetStringValue("LONG", &value));
    EXPECT_FALSE(reg.GetStringValue("z", &value)) << "the rest of the cut line is no record of its own";
    ASSERT_TRUE(reg.GetStringValue("b", &value));
    VarRec b = varval("b", "3"), a = varval("a", "");
    // Change, Delete and Add each rewrite the file; each must copy the long line whole.
    ASSERT_EQ(reg.Change(GENREG_VARVAL_VARIABLE, &b, &b), 0u);
    ASSERT_EQ(reg.Delete(GENREG_VARVAL_VARIABLE, &a), 0u);
    VarRec c = varval("c", "4");
    ASSERT_EQ(reg.Add(GENREG_VARVAL_VARIABLE, &c), 0u);
    // Only "a = 1" is gone; the long line stays byte for byte, b's new value follows it and c is
    // added at the end.
    EXPECT_EQ(readText(path()), longLine + "b = 3\nc = 4\n");
  }
}

// A line that is only copied keeps its CRLF ending; a rewritten line is formatted with a plain
// newline.
TEST_F(VarValFileTest, CrLfLinesStayAsTheyWere) {
  writeText(path(), "a = 1\r\nb = 2\r\n");
  GenRegVarVal reg(path().c_str(), nullptr);
  const char* value = nullptr;
  ASSERT_TRUE(reg.GetStringValue("a", &value));
  EXPECT_STREQ(value, "1");
  VarRec b = varval("b", "3");
  ASSERT_EQ(reg.Change(GENREG_VARVAL_VARIABLE, &b, &b), 0u);
  EXPECT_EQ(readText(path()), "a = 1\r\nb = 3\n");
}

struct GetterCase {
  const char* name;
  const char* value;
  bool sintOk;
  // Expected result when sintOk is true; each Ok field says whether that getter succeeds on the
  // case's value.
  std::int32_t sint;
  bool uintOk;
  u32 uint;
  bool doubleOk;
  double dbl;
  bool boolOk;
  bool boolean;
};

// A temporary directory from TempDirTest, with the case from WithParamInterface.
class GetterTest : public TempDirTest, public ::testing::WithParamInterface<GetterCase> {};

TEST_P(GetterTest, TypedValues) {
  const GetterCase& c = GetParam();
  // A comment line comes first, so the lookup has to pass over it to reach v.
  writeText(file("v.cfg"), std::string("# typed\nv = ") + c.value + "\n");
  GenRegVarVal reg(file("v.cfg").c_str(), nullptr);
  // Every output starts at zero; each value is checked only when its getter is expected to
  // succeed.
  std::int32_t s = 0;
  u32 u = 0;
  double d = 0;
  bool b = false;
  EXPECT_EQ(reg.GetSintValue("v", &s), c.sintOk);
  if (c.sintOk) {
    EXPECT_EQ(s, c.sint);
  }
  EXPECT_EQ(reg.GetUintValue("v", &u), c.uintOk);
  if (c.uintOk) {
    EXPECT_EQ(u, c.uint);
  }
  EXPECT_EQ(reg.GetDoubleValue("v", &d), c.doubleOk);
  if (c.doubleOk) {
    EXPECT_EQ(d, c.dbl);
  }
  EXPECT_EQ(reg.GetBooleanValue("v", &b), c.boolOk);
  if (c.boolOk) {
    EXPECT_EQ(b, c.boolean);
  }
  // A variable the file does not hold makes the getter return false.
  EXPECT_FALSE(reg.GetSintValue("missing", &s));
}

// "2147483648" fails as signed but fits unsigned; "-17" fails as unsigned; "4294967296" fits only
// a double. Trailing letters fail every getter. The quotes stay part of the value, so "\"5\"" is
// no number. "yes" is only a boolean, while "1" is accepted by all four getters; an empty value by
// none.
const GetterCase kGetterCases[] = {
    {"PlainNumber", "42", true, 42, true, 42, true, 42.0, false, false},
    {"Negative", "-17", true, -17, false, 0, true, -17.0, false, false},
    {"TrailingLetters", "12ab", false, 0, false, 0, false, 0, false, false},
    {"SintMax", "2147483647", true, INT32_MAX, true, 2147483647u, true, 2147483647.0, false, false},
    {"SintMin", "-2147483648", true, INT32_MIN, false, 0, true, -2147483648.0, false, false},
    {"PastSintMax", "2147483648", false, 0, true, 2147483648u, true, 2147483648.0, false, false},
    {"UintMax", "4294967295", false, 0, true, UINT32_MAX, true, 4294967295.0, false, false},
    {"PastUintMax", "4294967296", false, 0, false, 0, true, 4294967296.0, false, false},
    {"QuotedNumber", "\"5\"", false, 0, false, 0, false, 0, false, false},
    {"Double", "2.5", false, 0, false, 0, true, 2.5, false, false},
    {"BooleanWord", "yes", false, 0, false, 0, false, 0, true, true},
    {"BooleanOne", "1", true, 1, true, 1, true, 1.0, true, true},
    {"Empty", "", false, 0, false, 0, false, 0, false, false},
};
// One test per getter case, named from its name field.
INSTANTIATE_TEST_SUITE_P(Cases, GetterTest, ::testing::ValuesIn(kGetterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The pointer from GetStringValue points at the registry's own copy of the value, not at the file.
TEST_F(VarValFileTest, StringValueLivesUntilTheNextGetterCall) {
  writeText(path(), "a = first\nb = second\n");
  GenRegVarVal reg(path().c_str(), nullptr);
  const char* a = nullptr;
  ASSERT_TRUE(reg.GetStringValue("a", &a));
  // Rewriting the file after the lookup leaves the earlier result unchanged.
  writeText(path(), "a = changed\n");  // the file changing under it does not move the text
  EXPECT_STREQ(a, "first");
  const char* b = nullptr;
  // b is gone from the rewritten file, so this lookup fails and sets b to null.
  EXPECT_FALSE(reg.GetStringValue("b", &b));
  EXPECT_EQ(b, nullptr);
}

// Refused paths leave objects whose actions fail, while their feature defaults are still set.
TEST_F(VarValFileTest, ConstructorRefusals) {
  u32 rc = 0;
  // A null path and an empty path are both refused with ECF_GENREG_NULL_ARGUMENT.
  GenRegVarVal none(nullptr, &rc);
  EXPECT_EQ(rc, ECF_GENREG_NULL_ARGUMENT);
  GenRegServices empty("", &rc);
  EXPECT_EQ(rc, ECF_GENREG_NULL_ARGUMENT);
  // Pads the file name so the whole path is exactly 254 characters, which the constructor refuses
  // as too large.
  std::string longPath = dir() + "/" + std::string(254 - dir().size() - 1, 'p');
  ASSERT_EQ(longPath.size(), 254u);
  GenRegBinVarVal tooLong(longPath.c_str(), &rc);
  EXPECT_EQ(rc, ECF_GENREG_ARGUMENT_TOO_LARGE);
  GenRegBinVarValRecord r{};
  // An object with a refused path fails its actions and never creates the file.
  EXPECT_NE(tooLong.Add(1, &r), 0u);
  EXPECT_FALSE(exists(longPath));
  // A variable registry starts with verification and duplicates on, even when its path was
  // refused.
  EXPECT_TRUE(none.isFeatureSet(GENREG_FEATURE_VERIFY) && none.isFeatureSet(GENREG_FEATURE_DUPLICATES));
  // A services registry starts with duplicates off.
  EXPECT_FALSE(empty.isFeatureSet(GENREG_FEATURE_DUPLICATES));
}

// ---------------------------------------------------------------------------------------------
// Services and binary variable files

TEST_F(VarValFileTest, ServicesFileActions) {
  // A services file with a comment, a tab-separated entry with alias and comment, and an entry to
  // delete.
  const std::string services = file("services");
  writeText(services, "# services\ntarn\t\t50000/tcp\tdb # main\nold 7/udp\n");
  u32 rc = 1;
  GenRegServices reg(services.c_str(), &rc);
  ASSERT_EQ(rc, 0u);
  GenRegServicesRecord add, out;
  ASSERT_EQ(GenRegServices::ParseLineFn(&add, "web 80/tcp www\n"), 0u);
  EXPECT_EQ(reg.Add(GENREG_SERVICES_NAME, &add), 0u);
  // Duplicates are off by default for services, so the same name is refused a second time.
  EXPECT_EQ(reg.Add(GENREG_SERVICES_NAME, &add), ECF_GENREG_DUPLICATE_RECORD) << "services take no duplicates";
  ASSERT_EQ(reg.Get(GENREG_SERVICES_NAME, &add, &out), 0u);
  // The found record's aliases point into its own aliasList.
  ASSERT_NE(out.aliases, nullptr);
  EXPECT_STREQ(out.aliases[0], "www");
  EXPECT_EQ(out.aliases, out.aliasList);
  GenRegServicesRecord old;
  ASSERT_EQ(GenRegServices::ParseLineFn(&old, "old 7/udp\n"), 0u);
  // The deletion matches by name and protocol together.
  EXPECT_EQ(reg.Delete(GENREG_SERVICES_NAME | GENREG_SERVICES_PROTOCOL, &old), 0u);
  // Untouched lines come back byte for byte; the added record is written in the services layout
  // with tabs.
  EXPECT_EQ(readText(services), "# services\ntarn\t\t50000/tcp\tdb # main\nweb\t\t80/tcp\t\twww\n");
}

// A binary variable file, created by the first Add.
TEST_F(VarValFileTest, BinaryVariables) {
  const std::string bin = file("vars.bin");
  u32 rc = 1;
  GenRegBinVarVal reg(bin.c_str(), &rc);
  ASSERT_EQ(rc, 0u);
  // Value-initialized, so the fixed-size text arrays start empty before the copies.
  GenRegBinVarValRecord r{}, out{};
  std::strcpy(r.Variable, "depth");
  r.Value = 7;
  std::strcpy(r.Comment, "c");
  ASSERT_EQ(reg.Add(GENREG_BINVARVAL_VARIABLE, &r), 0u);
  auto bytes = readFile(bin);
  // One added record leaves a 40-byte file whose first byte is 36.
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(bytes[0], 36);
  EXPECT_EQ(bytes[4 + 16], 7) << "the value little-endian at offset 16";
  GenRegBinVarValRecord pattern{};
  std::strcpy(pattern.Variable, "depth");
  // A pattern holding only the variable finds the record by name.
  ASSERT_EQ(reg.Get(GENREG_BINVARVAL_VARIABLE, &pattern, &out), 0u);
  EXPECT_EQ(out.Value, 7);
  pattern.Value = 8;
  // With the value in the mask, the pattern's 8 no longer matches the stored 7.
  EXPECT_EQ(reg.Get(GENREG_BINVARVAL_VARIABLE | GENREG_BINVARVAL_VALUE, &pattern, &out), ECF_GENREG_NO_MATCHING_RECORD_FOUND);
  GenRegBinVarValRecord changed = r;
  changed.Value = 8;
  // The mask compares only the variable, so the pattern's value of 8 does not stop the match; the
  // whole record is replaced by changed.
  ASSERT_EQ(reg.Change(GENREG_BINVARVAL_VARIABLE, &pattern, &changed), 0u);
  // Now the stored value is 8, so the mask with the value matches too.
  ASSERT_EQ(reg.Get(GENREG_BINVARVAL_VARIABLE | GENREG_BINVARVAL_VALUE, &pattern, &out), 0u);
  // The comment came through the change because changed was copied from r.
  EXPECT_STREQ(out.Comment, "c");
}

}  // namespace

namespace {

using namespace genregtest;

// The verification pass over a registry and a temporary file written by hand: only the
// difference the action should have made is accepted, and only then is the temporary file
// committed.
struct VerifyCase {
  const char* name;
  // One of GENREG_ACTION_CHANGE, DELETE or ADD; it picks which difference Verify accepts.
  u32 action;
  // Contents of the registry file before the action.
  const char* registry;
  // Contents of the ".tmp" file, written as if the action had produced it.
  const char* temporary;
  u32 rc;
  // When false, GENREG_FEATURE_DUPLICATES is turned off before Verify runs.
  bool duplicates;
};

class TextVerifyTest : public TempDirTest, public ::testing::WithParamInterface<VerifyCase> {};

// Writes both files, runs Verify directly, then checks which text the registry ends with.
TEST_P(TextVerifyTest, AcceptsOnlyTheActionsDifference) {
  const VerifyCase& c = GetParam();
  const std::string path = file("v.cfg");
  writeText(path, c.registry);
  writeText(path + ".tmp", c.temporary);
  GenRegVarVal reg(path.c_str(), nullptr);
  if (!c.duplicates) reg.unsetFeature(GENREG_FEATURE_DUPLICATES);
  VarRec pattern = varval("a", ""), newRecord = varval("a", "9");
  // A delete passes no new record, only the pattern.
  void* record = c.action == GENREG_ACTION_DELETE ? nullptr : &newRecord;
  // For an add the pattern is the new record itself; assignment reparses, so its pointers point
  // into pattern's own text.
  if (c.action == GENREG_ACTION_ADD) pattern = newRecord;
  // Arguments in order: action, mask, new record, pattern.
  EXPECT_EQ(reg.Verify(c.action, GENREG_VARVAL_VARIABLE, record, &pattern), c.rc);
  // The temporary file replaces the registry only when Verify returns 0; otherwise the registry
  // keeps its old text.
  EXPECT_EQ(readText(path), c.rc == 0 ? c.temporary : c.registry) << "committed only when accepted";
}

// Short names so the case table stays readable.
constexpr u32 kC = GENREG_ACTION_CHANGE, kD = GENREG_ACTION_DELETE, kA = GENREG_ACTION_ADD;
// Records are compared, not text, so "a=9" and "a  =  9" count as no change. Deletion with
// duplicates on removes every "a" line. Changing or deleting a line the pattern does not match,
// losing or keeping an extra line, and changing twice without duplicates each get their own code.
// An add is accepted only as one matching record after the last line, even when that line had no
// newline.
const VerifyCase kVerifyCases[] = {
    {"ChangeAccepted", kC, "# c\na = 1\nb = 2\n", "# c\na = 9\nb = 2\n", 0, true},
    {"ChangeOfAnotherLine", kC, "a = 1\nb = 2\n", "a = 1\nb = 9\n", ECF_GENREG_CHANGE_RECORD_DOES_NOT_MATCH_ORIGRECORD, true},
    {"ChangeToOtherValue", kC, "a = 1\n", "a = 8\n", ECF_GENREG_CHANGE_NEWRECORD_DOES_NOT_MATCH_TEMPRECORD, true},
    {"ChangeLostALine", kC, "a = 1\nb = 2\n", "a = 9\n", ECF_GENREG_DIFF_RECORD_COUNT_IN_FILES_FOR_CHANGE, true},
    {"ChangeTwiceWithoutDuplicates", kC, "a = 1\na = 2\n", "a = 9\na = 9\n",
     ECF_GENREG_MORE_THAN_ONE_DIFF_AND_DUP_FEATURE_NOT_ACTIVE, false},
    {"NoChange", kC, "a = 1\n", "a = 1\n", ECF_GENREG_VERIFICATION_DETECTED_NO_CHANGE, true},
    {"SameRecordOtherLayoutIsIdentical", kC, "a=9\nb = 1\n", "a  =  9\nb = 1\n", ECF_GENREG_VERIFICATION_DETECTED_NO_CHANGE, true},
    {"DeleteAccepted", kD, "a = 1\nb = 2\na = 3\n", "b = 2\n", 0, true},
    {"DeleteOfAnotherLine", kD, "a = 1\nb = 2\n", "a = 1\n", ECF_GENREG_CHANGE_NEWRECORD_DOES_NOT_MATCH_TEMPRECORD, true},
    {"DeleteInMiddleOfAnotherLine", kD, "b = 2\nc = 3\nd = 4\n", "b = 2\nd = 4\n",
     ECF_GENREG_DELETED_RECORD_DOES_NOT_MATCH_ORIGRECORD, true},
    {"DeleteRunsOffTheEnd", kD, "a = 1\n", "x = 1\n", ECF_GENREG_ORIGINAL_REG_FILE_IS_SHORT_FOR_DELETE, true},
    {"DeleteLeavesExtraLine", kD, "b = 2\n", "b = 2\nz = 1\n", ECF_GENREG_ORIGINAL_REG_FILE_IS_SHORT_FOR_DELETE, true},
    {"AddAccepted", kA, "# c\nb = 2", "# c\nb = 2\na = 9\n", 0, true},
    {"AddLastCommentWithoutNewline", kA, "# c", "# c\na = 9\n", 0, true},
    {"AddInTheMiddle", kA, "b = 2\n", "a = 9\nb = 2\n", ECF_GENREG_DIFF_IN_MIDDLE_OF_REGISTRY_FOR_ADD, true},
    {"AddNothing", kA, "b = 2\n", "b = 2\n", ECF_GENREG_TEMP_REG_FILE_IS_SHORT_FOR_ADD, true},
    {"AddOtherRecord", kA, "b = 2\n", "b = 2\nq = 1\n", ECF_GENREG_ADDED_RECORD_DOES_NOT_MATCH, true},
    {"AddTwo", kA, "b = 2\n", "b = 2\na = 9\na = 9\n", ECF_GENREG_ADDED_MORE_THAN_ONE_RECORD, true},
};
// One test per verify case, named from its name field.
INSTANTIATE_TEST_SUITE_P(Cases, TextVerifyTest, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A record type whose table lacks an entry is refused before anything is read.
TEST(GenRegTextTable, MissingEntries) {
  // The path need not exist; only CheckFuncPtrs is called on this object.
  GenRegVarVal reg("/nonexistent/x.cfg", nullptr);
  VarRec r = varval("a", "1");
  // Each case clears one table entry and names the code CheckFuncPtrs must report for it.
  struct Case {
    void (*remove)(GenRegVarVal&);
    u32 rc;
  } cases[] = {
      {[](GenRegVarVal& g) { g.ValidateRecord = nullptr; }, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_VALIDATERECORD},
      {[](GenRegVarVal& g) { g.GetMaxRecordSize = nullptr; }, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_GETMAXRECORDSIZE},
      {[](GenRegVarVal& g) { g.ParseLine = nullptr; }, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_PARSELINE},
      {[](GenRegVarVal& g) { g.MatchRecord = nullptr; }, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_MATCHRECORD},
      {[](GenRegVarVal& g) { g.FormatLine = nullptr; }, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_FORMATLINE},
  };
  // A fresh object for each case, so exactly one entry is missing at a time.
  for (const Case& c : cases) {
    GenRegVarVal broken("/nonexistent/x.cfg", nullptr);
    c.remove(broken);
    // CheckFuncPtrs names the entry that is missing.
    EXPECT_EQ(broken.CheckFuncPtrs(), c.rc);
    // The file does not exist, so an open failure would be returned if anything were read; this
    // code shows the table is checked first.
    EXPECT_EQ(broken.Add(GENREG_VARVAL_VARIABLE, &r), ECF_GENREG_FUNCTION_PTRS_INVALID);
  }
  // A table with every entry passes.
  EXPECT_EQ(reg.CheckFuncPtrs(), 0u);
}

}  // namespace

namespace {

using namespace genregtest;

// Temporary directory only; the tests below write their own files.
class TextScanTest : public TempDirTest {};

// Get inside an open scan: with GENREG_FEATURE_KEEP_SCAN_POSITION it searches from the start and
// the scan goes on where it was; without it the open scan refuses the action's own open.
TEST_F(TextScanTest, GetInsideAScan) {
  const std::string path = file("v.cfg");
  writeText(path, "a = 1\nb = 2\nc = 3\n");
  GenRegVarVal reg(path.c_str(), nullptr);
  GenRegVarValRecord all{}, out;
  VarRec a = varval("a", "");
  // Two GetNext calls leave the open scan positioned after b.
  ASSERT_EQ(reg.OpenScan(), 0u);
  ASSERT_EQ(reg.GetNext(0, &all, &out), 0u);
  ASSERT_EQ(reg.GetNext(0, &all, &out), 0u);
  EXPECT_STREQ(out.Variable, "b");
  // Without the feature, Get cannot open the file while the scan holds it open.
  EXPECT_EQ(reg.Get(GENREG_VARVAL_VARIABLE, &a, &out), ECF_GENREG_FAILED_TO_OPEN_REGISTRY);
  reg.setFeature(GENREG_FEATURE_KEEP_SCAN_POSITION);
  // With the feature, Get searches from the start and finds a even though the scan is past it.
  ASSERT_EQ(reg.Get(GENREG_VARVAL_VARIABLE, &a, &out), 0u);
  EXPECT_STREQ(out.Value, "1");
  ASSERT_EQ(reg.GetNext(0, &all, &out), 0u);
  // The scan goes on where it was.
  EXPECT_STREQ(out.Variable, "c") << "the scan goes on after b";
  // Updates stay refused while a scan is open, even with the feature on.
  EXPECT_EQ(reg.Change(GENREG_VARVAL_VARIABLE, &a, &a), ECF_GENREG_REGISTRY_CURRENTLY_OPEN_IN_SCAN_MODE);
  reg.CloseScan();
}

// Counts Notify calls; reset before the updates so only their calls count.
int g_textNotifications = 0;
// Matches the Notify signature; returns 0 for success.
u32 countNotification() {
  ++g_textNotifications;
  return 0;
}

// Notify follows every successful update with the feature, and no failed one.
TEST_F(TextScanTest, NotifyAfterSuccessfulUpdates) {
  const std::string path = file("v.cfg");
  writeText(path, "a = 1\n");
  GenRegVarVal reg(path.c_str(), nullptr);
  // Notify is called only when GENREG_FEATURE_NOTIFY is set as well.
  reg.Notify = countNotification;
  reg.setFeature(GENREG_FEATURE_NOTIFY);
  VarRec a2 = varval("a", "2"), missing = varval("zz", "");
  g_textNotifications = 0;
  // A successful change notifies once.
  ASSERT_EQ(reg.Change(GENREG_VARVAL_VARIABLE, &a2, &a2), 0u);
  // A delete that finds nothing must not notify.
  EXPECT_EQ(reg.Delete(GENREG_VARVAL_VARIABLE, &missing), ECF_GENREG_NO_MATCHING_RECORD_FOUND);
  // zz is not in the file, so the add succeeds and notifies, making two calls in all.
  ASSERT_EQ(reg.Add(GENREG_VARVAL_VARIABLE, &missing), 0u);
  EXPECT_EQ(g_textNotifications, 2);
}

}  // namespace
