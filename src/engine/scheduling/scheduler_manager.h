// The scheduler: a background thread ("hl7-scheduler") that wakes every
// SCHEDULER_POLL_INTERVAL_SECONDS and runs the enabled jobs of `scheduled_jobs` whose next run
// time has come, recording one run per job and computing the job's next run time; the same pass
// serves the process route, and one job can be run at once by id.
//
// A job's state lives only in its row. Before a due job runs, the pass claims it by moving its
// next run time with one conditional update (from the value the pass read to the next time
// counted from the pass), so of several passes that select the same due job (the thread and the
// process route, or two processes on one database) only the one whose claim succeeds runs it.
// Running a job by id takes no claim: a person asked for that run.
//
// Threads: `process_due_jobs` and `run_job_now` may run on any number of threads at once (the
// scheduler thread and request threads); each job runs on the thread that runs the pass. The
// thread's loop guards its own state; the collaborators are fixed at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/alerts/alert_service.h"
#include "engine/monitoring/connector_monitor.h"
#include "engine/pipeline/interface_engine.h"
#include "engine/queueing/queue_manager.h"
#include "platform/background_loop.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/event_broadcaster.h"
#include "platform/json_text.h"
#include "platform/repositories/scheduled_job_repository.h"

namespace tavrin::engine {

using platform::OrderedJson;

class IntegrationDiagnosticsService;

inline constexpr std::string_view kSchedulerThreadName = "hl7-scheduler";
inline constexpr int64_t kSchedulerPassLimit = 25;

// The job types the scheduler runs, as stored in a job's `job_type`.
namespace scheduled_job_type {
inline constexpr std::string_view queue_process = "queue_process";
inline constexpr std::string_view queue_recover = "queue_recover";
inline constexpr std::string_view alert_digest = "alert_digest";
inline constexpr std::string_view integration_profile = "integration_profile";
inline constexpr std::string_view channel_trigger = "channel_trigger";
inline constexpr std::string_view metrics_cleanup = "metrics_cleanup";
}  // namespace scheduled_job_type

// The moment after `from` at which the job runs next: the three understood cron forms ("*/N *
// * * *" every N minutes, at least 1; "0 * * * *" the next full hour; "0 0 * * *" the next UTC
// midnight) for a "cron" job, else `interval_seconds` (300 when absent or 0, at least 30).
platform::TimePoint next_run_time(const OrderedJson& job, platform::TimePoint from);

// The outcome of one job run, as the routes answer it.
struct JobResult {
  int64_t job_id = 0;
  std::string status;
  std::optional<std::string> error;
  OrderedJson details = OrderedJson::object();

  // {job_id, status, error, details}
  OrderedJson to_json() const;
};

// `run_job_now` of an id that names no job.
class ScheduledJobNotFound : public std::runtime_error {
 public:
  ScheduledJobNotFound() : std::runtime_error("Scheduled job not found.") {}
};

class SchedulerManager {
 public:
  // What the jobs work with; each may be null, and a job that needs a missing one does nothing
  // or fails as its type says.
  struct Collaborators {
    std::shared_ptr<QueueManager> queue;
    std::shared_ptr<AlertService> alerts;
    std::shared_ptr<InterfaceEngine> engine;
    std::shared_ptr<IntegrationDiagnosticsService> diagnostics;
    std::shared_ptr<ConnectorMonitorService> monitor;
    std::shared_ptr<platform::EventBroadcaster> broadcaster;
  };

  SchedulerManager(std::shared_ptr<const platform::Config> config, Collaborators collaborators);
  ~SchedulerManager();
  SchedulerManager(const SchedulerManager&) = delete;
  SchedulerManager& operator=(const SchedulerManager&) = delete;

  // Starts the thread once, unless SCHEDULER_ENABLED is false; audited SCHEDULER_STARTED.
  void start();
  // Ends the thread: the pause is cut short and the call returns once the thread has ended
  // (after the job it is running, if any). Audited SCHEDULER_STOPPED when it was running.
  void stop();
  bool running() const;

  // One pass: runs up to `limit` due jobs that this pass claims, and publishes
  // "schedules_changed" with `count` when any ran.
  std::vector<JobResult> process_due_jobs(int64_t limit = kSchedulerPassLimit);
  // Runs the job whatever its enabled flag; throws ScheduledJobNotFound.
  JobResult run_job_now(int64_t job_id);

  const platform::ScheduledJobRepository& repository() const { return jobs_; }

 private:
  OrderedJson run_work(const OrderedJson& job);
  JobResult run_and_record(const OrderedJson& job, const std::string& started_at);
  void audit(std::string_view action, std::string_view details) const;

  const std::shared_ptr<const platform::Config> config_;
  const Collaborators with_;
  const platform::ScheduledJobRepository jobs_;
  platform::BackgroundLoop thread_;
};

}  // namespace tavrin::engine
