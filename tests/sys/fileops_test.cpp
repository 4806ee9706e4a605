// File and directory operations: information, copy, delete, rename, permissions and ownership,
// directory create, delete and copy of trees, the current directory and the drive map. The
// access failures are seen by a child process that has dropped to an unprivileged user, since
// these tests run as the superuser.
#include "osse/sys/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trace_support.h"
#include "fs_fixture.h"
#include "osse/diag/ecf.h"

namespace {

using tarn::test::FsTest;

using tarn::test::kNobody;
using tarn::test::RunAsNobody;

// Builds an OSSPathTestParam from the current version stamp, the path, the bits of the tests to
// apply and a last field of zero, and hands back ossPathTest's code unchanged; the tests below
// read 0 as every asked test passing and ECF_ACCESS_DENIED as a refusal.
std::uint32_t PathTest(const std::string& path, std::uint32_t tests) {
  const OSSPathTestParam param = {OSS_VERSION_STAMP, path.c_str(), tests, 0};
  return ossPathTest(&param);
}

// ---------------------------------------------------------------------------------------------
// File information
// ---------------------------------------------------------------------------------------------

using FileInfo = FsTest;

// One table drives ossFileGetInfoV9 over a regular file, a directory, a fifo and a missing path.
// The positional ossFileGetInfo then checks size, owner and modification time on the same file.
TEST_F(FileInfo, PathAnswersEveryField) {
  const std::string file = makeFile("f", "twelve bytes", 0640);
  // Any numeric ids will do here, since chown needs no user entry for them; the call succeeds only
  // because these tests run as the superuser.
  ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
  // times[0] is the access time and times[1] the modification time. Only 1700000000 is checked
  // later, so the access time of 1000 just has to differ from it.
  const struct timespec times[2] = {{1000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const std::string directory = makeDir("d", 0750);
  // A fifo is a file type that ossFileGetInfoV9 has no OSS_FILE_TYPE value for, which gives the
  // ECF_FILE_UNKNOWN_FILE_TYPE row.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::uint32_t result;
    std::uint32_t type;
    std::uint32_t permissions;
  };
  // For failure rows, type and permissions hold 0. The fifo row still checks type, so the call
  // must write 0 there even while it fails. The missing row checks nothing of the record.
  const Case cases[] = {
      {file, 0, OSS_FILE_TYPE_REGULAR, 0640},
      {directory, 0, OSS_FILE_TYPE_DIRECTORY, 0750},
      {path("fifo"), ECF_FILE_UNKNOWN_FILE_TYPE, 0, 0},
      {path("missing"), ECF_FILE_DOESNT_EXIST, 0, 0},
  };
  for (const Case& c : cases) {
    OSSFileGetInfoParam param;
    param.version = OSS_VERSION_STAMP;
    param.path = c.path.c_str();
    OSSFileInfo info;
    info.type = 0x7777;  // a fresh value the call must overwrite where it answers
    ASSERT_EQ(ossFileGetInfoV9(&param, &info), c.result) << c.path;
    // A missing path leaves the record unchecked, so the 0x7777 may survive there.
    if (c.result == ECF_FILE_DOESNT_EXIST) continue;
    // For the fifo this expects 0, which proves the failing call overwrote the 0x7777 put in
    // above.
    EXPECT_EQ(info.type, c.type) << c.path;
    // Permissions, the link flag and the reference path are checked only on success, where they
    // must read 0640 or 0750, no link and a null reference path.
    if (c.result != 0) continue;
    EXPECT_EQ(info.permissions, c.permissions) << c.path;
    EXPECT_EQ(info.isLink, 0u);
    EXPECT_EQ(info.referencePath, nullptr);
  }
  OSSFileInfo info;
  // Same file through the positional form, with the trailing arguments as VersionRule also passes
  // them; it must fill the fields the table loop does not look at.
  ASSERT_EQ(ossFileGetInfo(OSS_VERSION_STAMP, file.c_str(), 0, 0, 1, &info), 0u);
  // "twelve bytes" is 12 characters, and makeFile wrote them with no terminator.
  EXPECT_EQ(info.size, 12u);
  EXPECT_EQ(info.uid, 1234u);
  EXPECT_EQ(info.gid, 5678u);
  EXPECT_EQ(info.lastModifiedTime, 1700000000u);
  EXPECT_EQ(info.type, OSS_FILE_TYPE_REGULAR);
}

// Each of two failing paths is called twice: quietly, when not a single record may be logged, and
// then with options set to 1, when at least one record must appear under ossFileGetInfoV9's
// function id.
TEST_F(FileInfo, QuietOptionKeepsFailuresOutOfTheLog) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const std::string& p : {path("missing"), path("fifo")}) {
    OSSFileGetInfoParam param;
    param.version = OSS_VERSION_STAMP;
    param.path = p.c_str();
    OSSFileInfo info;
    // The log is cleared once per path. The quiet call is required to log nothing, so any record
    // counted after the second call comes from that call alone.
    clearLog();
    param.options = OSS_FILE_GETINFO_QUIET;
    EXPECT_NE(ossFileGetInfoV9(&param, &info), 0u) << p;
    EXPECT_EQ(logCount(), 0u) << p;
    param.options = 1;
    EXPECT_NE(ossFileGetInfoV9(&param, &info), 0u) << p;
    EXPECT_GE(logCountFor(ECF_FN_ossFileGetInfoV9), 1u) << p;
  }
}

// With a descriptor and a version stamp of 9.5 or later, the answer comes from the open file. Only
// type, size and permission bits are filled, and the other fields keep what the caller put there.
TEST_F(FileInfo, HandleAnswersTypeSizeAndBitsAndLeavesTheRest) {
  const std::string file = makeFile("f", "0123456789", 0604);
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  OSSFileGetInfoParam param;
  // 0x09070000 is above the 9.5 threshold that the comment further down names, so the descriptor
  // is used.
  param.version = 0x09070000;
  const std::string ignored = path("ignored-when-a-handle-is-given");
  // This path names nothing in the scratch directory. The call succeeding therefore shows the path
  // was not looked at once a handle is given.
  param.path = ignored.c_str();
  param.fileHandle = fd;
  OSSFileInfo info;
  // Sentinel values that the handle form must leave as they are; they are checked after the call.
  info.uid = 111;
  info.gid = 222;
  info.lastModifiedTime = 333;
  ASSERT_EQ(ossFileGetInfoV9(&param, &info), 0u);
  EXPECT_EQ(info.type, OSS_FILE_TYPE_REGULAR);
  EXPECT_EQ(info.size, 10u);
  EXPECT_EQ(info.permissions, 0604u);
  EXPECT_EQ(info.uid, 111u);
  EXPECT_EQ(info.gid, 222u);
  EXPECT_EQ(info.lastModifiedTime, 333u);

  // Below 9.5 the handle is not looked at: the path answers.
  const std::string pathText = file;
  param.path = pathText.c_str();
  // With a stamp below 9.5 the still-set descriptor is ignored and the full path form answers. uid
  // becomes 0 because the test, as the superuser, made the file.
  param.version = 0x09040000;
  ASSERT_EQ(ossFileGetInfoV9(&param, &info), 0u);
  EXPECT_EQ(info.uid, 0u);
  ::close(fd);

  param.version = OSS_VERSION_STAMP;
  // The number now names no open descriptor. With the current stamp the handle is trusted as given
  // and the call answers ECF_INVALID_PARAMETER instead of falling back to the path.
  param.fileHandle = fd;  // closed now
  EXPECT_EQ(ossFileGetInfoV9(&param, &info), ECF_INVALID_PARAMETER);
}

