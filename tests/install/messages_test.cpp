// Messages: strings of the message library, failure reports in the installer session's log, the
// event entry.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "install/messages.h"
#include "installer_session.h"
#include "message_library.h"
#include "platform/library.h"
#include "platform/winerror.h"

#ifndef TARN_MESSAGE_LIBRARY
#error "TARN_MESSAGE_LIBRARY must name the built stand-in message library"
#endif
#ifndef TARN_HOSTILE_MESSAGE_LIBRARY
#error "TARN_HOSTILE_MESSAGE_LIBRARY must name the test's message library with unfit formats"
#endif

namespace is = tarn::isupport;
namespace tp = tarn::platform;
using tarn::test::InstallerSessionTest;

namespace {

// Which message library the machine has, and whether the process has it loaded.
enum class Library { None, InstalledNotLoaded, Loaded, HostileLoaded, NotALibrary };

// Each test starts and ends with the message module unloaded, so a library that Prepare or
// LoadResourceString loaded in one test is not still held by the process in the next. TearDown
// unloads it before the session fixture's own TearDown runs.
class MessagesTest : public InstallerSessionTest {
 protected:
  void SetUp() override { tarn::test::UnloadModule(); }
  void TearDown() override {
    tarn::test::UnloadModule();
    InstallerSessionTest::TearDown();
  }

