#include "web/downloads/downloads_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/http/server.h"
#include "platform/passwords.h"
#include "platform/repositories/audit_repository.h"
#include "platform/repositories/base.h"
#include "platform/service_registry.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/downloads/blob_sas.h"
#include "web/pipeline.h"
#include "web/session_auth.h"

namespace tavrin::web {
namespace {

using namespace std::chrono;
using platform::Json;
using platform::OrderedJson;
using tavrin::testing::HttpResult;

constexpr const char* kKey =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

TEST(InstallerPathParts, OnlyTheAllowedShapesPass) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case versions[] = {
      {"1.4.0", true},    {"10.20.30", true}, {"1.4.0-rc.1", true},  {"0.0.1-beta2", true},
      {"1.4", false},     {"v1.4.0", false},  {"1.4.0-RC1", false},  {"1.4.0-", false},
      {"1.4.0.1", false}, {"1..4", false},    {"1.4.0-rc_1", false}, {"..", false},
      {"1.4.0 ", false},  {"", false},        {"1.a.0", false},      {"1.4.0-rc/1", false},
  };
  for (const auto& c : versions) EXPECT_EQ(is_installer_version(c.text), c.ok) << c.text;

  const Case platforms[] = {{"mac-arm64", true}, {"win-x64", true},   {"mac-x64", false},
                            {"WIN-X64", false},  {"win-x64 ", false}, {"", false}};
  for (const auto& c : platforms) EXPECT_EQ(is_installer_platform(c.text), c.ok) << c.text;

  const Case filenames[] = {
      {"setup.exe", true},      {"Tavrin Setup 1.4.0.exe", true},
      {"latest-mac.yml", true}, {"app_arm64.zip", true},
      {"setup.dmg", false},     {"set+up.exe", false},
      {".exe", false},          {"..", false},
      {"../setup.exe", false},  {"setup.EXE", false},
      {"setup.exe.txt", false}, {"s\xc3\xa9tup.exe", false},
      {"setup\t.exe", false},   {"", false},
      {"a\\b.exe", false},
  };
  for (const auto& c : filenames) EXPECT_EQ(is_installer_filename(c.text), c.ok) << c.text;
}

// The request hooks and the downloads group as the application mounts them, over a fresh data
// directory, on an ephemeral port.
class DownloadsServer {
 public:
  explicit DownloadsServer(Json overrides = Json::object()) {
    platform::Config settings = tavrin::testing::test_settings(dir_.str());
    Json all = {{"RELEASES_ACCOUNT_KEY", kKey}};
    all.update(overrides);
    settings.apply_overrides(all);
    platform::ensure_directories(settings);
    platform::Database::open_for(settings);
    platform::initialize_database(settings);
    config_ = std::make_shared<platform::Config>(std::move(settings));
    install_request_guardrails(router_, config_);
    router_.mount(make_downloads_group(WebContext{config_, &services_}));
    install_response_hooks(router_, config_);
    server_ = std::make_unique<http::HttpServer>(router_, http::ServerOptions{});
    server_->start();
  }
  ~DownloadsServer() { server_->stop(); }

  const platform::Config& config() const { return *config_; }

  HttpResult get(const std::string& path, std::map<std::string, std::string> headers = {}) {
    return tavrin::testing::http_request(server_->port(), "GET", path, "", headers);
  }

  // The group's audit rows, newest first, with their details decoded.
  std::vector<OrderedJson> audit_rows() const {
    platform::AuditFilters filters;
    filters.action = "INSTALLER_DOWNLOAD";
    return platform::AuditRepository(*config_).list(filters).items;
  }

  // A session cookie of a new active user.
  std::string signed_in_cookie(const std::string& username) {
    auto conn = platform::get_connection(config_->text("DATABASE_PATH"));
    conn.execute(
        "INSERT INTO users (username, password_hash, display_name, role, active) "
        "VALUES (?, ?, ?, 'viewer', 1)",
        username, platform::hash_password("unused", 1000), username);
    Session session;
    session.set("user_id", conn.last_insert_rowid());
    session.set("expires_at", "2999-01-01T00:00:00");
    session.set("csrf_token", "token-1");
    return std::string(kSessionCookieName) + "=" + session.encode(config_->text("SECRET_KEY"));
  }

