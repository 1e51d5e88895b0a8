/*
 * Runs a raw HL7 message through a route's match fields, text replacements and transform steps,
 * and reports the result without sending anything. In simulate_route one text is handed from step
 * to step: each step gets the output of the one before it and returns a StepOutcome with the new
 * text, a status and a detail for the trace. A step goes first to correlated_wildcard_step, which
 * works segment by segment, and falls back to ordinary_step when that declines. The final text is
 * compared line by line with the input and validated again. run_transform_tests repeats this for a
 * list of cases and compares each output with the expected text.
 */
#include "gateway/workbench/route_simulator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <variant>
#include <vector>

#include "hl7/codec/field_path.h"
#include "hl7/codec/validation.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/json_values.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace tavrin::gateway {

namespace {

using platform::AsText;
using platform::member_as_text;
using platform::trim;

// The header fields a match may test, in the order they are compared.
constexpr std::array<std::string_view, 6> kMatchKeys = {"messageType",  "triggerEvent",
                                                        "sendingApp",   "sendingFacility",
                                                        "receivingApp", "receivingFacility"};

// The step types a correlated wildcard step applies occurrence by occurrence.
constexpr std::array<std::string_view, 8> kCorrelatedTypes = {
    "setValue",    "templateValue", "copyValue",  "moveValue",
    "lookupValue", "formatValue",   "clearValue", "deleteSegment"};

// A null member counts as missing. The result refers into map or to fallback and copies neither,
// so both must outlive it; a temporary as fallback would leave a dangling reference.
const OrderedJson& member_or(const OrderedJson& map, std::string_view key,
                             const OrderedJson& fallback) {
  if (!map.is_object()) return fallback;
  const auto it = map.find(std::string(key));
  return it == map.end() || it->is_null() ? fallback : *it;
}

// Fallbacks of `member_or` that outlive every caller.
const OrderedJson& empty_map() {
  static const OrderedJson empty = OrderedJson::object();
  return empty;
}

const OrderedJson& empty_list() {
  static const OrderedJson empty = OrderedJson::array();
  return empty;
}

const OrderedJson& null_value() {
  static const OrderedJson null;
  return null;
}

// Lines split at CR LF, LF or CR, blank lines skipped.
std::vector<std::string> message_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The bound includes text.size() so that a text ending in a line break takes one last, empty
  // turn, which finds no further break and leaves the loop.
  while (start <= text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!platform::trim_view(line).empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    // CR LF counts as one break: in "MSH\r\nPID" the CR is at 3 and the next line starts at 5. A
    // lone CR or LF moves on by one.
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

// A line without "|" is returned whole, because find then gives npos as the length.
std::string_view line_segment(std::string_view line) { return line.substr(0, line.find('|')); }

bool is_segment_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A wildcard path: three capital letters or digits, "[*]", "-", then the rest of the path.
bool is_wildcard_path(std::string_view path) {
  // The length test comes first and makes the indexing valid. The shortest path that passes has
  // eight characters, such as "PID[*]-3".
  return path.size() > 7 && is_segment_char(path[0]) && is_segment_char(path[1]) &&
         is_segment_char(path[2]) && path.substr(3, 4) == "[*]-";
}

// Puts the same number into every "[*]", so "OBX[*]-5" with n 2 becomes "OBX[2]-5". Callers count
// n from 1.
std::string occurrence_path(std::string_view path, size_t n) {
  return platform::replace_all(path, "[*]", "[" + std::to_string(n) + "]");
}

// Compares the whole segment name without regard to case. delete_nth_segment uses the same test,
// so the numbers counted here address the same lines there.
size_t segment_occurrences(std::string_view text, std::string_view segment) {
  size_t count = 0;
  for (const auto& line : message_lines(text))
    count += platform::iequals(line_segment(line), segment);
  return count;
}

// Reads and writes of a step's paths; a missing path is the codec's path error.
std::string read_path(std::string_view text, std::string_view path) {
  if (path.empty()) throw hl7::HL7PathError();
  return hl7::get_path_value(text, path);
}

std::string write_path(std::string_view text, std::string_view path, std::string_view value) {
  if (path.empty()) throw hl7::HL7PathError();
  return hl7::set_hl7_path(text, path, value);
}

// `_render_template_value`: each placeholder replaced by the value at its path in `message`.
std::string render_template_value(std::string_view template_text, std::string_view message) {
  return replace_placeholders(template_text,
                              [&](const std::string& path) { return read_path(message, path); });
}

// A hit in the map wins, then defaultValue if the step has that key at all, even with empty text.
// With neither, the value passes through unchanged.
std::string looked_up(const OrderedJson& step, const std::string& value) {
  const OrderedJson& map = member_or(step, "map", empty_map());
  if (map.is_object()) {
    const auto it = map.find(value);
    if (it != map.end()) return platform::json_as_text(*it);
  }
  if (step.contains("defaultValue")) return platform::json_as_text(step["defaultValue"]);
  return value;
}

// A missing or blank format means "trim". The trace detail uses this function too, so it names the
// format that was really applied.
std::string format_of(const OrderedJson& step) {
  const std::string format = trim(member_as_text(step, "format", AsText::any));
  return format.empty() ? "trim" : format;
}

std::string formatted(const OrderedJson& step, const std::string& value) {
  const std::string input = member_as_text(step, "inputFormat", AsText::any);
  const std::string output = member_as_text(step, "outputFormat", AsText::any);
  return format_value(value, format_of(step), input.empty() ? "YYYYMMDD" : input,
                      output.empty() ? "YYYY-MM-DD" : output);
}

struct ConditionOutcome {
  bool passed;
  std::string reason;
};

// Anything that is not an object counts as no condition, and so lets the step run.
bool is_empty_condition(const OrderedJson& condition) {
  return !condition.is_object() || condition.empty();
}

// A pattern test of a condition: found or not, or the reason the pattern could not be used.
// A pattern that runs past the wrapper's bounds fails the condition; it never holds the request.
std::variant<bool, std::string> pattern_found(const std::string& pattern, std::string_view value) {
  // Held in an optional so that the pattern is compiled in one try block and searched in another,
  // which gives the two failures different reasons.
  std::optional<platform::Regex> regex;
  try {
    regex.emplace(pattern);
  } catch (const platform::RegexError& error) {
    return std::string("Invalid condition regex: ") + error.what();
  }
  try {
    return regex->search(value);
  } catch (const platform::RegexError& error) {
    return std::string("Invalid regex: ") + error.what();
  }
}

// One numeric comparison: the condition's key, the words for the failure reason and the test
// itself. A new comparison needs only another row in kNumericTests.
struct NumericTest {
  std::string_view key;
  std::string_view label;
  bool (*passes)(double value, double limit);
};

constexpr std::array<NumericTest, 4> kNumericTests = {{
    {"greaterThan", "greater than", [](double v, double l) { return v > l; }},
    {"greaterThanOrEqual", "greater than or equal to", [](double v, double l) { return v >= l; }},
    {"lessThan", "less than", [](double v, double l) { return v < l; }},
    {"lessThanOrEqual", "less than or equal to", [](double v, double l) { return v <= l; }},
}};

// `_condition_matches`: the tests in their fixed order; the first that fails decides.
ConditionOutcome condition_matches(const OrderedJson& condition, std::string_view text) {
  if (is_empty_condition(condition)) return {true, "No condition"};
  const std::string path = member_as_text(condition, "path", AsText::any);
  // Without a path the value is empty, and the tests below run against that empty text.
  const std::string value = path.empty() ? "" : read_path(text, path);
  const auto given = [&](std::string_view key) {
    return member_as_text(condition, key, AsText::any);
  };

  // Equality of the two flags means a mismatch: exists true with an empty value fails, and so does
  // exists false with a value present. An absent field and an empty one are the same here when
  // both read as empty text.
  if (condition.contains("exists") && platform::json_truth(condition["exists"]) == value.empty()) {
    return {false, path + " existence did not match"};
  }
  // Here and in the tests below, an empty expected text counts as not given. Asking for an empty
  // value is therefore done with exists false, not with equals "".
  if (const auto v = given("equals"); !v.empty() && value != v) {
    return {false, path + " was " + (value.empty() ? "empty" : value)};
  }
  if (const auto v = given("notEquals"); !v.empty() && value == v) {
    return {false, path + " matched excluded value"};
  }
  if (const auto v = given("contains"); !v.empty() && value.find(v) == std::string::npos) {
    return {false, path + " did not contain " + v};
  }
  if (const auto v = given("notContains"); !v.empty() && value.find(v) != std::string::npos) {
    return {false, path + " contained excluded text"};
  }
  if (const auto v = given("startsWith"); !v.empty() && !value.starts_with(v)) {
    return {false, path + " did not start with " + v};
  }
  if (const auto v = given("endsWith"); !v.empty() && !value.ends_with(v)) {
    return {false, path + " did not end with " + v};
  }
  // The first round handles "matches", the second "notMatches". A pattern that cannot be used
  // fails the condition in both rounds, so a broken notMatches does not let the step through.
  for (const bool excluded : {false, true}) {
    const std::string pattern = given(excluded ? "notMatches" : "matches");
    if (pattern.empty()) continue;
    const auto found = pattern_found(pattern, value);
    if (const auto* failure = std::get_if<std::string>(&found)) return {false, *failure};
    if (std::get<bool>(found) == excluded) {
      return {false, path + (excluded ? " matched excluded pattern" : " did not match pattern")};
    }
  }
  for (const auto& test : kNumericTests) {
    const std::string limit_text = given(test.key);
    if (limit_text.empty()) continue;
    // Compared as numbers, not as text: "10" is greater than "9" although it sorts before it. If
    // either side is not a number the condition fails, whichever comparison was asked for.
    const auto number = read_decimal(value);
    const auto limit = read_decimal(limit_text);
    if (!number || !limit) return {false, path + " was not numeric"};
    if (!test.passes(*number, *limit)) {
      return {false, path + " was not " + std::string(test.label) + " " + limit_text};
    }
  }
  return {true, (path.empty() ? std::string("condition") : path) + " matched"};
}

struct StepOutcome {
  std::string text;
  std::string status;
  std::string detail;
};

// The status comes from comparing texts, so a step that writes the value already there reports
// "no_change". The comparison must precede the move of after.
StepOutcome outcome_of(const std::string& before, std::string after, std::string detail) {
  const std::string status = after != before ? "applied" : "no_change";
  return {std::move(after), status, std::move(detail)};
}

// Keeps the lines that do not begin with name. This is a case-sensitive prefix test, which is why
// delete_segment_name returns capitals. The kept lines are joined with CR, whatever breaks the
// input had.
std::string delete_segments_named(std::string_view text, const std::string& name) {
  std::vector<std::string> kept;
  for (auto& line : message_lines(text)) {
    if (!line.starts_with(name)) kept.push_back(std::move(line));
  }
  return platform::join(kept, '\r');
}

std::string delete_nth_segment(std::string_view text, std::string_view segment, size_t n) {
  std::vector<std::string> kept;
  size_t seen = 0;
  for (auto& line : message_lines(text)) {
    // The counter rises only on lines with the right name, because && skips it for the others.
    // With n 2, the second such line is dropped and later ones stay.
    if (platform::iequals(line_segment(line), segment) && ++seen == n) continue;
    kept.push_back(std::move(line));
  }
  return platform::join(kept, '\r');
}

std::string prepend_segment(std::string_view text, std::string_view value) {
  const size_t first = value.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return std::string(text);
  // Line breaks around the value are cut off, since join adds its own; a value made only of breaks
  // returned above with the text unchanged.
  value = value.substr(first, value.find_last_not_of("\r\n") - first + 1);
  std::vector<std::string> lines = message_lines(text);
  if (lines.empty()) return std::string(value);
  // A value starting with "MSH|" goes to the very top. Any other goes behind the first line, so
  // that an existing header stays first: "ZZZ|1" before MSH, PID gives MSH, ZZZ, PID.
  lines.emplace(value.starts_with("MSH|") ? lines.begin() : lines.begin() + 1, value);
  return platform::join(lines, '\r');
}

// A step's effect on the whole text by its type (the condition already passed).
StepOutcome apply_by_type(const OrderedJson& step, const std::string& type,
                          const std::string& text) {
  const std::string path = member_as_text(step, "path", AsText::any);
  const std::string source_path = member_as_text(step, "sourcePath", AsText::any);
  if (type == "replace") {
    const std::string find = member_as_text(step, "find", AsText::any);
    // An empty search text ends the step here, before replace_all is called with nothing to look
    // for.
    if (find.empty()) return {text, "no_change", "No find text supplied"};
    return outcome_of(
        text, platform::replace_all(text, find, member_as_text(step, "replace", AsText::any)),
        "Replaced " + find);
  }
  if (type == "regexReplace") {
    const std::string find = member_as_text(step, "find", AsText::any);
    if (find.empty()) return {text, "no_change", "No regex supplied"};
    try {
      const platform::Regex regex(find);
      return outcome_of(text, regex.replace_all(text, member_as_text(step, "replace", AsText::any)),
                        "Regex replaced " + find);
    } catch (const platform::RegexError& error) {
      // A pattern error leaves the text as it was and is recorded in the trace, so the following
      // steps still run.
      return {text, "no_change", std::string("Invalid regex: ") + error.what()};
    }
  }
  if (type == "setValue") {
    return outcome_of(text, write_path(text, path, member_as_text(step, "value", AsText::any)),
                      "Set " + path);
  }
  if (type == "templateValue") {
    // The placeholders are filled from the text as it stood before this step; the write to path
    // comes afterwards.
    return outcome_of(
        text,
        write_path(text, path,
                   render_template_value(member_as_text(step, "value", AsText::any), text)),
        "Rendered template into " + path);
  }
  if (type == "copyValue") {
    return outcome_of(text, write_path(text, path, read_path(text, source_path)),
                      "Copied " + source_path + " to " + path);
  }
  if (type == "moveValue") {
    // Read before either write, because the target is written first and the source cleared last.
    const std::string value = read_path(text, source_path);
    return outcome_of(text, write_path(write_path(text, path, value), source_path, ""),
                      "Moved " + source_path + " to " + path);
  }
  if (type == "lookupValue" || type == "formatValue") {
    // Without a sourcePath the step converts path in place, which is also what makes the wildcard
    // branch below reachable.
    const std::string source = source_path.empty() ? path : source_path;
    const bool lookup = type == "lookupValue";
    const auto convert = [&](const std::string& value) {
      return lookup ? looked_up(step, value) : formatted(step, value);
    };
    std::string detail =
        lookup ? "Looked up " + source : "Formatted " + source + " as " + format_of(step);
    // A wildcard that is not converted in place goes through a single read and a single write, so
    // one value serves the whole path.
    if (!(is_wildcard_path(path) && source == path)) {
      return outcome_of(text, write_path(text, path, convert(read_path(text, source))),
                        std::move(detail));
    }
    // Every occurrence is converted in place, each from its own value.
    read_path(text, path);  // the path is checked even when no segment carries it
    std::string out = text;
    const size_t count = segment_occurrences(text, path.substr(0, 3));
    for (size_t n = 1; n <= count; ++n) {
      const std::string target = occurrence_path(path, n);
      // Reads from out and writes to out, so the changes made to earlier occurrences are kept.
      out = write_path(out, target, convert(read_path(out, target)));
    }
    return outcome_of(text, std::move(out), std::move(detail));
  }
  if (type == "clearValue") return outcome_of(text, write_path(text, path, ""), "Cleared " + path);
  if (type == "appendSegment") {
    return outcome_of(text, hl7::append_segment(text, member_as_text(step, "value", AsText::any)),
                      "Appended segment");
  }
  if (type == "prependSegment") {
    return outcome_of(text, prepend_segment(text, member_as_text(step, "value", AsText::any)),
                      "Prepended segment");
  }
  if (type == "deleteSegment") {
    const std::string name = delete_segment_name(step);
    // Needed because every line starts with an empty text: without this return, an empty name
    // would delete the whole message.
    if (name.empty()) return {text, "no_change", "Deleted segment"};
    return outcome_of(text, delete_segments_named(text, name), "Deleted " + name);
  }
  // An unknown type does not stop the run; it leaves the text alone and is named in the trace.
  return {text, "no_change", "Unsupported step type " + type};
}

// From the condition on: skipped with the condition's reason, else applied by type.
StepOutcome ordinary_step(const OrderedJson& step, const std::string& type,
                          const std::string& text) {
  // The condition sees the text as earlier steps left it, not the original input. A missing or
  // null condition passes.
  const ConditionOutcome condition =
      condition_matches(member_or(step, "condition", empty_map()), text);
  if (!condition.passed) return {text, "skipped", condition.reason};
  return apply_by_type(step, type, text);
}

// `_apply_correlated_wildcard_step`: a wildcard step whose condition tests a wildcard path of the
// same segment runs occurrence by occurrence, each occurrence under its own condition. None when
// the step is not of that form or the message has no such segment.
std::optional<StepOutcome> correlated_wildcard_step(const OrderedJson& step,
                                                    const std::string& type,
                                                    const std::string& text) {
  const std::string path = member_as_text(step, "path", AsText::any);
  const OrderedJson& condition = member_or(step, "condition", empty_map());
  if (!is_wildcard_path(path) || is_empty_condition(condition)) return std::nullopt;
  const std::string condition_path = member_as_text(condition, "path", AsText::any);
  const std::string segment = path.substr(0, 3);
  if (!is_wildcard_path(condition_path) || condition_path.substr(0, 3) != segment)
    return std::nullopt;
  // With no such segment there is nothing to loop over, so the caller goes on to ordinary_step,
  // which evaluates the condition on the whole message.
  const size_t count = segment_occurrences(text, segment);
  if (count == 0) return std::nullopt;

  const bool correlated =
      std::find(kCorrelatedTypes.begin(), kCorrelatedTypes.end(), type) != kCorrelatedTypes.end();
  std::string source_path = member_as_text(step, "sourcePath", AsText::any);
  if (source_path.empty()) source_path = path;
  // A wildcard source in the same segment moves along with the target: for n 2, "OBX[*]-3" is read
  // as "OBX[2]-3" to fill "OBX[2]-5". Any other source, such as "PID-5", is used as written for
  // every occurrence.
  const bool source_follows = is_wildcard_path(source_path) && source_path.starts_with(segment);

  std::vector<size_t> order;
  for (size_t n = 1; n <= count; ++n) order.push_back(n);
  // Removing a segment renumbers those after it, so deletions go from the last one back.
  if (type == "deleteSegment") std::reverse(order.begin(), order.end());

  std::string out = text;
  size_t applied = 0;
  size_t skipped = 0;
  for (const size_t n : order) {
    // A copy of the condition in which only the path is pinned to this occurrence; its other tests
    // stay as they are. It is checked against out, so it sees what earlier turns have written.
    OrderedJson occurrence_condition = condition;
    occurrence_condition["path"] = occurrence_path(condition_path, n);
    if (!condition_matches(occurrence_condition, out).passed) {
      ++skipped;
      continue;
    }
    // Not a per-occurrence step: it runs whole, once, as soon as one occurrence qualifies.
    if (!correlated) return ordinary_step(step, type, text);

    const std::string target = occurrence_path(path, n);
    const std::string source = source_follows ? occurrence_path(source_path, n) : source_path;
    if (type == "setValue") {
      out = write_path(out, target, member_as_text(step, "value", AsText::any));
    } else if (type == "templateValue") {
      // The template is pinned to the same occurrence before it is rendered: for n 2,
      // "{{OBX[*]-3}}" becomes "{{OBX[2]-3}}", so each segment is filled from its own fields.
      out = write_path(out, target,
                       render_template_value(
                           occurrence_path(member_as_text(step, "value", AsText::any), n), out));
    } else if (type == "copyValue") {
      out = write_path(out, target, read_path(out, source));
    } else if (type == "moveValue") {
      const std::string value = read_path(out, source);
      out = write_path(write_path(out, target, value), source, "");
    } else if (type == "lookupValue") {
      out = write_path(out, target, looked_up(step, read_path(out, source)));
    } else if (type == "formatValue") {
      out = write_path(out, target, formatted(step, read_path(out, source)));
    } else if (type == "clearValue") {
      out = write_path(out, target, "");
    } else {
      // deleteSegment is the one listed type left for this branch. A type added to
      // kCorrelatedTypes without a branch of its own would land here and delete segments. On the
      // order: with three segments, removing the second first would turn the third into the
      // second, and n 3 would then find nothing.
      out = delete_nth_segment(out, segment, n);
    }
    ++applied;
  }
  // Reads, for example, "Applied to 1 OBX occurrence; skipped 2".
  std::string detail = "Applied to " + std::to_string(applied) + " " + segment + " occurrence" +
                       (applied == 1 ? "" : "s") + "; skipped " + std::to_string(skipped);
  // Compared with the text before the first turn, so the status can be "no_change" although
  // occurrences were counted as applied, if each write repeated the value already there.
  return outcome_of(text, std::move(out), std::move(detail));
}

// The paths are added only when a step is given and was not skipped. Plain replacements pass null
// and never have them, while disabled steps keep them.
OrderedJson trace_entry(const std::string& type, const StepOutcome& outcome, bool changed,
                        const OrderedJson* step) {
  OrderedJson entry = OrderedJson::object();
  entry["type"] = type;
  entry["status"] = outcome.status;
  entry["detail"] = outcome.detail;
  entry["changed"] = changed;
  if (step && outcome.status != "skipped") {
    entry["path"] = member_as_text(*step, "path", AsText::any);
    entry["sourcePath"] = member_as_text(*step, "sourcePath", AsText::any);
  }
  return entry;
}

// `_diff`: one entry per line number up to the longer text, with how many lines changed.
OrderedJson line_diff(std::string_view before, std::string_view after, int64_t* changed_count) {
  const auto a = message_lines(before);
  const auto b = message_lines(after);
  OrderedJson out = OrderedJson::array();
  int64_t changed = 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // The shorter text is filled up with empty lines. Since message_lines drops blank ones, an
    // empty side always means that this text has no such line.
    const std::string left = i < a.size() ? a[i] : "";
    const std::string right = i < b.size() ? b[i] : "";
    changed += left != right;
    out.push_back(
        {{"line", i + 1}, {"before", left}, {"after", right}, {"changed", left != right}});
  }
  if (changed_count) *changed_count = changed;
  return out;
}

// Date masks: the tokens in their order of precedence; every other character stands for itself.
constexpr std::array<std::string_view, 7> kDateTokens = {"YYYY", "YY", "MM", "DD",
                                                         "HH",   "mm", "ss"};

struct DateParts {
  // Parts the mask does not mention keep these defaults, so reading "2024" with "YYYY" gives
  // midnight on 1 January 2024.
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The mask as tokens and literal characters.
std::vector<std::string_view> mask_pieces(std::string_view mask) {
  // The pieces are views into mask, which must outlive them. "YYYY-MM-DD" yields five: YYYY, "-",
  // MM, "-" and DD.
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < mask.size()) {
    size_t width = 1;
    // The first token that fits wins, so "YYYY" must stand before "YY" in the list, or a
    // four-digit year would be split into two short ones. Case matters: "MM" is the month, "mm"
    // the minute.
    for (const auto token : kDateTokens) {
      if (mask.substr(i, token.size()) == token) {
        width = token.size();
        break;
      }
    }
    pieces.push_back(mask.substr(i, width));
    i += width;
  }
  return pieces;
}

bool is_date_token(std::string_view piece) {
  return std::find(kDateTokens.begin(), kDateTokens.end(), piece) != kDateTokens.end();
}

// Hours, minutes and seconds need only an upper limit, because read_date builds them from digits
// and they cannot be negative. By the leap rule 29 February exists in 2000 but not in 1900.
bool is_real_date(const DateParts& p) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (p.year < 1 || p.month < 1 || p.month > 12) return false;
  const bool leap = (p.year % 4 == 0 && p.year % 100 != 0) || p.year % 400 == 0;
  const int days = kDays[p.month - 1] + (p.month == 2 && leap ? 1 : 0);
  return p.day >= 1 && p.day <= days && p.hour <= 23 && p.minute <= 59 && p.second <= 59;
}

