// The inbound road of the MLLP listeners, the deployment of channels' listeners, and the
// forwarding of received messages to other channels.
#include <algorithm>

#include "editor/connection_settings.h"
#include "engine/mllp/mllp.h"
#include "engine/pipeline/interface_engine.h"
#include "engine/processing/processing_support.h"
#include "hl7/codec/charset.h"
#include "hl7/codec/validation.h"
#include "platform/group_commit.h"
#include "platform/json_values.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "platform/repositories/message_repository.h"
#include "platform/text.h"

namespace tavrin::engine {

namespace {

using platform::AsText;
using platform::ChannelRepository;
using platform::ChannelSpec;
using platform::json_as_text;
using platform::json_member;
using platform::member_as_text;
using platform::MessageRepository;

static_assert(DEFAULT_FORWARD_CAP == platform::kDefaultForwardCap &&
              MAX_FORWARD_CAP == platform::kMaxForwardCap);

// The whole number of a setting: integers, integral fractions and texts of digits.
std::optional<int64_t> integer_of(const OrderedJson& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (value.is_string()) return platform::parse_integer(platform::trim(value.get<std::string>()));
  return std::nullopt;
}

std::string host_or_loopback(std::string host) {
  host = platform::trim(host);
  return host.empty() ? std::string("127.0.0.1") : host;
}

// A received message's row: the summary columns, the normalised text, the form it was received
// in and the given columns.
OrderedJson message_row(const hl7::ParsedMessage& parsed, std::string_view direction,
                        const std::string& connection_id, const std::string& source,
                        const hl7::ReceivedForm& form) {
  OrderedJson row = static_cast<const hl7::MessageMetadata&>(parsed.summary).to_json();
  row["message_raw"] = std::string(parsed.raw());
  row["direction"] = direction;
  row["connection_id"] = connection_id;
  row["source"] = source;
  set_received_form(row, form);
  return row;
}

}  // namespace

OrderedJson ForwardOutcome::to_json() const {
  return OrderedJson{{"mode", mode},
                     {"ok", ok},
                     {"ack_code", ack_code ? OrderedJson(*ack_code) : OrderedJson(nullptr)},
                     {"detail", detail}};
}

ListenerEndpoint listener_endpoint(const Config& config, const OrderedJson& channel) {
  return listener_endpoint(config, ChannelSpec::read(channel));
}

ListenerEndpoint listener_endpoint(const Config& config, const ChannelSpec& channel) {
  ListenerEndpoint endpoint;
  endpoint.host = channel.host_given ? channel.host : config.text("LISTENER_HOST");
  if (endpoint.host.empty()) endpoint.host = "127.0.0.1";
  endpoint.port =
      channel.port_given ? channel.port : integer_of(config.get("DEFAULT_LISTENER_PORT"));
  return endpoint;
}

// ---- The inbound handler ------------------------------------------------------------------------

void connect_inbound(const std::shared_ptr<InterfaceEngine>& engine,
                     std::shared_ptr<const Config> config) {
  const std::shared_ptr<ListenerManager> manager = engine->listener_manager();
  if (!manager) return;
  std::weak_ptr<InterfaceEngine> weak_engine = engine;
  manager->set_inbound_handler(
      [weak_engine, config = std::move(config)](
          const hl7::ReceivedText& message, const PeerAddress& peer, int port,
          std::optional<int64_t> channel_id) -> std::optional<std::string> {
        const auto held = weak_engine.lock();
        if (!held) return std::nullopt;
        return held->handle_inbound(*config, message, peer, port, channel_id);
      });
}

std::shared_ptr<const std::vector<InboundRoad::ListenerChannel>>
InboundRoad::deployed_listener_channels(const Config& config) {
  const std::string& path = config.text("DATABASE_PATH");
  std::shared_ptr<const std::vector<ListenerChannel>> deployed;
  // Every received message asks; the deployed channels change only through the channel store,
  // which moves its generation when they do.
  const uint64_t generation = platform::channel_store_generation();
  {
    platform::MutexLock lock(listener_cache_mutex_);
    if (listener_channels_.channels && listener_channels_.generation == generation &&
        listener_channels_.database_path == path) {
      deployed = listener_channels_.channels;
    }
  }
  if (!deployed) {
    auto read = std::make_shared<std::vector<ListenerChannel>>();
    const platform::ProcessingDefinitionRepository definitions(config);
    for (OrderedJson& channel : ChannelRepository(config).list(false, true)) {
      ChannelSpec spec = ChannelSpec::read(channel);
      if (spec.source_type != "listener") continue;
      OrderedJson definition = spec.id ? definitions.get_for_channel(*spec.id) : OrderedJson();
      read->push_back(ListenerChannel{std::move(channel), std::move(spec), std::move(definition)});
    }
    deployed = read;
    platform::MutexLock lock(listener_cache_mutex_);
    listener_channels_ = ListenerChannels{path, generation, deployed};
  }
  return deployed;
}

const InboundRoad::ListenerChannel* InboundRoad::listener_channel_for_port(
    const Config& config, int port, std::optional<int64_t> channel_id,
    std::shared_ptr<const std::vector<ListenerChannel>>& deployed) {
  deployed = deployed_listener_channels(config);
  if (channel_id) {
    for (const ListenerChannel& channel : *deployed) {
      if (channel.spec.id == channel_id) return &channel;
    }
    return nullptr;
  }
  const int64_t default_port = config.integer("DEFAULT_LISTENER_PORT");
  for (const ListenerChannel& channel : *deployed) {
    const std::optional<int64_t> channel_port =
        channel.spec.port_given ? channel.spec.port : default_port;
    if (channel_port && *channel_port == port) return &channel;
  }
  return nullptr;
}

std::string InboundRoad::handle_inbound(const Config& config, const hl7::ReceivedText& received,
                                        const PeerAddress& peer, int listener_port,
                                        std::optional<int64_t> listener_channel_id) {
  const std::string& message = received.text;
  // What this exchange forwards, now or from the store, keeps the form the sender's bytes came in.
  const hl7::ReceivedForm form = received.form();
  const hl7::ParsedMessage parsed = hl7::parse_and_validate(message, std::nullopt, profiles_);
  const std::string normalized(parsed.raw());
  std::shared_ptr<const std::vector<ListenerChannel>> deployed;
  const ListenerChannel* const channel =
      listener_channel_for_port(config, listener_port, listener_channel_id, deployed);
  const std::string connection_id =
      channel ? channel->spec.id_text : "listener-" + std::to_string(listener_port);
  const std::string source = "TCP:" + peer.ip + ":" + std::to_string(peer.port);
  // The channel's lease keeps a delete of it waiting until this exchange's rows are written;
  // held to the end (declared before the exchange: released after it).
  std::optional<ChannelRunLeases::Lease> channel_lease =
      channel && channel->spec.id ? run_leases_.take(*channel->spec.id) : std::nullopt;
  if ((listener_channel_id && !channel) || (channel && channel->spec.id && !channel_lease)) {
    // The listener of a channel runs that channel or nothing, and a channel being deleted takes
    // nothing: a message that would otherwise be taken without a run (or by other channels) is
    // refused, and the sender sends it again.
    const int64_t refusing = listener_channel_id ? *listener_channel_id : *channel->spec.id;
    const std::string reason = "Channel " + std::to_string(refusing) + " is not deployed.";
    if (listener_manager_) {
      listener_manager_->append_log("Refused message on " + std::to_string(listener_port) +
                                    " from " + source + " \u2014 " + reason + " (MSA|AE)");
    }
    return hl7::build_ack(normalized, std::string(ACK_PROCESSING_ERROR),
                          sanitize_ack_text(reason, hl7::field_separator_of(normalized)));
  }
  // The leases of the runs whose rows are written with the message, held until they are durable.
  std::vector<ChannelRunLeases::Lease> leases;
  // One durable round for the whole exchange. The database gives every row its id as the row is
  // inserted, so ids follow the order of the inserts whichever road writes them: the received
  // message's row goes in before its processing, which hands its id to the runs and to the
  // channel's maps, and joins the open batch without waiting for its commit. The runs' rows and
  // the acknowledgement code are handed to the writer once the reply is known, and the reply is
  // built only after one wait for that work; the events published meanwhile go out after that
  // wait. A lost batch makes the wait throw, and the listener answers with an error instead of an
  // acceptance.
  std::optional<platform::DeferredDurability> exchange;
  exchange.emplace();
  platform::GroupCommit& group = config.database().group();
  // What the writer gives the exchange's handed rows, read once the wait saw them written.
  struct Written {
    int64_t message_id = 0;
    std::vector<int64_t> run_ids;
  };
  const auto written = std::make_shared<Written>();
  auto store_runs = [&](int64_t message_id, const std::string& code, std::vector<HeldRun> runs) {
    std::optional<platform::PendingWrite> ack;
    if (!code.empty()) ack = MessageRepository::pending_ack_code(message_id, code);
    group.run_later(
        [ack = std::move(ack), runs = std::move(runs), written](platform::Connection& conn) {
          if (ack) ack->write(conn);
          for (const HeldRun& run : runs) written->run_ids.push_back(run.insert.write(conn));
        });
  };

  // Structural faults reject on any listener; error findings only where the channel is strict.
  const std::vector<hl7::ValidationIssue> no_findings;
  const auto& findings = parsed.validation ? *parsed.validation : no_findings;
  const hl7::ValidationIssue* rejection = nullptr;
  bool structural = false;
  for (const auto& finding : findings) {
    if (finding.code == hl7::validation_code::MISSING_MSH ||
        finding.code == hl7::validation_code::EMPTY) {
      rejection = &finding;
      structural = true;
      break;
    }
  }
  // A message whose type or control id is missing cannot be told apart or answered for what it
  // is: it is refused on any listener, as a text without MSH is.
  hl7::ValidationIssue unidentified;
  if (!rejection) {
    std::string missing;
    if (parsed.summary.message_type.empty()) missing = "The message type (MSH-9) is missing.";
    if (parsed.summary.control_id.empty()) {
      if (!missing.empty()) missing += ' ';
      missing += "The message control id (MSH-10) is missing.";
    }
    if (!missing.empty()) {
      unidentified.severity = "error";
      unidentified.message = std::move(missing);
      rejection = &unidentified;
      structural = true;
    }
  }
  if (!rejection && channel && channel->spec.strict_validation) {
    for (const auto& finding : findings) {
      if (finding.severity == "error") {
        rejection = &finding;
        break;
      }
    }
  }

  // Bytes that cannot be read in the character set the message names are refused on any
  // listener, before anything else, and kept exactly as they came.
  hl7::ValidationIssue unreadable;
  if (received.refused()) {
    unreadable.severity = "error";
    unreadable.message = received.refusal;
    rejection = &unreadable;
    structural = true;
  }

  auto publish_saved = [&](int64_t message_id) {
    if (!broadcaster_) return;
    broadcaster_->publish(OrderedJson{{"type", platform::broadcast_event_type::message_saved},
                                      {"message_id", message_id},
                                      {"direction", "IN"},
                                      {"message_type", parsed.summary.message_type},
                                      {"source", source}});
  };

  if (rejection) {
    const std::string reason =
        rejection->message.empty() ? "Message failed validation." : rejection->message;
    const std::string kind = structural ? "malformed" : "strict-rejected invalid";
    // The reason is cleaned like every acknowledgement text, so a finding that quotes message
    // content can never add a field or a segment to the reply.
    const std::string reply = hl7::build_ack(
        normalized, "AR", sanitize_ack_text(reason, hl7::field_separator_of(normalized)));
    std::string code = hl7::parse_ack_code(reply);
    if (code.empty()) code = "AR";
    OrderedJson row = message_row(parsed, "IN", connection_id, source, form);
    row["ack_code"] = code;
    if (structural) {
      // What could not be read as a message is kept exactly as it came, in no set.
      row["message_raw"] = received.bytes();
      set_received_form(row, {});
    }
    group.run_later([insert = MessageRepository::pending_row(row), written](
                        platform::Connection& conn) { written->message_id = insert.write(conn); });
    exchange->wait();
    exchange.reset();
    publish_saved(written->message_id);
    if (listener_manager_) {
      listener_manager_->append_log("Rejected " + kind + " message on " +
                                    std::to_string(listener_port) + " from " + source + " \u2014 " +
                                    reason + " (MSA|" + code + ")");
    }
    return reply;
  }

  OrderedJson row = message_row(parsed, "IN", connection_id, source, form);
  row["ack_code"] = nullptr;
  auto condensed = hl7::validation_findings(parsed);
  if (const std::optional<hl7::ValidationIssue> warning = hl7::charset_warning(received)) {
    condensed.insert(condensed.begin(), hl7::ValidationFinding{warning->severity, warning->message,
                                                               warning->code, warning->path});
  }
  if (!condensed.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& finding : condensed) list.push_back(finding.to_json());
    row["validation_warnings"] = platform::to_json_text(list);
  }
  // Written by whichever thread holds the writer next, with the rows of the exchanges under way.
  int64_t message_id = 0;
  group.run_in_batch([insert = MessageRepository::pending_row(row), &message_id](
                         platform::Connection& conn) { message_id = insert.write(conn); });
  publish_saved(message_id);

