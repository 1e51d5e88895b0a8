// The text index of the free-text message search, and the thread that keeps it.
//
// The index is an FTS5 trigram index over every searchable column but `ack_code`, which records
// which messages hold a trigram and nothing more (no positions, columns or copies of the text).
// It lives in a database file of its own beside the database (`search_index_path`), attached to
// every pooled connection under the schema `search`, so that indexing takes a write lock of its
// own: the writes of the MLLP road never wait for the index, and the index is written in large
// pieces, a fraction of the cost per message of indexing each commit's few.
//
// The database itself only notes the messages to index: a trigger adds a row to
// `messages_search_pending` for every inserted message and every change of an indexed column,
// in the transaction of the change. The indexer reads the noted messages, writes them into the
// index in one durable transaction, and only then removes their notes, so a noted message is in
// the index or still noted at every moment, across crashes too (a message indexed twice is found
// once). A search reads the ids the index finds and every noted id, and tests each of those rows
// by the same LIKE as a scan, so it finds exactly the rows a scan finds, however far the indexer
// is behind. What the index holds of a deleted or changed message's old text only makes it a
// candidate that the LIKE test then drops.
//
// The index belongs to one database: both files hold the same random token, and both count the
// pieces settled (the index in the transaction of each piece, the database with the removal of
// the piece's notes). A start that finds the tokens differ (an index file left from another
// database, or a database of an older version that kept the index inside its own file), or the
// counts differ by more than the one piece whose notes a stop may have left (an older copy of
// the index restored beside a newer database, or the index's log lost), empties the index and
// notes every message again, and the indexer fills the index in the background.
//
// The index is derived data and never keeps the server from starting, hides a stored message or
// fails a search: an index that cannot be used (damaged, missing, not a file, not writable) is
// left out, the search reads the stored messages instead, and the indexer makes the index again
// in the background. Every line logged about it names the index file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/connection_pool.h"
#include "platform/group_commit.h"
#include "platform/sqlite.h"
#include "platform/thread_annotations.h"

