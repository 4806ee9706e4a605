// The registry as a store shared with other processes and other writers of the database: readers
// go on while another connection holds the write lock, writers wait a bounded time and say so,
// and trees that another program stored deeper than the registry would make are still deleted.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "test_root.h"

namespace tp = tarn::platform;
using tp::DWORD;
using tp::HKEY;
using tp::LONG;

namespace {

// A second connection to the store, as another program (or another process of ours) holds it.
class DirectConnection {
 public:
  explicit DirectConnection(const std::string& root) {
    const std::string path = root + "/registry.db";
    ok_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  }
  ~DirectConnection() { sqlite3_close(db_); }
  DirectConnection(const DirectConnection&) = delete;
  DirectConnection& operator=(const DirectConnection&) = delete;

  bool ok() const { return ok_; }
  sqlite3* db() const { return db_; }
  int Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::int64_t Number(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

// Runs `work` in a child process and tells whether it exited with 0: the child's store
// connection is its own, so this process opens the store afresh afterwards.
template <typename Work>
bool InChild(Work work) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SetText(HKEY root, const char* path, const char* name, const char* text) {
  HKEY key = nullptr;
  if (tp::RegCreateKeyEx(root, path, 0, nullptr, 0, tp::KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      0)
    return false;
  const LONG status = tp::RegSetValueEx(key, name, 0, tp::REG_SZ,
                                        reinterpret_cast<const tp::BYTE*>(text),
                                        static_cast<DWORD>(std::strlen(text) + 1));
  tp::RegCloseKey(key);
  return status == 0;
}

class RegistryStoreTest : public ::testing::Test {
 protected:
  tarn::test::TempPlatformRoot root_;
};

// A writer holds the store (an import running in another process). Opening the store, reading
// values, enumerating and the machine identity that the services library reads at start-up all
// proceed; a writer of ours waits the bounded time and reports ERROR_TIMEOUT.
TEST_F(RegistryStoreTest, ReadersProceedWhileAnotherConnectionWrites) {
  // The store and its data come from another process, so that this one opens the store while
  // the writer holds it.
  ASSERT_TRUE(InChild([] {
    return SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN", "v", "committed") &&
           SetText(HKEY_LOCAL_MACHINE,
                   "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                   "ComputerName", "STOREHOST");
  }));
  // A short wait: an implementation that waited for the writer would fail here rather than
  // hang the suite.
  ASSERT_EQ(0, ::setenv("TARN_REGISTRY_WAIT_MS", "200", 1));

  DirectConnection writer(root_.path());
  ASSERT_TRUE(writer.ok());
  ASSERT_EQ(SQLITE_OK, writer.Exec("BEGIN IMMEDIATE"));
  ASSERT_EQ(SQLITE_OK, writer.Exec("UPDATE vals SET data=CAST('uncommitted' AS BLOB)"));

  HKEY key = nullptr;
  ASSERT_EQ(0, tp::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN", 0, tp::KEY_READ, &key));
  char text[32] = {};
  DWORD size = sizeof text;
  ASSERT_EQ(0, tp::RegQueryValueEx(key, "v", nullptr, nullptr,
                                   reinterpret_cast<tp::BYTE*>(text), &size));
  EXPECT_STREQ("committed", text);  // the last commit, not the writer's unfinished work
  DWORD values = 0;
  EXPECT_EQ(0, tp::RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &values, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, values);
  char computer[64] = {};
  DWORD computerSize = sizeof computer;
  EXPECT_TRUE(tp::GetComputerName(computer, &computerSize));
  EXPECT_STREQ("STOREHOST", computer);
  tp::OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  EXPECT_TRUE(tp::GetVersionEx(&version));

  // Writers exclude each other: ours gives up after the bounded wait, and says why.
  const LONG timeout = static_cast<LONG>(tp::ERROR_TIMEOUT);
  EXPECT_EQ(timeout, tp::RegSetValueEx(HKEY_LOCAL_MACHINE, "w", 0, tp::REG_SZ,
                                       reinterpret_cast<const tp::BYTE*>("x"), 2));
  {
    tp::RegTransaction transaction;
    EXPECT_EQ(timeout, transaction.status());
  }
  tp::RegCloseKey(key);

  // Once the writer is done, ours goes through.
  ASSERT_EQ(SQLITE_OK, writer.Exec("ROLLBACK"));
  EXPECT_EQ(0, tp::RegSetValueEx(HKEY_LOCAL_MACHINE, "w", 0, tp::REG_SZ,
                                 reinterpret_cast<const tp::BYTE*>("x"), 2));
  ::unsetenv("TARN_REGISTRY_WAIT_MS");
}

// A tree far deeper than the registry makes (stored by another program writing the database)
// is read and deleted without a walk on the call stack, and no key is made below it.
TEST_F(RegistryStoreTest, AnyStoredTreeIsDeleted) {
  constexpr int kDepth = 20000;
  ASSERT_TRUE(SetText(HKEY_CURRENT_USER, "Software\\Deep", "top", "t"));
  ASSERT_TRUE(SetText(HKEY_CURRENT_USER, "Software\\Beside", "kept", "k"));

  DirectConnection direct(root_.path());
  ASSERT_TRUE(direct.ok());
  const std::int64_t before = direct.Number("SELECT count(*) FROM keys");
  std::int64_t parent = direct.Number(
      "SELECT k.id FROM keys k JOIN keys s ON k.parent=s.id WHERE k.fold='deep' AND s.fold='software'");
  ASSERT_GT(parent, 0);
  ASSERT_EQ(SQLITE_OK, direct.Exec("BEGIN IMMEDIATE"));
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(direct.db(),
                                          "INSERT INTO keys(parent,name,fold) VALUES(?,'d','d')",
                                          -1, &insert, nullptr));
  for (int level = 0; level < kDepth; ++level) {
    sqlite3_bind_int64(insert, 1, parent);
    ASSERT_EQ(SQLITE_DONE, sqlite3_step(insert));
    sqlite3_reset(insert);
    parent = sqlite3_last_insert_rowid(direct.db());
  }
  sqlite3_finalize(insert);
  ASSERT_EQ(SQLITE_OK,
            direct.Exec("INSERT INTO vals(key,name,fold,type,data) VALUES(" +
                        std::to_string(parent) + ",'bottom','bottom',1,CAST('b' AS BLOB))"));
  ASSERT_EQ(SQLITE_OK, direct.Exec("COMMIT"));

  // The deepest key is reached and named, and nothing can be made below it.
  std::string path = "Software\\Deep";
  for (int level = 0; level < kDepth; ++level) path += "\\d";
  HKEY bottom = nullptr;
  ASSERT_EQ(0, tp::RegOpenKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, tp::KEY_ALL_ACCESS, &bottom));
  EXPECT_EQ("HKEY_CURRENT_USER\\" + path, tp::RegKeyPath(bottom));
  HKEY below = nullptr;
  EXPECT_EQ(static_cast<LONG>(tp::ERROR_BADKEY),
            tp::RegCreateKeyEx(bottom, "more", 0, nullptr, 0, tp::KEY_ALL_ACCESS, nullptr, &below,
                               nullptr));
  tp::RegCloseKey(bottom);

  EXPECT_EQ(0, tp::RegDeleteTree(HKEY_CURRENT_USER, "Software\\Deep"));
  EXPECT_EQ(before - 1, direct.Number("SELECT count(*) FROM keys"));
  EXPECT_EQ(0, direct.Number("SELECT count(*) FROM vals WHERE fold IN ('top','bottom')"));
  HKEY key = nullptr;
  EXPECT_EQ(0, tp::RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Beside", 0, tp::KEY_READ, &key));
  tp::RegCloseKey(key);
}

}  // namespace
