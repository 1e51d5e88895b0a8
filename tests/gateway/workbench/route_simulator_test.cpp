/*
 * Checks the route simulator by sending one fixed HL7 message through it and comparing the JSON it
 * returns. Most tests build a list of steps, pass it through a small helper to simulate_route,
 * then read the trace entry of a step and look up paths in the output message. Table tests cover
 * the step types and the conditions, while others cover route matching, line endings, failures and
 * value formatting. The last test goes one level up, to the runner that compares transformed
 * messages with expected ones. Expected counts and values are tied to the shared message, so an
 * edit to it reaches far.
 */
#include "gateway/workbench/route_simulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hl7/codec/field_path.h"

namespace tavrin::gateway {
namespace {

// Seven segments with "\r" between them and none at the end, which lets a test append one more
// with "\rZZZ|...". Tests rely on its gaps as well as its values: PID-2 and OBX-4 are empty, PID
// stops at field 8, and the three OBX hold GLU 5.5, NA 140 and NA 138, so a condition on OBX-3 can
// split them one against two.
const std::string kMessage =
    "MSH|^~\\&|APP|FAC|RAPP|RFAC|20240101120000||ADT^A01|CTRL1|P|2.5\r"
    "PID|1||12345^^^MRN||Doe^John||19800102|M\r"
    "OBX|1|NM|GLU||5.5\r"
    "OBX|2|NM|NA||140\r"
    "OBX|3|NM|NA||138\r"
    "NTE|1||note one\r"
    "NTE|2||note two";

// Puts the steps straight into the request under "transform", with no route given. The default
// message suits most tests; pass raw when the input needs another segment or other line endings.
OrderedJson simulate_steps(const OrderedJson& steps, const std::string& raw = kMessage) {
  return simulate_route({{"raw", raw}, {"transform", {{"steps", steps}}}});
}

// The segment names of a message, joined by ",".
std::string segment_names(const std::string& text) {
  // Cuts at "\r" only, so output that came back with line feeds would show up as a single name.
  // The first three characters are taken without looking at where the segment ends, so each
  // segment must have at least three. A "\r" at the very end adds no name.
  std::string names;
  size_t start = 0;
  while (start < text.size()) {
    // Without a further "\r", find returns npos, the largest size_t, and min turns it into the
    // text's length. The next start is then one past the end, which stops the loop.
    const size_t end = std::min(text.find('\r', start), text.size());
    names += (names.empty() ? "" : ",") + text.substr(start, 3);
    start = end + 1;
  }
  return names;
}

// One row of the step table: a single step run on kMessage, and what its trace and the output must
// show. Fields are filled by position, so a new one belongs at the end or in all the rows.
struct StepCase {
  std::string name;
  OrderedJson step;
  // "applied", "no_change" or "disabled" in this table. It also settles the expected "changed"
  // flag, which is true for "applied" alone.
  std::string status;
  // Compared in full. It tells what the step tried rather than whether the text changed: setting
  // PID-8 to the M it already holds still reads "Set PID-8".
  std::string detail;
  // OBX[2] counts from 1, and OBX without an index means the first one. An expected "" asserts
  // that the field reads as empty, as PID-3.1 does after a move.
  std::vector<std::pair<std::string, std::string>> values;  // path, expected value in the output
  std::string segments;                                     // empty: not checked
};

// Rows come in pairs where a small difference changes the result. An unmapped lookup leaves M
// alone, but a defaultValue of "" that is present empties the field. Without sourcePath,
// lookupValue and formatValue read the target path itself. A prepended EVN lands after MSH, with
// the line breaks around it dropped. deleteSegment takes "NT" as a prefix of NTE, and takes OBX
// from the lower-case path "obx-3".
TEST(RouteSimulator, EveryStepType) {
  // The "correlated" rows have [*] in both the path and the condition, so the condition is tested
  // per occurrence. With OBX[*]-3 equal to GLU, only the first OBX passes: its OBX-5 becomes 0,
  // 140 and 138 stay, and the detail counts 1 applied and 2 skipped. Deleting the NA rows removes
  // two neighbours, which would go wrong if the first deletion shifted the index of the second. In
  // the last row, replace ignores its path and changes each 1 in the message, so 140 becomes 940.
  const std::vector<StepCase> cases = {
      {"replace",
       {{"type", "replace"}, {"find", "Doe"}, {"replace", "Roe"}},
       "applied",
       "Replaced Doe",
       {{"PID-5.1", "Roe"}},
       ""},
      {"replace without find", {{"type", "replace"}}, "no_change", "No find text supplied", {}, ""},
      {"regexReplace with a group",
       {{"type", "regexReplace"}, {"find", "Doe\\^(\\w+)"}, {"replace", "X^$1"}},
       "applied",
       "Regex replaced Doe\\^(\\w+)",
       {{"PID-5.1", "X"}, {"PID-5.2", "John"}},
       ""},
      {"regexReplace without find",
       {{"type", "regexReplace"}},
       "no_change",
       "No regex supplied",
       {},
       ""},
      {"setValue",
       {{"type", "setValue"}, {"path", "PID-8"}, {"value", "F"}},
       "applied",
       "Set PID-8",
       {{"PID-8", "F"}},
       ""},
      {"setValue of the same value",
       {{"type", "setValue"}, {"path", "PID-8"}, {"value", "M"}},
       "no_change",
       "Set PID-8",
       {{"PID-8", "M"}},
       ""},
      {"templateValue",
       {{"type", "templateValue"}, {"path", "PID-2"}, {"value", "{{ PID-5.2 }}-{{MSH-10}}"}},
       "applied",
       "Rendered template into PID-2",
       {{"PID-2", "John-CTRL1"}},
       ""},
      {"copyValue",
       {{"type", "copyValue"}, {"sourcePath", "PID-3.1"}, {"path", "PID-2"}},
       "applied",
       "Copied PID-3.1 to PID-2",
       {{"PID-2", "12345"}, {"PID-3.1", "12345"}},
       ""},
      {"moveValue",
       {{"type", "moveValue"}, {"sourcePath", "PID-3.1"}, {"path", "PID-2"}},
       "applied",
       "Moved PID-3.1 to PID-2",
       {{"PID-2", "12345"}, {"PID-3.1", ""}},
       ""},
      {"lookupValue",
       {{"type", "lookupValue"}, {"path", "PID-8"}, {"map", {{"M", "Male"}}}},
       "applied",
       "Looked up PID-8",
       {{"PID-8", "Male"}},
       ""},
      {"lookupValue unmapped without default",
       {{"type", "lookupValue"}, {"path", "PID-8"}, {"map", {{"F", "Female"}}}},
       "no_change",
       "Looked up PID-8",
       {{"PID-8", "M"}},
       ""},
      {"lookupValue unmapped with an empty default",
       {{"type", "lookupValue"},
        {"path", "PID-8"},
        {"map", {{"F", "Female"}}},
        {"defaultValue", ""}},
       "applied",
       "Looked up PID-8",
       {{"PID-8", ""}},
       ""},
      {"lookupValue in place over every occurrence",
       {{"type", "lookupValue"},
        {"path", "OBX[*]-3"},
        {"map", {{"GLU", "Glucose"}, {"NA", "Sodium"}}}},
       "applied",
       "Looked up OBX[*]-3",
       {{"OBX[1]-3", "Glucose"}, {"OBX[2]-3", "Sodium"}, {"OBX[3]-3", "Sodium"}},
       ""},
      {"formatValue date with the default masks",
       {{"type", "formatValue"}, {"sourcePath", "PID-7"}, {"path", "PID-7"}, {"format", "date"}},
       "applied",
       "Formatted PID-7 as date",
       {{"PID-7", "1980-01-02"}},
       ""},
      {"formatValue without a format trims",
       {{"type", "formatValue"}, {"path", "PID-5.1"}},
       "no_change",
       "Formatted PID-5.1 as trim",
       {{"PID-5.1", "Doe"}},
       ""},
      {"formatValue upper",
       {{"type", "formatValue"}, {"path", "PID-5.1"}, {"format", "upper"}},
       "applied",
       "Formatted PID-5.1 as upper",
       {{"PID-5.1", "DOE"}},
       ""},
      {"clearValue",
       {{"type", "clearValue"}, {"path", "PID-8"}},
       "applied",
       "Cleared PID-8",
       {{"PID-8", ""}},
       ""},
      {"appendSegment",
       {{"type", "appendSegment"}, {"value", "ZZZ|1"}},
       "applied",
       "Appended segment",
       {},
       "MSH,PID,OBX,OBX,OBX,NTE,NTE,ZZZ"},
      {"prependSegment after MSH",
       {{"type", "prependSegment"}, {"value", "\r\nEVN|A01\n"}},
       "applied",
       "Prepended segment",
       {{"EVN-1", "A01"}},
       "MSH,EVN,PID,OBX,OBX,OBX,NTE,NTE"},
      {"prependSegment of an MSH",
       {{"type", "prependSegment"}, {"value", "MSH|^~\\&|NEW"}},
       "applied",
       "Prepended segment",
       {},
       "MSH,MSH,PID,OBX,OBX,OBX,NTE,NTE"},
      {"prependSegment empty",
       {{"type", "prependSegment"}, {"value", "\r\n"}},
       "no_change",
       "Prepended segment",
       {},
       ""},
      {"deleteSegment by a name prefix",
       {{"type", "deleteSegment"}, {"segment", "NT"}},
       "applied",
       "Deleted NT",
       {},
       "MSH,PID,OBX,OBX,OBX"},
      {"deleteSegment by path",
       {{"type", "deleteSegment"}, {"path", "obx-3"}},
       "applied",
       "Deleted OBX",
       {},
       "MSH,PID,NTE,NTE"},
      {"deleteSegment without a name",
       {{"type", "deleteSegment"}},
       "no_change",
       "Deleted segment",
       {},
       ""},
      {"unsupported type",
       {{"type", "frobnicate"}, {"path", "PID-8"}},
       "no_change",
       "Unsupported step type frobnicate",
       {},
       ""},
      {"disabled",
       {{"type", "setValue"}, {"path", "PID-8"}, {"value", "F"}, {"disabled", true}},
       "disabled",
       "Step disabled",
       {{"PID-8", "M"}},
       ""},
      {"wildcard without a wildcard condition writes every occurrence",
       {{"type", "setValue"}, {"path", "OBX[*]-5"}, {"value", "0"}},
       "applied",
       "Set OBX[*]-5",
       {{"OBX[1]-5", "0"}, {"OBX[2]-5", "0"}, {"OBX[3]-5", "0"}},
       ""},
      {"correlated setValue",
       {{"type", "setValue"},
        {"path", "OBX[*]-5"},
        {"value", "0"},
        {"condition", {{"path", "OBX[*]-3"}, {"equals", "GLU"}}}},
       "applied",
       "Applied to 1 OBX occurrence; skipped 2",
       {{"OBX[1]-5", "0"}, {"OBX[2]-5", "140"}, {"OBX[3]-5", "138"}},
       ""},
      {"correlated deleteSegment of two adjacent occurrences",
       {{"type", "deleteSegment"},
        {"path", "OBX[*]-3"},
        {"condition", {{"path", "OBX[*]-3"}, {"equals", "NA"}}}},
       "applied",
       "Applied to 2 OBX occurrences; skipped 1",
       {{"OBX-3", "GLU"}},
       "MSH,PID,OBX,NTE,NTE"},
      {"correlated copy follows the occurrence",
       {{"type", "copyValue"},
        {"sourcePath", "OBX[*]-1"},
        {"path", "OBX[*]-4"},
        {"condition", {{"path", "OBX[*]-5"}, {"greaterThan", 100}}}},
       "applied",
       "Applied to 2 OBX occurrences; skipped 1",
       {{"OBX[1]-4", ""}, {"OBX[2]-4", "2"}, {"OBX[3]-4", "3"}},
       ""},
      {"correlated templateValue",
       {{"type", "templateValue"},
        {"path", "OBX[*]-4"},
        {"value", "{{OBX[*]-3}}:{{PID-8}}"},
        {"condition", {{"path", "OBX[*]-3"}, {"exists", true}}}},
       "applied",
       "Applied to 3 OBX occurrences; skipped 0",
       {{"OBX[1]-4", "GLU:M"}, {"OBX[3]-4", "NA:M"}},
       ""},
      {"correlated with no occurrence passing",
       {{"type", "clearValue"},
        {"path", "OBX[*]-5"},
        {"condition", {{"path", "OBX[*]-3"}, {"equals", "K"}}}},
       "no_change",
       "Applied to 0 OBX occurrences; skipped 3",
       {{"OBX[1]-5", "5.5"}},
       ""},
      {"a step of another type runs whole once one occurrence passes",
       {{"type", "replace"},
        {"path", "OBX[*]-5"},
        {"find", "1"},
        {"replace", "9"},
        {"condition", {{"path", "OBX[*]-3"}, {"equals", "GLU"}}}},
       "applied",
       "Replaced 1",
       {{"OBX[1]-1", "9"}, {"OBX[2]-5", "940"}},
       ""},
  };
  // Each row starts again from kMessage, so rows don't affect one another and can be reordered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // array() states outright that this is a list of one step, since a braced list can also be
    // read as an object or as its single element.
    const OrderedJson result = simulate_steps(OrderedJson::array({c.step}));
    // ASSERT rather than EXPECT, because the next line indexes the first entry and has nothing to
    // refer to if the trace is empty.
    ASSERT_EQ(result["steps"].size(), 1u);
    const OrderedJson& trace = result["steps"][0];
    EXPECT_EQ(trace["status"], c.status);
    EXPECT_EQ(trace["detail"], c.detail);
    EXPECT_EQ(trace["changed"], c.status == "applied");
    // The trace repeats the step's target path, and holds "" when the step has none, as with
    // replace. A disabled step keeps its path too, unlike one skipped by its condition.
    EXPECT_EQ(trace["path"], c.step.value("path", ""));
    const std::string output = result["output"].get<std::string>();
    for (const auto& [path, value] : c.values)
      EXPECT_EQ(hl7::get_path_value(output, path), value) << path;
    if (!c.segments.empty()) {
      EXPECT_EQ(segment_names(output), c.segments);
    }
  }
}

// A condition and the reason the trace gives when it fails. The texts quote the value found or the
// operand, so they depend on the contents of kMessage.
struct ConditionCase {
  OrderedJson condition;
  std::string reason;  // empty: the condition passes
};

// When several tests in one condition fail, the reason comes from the first in the simulator's own
// order, not in the order of the JSON keys. The row with endsWith, equals and contains lists
// endsWith first, yet reports "PID-8 was M" from equals.
TEST(RouteSimulator, ConditionTestsInTheirOrder) {
  const std::string catastrophic_value = std::string(40, 'a') + "!";
  const std::string raw = kMessage + "\rZZZ|" + catastrophic_value;
  // An empty operand switches its test off: equals "" passes although PID-8 is M, and so does
  // greaterThan "". An exists of 0 counts as false. Comparisons take numbers or numeric strings,
  // so 5.5 and "5.5" both work against OBX-5 of 5.5, and 5.5 is not greater than 6. If either side
  // isn't a number, the reason names the path, even when the operand "abc" is the cause.
  const std::vector<ConditionCase> cases = {
      {OrderedJson::object(), ""},
      {{{"path", "PID-8"}, {"equals", "F"}}, "PID-8 was M"},
      {{{"path", "PID-2"}, {"equals", "F"}}, "PID-2 was empty"},
      {{{"path", "PID-8"}, {"equals", ""}}, ""},
      {{{"path", "PID-2"}, {"exists", true}}, "PID-2 existence did not match"},
      {{{"path", "PID-8"}, {"exists", 0}}, "PID-8 existence did not match"},
      {{{"path", "PID-2"}, {"exists", false}}, ""},
      {{{"path", "PID-8"}, {"notEquals", "M"}}, "PID-8 matched excluded value"},
      {{{"path", "PID-5.1"}, {"contains", "o"}}, ""},
      {{{"path", "PID-5.1"}, {"contains", "x"}}, "PID-5.1 did not contain x"},
      {{{"path", "PID-5.1"}, {"notContains", "D"}}, "PID-5.1 contained excluded text"},
      {{{"path", "PID-5.1"}, {"startsWith", "X"}}, "PID-5.1 did not start with X"},
      {{{"path", "PID-5.1"}, {"endsWith", "X"}}, "PID-5.1 did not end with X"},
      {{{"path", "PID-5.1"}, {"matches", "^D.e$"}}, ""},
      {{{"path", "PID-5.1"}, {"matches", "^x"}}, "PID-5.1 did not match pattern"},
      {{{"path", "PID-5.1"}, {"notMatches", "o"}}, "PID-5.1 matched excluded pattern"},
      {{{"path", "OBX-5"}, {"greaterThan", "6"}}, "OBX-5 was not greater than 6"},
      {{{"path", "OBX-5"}, {"greaterThanOrEqual", 5.5}, {"lessThanOrEqual", "5.5"}}, ""},
      {{{"path", "OBX-5"}, {"lessThan", "5"}}, "OBX-5 was not less than 5"},
      {{{"path", "OBX-5"}, {"greaterThan", "abc"}}, "OBX-5 was not numeric"},
      {{{"path", "PID-5.1"}, {"lessThan", "3"}}, "PID-5.1 was not numeric"},
      {{{"path", "OBX-5"}, {"greaterThan", ""}}, ""},
      // The first failing test decides.
      {{{"path", "PID-8"}, {"endsWith", "x"}, {"equals", "F"}, {"contains", "z"}}, "PID-8 was M"},
      {{{"path", "PID-8"}, {"contains", "z"}, {"matches", "q"}}, "PID-8 did not contain z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition.dump());
    // PID-9 is absent from kMessage, so writing X there is a real change. A passing condition
    // therefore gives "applied" and can't be confused with "no_change".
    const OrderedJson step = {
        {"type", "setValue"}, {"path", "PID-9"}, {"value", "X"}, {"condition", c.condition}};
    // The entry is copied on purpose. The result of simulate_steps is a temporary, and a reference
    // into it would dangle after this statement.
    const OrderedJson trace = simulate_steps(OrderedJson::array({step}), raw)["steps"][0];
    if (c.reason.empty()) {
      EXPECT_EQ(trace["status"], "applied");
    } else {
      EXPECT_EQ(trace["status"], "skipped");
      EXPECT_EQ(trace["detail"], c.reason);
      // A step stopped by its condition has no "path" key at all, so code reading the trace must
      // not count on one.
      EXPECT_FALSE(trace.contains("path"));
    }
  }
}

// A pattern that can't be used costs only its own step: a regexReplace ends as "no_change", a
// condition makes its step "skipped", and later steps still run.
TEST(RouteSimulator, BadPatternsFailTheirStepOrConditionAndTheRunGoesOn) {
  // Forty a's and a closing "!" are the classic hard input for (a+)+$. The "!" prevents a match at
  // the end, and a backtracking matcher then tries a number of ways to split the a's that doubles
  // with each one, around 2^40 here.
  const std::string raw = kMessage + "\rZZZ|" + std::string(40, 'a') + "!";
  const OrderedJson steps = OrderedJson::array({
      {{"type", "regexReplace"}, {"find", "(Doe"}, {"replace", "x"}},
      {{"type", "setValue"},
       {"path", "PID-8"},
       {"value", "F"},
       {"condition", {{"path", "ZZZ-1"}, {"matches", "(a+)+$"}}}},
      {{"type", "setValue"},
       {"path", "PID-8"},
       {"value", "F"},
       {"condition", {{"path", "ZZZ-1"}, {"notMatches", "[z"}}}},
      {{"type", "regexReplace"}, {"find", "(a+)+$"}, {"replace", "x"}},
      {{"type", "setValue"}, {"path", "PID-8"}, {"value", "U"}},
  });
  const OrderedJson result = simulate_steps(steps, raw);
  // Entries are in the order of the steps above, so inserting a step there moves these indexes.
  const OrderedJson& trace = result["steps"];
  EXPECT_EQ(trace[0]["status"], "no_change");
  EXPECT_TRUE(trace[0]["detail"].get<std::string>().starts_with("Invalid regex: "))
      << trace[0]["detail"];
  // The pattern (a+)+$ is well formed, yet it is expected to be reported like a malformed one,
  // both here and in the regexReplace at index 3.
  EXPECT_EQ(trace[1]["status"], "skipped");
  EXPECT_TRUE(trace[1]["detail"].get<std::string>().starts_with("Invalid regex: "))
      << trace[1]["detail"];
  // The unclosed "[z" in a condition has a prefix of its own, while the text after either prefix
  // is left unchecked.
  EXPECT_TRUE(trace[2]["detail"].get<std::string>().starts_with("Invalid condition regex: "));
  EXPECT_EQ(trace[3]["status"], "no_change");
  EXPECT_TRUE(trace[3]["detail"].get<std::string>().starts_with("Invalid regex: "));
  // Comes from the last step, which shows that the run got past the four bad patterns.
  EXPECT_EQ(hl7::get_path_value(result["output"].get<std::string>(), "PID-8"), "U");
}

TEST(RouteSimulator, MatchSummaryReplacementsDiffAndValidation) {
  // The match holds one criterion that fails, one that passes once its spaces are trimmed, and one
  // that is blank. The blank one puts no condition on the message and is left out of the results.
  // The second replacement has an empty find, which must be reported rather than applied.
  const OrderedJson route = {
      {"id", "7"},
      {"name", "Lab feed"},
      {"match", {{"messageType", "ORU"}, {"sendingApp", " APP "}, {"receivingApp", "  "}}},
      {"transform",
       {{"replacements",
         OrderedJson::array({{{"find", "John"}, {"replace", "Jon"}}, {{"find", ""}}})}}}};
  // The message may come under "message" as well as "raw", and the route as a second argument
  // instead of inside the request.
  const OrderedJson result = simulate_route({{"message", kMessage}}, route);
  EXPECT_EQ(result["route"]["id"], "7");
  EXPECT_EQ(result["route"]["name"], "Lab feed");
  // One failed criterion is enough: ADT is not ORU, although sendingApp agrees.
  EXPECT_EQ(result["route"]["matched"], false);
  EXPECT_EQ(
      result["route"]["matchResults"].dump(),
      OrderedJson::array(
          {{{"field", "messageType"}, {"expected", "ORU"}, {"actual", "ADT"}, {"matched", false}},
           {{"field", "sendingApp"}, {"expected", "APP"}, {"actual", "APP"}, {"matched", true}}})
          .dump());
  // MSH-9 holds ADT^A01, which the summary splits into type and trigger event.
  EXPECT_EQ(result["summary"]["messageType"], "ADT");
  EXPECT_EQ(result["summary"]["triggerEvent"], "A01");
  EXPECT_EQ(result["summary"]["messageControlId"], "CTRL1");
  EXPECT_EQ(result["summary"]["receivingFacility"], "RFAC");
  // The transform runs whether or not the match accepted the message.
  EXPECT_EQ(result["steps"][0]["detail"], "Text replacement John");
  // Replacements share the steps list with ordinary steps, but their entries carry no path.
  EXPECT_FALSE(result["steps"][0].contains("path"));
  EXPECT_EQ(result["steps"][1]["detail"], "Text replacement empty");
  EXPECT_EQ(result["steps"][1]["status"], "no_change");
  EXPECT_EQ(result["changed"], true);
  EXPECT_EQ(result["changedSegments"], 1);
  EXPECT_EQ(result["diff"].size(), 7u);
  EXPECT_EQ(result["diff"][1]["changed"], true);
  EXPECT_EQ(result["diff"][1]["line"], 2);
  // Only the length is checked, as the value follows the clock. A time such as
  // 2024-01-01T12:00:00+00:00 has 25 characters.
  EXPECT_EQ(result["simulatedAt"].get<std::string>().size(), 25u);

  // A route with an empty match accepts any message, and one without a name gets a default.
  // Nothing is transformed here, so this result also serves as the baseline for the validation
  // count below.
  const OrderedJson open =
      simulate_route({{"raw", kMessage}, {"route", {{"match", OrderedJson::object()}}}});
  EXPECT_EQ(open["route"]["matched"], true);
  EXPECT_TRUE(open["route"]["matchResults"].empty());
  EXPECT_EQ(open["route"]["name"], "Unsaved route");
  EXPECT_EQ(open["changed"], false);

  const OrderedJson without_pid =
      simulate_steps(OrderedJson::array({{{"type", "deleteSegment"}, {"segment", "PID"}}}));
  // Compared with the untouched message instead of a fixed number, so the test holds if other
  // validation rules add errors to both.
  EXPECT_GT(without_pid["validation"]["errors"].get<int64_t>(),
            open["validation"]["errors"].get<int64_t>());
  // Rows are paired by position. Without PID the output has six segments against seven, the later
  // ones move up by one, and the last row has nothing on its "after" side.
  EXPECT_EQ(without_pid["diff"].back()["after"], "");
}

// Setting PID-8 to M, which it already holds, leaves line endings as the only difference.
// "changed" compares whole texts and is true, while the segments are equal one by one, so
// changedSegments stays 0.
TEST(RouteSimulator, LineFeedInputComesBackWithCarriageReturns) {
  std::string lf = kMessage;
  std::replace(lf.begin(), lf.end(), '\r', '\n');
  const OrderedJson result = simulate_steps(
      OrderedJson::array({{{"type", "setValue"}, {"path", "PID-8"}, {"value", "M"}}}), lf);
  EXPECT_EQ(result["output"], kMessage);
  EXPECT_EQ(result["changed"], true);
  EXPECT_EQ(result["changedSegments"], 0);
}

// These errors leave simulate_route as exceptions and yield no trace, in contrast to a bad regex,
// which ends in the trace of its step. They are a blank message, a copyValue without its source
// path, a two-letter segment name, and a template placeholder that isn't a path.
TEST(RouteSimulator, FailuresOfTheWholeSimulation) {
  EXPECT_THROW(simulate_route({{"raw", "  \r\n"}}), SimulationInputError);
  EXPECT_THROW(simulate_steps(OrderedJson::array({{{"type", "copyValue"}, {"path", "PID-2"}}})),
               hl7::HL7PathError);
  EXPECT_THROW(simulate_steps(OrderedJson::array({{{"type", "setValue"}, {"path", "PI-8"}}})),
               hl7::HL7PathError);
  EXPECT_THROW(simulate_steps(OrderedJson::array(
                   {{{"type", "templateValue"}, {"path", "PID-2"}, {"value", "{{nope}}"}}})),
               hl7::HL7PathError);
}

// Calls format_value directly, then once through a step to cover the default input mask.
TEST(RouteSimulator, FormatsAndDateMasks) {
  struct Case {
    std::string value, format, input, output, expected;
  };
  // A date that doesn't fit its mask or the calendar comes back unchanged: 20230229 is no leap
  // day, 20241301 has month 13, 2024013 is a digit short, and hour 25 is out of range. Two-digit
  // years take their century from the value, 99 giving 1999 and 24 giving 2024. Parts missing from
  // the input mask print as zeros, hence the seconds in 15:30:00. An empty format trims, and an
  // unknown one such as "reverse" leaves Doe as it is.
  const std::vector<Case> cases = {
      {"  Doe ", "", "YYYYMMDD", "YYYY-MM-DD", "Doe"},
      {"jOHN o'neil-smith", "title", "", "", "John O'Neil-Smith"},
      {"Doe", "lower", "", "", "doe"},
      {"(555) 123-4567", "digitsOnly", "", "", "5551234567"},
      {"Doe", "reverse", "", "", "Doe"},
      {"20240131", "date", "YYYYMMDD", "YYYY-MM-DD", "2024-01-31"},
      {"20240229", "date", "YYYYMMDD", "DD.MM.YY", "29.02.24"},
      {"20230229", "date", "YYYYMMDD", "YYYY-MM-DD", "20230229"},
      {"20241301", "date", "YYYYMMDD", "YYYY-MM-DD", "20241301"},
      {"2024013", "date", "YYYYMMDD", "YYYY-MM-DD", "2024013"},
      {"31/01/99", "date", "DD/MM/YY", "YYYYMMDD", "19990131"},
      {"31/01/24", "date", "DD/MM/YY", "YYYYMMDD", "20240131"},
      {"202401311530", "date", "YYYYMMDDHHmm", "DD.MM.YYYY HH:mm:ss", "31.01.2024 15:30:00"},
      {"202401312530", "date", "YYYYMMDDHHmm", "YYYY", "202401312530"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_value(c.value, c.format, c.input, c.output), c.expected)
        << c.value << " " << c.format;
  }
  // Only the output mask is given, so 19800102 is read with the default year, month, day mask and
  // written as 02/01/1980.
  const OrderedJson result = simulate_steps(OrderedJson::array({{{"type", "formatValue"},
                                                                 {"path", "PID-7"},
                                                                 {"format", "date"},
                                                                 {"outputFormat", "DD/MM/YYYY"}}}));
  EXPECT_EQ(hl7::get_path_value(result["output"].get<std::string>(), "PID-7"), "02/01/1980");
}

// Each case gets its own result, in the order given, and one that can't be simulated doesn't stop
// those after it. Of the four, only the first passes.
TEST(TransformTestRunner, ContainsEachFailingCase) {
  const OrderedJson route = {
      {"match", {{"messageType", "ADT"}}},
      {"transform",
       {{"steps",
         OrderedJson::array({{{"type", "setValue"}, {"path", "PID-8"}, {"value", "F"}}})}}}};
  const std::string expected = hl7::set_hl7_path(kMessage, "PID-8", "F");
  // The same content with line feeds. The comparison is exact and the output has carriage returns,
  // so this case fails.
  std::string lf_expected = expected;
  std::replace(lf_expected.begin(), lf_expected.end(), '\r', '\n');
  const OrderedJson answer = run_transform_tests(
      {{"route", route},
       {"cases",
        OrderedJson::array(
            {{{"id", "a"}, {"name", "sets F"}, {"input", kMessage}, {"expectedOutput", expected}},
             {{"input", kMessage}, {"expectedOutput", lf_expected}},
             {{"id", "c"}, {"name", "blank"}, {"input", " "}},
             {{"id", "d"}, {"input", kMessage}, {"expectedOutput", kMessage}}})}});
  EXPECT_EQ(answer["total"], 4);
  EXPECT_EQ(answer["passed"], 1);
  EXPECT_EQ(answer["failed"], 3);
  const OrderedJson& results = answer["results"];
  EXPECT_EQ(results[0]["passed"], true);
  EXPECT_EQ(results[0]["routeMatched"], true);
  EXPECT_EQ(results[0]["stepTrace"][0]["detail"], "Set PID-8");
  EXPECT_EQ(results[0]["error"], "");
  // This case has neither id nor name, and the runner supplies the name.
  EXPECT_EQ(results[1]["name"], "Untitled case");
  EXPECT_EQ(results[1]["passed"], false);
  // The diff works on segments and doesn't show line endings, so a case can fail with no row
  // marked as changed.
  for (const auto& line : results[1]["diff"]) EXPECT_EQ(line["changed"], false);
  EXPECT_EQ(results[2]["passed"], false);
  // The exception a blank message raises in simulate_route is turned into this text, and the step
  // trace stays empty.
  EXPECT_EQ(results[2]["error"], "A raw HL7 message is required for simulation.");
  EXPECT_TRUE(results[2]["stepTrace"].empty());
  EXPECT_EQ(results[3]["passed"], false);
  // This case expects the input unchanged, but the step writes F into PID-8, so the PID row
  // differs.
  EXPECT_EQ(results[3]["diff"][1]["changed"], true);

  // A request without "cases" counts as an empty list, not as an error.
  const OrderedJson none = run_transform_tests({{"route", route}});
  EXPECT_EQ(none["total"], 0);
  EXPECT_TRUE(none["results"].empty());
}

}  // namespace
}  // namespace tavrin::gateway
