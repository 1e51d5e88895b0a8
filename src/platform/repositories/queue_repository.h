// The persistent retry queue: one `message_queue` row per delivery that a destination failed to
// make and handed over for later, read back as `QueueItem`s (the row with `context_json`
// decoded to a map).
//
// Delivery is exclusive because the claim (`lock`) is one conditional change of the row, from
// "queued" or "retry" to "processing", made inside a write transaction that takes the database's
// write lock up front: of several processors reaching one item (the worker, a scheduled queue
// job, the process-now route) exactly one changes the row and learns that it won. The winner
// gets the claim (owner and claim time) and names it in its outcome (complete, reschedule, dead
// letter), which applies only while the item still holds that very claim: an operator's cancel,
// or a new claim after stale recovery, is never overwritten by a processor that comes back late.
// Stale recovery likewise moves an item only while it still holds the claim that was found
// stale, so an item its processor finished meanwhile stays finished. Expiry discards only items
// still waiting, and a requeue leaves an item in delivery alone. No lock in memory is involved.
//
// The time columns hold two forms side by side: the database clock's "YYYY-MM-DD HH:MM:SS"
// (`created_at`, `updated_at`, and `available_at` when enqueue gets none or the item is
// requeued) and the code's ISO 8601 text with "+00:00" (`locked_at`, a given or rescheduled
// `available_at`, `expires_at`). Compared as texts every ISO time of a day would sort after
// every database time of that day, so every comparison and ordering here is made on the times
// the texts denote.
//
// Holds only the configuration; may be used from any thread at once. Each operation is one
// transaction on a connection of its own. A read of a missing row gives none, a change of one
// changes nothing (the operations report whether they changed a row), and every database error,
// constraint failures included, reaches the caller unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/repositories/base.h"

namespace tavrin::platform {

// The `QueueStatus` values.
inline constexpr std::string_view kQueueQueued = "queued";
inline constexpr std::string_view kQueueRetry = "retry";
inline constexpr std::string_view kQueueProcessing = "processing";
inline constexpr std::string_view kQueueCompleted = "completed";
inline constexpr std::string_view kQueueDeadLetter = "dead_letter";
inline constexpr std::string_view kQueueDiscarded = "discarded";
inline constexpr std::string_view kQueueCancelled = "cancelled";

// The last error a stale item is given when it becomes a dead letter without one of its own.
inline constexpr std::string_view kStaleDeadLetterError =
    "Recovered stale processing item reached max attempts";

// A claim won by `lock`: the owner written with it and the claim time (`locked_at`).
struct QueueClaim {
  std::optional<std::string> owner;
  std::string locked_at;
};

// One item moved by stale recovery and the status it was given ("queued" or "dead_letter").
struct QueueRecovery {
  int64_t id = 0;
  std::string status;

  bool operator==(const QueueRecovery&) const = default;
};

class QueueRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit QueueRepository(const Config& config) : config_(config) {}
  explicit QueueRepository(Config&&) = delete;

