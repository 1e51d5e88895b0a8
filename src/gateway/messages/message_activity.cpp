/*
 * Shapes stored message rows and their channel runs into the JSON views of the engine screens.
 * `MessageActivity` reads rows, runs and channels through the repositories; the free functions
 * turn what they are given into statuses, events, attempts and traces, and `build_message_journey`
 * merges such results into one timeline. Runs have to arrive newest first, because the latest
 * attempt and the transform trace take the front one. The one state that changes is the snapshot
 * map, which `engine_message` fills as it meets new channel ids.
 */
#include "gateway/messages/message_activity.h"

#include <algorithm>
#include <array>

#include "engine/pipeline/interface_engine.h"
#include "gateway/channels/channel_views.h"
#include "hl7/codec/validation.h"
#include "platform/json_values.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/message_repository.h"
#include "platform/service_registry.h"
#include "platform/text.h"

namespace tavrin::gateway {

using platform::AsText;
using platform::json_as_text;
using platform::member_as_text;

namespace {

// A member as text; absent, null and non-scalar values give the empty text.
std::string text_at(const OrderedJson& map, std::string_view key) {
  return member_as_text(map, key, AsText::scalar);
}

// The first of the members that is not empty, as text.
std::string first_text(const OrderedJson& map, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    std::string value = text_at(map, key);
    if (!value.empty()) return value;
  }
  return {};
}

// Unlike first_text, the caller has built every candidate before the search starts, so this suits
// values that mix several sources or constants.
std::string first_of(std::initializer_list<std::string> values) {
  for (const auto& value : values) {
    if (!value.empty()) return value;
  }
  return {};
}

// An exact, case-sensitive match; any other status, the empty one included, counts as not failed.
bool is_failed_run_status(std::string_view status) {
  return status == "error" || status == "partial_error";
}

// An empty text, a sign or a space fails the test, so "", "-1" and "local" do not count as channel
// ids.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Takes the warnings either as an array or as text holding a JSON array. Anything else, such as
// null or text that decodes to an object, becomes an empty array, so the view has one shape.
OrderedJson validation_warnings(const OrderedJson& message) {
  const OrderedJson& stored = platform::json_member(message, "validation_warnings");
  if (stored.is_array()) return stored;
  if (!stored.is_string()) return OrderedJson::array();
  OrderedJson decoded = platform::parse_json_or_discarded(stored.get<std::string>());
  return decoded.is_array() ? decoded : OrderedJson::array();
}

// "message_processed" as "Message Processed".
std::string title_of(std::string_view type) {
  std::string out = platform::replace_all(type, "_", " ");
  bool word_start = true;
  for (char& c : out) {
    if (c == ' ') {
      word_start = true;
      continue;
    }
    // std::toupper and std::tolower are undefined for negative values, which a plain char can hold
    // for bytes outside ASCII; hence the unsigned byte.
    const auto byte = static_cast<unsigned char>(c);
    c = static_cast<char>(word_start ? std::toupper(byte) : std::tolower(byte));
    word_start = false;
  }
  return out;
}

// Gives an object whatever was stored: a list, a text or a missing member becomes {}.
OrderedJson metadata_or_empty(const OrderedJson& map) {
  const OrderedJson& value = platform::json_member(map, "metadata");
  return value.is_object() ? value : OrderedJson::object();
}

OrderedJson journey_step(std::string key, std::string title, std::string detail, std::string time,
                         bool warn) {
  // Every value here is a text, and "time" has to stay one: the timeline sort reads it by string
  // reference and would throw on null or a number.
  return OrderedJson{{"key", std::move(key)},
                     {"title", std::move(title)},
                     {"detail", std::move(detail)},
                     {"time", std::move(time)},
                     {"state", warn ? "warn" : "done"}};
}

}  // namespace

