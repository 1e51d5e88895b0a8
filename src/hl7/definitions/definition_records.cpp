#include "hl7/definitions/definition_records.h"

#include <algorithm>

#include "hl7/definitions/catalog.h"
#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::hl7 {

using platform::AsText;
using platform::json_as_text;
using platform::json_flag;
using platform::trim;

std::optional<int64_t> positive_whole(const OrderedJson& value) {
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d >= 1 && d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string t = trim(value.get_ref<const std::string&>());
    if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), ::isdigit))
      return std::nullopt;
    const int64_t n = std::stoll(t);
    return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
  }
  return std::nullopt;
}

OrderedJson DetectedProfile::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["profile_id"] = profile_id;
  out["profile_name"] = profile_name;
  out["base_version"] = base_version;
  out["profile_status"] = profile_status;
  out["review_status"] = review_status;
  out["score"] = score;
  OrderedJson list = OrderedJson::array();
  for (const auto& e : evidence) {
    OrderedJson entry = OrderedJson::object();
    entry["path"] = e.path;
    entry["type"] = e.type;
    entry["score"] = e.score;
    list.push_back(std::move(entry));
  }
  out["evidence"] = std::move(list);
  return out;
}

void FieldDefinition::refresh() {
  auto text = [this](const char* key) {
    return platform::member_as_text(attributes, key, AsText::titled);
  };
  name = text("name");
  desc = text("desc");
  type = text("type");
  const auto stated = attributes.find("type");
  if (stated == attributes.end() || stated->is_null()) {
    type_attribute.reset();
  } else {
    type_attribute =
        stated->is_string() ? stated->get<std::string>() : platform::to_json_text(*stated);
  }
  auto len = attributes.find("maxlen");
  maxlen = len == attributes.end() ? std::nullopt : positive_whole(*len);
  auto req = attributes.find("required");
  required = req != attributes.end() && json_flag(*req);
  allowed_values.clear();
  auto allowed = attributes.find("allowed_values");
  if (allowed != attributes.end() && allowed->is_array()) {
    for (const auto& v : *allowed) allowed_values.push_back(json_as_text(v, AsText::titled));
  }
}

const FieldDefinition* SegmentDefinition::field(int number) const {
  if (number < 0 || static_cast<size_t>(number) >= by_number_.size()) return nullptr;
  const int32_t slot = by_number_[static_cast<size_t>(number)];
  return slot == 0 ? nullptr : &fields_[static_cast<size_t>(slot - 1)].definition;
}

const FieldDefinition* SegmentDefinition::field(std::string_view number_text) const {
  auto it = by_text_.find(number_text);
  return it == by_text_.end() ? nullptr : &fields_[it->second].definition;
}

const FieldDefinition* SegmentDefinition::field_numbered(size_t number) const {
  // Only keys of up to four digits are indexed by number.
  if (number > 9999) return field(std::string_view(std::to_string(number)));
  if (number >= by_number_.size()) return nullptr;
  const int32_t slot = by_number_[number];
  if (slot == 0) return nullptr;
  // The index also answers a key like "05" when there is no "5"; only the plain key counts.
  const Entry& entry = fields_[static_cast<size_t>(slot - 1)];
  return entry.number.size() == 1 || entry.number[0] != '0' ? &entry.definition : nullptr;
}

FieldDefinition* SegmentDefinition::mutable_field(std::string_view number_text) {
  auto it = by_text_.find(number_text);
  return it == by_text_.end() ? nullptr : &fields_[it->second].definition;
}

FieldDefinition& SegmentDefinition::put_field(const std::string& number_text,
                                              FieldDefinition definition) {
  if (FieldDefinition* existing = mutable_field(number_text)) {
    *existing = std::move(definition);
    return *existing;
  }
  fields_.push_back({number_text, std::move(definition)});
  // Indexing only the new entry leaves the index as a full rebuild would: a segment of the full
  // catalog file is built field by field.
  index(fields_.size() - 1);
  return fields_.back().definition;
}

void SegmentDefinition::index(size_t i) {
  const std::string& key = fields_[i].number;
  by_text_[key] = i;
  if (!key.empty() && key.size() <= 4 && std::all_of(key.begin(), key.end(), ::isdigit)) {
    const size_t n = std::stoul(key);
    // The numeric index answers the first key of that value; "03" and "3" both read as 3 only
    // when no plain "3" exists.
    if (n >= by_number_.size()) by_number_.resize(n + 1, 0);
    if (by_number_[n] == 0 || key == std::to_string(n)) by_number_[n] = static_cast<int32_t>(i + 1);
  }
}

