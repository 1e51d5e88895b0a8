#include "platform/connection_pool.h"

#include <sys/stat.h>

#include <map>
#include <memory>

#include "platform/database.h"

namespace tavrin::platform {

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), generation_(other.generation_) {
  other.conn_.reset();
}

ConnectionPool::Lease::~Lease() {
  if (!conn_) return;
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

ConnectionPool::ConnectionPool(std::string database_path, size_t max_idle)
    : path_(std::move(database_path)), max_idle_(max_idle) {}

ConnectionPool::~ConnectionPool() = default;

std::optional<ConnectionPool::FileIdentity> ConnectionPool::current_identity() const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

ConnectionPool::Lease ConnectionPool::acquire() {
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

void ConnectionPool::close_idle() {
  std::vector<Connection> closing;
  {
    MutexLock lock(mutex_);
    closing.swap(idle_);
  }
}

size_t ConnectionPool::idle_count() const {
  MutexLock lock(mutex_);
  return idle_.size();
}

namespace {

struct Registry {
  Mutex mutex;
  std::map<std::string, std::unique_ptr<ConnectionPool>> pools GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: leases may outlive main()
  return *instance;
}

}  // namespace

ConnectionPool& connection_pool(const std::string& database_path) {
  // Pools are never destroyed, so a thread may remember the last one it used.
  thread_local ConnectionPool* last = nullptr;
  if (last && last->path() == database_path) return *last;
  Registry& all = registry();
  MutexLock lock(all.mutex);
  auto found = all.pools.find(database_path);
  if (found == all.pools.end()) {
    for (auto& [path, pool] : all.pools) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) pool->close_idle();
    }
    found = all.pools.emplace(database_path, std::make_unique<ConnectionPool>(database_path)).first;
  }
  last = found->second.get();
  return *last;
}

void close_idle_connections() {
  Registry& all = registry();
  MutexLock lock(all.mutex);
  for (auto& [path, pool] : all.pools) pool->close_idle();
}

}  // namespace tavrin::platform