std::string message_status(const OrderedJson& message, const std::vector<OrderedJson>& runs) {
  const std::string ack = text_at(message, "ack_code");
  // Comes before the runs are looked at, so a dead-lettered message keeps that status even when a
  // run of it succeeded.
  if (ack == "DEAD") return "dead_lettered";
  const std::string code = platform::to_upper(ack);
  // An outbound message fails on any of the five negative codes. For the others only AE fails at
  // once; AR counts just when there are no runs, so an inbound AR with one run of status
  // "processed" gives "processed".
  if (platform::iequals(text_at(message, "direction"), "OUT")) {
    if (code == "AE" || code == "AR" || code == "CE" || code == "CR" || code == "ERR")
      return "failed";
  } else if (code == "AE") {
    return "failed";
  }
  if (runs.empty()) {
    // The inbound road stores a message it rejects with AR and runs no channel for it: that
    // message was refused, not accepted.
    return code == "AR" ? "failed" : "accepted";
  }
  // One failed run is enough to fail the message, however many others succeeded.
  for (const auto& run : runs) {
    if (is_failed_run_status(text_at(run, "status"))) return "failed";
  }
  return "processed";
}

OrderedJson forward_view(const OrderedJson& message) {
  const std::string source = text_at(message, "source");
  // Null, not an empty object, tells the screens that this message is no forward record.
  if (!source.starts_with(kForwardSourcePrefix)) return nullptr;
  std::string rest = source.substr(kForwardSourcePrefix.size());
  std::string target = rest;
  std::string mode;
  // Searching from the end keeps parentheses that belong to the target: after the prefix, "Lab
  // (East) (async)" gives the target "Lab (East)" and the mode "async". Without a closing
  // parenthesis the whole rest is the target and the mode stays empty.
  const size_t open = rest.rfind(" (");
  if (rest.ends_with(")") && open != std::string::npos) {
    target = rest.substr(0, open);
    // The 3 stands for the two characters of " (" and the final ")". For "Lab (x)" the size is 7
    // and open is 3, so one character is taken from position 5: "x".
    mode = rest.substr(open + 2, rest.size() - open - 3);
  }
  const std::string ack = text_at(message, "ack_code");
  return OrderedJson{{"to", platform::trim(target)},
                     {"mode", platform::trim(mode)},
                     {"ok", ack == "AA" || ack == "CA"}};
}

OrderedJson acceptance_event(const OrderedJson& message) {
  const std::string id = text_at(message, "id");
  OrderedJson event = OrderedJson::object();
  // The prefix keeps this id apart from those of run_event: message 7 gives "message-7" and run 7
  // gives "run-7", so both can stand in one feed.
  event["id"] = "message-" + id;
  event["messageId"] = id;
  event["channelId"] = text_at(message, "connection_id");
  event["type"] = "message_accepted";
  event["detail"] = first_of({text_at(message, "source"), "Stored locally"});
  event["metadata"] = OrderedJson::object();
  event["createdAt"] = text_at(message, "created_at");
  return event;
}

OrderedJson run_event(const OrderedJson& run) {
  const std::string status = text_at(run, "status");
  OrderedJson event = OrderedJson::object();
  event["id"] = "run-" + text_at(run, "id");
  event["messageId"] = text_at(run, "message_id");
  event["channelId"] = text_at(run, "channel_id");
  event["type"] = is_failed_run_status(status) ? "message_failed" : "message_processed";
  // The error text explains a failed run best, so the bare status is shown only when no error is
  // stored.
  event["detail"] = first_text(run, {"error", "status"});
  event["metadata"] = OrderedJson{{"channel", text_at(run, "channel_name")}};
  // The start time places the event in the journey; the completion time stands in when no start is
  // stored.
  event["createdAt"] = first_text(run, {"started_at", "completed_at"});
  return event;
}