std::optional<DateParts> read_date(std::string_view value, std::string_view mask) {
  DateParts parts;
  size_t pos = 0;
  for (const auto piece : mask_pieces(mask)) {
    if (!is_date_token(piece)) {
      // pos grows only after a successful comparison or length check, so it never passes the end
      // of value, where substr would throw.
      if (value.substr(pos, piece.size()) != piece) return std::nullopt;
      pos += piece.size();
      continue;
    }
    const size_t width = piece == "YYYY" ? 4 : 2;
    if (pos + width > value.size()) return std::nullopt;
    int number = 0;
    for (size_t k = 0; k < width; ++k) {
      const char c = value[pos + k];
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    pos += width;
    if (piece == "YYYY") parts.year = number;
    // Two-digit years turn at 69: 68 is read as 2068 and 69 as 1969.
    if (piece == "YY") parts.year = number < 69 ? 2000 + number : 1900 + number;
    if (piece == "MM") parts.month = number;
    if (piece == "DD") parts.day = number;
    if (piece == "HH") parts.hour = number;
    if (piece == "mm") parts.minute = number;
    if (piece == "ss") parts.second = number;
  }
  // The value must be used up completely. With "YYYYMMDD", "202401151030" is refused because 8 of
  // its 12 characters are read, and "20240230" because that day does not exist.
  if (pos != value.size() || !is_real_date(parts)) return std::nullopt;
  return parts;
}

// Fills with zeros on the left, so 7 with width 2 gives "07". A longer number is never cut.
std::string padded(int number, size_t width) {
  std::string text = std::to_string(number);
  return std::string(text.size() < width ? width - text.size() : 0, '0') + text;
}

std::string write_date(const DateParts& parts, std::string_view mask) {
  std::string out;
  for (const auto piece : mask_pieces(mask)) {
    if (piece == "YYYY")
      out += padded(parts.year, 4);
    else if (piece == "YY")
      out += padded(parts.year % 100, 2);
    else if (piece == "MM")
      out += padded(parts.month, 2);
    else if (piece == "DD")
      out += padded(parts.day, 2);
    else if (piece == "HH")
      out += padded(parts.hour, 2);
    else if (piece == "mm")
      out += padded(parts.minute, 2);
    else if (piece == "ss")
      out += padded(parts.second, 2);
    else
      out += piece;
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

OrderedJson message_summary(const hl7::ParsedMessage& parsed) {
  const auto& s = parsed.summary;
  // Keeps the part before "^", so "ADT^A01" is compared as "ADT". Without "^" the whole text
  // stays.
  return {{"messageType", s.message_type.substr(0, s.message_type.find('^'))},
          {"triggerEvent", s.trigger_event},
          {"messageControlId", s.control_id},
          {"sendingApp", s.sending_app},
          {"sendingFacility", s.sending_facility},
          {"receivingApp", s.receiving_app},
          {"receivingFacility", s.receiving_facility}};
}

OrderedJson validation_counts(const hl7::ParsedMessage& parsed) {
  int64_t errors = 0;
  int64_t warnings = 0;
  // A message parsed without a validation list counts as zero errors and zero warnings. Issues of
  // another severity appear in neither number.
  if (parsed.validation) {
    for (const auto& issue : *parsed.validation) {
      errors += issue.severity == "error";
      warnings += issue.severity == "warning";
    }
  }
  return {{"errors", errors}, {"warnings", warnings}};
}

}  // namespace

// Scans from left to right and copies everything outside the placeholders as it is. value_of gets
// the trimmed inner text and may throw, which ends the rendering.
std::string replace_placeholders(std::string_view template_text,
                                 const std::function<std::string(const std::string&)>& value_of) {
  std::string out;
  size_t pos = 0;
  while (pos < template_text.size()) {
    const size_t open = template_text.find("{{", pos);
    if (open == std::string_view::npos) break;
    const size_t close = template_text.find('}', open + 2);
    // Not a placeholder if no "}" follows, if nothing stands between the braces, or if the first
    // "}" is not directly followed by another. The "{{" is then copied as plain text and the
    // search goes on behind it, so "{{a}b}}" comes out unchanged.
    if (close == std::string_view::npos || close == open + 2 || close + 1 >= template_text.size() ||
        template_text[close + 1] != '}') {
      out.append(template_text.substr(pos, open + 2 - pos));
      pos = open + 2;
      continue;
    }
    out.append(template_text.substr(pos, open - pos));
    // The inserted value is not scanned again, so braces inside message data stay plain text.
    out += value_of(trim(template_text.substr(open + 2, close - open - 2)));
    pos = close + 2;
  }
  if (pos < template_text.size()) out.append(template_text.substr(pos));
  return out;
}

// Without a segment member, the first three characters of path are used: "pv1-3" gives "PV1". The
// result is empty when both are missing, and callers must handle that.
std::string delete_segment_name(const OrderedJson& step) {
  std::string name = member_as_text(step, "segment", AsText::any);
  if (name.empty()) name = member_as_text(step, "path", AsText::any).substr(0, 3);
  return platform::to_upper(name);
}

// Accepts a complete decimal number with optional blanks around it, such as " 1e3 " for 1000;
// anything else gives no value.
std::optional<double> read_decimal(std::string_view text) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  // Keeps out the other forms strtod accepts, such as "0x1F", "inf" and "nan".
  const bool decimal_only = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
           c == 'e' || c == 'E';
  });
  if (!decimal_only) return std::nullopt;
  char* end = nullptr;
  const double number = std::strtod(trimmed.c_str(), &end);
  // strtod stops at the first character it cannot use. "1-2" passes the character test but is read
  // only as 1, so the leftover makes it invalid.
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  return number;
}

