/*
 * Stores one row per connector delivery metric and answers questions over those rows: the latest
 * ones, totals over a recent window, and removal of old ones. A metric arrives as JSON, is reduced
 * to a fixed set of columns and inserted; the readers then work from the table alone, so nothing
 * is kept in memory between calls. The time windows of the totals and the removal are both
 * measured back from the current clock and compared with `created_at` inside SQL.
 */
#include "platform/repositories/connector_metrics_repository.h"

#include <chrono>

#include "platform/json_values.h"
#include "platform/repositories/named_table.h"
#include "platform/text.h"

namespace tavrin::platform {

namespace {

using namespace named_table;

std::string hours_ago_iso(int64_t hours) {
  return utc_iso(Clock::now() - std::chrono::hours(hours));
}

}  // namespace

// ---- ConnectorMetricsRepository -------------------------------------------------------------

int64_t ConnectorMetricsRepository::record(const OrderedJson& metric) const {
  // The insert joins these names and binds the values in this same order, so a column added here
  // also needs another placeholder in the VALUES list.
  static const std::vector<std::string> columns = {
      "channel_id",       "channel_name", "destination_id", "destination_name",
      "destination_type", "status",       "response_code",  "latency_ms",
      "attempts",         "bytes_sent",   "bytes_received"};
  OrderedJson row = OrderedJson::object();
  for (const char* key : {"channel_id", "channel_name", "destination_id", "destination_name",
                          "destination_type", "status", "response_code"}) {
    row[key] = field(metric, key);
  }
  // An absent latency is stored as null rather than 0, because AVG and MAX skip nulls and a 0
  // would pull the average down.
  const auto latency = whole_number(field(metric, "latency_ms"), "latency_ms");
  row["latency_ms"] = latency ? OrderedJson(*latency) : OrderedJson(nullptr);
  row["attempts"] = whole_or(metric, "attempts", 1, true);
  row["bytes_sent"] = whole_or(metric, "bytes_sent", 0, false);
  row["bytes_received"] = whole_or(metric, "bytes_received", 0, false);

  // The row is a parameter, not a capture, so that the helper called below chooses which values
  // are written. Each call runs in its own session, and the id is read on the connection that did
  // the insert.
  auto insert = [&](const OrderedJson& values_row) {
    SqlParams values;
    for (const auto& column : columns) values.push_back(field(values_row, column));
    return db_session(config_, [&](Connection& conn) {
      execute_params(conn,
                     "INSERT INTO connector_metrics (" + platform::join(columns, ", ") +
                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     values);
      return conn.last_insert_rowid();
    });
  };
  return insert_tolerating_dangling_fk(insert, row, config_, "connector_metrics").id;
}

std::vector<OrderedJson> ConnectorMetricsRepository::recent(int64_t limit, int64_t channel_id,
                                                            int64_t destination_id) const {
  // An id of 0 means no filter on that column; with both at 0 the rows of all channels and
  // destinations qualify.
  SqlConditions where;
  if (channel_id != 0) where.add("channel_id = ?", {channel_id});
  if (destination_id != 0) where.add("destination_id = ?", {destination_id});
  SqlParams params = where.params;
  // The limit is bound last because its placeholder follows those of the conditions.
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
  // `status IN (...)` yields 1 or 0, so SUM counts the matches; over no rows it gives null, hence
  // COALESCE. A status in neither list counts only in `total`, which can therefore exceed
  // successes plus errors.
  const std::string counts =
      "COUNT(*) AS total, "
      "COALESCE(SUM(status IN ('sent', 'stored', 'processed')), 0) AS success_count, "
      "COALESCE(SUM(status IN ('error', 'dead_letter')), 0) AS error_count, "
      "AVG(latency_ms) AS avg_latency_ms, MAX(latency_ms) AS max_latency_ms";
  return db_session(
      config_,
      [&](Connection& conn) {
        // One read transaction: the totals and the entries see the same rows.
        OrderedJson totals =
            *conn.query_one("SELECT " + counts +
                                ", COALESCE(SUM(bytes_sent), 0) AS bytes_sent, "
                                "COALESCE(SUM(bytes_received), 0) AS bytes_received" +
                                in_window,
                            cutoff);
        // An aggregate without GROUP BY gives one row even for an empty window, but its AVG and
        // MAX are then null, as they are when no row has a latency. Only the totals turn these
        // into 0; the entries per destination keep null.
        if (totals["avg_latency_ms"].is_null()) totals["avg_latency_ms"] = 0.0;
        if (totals["max_latency_ms"].is_null()) totals["max_latency_ms"] = 0;
        totals["by_destination"] = OrderedJson::array();
        // Most errors come first, then the slowest average. `avg_latency_ms IS NULL` is 0 for a
        // known average and 1 for a missing one, so among equal error counts 900 precedes 20 and
        // null comes last.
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
  // Zero or negative days count as one, so a call with 0 still keeps the last 24 hours; 7 gives a
  // cutoff 168 hours back.
  const std::string cutoff = hours_ago_iso((older_than_days > 0 ? older_than_days : 1) * 24);
  return db_session(config_, [&](Connection& conn) {
    return conn.execute(
        "DELETE FROM connector_metrics WHERE " + sql_time("created_at") + " <= datetime(?)",
        cutoff);
  });
}

}  // namespace tavrin::platform
