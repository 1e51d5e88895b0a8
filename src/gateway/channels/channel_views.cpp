/*
 * Turns stored channel records into the views the front end shows, and front-end payloads back
 * into channel rows. The source type settles a channel's direction, and the direction settles
 * which side's settings count as its configuration, so most of the code rests on those few
 * predicates. Listener status comes from comparing configured host and port pairs with the ones
 * the listener manager reports. For saving, `channel_payload` builds a whole new row,
 * `preserve_destination_transform` carries over stored steps that the payload lacks, and the last
 * functions deal with redacted placeholders.
 */
#include "gateway/channels/channel_views.h"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/channel_repository.h"
#include "platform/text.h"

namespace tavrin::gateway {

using platform::field;
using platform::member_as_text;

namespace {

// Record types are compared in this form, so " Listener " and "listener" count as the same.
std::string lowered(const OrderedJson& record, std::string_view key) {
  return platform::to_lower(platform::trim(member_as_text(record, key, platform::AsText::scalar)));
}

// Lets callers read members without checking first: a missing value or one of the wrong kind acts
// as an empty object.
OrderedJson map_or_empty(const OrderedJson& value) {
  return value.is_object() ? value : OrderedJson::object();
}

std::string host_key(std::string host) {
  host = platform::trim(host);
  return host.empty() ? std::string("127.0.0.1") : host;
}

// The port must be present, since reading an empty optional is undefined; callers test
// `endpoint.port` first.
std::string endpoint_text(const GatewayListenerEndpoint& endpoint) {
  return endpoint.host + ":" + std::to_string(*endpoint.port);
}

}  // namespace

std::string channel_source_type(const OrderedJson& channel) {
  return lowered(channel, "source_type");
}

bool is_listener_source(const OrderedJson& channel) {
  return platform::is_listener_source_type(channel_source_type(channel));
}

std::string channel_protocol(const OrderedJson& channel) {
  // The source is decisive: a listener is "mllp" whatever it sends to. For the rest the
  // destination type is searched for a part of its name, so "http_sender" gives "http",
  // "file_writer" gives "file" and "store_only" gives "none".
  if (is_listener_source(channel)) return "mllp";
  const std::string type = lowered(channel, "destination_type");
  if (type.find("http") != std::string::npos) return "http";
  if (type.find("file") != std::string::npos || type == "document_writer") return "file";
  if (type.find("mllp") != std::string::npos || type.find("llp") != std::string::npos)
    return "mllp";
  return "none";
}

std::string channel_direction(const OrderedJson& channel) {
  // A source type that is neither a listener type nor "any" counts as outbound.
  return is_listener_source(channel) || channel_source_type(channel) == "any" ? "inbound"
                                                                              : "outbound";
}

OrderedJson channel_config(const OrderedJson& channel) {
  return map_or_empty(field(
      channel, channel_direction(channel) == "inbound" ? "source_config" : "destination_config"));
}

bool channel_has_send_leg(const OrderedJson& channel) {
  // Looks at the channel's own `destination_type` and not at the `destinations` list.
  const std::string type = lowered(channel, "destination_type");
  return !type.empty() && type != "store_only";
}

std::optional<int64_t> whole_number(const OrderedJson& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The range is tested before the cast, because converting a double that does not fit into
    // int64_t is undefined; 9.0e18 lies just below the limit of about 9.22e18. NaN fails the
    // comparisons and gives no number. So 2575.0 yields 2575, and 2575.5 yields nothing.
    if (number >= -9.0e18 && number <= 9.0e18 &&
        number == static_cast<double>(static_cast<int64_t>(number))) {
      return static_cast<int64_t>(number);
    }
    return std::nullopt;
  }
  if (value.is_string()) return platform::parse_integer(value.get<std::string>());
  return std::nullopt;
}

GatewayListenerEndpoint gateway_listener_endpoint(const platform::Config& config,
                                                  const OrderedJson& channel) {
  const platform::ChannelSpec spec = platform::ChannelSpec::read(channel);
  GatewayListenerEndpoint endpoint;
  // The configured defaults stand in only for a host or port the record does not give. A port that
  // is given but is not a whole number leaves the endpoint without a port; it is not replaced by
  // the default.
  endpoint.host = host_key(spec.host_given ? spec.host : config.text("LISTENER_HOST"));
  // The port is read again with `whole_number`, which takes a fraction only up to 9e18 where the
  // record takes any that fits: the screens have always shown such a port as not a number.
  endpoint.port = spec.port_given
                      ? whole_number(field(map_or_empty(field(channel, "source_config")), "port"))
                      : whole_number(config.get("DEFAULT_LISTENER_PORT"));
  return endpoint;
}

