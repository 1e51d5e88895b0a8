#include "platform/repositories/message_search_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/database.h"

namespace tavrin::platform {
namespace {

// The columns of the text index: every searchable column but `ack_code`, in the same order.
// `ack_code` is left out because the MLLP road sets it on every received message after the
// insert, and noting the row again for that would cost every message twice; the few codes longer
// than two characters have a small index of their own in the database.
constexpr std::array<std::string_view, 12> kIndexedColumns = {
    "message_type", "trigger_event",    "control_id",    "hl7_version",
    "sending_app",  "sending_facility", "receiving_app", "receiving_facility",
    "patient_id",   "patient_name",     "source",        "message_raw"};

std::string indexed_columns(std::string_view prefix) {
  std::string out;
  for (const auto column : kIndexedColumns) {
    if (!out.empty()) out += ", ";
    out += std::string(prefix) + std::string(column);
  }
  return out;
}

// The triggers that note the messages to index, by name.
std::vector<std::pair<std::string, std::string>> note_triggers() {
  return {
      {"messages_search_insert",
       "CREATE TRIGGER messages_search_insert AFTER INSERT ON messages BEGIN "
       "INSERT INTO messages_search_pending (id) VALUES (NEW.id); END"},
      {"messages_search_update",
       "CREATE TRIGGER messages_search_update AFTER UPDATE OF id, " + indexed_columns("") +
           " ON messages BEGIN INSERT INTO messages_search_pending (id) VALUES (NEW.id); END"},
  };
}

// The statements of a piece: the noted messages as they are stored now, and the index's insert.
const std::string& noted_rows_sql() {
  static const std::string sql = "SELECT p.seq, m.id, " + indexed_columns("m.") +
                                 " FROM messages_search_pending p LEFT JOIN messages m ON m.id = "
                                 "p.id WHERE p.seq <= ? ORDER BY p.seq LIMIT ?";
  return sql;
}

const std::string& index_insert_sql() {
  static const std::string sql = [] {
    std::string placeholders = "?";
    for (size_t i = 0; i < kIndexedColumns.size(); ++i) placeholders += ", ?";
    return "INSERT INTO messages_search (rowid, " + indexed_columns("") + ") VALUES (" +
           placeholders + ")";
  }();
  return sql;
}

// The index's tables, in the schema it is attached under.
std::string index_tables_sql(std::string_view schema) {
  const std::string s(schema);
  return "CREATE VIRTUAL TABLE IF NOT EXISTS " + s + ".messages_search USING fts5(" +
         indexed_columns("") +
         ", content='', tokenize='trigram', detail=none, columnsize=0);"
         "CREATE TABLE IF NOT EXISTS " +
         s +
         ".messages_search_token (token TEXT NOT NULL);"
         "CREATE TABLE IF NOT EXISTS " +
         s + ".messages_search_settled (pieces INTEGER NOT NULL);";
}

std::string settled_sql(std::string_view schema) {
  return "SELECT COALESCE((SELECT max(pieces) FROM " + std::string(schema) +
         ".messages_search_settled), 0)";
}

// Whether the index's count of settled pieces fits the database's: the same, or one ahead when a
// stop came between a piece and the removal of its notes (the notes are still there, and are
// indexed again).
bool settled_agree(int64_t index, int64_t database) {
  return index == database || index == database + 1;
}

// Errors that tell the index file is damaged: it is made again.
bool damaged(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Errors that tell nothing of the index file (a lock held too long, a stop).
bool passing(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_INTERRUPT ||
         primary == SQLITE_NOMEM;
}

constexpr std::array<const char*, 4> kIndexSuffixes = {"", "-wal", "-shm", "-journal"};

// Whether something other than a file (a directory) is at the index's path: never removed.
bool not_a_file(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

void remove_index_files(const std::string& path) {
  for (const char* suffix : kIndexSuffixes) {
    std::error_code error;
    std::filesystem::remove(path + suffix, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      throw DatabaseError(SQLITE_CANTOPEN,
                          path + suffix + " cannot be removed: " + error.message());
    }
  }
}

std::optional<std::pair<dev_t, ino_t>> file_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// A piece that finds the index is not its database's as it is now.
struct NotItsIndex : DatabaseError {
  explicit NotItsIndex(const std::string& why) : DatabaseError(SQLITE_ERROR, why) {}
};

// The trigram tokenizer of the index's own connection, which ends a text's tokens once a stop
// is asked: SQLite checks for an interruption between the steps of a statement, and one step
// that indexes a message of megabytes takes seconds (a base64 document: tens of them). Searches
// read the same tokens through the built-in tokenizer of their connections.
struct CutTokenizer {
  fts5_tokenizer inner{};
  void* inner_data = nullptr;
  const std::atomic<bool>* cut = nullptr;
};

struct CutTokenizerInstance {
  const CutTokenizer* owner;
  Fts5Tokenizer* inner;
};

struct CutTokenCall {
  const std::atomic<bool>* cut;
  void* context;
  int (*token)(void*, int, const char*, int, int, int);
};

int cut_token(void* call, int flags, const char* token, int length, int start, int end) {
  auto* c = static_cast<CutTokenCall*>(call);
  if (c->cut->load(std::memory_order_relaxed)) return SQLITE_INTERRUPT;
  return c->token(c->context, flags, token, length, start, end);
}

int cut_tokenizer_create(void* data, const char** args, int count, Fts5Tokenizer** out) {
  auto* owner = static_cast<CutTokenizer*>(data);
  Fts5Tokenizer* inner = nullptr;
  const int rc = owner->inner.xCreate(owner->inner_data, args, count, &inner);
  if (rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(new CutTokenizerInstance{owner, inner});
  return SQLITE_OK;
}

void cut_tokenizer_delete(Fts5Tokenizer* tokenizer) {
  auto* instance = reinterpret_cast<CutTokenizerInstance*>(tokenizer);
  instance->owner->inner.xDelete(instance->inner);
  delete instance;
}

int cut_tokenizer_tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text,
                           int length, int (*token)(void*, int, const char*, int, int, int)) {
  auto* instance = reinterpret_cast<CutTokenizerInstance*>(tokenizer);
  CutTokenCall call{instance->owner->cut, context, token};
  return instance->owner->inner.xTokenize(instance->inner, &call, flags, text, length, cut_token);
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

// Every 1,000 steps of a statement (a merge of the index's segments, a checkpoint's copy).
int cut_progress(void* cut) { return static_cast<const std::atomic<bool>*>(cut)->load() ? 1 : 0; }

// Waits for another connection's lock up to the usual lock wait, in short pauses, and not once a
// stop is asked.
int cut_busy(void* cut, int count) {
  constexpr int kPauseMilliseconds = 5;
  if (static_cast<const std::atomic<bool>*>(cut)->load()) return 0;
  if (count >= kLockWaitMilliseconds / kPauseMilliseconds) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMilliseconds));
  return 1;
}

void log_index(const std::string& path, const std::string& text) {
  std::cerr << "The message search index " << path << " " << text << std::endl;
}

}  // namespace

std::string search_index_path(const std::string& database_path) {
  if (database_path.empty() || database_path == ":memory:" || database_path.starts_with("file:")) {
    return {};
  }
  return database_path + "-search";
}

bool open_search_index(Connection& conn, const std::string& index_path) {
  if (index_path.empty()) return false;
  if (not_a_file(index_path)) {
    log_index(index_path,
              "is not a file; searches read the stored messages until it is one they can use.");
    return false;
  }
  try {
    try {
      if (!conn.has_schema(kSearchSchema)) conn.attach(kSearchSchema, index_path);
      conn.scalar("SELECT COUNT(*) FROM search.sqlite_master");
    } catch (const DatabaseError& error) {
      if (!damaged(error.code())) throw;
      conn.detach(kSearchSchema);
      remove_index_files(index_path);
      log_index(index_path, "could not be read; it is made again from the stored messages.");
      conn.attach(kSearchSchema, index_path);
    }
    conn.exec("PRAGMA search.journal_mode=WAL");
    write_step(conn, [&] {
      conn.exec(index_tables_sql(kSearchSchema));
      const OrderedJson ours = conn.scalar("SELECT token FROM main.messages_search_token");
      const OrderedJson its = conn.scalar("SELECT token FROM search.messages_search_token");
      if (!ours.is_null() && ours == its &&
          settled_agree(conn.scalar(settled_sql(kSearchSchema)).get<int64_t>(),
                        conn.scalar(settled_sql("main")).get<int64_t>())) {
        return;
      }
      // Not this database's index, not as far as its notes, or no index yet: emptied, and every
      // message noted.
      conn.exec(
          "INSERT INTO search.messages_search (messages_search) VALUES ('delete-all');"
          "DELETE FROM main.messages_search_token;"
          "DELETE FROM search.messages_search_token;"
          "DELETE FROM main.messages_search_settled;"
          "DELETE FROM search.messages_search_settled;"
          "INSERT INTO main.messages_search_token (token) VALUES (lower(hex(randomblob(16))));"
          "INSERT INTO search.messages_search_token SELECT token FROM main.messages_search_token;"
          "DELETE FROM main.messages_search_pending;"
          "INSERT INTO main.messages_search_pending (id) SELECT id FROM main.messages ORDER BY "
          "id;");
    });
    return true;
  } catch (const std::exception& error) {
    try {
      conn.detach(kSearchSchema);
    } catch (const DatabaseError&) {
      // Closed with the connection instead.
    }
    log_index(index_path, std::string("cannot be used (") + error.what() +
                              "); searches read the stored messages while it is made again.");
    return false;
  }
}

void ensure_message_search_index(Connection& conn) {
  write_step(conn, [&] {
    // An older version kept the index in the database file, written by triggers in the
    // transaction of every message.
    if (has_table(conn, "messages_search")) {
      conn.exec(
          "DROP TRIGGER IF EXISTS main.messages_search_insert;"
          "DROP TRIGGER IF EXISTS main.messages_search_update;"
          "DROP TRIGGER IF EXISTS main.messages_search_delete;"
          "DROP TABLE main.messages_search;");
    }
    // ... and its notes by id alone.
    if (has_table(conn, "messages_search_pending")) {
      const auto columns = existing_columns(conn, "messages_search_pending");
      if (std::find(columns.begin(), columns.end(), "seq") == columns.end()) {
        conn.exec("DROP TABLE main.messages_search_pending");
      }
    }
    // The notes, in the order they were made: the indexer removes those up to the last it
    // indexed, and a message noted again meanwhile has a note after them.
    conn.exec(
        "CREATE TABLE IF NOT EXISTS main.messages_search_pending "
        "(seq INTEGER PRIMARY KEY, id INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS main.messages_search_token (token TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS main.messages_search_settled (pieces INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS main.idx_messages_long_ack ON messages (ack_code) "
        "WHERE length(ack_code) > 2;"
        "DROP TRIGGER IF EXISTS main.messages_search_delete;");
    for (const auto& [name, sql] : note_triggers()) {
      const OrderedJson stored = conn.scalar(
          "SELECT sql FROM main.sqlite_master WHERE type = 'trigger' AND name = ?", name);
      if (stored == OrderedJson(sql)) continue;
      conn.exec("DROP TRIGGER IF EXISTS main." + name);
      conn.exec(sql);
    }
  });
}

SearchIndexer::SearchIndexer(ConnectionPool& pool, GroupCommit& group, std::string index_path)
    : pool_(pool), group_(group), index_path_(std::move(index_path)) {}

SearchIndexer::~SearchIndexer() { stop(); }

void SearchIndexer::start() {
  if (index_path_.empty() || thread_.joinable()) return;
  {
    MutexLock lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { loop(); });
}

void SearchIndexer::stop() {
  const bool running = thread_.joinable();
  if (running) {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    cut_ = true;
    wake_.notify_all();
    thread_.join();
    cut_ = false;  // `index_noted` writes whole pieces again
  }
  truncate_log(running);
}

void SearchIndexer::wake() {
  {
    MutexLock lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

bool SearchIndexer::stopped() {
  MutexLock lock(mutex_);
  return stopping_;
}

void SearchIndexer::opened(bool usable) {
  if (index_path_.empty()) return;
  MutexLock lock(piece_mutex_);
  // The start may have made the file again: the thread opens it anew.
  index_.reset();
  index_file_.reset();
  usable_ = usable;
  rebuild_wanted_ = !usable;  // the start logged why
}

bool SearchIndexer::behind() const {
  return !index_path_.empty() && (!usable_.load() || failing_.load());
}

void SearchIndexer::search_failed(const DatabaseError& error) {
  if (index_path_.empty() || passing(error.code())) return;
  if (damaged(error.code())) {
    want_rebuild(std::string("is damaged (") + error.what() +
                 "); searches read the stored messages while it is made again.");
  } else {
    check_wanted_ = true;
    wake();
  }
}

void SearchIndexer::want_rebuild(const std::string& why) {
  usable_ = false;
  if (!rebuild_wanted_.exchange(true)) log_index(index_path_, why);
  wake();
}

void SearchIndexer::index_failed(const DatabaseError& error) {
  if (damaged(error.code())) {
    want_rebuild(std::string("is damaged (") + error.what() +
                 "); searches read the stored messages while it is made again.");
    return;
  }
  if (passing(error.code())) return;
  if (!failing_.exchange(true)) {
    log_index(index_path_, std::string("cannot be written (") + error.what() +
                               "); searches find the messages it lacks by reading them, "
                               "until it is written again.");
  }
}

void SearchIndexer::written_again() {
  if (failing_.exchange(false)) log_index(index_path_, "is written again.");
}

std::chrono::milliseconds SearchIndexer::retry_pause(unsigned failures) {
  std::chrono::milliseconds pause = kInterval;
  for (unsigned i = 0; i < failures && pause < kLongestRetryPause; ++i) pause *= 2;
  return std::min(pause, kLongestRetryPause);
}

void SearchIndexer::loop() {
  MutexLock lock(mutex_);
  unsigned failures = 0;  // rounds in a row that could not write the index
  while (!stopping_) {
    // A wake (a search that met the index's error) does not hasten a round while the index
    // cannot be written, so a stuck index is tried at a growing pause whatever the searches do.
    wake_.wait_for(lock.native(), retry_pause(failures), [&]() NO_THREAD_SAFETY_ANALYSIS {
      return (woken_ && (failures == 0 || rebuild_wanted_.load())) || stopping_;
    });
    if (stopping_) break;
    woken_ = false;
    lock.unlock();
    try {
      index_pieces(/*until_stopped=*/true);
      failures = 0;
    } catch (...) {
      // The notes stay, and the next round indexes them (or makes the index again first).
      failures = failing_.load() ? failures + 1 : 0;
    }
    lock.lock();
  }
}

void SearchIndexer::set_log_limit(uintmax_t bytes) {
  MutexLock lock(piece_mutex_);
  log_limit_bytes_ = bytes;
  if (index_) index_->exec("PRAGMA journal_size_limit=" + std::to_string(bytes));
}

size_t SearchIndexer::index_noted() { return index_pieces(/*until_stopped=*/false); }

void SearchIndexer::open_index() {
  if (index_) return;
  try {
    Connection index(index_path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    cut_on_stop(index);
    index.exec("PRAGMA synchronous=FULL");
    index.exec("PRAGMA journal_mode=WAL");
    index.exec("PRAGMA journal_size_limit=" + std::to_string(log_limit_bytes_));
    index_file_ = file_identity(index_path_);
    index_.emplace(std::move(index));
  } catch (const DatabaseError& error) {
    index_failed(error);
    throw;
  }
}

void SearchIndexer::cut_on_stop(Connection& index) {
  sqlite3* db = index.handle();
  sqlite3_busy_handler(db, cut_busy, &cut_);
  sqlite3_progress_handler(db, 1000, cut_progress, &cut_);
  fts5_api* api = fts5_of(db);
  if (api == nullptr) throw DatabaseError(SQLITE_ERROR, "SQLite was built without FTS5");
  auto tokenizer = std::make_unique<CutTokenizer>();
  tokenizer->cut = &cut_;
  const int found = api->xFindTokenizer(api, "trigram", &tokenizer->inner_data, &tokenizer->inner);
  if (found != SQLITE_OK) throw DatabaseError(found, "SQLite has no trigram tokenizer");
  fts5_tokenizer cutting{cut_tokenizer_create, cut_tokenizer_delete, cut_tokenizer_tokenize};
  // Named as the built-in one, which it replaces on this connection alone; SQLite owns it now.
  CutTokenizer* owned = tokenizer.release();
  const int created = api->xCreateTokenizer(
      api, "trigram", owned, &cutting, [](void* data) { delete static_cast<CutTokenizer*>(data); });
  if (created != SQLITE_OK) throw DatabaseError(created, "the index's tokenizer cannot be set up");
}

void SearchIndexer::check_index() {
  if (!rebuild_wanted_) {
    const auto now = file_identity(index_path_);
    if (!now || not_a_file(index_path_)) {
      want_rebuild("is missing; searches read the stored messages while it is made again.");
    } else if (index_file_ && *index_file_ != *now) {
      want_rebuild(
          "was replaced while the server runs; searches read the stored messages while it is made "
          "again.");
    } else if (check_wanted_.exchange(false)) {
      open_index();
      try {
        index_->scalar("SELECT token FROM messages_search_token");
      } catch (const DatabaseError& error) {
        index_failed(error);
        throw;
      }
    }
  }
  if (rebuild_wanted_) rebuild();
}

void SearchIndexer::rebuild() {
  usable_ = false;
  index_.reset();
  index_file_.reset();
  try {
    if (not_a_file(index_path_)) {
      throw DatabaseError(SQLITE_CANTOPEN, "something other than a file is in its place");
    }
    remove_index_files(index_path_);
    Connection index(index_path_);  // made here, the owner's alone
    cut_on_stop(index);
    index.exec("PRAGMA synchronous=FULL");
    index.exec("PRAGMA journal_mode=WAL");
    write_step(index, [&] {
      index.exec(index_tables_sql("main"));
      index.exec("INSERT INTO messages_search_token (token) VALUES (lower(hex(randomblob(16))))");
    });
    const OrderedJson token = index.scalar("SELECT token FROM messages_search_token");
    index_file_ = file_identity(index_path_);
    index_.emplace(std::move(index));
    // The database takes the new index's token and notes every message again; until then the
    // token differs and no piece is written.
    group_.run([&](Connection& conn) {
      conn.exec(
          "DELETE FROM messages_search_token;"
          "DELETE FROM messages_search_settled;"
          "DELETE FROM messages_search_pending;");
      conn.execute("INSERT INTO messages_search_token (token) VALUES (?)", token);
      conn.exec("INSERT INTO messages_search_pending (id) SELECT id FROM messages ORDER BY id");
    });
  } catch (const DatabaseError& error) {
    index_.reset();
    index_file_.reset();
    // Whatever the reason, the next round tries again; logged once, unless it tells nothing of
    // the index (a stop cut it).
    if (!passing(error.code()) && !failing_.exchange(true)) {
      log_index(index_path_, std::string("cannot be made again (") + error.what() +
                                 "); searches read the stored messages until it can.");
    }
    throw;
  }
  rebuild_wanted_ = false;
  check_wanted_ = false;
  // New leases attach the new file; those on the old one are closed as they come back.
  pool_.renew_attachments();
  usable_ = true;
  written_again();
}

size_t SearchIndexer::index_pieces(bool until_stopped) {
  if (index_path_.empty()) return 0;
  MutexLock lock(piece_mutex_);
  check_index();
  int64_t last_seq = 0;
  {
    ConnectionPool::Lease lease = pool_.acquire(/*attached=*/false);
    const OrderedJson last = lease->scalar("SELECT max(seq) FROM messages_search_pending");
    if (last.is_null()) return 0;
    last_seq = last.get<int64_t>();
  }
  size_t written = 0;
  while (!(until_stopped && stopped()) && index_piece(last_seq, written) > 0) {
  }
  // A log that a large piece left longer than its limit is cut back once the round ends, rather
  // than at the COMMIT of the next piece, which may be long in coming.
  std::error_code absent;
  const uintmax_t log_size = std::filesystem::file_size(index_path_ + "-wal", absent);
  if (index_ && !absent && log_size > log_limit_bytes_) {
    sqlite3_wal_checkpoint_v2(index_->handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                              nullptr);
  }
  return written;
}

size_t SearchIndexer::index_piece(int64_t last_seq, size_t& written) {
  // The noted messages as one snapshot of the database shows them, with its token and count.
  std::vector<std::vector<OrderedJson>> rows;
  OrderedJson token;
  int64_t settled = 0;
  int64_t through = 0;
  size_t notes = 0;
  {
    ConnectionPool::Lease lease = pool_.acquire(/*attached=*/false);
    Connection& db = lease.connection();
    db.exec("BEGIN");
    token = db.scalar("SELECT token FROM messages_search_token");
    settled = db.scalar(settled_sql("main")).get<int64_t>();
    Statement stmt = db.prepare(noted_rows_sql());
    stmt.bind(1, last_seq);
    stmt.bind(2, static_cast<int64_t>(kPieceSize));
    size_t bytes = 0;
    while (stmt.step()) {
      const int64_t seq = stmt.column(0).get<int64_t>();
      OrderedJson id = stmt.column(1);
      std::vector<OrderedJson> row;
      size_t row_bytes = 0;
      if (!id.is_null()) {  // else deleted since it was noted
        row.reserve(kIndexedColumns.size() + 1);
        row.push_back(std::move(id));
        for (size_t i = 0; i < kIndexedColumns.size(); ++i) {
          row.push_back(stmt.column(static_cast<int>(i) + 2));
          if (row.back().is_string()) row_bytes += row.back().get_ref<const std::string&>().size();
        }
      }
      // The piece's text is bounded as well as its count; its first message goes whatever its
      // length.
      if (!rows.empty() && bytes + row_bytes > kPieceBytes) break;
      bytes += row_bytes;
      ++notes;
      through = seq;
      if (!row.empty()) rows.push_back(std::move(row));
    }
    stmt.reset();
    db.exec("COMMIT");
  }
  if (notes == 0) return 0;

  open_index();
  Connection& index = *index_;
  int64_t pieces = 0;
  try {
    write_step(index, [&] {
      // An index of another database, or behind its database, is made again, not written.
      if (token.is_null() || index.scalar("SELECT token FROM messages_search_token") != token) {
        throw NotItsIndex("it belongs to another database");
      }
      const int64_t its = index.scalar(settled_sql("main")).get<int64_t>();
      if (!settled_agree(its, settled)) {
        throw NotItsIndex("it is behind its database");
      }
      Statement insert = index.prepare(index_insert_sql());
      for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) insert.bind(static_cast<int>(i) + 1, row[i]);
        insert.step();
        insert.reset();
      }
      pieces = its + 1;
      index.exec("DELETE FROM messages_search_settled");
      index.execute("INSERT INTO messages_search_settled (pieces) VALUES (?)", pieces);
    });
  } catch (const NotItsIndex& error) {
    want_rebuild(std::string("does not match its database (") + error.what() +
                 "); searches read the stored messages while it is made again.");
    throw;
  } catch (const DatabaseError& error) {
    // Opened again by the next piece: a file opened read-only stays so on this connection.
    index_.reset();
    index_file_.reset();
    index_failed(error);
    throw;
  }
  written_again();
  // The index is durable (its connection syncs every commit), so the notes may go, and the
  // database counts the piece with them.
  group_.run([through, pieces](Connection& conn) {
    conn.execute("DELETE FROM messages_search_pending WHERE seq <= ?", through);
    conn.exec("DELETE FROM messages_search_settled");
    conn.execute("INSERT INTO messages_search_settled (pieces) VALUES (?)", pieces);
  });
  written += rows.size();
  restart_log();
  return notes;
}

void SearchIndexer::restart_log() {
  std::error_code absent;
  const uintmax_t log_size = std::filesystem::file_size(index_path_ + "-wal", absent);
  if (absent) return;
  if (log_size < copied_log_bytes_) copied_log_bytes_ = 0;  // started over since the last copy
  // Copied once past its copy point, and again each time it has grown by half of that since.
  const uintmax_t copy_point = log_limit_bytes_ * kLogCopyTimes;
  if (log_size <= std::max(copy_point, copied_log_bytes_ + copy_point / 2)) return;
  copied_log_bytes_ = log_size;
  sqlite3* index = index_->handle();
  // Copies what no search still reads an older state of, waiting for none, and rarely: each copy
  // syncs the index file, and pages the next pieces write again are copied once. SQLite starts
  // the log over at the next piece once it is copied whole and no search that began before the
  // copy reads it; searches begun since read the index file alone. Searches overlapping each
  // other through a catch-up may keep it from starting over, piece after piece.
  sqlite3_wal_checkpoint_v2(index, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (log_size <= log_limit_bytes_ * kLogCeilingTimes) return;
  // Past its ceiling, the log is copied whole and the indexer waits, up to the usual lock wait,
  // for the searches that read an older state to end, never for searches begun meanwhile; busy
  // when a search outlasts the wait (or a stop cuts it): a later piece tries again.
  sqlite3_wal_checkpoint_v2(index, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
}

void SearchIndexer::truncate_log(bool started) {
  if (index_path_.empty()) return;
  MutexLock lock(piece_mutex_);
  // A database that was never started nor indexed is not touched.
  if (!started && !index_) return;
  try {
    // On a connection of its own to the index alone, which makes no file that is not there: what
    // the start wrote into the index is in its log too, and the thread may have written no piece
    // since.
    Connection index(index_path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(index.handle(), kLockWaitMilliseconds);
    index.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (...) {
    // The next start reads the log through, and copies it.
  }
}

}  // namespace tavrin::platform
