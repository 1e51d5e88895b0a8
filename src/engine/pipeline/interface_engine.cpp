/*
 * Runs an HL7 message through the channels that take it and stores what became of each run.
 * process_message parses the text, chooses the candidate channels and, under a lease for each,
 * applies preprocessor, processing rules, filter and transformers before _run_channel dispatches
 * to the destinations and close_run writes the outcome. A ChannelContext carries text, parse and
 * maps through these steps and collects their changes. A channel that throws becomes an error
 * entry and an alert, and the next candidate still runs. Whoever needs a channel to be idle calls
 * ChannelRunLeases::close, which bars new runs before it waits for those under way.
 */
#include "engine/pipeline/interface_engine.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "engine/processing/processing_support.h"
#include "hl7/codec/validation.h"
#include "platform/group_commit.h"
#include "platform/json_values.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "platform/text.h"

namespace tavrin::engine {

namespace {

using platform::AsText;
using platform::ChannelRepository;
using platform::json_as_text;
using platform::json_member;
using platform::member_as_text;

// Row ids and configured ids arrive as numbers or as text, so 12 and " 12 " both give 12. A
// fraction, a boolean, null or text that parse_integer cannot read gives none, which callers treat
// as "no id" and not as a failure.
std::optional<int64_t> id_of(const OrderedJson& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string()) return platform::parse_integer(platform::trim(value.get<std::string>()));
  return std::nullopt;
}

// Steps may be a bare array or an object holding a "steps" array; any other shape, null included,
// counts as no steps. Callers use this to skip a whole stage, such as parsing the message again
// after a preprocessor.
bool has_steps(const OrderedJson& config) {
  if (config.is_array()) return !config.empty();
  if (config.is_object()) {
    const auto it = config.find("steps");
    return it != config.end() && it->is_array() && !it->empty();
  }
  return false;
}

OrderedJson optional_json(const std::optional<int64_t>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The run's status from the statuses of its destinations. Successes mixed with filtered
// destinations make a processed run: the message went where it was meant to go.
std::string run_status(const std::vector<std::string>& statuses, bool dropped) {
  using namespace dispatch_status;
  // A run without destination statuses must be settled first: all_of is true for an empty list, so
  // the checks below would call a dropped message processed.
  if (statuses.empty()) return std::string(dropped ? filtered : processed);
  auto all = [&](auto predicate) {
    return std::all_of(statuses.begin(), statuses.end(), predicate);
  };
  auto any = [&](auto predicate) {
    return std::any_of(statuses.begin(), statuses.end(), predicate);
  };
  if (all([](const std::string& s) { return is_success_status(s); })) return std::string(processed);
  if (all([](const std::string& s) { return s == filtered; })) return std::string(filtered);
  if (all([](const std::string& s) { return s == queued; })) return std::string(queued);
  const bool has_error = any([](const std::string& s) { return s == error; });
  // An error outweighs everything unless something was delivered or queued beside it. For example
  // {error, queued} gives "partial_error", while {error, filtered} gives error, because a filtered
  // destination delivered nothing.
  if (has_error) {
    const bool delivered =
        any([](const std::string& s) { return is_success_status(s) || s == queued; });
    return delivered ? "partial_error" : std::string(error);
  }
  // No error is left at this point, so one queued destination among successes or filtered ones
  // keeps the whole run queued: part of it has still to be delivered.
  if (any([](const std::string& s) { return s == queued; })) return std::string(queued);
  return std::string(processed);
}

// Compares the selected text with the destination's id, name and type and with the two ids its
// configuration may hold. A type can match several destinations, and all of them then stay
// selected. Only the candidate is trimmed here, so `selected` must come in trimmed; the comparison
// is exact and case-sensitive.
bool is_destination_match(const OrderedJson& destination, const std::string& selected) {
  const OrderedJson config = json_member(destination, "destination_config");
  for (const OrderedJson& candidate :
       {json_member(destination, "id"), json_member(destination, "name"),
        json_member(destination, "destination_type"), json_member(config, "id"),
        json_member(config, "destination_id")}) {
    if (candidate.is_null()) continue;
    if (platform::trim(json_as_text(candidate, AsText::any)) == selected) return true;
  }
  return false;
}

// The destinations in run order: by the text of `destination_set`, then `sequence_number`, then
// `id` (a destination without an id first).
std::vector<OrderedJson> sorted_destinations(const OrderedJson& channel) {
  std::vector<OrderedJson> destinations;
  const OrderedJson list = json_member(channel, "destinations");
  if (list.is_array()) {
    for (const auto& d : list) {
      // Entries that are not objects are left out here, so the dispatch loop can read members
      // without checking.
      if (d.is_object()) destinations.push_back(d);
    }
  }
  auto key = [](const OrderedJson& d) {
    const OrderedJson set = json_member(d, "destination_set");
    const OrderedJson sequence = json_member(d, "sequence_number");
    const std::optional<int64_t> id = id_of(json_member(d, "id"));
    // The set compares as text, so set "10" runs before set "2", while sequence and id compare as
    // numbers. A missing set sorts under "default" and a sequence that is missing or unreadable as
    // 0. The has_value flag comes before the id, which puts a destination without an id ahead of
    // one with the id 0.
    return std::make_tuple(set.is_null() ? std::string("default") : json_as_text(set, AsText::any),
                           id_of(sequence).value_or(0), id.has_value(), id.value_or(0));
  };
  // Stable, so destinations with equal keys keep their order in the channel's list.
  std::stable_sort(destinations.begin(), destinations.end(),
                   [&](const OrderedJson& a, const OrderedJson& b) { return key(a) < key(b); });
  return destinations;
}

int64_t utf8_bytes(const std::string& text) { return static_cast<int64_t>(text.size()); }

}  // namespace

// Reads back the two columns set_received_form writes. The byte order mark counts only beside a
// character set: without one, a stored 1 still gives false.
hl7::ReceivedForm stored_received_form(const OrderedJson& message) {
  hl7::ReceivedForm form;
  form.charset = member_as_text(message, "received_charset", AsText::string);
  const OrderedJson mark = json_member(message, "received_byte_order_mark");
  form.byte_order_mark =
      !form.charset.empty() && mark.is_number_integer() && mark.get<int64_t>() != 0;
  return form;
}

// Absence is stored as null in both columns, never as an empty text or 0, and stored_received_form
// reads null back as the default form.
void set_received_form(OrderedJson& message, const hl7::ReceivedForm& form) {
  message["received_charset"] =
      form.charset.empty() ? OrderedJson(nullptr) : OrderedJson(form.charset);
  message["received_byte_order_mark"] =
      form.byte_order_mark ? OrderedJson(1) : OrderedJson(nullptr);
}

OrderedJson ProcessMessageResult::to_json() const {
  // An error replaces the whole result: the runs are given as an empty list and there is no
  // "response_message" key, so a reader has to look for "error" first.
  if (error) return OrderedJson{{"runs", OrderedJson::array()}, {"error", *error}};
  return OrderedJson{{"runs", runs}, {"response_message", response_message}};
}

// Retry settings may stand on the destination itself or in its destination_config, and the
// destination wins. Null and empty text count as not given: retry_count "" on the destination with
// "3" in the configuration gives 3, but a 0 on the destination hides that 3.
DestinationRetryOptions DestinationRetryOptions::read(const OrderedJson& destination) {
  const OrderedJson config = json_member(destination, "destination_config");
  auto given = [&](std::string_view key) -> OrderedJson {
    for (const OrderedJson* source : {&destination, &config}) {
      const OrderedJson value = json_member(*source, key);
      if (!value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty())) {
        return value;
      }
    }
    return nullptr;
  };
  auto whole = [&](std::string_view key) -> int64_t {
    const OrderedJson value = given(key);
    // A fractional number is cut towards zero, so 2.9 gives 2. Text that is no integer gives 0,
    // the same as a setting that was never made.
    if (value.is_number()) return static_cast<int64_t>(value.get<double>());
    if (value.is_string()) {
      return platform::parse_integer(platform::trim(value.get<std::string>())).value_or(0);
    }
    return 0;
  };
  DestinationRetryOptions options;
  // Negative settings become 0, so the retry code never has to deal with a negative count or wait.
  options.retry_count = std::max<int64_t>(0, whole("retry_count"));
  options.retry_interval_ms = std::max<int64_t>(0, whole("retry_interval_ms"));
  const OrderedJson queue = given("queue_enabled");
  options.queue_enabled = queue.is_boolean()  ? queue.get<bool>()
                          : queue.is_number() ? queue.get<double>() != 0.0
                          : queue.is_string() ? !queue.get_ref<const std::string&>().empty()
                                              : false;
  return options;
}

