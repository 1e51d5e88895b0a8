#include "platform/group_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/database.h"
#include "platform/thread_annotations.h"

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

// The deferring scopes open on this thread, innermost first through `outer_`.
thread_local DeferredDurability* current_scope = nullptr;

// Lost batches remembered for late waiters.
constexpr uint64_t kFailuresKept = 1 << 16;

// SQLite's own limit for its checkpoint after a COMMIT, in log frames (pages).
constexpr int kAutoCheckpointFrames = 1000;

// A few cycles' pause between tries, without giving up the processor.
inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

std::string system_error_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

GroupCommit::GroupCommit(ConnectionPool& pool) : path_(pool.path()), pool_(pool) {}

GroupCommit::~GroupCommit() {
  // The writer's connection goes back with its sync on, as between batches it does not. (A
  // writer never given up, by a thread still running at exit, is waited for only as long as any
  // write would wait.)
  if (take_writer()) {
    release_writer();
    write_mutex_.unlock();
  }
  if (log_fd_ >= 0) ::close(log_fd_);
}

uint64_t GroupCommit::commits() const {
  MutexLock lock(state_mutex_);
  return commits_;
}

uint64_t GroupCommit::operations_kept() const {
  MutexLock lock(state_mutex_);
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
  const uint64_t batch = group_->end(depth_, true);
  if (batch == 0) return;
  if (DeferredDurability* scope = DeferredDurability::deferring()) {
    scope->joined(*group_, batch);
    return;
  }
  group_->wait_durable(batch);
}

void GroupCommit::set_batch_steps(BatchSteps steps) {
  if (!take_writer()) throw DatabaseError(SQLITE_BUSY, "database is locked");
  batch_steps_ = std::move(steps);
  write_mutex_.unlock();
}

bool GroupCommit::take_writer() {
  // Operations hold the writer for tens of microseconds, less than it takes to put a waiting
  // thread to sleep and wake it again; a thread that sleeps at once leaves the writer idle for
  // that long on every hand-over. So a waiter first tries for a short while without sleeping.
  const auto spin_until = std::chrono::steady_clock::now() + kSpinLimit;
  do {
    if (write_mutex_.try_lock()) return true;
    for (int i = 0; i < 64; ++i) pause_briefly();
  } while (std::chrono::steady_clock::now() < spin_until);
  return write_mutex_.try_lock_for(std::chrono::milliseconds(kLockWaitMilliseconds));
}

// An `Operation` holds the writer from its construction to its end, across calls, which the
// analysis cannot follow: these functions are left out of it.
Connection& GroupCommit::begin(int depth) NO_THREAD_SAFETY_ANALYSIS {
  if (depth > 1) return open_savepoint(depth);
  if (!take_writer()) throw DatabaseError(SQLITE_BUSY, "database is locked");
  try {
    run_handed();
    return open_savepoint(1);
  } catch (...) {
    write_mutex_.unlock();
    throw;
  }
}

Connection& GroupCommit::open_savepoint(int depth) {
  try {
    // A batch starts on the file the path names now: a connection kept from an earlier batch
    // whose file was replaced or deleted since goes back, and a new one is taken.
    if (depth == 1 && lease_ && !lease_->connection().in_transaction() && !pool_.current(*lease_)) {
      release_writer();
    }
    if (!lease_) lease_.emplace(pool_.acquire());
    Connection& conn = lease_->connection();
    // Prepared once per connection (`execute` uses its statement cache): these run for every
    // operation.
    if (depth == 1 && !conn.in_transaction()) {
      if (!sync_deferred_) defer_sync(conn);
      conn.execute("BEGIN IMMEDIATE");
      try {
        for (const std::string& step : batch_steps_.open) conn.execute(step);
      } catch (...) {
        conn.exec("ROLLBACK");
        throw;
      }
    }
    conn.execute("SAVEPOINT " + savepoint_name(depth));
    held_writers.emplace_back(this, depth);
    return conn;
  } catch (...) {
    // Nothing is pending when no transaction is open, so the connection can go back.
    if (depth == 1 && lease_ && !lease_->connection().in_transaction()) release_writer();
    throw;
  }
}

