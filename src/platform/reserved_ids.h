// Ids of an AUTOINCREMENT table handed out before their rows exist, so that a caller can go on
// with the id of a row at once and hand the insert itself to the writer later
// (`GroupCommit::run_later`), together with the rest of its exchange.
//
// Ids are taken from the table's sequence in blocks ("hi/lo"): a block is reserved by writing its
// last id into `sqlite_sequence` through the group's writer, so a row inserted the usual way, with
// no id given, gets an id past every reserved one and can never take an id a caller holds. A
// reserved id whose row is never written is a gap, like the id of a rolled-back insert. The ids
// handed out by one `ReservedIds` only grow, even when the batch holding a reservation is lost.
//
// A reservation waits for the writer, so under a steady flow of rows the blocks grow (doubling
// while each lasts less than `kBusyBlock`, up to `kMaxBlock`) to keep reservations rare; at a
// slow pace they stay small, and so do the gaps a restart leaves.
//
// Threads: any thread may take ids at any time, except from inside work the group runs for it
// (the reservation takes the writer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/group_commit.h"
#include "platform/thread_annotations.h"

namespace tavrin::platform {

class ReservedIds {
 public:
  // How many ids one reservation takes: at first and after a quiet time, and at most.
  static constexpr int64_t kBlock = 32;
  static constexpr int64_t kMaxBlock = 1024;
  // A block used up sooner than this is followed by one twice its size.
  static constexpr std::chrono::seconds kBusyBlock{1};

  // The ids of `table` (a table with an INTEGER PRIMARY KEY AUTOINCREMENT `id`) in the file
  // `group` writes; the group outlives it.
  ReservedIds(GroupCommit& group, std::string table);

  // An id no row of the table has and no other caller holds. Throws DatabaseError when a new
  // block could not be reserved.
  int64_t next();

 private:
  // Reserves the next block of `size` ids through the writer; gives its first id.
  int64_t reserve_block(int64_t size);

  GroupCommit& group_;
  const std::string table_;
  Mutex mutex_;
  int64_t next_ GUARDED_BY(mutex_) = 1;
  int64_t end_ GUARDED_BY(mutex_) = 0;         // the last id of the block handed out now
  int64_t block_ GUARDED_BY(mutex_) = kBlock;  // the size of the next block
  std::chrono::steady_clock::time_point reserved_at_ GUARDED_BY(mutex_);  // of the last block
  // The last id reserved so far, written only by the reservation's work (which the writer runs
  // one at a time).
  std::atomic<int64_t> reserved_through_{0};
};

}  // namespace tavrin::platform
