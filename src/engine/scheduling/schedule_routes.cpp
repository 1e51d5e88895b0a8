/*
 * Registers the HTTP handlers for scheduled jobs: their run history, their stored records, a pass
 * over the due jobs and a single run on demand. History is read directly from the job repository,
 * and the record routes come from a shared template. The two running routes call the
 * SchedulerManager in the web context, so they execute jobs inside the request and answer once
 * those jobs have ended. Run data passes through secret masking before it leaves.
 */
#include "engine/scheduling/schedule_routes.h"

#include <memory>
#include <optional>
#include <string>

#include "engine/monitoring/stored_record_routes.h"
#include "engine/scheduling/scheduler_manager.h"
#include "platform/repositories/scheduled_job_repository.h"
#include "platform/text.h"
#include "web/accounts/secret_masking.h"
#include "web/session_auth.h"

namespace tavrin::engine {

using http::HttpError;
using http::Request;
using http::Response;
using platform::Config;
using platform::OrderedJson;

namespace {

// Finds the scheduler by its registry name when a request needs it. The routes are thus
// independent of whether it was registered before or after them.
std::shared_ptr<SchedulerManager> scheduler_of(const web::WebContext& context) {
  return web::required_service<SchedulerManager>(context, "scheduler_manager",
                                                 "The scheduler is not available.");
}

// Job results carry what the jobs did, digests and channel runs included: masked like every
// answer that may hold configuration.
OrderedJson results_json(const std::vector<JobResult>& results) {
  // Starts as an array so that a pass that ran nothing answers [] and not null.
  OrderedJson out = OrderedJson::array();
  for (const JobResult& result : results) out.push_back(web::mask_secrets(result.to_json()));
  return out;
}

}  // namespace

// As the handlers live on after this call, they capture the shared configuration and a copy of the
// context, never the reference passed in.
void add_schedule_routes(http::RouteGroup& api, const web::WebContext& context) {
  const std::shared_ptr<const Config> config = context.config;
  const web::WebContext shared = context;

  // Before the item routes, so that "runs" is never read as an id.
  api.get("/schedules/runs", web::api_role_required(config, "operator", [config](Request& request) {
            // Stays empty when no "job_id" is given, which passes the repository no job to filter
            // by.
            std::optional<int64_t> job_id;
            if (const auto given = request.query_param("job_id")) {
              job_id = platform::parse_integer(*given);
            }
            OrderedJson runs = OrderedJson::array();
            for (const OrderedJson& run : platform::ScheduledJobRepository(*config).list_runs(
                     job_id, request.query_integer("limit", 200))) {
              // Masks run by run, since each stored run may carry configuration in its details.
              runs.push_back(web::mask_secrets(run));
            }
            return Response::json(runs);
          }));

  // The template is bound to the job repository and given the path prefix, the id's name, the
  // audit word and the not-found text that suit schedules.
  add_stored_record_routes<platform::ScheduledJobRepository>(
      api, config, {"/schedules", "job_id", "SCHEDULE", "Scheduled job not found."});

  api.post(
      "/schedules/process",
      web::api_role_required(config, "operator", [config, shared](Request& request) {
        // Runs the same pass as the background thread, here on the request's thread. A job claimed
        // by another pass is skipped, so the results and the audited count cover only jobs this
        // request ran, which may be fewer than the limit.
        const auto results =
            scheduler_of(shared)->process_due_jobs(request.query_integer("limit", 25));
        platform::log_audit(*config, "SCHEDULES_PROCESSED",
                            platform::to_json_text(OrderedJson{{"count", results.size()}}),
                            web::actor(request));
        return Response::json(OrderedJson{{"success", true}, {"results", results_json(results)}});
      }));

  api.post("/schedules/<int:record_id>/run",
           web::api_role_required(config, "operator", [config, shared](Request& request) {
             const int64_t id = request.path_id_or_404("record_id");
             const auto scheduler = scheduler_of(shared);
             // Declared outside the try block so that the result is still in reach for the audit
             // row and the answer.
             std::optional<JobResult> result;
             try {
               // A job whose work throws does not raise an exception here: the scheduler turns it
               // into a result with status "failed". "success" in the answer thus means that the
               // run took place, and the job's own outcome is in "result". Only an unknown id is
               // translated, to 404.
               result = scheduler->run_job_now(id);
             } catch (const ScheduledJobNotFound& error) {
               throw HttpError(404, error.what());
             }
             // Holds the run's status too, so the log shows a failed run as well as a completed
             // one.
             platform::log_audit(
                 *config, "SCHEDULE_RUN_NOW",
                 platform::to_json_text(OrderedJson{{"job_id", id}, {"status", result->status}}),
                 web::actor(request));
             return Response::json(
                 OrderedJson{{"success", true}, {"result", web::mask_secrets(result->to_json())}});
           }));
}

}  // namespace tavrin::engine
