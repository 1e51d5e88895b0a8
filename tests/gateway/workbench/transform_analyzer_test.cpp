/*
 * Runs tables of route maps through analyze_transform and compares the findings, score and status
 * it returns. The input is one JSON object that holds the map either under "route" or at the top
 * level, with the other maps to compare against in "existingRoutes". titles() flattens the
 * findings into "severity title" strings, so a table row pins both which findings appear and their
 * order. Input of the wrong shape is expected to throw AnalysisInputError instead of producing
 * findings.
 */
#include "gateway/workbench/transform_analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::gateway {
namespace {

// Two active rules are enough to avoid both "Route accepts all traffic" and "Route match is
// broad", so a map built on this adds no match finding of its own.
const OrderedJson kTwoRules = {{"messageType", "ADT"}, {"triggerEvent", "A01"}};
const OrderedJson kValidStep = {{"type", "setValue"}, {"path", "PID-5.1"}, {"value", "X"}};

// "severity title" of every finding, in order.
std::vector<std::string> titles(const OrderedJson& analysis) {
  std::vector<std::string> out;
  for (const auto& finding : analysis["findings"]) {
    out.push_back(finding["severity"].get<std::string>() + " " +
                  finding["title"].get<std::string>());
  }
  return out;
}

// A route map with two match rules and the given steps, so that only the steps are judged.
OrderedJson with_steps(const OrderedJson& steps) {
  // The steps arrive as a ready JSON array and are nested unchanged, so a finding's stepIndex is
  // the position in the array the caller passed.
  return {{"route", {{"match", kTwoRules}, {"transform", {{"steps", steps}}}}}};
}

TEST(TransformAnalyzer, GradesAndWholeMapFindings) {
  struct Case {
    std::string name;
    OrderedJson input;
    std::vector<std::string> findings;
    int score;
    std::string status;
  };
  // The scores fix the weights: start at 100, take 30 for an error and 12 for a warning, nothing
  // for an info. Empty input has one of each, 100 - 30 - 12 = 58. In the four-error row, copyValue
  // fails on both target and missing source, lookupValue has no map, and "(a" does not compile:
  // 100 - 120 is held at 0. An error blocks the map, a warning alone costs it the ready status,
  // and an info keeps it. In the one-rule row 0, false and a blank string are not active rules,
  // which leaves messageType.
  const std::vector<Case> cases = {
      {"empty input",
       OrderedJson::object(),
       {"warn Route accepts all traffic", "error No transform work configured"},
       58,
       "blocked"},
      {"two rules and a valid step",
       with_steps(OrderedJson::array({kValidStep})),
       {},
       100,
       "ready"},
      {"one rule, falsy rules do not count",
       {{"match",
         {{"messageType", "ADT"},
          {"triggerEvent", 0},
          {"sendingApp", false},
          {"receivingApp", " "}}},
        {"transform", {{"steps", OrderedJson::array({kValidStep})}}}},
       {"info Route match is broad"},
       100,
       "ready"},
      {"a warning only",
       with_steps(OrderedJson::array({{{"type", "appendSegment"}, {"value", "zz|1"}}})),
       {"warn Segment text may be malformed"},
       88,
       "review"},
      {"four errors floor at zero",
       with_steps(OrderedJson::array(
           {{{"type", "copyValue"}, {"path", "PID"}},
            {{"type", "lookupValue"}, {"path", "PID-8"}, {"sourcePath", "PID-8"}},
            {{"type", "regexReplace"}, {"find", "(a"}}})),
       {"error Invalid target path", "error Invalid source path", "error Lookup table is empty",
        "error Invalid regex"},
       0,
       "blocked"},
      {"text rules",
       {{"match", kTwoRules},
        {"transform",
         {{"replacements", OrderedJson::array({{{"find", " "}, {"replace", "x"}},
                                               {{"find", "a"}, {"replace", "a"}},
                                               {{"find", "a"}, {"replace", "b"}}})}}}},
       {"warn Empty text find", "info No-op text replacement"},
       88,
       "review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderedJson analysis = analyze_transform(c.input);
    // The whole list is compared, so an extra finding or a changed order fails the row as surely
    // as a missing one.
    EXPECT_EQ(titles(analysis), c.findings);
    EXPECT_EQ(analysis["score"], c.score);
    EXPECT_EQ(analysis["status"], c.status);
  }
  const OrderedJson empty = analyze_transform(OrderedJson::object());
  EXPECT_EQ(empty["errors"], 1);
  EXPECT_EQ(empty["warnings"], 1);
  // A finding about the map as a whole belongs to no step, so its stepIndex is null and not 0.
  EXPECT_TRUE(empty["findings"][0]["stepIndex"].is_null());
  // This takes the text rules row, which therefore has to stay last in the table. Its second
  // finding is the a-to-a replacement at position 1, so for text rules stepIndex counts within
  // "replacements".
  const OrderedJson rules = analyze_transform(cases.back().input);
  EXPECT_EQ(rules["findings"][1]["stepIndex"], 1);
}

// Pairs one map with one existing map per row and checks which overlap is reported and who is said
// to run first.
TEST(TransformAnalyzer, OverlapsWithThePrioritySentence) {
  const OrderedJson adt = {{"messageType", "ADT"}};
  const OrderedJson adt_a01 = {{"messageType", "ADT"}, {"triggerEvent", "A01"}};
  // Without a step each row would also report "No transform work configured", which has nothing to
  // do with overlaps.
  const OrderedJson work = {{"steps", OrderedJson::array({kValidStep})}};
  struct Case {
    std::string name;
    OrderedJson route;
    OrderedJson existing;
    std::string finding;  // empty: no overlap finding
    std::string detail;
  };
  // The lower priority number runs first: 5 comes before "10", which may be given as a string. A
  // missing priority counts as 100, and so does 0, which is why 0 against 100 reads as a shared
  // priority. Rules are compared without regard to key order or outer blanks, so " A01" equals
  // "A01". Ids 3 and "3" name the same map, which is not compared with itself. Differing channel
  // ids rule an overlap out, but an id given on one side only does not.
  const std::vector<Case> cases = {
      {"broader map under review",
       {{"match", adt}},
       {{"name", "Narrow"}, {"match", adt_a01}},
       "warn Map can shadow a narrower route",
       "This broad match can also accept traffic intended for Narrow. Both maps share priority "
       "100; created "
       "order decides which one runs first."},
      {"narrower map under review",
       {{"match", adt_a01}, {"priority", 0}},
       {{"name", "Broad"}, {"match", adt}, {"priority", 100}},
       "info Existing broad route overlaps",
       "Broad can also accept traffic for this map. Both maps share priority 100; created order "
       "decides which one "
       "runs first."},
      {"duplicate, this one first",
       {{"match", adt_a01}, {"priority", 5}},
       {{"match", {{"triggerEvent", " A01"}, {"messageType", "ADT"}}}, {"priority", "10"}},
       "warn Duplicate route match",
       "This map has the same active match rules as another enabled map. This map runs first at "
       "priority 5; "
       "another enabled map is priority 10."},
      {"compatible rules, the other first",
       {{"match", {{"messageType", "ADT"}, {"sendingApp", "A"}}}, {"priority", 20}},
       {{"name", "Other"},
        {"match", {{"messageType", "ADT"}, {"receivingApp", "B"}}},
        {"priority", 7}},
       "warn Route rules overlap",
       "This map and Other share compatible match rules. Other runs first at priority 7; this map "
       "is priority 20."},
      {"the map itself",
       {{"id", "3"}, {"match", adt_a01}},
       {{"id", 3}, {"match", adt_a01}},
       "",
       ""},
      {"disabled map", {{"match", adt_a01}}, {{"enabled", false}, {"match", adt_a01}}, "", ""},
      {"enabled missing is compared",
       {{"match", adt_a01}},
       {{"match", adt_a01}},
       "warn Duplicate route match",
       ""},
      {"other source channel",
       {{"sourceChannelId", "1"}, {"match", adt_a01}},
       {{"sourceChannelId", "2"}, {"match", adt_a01}},
       "",
       ""},
      {"one source channel only",
       {{"sourceChannelId", "1"}, {"match", adt_a01}},
       {{"match", adt_a01}},
       "warn Duplicate route match",
       ""},
      {"other destination channel",
       {{"destinationChannelId", "1"}, {"match", adt_a01}},
       {{"destinationChannelId", "9"}, {"match", adt_a01}},
       "",
       ""},
      {"conflicting rule", {{"match", adt_a01}}, {{"match", {{"messageType", "ORU"}}}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson route = c.route;
    route["transform"] = work;
    const OrderedJson analysis =
        analyze_transform({{"route", route}, {"existingRoutes", OrderedJson::array({c.existing})}});
    std::vector<std::string> overlap;
    for (const auto& title : titles(analysis)) {
      // The broader map has a single rule and so also earns the broad-match info, which is dropped
      // here to leave the overlap findings.
      if (title != "info Route match is broad") overlap.push_back(title);
    }
    if (c.finding.empty()) {
      EXPECT_TRUE(overlap.empty());
      continue;
    }
    // A mismatch ends the test here, so back() below is not reached with an empty findings list.
    ASSERT_EQ(overlap, std::vector<std::string>{c.finding});
    if (!c.detail.empty()) {
      // The detail is read from the last finding, because the broad-match info may come before the
      // overlap.
      EXPECT_EQ(analysis["findings"].back()["detail"], c.detail);
    }
  }
}

// Puts one step at a time into an otherwise faultless map, so whatever is reported comes from that
// step.
TEST(TransformAnalyzer, StepChecks) {
  struct Case {
    OrderedJson step;
    std::vector<std::string> findings;
    std::string detail;  // of the first finding, when given
  };
  const std::vector<Case> cases = {
      {{{"type", "setValue"}, {"path", "PID[*]-3"}}, {}, ""},
      {{{"type", "setValue"}, {"path", "OBX[2]-5.1.2"}}, {}, ""},
      {{{"type", "setValue"}, {"path", "PID"}},
       {"error Invalid target path"},
       "PID should look like PID-5.1 or MSH-6."},
      {{{"type", "clearValue"}},
       {"error Invalid target path"},
       "Target path should look like PID-5.1 or MSH-6."},
      {{{"type", "setValue"}, {"path", "PID-5.1.2.3"}}, {"error Invalid target path"}, ""},
      {{{"type", "copyValue"}, {"path", "PID-2"}, {"sourcePath", "pid-3"}},
       {"error Invalid source path"},
       "pid-3 should look like PID-3.1."},
      {{{"type", "moveValue"}, {"path", "PID-2"}, {"sourcePath", "PID-2"}},
       {"warn Move clears its own target"},
       ""},
      {{{"type", "lookupValue"},
        {"path", "PID-8"},
        {"sourcePath", "PID-8"},
        {"map", {{"M", "Male"}}}},
       {"info Lookup table has one entry"},
       ""},
      {{{"type", "lookupValue"}, {"path", "PID-8"}, {"sourcePath", "PID-8"}, {"map", "M=Male"}},
       {"error Lookup table is empty"},
       ""},
      {{{"type", "formatValue"},
        {"path", "PID-7"},
        {"sourcePath", "PID-7"},
        {"format", "date"},
        {"inputFormat", "YYYYMMDD"}},
       {"warn Date format is incomplete"},
       ""},
      {{{"type", "templateValue"}, {"path", "PID-2"}, {"value", "  "}},
       {"error Template is empty"},
       "Add literal text and {{HL7-path}} placeholders."},
      {{{"type", "templateValue"},
        {"path", "PID-2"},
        {"value", "{{ PID-5.1 }} {{PID}} {{ OBX[2]-5 }}"}},
       {"error Invalid template path"},
       "PID should look like PID-5.1 or OBX[2]-5."},
      {{{"type", "regexReplace"}, {"find", "[a-"}}, {"error Invalid regex"}, ""},
      {{{"type", "prependSegment"}, {"value", " EVN|A01"}}, {}, ""},
      {{{"type", "appendSegment"}, {"value", "EVN"}}, {"warn Segment text may be malformed"}, ""},
      {{{"type", "deleteSegment"}, {"path", "pid-3"}},
       {"error Deleting core segment"},
       "Deleting PID can make the message invalid."},
      {{{"type", "deleteSegment"}, {"segment", "Z"}}, {"warn Delete segment is too broad"}, ""},
      {{{"type", "deleteSegment"}, {"segment", "NTE"}}, {}, ""},
      {{{"type", "setValue"}, {"path", "PID-8"}, {"disabled", true}, {"find", "("}},
       {"info Step disabled"},
       ""},
      {{{"type", "setValue"}, {"path", "PID-8"}, {"condition", {{"path", "PID.8"}}}},
       {"warn Condition path is unusual"},
       "PID.8 should look like OBX-2 or PID-5.1."},
      {{{"type", "setValue"},
        {"path", "PID-8"},
        {"condition", {{"path", "PID-8"}, {"matches", "("}, {"notMatches", "ok"}}}},
       {"error Invalid condition regex"},
       ""},
      {{{"type", "setValue"},
        {"path", "PID-8"},
        {"condition", {{"greaterThan", "abc"}, {"lessThan", ""}, {"lessThanOrEqual", 4}}}},
       {"error Invalid numeric condition"},
       "greaterThan must be a number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.dump());
    const OrderedJson analysis = analyze_transform(with_steps(OrderedJson::array({c.step})));
    EXPECT_EQ(titles(analysis), c.findings);
    // A row that expects no findings has no first finding to index.
    if (!c.findings.empty()) {
      if (!c.detail.empty()) {
        EXPECT_EQ(analysis["findings"][0]["detail"], c.detail);
      }
      // Each step is alone in its array, so its finding has to point at position 0.
      EXPECT_EQ(analysis["findings"][0]["stepIndex"], 0);
    }
  }
}

// A malformed container is refused outright, unlike a bad value inside a step, which becomes a
// finding.
TEST(TransformAnalyzer, ShapesItCannotRead) {
  EXPECT_THROW(analyze_transform({{"match", "ADT"}}), AnalysisInputError);
  // An empty array is still the wrong type for "match"; it is not taken as a match without rules.
  EXPECT_THROW(analyze_transform({{"route", {{"match", OrderedJson::array()}}}}),
               AnalysisInputError);
  EXPECT_THROW(analyze_transform(with_steps(OrderedJson::array({"setValue"}))), AnalysisInputError);
  // A missing route alone would not throw, as the empty input above shows, so the exception comes
  // from the entry that is a number.
  EXPECT_THROW(analyze_transform({{"existingRoutes", OrderedJson::array({1})}}),
               AnalysisInputError);
}

}  // namespace
}  // namespace tavrin::gateway
