/*
 * Parses short HL7 v2 texts and checks what can be read back: lines, fields, repetitions,
 * components, columns, versions, parent links, path nodes and JSON. A test usually calls
 * parse_message first and then walks from message to segment to field, where repetitions(),
 * components() and subcomponents() cut a value one level further each time. Many results are
 * compared as string views, so the message is kept in a local while its pieces are read. Two
 * positions run side by side: segment(i) counts from zero, while field numbers, at() and a
 * segment's index() count from one.
 */
#include "hl7/codec/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavrin::hl7 {
namespace {

// MSH stops at MSH-4 here, so there is no version or message type to read and the summary has to
// use its fallbacks.
const std::string kTwoLines = "MSH|^~\\&|APP|FAC\rPID|1||123^^^MR||DOE^JOHN";

// Builds owned strings in message order, so one comparison checks the number, the order and the
// spelling of the segments.
std::vector<std::string> names_of(const ParsedMessage& m) {
  std::vector<std::string> names;
  for (const ParsedSegment& s : m.segments()) names.emplace_back(s.name());
  return names;
}

TEST(Parser, ReadsFieldsTreesColumnsAndSummaryOfASmallMessage) {
  ParsedMessage m = parse_message(kTwoLines);
  ASSERT_EQ(m.segment_count(), 2u);
  ParsedSegment msh = m.segment(0);
  EXPECT_EQ(msh.field_value(1), "|");
  EXPECT_EQ(msh.field_value(2), "^~\\&");
  EXPECT_EQ(msh.field_value(3), "APP");
  // Columns count from zero within the line and both ends are inclusive. MSH-1 is the separator at
  // column 3, MSH-2 fills 4 to 7, the next separator sits at 8, and APP therefore fills 9 to 11.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (size_t p = 1; p <= 4; ++p) {
    ColumnRange r = msh.field(p)->column_range();
    ranges.emplace_back(r.start, r.end);
  }
  EXPECT_EQ(ranges, (std::vector<std::pair<int64_t, int64_t>>{{3, 3}, {4, 7}, {9, 11}, {13, 15}}));

  ParsedSegment pid = m.segment(1);
  // index() is the line number counted from one, so segment(1) reports 2.
  EXPECT_EQ(pid.index(), 2u);
  EXPECT_EQ(pid.field_value(1), "1");
  ParsedField pid3 = *pid.field(3);
  EXPECT_EQ(pid3.value(), "123^^^MR");
  ASSERT_EQ(pid3.repetition_count(), 1u);
  // Adjacent component characters keep their empty pieces: 123^^^MR gives four components, and MR
  // stays in fourth place.
  Pieces comps = pid3.components(pid3.repetitions().first());
  EXPECT_EQ(std::vector<std::string_view>(comps.begin(), comps.end()),
            (std::vector<std::string_view>{"123", "", "", "MR"}));
  EXPECT_EQ(pid.field_value(5), "DOE^JOHN");
  // An empty field: no repetitions, end one before start.
  ParsedField pid2 = *pid.field(2);
  EXPECT_EQ(pid2.repetition_count(), 0u);
  Pieces no_repetitions = pid2.repetitions();
  EXPECT_TRUE(no_repetitions.begin() == no_repetitions.end());
  EXPECT_EQ(pid2.column_range().end, pid2.column_range().start - 1);
  // An empty field is written with an empty array, not with one empty repetition.
  EXPECT_EQ(pid.field(2)->to_json("PID", m.version)["repetitions"], OrderedJson::array());

  // The patient id is the first component of PID-3, so ^^^MR is left out.
  EXPECT_EQ(m.summary.patient_id, "123");
  EXPECT_EQ(m.summary.patient_name, "DOE, JOHN");
  EXPECT_EQ(m.summary.sending_app, "APP");
  EXPECT_EQ(m.summary.sending_facility, "FAC");
  EXPECT_EQ(m.summary.segment_count, 2);
  // No MSH-12: the version falls back to the catalog's.
  EXPECT_EQ(m.summary.hl7_version, "2.5.1");
  EXPECT_EQ(m.summary.detected_version, "2.5.1");
  // The message keeps an empty detected_version when MSH-12 is absent, while the summary's field
  // of the same name reports the version in use. Only the message tells a caller that nothing was
  // detected.
  EXPECT_EQ(m.detected_version, "");
  EXPECT_FALSE(m.requested_version.has_value());
}

