/*
 * Builds the local JSON reports for validating, sampling, starting, stopping and watching runtime
 * configurations. The configuration id decides the path: one that resolves to a stored channel
 * leads to the channel repository and the in-process engine, others to a preview or fallback
 * report. A simulation has a fixed order: store the sample, run it under the stored id, then read
 * the run evidence back, because the report's status, checks and flags are derived from that
 * evidence. A lifecycle change is audited only after the engine has accepted it. The status and
 * history views combine stored channels with what the listener manager reports.
 */
#include "gateway/runtime/runtime_configurations.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "gateway/channels/channel_views.h"
#include "gateway/messages/message_activity.h"
#include "platform/clock.h"
#include "platform/http/http_message.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/channel_repository.h"
#include "platform/text.h"

namespace tavrin::gateway {

using platform::AsText;
using platform::member_as_text;

namespace {

// A simulation uses this twice, as the source of the stored message and as the source of its run,
// so the two carry the same label.
constexpr std::string_view kSampleSource = "local-runtime-sample";
constexpr size_t kControlIdLimit = 32;

// Thrown by `lifecycle` when the id is well formed but its channel is no longer stored. Such an id
// is refused there instead of getting the fallback answer.
constexpr std::string_view kChannelReset =
    "Channel not found \u2014 this connection's runtime was reset. Reconfigure or re-save the "
    "connection, then try again.";

// One entry of a report's `checks` list. The callers here use the statuses "pass", "warn" and
// "fail".
OrderedJson check(std::string_view name, std::string_view status, std::string_view detail) {
  return OrderedJson{{"name", name}, {"status", status}, {"detail", detail}};
}

// A text member that counts only when it holds something besides blanks.
std::optional<std::string> present_text(const OrderedJson& body, std::string_view key) {
  // Trimming serves the test alone; the text is returned with its blanks. A sample message
  // therefore reaches the store exactly as it was sent, and an action of " stop" does not equal
  // "stop" later on.
  std::string text = member_as_text(body, key, AsText::scalar);
  if (platform::trim(text).empty()) return std::nullopt;
  return text;
}

// Text form of the id, used for messages and for comparison with the `channelId` of listener rows;
// `channel_simulation` parses it back to a number for the engine.
std::string channel_id_text(const OrderedJson& channel) {
  return member_as_text(channel, "id", AsText::scalar);
}

// The test is for exactly "outbound"; a channel with another direction value takes the inbound
// path throughout this code.
bool is_outbound(const OrderedJson& channel) { return channel_direction(channel) == "outbound"; }

std::string unix_seconds_now() {
  const auto since = platform::Clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// `startedListeners` is the one flag that varies. `lifecycle` begins with false and replaces the
// whole object once a deployment or undeployment has succeeded.
OrderedJson lifecycle_safety(bool started_listeners) {
  return OrderedJson{{"activatedMetadataOnly", false}, {"startedListeners", started_listeners},
                     {"startedSenders", false},        {"deployedRoutes", false},
                     {"createdQueueRecords", false},   {"storedRawPayloads", false}};
}

// What the sample's runs did: deliveries handed to the retry queue and deliveries a peer took.
struct DeliveryEvidence {
  // A count above zero sets `createdQueueRecords` and adds the "queue_records" check to the
  // report.
  int64_t queued = 0;
  // A count above zero sets `deliveredToPeers` and adds the "peer_delivery" check to the report.
  int64_t sent = 0;
};

// Sums over the destinations of the given runs, ignoring letter case. Two runs with the
// destinations "Sent", "queued" and "sent", "error" give sent 2 and queued 1; the error is not
// counted. A run whose `destinations` is not an array adds nothing.
DeliveryEvidence delivery_evidence(const std::vector<OrderedJson>& runs) {
  DeliveryEvidence evidence;
  for (const auto& run : runs) {
    const OrderedJson destinations = platform::field(run, "destinations");
    if (!destinations.is_array()) continue;
    for (const auto& destination : destinations) {
      const std::string status =
          platform::to_lower(member_as_text(destination, "status", AsText::string));
      if (status == "queued") ++evidence.queued;
      if (status == "sent") ++evidence.sent;
    }
  }
  return evidence;
}

}  // namespace

// The digit test comes before parsing, so signs, blanks and trailing text are refused:
// "local-channel-12" gives 12, while "local-channel-", "local-channel--3" and "local-channel-12a"
// give none. None means "not a local channel id"; whether the channel is stored is a separate
// question for the caller.
std::optional<int64_t> runtime_config_channel_id(std::string_view config_id) {
  if (!config_id.starts_with(kLocalChannelConfigPrefix)) return std::nullopt;
  const std::string_view digits = config_id.substr(kLocalChannelConfigPrefix.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return platform::parse_integer(digits);
}

// Keeping just ASCII letters and digits means that the id cannot bring a field separator or a
// carriage return into the MSH segment. "local-channel-12" becomes the control id
// "localchannel12". Characters past the limit are dropped, and segments are parted by a carriage
// return, as HL7 v2 requires.
std::string sample_hl7_message(std::string_view config_id) {
  std::string control_id;
  for (const char c : config_id) {
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (letter_or_digit && control_id.size() < kControlIdLimit) control_id.push_back(c);
  }
  if (control_id.empty()) control_id = "LOCAL";
  return "MSH|^~\\&|LOCAL_TEST|TAVRIN|LOCAL_STORE|TAVRIN|20260623000000||ADT^A01|" + control_id +
         "|P|2.5\r"
         "EVN|A01|20260623000000\r"
         "PID|1||SAMPLE001^^^LOCAL^MR||SAMPLE^PATIENT||19700101|U\r"
         "PV1|1|O|LOCAL^^^TAVRIN";
}

// `config` is held by reference and must outlive this object; the two services are held by shared
// ownership.
LocalRuntime::LocalRuntime(const platform::Config& config,
                           std::shared_ptr<engine::InterfaceEngine> engine,
                           std::shared_ptr<engine::ListenerManager> listeners)
    : config_(config), engine_(std::move(engine)), listeners_(std::move(listeners)) {}

// Folds two cases into one empty result: an id of another form, and a well-formed id whose channel
// is not stored. `lifecycle` has to tell them apart, so it does the two steps itself.
std::optional<OrderedJson> LocalRuntime::channel_of(std::string_view config_id) const {
  const auto id = runtime_config_channel_id(config_id);
  if (!id) return std::nullopt;
  return platform::ChannelRepository(config_).get(*id);
}

OrderedJson LocalRuntime::validation(std::string_view config_id) const {
  OrderedJson report = OrderedJson::object();
  report["configurationId"] = config_id;
  const auto channel = channel_of(config_id);
  if (!channel) {
    // Without a channel there is nothing to check, so the report warns and refuses activation.
    // `activationBlock` is set in this branch alone; a report on a stored channel explains a
    // refusal through its checks.
    report["status"] = "warn";
    report["activationReady"] = false;
    report["activationBlock"] =
        "managed runtime validation unavailable; local fallback preview only";
    report["checks"] = OrderedJson::array(
        {check("managed_runtime", "warn",
               "Standalone Interface Engine validation endpoint is unavailable; no engine "
               "configuration was validated."),
         check("runtime_side_effects", "pass",
               "Local fallback validation did not start listeners, senders, routes, or queue "
               "records.")});
    report["generatedAt"] = platform::utc_now_iso();
    return report;
  }

  const std::string id = channel_id_text(*channel);
  const OrderedJson settings = channel_config(*channel);
  std::string host = platform::trim(member_as_text(settings, "host", AsText::scalar));
  if (host.empty()) host = "127.0.0.1";
  std::string port = platform::trim(member_as_text(settings, "port", AsText::scalar));
  if (port.empty()) port = std::to_string(config_.integer("DEFAULT_LISTENER_PORT"));
  const std::string endpoint = host + ":" + port;
  const bool outbound = is_outbound(*channel);

  // An inbound channel conflicts when another running connection holds its endpoint; the rows of
  // every stored channel are needed to tell that.
  std::optional<OrderedJson> conflict;
  if (!outbound) {
    for (const auto& row : listener_status_rows(
             config_, platform::ChannelRepository(config_).list(), listeners_.get())) {
      // Rows of other channels are passed over even when they conflict: this report speaks for one
      // channel. The matching row is kept whole because its `detail` becomes the text of the
      // check.
      if (row["channelId"] == id && row["status"] == "conflicting") conflict = row;
    }
  }
  // A conflict is the one thing that turns the status to "fail" and `activationReady` to false. No
  // port is opened to find out, so a "pass" says that no conflicting row was found, not that a
  // later bind must succeed.
  const std::string status = conflict ? "fail" : "pass";
  std::string detail;
  if (outbound) {
    detail =
        "Bundled-local channel " + id + " exists with MLLP sender destination " + endpoint + ".";
  } else if (conflict) {
    detail = member_as_text(*conflict, "detail", AsText::string);
  } else {
    detail = "Bundled-local channel " + id + " exists with MLLP listener " + endpoint + ".";
  }
  report["status"] = status;
  report["activationReady"] = !conflict;
  report["checks"] = OrderedJson::array(
      {check("local_channel", status, detail),
       check("local_destination", "pass",
             outbound
                 ? "Destination is an outbound MLLP sender; no local listener bind is required."
                 : "Destination is store-only; no external service write or secret is "
                   "required.")});
  report["generatedAt"] = platform::utc_now_iso();
  return report;
}

OrderedJson LocalRuntime::simulation(std::string_view config_id, const OrderedJson& payload,
                                     const std::string& actor) const {
  // A well-formed id whose channel has gone falls through to the preview below, which stores and
  // sends nothing. `lifecycle` refuses the same id with an error.
  if (const auto channel = channel_of(config_id)) {
    return channel_simulation(config_id, *channel, payload, actor);
  }
  const std::string family = member_as_text(payload, "messageFamily", AsText::scalar);
  const std::string type = member_as_text(payload, "messageType", AsText::scalar);
  const std::string trigger = member_as_text(payload, "triggerEvent", AsText::scalar);
  OrderedJson outcomes = OrderedJson::array();
  const OrderedJson previews = platform::field(payload, "routePreviews");
  if (previews.is_array()) {
    // Each object among the previews gives one outcome; other entries are skipped. For
    // [{"name":"A"}, 5, {}] there are two outcomes: "A" with the route "A", and
    // "local-route-preview" with an empty route. Family, type and trigger come from the payload
    // and are the same in each outcome.
    for (const auto& route : previews) {
      if (!route.is_object()) continue;
      const auto name = present_text(route, "name");
      outcomes.push_back(OrderedJson{
          {"name", name.value_or("local-route-preview")},
          {"messageFamily", family},
          {"messageType", type},
          {"triggerEvent", trigger},
          {"route", name.value_or("")},
          {"result", "previewed"},
          {"detail",
           "Local fallback route preview only; no live interface action was performed."}});
    }
  }
  OrderedJson report = OrderedJson::object();
  report["configurationId"] = config_id;
  report["contractVersion"] =
      present_text(payload, "contractVersion").value_or(std::string(kSimulationContract));
  report["status"] = "warn";
  report["outcomes"] = std::move(outcomes);
  report["checks"] = OrderedJson::array(
      {check("managed_runtime", "warn",
             "Standalone Interface Engine simulation endpoint is unavailable; local fallback "
             "preview only."),
       check("runtime_side_effects", "pass",
             "Simulation did not create queue records, store raw payloads, start listeners, or "
             "deploy routes.")});
  report["createdQueueRecords"] = false;
  report["deliveredToPeers"] = false;
  report["storedRawPayloads"] = false;
  report["generatedAt"] = platform::utc_now_iso();
  return report;
}

OrderedJson LocalRuntime::channel_simulation(std::string_view config_id, const OrderedJson& channel,
                                             const OrderedJson& payload,
                                             const std::string& actor) const {
  // Tested before the sample is stored, so a request refused for want of an engine leaves no
  // message behind.
  if (!engine_) throw http::HttpError(503, "Interface engine not available.");
  const std::string channel_id = channel_id_text(channel);
  const bool outbound = is_outbound(channel);
  // The order of preference is `sampleMessage`, then `raw`, then the built-in sample; a blank text
  // counts as missing. The fallback arguments are evaluated even when they are not needed, which
  // does no harm because they merely build text.
  const std::string text =
      present_text(payload, "sampleMessage")
          .value_or(present_text(payload, "raw").value_or(sample_hl7_message(config_id)));

  // The message must be stored before the run, because the run is given its id. That id is also
  // the key under which the run evidence is looked up afterwards.
  const StoredMessage stored =
      store_local_message(config_, text, outbound ? "OUT" : "IN", kSampleSource, channel_id,
                          std::nullopt, engine_ ? engine_->profiles() : nullptr);
  const std::string message_id = std::to_string(stored.id);

  engine::ProcessOptions options;
  options.source = std::string(kSampleSource);
  options.message_id = stored.id;
  // The trigger follows the channel's direction: an outbound channel is run as a manual start, an
  // inbound one as if its listener had received the message.
  options.trigger =
      std::string(outbound ? engine::channel_trigger::manual : engine::channel_trigger::listener);
  options.channel_id = platform::parse_integer(channel_id);
  try {
    // No result is taken from this call. A run that returns and one that throws a standard
    // exception both go on to the evidence lookup, so a failed run still yields a report and an
    // audit entry.
    engine_->process_message(config_, stored.parsed->raw(), options);
  } catch (const std::exception&) {
    // The stored sample stays; the outcome below is read from whatever evidence the run left.
  }

  // Read after the run, since an earlier look would miss what it recorded. The same list serves
  // the latest attempt here and the delivery counts further down.
  const std::vector<OrderedJson> runs = MessageActivity(config_, listeners_).runs(stored.id);
  const OrderedJson attempt = latest_attempt(message_id, runs);
  const bool has_attempt = !attempt.is_null();
  const std::string attempt_status =
      has_attempt ? member_as_text(attempt, "status", AsText::scalar) : "";
  const std::string ack = has_attempt ? member_as_text(attempt, "ack", AsText::scalar) : "";
  const std::string error = has_attempt ? member_as_text(attempt, "error", AsText::scalar) : "";
  const std::string lowered = platform::to_lower(attempt_status);

  // The latest attempt sets the status; a state other than "error" or "queued" counts as
  // processed. For a "Queued" attempt with an empty acknowledgement and the error "timeout", the
  // result is status "warn", result "queued" and detail "timeout". For a queued attempt the
  // acknowledgement wins over the error, and the generic sentence is used when both are empty.
  std::string status, result, detail;
  if (!has_attempt) {
    status = "warn";
    result = "accepted";
    detail = "Sample message " + message_id +
             " was stored; no delivery attempt evidence is available yet.";
  } else if (lowered == "error") {
    status = "fail";
    result = "failed";
    detail = error.empty() ? "Outbound send failed with no error detail." : error;
  } else if (lowered == "queued") {
    status = "warn";
    result = "queued";
    detail = !ack.empty()     ? ack
             : !error.empty() ? error
                              : "Sample message " + message_id +
                                    " was queued for retry; it has not been delivered yet.";
  } else {
    status = "pass";
    result = "processed";
    detail = !ack.empty() ? "Delivered. ACK received: " + ack
                          : "Sample message " + message_id +
                                " was stored and processed by the bundled local channel.";
  }

  // Written for failed and queued samples as well as processed ones. The entry names the message,
  // the channel and the attempt status, not the content of the sample.
  platform::log_audit(
      config_, "LOCAL_RUNTIME_SAMPLE_PROCESSED",
      "Processed bundled local runtime sample message " + message_id + " on channel " + channel_id +
          " (attempt_status=" + (has_attempt ? attempt_status : std::string("none")) + ").",
      actor);

  std::string name = member_as_text(channel, "name", AsText::scalar);
  if (name.empty()) name = "Local channel " + channel_id;
  OrderedJson outcome = OrderedJson::object();
  outcome["name"] = name;
  outcome["messageFamily"] = present_text(payload, "messageFamily").value_or("ADT A01");
  // Type and trigger are taken from the parsed message, not from the payload, so a supplied sample
  // is reported as what it really holds. The family is the payload's own value, or "ADT A01" when
  // that is blank.
  outcome["messageType"] = stored.parsed->summary.message_type;
  outcome["triggerEvent"] = stored.parsed->summary.trigger_event;
  outcome["route"] = outbound ? "mllp-sender" : "mllp-listener-store-only";
  outcome["result"] = result;
  outcome["detail"] = detail;
  // Without an attempt the keys stay and hold empty texts, so the shape of `metadata` does not
  // depend on the run.
  outcome["metadata"] =
      OrderedJson{{"channelId", channel_id},
                  {"messageId", message_id},
                  {"attemptId", has_attempt ? member_as_text(attempt, "id", AsText::scalar) : ""},
                  {"attemptStatus", attempt_status},
                  {"ack", ack},
                  {"error", error}};

  // The run dispatched the channel's real destinations: say so, and report the retry-queue items
  // the dispatch created rather than claiming a dry run.
  const DeliveryEvidence evidence = delivery_evidence(runs);
  OrderedJson checks = OrderedJson::array(
      {check("local_runtime_evidence", has_attempt ? "pass" : "warn",
             "Local message, run, and queue-history evidence are available for the sample."),
       check(outbound ? "outbound_delivery" : "inbound_processing", status, detail)});
  if (evidence.sent > 0) {
    checks.push_back(check("peer_delivery", "warn",
                           "The sample was sent to " + std::to_string(evidence.sent) +
                               " real peer destination(s) of channel " + channel_id +
                               "; those peers received it."));
  }
  if (evidence.queued > 0) {
    checks.push_back(check("queue_records", "warn",
                           "The sample created " + std::to_string(evidence.queued) +
                               " retry-queue record(s); the queue will keep delivering it."));
  }

  OrderedJson report = OrderedJson::object();
  report["configurationId"] = config_id;
  report["contractVersion"] =
      present_text(payload, "contractVersion").value_or(std::string(kSimulationContract));
  report["status"] = status;
  report["outcomes"] = OrderedJson::array({std::move(outcome)});
  report["checks"] = std::move(checks);
  report["createdQueueRecords"] = evidence.queued > 0;
  report["deliveredToPeers"] = evidence.sent > 0;
  // True whatever the run did, because the sample was stored before it started.
  report["storedRawPayloads"] = true;
  report["generatedAt"] = platform::utc_now_iso();
  return report;
}

OrderedJson LocalRuntime::lifecycle(std::string_view config_id, const OrderedJson& payload,
                                    const std::string& actor) const {
  // A missing or blank action means "activate", so an empty payload asks for an activation and is
  // then blocked for lack of confirmation.
  const std::string action = present_text(payload, "action").value_or("activate");
  const OrderedJson confirmed_value = platform::field(payload, "confirmed");
  // Only the JSON value true confirms; the text "true" and the number 1 do not.
  const bool confirmed = confirmed_value.is_boolean() && confirmed_value.get<bool>();
  const bool activate = action == "activate";
  const bool known_action = activate || action == "stop";
  const std::string stamp = unix_seconds_now();
  const OrderedJson context_value = platform::field(payload, "auditContext");

  OrderedJson result = OrderedJson::object();
  result["id"] = "local-runtime-lifecycle-" + stamp;
  result["configurationId"] = config_id;
  result["action"] = action;
  // The nulls reserve the places of these keys: an ordered object keeps insertion order, so values
  // filled in later do not move to the end of the answer.
  result["previousState"] = nullptr;
  result["newState"] = nullptr;
  result["status"] = nullptr;
  result["auditId"] = "local-runtime-lifecycle-audit-" + stamp;
  result["auditContext"] = context_value.is_object() ? context_value : OrderedJson::object();
  result["safety"] = lifecycle_safety(false);
  result["warnings"] = OrderedJson::array();
  result["createdAt"] = platform::utc_now_iso();
  const auto states = [&result](std::string_view before, std::string_view after) {
    result["previousState"] = before;
    result["newState"] = after;
  };

  const auto local_id = runtime_config_channel_id(config_id);
  // The test is on the form of the id, not on a stored channel, so that a vanished channel reaches
  // the refusal below. An unknown action such as "pause" skips this block even for a local channel
  // and ends in the fallback answer.
  if (known_action && local_id) {
    const auto channel = platform::ChannelRepository(config_).get(*local_id);
    if (!channel) throw RuntimeRefusal(std::string(kChannelReset));
    // Returns before the engine is looked at, so an unconfirmed activation changes nothing and
    // gets the same answer with or without an engine. Stopping needs no confirmation.
    if (activate && !confirmed) {
      result["status"] = "blocked";
      states("activation_ready", "activation_ready");
      result["warnings"].push_back(
          "Operator confirmation is required before starting a bundled-local channel.");
      return result;
    }
    if (!engine_) throw http::HttpError(503, "Interface engine not available.");
    const auto [ok, outcome] = activate ? engine_->deploy_channel(config_, *local_id)
                                        : engine_->undeploy_channel(config_, *local_id);
    // The engine's own text becomes the refusal. Throwing here, ahead of the audit call, keeps
    // refused changes out of the audit as started or stopped channels.
    if (!ok) throw RuntimeRefusal(outcome);
    const std::string id = std::to_string(*local_id);
    platform::log_audit(
        config_, activate ? "LOCAL_RUNTIME_CHANNEL_STARTED" : "LOCAL_RUNTIME_CHANNEL_STOPPED",
        action + " bundled local runtime channel " + id + ".", actor);
    const std::string state = activate ? "active" : "stopped";
    result["status"] = "executed";
    // Both states follow from the action and are not read back from the engine: a stop is reported
    // as "active" to "stopped".
    states(activate ? "activation_ready" : "active", state);
    // Only a listener source binds a port when it is deployed.
    result["safety"] = lifecycle_safety(activate && is_listener_source(*channel));
    result["warnings"].push_back(
        is_outbound(*channel) ? "Bundled-local outbound channel " + id + " is " + state +
                                    "; it connects when a message is processed."
                              : "Bundled-local listener channel " + id + " is " + state + ".");
    result["warnings"].push_back(
        "No secret, production configuration, or managed runtime service was changed.");
    return result;
  }

  // Reached for an id of another form or an unknown action; the engine is not called from here on.
  // An unconfirmed "activate" is "blocked" in state "validated"; a confirmed one, a "stop" or an
  // unknown action is "fallback" in state "activation_ready". The state is the same before and
  // after in both cases.
  if (activate && !confirmed) {
    result["status"] = "blocked";
    states("validated", "validated");
  } else {
    result["status"] = "fallback";
    states("activation_ready", "activation_ready");
  }
  result["warnings"].push_back(
      "Local fallback lifecycle only; no managed runtime lifecycle state was changed.");
  result["warnings"].push_back(
      "No listener, sender, route, queue, production configuration, secret, or raw payload "
      "action occurred.");
  return result;
}

OrderedJson LocalRuntime::operator_status() const {
  std::vector<OrderedJson> bundled;
  for (auto& channel : platform::ChannelRepository(config_).list()) {
    // Channels without exactly this target are left out. The selection is made once, so the
    // configurations and the listener rows below describe the same channels.
    if (member_as_text(channel_config(channel), "runtimeTarget", AsText::string) ==
        "bundled-local") {
      bundled.push_back(std::move(channel));
    }
  }
  OrderedJson configurations = OrderedJson::array();
  for (const auto& channel : bundled) {
    configurations.push_back(engine_channel(config_, channel, listeners_.get()));
  }
  OrderedJson listeners = OrderedJson::array();
  for (auto& row : listener_status_rows(config_, bundled, listeners_.get())) {
    listeners.push_back(std::move(row));
  }
  OrderedJson status = OrderedJson::object();
  status["generatedAt"] = platform::utc_now_iso();
  // No paging takes place, so the limit is simply the number of channels shown.
  status["limit"] = bundled.size();
  status["count"] = bundled.size();
  status["configurations"] = std::move(configurations);
  status["listeners"] = std::move(listeners);
  status["warnings"] = OrderedJson::array(
      {"Managed runtime status is unavailable; showing bundled-local channel and listener status.",
       "No secrets, raw payload bodies, or production configuration were read."});
  return status;
}

namespace {

// Whether `number` stands in `line` as a whole number, not as part of a longer one: the history
// of the listener on port 257 must not show the lines of the one on 2575.
bool mentions_number(std::string_view line, std::string_view number) {
  // A hit counts when no digit touches it on either side. Looking for "257" in "port 2575, 257",
  // the hit at 5 is refused because a 5 follows it; the search goes on from 6, finds the hit at
  // 11, which ends the line, and returns true.
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t at = line.find(number); at != std::string_view::npos;
       at = line.find(number, at + 1)) {
    const size_t end = at + number.size();
    if ((at == 0 || !is_digit(line[at - 1])) && (end == line.size() || !is_digit(line[end]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

OrderedJson LocalRuntime::operator_history(const std::optional<std::string>& config_id) const {
  // Taken once, so `generatedAt` and the `createdAt` of each event are equal: they give the time
  // of this answer, not the time at which a log line was written.
  const std::string now = platform::utc_now_iso();
  const std::optional<int64_t> local_id =
      config_id ? runtime_config_channel_id(*config_id) : std::nullopt;
  const std::optional<OrderedJson> channel = config_id ? channel_of(*config_id) : std::nullopt;
  std::string port;
  if (channel) {
    // The port is read from the source configuration with no default, unlike in `validation`. It
    // stays empty for a channel without one, for an id with no stored channel and for the general
    // history; the log is then shown unfiltered.
    port = platform::trim(
        member_as_text(platform::field(*channel, "source_config"), "port", AsText::scalar));
  }

  OrderedJson events = OrderedJson::array();
  const std::vector<std::string> lines =
      listeners_ ? listeners_->logs() : std::vector<std::string>{};
  for (size_t number = 0; number < lines.size(); ++number) {
    const std::string& line = lines[number];
    // The test for an empty port has to come first, because an empty number is not a filter and
    // `mentions_number` expects at least one digit.
    if (!port.empty() && !mentions_number(line, port)) continue;
    events.push_back(OrderedJson{{"id", "listener-log-" + std::to_string(number)},
                                 {"configurationId", config_id.value_or("")},
                                 {"channelId", local_id ? std::to_string(*local_id) : ""},
                                 {"type", "listener_log"},
                                 {"detail", line},
                                 {"createdAt", now}});
  }
  OrderedJson history = OrderedJson::object();
  history["generatedAt"] = now;
  // Both sizes must be read before `events` is moved into the answer below, as a moved-from array
  // no longer has a count to rely on.
  history["limit"] = events.size();
  history["count"] = events.size();
  history["configurationId"] = config_id.value_or("");
  history["events"] = std::move(events);
  history["warnings"] = OrderedJson::array(
      {config_id ? "Managed runtime configuration history is unavailable; local fallback has no "
                   "engine lifecycle history read model."
                 : "Managed runtime history is unavailable; local fallback has no engine lifecycle "
                   "history read model.",
       "History view is read-only; no runtime state was mutated."});
  return history;
}

}  // namespace tavrin::gateway
