// CSRF tokens, the Host allow-list and the security response headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/config.h"
#include "platform/http/message.h"
#include "web/session_auth.h"

namespace tavrin::web {

inline constexpr std::string_view kCsrfFailure =
    "CSRF token missing or invalid. Refresh the page and try again.";

bool is_safe_method(std::string_view method);  // GET, HEAD, OPTIONS

// URL-safe text of 32 random bytes (43 characters).
std::string generate_csrf_token();
// The session's token; a new one is generated and stored when it is absent or empty.
std::string ensure_csrf_token(Session& session);
// Success, or failure with the message above.
std::pair<bool, std::string> validate_csrf(const http::Request& request, const Session& session,
                                           const platform::Config& config);

// The bare host name of a Host value: trimmed, lower case, port and IPv6 brackets dropped.
std::string normalize_host(std::optional<std::string_view> host);
// With ALLOWED_HOSTS set, the host must be one of its entries. With it empty, any host passes,
// unless the server listens on a loopback address: then only loopback names do, so that a web
// page whose own name resolves to 127.0.0.1 cannot reach the desktop backend (DNS rebinding).
bool request_host_allowed(const platform::Config& config, std::optional<std::string_view> host);

void apply_security_headers(http::Response& response, const platform::Config& config);

}  // namespace tavrin::web
