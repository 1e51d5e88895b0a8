/*
 * Stores scheduled jobs and the record of their runs. Plain reading and writing of jobs goes
 * through the shared named-table helpers, driven by one table description and one matching list of
 * values. Scheduling has its own SQL: `due_jobs` finds candidates, `claim_due` lets one caller
 * move a job to its next time, and `update_run_state` and `create_run` then store the outcome
 * separately, on the job and in the run table.
 */
#include "platform/repositories/scheduled_job_repository.h"

#include "platform/json_values.h"
#include "platform/repositories/named_table.h"
#include "platform/text.h"

namespace tavrin::platform {

namespace {

using namespace named_table;

// The column order here is a contract with `job_values`, which supplies its 11 values by position;
// a column added to one must be added at the same place in the other.
const NamedTable& job_table() {
  static const NamedTable spec{
      "scheduled_jobs",
      {"name", "enabled", "job_type", "schedule_type", "interval_seconds", "cron_expression",
       "config_json", "last_run_at", "next_run_at", "last_status", "last_error"},
      decode_config};
  return spec;
}

// Create and update both send this full set, so an update needs the complete job and not just the
// changed fields: one without `schedule_type` goes in as "interval".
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

}  // namespace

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
  return decode_all(db_session(
                        config_,
                        [&](Connection& conn) {
                          // A job without a next time is due at once and takes its place by
                          // creation time. Now comes from the caller, and the rows are only read,
                          // so a job can be handed to several callers until one claims it.
                          return conn.query(
                              "SELECT * FROM scheduled_jobs WHERE enabled = 1 AND "
                              "(next_run_at IS NULL OR " +
                                  sql_time("next_run_at") + " <= datetime(?)) ORDER BY COALESCE(" +
                                  sql_time("next_run_at") + ", " + sql_time("created_at") +
                                  "), id LIMIT ?",
                              now_iso, limit);
                        },
                        kRead),
                    decode_config);
}

// Claims by compare and set: the change applies only while `next_run_at` is still the text the
// caller read. If two callers both saw 10:00 and the first writes 10:05, the second matches no row
// and gets false. The new time must therefore differ from `seen`, or both would win.
bool ScheduledJobRepository::claim_due(int64_t job_id, const std::optional<std::string>& seen,
                                       std::string_view next_run_at) const {
  return db_session(config_, [&](Connection& conn) {
    // `IS` also matches NULL with NULL, which `=` would not, so a job that has no next time yet
    // can be claimed. Testing `enabled` again stops a job that was switched off after it was
    // listed.
    return conn.execute(
               "UPDATE scheduled_jobs SET next_run_at = ?, updated_at = CURRENT_TIMESTAMP "
               "WHERE id = ? AND enabled = 1 AND next_run_at IS ?",
               std::string(next_run_at), job_id, seen) > 0;
  });
}

bool ScheduledJobRepository::update_run_state(int64_t job_id, const JobRunState& state) const {
  return db_session(config_, [&](Connection& conn) {
    // A null time or status keeps the stored value, but `last_error` is written as it comes, so a
    // run without an error clears the previous one.
    return conn.execute(
               "UPDATE scheduled_jobs SET last_run_at = COALESCE(?, last_run_at), "
               "next_run_at = COALESCE(?, next_run_at), "
               "last_status = COALESCE(?, last_status), last_error = ?, "
               "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
               state.last_run_at, state.next_run_at, state.last_status, state.last_error,
               job_id) > 0;
  });
}

int64_t ScheduledJobRepository::create_run(const OrderedJson& run) const {
  // Taken once, so a run given neither time starts and completes at the same instant rather than
  // moments apart.
  const std::string now = utc_now_iso();
  auto time_or_now = [&](std::string_view key) {
    const OrderedJson value = field(run, key);
    return is_empty_value(value) ? OrderedJson(now) : value;
  };
  const SqlParams values = {field(run, "job_id"),          field(run, "status"),
                            time_or_now("started_at"),     time_or_now("completed_at"),
                            map_text(run, "details_json"), field(run, "error")};
  return db_session(config_, [&](Connection& conn) {
    execute_params(conn,
                   "INSERT INTO scheduled_job_runs (job_id, status, started_at, completed_at, "
                   "details_json, error) VALUES (?, ?, ?, ?, ?, ?)",
                   values);
    // Read on the inserting connection before the session ends, as the id is kept per connection.
    return conn.last_insert_rowid();
  });
}

std::vector<OrderedJson> ScheduledJobRepository::list_runs(std::optional<int64_t> job_id,
                                                           int64_t limit) const {
  return list_runs_of(config_, "scheduled_job_runs", "job_id", "started_at", job_id, limit);
}

}  // namespace tavrin::platform
