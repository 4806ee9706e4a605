// Registry files: parsing, import as one transaction, export and the round trip between them.
#include "platform/regfile.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "planted_keys.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace tarn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Every test gets a machine of its own: a fresh platform root.
class RegFileTest : public ::testing::Test {
 protected:
  // Each test starts on its own machine; root_ keeps this first root even after NewRoot switches
  // to another.
  void SetUp() override { root_ = NewRoot(); }
  // Every root made during the test is removed, and the variable is unset so nothing points at a
  // deleted directory.
  void TearDown() override {
    for (const auto& r : roots_) fs::remove_all(r);
    unsetenv("TARN_PLATFORM_ROOT");
  }
  // Points the registry at a new, empty machine.
  std::string NewRoot() {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    char templ[] = "/tmp/tarn-regfile-XXXXXX";
    const char* made = mkdtemp(templ);
    EXPECT_NE(made, nullptr);
    roots_.push_back(made);
    // Overwriting TARN_PLATFORM_ROOT switches the registry to the new machine; earlier roots stay
    // on disk until TearDown.
    setenv("TARN_PLATFORM_ROOT", made, 1);
    return made;
  }
  std::string root_;
  std::vector<std::string> roots_;
};

// One value as the registry holds it.
struct Value {
  // The type is compared with the bytes, so a string and a binary value holding the same bytes
  // differ.
  DWORD type = 0;
  std::string data;
  // Defaulted equality lets whole Dump maps be compared with EXPECT_EQ.
  bool operator==(const Value&) const = default;
};
// Key path (as stored) -> its values by name; keys without values appear with an empty map.
using Dump = std::map<std::string, std::map<std::string, Value>>;