bool GroupCommit::close_savepoint(int depth, bool keep, std::optional<DatabaseError>& failure) {
  Connection& conn = lease_->connection();
  const std::string savepoint = savepoint_name(depth);
  bool kept = false;
  if (keep) {
    try {
      conn.execute("RELEASE " + savepoint);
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
  return kept;
}

uint64_t GroupCommit::settle(bool kept, const std::optional<DatabaseError>& failure,
                             Queued* queued) {
  Connection& conn = lease_->connection();
  uint64_t batch = 0;
  {
    MutexLock lock(state_mutex_);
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
      if (queued) queued_in_batch_.push_back(queued);
    } else if (open_operations_ == 0 && conn.in_transaction()) {
      // Nobody waits for an empty transaction's commit; leaving it open would keep the file's
      // write lock from other connections.
      try {
        conn.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
  if (!conn.in_transaction()) release_writer();
  return batch;
}

uint64_t GroupCommit::end(int depth, bool keep) NO_THREAD_SAFETY_ANALYSIS {
  std::optional<DatabaseError> failure;
  const bool kept = close_savepoint(depth, keep, failure);
  if (depth > 1) {
    if (failure && keep) throw *failure;
    return 0;
  }
  const uint64_t batch = settle(kept, failure, nullptr);
  write_mutex_.unlock();
  if (keep && batch == 0) {
    if (failure) throw *failure;
    throw DatabaseError(SQLITE_ABORT, "the write was rolled back with the shared transaction");
  }
  return batch;
}

void GroupCommit::defer_sync(Connection& conn) {
  sync_deferred_ = false;
  // Without a log the COMMIT's own sync is the only one there is.
  if (conn.scalar("PRAGMA journal_mode") != OrderedJson("wal")) return;
  conn.execute("PRAGMA synchronous=OFF");
  // Replaces the checkpoint SQLite would run inside the COMMIT (with the sync off, it would copy
  // log pages that are not durable yet into the database file) by a count of the log's frames.
  sqlite3_wal_hook(
      conn.handle(),
      // SQLite calls it inside the COMMIT, which runs under the writer.
      [](void* group, sqlite3*, const char*, int frames) NO_THREAD_SAFETY_ANALYSIS {
        static_cast<GroupCommit*>(group)->note_log_frames(frames);
        return SQLITE_OK;
      },
      this);
  sync_deferred_ = true;
}

void GroupCommit::release_writer() {
  if (!lease_) return;
  if (sync_deferred_) {
    Connection& conn = lease_->connection();
    try {
      conn.execute("PRAGMA synchronous=FULL");
    } catch (...) {
      // A connection with its sync off must never checkpoint or close: it stays with the group,
      // whose next batch turns the sync off again anyway.
      return;
    }
    sqlite3_wal_autocheckpoint(conn.handle(), kAutoCheckpointFrames);
    sync_deferred_ = false;
    if (log_frames_ >= kAutoCheckpointFrames) {
      // The checkpoint the COMMIT left out, with the sync on: it syncs the log before copying it.
      sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr);
    }
    log_frames_ = 0;
  }
  lease_.reset();
}

std::optional<std::string> GroupCommit::sync_log() {
  const std::string log = path_ + "-wal";
  struct stat named {};
  if (::stat(log.c_str(), &named) != 0) {
    // No log: SQLite removes it only after copying it into the database file with the sync on.
    if (errno == ENOENT) return std::nullopt;
    return system_error_text("the log file could not be read");
  }
  bool fresh = false;
  if (log_fd_ < 0 || named.st_dev != log_device_ || named.st_ino != log_inode_) {
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (log_fd_ < 0) {
      if (errno == ENOENT) return std::nullopt;
      return system_error_text("the log file could not be opened");
    }
    struct stat opened {};
    if (::fstat(log_fd_, &opened) == 0) {
      log_device_ = opened.st_dev;
      log_inode_ = opened.st_ino;
    }
    fresh = true;
  }
  if (::fdatasync(log_fd_) != 0) {
    auto error = system_error_text("the log file could not be synced");
    ::close(log_fd_);  // opened again next time, so no later sync passes on a stale error state
    log_fd_ = -1;
    return error;
  }
  if (fresh) {
    // A log new to this group may be new on disk: its directory entry is made durable as well, as
    // SQLite does at the first sync of a log it created.
    std::string directory = std::filesystem::path(path_).parent_path().string();
    if (directory.empty()) directory = ".";
    const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || ::fsync(dir_fd) != 0) {
      auto error = system_error_text("the log's directory could not be synced");
      if (dir_fd >= 0) ::close(dir_fd);
      ::close(log_fd_);
      log_fd_ = -1;
      return error;
    }
    ::close(dir_fd);
  }
  return std::nullopt;
}

void GroupCommit::sync_committed() {
  syncing_ = true;
  const uint64_t target = committed_through_;
  // Given up for the length of the sync and taken again behind the caller's `lock`, which holds
  // the mutex once more when this returns.
  state_mutex_.unlock();
  std::optional<std::string> error;
  try {
    error = sync_log();
  } catch (const std::exception& e) {
    error = e.what();
  }
  state_mutex_.lock();
  syncing_ = false;
  std::exception_ptr lost;
  if (error) {
    for (uint64_t batch = completed_ + 1; batch <= target; ++batch) {
      failed_.try_emplace(batch, Failure{SQLITE_IOERR_FSYNC, *error});
    }
    lost = std::make_exception_ptr(
        DatabaseError(SQLITE_IOERR_FSYNC, "the commit of this write failed: " + *error));
  }
  std::erase_if(unsynced_, [&](const std::pair<uint64_t, Queued*>& entry) REQUIRES(state_mutex_) {
    if (entry.first > target) return false;
    finish(*entry.second, lost);
    return true;
  });
  completed_ = std::max(completed_, target);
  wake_waiters();
}

void GroupCommit::wake_waiters() {
  const bool sync_wanted = !syncing_ && committed_through_ > completed_;
  Waiter* leader = nullptr;
  Waiter* syncer = nullptr;
  for (Waiter* waiter : waiters_) {
    if (waiter->done()) {
      waiter->wake.notify_one();
    } else if (!waiter->asleep) {
      continue;
    } else if (!committing_ && leader == nullptr && waiter->uncommitted()) {
      leader = waiter;
    } else if (sync_wanted && syncer == nullptr && waiter->syncs) {
      syncer = waiter;
    }
  }
  if (leader) leader->wake.notify_one();
  if (syncer) syncer->wake.notify_one();
}

void GroupCommit::finish(Queued& queued, std::exception_ptr error) {
  queued.error = std::move(error);
  queued.done = true;
}

void GroupCommit::lose_open_batch(const std::string& reason, int code) {
  failed_[open_batch_] = Failure{code, reason};
  while (!failed_.empty() && failed_.begin()->first + kFailuresKept < open_batch_) {
    failed_.erase(failed_.begin());
  }
  const auto lost =
      std::make_exception_ptr(DatabaseError(code, "the commit of this write failed: " + reason));
  for (Queued* queued : queued_in_batch_) finish(*queued, lost);
  queued_in_batch_.clear();
  committed_through_ = open_batch_;
  ++open_batch_;
  open_operations_ = 0;
  wake_waiters();
}

template <class Done, class Uncommitted>
void GroupCommit::commit_or_wait_until(MutexLock& lock, Done done, Uncommitted uncommitted,
                                       bool commit) {
  // A thread that waits here (a paused write inside a deferring scope, say) is not on its way
  // to a wait any more, so no commit is held back for it meanwhile.
  const DeferredDurability* scope = DeferredDurability::current();
  const bool was_busy = scope != nullptr && scope->holds(*this);
  if (was_busy) --busy_deferrers_;
  struct Rebusy {
    GroupCommit& group;
    bool again;
    // Runs on every way out of the wait, each with state_mutex_ held; the analysis does not look
    // into the destructor of a local.
    ~Rebusy() NO_THREAD_SAFETY_ANALYSIS {
      if (again) ++group.busy_deferrers_;
    }
  } rebusy{*this, was_busy};
  const auto gather_until = std::chrono::steady_clock::now() + kGatherLimit;
  Waiter waiter{{}, done, uncommitted, false, commit};
  waiters_.push_back(&waiter);
  struct Unlist {
    GroupCommit& group;
    Waiter* waiter;
    // With state_mutex_ held on every way out, like Rebusy.
    ~Unlist() NO_THREAD_SAFETY_ANALYSIS { std::erase(group.waiters_, waiter); }
  } unlist{*this, &waiter};
  while (!done()) {
    if (!committing_ && uncommitted()) {
      if (commit && busy_deferrers_ > 0 && std::chrono::steady_clock::now() < gather_until) {
        // Exchanges under way write into the open batch; their rows ride on this commit.
        waiter.asleep = true;
        waiter.wake.wait_until(lock.native(), gather_until);
        waiter.asleep = false;
        continue;
      }
      committing_ = true;
      state_mutex_.unlock();
      try {
        lead(commit);
      } catch (...) {
        state_mutex_.lock();
        throw;
      }
      state_mutex_.lock();
      continue;
    }
    if (commit && !syncing_ && committed_through_ > completed_) {
      sync_committed();
      continue;
    }
    waiter.asleep = true;
    waiter.wake.wait(lock.native());
    waiter.asleep = false;
  }
}

void GroupCommit::run(const std::function<void(Connection&)>& work) {
  if (held_depth(this) > 0 || DeferredDurability::deferring() != nullptr) {
    // Nested, or deferring: the work runs here, and a deferred commit does not wait, so there
    // is nothing to hand over.
    Operation nested(*this);
    work(nested.connection());
    nested.commit();
    return;
  }
  Queued queued{&work, nullptr, {}, {}};
  MutexLock lock(state_mutex_);
  queue_.push_back(&queued);
  commit_or_wait_until(
      lock, [&queued] { return queued.done; },
      [&queued] { return !queued.done && !queued.committed; });
  if (queued.error) std::rethrow_exception(queued.error);
}

void GroupCommit::run_later(std::function<void(Connection&)> work) {
  DeferredDurability* scope = DeferredDurability::deferring();
  if (scope == nullptr || held_depth(this) > 0) {
    run(work);
    return;
  }
  auto queued = std::make_unique<Queued>();
  queued->owned = std::move(work);
  queued->work = &queued->owned;
  queued->after = scope->batches_in(*this);
  {
    MutexLock lock(state_mutex_);
    queue_.push_back(queued.get());
  }
  scope->handed(*this, std::move(queued));
}

void GroupCommit::run_in_batch(const std::function<void(Connection&)>& work) {
  DeferredDurability* scope = DeferredDurability::deferring();
  if (scope == nullptr || held_depth(this) > 0) {
    run(work);
    return;
  }
  Queued queued{&work, nullptr, {}, scope->batches_in(*this), true};
  uint64_t batch = 0;
  {
    MutexLock lock(state_mutex_);
    queue_.push_back(&queued);
    commit_or_wait_until(
        lock, [&queued] { return queued.done; }, [&queued] { return !queued.done; }, false);
    batch = queued.batch;
  }
  if (queued.error) std::rethrow_exception(queued.error);
  scope->joined(*this, batch, false);
}

void GroupCommit::run_handed() {
  std::vector<Queued*> handed;
  {
    MutexLock lock(state_mutex_);
    if (queue_.empty()) return;
    handed.swap(queue_);
  }
  bool ran_in_batch = false;
  for (Queued* queued : handed) {
    // Read first: a caller of `run_in_batch` may return as soon as its work ran.
    ran_in_batch |= queued->in_batch;
    run_queued(*queued);
  }
  if (ran_in_batch) {
    MutexLock lock(state_mutex_);
    wake_waiters();
  }
}

std::exception_ptr GroupCommit::wait_handed(const std::vector<std::unique_ptr<Queued>>& handed) {
  if (handed.empty()) return nullptr;
  MutexLock lock(state_mutex_);
  commit_or_wait_until(
      lock,
      [&handed]() REQUIRES(state_mutex_) {
        return std::all_of(handed.begin(), handed.end(), [](const auto& q) { return q->done; });
      },
      [&handed]() REQUIRES(state_mutex_) {
        return std::any_of(handed.begin(), handed.end(),
                           [](const auto& q) { return !q->done && !q->committed; });
      });
  for (const auto& queued : handed) {
    if (queued->error) return queued->error;
  }
  return nullptr;
}

void GroupCommit::run_queued(Queued& queued) {
  if (!queued.after.empty()) {
    MutexLock lock(state_mutex_);
    for (const uint64_t batch : queued.after) {
      const auto lost = failed_.find(batch);
      if (lost == failed_.end()) continue;
      // What the work builds on is gone, and the ids it knows may be another caller's by now.
      finish(queued,
             std::make_exception_ptr(DatabaseError(
                 lost->second.code, "the commit of this write failed: " + lost->second.message)));
      wake_waiters();
      return;
    }
  }
  Connection* conn = nullptr;
  try {
    conn = &open_savepoint(1);
  } catch (...) {
    MutexLock lock(state_mutex_);
    finish(queued, std::current_exception());
    return;
  }
  std::exception_ptr error;
  try {
    (*queued.work)(*conn);
  } catch (...) {
    error = std::current_exception();
  }
  std::optional<DatabaseError> failure;
  const bool kept = close_savepoint(1, !error, failure);
  const uint64_t batch = settle(kept, failure, queued.in_batch ? nullptr : &queued);
  if (batch != 0 && queued.in_batch) {
    // Its caller waits for the batch's commit itself, through its scope (`run_handed` wakes it).
    MutexLock lock(state_mutex_);
    queued.batch = batch;
    queued.done = true;
    return;
  }
  if (batch != 0) return;
  if (!error) {
    error = failure ? std::make_exception_ptr(*failure)
                    : std::make_exception_ptr(DatabaseError(
                          SQLITE_ABORT, "the write was rolled back with the shared transaction"));
  }
  MutexLock lock(state_mutex_);
  // Moved, not copied: the waiter becomes the error's only owner and frees it on its own thread
  // (the count a shared exception_ptr keeps lives in libstdc++, out of ThreadSanitizer's sight).
  finish(queued, std::move(error));
  wake_waiters();
}

void GroupCommit::wait_durable(uint64_t batch) {
  if (batch == 0) return;
  MutexLock lock(state_mutex_);
  commit_or_wait_until(
      lock, [this, batch]() REQUIRES(state_mutex_) { return completed_ >= batch; },
      [this, batch]() REQUIRES(state_mutex_) { return batch > committed_through_; });
  const auto lost = failed_.find(batch);
  if (lost != failed_.end()) {
    throw DatabaseError(lost->second.code,
                        "the commit of this write failed: " + lost->second.message);
  }
}

void GroupCommit::wait_durable_all(const std::vector<uint64_t>& batches) {
  if (batches.empty()) return;
  wait_durable(batches.back());
  MutexLock lock(state_mutex_);
  for (const uint64_t batch : batches) {
    const auto lost = failed_.find(batch);
    if (lost != failed_.end()) {
      throw DatabaseError(lost->second.code,
                          "the commit of this write failed: " + lost->second.message);
    }
  }
}

void GroupCommit::deferrer_busy(bool busy) {
  MutexLock lock(state_mutex_);
  if (busy) {
    ++busy_deferrers_;
  } else if (busy_deferrers_ > 0 && --busy_deferrers_ == 0) {
    wake_waiters();
  }
}

void GroupCommit::lead(bool commit) {
  if (!take_writer()) {
    // The writer is held by an operation that does not end (one waiting on a thread that waits
    // for this commit, say): the work handed over fails as a lock time-out would, instead of
    // waiting for ever. Operations already kept stay in the open batch for the next commit.
    MutexLock lock(state_mutex_);
    const auto busy = std::make_exception_ptr(DatabaseError(SQLITE_BUSY, "database is locked"));
    for (Queued* queued : queue_) finish(*queued, busy);
    queue_.clear();
    committing_ = false;
    wake_waiters();
    return;
  }
  run_handed();
  if (!commit) {
    // What ran joined the open batch; the next commit takes it.
    {
      MutexLock lock(state_mutex_);
      committing_ = false;
      wake_waiters();
    }
    write_mutex_.unlock();
    return;
  }
  std::optional<DatabaseError> failure;
  if (lease_ && lease_->connection().in_transaction()) {
    try {
      for (const std::string& step : batch_steps_.close) lease_->connection().execute(step);
      lease_->connection().execute("COMMIT");
    } catch (const DatabaseError& error) {
      failure = error;
      try {
        lease_->connection().exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
  // The writer keeps its connection, with the sync off, from one batch to the next: giving it
  // back to the pool and taking it again cost every batch two PRAGMAs, a query and the pool's
  // locks. It goes back when a checkpoint is due (which runs with the sync on), after a batch
  // that failed, when its file is no longer the one the path names, and when the group closes.
  if (failure || log_frames_ >= kAutoCheckpointFrames) release_writer();
  bool more = false;
  {
    MutexLock lock(state_mutex_);
    ++commits_;
    if (failure) {
      lose_open_batch(failure->what(), failure->code());
    } else {
      operations_kept_ += open_operations_;
      for (Queued* queued : queued_in_batch_) {
        queued->committed = true;
        unsynced_.emplace_back(open_batch_, queued);
      }
      queued_in_batch_.clear();
      committed_through_ = open_batch_;
      ++open_batch_;
      open_operations_ = 0;
    }
    more = !failure && std::any_of(queue_.begin(), queue_.end(),
                                   [](const Queued* queued) { return queued->in_batch; });
    if (!more) committing_ = false;
    wake_waiters();
  }
  if (more) {
    // Rows that threads wait for before they go on (`run_in_batch`) came while this batch
    // committed: they go into the next batch now, instead of after one more hand-over of the
    // writer. The log is meanwhile synced by a waiter woken above.
    run_handed();
    MutexLock lock(state_mutex_);
    committing_ = false;
    wake_waiters();
  }
  write_mutex_.unlock();
}

DeferredDurability::DeferredDurability() : outer_(current_scope) { current_scope = this; }

DeferredDurability::~DeferredDurability() {
  try {
    wait();
  } catch (...) {
    // The caller leaves with an error of its own; the wait only kept the batch from staying
    // open.
  }
  current_scope = outer_;
}

DeferredDurability* DeferredDurability::current() { return current_scope; }

DeferredDurability* DeferredDurability::deferring() {
  return current_scope != nullptr && !current_scope->paused_ ? current_scope : nullptr;
}

DeferredDurability::Rows& DeferredDurability::rows_in(GroupCommit& group, bool busy) {
  for (Rows& rows : rows_) {
    if (rows.group != &group) continue;
    if (busy && !rows.busy) {
      group.deferrer_busy(true);
      rows.busy = true;
    }
    return rows;
  }
  if (busy) group.deferrer_busy(true);
  return rows_.emplace_back(Rows{&group, {}, {}, busy});
}

std::vector<uint64_t> DeferredDurability::batches_in(const GroupCommit& group) const {
  for (const Rows& rows : rows_) {
    if (rows.group == &group) return rows.batches;
  }
  return {};
}

void DeferredDurability::joined(GroupCommit& group, uint64_t batch, bool busy) {
  std::vector<uint64_t>& batches = rows_in(group, busy).batches;
  if (batches.empty() || batches.back() != batch) batches.push_back(batch);
}

void DeferredDurability::handed(GroupCommit& group, std::unique_ptr<GroupCommit::Queued> work) {
  rows_in(group).handed.push_back(std::move(work));
}

bool DeferredDurability::holds(const GroupCommit& group) const {
  return std::any_of(rows_.begin(), rows_.end(),
                     [&](const Rows& rows) { return rows.group == &group && rows.busy; });
}

void DeferredDurability::after_durable(std::function<void()> work) {
  after_.push_back(std::move(work));
}

void DeferredDurability::wait() {
  std::vector<Rows> rows;
  rows.swap(rows_);
  std::vector<std::function<void()>> after;
  after.swap(after_);
  // Every group learns first that this scope stopped writing, so none holds a commit back for
  // it while it waits on another.
  for (const Rows& entry : rows) {
    if (entry.busy) entry.group->deferrer_busy(false);
  }
  std::exception_ptr lost;
  for (const Rows& entry : rows) {
    // The handed-over work is waited for in any case: it points into this scope.
    std::exception_ptr failed = entry.group->wait_handed(entry.handed);
    try {
      entry.group->wait_durable_all(entry.batches);
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
    if (failed && !lost) lost = failed;
  }
  if (lost) std::rethrow_exception(lost);
  for (const auto& work : after) {
    try {
      work();
    } catch (...) {
      // Follow-up work never turns stored rows into a failure.
    }
  }
}

DeferredDurability::Pause::Pause() : scope_(current_scope) {
  if (scope_) {
    was_paused_ = scope_->paused_;
    scope_->paused_ = true;
  }
}

DeferredDurability::Pause::~Pause() {
  if (scope_) scope_->paused_ = was_paused_;
}

}  // namespace tavrin::platform
