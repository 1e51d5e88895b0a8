// The route groups a suite names, in-process over a fresh data directory: the settings as the
// process would load them plus the suite's overrides, the request guardrails, the groups, the
// response hooks, served on an ephemeral port of 127.0.0.1. Requests carry a signed session with
// a CSRF token and, once `sign_in_as` names one, a signed-in user, so a test states only what it
// is about. One per test; not shared between threads except for concurrent `request` calls.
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
#include "platform/sqlite.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/pipeline.h"
#include "web/web_context.h"

namespace tavrin::testing {

inline constexpr const char* kTestCsrfToken = "csrf-token-for-tests";

// The cookie and CSRF headers of a signed session: the CSRF token always in the session, in the
// header when `send_csrf`; `user_id` signed in until 2999.
std::map<std::string, std::string> signed_session_headers(const platform::Config& config,
                                                          std::optional<int64_t> user_id,
                                                          bool send_csrf = true);
// A session cookie value holding exactly `session`, signed with the configuration's key.
std::string signed_session_cookie(const platform::Config& config,
                                  const platform::OrderedJson& session);
// Adds an account (password "unused") and gives its id; accounts of another source carry their
// name as external id.
int64_t insert_user(const platform::Config& config, const std::string& username,
                    const std::string& role, bool active = true,
                    const std::string& auth_source = "local");
// The audit rows of `action`, oldest first: {action, details, actor}.
std::vector<platform::OrderedJson> audit_rows(const platform::Config& config,
                                              const std::string& action);

class RouteHarness {
 public:
  // Mounts the suite's groups and registers its services; runs after the request guardrails
  // and before the response hooks.
  using Mount = std::function<void(http::Router& router, const web::WebContext& context,
                                   platform::ServiceRegistry& services)>;
  struct Options {
    web::TrustedHeaderSignOn trusted_header_sign_on = {};
    bool limit_body_size = false;  // the server refuses bodies past MAX_CONTENT_LENGTH
  };

  RouteHarness(platform::Json overrides, const Mount& mount);
  RouteHarness(platform::Json overrides, const Mount& mount, Options options);
  virtual ~RouteHarness();
  RouteHarness(const RouteHarness&) = delete;
  RouteHarness& operator=(const RouteHarness&) = delete;

  const platform::Config& config() const { return *config_; }
  std::shared_ptr<const platform::Config> shared_config() const { return config_; }
  const platform::ServiceRegistry& services() const { return services_; }
  const TempDir& dir() const { return dir_; }
  const TempDir& data_dir() const { return dir_; }
  int port() const { return server_->port(); }
  platform::Connection db() const;

  int64_t add_user(const std::string& username, const std::string& role, bool active = true) {
    return insert_user(*config_, username, role, active);
  }
  std::vector<platform::OrderedJson> audit_rows(const std::string& action) const {
    return tavrin::testing::audit_rows(*config_, action);
  }
  std::string signed_cookie(const platform::OrderedJson& session) const {
    return signed_session_cookie(*config_, session);
  }

  // Requests from now on are signed in as this user (none: nobody signed in).
  void sign_in_as(std::optional<int64_t> user_id) { user_id_ = user_id; }
  // Whether requests send the CSRF header.
  void send_csrf(bool send) { send_csrf_ = send; }

  HttpResult request(const std::string& method, const std::string& path,
                     const std::string& body = "", std::map<std::string, std::string> headers = {});
  HttpResult json(const std::string& method, const std::string& path,
                  const platform::OrderedJson& body);

 private:
  TempDir dir_;
  std::shared_ptr<platform::Config> config_;
  platform::ServiceRegistry services_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
  std::optional<int64_t> user_id_;
  bool send_csrf_ = true;
};

}  // namespace tavrin::testing
