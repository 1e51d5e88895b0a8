// Validation of processing definitions: every fault becomes a DefinitionIssue naming its place,
// and checking goes on so that one call reports everything it can find.
#include <algorithm>
#include <set>

#include "engine/processing/processing_engine.h"
#include "engine/processing/processing_support.h"
#include "hl7/codec/field_path.h"
#include "platform/json_values.h"
#include "platform/regex.h"

namespace tavrin::engine {

using platform::OrderedJson;
using namespace processing_detail;
using platform::AsText;
using platform::json_as_text;
using platform::member_as_text;

OrderedJson DefinitionIssue::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["path"] = path;
  out["message"] = message;
  return out;
}

OrderedJson issues_to_json(const std::vector<DefinitionIssue>& issues) {
  OrderedJson out = OrderedJson::array();
  for (const auto& issue : issues) out.push_back(issue.to_json());
  return out;
}

namespace {

// The comparison is exact and case-sensitive. Types and operations come here already lower-cased
// by `kind_of`, while top-level keys are compared as written, so "Mode" does not count as "mode".
template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// Callers increment their counter before the call, so the first item gets 1: item_path("rules", 1)
// gives "rules[1]".
std::string item_path(const std::string& prefix, size_t number) {
  return prefix + "[" + std::to_string(number) + "]";
}

const platform::Regex& unsafe_key_regex() {
  // Compiled on the first call and then shared by all later ones; the language guarantees a single
  // initialisation even when threads arrive together. With `dot_all` the joining character of a
  // two-word fragment may also be a line break.
  static const platform::Regex regex(ProcessingEngine::UNSAFE_DEFINITION_KEY_PATTERN,
                                     platform::RegexOptions{.ignore_case = true, .dot_all = true});
  return regex;
}

// The ids of the object items of a list that carry a non-empty id, in text form.
std::set<std::string> ids_of(const OrderedJson& items) {
  std::set<std::string> ids;
  for (const auto& item : items) {
    // Items without a usable id are left out, so a reference to them is reported as missing.
    // Repeated ids collapse into one entry and are not reported. References are later turned into
    // text with the same `AsText::any`, so both sides compare alike.
    if (!item.is_object()) continue;
    std::string id = member_as_text(item, "id", AsText::any);
    if (!id.empty()) ids.insert(id);
  }
  return ids;
}

// Checks one definition for one call of `validate_definition`. The check methods never stop the
// run: each appends to `issues_` through `add` and returns, and the order of the issues is simply
// the order of the calls in `run`. Path arguments named `s`, `c`, `a` or `r` hold the place of the
// item being checked, to which the faulty key is appended.
class Validator {
 public:
  explicit Validator(const OrderedJson& definition) : definition_(definition) {}

  std::vector<DefinitionIssue> run() {
    check_unknown_keys();
    walk_unsafe_keys(definition_, "");
    // Both id sets must be filled before the checks below, because groups refer to steps and rule
    // actions refer to steps and groups. Filled later, every such reference would be reported as
    // missing.
    step_ids_ = ids_of(list_at(definition_, "transformations"));
    group_ids_ = ids_of(list_at(definition_, "transformationGroups"));
    check_transformations();
    check_transformation_groups();
    check_rules();
    check_rule_groups();
    // The list is moved out, so `run` is meant to be called once per Validator.
    return std::move(issues_);
  }

 private:
  void add(std::string path, std::string message) {
    issues_.push_back({std::move(path), std::move(message)});
  }

  void check_unknown_keys() {
    std::vector<std::string> unknown;
    for (const auto& [key, value] : definition_.items()) {
      if (!contains(ProcessingEngine::DEFINITION_KEYS, key)) unknown.push_back(key);
    }
    // Sorted so that the report does not depend on the order in which the definition happens to
    // list its keys.
    std::sort(unknown.begin(), unknown.end());
    for (const auto& key : unknown) add(key, "Unknown processing definition field: " + key + ".");
  }

