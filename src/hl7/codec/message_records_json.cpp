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

namespace {

// The one layout of a path node, for the document and for the text.
template <class Out>
void write_node(const PathNode& node, Out& out) {
  const auto children = [&] {
    out.key("children");
    out.begin_array();
    for (const auto& child : node.children) out.value(child);
    out.end_array();
  };
  const bool segment = node.kind == "segment";
  out.begin_object();
  out.key("kind");
  out.value(node.kind);
  out.key("path");
  out.value(node.path);
  out.key("label");
  out.value(node.label);
  out.key("index");
  out.value(node.index);
  out.key("value");
  out.value(node.value);
  out.key("rawValue");
  out.value(node.value);
  out.key("parent");
  if (segment) {
    platform::write_optional(out, node.parent_segment);
  } else {
    out.value(node.parent);
  }
  out.key("segmentName");
  out.value(node.segment_name);
  out.key("segmentIndex");
  out.value(node.segment_index);
  if (segment) {
    children();
    out.end_object();
    return;
  }
  out.key("fieldPosition");
  platform::write_optional(out, node.field_position);
  out.key("repetitionIndex");
  platform::write_optional(out, node.repetition_index);
  out.key("componentIndex");
  platform::write_optional(out, node.component_index);
  out.key("subcomponentIndex");
  platform::write_optional(out, node.subcomponent_index);
  if (node.kind != "subcomponent") children();
  if (node.kind == "field" || node.kind == "component") {
    out.key("datatype");
    out.value(node.datatype);
  }
  if (node.kind == "field") {
    out.key("required");
    out.value(node.required);
    out.key("maxLength");
    platform::write_optional(out, node.max_length);
  }
  out.end_object();
}

}  // namespace

OrderedJson PathNode::to_json() const {
  platform::JsonTreeBuilder out;
  write_node(*this, out);
  return out.take();
}

void PathNode::write_json(platform::JsonTextWriter& out) const { write_node(*this, out); }

}  // namespace tavrin::hl7
