#include "web/identity/ldap_provider.h"

#include <ldap.h>
#include <sys/time.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/text.h"

namespace tavrin::web {

namespace {

using platform::Config;

// Attribute values by lower-cased attribute name (LDAP names ignore case).
using Attributes = std::map<std::string, std::vector<std::string>>;

class LdapFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string replace_username(std::string_view pattern, const std::string& value) {
  return platform::replace_all(pattern, "{username}", value);
}

std::string ldap_error_text(LDAP* ld, int rc) {
  std::string text = ldap_err2string(rc);
  char* diagnostic = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS &&
      diagnostic) {
    if (*diagnostic) text += " (" + std::string(diagnostic) + ")";
    ldap_memfree(diagnostic);
  }
  return text;
}

// One connection to the directory, unbound when it goes out of scope.
class Connection {
 public:
  Connection(const Config& config, const std::string& uri) {
    LDAP* handle = nullptr;
    int rc = ldap_initialize(&handle, uri.c_str());
    if (rc != LDAP_SUCCESS || !handle) throw LdapFailure(ldap_err2string(rc));
    // Owned from here on, so a failure below still unbinds.
    handle_.reset(handle);
    LDAP* const ld = handle;
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    const int64_t seconds = config.has("DEFAULT_TIMEOUT_SECONDS")
                                ? std::max<int64_t>(1, config.integer("DEFAULT_TIMEOUT_SECONDS"))
                                : 10;
    timeval timeout{static_cast<time_t>(seconds), 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
    // TLS, on connect or by StartTLS, demands a certificate that chains to a trusted authority
    // and names the server.
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    const std::string ca_file =
        config.has("LDAP_CA_CERT_FILE") ? config.text("LDAP_CA_CERT_FILE") : std::string();
    if (!ca_file.empty()) ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str());
    const int client = 0;
    rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
    if (rc != LDAP_OPT_SUCCESS) throw LdapFailure("Cannot set up TLS: " + ldap_error_text(ld, rc));
    if (config.flag("LDAP_START_TLS", false)) {
      rc = ldap_start_tls_s(ld, nullptr, nullptr);
      if (rc != LDAP_SUCCESS) throw LdapFailure("StartTLS failed: " + ldap_error_text(ld, rc));
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A simple bind; an empty DN and password bind anonymously.
  void bind(const std::string& dn, std::string_view password) {
    LDAP* const ld = handle_.get();
    berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    const int rc = ldap_sasl_bind_s(ld, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE,
                                    &credentials, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) throw LdapFailure(ldap_error_text(ld, rc));
  }

  // The DN and asked attributes of the first entry found, or none.
  std::optional<std::pair<std::string, Attributes>> first_entry(
      const std::string& base, int scope, const std::string& filter,
      const std::vector<std::string>& names) {
    LDAP* const ld = handle_.get();
    std::vector<char*> attrs;
    for (const auto& name : names) attrs.push_back(const_cast<char*>(name.c_str()));
    attrs.push_back(nullptr);
    LDAPMessage* result = nullptr;
    const int rc = ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(), attrs.data(), 0,
                                     nullptr, nullptr, nullptr, 0, &result);
    struct Free {
      LDAPMessage* message;
      ~Free() {
        if (message) ldap_msgfree(message);
      }
    } guard{result};
    if (rc != LDAP_SUCCESS) throw LdapFailure(ldap_error_text(ld, rc));
    LDAPMessage* entry = ldap_first_entry(ld, result);
    if (!entry) return std::nullopt;
    std::string dn;
    if (char* text = ldap_get_dn(ld, entry)) {
      dn = text;
      ldap_memfree(text);
    }
    Attributes values;
    BerElement* ber = nullptr;
    for (char* attr = ldap_first_attribute(ld, entry, &ber); attr;
         attr = ldap_next_attribute(ld, entry, ber)) {
      auto& list = values[platform::to_lower(attr)];
      if (berval** found = ldap_get_values_len(ld, entry, attr)) {
        for (berval** value = found; *value; ++value) {
          list.emplace_back((*value)->bv_val, (*value)->bv_len);
        }
        ldap_value_free_len(found);
      }
      ldap_memfree(attr);
    }
    if (ber) ber_free(ber, 0);
    return std::make_pair(std::move(dn), std::move(values));
  }

 private:
  struct Unbind {
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
  };
  std::unique_ptr<LDAP, Unbind> handle_;
};

// The server address with TLS on connect when LDAP_USE_SSL asks for it.
std::string server_uri(const Config& config) {
  std::string uri = platform::trim(config.text("LDAP_SERVER_URI"));
  if (uri.empty()) throw LdapFailure("LDAP_SERVER_URI is not configured.");
  if (uri.find("://") == std::string::npos) uri = "ldap://" + uri;
  if (config.flag("LDAP_USE_SSL", false) && platform::to_lower(uri).starts_with("ldap://")) {
    uri = "ldaps://" + uri.substr(7);
  }
  return uri;
}

const std::vector<std::string>* values_of(const Attributes& attributes, const std::string& name) {
  if (name.empty()) return nullptr;
  const auto it = attributes.find(platform::to_lower(name));
  return it == attributes.end() || it->second.empty() ? nullptr : &it->second;
}

// A multi-valued display name or e-mail gives its first value.
std::string first_value(const Attributes& attributes, const std::string& name) {
  const auto* values = values_of(attributes, name);
  return values ? values->front() : std::string();
}

SignInOutcome authenticate(const Config& config, const std::string& username,
                           std::string_view password) {
  const std::string uri = server_uri(config);
  const bool encrypted =
      platform::to_lower(uri).starts_with("ldaps://") || config.flag("LDAP_START_TLS", false);
  if (!encrypted && !config.flag("LDAP_ALLOW_PLAIN_BIND", false)) {
    return SignInOutcome::failure(std::string(kLdapPlainBindRefused));
  }

  const std::string display_attr = config.text("LDAP_DISPLAY_NAME_ATTR");
  const std::string email_attr = config.text("LDAP_EMAIL_ATTR");
  const std::string group_attr = config.text("LDAP_GROUP_ATTR");
  const std::string role_attr = config.text("LDAP_ROLE_ATTR");
  std::vector<std::string> asked;
  for (const auto* name : {&display_attr, &email_attr, &group_attr, &role_attr}) {
    if (!name->empty()) asked.push_back(*name);
  }

  std::string user_dn;
  std::optional<Attributes> attributes;
  const std::string dn_template = config.text("LDAP_USER_DN_TEMPLATE");
  const std::string base_dn = config.text("LDAP_BASE_DN");
  if (!dn_template.empty()) {
    user_dn = replace_username(dn_template, escape_ldap_dn_value(username));
  } else if (!base_dn.empty()) {
    Connection search(config, uri);
    search.bind(config.text("LDAP_BIND_DN"), config.text("LDAP_BIND_PASSWORD"));
    const std::string filter =
        replace_username(config.text("LDAP_SEARCH_FILTER"), escape_ldap_filter_value(username));
    auto entry = search.first_entry(base_dn, LDAP_SCOPE_SUBTREE, filter, asked);
    if (!entry) return SignInOutcome::failure(std::string(kLdapUserNotFound));
    user_dn = std::move(entry->first);
    attributes = std::move(entry->second);
  } else {
    user_dn = username;
  }

  Connection user(config, uri);
  user.bind(user_dn, password);
  if (!attributes || attributes->empty()) {
    // The attributes belong to the user's own entry, whatever the search base is.
    try {
      auto entry = user.first_entry(user_dn, LDAP_SCOPE_BASE, "(objectClass=*)", asked);
      attributes = entry ? std::move(entry->second) : Attributes{};
    } catch (const LdapFailure&) {
      attributes = Attributes{};
    }
  }

  ExternalIdentity identity;
  identity.provider = "ldap";
  identity.username = username;
  identity.display_name = first_value(*attributes, display_attr);
  if (identity.display_name.empty()) identity.display_name = username;
  identity.email = first_value(*attributes, email_attr);
  if (const auto* groups = values_of(*attributes, group_attr)) identity.groups = *groups;
  const std::string default_role = config.text("LDAP_DEFAULT_ROLE");
  if (const auto* role = values_of(*attributes, role_attr)) {
    identity.role = coerce_role(role->front(), default_role);
  } else if (auto mapped = select_role_from_groups(identity.groups, config)) {
    identity.role = *mapped;
  } else {
    identity.role = coerce_role(default_role, "viewer");
  }
  identity.external_id = user_dn.empty() ? username : user_dn;
  return SignInOutcome::of(std::move(identity));
}

}  // namespace

SignInOutcome authenticate_ldap(const Config& config, std::string_view username,
                                std::string_view password) {
  if (!config.flag("LDAP_ENABLED", false))
    return SignInOutcome::failure(std::string(kLdapDisabled));
  const std::string name = sanitize_username(username);
  if (name.empty() || password.empty()) {
    return SignInOutcome::failure(std::string(kLdapCredentialsRequired));
  }
  try {
    return authenticate(config, name, password);
  } catch (const std::exception& error) {
    return SignInOutcome::failure(error.what());
  }
}

std::string escape_ldap_filter_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('\\');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_ldap_dn_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    const bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' ||
                         c == ';' || c == '=';
    const bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
    if (special || edge) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tavrin::web