// Reads a key tree with the plain registry calls, independently of the exporter.
void DumpKey(HKEY key, const std::string& path, Dump* out) {
  // operator[] creates the entry, so a key without values still appears in the dump.
  auto& values = (*out)[path];
  for (DWORD i = 0;; ++i) {
    char name[MAX_VALUE_NAME + 1];
    // nameSize goes in as the capacity and comes out as the name's length, so it is reset for
    // every index.
    DWORD nameSize = sizeof name;
    DWORD type = 0;
    // dataSize is reset to the buffer's size each time because the call overwrites it with the
    // value's length.
    std::vector<BYTE> data(1 << 16);
    DWORD dataSize = static_cast<DWORD>(data.size());
    LONG rc = RegEnumValue(key, i, name, &nameSize, nullptr, &type, data.data(), &dataSize);
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    ASSERT_EQ(rc, 0);
    // The name is taken by length and the data keep every byte, trailing zeros included.
    values[std::string(name, nameSize)] =
        Value{type, std::string(reinterpret_cast<char*>(data.data()), dataSize)};
  }
  // Subkeys follow recursively with paths joined by a backslash; an ASSERT failure only returns
  // from this call, leaving a short dump that fails the later comparison.
  for (DWORD i = 0;; ++i) {
    char name[MAX_KEY_NAME + 1];
    DWORD nameSize = sizeof name;
    LONG rc = RegEnumKeyEx(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    ASSERT_EQ(rc, 0);
    HKEY sub = nullptr;
    ASSERT_EQ(RegOpenKeyEx(key, name, 0, KEY_READ, &sub), 0);
    DumpKey(sub, path + "\\" + name, out);
    RegCloseKey(sub);
  }
}

Dump DumpTree(HKEY root, const std::string& rootName) {
  Dump out;
  DumpKey(root, rootName, &out);
  return out;
}

// Only HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER are dumped; their paths differ in the first part,
// so the merge never collides.
Dump DumpMachine() {
  Dump out = DumpTree(HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE");
  Dump user = DumpTree(HKEY_CURRENT_USER, "HKEY_CURRENT_USER");
  out.insert(user.begin(), user.end());
  return out;
}

std::string FixturePath(const std::string& name) {
  return std::string(TARN_FIXTURE_DIR) + "/" + name;
}

// Builds raw bytes from small integers; 128 to 255 become the char with that byte.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// ---- parsing ---------------------------------------------------------------------------------

struct DataCase {
  const char* line;  // one value line (continuations included) under [HKLM\SOFTWARE\T]
  RegFileStep::Kind kind;
  const char* name;
  DWORD type;
  std::string data;
};

TEST_F(RegFileTest, ValueLinesGiveTheirTypesAndBytes) {
  using K = RegFileStep::Kind;
  // String data gain a terminating zero ("text" becomes 5 bytes), dword data are stored
  // little-endian (12345678 becomes 78 56 34 12), hex(n) keeps its bytes exactly with n as the
  // type, a trailing backslash continues data on the next line after its leading blanks, and =-
  // deletes, with @ naming the default value.
  const DataCase cases[] = {
      {R"("a"="text")", K::SetValue, "a", REG_SZ, std::string("text\0", 5)},
      {R"("a"="")", K::SetValue, "a", REG_SZ, std::string("\0", 1)},
      {R"("q\"n\\x"="say \"hi\" C:\\dir\\")", K::SetValue, "q\"n\\x", REG_SZ,
       std::string("say \"hi\" C:\\dir\\\0", 17)},
      {R"(@="default")", K::SetValue, "", REG_SZ, std::string("default\0", 8)},
      {R"("a" = "spaced")", K::SetValue, "a", REG_SZ, std::string("spaced\0", 7)},
      {R"("a"="semi;colon")", K::SetValue, "a", REG_SZ, std::string("semi;colon\0", 11)},
      {"\"a\"=\"caf\xc3\xa9\"", K::SetValue, "a", REG_SZ, std::string("caf\xc3\xa9\0", 6)},
      {"\"a\"=dword:0000002a", K::SetValue, "a", REG_DWORD, Bytes({0x2a, 0, 0, 0})},
      {"\"a\"=dword:2A", K::SetValue, "a", REG_DWORD, Bytes({0x2a, 0, 0, 0})},
      {"\"a\"=DWORD:ffffffff", K::SetValue, "a", REG_DWORD, Bytes({0xff, 0xff, 0xff, 0xff})},
      {"\"a\"=dword:12345678", K::SetValue, "a", REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12})},
      {"\"a\"=hex:", K::SetValue, "a", REG_BINARY, ""},
      {"\"a\"=hex:00,7f,80,FF,a", K::SetValue, "a", REG_BINARY, Bytes({0, 0x7f, 0x80, 0xff, 0xa})},
      {"\"a\"=hex: 01 , 02 ", K::SetValue, "a", REG_BINARY, Bytes({1, 2})},
      {"\"a\"=hex(2):25,41,25,00", K::SetValue, "a", REG_EXPAND_SZ, std::string("%A%\0", 4)},
      {"\"a\"=hex(7):61,00,62,00,00", K::SetValue, "a", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"\"a\"=hex(b):01,00,00,00,00,00,00,80", K::SetValue, "a", REG_QWORD,
       Bytes({1, 0, 0, 0, 0, 0, 0, 0x80})},
      {"\"a\"=hex(0):", K::SetValue, "a", REG_NONE, ""},
      {"\"a\"=hex(1):78,00", K::SetValue, "a", REG_SZ, std::string("x\0", 2)},
      {"\"a\"=hex(1):78", K::SetValue, "a", REG_SZ, "x"},  // bytes kept as given
      {"\"a\"=hex(4):01,02", K::SetValue, "a", REG_DWORD, Bytes({1, 2})},
      {"\"a\"=hex(ffff0001):09", K::SetValue, "a", 0xffff0001u, Bytes({9})},
      {"\"a\"=hex:01,02,\\\n  03,04,\\\n\t05", K::SetValue, "a", REG_BINARY, Bytes({1, 2, 3, 4, 5})},
      {"\"a\"=hex:01,02,\\\r\n  03\r", K::SetValue, "a", REG_BINARY, Bytes({1, 2, 3})},
      {"\"a\"=-", K::DeleteValue, "a", REG_NONE, ""},
      {"@=-", K::DeleteValue, "", REG_NONE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<RegFileStep> steps;
    RegFileError error;
    const std::string text = kHeader + "[HKLM\\SOFTWARE\\T]\n" + c.line + "\n";
    ASSERT_TRUE(ParseRegText(text, "t.reg", &steps, &error)) << error.ToString();
    // Exactly two steps: the section's CreateKey, then the value's step.
    ASSERT_EQ(steps.size(), 2u);
    const RegFileStep& s = steps[1];
    EXPECT_EQ(s.kind, c.kind);
    // A continued value keeps the line where it starts.
    EXPECT_EQ(s.line, 4);
    EXPECT_EQ(s.root, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(s.subKey, "SOFTWARE\\T");
    EXPECT_EQ(s.valueName, c.name);
    // DeleteValue steps carry no data, so type and bytes are checked only for SetValue.
    if (c.kind == K::SetValue) {
      EXPECT_EQ(s.type, c.type);
      EXPECT_EQ(s.data, c.data);
    }
  }
}

TEST_F(RegFileTest, HeadersLineEndsAndHives) {
  struct Case {
    std::string text;
    HKEY root;
    const char* subKey;
    int keyLine;
  };
  const Case cases[] = {
      {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n", HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 3},
      {"\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n[HKCU\\Software\\A]\r\n",
       HKEY_CURRENT_USER, "Software\\A", 3},
      {"\n  \nWindows Registry Editor Version 5.00  \n[hkey_users\\.DEFAULT]\n", HKEY_USERS,
       ".DEFAULT", 4},
      {kHeader + "; a comment\n   ; an indented one\n[HKU\\S-1-5-18]\n", HKEY_USERS, "S-1-5-18", 5},
      {kHeader + "[HKCR\\CLSID\\{X}\\InprocServer32]\n", HKEY_CLASSES_ROOT,
       "CLSID\\{X}\\InprocServer32", 3},
      {kHeader + "[HKEY_LOCAL_MACHINE]\n", HKEY_LOCAL_MACHINE, "", 3},
      {kHeader + "[HKLM\\SOFTWARE\\Key [with] brackets]\n", HKEY_LOCAL_MACHINE,
       "SOFTWARE\\Key [with] brackets", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<RegFileStep> steps;
    RegFileError error;
    ASSERT_TRUE(ParseRegText(c.text, "t.reg", &steps, &error)) << error.ToString();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].kind, RegFileStep::Kind::CreateKey);
    EXPECT_EQ(steps[0].root, c.root);
    EXPECT_EQ(steps[0].subKey, c.subKey);
    EXPECT_EQ(steps[0].line, c.keyLine);
  }
}

// Each bad file: the line the error names, a part of its message, and (by running it against a
// prepared registry) proof that nothing before the error was applied.
struct ErrorCase {
  std::string body;  // after the header line and a first valid section
  int line;          // expected line (0: the file as a whole)
  const char* message;
};

// Each bad body must fail, name bad.reg and its line, and leave the machine unchanged, although
// head's key creation, key deletion and value deletion all precede the error.
TEST_F(RegFileTest, ErrorsNameFileAndLineAndChangeNothing) {
  const std::string head =
      "Windows Registry Editor Version 5.00\n"  // line 1
      "\n"                                      // line 2
      "[HKLM\\SOFTWARE\\New]\n"                 // line 3: would create a key
      "\"v\"=\"x\"\n"                           // line 4
      "[-HKLM\\SOFTWARE\\Old]\n"                // line 5: would delete a key
      "[HKLM\\SOFTWARE\\Keep]\n"                // line 6
      "\"gone\"=-\n";                           // line 7: would delete a value
  // One character longer than MAX_KEY_NAME allows.
  const std::string longName(MAX_KEY_NAME + 1, 'k');
  // A body starting with two blank lines puts its bad line at 10, and a value line under a
  // deletion section is reported at 9; the zero-byte rows use the s suffix so the zero stays
  // inside the string, and the messages show it as \x00.
  const ErrorCase cases[] = {
      {"[HKEY_LOCAL_MASHINE\\SOFTWARE]\n", 8, "unknown hive \"HKEY_LOCAL_MASHINE\""},
      {"[HKCC\\System]\n", 8, "unknown hive \"HKCC\""},
      {"[HKLM\\SOFTWARE\\X\n", 8, "a key line must end with ']'"},
      {"[]\n", 8, "empty key name"},
      {"[HKLM\\SOFTWARE\\\\X]\n", 8, "empty key name in the path"},
      {"[HKLM\\SOFTWARE\\]\n", 8, "empty key name in the path"},
      {"[HKLM\\" + longName + "]\n", 8, "key name longer than 255 characters"},
      {"[-HKLM]\n", 8, "a whole hive cannot be deleted"},
      {"name=\"x\"\n", 8, "unrecognised line \"name=\"x\"\""},
      {"\n\n  garbage\n", 10, "unrecognised line \"garbage\""},
      {"\"v\"=dword:123456789\n", 8, "bad dword value \"123456789\""},
      {"\"v\"=dword:12g4\n", 8, "bad dword value \"12g4\""},
      {"\"v\"=dword:\n", 8, "bad dword value \"\""},
      {"\"v\"=dword:-1\n", 8, "bad dword value \"-1\""},
      {"\"v\"=hex:01,02,\n", 8, "a byte is missing"},
      {"\"v\"=hex:01,,02\n", 8, "a byte is missing"},
      {"\"v\"=hex:1ff\n", 8, "\"1ff\" is not a byte"},
      {"\"v\"=hex:0x\n", 8, "\"0x\" is not a byte"},
      {"\"v\"=hex(2)01\n", 8, "expected ':' after \"hex(2)\""},
      {"\"v\"=hex(zz):01\n", 8, "bad value type"},
      {"\"v\"=hex(123456789):01\n", 8, "bad value type"},
      {"\"v\"=hex(2:01\n", 8, "bad value type"},
      {"\"v\"=\"open\n", 8, "unterminated text value"},
      {"\"v\"=\"ends in escape\\\"\n", 8, "unterminated text value"},
      {"\"v=\"x\"\n", 8, "expected '=' after the value name"},
      {"\"unterminated name\n", 8, "unterminated value name"},
      {"\"v\"=\"tab\\t\"\n", 8, "unknown escape sequence \"\\t\""},
      {"\"v\"\n", 8, "expected '=' after the value name"},
      {"\"v\"=\n", 8, "the value has no data"},
      {"\"v\"=\"x\" trailing\n", 8, "unexpected text \"trailing\" after the value"},
      {"\"v\"=- x\n", 8, "unexpected text \"x\" after '-'"},
      {"\"v\"=qword:1\n", 8, "unrecognised value data \"qword:1\""},
      {"\"v\"=hex:01,\\\n  02,\\\n", 8, "the file ends inside a value continued"},
      {"\"v\"=hex:01,\\\n  zz\n", 8, "\"zz\" is not a byte"},
      {"[-HKLM\\SOFTWARE\\Other]\n\"v\"=\"x\"\n", 9, "a value line in the section [-HKLM"},
      {"\"" + std::string(MAX_VALUE_NAME + 1, 'n') + "\"=\"x\"\n", 8, "value name longer"},
      // A name cut at a zero byte would name another key or value: the whole Keep tree, the
      // value "gone".
      {"[-HKLM\\SOFTWARE\\Keep\0junk]\n"s, 8,
       "the key name \"HKLM\\SOFTWARE\\Keep\\x00junk\" holds a zero byte"},
      {"[HKLM\\SOFTWARE\\Keep\0\\Sub]\n"s, 8, "holds a zero byte"},
      {"\"gone\0x\"=\"1\"\n"s, 8,
       "the value name \"gone\\x00x\" holds a zero byte"},
      {"\"gone\0\"=-\n"s, 8, "holds a zero byte"},
  };
  // The machine the files are run against.
  HKEY key = nullptr;
  // Old has a child, so head's deletion must take a whole tree; Keep holds the value gone for head
  // to delete.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\Child", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Keep", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr), 0);
  ASSERT_EQ(RegSetValueEx(key, "gone", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4),
            0);
  RegCloseKey(key);
  // The reference that every failed import must leave intact.
  const Dump before = DumpMachine();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const std::string text = head + c.body;
    RegFileError error;
    EXPECT_FALSE(ImportRegText(text, "bad.reg", &error));
    EXPECT_EQ(error.file, "bad.reg");
    EXPECT_EQ(error.line, c.line);
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    // ToString must begin with the file name, a colon, the line and a colon.
    EXPECT_EQ(error.ToString().rfind("bad.reg:" + std::to_string(c.line) + ": ", 0), 0u)
        << error.ToString();
    EXPECT_EQ(DumpMachine(), before);
  }
  // The same file without the bad line applies completely.
  RegFileError error;
  // The same head alone imports, so every failure above came from its body.
  ASSERT_TRUE(ImportRegText(head, "good.reg", &error)) << error.ToString();
  const Dump after = DumpMachine();
  EXPECT_EQ(after.count("HKEY_LOCAL_MACHINE\\SOFTWARE\\Old"), 0u);
  EXPECT_EQ(after.count("HKEY_LOCAL_MACHINE\\SOFTWARE\\Old\\Child"), 0u);
  EXPECT_EQ(after.at("HKEY_LOCAL_MACHINE\\SOFTWARE\\New").at("v"),
            (Value{REG_SZ, std::string("x\0", 2)}));
  // Keep still exists, since at would throw otherwise, but its only value is gone.
  EXPECT_TRUE(after.at("HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep").empty());
}

