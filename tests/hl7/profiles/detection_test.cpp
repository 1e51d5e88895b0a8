/*
 * Checks how a stored partner profile is picked for an HL7 message from the fields it expects, and
 * how that profile's overlay is merged into a base definition catalog. The detection tests write
 * profiles into a temporary data directory through the fixture, score the message against them and
 * look at the winner, its points and its evidence. The overlay tests call the merge directly on a
 * reduced catalog. The last two tests go through full parsing and change the profile index between
 * parses, so their steps build on one another and must stay in order.
 */
#include "hl7/profiles/detection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "hl7/codec/parser.h"
#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"
#include "hl7/profiles/stored_profiles.h"
#include "support/temp_dir.h"

namespace tavrin::hl7 {
namespace {

using platform::OrderedJson;

// Segments end in a mix of CR, LF and CR LF so that splitting has to accept all three. The OBX
// segment repeats with different OBX-5 values, and MSH-8 is left empty; the score and evidence
// tests depend on both.
const char* kMessage =
    "MSH|^~\\&|LABSYS|NORTH|EHR|SOUTH|20240301120000||ORU^R01|MSG1|P|2.5.1\r"
    "PID|1||12345^^^HOSP^MR||DOE^JOHN||19800101|M\r"
    "OBX|1|NM|WBC||7.5\r"
    "OBX|2|ST|NOTE||AB^X\n"
    "OBX|3|ST|CODE||AB\r\n";

// One field rule in short form, filled by position in the tables below: {"MSH-3", {"LABSYS"},
// true} is a drafted rule that expects LABSYS. With an empty allowed list the rule only asks that
// the field is present.
struct RuleSpec {
  std::string path;
  std::vector<std::string> allowed;
  // A drafted rule earns less than a hand-made one for a matching value (4 points, not 8) and
  // nothing when the value misses.
  bool drafted = false;
  std::string review = "approved";
};

class DetectionTest : public ::testing::Test {
 protected:
  DataDir dir() const { return data_dir_.path(); }

  // Stores a profile record as the workflow leaves it, with the given rules.
  void add_profile(const std::string& id, const std::vector<RuleSpec>& rules,
                   const std::string& base = "2.5.1", const std::string& status = "active",
                   const std::string& review = "approved", bool enabled = true) {
    // The defaults describe a profile that detection accepts: active, approved, enabled, for
    // 2.5.1. A test overrides just the property it wants to see rejected.
    OrderedJson overlay = empty_overlay();
    for (const auto& spec : rules) {
      OrderedJson rule = {{"name", spec.path + " rule"}, {"review_status", spec.review}};
      // The key is left out, not stored as an empty list, when there are no values, which makes it
      // a presence-only rule worth 2 points.
      if (!spec.allowed.empty()) rule["allowed_values"] = spec.allowed;
      // This source marker is what makes the rule count as drafted when it is scored.
      if (spec.drafted) rule["source"] = "pdf_auto_extract";
      overlay["field_overrides"][spec.path] = rule;
    }
    OrderedJson profile = {{"id", id},
                           {"name", id},
                           {"base_version", base},
                           {"enabled", enabled},
                           {"status", status},
                           {"review_status", review},
                           {"overlay", overlay},
                           {"documents", OrderedJson::array()}};
    // The record is saved directly, so the review status given by the test stands. Going through
    // the editing calls would put the profile back in review, as the workflow test further down
    // shows.
    save_profile(profile, dir());
  }
  // An empty base means that the message's version does not narrow the candidates.
  std::optional<DetectedProfile> detect(const std::string& text = kMessage,
                                        const std::string& base = "") {
    return detect_profile_for_message(text, base, dir());
  }

