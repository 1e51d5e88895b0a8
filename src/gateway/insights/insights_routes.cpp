/*
 * Answers the status, runtime profile, integration and insights reads from the engine, and from
 * local data when an engine call fails. Plain reads go through proxy with a path and a fallback;
 * status and insights, which need more than one engine read, go through engine_or_local. For
 * insights both sources fill the same InsightsInput, so build_insights takes either one the same
 * way. The status, profile and integration fallbacks pass the engine's error text to
 * local_response, while insights answers without it.
 */
#include "gateway/insights/insights_routes.h"

#include <memory>
#include <optional>
#include <string>

#include "gateway/api/gateway_frame.h"
#include "gateway/api/interface_engine_api.h"
#include "gateway/channels/channel_views.h"
#include "gateway/channels/engine_channel_routes.h"
#include "gateway/insights/insights_views.h"
#include "gateway/messages/message_activity.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "platform/repositories/message_repository.h"

namespace tavrin::gateway {

using http::Request;
using http::Response;

namespace {

using Shared = std::shared_ptr<const platform::Config>;

// An answer without a body becomes JSON null, so callers need not test the optional themselves.
OrderedJson body_of(const EngineAnswer& answer) {
  return answer.body ? *answer.body : OrderedJson(nullptr);
}

// An engine list answer: a map gives its list under `key`, a list is used as it is.
OrderedJson engine_list(const EngineAnswer& answer, const char* key) {
  const OrderedJson body = body_of(answer);
  // A map without the key gives null, not an error: with key channels, {"channels": [a]} and [a]
  // both give [a], and {} gives null.
  if (body.is_object()) return body.value(key, OrderedJson(nullptr));
  return body;
}

// Filled from one source throughout: when an engine read fails, its half-filled value is dropped
// and the local reader starts a new one.
struct InsightsInput {
  OrderedJson health;
  OrderedJson metrics;
  OrderedJson channels;
  OrderedJson routes;
  OrderedJson messages;
  OrderedJson events;
};

// The six engine reads, in order; the first failure ends them.
InsightsInput engine_insights_input(const platform::Config& config) {
  const InterfaceEngineClient client(config);
  InsightsInput input;
  input.health = body_of(client.health());
  input.metrics = body_of(client.request("GET", "/api/v1/metrics"));
  input.channels = engine_list(client.request("GET", "/api/v1/channels"), "channels");
  input.routes = engine_list(client.request("GET", "/api/v1/routes"), "routes");
  input.messages = engine_list(client.request("GET", "/api/v1/messages"), "messages");
  input.events = engine_list(
      client.request("GET", "/api/v1/events", std::nullopt, {{"limit", "200"}}), "events");
  return input;
}

InsightsInput local_insights_input(const web::WebContext& context, const Request& request) {
  const platform::Config& config = *context.config;
  // The handle is kept to the end, as engine_channel gets a raw pointer from it and the activity
  // object uses it too.
  const auto listeners = listener_manager_of(context);
  InsightsInput input;
  input.health = OrderedJson{{"status", "local"}, {"service", kLocalServiceName}};
  input.metrics = local_metrics(config);
  input.channels = OrderedJson::array();
  for (const auto& channel : platform::ChannelRepository(config).list()) {
    input.channels.push_back(engine_channel(config, channel, listeners.get()));
  }
  input.routes = OrderedJson::array();
  for (auto& route : platform::EngineRouteRepository(config).list())
    input.routes.push_back(std::move(route));
  MessageActivity activity(config, listeners);
  input.messages = OrderedJson::array();
  // Bounded by kLocalMessageWindow, so the insights cover that window of stored messages and not
  // necessarily all of them.
  for (const auto& row : platform::MessageRepository(config).list({}, kLocalMessageWindow).items) {
    input.messages.push_back(activity.engine_message(row));
  }
  // A request without a limit hands over an empty text and leaves the choice to event_feed_limit.
  // The same activity object made the messages above.
  input.events = activity.event_feed(
      MessageActivity::event_feed_limit(request.query_param("limit").value_or("")));
  return input;
}

}  // namespace

void add_insights_routes(http::RouteGroup& group, const web::WebContext& context) {
  // Handlers copy this shared pointer, so the configuration lives at least as long as they do.
  const Shared config = context.config;

  add_gateway_route(group, context, "GET", "/status", [config](Request&) {
    return engine_or_local(
        [&] {
          const InterfaceEngineClient client(*config);
          const OrderedJson health = body_of(client.health());
          const OrderedJson metrics = body_of(client.request("GET", "/api/v1/metrics"));
          OrderedJson status = OrderedJson::object();
          // Reached only after both reads succeeded, as a failed one leaves through its exception;
          // a status with connected true is therefore never half filled.
          status["connected"] = true;
          // Shown without any user information the configured address may carry.
          status["baseUrl"] = client.shown_base_url();
          status["mode"] = "external";
          status["runtimeMode"] = status_runtime_mode(*config, DataSource::external);
          status["health"] = health;
          status["metrics"] = metrics;
          return Response::json(status);
        },
        [&](const InterfaceEngineClientError& error) {
          // Status 200 although the engine failed, because the local state is an answer in its own
          // right. The error text goes in twice, to local_status and to local_response.
          return local_response(*config, local_status(*config, std::string(error.what())), 200,
                                std::string(error.what()));
        });
  });

  add_gateway_route(group, context, "GET", "/runtime/profile", [config](Request&) {
    return proxy(*config, {.method = "GET",
                           .engine_path = "/api/v1/runtime/profile",
                           .fallback = [config](const InterfaceEngineClientError& error) {
                             return local_response(*config, local_runtime_profile(*config), 200,
                                                   std::string(error.what()));
                           }});
  });

  add_gateway_route(group, context, "GET", "/integrations", [config](Request&) {
    return proxy(*config, {.method = "GET",
                           .engine_path = "/api/v1/integrations",
                           .fallback = [config](const InterfaceEngineClientError& error) {
                             return local_response(*config, local_integrations(*config), 200,
                                                   std::string(error.what()));
                           }});
  });

  add_gateway_route(
      group, context, "GET", "/integrations/<path:integration_id>",
      [context, config](Request& request) {
        const std::string integration_id = request.path_params.at("integration_id");
        // The id may contain slashes, so it passes through engine_segment before it joins the
        // path; the fallback works on the id as received.
        const std::string path = "/api/v1/integrations/" + engine_segment(integration_id);
        return proxy(*config,
                     {.method = "GET",
                      .engine_path = path,
                      .fallback = [context, config,
                                   integration_id](const InterfaceEngineClientError& error) {
                        // An id that gives no channel id and a channel without a detail both leave
                        // detail empty and end in 404.
                        const auto channel_id = integration_channel_id(integration_id);
                        const auto detail =
                            channel_id
                                ? local_integration_detail(
                                      *config, listener_manager_of(context).get(), *channel_id)
                                : std::nullopt;
                        if (!detail) return Response::error(404, "Integration not found.");
                        return local_response(*config, *detail, 200, std::string(error.what()));
                      }});
      });

  add_gateway_route(group, context, "GET", "/insights", [context, config](Request& request) {
    // Both branches must return the same type; the engine's error goes unused here.
    const InsightsInput input = engine_or_local(
        [&] { return engine_insights_input(*config); },
        [&](const InterfaceEngineClientError&) { return local_insights_input(context, request); });
    const OrderedJson status{{"health", input.health}, {"metrics", input.metrics}};
    return Response::json(
        build_insights(status, input.channels, input.routes, input.messages, input.events));
  });
}

}  // namespace tavrin::gateway
