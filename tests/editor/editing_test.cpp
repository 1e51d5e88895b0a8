/*
 * Checks message editing, message building and definition lookup by calling EditorService
 * directly, without HTTP. An edit takes the message text and returns a result whose model().raw is
 * the new text; tests split that at CR and compare single segments. The builder returns plain
 * text, which is taken apart the same way. The service is const and kMessage is never altered, so
 * the rows of a table do not depend on one another.
 */
#include <gtest/gtest.h>

#include "editor/editor_service.h"
#include "editor/errors.h"
#include "platform/text.h"

namespace tavrin::editor {
namespace {

// Splits into MSH at 0, PID at 1 and the two OBX at 2 and 3; the line numbers and segment counts
// below rest on this order. It has no CR at the end, so normalised text can be compared with it
// directly.
const std::string kMessage =
    "MSH|^~\\&|APP|FAC|RAPP|RFAC|20240101||ORU^R01|CID1|P|2.5.1\r"
    "PID|1||123^^^HOSP^MR||DOE^JOHN\r"
    "OBX|1|ST|GLU||5.5\r"
    "OBX|2|ST|NA||140";

std::vector<std::string> lines(const std::string& text) { return platform::split(text, '\r'); }

TEST(EditorEditing, UpdateFieldWritesAtTheNamedPlace) {
  const EditorService editor;
  struct Case {
    const char* path;
    const char* value;
    size_t line;
    const char* expected_line;
  };
  // PID-5.2.2 gives JOHN a second subcomponent, and PID-8 first fills in fields 6 and 7 as empty
  // ones, hence the three separators. OBX[2] picks the second OBX, while a path without an
  // occurrence takes the first. Blanks around a path are ignored, and a bare segment name replaces
  // the whole segment.
  const Case cases[] = {
      {"PID-5.1", "ROE", 1, "PID|1||123^^^HOSP^MR||ROE^JOHN"},
      {"PID-5.2.2", "Q", 1, "PID|1||123^^^HOSP^MR||DOE^JOHN&Q"},
      {"PID-3", "A1~B2", 1, "PID|1||A1~B2||DOE^JOHN"},
      {"PID-8", "F", 1, "PID|1||123^^^HOSP^MR||DOE^JOHN|||F"},
      {"OBX[2]-5", "141", 3, "OBX|2|ST|NA||141"},
      {" OBX-5 ", "6.1", 2, "OBX|1|ST|GLU||6.1"},
      {"PID", "PID|9", 1, "PID|9"},
  };
  for (const auto& c : cases) {
    const auto result = editor.update_field(kMessage, c.path, c.value);
    EXPECT_EQ(lines(result.model().raw).at(c.line), c.expected_line) << c.path;
  }
  // A path without a field and an empty value removes the segment.
  const auto removed = editor.update_field(kMessage, "PID", "");
  EXPECT_EQ(removed.model().segment_count(), 3u);
  EXPECT_EQ(removed.model().get_segment("PID"), nullptr);
  // A segment the message lacks changes nothing but the normalisation.
  EXPECT_EQ(editor.update_field(kMessage + "\n", "NK1-2", "X").model().raw, kMessage);
  // The repetition written above is read back as two repetitions.
  const auto repeated = editor.update_field(kMessage, "PID-3", "A1~B2");
  EXPECT_EQ(repeated.model().get_segment("PID")->get_field(3)->repetitions.size(), 2u);
}

TEST(EditorEditing, BadPathsWriteNothingAndSayWhy) {
  const EditorService editor;
  for (const char* path : {"PID[*]-5.1", "pid-5", "PID 5"}) {
    // When nothing is thrown, ADD_FAILURE records the path and the loop goes on. EXPECT_THROW
    // could not look at the message text.
    try {
      editor.update_field(kMessage, path, "X");
      ADD_FAILURE() << path;
    } catch (const EditorInvalidInput& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(std::string("Invalid HL7 path: ") + path));
    }
  }
  // Passes the strict check, refused by the codec's writer: still the caller's mistake.
  EXPECT_THROW(editor.update_field(kMessage, "PID-0", "X"), EditorInvalidInput);
  EXPECT_THROW(editor.update_field(kMessage, "PID-99999999", "X"), EditorInvalidInput);

