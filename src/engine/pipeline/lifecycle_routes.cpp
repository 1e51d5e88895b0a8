/*
 * Serves the desktop shell's request, on application close, to stop the running channels. A
 * request passes the token check, then the stop-on-close setting, then the engine lookup; only
 * after all three are channels stopped, the outcome audited and the failures listed in the answer.
 */
#include "engine/pipeline/lifecycle_routes.h"

#include "editor/connection_settings.h"
#include "engine/pipeline/interface_engine.h"
#include "platform/crypto.h"
#include "platform/repositories/base.h"

namespace tavrin::engine {

using http::Request;
using http::Response;

std::shared_ptr<http::RouteGroup> make_lifecycle_group(const web::WebContext& context) {
  auto group = std::make_shared<http::RouteGroup>("lifecycle", "/api/lifecycle");
  const auto config = context.config;
  const platform::ServiceRegistry* services = context.services;
  group->post("/stop-connections", [config, services](Request& request) {
    const std::string configured = config->text("LIFECYCLE_SHUTDOWN_TOKEN");
    const std::string given(request.header(LIFECYCLE_TOKEN_HEADER).value_or(""));
    // An unset token refuses every request, so the route stays shut until one is configured. The
    // comparison takes constant time so that its duration does not tell how much of a guess
    // matched.
    if (configured.empty() || given.empty() || !platform::constant_time_equals(configured, given)) {
      return Response::error(403, "Invalid or missing lifecycle token.");
    }
    // Tested before the engine lookup, so with the setting off the answer is "skipped" even where
    // no engine is registered.
    if (!editor::stop_all_on_close_enabled(*config)) {
      return Response::json(OrderedJson{{"stopped", 0}, {"skipped", true}});
    }
    const auto engine =
        services == nullptr ? nullptr : services->get<InterfaceEngine>("interface_engine");
    if (!engine) return Response::error(503, "Interface engine not available.");
    const auto [stopped, failures] = engine->stop_all_channels(*config);
    // Failures do not fail the request: 3 stopped and 1 failed gives "Stopped 3 connection(s) on
    // application close. 1 error(s)."
    std::string detail =
        "Stopped " + std::to_string(stopped) + " connection(s) on application close.";
    if (!failures.empty()) detail += " " + std::to_string(failures.size()) + " error(s).";
    platform::log_audit(*config, "CONNECTIONS_STOPPED_ON_CLOSE", detail, "desktop-shell");
    OrderedJson errors = OrderedJson::array();
    for (const auto& [channel_id, reason] : failures) {
      errors.push_back(OrderedJson{{"channel_id", channel_id}, {"reason", reason}});
    }
    return Response::json(OrderedJson{{"stopped", stopped}, {"errors", errors}});
  });
  return group;
}

}  // namespace tavrin::engine
