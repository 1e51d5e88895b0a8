// Group commit: the writes of concurrent operations on one database file go through one writer
// connection and are committed together, so one file sync makes a whole batch durable instead of
// one sync per operation, and writers queue on a lock of ours instead of polling SQLite's lock
// with sleeps.
//
// An operation takes the writer (`Operation`), runs in a SAVEPOINT of its own inside the shared
// transaction, and gives the writer up. `Operation::commit` then waits until the COMMIT that holds
// its rows has returned and the log is synced. An operation that fails rolls back to its own
// savepoint only and its error reaches its caller only. When the shared transaction itself is
// lost (a failed COMMIT, or an error after which SQLite rolled the whole transaction back), every
// operation whose rows it held gets an error, none is told its rows are stored.
//
// Operations of one group run one at a time, in the order they get the writer, and see the rows
// of the operations before them in the same batch. A thread that opens an operation while it
// already holds the same group's writer gets a nested savepoint on the same connection; the
// outer operation's commit covers it.
//
// Three threads of the group's own do the shared work, so that the callers only wait, each for
// its own end, and no caller wakes another one up for nothing. The writer thread runs the work
// handed over (`run`, `run_later`, `run_in_batch`) back to back, each as an operation of its own,
// and commits the open batch whenever somebody waits for it; it keeps the writer connection, and
// the caches of its statements, warm on one thread. The COMMIT runs with the file sync off, and
// the sync thread syncs the log right after it, while the writer goes on with the next batch: one
// sync covers every batch committed before it started, and a caller still returns only once a
// sync that began after its commit has ended, which is what `PRAGMA synchronous=FULL` promises in
// WAL mode (every connection of the pool runs with it; only the group's writer turns it off; it
// keeps its connection so from one batch to the next and gives it back synced after a failed
// batch, when the file at the path changed, and when the group closes). The checkpoint thread
// copies the log into the database when it has grown, on a connection of its own with the sync
// on, so that the log is synced before it is copied; only the last few pages are copied with the
// writer held, so that the log can start over at the next batch. A caller that finds the writer
// thread asleep does its work itself (its row, or the commit and sync it waits for) rather than
// wake that thread and be woken by it in turn, which is what a lone sender costs least with; and
// the writer thread gives way between its batches to a thread that waits to take the writer.
// A database that is not in WAL mode commits each transaction with its own sync.
//
// Threads: any thread may open operations or `run` work at any time. An `Operation` belongs to
// the thread that opened it and must end there (it holds the writer lock). The members say which
// lock guards them (`GUARDED_BY`, checked by clang's thread-safety analysis); the end of each
// queued piece of work is guarded by its own mutex, and the log file handle belongs to the thread
// that set `syncing_`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/connection_pool.h"
#include "platform/sqlite.h"
#include "platform/thread_annotations.h"

namespace tavrin::platform {

class DeferredDurability;

// Statements a group runs on its writer connection when a shared transaction opens (`open`) and
// just before its COMMIT (`close`), outside every operation's savepoint: work that costs less
// once per batch than once per operation. A `close` statement that fails loses the batch, as a
// failed COMMIT does.
struct BatchSteps {
  std::vector<std::string> open;
  std::vector<std::string> close;
};

class GroupCommit {
 public:
  // How long the writer holds a commit back for deferring scopes still writing.
  static constexpr std::chrono::microseconds kGatherLimit{300};
  // How long a thread that wants the writer tries before it sleeps.
  static constexpr std::chrono::microseconds kSpinLimit{50};

  class Operation {
   public:
    // Waits up to the lock time-out for the writer (then throws DatabaseError "database is
    // locked", SQLITE_BUSY), opens the shared transaction when none is open, and a savepoint.
    explicit Operation(GroupCommit& group);
    // An operation ended without `commit` rolls back to its savepoint.
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    Connection& connection() { return *conn_; }
    // Keeps the operation's changes and returns once the commit holding them is durable. Throws
    // DatabaseError when they could not be kept or that commit failed; nothing of the operation
    // is stored then.
    void commit();

   private:
    GroupCommit* group_;
    Connection* conn_ = nullptr;
    int depth_ = 0;  // 1 for an operation of its own, more for a nested one
    bool open_ = true;
  };

