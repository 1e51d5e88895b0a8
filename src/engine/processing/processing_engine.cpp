// Execution of processing definitions with evidence. Every read and write of message text goes
// through the codec, so the engine sees a message exactly as the rest of the system does; each
// call works on its own copy of the text, which keeps the engine free of shared state.
#include "engine/processing/processing_engine.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "engine/processing/processing_support.h"
#include "hl7/codec/parser.h"
#include "platform/clock.h"
#include "platform/json_values.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace tavrin::engine {

using platform::OrderedJson;
using namespace processing_detail;
using platform::AsText;
using platform::json_as_text;
using platform::member_as_text;

namespace {

// A field's text less its empty trailing components, which HL7 gives no meaning.
std::string_view without_empty_tail(std::string_view value, char component) {
  while (!value.empty() && value.back() == component) value.remove_suffix(1);
  // "ADT^A01^^" with '^' gives "ADT^A01", and a value made only of separators gives the empty
  // text. The result is a view into the caller's text and must not outlive it.
  return value;
}

// An exact, case-sensitive search; callers pass names that have been through kind_of first.
template <size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// The actions of a run in which no rule acted. A null priority means that no action set one, which
// differs from the 100 that priority_of gives for a missing number.
OrderedJson default_actions() {
  OrderedJson actions = OrderedJson::object();
  actions["queuedForReview"] = false;
  actions["rejected"] = false;
  actions["selectedDestination"] = "";
  actions["priority"] = nullptr;
  actions["severity"] = "";
  actions["notes"] = OrderedJson::array();
  return actions;
}

// The value at a path, or the empty text when the path cannot be read: evidence never fails.
std::string readable_value(const std::string& message, const std::string& path) {
  try {
    return hl7::get_path_value(message, path);
  } catch (const std::exception&) {
    return "";
  }
}

// The name must be followed by the field separator or the end of the line, so "OBX" matches
// "OBX|1" and a bare "OBX" but not "OBXX|1".
bool line_is_segment(std::string_view line, std::string_view segment, char separator) {
  return line.size() >= segment.size() && line.substr(0, segment.size()) == segment &&
         (line.size() == segment.size() || line[segment.size()] == separator);
}

// The first `bound` bytes of `value`, not ending inside a UTF-8 character.
std::string cut_text(const std::string& value, size_t bound) {
  if (value.size() <= bound) return value;
  size_t end = bound;
  // A byte of the form 10xxxxxx continues a character, so the cut moves back until it stands
  // before a first byte. "abcé" is five bytes; with a bound of 4 the cut would split the é, so it
  // moves to 3 and gives "abc". A UTF-8 character has at most three such bytes, which is why three
  // steps back are enough.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80;
       ++back) {
    --end;
  }
  return value.substr(0, end);
}

// `value` under `name` as the evidence keeps it: whole when it is short, else cut, with its
// length under `<name>Length`. Evidence is copied into answers and stored with runs, so a value
// of megabytes would cost that much for every step that touches it.
void put_value(OrderedJson& evidence, const std::string& name, const std::string& value,
               size_t bound) {
  evidence[name] = cut_text(value, bound);
  // The length is in bytes of the whole value: with a bound of 10, a 25-byte `actual` is stored as
  // at most 10 bytes beside an `actualLength` of 25.
  if (value.size() > bound) evidence[name + "Length"] = value.size();
}

// The same for a list of values, with the lengths of all of them under `<name>Lengths` when
// any is cut.
void put_values(OrderedJson& evidence, const std::string& name,
                const std::vector<std::string>& values, size_t bound) {
  OrderedJson list = OrderedJson::array();
  bool cut = false;
  for (const auto& value : values) {
    list.push_back(cut_text(value, bound));
    cut = cut || value.size() > bound;
  }
  evidence[name] = std::move(list);
  if (!cut) return;
  OrderedJson lengths = OrderedJson::array();
  // Lengths are listed for uncut values too, so that an entry here and the value at the same
  // position belong together.
  for (const auto& value : values) lengths.push_back(value.size());
  evidence[name + "Lengths"] = std::move(lengths);
}

// Bytes of text in a piece of evidence: its keys and strings, and a few for every other value.
size_t text_bytes(const OrderedJson& value) {
  // Takes the string by reference, because measuring a large value should not copy it.
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  // Containers, numbers, booleans and nulls each start at 8, so {"id":"s1"} counts 8 + 2 + 2 = 12.
  // It is an estimate of size, not the length of the serialized JSON.
  size_t total = 8;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      total += it.key().size() + text_bytes(*it);
  } else if (value.is_array()) {
    for (const auto& item : value) total += text_bytes(item);
  }
  return total;
}

