#include "platform/repositories/operations_repositories.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::platform {


namespace {

constexpr DbSession::Mode kRead = DbSession::Mode::read;

using Decoder = OrderedJson (*)(OrderedJson);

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

// A number of the map, or `fallback` when it is absent, empty or 0.
int64_t whole_or(const OrderedJson& record, std::string_view key, int64_t fallback,
                 bool zero_takes_fallback) {
  const auto value = whole_number(field(record, key), key);
  if (!value || (zero_takes_fallback && *value == 0)) return fallback;
  return *value;
}

// The given map (or list) as the JSON text of a structured column; "{}" when there is none.
OrderedJson map_text(const OrderedJson& record, std::string_view key) {
  return json_column_text(field(record, key), "{}");
}

std::string joined(const std::vector<std::string>& columns, std::string_view suffix) {
  std::string out;
  for (const auto& column : columns) {
    if (!out.empty()) out += ", ";
    out += column;
    out += suffix;
  }
  return out;
}

// The record stores that keep one row per named item: every column written from the map, rows
// listed by name. Table and column names come from the constants below, never from input.
struct NamedTable {
  const char* table;
  std::vector<std::string> columns;  // the written columns, in table order
  Decoder decode;
};

std::vector<OrderedJson> list_by_name(const Config& config, const NamedTable& spec) {
  return decode_all(db_session(
                        config,
                        [&](Connection& conn) {
                          return conn.query("SELECT * FROM " + std::string(spec.table) +
                                            " ORDER BY name, id");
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
  if (row) *row = spec.decode(std::move(*row));
  return row;
}

int64_t insert_row(Connection& conn, const NamedTable& spec, const SqlParams& values) {
  std::string marks;
  for (size_t i = 0; i < spec.columns.size(); ++i) marks += i ? ", ?" : "?";
  execute_params(conn,
                 "INSERT INTO " + std::string(spec.table) + " (" + joined(spec.columns, "") +
                     ") VALUES (" + marks + ")",
                 values);
  return conn.last_insert_rowid();
}

int64_t insert_row(const Config& config, const NamedTable& spec, const SqlParams& values) {
  return db_session(config, [&](Connection& conn) { return insert_row(conn, spec, values); });
}

bool update_row(const Config& config, const NamedTable& spec, int64_t id, SqlParams values) {
  values.emplace_back(id);
  return db_session(config, [&](Connection& conn) {
    return execute_params(conn,
                          "UPDATE " + std::string(spec.table) + " SET " +
                              joined(spec.columns, " = ?") +
                              ", updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                          values) > 0;
  });
}

bool delete_row(const Config& config, const char* table, int64_t id) {
  return db_session(config, [&](Connection& conn) {
    return conn.execute("DELETE FROM " + std::string(table) + " WHERE id = ?", id) > 0;
  });
}

std::string hours_ago_iso(int64_t hours) {
  return utc_iso(std::chrono::system_clock::now() - std::chrono::hours(hours));
}

// ---- Alert rules ----

OrderedJson decode_rule(OrderedJson row) {
  const OrderedJson ids = json_load(row["route_ids_json"], OrderedJson::array());
  row["route_ids_json"] = ids;
  row["route_ids"] = ids;
  return row;
}

const NamedTable& rule_table() {
  static const NamedTable spec{
      "alert_rules",
      {"name", "enabled", "event_type", "severity", "channel_id", "destination_name", "threshold",
       "window_seconds", "notify_in_app", "notify_webhook", "webhook_url", "notify_email",
       "email_to", "route_ids_json"},
      decode_rule};
  return spec;
}

OrderedJson route_ids_text(const OrderedJson& rule) {
  OrderedJson ids = json_load(field(rule, "route_ids_json"), OrderedJson::array());
  if (ids.empty()) ids = json_load(field(rule, "route_ids"), OrderedJson::array());
  if (ids.empty()) ids = OrderedJson::array();
  return to_json_text(ids);
}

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
  if (details.is_null()) details = OrderedJson::object();
  OrderedJson row = OrderedJson::object();
  row["event_type"] = field(alert, "event_type");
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
  static const NamedTable spec{
      "notification_routes", {"name", "enabled", "route_type", "target", "config_json"},
      decode_config};
  return spec;
}

SqlParams route_values(const OrderedJson& route) {
  return {field(route, "name"), flag_column(route, "enabled", true),
          field_or(route, "route_type", "email"), field(route, "target"),
          map_text(route, "config_json")};
}

const NamedTable& job_table() {
  static const NamedTable spec{
      "scheduled_jobs",
      {"name", "enabled", "job_type", "schedule_type", "interval_seconds", "cron_expression",
       "config_json", "last_run_at", "next_run_at", "last_status", "last_error"},
      decode_config};
  return spec;
}

SqlParams job_values(const OrderedJson& job) {
  return {field(job, "name"),
          flag_column(job, "enabled", true),
          field(job, "job_type"),
          field_or(job, "schedule_type", "interval"),
          whole_or(job, "interval_seconds", 300, true),
          field(job, "cron_expression"),
          map_text(job, "config_json"),
          field(job, "last_run_at"),
          field(job, "next_run_at"),
          field(job, "last_status"),
          field(job, "last_error")};
}

const NamedTable& profile_table() {
  static const NamedTable spec{
      "integration_profiles", {"name", "enabled", "profile_type", "config_json"}, decode_config};
  return spec;
}

SqlParams profile_values(const OrderedJson& profile) {
  return {field(profile, "name"), flag_column(profile, "enabled", true),
          field_or(profile, "profile_type", "deployment"), map_text(profile, "config_json")};
}

// The runs of a job or profile, newest first by the time `time_column` denotes.
std::vector<OrderedJson> list_runs_of(const Config& config, const char* table,
                                      const char* owner_column, const char* time_column,
                                      std::optional<int64_t> owner_id, int64_t limit) {
  SqlConditions where;
  if (owner_id) where.add(std::string(owner_column) + " = ?", {*owner_id});
  SqlParams params = where.params;
  params.emplace_back(limit);
  return decode_all(db_session(
                        config,
                        [&](Connection& conn) {
                          return query_rows(conn,
                                            "SELECT * FROM " + std::string(table) + where.where() +
                                                " ORDER BY " + sql_time(time_column) +
                                                " DESC, id DESC LIMIT ?",
                                            params);
                        },
                        kRead),
                    decode_details);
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
        SqlParams params = where.params;
        params.emplace_back(limit);
        params.emplace_back(offset);
        PagedResult page;
        page.items = decode_all(
            query_rows(conn,
                       "SELECT * FROM alerts" + where.where() + " ORDER BY " +
                           sql_time("created_at") + " DESC, id DESC LIMIT ? OFFSET ?",
                       params),
            decode_details);
        page.total =
            query_scalar(conn, "SELECT COUNT(*) FROM alerts" + where.where(), where.params)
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
    if (out["details_json"].is_object()) {
      out["details_json"]["dangling_references_dropped"] = dropped;
    }
    return out;
  };
  return insert_tolerating_dangling_fk(insert, alert_row(alert), config_, spec.table, note_drop)
      .id;
}

bool AlertRepository::acknowledge(int64_t alert_id, std::string_view actor) const {
  const std::string now = utc_now_iso();
  return db_session(config_, [&](Connection& conn) {
    return conn.execute("UPDATE alerts SET status = ?, acknowledged_by = ?, acknowledged_at = ? "
                        "WHERE id = ?",
                        kAlertAcknowledged, actor, now, alert_id) > 0;
  });
}

OrderedJson AlertRepository::counts() const {
  return db_session(
      config_,
      [](Connection& conn) {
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

// ---- ScheduledJobRepository -----------------------------------------------------------------

std::vector<OrderedJson> ScheduledJobRepository::list() const {
  return list_by_name(config_, job_table());
}

std::optional<OrderedJson> ScheduledJobRepository::get(int64_t job_id) const {
  return get_row(config_, job_table(), job_id);
}

int64_t ScheduledJobRepository::create(const OrderedJson& job) const {
  return insert_row(config_, job_table(), job_values(job));
}

bool ScheduledJobRepository::update(int64_t job_id, const OrderedJson& job) const {
  return update_row(config_, job_table(), job_id, job_values(job));
}

bool ScheduledJobRepository::remove(int64_t job_id) const {
  return delete_row(config_, job_table().table, job_id);
}

std::vector<OrderedJson> ScheduledJobRepository::due_jobs(std::string_view now_iso,
                                                          int64_t limit) const {
  // Ordered by the times the texts denote: the scheduler writes `next_run_at` in the ISO form,
  // the database stamps `created_at` in its own, and compared as texts a never-run job would
  // sort before every scheduled one of the same day whatever the hours.
  return decode_all(
      db_session(
          config_,
          [&](Connection& conn) {
            return conn.query("SELECT * FROM scheduled_jobs WHERE enabled = 1 AND "
                              "(next_run_at IS NULL OR " + sql_time("next_run_at") +
                                  " <= datetime(?)) ORDER BY COALESCE(" +
                                  sql_time("next_run_at") + ", " + sql_time("created_at") +
                                  "), id LIMIT ?",
                              now_iso, limit);
          },
          kRead),
      decode_config);
}

bool ScheduledJobRepository::update_run_state(int64_t job_id, const JobRunState& state) const {
  return db_session(config_, [&](Connection& conn) {
    return conn.execute("UPDATE scheduled_jobs SET last_run_at = COALESCE(?, last_run_at), "
                        "next_run_at = COALESCE(?, next_run_at), "
                        "last_status = COALESCE(?, last_status), last_error = ?, "
                        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                        state.last_run_at, state.next_run_at, state.last_status,
                        state.last_error, job_id) > 0;
  });
}

int64_t ScheduledJobRepository::create_run(const OrderedJson& run) const {
  const std::string now = utc_now_iso();
  auto time_or_now = [&](std::string_view key) {
    const OrderedJson value = field(run, key);
    return is_empty_value(value) ? OrderedJson(now) : value;
  };
  const SqlParams values = {field(run, "job_id"),       field(run, "status"),
                            time_or_now("started_at"),  time_or_now("completed_at"),
                            map_text(run, "details_json"), field(run, "error")};
  return db_session(config_, [&](Connection& conn) {
    execute_params(conn,
                   "INSERT INTO scheduled_job_runs (job_id, status, started_at, completed_at, "
                   "details_json, error) VALUES (?, ?, ?, ?, ?, ?)",
                   values);
    return conn.last_insert_rowid();
  });
}

std::vector<OrderedJson> ScheduledJobRepository::list_runs(std::optional<int64_t> job_id,
                                                           int64_t limit) const {
  return list_runs_of(config_, "scheduled_job_runs", "job_id", "started_at", job_id, limit);
}

// ---- ConnectorMetricsRepository -------------------------------------------------------------

int64_t ConnectorMetricsRepository::record(const OrderedJson& metric) const {
  static const std::vector<std::string> columns = {
      "channel_id", "channel_name", "destination_id", "destination_name", "destination_type",
      "status",     "response_code", "latency_ms",    "attempts",         "bytes_sent",
      "bytes_received"};
  OrderedJson row = OrderedJson::object();
  for (const char* key : {"channel_id", "channel_name", "destination_id", "destination_name",
                          "destination_type", "status", "response_code"}) {
    row[key] = field(metric, key);
  }
  const auto latency = whole_number(field(metric, "latency_ms"), "latency_ms");
  row["latency_ms"] = latency ? OrderedJson(*latency) : OrderedJson(nullptr);
  row["attempts"] = whole_or(metric, "attempts", 1, true);
  row["bytes_sent"] = whole_or(metric, "bytes_sent", 0, false);
  row["bytes_received"] = whole_or(metric, "bytes_received", 0, false);

  auto insert = [&](const OrderedJson& values_row) {
    SqlParams values;
    for (const auto& column : columns) values.push_back(field(values_row, column));
    return db_session(config_, [&](Connection& conn) {
      execute_params(conn,
                     "INSERT INTO connector_metrics (" + joined(columns, "") +
                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     values);
      return conn.last_insert_rowid();
    });
  };
  return insert_tolerating_dangling_fk(insert, row, config_, "connector_metrics").id;
}

std::vector<OrderedJson> ConnectorMetricsRepository::recent(int64_t limit, int64_t channel_id,
                                                            int64_t destination_id) const {
  SqlConditions where;
  if (channel_id != 0) where.add("channel_id = ?", {channel_id});
  if (destination_id != 0) where.add("destination_id = ?", {destination_id});
  SqlParams params = where.params;
  params.emplace_back(limit);
  return db_session(
      config_,
      [&](Connection& conn) {
        return query_rows(conn,
                          "SELECT * FROM connector_metrics" + where.where() + " ORDER BY " +
                              sql_time("created_at") + " DESC, id DESC LIMIT ?",
                          params);
      },
      kRead);
}

OrderedJson ConnectorMetricsRepository::stats(int64_t hours) const {
  const std::string cutoff = hours_ago_iso(hours > 0 ? hours : 1);
  const std::string in_window =
      " FROM connector_metrics WHERE " + sql_time("created_at") + " >= datetime(?)";
  const std::string counts =
      "COUNT(*) AS total, "
      "COALESCE(SUM(status IN ('sent', 'stored', 'processed')), 0) AS success_count, "
      "COALESCE(SUM(status IN ('error', 'dead_letter')), 0) AS error_count, "
      "AVG(latency_ms) AS avg_latency_ms, MAX(latency_ms) AS max_latency_ms";
  return db_session(
      config_,
      [&](Connection& conn) {
        // One read transaction: the totals and the entries see the same rows.
        OrderedJson totals = *conn.query_one(
            "SELECT " + counts +
                ", COALESCE(SUM(bytes_sent), 0) AS bytes_sent, "
                "COALESCE(SUM(bytes_received), 0) AS bytes_received" + in_window,
            cutoff);
        if (totals["avg_latency_ms"].is_null()) totals["avg_latency_ms"] = 0.0;
        if (totals["max_latency_ms"].is_null()) totals["max_latency_ms"] = 0;
        totals["by_destination"] = OrderedJson::array();
        for (auto& entry : conn.query(
                 "SELECT destination_name, destination_type, " + counts + ", MAX(" +
                     sql_time("created_at") + ") AS last_seen" + in_window +
                     " GROUP BY destination_name, destination_type ORDER BY error_count DESC, "
                     "avg_latency_ms IS NULL, avg_latency_ms DESC, destination_name, "
                     "destination_type",
                 cutoff)) {
          totals["by_destination"].push_back(std::move(entry));
        }
        return totals;
      },
      kRead);
}

int64_t ConnectorMetricsRepository::cleanup(int64_t older_than_days) const {
  const std::string cutoff = hours_ago_iso((older_than_days > 0 ? older_than_days : 1) * 24);
  return db_session(config_, [&](Connection& conn) {
    return conn.execute(
        "DELETE FROM connector_metrics WHERE " + sql_time("created_at") + " <= datetime(?)",
        cutoff);
  });
}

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
    return conn.last_insert_rowid();
  });
}

std::vector<OrderedJson> IntegrationProfileRepository::list_runs(
    std::optional<int64_t> profile_id, int64_t limit) const {
  return list_runs_of(config_, "integration_runs", "profile_id", "created_at", profile_id, limit);
}

}  // namespace tavrin::platform
