#include "web/accounts/trusted_header.h"

#include <algorithm>

#include "platform/json_values.h"
#include "platform/passwords.h"
#include "platform/repositories/base.h"
#include "platform/repositories/user_repository.h"
#include "platform/text.h"
#include "web/csrf.h"
#include "web/session_auth.h"

namespace tavrin::web {

using http::Request;
using platform::Config;

namespace {

constexpr size_t kMaxUsernameLength = 120;

// The account a trusted-header sign-on of this session was made for. It outlives the session's
// user keys, which are dropped on every request while sign-in is not required, so that the next
// request of the same person continues the sign-on instead of starting a new one.
constexpr std::string_view kSignedOnAccount = "sso_user_id";

bool is_role_name(std::string_view role) {
  return std::find(ROLE_NAMES.begin(), ROLE_NAMES.end(), role) != ROLE_NAMES.end();
}

bool trusted_peer(const std::string& peer, const Config& config) {
  bool any = false;
  for (const auto& entry : config.list("SSO_TRUSTED_PROXIES")) {
    const std::string proxy = platform::trim(entry);
    if (proxy.empty()) continue;
    any = true;
    if (proxy == peer) return true;
  }
  if (any) return false;
  return peer == "localhost" || peer == "::1" || peer == "127.0.0.1";
}

std::optional<std::string_view> header(const Request& request, const Config& config,
                                       std::string_view key) {
  const std::string name = config.text(key);
  if (name.empty()) return std::nullopt;
  return request.header(name);
}

// Whether the source may create accounts, and whether it refreshes them at every sign-in.
bool may_create(const Config& config, std::string_view source) {
  if (source == "ldap") return config.flag("LDAP_AUTO_CREATE_USERS", true);
  if (source == "sso") return config.flag("SSO_AUTO_PROVISION_USERS", true);
  if (source == "oidc") return config.flag("OIDC_AUTO_CREATE_USERS", true);
  if (source == "saml") return config.flag("SAML_AUTO_CREATE_USERS", true);
  return false;
}

bool syncs_each_login(const Config& config, std::string_view source) {
  if (source == "ldap") return config.flag("LDAP_SYNC_EACH_LOGIN", true);
  if (source == "oidc") return config.flag("OIDC_SYNC_EACH_LOGIN", true);
  if (source == "saml") return config.flag("SAML_SYNC_EACH_LOGIN", true);
  return source == "sso";
}

std::string text_setting(const Config& config, std::string_view key, std::string_view fallback) {
  return config.has(key) ? config.text(key) : std::string(fallback);
}

// Whether writing `values` over the stored account would change anything: a proxy repeats the
// same identity on every request, and an unchanged account needs no write.
bool differs(const OrderedJson& stored, const OrderedJson& values) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    const OrderedJson current = platform::field(stored, it.key());
    if (it.key() == "force_password_change") {
      if (platform::json_flag(current) != platform::json_flag(it.value())) return true;
    } else if (current != it.value()) {
      return true;
    }
  }
  return false;
}

template <class J>
std::vector<std::pair<std::string, std::string>> map_entries(const J& map) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string role = it.value().is_string() ? it.value().template get<std::string>()
                                                    : platform::to_json_text(it.value());
    entries.emplace_back(platform::to_lower(it.key()), role);
  }
  return entries;
}

std::optional<std::string> first_match(
    const std::vector<std::string>& groups,
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> lowered;
  lowered.reserve(groups.size());
  for (const auto& group : groups) lowered.push_back(platform::to_lower(group));
  for (const auto& [fragment, role] : entries) {
    for (const auto& group : lowered) {
      if (group.find(fragment) != std::string::npos) return role;
    }
  }
  return std::nullopt;
}

}  // namespace

OrderedJson AuthProviderSummary::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["mode"] = mode;
  out["local"] = local;
  out["ldap"] = ldap;
  out["sso"] = sso;
  out["oidc"] = oidc;
  out["saml"] = saml;
  return out;
}

AuthProviderSummary resolve_auth_providers(const Config& config) {
  AuthProviderSummary summary;
  summary.mode = platform::to_lower(text_setting(config, "AUTH_MODE", "local"));
  if (summary.mode.empty()) summary.mode = "local";
  for (const std::string_view mode : {"ldap", "oidc", "saml", "local", "mixed", "hybrid"}) {
    summary.local = summary.local || summary.mode == mode;
  }
  summary.ldap = config.flag("LDAP_ENABLED", false);
  summary.sso = config.flag("SSO_HEADER_ENABLED", false);
  summary.oidc = config.flag("OIDC_ENABLED", false);
  summary.saml = config.flag("SAML_ENABLED", false);
  return summary;
}

std::string sanitize_username(std::string_view value) {
  std::string out;
  for (const char c : platform::trim_view(value)) {
    if (out.size() == kMaxUsernameLength) break;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '@' || c == '-';
    if (kept) out += c;
  }
  return out;
}

std::string sanitize_username(const OrderedJson& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return sanitize_username(value.get_ref<const std::string&>());
  return sanitize_username(platform::to_json_text(value));
}

std::string coerce_role(std::optional<std::string_view> value, std::string_view default_role) {
  if (value) {
    const std::string role = platform::to_lower(platform::trim_view(*value));
    if (is_role_name(role)) return role;
  }
  return std::string(default_role);
}

