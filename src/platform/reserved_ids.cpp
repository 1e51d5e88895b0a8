#include "platform/reserved_ids.h"

#include <algorithm>
#include <utility>

namespace tavrin::platform {

ReservedIds::ReservedIds(GroupCommit& group, std::string table)
    : group_(group), table_(std::move(table)) {}

int64_t ReservedIds::next() {
  for (;;) {
    int64_t size = 0;
    {
      MutexLock lock(mutex_);
      if (next_ <= end_) return next_++;
      const auto now = std::chrono::steady_clock::now();
      block_ =
          end_ > 0 && now - reserved_at_ < kBusyBlock ? std::min(block_ * 2, kMaxBlock) : kBlock;
      size = block_;
    }
    // The reservation takes the writer, so it runs without the mutex: a thread that holds the
    // writer may be asking for an id of its own.
    const int64_t first = reserve_block(size);
    MutexLock lock(mutex_);
    // Threads that found the block used up at the same time each reserved one; the newest is
    // handed out and the ids left in an older one are gaps. An older one may come back after
    // the newest is used up as well: then this thread reserves again.
    if (first > end_) {
      next_ = first;
      end_ = first + size - 1;
      reserved_at_ = std::chrono::steady_clock::now();
    }
    if (next_ <= end_) return next_++;
  }
}

int64_t ReservedIds::reserve_block(int64_t size) {
  const std::string stored_sql =
      "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = ?), 0), "
      "coalesce((SELECT max(id) FROM " +
      table_ + "), 0))";
  int64_t first = 0;
  group_.run([&](Connection& conn) {
    const OrderedJson stored = conn.scalar(stored_sql, table_);
    // Ids this process reserved in a batch that was lost are not in the table's sequence, and
    // may still be in callers' hands.
    const int64_t after =
        std::max(stored.is_number_integer() ? stored.get<int64_t>() : 0, reserved_through_.load());
    const int64_t last = after + size;
    if (conn.execute("UPDATE sqlite_sequence SET seq = ? WHERE name = ?", last, table_) == 0)
      conn.execute("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", table_, last);
    reserved_through_.store(last);
    first = after + 1;
  });
  return first;
}

}  // namespace tavrin::platform
