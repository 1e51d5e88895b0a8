// The alert, alert-rule and notification-route endpoints of the main API: the alert list, its
// counts and acknowledgement for people on duty, and the management of the rules and routes for
// administrators. Answers carry the stored records with their credentials masked; a save merges
// masked values back over the stored ones so that credentials survive an edit.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::engine {

// Adds GET "/alerts", GET "/alerts/stats", POST "/alerts/<id>/acknowledge", and the collection
// and item routes of "/alert-rules" and "/notification-routes" to the "/api" group.
void add_alert_routes(http::RouteGroup& api, const web::WebContext& context);

}  // namespace tavrin::engine
