/*
 * Checks sign-on through proxy-supplied headers in layers. The first tests hand a hand-built
 * request and a configuration to the parsing and role-mapping functions, with no server involved.
 * The Provisioning tests then turn identities into rows of a real database, and the
 * TrustedHeaderSignOn tests send HTTP requests to a running app, reading back its responses, user
 * rows and audit entries. Several of the later tests are sequences: a Browser carries its session
 * from one request to the next, and the stored account carries over too, so their steps cannot be
 * reordered freely.
 */
#include "web/accounts/trusted_header.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "accounts_fixture.h"
#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/passwords.h"
#include "platform/repositories/user_repository.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/web_fixture.h"

namespace tavrin::web {
namespace {

using platform::Json;
using testing::AccountsApp;
using testing::Browser;

// Lays the overrides over the common test settings, so a test names just the keys it is about. The
// caller owns the directory and keeps it alive while the configuration is in use.
platform::Config settings(const tavrin::testing::TempDir& dir, const Json& overrides) {
  platform::Config config = tavrin::testing::test_settings(dir.str());
  config.apply_overrides(overrides);
  return config;
}

// The peer goes into remote_addr, apart from the headers, so a test can vary who is connecting
// without touching what the request claims.
http::Request request_from(const std::string& peer, const http::HeaderList& headers) {
  http::Request request;
  request.method = "GET";
  request.path = "/api/probe";
  request.remote_addr = peer;
  request.headers = headers;
  return request;
}

TEST(TrustedHeaderIdentity, OnlyTrustedPeersAreHeard) {
  tavrin::testing::TempDir dir;
  struct Case {
    // Json and not a string, because the setting may arrive as one text or as an array.
    Json proxies;
    const char* peer;
    bool heard;
  };
  const Case cases[] = {
      {"", "127.0.0.1", true},
      {"", "::1", true},
      {"", " localhost ", true},
      {"", "10.0.0.5", false},
      {"", "", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "127.0.0.1", false},
      {Json::array({" 10.0.0.1 ", "", "10.0.0.2"}), "10.0.0.2", true},
      {Json::array({"", " "}), "127.0.0.1", true},  // no real entry: loopback rule
      {Json::array({"", " "}), "10.9.9.9", false},
  };
  for (const auto& c : cases) {
    const auto config =
        settings(dir, {{"SSO_HEADER_ENABLED", true}, {"SSO_TRUSTED_PROXIES", c.proxies}});
    const auto identity =
        trusted_header_identity(request_from(c.peer, {{"X-Forwarded-User", "alice"}}), config);
    // The rows share this one assertion, so the message has to say which setting and peer failed.
    EXPECT_EQ(identity.has_value(), c.heard) << c.proxies.dump() << " peer " << c.peer;
  }
  // The switch comes before the peer rule: even a loopback peer yields no identity while it is
  // off.
  const auto off = settings(dir, {{"SSO_HEADER_ENABLED", false}});
  EXPECT_FALSE(
      trusted_header_identity(request_from("127.0.0.1", {{"X-Forwarded-User", "alice"}}), off));
}

TEST(TrustedHeaderIdentity, ReadsAndCleansTheHeaders) {
  tavrin::testing::TempDir dir;
  const auto config =
      settings(dir, {{"SSO_HEADER_ENABLED", true}, {"SSO_DEFAULT_ROLE", "operator"}});
  const auto identity = trusted_header_identity(
      request_from("127.0.0.1", {{"x-forwarded-user", "  Jo hn!\xc3\xa9+Doe@ex.com/ "},
                                 {"X-Forwarded-Role", "  ADMIN "},
                                 {"X-Forwarded-Email", " jd@ex.com "},
                                 {"X-Forwarded-For", " 203.0.113.9, 10.0.0.1 "}}),
      config);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->provider, "sso");
  EXPECT_EQ(identity->username, "JohnDoe@ex.com");
  EXPECT_EQ(identity->external_id, "JohnDoe@ex.com");
  EXPECT_EQ(identity->role, "admin");
  EXPECT_EQ(identity->display_name, "JohnDoe@ex.com");  // no name header: the user name
  EXPECT_EQ(identity->email, "jd@ex.com");
  // Comparing the dumped text fixes the key order as well as the values. The forwarded chain is
  // trimmed at its ends but kept as one string, while proxy_addr is the connecting peer.
  EXPECT_EQ(identity->metadata.dump(),
            R"({"proxy_addr":"127.0.0.1","forwarded_for":"203.0.113.9, 10.0.0.1"})");

