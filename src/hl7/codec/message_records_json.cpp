// The JSON forms of the records a parse produces: metadata, summary, findings and path nodes.
#include "hl7/codec/message.h"
#include "hl7/definitions/catalog.h"

namespace tavrin::hl7 {

OrderedJson MessageMetadata::to_json() const {
  return OrderedJson{{"message_type", message_type},
                     {"trigger_event", trigger_event},
                     {"control_id", control_id},
                     {"hl7_version", hl7_version},
                     {"sending_app", sending_app},
                     {"sending_facility", sending_facility},
                     {"receiving_app", receiving_app},
                     {"receiving_facility", receiving_facility},
                     {"message_datetime", message_datetime},
                     {"patient_id", patient_id},
                     {"patient_name", patient_name}};
}

OrderedJson MessageSummary::to_json() const {
  OrderedJson out = MessageMetadata::to_json();
  out["segment_count"] = segment_count;
  out["catalog_version"] = catalog_version;
  out["detected_version"] = detected_version;
  out["detected_profile"] = detected_profile ? detected_profile->to_json() : OrderedJson(nullptr);
  out["message_type_info"] = message_type_info.to_json();
  return out;
}

OrderedJson ValidationIssue::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["severity"] = severity;
  out["type"] = type;
  out["message"] = message;
  if (!code.empty()) out["code"] = code;
  if (!path.empty()) out["path"] = path;
  if (!segment.empty()) out["segment"] = segment;
  if (field) out["field"] = *field;
  if (component) out["component"] = *component;
  if (repetition) out["repetition"] = *repetition;
  if (line) out["line"] = *line;
  if (column) out["column"] = *column;
  return out;
}

OrderedJson PathNode::to_json() const {
  auto opt = [](const std::optional<int64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson out = OrderedJson::object();
  out["kind"] = kind;
  out["path"] = path;
  out["label"] = label;
  out["index"] = index;
  out["value"] = value;
  out["rawValue"] = value;
  if (kind == "segment") {
    out["parent"] = opt(parent_segment);
  } else {
    out["parent"] = parent;
  }
  out["segmentName"] = segment_name;
  out["segmentIndex"] = segment_index;
  if (kind == "segment") {
    OrderedJson kids = OrderedJson::array();
    for (const auto& c : children) kids.push_back(c);
    out["children"] = std::move(kids);
    return out;
  }
  out["fieldPosition"] = opt(field_position);
  out["repetitionIndex"] = opt(repetition_index);
  out["componentIndex"] = opt(component_index);
  out["subcomponentIndex"] = opt(subcomponent_index);
  if (kind != "subcomponent") {
    OrderedJson kids = OrderedJson::array();
    for (const auto& c : children) kids.push_back(c);
    out["children"] = std::move(kids);
  }
  if (kind == "field" || kind == "component") out["datatype"] = datatype;
  if (kind == "field") {
    out["required"] = required;
    out["maxLength"] = opt(max_length);
  }
  return out;
}

}  // namespace tavrin::hl7
