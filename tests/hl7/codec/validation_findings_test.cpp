// Findings pinned whole, text for text and in order, for messages that reach every check of a
// field (repetitions, lengths, data types, components, MSH-1 and MSH-2, custom delimiters, other
// catalogs): validation reads its rules from tables and scans values once, and none of that may
// change what is found.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec_test_env.h"
#include "hl7/codec/parser.h"
#include "hl7/codec/validation.h"
#include "hl7/codec/validation_fields.h"
#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"
#include "platform/json_text.h"

namespace tavrin::hl7 {
namespace {

// Validates one message and writes its findings in the order reported, one JSON object a line with
// no newline at the end. A message without findings gives an empty string, which the ORU^R01 case
// in 2.4 expects. Because the text is compared whole, a changed key, wording, column or order
// shows up as a difference.
std::string findings_text(std::string_view message, std::optional<std::string_view> version) {
  // The result needs a name: the loop below walks a list that belongs to it, and before C++23 a
  // temporary in the loop head would be gone by the first finding.
  const ParsedMessage parsed = parse_and_validate(message, version);
  std::string out;
  for (const ValidationIssue& i : *parsed.validation) {
    // out is empty only before the first object, as an object is never written as nothing, so the
    // separator stands between objects and the text ends on a closing brace like the raw strings
    // in the table.
    if (!out.empty()) out += "\n";
    out += platform::to_json_text(i.to_json());
  }
  return out;
}

// Pins the complete output instead of picking out codes, so a finding that should not be there
// fails the test as surely as a missing one. Data types are judged by form: 2024 passes as TS and
// 1970010, with seven digits, does not; -1 passes as SI and 1.0 does not. Three of the messages
// appear twice, once read with their own version and once with 2.3 asked for.
TEST(ValidationFindings, StayExactlyAsTheyWere) {
  // A row whose message type is absent or unknown gets no MISSING_SEGMENT, since nothing says
  // which segments it needs: compare the rows without MSH-9 and with ADT^A99 to those with
  // ADT^A01. A segment the catalog does not define, such as EVN in 2.5.1, still counts as present
  // where it is sent.
  struct Case {
    // One row mixes \r\r, a lone \n and a line of blanks and expects nothing but the missing EVN:
    // the empty lines give no finding of their own, and PV1 after the gap still counts as present.
    std::string_view message;
    // Without a value MSH-12 picks the catalog; with one, the request does. The 2.3 message gives
    // the same text both ways. A 2.5.1 message asked for as 2.3 opens with VERSION_MISMATCH and is
    // measured by other tables: CX then ends after 6 components instead of 10, and the 54
    // characters of PID-3[2] exceed a limit of 20.
    std::optional<std::string_view> version;
    // Lines and columns count from 1, and the column is that of the field, not of the repetition.
    // In PID|1||123~~456~||DOE seven characters stand before PID-3, so it starts at 8; nine
    // characters and two bars later PID-5 starts at 19. Both empty repetitions of PID-3 report
    // column 8.
    std::string_view findings;  // one JSON object a line
  };
  // Two repetition characters in a row add one finding for the field and one for each empty
  // repetition; a lone one at the start or end adds only the latter. So 123~~456~ is four
  // repetitions and gives PID-3, PID-3[2] and PID-3[4], while DOE^JOHN~ gives just PID-5[2]. The
  // path of the first repetition has no index, though its number is still written. Under MSH|#@!$%
  // the same rules work on @, and 12#34@56@@78 reports its third repetition.
  const std::vector<Case> cases = {
      {"MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5.1\rPID|1||123~~456~||DOE^JOHN~||19700101|"
       "M\rPV1|1|I",
       std::nullopt,
       R"({"severity": "warning", "type": "warning", "message": "Empty repetition detected in PID-3.", "code": "EMPTY_REPETITION", "path": "PID-3", "segment": "PID", "field": 3, "line": 2, "column": 8}
{"severity": "warning", "type": "warning", "message": "Repetition 2 in PID-3 is empty.", "code": "EMPTY_REPETITION", "path": "PID-3[2]", "segment": "PID", "field": 3, "repetition": 2, "line": 2, "column": 8}
{"severity": "warning", "type": "warning", "message": "Repetition 4 in PID-3 is empty.", "code": "EMPTY_REPETITION", "path": "PID-3[4]", "segment": "PID", "field": 3, "repetition": 4, "line": 2, "column": 8}
{"severity": "warning", "type": "warning", "message": "Repetition 2 in PID-5 is empty.", "code": "EMPTY_REPETITION", "path": "PID-5[2]", "segment": "PID", "field": 5, "repetition": 2, "line": 2, "column": 19}
{"severity": "error", "type": "error", "message": "ADT^A01 requires segment EVN.", "code": "MISSING_SEGMENT", "path": "EVN", "segment": "EVN"})"},
      {"MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5.1\rPID|x||~123^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^"
       "^^^^^^^^^^^^^^^^^^||DOE^JOHN^A^B^C^D^E^F^G^H^I^J^K^L^M^N^O^P~~||1970010|M",
       std::nullopt,
       R"({"severity": "error", "type": "error", "message": "Value does not conform to SI.", "code": "DATATYPE", "path": "PID-1", "segment": "PID", "field": 1, "repetition": 1, "line": 2, "column": 5}
{"severity": "warning", "type": "warning", "message": "Repetition 1 in PID-3 is empty.", "code": "EMPTY_REPETITION", "path": "PID-3", "segment": "PID", "field": 3, "repetition": 1, "line": 2, "column": 8}
{"severity": "warning", "type": "warning", "message": "Unexpected extra component for PID-3 (CX).", "code": "EXTRA_COMPONENT", "path": "PID-3[2].11", "segment": "PID", "field": 3, "component": 11, "repetition": 2, "line": 2, "column": 8}
{"severity": "warning", "type": "warning", "message": "Empty repetition detected in PID-5.", "code": "EMPTY_REPETITION", "path": "PID-5", "segment": "PID", "field": 5, "line": 2, "column": 65}
{"severity": "warning", "type": "warning", "message": "Repetition 2 in PID-5 is empty.", "code": "EMPTY_REPETITION", "path": "PID-5[2]", "segment": "PID", "field": 5, "repetition": 2, "line": 2, "column": 65}
{"severity": "warning", "type": "warning", "message": "Repetition 3 in PID-5 is empty.", "code": "EMPTY_REPETITION", "path": "PID-5[3]", "segment": "PID", "field": 5, "repetition": 3, "line": 2, "column": 65}
{"severity": "warning", "type": "warning", "message": "Unexpected extra component for PID-5 (XPN).", "code": "EXTRA_COMPONENT", "path": "PID-5.15", "segment": "PID", "field": 5, "component": 15, "repetition": 1, "line": 2, "column": 65}
{"severity": "error", "type": "error", "message": "Value does not conform to TS.", "code": "DATATYPE", "path": "PID-7", "segment": "PID", "field": 7, "repetition": 1, "line": 2, "column": 109}
{"severity": "error", "type": "error", "message": "ADT^A01 requires segment EVN.", "code": "MISSING_SEGMENT", "path": "EVN", "segment": "EVN"}
{"severity": "error", "type": "error", "message": "ADT^A01 requires segment PV1.", "code": "MISSING_SEGMENT", "path": "PV1", "segment": "PV1"})"},
      {"MSH|^~\\&|A|B|C|D|2024|||1|P|2.3\rEVN|A01|bad\rPID|1.5||1^2^3~4^5^6\rZZZ|1\rOBX|1|NM|x||12."
       "5.6|||||||||abc",
       std::nullopt,
       R"({"severity": "error", "type": "error", "message": "MSH-9 is required.", "code": "REQUIRED_FIELD", "path": "MSH-9", "segment": "MSH", "field": 9, "line": 1}
{"severity": "warning", "type": "warning", "message": "Segment EVN is not defined for HL7 2.3.", "code": "UNKNOWN_SEGMENT", "path": "EVN", "segment": "EVN", "line": 2}
{"severity": "error", "type": "error", "message": "Value does not conform to SI.", "code": "DATATYPE", "path": "PID-1", "segment": "PID", "field": 1, "repetition": 1, "line": 3, "column": 5}
{"severity": "warning", "type": "warning", "message": "Segment ZZZ is not defined for HL7 2.3.", "code": "UNKNOWN_SEGMENT", "path": "ZZZ", "segment": "ZZZ", "line": 4}
{"severity": "error", "type": "error", "message": "Value does not conform to TS.", "code": "DATATYPE", "path": "OBX-14", "segment": "OBX", "field": 14, "repetition": 1, "line": 5, "column": 28})"},
      {"MSH|^~\\&|A|B|C|D|2024|||1|P|2.3\rEVN|A01|bad\rPID|1.5||1^2^3~4^5^6\rZZZ|1\rOBX|1|NM|x||12."
       "5.6|||||||||abc",
       "2.3",
       R"({"severity": "error", "type": "error", "message": "MSH-9 is required.", "code": "REQUIRED_FIELD", "path": "MSH-9", "segment": "MSH", "field": 9, "line": 1}
{"severity": "warning", "type": "warning", "message": "Segment EVN is not defined for HL7 2.3.", "code": "UNKNOWN_SEGMENT", "path": "EVN", "segment": "EVN", "line": 2}
{"severity": "error", "type": "error", "message": "Value does not conform to SI.", "code": "DATATYPE", "path": "PID-1", "segment": "PID", "field": 1, "repetition": 1, "line": 3, "column": 5}
{"severity": "warning", "type": "warning", "message": "Segment ZZZ is not defined for HL7 2.3.", "code": "UNKNOWN_SEGMENT", "path": "ZZZ", "segment": "ZZZ", "line": 4}
{"severity": "error", "type": "error", "message": "Value does not conform to TS.", "code": "DATATYPE", "path": "OBX-14", "segment": "OBX", "field": 14, "repetition": 1, "line": 5, "column": 28})"},
      {"MSH|#@!$%|A|B|C|D|20240101||ORU#R01|1|P|2.5.1\rPID|1||12#34@56@@78||X#Y#Z\rOBR|1\rOBX|1|ST|"
       "code#text||v1@v2@@%&$|units",
       std::nullopt,
       R"({"severity": "warning", "type": "warning", "message": "MSH-2 length 5 exceeds max length 4.", "code": "FIELD_LENGTH", "path": "MSH-2", "segment": "MSH", "field": 2, "repetition": 1, "line": 1, "column": 5}
{"severity": "warning", "type": "warning", "message": "Empty repetition detected in PID-3.", "code": "EMPTY_REPETITION", "path": "PID-3", "segment": "PID", "field": 3, "line": 2, "column": 8}
{"severity": "warning", "type": "warning", "message": "Repetition 3 in PID-3 is empty.", "code": "EMPTY_REPETITION", "path": "PID-3[3]", "segment": "PID", "field": 3, "repetition": 3, "line": 2, "column": 8}
{"severity": "warning", "type": "warning", "message": "Empty repetition detected in OBX-5.", "code": "EMPTY_REPETITION", "path": "OBX-5", "segment": "OBX", "field": 5, "line": 4, "column": 21}
{"severity": "warning", "type": "warning", "message": "Repetition 3 in OBX-5 is empty.", "code": "EMPTY_REPETITION", "path": "OBX-5[3]", "segment": "OBX", "field": 5, "repetition": 3, "line": 4, "column": 21})"},
      {"PID|x||123\rZZZ|1", std::nullopt,
       R"({"severity": "error", "type": "error", "message": "The first segment must be MSH.", "code": "MISSING_MSH", "line": 1}
{"severity": "error", "type": "error", "message": "Value does not conform to SI.", "code": "DATATYPE", "path": "PID-1", "segment": "PID", "field": 1, "repetition": 1, "line": 1, "column": 5}
{"severity": "warning", "type": "warning", "message": "Segment ZZZ is not defined for HL7 2.5.1.", "code": "UNKNOWN_SEGMENT", "path": "ZZZ", "segment": "ZZZ", "line": 2})"},
      {"MSH|^~\\&", std::nullopt,
       R"({"severity": "error", "type": "error", "message": "MSH-7 is required.", "code": "REQUIRED_FIELD", "path": "MSH-7", "segment": "MSH", "field": 7, "line": 1}
{"severity": "error", "type": "error", "message": "MSH-9 is required.", "code": "REQUIRED_FIELD", "path": "MSH-9", "segment": "MSH", "field": 9, "line": 1}
{"severity": "error", "type": "error", "message": "MSH-10 is required.", "code": "REQUIRED_FIELD", "path": "MSH-10", "segment": "MSH", "field": 10, "line": 1}
{"severity": "error", "type": "error", "message": "MSH-11 is required.", "code": "REQUIRED_FIELD", "path": "MSH-11", "segment": "MSH", "field": 11, "line": 1}
{"severity": "error", "type": "error", "message": "MSH-12 is required.", "code": "REQUIRED_FIELD", "path": "MSH-12", "segment": "MSH", "field": 12, "line": 1})"},
      {"MSH|^~\\&|A|B|C|D|20240101||ADT^A99|1|P|9.9\rPID|1", std::nullopt,
       R"({"severity": "warning", "type": "warning", "message": "Message type ADT^A99 is not recognized in the loaded catalog.", "code": "UNKNOWN_MESSAGE_TYPE"})"},
      {"MSH|^~\\&|A|B|C|D|20240101||MDM^T02|1|P|2.5.1\rTXA|1|DS|AP|notatime\rOBX|1|ED|PDF^Report||^"
       "application^pdf^Base64^AAAA^extra^more|||||||||20240101.12345",
       std::nullopt,
       R"({"severity": "warning", "type": "warning", "message": "Segment TXA is not defined for HL7 2.5.1.", "code": "UNKNOWN_SEGMENT", "path": "TXA", "segment": "TXA", "line": 2}
{"severity": "error", "type": "error", "message": "Value does not conform to TS.", "code": "DATATYPE", "path": "OBX-14", "segment": "OBX", "field": 14, "repetition": 1, "line": 3, "column": 70}
{"severity": "error", "type": "error", "message": "MDM^T02 requires segment EVN.", "code": "MISSING_SEGMENT", "path": "EVN", "segment": "EVN"}
{"severity": "error", "type": "error", "message": "MDM^T02 requires segment PID.", "code": "MISSING_SEGMENT", "path": "PID", "segment": "PID"}
{"severity": "error", "type": "error", "message": "MDM^T02 requires segment PV1.", "code": "MISSING_SEGMENT", "path": "PV1", "segment": "PV1"})"},
      {"MSH|^~\\&|A|B|C|D|20240101120000.12345||ADT^A01|1|P|2.5.1\rEVN|A01|20240101120000+"
       "0100\rPID|-1||1||N||2024010|M\rNK1|1.0\rPV1|1|I|||||||||||||||||||||||||||||||||||||||||"
       "2024010112",
       std::nullopt,
       R"({"severity": "error", "type": "error", "message": "Value does not conform to TS.", "code": "DATATYPE", "path": "MSH-7", "segment": "MSH", "field": 7, "repetition": 1, "line": 1, "column": 18}
{"severity": "warning", "type": "warning", "message": "Segment EVN is not defined for HL7 2.5.1.", "code": "UNKNOWN_SEGMENT", "path": "EVN", "segment": "EVN", "line": 2}
{"severity": "error", "type": "error", "message": "Value does not conform to TS.", "code": "DATATYPE", "path": "PID-7", "segment": "PID", "field": 7, "repetition": 1, "line": 3, "column": 15}
{"severity": "error", "type": "error", "message": "Value does not conform to SI.", "code": "DATATYPE", "path": "NK1-1", "segment": "NK1", "field": 1, "repetition": 1, "line": 4, "column": 5})"},
      {"MSH|^~\\&|A|B|C|D|20240101120000.12345||ADT^A01|1|P|2.5.1\rEVN|A01|20240101120000+"
       "0100\rPID|-1||1||N||2024010|M\rNK1|1.0\rPV1|1|I|||||||||||||||||||||||||||||||||||||||||"
       "2024010112",
       "2.3",
       R"({"severity": "warning", "type": "warning", "message": "Loaded catalog version 2.3 does not match message version 2.5.1.", "code": "VERSION_MISMATCH"}
{"severity": "error", "type": "error", "message": "Value does not conform to TS.", "code": "DATATYPE", "path": "MSH-7", "segment": "MSH", "field": 7, "repetition": 1, "line": 1, "column": 18}
{"severity": "warning", "type": "warning", "message": "Segment EVN is not defined for HL7 2.3.", "code": "UNKNOWN_SEGMENT", "path": "EVN", "segment": "EVN", "line": 2}
{"severity": "error", "type": "error", "message": "Value does not conform to TS.", "code": "DATATYPE", "path": "PID-7", "segment": "PID", "field": 7, "repetition": 1, "line": 3, "column": 15}
{"severity": "error", "type": "error", "message": "Value does not conform to SI.", "code": "DATATYPE", "path": "NK1-1", "segment": "NK1", "field": 1, "repetition": 1, "line": 4, "column": 5})"},
      {"MSH|^~\\&|A|B|C|D|20240101||ADT^A01^ADT_A01|1|P|2.5.1\rPID|1||123||DOE\r\rPV1|1|I\nAL1|1|"
       "DA|x^y^z^w^v\r   \rIN1|1|a^b^c^d^e^f^g^h",
       std::nullopt,
       R"({"severity": "error", "type": "error", "message": "ADT^A01 requires segment EVN.", "code": "MISSING_SEGMENT", "path": "EVN", "segment": "EVN"})"},
      {"MSH|^~\\&|A|B|C|D|20240101||ORU^R01|1|P|2.4\rPID|1\rOBR|1\rOBX|1|SI|a||-5|||||||",
       std::nullopt, R"()"},
      {"MSH||A|B", std::nullopt,
       R"({"severity": "error", "type": "error", "message": "MSH-2 is required.", "code": "REQUIRED_FIELD", "path": "MSH-2", "segment": "MSH", "field": 2, "line": 1}
{"severity": "error", "type": "error", "message": "MSH-7 is required.", "code": "REQUIRED_FIELD", "path": "MSH-7", "segment": "MSH", "field": 7, "line": 1}
{"severity": "error", "type": "error", "message": "MSH-9 is required.", "code": "REQUIRED_FIELD", "path": "MSH-9", "segment": "MSH", "field": 9, "line": 1}
{"severity": "error", "type": "error", "message": "MSH-10 is required.", "code": "REQUIRED_FIELD", "path": "MSH-10", "segment": "MSH", "field": 10, "line": 1}
{"severity": "error", "type": "error", "message": "MSH-11 is required.", "code": "REQUIRED_FIELD", "path": "MSH-11", "segment": "MSH", "field": 11, "line": 1}
{"severity": "error", "type": "error", "message": "MSH-12 is required.", "code": "REQUIRED_FIELD", "path": "MSH-12", "segment": "MSH", "field": 12, "line": 1})"},
      {"MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5.1\rPID|x||~123^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^"
       "^^^^^^^^^^^^^^^^^^||DOE^JOHN^A^B^C^D^E^F^G^H^I^J^K^L^M^N^O^P~~||1970010|M",
       "2.3",
       R"({"severity": "warning", "type": "warning", "message": "Loaded catalog version 2.3 does not match message version 2.5.1.", "code": "VERSION_MISMATCH"}
{"severity": "error", "type": "error", "message": "Value does not conform to SI.", "code": "DATATYPE", "path": "PID-1", "segment": "PID", "field": 1, "repetition": 1, "line": 2, "column": 5}
{"severity": "warning", "type": "warning", "message": "Repetition 1 in PID-3 is empty.", "code": "EMPTY_REPETITION", "path": "PID-3", "segment": "PID", "field": 3, "repetition": 1, "line": 2, "column": 8}
{"severity": "warning", "type": "warning", "message": "PID-3[2] length 54 exceeds max length 20.", "code": "FIELD_LENGTH", "path": "PID-3[2]", "segment": "PID", "field": 3, "repetition": 2, "line": 2, "column": 8}
{"severity": "warning", "type": "warning", "message": "Unexpected extra component for PID-3 (CX).", "code": "EXTRA_COMPONENT", "path": "PID-3[2].7", "segment": "PID", "field": 3, "component": 7, "repetition": 2, "line": 2, "column": 8}
{"severity": "warning", "type": "warning", "message": "Empty repetition detected in PID-5.", "code": "EMPTY_REPETITION", "path": "PID-5", "segment": "PID", "field": 5, "line": 2, "column": 65}
{"severity": "warning", "type": "warning", "message": "Repetition 2 in PID-5 is empty.", "code": "EMPTY_REPETITION", "path": "PID-5[2]", "segment": "PID", "field": 5, "repetition": 2, "line": 2, "column": 65}
{"severity": "warning", "type": "warning", "message": "Repetition 3 in PID-5 is empty.", "code": "EMPTY_REPETITION", "path": "PID-5[3]", "segment": "PID", "field": 5, "repetition": 3, "line": 2, "column": 65}
{"severity": "warning", "type": "warning", "message": "Unexpected extra component for PID-5 (XPN).", "code": "EXTRA_COMPONENT", "path": "PID-5.9", "segment": "PID", "field": 5, "component": 9, "repetition": 1, "line": 2, "column": 65}
{"severity": "error", "type": "error", "message": "Value does not conform to TS.", "code": "DATATYPE", "path": "PID-7", "segment": "PID", "field": 7, "repetition": 1, "line": 2, "column": 109}
{"severity": "error", "type": "error", "message": "ADT^A01 requires segment EVN.", "code": "MISSING_SEGMENT", "path": "EVN", "segment": "EVN"}
{"severity": "error", "type": "error", "message": "ADT^A01 requires segment PV1.", "code": "MISSING_SEGMENT", "path": "PV1", "segment": "PV1"})"},
  };
  for (const Case& c : cases) {
    // The rows carry no name, so the message identifies a failing one; for a message listed twice,
    // the expected text tells which.
    EXPECT_EQ(findings_text(c.message, c.version), c.findings) << c.message;
  }
}

// Allowed values are compared trimmed (the value itself as written), per repetition against its
// first component, and the text lists them sorted, once each.
TEST(ValidationFindings, AllowedValuesTrimmedSortedAndOnce) {
  // The profile is written to the directory the codec tests share. codec_profiles() has to find it
  // there, as parse_and_validate is given only its id.
  const auto& dir = testing::codec_profile_dir();
  // Based on 2.5.1, which supplies whatever is not overridden: the limit of one character on PV1-2
  // seen in the expected findings is not set in this test.
  OrderedJson profile = create_profile("Allowed values", "2.5.1", "", std::nullopt, dir);
  const std::string id = profile["id"].get<std::string>();
  // Four entries come down to two: O counts once, " I " becomes I, and the empty one is left out.
  // Were the empty entry kept, the repetition ^x below, whose first component is empty, would
  // match it.
  upsert_field_override(
      id, "PV1-2",
      OrderedJson{
          {"name", "Patient Class"}, {"type", "ID"}, {"allowed_values", {"O", " I ", "", "O"}}},
      dir);
  // A catalog cached before the override would lack the new rule; after clearing, the next lookup
  // has to build one that holds it.
  clear_catalog_cache();
  const std::string head = "MSH|^~\\&|A|B|||20240101||ACK|1|P|2.5.1\rMSA|AA|1\r";
  const ParsedMessage parsed =
      parse_and_validate(head + "PV1|1|I\rPV1|1|X~O~^x\rPV1|1|I ", id, testing::codec_profiles());
  std::vector<std::string> seen;
  for (const ValidationIssue& i : *parsed.validation) {
    // The dereference of line needs findings that sit on a segment, as those expected here do; a
    // MISSING_SEGMENT, for one, carries no line.
    seen.push_back(i.code + " " + i.path + " " + std::to_string(*i.line) + " " + i.message);
  }
  // Within one repetition the length is reported before the allowed values. Repetition 2 is absent
  // from the list because O passes both checks.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "ALLOWED_VALUES PV1-2 4 Value must be one of: I, O.",
                      "FIELD_LENGTH PV1-2[3] 4 PV1-2[3] length 2 exceeds max length 1.",
                      "ALLOWED_VALUES PV1-2[3] 4 Value must be one of: I, O.",
                      "FIELD_LENGTH PV1-2 5 PV1-2 length 2 exceeds max length 1.",
                      "ALLOWED_VALUES PV1-2 5 Value must be one of: I, O."}));
  // The directory and the cache outlive this test, so the profile and any catalog built from it
  // are removed for the tests that run later.
  delete_profile(id, dir);
  clear_catalog_cache();
}