InterfaceEngine::InterfaceEngine(std::shared_ptr<platform::EventBroadcaster> broadcaster,
                                 std::shared_ptr<ListenerManager> listener_manager,
                                 std::shared_ptr<AlertService> alert_service,
                                 std::shared_ptr<const hl7::ProfileSource> profiles)
    : broadcaster_(std::move(broadcaster)),
      listener_manager_(std::move(listener_manager)),
      alert_service_(std::move(alert_service)),
      profiles_(std::move(profiles)) {}

void InterfaceEngine::set_alert_service(std::shared_ptr<AlertService> service) {
  alert_service_ = std::move(service);
}
void InterfaceEngine::set_queue_manager(QueueHandOff hand_off) {
  dispatch_.set_queue_hand_off(std::move(hand_off));
}
// Steps and processing rules each hold their own copy of the message limit, so both are set here
// and stay equal. The processing engine is replaced by a new one built from its current limits,
// which keeps its other limits as they were.
void InterfaceEngine::set_max_message_bytes(size_t bytes) {
  steps_.set_max_message_bytes(bytes);
  ProcessingLimits limits = processing_engine_.limits();
  limits.message_bytes = bytes;
  processing_engine_ = ProcessingEngine(limits);
}

void InterfaceEngine::set_monitor_service(DestinationResultRecorder recorder) {
  dispatch_.set_recorder(std::move(recorder));
}