OrderedJson delivery_attempt(std::string_view message_id, const OrderedJson& run,
                             const OrderedJson* destination_run) {
  const OrderedJson none = OrderedJson::object();
  const OrderedJson& destination = destination_run ? *destination_run : none;
  // The destination run wins and the channel run fills the gaps, field by field. With a
  // destination status "sent" and no start time, the attempt shows "sent" with the run's start.
  const auto either = [&](std::string_view key) {
    return first_of({text_at(destination, key), text_at(run, key)});
  };
  OrderedJson attempt = OrderedJson::object();
  attempt["id"] = either("id");
  attempt["messageId"] = std::string(message_id);
  attempt["channelId"] = text_at(run, "channel_id");
  const OrderedJson& attempts = platform::json_member(destination, "attempts");
  // Only an integer is taken as the count; a missing value or a number stored as text gives 1,
  // since the run itself stands for one attempt.
  attempt["attemptNumber"] = attempts.is_number_integer() ? attempts : OrderedJson(1);
  attempt["status"] = first_of({either("status"), "processed"});
  attempt["ack"] = either("response_message");
  attempt["error"] = either("error");
  attempt["sentAt"] = either("started_at");
  attempt["createdAt"] = either("started_at");
  attempt["updatedAt"] = either("completed_at");
  return attempt;
}

// The order of the runs is kept. A run with three destinations followed by a run with none gives
// four attempts, the last built from the run alone.
OrderedJson delivery_attempts(std::string_view message_id, const std::vector<OrderedJson>& runs) {
  OrderedJson out = OrderedJson::array();
  for (const auto& run : runs) {
    const OrderedJson& destinations = platform::json_member(run, "destinations");
    if (destinations.is_array() && !destinations.empty()) {
      for (const auto& destination : destinations) {
        out.push_back(delivery_attempt(message_id, run, &destination));
      }
    } else {
      out.push_back(delivery_attempt(message_id, run, nullptr));
    }
  }
  return out;
}

// Mirrors delivery_attempts for the front run, so this equals the first element of that list,
// without building the rest. Changing how one chooses its destination means changing the other.
OrderedJson latest_attempt(std::string_view message_id, const std::vector<OrderedJson>& runs) {
  if (runs.empty()) return nullptr;
  const OrderedJson& destinations = platform::json_member(runs.front(), "destinations");
  const bool has_destination = destinations.is_array() && !destinations.empty();
  return delivery_attempt(message_id, runs.front(),
                          has_destination ? &destinations.front() : nullptr);
}

OrderedJson transform_trace(const OrderedJson& engine_message,
                            const std::vector<OrderedJson>& runs) {
  // This shorter object has no "before", "after" or "processing", so readers have to check
  // "available" first.
  if (runs.empty()) {
    return OrderedJson{{"available", false}, {"detail", "local fallback has no transform trace"}};
  }
  const OrderedJson& run = runs.front();
  const OrderedJson& processing = platform::json_member(
      platform::json_member(platform::json_member(run, "maps_json"), "channel"), "processing");
  const std::string after = text_at(run, "transformed_message");
  // An empty object is no evidence that a transform ran; a value of another kind counts as long as
  // it is not null.
  const bool has_evidence = processing.is_object() ? !processing.empty() : !processing.is_null();
  OrderedJson trace = OrderedJson::object();
  // Either sign is enough: a run that stored processing details but no transformed text still has
  // a trace, with an empty "after".
  trace["available"] = !after.empty() || has_evidence;
  trace["detail"] = "local fallback channel run transform trace";
  trace["before"] = text_at(engine_message, "raw");
  trace["after"] = after;
  trace["runId"] = text_at(run, "id");
  trace["channelId"] = text_at(run, "channel_id");
  trace["status"] = text_at(run, "status");
  // A null is shown as {}, while any other stored value is passed on unchanged.
  trace["processing"] = processing.is_null() ? OrderedJson::object() : processing;
  return trace;
}

