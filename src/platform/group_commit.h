// Group commit: the writes of concurrent operations on one database file go through one writer
// connection and are committed together, so one file sync makes a whole batch durable instead of
// one sync per operation, and writers queue on a lock of ours instead of polling SQLite's lock
// with sleeps.
//
// An operation takes the writer (`Operation`), runs in a SAVEPOINT of its own inside the shared
// transaction, and gives the writer up. `Operation::commit` then waits until the COMMIT that holds
// its rows has returned (with `PRAGMA synchronous=FULL` that means synced): the first waiting
// operation commits for everyone who ran since the last commit while the others sleep. An
// operation that fails rolls back to its own savepoint only and its error reaches its caller
// only. When the shared transaction itself is lost (a failed COMMIT, or an error after which
// SQLite rolled the whole transaction back), every operation whose rows it held gets an error,
// none is told its rows are stored.
//
// Operations of one group run one at a time, in the order they get the writer, and see the rows
// of the operations before them in the same batch. A thread that opens an operation while it
// already holds the same group's writer gets a nested savepoint on the same connection; the
// outer operation's commit covers it.
//
// Threads: any thread may open operations at any time. An `Operation` belongs to the thread that
// opened it and must end there (it holds the writer lock). `write_mutex_` guards `lease_`;
// `state_mutex_` guards the batch numbers, `committing_` and `failed_`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/connection_pool.h"
#include "platform/sqlite.h"

namespace tavrin::platform {

class GroupCommit {
 public:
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

  explicit GroupCommit(std::string database_path);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  const std::string& path() const { return path_; }
  // COMMIT statements run so far (successful or not); with the batch count of operations kept it
  // tells how many operations a commit carried on average.
  uint64_t commits() const;
  uint64_t operations_kept() const;

 private:
  Connection& begin(int depth);
  // Ends the operation at `depth`; gives the batch to wait for, or 0 for none (rolled back, or
  // nested in an operation that commits it).
  uint64_t end(int depth, bool keep);
  void wait_durable(uint64_t batch);
  void commit_open_batch();
  void lose_open_batch(const std::string& reason, int code);  // state_mutex_ held

  const std::string path_;
  std::timed_mutex write_mutex_;
  std::optional<ConnectionPool::Lease> lease_;  // guarded by write_mutex_: the writer connection
  std::atomic<int> queued_{0};  // threads waiting for write_mutex_ to run an operation

  mutable std::mutex state_mutex_;
  std::condition_variable committed_;
  uint64_t open_batch_ = 1;       // the batch operations join now
  uint64_t completed_ = 0;        // every batch up to this one is committed or lost
  uint64_t open_operations_ = 0;  // operations kept in the open batch
  bool committing_ = false;       // a thread is committing the open batch
  uint64_t commits_ = 0;
  uint64_t operations_kept_ = 0;
  struct Failure {
    int code;
    std::string message;
  };
  std::map<uint64_t, Failure> failed_;  // lost batches, the oldest dropped after a while
};

// The process-wide group of the database file at `database_path`, created at first use and kept
// until the process ends.
GroupCommit& group_commit(const std::string& database_path);

}  // namespace tavrin::platform
