#include "editor/extension_bridge/bridge_routes.h"

#include "editor/editor_api.h"
#include "editor/extension_bridge/bridge_settings.h"
#include "editor/extension_bridge/extension_bridge_service.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "web/session_auth.h"

namespace tavrin::editor {

using http::Request;
using http::Response;

namespace {

std::optional<OrderedJson> given(const OrderedJson& values, const char* key) {
  const auto it = values.find(key);
  if (it == values.end() || it->is_null()) return std::nullopt;
  return *it;
}

OrderedJson closed_status() {
  OrderedJson status = OrderedJson::object();
  status["pairing"] = false;
  status["pairing_remaining_seconds"] = 0;
  status["running"] = false;
  return status;
}

OrderedJson string_list(const std::vector<std::string>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

}  // namespace

void add_extension_bridge_routes(http::RouteGroup& editor_api, const web::WebContext& context) {
  const auto config = context.config;
  const auto* services = context.services;
  const auto bridge = [services]() -> std::shared_ptr<ExtensionBridgeService> {
    return services ? services->get<ExtensionBridgeService>("extension_bridge") : nullptr;
  };
  const auto guarded = [config](const char* role, auto handler) {
    return web::api_role_required(config, role, with_editor_errors(std::move(handler)));
  };
  const auto audit = [config](const Request& request, std::string_view action,
                              const OrderedJson& details) {
    platform::log_audit(*config, action, platform::to_json_text(details), web::actor(request));
  };
  // The settings as shown: never the repair-secret digests.
  const auto settings_answer = [bridge](const BridgeSettings& settings) {
    const auto service = bridge();
    OrderedJson answer = OrderedJson::object();
    answer["enabled"] = settings.enabled;
    answer["port"] = settings.port;
    answer["max_message_bytes"] = settings.max_message_bytes;
    answer["allowed_extension_ids"] = string_list(settings.allowed_extension_ids);
    answer["running"] = service && service->is_running();
    const auto port = service ? service->current_port() : std::nullopt;
    answer["active_port"] = port ? OrderedJson(*port) : OrderedJson();
    return answer;
  };

  editor_api.get("/extension-bridge/settings",
                 guarded("admin", [config, settings_answer](Request&) {
                   return Response::json(settings_answer(load_bridge_settings(*config)));
                 }));

  editor_api.post(
      "/extension-bridge/settings",
      guarded("admin", [config, bridge, settings_answer, audit](Request& request) {
        const EditorRequest body = EditorRequest::read(request);
        BridgeSettingsChange change;
        change.enabled = given(body.values, "enabled");
        change.port = given(body.values, "port");
        change.max_message_bytes = given(body.values, "max_message_bytes");
        if (auto ids = given(body.values, "allowed_extension_ids"); ids && ids->is_array()) {
          change.allowed_extension_ids = std::move(ids);
        }
        const BridgeSettings settings = save_bridge_settings(*config, change);
        // Only a request that names `enabled` starts or stops the bridge; a running bridge keeps
        // its port until it is stopped and started again.
        if (const auto service = bridge(); service && change.enabled) {
          if (settings.enabled) service->start(settings.port);
          else service->stop();
        }
        const OrderedJson answer = settings_answer(settings);
        OrderedJson details = OrderedJson::object();
        details["enabled"] = settings.enabled;
        details["port"] = settings.port;
        details["max_message_bytes"] = settings.max_message_bytes;
        details["running"] = answer["running"];
        audit(request, "EXTENSION_BRIDGE_SETTINGS_UPDATED", details);
        return Response::json(answer);
      }));

  editor_api.post("/extension-bridge/pair", guarded("admin", [bridge, audit](Request& request) {
                    const auto service = bridge();
                    if (!service) return Response::error(503, kBridgeUnavailable);
                    if (!service->is_running()) return Response::error(409, kBridgeNotRunning);
                    const EditorRequest body = EditorRequest::read(request);
                    const OrderedJson window = given(body.values, "window_seconds").value_or(
                        OrderedJson(kBridgeDefaultPairingWindow));
                    const OrderedJson status = service->open_pairing(window);
                    OrderedJson details = OrderedJson::object();
                    details["window_seconds"] = status["pairing_remaining_seconds"];
                    audit(request, "EXTENSION_BRIDGE_PAIRING_OPENED", details);
                    return Response::json(status);
                  }));

  editor_api.get("/extension-bridge/pair", guarded("admin", [config, bridge](Request&) {
                   const auto service = bridge();
                   OrderedJson status = service ? service->pairing_status() : closed_status();
                   status["allowed_extension_ids"] =
                       string_list(load_bridge_settings(*config).allowed_extension_ids);
                   return Response::json(status);
                 }));

  editor_api.del("/extension-bridge/pair", guarded("admin", [bridge, audit](Request& request) {
                   const auto service = bridge();
                   if (!service) return Response::json(closed_status());
                   const OrderedJson status = service->cancel_pairing();
                   audit(request, "EXTENSION_BRIDGE_PAIRING_CANCELLED", OrderedJson::object());
                   return Response::json(status);
                 }));

  editor_api.del("/extension-bridge/pairings", guarded("admin", [config, audit](Request& request) {
                   BridgeSettingsChange change;
                   change.allowed_extension_ids = OrderedJson::array();
                   change.pairing_secret_hashes = OrderedJson::array();
                   save_bridge_settings(*config, change);
                   audit(request, "EXTENSION_BRIDGE_PAIRINGS_CLEARED", OrderedJson::object());
                   OrderedJson answer = OrderedJson::object();
                   answer["cleared"] = true;
                   return Response::json(answer);
                 }));

  editor_api.get("/extension-bridge/pending/<request_id>",
                 guarded("operator", [bridge](Request& request) {
                   const auto service = bridge();
                   const auto it = request.path_params.find("request_id");
                   const std::string id = it == request.path_params.end() ? "" : it->second;
                   const auto pending = service ? service->get_pending(id) : std::nullopt;
                   if (!pending) return Response::error(404, kUnknownBridgeRequest);
                   return Response::json(*pending);
                 }));

  editor_api.post("/extension-bridge/return", guarded("operator", [bridge, audit](Request& request) {
                    const EditorRequest body = EditorRequest::read(request);
                    const auto id = given(body.values, "request_id");
                    const auto hl7 = given(body.values, "hl7");
                    const std::string request_id =
                        !id ? "" : id->is_string() ? id->get<std::string>() : platform::to_json_text(*id);
                    if (request_id.empty() || !hl7 || !hl7->is_string()) {
                      return Response::error(400, kBridgeReturnRequired);
                    }
                    const auto committed_value = body.values.find("committed");
                    const bool committed = committed_value == body.values.end() ||
                                           platform::json_truth(*committed_value);
                    const auto service = bridge();
                    if (!service ||
                        !service->submit_edited_hl7(request_id, hl7->get<std::string>(), committed)) {
                      return Response::error(404, kUnknownBridgeRequest);
                    }
                    OrderedJson details = OrderedJson::object();
                    details["request_id"] = request_id;
                    details["committed"] = committed;
                    audit(request, "EXTENSION_BRIDGE_RETURN_HL7", details);
                    OrderedJson answer = OrderedJson::object();
                    answer["ok"] = true;
                    return Response::json(answer);
                  }));
}

}  // namespace tavrin::editor
