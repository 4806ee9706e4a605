// The registry's semantics as the product relies on them: statuses, buffer rules, names, order,
// rights, views, remote machines, transactions and several writers at once.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/regfile.h"
#include "platform/winerror.h"
#include "test_root.h"

namespace tp = tarn::platform;
using tp::DWORD;
using tp::HKEY;
using tp::LONG;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  tarn::test::TempPlatformRoot root_;

  // Creates or opens path below parent with the rights in sam. A failure is recorded as a
  // non-fatal expectation tagged with the path, so the test goes on. key starts as nullptr, so
  // unless the call sets it, a failed create returns nullptr to a caller that does not check.
  HKEY Create(HKEY parent, const char* path, tp::REGSAM sam = tp::KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(0, tp::RegCreateKeyEx(parent, path, 0, nullptr, 0, sam, nullptr, &key, nullptr))
        << path;
    return key;
  }
  // Unlike Create, this hands the status back so a test can compare it with the exact error it
  // expects.
  LONG Open(HKEY parent, const char* path, tp::REGSAM sam, HKEY* key) {
    return tp::RegOpenKeyEx(parent, path, 0, sam, key);
  }
  // Stores text as REG_SZ with its terminating zero counted, so "abc" is stored as 4 bytes.
  // ASSERT_EQ in a void helper returns only from the helper, so the calling test continues after a
  // failed write.
  void SetString(HKEY key, const char* name, const std::string& text) {
    ASSERT_EQ(0, tp::RegSetValueEx(key, name, 0, tp::REG_SZ,
                                   reinterpret_cast<const tp::BYTE*>(text.c_str()),
                                   static_cast<DWORD>(text.size() + 1)));
  }
  // Reads into a zeroed 512-byte buffer and returns it as a C string. Any nonzero status becomes
  // the marker "<missing>", including a value too large for the buffer. Tests compare against that
  // marker to show that a value is gone.
  std::string GetString(HKEY key, const char* name) {
    char buffer[512] = {};
    DWORD size = sizeof buffer;
    DWORD type = 0;
    if (tp::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<tp::BYTE*>(buffer),
                            &size) != 0)
      return "<missing>";
    return std::string(buffer);
  }
  // Walks indexes from 0 until ERROR_NO_MORE_ITEMS. Any other status is reported once and ends the
  // walk, so a failing enumeration cannot loop for ever. Each success must return in size the name
  // length without its zero, checked against strlen.
  std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      // Sized for a 255-byte name plus its zero. A longer name would come back as ERROR_MORE_DATA
      // and end the walk as a failure.
      char name[256];
      DWORD size = sizeof name;
      const LONG status = tp::RegEnumKeyEx(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (status == static_cast<LONG>(tp::ERROR_NO_MORE_ITEMS)) break;
      EXPECT_EQ(0, status);
      if (status != 0) break;
      EXPECT_EQ(std::strlen(name), size);
      names.push_back(name);
    }
    return names;
  }
  // Same walk as SubkeyNames, over value names, without the length check.
  std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD size = sizeof name;
      const LONG status =
          tp::RegEnumValue(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (status == static_cast<LONG>(tp::ERROR_NO_MORE_ITEMS)) break;
      EXPECT_EQ(0, status);
      if (status != 0) break;
      names.push_back(name);
    }
    return names;
  }
};

// ---- values of every type ----------------------------------------------------------------------

struct ValueCase {
  // Passed to the registry as it stands; an empty string names the key's default value.
  const char* name;
  DWORD type;
  // The exact bytes to store and to expect back. Each literal is built with an explicit length,
  // because constructing from a plain C string would stop at the first zero and lose embedded
  // zeros and terminators.
  std::string bytes;
};

