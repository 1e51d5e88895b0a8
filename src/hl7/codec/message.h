// The parsed form of an HL7 v2 message in its ordinary delimited encoding.
//
// A `ParsedMessage` owns one buffer, the normalised text, and everything else refers into it:
// segments and fields are small records of offsets, and the repetitions, components and
// subcomponents of a value are read on demand by splitting the field's raw text (`Pieces`), so a
// parse allocates per segment, never per field. Values are never unescaped: every value is the raw
// text between delimiters. Numbers count from 1 except `parent_index`, `segment_index` and the
// column offsets, which count from 0.
//
// The records are cheap views: `ParsedSegment` and `ParsedField` are handed out by value and stay
// valid as long as the message they came from stays where it is (copies of a message share its
// buffer; the values of a field stay valid as long as any copy lives).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/definitions/definition_records.h"
#include "hl7/definitions/profile_records.h"
#include "platform/json_text.h"

namespace tavrin::hl7 {

using platform::OrderedJson;

struct HL7Delimiters {
  char field = '|';
  char component = '^';
  char repetition = '~';
  char escape = '\\';
  char subcomponent = '&';

  // Component, repetition, escape and subcomponent joined: the MSH-2 form ("^~\&").
  std::string encoding_characters() const;
  // {"field", "component", "repetition", "escape", "subcomponent"}, each a one-character text.
  OrderedJson to_json() const;
  // Rebuilds the record from that map; missing or empty keys keep the defaults.
  static HL7Delimiters from_json(const OrderedJson& value);
  bool operator==(const HL7Delimiters&) const = default;
};

// The pieces of a text cut at every occurrence of one character, empty pieces kept (a text
// without the character is one piece; the empty text is one empty piece). With `whole` set the
// text is one piece whatever it holds (MSH-1 and MSH-2, whose characters are the delimiters).
class Pieces {
 public:
  Pieces(std::string_view text, char separator, bool whole = false)
      : text_(text), separator_(separator), whole_(whole) {}
  // No pieces at all (the repetitions of an empty field).
  static Pieces none() {
    Pieces p({}, '\0', true);
    p.none_ = true;
    return p;
  }

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Pieces* owner, size_t begin) : owner_(owner), begin_(begin) { cut(); }
    std::string_view operator*() const { return current_; }
    iterator& operator++() {
      const size_t next = begin_ + current_.size();
      if (owner_->whole_ || next >= owner_->text_.size()) {
        begin_ = std::string_view::npos;
      } else {
        begin_ = next + 1;  // past the separator
        cut();
      }
      return *this;
    }
    iterator operator++(int) {
      iterator copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const iterator& other) const { return begin_ == other.begin_; }

   private:
    // The piece from begin_ to the next separator or the end. Most pieces of a message are a
    // few bytes, which a plain loop reads faster than a call; a long rest (a document) is
    // searched with memchr.
    void cut() {
      const std::string_view text = owner_->text_;
      if (owner_->whole_) {
        current_ = text;
        return;
      }
      const char* const from = text.data() + begin_;
      const size_t left = text.size() - begin_;
      size_t length = left;
      if (left <= 32) {
        for (size_t i = 0; i < left; ++i) {
          if (from[i] == owner_->separator_) {
            length = i;
            break;
          }
        }
      } else if (const void* at = std::memchr(from, owner_->separator_, left)) {
        length = static_cast<size_t>(static_cast<const char*>(at) - from);
      }
      current_ = std::string_view(from, length);
    }

    const Pieces* owner_ = nullptr;
    size_t begin_ = std::string_view::npos;  // npos: the end
    std::string_view current_;
  };

  iterator begin() const { return none_ ? iterator() : iterator(this, 0); }
  iterator end() const { return iterator(); }
  size_t size() const;
  // The piece at a 1-based place, or none past the last (and for 0).
  std::optional<std::string_view> at(size_t number) const;
  std::string_view first() const;
  std::string_view text() const { return text_; }
  char separator() const { return separator_; }
  bool whole() const { return whole_; }

 private:
  std::string_view text_;
  char separator_;
  bool whole_;
  bool none_ = false;
};

// Offsets in the raw line of a value's first and last character (0-based); an empty value has
// `end` = `start` - 1.
struct ColumnRange {
  int64_t start = 0;
  int64_t end = -1;
};

class ParsedMessage;

// How many repetition and component characters a field's raw text holds, as the parse counted
// them while it read the text: a long value (a document) need not be read again to learn that it
// has no repetitions or how many components it has. Counts stop at 65535 (more reads as 65535).
struct FieldMarks {
  uint32_t repetitions = 0;
  uint32_t components = 0;
};

class ParsedField {
 public:
  int position() const { return position_; }
  std::string_view value() const { return value_; }
  ColumnRange column_range() const { return range_; }
  // The catalog's shared definition, or null when the catalog lacks the field (the placeholder
  // "Field {n}" of type ST then stands in; see the helpers below).
  const FieldDefinition* definition() const { return definition_; }
  // The definition's name, else "Field {position}".
  std::string label() const;
  // The definition's data type, else "ST".
  std::string_view datatype() const;

