/*
 * Binds the diagnostics profiles to the shared helpers of `named_table`: `profile_table` describes
 * the table, `profile_values` turns a record into its column values, and the profile methods pass
 * these on. Runs are inserted by a statement of their own, while their listing goes through a
 * shared helper again.
 */
#include "platform/repositories/integration_profile_repository.h"

#include "platform/json_values.h"
#include "platform/repositories/named_table.h"
#include "platform/text.h"

namespace tavrin::platform {

namespace {

using namespace named_table;

// Built once, at the first call, and shared by all stores; C++ makes that first initialisation
// sound when several threads arrive together.
const NamedTable& profile_table() {
  static const NamedTable spec{
      "integration_profiles", {"name", "enabled", "profile_type", "config_json"}, decode_config};
  return spec;
}

// The values carry no column names, so their order must be that of the columns in `profile_table`;
// a new column needs an entry in both, at the same place.
SqlParams profile_values(const OrderedJson& profile) {
  return {field(profile, "name"), flag_column(profile, "enabled", true),
          field_or(profile, "profile_type", "deployment"), map_text(profile, "config_json")};
}

}  // namespace

// ---- IntegrationProfileRepository -----------------------------------------------------------

std::vector<OrderedJson> IntegrationProfileRepository::list() const {
  return list_by_name(config_, profile_table());
}

std::optional<OrderedJson> IntegrationProfileRepository::get(int64_t profile_id) const {
  return get_row(config_, profile_table(), profile_id);
}

int64_t IntegrationProfileRepository::create(const OrderedJson& profile) const {
  return insert_row(config_, profile_table(), profile_values(profile));
}

bool IntegrationProfileRepository::update(int64_t profile_id, const OrderedJson& profile) const {
  return update_row(config_, profile_table(), profile_id, profile_values(profile));
}

bool IntegrationProfileRepository::remove(int64_t profile_id) const {
  return delete_row(config_, profile_table().table, profile_id);
}

int64_t IntegrationProfileRepository::create_run(const OrderedJson& run) const {
  const SqlParams values = {field(run, "profile_id"), field(run, "status"), field(run, "summary"),
                            map_text(run, "details_json")};
  return db_session(config_, [&](Connection& conn) {
    execute_params(conn,
                   "INSERT INTO integration_runs (profile_id, status, summary, details_json) "
                   "VALUES (?, ?, ?, ?)",
                   values);
    // Read inside the session, because SQLite keeps the last inserted id per connection.
    return conn.last_insert_rowid();
  });
}

std::vector<OrderedJson> IntegrationProfileRepository::list_runs(std::optional<int64_t> profile_id,
                                                                 int64_t limit) const {
  return list_runs_of(config_, "integration_runs", "profile_id", "created_at", profile_id, limit);
}

}  // namespace tavrin::platform
