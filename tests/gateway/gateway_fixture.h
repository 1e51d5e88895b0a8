// The whole application in-process (the factory's route groups and hooks) with a fresh data
// directory, pointed at a fake engine or at no engine. Requests carry a signed session with a
// CSRF token and, when set, a signed-in user.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/json_text.h"
#include "support/test_app.h"

namespace tavrin::gateway::testing {

using platform::OrderedJson;
using tavrin::testing::HttpResult;

class GatewayApp {
 public:
  // `engine_url` empty: no engine configured. The engine time-out is one second, so a stalled
  // fake engine costs little; the tests never depend on how long anything takes.
  explicit GatewayApp(const std::string& engine_url,
                      platform::Json overrides = platform::Json::object());

  tavrin::testing::TestApp& app() { return *app_; }
  const platform::Config& config() const { return app_->config(); }

  int64_t add_user(const std::string& username, const std::string& role);
  void sign_in_as(std::optional<int64_t> user_id) { user_id_ = user_id; }
  void send_csrf(bool send) { send_csrf_ = send; }

  // `path` relative to "/api/interface-engine".
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "");
  HttpResult json(const std::string& method, const std::string& path, const OrderedJson& body);

 private:
  std::unique_ptr<tavrin::testing::TestApp> app_;
  std::optional<int64_t> user_id_;
  bool send_csrf_ = true;
};

}  // namespace tavrin::gateway::testing