  // The tree of the value. An empty value has no repetitions; any other value has at least one
  // repetition, each repetition at least one component, each component at least one
  // subcomponent. MSH-1 and MSH-2 are single values at every level.
  bool empty() const { return value_.empty(); }
  Pieces repetitions() const;
  size_t repetition_count() const;
  Pieces components(std::string_view repetition) const;
  Pieces subcomponents(std::string_view component) const;
  bool single_value() const { return single_; }

  // The definition as JSON: the catalog record, or the catalog's placeholder.
  OrderedJson definition_json(std::string_view segment_name, std::string_view version) const;
  // {"position", "value", "repetitions": [{"raw", "components": [{"raw", "subcomponents"}]}],
  //  "definition", "column_range": {"start", "end"}}
  OrderedJson to_json(std::string_view segment_name, std::string_view version) const;

 private:
  friend class ParsedMessage;
  friend class ParsedSegment;
  int position_ = 0;
  std::string_view value_;
  ColumnRange range_;
  const FieldDefinition* definition_ = nullptr;
  HL7Delimiters delimiters_;
  bool single_ = false;
};

class ParsedSegment {
 public:
  // 1-based position among the kept lines.
  size_t index() const;
  inline std::string_view name() const;
  inline std::string_view raw() const;
  // The catalog's shared definition, or null for a segment the catalog lacks (the "Unknown
  // segment" placeholder stands in).
  inline const SegmentDefinition* definition() const;
  // 0-based position of the parent segment in the message, or none.
  std::optional<size_t> parent_index() const;
  inline size_t field_count() const;
  // Field at a 1-based position; none outside 1..field_count().
  std::optional<ParsedField> field(size_t position) const;
  // The whole raw field at a position, the empty text for a position the segment lacks.
  inline std::string_view field_value(size_t position) const;
  // The counts of the field at a position; zero for a position the segment lacks.
  inline FieldMarks field_marks(size_t position) const;
  // Both at once, from one look-up of the records (validation reads both for every field).
  inline std::string_view field_value(size_t position, FieldMarks& marks) const;
  std::vector<ParsedField> fields() const;

  // {"index", "name", "raw", "definition", "fields", "parentIndex"}
  OrderedJson to_json() const;

 private:
  friend class ParsedMessage;
  ParsedSegment(const ParsedMessage* message, size_t slot) : message_(message), slot_(slot) {}
  const ParsedMessage* message_;
  size_t slot_;
};

// The eleven summary columns kept with every stored message.
struct MessageMetadata {
  std::string message_type;
  std::string trigger_event;
  std::string control_id;
  std::string hl7_version;
  std::string sending_app;
  std::string sending_facility;
  std::string receiving_app;
  std::string receiving_facility;
  std::string message_datetime;
  std::string patient_id;
  std::string patient_name;

  OrderedJson to_json() const;  // the eleven keys, in this order
};

// The same eleven keys written straight to `out`.
void write_metadata_json(const MessageMetadata& metadata, platform::JsonTextWriter& out);

struct MessageSummary : MessageMetadata {
  int64_t segment_count = 0;
  std::string catalog_version;
  std::string detected_version;
  std::optional<DetectedProfile> detected_profile;
  MessageTypeDefinition message_type_info;

  // The eleven columns, then segment_count, catalog_version, detected_version,
  // detected_profile (null when none) and message_type_info.
  OrderedJson to_json() const;
};

// One finding of validation. Text members count as absent when empty, number members when not
// set; `to_json` writes only the present ones after `message`.
struct ValidationIssue {
  std::string severity;  // "error" or "warning"
  std::string type;      // the same as severity
  std::string message;
  std::string code;
  std::string path;
  std::string segment;
  std::optional<int64_t> field;
  std::optional<int64_t> component;
  std::optional<int64_t> repetition;
  std::optional<int64_t> line;
  std::optional<int64_t> column;

  bool is_error() const { return severity == "error"; }
  OrderedJson to_json() const;
  // The same written straight to `out`.
  void write_json(platform::JsonTextWriter& out) const;
  // Either form, for the layouts written against both.
  void write_json(platform::JsonTreeBuilder& out) const { out.value(to_json()); }
};

// One node of the path lookup, addressed by its display path (PID-5, PID-3[2].1, PID-3[2].4.2).
struct PathNode {
  std::string kind;  // "segment", "field", "repetition", "component", "subcomponent"
  std::string path;
  std::string label;
  int64_t index = 0;
  std::string value;                      // also written as rawValue
  std::optional<int64_t> parent_segment;  // segment nodes: parentIndex of the segment
  std::string parent;                     // other nodes: the parent's path
  std::string segment_name;
  int64_t segment_index = 0;
  std::optional<int64_t> field_position;
  std::optional<int64_t> repetition_index;
  std::optional<int64_t> component_index;
  std::optional<int64_t> subcomponent_index;
  std::vector<std::string> children;
  std::string datatype;
  bool required = false;
  std::optional<int64_t> max_length;