TEST_F(RegFileTest, BadHeadersAndFiles) {
  struct Case {
    std::string text;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"", 1, "the file is empty"},
      {"\n\n", 2, "the file is empty"},
      {"[HKLM\\SOFTWARE\\A]\n", 1, "expected the header"},
      {"Windows Registry Editor Version 4.00\n", 1, "expected the header"},
      {"; comment\nREGEDIT4\n", 1, "expected the header"},
      // UTF-16 text is read as text: this one is no header.
      {std::string("\xFF\xFEW\0i\0", 6), 1, "found \"Wi\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RegFileError error;
    EXPECT_FALSE(ImportRegText(c.text, "h.reg", &error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
  }

  RegFileError error;
  // root_ is still the test's first root, so only the file is missing, not its directory.
  const std::string missing = root_ + "/no-such.reg";
  EXPECT_FALSE(ImportRegFile(missing, &error));
  EXPECT_EQ(error.file, missing);
  EXPECT_EQ(error.line, 0);
  EXPECT_EQ(error.ToString(), missing + ": cannot open the file: No such file or directory (error 2)");
  // A directory exists but is refused as not a regular file.
  EXPECT_FALSE(ImportRegFile(root_, &error));
  EXPECT_NE(error.message.find("not a regular file"), std::string::npos) << error.message;
}

// ---- UTF-16 files ---------------------------------------------------------------------------

// `utf8` as UTF-16 with a byte-order mark, converted by the C library (not by the code tested).
std::string Utf16(const std::string& utf8, bool bigEndian = false) {
  // Neither UTF-16LE nor UTF-16BE makes iconv write a byte-order mark; the mark is added by hand
  // at the end.
  iconv_t cd = iconv_open(bigEndian ? "UTF-16BE" : "UTF-16LE", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Each UTF-8 byte yields at most two UTF-16 bytes, so four per byte plus four is ample.
  std::string out(utf8.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* to = out.data();
  size_t toLeft = out.size();
  EXPECT_NE(iconv(cd, &in, &inLeft, &to, &toLeft), static_cast<size_t>(-1));
  iconv_close(cd);
  // toLeft is the unused space, trimmed off the end.
  out.resize(out.size() - toLeft);
  return (bigEndian ? "\xFE\xFF"s : "\xFF\xFE"s) + out;
}

// The file Windows' own registry editor writes: UTF-16 LE with a byte-order mark, CRLF, and the
// string types' hex data in UTF-16; stored as the UTF-8 text the ANSI calls read.
TEST_F(RegFileTest, RegistryEditorUtf16FileImports) {
  // Old\Child is created first so the fixture's deletion of Old can be checked at the end.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Velk\\Old\\Child", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  RegCloseKey(key);
  RegFileError error;
  ASSERT_TRUE(ImportRegFile(FixturePath("regedit-utf16.reg"), &error)) << error.ToString();
  const Dump d = DumpTree(HKEY_CURRENT_USER, "HKEY_CURRENT_USER");
  const auto& wide = d.at("HKEY_CURRENT_USER\\Software\\Velk\\Wide");
  // The default value has the empty name.
  EXPECT_EQ(wide.at(""), (Value{REG_SZ, "Standard\0"s}));
  EXPECT_EQ(wide.at("Name"), (Value{REG_SZ, "Tarn \u00fcn\u00efc\u00f6d\u00e9 \u2713\0"s}));
  EXPECT_EQ(wide.at("Count"), (Value{REG_DWORD, Bytes({0x2a, 0, 0, 0})}));
  EXPECT_EQ(wide.at("Path"), (Value{REG_EXPAND_SZ, "%TARN_ROOT%/bin\0"s}));
  EXPECT_EQ(wide.at("List"), (Value{REG_MULTI_SZ, "a\0\u00e9\0\0"s}));
  EXPECT_EQ(wide.at("Blob"), (Value{REG_BINARY, Bytes({1, 2, 0xff})}));  // bytes stay bytes
  EXPECT_EQ(wide.at("Big"), (Value{REG_QWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0})}));
  // Key names are converted too, and a character outside the basic plane, a surrogate pair in
  // UTF-16, arrives as its four UTF-8 bytes.
  EXPECT_EQ(d.at("HKEY_CURRENT_USER\\Software\\Velk\\Wide\\Gr\u00fc\u00dfe").at("Smile"),
            (Value{REG_SZ, "\U0001F600\0"s}));
  EXPECT_EQ(d.count("HKEY_CURRENT_USER\\Software\\Velk\\Old"), 0u);
}

// UTF-16 text, either byte order, reads as its UTF-8 twin; what cannot be UTF-16 text, or names
// holding a zero character, is refused with its line and nothing applied.
TEST_F(RegFileTest, Utf16TextReadsAsItsUtf8Twin) {
  // The same lines serve as the UTF-8 reference and, converted, as the UTF-16 cases; their names
  // and data hold non-ASCII characters, one beyond the basic plane.
  const std::string body =
      "[HKEY_CURRENT_USER\\Software\\W\u00e9]\r\n"
      "\"caf\u00e9\"=\"\u00e0 \u2713 \U0001F600\"\r\n"
      "\"n\"=dword:00000001\r\n";
  struct Case {
    std::string text;  // the file's bytes
    int line;          // 0: it imports as `body` under the 5.00 header does
    const char* message;
  };
  const std::string v5 = "Windows Registry Editor Version 5.00\r\n\r\n";
  const Case cases[] = {
      {Utf16(v5 + body), 0, ""},
      {Utf16(v5 + body, true), 0, ""},
      {Utf16("REGEDIT4\n" + body), 0, ""},
      // hex data of the string types: UTF-16 text in a 5.00 file, the value's bytes otherwise.
      {Utf16(v5 + body + "\"x\"=hex(2):41,00,00\r\n"), 6, "are not UTF-16 text"},
      {Utf16(v5 + body + "\"x\"=hex(7):00,d8,00,00\r\n"), 6, "are not UTF-16 text"},
      // Broken UTF-16: a last odd byte, a low surrogate alone, a high one without its partner.
      {Utf16(v5 + body) + "A", 6, "breaks off inside a character"},
      {Utf16(v5 + body) + "\x00\xDC\r\0\n\0"s, 6, "breaks off inside a character"},
      {Utf16(v5 + "[HKCU\\Software\\X]\r\n") + "\"\0\x01\xD8\"\0=\0"s, 4, "breaks off"},
      // Zero characters in names.
      {Utf16(v5 + body + "\"a\0b\"=\"x\"\r\n"s), 6, "the value name \"a\\x00b\" holds a zero byte"},
      {Utf16(v5 + "[-HKCU\\Software\\Keep\0x]\r\n"s), 3, "holds a zero byte"},
  };
  RegFileError error;
  HKEY key = nullptr;
  // Software\Keep exists on every machine here, the reference one included, so deleting it would
  // show in a dump.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Keep", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr), 0);
  RegCloseKey(key);
  // The UTF-8 twin imported into the first root is what every line-0 case must reproduce.
  ASSERT_TRUE(ImportRegText(v5 + body, "twin.reg", &error)) << error.ToString();
  const Dump twin = DumpMachine();
  const std::string wideKey = "HKEY_CURRENT_USER\\Software\\W\u00e9";
  ASSERT_EQ(twin.at(wideKey).at("caf\u00e9"), (Value{REG_SZ, "\u00e0 \u2713 \U0001F600\0"s}));
  for (const auto& c : cases) {
    // Cases are told apart by index, their text being binary.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // Each case gets a fresh machine with Keep created again, matching the reference.
    NewRoot();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Keep", 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key, nullptr), 0);
    RegCloseKey(key);
    const Dump before = DumpMachine();
    // Cleared so no case can pass on fields left by an earlier one.
    error = RegFileError();
    const bool imported = ImportRegText(c.text, "w.reg", &error);
    if (c.line == 0) {
      EXPECT_TRUE(imported) << error.ToString();
      EXPECT_EQ(DumpMachine(), twin);
    } else {
      EXPECT_FALSE(imported);
      EXPECT_EQ(error.line, c.line) << error.ToString();
      EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
      // A refused file leaves the fresh machine as it was.
      EXPECT_EQ(DumpMachine(), before);
    }
  }
  // Under REGEDIT4 the hex data are the value's bytes, as in any other file.
  NewRoot();
  // Three bytes that are not UTF-16 text, accepted under REGEDIT4 and stored unchanged; under 5.00
  // the same data were refused.
  ASSERT_TRUE(ImportRegText(Utf16("REGEDIT4\n[HKCU\\Software\\R]\n\"x\"=hex(2):41,00,00\n"),
                            "r.reg", &error))
      << error.ToString();
  EXPECT_EQ(DumpMachine().at("HKEY_CURRENT_USER\\Software\\R").at("x"),
            (Value{REG_EXPAND_SZ, "A\0\0"s}));
}

// What a person is shown of names and data: text as it is, control characters and bytes that
// are not UTF-8 as \xHH.
TEST_F(RegFileTest, PrintableTextEscapesWhatATerminalWouldObey) {
  // Printable well-formed UTF-8 passes unchanged, backslashes and quotes included; C0 controls,
  // DEL and C1 controls become lower-case \xHH per byte, as does every byte of a malformed
  // sequence: a lone Latin-1 byte, a stray continuation byte, a cut sequence, an overlong form, an
  // encoded surrogate, or a code point above U+10FFFF.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, C:\\dir\\ [x] \"q\" 100%", "plain text, C:\\dir\\ [x] \"q\" 100%"},
      {"", ""},
      {"\u00e9t\u00e9 \u2713 \U0001F600", "\u00e9t\u00e9 \u2713 \U0001F600"},
      {"bell\a tab\t lf\n cr\r", "bell\\x07 tab\\x09 lf\\x0a cr\\x0d"},
      {"\x1b]0;title\x07\x1b[31mred", "\\x1b]0;title\\x07\\x1b[31mred"},
      {"nul\0in"s, "nul\\x00in"},
      {"del\x7f", "del\\x7f"},
      {"c1 csi \xc2\x9b" "2J", "c1 csi \\xc2\\x9b2J"},              // U+009B, a C1 control
      {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},                          // U+00A0, printable
      {"ansi caf\xe9", "ansi caf\\xe9"},                           // not UTF-8
      {"lone \x9b", "lone \\x9b"},
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},                          // a sequence cut short
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"too big \xf4\x90\x80\x80", "too big \\xf4\\x90\\x80\\x80"},
  };
  // The expected text is printed on failure, since the input may hold control characters.
  for (const auto& [in, expected] : cases) EXPECT_EQ(PrintableText(in), expected) << expected;
}