// The text the evidence of one run holds so far, against the engine's bound.
class EvidenceBudget {
 public:
  explicit EvidenceBudget(size_t limit) : limit_(limit) {}
  // Adds up over the whole run and throws once the total passes the limit; reaching it exactly is
  // allowed. Callers must call this outside the try blocks that turn step and condition errors
  // into evidence, since otherwise the run would go on past its bound.
  void add(const OrderedJson& evidence) {
    used_ += text_bytes(evidence);
    if (used_ > limit_) {
      throw EvidenceTooLarge("The evidence of this run would be larger than " +
                             platform::byte_count_text(limit_) +
                             "; run fewer steps or rules, or a smaller message.");
    }
  }

 private:
  size_t limit_;
  size_t used_ = 0;
};

// Returned rather than thrown, so that each caller's own `throw` shows where the flow ends.
ProcessingError message_too_long(size_t limit) {
  return ProcessingError("This step would make the message longer than " +
                         platform::byte_count_text(limit) + ".");
}

// The value of the same field, component and subcomponent in every occurrence of the segment.
std::vector<std::string> occurrence_values(const std::string& message,
                                           const hl7::FieldPathRef& ref) {
  // Counts the matching segments first, then reads each through a path with its own index: for
  // OBX[*]-5.1 in a message with three OBX lines, the paths are OBX[1]-5.1, OBX[2]-5.1 and
  // OBX[3]-5.1. `ref.field` must be set. An occurrence that cannot be read gives an empty text, so
  // the positions still match the occurrences.
  std::vector<std::string> values;
  char separator = hl7::detect_delimiters(message).field;
  int64_t count = 0;
  for (const auto& line : platform::split(message, '\r')) {
    if (line_is_segment(line, ref.segment, separator)) ++count;
  }
  for (int64_t k = 1; k <= count; ++k) {
    std::string path = ref.segment + "[" + std::to_string(k) + "]-" + std::to_string(*ref.field);
    if (ref.component) path += "." + std::to_string(*ref.component);
    if (ref.subcomponent) path += "." + std::to_string(*ref.subcomponent);
    values.push_back(readable_value(message, path));
  }
  return values;
}

// Accepts either a key of DATETIME_FORMATS or a pattern written out. A blank value takes the
// fallback, which is looked up as a key in the same way; a name that is not in the table is
// returned unchanged and used as the pattern.
std::string resolve_format(const OrderedJson& value, std::string_view fallback) {
  std::string name = is_blank(value) ? std::string(fallback) : json_as_text(value, AsText::any);
  for (const auto& [key, pattern] : ProcessingEngine::DATETIME_FORMATS) {
    if (name == key) return std::string(pattern);
  }
  return name;
}

std::string format_time(const std::tm& time, const std::string& pattern) {
  // An empty pattern rightly gives no text, so it must return before the check below, which takes
  // an empty result for a failure.
  if (pattern.empty()) return "";
  std::string text = platform::format_utc(time, pattern);
  if (text.empty()) throw ProcessingError("Date format produced no text: " + pattern);
  return text;
}

std::string reformat_datetime(const std::string& value, const std::string& source,
                              const std::string& target) {
  // The present time serves only to measure how many bytes the source pattern writes.
  // "%Y%m%d%H%M%S" writes 14, so "20240115093000.123+0100" is cut to "20240115093000" before it is
  // parsed.
  const std::tm now_tm = platform::utc_parts(platform::Clock::now());
  // Only as much of the value as the source pattern writes is read, so fractions of seconds and
  // time-zone offsets after it are ignored.
  std::string cut = value.substr(0, format_time(now_tm, source).size());
  std::tm parsed{};
  // A pattern without a day leaves this field untouched, and a day of 0 would mean the last day of
  // the month before. Starting from 1 January 1970 makes "202403" read with "%Y%m" the first of
  // March 2024.
  parsed.tm_mday = 1;
  parsed.tm_year = 70;
  const char* end = strptime(cut.c_str(), source.c_str(), &parsed);
  auto mismatch = [&] {
    return ProcessingError("The value '" + cut + "' does not match the date format '" + source +
                           "'.");
  };
  // strptime gives null when the text does not fit and otherwise points at the first byte it did
  // not read, so leftover text is refused as well.
  if (end == nullptr || *end != '\0') throw mismatch();
  // A day the calendar does not have (the 30th of February) is refused rather than rolled over.
  const std::tm back = platform::utc_parts(platform::from_utc_parts(parsed));
  // The conversion to a time and back normalizes the date: 20240230 comes back as 1 March 2024,
  // whose day and month differ from those parsed.
  if (back.tm_mday != parsed.tm_mday || back.tm_mon != parsed.tm_mon) throw mismatch();
  return format_time(back, target);
}

