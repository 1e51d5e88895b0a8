#include "web/session_auth.h"

#include <chrono>
#include <ctime>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/repositories/user_repository.h"
#include "platform/thread_local_cache.h"
#include "web/auth.h"
#include "web/csrf.h"

namespace tavrin::web {

using http::Request;
using http::Response;
using platform::Config;

namespace {

constexpr const char* kSessionKey = "web.session";
constexpr const char* kUserKey = "web.current_user";
// Separates these signatures from any other HMAC made with the same key.
constexpr std::string_view kSignatureContext = "tavrin-session-v1.";

std::string signature(std::string_view payload, std::string_view secret) {
  return platform::base64url_encode(
      platform::hmac_sha256(secret, std::string(kSignatureContext) + std::string(payload)));
}

std::string cookie_expiry(int64_t lifetime_seconds) {
  return platform::format_utc(platform::Clock::now() + std::chrono::seconds(lifetime_seconds),
                              "%a, %d %b %Y %H:%M:%S GMT");
}

}  // namespace

std::optional<OrderedJson> Session::get(std::string_view key) const {
  const auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

std::string Session::text(std::string_view key) const {
  const auto it = data_.find(key);
  return it != data_.end() && it->is_string() ? it->get<std::string>() : "";
}

void Session::set(std::string_view key, OrderedJson value) {
  data_[std::string(key)] = std::move(value);
  modified_ = true;
}

void Session::erase(std::string_view key) {
  if (data_.erase(std::string(key)) > 0) modified_ = true;
}

void Session::clear() {
  if (!data_.empty() || permanent_) modified_ = true;
  data_ = OrderedJson::object();
  permanent_ = false;
}

void Session::make_permanent() {
  if (!permanent_) modified_ = true;
  permanent_ = true;
}

std::string Session::encode(std::string_view secret) const {
  OrderedJson body = data_;
  if (permanent_) body["_permanent"] = true;
  const std::string payload = platform::base64url_encode(platform::to_json_text(body));
  return payload + "." + signature(payload, secret);
}

namespace {

// The cookie and key a kept session was verified under, and the pair a request brings.
struct VerifiedProbe {
  std::string_view cookie;
  std::string_view secret;
};
struct VerifiedUnder {
  VerifiedUnder() = default;
  explicit VerifiedUnder(const VerifiedProbe& probe) : cookie(probe.cookie), secret(probe.secret) {}
  std::string cookie;
  std::string secret;
};
bool operator==(const VerifiedUnder& kept, const VerifiedProbe& probe) {
  return platform::constant_time_equals(kept.cookie, probe.cookie) &&
         platform::constant_time_equals(kept.secret, probe.secret);
}

}  // namespace

Session Session::decode(std::string_view cookie, std::string_view secret) {
  // A browser sends the same cookie with every request until the session changes, and checking
  // its signature and reading its JSON cost more than the rest of a small request's session work.
  // Each thread keeps the sessions of the last few cookies it verified, with the key they verified
  // under: a cookie only counts as verified again under the same key. The cookie is compared in
  // constant time, as its signature is: a comparison that stops at the first differing byte would
  // tell a guesser, by its time, how much of a kept cookie's signature it has right.
  static thread_local platform::ThreadLocalCache<VerifiedUnder, Session, 4> kept;
  const VerifiedProbe probe{cookie, secret};
  if (const Session* found = kept.find(probe)) return *found;
  Session session = decode_uncached(cookie, secret);
  if (!session.empty() || session.permanent_) kept.put(probe, session);
  return session;
}

Session Session::decode_uncached(std::string_view cookie, std::string_view secret) {
  Session session;
  const size_t dot = cookie.rfind('.');
  if (dot == std::string_view::npos || cookie.size() > 4096) return session;
  const std::string_view payload = cookie.substr(0, dot);
  if (!platform::constant_time_equals(signature(payload, secret), cookie.substr(dot + 1))) {
    return session;
  }
  const auto json = platform::base64url_decode(payload);
  if (!json) return session;
  OrderedJson data = platform::parse_json_or_discarded(*json);
  if (!data.is_object()) return session;
  if (data.contains("_permanent")) {
    session.permanent_ = data["_permanent"] == true;
    data.erase("_permanent");
  }
  session.data_ = std::move(data);
  return session;
}

Session& session_of(Request& request, const Config& config) {
  auto it = request.context.find(kSessionKey);
  if (it == request.context.end()) {
    Session session;
    if (const auto cookie = request.cookie(kSessionCookieName)) {
      session = Session::decode(*cookie, config.text("SECRET_KEY"));
    }
    it = request.context.emplace(kSessionKey, std::move(session)).first;
  }
  return std::any_cast<Session&>(it->second);
}

void save_session(Request& request, Response& response, const Config& config) {
  const auto it = request.context.find(kSessionKey);
  if (it == request.context.end()) return;
  const Session& session = std::any_cast<const Session&>(it->second);
  if (!session.modified()) return;
  std::string attributes = "; Path=/; HttpOnly";
  const std::string same_site = config.text("SESSION_COOKIE_SAMESITE");
  if (!same_site.empty()) attributes += "; SameSite=" + same_site;
  if (config.flag("SESSION_COOKIE_SECURE")) attributes += "; Secure";
  std::string cookie(kSessionCookieName);
  if (session.empty()) {
    if (!request.cookie(kSessionCookieName)) return;
    cookie += "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" + attributes;
  } else {
    cookie += "=" + session.encode(config.text("SECRET_KEY"));
    if (session.permanent()) {
      const int64_t lifetime = config.integer("PERMANENT_SESSION_LIFETIME_SECONDS");
      cookie += "; Expires=" + cookie_expiry(lifetime) + "; Max-Age=" + std::to_string(lifetime);
    }
    cookie += attributes;
  }
  response.add_header("Set-Cookie", cookie);
  // An answer that sets a cookie must not be cached by anyone in between.
  response.add_header("Vary", "Cookie");
}

std::optional<OrderedJson> get_current_user(const Request& request) {
  const auto it = request.context.find(kUserKey);
  if (it == request.context.end()) return std::nullopt;
  return std::any_cast<const std::optional<OrderedJson>&>(it->second);
}

void set_current_user(Request& request, std::optional<OrderedJson> user) {
  request.context[kUserKey] = std::move(user);
}

std::optional<OrderedJson> load_current_user(Request& request, const Config& config) {
  set_current_user(request, std::nullopt);
  Session& session = session_of(request, config);
  if (!config.flag("AUTH_REQUIRED")) {
    session.erase("user_id");
    session.erase("expires_at");
    session.erase("auth_provider");
    ensure_csrf_token(session);
    return std::nullopt;
  }
  const auto user_id = session.get("user_id");
  if (!user_id) return std::nullopt;
  std::optional<OrderedJson> user;
  if (user_id->is_number_integer()) {
    user = platform::UserRepository(config).get(user_id->get<int64_t>());
  }
  if (!user || (*user)["active"] == 0) {
    session.clear();
    return std::nullopt;
  }
  set_current_user(request, user);
  ensure_csrf_token(session);
  return user;
}

void sign_in(Request& request, const Config& config, const OrderedJson& user,
             std::optional<std::string_view> provider) {
  Session& session = session_of(request, config);
  session.clear();
  session.set("user_id", user["id"]);
  session.set("expires_at", session_expiration(config));
  if (provider) session.set("auth_provider", std::string(*provider));
  renew_csrf_token(session);
  session.make_permanent();
}

void sign_out(Request& request, const Config& config) { session_of(request, config).clear(); }

namespace {

Response authentication_required() { return Response::error(401, "Authentication required."); }

std::optional<std::string> role_of(const OrderedJson& user) {
  const auto it = user.find("role");
  if (it == user.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Response login_redirect(const Request& request) {
  return Response::redirect("/login?next=" + http::url_encode(request.path));
}

}  // namespace

http::Handler api_login_required(std::shared_ptr<const Config> config, http::Handler handler) {
  return [config, handler = std::move(handler)](Request& request) {
    if (config->flag("AUTH_REQUIRED") && !get_current_user(request)) {
      return authentication_required();
    }
    return handler(request);
  };
}

http::Handler api_role_required(std::shared_ptr<const Config> config, std::string minimum_role,
                                http::Handler handler) {
  return [config, minimum_role, handler = std::move(handler)](Request& request) {
    if (config->flag("AUTH_REQUIRED")) {
      const auto user = get_current_user(request);
      if (!user) return authentication_required();
      const auto role = role_of(*user);
      if (!role_allows(role ? std::optional<std::string_view>(*role) : std::nullopt,
                       minimum_role)) {
        OrderedJson body = OrderedJson::object();
        body["error"] = "Insufficient privileges.";
        body["required_role"] = minimum_role;
        return Response::json(body, 403);
      }
    }
    return handler(request);
  };
}

http::Handler page_login_required(std::shared_ptr<const Config> config, http::Handler handler) {
  return [config, handler = std::move(handler)](Request& request) {
    if (config->flag("AUTH_REQUIRED") && !get_current_user(request)) return login_redirect(request);
    return handler(request);
  };
}

http::Handler page_role_required(std::shared_ptr<const Config> config, std::string minimum_role,
                                 http::Handler handler) {
  return [config, minimum_role, handler = std::move(handler)](Request& request) {
    if (config->flag("AUTH_REQUIRED")) {
      const auto user = get_current_user(request);
      if (!user) return login_redirect(request);
      const auto role = role_of(*user);
      if (!role_allows(role ? std::optional<std::string_view>(*role) : std::nullopt,
                       minimum_role)) {
        return Response::redirect("/shell");
      }
    }
    return handler(request);
  };
}

}  // namespace tavrin::web