  // Role header: unknown or absent gives the configured default.
  for (const auto& role : {"superuser", ""}) {
    const auto other =
        trusted_header_identity(request_from("127.0.0.1", {{"X-Forwarded-User", "bob"},
                                                           {"X-Forwarded-Role", role},
                                                           {"X-Forwarded-Name", "  Bob B  "}}),
                                config);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->role, "operator");
    // Unlike the user name, the display name keeps its inner space and loses only the outer ones.
    EXPECT_EQ(other->display_name, "Bob B");
  }
  // A name that cleans to nothing is no identity; a long one keeps 120 characters.
  EXPECT_FALSE(trusted_header_identity(
      request_from("127.0.0.1", {{"X-Forwarded-User", " !! \xc3\xa9 "}}), config));
  EXPECT_FALSE(trusted_header_identity(request_from("127.0.0.1", {}), config));
  const auto long_name = trusted_header_identity(
      request_from("127.0.0.1", {{"X-Forwarded-User", std::string(200, 'a') + "!"}}), config);
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->username, std::string(120, 'a'));
  // Other header names are read when configured.
  const auto renamed = settings(dir, {{"SSO_HEADER_ENABLED", true}, {"SSO_HEADER_NAME", "X-User"}});
  // The configured name replaces the default header, so the usual one no longer signs anybody on.
  EXPECT_FALSE(
      trusted_header_identity(request_from("127.0.0.1", {{"X-Forwarded-User", "alice"}}), renamed));
  EXPECT_TRUE(trusted_header_identity(request_from("127.0.0.1", {{"X-User", "alice"}}), renamed));
}

TEST(Roles, CoercionAndGroupMaps) {
  EXPECT_EQ(coerce_role(" Operator ", "viewer"), "operator");
  // The fallback comes back exactly as given, without being checked against the known roles. A
  // caller that needs a valid role has to pass a valid fallback.
  EXPECT_EQ(coerce_role("root", "Whatever"), "Whatever");
  EXPECT_EQ(coerce_role(std::nullopt, "viewer"), "viewer");

  const OrderedJson map = OrderedJson::parse(R"({"Admins": "admin", "ops": "operator"})");
  // Map keys are looked for inside the group string, ignoring case, so "ops" matches
  // "CN=OPS-Team,DC=x". The order of the map decides, not that of the groups: the OPS group is
  // listed first here, yet the Admins entry gives the role.
  const std::vector<std::string> both = {"CN=OPS-Team,DC=x", "CN=ADMINS,DC=x"};
  EXPECT_EQ(select_role_from_mapping(both, map, "viewer"), "admin");  // first entry wins
  EXPECT_EQ(select_role_from_mapping({"cn=ops"}, map, "viewer"), "operator");
  EXPECT_EQ(select_role_from_mapping({"cn=other"}, map, "operator"), "operator");
  // Here the default is checked too: "bogus" is no role, so the result drops to viewer.
  EXPECT_EQ(select_role_from_mapping({"cn=other"}, map, "bogus"), "viewer");
  // A mapping that is not an object counts as one without a match instead of raising an error.
  EXPECT_EQ(select_role_from_mapping(both, OrderedJson("not a map"), "operator"), "operator");
  EXPECT_EQ(
      select_role_from_mapping({"cn=ops"}, OrderedJson::parse(R"({"ops": "god"})"), "operator"),
      "operator");

  tavrin::testing::TempDir dir;
  const auto config = settings(dir, {{"LDAP_GROUP_ROLE_MAP", {{"admins", "Admin"}, {"ops", "x"}}},
                                     {"LDAP_DEFAULT_ROLE", "operator"}});
  // The mapped value is normalised as well: "Admin" in the setting gives "admin".
  EXPECT_EQ(select_role_from_groups({"cn=Admins,ou=g"}, config), "admin");
  EXPECT_EQ(select_role_from_groups({"cn=ops"}, config), "operator");  // unknown role: default
  // No matching group gives an empty result, not the default. That keeps "no mapped group" apart
  // from "mapped to an unknown role", the case just above.
  EXPECT_EQ(select_role_from_groups({"cn=none"}, config), std::nullopt);
  const auto no_map = settings(dir, {{"LDAP_GROUP_ROLE_MAP", Json::array({"admins"})}});
  EXPECT_EQ(select_role_from_groups({"admins"}, no_map), std::nullopt);
}

