/*
 * Assembles the route group and wraps the handlers that are added to it.
 * `make_interface_engine_api_group` puts the gate on the group and then lets each route module add
 * its own routes. Registration goes through `add_gateway_route`, which nests two layers around a
 * handler: the role check outside, and inside it the step that turns engine and store exceptions
 * into JSON errors.
 */
#include "gateway/api/interface_engine_api.h"

#include "gateway/api/gateway_frame.h"
#include "gateway/channels/engine_channel_routes.h"
#include "gateway/connections/connection_routes.h"
#include "gateway/insights/insights_routes.h"
#include "gateway/manifests/manifest_routes.h"
#include "gateway/messages/message_routes.h"
#include "gateway/queue_history/queue_history_routes.h"
#include "gateway/runtime/runtime_routes.h"
#include "gateway/workbench/workbench_routes.h"
#include "platform/repositories/base.h"
#include "web/api_gate.h"
#include "web/session_auth.h"

namespace tavrin::gateway {

using http::Request;
using http::Response;

std::shared_ptr<http::RouteGroup> make_interface_engine_api_group(const web::WebContext& context) {
  auto config = context.config;
  auto group = std::make_shared<http::RouteGroup>("interface_engine_api", "/api/interface-engine",
                                                  http::Access::signed_in);

  // `_require_auth_for_interface_engine_api`: sign-in first, then CSRF, before any role check.
  group->before(web::make_api_gate(config, {.auth_required_when_absent = true}));

  add_passthrough_routes(*group, context);
  add_channel_routes(*group, context);
  add_engine_route_routes(*group, context);
  add_connection_routes(*group, context);
  add_message_routes(*group, context);
  add_queue_history_routes(*group, context);
  add_workbench_routes(*group, context);
  add_insights_routes(*group, context);
  add_manifest_routes(*group, context);
  add_runtime_routes(*group, context);
  return group;
}

void add_gateway_route(http::RouteGroup& group, const web::WebContext& context,
                       std::string_view methods, std::string_view pattern, http::Handler handler,
                       std::string minimum_role) {
  // The handler is moved into the closure, which owns it from then on, because requests arrive
  // long after this function has returned.
  auto guarded_handler = [handler = std::move(handler)](Request& request) -> Response {
    try {
      return handler(request);
    } catch (const InterfaceEngineClientError& error) {
      // Engine failures never escape a route as an unexpected error.
      return engine_error_response(error);
    } catch (const platform::StorePayloadError& error) {
      // A payload a store refuses (a configuration member of the wrong kind) is the client's
      // mistake; nothing was stored.
      return Response::error(400, error.what());
    }
  };
  // The role check wraps the guarded handler, so a request it refuses never reaches the handler or
  // the engine.
  group.route(
      methods, pattern,
      web::api_role_required(context.config, std::move(minimum_role), std::move(guarded_handler)));
}

}  // namespace tavrin::gateway