// Drops one occurrence of a segment, or every occurrence when the path's index is 0, and joins the
// remaining lines again. If nothing matches, no line is dropped and no error is raised.
std::string remove_segment(const std::string& message, const OrderedJson& step) {
  auto ref = hl7::parse_field_path(json_as_text(first_of(step, {"path", "segment"}), AsText::any));
  if (ref.field) {
    throw ProcessingError("Remove segment expects a segment path such as OBX, OBX[2], or OBX[*].");
  }
  char separator = hl7::detect_delimiters(message).field;
  std::vector<std::string> kept;
  int64_t occurrence = 0;
  for (auto& line : platform::split(message, '\r')) {
    if (line_is_segment(line, ref.segment, separator)) {
      // Counts matching lines only, from 1, so OBX[2] removes the second OBX wherever it stands
      // among other segments.
      ++occurrence;
      if (ref.index == 0 || occurrence == ref.index) continue;
    }
    kept.push_back(std::move(line));
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "\r" : "") + kept[i];
  return out;
}

std::string remove_empty_segments(const std::string& message) {
  char separator = hl7::detect_delimiters(message).field;
  std::string out;
  bool first = true;
  for (const auto& line : platform::split(message, '\r')) {
    // The header is kept without a look at its fields.
    bool keep = line.starts_with("MSH");
    if (!keep) {
      auto parts = platform::split(line, separator);
      // Skips the segment name and looks for a field with more than white space, so "PID|||" goes
      // and "NTE|^" stays, since a lone separator counts as content. An empty line has no part
      // after the first and goes too. Splitting must give at least one part for the `+ 1` to be
      // valid.
      keep = std::any_of(parts.begin() + 1, parts.end(), [](const std::string& part) {
        return !platform::trim_view(part).empty();
      });
    }
    if (!keep) continue;
    out += (first ? "" : "\r") + line;
    first = false;
  }
  return out;
}

// The new text of the message after one step; throws for a faulty path, pattern or date, and
// before building it for a message that would grow past `limits.message_bytes`.
std::string run_operation(const std::string& operation, const std::string& message,
                          const OrderedJson& step, OrderedJson& evidence,
                          const ProcessingLimits& limits) {
  std::string path = member_as_text(step, "path", AsText::any);
  if (operation == "set_field") {
    return hl7::set_hl7_path(message, path, member_as_text(step, "value", AsText::any));
  }
  if (operation == "clear_field") return hl7::set_hl7_path(message, path, "");
  if (operation == "copy_field") {
    std::string source =
        json_as_text(first_of(step, {"fromPath", "sourcePath", "source"}), AsText::any);
    std::string target = json_as_text(first_of(step, {"toPath", "path"}), AsText::any);
    // Both paths are recorded before the read, so that the evidence of a failed copy still shows
    // what was asked for.
    evidence["sourcePath"] = source;
    evidence["targetPath"] = target;
    std::string value = hl7::get_path_value(message, source);
    put_value(evidence, "sourceValue", value, limits.evidence_value_bytes);
    return hl7::set_hl7_path(message, target, value);
  }
  if (operation == "replace_field_text") {
    std::string current = hl7::get_path_value(message, path);
    std::string find = member_as_text(step, "find", AsText::any);
    std::string replacement = member_as_text(step, "replace", AsText::any);
    std::string updated = current;
    // The rest of the message stays, so the value may grow only by what is left.
    const size_t room =
        limits.message_bytes - std::min(limits.message_bytes, message.size() - current.size());
    // The room is the limit less the rest of the message: with a limit of 1000 bytes, a message of
    // 900 and a value of 100, the rest is 800 and the new value may have 200 bytes. The `min`
    // keeps the unsigned subtraction from wrapping round when the rest is already over the limit.
    if (platform::json_flag(value_at(step, "regex"))) {
      try {
        // The room is handed to the replacement itself, and a result over it comes back as
        // RegexResultTooLong, reported like the other length errors rather than as a faulty
        // pattern.
        updated = platform::Regex(find).replace_all(current, replacement, room);
      } catch (const platform::RegexResultTooLong&) {
        throw message_too_long(limits.message_bytes);
      } catch (const platform::RegexError& error) {
        throw ProcessingError(std::string("Invalid replacement regex: ") + error.what());
      }
    } else if (!find.empty()) {
      // A replacement that is no longer than the text it replaces cannot make the value grow, so
      // the matches need counting only in the other case.
      if (replacement.size() > find.size()) {
        size_t count = 0;
        for (size_t at = current.find(find); at != std::string::npos;
             at = current.find(find, at + find.size())) {
          ++count;
        }
        // Dividing the free bytes by the count avoids a product that could overflow. With 100
        // bytes free and 3 more bytes per match, 33 matches pass (100 / 33 = 3) and 40 are refused
        // (100 / 40 = 2), in line with a growth of 99 and 120 bytes. The test for zero guards the
        // division.
        if (count != 0 &&
            (replacement.size() - find.size()) > (room - std::min(room, current.size())) / count) {
          throw message_too_long(limits.message_bytes);
        }
      }
      updated = platform::replace_all(current, find, replacement);
    }
    return hl7::set_hl7_path(message, path, updated);
  }
  if (operation == "map_field_value") {
    std::string current = hl7::get_path_value(message, path);
    OrderedJson map = first_of(step, {"map", "values"});
    std::string updated = current;
    // An entry for the exact current value wins, then `default`, and without either the value
    // stays as it is. The empty text can be a key like any other.
    if (map.is_object() && map.contains(current)) {
      updated = json_as_text(map[current], AsText::any);
    } else if (step.contains("default")) {
      updated = json_as_text(step["default"], AsText::any);
    }
    return hl7::set_hl7_path(message, path, updated);
  }
  if (operation == "append_field_text" || operation == "prepend_field_text") {
    OrderedJson text = value_at(step, "text");
    // `value` is read only when `text` is null; an empty `text` is used as it is and adds nothing.
    std::string addition =
        json_as_text(text.is_null() ? value_at(step, "value") : text, AsText::any);
    // Checked before the two texts are joined. The message grows by the length of the addition, so
    // that is compared with what is left under the limit.
    if (addition.size() > limits.message_bytes - std::min(limits.message_bytes, message.size())) {
      throw message_too_long(limits.message_bytes);
    }
    std::string current = hl7::get_path_value(message, path);
    return hl7::set_hl7_path(
        message, path, operation == "append_field_text" ? current + addition : addition + current);
  }
  if (operation == "format_datetime_field") {
    std::string current = hl7::get_path_value(message, path);
    // An empty date is left alone instead of failing to parse, so the step counts as applied with
    // nothing changed.
    if (current.empty()) return message;
    std::string source = resolve_format(first_of(step, {"fromFormat", "sourceFormat"}), "hl7_ts");
    std::string target =
        resolve_format(first_of(step, {"toFormat", "targetFormat"}), "iso_datetime");
    return hl7::set_hl7_path(message, path, reformat_datetime(current, source, target));
  }
  if (operation == "add_segment") {
    return hl7::append_segment(
        message, json_as_text(first_of(step, {"segmentText", "segment", "value"}), AsText::any));
  }
  if (operation == "remove_segment") return remove_segment(message, step);
  // Names outside SUPPORTED_TRANSFORMATIONS are stopped in run_step. An operation added to that
  // table needs a branch above, or it would end up here and strip empty segments.
  return remove_empty_segments(message);  // the one operation left
}

