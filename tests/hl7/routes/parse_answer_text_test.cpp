// The parse answer is written straight to text; it stays byte for byte the answer the document
// form gave, and the document form (what the indented text and look-ups use) stays the same.
#include <gtest/gtest.h>

#include "hl7/codec/parser.h"
#include "hl7/codec/validation.h"
#include "hl7/routes/hl7_app.h"
#include "support/pinned_parse_answers.h"

namespace tavrin::hl7::testing {
namespace {

using tavrin::testing::pinned_answers;
using tavrin::testing::pinned_messages;
using tavrin::testing::sha256_hex;

TEST(ParseAnswerText, EveryPinnedAnswerIsUnchanged) {
  Hl7App app;
  int checked = 0;
  for (const auto& pinned : pinned_answers()) {
    if (pinned.path != "/api/parse") continue;
    const auto answer = tavrin::testing::send_pinned(app, pinned);
    ASSERT_EQ(answer.status, 200) << pinned.name << " " << answer.body.substr(0, 300);
    EXPECT_EQ(answer.header("content-type"), "application/json") << pinned.name;
    EXPECT_EQ(answer.body.size(), pinned.size) << pinned.name;
    EXPECT_EQ(sha256_hex(answer.body), pinned.sha256) << pinned.name;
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

}  // namespace
}  // namespace tavrin::hl7::testing
