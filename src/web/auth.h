// Roles and the sign-in lifetime. Password hashing itself lives in platform/passwords.h, since the
// administrator seed of the database uses it too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/config.h"
#include "platform/passwords.h"

namespace tavrin::web {

using platform::hash_password;
using platform::verify_password;

// "viewer" 10 < "operator" 20 < "admin" 30, compared after lower-casing; a missing or empty role
// counts as "viewer", any other name as 0, below every real role.
int role_level(std::optional<std::string_view> role);
bool role_allows(std::optional<std::string_view> user_role,
                 std::optional<std::string_view> minimum_role);

// Now plus PERMANENT_SESSION_LIFETIME_SECONDS, as UTC "YYYY-MM-DDTHH:MM:SS" (no offset).
std::string session_expiration(const platform::Config& config);
// The current UTC time in the same form.
std::string utc_now_iso_seconds();

}  // namespace tavrin::web
