// Accounts that an identity provider vouches for: reading the identity a trusted reverse proxy
// passes in request headers, finding, creating or refreshing the matching account, the summary of
// the configured sign-in providers, the user-name cleaning that user administration shares, and
// the group-to-role maps of the directory and federation providers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/http/http_message.h"
#include "platform/json_text.h"
#include "web/pipeline.h"

namespace tavrin::web {

using platform::OrderedJson;

// The accepted role names.
inline constexpr std::array<std::string_view, 3> ROLE_NAMES = {"admin", "viewer", "operator"};

// Which sign-in providers are configured; computed once at start and registered as
// "auth_providers".
struct AuthProviderSummary {
  std::string mode;  // AUTH_MODE lower-cased, "local" when empty
  bool local = false;
  bool ldap = false;
  bool sso = false;
  bool oidc = false;
  bool saml = false;

  // {"mode", "local", "ldap", "sso", "oidc", "saml"} in that order.
  OrderedJson to_json() const;
};

AuthProviderSummary resolve_auth_providers(const platform::Config& config);

// What every sign-in provider hands to provisioning.
struct ExternalIdentity {
  std::string provider;  // "sso", "ldap", "oidc", "saml"
  std::string username;  // cleaned, never empty
  std::string display_name;
  std::string email;                       // empty when unknown
  std::string role;                        // the requested role
  std::optional<std::string> external_id;  // the stable key at the provider; "sso": the user name
  // "sso": {"proxy_addr": peer address, "forwarded_for": the trimmed X-Forwarded-For header}.
  OrderedJson metadata = OrderedJson::object();
  // Filled by the directory and federation providers.
  bool success = true;
  std::vector<std::string> groups;
  OrderedJson claims = OrderedJson::object();
  OrderedJson attributes = OrderedJson::object();
  std::string relay_state;
};

// The value as text (null gives ""), trimmed, with every character but ASCII letters, digits,
// ".", "_", "@" and "-" removed, at most 120 characters. May be empty.
std::string sanitize_username(std::string_view value);
inline std::string sanitize_username(const std::string& value) {
  return sanitize_username(std::string_view(value));
}
inline std::string sanitize_username(const char* value) {
  return sanitize_username(std::string_view(value));
}
std::string sanitize_username(const OrderedJson& value);

// The trimmed, lower-cased value when it is one of ROLE_NAMES; otherwise `default_role` exactly
// as passed.
std::string coerce_role(std::optional<std::string_view> value, std::string_view default_role);

// The identity the proxy vouches for, or none: only while SSO_HEADER_ENABLED is on, only from a
// peer listed in SSO_TRUSTED_PROXIES (a loopback peer when the list is empty), and only with a
// user name that survives cleaning.
std::optional<ExternalIdentity> trusted_header_identity(const http::Request& request,
                                                        const platform::Config& config);

// The role of the first LDAP_GROUP_ROLE_MAP entry whose key occurs, ignoring case, inside any of
// the group names (coerced with LDAP_DEFAULT_ROLE); none without a match or a map.
std::optional<std::string> select_role_from_groups(const std::vector<std::string>& groups,
                                                   const platform::Config& config);
// The same over a given map: the first match's role coerced with `default_role`; without a match
// or a map, `default_role` coerced with "viewer".
std::string select_role_from_mapping(const std::vector<std::string>& groups,
                                     const OrderedJson& group_map, std::string_view default_role);

// Finds the identity's account (by source and external id, else by name when the account has the
// same source; an account of another source is never taken over), refreshes it when the source
// synchronises on every sign-in, or creates it when the source may. Gives the account's
// `UserRecord`, active or not, or none. Database errors reach the caller.
std::optional<OrderedJson> provision_external_user(const platform::Config& config,
                                                   const ExternalIdentity& identity);

// The request hook's trusted-header sign-on: identity, account, sign-in with the provider "sso",
// the sign-in time and the "AUTH_SSO_LOGIN" audit row. A request that repeats the identity this
// session was signed on with continues that sign-on: the session keeps its CSRF token, and no
// sign-in time or audit row is written again.
TrustedHeaderSignOn make_trusted_header_sign_on();

}  // namespace tavrin::web
