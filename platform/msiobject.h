// The objects behind installer handles (platform/msi.h), shared by the installer's units:
// handles, records, databases and views, sessions. Not for the product: it sees only MSIHANDLE.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/msi.h"
#include "platform/winerror.h"

struct sqlite3;

namespace tarn::platform::msi {

class Object {
 public:
  enum class Kind { Record, Database, View, Session };
  explicit Object(Kind kind) : kind_(kind) {}
  virtual ~Object() = default;
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Runs the body of an installer call so that no exception leaves the platform layer: memory
// running out is ERROR_OUTOFMEMORY for a call that returns a status, anything else
// ERROR_FUNCTION_FAILED; a call that returns something else gives its own failure value.
template <typename Body>
UINT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_FUNCTION_FAILED;
  }
}

template <typename Body, typename Result>
auto Guarded(Body&& body, Result failure) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return static_cast<decltype(body())>(failure);
  }
}

// Puts `object` in the handle table: its new handle, 0 when the object is null.
MSIHANDLE AddHandle(std::shared_ptr<Object> object);
// The object of an open handle of that kind; null for any other handle.
std::shared_ptr<Object> FindHandle(MSIHANDLE handle, Object::Kind kind);

template <typename T>
std::shared_ptr<T> Find(MSIHANDLE handle) {
  return std::static_pointer_cast<T>(FindHandle(handle, T::kKind));
}

// The buffer rule of every call that returns a text (see platform/msi.h).
UINT CopyOut(std::string_view text, char* buffer, DWORD* cch);

// ---- records -------------------------------------------------------------------------------
struct Field {
  enum class Type { Null, Integer, Text, Stream };
  Type type = Type::Null;
  int integer = 0;
  std::string bytes;         // the text, or the stream's contents
  std::size_t position = 0;  // the stream's read position
};

class Record : public Object {
 public:
  static constexpr Kind kKind = Kind::Record;
  explicit Record(UINT count) : Object(kKind), fields(static_cast<std::size_t>(count) + 1) {}
  std::mutex mutex;
  std::vector<Field> fields;  // 0 to the count
};

// A field's value as text (null and streams as empty), for formatting and binding.
std::string FieldText(const Field& field);

class Session;

// The record as MsiFormatRecordA gives it; `session` (may be null) resolves [NAME].
std::string FormatRecord(Record& record, const Session* session);

// ---- databases -----------------------------------------------------------------------------
class Database : public Object {
 public:
  static constexpr Kind kKind = Kind::Database;
  Database() : Object(kKind) {}
  ~Database() override;
  sqlite3* db = nullptr;
  std::mutex mutex;       // guards `transact` and commits
  bool transact = false;  // changes wait for MsiDatabaseCommit
};

// Opens the package file `path` in a mode of MsiOpenDatabaseA. 0 or the installer's status.
UINT OpenDatabase(const char* path, const char* persist, std::shared_ptr<Database>* database);

// ---- sessions ------------------------------------------------------------------------------
class Session : public Object {
 public:
  static constexpr Kind kKind = Kind::Session;
  Session() : Object(kKind) {}
  std::shared_ptr<Database> database;
  mutable std::mutex mutex;
  std::map<std::string, std::string> properties;  // case-sensitive names
  std::map<std::string, INSTALLSTATE> actions;    // one entry per feature of the package
  bool productInstalled = false;
  MSIRUNMODE deferred = MSIRUNMODE_ADMIN;  // MSIRUNMODE_ADMIN: an immediate action
  std::string logFile;                     // below the platform root

  // The property as the running action sees it (empty when unset or out of its reach).
  std::string Property(const std::string& name) const;
};

}  // namespace tarn::platform::msi
