// The built-in definition tables: message types, segments, the base and extended field tables
// and the per-table-version message types, field lengths and overrides. Constant data compiled
// into the program; the structured views below are assembled once on first use and never
// changed afterwards. Only the catalog reads them, and it copies before it changes anything.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_text.h"

namespace tavrin::hl7::defs {

struct MessageTypeRow {
  const char* type;
  const char* name;
  const char* category;
  const char* desc;
};

enum class FieldSource { none, base, extended };

struct SegmentRow {
  const char* id;
  const char* name;
  const char* description;
  bool required;
  FieldSource fields;
};

struct BaseFieldRow {
  const char* segment;
  int number;
  const char* name;
  const char* type;
  const char* desc;
  const char* example;
};

struct ExtendedFieldRow {
  const char* segment;
  int number;
  const char* name;
  const char* type;
  const char* desc;
  int maxlen;
  const char* optionality;
};

// One extended field's maximum length in each table version, in the order of
// `table_versions()`; 0 where that version gives the field no length.
struct VersionLengthRow {
  const char* segment;
  int number;
  int lengths[7];
};

// The data type of a field in the table versions `first` to `last`, where it differs from the
// field row's own.
struct VersionTypeRow {
  const char* segment;
  int number;
  const char* first;
  const char* last;
  const char* type;
};

// A composite data type's number of components in each HL7 version of
// `component_count_versions()`; 0 where the version lacks the type.
struct ComponentCountRow {
  const char* type;
  int counts[9];
};

// HL7_MESSAGE_TYPES (81), HL7_SEGMENTS (38, AIP once, in its first place), HL7_FIELDS (114) and
// HL7_FIELDS_EXTENDED (135), in table order.
std::span<const MessageTypeRow> message_type_rows();
std::span<const SegmentRow> segment_rows();
std::span<const BaseFieldRow> base_field_rows();
std::span<const ExtendedFieldRow> extended_field_rows();
std::span<const VersionLengthRow> version_length_rows();
std::span<const VersionTypeRow> version_type_rows();
std::span<const ComponentCountRow> component_count_rows();

// The seven table versions, in order.
const std::vector<std::string>& table_versions();

// The HL7 versions of the component counts: 2.2 to 2.7.1.
const std::vector<std::string>& component_count_versions();

// How many components the standard gives a composite data type (upper case) in a version (a
// supported version: 2.8, 2.8.1 and 2.8.2 count as 2.7.1), for the types whose count outgrows
// their component labels; 0 when it has no count for them.
size_t datatype_component_count(std::string_view datatype, std::string_view version);

// Segment -> field number text -> length; a length of 0: the version gives the field none.
using FieldLengths = std::map<std::string, std::map<std::string, int>>;
// Segment -> field number text -> keys laid over the field's definition (the data types that a
// version gives fields differently).
using SegmentOverrides = std::map<std::string, std::map<std::string, platform::OrderedJson>>;

struct VersionMessageTypes {
  std::vector<MessageTypeRow> added;  // in table order
  std::vector<std::string> removed;   // empty for every version
};

// Each table version's entry; the 2.5.1 entry (lengths, message types) or an empty map
// (overrides) for any other text.
const FieldLengths& get_version_field_lengths(std::string_view table_version);
const VersionMessageTypes& get_version_message_types(std::string_view table_version);
const SegmentOverrides& get_version_segments(std::string_view table_version);

// Field definitions of a segment as the catalog uses them: the extended definitions for the ten
// extended segments, the base definitions for the six others, none for the rest. Each is
// (number text, definition with keys name, type, desc and maxlen and optionality, or example).
using FieldList = std::vector<std::pair<std::string, platform::OrderedJson>>;
const FieldList& segment_fields(std::string_view segment);

// Lookups that the rest of the system does not call.
platform::OrderedJson get_segment_info(std::string_view name);
platform::OrderedJson get_field_info(std::string_view segment, int number);
platform::OrderedJson get_message_type_info(std::string_view type);
platform::OrderedJson list_message_types(std::string_view version);
platform::OrderedJson list_segments(std::string_view version);

}  // namespace tavrin::hl7::defs
