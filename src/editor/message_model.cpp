/*
 * Turns a codec parse into the editor's own model and answers lookups, counts and JSON forms from
 * it. build_message_model reads the parse through a ParsedView, which settles delimiters, version
 * and definitions, then has parse_segment_fields and parse_field_tree cut the field texts into
 * pieces. The model copies its text, while a ParsedView borrows from the parse. A lookup that
 * finds nothing reports null, no value or empty text instead of throwing, and the pointers
 * returned lead into the model's vectors, so changing those can invalidate them. parse_field_path
 * works apart from this and consults no message.
 */
#include "editor/message_model.h"

#include <algorithm>
#include <limits>

#include "editor/errors.h"
#include "editor/message_views.h"
#include "platform/text.h"

namespace tavrin::editor {

using platform::operator""_key;

namespace {

OrderedJson optional_json(const std::optional<int64_t>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Explicit ASCII ranges keep the answer independent of the locale and refuse lower case, so "pid"
// is not a segment name.
bool is_path_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one or more digits at `pos`; a number too long for 64 bits keeps the largest value, which
// every later check refuses as out of range.
std::optional<int64_t> read_number(std::string_view text, size_t& pos) {
  // Needing at least one digit is what makes "PID[]" and "PID-" fail in parse_field_path; signs
  // and blanks are refused the same way.
  if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
  int64_t value = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  while (pos < text.size() && is_digit(text[pos])) {
    const int digit = text[pos] - '0';
    // The test runs before the multiplication, so nothing overflows. At 922337203685477580 a next
    // digit 7 still fits and gives exactly the maximum, while 8 saturates. Once saturated, the
    // value stays there, and the remaining digits are still consumed so that `pos` ends after the
    // number.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    ++pos;
  }
  return value;
}

}  // namespace

std::optional<std::string> FieldComponent::first_subcomponent() const {
  if (subcomponents.empty()) return std::nullopt;
  return subcomponents.front();
}

OrderedJson MessageField::definition_json() const {
  return definition ? definition->to_json() : OrderedJson::object();
}

const FieldRepetition* MessageField::first_repetition() const {
  return repetitions.empty() ? nullptr : &repetitions.front();
}

// Null covers both a field without repetitions, as an empty field has, and a repetition without
// components.
const FieldComponent* MessageField::first_component() const {
  const FieldRepetition* repetition = first_repetition();
  if (!repetition || repetition->components.empty()) return nullptr;
  return &repetition->components.front();
}

std::optional<std::string> MessageField::datatype() const {
  return definition ? definition->type_attribute : std::nullopt;
}

bool MessageField::is_required() const { return definition && definition->required; }

// A stated length of 0 is reported as no limit, the same as a missing one; write_answer_field
// applies the same rule.
std::optional<int64_t> MessageField::max_length() const {
  if (!definition || !definition->maxlen || *definition->maxlen == 0) return std::nullopt;
  return definition->maxlen;
}

const FieldComponent* MessageField::get_component(size_t component) const {
  const FieldRepetition* repetition = first_repetition();
  // Components count from 1, so 0 must be refused before the subtraction below, where it would
  // wrap round to a huge index.
  if (!repetition || component == 0 || component > repetition->components.size()) return nullptr;
  return &repetition->components[component - 1];
}

std::optional<std::string> MessageField::get_subcomponent(size_t component, size_t sub) const {
  const FieldComponent* found = get_component(component);
  if (!found || sub == 0 || sub > found->subcomponents.size()) return std::nullopt;
  return found->subcomponents[sub - 1];
}

OrderedJson MessageSegment::definition_json() const {
  return definition ? definition->to_json() : OrderedJson::object();
}

// Matches the stored position rather than indexing the vector, so it holds even if `fields` has
// gaps or another order.
const MessageField* MessageSegment::get_field(int64_t position) const {
  for (const auto& field : fields) {
    if (field.position == position) return &field;
  }
  return nullptr;
}

// A missing field and a present but empty one both give an empty string; use get_field where the
// difference matters.
std::string MessageSegment::get_field_value(int64_t position) const {
  const MessageField* field = get_field(position);
  return field ? field->value : std::string();
}

size_t MessageModel::total_field_count() const {
  size_t total = 0;
  for (const auto& segment : segments) total += segment.field_count();
  return total;
}

size_t MessageModel::error_count() const {
  size_t count = 0;
  // Severities are compared as exact text; an issue with another severity counts neither here nor
  // in warning_count and leaves is_valid() true.
  for (const auto& issue : validation) count += issue.severity == "error" ? 1 : 0;
  return count;
}

size_t MessageModel::warning_count() const {
  size_t count = 0;
  for (const auto& issue : validation) count += issue.severity == "warning" ? 1 : 0;
  return count;
}

const MessageSegment* MessageModel::get_segment(std::string_view name, size_t occurrence) const {
  size_t seen = 0;
  for (const auto& segment : segments) {
    // The counter moves only on a name match, because && stops earlier. With segments PID, OBX,
    // OBX, asking for OBX occurrence 2 returns the third segment. Occurrence 0 never matches,
    // since the count is already 1 at the first comparison.
    if (segment.name == name && ++seen == occurrence) return &segment;
  }
  return nullptr;
}

std::vector<const MessageSegment*> MessageModel::get_segments(std::string_view name) const {
  std::vector<const MessageSegment*> found;
  for (const auto& segment : segments) {
    if (segment.name == name) found.push_back(&segment);
  }
  return found;
}

OrderedJson MessageModel::validation_json() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& issue : validation) list.push_back(issue.to_json());
  return list;
}

