#include "editor/message_model.h"

#include <gtest/gtest.h>

#include "editor/editor_service.h"
#include "editor/errors.h"
#include "hl7/codec/validation.h"

namespace tavrin::editor {
namespace {

TEST(EditorStrictPath, AcceptsOnlyTheDocumentedForms) {
  struct Case {
    const char* path;
    bool ok;
    const char* segment = "";
    int64_t index = 1;
    std::optional<int64_t> field{};
    std::optional<int64_t> component{};
    std::optional<int64_t> subcomponent{};
  };
  const Case cases[] = {
      {"PID", true, "PID"},
      {"  PID-5.1  ", true, "PID", 1, 5, 1},
      {"PID-5.1.2", true, "PID", 1, 5, 1, 2},
      {"OBX[2]-5", true, "OBX", 2, 5},
      {"PID[0]-5", true, "PID", 0, 5},
      {"ZE1[3]", true, "ZE1", 3},
      {"MSH-0", true, "MSH", 1, 0},
      {"PID[*]-5.1", false},
      {"pid-5", false},
      {"PID -5", false},
      {"PID-5 .1", false},
      {"PID-5.1.2.3", false},
      {"PID-", false},
      {"PID-5.", false},
      {"PID[]-5", false},
      {"PID[-1]-5", false},
      {"PI", false},
      {"PIDX-5", false},
      {"PID-+5", false},
      {"PID-５", false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (!c.ok) {
      try {
        parse_field_path(c.path);
        ADD_FAILURE() << "accepted " << c.path;
      } catch (const EditorInvalidInput& error) {
        EXPECT_EQ(std::string(error.what()),
                  std::string("Invalid HL7 path: ") + c.path +
                      ". Expected format: SEG, SEG-Field, SEG-Field.Component, or "
                      "SEG[occ]-Field.Component");
      }
      continue;
    }
    const EditorFieldPath path = parse_field_path(c.path);
    EXPECT_EQ(path.segment, c.segment) << c.path;
    EXPECT_EQ(path.index, c.index) << c.path;
    EXPECT_EQ(path.field, c.field) << c.path;
    EXPECT_EQ(path.component, c.component) << c.path;
    EXPECT_EQ(path.subcomponent, c.subcomponent) << c.path;
  }
}

TEST(EditorFieldTree, SplitsEveryLevelAndLeavesEscapesAlone) {
  const MessageDelimiters d;
  EXPECT_TRUE(parse_field_tree("", d).empty());
  const auto tree = parse_field_tree("A&B^C\\S\\D~^", d);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].raw, "A&B^C\\S\\D");
  ASSERT_EQ(tree[0].components.size(), 2u);
  EXPECT_EQ(tree[0].components[0].subcomponents, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(tree[0].components[1].raw, "C\\S\\D");
  EXPECT_EQ(tree[1].components.size(), 2u);
  EXPECT_EQ(tree[1].components[0].subcomponents, std::vector<std::string>{""});
}

TEST(EditorMessageModel, BuiltFromTheParse) {
  const EditorService editor;
  const std::string text =
      "MSH|^~\\&|APP|FAC|||20240101||ADT^A01|CID1|P|2.5.1\n"
      "PID|1||123^^^HOSP||DOE^JOHN|||||||||||||||||||||||||||||||||||||||||||||X\n";
  const EditorParseResult result = editor.parse_message(text);
  const MessageModel& model = result.model();
  EXPECT_EQ(model.raw,
            "MSH|^~\\&|APP|FAC|||20240101||ADT^A01|CID1|P|2.5.1\rPID|1||123^^^HOSP||"
            "DOE^JOHN|||||||||||||||||||||||||||||||||||||||||||||X");
  EXPECT_EQ(model.version, "2.5.1");
  ASSERT_EQ(model.segment_count(), 2u);

  const MessageSegment& msh = model.segments[0];
  EXPECT_EQ(msh.get_field_value(1), "|");
  // MSH-2 is split like any other field: two repetitions, "^" and "\&".
  const MessageField* encoding = msh.get_field(2);
  ASSERT_NE(encoding, nullptr);
  ASSERT_EQ(encoding->repetitions.size(), 2u);
  EXPECT_EQ(encoding->repetitions[0].raw, "^");
  EXPECT_EQ(encoding->repetitions[1].raw, "\\&");
  EXPECT_EQ(msh.get_field_value(10), "CID1");

  const MessageSegment& pid = model.segments[1];
  EXPECT_EQ(pid.index, 2);
  EXPECT_TRUE(pid.get_field(2)->repetitions.empty());
  EXPECT_EQ(pid.get_field(5)->get_component(2)->raw, "JOHN");
  EXPECT_EQ(pid.get_field(3)->get_subcomponent(4, 1), "HOSP");
  EXPECT_FALSE(pid.get_field(3)->get_component(9));
  EXPECT_EQ(pid.get_field(5)->datatype(), "XPN");
  // A field the catalog does not define has no datatype, no length and is not required.
  const MessageField* beyond = pid.get_field(static_cast<int64_t>(pid.field_count()));
  ASSERT_NE(beyond, nullptr);
  EXPECT_EQ(beyond->value, "X");
  EXPECT_FALSE(beyond->datatype());
  EXPECT_FALSE(beyond->max_length());
  EXPECT_FALSE(beyond->is_required());
  EXPECT_TRUE(beyond->definition_json().empty());

  EXPECT_EQ(model.get_segment("PID")->index, 2);
  EXPECT_EQ(model.get_segment("PID", 2), nullptr);
  EXPECT_EQ(model.get_segments("MSH").size(), 1u);
  const OrderedJson summary = model.to_summary();
  EXPECT_EQ(summary["hl7_version"], "2.5.1");
  EXPECT_EQ(summary["segment_count"], 2);
  EXPECT_EQ(summary["control_id"], "CID1");
}

}  // namespace
}  // namespace tavrin::editor
