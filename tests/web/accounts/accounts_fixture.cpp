#include "accounts_fixture.h"

#include "platform/database.h"
#include "platform/passwords.h"
#include "support/test_app.h"
#include "web/accounts/trusted_header.h"
#include "web/accounts/users_routes.h"
#include "web/api_foundation.h"
#include "web/auth.h"
#include "web/pipeline.h"
#include "web/session_auth.h"
#include "web/shell.h"

namespace tavrin::web::testing {

using http::Request;
using http::Response;
using platform::OrderedJson;

AccountsApp::AccountsApp(platform::Json overrides) {
  platform::Config settings = tavrin::testing::test_settings(dir_.str());
  settings.apply_overrides(overrides);
  platform::ensure_directories(settings);
  platform::initialize_database(settings);
  config_ = std::make_shared<platform::Config>(std::move(settings));

  install_request_guardrails(router_, config_, make_trusted_header_sign_on());
  const WebContext context{config_, &services_};
  auto api = make_api_group(context);
  add_user_routes(*api, context);
  // Who the request runs as.
  api->route("GET,POST", "/probe", [](Request& request) {
    OrderedJson body = OrderedJson::object();
    body["actor"] = actor(request);
    const auto user = get_current_user(request);
    body["user"] = user ? *user : OrderedJson(nullptr);
    return Response::json(body);
  });
  router_.mount(api);
  router_.mount(make_shell_group(context, dir_ / "static"));
  install_response_hooks(router_, config_);

  server_ = std::make_unique<http::HttpServer>(router_, http::ServerOptions{});
  server_->start();
}

AccountsApp::~AccountsApp() { server_->stop(); }

platform::Connection AccountsApp::db() const {
  return platform::get_connection(config_->text("DATABASE_PATH"));
}

int64_t AccountsApp::add_user(const std::string& username, const std::string& role,
                              const std::string& auth_source, bool active) {
  auto conn = db();
  conn.execute(
      "INSERT INTO users (username, password_hash, display_name, role, active, auth_source, "
      "external_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
      username, platform::hash_password("unused", 1000), username, role, active ? 1 : 0,
      auth_source, auth_source == "local" ? std::optional<std::string>() : username);
  return conn.last_insert_rowid();
}

std::string AccountsApp::signed_in_cookie(int64_t user_id, const std::string& csrf_token) const {
  Session session;
  session.set("user_id", user_id);
  session.set("expires_at", session_expiration(*config_));
  session.set("csrf_token", csrf_token);
  return session.encode(config_->text("SECRET_KEY"));
}

std::vector<OrderedJson> AccountsApp::audit(const std::string& action) const {
  return db().query("SELECT action, details, actor FROM audit_log WHERE action = ? ORDER BY id",
                    action);
}

std::optional<OrderedJson> AccountsApp::user_row(const std::string& username) const {
  return db().query_one("SELECT * FROM users WHERE username = ?", username);
}

int64_t AccountsApp::user_count() const {
  return db().query_one("SELECT COUNT(*) AS n FROM users")->at("n").get<int64_t>();
}

}  // namespace tavrin::web::testing
