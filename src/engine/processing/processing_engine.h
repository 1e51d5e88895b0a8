// The processing-definition engine: the contract "processing.definition.v1" that every channel's
// definition follows, its validation with a precise place for every fault, and (in
// processing_engine.cpp) its execution with evidence of everything it did.
//
// The engine keeps no state between calls: one instance serves every thread at once.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl7/codec/field_path.h"
#include "platform/json_text.h"
#include "web/accounts/secret_masking.h"

namespace tavrin::engine {

// One fault of a definition: where (rules[2].condition.conditions[1].type: nested keys after a
// full stop, list items numbered from 1 in square brackets) and what, in words for people.
struct DefinitionIssue {
  std::string path;
  std::string message;

  // {"path": ..., "message": ...}
  platform::OrderedJson to_json() const;
  bool operator==(const DefinitionIssue&) const = default;
};

// The issues as a JSON list of {"path", "message"} objects, for the "details" of a refusal.
platform::OrderedJson issues_to_json(const std::vector<DefinitionIssue>& issues);

// The records a run reports, as JSON objects keyed in camelCase because they are stored under a
// run's "processing" map and shown to people as they are.
//
// ProcessingResult: {before, after, mode, appliedTransformations: [StepEvidence],
//   evaluatedRules: [RuleEvidence], matchedRules: [RuleEvidence], actions: ProcessingActions,
//   warnings: [{step|action?, message}], errors: [{step|ruleId, message}]}.
// ProcessingActions: {queuedForReview, rejected, selectedDestination, priority (number or null),
//   severity, notes: [text]}.
// RuleEvidence: {id, name, matched, priority, conditionEvidence, status "error" on failure}.
// ConditionEvidence: {type, matched, reason, and children | path, actual, expected |
//   segment, actual}.
// StepEvidence: {id, operation, path, status, error | warning, changed, and where they apply
//   sourcePath, sourceValue, targetPath, beforeValue, afterValue, beforeValues, afterValues}.
using ProcessingResult = platform::OrderedJson;
using ProcessingActions = platform::OrderedJson;
using RuleEvidence = platform::OrderedJson;
using ConditionEvidence = platform::OrderedJson;
using StepEvidence = platform::OrderedJson;

// A failure of a run as a whole or of one condition: an unsupported condition type, a faulty
// regular expression, a priority that is not a whole number.
class ProcessingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run whose evidence would hold more than the engine's bound; the run is given up as a whole.
class EvidenceTooLarge : public ProcessingError {
 public:
  using ProcessingError::ProcessingError;
};

// What one run may cost. The defaults are far above any real definition and message.
struct ProcessingLimits {
  // Bytes of one value the evidence keeps (beforeValue, afterValue, sourceValue, a condition's
  // actual value, each item of beforeValues and afterValues). A longer value is kept as its first
  // bytes, with its whole length in bytes beside it: `beforeValueLength` for `beforeValue`, and
  // for a list, `beforeValuesLengths` with the length of every item.
  size_t evidence_value_bytes = 4 * 1024;
  // Bytes of text the evidence of one run may hold in all; past it the run fails with
  // EvidenceTooLarge.
  size_t evidence_bytes = 16 * 1024 * 1024;
  // Bytes the message may reach through the steps; a step that would make it longer fails and
  // leaves the message as it was.
  size_t message_bytes = 64 * 1024 * 1024;
};

class ProcessingEngine {
 public:
  explicit ProcessingEngine(ProcessingLimits limits = {}) : limits_(limits) {}
  const ProcessingLimits& limits() const { return limits_; }

