// The registry file engine: features, companion names, the lock file, the commit and its
// leftovers, scans and positions, the checksum header.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <thread>

#include "genreg_test_util.h"
#include "osse/diag/log.h"

using namespace genregtest;

namespace {

TEST(GenRegFeatures, SetAndUnsetFollowTheirRules) {
  struct Case {
    const char* what;
    u32 initial;
    bool set;  // setFeature, else unsetFeature
    u32 feature;
    u32 rc;
    u32 after;
  } cases[] = {
      {"set 0 is refused", 0, true, 0, ECF_GENREG_INVALID_FEATURE, 0},
      {"set 257 is refused", 0, true, 257, ECF_GENREG_INVALID_FEATURE, 0},
      {"set 256 is the checksum", 0, true, 256, 0, 256},
      {"a value of several bits sets them all", 0, true, 3, 0, 3},
      {"unset of a feature not set changes nothing", 1, false, 2, ECF_GENREG_FEATURE_NOT_SET, 1},
      {"unset 0 is refused", 1, false, 0, ECF_GENREG_INVALID_FEATURE, 1},
      {"unset of partly set bits clears those", 5, false, 6, 0, 1},
  };
  for (const Case& c : cases) {
    GenRegBase b;
    b.features = c.initial;
    u32 rc = c.set ? b.setFeature(c.feature) : b.unsetFeature(c.feature);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(b.features, c.after) << c.what;
  }
  GenRegBase b;
  b.features = 4;
  EXPECT_TRUE(b.isFeatureSet(6));
  EXPECT_FALSE(b.isFeatureSet(8));
}

TEST(GenRegNames, CompanionNamesFollowTheRegistryPath) {
  struct Case {
    const char* path;
    const char* tmp;
    const char* cor;
    const char* lock;
    const char* bkp;
  } cases[] = {
      {"/data/global.reg", "/data/global.reg.tmp", "/data/global.reg.cor", "/data/.global.reg.lock",
       "/data/.global.reg.bkp"},
      {"global.reg", "global.reg.tmp", "global.reg.cor", ".global.reg.lock", ".global.reg.bkp"},
      {"./global.reg", "./global.reg.tmp", "./global.reg.cor", ".global.reg.lock", ".global.reg.bkp"},
      {"a/b/x", "a/b/x.tmp", "a/b/x.cor", "a/b/.x.lock", "a/b/.x.bkp"},
      {"/x", "/x.tmp", "/x.cor", "/.x.lock", "/.x.bkp"},
  };
  for (const Case& c : cases) {
    GenRegFile f;
    ASSERT_EQ(f.SetPaths(c.path), 0u) << c.path;
    EXPECT_STREQ(f.path, c.path);
    EXPECT_STREQ(f.tmpPath, c.tmp);
    EXPECT_STREQ(f.corruptTmpPath, c.cor);
    EXPECT_STREQ(f.lockPath, c.lock);
    EXPECT_STREQ(f.backupPath, c.bkp);
    EXPECT_TRUE(f.state & GENREG_STATE_PATHS_SET);
  }
}

TEST(GenRegNames, PathWhoseCompanionsWouldNotFitIsRefused) {
  // 255 characters fit the path itself, but not path + ".tmp".
  std::string longest(255, 'a');
  GenRegFile f;
  EXPECT_EQ(f.SetPaths(longest.c_str()), ECF_GENREG_ARGUMENT_TOO_LARGE);
  EXPECT_FALSE(f.state & GENREG_STATE_PATHS_SET);
  EXPECT_EQ(f.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT), ECF_GENREG_ERROR_PATH_NOT_SET);
  std::string fits(254, 'a');  // ".aaa...lock" = 1 + 254 + 5 = 260 characters: one too many
  EXPECT_EQ(f.SetPaths(fits.c_str()), ECF_GENREG_ARGUMENT_TOO_LARGE);
  std::string ok(253, 'a');
  EXPECT_EQ(f.SetPaths(ok.c_str()), 0u);
}

class GenRegLockTest : public TempDirTest {};

TEST_F(GenRegLockTest, LockRulesAndCodes) {
  TestReg reg(file("r.reg"));
  EXPECT_EQ(reg.Lock(GENREG_LOCK_WAIT), ECF_GENREG_BAD_ARGUMENT);
  EXPECT_EQ(reg.Lock(GENREG_LOCK_EXCLUSIVE), ECF_GENREG_BAD_ARGUMENT);
  ASSERT_EQ(reg.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT), 0u);
  EXPECT_TRUE(exists(reg.lockPath));
  EXPECT_EQ(reg.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT), ECF_GENREG_ALREADY_LOCKED);

  // A second object (same process) is excluded: the lock belongs to the open file.
  TestReg other(file("r.reg"));
  EXPECT_EQ(other.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_NOWAIT), ECF_GENREG_IS_LOCKED_BY_SOMEONE_ELSE);
  EXPECT_FALSE(other.state & GENREG_STATE_LOCKED);

  ASSERT_EQ(reg.UnLock(), 0u);
  EXPECT_FALSE(exists(reg.lockPath)) << "the lock file lives only while held";
  EXPECT_EQ(other.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_NOWAIT), 0u);
  EXPECT_EQ(other.UnLock(), 0u);

  TestReg unnamed("");
  EXPECT_EQ(unnamed.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT), ECF_GENREG_ERROR_PATH_NOT_SET);
}

