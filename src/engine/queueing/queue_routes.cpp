/*
 * Registers the HTTP handlers through which operators see and steer the retry queue. Every handler
 * sits behind the "operator" role check. Listing, counting, retry, cancel and purge work straight
 * on a QueueRepository built from the configuration for that request, while processing and stale
 * recovery go through the QueueManager taken from the web context. The POST handlers share one
 * order: read the input, change the queue, write the audit row, answer. A refusal is thrown as an
 * HttpError before the audit call, so a refused request leaves no audit row.
 */
#include "engine/queueing/queue_routes.h"

#include <memory>
#include <string>
#include <string_view>

#include "engine/queueing/queue_manager.h"
#include "platform/repositories/base.h"
#include "platform/repositories/queue_repository.h"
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

constexpr std::string_view kQueueItemNotFound = "Queue item not found.";

// Reads the id from the path for the retry and cancel handlers. A missing parameter and a text
// that does not parse both end in 404 rather than 400, so callers get either a usable number or an
// exception and need no check of their own.
int64_t queue_id(const Request& request) {
  const auto it = request.path_params.find("queue_id");
  if (it == request.path_params.end()) throw HttpError(404, "Not found");
  const auto id = platform::parse_integer(it->second);
  if (!id) throw HttpError(404, "Not found");
  return *id;
}

// "1", "yes" or "true" in any case.
bool asked_for(std::string_view value) {
  // Lowercasing first lets "YES" and "True" match. Any other text, such as "on", "0" or an empty
  // value, counts as no.
  const std::string lower = platform::to_lower(value);
  return lower == "1" || lower == "yes" || lower == "true";
}

// Looks the manager up by its registry name with the message to use when it is not there. The
// handlers call this while serving a request, not at registration, so the routes can be added
// whether or not a manager exists yet.
std::shared_ptr<QueueManager> manager_of(const web::WebContext& context) {
  return web::required_service<QueueManager>(context, "queue_manager",
                                             "The queue manager is not available.");
}

}  // namespace