// ---- trees of any depth ----------------------------------------------------------------------

TEST_F(RegFileTest, DeepStoredTreesExportWithoutGrowingTheStack) {
  constexpr int kDepth = 5000;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Deep", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr), 0);
  // The length 2 includes the terminating zero of "t".
  ASSERT_EQ(RegSetValueEx(key, "top", 0, REG_SZ, reinterpret_cast<const BYTE*>("t"), 2), 0);
  RegCloseKey(key);
  // The chain of kDepth keys named d is planted below Software\Deep with PlantKeyChain, which must
  // report a positive count.
  ASSERT_GT(test::PlantKeyChain(root_, {"HKEY_CURRENT_USER", "Software", "Deep"}, kDepth, "d"), 0);

  // -1 stays if the lambda never runs, so the ASSERT after it catches that as well.
  LONG rc = -1;
  std::string text;
  std::vector<std::size_t> depths;  // of the keys the walk visits, in order
  // Export and walk both run on a 256 KiB stack that 5000 levels of recursion could exhaust; each
  // step leaves early with its failure kept in rc.
  test::OnSmallStack(256 * 1024, [&] {
    rc = ExportRegText("HKCU\\Software", &text);
    if (rc != 0) return;
    HKEY software = nullptr;
    rc = RegOpenKeyEx(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &software);
    if (rc != 0) return;
    rc = WalkRegTree(software, "S", [&](HKEY, const std::string& path) {
      // The depth is the number of backslashes: S is 0, S\Deep is 1, the chain runs from 2 to
      // 5001.
      depths.push_back(static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\')));
      return 0;
    });
    RegCloseKey(software);
  });
  ASSERT_EQ(rc, 0);
  // Software, Deep and the chain, each once, parents before children.
  ASSERT_EQ(depths.size(), static_cast<std::size_t>(kDepth) + 2);
  // depths[i] == i means each key comes right after its parent, none repeated or skipped.
  for (std::size_t i = 0; i < depths.size(); ++i) ASSERT_EQ(depths[i], i);
  // One '[' per section, as no name or value in this tree holds one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), kDepth + 2);
  std::string deepest = "HKEY_CURRENT_USER\\Software\\Deep";
  for (int i = 0; i < kDepth; ++i) deepest += "\\d";
  // The deepest section's start lies its name plus five characters (newline, two brackets, two
  // newlines) before the text's end, so it is the last section and nothing follows it.
  EXPECT_EQ(text.size() - text.rfind("\n[" + deepest + "]\n\n"), deepest.size() + 5);
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Deep]\n\"top\"=\"t\"\n\n"), std::string::npos);

}