TEST(AuthProviders, SummaryFollowsTheConfiguration) {
  tavrin::testing::TempDir dir;
  struct Case {
    const char* mode;
    const char* shown;
    bool local;
  };
  // The mode is shown in lower case and an empty one counts as local. Of the modes listed, sso and
  // header alone turn local sign-in off.
  for (const Case& c : {Case{"sso", "sso", false}, Case{"Mixed", "mixed", true},
                        Case{"", "local", true}, Case{"ldap", "ldap", true},
                        Case{"hybrid", "hybrid", true}, Case{"header", "header", false}}) {
    const auto summary = resolve_auth_providers(settings(dir, {{"AUTH_MODE", c.mode}}));
    EXPECT_EQ(summary.mode, c.shown);
    EXPECT_EQ(summary.local, c.local) << c.mode;
  }
  // The provider flags do not depend on the mode, which stays local here although LDAP and SSO are
  // on. The text "true" works like the boolean.
  const auto summary = resolve_auth_providers(settings(
      dir, {{"LDAP_ENABLED", true}, {"SSO_HEADER_ENABLED", "true"}, {"SAML_ENABLED", false}}));
  EXPECT_EQ(summary.to_json().dump(),
            R"({"mode":"local","local":true,"ldap":true,"sso":true,"oidc":false,"saml":false})");
}

// Lets a test hold several configurations over one database, so an account made under one set of
// settings can be looked at under another.
class Provisioning : public ::testing::Test {
 protected:
  // The folders must exist before the database is opened, and the database must be attached before
  // it is initialised. Later calls reuse the first database, so a different DATABASE_PATH in their
  // overrides would not open another one, and initialisation runs again on a database already set
  // up.
  platform::Config config(const Json& overrides = Json::object()) {
    platform::Config c = settings(dir_, overrides);
    platform::ensure_directories(c);
    if (!database_) database_ = platform::Database::open(c.text("DATABASE_PATH"));
    c.attach_database(database_);
    platform::initialize_database(c);
    return c;
  }
  // The external id differs from the user name on purpose, so a test can tell which of the two
  // found or named an account. A test that simulates a rename has to set the old id again.
  static ExternalIdentity identity(const std::string& provider, const std::string& username,
                                   const std::string& role = "viewer") {
    ExternalIdentity id;
    id.provider = provider;
    id.username = username;
    id.role = role;
    id.external_id = "ext-" + username;
    return id;
  }
  // Must stay declared above database_, since members are destroyed in reverse order.
  tavrin::testing::TempDir dir_;
  std::shared_ptr<platform::Database> database_;  // every configuration's, closed before the folder
};

TEST_F(Provisioning, CreatesFindsAndRefreshesAccountsOfItsSource) {
  const auto c = config({{"LDAP_DEFAULT_ROLE", "operator"}});
  // The padded, capitalised role shows that provisioning normalises roles itself and does not rely
  // on the header parser having done so.
  auto ldap = identity("ldap", "carol", " Admin ");
  ldap.email = "c@x";
  const auto created = provision_external_user(c, ldap);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["role"], "admin");
  EXPECT_EQ((*created)["display_name"], "carol");
  EXPECT_EQ((*created)["auth_source"], "ldap");
  EXPECT_EQ((*created)["external_id"], "ext-carol");
  EXPECT_EQ((*created)["active"], 1);
  EXPECT_FALSE(created->contains("password_hash"));
  // The hash is missing from the row that provisioning returns, so it is read through the
  // repository, where the second argument asks for it. A hash must be stored even for an external
  // account: a null would make the get below throw.
  const auto row = platform::UserRepository(c).get_by_username("carol", true);
  for (const auto& guess : {"", "carol", "ext-carol", "password"}) {
    EXPECT_FALSE(platform::verify_password(guess, (*row)["password_hash"].get<std::string>()));
  }

  // Found again by source and external id even after a rename at the provider; refreshed.
  auto renamed = identity("ldap", "carol2", "nonsense");
  renamed.external_id = "ext-carol";
  renamed.display_name = "Carol C";
  const auto refreshed = provision_external_user(c, renamed);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ((*refreshed)["id"], (*created)["id"]);
  EXPECT_EQ((*refreshed)["username"], "carol2");
  EXPECT_EQ((*refreshed)["role"], "operator");  // not a role name: LDAP_DEFAULT_ROLE
  EXPECT_EQ((*refreshed)["display_name"], "Carol C");
  // The second identity carries no email, and the refresh stores that blank over "c@x" instead of
  // keeping the old value.
  EXPECT_EQ((*refreshed)["email"], "");

  // A local account of that name is never taken over, and no second one is made.
  EXPECT_FALSE(provision_external_user(c, identity("sso", "admin")));
  // The clash with the seeded "admin" is found regardless of case.
  EXPECT_FALSE(provision_external_user(c, identity("sso", "ADMIN")));
  // A source without the right to create, and an empty name.
  EXPECT_FALSE(provision_external_user(c, identity("", "dave")));
  EXPECT_FALSE(provision_external_user(c, identity("kerberos", "dave")));
  auto nameless = identity("ldap", "");
  // Both sources of a name must fail here: the user name is empty and the external id cleans to
  // nothing.
  nameless.external_id = "!!";
  EXPECT_FALSE(provision_external_user(c, nameless));
  // Without a user name, the external id names the account.
  auto by_id = identity("oidc", "");
  by_id.external_id = "sub-77";
  EXPECT_EQ((*provision_external_user(c, by_id))["username"], "sub-77");
}

