// The status, runtime-profile, integration and insights routes of "/api/interface-engine". Each
// asks the standalone engine first and answers locally on any engine failure, also while the
// engine is required, since all of them are reads. Handlers run on request threads and keep
// nothing between requests: the status asks the engine on every call.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::gateway {

// GET "/status", "/runtime/profile", "/integrations", "/integrations/<path:integration_id>" and
// "/insights".
void add_insights_routes(http::RouteGroup& group, const web::WebContext& context);

}  // namespace tavrin::gateway