struct StepOutcome {
  std::string message;
  OrderedJson evidence;
};

// Runs one step and describes it. A failure inside the operation does not leave this function: it
// becomes an "error" status, and the outcome carries the message as it came in.
StepOutcome run_step(const std::string& message, const OrderedJson& step, size_t position,
                     const ProcessingLimits& limits) {
  std::string operation = kind_of(first_of(step, {"operation", "type"}));
  OrderedJson evidence = OrderedJson::object();
  std::string id = member_as_text(step, "id", AsText::any);
  // Positions count from 1, so a third step without an id is called "step-3".
  evidence["id"] = id.empty() ? "step-" + std::to_string(position) : id;
  evidence["operation"] = operation;
  evidence["path"] = member_as_text(step, "path", AsText::any);
  // Starts as the unchanged message, which is what an unsupported operation returns.
  std::string after = message;
  if (!in_table(ProcessingEngine::SUPPORTED_TRANSFORMATIONS, operation)) {
    evidence["status"] = "warning";
    evidence["warning"] = "Unsupported transformation operation: " + operation;
  } else {
    try {
      after = run_operation(operation, message, step, evidence, limits);
      // Catches growth in the operations that make no check of their own beforehand, such as
      // set_field, copy_field and add_segment.
      if (after.size() > limits.message_bytes) throw message_too_long(limits.message_bytes);
      evidence["status"] = "applied";
    } catch (const std::exception& error) {
      // Needed because `after` may already hold the new, overlong text when the length check above
      // throws.
      after = message;
      evidence["status"] = "error";
      evidence["error"] = error.what();
    }
  }
  // A copy changes its target, so the values before and after are read there and not at the
  // source.
  std::string field_path = operation == "copy_field"
                               ? json_as_text(first_of(step, {"toPath", "path"}), AsText::any)
                               : member_as_text(step, "path", AsText::any);
  // A path with a hyphen names a field. A segment path such as OBX[2] has no single value to show,
  // so these entries are left out for it.
  if (field_path.find('-') != std::string::npos) {
    const size_t bound = limits.evidence_value_bytes;
    put_value(evidence, "beforeValue", readable_value(message, field_path), bound);
    put_value(evidence, "afterValue", readable_value(after, field_path), bound);
    try {
      auto ref = hl7::parse_field_path(field_path);
      // Index 0 stands for every occurrence, so the values of all of them are listed beside the
      // single value above.
      if (ref.index == 0 && ref.field) {
        put_values(evidence, "beforeValues", occurrence_values(message, ref), bound);
        put_values(evidence, "afterValues", occurrence_values(after, ref), bound);
      }
    } catch (const hl7::HL7PathError&) {
    }
  }
  // Compares the texts and not the status: setting a field to the value it already has is
  // "applied" but not changed.
  evidence["changed"] = after != message;
  return {std::move(after), std::move(evidence)};
}

