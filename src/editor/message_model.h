// The editor's typed message model: what the editor front end shows and edits, built from one
// parse of the codec. Plain records; repetitions, components and subcomponents are split from
// the raw field text with escape sequences left as they stand. The field and segment definitions
// point into the catalog the model holds, which is shared and read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/codec/message.h"
#include "hl7/definitions/catalog.h"
#include "platform/json_text.h"

namespace tavrin::editor {

using platform::OrderedJson;

inline constexpr std::string_view kDefaultEditorVersion = "2.5.1";

struct FieldComponent {
  std::string raw;
  std::vector<std::string> subcomponents;  // never empty

  const std::string& value() const { return raw; }
  std::optional<std::string> first_subcomponent() const;
};

struct FieldRepetition {
  std::string raw;
  std::vector<FieldComponent> components;

  const std::string& value() const { return raw; }
};

struct ColumnRange {
  int64_t start = 0;
  int64_t end = -1;
};

struct MessageField {
  int64_t position = 0;
  std::string value;                         // every repetition, raw
  std::vector<FieldRepetition> repetitions;  // empty for an empty field
  // The catalog's definition of the position, or null when the catalog has none.
  const hl7::FieldDefinition* definition = nullptr;
  ColumnRange column_range{};

  // The definition as a map; an empty map without one.
  OrderedJson definition_json() const;
  const FieldRepetition* first_repetition() const;
  const FieldComponent* first_component() const;
  // The definition's "type" as stated, or none (see FieldDefinition::type_attribute).
  std::optional<std::string> datatype() const;
  bool is_required() const;
  std::optional<int64_t> max_length() const;
  // Component `component` (from 1) of the first repetition; subcomponent `sub` of it.
  const FieldComponent* get_component(size_t component) const;
  std::optional<std::string> get_subcomponent(size_t component, size_t sub) const;
};

struct MessageSegment {
  int64_t index = 0;  // line number among the kept lines, from 1
  std::string name;
  std::string raw;
  std::vector<MessageField> fields;
  const hl7::SegmentDefinition* definition = nullptr;

  OrderedJson definition_json() const;
  size_t field_count() const { return fields.size(); }
  const MessageField* get_field(int64_t position) const;
  std::string get_field_value(int64_t position) const;
};

// The editor reads delimiters and the header summary exactly as the codec gives them.
using MessageDelimiters = hl7::HL7Delimiters;
using MessageMetadata = hl7::MessageMetadata;

struct MessageModel {
  std::string raw;
  std::string line_break = "\r";
  MessageDelimiters delimiters;
  std::string version = std::string(kDefaultEditorVersion);
  std::string detected_version;
  std::vector<MessageSegment> segments;
  MessageMetadata metadata;
  std::vector<hl7::ValidationIssue> validation;
  // Keeps the definitions the segments and fields point to alive.
  hl7::CatalogPtr catalog;

  size_t segment_count() const { return segments.size(); }
  size_t total_field_count() const;
  bool is_valid() const { return error_count() == 0; }
  size_t error_count() const;
  size_t warning_count() const;
  const MessageSegment* get_segment(std::string_view name, size_t occurrence = 1) const;
  std::vector<const MessageSegment*> get_segments(std::string_view name) const;
  OrderedJson validation_json() const;
  OrderedJson stats_json() const;  // segmentCount, fieldCount, isValid, errorCount, warningCount
  // The tree form; written straight to text, or as a parse's, by `write_tree` (message_views.h).
  OrderedJson to_tree() const;
  OrderedJson to_summary() const;
};

// A place named by the strict editor path form.
struct EditorFieldPath {
  std::string segment;
  int64_t index = 1;
  std::optional<int64_t> field;
  std::optional<int64_t> component;
  std::optional<int64_t> subcomponent;

  OrderedJson to_json() const;  // {"segment", "index", "field", "component", "subcomponent"}
};

// The strict path check: SEG, SEG[occ], SEG-F, SEG-F.C, SEG-F.C.S (and with [occ]), segment
// names of upper-case ASCII letters and digits, decimal numbers only, blanks only around the
// whole path. Throws EditorInvalidInput "Invalid HL7 path: {path}. Expected format: ..." with the
// path as passed.
EditorFieldPath parse_field_path(std::string_view path);
std::string invalid_path_message(std::string_view path);

// A field value split into repetitions, components and subcomponents; none for an empty value.
std::vector<FieldRepetition> parse_field_tree(std::string_view value,
                                              const MessageDelimiters& delimiters);

// The fields of one segment from its raw values (for MSH the first value is the field
// separator), each with its catalog definition looked up in `definitions` (may be null).
std::vector<MessageField> parse_segment_fields(std::string_view segment_name,
                                               const std::vector<std::string_view>& field_values,
                                               const MessageDelimiters& delimiters,
                                               std::string_view version, int64_t segment_index,
                                               const hl7::SegmentDefinition* definitions);

// The model of a validated parse.
MessageModel build_message_model(const hl7::ParsedMessage& parsed);

}  // namespace tavrin::editor