// Every case is written through one handle and read back through a second, read-only handle, so
// the type and bytes are checked as stored and not as last passed in.
TEST_F(RegistryTest, EveryValueTypeKeepsItsTypeAndBytes) {
  // String cases count their terminating zero in the length ("C:\\Tarn" plus zero is 8 bytes), and
  // the multi-string ends in two zeros. "Empty" checks that a zero-length value exists and reads
  // back as zero bytes.
  const ValueCase cases[] = {
      {"Text", tp::REG_SZ, std::string("C:\\Tarn\0", 8)},
      {"", tp::REG_SZ, std::string("default\0", 8)},
      {"Expand", tp::REG_EXPAND_SZ, std::string("%TARN%\\bin\0", 11)},
      {"Blob", tp::REG_BINARY, std::string("\x00\x01\xfe\xff", 4)},
      {"Empty", tp::REG_BINARY, std::string()},
      {"Number", tp::REG_DWORD, std::string("\x2a\x00\x00\x00", 4)},
      {"Multi", tp::REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"Big", tp::REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
  };
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN");
  for (const auto& c : cases)
    ASSERT_EQ(0, tp::RegSetValueEx(key, c.name, 0, c.type,
                                   reinterpret_cast<const tp::BYTE*>(c.bytes.data()),
                                   static_cast<DWORD>(c.bytes.size())))
        << c.name;
  tp::RegCloseKey(key);

  ASSERT_EQ(0, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN", tp::KEY_READ, &key));
  for (const auto& c : cases) {
    // 64 bytes holds every case. size goes in as the capacity and comes out as the stored length,
    // which std::string(buffer, size) below relies on.
    char buffer[64];
    DWORD size = sizeof buffer;
    // Preset to a value the query must overwrite, so a query that left type alone would not pass
    // by accident.
    DWORD type = 99;
    ASSERT_EQ(0, tp::RegQueryValueEx(key, c.name, nullptr, &type,
                                     reinterpret_cast<tp::BYTE*>(buffer), &size))
        << c.name;
    EXPECT_EQ(c.type, type) << c.name;
    // Compares length as well as content, so a terminator added or dropped on the way fails here.
    EXPECT_EQ(c.bytes, std::string(buffer, size)) << c.name;
  }
  // A null name is the default value.
  EXPECT_EQ("default", GetString(key, nullptr));
  tp::RegCloseKey(key);
}

// One read of every value gives what a query per value gives, in the order the values were
// stored; it needs the query right and says when the key is gone.
TEST_F(RegistryTest, AllValuesInOneReadMatchTheQueries) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\All");
  // Besides the default and a zero-length value, one name holds non-ASCII bytes and one value's
  // data begins with zero bytes. Anything that treated names or data as C strings would cut those
  // short.
  const ValueCase cases[] = {
      {"Start", tp::REG_DWORD, std::string("\x02\x00\x00\x00", 4)},
      {"", tp::REG_SZ, std::string("default\0", 8)},
      {"DependOnService", tp::REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"Empty", tp::REG_BINARY, std::string()},
      {"Nul\xC3\xA9", tp::REG_BINARY, std::string("\0\0x", 3)},
  };
  for (const auto& c : cases)
    ASSERT_EQ(0, tp::RegSetValueEx(key, c.name, 0, c.type,
                                   reinterpret_cast<const tp::BYTE*>(c.bytes.data()),
                                   static_cast<DWORD>(c.bytes.size())))
        << c.name;
  std::vector<tp::RegValueData> values;
  ASSERT_EQ(0, tp::RegQueryValues(key, &values));
  // The index-by-index comparison checks order as well as content: values must come back in
  // exactly the order the loop above stored them.
  ASSERT_EQ(std::size(cases), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(cases[i].name, values[i].name);
    EXPECT_EQ(cases[i].type, values[i].type) << cases[i].name;
    EXPECT_EQ(cases[i].bytes, values[i].data) << cases[i].name;
  }
  // The handle is closed at once; only the existence of Child matters, and creating it adds a
  // subkey, not a value, to key.
  tp::RegCloseKey(Create(key, "Child"));  // subkeys are no values
  // A second create opens the same, still empty, Child key.
  HKEY empty = Create(key, "Child");
  // The vector is filled with a stale entry first, so an empty result proves RegQueryValues
  // replaces the vector's contents rather than appending to them.
  values.assign(1, tp::RegValueData{"stale", 0, "x"});
  EXPECT_EQ(0, tp::RegQueryValues(empty, &values));
  EXPECT_TRUE(values.empty());
  tp::RegCloseKey(empty);

  HKEY writeOnly = nullptr;
  // KEY_SET_VALUE alone lacks the query right, so reading all values through this handle must be
  // refused.
  ASSERT_EQ(0, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\All", tp::KEY_SET_VALUE, &writeOnly));
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_ACCESS_DENIED), tp::RegQueryValues(writeOnly, &values));
  tp::RegCloseKey(writeOnly);
  // A null output vector is rejected as a parameter error.
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_INVALID_PARAMETER), tp::RegQueryValues(key, nullptr));
  // After the tree is deleted, key is still an open handle, but a read through it must report
  // ERROR_KEY_DELETED rather than an empty result.
  ASSERT_EQ(0, tp::RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\All"));
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_KEY_DELETED), tp::RegQueryValues(key, &values));
  tp::RegCloseKey(key);
}

// Windows buffer rule: size goes in as the capacity and comes out as the full stored length, and a
// null data pointer only measures.
TEST_F(RegistryTest, QueryFollowsTheBufferRule) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk");
  SetString(key, "Name", "0123456789");  // 11 bytes with the zero

  DWORD size = 0;
  DWORD type = 0;
  // With no buffer the call succeeds, reports the 11 bytes needed and the type, and writes
  // nothing.
  EXPECT_EQ(0, tp::RegQueryValueEx(key, "Name", nullptr, &type, nullptr, &size));
  EXPECT_EQ(11u, size);
  EXPECT_EQ(tp::REG_SZ, type);

  // Prefilled with 'x' so the test can see that a buffer that is too small receives no partial
  // copy.
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  size = sizeof small;
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_MORE_DATA),
            tp::RegQueryValueEx(key, "Name", nullptr, nullptr,
                                reinterpret_cast<tp::BYTE*>(small), &size));
  // Even on ERROR_MORE_DATA, size reports the full 11 bytes, so a caller can allocate that much
  // and retry.
  EXPECT_EQ(11u, size);
  EXPECT_EQ(std::string(5, 'x'), std::string(small, 5));  // untouched

  // Exactly 11 bytes succeeds: the zero fits and no spare byte is needed.
  char exact[11];
  size = sizeof exact;
  EXPECT_EQ(0, tp::RegQueryValueEx(key, "Name", nullptr, nullptr,
                                   reinterpret_cast<tp::BYTE*>(exact), &size));
  EXPECT_EQ(11u, size);

  // size is reset because the previous call overwrote it. A missing value is ERROR_FILE_NOT_FOUND
  // even with a valid buffer.
  size = sizeof exact;
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_FILE_NOT_FOUND),
            tp::RegQueryValueEx(key, "Missing", nullptr, nullptr,
                                reinterpret_cast<tp::BYTE*>(exact), &size));
  tp::RegCloseKey(key);
}

// ---- keys --------------------------------------------------------------------------------------

TEST_F(RegistryTest, OpenAndCreateReportWhatHappened) {
  // key starts as nullptr and must still be nullptr after the failed open, so a caller never
  // receives a stray handle.
  HKEY key = nullptr;
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_FILE_NOT_FOUND),
            Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN", tp::KEY_READ, &key));
  EXPECT_EQ(nullptr, key);

  // disposition says whether the call made the key or found it: the first create reports a new
  // key, and the same path a second time reports an existing one.
  DWORD disposition = 0;
  ASSERT_EQ(0, tp::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN", 0, nullptr, 0,
                                  tp::KEY_ALL_ACCESS, nullptr, &key, &disposition));
  EXPECT_EQ(tp::REG_CREATED_NEW_KEY, disposition);
  tp::RegCloseKey(key);
  ASSERT_EQ(0, tp::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN", 0, nullptr, 0,
                                  tp::KEY_ALL_ACCESS, nullptr, &key, &disposition));
  EXPECT_EQ(tp::REG_OPENED_EXISTING_KEY, disposition);
  // RegKeyPath spells the hive out in full, followed by the path as it was created.
  EXPECT_EQ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\TARN", tp::RegKeyPath(key));
  tp::RegCloseKey(key);

  // A closed handle is refused, not followed.
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_INVALID_HANDLE), tp::RegCloseKey(key));
  // Data and size are null here. A closed handle must be rejected before those arguments are
  // looked at.
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_INVALID_HANDLE),
            tp::RegQueryValueEx(key, "x", nullptr, nullptr, nullptr, nullptr));
  // A key name longer than Windows allows is refused.
  const std::string longName(256, 'k');
  // A 256-character component is refused as a parameter error rather than being cut to fit.
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_INVALID_PARAMETER),
            tp::RegCreateKeyEx(HKEY_CURRENT_USER, longName.c_str(), 0, nullptr, 0,
                               tp::KEY_ALL_ACCESS, nullptr, &key, nullptr));
}