// An unknown format returns the value unchanged rather than failing. The two masks matter only for
// "date".
std::string format_value(std::string_view value, std::string_view format,
                         std::string_view input_format, std::string_view output_format) {
  std::string op = trim(format);
  if (op.empty()) op = "trim";
  if (op == "trim") return trim(value);
  if (op == "upper") return platform::to_upper(value);
  if (op == "lower") return platform::to_lower(value);
  if (op == "title") {
    std::string out(value);
    // A letter is capitalised when the character before it is not a letter, otherwise lowered:
    // "o'neil SMITH" becomes "O'Neil Smith". Bytes outside ASCII are left alone and count as
    // non-letters.
    bool after_letter = false;
    for (char& c : out) {
      const bool letter = is_ascii_letter(c);
      if (letter) {
        const auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(after_letter ? std::tolower(u) : std::toupper(u));
      }
      after_letter = letter;
    }
    return out;
  }
  if (op == "digitsOnly") {
    std::string out;
    std::copy_if(value.begin(), value.end(), std::back_inserter(out),
                 [](char c) { return c >= '0' && c <= '9'; });
    return out;
  }
  if (op == "date") {
    const auto parts = read_date(value, input_format);
    // "20240115" read as YYYYMMDD and written as YYYY-MM-DD gives "2024-01-15". A value that does
    // not fit the mask or is no real date is returned as it came.
    return parts ? write_date(*parts, output_format) : std::string(value);
  }
  return std::string(value);
}