// Runs steps over the message, adding their evidence, warnings and errors to `result`; gives the
// new message.
std::string run_steps(std::string message, const OrderedJson& steps, OrderedJson& result,
                      const ProcessingLimits& limits, EvidenceBudget& budget) {
  size_t position = 0;
  for (const auto& step : steps) {
    // Skipped entries are counted too, so the number in a warning or error is the entry's place in
    // the list. It starts again at 1 with each call.
    ++position;
    if (!step.is_object()) {
      result["warnings"].push_back(
          OrderedJson{{"step", position}, {"message", "Skipped non-object transformation step."}});
      continue;
    }
    StepOutcome outcome = run_step(message, step, position, limits);
    // Charged before the evidence is stored and outside any try block, so going over the bound
    // ends the run instead of becoming one more step error.
    budget.add(outcome.evidence);
    // The next step works on this result. After a failed step it is the text from before that
    // step, so later steps still run.
    message = std::move(outcome.message);
    const std::string status = outcome.evidence["status"].get<std::string>();
    if (status == "error") {
      std::string text = outcome.evidence.value("error", "");
      result["errors"].push_back(OrderedJson{
          {"step", position}, {"message", text.empty() ? "Transformation failed." : text}});
    } else if (status == "warning") {
      std::string text = outcome.evidence.value("warning", "");
      result["warnings"].push_back(OrderedJson{
          {"step", position}, {"message", text.empty() ? "Transformation warning." : text}});
    }
    // Stored last because the move empties the evidence, which the status and message texts above
    // are read from.
    result["appliedTransformations"].push_back(std::move(outcome.evidence));
  }
  return message;
}

// A missing priority counts as 100. Anything else that is not a whole number throws, and process
// does not catch that: one faulty priority, of a rule or of a set_priority action, ends the whole
// run.
long long priority_of(const OrderedJson& value) {
  if (value.is_null()) return 100;
  auto number = whole_number(value);
  if (!number)
    throw ProcessingError("Priority is not a whole number: " + json_as_text(value, AsText::any));
  return *number;
}

// Only `actual` is cut to the bound, since it comes from the message and may be large; the
// expected text comes from the definition and is kept whole.
OrderedJson field_evidence(std::string type, bool matched, std::string reason, std::string path,
                           const std::string& actual, std::string expected, size_t bound) {
  OrderedJson evidence{{"type", std::move(type)},
                       {"matched", matched},
                       {"reason", std::move(reason)},
                       {"path", std::move(path)}};
  put_value(evidence, "actual", actual, bound);
  evidence["expected"] = std::move(expected);
  return evidence;
}

}  // namespace

hl7::FieldPathRef ProcessingEngine::parse_path(std::string_view path) const {
  return hl7::parse_field_path(path);
}

