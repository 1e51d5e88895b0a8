// The gateway's channel and engine-route routes: each calls the standalone engine first and,
// when it fails, answers from the local channel, processing-definition and route stores and the
// local runtime (deploy and undeploy through the interface engine, previews through the
// processing engine). Handlers run on request threads and keep nothing between requests.
#pragma once

#include <memory>
#include <optional>

#include "engine/mllp/listener_manager.h"
#include "engine/pipeline/interface_engine.h"
#include "platform/http/router.h"
#include "web/web_context.h"

namespace tavrin::gateway {

// The registered services the local answers use; null when the registry lacks them.
std::shared_ptr<engine::ListenerManager> listener_manager_of(const web::WebContext& context);
std::shared_ptr<engine::InterfaceEngine> interface_engine_of(const web::WebContext& context);
// The registered processing engine (definition checks and previews), else one of its own.
std::shared_ptr<const engine::ProcessingEngine> processing_engine_of(
    const web::WebContext& context);

// The channel id of a local answer: the path's text when it is a whole number, else none (no
// stored channel has it).
std::optional<int64_t> local_id(const http::Request& request, std::string_view name);

// The refusal text for a channel row whose file destination writes outside the allowed folders
// or names a hidden file, or whose database destination names a file outside them; none when
// the row has no such destination.
std::optional<std::string> file_destination_refusal(const platform::Config& config,
                                                    const platform::OrderedJson& row);

// GET and POST "/channels", the channel's own routes, its processing definition, preview,
// outbound transform and start/stop actions.
void add_channel_routes(http::RouteGroup& group, const web::WebContext& context);
// GET and POST "/routes", "/routes/dry-run" and each route's own routes.
void add_engine_route_routes(http::RouteGroup& group, const web::WebContext& context);

}  // namespace tavrin::gateway