  // Tests key names only, never the values under them, and descends through objects and lists
  // alike. The path is empty at the top level, which keeps a leading full stop out of the first
  // key's path.
  void walk_unsafe_keys(const OrderedJson& value, const std::string& path) {
    if (value.is_object()) {
      for (const auto& [key, child] : value.items()) {
        std::string child_path = path.empty() ? key : path + "." + key;
        bool unsafe = false;
        try {
          unsafe = unsafe_key_regex().search(key);
        } catch (const platform::RegexError&) {
          // A key too long to scan within the match limits cannot be cleared as safe.
          unsafe = true;
        }
        if (unsafe) {
          add(child_path, "Unsafe processing definition field is not allowed: " + child_path + ".");
        }
        // The walk goes on below an unsafe key as well. {"auditContext": {"apiKey": {"token": 1}}}
        // gives two issues, at auditContext.apiKey and at auditContext.apiKey.token.
        walk_unsafe_keys(child, child_path);
      }
    } else if (value.is_array()) {
      size_t number = 0;
      for (const auto& child : value) walk_unsafe_keys(child, item_path(path, ++number));
    }
  }

  // Requires a field path with a field number at `path`.
  void require_field_path(const OrderedJson& value, const std::string& path) {
    // Two different faults end at the same place: a path that parses but names no field gets the
    // fixed message, and one that does not parse gets the parser's own words. The exception is
    // caught here so that checking goes on.
    try {
      auto ref = hl7::parse_field_path(json_as_text(value, AsText::any));
      if (!ref.field) add(path, "Field path must include a field number such as MSH-5.");
    } catch (const hl7::HL7PathError& error) {
      add(path, error.what());
    }
  }

  // A segment path (no field number) at `path`; `field_message` for a path with a field.
  void require_segment_path(const OrderedJson& value, const std::string& path,
                            const std::string& field_message) {
    // The reverse of `require_field_path`: here the presence of a field number is the fault. The
    // caller words that message because a step and a condition accept different forms.
    try {
      auto ref = hl7::parse_field_path(json_as_text(value, AsText::any));
      if (ref.field) add(path, field_message);
    } catch (const hl7::HL7PathError& error) {
      add(path, error.what());
    }
  }

  // An error text when `pattern` does not compile, else none.
  static std::optional<std::string> regex_error(const OrderedJson& pattern) {
    try {
      // The compiled expression is thrown away; only whether its construction throws matters.
      platform::Regex compiled(json_as_text(pattern, AsText::any));
      return std::nullopt;
    } catch (const platform::RegexError& error) {
      return std::string(error.what());
    }
  }