// Lookups ignore case, but stored names keep the spelling they were created with. Enumeration
// returns "TARN Path Name" and "TarnCopy1" although both were reached through other spellings.
TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirCase) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\InstalledCopies\\TarnCopy1");
  SetString(key, "TARN Path Name", "/opt/tarn");
  tp::RegCloseKey(key);

  HKEY upper = nullptr;
  ASSERT_EQ(0, Open(HKEY_LOCAL_MACHINE, "software\\VELK\\installedcopies\\TARNCOPY1", tp::KEY_READ,
                    &upper));
  // Value names ignore case on lookup just as key paths do.
  EXPECT_EQ("/opt/tarn", GetString(upper, "tarn path name"));
  EXPECT_EQ(std::vector<std::string>{"TARN Path Name"}, ValueNames(upper));
  tp::RegCloseKey(upper);

  HKEY copies = nullptr;
  ASSERT_EQ(0, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\InstalledCopies", tp::KEY_READ, &copies));
  EXPECT_EQ(std::vector<std::string>{"TarnCopy1"}, SubkeyNames(copies));
  tp::RegCloseKey(copies);

  // Creating under another case opens the same key.
  DWORD disposition = 0;
  // Reporting an existing key proves that no second key was made under the other spelling.
  ASSERT_EQ(0, tp::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK\\INSTALLEDCOPIES\\tarncopy1",
                                  0, nullptr, 0, tp::KEY_ALL_ACCESS, nullptr, &key, &disposition));
  EXPECT_EQ(tp::REG_OPENED_EXISTING_KEY, disposition);
  tp::RegCloseKey(key);
}

// Subkeys enumerate in case-insensitive order, values in the order they were first stored. Writing
// "ZETA" over "zeta" replaces both the data and the stored spelling, yet the value keeps its first
// position.
TEST_F(RegistryTest, SubkeysEnumerateAlphabeticallyAndValuesInCreationOrder) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Order");
  // Each subkey handle is closed at once; only the keys themselves matter here.
  for (const char* name : {"beta", "Alpha", "gamma", "Delta"}) tp::RegCloseKey(Create(key, name));
  for (const char* name : {"zeta", "Eta", "alpha"}) SetString(key, name, name);
  SetString(key, "ZETA", "again");  // an existing value keeps its place

  // A plain byte-order sort would put "Alpha" and "Delta" ahead of "beta"; case-insensitive order
  // interleaves them.
  EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}), SubkeyNames(key));
  EXPECT_EQ((std::vector<std::string>{"ZETA", "Eta", "alpha"}), ValueNames(key));

  // Past the end, and a name buffer one character short.
  char name[8];
  // Index 4 is one past the four subkeys.
  DWORD size = sizeof name;
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_NO_MORE_ITEMS),
            tp::RegEnumKeyEx(key, 4, name, &size, nullptr, nullptr, nullptr, nullptr));
  size = 5;  // "Alpha" needs 6 with its zero
  // Five bytes cannot hold "Alpha" and its zero, so this fails with ERROR_MORE_DATA.
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_MORE_DATA),
            tp::RegEnumKeyEx(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr));
  // Six bytes succeeds, and size comes back as 5, the length without the zero: the size going in
  // counts the terminator, the size coming out does not.
  size = 6;
  EXPECT_EQ(0, tp::RegEnumKeyEx(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(5u, size);
  // Value 0 is "ZETA", which needs 5 bytes with its zero, so a 3-byte name buffer is short.
  size = 3;
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_MORE_DATA),
            tp::RegEnumValue(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr));

  // Enumerated data follows the query's buffer rule.
  char data[3];
  // The name buffer is large enough this time, so ERROR_MORE_DATA concerns the data alone.
  // dataSize reports the 6 bytes needed.
  DWORD dataSize = sizeof data;
  // Reset to the full name buffer, because the previous call changed size.
  size = sizeof name;
  DWORD type = 0;
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_MORE_DATA),
            tp::RegEnumValue(key, 0, name, &size, nullptr, &type,
                             reinterpret_cast<tp::BYTE*>(data), &dataSize));
  EXPECT_EQ(6u, dataSize);  // "again" and its zero
  tp::RegCloseKey(key);
}

// maxSub and maxName are lengths without the zero. maxData is the largest stored size, and for
// strings that includes the zero SetString stores.
TEST_F(RegistryTest, KeyInformationCountsAndMeasures) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Info");
  tp::RegCloseKey(Create(key, "short"));
  tp::RegCloseKey(Create(key, "a-longer-name"));
  SetString(key, "v", "12345678");
  SetString(key, "value-name", "1");
  DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(0, tp::RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr,
                                   &values, &maxName, &maxData, nullptr, nullptr));
  EXPECT_EQ(2u, subKeys);
  // 13 is the length of "a-longer-name", the longer of the two subkeys.
  EXPECT_EQ(13u, maxSub);
  EXPECT_EQ(2u, values);
  // 10 is the length of "value-name"; the other name, "v", is shorter.
  EXPECT_EQ(10u, maxName);
  // "12345678" plus its zero is 9 bytes, more than the 2 bytes of "1".
  EXPECT_EQ(9u, maxData);
  tp::RegCloseKey(key);
}

