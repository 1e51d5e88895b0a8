/*
 * Keeps channels, their destinations and the records of their runs in SQL tables, and turns rows
 * into JSON records and back. A saved channel goes through normalise_channel, which refuses values
 * of the wrong kind and fills in defaults, and is then bound in the order of the shared column
 * lists; a read selects by the same lists and decodes JSON text and flags. A channel's row and its
 * destination rows are written in one session, the destinations being replaced as a whole. Channel
 * writes hold a ChannelStoreWrite, which moves a shared counter when it ends, so that a holder of
 * a copy can tell that it may be stale. Writes of runs go through grouped_write and leave that
 * counter alone.
 */
#include "platform/repositories/channel_repository.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::platform {
namespace {

constexpr DbSession::Mode kRead = DbSession::Mode::read;

// Shared by the threads of this process and starting again from 0 with it, so a number is only
// worth comparing with another one taken in the same process.
std::atomic<uint64_t> channel_generation{0};

// The columns a destination is read back with. It goes beyond destination_export_fields() by id,
// channel_id and the two timestamps, which a save does not bind.
const std::vector<std::string>& destination_columns() {
  static const std::vector<std::string> columns = {"id",
                                                   "channel_id",
                                                   "name",
                                                   "enabled",
                                                   "sequence_number",
                                                   "destination_set",
                                                   "destination_type",
                                                   "destination_config",
                                                   "filter_config",
                                                   "transformer_config",
                                                   "response_transformer_config",
                                                   "wait_for_response",
                                                   "continue_on_error",
                                                   "created_at",
                                                   "updated_at"};
  return columns;
}

// run_select() puts "r." before each of these names, so an entry must be a plain column of
// channel_runs and not an expression.
const std::vector<std::string>& run_columns() {
  static const std::vector<std::string> columns = {"id",
                                                   "channel_id",
                                                   "message_id",
                                                   "status",
                                                   "source",
                                                   "message_type",
                                                   "started_at",
                                                   "completed_at",
                                                   "transformed_message",
                                                   "response_message",
                                                   "metadata_json",
                                                   "maps_json",
                                                   "error"};
  return columns;
}

const std::vector<std::string>& destination_run_columns() {
  static const std::vector<std::string> columns = {"id",
                                                   "channel_run_id",
                                                   "destination_id",
                                                   "destination_name",
                                                   "destination_type",
                                                   "status",
                                                   "request_message",
                                                   "response_message",
                                                   "response_code",
                                                   "attempts",
                                                   "error",
                                                   "started_at",
                                                   "completed_at",
                                                   "latency_ms",
                                                   "bytes_sent",
                                                   "bytes_received"};
  return columns;
}

// The placeholders of a VALUES list: 3 gives "?, ?, ?" and 0 gives an empty text.
std::string marks(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += i ? ", ?" : "?";
  return out;
}

// Listed explicitly, so that a table upgraded in place (its added columns at the end) reads back
// in the same order as a new one.
std::string channel_select() {
  // The id and the timestamps are added here because channel_columns() holds just what a save
  // binds. The text ends after the table name, so callers append their own WHERE and ORDER BY.
  return "SELECT id, " + join(channel_columns(), ", ") + ", created_at, updated_at FROM channels";
}
std::string destination_select() {
  return "SELECT " + join(destination_columns(), ", ") + " FROM destinations";
}

// An object or list without members counts as nothing too, so a destination_config of {} is
// treated as not given and may be filled from the first destination.
bool holds_nothing(const OrderedJson& value) {
  return is_empty_value(value) || ((value.is_object() || value.is_array()) && value.empty());
}

// Decides both the default of a JSON column and the kind a save accepts, so the two cannot drift
// apart. A key that is not named here counts as a map.
bool is_list_column(std::string_view key) {
  return key == "preprocessor_config" || key == "transformer_config" ||
         key == "response_transformer_config" || key == "postprocessor_config" ||
         key == "metadata_config";
}

// Meant for JSON columns: a plain text column asked for here would get {} as its default.
OrderedJson column_default(std::string_view key) {
  return is_list_column(key) ? OrderedJson::array() : OrderedJson::object();
}

bool is_json_column(std::string_view key) {
  for (auto json_key : CHANNEL_JSON_KEYS) {
    if (json_key == key) return true;
  }
  return false;
}

std::string type_text(const OrderedJson& value) { return to_lower(trim(json_as_text(value))); }

// Compares the trimmed, lower-case text with the aliases in table order and takes the first match.
// A text outside the table is not refused: " FOO " comes back as "foo". Only an empty text gives
// `when_empty`.
template <size_t N>
std::string resolve_alias(
    const OrderedJson& value,
    const std::array<std::pair<std::string_view, std::string_view>, N>& aliases,
    std::string_view when_empty) {
  const std::string text = type_text(value);
  if (text.empty()) return std::string(when_empty);
  for (const auto& [alias, name] : aliases) {
    if (text == alias) return std::string(name);
  }
  return text;
}

// Takes the row by value so that a caller done with it can move it in. The keys must be the raw
// column values; a row that is already decoded must not come through here again.
OrderedJson decode_destination(OrderedJson row) {
  for (auto key : DESTINATION_JSON_KEYS) {
    const std::string name(key);
    // The default handed over has the column's own kind, a list or a map, so code reading the
    // member meets the kind that a save would have accepted.
    row[name] = json_load(row[name], column_default(key));
  }
  for (const char* flag : {"enabled", "wait_for_response", "continue_on_error"}) {
    row[flag] = json_flag(row[flag]);
  }
  return row;
}

// The destination a channel without destination rows runs: made from its own columns.
OrderedJson destination_from_channel(const OrderedJson& channel) {
  OrderedJson out = OrderedJson::object();
  // A null id and null timestamps tell this destination from a stored one. The channel is const
  // here, so its id, name, destination_type and destination_config must already be present, and
  // the config already decoded.
  out["id"] = nullptr;
  out["channel_id"] = channel["id"];
  out["name"] = channel["name"];
  out["enabled"] = true;
  out["sequence_number"] = 1;
  out["destination_set"] = "default";
  out["destination_type"] = channel["destination_type"];
  out["destination_config"] = channel["destination_config"];
  out["filter_config"] = OrderedJson::object();
  out["transformer_config"] = OrderedJson::array();
  out["response_transformer_config"] = OrderedJson::array();
  out["wait_for_response"] = true;
  out["continue_on_error"] = false;
  out["created_at"] = nullptr;
  out["updated_at"] = nullptr;
  return out;
}

OrderedJson decode_channel(OrderedJson row, const std::vector<OrderedJson>& destination_rows) {
  for (auto key : CHANNEL_JSON_KEYS) {
    const std::string name(key);
    row[name] = json_load(row[name], column_default(key));
  }
  row["enabled"] = json_flag(row["enabled"]);
  row["deployed"] = json_flag(row["deployed"]);
  OrderedJson destinations = OrderedJson::array();
  for (const auto& destination : destination_rows) {
    destinations.push_back(decode_destination(destination));
  }
  // A decoded channel therefore has at least one destination, even when the table holds none for
  // it.
  if (destinations.empty()) destinations.push_back(destination_from_channel(row));
  row["destinations"] = std::move(destinations);
  return row;
}

// Reads both tables on the caller's connection, so update() can use it inside its own write
// session. Destinations with equal sequence numbers are ordered by id, which keeps their order the
// same from one read to the next.
std::optional<OrderedJson> read_channel(Connection& conn, int64_t channel_id) {
  auto row = conn.query_one(channel_select() + " WHERE id = ?", channel_id);
  if (!row) return std::nullopt;
  const auto destinations = conn.query(
      destination_select() + " WHERE channel_id = ? ORDER BY sequence_number, id", channel_id);
  return decode_channel(std::move(*row), destinations);
}

// ---- Normalising a channel payload -----------------------------------------------------------

std::string kind_of(const OrderedJson& value) {
  if (value.is_array()) return "a list";
  if (value.is_object()) return "a JSON object";
  if (value.is_string()) return "a text";
  if (value.is_boolean()) return "true or false";
  return "a number";
}

// Every configuration member of a channel or destination has one kind, a map or a list, which
// the engine reads it as; a value of another kind would be stored and then silently do nothing
// (a filter given as a list lets every message through), so a save refuses it naming the member.
// Null and absent members keep their defaults.
template <size_t N>
void refuse_wrong_kinds(const OrderedJson& record, const std::array<std::string_view, N>& keys,
                        const std::string& where) {
  for (const auto key : keys) {
    ChannelSpec::refuse_wrong_config_kind(field(record, key), where + std::string(key),
                                          is_list_column(key));
  }
}

// `position` counts from 1 and supplies both the name and the sequence number when they are
// missing: the third destination of a list becomes "Destination 3" with sequence 3. Each name in
// destination_export_fields() has to be set here, since replace_destinations looks them up in a
// const record.
OrderedJson normalise_destination(const OrderedJson& destination, int64_t position) {
  OrderedJson out = OrderedJson::object();
  const OrderedJson name = field(destination, "name");
  out["name"] =
      is_empty_value(name) ? OrderedJson("Destination " + std::to_string(position)) : name;
  out["enabled"] = flag_column(destination, "enabled", true) != 0;
  out["sequence_number"] =
      whole_number(field(destination, "sequence_number"), position, "sequence_number");
  out["destination_set"] = field_or(destination, "destination_set", "default");
  out["destination_type"] = normalize_destination_type(field(destination, "destination_type"));
  for (auto key : DESTINATION_JSON_KEYS) {
    // These two are maps and the remaining keys are lists. The split has to agree with
    // is_list_column, or a default would be stored that the next save refuses.
    if (key == "destination_config" || key == "filter_config") {
      out[std::string(key)] = field_or(destination, key, OrderedJson::object());
    } else {
      out[std::string(key)] = field_or(destination, key, OrderedJson::array());
    }
  }
  out["wait_for_response"] = flag_column(destination, "wait_for_response", true) != 0;
  out["continue_on_error"] = flag_column(destination, "continue_on_error", false) != 0;
  return out;
}

// What normalise_channel hands to the writers. `channel` holds a value for each name in
// channel_columns(), and `destinations` keeps the order of the payload.
struct NormalisedChannel {
  OrderedJson channel;  // the channel columns, in table order
  std::vector<OrderedJson> destinations;
};

// Checks and completes a payload without touching the database; both callers run it before their
// first write, so a StorePayloadError leaves the rows as they were. The destinations are settled
// first, because the channel's own destination type and config may be taken from the first of
// them.
NormalisedChannel normalise_channel(const OrderedJson& payload) {
  if (!payload.is_object()) throw StorePayloadError("A channel must be a JSON object.");
  refuse_wrong_kinds(payload, CHANNEL_JSON_KEYS, "");

  // The destinations: the payload's list, else one made from the channel's own destination.
  std::vector<OrderedJson> given;
  const OrderedJson listed = field(payload, "destinations");
  if (!listed.is_null() && !listed.is_array()) {
    throw StorePayloadError("destinations must be a list.");
  }
  if (listed.is_array()) {
    for (const auto& destination : listed) {
      if (!destination.is_object()) {
        throw StorePayloadError("Each destination must be a JSON object.");
      }
      // given.size() is the index of the current entry, since each earlier entry was either added
      // or ended the call. A list given as the filter of the second destination reads
      // "destinations[1].filter_config must be a JSON object, not a list."
      refuse_wrong_kinds(destination, DESTINATION_JSON_KEYS,
                         "destinations[" + std::to_string(given.size()) + "].");
      given.push_back(destination);
    }
  }
  const OrderedJson own_type = field(payload, "destination_type");
  const OrderedJson own_config = field(payload, "destination_config");
  // An empty list is treated like an absent one: when the payload still names its own destination
  // type or config, one destination is made from them. Sending destinations as [] therefore leaves
  // a channel without destination rows only if both of those hold nothing as well.
  if (given.empty() && (!holds_nothing(own_type) || !holds_nothing(own_config))) {
    OrderedJson made = OrderedJson::object();
    made["name"] = field_or(payload, "name", "Primary destination");
    made["enabled"] = true;
    made["sequence_number"] = 1;
    // A config without a type is still a destination: it is kept and gets the type "store_only".
    made["destination_type"] = own_type.is_null() ? OrderedJson("store_only") : own_type;
    made["destination_config"] = own_config.is_null() ? OrderedJson::object() : own_config;
    made["filter_config"] = OrderedJson::object();
    made["transformer_config"] = OrderedJson::array();
    made["response_transformer_config"] = OrderedJson::array();
    made["continue_on_error"] = false;
    given.push_back(std::move(made));
  }

  NormalisedChannel out;
  for (size_t i = 0; i < given.size(); ++i) {
    // The index counts from 0 and positions from 1, hence the added one.
    out.destinations.push_back(normalise_destination(given[i], static_cast<int64_t>(i) + 1));
  }

  // The channel's own type wins when it is given, and otherwise the first destination's is copied
  // up. A channel with neither ends as "store_only" through normalize_destination_type below. The
  // config is settled in the same way, but on its own, so type and config can come from different
  // places.
  OrderedJson destination_type = own_type;
  if (holds_nothing(destination_type) && !out.destinations.empty()) {
    destination_type = out.destinations.front()["destination_type"];
  }
  OrderedJson destination_config = own_config;
  if (holds_nothing(destination_config)) {
    destination_config = out.destinations.empty() ? OrderedJson::object()
                                                  : out.destinations.front()["destination_config"];
  }

  OrderedJson& channel = out.channel;
  channel = OrderedJson::object();
  // Going through channel_columns() gives the record a value for each column, which channel_params
  // relies on. Members of the payload that are not columns are dropped here without an error.
  for (const auto& column : channel_columns()) {
    if (column == "name") {
      channel[column] = field(payload, "name");
    } else if (column == "description") {
      channel[column] = field_or(payload, column, "");
    } else if (column == "enabled") {
      channel[column] = flag_column(payload, column, true) != 0;
    } else if (column == "deployed") {
      // Whether a listener runs is known only to deploy and undeploy (`set_deployed`); a payload
      // that names the flag, often from a read taken before a deploy, never decides it.
      channel[column] = false;
    } else if (column == "source_type") {
      channel[column] = normalize_source_type(field(payload, column));
    } else if (column == "destination_type") {
      channel[column] = normalize_destination_type(destination_type);
    } else if (column == "destination_config") {
      channel[column] = destination_config;
    } else if (column == "inbound_data_type" || column == "outbound_data_type") {
      channel[column] = field_or(payload, column, "HL7V2");
    } else if (column == "initial_state") {
      channel[column] = field_or(payload, column, "stopped");
    } else {
      // Just the JSON columns come this far, and column_default gives them [] or {}. A new plain
      // column needs a branch of its own above, or it would get {} as its default.
      channel[column] = field_or(payload, column, column_default(column));
    }
  }
  return out;
}

// A record's value as bound to its column: JSON columns as JSON text, flags as 0 or 1.
OrderedJson column_value(const OrderedJson& value, bool json_column) {
  // The JSON test comes first, so a boolean is turned into 0 or 1 only in a plain column.
  if (json_column) return to_json_text(value);
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return value;
}

// The values must come in the same order as the names in the SQL text, as both are made by walking
// channel_columns(). `with_deployed` false goes with the UPDATE that leaves that column out; used
// with the INSERT, it would shift the values after it by one column.
SqlParams channel_params(const OrderedJson& channel, bool with_deployed = true) {
  SqlParams params;
  for (const auto& column : channel_columns()) {
    if (column == "deployed" && !with_deployed) continue;
    params.push_back(column_value(channel[column], is_json_column(column)));
  }
  return params;
}

// Deletes the channel's destinations and inserts the given ones anew, so their ids are assigned
// again on each save and an id kept from before may no longer name the same destination. It works
// on the caller's connection, so the rows change in the same session as the channel's own row.
void replace_destinations(Connection& conn, int64_t channel_id,
                          const std::vector<OrderedJson>& destinations) {
  conn.execute("DELETE FROM destinations WHERE channel_id = ?", channel_id);
  // The text is built once and reused. It names channel_id and then the eleven export fields,
  // which is the order in which the loop below fills the twelve parameters.
  static const std::string sql = "INSERT INTO destinations (channel_id, " +
                                 join(destination_export_fields(), ", ") + ") VALUES (?, " +
                                 marks(destination_export_fields().size()) + ")";
  for (const auto& destination : destinations) {
    SqlParams params{channel_id};
    for (const auto& column : destination_export_fields()) {
      bool json_column = false;
      for (auto key : DESTINATION_JSON_KEYS) json_column = json_column || key == column;
      OrderedJson value = destination[column];
      if (column == "destination_type") value = normalize_destination_type(value);
      params.push_back(column_value(value, json_column));
    }
    execute_params(conn, sql, params);
  }
}

// ---- Runs -----------------------------------------------------------------------------------

// A run's map column as written: the JSON text of the given value, "{}" when absent or null.
std::string map_text(const OrderedJson& payload, std::string_view key) {
  const OrderedJson value = field(payload, key);
  return value.is_null() ? std::string("{}") : to_json_text(value);
}

// Fills in the present time when none is given, for update_run and create_destination_run. A new
// run does not use it: there a null completed_at is stored as null.
OrderedJson completed_at(const OrderedJson& payload) {
  const OrderedJson value = field(payload, "completed_at");
  return value.is_null() ? OrderedJson(utc_now_iso()) : value;
}

std::vector<OrderedJson> destination_runs_of(Connection& conn, int64_t run_id) {
  return conn.query("SELECT " + join(destination_run_columns(), ", ") +
                        " FROM destination_runs WHERE channel_run_id = ? ORDER BY id",
                    run_id);
}

// The separator ", r." prefixes the names after the first, giving "SELECT r.id, r.channel_id,
// ...". The LEFT JOIN keeps a run whose channel no longer exists, with a null channel_name. The
// text ends after the join, so callers can add conditions on r.
std::string run_select() {
  return "SELECT r." + join(run_columns(), ", r.") +
         ", c.name AS channel_name, "
         "(SELECT COUNT(*) FROM destination_runs d WHERE d.channel_run_id = r.id) "
         "AS destination_count "
         "FROM channel_runs r LEFT JOIN channels c ON c.id = r.channel_id";
}

}  // namespace

