/*
 * Turns HTTP requests under the editor group into calls on the bridge service and on the settings
 * file. A handler reads the body or path, looks up the service through the web context, acts,
 * writes an audit entry after a change, and answers JSON. Stored settings come from the file and
 * the running state from the service, so settings can be read and saved with no service present.
 * Edits are looked up in the service, which hands a returned one to its connection later. One
 * table pairs the handlers with method, pattern and role, and the last function registers them all
 * behind the same wrappers.
 */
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

// A JSON null counts as not sent, so {"port": null} leaves the stored port alone, while false, 0
// and an empty list are still given values.
std::optional<OrderedJson> given(const OrderedJson& values, const char* key) {
  const auto it = values.find(key);
  if (it == values.end() || it->is_null()) return std::nullopt;
  return *it;
}

// Carries the same three keys as the service's own status, so a client reads one shape whether or
// not a service exists.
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

// Null when there are no services, so callers test the pointer before use. The shared pointer
// keeps the service alive until the handler is done with it.
std::shared_ptr<ExtensionBridgeService> bridge_of(const web::WebContext& context) {
  return context.services ? context.services->get<ExtensionBridgeService>("extension_bridge")
                          : nullptr;
}

// The handlers call this after their change has gone through, so a save that throws leaves no
// entry behind.
void audit(const web::WebContext& context, const Request& request, std::string_view action,
           const OrderedJson& details) {
  platform::log_audit(*context.config, action, platform::to_json_text(details),
                      web::actor(request));
}

// The settings as shown: never the repair-secret digests.
OrderedJson settings_answer(const web::WebContext& context, const BridgeSettings& settings) {
  const auto service = bridge_of(context);
  OrderedJson answer = OrderedJson::object();
  answer["enabled"] = settings.enabled;
  answer["port"] = settings.port;
  answer["max_message_bytes"] = settings.max_message_bytes;
  answer["allowed_extension_ids"] = string_list(settings.allowed_extension_ids);
  answer["running"] = service && service->is_running();
  // `port` is the configured port and `active_port` the bound one. They differ when the start fell
  // back to another port or when a new port was saved while the bridge runs; `active_port` is null
  // while it is stopped.
  const auto port = service ? service->current_port() : std::nullopt;
  answer["active_port"] = port ? OrderedJson(*port) : OrderedJson();
  return answer;
}

// ---- administration ----------------------------------------------------------------------

Response get_settings(Request&, const web::WebContext& context) {
  return Response::json(settings_answer(context, load_bridge_settings(*context.config)));
}

// Saves first and then acts on the cleaned settings that the save returned, not on the raw body.
// The result of a start reaches the client only through `running` and `active_port` in the answer.
Response save_settings(Request& request, const web::WebContext& context) {
  const EditorRequest body = EditorRequest::read(request);
  BridgeSettingsChange change;
  change.enabled = given(body.values, "enabled");
  change.port = given(body.values, "port");
  change.max_message_bytes = given(body.values, "max_message_bytes");
  // A value that is not a list is left out of the change, so the stored ids stay. An empty list
  // does go in, and empties the allow-list.
  if (auto ids = given(body.values, "allowed_extension_ids"); ids && ids->is_array()) {
    change.allowed_extension_ids = std::move(ids);
  }
  const BridgeSettings settings = save_bridge_settings(*context.config, change);
  // Only a request that names `enabled` starts or stops the bridge; a running bridge keeps
  // its port until it is stopped and started again.
  if (const auto service = bridge_of(context); service && change.enabled) {
    // Starting a running bridge is refused by the service and stopping a stopped one finds nothing
    // to close, so a repeated request has no further effect.
    if (settings.enabled)
      service->start(settings.port);
    else
      service->stop();
  }
  const OrderedJson answer = settings_answer(context, settings);
  OrderedJson details = OrderedJson::object();
  details["enabled"] = settings.enabled;
  details["port"] = settings.port;
  details["max_message_bytes"] = settings.max_message_bytes;
  details["running"] = answer["running"];
  audit(context, request, "EXTENSION_BRIDGE_SETTINGS_UPDATED", details);
  return Response::json(answer);
}

Response open_pairing(Request& request, const web::WebContext& context) {
  const auto service = bridge_of(context);
  if (!service) return Response::error(503, kBridgeUnavailable);
  // Gives the client a clear 409. The service tests again under its own lock, because the bridge
  // may stop between the two calls, and then answers a closed status.
  if (!service->is_running()) return Response::error(409, kBridgeNotRunning);
  const EditorRequest body = EditorRequest::read(request);
  const OrderedJson window =
      given(body.values, "window_seconds").value_or(OrderedJson(kBridgeDefaultPairingWindow));
  const OrderedJson status = service->open_pairing(window);
  OrderedJson details = OrderedJson::object();
  // Records the window as granted after clamping, not as asked for. The remaining time is rounded
  // up, so a granted 60 seconds with 59.999 left is logged as 60.
  details["window_seconds"] = status["pairing_remaining_seconds"];
  audit(context, request, "EXTENSION_BRIDGE_PAIRING_OPENED", details);
  return Response::json(status);
}