TEST_F(RegistryTest, DeletingKeysAndValues) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Child");
  tp::RegCloseKey(key);
  HKEY parent = nullptr;
  ASSERT_EQ(0, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del", tp::KEY_ALL_ACCESS, &parent));
  SetString(parent, "v", "x");

  // Refused while the key has subkeys; a missing key or value is 2.
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_ACCESS_DENIED),
            tp::RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"));
  // A missing subkey and a missing value both report ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_FILE_NOT_FOUND), tp::RegDeleteKey(parent, "Nothing"));
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_FILE_NOT_FOUND), tp::RegDeleteValue(parent, "Nothing"));
  // Deleting "V" removes "v": value names ignore case on delete as well.
  EXPECT_EQ(0, tp::RegDeleteValue(parent, "V"));
  EXPECT_EQ("<missing>", GetString(parent, "v"));

  // "child" matches "Child". Once it is gone, Del has no subkeys left and can itself be deleted.
  EXPECT_EQ(0, tp::RegDeleteKey(parent, "child"));
  EXPECT_EQ(0, tp::RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"));
  // The handle outlives its key: calls through it say so.
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_KEY_DELETED),
            tp::RegSetValueEx(parent, "v", 0, tp::REG_SZ, reinterpret_cast<const tp::BYTE*>(""), 1));
  // Creating below a deleted key is refused the same way, so nothing can be attached under a key
  // that is no longer in the tree.
  HKEY below = nullptr;
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_KEY_DELETED),
            tp::RegCreateKeyEx(parent, "again", 0, nullptr, 0, tp::KEY_ALL_ACCESS, nullptr, &below,
                               nullptr));
  // The handle still has to be closed even though its key is gone.
  tp::RegCloseKey(parent);
  // A hive is never deleted.
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_ACCESS_DENIED), tp::RegDeleteKey(HKEY_USERS, ""));
}

// With a subkey name, RegDeleteTree removes that key and everything below it. With a null name it
// empties the key the handle points to but keeps the key itself.
TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelow) {
  tp::RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\A\\B\\C"));
  tp::RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\D"));
  HKEY tree = nullptr;
  ASSERT_EQ(0, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", tp::KEY_ALL_ACCESS, &tree));
  // A value on the tree key itself, to show that the null-name form clears the key's own values as
  // well as its subkeys.
  SetString(tree, "kept?", "no");
  // Without a subkey name the key stays, emptied.
  EXPECT_EQ(0, tp::RegDeleteTree(tree, nullptr));
  EXPECT_TRUE(SubkeyNames(tree).empty());
  EXPECT_TRUE(ValueNames(tree).empty());
  tp::RegCloseKey(tree);
  // Now the emptied key itself is removed by name.
  EXPECT_EQ(0, tp::RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"));
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_FILE_NOT_FOUND),
            Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", tp::KEY_READ, &tree));
}

// ---- access rights -----------------------------------------------------------------------------

struct RightsCase {
  const char* what;
  tp::REGSAM sam;
  // Expected outcome of each of the four operations tried below; false means the call must report
  // ERROR_ACCESS_DENIED.
  bool canQuery, canSet, canEnumerate, canCreate;
};

// Each case opens the same key with one set of rights and tries four operations. The query targets
// a missing value, so an allowed query yields ERROR_FILE_NOT_FOUND, telling "allowed but absent"
// apart from "denied". Enumerating index 0 succeeds because Sub exists.
TEST_F(RegistryTest, HandlesAllowOnlyTheirRights) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights\\Sub");
  tp::RegCloseKey(key);
  const RightsCase cases[] = {
      {"KEY_READ", tp::KEY_READ, true, false, true, false},
      {"KEY_WRITE", tp::KEY_WRITE, false, true, false, true},
      {"KEY_QUERY_VALUE", tp::KEY_QUERY_VALUE, true, false, false, false},
      {"KEY_ENUMERATE_SUB_KEYS", tp::KEY_ENUMERATE_SUB_KEYS, false, false, true, false},
      {"KEY_ALL_ACCESS", tp::KEY_ALL_ACCESS, true, true, true, true},
      {"DELETE only", tp::DELETE, false, false, false, false},
  };
  const LONG denied = static_cast<LONG>(tp::ERROR_ACCESS_DENIED);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY handle = nullptr;
    ASSERT_EQ(0, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", c.sam, &handle));
    DWORD size = 0;
    const LONG query = tp::RegQueryValueEx(handle, "missing", nullptr, nullptr, nullptr, &size);
    EXPECT_EQ(c.canQuery ? static_cast<LONG>(tp::ERROR_FILE_NOT_FOUND) : denied, query);
    const LONG set =
        tp::RegSetValueEx(handle, "v", 0, tp::REG_SZ, reinterpret_cast<const tp::BYTE*>(""), 1);
    EXPECT_EQ(c.canSet ? 0 : denied, set);
    char name[16];
    DWORD nameSize = sizeof name;
    const LONG enumerate =
        tp::RegEnumKeyEx(handle, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(c.canEnumerate ? 0 : denied, enumerate);
    HKEY child = nullptr;
    // The child is asked for with KEY_READ only. Whether it may be created at all depends on the
    // rights of the parent handle.
    const LONG create = tp::RegCreateKeyEx(handle, "New", 0, nullptr, 0, tp::KEY_READ, nullptr,
                                           &child, nullptr);
    EXPECT_EQ(c.canCreate ? 0 : denied, create);
    // The new key is removed so that every case starts with only Sub below Rights.
    if (child != nullptr) {
      tp::RegCloseKey(child);
      EXPECT_EQ(0, tp::RegDeleteKey(handle, "New"));
    }
    tp::RegCloseKey(handle);
  }
}

// ---- views and roots ---------------------------------------------------------------------------

TEST_F(RegistryTest, The32BitViewLivesUnderWow6432Node) {
  // With KEY_WOW64_32KEY the key is made under SOFTWARE\\Wow6432Node, as its path shows. The
  // create without the flag then makes a separate key. Each holds its own "View", so every read
  // below tells which key it reached.
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN", tp::KEY_ALL_ACCESS | tp::KEY_WOW64_32KEY);
  SetString(key, "View", "32");
  EXPECT_EQ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Velk\\TARN", tp::RegKeyPath(key));
  tp::RegCloseKey(key);
  key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN");
  SetString(key, "View", "64");
  tp::RegCloseKey(key);

  // No flag and the 64-bit flag both reach the plain key; only the 32-bit flag redirects.
  struct { tp::REGSAM flags; const char* seen; } cases[] = {
      {0, "64"}, {tp::KEY_WOW64_64KEY, "64"}, {tp::KEY_WOW64_32KEY, "32"}};
  for (const auto& c : cases) {
    HKEY view = nullptr;
    ASSERT_EQ(0, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN", tp::KEY_READ | c.flags, &view));
    EXPECT_EQ(c.seen, GetString(view, "View")) << c.flags;
    tp::RegCloseKey(view);
  }
  // The flag concerns HKEY_LOCAL_MACHINE\SOFTWARE only.
  tp::RegCloseKey(Create(HKEY_CURRENT_USER, "SOFTWARE\\Velk", tp::KEY_ALL_ACCESS | tp::KEY_WOW64_32KEY));
  // The HKEY_CURRENT_USER key made with the 32-bit flag is found without it, so nothing was
  // redirected there.
  HKEY user = nullptr;
  EXPECT_EQ(0, Open(HKEY_CURRENT_USER, "SOFTWARE\\Velk", tp::KEY_READ, &user));
  tp::RegCloseKey(user);
}

// A key created below HKEY_CLASSES_ROOT is read back under HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes.
// The default value is written with a null name and read with an empty one, and both must name the
// same value.
TEST_F(RegistryTest, ClassesRootIsMachineSoftwareClasses) {
  HKEY key = Create(HKEY_CLASSES_ROOT, "CLSID\\{B0000000-0000-0000-0000-000000000001}\\InprocServer32");
  SetString(key, nullptr, "/opt/agent.so");
  tp::RegCloseKey(key);
  ASSERT_EQ(0, Open(HKEY_LOCAL_MACHINE,
                    "SOFTWARE\\Classes\\CLSID\\{B0000000-0000-0000-0000-000000000001}\\InprocServer32",
                    tp::KEY_READ, &key));
  EXPECT_EQ("/opt/agent.so", GetString(key, ""));
  tp::RegCloseKey(key);
}

// A machine name with no directory below root_/machines is ERROR_BAD_NETPATH. Once DBSERVER
// exists, it is reached with or without leading backslashes and in either case.
TEST_F(RegistryTest, OtherMachinesAreReachedByName) {
  HKEY remote = nullptr;
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_BAD_NETPATH),
            tp::RegConnectRegistry("\\\\NOSUCHHOST", HKEY_LOCAL_MACHINE, &remote));

  // The machines directory and one machine directory are made by hand; nothing else is needed for
  // a connection to succeed.
  ASSERT_EQ(0, ::mkdir((root_.path() + "/machines").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((root_.path() + "/machines/DBSERVER").c_str(), 0755));
  ASSERT_EQ(0, tp::RegConnectRegistry("\\\\dbserver", HKEY_LOCAL_MACHINE, &remote));
  HKEY key = Create(remote, "SOFTWARE\\Velk\\TARN");
  SetString(key, "Where", "remote");
  tp::RegCloseKey(key);

  // The local machine does not see the remote key, and a second connection does.
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_FILE_NOT_FOUND),
            Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN", tp::KEY_READ, &key));
  // A second, separate connection by the bare name reaches the same store and sees the value
  // written through the first.
  HKEY again = nullptr;
  ASSERT_EQ(0, tp::RegConnectRegistry("DBSERVER", HKEY_LOCAL_MACHINE, &again));
  ASSERT_EQ(0, Open(again, "SOFTWARE\\Velk\\TARN", tp::KEY_READ, &key));
  EXPECT_EQ("remote", GetString(key, "Where"));
  tp::RegCloseKey(key);
  tp::RegCloseKey(again);
  tp::RegCloseKey(remote);

  // The current user has no meaning on another machine; an empty name is this machine.
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_INVALID_HANDLE),
            tp::RegConnectRegistry("DBSERVER", HKEY_CURRENT_USER, &remote));
  // An empty name gives back the predefined HKEY_LOCAL_MACHINE handle itself rather than a new
  // one.
  ASSERT_EQ(0, tp::RegConnectRegistry("", HKEY_LOCAL_MACHINE, &remote));
  EXPECT_EQ(HKEY_LOCAL_MACHINE, remote);
}

