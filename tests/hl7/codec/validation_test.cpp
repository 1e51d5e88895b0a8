/*
 * Checks validation and acknowledgements by running short HL7 messages through the codec and
 * comparing what comes out, often as lists of code and path in the order reported. Two small
 * helpers turn a text into its findings and the findings into such a list; where wording, line or
 * column matters, the finding itself or its JSON is read. Tests that need a profile write it to
 * the shared profile directory, clear the catalog cache so that its rules are seen, and undo both
 * at the end. The last group runs on the built-in tables and shows which findings ordinary
 * messages get in several versions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec_test_env.h"
#include "hl7/codec/parser.h"
#include "hl7/codec/validation.h"
#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"
#include "platform/text.h"

namespace tavrin::hl7 {
namespace {

// Gives one entry per finding and keeps their order. A finding without a path still gets the blank
// after its code, which is why expected lists hold texts such as "MISSING_MSH " and
// "VERSION_MISMATCH ".
std::vector<std::string> codes_and_paths(const std::vector<ValidationIssue>& issues) {
  std::vector<std::string> out;
  for (const ValidationIssue& i : issues) out.push_back(i.code + " " + i.path);
  return out;
}

// Returns the list by value, so it outlives the parse result it came from. The dereference relies
// on parse_and_validate setting validation for every text given here, the empty one included.
std::vector<ValidationIssue> findings(std::string_view text,
                                      std::optional<std::string_view> version = std::nullopt,
                                      const ProfileSource* profiles = nullptr) {
  return *parse_and_validate(text, version, profiles).validation;
}

// No text, line ends alone and blanks alone count as the same empty message. The one finding has
// neither line nor path, and no complaint about a missing MSH is added.
TEST(Validation, EmptyTextHasOneFinding) {
  for (std::string_view text : {"", "\r\n", "  \n "}) {
    auto issues = findings(text);
    // Ends the test on any other count, since issues[0] below needs an element to read.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(
        platform::to_json_text(issues[0].to_json()),
        R"({"severity": "error", "type": "error", "message": "Message is empty.", "code": "EMPTY"})");
  }
}

// Text handed over with std::move must give what the same text gives when it is left in place.
// Common string implementations keep short text inside the object and long text on the heap, so a
// move gives short text a new address while the 3000 characters keep theirs; whatever refers into
// the text has to survive both.
TEST(Validation, TextMovedInGivesTheSameFindings) {
  for (const std::string& text :
       {std::string("  \n "), std::string("MSH|^~\\&|A\nPID|1||X~~"),
        "MSH|^~\\&|A|B|||20240101||ADT^A01|1|P|2.3\rPID|1||" + std::string(3000, 'x') + "~"}) {
    for (const std::optional<std::string_view> version :
         {std::optional<std::string_view>(), std::optional<std::string_view>("2.5.1")}) {
      // Taken from the text itself before anything is moved. The JSON of the whole result is
      // compared, not just its findings.
      const std::string expected =
          platform::to_json_text(parse_and_validate(text, version).to_json());
      // A fresh copy for each version: its content is unspecified after the move, and text is
      // needed again for the next round and for the failure message.
      std::string moved = text;
      EXPECT_EQ(platform::to_json_text(parse_and_validate(std::move(moved), version).to_json()),
                expected)
          << text;
    }
  }
}

// The missing MSH is reported first and does not end the work: PID-1 is still checked as SI and
// ZZZ is still looked up, although no header names a version.
TEST(Validation, MessageNotStartingWithMshIsStillChecked) {
  auto issues = findings("PID|x||123\rZZZ|1");
  EXPECT_EQ(codes_and_paths(issues),
            (std::vector<std::string>{"MISSING_MSH ", "DATATYPE PID-1", "UNKNOWN_SEGMENT ZZZ"}));
  EXPECT_EQ(issues[0].message, "The first segment must be MSH.");
  EXPECT_EQ(issues[0].line, 1);
  EXPECT_EQ(issues[2].line, 2);
}

// With nothing after MSH-2, fields 7, 9, 10, 11 and 12 are reported in field order. MSH-9 gives no
// message type, so nothing follows about a type or the segments it needs.
TEST(Validation, HeaderFieldsAreRequiredInOrder) {
  auto issues = findings("MSH|^~\\&");
  std::vector<std::string> messages;
  for (const auto& i : issues) messages.push_back(i.message + " " + i.path);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"MSH-7 is required. MSH-7", "MSH-9 is required. MSH-9",
                                      "MSH-10 is required. MSH-10", "MSH-11 is required. MSH-11",
                                      "MSH-12 is required. MSH-12"}));
  // The finding has a line but no column, as an absent field has no place in the line.
  EXPECT_EQ(
      platform::to_json_text(issues[0].to_json()),
      R"({"severity": "error", "type": "error", "message": "MSH-7 is required.", "code": "REQUIRED_FIELD", "path": "MSH-7", "segment": "MSH", "field": 7, "line": 1})");
  // MSH-2 empty (the line ends after the field character) is reported first.
  EXPECT_EQ(findings("MSH|")[0].path, "MSH-2");
}

// First comes what concerns the whole message, then the segments as they stand in the text with
// their fields in ascending order, and last the segments the message type misses. EVN is unknown
// to the catalog yet counts as sent, so only PV1 is missing.
TEST(Validation, FindingsComeInTheDocumentedOrder) {
  // PID has four faulty fields: x is no SI, A~~B has an empty second repetition, A to O are 15
  // components where XPN has 14, and the hyphens in 2024-03-01 break TS. PID-5 is at column 14
  // because the 13 characters of PID|x||A~~B|| stand before it.
  const std::string text =
      "MSH|^~\\&|APP|FAC|||20240101||ADT^A01|C1|P|2.4\r"
      "EVN|A01\r"
      "PID|x||A~~B||A^B^C^D^E^F^G^H^I^J^K^L^M^N^O||2024-03-01\r"
      "ZZZ|1";
  auto issues = findings(text, "2.5.1");
  EXPECT_EQ(codes_and_paths(issues),
            (std::vector<std::string>{"VERSION_MISMATCH ", "UNKNOWN_SEGMENT EVN", "DATATYPE PID-1",
                                      "EMPTY_REPETITION PID-3", "EMPTY_REPETITION PID-3[2]",
                                      "EXTRA_COMPONENT PID-5.15", "DATATYPE PID-7",
                                      "UNKNOWN_SEGMENT ZZZ", "MISSING_SEGMENT PV1"}));
  std::vector<std::string> json;
  for (const auto& i : issues) json.push_back(platform::to_json_text(i.to_json()));
  EXPECT_EQ(
      json[0],
      R"({"severity": "warning", "type": "warning", "message": "Loaded catalog version 2.5.1 does not match message version 2.4.", "code": "VERSION_MISMATCH"})");
  EXPECT_EQ(
      json[1],
      R"({"severity": "warning", "type": "warning", "message": "Segment EVN is not defined for HL7 2.5.1.", "code": "UNKNOWN_SEGMENT", "path": "EVN", "segment": "EVN", "line": 2})");
  EXPECT_EQ(
      json[2],
      R"({"severity": "error", "type": "error", "message": "Value does not conform to SI.", "code": "DATATYPE", "path": "PID-1", "segment": "PID", "field": 1, "repetition": 1, "line": 3, "column": 5})");
  // The finding about the field as a whole has no repetition key, while the next one names
  // repetition 2. Both give the column where PID-3 starts.
  EXPECT_EQ(
      json[3],
      R"({"severity": "warning", "type": "warning", "message": "Empty repetition detected in PID-3.", "code": "EMPTY_REPETITION", "path": "PID-3", "segment": "PID", "field": 3, "line": 3, "column": 8})");
  EXPECT_EQ(
      json[4],
      R"({"severity": "warning", "type": "warning", "message": "Repetition 2 in PID-3 is empty.", "code": "EMPTY_REPETITION", "path": "PID-3[2]", "segment": "PID", "field": 3, "repetition": 2, "line": 3, "column": 8})");
  EXPECT_EQ(
      json[5],
      R"({"severity": "warning", "type": "warning", "message": "Unexpected extra component for PID-5 (XPN).", "code": "EXTRA_COMPONENT", "path": "PID-5.15", "segment": "PID", "field": 5, "component": 15, "repetition": 1, "line": 3, "column": 14})");
  // A missing segment has no line, as there is none to point at.
  EXPECT_EQ(
      json[8],
      R"({"severity": "error", "type": "error", "message": "ADT^A01 requires segment PV1.", "code": "MISSING_SEGMENT", "path": "PV1", "segment": "PV1"})");

  // The findings hang on the nodes they name; a path without a node stays out of the map.
  ParsedMessage m = parse_and_validate(text, "2.5.1");
  // The map is keyed by the exact path: PID-3 holds only the finding about the field, and the one
  // about its empty repetition is under PID-3[2].
  OrderedJson lookup = path_lookup_to_json(m);
  EXPECT_EQ(lookup["validation_map"]["PID-3"].size(), 1u);
  EXPECT_EQ(lookup["validation_map"]["EVN"][0]["code"], "UNKNOWN_SEGMENT");
  EXPECT_FALSE(lookup["validation_map"].contains("PV1"));
  EXPECT_TRUE(lookup["validation_map"].contains("PID-5.15"));  // the 15th component exists
  EXPECT_EQ(validation_for_path(m, "PID-3[2]").size(), 1u);
  EXPECT_TRUE(validation_for_path(m, "PV1").empty());
  // The JSON list keeps all nine findings, also VERSION_MISMATCH and the missing PV1, which belong
  // to no node.
  EXPECT_EQ(m.to_json()["validation"].size(), 9u);

  // The compact form keeps severity, message, code and path and drops the place. The order stays
  // the same, so compact[3] is the finding that json[3] shows in full.
  std::vector<ValidationFinding> compact = validation_findings(m);
  ASSERT_EQ(compact.size(), 9u);
  EXPECT_EQ(
      platform::to_json_text(compact[3].to_json()),
      R"({"severity": "warning", "message": "Empty repetition detected in PID-3.", "code": "EMPTY_REPETITION", "path": "PID-3"})");
  EXPECT_EQ(compact[0].path, "");
  // A message that was only parsed has had no validation, and asking for its findings gives an
  // empty list.
  EXPECT_TRUE(validation_findings(parse_message(text)).empty());
}

TEST(Validation, VersionMismatchOnlyWhenTheNormalisedVersionsDiffer) {
  const std::string head = "MSH|^~\\&|A|B|C|D|20240101||ACK|1|P|";
  // Counts the findings with this one code and passes over any others, so a header alone will do
  // as the message. The comparison yields 0 or 1, which is added to n.
  auto mismatches = [&](const std::string& msh12, std::optional<std::string_view> requested) {
    int n = 0;
    for (const auto& i : findings(head + msh12, requested)) n += i.code == "VERSION_MISMATCH";
    return n;
  };
  EXPECT_EQ(mismatches("2.4", "2.5.1"), 1);
  EXPECT_EQ(mismatches("2.4", std::nullopt), 0);  // read with its own version
  EXPECT_EQ(mismatches("9.9", "2.5.1"), 0);       // unknown texts normalise to 2.5.1
  // Blanks around the version are trimmed before it is compared.
  EXPECT_EQ(mismatches(" 2.5.1 ", "2.5.1"), 0);
  // 2.3 and 2.3.1 count as different versions here, even though 2.3 is read with the 2.3.1 tables.
  EXPECT_EQ(mismatches("2.3", "2.3.1"), 1);
  EXPECT_EQ(mismatches("2.3^DEU", "2.3"), 0);  // the version is the first component
  EXPECT_EQ(mismatches("2.5^FRA^2.11", "2.5"), 0);
}

TEST(Acknowledgement, NamesTheVersionOfAVersionIdentifier) {
  // MSH-12's later components name an internationalisation, not the version.
  const std::string ack =
      build_ack("MSH|^~\\&|A|B|C|D|20240101||ADT^A31^ADT_A05|12345|D|2.5^FRA^2.11");
  // The field character is itself MSH-1, so after a split on it MSH-n stands at index n - 1 and
  // MSH-12 at 11. The tests further down index the header in the same way.
  EXPECT_EQ(platform::split(platform::split(ack, '\r')[0], '|')[11], "2.5");
}

// With # declared in MSH-2, ~ is plain data. A~~B#C is two filled repetitions and gives nothing,
// while A##B is three with an empty one in the middle.
TEST(Validation, RepetitionCharacterIsTheMessagesOwn) {
  auto issues = findings("MSH|^#\\&|A|B|||20240101||ACK|1|P|2.5.1\rMSA|AA|1\rPID|1||A~~B#C");
  EXPECT_EQ(codes_and_paths(issues), std::vector<std::string>{});
  auto doubled = findings("MSH|^#\\&|A|B|||20240101||ACK|1|P|2.5.1\rMSA|AA|1\rPID|1||A##B");
  EXPECT_EQ(codes_and_paths(doubled),
            (std::vector<std::string>{"EMPTY_REPETITION PID-3", "EMPTY_REPETITION PID-3[2]"}));
}

// A long value (a document) is checked as a short one is: its repetitions and components are
// found wherever they are, without the value being read again for them.
TEST(Validation, LongValuesKeepTheirRepetitionAndComponentFindings) {
  struct Case {
    std::string pid5;  // {x} stands for the filler
    std::vector<std::string> expected;
  };
  // XPN has 14 components in 2.5.1. DOE, the filler and C to N make exactly 14 and pass; adding O
  // makes 15. The filler with B to P makes 16, yet only the first one too many is reported. In the
  // sixth row the count starts anew after ~, so the path names repetition 2.
  const std::vector<Case> cases = {
      {"DOE^{x}", {}},
      {"DOE^{x}^C^D^E^F", {}},
      {"DOE^{x}^C^D^E^F^G^H^I^J^K^L^M^N", {}},
      {"DOE^{x}^C^D^E^F^G^H^I^J^K^L^M^N^O", {"EXTRA_COMPONENT PID-5.15"}},
      {"{x}^B^C^D^E^F^G^H^I^J^K^L^M^N^O^P", {"EXTRA_COMPONENT PID-5.15"}},
      {"DOE~{x}^C^D^E^F^G^H^I^J^K^L^M^N^O^P", {"EXTRA_COMPONENT PID-5[2].15"}},
      {"{x}~~DOE", {"EMPTY_REPETITION PID-5", "EMPTY_REPETITION PID-5[2]"}},
      {"DOE~{x}~", {"EMPTY_REPETITION PID-5[3]"}},
  };
  for (const Case& c : cases) {
    for (size_t filler : {1, 40, 700, 9000}) {
      std::string pid5 = c.pid5;
      // Needs {x} in each template: without it find gives npos and replace throws. The three
      // characters of the mark give way to the filler, in a copy, since the template serves all
      // four lengths.
      pid5.replace(pid5.find("{x}"), 3, std::string(filler, 'x'));
      const std::string text =
          "MSH|^~\\&|A|B|||20240101||ACK|1|P|2.5.1\rMSA|AA|1\rPID|1||1||" + pid5;
      std::vector<std::string> found;
      for (const std::string& f : codes_and_paths(findings(text))) {
        // The longer fillers exceed the limit of PID-5, 250 in 2.5.1, and the short ones do not.
        // Leaving those findings out lets one expected list serve each length; rfind from position
        // 0 tests for the prefix.
        if (f.rfind("FIELD_LENGTH", 0) != 0) found.push_back(f);
      }
      EXPECT_EQ(found, c.expected) << c.pid5 << " with " << filler;
    }
  }
}

// Only the form is judged: 20241399 passes as DT although there is no month 13.
TEST(Validation, DatatypePatterns) {
  struct Case {
    std::string type;
    std::string value;
    bool ok;
  };
  // DT takes 4, 6 or 8 digits. TS goes on to the second, and may add a fraction of up to four
  // digits, which needs all 14 digits before it, and an offset of a sign and four digits. NM
  // allows a leading minus but no plus or exponent, and wants digits on both sides of a point. A
  // type without a pattern accepts anything; names are matched by case, so ts is one of these.
  const std::vector<Case> cases = {
      {"DT", "2024", true},
      {"DT", "202403", true},
      {"DT", "20240301", true},
      {"DT", "20241399", true},
      {"DT", "2024-03-01", false},
      {"DT", "2024030", false},
      {"DT", "", false},
      {"TS", "2024", true},
      {"TS", "20240301120000", true},
      {"TS", "20240301120000.1234", true},
      {"TS", "20240301120000.12345", false},
      {"TS", "202403011200.5", false},
      {"TS", "20240301+0100", true},
      {"TS", "2024030112-0500", true},
      {"DTM", "20240301120000.1-0000", true},
      {"TS", "20240301+01", false},
      {"TS", "2024030", false},
      {"TS", "20240301T1200", false},
      {"TS", "+0100", false},
      {"NM", "1", true},
      {"NM", "-1.5", true},
      {"NM", "007", true},
      {"NM", "1e5", false},
      {"NM", "+5", false},
      {"NM", "1.", false},
      {"NM", ".5", false},
      {"NM", "-", false},
      {"NM", "1.2.3", false},
      {"SI", "1", true},
      {"SI", "-3", true},
      {"SI", "1.0", false},
      {"ST", "anything at all", true},
      {"ts", "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_datatype_pattern(c.type, c.value), c.ok) << c.type << " " << c.value;
  }
  // Only the first component counts (AL1-6 is also at most 8 long, checked before the form).
  const std::string head = "MSH|^~\\&|A|B|||20240101||ACK|1|P|2.5.1\rMSA|AA|1\r";
  // 20240301^X is ten characters and over the limit, but its first component is a proper DT, so
  // the length alone is reported.
  EXPECT_EQ(codes_and_paths(findings(head + "AL1|1||||x|20240301^X")),
            std::vector<std::string>{"FIELD_LENGTH AL1-6"});
  // The length comes before the form, which puts DATATYPE at index 1, where the last check of this
  // test reads its message.
  EXPECT_EQ(codes_and_paths(findings(head + "AL1|1||||x|2024-03-01")),
            (std::vector<std::string>{"FIELD_LENGTH AL1-6", "DATATYPE AL1-6"}));
  EXPECT_TRUE(findings(head + "AL1|1||||x|202403").empty());
  EXPECT_EQ(codes_and_paths(findings(head + "OBX|1|NM|X||5||||1e5")),
            std::vector<std::string>{"DATATYPE OBX-9"});
  // Each repetition is checked by itself: 1 and 2 conform, x does not and is named by its index.
  EXPECT_EQ(codes_and_paths(findings(head + "OBX|1~2~x|NM")),
            std::vector<std::string>{"DATATYPE OBX-1[3]"});
  EXPECT_EQ(findings(head + "AL1|1||||x|2024-03-01")[1].message, "Value does not conform to DT.");
}

// Repetitions are measured one by one: 60 and 61 characters exceed 48 and SHORT does not. The 128
// characters of the field as a whole are not reported.
TEST(Validation, LengthsCountCharactersPerRepetition) {
  // 2.3 reads with the 2.3.1 tables: PID-5 is 48 long there (and MSH-12 3).
  const std::string head = "MSH|^~\\&|A|B|||20240101||ACK|1|P|2.3\rMSA|AA|1\r";
  const std::string long_name(60, 'N');
  auto issues = findings(head + "PID|1||||" + long_name + "~SHORT~" + long_name + "X");
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].message, "PID-5 length 60 exceeds max length 48.");
  EXPECT_EQ(issues[0].repetition, 1);
  EXPECT_EQ(issues[1].message, "PID-5[3] length 61 exceeds max length 48.");
  EXPECT_EQ(issues[1].path, "PID-5[3]");
  EXPECT_EQ(issues[1].code, "FIELD_LENGTH");
  EXPECT_EQ(issues[1].severity, "warning");
  // 48 characters written in two-byte UTF-8 pass.
  std::string accented;
  // After the loop the name is 48 characters in 96 bytes, so a count of bytes would report it.
  for (int i = 0; i < 48; ++i) accented += "\xC3\x89";
  EXPECT_TRUE(findings(head + "PID|1||||" + accented).empty());
  // The same name passes in 2.5.1 (250).
  EXPECT_TRUE(
      findings("MSH|^~\\&|A|B|||20240101||ACK|1|P|2.5.1\rMSA|AA|1\rPID|1||||" + long_name).empty());
}

TEST(Validation, MessageTypesAndStructures) {
  // There is one finding and no more: an unknown type has no structure from which missing segments
  // could be told.
  auto unknown = findings("MSH|^~\\&|A|B|||20240101||ZZZ^Z99|1|P|2.5.1");
  EXPECT_EQ(codes_and_paths(unknown), std::vector<std::string>{"UNKNOWN_MESSAGE_TYPE "});
  EXPECT_EQ(unknown[0].message, "Message type ZZZ^Z99 is not recognized in the loaded catalog.");
  auto adt = findings("MSH|^~\\&|A|B|||20240101||ADT^A01^ADT_A01|1|P|2.5.1\rPID|1");
  EXPECT_EQ(codes_and_paths(adt),
            (std::vector<std::string>{"MISSING_SEGMENT EVN", "MISSING_SEGMENT PV1"}));
  // A lower-case pid is an unknown segment, not the patient: the message has no PID.
  ParsedMessage lower =
      parse_and_validate("MSH|^~\\&|A|B|||20240101||ADT^A01|1|P|2.5.1\rpid|1||123");
  EXPECT_EQ(codes_and_paths(*lower.validation),
            (std::vector<std::string>{"UNKNOWN_SEGMENT pid", "MISSING_SEGMENT EVN",
                                      "MISSING_SEGMENT PID", "MISSING_SEGMENT PV1"}));
  // The summary takes the patient from PID alone, so the 123 in the lower-case segment is not
  // picked up.
  EXPECT_EQ(lower.summary.patient_id, "");
  EXPECT_EQ(lower.summary.patient_name, "");
  // A message type only a version adds is known there (BPS^O01 in 2.5) and has no structure.
  EXPECT_TRUE(findings("MSH|^~\\&|A|B|||20240101||BPS^O01|1|P|2.5").empty());
  // The same type is unknown in 2.5.1, so the catalog of a version decides which types are
  // recognized, not a list common to all.
  EXPECT_EQ(codes_and_paths(findings("MSH|^~\\&|A|B|||20240101||BPS^O01|1|P|2.5.1")),
            std::vector<std::string>{"UNKNOWN_MESSAGE_TYPE "});
}

TEST(Validation, ProfileRulesBringRequiredFieldsAndAllowedValues) {
  const auto& dir = testing::codec_profile_dir();
  OrderedJson profile = create_profile("Strict clinic", "2.5.1", "", std::nullopt, dir);
  const std::string id = profile["id"].get<std::string>();
  // The limit of 5 leaves room for I^x below. With the single character that 2.5.1 allows, its
  // three characters would add a FIELD_LENGTH to the expected list.
  upsert_field_override(id, "PV1-2",
                        OrderedJson{{"name", "Patient Class"},
                                    {"type", "ID"},
                                    {"max_length", 5},
                                    {"required", true},
                                    {"allowed_values", {"O", " I "}}},
                        dir);
  upsert_field_override(id, "MSH-10",
                        OrderedJson{{"name", "Message Control ID"}, {"required", true}}, dir);
  clear_catalog_cache();

  // MSH-10 is left empty between ACK and P. Both the header check and the override require it,
  // which is what could report it twice.
  const std::string head = "MSH|^~\\&|A|B|||20240101||ACK||P|2.5.1\rMSA|AA|1\r";
  auto issues = findings(head + "PV1|1|X\rPV1|1|I^x\rPV1|1", id, testing::codec_profiles());
  EXPECT_EQ(codes_and_paths(issues),
            (std::vector<std::string>{"REQUIRED_FIELD MSH-10", "ALLOWED_VALUES PV1-2",
                                      "REQUIRED_FIELD PV1-2"}));
  // A header field is reported once, with the header.
  EXPECT_EQ(issues[0].message, "MSH-10 is required.");
  EXPECT_EQ(issues[1].message, "Value must be one of: I, O.");
  EXPECT_EQ(issues[2].message, "PV1-2 (Patient Class) is required.");
  EXPECT_EQ(issues[2].line, 5);
  EXPECT_FALSE(issues[2].column.has_value());
  // The profile's base version matches MSH-12; another version mismatches the profile's catalog.
  auto other =
      findings("MSH|^~\\&|A|B|||20240101||ACK|1|P|2.4\rMSA|AA|1", id, testing::codec_profiles());
  // MSH-12 is compared with the profile's base version, but the text names the catalog by the
  // profile's id.
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].message,
            "Loaded catalog version " + id + " does not match message version 2.4.");
  delete_profile(id, dir);
  clear_catalog_cache();
}

// With a profile source and no requested version, the message itself can lead to a profile, whose
// catalog then validates it.
TEST(Validation, DetectedProfileDecidesTheCatalogWithoutARequest) {
  const auto& dir = testing::codec_profile_dir();
  const ProfileSource* profiles = testing::codec_profiles();
  OrderedJson profile = create_profile("Clinic feed", "2.5.1", "", std::nullopt, dir);
  const std::string id = profile["id"].get<std::string>();
  // Ties the profile to a sender: the text with CLINIC in MSH-3 is matched to it, the one with
  // OTHER is not.
  upsert_field_override(
      id, "MSH-3",
      OrderedJson{{"name", "Sending Application"}, {"type", "HD"}, {"allowed_values", {"CLINIC"}}},
      dir);
  // The text below leaves PV1-2 out, so this rule turns into a finding once the profile's catalog
  // is in use.
  upsert_field_override(
      id, "PV1-2", OrderedJson{{"name", "Patient Class"}, {"type", "ID"}, {"required", true}}, dir);
  update_profile_review_status(id, "approved", dir);
  clear_catalog_cache();

  const std::string text = "MSH|^~\\&|CLINIC|FAC|||20240101||ACK|1|P|2.5.1\rMSA|AA|1\rPV1|1";
  ParsedMessage m = parse_and_validate(text, std::nullopt, profiles);
  // Has to hold before detected_profile is dereferenced in the next check.
  ASSERT_TRUE(m.detected_profile.has_value());
  EXPECT_EQ(m.detected_profile->profile_id, id);
  // version names the catalog the message was read with, here the profile's id, while
  // detected_version keeps what MSH-12 says. The summary carries the same pair as catalog_version
  // and hl7_version.
  EXPECT_EQ(m.version, id);
  EXPECT_EQ(m.detected_version, "2.5.1");
  EXPECT_EQ(m.summary.catalog_version, id);
  EXPECT_EQ(m.summary.hl7_version, "2.5.1");
  EXPECT_EQ(m.to_json()["summary"]["detected_profile"]["profile_id"], id);
  EXPECT_EQ(codes_and_paths(*m.validation), std::vector<std::string>{"REQUIRED_FIELD PV1-2"});
  // A request suppresses the detection; another sender is not detected.
  EXPECT_FALSE(parse_message(text, "2.5.1", profiles).detected_profile.has_value());
  EXPECT_FALSE(
      parse_message("MSH|^~\\&|OTHER|FAC|||20240101||ACK|1|P|2.5.1", std::nullopt, profiles)
          .detected_profile);
  delete_profile(id, dir);
  clear_catalog_cache();
}

TEST(Acknowledgement, AnswersAnAdtA01InItsDelimiters) {
  const std::string inbound =
      "MSH|^~\\&|APP|FAC|REC|RFAC|20240101120000||ADT^A01^ADT_A01|C1|P|2.5.1\r"
      "EVN|A01\rPID|1||123^^^MR||DOE^JOHN\rPV1|1|I";
  // Given the message alone, build_ack answers AA with the text "Message accepted", as the MSA
  // line below shows.
  std::string ack = build_ack(inbound);
  std::vector<std::string> lines = platform::split(ack, '\r');
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> msh = platform::split(lines[0], '|');
  ASSERT_EQ(msh.size(), 12u);
  EXPECT_EQ(msh[6].size(), 14u);
  EXPECT_TRUE(std::all_of(msh[6].begin(), msh[6].end(), ::isdigit));
  EXPECT_EQ(msh[9].size(), 20u);
  EXPECT_EQ(msh[9].find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The timestamp and the control id change from call to call. Their form has been checked above,
  // so fixed marks take their place and the rest of the header can be compared whole.
  msh[6] = "<ts>";
  msh[9] = "<id>";
  std::string joined;
  for (size_t i = 0; i < msh.size(); ++i) joined += (i ? "|" : "") + msh[i];
  // Sender and receiver change places: REC and RFAC now send, APP and FAC receive. MSH-9 is ACK
  // alone, and P and 2.5.1 are carried over.
  EXPECT_EQ(joined, "MSH|^~\\&|REC|RFAC|APP|FAC|<ts>||ACK|<id>|P|2.5.1");
  // MSA-2 repeats C1, the control id in the inbound MSH-10, by which the sender can tell what is
  // being answered.
  EXPECT_EQ(lines[1], "MSA|AA|C1|Message accepted");
  EXPECT_EQ(parse_ack_code(ack), "AA");

  // Without a receiver the system names itself; without a version, 2.5.1.
  std::string bare = build_ack("MSH|^~\\&|APP|FAC|||20240101||ADT^A01|C2|P", "AE", "Bad");
  std::vector<std::string> f = platform::split(platform::split(bare, '\r')[0], '|');
  EXPECT_EQ(std::vector<std::string>(f.begin() + 2, f.begin() + 6),
            (std::vector<std::string>{"ZEZAZUZA7", "ZOVADIVUV", "APP", "FAC"}));
  EXPECT_EQ(f[11], "2.5.1");
  EXPECT_EQ(platform::split(bare, '\r')[1], "MSA|AE|C2|Bad");
  EXPECT_EQ(bare.back(), 'd');  // no trailing CR
}

// Whatever comes in, the answer is a complete header and an MSA. Delimiters, names and version
// fall back to defaults and the control id to UNKNOWN, while the code and text passed in are kept.
// Even a bare MSH, with no field character after it, ends up here.
TEST(Acknowledgement, FallsBackForTextThatIsNotAMessage) {
  for (std::string_view inbound : {"", "PID|1||123", "\x01\x02garbage", "MSH"}) {
    std::string ack = build_ack(inbound, "AR", "Rejected");
    std::vector<std::string> lines = platform::split(ack, '\r');
    ASSERT_EQ(lines.size(), 2u);
    std::vector<std::string> msh = platform::split(lines[0], '|');
    ASSERT_EQ(msh.size(), 12u) << inbound;
    EXPECT_EQ(
        std::vector<std::string>(msh.begin() + 1, msh.begin() + 6),
        (std::vector<std::string>{"^~\\&", "ZEZAZUZA7", "ZOVADIVUV", "REMOTEAPP", "REMOTEFAC"}));
    EXPECT_EQ(msh[11], "2.5.1");
    EXPECT_EQ(lines[1], "MSA|AR|UNKNOWN|Rejected");
  }
}

TEST(Acknowledgement, KeepsCustomDelimitersAndEscapesTheText) {
  std::string ack = build_ack("MSH#$~\\&#APP#FAC#REC##20240101##ADT$A01#C9#P#2.3", "AE",
                              "PID-3 holds A#B$C~D&E\\F\rNTE#x\nZ");
  std::vector<std::string> lines = platform::split(ack, '\r');
  ASSERT_EQ(lines.size(), 2u);
  // These 27 characters end with the separator after MSH-5. The timestamp further on varies, so
  // the remaining fields are checked one by one.
  EXPECT_EQ(lines[0].substr(0, 27), "MSH#$~\\&#REC#ZOVADIVUV#APP#");
  std::vector<std::string> fields = platform::split(lines[0], '#');
  ASSERT_EQ(fields.size(), 12u);
  EXPECT_EQ(fields[5], "FAC");
  EXPECT_EQ(fields[8], "ACK");
  EXPECT_EQ(fields[10], "P");
  EXPECT_EQ(fields[11], "2.3");
  EXPECT_EQ(lines[1],
            "MSA#AE#C9#PID-3 holds A\\F\\B\\S\\C\\R\\D\\T\\E\\E\\F\\X0D\\NTE\\F\\x\\X0A\\Z");
  // The quoted content stays in MSA-3 and the code is still read.
  ParsedMessage parsed = parse_message(ack);
  // An unescaped \r would have made NTE a third segment, and an unescaped # would have added
  // fields to the MSA.
  EXPECT_EQ(parsed.segment_count(), 2u);
  EXPECT_EQ(parsed.segment(1).field_count(), 3u);
  EXPECT_EQ(parse_ack_code(ack), "AE");
}

TEST(Acknowledgement, FieldCharacterThatIsAlsoTheEscapeCharacter) {
  // MSH-2 of two characters: the defaults fill in, and their escape character is the field
  // character, so no escape sequence can be written: the text loses its delimiters instead.
  const std::string inbound = "MSH\\ab\\APP\\FAC\\\\\\\\\\ADT^A01\\C1";
  ParsedMessage parsed = parse_message(inbound);
  // Both conditions are needed for the case to arise; with a separate escape character the text
  // would be escaped instead.
  ASSERT_EQ(parsed.delimiters.field, '\\');
  ASSERT_EQ(parsed.delimiters.escape, '\\');
  std::string ack = build_ack(inbound, "AE", "bad\\value\r|x");
  std::vector<std::string> lines = platform::split(ack, '\r');
  ASSERT_EQ(lines.size(), 2u);
  // The backslash and the \r have each become a blank, which keeps the MSA to four parts. The bar
  // stays, as it is no delimiter of this message.
  EXPECT_EQ(platform::split(lines[1], '\\'),
            (std::vector<std::string>{"MSA", "AE", "C1", "bad value |x"}));
}

TEST(Acknowledgement, ReadsTheCodeOfTheFirstMsa) {
  EXPECT_EQ(parse_ack_code("MSH|^~\\&|A\rMSA|AE|X"), "AE");
  // The first MSA decides, and its code comes back with its blanks, so a caller that compares
  // codes gets them untrimmed.
  EXPECT_EQ(parse_ack_code("MSH|^~\\&|A\rMSA| ae |X\rMSA|AA"), " ae ");
  EXPECT_EQ(parse_ack_code("MSA|CA|1"), "CA");
  // Segment names are matched by case, so this text has no MSA. That gives an empty string, as do
  // a header alone and an empty text.
  EXPECT_EQ(parse_ack_code("MSH|^~\\&|A\rmsa|AA"), "");
  EXPECT_EQ(parse_ack_code("MSH|^~\\&|A"), "");
  EXPECT_EQ(parse_ack_code(""), "");
  // The field character is taken from the MSH, so the MSA is split on # and not on the usual bar.
  EXPECT_EQ(parse_ack_code("MSH#^~\\&#A\rMSA#AR#1"), "AR");
  EXPECT_NE(std::find(ACK_ACCEPT_CODES.begin(), ACK_ACCEPT_CODES.end(), "CA"),
            ACK_ACCEPT_CODES.end());
  EXPECT_EQ(ACK_REJECT_CODES.size(), 4u);
}

TEST(Acknowledgement, ControlIdsAndTimestamps) {
  std::string a = generate_control_id();
  std::string b = generate_control_id();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The id is the start of a UUID written without hyphens: its first two groups take 8 and 4
  // digits, which puts the version digit at index 12.
  EXPECT_EQ(a[12], '4');  // the UUID's version digit
  std::string ts = timestamp_now();
  EXPECT_EQ(ts.size(), 14u);
  // A generated timestamp satisfies the same TS pattern that incoming messages are held to.
  EXPECT_TRUE(matches_datatype_pattern("TS", ts));
  EXPECT_EQ(ts.substr(0, 2), "20");
}

}  // namespace
}  // namespace tavrin::hl7

namespace tavrin::hl7 {
namespace {

// Messages as real senders write them, read with the built-in tables alone: whether a
// definitions file lies beside the test binary must not matter.
class BuiltinTablesValidation : public ::testing::Test {
 protected:
  // The suite's environment already reads the built-in tables alone; setting it again keeps this
  // fixture right on its own, and leaving it so keeps the tests after it on the same tables.
  void SetUp() override { use_spec_catalog_file(""); }
};

// `first` padded with "^X" components up to `count` components.
std::string with_components(std::string first, size_t count) {
  // There is one component more than there are ^ characters. 123456^^^HOSP^MR has five, so a count
  // of 10 appends ^X five times; a text already at or above count comes back unchanged.
  size_t have = static_cast<size_t>(std::count(first.begin(), first.end(), '^')) + 1;
  for (; have < count; ++have) first += "^X";
  return first;
}

TEST_F(BuiltinTablesValidation, ValidMessagesGetOnlyTheFindingsTheStandardSupports) {
  // Stops right before MSH-9, so a row that uses it goes on with its own type, control id,
  // processing id and version.
  const std::string msh = "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240301120000||";
  const std::string pid = "PID|1||123456^^^HOSP^MR||DOE^JANE^^^^^L||19800101|F\r";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
  };
  // Limits are tried from both sides. In 2.5, CX with 10 components and XCN with 23 pass, while 11
  // and 24 give one finding each at the first one too many. The 21 characters in PID-2 are too
  // long in 2.5.1, whereas 300 characters in MSH-3 pass in 2.7.1. An empty list means that not
  // even a warning is accepted.
  const std::vector<Case> cases = {
      // EVN is defined by the definitions file, not by the built-in tables.
      {"ADT^A01 with a name type (XPN-7)",
       msh + "ADT^A01^ADT_A01|MSG1|P|2.5.1\rEVN|A01|20240301120000\r" + pid + "PV1|1|I|ICU^101^A",
       {"UNKNOWN_SEGMENT EVN"}},
      {"a 2.3.1 header, timestamp and identifier",
       "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240301120000.1234+0100||ADT^A01|MSG2|P|2.3.1\r"
       "EVN|A01\rPID|1||123456789^^^HOSP^MR||DOE^JANE^^^^^L^A\rPV1|1|I",
       {"UNKNOWN_SEGMENT EVN"}},
      {"a 2.3 name type",
       msh + "ADT^A01|MSG2A|P|2.3\rEVN|A01\rPID|1||123456^^^HOSP^MR||DOE^JANE^^^^^L\rPV1|1|I\r",
       {"UNKNOWN_SEGMENT EVN"}},
      {"a 2.2 name type",
       msh + "ADT^A01|MSG2B|P|2.2\rEVN|A01\rPID|1||123456||DOE^JANE^^^^^L\rPV1|1|I\r",
       {"UNKNOWN_SEGMENT EVN"}},
      {"a 2.4 identifier list",
       msh + "ADT^A08|MSG3|P|2.4\rEVN|A08\r" +
           "PID|1||1234567890^^^HOSPITAL&1.2.840.1&ISO^MR^FAC||DOE^JANE^^^^^L\r"
           "PV1|1|O",
       {"UNKNOWN_SEGMENT EVN"}},
      {"a diagnosis with its description",
       msh + "ORM^O01|MSG4|P|2.5.1\r" + pid +
           "ORC|NW|ORD1\rOBR|1|ORD1||CBC^Complete blood count^L\r"
           "DG1|1||C22.0^Liver cell carcinoma^I10|MAL NEO LIVER, PRIMARY|20240301|A",
       {}},
      {"SIU^S12 without a visit or personnel",
       msh + "SIU^S12|MSG5|P|2.5\rSCH|APT1|APT1|||||ROUTINE^Routine\r" + pid +
           "RGS|1|A\rAIS|1|A|CONSULT^Consultation",
       {}},
      {"ORU^R01 without a patient",
       msh + "ORU^R01|MSG6|P|2.5.1\rOBR|1|ORD1|FIL1|GLU^Glucose^L\r"
             "OBX|1|NM|GLU^Glucose^L||5.4|mmol/L|3.9-5.8|N|||F",
       {}},
      {"a specimen's role and collection time",
       msh + "ORU^R01|MSG7|P|2.5.1\rOBR|1|ORD1|FIL1|GLU^Glucose^L\r"
             "SPM|1|SP1^LAB||BLD^Whole blood^HL70487|||||||P^^HL70369||||||20240301080000",
       {}},
      {"ADT^A24 links two patients without a merge",
       msh + "ADT^A24|MSG8|P|2.5.1\rEVN|A24\rPID|1||111^^^HOSP^MR||DOE^JANE\r"
             "PID|2||222^^^HOSP^MR||DOE^JANE",
       {"UNKNOWN_SEGMENT EVN"}},
      {"XCN, CX and XAD with every component of 2.5",
       msh + "ADT^A01|MSG9|P|2.5\rEVN|A01\rPID|1||" + with_components("123456^^^HOSP^MR", 10) +
           "||DOE^JANE^^^^^L||19800101|F|||" + with_components("1 MAIN ST^^TOWN^ST^12345", 14) +
           "\rPV1|1|I|||||" + with_components("1234^SMITH^JOHN", 23),
       {"UNKNOWN_SEGMENT EVN"}},
      {"components beyond the standard's",
       msh + "ADT^A01|MSG10|P|2.5\rEVN|A01\rPID|1||" + with_components("123456", 11) +
           "||DOE^JANE\rPV1|1|I|||||" + with_components("1234^SMITH^JOHN", 24),
       {"UNKNOWN_SEGMENT EVN", "EXTRA_COMPONENT PID-3.11", "EXTRA_COMPONENT PV1-7.24"}},
      {"a patient id longer than 2.5.1 allows",
       msh +
           "ADT^A01|MSG11|P|2.5.1\rEVN|A01\rPID|1|ALT-12345678901234567||123456^^^HOSP^MR||DOE^JANE"
           "\rPV1|1|I",
       {"UNKNOWN_SEGMENT EVN", "FIELD_LENGTH PID-2"}},
      {"2.7.1 gives the sending application no length",
       "MSH|^~\\&|" + std::string(300, 'A') +
           "|HOSP|EHR|HOSP|20240301120000||ORU^R01|MSG12|P|2.7.1\r"
           "OBR|1|ORD1|FIL1|GLU^Glucose^L",
       {}},
  };
  for (const Case& c : cases) {
    // Compares codes and paths in order, so an extra finding fails the row too; the description
    // names it on failure.
    EXPECT_EQ(codes_and_paths(findings(c.text)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tavrin::hl7
