// The retry-queue endpoints of the main API, for operators: the item list (saved destination
// configurations masked), the counts, processing and stale recovery on demand, requeue,
// cancel and purge. Each change is audited under the signed-in user's name.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::engine {

// Adds GET "/queue", GET "/queue/stats", POST "/queue/process", POST "/queue/recover-stale",
// POST "/queue/<id>/retry", POST "/queue/<id>/cancel" and POST "/queue/purge" to the "/api"
// group. The process and recover routes use the registry's "queue_manager".
void add_queue_routes(http::RouteGroup& api, const web::WebContext& context);

}  // namespace tavrin::engine
