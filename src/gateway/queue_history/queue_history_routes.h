// The queue history routes of "/api/interface-engine": the list and one item. Both read the
// standalone engine first and add the queue runtime metadata to its answer; on any engine failure
// they answer from the local message store, whatever the fallback policy says (they are reads).
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::gateway {

void add_queue_history_routes(http::RouteGroup& group, const web::WebContext& context);

}  // namespace tavrin::gateway