// Evaluates a condition tree by calling itself for the children. The forms are tried in a fixed
// order: `all`/and, `any`/or, `not`, then the plain types. An error in any child leaves the whole
// evaluation as an exception, which process records against the rule.
ConditionEvidence ProcessingEngine::evaluate_condition_evidence(
    std::string_view message, const OrderedJson& condition) const {
  const std::string text = hl7::normalize_hl7_text(message);
  // A missing condition is not an object, so a rule without one matches every message.
  if (!condition.is_object()) {
    return OrderedJson{{"type", "always"}, {"matched", true}, {"reason", "Always matches."}};
  }
  const std::string type = kind_of(value_at(condition, "type"));
  // Checked before the nested keys are used, so an unknown type throws even if the condition also
  // has a valid `all` or `any`.
  if (!in_table(SUPPORTED_CONDITIONS, type)) {
    throw ProcessingError("Unsupported rule condition: " + type);
  }
  const bool has_all = !value_at(condition, "all").is_null();
  const bool has_any = !value_at(condition, "any").is_null();
  const bool has_not = !value_at(condition, "not").is_null();
  if (has_all || type == "and" || has_any || type == "or") {
    // If a condition has both `all` and `any`, `all` decides and `any` is not looked at.
    const bool is_all = has_all || type == "and";
    OrderedJson children = first_of(condition, {is_all ? "all" : "any", "conditions"});
    // Something other than a list counts as an empty one. With no children an "and" matches and an
    // "or" does not, as follows from the two starting values below.
    if (!children.is_array()) children = OrderedJson::array();
    OrderedJson evidence = OrderedJson::array();
    bool all_matched = true;
    bool any_matched = false;
    for (const auto& child : children) {  // every child is evaluated, for the evidence
      OrderedJson child_evidence = evaluate_condition_evidence(text, child);
      bool matched = child_evidence["matched"].get<bool>();
      all_matched = all_matched && matched;
      any_matched = any_matched || matched;
      evidence.push_back(std::move(child_evidence));
    }
    const bool matched = is_all ? all_matched : any_matched;
    std::string reason =
        is_all ? (matched ? "All conditions matched." : "One or more conditions did not match.")
               : (matched ? "At least one condition matched." : "No conditions matched.");
    // The type is written as "and" or "or" whichever spelling the condition used, so readers of
    // the evidence meet a single form.
    return OrderedJson{{"type", is_all ? "and" : "or"},
                       {"matched", matched},
                       {"reason", reason},
                       {"children", std::move(evidence)}};
  }
  if (has_not || type == "not") {
    // The `not` key comes first; without it the first entry of `conditions` is negated and further
    // entries are ignored.
    OrderedJson child = value_at(condition, "not");
    if (child.is_null()) {
      const OrderedJson& list = list_at(condition, "conditions");
      child = list.empty() ? OrderedJson::object() : list.front();
    }
    OrderedJson child_evidence = evaluate_condition_evidence(text, child);
    const bool matched = !child_evidence["matched"].get<bool>();
    return OrderedJson{
        {"type", "not"},
        {"matched", matched},
        {"reason", matched ? "Nested condition did not match." : "Nested condition matched."},
        {"children", OrderedJson::array({std::move(child_evidence)})}};
  }
  if (type.empty() || type == "always") {
    return OrderedJson{{"type", "always"}, {"matched", true}, {"reason", "Always matches."}};
  }
  if (type == "message_type_equals") {
    // Beyond the trimmed tail the comparison is exact: "ADT^A01^" in the message equals an
    // expected "ADT^A01", but "ADT^A01^ADT_A01" does not.
    std::string expected = json_as_text(first_of(condition, {"value", "messageType"}), AsText::any);
    std::string actual = hl7::get_path_value(text, "MSH-9");
    // Empty trailing components say nothing, as the parser reads the type: "ACK^" is "ACK".
    bool matched = without_empty_tail(actual, hl7::detect_delimiters(text).component) ==
                   without_empty_tail(expected, '^');
    std::string reason = std::string("MSH-9 ") + (matched ? "matched" : "did not match") + " " +
                         (expected.empty() ? "the expected message type" : expected) + ".";
    return field_evidence(type, matched, reason, "MSH-9", actual, expected,
                          limits_.evidence_value_bytes);
  }
  if (type == "segment_exists" || type == "segment_missing") {
    // Only the first three bytes are kept, so a field path works as well: "PID-3" looks for "PID".
    std::string segment =
        json_as_text(first_of(condition, {"segment", "path"}), AsText::any).substr(0, 3);
    bool present = false;
    for (const auto& line : platform::split(text, '\r')) {
      if (line.starts_with(segment)) present = true;
    }
    std::string reason = "Segment " + (segment.empty() ? std::string("unknown") : segment) +
                         " is " + (present ? "present" : "missing") + ".";
    return OrderedJson{{"type", type},
                       {"matched", type == "segment_exists" ? present : !present},
                       {"reason", reason},
                       {"segment", segment},
                       {"actual", present ? "present" : "missing"}};
  }
  // The six field conditions.
  const std::string path = member_as_text(condition, "path", AsText::any);
  const std::string expected = member_as_text(condition, "value", AsText::any);
  // Unlike the evidence of a step, a faulty path is not turned into an empty value here. It
  // throws, because otherwise field_blank would match on a path that cannot be read.
  const std::string actual = hl7::get_path_value(text, path);
  auto field_form = [&](bool matched, std::string_view yes, std::string_view no) {
    return path + " " + std::string(matched ? yes : no) + " " + expected + ".";
  };
  auto state_form = [&](bool matched, std::string_view yes, std::string_view no) {
    return path + " is " + std::string(matched ? yes : no) + ".";
  };
  bool matched = false;
  std::string reason;
  if (type == "field_equals") {
    // Compares exact bytes, so case and surrounding spaces count.
    matched = actual == expected;
    reason = field_form(matched, "equals", "does not equal");
  } else if (type == "field_not_equals") {
    matched = actual != expected;
    reason = field_form(matched, "does not equal", "equals");
  } else if (type == "field_contains") {
    // An empty expected text is found in every value, so such a condition matches even an empty
    // field.
    matched = actual.find(expected) != std::string::npos;
    reason = field_form(matched, "contains", "does not contain");
  } else if (type == "field_regex") {
    try {
      matched = platform::Regex(expected).search(actual);
    } catch (const platform::RegexError& error) {
      throw ProcessingError("Invalid regex for " + path + ": " + error.what());
    }
    reason = path + " " + (matched ? "matches" : "does not match") + " regex " + expected + ".";
  } else if (type == "field_blank") {
    // Blank means no text at all; a value of spaces is not trimmed here and counts as present.
    matched = actual.empty();
    reason = state_form(matched, "blank", "not blank");
  } else {  // field_present
    // The branch for what is left of the supported types: one added to SUPPORTED_CONDITIONS needs
    // its own branch above, or it would be judged as field_present.
    matched = !actual.empty();
    reason = state_form(matched, "present", "missing");
  }
  return field_evidence(type, matched, reason, path, actual, expected,
                        limits_.evidence_value_bytes);
}