// A field the quick pass-over lets through makes no finding in the full check, for fields of
// every kind (repetitions, lengths, data types, listed values, components, custom delimiters);
// and the fields with findings are not let through.
TEST(ValidationFindings, QuickPassLetsThroughOnlyFieldsTheFullCheckFindsClean) {
  // Clean and faulty fields are mixed. In the second message 2024XX01 is no TS, x is no SI, and
  // 123^1^2 up to ^10 makes 11 components where CX ends at 10. The third message uses #, $ and !
  // as its field, component and repetition characters.
  const std::string_view messages[] = {
      "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5.1\rPID|1||123~~456~||DOE^JOHN~||19700101|"
      "M\rPV1|1|I",
      "MSH|^~\\&|A|B|C|D|2024XX01||ADT^A01|1|P|2.5.1\rPID|x||123^1^2^3^4^5^6^7^8^9^10||"
      "DOE^JOHN^Q^^^^^^^^^^^^^^^^^^^^^^^^||19700101|Q|",
      "MSH#$!\\&#A#B#C#D#20240101##ADT$A01#1#P#2.5.1\rPID#1##123!456##DOE$JOHN##1970#F",
      "MSH|^~\\&|A|B|C|D|20240101||ORU^R01|1|P|2.3\rOBX|1|NM|GLU^Glucose||12.5x|mg/dL|||||F",
  };
  // Fields the quick pass let through, over all the messages. The check inside the loop runs for
  // these alone, so with none it would prove nothing.
  size_t judged_clean = 0;
  size_t with_findings = 0;
  for (const std::string_view message : messages) {
    // Parsed without validation: field_verdicts supplies both judgements for each field, the quick
    // one in judged_clean and the number of findings of the full check in full_findings.
    const ParsedMessage parsed = parse_message(message);
    for (const for_tests::FieldVerdict& v : for_tests::field_verdicts(parsed)) {
      // The rule runs one way. A field let through must have no findings, or skipping its full
      // check would lose them; a field held back although it is clean is no error here.
      if (v.judged_clean) {
        ++judged_clean;
        EXPECT_EQ(v.full_findings, 0u)
            << message << " segment " << v.segment << " field " << v.position;
      }
      if (v.full_findings > 0) ++with_findings;
    }
  }
  // Fails when the quick pass lets next to nothing through, which would satisfy the check in the
  // loop without exercising it.
  EXPECT_GT(judged_clean, 10u);
  // Keeps faulty fields among the messages, without which a quick pass that lets everything
  // through would look right. PID-3 and PID-5 of the first message and MSH-7 and PID-1 of the
  // second already make four.
  EXPECT_GT(with_findings, 3u);
}

}  // namespace
}  // namespace tavrin::hl7
