// The CSRF defence: one random token per session, handed to the page (meta tag, GET /api/csrf)
// and required in a header on every state-changing request while CSRF_ENABLED is on. The token
// travels inside the signed session cookie; nothing is kept on the server. Pure functions over
// the request's session, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/config.h"
#include "platform/http/http_message.h"
#include "web/session_auth.h"

namespace tavrin::web {

inline constexpr std::string_view kCsrfFailure =
    "CSRF token missing or invalid. Refresh the page and try again.";
// The session key that holds the token.
inline constexpr std::string_view kCsrfSessionKey = "csrf_token";

bool is_safe_method(std::string_view method);  // GET, HEAD, OPTIONS

// URL-safe text of 32 random bytes (43 characters).
std::string generate_csrf_token();
// The session's token; a new one is generated and stored when it is absent or empty.
std::string ensure_csrf_token(Session& session);
// A new token for the session (at sign-in, so a token seen before it is worth nothing after).
void renew_csrf_token(Session& session);
// The request's session token, created when absent.
std::string current_csrf_token(http::Request& request, const platform::Config& config);
// Success, or failure with `kCsrfFailure`. Safe methods and a switched-off CSRF_ENABLED pass.
std::pair<bool, std::string> validate_csrf(const http::Request& request, const Session& session,
                                           const platform::Config& config);

}  // namespace tavrin::web
