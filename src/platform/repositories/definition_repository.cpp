/*
 * Keeps processing definitions and engine routes in rows with JSON columns and hands them out in a
 * fixed camelCase shape. Definitions go through `normalize_processing_definition` both when
 * written and when read, so callers get the full shape whatever the stored text holds. Routes
 * leave through `route_from_row` and enter through `route_values`, which agree on the default
 * priority; an update chains the two, laying the payload over the route as read. A definition
 * write also holds a `ChannelStoreWrite` around its transaction, which route writes do not.
 */
#include "platform/repositories/definition_repository.h"

#include <string>

#include "platform/json_values.h"
#include "platform/repositories/channel_repository.h"
#include "platform/text.h"

namespace tavrin::platform {
namespace {

constexpr DbSession::Mode kRead = DbSession::Mode::read;

// An empty list or map counts as nothing too, so `transformations: []` still gives way to
// `transformationSteps`.
bool holds_nothing(const OrderedJson& value) {
  return is_empty_value(value) || ((value.is_object() || value.is_array()) && value.empty());
}

// An id or name given as a number or as text, as text; "" for nothing.
OrderedJson list_or_empty(const OrderedJson& value) {
  return value.is_array() ? value : OrderedJson::array();
}

OrderedJson map_or_empty(const OrderedJson& value) {
  return value.is_object() ? value : OrderedJson::object();
}

// ---- Processing definitions -----------------------------------------------------------------

OrderedJson definition_from_row(const OrderedJson& row) {
  const int64_t channel_id = row["channel_id"].get<int64_t>();
  // The channel id comes from the row's column, not from the stored text. The two times are added
  // after normalising, because normalising drops every key outside the contract.
  OrderedJson out = normalize_processing_definition(
      json_load(row["definition_json"], OrderedJson::object()), channel_id);
  out["createdAt"] = row["created_at"];
  out["updatedAt"] = row["updated_at"];
  return out;
}

// ---- Engine routes --------------------------------------------------------------------------

// A stored priority of 0 or null reads as the default, and the list orders by what it reads as.
constexpr const char* kPriorityRead =
    "CASE WHEN priority IS NULL OR priority = 0 THEN 100 ELSE priority END";

// The base of each route query; callers append a clause that begins with a space. A column that
// `route_from_row` reads must be named here.
std::string route_select() {
  return "SELECT id, name, source_channel_id, destination_channel_id, priority, enabled, "
         "auto_deliver, match_json, transform_json, created_at, updated_at FROM engine_routes";
}

OrderedJson route_from_row(const OrderedJson& row) {
  OrderedJson out = OrderedJson::object();
  out["id"] = json_as_text(row["id"]);
  out["name"] = row["name"];
  out["sourceChannelId"] = json_as_text(row["source_channel_id"]);
  out["destinationChannelId"] = json_as_text(row["destination_channel_id"]);
  const OrderedJson& priority = row["priority"];
  // Must agree with `kPriorityRead`, or the list would be sorted by other numbers than it shows: a
  // stored 0 is shown as 100 and sorts between 99 and 101.
  out["priority"] = priority.is_null() || priority == 0 ? OrderedJson(100) : priority;
  out["enabled"] = json_flag(row["enabled"], true);
  out["autoDeliver"] = json_flag(row["auto_deliver"], true);
  out["match"] = map_or_empty(json_load(row["match_json"], OrderedJson::object()));
  out["transform"] = map_or_empty(json_load(row["transform_json"], OrderedJson::object()));
  out["createdAt"] = row["created_at"];
  out["updatedAt"] = row["updated_at"];
  return out;
}

// The camelCase key when it holds something, else the snake_case one, as text.
std::string channel_reference(const OrderedJson& payload, std::string_view camel,
                              std::string_view snake) {
  // An empty camelCase value does not hide the other key: an empty `sourceChannelId` beside a
  // `source_channel_id` of 7 gives "7".
  OrderedJson value = field(payload, camel);
  if (is_empty_value(value)) value = field(payload, snake);
  return json_as_text(value);
}

// name, source_channel_id, destination_channel_id, priority, enabled, auto_deliver, match_json,
// transform_json
SqlParams route_values(const OrderedJson& payload) {
  if (!payload.is_object()) throw StorePayloadError("An engine route must be a JSON object.");
  OrderedJson name = field(payload, "name");
  if (is_empty_value(name)) name = "Untitled route";
  int64_t priority = whole_number(field(payload, "priority"), 100, "priority");
  // 0 is stored as 100, the value it would be read back as.
  if (priority == 0) priority = 100;
  // Here the presence of the camelCase key decides, not its content: an `autoDeliver` of false
  // wins over an `auto_deliver` of true.
  const int64_t auto_deliver = payload.contains("autoDeliver")
                                   ? flag_column(payload, "autoDeliver", true)
                                   : flag_column(payload, "auto_deliver", true);
  // The values are bound by position, so this order has to match the column lists of both the
  // INSERT in `insert_route` and the UPDATE in `update`.
  return {name,
          channel_reference(payload, "sourceChannelId", "source_channel_id"),
          channel_reference(payload, "destinationChannelId", "destination_channel_id"),
          priority,
          flag_column(payload, "enabled", true),
          auto_deliver,
          to_json_text(map_or_empty(field(payload, "match"))),
          to_json_text(map_or_empty(field(payload, "transform")))};
}

// Works on the caller's connection, so that `import_routes` can put many inserts into one
// transaction. The new id belongs to that connection's latest insert and is read before another
// one can replace it.
int64_t insert_route(Connection& conn, const OrderedJson& payload) {
  execute_params(conn,
                 "INSERT INTO engine_routes (name, source_channel_id, destination_channel_id, "
                 "priority, enabled, auto_deliver, match_json, transform_json) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                 route_values(payload));
  return conn.last_insert_rowid();
}

}  // namespace

OrderedJson normalize_processing_definition(const OrderedJson& given, int64_t channel_id) {
  const OrderedJson payload = given.is_object() ? given : OrderedJson::object();

  const OrderedJson mode_value = field(payload, "mode");
  // " Custom " reads as "custom"; a mode that is not text becomes "" and so falls to
  // "pass-through" on the next line.
  std::string mode = mode_value.is_string() ? to_lower(trim(mode_value.get<std::string>())) : "";
  if (mode != "custom") mode = "pass-through";

  OrderedJson transformations = field(payload, "transformations");
  // The fallback is chosen before the kind is checked: a non-empty text under `transformations`
  // holds something, so `transformationSteps` is not consulted and the result is an empty list.
  if (holds_nothing(transformations)) transformations = field(payload, "transformationSteps");
  transformations = list_or_empty(transformations);
  const OrderedJson groups = list_or_empty(field(payload, "transformationGroups"));
  const OrderedJson rule_groups = list_or_empty(field(payload, "ruleGroups"));
  const OrderedJson rules = list_or_empty(field(payload, "rules"));
  // Tested on the cleaned lists, so "custom" with only a map under `rules` has no usable content
  // and becomes "pass-through".
  if (mode == "custom" && transformations.empty() && groups.empty() && rule_groups.empty() &&
      rules.empty()) {
    mode = "pass-through";
  }

  OrderedJson out = OrderedJson::object();
  out["contractVersion"] = CONTRACT_VERSION;
  // The channel a definition is stored under is its owner: a payload naming another channel
  // (copied from one, or sent by a client) must not make it read as that channel's.
  out["channelId"] = std::to_string(channel_id);
  out["mode"] = mode;
  out["transformationGroups"] = groups;
  // Moved from only now, since the mode check above still needs the list.
  out["transformations"] = std::move(transformations);
  out["ruleGroups"] = rule_groups;
  out["rules"] = rules;
  out["preview"] = map_or_empty(field(payload, "preview"));
  out["evidence"] = map_or_empty(field(payload, "evidence"));
  return out;
}

OrderedJson ProcessingDefinitionRepository::default_definition(int64_t channel_id) {
  return normalize_processing_definition(OrderedJson::object(), channel_id);
}

OrderedJson ProcessingDefinitionRepository::get_for_channel(int64_t channel_id) const {
  const auto row = db_session(
      config_,
      [&](Connection& conn) {
        return conn.query_one(
            "SELECT channel_id, definition_json, created_at, updated_at "
            "FROM processing_definitions WHERE channel_id = ?",
            channel_id);
      },
      kRead);
  // The default carries no `createdAt` or `updatedAt`, which is how a caller can tell it from a
  // stored definition.
  return row ? definition_from_row(*row) : default_definition(channel_id);
}

std::vector<OrderedJson> ProcessingDefinitionRepository::list_all() const {
  const auto rows = db_session(
      config_,
      [](Connection& conn) {
        return conn.query(
            "SELECT channel_id, definition_json, created_at, updated_at "
            "FROM processing_definitions ORDER BY channel_id");
      },
      kRead);
  std::vector<OrderedJson> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(definition_from_row(row));
  return out;
}

OrderedJson ProcessingDefinitionRepository::upsert_for_channel(int64_t channel_id,
                                                               const OrderedJson& payload) const {
  const OrderedJson definition = normalize_processing_definition(payload, channel_id);
  // Stored with its keys sorted, at every depth.
  const std::string text = to_json_text(Json(definition));
  // Taken from the normalised definition, not from the payload, so that the `mode` column and the
  // stored text agree.
  const std::string mode = definition["mode"].get<std::string>();
  {
    // The listener road keeps each deployed channel's definition with the channel.
    const ChannelStoreWrite write;
    db_session(config_, [&](Connection& conn) {
      const int64_t changed = conn.execute(
          "UPDATE processing_definitions SET mode = ?, definition_json = ?, "
          "updated_at = CURRENT_TIMESTAMP WHERE channel_id = ?",
          mode, text, channel_id);
      // SQLite counts a matched row as changed even when its values stay the same, so 0 means that
      // the channel has no row yet. Both statements share one transaction, so the insert rests on
      // what the update found.
      if (changed == 0) {
        conn.execute(
            "INSERT INTO processing_definitions (channel_id, mode, definition_json) "
            "VALUES (?, ?, ?)",
            channel_id, mode, text);
      }
    });
  }
  // Read in a session of its own, after the block above has ended the transaction and released
  // `write`; the result therefore carries the times the database stamped.
  return get_for_channel(channel_id);
}

std::vector<OrderedJson> EngineRouteRepository::list() const {
  const auto rows = db_session(
      config_,
      [](Connection& conn) {
        // Name and id break ties, so routes of equal priority keep a steady order.
        return conn.query(route_select() + " ORDER BY " + kPriorityRead + ", name, id");
      },
      kRead);
  std::vector<OrderedJson> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(route_from_row(row));
  return out;
}

std::optional<OrderedJson> EngineRouteRepository::get(int64_t route_id) const {
  const auto row = db_session(
      config_,
      [&](Connection& conn) { return conn.query_one(route_select() + " WHERE id = ?", route_id); },
      kRead);
  if (!row) return std::nullopt;
  return route_from_row(*row);
}

int64_t EngineRouteRepository::create(const OrderedJson& payload) const {
  return db_session(config_, [&](Connection& conn) { return insert_route(conn, payload); });
}

bool EngineRouteRepository::update(int64_t route_id, const OrderedJson& payload) const {
  // Checked before the merge, because `it.key()` works only on a map, and `route_values` sees the
  // merged map, never the payload itself.
  if (!payload.is_object()) throw StorePayloadError("An engine route must be a JSON object.");
  return db_session(config_, [&](Connection& conn) {
    const auto row = conn.query_one(route_select() + " WHERE id = ?", route_id);
    if (!row) return false;
    OrderedJson merged = route_from_row(*row);
    // Replaces whole values by key: a payload with only `match` keeps the stored name and
    // channels, but its `match` takes the place of the stored one without merging inside it. Keys
    // such as `id` or `createdAt` may be overlaid too, yet `route_values` does not read them, so
    // they change nothing.
    for (auto it = payload.begin(); it != payload.end(); ++it) merged[it.key()] = it.value();
    SqlParams values = route_values(merged);
    // The id fills the ninth placeholder, the one in the WHERE clause, and so must come after the
    // eight column values.
    values.emplace_back(route_id);
    execute_params(conn,
                   "UPDATE engine_routes SET name = ?, source_channel_id = ?, "
                   "destination_channel_id = ?, priority = ?, enabled = ?, auto_deliver = ?, "
                   "match_json = ?, transform_json = ?, updated_at = CURRENT_TIMESTAMP "
                   "WHERE id = ?",
                   values);
    return true;
  });
}

bool EngineRouteRepository::remove(int64_t route_id) const {
  return db_session(config_, [&](Connection& conn) {
    return conn.execute("DELETE FROM engine_routes WHERE id = ?", route_id) > 0;
  });
}

std::vector<OrderedJson> EngineRouteRepository::import_routes(const OrderedJson& routes) const {
  if (!routes.is_array()) return {};
  return db_session(config_, [&](Connection& conn) {
    std::vector<OrderedJson> created;
    for (const auto& route : routes) {
      // An entry that is not a map throws StorePayloadError here, which ends the whole import: if
      // the third of five is bad, the first two are not kept either.
      const int64_t id = insert_route(conn, route);
      // Read back on the same connection, which sees its own uncommitted insert, so the result
      // includes the id and times set by the database.
      created.push_back(route_from_row(*conn.query_one(route_select() + " WHERE id = ?", id)));
    }
    return created;
  });
}

}  // namespace tavrin::platform