  // One bad path in the middle of a list applies none of the updates.
  const std::vector<FieldUpdate> updates = {{"PID-5.1", "A"}, {"bad", "B"}, {"PID-8", "F"}};
  EXPECT_THROW(editor.update_fields(kMessage, updates), EditorInvalidInput);
  const std::vector<FieldUpdate> good = {{"PID-5.1", "A"}, {"", "ignored"}, {"PID-5.1", "B"}};
  // An empty path is skipped, not refused, and updates run in list order: PID-5.1 becomes A, then
  // B, so B stays.
  EXPECT_EQ(lines(editor.update_fields(kMessage, good).model().raw)[1],
            "PID|1||123^^^HOSP^MR||B^JOHN");
}

TEST(EditorEditing, SegmentsAreAppendedAndDeletedByExactName) {
  const EditorService editor;
  // LF separates the two new segments and the last LF adds no empty one, so there are 4 + 2 = 6
  // lines with NTE at index 4.
  auto added = editor.add_segment(kMessage, "NTE|1||note\nZZ1|x\n");
  EXPECT_EQ(lines(added.model().raw).size(), 6u);
  EXPECT_EQ(lines(added.model().raw)[4], "NTE|1||note");
  EXPECT_EQ(editor.add_segment("", "PID|1").model().raw, "PID|1");

  struct Case {
    const char* name;
    int64_t occurrence;
    size_t remaining;
    const char* second_obx;  // the OBX left at line 3, when any
  };
  // Occurrences count from 1 among segments of exactly that name. Deleting the first OBX leaves 3
  // lines, with the second moved up to index 2. Occurrences 5, 0 and -1 and the lower-case name
  // match nothing and leave all 4 lines, without an error.
  const Case cases[] = {
      {"OBX", 1, 3, "OBX|2|ST|NA||140"},
      {"OBX", 2, 3, nullptr},
      {"OBX", 5, 4, nullptr},
      {"OBX", 0, 4, nullptr},
      {"OBX", -1, 4, nullptr},
      {"obx", 1, 4, nullptr},
      {"MSH", 1, 3, nullptr},
  };
  for (const auto& c : cases) {
    const auto result = editor.delete_segment(kMessage, c.name, c.occurrence);
    const auto kept = lines(result.model().raw);
    EXPECT_EQ(kept.size(), c.remaining) << c.name << " " << c.occurrence;
    // Null means there is no line to compare; a std::string must not be compared with a null
    // pointer.
    if (c.second_obx) {
      EXPECT_EQ(kept.at(2), c.second_obx);
    }
  }
  // Blank lines and every line-end form are dropped and rejoined with CR.
  EXPECT_EQ(editor.delete_segment("MSH|^~\\&|A\r\n\r\n   \nPID|1\nOBX|1", "OBX").model().raw,
            "MSH|^~\\&|A\rPID|1");
}

TEST(EditorBuilding, BodiesFollowTypeAndEvent) {
  const EditorService editor;
  const auto segment_names = [](const std::string& text) {
    std::string names;
    for (const auto& line : lines(text)) names += line.substr(0, 3) + " ";
    return names;
  };
  const std::string admit = editor.build_message("", "");
  EXPECT_EQ(segment_names(admit), "MSH EVN PID NK1 PV1 DG1 ");
  const auto admit_lines = lines(admit);
  // MSH-1 is the separator itself, so after the split index n holds MSH-(n+1): msh[8] is MSH-9 and
  // msh[11] is MSH-12. The time and the control id are generated, so only their lengths are
  // checked.
  const auto msh = platform::split(admit_lines[0], '|');
  ASSERT_EQ(msh.size(), 12u);
  EXPECT_EQ(msh[1], "^~\\&");
  EXPECT_EQ(msh[2], "VARNELAPP");
  EXPECT_EQ(msh[3], "ZOVADIVUV");
  EXPECT_EQ(msh[6].size(), 14u);
  EXPECT_EQ(msh[8], "ADT^A01");
  EXPECT_EQ(msh[9].size(), 20u);
  EXPECT_EQ(msh[11], "2.5.1");
  EXPECT_EQ(admit_lines[1], "EVN|A01|" + msh[6] + "|||OPERATOR_ID^Admit_Patient");
  EXPECT_EQ(platform::split(admit_lines[4], '|').size(), 44u);  // PV1 with 43 fields
  EXPECT_EQ(admit.back(), 'A');                                 // DG1-5, no trailing CR

  const std::string order = editor.build_message("orm", "o01", "2.3");
  EXPECT_EQ(segment_names(order), "MSH PID NK1 PV1 ORC OBR NTE ");
  // Read back from the header because it is generated; ORC-2 and ORC-3 must both contain it.
  const std::string cid = platform::split(lines(order)[0], '|')[9];
  EXPECT_TRUE(lines(order)[4].starts_with("ORC|NW|PLACER_ORDER_" + cid + "|FILLER_ORDER_" + cid));

  const std::string result = editor.build_message("ORU", "R01");
  EXPECT_EQ(segment_names(result), "MSH PID NK1 PV1 ORC OBR OBX OBX OBX OBX NTE ");
  EXPECT_TRUE(lines(result)[4].starts_with("ORC|RE|"));
  EXPECT_TRUE(
      lines(result)[9].starts_with("OBX|4|ST|NOTE^Result Comment^L||Result Comment Text|||"
                                   "|||F|||"));

  const std::string other = editor.build_message("SIU", "S12");
  EXPECT_TRUE(lines(other)[1].starts_with("EVN|S12|"));
  EXPECT_TRUE(lines(other)[1].ends_with("|||OPERATOR_ID^SIU^S12"));

  // Overrides replace MSH-2 to MSH-12 by number; the body still follows the arguments and the
  // order numbers the generated control id.
  const OrderedJson fields = {
      {"3", "MINE"}, {"9", "ADT^A08"}, {"10", "FIXED"}, {"13", "no"}, {"1", "#"}};
  // Keys 13 and 1 are ignored: the header still has 12 parts, and it still splits at | although
  // key 1 asks for #.
  const std::string overridden = editor.build_message("ORM", "O01", "2.5.1", fields);
  const auto header = platform::split(lines(overridden)[0], '|');
  EXPECT_EQ(header.size(), 12u);
  EXPECT_EQ(header[2], "MINE");
  EXPECT_EQ(header[8], "ADT^A08");
  EXPECT_EQ(header[9], "FIXED");
  EXPECT_EQ(segment_names(overridden), "MSH PID NK1 PV1 ORC OBR NTE ");
  EXPECT_EQ(lines(overridden)[4].find("FIXED"), std::string::npos);

  EXPECT_EQ(segment_names(create_empty_message()), "MSH ");
}

// A type written without a trigger, or with an empty one, is the type alone in MSH-9.
TEST(EditorBuilding, ATypeWithoutATriggerIsTheTypeAlone) {
  const EditorService editor;
  const std::pair<const char*, const char*> cases[] = {
      {"ACK", ""}, {"ack^", ""}, {"ADT^A04", ""}, {"ADT^", "A08"}};
  // Matched to cases by index. A trigger written inside the type is kept when the argument is
  // empty, and ADT^ with A08 is joined by a single caret.
  const char* expected[] = {"ACK", "ACK", "ADT^A04", "ADT^A08"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string built = editor.build_message(cases[i].first, cases[i].second);
    EXPECT_EQ(platform::split(lines(built)[0], '|')[8], expected[i]) << cases[i].first;
  }
}

TEST(EditorDefinitions, LookupsAndSearch) {
  const EditorService editor;
  EXPECT_EQ(editor.get_field_info("PID", 3)["name"], "Patient Identifier List");
  // An unknown segment is answered with a placeholder, not an exception.
  EXPECT_EQ(editor.get_segment_info("ZZZ")["description"], "Unknown segment");
  EXPECT_TRUE(editor.search_definitions("   ").empty());
  const OrderedJson hits = editor.search_definitions("patient");
  EXPECT_FALSE(hits.empty());
  EXPECT_LE(hits.size(), 25u);
}

}  // namespace
}  // namespace tavrin::editor
