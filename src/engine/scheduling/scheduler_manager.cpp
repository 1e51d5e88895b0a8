/*
 * Runs scheduled jobs and works out when each is due again. A pass reads the due jobs, claims them
 * one at a time, and hands each claimed job to a common step that does the work, stores a run
 * record and updates the job's row. A run by id enters at that same step without a claim. The work
 * itself is chosen by job type and delegated to the collaborators; failures there are signalled by
 * exceptions, which the common step turns into failed results so that one bad job does not end the
 * pass. The background thread merely repeats such passes.
 */
#include "engine/scheduling/scheduler_manager.h"

#include <algorithm>
#include <chrono>

#include "engine/monitoring/integration_diagnostics.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/stop_token.h"
#include "platform/text.h"

namespace tavrin::engine {

namespace {

using platform::TimePoint;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

std::string text_at(const OrderedJson& record, std::string_view key) {
  return platform::member_as_text(record, key, platform::AsText::scalar);
}

// A configuration number given as a number or as the text of one; none otherwise.
std::optional<int64_t> number_at(const OrderedJson& record, std::string_view key) {
  // An integer is taken as it is, a float loses its fraction (12.9 gives 12), and text is trimmed
  // and parsed (" 25 " gives 25). Null, booleans, arrays and objects give none, which lets callers
  // choose their own default.
  const OrderedJson value = platform::field(record, key);
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return static_cast<int64_t>(value.get<double>());
  if (value.is_string()) return platform::parse_integer(platform::trim(value.get<std::string>()));
  return std::nullopt;
}

// A missing or non-object configuration becomes an empty object, so the job code can look up keys
// without checking first.
OrderedJson config_of(const OrderedJson& job) {
  const OrderedJson config = platform::field(job, "config_json");
  return config.is_object() ? config : OrderedJson::object();
}

// Cuts a time down to its UTC hour, or to its UTC day: 14:37:52 becomes 14:00:00, or 00:00:00 with
// `whole_day`. Fractions of a second vanish too, because std::tm has no field for them.
TimePoint floor_to(TimePoint when, bool whole_day) {
  std::tm parts = platform::utc_parts(when);
  parts.tm_min = 0;
  parts.tm_sec = 0;
  if (whole_day) parts.tm_hour = 0;
  return platform::from_utc_parts(parts);
}

}  // namespace

// Calculates only from its arguments and reads no clock, so the caller decides what to count from:
// the claim passes the start of the pass, the finished run its completion time. A cron text that
// matches none of the understood forms falls through to the interval at the end.
TimePoint next_run_time(const OrderedJson& job, TimePoint from) {
  std::string schedule = platform::to_lower(platform::trim(text_at(job, "schedule_type")));
  if (schedule == "cron") {
    const std::string cron = platform::trim(text_at(job, "cron_expression"));
    constexpr std::string_view every = "*/";
    constexpr std::string_view tail = " * * * *";
    if (cron.size() > every.size() + tail.size() && cron.starts_with(every) &&
        cron.ends_with(tail)) {
      const std::string step =
          platform::trim(cron.substr(every.size(), cron.size() - every.size() - tail.size()));
      if (const auto n = platform::parse_integer(step)) {
        // Counts from the given moment and not from round clock times: with N = 15, 10:07 leads to
        // 10:22. A step of 0 or less becomes one minute.
        return from + minutes(std::max<int64_t>(1, *n));
      }
    } else if (cron == "0 * * * *") {
      // Adding the hour after rounding down always lands later than `from`: 14:37 gives 15:00, and
      // exactly 14:00 also gives 15:00.
      return floor_to(from, false) + hours(1);
    } else if (cron == "0 0 * * *") {
      return floor_to(from, true) + hours(24);
    }
  }
  // An absent, unreadable or zero interval becomes 300 seconds. The lower bound then lifts small
  // and negative values, so 5 becomes 30 and a job cannot fall due again at once.
  int64_t interval = number_at(job, "interval_seconds").value_or(0);
  if (interval == 0) interval = 300;
  return from + seconds(std::max<int64_t>(30, interval));
}

// "error" is present in every answer, as null when there was none, so readers can rely on the key.
OrderedJson JobResult::to_json() const {
  return OrderedJson{{"job_id", job_id},
                     {"status", status},
                     {"error", error ? OrderedJson(*error) : OrderedJson(nullptr)},
                     {"details", details}};
}

// `jobs_` must be built from the member `config_`, as the parameter has been moved from by then.
// This relies on `config_` being declared before `jobs_` in the class.
SchedulerManager::SchedulerManager(std::shared_ptr<const platform::Config> config,
                                   Collaborators collaborators)
    : config_(std::move(config)), with_(std::move(collaborators)), jobs_(*config_) {}

// The thread's pass uses this object, so the thread has to end before the members are destroyed.
// Exceptions are swallowed because one leaving a destructor would end the program.
SchedulerManager::~SchedulerManager() {
  try {
    stop();
  } catch (...) {
    // Only the audit row of the stop can fail here.
  }
}

// Thread events have no signed-in user, so they are logged under "system".
void SchedulerManager::audit(std::string_view action, std::string_view details) const {
  platform::log_audit(*config_, action, details, "system");
}

bool SchedulerManager::running() const { return thread_.running(); }

void SchedulerManager::start() {
  if (!config_->flag("SCHEDULER_ENABLED")) return;
  double poll = config_->number("SCHEDULER_POLL_INTERVAL_SECONDS");
  // A poll interval of zero or below is replaced by 10 seconds, which keeps the loop from spinning
  // without a pause.
  if (poll <= 0.0) poll = 10.0;
  auto pass = [this] { process_due_jobs(kSchedulerPassLimit); };
  auto on_error = [this](const std::string& error) { audit("SCHEDULER_ERROR", error); };
  // Both callbacks capture `this`, which is valid because the destructor stops the thread. When
  // the loop reports that it did not start, no start is audited.
  if (!thread_.start(std::string(kSchedulerThreadName), std::chrono::duration<double>(poll), pass,
                     on_error)) {
    return;
  }
  audit("SCHEDULER_STARTED", "Scheduler started");
}

void SchedulerManager::stop() {
  // Audits only when the loop reports that it stopped something, so a repeated stop, such as the
  // destructor's after an explicit one, adds no second row.
  if (thread_.stop()) audit("SCHEDULER_STOPPED", "Scheduler stopped");
}

// Does the work of one job and returns its details, or throws when the job cannot be done. Nothing
// is stored here; recording is left to `run_and_record`, which also catches the exceptions.
OrderedJson SchedulerManager::run_work(const OrderedJson& job) {
  const std::string type = platform::to_lower(text_at(job, "job_type"));
  const OrderedJson config = config_of(job);
  // Most job types keep this status. The integration profile branch replaces it with the status of
  // its own run.
  OrderedJson details = {{"status", "completed"}};

  if (type == scheduled_job_type::queue_process) {
    // Falls back step by step: the job's own limit, then QUEUE_BATCH_SIZE, then 25. Zero counts as
    // not set at both steps.
    int64_t limit = number_at(config, "limit").value_or(0);
    if (limit == 0) limit = config_->integer("QUEUE_BATCH_SIZE");
    if (limit == 0) limit = 25;
    OrderedJson processed = OrderedJson::array();
    // Without a queue manager the job still completes, with an empty list.
    if (with_.queue) {
      for (const auto& result : with_.queue->process_due_items(limit)) {
        processed.push_back(result.to_json());
      }
    }
    details["processed"] = std::move(processed);
  } else if (type == scheduled_job_type::queue_recover) {
    details["recovered"] =
        with_.queue ? recoveries_json(with_.queue->recover_stale()) : OrderedJson::array();
  } else if (type == scheduled_job_type::alert_digest) {
    if (with_.alerts) {
      DigestRequest request;
      const std::string title = text_at(config, "title");
      // Set only when there is text, so that an empty title leaves the request's own default in
      // place.
      if (!title.empty()) request.title = title;
      request.route_id = number_at(config, "route_id");
      request.email_to = platform::trim(text_at(config, "email_to"));
      request.webhook_url = platform::trim(text_at(config, "webhook_url"));
      details["digest"] = with_.alerts->send_digest(request);
    } else {
      details["digest"] = OrderedJson::object();
    }
  } else if (type == scheduled_job_type::integration_profile) {
    // Unlike the queue and digest jobs, this one fails when its collaborator is missing.
    if (!with_.diagnostics) throw std::runtime_error("Integration service is not configured.");
    OrderedJson run = with_.diagnostics->run_profile(number_at(config, "profile_id").value_or(0));
    // The status has to be copied before the next line moves `run` away.
    details["status"] = run["status"];
    details["result"] = std::move(run);
  } else if (type == scheduled_job_type::channel_trigger) {
    if (!with_.engine) throw std::runtime_error("Interface engine is not configured.");
    ProcessOptions options;
    options.source = text_at(config, "source");
    if (options.source.empty()) options.source = "scheduler";
    options.trigger = std::string(channel_trigger::scheduler);
    options.channel_id = number_at(config, "channel_id");
    const ProcessMessageResult result =
        with_.engine->process_message(*config_, text_at(config, "message"), options);
    // A result that carries an error is turned into an exception, so the job is recorded as failed
    // instead of completed with an error hidden in its details.
    if (result.error) throw std::runtime_error(*result.error);
    details["runs"] = result.runs;
  } else if (type == scheduled_job_type::metrics_cleanup) {
    details["deleted"] = with_.monitor ? with_.monitor->cleanup() : 0;
  } else {
    throw std::runtime_error("Unsupported scheduled job type: " + type);
  }
  return details;
}

// The common path for claimed jobs and runs by id. It always works out the next time and stores
// the outcome, whether the work succeeded or threw a standard exception.
JobResult SchedulerManager::run_and_record(const OrderedJson& job, const std::string& started_at) {
  JobResult result;
  result.job_id = job["id"].get<int64_t>();
  try {
    result.details = run_work(job);
    const OrderedJson status = platform::field(result.details, "status");
    // A status that is missing, empty or not a string is read as "completed", since the work did
    // return normally.
    result.status = status.is_string() && !status.get<std::string>().empty()
                        ? status.get<std::string>()
                        : std::string("completed");
    // Details may name an error without anything having been thrown; it is copied to the result
    // while the status stays as reported.
    const OrderedJson error = platform::field(result.details, "error");
    if (error.is_string() && !error.get<std::string>().empty())
      result.error = error.get<std::string>();
  } catch (const std::exception& error) {
    // Clears the details so that a failed run carries only its status and error text.
    result.details = OrderedJson::object();
    result.status = "failed";
    result.error = error.what();
  }
  // The next time is counted from the end of the run, not its start. A job with a 300-second
  // interval that starts at 10:00:00 and takes 40 seconds is next due at 10:05:40.
  const TimePoint completed = platform::Clock::now();
  const std::string completed_at = platform::utc_iso(completed);
  const std::string next_run_at = platform::utc_iso(next_run_time(job, completed));
  jobs_.create_run(
      OrderedJson{{"job_id", result.job_id},
                  {"status", result.status},
                  {"started_at", started_at},
                  {"completed_at", completed_at},
                  {"details_json", result.details},
                  {"error", result.error ? OrderedJson(*result.error) : OrderedJson(nullptr)}});
  // Replaces the time set by the claim with the real next time. The job's row also keeps the last
  // status and error, beside the separate run record just created.
  jobs_.update_run_state(
      result.job_id, platform::JobRunState{completed_at, next_run_at, result.status, result.error});
  return result;
}

std::vector<JobResult> SchedulerManager::process_due_jobs(int64_t limit) {
  // One moment serves the whole pass: it selects the due jobs, is the base of each claim and is
  // stored as the start time of every run, even for a job that had to wait for earlier ones.
  const TimePoint pass_time = platform::Clock::now();
  const std::string started_at = platform::utc_iso(pass_time);
  std::vector<JobResult> results;
  for (const OrderedJson& job : jobs_.due_jobs(started_at, limit)) {
    // Once the process is stopping, the jobs not begun stay due for the next start.
    if (platform::process_stop().stop_requested()) break;
    const OrderedJson seen = platform::field(job, "next_run_at");
    // A job without a next run time is claimed with an empty expected value, so the claim still
    // compares against what this pass read.
    const std::optional<std::string> seen_text =
        seen.is_string() ? std::optional<std::string>(seen.get<std::string>()) : std::nullopt;
    // The claim moves the job out of every other pass's reach before it runs; the run's end
    // sets the real next time. Should this process die meanwhile, the claimed time stands.
    const std::string claimed_until = platform::utc_iso(next_run_time(job, pass_time));
    // A failed claim means the row no longer matches what was read, for instance because another
    // pass took the job. It is skipped and does not appear in the results.
    if (!jobs_.claim_due(job["id"].get<int64_t>(), seen_text, claimed_until)) continue;
    results.push_back(run_and_record(job, started_at));
  }
  if (!results.empty() && with_.broadcaster) {
    with_.broadcaster->publish(
        OrderedJson{{"type", "schedules_changed"}, {"count", results.size()}});
  }
  return results;
}

JobResult SchedulerManager::run_job_now(int64_t job_id) {
  const std::optional<OrderedJson> job = jobs_.get(job_id);
  if (!job) throw ScheduledJobNotFound();
  // The start time is the present moment, as no pass supplies one. Recording then moves the job's
  // next run time just as a scheduled run would.
  return run_and_record(*job, platform::utc_now_iso());
}

}  // namespace tavrin::engine
