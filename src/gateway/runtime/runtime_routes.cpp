#include "gateway/runtime/runtime_routes.h"

#include <memory>
#include <optional>
#include <string>

#include "gateway/api/gateway_frame.h"
#include "gateway/api/interface_engine_api.h"
#include "gateway/channels/channel_routes.h"
#include "gateway/runtime/runtime_configurations.h"

namespace tavrin::gateway {

using http::Request;
using http::Response;

namespace {

constexpr std::string_view kConfigurations = "/api/v1/runtime/configurations/";

std::string configuration_path(Request& request, std::string_view suffix) {
  return std::string(kConfigurations) + engine_segment(request, "config_id") + std::string(suffix);
}

LocalRuntime local_runtime(const web::WebContext& context) {
  return LocalRuntime(*context.config, interface_engine_of(context), listener_manager_of(context));
}

// A local answer in the envelope; a refusal of the local runtime as 400 without it.
template <class Fn>
LocalAnswer local(const web::WebContext& context, Fn fn) {
  return [&context, fn](const InterfaceEngineClientError& error) {
    try {
      return local_response(*context.config, fn(local_runtime(context)), 200,
                            std::string(error.what()));
    } catch (const RuntimeRefusal& refusal) {
      return Response::error(400, refusal.what());
    }
  };
}

}  // namespace

void add_runtime_routes(http::RouteGroup& group, const web::WebContext& context) {
  const auto config = context.config;

  add_gateway_route(group, context, "GET", "/runtime/configurations/<config_id>/validation",
                    [context, config](Request& request) {
                      const std::string path = configuration_path(request, "/validation");
                      const std::string id = request.path_params.at("config_id");
                      return proxy(*config, {"GET",
                                             path,
                                             std::nullopt,
                                             {},
                                             std::nullopt,
                                             local(context, [id](const LocalRuntime& runtime) {
                                               return runtime.validation(id);
                                             })});
                    });

  add_gateway_route(group, context, "POST", "/runtime/configurations/<config_id>/simulation",
                    [context, config](Request& request) {
                      const std::string path = configuration_path(request, "/simulation");
                      const std::string id = request.path_params.at("config_id");
                      const OrderedJson body = request_payload(request);
                      const std::string actor = web::actor(request);
                      return proxy(*config,
                                   {"POST",
                                    path,
                                    body,
                                    {},
                                    std::nullopt,
                                    local(context, [id, body, actor](const LocalRuntime& runtime) {
                                      return runtime.simulation(id, body, actor);
                                    })});
                    });

  add_gateway_route(group, context, "POST", "/runtime/configurations/<config_id>/lifecycle",
                    [context, config](Request& request) {
                      const std::string path = configuration_path(request, "/lifecycle");
                      const std::string id = request.path_params.at("config_id");
                      const OrderedJson body = request_payload(request);
                      const std::string actor = web::actor(request);
                      return proxy(*config,
                                   {"POST",
                                    path,
                                    body,
                                    {},
                                    std::nullopt,
                                    local(context, [id, body, actor](const LocalRuntime& runtime) {
                                      return runtime.lifecycle(id, body, actor);
                                    })});
                    });

  add_gateway_route(group, context, "GET", "/runtime/status", [context, config](Request& request) {
    return proxy(*config,
                 {"GET", "/api/v1/runtime/status", std::nullopt,
                  query_params(request, {"clientName", "clientPath", "environment", "sourceProduct",
                                         "status", "lifecycleState", "action", "actor", "limit"}),
                  std::nullopt, local(context, [](const LocalRuntime& runtime) {
                    return runtime.operator_status();
                  })});
  });

  add_gateway_route(group, context, "GET", "/runtime/history", [context, config](Request& request) {
    return proxy(*config,
                 {"GET", "/api/v1/runtime/history", std::nullopt,
                  query_params(request, {"clientName", "clientPath", "environment", "sourceProduct",
                                         "status", "lifecycleState", "action", "actor", "limit"}),
                  std::nullopt, local(context, [](const LocalRuntime& runtime) {
                    return runtime.operator_history(std::nullopt);
                  })});
  });

  add_gateway_route(group, context, "GET", "/runtime/configurations/<config_id>/history",
                    [context, config](Request& request) {
                      const std::string path = configuration_path(request, "/history");
                      const std::string id = request.path_params.at("config_id");
                      return proxy(
                          *config,
                          {"GET", path, std::nullopt,
                           query_params(request, {"lifecycleState", "action", "actor", "limit"}),
                           std::nullopt, local(context, [id](const LocalRuntime& runtime) {
                             return runtime.operator_history(id);
                           })});
                    });
}

}  // namespace tavrin::gateway
