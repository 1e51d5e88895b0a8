// The web layer with trusted-header sign-on and the user administration routes, in-process over
// a fresh data directory on an ephemeral port of 127.0.0.1, plus helpers that read the database
// directly.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "support/route_harness.h"

namespace tavrin::web::testing {

class AccountsApp : public tavrin::testing::RouteHarness {
 public:
  explicit AccountsApp(platform::Json overrides = platform::Json::object());

  int64_t add_user(const std::string& username, const std::string& role,
                   const std::string& auth_source = "local", bool active = true) {
    return tavrin::testing::insert_user(config(), username, role, active, auth_source);
  }
  // A session cookie value that signs `user_id` in.
  std::string signed_in_cookie(int64_t user_id, const std::string& csrf_token) const;
  // The audit rows of `action`, oldest first.
  std::vector<platform::OrderedJson> audit(const std::string& action) const {
    return audit_rows(action);
  }
  std::optional<platform::OrderedJson> user_row(const std::string& username) const;
  int64_t user_count() const;
};

}  // namespace tavrin::web::testing
