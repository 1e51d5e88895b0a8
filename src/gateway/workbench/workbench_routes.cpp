/*
 * Registers the workbench endpoints: simulation, transform preview, analysis, stored templates and
 * stored test cases. add_workbench_routes creates the two stores and looks up the profile source
 * once; handlers capture what they need by shared pointer, so it outlives the registering call.
 * Simulation, analysis and test runs are computed in process, while previews go to the interface
 * engine, as does the first lookup of a route named by id. Blank names, blank test inputs and
 * input errors of the simulator or analyser are answered 400, and missing records 404.
 */
#include "gateway/workbench/workbench_routes.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "gateway/api/gateway_frame.h"
#include "gateway/api/interface_engine_api.h"
#include "gateway/workbench/route_simulator.h"
#include "gateway/workbench/transform_analyzer.h"
#include "gateway/workbench/workbench_stores.h"
#include "hl7/profiles/stored_profiles.h"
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
  // A route in the body makes the lookup needless; simulate_route then reads it from the payload.
  if (payload.contains("route") && !payload["route"].is_null()) return std::nullopt;
  const std::string route_id = platform::member_as_text(payload, "routeId");
  if (route_id.empty()) return std::nullopt;
  // The id is one path segment of the engine path, whatever it holds.
  const std::string segment = engine_segment(route_id);
  try {
    const EngineAnswer answer = external_request(config, "GET", "/api/v1/routes/" + segment);
    // An answer without a body becomes an empty route, not "none", so the simulation still treats
    // the route as given.
    return answer.body ? *answer.body : OrderedJson::object();
  } catch (const InterfaceEngineClientError&) {
    // Every client error of the engine leads here, not just an unknown id. Local ids are integers,
    // so "42" is looked up and an id such as "adt-in" goes straight to the rethrow.
    const auto local_id = platform::parse_integer(route_id);
    if (local_id) {
      if (auto stored = platform::EngineRouteRepository(config).get(*local_id)) return stored;
    }
    // Rethrows the engine's own error, so the caller learns why the engine failed and not merely
    // that the local store has no such route.
    throw;
  }
}

Response simulate(const platform::Config& config, const hl7::ProfileSource* profiles,
                  const Request& request) {
  const OrderedJson payload = request_payload(request);
  // Stands outside the try block so that an engine failure is not answered as a 400 for bad input.
  const std::optional<OrderedJson> route = named_route(config, payload);
  try {
    return Response::json(simulate_route(payload, route, profiles));
  } catch (const std::invalid_argument& error) {
    return Response::error(400, error.what());
  }
}

// {key: records} as the answer of a list route.
Response listed(const char* key, const std::vector<OrderedJson>& records) {
  // Starts as an array, so that no records are answered as an empty list and not as null.
  OrderedJson list = OrderedJson::array();
  for (const auto& record : records) list.push_back(record);
  return Response::json(OrderedJson{{key, std::move(list)}});
}

Response deleted(bool removed, std::string_view missing) {
  return removed ? Response::json(OrderedJson{{"success", true}}) : Response::error(404, missing);
}

// The runner's cases: the body's own when given (an empty list runs none), else every stored case.
Response run_tests(EngineTransformTestStore& cases, const Request& request) {
  OrderedJson payload = request_payload(request);
  if (!payload.contains("cases") || payload["cases"].is_null()) {
    // Stored cases are put into the payload itself, so the runner gets one shape whatever their
    // origin, and a route in the body applies to them too.
    OrderedJson stored = OrderedJson::array();
    for (auto& record : cases.list()) stored.push_back(std::move(record));
    payload["cases"] = std::move(stored);
  }
  // Needs no try block for failing cases, since the runner reports each of them in its own result.
  return Response::json(run_transform_tests(payload));
}

}  // namespace

// The handlers run long after this function has returned, so they hold copies of shared pointers
// and never the `context` reference.
void add_workbench_routes(http::RouteGroup& group, const web::WebContext& context) {
  const Shared config = context.config;
  // The stores live as long as the group: their locks must be shared by every request.
  const auto templates = std::make_shared<EngineTemplateStore>(*config);
  const auto cases = std::make_shared<EngineTransformTestStore>(*config);

  // Stays null when the context has no services; simulate_route then parses with the supported
  // versions only. The handler keeps the shared pointer, which holds the source alive while
  // simulate uses the raw one.
  const std::shared_ptr<const hl7::ProfileSource> profiles =
      context.services == nullptr
          ? nullptr
          : context.services->get<const hl7::ProfileSource>(hl7::kCustomProfilesService);
  add_gateway_route(group, context, "POST", "/simulate", [config, profiles](Request& request) {
    return simulate(*config, profiles.get(), request);
  });
  // The preview is the engine's work, not the local simulator's: the body is forwarded and success
  // is answered with 202.
  add_gateway_route(group, context, "POST", "/transforms/preview", [config](Request& request) {
    return proxy(*config, {.method = "POST",
                           .engine_path = "/api/v1/transforms/preview",
                           .payload = request_payload(request),
                           .success_status = 202});
  });
  // Only AnalysisInputError becomes a 400; other exceptions pass through this handler.
  add_gateway_route(group, context, "POST", "/analyze", [](Request& request) {
    try {
      return Response::json(analyze_transform(request_payload(request)));
    } catch (const AnalysisInputError& error) {
      return Response::error(400, error.what());
    }
  });

  add_gateway_route(group, context, "GET", "/templates",
                    [templates](Request&) { return listed("templates", templates->list()); });
  add_gateway_route(group, context, "POST", "/templates", [templates](Request& request) {
    const OrderedJson payload = request_payload(request);
    // Trimming serves the test alone; the payload goes to the store with the name as it was sent.
    if (platform::trim(platform::member_as_text(payload, "name")).empty()) {
      return Response::error(400, "Template name is required.");
    }
    return Response::json(templates->create(payload), 201);
  });
  add_gateway_route(
      group, context, "GET", "/templates/<template_id>", [templates](Request& request) {
        const auto record = templates->get(request.path_params.at("template_id"));
        return record ? Response::json(*record) : Response::error(404, "Template not found.");
      });
  add_gateway_route(group, context, "DELETE", "/templates/<template_id>",
                    [templates](Request& request) {
                      return deleted(templates->remove(request.path_params.at("template_id")),
                                     "Template not found.");
                    });

  add_gateway_route(group, context, "GET", "/transform-tests",
                    [cases](Request&) { return listed("cases", cases->list()); });
  // The name is tested before the input, so a body that lacks both is told about the name first.
  add_gateway_route(group, context, "POST", "/transform-tests", [cases](Request& request) {
    const OrderedJson payload = request_payload(request);
    if (platform::trim(platform::member_as_text(payload, "name")).empty()) {
      return Response::error(400, "Test case name is required.");
    }
    if (platform::trim(platform::member_as_text(payload, "input")).empty()) {
      return Response::error(400, "Test case input is required.");
    }
    return Response::json(cases->create(payload), 201);
  });
  add_gateway_route(
      group, context, "DELETE", "/transform-tests/<case_id>", [cases](Request& request) {
        return deleted(cases->remove(request.path_params.at("case_id")), "Test case not found.");
      });
  // Works on the same store object as the list, create and delete handlers above, and reads it
  // only when the body brings no cases.
  add_gateway_route(group, context, "POST", "/transform-tests/run",
                    [cases](Request& request) { return run_tests(*cases, request); });
}

}  // namespace tavrin::gateway
