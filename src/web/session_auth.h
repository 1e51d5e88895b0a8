// The signed session cookie, the signed-in user of a request, signing in and out, the CSRF token
// accessor and the route guards.
//
// The server keeps no session state: the session's few keys (`user_id`, `expires_at`,
// `auth_provider`, `csrf_token`) travel in one cookie, as base64url JSON followed by an
// HMAC-SHA256 of it under SECRET_KEY. A cookie whose signature does not verify is treated as no
// cookie. Per request, the session and the signed-in user live in the request's context; nothing
// here is shared between requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/config.h"
#include "platform/http/http_message.h"
#include "platform/http/router.h"

namespace tavrin::web {

using platform::OrderedJson;

inline constexpr std::string_view kSessionCookieName = "tavrin_session";

class Session {
 public:
  bool contains(std::string_view key) const { return data_.contains(key); }
  std::optional<OrderedJson> get(std::string_view key) const;
  std::string text(std::string_view key) const;  // "" when absent or not text
  void set(std::string_view key, OrderedJson value);
  void erase(std::string_view key);
  void clear();
  bool empty() const { return data_.empty(); }
  bool permanent() const { return permanent_; }
  void make_permanent();
  bool modified() const { return modified_; }
  const OrderedJson& data() const { return data_; }

  // The cookie value; and the session a cookie value holds, empty when it does not verify.
  std::string encode(std::string_view secret) const;
  static Session decode(std::string_view cookie, std::string_view secret);

 private:
  static Session decode_uncached(std::string_view cookie, std::string_view secret);

  OrderedJson data_ = OrderedJson::object();
  bool permanent_ = false;
  bool modified_ = false;
};

// The session of a request, read from its cookie on first use.
Session& session_of(http::Request& request, const platform::Config& config);
// Adds the Set-Cookie header when the request changed its session.
void save_session(http::Request& request, http::Response& response, const platform::Config& config);

// The request's signed-in `UserRecord`, or none. Set only by `load_current_user`, the expiry check
// and trusted-header sign-on.
std::optional<OrderedJson> get_current_user(const http::Request& request);
void set_current_user(http::Request& request, std::optional<OrderedJson> user);

// Loads the user the session names (one user read when sign-in is required and the session has
// a user id; no database work otherwise).
std::optional<OrderedJson> load_current_user(http::Request& request,
                                             const platform::Config& config);
void sign_in(http::Request& request, const platform::Config& config, const OrderedJson& user,
             std::optional<std::string_view> provider);
void sign_out(http::Request& request, const platform::Config& config);

// Guards. Each checks only while AUTH_REQUIRED is true.
http::Handler api_login_required(std::shared_ptr<const platform::Config> config,
                                 http::Handler handler);
http::Handler api_role_required(std::shared_ptr<const platform::Config> config,
                                std::string minimum_role, http::Handler handler);
http::Handler page_login_required(std::shared_ptr<const platform::Config> config,
                                  http::Handler handler);
http::Handler page_role_required(std::shared_ptr<const platform::Config> config,
                                 std::string minimum_role, http::Handler handler);

}  // namespace tavrin::web
