/*
 * Parses HL7 message text into the answer the editor shows, edits that text, and builds new
 * messages from placeholder values. Edits work on the text, not on the parsed form: each one
 * produces a new string and parses it again, so the answer describes the message as it stands
 * after the edit. One template lays out the answer for both the JSON document and the JSON text.
 * New messages are put together from a header line and body lines and are returned as plain text,
 * without being parsed. The service methods are const and keep no message between calls; what the
 * parses and catalog lookups share is `profiles_`.
 */
#include "editor/editor_service.h"

#include <algorithm>
#include <array>

#include "editor/errors.h"
#include "editor/message_views.h"
#include "hl7/codec/field_path.h"
#include "hl7/codec/parser.h"
#include "hl7/codec/validation.h"
#include "hl7/definitions/catalog.h"
#include "platform/text.h"

namespace tavrin::editor {

using platform::operator""_key;

namespace {

// An empty version text counts the same as an absent one, so the parser sees a single "not
// requested" case.
std::optional<std::string_view> requested(Version version) {
  if (!version || version->empty()) return std::nullopt;
  return version;
}

// A segment line of `count` fields from the listed (position, value) pairs.
std::string segment_line(std::string_view name, size_t count,
                         std::initializer_list<std::pair<size_t, std::string>> values) {
  // All `count` fields exist from the start, so positions that are not listed come out empty:
  // count 3 with {1, "1"} and {3, "x"} gives "NTE|1||x".
  std::vector<std::string> fields(count);
  // Positions are HL7 field numbers counted from 1, hence the -1. They must lie within 1 to
  // `count`, as nothing here checks them.
  for (const auto& [position, value] : values) fields[position - 1] = value;
  std::string line(name);
  for (const auto& field : fields) {
    line.push_back('|');
    line += field;
  }
  return line;
}

// The lines come back in the order PID, NK1, PV1, and callers append them in that order. The "^"
// inside the values is the component separator of the default MSH-2 in `msh_line`.
std::vector<std::string> patient_block(const std::string& ts) {
  return {
      segment_line("PID", 13,
                   {{1, "1"},
                    {3, "PATIENT_ID^^^ASSIGNING_AUTHORITY^MR"},
                    {5, "PATIENT_LAST^PATIENT_FIRST^MIDDLE"},
                    {7, "19800101"},
                    {8, "U"},
                    {11, "PATIENT_STREET^PATIENT_CITY^ST^12345^USA"},
                    {13, "(555)555-0100"}}),
      segment_line(
          "NK1", 5,
          {{1, "1"}, {2, "CONTACT_LAST^CONTACT_FIRST"}, {3, "SPOUSE"}, {5, "(555)555-0101"}}),
      segment_line("PV1", 43,
                   {{1, "1"},
                    {2, "O"},
                    {3, "POINT_OF_CARE^ROOM^BED^FACILITY"},
                    {7, "ATTENDING_ID^ATTENDING_LAST^ATTENDING_FIRST"},
                    {18, "VISIT_NUMBER"},
                    {43, ts}}),
  };
}

// The placer and filler numbers are derived from `cid` exactly as in `obr_line`, so the ORC and
// OBR of one message name the same order. Change the prefixes in both places together.
std::string orc_line(const std::string& order_control, const std::string& ts,
                     const std::string& cid) {
  return segment_line("ORC", 11,
                      {{1, order_control},
                       {2, "PLACER_ORDER_" + cid},
                       {3, "FILLER_ORDER_" + cid},
                       {8, ts},
                       {11, "ORDERING_ID^ORDERING_LAST^ORDERING_FIRST"}});
}

std::string obr_line(const std::string& service, const std::string& ts, const std::string& cid) {
  return segment_line("OBR", 25,
                      {{1, "1"},
                       {2, "PLACER_ORDER_" + cid},
                       {3, "FILLER_ORDER_" + cid},
                       {4, service},
                       {7, ts},
                       {16, "ORDERING_ID^ORDERING_LAST^ORDERING_FIRST"},
                       {22, ts},
                       {25, "F"}});
}

// Gives the lines that follow MSH. The comparisons are exact, so `type` and `event` must already
// be upper case, as `build_message` makes them. Only ORM^O01 and ORU^R01 have bodies of their own;
// any other pair, such as ORM with a different trigger, falls through to the EVN, patient and DG1
// body at the end.
std::vector<std::string> message_body(const std::string& type, const std::string& event,
                                      const std::string& ts, const std::string& cid) {
  std::vector<std::string> body;
  const auto add_patient = [&] {
    // The vector returned by `patient_block` lives until the loop ends and nobody else uses it, so
    // its lines can be moved out instead of copied.
    for (auto& line : patient_block(ts)) body.push_back(std::move(line));
  };
  if (type == "ORM" && event == "O01") {
    add_patient();
    body.push_back(orc_line("NW", ts, cid));
    body.push_back(obr_line("TEST_CODE^Test Name To Order^L", ts, cid));
    body.push_back(segment_line(
        "NTE", 3,
        {{1, "1"}, {3, "Replace TEST_CODE and Test Name To Order with the orderable test."}}));
    return body;
  }
  if (type == "ORU" && event == "R01") {
    add_patient();
    body.push_back(orc_line("RE", ts, cid));
    body.push_back(obr_line("PANEL_CODE^Panel Name^L", ts, cid));
    struct Observation {
      const char* code;
      const char* value;
      const char* units;
      const char* range;
      const char* flag;
    };
    // The last entry has no units, range or flag. Its empty strings still take up their fields in
    // the OBX line, so the later positions do not shift.
    static const std::array<Observation, 4> observations = {{
        {"GLU^Glucose^L", "Glucose Result Value", "mg/dL", "70-99", "N"},
        {"CREAT^Creatinine^L", "Creatinine Result Value", "mg/dL", "0.6-1.3", "N"},
        {"WBC^White Blood Cell Count^L", "White Blood Cell Count Result Value", "10*3/uL",
         "4.0-11.0", "N"},
        {"NOTE^Result Comment^L", "Result Comment Text", "", "", ""},
    }};
    for (size_t i = 0; i < observations.size(); ++i) {
      const Observation& o = observations[i];
      // OBX-1 numbers the observations from 1 while `i` starts at 0. The value type is "ST" for
      // all of them because each value is placeholder text.
      body.push_back(segment_line("OBX", 14,
                                  {{1, std::to_string(i + 1)},
                                   {2, "ST"},
                                   {3, o.code},
                                   {5, o.value},
                                   {6, o.units},
                                   {7, o.range},
                                   {8, o.flag},
                                   {11, "F"},
                                   {14, ts}}));
    }
    body.push_back(segment_line(
        "NTE", 3,
        {{1, "1"}, {3, "Replace each OBX-5 placeholder with the actual observation result."}}));
    return body;
  }
  // The trigger alone picks the wording, whatever the type is. A01 gives
  // "OPERATOR_ID^Admit_Patient" in EVN-5; ADT with A08 has no wording of its own and gives
  // "OPERATOR_ID^ADT^A08"; with no trigger the type stands alone.
  std::string reason = event == "A01"   ? "Admit Patient"
                       : event == "A02" ? "Transfer Patient"
                       : event == "A03" ? "Discharge Patient"
                       : event.empty()  ? type
                                        : type + "^" + event;
  std::replace(reason.begin(), reason.end(), ' ', '_');
  body.push_back(segment_line("EVN", 5, {{1, event}, {2, ts}, {5, "OPERATOR_ID^" + reason}}));
  add_patient();
  body.push_back(segment_line(
      "DG1", 5, {{1, "1"}, {3, "DIAGNOSIS_CODE^DIAGNOSIS_DESCRIPTION^ICD-10"}, {5, "A"}}));
  return body;
}

// MSH-2 to MSH-12 with the defaults, then the overrides of `fields` by number text.
std::string msh_line(const std::string& type, const std::string& event, std::string_view version,
                     const std::string& ts, const std::string& cid, const OrderedJson& fields) {
  // Index 0 holds MSH-2, so MSH-n sits at index n - 2. MSH-1 is missing because it is the field
  // separator itself, which the first "|" written after "MSH" supplies.
  std::array<std::string, 11> values = {"^~\\&",
                                        "VARNELAPP",
                                        "ZOVADIVUV",
                                        "RECEIVINGAPP",
                                        "RECEIVINGFAC",
                                        ts,
                                        "",
                                        event.empty() ? type : type + "^" + event,
                                        cid,
                                        "P",
                                        std::string(version)};
  if (fields.is_object()) {
    // Only the keys "2" to "12" are looked up, so "1" and unknown keys have no effect, and a
    // `fields` that is not an object leaves every default in place. For example, {"10": "X1"}
    // replaces values[8].
    for (size_t number = 2; number <= 12; ++number) {
      const auto it = fields.find(std::to_string(number));
      if (it == fields.end()) continue;
      // A null blanks the default rather than keeping it; a number or other value is written as
      // its JSON text, so 5 becomes "5". The body lines are built from the caller's type, event
      // and control id, not from these overrides.
      values[number - 2] = it->is_string() ? it->get<std::string>()
                           : it->is_null() ? std::string()
                                           : platform::to_json_text(*it);
    }
  }
  std::string line = "MSH";
  for (const auto& value : values) {
    line.push_back('|');
    line += value;
  }
  return line;
}

}  // namespace

namespace {

// These overload pairs let `write_result` stay one template: the text writer is written to
// directly, while the tree builder is handed a finished JSON value. Both overloads of a pair must
// yield the same content, or the two forms of the answer would differ.
void write_lookup_of(const hl7::ParsedMessage& parsed, platform::JsonTextWriter& out) {
  hl7::write_path_lookup(parsed, out);
}
void write_lookup_of(const hl7::ParsedMessage& parsed, platform::JsonTreeBuilder& out) {
  out.value(hl7::path_lookup_to_json(parsed));
}
void write_metadata_of(const hl7::MessageMetadata& metadata, platform::JsonTextWriter& out) {
  hl7::write_metadata_json(metadata, out);
}
void write_metadata_of(const hl7::MessageMetadata& metadata, platform::JsonTreeBuilder& out) {
  out.value(metadata.to_json());
}

template <class Out>
void write_delimiters(const MessageDelimiters& d, Out& out) {
  // The view is given its length of 1 explicitly because a lone char has no terminator to mark its
  // end.
  const auto put = [&out](platform::JsonKey key, const char& c) {
    out.key(key);
    out.value(std::string_view(&c, 1));
  };
  out.begin_object();
  put("field"_key, d.field);
  put("component"_key, d.component);
  put("repetition"_key, d.repetition);
  put("escape"_key, d.escape);
  put("subcomponent"_key, d.subcomponent);
  out.end_object();
}

// The one layout of the editor's answer, for the document and for the text.
template <class Out>
void write_result(const EditorParseResult& result, Out& out) {
  const ParsedView view(result.parsed);
  // The order of these calls is the order of keys in the answer, and every `key` must be followed
  // by exactly one value, object or array.
  out.begin_object();
  out.key("raw"_key);
  out.value(view.raw());
  out.key("version"_key);
  out.value(view.version());
  out.key("delimiters"_key);
  write_delimiters(view.delimiters(), out);
  out.key("metadata"_key);
  write_metadata_of(view.metadata(), out);
  out.key("segments"_key);
  out.begin_array();
  for (size_t i = 0; i < view.segment_count(); ++i) {
    const ParsedSegmentView segment = view.segment(i);
    out.begin_object();
    out.key("index"_key);
    out.value(segment.index());
    out.key("name"_key);
    out.value(segment.name());
    out.key("raw"_key);
    out.value(segment.raw());
    out.key("fields"_key);
    out.begin_array();
    // Fields are numbered from 1 as in HL7, so the bound is inclusive, unlike the segment loop,
    // which counts from 0.
    for (size_t p = 1; p <= segment.field_count(); ++p) {
      write_answer_field(segment.field(p), view.delimiters(), out);
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
  out.key("validation"_key);
  write_validation_list(view.validation(), out);
  out.key("embeddedDocuments"_key);
  out.begin_array();
  for (const auto& document : result.embedded_documents) out.value(document.to_json());
  out.end_array();
  out.key("stats"_key);
  write_stats(view, out);
  // Without the tree the key is left out altogether rather than written as null.
  if (result.include_tree) {
    out.key("tree"_key);
    write_tree(view, out);
  }
  out.key("pathLookup"_key);
  write_lookup_of(result.parsed, out);
  out.end_object();
}

}  // namespace

OrderedJson EditorParseResult::to_json() const {
  platform::JsonTreeBuilder out;
  write_result(*this, out);
  return out.take();
}

void EditorParseResult::write_json(platform::JsonTextWriter& out) const {
  write_result(*this, out);
}

EditorParseResult EditorService::parse_message(std::string_view content, Version version,
                                               bool include_tree) const {
  EditorParseResult result;
  result.parsed = hl7::parse_and_validate(content, requested(version), profiles_);
  // The search reads the parsed message, so it has to follow the parse. Its findings are stored in
  // the result, and writing the answer does not search again.
  result.embedded_documents = find_embedded_documents(result.parsed);
  result.include_tree = include_tree;
  return result;
}

OrderedJson EditorService::validate_message(std::string_view content, Version version) const {
  const hl7::ParsedMessage parsed = hl7::parse_and_validate(content, requested(version), profiles_);
  // The model serves only to count and serialise: nothing but its validation list is filled, and
  // that list keeps its initial state when the parse gave no validation.
  MessageModel findings;
  if (parsed.validation) findings.validation = *parsed.validation;
  OrderedJson out = OrderedJson::object();
  out["is_valid"] = findings.is_valid();
  out["error_count"] = findings.error_count();
  out["warning_count"] = findings.warning_count();
  out["validation"] = findings.validation_json();
  return out;
}

namespace {

// The strict check first, then the codec's writer, whose own refusals (a field number 0, a
// number too large to pad out) are invalid input just the same.
std::string write_value(std::string_view content, std::string_view path, std::string_view value) {
  // The result is dropped because the call is made for the error it throws on a path it rejects.
  // It stands outside the try block, so that error passes through unchanged.
  parse_field_path(path);
  try {
    return hl7::set_hl7_path(content, platform::trim_view(path), value);
  } catch (const hl7::HL7PathError& error) {
    // Only the codec's path error is translated, keeping its text as the message; other exceptions
    // go on to the caller as they are.
    throw EditorInvalidInput(error.what());
  }
}

}  // namespace

EditorParseResult EditorService::update_field(std::string_view content, std::string_view path,
                                              std::string_view value, Version version) const {
  return parse_message(write_value(content, path, value), version);
}

EditorParseResult EditorService::update_fields(std::string_view content,
                                               const std::vector<FieldUpdate>& updates,
                                               Version version) const {
  std::string text(content);
  // Updates apply in order, each to the text the one before it left, so of two updates to the same
  // path the later value stands. An entry with an empty path is skipped, but a rejected path
  // throws and the whole set is abandoned, as the partly edited text is local.
  for (const auto& update : updates) {
    if (update.path.empty()) continue;
    text = write_value(text, update.path, update.value);
  }
  return parse_message(text, version);
}

EditorParseResult EditorService::add_segment(std::string_view content,
                                             std::string_view segment_text) const {
  return parse_message(hl7::append_segment(content, segment_text));
}

EditorParseResult EditorService::delete_segment(std::string_view content,
                                                std::string_view segment_name,
                                                int64_t occurrence) const {
  std::string text;
  int64_t seen = 0;
  // `occurrence` counts from 1 among the lines whose first three characters equal the name. With
  // three OBX lines and occurrence 2, `seen` runs 1, 2, 3 and only the second is left out. The
  // count moves only on matching lines, thanks to the order of the && operands. An occurrence of
  // 0, a negative one or one beyond the last match removes nothing, and no error is raised.
  for (const auto& line : hl7::_split_lines(content)) {
    const bool named = line.size() >= 3 && std::string_view(line).substr(0, 3) == segment_name;
    if (named && ++seen == occurrence) continue;
    // The separator goes in front of a line, and only once there is text, so deleting the first
    // line leaves no leading carriage return and the result has none at the end.
    if (!text.empty()) text.push_back('\r');
    text += line;
  }
  return parse_message(text);
}

std::string EditorService::build_message(std::string_view message_type,
                                         std::string_view trigger_event, std::string_view version,
                                         const OrderedJson& fields) const {
  // Control id and timestamp are drawn once and passed to both header and body, so the default
  // MSH-10 matches the order numbers and the default MSH-7 matches the body's times.
  const std::string cid = hl7::generate_control_id();
  const std::string ts = hl7::timestamp_now();
  std::string type = platform::to_upper(message_type);
  std::string event = platform::to_upper(trigger_event);
  // A type written with its trigger ("ACK^", "ADT^A04") is split as MSH-9 is; a type given
  // without a trigger is the type alone, and neither given is an admission.
  if (const size_t caret = type.find('^'); caret != std::string::npos) {
    // A separately given trigger wins over the one in the type. For "ADT^A04^ADT_A01" the carets
    // are at 3 and 7, so 7 - 3 - 1 = 3 characters give "A04". Without a second caret the count
    // becomes huge and `substr` stops at the end of the text; "ACK^" gives an empty trigger.
    if (event.empty()) event = type.substr(caret + 1, type.find('^', caret + 1) - caret - 1);
    // This cuts the trigger off the type, so it must come after the trigger has been read.
    type.resize(caret);
  }
  // This test follows the split so that "^A04", whose type part is empty, becomes ADT with A04
  // kept.
  if (type.empty()) {
    type = "ADT";
    if (event.empty()) event = "A01";
  }
  std::string text = msh_line(type, event, version, ts, cid, fields);
  for (const auto& line : message_body(type, event, ts, cid)) {
    text.push_back('\r');
    text += line;
  }
  return text;
}

std::string EditorService::create_ack(std::string_view content, std::string_view code,
                                      std::string_view text) const {
  return hl7::build_ack(content, code, text);
}

OrderedJson EditorService::get_field_info(std::string_view segment_name, int field_position,
                                          std::string_view version) const {
  // Here the version goes to the catalog as given; the catalog lookups do not turn an empty one
  // into "absent" as the parsing methods do.
  return hl7::get_field(segment_name, field_position, version, profiles_).to_json();
}

OrderedJson EditorService::get_segment_info(std::string_view segment_name,
                                            std::string_view version) const {
  return hl7::get_segment(segment_name, version, profiles_).to_json();
}

OrderedJson EditorService::search_definitions(std::string_view query,
                                              std::string_view version) const {
  OrderedJson hits = OrderedJson::array();
  // A blank query gives an empty array without reaching the catalog.
  if (platform::trim_view(query).empty()) return hits;
  for (const auto& hit : hl7::search_catalog(query, version, 25, profiles_))
    hits.push_back(hit.to_json());
  return hits;
}

std::string create_empty_message(std::string_view version) {
  const std::string cid = hl7::generate_control_id();
  const std::string ts = hl7::timestamp_now();
  // The result is the MSH line alone, with no body and no closing carriage return. The empty
  // object means no overrides, so every header default applies.
  return msh_line("ADT", "A01", version, ts, cid, OrderedJson::object());
}

}  // namespace tavrin::editor
