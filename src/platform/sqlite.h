// A thin RAII layer over SQLite: a connection, prepared statements with bound parameters, and rows
// read back as ordered JSON maps. A Connection belongs to one thread at a time; operations borrow
// one from the pool of their `Database` (database_handle.h). Errors are thrown as `DatabaseError`
// carrying SQLite's code and message, so a constraint failure reads "FOREIGN KEY constraint failed"
// and the like.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_text.h"

namespace tavrin::platform {

class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }  // extended result code
  bool is_constraint() const { return (code_ & 0xff) == SQLITE_CONSTRAINT; }
  bool is_foreign_key() const { return code_ == SQLITE_CONSTRAINT_FOREIGNKEY; }

 private:
  int code_;
};

class Statement;

// A value bound to a statement parameter: null, integer, real or text. JSON values bind by type
// (booleans as 0 or 1; maps and lists as their JSON text).
struct DbNull {};
inline constexpr DbNull db_null{};

class Connection {
 public:
  explicit Connection(const std::string& path,
                      int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  // A statement of the text. The connection keeps up to `kCachedStatements` prepared statements
  // and hands the same one out again for the same text (reset, bindings cleared) when it is not
  // in use; PRAGMA and EXPLAIN texts are prepared afresh each time. A statement must be
  // destroyed before its connection.
  Statement prepare(std::string_view sql);
  static constexpr size_t kCachedStatements = 48;

  // Prepares, binds and runs a statement that returns no rows; gives the number of changed rows.
  template <class... Args>
  int64_t execute(std::string_view sql, const Args&... args);
  // Prepares, binds and reads every row as an ordered map keyed by column name.
  template <class... Args>
  std::vector<OrderedJson> query(std::string_view sql, const Args&... args);
  // The first row, or none.
  template <class... Args>
  std::optional<OrderedJson> query_one(std::string_view sql, const Args&... args);
  // The first column of the first row (null when there is none).
  template <class... Args>
  OrderedJson scalar(std::string_view sql, const Args&... args);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  bool in_transaction() const;
  void close();

  // Attaches the database file at `path` under the schema name `schema` (a name of the system's
  // own, not outside input), made the owner's alone first, as the connection's own file is.
  // Throws DatabaseError when SQLite cannot attach it; not inside a transaction.
  void attach(std::string_view schema, const std::string& path);
  // Attaches the database file at `path` only when it exists: a missing file is an error
  // (SQLITE_CANTOPEN), never a new empty one. Not inside a transaction.
  void attach_existing(std::string_view schema, const std::string& path);
  // Whether a database is attached under `schema` ("main" always is).
  bool has_schema(std::string_view schema) const;
  // Detaches the database attached under `schema`, when there is one; not inside a transaction.
  void detach(std::string_view schema);

 private:
  struct StatementCache;
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  // A statement owned by a connection's cache: destroying it resets it and marks it free.
  Statement(sqlite3* db, sqlite3_stmt* cached, bool* in_use)
      : db_(db), stmt_(cached), in_use_(in_use) {}
  ~Statement();
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        in_use_(std::exchange(other.in_use_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, DbNull);
  void bind(int index, std::nullptr_t) { bind(index, db_null); }
  void bind(int index, int64_t value);
  void bind(int index, int value) { bind(index, static_cast<int64_t>(value)); }
  void bind(int index, bool value) { bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  void bind(int index, double value);
  void bind(int index, std::string_view value);
  void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
  void bind(int index, const char* value) { bind(index, std::string_view(value)); }
  void bind(int index, const Json& value);
  void bind(int index, const OrderedJson& value);
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value)
      bind(index, *value);
    else
      bind(index, db_null);
  }

  template <class... Args>
  void bind_all(const Args&... args) {
    int index = 1;
    (bind(index++, args), ...);
  }

  // Steps once: true while a row is available.
  bool step();
  void reset();
  int column_count() const;
  std::string column_name(int index) const;
  OrderedJson column(int index) const;
  OrderedJson row() const;  // the current row as an ordered map

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache's flag when the cache owns stmt_
};

[[noreturn]] void throw_database_error(sqlite3* db, int code);

template <class... Args>
int64_t Connection::execute(std::string_view sql, const Args&... args) {
  Statement stmt = prepare(sql);
  stmt.bind_all(args...);
  while (stmt.step()) {
  }
  return changes();
}

template <class... Args>
std::vector<OrderedJson> Connection::query(std::string_view sql, const Args&... args) {
  Statement stmt = prepare(sql);
  stmt.bind_all(args...);
  std::vector<OrderedJson> rows;
  while (stmt.step()) rows.push_back(stmt.row());
  return rows;
}

template <class... Args>
std::optional<OrderedJson> Connection::query_one(std::string_view sql, const Args&... args) {
  Statement stmt = prepare(sql);
  stmt.bind_all(args...);
  if (!stmt.step()) return std::nullopt;
  return stmt.row();
}

template <class... Args>
OrderedJson Connection::scalar(std::string_view sql, const Args&... args) {
  Statement stmt = prepare(sql);
  stmt.bind_all(args...);
  if (!stmt.step() || stmt.column_count() == 0) return nullptr;
  return stmt.column(0);
}

}  // namespace tavrin::platform
