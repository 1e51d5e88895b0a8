// The delivery side of the retry queue. A background worker ("hl7-queue-worker") returns stale
// claims and then delivers a batch of due items, one attempt each, through the engine's
// single-attempt dispatch; success completes an item, failure reschedules it with back-off, and
// an item whose attempts are used up becomes a dead letter with a critical alert. Only the
// peer's failures count as attempts: a delivery that fails once the process is stopping goes
// back to "queued" as it was, for the next start. The same batch step serves the scheduler's
// queue job and the process route.
//
// Exclusive delivery rests on the store's claim: of several processors (the worker, a scheduled
// job, the process route) that reach one item, only the one that wins the claim delivers it,
// and its outcome applies only while it still holds that claim.
//
// Threads: `process_due_items` and `process_item` may run on any number of threads at once;
// deliveries run on the thread that processes the batch, one after the other. `start` and
// `stop` may be called from any thread; the worker's loop guards its own state. The
// configuration, the collaborators and the delivery function are set before the worker starts
// and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/alerts/alert_service.h"
#include "engine/pipeline/dispatch_result.h"
#include "engine/pipeline/interface_engine.h"
#include "platform/background_loop.h"
#include "platform/config.h"
#include "platform/event_broadcaster.h"
#include "platform/json_text.h"
#include "platform/repositories/queue_repository.h"

namespace tavrin::engine {

using platform::OrderedJson;

// The name of the worker thread (the system shows its first 15 characters).
inline constexpr std::string_view kQueueWorkerThreadName = "hl7-queue-worker";

// One processed item.
struct QueueItemResult {
  bool success = false;
  std::string status;  // the item's new status, or the dispatch status on success
  std::optional<std::string> error;
  std::optional<int64_t> next_retry_ms;     // a reschedule: the delay
  std::optional<std::string> available_at;  // a reschedule: the ISO time of the next attempt

  // {success, status, error} plus next_retry_ms and available_at for a reschedule.
  OrderedJson to_json() const;
};

// One attempt of a queued delivery: the channel record, the destination record and the item
// (read after the claim). Failures of the connector are thrown.
using QueuedDelivery = std::function<DispatchResult(
    const OrderedJson& channel, const OrderedJson& destination, const OrderedJson& item)>;

// Items returned by stale recovery as the routes and the scheduler answer them: {id, status}.
OrderedJson recoveries_json(const std::vector<platform::QueueRecovery>& moved);

// A number of a queue item or a destination's queue options: a number or the text of one, none
// when it is absent, not a number or 0 (a value of 0 takes the default).
std::optional<double> queue_number(const OrderedJson& record, std::string_view key);

// A whole number in [low, high], drawn uniformly.
using UniformDraw = std::function<int64_t(int64_t low, int64_t high)>;

// The delay in milliseconds before the next attempt of an item that has now failed `attempts`
// times, from its retry interval and back-off (the configured defaults where the item has none).
int64_t retry_delay_ms(const OrderedJson& item, int64_t attempts, const platform::Config& config,
                       const UniformDraw& draw = nullptr);

// Whether the item's `expires_at` (read as an ISO time, UTC without an offset) is not after
// `now`. An empty or unreadable time never expires.
bool queue_item_expired(const OrderedJson& item, std::chrono::system_clock::time_point now);

class QueueManager {
 public:
  // `alert_service` and `broadcaster` may be null: no alerts are raised, no events published.
  QueueManager(std::shared_ptr<const platform::Config> config,
               std::shared_ptr<AlertService> alert_service,
               std::shared_ptr<platform::EventBroadcaster> broadcaster,
               QueuedDelivery deliver = nullptr);
  ~QueueManager();
  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;

  // Hands over the engine's single attempt; before any processing starts.
  void set_delivery(QueuedDelivery deliver);

  // Starts the worker once, unless QUEUE_WORKER_ENABLED is false; audited.
  void start();
  // Ends the worker: the batch stops before its next item, the pause is cut short, and the
  // call returns once the thread has ended. Audited when a worker was running.
  void stop();
  bool running() const;

  // Delivers up to `limit` due items, one attempt each; items another processor holds give no
  // result. Publishes "queue_changed" with the counts when any item was processed.
  std::vector<QueueItemResult> process_due_items(int64_t limit = 25);
  // One item; none when another processor holds it.
  std::optional<QueueItemResult> process_item(int64_t queue_id);
  // Stale recovery with QUEUE_LOCK_TIMEOUT_SECONDS (300 when 0).
  std::vector<platform::QueueRecovery> recover_stale() const;
  int64_t lock_timeout_seconds() const;

  // The hand-off of a delivery whose in-line attempts all failed: enqueues it with the
  // destination's queue options and the context it needs to be made later, raises
  // "DESTINATION_QUEUED" and gives the "queued" result. Enqueue failures are raised.
  DispatchResult enqueue_delivery(InterfaceEngine& engine, const platform::Config& config,
                                  const OrderedJson& channel, const OrderedJson& destination,
                                  const ChannelContext& context,
                                  const DestinationRetryOptions& options,
                                  const DispatchResult& last_attempt);

  // The store through which the engine enqueues and the routes read.
  const platform::QueueRepository& repository() const { return queue_; }
  const platform::Config& config() const { return *config_; }

 private:
  std::vector<QueueItemResult> process_batch(int64_t limit, bool stop_when_asked);
  QueueItemResult deliver_claimed(const OrderedJson& item, const platform::QueueClaim& claim);
  QueueItemResult fail_claimed(const OrderedJson& item, const platform::QueueClaim& claim,
                               const std::string& error);
  void audit(std::string_view action, std::string_view details) const;

  const std::shared_ptr<const platform::Config> config_;
  const std::shared_ptr<AlertService> alert_service_;
  const std::shared_ptr<platform::EventBroadcaster> broadcaster_;
  const platform::QueueRepository queue_;
  QueuedDelivery deliver_;  // set before processing starts

  platform::BackgroundLoop worker_;
};

// Joins the engine and the queue both ways: the engine hands failed deliveries to the queue,
// the queue makes its attempts through the engine. The queue holds the engine weakly, since the
// engine holds the queue; an attempt after the engine is gone fails like a refused delivery.
void connect_queue(const std::shared_ptr<InterfaceEngine>& engine,
                   const std::shared_ptr<QueueManager>& queue);

}  // namespace tavrin::engine
