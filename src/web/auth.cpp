#include "web/auth.h"

#include <chrono>
#include <ctime>

#include "platform/clock.h"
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

namespace {
constexpr std::string_view kIsoSeconds = "%Y-%m-%dT%H:%M:%S";
}  // namespace

std::string utc_now_iso_seconds() {
  return platform::format_utc(platform::Clock::now(), kIsoSeconds);
}

std::string session_expiration(const platform::Config& config) {
  return platform::format_utc(platform::Clock::now() + std::chrono::seconds(config.integer(
                                                           "PERMANENT_SESSION_LIFETIME_SECONDS")),
                              kIsoSeconds);
}

}  // namespace tavrin::web
