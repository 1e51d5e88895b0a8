// Routes with no local store of their own: they pass through to the engine, and while the engine
// cannot be used they answer an empty list (reads) or the engine's failure.
#include <memory>
#include <string>

#include "gateway/api/gateway_frame.h"
#include "gateway/api/interface_engine_api.h"

namespace tavrin::gateway {

using http::Request;
using http::Response;

namespace {

using Shared = std::shared_ptr<const platform::Config>;

// Engine paths are this prefix plus the path of the collection or command: "/spec-documents"
// becomes "/api/v1/spec-documents".
constexpr std::string_view kApi = "/api/v1";

// A read whose local answer is `local_body` in the envelope.
LocalAnswer local_answer(const Shared& config, OrderedJson local_body, int status = 200) {
  // The closure holds its own share of the configuration and its own body, because it runs after
  // this function has returned. The body is passed on as a copy, so the stored one stays whole if
  // the function is called again.
  return [config, local_body = std::move(local_body),
          status](const InterfaceEngineClientError& error) {
    // The engine's message goes out as `externalError`, while the HTTP status is the one chosen
    // for the route and not the engine's.
    return local_response(*config, local_body, status, std::string(error.what()));
  };
}

// A read whose local answer is an empty list under `key`.
LocalAnswer empty_list(const Shared& config, const std::string& key) {
  // With the key "auditEvents" the front end gets {"auditEvents": []} followed by `mode`,
  // `engineFallback` and `externalError`, so a screen can tell an empty list from an engine that
  // did not answer.
  return local_answer(config, OrderedJson{{key, OrderedJson::array()}});
}

// The lifecycle actions the engine takes on spec documents and message profiles.
bool is_lifecycle_action(const std::string& action) {
  // The match is exact and case-sensitive, so "Promote" is not accepted.
  return action == "promote" || action == "deprecate";
}

// The five routes of a reviewable engine collection: list (empty locally), create, read, update,
// approve, and the lifecycle actions.
void add_reviewable_collection(http::RouteGroup& group, const web::WebContext& context,
                               const std::string& route_path, const std::string& list_key,
                               const std::string& parameter, const std::string& unsupported) {
  // Each handler below copies this pointer, which keeps the configuration alive for as long as the
  // routes exist.
  const Shared config = context.config;
  const std::string engine_base = std::string(kApi) + route_path;
  // For "/spec-documents" and "document_id" this is "/spec-documents/<document_id>". The same
  // `parameter` is used to read the value back in the handlers, so the pattern and the lookup
  // cannot drift apart.
  const std::string item = route_path + "/<" + parameter + ">";

  // Only the list has a local answer. The other handlers of the collection leave `fallback` empty,
  // so an engine failure comes back as an error with its own status.
  add_gateway_route(group, context, "GET", route_path, [config, engine_base, list_key](Request&) {
    return proxy(
        *config,
        {.method = "GET", .engine_path = engine_base, .fallback = empty_list(config, list_key)});
  });
  // Creation reports 201 whichever success status the engine used.
  add_gateway_route(group, context, "POST", route_path, [config, engine_base](Request& request) {
    return proxy(*config, {.method = "POST",
                           .engine_path = engine_base,
                           .payload = request_payload(request),
                           .success_status = 201});
  });
  add_gateway_route(
      group, context, "GET", item, [config, engine_base, parameter](Request& request) {
        return proxy(*config,
                     {.method = "GET",
                      .engine_path = engine_base + "/" + engine_segment(request, parameter)});
      });
  // No fixed status is given here, so the engine's own success status is passed on.
  add_gateway_route(
      group, context, "PUT", item, [config, engine_base, parameter](Request& request) {
        return proxy(*config,
                     {.method = "PUT",
                      .engine_path = engine_base + "/" + engine_segment(request, parameter),
                      .payload = request_payload(request)});
      });
  // Approval needs a route of its own because `is_lifecycle_action` does not accept "approve": the
  // action route below would answer it with 404.
  add_gateway_route(group, context, "POST", item + "/approve",
                    [config, engine_base, parameter](Request& request) {
                      std::string one = engine_base + "/" + engine_segment(request, parameter);
                      return proxy(*config, {.method = "POST",
                                             .engine_path = one + "/approve",
                                             .payload = request_payload(request)});
                    });
  add_gateway_route(group, context, "POST", item + "/<action>",
                    [config, engine_base, parameter, unsupported](Request& request) {
                      const std::string action = request.path_params.at("action");
                      // This check runs before the identifier is looked at, so an unknown action
                      // gives 404 even with a bad identifier. It also lets `action` go into the
                      // engine path without encoding, since only two fixed words get past it.
                      if (!is_lifecycle_action(action)) return Response::error(404, unsupported);
                      std::string one = engine_base + "/" + engine_segment(request, parameter);
                      return proxy(*config, {.method = "POST",
                                             .engine_path = one + "/" + action,
                                             .payload = request_payload(request)});
                    });
}

}  // namespace

// Each local answer registered here belongs to a GET route. Writes have none, so `proxy` hands
// back the engine's error for them whatever the fallback policy says, and nothing is recorded
// locally.
void add_passthrough_routes(http::RouteGroup& group, const web::WebContext& context) {
  const Shared config = context.config;
  const std::string api(kApi);

  add_gateway_route(
      group, context, "GET", "/channels/<channel_id>/runtime-actions",
      [config, api](Request& request) {
        // Checks and encodes the identifier before the call is built, so a refused one costs no
        // engine request.
        const std::string channel = engine_segment(request, "channel_id");
        return proxy(*config, {.method = "GET",
                               .engine_path = api + "/channels/" + channel + "/runtime-actions"});
      });
  // Commands carry their target in the body and not in the path, so there is no segment to encode.
  add_gateway_route(group, context, "POST", "/runtime/actions", [config, api](Request& request) {
    return proxy(*config, {.method = "POST",
                           .engine_path = api + "/runtime/actions",
                           .payload = request_payload(request)});
  });
  add_gateway_route(group, context, "POST", "/queue/actions", [config, api](Request& request) {
    return proxy(*config, {.method = "POST",
                           .engine_path = api + "/queue/actions",
                           .payload = request_payload(request)});
  });

  // Only the listed filters are sent on, and only when they have a value: "limit=50&from=&page=2"
  // reaches the engine as limit=50. A new filter has to be added to this list to have an effect.
  add_gateway_route(group, context, "GET", "/audit/events", [config, api](Request& request) {
    return proxy(*config,
                 {.method = "GET",
                  .engine_path = api + "/audit/events",
                  .query = query_params(
                      request, {"actor", "operation", "channelId", "resourceType", "resourceId",
                                "status", "correlationId", "requestId", "from", "to", "limit"}),
                  .fallback = empty_list(config, "auditEvents")});
  });
  // There is no local evidence to show, so a failure is reported as an error and not as an empty
  // result.
  add_gateway_route(
      group, context, "GET", "/audit/evidence/<event_id>", [config, api](Request& request) {
        const std::string event = engine_segment(request, "event_id");
        return proxy(*config, {.method = "GET", .engine_path = api + "/audit/evidence/" + event});
      });

  // Query arguments are not forwarded on this route; the handler does not read the request at all.
  add_gateway_route(group, context, "GET", "/validation-plans", [config, api](Request&) {
    return proxy(*config, {.method = "GET",
                           .engine_path = api + "/validation-plans",
                           .fallback = empty_list(config, "validationPlans")});
  });
  add_gateway_route(group, context, "POST", "/validation-plans", [config, api](Request& request) {
    return proxy(*config, {.method = "POST",
                           .engine_path = api + "/validation-plans",
                           .payload = request_payload(request),
                           .success_status = 201});
  });
  // Starting a run creates a record on the engine, so success is reported as 201, as it is for a
  // new plan.
  add_gateway_route(
      group, context, "POST", "/validation-plans/<plan_id>/runs", [config, api](Request& request) {
        return proxy(*config, {.method = "POST",
                               .engine_path = api + "/validation-plans/" +
                                              engine_segment(request, "plan_id") + "/runs",
                               .payload = request_payload(request),
                               .success_status = 201});
      });
  // Unlike the audit list, this forwards every argument name, keeping the first value of a
  // repeated one, so the engine decides which filters it knows.
  add_gateway_route(group, context, "GET", "/validation-runs", [config, api](Request& request) {
    return proxy(*config, {.method = "GET",
                           .engine_path = api + "/validation-runs",
                           .query = query_params(request),
                           .fallback = empty_list(config, "validationRuns")});
  });
  // A single run cannot be answered with an empty list, so the local answer is a 404 with an error
  // text, still inside the local envelope. As this is a read, any engine client failure leads
  // here, and a 500 from the engine also reaches the front end as this 404.
  add_gateway_route(
      group, context, "GET", "/validation-runs/<run_id>", [config, api](Request& request) {
        return proxy(
            *config,
            {.method = "GET",
             .engine_path = api + "/validation-runs/" + engine_segment(request, "run_id"),
             .fallback = local_answer(
                 config, OrderedJson{{"error", "Local validation run evidence is not available."}},
                 404)});
      });

  // The third argument is the list's key in the local answer, and the fourth names the placeholder
  // in the item routes.
  add_reviewable_collection(group, context, "/spec-documents", "specDocuments", "document_id",
                            "Unsupported spec document action.");
  add_reviewable_collection(group, context, "/message-profiles", "messageProfiles", "profile_id",
                            "Unsupported message profile action.");
}

}  // namespace tavrin::gateway