// A descriptor taken from an OSSHFile answers the same way a raw one does, and a raw descriptor of
// a directory answers with the directory type.
TEST_F(FileInfo, AnOpenFileOfTheFileLayerAnswersThroughItsHandle) {
  const std::string directory = makeDir("d");
  const std::string file = makeFile("d/f", "abc", 0600);
  OSSHFile handle;
  // Fields in order: version, path, open existing, read access, 0, creation bits 0600, 0. The file
  // already exists, so the 0600 plays no part.
  const OSSFileOpenParam open = {OSS_VERSION_STAMP, file.c_str(), OSS_FILE_OPEN_EXISTING, OSS_FILE_ACCESS_READ, 0,
                                 0600, 0};
  ASSERT_EQ(handle.open(&open), 0u);
  // The mode changes after the file was opened. The handle answering 0400 shows that the call
  // reads the file's current state, not the state it had at open time.
  ASSERT_EQ(ossFileSetPermissions(file.c_str(), 0400), 0u);
  OSSFileGetInfoParam param;
  param.version = OSS_VERSION_STAMP;
  param.fileHandle = handle.getFileHandle();
  OSSFileInfo info;
  EXPECT_EQ(ossFileGetInfoV9(&param, &info), 0u);
  EXPECT_EQ(info.type, OSS_FILE_TYPE_REGULAR);
  EXPECT_EQ(info.size, 3u);
  EXPECT_EQ(info.permissions, 0400u);
  EXPECT_EQ(handle.close(), 0u);

  // A directory opened as a descriptor answers as a directory.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  param.fileHandle = fd;
  EXPECT_EQ(ossFileGetInfoV9(&param, &info), 0u);
  EXPECT_EQ(info.type, OSS_FILE_TYPE_DIRECTORY);
  ::close(fd);
}

// A null parameter object and a null record are both invalid. 20040701 is refused and 20040702
// accepted, so the boundary lies between them; the positional ossFileGetInfo applies the same
// rule.
TEST_F(FileInfo, VersionRule) {
  OSSFileInfo info;
  EXPECT_EQ(ossFileGetInfoV9(nullptr, &info), ECF_INVALID_PARAMETER);
  OSSFileGetInfoParam param;
  param.version = 20040701u;
  param.path = dir_.c_str();
  EXPECT_EQ(ossFileGetInfoV9(&param, &info), ECF_INVALID_VERSION);
  param.version = 20040702u;
  EXPECT_EQ(ossFileGetInfoV9(&param, &info), 0u);
  EXPECT_EQ(ossFileGetInfo(20040701u, dir_.c_str(), 0, 0, 1, &info), ECF_INVALID_VERSION);
  EXPECT_EQ(ossFileGetInfoV9(&param, nullptr), ECF_INVALID_PARAMETER);
}

// In the text form the size is printed whole beyond 32 bits and the type as hex. Only the owner's
// three permission bits appear, so 0644 prints as rw------- and 0100 as --x------.
TEST(FileInfoText, ToStringFormatsTheRecord) {
  OSSFileInfo info;
  info.size = 5000000000ull;
  info.type = OSS_FILE_TYPE_REGULAR;
  info.permissions = 0644;
  info.uid = 7;
  info.gid = 8;
  info.lastModifiedTime = 0x100000005ull;  // only the low 32 bits are shown
  char buffer[OSS_FILE_INFO_TEXT_SIZE];
  const OSSFileInfo::toStringParam param = {OSS_VERSION_STAMP, buffer};
  info.toString(&param);
  EXPECT_STREQ(buffer,
               "Target File Information :\n  Size               = 5000000000\n  Link               = No\n"
               "  Reference path     = N/A\n  Type               = 0x8000\n  Permissions        = rw-------\n"
               "  UID                = 7\n  GID                = 8\n  Last modified time = 5");

  // The target is 40 characters long, but the expected line holds 30 't' and then the newline, so
  // the reference path is cut to its first 30 characters.
  const std::string longTarget(40, 't');
  info.isLink = 1;
  info.referencePath = longTarget.c_str();
  info.permissions = 0100;
  info.toString(&param);
  const std::string linkLines = "Link               = Yes\n  Reference path     = " + std::string(30, 't') + "\n";
  EXPECT_NE(std::strstr(buffer, linkLines.c_str()), nullptr);
  EXPECT_NE(std::strstr(buffer, "Permissions        = --x------"), nullptr);

  // The buffer is filled with 'q' so any byte written shows up. A record stamp of 0x09040000 must
  // leave even the first byte alone, meaning that version makes toString write nothing.
  std::memset(buffer, 'q', sizeof buffer);
  const OSSFileInfo::toStringParam old = {0x09040000, buffer};
  info.toString(&old);
  EXPECT_EQ(buffer[0], 'q');
}

// ---------------------------------------------------------------------------------------------
// Copy, delete, rename
// ---------------------------------------------------------------------------------------------

using FileOps = FsTest;