std::optional<ExternalIdentity> trusted_header_identity(const Request& request,
                                                        const Config& config) {
  if (!config.flag("SSO_HEADER_ENABLED", false)) return std::nullopt;
  const std::string peer = platform::trim(request.remote_addr);
  if (!trusted_peer(peer, config)) return std::nullopt;

  const auto name_header = header(request, config, "SSO_HEADER_NAME");
  const std::string username = name_header ? sanitize_username(*name_header) : "";
  if (username.empty()) return std::nullopt;

  ExternalIdentity identity;
  identity.provider = "sso";
  identity.username = username;
  identity.role = coerce_role(header(request, config, "SSO_ROLE_HEADER"),
                              text_setting(config, "SSO_DEFAULT_ROLE", "viewer"));
  const auto display = header(request, config, "SSO_DISPLAY_NAME_HEADER");
  identity.display_name =
      platform::trim(display && !display->empty() ? *display : std::string_view(username));
  const auto email = header(request, config, "SSO_EMAIL_HEADER");
  identity.email = email ? platform::trim(*email) : "";
  identity.external_id = username;
  identity.metadata["proxy_addr"] = peer;
  identity.metadata["forwarded_for"] = platform::trim(request.header_or("X-Forwarded-For"));
  return identity;
}

std::optional<std::string> select_role_from_groups(const std::vector<std::string>& groups,
                                                   const Config& config) {
  if (!config.has("LDAP_GROUP_ROLE_MAP")) return std::nullopt;
  const auto& map = config.get("LDAP_GROUP_ROLE_MAP");
  if (!map.is_object()) return std::nullopt;
  const auto role = first_match(groups, map_entries(map));
  if (!role) return std::nullopt;
  return coerce_role(*role, text_setting(config, "LDAP_DEFAULT_ROLE", "viewer"));
}

std::string select_role_from_mapping(const std::vector<std::string>& groups,
                                     const OrderedJson& group_map, std::string_view default_role) {
  if (group_map.is_object()) {
    if (const auto role = first_match(groups, map_entries(group_map))) {
      return coerce_role(*role, default_role);
    }
  }
  return coerce_role(default_role, "viewer");
}

std::optional<OrderedJson> provision_external_user(const Config& config,
                                                   const ExternalIdentity& identity) {
  const std::string source = identity.provider.empty() ? "external" : identity.provider;
  const std::string username = sanitize_username(
      !identity.username.empty() ? identity.username : identity.external_id.value_or(""));
  if (username.empty()) return std::nullopt;

  const platform::UserRepository users(config);
  std::optional<OrderedJson> account;
  if (identity.external_id && !identity.external_id->empty()) {
    account = users.get_by_external_identity(source, *identity.external_id);
  }
  if (!account) {
    account = users.get_by_username(username);
    // A name held by an account of another source (a local one, say) is never taken over.
    if (account && (*account)["auth_source"] != source) return std::nullopt;
  }
  if (!account && !may_create(config, source)) return std::nullopt;

  OrderedJson values = OrderedJson::object();
  values["username"] = username;
  values["display_name"] = identity.display_name.empty() ? username : identity.display_name;
  const std::string requested = platform::to_lower(platform::trim_view(identity.role));
  values["role"] =
      is_role_name(requested) ? requested : text_setting(config, "LDAP_DEFAULT_ROLE", "viewer");
  values["force_password_change"] = false;
  values["auth_source"] = source;
  values["external_id"] = identity.external_id ? OrderedJson(*identity.external_id) : nullptr;
  values["email"] = identity.email;

  if (account) {
    const int64_t id = (*account)["id"].get<int64_t>();
    if (syncs_each_login(config, source) && differs(*account, values)) {
      OrderedJson record = values;
      // The refresh keeps the stored active flag and, by passing no hash, the stored password.
      record["active"] = (*account)["active"];
      users.update(id, record);
      return users.get(id);
    }
    return account;
  }

  OrderedJson record = values;
  record["active"] = true;
  // No password signs in to a provisioned account.
  record["password_hash"] = platform::unusable_password_hash();
  return users.get(users.create(record));
}

TrustedHeaderSignOn make_trusted_header_sign_on() {
  return [](Request& request, const Config& config) -> std::optional<OrderedJson> {
    Session& session = session_of(request, config);
    const auto identity = trusted_header_identity(request, config);
    std::optional<OrderedJson> account;
    if (identity) account = provision_external_user(config, *identity);
    if (!account || !platform::json_flag((*account)["active"])) {
      session.erase(kSignedOnAccount);
      return std::nullopt;
    }

    const OrderedJson id = (*account)["id"];
    const auto previous = session.get(kSignedOnAccount);
    const bool continuing = previous && *previous == id;
    const std::string kept_token = session.text(kCsrfSessionKey);
    sign_in(request, config, *account, "sso");
    session.set(kSignedOnAccount, id);
    if (continuing && !kept_token.empty()) {
      // Same person, same session: the token the client already holds stays valid.
      session.set(kCsrfSessionKey, kept_token);
      return account;
    }
    const std::string username = (*account)["username"].get<std::string>();
    platform::UserRepository(config).record_login(id.get<int64_t>());
    platform::log_audit(config, "AUTH_SSO_LOGIN", "Trusted-header SSO login for " + username,
                        username);
    return platform::UserRepository(config).get(id.get<int64_t>()).value_or(*account);
  };
}

}  // namespace tavrin::web
