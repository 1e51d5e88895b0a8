// The main API's endpoints behind the dashboard, the message list and the audit log: the
// dashboard's counts, paged reads of the message store and the audit log, their CSV exports, one
// message with its channel runs (maps masked), the deletion and the reprocessing of a message,
// the manual MLLP send and the raw listener controls. Thin handlers: read the request, call one
// store or service, write one audit row for every change, answer JSON (or CSV for the exports).
#pragma once

#include <string>
#include <vector>

#include "platform/http/router.h"
#include "platform/json_text.h"
#include "web/api_foundation.h"

namespace tavrin::engine {

// Adds GET "/dashboard/stats", GET "/messages", GET "/messages/export", GET "/messages/<id>",
// GET "/messages/<id>/runs", POST "/messages/<id>/reprocess", DELETE "/messages/<id>", GET
// "/audit", GET "/audit/export", POST "/send" and the raw listener controls POST "/listener/start",
// POST "/listener/stop", GET "/listener/status" and GET "/listener/log" to the "/api" group.
void add_operations_routes(http::RouteGroup& api, const web::WebContext& context);

// `_csv_response`: the rows as CSV ("text/csv"), offered as an attachment named `filename`.
http::Response csv_response(const std::string& filename,
                            const std::vector<platform::OrderedJson>& rows);

}  // namespace tavrin::engine