// Copying must carry the contents byte for byte, the read-only mode 0440 and the modification
// time.
TEST_F(FileOps, CopyCarriesContentsBitsAndTime) {
  std::string contents(200000, '\0');
  // Byte i holds (i * 7) mod 256. For example, byte 37 holds 259 mod 256 = 3. The value differs
  // from byte to byte and includes zeros, so a dropped, shifted or truncated block changes the
  // result.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7);
  const std::string source = makeFile("source", contents, 0440);
  const struct timespec times[2] = {{1000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  ASSERT_EQ(ossFileCopy(source.c_str(), path("copy").c_str()), 0u);
  EXPECT_EQ(readFile(path("copy")), contents);
  EXPECT_EQ(modeOf(path("copy")), 0440u);
  struct stat st {};
  ASSERT_EQ(::stat(path("copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
}

// Each refusal row has its own target name, so one row's leftover could not make another row fail.
TEST_F(FileOps, CopyRefusals) {
  const std::string source = makeFile("source", "new");
  const std::string existing = makeFile("existing", "old");
  makeDir("dir");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string source;
    std::string target;
    std::uint32_t expected;
  };
  // The rows run in table order but are independent: no failing copy is meant to create anything.
  const Case cases[] = {
      {source, source, ECF_INVALID_PARAMETER},
      {source, existing, ECF_FILE_EXISTS},
      {path("missing"), path("t1"), ECF_FILE_DOESNT_EXIST},
      {path("dir"), path("t2"), ECF_ACCESS_DENIED},        // a directory is not copied as a file
      {path("fifo"), path("t3"), ECF_INVALID_PARAMETER},   // nor a pipe, which would block
      {source, path("no-such-dir/t4"), ECF_FILE_PATH_DOESNT_EXIST},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ossFileCopy(c.source.c_str(), c.target.c_str()), c.expected) << c.source << " -> " << c.target;
  }
  // The ECF_FILE_EXISTS row must have left the existing target's contents as they were.
  EXPECT_EQ(readFile(existing), "old");
  // No refused copy may leave a partial target behind. t4 is not checked, since its directory does
  // not exist.
  for (const char* t : {"t1", "t2", "t3"}) EXPECT_FALSE(exists(path(t))) << t;
  EXPECT_EQ(ossFileCopy(nullptr, source.c_str()), ECF_INVALID_PARAMETER);
  EXPECT_EQ(ossFileCopy(source.c_str(), nullptr), ECF_INVALID_PARAMETER);
}

// Rows run in order, and the second row depends on the first having removed the file. The logged
// column shows that only the directory refusal writes a log record; a missing file does not.
TEST_F(FileOps, DeleteOverTable) {
  const std::string file = makeFile("f");
  const std::string directory = makeDir("d");
  const std::string kept = makeFile("d/kept");
  // Deleting a symlink that points at a directory must remove only the link, so the kept file
  // inside the directory survives.
  ASSERT_EQ(::symlink(directory.c_str(), path("link-to-dir").c_str()), 0);
  // The link's target never exists, so deleting it checks that the link itself is removed without
  // following it.
  ASSERT_EQ(::symlink(path("gone").c_str(), path("dangling").c_str()), 0);
  struct Case {
    std::string path;
    std::uint32_t expected;
    bool logged;
  };
  const Case cases[] = {
      {file, 0, false},
      {file, ECF_FILE_DOESNT_EXIST, false},  // now missing: no log record
      {path("missing/deeper"), ECF_FILE_DOESNT_EXIST, false},
      {directory, ECF_FILE_IS_A_DIRECTORY, true},
      {path("link-to-dir"), 0, false},  // the link goes, the directory stays
      {path("dangling"), 0, false},
  };
  for (const Case& c : cases) {
    clearLog();
    EXPECT_EQ(ossFileDelete(c.path.c_str()), c.expected) << c.path;
    // logCount is cleared before each row, so this compares exactly that row's records with the
    // logged column.
    EXPECT_EQ(logCount() > 0, c.logged) << c.path;
  }
  EXPECT_FALSE(exists(path("link-to-dir")));
  EXPECT_FALSE(exists(path("dangling")));
  EXPECT_TRUE(exists(kept));
  EXPECT_EQ(ossFileDelete(nullptr), ECF_INVALID_PARAMETER);
}

// An existing target makes ossFileRename fail with ECF_FILE_DOESNT_EXIST and one log record, and
// both files keep their contents.
TEST_F(FileOps, RenameNeverReplacesATarget) {
  const std::string from = makeFile("from", "moving");
  const std::string onto = makeFile("onto", "staying");
  clearLog();
  EXPECT_EQ(ossFileRename(from.c_str(), onto.c_str()), ECF_FILE_DOESNT_EXIST);
  // Exactly one record, logged under ossFileRename's own function id.
  EXPECT_EQ(logCountFor(ECF_FN_ossFileRename), 1u);
  EXPECT_EQ(readFile(from), "moving");
  EXPECT_EQ(readFile(onto), "staying");

  EXPECT_EQ(ossFileRename(from.c_str(), path("to").c_str()), 0u);
  EXPECT_FALSE(exists(from));
  EXPECT_EQ(readFile(path("to")), "moving");

  // Whatever the reason, a failed rename answers ECF_FILE_DOESNT_EXIST.
  EXPECT_EQ(ossFileRename(path("missing").c_str(), path("x").c_str()), ECF_FILE_DOESNT_EXIST);
  // The target's directory is missing; this also maps to ECF_FILE_DOESNT_EXIST, and the source
  // keeps its name.
  EXPECT_EQ(ossFileRename(path("to").c_str(), path("no-dir/x").c_str()), ECF_FILE_DOESNT_EXIST);
  // Directories rename too, and not onto an existing one.
  makeDir("d1");
  makeDir("d2");
  // A directory onto an existing directory is refused the same way, even though d2 is empty.
  EXPECT_EQ(ossFileRename(path("d1").c_str(), path("d2").c_str()), ECF_FILE_DOESNT_EXIST);
  EXPECT_EQ(ossFileRename(path("d1").c_str(), path("d3").c_str()), 0u);
  EXPECT_TRUE(exists(path("d3")));
}

// ---------------------------------------------------------------------------------------------
// Replacing a file safely: replacing rename, second name, directory sync, identity of an open file
// ---------------------------------------------------------------------------------------------

// The system calls under which `functionId` logged its failures since the last clearLog.
std::vector<std::uint32_t> CalledIdsOf(std::uint32_t functionId) {
  // Holds g_caughtMutex for the whole scan and copies the ids out. Order and duplicates stay as
  // recorded, so comparing with a one-element vector also checks that exactly one failure was
  // logged for that function.
  std::lock_guard<std::mutex> lock(tarn::test::g_caughtMutex);
  std::vector<std::uint32_t> ids;
  for (const auto& r : tarn::test::g_caught) {
    if (r.functionId == functionId) ids.push_back(r.calledFunctionId);
  }
  return ids;
}

// Adds two helpers for the tests that replace files and check the identity of open files.
class Replace : public FsTest {
 protected:
  // Opens `p` through the file layer for reading.
  static void openFile(OSSHFile& handle, const std::string& p) {
    // Fields: version, path, open existing, read access, 0, 0600, 0. ASSERT_EQ in a void helper
    // returns only from the helper, so the calling test keeps running after a failed open.
    const OSSFileOpenParam open = {OSS_VERSION_STAMP, p.c_str(), OSS_FILE_OPEN_EXISTING, OSS_FILE_ACCESS_READ, 0,
                                   0600, 0};
    ASSERT_EQ(handle.open(&open), 0u) << p;
  }
  // The answer is returned whatever the code, and callers that care about failures pass rc. at
  // starts as true, so a false result means the call itself wrote it.
  static bool isAt(const OSSHFile& handle, const std::string& p, std::uint32_t* rc = nullptr) {
    bool at = true;
    const std::uint32_t code = ossFileIsAtPath(handle.getFileHandle(), p.c_str(), &at);
    if (rc != nullptr) *rc = code;
    return at;
  }
};

// Rows run in order and share the scratch directory; "b2" and "g" are made as "old" files only
// because their rows set oldTarget.
TEST_F(Replace, RenameReplaceOverTable) {
  makeDir("dir");
  // Creating the nested path also creates dir-with-child, which makes that directory non-empty for
  // the last row.
  makeDir("dir-with-child/child");
  struct Case {
    const char* from;     // created as a file holding "new" unless it names a directory or is missing
    const char* to;       // "old" is there first when oldTarget
    bool oldTarget;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"a", "b", true, 0},                                      // replaces the target
      {"c", "fresh", false, 0},                                 // a missing name is fine too
      {"missing", "b2", true, ECF_FILE_DOESNT_EXIST},           // nothing to rename
      {"e", "dir", false, ECF_FILE_IS_A_DIRECTORY},             // a file never replaces a directory
      {"f", "no-such-dir/x", false, ECF_FILE_DOESNT_EXIST},     // the target's directory is missing
      {"dir-with-child", "g", true, ECF_FILE_NOT_A_DIRECTORY},  // nor a directory a file
  };
  for (const Case& c : cases) {
    const std::string from = path(c.from), to = path(c.to);
    // Skipped for "missing", and for names that already exist, such as the directory
    // dir-with-child, so a directory is never overwritten by a file.
    if (std::string(c.from) != "missing" && !exists(from)) makeFile(c.from, "new");
    if (c.oldTarget) makeFile(c.to, "old");
    clearLog();
    EXPECT_EQ(ossFileRenameReplace(from.c_str(), to.c_str()), c.expected) << c.from << " -> " << c.to;
    if (c.expected == 0) {
      EXPECT_FALSE(exists(from)) << c.from;
      EXPECT_EQ(readFile(to), "new") << c.to;
      EXPECT_EQ(logCount(), 0u);
    } else {
      // Every failure must be logged exactly once under ossFileRenameReplace, with rename as the
      // system call, whichever error it maps to.
      EXPECT_EQ(CalledIdsOf(ECF_FN_ossFileRenameReplace), std::vector<std::uint32_t>{ECF_FN_rename}) << c.from;
      if (c.oldTarget) {
        EXPECT_EQ(readFile(to), "old") << c.to;  // a failed rename leaves the target alone
      }
    }
  }
  EXPECT_EQ(ossFileRenameReplace(nullptr, path("x").c_str()), ECF_INVALID_PARAMETER);
  // An empty target counts as invalid, just as a null source does, and no rename is tried.
  EXPECT_EQ(ossFileRenameReplace(path("x").c_str(), ""), ECF_INVALID_PARAMETER);
}

// ossFileLink adds a second name and never replaces anything. Afterwards both names lead to one
// file, and deleting one name leaves the other.
TEST_F(Replace, LinkOverTable) {
  const std::string original = makeFile("orig", "content");
  makeDir("dir");
  makeFile("taken", "other");
  struct Case {
    std::string existing;
    std::string link;
    std::uint32_t expected;
  };
  // The first row creates "second", which the identity checks at the end rely on.
  const Case cases[] = {
      {original, path("second"), 0},
      {original, path("taken"), ECF_FILE_EXISTS},             // never replaces a file
      {original, path("dir"), ECF_FILE_EXISTS},               // nor a directory
      {path("missing"), path("x"), ECF_FILE_DOESNT_EXIST},
      {original, path("no-such-dir/x"), ECF_FILE_DOESNT_EXIST},
  };
  for (const Case& c : cases) {
    clearLog();
    EXPECT_EQ(ossFileLink(c.existing.c_str(), c.link.c_str()), c.expected) << c.link;
    if (c.expected != 0) {
      // Each failing row logs one record under ossFileLink, with link as the system call.
      EXPECT_EQ(CalledIdsOf(ECF_FN_ossFileLink), std::vector<std::uint32_t>{ECF_FN_link}) << c.link;
    }
  }
  EXPECT_EQ(readFile(path("taken")), "other");
  // A directory cannot get a second name.
  EXPECT_NE(ossFileLink(path("dir").c_str(), path("dir2").c_str()), 0u);
  EXPECT_FALSE(exists(path("dir2")));

  // Both names lead to one file: the old name can go and the file stays under the other.
  OSSHFile handle;
  openFile(handle, original);
  // The file was opened under its first name, and ossFileIsAtPath answers true for the second
  // name, so both names lead to one file.
  EXPECT_TRUE(isAt(handle, path("second")));
  ASSERT_EQ(ossFileDelete(original.c_str()), 0u);
  EXPECT_EQ(readFile(path("second")), "content");
  // Still true after the first name is deleted: the open file and the remaining name are the same
  // file.
  EXPECT_TRUE(isAt(handle, path("second")));
  EXPECT_EQ(handle.close(), 0u);
  EXPECT_EQ(ossFileLink(nullptr, path("y").c_str()), ECF_INVALID_PARAMETER);
}

// Syncing works on existing directories. A missing path and a plain file both fail under open, so
// the failure comes when the path is opened as a directory.
TEST_F(Replace, DirectorySync) {
  EXPECT_EQ(ossDirectorySync(dir_.c_str()), 0u);
  EXPECT_EQ(ossDirectorySync(makeDir("sub").c_str()), 0u);
  clearLog();
  // A missing directory gives ECF_FILE_DOESNT_EXIST, with exactly one record naming open.
  EXPECT_EQ(ossDirectorySync(path("missing").c_str()), ECF_FILE_DOESNT_EXIST);
  EXPECT_EQ(CalledIdsOf(ECF_FN_ossDirectorySync), std::vector<std::uint32_t>{ECF_FN_open});
  // A file is not a directory whose entries could be synced.
  clearLog();
  // Only a non-zero code is required for a file; the log shows where it failed.
  EXPECT_NE(ossDirectorySync(makeFile("file").c_str()), 0u);
  EXPECT_EQ(CalledIdsOf(ECF_FN_ossDirectorySync), std::vector<std::uint32_t>{ECF_FN_open});
  EXPECT_EQ(ossDirectorySync(nullptr), ECF_INVALID_PARAMETER);
  // An empty path is invalid as well as a null one.
  EXPECT_EQ(ossDirectorySync(""), ECF_INVALID_PARAMETER);
}

// The registry's commit and lock-file check in small: an open (locked) file is noticed to be no
// longer the one at its path once the path was replaced, deleted or made anew.
TEST_F(Replace, IdentityOfAnOpenFileAgainstItsPath) {
  // One open handle is checked against its path as the file behind the path is replaced, deleted
  // and made anew.
  const std::string p = makeFile("lock", "one");
  OSSHFile held;
  openFile(held, p);
  // rc starts at 1, so reading 0 afterwards proves the call wrote it.
  std::uint32_t rc = 1;
  EXPECT_TRUE(isAt(held, p, &rc));
  EXPECT_EQ(rc, 0u);
  // A different existing file at another path answers false with code 0: a mismatch is an answer,
  // not an error.
  EXPECT_FALSE(isAt(held, makeFile("other"), &rc));
  EXPECT_EQ(rc, 0u);

  // Replaced: the holder still reads the old file, which is no longer at the path.
  const std::string next = makeFile("lock.tmp", "two");
  // lock.tmp takes the place of lock. The held handle keeps the old file, and that file now has no
  // name.
  ASSERT_EQ(ossFileRenameReplace(next.c_str(), p.c_str()), 0u);
  EXPECT_EQ(readFile(p), "two");
  EXPECT_FALSE(isAt(held, p, &rc));
  EXPECT_EQ(rc, 0u);
  char buffer[8] = {};
  // Reading through the handle gets the three bytes of the old contents, even though the path now
  // holds "two".
  OSSFileReadParam read = {OSS_VERSION_STAMP, 3, 0};
  std::uint32_t got = 0;
  EXPECT_EQ(held.read(&read, buffer, &got), 0u);
  EXPECT_EQ(std::string(buffer, got), "one");

  OSSHFile current;
  openFile(current, p);
  EXPECT_TRUE(isAt(current, p));
  // Deleted: an answer, not a failure, and nothing logged.
  ASSERT_EQ(ossFileDelete(p.c_str()), 0u);
  clearLog();
  // Deleted path: false with code 0. A path whose directory is missing answers the same, and
  // neither writes a log record.
  EXPECT_FALSE(isAt(current, p, &rc));
  EXPECT_EQ(rc, 0u);
  EXPECT_FALSE(isAt(current, path("no-dir/lock"), &rc));
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(logCount(), 0u);
  // Made anew under the same name: a different file still.
  makeFile("lock", "three");
  // The path exists again but names a new file, so the answer is false. The check compares the
  // file, not the name.
  EXPECT_FALSE(isAt(current, p));

  // A handle that is not open is a failure, under fstat.
  const OSSFileHandle stale = current.getFileHandle();
  EXPECT_EQ(current.close(), 0u);
  EXPECT_EQ(held.close(), 0u);
  clearLog();
  bool at = true;
  // A handle that is not open fails under fstat and sets at to false, even though at was true
  // going in.
  EXPECT_NE(ossFileIsAtPath(stale, p.c_str(), &at), 0u);
  EXPECT_FALSE(at);
  EXPECT_EQ(CalledIdsOf(ECF_FN_ossFileIsAtPath), std::vector<std::uint32_t>{ECF_FN_fstat});
  // A null result pointer or a null path is rejected as ECF_INVALID_PARAMETER.
  EXPECT_EQ(ossFileIsAtPath(stale, p.c_str(), nullptr), ECF_INVALID_PARAMETER);
  EXPECT_EQ(ossFileIsAtPath(stale, nullptr, &at), ECF_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// Permissions and ownership
// ---------------------------------------------------------------------------------------------

using Permissions = FsTest;

// Modes are applied as given. 0 becomes 0600, bits above 07777 are dropped (0170644 gives 0644),
// and setuid is kept (04711 stays 04711).
TEST_F(Permissions, ModesAreAppliedAsGiven) {
  const std::string file = makeFile("f");
  struct Case {
    std::uint32_t mode;
    mode_t expected;
  };
  const Case cases[] = {{0400, 0400}, {0, 0600}, {0755, 0755}, {0604, 0604}, {0170644, 0644}, {04711, 04711}};
  for (const Case& c : cases) {
    EXPECT_EQ(ossFileSetPermissions(file.c_str(), c.mode), 0u) << std::oct << c.mode;
    EXPECT_EQ(modeOf(file), c.expected) << std::oct << c.mode;
  }
  EXPECT_EQ(ossFileSetPermissions(path("missing").c_str(), 0600), ECF_FILE_DOESNT_EXIST);
  EXPECT_EQ(ossFileSetPermissions(nullptr, 0600), ECF_INVALID_PARAMETER);
}

// Permission bits of 0 mean the default in every call that takes them: 0600 for a file, whether
// it is created (OSSHFile::open) or changed (ossFileSetPermissions), and 0700 for a directory.
// None of them makes an object of mode 000.
TEST_F(Permissions, ZeroMeansTheDefaultInEveryCall) {
  // Each case pairs a call with the bits it is given and the mode expected afterwards. All three
  // calls share the apply signature, so one loop drives them.
  struct Case {
    const char* call;
    std::function<std::uint32_t(const std::string&, std::uint32_t)> apply;
    std::uint32_t given;
    mode_t expected;
  };
  // The lambda uses create-new, so each case needs a fresh path. The handle is closed only when
  // the open succeeded.
  const auto open = [](const std::string& p, std::uint32_t permissions) {
    OSSHFile file;
    const OSSFileOpenParam param = {OSS_VERSION_STAMP, p.c_str(), OSS_FILE_CREATE_NEW, OSS_FILE_ACCESS_READWRITE,
                                    0, permissions, 0};
    const std::uint32_t rc = file.open(&param);
    if (rc == 0) file.close();
    return rc;
  };
  // The lambda makes the file first at 0644, so a result of 0600 proves the call changed it. The
  // substr strips dir_ and its slash; for example "/s/object3" with dir_ "/s" gives "object3".
  const auto setPermissions = [this](const std::string& p, std::uint32_t permissions) {
    makeFile(p.substr(dir_.size() + 1), "x", 0644);
    return ossFileSetPermissions(p.c_str(), permissions);
  };
  const auto createDirectory = [](const std::string& p, std::uint32_t permissions) {
    const OSSDirectoryCreateParam param = {OSS_VERSION_STAMP, p.c_str(), permissions, OSS_DIR_CREATE_SINGLE};
    return ossDirectoryCreate(&param);
  };
  const Case cases[] = {
      {"OSSHFile::open", open, 0, 0600},
      {"OSSHFile::open", open, 0640, 0640},
      {"OSSHFile::open", open, 010000, 0600},  // bits above 07777 alone are no bits
      {"ossFileSetPermissions", setPermissions, 010000, 0600},
      {"ossFileSetPermissions", setPermissions, 0, 0600},
      {"ossFileSetPermissions", setPermissions, 0640, 0640},
      {"ossDirectoryCreate", createDirectory, 0, 0700},
      {"ossDirectoryCreate", createDirectory, 0750, 0750},
      {"ossDirectoryCreate", createDirectory, 010000, 0700},
  };
  // n gives every case its own name, object0 to object8, since the creating calls fail on an
  // existing path.
  int n = 0;
  for (const Case& c : cases) {
    const std::string p = path("object" + std::to_string(n++));
    EXPECT_EQ(c.apply(p, c.given), 0u) << c.call << " " << std::oct << c.given;
    EXPECT_EQ(modeOf(p), c.expected) << c.call << " " << std::oct << c.given;
  }
}

// Superuser case first, then the file's owner dropped to the unprivileged user. In both, the write
// test fails on a read-only file, and the owner may still restore write permission.
TEST_F(Permissions, ReadOnlyFileFailsTheWriteTest) {
  const std::string file = makeFile("f", "x", 0600);
  EXPECT_EQ(PathTest(file, OSS_PATH_TEST_WRITE), 0u);
  ASSERT_EQ(ossFileSetPermissions(file.c_str(), 0400), 0u);
  EXPECT_EQ(PathTest(file, OSS_PATH_TEST_WRITE), ECF_ACCESS_DENIED);
  EXPECT_EQ(PathTest(file, OSS_PATH_TEST_READ), 0u);

  // The owner, without the superuser's privileges, sees the same and cannot write either.
  ASSERT_EQ(ossFileSetOwnership(file.c_str(), kNobody, kNobody), 0u);
  // The lambda runs in a child as the unprivileged user and pushes one code per check; the order
  // of pushes is the order compared below.
  const std::vector<std::uint32_t> codes = RunAsNobody([&](std::vector<std::uint32_t>& out) {
    out.push_back(PathTest(file, OSS_PATH_TEST_WRITE));
    out.push_back(PathTest(file, OSS_PATH_TEST_READ));
    // A refused open is pushed as 1 and a successful one as 0, so the result fits the vector of
    // plain codes.
    out.push_back(::open(file.c_str(), O_WRONLY) < 0 ? 1u : 0u);
    out.push_back(ossFileSetPermissions(file.c_str(), 0600));  // the owner may change it back
    out.push_back(PathTest(file, OSS_PATH_TEST_WRITE));
  });
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{ECF_ACCESS_DENIED, 0u, 1u, 0u, 0u}));
}

// All six refusals must report ECF_ACCESS_DENIED. Existence is still visible, and nothing changes
// on disk.
TEST_F(Permissions, AnotherUsersFilesAreRefusedToAnUnprivilegedProcess) {
  const std::string privateFile = makeFile("private", "secret", 0600);  // the superuser's
  // 0755 lets the unprivileged user enter and list the directory but not add or remove entries in
  // it.
  const std::string closed = makeDir("closed", 0755);
  const std::string inside = makeFile("closed/inside", "x", 0666);
  const std::vector<std::uint32_t> codes = RunAsNobody([&](std::vector<std::uint32_t>& out) {
    out.push_back(PathTest(privateFile, OSS_PATH_TEST_EXISTS));
    out.push_back(PathTest(privateFile, OSS_PATH_TEST_READ));
    out.push_back(PathTest(privateFile, OSS_PATH_TEST_WRITE));  // no read-only bit: the process is refused
    out.push_back(ossFileDelete(inside.c_str()));                // the directory is not writable
    out.push_back(ossFileSetPermissions(privateFile.c_str(), 0644));
    out.push_back(ossFileSetOwnership(privateFile.c_str(), kNobody, kNobody));
    const std::string newDirectory = closed + "/new";
    const OSSDirectoryCreateParam create = {OSS_VERSION_STAMP, newDirectory.c_str(), 0700, OSS_DIR_CREATE_SINGLE};
    out.push_back(ossDirectoryCreate(&create));
  });
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{0u, ECF_ACCESS_DENIED, ECF_ACCESS_DENIED, ECF_ACCESS_DENIED,
                                               ECF_ACCESS_DENIED, ECF_ACCESS_DENIED, ECF_ACCESS_DENIED}));
  // The refused delete left the file, and the refused chmod left the mode as it was.
  EXPECT_TRUE(exists(inside));
  EXPECT_EQ(modeOf(privateFile), 0600u);
}

