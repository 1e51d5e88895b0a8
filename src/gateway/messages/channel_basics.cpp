/*
 * Reads a stored channel for the message views: its source type gives the direction, and the
 * direction chooses which configuration member is handed out. A missing or non-object member gives
 * an empty object.
 */
#include "gateway/messages/channel_basics.h"

#include "engine/pipeline/interface_engine.h"
#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::gateway::messages {

namespace {

std::string source_type(const OrderedJson& channel) {
  return platform::to_lower(platform::member_as_text(channel, "source_type", platform::AsText::string));
}

}  // namespace

bool is_listener_source_type(const OrderedJson& channel) {
  const std::string type = source_type(channel);
  return type == "listener" || type == "llp_listener" || type == "mllp_listener";
}

// Narrower than is_listener_source_type: "mllp_listener" passes there but not here.
bool is_listener_channel(const OrderedJson& channel) { return source_type(channel) == "listener"; }

// The conditional binds looser than ||, so either test alone gives "inbound".
std::string channel_direction(const OrderedJson& channel) {
  return is_listener_source_type(channel) || source_type(channel) == "any" ? "inbound" : "outbound";
}

OrderedJson channel_config(const OrderedJson& channel) {
  const char* key = channel_direction(channel) == "inbound" ? "source_config" : "destination_config";
  if (channel.is_object()) {
    const auto it = channel.find(key);
    if (it != channel.end() && it->is_object()) return *it;
  }
  return OrderedJson::object();
}

ListenerEndpointView listener_endpoint_view(const platform::Config& config, const OrderedJson& channel) {
  const engine::ListenerEndpoint endpoint = engine::listener_endpoint(config, channel);
  // Trimmed before the blank test, so a host of spaces also falls back to the local address.
  ListenerEndpointView view{platform::trim(endpoint.host), endpoint.port};
  if (view.host.empty()) view.host = "127.0.0.1";
  return view;
}

}  // namespace tavrin::gateway::messages
