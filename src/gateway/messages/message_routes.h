// The message-activity routes of "/api/interface-engine": the message list and one message, its
// events, delivery attempts and journey, the event feed, ingest and test send, and the send,
// replay and dead-letter actions. Each calls the standalone engine first; without it the answers
// come from the local message store, and ingest, send and replay run the message through the
// local interface engine on the request thread.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::gateway {

void add_message_routes(http::RouteGroup& group, const web::WebContext& context);

}  // namespace tavrin::gateway