namespace tavrin::platform {

// The schema name the index file is attached under.
inline constexpr const char* kSearchSchema = "search";

// The index file of the database at `database_path`; empty for a name SQLite may read as
// something other than a file (memory, a URI), which then has no index.
std::string search_index_path(const std::string& database_path);

// Creates or upgrades what the search needs in the database, in the transaction open on `conn` or
// one of its own: the notes and their triggers, the token and the count of settled pieces.
void ensure_message_search_index(Connection& conn);

// At a start, once the database's schema is made, outside a transaction: attaches the index file
// at `index_path` to `conn` under `kSearchSchema` (made when there is none, made again when
// SQLite cannot read it), makes its tables and empties it when it is not this database's or not
// as far as its notes (see above). Gives whether searches may read it; when not, it is detached,
// a line naming the file says why, and the indexer makes it again. Throws nothing.
bool open_search_index(Connection& conn, const std::string& index_path);

// Keeps the index of one database: a thread of its own indexes the noted messages a piece at a
// time, every `interval` and whenever `wake` is called.
//
// Threads: `index_noted` and `wake` may be called from any thread; the pieces are written one at
// a time.
class SearchIndexer {
 public:
  // Messages indexed in one transaction of the index, and the text they may hold together (a
  // piece holds one message at least, however long).
  static constexpr size_t kPieceSize = 2048;
  static constexpr size_t kPieceBytes = 8 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kInterval{250};
  // The pause after a round that could not write the index doubles from `kInterval` up to this.
  static constexpr std::chrono::milliseconds kLongestRetryPause{30'000};
  // What the index's log is cut back to when it starts over (SQLite's journal_size_limit), and
  // what it may keep once a round of pieces ends: about SQLite's usual 1,000 pages.
  static constexpr uintmax_t kLogLimitBytes = 4 * 1024 * 1024;
  // Within a round, the log is copied into the index without waiting for anyone once it passes
  // this many times the limit, and it starts over at the next piece that no search reading an
  // older state holds back; past `kLogCeilingTimes` the limit, the indexer waits for those
  // searches (up to the usual lock wait) so that it starts over.
  static constexpr uintmax_t kLogCopyTimes = 8;
  static constexpr uintmax_t kLogCeilingTimes = 32;

  // The pause before the next round after `failures` rounds in a row could not write the index.
  static std::chrono::milliseconds retry_pause(unsigned failures);

  // For the database `pool` serves, whose group `group` removes the notes; both outlive it.
  SearchIndexer(ConnectionPool& pool, GroupCommit& group, std::string index_path);
  // Stops the thread; what is still noted is indexed after the next start.
  ~SearchIndexer();
  SearchIndexer(const SearchIndexer&) = delete;
  SearchIndexer& operator=(const SearchIndexer&) = delete;

  // Starts the thread, once the schema holds the notes (nothing when there is no index file).
  void start();
  // What the start found (`open_search_index`): a usable index, or one for the thread to make
  // again.
  void opened(bool usable);
  // Whether searches may read the index now; when not they read the stored messages.
  bool usable() const { return usable_.load(); }
  // Whether the index is behind its database for a fault: it is to be made again, or cannot be
  // written. Not the short wait of messages noted since the last piece.
  bool behind() const;
  // A search that read the index met `error` and was answered by reading the messages: a damaged
  // index is made again, and for any other error the thread checks that the file is still the
  // index it keeps.
  void search_failed(const DatabaseError& error);
  // Stops the thread, cutting a piece under way (it is rolled back and its notes stay for the
  // next start), and empties the index's log, so that the next start has none to read through;
  // `start` may start it again.
  void stop();
  void wake();
  // What the index's log is cut back to: `kLogLimitBytes` unless set (a test's smaller bound).
  void set_log_limit(uintmax_t bytes) EXCLUDES(piece_mutex_);
  // Makes the index again first when it is to be made again, then indexes every message noted
  // when it is called, and gives how many rows it wrote. Throws DatabaseError when the index
  // could not be made or a piece could not be written; its notes stay then.
  size_t index_noted();

 private:
  // The pieces of `index_noted`; stops early once `stop` was called when `until_stopped`.
  size_t index_pieces(bool until_stopped);
  // One piece of the notes up to `last_seq`; how many notes it settled (0: none left).
  size_t index_piece(int64_t last_seq, size_t& written) REQUIRES(piece_mutex_);
  // After a piece: copies a long log into the index, so that it starts over at a later one.
  void restart_log() REQUIRES(piece_mutex_);
  // Sets up a connection to the index file for the thread's pieces: a stop cuts what it runs.
  void cut_on_stop(Connection& index);
  // At a stop, once the thread has ended: empties the index's log (when the thread was
  // `started` or wrote pieces).
  void truncate_log(bool started) EXCLUDES(piece_mutex_);
  void loop();
  bool stopped() EXCLUDES(mutex_);
  // Before the pieces: the index file still the one kept, made again when it is to be.
  void check_index() REQUIRES(piece_mutex_);
  // Opens `index_` on the index file, never making it.
  void open_index() REQUIRES(piece_mutex_);
  // Removes the index file and makes it again, empty, with the database noting every message.
  void rebuild() REQUIRES(piece_mutex_);
  // Asks the thread to make the index again; logs `why` once, unless already asked.
  void want_rebuild(const std::string& why);
  // An error of the index file itself: a damaged index is made again; other errors are logged
  // once, until the index is written again (`written_again`).
  void index_failed(const DatabaseError& error);
  void written_again();

  ConnectionPool& pool_;
  GroupCommit& group_;
  const std::string index_path_;
  Mutex piece_mutex_;
  std::optional<Connection> index_ GUARDED_BY(piece_mutex_);  // the index file, written here
  std::optional<std::pair<dev_t, ino_t>> index_file_ GUARDED_BY(piece_mutex_);  // index_'s file
  uintmax_t log_limit_bytes_ GUARDED_BY(piece_mutex_) = kLogLimitBytes;
  uintmax_t copied_log_bytes_ GUARDED_BY(piece_mutex_) = 0;  // the log's length at its last copy
  std::atomic<bool> usable_{false};
  std::atomic<bool> rebuild_wanted_{false};
  std::atomic<bool> check_wanted_{false};
  std::atomic<bool> failing_{false};  // the index could not be written; logged once
  std::atomic<bool> cut_{false};      // a stop: what the index's connection runs is cut

  Mutex mutex_;
  std::condition_variable wake_;  // with mutex_
  bool woken_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace tavrin::platform
