/*
 * Runs the common SQL of tables that differ in name, columns and row decoding, which a
 * `NamedTable` supplies. Table and column names are joined into the statement text, because SQL
 * cannot bind identifiers, so they must come from code and not from input; values are bound as
 * parameters. Reads fetch rows in a `kRead` session, then decode their JSON text columns once the
 * session call has returned. Writes take values in the order of `spec.columns`.
 */
#include "platform/repositories/named_table.h"

#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::platform::named_table {

OrderedJson decode_config(OrderedJson row) {
  row["config_json"] = json_load(row["config_json"], OrderedJson::object());
  return row;
}

OrderedJson decode_details(OrderedJson row) {
  row["details_json"] = json_load(row["details_json"], OrderedJson::object());
  return row;
}

std::vector<OrderedJson> decode_all(std::vector<OrderedJson> rows, Decoder decode) {
  for (auto& row : rows) row = decode(std::move(row));
  return rows;
}

// A value that `whole_number` finds absent gives `fallback`. With a fallback of 30, a stored 0
// gives 30 when `zero_takes_fallback` is set and 0 when it is not.
int64_t whole_or(const OrderedJson& record, std::string_view key, int64_t fallback,
                 bool zero_takes_fallback) {
  const auto value = whole_number(field(record, key), key);
  if (!value || (zero_takes_fallback && *value == 0)) return fallback;
  return *value;
}

OrderedJson map_text(const OrderedJson& record, std::string_view key) {
  return json_column_text(field(record, key), "{}");
}

std::vector<OrderedJson> list_by_name(const Config& config, const NamedTable& spec) {
  return decode_all(
      db_session(
          config,
          [&](Connection& conn) {
            // Names may repeat, so `id` settles the order among equal ones.
            return conn.query("SELECT * FROM " + std::string(spec.table) + " ORDER BY name, id");
          },
          kRead),
      spec.decode);
}

std::optional<OrderedJson> get_row(const Config& config, const NamedTable& spec, int64_t id) {
  auto row = db_session(
      config,
      [&](Connection& conn) {
        return conn.query_one("SELECT * FROM " + std::string(spec.table) + " WHERE id = ?", id);
      },
      kRead);
  // An unknown id leaves `row` empty, and the decoder must not run on it.
  if (row) *row = spec.decode(std::move(*row));
  return row;
}

int64_t insert_row(Connection& conn, const NamedTable& spec, const SqlParams& values) {
  std::string marks;
  // Three columns give "?, ?, ?", one mark for each value.
  for (size_t i = 0; i < spec.columns.size(); ++i) marks += i ? ", ?" : "?";
  execute_params(conn,
                 "INSERT INTO " + std::string(spec.table) + " (" +
                     platform::join(spec.columns, ", ") + ") VALUES (" + marks + ")",
                 values);
  // SQLite keeps this id per connection, so it must be read here before another insert on `conn`.
  return conn.last_insert_rowid();
}

int64_t insert_row(const Config& config, const NamedTable& spec, const SqlParams& values) {
  return db_session(config, [&](Connection& conn) { return insert_row(conn, spec, values); });
}

bool update_row(const Config& config, const NamedTable& spec, int64_t id, SqlParams values) {
  // The id's mark comes last in the statement, after those of the columns.
  values.emplace_back(id);
  return db_session(config, [&](Connection& conn) {
    // The join puts " = ?" between names only, so the last needs its own: a, b gives "a = ?, b =
    // ?". False means no row has this id.
    return execute_params(conn,
                          "UPDATE " + std::string(spec.table) + " SET " +
                              platform::join(spec.columns, " = ?, ") + " = ?" +
                              ", updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                          values) > 0;
  });
}

bool delete_row(const Config& config, const char* table, int64_t id) {
  return db_session(config, [&](Connection& conn) {
    return conn.execute("DELETE FROM " + std::string(table) + " WHERE id = ?", id) > 0;
  });
}

std::vector<OrderedJson> list_runs_of(const Config& config, const char* table,
                                      const char* owner_column, const char* time_column,
                                      std::optional<int64_t> owner_id, int64_t limit) {
  SqlConditions where;
  // Without an owner, the runs of all owners compete for the limit.
  if (owner_id) where.add(std::string(owner_column) + " = ?", {*owner_id});
  SqlParams params = where.params;
  params.emplace_back(limit);
  return decode_all(db_session(
                        config,
                        [&](Connection& conn) {
                          // Newest first; `id` orders runs of the same time, so the limit cuts at
                          // a definite row.
                          return query_rows(conn,
                                            "SELECT * FROM " + std::string(table) + where.where() +
                                                " ORDER BY " + sql_time(time_column) +
                                                " DESC, id DESC LIMIT ?",
                                            params);
                        },
                        kRead),
                    decode_details);
}

}  // namespace tavrin::platform::named_table