void InterfaceEngine::emit_alert(const AlertEvent& event) {
  if (!alert_service_) return;
  try {
    // The alert service reads back what it stored (the open count it publishes) through
    // connections of its own, so its writes wait for their commit even on a deferring road.
    platform::DeferredDurability::Pause durable_writes;
    alert_service_->emit(event);
  } catch (const std::exception&) {
    // An alert that cannot be stored never changes the outcome of the run it reports.
  }
}

// Decides by trigger whether a candidate runs. Naming a channel is enough for the reader and
// writer triggers, and a writer call is taken by any candidate. For the other triggers the
// channel's own trigger type must be "any" or fit the call, even when the caller named the
// channel.
bool InterfaceEngine::channel_takes(const OrderedJson& channel,
                                    const ProcessOptions& options) const {
  const std::string& trigger = options.trigger;
  if (options.channel_id &&
      (trigger == channel_trigger::channel_reader || trigger == channel_trigger::channel_writer)) {
    return true;
  }
  if (trigger == channel_trigger::channel_writer) return true;
  // The one candidate of a call that handed its channel over is that channel.
  const bool handed = options.channel_id && options.channel && options.channel_spec;
  // The spec handed over with the channel saves reading the row again for every received message;
  // all three options must be present before it is used.
  const std::string type = handed ? options.channel_spec->trigger_type
                                  : platform::ChannelSpec::read(channel).trigger_type;
  if (type == "any") return true;
  if (trigger == channel_trigger::manual) return type == "manual";
  return type == trigger;
}

// Builds the state one channel's run works on. The parse may be that of the preprocessed text,
// while `received_summary` describes the message as it came in; the summary and texts follow the
// first and the source map the second.
ChannelContext InterfaceEngine::build_context(const OrderedJson& channel,
                                              const hl7::ParsedMessage& parsed,
                                              const OrderedJson& received_summary,
                                              const Config& config, const ProcessOptions& options) {
  ChannelContext context;
  context.channel = channel;
  context.source = OrderedJson{{"source", options.source},
                               {"trigger", options.trigger},
                               {"message_id", optional_json(options.message_id)},
                               {"source_channel_id", optional_json(options.source_channel_id)}};
  context.summary = parsed.summary.to_json();
  context.parsed = std::make_shared<const hl7::ParsedMessage>(parsed);
  // After a preprocessor this is the preprocessed text, not the text the sender wrote, because the
  // parse handed in is that of the preprocessor's output.
  context.original_message = std::string(parsed.raw());
  context.current_message = context.original_message;
  context.received_form = options.received_form;
  OrderedJson source_map = context.source;
  // Summary fields are laid over the source fields, so on an equal key the message's value
  // replaces the one describing the call.
  for (auto it = received_summary.begin(); it != received_summary.end(); ++it) {
    source_map[it.key()] = it.value();
  }
  *context.maps.source = std::move(source_map);
  attach_engine_maps(config, context);
  return context;
}

// Attaches the maps that outlive a single run. The channel's map is found by its id, so runs of
// the same channel share it; a channel without a readable id gets an empty map of its own that
// ends with the context.
void InterfaceEngine::attach_engine_maps(const Config& config, ChannelContext& context) {
  if (const auto id = id_of(json_member(context.channel, "id"))) {
    context.maps.global_channel = channel_map(*id);
  } else {
    context.maps.global_channel = std::make_shared<OrderedJson>(OrderedJson::object());
  }
  context.maps.global = steps_.global_map();
  const OrderedJson& configured = config.has("INTERFACE_ENGINE_CONFIGURATION_MAP")
                                      ? config.get("INTERFACE_ENGINE_CONFIGURATION_MAP")
                                      : OrderedJson(nullptr);
  *context.maps.configuration = configured.is_object() ? configured : OrderedJson::object();
}

