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
  EXPECT_TRUE(
      Regex("b").search("a\xff"
                        "b"));
}

// Loops over matches take bytes that are not UTF-8 as barriers: no match crosses one, its edges
// are word boundaries but not line starts or ends, and the bytes themselves are kept.
TEST(Regex, LoopsOverMatchesTreatInvalidBytesAsBarriers) {
  using Spans = std::vector<std::pair<size_t, size_t>>;
  const std::string text =
      "ab\xff"
      "ab\xc3(ab\xc3\xa9";  // a lone lead byte, then "é"
  EXPECT_EQ(Regex("ab").find_all(text), (Spans{{0, 2}, {3, 2}, {7, 2}}));
  EXPECT_EQ(Regex("b.a").find_all(text), Spans{});
  EXPECT_EQ(Regex("\\bab").find_all(text), (Spans{{0, 2}, {3, 2}, {7, 2}}));
  EXPECT_EQ(Regex("^ab").find_all(text), (Spans{{0, 2}}));
  EXPECT_EQ(Regex("b\xc3\xa9$").find_all(text), (Spans{{8, 3}}));
  EXPECT_EQ(Regex("a(b)").replace_all(text, "[$1]"), "[b]\xff[b]\xc3([b]\xc3\xa9");
  EXPECT_EQ(Regex("x*").find_all("\xe2\x82\xac"), (Spans{{0, 0}, {3, 0}}));
  EXPECT_EQ(Regex("^").find_all(""), (Spans{{0, 0}}));
  // Many matches over a long subject (this loop was quadratic in the subject's length).
  std::string long_text;
  for (int i = 0; i < 50'000; ++i) long_text += "name \xc3\xa9 ";
  EXPECT_EQ(Regex("name").find_all(long_text).size(), 50'000u);
  long_text += '\xff';
  EXPECT_EQ(Regex("name").replace_all(long_text, "N").size(), long_text.size() - 150'000);
}

}  // namespace
}  // namespace tavrin::platform
