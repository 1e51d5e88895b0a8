#include "platform/regex.h"

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

TEST(Regex, MatchesAnywhereUnlessAnchored) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"ADT\\^A0[1-4]", "MSH|...|ADT^A03|", true},
      {"^ADT", "MSH|ADT", false},
      {"(?i)doe", "PID|||DOE^JOHN", true},
      {"\\d{8}", "19991231", true},
      {"é", "Zoé", true},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(Regex(pattern).search(text), expected) << pattern;
  }
  EXPECT_TRUE(Regex("doe", {.ignore_case = true}).search("DOE"));
}

TEST(Regex, GroupsAndReplacement) {
  const auto groups = Regex("(\\w+)\\^(\\w+)(\\^(\\w+))?").match_groups("x DOE^JOHN y");
  ASSERT_TRUE(groups);
  EXPECT_EQ((*groups)[1], "DOE");
  EXPECT_EQ((*groups)[2], "JOHN");
  EXPECT_FALSE((*groups)[3].has_value());
  EXPECT_FALSE(Regex("Z").match_groups("abc"));
  EXPECT_EQ(Regex("(\\d+)").replace_all("a1b22c", "<$1>"), "a<1>b<22>c");
  EXPECT_EQ(Regex("x").replace_all(std::string(500, 'x'), "yy"), std::string(1000, 'y'));
}

TEST(Regex, HostilePatternsFailInsteadOfHanging) {
  const Regex catastrophic("(a+)+$");
  EXPECT_THROW(catastrophic.search(std::string(40, 'a') + "!"), RegexError);
  try {
    Regex broken("(unclosed");
    FAIL();
  } catch (const RegexError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("invalid regular expression: ", 0), 0u);
  }
  // Bytes that are not UTF-8 are matched, not refused.
  EXPECT_TRUE(Regex("b").search("a\xff" "b"));
}

}  // namespace
}  // namespace tavrin::platform
