// The two ways the editor reads a message, and the layouts written from either. A `MessageModel`
// is the typed model with its own copies; a parse is read in place, every value a view into the
// parse's text, with the repetitions, components and subcomponents cut from a field's raw text
// as they are written. The model's pieces are cut from the same text with the same delimiters,
// so the two give the same answers, and the layouts below are written once against both: the
// answers that carry a parsed or edited message are written straight from the parse, without
// building the model first.
//
// A view reads; it keeps references to what it was made from, which must outlive it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "editor/message_model.h"
#include "hl7/codec/message.h"
#include "platform/json_text.h"

namespace tavrin::editor {

// One field as the layouts read it: its number, its raw text (every repetition) and the
// catalog's definition of its number, or null.
struct FieldText {
  int64_t position = 0;
  std::string_view value;
  const hl7::FieldDefinition* definition = nullptr;
};

class ModelSegmentView {
 public:
  explicit ModelSegmentView(const MessageSegment& segment) : segment_(segment) {}
  int64_t index() const { return segment_.index; }
  std::string_view name() const { return segment_.name; }
  std::string_view raw() const { return segment_.raw; }
  size_t field_count() const { return segment_.fields.size(); }
  // `position` from 1 to field_count().
  FieldText field(size_t position) const {
    const MessageField& field = segment_.fields[position - 1];
    return {field.position, field.value, field.definition};
  }

 private:
  const MessageSegment& segment_;
};

class ModelView {
 public:
  explicit ModelView(const MessageModel& model) : model_(model) {}
  std::string_view raw() const { return model_.raw; }
  std::string_view version() const { return model_.version; }
  const MessageDelimiters& delimiters() const { return model_.delimiters; }
  const MessageMetadata& metadata() const { return model_.metadata; }
  const std::vector<hl7::ValidationIssue>& validation() const { return model_.validation; }
  size_t segment_count() const { return model_.segments.size(); }
  ModelSegmentView segment(size_t slot) const { return ModelSegmentView(model_.segments[slot]); }

 private:
  const MessageModel& model_;
};

class ParsedSegmentView {
 public:
  ParsedSegmentView(hl7::ParsedSegment segment, const hl7::SegmentDefinition* definition)
      : segment_(segment), definition_(definition) {}
  int64_t index() const { return static_cast<int64_t>(segment_.index()); }
  std::string_view name() const { return segment_.name(); }
  std::string_view raw() const { return segment_.raw(); }
  const hl7::SegmentDefinition* definition() const { return definition_; }
  size_t field_count() const { return segment_.field_count(); }
  FieldText field(size_t position) const {
    // By the number as the model looks it up: a definition keyed "05" is not that of field 5.
    return {static_cast<int64_t>(position), segment_.field_value(position),
            definition_ ? definition_->field_numbered(position) : nullptr};
  }

 private:
  hl7::ParsedSegment segment_;
  const hl7::SegmentDefinition* definition_;
};

// A parse read as the model would read it: the delimiters the parse found, each defaulting to the
// standard character, and its catalog version, "2.5.1" when it has none.
class ParsedView {
 public:
  explicit ParsedView(const hl7::ParsedMessage& parsed);
  std::string_view raw() const { return parsed_.raw(); }
  std::string_view version() const { return version_; }
  const MessageDelimiters& delimiters() const { return delimiters_; }
  const MessageMetadata& metadata() const { return parsed_.summary; }
  const std::vector<hl7::ValidationIssue>& validation() const {
    return parsed_.validation ? *parsed_.validation : no_findings_;
  }
  size_t segment_count() const { return parsed_.segment_count(); }
  ParsedSegmentView segment(size_t slot) const;

