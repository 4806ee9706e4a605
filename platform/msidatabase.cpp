// Installer package databases and views over SQLite (platform/msi.h).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/msiobject.h"
#include "platform/winerror.h"

namespace tarn::platform::msi {

namespace {

// The installer tables a package holds, in the installer's column order (a SELECT * lists them
// so: Binary's Data is field 2).
constexpr const char* kPackageTables =
    "CREATE TABLE \"Property\"(\"Property\" TEXT PRIMARY KEY NOT NULL, \"Value\" TEXT);"
    "CREATE TABLE \"Binary\"(\"Name\" TEXT PRIMARY KEY NOT NULL, \"Data\" BLOB);"
    "CREATE TABLE \"Feature\"(\"Feature\" TEXT PRIMARY KEY NOT NULL, \"Feature_Parent\" TEXT,"
    " \"Title\" TEXT, \"Description\" TEXT, \"Display\" INTEGER, \"Level\" INTEGER NOT NULL"
    " DEFAULT 1, \"Directory_\" TEXT, \"Attributes\" INTEGER NOT NULL DEFAULT 0);";

// Lets a step wait up to five seconds for a lock held by another connection to the same file
// before it fails with SQLITE_BUSY.
constexpr int kBusyMilliseconds = 5000;

// Runs one or more statements in a row. It is true only when all of them succeed, and SQLite's
// error text is thrown away.
bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A package comes from outside: its schema may hold views or triggers written by anyone, so they
// may call no function with side effects, and a double-quoted name is never taken for a text.
void Harden(sqlite3* db) {
  // With an untrusted schema, a view or trigger of the file may call only functions that SQLite
  // marks harmless.
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  // With triggers turned off, an INSERT, UPDATE or DELETE of a view runs no trigger stored in the
  // package.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  // A limit of zero attached databases makes any ATTACH fail, so a connection reaches only its own
  // file.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_busy_timeout(db, kBusyMilliseconds);
}

// True when the file reads as a SQLite database: its header and schema can be read.
bool ReadsAsDatabase(sqlite3* db) {
  // sqlite3_open_v2 reads nothing of the file, so a file that is not SQLite gets through the open.
  // It fails only here, when the schema is first read.
  sqlite3_stmt* probe = nullptr;
  bool ok = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &probe, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(probe) == SQLITE_ROW;
  // sqlite3_finalize does nothing with a null statement, so a failed prepare needs no separate
  // branch.
  sqlite3_finalize(probe);
  return ok;
}

// ---- the installer's SQL ---------------------------------------------------------------------

struct Binding {
  // One entry for each '?' of the translated SQL, in order: entry i is SQLite parameter i + 1.
  enum class Kind { Text, Parameter } kind;
  std::string text;   // Kind::Text: a literal of the query
  std::size_t field;  // Kind::Parameter: the record field
};

// These words are copied out in upper case. Any other bare word is read as a name and quoted, so a
// word of SQLite's that is not listed (LIKE, LIMIT) becomes a name.
constexpr const char* kKeywords[] = {"SELECT", "DISTINCT", "FROM",   "WHERE", "AND",   "OR",
                                     "NOT",    "IS",       "NULL",   "ORDER", "BY",    "INSERT",
                                     "INTO",   "VALUES",   "UPDATE", "SET",   "DELETE"};

bool IsKeyword(const std::string& upper) {
  for (const char* k : kKeywords)
    if (upper == k) return true;
  return false;
}

// Bytes of 0x80 and above count, so a UTF-8 name passes as one name.
bool IsNameByte(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c >= 0x80; }

// An embedded double quote is doubled, so the name x"y becomes "x""y" and stays one identifier.
void AppendIdentifier(std::string* out, std::string_view name) {
  *out += '"';
  for (char c : name) {
    if (c == '"') *out += '"';
    *out += c;
  }
  *out += '"';
}

// Reads a name at query[*i], bare or in backquotes, and a column's table before it
// (table.column), into `out` as SQLite identifiers. False for a malformed name.
bool ReadName(std::string_view query, std::size_t* i, std::string* out) {
  // Each pass reads one component. A '.' right after it starts the next one, so `Property`.`Value`
  // gives "Property"."Value", while a trailing '.' fails on the empty component.
  for (;;) {
    std::size_t start = *i;
    std::size_t end = start;
    if (start < query.size() && query[start] == '`') {
      end = query.find('`', start + 1);
      // An unclosed backquote or an empty `` is no name.
      if (end == std::string_view::npos || end == start + 1) return false;
      AppendIdentifier(out, query.substr(start + 1, end - start - 1));
      *i = end + 1;
    } else {
      while (end < query.size() && IsNameByte(static_cast<unsigned char>(query[end]))) ++end;
      if (end == start) return false;
      AppendIdentifier(out, query.substr(start, end - start));
      *i = end;
    }
    if (*i >= query.size() || query[*i] != '.') return true;
    *out += '.';
    ++*i;
  }
}

// Translates one query of the installer's SQL into SQLite's, token by token: keywords and
// operators are written out, names quoted, integers copied digit by digit, and each text literal
// and ? becomes a parameter, so nothing of the query's text is read as SQL it was not written
// as. False for a token the installer's SQL does not have.
bool Translate(std::string_view query, std::string* sql, std::vector<Binding>* bindings) {
  sql->clear();
  bindings->clear();
  std::size_t parameters = 0;
  bool first = true;
  // What the last token was: a name right before '(' would call a function of SQLite's, which
  // the installer's SQL has none of; only the table of INSERT INTO takes a list there.
  enum class Last { Other, Into, Name, TableOfInsert } last = Last::Other;
  for (std::size_t i = 0; i < query.size();) {
    const unsigned char c = static_cast<unsigned char>(query[i]);
    // Blanks only separate tokens. The output puts exactly one blank between tokens again.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    // Every token but the first gets a blank before it, so two tokens never run together into one
    // word of SQLite's.
    if (!sql->empty()) *sql += ' ';
    const Last before = last;
    last = Last::Other;
    if (c == '`') {
      if (!ReadName(query, &i, sql)) return false;
      // A name right after INTO is the insert's table, the one name that may be followed by '('.
      last = before == Last::Into ? Last::TableOfInsert : Last::Name;
    } else if (c == '\'') {
      const std::size_t end = query.find('\'', i + 1);
      if (end == std::string_view::npos) return false;
      // A literal ends at the next quote and nothing in it is interpreted. 'a;b' is bound as the
      // text a;b, so SELECT * FROM Property WHERE Value = 'a;b' becomes SELECT * FROM "Property"
      // WHERE "Value" = ? with one text binding.
      bindings->push_back({Binding::Kind::Text, std::string(query.substr(i + 1, end - i - 1)), 0});
      *sql += '?';
      i = end + 1;
    } else if (c == '?') {
      // The first '?' takes record field 1, the second field 2, whatever the literals between
      // them.
      bindings->push_back({Binding::Kind::Parameter, std::string(), ++parameters});
      *sql += '?';
      ++i;
    } else if (std::isdigit(c) != 0 || (c == '-' && i + 1 < query.size() &&
                                        std::isdigit(static_cast<unsigned char>(query[i + 1])))) {
      std::size_t end = i + 1;
      while (end < query.size() && std::isdigit(static_cast<unsigned char>(query[end]))) ++end;
      // Digits followed by a name byte are refused, as in 1e5 or 0x1F. An integer therefore never
      // becomes a float, a hex literal or a name.
      if (end < query.size() && IsNameByte(static_cast<unsigned char>(query[end]))) return false;
      *sql += query.substr(i, end - i);
      i = end;
    } else if (IsNameByte(c)) {
      std::size_t end = i;
      while (end < query.size() && IsNameByte(static_cast<unsigned char>(query[end]))) ++end;
      const std::string_view name = query.substr(i, end - i);
      std::string upper(name);
      for (char& u : upper) u = static_cast<char>(std::toupper(static_cast<unsigned char>(u)));
      if (IsKeyword(upper)) {
        *sql += upper;
        i = end;
        if (upper == "INTO") last = Last::Into;
      } else {
        // A bare name cannot start the query. A backquoted first token is caught by the verb test
        // at the end.
        if (first) return false;  // a query starts with its verb
        if (!ReadName(query, &i, sql)) return false;
        last = before == Last::Into ? Last::TableOfInsert : Last::Name;
      }
    } else if (c == '<' || c == '>') {
      *sql += static_cast<char>(c);
      // Only <=, >= and <> are taken as two-character operators. Other characters such as '!'
      // reach the refusal below.
      if (i + 1 < query.size() && (query[i + 1] == '=' || (c == '<' && query[i + 1] == '>')))
        *sql += query[++i];
      ++i;
    } else if (std::strchr("=,()*", c) != nullptr) {
      // A name followed by '(' would be a function call, as in max(Level), and is refused. INSERT
      // INTO T (…) passes because T is marked as the insert's table.
      if (c == '(' && before == Last::Name) return false;
      *sql += static_cast<char>(c);
      ++i;
    } else {
      return false;
    }
    first = false;
  }
  // An empty query, or one of blanks only, is refused.
  if (sql->empty()) return false;
  // The verb is the text up to the first blank: "SELECT" for a query that starts with select,
  // written in any case.
  const std::string verb = sql->substr(0, sql->find(' '));
  return verb == "SELECT" || verb == "INSERT" || verb == "UPDATE" || verb == "DELETE";
}

}  // namespace

Database::~Database() {
  if (db == nullptr) return;
  // transact means a BEGIN is still open. Rolling it back drops every change since the last
  // commit.
  if (transact) Exec(db, "ROLLBACK");  // changes never committed are dropped
  sqlite3_close_v2(db);
}

// `persist` is read as a small number: 0 read-only, 1 transact, 2 direct, 3 create with transact,
// 4 create direct.
UINT OpenDatabase(const char* path, const char* persist, std::shared_ptr<Database>* database) {
  database->reset();
  if (path == nullptr || *path == '\0') return ERROR_INVALID_PARAMETER;
  const auto mode = reinterpret_cast<std::uintptr_t>(persist);
  // Any other pointer value, such as a real path to an output database, is refused.
  if (mode > 4) return ERROR_INVALID_PARAMETER;  // a copy to an output database: not offered
  const bool create = mode == 3 || mode == 4;
  const bool readOnly = mode == 0;
  if (create) {
    // An existing file is removed first, so a created package always starts with only the three
    // tables. A missing file (ENOENT) is no failure.
    if (::unlink(path) != 0 && errno != ENOENT) return ERROR_CREATE_FAILED;
  } else {
    struct stat st {};
    // An empty file would open as an empty database; a directory or device is no package.
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return ERROR_OPEN_FAILED;
  }
  auto opened = std::make_shared<Database>();
  const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
  // A failed open can still leave a connection in opened->db. Returning here lets the Database
  // destructor close it.
  if (sqlite3_open_v2(path, &opened->db, flags, nullptr) != SQLITE_OK) {
    return create ? ERROR_CREATE_FAILED : ERROR_OPEN_FAILED;
  }
  Harden(opened->db);
  if (create) {
    // The three tables are created in one transaction, so a failure leaves no partial schema.
    if (!Exec(opened->db, "BEGIN") || !Exec(opened->db, kPackageTables) ||
        !Exec(opened->db, "COMMIT")) {
      return ERROR_CREATE_FAILED;
    }
  } else if (!ReadsAsDatabase(opened->db)) {
    return ERROR_OPEN_FAILED;
  }
  // Modes 1 and 3 keep a transaction open from here on. Their changes reach the file only at
  // MsiDatabaseCommit; a create in mode 3 has already committed its tables above.
  if (mode == 1 || mode == 3) {
    if (!Exec(opened->db, "BEGIN")) return ERROR_OPEN_FAILED;
    opened->transact = true;
  }
  *database = std::move(opened);
  return ERROR_SUCCESS;
}

// A view: one translated query, with its parameters, over a database that it keeps open.
class View : public Object {
 public:
  static constexpr Kind kKind = Kind::View;
  View() : Object(kKind) {}
  ~View() override { sqlite3_finalize(statement); }
  // Also keeps the connection open after the database's own handle is closed.
  std::shared_ptr<Database> database;  // declared first: outlives the statement
  // Guards the statement and both flags, since one view handle may be used from several threads.
  std::mutex mutex;
  sqlite3_stmt* statement = nullptr;
  std::vector<Binding> bindings;
  // Set by a successful MsiViewExecute. MsiViewFetch refuses to run without it.
  bool executed = false;
  // Set once the rows have run out. Further fetches then answer ERROR_NO_MORE_ITEMS without
  // stepping again, which would start the query over.
  bool done = false;
};

}  // namespace tarn::platform::msi