// ---- Shared readers -----------------------------------------------------------------------------

bool is_listener_source_type(std::string_view type) {
  // The comparison is exact, so the caller passes a trimmed, lower-case type, as ChannelSpec::read
  // does.
  if (type == "listener") return true;
  for (const auto& [alias, name] : SOURCE_TYPE_ALIASES) {
    if (type == alias && name == "listener") return true;
  }
  return false;
}

void ChannelSpec::refuse_wrong_config_kind(const OrderedJson& value, std::string_view member,
                                           bool list) {
  // Null passes whichever kind is wanted, since it means that the default applies. Any other value
  // must be a list when `list` is set and an object when it is not.
  if (value.is_null() || (list ? value.is_array() : value.is_object())) return;
  throw StorePayloadError(std::string(member) + " must be " + (list ? "a list" : "a JSON object") +
                          ", not " + kind_of(value) + ".");
}

// Reads the settings of a channel record into typed members. A number that cannot be read does not
// stop it: the member stays empty or falls back to a default, and the `_given` flags tell a
// missing value from an unreadable one.
ChannelSpec ChannelSpec::read(const OrderedJson& channel) {
  // The whole number a configured value holds: integers, integral fractions and texts of digits.
  const auto integer_of = [](const OrderedJson& value) -> std::optional<int64_t> {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
      const double d = value.get<double>();
      // The limits are -2^63, included, and 2^63, excluded, because converting a double outside
      // them to int64_t is undefined. Written as a negated test, it also turns NaN away. Then
      // 2575.0 gives 2575, while 2575.5 differs from its whole part and gives nothing.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
      if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
      return std::nullopt;
    }
    if (value.is_string()) return parse_integer(trim(value.get<std::string>()));
    return std::nullopt;
  };
  // Just null and the empty text count as not given; 0, false and a text of blanks are given. A
  // port of "abc" thus sets port_given while port stays empty.
  const auto is_given = [](const OrderedJson& value) {
    return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
  };

  ChannelSpec spec;
  const OrderedJson& id = json_member(channel, "id");
  spec.id = integer_of(id);
  spec.id_text = json_as_text(id);
  const std::string type = json_as_text(json_member(channel, "source_type"));
  spec.source_type = to_lower(trim(type));
  if (spec.source_type.empty()) spec.source_type = "manual";
  // Made from the untrimmed type, unlike source_type: " Listener " gives the source_type
  // "listener" but the trigger_type " listener ". Aliases are not resolved in either; `listens`
  // takes them into account.
  spec.trigger_type = to_lower(type);
  if (spec.trigger_type.empty()) spec.trigger_type = "manual";
  spec.listens = is_listener_source_type(spec.source_type);

  const OrderedJson& source = json_member(channel, "source_config");
  const OrderedJson& host = json_member(source, "host");
  spec.host_given = is_given(host);
  spec.host = json_as_text(host);
  const OrderedJson& port = json_member(source, "port");
  spec.port_given = is_given(port);
  spec.port = integer_of(port);
  // Differs from `port` in two cases. A text without a number gives 0 here and an empty `port`,
  // and a fraction such as 2575.0 sets `port` to 2575 but leaves port_number at its initial value.
  if (port.is_number_integer()) {
    spec.port_number = port.get<int64_t>();
  } else if (port.is_string()) {
    spec.port_number = parse_integer(trim(port.get<std::string>())).value_or(0);
  }

  const OrderedJson& strict = json_member(source, "strict_validation");
  // Accepts each JSON kind with a truth value of its own: texts through is_truthy, numbers when
  // not zero, lists and objects when not empty. Null or a missing member matches no branch and
  // keeps the member's initial value.
  if (strict.is_string()) {
    spec.strict_validation = is_truthy(strict.get_ref<const std::string&>());
  } else if (strict.is_boolean()) {
    spec.strict_validation = strict.get<bool>();
  } else if (strict.is_number()) {
    spec.strict_validation = strict.get<double>() != 0.0;
  } else if (strict.is_array() || strict.is_object()) {
    spec.strict_validation = !strict.empty();
  }

  const OrderedJson& forward = json_member(source, "forward");
  const OrderedJson& targets = json_member(forward, "targets");
  if (targets.is_array()) {
    // Keeps the ids in the order given, each once, without the channel's own. For channel 7, the
    // list [3, "3", 7, true, 5.0] gives 3 and 5: the second 3 is a repeat, 7 is the channel
    // itself, and true is not a number.
    for (const OrderedJson& target : targets) {
      if (target.is_boolean()) continue;
      const std::optional<int64_t> target_id = integer_of(target);
      if (!target_id || std::to_string(*target_id) == spec.id_text) continue;
      if (std::find(spec.forward_targets.begin(), spec.forward_targets.end(), *target_id) ==
          spec.forward_targets.end()) {
        spec.forward_targets.push_back(*target_id);
      }
    }
  }
  const OrderedJson& cap = json_member(forward, "cap");
  std::optional<int64_t> cap_value = cap.is_boolean() ? std::nullopt : integer_of(cap);
  // A missing, unreadable or zero cap becomes the default, while a negative one is left for the
  // clamp: 0 gives kDefaultForwardCap and -4 gives 1. The default passes through the clamp as
  // well, so the result stays within 1 and kMaxForwardCap.
  if (!cap_value || *cap_value == 0) cap_value = kDefaultForwardCap;
  spec.forward_cap = std::clamp<int64_t>(*cap_value, 1, kMaxForwardCap);
  return spec;
}