std::vector<OrderedJson> listener_status_rows(const platform::Config& config,
                                              const std::vector<OrderedJson>& channels,
                                              const engine::ListenerManager* manager) {
  // Holds pointers into `channels`, which stays unchanged for the whole call. Channels of another
  // source type get no row, so the result can be shorter than the input.
  std::vector<std::pair<const OrderedJson*, GatewayListenerEndpoint>> kept;
  for (const OrderedJson& channel : channels) {
    if (channel_source_type(channel) == "listener") {
      kept.emplace_back(&channel, gateway_listener_endpoint(config, channel));
    }
  }
  std::map<std::pair<std::string, int64_t>, int> running;
  // Without a manager nothing counts as running, and the rows then depend on the records alone.
  if (manager != nullptr) {
    for (const auto& status : manager->status()) running[{host_key(status.host), status.port}] += 1;
  }
  // Counts how many of the given channels share an endpoint, so a duplicate is noticed only among
  // the channels passed in together.
  std::map<std::pair<std::string, int64_t>, int> configured;
  for (const auto& [channel, endpoint] : kept) {
    if (endpoint.port) configured[{endpoint.host, *endpoint.port}] += 1;
  }

  std::vector<OrderedJson> rows;
  for (const auto& [channel, endpoint] : kept) {
    const bool deployed = platform::json_flag(field(*channel, "deployed"));
    std::string status;
    std::string detail;
    OrderedJson duplicate_warning = nullptr;
    // Has to come first, because the key for both maps needs a port.
    if (!endpoint.port) {
      status = "unavailable";
      detail = "Listener port is not a valid TCP port.";
    } else {
      const std::pair<std::string, int64_t> key{endpoint.host, *endpoint.port};
      const std::string port = std::to_string(*endpoint.port);
      const bool listening = running.count(key) > 0;
      if (listening && deployed) {
        status = "running";
        detail = "Listener is accepting MLLP traffic on " + endpoint_text(endpoint) + ".";
      } else if (listening) {
        status = "conflicting";
        detail =
            "Listener port " + port + " on " + endpoint.host +
            " is already bound by another running connection; stop it before starting this one.";
      } else if (deployed) {
        status = "unavailable";
        detail = "Channel is marked deployed but no listener is accepting " +
                 endpoint_text(endpoint) + ".";
      } else if (configured[key] > 1) {
        status = "stopped";
        detail = "Listener " + endpoint_text(endpoint) +
                 " is configured but stopped (shares this port with another stopped connection).";
        duplicate_warning = "Port " + port + " on " + endpoint.host +
                            " is also configured on another connection. Only one can listen at a "
                            "time; starting this one while the other is stopped is fine.";
      } else {
        status = "stopped";
        detail = "Listener " + endpoint_text(endpoint) + " is configured but stopped.";
      }
    }
    OrderedJson row = OrderedJson::object();
    row["channelId"] = member_as_text(*channel, "id");
    row["channelName"] = member_as_text(*channel, "name");
    row["host"] = endpoint.host;
    row["port"] = endpoint.port ? OrderedJson(*endpoint.port) : OrderedJson(nullptr);
    row["status"] = status;
    // The three flags are derived from `status`, so at most one of them is true; a stopped
    // listener has none set.
    row["running"] = status == "running";
    row["deployed"] = deployed;
    row["conflicting"] = status == "conflicting";
    row["unavailable"] = status == "unavailable";
    row["duplicateWarning"] = duplicate_warning;
    row["detail"] = detail;
    rows.push_back(std::move(row));
  }
  return rows;
}

