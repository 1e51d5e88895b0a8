// One file on purpose: the writer's batching, its commit, the waits of the callers it serves and
// its recovery after a failed commit are one state machine over the same few fields and one
// lock, and each step reads the states the others leave; split across files, a reader could no
// longer check a transition against the states it meets.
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
#include <thread>
#include <utility>
#include <vector>

#include "platform/sqlite_helpers.h"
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

// The group whose writer thread this is, if any.
thread_local const GroupCommit* writer_thread_of = nullptr;

// The deferring scopes open on this thread, innermost first through `outer_`.
thread_local DeferredDurability* current_scope = nullptr;

// Lost batches remembered for late waiters.
constexpr uint64_t kFailuresKept = 1 << 16;

// SQLite's own limit for its checkpoint after a COMMIT, in log frames (pages): past it the
// checkpoint thread copies the log.
constexpr int kAutoCheckpointFrames = 1000;
// Past this many frames the writer checkpoints itself, the checkpoint thread having fallen behind.
constexpr int kWriterCheckpointFrames = 4 * kAutoCheckpointFrames;
// How often the writer thread waits a moment, at most, for a thread that wants the writer.
constexpr int kGiveWayRounds = 100;

// A few cycles' pause between tries, without giving up the processor.
inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// The error of a write whose batch was lost, one for each caller told: each becomes the only
// owner of its own and frees it on its own thread (the count a shared exception_ptr keeps lives
// in libstdc++, out of ThreadSanitizer's sight).
DatabaseError lost_error(int code, const std::string& reason) {
  return DatabaseError(code, "the commit of this write failed: " + reason);
}

std::exception_ptr lost_write(int code, const std::string& reason) {
  return std::make_exception_ptr(lost_error(code, reason));
}

std::string system_error_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

GroupCommit::GroupCommit(ConnectionPool& pool) : path_(pool.path()), pool_(pool) {
  writer_thread_ = std::thread([this] { writer_loop(); });
  syncer_thread_ = std::thread([this] { syncer_loop(); });
  checkpointer_thread_ = std::thread([this] { checkpointer_loop(); });
}

