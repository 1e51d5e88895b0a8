/*
 * Registers six proxied routes for runtime configurations, each with a ready local answer in case
 * the engine call fails. add_runtime_routes pairs a method and a pattern with two plain function
 * pointers: one picks the query parameters for the engine, the other asks a LocalRuntime for the
 * substitute answer. add_runtime_route turns that pair into a handler that builds the engine path,
 * reads the body and actor, and passes everything to proxy. The LocalRuntime is built inside the
 * fallback, so a request that the engine answers never creates one.
 */
#include "gateway/runtime/runtime_routes.h"

#include <memory>
#include <optional>
#include <string>

#include "gateway/api/gateway_frame.h"
#include "gateway/api/interface_engine_api.h"
#include "gateway/channels/engine_channel_routes.h"
#include "gateway/runtime/runtime_configurations.h"

namespace tavrin::gateway {

using http::Request;
using http::Response;

namespace {

constexpr std::string_view kApi = "/api/v1";

// What a local answer gets from the request: the configuration id, the body and the actor.
struct RuntimeRequest {
  // The id as the router delivered it, not the encoded segment put into the engine path. It stays
  // empty on "/runtime/status" and "/runtime/history", whose patterns have no id.
  std::string config_id;
  // Stays a null JSON value on GET routes, because only POST fills it.
  OrderedJson body;
  std::string actor;
};
using RuntimeAnswer = OrderedJson (*)(const LocalRuntime&, const RuntimeRequest&);
using QueryOf = EngineQuery (*)(const Request&);

// These names go to the engine only: RuntimeRequest has no query member, so a local answer does
// not see them.
EngineQuery operator_query(const Request& request) {
  return query_params(request, {"clientName", "clientPath", "environment", "sourceProduct",
                                "status", "lifecycleState", "action", "actor", "limit"});
}
EngineQuery configuration_history_query(const Request& request) {
  return query_params(request, {"lifecycleState", "action", "actor", "limit"});
}
EngineQuery no_query(const Request&) { return {}; }

// One proxied route: the engine path is "/api/v1" and the route's path, with the configuration id
// as one encoded segment; POST sends the request body. On an engine failure the local runtime
// answers in the envelope, and its refusals answer 400 without it.
void add_runtime_route(http::RouteGroup& group, const web::WebContext& context,
                       std::string_view method, std::string pattern, QueryOf query,
                       RuntimeAnswer answer) {
  const std::string verb(method);
  // The lambda copies what it needs because it runs for later requests, after this function has
  // returned. A reference to pattern or verb would dangle by then.
  add_gateway_route(
      group, context, method, pattern, [context, verb, pattern, query, answer](Request& request) {
        // Built afresh for each request, since the replacement below edits it and the captured
        // pattern must keep its placeholder.
        std::string path = std::string(kApi) + pattern;
        RuntimeRequest local;
        if (const auto at = path.find("<config_id>"); at != std::string::npos) {
          // Refuses "." and ".." before anything reaches the engine.
          path.replace(at, std::string_view("<config_id>").size(),
                       engine_segment(request, "config_id"));
          local.config_id = request.path_params.at("config_id");
        }
        std::optional<OrderedJson> payload;
        // The body is kept twice: payload goes to the engine and stays unset for GET, local.body
        // serves the fallback.
        if (verb == "POST") payload = local.body = request_payload(request);
        local.actor = web::actor(request);
        const platform::Config& config = *context.config;
        // The fallback refers to config and local, which live in this call, so it must run before
        // the handler returns.
        return proxy(config, {.method = verb,
                              .engine_path = path,
                              .payload = payload,
                              .query = query(request),
                              .fallback = [&context, &config, &local,
                                           answer](const InterfaceEngineClientError& error) {
                                const LocalRuntime runtime(config, interface_engine_of(context),
                                                           listener_manager_of(context));
                                // Only RuntimeRefusal becomes a 400 here; any other exception
                                // leaves the fallback.
                                try {
                                  return local_response(config, answer(runtime, local), 200,
                                                        std::string(error.what()));
                                } catch (const RuntimeRefusal& refusal) {
                                  return Response::error(400, refusal.what());
                                }
                              }});
      });
}

}  // namespace

void add_runtime_routes(http::RouteGroup& group, const web::WebContext& context) {
  add_runtime_route(group, context, "GET", "/runtime/configurations/<config_id>/validation",
                    no_query, [](const LocalRuntime& runtime, const RuntimeRequest& request) {
                      return runtime.validation(request.config_id);
                    });
  add_runtime_route(group, context, "POST", "/runtime/configurations/<config_id>/simulation",
                    no_query, [](const LocalRuntime& runtime, const RuntimeRequest& request) {
                      return runtime.simulation(request.config_id, request.body, request.actor);
                    });
  add_runtime_route(group, context, "POST", "/runtime/configurations/<config_id>/lifecycle",
                    no_query, [](const LocalRuntime& runtime, const RuntimeRequest& request) {
                      return runtime.lifecycle(request.config_id, request.body, request.actor);
                    });
  add_runtime_route(
      group, context, "GET", "/runtime/status", operator_query,
      [](const LocalRuntime& runtime, const RuntimeRequest&) { return runtime.operator_status(); });
  add_runtime_route(group, context, "GET", "/runtime/history", operator_query,
                    [](const LocalRuntime& runtime, const RuntimeRequest&) {
                      // Without an id the history is not tied to one configuration; the route
                      // further down passes the id to the same method.
                      return runtime.operator_history(std::nullopt);
                    });
  add_runtime_route(group, context, "GET", "/runtime/configurations/<config_id>/history",
                    configuration_history_query,
                    [](const LocalRuntime& runtime, const RuntimeRequest& request) {
                      return runtime.operator_history(request.config_id);
                    });
}

}  // namespace tavrin::gateway