// The handlers outlive this call, so they capture copies and never the `context` reference. Only
// the handlers that need the manager capture the whole context; the others hold just the
// configuration.
void add_queue_routes(http::RouteGroup& api, const web::WebContext& context) {
  // Each lambda copies this shared pointer, which keeps the configuration alive for as long as the
  // route exists.
  const std::shared_ptr<const Config> config = context.config;
  const web::WebContext shared = context;

  // Without parameters this asks for the first 200 items with an empty status filter.
  api.get("/queue", web::api_role_required(config, "operator", [config](Request& request) {
            const auto page = platform::QueueRepository(*config).list(
                request.query_param("status").value_or(""), request.query_integer("limit", 200),
                request.query_integer("offset", 0));
            // Items keep their destination configuration for delivery; no answer shows it.
            return Response::json(web::mask_secrets(page.to_json()));
          }));

  // The answer is the repository's counts plus the lock timeout, so a client can read both from
  // one call.
  api.get("/queue/stats", web::api_role_required(config, "operator", [config](Request&) {
            OrderedJson counts = platform::QueueRepository(*config).counts();
            const int64_t timeout = config->integer("QUEUE_LOCK_TIMEOUT_SECONDS");
            // A configured 0 is shown as 300 seconds; any other value is shown as it is.
            counts["lock_timeout_seconds"] = timeout == 0 ? 300 : timeout;
            return Response::json(counts);
          }));

  api.post("/queue/process",
           web::api_role_required(config, "operator", [config, shared](Request& request) {
             const auto manager = manager_of(shared);
             std::vector<platform::QueueRecovery> recovered;
             // An absent parameter reads as "true", so recovery is the default and
             // "recover_stale=0" turns it off. It runs before the pass over the due items, so
             // whatever it changes is already in place when that pass chooses its items. When it
             // is skipped, `recovered` stays empty and is reported as such.
             if (asked_for(request.query_param("recover_stale").value_or("true"))) {
               recovered = manager->recover_stale();
             }
             // The batch size from the configuration applies only when the request gives no limit
             // of its own.
             const auto processed = manager->process_due_items(
                 request.query_integer("limit", config->integer("QUEUE_BATCH_SIZE")));
             OrderedJson results = OrderedJson::array();
             for (const auto& result : processed) results.push_back(result.to_json());
             // Written after the work because it records how many items were processed and
             // recovered, which is not known earlier.
             platform::log_audit(*config, "QUEUE_PROCESSED",
                                 platform::to_json_text(OrderedJson{
                                     {"count", processed.size()}, {"recovered", recovered.size()}}),
                                 web::actor(request));
             // The counts are read here, after recovery and processing, so they describe the queue
             // as this request left it.
             return Response::json(OrderedJson{{"success", true},
                                               {"processed", results},
                                               {"recovered", recoveries_json(recovered)},
                                               {"counts", manager->repository().counts()}});
           }));

  api.post("/queue/recover-stale",
           web::api_role_required(config, "operator", [config, shared](Request& request) {
             const auto manager = manager_of(shared);
             // The same recovery step as in the process route, but without delivering anything
             // afterwards.
             const auto recovered = manager->recover_stale();
             platform::log_audit(*config, "QUEUE_STALE_RECOVERED",
                                 platform::to_json_text(OrderedJson{{"count", recovered.size()}}),
                                 web::actor(request));
             return Response::json(OrderedJson{{"success", true},
                                               {"recovered", recoveries_json(recovered)},
                                               {"counts", manager->repository().counts()}});
           }));

  api.post("/queue/<int:queue_id>/retry",
           web::api_role_required(config, "operator", [config](Request& request) {
             const int64_t id = queue_id(request);
             const platform::QueueRepository queue(*config);
             // A false result does not say why nothing was requeued, so the item is read
             // afterwards to tell the cases apart. An id with no row gives 404, and an item in
             // delivery gives 409. With id 7 in delivery, the message begins "Queue item 7 is
             // being delivered". The read comes second so that an ordinary retry needs only the
             // one call.
             if (!queue.retry_now(id)) {
               const auto item = queue.get(id);
               if (!item) throw HttpError(404, std::string(kQueueItemNotFound));
               if ((*item)["status"] == platform::kQueueProcessing) {
                 // Requeuing it now would let a second processor deliver it beside the first.
                 throw HttpError(409, "Queue item " + std::to_string(id) +
                                          " is being delivered; retry it once that delivery ends.");
               }
             }
             platform::log_audit(*config, "QUEUE_ITEM_REQUEUED",
                                 platform::to_json_text(OrderedJson{{"queue_id", id}}),
                                 web::actor(request));
             return Response::json(OrderedJson{{"success", true}});
           }));

  api.post("/queue/<int:queue_id>/cancel",
           web::api_role_required(config, "operator", [config](Request& request) {
             const int64_t id = queue_id(request);
             // A false result ends the request with 404 before the audit row, so the log holds
             // only cancellations that the repository reported as done.
             if (!platform::QueueRepository(*config).cancel(id)) {
               throw HttpError(404, std::string(kQueueItemNotFound));
             }
             platform::log_audit(*config, "QUEUE_ITEM_CANCELLED",
                                 platform::to_json_text(OrderedJson{{"queue_id", id}}),
                                 web::actor(request));
             return Response::json(OrderedJson{{"success", true}});
           }));

  api.post("/queue/purge", web::api_role_required(config, "operator", [config](Request& request) {
             const OrderedJson body = web::payload(request);
             std::string status;
             const OrderedJson given_status = platform::field(body, "status");
             // A status that is absent or not a string leaves `status` empty, and the next step
             // turns empty into the completed status. A purge sent without a status therefore
             // touches completed items only.
             if (given_status.is_string()) status = given_status.get<std::string>();
             if (status.empty()) status = std::string(platform::kQueueCompleted);
             int64_t hours = 24;
             try {
               // The 24 is handed over as the fallback for a field that is not given. A value the
               // helper rejects arrives as std::invalid_argument and becomes a 400 with its text,
               // before anything is deleted.
               hours = platform::whole_number(platform::field(body, "older_than_hours"), 24,
                                              "older_than_hours");
             } catch (const std::invalid_argument& error) {
               throw HttpError(400, error.what());
             }
             // One repository serves both the deletion and the counts in the answer, which are
             // taken after the deletion.
             const platform::QueueRepository queue(*config);
             const int64_t deleted = queue.purge(status, hours);
             // Records the status actually used, including the default, and not merely what the
             // body held.
             platform::log_audit(
                 *config, "QUEUE_PURGED",
                 platform::to_json_text(OrderedJson{{"status", status}, {"deleted", deleted}}),
                 web::actor(request));
             return Response::json(
                 OrderedJson{{"success", true}, {"deleted", deleted}, {"counts", queue.counts()}});
           }));
}

}  // namespace tavrin::engine
