// The transform workbench's routes of "/api/interface-engine": route simulation, the transform
// preview on the standalone engine, the analyser, the template and test-case stores and the test
// runner. Every route needs the role "operator"; none writes an audit row or publishes an event.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::gateway {

void add_workbench_routes(http::RouteGroup& group, const web::WebContext& context);

}  // namespace tavrin::gateway
