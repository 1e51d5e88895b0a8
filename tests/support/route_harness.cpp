/*
 * Builds an HTTP server over a temporary data directory and sends it requests whose session cookie
 * is signed with that same configuration's key. The constructor prepares settings and database,
 * then the router, then starts the server, each stage relying on the one before. The free
 * functions need only a configuration; the harness passes them its own.
 */
#include "support/route_harness.h"

#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/passwords.h"
#include "web/session_auth.h"

namespace tavrin::testing {

using platform::OrderedJson;

std::map<std::string, std::string> signed_session_headers(const platform::Config& config,
                                                          std::optional<int64_t> user_id,
                                                          bool send_csrf) {
  web::Session session;
  session.set("csrf_token", kTestCsrfToken);
  if (user_id) {
    session.set("user_id", *user_id);
    session.set("expires_at", "2999-01-01T00:00:00");
  }
  std::map<std::string, std::string> headers = {
      {"Cookie",
       std::string(web::kSessionCookieName) + "=" + session.encode(config.text("SECRET_KEY"))}};
  // Leaving out the header alone gives a request whose session is intact but whose token is not
  // sent.
  if (send_csrf) headers.emplace("X-CSRF-Token", kTestCsrfToken);
  return headers;
}

// Adds no token or expiry of its own, so a test can sign a session that lacks them.
std::string signed_session_cookie(const platform::Config& config, const OrderedJson& data) {
  web::Session session;
  for (auto it = data.begin(); it != data.end(); ++it) session.set(it.key(), it.value());
  return session.encode(config.text("SECRET_KEY"));
}

int64_t insert_user(const platform::Config& config, const std::string& username,
                    const std::string& role, bool active, const std::string& auth_source) {
  auto conn = platform::get_connection(config.text("DATABASE_PATH"));
  conn.execute(
      "INSERT INTO users (username, password_hash, display_name, role, active, auth_source, "
      "external_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
      username, platform::hash_password("unused", 1000), username, role, active ? 1 : 0,
      auth_source, auth_source == "local" ? std::optional<std::string>() : username);
  return conn.last_insert_rowid();
}

std::vector<OrderedJson> audit_rows(const platform::Config& config, const std::string& action) {
  auto conn = platform::get_connection(config.text("DATABASE_PATH"));
  return conn.query("SELECT action, details, actor FROM audit_log WHERE action = ? ORDER BY id",
                    action);
}

RouteHarness::RouteHarness(platform::Json overrides, const Mount& mount)
    : RouteHarness(std::move(overrides), mount, Options{}) {}

RouteHarness::RouteHarness(platform::Json overrides, const Mount& mount, Options options) {
  platform::Config settings = test_settings(dir_.str());
  // The overrides come before the directories and the database are set up, so that they apply to
  // those steps too.
  settings.apply_overrides(overrides);
  platform::ensure_directories(settings);
  platform::Database::open_for(settings);
  platform::initialize_database(settings);
  config_ = std::make_shared<platform::Config>(std::move(settings));

  web::install_request_guardrails(router_, config_, std::move(options.trusted_header_sign_on));
  // The context points at `services_`, which `mount` may still be filling; as a member it lives as
  // long as the router does.
  const web::WebContext context{config_, &services_};
  mount(router_, context, services_);
  web::install_response_hooks(router_, config_);

  http::ServerOptions server_options;
  if (options.limit_body_size) {
    server_options.max_content_length = config_->integer("MAX_CONTENT_LENGTH");
  }
  // Started last, so no request can meet a router that is only partly mounted.
  server_ = std::make_unique<http::HttpServer>(router_, server_options);
  server_->start();
}

// Runs before the members are destroyed, so the server stops while the router, services and data
// directory still exist.
RouteHarness::~RouteHarness() { server_->stop(); }

platform::Connection RouteHarness::db() const {
  return platform::get_connection(config_->text("DATABASE_PATH"));
}

HttpResult RouteHarness::request(const std::string& method, const std::string& path,
                                 const std::string& body,
                                 std::map<std::string, std::string> headers) {
  for (auto& [name, value] : signed_session_headers(*config_, user_id_, send_csrf_)) {
    // emplace leaves an existing entry alone, so a "Cookie" or "X-CSRF-Token" given by the caller
    // wins over the signed one. The names are compared exactly, case included.
    headers.emplace(name, value);
  }
  return http_request(port(), method, path, body, headers);
}

HttpResult RouteHarness::json(const std::string& method, const std::string& path,
                              const OrderedJson& body) {
  return request(method, path, platform::to_json_text(body),
                 {{"Content-Type", "application/json"}});
}

}  // namespace tavrin::testing