  // Faults are placed under a key's main name even when the step uses an alternative one: a bad
  // path given as `source` is reported at `.fromPath`. The operation is settled first, since it
  // decides which other keys are needed.
  void check_step(const OrderedJson& step, const std::string& s) {
    std::string operation = kind_of(first_of(step, {"operation", "type"}));
    if (!contains(ProcessingEngine::SUPPORTED_TRANSFORMATIONS, operation)) {
      add(s + ".operation", "Unsupported transformation operation: " +
                                (operation.empty() ? std::string("(blank)") : operation) + ".");
      return;
    }
    // The operations outside this table either take their places from other keys, checked below,
    // or, like "remove_empty_segments", need nothing more.
    if (contains(ProcessingEngine::FIELD_PATH_TRANSFORMATIONS, operation)) {
      require_field_path(platform::json_member(step, "path"), s + ".path");
    }
    if (operation == "copy_field") {
      require_field_path(first_of(step, {"fromPath", "sourcePath", "source"}), s + ".fromPath");
      require_field_path(first_of(step, {"toPath", "path"}), s + ".toPath");
    } else if (operation == "replace_field_text") {
      OrderedJson find = platform::json_member(step, "find");
      if (is_blank(find)) {
        // The pattern is compiled only when the `regex` flag is set. Without it a text such as
        // "a(" passes, although it would not compile as an expression.
        add(s + ".find", "Replace field text requires text or a regex pattern to find.");
      } else if (platform::json_flag(platform::json_member(step, "regex"))) {
        if (auto error = regex_error(find))
          add(s + ".find", "Invalid replacement regex: " + *error + ".");
      }
    } else if (operation == "map_field_value") {
      // An empty `map` is passed over in favour of `values`, so the issue appears only when
      // neither gives a non-empty object. A non-empty value of another kind under `map` is chosen
      // and then refused.
      OrderedJson map = first_of(step, {"map", "values"});
      if (!map.is_object() || map.empty()) {
        add(s + ".map", "Map field value requires at least one mapping.");
      }
    } else if (operation == "format_datetime_field") {
      // Only the presence of the two formats is checked; their text is not compared with
      // `DATETIME_FORMATS`.
      if (is_blank(first_of(step, {"fromFormat", "sourceFormat"}))) {
        add(s + ".fromFormat", "Format datetime requires a source format.");
      }
      if (is_blank(first_of(step, {"toFormat", "targetFormat"}))) {
        add(s + ".toFormat", "Format datetime requires a target format.");
      }
    } else if (operation == "add_segment") {
      if (is_blank(first_of(step, {"segmentText", "segment", "value"}))) {
        add(s + ".segmentText", "Add segment requires segment text.");
      }
    } else if (operation == "remove_segment") {
      require_segment_path(first_of(step, {"path", "segment"}), s + ".path",
                           "Remove segment expects a segment path such as OBX, OBX[2], or OBX[*].");
    }
  }

  void check_transformations() {
    size_t number = 0;
    for (const auto& step : list_at(definition_, "transformations")) {
      if (!step.is_object()) continue;
      check_step(step, item_path("transformations", ++number));
    }
  }

  void check_transformation_groups() {
    size_t number = 0;
    for (const auto& group : list_at(definition_, "transformationGroups")) {
      if (!group.is_object()) continue;
      std::string prefix = item_path("transformationGroups", ++number);
      std::string label = member_as_text(group, "id", AsText::any);
      // The label only serves the message; the issue's path always uses the group's number, so a
      // group without an id can still be found.
      if (label.empty()) label = "group " + std::to_string(number);
      // References are looked up among the top-level steps only. A step written inside a group is
      // not in `step_ids_`, so its id cannot be named here.
      for (const auto& id : list_at(group, "transformationIds")) {
        std::string text = json_as_text(id, AsText::any);
        if (!step_ids_.contains(text)) {
          add(prefix + ".transformationIds",
              "Transformation group " + label + " references missing transformation " + text + ".");
        }
      }
      size_t step_number = 0;
      for (const auto& step : list_at(group, "transformations")) {
        std::string s = item_path(prefix + ".transformations", ++step_number);
        if (step.is_object()) {
          check_step(step, s);
        } else {
          add(s, "Transformation group entry must be an object.");
        }
      }
    }
  }

