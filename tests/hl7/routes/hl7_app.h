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

#include "platform/http/router.h"
#include "support/http_client.h"
#include "support/route_harness.h"
#include "web/api_foundation.h"
#include "web/web_fixture.h"

namespace tavrin::hl7::testing {

using RouteModule = std::function<void(http::RouteGroup&, const web::WebContext&)>;

class Hl7App : public tavrin::testing::RouteHarness {
 public:
  explicit Hl7App(platform::Json overrides = platform::Json::object(),
                  std::vector<RouteModule> modules = {});
  ~Hl7App() override;

  int64_t audit_count() const;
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
