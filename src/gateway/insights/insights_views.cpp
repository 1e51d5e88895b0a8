/*
 * Turns rows of the local repositories into the JSON of the status, profile and integration
 * answers, and condenses lists handed in by the caller into an insights report. The counts of
 * local_metrics feed both the status and the runtime profile. A stored channel becomes a row
 * through integration_row, which the list and the detail share; the detail then sets a message
 * summary and a health entry beside that row. build_insights touches no store and works on its
 * arguments alone. The small helpers at the top turn absent or mistyped members into empty texts,
 * maps and lists, so the builders can read on without checking types at each step.
 */
#include "gateway/insights/insights_views.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gateway/api/gateway_frame.h"
#include "gateway/channels/channel_views.h"
#include "gateway/messages/message_activity.h"
#include "platform/clock.h"
#include "platform/json_values.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "platform/repositories/message_repository.h"
#include "platform/text.h"

namespace tavrin::gateway {

using platform::AsText;
using platform::member_as_text;

namespace {

// The same for each integration row, whatever the state of the channel; the detail copies the list
// from its row instead of naming it again.
const OrderedJson kCapabilities = OrderedJson::array({"processing", "simulate", "runtime-actions"});

// A member as text; absent, null and non-scalar values give the empty text.
std::string text_at(const OrderedJson& map, std::string_view key) {
  return member_as_text(map, key, AsText::scalar);
}

// Returns a reference, either into `map` or to one shared empty object, so the result must not
// outlive `map`. A null, a list or a text under the key reads as the empty object, which lets a
// caller look up a further member without a check.
const OrderedJson& map_at(const OrderedJson& map, std::string_view key) {
  static const OrderedJson empty = OrderedJson::object();
  if (!map.is_object()) return empty;
  const auto it = map.find(key);
  return it != map.end() && it->is_object() ? *it : empty;
}

// The first non-empty text among `key` of the maps, else `otherwise`.
std::string first_text(std::initializer_list<const OrderedJson*> maps, std::string_view key,
                       std::string_view otherwise) {
  // The list holds pointers because an initializer list cannot hold references, and holding the
  // maps by value would copy them.
  for (const OrderedJson* map : maps) {
    std::string value = text_at(*map, key);
    if (!value.empty()) return value;
  }
  return std::string(otherwise);
}

// `otherwise` is copied before the function returns, so it may view a temporary of the calling
// expression, as the nested calls in integration_row do.
std::string either(std::string value, std::string_view otherwise) {
  return value.empty() ? std::string(otherwise) : value;
}

// Makes size() and loops mean list elements only: in this JSON library an object would count its
// members and a lone number would count as one element.
const OrderedJson& list_or_empty(const OrderedJson& value) {
  static const OrderedJson empty = OrderedJson::array();
  return value.is_array() ? value : empty;
}

std::string status_of(const OrderedJson& item) { return text_at(item, "status"); }

// A row with neither time gives the empty text, not null.
std::string updated_or_created(const OrderedJson& channel) {
  return either(text_at(channel, "updated_at"), text_at(channel, "created_at"));
}

using ConnectionMessages = platform::MessageRepository::ConnectionMessages;

// What the store holds for one channel's connection id.
ConnectionMessages channel_messages(const platform::Config& config, int64_t channel_id) {
  // The store keys messages by the connection id as text, so the number is looked up in its
  // decimal form. Without an entry the default value stands in, and local_integration_detail tests
  // its total before using newest_id.
  const std::string id_text = std::to_string(channel_id);
  const auto counts = platform::MessageRepository(config).connection_messages(id_text);
  const auto found = counts.find(id_text);
  return found == counts.end() ? ConnectionMessages{} : found->second;
}

// `_local_channel_message_summary`; `latest` is the channel's newest stored message row.
OrderedJson channel_message_summary(const platform::Config& config, int64_t channel_id,
                                    const ConnectionMessages& messages,
                                    const std::optional<OrderedJson>& latest) {
  // Processed and failed count the channel's runs, while the total and the dead letters count its
  // messages, so the figures need not add up.
  const auto runs = platform::ChannelRepository(config).run_counts(channel_id);
  OrderedJson summary = OrderedJson::object();
  summary["total"] = messages.total;
  // Whatever the store counts in the total is reported as accepted, so the two numbers are always
  // equal.
  summary["accepted"] = messages.total;
  summary["processed"] = runs.runs;
  summary["failed"] = runs.failed_runs;
  summary["deadLettered"] = messages.dead_lettered;
  // Set before the check so that the member is null, not absent, for a channel without messages.
  summary["latest"] = nullptr;
  if (latest) {
    // The row goes through the message view first, and only the members named below are copied, so
    // anything else the view holds stays out of the summary.
    MessageActivity activity(config, nullptr);
    const OrderedJson message = activity.engine_message(*latest);
    const OrderedJson& parsed = map_at(message, "parsed");
    OrderedJson view = OrderedJson::object();
    // The const subscript of the JSON library requires the key to exist, so id, channelId, status,
    // receivedAt and processedAt must be present in what engine_message returns. The parsed
    // members may be missing and then read as empty text.
    view["id"] = message["id"];
    view["channelId"] = message["channelId"];
    view["messageType"] = text_at(parsed, "messageType");
    view["triggerEvent"] = text_at(parsed, "triggerEvent");
    view["messageControlId"] = text_at(parsed, "messageControlId");
    view["status"] = message["status"];
    view["receivedAt"] = message["receivedAt"];
    view["processedAt"] = message["processedAt"];
    summary["latest"] = std::move(view);
  }
  return summary;
}

// The health row of the detail: its newest run's start and the first error among the newest
// hundred runs.
OrderedJson channel_health(const platform::Config& config, const OrderedJson& channel,
                           int64_t channel_id) {
  // The limit bounds the read and also acts as a window: an error older than the newest hundred
  // runs no longer affects the health.
  const auto runs = platform::ChannelRepository(config).list_runs(channel_id, 100);
  std::string last_error;
  // When no run has an error, the last assignment leaves the text empty, and the status below
  // relies on that.
  for (const auto& run : runs) {
    last_error = text_at(run, "error");
    if (!last_error.empty()) break;
  }
  const bool deployed = platform::json_flag(channel.value("deployed", OrderedJson(false)));
  OrderedJson health = OrderedJson::object();
  health["channelId"] = text_at(channel, "id");
  health["channelName"] = text_at(channel, "name");
  // An error outranks the deployed flag: one failed run in the window marks a deployed channel and
  // a stopped one alike as degraded. Only without an error does the flag choose between online and
  // offline.
  health["status"] = !last_error.empty() ? "degraded" : deployed ? "online" : "offline";
  health["lastMessageAt"] =
      runs.empty() ? OrderedJson(nullptr) : runs.front().value("started_at", OrderedJson(nullptr));
  health["lastError"] = last_error;
  health["updatedAt"] = updated_or_created(channel);
  return health;
}

// Takes a plain function pointer, so a predicate must be a free function or a lambda without
// captures. A value that is not a list counts 0.
int64_t count_where(const OrderedJson& items, bool (*holds)(const OrderedJson&)) {
  int64_t count = 0;
  for (const auto& item : list_or_empty(items)) count += holds(item) ? 1 : 0;
  return count;
}

// A dead-lettered message is also a failed one, so the lanes of the report overlap. Three messages
// with the statuses processed, failed and dead_lettered give Healthy 1, Needs attention 2 and Dead
// letter 1.
bool is_failed_message(const OrderedJson& message) {
  const std::string status = status_of(message);
  return status == "failed" || status == "dead_lettered";
}
// A message with any other status, or none, is neither healthy nor failed. It appears in no lane
// but still counts in the message total, and so lowers the failure rate.
bool is_healthy_message(const OrderedJson& message) {
  const std::string status = status_of(message);
  return status == "accepted" || status == "processed";
}
bool is_dead_letter(const OrderedJson& message) { return status_of(message) == "dead_lettered"; }
bool is_running_channel(const OrderedJson& channel) { return status_of(channel) == "running"; }
bool is_auto_route(const OrderedJson& route) {
  // The type check comes first because value() throws on anything but an object; a route without
  // the flag counts as not automatic.
  return route.is_object() && platform::json_truth(route.value("autoDeliver", OrderedJson(false)));
}

OrderedJson action(std::string_view severity, std::string_view title, std::string detail) {
  return OrderedJson{{"severity", severity}, {"title", title}, {"detail", std::move(detail)}};
}

OrderedJson lane(std::string_view name, int64_t count) {
  return OrderedJson{{"name", name}, {"count", count}};
}

}  // namespace

OrderedJson local_metrics(const platform::Config& config) {
  const platform::ChannelRepository channels(config);
  const platform::MessageRepository messages(config);
  int64_t routes = 0;
  int64_t auto_routes = 0;
  // Routes are the one store read row by row here, since the flag is judged on each route;
  // channels, messages and runs arrive as counts from their repositories.
  for (const auto& route : platform::EngineRouteRepository(config).list()) {
    ++routes;
    auto_routes += is_auto_route(route) ? 1 : 0;
  }
  platform::MessageFilters dead_lettered;
  // Dead letters are found by this stored acknowledgement code, so the code that writes it must
  // keep the same spelling.
  dead_lettered.ack_code = "DEAD";
  // Without a channel id the counts span all channels. The six figures taken from this one result
  // belong together, while the other counts come from separate calls and may differ by what
  // arrives in between.
  const auto runs = channels.run_counts();

  OrderedJson metrics = OrderedJson::object();
  metrics["channelsTotal"] = channels.count();
  metrics["runningChannels"] = channels.count(true);
  metrics["routesTotal"] = routes;
  metrics["autoDeliverRoutes"] = auto_routes;
  metrics["messagesTotal"] = messages.count();
  metrics["messagesProcessed"] = runs.runs;
  metrics["messagesFailed"] = runs.failed_runs;
  metrics["messagesDeadLettered"] = messages.count(dead_lettered);
  // Runs stand in for events, so this figure equals messagesProcessed.
  metrics["messageEventsTotal"] = runs.runs;
  metrics["deliveryAttemptsTotal"] = runs.destination_runs;
  metrics["deliveryAttemptsDelivered"] = runs.delivered;
  metrics["deliveryAttemptsFailed"] = runs.failed_deliveries;
  // Not derived from the runs: no failed delivery is reported as retryable locally.
  metrics["deliveryAttemptsRetryableFailed"] = 0;
  return metrics;
}

// The first match decides, so the order matters: with no channels left, failures still in the
// counts do not show and the state is not_configured. With two channels, no failed run and one
// failed delivery it is degraded.
std::string managed_runtime_state(const platform::Config& config, const OrderedJson& metrics) {
  if (fallback_policy(config).engine_required) return "unavailable";
  // An absent count reads as 0 and so never raises an alarm by itself.
  const auto number = [&](const char* key) { return metrics.value(key, int64_t{0}); };
  if (number("channelsTotal") == 0) return "not_configured";
  if (number("deliveryAttemptsFailed") > 0 || number("messagesFailed") > 0) return "degraded";
  return "healthy";
}

OrderedJson local_status(const platform::Config& config,
                         const std::optional<std::string>& external_error) {
  OrderedJson status = OrderedJson::object();
  // Speaks of the standalone engine, which did not give this answer; the external error serves
  // only to pick the runtime mode and is not copied into the status here.
  status["connected"] = false;
  status["baseUrl"] = kLocalBaseUrl;
  status["runtimeMode"] = status_runtime_mode(config, DataSource::local, external_error);
  status["health"] = OrderedJson{
      {"status", "local"}, {"service", kLocalServiceName}, {"timestamp", platform::utc_now_iso()}};
  status["metrics"] = local_metrics(config);
  return status;
}

OrderedJson local_runtime_profile(const platform::Config& config) {
  // Read once and used for both the state and the metrics member, so the two cannot contradict
  // each other within one answer.
  const OrderedJson metrics = local_metrics(config);
  OrderedJson profile = OrderedJson::object();
  profile["service"] = "tavrin-local-interface-engine";
  profile["profileId"] = "tavrin-local-fallback";
  profile["mode"] = "local-fallback";
  profile["state"] = managed_runtime_state(config, metrics);
  // managed_runtime_state returns four of these; it never yields starting or unhealthy.
  profile["supportedStates"] = OrderedJson::array(
      {"unavailable", "not_configured", "starting", "healthy", "unhealthy", "degraded"});
  profile["process"] =
      OrderedJson{{"managedStartAvailable", false}, {"automaticStartSupported", false}};
  profile["controlApi"] = OrderedJson{{"version", "local-fallback"}, {"baseUrl", kLocalBaseUrl}};
  OrderedJson safety = OrderedJson::object();
  for (const char* key : {"readOnlyEndpoint", "startsRuntime", "stopsRuntime", "storesSecrets",
                          "exposesSecrets", "exposesRawPayloads", "productionConfigWrites"}) {
    safety[key] = false;
  }
  safety["notes"] = OrderedJson::array(
      {"Bundled Local Runtime can create MLLP listener store-only channels after explicit local "
       "promotion.",
       "Starting or stopping a bundled-local channel only changes local listener/channel "
       "deployment state."});
  profile["safety"] = std::move(safety);
  profile["metrics"] = metrics;
  profile["timestamp"] = platform::utc_now_iso();
  return profile;
}

// Name, type, client, facility, vendor and profile are never empty in the result, as each chain of
// fallbacks ends in a fixed text.
OrderedJson integration_row(const OrderedJson& channel, const std::optional<OrderedJson>& latest) {
  const std::string id = text_at(channel, "id");
  const OrderedJson config = channel_config(channel);
  const OrderedJson& source_config = map_at(channel, "source_config");
  const OrderedJson& destination_config = map_at(channel, "destination_config");
  const std::string source_system =
      first_text({&source_config, &config}, "sourceSystem", "Bundled Local Runtime");
  std::string first_destination;
  // front() is undefined on an empty list, so the member must be present, a list and non-empty
  // before it is read. Only the first destination is looked at; if it has no name, the text stays
  // empty and the next fallback applies.
  if (channel.contains("destinations") && channel["destinations"].is_array() &&
      !channel["destinations"].empty()) {
    first_destination = text_at(channel["destinations"].front(), "name");
  }
  // The source config is asked first for the destination too, then the destination config, then
  // the channel config. If none names a system and the first destination is called Lab A, the
  // vendor shown is Lab A.
  const std::string destination_system =
      first_text({&source_config, &destination_config, &config}, "destinationSystem",
                 either(first_destination, "Local history store"));
  std::string last_message = "No messages yet";
  if (latest) {
    // The message type is preferred to the control id; with both empty the initial text stays.
    last_message = either(text_at(*latest, "message_type"),
                          either(text_at(*latest, "control_id"), last_message));
  }

  OrderedJson row = OrderedJson::object();
  // integration_channel_id takes this prefix off again, so the two must change together: channel
  // 12 becomes local-channel-12 and is read back as 12.
  row["id"] = "local-channel-" + id;
  row["source"] = "engine";
  row["sourceChannelId"] = id;
  // A stored channel holds both its source and its destinations, so both ends name the same
  // channel.
  row["destinationChannelId"] = id;
  row["name"] = either(text_at(channel, "name"), "Local channel " + id);
  row["type"] = either(text_at(config, "type"), "HL7");
  row["client"] = either(text_at(config, "clientName"), source_system);
  row["facility"] = either(text_at(config, "environment"), "Local");
  row["vendor"] = destination_system;
  row["profile"] = either(text_at(config, "profile"), "Bundled local profile");
  row["direction"] = channel_direction(channel);
  row["protocol"] = platform::to_upper(channel_protocol(channel));
  // Follows the deployed flag alone. Failed runs show in the health entry of the detail, not in
  // the row, whose lastError is always empty.
  row["status"] =
      platform::json_flag(channel.value("deployed", OrderedJson(false))) ? "running" : "draft";
  row["queueDepth"] = 0;
  row["lastMessage"] = last_message;
  row["lastError"] = "";
  row["updatedAt"] = updated_or_created(channel);
  row["capabilities"] = kCapabilities;
  return row;
}

OrderedJson local_integrations(const platform::Config& config) {
  const platform::MessageRepository messages(config);
  // Fetched once for all connections, so the loop below asks the store for no more than one
  // message per channel.
  const auto per_connection = messages.connection_messages();
  OrderedJson rows = OrderedJson::array();
  for (const auto& channel : platform::ChannelRepository(config).list()) {
    std::optional<OrderedJson> latest;
    const auto found = per_connection.find(text_at(channel, "id"));
    if (found != per_connection.end()) latest = messages.get(found->second.newest_id);
    rows.push_back(integration_row(channel, latest));
  }
  OrderedJson out = OrderedJson::object();
  out["source"] = "engine";
  out["generatedAt"] = platform::utc_now_iso();
  out["integrations"] = std::move(rows);
  return out;
}

std::optional<int64_t> integration_channel_id(std::string_view integration_id) {
  for (const std::string_view prefix : {"local-channel-", "channel-"}) {
    if (integration_id.starts_with(prefix)) {
      integration_id.remove_prefix(prefix.size());
      // At most one prefix is removed. Without the break, local-channel-channel-7 would lose both
      // and pass as channel 7.
      break;
    }
  }
  // A bare prefix such as channel- leaves nothing, and the digit loop below would let an empty
  // text through.
  if (integration_id.empty()) return std::nullopt;
  for (const char c : integration_id) {
    // Signs, spaces and decimal points end here, so parse_integer is given digits only.
    if (c < '0' || c > '9') return std::nullopt;
  }
  return platform::parse_integer(integration_id);
}

std::optional<OrderedJson> local_integration_detail(const platform::Config& config,
                                                    const engine::ListenerManager* listeners,
                                                    int64_t channel_id) {
  const auto channel = platform::ChannelRepository(config).get(channel_id);
  if (!channel) return std::nullopt;
  const ConnectionMessages messages = channel_messages(config, channel_id);
  std::optional<OrderedJson> latest;
  // newest_id has a meaning only when the channel has messages.
  if (messages.total > 0) latest = platform::MessageRepository(config).get(messages.newest_id);
  const OrderedJson row = integration_row(*channel, latest);

  OrderedJson detail = OrderedJson::object();
  detail["source"] = "engine";
  detail["generatedAt"] = platform::utc_now_iso();
  detail["integration"] = row;
  // The explicit array makes a list of one element; bare braces around a single JSON value can be
  // taken as a plain copy of it.
  detail["channels"] = OrderedJson::array({engine_channel(config, *channel, listeners)});
  detail["health"] = OrderedJson::array({channel_health(config, *channel, channel_id)});
  detail["profiles"] = OrderedJson{{"resultProfiles", OrderedJson::array()},
                                   {"orderResponseProfiles", OrderedJson::array()},
                                   {"instrumentProfiles", OrderedJson::array()}};
  detail["messageSummary"] = channel_message_summary(config, channel_id, messages, latest);
  detail["capabilities"] = row["capabilities"];
  return detail;
}

OrderedJson failure_rate(int64_t failed, int64_t total) {
  // Guards the division below.
  if (total == 0) return 0;
  // printf rounds the exact value of the double to one decimal, halves to even.
  const double rate = static_cast<double>(failed) / static_cast<double>(total) * 100.0;
  char text[64];
  // Printing and reading back drops the further digits: 1 failed out of 3 is printed as 33.3 and
  // returned as the double nearest to 33.3. Both calls use the same locale's decimal point, so
  // they agree on the text.
  std::snprintf(text, sizeof text, "%.1f", rate);
  return std::strtod(text, nullptr);
}

OrderedJson build_insights(const OrderedJson& status, const OrderedJson& channels,
                           const OrderedJson& routes, const OrderedJson& messages,
                           const OrderedJson& events) {
  const int64_t channel_count = static_cast<int64_t>(list_or_empty(channels).size());
  const int64_t message_count = static_cast<int64_t>(list_or_empty(messages).size());
  const int64_t failed = count_where(messages, is_failed_message);
  const int64_t running = count_where(channels, is_running_channel);
  const int64_t route_count = static_cast<int64_t>(list_or_empty(routes).size());

  // The conditions are independent, so the list holds from none to three entries. Four channels
  // with three running, 50 messages with two failed and no routes give all three, with the counts
  // 2 and 1 in the texts and a failedRate of 4.0.
  OrderedJson actions = OrderedJson::array();
  if (failed > 0) {
    actions.push_back(
        action("warn", "Resolve failed traffic",
               std::to_string(failed) + " message(s) need replay or dead-letter review."));
  }
  if (running < channel_count) {
    actions.push_back(
        action("info", "Stopped connections",
               std::to_string(channel_count - running) + " connection(s) are not running."));
  }
  if (route_count == 0) {
    actions.push_back(action("warn", "No routing rules",
                             "Create at least one route/map before production traffic."));
  }

  OrderedJson summary = OrderedJson::object();
  summary["channels"] = channel_count;
  summary["runningChannels"] = running;
  summary["routes"] = route_count;
  summary["autoRoutes"] = count_where(routes, is_auto_route);
  summary["messages"] = message_count;
  summary["failedMessages"] = failed;
  summary["failedRate"] = failure_rate(failed, message_count);
  summary["events"] = static_cast<int64_t>(list_or_empty(events).size());
  const OrderedJson& metrics = map_at(status, "metrics");
  // Laid over the summary last, so a metric replaces a list count of the same name and any other
  // is added. With local_metrics, runningChannels is replaced while channelsTotal appears beside
  // channels. The actions above keep the counts taken from the lists.
  for (const auto& [key, value] : metrics.items()) summary[key] = value;

  OrderedJson report = OrderedJson::object();
  report["summary"] = std::move(summary);
  report["actions"] = std::move(actions);
  report["lanes"] = OrderedJson::array(
      {lane("Healthy", count_where(messages, is_healthy_message)), lane("Needs attention", failed),
       lane("Dead letter", count_where(messages, is_dead_letter))});
  return report;
}

}  // namespace tavrin::gateway
