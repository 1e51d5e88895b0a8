// The operational records of the integration engine, one store per table family: alert rules
// (`alert_rules`), alerts (`alerts`), notification routes (`notification_routes`), scheduled
// jobs with their runs (`scheduled_jobs`, `scheduled_job_runs`), connector metrics
// (`connector_metrics`) and diagnostics profiles with their runs (`integration_profiles`,
// `integration_runs`).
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

// ---- Alert rules, alerts, notification routes ----------------------------------------------

// Statuses of an alert.
inline constexpr std::string_view kAlertOpen = "open";
inline constexpr std::string_view kAlertAcknowledged = "acknowledged";

// `AlertRuleRecord`s, ordered by name. The notification routes of a rule are written to
// `route_ids_json` from the map's `route_ids_json`, or when that is empty its `route_ids`, or an
// empty list; a read decodes the list and gives it again as `route_ids`.
class AlertRuleRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit AlertRuleRepository(const Config& config) : config_(config) {}
  explicit AlertRuleRepository(Config&&) = delete;

  std::vector<OrderedJson> list() const;
  std::optional<OrderedJson> get(int64_t rule_id) const;
  // `name`, `event_type`, `severity`, `channel_id`, `destination_name`, `webhook_url` and
  // `email_to` as passed; `enabled` and `notify_in_app` (1 when absent), `notify_webhook` and
  // `notify_email` (0 when absent) as flags; `threshold` and `window_seconds` as whole numbers,
  // 0 when empty.
  int64_t create(const OrderedJson& rule) const;
  bool update(int64_t rule_id, const OrderedJson& rule) const;
  bool remove(int64_t rule_id) const;

 private:
  const Config& config_;
};

// The filters of the alert list; an empty text or a zero id does not narrow.
struct AlertFilters {
  std::string status{};
  std::string severity{};
  std::string event_type{};
  int64_t channel_id = 0;
};

// `AlertRecord`s with `details_json` decoded.
class AlertRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit AlertRepository(const Config& config) : config_(config) {}
  explicit AlertRepository(Config&&) = delete;

  // Newest first (by the time `created_at` denotes, then id); a negative limit gives every
  // match; `total` counts every row matching the same filters.
  PagedResult list(const AlertFilters& filters = {}, int64_t limit = 200,
                   int64_t offset = 0) const;
  std::optional<OrderedJson> get(int64_t alert_id) const;
  // `event_type`, `channel_id`, `destination_id` (a plain number, never checked),
  // `destination_name`, `title` and `message` as passed; `severity` ("warning") and `status`
  // ("open") when absent; `details_json` the given map or an empty one. When the channel was
  // deleted meanwhile the alert is still written, with `channel_id` null and the lost id noted
  // in its details under `dangling_references_dropped`.
  int64_t create(const OrderedJson& alert) const;
  // "acknowledged" by the actor now (ISO time); an acknowledged alert is acknowledged again.
  bool acknowledge(int64_t alert_id, std::string_view actor) const;
  // `AlertCounts`: open, and critical (open with severity "critical").
  OrderedJson counts() const;

 private:
  const Config& config_;
};

// `NotificationRouteRecord`s with `config_json` decoded, ordered by name; the name is unique
// (the table's constraint refuses a taken one).
class NotificationRouteRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit NotificationRouteRepository(const Config& config) : config_(config) {}
  explicit NotificationRouteRepository(Config&&) = delete;

  std::vector<OrderedJson> list() const;
  std::optional<OrderedJson> get(int64_t route_id) const;
  // `name` and `target` as passed, `enabled` (1 when absent), `route_type` ("email" when
  // absent), `config_json` (the given map or an empty one).
  int64_t create(const OrderedJson& route) const;
  bool update(int64_t route_id, const OrderedJson& route) const;
  bool remove(int64_t route_id) const;

 private:
  const Config& config_;
};

// ---- Scheduled jobs ---------------------------------------------------------------------------

// The run state `update_run_state` writes: the first three keep their stored values when none;
// `last_error` is always written, so none clears it.
struct JobRunState {
  std::optional<std::string> last_run_at{};
  std::optional<std::string> next_run_at{};
  std::optional<std::string> last_status{};
  std::optional<std::string> last_error{};
};

// `ScheduledJobRecord`s with `config_json` decoded, ordered by name, and their `JobRunRecord`s
// with `details_json` decoded; deleting a job deletes its runs.
class ScheduledJobRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit ScheduledJobRepository(const Config& config) : config_(config) {}
  explicit ScheduledJobRepository(Config&&) = delete;

  std::vector<OrderedJson> list() const;
  std::optional<OrderedJson> get(int64_t job_id) const;
  // `name`, `job_type`, `cron_expression` and the run state (`last_run_at`, `next_run_at`,
  // `last_status`, `last_error`) as passed, so a null `next_run_at` makes the job due at once;
  // `enabled` (1 when absent), `schedule_type` ("interval" when absent), `interval_seconds`
  // (300 when absent, empty or 0), `config_json` (the given map or an empty one).
  int64_t create(const OrderedJson& job) const;
  bool update(int64_t job_id, const OrderedJson& job) const;
  bool remove(int64_t job_id) const;
  // The enabled jobs that have never been scheduled or whose `next_run_at` is not later than
  // `now_iso`, earliest `next_run_at` first (a job without one by its `created_at`), then id;
  // at most `limit`.
  std::vector<OrderedJson> due_jobs(std::string_view now_iso, int64_t limit = 25) const;
  bool update_run_state(int64_t job_id, const JobRunState& state) const;
  // `job_id`, `status` and `error` as passed; `started_at` and `completed_at` as given, else
  // the current ISO time; `details_json` the given map or an empty one.
  int64_t create_run(const OrderedJson& run) const;
  // Newest first (by the time `started_at` denotes, then id); the job filter applies whenever
  // an id is given, 0 included.
  std::vector<OrderedJson> list_runs(std::optional<int64_t> job_id = std::nullopt,
                                     int64_t limit = 100) const;

 private:
  const Config& config_;
};

// ---- Connector metrics ----------------------------------------------------------------------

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

// ---- Diagnostics profiles -------------------------------------------------------------------

// `IntegrationProfileRecord`s with `config_json` decoded, ordered by name, and their
// `IntegrationRunRecord`s with `details_json` decoded; a run outlives its profile, with
// `profile_id` null.
class IntegrationProfileRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit IntegrationProfileRepository(const Config& config) : config_(config) {}
  explicit IntegrationProfileRepository(Config&&) = delete;

  std::vector<OrderedJson> list() const;
  std::optional<OrderedJson> get(int64_t profile_id) const;
  // `name` as passed, `enabled` (1 when absent), `profile_type` ("deployment" when absent),
  // `config_json` (the given map or an empty one).
  int64_t create(const OrderedJson& profile) const;
  bool update(int64_t profile_id, const OrderedJson& profile) const;
  bool remove(int64_t profile_id) const;
  // `profile_id`, `status` and `summary` as passed, `details_json` the given map or an empty one.
  int64_t create_run(const OrderedJson& run) const;
  // Newest first (by the time `created_at` denotes, then id); the profile filter applies
  // whenever an id is given, 0 included.
  std::vector<OrderedJson> list_runs(std::optional<int64_t> profile_id = std::nullopt,
                                     int64_t limit = 100) const;

 private:
  const Config& config_;
};

}  // namespace tavrin::platform