  ProcessOptions options;
  options.source = peer.ip + ":" + std::to_string(peer.port);
  options.message_id = message_id;
  options.trigger = std::string(channel_trigger::listener);
  if (channel) {
    options.channel_id = channel->spec.id.value_or(0);
    options.source_channel_id = options.channel_id;
  }
  options.dispatch_destinations = false;
  options.received_form = form;
  if (channel) {
    options.channel = &channel->row;
    options.channel_spec = &channel->spec;
    if (channel->spec.id) options.processing_definition = &channel->processing_definition;
  }
  options.parsed = &parsed;
  std::vector<HeldRun> runs;
  options.held_runs = &runs;
  options.held_leases = &leases;
  ProcessMessageResult result;
  try {
    result = runner_.process_message(config, message, options);
  } catch (...) {
    // The received message is kept whatever became of its processing, with the runs that ended
    // before the failure.
    store_runs(message_id, "", std::move(runs));
    throw;
  }
  const std::string reply =
      result.response_message.empty() ? hl7::build_ack(message) : result.response_message;
  std::vector<std::optional<size_t>> entries;
  for (const HeldRun& run : runs) entries.push_back(run.result);
  store_runs(message_id, hl7::parse_ack_code(reply), std::move(runs));
  // Forwarding reads and writes like any other caller (a target may read the rows back, or
  // write through a connection of its own), so it starts once the exchange's rows are durable,
  // outside the deferring scope.
  exchange->wait();
  exchange.reset();
  for (size_t i = 0; i < entries.size() && i < written->run_ids.size(); ++i) {
    if (entries[i]) result.runs[*entries[i]]["id"] = written->run_ids[i];
  }
  runner_.publish_runs(result.runs);

