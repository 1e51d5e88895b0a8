// The web layer with trusted-header sign-on and the user administration routes, in-process over
// a fresh data directory on an ephemeral port of 127.0.0.1, plus helpers that read the database
// directly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/http/server.h"
#include "platform/service_registry.h"
#include "platform/sqlite.h"
#include "support/temp_dir.h"

namespace tavrin::web::testing {

class AccountsApp {
 public:
  explicit AccountsApp(platform::Json overrides = platform::Json::object());
  ~AccountsApp();

  const platform::Config& config() const { return *config_; }
  int port() const { return server_->port(); }
  platform::Connection db() const;

  int64_t add_user(const std::string& username, const std::string& role,
                   const std::string& auth_source = "local", bool active = true);
  // A session cookie value that signs `user_id` in.
  std::string signed_in_cookie(int64_t user_id, const std::string& csrf_token) const;
  // The audit rows of `action`, oldest first.
  std::vector<platform::OrderedJson> audit(const std::string& action) const;
  std::optional<platform::OrderedJson> user_row(const std::string& username) const;
  int64_t user_count() const;

 private:
  tavrin::testing::TempDir dir_;
  std::shared_ptr<platform::Config> config_;
  platform::ServiceRegistry services_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace tavrin::web::testing
