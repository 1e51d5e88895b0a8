// The connector metrics (`connector_metrics`): one row per destination dispatch.
//
// Records are the rows in column order with their JSON columns decoded (an empty map or list
// when empty or unreadable). Writes take each column from the given map: a flag is 1 or 0 by the
// yes/no the value says (`flag_column`), "as passed" columns are written unchanged (null when the
// key is absent), and a whole-number column refuses a value that is not a number with
// std::invalid_argument before anything is written. `update` rewrites every column from the
// map, so callers pass the complete record.
//
// Each store holds only the configuration and may be used from any thread at once. Each
// operation is one transaction on a connection of its own. A read of a missing row gives none,
// a change or deletion of one changes nothing (the operations report whether a row was there),
// and every database error, constraint failures included, reaches the caller unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/repositories/base.h"

namespace tavrin::platform {

// `ConnectorMetricRecord`s, one per destination dispatch, and their windowed statistics.
class ConnectorMetricsRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit ConnectorMetricsRepository(const Config& config) : config_(config) {}
  explicit ConnectorMetricsRepository(Config&&) = delete;

  // `channel_id`, `channel_name`, `destination_id`, `destination_name`, `destination_type`,
  // `status` and `response_code` as passed; `latency_ms` a whole number or null; `attempts` (1
  // when empty or 0), `bytes_sent` and `bytes_received` (0 when empty) as whole numbers. A
  // channel or destination deleted meanwhile does not stop the write: the reference is stored
  // as null and the rest kept.
  int64_t record(const OrderedJson& metric) const;
  // Newest first (by the time `created_at` denotes, then id); a zero id does not narrow.
  std::vector<OrderedJson> recent(int64_t limit = 200, int64_t channel_id = 0,
                                  int64_t destination_id = 0) const;
  // `ConnectorMetricStats` over the metrics created in the last `hours` hours (1 when 0 or
  // less): total, success_count ("sent", "stored", "processed"), error_count ("error",
  // "dead_letter"), avg_latency_ms (0.0 without latencies), max_latency_ms, bytes_sent,
  // bytes_received (0 without metrics) and by_destination, one entry per destination name and
  // type, most errors first, then slowest average (entries without latency last), then name.
  OrderedJson stats(int64_t hours = 24) const;
  // Deletes the metrics created at or before now minus `older_than_days` days (1 when 0 or
  // less); how many.
  int64_t cleanup(int64_t older_than_days = 30) const;

 private:
  const Config& config_;
};

}  // namespace tavrin::platform
