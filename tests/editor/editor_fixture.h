// The editor's routes in-process over a fresh data directory: the request hooks, the "/api" group
// with the template routes and the "/api/editor" group, served on an ephemeral port of 127.0.0.1.
// Requests carry a signed session cookie with a CSRF token (and a user when one is given), so a
// test states only what it is about.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/json_text.h"
#include "platform/service_registry.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "web/api_foundation.h"

namespace tavrin::editor::testing {

using platform::OrderedJson;
using tavrin::testing::HttpResult;

inline constexpr const char* kCsrf = "csrf-token-for-tests";

class EditorApp {
 public:
  // Registers further services and adds further routes to the editor group before it is mounted.
  using Extension = std::function<void(platform::ServiceRegistry& services,
                                       http::RouteGroup& editor_api,
                                       const web::WebContext& context)>;

  explicit EditorApp(platform::Json overrides = platform::Json::object(),
                     Extension extend = nullptr);
  ~EditorApp();

  const platform::Config& config() const { return *config_; }
  std::shared_ptr<const platform::Config> shared_config() const { return config_; }
  const platform::ServiceRegistry& services() const { return services_; }
  const tavrin::testing::TempDir& dir() const { return dir_; }
  int port() const { return server_->port(); }

  int64_t add_user(const std::string& username, const std::string& role);
  // Requests from now on are signed in as this user (none: nobody signed in).
  void sign_in_as(std::optional<int64_t> user_id) { user_id_ = user_id; }
  // Whether requests send the CSRF header.
  void send_csrf(bool send) { send_csrf_ = send; }

  HttpResult request(const std::string& method, const std::string& path,
                     const std::string& body = "", std::map<std::string, std::string> headers = {});
  HttpResult json(const std::string& method, const std::string& path, const OrderedJson& body);
  HttpResult post(const std::string& path, const OrderedJson& body) {
    return json("POST", path, body);
  }

  // The audit rows with this action, oldest first.
  std::vector<OrderedJson> audit_rows(const std::string& action) const;

 private:
  tavrin::testing::TempDir dir_;
  std::shared_ptr<platform::Config> config_;
  platform::ServiceRegistry services_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
  std::optional<int64_t> user_id_;
  bool send_csrf_ = true;
};

// Standard sample messages.
std::string adt_a01();

}  // namespace tavrin::editor::testing
