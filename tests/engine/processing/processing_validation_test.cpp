/*
 * Passes small JSON processing definitions to the validator and pins the exact issues that come
 * back: their paths, their wording and their order. Each test hands its text to one helper that
 * parses and validates it, then compares the resulting list with the expected one. The larger
 * tables hold only the fragment that varies, and their loops wrap it in the smallest surrounding
 * definition that adds no issues of its own. Positions in issue paths count from 1, not 0. No
 * state passes between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/processing/processing_engine.h"

namespace tavrin::engine {
namespace {

using platform::OrderedJson;

// Builds a new engine for each call, so nothing from an earlier definition can affect the result.
// The text is parsed into the ordered JSON type because several tests expect issues in the order
// in which the keys were written.
std::vector<DefinitionIssue> validate(const char* json_text) {
  return ProcessingEngine().validate_definition(OrderedJson::parse(json_text));
}

// Turns a result into readable failure output, one issue per line, such as "rules[1] => Rule must
// be an object." GoogleTest evaluates the streamed text only when an assertion fails, so passing
// tests never pay for it.
std::string describe(const std::vector<DefinitionIssue>& issues) {
  std::string out;
  for (const auto& issue : issues) out += issue.path + " => " + issue.message + "\n";
  return out;
}

// Pins that a definition which is not a JSON object yields an empty list, just as {} does, instead
// of an issue about its shape. A caller therefore can't use an empty list as proof that it was
// given an object.
TEST(ProcessingValidation, NonObjectsAndEmptyObjectAreValid) {
  for (const char* text : {"{}", "null", "[]", "\"custom\"", "42"}) {
    EXPECT_TRUE(validate(text).empty()) << text;
  }
}

// Packs the accepted spellings into one definition, so a rule that becomes too strict shows up
// here. The operation may sit under "operation" or "type", and case and outer spaces are ignored,
// as in " COPY_FIELD ". Ids match across types: the numeric id 2 is found by both 2 and "2", and
// rule id 1 by "1". Condition r2 carries "all" next to the type "always" and still passes.
// Priorities may be the padded text " -5 " or the number 5.7.
TEST(ProcessingValidation, FullValidDefinitionHasNoIssues) {
  auto issues = validate(R"({
    "mode": "custom", "channelId": "7", "contractVersion": "processing.definition.v1",
    "auditContext": {"reason": "x"}, "preview": {"note": "n"}, "evidence": {},
    "transformations": [
      {"id": "t1", "operation": "set_field", "path": "PID-5.1", "value": "X"},
      {"id": 2, "type": " COPY_FIELD ", "sourcePath": "PID-3", "path": "PID-4"},
      {"id": "t3", "operation": "map_field_value", "path": "PID-8", "values": {"M": "male"}},
      {"id": "t4", "operation": "replace_field_text", "path": "PID-5", "find": "a+", "regex": true},
      {"id": "t5", "operation": "format_datetime_field", "path": "PID-7", "sourceFormat": "hl7_ts",
       "targetFormat": "%d/%m/%Y"},
      {"id": "t6", "operation": "add_segment", "value": "NTE|1||x"},
      {"id": "t7", "operation": "remove_segment", "segment": "OBX[*]"},
      {"id": "t8", "operation": "remove_empty_segments"}
    ],
    "transformationGroups": [{"id": "g1", "transformationIds": ["t1", 2],
                              "transformations": [{"operation": "clear_field", "path": "PID-9"}]}],
    "rules": [
      {"id": 1, "actions": [{"type": "reject_message"}]},
      {"id": "r2", "condition": {"all": [{"type": "field_blank", "path": "PID-8"},
                                         {"not": {"type": "segment_exists", "segment": "OBX[2]"}}],
                                 "type": "always"},
       "actions": [{"type": "apply_transformation", "transformationId": "2"},
                   {"type": "apply_transformation_group", "id": "g1"},
                   {"type": "route_to_destination", "value": "dest"},
                   {"type": "set_priority", "priority": " -5 "},
                   {"type": "set_priority", "value": 5.7},
                   {"type": "set_severity", "severity": "high"},
                   {"type": "add_processing_note", "text": "note"},
                   {"type": "Queue_For_Review"}]},
      {"id": "r3", "condition": {"any": [{"type": "message_type_equals", "messageType": "ADT^A01"},
                                         {"type": "field_regex", "path": "OBX[*]-5.1", "value": "^\\d+$"}]},
       "actions": [{"type": "select_destination", "destinationId": 3}]}
    ],
    "ruleGroups": [{"id": "rg", "ruleIds": ["1", "r2"], "label": "descriptive"}]
  })");
  EXPECT_TRUE(issues.empty()) << describe(issues);
}

// The keys are written as zeta, alpha, Rules but reported as Rules, alpha, zeta, so unknown keys
// are sorted rather than kept in document order. Uppercase letters sort before lowercase ones,
// which puts Rules first. It is unknown at all because key names are case-sensitive: only "rules"
// is accepted.
TEST(ProcessingValidation, UnknownTopLevelKeysInAscendingOrder) {
  auto issues = validate(R"({"zeta": 1, "mode": "custom", "alpha": 2, "Rules": []})");
  // The size check must be an ASSERT, since the lines below index into the vector and would read
  // past its end if fewer issues came back.
  ASSERT_EQ(issues.size(), 3u) << describe(issues);
  EXPECT_EQ(issues[0], (DefinitionIssue{"Rules", "Unknown processing definition field: Rules."}));
  EXPECT_EQ(issues[1].path, "alpha");
  EXPECT_EQ(issues[2], (DefinitionIssue{"zeta", "Unknown processing definition field: zeta."}));
}

// Unsafe keys are found at every depth shown here, through objects and arrays alike, and are
// reported in document order: preview comes before evidence although it sorts after it. A reported
// key doesn't end the search below it, so payloadType and its child bearerToken both appear.
// Spelling variants such as API_KEY, private-key and privatekeys match, while private__key and
// harmless are left out of the expected list.
TEST(ProcessingValidation, UnsafeKeysAnywhereWithTheirPaths) {
  auto issues = validate(R"({
    "rules": [{"sampleMessage": "MSH|...", "actions": [{"type": "reject_message",
               "meta": {"API_KEY": 1, "nested": [{"private-key": 2}]}}]}],
    "preview": {"sample_message": "x", "payloadType": {"bearerToken": 1}},
    "evidence": {"rawHl7": "x", "harmless": "ok", "privatekeys": 0, "private__key": 0}
  })");
  // Only the paths are collected, because the messages repeat them; the full wording is checked
  // once, on the first issue.
  std::vector<std::string> paths;
  for (const auto& issue : issues) paths.push_back(issue.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "rules[1].sampleMessage", "rules[1].actions[1].meta.API_KEY",
                       "rules[1].actions[1].meta.nested[1].private-key", "preview.sample_message",
                       "preview.payloadType", "preview.payloadType.bearerToken", "evidence.rawHl7",
                       "evidence.privatekeys"}))
      << describe(issues);
  EXPECT_EQ(issues[0].message,
            "Unsafe processing definition field is not allowed: rules[1].sampleMessage.");
}

// Fixes the order of the three checks. The single key password produces two issues, first as
// unknown and then as unsafe, and the faulty step follows even though it belongs to a different
// key. Merging the checks into one walk, or dropping duplicates by path, would break this.
TEST(ProcessingValidation, UnknownKeysComeBeforeUnsafeKeysAndStepChecks) {
  auto issues = validate(R"({"password": "x", "transformations": [{"operation": "nope"}]})");
  ASSERT_EQ(issues.size(), 3u) << describe(issues);
  EXPECT_EQ(issues[0].message, "Unknown processing definition field: password.");
  EXPECT_EQ(issues[1].message, "Unsafe processing definition field is not allowed: password.");
  EXPECT_EQ(issues[2].path, "transformations[1].operation");
}

// One table row: the JSON text of a single step and the complete list of issues it must cause. An
// empty list means that the step is valid.
struct StepCase {
  const char* step;
  std::vector<DefinitionIssue> expected;
};

// Issue paths name the key the step really used, so an alias such as fromPath, map or segmentText
// appears in the path. When no key is given, a default name is reported, such as fromFormat for a
// missing source format. An unsupported operation ends the checks for that step: "Explode" with
// the path "bad" gives one issue, with the name lowercased. By contrast, copy_field checks both
// ends and reports the source first.
TEST(ProcessingValidation, StepRules) {
  // Two different failures share the path key. Text that doesn't parse as a path, such as "P-1" or
  // a missing value, gets this message.
  const std::string bad_path =
      "Invalid HL7 path. Expected SEG-1, SEG[2]-3.1, or SEG[*]-3.1 format.";
  // "PID" does parse, but as a whole segment, so a step that needs a field gets this message
  // instead.
  const std::string no_field = "Field path must include a field number such as MSH-5.";
  // Some rows mark the edge of a rule. Text made only of spaces counts as blank for find and
  // toFormat. The pattern "(" is accepted when regex is false because it is then plain text. A map
  // given as the array ["M"] has an entry but no key-to-value pair, so it fails like an empty map.
  const std::vector<StepCase> cases = {
      {R"({"operation": ""})",
       {{"transformations[1].operation", "Unsupported transformation operation: (blank)."}}},
      {R"({"operation": "Explode", "path": "bad"})",
       {{"transformations[1].operation", "Unsupported transformation operation: explode."}}},
      {R"({"operation": "set_field"})", {{"transformations[1].path", bad_path}}},
      {R"({"operation": "clear_field", "path": "PID"})", {{"transformations[1].path", no_field}}},
      {R"({"operation": "copy_field", "fromPath": "PID", "toPath": "P-1"})",
       {{"transformations[1].fromPath", no_field}, {"transformations[1].toPath", bad_path}}},
      {R"({"operation": "replace_field_text", "path": "PID-5", "find": "  "})",
       {{"transformations[1].find",
         "Replace field text requires text or a regex pattern to find."}}},
      {R"({"operation": "replace_field_text", "path": "PID-5", "find": "(", "regex": false})", {}},
      {R"({"operation": "map_field_value", "path": "PID-8", "map": {}})",
       {{"transformations[1].map", "Map field value requires at least one mapping."}}},
      {R"({"operation": "map_field_value", "path": "PID-8", "map": ["M"]})",
       {{"transformations[1].map", "Map field value requires at least one mapping."}}},
      {R"({"operation": "format_datetime_field", "path": "PID-7", "toFormat": " "})",
       {{"transformations[1].fromFormat", "Format datetime requires a source format."},
        {"transformations[1].toFormat", "Format datetime requires a target format."}}},
      {R"({"operation": "add_segment", "segmentText": ""})",
       {{"transformations[1].segmentText", "Add segment requires segment text."}}},
      {R"({"operation": "remove_segment", "path": "OBX-5"})",
       {{"transformations[1].path",
         "Remove segment expects a segment path such as OBX, OBX[2], or OBX[*]."}}},
      {R"({"operation": "remove_segment"})", {{"transformations[1].path", bad_path}}},
  };
  for (const auto& test : cases) {
    // Each step is the only array element, which is why all the expected paths begin with
    // transformations[1]. The joined string is a temporary that lives until the end of the full
    // expression, so the pointer from c_str() stays valid throughout the call.
    auto issues = validate(("{\"transformations\": [" + std::string(test.step) + "]}").c_str());
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows all the
    // failing rows, each with its step text.
    EXPECT_EQ(issues, test.expected) << test.step << "\n" << describe(issues);
  }
}

// With regex set to true, the unclosed group "(" must be rejected at validation time. Only the
// start and end of the message are compared, so the description of the regex error in between may
// vary.
TEST(ProcessingValidation, InvalidReplacementRegexNamesTheFindKey) {
  auto issues = validate(
      R"({"transformations": [{"operation": "replace_field_text", "path": "PID-5", "find": "(", "regex": true}]})");
  ASSERT_EQ(issues.size(), 1u) << describe(issues);
  EXPECT_EQ(issues[0].path, "transformations[1].find");
  EXPECT_TRUE(issues[0].message.starts_with("Invalid replacement regex: ")) << issues[0].message;
  EXPECT_TRUE(issues[0].message.ends_with(".")) << issues[0].message;
}

// Shows two ways of counting. The top-level 5 is passed over without using a number, so the object
// after it is transformations[1], and the string "skipped" likewise leaves the next group as
// number 1. Inside a group, 7 is reported as entry 1 and the object after it becomes entry 2.
TEST(ProcessingValidation, NonObjectStepsAreNotCountedAtTopLevelButAreReportedInGroups) {
  auto issues = validate(R"({
    "transformations": [5, {"id": "a", "operation": "nope"}],
    "transformationGroups": [
      "skipped",
      {"transformationIds": ["a", "missing", 3], "transformations": [7, {"operation": "set_field", "path": "PID"}]},
      {"id": "named", "transformationIds": ["gone"]}
    ]
  })");
  // A group without an id is called by its position, hence "Transformation group group 1". The
  // reference to "a" causes no issue although that step has an unsupported operation: a reference
  // needs only the id to exist. Within a group, missing references come before the inline steps.
  EXPECT_EQ(issues,
            (std::vector<DefinitionIssue>{
                {"transformations[1].operation", "Unsupported transformation operation: nope."},
                {"transformationGroups[1].transformationIds",
                 "Transformation group group 1 references missing transformation missing."},
                {"transformationGroups[1].transformationIds",
                 "Transformation group group 1 references missing transformation 3."},
                {"transformationGroups[1].transformations[1]",
                 "Transformation group entry must be an object."},
                {"transformationGroups[1].transformations[2].path",
                 "Field path must include a field number such as MSH-5."},
                {"transformationGroups[2].transformationIds",
                 "Transformation group named references missing transformation gone."},
            }))
      << describe(issues);
}

// The condition text may be any JSON value, not just an object; the first row of the table uses a
// bare string.
struct ConditionCase {
  const char* condition;
  std::vector<DefinitionIssue> expected;
};

// An unsupported type stops the descent, so the "bogus" child under "sometimes" isn't reported. A
// condition that isn't an object, an empty object and a "not" without a child all pass. Segment
// problems are reported under .segment even when the name was given as "path", as in the "ob" row.
TEST(ProcessingValidation, ConditionRules) {
  const std::string c = "rules[1].condition";
  const std::vector<ConditionCase> cases = {
      {R"("anything")", {}},
      {R"({"type": " ALWAYS "})", {}},
      {R"({"type": "field_blank", "path": "PID-8"})", {}},
      {R"({"type": "segment_exists", "segment": "OBX[2]"})", {}},
      {R"({"type": "sometimes", "all": [{"type": "bogus"}]})",
       {{c + ".type", "Unsupported rule condition: sometimes."}}},
      {R"({"type": "field_equals", "path": "PID-8", "value": ""})",
       {{c + ".value", "Field condition requires an expected value."}}},
      {R"({"type": "field_contains", "path": "PID", "value": "x"})",
       {{c + ".path", "Field path must include a field number such as MSH-5."}}},
      {R"({"type": "message_type_equals", "value": " "})",
       {{c + ".value", "Message type condition requires an expected value."}}},
      {R"({"type": "segment_missing"})",
       {{c + ".segment", "Segment condition requires a segment name."}}},
      {R"({"type": "segment_exists", "segment": "OBX-5"})",
       {{c + ".segment", "Segment condition expects a segment name such as OBX or OBX[2]."}}},
      {R"({"type": "segment_exists", "path": "ob"})",
       {{c + ".segment", "Invalid HL7 path. Expected SEG-1, SEG[2]-3.1, or SEG[*]-3.1 format."}}},
      // all/any/not decide the kind whatever the (supported) type says; children are numbered
      // under "conditions" whichever key holds them.
      {R"({"type": "field_equals", "all": [{"type": "and", "conditions": [{"type": "x"}]}]})",
       {{c + ".conditions[1].conditions[1].type", "Unsupported rule condition: x."}}},
      {R"({"type": "or", "conditions": [{}, {"type": "field_regex", "path": "PID-3"}]})",
       {{c + ".conditions[2].value", "Field condition requires an expected value."}}},
      {R"({"not": {"type": "not", "conditions": [{"type": "field_present"}]}})",
       {{c + ".not.not.path",
         "Invalid HL7 path. Expected SEG-1, SEG[2]-3.1, or SEG[*]-3.1 format."}}},
      {R"({"type": "not"})", {}},
  };
  for (const auto& test : cases) {
    // The wrapper supplies a valid action because a rule without one yields an issue of its own,
    // which would then appear in each row's result.
    auto issues = validate((R"({"rules": [{"condition": )" + std::string(test.condition) +
                            R"(, "actions": [{"type": "reject_message"}]}]})")
                               .c_str());
    EXPECT_EQ(issues, test.expected) << test.condition << "\n" << describe(issues);
  }
}

// The unfinished character class "[a-" must be caught while validating, and the issue must point
// at the value key that holds the pattern.
TEST(ProcessingValidation, InvalidConditionRegex) {
  auto issues = validate(
      R"({"rules": [{"condition": {"type": "field_regex", "path": "PID-3", "value": "[a-"}, "actions": [{"type": "reject_message"}]}]})");
  ASSERT_EQ(issues.size(), 1u) << describe(issues);
  EXPECT_EQ(issues[0].path, "rules[1].condition.value");
  EXPECT_TRUE(issues[0].message.starts_with("Invalid condition regex: ")) << issues[0].message;
}

// The action text is inserted as the only action of the only rule, so expected paths start with
// rules[1].actions[1].
struct ActionCase {
  const char* action;
  std::vector<DefinitionIssue> expected;
};

// The set_priority rows set its limits: the text "5" and the number 5.7 pass, but the text "5.5"
// doesn't. A priority of 0 counts as not given, so it fails alone yet passes when "value" holds 3.
// A missing or unknown group is reported under groupId even if transformationGroupId was used.
TEST(ProcessingValidation, ActionRules) {
  const std::string a = "rules[1].actions[1]";
  const std::vector<ActionCase> cases = {
      {R"("reject")", {{a, "Rule action must be an object."}}},
      {R"({})", {{a + ".type", "Unsupported rule action: (blank)."}}},
      {R"({"type": "Explode"})", {{a + ".type", "Unsupported rule action: explode."}}},
      {R"({"type": "apply_transformation"})",
       {{a + ".transformationId",
         "Apply transformation action requires a transformation target."}}},
      {R"({"type": "apply_transformation", "transformationId": "inner"})",
       {{a + ".transformationId", "Transformation inner was not found."}}},
      {R"({"type": "apply_transformation", "id": "top"})", {}},
      {R"({"type": "apply_transformation_group"})",
       {{a + ".groupId", "Apply transformation group action requires a group target."}}},
      {R"({"type": "apply_transformation_group", "transformationGroupId": "nope"})",
       {{a + ".groupId", "Transformation group nope was not found."}}},
      {R"({"type": "apply_transformation_group", "groupId": "g"})", {}},
      {R"({"type": "route_to_destination", "destinationId": " "})",
       {{a + ".destinationId", "Route action requires a destination id."}}},
      {R"({"type": "set_priority", "priority": "5"})", {}},
      {R"({"type": "set_priority", "priority": 5.7})", {}},
      {R"({"type": "set_priority", "priority": 0, "value": 3})", {}},
      {R"({"type": "set_priority", "priority": "high"})",
       {{a + ".priority", "Set priority action requires a numeric priority."}}},
      {R"({"type": "set_priority", "priority": 0})",
       {{a + ".priority", "Set priority action requires a numeric priority."}}},
      {R"({"type": "set_priority", "priority": "5.5"})",
       {{a + ".priority", "Set priority action requires a numeric priority."}}},
      {R"({"type": "set_severity"})",
       {{a + ".severity", "Set severity action requires a severity value."}}},
      {R"({"type": "add_processing_note", "note": ""})",
       {{a + ".note", "Add note action requires note text."}}},
  };
  for (const auto& test : cases) {
    // The surrounding definition gives the actions something to refer to. "top" is a top-level
    // transformation, while "inner" exists only inside group "g". This proves that
    // apply_transformation searches the top-level list alone: "top" is found and "inner" isn't.
    auto issues =
        validate((R"({"transformations": [{"id": "top", "operation": "remove_empty_segments"}],
        "transformationGroups": [{"id": "g", "transformations": [{"id": "inner", "operation": "remove_empty_segments"}]}],
        "rules": [{"actions": [)" +
                  std::string(test.action) + "]}]}")
                     .c_str());
    EXPECT_EQ(issues, test.expected) << test.action << "\n" << describe(issues);
  }
}

// Unlike top-level transformations, a rule that isn't an object keeps its number: 7 is rules[1],
// so the next two are rules[2] and rules[3]. Group references resolve by id even when the rule has
// issues, and "2" finds the numeric id 2, leaving only "ghost" missing. Rules placed inside a
// group are refused as a whole, without being checked one by one.
TEST(ProcessingValidation, RuleShapeAndRuleGroups) {
  auto issues = validate(R"({
    "rules": [7, {"id": "r1", "actions": []}, {"id": 2, "condition": {"type": "x"}}],
    "ruleGroups": [{"ruleIds": ["r1", "2", "ghost"]},
                   {"id": "meta", "ruleIds": ["r1"], "rules": [{"id": "r9"}]}]
  })");
  EXPECT_EQ(issues,
            (std::vector<DefinitionIssue>{
                {"rules[1]", "Rule must be an object."},
                {"rules[2].actions", "Rule must include at least one action."},
                {"rules[3].condition.type", "Unsupported rule condition: x."},
                {"rules[3].actions", "Rule must include at least one action."},
                {"ruleGroups[1].ruleIds", "Rule group group 1 references missing rule ghost."},
                {"ruleGroups[2].rules",
                 "Rule groups are metadata-only in Processing v1; put executable rules in "
                 "the top-level rules list."},
            }))
      << describe(issues);
}

// Comparing text instead of JSON values also pins the key order, path before message, and the
// spaces after colons and commas.
TEST(ProcessingValidation, IssuesSerialiseAsPathAndMessage) {
  auto json = issues_to_json({{"rules[1]", "Rule must be an object."}});
  EXPECT_EQ(platform::to_json_text(json),
            R"([{"path": "rules[1]", "message": "Rule must be an object."}])");
}

}  // namespace
}  // namespace tavrin::engine