// The result need not be a known type, since a text outside the alias table is kept; a caller that
// picks behaviour by type needs a branch for the unknown.
std::string normalize_destination_type(const OrderedJson& value) {
  return resolve_alias(value, DESTINATION_TYPE_ALIASES, "store_only");
}

std::string normalize_source_type(const OrderedJson& value) {
  return resolve_alias(value, SOURCE_TYPE_ALIASES, "manual");
}

// Drives the SELECT, INSERT and UPDATE texts, the bound values, the normalising and the export, so
// its order may change but only here. A new JSON column also has to be in CHANNEL_JSON_KEYS, and
// in is_list_column if it holds a list; otherwise it is neither encoded nor decoded, or gets the
// wrong default.
const std::vector<std::string>& channel_columns() {
  static const std::vector<std::string> columns = {"name",
                                                   "description",
                                                   "enabled",
                                                   "deployed",
                                                   "source_type",
                                                   "source_config",
                                                   "filter_config",
                                                   "preprocessor_config",
                                                   "transformer_config",
                                                   "response_transformer_config",
                                                   "postprocessor_config",
                                                   "metadata_config",
                                                   "destination_type",
                                                   "destination_config",
                                                   "inbound_data_type",
                                                   "outbound_data_type",
                                                   "initial_state",
                                                   "layout_config"};
  return columns;
}