// ---- paths that could reach another key than the one named -------------------------------------

enum class PathCall { Open, Create, DeleteKey, DeleteTree };

// One call of one kind on one root with one path spelling, and the exact status it must return.
struct PathCase {
  const char* label;
  HKEY root;
  PathCall call;
  const char* path;
  LONG status;
};

// The label becomes the test's name suffix, so every label must be unique and usable as a gtest
// name.
std::string PathCaseName(const ::testing::TestParamInfo<PathCase>& info) {
  return info.param.label;
}
// Makes gtest print the label in failure messages instead of the structure's raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

// Each hive holds a sentinel key; whatever a call answers, every sentinel is still there after.
class HiveSafetyTest : public ::testing::TestWithParam<PathCase> {
 protected:
  tarn::test::TempPlatformRoot root_;

  // Created in every root before each case. A call that reached some other key than the one it
  // named could remove or change one of these.
  static constexpr const char* kSentinel = "SOFTWARE\\Velk\\Sentinel";
  // HKEY_CLASSES_ROOT is included because its keys live under
  // HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes, so its sentinel is a second key inside the same hive.
  static inline const HKEY kRoots[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS,
                                       HKEY_CLASSES_ROOT};

  // Runs before every table row, so each case starts from a full set of sentinels, each holding
  // value "v".
  void SetUp() override {
    for (HKEY root : kRoots) {
      HKEY key = nullptr;
      ASSERT_EQ(0, tp::RegCreateKeyEx(root, kSentinel, 0, nullptr, 0, tp::KEY_ALL_ACCESS, nullptr,
                                      &key, nullptr));
      ASSERT_EQ(0, tp::RegSetValueEx(key, "v", 0, tp::REG_SZ,
                                     reinterpret_cast<const tp::BYTE*>("x"), 2));
      tp::RegCloseKey(key);
    }
  }