TEST(Parser, LineEndingsNormaliseToTheSameSegments) {
  const std::vector<std::string> inputs = {
      "MSH|^~\\&|A\nPID|1\nPV1|1",
      "MSH|^~\\&|A\rPID|1\rPV1|1",
      "MSH|^~\\&|A\r\nPID|1\r\nPV1|1",
      "\r\n\nMSH|^~\\&|A\rPID|1\n\nPV1|1\r\n\r\n",
      "MSH|^~\\&|A\r   \rPID|1\r \t \rPV1|1",
      "MSH|^~\\&|A\n\r\nPID|1\r\rPV1|1\n",
  };
  // Lines that are empty or hold only spaces and tabs make no segment, wherever they stand, so six
  // different texts give the same three names.
  for (const std::string& input : inputs) {
    ParsedMessage m = parse_message(input);
    EXPECT_EQ(names_of(m), (std::vector<std::string>{"MSH", "PID", "PV1"})) << input;
  }
  // CR LF counts as one break and a following LF as a second, so two breaks remain between MSH|1
  // and PID. Breaks at either end are cut.
  EXPECT_EQ(normalize_hl7_text("\n\r\nMSH|1\r\n\nPID\n\r"), "MSH|1\r\rPID");
  EXPECT_EQ(normalize_hl7_text("MSH\r  \rPID"), "MSH\r  \rPID");  // a blank line stays
  EXPECT_EQ(normalize_hl7_text(" \nMSH \n"), " \rMSH ");          // only line breaks are cut
  // Normalising keeps blank lines and splitting drops them, so the two functions are checked
  // apart.
  EXPECT_EQ(_split_lines("MSH\r  \rPID\n\nEVN"), (std::vector<std::string>{"MSH", "PID", "EVN"}));
  EXPECT_TRUE(_split_lines("\r\n \r\n").empty());
  // The normalised text is what the message keeps; line 2 of the kept lines is PID.
  ParsedMessage crlf = parse_message("MSH|^~\\&\r\n\r\nPID|1\r\n");
  EXPECT_EQ(crlf.raw(), "MSH|^~\\&\r\rPID|1");
  EXPECT_EQ(crlf.segment(1).index(), 2u);
}

// Values of every length around the widths the text is read in, with delimiters at their edges:
// each is cut, placed and counted as a short one is, whatever the line breaks.
TEST(Parser, LongValuesAreCutPlacedAndCountedLikeShortOnes) {
  struct Case {
    size_t lead;                // bytes of the field before it, to shift where it starts
    size_t length;              // filler bytes
    std::vector<size_t> marks;  // where a repetition (even) or component (odd) character goes
  };
  // In {0, 127, {126, 63, 64}} the marks are numbered 0, 1 and 2, so bytes 126 and 64 become
  // repetition characters and byte 63 a component character. That field must count two repetition
  // marks and one component mark.
  const std::vector<Case> cases = {
      {0, 0, {}},       {1, 31, {0, 30}},         {2, 32, {31}},
      {3, 33, {32, 1}}, {0, 127, {126, 63, 64}},  {5, 128, {0, 127, 96, 95}},
      {7, 129, {128}},  {0, 300, {33, 140, 299}}, {11, 5000, {4999, 2500, 4095, 4096}},
      {4, 6000, {}},
  };
  for (const Case& c : cases) {
    std::string value(c.length, 'Q');
    for (size_t k = 0; k < c.marks.size(); ++k) {
      // The bounds check keeps a mark from being written past the end of a short filler.
      if (c.marks[k] < value.size()) value[c.marks[k]] = k % 2 == 0 ? '~' : '^';
    }
    const std::string lead(c.lead, 'L');
    const std::string head = "MSH|^~\\&|A\rOBX|" + lead + "|";
    for (const char* line_break : {"\r", "\n", "\r\n"}) {
      std::string text = head + value + "|Z^Y" + line_break + "PV1|" + value + line_break + "EVN|1";
      // The head has a carriage return written into it. The line-feed run turns it into a line
      // feed so that the text uses one kind of break throughout, while the CR LF run keeps it and
      // so mixes two kinds.
      for (char& ch : text) {
        if (ch == '\r' && std::string_view(line_break) == "\n") ch = '\n';
      }
      ParsedMessage m = parse_message(text);
      ASSERT_EQ(names_of(m), (std::vector<std::string>{"MSH", "OBX", "PV1", "EVN"})) << c.length;
      ParsedSegment obx = m.segment(1);
      // The filler holds no field character, so the count stays at three: the lead, the value and
      // Z^Y. An empty lead still counts as a field.
      ASSERT_EQ(obx.field_count(), 3u);
      EXPECT_EQ(obx.field_value(1), lead);
      EXPECT_EQ(obx.field_value(2), value);
      EXPECT_EQ(obx.field_value(3), "Z^Y");
      const ColumnRange range = obx.field(2)->column_range();
      // OBX and its separator take columns 0 to 3, the lead starts at 4 and one more separator
      // follows it. With a lead of 2 bytes the value starts at column 7, and with 32 bytes it ends
      // at column 38.
      EXPECT_EQ(range.start, static_cast<int64_t>(5 + c.lead));
      EXPECT_EQ(range.end, range.start + static_cast<int64_t>(value.size()) - 1);
      // field_marks counts delimiter characters, not pieces: Z^Y has one component mark but two
      // components.
      const FieldMarks marks = obx.field_marks(2);
      EXPECT_EQ(marks.repetitions, std::count(value.begin(), value.end(), '~')) << c.length;
      EXPECT_EQ(marks.components, std::count(value.begin(), value.end(), '^')) << c.length;
      EXPECT_EQ(obx.field_marks(3).components, 1u);
      // The same value stands again in PV1-1 at another offset in the text, so its result must not
      // depend on where it starts.
      EXPECT_EQ(m.segment(2).field_value(1), value);
      EXPECT_EQ(m.segment(3).field_value(1), "1");
    }
  }
  // MSH-1 is the field character itself; MSH-2 counts as written.
  ParsedMessage msh = parse_message("MSH|^~\\&|A");
  EXPECT_EQ(msh.segment(0).field_marks(1).repetitions, 0u);
  // The count here is of characters in MSH-2, one ~ and one ^, even though the field is otherwise
  // treated as a single undivided value.
  EXPECT_EQ(msh.segment(0).field_marks(2).repetitions, 1u);
  EXPECT_EQ(msh.segment(0).field_marks(2).components, 1u);
  // A field beyond the end of the segment has zero marks and is not an error.
  EXPECT_EQ(msh.segment(0).field_marks(9).components, 0u);
}