// A subkey another process deletes while the walk is under way is left out; a visitor's error
// ends the walk with that status.
TEST_F(RegFileTest, TreeWalkCopesWithDeletionsAndStopsOnErrors) {
  HKEY wide = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Wide", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &wide, nullptr), 0);
  // Wide gets A, b with child b1, and C with child C1.
  for (const char* child : {"C\\C1", "A", "b\\b1"}) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(wide, child, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    RegCloseKey(key);
  }
  std::vector<std::string> visited;
  EXPECT_EQ(WalkRegTree(wide, "W", [&](HKEY, const std::string& path) {
              visited.push_back(path);
              // The visitor deletes b and its child while the walk is at A; the walk must skip
              // what is gone rather than fail.
              if (path == "W\\A") {
                EXPECT_EQ(RegDeleteTree(wide, "b"), 0);
              }
              return 0;
            }), 0);
  EXPECT_EQ(visited, (std::vector<std::string>{"W", "W\\A", "W\\C", "W\\C\\C1"}));

  visited.clear();
  EXPECT_EQ(WalkRegTree(wide, "W", [&](HKEY, const std::string& path) {
              visited.push_back(path);
              // A non-zero status from the visitor ends the walk at once and becomes its result.
              return path == "W\\A" ? static_cast<LONG>(ERROR_ACCESS_DENIED) : 0;
            }), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(visited, (std::vector<std::string>{"W", "W\\A"}));
  RegCloseKey(wide);
}

// ---- import and export -----------------------------------------------------------------------

TEST_F(RegFileTest, MachineFixtureRoundTripsThroughExport) {
  // The fixture's machine is imported, checked, exported, rebuilt on a second machine and exported
  // again.
  RegFileError error;
  ASSERT_TRUE(ImportRegFile(FixturePath("machine.reg"), &error)) << error.ToString();
  const Dump imported = DumpMachine();
  // Spot checks against the fixture's text: every type, the default value, the 32-bit view.
  const auto& copy = imported.at("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN01");
  EXPECT_EQ(copy.at("TARN Path Name"), (Value{REG_SZ, std::string("/opt/velk/tarn01\0", 17)}));
  EXPECT_EQ(copy.at("Install Note"),
            (Value{REG_SZ, std::string("Quotes \"inside\" and a back\\slash\0", 33)}));
  EXPECT_EQ(copy.at("Path Extension"), (Value{REG_EXPAND_SZ, std::string("%TARN_ROOT%/bin\0", 16)}));
  EXPECT_EQ(copy.at("Library Path").type, REG_MULTI_SZ);
  EXPECT_EQ(copy.at("Library Path").data,
            std::string("/opt/velk/tarn01/sqllib/lib\0/opt/velk/tarn01/sqllib/bin\0\0", 57));
  EXPECT_EQ(copy.at("Install Time"), (Value{REG_QWORD, Bytes({0, 0x80, 0x7e, 0x5c, 0x2a, 0x3f, 0xdb, 1})}));
  EXPECT_EQ(copy.at("Install Flags"), (Value{REG_DWORD, Bytes({0x13, 0, 0, 0})}));
  EXPECT_EQ(copy.at("Licence Stamp"), (Value{REG_BINARY, Bytes({0x4c, 0x49, 0x43, 1, 0, 0xff})}));
  EXPECT_EQ(copy.at("Placeholder"), (Value{REG_NONE, ""}));
  EXPECT_EQ(imported.at("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN\\InstalledCopies").at(""),
            (Value{REG_SZ, std::string("TARN01\0", 7)}));
  // The 32-bit copy is reached through the 32-bit view, as its installer wrote it.
  HKEY key = nullptr;
  // The 32-bit view must find TARN32; opening it is the whole check.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN\\InstalledCopies\\TARN32", 0,
                         KEY_READ | KEY_WOW64_32KEY, &key), 0);
  RegCloseKey(key);

  std::string exported;
  ASSERT_EQ(ExportRegText("HKLM\\SOFTWARE", &exported), 0);
  // A fresh root stands for a second machine holding none of the fixture's keys.
  NewRoot();  // another machine
  ASSERT_TRUE(ImportRegText(exported, "exported.reg", &error)) << error.ToString();
  // Importing the export rebuilds the same dump, so nothing was lost.
  EXPECT_EQ(DumpMachine(), imported);
  std::string reexported;
  ASSERT_EQ(ExportRegText("HKEY_LOCAL_MACHINE\\SOFTWARE", &reexported), 0);
  // The rebuilt machine exports to identical text, here given the full hive name instead of HKLM.
  EXPECT_EQ(reexported, exported);
}