  // The group of the file `pool` serves, whose connections it writes on; the pool outlives it.
  explicit GroupCommit(ConnectionPool& pool);
  // Every operation must have ended. Closes the log file it syncs and gives the writer connection
  // back to the pool.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Runs `work(connection)` as one operation and returns once the commit holding its rows is
  // durable, like an `Operation` that commits when `work` returns. The work is handed to the
  // writer thread, which runs every operation queued meanwhile back to back before its COMMIT,
  // so the writer does not change hands for each operation.
  // `work` therefore runs on another thread while the caller waits: it must only use the
  // connection and what it captured, and take no lock. Its error reaches the caller unchanged.
  // Nested in an operation of the same group on this thread, it runs there as a nested one.
  void run(const std::function<void(Connection&)>& work);

  // `run` for work whose outcome the caller does not wait for now. Under a deferring scope on this
  // thread it is queued for the writer and the call returns at once: the work runs as an
  // operation of its own before the group's next commit, and before any operation that takes the
  // writer after this call (so a thread's writes keep their order), and the scope's `wait()`
  // returns once it is durable, or throws its error. Elsewhere it is `run`. The work must own
  // what it uses.
  // The work may build on the scope's earlier writes in the group (the id of a row it inserted,
  // say): when a batch holding one of them was lost by the time the work would run, the work
  // does not run and fails with that loss. A lost batch gives its ids back to the table, so the
  // id it held may already name another caller's row.
  void run_later(std::function<void(Connection&)> work);

  // Under a deferring scope on this thread: runs `work` as an operation of its own in the open
  // batch and returns once it ran, without waiting for its commit, which the scope's `wait()`
  // waits for. The work is handed to the writer thread, which runs it with the rest of the work
  // handed over meanwhile, so many threads that each need a row of theirs written before they go
  // on (for its id) cost the writer no change of hands each. Its error reaches the caller. No
  // commit is held back for the scope's row until its next write: a caller that needs the id of a
  // row goes on with other work first (an exchange's processing). Elsewhere it is `run`.
  void run_in_batch(const std::function<void(Connection&)>& work);

  const std::string& path() const { return path_; }
  // From the next shared transaction on, runs `steps` in every one. Takes the writer, so it waits
  // for an operation under way.
  void set_batch_steps(BatchSteps steps);
  // COMMIT statements run so far (successful or not); with the number of operations kept it
  // tells how many operations a commit carried on average.
  uint64_t commits() const;
  uint64_t operations_kept() const;

 private:
  // An operation handed over by `run`, on its caller's stack (or its scope's) until `done`.
  struct Queued {
    Queued() = default;
    explicit Queued(const std::function<void(Connection&)>* handed, bool ran_in_batch = false)
        : work(handed), in_batch(ran_in_batch) {}
    const std::function<void(Connection&)>* work = nullptr;
    std::function<void(Connection&)> owned;  // the work of `run_later`, which `work` points to
    std::vector<uint64_t> after;  // batches of the handing scope's earlier writes, which it needs
    bool in_batch = false;        // of `run_in_batch`: done once it ran, its caller waits no longer
    // Its end, told to its caller alone. The thread that tells it holds `mutex` until it is done
    // with the piece, so the caller, which must take `mutex` to see `done`, cannot free it before.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;  // under `mutex`, as are the two below once it is set
    std::exception_ptr error;
    uint64_t batch = 0;  // the batch `run_in_batch` work joined
  };

