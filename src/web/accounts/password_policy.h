// The rules a local password must meet whenever an administrator sets one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"

namespace tavrin::web {

// The 32 printable ASCII characters that are neither letters, digits nor the blank.
inline constexpr std::string_view SYMBOLS = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// The violated rules as messages, in this order: length (PASSWORD_MIN_LENGTH, counted in Unicode
// code points), an upper-case letter, a lower-case letter, a digit (letters and digits of any
// script), a symbol of SYMBOLS; each only while its PASSWORD_REQUIRE_* setting is on. Empty when
// the password is acceptable; no password counts as the empty one.
std::vector<std::string> password_policy_errors(std::optional<std::string_view> password,
                                                const platform::Config& config);

}  // namespace tavrin::web