// Collects the steps in a fixed order (received, parsed, events, attempts, current state) and
// sorts them by time only afterwards. That first order matters, because it decides between steps
// with the same time.
OrderedJson build_message_journey(const OrderedJson& message, const OrderedJson& events,
                                  const OrderedJson& attempts) {
  const OrderedJson& parsed = platform::json_member(message, "parsed");
  const OrderedJson& snapshot = platform::json_member(message, "channelSnapshot");
  std::vector<OrderedJson> steps;

  const std::string type = first_of({text_at(parsed, "messageType"), "HL7"});
  const std::string channel =
      first_of({text_at(snapshot, "name"), text_at(message, "channelId"), "unassigned channel"});
  steps.push_back(journey_step("received", "Received", type + " via " + channel,
                               text_at(message, "receivedAt"), false));
  // Has the same time as the step before it and stays behind it only because the sort is stable.
  // It warns when "parsed" is missing, not an object or empty.
  steps.push_back(
      journey_step("parsed", "Parsed and validated",
                   first_of({text_at(parsed, "messageControlId"), text_at(message, "id")}),
                   text_at(message, "receivedAt"), !(parsed.is_object() && !parsed.empty())));

  if (events.is_array()) {
    for (const auto& event : events) {
      const std::string event_type = text_at(event, "type");
      // Falls back value by value, so an event with no id is keyed by its type, and one with no
      // type is titled "Event".
      OrderedJson step =
          journey_step(first_text(event, {"id", "type"}), title_of(first_of({event_type, "event"})),
                       first_text(event, {"detail", "messageId"}), text_at(event, "createdAt"),
                       event_type.find("fail") != std::string::npos);
      // Added after journey_step because only event and attempt steps carry metadata; the other
      // three have no such member.
      step["metadata"] = metadata_or_empty(event);
      steps.push_back(std::move(step));
    }
  }
  if (attempts.is_array()) {
    for (const auto& attempt : attempts) {
      const std::string status = text_at(attempt, "status");
      // Trimming drops the space left behind when the attempt has no number; with number 2 the
      // title is "Delivery attempt 2". The detail prefers the acknowledgement to the error, and
      // the error to the status.
      OrderedJson step =
          journey_step("attempt-" + text_at(attempt, "id"),
                       platform::trim("Delivery attempt " + text_at(attempt, "attemptNumber")),
                       first_of({text_at(attempt, "ack"), text_at(attempt, "error"), status}),
                       first_text(attempt, {"sentAt", "updatedAt", "createdAt"}),
                       status.find("fail") != std::string::npos || status == "error");
      // Matches "fail" anywhere, so "failed" and "delivery_failure" both warn, but "error" only as
      // the whole status.
      step["metadata"] = OrderedJson{{"channelId", text_at(attempt, "channelId")}};
      steps.push_back(std::move(step));
    }
  }
  const std::string status = text_at(message, "status");
  // The detail names the most telling value present: the error, else the acknowledgement, else the
  // status. "accepted" is the last resort for a message that has none of them.
  steps.push_back(journey_step(
      "current", "Current state",
      first_of({text_at(message, "error"), text_at(message, "ack"), status, "accepted"}),
      text_at(message, "processedAt"), status == "failed" || status == "dead_lettered"));

  // Plain character order of the time texts; a step without a time (the empty text) sorts first.
  std::stable_sort(steps.begin(), steps.end(), [](const OrderedJson& a, const OrderedJson& b) {
    // Reading through a const reference adds no missing key, so this relies on journey_step having
    // set "time" on every step. The stable sort keeps steps with equal times in the order they
    // were added.
    return a["time"].get_ref<const std::string&>() < b["time"].get_ref<const std::string&>();
  });
  OrderedJson timeline = OrderedJson::array();
  // The steps are moved out, so `steps` holds only emptied values from here on.
  for (auto& step : steps) timeline.push_back(std::move(step));

  OrderedJson journey = OrderedJson::object();
  journey["message"] = message;
  // Arguments that are not arrays were skipped above and are given back as empty arrays, so the
  // answer has the same four members either way.
  journey["events"] = events.is_array() ? events : OrderedJson::array();
  journey["deliveryAttempts"] = attempts.is_array() ? attempts : OrderedJson::array();
  journey["timeline"] = std::move(timeline);
  return journey;
}

