// The connectors one by one, for `run_connector` (destination_connectors.cpp) and the units
// that hold them: the local writers (local_writers.cpp) and the web senders (web_senders.cpp).
// Internal to the delivery area.
#pragma once

#include <string>
#include <string_view>

#include "engine/delivery/destination_connectors.h"

namespace tavrin::engine::delivery {

// A configuration value as text: text as it is, numbers in their JSON form, anything else empty.
std::string config_text(const OrderedJson& config, std::string_view key);
// Refuses a value that would start a new header line or end the text early.
void refuse_header_breaks(std::string_view what, std::string_view value);

ConnectorResult write_file(const platform::Config& config, const OrderedJson& destination_config,
                           const std::string& message, const ConnectorRun& run);
ConnectorResult write_database(const platform::Config& config,
                               const OrderedJson& destination_config);
ConnectorResult send_http(const platform::Config& config, const OrderedJson& destination_config,
                          const std::string& message);
ConnectorResult send_email(const platform::Config& config, const OrderedJson& destination_config,
                           const std::string& message, const ConnectorRun& run);

}  // namespace tavrin::engine::delivery
