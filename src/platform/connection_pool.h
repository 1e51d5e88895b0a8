// Connections to the database file kept open for the life of the process. Opening a connection
// reads the schema again, and closing the last one open checkpoints the write-ahead log and
// deletes the -wal and -shm files, which made every short operation pay several file syncs. A
// pool keeps a few connections open and lends them out: a reading operation runs its own
// transaction on the connection it borrowed, and the group commit of the file (see
// `group_commit`) borrows one for the shared transaction of its writes.
//
// Threads: any thread may call `connection_pool` and `ConnectionPool::acquire` at any time. A
// `Lease` and the `Connection` it holds belong to the thread that acquired it until the lease is
// destroyed (it may be moved to another thread in between, never used by two at once); statements
// prepared on it, cached ones included, must be finished before the lease ends. `mutex_` guards
// `idle_`, `identity_` and `generation_`; nothing else of a pool changes after construction.
// The registry behind `connection_pool` has its own lock, taken only the first time a thread
// asks for a path it did not ask for last.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sqlite.h"
#include "platform/thread_annotations.h"

namespace tavrin::platform {

class ConnectionPool {
 public:
  // Idle connections kept per database file; more may be lent out at once, and those beyond this
  // number are closed when they come back (never the last one, so the log is not checkpointed).
  static constexpr size_t kDefaultMaxIdle = 16;

  // A borrowed connection: foreign keys on, five-second lock wait, no transaction open. Handing
  // it back (the destructor) rolls back whatever transaction was left open; a connection that
  // cannot be rolled back, or whose file was replaced meanwhile, is closed instead.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    Connection& connection() { return *conn_; }
    Connection* operator->() { return &*conn_; }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, Connection conn, uint64_t generation)
        : pool_(pool), conn_(std::move(conn)), generation_(generation) {}

    ConnectionPool* pool_;
    std::optional<Connection> conn_;
    uint64_t generation_;
  };

  explicit ConnectionPool(std::string database_path, size_t max_idle = kDefaultMaxIdle);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, or a new one (`get_connection`). When the file at the path is no longer
  // the one the idle connections have open (deleted, or replaced by another file), they are
  // closed first, so a lease always works on the file the path names now. Throws DatabaseError
  // when a new connection cannot be opened.
  Lease acquire();
  // Closes every idle connection (lent ones are closed when they come back if the file changed,
  // else kept as usual).
  void close_idle();
  const std::string& path() const { return path_; }
  size_t idle_count() const;

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  std::optional<FileIdentity> current_identity() const;
  void give_back(Connection conn, uint64_t generation);

  const std::string path_;
  const size_t max_idle_;
  mutable Mutex mutex_;
  std::vector<Connection> idle_ GUARDED_BY(mutex_);
  std::optional<FileIdentity> identity_ GUARDED_BY(mutex_);  // the file idle_ have open
  uint64_t generation_ GUARDED_BY(mutex_) = 0;               // bumped when the file changes
};

// The process-wide pool of the database file at `database_path`, created at first use and kept
// until the process ends. Creating a pool also closes the idle connections of pools whose file
// no longer exists, so short-lived data folders (tests, benchmarks) hold no files open.
ConnectionPool& connection_pool(const std::string& database_path);

// Closes the idle connections of every pool; the next operations open new ones.
void close_idle_connections();

}  // namespace tavrin::platform
