/*
 * Registers two GET handlers, each of which hands `engine_or_local` a pair of callbacks. The first
 * callback asks the engine and adds metadata to its answer; the second receives the client error
 * and builds the answer from local data, passing the error text along. The handlers share the
 * configuration and keep no state between requests.
 */
#include "gateway/queue_history/queue_history_routes.h"

#include <memory>
#include <string>

#include "gateway/api/gateway_frame.h"
#include "gateway/api/interface_engine_api.h"
#include "gateway/messages/message_activity.h"
#include "gateway/queue_history/queue_history.h"

namespace tavrin::gateway {

using http::Request;
using http::Response;

namespace {

// The engine's answer with the metadata of engine data; an empty body counts as an empty map.
Response engine_history_answer(const platform::Config& config, const EngineAnswer& answer) {
  // Body and status are handled apart: an engine 404 keeps its code, while a 204 without a body
  // becomes a 200 with an object.
  OrderedJson body = answer.body ? *answer.body : OrderedJson::object();
  int status = answer.status;
  // An answer without content cannot carry the body the front end reads.
  if (status == 204 || status == 205 || status < 200) status = 200;
  return Response::json(with_queue_runtime_metadata(config, std::move(body), DataSource::external),
                        status);
}

}  // namespace

void add_queue_history_routes(http::RouteGroup& group, const web::WebContext& context) {
  const std::shared_ptr<const platform::Config> config = context.config;

  // Context and configuration are captured by value, since the handler runs after this function
  // has returned.
  add_gateway_route(group, context, "GET", "/queue/history", [context, config](Request& request) {
    return engine_or_local(
        [&] {
          return engine_history_answer(
              *config, external_request(*config, "GET", "/api/v1/queue/history", std::nullopt,
                                        query_params(request)));
        },
        [&](const InterfaceEngineClientError& error) {
          return Response::json(local_queue_history(*config, activity_listener_manager(context),
                                                    QueueHistoryQuery::from_request(request),
                                                    std::string(error.what())));
        });
  });
  add_gateway_route(
      group, context, "GET", "/queue/history/<path:item_id>", [context, config](Request& request) {
        // The local lookup takes the id as captured, while the engine path passes it through
        // `engine_segment`, because there it becomes part of a URL.
        const std::string item_id = request.path_params.at("item_id");
        return engine_or_local(
            [&] {
              return engine_history_answer(
                  *config, external_request(*config, "GET",
                                            "/api/v1/queue/history/" + engine_segment(item_id)));
            },
            [&](const InterfaceEngineClientError& error) {
              const auto detail = local_queue_history_detail(
                  *config, activity_listener_manager(context), item_id, std::string(error.what()));
              // No value means no stored message matches the id, so the client gets a 404 instead
              // of an empty detail.
              if (!detail) return Response::error(404, "Queue history item not found.");
              return Response::json(*detail);
            });
      });
}

}  // namespace tavrin::gateway