  // Calls itself for nested conditions, extending `c` each time, which gives places such as
  // rules[1].condition.conditions[2].type. The type is checked before the combining keys, so an
  // unsupported type ends the check of that branch and its children are not visited.
  void check_condition(const OrderedJson& condition, const std::string& c) {
    if (!condition.is_object()) return;  // counts as "always"
    std::string type = kind_of(platform::json_member(condition, "type"));
    if (!contains(ProcessingEngine::SUPPORTED_CONDITIONS, type)) {
      add(c + ".type",
          "Unsupported rule condition: " + (type.empty() ? std::string("(blank)") : type) + ".");
      return;
    }
    bool has_all = !platform::json_member(condition, "all").is_null();
    bool has_any = !platform::json_member(condition, "any").is_null();
    bool has_not = !platform::json_member(condition, "not").is_null();
    // The keys `all`, `any` and `not` make a condition a combination whatever its supported type
    // says: {"type": "always", "any": [...]} is checked as a list of alternatives. This must come
    // before the tests by type, which would otherwise overlook the children.
    if (has_all || type == "and" || has_any || type == "or") {
      // `all` wins over `any`: when both are present only the children chosen for `all` are
      // checked. The children's places read `.conditions` whichever key held them.
      bool is_all = has_all || type == "and";
      OrderedJson children = first_of(condition, {is_all ? "all" : "any", "conditions"});
      // A missing list, or a value that is not a list, counts as no children and gives no issue.
      if (!children.is_array()) children = OrderedJson::array();
      size_t number = 0;
      for (const auto& child : children) {
        check_condition(child, item_path(c + ".conditions", ++number));
      }
      return;
    }
    if (has_not || type == "not") {
      OrderedJson child = platform::json_member(condition, "not");
      if (child.is_null()) {
        const OrderedJson& list = list_at(condition, "conditions");
        // With no `not` key the first item of `conditions` is the negated one and any further
        // items are not checked. With neither, the empty object stands in; its type is blank,
        // which is supported, so no issue arises.
        child = list.empty() ? OrderedJson::object() : list.front();
      }
      check_condition(child, c + ".not");
      return;
    }
    if (type == "message_type_equals") {
      if (is_blank(first_of(condition, {"value", "messageType"}))) {
        add(c + ".value", "Message type condition requires an expected value.");
      }
      return;
    }
    // The prefix is enough because the type has already been found in `SUPPORTED_CONDITIONS`.
    if (type.starts_with("field_")) {
      require_field_path(platform::json_member(condition, "path"), c + ".path");
      if (type != "field_blank" && type != "field_present") {
        OrderedJson value = platform::json_member(condition, "value");
        // A blank value is reported once and never reaches the regular expression check, so one
        // missing value does not give two issues.
        if (is_blank(value)) {
          add(c + ".value", "Field condition requires an expected value.");
        } else if (type == "field_regex") {
          if (auto error = regex_error(value))
            add(c + ".value", "Invalid condition regex: " + *error + ".");
        }
      }
      return;
    }
    // The types that get past this point without a match, blank and "always", need no further
    // keys.
    if (type == "segment_exists" || type == "segment_missing") {
      OrderedJson segment = first_of(condition, {"segment", "path"});
      if (is_blank(segment)) {
        add(c + ".segment", "Segment condition requires a segment name.");
      } else {
        require_segment_path(segment, c + ".segment",
                             "Segment condition expects a segment name such as OBX or OBX[2].");
      }
    }
  }

  // Unlike a condition, an action that is not an object is a fault, since there is no default
  // action to fall back on. "reject_message" and "queue_for_review" have no branch below because
  // they need no further keys.
  void check_action(const OrderedJson& action, const std::string& a) {
    if (!action.is_object()) {
      add(a, "Rule action must be an object.");
      return;
    }
    std::string type = kind_of(platform::json_member(action, "type"));
    if (!contains(ProcessingEngine::SUPPORTED_ACTIONS, type)) {
      add(a + ".type",
          "Unsupported rule action: " + (type.empty() ? std::string("(blank)") : type) + ".");
      return;
    }
    if (type == "apply_transformation") {
      OrderedJson target = first_of(action, {"transformationId", "id"});
      if (is_blank(target)) {
        add(a + ".transformationId",
            "Apply transformation action requires a transformation target.");
      } else if (!step_ids_.contains(json_as_text(target, AsText::any))) {
        add(a + ".transformationId",
            "Transformation " + json_as_text(target, AsText::any) + " was not found.");
      }
    } else if (type == "apply_transformation_group") {
      OrderedJson target = first_of(action, {"groupId", "transformationGroupId", "id"});
      if (is_blank(target)) {
        add(a + ".groupId", "Apply transformation group action requires a group target.");
      } else if (!group_ids_.contains(json_as_text(target, AsText::any))) {
        add(a + ".groupId",
            "Transformation group " + json_as_text(target, AsText::any) + " was not found.");
      }
    } else if (type == "select_destination" || type == "route_to_destination") {
      // Only the presence of an id is checked; whether such a destination exists is not looked up
      // here.
      if (is_blank(first_of(action, {"destinationId", "destination", "value"}))) {
        add(a + ".destinationId", "Route action requires a destination id.");
      }
    } else if (type == "set_priority") {
      // Accepts what `whole_number` accepts: 5, the text "5", and 2.7, which counts as 2. A text
      // such as "high" is reported.
      if (!whole_number(first_of(action, {"priority", "value"}))) {
        add(a + ".priority", "Set priority action requires a numeric priority.");
      }
    } else if (type == "set_severity") {
      if (is_blank(first_of(action, {"severity", "value"}))) {
        add(a + ".severity", "Set severity action requires a severity value.");
      }
    } else if (type == "add_processing_note") {
      if (is_blank(first_of(action, {"note", "text", "value"}))) {
        add(a + ".note", "Add note action requires note text.");
      }
    }
  }