// Used for the export and for the INSERT of destinations alike. A field missing here would be lost
// on each save and not just in the file, because a save writes all of a channel's destinations
// again.
const std::vector<std::string>& destination_export_fields() {
  static const std::vector<std::string> fields = {"name",
                                                  "enabled",
                                                  "sequence_number",
                                                  "destination_set",
                                                  "destination_type",
                                                  "destination_config",
                                                  "filter_config",
                                                  "transformer_config",
                                                  "response_transformer_config",
                                                  "wait_for_response",
                                                  "continue_on_error"};
  return fields;
}

// ---- Channels ---------------------------------------------------------------------------------

std::vector<OrderedJson> ChannelRepository::list(bool enabled_only, bool deployed_only) const {
  SqlConditions where;
  if (enabled_only) where.add("enabled = 1");
  if (deployed_only) where.add("deployed = 1");
  return db_session(
      config_,
      [&](Connection& conn) {
        const auto rows =
            query_rows(conn, channel_select() + where.where() + " ORDER BY name, id", where.params);
        std::map<int64_t, std::vector<OrderedJson>> by_channel;
        // The rows come sorted by sequence number and id within a channel, and appending them
        // keeps that order in each group.
        for (auto& destination :
             conn.query(destination_select() + " ORDER BY channel_id, sequence_number, id")) {
          // Taken before the row is moved from on the next line.
          const int64_t channel_id = destination["channel_id"].get<int64_t>();
          by_channel[channel_id].push_back(std::move(destination));
        }
        // A named empty list lets the choice below yield a reference in both cases, so no group of
        // destinations is copied just to be passed on.
        static const std::vector<OrderedJson> none;
        std::vector<OrderedJson> channels;
        channels.reserve(rows.size());
        for (const auto& row : rows) {
          const auto found = by_channel.find(row["id"].get<int64_t>());
          channels.push_back(decode_channel(row, found == by_channel.end() ? none : found->second));
        }
        return channels;
      },
      kRead);
}

