/*
 * Decides whether the engine or local data answers a request, and builds the JSON that tells the
 * front end which of the two it was. The main path is `proxy`: it calls the engine through
 * `external_request`, and when the client throws it picks between the route's local answer, the
 * engine's own error and the 503 refusal. `fallback_policy` feeds that choice as well as the
 * runtime-mode records and the queue capabilities, so what a screen is told and which writes are
 * accepted follow the same settings. The envelope helpers fill only missing keys, so a handler
 * that sets a key first keeps its value.
 */
#include "gateway/api/gateway_frame.h"

#include <array>

#include "platform/json_values.h"
#include "platform/text.h"
#include "web/csrf.h"

namespace tavrin::gateway {

using http::HttpError;
using http::Request;
using http::Response;

namespace {

// Compared for exact equality with the trimmed, lower-cased mode, so a new entry must be written
// in lower case. A word that is not listed leaves the fallback open unless
// INTERFACE_ENGINE_REQUIRED is on.
constexpr std::array<std::string_view, 6> kRequiredModes = {
    "off", "disabled", "required", "production", "fail-closed", "engine-required"};

// The views point at string literals, which live as long as the program, so rows can be constants
// and be handed out by reference. A row carries two texts, and the caller picks which one goes out
// as `description`.
struct RuntimeModeRow {
  std::string_view id;
  std::string_view label;
  std::string_view data_source;
  bool live;
  std::string_view status_description;
  std::string_view activity_description;
};

constexpr RuntimeModeRow kLiveEngine{
    "live-engine",
    "Live standalone Interface Engine",
    "standalone-engine",
    true,
    "Connected to the standalone Interface Engine control API.",
    "Message activity is read from the connected standalone Interface Engine."};
constexpr RuntimeModeRow kLocalFallback{
    "bundled-local-fallback",
    "Bundled local fallback",
    "local-fallback",
    false,
    "Standalone Interface Engine is not reachable; Tavrin is using bundled local fallback runtime "
    "data.",
    "Message activity is read from the bundled local Tavrin database because the standalone "
    "Interface Engine is not reachable."};
constexpr RuntimeModeRow kUnavailable{
    "unavailable",
    "Unavailable",
    "unavailable",
    false,
    "Standalone Interface Engine is required, and bundled local fallback writes are disabled.",
    "Standalone Interface Engine is required, and bundled local message activity writes are "
    "disabled."};

// The source is looked at before the policy: engine data is shown as live under any setting, and
// only local data depends on whether the engine is required.
const RuntimeModeRow& runtime_mode_row(const platform::Config& config, DataSource source) {
  if (source == DataSource::external) return kLiveEngine;
  return fallback_policy(config).engine_required ? kUnavailable : kLocalFallback;
}

OrderedJson runtime_mode_json(const RuntimeModeRow& row, std::string_view description) {
  return OrderedJson{{"id", row.id},
                     {"label", row.label},
                     {"dataSource", row.data_source},
                     {"description", description},
                     {"live", row.live}};
}

// Presence is what counts, not the value: a key that already holds null is kept as null.
void add_if_absent(OrderedJson& data, const std::string& key, OrderedJson value) {
  if (!data.contains(key)) data[key] = std::move(value);
}

}  // namespace

OrderedJson FallbackPolicy::to_json() const {
  OrderedJson out = OrderedJson::object();
  // The configured word is not echoed. A mode of "fail-closed" is reported as "production", and
  // anything that does not require the engine as "local".
  out["mode"] = engine_required ? "production" : "local";
  out["fallbackAllowed"] = fallback_allowed();
  out["engineRequired"] = engine_required;
  out["label"] = engine_required ? "Production engine required" : "Demo/local fallback";
  out["message"] =
      engine_required
          ? "Standalone Interface Engine is required; local fallback writes are disabled."
          : "Standalone Interface Engine unavailable; demo/local fallback data is being used.";
  return out;
}

FallbackPolicy fallback_policy(const platform::Config& config) {
  FallbackPolicy policy;
  std::string mode =
      platform::to_lower(platform::trim_view(config.text("INTERFACE_ENGINE_FALLBACK_MODE")));
  if (mode.empty()) mode = "local";
  // Either setting is enough and neither can undo the other: with INTERFACE_ENGINE_REQUIRED on and
  // the mode "local", the engine is still required.
  bool required = config.flag("INTERFACE_ENGINE_REQUIRED", false);
  for (const auto candidate : kRequiredModes) required = required || mode == candidate;
  policy.engine_required = required;
  return policy;
}

OrderedJson fallback_metadata(const platform::Config& config,
                              const std::optional<std::string>& external_error,
                              const std::optional<std::string>& operation, bool mutating) {
  OrderedJson out = fallback_policy(config).to_json();
  // Set without any check, so this record belongs only in answers given in place of the engine's.
  out["active"] = true;
  out["mutating"] = mutating;
  if (operation) out["operation"] = *operation;
  if (external_error) out["externalError"] = *external_error;
  return out;
}

Response fallback_refused_response(const platform::Config& config,
                                   const std::string& external_error,
                                   const std::string& operation) {
  OrderedJson body = OrderedJson::object();
  body["error"] = "Standalone Interface Engine is required; local fallback write was refused.";
  body["code"] = "interface_engine_required";
  body["mode"] = "production";
  // `proxy` passes the operation as method and engine path, for example "POST
  // /api/v1/queue/actions", so the refusal names the write that was turned down.
  body["engineFallback"] = fallback_metadata(config, external_error, operation, true);
  return Response::json(body, 503);
}

OrderedJson with_local_envelope(const platform::Config& config, OrderedJson data,
                                const std::optional<std::string>& external_error) {
  if (!data.is_object()) return data;
  add_if_absent(data, "mode", "local");
  if (!data.contains("engineFallback")) {
    data["engineFallback"] = fallback_metadata(config, external_error);
  }
  if (external_error) add_if_absent(data, "externalError", *external_error);
  return data;
}

Response local_response(const platform::Config& config, OrderedJson data, int status,
                        const std::optional<std::string>& external_error) {
  return Response::json(with_local_envelope(config, std::move(data), external_error), status);
}

OrderedJson status_runtime_mode(const platform::Config& config, DataSource source,
                                const std::optional<std::string>& external_error) {
  const RuntimeModeRow& row = runtime_mode_row(config, source);
  OrderedJson out = runtime_mode_json(row, row.status_description);
  // An error passed along with engine data is dropped, because a live record must not report a
  // failure.
  if (source == DataSource::local && external_error) out["externalError"] = *external_error;
  return out;
}

OrderedJson queue_capabilities(const platform::Config& config, DataSource source) {
  const bool engine = source == DataSource::external;
  // Local data under a required engine turns all five flags off; local data otherwise leaves just
  // the two reading flags on.
  const bool readable = engine || !fallback_policy(config).engine_required;
  return OrderedJson{{"listHistory", readable},
                     {"inspectEvidence", readable},
                     {"retry", engine},
                     {"replay", engine},
                     {"deadLetter", engine}};
}

OrderedJson queue_runtime_metadata(const platform::Config& config, DataSource source,
                                   const std::optional<std::string>& external_error) {
  const RuntimeModeRow& row = runtime_mode_row(config, source);
  OrderedJson out = OrderedJson::object();
  out["runtimeMode"] = runtime_mode_json(row, row.activity_description);
  out["queueCapabilities"] = queue_capabilities(config, source);
  if (source == DataSource::local) {
    out["engineFallback"] = fallback_metadata(config, external_error);
    if (external_error) out["externalError"] = *external_error;
  }
  return out;
}

OrderedJson with_queue_runtime_metadata(const platform::Config& config, OrderedJson data,
                                        DataSource source,
                                        const std::optional<std::string>& external_error) {
  if (!data.is_object()) return data;
  add_if_absent(data, "mode", source == DataSource::external ? "external" : "local");
  // The metadata needs a name of its own: `items()` refers to the object it is called on, and a
  // temporary could be gone before the loop reads it.
  const OrderedJson metadata = queue_runtime_metadata(config, source, external_error);
  // The merge works on top-level keys only. A `queueCapabilities` object already in the data is
  // kept whole, and no missing flags are added inside it.
  for (const auto& [key, value] : metadata.items()) add_if_absent(data, key, value);
  return data;
}

OrderedJson request_payload(const Request& request) { return request.json_object_body(); }

EngineQuery query_params(const Request& request) {
  EngineQuery out;
  for (const auto& [key, value] : request.query) {
    bool seen = false;
    // The first value wins and the order of first appearance is kept: a=1, b=2, a=3 gives a=1,
    // b=2. Empty values stay in, unlike in the overload that takes names.
    for (const auto& entry : out) seen = seen || entry.first == key;
    if (!seen) out.emplace_back(key, value);
  }
  return out;
}

EngineQuery query_params(const Request& request, std::initializer_list<std::string_view> names) {
  EngineQuery out;
  for (const auto name : names) {
    const auto value = request.query_param(name);
    if (value && !value->empty()) out.emplace_back(std::string(name), *value);
  }
  return out;
}

std::string engine_segment(std::string_view value) {
  // The check has to come before the encoding, since percent-encoding leaves dots as they are and
  // ".." would come through unchanged.
  if (!is_safe_path_segment(value)) throw HttpError(400, "Invalid identifier.");
  return encode_path_segment(value);
}

std::string engine_segment(const Request& request, std::string_view name) {
  const auto it = request.path_params.find(std::string(name));
  // The name must match the placeholder in the route pattern; a name the request does not have is
  // checked as empty text.
  return engine_segment(it == request.path_params.end() ? std::string_view() : it->second);
}

EngineAnswer external_request(const platform::Config& config, std::string_view method,
                              std::string_view path, const std::optional<OrderedJson>& payload,
                              const EngineQuery& query) {
  return InterfaceEngineClient(config).request(method, path, payload, query);
}

Response engine_error_response(const InterfaceEngineClientError& error) {
  return Response::json(OrderedJson{{"error", error.what()}}, error.status_code());
}

std::optional<Response> processing_validation_response(const engine::ProcessingEngine& engine,
                                                       const OrderedJson& definition) {
  const auto issues = engine.validate_definition(definition);
  if (issues.empty()) return std::nullopt;
  return Response::json(OrderedJson{{"error", "Processing definition is invalid."},
                                    {"details", engine::issues_to_json(issues)}},
                        400);
}

Response proxy(const platform::Config& config, const ProxyCall& call) {
  try {
    const EngineAnswer answer =
        external_request(config, call.method, call.engine_path, call.payload, call.query);
    const OrderedJson body = answer.body ? *answer.body : OrderedJson{{"success", true}};
    // A fixed success status replaces whatever success the engine reported, so 201 is sent even
    // when the engine said 200. Without one, an engine 204 becomes 200 with {"success": true}.
    int status = call.success_status.value_or(answer.status);
    // An answer without content cannot carry the body the front end reads.
    if (status == 204 || status == 205 || status < 200) status = 200;
    return Response::json(body, status);
  } catch (const InterfaceEngineClientError& error) {
    // The order of these checks decides the outcome. A route without a local answer returns the
    // engine's error before the policy is read, so it never gives the 503 refusal.
    if (!call.fallback) return engine_error_response(error);
    const bool read = web::is_safe_method(platform::to_upper(call.method));
    // Reads leave here before `refused_by_engine` is asked, so even a 404 from a reachable engine
    // leads to the local answer. An exception thrown by the fallback itself is not caught in this
    // function and goes on to the caller.
    if (read) return call.fallback(error);
    if (error.refused_by_engine()) return engine_error_response(error);
    if (fallback_policy(config).fallback_allowed()) return call.fallback(error);
    return fallback_refused_response(config, error.what(),
                                     platform::to_upper(call.method) + " " + call.engine_path);
  }
}

}  // namespace tavrin::gateway
