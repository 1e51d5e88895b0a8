// The parse answer is written straight to text; it stays byte for byte the answer the document
// form gave, and the document form (what the indented text and look-ups use) stays the same.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "hl7/codec/parser.h"
#include "hl7/codec/validation.h"
#include "hl7/routes/hl7_app.h"
#include "support/golden.h"
#include "support/pinned_parse_answers.h"

namespace tavrin::hl7::testing {
namespace {

using tavrin::testing::pinned_answers;
using tavrin::testing::pinned_messages;

TEST(ParseAnswerText, EveryPinnedAnswerIsUnchanged) {
  const tavrin::testing::PinnedDefinitions definitions;
  Hl7App app;
  int checked = 0;
  for (const auto& pinned : pinned_answers()) {
    if (pinned.path != "/api/parse") continue;
    const auto answer = tavrin::testing::send_pinned(app, pinned);
    ASSERT_EQ(answer.status, 200) << pinned.name << " " << answer.body.substr(0, 300);
    EXPECT_EQ(answer.header("content-type"), "application/json") << pinned.name;
    EXPECT_TRUE(tavrin::testing::matches_golden(tavrin::testing::golden_file(pinned), answer.body));
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(ParseAnswerText, TheDocumentAndTheTextAgree) {
  for (const auto& message : pinned_messages()) {
    const ParsedMessage parsed = parse_and_validate(message.text);
    std::string text;
    platform::JsonTextWriter out(text);
    parsed.write_json(out);
    EXPECT_EQ(platform::to_json_text(parsed.to_json()), text) << message.name;

    std::string lookup;
    platform::JsonTextWriter lookup_out(lookup);
    write_path_lookup(parsed, lookup_out);
    EXPECT_EQ(platform::to_json_text(path_lookup_to_json(parsed)), lookup) << message.name;
  }
}

// The lookup of a message whose segment names are all distinct is written as the nodes are read
// from the message; the shapes below are the ones where that writer must still say exactly what
// the node records say.
TEST(ParseAnswerText, TheLookupTextAndDocumentAgreeOnEveryShapeOfValue) {
  const std::string msh = "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5.1\r";
  // Places of one, two and three digits: 105 fields, 12 repetitions of 11 components.
  std::string places = "ZNN";
  for (int f = 0; f < 105; ++f) places += "|v";
  places += "|";
  for (int r = 0; r < 12; ++r)
    places += (r ? "~" : "") + std::string(10, '^') + "&" + std::string(130, 'w');
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string_view> version;
  } cases[] = {
      {"empty fields", msh + "PID|1||||||", std::nullopt},
      {"repetitions, first empty, components and subcomponents",
       msh + "PID|1||~1^^^M&X&Y^MR~2^^^S~~3||A^B&C^D^E^F^G^H^I^J^K^L^M^N^O", std::nullopt},
      {"escapes, quotes and bytes outside ASCII",
       msh + "PID|1||\\T\\\"q\"|x\xc3\x28y|\xe2\x82\xac^\x01&\\F\\", std::nullopt},
      {"Z segment and unknown fields", msh + "ZZZ|a^b~c&d|||\rPV1|1|I|~~~|^^^^|&&&", "2.3"},
      {"unknown version", "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|9.9\rEVN||x~y", std::nullopt},
      {"other delimiters", "MSH#^~\\&#A#B\rPID#1##a^b~c#d&e", "2.5.1"},
      {"only MSH", "MSH|^~\\&", std::nullopt},
      {"findings on paths", msh + "PID|1||||||||||||||||||||||||||||||||||||x", "2.5.1"},
      {"segment names that need escapes", msh + "Z\"1|a^b\rZ\\2|c~d\r\xc3\xa9Z|e&f", std::nullopt},
      {"places of one, two and three digits", msh + places, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const ParsedMessage& parsed :
         {parse_message(c.text, c.version), parse_and_validate(c.text, c.version)}) {
      std::string text;
      {
        platform::JsonTextWriter out(text);
        write_path_lookup(parsed, out);
      }
      EXPECT_EQ(platform::to_json_text(path_lookup_to_json(parsed)), text) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrin::hl7::testing
