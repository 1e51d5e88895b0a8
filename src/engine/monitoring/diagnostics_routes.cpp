/*
 * Registers the HTTP routes for integration profiles, their runs and ad hoc connection checks. The
 * handlers for running a profile, listing runs, checking and the quick acknowledgement test
 * require the operator role. Running and checking go through the diagnostics service, looked up on
 * each request, while the list of runs is read straight from the profile repository. The handlers
 * own what they need by capturing copies, so they do not depend on the caller's context after
 * registration.
 */
#include "engine/monitoring/diagnostics_routes.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/monitoring/integration_diagnostics.h"
#include "engine/monitoring/stored_record_routes.h"
#include "platform/repositories/integration_profile_repository.h"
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

// Looked up when a request comes in rather than at registration, so routes can be registered
// before the service is there; the text is the message for when it is missing.
std::shared_ptr<IntegrationDiagnosticsService> diagnostics_of(const web::WebContext& context) {
  return web::required_service<IntegrationDiagnosticsService>(
      context, "integration_service", "Integration diagnostics are not available.");
}

}  // namespace

void add_diagnostics_routes(http::RouteGroup& api, const web::WebContext& context) {
  const std::shared_ptr<const Config> config = context.config;
  // The handlers run long after this function has returned, so they capture this copy and not the
  // reference parameter.
  const web::WebContext shared = context;

  add_stored_record_routes<platform::IntegrationProfileRepository>(
      api, config,
      {"/integrations/profiles", "profile_id", "INTEGRATION_PROFILE",
       "Integration profile not found."});

  api.post("/integrations/profiles/<int:record_id>/run",
           web::api_role_required(config, "operator", [shared](Request& request) {
             const int64_t id = request.path_id_or_404("record_id");
             try {
               OrderedJson run = diagnostics_of(shared)->run_profile(id);
               // The results carry no credential; the profile's own configuration may.
               run["profile"] = web::mask_secrets(run["profile"]);
               return Response::json(run);
             } catch (const IntegrationProfileNotFound& error) {
               // Only an unknown profile becomes a 404 here; other exceptions from the run pass
               // through to the caller.
               throw HttpError(404, error.what());
             }
           }));

  api.get("/integrations/runs",
          web::api_role_required(config, "operator", [config](Request& request) {
            // Stays empty when the query names no profile, and the repository is then asked
            // without one. The limit is 100 unless the query gives another.
            std::optional<int64_t> profile_id;
            if (const auto given = request.query_param("profile_id")) {
              profile_id = platform::parse_integer(*given);
            }
            OrderedJson runs = OrderedJson::array();
            for (const OrderedJson& run : platform::IntegrationProfileRepository(*config).list_runs(
                     profile_id, request.query_integer("limit", 100))) {
              runs.push_back(run);
            }
            return Response::json(runs);
          }));

  api.post("/integrations/check",
           web::api_role_required(config, "operator", [shared](Request& request) {
             const OrderedJson body = web::payload(request);
             const OrderedJson checks = platform::field(body, "checks");
             // Null is let through and gives an empty result list; a text, number or object is
             // refused with 400 before the service is looked up.
             if (!checks.is_null() && !checks.is_array()) {
               throw HttpError(400, "checks must be a list of checks");
             }
             const auto service = diagnostics_of(shared);
             std::vector<CheckResult> results;
             if (checks.is_array()) {
               // The checks run one after the other within the request, in the order given, so the
               // response waits for all of them and its results keep that order.
               for (const OrderedJson& check : checks) results.push_back(service->run_check(check));
             }
             OrderedJson list = OrderedJson::array();
             // The results are converted separately because overall_status works on the
             // CheckResult values, not on their JSON.
             for (const CheckResult& result : results) list.push_back(result.to_json());
             return Response::json(
                 OrderedJson{{"status", overall_status(results)}, {"results", std::move(list)}});
           }));

  api.post("/integrations/quick-hl7-ack-test",
           web::api_role_required(config, "operator", [shared](Request& request) {
             // The body goes to the service as it came, so judging its fields is left to the
             // service.
             return Response::json(
                 diagnostics_of(shared)->run_quick_hl7_ack_test(web::payload(request)).to_json());
           }));
}

}  // namespace tavrin::engine