// The bytes past the last whole block of a text are cut and counted like any others, whatever
// their number, for a text read in place and for one moved in.
TEST(Parser, TheLastBytesOfATextAreCutAndCountedLikeAnyOthers) {
  // The text is 25 bytes plus the filler, so its length runs through 71 consecutive values, 25 to
  // 95. For a block of up to 71 bytes, each possible remainder occurs at least once.
  for (size_t filler = 0; filler <= 70; ++filler) {
    const std::string last = "ZZZ|" + std::string(filler, 'Q') + "|a~b^c|^|~";
    const std::string text = "MSH|^~\\&|A\r" + last;
    for (const bool moved : {false, true}) {
      // The temporary string takes the path that moves the text in, and the const string takes the
      // path that reads it in place. The assertions below are shared, so both paths must agree.
      ParsedMessage m = moved ? parse_message(std::string(text)) : parse_message(text);
      ASSERT_EQ(m.segment_count(), 2u) << filler;
      ParsedSegment z = m.segment(1);
      EXPECT_EQ(z.raw(), last);
      ASSERT_EQ(z.field_count(), 4u) << filler;
      EXPECT_EQ(z.field_value(1), std::string(filler, 'Q'));
      EXPECT_EQ(z.field_value(2), "a~b^c");
      EXPECT_EQ(z.field_marks(2).repetitions, 1u) << filler;
      EXPECT_EQ(z.field_marks(2).components, 1u) << filler;
      EXPECT_EQ(z.field_marks(3).components, 1u) << filler;
      // This mark is the very last byte of the text, so it is lost if the tail is cut short by
      // even one byte.
      EXPECT_EQ(z.field_marks(4).repetitions, 1u) << filler;
      // The text already uses carriage returns and has no break at either end, so normalising must
      // leave it unchanged.
      EXPECT_EQ(m.raw(), text);
    }
  }
}

TEST(Parser, DelimitersComeFromTheFirstKeptLineOnly) {
  struct Case {
    std::string text;
    HL7Delimiters expected;
  };
  // The expected characters are in the order field, component, repetition, escape, subcomponent.
  // Empty braces mean the defaults, and a short MSH-2 takes its missing characters from them:
  // MSH#^~# gives the escape and subcomponent characters their default values.
  const std::vector<Case> cases = {
      {"MSH|^~", {}},                               // fewer than eight characters
      {"MSH#^~#ABCD", {'#', '^', '~', '\\', '&'}},  // MSH-2 of two characters
      {"MSH#$~\\&#A", {'#', '$', '~', '\\', '&'}},
      {"MSH|^#\\&|A", {'|', '^', '#', '\\', '&'}},
      {"MSH|abcdef|X", {'|', 'a', 'b', 'c', 'd'}},  // five characters: the first four count
      {"PID|^~\\&|AAAA", {}},                       // not MSH
      {"\n\nMSH*!@%$*X\rMSH|^~\\&|Y", {'*', '!', '@', '%', '$'}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_delimiters(c.text), c.expected) << c.text;
    // Detection on its own and detection inside a full parse must give the same answer.
    EXPECT_EQ(parse_message(c.text).delimiters, c.expected) << c.text;
  }
  HL7Delimiters d = HL7Delimiters::from_json(HL7Delimiters{'#', '$', '~', '\\', '&'}.to_json());
  EXPECT_EQ(d, (HL7Delimiters{'#', '$', '~', '\\', '&'}));
  // The encoding characters come out in the order MSH-2 writes them, without the field character.
  EXPECT_EQ(d.encoding_characters(), "$~\\&");
}