// Goes through the same write_stats template that serves a parse, so both sources give the same
// keys and counting rules.
OrderedJson MessageModel::stats_json() const {
  platform::JsonTreeBuilder out;
  write_stats(ModelView(*this), out);
  return out.take();
}

OrderedJson MessageModel::to_tree() const {
  platform::JsonTreeBuilder out;
  write_tree(ModelView(*this), out);
  return out.take();
}

// validation() returns a reference, so a parse without validation needs a lasting empty list to
// refer to.
const std::vector<hl7::ValidationIssue> ParsedView::no_findings_;

// version_ is a view of either parsed.version or the constant default, so it copies nothing but
// relies on `parsed` staying alive and unchanged.
ParsedView::ParsedView(const hl7::ParsedMessage& parsed)
    : parsed_(parsed),
      version_(parsed.version.empty() ? kDefaultEditorVersion : std::string_view(parsed.version)) {
  // A zero character means the parse has no such delimiter; each one falls back on its own, so a
  // custom component separator can stand beside a default '~'.
  const auto pick = [](char c, char fallback) { return c ? c : fallback; };
  delimiters_.field = pick(parsed.delimiters.field, '|');
  delimiters_.component = pick(parsed.delimiters.component, '^');
  delimiters_.repetition = pick(parsed.delimiters.repetition, '~');
  delimiters_.escape = pick(parsed.delimiters.escape, '\\');
  delimiters_.subcomponent = pick(parsed.delimiters.subcomponent, '&');
  // Fetched only when the parse has no catalog; segment() then looks definitions up here by
  // segment name.
  if (!parsed.catalog) catalog_ = hl7::get_catalog(version_);
}

// `slot` counts from 0, unlike the segment's own index, which counts from 1. The definition may be
// null, and the view then yields fields without definitions.
ParsedSegmentView ParsedView::segment(size_t slot) const {
  const hl7::ParsedSegment segment = parsed_.segment(slot);
  // The parse looked each segment up in its own catalog already.
  const hl7::SegmentDefinition* definition =
      parsed_.catalog ? segment.definition()
                      : (catalog_ ? catalog_->segment(segment.name()) : nullptr);
  return ParsedSegmentView(segment, definition);
}

OrderedJson MessageModel::to_summary() const {
  OrderedJson summary = metadata.to_json();
  summary["hl7_version"] = version;
  summary["segment_count"] = segment_count();
  summary["is_valid"] = is_valid();
  summary["error_count"] = error_count();
  summary["warning_count"] = warning_count();
  return summary;
}

OrderedJson EditorFieldPath::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["segment"] = segment;
  out["index"] = index;
  out["field"] = optional_json(field);
  out["component"] = optional_json(component);
  out["subcomponent"] = optional_json(subcomponent);
  return out;
}

std::string invalid_path_message(std::string_view path) {
  return "Invalid HL7 path: " + std::string(path) +
         ". Expected format: SEG, SEG-Field, SEG-Field.Component, or SEG[occ]-Field.Component";
}

