// The full definitions catalog the program ships (data/hl7_spec_catalog.json, generated from the
// hl7-dictionary and hl7apy packages), read from where the build puts it beside the test program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hl7/codec/validation.h"
#include "hl7/definitions/catalog.h"

namespace tavrin::hl7 {
namespace {

// Checks the shipped definitions data from two sides: catalogs are looked up by version and
// inspected directly, and sample messages go through parse_and_validate, whose findings show how
// those definitions are applied. Which definitions file is in use is state shared through
// use_spec_catalog_file, so the fixture selects the default path around each test. The helpers
// build message text and flatten the validation issues to strings, so a failed comparison prints
// the findings themselves. Many expected values, such as segment counts, descriptions and source
// texts, are pinned to the data, so regenerating the file from other package releases can mean
// updating them here.
class FullCatalogTest : public ::testing::Test {
 protected:
  // Selects the file explicitly because the choice outlives a single test: MessageHeaderTest, for
  // one, runs with an empty path in half of its cases.
  void SetUp() override { use_spec_catalog_file(default_spec_catalog_path()); }
  void TearDown() override { use_spec_catalog_file(default_spec_catalog_path()); }
};

// Ends each segment with a carriage return, the HL7 segment terminator, the last one included:
// {"MSA|AA", "QAK|Q1"} becomes "MSA|AA\rQAK|Q1\r".
std::string lines(std::initializer_list<const char*> segments) {
  std::string text;
  for (const char* s : segments) text += std::string(s) + "\r";
  return text;
}

// Renders each issue as its code, a space and its message, in the order the validator reported
// them. With errors_only set, issues below error level are dropped; without it an expected list
// must account for those too. The validation result is dereferenced unchecked, so pass only
// messages that were validated.
std::vector<std::string> findings(const ParsedMessage& parsed, bool errors_only) {
  std::vector<std::string> out;
  for (const auto& issue : *parsed.validation) {
    if (!errors_only || issue.is_error()) out.push_back(issue.code + " " + issue.message);
  }
  return out;
}

std::vector<std::string> codes(const ParsedMessage& parsed) {
  std::vector<std::string> out;
  for (const auto& issue : *parsed.validation) out.push_back(issue.code);
  return out;
}

// Looks at issues of every severity, so it also catches a code that findings(parsed, true) would
// filter out.
bool has_code(const ParsedMessage& parsed, std::string_view code) {
  for (const auto& issue : *parsed.validation) {
    if (issue.code == code) return true;
  }
  return false;
}

TEST_F(FullCatalogTest, TheBuildPutsTheFileWhereTheCatalogLooks) {
  EXPECT_TRUE(std::filesystem::is_regular_file(default_spec_catalog_path()))
      << default_spec_catalog_path();
  // Drops catalogs built earlier, so that the lookup below has to build 2.5.1 from the file now
  // selected instead of returning a cached one.
  clear_catalog_cache();
  EXPECT_EQ(get_catalog("2.5.1")->spec_source, "hl7_dictionary");
}

// Messages as interfaces write them, each valid for its version: no error, no unknown segment
// or message type, no missing segment.
TEST_F(FullCatalogTest, RealWorldMessagesValidateWithoutErrors) {
  struct Case {
    const char* what;
    std::string text;
  };
  // The samples vary what a sender may leave out: MSH-9 comes with its structure (ADT^A01^ADT_A01)
  // or without it (ADT^A01), and EVN-1 is filled in some and empty in others, while EVN-2 is
  // present wherever EVN is sent.
  const Case cases[] = {
      {"ADT^A01 with EVN and a name with its type",
       lines({"MSH|^~\\&|ADT|HOSP|LAB|HOSP|20240301120000||ADT^A01^ADT_A01|MSG0001|P|2.5.1",
              "EVN|A01|20240301120000", "PID|1||12345^^^HOSP^MR||DOE^JANE^^^^^L||19800101|F",
              "PV1|1|I|W1^101^1||||1234^SMITH^JOHN"})},
      {"ADT^A40 merging two identifiers",
       lines({"MSH|^~\\&|ADT|HOSP|MPI|HOSP|20240301120000||ADT^A40^ADT_A39|MSG0002|P|2.5.1",
              "EVN|A40|20240301120000", "PID|1||12345^^^HOSP^MR||DOE^JANE",
              "MRG|67890^^^HOSP^MR"})},
      {"ORU^R01 without a patient (the PATIENT group is optional)",
       lines({"MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240301120000||ORU^R01^ORU_R01|MSG0003|P|2.5.1",
              "OBR|1|ORD1|FIL1|GLU^Glucose^L", "OBX|1|NM|GLU^Glucose^L||5.4|mmol/L|||||F"})},
      {"QBP^Q11 with its parameters and response control",
       lines({"MSH|^~\\&|EHR|HOSP|IIS|STATE|20240301120000||QBP^Q11^QBP_Q11|MSG0004|P|2.5.1",
              "QPD|Z34^Request Immunization History^CDCPHINVS|Q1|12345^^^HOSP^MR",
              "RCP|I|5^RD&Records&HL70126"})},
      {"RSP^K11 answering it",
       lines({"MSH|^~\\&|IIS|STATE|EHR|HOSP|20240301120000||RSP^K11^RSP_K11|MSG0005|P|2.5.1",
              "MSA|AA|MSG0004", "QAK|Q1|OK", "QPD|Z34^Request Immunization History^CDCPHINVS|Q1"})},
      {"OMD^O03 dietary order",
       lines({"MSH|^~\\&|EHR|HOSP|DIET|HOSP|20240301120000||OMD^O03^OMD_O03|MSG0006|P|2.5.1",
              "PID|1||12345^^^HOSP^MR||DOE^JANE", "PV1|1|I", "ORC|NW|ORD1",
              "TQ1|1||||||20240301120000", "ODS|D||REG^Regular^L"})},
      {"OUL^R22 for a specimen without container",
       lines({"MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240301120000||OUL^R22^OUL_R22|MSG0010|P|2.5.1",
              "SPM|1|S1||BLD^Blood^HL70487", "OBR|1|ORD1|FIL1|GLU^Glucose^L",
              "OBX|1|NM|GLU^Glucose^L||5.4|mmol/L|||||F"})},
      // MSH-12 is a version identifier: the version, then an internationalisation. IN1-2 is
      // optional in 2.3, required in 2.5.1.
      {"a French 2.5 profile's update",
       lines({"MSH|^~\\&|ADT|HOSP|LAB|HOSP|20240301120000||ADT^A31^ADT_A05|12345|D|2.5^FRA^2.11",
              "EVN||20240301120000", "PID|1||12345^^^HOSP^PI||DUPONT^JEAN^^^^^L", "PV1|1|N"})},
      {"a German 2.3 admission insured without a plan",
       lines({"MSH|^~\\&|ADT|HOSP|LAB|HOSP|20240301120000||ADT^A01|MSG0011|P|2.3^DEU",
              "EVN|A01|20240301120000", "PID|1||12345^^^HOSP^PI||M\u00dcLLER^HANS", "PV1|1|I",
              "IN1|1||INS1"})},
      {"a 2.8.1 message",
       lines({"MSH|^~\\&|ADT|HOSP|LAB|HOSP|20240301120000||ADT^A01^ADT_A01|MSG0007|P|2.8.1",
              "EVN||20240301120000", "PID|1||12345^^^HOSP^MR||DOE^JANE^^^^^L", "PV1|1|I",
              "PV2|||^Chest pain", "ROL|1|AD|AT|1234^SMITH^JOHN"})},
  };
  for (const auto& c : cases) {
    const ParsedMessage parsed = parse_and_validate(c.text);
    // Comparing with an empty list, instead of testing for emptiness, makes a failure print the
    // unexpected findings.
    EXPECT_EQ(findings(parsed, true), std::vector<std::string>{}) << c.what;
    // These three codes are checked separately because the comparison above sees errors only; one
    // reported at a lower severity would slip past it.
    EXPECT_FALSE(has_code(parsed, validation_code::UNKNOWN_SEGMENT)) << c.what;
    EXPECT_FALSE(has_code(parsed, validation_code::UNKNOWN_MESSAGE_TYPE)) << c.what;
    EXPECT_FALSE(has_code(parsed, validation_code::MISSING_SEGMENT)) << c.what;
  }
}

TEST_F(FullCatalogTest, WhatTheStandardRequiresIsStillReported) {
  const ParsedMessage parsed = parse_and_validate(
      lines({"MSH|^~\\&|ADT|HOSP|LAB|HOSP|20240301120000||ADT^A01|MSG0001|P|2.5.1",
             "PID|1||12345^^^HOSP^MR", "PV1|1|I"}));
  // PID ends after its third field, so PID-5 is absent, and no EVN follows MSH. The comparison is
  // ordered: the field finding must come before the missing segment.
  EXPECT_EQ(findings(parsed, true),
            (std::vector<std::string>{"REQUIRED_FIELD PID-5 (Patient Name) is required.",
                                      "MISSING_SEGMENT ADT^A01 requires segment EVN."}));
}

TEST_F(FullCatalogTest, SegmentsAndMessageTypesOfTheStandardAreKnown) {
  const CatalogPtr v251 = get_catalog("2.5.1");
  for (const char* name : {"EVN", "MRG", "PV2", "TQ1", "ROL", "QPD", "QAK", "RCP", "INV", "TCD"}) {
    const SegmentDefinition* segment = v251->segment(name);
    // ASSERT stops the test here, since the next line dereferences the pointer; an unknown segment
    // yields null.
    ASSERT_NE(segment, nullptr) << name;
    // A segment known by name alone, with no field definitions, would pass the null check but fail
    // here.
    EXPECT_GT(segment->field_count(), 0u) << name;
  }
  // The consent segment came with 2.6.
  EXPECT_EQ(v251->segment("CON"), nullptr);
  ASSERT_NE(get_catalog("2.6")->segment("CON"), nullptr);
  EXPECT_EQ(get_catalog("2.6")->segment("CON")->description, "Consent Segment");

  for (const char* type : {"ADT^A40", "OUL^R22", "QBP^Q11", "RSP^K11", "OMD^O03"}) {
    // Two separate answers are needed: the type is offered by the version, and a structure can be
    // found for it.
    EXPECT_TRUE(v251->offers_message_type(type)) << type;
    EXPECT_NE(v251->structure(type), nullptr) << type;
  }
  // A type the built-in tables do not describe takes the standard's description.
  const MessageTypeDefinition a40 = get_message_type("ADT^A40", "2.5.1");
  EXPECT_EQ(a40.name, "ADT^A40");
  EXPECT_EQ(a40.category, "Patient Administration");
  EXPECT_EQ(a40.desc, "Merge patient - patient identifier list");
  EXPECT_EQ(get_message_type("ADT^A01", "2.5.1").name, "Admit Visit") << "built-in record kept";

  const FieldDefinition* evn2 = v251->field("EVN", 2);
  ASSERT_NE(evn2, nullptr);
  EXPECT_EQ(evn2->name, "Recorded Date/Time");
  EXPECT_EQ(evn2->type, "TS");
  EXPECT_TRUE(evn2->required);
  const FieldDefinition* pid5 = v251->field("PID", 5);
  EXPECT_EQ(pid5->attributes["usage"], "R");
  EXPECT_EQ(pid5->attributes["repeatability"], "Y");
  const FieldDefinition* pid8 = v251->field("PID", 8);
  EXPECT_EQ(pid8->attributes["table"], "0001");
  EXPECT_EQ(pid8->attributes["table_name"], "Administrative Sex");
}

// The segments a message must hold are those with a minimum of one outside any optional group.
TEST_F(FullCatalogTest, RequiredSegmentsFollowTheOptionalGroups) {
  struct Case {
    const char* version;
    const char* type;
    std::vector<std::string> required;
  };
  // Order counts in these lists as well as content. In ORU^R01 the PATIENT group has a minimum of
  // 0, so a PID inside it is not demanded, whereas OBR is, which leaves MSH and OBR.
  const Case cases[] = {
      {"2.5.1", "ADT^A01", {"MSH", "EVN", "PID", "PV1"}},
      {"2.5.1", "ORU^R01", {"MSH", "OBR"}},
      {"2.5.1", "SIU^S12", {"MSH", "SCH", "RGS"}},
      {"2.5.1", "ADT^A24", {"MSH", "EVN", "PID"}},
      {"2.5.1", "QBP^Q11", {"MSH", "QPD", "RCP"}},
      {"2.5.1", "ACK", {"MSH", "MSA"}},
      {"2.5.1", "OUL^R22", {"MSH", "SPM", "OBR"}},
      {"2.5.1", "OUL^R23", {"MSH", "SPM", "SAC", "OBR"}},
      {"2.6", "OML^O21", {"MSH", "ORC"}},
      {"2.6", "OMG^O19", {"MSH", "ORC", "OBR"}},
      {"2.3", "ORU^R01", {"MSH", "OBR"}},
      {"2.7.1", "ORU^R01", {"MSH", "OBR"}},
  };
  for (const auto& c : cases) {
    const MessageStructure* s = get_catalog(c.version)->structure(c.type);
    ASSERT_NE(s, nullptr) << c.version << " " << c.type;
    EXPECT_EQ(s->required_segments, c.required) << c.version << " " << c.type;
  }
  // The structure keeps its groups and cardinalities.
  const OrderedJson& oru = get_catalog("2.5.1")->structure("ORU^R01")->attributes;
  ASSERT_TRUE(oru["segments"].is_array());
  // Comparing the dumped text also pins the key order and that min and max are numbers here; an
  // unlimited maximum is the string "*", as two lines below.
  EXPECT_EQ(oru["segments"][0].dump(), R"({"segment":"MSH","min":1,"max":1})");
  EXPECT_EQ(oru["segments"][2]["group"], "PATIENT_RESULT");
  EXPECT_EQ(oru["segments"][2]["max"], "*");
  // Groups nest: an entry names either a segment or a group, and a group carries its own
  // "segments" list. PATIENT is the first entry inside PATIENT_RESULT, and its min of 0 is what
  // makes it optional.
  EXPECT_EQ(oru["segments"][2]["segments"][0]["group"], "PATIENT");
  EXPECT_EQ(oru["segments"][2]["segments"][0]["min"], 0);

  // The message holds just the three segments listed above for SIU^S12: MSH, SCH and RGS. Only
  // MISSING_SEGMENT is ruled out, so other findings do not fail the test.
  const ParsedMessage siu = parse_and_validate(lines(
      {"MSH|^~\\&|SCHED|HOSP|EHR|HOSP|20240301120000||SIU^S12|MSG0008|P|2.5.1",
       "SCH|A1|A1||||ROUTINE^Routine^L||||||||||1234^SMITH^JOHN||||1234^SMITH^JOHN", "RGS|1"}));
  EXPECT_FALSE(has_code(siu, validation_code::MISSING_SEGMENT))
      << testing::PrintToString(codes(siu));
}

// 2.8, 2.8.1 and 2.8.2 are read by their own definitions: CDO came with 2.8, and 2.8 makes
// AUT-13 required.
TEST_F(FullCatalogTest, Versions28AreReadByTheirOwnDefinitions) {
  EXPECT_EQ(get_catalog("2.7.1")->segment("CDO"), nullptr);
  for (const char* v : {"2.8", "2.8.1", "2.8.2"}) {
    const CatalogPtr c = get_catalog(v);
    // Each version must keep its own number; answering 2.8.1 with the 2.8 catalog would fail here.
    EXPECT_EQ(c->version, v);
    EXPECT_EQ(c->spec_source, "hl7apy") << v;
    EXPECT_EQ(c->reference_mode, "hl7apy") << v;
    EXPECT_EQ(c->source_detail,
              std::string("Uses the HL7 v") + v +
                  " segment, field and message structure definitions of the hl7apy package "
                  "(1.3.5, MIT), with the field lengths of v2.7.1 (of the hl7-dictionary package "
                  "(1.0.1, MIT)) where the same field has one, merged on top of the legacy field "
                  "metadata.");
    ASSERT_NE(c->segment("CDO"), nullptr) << v;
    ASSERT_NE(c->field("AUT", 13), nullptr) << v;
    EXPECT_TRUE(c->field("AUT", 13)->required) << v;
    EXPECT_EQ(c->field("PID", 5)->type, "XPN") << v;
  }
  const ParsedMessage parsed =
      parse_and_validate(lines({"MSH|^~\\&|A|B|C|D|20240301120000||RDE^O11^RDE_O11|MSG0009|P|2.8",
                                "PID|1||12345^^^HOSP^MR||DOE^JANE", "ORC|NW|ORD1",
                                "RXE|1|RX1^Drug^L|5||MG^mg^UCUM", "TQ1|1||||||20240301120000",
                                "RXR|PO^Oral^HL70162", "CDO|1|A", "AUT|PLAN1|PAYOR1|||||||||||"}));
  EXPECT_EQ(parsed.catalog->version, "2.8");
  // All severities are compared, so the empty AUT-13 must be the only finding: CDO and the other
  // segments may not raise even a warning.
  EXPECT_EQ(
      findings(parsed, false),
      std::vector<std::string>{"REQUIRED_FIELD AUT-13 (Authorization Referral Type) is required."});
}

// Every event of HL7's event-to-structure table is a type of its structure, in the versions
// that know it.
TEST_F(FullCatalogTest, EventsTakeTheStructureTheyAreWrittenWith) {
  struct Case {
    const char* version;
    const char* type;
    const char* structure;
  };
  const Case cases[] = {
      {"2.3.1", "PPR^PC3", "PPR_PC1"}, {"2.3.1", "SIU^S14", "SIU_S12"},
      {"2.4", "RPA^I10", "RPA_I08"},   {"2.8", "ADT^A04", "ADT_A01"},
      {"2.8.2", "ADT^A13", "ADT_A01"}, {"2.8", "PPR^PC2", "PPR_PC1"},
  };
  for (const auto& c : cases) {
    const CatalogPtr catalog = get_catalog(c.version);
    EXPECT_TRUE(catalog->offers_message_type(c.type)) << c.version << " " << c.type;
    const MessageStructure* s = catalog->structure(c.type);
    ASSERT_NE(s, nullptr) << c.version << " " << c.type;
    EXPECT_EQ(s->attributes["structure"], c.structure) << c.version << " " << c.type;
    // Turns the structure name into the message type it is named after by replacing the character
    // at index 3: "PPR_PC1" becomes "PPR^PC1". This relies on the three-letter message code in
    // front of the underscore.
    const std::string owner = std::string(c.structure).replace(3, 1, "^");
    // An event must share the definition of its structure's own type, both in the derived list of
    // required segments and in the full tree: in 2.8, ADT^A04 has to match ADT^A01.
    EXPECT_EQ(s->required_segments, catalog->structure(owner)->required_segments) << c.type;
    EXPECT_EQ(s->attributes["segments"], catalog->structure(owner)->attributes["segments"]);
  }
  const ParsedMessage pc3 = parse_and_validate(
      lines({"MSH|^~\\&|A|B|C|D|20240301120000||PPR^PC3|MSG0010|P|2.3.1",
             "PID|1||12345^^^HOSP^MR||DOE^JANE", "PRB|AD|20240301120000|I10^Asthma^I10|P1"}));
  // Only the message type is under test, so other findings are tolerated; they are printed if this
  // fails, to show what the validator made of the message.
  EXPECT_FALSE(has_code(pc3, validation_code::UNKNOWN_MESSAGE_TYPE))
      << testing::PrintToString(findings(pc3, false));
  EXPECT_EQ(get_message_type("PPR^PC3", "2.3.1").desc, "PC/ problem delete");
}

// With the file the summaries say the definitions come from the dictionary, and keep the
// version's reference documents.
TEST_F(FullCatalogTest, SummariesNameWhereTheDefinitionsComeFrom) {
  const ReferenceSummary s251 = reference_summary("2.5.1");
  EXPECT_EQ(s251.spec_source, "hl7_dictionary");
  EXPECT_EQ(s251.reference_mode, "hl7_dictionary");
  EXPECT_EQ(s251.source_detail,
            "Uses the HL7 v2.5.1 segment, field and message structure definitions of the "
            "hl7-dictionary package (1.0.1, MIT), merged on top of the legacy field metadata.");
  EXPECT_EQ(s251.documents.size(), 21u);
  EXPECT_EQ(s251.documents.front(), "V251_Appendix_A.pdf");
  // The dictionary's 149 segments, then UAC and ZEF of the built-in tables.
  EXPECT_EQ(s251.segment_count, 151);
  // A lower bound, unlike the exact segment count above, so message types can be added without
  // touching this line.
  EXPECT_GT(s251.message_type_count, 240);
  const CatalogPtr c = get_catalog("2.5.1");
  // spec_segments may be unset, so it is checked before being dereferenced. It counts the file's
  // segments alone, 149, whereas segment_count covers the merged result, 149 + 2 = 151.
  ASSERT_TRUE(c->spec_segments.has_value());
  EXPECT_EQ(c->spec_segments->size(), 149u);

  const ReferenceSummary s282 = reference_summary("2.8.2");
  EXPECT_EQ(s282.spec_source, "hl7apy");
  // A version defined through hl7apy has no reference documents to list, so the summary must give
  // an empty list here.
  EXPECT_TRUE(s282.documents.empty());
}

}  // namespace
}  // namespace tavrin::hl7