namespace tarn::platform {

using msi::Binding;
using msi::Database;
using msi::Field;
using msi::Record;
using msi::View;

static UINT MsiOpenDatabaseABody(const char* databasePath, const char* persist,
                                 MSIHANDLE* database) {
  // *database is set to 0 before anything can fail, so a failed call never leaves an old value in
  // it.
  if (database == nullptr) return ERROR_INVALID_PARAMETER;
  *database = 0;
  std::shared_ptr<Database> opened;
  const UINT status = msi::OpenDatabase(databasePath, persist, &opened);
  if (status != ERROR_SUCCESS) return status;
  *database = msi::AddHandle(std::move(opened));
  return ERROR_SUCCESS;
}

static UINT MsiDatabaseCommitBody(MSIHANDLE handle) {
  const auto database = msi::Find<Database>(handle);
  if (database == nullptr) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(database->mutex);
  if (!database->transact) return ERROR_SUCCESS;
  if (!msi::Exec(database->db, "COMMIT")) return ERROR_FUNCTION_FAILED;
  // A new transaction begins at once, so later changes wait for the next commit again. If BEGIN
  // fails, later changes are written directly and the destructor has nothing to roll back.
  if (!msi::Exec(database->db, "BEGIN")) database->transact = false;
  return ERROR_SUCCESS;
}

static UINT MsiDatabaseOpenViewABody(MSIHANDLE handle, const char* query, MSIHANDLE* view) {
  if (view == nullptr || query == nullptr) return ERROR_INVALID_PARAMETER;
  *view = 0;
  const auto database = msi::Find<Database>(handle);
  if (database == nullptr) return ERROR_INVALID_HANDLE;
  auto opened = std::make_shared<View>();
  opened->database = database;
  std::string sql;
  if (!msi::Translate(query, &sql, &opened->bindings)) return ERROR_BAD_QUERY_SYNTAX;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(database->db, sql.c_str(), static_cast<int>(sql.size()),
                                    &opened->statement, &tail);
  if (rc != SQLITE_OK || opened->statement == nullptr) {
    // The low byte is the primary result code. SQLITE_ERROR, which covers an unknown table or
    // column, counts as bad syntax; anything else (busy, not a database) counts as a failure of
    // the call.
    return (rc & 0xFF) == SQLITE_ERROR ? ERROR_BAD_QUERY_SYNTAX : ERROR_FUNCTION_FAILED;
  }
  *view = msi::AddHandle(std::move(opened));
  return ERROR_SUCCESS;
}

static UINT MsiViewExecuteBody(MSIHANDLE handle, MSIHANDLE recordHandle) {
  const auto view = msi::Find<View>(handle);
  if (view == nullptr) return ERROR_INVALID_HANDLE;
  std::shared_ptr<Record> record;
  if (recordHandle != 0) {
    record = msi::Find<Record>(recordHandle);
    if (record == nullptr) return ERROR_INVALID_HANDLE;
  }
  std::lock_guard<std::mutex> lock(view->mutex);
  sqlite3_stmt* statement = view->statement;
  // Any rows still pending from an earlier execution are dropped, and every parameter returns to
  // null, before the new values are bound.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  view->executed = false;
  view->done = false;
  for (std::size_t i = 0; i < view->bindings.size(); ++i) {
    const Binding& binding = view->bindings[i];
    const int index = static_cast<int>(i + 1);
    // A literal binding needs no record. A '?' needs one, and it fails the call.
    if (binding.kind == Binding::Kind::Text) {
      // The installer keeps no empty texts: '' is null.
      if (binding.text.empty())
        sqlite3_bind_null(statement, index);
      else
        sqlite3_bind_text(statement, index, binding.text.data(),
                          static_cast<int>(binding.text.size()), SQLITE_TRANSIENT);
      continue;
    }
    if (record == nullptr) return ERROR_FUNCTION_FAILED;
    std::lock_guard<std::mutex> fields(record->mutex);
    // The fields vector includes field 0, so field n exists only when there are more than n
    // entries.
    if (binding.field >= record->fields.size()) return ERROR_FUNCTION_FAILED;
    const Field& field = record->fields[binding.field];
    switch (field.type) {
      case Field::Type::Null:
        sqlite3_bind_null(statement, index);
        break;
      case Field::Type::Integer:
        sqlite3_bind_int(statement, index, field.integer);
        break;
      case Field::Type::Text:
        sqlite3_bind_text(statement, index, field.bytes.data(),
                          static_cast<int>(field.bytes.size()), SQLITE_TRANSIENT);
        break;
      case Field::Type::Stream:
        sqlite3_bind_blob64(statement, index, field.bytes.data(), field.bytes.size(),
                            SQLITE_TRANSIENT);
        break;
    }
  }
  // A change runs to completion here, and a constraint failure such as a duplicate key, or a
  // read-only database, gives ERROR_FUNCTION_FAILED. The reset releases the statement. A SELECT is
  // not stepped until it is fetched.
  if (!sqlite3_stmt_readonly(statement)) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) return ERROR_FUNCTION_FAILED;
    view->done = true;
  }
  view->executed = true;
  return ERROR_SUCCESS;
}

