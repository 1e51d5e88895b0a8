#include "gateway/api/interface_engine_api.h"

#include <optional>

#include "gateway/api/gateway_frame.h"
#include "web/security.h"
#include "web/session_auth.h"

namespace tavrin::gateway {

using http::Request;
using http::Response;

std::shared_ptr<http::RouteGroup> make_interface_engine_api_group(const web::WebContext& context) {
  auto config = context.config;
  auto group = std::make_shared<http::RouteGroup>("interface_engine_api", "/api/interface-engine");

  // `_require_auth_for_interface_engine_api`: sign-in first, then CSRF, before any role check.
  group->before([config](Request& request) -> std::optional<Response> {
    if (config->flag("AUTH_REQUIRED", true) && !web::get_current_user(request)) {
      return Response::error(401, "Authentication required.");
    }
    if (!web::is_safe_method(request.method)) {
      const auto [ok, message] =
          web::validate_csrf(request, web::session_of(request, *config), *config);
      if (!ok) return Response::error(400, message);
    }
    return std::nullopt;
  });

  add_passthrough_routes(*group, context);
  return group;
}

void add_gateway_route(http::RouteGroup& group, const web::WebContext& context,
                       std::string_view methods, std::string_view pattern, http::Handler handler,
                       std::string minimum_role) {
  auto guarded_handler = [handler = std::move(handler)](Request& request) -> Response {
    try {
      return handler(request);
    } catch (const InterfaceEngineClientError& error) {
      // Engine failures never escape a route as an unexpected error.
      return engine_error_response(error);
    }
  };
  group.route(methods, pattern,
              web::api_role_required(context.config, std::move(minimum_role),
                                     std::move(guarded_handler)));
}

}  // namespace tavrin::gateway