std::optional<OrderedJson> ChannelRepository::get(int64_t channel_id) const {
  return db_session(
      config_, [&](Connection& conn) { return read_channel(conn, channel_id); }, kRead);
}

int64_t ChannelRepository::count(bool deployed_only) const {
  return db_session(
      config_,
      [&](Connection& conn) {
        return conn
            .scalar(deployed_only ? "SELECT COUNT(*) FROM channels WHERE deployed = 1"
                                  : "SELECT COUNT(*) FROM channels")
            .get<int64_t>();
      },
      kRead);
}

std::optional<OrderedJson> ChannelRepository::find_by_name(std::string_view channel_name) const {
  return db_session(
      config_,
      [&](Connection& conn) -> std::optional<OrderedJson> {
        // COLLATE BINARY makes the match exact, upper and lower case included, whatever collation
        // the column has. When several channels share the name, the one with the lowest id is
        // returned.
        const OrderedJson id =
            conn.scalar("SELECT id FROM channels WHERE name = ? COLLATE BINARY ORDER BY id LIMIT 1",
                        channel_name);
        if (id.is_null()) return std::nullopt;
        return read_channel(conn, id.get<int64_t>());
      },
      kRead);
}

// Finds stored rows only. The destination that a read makes up for a channel without rows has a
// null id and cannot be fetched here.
std::optional<OrderedJson> ChannelRepository::get_destination(int64_t destination_id) const {
  return db_session(
      config_,
      [&](Connection& conn) -> std::optional<OrderedJson> {
        auto row = conn.query_one(destination_select() + " WHERE id = ?", destination_id);
        if (!row) return std::nullopt;
        return decode_destination(std::move(*row));
      },
      kRead);
}

