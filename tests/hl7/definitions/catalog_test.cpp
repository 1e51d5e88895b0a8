/*
 * Exercises the HL7 definition catalog end to end: a version string is normalized, a catalog is
 * built or taken from a cache, and its segments, fields, message types and structures are read
 * back directly, as option lists, as search results and as JSON. Two pieces of state outlive a
 * single call, the catalog cache and the configured reference file, so the fixture resets the file
 * around its tests. Later tests write small catalog files, point the catalog at them and look at
 * which definitions were merged in. A file must be written and closed before it is configured, and
 * configured before the catalog that should reflect it is requested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <tuple>

#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"
#include "support/temp_dir.h"

namespace tavrin::hl7 {
namespace {

using platform::OrderedJson;

// Every catalog test runs without custom profiles and without a reference catalog file.
class CatalogTest : public ::testing::Test {
 protected:
  // The file setting belongs to the process and not to the fixture, so it is set again here in
  // case something that ran earlier in the same process left another file configured.
  void SetUp() override { use_spec_catalog_file(""); }
  // GoogleTest runs this even after a failed ASSERT has ended the test body early. It also runs
  // before data_dir_ is destroyed, so by then the setting no longer names a file in that
  // directory.
  void TearDown() override { use_spec_catalog_file(""); }
  // A new fixture object is made for each test, so files written here under the same name by
  // different tests do not share a directory object.
  testing::TempDir data_dir_;
};

// Returns the numbers as text in stored order, so one comparison checks both which fields exist
// and how they are ordered. The strings are copied and do not depend on the segment afterwards.
std::vector<std::string> field_numbers(const SegmentDefinition& segment) {
  std::vector<std::string> numbers;
  for (const auto& entry : segment.fields()) numbers.push_back(entry.number);
  return numbers;
}

TEST_F(CatalogTest, Builtin251SegmentsAndFields) {
  const CatalogPtr c = get_catalog("2.5.1");
  ASSERT_EQ(c->segments.size(), 39u) << "38 built-in segments and ZEF";
  // Iteration follows stored order, not the alphabet: MSH leads, and ZEF closes the list although
  // AIG or PID would sort before it.
  EXPECT_EQ(c->segments.items().front().first, "MSH");
  EXPECT_EQ(c->segments.items().back().first, "ZEF");
  EXPECT_EQ(c->segment("PID")->field_count(), 19u);
  EXPECT_EQ(c->field("PID", 19)->name, "SSN");
  EXPECT_EQ(c->field("PID", 19)->maxlen, 16);
  EXPECT_EQ(c->segment("OBR")->field_count(), 23u);
  EXPECT_EQ(c->segment("PV1")->field_count(), 20u);
  // The numbering has a gap. IN1 holds five fields, but the fifth is number 8, so a look-up for 5
  // must give null and not the fifth entry.
  EXPECT_EQ(field_numbers(*c->segment("IN1")), (std::vector<std::string>{"1", "2", "3", "4", "8"}));
  EXPECT_EQ(c->field("IN1", 5), nullptr);
  EXPECT_FALSE(c->field("IN1", 8)->maxlen.has_value()) << "base-table segments have no lengths";
  EXPECT_EQ(c->segment("AIP")->description, "Person resource");
  EXPECT_EQ(c->segment("AIP")->field_count(), 0u);
  // A message structure can still name EVN, as ADT^A17 does further down, so code that walks
  // required segments has to cope with a null segment here.
  EXPECT_EQ(c->segment("EVN"), nullptr);
  EXPECT_TRUE(c->segment("MSH")->required);
  EXPECT_FALSE(c->segment("PV1")->required);
  // Typed views match the stored keys.
  const FieldDefinition* msh9 = c->field("MSH", 9);
  EXPECT_EQ(msh9->type, "MSG");
  // The typed members and the JSON attributes hold the same facts side by side; both are checked
  // so that a change to one without the other shows up.
  EXPECT_EQ(msh9->attributes["optionality"], "R");
  // The header fields are required as the version defines them; elsewhere the optionality is
  // shown only, never a required flag.
  EXPECT_TRUE(msh9->required);
  EXPECT_EQ(c->field("PID", 5)->attributes["optionality"], "R");
  EXPECT_FALSE(c->field("PID", 5)->required);
  const SegmentDefinition* zef = c->segment("ZEF");
  EXPECT_EQ(zef->name, "Embedded File Chunk");
  EXPECT_EQ(zef->field(1)->type, "SI");
  EXPECT_EQ(zef->field(2)->desc, "Base64-encoded embedded file payload chunk.");
}

// One expected length: the row {"2.4", "PV1", 14, 6} says that PV1-14 has a maximum length of 6 in
// version 2.4.
struct LengthCase {
  const char* version;
  const char* segment;
  int field;
  int64_t maxlen;
};

// A field's number and its stated type are read as the editor shows them: a key written "05"
// is not field 5 by number, and the type is none only when it is absent or null.
TEST(SegmentDefinitionFields, NumberedLookUpAndStatedType) {
  SegmentDefinition segment;
  const auto field_of = [](OrderedJson attributes) {
    FieldDefinition field;
    // The attributes are assigned directly, so refresh comes after them; members derived from the
    // attributes, such as type_attribute, then reflect the new values.
    field.attributes = std::move(attributes);
    field.refresh();
    return field;
  };
  segment.put_field("05", field_of({{"type", "XPN"}}));
  segment.put_field("7", field_of({{"type", nullptr}}));
  segment.put_field("8", field_of({{"type", 12}}));
  segment.put_field("12345", field_of({{"type", ""}}));
  // The integer look-up compares by value, so 5 finds the key "05". field_numbered on the next
  // line wants the key written exactly as "5" and finds nothing.
  EXPECT_NE(segment.field(5), nullptr);
  EXPECT_EQ(segment.field_numbered(5), nullptr);
  EXPECT_EQ(segment.field_numbered(7), segment.field("7"));
  EXPECT_EQ(segment.field_numbered(12345), segment.field("12345"));
  EXPECT_EQ(segment.field_numbered(9), nullptr);
  EXPECT_EQ(segment.field("05")->type_attribute, "XPN");
  // A null type counts as not stated, while the empty text of field 12345 below counts as stated.
  // Callers must test for presence and not for emptiness.
  EXPECT_FALSE(segment.field("7")->type_attribute);
  // A type that is not text is turned into text instead of being dropped: the number 12 reads as
  // "12".
  EXPECT_EQ(segment.field("8")->type_attribute, "12");
  EXPECT_EQ(segment.field("12345")->type_attribute, "");
}

// The standard's lengths of each table version, both where the tables were stricter (MSH-12,
// PID-3 before 2.5) and where they were looser (PID-2); 2.7 gives most fields no length at all.
TEST_F(CatalogTest, LengthsFollowTheTableVersion) {
  // Several rows form pairs around a change of version: PID-3 goes from 20 in 2.3.1 to 250 in 2.4,
  // PV1-14 from 3 to 6 over the same step, and MSH-10 from 20 in 2.5.1 to 199 in 2.6. Keep both
  // sides of a pair, or a table applied to the wrong version can go unnoticed.
  const LengthCase cases[] = {
      {"2.2", "PID", 5, 48},     {"2.2", "MSH", 3, 180},   {"2.3", "MSH", 6, 180},
      {"2.3.1", "MSH", 7, 26},   {"2.3.1", "MSH", 9, 7},   {"2.3.1", "MSH", 12, 60},
      {"2.3.1", "PID", 2, 20},   {"2.4", "MSH", 12, 60},   {"2.4", "PID", 5, 250},
      {"2.5", "PID", 5, 250},    {"2.5.1", "PID", 5, 250}, {"2.5.1", "MSH", 3, 227},
      {"2.5.1", "MSH", 10, 20},  {"2.6", "MSH", 10, 199},  {"2.7", "MSH", 10, 199},
      {"2.8.2", "MSH", 10, 199}, {"2.2", "OBX", 5, 65536}, {"2.5.1", "MSH", 19, 250},
      {"2.3.1", "PID", 19, 16},  {"2.3", "PID", 3, 20},    {"2.3.1", "PID", 3, 20},
      {"2.4", "PID", 3, 250},    {"2.4", "MSH", 3, 180},   {"2.5", "PID", 2, 20},
      {"2.5.1", "PID", 2, 20},   {"2.5.1", "MSH", 12, 60}, {"2.5.1", "DG1", 4, 40},
      {"2.4", "PV1", 14, 6},     {"2.3.1", "PV1", 14, 3},  {"2.6", "MSH", 7, 24},
  };
  for (const auto& k : cases) {
    // The pointer leads into a catalog that the cache goes on holding after this statement.
    // Nothing between here and the last use of f may clear the cache or change the file, unless
    // the CatalogPtr is kept in a variable first.
    const FieldDefinition* f = get_catalog(k.version)->field(k.segment, k.field);
    ASSERT_NE(f, nullptr) << k.version << " " << k.segment << "-" << k.field;
    EXPECT_EQ(f->maxlen, k.maxlen) << k.version << " " << k.segment << "-" << k.field;
    // The stored key must be a number equal to the typed value; the text "60" would not compare
    // equal to 60 here.
    EXPECT_EQ(f->attributes["maxlen"], k.maxlen);
  }
  for (const char* version : {"2.7", "2.7.1", "2.8.2"}) {
    // The first pair fixes the element type of the list, which is why the later ones can be
    // written as bare braces.
    for (const auto& [segment, field] : {std::pair{"MSH", 3}, {"MSH", 12}, {"PID", 7}}) {
      const FieldDefinition* f = get_catalog(version)->field(segment, field);
      ASSERT_NE(f, nullptr);
      EXPECT_FALSE(f->maxlen.has_value()) << version << " " << segment << "-" << field;
      // No length means that the key is absent, not that it is null or zero. The test uses
      // contains because indexing a const JSON object with a missing key is not allowed.
      EXPECT_FALSE(f->attributes.contains("maxlen"));
    }
  }
}

// Fields whose data type the standard changed: CE became CWE and TS became DTM in 2.6.
TEST_F(CatalogTest, DataTypesFollowTheTableVersion) {
  // The changes are set per field and are not a blanket replacement of one type by another: SPM-11
  // is already CWE in 2.5.1 while PID-10 is still CE there, and FT1-4 moves from TS to DR between
  // 2.4 and 2.5.
  const std::tuple<const char*, const char*, int, const char*> cases[] = {
      {"2.5.1", "PID", 10, "CE"}, {"2.6", "PID", 10, "CWE"},   {"2.5.1", "MSH", 7, "TS"},
      {"2.6", "MSH", 7, "DTM"},   {"2.8.2", "OBX", 14, "DTM"}, {"2.3.1", "AL1", 2, "IS"},
      {"2.4", "AL1", 2, "CE"},    {"2.4", "FT1", 4, "TS"},     {"2.5", "FT1", 4, "DR"},
      {"2.5.1", "DG1", 4, "ST"},  {"2.5.1", "SPM", 11, "CWE"}, {"2.7", "PV1", 2, "CWE"},
  };
  for (const auto& [version, segment, field, type] : cases) {
    const FieldDefinition* f = get_catalog(version)->field(segment, field);
    ASSERT_NE(f, nullptr) << version << " " << segment << "-" << field;
    EXPECT_EQ(f->type, type) << version << " " << segment << "-" << field;
  }
  const FieldDefinition* dg1 = get_catalog("2.5.1")->field("DG1", 2);
  EXPECT_EQ(dg1->name, "Diagnosis Coding Method");
  EXPECT_EQ(get_catalog("2.5.1")->field("SPM", 17)->name, "Specimen Collection Date/Time");
  EXPECT_EQ(get_catalog("2.5.1")->field("FT1", 10)->name, "Transaction Quantity");
}

TEST_F(CatalogTest, VersionsFallBackAndCarryTheirReferences) {
  // Normalizing trims first and then falls back: " 2.4 " becomes "2.4", while no version at all or
  // the unsupported "3.0" becomes "2.5.1".
  EXPECT_EQ(normalize_version(std::nullopt), "2.5.1");
  EXPECT_EQ(normalize_version(""), "2.5.1");
  EXPECT_EQ(normalize_version(" 2.4 "), "2.4");
  EXPECT_EQ(normalize_version("3.0"), "2.5.1");
  EXPECT_EQ(get_catalog("3.0")->version, "2.5.1");
  EXPECT_EQ(get_catalog(" 2.4 ")->version, "2.4");

  const CatalogPtr v282 = get_catalog("2.8.2");
  EXPECT_EQ(v282->version, "2.8.2");
  EXPECT_FALSE(v282->base_version.has_value());
  // reference_mode and spec_source are independent. With no file loaded, 2.8.2 still reports the
  // extracted mode, yet its definitions come from the built-in tables, so spec_source stays
  // "legacy" and spec_segments is unset.
  EXPECT_EQ(v282->reference_mode, "official_extracted_pdf");
  EXPECT_EQ(v282->spec_source, "legacy");
  EXPECT_TRUE(v282->spec_documents.empty());
  EXPECT_FALSE(v282->spec_segments.has_value());
  EXPECT_EQ(v282->source_detail,
            "Uses the extracted official HL7 v2.8.2 PDF catalog for selectable segments/message "
            "types, merged on top of the legacy field metadata.");

  const CatalogPtr v22 = get_catalog("2.2");
  ASSERT_EQ(v22->spec_documents.size(), 15u);
  EXPECT_EQ(v22->spec_documents.front(), "HL7CHP1.pdf");
  EXPECT_EQ(v22->spec_documents.back(), "HL7TOC1.pdf");
  EXPECT_EQ(v22->reference_mode, "legacy_catalog_with_uploaded_docs");

  const std::pair<const char*, size_t> document_counts[] = {
      {"2.3", 1},  {"2.3.1", 2}, {"2.4", 19},  {"2.5", 17}, {"2.5.1", 21},
      {"2.6", 23}, {"2.7", 25},  {"2.7.1", 0}, {"2.8", 0},  {"2.8.1", 0}};
  for (const auto& [v, n] : document_counts) {
    EXPECT_EQ(get_catalog(v)->spec_documents.size(), n) << v;
  }
  EXPECT_EQ(get_catalog("2.3.1")->spec_documents.back(), "cover 8.5 x 11.pdf");
  EXPECT_EQ(get_catalog("2.4")->spec_documents.front(), "AppendixA.PDF");
  EXPECT_EQ(get_catalog("2.4")->spec_documents.back(), "CH15.PDF");
  // This reference also points into a cached catalog whose CatalogPtr was a temporary, so the
  // cache must not be cleared before the two checks below.
  const auto& v27 = get_catalog("2.7")->spec_documents;
  EXPECT_EQ(v27[11], "V27_CH04A_Orders.pdf");
  EXPECT_EQ(v27.back(), "V27_CH17_MaterialsMngmt.pdf");
  EXPECT_EQ(get_catalog("2.5")->reference_mode, "legacy_catalog_with_nearest_uploaded_docs");
  EXPECT_EQ(
      get_catalog("2.4")->source_detail,
      "Uses the legacy definition catalog for selectable segments/fields and the uploaded HL7 "
      "v2.4 PDF package for documentation reference.");

  const ReferenceSummary summary = reference_summary(" 2.6 ");
  EXPECT_EQ(summary.version, "2.6");
  EXPECT_EQ(summary.segment_count, 39);
  EXPECT_EQ(summary.message_type_count, 81);
  EXPECT_EQ(summary.documents.size(), 23u);
  // Sixty characters reach exactly to the comma after 81, which pins the order of the first three
  // keys without repeating the long document list.
  EXPECT_EQ(summary.to_json().dump().substr(0, 60),
            R"({"version":"2.6","segment_count":39,"message_type_count":81,)");
}

TEST_F(CatalogTest, MessageTypesPerVersion) {
  EXPECT_TRUE(get_catalog("2.5")->offers_message_type("BPS^O01"));
  for (const char* v : {"2.4", "2.5.1", "2.6", "2.8.2", "2.3.1"}) {
    EXPECT_FALSE(get_catalog(v)->offers_message_type("BPS^O01")) << v;
  }
  // No built-in definition exists for this type, so the record is made up from the type and the
  // version: the name is the identifier itself. In 2.5.1, which does not offer the type, the same
  // call gives the "Unknown" record instead.
  const MessageTypeDefinition bps = get_message_type("BPS^O01", "2.5");
  EXPECT_EQ(bps.name, "BPS^O01");
  EXPECT_EQ(bps.category, "Blood Product");
  EXPECT_EQ(bps.desc, "Available in HL7 2.5.");
  const MessageTypeDefinition unknown = get_message_type("BPS^O01", "2.5.1");
  EXPECT_EQ(unknown.name, "Unknown");
  EXPECT_EQ(unknown.category, "Unknown");
  EXPECT_EQ(unknown.desc, "No definition available");
  EXPECT_EQ(get_message_type("ADT^A01").name, "Admit Visit");
  // One more than the 81 types of 2.5.1 and 2.6, neither of which offers BPS^O01.
  EXPECT_EQ(get_catalog("2.5")->available_message_types.size(), 82u);
  const auto& types = get_catalog("2.5")->available_message_types;
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));

  // The label is chosen by the part before the caret: ORU has a label of its own, ZZZ has none and
  // stands for itself, and "^A01" has nothing before the caret and gets the general label.
  EXPECT_EQ(message_category_label("ORU^R01"), "Observations");
  EXPECT_EQ(message_category_label("ACK"), "Acknowledgment");
  EXPECT_EQ(message_category_label("ZZZ^Z01"), "ZZZ");
  EXPECT_EQ(message_category_label("^A01"), "HL7 v2");
}

TEST_F(CatalogTest, PlaceholdersForUnknownEntries) {
  // The free functions return a filled-in record by value where the catalog's own look-ups return
  // null, so callers can show the result without a check. The placeholder carries the number asked
  // for, hence "Field 99".
  const FieldDefinition f = get_field("PID", 99);
  EXPECT_EQ(f.to_json().dump(),
            R"({"name":"Field 99","desc":"No definition available","type":"ST","required":false})");
  EXPECT_EQ(get_field("PID", 5).name, "Patient Name");
  const SegmentDefinition s = get_segment("EVN");
  EXPECT_EQ(s.to_json().dump(),
            R"({"name":"EVN","description":"Unknown segment","required":false,"fields":{}})");
  EXPECT_EQ(get_segment("IN1", "2.2").field_count(), 5u);
}

TEST_F(CatalogTest, MessageTypeOptionsAndOrder) {
  const auto options = list_message_type_options("2.5.1");
  ASSERT_EQ(options.size(), 81u);
  auto find = [&](const std::string& id) {
    return std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.id == id; });
  };
  // The category here reads "Acknowledgments", while message_category_label gives "Acknowledgment"
  // for the same type. The two texts are separate, and changing one does not change the other.
  const auto ack = find("ACK");
  ASSERT_NE(ack, options.end());
  EXPECT_EQ(
      ack->to_json().dump(),
      R"({"id":"ACK","label":"ACK - General acknowledgment message","family":"ACK","trigger_event":"","category":"Acknowledgments","description":"General acknowledgment message"})");
  // The bare family sorts directly before its first trigger event.
  EXPECT_EQ(find("ACK") + 1, find("ACK^O01"));
  EXPECT_LT(find("ADT^A01"), find("ADT^A02"));
  EXPECT_EQ(options.front().id, "ACK");
  // The generic record of a type without definition gives a description naming the version.
  const auto v25 = list_message_type_options("2.5");
  const auto bps =
      std::find_if(v25.begin(), v25.end(), [](const auto& o) { return o.id == "BPS^O01"; });
  ASSERT_NE(bps, v25.end());
  EXPECT_EQ(bps->label, "BPS^O01 - Available in HL7 2.5.");
  EXPECT_EQ(bps->category, "Blood Product");
}

TEST_F(CatalogTest, SegmentOptionsMarkTheStructuresSegments) {
  // The message type is trimmed before its structure is looked up. The list is in two parts: the
  // segments the structure requires, then the remaining 36 by identifier, which makes 39.
  const auto options = list_segment_options("2.5.1", " ADT^A01 ");
  ASSERT_EQ(options.size(), 39u);
  EXPECT_EQ(options[0].id, "MSH");
  EXPECT_EQ(options[1].id, "PID");
  EXPECT_EQ(options[2].id, "PV1");
  for (size_t i = 0; i < options.size(); ++i) {
    EXPECT_EQ(options[i].required_for_message_type, i < 3) << options[i].id;
  }
  EXPECT_EQ(options[3].id, "AIG");
  // Starts at 4 because the sorted part begins at index 3; comparing index 3 with PV1 at index 2
  // would cross the border between the two parts, where AIG follows PV1.
  for (size_t i = 4; i < options.size(); ++i) EXPECT_LT(options[i - 1].id, options[i].id);
  EXPECT_EQ(
      options[1].to_json().dump(),
      R"({"id":"PID","label":"PID - Patient demographic information. Required for patient-related messages.","description":"Patient demographic information. Required for patient-related messages.","required_for_message_type":true,"field_count":19})");
  const auto none = list_segment_options("2.5.1", "");
  EXPECT_FALSE(none[0].required_for_message_type);
  EXPECT_EQ(none[0].id, "AIG");
  const auto& selectable = get_catalog("2.5.1")->selectable_segments;
  // The stored list is not tied to a message type, so nothing in it is marked or moved to the
  // front. list_segment_options must leave this shared list unchanged when it marks segments for a
  // caller.
  EXPECT_EQ(selectable.front().id, "AIG");
  EXPECT_TRUE(std::none_of(selectable.begin(), selectable.end(),
                           [](const auto& o) { return o.required_for_message_type; }));
}

TEST_F(CatalogTest, SearchRanksSegmentsThenFieldsThenMessageTypes) {
  EXPECT_TRUE(search_catalog("").empty());
  EXPECT_TRUE(search_catalog("   ").empty());
  const auto pid = search_catalog("PID");
  // All twenty fit because the default limit is 25, as the broad query below shows.
  ASSERT_EQ(pid.size(), 20u) << "the segment and its nineteen fields";
  EXPECT_EQ(pid[0].kind, "segment");
  EXPECT_EQ(pid[0].key, "PID");
  EXPECT_EQ(pid[0].label,
            "PID \u2014 Patient demographic information. Required for patient-related messages.");
  EXPECT_EQ(pid[0].to_json().dump(), "{\"kind\":\"segment\",\"key\":\"PID\",\"label\":\"" +
                                         pid[0].label + "\",\"segment\":\"PID\"}");
  // The segment takes index 0, so the result at index i is field i, and PID-3 is found at pid[3].
  for (int i = 1; i <= 19; ++i) {
    EXPECT_EQ(pid[static_cast<size_t>(i)].kind, "field");
    EXPECT_EQ(pid[static_cast<size_t>(i)].key, "PID-" + std::to_string(i));
    EXPECT_EQ(pid[static_cast<size_t>(i)].field, i);
  }
  EXPECT_EQ(pid[3].label, "PID-3 \u2014 Patient Identifier List");
  EXPECT_EQ(pid[3].definition["type"], "CX");
  EXPECT_EQ(search_catalog("pid", "2.5.1", 5).size(), 5u);
  // A broad query fills the default limit with segments and fields before any message type.
  const auto broad = search_catalog("e");
  ASSERT_EQ(broad.size(), 25u);
  // Within a broad query the catalog's own order holds: a segment is followed by its fields before
  // the next segment starts. Other segments therefore do not come between MSH and MSH-1.
  EXPECT_EQ(broad[0].key, "MSH");
  EXPECT_EQ(broad[1].key, "MSH-1");
  EXPECT_TRUE(std::none_of(broad.begin(), broad.end(),
                           [](const auto& r) { return r.kind == "message_type"; }));

  // A query only message types match: the definition is the message-type record.
  const auto admit = search_catalog("admit visit");
  // The query matches regardless of case: "admit visit" finds the name "Admit Visit".
  ASSERT_EQ(admit.size(), 1u);
  EXPECT_EQ(admit[0].kind, "message_type");
  EXPECT_EQ(admit[0].label, "ADT^A01 \u2014 Admit Visit");
  EXPECT_EQ(admit[0].to_json().dump(),
            std::string("{\"kind\":\"message_type\",\"key\":\"ADT^A01\",\"label\":\"") +
                admit[0].label +
                "\",\"definition\":{\"name\":\"Admit Visit\",\"category\":\"ADT\",\"desc\":\"Admit "
                "a patient\"}}");
  // Field data types are searched too.
  const auto xtn = search_catalog("xtn");
  // all_of is true for an empty range, so the result has to be known to hold something before the
  // next check means anything.
  ASSERT_FALSE(xtn.empty());
  EXPECT_TRUE(std::all_of(xtn.begin(), xtn.end(), [](const auto& r) { return r.kind == "field"; }));
}

TEST_F(CatalogTest, CacheSharesCatalogsAndEmptiesOnRequest) {
  const CatalogPtr a = get_catalog("2.4");
  // The addresses are compared, not the contents: a second request must hand back the same object.
  EXPECT_EQ(get_catalog("2.4").get(), a.get());
  const CatalogPtr padded = get_catalog(" 2.4");
  EXPECT_NE(padded.get(), a.get()) << "keyed by the argument as passed";
  EXPECT_EQ(padded->to_json(), a->to_json());
  clear_catalog_cache();
  const CatalogPtr b = get_catalog("2.4");
  // The comparison is sound because a still holds the old catalog, so the new one cannot have been
  // given the same address.
  EXPECT_NE(b.get(), a.get());
  EXPECT_EQ(a->version, "2.4") << "a held catalog stays valid";
  // The 32 most recently used entries stay.
  for (int i = 0; i < 40; ++i) get_catalog("x" + std::to_string(i));
  // The forty names are distinct cache keys even though none is a supported version. Forty exceeds
  // the 32 entries kept, so "2.4", last used before the loop, has been pushed out and is built
  // again.
  EXPECT_NE(get_catalog("2.4").get(), b.get()) << "least recently used entry dropped";
}

TEST_F(CatalogTest, ConcurrentReadersAndClearing) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &wrong] {
      const char* versions[] = {"2.3.1", "2.5.1", "2.7"};
      for (int i = 0; i < 40; ++i) {
        // One thread clears the cache eight times, at i = 0, 5 and so on up to 35, while the
        // others are reading and rebuilding.
        if (t == 0 && i % 5 == 0) clear_catalog_cache();
        // Holding the CatalogPtr for the whole pass keeps f valid even if the cache is cleared
        // right after this line. The index shifts with t, so threads at the same step ask for
        // different versions.
        const CatalogPtr c = get_catalog(versions[(t + i) % 3]);
        const FieldDefinition* f = c->field("PID", 5);
        // Mismatches are counted in an atomic and checked once in the main thread.
        if (!f || f->name != "Patient Name") ++wrong;
      }
    });
  }
  // The threads refer to the local counter, so they must all have ended before it is read and
  // before it goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CatalogTest, CatalogRecordKeysInOrder) {
  const OrderedJson json = get_catalog("2.5.1")->to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // The exact order is part of the output. spec_segments is missing from the list because no file
  // is loaded; with one loaded the key appears, as the merge test below checks.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "base_version", "segments", "message_types",
                                      "available_message_types", "message_structures", "versions",
                                      "available_versions", "spec_source", "reference_mode",
                                      "source_detail", "spec_documents", "segment_names",
                                      "selectable_message_types", "selectable_segments"}));
  EXPECT_TRUE(json["base_version"].is_null());
  EXPECT_EQ(json["versions"]["2.8.1"].dump(), R"({"release":"2.8.1","status":"Supported"})");
  EXPECT_EQ(json["available_versions"].size(), 12u);
  EXPECT_EQ(json["message_structures"].size(), 111u);
  // Structures name segments whether or not the catalog defines them: EVN is required here
  // although the built-in tables have no EVN segment.
  EXPECT_EQ(json["message_structures"]["ADT^A17"]["required_segments"].dump(),
            R"(["MSH","EVN","PID","PV1"])");
  EXPECT_EQ(json["message_structures"]["QRY^A19"]["required_segments"].dump(), R"(["MSH","QRD"])");
  EXPECT_EQ(json["message_structures"]["SIU^S24"]["required_segments"].dump(),
            R"(["MSH","SCH","RGS"])");
  // A field is written with the keys it was stored with. IN1-8 has no "required" or "maxlen" key,
  // while the placeholder for an unknown field does write "required".
  EXPECT_EQ(json["segments"]["IN1"]["fields"]["8"].dump(),
            R"({"name":"Group Number","type":"ST","desc":"Group #","example":"GRP001"})");
}

TEST_F(CatalogTest, ReferenceCatalogFileMergesIntoItsVersion) {
  use_spec_catalog_file(std::string(TAVRIN_HL7_DEFINITIONS_FIXTURES) + "/hl7_spec_catalog.json");
  const CatalogPtr c = get_catalog("2.7.1");
  EXPECT_EQ(c->spec_source, "official_pdf");
  EXPECT_EQ(c->reference_mode, "official_extracted_pdf");
  EXPECT_EQ(c->spec_documents, (std::vector<std::string>{"V271_CH02.pdf", "V271_CH03.pdf"}));
  EXPECT_EQ(c->spec_segments, (std::vector<std::string>{"EVN", "PID"}));

  const SegmentDefinition* pid = c->segment("PID");
  EXPECT_EQ(pid->description, "Patient Identification (official)");
  // The file replaces the segment's description but leaves this name as it is. For fields it is
  // the other way round: PID-3 below takes the file's name and keeps its built-in description.
  EXPECT_EQ(pid->name, "Patient Identification");
  const FieldDefinition* pid3 = pid->field(3);
  EXPECT_EQ(pid3->name, "Patient Identifier List (official)");
  EXPECT_EQ(pid3->desc, "Patient identifiers, such as the MRN") << "the existing description stays";
  // The file's length gets in because the built-in table leaves this one open, so the merge has no
  // length to weigh it against.
  EXPECT_EQ(pid3->maxlen, 999) << "2.7.1 gives PID-3 no length of its own";
  EXPECT_TRUE(pid3->required);
  EXPECT_EQ(pid3->attributes["usage"], "R");
  EXPECT_FALSE(pid3->attributes.contains("table")) << "empty file values are not taken";
  const FieldDefinition* pid30 = pid->field(30);
  ASSERT_NE(pid30, nullptr);
  EXPECT_EQ(
      pid30->to_json().dump(),
      R"({"name":"Patient Death Indicator","desc":"Patient Death Indicator","type":"ID","table":"0136","table_name":"Yes/no Indicator","maxlen":1,"required":false})");
  EXPECT_EQ(pid->fields().back().number, "30");

  EXPECT_EQ(c->segments.items().back().first, "EVN") << "added after ZEF";
  EXPECT_EQ(c->segment("EVN")->name, "EVN");
  EXPECT_EQ(c->segment("EVN")->description, "Event Type");
  // The stored attribute keeps the text "3" from the file, while the typed member on the next line
  // is the number 3. Code that calculates with lengths should use the typed member.
  EXPECT_EQ(c->segment("EVN")->field(1)->attributes["maxlen"], "3");
  EXPECT_EQ(c->segment("EVN")->field(1)->maxlen, 3);
  // A field that arrives without a name gets the same "Field N" form as the placeholder of
  // get_field.
  EXPECT_EQ(c->segment("EVN")->field(2)->name, "Field 2");
  EXPECT_FALSE(c->segment("EVN")->field(2)->required);

  EXPECT_TRUE(c->offers_message_type("ADT^A60"));
  const MessageTypeDefinition a60 = get_message_type("ADT^A60", "2.7.1");
  // The file only adds the type to those on offer. With no definition to go with it, the
  // identifier serves as the name, while ADT^A01 below keeps its built-in definition.
  EXPECT_EQ(a60.name, "ADT^A60");
  EXPECT_EQ(a60.category, "Patient Administration");
  EXPECT_EQ(a60.desc, "Available in HL7 2.7.1 Appendix A.");
  EXPECT_EQ(get_message_type("ADT^A01", "2.7.1").name, "Admit Visit");
  // Segments and message types are merged, but structures are exchanged as a whole: the 111 common
  // ones give way to the single one in the file.
  EXPECT_EQ(c->message_structures.size(), 1u) << "the file's structures replace the common ones";
  EXPECT_EQ(c->structure("ADT^A01")->required_segments,
            (std::vector<std::string>{"MSH", "EVN", "PID", "PV1"}));
  EXPECT_EQ(c->to_json()["spec_segments"].dump(), R"(["EVN","PID"])");

  // 2.8 shares the 2.7.1 tables but the file has no entry for it.
  const CatalogPtr v28 = get_catalog("2.8");
  EXPECT_EQ(v28->spec_source, "legacy");
  EXPECT_EQ(v28->segment("EVN"), nullptr);
  EXPECT_EQ(v28->message_structures.size(), 111u);
}

TEST_F(CatalogTest, BrokenReferenceCatalogFileLeavesBuiltinDefinitions) {
  const auto path = data_dir_ / "broken.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the next line configures it.
  std::ofstream(path) << "{ not json";
  use_spec_catalog_file(path);
  const CatalogPtr c = get_catalog("2.7.1");
  EXPECT_EQ(c->spec_source, "legacy");
  EXPECT_EQ(c->segments.size(), 39u);
  // A file that does not exist is treated like one that cannot be parsed: the catalog is still
  // built, from the built-in tables.
  use_spec_catalog_file(data_dir_ / "missing.json");
  EXPECT_EQ(get_catalog("2.7.1")->spec_source, "legacy");
}

// Each version's entry is read when its catalog is first built: a broken entry costs only its
// own version the file's definitions, and escapes and nesting in the others are read whole.
TEST_F(CatalogTest, EachVersionEntryStandsOnItsOwn) {
  const auto path = data_dir_ / "entries.json";
  // The text opens with a byte order mark, and its note holds an escaped quote and brackets that
  // must not count as structure. The 2.4 entry has balanced braces but is not valid JSON, so its
  // end can be found and 2.5 after it stays readable. In the 2.5 entry the key is ZQ followed by
  // one backslash once decoded, and the description decodes to }"] with a brace and a bracket
  // inside the string.
  std::ofstream(path) << "\xEF\xBB\xBF{\"note\": \"a \\\" quote, {braces} and [brackets]\",\n"
                         " \"versions\": {\"2.4\": {\"segments\": {\"PID\": {,}}},\n"
                         "  \"2.5\": {\"segments\": {\"ZQ\\\\\": {\"description\": \"}\\\"]\"}},"
                         " \"message_types\": [\"ZQA^Z01\"], \"source_detail\": \"Own words.\"}}}";
  use_spec_catalog_file(path);
  EXPECT_EQ(get_catalog("2.4")->spec_source, "legacy");
  const CatalogPtr v25 = get_catalog("2.5");
  EXPECT_EQ(v25->spec_source, "official_pdf");
  EXPECT_EQ(v25->reference_mode, "official_extracted_pdf");
  EXPECT_EQ(v25->source_detail, "Own words.");
  ASSERT_NE(v25->segment("ZQ\\"), nullptr);
  EXPECT_EQ(v25->segment("ZQ\\")->description, "}\"]");
  EXPECT_TRUE(v25->offers_message_type("ZQA^Z01"));

  // Three ways for the whole file to be unusable: the first opens three braces and closes two, the
  // second has text after the end of the outer object, and in the third the string never closes,
  // so both braces belong to it. In the first the 2.5 entry itself is intact and still is not
  // used.
  for (const char* broken : {"{\"versions\": {\"2.5\": {}}", "{\"versions\": {}} trailing",
                             "{\"versions\": {\"2.5\": \"open}}"}) {
    std::ofstream(path) << broken;
    // Configuring the file again, even under the same path, makes the next request build from the
    // new text: "2.5" was "official_pdf" above and is "legacy" here.
    use_spec_catalog_file(path);
    EXPECT_EQ(get_catalog("2.5")->spec_source, "legacy") << broken;
  }
}

// A file that opens with an index of its entries is read only where the version asked for lies:
// here the bytes before the entry break the file's structure. An index that no longer fits the
// text (a file edited by hand) leaves the file to be read whole.
TEST_F(CatalogTest, AnIndexedFileIsReadWhereTheVersionLies) {
  // The second type has no segments of its own and names the structure "ZQA_Z01", written with an
  // underscore, which leads to the type "ZQA^Z01".
  const std::string entry =
      R"({"message_types": ["ZQA^Z01", "ZQA^Z02"], "message_structures": {)"
      R"("ZQA^Z01": {"required_segments": ["MSH", "ZQA"], "segments": [{"segment": "MSH", )"
      R"("min": 1, "max": 1}, {"segment": "ZQA", "min": 1, "max": 1}]}, )"
      R"("ZQA^Z02": {"description": "Second", "structure": "ZQA_Z01"}}})";
  // The index's numbers are six wide, so that writing them does not move the entry.
  auto write = [&](const std::string& other, size_t shift, bool fits) {
    // The letters hold the place of the two offsets, which are known only once the text is put
    // together. Six letters are replaced by six characters, so the position found below stays
    // right.
    std::string text =
        "{\"index\": {\"2.5\": [BBBBBB, EEEEEE]},\n\"versions\": {\"2.6\": " + other +
        ", \"2.5\": " + entry + "}}";
    const size_t begin = text.find(entry) + shift;
    // Pads on the left with spaces, which JSON allows before a number: 85 becomes four spaces and
    // "85". The width holds for offsets of up to six digits.
    auto six = [](size_t n) {
      const std::string digits = std::to_string(n);
      return std::string(6 - digits.size(), ' ') + digits;
    };
    text.replace(text.find("BBBBBB"), 6, six(begin));
    // The end is the position just past the entry's closing brace, and the shift is taken off
    // again so that it moves the start alone. If the entry starts at 80 and is 300 long, shift 0
    // gives 80 and 380, and shift 1 gives 81 and 380. Without a fit the end is 999999, far beyond
    // this short text.
    text.replace(text.find("EEEEEE"), 6, six(fits ? begin + entry.size() - shift : 999999));
    const auto path = data_dir_ / "indexed.json";
    std::ofstream(path) << text;
    return path;
  };
  // The 2.6 entry has brackets that do not match, so reading the whole file would fail. Success
  // for 2.5 therefore shows that the index was followed.
  use_spec_catalog_file(write("{not json]]", 0, true));
  const CatalogPtr v25 = get_catalog("2.5");
  EXPECT_EQ(v25->spec_source, "official_pdf");
  EXPECT_TRUE(v25->offers_message_type("ZQA^Z02"));
  // A type written with another type's structure takes its segments.
  const MessageStructure* shared = v25->structure("ZQA^Z02");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->required_segments, (std::vector<std::string>{"MSH", "ZQA"}));
  EXPECT_EQ(shared->attributes["structure"], "ZQA_Z01");
  EXPECT_EQ(shared->attributes["description"], "Second");
  // The segment list is compared with that of the type it was taken from, while the description
  // above is the type's own: borrowing a structure fills in what is missing and leaves the rest.
  EXPECT_EQ(shared->attributes["segments"], v25->structure("ZQA^Z01")->attributes["segments"]);
  EXPECT_EQ(get_catalog("2.6")->spec_source, "legacy");

  // With shift 1 the index points behind the entry's opening brace, so the range is no object. The
  // 2.6 entry is valid this time, so reading the whole file works.
  use_spec_catalog_file(write("{}", 1, true));
  EXPECT_EQ(get_catalog("2.5")->spec_source, "official_pdf") << "read whole";
  // The same broken text as in the first case, but with an end beyond the file. The index is given
  // up, and the full read then fails on the 2.6 entry, which costs 2.5 its definitions as well.
  use_spec_catalog_file(write("{not json]]", 0, false));
  EXPECT_EQ(get_catalog("2.5")->spec_source, "legacy") << "read whole, and broken";
}

}  // namespace
}  // namespace tavrin::hl7