  if (channel) {
    std::string forwarded = normalized;
    if (!result.runs.empty()) {
      const OrderedJson transformed = json_member(result.runs[0], "transformed_message");
      if (transformed.is_string() && !transformed.get_ref<const std::string&>().empty()) {
        forwarded = transformed.get<std::string>();
      }
    }
    forward_inbound(config, channel->row, channel->spec, forwarded, form,
                    static_cast<double>(config.integer("LISTENER_ACK_DIAL_TIMEOUT_SECONDS")));
  }
  return reply;
}

// ---- Deployment ---------------------------------------------------------------------------------

void InboundRoad::reset_forward_budgets(int64_t source_id, bool drop) {
  platform::MutexLock lock(budgets_mutex_);
  if (drop) {
    forward_budgets_.erase(source_id);
  } else {
    forward_budgets_[source_id].clear();
  }
}

std::optional<std::string> InboundRoad::listener_refusal(const Config& config, int64_t channel_id,
                                                         const ListenerEndpoint& endpoint) const {
  if (!endpoint.port) return "Listener port must be a number.";
  if (*endpoint.port < 1 || *endpoint.port > 65535)
    return "Listener port must be between 1 and 65535.";
  const std::string host = platform::trim(endpoint.host);
  for (const OrderedJson& other : ChannelRepository(config).list(true, false)) {
    const ChannelSpec other_spec = ChannelSpec::read(other);
    const int64_t other_id = other_spec.id.value_or(0);
    if (other_id == channel_id || other_spec.source_type != "listener") continue;
    const ListenerEndpoint theirs = listener_endpoint(config, other_spec);
    if (!theirs.port) continue;
    if (platform::trim(theirs.host) == host && *theirs.port == *endpoint.port) {
      std::string name = member_as_text(other, "name", AsText::any);
      if (name.empty()) name = "unnamed listener";
      return "Listener port " + std::to_string(*endpoint.port) + " on " + host +
             " conflicts with channel " + std::to_string(other_id) + " (" + name + ").";
    }
  }
  return std::nullopt;
}

