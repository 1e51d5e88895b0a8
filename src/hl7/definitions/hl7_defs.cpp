// The per-table-version tables and the structured views of the built-in rows, assembled once.
#include "hl7/definitions/hl7_defs.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace tavrin::hl7::defs {

using platform::OrderedJson;

namespace {

struct VersionTables {
  std::map<std::string, FieldLengths, std::less<>> lengths;
  std::map<std::string, SegmentOverrides, std::less<>> overrides;
  std::map<std::string, VersionMessageTypes, std::less<>> message_types;
  std::unordered_map<std::string, FieldList> fields;
  FieldList no_fields;
  SegmentOverrides no_overrides;
};

const MessageTypeRow* builtin_message_type(std::string_view type) {
  for (const auto& row : message_type_rows()) {
    if (type == row.type) return &row;
  }
  return nullptr;
}

VersionMessageTypes added_types(std::initializer_list<const char*> types) {
  VersionMessageTypes entry;
  for (const char* type : types) {
    if (const MessageTypeRow* row = builtin_message_type(type)) {
      entry.added.push_back(*row);
    } else {
      // BPS^O01: offered by 2.5 without a definition of its own in the message-type table.
      entry.added.push_back({type, "Blood Product Dispense Status", "Blood Product",
                             "Blood product dispense status message"});
    }
  }
  return entry;
}

VersionTables build_tables() {
  VersionTables t;

  // Lengths by version, and the data types a version gives fields differently, as overrides.
  const std::vector<std::string>& versions = table_versions();
  for (const std::string& v : versions) {
    t.lengths[v];
    t.overrides[v];
  }
  for (const auto& row : version_length_rows()) {
    for (size_t i = 0; i < versions.size(); ++i)
      t.lengths[versions[i]][row.segment][std::to_string(row.number)] = row.lengths[i];
  }
  for (const auto& row : version_type_rows()) {
    bool within = false;
    for (const std::string& v : versions) {
      within = within || v == row.first;
      if (!within) continue;
      t.overrides[v][row.segment][std::to_string(row.number)]["type"] = row.type;
      if (v == row.last) break;
    }
  }

  t.message_types = {
      {"2.3.1", added_types({"ADT^A01", "ADT^A02", "ADT^A03", "ADT^A04", "ADT^A08", "ORM^O01",
                             "ORR^O01", "ORU^R01", "ACK"})},
      {"2.4", added_types({"ADT^A05", "ADT^A11", "ADT^A12", "ADT^A13", "OMN^O01", "OMS^O01",
                           "OMG^O01", "OML^O01"})},
      {"2.5", added_types({"ADT^A14", "ADT^A15", "ADT^A16", "SIU^S12", "BPS^O01"})},
      {"2.5.1", {}},
      {"2.6", {}},
      {"2.7", {}},
      {"2.7.1", {}},
  };

  // A segment's fields: the extended definitions where the extended table has the segment (the
  // base definitions of those segments are not used), else the base definitions.
  for (const auto& row : extended_field_rows()) {
    OrderedJson def = OrderedJson::object();
    def["name"] = row.name;
    def["type"] = row.type;
    def["desc"] = row.desc;
    def["maxlen"] = row.maxlen;
    def["optionality"] = row.optionality;
    t.fields[row.segment].emplace_back(std::to_string(row.number), std::move(def));
  }
  for (const auto& row : base_field_rows()) {
    bool extended = false;
    for (const auto& ext : extended_field_rows()) {
      if (std::string_view(ext.segment) == row.segment) {
        extended = true;
        break;
      }
    }
    if (extended) continue;
    OrderedJson def = OrderedJson::object();
    def["name"] = row.name;
    def["type"] = row.type;
    def["desc"] = row.desc;
    def["example"] = row.example;
    t.fields[row.segment].emplace_back(std::to_string(row.number), std::move(def));
  }
  return t;
}

const VersionTables& tables() {
  static const VersionTables instance = build_tables();
  return instance;
}

template <class Map>
auto find_or(const Map& map, std::string_view key, std::string_view fallback) -> const
    typename Map::mapped_type& {
  auto it = map.find(key);
  if (it == map.end()) it = map.find(fallback);
  return it->second;
}

}  // namespace

const std::vector<std::string>& component_count_versions() {
  static const std::vector<std::string> versions = {"2.2",   "2.3", "2.3.1", "2.4",  "2.5",
                                                    "2.5.1", "2.6", "2.7",   "2.7.1"};
  return versions;
}

