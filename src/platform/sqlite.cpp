#include "platform/sqlite.h"

#include <strings.h>

#include <system_error>
#include <unordered_map>

#include "platform/atomic_file.h"

namespace tavrin::platform {
namespace {

// The statement of one SQL text; a second statement in the text is refused, since it would be
// silently ignored (several statements go through exec()).
sqlite3_stmt* prepare_one(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) throw_database_error(db, rc);
  for (const char* end = sql.data() + sql.size(); tail && tail < end; ++tail) {
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
      sqlite3_finalize(stmt);
      throw DatabaseError(SQLITE_MISUSE, "only one statement may be prepared at a time");
    }
  }
  return stmt;
}

bool cacheable(std::string_view sql) {
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n' || sql.front() == '\t')) {
    sql.remove_prefix(1);
  }
  // Pragmas may be compiled with what they read at preparation; plans are asked for once.
  return !(sql.size() >= 6 && (strncasecmp(sql.data(), "PRAGMA", 6) == 0 ||
                               (sql.size() >= 7 && strncasecmp(sql.data(), "EXPLAIN", 7) == 0)));
}

// Sets up the library once, before its first connection: without the global memory statistics,
// whose single mutex every allocation of every connection would otherwise take.
void configure_library() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
    return true;
  }();
  (void)configured;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

struct Connection::StatementCache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    uint64_t last_use = 0;
  };
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
  uint64_t clock = 0;

  ~StatementCache() {
    for (auto& [text, entry] : entries) sqlite3_finalize(entry.stmt);
  }

  // Makes room for one more entry by finalizing the least recently used free one; false when
  // every entry is in use.
  bool make_room() {
    if (entries.size() < kCachedStatements) return true;
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (!it->second.in_use &&
          (oldest == entries.end() || it->second.last_use < oldest->second.last_use)) {
        oldest = it;
      }
    }
    if (oldest == entries.end()) return false;
    sqlite3_finalize(oldest->second.stmt);
    entries.erase(oldest);
    return true;
  }
};

void throw_database_error(sqlite3* db, int code) {
  const int extended = db ? sqlite3_extended_errcode(db) : code;
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw DatabaseError(extended, message ? message : sqlite3_errstr(code));
}

namespace {
// What SQLite may read as something other than a file of that name.
bool is_plain_file_name(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}
}  // namespace

Connection::Connection(const std::string& path, int flags) {
  configure_library();
  // A database this system makes is its owner's alone, whatever the umask: SQLite gives the
  // write-ahead log, its index and the rollback journal the permissions of the database file,
  // so making that file 0600 before SQLite opens it makes its companions 0600 too. A name SQLite
  // may read as something else than a file (memory, a URI) is left to SQLite, and so is a file
  // that cannot be made here: SQLite's own failure names why.
  if ((flags & SQLITE_OPEN_CREATE) != 0 && (flags & SQLITE_OPEN_MEMORY) == 0 &&
      is_plain_file_name(path)) {
    try {
      create_private_file(path);
    } catch (const std::system_error&) {
      // SQLite tries the file itself and reports what it finds.
    }
  }
  // URIs are read in the names given to ATTACH (`attach_existing`); a plain file name never
  // starts with "file:", so it means the same either way.
  if (is_plain_file_name(path)) flags |= SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(rc, "unable to open database file " + path + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.reset();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw DatabaseError(sqlite3_extended_errcode(db_), message);
  }
}

Statement Connection::prepare(std::string_view sql) {
  if (!cacheable(sql)) return Statement(db_, sql);
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  auto found = cache_->entries.find(sql);
  if (found == cache_->entries.end()) {
    if (!cache_->make_room()) return Statement(db_, sql);
    sqlite3_stmt* stmt = prepare_one(db_, sql, SQLITE_PREPARE_PERSISTENT);
    found = cache_->entries.emplace(std::string(sql), StatementCache::Entry{stmt}).first;
  } else if (found->second.in_use) {
    return Statement(db_, sql);  // the same text again while the first is still being read
  }
  found->second.in_use = true;
  found->second.last_use = ++cache_->clock;
  return Statement(db_, found->second.stmt, &found->second.in_use);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::attach(std::string_view schema, const std::string& path) {
  if (is_plain_file_name(path)) {
    try {
      create_private_file(path);
    } catch (const std::system_error&) {
      // SQLite tries the file itself and reports what it finds.
    }
  }
  execute("ATTACH DATABASE ? AS " + std::string(schema), path);
}

void Connection::attach_existing(std::string_view schema, const std::string& path) {
  // The file's name as the path of a URI whose `mode=rw` opens it without creating it.
  std::string uri = "file:";
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    // A leading "//" would be read as an authority.
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7f ||
        (i == 0 && path.starts_with("//"))) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    } else {
      uri += static_cast<char>(c);
    }
  }
  uri += "?mode=rw";
  execute("ATTACH DATABASE ? AS " + std::string(schema), uri);
}

bool Connection::has_schema(std::string_view schema) const {
  return sqlite3_db_filename(db_, std::string(schema).c_str()) != nullptr;
}

void Connection::detach(std::string_view schema) {
  if (has_schema(schema)) exec("DETACH DATABASE " + std::string(schema));
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), stmt_(prepare_one(db, sql, 0)) {}

Statement::~Statement() {
  if (!in_use_) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

void Statement::bind(int index, DbNull) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throw_database_error(db_, rc);
}

void Statement::bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throw_database_error(db_, rc);
}

void Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) throw_database_error(db_, rc);
}

void Statement::bind(int index, std::string_view value) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw_database_error(db_, rc);
}

template <class J>
static void bind_json(Statement& stmt, int index, const J& value) {
  if (value.is_null())
    stmt.bind(index, db_null);
  else if (value.is_boolean())
    stmt.bind(index, value.template get<bool>());
  else if (value.is_number_integer())
    stmt.bind(index, value.template get<int64_t>());
  else if (value.is_number())
    stmt.bind(index, value.template get<double>());
  else if (value.is_string())
    stmt.bind(index, value.template get_ref<const std::string&>());
  else
    stmt.bind(index, to_json_text(value));
}

void Statement::bind(int index, const Json& value) { bind_json(*this, index, value); }
void Statement::bind(int index, const OrderedJson& value) { bind_json(*this, index, value); }

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_database_error(db_, rc);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

OrderedJson Statement::column(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_BLOB:
    case SQLITE_TEXT:
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      const int size = sqlite3_column_bytes(stmt_, index);
      return std::string(text ? text : "", static_cast<size_t>(size));
    }
  }
}

OrderedJson Statement::row() const {
  OrderedJson out = OrderedJson::object();
  const int count = column_count();
  for (int i = 0; i < count; ++i) out[column_name(i)] = column(i);
  return out;
}

}  // namespace tavrin::platform
