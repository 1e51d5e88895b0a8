#include "platform/repositories/message_search_index.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <string_view>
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

}  // namespace

std::string search_index_path(const std::string& database_path) {
  if (database_path.empty() || database_path == ":memory:" || database_path.starts_with("file:")) {
    return {};
  }
  return database_path + "-search";
}

void repair_search_index_file(Connection& conn, const std::string& index_path) {
  if (index_path.empty()) return;
  try {
    if (!conn.has_schema(kSearchSchema)) conn.attach(kSearchSchema, index_path);
    conn.scalar("SELECT COUNT(*) FROM search.sqlite_master");
    return;
  } catch (const DatabaseError&) {
    // Unreadable: made again below.
  }
  conn.detach(kSearchSchema);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    std::filesystem::remove(index_path + suffix, ignored);
  }
  std::cerr << "The message search index " << index_path
            << " could not be read; it is made again from the stored messages." << std::endl;
  conn.attach(kSearchSchema, index_path);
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
    if (!conn.has_schema(kSearchSchema)) return;  // the search reads the rows
    conn.exec("CREATE VIRTUAL TABLE IF NOT EXISTS search.messages_search USING fts5(" +
              indexed_columns("") +
              ", content='', tokenize='trigram', detail=none, columnsize=0);"
              "CREATE TABLE IF NOT EXISTS search.messages_search_token (token TEXT NOT NULL);");
    const OrderedJson ours = conn.scalar("SELECT token FROM main.messages_search_token");
    const OrderedJson its = conn.scalar("SELECT token FROM search.messages_search_token");
    if (!ours.is_null() && ours == its) return;
    // Not this database's index, or no index yet: emptied, and every message noted.
    conn.exec(
        "INSERT INTO search.messages_search (messages_search) VALUES ('delete-all');"
        "DELETE FROM main.messages_search_token;"
        "DELETE FROM search.messages_search_token;"
        "INSERT INTO main.messages_search_token (token) VALUES (lower(hex(randomblob(16))));"
        "INSERT INTO search.messages_search_token SELECT token FROM main.messages_search_token;"
        "DELETE FROM main.messages_search_pending;"
        "INSERT INTO main.messages_search_pending (id) SELECT id FROM main.messages ORDER BY id;");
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
    wake_.notify_all();
    thread_.join();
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

void SearchIndexer::loop() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock.native(), kInterval,
                   [&]() NO_THREAD_SAFETY_ANALYSIS { return woken_ || stopping_; });
    if (stopping_) break;
    woken_ = false;
    lock.unlock();
    try {
      index_pieces(/*until_stopped=*/true);
    } catch (...) {
      // The notes stay, and the next round indexes them.
    }
    lock.lock();
  }
}

size_t SearchIndexer::index_noted() { return index_pieces(/*until_stopped=*/false); }

size_t SearchIndexer::index_pieces(bool until_stopped) {
  if (index_path_.empty()) return 0;
  MutexLock lock(piece_mutex_);
  int64_t last_seq = 0;
  {
    ConnectionPool::Lease lease = pool_.acquire();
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
  if (index_ && !absent && log_size > kLogLimitBytes) {
    sqlite3_wal_checkpoint_v2(index_->handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                              nullptr);
  }
  return written;
}

size_t SearchIndexer::index_piece(int64_t last_seq, size_t& written) {
  // The noted messages as one snapshot of the database shows them, with its token.
  std::vector<std::vector<OrderedJson>> rows;
  OrderedJson token;
  int64_t through = 0;
  size_t notes = 0;
  {
    ConnectionPool::Lease lease = pool_.acquire();
    Connection& db = lease.connection();
    db.exec("BEGIN");
    token = db.scalar("SELECT token FROM messages_search_token");
    Statement stmt = db.prepare(noted_rows_sql());
    stmt.bind(1, last_seq);
    stmt.bind(2, static_cast<int64_t>(kPieceSize));
    while (stmt.step()) {
      ++notes;
      through = stmt.column(0).get<int64_t>();
      OrderedJson id = stmt.column(1);
      if (id.is_null()) continue;  // deleted since it was noted
      std::vector<OrderedJson> row;
      row.reserve(kIndexedColumns.size() + 1);
      row.push_back(std::move(id));
      for (size_t i = 0; i < kIndexedColumns.size(); ++i) {
        row.push_back(stmt.column(static_cast<int>(i) + 2));
      }
      rows.push_back(std::move(row));
    }
    db.exec("COMMIT");
  }
  if (notes == 0) return 0;

  if (!index_) {
    index_.emplace(get_connection(index_path_));
    index_->exec("PRAGMA journal_mode=WAL");
    index_->exec("PRAGMA journal_size_limit=" + std::to_string(kLogLimitBytes));
  }
  Connection& index = *index_;
  write_step(index, [&] {
    // An index of another database is rebuilt at the next start, not written now.
    if (token.is_null() || index.scalar("SELECT token FROM messages_search_token") != token) {
      throw DatabaseError(SQLITE_ERROR, "the search index belongs to another database");
    }
    Statement insert = index.prepare(index_insert_sql());
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size(); ++i) insert.bind(static_cast<int>(i) + 1, row[i]);
      insert.step();
      insert.reset();
    }
  });
  // The index is durable (its connection syncs every commit), so the notes may go.
  group_.run([through](Connection& conn) {
    conn.execute("DELETE FROM messages_search_pending WHERE seq <= ?", through);
  });
  written += rows.size();
  restart_log();
  return notes;
}

void SearchIndexer::restart_log() {
  sqlite3* index = index_->handle();
  int frames = 0;
  // Copies what no search still reads an older state of, waiting for none. SQLite's own
  // checkpoint after a COMMIT (past 1,000 pages) does no more than that: a search that began
  // before the COMMIT keeps the log from starting over, so searches overlapping each other
  // through a catch-up let the log grow by every piece.
  if (sqlite3_wal_checkpoint_v2(index, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr) !=
          SQLITE_OK ||
      frames <= 0) {
    return;
  }
  // Then copies the rest and waits, up to the usual lock wait, for the searches that read an
  // older state to end, so that the next piece writes the log from its start. Searches that begin
  // meanwhile read the index file alone and are not waited for; nothing else writes the index.
  // Busy when a search outlasts the wait: the next piece tries again.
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