OrderedJson engine_channel(const platform::Config& config, const OrderedJson& channel,
                           const engine::ListenerManager* manager, bool mask) {
  OrderedJson view = OrderedJson::object();
  view["id"] = member_as_text(channel, "id");
  view["name"] = member_as_text(channel, "name");
  view["protocol"] = channel_protocol(channel);
  view["direction"] = channel_direction(channel);
  view["hasOutboundLeg"] = channel_has_send_leg(channel);
  // Comes from the stored `deployed` flag alone. Whether a listener really accepts traffic is told
  // by `listenerStatus`.
  view["status"] = platform::json_flag(field(channel, "deployed")) ? "running" : "stopped";
  const OrderedJson configuration = channel_config(channel);
  // With `mask` false the configuration is copied as stored, secrets included.
  view["config"] = mask ? web::mask_secrets(configuration) : configuration;
  // This must stay the same test as the one in `listener_status_rows`: a channel that function
  // skips gives an empty vector, and `front()` on that is undefined.
  if (channel_source_type(channel) == "listener") {
    view["listenerStatus"] = listener_status_rows(config, {channel}, manager).front();
  }
  view["createdAt"] = field(channel, "created_at");
  view["updatedAt"] = field(channel, "updated_at");
  return view;
}

std::optional<size_t> send_destination_index(const OrderedJson& channel) {
  const OrderedJson destinations = field(channel, "destinations");
  if (!destinations.is_array() || destinations.empty()) return std::nullopt;
  for (size_t i = 0; i < destinations.size(); ++i) {
    const std::string type = lowered(destinations[i], "destination_type");
    if (!type.empty() && type != "store_only") return i;
  }
  // When no destination sends, the first one stands in, so an index is missing only when there are
  // no destinations. A list of "store_only" then "http_sender" gives 1; a lone "store_only" gives
  // 0.
  return 0;
}

OrderedJson destination_transform_view(const OrderedJson& destination) {
  const OrderedJson steps = field(destination, "transformer_config");
  // Anything but a list is shown as no steps, so the front end can always loop over `steps`.
  return OrderedJson{{"steps", steps.is_array() ? steps : OrderedJson::array()},
                     {"destinationName", member_as_text(destination, "name")},
                     {"destinationType", member_as_text(destination, "destination_type")}};
}

std::optional<std::string> destination_transform_validation(const OrderedJson& steps) {
  if (!steps.is_array()) return "Outbound transform steps must be a list.";
  // Stops at the first problem and returns its text. Positions are counted from 1 for the reader,
  // and an empty list is valid.
  for (size_t i = 0; i < steps.size(); ++i) {
    const OrderedJson& step = steps[i];
    const std::string position = std::to_string(i + 1);
    if (!step.is_object()) return "Transform step " + position + " is malformed.";
    // The type is lower-cased for the comparison, while the error text quotes it as it was sent.
    const std::string type = platform::to_lower(member_as_text(step, "type"));
    if (std::find(DESTINATION_TRANSFORM_STEP_TYPES.begin(), DESTINATION_TRANSFORM_STEP_TYPES.end(),
                  type) == DESTINATION_TRANSFORM_STEP_TYPES.end()) {
      return "Unsupported outbound transform step type: '" + member_as_text(step, "type") + "'.";
    }
    const auto has = [&step](std::string_view key) {
      return platform::json_truth(field(step, key));
    };
    // A field can be named by `path` alone or by `segment` and `field` together; `segment` without
    // `field` is not enough.
    if (type == "set_field" && !has("path") && !(has("segment") && has("field"))) {
      return "Transform step " + position + " (set field) needs a field path.";
    }
    if (type == "replace_text" && !has("find")) {
      return "Transform step " + position + " (find/replace) needs text to find.";
    }
    if (type == "remove_segment" && !has("segment")) {
      return "Transform step " + position + " (remove segment) needs a segment name.";
    }
  }
  return std::nullopt;
}

void preserve_destination_transform(const OrderedJson& existing_channel,
                                    OrderedJson& channel_payload) {
  const auto stored_index = send_destination_index(existing_channel);
  const auto rebuilt_index = send_destination_index(channel_payload);
  // With no destinations on either side there is nothing to carry over or nowhere to put it. Past
  // this line both `destinations` lists exist and both indexes are in range, which the direct
  // lookups below rely on.
  if (!stored_index || !rebuilt_index) return;
  const OrderedJson& stored = existing_channel["destinations"][*stored_index];
  OrderedJson& rebuilt = channel_payload["destinations"][*rebuilt_index];
  // The two keys are handled separately, so a payload with new transform steps still keeps the
  // stored response steps. What the payload brings wins whenever `json_truth` accepts it.
  for (const char* key : {"transformer_config", "response_transformer_config"}) {
    const OrderedJson kept = field(stored, key);
    if (!platform::json_truth(kept)) continue;
    if (!platform::json_truth(field(rebuilt, key))) rebuilt[key] = kept;
  }
}

