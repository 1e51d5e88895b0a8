// The runtime-configuration routes of "/api/interface-engine": each calls the standalone engine
// first and, when that fails, answers from the local runtime (reads always; the simulation and the
// lifecycle call only while fallback is allowed, else the 503 refusal). A configuration id from
// the path reaches the engine as one encoded path segment; "." and ".." are refused with 400
// before any engine call. Handlers run on request threads and keep nothing between requests.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::gateway {

// GET "/runtime/configurations/<config_id>/validation", POST ".../simulation" and
// ".../lifecycle", GET ".../history", GET "/runtime/status" and "/runtime/history".
void add_runtime_routes(http::RouteGroup& group, const web::WebContext& context);

}  // namespace tavrin::gateway