  // Takes write_mutex_ within the lock time-out; false when it could not.
  bool take_writer() TRY_ACQUIRE(true, write_mutex_);
  // Takes the writer for an operation of its own (`depth` 1); a nested one runs under the writer
  // its outer operation holds.
  Connection& begin(int depth);
  // With the writer held: the shared transaction (opened when none is) and a savepoint.
  Connection& open_savepoint(int depth) REQUIRES(write_mutex_);
  // With the writer held: releases the savepoint, or rolls back to it; false when the changes
  // were not kept (`failure` says why when a statement failed).
  bool close_savepoint(int depth, bool keep, std::optional<DatabaseError>& failure)
      REQUIRES(write_mutex_);
  // With the writer held, after an operation of its own ended: counts it into the open batch
  // (giving that batch) or, when the shared transaction is gone, loses the batch; 0 when the
  // operation is not kept. `queued`, when given, waits for the batch's sync.
  uint64_t settle(bool kept, const std::optional<DatabaseError>& failure, Queued* queued)
      REQUIRES(write_mutex_) EXCLUDES(state_mutex_);
  // Ends the operation at `depth`; gives the batch to wait for, or 0 for none (rolled back, or
  // nested in an operation that commits it). Gives up the writer an operation of its own took.
  uint64_t end(int depth, bool keep);
  void wait_durable(uint64_t batch) EXCLUDES(state_mutex_);
  // Waits until every one of `handed` ran and is durable or failed; gives the first error.
  std::exception_ptr wait_handed(const std::vector<std::unique_ptr<Queued>>& handed)
      EXCLUDES(state_mutex_);
  // Queues work for the writer thread.
  void hand_over(Queued& queued) EXCLUDES(state_mutex_);
  // Until `queued` is done.
  static void wait_done(Queued& queued);
  // Tells the caller of `queued` that it ended, with `error` or in `batch`.
  static void finish(Queued& queued, std::exception_ptr error, uint64_t batch = 0);
  // With the writer held: runs the work handed over so far, each as an operation of its own.
  void run_handed() REQUIRES(write_mutex_) EXCLUDES(state_mutex_);
  // `run_handed` by the writer's holder, which commits right after (so settling wakes nobody).
  void run_handed_before_commit() REQUIRES(write_mutex_) EXCLUDES(state_mutex_);
  // Throws the error of `batch` when it was lost.
  void throw_if_lost(uint64_t batch) const REQUIRES(state_mutex_);
  // For a caller about to wait for a commit: whether it commits the open batch itself (the
  // writer thread asleep and no scope still writing); otherwise the writer thread is woken.
  bool leads_commit() REQUIRES(state_mutex_);
  // Waits for the last of `batches` (kept in order) and throws when any of them was lost.
  void wait_durable_all(const std::vector<uint64_t>& batches) EXCLUDES(state_mutex_);
  // A deferring scope has rows in the open batch and is on its way to its wait (`busy`), or has
  // reached it.
  void deferrer_busy(bool busy) EXCLUDES(state_mutex_);
  friend class DeferredDurability;
  // While a thread waits for its writes: when its scope counted as on its way to its wait, no
  // commit is held back for it meanwhile.
  class Waiting;

  // The writer thread: runs the work handed over and commits whenever a commit is due.
  void writer_loop() EXCLUDES(state_mutex_, write_mutex_);
  // When the writer could not be taken within the lock time-out: the work handed over fails.
  void fail_handed_as_locked() EXCLUDES(state_mutex_);
  // One round of the writer thread: the work handed over so far, then the commit when it is due.
  void writer_pass() EXCLUDES(state_mutex_, write_mutex_);
  // With the writer held: commits the open batch, and wakes the sync thread when `wake_syncer`.
  void commit_open_batch(bool wake_syncer) REQUIRES(write_mutex_) EXCLUDES(state_mutex_);
  // A round of the writer's, and the sync after it when nobody syncs, made by a waiting caller
  // while the writer thread sleeps.
  void lead_commit() EXCLUDES(state_mutex_, write_mutex_);
  // Whether somebody waits for the open batch's commit.
  bool commit_due() const REQUIRES(state_mutex_);
  // The sync thread: syncs the log whenever batches were committed since the last sync.
  void syncer_loop() EXCLUDES(state_mutex_);
  // The checkpoint thread: copies the log into the database when the writer says it has grown.
  void checkpointer_loop() EXCLUDES(state_mutex_, write_mutex_);
  // With the writer held, when the shared transaction starts on a connection that does not
  // defer its sync yet: the COMMIT will not sync when the database is in WAL mode, and no
  // checkpoint runs inside it.
  void defer_sync(Connection& conn) REQUIRES(write_mutex_);
  // With the writer held and no transaction open: the connection's sync and checkpoints back to
  // what every other user of the pool expects, a checkpoint when the log has grown far past the
  // usual limit (the checkpoint thread did not keep it short), and the connection back to the
  // pool.
  void release_writer() REQUIRES(write_mutex_);
  // With state_mutex_ held: syncs the log for every batch committed so far, with the mutex
  // given up during the sync, and settles their waiters.
  void sync_committed() REQUIRES(state_mutex_);
  // Makes what was written to the log durable; an error text when that failed.
  std::optional<std::string> sync_log();
  void run_queued(Queued& queued) REQUIRES(write_mutex_) EXCLUDES(state_mutex_);
  void lose_open_batch(const std::string& reason, int code) REQUIRES(write_mutex_, state_mutex_);
  void wake_writer() REQUIRES(state_mutex_);
  // The log's frame count after a COMMIT, told by SQLite's log hook while the writer commits.
  void note_log_frames(int frames) REQUIRES(write_mutex_) { log_frames_ = frames; }