// Take the number before reading the rows and keep it with the copy; taken afterwards, it could
// already count a write that the copy does not show. The acquire load pairs with the increment in
// the destructor below.
uint64_t channel_store_generation() { return channel_generation.load(std::memory_order_acquire); }

// Declared before the session it guards, so the number moves only after the commit and a reader
// that took the old number reads again. The write waits for its commit even under a deferring
// scope, or the number would move while other connections still read the old rows.
ChannelStoreWrite::~ChannelStoreWrite() {
  // Runs on each way out of the writing method, also after an exception or when no row matched. A
  // new number therefore means that the rows may have changed, and at worst costs a reader one
  // needless read.
  channel_generation.fetch_add(1, std::memory_order_acq_rel);
}

int64_t ChannelRepository::insert_channel(const OrderedJson& payload) const {
  const ChannelStoreWrite write;
  // Done before the session is opened, so a refused payload never gets as far as the database.
  const NormalisedChannel normalised = normalise_channel(payload);
  static const std::string sql = "INSERT INTO channels (" + join(channel_columns(), ", ") +
                                 ") VALUES (" + marks(channel_columns().size()) + ")";
  const SqlParams params = channel_params(normalised.channel);
  return db_session(config_, [&](Connection& conn) {
    execute_params(conn, sql, params);
    // Has to be read before replace_destinations, whose own inserts would change the last row id.
    const int64_t channel_id = conn.last_insert_rowid();
    replace_destinations(conn, channel_id, normalised.destinations);
    return channel_id;
  });
}

int64_t ChannelRepository::create(const OrderedJson& payload) const {
  return insert_channel(payload);
}

// Changes just the members that the payload names: the stored channel is read, the payload laid
// over it, and the result normalised and written back whole. Returns false, with nothing written,
// when the channel does not exist.
bool ChannelRepository::update(int64_t channel_id, const OrderedJson& payload) const {
  if (!payload.is_object()) throw StorePayloadError("A channel must be a JSON object.");
  // Every column but `deployed`, which belongs to deploy and undeploy alone.
  static const std::string sql = [] {
    std::string sets;
    for (const auto& column : channel_columns()) {
      // Each name may end with a comma because updated_at follows the list. The id is the last
      // placeholder, which is why it is appended after the column values.
      if (column != "deployed") sets += column + " = ?, ";
    }
    return "UPDATE channels SET " + sets + "updated_at = CURRENT_TIMESTAMP WHERE id = ?";
  }();
  const ChannelStoreWrite write;
  return db_session(config_, [&](Connection& conn) {
    auto stored = read_channel(conn, channel_id);
    if (!stored) return false;
    // The record read includes its destinations, so a payload that names none writes the stored
    // ones back. For a channel without destination rows this stores the one made from its own
    // columns as a real row.
    OrderedJson merged = std::move(*stored);
    // The merge goes one level deep: a filter_config in the payload replaces the stored one whole,
    // and a destinations list replaces the whole list. A null takes the stored value away, so
    // {"filter_config": null} ends as {}. An id in the payload has no effect, as the UPDATE uses
    // `channel_id`.
    for (auto it = payload.begin(); it != payload.end(); ++it) merged[it.key()] = it.value();
    const NormalisedChannel normalised = normalise_channel(merged);
    SqlParams params = channel_params(normalised.channel, /*with_deployed=*/false);
    params.emplace_back(channel_id);
    execute_params(conn, sql, params);
    replace_destinations(conn, channel_id, normalised.destinations);
    return true;
  });
}

// The one place here that can set the flag to true, since inserts write false and update() leaves
// the column out. Unlike set_enabled it does not touch updated_at, so deploying does not look like
// an edit. False means that no channel has the id.
bool ChannelRepository::set_deployed(int64_t channel_id, bool deployed) const {
  const ChannelStoreWrite write;
  return db_session(config_, [&](Connection& conn) {
    return conn.execute("UPDATE channels SET deployed = ? WHERE id = ?", deployed ? 1 : 0,
                        channel_id) > 0;
  });
}

bool ChannelRepository::set_enabled(int64_t channel_id, bool enabled) const {
  const ChannelStoreWrite write;
  return db_session(config_, [&](Connection& conn) {
    return conn.execute(
               "UPDATE channels SET enabled = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
               enabled ? 1 : 0, channel_id) > 0;
  });
}

// False means that there was no channel with this id.
bool ChannelRepository::remove(int64_t channel_id) const {
  const ChannelStoreWrite write;
  return db_session(config_, [&](Connection& conn) {
    return conn.execute("DELETE FROM channels WHERE id = ?", channel_id) > 0;
  });
}

// ---- Export file ------------------------------------------------------------------------------

std::optional<OrderedJson> ChannelRepository::export_definition(int64_t channel_id) const {
  const auto record = get(channel_id);
  if (!record) return std::nullopt;
  OrderedJson channel = OrderedJson::object();
  for (const auto& column : channel_columns()) channel[column] = (*record)[column];
  channel["destinations"] = OrderedJson::array();
  for (const auto& destination : (*record)["destinations"]) {
    OrderedJson exported = OrderedJson::object();
    for (const auto& name : destination_export_fields()) exported[name] = destination[name];
    channel["destinations"].push_back(std::move(exported));
  }
  OrderedJson file = OrderedJson::object();
  file["format"] = kChannelExportFormat;
  file["version"] = kChannelExportVersion;
  file["exported_at"] = utc_now_iso();
  file["channel"] = std::move(channel);
  return file;
}

