// Connections to one database file kept open for the life of its `Database` (see
// database_handle.h). Opening a connection reads the schema again, and closing the last one open
// checkpoints the write-ahead log and deletes the -wal and -shm files, which made every short
// operation pay several file syncs. A pool keeps a few connections open and lends them out: a
// reading operation runs its own transaction on the connection it borrowed, and the group commit
// of the file (see group_commit.h) borrows one for the shared transaction of its writes.
// Destroying the pool closes its idle connections; every lease must have ended by then (a debug
// build stops on one still lent out).
//
// Threads: any thread may call `ConnectionPool::acquire` at any time. A `Lease` and the
// `Connection` it holds belong to the thread that acquired it until the lease is destroyed (it
// may be moved to another thread in between, never used by two at once); statements prepared on
// it, cached ones included, must be finished before the lease ends. `mutex_` guards `idle_`,
// `identity_` and `generation_`; nothing else of a pool changes after construction, but for the
// count of leases lent out that a debug build keeps.
#pragma once

#include <sys/types.h>

#include <atomic>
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
        : pool_(pool), conn_(std::move(conn)), generation_(generation) {
#ifndef NDEBUG
      pool_->lent_.fetch_add(1, std::memory_order_relaxed);
#endif
    }

    ConnectionPool* pool_;
    std::optional<Connection> conn_;
    uint64_t generation_;
  };

  // A database file every lease has attached beside the pool's own, under `schema`.
  struct Attachment {
    std::string schema;
    std::string path;
  };

  explicit ConnectionPool(std::string database_path, size_t max_idle = kDefaultMaxIdle,
                          std::vector<Attachment> attachments = {});
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, or a new one (`get_connection`). When the file at the path is no longer
  // the one the idle connections have open (deleted, or replaced by another file), they are
  // closed first, so a lease always works on the file the path names now. Throws DatabaseError
  // when a new connection cannot be opened.
  // The lease has the pool's attachments attached, unless `attached` is false: then it has none
  // (a transaction of a connection with others attached takes their locks too). A file that
  // cannot be attached is left out; what needs it fails then, and the next lease tries again.
  Lease acquire(bool attached = true);
  // Closes the idle connections, and every lent one when it comes back, so that the next leases
  // attach the attachments' files as they are now (one made again in place of another).
  void renew_attachments();
  // Whether the lease's connection has open the file the path names now: false once that file
  // was deleted or replaced, or a newer lease found it so. One stat of the path.
  bool current(const Lease& lease) const;
  const std::string& path() const { return path_; }
  size_t idle_count() const;

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  std::optional<FileIdentity> current_identity() const;
  // An idle connection or a new one, with whatever it has attached.
  Lease take();
  void give_back(Connection conn, uint64_t generation);

  const std::string path_;
  const size_t max_idle_;
  const std::vector<Attachment> attachments_;
  mutable Mutex mutex_;
  std::vector<Connection> idle_ GUARDED_BY(mutex_);
  std::optional<FileIdentity> identity_ GUARDED_BY(mutex_);  // the file idle_ have open
  uint64_t generation_ GUARDED_BY(mutex_) = 0;               // bumped when the file changes
#ifndef NDEBUG
  std::atomic<size_t> lent_{0};  // leases not yet ended
#endif
};

}  // namespace tavrin::platform
