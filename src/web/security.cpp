#include "web/security.h"

#include <Poco/Net/IPAddress.h>

#include <algorithm>

#include "platform/crypto.h"
#include "platform/text.h"

namespace tavrin::web {

using platform::Config;

std::string normalize_host(std::optional<std::string_view> host) {
  const std::string value = platform::to_lower(platform::trim_view(host ? *host : ""));
  if (value.starts_with("[")) {
    const size_t close = value.find(']');
    if (close != std::string::npos) return value.substr(1, close - 1);
  }
  if (std::count(value.begin(), value.end(), ':') == 1) return value.substr(0, value.find(':'));
  return value;
}

namespace {

bool is_loopback_name(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

bool request_host_allowed(const Config& config, std::optional<std::string_view> host) {
  const std::vector<std::string> entries = config.list("ALLOWED_HOSTS");
  const std::string requested = normalize_host(host);
  bool any_entry = false;
  for (const auto& entry : entries) {
    const std::string allowed = normalize_host(entry);
    if (allowed.empty()) continue;
    any_entry = true;
    if (allowed == requested) return true;
  }
  if (any_entry) return false;
  if (is_loopback_name(normalize_host(config.text("APP_HOST")))) {
    return requested == "localhost" || requested == "127.0.0.1" || requested == "::1";
  }
  return true;
}

void apply_security_headers(http::Response& response, const Config& config) {
  if (!config.flag("SECURITY_HEADERS_ENABLED")) return;
  auto add = [&](const char* name, std::string value) {
    if (!response.has_header(name)) response.set_header(name, std::move(value));
  };
  add("X-Frame-Options", "DENY");
  add("X-Content-Type-Options", "nosniff");
  add("Referrer-Policy", "strict-origin-when-cross-origin");
  add("Permissions-Policy", config.text("PERMISSIONS_POLICY"));
  add("Content-Security-Policy", config.text("CONTENT_SECURITY_POLICY"));
  const int64_t hsts = config.integer("HSTS_SECONDS");
  if (config.flag("SESSION_COOKIE_SECURE") && hsts > 0) {
    std::string value = "max-age=" + std::to_string(hsts);
    if (config.flag("HSTS_INCLUDE_SUBDOMAINS")) value += "; includeSubDomains";
    add("Strict-Transport-Security", value);
  }
}

bool is_loopback_host(std::string_view host) {
  std::string name = platform::to_lower(platform::trim_view(host));
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name == "localhost") return true;
  Poco::Net::IPAddress address;
  if (!Poco::Net::IPAddress::tryParse(name, address)) return false;
  return address.isLoopback();
}

}  // namespace tavrin::web
