/*
 * Runs one table of texts through parse_integer and compares each result with the expected number,
 * or with nullopt where the text must be turned down.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {
namespace {

TEST(ParseInteger, WholeNumbersWrittenInFullOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> number;
  };
  // Blanks around a number and a single sign are accepted, while blanks inside it, a second sign
  // or trailing characters are not.
  const std::vector<Case> cases = {
      {"42", 42},
      {" +7 ", 7},
      {"-12", -12},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // past the range, never wrapped
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"++5", std::nullopt},
      {"5x", std::nullopt},
      {"1.0", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  // The text is printed in quotes so that a failing blank or empty case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(parse_integer(c.text), c.number) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tavrin::platform