size_t datatype_component_count(std::string_view datatype, std::string_view version) {
  if (version == "2.8" || version == "2.8.1" || version == "2.8.2") version = "2.7.1";
  const auto& versions = component_count_versions();
  const auto index_of = [&](std::string_view v) {
    return static_cast<size_t>(std::find(versions.begin(), versions.end(), v) - versions.begin());
  };
  const size_t index = index_of(version);
  if (index == versions.size()) return 0;
  for (const auto& row : component_count_rows()) {
    if (datatype != row.type) continue;
    // 2.2 and 2.3 read their fields from the 2.3.1 tables, so a type they lack (2.2 has no XPN,
    // 2.3 no CWE) counts as it does in 2.3.1.
    if (row.counts[index] == 0 && index < index_of("2.3.1"))
      return static_cast<size_t>(row.counts[index_of("2.3.1")]);
    return static_cast<size_t>(row.counts[index]);
  }
  return 0;
}

const std::vector<std::string>& table_versions() {
  static const std::vector<std::string> versions = {"2.3.1", "2.4", "2.5",  "2.5.1",
                                                    "2.6",   "2.7", "2.7.1"};
  return versions;
}

const FieldLengths& get_version_field_lengths(std::string_view table_version) {
  return find_or(tables().lengths, table_version, "2.5.1");
}

const VersionMessageTypes& get_version_message_types(std::string_view table_version) {
  return find_or(tables().message_types, table_version, "2.5.1");
}

const SegmentOverrides& get_version_segments(std::string_view table_version) {
  const auto& overrides = tables().overrides;
  auto it = overrides.find(table_version);
  return it == overrides.end() ? tables().no_overrides : it->second;
}

const FieldList& segment_fields(std::string_view segment) {
  const auto& fields = tables().fields;
  auto it = fields.find(std::string(segment));
  return it == fields.end() ? tables().no_fields : it->second;
}

OrderedJson get_segment_info(std::string_view name) {
  for (const auto& row : segment_rows()) {
    if (name == row.id) {
      OrderedJson info = OrderedJson::object();
      info["name"] = row.name;
      info["required"] = row.required;
      info["description"] = row.description;
      return info;
    }
  }
  OrderedJson info = OrderedJson::object();
  info["name"] = "Unknown Segment";
  info["description"] = "Not defined in HL7 v2.5.1";
  return info;
}

OrderedJson get_field_info(std::string_view segment, int number) {
  for (const auto& row : base_field_rows()) {
    if (segment == row.segment && number == row.number) {
      OrderedJson info = OrderedJson::object();
      info["name"] = row.name;
      info["type"] = row.type;
      info["desc"] = row.desc;
      info["example"] = row.example;
      return info;
    }
  }
  OrderedJson info = OrderedJson::object();
  info["name"] = "Field " + std::to_string(number);
  info["desc"] = "No description available";
  return info;
}

OrderedJson get_message_type_info(std::string_view type) {
  OrderedJson info = OrderedJson::object();
  if (const MessageTypeRow* row = builtin_message_type(type)) {
    info["name"] = row->name;
    info["category"] = row->category;
    info["desc"] = row->desc;
  } else {
    info["name"] = "Unknown";
    info["category"] = "Unknown";
    info["desc"] = "Not defined";
  }
  return info;
}

OrderedJson list_message_types(std::string_view /*version*/) {
  OrderedJson all = OrderedJson::object();
  for (const auto& row : message_type_rows()) all[row.type] = get_message_type_info(row.type);
  return all;
}

OrderedJson list_segments(std::string_view version) {
  const FieldLengths& lengths = get_version_field_lengths(version);
  OrderedJson all = OrderedJson::object();
  for (const auto& row : segment_rows()) {
    OrderedJson segment = get_segment_info(row.id);
    OrderedJson fields = OrderedJson::object();
    const auto seg_lengths = lengths.find(row.id);
    for (const auto& [number, def] : segment_fields(row.id)) {
      OrderedJson copy = def;
      if (seg_lengths != lengths.end()) {
        auto it = seg_lengths->second.find(number);
        if (it != seg_lengths->second.end()) {
          if (it->second > 0) {
            copy["maxlen"] = it->second;
          } else {
            copy.erase("maxlen");
          }
        }
      }
      fields[number] = std::move(copy);
    }
    segment["fields"] = std::move(fields);
    all[row.id] = std::move(segment);
  }
  return all;
}

}  // namespace tavrin::hl7::defs
