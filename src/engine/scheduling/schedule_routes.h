// The schedule endpoints of the main API: the job list and its runs for operators, job
// creation, saving and deletion for administrators, a pass over the due jobs and a run of one job
// on demand for operators. Each change is audited under the signed-in user's name.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::engine {

// Adds GET and POST "/schedules", GET "/schedules/runs", PUT and DELETE "/schedules/<id>",
// POST "/schedules/process" and POST "/schedules/<id>/run" to the "/api" group. The last two use
// the registry's "scheduler_manager".
void add_schedule_routes(http::RouteGroup& api, const web::WebContext& context);

}  // namespace tavrin::engine
