// The meeting of the engine and the retry queue: a failed delivery becomes a queue item with
// what it needs to be made again later, and a queued item is attempted through the engine.
#include <cmath>

#include "engine/queueing/queue_manager.h"
#include "platform/clock.h"
#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::engine {

namespace {

// Because queue_number gives nothing for 0, a stored 0 takes the fallback just as an absent key
// does. A fraction is cut toward zero: "2.9" gives 2.
int64_t configured_whole(const OrderedJson& config, std::string_view key, int64_t fallback) {
  const auto number = queue_number(config, key);
  return number ? static_cast<int64_t>(*number) : fallback;
}

}  // namespace

// Resolves the destination's queue options, saves a context from which the attempt can be rebuilt,
// stores the item and only then raises the alert, which carries the new queue id. An exception
// from the store leaves before the alert, so nobody is told of an item that was not stored.
DispatchResult QueueManager::enqueue_delivery(
    InterfaceEngine& engine, const platform::Config& config, const OrderedJson& channel,
    const OrderedJson& destination, const ChannelContext& context,
    const DestinationRetryOptions& options, const DispatchResult& last_attempt) {
  const OrderedJson& settings = platform::json_member(destination, "destination_config");
  // The destination's own interval wins, then a positive interval from the retry options, then one
  // minute. With a setting of 0 and an option of 5000 the item gets 5000.
  const int64_t retry_interval =
      configured_whole(settings, "queue_retry_interval_ms",
                       options.retry_interval_ms > 0 ? options.retry_interval_ms : 60000);
  const int64_t initial_delay = configured_whole(settings, "queue_initial_delay_ms", 0);
  // A 0 here cannot switch expiry off, since it takes the configured default. A negative age can:
  // -1 passes through as a number, fails the test for a positive age below, and leaves expires_at
  // null.
  const int64_t max_age = configured_whole(settings, "queue_max_age_seconds",
                                           config.integer("QUEUE_DEFAULT_MAX_AGE_SECONDS"));
  std::string strategy = platform::trim(
      platform::member_as_text(settings, "queue_backoff_strategy", platform::AsText::string));
  if (strategy.empty()) strategy = config.text("QUEUE_DEFAULT_BACKOFF_STRATEGY");
  // One clock reading serves both times, so they stay in step: an initial delay of 5000 ms and a
  // maximum age of 60 seconds leave exactly 55 seconds between available_at and expires_at.
  const auto now = platform::Clock::now();
  const OrderedJson& type = platform::json_member(destination, "destination_type");
  std::string name = platform::member_as_text(destination, "name", platform::AsText::string);
  if (name.empty()) name = platform::json_as_text(type, platform::AsText::string);

  // The destination is saved whole because deliver_claimed falls back on this copy when the row
  // can no longer be found by its id. Of the channel only the id and name are kept, enough to
  // identify it if its record is gone.
  OrderedJson saved{{"channel",
                     {{"id", platform::json_member(channel, "id")},
                      {"name", platform::json_member(channel, "name")}}},
                    {"destination", destination},
                    {"source", context.source},
                    {"summary", context.summary},
                    // The configuration map stays out: it is read from the settings again.
                    {"maps", engine.maps_snapshot(context, false)},
                    {"metadata", context.metadata}};
  // A retry sends the bytes the sender wrote too: the set the message came in, with its mark.
  if (!context.received_form.charset.empty()) {
    // Both keys are left out rather than stored empty, and the mark is recorded only together with
    // a character set.
    saved["received_charset"] = context.received_form.charset;
    if (context.received_form.byte_order_mark) saved["received_byte_order_mark"] = true;
  }
  // The options are fixed in the item here, so a later change to the destination's queue settings
  // does not alter the schedule of an item already stored. The attempt limit defaults to the
  // in-line retries plus three: a retry count of 2 gives 5. Attempts already made in line are not
  // written to the item.
  OrderedJson item{
      {"channel_id", platform::json_member(channel, "id")},
      {"destination_id", platform::json_member(destination, "id")},
      {"source_message_id", platform::json_member(context.source, "message_id")},
      {"destination_name", name},
      {"destination_type", type},
      {"payload_message", context.current_message},
      {"context_json", std::move(saved)},
      {"available_at", initial_delay > 0 ? OrderedJson(platform::utc_iso(
                                               now + std::chrono::milliseconds(initial_delay)))
                                         : OrderedJson(nullptr)},
      {"max_attempts", configured_whole(settings, "queue_max_attempts", options.retry_count + 3)},
      {"retry_interval_ms", retry_interval},
      {"priority", configured_whole(settings, "queue_priority", 100)},
      {"backoff_strategy", strategy},
      {"backoff_multiplier", queue_number(settings, "queue_backoff_multiplier")
                                 .value_or(config.number("QUEUE_DEFAULT_BACKOFF_MULTIPLIER"))},
      {"max_retry_interval_ms",
       configured_whole(settings, "queue_max_retry_interval_ms",
                        config.integer("QUEUE_DEFAULT_MAX_RETRY_INTERVAL_MS"))},
      {"jitter_ratio", queue_number(settings, "queue_jitter_ratio")
                           .value_or(config.number("QUEUE_DEFAULT_JITTER_RATIO"))},
      {"expires_at", max_age > 0
                         ? OrderedJson(platform::utc_iso(now + std::chrono::seconds(max_age)))
                         : OrderedJson(nullptr)},
      {"last_error", last_attempt.error ? OrderedJson(*last_attempt.error) : OrderedJson(nullptr)}};
  const int64_t queue_id = queue_.enqueue(item);

  if (alert_service_) {
    const OrderedJson& channel_id = platform::json_member(channel, "id");
    const OrderedJson& destination_id = platform::json_member(destination, "id");
    try {
      // Ids that are not integers are passed as none instead of being converted, which would throw
      // and lose the alert.
      alert_service_->emit(
          alert_event_type::destination_queued, "Destination message queued",
          last_attempt.error && !last_attempt.error->empty()
              ? *last_attempt.error
              : std::string("Destination queued after retry exhaustion."),
          alert_severity::warning,
          channel_id.is_number_integer() ? std::optional<int64_t>(channel_id.get<int64_t>())
                                         : std::nullopt,
          destination_id.is_number_integer() ? std::optional<int64_t>(destination_id.get<int64_t>())
                                             : std::nullopt,
          name, OrderedJson{{"queue_id", queue_id}, {"retry_count", options.retry_count}});
    } catch (const std::exception&) {
      // The item is stored; an alert that cannot be raised does not undo the hand-off.
    }
  }
  // Without a count from the last attempt, the first try plus the retries is reported: a retry
  // count of 2 gives 3.
  return DispatchResult{std::string(dispatch_status::queued),
                        "Queued for retry (queue item " + std::to_string(queue_id) + ")",
                        std::to_string(queue_id), last_attempt.error,
                        // The attempts made: fewer than the retries allow when a stop ended them.
                        last_attempt.attempts.value_or(options.retry_count + 1), std::nullopt};
}