TEST_F(Provisioning, SourceSettingsDecideCreationAndRefresh) {
  const auto c = config({{"LDAP_AUTO_CREATE_USERS", false},
                         {"LDAP_SYNC_EACH_LOGIN", false},
                         {"SSO_AUTO_PROVISION_USERS", false}});
  EXPECT_FALSE(provision_external_user(c, identity("ldap", "erin")));
  EXPECT_FALSE(provision_external_user(c, identity("sso", "erin")));

  // Same database, but with creation allowed. The account has to be made through this
  // configuration, because the one above refuses to create it.
  const auto open = config();
  ASSERT_TRUE(provision_external_user(open, identity("ldap", "erin", "viewer")));
  // An existing account is still returned when creation and refresh are both off, so its owner can
  // sign in; only the new role is ignored.
  const auto kept = provision_external_user(c, identity("ldap", "erin", "admin"));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["role"], "viewer");  // no refresh while LDAP_SYNC_EACH_LOGIN is off
}

// ---- Through the request pipeline ----------------------------------------------------------

std::map<std::string, std::string> proxy_headers(const std::string& user,
                                                 std::map<std::string, std::string> extra = {}) {
  // Set after the extras, so this user wins over an X-Forwarded-User among them.
  extra["X-Forwarded-User"] = user;
  return extra;
}

// AUTH_REQUIRED is not set, so the probe answers either way and the ignored header shows in the
// actor, not in the status.
TEST(TrustedHeaderSignOn, UntrustedPeerIsIgnored) {
  AccountsApp app({{"SSO_HEADER_ENABLED", true}, {"SSO_TRUSTED_PROXIES", "10.0.0.1"}});
  Browser browser(app.port());
  const auto answer = browser.request("GET", "/api/probe", "", proxy_headers("mallory"));
  EXPECT_EQ(answer.json()["actor"], "system");
  EXPECT_FALSE(app.user_row("mallory"));
  EXPECT_TRUE(app.audit("AUTH_SSO_LOGIN").empty());
}

TEST(TrustedHeaderSignOn, ProvisionsThenRefreshesTheAccount) {
  AccountsApp app({{"SSO_HEADER_ENABLED", true}, {"AUTH_REQUIRED", true}});
  Browser browser(app.port());
  const auto first = browser.request(
      "GET", "/api/probe", "",
      proxy_headers("frank", {{"X-Forwarded-Name", "Frank F"}, {"X-Forwarded-Email", "f@x"}}));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["actor"], "frank");
  auto row = app.user_row("frank");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["role"], "viewer");
  EXPECT_EQ((*row)["display_name"], "Frank F");
  EXPECT_EQ((*row)["email"], "f@x");
  EXPECT_EQ((*row)["auth_source"], "sso");
  EXPECT_FALSE((*row)["last_login"].is_null());
  const auto audit = app.audit("AUTH_SSO_LOGIN");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["details"], "Trusted-header SSO login for frank");
  EXPECT_EQ(audit[0]["actor"], "frank");
  // A viewer is refused administration.
  EXPECT_EQ(browser.request("GET", "/api/users", "", proxy_headers("frank")).status, 403);

  // A fresh client (another session) with changed headers: the account follows them.
  Browser other(app.port());
  const auto later = other.request("GET", "/api/probe", "",
                                   proxy_headers("frank", {{"X-Forwarded-Name", "Frank Two"},
                                                           {"X-Forwarded-Email", "f2@x"},
                                                           {"X-Forwarded-Role", "Operator"}}));
  EXPECT_EQ(later.json()["user"]["role"], "operator");
  row = app.user_row("frank");
  EXPECT_EQ((*row)["display_name"], "Frank Two");
  EXPECT_EQ((*row)["email"], "f2@x");
  EXPECT_EQ((*row)["role"], "operator");
  EXPECT_EQ(app.user_count(), 2);  // the seeded administrator and frank
}