std::optional<std::string> InboundRoad::move_listener(const Config& config, int64_t channel_id,
                                                      const OrderedJson& changed) {
  if (!listener_manager_) return std::nullopt;
  const std::optional<int> running = listener_manager_->channel_port(channel_id);
  if (!running) return std::nullopt;
  const ChannelSpec spec = ChannelSpec::read(changed);
  if (spec.source_type != "listener") {
    // No longer a listener: the channel keeps its deployment without one.
    listener_manager_->stop_for_channel(channel_id);
    return std::nullopt;
  }
  const ListenerEndpoint endpoint = listener_endpoint(config, spec);
  if (endpoint.port && *endpoint.port == *running) return std::nullopt;
  const std::string target =
      endpoint.port ? "port " + std::to_string(*endpoint.port) : std::string("the new port");
  const std::string why = "The deployed channel's listener cannot move to " + target + ": ";
  if (std::optional<std::string> refused = listener_refusal(config, channel_id, endpoint)) {
    return why + *refused;
  }
  // The new port is bound before the old one is let go, so a failed bind keeps the old one.
  const auto [started, status] = listener_manager_->start_for_channel(
      channel_id, static_cast<int>(*endpoint.port), endpoint.host);
  if (!started) return why + status;
  return std::nullopt;
}

