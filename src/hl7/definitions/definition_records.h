// The records of the definitions catalog: field, segment and message-type definitions, the
// options offered for selection, and the catalog that holds them. A catalog handed out is
// shared read-only by every thread (see catalog.h for how one is assembled).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json_text.h"

namespace tavrin::hl7 {

using platform::OrderedJson;

inline constexpr std::string_view kDefaultVersion = "2.5.1";

// A whole number above 0 from a definition's value: a JSON number without a fraction, or a text
// of at most 18 digits (blanks around it allowed); none for anything else.
std::optional<int64_t> positive_whole(const OrderedJson& value);

// Hashes text by view, so look-ups by a string_view build no string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// One field of a segment. `attributes` holds every key of the definition in the order of its
// sources (name, desc, type, maxlen, optionality or example, the reference catalog file's keys, a
// profile's rule keys); the typed members are read from it once the catalog is complete and are
// what validation and the parser read.
struct FieldDefinition {
  OrderedJson attributes = OrderedJson::object();

  std::string name;
  std::string desc;
  std::string type;
  // The "type" attribute as stated: none when absent or null, else its text (other values as
  // JSON text). The editor shows it as the field's datatype, with no placeholder.
  std::optional<std::string> type_attribute;
  std::optional<int64_t> maxlen;  // from "maxlen" when it is a whole number above 0
  bool required = false;          // from "required" as a flag
  std::vector<std::string> allowed_values;

  // Re-reads the typed members from `attributes`.
  void refresh();
  const OrderedJson& to_json() const { return attributes; }
};

// One segment: its fields by number text ("1", "2", ...), in the order of their source.
class SegmentDefinition {
 public:
  std::string name;
  std::string description;
  bool required = false;

  // The field of that number (as a whole number or as text), or null. Array / hash access.
  const FieldDefinition* field(int number) const;
  const FieldDefinition* field(std::string_view number_text) const;
  // The field keyed by the number written plainly ("5", never "05"), as field(number_text) finds
  // it, without building the text.
  const FieldDefinition* field_numbered(size_t number) const;
  FieldDefinition* mutable_field(std::string_view number_text);
  // Adds a field at the end, or replaces the one with that number text in place.
  FieldDefinition& put_field(const std::string& number_text, FieldDefinition definition);

  struct Entry {
    std::string number;  // the key as text
    FieldDefinition definition;
  };
  const std::vector<Entry>& fields() const { return fields_; }
  size_t field_count() const { return fields_.size(); }

  // {"name", "description", "required", "fields": {number: definition}}.
  OrderedJson to_json() const;
  void refresh();  // refreshes every field's typed members

 private:
  void index(size_t position);  // adds fields_[position] to both indexes
  std::vector<Entry> fields_;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> by_text_;
  std::vector<int32_t> by_number_;  // number -> position + 1 (0: none)
};

struct MessageTypeDefinition {
  std::string name;
  std::string category;
  std::string desc;
  OrderedJson to_json() const;  // {"name", "category", "desc"}
};

// The segments a message of a type must contain. `attributes` keeps any further keys the
// reference catalog file carries; `required_segments` is its "required_segments" list.
struct MessageStructure {
  std::vector<std::string> required_segments;
  OrderedJson attributes = OrderedJson::object();
  OrderedJson to_json() const;
  static MessageStructure from_json(const OrderedJson& value);
};

struct VersionOption {
  std::string id;
  std::string release;
  std::string status;
  // Custom profile options only.
  bool custom = false;
  std::string base_version;
  std::string review_status;
  std::string profile_status;
  // {"id", "release", "status"} and for a profile also "base_version", "custom",
  // "review_status", "profile_status".
  OrderedJson to_json() const;
};

struct MessageTypeOption {
  std::string id;
  std::string label;
  std::string family;
  std::string trigger_event;
  std::string category;
  std::string description;
  OrderedJson to_json() const;
};

struct SegmentOption {
  std::string id;
  std::string label;
  std::string description;
  bool required_for_message_type = false;
  int64_t field_count = 0;
  OrderedJson to_json() const;
};

struct CatalogSearchResult {
  std::string kind;  // "segment", "field" or "message_type"
  std::string key;
  std::string label;
  std::string segment;           // segment and field hits
  std::optional<int64_t> field;  // field hits
  OrderedJson definition;        // field and message-type hits; null otherwise
  OrderedJson to_json() const;
};

struct ReferenceSummary {
  std::string version;
  int64_t segment_count = 0;
  int64_t message_type_count = 0;
  std::vector<std::string> documents;
  std::string reference_mode;
  std::string source_detail;
  std::string spec_source;
  OrderedJson to_json() const;
};

struct CustomProfileRef {
  std::string id;
  std::string name;
  std::string status;
  std::string review_status;
};

// Entries in insertion order with a hash index by key.
template <class T>
class OrderedMap {
 public:
  const T* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  T* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces in place or appends.
  T& put(const std::string& key, T value) {
    if (T* existing = find(key)) {
      *existing = std::move(value);
      return *existing;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(key, std::move(value));
    return items_.back().second;
  }
  const std::vector<std::pair<std::string, T>>& items() const { return items_; }
  std::vector<std::pair<std::string, T>>& items() { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() {
    items_.clear();
    index_.clear();
  }

 private:
  std::vector<std::pair<std::string, T>> items_;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> index_;
};

class DefinitionCatalog {
 public:
  std::string version;
  std::optional<std::string> base_version;
  OrderedMap<SegmentDefinition> segments;  // table order, then ZEF, then additions
  OrderedMap<MessageTypeDefinition> message_types;
  std::vector<std::string> available_message_types;  // sorted
  OrderedMap<MessageStructure> message_structures;
  std::vector<VersionOption> available_versions;
  std::string spec_source;
  std::string reference_mode;
  std::string source_detail;
  std::vector<std::string> spec_documents;
  std::optional<std::vector<std::string>> spec_segments;
  std::vector<std::string> segment_names;  // sorted
  std::vector<MessageTypeOption> selectable_message_types;
  std::vector<SegmentOption> selectable_segments;
  std::optional<CustomProfileRef> custom_profile;

  const SegmentDefinition* segment(std::string_view name) const { return segments.find(name); }
  const FieldDefinition* field(std::string_view segment_name, int number) const {
    const SegmentDefinition* s = segments.find(segment_name);
    return s ? s->field(number) : nullptr;
  }
  const MessageTypeDefinition* message_type(std::string_view type) const {
    return message_types.find(type);
  }
  const MessageStructure* structure(std::string_view type) const {
    return message_structures.find(type);
  }
  bool offers_message_type(std::string_view type) const;

  // Every key in the documented order; `versions` is HL7_VERSIONS; `base_version` is null for a
  // standard version; `spec_segments` and `custom_profile` only when present.
  OrderedJson to_json() const;
};

using CatalogPtr = std::shared_ptr<const DefinitionCatalog>;

}  // namespace tavrin::hl7
