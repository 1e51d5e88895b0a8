// The connector monitoring endpoints of the main API, for operators: the dashboard and the
// newest metrics.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::engine {

// Adds GET "/monitoring/connectors" (the registry's "monitor_service") and GET
// "/monitoring/connector-events" to the "/api" group.
void add_monitoring_routes(http::RouteGroup& api, const web::WebContext& context);

}  // namespace tavrin::engine
