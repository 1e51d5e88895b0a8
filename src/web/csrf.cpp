#include "web/csrf.h"

#include "platform/crypto.h"

namespace tavrin::web {

using platform::Config;

bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

std::string generate_csrf_token() { return platform::token_urlsafe(32); }

std::string ensure_csrf_token(Session& session) {
  std::string token = session.text(kCsrfSessionKey);
  if (token.empty()) {
    token = generate_csrf_token();
    session.set(kCsrfSessionKey, token);
  }
  return token;
}

void renew_csrf_token(Session& session) { session.set(kCsrfSessionKey, generate_csrf_token()); }

std::string current_csrf_token(http::Request& request, const Config& config) {
  return ensure_csrf_token(session_of(request, config));
}

std::pair<bool, std::string> validate_csrf(const http::Request& request, const Session& session,
                                           const Config& config) {
  if (!config.flag("CSRF_ENABLED")) return {true, ""};
  if (is_safe_method(request.method)) return {true, ""};
  const std::string expected = session.text(kCsrfSessionKey);
  const std::string supplied = request.header_or(config.text("CSRF_HEADER_NAME"));
  if (!expected.empty() && !supplied.empty() &&
      platform::constant_time_equals(expected, supplied)) {
    return {true, ""};
  }
  return {false, std::string(kCsrfFailure)};
}

}  // namespace tavrin::web