// A new user and group are both applied. All bits set in one of them leaves that id unchanged
// while the other still changes.
TEST_F(Permissions, OwnershipTakesAUserAndAGroup) {
  const std::string file = makeFile("f");
  ASSERT_EQ(ossFileSetOwnership(file.c_str(), 4321, 8765), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  // All bits set leaves that one as it is.
  ASSERT_EQ(ossFileSetOwnership(file.c_str(), 0xFFFFFFFFu, 42), 0u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 42u);
  EXPECT_EQ(ossFileSetOwnership(path("missing").c_str(), 1, 1), ECF_FILE_DOESNT_EXIST);
  EXPECT_EQ(ossFileSetOwnership(nullptr, 1, 1), ECF_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------------------------

using Directories = FsTest;

// Rows run in order against one tree, so the second "single" row fails only because the first made
// it. Trailing and doubled slashes are accepted in parents mode.
TEST_F(Directories, CreateModesOverTable) {
  makeDir("existing/tree");
  makeFile("existing/file");
  struct Case {
    std::string path;
    std::uint32_t mode;
    std::uint32_t expected;
    std::vector<std::string> thereAfterwards;
  };
  const Case cases[] = {
      {path("single"), OSS_DIR_CREATE_SINGLE, 0, {"single"}},
      {path("single"), OSS_DIR_CREATE_SINGLE, ECF_FILE_EXISTS, {}},
      {path("missing/single"), OSS_DIR_CREATE_SINGLE, ECF_FILE_PATH_DOESNT_EXIST, {}},
      {path("p1/p2/p3"), OSS_DIR_CREATE_PARENTS, 0, {"p1", "p1/p2", "p1/p2/p3"}},
      {path("existing/tree"), OSS_DIR_CREATE_PARENTS, 0, {"existing/tree"}},
      {path("existing/tree/new/"), OSS_DIR_CREATE_PARENTS, 0, {"existing/tree/new"}},
      {path("q1//q2/"), OSS_DIR_CREATE_PARENTS, 0, {"q1", "q1/q2"}},
      {path("existing/file"), OSS_DIR_CREATE_PARENTS, ECF_FILE_NOT_A_DIRECTORY, {}},
      {path("existing/file/below"), OSS_DIR_CREATE_PARENTS, ECF_FILE_NOT_A_DIRECTORY, {}},
      {path("existing/tree"), OSS_DIR_CREATE_SINGLE, ECF_FILE_EXISTS, {}},
      // Any other mode creates every level and fails at the first one that exists: the scratch
      // directory's own parents exist.
      {path("other/level"), 0, ECF_FILE_EXISTS, {}},
  };
  for (const Case& c : cases) {
    // Every row asks for 0700, so the modes played no part in the expected codes.
    const OSSDirectoryCreateParam param = {OSS_VERSION_STAMP, c.path.c_str(), 0700, c.mode};
    EXPECT_EQ(ossDirectoryCreate(&param), c.expected) << c.path << " mode " << c.mode;
    for (const auto& p : c.thereAfterwards) EXPECT_TRUE(std::filesystem::is_directory(path(p))) << p;
  }
  // The mode-0 row failed before making its first new level, so "other" was never created.
  EXPECT_FALSE(exists(path("other")));
}

// The calls run and their codes are saved before the old directory is restored, and they are
// checked after it, so a failing check cannot leave the process in the scratch directory.
TEST_F(Directories, CreateWithOtherModeWalksARelativePathFromItsFirstComponent) {
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(ossDirectorySetCurrent(dir_.c_str()), 0u);
  // Mode 3 behaves like the mode-0 table row. With a relative path the walk starts at r1, which
  // does not exist yet, so the first call creates both levels and the second fails at r1.
  OSSDirectoryCreateParam param = {OSS_VERSION_STAMP, "r1/r2", 0700, 3};
  const std::uint32_t first = ossDirectoryCreate(&param);
  const std::uint32_t again = ossDirectoryCreate(&param);
  ASSERT_EQ(ossDirectorySetCurrent(previous), 0u);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(again, ECF_FILE_EXISTS);
  EXPECT_TRUE(std::filesystem::is_directory(path("r1/r2")));
}

TEST_F(Directories, CreateAppliesThePermissionBits) {
  OSSDirectoryCreateParam param = {OSS_VERSION_STAMP, nullptr, 0750, OSS_DIR_CREATE_SINGLE};
  const std::string single = path("single");
  param.path = single.c_str();
  ASSERT_EQ(ossDirectoryCreate(&param), 0u);
  EXPECT_EQ(modeOf(single), 0750u);
  // Levels on the way keep the owner's write and search bits, or the walk could not go on.
  const std::string deep = path("a/b");
  param = {OSS_VERSION_STAMP, deep.c_str(), 0500, OSS_DIR_CREATE_PARENTS};
  ASSERT_EQ(ossDirectoryCreate(&param), 0u);
  EXPECT_EQ(modeOf(path("a")), 0700u);
  EXPECT_EQ(modeOf(deep), 0500u);
  const std::string defaulted = path("defaulted");
  param = {OSS_VERSION_STAMP, defaulted.c_str(), 0, OSS_DIR_CREATE_SINGLE};
  ASSERT_EQ(ossDirectoryCreate(&param), 0u);
  EXPECT_EQ(modeOf(defaulted), 0700u);
}

// Both calls refuse a null parameter object and the 20040701 stamp. An empty path is invalid in
// parents mode.
TEST_F(Directories, CreateAndDeleteApplyTheVersionRule) {
  EXPECT_EQ(ossDirectoryCreate(nullptr), ECF_INVALID_PARAMETER);
  EXPECT_EQ(ossDirectoryDelete(nullptr), ECF_INVALID_PARAMETER);
  const std::string p = path("v");
  const OSSDirectoryCreateParam create = {20040701u, p.c_str(), 0700, OSS_DIR_CREATE_SINGLE};
  EXPECT_EQ(ossDirectoryCreate(&create), ECF_INVALID_VERSION);
  const OSSDirectoryDeleteParam remove = {20040701u, p.c_str(), 0};
  EXPECT_EQ(ossDirectoryDelete(&remove), ECF_INVALID_VERSION);
  const OSSDirectoryCreateParam empty = {OSS_VERSION_STAMP, "", 0700, OSS_DIR_CREATE_PARENTS};
  EXPECT_EQ(ossDirectoryCreate(&empty), ECF_INVALID_PARAMETER);
}

// The table covers non-recursive and recursive deletes. Symlinks inside the tree are removed as
// links; a symlink given as the top is refused; the tree's files go whatever their mode.
TEST_F(Directories, DeleteEmptyOrWholeTree) {
  const std::string outside = makeDir("outside");
  const std::string outsideFile = makeFile("outside/keep", "kept");
  makeDir("tree/a/b/c");
  makeFile("tree/top");
  makeFile("tree/a/mid", "x", 0400);
  makeFile("tree/a/b/c/deep");
  makeDir("tree/a/locked", 0500);  // the superuser removes it all the same
  // A link inside the tree points outside it. The final checks show that the link went and the
  // outside file stayed.
  ASSERT_EQ(::symlink(outside.c_str(), path("tree/a/link-out").c_str()), 0);
  ASSERT_EQ(::symlink(path("gone").c_str(), path("tree/dangling").c_str()), 0);
  makeDir("empty");
  ASSERT_EQ(::symlink(outside.c_str(), path("dir-link").c_str()), 0);

  struct Case {
    std::string path;
    std::uint32_t options;
    std::uint32_t expected;
  };
  // Order matters: "tree" is first refused as non-empty and only removed by the last row. A
  // missing path with the recursive option gives ECF_FILE_NOT_A_DIRECTORY, not
  // ECF_FILE_DOESNT_EXIST.
  const Case cases[] = {
      {path("tree"), 0, ECF_FILE_DIR_NOT_EMPTY},
      {path("empty"), 0, 0},
      {path("missing"), 0, ECF_FILE_DOESNT_EXIST},
      {outsideFile, OSS_DIR_DELETE_RECURSIVE, ECF_FILE_NOT_A_DIRECTORY},
      {path("dir-link"), OSS_DIR_DELETE_RECURSIVE, ECF_FILE_NOT_A_DIRECTORY},  // never through a link
      {path("missing"), OSS_DIR_DELETE_RECURSIVE, ECF_FILE_NOT_A_DIRECTORY},
      {"NUL", OSS_DIR_DELETE_RECURSIVE, ECF_INVALID_PARAMETER},
      {path("tree"), OSS_DIR_DELETE_RECURSIVE, 0},
  };
  for (const Case& c : cases) {
    const OSSDirectoryDeleteParam param = {OSS_VERSION_STAMP, c.path.c_str(), c.options};
    EXPECT_EQ(ossDirectoryDelete(&param), c.expected) << c.path << " options " << c.options;
  }
  EXPECT_FALSE(exists(path("tree")));
  EXPECT_FALSE(exists(path("empty")));
  EXPECT_EQ(readFile(outsideFile), "kept");  // a link in the tree went, not what it named
  EXPECT_TRUE(exists(path("dir-link")));
}

// Removes the entry `name` of the directory open as `parent`, a whole tree included, walking by
// descriptors so that no path grows past the system's limit.
void RemoveAt(int parent, const char* name) {
  // O_NOFOLLOW makes the open fail for a symlink, and O_DIRECTORY for a file, so both are unlinked
  // as entries and a link is never descended.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    ::unlinkat(parent, name, 0);
    return;
  }
  // fdopendir takes over fd, so the later closedir closes it. The names are collected first, so no
  // entry is removed while readdir is still walking the directory.
  DIR* stream = ::fdopendir(fd);
  std::vector<std::string> children;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) children.emplace_back(entry->d_name);
  }
  // Each child is removed relative to this directory's descriptor. The recursion is as deep as the
  // tree, here 22 levels, and failures are ignored.
  for (const auto& child : children) RemoveAt(::dirfd(stream), child.c_str());
  ::closedir(stream);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Each level adds 201 characters, so 22 levels add 4422, more than the 4096 of PATH_MAX on Linux.
TEST_F(Directories, TreeDeeperThanThePathLimitIsRefusedNotCut) {
  // 22 levels of 200-character names: the deepest paths are longer than PATH_MAX.
  const std::string top = makeDir("deep");
  const std::string level(200, 'L');
  // The levels are built by descriptors, one openat per level, so no call ever takes the over-long
  // path.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0);
    const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(leaf, 0);
  ::close(leaf);

  const OSSDirectoryDeleteParam param = {OSS_VERSION_STAMP, top.c_str(), OSS_DIR_DELETE_RECURSIVE};
  // The whole recursive delete is refused with ECF_FILE_NAME_TOO_LONG.
  EXPECT_EQ(ossDirectoryDelete(&param), ECF_FILE_NAME_TOO_LONG);
  struct stat st {};
  // The leaf is checked through the deepest descriptor, since its full path is too long to use.
  EXPECT_EQ(::fstatat(fd, "leaf", &st, 0), 0);  // nothing was deleted under a cut name
  ::close(fd);
  EXPECT_TRUE(exists(top + "/" + level));

  // Cleanup goes through RemoveAt, because ossDirectoryDelete refuses this tree.
  const int scratch = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  RemoveAt(scratch, "deep");
  ::close(scratch);
  EXPECT_FALSE(exists(top));
}

TEST_F(Directories, TreeDeleteStopsAtTheFirstFailureKeepingWhatItDeleted) {
  // The unprivileged owner of the tree cannot empty a directory that it may not write.
  makeDir("tree/open");
  makeFile("tree/open/gone-afterwards");
  makeDir("tree/shut");
  makeFile("tree/shut/stays");
  // The unprivileged user owns every entry, so only the mode of tree/shut stops it.
  for (const char* p : {"tree", "tree/open", "tree/open/gone-afterwards", "tree/shut", "tree/shut/stays"}) {
    ASSERT_EQ(::chown(path(p).c_str(), kNobody, kNobody), 0) << p;
  }
  ::chmod(path("tree/shut").c_str(), 0500);
  const std::string tree = path("tree");
  const std::vector<std::uint32_t> codes = RunAsNobody([&](std::vector<std::uint32_t>& out) {
    const OSSDirectoryDeleteParam param = {OSS_VERSION_STAMP, tree.c_str(), OSS_DIR_DELETE_RECURSIVE};
    out.push_back(ossDirectoryDelete(&param));
  });
  // One code, ECF_ACCESS_DENIED. The test then checks only what remains: the blocked file and the
  // tree's top.
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{ECF_ACCESS_DENIED}));
  EXPECT_TRUE(exists(path("tree/shut/stays")));
  EXPECT_TRUE(exists(tree));
}