 private:
  const hl7::ParsedMessage& parsed_;
  std::string_view version_;
  MessageDelimiters delimiters_;
  // Only when the parse came without a catalog: the catalog of its version.
  hl7::CatalogPtr catalog_;
  static const std::vector<hl7::ValidationIssue> no_findings_;
};

// ---- layouts, each written to a JsonTextWriter or a JsonTreeBuilder ----------------------

// The definition's "type", or null without a definition or without a stated type.
template <class Out>
void write_datatype(const hl7::FieldDefinition* definition, Out& out) {
  if (definition && definition->type_attribute) {
    out.value(*definition->type_attribute);
  } else {
    out.null();
  }
}

// The members every answer's field object starts with: position, value, datatype, required.
template <class Out>
void write_field_head(const FieldText& field, Out& out) {
  using platform::operator""_key;
  out.key("position"_key);
  out.value(field.position);
  out.key("value"_key);
  out.value(field.value);
  out.key("datatype"_key);
  write_datatype(field.definition, out);
  out.key("required"_key);
  out.value(field.definition != nullptr && field.definition->required);
}

// segmentCount, fieldCount, isValid, errorCount, warningCount.
template <class View, class Out>
void write_stats(const View& view, Out& out) {
  using platform::operator""_key;
  size_t fields = 0;
  for (size_t i = 0; i < view.segment_count(); ++i) fields += view.segment(i).field_count();
  uint64_t errors = 0;
  uint64_t warnings = 0;
  for (const auto& issue : view.validation()) {
    errors += issue.severity == "error" ? 1 : 0;
    warnings += issue.severity == "warning" ? 1 : 0;
  }
  out.begin_object();
  out.key("segmentCount"_key);
  out.value(static_cast<uint64_t>(view.segment_count()));
  out.key("fieldCount"_key);
  out.value(static_cast<uint64_t>(fields));
  out.key("isValid"_key);
  out.value(errors == 0);
  out.key("errorCount"_key);
  out.value(errors);
  out.key("warningCount"_key);
  out.value(warnings);
  out.end_object();
}

template <class Out>
void write_validation_list(const std::vector<hl7::ValidationIssue>& validation, Out& out) {
  out.begin_array();
  for (const auto& issue : validation) issue.write_json(out);
  out.end_array();
}

// The tree form: message (type, version, controlId), segments with the components of each
// field's first repetition, validation and stats.
template <class View, class Out>
void write_tree(const View& view, Out& out) {
  using platform::operator""_key;
  const MessageDelimiters& d = view.delimiters();
  out.begin_object();
  out.key("message"_key);
  out.begin_object();
  out.key("type"_key);
  out.value(view.metadata().message_type);
  out.key("version"_key);
  out.value(view.version());
  out.key("controlId"_key);
  out.value(view.metadata().control_id);
  out.end_object();
  out.key("segments"_key);
  out.begin_array();
  for (size_t i = 0; i < view.segment_count(); ++i) {
    const auto segment = view.segment(i);
    out.begin_object();
    out.key("name"_key);
    out.value(segment.name());
    out.key("index"_key);
    out.value(segment.index());
    out.key("fields"_key);
    out.begin_array();
    for (size_t p = 1; p <= segment.field_count(); ++p) {
      const FieldText field = segment.field(p);
      out.begin_object();
      write_field_head(field, out);
      out.key("components"_key);
      out.begin_array();
      if (!field.value.empty()) {
        const std::string_view first = field.value.substr(0, field.value.find(d.repetition));
        for (const std::string_view component : hl7::Pieces(first, d.component)) {
          out.begin_object();
          out.key("raw"_key);
          out.value(component);
          out.key("subcomponents"_key);
          out.begin_array();
          for (const std::string_view sub : hl7::Pieces(component, d.subcomponent)) {
            out.value(sub);
          }
          out.end_array();
          out.end_object();
        }
      }
      out.end_array();
      out.end_object();
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
  out.key("validation"_key);
  write_validation_list(view.validation(), out);
  out.key("stats"_key);
  write_stats(view, out);
  out.end_object();
}

// One field of the editor's answer: the head, maxLength, then every repetition with its
// components and their subcomponents, each numbered from 1.
template <class Out>
void write_answer_field(const FieldText& field, const MessageDelimiters& d, Out& out) {
  using platform::operator""_key;
  out.begin_object();
  write_field_head(field, out);
  out.key("maxLength"_key);
  if (field.definition && field.definition->maxlen && *field.definition->maxlen != 0) {
    out.value(*field.definition->maxlen);
  } else {
    out.null();
  }
  out.key("repetitions"_key);
  out.begin_array();
  uint64_t r = 0;
  const auto write_repetition = [&](std::string_view repetition, bool with_components) {
    out.begin_object();
    out.key("repetitionIndex"_key);
    out.value(++r);
    out.key("raw"_key);
    out.value(repetition);
    out.key("components"_key);
    out.begin_array();
    uint64_t c = 0;
    if (with_components) {
      for (const std::string_view component : hl7::Pieces(repetition, d.component)) {
        out.begin_object();
        out.key("index"_key);
        out.value(++c);
        out.key("raw"_key);
        out.value(component);
        out.key("subcomponents"_key);
        out.begin_array();
        uint64_t s = 0;
        for (const std::string_view sub : hl7::Pieces(component, d.subcomponent)) {
          out.begin_object();
          out.key("index"_key);
          out.value(++s);
          out.key("raw"_key);
          out.value(sub);
          out.end_object();
        }
        out.end_array();
        out.end_object();
      }
    }
    out.end_array();
    out.end_object();
  };
  if (field.value.empty()) {
    // An empty field has no repetitions, but the front end always expects one to edit.
    write_repetition(field.value, false);
  } else {
    for (const std::string_view repetition : hl7::Pieces(field.value, d.repetition)) {
      write_repetition(repetition, true);
    }
  }
  out.end_array();
  out.end_object();
}

}  // namespace tavrin::editor