int64_t ChannelRepository::import_definition(const OrderedJson& payload) const {
  if (!payload.is_object()) throw StorePayloadError("A channel export file must be a JSON object.");
  // Takes the whole export file as well as a bare channel object: without a "channel" member the
  // payload itself is the channel.
  OrderedJson channel = payload.contains("channel") ? payload["channel"] : payload;
  if (!channel.is_object()) throw StorePayloadError("The file's channel must be a JSON object.");
  // In a bare channel these names can sit beside the columns. They belong to the file or to the
  // row it came from, and the new row gets an id and timestamps of its own.
  for (const char* ignored :
       {"id", "format", "version", "exported_at", "created_at", "updated_at"}) {
    channel.erase(ignored);
  }
  channel["deployed"] = false;
  if (is_empty_value(field(channel, "initial_state"))) channel["initial_state"] = "stopped";
  return insert_channel(channel);
}

// Copies a channel by exporting and inserting it again, so the copy and its destinations get new
// ids. Returns nothing when the source does not exist. The export and the insert are two separate
// sessions.
std::optional<int64_t> ChannelRepository::clone(int64_t channel_id,
                                                std::string_view new_name) const {
  auto exported = export_definition(channel_id);
  if (!exported) return std::nullopt;
  OrderedJson channel = std::move((*exported)["channel"]);
  if (new_name.empty()) {
    // Refers into the record being changed, which works because the new text is complete before it
    // is assigned. A channel "Lab" becomes "Lab Copy"; a name that is not a text is written out as
    // JSON first.
    const OrderedJson& name = channel["name"];
    channel["name"] = (name.is_string() ? name.get<std::string>() : to_json_text(name)) + " Copy";
  } else {
    channel["name"] = std::string(new_name);
  }
  channel["deployed"] = false;
  // A copy starts stopped whatever the source has, but `enabled` is carried over as it is.
  channel["initial_state"] = "stopped";
  return insert_channel(channel);
}

// ---- Runs -------------------------------------------------------------------------------------