// Values whose bytes do not fit the short forms must still come back unchanged.
TEST_F(RegFileTest, AwkwardValuesRoundTrip) {
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  };
  std::string big;
  // 300 bytes: 0 to 255, then 0 to 43 again as the char wraps; long enough to need wrapped hex
  // lines.
  for (int i = 0; i < 300; ++i) big.push_back(static_cast<char>(i));
  // Strings without a terminator, with inner or doubled zeros, line breaks or non-UTF-8 bytes;
  // dwords of the wrong length; an empty and a long binary; REG_NONE with data; a type outside the
  // named ones; names with quotes, backslashes, '=', '@', brackets or a leading ';'.
  const Case cases[] = {
      {"", REG_SZ, std::string("default\0", 8)},
      {"no zero", REG_SZ, "abc"},
      {"empty sz", REG_SZ, ""},
      {"zero inside", REG_SZ, std::string("a\0b\0", 4)},
      {"line break", REG_SZ, std::string("a\nb\r\0", 5)},
      {"two zeros", REG_SZ, std::string("ab\0\0", 4)},
      {"high bytes \xe9", REG_SZ, std::string("\xe9t\xc3\xa9\x7f\0", 6)},
      {"q\"uo\\te=@[x]", REG_SZ, std::string("\"\\;[]=@\0", 8)},
      {"short dword", REG_DWORD, Bytes({1, 2, 3})},
      {"long dword", REG_DWORD, Bytes({1, 2, 3, 4, 5})},
      {"dword", REG_DWORD, Bytes({0xff, 0, 0, 0x80})},
      {"empty binary", REG_BINARY, ""},
      {"big binary", REG_BINARY, big},
      {"expand", REG_EXPAND_SZ, std::string("%PATH%\0", 7)},
      {"multi", REG_MULTI_SZ, std::string("a\0bb\0\0", 6)},
      {"qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {"none", REG_NONE, Bytes({0})},
      {"odd type", 0x7fff1234u, big.substr(0, 77)},
      {";looks like a comment", REG_SZ, std::string("x\0", 2)},
  };
  HKEY key = nullptr;
  // One key holds every case; its name and a sibling's below carry a semicolon and brackets.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Odd Keys\\with;semicolon", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  for (const auto& c : cases) {
    ASSERT_EQ(RegSetValueEx(key, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                            static_cast<DWORD>(c.data.size())), 0) << c.name;
  }
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Odd Keys\\[bracketed]", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  RegCloseKey(key);
  const Dump before = DumpTree(HKEY_CURRENT_USER, "HKEY_CURRENT_USER");

  std::string exported;
  ASSERT_EQ(ExportRegText("HKCU\\Software\\Odd Keys", &exported), 0);
  // The dword's bytes ff 00 00 80 read little-endian as 800000ff; a string without its terminating
  // zero falls back to hex(1); quotes and backslashes are escaped in name and data; the empty name
  // is written as @.
  for (const std::string& line : {std::string("\"dword\"=dword:800000ff"),
                                  std::string("\"no zero\"=hex(1):61,62,63"),
                                  std::string("\"empty sz\"=hex(1):"),
                                  std::string("\"q\\\"uo\\\\te=@[x]\"=\"\\\"\\\\;[]=@\""),
                                  std::string("@=\"default\"")}) {
    EXPECT_NE(exported.find("\n" + line + "\n"), std::string::npos) << line << "\n" << exported;
  }
  // Wrapped hex: no line is longer than Windows makes them.
  std::istringstream lines(exported);
  // Every line stays within 80 characters, the 300-byte value included.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;

  NewRoot();
  RegFileError error;
  ASSERT_TRUE(ImportRegText(exported, "odd.reg", &error)) << error.ToString();
  // Imported on a fresh machine, the export rebuilds the same HKEY_CURRENT_USER dump.
  EXPECT_EQ(DumpTree(HKEY_CURRENT_USER, "HKEY_CURRENT_USER"), before);
}

