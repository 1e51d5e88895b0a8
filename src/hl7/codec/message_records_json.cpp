// The JSON forms of the records a parse produces: metadata, summary, findings and path nodes.
#include "hl7/codec/message.h"
#include "hl7/definitions/catalog.h"

namespace tavrin::hl7 {

using platform::JsonKey;
using platform::operator""_key;

namespace {

// The one layout of the metadata, for the document and for the text.
template <class Out>
void write_metadata(const MessageMetadata& m, Out& out) {
  // All eleven keys are written even when a column is empty, so a reader finds an empty text, not
  // a missing key. `Out` is the tree builder or the text writer; a call used here must exist on
  // both, and the order of the calls is the order of the keys.
  out.begin_object();
  out.key("message_type"_key);
  out.value(m.message_type);
  out.key("trigger_event"_key);
  out.value(m.trigger_event);
  out.key("control_id"_key);
  out.value(m.control_id);
  out.key("hl7_version"_key);
  out.value(m.hl7_version);
  out.key("sending_app"_key);
  out.value(m.sending_app);
  out.key("sending_facility"_key);
  out.value(m.sending_facility);
  out.key("receiving_app"_key);
  out.value(m.receiving_app);
  out.key("receiving_facility"_key);
  out.value(m.receiving_facility);
  out.key("message_datetime"_key);
  out.value(m.message_datetime);
  out.key("patient_id"_key);
  out.value(m.patient_id);
  out.key("patient_name"_key);
  out.value(m.patient_name);
  out.end_object();
}

}  // namespace

OrderedJson MessageMetadata::to_json() const {
  // The tree is taken only after the layout has closed its object.
  platform::JsonTreeBuilder out;
  write_metadata(*this, out);
  return out.take();
}

void write_metadata_json(const MessageMetadata& metadata, platform::JsonTextWriter& out) {
  write_metadata(metadata, out);
}

OrderedJson MessageSummary::to_json() const {
  // The call names the base class because a plain `to_json()` would call this same function
  // without end. The base keys go in first, so the five added below follow them.
  OrderedJson out = MessageMetadata::to_json();
  out["segment_count"] = segment_count;
  out["catalog_version"] = catalog_version;
  out["detected_version"] = detected_version;
  // The key stays when there is no profile and holds null; the explicit `OrderedJson(nullptr)`
  // gives both branches one type.
  out["detected_profile"] = detected_profile ? detected_profile->to_json() : OrderedJson(nullptr);
  out["message_type_info"] = message_type_info.to_json();
  return out;
}

namespace {

// The one layout of a finding, for the document and for the text.
template <class Out>
void write_issue(const ValidationIssue& issue, Out& out) {
  out.begin_object();
  out.key("severity"_key);
  out.value(issue.severity);
  out.key("type"_key);
  out.value(issue.type);
  out.key("message"_key);
  out.value(issue.message);
  // From here on an empty text drops its key altogether, while the three above are written
  // whatever they hold.
  if (!issue.code.empty()) {
    out.key("code"_key);
    out.value(issue.code);
  }
  if (!issue.path.empty()) {
    out.key("path"_key);
    out.value(issue.path);
  }
  if (!issue.segment.empty()) {
    out.key("segment"_key);
    out.value(issue.segment);
  }
  // Presence decides, not the number: a set 0 is written. With `field` 5 and `component` unset,
  // the output gains "field":5 and no component key.
  const auto number = [&](JsonKey name, const std::optional<int64_t>& value) {
    if (!value) return;
    out.key(name);
    out.value(*value);
  };
  number("field"_key, issue.field);
  number("component"_key, issue.component);
  number("repetition"_key, issue.repetition);
  number("line"_key, issue.line);
  number("column"_key, issue.column);
  out.end_object();
}

// The one layout of a path node, for the document and for the text.
template <class Out>
void write_node(const PathNode& node, Out& out) {
  // Shared because the children come at two places: straight after segmentIndex for a segment,
  // after the four position keys for other kinds.
  const auto children = [&] {
    out.key("children"_key);
    out.begin_array();
    for (const auto& child : node.children) out.value(child);
    out.end_array();
  };
  const bool segment = node.kind == "segment";
  out.begin_object();
  out.key("kind"_key);
  out.value(node.kind);
  out.key("path"_key);
  out.value(node.path);
  out.key("label"_key);
  out.value(node.label);
  out.key("index"_key);
  out.value(node.index);
  out.key("value"_key);
  out.value(node.value);
  out.key("rawValue"_key);
  out.value(node.value);
  out.key("parent"_key);
  // The type of this value depends on the kind: a segment gives its parent's number, any other
  // node a path text such as PID-3[2].
  if (segment) {
    platform::write_optional(out, node.parent_segment);
  } else {
    out.value(node.parent);
  }
  out.key("segmentName"_key);
  out.value(node.segment_name);
  out.key("segmentIndex"_key);
  out.value(node.segment_index);
  // A segment ends here, so its object must be closed before the return, or the enclosing output
  // would stay unbalanced.
  if (segment) {
    children();
    out.end_object();
    return;
  }
  // These four keys are written whether or not their number is set, unlike the optional numbers of
  // a finding.
  out.key("fieldPosition"_key);
  platform::write_optional(out, node.field_position);
  out.key("repetitionIndex"_key);
  platform::write_optional(out, node.repetition_index);
  out.key("componentIndex"_key);
  platform::write_optional(out, node.component_index);
  out.key("subcomponentIndex"_key);
  platform::write_optional(out, node.subcomponent_index);
  // A subcomponent has no children key at all; another node without children has an empty array.
  if (node.kind != "subcomponent") children();
  // A repetition gets neither this key nor the two below; a component gets this one only, a field
  // all three.
  if (node.kind == "field" || node.kind == "component") {
    out.key("datatype"_key);
    out.value(node.datatype);
  }
  if (node.kind == "field") {
    out.key("required"_key);
    out.value(node.required);
    out.key("maxLength"_key);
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

OrderedJson ValidationIssue::to_json() const {
  // Going through the same layout as the text form keeps the keys and their order equal in both.
  platform::JsonTreeBuilder out;
  write_issue(*this, out);
  return out.take();
}

void ValidationIssue::write_json(platform::JsonTextWriter& out) const { write_issue(*this, out); }

}  // namespace tavrin::hl7