namespace {

// The order is shared with run_params_of and the eleven placeholders in run_insert_sql, so a new
// column has to be added in all three. started_at is not named, so the insert leaves it to the
// table.
constexpr std::string_view kRunColumns =
    "channel_id, message_id, status, source, message_type, transformed_message, "
    "response_message, metadata_json, maps_json, error, completed_at";

// A run's parameters in column order: `member(key)` gives each column written as it is.
template <class Member>
SqlParams run_params_of(Member member, std::string metadata_text, std::string maps_text) {
  SqlParams params;
  params.reserve(11);
  // Seven plain columns, then the two JSON texts, then error and completed_at make up the eleven
  // values. `member` is called once for each key, so it may move the value out of its record.
  for (const char* key : {"channel_id", "message_id", "status", "source", "message_type",
                          "transformed_message", "response_message"}) {
    params.push_back(member(key));
  }
  params.emplace_back(std::move(metadata_text));
  params.emplace_back(std::move(maps_text));
  params.push_back(member("error"));
  params.push_back(member("completed_at"));
  return params;
}

// Copies the values and leaves the payload whole, for callers that still need it.
SqlParams run_params(const OrderedJson& payload) {
  return run_params_of([&](const char* key) { return field(payload, key); },
                       map_text(payload, "metadata_json"), map_text(payload, "maps_json"));
}

// A PendingWrite keeps the address of this text, so the text has to outlive it; being static, it
// does.
const std::string& run_insert_sql() {
  static const std::string sql = "INSERT INTO channel_runs (" + std::string(kRunColumns) +
                                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

// A member given up by its record, or null.
OrderedJson take_field(OrderedJson& record, const char* key) {
  // The key stays in the record with a moved-from value, so it must not be read again afterwards.
  // A record that is not an object gives null for each key.
  if (!record.is_object()) return nullptr;
  const auto found = record.find(key);
  return found == record.end() ? OrderedJson(nullptr) : std::move(found.value());
}

}  // namespace

// Moves the messages out of the payload instead of copying them, so the payload is used up
// afterwards. A `maps_text` from the caller is bound as it stands in place of the payload's
// maps_json; it should be JSON text, since get_run decodes that column.
PendingWrite ChannelRepository::pending_run(OrderedJson&& payload,
                                            std::optional<std::string> maps_text) {
  std::string metadata_text = map_text(payload, "metadata_json");
  if (!maps_text) maps_text = map_text(payload, "maps_json");
  return PendingWrite{&run_insert_sql(),
                      run_params_of([&](const char* key) { return take_field(payload, key); },
                                    std::move(metadata_text), std::move(*maps_text))};
}

int64_t ChannelRepository::create_run(const OrderedJson& payload) const {
  // The payload is const, so this picks the copying overload. The parameters are complete before
  // grouped_write is entered.
  const PendingWrite insert = pending_run(payload);
  return grouped_write(config_, [&](Connection& conn) { return insert.write(conn); });
}

PendingWrite ChannelRepository::pending_run(const OrderedJson& payload) {
  return PendingWrite{&run_insert_sql(), run_params(payload)};
}

// Writes all seven columns, unlike update() for channels: a member missing from the payload does
// not keep its stored value but becomes null, "{}" for the two JSON columns, or the present time
// for completed_at. Callers therefore pass the full state of the run.
bool ChannelRepository::update_run(int64_t run_id, const OrderedJson& payload) const {
  const SqlParams params = {field(payload, "status"),
                            field(payload, "transformed_message"),
                            field(payload, "response_message"),
                            map_text(payload, "metadata_json"),
                            map_text(payload, "maps_json"),
                            field(payload, "error"),
                            completed_at(payload),
                            run_id};
  return grouped_write(config_, [&](Connection& conn) {
    return execute_params(conn,
                          "UPDATE channel_runs SET status = ?, transformed_message = ?, "
                          "response_message = ?, metadata_json = ?, maps_json = ?, error = ?, "
                          "completed_at = ? WHERE id = ?",
                          params) > 0;
  });
}

int64_t ChannelRepository::create_destination_run(const OrderedJson& payload) const {
  int64_t attempts = whole_number(field(payload, "attempts"), 1, "attempts");
  // A recorded run counts as at least one attempt, so a given 0 is stored as 1, the same as a
  // missing value.
  if (attempts == 0) attempts = 1;
  // The fourteen values follow the order of the column names in the INSERT below; the two lists
  // have to be changed together.
  const SqlParams params = {field(payload, "channel_run_id"),
                            field(payload, "destination_id"),
                            field(payload, "destination_name"),
                            field(payload, "destination_type"),
                            field(payload, "status"),
                            field(payload, "request_message"),
                            field(payload, "response_message"),
                            field(payload, "response_code"),
                            attempts,
                            field(payload, "error"),
                            whole_number(field(payload, "latency_ms"), 0, "latency_ms"),
                            whole_number(field(payload, "bytes_sent"), 0, "bytes_sent"),
                            whole_number(field(payload, "bytes_received"), 0, "bytes_received"),
                            completed_at(payload)};
  return grouped_write(config_, [&](Connection& conn) {
    execute_params(conn,
                   "INSERT INTO destination_runs (channel_run_id, destination_id, "
                   "destination_name, destination_type, status, request_message, "
                   "response_message, response_code, attempts, error, latency_ms, bytes_sent, "
                   "bytes_received, completed_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   params);
    // Read inside the callback, on the connection that did the insert, before another write can
    // change the last row id.
    return conn.last_insert_rowid();
  });
}

std::vector<OrderedJson> ChannelRepository::list_runs(std::optional<int64_t> channel_id,
                                                      int64_t limit) const {
  SqlConditions where;
  if (channel_id) where.add("r.channel_id = ?", {*channel_id});
  SqlParams params = where.params;
  // The limit is the last placeholder in the statement, so it goes after the parameters of the
  // condition.
  params.emplace_back(limit);
  return db_session(
      config_,
      [&](Connection& conn) {
        // The newest run comes first, and runs with equal start times are ordered by the higher
        // id. metadata_json and maps_json stay JSON text in these rows; get_run is the one that
        // decodes them.
        return query_rows(conn,
                          run_select() + where.where() + " ORDER BY " + sql_time("r.started_at") +
                              " DESC, r.id DESC LIMIT ?",
                          params);
      },
      kRead);
}

// Gives one run with its decoded JSON columns and the destination runs belonging to it, read on
// the same connection. Returns nothing when the id is unknown.
std::optional<OrderedJson> ChannelRepository::get_run(int64_t run_id) const {
  return db_session(
      config_,
      [&](Connection& conn) -> std::optional<OrderedJson> {
        auto run = conn.query_one(run_select() + " WHERE r.id = ?", run_id);
        if (!run) return std::nullopt;
        // The full list is added under "destinations" below, so the count that run_select adds for
        // lists is not needed here.
        run->erase("destination_count");
        (*run)["metadata_json"] = json_load((*run)["metadata_json"], OrderedJson::object());
        (*run)["maps_json"] = json_load((*run)["maps_json"], OrderedJson::object());
        (*run)["destinations"] = OrderedJson::array();
        for (auto& destination : destination_runs_of(conn, run_id)) {
          (*run)["destinations"].push_back(std::move(destination));
        }
        return run;
      },
      kRead);
}

ChannelRepository::RunCounts ChannelRepository::run_counts(
    std::optional<int64_t> channel_id) const {
  SqlConditions where;
  // For one channel all its runs count, with or without a message id. Across all channels just the
  // runs tied to a message do, so the overall figure can be lower than the sum of the channels'
  // figures.
  if (channel_id) {
    where.add("r.channel_id = ?", {*channel_id});
  } else {
    where.add("r.message_id IS NOT NULL", {});
  }
  return db_session(
      config_,
      [&](Connection& conn) {
        RunCounts counts;
        // A CASE without ELSE gives null, which COUNT skips, so one pass yields both numbers. An
        // aggregate without GROUP BY returns one row even when no run matches, so at(0) exists and
        // holds zeros.
        const auto runs = query_rows(
            conn,
            "SELECT COUNT(*) AS runs, "
            "COUNT(CASE WHEN r.status IN ('error', 'partial_error') THEN 1 END) AS failed "
            "FROM channel_runs r" +
                where.where(),
            where.params);
        counts.runs = runs.at(0).at("runs").get<int64_t>();
        counts.failed_runs = runs.at(0).at("failed").get<int64_t>();
        // The same condition is used again, which is why channel_runs has the alias r in both
        // queries. Delivered and failed need not add up to the total: one "sent", one "error" and
        // one with a status outside both lists give 3, 1 and 1.
        const auto attempts = query_rows(
            conn,
            "SELECT COUNT(*) AS total, "
            "COUNT(CASE WHEN d.status IN ('sent', 'stored', 'processed') THEN 1 END) AS delivered, "
            "COUNT(CASE WHEN d.status = 'error' THEN 1 END) AS failed "
            "FROM destination_runs d JOIN channel_runs r ON r.id = d.channel_run_id" +
                where.where(),
            where.params);
        counts.destination_runs = attempts.at(0).at("total").get<int64_t>();
        counts.delivered = attempts.at(0).at("delivered").get<int64_t>();
        counts.failed_deliveries = attempts.at(0).at("failed").get<int64_t>();
        return counts;
      },
      kRead);
}

}  // namespace tavrin::platform