TEST_F(RegFileTest, ExportTextIsTheFamiliarLayout) {
  RegFileError error;
  // The second section spells Velk with a capital where the first made velk; names compare without
  // case, so both land in one key.
  ASSERT_TRUE(ImportRegText(kHeader +
                                "[HKLM\\SOFTWARE\\velk\\b]\n"
                                "[HKLM\\SOFTWARE\\Velk\\A]\n"
                                "\"Version\"=\"9\"\n"
                                "\"Flags\"=dword:0000000a\n"
                                "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,"
                                "12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e\n",
                            "in.reg", &error))
      << error.ToString();
  std::string text;
  // The path matches without regard to case, while the output uses the stored spellings.
  ASSERT_EQ(ExportRegText("hklm\\software\\VELK", &text), 0);
  // Header and blank line, then the exported key and each subkey as a section line, its values and
  // a blank line even when empty; a long hex value breaks after a backslash and continues on lines
  // indented by two blanks.
  EXPECT_EQ(text,
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\velk]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\velk\\A]\n"
            "\"Version\"=\"9\"\n"
            "\"Flags\"=dword:0000000a\n"
            "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
            "  16,17,18,19,1a,1b,1c,1d,1e\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\velk\\b]\n"
            "\n");
}

TEST_F(RegFileTest, DeletionsAndHiveAliases) {
  RegFileError error;
  // A class registration, a three-level tree to delete later, and a key with two values.
  ASSERT_TRUE(ImportRegText(kHeader +
                                "[HKLM\\SOFTWARE\\Classes\\CLSID\\{1}\\InprocServer32]\n"
                                "@=\"/opt/velk/lib/libx.so\"\n"
                                "[HKLM\\SOFTWARE\\Gone\\Deep\\Deeper]\n"
                                "\"a\"=\"1\"\n"
                                "[HKLM\\SOFTWARE\\Stay]\n"
                                "\"a\"=\"1\"\n"
                                "\"b\"=\"2\"\n",
                            "setup.reg", &error))
      << error.ToString();
  // Deleting gone removes the tree created as Gone, since names compare without case; deleting a
  // missing key or value is no error.
  ASSERT_TRUE(ImportRegText(kHeader +
                                "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\gone]\n"
                                "[-HKLM\\SOFTWARE\\Never\\There]\n"
                                "[HKLM\\SOFTWARE\\Stay]\n"
                                "\"a\"=-\n"
                                "\"missing\"=-\n",
                            "remove.reg", &error))
      << error.ToString();
  Dump d = DumpMachine();
  EXPECT_EQ(d.count("HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone"), 0u);
  EXPECT_EQ(d.count("HKEY_LOCAL_MACHINE\\SOFTWARE\\Never"), 0u);
  // Only the value a was removed from Stay.
  ASSERT_EQ(d.at("HKEY_LOCAL_MACHINE\\SOFTWARE\\Stay").size(), 1u);
  EXPECT_EQ(d.at("HKEY_LOCAL_MACHINE\\SOFTWARE\\Stay").count("b"), 1u);

  // HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes: the export names the key where it lives.
  std::string text;
  // The HKCR path resolves through HKLM\SOFTWARE\Classes, and the section names that location.
  ASSERT_EQ(ExportRegText("HKCR\\CLSID\\{1}", &text), 0);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{1}\\InprocServer32]\n"
                      "@=\"/opt/velk/lib/libx.so\"\n"),
            std::string::npos)
      << text;

  // A key that no longer exists and an unknown hive fail with different statuses.
  EXPECT_EQ(ExportRegText("HKLM\\SOFTWARE\\Gone", &text), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(ExportRegText("HKXX\\SOFTWARE", &text), static_cast<LONG>(ERROR_INVALID_PARAMETER));
}