void connect_queue(const std::shared_ptr<InterfaceEngine>& engine,
                   const std::shared_ptr<QueueManager>& queue) {
  engine->set_queue_manager(
      [queue](InterfaceEngine& on, const platform::Config& config, const OrderedJson& channel,
              const OrderedJson& destination, const ChannelContext& context,
              const DestinationRetryOptions& options, const DispatchResult& last) {
        return queue->enqueue_delivery(on, config, channel, destination, context, options, last);
      });
  // The delivery function is stored inside the queue manager itself. A shared pointer to the
  // manager captured there would keep it alive for ever, so a plain pointer is used; it stays
  // valid because the manager owns the function and calls it from its own methods.
  std::weak_ptr<InterfaceEngine> weak = engine;
  QueueManager* manager = queue.get();
  queue->set_delivery([weak, manager](const OrderedJson& channel, const OrderedJson& destination,
                                      const OrderedJson& item) {
    // The locked pointer keeps the engine alive until the attempt has returned, even if its other
    // owners let go meanwhile. The exception below is caught in deliver_claimed and handled as a
    // failed attempt.
    const auto held = weak.lock();
    if (!held) throw std::runtime_error("The interface engine has stopped.");
    const platform::Config& config = manager->config();
    // The context is rebuilt from the claimed item at each attempt, with the manager's
    // configuration, before the engine dispatches it.
    const ChannelContext context = held->queued_context(config, channel, item);
    return held->dispatch_queued_destination(config, channel, destination, context, item);
  });
}

}  // namespace tavrin::engine