  const std::string path_;
  ConnectionPool& pool_;
  TimedMutex write_mutex_;
  std::optional<ConnectionPool::Lease> lease_ GUARDED_BY(write_mutex_);  // the writer connection
  std::vector<Queued*> queued_in_batch_ GUARDED_BY(write_mutex_);        // kept, not yet committed
  bool sync_deferred_ GUARDED_BY(write_mutex_) = false;  // the open transaction commits unsynced
  int log_frames_ GUARDED_BY(write_mutex_) = 0;          // frames in the log after the last commit
  BatchSteps batch_steps_ GUARDED_BY(write_mutex_);
  // The writer's holder runs the handed work to commit right after (no need to wake the writer).
  bool commit_follows_ GUARDED_BY(write_mutex_) = false;

  mutable Mutex state_mutex_;
  // Handed over, not yet taken by the writer.
  std::vector<Queued*> queue_ GUARDED_BY(state_mutex_);
  uint64_t open_batch_ GUARDED_BY(state_mutex_) = 1;  // the batch operations join now
  // Every batch up to this one is committed or lost ...
  uint64_t committed_through_ GUARDED_BY(state_mutex_) = 0;
  uint64_t completed_ GUARDED_BY(state_mutex_) = 0;  // ... and synced: durable or lost
  // Handed-over work committed, not yet synced.
  std::vector<std::pair<uint64_t, Queued*>> unsynced_ GUARDED_BY(state_mutex_);
  bool syncing_ GUARDED_BY(state_mutex_) = false;  // a thread is syncing the log
  // The log file as last synced, and its identity: used only by the thread that set `syncing_`.
  int log_fd_ = -1;
  uint64_t log_device_ = 0;
  uint64_t log_inode_ = 0;
  uint64_t open_operations_ GUARDED_BY(state_mutex_) = 0;  // operations kept in the open batch
  // Of them, handed-over work whose caller waits for the commit.
  uint64_t awaited_in_batch_ GUARDED_BY(state_mutex_) = 0;
  // The newest batch a caller of `wait_durable` waits for.
  uint64_t commit_wanted_ GUARDED_BY(state_mutex_) = 0;
  uint64_t durable_waiters_ GUARDED_BY(state_mutex_) = 0;  // callers of `wait_durable` asleep
  // Deferring scopes with rows in this group that have not reached a wait yet (a row written by
  // `run_in_batch` counts only from the scope's next write). The writer holds a commit back
  // while there are any (up to kGatherLimit), so that the rows of exchanges under way join the
  // same commit instead of each exchange's writes waiting for a commit that
  // started just before them.
  uint64_t busy_deferrers_ GUARDED_BY(state_mutex_) = 0;
  uint64_t commits_ GUARDED_BY(state_mutex_) = 0;
  uint64_t operations_kept_ GUARDED_BY(state_mutex_) = 0;
  struct Failure {
    int code;
    std::string message;
  };
  // Lost batches, the oldest dropped after a while.
  std::map<uint64_t, Failure> failed_ GUARDED_BY(state_mutex_);

