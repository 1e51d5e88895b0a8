#include "web/api_gate.h"

#include <utility>

#include "web/csrf.h"
#include "web/session_auth.h"

namespace tavrin::web {

using http::Request;
using http::Response;

http::BeforeHook make_api_gate(std::shared_ptr<const platform::Config> config,
                               ApiGatePolicy policy) {
  return [config = std::move(config),
          policy = std::move(policy)](Request& request) -> std::optional<Response> {
    if (request.route_access == http::Access::open) return std::nullopt;
    if (config->flag("AUTH_REQUIRED", policy.auth_required_when_absent) &&
        !get_current_user(request)) {
      return Response::error(401, "Authentication required.");
    }
    const auto [ok, message] = validate_csrf(request, session_of(request, *config), *config);
    if (!ok) return Response::error(400, message);
    return std::nullopt;
  };
}

}  // namespace tavrin::web
