#include "web/accounts/password_policy.h"

#include <Poco/Unicode.h>

#include <cstdint>

#include "platform/text.h"

namespace tavrin::web {
namespace {

// The code points of UTF-8 text; a byte that does not begin a well-formed sequence counts as one
// code point of its own (U+FFFD), so malformed input is judged, not refused.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    const platform::Utf8Step step = platform::next_code_point(text.substr(i));
    out.push_back(step.code.value_or(0xFFFD));
    i += step.code ? step.length : 1;
  }
  return out;
}

int64_t min_length(const platform::Config& config) {
  if (!config.has("PASSWORD_MIN_LENGTH")) return 12;
  const auto& value = config.get("PASSWORD_MIN_LENGTH");
  // An empty setting counts as no minimum.
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return 0;
  return config.integer("PASSWORD_MIN_LENGTH");
}

}  // namespace

std::vector<std::string> password_policy_errors(std::optional<std::string_view> password,
                                                const platform::Config& config) {
  const std::vector<char32_t> chars = code_points(password.value_or(""));
  bool upper = false, lower = false, digit = false, symbol = false;
  for (const char32_t c : chars) {
    const int ch = static_cast<int>(c);
    upper = upper || Poco::Unicode::isUpper(ch);
    lower = lower || Poco::Unicode::isLower(ch);
    digit = digit || Poco::Unicode::isDigit(ch);
    symbol = symbol || (c < 0x80 && SYMBOLS.find(static_cast<char>(c)) != std::string_view::npos);
  }
  std::vector<std::string> errors;
  const int64_t minimum = min_length(config);
  if (static_cast<int64_t>(chars.size()) < minimum) {
    errors.push_back("Password must be at least " + std::to_string(minimum) + " characters long.");
  }
  if (config.flag("PASSWORD_REQUIRE_UPPER", true) && !upper) {
    errors.push_back("Password must include an uppercase letter.");
  }
  if (config.flag("PASSWORD_REQUIRE_LOWER", true) && !lower) {
    errors.push_back("Password must include a lowercase letter.");
  }
  if (config.flag("PASSWORD_REQUIRE_NUMBER", true) && !digit) {
    errors.push_back("Password must include a number.");
  }
  if (config.flag("PASSWORD_REQUIRE_SYMBOL", false) && !symbol) {
    errors.push_back("Password must include a symbol.");
  }
  return errors;
}

}  // namespace tavrin::web
