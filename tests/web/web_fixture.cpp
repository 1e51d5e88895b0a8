#include "web/web_fixture.h"

#include "platform/database.h"
#include "platform/passwords.h"
#include "platform/text.h"
#include "web/api_foundation.h"
#include "web/pipeline.h"
#include "web/session_auth.h"
#include "web/shell.h"

namespace tavrin::web::testing {

using http::Request;
using http::Response;
using platform::OrderedJson;

WebApp::WebApp(platform::Json overrides) {
  platform::Config settings = tavrin::testing::test_settings(dir_.str());
  settings.apply_overrides(overrides);
  platform::ensure_directories(settings);
  platform::initialize_database(settings);
  config_ = std::make_shared<platform::Config>(std::move(settings));
  broadcaster_ = std::make_shared<platform::EventBroadcaster>();
  services_.put("event_broadcaster", broadcaster_);

  install_request_guardrails(router_, config_);
  const WebContext context{config_, &services_};
  router_.mount(make_pages_group(context));
  auto api = make_api_group(context);
  api->route("POST,GET", "/probe", [](Request& request) {
    OrderedJson body = OrderedJson::object();
    body["payload"] = payload(request);
    body["actor"] = actor(request);
    return Response::json(body);
  });
  api->get("/probe/signed-in", api_login_required(config_, [](Request& request) {
             return Response::text(actor(request));
           }));
  api->get("/probe/operator", api_role_required(config_, "operator", [](Request&) {
             return Response::text("operator ok");
           }));
  api->get("/probe/admin", api_role_required(config_, "admin", [](Request&) {
             return Response::text("admin ok");
           }));
  api->get("/probe/framed", [](Request&) {
    Response response = Response::html("<p>framed</p>");
    response.set_header("X-Frame-Options", "SAMEORIGIN");
    return response;
  });
  router_.mount(api);
  router_.mount(make_shell_group(context, dir_ / "static"));
  install_response_hooks(router_, config_);

  http::ServerOptions options;
  options.max_content_length = config_->integer("MAX_CONTENT_LENGTH");
  server_ = std::make_unique<http::HttpServer>(router_, options);
  server_->start();
}

WebApp::~WebApp() { server_->stop(); }

int64_t WebApp::add_user(const std::string& username, const std::string& role, bool active) {
  auto conn = platform::get_connection(config_->text("DATABASE_PATH"));
  conn.execute(
      "INSERT INTO users (username, password_hash, display_name, role, active) "
      "VALUES (?, ?, ?, ?, ?)",
      username, platform::hash_password("unused", 1000), username, role, active ? 1 : 0);
  return conn.last_insert_rowid();
}

std::string WebApp::signed_cookie(const OrderedJson& data) const {
  Session session;
  for (auto it = data.begin(); it != data.end(); ++it) session.set(it.key(), it.value());
  return session.encode(config_->text("SECRET_KEY"));
}

tavrin::testing::HttpResult Browser::request(const std::string& method, const std::string& path,
                                             const std::string& body,
                                             std::map<std::string, std::string> headers) {
  std::string cookie_header;
  for (const auto& [name, value] : cookies_) {
    cookie_header += (cookie_header.empty() ? "" : "; ") + name + "=" + value;
  }
  if (!cookie_header.empty()) headers.emplace("Cookie", cookie_header);
  if (!host_.empty()) headers.emplace("Host", host_);
  auto result = tavrin::testing::http_request(port_, method, path, body, headers);
  for (const auto& line : platform::split(result.header("set-cookie"), '\n')) {
    if (line.empty()) continue;
    const std::string pair = line.substr(0, line.find(';'));
    const size_t eq = pair.find('=');
    const std::string name = pair.substr(0, eq);
    const std::string value = pair.substr(eq + 1);
    if (value.empty() || line.find("Max-Age=0") != std::string::npos) {
      cookies_.erase(name);
    } else {
      cookies_[name] = value;
    }
  }
  return result;
}

tavrin::testing::HttpResult Browser::post_json(const std::string& path, const std::string& body,
                                               const std::string& csrf) {
  std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
  if (!csrf.empty()) headers["X-CSRF-Token"] = csrf;
  return request("POST", path, body, headers);
}

std::string Browser::csrf_token() {
  return get("/api/csrf").json()["csrf_token"].get<std::string>();
}

}  // namespace tavrin::web::testing
