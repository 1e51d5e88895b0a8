// The destination connectors' table (internal to the pipeline): each type a dispatch can run,
// the configuration keys it takes unrendered, and the function that makes one attempt. Adding a
// connector means adding one row to the table in dispatch.cpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pipeline/dispatch_result.h"
#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::engine {

class InterfaceEngine;
struct ChannelContext;

// Everything one attempt of one connector sees. References live for the attempt only.
struct ConnectorCall {
  InterfaceEngine& engine;
  const platform::Config& config;
  const platform::OrderedJson& channel;
  const platform::OrderedJson& destination;
  const platform::OrderedJson& configured;  // `destination_config` as stored
  const platform::OrderedJson& rendered;    // the same with every text rendered once
  const ChannelContext& context;            // the destination's copy
  const std::string& message;               // the copy's current text: what is delivered
  std::optional<double> dial_timeout;
  // Renders one more text as a template over the same evaluator (for lists built later).
  const std::function<std::string(const std::string&)>& render;
};

struct ConnectorSpec {
  std::string_view type;
  // One attempt; failures are raised and become an "error" result of the retry loop.
  DispatchResult (*run)(const ConnectorCall& call);
  // Top-level `destination_config` keys used as configured, never rendered.
  std::vector<std::string_view> raw_keys;
};

// The destination type by its aliases: "store_only" for an empty type or "sink", "mllp_sender"
// for "mllp", "llp_sender" and "llp", "http_sender" for "http", "file_writer" for "file" and
// "document_writer"; others lower-cased.
std::string canonical_destination_type(const platform::OrderedJson& destination_type);
// The connector of a canonical type, or null for a type no connector serves.
const ConnectorSpec* connector_for(std::string_view canonical_type);

}  // namespace tavrin::engine
