#include "web/accounts/hardening_report.h"

#include "platform/repositories/base.h"
#include "platform/text.h"

namespace tavrin::web {
namespace {

bool flag(const platform::Config& config, std::string_view key) {
  return config.has(key) && config.flag(key);
}

std::string text(const platform::Config& config, std::string_view key) {
  return config.has(key) ? config.text(key) : "";
}

bool non_empty_list(const platform::Config& config, std::string_view key) {
  return config.has(key) && !config.list(key).empty();
}

std::string grade_of(size_t issues) {
  if (issues == 0) return "A";
  if (issues <= 2) return "B";
  if (issues <= 4) return "C";
  return "D";
}

}  // namespace

platform::OrderedJson HardeningReport::to_json() const {
  platform::OrderedJson out = platform::OrderedJson::object();
  out["checked_at"] = checked_at;
  out["security_headers_enabled"] = security_headers_enabled;
  out["csrf_enabled"] = csrf_enabled;
  out["session_cookie_secure"] = session_cookie_secure;
  out["allowed_hosts_configured"] = allowed_hosts_configured;
  out["allowed_destination_hosts_configured"] = allowed_destination_hosts_configured;
  out["ldap_enabled"] = ldap_enabled;
  out["sso_header_enabled"] = sso_header_enabled;
  out["oidc_enabled"] = oidc_enabled;
  out["saml_enabled"] = saml_enabled;
  out["auth_mode"] = auth_mode;
  out["hsts_seconds"] = hsts_seconds;
  out["issues"] = issues;
  out["grade"] = grade;
  return out;
}

HardeningReport hardening_status(const platform::Config& config) {
  HardeningReport report;
  report.checked_at = platform::utc_now_iso();
  report.security_headers_enabled = flag(config, "SECURITY_HEADERS_ENABLED");
  report.csrf_enabled = flag(config, "CSRF_ENABLED");
  report.session_cookie_secure = flag(config, "SESSION_COOKIE_SECURE");
  report.allowed_hosts_configured = non_empty_list(config, "ALLOWED_HOSTS");
  report.allowed_destination_hosts_configured = non_empty_list(config, "ALLOWED_DESTINATION_HOSTS");
  report.ldap_enabled = flag(config, "LDAP_ENABLED");
  report.sso_header_enabled = flag(config, "SSO_HEADER_ENABLED");
  report.oidc_enabled = flag(config, "OIDC_ENABLED");
  report.saml_enabled = flag(config, "SAML_ENABLED");
  report.auth_mode =
      platform::to_lower(config.has("AUTH_MODE") ? config.text("AUTH_MODE") : "local");
  const auto& hsts =
      config.has("HSTS_SECONDS") ? config.get("HSTS_SECONDS") : platform::OrderedJson();
  const bool hsts_empty = hsts.is_null() || (hsts.is_string() && hsts.get<std::string>().empty());
  report.hsts_seconds = hsts_empty ? 0 : config.integer("HSTS_SECONDS");

  auto& issues = report.issues;
  if (!config.was_configured("SECRET_KEY")) {
    issues.push_back("Application secret key is still using the default value.");
  }
  if (text(config, "BOOTSTRAP_ADMIN_USERNAME") == "admin" &&
      !config.was_configured("BOOTSTRAP_ADMIN_PASSWORD")) {
    issues.push_back("Bootstrap admin credentials are still set to the default.");
  }
  if (!report.session_cookie_secure) {
    issues.push_back("Session cookies are not marked secure. Enable this behind HTTPS.");
  }
  if (!report.csrf_enabled) issues.push_back("CSRF protection is disabled.");
  if (!report.allowed_hosts_configured) {
    issues.push_back("Allowed host validation is not configured.");
  }
  if (!report.allowed_destination_hosts_configured) {
    issues.push_back("Outbound destination allowlist is empty.");
  }
  if (report.auth_mode == "local" && !report.ldap_enabled && !report.sso_header_enabled &&
      !report.oidc_enabled && !report.saml_enabled) {
    issues.push_back(
        "Only local authentication is enabled. Consider LDAP, OIDC, SAML, or trusted-header SSO "
        "for enterprise deployments.");
  }
  if (report.oidc_enabled &&
      (text(config, "OIDC_DISCOVERY_URL").empty() || text(config, "OIDC_CLIENT_ID").empty())) {
    issues.push_back("OIDC is enabled but the discovery URL or client ID is missing.");
  }
  if (report.saml_enabled &&
      (text(config, "SAML_IDP_ENTITY_ID").empty() || text(config, "SAML_IDP_SSO_URL").empty())) {
    issues.push_back("SAML is enabled but the IdP entity ID or SSO URL is missing.");
  }
  if (report.hsts_seconds <= 0) issues.push_back("HSTS is not enabled.");
  report.grade = grade_of(issues.size());
  return report;
}

}  // namespace tavrin::web
