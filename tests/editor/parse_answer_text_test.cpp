// The editor's answers that carry a whole parse are written straight to text; they stay byte for
// byte the answers the document form gave, and the document form (what tests and look-ups read)
// stays the same as the text.
#include <gtest/gtest.h>

#include "editor/editor_fixture.h"
#include "editor/editor_service.h"
#include "support/golden.h"
#include "support/pinned_parse_answers.h"

namespace tavrin::editor {
namespace {

using tavrin::testing::pinned_answers;
using tavrin::testing::pinned_messages;

TEST(EditorParseAnswerText, EveryPinnedAnswerIsUnchanged) {
  const tavrin::testing::PinnedDefinitions definitions;
  testing::EditorApp app;
  int checked = 0;
  for (const auto& pinned : pinned_answers()) {
    if (!pinned.path.starts_with("/api/editor/")) continue;
    const auto answer = tavrin::testing::send_pinned(app, pinned);
    ASSERT_EQ(answer.status, 200) << pinned.name << " " << answer.body.substr(0, 300);
    EXPECT_EQ(answer.header("content-type"), "application/json") << pinned.name;
    EXPECT_TRUE(tavrin::testing::matches_golden(tavrin::testing::golden_file(pinned), answer.body));
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(EditorParseAnswerText, TheDocumentAndTheTextAgree) {
  const EditorService editor;
  for (const auto& message : pinned_messages()) {
    for (const bool include_tree : {true, false}) {
      const EditorParseResult result =
          editor.parse_message(message.text, std::nullopt, include_tree);
      std::string text;
      platform::JsonTextWriter out(text);
      result.write_json(out);
      EXPECT_EQ(platform::to_json_text(result.to_json()), text) << message.name;
      EXPECT_EQ(result.to_json().contains("tree"), include_tree) << message.name;
    }
  }
}

}  // namespace
}  // namespace tavrin::editor