// Throws SimulationInputError for a blank message. Path errors raised by a step are not caught
// here either, so one bad path ends the simulation without a trace.
OrderedJson simulate_route(const OrderedJson& payload, const std::optional<OrderedJson>& route_arg,
                           const hl7::ProfileSource* profiles) {
  std::string raw = member_as_text(payload, "raw", AsText::any);
  if (raw.empty()) raw = member_as_text(payload, "message", AsText::any);
  if (platform::trim_view(raw).empty()) {
    throw SimulationInputError("A raw HL7 message is required for simulation.");
  }
  // A route given as argument takes precedence over the one in the payload, even if it is an empty
  // object.
  const OrderedJson& route =
      route_arg && route_arg->is_object() ? *route_arg : member_or(payload, "route", empty_map());
  // A pointer, because the choice is made in stages: the route's transform, then the payload's,
  // then an empty one. The first that is an object is used.
  const OrderedJson* transform = &member_or(route, "transform", null_value());
  if (!transform->is_object()) transform = &member_or(payload, "transform", empty_map());
  if (!transform->is_object()) transform = &empty_map();

  // Taken from the input before any change, so the match below and the reported summary describe
  // the message as received.
  const OrderedJson summary = message_summary(hl7::parse_and_validate(raw, std::nullopt, profiles));

  const OrderedJson& match = member_or(route, "match", empty_map());
  OrderedJson match_results = OrderedJson::array();
  // Stays true when the route names no expected field. A failed match is only reported; the
  // transform runs all the same.
  bool matched = true;
  for (const auto key : kMatchKeys) {
    const std::string expected = trim(member_as_text(match, key, AsText::any));
    if (expected.empty()) continue;
    // summary is const, and reading a missing key from it would be undefined. Each name in
    // kMatchKeys must therefore also be a key in message_summary.
    const std::string actual = trim(summary[std::string(key)].get<std::string>());
    matched = matched && expected == actual;
    match_results.push_back({{"field", key},
                             {"expected", expected},
                             {"actual", actual},
                             {"matched", expected == actual}});
  }

  std::string text = raw;
  OrderedJson steps = OrderedJson::array();
  // All replacements run before the first step, each on the result of the one before. A list that
  // is not an array counts as empty.
  const OrderedJson& replacements = member_or(*transform, "replacements", empty_list());
  for (const auto& rule : replacements.is_array() ? replacements : empty_list()) {
    const std::string find = member_as_text(rule, "find", AsText::any);
    const std::string before = text;
    if (!find.empty()) {
      text = platform::replace_all(text, find, member_as_text(rule, "replace", AsText::any));
    }
    const StepOutcome outcome =
        outcome_of(before, text, "Text replacement " + (find.empty() ? "empty" : find));
    steps.push_back(trace_entry("replace", outcome, text != before, nullptr));
  }
  const OrderedJson& step_list = member_or(*transform, "steps", empty_list());
  for (const auto& step : step_list.is_array() ? step_list : empty_list()) {
    const std::string type = member_as_text(step, "type", AsText::any);
    StepOutcome outcome;
    // Checked first, so that a disabled step has neither its condition nor its paths evaluated and
    // cannot raise a path error.
    if (platform::json_truth(member_or(step, "disabled", null_value()))) {
      outcome = {text, "disabled", "Step disabled"};
    } else if (auto correlated = correlated_wildcard_step(step, type, text)) {
      outcome = std::move(*correlated);
    } else {
      outcome = ordinary_step(step, type, text);
    }
    // The trace must be written before text takes over the new value, because "changed" compares
    // the two.
    steps.push_back(trace_entry(type, outcome, outcome.text != text, &step));
    text = std::move(outcome.text);
  }

  int64_t changed_segments = 0;
  OrderedJson diff = line_diff(raw, text, &changed_segments);
  const std::string name = member_as_text(route, "name", AsText::any);

  OrderedJson answer = OrderedJson::object();
  answer["id"] = platform::random_uuid();
  answer["simulatedAt"] = platform::utc_now_iso();
  answer["route"] = {{"id", member_as_text(route, "id", AsText::any)},
                     {"name", name.empty() ? "Unsaved route" : name},
                     {"matched", matched},
                     {"matchResults", std::move(match_results)}};
  answer["summary"] = summary;
  answer["input"] = raw;
  answer["output"] = text;
  // Compares the exact characters, while changedSegments compares lines. A step that only turns LF
  // breaks into CR gives true here with a count of 0.
  answer["changed"] = text != raw;
  answer["changedSegments"] = changed_segments;
  answer["diff"] = std::move(diff);
  answer["steps"] = std::move(steps);
  // Counts the issues of the transformed text; those of the input are not reported.
  answer["validation"] = validation_counts(hl7::parse_and_validate(text, std::nullopt, profiles));
  return answer;
}

