/*
 * Each handler here asks the standalone engine first and gives the local stores' answer as a
 * fallback when that call raises `InterfaceEngineClientError`; snapshot listing and reading touch
 * only the snapshot folder. Registration at the end walks one table and wraps the handlers, and
 * those that may return credentials get a `full` flag decided per request. Documents travel
 * unmasked inside the handlers, and masking happens once, just before the response is built. Full
 * answers are audited after the document has been obtained, so a failed export leaves no audit
 * entry. A snapshot is an export saved to disk, and restoring it is an import of the saved
 * manifest.
 */
#include "gateway/manifests/manifest_routes.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gateway/api/gateway_frame.h"
#include "gateway/api/interface_engine_api.h"
#include "gateway/channels/engine_channel_routes.h"
#include "gateway/manifests/configuration_manifest.h"
#include "gateway/manifests/snapshot_store.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/text.h"
#include "web/api_foundation.h"
#include "web/session_auth.h"

namespace tavrin::gateway {

using http::Request;
using http::Response;

namespace {

using Shared = std::shared_ptr<const platform::Config>;

// The query flag with which an administrator asks for an answer with its credentials.
constexpr std::string_view kFullFormFlag = "include_credentials";
constexpr std::string_view kEngineExport = "/api/v1/config/export";
constexpr std::string_view kEngineImport = "/api/v1/config/import";

// Reads the query string only: a flag of the same name in a POST body, such as that of snapshot
// creation, has no effect.
bool wants_full_form(const Request& request) {
  return platform::is_truthy(request.query_param(kFullFormFlag).value_or(""));
}

// What a request's answer holds: credentials masked, or in full for an administrator.
using CredentialHandler = std::function<Response(Request&, bool full)>;

// Operators get the masked answer; the full one needs the administrator's role and a request
// that names the flag, so credentials never leave by default.
void add_credential_route(http::RouteGroup& group, const web::WebContext& context,
                          std::string_view method, std::string_view pattern,
                          CredentialHandler serve) {
  // Built once at registration and shared by later requests. The role check wraps only the full
  // form, so operators without that role can still use the same route without the flag.
  const http::Handler full = web::api_role_required(
      context.config, "admin", [serve](Request& request) { return serve(request, true); });
  add_gateway_route(group, context, method, pattern, [serve, full](Request& request) {
    // A flagged request goes to the role check and is never turned quietly into a masked answer,
    // so a caller can't mistake a mask for a stored value.
    return wants_full_form(request) ? full(request) : serve(request, false);
  });
}

// `details` is taken by value, so the added member stays out of the caller's object. Callers run
// this before returning the answer.
void audit_full_answer(const platform::Config& config, const Request& request,
                       std::string_view action, OrderedJson details) {
  details["credentials"] = "included";
  platform::log_audit(config, action, platform::to_json_text(details), web::actor(request));
}

// Handlers with a `full` argument must pass their document through here, since exports and
// snapshots reach them with credentials as they were read.
OrderedJson shown(const OrderedJson& document, bool full) {
  return full ? document : masked_manifest(document);
}

// The engine's answer to a read, with the proxy step's handling of an empty body and of a status
// without content.
Response engine_answer(const EngineAnswer& answer, bool full) {
  // Only an absent body is replaced; a body that is JSON null is not treated as absent here,
  // unlike in `exported_manifest`.
  const OrderedJson body = answer.body ? *answer.body : OrderedJson{{"success", true}};
  int status = answer.status;
  // The answer has a body by now, which these statuses don't allow. A 204 without a body thus
  // becomes 200 with {"success": true}, while a 201 stays 201.
  if (status == 204 || status == 205 || status < 200) status = 200;
  return Response::json(shown(body, full), status);
}

// The engine's export, else the local manifest; whether it came from the engine.
std::pair<OrderedJson, bool> exported_manifest(const web::WebContext& context) {
  return engine_or_local(
      [&]() -> std::pair<OrderedJson, bool> {
        const EngineAnswer answer = external_request(*context.config, "GET", kEngineExport);
        // An absent or null body becomes an empty object, not the success marker of
        // `engine_answer`, which would otherwise be saved as a manifest. Such a snapshot is listed
        // with 0 channels and 0 routes.
        return {answer.body && !answer.body->is_null() ? *answer.body : OrderedJson::object(),
                true};
      },
      [&](const InterfaceEngineClientError&) -> std::pair<OrderedJson, bool> {
        return {local_config_manifest(*context.config, listener_manager_of(context).get()), false};
      });
}

// The local import of a manifest as the route's answer.
Response local_import_answer(const web::WebContext& context, const OrderedJson& manifest,
                             const InterfaceEngineClientError& error) {
  // Only a refused manifest becomes a 400 here, and it is thrown before any write. Other
  // exceptions, such as a failed write, pass on to the caller.
  try {
    const OrderedJson imported =
        local_import_config(*context.config, *processing_engine_of(context),
                            listener_manager_of(context).get(), manifest);
    // 201 matches the success status that the import and restore routes give for the engine, so
    // clients see the same status from either source.
    return local_response(*context.config, imported, 201, std::string(error.what()));
  } catch (const ManifestRefused& refusal) {
    return Response::json(refusal.body(), 400);
  }
}

// The store gives the same empty result for an id with forbidden characters and for a missing
// file, so both end in this 404.
Response snapshot_not_found() { return Response::error(404, "Snapshot not found."); }

// ---- manifests ---------------------------------------------------------------------------

Response export_config(Request& request, const web::WebContext& context, bool full) {
  const platform::Config& config = *context.config;
  // Capturing by reference is enough, because the answer is complete before the locals go out of
  // scope.
  Response answer = engine_or_local(
      [&] { return engine_answer(external_request(config, "GET", kEngineExport), full); },
      [&](const InterfaceEngineClientError& error) {
        const OrderedJson manifest =
            local_config_manifest(config, listener_manager_of(context).get());
        return local_response(config, shown(manifest, full), 200, std::string(error.what()));
      });
  // Runs for the engine's answer and the local one alike, since both can carry credentials.
  if (full) audit_full_answer(config, request, "CONFIG_MANIFEST_EXPORTED", OrderedJson::object());
  return answer;
}

Response import_config(Request& request, const web::WebContext& context) {
  const OrderedJson body = request_payload(request);
  return proxy(*context.config,
               {.method = "POST",
                .engine_path = std::string(kEngineImport),
                .payload = body,
                .success_status = 201,
                .fallback = [context, body](const InterfaceEngineClientError& error) {
                  // Body and context are captured by value, so the fallback doesn't depend on this
                  // function's locals.
                  return local_import_answer(context, body, error);
                }});
}

Response export_package(Request& request, const web::WebContext& context, bool full) {
  const platform::Config& config = *context.config;
  Response answer = engine_or_local(
      [&] {
        return engine_answer(external_request(config, "GET", "/api/v1/package-manifests/export"),
                             full);
      },
      [&](const InterfaceEngineClientError& error) {
        // The package is built around the unmasked manifest and masked as a whole afterwards, so
        // the mask also covers what the package adds.
        const OrderedJson package = local_package_manifest(
            local_config_manifest(config, listener_manager_of(context).get()));
        return local_response(config, shown(package, full), 200, std::string(error.what()));
      });
  if (full) audit_full_answer(config, request, "PACKAGE_MANIFEST_EXPORTED", OrderedJson::object());
  return answer;
}

Response import_package(Request& request, const web::WebContext& context) {
  const Shared config = context.config;
  const OrderedJson body = request_payload(request);
  const std::string dry_run = request.query_param("dryRun").value_or("true");
  // Only "false", in any letter case, counts as a real import: "FALSE" gives 201, while "0" or a
  // missing parameter gives 200. The engine receives the text as the client wrote it.
  const int status = platform::to_lower(dry_run) == "false" ? 201 : 200;
  return proxy(*config, {.method = "POST",
                         .engine_path = "/api/v1/package-manifests/import",
                         .payload = body,
                         .query = {{"dryRun", dry_run}},
                         .success_status = status,
                         .fallback = [config, body](const InterfaceEngineClientError& error) {
                           // The local answer is a preview whatever `dryRun` says, hence the fixed
                           // 200 instead of `status`.
                           return local_response(*config, local_import_package_manifest(body), 200,
                                                 std::string(error.what()));
                         }});
}

Response package_action(Request& request, const web::WebContext& context) {
  const Shared config = context.config;
  const OrderedJson body = request_payload(request);
  return proxy(*config, {.method = "POST",
                         .engine_path = "/api/v1/package-manifests/actions",
                         .payload = body,
                         .fallback = [config, body](const InterfaceEngineClientError& error) {
                           // The local result is computed from the body alone, so the fallback
                           // needs the configuration but no listener manager or processing engine.
                           return local_response(*config, local_package_apply_command(body), 200,
                                                 std::string(error.what()));
                         }});
}

// ---- snapshots ---------------------------------------------------------------------------

Response list_snapshots(Request&, const web::WebContext& context) {
  // Starts as an array so that an empty folder answers with [] and not null.
  OrderedJson summaries = OrderedJson::array();
  // The temporary store is gone once the loop starts, but `list` returns its vector by value and
  // the loop keeps that alive, so moving out of it is fine.
  for (auto& summary : EngineSnapshotStore(*context.config).list())
    summaries.push_back(std::move(summary));
  return Response::json(OrderedJson{{"snapshots", std::move(summaries)}});
}

Response create_snapshot(Request& request, const web::WebContext& context, bool full) {
  const platform::Config& config = *context.config;
  const std::string name =
      platform::member_as_text(request_payload(request), "name", platform::AsText::scalar);
  // Whatever the fallback policy says: a snapshot only reads the configuration.
  const auto [manifest, from_engine] = exported_manifest(context);
  // The manifest is stored unmasked, because a later restore sends it back as an import and masks
  // are refused there by the local stores. `create` also picks the id: a second snapshot within
  // the same second gets the suffix "-2".
  const OrderedJson snapshot = EngineSnapshotStore(config).create(name, manifest);
  if (full) {
    // Reached only after the file was written, as `create` throws on failure. The id comes from
    // the stored snapshot, since the client never chooses it.
    audit_full_answer(
        config, request, "SNAPSHOT_EXPORTED",
        OrderedJson{{"snapshot_id", snapshot["id"]}, {"source", from_engine ? "engine" : "local"}});
  }
  return Response::json(shown(snapshot, full), 201);
}

Response get_snapshot(Request& request, const web::WebContext& context, bool full) {
  const platform::Config& config = *context.config;
  // The parameter name must match the placeholder in the route table. The store checks the id's
  // characters before it builds a path from it.
  const auto snapshot = EngineSnapshotStore(config).get(request.path_params.at("snapshot_id"));
  if (!snapshot) return snapshot_not_found();
  if (full) {
    audit_full_answer(config, request, "SNAPSHOT_EXPORTED",
                      OrderedJson{{"snapshot_id", request.path_params.at("snapshot_id")}});
  }
  return Response::json(shown(*snapshot, full));
}

Response restore_snapshot(Request& request, const web::WebContext& context) {
  const auto snapshot =
      EngineSnapshotStore(*context.config).get(request.path_params.at("snapshot_id"));
  if (!snapshot) return snapshot_not_found();
  // A file without a manifest and one holding null both give null here, and the next line turns it
  // into an empty object so the import always gets a document.
  const OrderedJson stored = snapshot->value("manifest", OrderedJson(nullptr));
  const OrderedJson manifest = stored.is_null() ? OrderedJson::object() : stored;
  return proxy(*context.config,
               {.method = "POST",
                .engine_path = std::string(kEngineImport),
                .payload = manifest,
                .success_status = 201,
                .fallback = [context, manifest](const InterfaceEngineClientError& error) {
                  // Shares the local import with `import_config`, so a stored manifest passes the
                  // same checks and can be refused with a 400.
                  return local_import_answer(context, manifest, error);
                }});
}

using ManifestHandler = Response (*)(Request&, const web::WebContext&);
using ManifestCredentialHandler = Response (*)(Request&, const web::WebContext&, bool full);

// A route has one of the two handlers: a plain one, or one whose answer holds credentials.
struct ManifestRoute {
  const char* method;
  const char* pattern;
  ManifestHandler handler;
  // Tested first at registration; a row with both handlers would ignore the plain one, and a row
  // with neither would register a null pointer that fails when called.
  ManifestCredentialHandler credential_handler;
};

// Rows whose answer contains a manifest or package use the last column. Listing snapshots stays
// plain because its summaries hold only ids, names, times and counts.
constexpr ManifestRoute kManifestRoutes[] = {
    {"GET", "/config/export", nullptr, export_config},
    {"POST", "/config/import", import_config, nullptr},
    {"GET", "/package-manifests/export", nullptr, export_package},
    {"POST", "/package-manifests/import", import_package, nullptr},
    {"POST", "/package-manifests/actions", package_action, nullptr},
    {"GET", "/config/snapshots", list_snapshots, nullptr},
    {"POST", "/config/snapshots", nullptr, create_snapshot},
    {"GET", "/config/snapshots/<snapshot_id>", nullptr, get_snapshot},
    {"POST", "/config/snapshots/<snapshot_id>/restore", restore_snapshot, nullptr},
};

}  // namespace

void add_manifest_routes(http::RouteGroup& group, const web::WebContext& context) {
  for (const ManifestRoute& route : kManifestRoutes) {
    if (route.credential_handler) {
      // The closure outlives this call, so it holds its own copy of the context and of the
      // function pointer.
      add_credential_route(
          group, context, route.method, route.pattern,
          [context, serve = route.credential_handler](Request& request, bool full) {
            return serve(request, context, full);
          });
    } else {
      add_gateway_route(
          group, context, route.method, route.pattern,
          [context, serve = route.handler](Request& request) { return serve(request, context); });
    }
  }
}

}  // namespace tavrin::gateway