std::pair<bool, std::string> InboundRoad::deploy_channel(const Config& config, int64_t channel_id) {
  const ChannelRepository channels(config);
  const std::optional<OrderedJson> found = channels.get(channel_id);
  if (!found) return {false, "Channel not found."};
  const OrderedJson& channel = *found;
  if (!platform::json_flag(json_member(channel, "enabled"), true))
    return {false, "Channel is disabled."};
  const ChannelSpec spec = ChannelSpec::read(channel);
  const bool listener = spec.source_type == "listener";
  const ListenerEndpoint endpoint = listener_endpoint(config, spec);

  if (platform::json_flag(json_member(channel, "deployed"), false)) {
    if (!listener) return {true, "already_deployed"};
    if (endpoint.port && listener_manager_ &&
        listener_manager_->channel_port(channel_id) == static_cast<int>(*endpoint.port)) {
      return {true, "already_deployed"};
    }
    // A listener channel marked deployed whose listener is gone, or runs on a port the channel
    // no longer names, is deployed again.
  }

  if (listener) {
    if (std::optional<std::string> refused = listener_refusal(config, channel_id, endpoint)) {
      return {false, *refused};
    }
    if (!listener_manager_) return {false, "Listener manager is not available."};
    // Marked before the bind, so that the first message the new listener reads finds its channel
    // deployed; a failed bind takes the mark back.
    const bool marked = platform::json_flag(json_member(channel, "deployed"), false);
    channels.set_deployed(channel_id, true);
    std::pair<bool, std::string> outcome{false, ""};
    try {
      outcome = listener_manager_->start_for_channel(channel_id, static_cast<int>(*endpoint.port),
                                                     endpoint.host);
    } catch (...) {
      if (!marked) channels.set_deployed(channel_id, false);
      throw;
    }
    if (!outcome.first) {
      if (!marked) channels.set_deployed(channel_id, false);
      return outcome;
    }
    report_loop_warnings(config, channel);
  }

  reset_forward_budgets(channel_id, false);
  channels.set_deployed(channel_id, true);
  steps_.reset_channel_map(channel_id, false);
  return {true, "deployed"};
}

