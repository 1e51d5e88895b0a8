/*
 * Reads field rules whose settings may be loosely typed (a flag as a word, a list as one text, a
 * limit as text) and turns them into flat validation records. `derive_validation_rules` drives the
 * rest: it drops ignored rules, passes each setting to its own normaliser and writes at most three
 * records for a path. A setting that normalises to nothing adds no record. Nothing is kept between
 * calls.
 */
#include "hl7/profiles/profile_overlay.h"

#include <algorithm>
#include <cctype>

#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::hl7 {

using platform::AsText;
using platform::to_lower;
using platform::trim;

// An unknown status is passed through unchecked; the store's `rule_pending` then counts that rule
// as pending.
std::string rule_review_status(const OrderedJson& rule) {
  std::string status = platform::member_as_text(rule, "review_status", AsText::titled);
  return status.empty() ? "draft" : status;
}

// Text outside the list, such as "no" or "false", is false, while " Yes " is trimmed and lowered
// to true. A list or object is true when it has elements.
bool rule_flag(const OrderedJson& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const std::string t = to_lower(trim(value.get_ref<const std::string&>()));
    return t == "1" || t == "on" || t == "yes" || t == "true" || t == "required";
  }
  if (value.is_number()) return value.get<double>() != 0.0;
  return !value.empty();
}

std::vector<std::string> normalize_allowed_values(const OrderedJson& value) {
  std::vector<std::string> values;
  if (value.is_string()) {
    std::string piece;
    // The added comma closes the last piece: "A, B" is read as "A, B," and gives "A" and "B";
    // without it "B" would be lost.
    for (char c : value.get_ref<const std::string&>() + ",") {
      if (c == ',' || c == '\n' || c == '\r') {
        std::string t = trim(piece);
        if (!t.empty()) values.push_back(t);
        piece.clear();
      } else {
        piece += c;
      }
    }
  } else if (value.is_array()) {
    // Items are not split on commas, so "A,B" inside a list stays one value.
    for (const auto& item : value) {
      std::string t = trim(platform::json_as_text(item, AsText::titled));
      if (!t.empty()) values.push_back(t);
    }
  }
  return values;
}

std::optional<int64_t> normalize_length_limit(const OrderedJson& value) {
  if (value.is_null()) return std::nullopt;
  const auto n = platform::parse_integer(platform::json_as_text(value, AsText::titled));
  return n && *n > 0 ? n : std::nullopt;
}

OrderedJson empty_overlay() {
  OrderedJson overlay = OrderedJson::object();
  overlay["segments"] = OrderedJson::object();
  overlay["message_types"] = OrderedJson::object();
  overlay["message_structures"] = OrderedJson::object();
  overlay["field_overrides"] = OrderedJson::object();
  overlay["validation_rules"] = OrderedJson::array();
  overlay["autodetect_rules"] = OrderedJson::array();
  overlay["client_bindings"] = OrderedJson::array();
  return overlay;
}

OrderedJson derive_validation_rules(const OrderedJson& field_overrides) {
  OrderedJson rules = OrderedJson::array();
  if (!field_overrides.is_object()) return rules;
  std::vector<std::string> paths;
  for (const auto& [path, rule] : field_overrides.items()) paths.push_back(path);
  // Paths sort as text, so "PID-10" comes before "PID-3".
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    const OrderedJson& rule = field_overrides[path];
    if (!rule.is_object() || rule_review_status(rule) == "ignored") continue;
    if (rule_flag(rule.value("required", OrderedJson()))) {
      std::string name = platform::member_as_text(rule, "name", AsText::titled);
      if (name.empty()) name = "Custom field";
      OrderedJson r = OrderedJson::object();
      r["id"] = path + ":required";
      r["type"] = "required_field";
      r["severity"] = "error";
      r["path"] = path;
      r["message"] = path + " (" + name + ") is required by this profile.";
      rules.push_back(std::move(r));
    }
    const std::vector<std::string> allowed =
        normalize_allowed_values(rule.value("allowed_values", OrderedJson()));
    if (!allowed.empty()) {
      OrderedJson r = OrderedJson::object();
      r["id"] = path + ":allowed_values";
      r["type"] = "allowed_values";
      r["severity"] = "error";
      r["path"] = path;
      r["values"] = allowed;
      r["message"] = path + " must use an allowed profile value.";
      rules.push_back(std::move(r));
    }
    std::optional<int64_t> limit = normalize_length_limit(rule.value("max_length", OrderedJson()));
    // `maxlen` counts only when `max_length` gives no positive number: 0 there and 20 here make
    // the limit 20.
    if (!limit) limit = normalize_length_limit(rule.value("maxlen", OrderedJson()));
    if (limit) {
      OrderedJson r = OrderedJson::object();
      r["id"] = path + ":max_length";
      r["type"] = "max_length";
      r["severity"] = "warning";
      r["path"] = path;
      r["max_length"] = *limit;
      r["message"] = path + " exceeds max length " + std::to_string(*limit) + ".";
      rules.push_back(std::move(r));
    }
  }
  return rules;
}

}  // namespace tavrin::hl7
