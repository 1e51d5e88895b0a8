// The frame every handler of the "/api/interface-engine" group is built on: the fallback policy,
// the envelope of local answers, the runtime-mode records, the request helpers and the proxy
// step that calls the standalone engine first and answers locally when that fails.
//
// Nothing here keeps state between requests: the policy is read from the configuration on every
// use, and every engine call builds its own client, so an earlier failure is never remembered.
// All functions may run on many request threads at once.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "engine/processing/processing_engine.h"
#include "gateway/client/interface_engine_client.h"
#include "platform/config.h"
#include "platform/http/http_message.h"
#include "platform/json_text.h"

namespace tavrin::gateway {

using platform::OrderedJson;

// Whether a request may be answered from local data when the interface engine cannot answer it.
struct FallbackPolicy {
  bool engine_required = false;
  bool fallback_allowed() const { return !engine_required; }
  // {mode, fallbackAllowed, engineRequired, label, message}
  OrderedJson to_json() const;
};

// The engine is required when INTERFACE_ENGINE_REQUIRED is on, or when the fallback mode
// (trimmed, lower-cased, empty as "local") is "off", "disabled", "required", "production",
// "fail-closed" or "engine-required".
FallbackPolicy fallback_policy(const platform::Config& config);

// `EngineFallback`: the policy's keys, then `active`, `mutating`, `operation` (only when given)
// and `externalError` (only when known).
OrderedJson fallback_metadata(const platform::Config& config,
                              const std::optional<std::string>& external_error = std::nullopt,
                              const std::optional<std::string>& operation = std::nullopt,
                              bool mutating = false);

// The 503 refusal of a local write while the engine is required; nothing local is changed.
http::Response fallback_refused_response(const platform::Config& config,
                                         const std::string& external_error,
                                         const std::string& operation);

// Adds the `LocalEnvelope` (`mode`, `engineFallback`, `externalError`, each only when absent) to
// a map; a list or any other value is left as it is.
OrderedJson with_local_envelope(const platform::Config& config, OrderedJson data,
                                const std::optional<std::string>& external_error = std::nullopt);
http::Response local_response(const platform::Config& config, OrderedJson data, int status = 200,
                              const std::optional<std::string>& external_error = std::nullopt);

// Whether data came from the engine or from the local stores.
enum class DataSource { external, local };

// `_status_runtime_mode` and `_queue_runtime_metadata`.
OrderedJson status_runtime_mode(const platform::Config& config, DataSource source,
                                const std::optional<std::string>& external_error = std::nullopt);
OrderedJson queue_runtime_metadata(const platform::Config& config, DataSource source,
                                   const std::optional<std::string>& external_error = std::nullopt);
// The queue actions a source offers: history and evidence wherever they can be read (the
// engine, or local data while the engine is not required); retry, replay and dead letter only on
// the engine.
OrderedJson queue_capabilities(const platform::Config& config, DataSource source);
// For a map: adds `mode` ("external" or "local") and each key of the queue runtime metadata,
// each only when absent.
OrderedJson with_queue_runtime_metadata(
    const platform::Config& config, OrderedJson data, DataSource source,
    const std::optional<std::string>& external_error = std::nullopt);

// `_payload`: the body as a map, read by `http::Request::json_object_body` (an empty map for no
// body, another media type, malformed JSON or an empty value; 400 for a body holding anything
// but an object).
OrderedJson request_payload(const http::Request& request);

// `_query_params`: every query argument (the first value of a repeated key), or only `names`
// whose value is not empty, in the order of `names`.
EngineQuery query_params(const http::Request& request);
EngineQuery query_params(const http::Request& request,
                         std::initializer_list<std::string_view> names);

// A path parameter of the request, percent-encoded as one engine path segment. "." and ".."
// (which would climb out of the engine path) are refused with 400 before any engine call.
std::string engine_segment(const http::Request& request, std::string_view name);
std::string engine_segment(std::string_view value);

// `_external_request`: one engine call through a new client.
EngineAnswer external_request(const platform::Config& config, std::string_view method,
                              std::string_view path,
                              const std::optional<OrderedJson>& payload = std::nullopt,
                              const EngineQuery& query = {});

// A route's local answer, given the engine's failure.
using LocalAnswer = std::function<http::Response(const InterfaceEngineClientError&)>;

// Built with designated initializers; a member left out keeps its default.
struct ProxyCall {
  std::string method;
  std::string engine_path;  // "/api/v1/..." with its segments already encoded
  std::optional<OrderedJson> payload = std::nullopt;
  EngineQuery query = {};
  std::optional<int> success_status = std::nullopt;  // none: the engine's own status
  LocalAnswer fallback = nullptr;                    // empty: the route has no local answer
};

// `_proxy`: the engine's answer ({"success": true} for an empty body) with the fixed success
// status, else the engine's; on failure the local answer (reads always; writes while fallback is
// allowed), else the 503 refusal, else {"error"} with the failure's status. A reachable engine's
// 4xx answer to a write is passed back as it is: only an engine that cannot be reached, a time-out
// or a 5xx lets a write fall back to the local answer.
http::Response proxy(const platform::Config& config, const ProxyCall& call);

// A read that the engine answers when it can and the local stores answer, whatever the fallback
// policy, when it cannot: `from_engine()`, else `local(error)` for the engine client's failure.
// Only the engine client's failures choose the local answer; any other error passes through.
template <typename FromEngine, typename Local>
auto engine_or_local(FromEngine&& from_engine, Local&& local) -> decltype(from_engine()) {
  try {
    return from_engine();
  } catch (const InterfaceEngineClientError& error) {
    return local(error);
  }
}

// {"error": text} with the failure's status: the answer of a route without a local answer.
http::Response engine_error_response(const InterfaceEngineClientError& error);

// `_processing_validation_response`: none for a valid processing definition, else 400
// {"error": "Processing definition is invalid.", "details": [DefinitionIssue...]}.
std::optional<http::Response> processing_validation_response(const engine::ProcessingEngine& engine,
                                                             const OrderedJson& definition);

}  // namespace tavrin::gateway
