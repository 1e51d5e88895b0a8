// Two small stores of the engine's configuration.
//
// `ProcessingDefinitionRepository` keeps at most one processing definition per channel
// (`processing_definitions`, deleted with its channel) and hands it out in the normalised shape
// of the contract "processing.definition.v1", keyed in camelCase. The row mirrors the mode in a
// column of its own; reads take everything from `definition_json`.
//
// `EngineRouteRepository` keeps the engine routes (`engine_routes`), the rules that carry
// messages from a source channel to a destination channel, as camelCase `EngineRoute`s with ids
// as text. The channel ids of a route are plain text, not keys: a route outlives the channels it
// names.
//
// Both hold only the configuration and may be used from any thread at once. Each operation is
// one transaction on a connection of its own; a read of a missing row gives none, a change of one
// changes nothing, and every database error, constraint failures included, reaches the caller
// unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/json_text.h"
#include "platform/repositories/base.h"

namespace tavrin::platform {

inline constexpr std::string_view CONTRACT_VERSION = "processing.definition.v1";
inline constexpr std::array<std::string_view, 2> MODES = {"pass-through", "custom"};

// The normalised `ProcessingDefinition` of a payload, for the channel `channel_id`:
// {contractVersion, channelId, mode, transformationGroups, transformations, ruleGroups, rules,
// preview, evidence}. A payload that is not a map counts as the empty map; `mode` is
// "pass-through" unless the payload's mode, trimmed and in any case, is "custom" and one of the
// four lists holds something; `transformations` falls back to `transformationSteps`; lists and
// maps of the wrong kind read as empty; every other key is dropped. `channelId` is always
// `channel_id` as text, whatever the payload names.
OrderedJson normalize_processing_definition(const OrderedJson& payload, int64_t channel_id);

class ProcessingDefinitionRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit ProcessingDefinitionRepository(const Config& config) : config_(config) {}
  explicit ProcessingDefinitionRepository(Config&&) = delete;

  // The pass-through definition of a channel (no `createdAt`, `updatedAt`).
  static OrderedJson default_definition(int64_t channel_id);
  // The stored definition, normalised, with `createdAt` and `updatedAt`; the default definition
  // when none is stored (never none). A stored text that does not parse reads as pass-through.
  OrderedJson get_for_channel(int64_t channel_id) const;
  // Every stored definition, normalised, ordered by channel id.
  std::vector<OrderedJson> list_all() const;
  // Normalises the payload and overwrites the channel's row (stamping `updated_at`) or inserts
  // one, in one transaction; gives `get_for_channel`. For a channel that does not exist the
  // foreign key refuses the insert and the DatabaseError reaches the caller.
  OrderedJson upsert_for_channel(int64_t channel_id, const OrderedJson& payload) const;

 private:
  const Config& config_;
};

class EngineRouteRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit EngineRouteRepository(const Config& config) : config_(config) {}
  explicit EngineRouteRepository(Config&&) = delete;

  // Every `EngineRoute`, ordered by priority (as read), then name, then id.
  std::vector<OrderedJson> list() const;
  std::optional<OrderedJson> get(int64_t route_id) const;
  // Normalises the payload and inserts the row; gives the new id. A `priority` that is not a
  // whole number throws StorePayloadError and stores nothing.
  int64_t create(const OrderedJson& payload) const;
  // Merges the payload over the stored `EngineRoute` (so a change given only under a snake_case
  // key does not replace a stored camelCase value), normalises, rewrites every column and stamps
  // `updated_at`, in one transaction. False when the route does not exist.
  bool update(int64_t route_id, const OrderedJson& payload) const;
  bool remove(int64_t route_id) const;
  // Creates each route of the list in order, all in one transaction, and gives the created
  // `EngineRoute`s; anything but a list creates nothing.
  std::vector<OrderedJson> import_routes(const OrderedJson& routes) const;

 private:
  const Config& config_;
};

}  // namespace tavrin::platform