TEST(Parser, CustomDelimitersSplitTheTreeAndTheMessageType) {
  ParsedMessage m =
      parse_message("MSH#$~\\&#APP#FAC#####ADT$A08$ADT_A01#C1#P#2.4\rPID#1##7$$$MR~8#");
  // The summary joins the first two components of MSH-9 with ^ whatever the message's own
  // component character is, and drops the third, so ADT$A08$ADT_A01 reads ADT^A08.
  EXPECT_EQ(m.summary.message_type, "ADT^A08");
  EXPECT_EQ(m.summary.trigger_event, "A08");
  EXPECT_EQ(m.summary.control_id, "C1");
  EXPECT_EQ(m.summary.patient_id, "7");
  ParsedField pid3 = *m.segment(1).field(3);
  EXPECT_EQ(pid3.repetition_count(), 2u);
  EXPECT_EQ(pid3.components(pid3.repetitions().first()).size(), 4u);
  EXPECT_EQ(m.segment(1).field_count(), 4u);  // the trailing field character leaves an empty field
  // A message type without a component keeps MSH-9 as written and has no trigger event.
  ParsedMessage ack = parse_message("MSH|^~\\&|||||||ACK|1");
  EXPECT_EQ(ack.summary.message_type, "ACK");
  EXPECT_EQ(ack.summary.trigger_event, "");
}

TEST(Parser, SegmentNamesAreTheFirstThreeCharactersUntrimmed) {
  ParsedMessage m = parse_message("MSH|^~\\&|A\rAB\rPID\rZZ|A\r PID|1\rpid|1|2");
  // A line shorter than three characters has an empty name. In ZZ|A the third character is the
  // separator itself, so it becomes part of the name and still starts field 1.
  EXPECT_EQ(names_of(m), (std::vector<std::string>{"MSH", "", "PID", "ZZ|", " PI", "pid"}));
  EXPECT_EQ(m.segment(1).field_count(), 0u);
  EXPECT_EQ(m.segment(2).field_count(), 0u);  // no field character: no fields
  EXPECT_EQ(m.segment(3).field_value(1), "A");
  EXPECT_EQ(m.segment(5).field_value(2), "2");
  // A lower-case pid is not the patient segment.
  EXPECT_EQ(m.summary.patient_id, "");
  // definition() is null for a segment name the catalog lacks, so callers must check it before
  // use.
  EXPECT_EQ(m.segment(5).definition(), nullptr);
}

TEST(Parser, MshFieldsRepeatLikeAnyOtherButItsDelimiterFieldsAreSingleValues) {
  ParsedMessage m = parse_message("MSH|^~\\&|APP1~APP2|FAC^X&Y");
  ParsedSegment msh = m.segment(0);
  ParsedField msh1 = *msh.field(1);
  ParsedField msh2 = *msh.field(2);
  // MSH-1 and MSH-2 consist of delimiter characters. Splitting them by the usual rules would break
  // ^~\& into pieces, so they stay whole at each level.
  EXPECT_TRUE(msh1.single_value());
  EXPECT_EQ(msh2.repetition_count(), 1u);
  EXPECT_EQ(msh2.components(msh2.repetitions().first()).first(), "^~\\&");
  ParsedField msh3 = *msh.field(3);
  EXPECT_EQ(msh3.repetition_count(), 2u);
  EXPECT_EQ(m.summary.sending_app, "APP1~APP2");  // as written
  ParsedField msh4 = *msh.field(4);
  // The whole value can be passed as the repetition because MSH-4 has only one. at(2) is the
  // second component, X&Y, which then splits into two subcomponents.
  Pieces subs = msh4.subcomponents(*msh4.components(msh4.value()).at(2));
  EXPECT_EQ(std::vector<std::string_view>(subs.begin(), subs.end()),
            (std::vector<std::string_view>{"X", "Y"}));
  auto node = find_path_node(m, "MSH-2");
  ASSERT_TRUE(node);
  // A filled field normally appears under its path as its first repetition; MSH-2 keeps the kind
  // "field" because it is not divided.
  EXPECT_EQ(node->kind, "field");
  EXPECT_EQ(node->value, "^~\\&");
  EXPECT_EQ(find_path_node(m, "MSH-3[2]")->value, "APP2");
}