// Throws in the same cases as the evidence form; a false result means that the condition was
// evaluated and did not match.
bool ProcessingEngine::evaluate_condition(std::string_view message,
                                          const OrderedJson& condition) const {
  return evaluate_condition_evidence(message, condition)["matched"].get<bool>();
}

// Runs the steps of a list, or those under `transformations` of a definition, in their written
// order. Mode, rules and groups play no part here; those are for process.
OrderedJson ProcessingEngine::apply_transformations(std::string_view message,
                                                    const OrderedJson& definition_or_steps) const {
  const OrderedJson& steps = definition_or_steps.is_array()
                                 ? definition_or_steps
                                 : list_at(definition_or_steps, "transformations");
  OrderedJson result = OrderedJson::object();
  std::string text = hl7::normalize_hl7_text(message);
  // This is the normalized text, so comparing it with `after` shows what the steps changed and not
  // what normalizing did.
  result["before"] = text;
  result["after"] = text;
  result["appliedTransformations"] = OrderedJson::array();
  result["warnings"] = OrderedJson::array();
  result["errors"] = OrderedJson::array();
  EvidenceBudget budget(limits_.evidence_bytes);
  result["after"] = run_steps(text, steps, result, limits_, budget);
  return result;
}

// Runs a whole definition: rules are sorted by priority, each is tested against the message as the
// rules before it left it, and the actions of those that match change the message or record a
// decision in `actions`. Faulty conditions and steps are listed in `errors` and the run continues;
// an unreadable priority or too much evidence throws.
ProcessingResult ProcessingEngine::process(std::string_view message,
                                           const OrderedJson& definition) const {
  static const OrderedJson empty = OrderedJson::object();
  const OrderedJson& def = definition.is_object() ? definition : empty;
  std::string current = hl7::normalize_hl7_text(message);
  OrderedJson mode = value_at(def, "mode");
  ProcessingResult result = OrderedJson::object();
  result["before"] = current;
  result["after"] = current;
  result["mode"] = mode.is_null() ? std::string("pass-through") : json_as_text(mode, AsText::any);
  result["appliedTransformations"] = OrderedJson::array();
  result["evaluatedRules"] = OrderedJson::array();
  result["matchedRules"] = OrderedJson::array();
  result["actions"] = default_actions();
  result["warnings"] = OrderedJson::array();
  result["errors"] = OrderedJson::array();
  // Only the exact text "custom" runs anything. Any other mode returns the normalized message with
  // empty lists and default actions, and so does a definition that is not an object.
  if (!(mode.is_string() && mode.get<std::string>() == "custom")) return result;

  // The maps and the rule list hold pointers into the definition, which must stay unchanged during
  // the call. When an id occurs twice the later entry wins, and an entry without an id cannot be
  // named by an action.
  std::map<std::string, const OrderedJson*> steps_by_id;
  for (const auto& step : list_at(def, "transformations")) {
    if (step.is_object() && !member_as_text(step, "id", AsText::any).empty()) {
      steps_by_id[json_as_text(step["id"], AsText::any)] = &step;
    }
  }
  std::map<std::string, const OrderedJson*> groups_by_id;
  for (const auto& group : list_at(def, "transformationGroups")) {
    if (group.is_object() && !member_as_text(group, "id", AsText::any).empty()) {
      groups_by_id[json_as_text(group["id"], AsText::any)] = &group;
    }
  }
  std::vector<std::pair<long long, const OrderedJson*>> rules;
  for (const auto& rule : list_at(def, "rules")) {
    if (rule.is_object())
      rules.emplace_back(priority_of(first_of(rule, {"priority", "order"})), &rule);
  }
  // Lower numbers run first, and the stable sort keeps rules of equal priority in their written
  // order. Priorities of 20, none and 5 run as 5, 20 and 100.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // One budget covers the whole run, so a step applied by several rules is charged each time.
  EvidenceBudget budget(limits_.evidence_bytes);
  // Without rules the transformations all run in order. Once there is a rule, even a disabled one,
  // a transformation runs only when an action applies it.
  if (rules.empty()) {
    result["after"] = run_steps(current, list_at(def, "transformations"), result, limits_, budget);
    return result;
  }

  // The reference relies on every key of `result` having been made above. Adding a new key after
  // this point could move the members and leave it pointing at nothing.
  OrderedJson& actions = result["actions"];
  for (const auto& [priority, rule_ptr] : rules) {
    const OrderedJson& rule = *rule_ptr;
    OrderedJson enabled = value_at(rule, "enabled");
    if ((enabled.is_boolean() && !enabled.get<bool>()) || platform::json_is_falsey(enabled))
      continue;
    std::string id = member_as_text(rule, "id", AsText::any);
    if (id.empty()) id = member_as_text(rule, "name", AsText::any);
    // Counts the rules evaluated so far; disabled rules leave no evidence and take no number.
    // After two evaluated rules, a nameless one becomes "rule-3".
    if (id.empty()) id = "rule-" + std::to_string(result["evaluatedRules"].size() + 1);
    OrderedJson evidence = OrderedJson::object();
    evidence["id"] = id;
    evidence["name"] = member_as_text(rule, "name", AsText::any);
    evidence["priority"] = priority;
    OrderedJson condition = value_at(rule, "condition");
    try {
      OrderedJson condition_evidence = evaluate_condition_evidence(current, condition);
      // Copied out before the next line moves the condition's evidence away.
      evidence["matched"] = condition_evidence["matched"];
      evidence["conditionEvidence"] = std::move(condition_evidence);
    } catch (const std::exception& error) {
      // A condition that fails counts as not matched: the rule's actions are skipped and the next
      // rule is tried.
      evidence["matched"] = false;
      evidence["conditionEvidence"] = OrderedJson{{"matched", false}, {"reason", error.what()}};
      evidence["status"] = "error";
      result["evaluatedRules"].push_back(std::move(evidence));
      result["errors"].push_back(
          OrderedJson{{"ruleId", value_at(rule, "id")}, {"message", error.what()}});
      continue;
    }
    const bool matched = evidence["matched"].get<bool>();
    budget.add(evidence);
    result["evaluatedRules"].push_back(evidence);
    if (!matched) continue;
    // Charged a second time because a matching rule's evidence is stored in both lists.
    budget.add(evidence);
    result["matchedRules"].push_back(evidence);
    for (const auto& action : list_at(rule, "actions")) {
      if (!action.is_object()) {
        result["warnings"].push_back(OrderedJson{{"message", "Skipped non-object rule action."}});
        continue;
      }
      const std::string type = kind_of(value_at(action, "type"));
      auto warn = [&](std::string text) {
        result["warnings"].push_back(OrderedJson{{"action", type}, {"message", std::move(text)}});
      };
      if (type == "apply_transformation") {
        std::string target =
            json_as_text(first_of(action, {"transformationId", "id"}), AsText::any);
        auto found = steps_by_id.find(target);
        // An unknown id gives a warning and the rule's remaining actions still run.
        if (found == steps_by_id.end()) {
          warn("Transformation " + target + " was not found.");
        } else {
          // The step goes in as a list of one, so its position in any warning or error is 1,
          // whatever its place in the definition.
          current =
              run_steps(current, OrderedJson::array({*found->second}), result, limits_, budget);
        }
      } else if (type == "apply_transformation_group") {
        std::string target =
            json_as_text(first_of(action, {"groupId", "transformationGroupId", "id"}), AsText::any);
        auto found = groups_by_id.find(target);
        if (found == groups_by_id.end()) {
          warn("Transformation group " + target + " was not found.");
          continue;
        }
        const OrderedJson& own = list_at(*found->second, "transformations");
        OrderedJson steps = own;
        // The group's own steps win, and `transformationIds` is read only when there are none. Ids
        // that match no step are left out without a warning.
        if (own.empty()) {
          for (const auto& step_id : list_at(*found->second, "transformationIds")) {
            auto step = steps_by_id.find(json_as_text(step_id, AsText::any));
            if (step != steps_by_id.end()) steps.push_back(*step->second);
          }
        }
        current = run_steps(current, steps, result, limits_, budget);
      } else if (type == "select_destination" || type == "route_to_destination") {
        // Only the choice is recorded, and nothing is sent from here. A later action of this kind,
        // in this rule or a following one, replaces it.
        actions["selectedDestination"] =
            json_as_text(first_of(action, {"destinationId", "destination", "value"}), AsText::any);
      } else if (type == "queue_for_review") {
        actions["queuedForReview"] = true;
      } else if (type == "reject_message") {
        actions["rejected"] = true;
      } else if (type == "set_priority") {
        actions["priority"] = priority_of(first_of(action, {"priority", "value"}));
      } else if (type == "set_severity") {
        actions["severity"] = json_as_text(first_of(action, {"severity", "value"}), AsText::any);
      } else if (type == "add_processing_note") {
        // Notes add up over all matching rules, whereas destination, priority and severity keep
        // the last value set.
        actions["notes"].push_back(
            json_as_text(first_of(action, {"note", "text", "value"}), AsText::any));
      } else {
        warn("Unsupported rule action: " + type);
      }
    }
    // Reached by matching rules only, so a rule that did not match cannot stop the run. The rules
    // after the stop are not evaluated and leave no evidence.
    if (platform::json_flag(first_of(rule, {"stopAfterMatch", "stop_after_match"}))) break;
  }
  result["after"] = current;
  return result;
}

}  // namespace tavrin::engine