static UINT MsiViewFetchBody(MSIHANDLE handle, MSIHANDLE* recordHandle) {
  if (recordHandle == nullptr) return ERROR_INVALID_PARAMETER;
  *recordHandle = 0;
  const auto view = msi::Find<View>(handle);
  if (view == nullptr) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(view->mutex);
  sqlite3_stmt* statement = view->statement;
  // A view holding a change has no rows to fetch, even after it has been executed.
  if (!view->executed || !sqlite3_stmt_readonly(statement)) return ERROR_FUNCTION_FAILED;
  if (view->done) return ERROR_NO_MORE_ITEMS;
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) {
    view->done = true;
    return ERROR_NO_MORE_ITEMS;
  }
  if (rc != SQLITE_ROW) return ERROR_FUNCTION_FAILED;
  const int columns = sqlite3_column_count(statement);
  // Column c goes to field c + 1, and field 0 stays null.
  auto record = std::make_shared<Record>(static_cast<UINT>(columns));
  for (int c = 0; c < columns; ++c) {
    Field& field = record->fields[static_cast<std::size_t>(c) + 1];
    switch (sqlite3_column_type(statement, c)) {
      case SQLITE_NULL:
        break;
      case SQLITE_INTEGER: {
        const sqlite3_int64 value = sqlite3_column_int64(statement, c);
        // INT32_MIN is left out because it equals MSI_NULL_INTEGER, which would read as null. It
        // and any value beyond 32 bits, such as 5000000000, fall through and are given as decimal
        // text.
        if (value > INT32_MIN && value <= INT32_MAX) {
          field.type = Field::Type::Integer;
          field.integer = static_cast<int>(value);
          break;
        }
        [[fallthrough]];  // beyond the installer's integers: its text
      }
      case SQLITE_FLOAT:
      case SQLITE_TEXT: {
        // SQLite converts a float or an integer to text here. A null pointer means the conversion
        // itself failed.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        if (text == nullptr) return ERROR_FUNCTION_FAILED;
        field.bytes.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
        // An empty text leaves the field null, as the installer keeps no empty texts.
        if (!field.bytes.empty()) field.type = Field::Type::Text;
        break;
      }
      case SQLITE_BLOB: {
        const void* data = sqlite3_column_blob(statement, c);
        const int size = sqlite3_column_bytes(statement, c);
        // A blob is always a stream, even an empty one. SQLite gives a null pointer for a
        // zero-length blob, which leaves the stream empty.
        field.type = Field::Type::Stream;
        if (data != nullptr)
          field.bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
        break;
      }
    }
  }
  *recordHandle = msi::AddHandle(std::move(record));
  return ERROR_SUCCESS;
}