 private:
  tavrin::testing::TempDir dir_;
  std::shared_ptr<platform::Config> config_;
  platform::ServiceRegistry services_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
};

OrderedJson details_of(const OrderedJson& row) {
  return platform::parse_json_or_discarded(row["details"].get<std::string>());
}

TEST(InstallerDownloads, IssuesAReadOnlyLinkForExactlyTheAskedBlob) {
  DownloadsServer server;
  const auto before = floor<seconds>(system_clock::now());
  const HttpResult result = server.get("/api/downloads/1.4.0/win-x64/Tavrin%20Setup.exe");
  const auto after = floor<seconds>(system_clock::now());
  ASSERT_EQ(result.status, 200) << result.body;
  const OrderedJson body = result.json();

  const std::string expires_at = body["expires_at"].get<std::string>();
  const auto expiry = platform::parse_stored_time(expires_at);
  ASSERT_TRUE(expiry.has_value()) << expires_at;
  EXPECT_TRUE(expires_at.ends_with("+00:00")) << expires_at;
  EXPECT_GE(*expiry, before + hours{24});
  EXPECT_LE(*expiry, after + hours{24});

  // The link names the one blob, encoded, and carries the signature of that blob until that
  // expiry under the configured key.
  const std::string blob = "releases/1.4.0/win-x64/Tavrin Setup.exe";
  const std::string sas =
      blob_read_sas({"tavrinreleases", "tavrin-installers", blob, kKey, floor<seconds>(*expiry)});
  EXPECT_EQ(body["url"].get<std::string>(),
            "https://tavrinreleases.blob.core.windows.net/tavrin-installers/"
            "releases/1.4.0/win-x64/Tavrin%20Setup.exe?" +
                sas);
  EXPECT_EQ(body.size(), 2u);

  const auto rows = server.audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["actor"], "system");
  const Json expected = {
      {"blob_name", blob},     {"expires_at", expires_at}, {"filename", "Tavrin Setup.exe"},
      {"platform", "win-x64"}, {"result", "issued"},       {"ttl_hours", 24},
      {"version", "1.4.0"}};
  EXPECT_EQ(rows[0]["details"].get<std::string>(), platform::to_json_text(expected));
  // The key itself appears nowhere.
  EXPECT_EQ(result.body.find(kKey), std::string::npos);
  EXPECT_EQ(rows[0]["details"].get<std::string>().find(kKey), std::string::npos);

  // Nothing is cached: a later call signs afresh (its own audit row).
  EXPECT_EQ(server.get("/api/downloads/1.4.0-rc.1/mac-arm64/latest-mac.yml").status, 200);
  EXPECT_EQ(server.audit_rows().size(), 2u);
}

TEST(InstallerDownloads, RefusedPathsAnswerTheirFirstFaultAndLeaveOneRow) {
  DownloadsServer server;
  struct Case {
    const char* path;
    int status;
    const char* reason;  // empty: refused before the route, no row
    const char* error;
  };
  const Case cases[] = {
      {"/api/downloads/1.4/win-x64/setup.exe", 400, "invalid_version",
       "Version does not match semver."},
      // Every part is wrong; only the version is looked at.
      {"/api/downloads/v1.4.0/mac-x64/setup.dmg", 400, "invalid_version",
       "Version does not match semver."},
      {"/api/downloads/1.4.0-RC1/win-x64/setup.exe", 400, "invalid_version",
       "Version does not match semver."},
      {"/api/downloads/1.4.0/mac-x64/setup.dmg", 400, "invalid_platform", "Unsupported platform."},
      {"/api/downloads/1.4.0/win-x64/setup.dmg", 400, "invalid_filename",
       "Filename does not match allowlist."},
      {"/api/downloads/1.4.0/win-x64/set%2Bup.exe", 400, "invalid_filename",
       "Filename does not match allowlist."},
      {"/api/downloads/1.4.0/win-x64/%2E%2E", 400, "invalid_filename",
       "Filename does not match allowlist."},
      {"/api/downloads/%2E%2E/win-x64/setup.exe", 400, "invalid_version",
       "Version does not match semver."},
      // An encoded slash makes another path, which no route serves.
      {"/api/downloads/1.4.0/win-x64/..%2F..%2Fsecret.exe", 404, "", ""},
      {"/api/downloads/1.4.0/win-x64", 404, "", ""},
  };
  size_t expected_rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResult result = server.get(c.path);
    EXPECT_EQ(result.status, c.status) << result.body;
    EXPECT_EQ(result.body.find("url"), std::string::npos);
    const auto rows = server.audit_rows();
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(rows.size(), expected_rows);
      continue;
    }
    EXPECT_EQ(result.json(), (OrderedJson{{"error", c.error}, {"reason", c.reason}}));
    ASSERT_EQ(rows.size(), ++expected_rows);
    EXPECT_EQ(rows[0]["details"].get<std::string>(),
              platform::to_json_text(
                  Json{{"detail", c.error}, {"reason", c.reason}, {"result", "rejected"}}));
  }
}

