/*
 * Carries queued items from due to delivered, rescheduled, discarded or dead. A batch reads the
 * due list once and passes each id to the single-item step, which checks expiry, takes the claim,
 * reads the item again and makes one attempt through the delivery function. The claim then travels
 * with the item, and the writes that complete, release, reschedule or bury it present that claim
 * to the store. Audit rows and alerts for a failure follow the successful write, so a processor
 * that has lost its claim reports no change it did not make. The worker and outside callers share
 * this path and differ only in when a batch breaks off.
 */
#include "engine/queueing/queue_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "platform/clock.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/channel_repository.h"
#include "platform/stop_token.h"
#include "platform/text.h"

namespace tavrin::engine {

namespace {

using platform::Config;
using std::chrono::system_clock;

// Used when the item has no usable interval; the configuration is not asked for one.
constexpr int64_t kDefaultRetryIntervalMs = 60000;
constexpr int64_t kDefaultMaxRetryIntervalMs = 3600000;
// Applies when an item's max_attempts is absent, unreadable or 0.
constexpr int64_t kDefaultMaxAttempts = 3;
// This floor holds only when jitter is applied. An interval of 200 ms is kept as it is without
// jitter, but becomes at least 1000 ms with it.
constexpr int64_t kMinimumJitteredDelayMs = 1000;

int64_t item_whole(const OrderedJson& item, std::string_view key, int64_t fallback) {
  const auto number = queue_number(item, key);
  return number ? static_cast<int64_t>(*number) : fallback;
}

// Each thread has its own generator, seeded on first use, so items processed on several threads at
// once need no lock here. Both bounds can be drawn, and low must not exceed high.
int64_t uniform(int64_t low, int64_t high) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(low, high)(engine);
}

// Only a JSON integer counts as an id; the text "12" gives none, unlike in queue_number.
std::optional<int64_t> optional_whole(const OrderedJson& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

OrderedJson id_or_null(const OrderedJson& value) {
  return value.is_number_integer() ? value : OrderedJson(nullptr);
}

}  // namespace

// Text is read by std::stod, which takes a leading number and ignores the rest: "15 s" gives 15,
// while "abc" or a number too large for a double throws and gives none. Booleans, objects and null
// give none as well.
std::optional<double> queue_number(const OrderedJson& item, std::string_view key) {
  const OrderedJson value = platform::field(item, key);
  double number = 0.0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    try {
      number = std::stod(value.get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Text such as "inf" or "nan" parses without an exception, so non-finite values are stopped
  // here, before callers cast them or calculate with them.
  if (number == 0.0 || !std::isfinite(number)) return std::nullopt;
  return number;
}

OrderedJson recoveries_json(const std::vector<platform::QueueRecovery>& moved) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : moved) out.push_back({{"id", item.id}, {"status", item.status}});
  return out;
}

// The first three keys are written even when they have no value, as null. The two reschedule keys
// are left out when unset.
OrderedJson QueueItemResult::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["success"] = success;
  out["status"] = status.empty() ? OrderedJson(nullptr) : OrderedJson(status);
  out["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
  if (next_retry_ms) out["next_retry_ms"] = *next_retry_ms;
  if (available_at) out["available_at"] = *available_at;
  return out;
}

// Works out a base delay by strategy, bounds it between the interval and the ceiling, then adds
// jitter. With an interval of 60000, a multiplier of 2, exponential back-off and no jitter,
// attempts 1, 2 and 3 give 60000, 120000 and 240000. Attempt 7 would give 3840000 and is held at a
// ceiling of 3600000. A strategy other than linear or exponential keeps the plain interval.
int64_t retry_delay_ms(const OrderedJson& item, int64_t attempts, const Config& config,
                       const UniformDraw& draw) {
  // A negative interval is raised to 1 ms, so the delay never starts at or below zero.
  const double base = std::max<double>(
      1.0, queue_number(item, "retry_interval_ms").value_or(kDefaultRetryIntervalMs));
  std::string strategy = platform::to_lower(
      platform::trim(platform::member_as_text(item, "backoff_strategy", platform::AsText::string)));
  if (strategy.empty())
    strategy = platform::to_lower(config.text("QUEUE_DEFAULT_BACKOFF_STRATEGY"));
  // The configured values are wrapped in an object so that queue_number can apply its rule to them
  // too: a configured 0 counts as not set and gives way to the built-in default.
  const OrderedJson defaults = {{"multiplier", config.number("QUEUE_DEFAULT_BACKOFF_MULTIPLIER")},
                                {"jitter", config.number("QUEUE_DEFAULT_JITTER_RATIO")},
                                {"ceiling", config.integer("QUEUE_DEFAULT_MAX_RETRY_INTERVAL_MS")}};
  const double multiplier = queue_number(item, "backoff_multiplier")
                                .value_or(queue_number(defaults, "multiplier").value_or(2.0));
  // A ratio above 1 would let the offset outweigh the delay itself. An item's ratio of 0 does not
  // turn jitter off; it takes the configured ratio.
  const double jitter = std::clamp(
      queue_number(item, "jitter_ratio").value_or(queue_number(defaults, "jitter").value_or(0.0)),
      0.0, 1.0);
  // The ceiling is never below the interval, as std::clamp requires. An interval of 7200000 with a
  // maximum of 3600000 therefore waits 7200000.
  const double ceiling = std::max(
      base, queue_number(item, "max_retry_interval_ms")
                .value_or(queue_number(defaults, "ceiling").value_or(kDefaultMaxRetryIntervalMs)));

  double delay = base;
  if (strategy == "linear") {
    // The third failure at an interval of 60000 waits 180000.
    delay = base * static_cast<double>(std::max<int64_t>(1, attempts));
  } else if (strategy == "exponential") {
    // The exponent is one less than the attempts, so the first failure waits the plain interval.
    delay = std::floor(
        base * std::pow(multiplier, static_cast<double>(std::max<int64_t>(0, attempts - 1))));
  }
  // A large attempt count can overflow std::pow to infinity, which must not reach the cast to a
  // whole number below.
  if (!std::isfinite(delay)) delay = ceiling;
  delay = std::clamp(delay, base, ceiling);
  auto whole = static_cast<int64_t>(delay);
  if (jitter > 0.0) {
    // A delay of 60000 with a ratio of 0.1 has a spread of 6000 and ends between 54000 and 66000.
    // Jitter comes after the ceiling, so a delay held at 3600000 can reach 3960000.
    const auto spread = static_cast<int64_t>(std::floor(static_cast<double>(whole) * jitter));
    const int64_t offset = draw ? draw(-spread, spread) : uniform(-spread, spread);
    whole = std::max<int64_t>(kMinimumJitteredDelayMs, whole + offset);
  }
  return whole;
}

// The bound is inclusive: an item whose time equals now has expired.
bool queue_item_expired(const OrderedJson& item, system_clock::time_point now) {
  const std::string text =
      platform::trim(platform::member_as_text(item, "expires_at", platform::AsText::string));
  if (text.empty()) return false;
  const auto expires = platform::parse_stored_time(text);
  return expires && *expires <= now;
}

// The store is built from config_, which therefore has to be declared before queue_ in the class;
// members are initialised in declaration order.
QueueManager::QueueManager(std::shared_ptr<const Config> config,
                           std::shared_ptr<AlertService> alert_service,
                           std::shared_ptr<platform::EventBroadcaster> broadcaster,
                           QueuedDelivery deliver)
    : config_(std::move(config)),
      alert_service_(std::move(alert_service)),
      broadcaster_(std::move(broadcaster)),
      queue_(*config_),
      deliver_(std::move(deliver)) {}

// The worker's pass captures this object, so its thread must have ended before the members go. An
// exception leaving a destructor would end the process, hence the catch.
QueueManager::~QueueManager() {
  try {
    stop();
  } catch (...) {
    // The audit row of the stop is all that can fail here.
  }
}

void QueueManager::set_delivery(QueuedDelivery deliver) { deliver_ = std::move(deliver); }

int64_t QueueManager::lock_timeout_seconds() const {
  const int64_t seconds = config_->integer("QUEUE_LOCK_TIMEOUT_SECONDS");
  return seconds == 0 ? 300 : seconds;
}

std::vector<platform::QueueRecovery> QueueManager::recover_stale() const {
  return queue_.recover_stale(lock_timeout_seconds());
}

void QueueManager::audit(std::string_view action, std::string_view details) const {
  platform::log_audit(*config_, action, details, "system");
}

bool QueueManager::running() const { return worker_.running(); }

void QueueManager::start() {
  if (!config_->flag("QUEUE_WORKER_ENABLED")) return;
  // A negative poll interval is treated as no pause.
  const double poll = std::max(0.0, config_->number("QUEUE_POLL_INTERVAL_SECONDS"));
  // Stale claims are returned before the due list is read, so an item freed here can be picked up
  // in the same pass.
  auto pass = [this] {
    recover_stale();
    process_batch(config_->integer("QUEUE_BATCH_SIZE"), true);
  };
  auto on_error = [this](const std::string& error) { audit("QUEUE_WORKER_ERROR", error); };
  // When the loop reports that it did not start, no audit row is written, so a repeated call
  // leaves no second "started" entry.
  if (!worker_.start(std::string(kQueueWorkerThreadName), std::chrono::duration<double>(poll), pass,
                     on_error)) {
    return;
  }
  audit("QUEUE_WORKER_STARTED", "Queue worker started");
}

void QueueManager::stop() {
  if (worker_.stop()) audit("QUEUE_WORKER_STOPPED", "Queue worker stopped");
}

std::vector<QueueItemResult> QueueManager::process_due_items(int64_t limit) {
  // Callers outside the worker must not depend on its state: with the stop flag set, a batch would
  // end before its first item whenever the worker is disabled.
  return process_batch(limit, false);
}

std::vector<QueueItemResult> QueueManager::process_batch(int64_t limit, bool stop_when_asked) {
  std::vector<QueueItemResult> results;
  // The list is a snapshot. Other processors may take or change its items before their turn, so
  // only the id is used and process_item reads the item afresh.
  for (const OrderedJson& item : queue_.due_items(limit)) {
    if (stop_when_asked && !running()) break;
    // Once the process is stopping, the items not begun wait for the next start.
    if (platform::process_stop().stop_requested()) break;
    // An item held elsewhere gives no result and is not counted, so a batch that found only such
    // items publishes nothing.
    if (auto result = process_item(item["id"].get<int64_t>())) results.push_back(*result);
  }
  if (!results.empty() && broadcaster_) {
    broadcaster_->publish(OrderedJson{{"type", "queue_changed"}, {"counts", queue_.counts()}});
  }
  return results;
}

// The order matters: expiry is settled before the claim because only a waiting item can be
// discarded, and the item is read again after the claim. An unknown id gives a failed result with
// an empty status, whereas an item held elsewhere gives none.
std::optional<QueueItemResult> QueueManager::process_item(int64_t queue_id) {
  const std::optional<OrderedJson> found = queue_.get(queue_id);
  if (!found) return QueueItemResult{false, "", "Queue item not found", std::nullopt, std::nullopt};
  const std::string id = std::to_string(queue_id);
  if (queue_item_expired(*found, platform::Clock::now())) {
    // Only a waiting item is discarded; one that another processor holds is its business.
    if (!queue_.discard(queue_id, "Queue item expired before processing")) return std::nullopt;
    audit("QUEUE_ITEM_DISCARDED", "Queue item " + id + " expired before processing");
    return QueueItemResult{false, std::string(platform::kQueueDiscarded), "Queue item expired",
                           std::nullopt, std::nullopt};
  }
  // Checked before the claim, so that a manager without a delivery function does not leave the
  // item locked.
  if (!deliver_) throw std::logic_error("The queue has no delivery function.");
  const auto claim = queue_.lock(queue_id, config_->text("QUEUE_PROCESSING_OWNER"));
  if (!claim) return std::nullopt;
  // The first read came before the claim, and another processor may have failed and released the
  // item in between. Using the old copy could count its attempts wrongly.
  const std::optional<OrderedJson> item = queue_.get(queue_id);
  if (!item) return std::nullopt;  // deleted with its channel meanwhile
  return deliver_claimed(*item, *claim);
}

// Requires a claim already won and an item read after it. Finds the destination and channel, makes
// the attempt, and sends both a thrown error and an unsuccessful status to fail_claimed.
QueueItemResult QueueManager::deliver_claimed(const OrderedJson& item,
                                              const platform::QueueClaim& claim) {
  const int64_t queue_id = item["id"].get<int64_t>();
  const OrderedJson context =
      item["context_json"].is_object() ? item["context_json"] : OrderedJson::object();
  const platform::ChannelRepository channels(*config_);
  // Destination rows get new ids whenever their channel is saved, so the copy saved with the
  // item is the usual source of a queued destination.
  std::optional<OrderedJson> destination;
  if (const auto destination_id = optional_whole(item["destination_id"])) {
    destination = channels.get_destination(*destination_id);
  }
  if (!destination) {
    if (context.contains("destination") && context["destination"].is_object()) {
      destination = context["destination"];
    } else {
      // The last resort, built from the item's own columns. Its configuration is empty, so it
      // still names the destination and its type but carries no settings.
      destination = OrderedJson{{"id", id_or_null(item["destination_id"])},
                                {"name", item["destination_name"]},
                                {"destination_type", item["destination_type"]},
                                {"destination_config", OrderedJson::object()}};
    }
  }
  // The current channel record comes first, so changes made since the item was queued take effect.
  // The saved copy holds just the id and name.
  std::optional<OrderedJson> channel;
  if (const auto channel_id = optional_whole(item["channel_id"])) {
    channel = channels.get(*channel_id);
  }
  if (!channel) {
    if (context.contains("channel") && context["channel"].is_object()) {
      channel = context["channel"];
    } else {
      channel = OrderedJson{{"id", item["channel_id"]},
                            {"name", "Channel " + platform::to_json_text(item["channel_id"])}};
    }
  }

  DispatchResult result;
  try {
    result = deliver_(*channel, *destination, item);
  } catch (const std::exception& error) {
    return fail_claimed(item, claim, error.what());
  }
  // A result without a status is taken as processed.
  const std::string status =
      result.status.empty() ? std::string(dispatch_status::processed) : result.status;
  if (!is_success_status(status)) {
    return fail_claimed(
        item, claim,
        result.error && !result.error->empty() ? *result.error : "Queue destination failed");
  }
  queue_.complete(queue_id, claim);
  audit("QUEUE_ITEM_COMPLETED", "Queue item " + std::to_string(queue_id) + " sent successfully");
  return QueueItemResult{true, status, std::nullopt, std::nullopt, std::nullopt};
}

// Chooses one of three outcomes in a fixed order: release when the process is stopping, dead
// letter when the attempts are used up, otherwise reschedule. Each write presents the claim, and a
// refusal by the store ends the method through lost() with no audit row or alert.
QueueItemResult QueueManager::fail_claimed(const OrderedJson& item,
                                           const platform::QueueClaim& claim,
                                           const std::string& error) {
  const int64_t queue_id = item["id"].get<int64_t>();
  const std::string id = std::to_string(queue_id);
  // The stored count covers earlier failures, so this one is added. With a limit of 5 and 4
  // stored, the count becomes 5 and the item goes to dead letter; with 3 stored it is tried again.
  const int64_t attempts = item_whole(item, "attempts", 0) + 1;
  const int64_t max_attempts = item_whole(item, "max_attempts", kDefaultMaxAttempts);
  const std::optional<int64_t> channel_id = optional_whole(item["channel_id"]);
  const std::optional<int64_t> destination_id = optional_whole(item["destination_id"]);
  const std::optional<std::string> destination_name =
      item["destination_name"].is_string()
          ? std::optional<std::string>(item["destination_name"].get<std::string>())
          : std::nullopt;
  // The claim was lost meanwhile (an operator's cancel, a recovery and a new claim): the late
  // outcome is not written, and the item's present status is reported.
  auto lost = [&] {
    // An item deleted meanwhile gives an empty status, which to_json writes as null.
    const auto now = queue_.get(queue_id);
    return QueueItemResult{
        false,
        now ? platform::member_as_text(*now, "status", platform::AsText::string) : std::string(),
        error, std::nullopt, std::nullopt};
  };

  // A delivery that fails while this process stops was cut by the stop, not refused by the
  // peer: the item waits for the next start with its attempts as they were, and nobody is
  // alerted. The peer may have the message already, as after any cut delivery.
  if (platform::process_stop().stop_requested()) {
    if (!queue_.release(queue_id, claim)) return lost();
    audit("QUEUE_ITEM_REQUEUED", "Queue item " + id + " returned to the queue: " + error);
    return QueueItemResult{false, std::string(platform::kQueueQueued), error, std::nullopt,
                           std::nullopt};
  }

  if (attempts >= max_attempts) {
    if (!queue_.dead_letter(queue_id, claim, attempts, error)) return lost();
    audit("QUEUE_ITEM_DEAD_LETTER", "Queue item " + id + " moved to dead letter: " + error);
    if (alert_service_) {
      alert_service_->emit(alert_event_type::dead_letter, "Destination moved to dead letter", error,
                           alert_severity::critical, channel_id, destination_id, destination_name,
                           OrderedJson{{"queue_id", queue_id}, {"attempts", attempts}});
    }
    return QueueItemResult{false, std::string(platform::kQueueDeadLetter), error, std::nullopt,
                           std::nullopt};
  }

  // The delay uses the count that includes this failure, so the first failure in the queue is
  // attempt 1.
  const int64_t delay = retry_delay_ms(item, attempts, *config_);
  const std::string available_at =
      platform::utc_iso(platform::Clock::now() + std::chrono::milliseconds(delay));
  if (!queue_.reschedule(queue_id, claim, attempts, error, available_at, delay)) return lost();
  audit("QUEUE_ITEM_RETRIED", "Queue item " + id + " rescheduled: " + error);
  if (alert_service_) {
    // Counted after the reschedule has been written. The alert needs only one ready item, and its
    // figure covers the whole queue, though the ids it carries are those of the item that just
    // failed.
    const int64_t ready = queue_.counts()["ready_total"].get<int64_t>();
    if (ready > 0) {
      alert_service_->emit(
          alert_event_type::queue_threshold, "Queued messages waiting",
          std::to_string(ready) + " message(s) are waiting in the queue.", alert_severity::warning,
          channel_id, destination_id, destination_name,
          OrderedJson{{"queue_id", queue_id}, {"queued", ready}, {"next_retry_ms", delay}});
    }
  }
  return QueueItemResult{false, std::string(platform::kQueueRetry), error, delay, available_at};
}

}  // namespace tavrin::engine
