// What every HTTP request passes before and after its route: the Host allow-list, the signed-in
// user and the session expiry (and, when enabled, trusted-header sign-on) before; the cache and
// security headers and the session cookie after; and the answer for an oversized body.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/config.h"
#include "platform/http/router.h"

namespace tavrin::web {

// Signs a request on from trusted proxy headers; gives the signed-in account or none. Called by
// the request hook only while SSO_HEADER_ENABLED is true, nobody is signed in and the request is
// not a sign-out.
using TrustedHeaderSignOn =
    std::function<std::optional<platform::OrderedJson>(http::Request&, const platform::Config&)>;

inline constexpr std::string_view kTooLarge = "Request body exceeded the configured size limit.";

// The application-wide request hook (`_request_guardrails`).
void install_request_guardrails(http::Router& router,
                                std::shared_ptr<const platform::Config> config,
                                TrustedHeaderSignOn trusted_header_sign_on = {});
// The response hook (`_set_response_headers`), the session cookie, and the 413 handler
// (`request_too_large`).
void install_response_hooks(http::Router& router, std::shared_ptr<const platform::Config> config);

}  // namespace tavrin::web
