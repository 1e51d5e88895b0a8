#include "web/accounts/password_policy.h"

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/accounts/hardening_report.h"

namespace tavrin::web {
namespace {

using platform::Json;

platform::Config settings(const Json& overrides, platform::Environment env = {}) {
  static tavrin::testing::TempDir dir;
  platform::Config config = tavrin::testing::test_settings(dir.str(), std::move(env));
  config.apply_overrides(overrides);
  return config;
}

const std::string kLength = "Password must be at least 12 characters long.";
const std::string kUpper = "Password must include an uppercase letter.";
const std::string kLower = "Password must include a lowercase letter.";
const std::string kNumber = "Password must include a number.";
const std::string kSymbol = "Password must include a symbol.";

TEST(PasswordPolicy, MessagesInRuleOrder) {
  const auto defaults = settings(Json::object());
  struct Case {
    std::optional<std::string> password;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"Abcdefghij1", {kLength}},  // 11 characters with every class
      {"abcdefghijkl", {kUpper, kNumber}},
      {"ABCDEFGHIJK1", {kLower}},
      {"Abcdefghijkl", {kNumber}},
      {"Abcdefghijk1", {}},
      {"", {kLength, kUpper, kLower, kNumber}},
      {std::nullopt, {kLength, kUpper, kLower, kNumber}},
      // Code points, not bytes: eleven two-byte letters are still too short.
      {"\xc3\x89\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xd9\xa3",
       {kLength}},
      // Letters and digits of other scripts count (Cyrillic capital and small, Arabic-Indic 3).
      {"\xd0\x96\xd0\xb6xxxxxxxxx\xd9\xa3", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(password_policy_errors(c.password, defaults), c.errors)
        << c.password.value_or("(none)");
  }
}

TEST(PasswordPolicy, SettingsSwitchRulesOnAndOff) {
  const auto symbols = settings({{"PASSWORD_REQUIRE_SYMBOL", true}});
  // A non-ASCII sign is not one of the symbols.
  EXPECT_EQ(password_policy_errors("Abcdefghijk1\xe2\x82\xac", symbols),
            std::vector<std::string>{kSymbol});
  EXPECT_TRUE(password_policy_errors("Abcdefghijk1~", symbols).empty());

  const auto relaxed = settings({{"PASSWORD_MIN_LENGTH", 4},
                                 {"PASSWORD_REQUIRE_UPPER", false},
                                 {"PASSWORD_REQUIRE_LOWER", "no"},
                                 {"PASSWORD_REQUIRE_NUMBER", false}});
  EXPECT_TRUE(password_policy_errors("abcd", relaxed).empty());
  EXPECT_EQ(password_policy_errors("abc", relaxed),
            std::vector<std::string>{"Password must be at least 4 characters long."});
  EXPECT_TRUE(password_policy_errors("", settings({{"PASSWORD_MIN_LENGTH", ""},
                                                   {"PASSWORD_REQUIRE_UPPER", false},
                                                   {"PASSWORD_REQUIRE_LOWER", false},
                                                   {"PASSWORD_REQUIRE_NUMBER", false}}))
                  .empty());
}

TEST(HardeningReport, DefaultsGradeDWithSevenIssues) {
  const auto report = hardening_status(settings(Json::object()));
  EXPECT_EQ(
      report.issues,
      (std::vector<std::string>{
          "Application secret key is still using the default value.",
          "Bootstrap admin credentials are still set to the default.",
          "Session cookies are not marked secure. Enable this behind HTTPS.",
          "Allowed host validation is not configured.",
          "Outbound destination allowlist is empty.",
          "Only local authentication is enabled. Consider LDAP, OIDC, SAML, or trusted-header "
          "SSO for enterprise deployments.",
          "HSTS is not enabled.",
      }));
  EXPECT_EQ(report.grade, "D");
  const auto json = report.to_json();
  EXPECT_EQ(json["auth_mode"], "local");
  EXPECT_EQ(json["hsts_seconds"], 0);
  EXPECT_EQ(json["csrf_enabled"], true);
  const std::string checked_at = json["checked_at"].get<std::string>();
  EXPECT_EQ(checked_at.size(), 25u);
  EXPECT_TRUE(checked_at.ends_with("+00:00"));
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"checked_at", "security_headers_enabled", "csrf_enabled",
                                      "session_cookie_secure", "allowed_hosts_configured",
                                      "allowed_destination_hosts_configured", "ldap_enabled",
                                      "sso_header_enabled", "oidc_enabled", "saml_enabled",
                                      "auth_mode", "hsts_seconds", "issues", "grade"}));
}

TEST(HardeningReport, GradesFollowTheIssueCount) {
  const Json hardened = {{"SECRET_KEY", "k"},
                         {"BOOTSTRAP_ADMIN_PASSWORD", "p"},
                         {"SESSION_COOKIE_SECURE", true},
                         {"ALLOWED_HOSTS", "app.example"},
                         {"ALLOWED_DESTINATION_HOSTS", "peer.example"},
                         {"SSO_HEADER_ENABLED", true},
                         {"HSTS_SECONDS", 31536000}};
  const auto best = hardening_status(settings(hardened));
  EXPECT_TRUE(best.issues.empty());
  EXPECT_EQ(best.grade, "A");

  // The environment's own reading counts as configured too.
  const auto from_env = hardening_status(
      settings({{"SESSION_COOKIE_SECURE", true},
                {"ALLOWED_HOSTS", "a"},
                {"ALLOWED_DESTINATION_HOSTS", "b"},
                {"LDAP_ENABLED", true},
                {"HSTS_SECONDS", 5}},
               {{"TAVRIN_SECRET_KEY", "k"}, {"TAVRIN_BOOTSTRAP_ADMIN_PASSWORD", "p"}}));
  EXPECT_EQ(from_env.grade, "A");

  Json oidc = hardened;
  oidc["SSO_HEADER_ENABLED"] = false;
  oidc["OIDC_ENABLED"] = true;
  EXPECT_EQ(
      hardening_status(settings(oidc)).issues,
      std::vector<std::string>{"OIDC is enabled but the discovery URL or client ID is missing."});
  Json saml = hardened;
  saml["SAML_ENABLED"] = true;
  saml["SAML_IDP_ENTITY_ID"] = "idp";
  EXPECT_EQ(
      hardening_status(settings(saml)).issues,
      std::vector<std::string>{"SAML is enabled but the IdP entity ID or SSO URL is missing."});

  Json two = hardened;
  two["CSRF_ENABLED"] = false;
  two["HSTS_SECONDS"] = -1;
  EXPECT_EQ(hardening_status(settings(two)).grade, "B");
  Json four = two;
  four["BOOTSTRAP_ADMIN_PASSWORD"] = "";
  four["ALLOWED_HOSTS"] = "";
  EXPECT_EQ(hardening_status(settings(four)).grade, "C");
  // Another bootstrap name is not the default credential, whatever its password.
  Json renamed = hardened;
  renamed["BOOTSTRAP_ADMIN_PASSWORD"] = "";
  renamed["BOOTSTRAP_ADMIN_USERNAME"] = "root";
  EXPECT_EQ(hardening_status(settings(renamed)).grade, "A");
  // A mode other than "local" is not the local-only issue.
  Json mode = hardened;
  mode["SSO_HEADER_ENABLED"] = false;
  mode["AUTH_MODE"] = "ldap";
  EXPECT_EQ(hardening_status(settings(mode)).grade, "A");
  mode["AUTH_MODE"] = "local";
  EXPECT_EQ(hardening_status(settings(mode)).grade, "B");
}

}  // namespace
}  // namespace tavrin::web
