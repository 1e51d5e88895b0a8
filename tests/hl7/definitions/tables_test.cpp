/*
 * Checks the built-in HL7 definition tables against fixed expectations: message types, segments,
 * field rows, version overrides and component counts. Sizes and key lists are compared whole,
 * while the texts are sampled with a few rows that are easy to confuse. The field rows describe
 * version 2.5.1, and the version lookups lay lengths, data types and message types over them. One
 * test therefore walks the type overrides back to the field rows, so that a change to either side
 * must keep segment names and field numbers in step. The last test pins what the lookups answer
 * for unknown keys, which are placeholder texts and not errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "hl7/definitions/hl7_defs.h"

namespace tavrin::hl7::defs {
namespace {

// The category counts add up to the 81 rows (24 + 5 + 6 + 8 + 6 + 8 + 3 + 6 + 4 + 8 + 3), so a row
// moved to another category fails here even though the total stays right.
TEST(BuiltinTables, MessageTypesBySizeCategoryAndTellingRows) {
  const auto rows = message_type_rows();
  ASSERT_EQ(rows.size(), 81u);
  std::map<std::string, int> by_category;
  std::set<std::string> keys;
  for (const auto& row : rows) {
    ++by_category[row.category];
    keys.insert(row.type);
  }
  // A set drops repeats, so 81 rows leaving 81 keys means that no type occurs twice.
  EXPECT_EQ(keys.size(), 81u) << "every key once";
  EXPECT_EQ(by_category, (std::map<std::string, int>{{"ADT", 24},
                                                     {"Acknowledgments", 5},
                                                     {"Documents", 6},
                                                     {"Financial", 8},
                                                     {"Master Files", 6},
                                                     {"Orders", 8},
                                                     {"Pharmacy", 3},
                                                     {"Queries", 6},
                                                     {"Results", 4},
                                                     {"Scheduling", 8},
                                                     {"Vaccination", 3}}));
  EXPECT_FALSE(keys.count("ADT^A19"));
  // BPS^O01 is absent here and turns up among the additions of version 2.5 in the version tables.
  EXPECT_FALSE(keys.count("BPS^O01"));
  const std::map<std::string, std::pair<std::string, std::string>> telling = {
      {"ORM^O01", {"Order Message", "General order message - placement of orders"}},
      {"ORU^R04", {"Result Integer", "Patient present result"}},
      {"ADT^A07", {"Change Attend. Physician", "Change attending physician"}},
      {"QBP^E06", {"DUR Return", "Drug utilization review return"}},
      {"EHC^E11", {"EOB Notice", "Explanation of benefits"}},
      {"VXU^V04", {"Unsolicited Vaccination", "Unsolicited vaccination record"}},
  };
  for (const auto& row : rows) {
    auto it = telling.find(row.type);
    if (it == telling.end()) continue;
    EXPECT_EQ(row.name, it->second.first) << row.type;
    EXPECT_EQ(row.desc, it->second.second) << row.type;
  }
}

TEST(BuiltinTables, SegmentsInOrderWithAipsSecondDefinition) {
  const auto rows = segment_rows();
  ASSERT_EQ(rows.size(), 38u);
  EXPECT_STREQ(rows.front().id, "MSH");
  EXPECT_STREQ(rows.back().id, "UAC");
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  const auto pr1 = std::find(ids.begin(), ids.end(), "PR1");
  ASSERT_NE(pr1, ids.end());
  // The list ends with UAC, so PR1 has a successor that can be read.
  EXPECT_EQ(*(pr1 + 1), "AIP");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "AIP"), 1);
  // ids was filled from rows in the same order, so a distance within ids is also an index into
  // rows.
  const auto& aip = rows[static_cast<size_t>(pr1 + 1 - ids.begin())];
  EXPECT_STREQ(aip.description, "Person resource");
  for (const auto& row : rows) {
    EXPECT_EQ(row.required, std::string(row.id) == "MSH" || std::string(row.id) == "PID") << row.id;
  }
}

TEST(BuiltinTables, FieldTablesAndWhichOneEachSegmentUses) {
  EXPECT_EQ(base_field_rows().size(), 114u);
  EXPECT_EQ(extended_field_rows().size(), 135u);
  // The counts from MSH to GT1 add up to 135, the size of the extended table. A segment without
  // field rows, such as EVN, answers with an empty list instead of failing.
  const std::map<std::string, size_t> expected = {
      {"MSH", 19}, {"PID", 19}, {"PV1", 20}, {"OBR", 23}, {"OBX", 16}, {"ORC", 12}, {"NTE", 4},
      {"AL1", 6},  {"DG1", 6},  {"GT1", 10}, {"IN1", 5},  {"FT1", 8},  {"SPM", 6},  {"NK1", 4},
      {"MSA", 4},  {"ERR", 2},  {"AIP", 0},  {"PD1", 0},  {"EVN", 0}};
  for (const auto& [segment, count] : expected) {
    EXPECT_EQ(segment_fields(segment).size(), count) << segment;
  }
  // Extended definitions replace the base ones whole: no example, a maximum length.
  const auto& pid5 = segment_fields("PID")[4];
  // Here position and number agree, index 4 holding field 5. That is no general rule: index 4 of
  // IN1 below holds field 8.
  EXPECT_EQ(pid5.first, "5");
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(
      pid5.second.dump(),
      R"({"name":"Patient Name","type":"XPN","desc":"Last^First^Middle^Suffix^Prefix^Degree","maxlen":250,"optionality":"R"})");
  const auto& in1 = segment_fields("IN1");
  std::vector<std::string> numbers;
  for (const auto& [n, def] : in1) numbers.push_back(n);
  // The numbers skip from 4 to 8, so a field has to be found by its number and not by its index.
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3", "4", "8"}));
  EXPECT_EQ(in1[4].second.dump(),
            R"({"name":"Group Number","type":"ST","desc":"Group #","example":"GRP001"})");
  EXPECT_EQ(segment_fields("MSA")[2].second["example"], "");
}

TEST(BuiltinTables, VersionTables) {
  EXPECT_EQ(get_version_field_lengths("2.3.1").at("MSH").at("7"), 26);
  EXPECT_EQ(get_version_field_lengths("2.3.1").at("PID").at("5"), 48);
  EXPECT_EQ(get_version_field_lengths("2.6").at("MSH").at("10"), 199);
  EXPECT_EQ(get_version_field_lengths("2.5").at("MSH").at("10"), 20);
  EXPECT_EQ(get_version_field_lengths("2.7").at("MSH").at("3"), 0) << "no length in 2.7";
  // An unknown version gets the 2.5.1 lengths but no type overrides, since the field rows already
  // carry the 2.5.1 types.
  EXPECT_EQ(get_version_field_lengths("9.9").at("PID").at("3"), 250) << "2.5.1 for other texts";
  EXPECT_TRUE(get_version_segments("9.9").empty());
  EXPECT_TRUE(get_version_segments("2.5.1").empty()) << "the field rows are the 2.5.1 ones";
  EXPECT_EQ(get_version_segments("2.6").at("MSH").at("7").dump(), R"({"type":"DTM"})");
  // Every override names a field of the tables and gives it another data type.
  for (const auto& t : table_versions()) {
    for (const auto& [segment, fields] : get_version_segments(t)) {
      for (const auto& [number, keys] : fields) {
        const auto& defined = segment_fields(segment);
        // The search goes by number because the rows of a segment may have gaps.
        const auto it = std::find_if(defined.begin(), defined.end(),
                                     [&](const auto& entry) { return entry.first == number; });
        // This stops the test before the iterator is dereferenced below, which would be undefined
        // at the end of the list.
        ASSERT_NE(it, defined.end()) << t << " " << segment << "-" << number;
        EXPECT_EQ(keys.size(), 1u);
        // An override that repeats the type of the field row would have no effect, so it counts as
        // a mistake in the table.
        EXPECT_NE(keys["type"], it->second["type"]) << t << " " << segment << "-" << number;
      }
    }
  }
  std::vector<std::string> added_25;
  // The additions are compared as a list, so their order is part of the expectation.
  for (const auto& row : get_version_message_types("2.5").added) added_25.push_back(row.type);
  EXPECT_EQ(added_25,
            (std::vector<std::string>{"ADT^A14", "ADT^A15", "ADT^A16", "SIU^S12", "BPS^O01"}));
  EXPECT_EQ(get_version_message_types("2.3.1").added.size(), 9u);
  EXPECT_TRUE(get_version_message_types("2.7.1").added.empty());
  EXPECT_TRUE(get_version_message_types("2.4").removed.empty());
}

// Later versions append components: XPN-7 (the name type) came with 2.3, XPN-11 to XPN-14 with
// 2.4 and 2.5.
TEST(BuiltinTables, ComponentCountsByVersion) {
  // Zero is the answer for what the lookup does not know: version 3.0 has no counts, and the
  // lower-case xpn shows that type names are matched by case. Version 2.2 still gets a count for
  // XPN, the same 8 as 2.3.1.
  const std::tuple<const char*, const char*, size_t> cases[] = {
      {"XPN", "2.3.1", 8},  {"XPN", "2.4", 11}, {"XPN", "2.5", 14}, {"XPN", "2.7.1", 15},
      {"XPN", "2.8.2", 15}, {"XPN", "2.2", 8},  {"XCN", "2.5", 23}, {"CX", "2.5.1", 10},
      {"CX", "2.7", 12},    {"XAD", "2.5", 14}, {"XAD", "2.6", 23}, {"CWE", "2.3", 9},
      {"CWE", "2.7", 22},   {"TS", "2.5", 0},   {"XPN", "3.0", 0},  {"xpn", "2.5", 0},
  };
  for (const auto& [type, version, count] : cases) {
    EXPECT_EQ(datatype_component_count(type, version), count) << type << " " << version;
  }
}

TEST(BuiltinTables, UncalledLookupsAnswerTheirFallbacks) {
  EXPECT_EQ(get_segment_info("XYZ")["name"], "Unknown Segment");
  EXPECT_EQ(get_segment_info("XYZ")["description"], "Not defined in HL7 v2.5.1");
  // The placeholder is built from the number asked for, so field 77 becomes "Field 77".
  EXPECT_EQ(get_field_info("PID", 77)["name"], "Field 77");
  EXPECT_EQ(get_field_info("IN1", 4)["example"], "Blue Cross");
  EXPECT_EQ(get_message_type_info("ZZZ^Z01")["desc"], "Not defined");
  EXPECT_EQ(list_message_types("2.2").size(), 81u);
  EXPECT_EQ(list_segments("2.3.1")["MSH"]["fields"]["3"]["maxlen"], 180);
}

}  // namespace
}  // namespace tavrin::hl7::defs