TEST_F(GenRegLockTest, UnLockLeavesAnotherHoldersLockFile) {
  // Another holder's lock file is replaced under our feet: our Lock must end up holding the file
  // at the lock path, never a nameless one.
  TestReg a(file("r.reg")), b(file("r.reg"));
  ASSERT_EQ(a.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT), 0u);
  ::unlink(a.lockPath);
  ASSERT_EQ(b.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_NOWAIT), 0u) << "a fresh lock file at the path";
  EXPECT_EQ(a.UnLock(), 0u) << "a's file has no name any more: nothing to delete";
  EXPECT_TRUE(exists(b.lockPath)) << "a must not remove the lock file b holds";
  TestReg c(file("r.reg"));
  EXPECT_EQ(c.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_NOWAIT), ECF_GENREG_IS_LOCKED_BY_SOMEONE_ELSE);
  EXPECT_EQ(b.UnLock(), 0u);
}

// Descriptors of this process open on `path` (as /proc/self/fd shows them).
int openCount(const std::string& path) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == path) ++n;
  }
  return n;
}

TEST_F(GenRegLockTest, WaiterOnAnUnlinkedLockFileLocksTheNewOne) {
  // B waits on the lock file A holds. A's UnLock removes the file before releasing it, so B gets
  // the lock of a file without a name; it must notice and lock the file at the lock path, or C,
  // creating a fresh lock file, would hold the lock at the same time.
  TestReg a(file("r.reg")), b(file("r.reg")), c(file("r.reg"));
  ASSERT_EQ(a.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT), 0u);
  const std::string lockPath = a.lockPath;
  u32 bResult = 1;
  std::thread waiter([&] { bResult = b.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT); });
  while (openCount(lockPath) < 2) std::this_thread::yield();  // B holds the old file open
  ASSERT_EQ(a.UnLock(), 0u);
  waiter.join();
  ASSERT_EQ(bResult, 0u);
  EXPECT_TRUE(exists(lockPath)) << "B holds the file at the lock path";
  EXPECT_EQ(c.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_NOWAIT), ECF_GENREG_IS_LOCKED_BY_SOMEONE_ELSE);
  EXPECT_EQ(b.UnLock(), 0u);
  EXPECT_EQ(c.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_NOWAIT), 0u);
  EXPECT_EQ(c.UnLock(), 0u);
}

TEST_F(GenRegLockTest, AddCreatesTheDirectoriesGetAndUpdatesDoNot) {
  std::string path = file("x/y/z/r.reg");
  TestReg reg(path);
  TRec r = rec("k", "v"), out;
  EXPECT_EQ(reg.Get(1, &r, &out), ECF_GENREG_REGISTRY_DOESNT_EXIST);
  EXPECT_EQ(reg.Change(1, &r, &r), ECF_GENREG_FAILED_TO_LOCK_REGISTRY) << "no directory for the lock file";
  EXPECT_EQ(reg.Delete(1, &r), ECF_GENREG_FAILED_TO_LOCK_REGISTRY);
  EXPECT_FALSE(exists(file("x")));
  TestReg here(file("r.reg"));
  EXPECT_EQ(here.Change(1, &r, &r), ECF_GENREG_FAILED_TO_OPEN_REGISTRY);
  EXPECT_EQ(here.Delete(1, &r), ECF_GENREG_FAILED_TO_OPEN_REGISTRY);
  EXPECT_FALSE(exists(file("r.reg")));
  EXPECT_FALSE(exists(here.lockPath));
  EXPECT_EQ(reg.Add(1, &r), 0u);
  EXPECT_EQ(readFile(path), fileOf({r}));
}

TEST_F(GenRegLockTest, StaleTemporaryFileBecomesTheCorFile) {
  std::string path = file("r.reg");
  TestReg reg(path);
  TRec a = rec("a", "1");
  ASSERT_EQ(reg.Add(1, &a), 0u);
  writeFile(path + ".tmp", {1, 2, 3});
  writeFile(path + ".cor", {9});
  TRec b = rec("b", "2");
  ASSERT_EQ(reg.Add(1, &b), 0u);
  EXPECT_EQ(readFile(path + ".cor"), (std::vector<unsigned char>{1, 2, 3})) << "the older .cor is replaced";
  EXPECT_FALSE(exists(path + ".tmp"));
  EXPECT_FALSE(exists(reg.backupPath));
  EXPECT_EQ(readFile(path), fileOf({a, b}));
}