  // The keys of its kind, in the documented order.
  OrderedJson to_json() const;
  // The same written straight to `out`.
  void write_json(platform::JsonTextWriter& out) const;
};

class ParsedMessage {
 public:
  ParsedMessage();

  // The normalised text: segments separated by CR, no leading or trailing line breaks.
  std::string_view raw() const { return {raw_.get(), raw_size_}; }
  static constexpr std::string_view line_break = "\r";

  HL7Delimiters delimiters;
  // The catalog version the segments were read with (a supported version or a profile id).
  std::string version;
  // MSH-12 normalised; empty when MSH-12 is empty or the first segment is not MSH.
  std::string detected_version;
  std::optional<DetectedProfile> detected_profile;
  // The request after normalisation; none when no version was requested.
  std::optional<std::string> requested_version;
  MessageSummary summary;
  // Present only after validation.
  std::optional<std::vector<ValidationIssue>> validation;
  // The catalog of `version`, shared and read-only.
  CatalogPtr catalog;

  size_t segment_count() const { return segments_.size(); }
  ParsedSegment segment(size_t slot) const { return ParsedSegment(this, slot); }  // 0-based
  std::vector<ParsedSegment> segments() const;
  // The first segment of that name, or none.
  std::optional<ParsedSegment> find_segment(std::string_view name) const;

  // Every key of the record: raw, line_break, delimiters, version, detected_version,
  // detected_profile, requested_version, segments, summary, pathLookup and, once validated,
  // validation.
  OrderedJson to_json() const;
  // The same written straight to `out`: what the parse answer uses, without the document.
  void write_json(platform::JsonTextWriter& out) const;

 private:
  friend class ParsedSegment;
  friend class ParsedField;
  friend struct ParserAccess;

  struct SegmentRecord {
    uint32_t line_begin = 0;
    uint32_t line_length = 0;
    uint32_t first_field = 0;
    uint32_t field_count = 0;
    int64_t column_shift = 0;  // column start of a field = offset in line + shift
    int64_t parent = -1;
    const SegmentDefinition* definition = nullptr;
    bool is_msh = false;
  };
  struct FieldRecord {
    uint32_t begin = 0;  // offset in raw
    uint32_t length = 0;
    uint16_t repetitions = 0;  // see FieldMarks
    uint16_t components = 0;
  };

  ParsedField make_field(const SegmentRecord& segment, size_t position) const;
  // MSH-1: the field character as a text that lives as long as the process.
  std::string_view field_character() const;

  // The text, owned by whatever holds its bytes (a buffer filled while reading, or the caller's
  // string moved in); copies of the message share it.
  std::shared_ptr<const char> raw_;
  size_t raw_size_ = 0;
  std::vector<SegmentRecord> segments_;
  std::vector<FieldRecord> fields_;
};

// The accessors that validation, the summary and the path lookup call for every field, read
// straight from the records (inline: they cost less than a call).
std::string_view ParsedSegment::raw() const {
  const auto& rec = message_->segments_[slot_];
  return message_->raw().substr(rec.line_begin, rec.line_length);
}

std::string_view ParsedSegment::name() const {
  const auto& rec = message_->segments_[slot_];
  return {message_->raw_.get() + rec.line_begin, rec.line_length < 3 ? 0 : size_t{3}};
}

const SegmentDefinition* ParsedSegment::definition() const {
  return message_->segments_[slot_].definition;
}

size_t ParsedSegment::field_count() const { return message_->segments_[slot_].field_count; }

std::string_view ParsedSegment::field_value(size_t position) const {
  const auto& rec = message_->segments_[slot_];
  if (position == 0 || position > rec.field_count) return {};
  if (rec.is_msh && position == 1) return message_->field_character();
  const ParsedMessage::FieldRecord& record = message_->fields_[rec.first_field + position - 1];
  return {message_->raw_.get() + record.begin, record.length};
}

std::string_view ParsedSegment::field_value(size_t position, FieldMarks& marks) const {
  const auto& rec = message_->segments_[slot_];
  if (position == 0 || position > rec.field_count) {
    marks = {};
    return {};
  }
  const ParsedMessage::FieldRecord& record = message_->fields_[rec.first_field + position - 1];
  marks = {record.repetitions, record.components};
  if (rec.is_msh && position == 1) return message_->field_character();
  return {message_->raw_.get() + record.begin, record.length};
}

FieldMarks ParsedSegment::field_marks(size_t position) const {
  const auto& rec = message_->segments_[slot_];
  if (position == 0 || position > rec.field_count) return {};
  const ParsedMessage::FieldRecord& record = message_->fields_[rec.first_field + position - 1];
  return {record.repetitions, record.components};
}

}  // namespace tavrin::hl7
