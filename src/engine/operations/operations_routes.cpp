/*
 * Puts the operational side of the main API on the route group: messages, audit, manual send,
 * listeners, dashboard and hardening report. Handlers are thin: they read the query or body, call
 * a repository built for that request or a service from the registry, and wrap the result as JSON
 * or CSV. Repositories need only the configuration, while the listener manager, the alert service
 * and the interface engine come through the web context. Actions that change something write their
 * audit entry after the work has returned, so an action that throws leaves none.
 */
#include "engine/operations/operations_routes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/alerts/alert_service.h"
#include "engine/channels/channel_management.h"
#include "engine/channels/channel_store_routes.h"
#include "engine/mllp/listener_manager.h"
#include "engine/mllp/mllp.h"
#include "engine/operations/manual_send.h"
#include "platform/json_values.h"
#include "platform/repositories/alert_repositories.h"
#include "platform/repositories/audit_repository.h"
#include "platform/repositories/base.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/csv_export.h"
#include "platform/repositories/message_repository.h"
#include "platform/repositories/queue_repository.h"
#include "platform/repositories/template_repository.h"
#include "platform/text.h"
#include "web/accounts/hardening_report.h"
#include "web/accounts/trusted_header.h"
#include "web/session_auth.h"

namespace tavrin::engine {

using http::HttpError;
using http::Request;
using http::Response;
using platform::OrderedJson;

namespace {

// An absent parameter and an empty one both give an empty string, so the filters below cannot tell
// them apart.
std::string query_text(const Request& request, std::string_view name) {
  return request.query_param(name).value_or("");
}

// Shared by the message list and its export, so the same query string selects by the same criteria
// in both. The values are passed on as text, unchecked here; the free-text search arrives under
// the short name "q".
platform::MessageFilters message_filters(const Request& request) {
  platform::MessageFilters filters;
  filters.direction = query_text(request, "direction");
  filters.search = query_text(request, "q");
  filters.message_type = query_text(request, "message_type");
  filters.version = query_text(request, "version");
  filters.patient = query_text(request, "patient");
  filters.source = query_text(request, "source");
  filters.ack_code = query_text(request, "ack_code");
  filters.date_from = query_text(request, "date_from");
  filters.date_to = query_text(request, "date_to");
  return filters;
}

// The counterpart for the audit log, likewise shared by the list and the export; a filter added
// here takes effect in both.
platform::AuditFilters audit_filters(const Request& request) {
  platform::AuditFilters filters;
  filters.action = query_text(request, "action");
  filters.actor = query_text(request, "actor");
  filters.search = query_text(request, "q");
  filters.date_from = query_text(request, "date_from");
  filters.date_to = query_text(request, "date_to");
  return filters;
}

// The manual send, through the service that parses, sends, stores, announces and audits it.
// Refusals answer with `success` false; a reply that is not an acceptance answers 200.
Response manual_send(const web::WebContext& context, Request& request) {
  // Only ManualSendRefused is turned into an answer here, with the status it carries (400 or 502).
  // Other exceptions, such as one from reading the payload or from storing the row, leave the
  // handler unchanged.
  try {
    return Response::json(send_manual_message(*context.config, context.services,
                                              web::payload(request), web::actor(request))
                              .to_json());
  } catch (const ManualSendRefused& refusal) {
    return Response::json(OrderedJson{{"success", false}, {"error", refusal.what()}},
                          refusal.status());
  }
}

// Handlers that cannot work without the listener manager get it here: a missing registry and a
// missing service both end in a 503. The returned pointer is therefore not null, and it shares
// ownership, so the manager stays alive while the handler holds it.
std::shared_ptr<ListenerManager> listener_manager(const web::WebContext& context) {
  auto manager = context.services == nullptr
                     ? nullptr
                     : context.services->get<ListenerManager>("listener_manager");
  if (!manager) throw HttpError(503, "Listener manager is not available.");
  return manager;
}

// The body's `port`, else DEFAULT_LISTENER_PORT; none for a value that is no port number.
std::optional<int> listener_port(const platform::Config& config, const OrderedJson& body) {
  // A missing port and an explicit null both mean the configured default. So an empty result
  // implies that the body holds a "port" member, and the callers rely on this when they read
  // body.at("port") for their answer.
  const auto it = body.find("port");
  if (it == body.end() || it->is_null()) {
    return static_cast<int>(config.integer("DEFAULT_LISTENER_PORT"));
  }
  try {
    return mllp_port_number(*it);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// The port is taken as JSON rather than as a number, so that a rejected value can be returned to
// the client just as it was sent.
Response listener_answer(bool success, const std::string& status, const OrderedJson& port,
                         int code) {
  return Response::json(OrderedJson{{"success", success}, {"status", status}, {"port", port}},
                        code);
}

Response start_listener(const web::WebContext& context, Request& request) {
  const platform::Config& config = *context.config;
  // The manager is fetched before the body is read, so without one the answer is 503 whatever was
  // posted.
  const auto manager = listener_manager(context);
  const OrderedJson body = web::payload(request);
  const auto port = listener_port(config, body);
  if (!port) return listener_answer(false, "Port must be a number.", body.at("port"), 400);

  // On failure the second value is the reason, and it goes into both the alert and the answer; on
  // success the answer carries the fixed word "started" instead.
  const auto [started, status] = manager->start(*port, config.text("LISTENER_HOST"));
  if (started) {
    platform::log_audit(config, "LISTENER_STARTED",
                        platform::to_json_text(OrderedJson{{"port", *port}}), web::actor(request));
    return listener_answer(true, "started", *port, 200);
  }
  // The registry pointer needs no null check here, since listener_manager has already thrown if it
  // was null. Without an alert service the failure is only reported in the answer.
  if (auto alerts = context.services->get<AlertService>("alert_service")) {
    // The answer reports the failure whether or not the alert could be stored.
    try {
      alerts->emit("LISTENER_ERROR", "Listener failed to start", status, "error", std::nullopt,
                   std::nullopt, std::nullopt, OrderedJson{{"port", *port}});
    } catch (const std::exception&) {
    }
  }
  return listener_answer(false, status, *port, 400);
}

Response stop_listener(const web::WebContext& context, Request& request) {
  const platform::Config& config = *context.config;
  const auto manager = listener_manager(context);
  const OrderedJson body = web::payload(request);
  const auto port = listener_port(config, body);
  // A value that is no port number cannot have a listener, so it gets the same 404 and text as a
  // valid port with nothing running, where starting answers 400.
  if (!port)
    return listener_answer(false, "No listener is running on this port.", body.at("port"), 404);
  const auto [stopped, status] = manager->stop(*port);
  if (!stopped) return listener_answer(false, "No listener is running on this port.", *port, 404);
  // Reached only once the manager has confirmed the stop, so the audit log does not record
  // attempts on idle ports.
  platform::log_audit(config, "LISTENER_STOPPED",
                      platform::to_json_text(OrderedJson{{"port", *port}}), web::actor(request));
  return listener_answer(true, "stopped", *port, 200);
}

// The stored message through the channels again, as if sent by hand; the message itself stays as
// it is.
Response reprocess_message(const web::WebContext& context, Request& request) {
  const platform::Config& config = *context.config;
  const int64_t id = request.path_id_or_404("id");
  // The message is looked up before the body is read: an unknown id answers 404 even when the body
  // is malformed too.
  const auto message = platform::MessageRepository(config).get(id);
  if (!message) throw HttpError(404, "Message not found.");
  std::optional<int64_t> channel_id;
  try {
    // The body may name one channel. A value the helper refuses is the client's mistake and
    // becomes a 400; no value leaves channel_id empty.
    channel_id = requested_channel_id(web::payload(request));
  } catch (const platform::StorePayloadError& error) {
    throw HttpError(400, error.what());
  }
  // Checked before the engine is called, so that an unknown channel answers 404 and nothing is
  // processed.
  if (channel_id && !platform::ChannelRepository(config).get(*channel_id)) {
    throw HttpError(404, "Channel not found.");
  }
  ProcessOptions options;
  // Message 7 is processed with the source "message:7" and message_id 7, which ties the new
  // processing to the stored row.
  options.source = "message:" + std::to_string(id);
  options.message_id = id;
  options.trigger = std::string(channel_trigger::manual);
  options.channel_id = channel_id;
  // Sent again in the form it came in, as its first delivery was.
  options.received_form = stored_received_form(*message);
  // The stored member may be something other than a string, such as null; asking for a string
  // would then throw, so the engine is given an empty text instead.
  const OrderedJson& raw = (*message)["message_raw"];
  const ProcessMessageResult result = require_interface_engine(context)->process_message(
      config, raw.is_string() ? raw.get<std::string>() : std::string(), options);
  // Written once processing has returned, whatever the result says; the result itself goes to the
  // client with the default status.
  platform::log_audit(config, "MESSAGE_REPROCESSED", "Reprocessed message " + std::to_string(id),
                      web::actor(request));
  return Response::json(result.to_json());
}

// The `MessageStats` with the counts of the other stores beside them.
OrderedJson dashboard_stats(const web::WebContext& context) {
  const platform::Config& config = *context.config;
  // The message statistics form the base object, and the counts below are added as further keys,
  // so a key reused here would overwrite one of theirs.
  OrderedJson stats = platform::MessageRepository(config).stats();
  const platform::ChannelRepository channels(config);
  stats["templates"] = platform::TemplateRepository(config).count();
  stats["channels"] = channels.count();
  stats["deployed_channels"] = channels.count(true);
  OrderedJson listeners = OrderedJson::array();
  // The registry is queried directly instead of through listener_manager, because that would throw
  // a 503. Without a manager the dashboard still answers, with an empty listener list.
  const auto manager = context.services == nullptr
                           ? nullptr
                           : context.services->get<ListenerManager>("listener_manager");
  if (manager) {
    for (const auto& status : manager->status()) listeners.push_back(status.to_json());
  }
  stats["listeners"] = std::move(listeners);
  stats["audit_total"] = platform::AuditRepository(config).count();
  stats["alerts"] = platform::AlertRepository(config).counts();
  stats["queue"] = platform::QueueRepository(config).counts();
  return stats;
}

}  // namespace

// Makes the browser download the rows as a file. The name is put between the quotes as it stands,
// so it must contain no quote or line break. The whole CSV text is built in memory before the
// answer is sent.
Response csv_response(const std::string& filename, const std::vector<OrderedJson>& rows) {
  Response response = Response::text(platform::rows_to_csv(rows), 200, "text/csv");
  response.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  return response;
}

// The handlers run long after this function has returned, so they capture copies: the shared
// configuration pointer where that is enough, the whole context where services are needed. Reading
// needs a sign-in or the operator role, changes need operator, and the hardening report needs
// admin.
void add_operations_routes(http::RouteGroup& api, const web::WebContext& context) {
  const std::shared_ptr<const platform::Config> config = context.config;

  // The security posture, with the sign-in providers, the queue and the listeners beside it.
  api.get("/system/hardening", web::api_role_required(config, "admin", [config, context](Request&) {
            OrderedJson report = web::hardening_status(*config).to_json();
            report["auth_providers"] = web::resolve_auth_providers(*config).to_json();
            report["queue"] = platform::QueueRepository(*config).counts();
            OrderedJson listeners = OrderedJson::array();
            // Here the manager is required: without one the whole report answers 503, while the
            // dashboard would show an empty list.
            if (const auto manager = listener_manager(context)) {
              for (const auto& status : manager->status()) listeners.push_back(status.to_json());
            }
            report["listeners"] = std::move(listeners);
            return Response::json(report);
          }));

  api.get("/dashboard/stats", web::api_login_required(config, [context](Request&) {
            return Response::json(dashboard_stats(context));
          }));

  // Open to every signed-in user. Without paging parameters the answer starts at offset 0 with a
  // limit of 50.
  api.get("/messages", web::api_login_required(config, [config](Request& request) {
            const platform::MessageRepository store(*config);
            return Response::json(store
                                      .list(message_filters(request),
                                            request.query_integer("limit", 50),
                                            request.query_integer("offset", 0))
                                      .to_json());
          }));

  api.get("/messages/export", web::api_login_required(config, [config](Request& request) {
            const platform::MessageRepository store(*config);
            // Takes the list's filters but passes neither limit nor offset, so paging parameters
            // in the query have no effect on the file.
            return csv_response("messages-export.csv", store.export_rows(message_filters(request)));
          }));

  api.get("/messages/<int:id>", web::api_login_required(config, [config](Request& request) {
            const auto record =
                platform::MessageRepository(*config).get(request.path_id_or_404("id"));
            if (!record) throw HttpError(404, "Message not found.");
            return Response::json(*record);
          }));

  api.get("/messages/<int:id>/runs", web::api_login_required(config, [config](Request& request) {
            const platform::MessageRepository store(*config);
            const int64_t id = request.path_id_or_404("id");
            // The existence check separates an unknown message, which answers 404, from a known
            // one without runs, which answers an empty array.
            if (!store.get(id)) throw HttpError(404, "Message not found.");
            OrderedJson runs = OrderedJson::array();
            // Each run passes through masked_run before it is added, so the stored form is not
            // what leaves the API. The runs belong to this request alone and can be moved instead
            // of copied.
            for (auto& run : store.list_runs(id)) runs.push_back(masked_run(std::move(run)));
            return Response::json(runs);
          }));

  api.post("/messages/<int:id>/reprocess",
           web::api_role_required(config, "operator", [context](Request& request) {
             return reprocess_message(context, request);
           }));

  api.del("/messages/<int:id>",
          web::api_role_required(config, "operator", [config](Request& request) {
            const int64_t id = request.path_id_or_404("id");
            platform::MessageRepository(*config).remove(id);
            // The entry keeps the id in its text, which is what remains to identify the message
            // after its removal.
            platform::log_audit(*config, "MESSAGE_DELETED", "Deleted message " + std::to_string(id),
                                web::actor(request));
            return Response::json(OrderedJson{{"success", true}});
          }));

  api.get(
      "/audit", web::api_role_required(config, "operator", [config](Request& request) {
        // The audit log needs the operator role, unlike the message list, and its default limit is
        // 200 rather than 50.
        const platform::AuditRepository store(*config);
        return Response::json(store
                                  .list(audit_filters(request), request.query_integer("limit", 200),
                                        request.query_integer("offset", 0))
                                  .to_json());
      }));

  api.get("/audit/export", web::api_role_required(config, "operator", [config](Request& request) {
            const platform::AuditRepository store(*config);
            // As with messages, the export uses the filters and leaves out the paging.
            return csv_response("audit-log-export.csv", store.export_rows(audit_filters(request)));
          }));

  api.post("/send", web::api_role_required(config, "operator", [context](Request& request) {
             return manual_send(context, request);
           }));

  api.post("/listener/start",
           web::api_role_required(config, "operator", [context](Request& request) {
             return start_listener(context, request);
           }));
  api.post("/listener/stop",
           web::api_role_required(config, "operator", [context](Request& request) {
             return stop_listener(context, request);
           }));
  api.get("/listener/status", web::api_role_required(config, "operator", [context](Request&) {
            OrderedJson list = OrderedJson::array();
            // A missing manager answers 503 here, so an empty array means that a manager exists
            // and reports no listeners.
            for (const auto& entry : listener_manager(context)->status()) {
              list.push_back(entry.to_json());
            }
            return Response::json(list);
          }));
  api.get("/listener/log", web::api_role_required(config, "operator", [context](Request&) {
            const auto lines = listener_manager(context)->logs();
            std::string log;
            // The line break goes before each line except the first, so "a" and "b" give "a\nb"
            // with nothing trailing, and an empty log gives an empty string.
            for (size_t i = 0; i < lines.size(); ++i) log += (i == 0 ? "" : "\n") + lines[i];
            return Response::json(OrderedJson{{"log", log}});
          }));
}

}  // namespace tavrin::engine
