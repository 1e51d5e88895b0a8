// The Host allow-list and the security response headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/config.h"
#include "platform/http/http_message.h"

namespace tavrin::web {

// The bare host name of a Host value: trimmed, lower case, port and IPv6 brackets dropped.
std::string normalize_host(std::optional<std::string_view> host);
// With ALLOWED_HOSTS set, the host must be one of its entries. With it empty, any host passes,
// unless the server listens on a loopback address: then only loopback names do, so that a web
// page whose own name resolves to 127.0.0.1 cannot reach the desktop backend (DNS rebinding).
bool request_host_allowed(const platform::Config& config, std::optional<std::string_view> host);

void apply_security_headers(http::Response& response, const platform::Config& config);

// Whether a host name or address is the loopback interface ("localhost", 127.0.0.0/8, ::1), in
// any case, trimmed, IPv6 brackets allowed.
bool is_loopback_host(std::string_view host);

}  // namespace tavrin::web
