// The few readings of a stored channel that the message views need: its direction, the side of
// its configuration that the engine screens show, and its listener endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::gateway::messages {

using platform::OrderedJson;

// Whether the stored source type (lower-cased) is one of the listener types.
bool is_listener_source_type(const OrderedJson& channel);
// A channel whose stored source type is "listener".
bool is_listener_channel(const OrderedJson& channel);

// "inbound" for a listener or any-source channel, else "outbound".
std::string channel_direction(const OrderedJson& channel);
// `source_config` of an inbound channel, `destination_config` of an outbound one (a map).
OrderedJson channel_config(const OrderedJson& channel);

struct ListenerEndpointView {
  std::string host;             // trimmed; "127.0.0.1" when blank
  std::optional<int64_t> port;  // none when the configured port is not a number
};
ListenerEndpointView listener_endpoint_view(const platform::Config& config, const OrderedJson& channel);

}  // namespace tavrin::gateway::messages