StoredMessage store_local_message(const platform::Config& config, std::string_view raw,
                                  std::string_view direction, std::string_view source,
                                  std::string_view channel_id,
                                  const std::optional<std::string>& ack_code,
                                  const hl7::ProfileSource* profiles) {
  auto parsed = std::make_shared<const hl7::ParsedMessage>(
      hl7::parse_and_validate(raw, std::nullopt, profiles));
  // The cast picks the metadata base of the summary, whose JSON supplies the row's first columns;
  // the assignments below then add to it or replace members of the same name.
  OrderedJson row = static_cast<const hl7::MessageMetadata&>(parsed->summary).to_json();
  // Taken from the parsed message, not from the `raw` argument, so the stored text is the one the
  // summary was read from.
  row["message_raw"] = std::string(parsed->raw());
  row["direction"] = direction.empty() ? std::string("IN") : std::string(direction);
  row["connection_id"] = std::string(channel_id);
  row["source"] = source.empty() ? std::string("local-api") : std::string(source);
  // No code is stored as null, while a given but empty code stays an empty text.
  row["ack_code"] = ack_code ? OrderedJson(*ack_code) : OrderedJson(nullptr);
  const int64_t id = platform::MessageRepository(config).create(row);
  return StoredMessage{id, std::move(parsed)};
}

// Both a context without services and a registry without the engine end in null, which the
// MessageActivity constructor accepts.
std::shared_ptr<engine::ListenerManager> activity_listener_manager(const web::WebContext& context) {
  if (context.services == nullptr) return nullptr;
  const auto engine = context.services->get<engine::InterfaceEngine>("interface_engine");
  return engine ? engine->listener_manager() : nullptr;
}

// ---- MessageActivity --------------------------------------------------------------------------

MessageActivity::MessageActivity(const platform::Config& config,
                                 std::shared_ptr<engine::ListenerManager> listeners)
    : config_(config), listeners_(std::move(listeners)) {}

std::optional<OrderedJson> MessageActivity::message(int64_t message_id) const {
  return platform::MessageRepository(config_).get(message_id);
}

std::vector<OrderedJson> MessageActivity::runs(int64_t message_id) const {
  return platform::MessageRepository(config_).list_runs(message_id);
}

// Reads the runs itself when the row has an integer id. Without one, the status is judged from the
// acknowledgement code alone, so a row with no code comes out as "accepted".
OrderedJson MessageActivity::engine_message(const OrderedJson& message) {
  const auto id = platform::json_member(message, "id");
  return engine_message(
      message, id.is_number_integer() ? runs(id.get<int64_t>()) : std::vector<OrderedJson>{});
}

// Takes the runs from the caller so that one read can also serve the events and attempts. They
// affect only the status here.
OrderedJson MessageActivity::engine_message(const OrderedJson& message,
                                            const std::vector<OrderedJson>& runs) {
  const std::string connection_id = text_at(message, "connection_id");
  OrderedJson parsed = OrderedJson::object();
  parsed["messageType"] = text_at(message, "message_type");
  parsed["triggerEvent"] = text_at(message, "trigger_event");
  parsed["messageControlId"] = text_at(message, "control_id");
  parsed["sendingApp"] = text_at(message, "sending_app");
  parsed["sendingFacility"] = text_at(message, "sending_facility");
  parsed["receivingApp"] = text_at(message, "receiving_app");
  parsed["receivingFacility"] = text_at(message, "receiving_facility");
  parsed["messageTime"] = text_at(message, "message_datetime");

  OrderedJson out = OrderedJson::object();
  out["id"] = text_at(message, "id");
  out["channelId"] = connection_id;
  out["messageDirection"] = platform::to_upper(text_at(message, "direction"));
  out["raw"] = text_at(message, "message_raw");
  out["parsed"] = std::move(parsed);
  out["status"] = message_status(message, runs);
  out["ack"] = text_at(message, "ack_code");
  out["validationWarnings"] = validation_warnings(message);
  out["forward"] = forward_view(message);
  out["receivedAt"] = text_at(message, "created_at");
  // The row's creation time serves as both times, so they are equal in a local view.
  out["processedAt"] = text_at(message, "created_at");
  out["channelSnapshot"] = channel_snapshot(connection_id);
  return out;
}

