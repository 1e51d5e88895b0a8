#include "gateway/connections/connection_model.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "engine/delivery/destination_connectors.h"
#include "engine/mllp/mllp.h"
#include "engine/pipeline/interface_engine.h"
#include "gateway/channels/channel_views.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/channel_repository.h"
#include "platform/text.h"

namespace tavrin::gateway {

using platform::field;
using platform::member_as_text;

namespace {

// A value as trimmed text; absent and false values (false, 0, "", null) are empty.
std::string trimmed_text(const OrderedJson& value) {
  if (!platform::json_truth(value)) return "";
  return platform::trim(platform::json_as_text(value));
}

size_t code_points(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool has_control(std::string_view text, bool with_delete) {
  return std::any_of(text.begin(), text.end(), [with_delete](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 32 || (with_delete && byte == 127);
  });
}

std::string lowered(const OrderedJson& value) { return platform::to_lower(trimmed_text(value)); }

OrderedJson map_or_empty(const OrderedJson& value) {
  return value.is_object() ? value : OrderedJson::object();
}

std::string switch_text(bool on) { return on ? "true" : "false"; }

// How a stored TLS switch reads, by the rule every MLLP send uses.
bool stored_switch(const OrderedJson& settings, std::string_view key) {
  return engine::is_truthy(field(settings, key));
}

}  // namespace

std::string connection_text(const OrderedJson& value, std::string_view label, bool required,
                            size_t limit) {
  const std::string text = trimmed_text(value);
  const std::string name(label);
  if (text.empty()) {
    if (required) throw ConnectionInvalid(name + " is required.");
    return text;
  }
  if (has_control(text, true))
    throw ConnectionInvalid(name + " must not contain control characters.");
  if (text.find("MSH|") != std::string::npos) {
    throw ConnectionInvalid(name + " must not contain HL7 message content.");
  }
  if (code_points(text) > limit) {
    throw ConnectionInvalid(name + " must be " + std::to_string(limit) + " characters or fewer.");
  }
  return text;
}

std::string connection_host(const OrderedJson& value, std::string_view label, bool required,
                            std::optional<std::string_view> fallback) {
  if (trimmed_text(value).empty()) {
    if (fallback) return std::string(*fallback);
    if (required) throw ConnectionInvalid(std::string(label) + " is required.");
    return "";
  }
  const std::string host = connection_text(value, label, false, kConnectionHostLimit);
  if (std::any_of(host.begin(), host.end(), [](char c) { return platform::is_blank_char(c); })) {
    throw ConnectionInvalid(std::string(label) + " must not contain whitespace.");
  }
  return host;
}

std::string connection_port(const OrderedJson& value, std::string_view label) {
  const std::string text = platform::trim(platform::json_as_text(value, platform::AsText::scalar));
  const bool digits =
      !text.empty() && text.size() <= 12 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const int64_t port = digits ? std::stoll(text) : 0;
  if (port < 1 || port > 65535) {
    throw ConnectionInvalid(std::string(label) + " must be a TCP port between 1 and 65535.");
  }
  return std::to_string(port);
}

std::string connection_directory(const platform::Config& config, const OrderedJson& value) {
  const std::string directory =
      platform::trim(platform::json_as_text(value, platform::AsText::scalar));
  if (directory.empty()) {
    throw ConnectionInvalid("Output directory is required for a connection that writes files.");
  }
  if (has_control(directory, false)) {
    throw ConnectionInvalid("Output directory must not contain control characters.");
  }
  if (directory.find("MSH|") != std::string::npos) {
    throw ConnectionInvalid("Output directory must not contain message content.");
  }
  try {
    engine::file_destination_folder(config, directory);
  } catch (const engine::DeliveryRefused& refusal) {
    throw ConnectionInvalid(refusal.what());
  }
  return directory;
}

std::string connection_filename(const OrderedJson& value) {
  const std::string name = platform::trim(platform::json_as_text(value, platform::AsText::scalar));
  if (name.empty()) return name;
  if (has_control(name, false))
    throw ConnectionInvalid("Output filename must not contain control characters.");
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || name == ".") {
    throw ConnectionInvalid("Output filename must be a plain file name, not a path.");
  }
  // A hidden file (".profile") is never written, here or at delivery.
  if (name.front() == '.') throw ConnectionInvalid("Output filename must not start with \".\".");
  return name;
}

int64_t clamp_forward_cap(const OrderedJson& value) {
  int64_t cap = engine::DEFAULT_FORWARD_CAP;
  if (value.is_number_integer()) {
    cap = value.get<int64_t>();
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    cap = number >= 1.0e9    ? engine::MAX_FORWARD_CAP
          : number <= -1.0e9 ? 1
                             : static_cast<int64_t>(number);
  } else if (value.is_string()) {
    cap = platform::parse_integer(value.get<std::string>()).value_or(engine::DEFAULT_FORWARD_CAP);
  }
  return std::clamp<int64_t>(cap, 1, engine::MAX_FORWARD_CAP);
}

OrderedJson forward_config_from_payload(const OrderedJson& payload) {
  OrderedJson targets = OrderedJson::array();
  const OrderedJson given = field(payload, "forwardTargets");
  if (given.is_array()) {
    for (const OrderedJson& entry : given) {
      const std::string target =
          platform::trim(platform::json_as_text(entry, platform::AsText::scalar));
      if (target.empty()) continue;
      if (std::find(targets.begin(), targets.end(), OrderedJson(target)) == targets.end()) {
        targets.push_back(target);
      }
    }
  }
  return OrderedJson{{"targets", targets},
                     {"cap", clamp_forward_cap(field(payload, "forwardCap"))}};
}

OrderedJson connection_channel_payload(const platform::Config& config, const OrderedJson& request) {
  const std::string name = connection_text(field(request, "name"), "Connection name", true);
  const std::string direction = lowered(field(request, "direction"));
  if (std::find(CONNECTION_DIRECTIONS.begin(), CONNECTION_DIRECTIONS.end(), direction) ==
      CONNECTION_DIRECTIONS.end()) {
    throw ConnectionInvalid("Connection direction must be inbound, outbound, or bidirectional.");
  }
  const OrderedJson meta_in = map_or_empty(field(request, "meta"));
  OrderedJson meta = OrderedJson::object();
  for (const auto& [key, label] : CONNECTION_META_KEYS) {
    const size_t limit = key == "notes" ? kConnectionLongTextLimit : kConnectionTextLimit;
    const std::string text = connection_text(field(meta_in, key), label, false, limit);
    if (!text.empty()) meta[std::string(key)] = text;
  }
  const bool listens = direction != "outbound";
  const bool sends = direction != "inbound";

  std::string listen_host;
  std::string listen_port;
  if (listens) {
    // No host of its own: the listener binds the configured listener host, as a channel's does.
    listen_host = connection_host(field(request, "listenHost"), "Listen host", false);
    listen_port = connection_port(field(request, "listenPort"), "Listen port");
  }
  std::string kind = lowered(field(request, "destinationKind"));
  if (kind.empty()) kind = "mllp";
  if (kind != "mllp" && kind != "file")
    throw ConnectionInvalid("Connection destination must be mllp or file.");

  std::string directory, filename, destination_host, destination_port, ack_behavior,
      timeout_seconds;
  if (sends && kind == "file") {
    directory = connection_directory(config, field(request, "destinationDirectory"));
    filename = connection_filename(field(request, "destinationFilename"));
  }
  if (sends && kind == "mllp") {
    if (trimmed_text(field(request, "destinationHost")).empty()) {
      throw ConnectionInvalid("Destination host is required for a connection that sends.");
    }
    destination_host = connection_host(field(request, "destinationHost"), "Destination host", true);
    destination_port = connection_port(field(request, "destinationPort"), "Destination port");
    ack_behavior = connection_text(field(request, "ackBehavior"), "ACK behavior", false);
    timeout_seconds = connection_text(field(request, "timeoutSeconds"), "Timeout seconds", false);
  }
  const std::string draft_id = connection_text(field(request, "draftId"), "Draft id", false);
  std::string description = connection_text(field(request, "description"), "Connection description",
                                            false, kConnectionLongTextLimit);

  const std::string source_system = member_as_text(meta, "sourceSystem");
  const std::string destination_system = member_as_text(meta, "destinationSystem");
  if (description.empty()) description = member_as_text(meta, "notes");
  if (description.empty()) {
    description = listens          ? "Bundled Local Runtime MLLP listener interface."
                  : kind == "mllp" ? "Bundled Local Runtime MLLP sender interface."
                                   : "Bundled Local Runtime file writer interface.";
  }

  OrderedJson connection = meta;
  connection["direction"] = direction;
  OrderedJson source = OrderedJson{{"runtimeTarget", "bundled-local"}, {"connection", connection}};
  if (listens) {
    if (!listen_host.empty()) source["host"] = listen_host;
    source["port"] = listen_port;
    source["sourceSystem"] = source_system;
    source["destinationSystem"] = destination_system;
    source["strict_validation"] = engine::is_truthy(field(request, "strictValidation"));
    source["forward"] = forward_config_from_payload(request);
  }
  if (!draft_id.empty()) source["draftId"] = draft_id;

  OrderedJson row = OrderedJson::object();
  row["name"] = name;
  row["description"] = description;
  row["enabled"] = true;
  row["deployed"] = false;
  row["source_type"] = listens ? "listener" : "manual";
  row["source_config"] = source;
  if (!sends) {
    row["destination_type"] = "store_only";
    row["destination_config"] = OrderedJson::object();
    row["destinations"] =
        OrderedJson::array({OrderedJson{{"name", "Local history store"},
                                        {"destination_type", "store_only"},
                                        {"destination_config", OrderedJson::object()}}});
    return row;
  }
  OrderedJson send = OrderedJson{{"runtimeTarget", "bundled-local"}};
  if (kind == "mllp") {
    // The switches are read by the shared truthy rule, so the text "false" keeps TLS off and
    // verification on.
    const bool tls = engine::is_truthy(field(request, "useTls"));
    const bool trust_self_signed = engine::is_truthy(field(request, "trustSelfSigned"));
    const bool skip_verify =
        engine::is_truthy(field(request, "skipTlsVerify")) || trust_self_signed;
    send["host"] = destination_host;
    send["port"] = destination_port;
    send["use_tls"] = switch_text(tls);
    send["tls"] = switch_text(tls);
    send["skip_tls_verify"] = switch_text(skip_verify);
    send["trust_self_signed"] = switch_text(trust_self_signed);
    send["ackBehavior"] = ack_behavior;
    send["timeoutSeconds"] = timeout_seconds;
  } else {
    send["directory"] = directory;
    send["filename"] = filename;
    send["append"] = engine::is_truthy(field(request, "appendMode"));
  }
  send["sourceSystem"] = source_system;
  send["destinationSystem"] = destination_system;
  if (!draft_id.empty()) send["draftId"] = draft_id;

  const std::string type = kind == "mllp" ? "mllp_sender" : "file_writer";
  std::string destination_name = destination_system;
  if (destination_name.empty())
    destination_name = kind == "mllp" ? "MLLP destination" : "File destination";
  row["destination_type"] = type;
  row["destination_config"] = send;
  row["destinations"] = OrderedJson::array({OrderedJson{
      {"name", destination_name}, {"destination_type", type}, {"destination_config", send}}});
  return row;
}

void preserve_forward_config(const OrderedJson& stored, const OrderedJson& request,
                             OrderedJson& row) {
  if (request.is_object() && (request.contains("forwardTargets") || request.contains("forwardCap")))
    return;
  const OrderedJson forward = field(map_or_empty(field(stored, "source_config")), "forward");
  if (forward.is_null()) return;
  if (!row["source_config"].is_object()) row["source_config"] = OrderedJson::object();
  row["source_config"]["forward"] = forward;
}

std::string connection_direction(const OrderedJson& channel) {
  if (channel_direction(channel) != "inbound") return "outbound";
  return channel_has_send_leg(channel) ? "bidirectional" : "inbound";
}

OrderedJson connection_view(const platform::Config& config, const OrderedJson& channel,
                            const engine::ListenerManager* manager) {
  const OrderedJson source = map_or_empty(field(channel, "source_config"));
  const std::string direction = connection_direction(channel);
  const bool send_leg = channel_has_send_leg(channel);

  OrderedJson view = OrderedJson::object();
  view["id"] = member_as_text(channel, "id");
  view["name"] = member_as_text(channel, "name");
  view["description"] = member_as_text(channel, "description");
  view["direction"] = direction;
  view["protocol"] = channel_protocol(channel);
  view["status"] = platform::json_flag(field(channel, "deployed")) ? "running" : "stopped";
  view["hasOutboundLeg"] = send_leg;
  view["runnable"] = !(direction == "outbound" && !send_leg);

  OrderedJson destination = OrderedJson::object();
  if (send_leg) {
    if (const auto index = send_destination_index(channel))
      destination = channel["destinations"][*index];
  }
  const std::string type =
      platform::to_lower(platform::trim(member_as_text(destination, "destination_type")));
  const bool file_kind = type == "file_writer" || type == "document_writer";
  view["destinationKind"] =
      send_leg ? OrderedJson(file_kind ? "file" : "mllp") : OrderedJson(nullptr);

  if (is_listener_source(channel)) {
    const OrderedJson forward = map_or_empty(field(source, "forward"));
    OrderedJson targets = OrderedJson::array();
    if (field(forward, "targets").is_array()) {
      for (const OrderedJson& target : forward["targets"])
        targets.push_back(platform::json_as_text(target));
    }
    view["listen"] =
        OrderedJson{{"host", member_as_text(source, "host", platform::AsText::scalar)},
                    {"port", member_as_text(source, "port", platform::AsText::scalar)},
                    {"strictValidation", platform::ChannelSpec::read(channel).strict_validation},
                    {"forwardTargets", targets},
                    {"forwardCap", clamp_forward_cap(field(forward, "cap"))}};
  } else {
    view["listen"] = nullptr;
  }

  if (!send_leg) {
    view["destination"] = nullptr;
  } else {
    const OrderedJson settings = map_or_empty(field(destination, "destination_config"));
    if (file_kind) {
      view["destination"] = OrderedJson{
          {"directory", member_as_text(settings, "directory", platform::AsText::scalar)},
          {"filename", member_as_text(settings, "filename", platform::AsText::scalar)},
          {"appendMode", platform::json_flag(field(settings, "append"))}};
    } else {
      view["destination"] = OrderedJson{
          {"host", member_as_text(settings, "host", platform::AsText::scalar)},
          {"port", member_as_text(settings, "port", platform::AsText::scalar)},
          {"useTls", stored_switch(settings, "use_tls") || stored_switch(settings, "tls")},
          {"trustSelfSigned", stored_switch(settings, "trust_self_signed")},
          {"skipTlsVerify", stored_switch(settings, "skip_tls_verify")},
          {"ackBehavior", member_as_text(settings, "ackBehavior", platform::AsText::scalar)},
          {"timeoutSeconds", member_as_text(settings, "timeoutSeconds", platform::AsText::scalar)}};
    }
  }
  OrderedJson meta = map_or_empty(field(source, "connection"));
  meta.erase("direction");
  view["meta"] = meta;
  view["createdAt"] = field(channel, "created_at");
  view["updatedAt"] = field(channel, "updated_at");
  if (channel_source_type(channel) == "listener") {
    view["listenerStatus"] = listener_status_rows(config, {channel}, manager).front();
  }
  return view;
}

}  // namespace tavrin::gateway