// Runs every case against the same route. A case that throws counts as failed and keeps its error
// text, and the order of the results follows that of the cases.
OrderedJson run_transform_tests(const OrderedJson& payload) {
  const OrderedJson& route = member_or(payload, "route", empty_map());
  const OrderedJson& cases = member_or(payload, "cases", empty_list());
  OrderedJson results = OrderedJson::array();
  int64_t passed = 0;
  for (const auto& test_case : cases.is_array() ? cases : empty_list()) {
    const std::string name = member_as_text(test_case, "name", AsText::any);
    OrderedJson result = OrderedJson::object();
    result["id"] = member_as_text(test_case, "id", AsText::any);
    result["name"] = name.empty() ? "Untitled case" : name;
    try {
      // The payload handed on holds only "raw", so the transform can come only from the route, not
      // from the payload of this call.
      OrderedJson simulation =
          simulate_route(OrderedJson{{"raw", member_as_text(test_case, "input", AsText::any)}},
                         route.is_object() ? route : empty_map());
      const std::string expected = member_as_text(test_case, "expectedOutput", AsText::any);
      const std::string output = simulation["output"].get<std::string>();
      // The whole text must be equal, including line breaks, so a case can fail although its diff
      // shows no changed line.
      const bool ok = output == expected;
      passed += ok;
      result["passed"] = ok;
      result["changedSegments"] = simulation["changedSegments"];
      result["validation"] = simulation["validation"];
      result["diff"] = line_diff(expected, output, nullptr);
      result["routeMatched"] = simulation["route"]["matched"];
      result["routeMatchResults"] = std::move(simulation["route"]["matchResults"]);
      result["stepTrace"] = std::move(simulation["steps"]);
      result["error"] = "";
    } catch (const std::exception& error) {
      // The case failed to run; the others still run.
      result["passed"] = false;
      result["changedSegments"] = 0;
      result["validation"] = {{"errors", 0}, {"warnings", 0}};
      result["diff"] = OrderedJson::array();
      result["routeMatched"] = false;
      result["routeMatchResults"] = OrderedJson::array();
      result["stepTrace"] = OrderedJson::array();
      result["error"] = error.what();
    }
    results.push_back(std::move(result));
  }
  const auto total = static_cast<int64_t>(results.size());
  OrderedJson answer = OrderedJson::object();
  answer["ranAt"] = platform::utc_now_iso();
  answer["total"] = total;
  answer["passed"] = passed;
  // Includes the cases that threw as well as those with a different output.
  answer["failed"] = total - passed;
  answer["results"] = std::move(results);
  return answer;
}

}  // namespace tavrin::gateway