TEST(Parser, EscapeSequencesStayRawAndNeverSplitOrHideDelimiters) {
  // Escapes in a field, a component, a subcomponent, a repetition, MSH itself, a truncated
  // escape at the end of a line and a lone escape character before a delimiter.
  ParsedMessage m = parse_message(
      "MSH|^~\\&|AP\\F\\P|F\\S\\AC\r"
      "PID|1||ID\\T\\1^X\\R\\Y&S\\E\\Z~R\\.br\\2||A\\|B^C\\\r"
      "NTE|1||trailing \\X0");
  ParsedSegment msh = m.segment(0);
  EXPECT_EQ(msh.field_value(3), "AP\\F\\P");
  EXPECT_EQ(m.summary.sending_facility, "F\\S\\AC");
  ParsedSegment pid = m.segment(1);
  ParsedField pid3 = *pid.field(3);
  EXPECT_EQ(pid3.repetition_count(), 2u);
  std::string_view rep1 = pid3.repetitions().first();
  EXPECT_EQ(rep1, "ID\\T\\1^X\\R\\Y&S\\E\\Z");
  Pieces comps = pid3.components(rep1);
  EXPECT_EQ(*comps.at(1), "ID\\T\\1");
  Pieces subs = pid3.subcomponents(*comps.at(2));
  EXPECT_EQ(std::vector<std::string_view>(subs.begin(), subs.end()),
            (std::vector<std::string_view>{"X\\R\\Y", "S\\E\\Z"}));
  EXPECT_EQ(*pid3.repetitions().at(2), "R\\.br\\2");
  // The escape character does not protect a field character.
  EXPECT_EQ(pid.field_value(5), "A\\");
  EXPECT_EQ(pid.field_value(6), "B^C\\");
  EXPECT_EQ(m.segment(2).field_value(3), "trailing \\X0");
  // The summary does not decode escapes either; a caller that displays the id has to do so.
  EXPECT_EQ(m.summary.patient_id, "ID\\T\\1");
}

TEST(Parser, VersionResolution) {
  struct Case {
    std::string text;
    std::optional<std::string> requested;
    std::string version;
    std::string detected;
    std::string hl7_version;
  };
  const std::string head = "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|";
  // The last three values of a case are the version used, the version detected from MSH-12, and
  // MSH-12 as the summary shows it. With 9.9, which the catalog lacks, the first two fall back to
  // 2.5.1 while the summary keeps 9.9. An unknown request also falls back to 2.5.1, not to the
  // message's own 2.3.
  const std::vector<Case> cases = {
      {head + "2.3", std::nullopt, "2.3", "2.3", "2.3"},
      {head + "9.9", std::nullopt, "2.5.1", "2.5.1", "9.9"},
      {head + " 2.4 ", std::nullopt, "2.4", "2.4", " 2.4 "},
      // MSH-12 is a version identifier: the version, then an internationalisation.
      {head + "2.5^FRA^2.11", std::nullopt, "2.5", "2.5", "2.5^FRA^2.11"},
      {head + "2.3^DEU", std::nullopt, "2.3", "2.3", "2.3^DEU"},
      {head + "2.3", std::string("2.5.1"), "2.5.1", "2.3", "2.3"},
      {head + "2.3", std::string(" 2.6 "), "2.6", "2.3", "2.3"},
      {head + "2.3", std::string("no such"), "2.5.1", "2.3", "2.3"},
      {head + "2.3", std::string(""), "2.3", "2.3", "2.3"},  // empty: no request
      {head, std::nullopt, "2.5.1", "", "2.5.1"},
      {"PID|1\rMSH|^~\\&|||||||||2.3", std::nullopt, "2.5.1", "", "2.5.1"},
  };
  for (const Case& c : cases) {
    ParsedMessage m =
        c.requested ? parse_message(c.text, std::string_view(*c.requested)) : parse_message(c.text);
    EXPECT_EQ(m.version, c.version) << c.text;
    EXPECT_EQ(m.catalog->version, c.version) << c.text;
    EXPECT_EQ(m.detected_version, c.detected) << c.text;
    EXPECT_EQ(m.summary.hl7_version, c.hl7_version) << c.text;
    EXPECT_EQ(m.summary.catalog_version, c.version) << c.text;
  }
  ParsedMessage requested = parse_message(head + "2.3", std::string_view(" 2.6 "));
  // The stored request is trimmed, so it can be compared directly with a catalog version.
  EXPECT_EQ(requested.requested_version, std::optional<std::string>("2.6"));
  // Definitions follow the catalog: PID-5 is 48 long in 2.3 and 250 in 2.5.1.
  EXPECT_EQ(parse_message(head + "2.3\rPID|1||||X").segment(1).field(5)->definition()->maxlen, 48);
  EXPECT_EQ(parse_message(head + "2.5.1\rPID|1||||X").segment(1).field(5)->definition()->maxlen,
            250);
}