static UINT MsiViewCloseBody(MSIHANDLE handle) {
  const auto view = msi::Find<View>(handle);
  if (view == nullptr) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(view->mutex);
  // The bound parameters stay in place. The next MsiViewExecute clears and binds them again.
  sqlite3_reset(view->statement);
  view->executed = false;
  view->done = false;
  return ERROR_SUCCESS;
}

static UINT MsiViewGetColumnInfoBody(MSIHANDLE handle, MSICOLINFO info, MSIHANDLE* recordHandle) {
  if (recordHandle == nullptr || (info != MSICOLINFO_NAMES && info != MSICOLINFO_TYPES))
    return ERROR_INVALID_PARAMETER;
  *recordHandle = 0;
  const auto view = msi::Find<View>(handle);
  if (view == nullptr) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(view->mutex);
  // Column names and declared types come from the prepared statement, so this works before
  // MsiViewExecute too.
  const int columns = sqlite3_column_count(view->statement);
  auto record = std::make_shared<Record>(static_cast<UINT>(columns));
  for (int c = 0; c < columns; ++c) {
    Field& field = record->fields[static_cast<std::size_t>(c) + 1];
    field.type = Field::Type::Text;
    if (info == MSICOLINFO_NAMES) {
      const char* name = sqlite3_column_name(view->statement, c);
      field.bytes = name != nullptr ? name : "";
    } else {
      const char* declared = sqlite3_column_decltype(view->statement, c);
      std::string type = declared != nullptr ? declared : "";
      for (char& t : type) t = static_cast<char>(std::toupper(static_cast<unsigned char>(t)));
      // A declared type containing INT gives "i4", exactly BLOB gives "v0", and everything else
      // gives "s0". That includes TEXT and a column with no declared type, such as a literal in
      // the select list.
      field.bytes = type.find("INT") != std::string::npos ? "i4" : type == "BLOB" ? "v0" : "s0";
    }
    // Only an empty column name can make a field null here; a type is never empty.
    if (field.bytes.empty()) field.type = Field::Type::Null;
  }
  *recordHandle = msi::AddHandle(std::move(record));
  return ERROR_SUCCESS;
}

// The calls themselves: no exception leaves the platform layer.
UINT MsiOpenDatabaseA(const char* databasePath, const char* persist, MSIHANDLE* database) {
  return msi::Guarded([&] { return MsiOpenDatabaseABody(databasePath, persist, database); });
}

UINT MsiDatabaseCommit(MSIHANDLE database) {
  return msi::Guarded([&] { return MsiDatabaseCommitBody(database); });
}

UINT MsiDatabaseOpenViewA(MSIHANDLE database, const char* query, MSIHANDLE* view) {
  return msi::Guarded([&] { return MsiDatabaseOpenViewABody(database, query, view); });
}

UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE record) {
  return msi::Guarded([&] { return MsiViewExecuteBody(view, record); });
}

UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE* record) {
  return msi::Guarded([&] { return MsiViewFetchBody(view, record); });
}

UINT MsiViewClose(MSIHANDLE view) {
  return msi::Guarded([&] { return MsiViewCloseBody(view); });
}

UINT MsiViewGetColumnInfo(MSIHANDLE view, MSICOLINFO info, MSIHANDLE* record) {
  return msi::Guarded([&] { return MsiViewGetColumnInfoBody(view, info, record); });
}

}  // namespace tarn::platform
