/*
 * Turns sign-in results into JSON and request or claim values into forms the flows can use. An
 * outcome starts as a failure or from an identity, and its success flag decides which JSON shape
 * it gets. The root URL comes from configuration first and from a checked Host header second.
 */
#include "web/identity/provider_common.h"

#include <cctype>

#include "web/security.h"
#include "web/shell.h"

namespace tavrin::web {

SignInOutcome SignInOutcome::failure(std::string error, std::optional<OrderedJson> claims) {
  SignInOutcome outcome;
  outcome.error = std::move(error);
  outcome.claims = std::move(claims);
  return outcome;
}

SignInOutcome SignInOutcome::of(ExternalIdentity identity) {
  SignInOutcome outcome;
  // The flag is read before the move, so it does not depend on a moved-from object.
  outcome.success = identity.success;
  outcome.identity = std::move(identity);
  return outcome;
}

OrderedJson SignInOutcome::to_json() const {
  if (success) return identity_to_json(identity);
  OrderedJson out = OrderedJson::object();
  out["success"] = false;
  out["error"] = error;
  if (claims) out["claims"] = *claims;
  return out;
}

OrderedJson identity_to_json(const ExternalIdentity& identity) {
  OrderedJson out = OrderedJson::object();
  out["success"] = identity.success;
  out["provider"] = identity.provider;
  out["username"] = identity.username;
  out["display_name"] = identity.display_name;
  out["email"] = identity.email;
  out["role"] = identity.role;
  out["external_id"] =
      identity.external_id ? OrderedJson(*identity.external_id) : OrderedJson(nullptr);
  out["groups"] = identity.groups;
  if (identity.provider == "oidc") out["claims"] = identity.claims;
  if (identity.provider == "saml") {
    out["attributes"] = identity.attributes;
    out["relay_state"] = identity.relay_state;
  }
  return out;
}

std::string keep_next_path(std::string_view next) {
  return is_safe_redirect_target(next) ? std::string(next) : std::string("/");
}

std::string provider_root_url(const platform::Config& config, const http::Request& request) {
  const std::string base = config.has("PUBLIC_BASE_URL") ? config.text("PUBLIC_BASE_URL") : "";
  if (!base.empty()) {
    // Trailing slashes go first so that exactly one is added back: a base ending in "/app//" gives
    // "/app/". A configured base is used without looking at the Host header.
    std::string root = base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + "/";
  }
  const auto host = request.header("Host");
  if (!host || host->empty() || !request_host_allowed(config, host)) {
    throw UntrustedHostError(
        "The request's Host is not allowed; set PUBLIC_BASE_URL or ALLOWED_HOSTS.");
  }
  // Runs even for a host the allow-list accepted: "name:8080" passes, while "name/x" is refused at
  // the slash.
  for (const char c : *host) {
    // A Host value is a name, an address and a port: anything else could reshape the URL.
    const bool fits = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                      c == ':' || c == '[' || c == ']' || c == '_';
    if (!fits) {
      throw UntrustedHostError(
          "The request's Host is not allowed; set PUBLIC_BASE_URL or ALLOWED_HOSTS.");
    }
  }
  // The scheme is fixed to http on this path, so an https root has to come from PUBLIC_BASE_URL.
  return "http://" + std::string(*host) + "/";
}

std::vector<std::string> groups_of(const OrderedJson& value) {
  std::vector<std::string> groups;
  if (value.is_string()) {
    groups.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& item : value) groups.push_back(value_text(item));
  }
  return groups;
}

std::string value_text(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  // Numbers and booleans use their JSON spelling, so true becomes "true" and 42 becomes "42".
  if (value.is_boolean() || value.is_number()) return platform::to_json_text(value);
  return "";
}

}  // namespace tavrin::web
