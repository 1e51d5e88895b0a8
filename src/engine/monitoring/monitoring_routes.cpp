/*
 * Registers two read-only endpoints for operators. The dashboard request turns its query into a
 * window and a limit and passes them to the monitor service, which is looked up on every call. The
 * events request goes past that service and reads the newest rows straight from a metrics
 * repository built for the call. Each handler owns a copy of what it needs, the web context or the
 * shared configuration pointer, so it stays valid after registration returns.
 */
#include "engine/monitoring/monitoring_routes.h"

#include <memory>
#include <string>

#include "engine/monitoring/connector_monitor.h"
#include "platform/repositories/connector_metrics_repository.h"
#include "platform/text.h"
#include "web/session_auth.h"

namespace tavrin::engine {

using http::HttpError;
using http::Request;
using http::Response;
using platform::Config;
using platform::OrderedJson;

namespace {

// The statistics window: a window that is not a whole number is refused rather than silently
// widened or narrowed to the default.
int64_t window_hours(const Request& request) {
  const auto given = request.query_param("hours");
  if (!given) return 24;
  const auto hours = platform::parse_integer(platform::trim(*given));
  if (!hours) throw HttpError(400, "hours must be a whole number");
  return *hours;
}

}  // namespace

void add_monitoring_routes(http::RouteGroup& api, const web::WebContext& context) {
  const std::shared_ptr<const Config> config = context.config;
  const web::WebContext shared = context;

  api.get("/monitoring/connectors",
          web::api_role_required(config, "operator", [shared](Request& request) {
            // The window is read before the service is looked up, so a malformed value answers 400
            // even where monitoring is not available.
            const int64_t hours = window_hours(request);
            const auto monitor = web::required_service<ConnectorMonitorService>(
                shared, "monitor_service", "Connector monitoring is not available.");
            return Response::json(
                monitor->dashboard(hours, request.query_integer("recent_limit", 100)));
          }));

  api.get("/monitoring/connector-events",
          web::api_role_required(config, "operator", [config](Request& request) {
            OrderedJson items = OrderedJson::array();
            // A request without parameters reads recent(200, 0, 0): an absent id is passed on as
            // 0.
            for (const OrderedJson& metric : platform::ConnectorMetricsRepository(*config).recent(
                     request.query_integer("limit", 200), request.query_integer("channel_id", 0),
                     request.query_integer("destination_id", 0))) {
              items.push_back(metric);
            }
            return Response::json(items);
          }));
}

}  // namespace tavrin::engine