// Applies the channel's processing definition to the context, before the channel filter sees the
// message. Given `held`, it uses that definition and does not read the store. Only the mode
// "custom" does anything; otherwise the context stays untouched and its channel map gets no
// "processing" entry from here.
void InterfaceEngine::apply_processing(const Config& config, ChannelContext& context,
                                       const OrderedJson* held) {
  const auto channel_id = id_of(json_member(context.channel, "id"));
  if (!channel_id) return;
  std::optional<OrderedJson> read;
  if (!held) read = platform::ProcessingDefinitionRepository(config).get_for_channel(*channel_id);
  const OrderedJson& definition = held ? *held : *read;
  if (member_as_text(definition, "mode", AsText::any) != "custom") return;

  const ProcessingResult result = processing_engine_.process(context.current_message, definition);
  const std::string after = member_as_text(result, "after", AsText::any);
  // An empty result text leaves the current message standing, so rules cannot blank the message.
  if (!after.empty()) context.current_message = after;

  auto list_or_empty = [&](std::string_view key) {
    const OrderedJson value = json_member(result, key);
    return value.is_array() ? value : OrderedJson::array();
  };
  OrderedJson actions = json_member(result, "actions");
  if (!actions.is_object()) actions = OrderedJson::object();
  OrderedJson processing{{"mode", json_member(result, "mode")},
                         {"matchedRules", list_or_empty("matchedRules")},
                         {"evaluatedRules", list_or_empty("evaluatedRules")},
                         {"appliedTransformations", list_or_empty("appliedTransformations")},
                         {"actions", actions},
                         {"warnings", list_or_empty("warnings")},
                         {"errors", list_or_empty("errors")}};

  try {
    // The rules may have changed the text, so parse and summary are renewed for the filter and
    // transformers that follow. If the new text does not parse, the run goes on with the changed
    // text and the earlier parse and summary, and the failure is noted among the processing
    // errors.
    const hl7::ParsedMessage reparsed =
        hl7::parse_and_validate(context.current_message, std::nullopt, profiles_.get());
    context.parsed = std::make_shared<const hl7::ParsedMessage>(reparsed);
    context.summary = reparsed.summary.to_json();
  } catch (const std::exception& e) {
    processing["errors"].push_back(OrderedJson{{"message", e.what()}});
  }
  (*context.maps.channel)["processing"] = std::move(processing);

  // Only a boolean true rejects; a text "true" or a 1 does not. The dropped mark keeps
  // _run_channel from dispatching and, with no destination statuses, makes the run filtered, while
  // the AR set here becomes its response.
  if (json_member(actions, "rejected") == OrderedJson(true)) {
    context.dropped = true;
    const std::string& base =
        context.original_message.empty() ? context.current_message : context.original_message;
    context.response_message = hl7::build_ack(base, "AR", "Rejected by processing rule");
  }
}

ChannelRunLeases::Lease::~Lease() {
  // A lease without an owner has nothing to give back. Otherwise the count goes down, and at 0 the
  // entry is erased, not left at 0, because close waits for the entry to be gone.
  if (!leases_) return;
  platform::MutexLock lock(leases_->mutex_);
  const auto found = leases_->held_.find(channel_id_);
  if (found != leases_->held_.end() && --found->second == 0) {
    leases_->held_.erase(found);
    leases_->released_.notify_all();
  }
}

// Gives none once the channel is closed. The closed check and the count happen under one lock, so
// no run can slip in between close's mark and its look at the runs held.
std::optional<ChannelRunLeases::Lease> ChannelRunLeases::take(int64_t channel_id) {
  platform::MutexLock lock(mutex_);
  if (closed_.contains(channel_id)) return std::nullopt;
  ++held_[channel_id];
  return std::optional<Lease>(std::in_place, this, channel_id);
}

// Bars new leases first, then waits for the held ones to end; the wait gives up the mutex, so
// leases can be returned meanwhile. True means no run is left, and at once when none was held.
// False means the time ran out with a run still going; the channel stays closed either way until
// reopen.
bool ChannelRunLeases::close(int64_t channel_id, std::chrono::duration<double> wait) {
  platform::MutexLock lock(mutex_);
  closed_.insert(channel_id);
  return released_.wait_for(lock.native(), wait,
                            [&]() REQUIRES(mutex_) { return !held_.contains(channel_id); });
}

void ChannelRunLeases::reopen(int64_t channel_id) {
  platform::MutexLock lock(mutex_);
  closed_.erase(channel_id);
}

// Ends a run in one of three ways: a row already in the store is updated, an unwritten one is
// inserted whole, or it is added to `held` for the caller to write. Only the held way gives no id.
// With `maps` null the outcome is stored as given, which the failure path uses since it fills in
// the maps itself.
std::optional<int64_t> InterfaceEngine::close_run(const ChannelRepository& channels, OpenRun& run,
                                                  OrderedJson outcome, std::vector<HeldRun>* held,
                                                  const ChannelContext* maps) {
  std::optional<int64_t> id;
  if (run.id) {
    id = *run.id;
    if (maps) outcome["maps_json"] = maps_snapshot(*maps, false);
    channels.update_run(*id, outcome);
  } else {
    OrderedJson row = std::move(*run.unwritten);
    // The outcome is laid over the opening fields, so the "running" status set at the start never
    // reaches the store for a run written once.
    for (auto it = outcome.begin(); it != outcome.end(); ++it)
      row[it.key()] = std::move(it.value());
    if (held) {
      // The run's row is built once, its texts moved into the insert and its maps written
      // straight to text.
      std::optional<std::string> maps_text;
      if (maps) maps_text = steps_.run_maps_text(*maps);
      held->push_back(HeldRun{ChannelRepository::pending_run(std::move(row), std::move(maps_text)),
                              std::nullopt});
    } else {
      if (maps) row["maps_json"] = maps_snapshot(*maps, false);
      id = channels.create_run(row);
    }
  }
  // Marks the run closed, so a failure later in _run_channel does not make process_message's catch
  // block close it a second time.
  run = OpenRun{};
  return id;
}