  // Prepare sets up the machine state the case names. InstalledNotLoaded only places the file in
  // the root's system directory. Loaded and HostileLoaded also load it, so the process holds the
  // module before the code under test runs. None leaves the system directory untouched.
  void Prepare(Library library) {
    switch (library) {
      case Library::None:
        break;
      case Library::InstalledNotLoaded:
        tarn::test::InstallIntoSystemDirectory(TARN_MESSAGE_LIBRARY);
        break;
      case Library::Loaded:
      case Library::HostileLoaded:
        tarn::test::InstallIntoSystemDirectory(library == Library::Loaded ? TARN_MESSAGE_LIBRARY
                                                                          : TARN_HOSTILE_MESSAGE_LIBRARY);
        // A fatal assertion here ends only Prepare, not the calling test, so a load failure shows
        // up as this message plus whatever the test then checks.
        ASSERT_NE(tp::LoadLibraryA(is::kMessageLibraryName), nullptr) << tp::GetLastError();
        break;
      case Library::NotALibrary:
        std::filesystem::create_directories(tarn::test::SystemDirectoryOfRoot());
        // The directory is created here because no library install has made it. The file carries
        // the library's name but is not a loadable module. The NotALibrary case expects the
        // loader's reason text for that, with its "%1" left unexpanded.
        std::ofstream(tarn::test::SystemDirectoryOfRoot() + "/" + is::kMessageLibraryName) << "MZ not a module\n";
        break;
    }
  }
};

// The capacity is what LoadResourceString is told the buffer holds. The text is the buffer's
// expected content, which is checked on failing statuses as well.
struct StringCase {
  const char* name;
  Library library;
  const char* libraryName;
  std::uint32_t id;
  std::size_t capacity;
  is::TarniStatus status;
  const char* text;
};

// The text is used with a capacity of 512 to show that a string longer than a failure message
// comes back whole.
const std::string kLongText(
    "The installer could not reach the registry of this machine. Make sure that the installing user may write "
    "below HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk, that no other installation of a Tarn copy is running, and start "
    "the installation again. If the problem persists, keep the installer's log and report it with the copy's "
    "name and the time of the failure.");

// A string that reaches the last byte is reported as RC_RESOURCE_STRING_FILLS_BUFFER even when it
// fits. For example, "Tarn database product" is 21 characters, and capacity 22 holds it with its
// zero yet still gets that status. Capacity 21 on id 1003 keeps 20 characters, "The installer
// could ". The library reason is left out whole when it does not fit: the 55-character prefix fits
// in 80 but the reason does not. Capacity 41 cuts the prefix at 40 characters.
const StringCase kStringCases[] = {
    {"Whole", Library::InstalledNotLoaded, is::kMessageLibraryName, 1000, 64, 0, "Tarn database product"},
    {"AlreadyLoaded", Library::Loaded, is::kMessageLibraryName, 1001, 64, 0, "The installation of the Tarn copy ended."},
    {"LongerThanAFailureMessage", Library::InstalledNotLoaded, is::kMessageLibraryName, 1003, 512, 0, kLongText.c_str()},
    {"FillsTheBufferExactly", Library::InstalledNotLoaded, is::kMessageLibraryName, 1000, 22,
     is::RC_RESOURCE_STRING_FILLS_BUFFER, "Tarn database product"},
    {"CutToTheBuffer", Library::InstalledNotLoaded, is::kMessageLibraryName, 1003, 21,
     is::RC_RESOURCE_STRING_FILLS_BUFFER, "The installer could "},
    {"RoomForTheZeroOnly", Library::InstalledNotLoaded, is::kMessageLibraryName, 1000, 1,
     is::RC_RESOURCE_STRING_FILLS_BUFFER, ""},
    {"MissingStringRoomForTheZeroOnly", Library::InstalledNotLoaded, is::kMessageLibraryName, 4711, 1,
     is::RC_RESOURCE_STRING_NOT_FOUND, ""},
    {"MissingString", Library::InstalledNotLoaded, is::kMessageLibraryName, 4711, 64, is::RC_RESOURCE_STRING_NOT_FOUND,
     "Unable to find the string resource 4711"},
    {"MissingStringCut", Library::InstalledNotLoaded, is::kMessageLibraryName, 4711, 10,
     is::RC_RESOURCE_STRING_NOT_FOUND, "Unable to"},
    {"MissingLibrary", Library::None, is::kMessageLibraryName, 6002, 256, is::RC_RESOURCE_LIBRARY_NOT_LOADED,
     "Could not load the resource library tarnistring_v97.dll: The specified module could not be found."},
    {"MissingLibraryNoRoomForReason", Library::None, is::kMessageLibraryName, 6002, 80,
     is::RC_RESOURCE_LIBRARY_NOT_LOADED, "Could not load the resource library tarnistring_v97.dll"},
    {"MissingLibraryNameCut", Library::None, is::kMessageLibraryName, 6002, 41, is::RC_RESOURCE_LIBRARY_NOT_LOADED,
     "Could not load the resource library tarn"},
    {"OtherMissingLibrary", Library::InstalledNotLoaded, "tarnistring_v98.dll", 1000, 256,
     is::RC_RESOURCE_LIBRARY_NOT_LOADED,
     "Could not load the resource library tarnistring_v98.dll: The specified module could not be found."},
    {"NotALibrary", Library::NotALibrary, is::kMessageLibraryName, 1000, 256, is::RC_RESOURCE_LIBRARY_NOT_LOADED,
     "Could not load the resource library tarnistring_v97.dll: %1 is not a valid Win32 application."},
};

class LoadResourceStringTest : public MessagesTest, public ::testing::WithParamInterface<StringCase> {};

// The buffer is read back in full for failing statuses too, because every status returns a
// readable, zero-ended text.
TEST_P(LoadResourceStringTest, GivesTextAndStatus) {
  const StringCase& c = GetParam();
  Prepare(c.library);
  // A guard zone after the capacity shows that nothing is written past it.
  char buffer[600];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(is::LoadResourceString(c.id, buffer, c.capacity, c.libraryName), c.status);
  // With the buffer prefilled with '#', a missing terminator would make this comparison run into
  // the guard bytes and fail.
  EXPECT_STREQ(buffer, c.text);
  for (std::size_t i = c.capacity; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << "written at " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, LoadResourceStringTest, ::testing::ValuesIn(kStringCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each refused argument gets the same status. The untouched "keep" shows that nothing is written
// before the refusal, even though the first call gives a nonzero capacity with a null buffer.
TEST_F(MessagesTest, LoadResourceStringRefusesWhatCannotHoldAText) {
  char buffer[8] = "keep";
  EXPECT_EQ(is::LoadResourceString(1000, nullptr, 8, is::kMessageLibraryName), is::RC_RESOURCE_BAD_ARGUMENT);
  EXPECT_EQ(is::LoadResourceString(1000, buffer, 0, is::kMessageLibraryName), is::RC_RESOURCE_BAD_ARGUMENT);
  EXPECT_EQ(is::LoadResourceString(1000, buffer, sizeof buffer, nullptr), is::RC_RESOURCE_BAD_ARGUMENT);
  EXPECT_STREQ(buffer, "keep");
}

// This shows that the first successful lookup leaves the module loaded, and that later lookups do
// not reopen the file.
TEST_F(MessagesTest, LoadedLibraryServesAfterItsFileIsGone) {
  Prepare(Library::InstalledNotLoaded);
  char buffer[64];
  ASSERT_EQ(is::LoadResourceString(1000, buffer, sizeof buffer, is::kMessageLibraryName), 0u);
  // The first call loaded it for good: the process keeps using it.
  std::filesystem::remove(tarn::test::SystemDirectoryOfRoot() + "/" + is::kMessageLibraryName);
  EXPECT_EQ(is::LoadResourceString(1001, buffer, sizeof buffer, is::kMessageLibraryName), 0u);
  EXPECT_STREQ(buffer, "The installation of the Tarn copy ended.");
}

// The second name goes to ReportInstallFailure as its third argument. With the library loaded, it
// switches the message to the "returned the error" wording.
struct ReportCase {
  const char* name;
  Library library;
  const char* operation;
  const char* secondName;
  std::uint32_t status;
  const char* logged;  // the message, or null when nothing is logged
};

// The library's wording appears only when the module is already loaded in the process; in every
// other state the plain form is used. The status is printed as a signed 32-bit number, so
// 0x90000002 becomes 2415919106 − 4294967296 = −1879048190. A null operation prints as an empty
// name.
const ReportCase kReportCases[] = {
    {"StatusZeroLogsNothing", Library::Loaded, "iMsiGetProperty", nullptr, 0, nullptr},
    {"StatusZeroWithoutLibrary", Library::None, "iMsiGetProperty", "x", 0, nullptr},
    {"WithoutLibrary", Library::None, "iMsiGetProperty", nullptr, 1605,
     "iMsiGetProperty failed with return code '1605'."},
    {"WithoutLibrarySecondName", Library::None, "iMsiGetProperty", "TARN_COPY_NAME", 1605,
     "iMsiGetProperty failed with return code '1605'."},
    // Installed but loaded by nobody: the report does not load it.
    {"LibraryNotLoaded", Library::InstalledNotLoaded, "MsiViewExecute", nullptr, 1627,
     "MsiViewExecute failed with return code '1627'."},
    {"LibraryLoaded", Library::Loaded, "iMsiGetProperty", nullptr, 1605,
     "The installer step iMsiGetProperty failed with the error 1605."},
    {"LibraryLoadedSecondName", Library::Loaded, "MsiViewFetch", "StreamFileFromBinary", 259,
     "The installer step MsiViewFetch returned the error 259."},
    {"StatusAsSignedNumber", Library::None, "iSetRegValue", nullptr, 0x90000002u,
     "iSetRegValue failed with return code '-1879048190'."},
    {"BracketsStayText", Library::None, "[ProductCode] [1]", nullptr, 5,
     "[ProductCode] [1] failed with return code '5'."},
    {"NullOperation", Library::None, nullptr, nullptr, 87, " failed with return code '87'."},
    // Formats that do not fit the arguments are not used.
    {"UnfitFormatWithSecondName", Library::HostileLoaded, "MsiViewFetch", "x", 259,
     "MsiViewFetch failed with return code '259'."},
    {"UnfitFormat", Library::HostileLoaded, "MsiViewFetch", nullptr, 259,
     "MsiViewFetch failed with return code '259'."},
};

class ReportInstallFailureTest : public MessagesTest, public ::testing::WithParamInterface<ReportCase> {};

// The expected log is either empty or exactly one "[Info] 1: " line, so a report that logged
// twice, or logged a status of zero, fails the comparison.
TEST_P(ReportInstallFailureTest, LogsOneInformationalMessage) {
  const ReportCase& c = GetParam();
  Prepare(c.library);
  // The dialog title and the installation language of the session change nothing.
  const tp::MSIHANDLE session =
      OpenSession({{"GENERIC_DLG_TITLE", "%s%s%n [1]"}, {"TARN_INSTALL_LANG", "xx"}, {"ProductCode", "{X}"}});
  is::ReportInstallFailure(session, c.operation, c.secondName, c.status);
  EXPECT_EQ(SessionLog(), c.logged == nullptr ? std::string() : "[Info] 1: " + std::string(c.logged) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, ReportInstallFailureTest, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The logged message without its line prefix and line end.
std::string LoggedMessage(const std::string& log) {
  // The function returns a marker instead of throwing when the log lacks the prefix or the final
  // newline, so a malformed log fails the comparison with a readable value.
  const std::string prefix = "[Info] 1: ";
  if (log.compare(0, prefix.size(), prefix) != 0 || log.empty() || log.back() != '\n') return "<not one message>";
  return log.substr(prefix.size(), log.size() - prefix.size() - 1);
}

// A name longer than the 252-byte message is cut; the words and the status stay whole.
struct LongNameCase {
  // The name field is a std::string because two of the cases build their operation names at run
  // time.
  const char* name;
  Library library;
  std::string operation;
  const char* secondName;
  const char* ending;
  // A length of 251 leaves room for the zero in the 252-byte message.
  std::size_t length;  // of the message: all of its 251 characters, less a character not split
};

const std::string kLongAscii(600, 'n');
std::string Repeated(const char* piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}
// The string is 600 bytes, far past the room any message form leaves for a name.
const std::string kLongMultiByte = Repeated("\xC3\xA9", 300);  // 300 two-byte characters

// With the plain ending of 32 characters, an ASCII name keeps 251 − 32 = 219 characters, and the
// message fills all 251.
const LongNameCase kLongNameCases[] = {
    {"PlainForm", Library::None, kLongAscii, nullptr, " failed with return code '1605'.", 251},
    {"LibraryForm", Library::Loaded, kLongAscii, nullptr, " failed with the error 1605.", 251},
    {"LibraryFormSecondName", Library::Loaded, kLongAscii, "x", " returned the error 1605.", 251},
    // 219 bytes of room for the name: the 110th character would be split, so 109 are kept.
    {"MultiByteName", Library::None, kLongMultiByte, nullptr, " failed with return code '1605'.", 250},
};

class LongNameTest : public MessagesTest, public ::testing::WithParamInterface<LongNameCase> {};

TEST_P(LongNameTest, NameCutMessageBounded) {
  const LongNameCase& c = GetParam();
  Prepare(c.library);
  const tp::MSIHANDLE session = OpenSession({});
  is::ReportInstallFailure(session, c.operation.c_str(), c.secondName, 1605);
  const std::string message = LoggedMessage(SessionLog());
  EXPECT_EQ(message.size(), c.length);
  EXPECT_LT(message.size(), is::kFailureMessageCapacity);
  ASSERT_GE(message.size(), std::strlen(c.ending));
  EXPECT_EQ(message.substr(message.size() - std::strlen(c.ending)), c.ending);
  // The part of the name kept is a prefix of the name, with no character split.
  const std::size_t kept = c.operation.size() > 0 ? message.find(c.operation.substr(0, 2)) : 0;
  ASSERT_NE(kept, std::string::npos);
  // The head runs from the start of the name up to the fixed ending, which is the part of the name
  // that was kept.
  const std::string head = message.substr(kept, message.size() - std::strlen(c.ending) - kept);
  EXPECT_EQ(c.operation.compare(0, head.size(), head), 0);
  if (c.operation == kLongMultiByte) {
    // Because the head starts on a character boundary, an odd byte count can only come from a
    // character cut in half at the end.
    EXPECT_EQ(head.size() % 2, 0u) << "a character was split";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LongNameTest, ::testing::ValuesIn(kLongNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessagesTest, InformationalMessageAndEventEntry) {
  const tp::MSIHANDLE session = OpenSession({});
  // The message is logged as given. The bracketed token is not expanded, and the call returns IDOK
  // while a session exists.
  EXPECT_EQ(is::LogInstallMessage(session, "TRACE_DATA--30: [1] stays"), tp::IDOK);
  EXPECT_EQ(SessionLog(), "[Info] 1: TRACE_DATA--30: [1] stays\n");
  // A zero handle gives -1 instead of an error report or a crash.
  EXPECT_EQ(is::LogInstallMessage(0, "no session"), -1);
  // Failures of the installer's calls are ignored: no session, no report, no crash.
  is::ReportInstallFailure(0, "iMsiGetProperty", nullptr, 1605);

  const is::MsgTokenHolder tokens;
  // The call returns 1, and the test then checks that no application event log file appears under
  // the root.
  EXPECT_EQ(is::ReportEvent(0x4000001, "ureCreateThread", 8, 5, 5111, tokens, 5, 0), 1);
  EXPECT_FALSE(std::filesystem::exists(Root() + "/eventlog/Application.log"));
}

}  // namespace
