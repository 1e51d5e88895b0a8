/*
 * Table-driven tests of the functions that address HL7 values by a textual path such as PID-5.1. A
 * path is first parsed into segment, occurrence, field, component and subcomponent, and reads and
 * writes both take that same text form. Reads run against a parsed message and against raw text
 * and must agree. Writes return a new string whose segments are joined by a carriage return, so
 * the tables compare whole messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hl7/codec/field_path.h"
#include "hl7/codec/parser.h"

namespace tavrin::hl7 {
namespace {

// PID-5 repeats, PID-11 has subcomponents and an empty second component, and the two OBX segments
// differ in field 5, so a read that lands one place off gives a visibly different value.
const std::string kMessage =
    "MSH|^~\\&|APP|FAC|||20240101||ADT^A01|C1|P|2.5.1\r"
    "EVN|A01\r"
    "PID|1||123^^^MR||DOE^JOHN~SMITH^JANE||||||1 MAIN&APT 2^^TOWN\r"
    "OBX|1|ST|A||first\r"
    "OBX|2|ST|B||second";

// Occurrence 1 is the default when there are no brackets, and 0 stands for every occurrence,
// written as [*] or [0]. Parts the path leaves out stay nullopt.
TEST(FieldPath, ParsesTheTextForm) {
  struct Case {
    std::string text;
    FieldPathRef expected;
  };
  // The limit is on the value, not on the digit count: a long run of zeros before 3 still reads as
  // 3. Field 10000 is accepted, and an occurrence may be larger, as 50000 shows.
  const std::vector<Case> cases = {
      {"MSH-9", {"MSH", 1, 9, std::nullopt, std::nullopt}},
      {"PID-5.1", {"PID", 1, 5, 1, std::nullopt}},
      {"OBX[2]-5", {"OBX", 2, 5, std::nullopt, std::nullopt}},
      {"OBX[*]-5.1", {"OBX", 0, 5, 1, std::nullopt}},
      {"OBX[0]-5", {"OBX", 0, 5, std::nullopt, std::nullopt}},
      {"PID-11.1.2", {"PID", 1, 11, 1, 2}},
      {"PID", {"PID", 1, std::nullopt, std::nullopt, std::nullopt}},
      {"  PID-05 \t", {"PID", 1, 5, std::nullopt, std::nullopt}},
      {"Z01[3]", {"Z01", 3, std::nullopt, std::nullopt, std::nullopt}},
      {"PID-0000000000000000000000003", {"PID", 1, 3, std::nullopt, std::nullopt}},
      {"PID-10000", {"PID", 1, 10000, std::nullopt, std::nullopt}},
      {"OBX[50000]-1", {"OBX", 50000, 1, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_field_path(c.text), c.expected) << c.text;
}

TEST(FieldPath, RefusesEverythingElseWithThePathError) {
  for (std::string_view bad :
       {"", "PI", "pid-3", "PID-3.", "PID-1.2.3.4", "PID[]-1", "PID -1", "PID-", "PID-a", "PID[*",
        "PID[-1]-2", "PID-1..2", "PID.1", "PID-1-2", "PIDX-1", "P D-1",
        // numbers that overflow or exceed the cap
        "PID-99999999999999999999999", "PID-10001", "OBX[2147483648]-1", "PID-1.10001",
        "PID-1.1.10001", "OBX[99999999999999999999999]", "PID-999999999"}) {
    try {
      parse_field_path(bad);
      // Without this line a path that parses would leave the try block quietly and the test would
      // pass.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const HL7PathError& e) {
      // Bad syntax and numbers out of range share one message, compared in full.
      EXPECT_STREQ(e.what(), "Invalid HL7 path. Expected SEG-1, SEG[2]-3.1, or SEG[*]-3.1 format.");
    }
  }
}

TEST(FieldPath, ReadsRawValuesWithDefaults) {
  ParsedMessage m = parse_message(kMessage);
  struct Case {
    std::string path;
    std::string expected;
  };
  // The default stands in for a missing segment, component or subcomponent, and for an empty
  // component, but a missing field reads as empty. Component paths look at the first repetition
  // only: DOE^JOHN has two components, so PID-5.3 gives the default although SMITH^JANE follows.
  const std::vector<Case> cases = {
      {"PID-5", "DOE^JOHN~SMITH^JANE"},
      {"PID-5.1", "DOE"},
      {"PID-5.2", "JOHN"},
      {"PID-5.3", "<d>"},  // past the last component of the first repetition
      {"PID-5.0", "<d>"},
      {"PID-11.1.2", "APT 2"},
      {"PID-11.1.3", "<d>"},
      {"PID-11.2.1", "<d>"},  // an empty component
      {"PID-2", ""},          // a missing field is empty, not the default
      {"PID-2.1", "<d>"},
      {"PID-40", ""},
      {"PID-0", ""},
      {"PID", "PID|1||123^^^MR||DOE^JOHN~SMITH^JANE||||||1 MAIN&APT 2^^TOWN"},
      {"ZZZ-1", "<d>"},
      {"OBX-5", "first"},
      {"OBX[2]-5", "second"},
      {"OBX[*]-5", "first"},
      {"OBX[3]-5", "<d>"},
      {"MSH-1", "|"},
      {"MSH-2", "^~\\&"},
      {"MSH-9.2", "A01"},
      {" MSH-10 ", "C1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_path_value(m, c.path, "<d>"), c.expected) << c.path;
    EXPECT_EQ(get_path_value(std::string_view(kMessage), c.path, "<d>"), c.expected) << c.path;
  }
  EXPECT_EQ(get_path_value(m, "PID-5.3"), "");
  EXPECT_THROW(get_path_value(m, "pid-3"), HL7PathError);
  EXPECT_THROW(get_path_value(std::string_view(kMessage), "PID-3."), HL7PathError);
}

TEST(FieldPath, WritesRawValuesIntoLines) {
  struct Case {
    std::string text;
    std::string path;
    std::string value;
    std::string expected;
  };
  const std::string msh = "MSH|^~\\&|A";
  // Short lines are padded up to the target: PID-5.4.2 on an empty field needs three component
  // marks and one subcomponent mark, giving ^^^&X. A component write keeps the other repetitions,
  // while a whole-field write replaces them all. MSH-1 is the separator itself, so writing it
  // changes nothing, and MSH-5 sits after the fourth separator.
  const std::vector<Case> cases = {
      {msh + "\rPID|1||||DOE^JOHN~SMITH^JANE", "PID-5.1", "SMITH",
       msh + "\rPID|1||||SMITH^JOHN~SMITH^JANE"},
      {msh + "\rPID|1||||", "PID-5.4.2", "X", msh + "\rPID|1||||^^^&X"},
      {msh + "\rPID|1||||A&B^C", "PID-5.1.3", "Z", msh + "\rPID|1||||A&B&Z^C"},
      {msh + "\rPID|1|2|3", "PID-30", "V", msh + "\rPID|1|2|3" + std::string(27, '|') + "V"},
      {msh + "\rPID", "PID-2", "V", msh + "\rPID||V"},
      {msh + "\rPID|1||||DOE^JOHN~SMITH^JANE", "PID-5", "X", msh + "\rPID|1||||X"},
      {msh + "\rOBX|1|a\rOBX|2|b", "OBX[*]-2", "z", msh + "\rOBX|1|z\rOBX|2|z"},
      {msh + "\rOBX|1|a\rOBX|2|b", "OBX-2", "z", msh + "\rOBX|1|z\rOBX|2|b"},
      {msh + "\rOBX|1|a\rOBX|2|b", "OBX[2]-2", "z", msh + "\rOBX|1|a\rOBX|2|z"},
      {msh + "\rOBX|1|a\rOBX|2|b", "OBX[3]-2", "z", msh + "\rOBX|1|a\rOBX|2|b"},
      {msh + "\n\nOBX|1|a\r\n", "ZZZ-2", "z", msh + "\rOBX|1|a"},  // nothing appended
      {msh + "\rPID|1", "PID", "PID|2", msh + "\rPID|2"},
      {msh + "\rPID|1\rPV1|1", "PID", "", msh + "\r\rPV1|1"},
      {"MSH|^~\\&|A|B", "MSH-1", "#", "MSH|^~\\&|A|B"},
      {"MSH|^~\\&|", "MSH-3", "APP", "MSH|^~\\&|APP"},
      {"MSH|^~\\&", "MSH-5", "R", "MSH|^~\\&|||R"},
      {"MSH|^~\\&|A^B", "MSH-3.2", "C", "MSH|^~\\&|A^C"},
      {"MSH#$~\\&#A$B\rPID#1", "PID-3.2", "X", "MSH#$~\\&#A$B\rPID#1##$X"},
      {msh + "\rPID|1", "PID-3", "A|B^C\rX", msh + "\rPID|1||A|B^C\rX"},  // written raw
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_hl7_path(c.text, c.path, c.value), c.expected) << c.path << " on " << c.text;
  }
  // A new MSH-2 changes the encoding characters of later reads.
  std::string changed = set_hl7_path("MSH|^~\\&|A^B", "MSH-2", "$~\\&");
  EXPECT_EQ(changed, "MSH|$~\\&|A^B");
  EXPECT_EQ(parse_message(changed).delimiters.component, '$');
  // The stored value is not re-encoded: ^ is now ordinary data, so the first component is the
  // whole of A^B.
  EXPECT_EQ(get_path_value(std::string_view(changed), "MSH-3.1"), "A^B");
  EXPECT_EQ(set_field_value(msh + "\rPID|1", "PID", 3, "X"), msh + "\rPID|1||X");
}

// Reading position 0 gives an empty or default value, but writing to it throws.
TEST(FieldPath, RefusedWritesChangeNothing) {
  const std::string text = "MSH|^~\\&|A\rPID|1";
  // Huge numbers would pad the line with that many delimiters; position 0 names no place.
  for (std::string_view bad : {"PID-999999999", "PID-3.99999999999999999999", "PID-10001", "PID-0",
                               "PID-1.0", "PID-1.1.0", "pid-1", "PID-1."}) {
    std::string before = text;
    EXPECT_THROW(set_hl7_path(text, bad, "X"), HL7PathError) << bad;
    EXPECT_EQ(text, before);
  }
  // The numeric entry point enforces the same range, though it has no path text to parse.
  EXPECT_THROW(set_field_value(text, "PID", -1, "X"), HL7PathError);
  EXPECT_THROW(set_field_value(text, "PID", 20000, "X"), HL7PathError);
  // The largest allowed number pads a bounded line.
  std::string padded = set_hl7_path(text, "PID-10000.3", "X");
  // PID|1 has one separator, so 9999 more are added before ^^X.
  EXPECT_EQ(get_path_value(std::string_view(padded), "PID-10000.3"), "X");
}

// Line ends around either part are dropped, inner line feeds become carriage returns, and an empty
// message gets no leading separator. A second MSH is appended like any other segment.
TEST(FieldPath, AppendsSegmentsAtTheEnd) {
  EXPECT_EQ(append_segment("", "NTE|1\n"), "NTE|1");
  EXPECT_EQ(append_segment("MSH|^~\\&\r\n", ""), "MSH|^~\\&");
  EXPECT_EQ(append_segment("MSH|^~\\&\r\n", "\nNTE|1\nNTE|2\n"), "MSH|^~\\&\rNTE|1\rNTE|2");
  EXPECT_EQ(append_segment("MSH|^~\\&\rPID|1", "MSH|^~\\&"), "MSH|^~\\&\rPID|1\rMSH|^~\\&");
}

}  // namespace
}  // namespace tavrin::hl7
