// The connection routes: always local (the channel store is the one authority for connections,
// whether or not the standalone engine answers), so none calls the engine and no answer carries
// the local envelope. Create, update, the forward write and the one-time migration of browser
// drafts write channel rows; the injection sends a test message into a running listener over its
// real socket. Handlers run on request threads and keep nothing between requests.
#pragma once

#include "platform/http/router.h"
#include "web/web_context.h"

namespace tavrin::gateway {

void add_connection_routes(http::RouteGroup& group, const web::WebContext& context);

}  // namespace tavrin::gateway
