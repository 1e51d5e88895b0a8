#include "hl7/routes/hl7_app.h"

#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"
#include "hl7/routes/hl7_routes.h"
#include "platform/database.h"
#include "platform/passwords.h"
#include "web/pipeline.h"
#include "web/session_auth.h"
#include "web/shell.h"

namespace tavrin::hl7::testing {

using platform::OrderedJson;

Hl7App::Hl7App(platform::Json overrides, std::vector<RouteModule> modules) {
  platform::Config settings = tavrin::testing::test_settings(dir_.str());
  settings.apply_overrides(overrides);
  platform::ensure_directories(settings);
  platform::initialize_database(settings);
  config_ = std::make_shared<platform::Config>(std::move(settings));
  // Catalogs of custom profiles are cached by id across the process; each application starts
  // from its own empty profile folder.
  set_default_profile_data_dir(config_->text("DATA_DIR"));
  clear_catalog_cache();

  web::install_request_guardrails(router_, config_);
  const web::WebContext context{config_, &services_};
  router_.mount(web::make_pages_group(context));
  auto api = web::make_api_group(context);
  add_hl7_routes(*api, context);
  for (const auto& module : modules) module(*api, context);
  router_.mount(api);
  router_.mount(web::make_shell_group(context, dir_ / "static"));
  web::install_response_hooks(router_, config_);

  http::ServerOptions options;
  options.max_content_length = config_->integer("MAX_CONTENT_LENGTH");
  server_ = std::make_unique<http::HttpServer>(router_, options);
  server_->start();
}

Hl7App::~Hl7App() {
  server_->stop();
  clear_catalog_cache();
}

int64_t Hl7App::add_user(const std::string& username, const std::string& role) {
  auto conn = platform::get_connection(config_->text("DATABASE_PATH"));
  conn.execute(
      "INSERT INTO users (username, password_hash, display_name, role, active) "
      "VALUES (?, ?, ?, ?, 1)",
      username, platform::hash_password("unused", 1000), username, role);
  return conn.last_insert_rowid();
}

std::string Hl7App::signed_cookie(const OrderedJson& data) const {
  web::Session session;
  for (auto it = data.begin(); it != data.end(); ++it) session.set(it.key(), it.value());
  return session.encode(config_->text("SECRET_KEY"));
}

std::vector<OrderedJson> Hl7App::audit_rows(const std::string& action) const {
  auto conn = platform::get_connection(config_->text("DATABASE_PATH"));
  return conn.query("SELECT action, details, actor FROM audit_log WHERE action = ? ORDER BY id",
                    action);
}

int64_t Hl7App::audit_count() const {
  auto conn = platform::get_connection(config_->text("DATABASE_PATH"));
  return conn.query_one("SELECT COUNT(*) AS n FROM audit_log")->at("n").get<int64_t>();
}

tavrin::testing::HttpResult ApiClient::send(const std::string& method, const std::string& path,
                                            const std::string& body,
                                            const std::string& content_type) {
  if (csrf_.empty()) csrf_ = browser_.csrf_token();
  std::map<std::string, std::string> headers = {{"X-CSRF-Token", csrf_}};
  if (!content_type.empty()) headers["Content-Type"] = content_type;
  return browser_.request(method, path, body, headers);
}

MultipartBody multipart(const std::map<std::string, std::string>& fields,
                        const std::string& file_name, const std::string& file_data,
                        bool with_file) {
  const std::string boundary = "----tavrin-test-boundary-7f3a";
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  }
  if (with_file) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file_data +
            "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

std::string with_query(const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out = path;
  char separator = '?';
  for (const auto& [name, value] : query) {
    out += separator + http::url_encode(name) + "=" + http::url_encode(value);
    separator = '&';
  }
  return out;
}

}  // namespace tavrin::hl7::testing
