// The connection editor's model: a named interface that listens for MLLP traffic, sends it on,
// or both, turned into an ordinary channel row that the local runtime runs unchanged, and stored
// channels turned back into the connection view the editor edits.
//
// Checks run in one fixed order and stop at the first fault, whose text is shown to people as it
// stands (`ConnectionInvalid`). Pure functions over request bodies and channel records, apart
// from the listener status of a view, which reads the listener manager's registry (it guards
// itself). Safe from any request thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "engine/mllp/listener_manager.h"
#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::gateway {

using platform::OrderedJson;

inline constexpr std::array<std::string_view, 3> CONNECTION_DIRECTIONS = {"inbound", "outbound",
                                                                          "bidirectional"};
inline constexpr size_t kConnectionTextLimit = 200;
inline constexpr size_t kConnectionLongTextLimit = 2000;
inline constexpr size_t kConnectionHostLimit = 255;

// The metadata keys of a connection, in order, with the labels their error texts use.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10>
    CONNECTION_META_KEYS = {{
        {"sourceSystem", "Source system"},
        {"destinationSystem", "Destination system"},
        {"ownerTeam", "Owner team"},
        {"messageFamily", "Message family"},
        {"environment", "Environment"},
        {"integrationType", "Integration type"},
        {"protocol", "Protocol"},
        {"notes", "Notes"},
        {"ackBehavior", "ACK behavior"},
        {"timeoutSeconds", "Timeout seconds"},
    }};

// The first fault of a connection request, in words for people.
class ConnectionInvalid : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// `_connection_text`: the trimmed text, or throws ConnectionInvalid.
std::string connection_text(const OrderedJson& value, std::string_view label, bool required,
                            size_t limit = kConnectionTextLimit);
// `_connection_host`: empty gives `fallback` when there is one.
std::string connection_host(const OrderedJson& value, std::string_view label, bool required,
                            std::optional<std::string_view> fallback = std::nullopt);
// `_connection_port`: the port as decimal text.
std::string connection_port(const OrderedJson& value, std::string_view label);
// `_connection_directory`: also refuses a folder outside the outgoing folder and the configured
// file destination roots.
std::string connection_directory(const platform::Config& config, const OrderedJson& value);
// `_connection_filename`: a plain file name that does not start with ".", or empty.
std::string connection_filename(const OrderedJson& value);

// `_clamp_forward_cap`: 10 for an absent value or a text that is no whole number, a fraction cut
// to its whole part, then 1..50.
int64_t clamp_forward_cap(const OrderedJson& value);
// `_forward_config_from_payload`: {targets: trimmed texts, blanks and repeats dropped, cap}.
OrderedJson forward_config_from_payload(const OrderedJson& payload);

// `_connection_channel_payload`: the channel row of a `ConnectionRequest`. Throws
// ConnectionInvalid with the first fault.
OrderedJson connection_channel_payload(const platform::Config& config, const OrderedJson& request);

// `_preserve_forward_config`: a request that names neither `forwardTargets` nor `forwardCap`
// keeps the stored forwarding (in place).
void preserve_forward_config(const OrderedJson& stored, const OrderedJson& request,
                             OrderedJson& row);

// The connection's direction: "outbound" for a channel that is not inbound, else
// "bidirectional" when it also sends and "inbound" when it does not.
std::string connection_direction(const OrderedJson& channel);
// `_connection_view`: the `ConnectionView` of a stored channel.
OrderedJson connection_view(const platform::Config& config, const OrderedJson& channel,
                            const engine::ListenerManager* manager);

}  // namespace tavrin::gateway