GroupCommit::~GroupCommit() {
  {
    MutexLock lock(state_mutex_);
    stopping_ = true;
    writer_wake_.notify_one();
    checkpoint_wake_.notify_one();
  }
  // The writer ends once the work handed over ran and was committed; the sync thread once that
  // commit is synced.
  writer_thread_.join();
  syncer_thread_.join();
  checkpointer_thread_.join();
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
  if (write_mutex_.try_lock()) return true;
  const bool outside = writer_thread_of != this;
  // The writer thread gives way between its batches to a thread that waits for the writer.
  if (outside) outside_takers_.fetch_add(1);
  struct Done {
    std::atomic<int>* takers;
    ~Done() {
      if (takers) takers->fetch_sub(1);
    }
  } done{outside ? &outside_takers_ : nullptr};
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
    // Nothing attached: its transactions would take the locks of every attached file too, and
    // the search index's file has a writer of its own.
    if (!lease_) lease_.emplace(pool_.acquire(/*attached=*/false));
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
      if (queued) {
        queued_in_batch_.push_back(queued);
        ++awaited_in_batch_;
        // Kept by a thread that does not commit next (an operation that ran the queue first):
        // the writer learns that a commit is due.
        if (!commit_follows_) wake_writer();
      }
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
    if (log_frames_ >= kWriterCheckpointFrames) {
      // The checkpoint thread did not keep the log short: the checkpoint, with the sync on (it
      // syncs the log before copying it), is run here, where no batch writes meanwhile.
      sqlite3_wal_checkpoint_v2(conn.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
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
  if (error) {
    for (uint64_t batch = completed_ + 1; batch <= target; ++batch) {
      failed_.try_emplace(batch, Failure{SQLITE_IOERR_FSYNC, *error});
    }
  }
  std::erase_if(unsynced_, [&](const std::pair<uint64_t, Queued*>& entry) REQUIRES(state_mutex_) {
    if (entry.first > target) return false;
    finish(*entry.second, error ? lost_write(SQLITE_IOERR_FSYNC, *error) : std::exception_ptr());
    return true;
  });
  completed_ = std::max(completed_, target);
  if (durable_waiters_ > 0) durable_wake_.notify_all();
  // Batches committed during this sync are the sync thread's, whichever thread synced here.
  if (committed_through_ > completed_) syncer_wake_.notify_one();
}

void GroupCommit::finish(Queued& queued, std::exception_ptr error, uint64_t batch) {
  std::lock_guard lock(queued.mutex);
  queued.error = std::move(error);
  queued.batch = batch;
  queued.done = true;
  queued.ended.notify_one();
}

void GroupCommit::wait_done(Queued& queued) {
  std::unique_lock lock(queued.mutex);
  queued.ended.wait(lock, [&queued] { return queued.done; });
}

void GroupCommit::wake_writer() {
  if (writer_idle_) writer_wake_.notify_one();
}

void GroupCommit::hand_over(Queued& queued) {
  MutexLock lock(state_mutex_);
  queue_.push_back(&queued);
  wake_writer();
}

void GroupCommit::lose_open_batch(const std::string& reason, int code) {
  failed_[open_batch_] = Failure{code, reason};
  while (!failed_.empty() && failed_.begin()->first + kFailuresKept < open_batch_) {
    failed_.erase(failed_.begin());
  }
  for (Queued* queued : queued_in_batch_) finish(*queued, lost_write(code, reason));
  queued_in_batch_.clear();
  committed_through_ = open_batch_;
  ++open_batch_;
  open_operations_ = 0;
  awaited_in_batch_ = 0;
  // The sync thread moves the completed batches on past it, in order, and wakes its waiters.
  syncer_wake_.notify_one();
}

class GroupCommit::Waiting {
 public:
  // With state_mutex_ held by the caller.
  explicit Waiting(GroupCommit& group) REQUIRES(group.state_mutex_) : group_(group) {
    const DeferredDurability* scope = DeferredDurability::current();
    busy_ = scope != nullptr && scope->holds(group);
    if (busy_ && --group.busy_deferrers_ == 0 && group.writer_gathering_) group.wake_writer();
  }
  // With state_mutex_ held again; the analysis does not look into the destructor of a local.
  ~Waiting() NO_THREAD_SAFETY_ANALYSIS {
    if (busy_) ++group_.busy_deferrers_;
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  GroupCommit& group_;
  bool busy_ = false;
};

void GroupCommit::run(const std::function<void(Connection&)>& work) {
  if (held_depth(this) > 0 || DeferredDurability::deferring() != nullptr) {
    // Nested, or deferring: the work runs here, and a deferred commit does not wait, so there
    // is nothing to hand over.
    Operation nested(*this);
    work(nested.connection());
    nested.commit();
    return;
  }
  Queued queued(&work);
  {
    // A thread that waits here (a paused write inside a deferring scope, say) is not on its way
    // to a wait any more, so no commit is held back for it meanwhile.
    MutexLock lock(state_mutex_);
    Waiting waiting(*this);
    queue_.push_back(&queued);
    const bool lead = leads_commit();
    lock.unlock();
    if (lead) lead_commit();
    wait_done(queued);
    lock.lock();
  }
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
    // The writer thread is not woken for it: it takes the work with its next round when it is
    // busy, and the scope's wait hands it over otherwise (or writes it itself).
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
  Queued queued(&work, true);
  queued.after = scope->batches_in(*this);
  bool idle = false;
  {
    MutexLock lock(state_mutex_);
    idle = writer_idle_ && queue_.empty();
    if (!idle) {
      queue_.push_back(&queued);
      wake_writer();
    }
  }
  // Nothing else to write: this thread writes its row itself rather than wake the writer
  // thread and be woken again, unless the writer is taken meanwhile.
  if (idle && write_mutex_.try_lock()) {
    run_handed();
    run_queued(queued);
    write_mutex_.unlock();
  } else if (idle) {
    hand_over(queued);
  }
  wait_done(queued);
  if (queued.error) std::rethrow_exception(queued.error);
  scope->joined(*this, queued.batch, false);
}

void GroupCommit::run_handed_before_commit() {
  commit_follows_ = true;
  run_handed();
  commit_follows_ = false;
}

void GroupCommit::run_handed() {
  std::vector<Queued*> handed;
  {
    MutexLock lock(state_mutex_);
    if (queue_.empty()) return;
    handed.swap(queue_);
  }
  for (Queued* queued : handed) run_queued(*queued);
}

std::exception_ptr GroupCommit::wait_handed(const std::vector<std::unique_ptr<Queued>>& handed) {
  if (handed.empty()) return nullptr;
  {
    MutexLock lock(state_mutex_);
    Waiting waiting(*this);
    // With the writer thread asleep and no scope still writing, this thread runs and commits the
    // open batch itself, and syncs it when nobody is syncing, instead of waking the writer thread
    // and the sync thread and being woken by them in turn.
    const bool lead = leads_commit();
    lock.unlock();
    if (lead) lead_commit();
    for (const auto& queued : handed) wait_done(*queued);
    lock.lock();
  }
  for (const auto& queued : handed) {
    if (queued->error) return queued->error;
  }
  return nullptr;
}

void GroupCommit::run_queued(Queued& queued) {
  if (!queued.after.empty()) {
    std::exception_ptr gone;
    {
      MutexLock lock(state_mutex_);
      for (const uint64_t batch : queued.after) {
        const auto lost = failed_.find(batch);
        if (lost == failed_.end()) continue;
        // What the work builds on is gone, and the ids it knows may be another caller's by now.
        gone = lost_write(lost->second.code, lost->second.message);
        break;
      }
    }
    if (gone) {
      finish(queued, std::move(gone));
      return;
    }
  }
  Connection* conn = nullptr;
  try {
    conn = &open_savepoint(1);
  } catch (...) {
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
  // Read before `settle`: once settled, the piece is the sync thread's to finish.
  const bool in_batch = queued.in_batch;
  const uint64_t batch = settle(kept, failure, in_batch ? nullptr : &queued);
  if (batch != 0 && in_batch) {
    // Its caller waits for the batch's commit itself, through its scope.
    finish(queued, nullptr, batch);
    return;
  }
  if (batch != 0) return;
  if (!error) {
    error = failure ? std::make_exception_ptr(*failure)
                    : std::make_exception_ptr(DatabaseError(
                          SQLITE_ABORT, "the write was rolled back with the shared transaction"));
  }
  // Moved, not copied: the waiter becomes the error's only owner and frees it on its own thread
  // (the count a shared exception_ptr keeps lives in libstdc++, out of ThreadSanitizer's sight).
  finish(queued, std::move(error));
}

void GroupCommit::wait_durable(uint64_t batch) {
  if (batch == 0) return;
  MutexLock lock(state_mutex_);
  if (completed_ < batch) {
    Waiting waiting(*this);
    if (batch > committed_through_) {
      commit_wanted_ = std::max(commit_wanted_, batch);
      if (leads_commit()) {
        lock.unlock();
        lead_commit();
        lock.lock();
      }
    }
    ++durable_waiters_;
    while (completed_ < batch) durable_wake_.wait(lock.native());
    --durable_waiters_;
  }
  throw_if_lost(batch);
}

void GroupCommit::wait_durable_all(const std::vector<uint64_t>& batches) {
  if (batches.empty()) return;
  wait_durable(batches.back());
  MutexLock lock(state_mutex_);
  for (const uint64_t batch : batches) throw_if_lost(batch);
}

void GroupCommit::throw_if_lost(uint64_t batch) const {
  const auto lost = failed_.find(batch);
  if (lost != failed_.end()) throw lost_error(lost->second.code, lost->second.message);
}

bool GroupCommit::leads_commit() {
  const bool lead = writer_idle_ && busy_deferrers_ == 0;
  if (!lead) wake_writer();
  return lead;
}

void GroupCommit::deferrer_busy(bool busy) {
  MutexLock lock(state_mutex_);
  if (busy) {
    ++busy_deferrers_;
  } else if (busy_deferrers_ > 0 && --busy_deferrers_ == 0 && writer_gathering_) {
    wake_writer();
  }
}

bool GroupCommit::commit_due() const {
  return open_operations_ > 0 && (awaited_in_batch_ > 0 || commit_wanted_ >= open_batch_);
}

void GroupCommit::writer_loop() {
  writer_thread_of = this;
  MutexLock lock(state_mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (!commit_due()) {
        if (stopping_) break;
        writer_idle_ = true;
        writer_wake_.wait(lock.native());
        writer_idle_ = false;
        continue;
      }
      if (gather_until_ && busy_deferrers_ > 0 && !stopping_ &&
          std::chrono::steady_clock::now() < *gather_until_) {
        // Exchanges under way write into the open batch; their rows ride on this commit.
        writer_idle_ = true;
        writer_gathering_ = true;
        writer_wake_.wait_until(lock.native(), *gather_until_);
        writer_gathering_ = false;
        writer_idle_ = false;
        continue;
      }
    }
    lock.unlock();
    // A thread waiting for the writer (an operation of its own, the checkpoint) would otherwise
    // lose it to this thread's next round again and again: it gets it first.
    for (int i = 0; i < kGiveWayRounds && outside_takers_.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    writer_pass();
    lock.lock();
  }
  writer_done_ = true;
  syncer_wake_.notify_one();
}

void GroupCommit::fail_handed_as_locked() {
  // The writer is held by an operation that does not end (one waiting on a thread that waits
  // for this commit, say): the work handed over fails as a lock time-out would, instead of
  // waiting for ever. Operations already kept stay in the open batch for the next commit.
  std::vector<Queued*> handed;
  {
    MutexLock lock(state_mutex_);
    handed.swap(queue_);
  }
  for (Queued* queued : handed) {
    finish(*queued, std::make_exception_ptr(DatabaseError(SQLITE_BUSY, "database is locked")));
  }
}

void GroupCommit::writer_pass() {
  if (!take_writer()) {
    fail_handed_as_locked();
    return;
  }
  run_handed_before_commit();
  bool commit = false;
  {
    MutexLock lock(state_mutex_);
    if (commit_due()) {
      if (busy_deferrers_ == 0 || stopping_) {
        commit = true;
      } else {
        // Held back for the scopes still writing, up to kGatherLimit from the first time.
        const auto now = std::chrono::steady_clock::now();
        if (!gather_until_) gather_until_ = now + kGatherLimit;
        commit = now >= *gather_until_;
      }
    }
    if (commit) gather_until_.reset();
  }
  if (commit) commit_open_batch(true);
  write_mutex_.unlock();
}

void GroupCommit::lead_commit() {
  if (!write_mutex_.try_lock()) {
    // Taken meanwhile: the writer thread does it.
    MutexLock lock(state_mutex_);
    writer_wake_.notify_one();
    return;
  }
  run_handed_before_commit();
  bool committed = false;
  {
    MutexLock lock(state_mutex_);
    committed = commit_due();
  }
  if (committed) commit_open_batch(false);
  write_mutex_.unlock();
  if (!committed) return;
  MutexLock lock(state_mutex_);
  if (!syncing_) {
    sync_committed();
  }
  // Else another thread is syncing, and the sync thread takes what was committed meanwhile.
}

void GroupCommit::commit_open_batch(bool wake_syncer) {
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
  // locks. It goes back after a batch that failed, when the log grew far past the usual limit
  // (its checkpoint runs with the sync on), when its file is no longer the one the path names,
  // and when the group closes.
  const bool checkpoint = !failure && log_frames_ >= kAutoCheckpointFrames;
  if (failure || log_frames_ >= kWriterCheckpointFrames) release_writer();
  MutexLock lock(state_mutex_);
  ++commits_;
  if (failure) {
    lose_open_batch(failure->what(), failure->code());
    return;
  }
  operations_kept_ += open_operations_;
  for (Queued* queued : queued_in_batch_) unsynced_.emplace_back(open_batch_, queued);
  queued_in_batch_.clear();
  committed_through_ = open_batch_;
  ++open_batch_;
  open_operations_ = 0;
  awaited_in_batch_ = 0;
  if (wake_syncer) syncer_wake_.notify_one();
  if (checkpoint && !checkpoint_wanted_) {
    checkpoint_wanted_ = true;
    checkpoint_wake_.notify_one();
  }
}

void GroupCommit::syncer_loop() {
  MutexLock lock(state_mutex_);
  for (;;) {
    if (committed_through_ > completed_ && !syncing_) {
      sync_committed();
      continue;
    }
    if (writer_done_ && !syncing_) return;
    syncer_wake_.wait(lock.native());
  }
}

void GroupCommit::checkpointer_loop() {
  MutexLock lock(state_mutex_);
  for (;;) {
    while (!checkpoint_wanted_ && !stopping_) checkpoint_wake_.wait(lock.native());
    if (stopping_) return;
    checkpoint_wanted_ = false;
    lock.unlock();
    try {
      // On a connection of the pool, whose sync is on: SQLite syncs the log before it copies it
      // and the database file after. The writer goes on meanwhile; what it commits during the
      // copy is copied next, with the writer held, which lets the log start over at the next
      // batch instead of growing as long as the writes go on.
      // The database's own log only, whatever else the connection has attached.
      ConnectionPool::Lease lease = pool_.acquire();
      sqlite3_wal_checkpoint_v2(lease->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr);
      if (take_writer()) {
        sqlite3_wal_checkpoint_v2(lease->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
        write_mutex_.unlock();
      }
    } catch (...) {
      // A checkpoint left out is made up by the next one, or by the writer's own.
    }
    lock.lock();
  }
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