TEST(TrustedHeaderSignOn, RoleHeaderDecidesTheGuards) {
  AccountsApp app({{"SSO_HEADER_ENABLED", true}, {"AUTH_REQUIRED", true}});
  Browser viewer(app.port());
  const auto refused = viewer.request("GET", "/api/users", "", proxy_headers("vic"));
  EXPECT_EQ(refused.status, 403);
  // Compared as raw text, so spacing, key order and the final newline count as part of the answer.
  EXPECT_EQ(refused.body,
            "{\"error\": \"Insufficient privileges.\", \"required_role\": \"admin\"}\n");
  Browser admin(app.port());
  EXPECT_EQ(
      admin
          .request("GET", "/api/users", "", proxy_headers("ada", {{"X-Forwarded-Role", " ADMIN "}}))
          .status,
      200);
  // Without headers and without a session: nobody.
  EXPECT_EQ(Browser(app.port()).get("/api/users").status, 401);
}

// "Admin" collides with the seeded local "admin", so provisioning returns no account and the
// request stays anonymous. Hence 401 and not 403, even though the role header asks for admin.
TEST(TrustedHeaderSignOn, LocalAdministratorNameSignsNobodyIn) {
  AccountsApp app({{"SSO_HEADER_ENABLED", true}, {"AUTH_REQUIRED", true}});
  Browser browser(app.port());
  EXPECT_EQ(
      browser
          .request("GET", "/api/users", "", proxy_headers("Admin", {{"X-Forwarded-Role", "admin"}}))
          .status,
      401);
  EXPECT_EQ(app.user_count(), 1);
  EXPECT_EQ((*app.user_row("admin"))["auth_source"], "local");
}

TEST(TrustedHeaderSignOn, DeactivatedAccountStaysOut) {
  AccountsApp app({{"SSO_HEADER_ENABLED", true}, {"AUTH_REQUIRED", true}});
  const int64_t id = app.add_user("gina", "viewer", "sso", /*active=*/false);
  Browser browser(app.port());
  const auto answer = browser.request("GET", "/api/probe", "",
                                      proxy_headers("gina", {{"X-Forwarded-Role", "operator"}}));
  // Refresh comes before the check for an active account: the refused request still changes the
  // role from viewer to operator, but it neither reactivates the account nor leaves a sign-in
  // entry.
  EXPECT_EQ(answer.status, 401);
  const auto row = app.user_row("gina");
  EXPECT_EQ((*row)["id"], id);
  EXPECT_EQ((*row)["active"], 0);
  EXPECT_EQ((*row)["role"], "operator");  // refreshed, still inactive
  EXPECT_TRUE(app.audit("AUTH_SSO_LOGIN").empty());
}

TEST(TrustedHeaderSignOn, WithoutAutoProvisionOnlyExistingAccountsSignOn) {
  AccountsApp app(
      {{"SSO_HEADER_ENABLED", true}, {"AUTH_REQUIRED", true}, {"SSO_AUTO_PROVISION_USERS", false}});
  app.add_user("hank", "viewer", "sso");
  // Each request uses its own temporary Browser, so no session passes from ivan to hank.
  EXPECT_EQ(Browser(app.port()).request("GET", "/api/probe", "", proxy_headers("ivan")).status,
            401);
  EXPECT_FALSE(app.user_row("ivan"));
  const auto known = Browser(app.port()).request("GET", "/api/probe", "", proxy_headers("hank"));
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.json()["actor"], "hank");
}