OrderedJson MessageActivity::events(const OrderedJson& message,
                                    const std::vector<OrderedJson>& runs) const {
  // The explicit array call makes a list of one event; plain braces around a single JSON value
  // could be taken as a copy of that value.
  OrderedJson out = OrderedJson::array({acceptance_event(message)});
  for (const auto& run : runs) out.push_back(run_event(run));
  return out;
}

OrderedJson MessageActivity::event_feed(int64_t limit) const {
  OrderedJson feed = OrderedJson::array();
  for (const auto& row : platform::MessageRepository(config_).list({}, kLocalMessageWindow).items) {
    // Stops before the runs of a further message are read. A limit of 0 or less therefore gives an
    // empty feed.
    if (static_cast<int64_t>(feed.size()) >= limit) break;
    for (auto& event : events(row, runs(row.at("id").get<int64_t>()))) {
      // The limit can cut through one message: with a limit of 3 and two messages of one run each,
      // the feed holds both events of the newer message and only the acceptance of the older.
      if (static_cast<int64_t>(feed.size()) >= limit) break;
      feed.push_back(std::move(event));
    }
  }
  return feed;
}

// Missing digits, zero and negative numbers all give 50: "20" is 20, "0" and "abc" are 50. There
// is no upper bound here; the window of messages read by event_feed holds the feed in check.
int64_t MessageActivity::event_feed_limit(std::string_view text) {
  const auto given = platform::parse_integer(text);
  return given && *given > 0 ? *given : 50;
}

OrderedJson MessageActivity::channel_snapshot(const std::string& connection_id) {
  if (!all_digits(connection_id)) return nullptr;
  // Digits alone do not promise a usable number, as there may be too many of them for an int64_t,
  // so the result is tested again.
  const auto channel_id = platform::parse_integer(connection_id);
  if (!channel_id) return nullptr;
  // A channel that no longer exists is remembered too, as null, so many messages of a deleted
  // channel cost one read. A later change to the channel is not seen by this object.
  auto found = snapshots_.find(*channel_id);
  if (found == snapshots_.end())
    found = snapshots_.emplace(*channel_id, read_snapshot(*channel_id)).first;
  return found->second;
}

OrderedJson MessageActivity::read_snapshot(int64_t channel_id) const {
  const std::optional<OrderedJson> stored = platform::ChannelRepository(config_).get(channel_id);
  if (!stored) return nullptr;
  const OrderedJson& channel = *stored;
  const OrderedJson config = channel_config(channel);

  OrderedJson snapshot = OrderedJson::object();
  snapshot["id"] = text_at(channel, "id");
  snapshot["name"] = text_at(channel, "name");
  snapshot["direction"] = channel_direction(channel);
  // Reads the side of the configuration that matches the direction: for an outbound channel these
  // names come from `destination_config`.
  snapshot["clientName"] = first_text(config, {"sourceSystem", "clientName"});
  snapshot["locationName"] = text_at(config, "environment");
  // Set to null first so that the three members are present even when the channel yields no
  // listener row.
  snapshot["listenerHost"] = nullptr;
  snapshot["listenerPort"] = nullptr;
  snapshot["listenerStatus"] = nullptr;
  // The same row the channel screens show for this channel alone, cut to host, port and status.
  const std::vector<OrderedJson> rows = listener_status_rows(config_, {channel}, listeners_.get());
  if (!rows.empty()) {
    // The row is const, so [] cannot add a missing key: each row has to carry "host", "port" and
    // "status".
    const OrderedJson& row = rows.front();
    snapshot["listenerHost"] = row["host"];
    snapshot["listenerPort"] = row["port"];
    snapshot["listenerStatus"] =
        OrderedJson{{"host", row["host"]}, {"port", row["port"]}, {"status", row["status"]}};
  }
  return snapshot;
}

}  // namespace tavrin::gateway