  void check_rules() {
    size_t number = 0;
    for (const auto& rule : list_at(definition_, "rules")) {
      std::string r = item_path("rules", ++number);
      if (!rule.is_object()) {
        add(r, "Rule must be an object.");
        continue;
      }
      // A rule without a condition passes null here, which is accepted without an issue.
      check_condition(platform::json_member(rule, "condition"), r + ".condition");
      const OrderedJson& actions = list_at(rule, "actions");
      // `list_at` gives the empty list for missing actions and for a value that is not a list, so
      // all these cases share one message.
      if (actions.empty()) add(r + ".actions", "Rule must include at least one action.");
      size_t action_number = 0;
      for (const auto& action : actions) {
        check_action(action, item_path(r + ".actions", ++action_number));
      }
    }
  }

  void check_rule_groups() {
    // Collected here because only rule groups refer to rules by id; the steps' and groups' ids are
    // members because several checks need them.
    std::set<std::string> rule_ids = ids_of(list_at(definition_, "rules"));
    size_t number = 0;
    for (const auto& group : list_at(definition_, "ruleGroups")) {
      if (!group.is_object()) continue;
      std::string prefix = item_path("ruleGroups", ++number);
      std::string label = member_as_text(group, "id", AsText::any);
      if (label.empty()) label = "group " + std::to_string(number);
      for (const auto& id : list_at(group, "ruleIds")) {
        std::string text = json_as_text(id, AsText::any);
        if (!rule_ids.contains(text)) {
          add(prefix + ".ruleIds",
              "Rule group " + label + " references missing rule " + text + ".");
        }
      }
      // An absent or empty `rules` list is accepted; only a group that really holds rules of its
      // own is reported.
      if (!list_at(group, "rules").empty()) {
        add(prefix + ".rules",
            "Rule groups are metadata-only in Processing v1; put executable rules in the "
            "top-level rules list.");
      }
    }
  }

  // Held by reference, so the definition must outlive the Validator.
  const OrderedJson& definition_;
  std::vector<DefinitionIssue> issues_;
  // Ids of the top-level steps, and below them the ids of the transformation groups, both fixed
  // before the first reference is checked.
  std::set<std::string> step_ids_;
  std::set<std::string> group_ids_;
};

}  // namespace

std::vector<DefinitionIssue> ProcessingEngine::validate_definition(
    const OrderedJson& definition) const {
  // Static so that the Validator's reference stays valid, and const so that both arms of the
  // conditional below are the same kind of lvalue and the definition is not copied. Each call
  // builds its own Validator, so concurrent calls share no issues or id sets.
  static const OrderedJson empty = OrderedJson::object();
  return Validator(definition.is_object() ? definition : empty).run();
}

}  // namespace tavrin::engine