TEST(TrustedHeaderSignOn, SignOutIsNotUndoneByTheHeaders) {
  AccountsApp app({{"SSO_HEADER_ENABLED", true}, {"AUTH_REQUIRED", true}});
  // The sign-out route's guard finds nobody: the hook did not sign the request on.
  Browser browser(app.port());
  // Has to come before the probe, while this browser has no session; afterwards the guard would
  // find jane signed in.
  EXPECT_EQ(browser.request("POST", "/api/auth/logout", "", proxy_headers("jane")).status, 401);
  EXPECT_FALSE(app.user_row("jane"));
  // A signed-in session that signs out is emptied; the next request signs on afresh.
  ASSERT_EQ(browser.request("GET", "/api/probe", "", proxy_headers("jane")).status, 200);
  EXPECT_EQ(browser.request("POST", "/api/auth/logout", "", proxy_headers("jane")).status, 410);
  // The sign-out request carried jane's headers too. The missing cookie shows that they did not
  // start a new session in the same response.
  EXPECT_FALSE(browser.has_cookie("tavrin_session"));
}

// Every request of a sign-in-free desktop behind a trusted proxy signs on again. The session's
// CSRF token must survive that, and an unchanged account must not be rewritten or re-audited.
TEST(TrustedHeaderSignOn, RepeatedSignOnKeepsTheTokenAndWritesNothingNew) {
  AccountsApp app({{"SSO_HEADER_ENABLED", true}, {"AUTH_REQUIRED", false}});
  {
    auto conn = app.db();
    conn.execute("CREATE TABLE user_writes (n INTEGER)");
    // The trigger fires for each row an UPDATE touches, even if the values stay the same, so a
    // needless rewrite shows up in the count. Creating an account is an INSERT and is not counted.
    conn.execute(
        "CREATE TRIGGER count_user_writes AFTER UPDATE ON users BEGIN "
        "INSERT INTO user_writes VALUES (1); END");
  }
  const auto writes = [&] {
    return app.db().query_one("SELECT COUNT(*) AS n FROM user_writes")->at("n").get<int64_t>();
  };
  Browser browser(app.port());
  const auto headers = proxy_headers("kim", {{"X-Forwarded-Name", "Kim K"}});
  ASSERT_EQ(browser.request("GET", "/api/probe", "", headers).json()["actor"], "kim");
  const int64_t after_first = writes();
  EXPECT_EQ(after_first, 1);  // the sign-in time
  const std::string last_login = (*app.user_row("kim"))["last_login"].get<std::string>();

  auto with_token = headers;
  // Fetched with the same browser and headers, because the token belongs to this session. The
  // request itself is one more sign-on that must not replace it.
  with_token["X-CSRF-Token"] =
      browser.request("GET", "/api/csrf", "", headers).json()["csrf_token"].get<std::string>();
  with_token["Content-Type"] = "application/json";
  // Each pass sends the identity headers again. Were the token renewed on sign-on, these writes
  // would be refused like the one at the end of this test.
  for (int i = 0; i < 3; ++i) {
    const auto write = browser.request("POST", "/api/probe", "{}", with_token);
    EXPECT_EQ(write.status, 200) << write.body;
    EXPECT_EQ(write.json()["actor"], "kim");
  }
  EXPECT_EQ(app.audit("AUTH_SSO_LOGIN").size(), 1u);
  EXPECT_EQ(writes(), after_first);
  EXPECT_EQ((*app.user_row("kim"))["last_login"], last_login);

  // A changed identity is still written through, without a new sign-in.
  browser.request("GET", "/api/probe", "", proxy_headers("kim", {{"X-Forwarded-Name", "Kim L"}}));
  EXPECT_EQ((*app.user_row("kim"))["display_name"], "Kim L");
  // Exactly one more write: the profile is updated, and the sign-in time is left alone.
  EXPECT_EQ(writes(), after_first + 1);
  // The token outlives the profile change as well. These headers still say "Kim K", so this
  // request changes the name back, which is why the name and the write count are checked before
  // it.
  EXPECT_EQ(browser.request("POST", "/api/probe", "{}", with_token).status, 200);

  // Another person through the same session is a new sign-in with a new token.
  auto other = with_token;
  other["X-Forwarded-User"] = "lee";
  // Only the user differs; the cookie and token are still kim's. The old token is refused with
  // 400, yet the audit count below rises to 2, so sign-on takes place before the token check.
  EXPECT_EQ(browser.request("POST", "/api/probe", "{}", other).status, 400);
  EXPECT_EQ(app.audit("AUTH_SSO_LOGIN").size(), 2u);
}

}  // namespace
}  // namespace tavrin::web