// ossDirectoryCopy reproduces the tree: contents, modes, a relative link and a looping link, both
// copied as links.
TEST_F(Directories, CopyReproducesTheTree) {
  makeDir("src/a/b");
  makeFile("src/top", "top contents", 0640);
  makeFile("src/a/mid", "mid contents", 0400);
  makeFile("src/a/b/deep", std::string(70000, 'd'));
  makeDir("src/empty", 0711);
  makeDir("src/readonly-dir", 0555);
  ASSERT_EQ(::symlink("../top", path("src/a/relative-link").c_str()), 0);
  ASSERT_EQ(::symlink(path("src").c_str(), path("src/a/b/loop").c_str()), 0);  // would never end if followed
  ::chmod(path("src").c_str(), 0750);

  ASSERT_EQ(ossDirectoryCopy(path("src").c_str(), path("dst").c_str()), 0u);

  const std::map<std::string, std::string> source = describeTree(path("src"));
  const std::map<std::string, std::string> copy = describeTree(path("dst"));
  EXPECT_EQ(copy, source);
  EXPECT_EQ(modeOf(path("dst")), 0750u);
  // Nine entries: a, a/b, top, a/mid, a/b/deep, empty, readonly-dir, a/relative-link and a/b/loop.
  // This holds if describeTree leaves out the root, and it guards against both maps being empty.
  EXPECT_EQ(source.size(), 9u);
}