// A line break in a key or value name cannot be written as .reg text: the export fails rather
// than write a file that would import as something else.
TEST_F(RegFileTest, ExportRefusesNamesWithLineBreaks) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Good", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr), 0);
  // A value name holding a newline makes the whole export fail.
  ASSERT_EQ(RegSetValueEx(key, "line\nbreak", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), 0);
  RegCloseKey(key);
  std::string text = "untouched";
  EXPECT_EQ(ExportRegText("HKCU\\Software\\Good", &text), static_cast<LONG>(ERROR_INVALID_DATA));
  // On failure the output keeps its old content.
  EXPECT_EQ(text, "untouched");

  // A key whose name holds a carriage return is refused the same way.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Bad\rKey", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr), 0);
  RegCloseKey(key);
  EXPECT_EQ(ExportRegText("HKCU\\Software\\Bad\rKey", &text), static_cast<LONG>(ERROR_INVALID_DATA));
  EXPECT_EQ(text, "untouched");
}

TEST_F(RegFileTest, SplitRootKeyKnowsTheHives) {
  // Full and short hive names, in any case, split into hive and rest; a bare hive gives an empty
  // subkey.
  const std::tuple<const char*, HKEY, const char*> good[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\X", HKEY_LOCAL_MACHINE, "SOFTWARE\\X"},
      {"hklm", HKEY_LOCAL_MACHINE, ""},
      {"HKCU\\Software", HKEY_CURRENT_USER, "Software"},
      {"HKEY_USERS\\.DEFAULT", HKEY_USERS, ".DEFAULT"},
      {"HKU", HKEY_USERS, ""},
      {"HKEY_CLASSES_ROOT\\.reg", HKEY_CLASSES_ROOT, ".reg"},
  };
  for (const auto& [path, root, sub] : good) {
    HKEY r = nullptr;
    // Starts as junk to show the subkey is overwritten, even with an empty string.
    std::string s = "junk";
    EXPECT_TRUE(SplitRootKey(path, &r, &s)) << path;
    EXPECT_EQ(r, root) << path;
    EXPECT_EQ(s, sub) << path;
  }
  // Refused: an empty path, a hive name with extra letters, HKEY_CURRENT_CONFIG, a leading
  // backslash and a path with no hive.
  for (const char* bad : {"", "HKLMX", "HKEY_CURRENT_CONFIG\\System", "\\HKLM\\SOFTWARE", "SOFTWARE"}) {
    HKEY r = nullptr;
    std::string s;
    EXPECT_FALSE(SplitRootKey(bad, &r, &s)) << bad;
  }
}

}  // namespace
}  // namespace tarn::platform