  // Inserts a "queued" item, unclaimed, from the record's `channel_id`, `destination_id`,
  // `source_message_id`, `destination_name`, `destination_type`, `payload_message`,
  // `context_json` (written as JSON; "{}" when absent), `available_at` (the database clock's
  // now when absent), `attempts`, `max_attempts`, `retry_interval_ms`, `priority`,
  // `backoff_strategy`, `backoff_multiplier`, `max_retry_interval_ms`, `jitter_ratio`,
  // `expires_at` and `last_error`. A number given as 0, empty or absent takes its default (0
  // attempts of 3, 60000 ms, priority 100, and the configured back-off defaults
  // QUEUE_DEFAULT_BACKOFF_STRATEGY, QUEUE_DEFAULT_BACKOFF_MULTIPLIER,
  // QUEUE_DEFAULT_MAX_RETRY_INTERVAL_MS and QUEUE_DEFAULT_JITTER_RATIO); a number that is not a
  // number throws std::invalid_argument and stores nothing. Without `channel_id` or
  // `payload_message`, or with a channel that does not exist, the constraint failure reaches the
  // caller. Gives the new id.
  int64_t enqueue(const OrderedJson& item) const;
  std::optional<OrderedJson> get(int64_t item_id) const;
  // The items of `status` (every item when it is empty): "processing", then "retry", then
  // "queued", then every other status; within that by priority, highest first, then available
  // time (creation time when absent), earliest first, then id, highest first. A negative limit
  // gives every matching item; `total` counts them all.
  PagedResult list(std::string_view status = {}, int64_t limit = 200, int64_t offset = 0) const;
  // Items in "queued" or "retry" whose available time (now when absent) has come, by priority,
  // highest first, then available time (creation time when absent), earliest first, then id.
  // Expired items are included: their processor discards them.
  std::vector<OrderedJson> due_items(int64_t limit = 25) const;
  // Items in "processing" claimed at least max(1, time-out) seconds ago, oldest claim first,
  // then id.
  std::vector<OrderedJson> stale_processing_items(int64_t lock_timeout_seconds,
                                                  int64_t limit = 250) const;

  // The claim: "queued" or "retry" becomes "processing", with `locked_at` now and the owner.
  // Gives the claim only to the one caller that changed the row.
  std::optional<QueueClaim> lock(int64_t item_id,
                                 const std::optional<std::string>& owner = std::nullopt) const;

  // The outcomes of a delivery. Each applies only while the item is "processing" under `claim`
  // (same owner, same claim time), clears the claim and stamps `updated_at`; false when the
  // claim was lost meanwhile (cancelled, recovered, claimed again) or the item is gone.
  bool complete(int64_t item_id, const QueueClaim& claim) const;
  // "retry" with the attempts, the error and the ISO time of the next attempt; the retry
  // interval is overwritten only when given.
  bool reschedule(int64_t item_id, const QueueClaim& claim, int64_t attempts,
                  const OrderedJson& error, std::string_view available_at,
                  std::optional<int64_t> retry_interval_ms = std::nullopt) const;
  bool dead_letter(int64_t item_id, const QueueClaim& claim, int64_t attempts,
                   const OrderedJson& error) const;
  // "queued" and available now, with its attempts and last error as they were: the claim given
  // back by a processor whose delivery was cut by its own stop, not by the peer.
  bool release(int64_t item_id, const QueueClaim& claim) const;

  // Expiry: "discarded" with the reason, only while the item is still waiting ("queued" or
  // "retry"); an item in delivery or finished is left alone.
  bool discard(int64_t item_id, std::string_view reason = "Expired") const;
  // "queued" and available now (database clock), attempts kept, from any status but
  // "processing": an item in delivery is left to its processor (false).
  bool retry_now(int64_t item_id) const;
  // "cancelled" from any status; a processor that still holds the item then finds its claim
  // lost and leaves the cancel standing.
  bool cancel(int64_t item_id) const;

  // Takes up to 250 stale items, oldest claim first: one whose attempts have reached its
  // maximum (3 when 0) becomes a dead letter keeping its attempts and its last error (or
  // `kStaleDeadLetterError` when it has none), any other is requeued as by `retry_now`. Each
  // change applies only while the item still holds the claim that was found stale; items that
  // were finished meanwhile are left alone and not reported. Writes no audit row.
  std::vector<QueueRecovery> recover_stale(int64_t lock_timeout_seconds) const;
  // Deletes the items of `status` last changed at least max(1, hours) hours ago; how many.
  int64_t purge(std::string_view status, int64_t hours = 24) const;
  // `QueueCounts`: queued, retry, processing, ready_total (the three together), dead_letter,
  // completed, discarded, cancelled; 0 for a status without items.
  OrderedJson counts() const;

 private:
  const Config& config_;
};

}  // namespace tavrin::platform
