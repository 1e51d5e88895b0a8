#include "web/auth.h"

#include <chrono>
#include <ctime>

#include "platform/text.h"

namespace tavrin::web {

int role_level(std::optional<std::string_view> role) {
  const std::string name = role ? platform::to_lower(*role) : "";
  if (name.empty() || name == "viewer") return 10;
  if (name == "operator") return 20;
  if (name == "admin") return 30;
  return 0;
}

bool role_allows(std::optional<std::string_view> user_role,
                 std::optional<std::string_view> minimum_role) {
  return role_level(user_role) >= role_level(minimum_role);
}

static std::string format_utc(std::time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

std::string utc_now_iso_seconds() {
  return format_utc(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

std::string session_expiration(const platform::Config& config) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return format_utc(now + static_cast<std::time_t>(
                              config.integer("PERMANENT_SESSION_LIFETIME_SECONDS")));
}

}  // namespace tavrin::web