  // Makes the case's call. Open and create close any handle they obtained so no case leaks one;
  // the two deletes return their status directly.
  static LONG Call(const PathCase& c) {
    HKEY key = nullptr;
    LONG status = 0;
    switch (c.call) {
      case PathCall::Open:
        status = tp::RegOpenKeyEx(c.root, c.path, 0, tp::KEY_READ, &key);
        break;
      case PathCall::Create:
        status = tp::RegCreateKeyEx(c.root, c.path, 0, nullptr, 0, tp::KEY_ALL_ACCESS, nullptr,
                                    &key, nullptr);
        break;
      case PathCall::DeleteKey:
        return tp::RegDeleteKey(c.root, c.path);
      case PathCall::DeleteTree:
        return tp::RegDeleteTree(c.root, c.path);
    }
    if (key != nullptr) tp::RegCloseKey(key);
    return status;
  }
};

// After the call, each sentinel must still open and still have its value. The final open checks
// that no create case made New below the sentinel.
TEST_P(HiveSafetyTest, NoSpellingReachesAKeyItDoesNotName) {
  const PathCase& c = GetParam();
  EXPECT_EQ(c.status, Call(c));
  for (HKEY root : kRoots) {
    HKEY key = nullptr;
    ASSERT_EQ(0, tp::RegOpenKeyEx(root, kSentinel, 0, tp::KEY_READ, &key))
        << "sentinel of root " << reinterpret_cast<std::uintptr_t>(root);
    DWORD size = 0;
    EXPECT_EQ(0, tp::RegQueryValueEx(key, "v", nullptr, nullptr, nullptr, &size));
    tp::RegCloseKey(key);
  }
  // Nothing was made under an unintended name either.
  HKEY key = nullptr;
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_FILE_NOT_FOUND),
            tp::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\Sentinel\\New", 0, tp::KEY_READ,
                             &key));
}

constexpr LONG kBadPath = static_cast<LONG>(tp::ERROR_BAD_PATHNAME);
constexpr LONG kDenied = static_cast<LONG>(tp::ERROR_ACCESS_DENIED);

// Leading, doubled or trailing separators each produce an empty component, which must be refused
// with ERROR_BAD_PATHNAME rather than skipped or merged into a neighbouring name. An empty or null
// path on a delete names the root itself and gets ERROR_ACCESS_DENIED.
const PathCase kPathCases[] = {
    // Separators alone, leading, doubled or trailing: an empty component names no key.
    {"TreeSeparatorOnlyHKCU", HKEY_CURRENT_USER, PathCall::DeleteTree, "\\", kBadPath},
    {"TreeSeparatorsOnlyHKLM", HKEY_LOCAL_MACHINE, PathCall::DeleteTree, "\\\\\\", kBadPath},
    {"TreeSeparatorsOnlyHKCR", HKEY_CLASSES_ROOT, PathCall::DeleteTree, "\\\\", kBadPath},
    {"TreeLeading", HKEY_LOCAL_MACHINE, PathCall::DeleteTree, "\\SOFTWARE", kBadPath},
    {"TreeDoubled", HKEY_LOCAL_MACHINE, PathCall::DeleteTree, "SOFTWARE\\\\Velk", kBadPath},
    {"TreeTrailing", HKEY_LOCAL_MACHINE, PathCall::DeleteTree, "SOFTWARE\\Velk\\", kBadPath},
    {"KeySeparatorOnly", HKEY_USERS, PathCall::DeleteKey, "\\", kBadPath},
    {"KeyTrailingAfterLeaf", HKEY_LOCAL_MACHINE, PathCall::DeleteKey,
     "SOFTWARE\\Velk\\Sentinel\\", kBadPath},
    {"OpenSeparatorOnly", HKEY_LOCAL_MACHINE, PathCall::Open, "\\", kBadPath},
    {"OpenLeading", HKEY_LOCAL_MACHINE, PathCall::Open, "\\SOFTWARE\\Velk", kBadPath},
    {"OpenDoubled", HKEY_CURRENT_USER, PathCall::Open, "SOFTWARE\\\\Velk\\Sentinel", kBadPath},
    {"OpenTrailing", HKEY_LOCAL_MACHINE, PathCall::Open, "SOFTWARE\\Velk\\", kBadPath},
    {"CreateLeading", HKEY_LOCAL_MACHINE, PathCall::Create, "\\SOFTWARE\\Velk\\Sentinel\\New",
     kBadPath},
    {"CreateDoubled", HKEY_LOCAL_MACHINE, PathCall::Create, "SOFTWARE\\Velk\\Sentinel\\\\New",
     kBadPath},
    {"CreateTrailing", HKEY_LOCAL_MACHINE, PathCall::Create, "SOFTWARE\\Velk\\Sentinel\\New\\",
     kBadPath},
    // A root itself is neither deleted nor emptied, however it is asked for.
    {"DeleteKeyHKLMEmpty", HKEY_LOCAL_MACHINE, PathCall::DeleteKey, "", kDenied},
    {"DeleteKeyHKCUNull", HKEY_CURRENT_USER, PathCall::DeleteKey, nullptr, kDenied},
    {"DeleteKeyHKCREmpty", HKEY_CLASSES_ROOT, PathCall::DeleteKey, "", kDenied},
    {"DeleteTreeHKLMEmpty", HKEY_LOCAL_MACHINE, PathCall::DeleteTree, "", kDenied},
    {"DeleteTreeHKCUNull", HKEY_CURRENT_USER, PathCall::DeleteTree, nullptr, kDenied},
    {"DeleteTreeHKUEmpty", HKEY_USERS, PathCall::DeleteTree, "", kDenied},
    {"DeleteTreeHKCRNull", HKEY_CLASSES_ROOT, PathCall::DeleteTree, nullptr, kDenied},
};

// One test per row, under the prefix Table, each named by its label.
INSTANTIATE_TEST_SUITE_P(Table, HiveSafetyTest, ::testing::ValuesIn(kPathCases), PathCaseName);

// A handle to a hive is the hive: emptying or deleting through it is refused the same way.
TEST_F(RegistryTest, AHandleToAHiveCannotEmptyIt) {
  tp::RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\Kept"));
  HKEY hive = nullptr;
  // An empty path opens the hive itself, yielding a handle that is the root and not a key below
  // it.
  ASSERT_EQ(0, Open(HKEY_CURRENT_USER, "", tp::KEY_ALL_ACCESS, &hive));
  EXPECT_EQ(kDenied, tp::RegDeleteTree(hive, nullptr));
  EXPECT_EQ(kDenied, tp::RegDeleteKey(hive, ""));
  tp::RegCloseKey(hive);
  HKEY kept = nullptr;
  EXPECT_EQ(0, Open(HKEY_CURRENT_USER, "Software\\Kept", tp::KEY_READ, &kept));
  tp::RegCloseKey(kept);
}

