/*
 * Reads a route map held as JSON and turns what it notices into a graded list of findings, without
 * running a step. analyze_transform resolves the route, transform and match objects, then passes
 * one Findings collector through the match checks, the comparison with existing routes, the text
 * rules and the steps, and grades it last. Match rules are first reduced to pairs of name and
 * wanted value, on which the overlap tests work. Input of the wrong shape leaves by
 * AnalysisInputError and yields no partial result, while questionable content becomes a finding.
 */
#include "gateway/workbench/transform_analyzer.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gateway/workbench/route_simulator.h"
#include "platform/json_values.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace tavrin::gateway {

namespace {

using platform::AsText;
using platform::member_as_text;
using platform::trim;

// The value of `key` when present and not null; none otherwise.
const OrderedJson* member(const OrderedJson& map, std::string_view key) {
  // A value that is not an object holds no members, so callers may probe it without a check of
  // their own. The pointer returned points into `map` and is valid only while that document stays
  // unchanged.
  if (!map.is_object()) return nullptr;
  const auto it = map.find(std::string(key));
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

// A map at `key` of `owner`, else `fallback`; a value of another kind cannot be analysed.
const OrderedJson* map_at(const OrderedJson& owner, std::string_view key, const char* what) {
  const OrderedJson* value = member(owner, key);
  // Absent and null both come back as nullptr, which leaves the default to the caller; only a
  // present value of the wrong kind throws.
  if (value && !value->is_object())
    throw AnalysisInputError(std::string(what) + " must be an object.");
  return value;
}

// The reference leads either into `owner`, which must outlive it, or to one shared empty array, so
// an absent list simply loops zero times.
const OrderedJson& list_at(const OrderedJson& owner, std::string_view key, const char* what) {
  static const OrderedJson empty = OrderedJson::array();
  const OrderedJson* value = member(owner, key);
  if (!value) return empty;
  if (!value->is_array()) throw AnalysisInputError(std::string(what) + " must be a list.");
  return *value;
}

// A match rule's wanted value: its text, trimmed; 0, false, null and empty values want nothing.
std::string rule_value(const OrderedJson& value) {
  return platform::json_truth(value) ? trim(platform::json_as_text(value)) : "";
}

using CompactMatch = std::vector<std::pair<std::string, std::string>>;

// Keeps the object's order and drops rules that want nothing, so {"a": "X", "b": ""} becomes the
// single pair a=X. An empty result is a match without constraints.
CompactMatch compact_match(const OrderedJson& match) {
  CompactMatch out;
  for (const auto& [name, value] : match.items()) {
    std::string wanted = rule_value(value);
    if (!wanted.empty()) out.emplace_back(name, std::move(wanted));
  }
  return out;
}

// Null means that the match does not constrain this name, which the two callers below treat
// differently: contained_in refuses it, can_overlap lets it pass.
const std::string* rule_in(const CompactMatch& match, const std::string& name) {
  for (const auto& [key, value] : match) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Every rule of `narrow`... is present with the same value in `wide`.
bool contained_in(const CompactMatch& part, const CompactMatch& whole) {
  // An empty `part` is contained in everything, since no rule is there to refuse. With part {a=1}
  // and whole {a=1, b=2} the answer is true; swapped, it is false because b has no partner.
  for (const auto& [key, value] : part) {
    const std::string* other = rule_in(whole, key);
    if (!other || *other != value) return false;
  }
  return true;
}

// Two matches exclude each other only when both constrain the same name with different texts; a
// rule that just one of them has separates nothing. So {a=1, b=2} and {b=2, c=3} can overlap,
// {a=1} and {a=2} cannot.
bool can_overlap(const CompactMatch& a, const CompactMatch& b) {
  for (const auto& [key, value] : a) {
    const std::string* other = rule_in(b, key);
    if (other && *other != value) return false;
  }
  return true;
}

// A route map's priority; missing, empty, zero or unreadable counts as 100. Lower runs first.
int64_t priority_of(const OrderedJson& route) {
  const OrderedJson* value = member(route, "priority");
  std::optional<int64_t> number;
  if (value && value->is_number_integer()) {
    number = value->get<int64_t>();
  } else if (value && value->is_number_float()) {
    const double real = value->get<double>();
    // The range test must come before the cast, because converting a double that int64_t cannot
    // hold is undefined behaviour. The cast cuts the fraction: 5.9 gives 5, and 0.4 gives 0, which
    // then falls to the default of 100.
    if (std::isfinite(real) && std::abs(real) < 9e18) number = static_cast<int64_t>(real);
  } else if (value && value->is_string()) {
    number = platform::parse_integer(value->get<std::string>());
  }
  return number && *number != 0 ? *number : 100;
}

// The sentence begins with a space because callers append it directly to a finished sentence. With
// current 50 and existing 100 it says that this map runs first.
std::string priority_sentence(int64_t current, int64_t existing, const std::string& existing_name) {
  const std::string mine = std::to_string(current);
  const std::string theirs = std::to_string(existing);
  if (current < existing) {
    return " This map runs first at priority " + mine + "; " + existing_name + " is priority " +
           theirs + ".";
  }
  if (current > existing) {
    return " " + existing_name + " runs first at priority " + theirs + "; this map is priority " +
           mine + ".";
  }
  return " Both maps share priority " + mine + "; created order decides which one runs first.";
}

// Only ASCII capitals and digits count, so a path written as pid-5 is refused by is_valid_path.
bool is_segment_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Moves `pos` past a run of digits and tells whether there was at least one. `pos` is left on the
// first character that is not a digit, where the caller goes on reading.
bool digits_from(std::string_view text, size_t& pos) {
  const size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  return pos > start;
}

// Three capital letters or digits, an optional [n] or [*], "-" and a field number, then at most
// two ".n" groups. A bare segment name is not a valid path here.
bool is_valid_path(std::string_view path) {
  // The shortest valid path has five characters, such as PID-5; the length test also keeps the
  // reads of path[0] to path[3] inside the text.
  if (path.size() < 5 || !is_segment_char(path[0]) || !is_segment_char(path[1]) ||
      !is_segment_char(path[2])) {
    return false;
  }
  // For OBX[2]-5.1 `pos` goes from 3 to 6 over the bracket, to 7 over the dash, to 8 over the
  // field and to 10 over the one group, which is the length of the text.
  size_t pos = 3;
  if (path[pos] == '[') {
    ++pos;
    if (pos < path.size() && path[pos] == '*') {
      ++pos;
    } else if (!digits_from(path, pos)) {
      return false;
    }
    if (pos >= path.size() || path[pos] != ']') return false;
    ++pos;
  }
  if (pos >= path.size() || path[pos] != '-') return false;
  ++pos;
  if (!digits_from(path, pos)) return false;
  for (int group = 0; group < 2 && pos < path.size(); ++group) {
    if (path[pos] != '.') return false;
    ++pos;
    if (!digits_from(path, pos)) return false;
  }
  return pos == path.size();
}

// The compiler's message for a pattern that does not compile; none when it compiles.
std::optional<std::string> regex_error(const std::string& pattern) {
  try {
    // The object is built just to make the pattern compile and is dropped at once; nothing is
    // matched against it.
    platform::Regex compiled(pattern);
    return std::nullopt;
  } catch (const platform::RegexError& error) {
    return std::string(error.what());
  }
}

bool is_one_of(const std::string& type, std::initializer_list<std::string_view> types) {
  for (const auto candidate : types) {
    if (type == candidate) return true;
  }
  return false;
}

// Collects findings in the order of the checks and counts them by severity as they arrive. Only
// "error" and "warn" are counted, so an "info" finding is listed without changing score or status.
class Findings {
 public:
  void add(std::string_view severity, std::string_view title, std::string detail,
           std::optional<size_t> step_index = std::nullopt) {
    OrderedJson finding = OrderedJson::object();
    finding["severity"] = severity;
    finding["title"] = title;
    finding["detail"] = std::move(detail);
    // The key is present in every finding: a zero-based index for a rule or step, null for a
    // remark on the whole route.
    finding["stepIndex"] = step_index ? OrderedJson(*step_index) : OrderedJson();
    errors_ += severity == "error";
    warnings_ += severity == "warn";
    list_.push_back(std::move(finding));
  }

  // Moves the list out, so it is to be called once, after the last add. One error and two warnings
  // give 100 - 30 - 24 = 46; four errors would give -20 and are held at 0.
  OrderedJson grade() {
    const int64_t score = std::max<int64_t>(0, 100 - 30 * errors_ - 12 * warnings_);
    OrderedJson out = OrderedJson::object();
    // The status follows the counts and not the score: a single error blocks even at 70, and a
    // single warning asks for review at 88.
    out["status"] = errors_ ? "blocked" : warnings_ ? "review" : "ready";
    out["score"] = score;
    out["errors"] = errors_;
    out["warnings"] = warnings_;
    out["findings"] = std::move(list_);
    return out;
  }

 private:
  OrderedJson list_ = OrderedJson::array();
  int64_t errors_ = 0;
  int64_t warnings_ = 0;
};

// Adds at most one finding for each existing route. Routes that cannot compete with this map are
// passed over first, by id, enabled flag, channels and match values; the rest are sorted by which
// match contains the other.
void check_overlaps(const OrderedJson& route, const CompactMatch& mine,
                    const OrderedJson& existing_routes, Findings& findings) {
  const std::string route_id = member_as_text(route, "id", AsText::any);
  const std::string source = member_as_text(route, "sourceChannelId", AsText::any);
  const std::string destination = member_as_text(route, "destinationChannelId", AsText::any);
  for (const auto& other : existing_routes) {
    if (!other.is_object()) throw AnalysisInputError("Each existing route must be an object.");
    const std::string other_id = member_as_text(other, "id", AsText::any);
    // The map under analysis may itself be in the list and must not be reported as its own
    // duplicate. Without an id a route cannot be recognised this way and is still compared.
    if (!other_id.empty() && other_id == route_id) continue;
    // Only a boolean false takes a route out; a missing flag or a value of another kind leaves it
    // in the comparison.
    if (other.contains("enabled") && other["enabled"].is_boolean() && !other["enabled"].get<bool>())
      continue;
    const std::string other_source = member_as_text(other, "sourceChannelId", AsText::any);
    const std::string other_destination =
        member_as_text(other, "destinationChannelId", AsText::any);
    // An unnamed channel may be any channel, so two routes are kept apart only when both name one
    // and the names differ. The destination follows the same rule.
    if (!source.empty() && !other_source.empty() && source != other_source) continue;
    if (!destination.empty() && !other_destination.empty() && destination != other_destination)
      continue;
    const OrderedJson* other_match = map_at(other, "match", "An existing route's match rules");
    const CompactMatch theirs = other_match ? compact_match(*other_match) : CompactMatch{};
    if (!can_overlap(mine, theirs)) continue;

    std::string name = member_as_text(other, "name", AsText::any);
    if (name.empty()) name = "another enabled map";
    const std::string priority = priority_sentence(priority_of(route), priority_of(other), name);
    // Having all its rules repeated in the other map makes this map the broader one: mine {a=1}
    // against theirs {a=1, b=2} gives true here and false on the next line, hence the shadow
    // warning. Containment both ways means equal rules.
    const bool narrower_inside = contained_in(mine, theirs);
    const bool wider_inside = contained_in(theirs, mine);
    if (narrower_inside && wider_inside) {
      findings.add("warn", "Duplicate route match",
                   "This map has the same active match rules as " + name + "." + priority);
    } else if (narrower_inside) {
      findings.add(
          "warn", "Map can shadow a narrower route",
          "This broad match can also accept traffic intended for " + name + "." + priority);
    } else if (wider_inside) {
      // The existing route is the broader one here, so this is an "info" and costs the analysed
      // map no points.
      findings.add("info", "Existing broad route overlaps",
                   name + " can also accept traffic for this map." + priority);
    } else {
      findings.add("warn", "Route rules overlap",
                   "This map and " + name + " share compatible match rules." + priority);
    }
  }
}

constexpr std::array<std::string_view, 4> kNumericKeys = {"greaterThan", "greaterThanOrEqual",
                                                          "lessThan", "lessThanOrEqual"};

// A condition that is absent or not an object is passed over without a finding, and so is each
// empty member of it. check_step returns early for disabled steps, so their conditions are not
// checked.
void check_condition(const OrderedJson& step, size_t index, Findings& findings) {
  const OrderedJson* condition = member(step, "condition");
  if (!condition || !condition->is_object()) return;
  const std::string path = member_as_text(*condition, "path", AsText::any);
  if (!path.empty() && !is_valid_path(path)) {
    findings.add("warn", "Condition path is unusual", path + " should look like OBX-2 or PID-5.1.",
                 index);
  }
  for (const auto key : {"matches", "notMatches"}) {
    const std::string pattern = member_as_text(*condition, key, AsText::any);
    if (pattern.empty()) continue;
    if (auto error = regex_error(pattern))
      findings.add("error", "Invalid condition regex", *error, index);
  }
  for (const auto key : kNumericKeys) {
    const std::string limit = member_as_text(*condition, key, AsText::any);
    // An empty limit sets no test; only text that read_decimal cannot take as a number is an
    // error.
    if (!limit.empty() && !read_decimal(limit)) {
      findings.add("error", "Invalid numeric condition", std::string(key) + " must be a number.",
                   index);
    }
  }
}

// The checks are independent of each other, so one step can gather several findings, all with the
// same index.
void check_step(const OrderedJson& step, size_t index, Findings& findings) {
  if (!step.is_object()) throw AnalysisInputError("Each transform step must be an object.");
  // Tested before the type checks, so a disabled step yields one "info" finding and cannot lower
  // the score, whatever else it holds.
  if (platform::json_truth(step.value("disabled", OrderedJson()))) {
    findings.add("info", "Step disabled",
                 "This step is saved but skipped during preview and delivery.", index);
    return;
  }
  const std::string type = member_as_text(step, "type", AsText::any);
  const std::string path = member_as_text(step, "path", AsText::any);
  const std::string source_path = member_as_text(step, "sourcePath", AsText::any);

  if (is_one_of(type, {"setValue", "copyValue", "moveValue", "clearValue", "formatValue",
                       "lookupValue", "templateValue"}) &&
      !is_valid_path(path)) {
    findings.add("error", "Invalid target path",
                 (path.empty() ? "Target path" : path) + " should look like PID-5.1 or MSH-6.",
                 index);
  }
  // These types also read from the message, so they need a valid source besides the target checked
  // above; setValue, clearValue and templateValue have no source check.
  if (is_one_of(type, {"copyValue", "moveValue", "formatValue", "lookupValue"}) &&
      !is_valid_path(source_path)) {
    findings.add("error", "Invalid source path",
                 (source_path.empty() ? "Source path" : source_path) + " should look like PID-3.1.",
                 index);
  }
  if (type == "moveValue" && path == source_path) {
    findings.add("warn", "Move clears its own target",
                 "Choose different source and target paths for move steps.", index);
  }
  if (type == "lookupValue") {
    const OrderedJson* map = member(step, "map");
    // A missing map, or a value that is not an object, counts as zero entries and becomes a
    // finding instead of an exception.
    const size_t entries = map && map->is_object() ? map->size() : 0;
    if (entries == 0) {
      findings.add("error", "Lookup table is empty", "Add at least one source-to-target mapping.",
                   index);
    } else if (entries == 1) {
      findings.add("info", "Lookup table has one entry",
                   "Add the known production codes or a default value before release.", index);
    }
  }
  if (type == "formatValue" && trim(member_as_text(step, "format", AsText::any)) == "date" &&
      (member_as_text(step, "inputFormat", AsText::any).empty() ||
       member_as_text(step, "outputFormat", AsText::any).empty())) {
    findings.add("warn", "Date format is incomplete",
                 "Set both input and output masks for date formatting.", index);
  }
  if (type == "templateValue") {
    const std::string value = member_as_text(step, "value", AsText::any);
    if (trim(value).empty()) {
      findings.add("error", "Template is empty", "Add literal text and {{HL7-path}} placeholders.",
                   index);
    }
    // Used here only to visit the placeholders: the text it builds is discarded, so the callback
    // returns nothing useful. "{{PID-5.1}} {{pid-3}}" gives one error, for pid-3.
    replace_placeholders(value, [&](const std::string& placeholder) {
      if (!is_valid_path(placeholder)) {
        findings.add("error", "Invalid template path",
                     placeholder + " should look like PID-5.1 or OBX[2]-5.", index);
      }
      return std::string();
    });
  }
  if (type == "regexReplace") {
    if (auto error = regex_error(member_as_text(step, "find", AsText::any))) {
      findings.add("error", "Invalid regex", *error, index);
    }
  }
  if (type == "appendSegment" || type == "prependSegment") {
    const std::string value = trim(member_as_text(step, "value", AsText::any));
    // The length test stands first so that the four reads after it stay inside the text. "ZEF|1"
    // passes, while "ZEF" and "zef|1" bring the warning.
    const bool well_formed = value.size() >= 4 && is_segment_char(value[0]) &&
                             is_segment_char(value[1]) && is_segment_char(value[2]) &&
                             value[3] == '|';
    if (!well_formed) {
      findings.add("warn", "Segment text may be malformed",
                   "Segment steps should start with a three-character segment name and pipe.",
                   index);
    }
  }
  if (type == "deleteSegment") {
    // The name comes back upper-cased and may be taken from the path, so a step with only the path
    // "pid-5" is also caught as PID. An empty name brings no finding.
    const std::string segment = delete_segment_name(step);
    if (segment == "MSH" || segment == "PID") {
      findings.add("error", "Deleting core segment",
                   "Deleting " + segment + " can make the message invalid.", index);
    } else if (!segment.empty() && segment.size() < 3) {
      findings.add("warn", "Delete segment is too broad",
                   "Use a three-character segment name such as NTE or ZEF.", index);
    }
  }
  check_condition(step, index, findings);
}

}  // namespace

// A transform or match inside the route wins over the one at the top level of the input, and an
// empty object stands in when neither is given. The pointers lead into `input` or to the static
// object, so nothing is copied.
OrderedJson analyze_transform(const OrderedJson& input) {
  static const OrderedJson empty = OrderedJson::object();
  const OrderedJson* route = map_at(input, "route", "The route");
  if (!route) route = &empty;
  const OrderedJson* transform = map_at(*route, "transform", "The route's transform");
  if (!transform) transform = map_at(input, "transform", "The transform");
  if (!transform) transform = &empty;
  const OrderedJson* match = map_at(*route, "match", "The route's match rules");
  if (!match) match = map_at(input, "match", "The match rules");
  if (!match) match = &empty;
  const OrderedJson& existing = list_at(input, "existingRoutes", "The existing routes");

  Findings findings;
  const CompactMatch mine = compact_match(*match);
  // No rule at all costs 12 points; a single rule brings only an "info".
  if (mine.empty()) {
    findings.add(
        "warn", "Route accepts all traffic",
        "Add message type, trigger, or sender/receiver constraints before production use.");
  } else if (mine.size() == 1) {
    findings.add("info", "Route match is broad",
                 "A second match rule reduces accidental delivery to the wrong transform.");
  }
  check_overlaps(*route, mine, existing, findings);

  const OrderedJson& replacements = list_at(*transform, "replacements", "The text rules");
  const OrderedJson& steps = list_at(*transform, "steps", "The transform steps");
  if (replacements.empty() && steps.empty()) {
    findings.add("error", "No transform work configured",
                 "Add a text rule or structured step before saving this map.");
  }
  for (size_t index = 0; index < replacements.size(); ++index) {
    const OrderedJson& rule = replacements[index];
    if (!rule.is_object()) throw AnalysisInputError("Each text rule must be an object.");
    const std::string find = member_as_text(rule, "find", AsText::any);
    if (trim(find).empty()) {
      // Being first in the chain, this reports a rule with empty find and replace texts once, and
      // not also as a no-op. The index counts within the text rules, while that of check_step
      // counts within the steps.
      findings.add("warn", "Empty text find",
                   "A text replacement without find text will never run.", index);
    } else if (find == member_as_text(rule, "replace", AsText::any)) {
      findings.add("info", "No-op text replacement", "Find and replace are identical.", index);
    }
  }
  for (size_t index = 0; index < steps.size(); ++index) check_step(steps[index], index, findings);
  // Grading comes last because it empties the collector. An input with no match, no rules, no
  // steps and no other routes has one warning and one error: score 58, status "blocked".
  return findings.grade();
}

}  // namespace tavrin::gateway
