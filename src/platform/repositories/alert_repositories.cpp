/*
 * Stores and reads alert rules, alerts and notification routes as JSON maps, with small helpers
 * per table and thin repository methods on top. A write turns the caller's map into a list of
 * column values and hands it, with the table's spec, to the named_table helpers; a read decodes
 * the JSON columns again. The values carry no names, so their order has to follow the column list
 * of the spec. Alerts differ: their list is filtered and paged, and their insert is tried again
 * with dangling references emptied.
 */
#include "platform/repositories/alert_repositories.h"

#include "platform/json_values.h"
#include "platform/repositories/named_table.h"
#include "platform/text.h"

namespace tavrin::platform {

namespace {

using namespace named_table;

// ---- Alert rules ----

OrderedJson decode_rule(OrderedJson row) {
  const OrderedJson ids = json_load(row["route_ids_json"], OrderedJson::array());
  row["route_ids_json"] = ids;
  row["route_ids"] = ids;
  return row;
}

// Built once, on the first call, and shared afterwards. A column added here needs its value at the
// same place in rule_values, or the later values no longer line up with their columns.
const NamedTable& rule_table() {
  static const NamedTable spec{
      "alert_rules",
      {"name", "enabled", "event_type", "severity", "channel_id", "destination_name", "threshold",
       "window_seconds", "notify_in_app", "notify_webhook", "webhook_url", "notify_email",
       "email_to", "route_ids_json"},
      decode_rule};
  return spec;
}

// Picks the list to store: a non-empty route_ids_json wins, then route_ids, then an empty list.
// With an empty route_ids_json and route_ids [3,5] the routes 3 and 5 are stored, so clearing the
// routes of a record that was read means emptying both keys.
OrderedJson route_ids_text(const OrderedJson& rule) {
  OrderedJson ids = json_load(field(rule, "route_ids_json"), OrderedJson::array());
  if (ids.empty()) ids = json_load(field(rule, "route_ids"), OrderedJson::array());
  // The text "null" decodes to null and "{}" to an empty map; both count as empty and must still
  // be stored as a list.
  if (ids.empty()) ids = OrderedJson::array();
  return to_json_text(ids);
}

// The fourteen values in the column order of rule_table. They are made before the statement runs,
// so a threshold that is no number throws while nothing has been written.
SqlParams rule_values(const OrderedJson& rule) {
  return {field(rule, "name"),
          flag_column(rule, "enabled", true),
          field(rule, "event_type"),
          field(rule, "severity"),
          field(rule, "channel_id"),
          field(rule, "destination_name"),
          whole_or(rule, "threshold", 0, false),
          whole_or(rule, "window_seconds", 0, false),
          flag_column(rule, "notify_in_app", true),
          flag_column(rule, "notify_webhook", false),
          field(rule, "webhook_url"),
          flag_column(rule, "notify_email", false),
          field(rule, "email_to"),
          route_ids_text(rule)};
}

// ---- Alerts ----

const NamedTable& alert_table() {
  static const NamedTable spec{"alerts",
                               {"event_type", "severity", "channel_id", "destination_id",
                                "destination_name", "title", "message", "details_json", "status"},
                               decode_details};
  return spec;
}

// The alert as the insert writes it, keyed by column, with its details as a map so that a
// retry can note in it what it dropped.
OrderedJson alert_row(const OrderedJson& alert) {
  OrderedJson details = json_load(field(alert, "details_json"), OrderedJson::object());
  // Text holding null parses to null and does not give the fallback, so it is turned into a map
  // here.
  if (details.is_null()) details = OrderedJson::object();
  OrderedJson row = OrderedJson::object();
  row["event_type"] = field(alert, "event_type");
  // The default stands in for a missing key only: a severity given as null stays null.
  row["severity"] = field_or(alert, "severity", "warning");
  row["channel_id"] = field(alert, "channel_id");
  row["destination_id"] = field(alert, "destination_id");
  row["destination_name"] = field(alert, "destination_name");
  row["title"] = field(alert, "title");
  row["message"] = field(alert, "message");
  row["details_json"] = std::move(details);
  row["status"] = field_or(alert, "status", kAlertOpen);
  return row;
}

// Adds each condition together with its value, so placeholders and parameters stay in step.
// Severity "critical" with channel 7 gives WHERE severity = ? AND channel_id = ? and the
// parameters "critical" and 7.
SqlConditions alert_conditions(const AlertFilters& filters) {
  SqlConditions where;
  if (!filters.status.empty()) where.add("status = ?", {filters.status});
  if (!filters.severity.empty()) where.add("severity = ?", {filters.severity});
  if (!filters.event_type.empty()) where.add("event_type = ?", {filters.event_type});
  if (filters.channel_id != 0) where.add("channel_id = ?", {filters.channel_id});
  return where;
}

// ---- Notification routes, jobs, profiles ----

const NamedTable& route_table() {
  static const NamedTable spec{"notification_routes",
                               {"name", "enabled", "route_type", "target", "config_json"},
                               decode_config};
  return spec;
}

SqlParams route_values(const OrderedJson& route) {
  return {field(route, "name"), flag_column(route, "enabled", true),
          field_or(route, "route_type", "email"), field(route, "target"),
          map_text(route, "config_json")};
}

}  // namespace

// ---- AlertRuleRepository --------------------------------------------------------------------

std::vector<OrderedJson> AlertRuleRepository::list() const {
  return list_by_name(config_, rule_table());
}

std::optional<OrderedJson> AlertRuleRepository::get(int64_t rule_id) const {
  return get_row(config_, rule_table(), rule_id);
}

int64_t AlertRuleRepository::create(const OrderedJson& rule) const {
  return insert_row(config_, rule_table(), rule_values(rule));
}

bool AlertRuleRepository::update(int64_t rule_id, const OrderedJson& rule) const {
  // A key missing from the map does not keep its stored value: webhook_url becomes null and
  // enabled becomes 1.
  return update_row(config_, rule_table(), rule_id, rule_values(rule));
}

bool AlertRuleRepository::remove(int64_t rule_id) const {
  return delete_row(config_, rule_table().table, rule_id);
}

// ---- AlertRepository ------------------------------------------------------------------------

PagedResult AlertRepository::list(const AlertFilters& filters, int64_t limit,
                                  int64_t offset) const {
  const SqlConditions where = alert_conditions(filters);
  return db_session(
      config_,
      [&](Connection& conn) {
        // A copy, because limit and offset belong to the page query alone; the count below binds
        // only the filter values.
        SqlParams params = where.params;
        params.emplace_back(limit);
        params.emplace_back(offset);
        PagedResult page;
        // datetime() cuts times to whole seconds, so alerts of the same second tie; the id gives
        // them a fixed order from page to page.
        page.items =
            decode_all(query_rows(conn,
                                  "SELECT * FROM alerts" + where.where() + " ORDER BY " +
                                      sql_time("created_at") + " DESC, id DESC LIMIT ? OFFSET ?",
                                  params),
                       decode_details);
        page.total = query_scalar(conn, "SELECT COUNT(*) FROM alerts" + where.where(), where.params)
                         .get<int64_t>();
        return page;
      },
      kRead);
}

std::optional<OrderedJson> AlertRepository::get(int64_t alert_id) const {
  return get_row(config_, alert_table(), alert_id);
}

int64_t AlertRepository::create(const OrderedJson& alert) const {
  const NamedTable& spec = alert_table();
  auto insert = [&](const OrderedJson& row) {
    SqlParams values;
    for (const auto& column : spec.columns) values.push_back(field(row, column));
    return insert_row(config_, spec, values);
  };
  // The alert records what it lost: the ids of the references emptied to get it written.
  auto note_drop = [](const OrderedJson& row, const OrderedJson& dropped) {
    OrderedJson out = row;
    // Details that decoded to something other than a map, such as a list, have no place for the
    // note and stay unchanged. For a lost channel 7 a map gains {"channel_id": 7} under this key.
    if (out["details_json"].is_object()) {
      out["details_json"]["dangling_references_dropped"] = dropped;
    }
    return out;
  };
  return insert_tolerating_dangling_fk(insert, alert_row(alert), config_, spec.table, note_drop).id;
}

// Matches on the id alone, so a repeated call replaces the actor and the time and still gives
// true; false means that no alert has this id. The time is taken before the session opens, so
// waiting for the writer does not shift it.
bool AlertRepository::acknowledge(int64_t alert_id, std::string_view actor) const {
  const std::string now = utc_now_iso();
  return db_session(config_, [&](Connection& conn) {
    return conn.execute(
               "UPDATE alerts SET status = ?, acknowledged_by = ?, acknowledged_at = ? "
               "WHERE id = ?",
               kAlertAcknowledged, actor, now, alert_id) > 0;
  });
}

OrderedJson AlertRepository::counts() const {
  return db_session(
      config_,
      [](Connection& conn) {
        // A comparison is 1 or 0 in SQLite, so SUM counts the rows where it holds; over an empty
        // table SUM is null, which COALESCE makes 0. Two open alerts, one of them critical, and an
        // acknowledged critical one give open 2 and critical 1. An aggregate without GROUP BY
        // gives exactly one row, so the result can be dereferenced.
        const auto row = conn.query_one(
            "SELECT COALESCE(SUM(status = 'open'), 0) AS open, "
            "COALESCE(SUM(status = 'open' AND severity = 'critical'), 0) AS critical "
            "FROM alerts");
        return *row;
      },
      kRead);
}

// ---- NotificationRouteRepository ------------------------------------------------------------

std::vector<OrderedJson> NotificationRouteRepository::list() const {
  return list_by_name(config_, route_table());
}

std::optional<OrderedJson> NotificationRouteRepository::get(int64_t route_id) const {
  return get_row(config_, route_table(), route_id);
}

int64_t NotificationRouteRepository::create(const OrderedJson& route) const {
  return insert_row(config_, route_table(), route_values(route));
}

bool NotificationRouteRepository::update(int64_t route_id, const OrderedJson& route) const {
  return update_row(config_, route_table(), route_id, route_values(route));
}

bool NotificationRouteRepository::remove(int64_t route_id) const {
  return delete_row(config_, route_table().table, route_id);
}

}  // namespace tavrin::platform
