/*
 * Drives ProcessingEngine with pipe-delimited HL7 messages and JSON definitions, then checks the
 * JSON it returns. Full runs go through process, where a mode, rules and their actions decide
 * which steps touch the message; single steps go through apply_transformations; conditions are
 * evaluated alone through the evaluate_condition calls. The tests compare the resulting message,
 * the evidence entries, and the warnings and errors collected along the way. Several tests read a
 * field back by evaluating a field_present condition and taking its "actual" value. The last tests
 * build engines with small ProcessingLimits to pin the exact byte bounds. No engine state is
 * shared between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/processing/processing_engine.h"

namespace tavrin::engine {
namespace {

using platform::OrderedJson;

// Shared by most of the tests, so a change here shifts many expected values. PID-8 is F, PID-7 is
// 19800101 and PID-5 is DOE^JOHN. The two OBX segments make [2] and [*] paths meaningful, the NTE
// between them has only empty fields, and the text has no trailing \r, so it is already in the
// normalised form that comes back as "before".
const std::string kMessage =
    "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ADT^A01|MSG1|P|2.5\r"
    "PID|1||123^^^MRN||DOE^JOHN||19800101|F\r"
    "OBX|1|ST|A||first\r"
    "NTE|||\r"
    "OBX|2|ST|B||second";

// Uses a new engine with default limits on each call, so no run can depend on an earlier one.
// Exceptions from process pass through to the caller, which the EXPECT_THROW tests rely on.
OrderedJson run(const std::string& message, const char* definition) {
  return ProcessingEngine().process(message, OrderedJson::parse(definition));
}

// Wraps one step's JSON text in an array, so its evidence is at appliedTransformations[0] and an
// error would be reported as step 1. No mode or rules are involved on this route.
OrderedJson step_result(const std::string& message, const std::string& step) {
  return ProcessingEngine().apply_transformations(message, OrderedJson::parse("[" + step + "]"));
}

TEST(ProcessingEngineRun, NonCustomModesPassTheNormalisedMessageUnchanged) {
  // Mixes a leading newline, a CRLF, and a trailing newline. Normalising drops the outer line ends
  // and turns the inner CRLF into a single \r, giving "MSH|^~\\&|A\rPID|1".
  const std::string crlf = "\n" + std::string("MSH|^~\\&|A\r\nPID|1\n");
  // Each definition holds something that would act in custom mode, or is not an object at all: a
  // missing mode, "Custom" with a capital (the mode is case-sensitive, unlike condition types), an
  // explicit pass-through, and an array.
  for (
      const char* definition :
      {R"({"rules": [{"actions": [{"type": "reject_message"}]}]})",
       R"({"mode": "Custom", "rules": [{"actions": [{"type": "reject_message"}]}]})",
       R"({"mode": "pass-through", "transformations": [{"operation": "clear_field", "path": "PID-1"}]})",
       "[]"}) {
    OrderedJson result = run(crlf, definition);
    EXPECT_EQ(result["before"], "MSH|^~\\&|A\rPID|1") << definition;
    EXPECT_EQ(result["after"], result["before"]) << definition;
    EXPECT_FALSE(result["actions"]["rejected"].get<bool>()) << definition;
    EXPECT_TRUE(result["evaluatedRules"].empty() && result["appliedTransformations"].empty());
  }
  // With no mode given, the result still reports the mode that took effect.
  EXPECT_EQ(run(crlf, "{}")["mode"], "pass-through");
}

TEST(ProcessingEngineRun, WithoutRulesEveryTopLevelStepRunsInOrder) {
  // The second step sees the first one's output: PID-8 goes from F to M, then "ale" is appended to
  // give Male. The number 7 and the unknown operation are both bad steps, but they are handled
  // differently below.
  OrderedJson result = run(kMessage, R"({"mode": "custom", "transformations": [
      {"id": "a", "operation": "set_field", "path": "PID-8", "value": "M"},
      {"operation": "append_field_text", "path": "PID-8", "text": "ale"},
      7,
      {"operation": "explode"}]})");
  EXPECT_EQ(
      ProcessingEngine().evaluate_condition(
          result["after"].get<std::string>(),
          OrderedJson::parse(R"({"type": "field_equals", "path": "PID-8", "value": "Male"})")),
      true);
  const auto& steps = result["appliedTransformations"];
  // Four entries give three evidence records. The non-object 7 leaves only a warning, while
  // "explode" gets a record with status warning. Both still take up a position, so "explode" is
  // reported as step 4.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0]["id"], "a");
  // A step without an id is named after its one-based position.
  EXPECT_EQ(steps[1]["id"], "step-2");
  EXPECT_EQ(steps[1]["beforeValue"], "M");
  EXPECT_EQ(steps[1]["afterValue"], "Male");
  EXPECT_EQ(steps[2]["status"], "warning");
  EXPECT_EQ(result["warnings"], OrderedJson::parse(R"([
      {"step": 3, "message": "Skipped non-object transformation step."},
      {"step": 4, "message": "Unsupported transformation operation: explode"}])"));
}

TEST(ProcessingEngineRun, RulesRunByPriorityAndSeeEarlierChanges) {
  // Once rules exist, the top-level transformation runs when an action names it. "first" has no
  // condition and so matches, changing MSH-9 to ORU^R01; "second" then fails on ADT^A01, and
  // "late" matches the new type. The rules are listed out of order on purpose, so that list order
  // cannot pass for priority order.
  OrderedJson result = run(kMessage, R"({"mode": "custom",
    "transformations": [{"id": "retype", "operation": "set_field", "path": "MSH-9", "value": "ORU^R01"}],
    "rules": [
      {"id": "late", "priority": 0, "condition": {"type": "message_type_equals", "value": "ORU^R01"},
       "actions": [{"type": "add_processing_note", "note": "saw ORU"}]},
      {"id": "second", "priority": 20, "condition": {"type": "message_type_equals", "value": "ADT^A01"},
       "actions": [{"type": "add_processing_note", "note": "still ADT"}]},
      {"name": "first", "order": 10, "actions": [{"type": "apply_transformation", "transformationId": "retype"},
                                                 {"type": "set_priority", "value": "7"}]},
      {"id": "off", "enabled": false, "actions": [{"type": "reject_message"}]}
    ]})");
  std::vector<std::string> order;
  for (const auto& rule : result["evaluatedRules"]) order.push_back(rule["id"].get<std::string>());
  // "first" gets its id from "name" and its rank from "order". The disabled rule does not appear
  // even as evaluated.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "late"}));
  // A priority of 0 counts as not set and becomes 100, which is why "late" runs after 10 and 20
  // although it is listed first.
  EXPECT_EQ(result["evaluatedRules"][2]["priority"], 100);
  EXPECT_EQ(result["actions"]["notes"], OrderedJson::parse(R"(["saw ORU"])"));
  EXPECT_EQ(result["actions"]["priority"], 7);
  EXPECT_EQ(result["matchedRules"].size(), 2u);
  EXPECT_EQ(result["evaluatedRules"][1]["conditionEvidence"]["reason"],
            "MSH-9 did not match ADT^A01.");
}

TEST(ProcessingEngineRun, FailingConditionMarksItsRuleAndOthersStillRun) {
  // An unclosed "(" and an unknown condition type each fail their own rule without running its
  // reject action. "ok" then matches and stops the run, so "never" is not evaluated and three
  // records remain out of four rules.
  OrderedJson result = run(kMessage, R"({"mode": "custom", "rules": [
      {"id": 5, "condition": {"type": "field_regex", "path": "PID-3", "value": "("},
       "actions": [{"type": "reject_message"}]},
      {"condition": {"type": "weird"}, "actions": [{"type": "reject_message"}]},
      {"id": "ok", "stopAfterMatch": true, "actions": [{"type": "route_to_destination", "destination": "d1"},
                                                      "oops", {"type": "teleport"}]},
      {"id": "never", "actions": [{"type": "reject_message"}]}]})");
  ASSERT_EQ(result["evaluatedRules"].size(), 3u);
  EXPECT_EQ(result["evaluatedRules"][0]["status"], "error");
  // The fallback id "rule-2" appears in the evaluation record, while the matching error entry
  // carries a null ruleId. A given id keeps its JSON type there, so 5 stays a number.
  EXPECT_EQ(result["evaluatedRules"][1]["id"], "rule-2");
  EXPECT_EQ(result["errors"][0]["ruleId"], 5);
  EXPECT_TRUE(
      result["errors"][0]["message"].get<std::string>().starts_with("Invalid regex for PID-3: "));
  EXPECT_EQ(
      result["errors"][1],
      OrderedJson::parse(R"({"ruleId": null, "message": "Unsupported rule condition: weird"})"));
  EXPECT_FALSE(result["actions"]["rejected"].get<bool>());
  EXPECT_EQ(result["actions"]["selectedDestination"], "d1");
  // A bad action does not undo the ones before it: d1 stays selected although "oops" and
  // "teleport" follow it in the same rule.
  EXPECT_EQ(result["warnings"],
            OrderedJson::parse(R"([{"message": "Skipped non-object rule action."},
      {"action": "teleport", "message": "Unsupported rule action: teleport"}])"));
  EXPECT_EQ(result["after"], result["before"]);
}

TEST(ProcessingEngineRun, GroupsRunOwnStepsElseNamedStepsAndUnknownTargetsWarn) {
  // "own" has both inline steps and transformationIds; the inline steps win, so "x" does not run.
  // "named" has ids alone, so "y" runs. The target of an action may be given as "groupId" or as
  // "id".
  OrderedJson result = run(kMessage, R"({"mode": "custom",
    "transformations": [{"id": "x", "operation": "set_field", "path": "PID-8", "value": "X"},
                        {"id": "y", "operation": "set_field", "path": "PID-9", "value": "Y"}],
    "transformationGroups": [{"id": "own", "transformationIds": ["x"],
                              "transformations": [{"operation": "set_field", "path": "PID-10", "value": "OWN"}]},
                             {"id": "named", "transformationIds": ["y", "missing"]}],
    "rules": [{"actions": [{"type": "apply_transformation_group", "groupId": "own"},
                           {"type": "apply_transformation_group", "id": "named"},
                           {"type": "apply_transformation_group", "id": "nope"},
                           {"type": "apply_transformation", "id": "gone"}]}]})");
  const std::string after = result["after"];
  ProcessingEngine engine;
  // Reads one field of the final message through the evaluator, whose evidence carries the field's
  // text in "actual".
  auto value = [&](const char* path) {
    return engine.evaluate_condition_evidence(
        after, OrderedJson{{"type", "field_present"}, {"path", path}})["actual"];
  };
  // PID-8 keeps its F, which proves that the ids of a group with its own steps are ignored.
  EXPECT_EQ(value("PID-8"), "F");
  EXPECT_EQ(value("PID-9"), "Y");
  EXPECT_EQ(value("PID-10"), "OWN");
  // The id "missing" inside a group adds no warning; the two warnings come from actions whose
  // direct target does not exist.
  EXPECT_EQ(result["warnings"], OrderedJson::parse(R"([
      {"action": "apply_transformation_group", "message": "Transformation group nope was not found."},
      {"action": "apply_transformation", "message": "Transformation gone was not found."}])"));
}

// A failing condition is recorded on its rule, but a priority that is not a whole number throws
// ProcessingError out of process. This holds both for a rule's rank and for the set_priority
// action, which does accept a numeric string such as "7".
TEST(ProcessingEngineRun, NonWholePriorityFailsTheRun) {
  EXPECT_THROW(
      run(kMessage, R"({"mode": "custom", "rules": [{"priority": "soon", "actions": []}]})"),
      ProcessingError);
  EXPECT_THROW(
      run(kMessage,
          R"({"mode": "custom", "rules": [{"actions": [{"type": "set_priority", "value": "x"}]}]})"),
      ProcessingError);
}

// One condition with its expected outcome. The reason is compared as exact text, so rewording a
// message in the engine breaks these rows.
struct ConditionCase {
  const char* condition;
  bool matched;
  const char* reason;
};

TEST(ProcessingEngineConditions, TruthAndReasons) {
  // Rows cover the edges. A non-object, a blank type or an empty {} matches, so "not" without a
  // nested condition is false. An empty "and" is true and an empty "or" false. An "all" key takes
  // precedence over a "type" beside it. Type names ignore case, and "^sec" matching "second" shows
  // that a regex needs to match just part of the value. Segment reasons drop the index, so OBX[2]
  // is reported as OBX.
  const std::vector<ConditionCase> cases = {
      {R"("not an object")", true, "Always matches."},
      {R"({"type": " "})", true, "Always matches."},
      {R"({"type": "and", "conditions": []})", true, "All conditions matched."},
      {R"({"type": "or"})", false, "No conditions matched."},
      {R"({"type": "not"})", false, "Nested condition matched."},
      {R"({"type": "field_equals", "all": [{"type": "field_equals", "path": "PID-8", "value": "M"}, {}]})",
       false, "One or more conditions did not match."},
      {R"({"any": [{"type": "field_equals", "path": "PID-8", "value": "M"}, {}]})", true,
       "At least one condition matched."},
      {R"({"not": {"type": "segment_missing", "segment": "ZZZ"}})", false,
       "Nested condition matched."},
      {R"({"type": "message_type_equals", "value": "ADT^A01"})", true, "MSH-9 matched ADT^A01."},
      {R"({"type": "message_type_equals"})", false,
       "MSH-9 did not match the expected message type."},
      {R"({"type": "Field_Equals", "path": "PID-8", "value": "F"})", true, "PID-8 equals F."},
      {R"({"type": "field_not_equals", "path": "PID-8", "value": "F"})", false, "PID-8 equals F."},
      {R"({"type": "field_contains", "path": "PID-5", "value": "JO"})", true, "PID-5 contains JO."},
      {R"({"type": "field_regex", "path": "OBX[2]-5", "value": "^sec"})", true,
       "OBX[2]-5 matches regex ^sec."},
      {R"({"type": "field_regex", "path": "PID-8", "value": "M"})", false,
       "PID-8 does not match regex M."},
      {R"({"type": "field_blank", "path": "PID-8"})", false, "PID-8 is not blank."},
      {R"({"type": "field_present", "path": "ZZZ-1"})", false, "ZZZ-1 is missing."},
      {R"({"type": "segment_exists", "segment": "OBX[2]"})", true, "Segment OBX is present."},
      {R"({"type": "segment_missing", "path": "OBX"})", false, "Segment OBX is present."},
      {R"({"type": "segment_missing", "segment": "ZZZ"})", true, "Segment ZZZ is missing."},
  };
  ProcessingEngine engine;
  for (const auto& test : cases) {
    OrderedJson evidence =
        engine.evaluate_condition_evidence(kMessage, OrderedJson::parse(test.condition));
    EXPECT_EQ(evidence["matched"], test.matched) << test.condition;
    EXPECT_EQ(evidence["reason"], test.reason) << test.condition;
  }
}

TEST(ProcessingEngineConditions, WholeMessageTypeAndChildEvidence) {
  ProcessingEngine engine;
  const std::string message = "MSH|^~\\&|A|B|C|D|20240101||ADT^A01^ADT_A01|1|P|2.5";
  // MSH-9 is compared as a whole: ADT^A01 is not accepted as a prefix of ADT^A01^ADT_A01.
  EXPECT_FALSE(engine.evaluate_condition(
      message, OrderedJson::parse(R"({"type": "message_type_equals", "value": "ADT^A01"})")));
  // Empty trailing components are no part of the type, on either side.
  for (const auto& [msh9, expected] : std::vector<std::pair<std::string, std::string>>{
           {"ACK^", "ACK"}, {"ACK", "ACK^"}, {"ADT^A01^", "ADT^A01"}}) {
    const std::string typed = "MSH|^~\\&|A|B|C|D|20240101||" + msh9 + "|1|P|2.5";
    const OrderedJson condition = {{"type", "message_type_equals"}, {"value", expected}};
    EXPECT_TRUE(engine.evaluate_condition(typed, condition)) << msh9;
  }
  // The separators come from the message's own header. Here # splits fields and ! splits
  // components, so "ACK!" is ACK with an empty trailing component.
  EXPECT_TRUE(engine.evaluate_condition("MSH#!~\\&#A#B#C#D#20240101##ACK!#1#P#2.5",
                                        {{"type", "message_type_equals"}, {"value", "ACK"}}));
  // The first child already decides the "or", yet the second still leaves its evidence. PID-30
  // lies beyond the end of the segment and reads as an empty string.
  OrderedJson evidence = engine.evaluate_condition_evidence(
      kMessage,
      OrderedJson::parse(
          R"({"type": "or", "conditions": [{"type": "always"}, {"type": "field_blank", "path": "PID-30"}]})"));
  ASSERT_EQ(evidence["children"].size(), 2u);  // every child is evaluated
  EXPECT_EQ(evidence["children"][1]["actual"], "");
  // A malformed path throws when the evaluator is called directly, rather than counting as not
  // matched.
  EXPECT_THROW(engine.evaluate_condition_evidence(
                   kMessage, OrderedJson::parse(R"({"type": "field_equals", "path": "bad"})")),
               std::exception);
}

// One step, the field to read back afterwards, and the status its evidence must have. For rows
// with status "error", the loop also checks that the message was left as it was.
struct StepCase {
  const char* step;
  const char* path;      // where to read the result
  const char* expected;  // the value there afterwards
  const char* status;
};

TEST(ProcessingEngineSteps, OperationsThroughTheCodec) {
  // Setting PID-5.1 leaves the second component alone. A map without an entry for F keeps F and
  // still counts as applied, unless "default" supplies a value. Plain replace changes each O,
  // giving D0E^J0HN, and a regex sees the raw field including its ^. An empty field passes the
  // date step without being parsed. The row with R"j( needs its own delimiter because its pattern
  // contains )", which would end a plain raw string early.
  const std::vector<StepCase> cases = {
      {R"({"operation": "set_field", "path": "PID-5.1", "value": "ROE"})", "PID-5", "ROE^JOHN",
       "applied"},
      {R"({"operation": "clear_field", "path": "PID-8"})", "PID-8", "", "applied"},
      {R"({"operation": "copy_field", "source": "PID-3.1", "toPath": "PID-4"})", "PID-4", "123",
       "applied"},
      {R"({"operation": "map_field_value", "path": "PID-8", "map": {"F": "female"}})", "PID-8",
       "female", "applied"},
      {R"({"operation": "map_field_value", "path": "PID-8", "map": {"M": "male"}})", "PID-8", "F",
       "applied"},
      {R"({"operation": "map_field_value", "path": "PID-8", "map": {"M": "male"}, "default": "U"})",
       "PID-8", "U", "applied"},
      {R"({"operation": "prepend_field_text", "path": "PID-8", "value": "x"})", "PID-8", "xF",
       "applied"},
      {R"({"operation": "replace_field_text", "path": "PID-5", "find": "O", "replace": "0"})",
       "PID-5", "D0E^J0HN", "applied"},
      {R"j({"operation": "replace_field_text", "path": "PID-5", "find": "([A-Z]+)\\^([A-Z]+)", "replace": "$2^$1", "regex": true})j",
       "PID-5", "JOHN^DOE", "applied"},
      {R"({"operation": "replace_field_text", "path": "PID-5", "find": "(", "regex": true})",
       "PID-5", "DOE^JOHN", "error"},
      {R"({"operation": "format_datetime_field", "path": "PID-7", "fromFormat": "hl7_date", "toFormat": "iso_date"})",
       "PID-7", "1980-01-01", "applied"},
      {R"({"operation": "format_datetime_field", "path": "PID-7"})", "PID-7", "19800101", "error"},
      {R"({"operation": "format_datetime_field", "path": "PID-30"})", "PID-30", "", "applied"},
      {R"({"operation": "add_segment", "segmentText": "ZZZ|added"})", "ZZZ-1", "added", "applied"},
      {R"({"operation": "set_field", "path": "bad path", "value": "x"})", "PID-8", "F", "error"},
  };
  for (const auto& test : cases) {
    OrderedJson result = step_result(kMessage, test.step);
    ASSERT_EQ(result["appliedTransformations"].size(), 1u) << test.step;
    const auto& evidence = result["appliedTransformations"][0];
    EXPECT_EQ(evidence["status"], test.status) << test.step;
    OrderedJson read = ProcessingEngine().evaluate_condition_evidence(
        result["after"].get<std::string>(),
        OrderedJson{{"type", "field_present"}, {"path", test.path}});
    EXPECT_EQ(read["actual"], test.expected) << test.step;
    // A failed step must be atomic: one error entry, unchanged text, and evidence that does not
    // claim a change.
    if (std::string(test.status) == "error") {
      EXPECT_EQ(result["after"], result["before"]) << test.step;
      EXPECT_EQ(result["errors"].size(), 1u) << test.step;
      EXPECT_FALSE(evidence["changed"].get<bool>()) << test.step;
    }
  }
}

TEST(ProcessingEngineSteps, DatetimeIgnoresOffsetAndRefusesImpossibleDays) {
  // The two dates sit in field 7 of their segments. The first has an offset after its fourteen
  // digits; the second is 30 February, which fits the digit pattern but is no real day.
  const std::string message =
      "MSH|^~\\&|A\rPID|1||||||20240315123045+0100\rPV1|1||||||20240230120000";
  // No fromFormat is given, so the default of %Y%m%d%H%M%S applies, as the error text further down
  // shows. The trailing +0100 does not make the value fail that format.
  OrderedJson result = step_result(
      message,
      R"({"operation": "format_datetime_field", "path": "PID-7", "toFormat": "iso_date"})");
  EXPECT_EQ(result["appliedTransformations"][0]["afterValue"], "2024-03-15");
  result = step_result(
      message,
      R"({"operation": "format_datetime_field", "path": "PV1-7", "toFormat": "hl7_date"})");
  EXPECT_EQ(result["appliedTransformations"][0]["status"], "error");
  EXPECT_EQ(result["appliedTransformations"][0]["error"],
            "The value '20240230120000' does not match the date format '%Y%m%d%H%M%S'.");
}

TEST(ProcessingEngineSteps, EveryOccurrenceAndMissingSegments) {
  // A [*] path writes to each OBX, and the evidence lists one before and one after value per
  // occurrence, in message order.
  OrderedJson result =
      step_result(kMessage, R"({"operation": "set_field", "path": "OBX[*]-5", "value": "z"})");
  const auto& evidence = result["appliedTransformations"][0];
  EXPECT_EQ(evidence["beforeValues"], OrderedJson::parse(R"(["first", "second"])"));
  EXPECT_EQ(evidence["afterValues"], OrderedJson::parse(R"(["z", "z"])"));
  EXPECT_TRUE(evidence["changed"].get<bool>());

  // Setting a field does not create its segment. Without a PID the step is still "applied", but
  // "changed" is false, so "applied" alone does not mean that the text differs.
  result =
      step_result("MSH|^~\\&|A", R"({"operation": "set_field", "path": "PID-5.1", "value": "x"})");
  EXPECT_EQ(result["appliedTransformations"][0]["status"], "applied");
  EXPECT_FALSE(result["appliedTransformations"][0]["changed"].get<bool>());
  EXPECT_EQ(result["after"], "MSH|^~\\&|A");
}

TEST(ProcessingEngineSteps, CopyEvidenceNamesSourceAndTarget) {
  // Uses "fromPath" and "path", where the table above used "source" and "toPath"; copy_field
  // accepts both spellings. The numeric id 9 comes back as the string "9".
  OrderedJson result = step_result(
      kMessage, R"({"id": 9, "operation": "copy_field", "fromPath": "PID-8", "path": "PID-9"})");
  const auto& evidence = result["appliedTransformations"][0];
  EXPECT_EQ(evidence["id"], "9");
  EXPECT_EQ(evidence["sourcePath"], "PID-8");
  EXPECT_EQ(evidence["sourceValue"], "F");
  EXPECT_EQ(evidence["targetPath"], "PID-9");
  EXPECT_EQ(evidence["beforeValue"], "");
  EXPECT_EQ(evidence["afterValue"], "F");
}

struct SegmentCase {
  const char* step;
  const char* after;
};

TEST(ProcessingEngineSteps, RemovingSegments) {
  const std::string header = "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ADT^A01|MSG1|P|2.5";
  // A path without an index removes just the first OBX, [*] removes both and [2] the second.
  // Removing empty segments drops NTE||| because none of its fields has content.
  const std::vector<SegmentCase> cases = {
      {R"({"operation": "remove_segment", "path": "OBX"})",
       "PID|1||123^^^MRN||DOE^JOHN||19800101|F\rNTE|||\rOBX|2|ST|B||second"},
      {R"({"operation": "remove_segment", "segment": "OBX[*]"})",
       "PID|1||123^^^MRN||DOE^JOHN||19800101|F\rNTE|||"},
      {R"({"operation": "remove_segment", "path": "OBX[2]"})",
       "PID|1||123^^^MRN||DOE^JOHN||19800101|F\rOBX|1|ST|A||first\rNTE|||"},
      {R"({"operation": "remove_empty_segments"})",
       "PID|1||123^^^MRN||DOE^JOHN||19800101|F\rOBX|1|ST|A||first\rOBX|2|ST|B||second"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(step_result(kMessage, test.step)["after"], header + "\r" + test.after) << test.step;
  }
  // Fields holding just spaces count as empty, so ZZZ goes, but the MSH header stays even when
  // nothing follows its separator.
  EXPECT_EQ(
      step_result("MSH|\rZZZ| | \rPID|1", R"({"operation": "remove_empty_segments"})")["after"],
      "MSH|\rPID|1");
}

TEST(ProcessingEngineRun, RejectAndRouteLeaveTheMessageUnchanged) {
  // Rejecting does not end the rule: the three actions after it still take effect. The numeric
  // destinationId 12 is stored as the string "12", and a priority that was not set stays null.
  OrderedJson result = run(kMessage, R"({"mode": "custom", "rules": [{"id": "r",
      "condition": {"type": "field_equals", "path": "PID-8", "value": "F"},
      "actions": [{"type": "reject_message"}, {"type": "route_to_destination", "destinationId": 12},
                  {"type": "queue_for_review"}, {"type": "set_severity", "value": "high"}]}]})");
  EXPECT_EQ(result["actions"], OrderedJson::parse(R"({"queuedForReview": true, "rejected": true,
      "selectedDestination": "12", "priority": null, "severity": "high", "notes": []})"));
  EXPECT_EQ(result["after"], result["before"]);
  EXPECT_EQ(result["matchedRules"][0]["conditionEvidence"]["reason"], "PID-8 equals F.");
}

// Steps of one operation on one path, each adding `text`.
OrderedJson appending_steps(const std::string& path, const std::string& text, int count) {
  OrderedJson steps = OrderedJson::array();
  for (int i = 0; i < count; ++i) {
    steps.push_back({{"operation", "append_field_text"}, {"path", path}, {"text", text}});
  }
  return steps;
}

TEST(ProcessingEngineEvidence, KeepsTheFirstBytesOfALongValueWithItsLength) {
  // With 8 bytes per value, "first" plus ten digits is 15 bytes and is kept as "first012". The
  // copy step reads OBX-5 after that change, so its source value is cut as well.
  const ProcessingEngine engine(ProcessingLimits{.evidence_value_bytes = 8});
  OrderedJson steps = appending_steps("OBX[*]-5", "0123456789", 1);
  steps.push_back(
      {{"operation", "append_field_text"}, {"path", "PID-8"}, {"text", "abcdef\xc3\xa9"}});
  steps.push_back({{"operation", "copy_field"}, {"fromPath", "OBX-5"}, {"path", "NTE-3"}});
  const OrderedJson result = engine.apply_transformations(kMessage, steps);
  const OrderedJson& all = result["appliedTransformations"][0];
  EXPECT_EQ(all["beforeValue"], "first");
  // A length key appears just when a value was cut, so its absence tells a reader that the value
  // is complete.
  EXPECT_FALSE(all.contains("beforeValueLength"));
  EXPECT_EQ(all["afterValue"], "first012");
  EXPECT_EQ(all["afterValueLength"], 15);
  EXPECT_EQ(all["beforeValues"], OrderedJson::parse(R"(["first", "second"])"));
  EXPECT_FALSE(all.contains("beforeValuesLengths"));
  // The step writes the first occurrence's value, extended, into every occurrence.
  EXPECT_EQ(all["afterValues"], OrderedJson::parse(R"(["first012", "first012"])"));
  EXPECT_EQ(all["afterValuesLengths"], OrderedJson::parse("[15, 15]"));
  // A cut never ends inside a character: "Fabcdef" and the first byte of the é would be eight.
  const OrderedJson& accented = result["appliedTransformations"][1];
  EXPECT_EQ(accented["afterValue"], "Fabcdef");
  EXPECT_EQ(accented["afterValueLength"], 9);
  const OrderedJson& copy = result["appliedTransformations"][2];
  EXPECT_EQ(copy["sourceValue"], "first012");
  EXPECT_EQ(copy["sourceValueLength"], 15);
  // The message itself is whole.
  EXPECT_NE(result["after"].get<std::string>().find("OBX|2|ST|B||first0123456789"),
            std::string::npos);

  // Condition evidence follows the same rule: the 3 bytes of LAB are kept whole with no length
  // key, and the 15-byte value is cut.
  const OrderedJson rule = engine.evaluate_condition_evidence(
      kMessage, {{"type", "field_equals"}, {"path", "MSH-3"}, {"value", "LAB"}});
  EXPECT_EQ(rule["actual"], "LAB");
  EXPECT_FALSE(rule.contains("actualLength"));
  const OrderedJson long_rule = engine.evaluate_condition_evidence(
      result["after"].get<std::string>(), {{"type", "field_present"}, {"path", "OBX-5"}});
  EXPECT_EQ(long_rule["actual"], "first012");
  EXPECT_EQ(long_rule["actualLength"], 15);
}

TEST(ProcessingEngineEvidence, ARunWhoseEvidencePassesTheBoundFails) {
  // This bound covers the evidence of the whole run, not one value. Ten steps fit within 4000
  // bytes and forty do not.
  const ProcessingEngine engine(ProcessingLimits{.evidence_bytes = 4000});
  OrderedJson definition = {{"mode", "custom"},
                            {"transformations", appending_steps("PID-5", "x", 10)}};
  EXPECT_EQ(engine.process(kMessage, definition)["appliedTransformations"].size(), 10u);
  definition["transformations"] = appending_steps("PID-5", "x", 40);
  // Caught by hand rather than with EXPECT_THROW because the message text is checked too. The
  // exception leaves process and the caller gets no partial result.
  try {
    engine.process(kMessage, definition);
    FAIL() << "the run went through";
  } catch (const EvidenceTooLarge& error) {
    EXPECT_STREQ(
        error.what(),
        "The evidence of this run would be larger than 4000 bytes; run fewer steps or rules, "
        "or a smaller message.");
  }
  // Rules count too: every evaluation of a condition adds its evidence.
  OrderedJson rules = OrderedJson::array();
  for (int i = 0; i < 40; ++i)
    rules.push_back({{"condition", {{"type", "field_present"}, {"path", "PID-5"}}}});
  EXPECT_THROW(engine.process(kMessage, {{"mode", "custom"}, {"rules", rules}}), EvidenceTooLarge);
  // The same forty steps pass under the default limits, so it is the configured bound that stops
  // them and not the definition.
  EXPECT_EQ(ProcessingEngine().process(kMessage, definition)["appliedTransformations"].size(), 40u);
}

TEST(ProcessingEngineSteps, AStepThatWouldMakeTheMessageTooLongFailsAndLeavesIt) {
  // Leaves room for exactly 10 more bytes, so cases can sit on the limit and one byte past it.
  const size_t bound = kMessage.size() + 10;
  const ProcessingEngine engine(ProcessingLimits{.message_bytes = bound});
  const std::string refusal =
      "This step would make the message longer than " + std::to_string(bound) + " bytes.";
  struct Case {
    OrderedJson step;
    bool fits;
  };
  // Appending 10 characters lands on the bound and fits; 11 do not. Setting PID-8 swaps one byte
  // for 12, a growth of 11. In "first" the single i becomes 11 characters (+10, fits) or 12 (+11,
  // refused). An empty regex matches at six places in "first", before each letter and at the end,
  // so "y" adds 6 and "yy" adds 12.
  const std::vector<Case> cases = {
      {{{"operation", "append_field_text"}, {"path", "PID-8"}, {"text", "0123456789"}}, true},
      {{{"operation", "append_field_text"}, {"path", "PID-8"}, {"text", "01234567890"}}, false},
      {{{"operation", "prepend_field_text"}, {"path", "PID-8"}, {"text", "01234567890"}}, false},
      {{{"operation", "set_field"}, {"path", "PID-8"}, {"value", std::string(12, 'x')}}, false},
      {{{"operation", "replace_field_text"},
        {"path", "OBX-5"},
        {"find", "i"},
        {"replace", "iiiiiiiiiii"}},
       true},
      {{{"operation", "replace_field_text"},
        {"path", "OBX-5"},
        {"find", "i"},
        {"replace", "iiiiiiiiiiii"}},
       false},
      {{{"operation", "replace_field_text"},
        {"path", "OBX-5"},
        {"find", ""},
        {"replace", "y"},
        {"regex", true}},
       true},
      {{{"operation", "replace_field_text"},
        {"path", "OBX-5"},
        {"find", ""},
        {"replace", "yy"},
        {"regex", true}},
       false},
  };
  for (const auto& [step, fits] : cases) {
    const OrderedJson result = engine.apply_transformations(kMessage, OrderedJson::array({step}));
    const OrderedJson& evidence = result["appliedTransformations"][0];
    if (fits) {
      EXPECT_EQ(evidence["status"], "applied") << step;
      EXPECT_LE(result["after"].get<std::string>().size(), bound) << step;
    } else {
      EXPECT_EQ(evidence["status"], "error") << step;
      EXPECT_EQ(evidence["error"], refusal) << step;
      // The refused step must leave the text exactly as it was, not cut to fit, and the same
      // refusal appears in both the step's evidence and the error list.
      EXPECT_EQ(result["after"], kMessage) << step;
      EXPECT_EQ(result["errors"],
                OrderedJson::parse(R"([{"step": 1, "message": ")" + refusal + "\"}]"));
    }
  }
}

}  // namespace
}  // namespace tavrin::engine
