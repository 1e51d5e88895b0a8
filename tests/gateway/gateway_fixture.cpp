#include "gateway/gateway_fixture.h"

#include "platform/database.h"
#include "platform/passwords.h"
#include "web/session_auth.h"

namespace tavrin::gateway::testing {

namespace {
constexpr const char* kCsrf = "csrf-token-for-gateway-tests";
}

GatewayApp::GatewayApp(const std::string& engine_url, platform::Json overrides) {
  platform::Json settings = {{"INTERFACE_ENGINE_URL", engine_url},
                             {"INTERFACE_ENGINE_TIMEOUT_SECONDS", 1}};
  settings.update(overrides);
  app_ = std::make_unique<tavrin::testing::TestApp>(settings);
}

int64_t GatewayApp::add_user(const std::string& username, const std::string& role) {
  auto conn = platform::get_connection(config().text("DATABASE_PATH"));
  conn.execute(
      "INSERT INTO users (username, password_hash, display_name, role, active) "
      "VALUES (?, ?, ?, ?, 1)",
      username, platform::hash_password("unused", 1000), username, role);
  return conn.last_insert_rowid();
}

HttpResult GatewayApp::call(const std::string& method, const std::string& path,
                            const std::string& body) {
  web::Session session;
  session.set("csrf_token", kCsrf);
  if (user_id_) {
    session.set("user_id", *user_id_);
    session.set("expires_at", "2999-01-01T00:00:00");
  }
  std::map<std::string, std::string> headers = {
      {"Cookie", std::string(web::kSessionCookieName) + "=" +
                     session.encode(config().text("SECRET_KEY"))},
      {"Content-Type", "application/json"}};
  if (send_csrf_) headers.emplace("X-CSRF-Token", kCsrf);
  return app_->request(method, "/api/interface-engine" + path, body, headers);
}

HttpResult GatewayApp::json(const std::string& method, const std::string& path,
                            const OrderedJson& body) {
  return call(method, path, platform::to_json_text(body));
}

}  // namespace tavrin::gateway::testing
