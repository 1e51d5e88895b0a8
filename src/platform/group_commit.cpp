#include "platform/group_commit.h"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/database.h"

namespace tavrin::platform {

namespace {

// The groups whose writer this thread holds, innermost last, with the depth reached in each.
thread_local std::vector<std::pair<GroupCommit*, int>> held_writers;

int held_depth(const GroupCommit* group) {
  for (auto it = held_writers.rbegin(); it != held_writers.rend(); ++it) {
    if (it->first == group) return it->second;
  }
  return 0;
}

std::string savepoint_name(int depth) { return "tavrin_op_" + std::to_string(depth); }

// How often a committing thread lets operations already queued for the writer go first, so they
// ride on this commit instead of waiting for the next one.
constexpr int kJoinYields = 64;
// Lost batches remembered for late waiters.
constexpr uint64_t kFailuresKept = 1 << 16;

}  // namespace

GroupCommit::GroupCommit(std::string database_path) : path_(std::move(database_path)) {}

uint64_t GroupCommit::commits() const {
  std::lock_guard lock(state_mutex_);
  return commits_;
}

uint64_t GroupCommit::operations_kept() const {
  std::lock_guard lock(state_mutex_);
  return operations_kept_;
}

GroupCommit::Operation::Operation(GroupCommit& group) : group_(&group) {
  depth_ = held_depth(group_) + 1;
  conn_ = &group_->begin(depth_);
}

GroupCommit::Operation::~Operation() {
  if (!open_) return;
  try {
    group_->end(depth_, false);
  } catch (...) {
    // Rolling back never reports to anyone: the caller is already leaving with its own error.
  }
}

void GroupCommit::Operation::commit() {
  if (!open_) return;
  open_ = false;
  group_->wait_durable(group_->end(depth_, true));
}

Connection& GroupCommit::begin(int depth) {
  if (depth > 1) {
    Connection& conn = lease_->connection();
    conn.exec("SAVEPOINT " + savepoint_name(depth));
    held_writers.emplace_back(this, depth);
    return conn;
  }
  ++queued_;
  const bool locked = write_mutex_.try_lock_for(std::chrono::milliseconds(kLockWaitMilliseconds));
  --queued_;
  if (!locked) throw DatabaseError(SQLITE_BUSY, "database is locked");
  try {
    if (!lease_) lease_.emplace(connection_pool(path_).acquire());
    Connection& conn = lease_->connection();
    if (!conn.in_transaction()) conn.exec("BEGIN IMMEDIATE");
    conn.exec("SAVEPOINT " + savepoint_name(1));
    held_writers.emplace_back(this, 1);
    return conn;
  } catch (...) {
    // Nothing is pending when no transaction is open, so the connection can go back.
    if (lease_ && !lease_->connection().in_transaction()) lease_.reset();
    write_mutex_.unlock();
    throw;
  }
}

uint64_t GroupCommit::end(int depth, bool keep) {
  Connection& conn = lease_->connection();
  const std::string savepoint = savepoint_name(depth);
  std::optional<DatabaseError> failure;
  bool kept = false;
  if (keep) {
    try {
      conn.exec("RELEASE " + savepoint);
      kept = true;
    } catch (const DatabaseError& error) {
      failure = error;
    }
  }
  if (!kept && conn.in_transaction()) {
    try {
      conn.exec("ROLLBACK TO " + savepoint);
      conn.exec("RELEASE " + savepoint);
    } catch (const DatabaseError& error) {
      // The savepoint cannot be undone alone, so nothing of the open batch can be trusted.
      if (!failure) failure = error;
      try {
        conn.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
  held_writers.pop_back();
  if (depth > 1) {
    if (failure && keep) throw *failure;
    return 0;
  }

  uint64_t batch = 0;
  {
    std::lock_guard lock(state_mutex_);
    if (!conn.in_transaction()) {
      // SQLite ended the shared transaction (an I/O, full-disk or memory error does that), and
      // with it the rows of every operation kept since the last commit.
      if (open_operations_ > 0) {
        lose_open_batch(failure ? failure->what() : "the shared transaction was rolled back",
                        failure ? failure->code() : SQLITE_ABORT);
      }
      kept = false;
    }
    if (kept) {
      batch = open_batch_;
      ++open_operations_;
    } else if (open_operations_ == 0 && conn.in_transaction()) {
      // Nobody waits for an empty transaction's commit; leaving it open would keep the file's
      // write lock from other connections.
      try {
        conn.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
  if (!conn.in_transaction()) lease_.reset();
  write_mutex_.unlock();
  if (keep && !kept) {
    if (failure) throw *failure;
    throw DatabaseError(SQLITE_ABORT, "the write was rolled back with the shared transaction");
  }
  return batch;
}

void GroupCommit::lose_open_batch(const std::string& reason, int code) {
  failed_[open_batch_] = Failure{code, reason};
  while (!failed_.empty() && failed_.begin()->first + kFailuresKept < open_batch_) {
    failed_.erase(failed_.begin());
  }
  completed_ = open_batch_;
  ++open_batch_;
  open_operations_ = 0;
  committed_.notify_all();
}

void GroupCommit::wait_durable(uint64_t batch) {
  if (batch == 0) return;
  std::unique_lock lock(state_mutex_);
  while (completed_ < batch) {
    if (!committing_) {
      committing_ = true;
      lock.unlock();
      commit_open_batch();
      lock.lock();
      continue;
    }
    committed_.wait(lock);
  }
  const auto lost = failed_.find(batch);
  if (lost != failed_.end()) {
    throw DatabaseError(lost->second.code,
                        "the commit of this write failed: " + lost->second.message);
  }
}

void GroupCommit::commit_open_batch() {
  for (int i = 0; i < kJoinYields && queued_.load() > 0; ++i) std::this_thread::yield();
  write_mutex_.lock();
  std::optional<DatabaseError> failure;
  if (lease_ && lease_->connection().in_transaction()) {
    try {
      lease_->connection().exec("COMMIT");
    } catch (const DatabaseError& error) {
      failure = error;
      try {
        lease_->connection().exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
  // Back to the pool between batches, so a database file replaced meanwhile is noticed.
  lease_.reset();
  {
    std::lock_guard lock(state_mutex_);
    ++commits_;
    if (failure) {
      lose_open_batch(failure->what(), failure->code());
    } else {
      operations_kept_ += open_operations_;
      completed_ = open_batch_;
      ++open_batch_;
      open_operations_ = 0;
    }
    committing_ = false;
    committed_.notify_all();
  }
  write_mutex_.unlock();
}

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<GroupCommit>> groups;  // guarded by mutex
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: operations may outlive main()
  return *instance;
}

}  // namespace

GroupCommit& group_commit(const std::string& database_path) {
  // Groups are never destroyed, so a thread may remember the last one it used.
  thread_local GroupCommit* last = nullptr;
  if (last && last->path() == database_path) return *last;
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  auto found = all.groups.find(database_path);
  if (found == all.groups.end()) {
    found = all.groups.emplace(database_path, std::make_unique<GroupCommit>(database_path)).first;
  }
  last = found->second.get();
  return *last;
}

}  // namespace tavrin::platform
