/*
 * Takes channel bodies from clients to the channel store and gives exports and run records back
 * with their secrets masked. An update is merged with the stored row and handed to `save_channel`,
 * which moves a running listener before it writes and moves it back when the write throws. A
 * delete keeps a fixed order: undeploy, close the run leases, remove the row, reopen the leases.
 * Without an engine, both work on the store alone.
 */
#include "engine/channels/channel_management.h"

#include <string>
#include <vector>

#include "engine/channels/workflow_graph_translator.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/channel_repository.h"
#include "platform/text.h"
#include "web/accounts/secret_masking.h"

namespace tavrin::engine {

using platform::ChannelRepository;
using platform::StorePayloadError;

namespace {

// A new channel has nothing stored that a sentinel could stand for.
void refuse_sentinels(const OrderedJson& body) {
  std::vector<std::string> paths = web::find_masked_values(body);
  if (!paths.empty()) throw web::UnresolvedMaskedValueError(std::move(paths));
}

// The name is the one field the store cannot default; its absence is the client's mistake.
void require_name(const OrderedJson& channel) {
  // Tested before the name, so that a body such as `[1]` is told its shape is wrong, not that its
  // name is missing.
  if (!channel.is_object()) throw StorePayloadError("A channel must be a JSON object.");
  if (platform::field(channel, "name").is_null()) {
    throw StorePayloadError("Channel name is required.");
  }
}

}  // namespace

int64_t create_channel(const Config& config, const OrderedJson& body) {
  refuse_sentinels(body);
  require_name(body);
  return ChannelRepository(config).create(body);
}

int64_t import_channel(const Config& config, const OrderedJson& body) {
  refuse_sentinels(body);
  // An export file is checked at its inner object, as in `{"channel": {"name": "A"}}`, and a bare
  // `{"name": "A"}` at itself; the import gets the whole body either way.
  require_name(body.is_object() && body.contains("channel") ? body["channel"] : body);
  return ChannelRepository(config).import_definition(body);
}

bool update_channel(const Config& config, InterfaceEngine* engine, int64_t channel_id,
                    const OrderedJson& body) {
  const ChannelRepository channels(config);
  const auto stored = channels.get(channel_id);
  if (!stored) return false;
  const OrderedJson merged = web::merge_preserving_masked(body, *stored);
  // A row without the key passes, since the stored name then stays; an explicit null would
  // overwrite it.
  if (merged.contains("name") && merged["name"].is_null()) {
    throw StorePayloadError("Channel name is required.");
  }
  return save_channel(config, engine, channel_id, *stored, merged);
}

bool save_channel(const Config& config, InterfaceEngine* engine, int64_t channel_id,
                  const OrderedJson& stored, const OrderedJson& row) {
  const ChannelRepository channels(config);
  if (engine == nullptr || !row.is_object()) return channels.update(channel_id, row);
  // The store replaces each top-level field it is given.
  OrderedJson changed = stored;
  // `move_listener` needs the channel as it will be after the save: stored `{"name": "A",
  // "enabled": true}` under row `{"name": "B"}` gives name B, still enabled. Nested objects are
  // replaced whole, as the store does.
  for (auto it = row.begin(); it != row.end(); ++it) changed[it.key()] = it.value();
  const auto manager = engine->listener_manager();
  // Read before the move, which changes it; none means that no listener ran, so there is nothing
  // to put back.
  const std::optional<int> before = manager ? manager->channel_port(channel_id) : std::nullopt;
  if (std::optional<std::string> refused = engine->move_listener(config, channel_id, changed)) {
    throw ChannelConflictError(*refused);
  }
  try {
    return channels.update(channel_id, row);
  } catch (...) {
    // The save failed: the listener goes back to the port the stored channel still names.
    if (before && manager->channel_port(channel_id) != before) {
      // A failed restart is swallowed so that the caller gets the store's error from the `throw`
      // below. The host comes from `stored`, not from `changed`, which was never saved.
      try {
        manager->start_for_channel(channel_id, *before, listener_endpoint(config, stored).host);
      } catch (...) {
      }
    }
    throw;
  }
}

void delete_channel(const Config& config, InterfaceEngine* engine, int64_t channel_id,
                    std::chrono::duration<double> wait) {
  const ChannelRepository channels(config);
  const auto stored = channels.get(channel_id);
  if (!stored) return;
  if (engine == nullptr) {
    channels.remove(channel_id);
    return;
  }
  // A deleted channel's listener would go on taking messages for a channel nobody can see: it is
  // stopped whatever the stored flag says, and the undeploy returns once the messages the
  // listener already read are handled.
  const bool deployed = platform::json_flag((*stored)["deployed"]) ||
                        (engine->listener_manager() &&
                         engine->listener_manager()->channel_port(channel_id).has_value());
  // Must come before the leases close: messages the listener has already read may still need a
  // run, and a closed channel starts none.
  if (deployed) engine->undeploy_channel(config, channel_id);
  // A run's rows refer to its channel: the ones under way are waited for, and no new one
  // starts, so that none is refused by the store after it has delivered.
  ChannelRunLeases& leases = engine->run_leases();
  // False means a run outlasted `wait`. The channel stays, so its leases are reopened, but the
  // undeploy is not taken back, which the error text tells.
  if (!leases.close(channel_id, wait)) {
    leases.reopen(channel_id);
    throw ChannelConflictError(
        "Channel " + std::to_string(channel_id) + " has a run under way; it was not deleted" +
        (deployed ? " (it is undeployed now)" : "") + ". Try again once the run has finished.");
  }
  try {
    channels.remove(channel_id);
  } catch (...) {
    leases.reopen(channel_id);
    throw;
  }
  // Ends the close after a successful delete; the two failing paths above reopen before they
  // throw.
  leases.reopen(channel_id);
}

std::optional<OrderedJson> export_channel(const Config& config, int64_t channel_id,
                                          bool with_credentials) {
  auto file = ChannelRepository(config).export_definition(channel_id);
  if (!file || with_credentials) return file;
  (*file)["channel"] = web::mask_secrets((*file)["channel"]);
  return file;
}

ProcessMessageResult run_graph(const Config& config, InterfaceEngine& engine,
                               const OrderedJson& graph, std::string_view message) {
  // Translated before anything is stored, so a graph that is refused leaves no temporary channel
  // behind.
  OrderedJson definition = translate_workflow_graph(graph);
  definition["enabled"] = false;
  const ChannelRepository channels(config);
  const int64_t channel_id = channels.create(definition);
  ProcessOptions options;
  options.source = "editor";
  options.trigger = std::string(channel_trigger::manual);
  options.channel_id = channel_id;
  try {
    // Held in a local so that the temporary channel is gone before the caller sees the result.
    ProcessMessageResult result = engine.process_message(config, message, options);
    channels.remove(channel_id);
    return result;
  } catch (...) {
    channels.remove(channel_id);
    throw;
  }
}

std::optional<int64_t> requested_channel_id(const OrderedJson& body) {
  const OrderedJson value = platform::field(body, "channel_id");
  if (platform::is_empty_value(value)) return std::nullopt;
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string()) {
    // Surrounding blanks are dropped, so `" 12 "` gives 12. A number written as 12.5 is neither
    // integer nor text and reaches the throw.
    if (const auto id = platform::parse_integer(platform::trim(value.get<std::string>())))
      return id;
  }
  throw StorePayloadError("channel_id must be a whole number.");
}

OrderedJson masked_run(OrderedJson run) {
  if (!run.is_object()) return run;
  if (run.contains("maps_json")) {
    OrderedJson& maps = run["maps_json"];
    if (maps.is_string()) {
      const OrderedJson decoded = platform::parse_json_or_discarded(maps.get<std::string>());
      // Text that does not parse as JSON is left as it stands.
      if (!decoded.is_discarded()) {
        const OrderedJson masked = web::mask_secrets(decoded);
        // Written back only when masking changed something; otherwise the stored text keeps its
        // exact spelling.
        if (masked != decoded) maps = platform::to_json_text(masked);
      }
    } else {
      maps = web::mask_secrets(maps);
    }
  }
  if (run.contains("destinations") && run["destinations"].is_array()) {
    for (auto& destination : run["destinations"]) {
      if (destination.is_object() && destination.contains("destination_config")) {
        destination["destination_config"] = web::mask_secrets(destination["destination_config"]);
      }
    }
  }
  return run;
}

}  // namespace tavrin::engine
