#include "editor/workspace/workspace_fixture.h"

#include "editor/workspace/workspace_api.h"
#include "platform/database.h"
#include "platform/passwords.h"
#include "web/api_foundation.h"
#include "web/pipeline.h"
#include "web/session_auth.h"

namespace tavrin::editor::testing {

namespace {
constexpr const char* kCsrf = "csrf-token-for-workspace-tests";
}

WorkspaceApp::WorkspaceApp(platform::Json overrides) {
  platform::Config settings = tavrin::testing::test_settings(dir_.str());
  settings.apply_overrides(overrides);
  platform::ensure_directories(settings);
  platform::initialize_database(settings);
  config_ = std::make_shared<platform::Config>(std::move(settings));

  web::install_request_guardrails(router_, config_);
  const web::WebContext context{config_, &services_};
  router_.mount(make_workspace_api_group(context));
  web::install_response_hooks(router_, config_);
  server_ = std::make_unique<http::HttpServer>(router_, http::ServerOptions{});
  server_->start();
}

WorkspaceApp::~WorkspaceApp() { server_->stop(); }

int64_t WorkspaceApp::add_user(const std::string& username, const std::string& role) {
  auto conn = platform::get_connection(config_->text("DATABASE_PATH"));
  conn.execute(
      "INSERT INTO users (username, password_hash, display_name, role, active) "
      "VALUES (?, ?, ?, ?, 1)",
      username, platform::hash_password("unused", 1000), username, role);
  return conn.last_insert_rowid();
}

HttpResult WorkspaceApp::request(const std::string& method, const std::string& path,
                                 const std::string& body) {
  web::Session session;
  session.set("csrf_token", kCsrf);
  if (user_id_) {
    session.set("user_id", *user_id_);
    session.set("expires_at", "2999-01-01T00:00:00");
  }
  std::map<std::string, std::string> headers = {
      {"Cookie", std::string(web::kSessionCookieName) + "=" +
                     session.encode(config_->text("SECRET_KEY"))},
      {"Content-Type", "application/json"}};
  if (send_csrf_) headers.emplace("X-CSRF-Token", kCsrf);
  return tavrin::testing::http_request(server_->port(), method, path, body, headers);
}

HttpResult WorkspaceApp::json(const std::string& method, const std::string& path,
                              const OrderedJson& body) {
  return request(method, path, platform::to_json_text(body));
}

}  // namespace tavrin::editor::testing
