// Keys written straight into a registry store file, as another program writing the database (or
// a build that had no depth limit) can leave them: a chain of keys far deeper than the registry
// calls make. Whatever reads the registry must still cope with such a tree, also on a thread
// with a small stack (OnSmallStack). Tests that use this link SQLite themselves
// (PkgConfig::SQLITE3).
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::test {

// Appends a chain of `depth` keys, each named `name`, below the existing key `parentPath`
// (components from the hive down, e.g. {"HKEY_CURRENT_USER", "Software", "Deep"}) of the store
// registry.db in `root`, in one transaction. Returns the row id of the deepest key, or -1.
inline std::int64_t PlantKeyChain(const std::string& root, const std::vector<std::string>& parentPath,
                                  int depth, const std::string& name) {
  // The store compares names by their ASCII lower case ("fold").
  const auto fold = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((root + "/registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_busy_timeout(db, 60000);
  std::int64_t id = 0;  // the hives are the keys whose parent is 0
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE parent=? AND fold=?", -1, &find, nullptr);
  for (const std::string& component : parentPath) {
    const std::string folded = fold(component);
    sqlite3_bind_int64(find, 1, id);
    sqlite3_bind_text(find, 2, folded.c_str(), -1, SQLITE_TRANSIENT);
    id = sqlite3_step(find) == SQLITE_ROW ? sqlite3_column_int64(find, 0) : -1;
    sqlite3_reset(find);
    if (id < 0) break;
  }
  sqlite3_finalize(find);
  sqlite3_stmt* insert = nullptr;
  if (id > 0 &&
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "INSERT INTO keys(parent,name,fold) VALUES(?,?,?)", -1, &insert,
                         nullptr) == SQLITE_OK) {
    const std::string folded = fold(name);
    for (int level = 0; level < depth && id > 0; ++level) {
      sqlite3_bind_int64(insert, 1, id);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, folded.c_str(), -1, SQLITE_TRANSIENT);
      id = sqlite3_step(insert) == SQLITE_DONE ? sqlite3_last_insert_rowid(db) : -1;
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, id > 0 ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
      id = -1;
  } else {
    id = -1;
  }
  sqlite3_close(db);
  return id;
}

// Runs `work` on a thread whose stack is `stackBytes`: a walk that recursed once per level would
// overflow it long before the trees below end, and the test program would die of SIGSEGV.
template <typename Work>
void OnSmallStack(std::size_t stackBytes, Work work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<Work*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace tarn::test
