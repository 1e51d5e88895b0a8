// GET /api/stream/messages: every live event of the broadcaster, pushed to the browser as
// server-sent events. Each open stream holds one subscriber queue, registered before the answer
// starts and unregistered when the stream ends (client gone, or the server stopping).
#pragma once

#include <chrono>

#include "platform/event_broadcaster.h"
#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::web {

inline constexpr std::chrono::seconds kKeepAliveInterval{15};

void add_event_stream_route(http::RouteGroup& api, const WebContext& context);

// The streaming answer over one subscription; `keep_alive` is the silence before a comment.
http::Response event_stream_response(std::shared_ptr<platform::EventBroadcaster> broadcaster,
                                     const std::atomic<bool>* stopping,
                                     std::chrono::milliseconds keep_alive = kKeepAliveInterval);

}  // namespace tavrin::web