TEST_F(Directories, CopyRefusalsAndRollBack) {
  makeDir("src/sub");
  makeFile("src/sub/file");
  makeFile("plain");
  makeDir("taken");
  struct Case {
    std::string source;
    std::string target;
    std::uint32_t expected;
  };
  // Refused targets are the source itself, an existing directory or file, and any place inside the
  // source, including one spelled with "/./". A missing source gives ECF_FILE_NOT_A_DIRECTORY.
  const Case cases[] = {
      {path("src"), path("src"), ECF_INVALID_PARAMETER},
      {path("src"), path("taken"), ECF_INVALID_PARAMETER},
      {path("src"), path("plain"), ECF_INVALID_PARAMETER},
      {path("src"), path("src/sub/inside"), ECF_INVALID_PARAMETER},  // into itself
      {path("src"), dir_ + "/./src/inside", ECF_INVALID_PARAMETER},
      {path("plain"), path("t1"), ECF_FILE_NOT_A_DIRECTORY},
      {path("missing"), path("t2"), ECF_FILE_NOT_A_DIRECTORY},
      {path("src"), path("no-parent/t3"), ECF_FILE_PATH_DOESNT_EXIST},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ossDirectoryCopy(c.source.c_str(), c.target.c_str()), c.expected) << c.source << " -> " << c.target;
  }
  EXPECT_FALSE(exists(path("src/sub/inside")));
  EXPECT_FALSE(exists(path("t1")));

  // A child that cannot be copied (a pipe) stops the copy, and the half-made target goes again.
  ASSERT_EQ(::mkfifo(path("src/sub/pipe").c_str(), 0600), 0);
  // The fifo makes the copy fail with ECF_INVALID_PARAMETER. The partly made "half" tree must then
  // be removed again.
  EXPECT_EQ(ossDirectoryCopy(path("src").c_str(), path("half").c_str()), ECF_INVALID_PARAMETER);
  EXPECT_FALSE(exists(path("half")));
  EXPECT_EQ(ossDirectoryCopy(nullptr, path("x").c_str()), ECF_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// Trace points
// ---------------------------------------------------------------------------------------------

using Tracing = FsTest;

// Trace points are gathered only for the two function ids given. A successful call gives an entry
// and an exit; a failing call gives entry, error and exit, with the exit carrying the returned
// code.
TEST_F(Tracing, EntryAndExitFrameEachCallAndAnErrorPointMarksTheFailure) {
  tarn::test::PointCollector points({ECF_FN_ossFileDelete, ECF_FN_ossDirectoryCreate});
  tarn::test::TraceBlock block;
  block.options().flags = GTRACE_FLAG_CALLBACK;
  // The callback flag is set before start, so each point goes to PointCollector::callback.
  ASSERT_EQ(block.start(&tarn::test::PointCollector::callback), 0u);
  const std::string file = makeFile("f");
  EXPECT_EQ(ossFileDelete(file.c_str()), 0u);
  EXPECT_EQ(ossDirectoryCreate(nullptr), ECF_INVALID_PARAMETER);
  // Tracing stops before the comparison, so no later call can add points to the collected list.
  gtraceDisable();
  const std::vector<tarn::test::SeenPoint> expected = {
      {GTRACE_REC_ENTRY, ECF_FN_ossFileDelete, 0, 0},
      {GTRACE_REC_EXIT, ECF_FN_ossFileDelete, 0, 0},
      {GTRACE_REC_ENTRY, ECF_FN_ossDirectoryCreate, 0, 0},
      {GTRACE_REC_ERROR, ECF_FN_ossDirectoryCreate, 1111, 0},  // the null parameter object's probe
      {GTRACE_REC_EXIT, ECF_FN_ossDirectoryCreate, 0, ECF_INVALID_PARAMETER},
  };
  EXPECT_EQ(points.points(), expected);
}

// The successful replace yields only entry and exit. Each of the three failures yields entry,
// data, error and exit, with the exit carrying the code returned.
TEST_F(Tracing, TheFileReplacingOperationsFrameEachCallAndMarkTheirFailures) {
  tarn::test::PointCollector points(
      {ECF_FN_ossFileLink, ECF_FN_ossFileRenameReplace, ECF_FN_ossDirectorySync, ECF_FN_ossFileIsAtPath});
  tarn::test::TraceBlock block;
  block.options().flags = GTRACE_FLAG_CALLBACK;
  ASSERT_EQ(block.start(&tarn::test::PointCollector::callback), 0u);
  const std::string file = makeFile("f");
  EXPECT_EQ(ossFileLink(path("missing").c_str(), path("l").c_str()), ECF_FILE_DOESNT_EXIST);
  EXPECT_EQ(ossFileRenameReplace(file.c_str(), path("g").c_str()), 0u);
  EXPECT_EQ(ossDirectorySync(path("missing").c_str()), ECF_FILE_DOESNT_EXIST);
  bool at = false;
  // A descriptor of -1 gives ECF_INVALID_PARAMETER, and its failure is still recorded as data and
  // error points.
  EXPECT_EQ(ossFileIsAtPath(-1, path("g").c_str(), &at), ECF_INVALID_PARAMETER);
  gtraceDisable();
  const std::vector<tarn::test::SeenPoint> expected = {
      {GTRACE_REC_ENTRY, ECF_FN_ossFileLink, 0, 0},
      {GTRACE_REC_DATA, ECF_FN_ossFileLink, 20, 0},  // the system error handler's record of the failure
      {GTRACE_REC_ERROR, ECF_FN_ossFileLink, 20, 0},
      {GTRACE_REC_EXIT, ECF_FN_ossFileLink, 0, ECF_FILE_DOESNT_EXIST},
      {GTRACE_REC_ENTRY, ECF_FN_ossFileRenameReplace, 0, 0},
      {GTRACE_REC_EXIT, ECF_FN_ossFileRenameReplace, 0, 0},
      {GTRACE_REC_ENTRY, ECF_FN_ossDirectorySync, 0, 0},
      {GTRACE_REC_DATA, ECF_FN_ossDirectorySync, 20, 0},  // the system error handler's record of the failure
      {GTRACE_REC_ERROR, ECF_FN_ossDirectorySync, 20, 0},
      {GTRACE_REC_EXIT, ECF_FN_ossDirectorySync, 0, ECF_FILE_DOESNT_EXIST},
      {GTRACE_REC_ENTRY, ECF_FN_ossFileIsAtPath, 0, 0},
      {GTRACE_REC_DATA, ECF_FN_ossFileIsAtPath, 20, 0},  // the system error handler's record of the failure
      {GTRACE_REC_ERROR, ECF_FN_ossFileIsAtPath, 20, 0},
      {GTRACE_REC_EXIT, ECF_FN_ossFileIsAtPath, 0, ECF_INVALID_PARAMETER},
  };
  EXPECT_EQ(points.points(), expected);
}

// ---------------------------------------------------------------------------------------------
// Current directory, drive map
// ---------------------------------------------------------------------------------------------

using CurrentDirectory = FsTest;

// Every call runs before the old directory is restored, and the checks come after it, so a failing
// expectation cannot leave the process elsewhere.
TEST_F(CurrentDirectory, GetAndSet) {
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  const std::string target = makeDir("here");
  char resolved[PATH_MAX];
  // Resolving the path makes the expected length match what the current directory reports, even if
  // dir_ goes through a link.
  ASSERT_NE(::realpath(target.c_str(), resolved), nullptr);
  const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(resolved));

  ASSERT_EQ(ossDirectorySetCurrent(target.c_str()), 0u);
  std::vector<char> buffer(PATH_MAX, 'z');
  std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
  // On success the size is set to the length without the NUL. A size of length + 1 is exactly
  // enough.
  const std::uint32_t whole = ossDirectoryGetCurrent(buffer.data(), &size);
  std::uint32_t exactSize = length + 1;
  const std::uint32_t exact = ossDirectoryGetCurrent(buffer.data(), &exactSize);
  std::uint32_t shortSize = length;
  // The buffer is refilled with 'z' so the untouched check can see whether the refused call wrote
  // anything.
  buffer.assign(PATH_MAX, 'z');
  // A size equal to the length leaves no room for the NUL. The call fails, reports length + 1 as
  // the size needed, and writes nothing.
  const std::uint32_t tooShort = ossDirectoryGetCurrent(buffer.data(), &shortSize);
  const char untouched = buffer[0];
  const std::uint32_t missing = ossDirectorySetCurrent(path("missing").c_str());
  const std::uint32_t notDirectory = ossDirectorySetCurrent(makeFile("file").c_str());
  ASSERT_EQ(ossDirectorySetCurrent(previous), 0u);

  EXPECT_EQ(whole, 0u);
  EXPECT_EQ(size, length);
  EXPECT_EQ(exact, 0u);
  EXPECT_EQ(exactSize, length);
  EXPECT_EQ(tooShort, ECF_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortSize, length + 1);  // the size needed, with the NUL
  EXPECT_EQ(untouched, 'z');
  EXPECT_EQ(missing, ECF_FILE_DOESNT_EXIST);
  EXPECT_EQ(notDirectory, ECF_FILE_NOT_A_DIRECTORY);
  EXPECT_EQ(ossDirectoryGetCurrent(nullptr, &size), ECF_INVALID_PARAMETER);
  EXPECT_EQ(ossDirectoryGetCurrent(buffer.data(), nullptr), ECF_INVALID_PARAMETER);
}

// Linux has no drive letters. The call fails with ECF_FILE_CANNOT_RETRIEVE_DRIVE_MAP, sets the map
// to 0, and writes one log record.
TEST_F(CurrentDirectory, DriveMapIsEmptyOnLinux) {
  // Every bit is set first, so reading 0 afterwards proves the failing call cleared the map.
  std::uint32_t map = 0xFFFFFFFFu;
  clearLog();
  EXPECT_EQ(ossGetLogicalDriveMap(&map), ECF_FILE_CANNOT_RETRIEVE_DRIVE_MAP);
  EXPECT_EQ(map, 0u);
  EXPECT_EQ(logCountFor(ECF_FN_ossGetLogicalDriveMap), 1u);
  EXPECT_EQ(ossGetLogicalDriveMap(nullptr), ECF_INVALID_PARAMETER);
}

}  // namespace