  testing::TempDir data_dir_;
  testing::TempDir unused_;
};

// MSH is numbered differently from the other segments: MSH-1 is the separator character itself and
// MSH-2 the encoding characters, so LABSYS, the second piece after the first bar, is MSH-3. In PID
// the first piece after the bar is PID-1.
TEST_F(DetectionTest, FieldValuesReadStraightFromTheText) {
  const auto values = message_field_values(kMessage);
  EXPECT_EQ(values.at("MSH-1"), "|");
  EXPECT_EQ(values.at("MSH-2"), "^~\\&");
  EXPECT_EQ(values.at("MSH-3"), "LABSYS");
  EXPECT_EQ(values.at("MSH-9"), "ORU^R01");
  EXPECT_EQ(values.at("PID-3"), "12345^^^HOSP^MR");
  EXPECT_EQ(values.at("OBX-5"), "AB") << "the last OBX wins";
  EXPECT_EQ(values.at("OBX-1"), "3");
  // The separator is taken from the MSH line, here "#", so the bar in "X|Y" is plain data and
  // PID-2 keeps it whole. Blank lines before MSH are skipped.
  const auto hash = message_field_values("\n  \nMSH#^~\\&#APP\rPID#1#X|Y");
  EXPECT_EQ(hash.at("MSH-1"), "#");
  EXPECT_EQ(hash.at("MSH-3"), "APP");
  EXPECT_EQ(hash.at("PID-2"), "X|Y");
  EXPECT_TRUE(message_field_values("ab\ncd\r").empty());
}

// One row of the scoring table. An empty evidence_types list means the evidence is not compared,
// not that none is expected.
struct ScoreCase {
  const char* name;
  std::vector<RuleSpec> rules;
  bool detected;
  int64_t score;
  std::vector<std::string> evidence_types;
};

// A matching hand-made value gives 8, a matching drafted value 4 and a merely present field 2. A
// total of 4 is not enough for detection and 6 is. A hand-made rule whose value misses still earns
// the 2 points for presence: in "component differs", PID-3 holds 12345^^^HOSP^MR and not 12345, so
// it adds 2 to the 8 from OBX-5 and makes 10. Values are compared whole and with case.
TEST_F(DetectionTest, ScoresOneApprovedProfile) {
  const ScoreCase cases[] = {
      {"hand value", {{"MSH-3", {"LABSYS", "OTHER"}}}, true, 8, {"allowed_value"}},
      {"one drafted value", {{"MSH-3", {"LABSYS"}, true}}, false, 4, {}},
      {"two drafted values",
       {{"MSH-3", {"LABSYS"}, true}, {"MSH-4", {"NORTH"}, true}},
       true,
       8,
       {"allowed_value", "allowed_value"}},
      {"three present",
       {{"MSH-3", {}}, {"MSH-4", {}}, {"PID-3", {}}},
       true,
       6,
       {"custom_field_present", "custom_field_present", "custom_field_present"}},
      {"two present", {{"MSH-3", {}}, {"MSH-4", {}}}, false, 4, {}},
      {"case differs", {{"MSH-3", {"labsys"}}, {"MSH-4", {}}, {"MSH-5", {}}}, true, 6, {}},
      {"component differs",
       {{"PID-3", {"12345"}}, {"OBX-5", {"AB"}}},
       true,
       10,
       {"allowed_value", "custom_field_present"}},
      {"drafted miss scores nothing",
       {{"MSH-3", {"NOPE"}, true}, {"MSH-4", {"NORTH"}}},
       true,
       8,
       {"allowed_value"}},
      {"empty field ignored", {{"MSH-8", {}}, {"MSH-3", {"LABSYS"}}}, true, 8, {"allowed_value"}},
      {"ignored rule", {{"MSH-3", {"LABSYS"}, false, "ignored"}}, false, 0, {}},
  };
  for (const auto& c : cases) {
    // The store is emptied between rows so that each profile is scored with no rival and no rules
    // left from the row before.
    std::filesystem::remove_all(data_dir_.path() / "custom_hl7_profiles");
    add_profile("custom-one", c.rules);
    const auto found = detect();
    EXPECT_EQ(found.has_value(), c.detected) << c.name;
    // The score is compared only when a profile was found, so the numbers in rows marked as
    // undetected are not checked.
    if (!found) continue;
    EXPECT_EQ(found->score, c.score) << c.name;
    if (!c.evidence_types.empty()) {
      std::vector<std::string> types;
      for (const auto& e : found->evidence) types.push_back(e.type);
      // Order matters here. In "component differs" the allowed value is expected first although
      // its rule is listed second.
      EXPECT_EQ(types, c.evidence_types) << c.name;
    }
  }
}

TEST_F(DetectionTest, DetectedRecordShape) {
  add_profile("custom-lab", {{"MSH-3", {"LABSYS"}}});
  const auto found = detect(kMessage, "2.5.1");
  ASSERT_TRUE(found);
  // The exact text is compared, so key order and the nesting of evidence are part of what callers
  // can rely on, not just the values.
  EXPECT_EQ(
      found->to_json().dump(),
      R"({"profile_id":"custom-lab","profile_name":"custom-lab","base_version":"2.5.1","profile_status":"active","review_status":"approved","score":8,"evidence":[{"path":"MSH-3","type":"allowed_value","score":8}]})");
}

TEST_F(DetectionTest, ChoosesOnlyAClearWinner) {
  // Points come in 8, 4 and 2, so the lead rule is checked with 10 against 8 and against 6.
  add_profile("custom-a", {{"MSH-3", {"LABSYS"}}, {"MSH-9", {}}});
  // custom-a has 8 for MSH-3 and 2 for MSH-9, custom-b has 8 for MSH-4. The winner must lead by at
  // least 3, and 10 against 8 does not.
  add_profile("custom-b", {{"MSH-4", {"NORTH"}}});
  EXPECT_FALSE(detect()) << "10 is less than 8 + 3";
  std::filesystem::remove_all(data_dir_.path() / "custom_hl7_profiles");
  // Three present fields give custom-b 6 points, enough to be detected alone, but 10 reaches 6 + 3
  // and custom-a wins. It is stored first here, so being first in the store does not help it.
  add_profile("custom-b", {{"MSH-3", {}}, {"MSH-4", {}}, {"MSH-5", {}}});
  add_profile("custom-a", {{"MSH-3", {"LABSYS"}}, {"MSH-9", {}}});
  const auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->profile_id, "custom-a");
  EXPECT_EQ(found->score, 10);
  std::filesystem::remove_all(data_dir_.path() / "custom_hl7_profiles");
  // Equal top scores never give a winner.
  add_profile("custom-a", {{"MSH-3", {"LABSYS"}}});
  add_profile("custom-b", {{"MSH-4", {"NORTH"}}});
  EXPECT_FALSE(detect());
}

TEST_F(DetectionTest, OnlyEnabledApprovedProfilesOfTheVersion) {
  // Both of these profiles match the message with 8 points, so nothing but the enabled flag and
  // the review status can keep them out. A status of "reviewed" does not count as approved.
  add_profile("custom-disabled", {{"MSH-3", {"LABSYS"}}}, "2.5.1", "active", "approved", false);
  add_profile("custom-reviewed", {{"MSH-3", {"LABSYS"}}}, "2.5.1", "active", "reviewed");
  EXPECT_FALSE(detect());
  // The two rejected profiles stay in the store. If they were still counted, three equal scores of
  // 8 would leave no winner, so finding one below also shows that they are dropped before scores
  // are compared.
  add_profile("custom-v251", {{"MSH-3", {"LABSYS"}}}, "2.5.1");
  // The version has to match exactly; 2.5 does not cover 2.5.1.
  EXPECT_FALSE(detect(kMessage, "2.5"));
  EXPECT_TRUE(detect(kMessage, "2.5.1"));
  EXPECT_TRUE(detect(kMessage, ""));
  std::filesystem::remove_all(data_dir_.path() / "custom_hl7_profiles");
  // A profile without a base version fits a message of any version, here one looked up as 2.3.
  add_profile("custom-any", {{"MSH-3", {"LABSYS"}}}, "");
  EXPECT_TRUE(detect(kMessage, "2.3"));
}

TEST_F(DetectionTest, EvidenceIsCappedButTheScoreIsNot) {
  std::vector<RuleSpec> rules;
  // Ten presence rules, MSH-3 to MSH-12. With the PID-3 value rule that follows, ten of the eleven
  // rules match, which is more than the evidence list holds.
  for (int i = 3; i <= 12; ++i) rules.push_back({"MSH-" + std::to_string(i), {}});
  rules.push_back({"PID-3", {"12345^^^HOSP^MR"}});
  add_profile("custom-many", rules);
  const auto found = detect();
  ASSERT_TRUE(found);
  // MSH-8 is empty: nine present fields (18) and one allowed value (8).
  EXPECT_EQ(found->score, 26);
  EXPECT_EQ(found->evidence.size(), 8u);
}

TEST_F(DetectionTest, NeverFailsOnText) {
  add_profile("custom-lab", {{"MSH-3", {"LABSYS"}}});
  // Empty and blank text, an MSH with no separator after it, control and non-ASCII bytes, and
  // segments without a header. Detection has to answer with no profile instead of throwing.
  for (const std::string text : {"", "x", "\r\n\r\n", "MSH", "MS\x01\xff|||", "PID|1|2\rOBX"}) {
    EXPECT_NO_THROW(detect(text)) << text;
  }
  EXPECT_FALSE(detect("ab\ncd"));
}

// A small base catalog with two ADT structures, for structure inference.
DefinitionCatalog small_base() {
  DefinitionCatalog base = *get_catalog("2.5.1");
  base.message_structures.clear();
  MessageStructure a01;
  a01.required_segments = {"MSH", "EVN", "PID"};
  MessageStructure a08;
  a08.required_segments = {"MSH", "EVN", "PID", "PV1", "PV2"};
  base.message_structures.put("ADT^A08", a08);
  base.message_structures.put("ADT^A01", a01);
  return base;
}

TEST_F(DetectionTest, OverlayMergesRulesOverACopy) {
  const CatalogPtr base = get_catalog("2.5.1");
  // A snapshot of the shared catalog, compared after the merge to show that changing the copy does
  // not reach back into it.
  const OrderedJson before = base->to_json();

  OrderedJson overlay = empty_overlay();
  // The bare name "PID" and the empty description must not replace the base's texts, as the checks
  // on the merged segment show. Field 3 is also set by an override below, so the two sources
  // compete: maxlen 40 here, 20 there, and 20 is expected.
  overlay["segments"]["PID"] = {{"name", "PID"},
                                {"description", ""},
                                {"required", false},
                                {"fields",
                                 {{"3", {{"name", "From segments"}, {"maxlen", 40}}},
                                  {"8", {{"name", "Ignored"}, {"review_status", "ignored"}}}}}};
  overlay["field_overrides"]["PID-3"] = {
      {"name", "Partner MRN"}, {"maxlen", 20}, {"required", true}, {"allowed_values", {"A", "B"}}};
  overlay["field_overrides"]["PID-7"] = {{"name", "Skipped"}, {"review_status", "ignored"}};
  // The base has no ZPI segment, so this override alone has to create it.
  overlay["field_overrides"]["ZPI-2"] = {{"name", "Partner code"}};
  // A component path is not a field path and has to be skipped. Cutting it down to PID-3 could put
  // this name over "Partner MRN".
  overlay["field_overrides"]["PID-3.1"] = {{"name", "Not a path"}};
  // ADT is a family the reduced base knows and ZZZ is not, which sends these two types through
  // different ways of inferring their segments.
  overlay["message_types"]["ADT^Z99"] = {
      {"name", "Partner event"}, {"category", "Custom"}, {"desc", "d"}};
  overlay["message_types"]["ZZZ^Z01"] = {{"name", "Other"}, {"category", "Custom"}, {"desc", "d"}};
  // The profile is a draft still in review. Merging does not depend on approval; that is a
  // condition for detection only.
  const OrderedJson profile = {{"id", "custom-partner"},
                               {"name", "Partner"},
                               {"base_version", "2.5.1"},
                               {"status", "draft"},
                               {"review_status", "in_review"},
                               {"source_detail", "Overlay sentence."},
                               {"documents", {{{"file_name", "spec.pdf"}}}},
                               {"overlay", overlay}};
  const DefinitionCatalog c = apply_profile_overlay(small_base(), profile);

  EXPECT_EQ(base->to_json(), before) << "the cached base is unchanged";
  const FieldDefinition* pid3 = c.field("PID", 3);
  EXPECT_EQ(pid3->name, "Partner MRN") << "field_overrides win over the segment copy";
  EXPECT_EQ(pid3->maxlen, 20);
  EXPECT_TRUE(pid3->required);
  EXPECT_EQ(pid3->allowed_values, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(pid3->type, "CX") << "base keys the rule does not set stay";
  EXPECT_EQ(c.field("PID", 8)->name, base->field("PID", 8)->name)
      << "ignored rules leave the base alone";
  EXPECT_EQ(c.field("PID", 7)->name, base->field("PID", 7)->name);
  EXPECT_EQ(c.segment("PID")->name, "Patient Identification");
  EXPECT_EQ(c.segment("PID")->description, base->segment("PID")->description);
  const SegmentDefinition* zpi = c.segment("ZPI");
  ASSERT_NE(zpi, nullptr);
  // The count is of defined fields, not the highest number: ZPI has field 2 and no field 1.
  EXPECT_EQ(zpi->field_count(), 1u);
  EXPECT_EQ(zpi->field(2)->name, "Partner code");
  // A segment that the overlay adds goes after those of the base.
  EXPECT_EQ(c.segments.items().back().first, "ZPI");

  EXPECT_EQ(c.structure("ADT^Z99")->required_segments,
            (std::vector<std::string>{"MSH", "EVN", "PID"}));
  // PID is the one entry under the overlay's segments. ZPI exists only through a field override
  // and is not taken into the inferred list, and no MSH is added.
  EXPECT_EQ(c.structure("ZZZ^Z01")->required_segments, (std::vector<std::string>{"PID"}))
      << "a family the base lacks takes the overlay's segments";
  EXPECT_TRUE(c.offers_message_type("ADT^Z99"));
  EXPECT_EQ(c.message_type("ADT^Z99")->name, "Partner event");
  // The merged catalog goes by the profile's id as its version, while base_version keeps the
  // standard it was built on.
  EXPECT_EQ(c.version, "custom-partner");
  EXPECT_EQ(c.base_version, "2.5.1");
  EXPECT_EQ(c.spec_source, "custom_overlay");
  EXPECT_EQ(c.reference_mode, "custom_overlay");
  EXPECT_EQ(c.source_detail, "Overlay sentence.");
  EXPECT_EQ(c.spec_documents, (std::vector<std::string>{"spec.pdf"}));
}

TEST_F(DetectionTest, InferredStructureOrdersOverlaySegments) {
  OrderedJson overlay = empty_overlay();
  // The insertion order is scrambled on purpose. MSH, EVN, PID, PV1 and OBX are expected in
  // message order, then the others, with AAA before ZX1 although ZX1 went in first. The lower-case
  // "obx" has to come out as OBX.
  for (const char* s : {"ZX1", "obx", "PID", "MSH", "PV1", "AAA", "EVN"}) {
    overlay["segments"][s] = {{"name", s}, {"fields", OrderedJson::object()}};
  }
  // No structure is given and the base has no QQQ family, so the segments must come from the
  // overlay.
  overlay["message_types"]["QQQ^Q99"] = {{"name", "q"}};
  const DefinitionCatalog c =
      apply_profile_overlay(small_base(), {{"id", "custom-q"}, {"overlay", overlay}});
  EXPECT_EQ(c.structure("QQQ^Q99")->required_segments,
            (std::vector<std::string>{"MSH", "EVN", "PID", "PV1", "OBX", "AAA", "ZX1"}));

  // Structures given by the overlay replace inference.
  overlay["message_structures"]["QQQ^Q99"] = {{"required_segments", {"MSH", "QQQ"}}};
  // RRR^R01 has a structure but no entry among the message types, and it must be offered all the
  // same.
  overlay["message_structures"]["RRR^R01"] = {{"required_segments", {"MSH"}}};
  const DefinitionCatalog d =
      apply_profile_overlay(small_base(), {{"id", "custom-q"}, {"overlay", overlay}});
  EXPECT_EQ(d.structure("QQQ^Q99")->required_segments, (std::vector<std::string>{"MSH", "QQQ"}));
  EXPECT_TRUE(d.offers_message_type("RRR^R01"));
}

TEST_F(DetectionTest, ApprovedWorkflowProfileIsDetectedAndLoadable) {
  const StoredProfiles source(data_dir_.path());
  const std::string id = create_profile("North Lab", "2.5.1", "", std::nullopt, dir())["id"];
  // The values arrive as one comma-separated string, and the catalog check at the end expects them
  // split and trimmed into two entries.
  upsert_field_override(id, "MSH-3", {{"allowed_values", "LABSYS, LABSYS2"}}, dir());
  EXPECT_FALSE(detect()) << "in review after an edit";
  update_profile_review_status(id, "approved", dir());
  const auto found = source.detect(kMessage, "2.5.1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->profile_id, id);
  EXPECT_EQ(found->profile_name, "North Lab");
  // Without this the catalog could come from an earlier cached build and not from the stored
  // profile.
  clear_catalog_cache();
  EXPECT_EQ(get_catalog(found->profile_id, &source)->field("MSH", 3)->allowed_values,
            (std::vector<std::string>{"LABSYS", "LABSYS2"}));
}

// The decoded index is kept between parses; each kind of change must still reach the next parse,
// on the thread that made it and on one that had already cached the index.
TEST_F(DetectionTest, EveryChangeOfTheIndexIsSeenByTheNextParse) {
  const StoredProfiles source(data_dir_.path());
  // Goes through the full parser, not the detection call, because the index kept between parses is
  // what is being tested. "none" stands for no detected profile.
  const auto parsed_profile = [&source] {
    const auto found = parse_message(kMessage, std::nullopt, &source).detected_profile;
    return found ? found->profile_id : std::string("none");
  };
  // A new thread for each question, so it starts with nothing cached of its own. The join comes
  // before id is read, which keeps the two threads from touching it at once.
  const auto on_other_thread = [&] {
    std::string id;
    std::thread([&] { id = parsed_profile(); }).join();
    return id;
  };
  // A thread that keeps its cached index across every step below.
  std::mutex mutex;
  // Serves both directions: the keeper waits on it for a question, and the asking thread waits on
  // it for the answer.
  std::condition_variable turn;
  // Guarded by the mutex, like stop and kept_answer. The keeper has work when asked is ahead of
  // answered; when the two are equal, no question is open.
  int asked = 0, answered = 0;
  bool stop = false;
  std::string kept_answer;
  std::thread keeper([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      // The condition is checked before sleeping, so a question asked before the keeper reached
      // this line is not lost, and a spurious wake-up does nothing.
      turn.wait(lock, [&] { return stop || asked > answered; });
      if (stop) return;
      kept_answer = parsed_profile();
      ++answered;
      turn.notify_all();
    }
  });
  // Waiting releases the mutex so that the keeper can take it and parse. The answer is copied
  // while the lock is held again.
  const auto on_keeper = [&] {
    std::unique_lock lock(mutex);
    ++asked;
    turn.notify_all();
    turn.wait(lock, [&] { return answered == asked; });
    return kept_answer;
  };
  // Asks this thread, a new one and the long-lived one after each change. Use only checks that do
  // not return early between here and the join: leaving the test with the keeper still joinable
  // would end the whole program.
  const auto expect_everywhere = [&](const std::string& id, const char* step) {
    EXPECT_EQ(parsed_profile(), id) << step;
    EXPECT_EQ(on_other_thread(), id) << step;
    EXPECT_EQ(on_keeper(), id) << step;
  };

  // Parsing before any index exists lets the threads remember its absence, so the later steps also
  // cover a file that appears after that.
  expect_everywhere("none", "no index");
  const std::string id = create_profile("North Lab", "2.5.1", "", std::nullopt, dir())["id"];
  upsert_field_override(id, "MSH-3", {{"allowed_values", "LABSYS"}}, dir());
  expect_everywhere("none", "not approved yet");
  update_profile_review_status(id, "approved", dir());
  expect_everywhere(id, "approved through the store");
  EXPECT_EQ(get_catalog(id, &source)->field("MSH", 3)->allowed_values,
            std::vector<std::string>{"LABSYS"});
  // Two things rule the profile out now: it is back in review, and OTHER does not match LABSYS.
  upsert_field_override(id, "MSH-3", {{"allowed_values", "OTHER"}}, dir());
  expect_everywhere("none", "changed through the store (back in review)");
  delete_profile(id, dir());
  expect_everywhere("none", "deleted through the store");

  // By hand: a new file, then the same file rewritten in place, then removed.
  const auto index = data_dir_.path() / "custom_hl7_profiles" / "profiles.json";
  // Writes the index without going through the store, so no store call can announce the change.
  // The record has no "enabled" key, and since it is expected to be detected, a missing key counts
  // as enabled.
  const auto write_by_hand = [&](const std::string& profile_id,
                                 const std::vector<std::string>& allowed) {
    OrderedJson overlay = empty_overlay();
    overlay["field_overrides"]["MSH-3"] = {{"allowed_values", allowed},
                                           {"review_status", "approved"}};
    const OrderedJson doc = {{"profiles",
                              {{{"id", profile_id},
                                {"name", profile_id},
                                {"base_version", "2.5.1"},
                                {"status", "active"},
                                {"review_status", "approved"},
                                {"overlay", overlay}}}}};
    // Truncating keeps the same file and replaces its content, unlike a swap by rename. The
    // temporary stream is closed at the end of this statement, so the text is on file before the
    // next parse.
    std::ofstream(index, std::ios::binary | std::ios::trunc) << doc.dump(2);
  };
  write_by_hand("custom-hand", {"LABSYS"});
  expect_everywhere("custom-hand", "written by hand");
  EXPECT_EQ(get_catalog("custom-hand", &source)->field("MSH", 3)->allowed_values,
            std::vector<std::string>{"LABSYS"});
  // The id is unchanged, so detection alone would give the same answer from a stale index. The
  // catalog check that follows is what shows the new values were read.
  write_by_hand("custom-hand", {"LABSYS", "LAB2"});
  expect_everywhere("custom-hand", "rewritten in place");
  EXPECT_EQ(get_catalog("custom-hand", &source)->field("MSH", 3)->allowed_values,
            (std::vector<std::string>{"LABSYS", "LAB2"}))
      << "the profile's catalog follows the index too";
  write_by_hand("custom-hand-renamed", {"LABSYS"});
  expect_everywhere("custom-hand-renamed", "renamed by hand");
  // An unreadable index has to count as having no profiles: the parse must neither throw nor go on
  // using the last good content.
  std::ofstream(index, std::ios::binary | std::ios::trunc) << "{not json";
  expect_everywhere("none", "broken by hand");
  std::filesystem::remove(index);
  expect_everywhere("none", "removed by hand");
  {
    // Set under the lock, so the change cannot fall between the keeper's check of its condition
    // and its going to sleep, where the notification would be missed.
    std::lock_guard lock(mutex);
    stop = true;
  }
  turn.notify_all();
  // The keeper uses local variables by reference, so it must have ended before they go out of
  // scope.
  keeper.join();
}

// Changes that leave profiles.json itself alone but change which file its path names (its
// folder or the data directory replaced, the folder appearing late), or change the file through
// another name, are seen by the next parse on a thread that parsed before each of them.
TEST_F(DetectionTest, IndexReachedByAnotherRouteIsSeenByTheNextParse) {
  namespace fs = std::filesystem;
  const fs::path root = data_dir_.path();
  // One level below the temporary root, so that the whole data directory can be renamed or removed
  // while its replacements wait beside it.
  const fs::path data = root / "data";
  const StoredProfiles source(data);
  // The ids used below differ only in their last letter, so each index written here has the same
  // length and a change cannot be noticed from the file size alone.
  const auto write_index = [](const fs::path& folder, const std::string& profile_id) {
    fs::create_directories(folder);
    OrderedJson overlay = empty_overlay();
    overlay["field_overrides"]["MSH-3"] = {{"allowed_values", {"LABSYS"}},
                                           {"review_status", "approved"}};
    const OrderedJson doc = {{"profiles",
                              {{{"id", profile_id},
                                {"name", profile_id},
                                {"base_version", "2.5.1"},
                                {"status", "active"},
                                {"review_status", "approved"},
                                {"overlay", overlay}}}}};
    std::ofstream(folder / "profiles.json", std::ios::binary | std::ios::trunc) << doc.dump(2);
  };
  const fs::path folder = data / "custom_hl7_profiles";
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string expected;
  };
  // Each step starts from the disk state the previous one left, so steps cannot be reordered or
  // run alone. "folder" is a path, not a handle: after a rename it names whatever directory now
  // stands there.
  const std::vector<Step> steps = {
      {"no data directory yet", [] {}, "none"},
      {"folder and index made by hand", [&] { write_index(folder, "custom-a"); }, "custom-a"},
      {"folder replaced by another",
       [&] {
         // The replacement is completed elsewhere first and then moved in, so its index is not
         // written at the watched path. The old folder is moved away first because a rename does
         // not replace a directory that has content.
         write_index(root / "staged", "custom-b");
         fs::rename(folder, root / "old-folder");
         fs::rename(root / "staged", folder);
       },
       "custom-b"},
      {"data directory replaced by another",
       [&] {
         write_index(root / "data2" / "custom_hl7_profiles", "custom-c");
         fs::rename(data, root / "old-data");
         fs::rename(root / "data2", data);
       },
       "custom-c"},
      {"second name given to the index",
       [&] { fs::create_hard_link(folder / "profiles.json", root / "second-name.json"); },
       "custom-c"},
      {"index rewritten through its second name",
       [&] {
         // custom-d is written to a separate file and then copied over the second name. That
         // overwrites the content both names share, so the index changes without its own path
         // being opened for writing.
         write_index(root / "unused", "custom-d");
         fs::copy_file(root / "unused" / "profiles.json", root / "second-name.json",
                       fs::copy_options::overwrite_existing);
       },
       "custom-d"},
      {"data directory removed", [&] { fs::remove_all(data); }, "none"},
  };
  // One parse per step, on the same thread throughout, so each parse meets whatever the previous
  // step left cached.
  for (const Step& step : steps) {
    step.change();
    const auto found = parse_message(kMessage, std::nullopt, &source).detected_profile;
    EXPECT_EQ(found ? found->profile_id : std::string("none"), step.expected) << step.what;
  }
}

}  // namespace
}  // namespace tavrin::hl7