OrderedJson channel_payload(const OrderedJson& payload) {
  const std::string direction = platform::to_lower(
      platform::trim(member_as_text(payload, "direction", platform::AsText::any, "inbound")));
  const std::string protocol = platform::to_lower(
      platform::trim(member_as_text(payload, "protocol", platform::AsText::any, "mllp")));
  // Must run before the next line, where `map_or_empty` would turn a configuration of the wrong
  // kind into an empty one without a word.
  platform::ChannelSpec::refuse_wrong_config_kind(field(payload, "config"), "config", false);
  const OrderedJson config = map_or_empty(field(payload, "config"));
  // Any other direction is treated as outbound.
  const bool inbound = direction == "inbound";
  std::string name = member_as_text(payload, "name", platform::AsText::scalar);
  if (name.empty()) name = inbound ? "Inbound channel" : "Outbound channel";

  OrderedJson row = OrderedJson::object();
  row["name"] = name;
  row["description"] = member_as_text(payload, "description", platform::AsText::scalar);
  row["enabled"] = true;
  // The row always starts as not deployed, whatever the payload says.
  row["deployed"] = false;
  if (inbound) {
    // Only MLLP has a listener here; an inbound channel with another protocol is stored as
    // "manual".
    row["source_type"] = protocol == "mllp" ? "listener" : "manual";
    row["source_config"] = config;
    row["destination_type"] = "store_only";
    row["destination_config"] = OrderedJson::object();
    row["destinations"] =
        OrderedJson::array({OrderedJson{{"name", "Store only"},
                                        {"destination_type", "store_only"},
                                        {"destination_config", OrderedJson::object()}}});
    return row;
  }
  // An unknown protocol keeps this value, so the channel stores its messages and has no send leg.
  std::string type = "store_only";
  if (protocol == "http")
    type = "http_sender";
  else if (protocol == "file")
    type = "file_writer";
  else if (protocol == "mllp")
    type = "mllp_sender";
  row["source_type"] = "manual";
  row["source_config"] = OrderedJson::object();
  row["destination_type"] = type;
  // The type and settings are written twice, here and in the single `destinations` entry.
  // `channel_protocol` and `channel_config` read these members while the transform functions read
  // the list, so both must be kept in step.
  row["destination_config"] = config;
  std::string destination_name = member_as_text(payload, "name", platform::AsText::scalar);
  // This default differs from the row's own: an unnamed outbound channel is called "Outbound
  // channel" and its destination "Primary destination".
  if (destination_name.empty()) destination_name = "Primary destination";
  row["destinations"] = OrderedJson::array({OrderedJson{
      {"name", destination_name}, {"destination_type", type}, {"destination_config", config}}});
  return row;
}

OrderedJson unmask_channel_config(const OrderedJson& payload, const OrderedJson& existing) {
  const OrderedJson config = field(payload, "config");
  if (!config.is_object()) return payload;
  const std::string direction = platform::to_lower(
      platform::trim(member_as_text(payload, "direction", platform::AsText::any, "inbound")));
  // The side is chosen from the payload's direction with the same default as in `channel_payload`,
  // so placeholders are matched against the settings that the new configuration will replace.
  const OrderedJson stored = map_or_empty(
      field(existing, direction == "inbound" ? "source_config" : "destination_config"));
  // Works on a copy, so the caller's payload keeps its placeholders.
  OrderedJson out = payload;
  out["config"] = web::merge_preserving_masked(config, stored);
  return out;
}

std::optional<http::Response> reject_masked_payload(const OrderedJson& payload) {
  // All paths are gathered before answering, so the user sees every field to enter again in one
  // message. No value means that the payload holds no placeholder.
  const std::vector<std::string> paths = web::find_masked_values(payload);
  if (paths.empty()) return std::nullopt;
  return http::Response::error(
      400, "Redacted placeholder values cannot be saved. Re-enter the credential for: " +
               platform::join(paths, ", "));
}

http::Response masked_value_error_response(const web::UnresolvedMaskedValueError& error) {
  // The paths come from the exception, which names the placeholders that could not be matched to a
  // stored value.
  return http::Response::error(
      400, "Redacted placeholder values cannot be resolved. Re-enter the credential for: " +
               platform::join(error.paths(), ", "));
}

}  // namespace tavrin::gateway