  static constexpr std::array<std::string_view, 14> DEFINITION_KEYS = {"mode",
                                                                       "rules",
                                                                       "preview",
                                                                       "evidence",
                                                                       "channelId",
                                                                       "createdAt",
                                                                       "updatedAt",
                                                                       "channel_id",
                                                                       "ruleGroups",
                                                                       "auditContext",
                                                                       "contractVersion",
                                                                       "transformations",
                                                                       "transformationSteps",
                                                                       "transformationGroups"};
  static constexpr std::array<std::string_view, 11> SUPPORTED_TRANSFORMATIONS = {
      "set_field",
      "copy_field",
      "add_segment",
      "clear_field",
      "remove_segment",
      "map_field_value",
      "append_field_text",
      "prepend_field_text",
      "replace_field_text",
      "format_datetime_field",
      "remove_empty_segments"};
  // The value map of a "map_field_value" step (its `map`, else `values`, the step's kind under
  // `operation`, else `type`): message values and what they become, masked as data.
  static constexpr std::array<web::DataMap, 4> VALUE_MAPS = {
      {{"operation", "map_field_value", "map"},
       {"operation", "map_field_value", "values"},
       {"type", "map_field_value", "map"},
       {"type", "map_field_value", "values"}}};
  static constexpr std::array<std::string_view, 7> FIELD_PATH_TRANSFORMATIONS = {
      "set_field",          "clear_field",        "map_field_value",      "append_field_text",
      "prepend_field_text", "replace_field_text", "format_datetime_field"};
  static constexpr std::array<std::string_view, 14> SUPPORTED_CONDITIONS = {"",
                                                                            "always",
                                                                            "and",
                                                                            "or",
                                                                            "not",
                                                                            "field_blank",
                                                                            "field_present",
                                                                            "field_equals",
                                                                            "field_not_equals",
                                                                            "field_contains",
                                                                            "field_regex",
                                                                            "segment_exists",
                                                                            "segment_missing",
                                                                            "message_type_equals"};
  static constexpr std::array<std::string_view, 9> SUPPORTED_ACTIONS = {
      "set_priority",        "set_severity",         "reject_message",
      "queue_for_review",    "select_destination",   "route_to_destination",
      "add_processing_note", "apply_transformation", "apply_transformation_group"};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> DATETIME_FORMATS = {
      {
          {"hl7_ts", "%Y%m%d%H%M%S"},
          {"hl7_date", "%Y%m%d"},
          {"iso_date", "%Y-%m-%d"},
          {"iso_datetime", "%Y-%m-%dT%H:%M:%S"},
      }};
  // Key names that must not appear anywhere in a definition: definitions are configuration and
  // are shown, exported and previewed freely, so they must never carry credentials or message
  // content. Matched case-insensitively anywhere in the key; the two words of a two-word fragment
  // may be written together or joined by any one character (privateKey, private_key, raw-hl7).
  static constexpr std::string_view UNSAFE_DEFINITION_KEY_PATTERN =
      "secret|credential|certificate|token|password|passphrase|authorization|bearer|payload|"
      "private.?key|api.?key|client.?secret|access.?key|raw.?hl7|raw.?payload|sample.?message";

  // Every fault of the definition, in a fixed order (unknown top-level keys, unsafe keys at any
  // depth, transformations, transformation groups, rules, rule groups); empty means valid.
  // Anything but an object counts as the empty object, which is valid. Never throws for any
  // input: every fault becomes an issue and checking goes on.
  std::vector<DefinitionIssue> validate_definition(const platform::OrderedJson& definition) const;

  // Runs the definition over the message (normalised first). Only the mode "custom", exactly,
  // runs anything; every other definition passes the message unchanged. A failing condition or
  // step is recorded in the evidence and the run goes on; a rule priority or a "set_priority"
  // value that is not a whole number fails the whole run with ProcessingError.
  ProcessingResult process(std::string_view message, const platform::OrderedJson& definition) const;
  // Runs a list of steps, or the `transformations` of a definition object:
  // {before, after, appliedTransformations, warnings, errors}.
  platform::OrderedJson apply_transformations(
      std::string_view message, const platform::OrderedJson& definition_or_steps) const;
  // The evidence of one condition against the message; throws ProcessingError for an
  // unsupported type or a faulty regular expression, HL7PathError for a faulty path.
  ConditionEvidence evaluate_condition_evidence(std::string_view message,
                                                const platform::OrderedJson& condition) const;
  bool evaluate_condition(std::string_view message, const platform::OrderedJson& condition) const;
  // The parsed field path; throws HL7PathError.
  hl7::FieldPathRef parse_path(std::string_view path) const;

 private:
  ProcessingLimits limits_;
};

}  // namespace tavrin::engine
