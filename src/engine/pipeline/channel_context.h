// What one message carries through one channel: the texts as they change, the parse, the seven
// maps and the extracted metadata. A context belongs to the call of `process_message` that made
// it (and to the dispatches it makes), except for the two maps shared with every other run:
// "global" and "global_channel" point at maps owned by the `InterfaceEngine` and are read and
// written only under the engine-wide lock, through the engine's map accessors.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hl7/codec/charset.h"
#include "hl7/codec/message.h"
#include "platform/json_text.h"

namespace tavrin::engine {

using platform::OrderedJson;

// `ChannelTrigger`: how a channel was matched for a run.
namespace channel_trigger {
inline constexpr std::string_view manual = "manual";
inline constexpr std::string_view listener = "listener";
inline constexpr std::string_view channel_reader = "channel_reader";
inline constexpr std::string_view channel_writer = "channel_writer";
inline constexpr std::string_view scheduler = "scheduler";
}  // namespace channel_trigger

// The scopes of a context's maps, in the order they are shown.
inline constexpr std::array<std::string_view, 7> MAP_SCOPES = {
    "response", "connector", "channel", "source", "global_channel", "global", "configuration"};

// Each map is a JSON object. The per-message ones are shared between a channel context and the
// copies made for its destinations ("response" and "connector" excepted, which each copy gets
// fresh); the two global ones are the engine's own objects.
struct ChannelMaps {
  std::shared_ptr<OrderedJson> response = std::make_shared<OrderedJson>(OrderedJson::object());
  std::shared_ptr<OrderedJson> connector = std::make_shared<OrderedJson>(OrderedJson::object());
  std::shared_ptr<OrderedJson> channel = std::make_shared<OrderedJson>(OrderedJson::object());
  std::shared_ptr<OrderedJson> source = std::make_shared<OrderedJson>(OrderedJson::object());
  std::shared_ptr<OrderedJson> global_channel;  // under the engine lock
  std::shared_ptr<OrderedJson> global;          // under the engine lock
  std::shared_ptr<OrderedJson> configuration = std::make_shared<OrderedJson>(OrderedJson::object());

  // The map of a scope, or null for a name that is none of the seven.
  std::shared_ptr<OrderedJson> scope(std::string_view name) const;
  static bool is_shared_scope(std::string_view name) {
    return name == "global" || name == "global_channel";
  }
};

struct ChannelContext {
  OrderedJson channel = OrderedJson::object();  // the ChannelRecord
  // {source, trigger, message_id, source_channel_id} as passed to process_message.
  OrderedJson source = OrderedJson::object();
  OrderedJson summary = OrderedJson::object();  // the MessageSummary of `parsed`
  std::shared_ptr<const hl7::ParsedMessage> parsed;
  std::string original_message;
  std::string current_message;
  std::string response_message;
  // The form the message was received in: what any destination sends is written in it.
  hl7::ReceivedForm received_form;
  ChannelMaps maps;
  OrderedJson metadata = OrderedJson::object();
  bool dropped = false;

  // The copy a destination runs on: the same texts and maps, an empty response text and fresh
  // "connector" and "response" maps.
  ChannelContext for_destination() const;
};

}  // namespace tavrin::engine
