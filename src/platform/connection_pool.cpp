#include "platform/connection_pool.h"

#include <sys/stat.h>

#include <cassert>

#include "platform/sqlite_helpers.h"

namespace tavrin::platform {

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), generation_(other.generation_) {
  other.conn_.reset();
}

ConnectionPool::Lease::~Lease() {
  if (!conn_) return;
#ifndef NDEBUG
  pool_->lent_.fetch_sub(1, std::memory_order_relaxed);
#endif
  bool reusable = true;
  if (conn_->in_transaction()) {
    try {
      conn_->exec("ROLLBACK");
    } catch (...) {
      reusable = false;
    }
    reusable = reusable && !conn_->in_transaction();
  }
  if (reusable) pool_->give_back(std::move(*conn_), generation_);
  conn_.reset();
}

ConnectionPool::ConnectionPool(std::string database_path, size_t max_idle,
                               std::vector<Attachment> attachments)
    : path_(std::move(database_path)), max_idle_(max_idle), attachments_(std::move(attachments)) {}

// The idle connections close with `idle_`.
ConnectionPool::~ConnectionPool() {
  // A lease that outlives its pool would hand its connection back to freed memory.
  assert(lent_.load() == 0 && "a connection is still lent out of a pool being destroyed");
}

std::optional<ConnectionPool::FileIdentity> ConnectionPool::current_identity() const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

namespace {

void set_attachments(Connection& conn, const std::vector<ConnectionPool::Attachment>& attachments,
                     bool attached) {
  for (const auto& attachment : attachments) {
    if (!attached) {
      conn.detach(attachment.schema);
    } else if (!conn.has_schema(attachment.schema)) {
      try {
        // Never made here: a missing file (deleted while the server runs) is left out, not
        // stood in for by an empty one that every new connection would read.
        conn.attach_existing(attachment.schema, attachment.path);
      } catch (const DatabaseError&) {
        // Left out: what reads it fails with SQLite's own reason, and the next lease tries again.
      }
    }
  }
}

}  // namespace

ConnectionPool::Lease ConnectionPool::acquire(bool attached) {
  Lease lease = take();
  set_attachments(lease.connection(), attachments_, attached);
  return lease;
}

ConnectionPool::Lease ConnectionPool::take() {
  // While an idle connection holds the file open its inode cannot be reused, so an equal
  // identity means the very same file.
  const std::optional<FileIdentity> now = current_identity();
  std::vector<Connection> stale;
  uint64_t generation = 0;
  {
    MutexLock lock(mutex_);
    if (identity_ != now || !now) {
      stale.swap(idle_);
      ++generation_;  // connections lent out on the old file are closed when they come back
      identity_.reset();
    }
    generation = generation_;
    if (!idle_.empty()) {
      Connection conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn), generation);
    }
  }
  stale.clear();  // closed outside the lock
  Connection conn = get_connection(path_);
  {
    MutexLock lock(mutex_);
    if (!identity_ && generation == generation_) identity_ = current_identity();
  }
  return Lease(this, std::move(conn), generation);
}

void ConnectionPool::give_back(Connection conn, uint64_t generation) {
  MutexLock lock(mutex_);
  if (generation != generation_ || idle_.size() >= max_idle_) {
    lock.unlock();
    conn.close();
    return;
  }
  idle_.push_back(std::move(conn));
}

void ConnectionPool::renew_attachments() {
  std::vector<Connection> stale;
  {
    MutexLock lock(mutex_);
    stale.swap(idle_);
    ++generation_;
  }
}

bool ConnectionPool::current(const Lease& lease) const {
  const std::optional<FileIdentity> now = current_identity();
  MutexLock lock(mutex_);
  return now && identity_ == now && lease.generation_ == generation_;
}

size_t ConnectionPool::idle_count() const {
  MutexLock lock(mutex_);
  return idle_.size();
}

}  // namespace tavrin::platform