std::pair<bool, std::string> InboundRoad::undeploy_channel(const Config& config,
                                                           int64_t channel_id) {
  const ChannelRepository channels(config);
  const std::optional<OrderedJson> found = channels.get(channel_id);
  if (!found) return {false, "Channel not found."};
  const OrderedJson& channel = *found;
  // The listener the channel runs on is stopped whatever its stored source says now: its port
  // or its type may have changed since the deploy.
  const bool stopped = listener_manager_ && listener_manager_->stop_for_channel(channel_id).first;
  const ChannelSpec spec = ChannelSpec::read(channel);
  if (!stopped && listener_manager_ && spec.source_type == "listener" &&
      platform::json_flag(json_member(channel, "deployed"), false) &&
      !listener_endpoint(config, spec).port) {
    // The flag is cleared all the same so that the channel can be changed or deleted.
    listener_manager_->append_log(
        "Undeploy of channel " + std::to_string(channel_id) +
        ": the stored listener port is not a number; no listener stopped");
  }
  reset_forward_budgets(channel_id, true);
  channels.set_deployed(channel_id, false);
  steps_.reset_channel_map(channel_id, true);
  return {true, "undeployed"};
}

void InboundRoad::deploy_enabled_channels(const Config& config) {
  try {
    if (!config.text("LIFECYCLE_SHUTDOWN_TOKEN").empty() &&
        editor::stop_all_on_close_enabled(config)) {
      return;
    }
    for (const OrderedJson& channel : ChannelRepository(config).list(true, false)) {
      const std::string state =
          platform::trim(member_as_text(channel, "initial_state", AsText::any));
      if (state == "stopped") continue;
      const int64_t id = ChannelSpec::read(channel).id.value_or(0);
      try {
        deploy_channel(config, id);
      } catch (const std::exception& e) {
        if (listener_manager_) {
          listener_manager_->append_log("Deploy of channel " + std::to_string(id) +
                                        " failed: " + e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    if (listener_manager_)
      listener_manager_->append_log(std::string("Deploy at start failed: ") + e.what());
  }
}

std::pair<int64_t, std::vector<std::pair<int64_t, std::string>>> InboundRoad::stop_all_channels(
    const Config& config) {
  int64_t stopped = 0;
  std::vector<std::pair<int64_t, std::string>> errors;
  for (const OrderedJson& channel : ChannelRepository(config).list(false, true)) {
    const int64_t id = ChannelSpec::read(channel).id.value_or(0);
    try {
      const auto [ok, status] = undeploy_channel(config, id);
      if (ok) {
        ++stopped;
      } else {
        errors.emplace_back(id, status);
      }
    } catch (const std::exception& e) {
      errors.emplace_back(id, e.what());
    }
  }
  return {stopped, errors};
}

// ---- Forwarding ---------------------------------------------------------------------------------

std::vector<int64_t> InboundRoad::forward_target_ids(const OrderedJson& channel) {
  return ChannelSpec::read(channel).forward_targets;
}

int64_t InboundRoad::forward_cap(const OrderedJson& channel) {
  return ChannelSpec::read(channel).forward_cap;
}

std::vector<ForwardOutcome> InboundRoad::forward_inbound(const Config& config,
                                                         const OrderedJson& source_channel,
                                                         const std::string& message,
                                                         const hl7::ReceivedForm& form,
                                                         std::optional<double> dial_timeout) {
  return forward_inbound(config, source_channel, ChannelSpec::read(source_channel), message, form,
                         dial_timeout);
}

std::vector<ForwardOutcome> InboundRoad::forward_inbound(
    const Config& config, const OrderedJson& source_channel, const ChannelSpec& source_spec,
    const std::string& message, const hl7::ReceivedForm& form, std::optional<double> dial_timeout) {
  std::vector<ForwardOutcome> outcomes;
  const std::vector<int64_t>& targets = source_spec.forward_targets;
  if (targets.empty()) return outcomes;
  const int64_t cap = source_spec.forward_cap;
  const int64_t source_id = source_spec.id.value_or(0);
  const ChannelRepository channels(config);
  for (const int64_t target_id : targets) {
    bool refused = false;
    {
      platform::MutexLock lock(budgets_mutex_);
      int64_t& used = forward_budgets_[source_id][target_id];
      if (used >= cap) {
        refused = true;
      } else {
        ++used;
      }
    }
    std::optional<OrderedJson> target;
    ForwardOutcome outcome;
    try {
      target = channels.get(target_id);
    } catch (const std::exception&) {
      target.reset();
    }
    if (refused) {
      outcome = ForwardOutcome{"cap", false, std::nullopt,
                               "Forward cap of " + std::to_string(cap) + " reached for target " +
                                   std::to_string(target_id) +
                                   " since last start; forwarding to this target is stopped until "
                                   "this connection is restarted."};
    } else if (!target) {
      outcome =
          ForwardOutcome{"unknown", false, std::nullopt,
                         "Forward target " + std::to_string(target_id) + " no longer exists."};
    } else {
      outcome = deliver_forward(config, source_spec, *target, message, form, dial_timeout);
    }
    record_forward(config, source_channel, source_spec, target, message, form, outcome);
    if (!refused && target) outcomes.push_back(outcome);
  }
  return outcomes;
}

ForwardOutcome InboundRoad::deliver_forward(const Config& config, const ChannelSpec& source,
                                            const OrderedJson& target, const std::string& message,
                                            const hl7::ReceivedForm& form,
                                            std::optional<double> dial_timeout) {
  const ChannelSpec target_spec = ChannelSpec::read(target);
  const std::string target_name = member_as_text(target, "name", AsText::any);
  const std::string own_type =
      platform::to_lower(platform::trim(member_as_text(target, "destination_type", AsText::any)));
  if (!own_type.empty() && own_type != "store_only") {
    ForwardOutcome outcome{"send", false, std::nullopt, ""};
    try {
      ProcessOptions options;
      options.source = "forward:" + source.id_text;
      options.trigger = std::string(channel_trigger::channel_writer);
      options.channel_id = target_spec.id.value_or(0);
      options.source_channel_id = source.id.value_or(0);
      options.dial_timeout = dial_timeout;
      options.received_form = form;
      const ProcessMessageResult result = runner_.process_message(config, message, options);
      if (result.runs.empty()) {
        outcome.detail = "no run";
      } else {
        const OrderedJson& first = result.runs[0];
        const std::string status = member_as_text(first, "status", AsText::any);
        outcome.ok = status != "error" && status != "partial_error";
        if (outcome.ok) {
          outcome.detail = "delivered to " + target_name;
        } else {
          outcome.detail = member_as_text(first, "error", AsText::any);
          if (outcome.detail.empty()) outcome.detail = "send failed";
        }
      }
    } catch (const std::exception& e) {
      outcome.ok = false;
      outcome.detail = std::string("send failed: ") + e.what();
    }
    return outcome;
  }

  const ForwardOutcome not_running{"inject", false, std::nullopt,
                                   "target listener '" + target_name + "' is not running"};
  if (target_spec.source_type != "listener" || !listener_manager_) return not_running;
  const ListenerEndpoint endpoint = listener_endpoint(config, target_spec);
  if (!endpoint.port) return not_running;
  const std::string host = host_or_loopback(endpoint.host);
  bool running = false;
  for (const ListenerStatus& status : listener_manager_->status()) {
    if (status.port == *endpoint.port && host_or_loopback(status.host) == host) running = true;
  }
  if (!running) return not_running;

  const std::string dial_host =
      (host == "0.0.0.0" || host == "::") ? std::string("127.0.0.1") : host;
  const hl7::ParsedMessage parsed = hl7::parse_and_validate(message, std::nullopt, profiles_);
  const double timeout =
      dial_timeout ? *dial_timeout : static_cast<double>(config.integer("DEFAULT_TIMEOUT_SECONDS"));
  MllpSendResult sent;
  try {
    sent = send_hl7_mllp(dial_host, static_cast<int>(*endpoint.port), parsed.raw(), timeout, false,
                         true, std::nullopt, kDefaultMaxMllpMessageBytes, form);
  } catch (const std::exception& e) {
    return ForwardOutcome{
        "inject", false, std::nullopt,
        "could not reach " + dial_host + ":" + std::to_string(*endpoint.port) + ": " + e.what()};
  }
  ForwardOutcome outcome{"inject", sent.success, std::nullopt, ""};
  if (!sent.ack_code.empty()) outcome.ack_code = sent.ack_code;
  outcome.detail =
      sent.error ? *sent.error : (sent.success ? "injected into " + target_name : std::string());
  return outcome;
}

void InboundRoad::record_forward(const Config& config, const OrderedJson& source,
                                 const ChannelSpec& source_spec,
                                 const std::optional<OrderedJson>& target,
                                 const std::string& message, const hl7::ReceivedForm& form,
                                 const ForwardOutcome& outcome) {
  std::string target_name = target ? member_as_text(*target, "name", AsText::any) : std::string();
  if (target_name.empty()) target_name = "\u2014";
  try {
    OrderedJson row;
    std::string message_type;
    try {
      const hl7::ParsedMessage parsed = hl7::parse_and_validate(message, std::nullopt, profiles_);
      row = message_row(parsed, "OUT", member_as_text(source, "id", AsText::any), "", form);
      message_type = parsed.summary.message_type;
    } catch (const std::exception&) {
      row = OrderedJson{{"message_raw", message},
                        {"direction", "OUT"},
                        {"connection_id", member_as_text(source, "id", AsText::any)}};
      set_received_form(row, form);
    }
    row["source"] = "FORWARD\u2192" + target_name + " (" + outcome.mode + ")";
    row["ack_code"] = outcome.ack_code
                          ? *outcome.ack_code
                          : std::string(outcome.ok ? ACK_FORWARD_DELIVERED : FORWARD_FAILURE_ACK);
    const int64_t id = MessageRepository(config).create(row);
    if (broadcaster_) {
      broadcaster_->publish(OrderedJson{{"type", platform::broadcast_event_type::message_saved},
                                        {"message_id", id},
                                        {"direction", "OUT"},
                                        {"message_type", message_type},
                                        {"source", "forward"}});
    }
  } catch (const std::exception&) {
    // The record of a forward is advisory: the acknowledgement of the sender never waits on it.
  }
  if (listener_manager_) {
    listener_manager_->append_log("Forward " + outcome.mode + " " + (outcome.ok ? "OK" : "FAILED") +
                                  " \u2192 " + target_name + ": " + outcome.detail);
  }
  if (!outcome.ok) {
    AlertEvent event;
    event.event_type = alert_event_type::forward_failed;
    event.title = "Forward failed";
    event.message = member_as_text(source, "name", AsText::any) + " \u2192 " + target_name + ": " +
                    outcome.detail;
    event.severity = alert_severity::error;
    event.channel_id = source_spec.id;
    runner_.emit_alert(event);
  }
}

}  // namespace tavrin::engine