// Takes a context that has passed filter and transformers through dispatch, response steps and the
// closing of its row, and gives the run's summary. `open_run` belongs to the caller: it is filled
// as soon as there is something to close, so that an exception from here can still end the run as
// an error.
OrderedJson InterfaceEngine::_run_channel(const Config& config, ChannelContext& context,
                                          const ProcessOptions& options, OpenRun& open_run) {
  const ChannelRepository channels(config);
  const OrderedJson& channel = context.channel;
  const OrderedJson channel_id = json_member(channel, "id");
  const std::string channel_name = member_as_text(channel, "name", AsText::any);

  OrderedJson run_payload{{"channel_id", channel_id},
                          {"message_id", optional_json(options.message_id)},
                          {"status", "running"},
                          {"source", options.source},
                          {"message_type", json_member(context.summary, "message_type")}};
  // Destination runs refer to the run's row, so it exists before they are dispatched.
  std::optional<int64_t> run_id;
  if (options.dispatch_destinations) {
    run_payload["transformed_message"] = context.current_message;
    run_payload["metadata_json"] = context.metadata;
    run_payload["maps_json"] = maps_snapshot(context, false);
    run_id = channels.create_run(run_payload);
    open_run.id = run_id;
  } else {
    // Written once, when the run ends, with the texts and maps of its outcome.
    open_run.unwritten = std::move(run_payload);
  }

  // Starts with what the context already holds, such as the AR of a rejected message. A response
  // already there keeps the destinations' responses from replacing it.
  std::string response = context.response_message;
  OrderedJson summaries = OrderedJson::array();
  std::vector<std::string> statuses;

  std::vector<OrderedJson> destinations;
  if (options.dispatch_destinations && !context.dropped) {
    destinations = sorted_destinations(channel);
    // Indexing adds a null "processing" entry when no custom definition ran, so the object check
    // below is what keeps the selection empty and all destinations in place.
    OrderedJson& processing = (*context.maps.channel)["processing"];
    const std::string selected =
        processing.is_object() ? platform::trim(member_as_text(json_member(processing, "actions"),
                                                               "selectedDestination", AsText::any))
                               : std::string();
    if (!selected.empty()) {
      // A selection that matches nothing leaves no destination at all instead of falling back to
      // the full list. The run then ends as processed, since it has no statuses, and the warning
      // in its maps tells why nothing was sent.
      std::erase_if(destinations,
                    [&](const OrderedJson& d) { return !is_destination_match(d, selected); });
      if (destinations.empty()) {
        if (!processing["warnings"].is_array()) processing["warnings"] = OrderedJson::array();
        processing["warnings"].push_back(
            OrderedJson{{"action", "route_to_destination"},
                        {"message", "Selected destination '" + selected + "' was not found."}});
      }
    }
  }

  for (const OrderedJson& destination : destinations) {
    // A disabled destination leaves no trace: no destination run, no summary and no say in the
    // run's status. A destination without the flag counts as enabled.
    if (!platform::json_flag(json_member(destination, "enabled"), true)) continue;
    const OrderedJson destination_id = json_member(destination, "id");
    const std::string destination_type =
        member_as_text(destination, "destination_type", AsText::any);
    std::string destination_name = member_as_text(destination, "name", AsText::any);
    if (destination_name.empty()) destination_name = destination_type;
    const bool continue_on_error =
        platform::json_flag(json_member(destination, "continue_on_error"), false);
    // run_id is set whenever this loop has anything to do, because destinations are only gathered
    // when dispatch_destinations is on, the same condition under which the row was created above.
    OrderedJson record{{"channel_run_id", *run_id},
                       {"destination_id", destination_id},
                       {"destination_name", destination_name},
                       {"destination_type", destination_type}};
    auto summary_of = [&](std::string_view status, const std::string& code,
                          const std::optional<std::string>& error) {
      return OrderedJson{{"id", nullptr},
                         {"destination_id", destination_id},
                         {"destination_name", destination_name},
                         {"status", status},
                         {"response_code", code},
                         {"error", error ? OrderedJson(*error) : OrderedJson(nullptr)}};
    };

    // The filter looks at the channel's context, before this destination's transformers. Unlike a
    // disabled destination, a filtered one is stored and counts in the status: {filtered} alone
    // makes the run filtered.
    if (!steps_.matches_filter(json_member(destination, "filter_config"), context, destination)) {
      record["status"] = dispatch_status::filtered;
      record["request_message"] = context.current_message;
      record["response_message"] = "";
      record["response_code"] = "";
      record["error"] = nullptr;
      OrderedJson summary = summary_of(dispatch_status::filtered, "", std::nullopt);
      summary["id"] = channels.create_destination_run(record);
      summaries.push_back(std::move(summary));
      statuses.emplace_back(dispatch_status::filtered);
      continue;
    }

    try {
      // Each destination transforms its own context, so the next one starts again from the
      // channel's current message and not from this one's output.
      ChannelContext copy = context.for_destination();
      steps_.apply_transformers(json_member(destination, "transformer_config"), copy, destination,
                                false);
      const auto started = std::chrono::steady_clock::now();
      DispatchResult result =
          dispatch_.dispatch_with_retry(config, channel, destination, copy, options.dial_timeout);
      // When the dispatch gives no time of its own, the time of the whole call is used, with all
      // its attempts and the waits between them.
      if (!result.latency_ms) {
        result.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
      }
      // The response goes into the context before the response transformers run, and is read back
      // from there, so what is stored and answered is the transformed response.
      copy.response_message = result.response_message;
      steps_.apply_transformers(json_member(destination, "response_transformer_config"), copy,
                                destination, true);
      const std::string status =
          result.status.empty() ? std::string(dispatch_status::processed) : result.status;
      const int64_t attempts = result.attempts.value_or(1);
      record["status"] = status;
      record["request_message"] = copy.current_message;
      record["response_message"] = copy.response_message;
      record["response_code"] = result.response_code;
      record["error"] = result.error ? OrderedJson(*result.error) : OrderedJson(nullptr);
      record["attempts"] = attempts;
      record["latency_ms"] = *result.latency_ms;
      record["bytes_sent"] = utf8_bytes(copy.current_message);
      record["bytes_received"] = utf8_bytes(copy.response_message);
      const int64_t destination_run_id = channels.create_destination_run(record);
      dispatch_.record_dispatch(channel, destination, result, copy.current_message,
                                copy.response_message);
      OrderedJson summary = summary_of(status, result.response_code, result.error);
      summary["id"] = destination_run_id;
      summary["attempts"] = attempts;
      summary["latency_ms"] = *result.latency_ms;
      summaries.push_back(std::move(summary));
      statuses.push_back(status);
      // The first response that is not empty becomes the run's response. If the first destination
      // answers nothing, the second "A" and the third "B", the run answers "A".
      if (response.empty() && !copy.response_message.empty()) response = copy.response_message;
      // An error stops the run unless the destination says to continue; those after it get no
      // destination run and no status. Queued is no error and never stops the loop.
      if (status == dispatch_status::error && !continue_on_error) break;
    } catch (const std::exception& e) {
      // Reached when a transformer, the dispatch or a write throws. The destination's own context
      // is gone by now, so the channel's message is stored as the request, with one attempt and no
      // latency.
      const std::string error = e.what();
      record["status"] = dispatch_status::error;
      record["request_message"] = context.current_message;
      record["response_message"] = "";
      record["response_code"] = "";
      record["error"] = error;
      record["attempts"] = 1;
      record["latency_ms"] = 0;
      record["bytes_sent"] = utf8_bytes(context.current_message);
      record["bytes_received"] = 0;
      const int64_t destination_run_id = channels.create_destination_run(record);
      DispatchResult failed{std::string(dispatch_status::error), "", "", error, 1, 0};
      dispatch_.record_dispatch(channel, destination, failed, context.current_message, "");
      OrderedJson summary = summary_of(dispatch_status::error, "", error);
      summary["id"] = destination_run_id;
      summary["attempts"] = 1;
      summary["latency_ms"] = 0;
      summaries.push_back(std::move(summary));
      statuses.emplace_back(dispatch_status::error);
      if (!continue_on_error) break;
    }
  }

  // The channel's response transformers work on the chosen response and may replace it, but not
  // empty it: an empty result keeps the earlier response. They run without regard to dispatch, so
  // a rejected message passes through them too.
  if (has_steps(json_member(channel, "response_transformer_config"))) {
    if (!response.empty()) context.response_message = response;
    steps_.apply_transformers(json_member(channel, "response_transformer_config"), context,
                              OrderedJson::object(), true);
    if (!context.response_message.empty()) response = context.response_message;
  }
  // Runs last, so it sees the response as the response transformers left it, and what it does to
  // the current message is still part of the row closed below.
  if (has_steps(json_member(channel, "postprocessor_config"))) {
    if (!response.empty()) context.response_message = response;
    steps_.apply_transformers(json_member(channel, "postprocessor_config"), context,
                              OrderedJson::object(), false);
    if (!context.response_message.empty()) response = context.response_message;
  }

  // A run that dispatched nothing has no statuses and so ends as processed, or as filtered when
  // the message was dropped; it cannot fail here.
  const std::string status = run_status(statuses, context.dropped);
  const bool failed = status == dispatch_status::error || status == "partial_error";
  const std::optional<std::string> run_error =
      failed ? std::optional<std::string>("One or more destinations failed.") : std::nullopt;
  run_id =
      close_run(channels, open_run,
                OrderedJson{{"status", status},
                            {"transformed_message", context.current_message},
                            {"response_message", response},
                            {"metadata_json", context.metadata},
                            {"error", run_error ? OrderedJson(*run_error) : OrderedJson(nullptr)},
                            {"completed_at", platform::utc_now_iso()}},
                options.held_runs, &context);

  // Only dispatched destinations can bring a failure here, and such a run had its row from the
  // start, so the alert carries a real run id. {error, processed} gives "partial_error" and a
  // warning; {error} alone gives an error alert.
  if (failed) {
    AlertEvent event;
    event.event_type = alert_event_type::channel_error;
    event.title = "Channel " + channel_name + " failed";
    event.message = *run_error;
    event.severity =
        status == dispatch_status::error ? alert_severity::error : alert_severity::warning;
    event.channel_id = id_of(channel_id);
    event.details = OrderedJson{{"run_id", optional_json(run_id)}, {"destinations", summaries}};
    emit_alert(event);
  }

  // A held run has no id until its caller writes it.
  const OrderedJson id = optional_json(run_id);
  return OrderedJson{{"id", id},
                     {"channel_id", channel_id},
                     {"channel_name", channel_name},
                     {"status", status},
                     {"response_message", response},
                     {"destinations", summaries},
                     {"metadata", context.metadata},
                     {"transformed_message", context.current_message}};
}