TEST(Parser, ParentLinksArePositional) {
  ParsedMessage m = parse_message(
      "MSH|^~\\&\rPID|1\rPV1|1\rORC|NW\rOBR|1\rOBX|1\rNTE|1\rOBX|2\rNTE|2\rIN1|1\rIN2|1\rIN3|1");
  std::vector<std::optional<size_t>> parents;
  for (const ParsedSegment& s : m.segments()) parents.push_back(s.parent_index());
  // Parents are positions counted from zero. The second OBX, at 7, goes back past the NTE and the
  // first OBX to the OBR at 4, its NTE at 8 takes that OBX at 7, and IN1 at 9 returns to the PV1
  // at 2.
  EXPECT_EQ(parents, (std::vector<std::optional<size_t>>{std::nullopt, std::nullopt, 1, 2, 3, 4, 5,
                                                         4, 7, 2, 9, 10}));
  // Without an OBR before it an OBX takes the PID, as the last one does with position 4. The OBX
  // at 3 has only NTE and MSH before it and gets no parent, and neither does an NTE that comes
  // first.
  std::vector<std::string_view> names = {"NTE", "MSH", "NTE", "OBX", "PID", "OBX"};
  EXPECT_EQ(assign_parent_indexes(names),
            (std::vector<std::optional<size_t>>{std::nullopt, std::nullopt, 1, std::nullopt,
                                                std::nullopt, 4}));
  for (size_t p = 0; p < names.size(); ++p) {
    // The lookup for one position and the pass over the whole list must stay in step; a change to
    // the parent rules has to reach both.
    EXPECT_EQ(parent_index_for(names, p), assign_parent_indexes(names)[p]) << p;
  }
  EXPECT_EQ(parent_index_for(names, 99), std::nullopt);
  // An NTE right after MSH belongs to it.
  EXPECT_EQ(parse_message("MSH|^~\\&\rNTE|1").segment(1).parent_index(), 0u);
}

TEST(Parser, PatientName) {
  // Empty parts among the first three components are skipped, the first one left is followed by a
  // comma and the others are joined by a space. So ^JOHN^Q gives JOHN, Q, and DOE^^^X gives DOE
  // because the fourth component is not used. Only the first repetition is read.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DOE^JOHN^Q", "DOE, JOHN Q"},
      {"^JOHN^Q", "JOHN, Q"},
      {"DOE~SMITH^JANE", "DOE"},
      {"", ""},
      {"^^Q^JR", "Q"},
      {"DOE^^^X", "DOE"},
      {"A^B^C^D^E", "A, B C"},
  };
  for (const auto& [pid5, expected] : cases) {
    // The PID stands after PV1 and a second PID follows, so the name must come from the first PID
    // wherever it is.
    ParsedMessage m = parse_message("MSH|^~\\&\rPV1|1\rPID|1||||" + pid5 + "\rPID|2||||LATER");
    EXPECT_EQ(m.summary.patient_name, expected) << pid5;
  }
}

