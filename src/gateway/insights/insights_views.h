// What the engine screens' status banner, runtime profile, integration pages and insights board
// show when they are answered locally: the traffic counts of the local stores, the state of the
// bundled runtime, each channel as an integration with its detail, and the insights report, which
// also summarises the standalone engine's own lists.
//
// Counting is done by the database (the message store may hold millions of rows): no function
// here reads every message. Nothing is kept between calls; every function may run on many request
// threads at once (the listener manager guards itself).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mllp/listener_manager.h"
#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::gateway {

using platform::OrderedJson;

// The fixed names of the bundled local runtime.
inline constexpr std::string_view kLocalServiceName = "Varnel Tavrin Local Interface Engine";
inline constexpr std::string_view kLocalBaseUrl = "local://tavrin";

// `LocalMetrics`: whole-number counts over every stored channel, engine route and message and the
// runs of those messages.
OrderedJson local_metrics(const platform::Config& config);

// The managed runtime state: "unavailable" while the engine is required, "not_configured" without
// channels, "degraded" after any failed run or delivery attempt, else "healthy".
std::string managed_runtime_state(const platform::Config& config, const OrderedJson& metrics);

// `_local_status` and `_local_runtime_profile`, before the envelope of local answers.
OrderedJson local_status(const platform::Config& config,
                         const std::optional<std::string>& external_error);
OrderedJson local_runtime_profile(const platform::Config& config);

// `IntegrationRow` of a stored channel; `latest` is the channel's newest stored message row, or
// none.
OrderedJson integration_row(const OrderedJson& channel, const std::optional<OrderedJson>& latest);

// {"source", "generatedAt", "integrations"}: the row of every channel, ordered by name.
OrderedJson local_integrations(const platform::Config& config);

// The channel an integration id names: digits, in full, optionally after "local-channel-" or
// "channel-". None for any other form.
std::optional<int64_t> integration_channel_id(std::string_view integration_id);

// The integration detail of a channel id, or none when no such channel is stored.
std::optional<OrderedJson> local_integration_detail(const platform::Config& config,
                                                    const engine::ListenerManager* listeners,
                                                    int64_t channel_id);

// `build_insights(status, channels, routes, messages, events)`: {summary, actions, lanes}. Reads
// only `status.metrics`, each message's `status`, each channel's `status` and each route's
// `autoDeliver`, defensively, since the lists may be the engine's; a value that is not a list
// counts as an empty list.
OrderedJson build_insights(const OrderedJson& status, const OrderedJson& channels,
                           const OrderedJson& routes, const OrderedJson& messages,
                           const OrderedJson& events);

// The failure rate of `failed` out of `total` in percent, rounded to one decimal place (halves to
// even, as the exact value of the quotient gives); 0 without messages.
OrderedJson failure_rate(int64_t failed, int64_t total);

}  // namespace tavrin::gateway
