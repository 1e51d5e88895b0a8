#include "editor/editor_fixture.h"

#include "editor/editor_api.h"
#include "editor/template_routes.h"
#include "platform/database.h"
#include "platform/passwords.h"
#include "web/api_foundation.h"
#include "web/pipeline.h"
#include "web/session_auth.h"

namespace tavrin::editor::testing {

EditorApp::EditorApp(platform::Json overrides, Extension extend) {
  platform::Config settings = tavrin::testing::test_settings(dir_.str());
  settings.apply_overrides(overrides);
  platform::ensure_directories(settings);
  platform::initialize_database(settings);
  config_ = std::make_shared<platform::Config>(std::move(settings));

  web::install_request_guardrails(router_, config_);
  const web::WebContext context{config_, &services_};
  auto api = web::make_api_group(context);
  add_template_routes(*api, context);
  router_.mount(api);
  auto editor_api = make_editor_api_group(context);
  if (extend) extend(services_, *editor_api, context);
  router_.mount(editor_api);
  web::install_response_hooks(router_, config_);

  server_ = std::make_unique<http::HttpServer>(router_, http::ServerOptions{});
  server_->start();
}

EditorApp::~EditorApp() { server_->stop(); }

int64_t EditorApp::add_user(const std::string& username, const std::string& role) {
  auto conn = platform::get_connection(config_->text("DATABASE_PATH"));
  conn.execute(
      "INSERT INTO users (username, password_hash, display_name, role, active) "
      "VALUES (?, ?, ?, ?, 1)",
      username, platform::hash_password("unused", 1000), username, role);
  return conn.last_insert_rowid();
}

HttpResult EditorApp::request(const std::string& method, const std::string& path,
                              const std::string& body, std::map<std::string, std::string> headers) {
  web::Session session;
  session.set("csrf_token", kCsrf);
  if (user_id_) {
    session.set("user_id", *user_id_);
    session.set("expires_at", "2999-01-01T00:00:00");
  }
  headers.emplace("Cookie", std::string(web::kSessionCookieName) + "=" +
                                session.encode(config_->text("SECRET_KEY")));
  if (send_csrf_) headers.emplace("X-CSRF-Token", kCsrf);
  return tavrin::testing::http_request(port(), method, path, body, headers);
}

HttpResult EditorApp::json(const std::string& method, const std::string& path,
                           const OrderedJson& body) {
  return request(method, path, platform::to_json_text(body),
                 {{"Content-Type", "application/json"}});
}

std::vector<OrderedJson> EditorApp::audit_rows(const std::string& action) const {
  auto conn = platform::get_connection(config_->text("DATABASE_PATH"));
  return conn.query("SELECT action, details, actor FROM audit_log WHERE action = ? ORDER BY id",
                    action);
}

std::string adt_a01() {
  return "MSH|^~\\&|ADTApp|MainHospital|EMR|Clinic|20260313090000||ADT^A01|A01001|P|2.5.1\r"
         "EVN|A01|20260313090000\r"
         "PID|1||MRN12345^^^MAIN^MR||DOE^JANE^Q||19800101|F\r"
         "PV1|1|I|ER^01^A^MAIN||||1234^SMITH^ANNA";
}

}  // namespace tavrin::editor::testing