TEST(Parser, PathLookupNodesFollowTheDisplayPathRules) {
  ParsedMessage m = parse_message(
      "MSH|^~\\&|A\rPID|1||A~B^C&D||DOE^JOHN\rOBX|1|ST|X||first\rOBX|2|ST|Y||second^two");
  auto pid3 = find_path_node(m, "PID-3");
  ASSERT_TRUE(pid3);
  EXPECT_EQ(pid3->kind, "repetition");  // the first repetition replaces the field node
  // The node stands at the path PID-3 and also names PID-3 as its parent, so code that climbs by
  // parent must stop when the path does not change.
  EXPECT_EQ(pid3->parent, "PID-3");
  EXPECT_EQ(pid3->value, "A");
  auto pid3_2 = find_path_node(m, "PID-3[2]");
  ASSERT_TRUE(pid3_2);
  EXPECT_EQ(pid3_2->value, "B^C&D");
  EXPECT_EQ(pid3_2->children, (std::vector<std::string>{"PID-3[2].1", "PID-3[2].2"}));
  EXPECT_EQ(find_path_node(m, "PID-3[2].1")->label, "ID");  // CX
  auto sub = find_path_node(m, "PID-3[2].2.2");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->value, "D");
  EXPECT_EQ(sub->label, "Subcomponent 2");
  EXPECT_EQ(find_path_node(m, "PID-5.2")->label, "Given Name");
  auto pid2 = find_path_node(m, "PID-2");
  ASSERT_TRUE(pid2);
  // PID-2 is empty and has no repetition to take its place, so the field node itself remains and
  // has no children.
  EXPECT_EQ(pid2->kind, "field");
  EXPECT_TRUE(pid2->children.empty());
  EXPECT_FALSE(find_path_node(m, "PID-2.1"));
  // Unproduced forms: the first repetition is never written with brackets, no leading zeros.
  for (std::string_view absent : {"PID-3[1]", "PID-03", "PID-3[3]", "PID-9", "PID-5.3", "ZZZ",
                                  "PID-", "PID-5.1.2", "PID-5..1", ""}) {
    // A path needs a piece that exists in the text: DOE has one subcomponent, so PID-5.1.1 is
    // found and PID-5.1.2 is not, and PID-3 has just two repetitions.
    EXPECT_FALSE(find_path_node(m, absent)) << absent;
  }
  // The last segment of a name owns the paths it produces; segment_map keeps both.
  EXPECT_EQ(find_path_node(m, "OBX")->index, 4);
  EXPECT_EQ(find_path_node(m, "OBX-5")->value, "second^two");
  EXPECT_EQ(segment_nodes(m, "OBX").size(), 2u);
  auto obx = find_path_node(m, "OBX");
  // This is the zero-based position of the PID, while index above counts from one; the two cannot
  // be compared directly.
  EXPECT_EQ(obx->parent_segment, std::optional<int64_t>(1));

  OrderedJson lookup = path_lookup_to_json(m);
  EXPECT_EQ(lookup["segment_map"]["OBX"].size(), 2u);
  EXPECT_EQ(lookup["node_map"]["PID-5"]["datatype"], "XPN");
  EXPECT_EQ(lookup["node_map"]["PID-5"]["maxLength"], 250);
  EXPECT_EQ(lookup["node_map"]["PID-5"]["repetitionIndex"], 1);
  EXPECT_EQ(lookup["node_map"]["PID-5.1.1"]["value"], "DOE");
  EXPECT_FALSE(lookup["node_map"]["PID-5.1.1"].contains("children"));
  // After a plain parse_message the map is an empty object, not null or absent.
  EXPECT_EQ(lookup["validation_map"], OrderedJson::object());
  // The on-demand lookup agrees with the full map for every path.
  for (const auto& [path, node] : lookup["node_map"].items()) {
    auto found = find_path_node(m, path);
    ASSERT_TRUE(found) << path;
    EXPECT_EQ(found->to_json(), node) << path;
  }
}

TEST(Parser, PathNodeKeysByKind) {
  ParsedMessage m = parse_message("MSH|^~\\&\rPID|1||A~B^C");
  // Collects the keys in stored order, so the comparisons below fix the order of the keys as well
  // as their names.
  auto keys = [](const OrderedJson& node) {
    std::vector<std::string> out;
    for (const auto& [key, value] : node.items()) out.push_back(key);
    return out;
  };
  const std::vector<std::string> common = {"kind",   "path",        "label",
                                           "index",  "value",       "rawValue",
                                           "parent", "segmentName", "segmentIndex"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = common;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  OrderedJson lookup = path_lookup_to_json(m);
  const auto& nodes = lookup["node_map"];
  EXPECT_EQ(keys(nodes["PID"]), with({"children"}));
  EXPECT_EQ(nodes["PID"]["parent"], nullptr);
  // The first repetition stands in for the field, so it also carries the field's datatype,
  // required and maxLength. Later repetitions such as PID-3[2] do not.
  EXPECT_EQ(keys(nodes["PID-1"]),
            with({"fieldPosition", "repetitionIndex", "componentIndex", "subcomponentIndex",
                  "children", "datatype", "required", "maxLength"}));
  EXPECT_EQ(keys(nodes["PID-3[2]"]), with({"fieldPosition", "repetitionIndex", "componentIndex",
                                           "subcomponentIndex", "children"}));
  EXPECT_EQ(keys(nodes["PID-3[2].2"]), with({"fieldPosition", "repetitionIndex", "componentIndex",
                                             "subcomponentIndex", "children", "datatype"}));
  EXPECT_EQ(keys(nodes["PID-3[2].2.1"]),
            with({"fieldPosition", "repetitionIndex", "componentIndex", "subcomponentIndex"}));
  EXPECT_EQ(nodes["PID-3[2].2"]["repetitionIndex"], 2);
  // A component node reports the datatype of its field, CX for PID-3, not a type of its own; only
  // the label is specific to the component.
  EXPECT_EQ(nodes["PID-3[2].2"]["datatype"], "CX");
  EXPECT_EQ(nodes["PID-3[2].2"]["label"], "Check Digit");
}

TEST(Parser, MessageRecordCarriesEveryKey) {
  ParsedMessage m = parse_message(kTwoLines);
  OrderedJson j = m.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"raw", "line_break", "delimiters", "version",
                                      "detected_version", "detected_profile", "requested_version",
                                      "segments", "summary", "pathLookup"}));
  EXPECT_EQ(j["line_break"], "\r");
  // JSON arrays count from zero, so fields[2] is PID-3 and components[3] is the fourth component.
  EXPECT_EQ(j["segments"][1]["fields"][2]["repetitions"][0]["components"][3]["raw"], "MR");
  EXPECT_EQ(j["segments"][0]["parentIndex"], nullptr);
  EXPECT_EQ(j["segments"][1]["fields"][0]["definition"]["name"], "Set ID - PID");
  std::vector<std::string> summary_keys;
  for (const auto& [key, value] : j["summary"].items()) summary_keys.push_back(key);
  EXPECT_EQ(summary_keys,
            (std::vector<std::string>{
                "message_type", "trigger_event", "control_id", "hl7_version", "sending_app",
                "sending_facility", "receiving_app", "receiving_facility", "message_datetime",
                "patient_id", "patient_name", "segment_count", "catalog_version",
                "detected_version", "detected_profile", "message_type_info"}));
  // The extracted metadata is a smaller record than the summary, with 11 keys against 16.
  EXPECT_EQ(extract_message_metadata(m).to_json().size(), 11u);
  // A segment and a field the catalog lacks carry the catalog's placeholders.
  ParsedMessage z = parse_message("MSH|^~\\&\rZZZ|1\rPID|1" + std::string(29, '|') + "X");
  OrderedJson zj = z.to_json();
  EXPECT_EQ(zj["segments"][1]["definition"]["description"], "Unknown segment");
  EXPECT_EQ(zj["segments"][2]["fields"][29]["definition"]["name"], "Field 30");
  EXPECT_EQ(find_path_node(z, "PID-30")->label, "Field 30");
  EXPECT_NE(to_pretty_json(z).find("\n  \"line_break\": \"\\r\""), std::string::npos);
}