  // Until when the writer holds the open batch's commit back for busy deferrers.
  std::optional<std::chrono::steady_clock::time_point> gather_until_ GUARDED_BY(state_mutex_);
  bool stopping_ GUARDED_BY(state_mutex_) = false;
  bool writer_idle_ GUARDED_BY(state_mutex_) = false;       // the writer thread sleeps
  bool writer_gathering_ GUARDED_BY(state_mutex_) = false;  // ... holding a commit back
  bool writer_done_ GUARDED_BY(state_mutex_) = false;
  bool checkpoint_wanted_ GUARDED_BY(state_mutex_) = false;
  // Threads other than the writer's trying to take the writer.
  std::atomic<int> outside_takers_{0};
  std::condition_variable writer_wake_;      // with state_mutex_
  std::condition_variable syncer_wake_;      // with state_mutex_
  std::condition_variable durable_wake_;     // with state_mutex_
  std::condition_variable checkpoint_wake_;  // with state_mutex_
  // Started last, once everything they use is there; ended first.
  std::thread writer_thread_;
  std::thread syncer_thread_;
  std::thread checkpointer_thread_;
};

// The durability waits of one exchange made into one. While a `DeferredDurability` is open on a
// thread (and not paused), every write that thread makes through a group (`GroupCommit::run`,
// `Operation::commit`, so every writing `DbSession` and `grouped_write`) runs on the writer at
// once and joins the open batch, but returns without waiting for that batch's commit. `wait()`
// then waits once, for the last batch written in each group: commits are ordered, so it covers
// every earlier write too, and it throws DatabaseError when any batch a write joined was lost, so
// a caller never reports rows as stored that are not. Until then the rows are seen only on the
// group's writer connection (by later writes of the same thread, say), never by a read through
// another connection.
//
// Work that must only happen once the rows are durable, such as telling live clients about them,
// is handed to `after_durable`: it runs at the end of a successful `wait()`, in the order given,
// and is dropped when the wait fails (the broadcaster hands every event published on a thread
// under an open scope to it).
//
// A `Pause` makes the thread's writes wait as usual while it lives, for code that reads its own
// rows back through another connection. A scope destroyed without `wait()` waits all the same,
// so no batch stays open for want of a waiter; its errors are dropped then (the caller is
// leaving with an error of its own).
//
// Threads: a scope belongs to the thread that opened it; scopes nest, the innermost one taking
// the writes. Nothing of it is shared.
class DeferredDurability {
 public:
  DeferredDurability();
  ~DeferredDurability();
  DeferredDurability(const DeferredDurability&) = delete;
  DeferredDurability& operator=(const DeferredDurability&) = delete;

  // Returns once every write made under the scope so far is durable, then runs the work handed
  // to `after_durable`. Throws DatabaseError when one of those writes was lost; the scope stays
  // usable for further writes either way.
  void wait();
  void after_durable(std::function<void()> work);
  // The innermost scope open on this thread, or null.
  static DeferredDurability* current();

  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    DeferredDurability* scope_;
    bool was_paused_ = false;
  };

 private:
  friend class GroupCommit;
  // The scope that takes this thread's writes now: the current one unless it is paused.
  static DeferredDurability* deferring();
  // `busy`: the scope counts as on its way to its wait from now on.
  void joined(GroupCommit& group, uint64_t batch, bool busy = true);
  // Work of `run_later` queued in the group, kept until the scope's wait saw it end.
  void handed(GroupCommit& group, std::unique_ptr<GroupCommit::Queued> work);
  // Whether the scope counts as on its way to its wait in the group (commits are held back
  // for it).
  bool holds(const GroupCommit& group) const;
  // The batches the scope's writes joined in the group so far.
  std::vector<uint64_t> batches_in(const GroupCommit& group) const;

  DeferredDurability* outer_;
  bool paused_ = false;
  // What the scope's writes in one group wait for: the batches they joined, in order, and the
  // work handed over.
  struct Rows {
    GroupCommit* group;
    std::vector<uint64_t> batches;
    std::vector<std::unique_ptr<GroupCommit::Queued>> handed;
    bool busy = true;  // counted in the group's busy deferrers
  };
  // The scope's entry for the group, counted busy there from now on when `busy`.
  Rows& rows_in(GroupCommit& group, bool busy = true);

  std::vector<Rows> rows_;
  std::vector<std::function<void()>> after_;
};

}  // namespace tavrin::platform
