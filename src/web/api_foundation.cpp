#include "web/api_foundation.h"

#include <stdexcept>

#include "platform/database_handle.h"
#include "platform/instance_identity.h"
#include "platform/text.h"
#include "web/api_gate.h"
#include "web/event_stream.h"
#include "web/session_auth.h"

namespace tavrin::web {

using http::Request;
using http::Response;
using platform::Config;
using platform::OrderedJson;

OrderedJson payload(const Request& request) { return request.json_object_body(); }

std::string actor(const Request& request) {
  const auto user = get_current_user(request);
  if (user && user->contains("username") && (*user)["username"].is_string()) {
    return (*user)["username"].get<std::string>();
  }
  return "system";
}

std::string remote_addr(const Request& request, const Config& config) {
  std::string peer = platform::trim(request.remote_addr);
  if (peer.empty()) peer = "unknown";
  const auto proxies = config.list("SSO_TRUSTED_PROXIES");
  if (!proxies.empty() && std::find(proxies.begin(), proxies.end(), peer) != proxies.end()) {
    const std::string forwarded = request.header_or("X-Forwarded-For");
    const std::string first = platform::trim(platform::split(forwarded, ',').front());
    if (!first.empty()) return first;
  }
  return peer;
}

std::shared_ptr<http::RouteGroup> make_api_group(const WebContext& context) {
  auto config = context.config;
  auto api = std::make_shared<http::RouteGroup>("api", "/api", http::Access::signed_in);

  api->before(make_api_gate(config, {.auth_required_when_absent = false}));
  // Endpoints that pass the gate without the sign-in and CSRF checks; their own guard still runs.
  constexpr auto kOpen = http::Access::open;

  api->get("/health", kOpen, [config](Request&) {
    OrderedJson body = OrderedJson::object();
    // "ok" is the database's and the process's: the search index is derived data, whose faults
    // slow the search but hide nothing, so they are told beside it.
    body["status"] = "ok";
    body["instance"] = platform::current_identity().to_json();
    try {
      body["search_index"] = config->database().search_indexer().behind() ? "behind" : "ok";
    } catch (const std::logic_error&) {
      // No database attached: nothing to tell of its index.
    }
    return Response::json(body);
  });

  // Sign-in with a password is switched off: every sign-in endpoint signs the session out.
  const auto disabled = [config](Request& request) {
    sign_out(request, *config);
    OrderedJson body = OrderedJson::object();
    body["error"] = "Sign-in is disabled.";
    body["auth_disabled"] = true;
    return Response::json(body, 410);
  };
  api->post("/auth/login", kOpen, disabled);
  api->post("/auth/logout", kOpen, api_login_required(config, disabled));
  api->get("/auth/me", kOpen, api_login_required(config, disabled));
  api->post("/auth/sso", kOpen, disabled);
  api->get("/auth/providers", kOpen, disabled);
  api->get("/auth/oidc/start", kOpen, disabled);
  api->get("/auth/oidc/callback", kOpen, disabled);
  api->get("/auth/saml/login", kOpen, disabled);
  api->post("/auth/saml/acs", kOpen, disabled);
  api->get("/auth/saml/metadata", kOpen, disabled);
  api->route("GET,POST", "/auth/saml/sls", kOpen, disabled);

  add_event_stream_route(*api, context);
  return api;
}

}  // namespace tavrin::web