TEST(Parser, EmptyAndBlankTextGiveAMessageWithoutSegments) {
  // Text without a usable line still gives a complete message with the default version, so callers
  // need not treat it as a failure.
  for (std::string_view text : {"", "\r\n\r\n", "   \n\t\n"}) {
    ParsedMessage m = parse_message(text);
    EXPECT_EQ(m.segment_count(), 0u);
    EXPECT_EQ(m.version, "2.5.1");
    EXPECT_EQ(m.summary.segment_count, 0);
    EXPECT_EQ(m.summary.message_type_info.name, "Unknown");
    OrderedJson lookup = path_lookup_to_json(m);
    EXPECT_TRUE(lookup["node_map"].empty());
  }
}

// A string moved in and a view of the same text give the same answer, whatever the text needs
// (cutting, line-feed rewriting, nothing) and however short it is; a long text that needs nothing
// is kept as it came, and a copy of the message keeps it after the original is gone.
TEST(Parser, TextMovedInAnswersAsTextLookedAt) {
  const std::string document(9000, 'x');
  const std::string long_message =
      "MSH|^~\\&|A|B|||20240101||MDM^T02|1|P|2.5.1\rOBX|1|ED|X||" + document + "~^pdf\rNTE|1";
  const std::vector<std::string> texts = {
      "",
      "\r\n",
      "MSH|^~\\&|A",  // short enough to live inside the string itself
      "\r\nMSH|^~\\&|A\rPID|1\r\n",
      "MSH|^~\\&|A\nPID|1||X~Y\nPV1|1",
      "PID|1\r   \rZZ|A",
      kTwoLines,
      long_message,
  };
  for (const std::string& text : texts) {
    // Comparing the whole record as JSON text catches a difference in any part of it, not just in
    // the raw text.
    const std::string looked_at = platform::to_json_text(parse_message(text).to_json());
    // The move works on a copy, because the original is still needed for the comparisons that
    // follow.
    std::string moved = text;
    EXPECT_EQ(platform::to_json_text(parse_message(std::move(moved)).to_json()), looked_at) << text;
    std::string with_request = text;
    EXPECT_EQ(platform::to_json_text(parse_message(std::move(with_request), "2.3").to_json()),
              platform::to_json_text(parse_message(text, "2.3").to_json()))
        << text;
  }

  std::string owned = long_message;
  // The address has to be taken before the move. The check relies on the text being long: a short
  // string lives inside the string object, and its bytes would change address when moved.
  const char* bytes = owned.data();
  ParsedMessage copy;
  {
    ParsedMessage kept = parse_message(std::move(owned));
    EXPECT_EQ(kept.raw().data(), bytes) << "kept as it came, not copied";
    // The copy is read only after the inner scope has destroyed the original, so it must keep the
    // text alive itself and its fields must not point into the destroyed message.
    copy = kept;
  }
  EXPECT_EQ(copy.raw(), long_message);
  EXPECT_EQ(copy.segment(1).field_value(5), document + "~^pdf");
}

}  // namespace
}  // namespace tavrin::hl7