TEST(InstallerDownloads, UnconfiguredStorageNamesTheEmptySettings) {
  struct Case {
    Json overrides;
    Json missing;
  };
  const Case cases[] = {
      {{{"RELEASES_ACCOUNT_KEY", ""}}, {"RELEASES_ACCOUNT_KEY"}},
      {{{"RELEASES_ACCOUNT_KEY", ""}, {"RELEASES_CONTAINER", ""}, {"RELEASES_STORAGE_ACCOUNT", ""}},
       {"RELEASES_STORAGE_ACCOUNT", "RELEASES_CONTAINER", "RELEASES_ACCOUNT_KEY"}},
      {{{"RELEASES_CONTAINER", ""}}, {"RELEASES_CONTAINER"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides.dump());
    DownloadsServer server(c.overrides);
    const HttpResult result = server.get("/api/downloads/1.4.0/win-x64/setup.exe");
    EXPECT_EQ(result.status, 503);
    EXPECT_EQ(result.json(),
              (OrderedJson{{"error",
                            "Installer downloads are not configured on this server. Contact "
                            "your administrator."},
                           {"reason", "releases_storage_unconfigured"}}));
    const auto rows = server.audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["details"].get<std::string>(),
              platform::to_json_text(Json{{"missing_config", c.missing},
                                          {"reason", "releases_storage_unconfigured"},
                                          {"result", "rejected"}}));
  }
}

TEST(InstallerDownloads, SigningFailureAnswers500WithoutTheKey) {
  struct Case {
    Json overrides;
    const char* secret;  // must not be echoed
  };
  const Case cases[] = {
      {{{"RELEASES_ACCOUNT_KEY", "s3cret-not-base64!"}}, "s3cret-not-base64!"},
      {{{"RELEASES_SAS_TTL_HOURS", 1000000000000LL}}, kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides.dump());
    DownloadsServer server(c.overrides);
    const HttpResult result = server.get("/api/downloads/1.4.0/win-x64/setup.exe");
    EXPECT_EQ(result.status, 500);
    const OrderedJson body = result.json();
    EXPECT_EQ(body["reason"], "sas_generation_failed");
    EXPECT_TRUE(body["error"].get<std::string>().starts_with("Failed to issue SAS token: "))
        << body.dump();
    EXPECT_EQ(result.body.find(c.secret), std::string::npos);
    const auto rows = server.audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    const OrderedJson details = details_of(rows[0]);
    EXPECT_EQ(details["reason"], "sas_generation_failed");
    EXPECT_EQ(details["detail"], body["error"]);
    EXPECT_EQ(details["result"], "rejected");
    EXPECT_EQ(rows[0]["details"].get<std::string>().find(c.secret), std::string::npos);
  }
}

TEST(InstallerDownloads, LinkLifetimeFollowsTheSetting) {
  struct Case {
    Json ttl;
    int64_t hours;
  };
  const Case cases[] = {{2, 2}, {0, 24}, {"", 24}, {-3, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl.dump());
    DownloadsServer server(Json{{"RELEASES_SAS_TTL_HOURS", c.ttl}});
    const auto before = floor<seconds>(system_clock::now());
    const HttpResult result = server.get("/api/downloads/1.4.0/win-x64/setup.exe");
    const auto after = floor<seconds>(system_clock::now());
    ASSERT_EQ(result.status, 200) << result.body;
    const auto expiry = platform::parse_stored_time(result.json()["expires_at"].get<std::string>());
    ASSERT_TRUE(expiry.has_value());
    EXPECT_GE(*expiry, before + hours{c.hours});
    EXPECT_LE(*expiry, after + hours{c.hours});
    EXPECT_EQ(details_of(server.audit_rows().at(0))["ttl_hours"], c.hours);
  }
}

TEST(InstallerDownloads, SignInIsRequiredWhenConfigured) {
  DownloadsServer server(Json{{"AUTH_REQUIRED", true}});
  const std::string path = "/api/downloads/1.4.0/win-x64/setup.exe";
  const HttpResult anonymous = server.get(path);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.json(), (OrderedJson{{"error", "Authentication required."}}));
  EXPECT_TRUE(server.audit_rows().empty());

  const HttpResult signed_in = server.get(path, {{"Cookie", server.signed_in_cookie("vera")}});
  EXPECT_EQ(signed_in.status, 200) << signed_in.body;
  const auto rows = server.audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["actor"], "vera");
}

}  // namespace
}  // namespace tavrin::web
