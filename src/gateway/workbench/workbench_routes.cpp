#include "gateway/workbench/workbench_routes.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "gateway/api/gateway_frame.h"
#include "gateway/api/interface_engine_api.h"
#include "gateway/workbench/route_simulator.h"
#include "platform/json_values.h"
#include "platform/repositories/definition_repository.h"
#include "platform/text.h"

namespace tavrin::gateway {

using http::Request;
using http::Response;

namespace {

using Shared = std::shared_ptr<const platform::Config>;

// The route map a simulation names by `routeId`: the engine's, else the locally stored one. None
// when the body brings its own route or names none; the engine's failure when neither knows it.
std::optional<OrderedJson> named_route(const platform::Config& config, const OrderedJson& payload) {
  if (payload.contains("route") && !payload["route"].is_null()) return std::nullopt;
  const std::string route_id = platform::member_as_text(payload, "routeId");
  if (route_id.empty()) return std::nullopt;
  // The id is one path segment of the engine path, whatever it holds.
  const std::string segment = engine_segment(route_id);
  try {
    const EngineAnswer answer = external_request(config, "GET", "/api/v1/routes/" + segment);
    return answer.body ? *answer.body : OrderedJson::object();
  } catch (const InterfaceEngineClientError&) {
    const auto local_id = platform::parse_integer(route_id);
    if (local_id) {
      if (auto stored = platform::EngineRouteRepository(config).get(*local_id)) return stored;
    }
    throw;
  }
}

Response simulate(const platform::Config& config, const Request& request) {
  const OrderedJson payload = request_payload(request);
  const std::optional<OrderedJson> route = named_route(config, payload);
  try {
    return Response::json(simulate_route(payload, route));
  } catch (const std::invalid_argument& error) {
    return Response::error(400, error.what());
  }
}

}  // namespace

void add_workbench_routes(http::RouteGroup& group, const web::WebContext& context) {
  const Shared config = context.config;
  add_gateway_route(group, context, "POST", "/simulate",
                    [config](Request& request) { return simulate(*config, request); });
}

}  // namespace tavrin::gateway