// Layouts a commit cut off can leave, and what the next actions make of them. The engine's own
// commit keeps the registry's name at every instant, so a backup beside the registry is left
// over; without the registry, the backup is the newest state only when the temporary file of
// the cut commit is still there (a commit that moved the registry aside was cut between its two
// renames); otherwise the registry was removed after the cut, and the backup is older than that.
struct BackupLayout {
  const char* what;
  bool registry;          // r.reg holds {a}
  bool backupIsLink;      // .r.reg.bkp is a second name of r.reg (else its own file)
  bool backup;            // .r.reg.bkp exists, holding {x} unless it is a link
  bool temporary;         // r.reg.tmp holds {t}
  u32 getA;               // Get of key a
  u32 deleteMissing;      // Delete of a key nobody has (an update that commits nothing)
  std::vector<std::string> after;  // the registry after Add of b
};

class GenRegBackupTest : public TempDirTest, public ::testing::WithParamInterface<BackupLayout> {};

TEST_P(GenRegBackupTest, LeftoverBackupIsSettledUnderTheLock) {
  const BackupLayout& c = GetParam();
  std::string path = file("r.reg");
  TestReg reg(path);
  if (c.registry) writeFile(path, fileOf({rec("a", "1")}));
  if (c.backupIsLink) {
    ASSERT_EQ(::link(path.c_str(), reg.backupPath), 0);
  } else if (c.backup) {
    writeFile(reg.backupPath, fileOf({rec("x", "9")}));
  }
  if (c.temporary) writeFile(reg.tmpPath, fileOf({rec("t", "0")}));

  TRec a = rec("a", ""), nobody = rec("nobody", ""), b = rec("b", "2"), out;
  EXPECT_EQ(reg.Get(1, &a, &out), c.getA) << c.what;
  EXPECT_EQ(reg.Delete(1, &nobody), c.deleteMissing) << c.what;
  EXPECT_FALSE(exists(reg.backupPath)) << c.what << ": gone after an update that committed nothing";
  ASSERT_EQ(reg.Add(1, &b), 0u) << c.what;
  u32 rc = 0;
  EXPECT_EQ(keysOf(reg, &rc), c.after) << c.what;
  EXPECT_EQ(rc, ECF_GENREG_EOF);
  EXPECT_FALSE(exists(reg.backupPath)) << c.what;
  EXPECT_FALSE(exists(reg.tmpPath)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GenRegBackupTest,
    ::testing::Values(
        BackupLayout{"stale backup beside the registry", true, false, true, false, 0,
                     ECF_GENREG_NO_MATCHING_RECORD_FOUND, {"a=1", "b=2"}},
        BackupLayout{"backup that is a second name of the registry", true, true, true, false, 0,
                     ECF_GENREG_NO_MATCHING_RECORD_FOUND, {"a=1", "b=2"}},
        BackupLayout{"backup and temporary file beside the registry", true, false, true, true, 0,
                     ECF_GENREG_NO_MATCHING_RECORD_FOUND, {"a=1", "b=2"}},
        BackupLayout{"registry removed after a cut commit", false, false, true, false,
                     ECF_GENREG_REGISTRY_DOESNT_EXIST, ECF_GENREG_FAILED_TO_OPEN_REGISTRY, {"b=2"}},
        BackupLayout{"registry only under its backup name, the commit cut between its renames", false, false, true,
                     true, ECF_GENREG_NO_MATCHING_RECORD_FOUND, ECF_GENREG_NO_MATCHING_RECORD_FOUND, {"x=9", "b=2"}}),
    [](const ::testing::TestParamInfo<BackupLayout>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(GenRegLockTest, TemporaryFileTakesTheRegistryPermissions) {
  std::string path = file("r.reg");
  TestReg reg(path);
  TRec a = rec("a", "1"), b = rec("b", "2");
  ASSERT_EQ(reg.Add(1, &a), 0u);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(reg.Add(1, &b), 0u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

class GenRegScanTest : public TempDirTest {};

TEST_F(GenRegScanTest, ScanOfAMissingFileCreatesItEmpty) {
  TestReg reg(file("r.reg"));
  TRec p = rec("", ""), out = rec("junk", "junk");
  ASSERT_EQ(reg.OpenScan(), 0u);
  EXPECT_TRUE(exists(file("r.reg")));
  EXPECT_EQ(reg.GetNext(0, &p, &out), ECF_GENREG_EOF);
  EXPECT_EQ(out.key[0], 0) << "zero-filled";
  EXPECT_EQ(reg.CloseScan(), 0u);
  EXPECT_EQ(reg.CloseScan(), 0u) << "closing a closed scan";
}

TEST_F(GenRegScanTest, ScanOrderEofRewindAndPositions) {
  writeFile(file("r.reg"), fileOf({rec("a", "1"), rec("b", "2"), rec("c", "3")}));
  TestReg reg(file("r.reg"));
  TRec p = rec("", ""), out;
  i64 pos = 0;
  EXPECT_EQ(reg.Rewind(), ECF_GENREG_REGISTRY_NOT_OPEN_IN_SCAN_MODE);
  EXPECT_EQ(reg.getRegFilePosition(&pos), ECF_GENREG_REGISTRY_NOT_OPEN_IN_SCAN_MODE);
  EXPECT_EQ(reg.setRegFilePosition(&pos), ECF_GENREG_REGISTRY_NOT_OPEN_IN_SCAN_MODE);
  EXPECT_EQ(reg.GetNext(0, &p, &out), ECF_GENREG_REGISTRY_NOT_OPEN_IN_SCAN_MODE);
  ASSERT_EQ(reg.OpenScan(), 0u);
  EXPECT_EQ(reg.getRegFilePosition(nullptr), ECF_INVALID_PARAMETER);
  ASSERT_EQ(reg.GetNext(0, &p, &out), 0u);
  EXPECT_STREQ(out.key, "a");
  ASSERT_EQ(reg.getRegFilePosition(&pos), 0u);
  ASSERT_EQ(reg.GetNext(0, &p, &out), 0u);
  EXPECT_STREQ(out.key, "b");
  ASSERT_EQ(reg.GetNext(0, &p, &out), 0u);
  EXPECT_EQ(reg.GetNext(0, &p, &out), ECF_GENREG_EOF);
  EXPECT_EQ(reg.GetNext(0, &p, &out), ECF_GENREG_EOF) << "end of scan sticks";
  TRec a = rec("z", "9");
  EXPECT_EQ(reg.Add(1, &a), ECF_GENREG_REGISTRY_CURRENTLY_OPEN_IN_SCAN_MODE) << "no update while a scan is open";
  EXPECT_EQ(reg.Change(1, &a, &a), ECF_GENREG_REGISTRY_CURRENTLY_OPEN_IN_SCAN_MODE);
  EXPECT_EQ(reg.Delete(1, &a), ECF_GENREG_REGISTRY_CURRENTLY_OPEN_IN_SCAN_MODE);
  EXPECT_FALSE(exists(reg.lockPath));
  EXPECT_EQ(reg.OpenReg(GENREG_ACTION_READ), ECF_GENREG_REGISTRY_CURRENTLY_OPEN_IN_SCAN_MODE);
  ASSERT_EQ(reg.setRegFilePosition(&pos), 0u);
  EXPECT_EQ(reg.GetNext(0, &p, &out), ECF_GENREG_EOF) << "a position does not clear the end";
  ASSERT_EQ(reg.Rewind(), 0u);
  ASSERT_EQ(reg.setRegFilePosition(&pos), 0u);
  ASSERT_EQ(reg.GetNext(0, &p, &out), 0u);
  EXPECT_STREQ(out.key, "b");
  // Filtered scan.
  TRec want = rec("c", "");
  ASSERT_EQ(reg.Rewind(), 0u);
  ASSERT_EQ(reg.GetNext(1, &want, &out), 0u);
  EXPECT_STREQ(out.key, "c");
  EXPECT_EQ(reg.CloseScan(), 0u);
  EXPECT_EQ(reg.Add(1, &a), 0u) << "usable again after the scan";
}

TEST_F(GenRegScanTest, GetInsideAScan) {
  writeFile(file("r.reg"), fileOf({rec("a", "1"), rec("b", "2")}));
  TestReg reg(file("r.reg"));
  TRec p = rec("", ""), want = rec("a", ""), out;
  ASSERT_EQ(reg.OpenScan(), 0u);
  ASSERT_EQ(reg.GetNext(0, &p, &out), 0u);
  ASSERT_EQ(reg.GetNext(0, &p, &out), 0u);
  EXPECT_EQ(reg.Get(1, &want, &out), ECF_GENREG_FAILED_TO_OPEN_REGISTRY) << "without keeping the position";
  reg.features |= GENREG_FEATURE_KEEP_SCAN_POSITION;
  ASSERT_EQ(reg.Get(1, &want, &out), 0u);
  EXPECT_STREQ(out.val, "1");
  EXPECT_EQ(reg.GetNext(0, &p, &out), ECF_GENREG_EOF) << "the scan is where it was";
  EXPECT_EQ(reg.GetNext(0, &p, &out), ECF_GENREG_EOF);
  reg.CloseScan();
}

TEST(GenRegChecksum, XorOfLittleEndianWordsThenTheRemainingBytes) {
  struct Case {
    std::vector<unsigned char> data;
    std::int32_t sum;
  } cases[] = {
      {{}, 0},
      {{1, 0, 0, 0, 2}, 3},
      {{0x78, 0x56, 0x34, 0x12}, 0x12345678},
      {{0xff, 0xff, 0xff, 0xff, 0x01, 0x02}, static_cast<std::int32_t>(0xffffffffu ^ 1u ^ 2u)},
      {{1, 2, 3, 4, 1, 2, 3, 4}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GenRegFile::Checksum(c.data.data(), c.data.size()), c.sum);
}

class GenRegChecksumFileTest : public TempDirTest {};

TEST_F(GenRegChecksumFileTest, RecordsFollowTheHeaderAndADamagedFileIsRefused) {
  std::string path = file("r.reg");
  TestReg reg(path, GENREG_FEATURE_CHECKSUM);
  TRec a = rec("a", "1"), b = rec("b", "2"), out;
  ASSERT_EQ(reg.Add(1, &a), 0u);
  ASSERT_EQ(reg.Add(1, &b), 0u);
  std::vector<unsigned char> bytes = readFile(path);
  std::vector<unsigned char> records = fileOf({a, b});
  ASSERT_EQ(bytes.size(), 32 + records.size());
  EXPECT_TRUE(std::equal(records.begin(), records.end(), bytes.begin() + 32));
  char header[32] = {};
  std::snprintf(header, sizeof header, "%d", GenRegFile::Checksum(records.data(), records.size()));
  EXPECT_EQ(std::memcmp(header, bytes.data(), 32), 0);

  // A fresh object reads it past the header.
  TestReg again(path, GENREG_FEATURE_CHECKSUM);
  ASSERT_EQ(again.Get(1, &b, &out), 0u);
  EXPECT_STREQ(out.val, "2");
  EXPECT_EQ(keysOf(again), (std::vector<std::string>{"a=1", "b=2"}));
  TRec b3 = rec("b", "3");
  ASSERT_EQ(again.Change(1, &b, &b3), 0u);
  ASSERT_EQ(again.Delete(1, &a), 0u);
  EXPECT_EQ(keysOf(again), (std::vector<std::string>{"b=3"}));

  // With the feature on and verification too.
  again.features |= GENREG_FEATURE_VERIFY;
  ASSERT_EQ(again.Add(1, &a), 0u);
  EXPECT_EQ(keysOf(again), (std::vector<std::string>{"b=3", "a=1"}));

  // One flipped byte in the data is caught.
  bytes = readFile(path);
  bytes.back() ^= 0x40;
  writeFile(path, bytes);
  EXPECT_EQ(again.Get(1, &a, &out), ECF_GENREG_FAILED_TO_OPEN_REGISTRY);
  EXPECT_EQ(again.Add(1, &b), ECF_GENREG_FAILED_TO_OPEN_REGISTRY);
  EXPECT_EQ(readFile(path), bytes) << "a damaged registry is left as it is";

  // Deleting every record leaves an empty file, no header.
  writeFile(path, {});
  ASSERT_EQ(again.Add(1, &a), 0u);
  ASSERT_EQ(again.Delete(1, &a), 0u);
  EXPECT_TRUE(readFile(path).empty());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A registry reached through symbolic links, and a registry file with a second name.

struct LinkLayout {
  const char* what;
  const char* link;    // the name the second object is given, in the test directory
  const char* target;  // what the link holds; "@" for the real file's absolute path, and a
                       // further link "other/first" in between when `chain`
  bool chain;
  bool dangling;       // the registry file does not exist yet: the first Add makes it
};

class GenRegSymlinkTest : public TempDirTest, public ::testing::WithParamInterface<LinkLayout> {};

TEST_P(GenRegSymlinkTest, EveryNameSharesOneFileAndOneLock) {
  const LinkLayout& c = GetParam();
  fs::create_directories(file("real"));
  fs::create_directories(file("other"));
  const std::string real = file("real/r.reg");
  const std::string target = std::string(c.target) == "@" ? real : c.target;
  if (c.chain) {
    fs::create_symlink(target, file("other/first"));
    fs::create_symlink(file("other/first"), file(c.link));
  } else {
    fs::create_symlink(target, file(c.link));
  }
  if (!c.dangling) writeFile(real, {});
  TestReg byReal(real), byLink(file(c.link));
  ASSERT_TRUE(byLink.state & GENREG_STATE_PATHS_SET) << c.what;
  EXPECT_EQ(fs::weakly_canonical(byLink.path), fs::weakly_canonical(real)) << c.what;
  EXPECT_EQ(fs::weakly_canonical(byLink.lockPath), fs::weakly_canonical(byReal.lockPath)) << c.what;

  // The lock is one lock, whichever name took it.
  ASSERT_EQ(byLink.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT), 0u) << c.what;
  EXPECT_EQ(byReal.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_NOWAIT), ECF_GENREG_IS_LOCKED_BY_SOMEONE_ELSE) << c.what;
  ASSERT_EQ(byLink.UnLock(), 0u);

  // Updates through either name reach the one file, and the link stays a link.
  TRec a = rec("a", "1"), b = rec("b", "2"), a2 = rec("a", "3");
  ASSERT_EQ(byLink.Add(1, &a), 0u) << c.what;
  ASSERT_EQ(byReal.Add(1, &b), 0u) << c.what;
  ASSERT_EQ(byLink.Change(1, &a, &a2), 0u) << c.what;
  EXPECT_TRUE(fs::is_symlink(file(c.link))) << c.what << ": a commit never replaces the link";
  EXPECT_EQ(readFile(real), fileOf({a2, b})) << c.what;
  EXPECT_EQ(keysOf(byLink), (std::vector<std::string>{"a=3", "b=2"})) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Links, GenRegSymlinkTest,
    ::testing::Values(LinkLayout{"relative", "other/link.reg", "../real/r.reg", false, false},
                      LinkLayout{"absolute", "other/link.reg", "@", false, false},
                      LinkLayout{"same_directory", "real/link.reg", "r.reg", false, false},
                      LinkLayout{"chain", "link.reg", "../real/r.reg", true, false},
                      LinkLayout{"dangling", "other/link.reg", "../real/r.reg", false, true}),
    [](const ::testing::TestParamInfo<LinkLayout>& info) { return std::string(info.param.what); });

TEST_F(GenRegLockTest, LinksInALoopAreRefusedWhenTheNamesAreSet) {
  fs::create_symlink(file("b.reg"), file("a.reg"));
  fs::create_symlink(file("a.reg"), file("b.reg"));
  TestReg reg(file("a.reg"));
  EXPECT_EQ(reg.SetPaths(file("a.reg").c_str()), ECF_GENREG_FAILED_TO_DETERMINE_BASENAME);
  EXPECT_FALSE(reg.state & GENREG_STATE_PATHS_SET);
}

TEST_F(GenRegLockTest, RegistryWithASecondNameRefusesUpdatesThatWouldPartThem) {
  const std::string path = file("r.reg"), second = file("second.reg");
  const std::vector<unsigned char> before = fileOf({rec("a", "1")});
  struct Case {
    const char* what;
    u32 features;
    u32 (*action)(TestReg&);
    u32 rc;
    std::vector<std::string> after;  // both names
  } cases[] = {
      {"change", 0, [](TestReg& r) { TRec a = rec("a", ""), a2 = rec("a", "2"); return r.Change(1, &a, &a2); },
       ECF_NOT_SUPPORTED, {"a=1"}},
      {"delete", 0, [](TestReg& r) { TRec a = rec("a", ""); return r.Delete(1, &a); }, ECF_NOT_SUPPORTED, {"a=1"}},
      {"add by copy", 0, [](TestReg& r) { TRec b = rec("b", "2"); return r.Add(1, &b); }, ECF_NOT_SUPPORTED, {"a=1"}},
      {"add verified", GENREG_FEATURE_VERIFY, [](TestReg& r) { TRec b = rec("b", "2"); return r.Add(1, &b); },
       ECF_NOT_SUPPORTED, {"a=1"}},
      {"add appended in place keeps the names together", GENREG_FEATURE_DUPLICATES,
       [](TestReg& r) { TRec b = rec("b", "2"); return r.Add(1, &b); }, 0, {"a=1", "b=2"}},
      {"get reads", 0, [](TestReg& r) { TRec a = rec("a", ""), out; return r.Get(1, &a, &out); }, 0, {"a=1"}},
  };
  for (const Case& c : cases) {
    fs::remove(second);
    writeFile(path, before);
    ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
    TestReg reg(path, c.features), other(second);
    EXPECT_EQ(c.action(reg), c.rc) << c.what;
    EXPECT_EQ(keysOf(reg), c.after) << c.what;
    EXPECT_EQ(keysOf(other), c.after) << c.what << ": the second name sees the same file";
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << c.what;
    EXPECT_FALSE(exists(reg.tmpPath) && c.rc != 0) << c.what << ": refused before anything was written";
  }
}

// ---------------------------------------------------------------------------------------------
// Failures the engine cannot be led into from outside, through its fault hook.

u32 g_faultCode = 0;
int g_faultOperation = 0;
u32 injectFault(int operation) { return operation == g_faultOperation ? g_faultCode : 0; }

struct CaughtLog {
  u32 code;
  u32 level;
};
std::vector<CaughtLog> g_logged;
u32 catchLog(OSSLogFac*, u32, u32, u32, u32 ecfCode, u32, u32 level, u32, std::int32_t, const OSSLogItem* const*) {
  g_logged.push_back({ecfCode, level});
  return 0;
}

class GenRegFaultTest : public TempDirTest {
 protected:
  void SetUp() override {
    g_logged.clear();
    ossSetOSSeLogCallback(&catchLog);
    genregsys::g_faultHook = injectFault;
  }
  void TearDown() override {
    genregsys::g_faultHook = nullptr;
    g_faultOperation = 0;
    ossSetOSSeLogCallback(nullptr);
  }
  bool warned(u32 code) const {
    for (const CaughtLog& l : g_logged) {
      if (l.code == code && l.level == 4) return true;
    }
    return false;
  }
};

// After the rename the new registry is what everyone reads: a failure after it is a warning, the
// action succeeds, and a retry finds the change made.
TEST_F(GenRegFaultTest, FailureAfterTheRenameLeavesTheChangeReportedAsMade) {
  struct Action {
    const char* what;
    u32 (*run)(TestReg&);
    std::vector<std::string> after;
    u32 retry;
  } actions[] = {
      {"add", [](TestReg& r) { TRec b = rec("b", "2"); return r.Add(1, &b); }, {"a=1", "b=2"},
       ECF_GENREG_DUPLICATE_RECORD},
      {"change", [](TestReg& r) { TRec a = rec("a", ""), a2 = rec("a", "2"); return r.Change(1, &a, &a2); }, {"a=2"},
       ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC},
      {"delete", [](TestReg& r) { TRec a = rec("a", ""); return r.Delete(1, &a); }, {},
       ECF_GENREG_NO_MATCHING_RECORD_FOUND},
  };
  struct Fault {
    int operation;
    u32 warning;
  } faults[] = {{genregsys::FAULT_DIRECTORY_SYNC, ECF_GENREG_FAILED_TO_MOVE_TMP_TO_ORIG},
                {genregsys::FAULT_DELETE_BACKUP, ECF_GENREG_FAILED_TO_DELETE_BACKUP_FILE}};
  for (const Fault& f : faults) {
    for (u32 features : {0u, GENREG_FEATURE_VERIFY}) {
      for (const Action& a : actions) {
        const std::string where = std::string(a.what) + " fault " + std::to_string(f.operation) +
                                  " features " + std::to_string(features);
        writeFile(file("r.reg"), fileOf({rec("a", "1")}));
        TestReg reg(file("r.reg"), features);
        g_logged.clear();
        g_faultOperation = f.operation;
        g_faultCode = ECF_FAILED;
        EXPECT_EQ(a.run(reg), 0u) << where;
        EXPECT_TRUE(warned(f.warning)) << where;
        g_faultOperation = 0;
        EXPECT_EQ(keysOf(reg), a.after) << where;
        EXPECT_EQ(a.run(reg), a.retry) << where << ": the retry finds the change made";
        EXPECT_FALSE(exists(reg.backupPath)) << where;
        EXPECT_EQ(keysOf(reg), a.after) << where;
      }
    }
  }
}

// Lock: a lock held elsewhere is the engine's own code; any other failure of the lock comes back
// as the file layer gave it. The actions report a failed Lock as ECF_GENREG_FAILED_TO_LOCK_REGISTRY.
TEST_F(GenRegFaultTest, LockFailureOtherThanHeldElsewhereIsPassedOn) {
  struct Case {
    u32 injected;
    u32 options;
    u32 rc;
  } cases[] = {
      {ECF_NO_RESOURCE, GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT, ECF_NO_RESOURCE},
      {ECF_INVALID_PARAMETER, GENREG_LOCK_SHARED | GENREG_LOCK_NOWAIT, ECF_INVALID_PARAMETER},
      {ECF_FILE_LOCK, GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_NOWAIT, ECF_GENREG_IS_LOCKED_BY_SOMEONE_ELSE},
  };
  for (const Case& c : cases) {
    TestReg reg(file("r.reg"));
    g_faultOperation = genregsys::FAULT_LOCK;
    g_faultCode = c.injected;
    EXPECT_EQ(reg.Lock(c.options), c.rc) << std::hex << c.injected;
    EXPECT_FALSE(reg.state & GENREG_STATE_LOCKED);
    TRec b = rec("b", "2");
    EXPECT_EQ(reg.Add(1, &b), ECF_GENREG_FAILED_TO_LOCK_REGISTRY);
    g_faultOperation = 0;
    EXPECT_EQ(reg.Lock(c.options), 0u) << "and the lock works again";
    EXPECT_EQ(reg.UnLock(), 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Records whose stored length is outside 3 to 1,048,576 bytes: a copy pass never writes one back.

TEST_F(GenRegScanTest, CopyPassesWriteBackOnlyRecordsWithinTheLengthBounds) {
  struct Case {
    u32 length;
    u32 rc;  // of every update
  } cases[] = {
      {0, ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE},
      {2, ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE},
      // Longer than any writer stores: damage, refused on reading.
      {GENREG_MAX_RECORD_SIZE + 1, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes = fileOf({rec("a", "1")});
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(c.length >> (8 * i)));
    bytes.insert(bytes.end(), c.length, 'z');
    const std::string path = file("r.reg");
    writeFile(path, bytes);
    TestReg reg(path);
    TRec a = rec("a", ""), a2 = rec("a", "2"), b = rec("b", "2"), out;
    EXPECT_EQ(reg.Change(1, &a, &a2), c.rc) << c.length;
    EXPECT_EQ(reg.Delete(1, &a), c.rc) << c.length;
    EXPECT_EQ(reg.Add(1, &b), c.rc) << c.length;
    EXPECT_TRUE(readFile(path) == bytes) << c.length << ": the registry is left as it was";
    EXPECT_EQ(reg.Get(1, &a, &out), 0u) << c.length << ": the records before it are still read";
  }
}

// ---------------------------------------------------------------------------------------------
// Waiting for the lock: in the order of asking.

// The next ticket of a lock file (its first eight bytes), or -1 when it holds none.
long long nextTicket(const std::string& lockPath) {
  std::vector<unsigned char> b = readFile(lockPath);
  if (b.size() < 8) return -1;
  unsigned long long t = 0;
  for (int i = 7; i >= 0; --i) t = t << 8 | b[static_cast<std::size_t>(i)];
  return static_cast<long long>(t);
}

TEST_F(GenRegLockTest, WaitersAreServedInTheOrderTheyCame) {
  constexpr int kWaiters = 6;
  const std::string path = file("r.reg");
  TestReg holder(path);
  ASSERT_EQ(holder.Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT), 0u);
  const std::string lockPath = holder.lockPath;
  ASSERT_EQ(nextTicket(lockPath), 1) << "the holder drew ticket 0";
  std::vector<std::unique_ptr<TestReg>> waiters;
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  std::atomic<int> order[kWaiters];  // the turn in which each waiter got the lock
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<TestReg>(path));
    order[i] = -1;
  }
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      if (waiters[static_cast<std::size_t>(i)]->Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT) == 0) {
        order[i] = served++;
      }
    });
    // The next one comes only after this one has drawn its ticket.
    while (nextTicket(lockPath) < i + 2) std::this_thread::yield();
  }
  ASSERT_EQ(holder.UnLock(), 0u);
  for (int k = 0; k < kWaiters; ++k) {
    int who = -1;
    while (who < 0) {
      for (int i = 0; i < kWaiters; ++i) {
        if (order[i].load() == k) who = i;
      }
      if (who < 0) std::this_thread::yield();
    }
    EXPECT_EQ(who, k) << "turn " << k;
    threads[static_cast<std::size_t>(who)].join();
    EXPECT_TRUE(exists(lockPath)) << "kept while others wait";
    ASSERT_EQ(waiters[static_cast<std::size_t>(who)]->UnLock(), 0u);
  }
  EXPECT_FALSE(exists(lockPath)) << "the last one out removes it";
}

// ---------------------------------------------------------------------------------------------
// Files far larger than the memory an action may take: every action answers with a code.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemory = true;  // the sanitizers' shadow takes a vast address space
#else
constexpr bool kShadowMemory = false;
#endif

// The address space of this process now, in bytes.
std::uint64_t addressSpace() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::uint64_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

struct HugeLayout {
  const char* what;
  u32 features;
  std::vector<unsigned char> head;  // the first bytes; the rest of the file is a hole
  u32 getFirst, getMissing, scan, update;
};

class GenRegHugeFileTest : public TempDirTest, public ::testing::WithParamInterface<HugeLayout> {};

TEST_P(GenRegHugeFileTest, ActionsAnswerWithACodeWithinBoundedMemory) {
  const HugeLayout& c = GetParam();
  constexpr std::uint64_t kFileSize = 256ull << 20;  // a hole: no disk, and far above the headroom
  constexpr std::uint64_t kHeadroom = 64ull << 20;
  const std::string path = file("r.reg");
  writeFile(path, c.head);
  fs::resize_file(path, kFileSize);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without the sanitizers (whose shadow memory needs a vast address space), the child may map
    // little more than it has: reading the file whole would fail.
    if (!kShadowMemory) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = addressSpace() + kHeadroom;
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    }
    TestReg reg(path, c.features);
    TRec a = rec("a", ""), missing = rec("missing", ""), a2 = rec("a", "2"), b = rec("b", "2"), out;
    int bad = 0;
    auto expect = [&](const char* what, u32 got, u32 want) {
      if (got != want) {
        std::fprintf(stderr, "%s: %s gave 0x%08X, expected 0x%08X\n", c.what, what, got, want);
        ++bad;
      }
    };
    expect("get of the first record", reg.Get(1, &a, &out), c.getFirst);
    expect("get of a missing record", reg.Get(1, &missing, &out), c.getMissing);
    u32 rc = reg.OpenScan();
    while (rc == 0) rc = reg.GetNext(0, &a, &out);
    reg.CloseScan();
    expect("scan", rc, c.scan);
    expect("change", reg.Change(1, &a, &a2), c.update);
    expect("delete", reg.Delete(1, &a), c.update);
    expect("add", reg.Add(1, &b), c.update);
    ::_exit(bad == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << c.what << ": the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
  EXPECT_EQ(fs::file_size(path), kFileSize) << c.what << ": left as it was";
}

std::vector<unsigned char> headWithHugeSecondRecord() {
  std::vector<unsigned char> b = fileOf({rec("a", "1")});
  const u32 claimed = 16u << 20;  // within the file, beyond any record a writer stores
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(claimed >> (8 * i)));
  return b;
}

std::vector<unsigned char> headWithWrongChecksum() {
  std::vector<unsigned char> b(GENREG_CHECKSUM_HEADER_SIZE, 0);
  b[0] = '7';
  std::vector<unsigned char> records = fileOf({rec("a", "1")});
  b.insert(b.end(), records.begin(), records.end());
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GenRegHugeFileTest,
    ::testing::Values(HugeLayout{"record_longer_than_any_written", 0, headWithHugeSecondRecord(), 0,
                                 ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE,
                                 ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE},
                      HugeLayout{"checksum_over_the_whole_file", GENREG_FEATURE_CHECKSUM, headWithWrongChecksum(),
                                 ECF_GENREG_FAILED_TO_OPEN_REGISTRY, ECF_GENREG_FAILED_TO_OPEN_REGISTRY,
                                 ECF_GENREG_CHECKSUM_MISMATCH, ECF_GENREG_FAILED_TO_OPEN_REGISTRY}),
    [](const ::testing::TestParamInfo<HugeLayout>& info) { return std::string(info.param.what); });