// ---- depth -------------------------------------------------------------------------------------

std::string NestedPath(std::size_t levels, const char* name = "k") {
  // Joins levels copies of name with single backslashes and no leading or trailing one:
  // NestedPath(3) is "k\\k\\k", and NestedPath(0) is empty.
  std::string path;
  for (std::size_t i = 0; i < levels; ++i) {
    if (!path.empty()) path += '\\';
    path += name;
  }
  return path;
}

struct DepthCase {
  const char* label;
  HKEY root;
  std::size_t levels;  // created in one call below the root
  // Status the single create must return: 0, or ERROR_BADKEY when the depth is too great.
  LONG status;
};

// A key may lie 512 levels below its hive. HKEY_CLASSES_ROOT starts two levels down
// (SOFTWARE\Classes), so it has two levels fewer.
TEST_F(RegistryTest, KeysDeeperThan512LevelsAreRefused) {
  const LONG badKey = static_cast<LONG>(tp::ERROR_BADKEY);
  // HKEY_CURRENT_USER allows 512 levels and refuses 513, and HKEY_CLASSES_ROOT allows 510 and
  // refuses 511. The 2000-level case checks a path far past the limit.
  const DepthCase cases[] = {
      {"HKCU 512", HKEY_CURRENT_USER, 512, 0},
      {"HKCU 513", HKEY_CURRENT_USER, 513, badKey},
      {"HKLM 2000", HKEY_LOCAL_MACHINE, 2000, badKey},
      {"HKCR 510", HKEY_CLASSES_ROOT, 510, 0},
      {"HKCR 511", HKEY_CLASSES_ROOT, 511, badKey},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Using the label as every component, e.g. "HKCU 513\\HKCU 513\\…", gives each case its own
    // chain, so no case sees keys left by another.
    const std::string path = NestedPath(c.levels, c.label);
    HKEY key = nullptr;
    EXPECT_EQ(c.status, tp::RegCreateKeyEx(c.root, path.c_str(), 0, nullptr, 0,
                                           tp::KEY_ALL_ACCESS, nullptr, &key, nullptr));
    if (key != nullptr) tp::RegCloseKey(key);
    // A refused create leaves nothing of the path behind.
    const std::string first = NestedPath(1, c.label);
    HKEY top = nullptr;
    EXPECT_EQ(c.status == 0 ? 0 : static_cast<LONG>(tp::ERROR_FILE_NOT_FOUND),
              Open(c.root, first.c_str(), tp::KEY_READ, &top));
    if (top != nullptr) tp::RegCloseKey(top);
  }
  // Below a handle, the depth counts from the hive, not from the handle.
  HKEY deep = nullptr;
  // Opens level 500 of the chain made by the "HKCU 512" case. 500 + 12 is 512 and allowed; 500 +
  // 13 is 513 and refused.
  ASSERT_EQ(0, Open(HKEY_CURRENT_USER, NestedPath(500, "HKCU 512").c_str(), tp::KEY_ALL_ACCESS,
                    &deep));
  HKEY below = nullptr;
  EXPECT_EQ(0, tp::RegCreateKeyEx(deep, NestedPath(12, "x").c_str(), 0, nullptr, 0,
                                  tp::KEY_ALL_ACCESS, nullptr, &below, nullptr));
  tp::RegCloseKey(below);
  EXPECT_EQ(badKey, tp::RegCreateKeyEx(deep, NestedPath(13, "y").c_str(), 0, nullptr, 0,
                                       tp::KEY_ALL_ACCESS, nullptr, &below, nullptr));
  tp::RegCloseKey(deep);
  // An import creates its keys the same way: a key too deep stops it, and nothing is applied.
  const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Imported]\r\n"
                           "\r\n[HKEY_CURRENT_USER\\" + NestedPath(513, "i") + "]\r\n";
  tp::RegFileError error;
  // The text first names HKEY_CURRENT_USER\\Imported and then a 513-level key, so the import must
  // fail on the second section.
  EXPECT_FALSE(tp::ImportRegText(text, "deep.reg", &error));
  EXPECT_EQ(5, error.line) << error.ToString();
  // Imported does not exist, so the section before the failure was not applied either.
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_FILE_NOT_FOUND),
            Open(HKEY_CURRENT_USER, "Imported", tp::KEY_READ, &below));
}

// ---- lengths are bytes -------------------------------------------------------------------------

struct NameCase {
  const char* label;
  const char* name;  // UTF-8
};