// Works without a service. Pairing closes the window before it saves the new id, so a client that
// polls may briefly see `pairing` false with the id not yet listed.
Response pairing_status(Request&, const web::WebContext& context) {
  const auto service = bridge_of(context);
  OrderedJson status = service ? service->pairing_status() : closed_status();
  status["allowed_extension_ids"] =
      string_list(load_bridge_settings(*context.config).allowed_extension_ids);
  return Response::json(status);
}

// Cancelling when no window is open succeeds as well and is audited; without a service the closed
// status is answered and nothing is logged.
Response cancel_pairing(Request& request, const web::WebContext& context) {
  const auto service = bridge_of(context);
  if (!service) return Response::json(closed_status());
  const OrderedJson status = service->cancel_pairing();
  audit(context, request, "EXTENSION_BRIDGE_PAIRING_CANCELLED", OrderedJson::object());
  return Response::json(status);
}

Response clear_pairings(Request& request, const web::WebContext& context) {
  BridgeSettingsChange change;
  // Empty lists, not absent members, because an absent member would leave the stored key as it is.
  // Both go in one save, so a reader cannot see the ids gone and the digests still there.
  change.allowed_extension_ids = OrderedJson::array();
  change.pairing_secret_hashes = OrderedJson::array();
  save_bridge_settings(*context.config, change);
  audit(context, request, "EXTENSION_BRIDGE_PAIRINGS_CLEARED", OrderedJson::object());
  OrderedJson answer = OrderedJson::object();
  answer["cleared"] = true;
  return Response::json(answer);
}

// ---- the editor's side of an edit --------------------------------------------------------

Response pending_request(Request& request, const web::WebContext& context) {
  const auto service = bridge_of(context);
  const auto it = request.path_params.find("request_id");
  const std::string id = it == request.path_params.end() ? "" : it->second;
  // No service, an unknown id and an expired edit all end in the same 404.
  const auto pending = service ? service->get_pending(id) : std::nullopt;
  if (!pending) return Response::error(404, kUnknownBridgeRequest);
  return Response::json(*pending);
}

Response return_edit(Request& request, const web::WebContext& context) {
  const EditorRequest body = EditorRequest::read(request);
  const auto id = given(body.values, "request_id");
  const auto hl7 = given(body.values, "hl7");
  // An id sent as another JSON type is matched by its JSON text, so the number 42 finds the edit
  // keyed "42".
  const std::string request_id = !id               ? ""
                                 : id->is_string() ? id->get<std::string>()
                                                   : platform::to_json_text(*id);
  // An empty `hl7` string is accepted; only an absent, null or non-string one is refused.
  if (request_id.empty() || !hl7 || !hl7->is_string()) {
    return Response::error(400, kBridgeReturnRequired);
  }
  // Looked up directly because `given` would merge null with absent: an absent `committed` means
  // true, while a null is judged by its JSON truth.
  const auto committed_value = body.values.find("committed");
  const bool committed =
      committed_value == body.values.end() || platform::json_truth(*committed_value);
  const auto service = bridge_of(context);
  // Storing the result only marks the edit as ready. The extension gets it later, when a
  // connection collects it through `take_ready`.
  if (!service || !service->submit_edited_hl7(request_id, hl7->get<std::string>(), committed)) {
    return Response::error(404, kUnknownBridgeRequest);
  }
  OrderedJson details = OrderedJson::object();
  details["request_id"] = request_id;
  details["committed"] = committed;
  audit(context, request, "EXTENSION_BRIDGE_RETURN_HL7", details);
  OrderedJson answer = OrderedJson::object();
  answer["ok"] = true;
  return Response::json(answer);
}

using BridgeHandler = Response (*)(Request&, const web::WebContext&);

// Holds only literals and a plain function pointer, which lets the table below be a compile-time
// constant.
struct BridgeRoute {
  const char* method;
  const char* pattern;
  const char* role;  // the least role that may call it
  BridgeHandler handler;
};

// Three rows share the path "/extension-bridge/pair" and are told apart by method.
// "/extension-bridge/pairings" is a different action: it wipes the stored pairings, not the open
// window.
constexpr BridgeRoute kBridgeRoutes[] = {
    {"GET", "/extension-bridge/settings", "admin", get_settings},
    {"POST", "/extension-bridge/settings", "admin", save_settings},
    {"POST", "/extension-bridge/pair", "admin", open_pairing},
    {"GET", "/extension-bridge/pair", "admin", pairing_status},
    {"DELETE", "/extension-bridge/pair", "admin", cancel_pairing},
    {"DELETE", "/extension-bridge/pairings", "admin", clear_pairings},
    {"GET", "/extension-bridge/pending/<request_id>", "operator", pending_request},
    {"POST", "/extension-bridge/return", "operator", return_edit},
};

}  // namespace

void add_extension_bridge_routes(http::RouteGroup& editor_api, const web::WebContext& context) {
  for (const BridgeRoute& route : kBridgeRoutes) {
    // The lambda copies the context and the function pointer, because it runs long after this loop
    // and its `route` reference are gone. The role check is the outermost layer, ahead of the
    // handler.
    editor_api.route(
        route.method, route.pattern,
        web::api_role_required(context.config, route.role,
                               with_editor_errors([context, run = route.handler](Request& request) {
                                 return run(request, context);
                               })));
  }
}

}  // namespace tavrin::editor
