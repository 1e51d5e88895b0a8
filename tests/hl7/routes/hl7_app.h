// The "/api" group with the HL7 routes (and any further route module a suite adds) in-process
// over a fresh data directory, with the request hooks, pages and shell groups as the factory
// mounts them, served on an ephemeral port of 127.0.0.1; and a client that carries its session
// cookie and CSRF token like the front end.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/service_registry.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "web/api_foundation.h"
#include "web/web_fixture.h"

namespace tavrin::hl7::testing {

using RouteModule = std::function<void(http::RouteGroup&, const web::WebContext&)>;

class Hl7App {
 public:
  explicit Hl7App(platform::Json overrides = platform::Json::object(),
                  std::vector<RouteModule> modules = {});
  ~Hl7App();

  const platform::Config& config() const { return *config_; }
  const tavrin::testing::TempDir& data_dir() const { return dir_; }
  int port() const { return server_->port(); }
  int64_t add_user(const std::string& username, const std::string& role);
  std::string signed_cookie(const platform::OrderedJson& session) const;
  // The audit rows of one action, oldest first: {action, details, actor}.
  std::vector<platform::OrderedJson> audit_rows(const std::string& action) const;
  int64_t audit_count() const;

 private:
  tavrin::testing::TempDir dir_;
  std::shared_ptr<platform::Config> config_;
  platform::ServiceRegistry services_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
};

// Sends the CSRF token of its session on every state-changing call.
class ApiClient {
 public:
  explicit ApiClient(int port) : browser_(port) {}

  tavrin::testing::HttpResult get(const std::string& path) { return browser_.get(path); }
  tavrin::testing::HttpResult send(const std::string& method, const std::string& path,
                                   const std::string& body = "",
                                   const std::string& content_type = "application/json");
  tavrin::testing::HttpResult send_json(const std::string& method, const std::string& path,
                                        const platform::OrderedJson& body) {
    return send(method, path, body.dump());
  }
  web::testing::Browser& browser() { return browser_; }

 private:
  web::testing::Browser browser_;
  std::string csrf_;
};

// A multipart/form-data body of text fields and at most one file part named "file".
struct MultipartBody {
  std::string content_type;
  std::string body;
};
MultipartBody multipart(const std::map<std::string, std::string>& fields,
                        const std::string& file_name = "", const std::string& file_data = "",
                        bool with_file = false);

// The path with its query, each value URL-encoded.
std::string with_query(const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace tavrin::hl7::testing
