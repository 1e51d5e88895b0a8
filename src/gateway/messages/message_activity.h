// How the engine screens see the local message store: every stored message as an
// `EngineMessage`, every channel run as a `MessageEvent`, every destination run as a
// `DeliveryAttempt`, and a message's journey as a time-ordered list of steps. Also the storing of
// a message handed to the gateway and the transform trace of a message's newest run.
//
// Nothing here keeps state beyond one `MessageActivity`, which a request builds, uses on its own
// thread and drops: it remembers the channels and the running listeners it has read, so a list of
// many messages reads each channel once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/mllp/listener_manager.h"
#include "hl7/codec/message.h"
#include "hl7/definitions/profile_source.h"
#include "platform/config.h"
#include "platform/json_text.h"
#include "web/web_context.h"

namespace tavrin::gateway {

using platform::OrderedJson;

// The local answers read at most this many of the newest stored messages.
inline constexpr int64_t kLocalMessageWindow = 200;

// The source text of a forward record begins with this.
inline constexpr std::string_view kForwardSourcePrefix = "FORWARD\u2192";

// `_message_status` of a stored message row and its channel runs: "dead_lettered", "failed",
// "processed" or "accepted".
std::string message_status(const OrderedJson& message, const std::vector<OrderedJson>& runs);

// `_forward_view`: {to, mode, ok} for a forward record, null for any other message.
OrderedJson forward_view(const OrderedJson& message);

// The acceptance `MessageEvent` of a stored message and the event of one channel run.
OrderedJson acceptance_event(const OrderedJson& message);
OrderedJson run_event(const OrderedJson& run);

// `_delivery_attempt` of a channel run and, when there is one, one of its destination runs.
OrderedJson delivery_attempt(std::string_view message_id, const OrderedJson& run,
                             const OrderedJson* destination_run);
// Every attempt of the runs (newest run first): one per destination run in stored order, or one
// from the run itself when it has none.
OrderedJson delivery_attempts(std::string_view message_id, const std::vector<OrderedJson>& runs);
// The attempt of the newest run and its first destination run; null without runs.
OrderedJson latest_attempt(std::string_view message_id, const std::vector<OrderedJson>& runs);

// `_local_transform_trace` of an `EngineMessage` and its runs (newest first).
OrderedJson transform_trace(const OrderedJson& engine_message,
                            const std::vector<OrderedJson>& runs);

// `build_message_journey`: {message, events, deliveryAttempts, timeline}. Works on engine answers
// as well as local views, so it reads every value defensively.
OrderedJson build_message_journey(const OrderedJson& message, const OrderedJson& events,
                                  const OrderedJson& attempts);

struct StoredMessage {
  int64_t id = 0;
  std::shared_ptr<const hl7::ParsedMessage> parsed;
};

// `_store_local_message`: parses and validates, stores the summary columns and the normalised
// text (findings are not stored). An empty channel id stores an empty connection id.
StoredMessage store_local_message(const platform::Config& config, std::string_view raw,
                                  std::string_view direction = "IN",
                                  std::string_view source = "local-api",
                                  std::string_view channel_id = "",
                                  const std::optional<std::string>& ack_code = std::nullopt,
                                  const hl7::ProfileSource* profiles = nullptr);

// The listener manager of the registered interface engine, or null without one.
std::shared_ptr<engine::ListenerManager> activity_listener_manager(const web::WebContext& context);

// The views that need the channel store and the running listeners.
class MessageActivity {
 public:
  // `listeners` may be null (no listener is then running).
  MessageActivity(const platform::Config& config,
                  std::shared_ptr<engine::ListenerManager> listeners);

  // The stored message row, or none.
  std::optional<OrderedJson> message(int64_t message_id) const;
  // Its channel runs, newest first, each with `destinations`.
  std::vector<OrderedJson> runs(int64_t message_id) const;

  // `_engine_message` of a stored row with its runs.
  OrderedJson engine_message(const OrderedJson& message, const std::vector<OrderedJson>& runs);
  OrderedJson engine_message(const OrderedJson& message);

  // The acceptance event, then one event per run (newest first).
  OrderedJson events(const OrderedJson& message, const std::vector<OrderedJson>& runs) const;

  // The local event feed: the events of the newest stored messages (within the local window),
  // newest message first, at most `limit` events.
  OrderedJson event_feed(int64_t limit) const;
  // The feed's `limit` argument: a whole number above 0, else 50.
  static int64_t event_feed_limit(std::string_view text);

 private:
  // The `channelSnapshot` of a connection id, or null.
  OrderedJson channel_snapshot(const std::string& connection_id);
  OrderedJson read_snapshot(int64_t channel_id) const;

  const platform::Config& config_;
  std::shared_ptr<engine::ListenerManager> listeners_;
  std::map<int64_t, OrderedJson> snapshots_;  // by channel id, built once per activity
};

}  // namespace tavrin::gateway
