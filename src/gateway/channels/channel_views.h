// How the engine screens see a stored channel, and how their channel requests become channel
// rows: the `EngineChannel` projection (configuration masked unless the raw form is asked for),
// the protocol, direction and configuration of a channel, the listener status rows that compare
// the stored listener channels with the listeners really running, the outbound transform of a
// channel's send destination, and the channel row built from a gateway channel request.
//
// Pure functions over channel records, apart from `listener_status_rows`, which reads the
// listener manager's registry (it guards itself). Safe from any request thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mllp/listener_manager.h"
#include "platform/config.h"
#include "platform/http/http_message.h"
#include "platform/json_text.h"
#include "web/accounts/secret_masking.h"

namespace tavrin::gateway {

using platform::OrderedJson;

// The step types an outbound transform may hold.
inline constexpr std::array<std::string_view, 4> DESTINATION_TRANSFORM_STEP_TYPES = {
    "set_field", "append_text", "replace_text", "remove_segment"};

// The lower-cased, trimmed source type of a channel record.
std::string channel_source_type(const OrderedJson& channel);
// The source type names the listener, under its name or an older one.
bool is_listener_source(const OrderedJson& channel);

// `_channel_protocol`: "mllp", "http", "file" or "none".
std::string channel_protocol(const OrderedJson& channel);
// `_channel_direction`: "inbound" or "outbound".
std::string channel_direction(const OrderedJson& channel);
// `_channel_config`: the source configuration of an inbound channel, else the destination
// configuration (an empty map when absent).
OrderedJson channel_config(const OrderedJson& channel);
// Whether the channel also sends: it has a destination type other than store only.
bool channel_has_send_leg(const OrderedJson& channel);

// The whole number a stored value holds: integers, integral fractions and texts of digits.
std::optional<int64_t> whole_number(const OrderedJson& value);

// `_listener_endpoint`: the configured host (else LISTENER_HOST, else "127.0.0.1", trimmed,
// "127.0.0.1" when blank) and port (else DEFAULT_LISTENER_PORT; none when not a number).
struct GatewayListenerEndpoint {
  std::string host;
  std::optional<int64_t> port;
};
GatewayListenerEndpoint gateway_listener_endpoint(const platform::Config& config,
                                                  const OrderedJson& channel);

// `_listener_status_rows`: one `ListenerStatusRow` per channel of source type "listener" among
// `channels`, in order; duplicates are counted only among `channels`. `manager` null counts as
// no listener running.
std::vector<OrderedJson> listener_status_rows(const platform::Config& config,
                                              const std::vector<OrderedJson>& channels,
                                              const engine::ListenerManager* manager);

// `_engine_channel`: the `EngineChannel` view; `mask` false only for the configuration manifest.
OrderedJson engine_channel(const platform::Config& config, const OrderedJson& channel,
                           const engine::ListenerManager* manager, bool mask = true);

// `_send_destination_index`: the first destination whose type is set and not "store_only", else
// the first; none without destinations.
std::optional<size_t> send_destination_index(const OrderedJson& channel);
// `_destination_transform_view`: {steps, destinationName, destinationType}.
OrderedJson destination_transform_view(const OrderedJson& destination);
// `_destination_transform_validation`: the first fault's text, or none when every step passes.
std::optional<std::string> destination_transform_validation(const OrderedJson& steps);
// `_preserve_destination_transform`: carries the stored send destination's transformer lists
// into the rebuilt payload's send destination where its own lists are empty (in place).
void preserve_destination_transform(const OrderedJson& existing_channel,
                                    OrderedJson& channel_payload);

// `_channel_payload`: the channel row of a gateway channel request.
OrderedJson channel_payload(const OrderedJson& payload);

// `_unmask_channel_config`: the body with `config` merged over the stored configuration of the
// side its `direction` names. Throws web::UnresolvedMaskedValueError.
OrderedJson unmask_channel_config(const OrderedJson& payload, const OrderedJson& existing);
// `_reject_masked_payload`: the 400 answer for a body holding `MASK` anywhere, else none.
std::optional<http::Response> reject_masked_payload(const OrderedJson& payload);
// `_masked_value_error_response`: the 400 answer naming the sentinels a save could not resolve.
http::Response masked_value_error_response(const web::UnresolvedMaskedValueError& error);

}  // namespace tavrin::gateway