void SegmentDefinition::refresh() {
  for (auto& entry : fields_) entry.definition.refresh();
}

OrderedJson SegmentDefinition::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["description"] = description;
  out["required"] = required;
  OrderedJson f = OrderedJson::object();
  for (const auto& entry : fields_) f[entry.number] = entry.definition.attributes;
  out["fields"] = std::move(f);
  return out;
}

OrderedJson MessageTypeDefinition::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["category"] = category;
  out["desc"] = desc;
  return out;
}

OrderedJson MessageStructure::to_json() const {
  OrderedJson out = attributes.is_object() ? attributes : OrderedJson::object();
  out["required_segments"] = required_segments;
  return out;
}

MessageStructure MessageStructure::from_json(const OrderedJson& value) {
  MessageStructure structure;
  if (!value.is_object()) return structure;
  structure.attributes = value;
  auto it = value.find("required_segments");
  if (it != value.end() && it->is_array()) {
    for (const auto& s : *it)
      structure.required_segments.push_back(json_as_text(s, AsText::titled));
  }
  return structure;
}

OrderedJson VersionOption::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["release"] = release;
  out["status"] = status;
  if (custom) {
    out["base_version"] = base_version;
    out["custom"] = true;
    out["review_status"] = review_status;
    out["profile_status"] = profile_status;
  }
  return out;
}

OrderedJson MessageTypeOption::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["label"] = label;
  out["family"] = family;
  out["trigger_event"] = trigger_event;
  out["category"] = category;
  out["description"] = description;
  return out;
}

OrderedJson SegmentOption::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["label"] = label;
  out["description"] = description;
  out["required_for_message_type"] = required_for_message_type;
  out["field_count"] = field_count;
  return out;
}

OrderedJson CatalogSearchResult::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["kind"] = kind;
  out["key"] = key;
  out["label"] = label;
  if (kind != "message_type") out["segment"] = segment;
  if (field) out["field"] = *field;
  if (kind != "segment") out["definition"] = definition;
  return out;
}

OrderedJson ReferenceSummary::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["version"] = version;
  out["segment_count"] = segment_count;
  out["message_type_count"] = message_type_count;
  out["documents"] = documents;
  out["reference_mode"] = reference_mode;
  out["source_detail"] = source_detail;
  out["spec_source"] = spec_source;
  return out;
}

bool DefinitionCatalog::offers_message_type(std::string_view type) const {
  return std::binary_search(available_message_types.begin(), available_message_types.end(),
                            std::string(type));
}

OrderedJson DefinitionCatalog::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["version"] = version;
  out["base_version"] = base_version ? OrderedJson(*base_version) : OrderedJson();
  OrderedJson segs = OrderedJson::object();
  for (const auto& [name, segment] : segments.items()) segs[name] = segment.to_json();
  out["segments"] = std::move(segs);
  OrderedJson types = OrderedJson::object();
  for (const auto& [type, def] : message_types.items()) types[type] = def.to_json();
  out["message_types"] = std::move(types);
  out["available_message_types"] = available_message_types;
  OrderedJson structures = OrderedJson::object();
  for (const auto& [type, s] : message_structures.items()) structures[type] = s.to_json();
  out["message_structures"] = std::move(structures);
  OrderedJson versions = OrderedJson::object();
  for (const auto& v : supported_versions()) {
    OrderedJson record = OrderedJson::object();
    record["release"] = v;
    record["status"] = "Supported";
    versions[v] = std::move(record);
  }
  out["versions"] = std::move(versions);
  OrderedJson options = OrderedJson::array();
  for (const auto& o : available_versions) options.push_back(o.to_json());
  out["available_versions"] = std::move(options);
  out["spec_source"] = spec_source;
  out["reference_mode"] = reference_mode;
  out["source_detail"] = source_detail;
  out["spec_documents"] = spec_documents;
  if (spec_segments) out["spec_segments"] = *spec_segments;
  out["segment_names"] = segment_names;
  OrderedJson type_options = OrderedJson::array();
  for (const auto& o : selectable_message_types) type_options.push_back(o.to_json());
  out["selectable_message_types"] = std::move(type_options);
  OrderedJson segment_options = OrderedJson::array();
  for (const auto& o : selectable_segments) segment_options.push_back(o.to_json());
  out["selectable_segments"] = std::move(segment_options);
  if (custom_profile) {
    OrderedJson p = OrderedJson::object();
    p["id"] = custom_profile->id;
    p["name"] = custom_profile->name;
    p["status"] = custom_profile->status;
    p["review_status"] = custom_profile->review_status;
    out["custom_profile"] = std::move(p);
  }
  return out;
}

}  // namespace tavrin::hl7
