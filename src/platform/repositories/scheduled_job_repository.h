// The scheduled jobs with their runs (`scheduled_jobs`, `scheduled_job_runs`).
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
  // Takes a due job for one run: moves its `next_run_at` from `seen` (the value the caller
  // read; none for a job never scheduled) to `next_run_at`, only while it still holds that
  // value and is enabled. One conditional update, so of several passes that read the same due
  // job (threads or processes on one database) exactly one gets true.
  bool claim_due(int64_t job_id, const std::optional<std::string>& seen,
                 std::string_view next_run_at) const;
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

}  // namespace tavrin::platform