// Every length the registry reports counts bytes: a caller that sizes its buffer from
// RegQueryInfoKey must be able to enumerate every name with it.
TEST_F(RegistryTest, KeyInformationMeasuresNamesInBytes) {
  // Each name but the first has letters of more than one byte, so its byte count exceeds its
  // letter count.
  const NameCase cases[] = {
      {"ascii", "plain"},
      {"two-byte letters", "caf\xc3\xa9-\xc3\xa9t\xc3\xa9"},              // café-été
      {"three-byte letters", "\xe2\x82\xac\xe2\x82\xac"},                // €€
      {"four-byte letter", "x\xf0\x9f\x90\x9f"},                          // x + a fish
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has its own parent with exactly one subkey and one value, so the maxima measure
    // only this case's name.
    const std::string parent = std::string("SOFTWARE\\Bytes\\") + c.label;
    HKEY key = Create(HKEY_LOCAL_MACHINE, parent.c_str());
    tp::RegCloseKey(Create(key, c.name));
    // Subkey name, value name and data are the same string, so one byte count checks all three.
    SetString(key, c.name, c.name);
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(0, tp::RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, &maxSub, nullptr,
                                     nullptr, &maxName, &maxData, nullptr, nullptr));
    const DWORD bytes = static_cast<DWORD>(std::strlen(c.name));
    EXPECT_EQ(bytes, maxSub);
    EXPECT_EQ(bytes, maxName);
    // The data maximum includes the zero that SetString stores.
    EXPECT_EQ(bytes + 1, maxData);
    // Buffers of exactly the reported size (plus the zero) hold the names.
    std::vector<char> name(maxSub + 1);
    DWORD size = maxSub + 1;
    ASSERT_EQ(0, tp::RegEnumKeyEx(key, 0, name.data(), &size, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(c.name, name.data());
    EXPECT_EQ(bytes, size);
    // The same check for value names, refilling the buffer with zeros at the new size.
    name.assign(maxName + 1, '\0');
    size = maxName + 1;
    ASSERT_EQ(0, tp::RegEnumValue(key, 0, name.data(), &size, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(c.name, name.data());
    EXPECT_EQ(bytes, size);
    tp::RegCloseKey(key);
  }
}

// ---- machine names -----------------------------------------------------------------------------

// A machine name becomes a directory below machines/: only one plain component names a machine.
TEST_F(RegistryTest, MachineNamesThatAreNoPlainNameAreUnknown) {
  ASSERT_EQ(0, ::mkdir((root_.path() + "/machines").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((root_.path() + "/machines/DBSERVER").c_str(), 0755));
  // None of these is a single plain component: some are dot components or only separators, others
  // carry a separator inside. Each must be ERROR_BAD_NETPATH with remote left null.
  const char* names[] = {".", "..", "\\\\.", "\\\\..", "\\\\", "\\\\\\", "../DBSERVER",
                         "DBSERVER/..", "\\\\machines/DBSERVER", "DBSERVER\\x", "a/b"};
  for (const char* name : names) {
    HKEY remote = nullptr;
    EXPECT_EQ(static_cast<LONG>(tp::ERROR_BAD_NETPATH),
              tp::RegConnectRegistry(name, HKEY_LOCAL_MACHINE, &remote))
        << name;
    EXPECT_EQ(nullptr, remote) << name;
  }
  // No store was made where a name pointed.
  struct stat st {};
  // Names such as "." or "../DBSERVER" could resolve to machines itself, so no registry.db may
  // have been created there.
  EXPECT_NE(0, ::stat((root_.path() + "/machines/registry.db").c_str(), &st));
  // The plain name still reaches the machine.
  HKEY remote = nullptr;
  // The same machine, named plainly, still connects after all the refusals.
  ASSERT_EQ(0, tp::RegConnectRegistry("\\\\DBSERVER", HKEY_LOCAL_MACHINE, &remote));
  tp::RegCloseKey(remote);
}

// ---- transactions and concurrency --------------------------------------------------------------

TEST_F(RegistryTest, ATransactionAppliesAllOrNothing) {
  {
    // Registry calls made while this object is in scope belong to the transaction until Commit.
    tp::RegTransaction transaction;
    ASSERT_EQ(0, transaction.status());
    // Makes both SOFTWARE\\Tx and Dropped, with a value, inside the transaction.
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tx\\Dropped");
    SetString(key, "v", "x");
    tp::RegCloseKey(key);
    // A failing call inside leaves the transaction usable.
    EXPECT_NE(0, tp::RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tx\\Nothing"));
  }  // not committed
  // Not even the intermediate SOFTWARE\\Tx survives the uncommitted scope.
  HKEY key = nullptr;
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_FILE_NOT_FOUND),
            Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tx", tp::KEY_READ, &key));
  {
    tp::RegTransaction transaction;
    tp::RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tx\\Kept"));
    // Commit returns 0, and the key remains after the transaction object is gone.
    EXPECT_EQ(0, transaction.Commit());
  }
  EXPECT_EQ(0, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tx\\Kept", tp::KEY_READ, &key));
  tp::RegCloseKey(key);
}

// Several writers at once, in threads and in processes, lose nothing.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  // 4 processes × 2 threads gives 8 writers, each with its own key W0 to W7 and 50 values in it.
  constexpr int kProcesses = 4;
  constexpr int kThreads = 2;
  constexpr int kWrites = 50;
  tp::RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Load"));

  // Each writer reopens its key on every iteration, so key creation and value writes interleave
  // with the other writers. A single failed call makes ok false.
  auto writer = [](int who) {
    bool ok = true;
    for (int i = 0; i < kWrites; ++i) {
      const std::string path = "SOFTWARE\\Load\\W" + std::to_string(who);
      HKEY key = nullptr;
      ok &= tp::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, tp::KEY_ALL_ACCESS,
                               nullptr, &key, nullptr) == 0;
      const DWORD value = static_cast<DWORD>(i);
      const std::string name = "v" + std::to_string(i);
      ok &= tp::RegSetValueEx(key, name.c_str(), 0, tp::REG_DWORD,
                              reinterpret_cast<const tp::BYTE*>(&value), sizeof value) == 0;
      tp::RegCloseKey(key);
    }
    return ok;
  };

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child runs its threads and reports only through its exit code. _exit skips atexit
    // handlers and static destructors in the forked copy of the test process.
    if (pid == 0) {
      bool ok = true;
      std::vector<std::thread> threads;
      std::vector<int> results(kThreads, 0);
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { results[t] = writer(p * kThreads + t) ? 1 : 0; });
      for (auto& thread : threads) thread.join();
      for (int r : results) ok &= r == 1;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Waits for every child; a nonzero exit means some call in that child failed.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  HKEY load = nullptr;
  ASSERT_EQ(0, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Load", tp::KEY_READ, &load));
  // Exactly one subkey per writer, 8 in all.
  EXPECT_EQ(static_cast<std::size_t>(kProcesses * kThreads), SubkeyNames(load).size());
  for (int who = 0; who < kProcesses * kThreads; ++who) {
    HKEY key = nullptr;
    ASSERT_EQ(0, Open(load, ("W" + std::to_string(who)).c_str(), tp::KEY_READ, &key));
    DWORD values = 0;
    ASSERT_EQ(0, tp::RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     &values, nullptr, nullptr, nullptr, nullptr));
    // Each writer's key must hold all 50 values, so no write was lost under contention.
    EXPECT_EQ(static_cast<DWORD>(kWrites), values) << who;
    tp::RegCloseKey(key);
  }
  tp::RegCloseKey(load);
}

}  // namespace