EditorFieldPath parse_field_path(std::string_view path) {
  const std::string_view text = platform::trim_view(path);
  // Quotes the untrimmed `path`, so the message shows what the caller passed.
  const auto fail = [&]() { return EditorInvalidInput(invalid_path_message(path)); };
  if (text.size() < 3) throw fail();
  EditorFieldPath out;
  // The length check above makes these three reads valid.
  for (size_t i = 0; i < 3; ++i) {
    if (!is_path_name_char(text[i])) throw fail();
  }
  out.segment = std::string(text.substr(0, 3));
  size_t pos = 3;
  if (pos < text.size() && text[pos] == '[') {
    ++pos;
    const auto occurrence = read_number(text, pos);
    if (!occurrence || pos >= text.size() || text[pos] != ']') throw fail();
    // Without brackets the index keeps its default of 1. Zero is accepted here, as it is for
    // fields and components, so range checks fall to the code that uses the path.
    out.index = *occurrence;
    ++pos;
  }
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    out.field = read_number(text, pos);
    if (!out.field) throw fail();
    // Component and subcomponent share one rule: a dot must be followed by a number. "PID[2]-5.1"
    // gives index 2, field 5, component 1 and no subcomponent, while "PID-5." throws.
    for (auto* part : {&out.component, &out.subcomponent}) {
      if (pos >= text.size() || text[pos] != '.') break;
      ++pos;
      *part = read_number(text, pos);
      if (!*part) throw fail();
    }
  }
  if (pos != text.size()) throw fail();
  return out;
}

// Cuts from the outside in. With the default delimiters, "A^B&C~D" gives two repetitions: the
// first has components "A" and "B&C", the latter with subcomponents "B" and "C"; the second has
// the single component "D". Each level keeps its uncut text in `raw`.
std::vector<FieldRepetition> parse_field_tree(std::string_view value,
                                              const MessageDelimiters& delimiters) {
  std::vector<FieldRepetition> repetitions;
  if (value.empty()) return repetitions;
  const hl7::Pieces repetition_texts(value, delimiters.repetition);
  repetitions.reserve(repetition_texts.size());
  for (const std::string_view repetition_text : repetition_texts) {
    FieldRepetition& repetition = repetitions.emplace_back();
    repetition.raw.assign(repetition_text);
    const hl7::Pieces component_texts(repetition_text, delimiters.component);
    repetition.components.reserve(component_texts.size());
    for (const std::string_view component_text : component_texts) {
      FieldComponent& component = repetition.components.emplace_back();
      component.raw.assign(component_text);
      const hl7::Pieces subs(component_text, delimiters.subcomponent);
      component.subcomponents.reserve(subs.size());
      for (const std::string_view sub : subs) component.subcomponents.emplace_back(sub);
    }
  }
  return repetitions;
}

std::vector<MessageField> parse_segment_fields(std::string_view /*segment_name*/,
                                               const std::vector<std::string_view>& field_values,
                                               const MessageDelimiters& delimiters,
                                               std::string_view /*version*/,
                                               int64_t /*segment_index*/,
                                               const hl7::SegmentDefinition* definitions) {
  std::vector<MessageField> fields;
  fields.reserve(field_values.size());
  for (size_t i = 0; i < field_values.size(); ++i) {
    MessageField field;
    // Positions start at 1, so the first value becomes field 1, and its definition is looked up
    // under that same number.
    field.position = static_cast<int64_t>(i + 1);
    field.value = std::string(field_values[i]);
    field.repetitions = parse_field_tree(field.value, delimiters);
    field.definition = definitions ? definitions->field_numbered(i + 1) : nullptr;
    fields.push_back(std::move(field));
  }
  return fields;
}

MessageModel build_message_model(const hl7::ParsedMessage& parsed) {
  const ParsedView view(parsed);
  MessageModel model;
  model.raw = std::string(view.raw());
  model.line_break = std::string(hl7::ParsedMessage::line_break);
  model.delimiters = view.delimiters();
  model.version = std::string(view.version());
  model.detected_version = parsed.detected_version;
  model.catalog = parsed.catalog ? parsed.catalog : hl7::get_catalog(model.version);

  model.segments.reserve(view.segment_count());
  for (size_t slot = 0; slot < view.segment_count(); ++slot) {
    const ParsedSegmentView segment = view.segment(slot);
    MessageSegment out;
    out.index = segment.index();
    out.name = std::string(segment.name());
    out.raw = std::string(segment.raw());
    out.definition = segment.definition();
    // These views are needed only until parse_segment_fields has copied them into the fields.
    std::vector<std::string_view> values;
    values.reserve(segment.field_count());
    for (size_t position = 1; position <= segment.field_count(); ++position) {
      values.push_back(segment.field(position).value);
    }
    out.fields = parse_segment_fields(out.name, values, model.delimiters, model.version, out.index,
                                      out.definition);
    model.segments.push_back(std::move(out));
  }

  // The cast copies just the MessageMetadata part of the parse's summary.
  model.metadata = static_cast<const hl7::MessageMetadata&>(parsed.summary);
  // Without validation the list stays empty, so the model reports itself valid with no errors.
  if (parsed.validation) model.validation = *parsed.validation;
  return model;
}

}  // namespace tavrin::editor
