// The main API's channel management: list, read, create, change, delete, import, export and
// clone channels, deploy and undeploy, enable and disable them, read and reprocess channel runs,
// and run a message through a channel or a graph drawn in the builder ("/engine/process").
// Thin handlers: read the request, call the channel store, the interface engine or the graph
// translator, write one audit row for every change, answer JSON. Every answer that carries
// channel configuration or run maps has its credentials masked.
#pragma once

#include <memory>

#include "engine/pipeline/interface_engine.h"
#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::engine {

// Adds the "/channels" routes and POST "/engine/process" to the "/api" group.
void add_channel_routes(http::RouteGroup& api, const web::WebContext& context);

// The registered interface engine; throws HttpError 503 when there is none.
std::shared_ptr<InterfaceEngine> require_interface_engine(const web::WebContext& context);

}  // namespace tavrin::engine