// Runs the message through every candidate in turn and gives one entry per run. Text that cannot
// be parsed gives an error and no runs; a caller that passes `parsed` skips that step. The
// response message is filled for the listener trigger only.
ProcessMessageResult InterfaceEngine::process_message(const Config& config,
                                                      std::string_view message,
                                                      const ProcessOptions& options) {
  ProcessMessageResult result;
  std::optional<hl7::ParsedMessage> own_parse;
  if (!options.parsed) {
    try {
      own_parse.emplace(hl7::parse_and_validate(message, std::nullopt, profiles_.get()));
    } catch (const std::exception& e) {
      result.error = std::string("Failed to parse message: ") + e.what();
      return result;
    }
  }
  const hl7::ParsedMessage* parsed = options.parsed ? options.parsed : &*own_parse;
  const bool listener = options.trigger == channel_trigger::listener;
  const ChannelRepository channels(config);

  std::vector<OrderedJson> candidates;
  // A handed channel is used only together with its id and saves reading the store. With an id
  // alone the row is read, and an id that is not found leaves no candidates.
  if (options.channel_id && options.channel) {
    candidates.push_back(*options.channel);
  } else if (options.channel_id) {
    if (auto channel = channels.get(*options.channel_id)) candidates.push_back(std::move(*channel));
  } else {
    // Messages arriving through a listener or reader go only to deployed channels, while other
    // triggers also reach enabled channels that are not deployed.
    const bool deployed_only = listener || options.trigger == channel_trigger::channel_reader;
    candidates = channels.list(true, deployed_only);
  }

  const OrderedJson received_summary = parsed->summary.to_json();
  std::optional<std::string> acknowledgement;
  for (const OrderedJson& channel : candidates) {
    if (!channel_takes(channel, options)) continue;
    const OrderedJson channel_id = json_member(channel, "id");
    const std::string channel_name = member_as_text(channel, "name", AsText::any);
    // A channel being deleted takes no new run; one under way keeps its lease until its rows
    // are written (by the caller, for held runs).
    const std::optional<int64_t> leased_id = id_of(channel_id);
    std::optional<ChannelRunLeases::Lease> lease =
        leased_id ? run_leases_.take(*leased_id) : std::nullopt;
    // A channel closed for deletion is passed over silently: no run entry, no alert. A channel
    // without a readable id takes no lease and runs all the same.
    if (leased_id && !lease) continue;
    // Declared after `lease` and therefore destroyed before it: on every way out of the iteration,
    // continue and exception included, the lease moves to the caller's list before its own
    // destructor could give it back. Without held runs there is no list, and the lease ends with
    // the iteration.
    struct LeaseKeeper {
      std::optional<ChannelRunLeases::Lease>& lease;
      std::vector<ChannelRunLeases::Lease>* keep;
      ~LeaseKeeper() {
        if (keep && lease) keep->push_back(std::move(*lease));
      }
    } keeper{lease, options.held_runs ? options.held_leases : nullptr};
    // Both stand outside the try block so that the catch can still close the row and store the
    // texts and maps the run had reached.
    OpenRun open_run;
    std::optional<ChannelContext> context;
    try {
      // The received parse serves every channel without a preprocessor as it is.
      std::optional<hl7::ParsedMessage> preprocessed;
      const OrderedJson preprocessor = json_member(channel, "preprocessor_config");
      if (has_steps(preprocessor)) {
        // The preprocessor gets a context of its own. The channel's real context is then built
        // afresh from the parse of the resulting text, so parse, summary and original message
        // agree with each other.
        ChannelContext pre = build_context(channel, *parsed, received_summary, config, options);
        steps_.apply_transformers(preprocessor, pre);
        const std::string& text =
            !pre.current_message.empty() ? pre.current_message : pre.original_message;
        // A preprocessor result that does not parse throws here, before any row is opened: the
        // channel gets an error entry and an alert but no stored run.
        preprocessed.emplace(hl7::parse_and_validate(text, std::nullopt, profiles_.get()));
      }
      const hl7::ParsedMessage& channel_parse = preprocessed ? *preprocessed : *parsed;
      context.emplace(build_context(channel, channel_parse, received_summary, config, options));
      // A definition handed over belongs to the handed channel, the only candidate then.
      apply_processing(config, *context, options.channel ? options.processing_definition : nullptr);
      // Read before the filter and the transformers, so it stands for a rejection by a processing
      // rule and nothing else.
      const bool rejected = context->dropped;
      if (!steps_.matches_filter(json_member(channel, "filter_config"), *context)) {
        // A rejection by a processing rule is still the sender's answer when the filter then
        // refuses the message: accepting it would tell the sender it was taken.
        if (listener && rejected && !acknowledgement) acknowledgement = context->response_message;
        // A message the channel filter refuses leaves no run at all, whereas one rejected by a
        // rule but let through by the filter gets a run with the status filtered.
        continue;
      }
      steps_.apply_transformers(json_member(channel, "transformer_config"), *context);
      extract_metadata(json_member(channel, "metadata_config"), *context);
      // The caller's list may already hold runs, and a run whose row exists is updated instead of
      // held. Comparing the sizes shows whether this call added one; only then is it linked to its
      // entry in result.runs, for instance index 0 for the first run.
      const size_t held_before = options.held_runs ? options.held_runs->size() : 0;
      OrderedJson run = _run_channel(config, *context, options, open_run);
      // The first response that carries an acknowledgement code answers the sender, in candidate
      // order. A response without a code is passed over, so a later channel's AE can still be the
      // answer.
      if (listener && !acknowledgement) {
        const std::string response = member_as_text(run, "response_message", AsText::any);
        if (!response.empty() && !hl7::parse_ack_code(response).empty()) acknowledgement = response;
      }
      result.runs.push_back(std::move(run));
      if (options.held_runs && options.held_runs->size() > held_before) {
        options.held_runs->back().result = result.runs.size() - 1;
      }
    } catch (const std::exception& e) {
      const std::string error = e.what();
      result.runs.push_back(OrderedJson{{"channel_id", channel_id},
                                        {"channel_name", channel_name},
                                        {"status", "error"},
                                        {"error", error}});
      AlertEvent event;
      event.event_type = alert_event_type::channel_processing_error;
      event.title = "Channel processing error";
      event.message = error;
      event.severity = alert_severity::error;
      event.channel_id = id_of(channel_id);
      emit_alert(event);
      // Open only if _run_channel failed before closing its run; without this the row would stay
      // "running". A context that was never built leaves its fields out of the closing.
      if (open_run.open()) {
        try {
          OrderedJson closing{{"status", "error"}};
          if (context) {
            closing["transformed_message"] = context->current_message;
            closing["response_message"] = context->response_message;
            closing["metadata_json"] = context->metadata;
            closing["maps_json"] = maps_snapshot(*context, false);
          }
          closing["error"] = error;
          closing["completed_at"] = platform::utc_now_iso();
          // When runs are held this adds one without a link to result.runs, whose entry for the
          // failure was pushed above without an id. A failure while closing is ignored, since that
          // entry and the alert already report the first one.
          close_run(channels, open_run, closing, options.held_runs);
        } catch (const std::exception&) {
        }
      }
    }
  }

  // The sender gets an answer even when no channel gave one: an error acknowledgement if some run
  // ended in "error", else the default one. "partial_error" does not count as an error here, and
  // neither does a message that every channel filtered out, which leaves no runs.
  if (listener) {
    if (acknowledgement) {
      result.response_message = *acknowledgement;
    } else {
      const bool any_error =
          std::any_of(result.runs.begin(), result.runs.end(), [](const OrderedJson& run) {
            return json_member(run, "status") == OrderedJson("error");
          });
      result.response_message = any_error ? hl7::build_ack(parsed->raw(), ACK_PROCESSING_ERROR,
                                                           "Channel processing error")
                                          : hl7::build_ack(parsed->raw());
    }
  }
  // Held runs have no ids before their caller writes them; the caller publishes them then.
  if (!options.held_runs) publish_runs(result.runs);
  return result;
}

// Sends all runs of a call as one event; with no runs or no broadcaster nothing goes out.
// process_message calls it unless runs are held, in which case the caller does so once the ids are
// known.
void InterfaceEngine::publish_runs(const OrderedJson& runs) {
  if (runs.empty() || !broadcaster_) return;
  broadcaster_->publish(
      OrderedJson{{"type", platform::broadcast_event_type::channel_runs}, {"runs", runs}});
}

}  // namespace tavrin::engine
