// The "/api/workspace" group in-process over a fresh data directory, behind the request hooks as
// the factory mounts them, on an ephemeral port of 127.0.0.1. Requests carry a signed session
// with a CSRF token and, when set, a user.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/json_text.h"
#include "platform/service_registry.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace tavrin::editor::testing {

using platform::OrderedJson;
using tavrin::testing::HttpResult;

class WorkspaceApp {
 public:
  explicit WorkspaceApp(platform::Json overrides = platform::Json::object());
  ~WorkspaceApp();

  std::shared_ptr<const platform::Config> config() const { return config_; }
  const tavrin::testing::TempDir& dir() const { return dir_; }

  int64_t add_user(const std::string& username, const std::string& role);
  void sign_in_as(std::optional<int64_t> user_id) { user_id_ = user_id; }
  void send_csrf(bool send) { send_csrf_ = send; }

  HttpResult request(const std::string& method, const std::string& path,
                     const std::string& body = "");
  HttpResult json(const std::string& method, const std::string& path, const OrderedJson& body);

 private:
  tavrin::testing::TempDir dir_;
  std::shared_ptr<platform::Config> config_;
  platform::ServiceRegistry services_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
  std::optional<int64_t> user_id_;
  bool send_csrf_ = true;
};

}  // namespace tavrin::editor::testing
