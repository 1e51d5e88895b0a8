#include "hl7/codec/parser.h"
#include "hl7/definitions/catalog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "hl7/codec/mark_scan.h"
#include "hl7/codec/message_version.h"
#include "hl7/codec/segment_name_key.h"
#include "hl7/definitions/catalog.h"
#include "platform/text.h"
#include "platform/thread_local_cache.h"

namespace tavrin::hl7 {

namespace {

// Each byte as a one-character text that lives for the whole process: MSH-1 is a view of it.
std::string_view one_char(char c) {
  static const std::array<char, 256> table = [] {
    std::array<char, 256> chars{};
    for (int i = 0; i < 256; ++i) chars[static_cast<size_t>(i)] = static_cast<char>(i);
    return chars;
  }();
  return {&table[static_cast<unsigned char>(c)], 1};
}

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (!platform::is_blank_char(c)) return false;
  }
  return true;
}

template <class Visit>
void for_each_kept_line(std::string_view normalized, Visit&& visit) {
  size_t pos = 0;
  const size_t n = normalized.size();
  while (pos <= n && n > 0) {
    const void* hit = pos < n ? std::memchr(normalized.data() + pos, '\r', n - pos) : nullptr;
    size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - normalized.data()) : n;
    std::string_view line = normalized.substr(pos, end - pos);
    if (!line.empty() && !is_blank_line(line)) visit(line, pos);
    if (!hit) break;
    pos = end + 1;
  }
}

HL7Delimiters delimiters_of_first_line(std::string_view first) {
  HL7Delimiters d;
  if (first.size() < 8 || first.substr(0, 3) != "MSH") return d;
  d.field = first[3];
  size_t msh2_begin = 4;
  size_t msh2_end = first.find(d.field, msh2_begin);
  if (msh2_end == std::string_view::npos) msh2_end = first.size();
  std::string_view msh2 = first.substr(msh2_begin, msh2_end - msh2_begin);
  if (msh2.size() >= 4) {
    d.component = msh2[0];
    d.repetition = msh2[1];
    d.escape = msh2[2];
    d.subcomponent = msh2[3];
  }
  return d;
}

std::string_view first_piece(std::string_view text, char separator) {
  size_t cut = text.find(separator);
  return cut == std::string_view::npos ? text : text.substr(0, cut);
}

// ---- data type component labels ---------------------------------------------------------------

struct ComponentRow {
  std::string_view type;
  std::vector<std::string_view> labels;
};

const std::vector<ComponentRow>& component_rows() {
  static const std::vector<std::string_view> person = {"Family Name", "Given Name", "Middle Name",
                                                       "Suffix",      "Prefix",     "Degree"};
  static const std::vector<std::string_view> coded = {"Identifier",
                                                      "Text",
                                                      "Name of Coding System",
                                                      "Alternate Identifier",
                                                      "Alternate Text",
                                                      "Name of Alternate Coding System",
                                                      "Coding System Version ID",
                                                      "Alternate Coding System Version ID",
                                                      "Original Text"};
  static const std::vector<ComponentRow> rows = {
      {"XCN", person},
      {"XPN", person},
      {"FN", {"Family Name", "Given Name"}},
      {"CX",
       {"ID", "Check Digit", "Code", "Assigning Authority", "Identifier Type Code",
        "Assigning Facility"}},
      {"HD", {"Namespace ID", "Universal ID", "Universal ID Type"}},
      {"MC", {"Suite", "Floor", "Street Address", "City", "State", "Zip"}},
      {"XAD",
       {"Street Address", "Other Designation", "City", "State", "Zip", "Country", "Address Type",
        "County Parish", "Census Tract"}},
      {"PLN", {"ID", "Type", "State", "Issuer"}},
      {"TS", {"Time", "Degree of Precision"}},
      {"DR", {"Range Start", "Range End"}},
      {"CP", {"Price", "Price Type", "From Value", "To Value", "Currency Code"}},
      {"MO", {"Price", "Price Type", "Currency Code"}},
      {"SI", {"Sequence ID"}},
      {"IS", {"Value"}},
      {"RP", {"Pointer", "Application", "Namespace ID", "Type", "Other"}},
      {"EL", {"Set ID", "Element", "Sequence", "Field Repeat"}},
      {"CM", {"Message Type", "Trigger Event"}},
      {"CM2", {"Sequence Number", "Identification"}},
      {"CNE", coded},
      {"CWE", coded},
      {"CQ", {"Quantity", "Units"}},
      {"SN", {"Comparator", "Number 1", "Separator/Suffix", "Number 2"}},
      {"TX", {"Text"}},
      {"FT", {"Text"}},
      {"GTS", {"Text"}},
      {"ED", {"Source Type", "Application", "Data", "Type", "Encryption", "Mode", "Site"}},
      {"CM_LR", {"Segment ID", "Sequence", "Field Position"}},
      {"CM_PCF", {"Action Code", "Unique Identifier", "Segment Name"}},
  };
  return rows;
}

// ---- the parse -------------------------------------------------------------------------------

// ---- the scan -------------------------------------------------------------------------------

// Also passes over one leading UTF-8 byte order mark, which editors and converters put first.
std::string_view without_outer_line_breaks(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  size_t begin = 0;
  size_t end = content.size();
  while (begin < end && is_line_break(content[begin])) ++begin;
  while (end > begin && is_line_break(content[end - 1])) --end;
  return content.substr(begin, end - begin);
}

// The first kept line of a text whose lines are split at CR, or none.
std::optional<std::string_view> first_kept_line(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\r', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && !is_blank_line(line)) return line;
    pos = end + 1;
  }
  return std::nullopt;
}

using scan::BlockMarks;
using scan::MarkScanner;

// The set bits of a mask, without a library call: x86-64 does not promise a popcount instruction.
uint32_t bits_set(uint32_t x) {
  if (x == 0) return 0;
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
}

uint16_t capped_count(uint32_t count) {
  return static_cast<uint16_t>(std::min<uint32_t>(count, std::numeric_limits<uint16_t>::max()));
}

}  // namespace

struct ParserAccess {
  static ParsedMessage parse(std::string_view content, std::string* owned,
                             std::optional<std::string_view> requested,
                             const ProfileSource* profiles);
  static bool read_records(std::string_view raw, char* copy, ParsedMessage& m);
  static auto& segments(ParsedMessage& m) { return m.segments_; }
  static const auto& segments(const ParsedMessage& m) { return m.segments_; }
};

// ---- Pieces ----------------------------------------------------------------------------------

size_t Pieces::size() const {
  if (none_) return 0;
  if (whole_) return 1;
  return static_cast<size_t>(std::count(text_.begin(), text_.end(), separator_)) + 1;
}

std::optional<std::string_view> Pieces::at(size_t number) const {
  if (number == 0) return std::nullopt;
  size_t k = 1;
  for (std::string_view piece : *this) {
    if (k == number) return piece;
    ++k;
  }
  return std::nullopt;
}

std::string_view Pieces::first() const { return whole_ ? text_ : first_piece(text_, separator_); }

// ---- delimiters ------------------------------------------------------------------------------

std::string HL7Delimiters::encoding_characters() const {
  return std::string{component, repetition, escape, subcomponent};
}

OrderedJson HL7Delimiters::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["field"] = std::string(1, field);
  out["component"] = std::string(1, component);
  out["repetition"] = std::string(1, repetition);
  out["escape"] = std::string(1, escape);
  out["subcomponent"] = std::string(1, subcomponent);
  return out;
}

HL7Delimiters HL7Delimiters::from_json(const OrderedJson& value) {
  HL7Delimiters d;
  if (!value.is_object()) return d;
  auto take = [&](const char* key, char& target) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!text.empty()) target = text[0];
    }
  };
  take("field", d.field);
  take("component", d.component);
  take("repetition", d.repetition);
  take("escape", d.escape);
  take("subcomponent", d.subcomponent);
  return d;
}

// ---- text functions --------------------------------------------------------------------------

std::string normalize_hl7_text(std::string_view content) {
  std::string_view body = without_outer_line_breaks(content);
  if (body.find('\n') == std::string_view::npos) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      out.push_back('\r');
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out.push_back('\r');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string_view> split_kept_lines(std::string_view normalized) {
  std::vector<std::string_view> lines;
  for_each_kept_line(normalized, [&](std::string_view line, size_t) { lines.push_back(line); });
  return lines;
}

std::vector<std::string> _split_lines(std::string_view content) {
  std::string normalized = normalize_hl7_text(content);
  std::vector<std::string> lines;
  for_each_kept_line(normalized, [&](std::string_view line, size_t) { lines.emplace_back(line); });
  return lines;
}

HL7Delimiters detect_delimiters(std::string_view content) {
  std::string normalized = normalize_hl7_text(content);
  std::optional<std::string_view> first;
  for_each_kept_line(normalized, [&](std::string_view line, size_t) {
    if (!first) first = line;
  });
  return first ? delimiters_of_first_line(*first) : HL7Delimiters{};
}

// ---- data types ------------------------------------------------------------------------------

namespace {

// A data type code of up to eight characters as one number: the lookup runs for every field
// that validation checks.
uint64_t pack_code(std::string_view code) {
  uint64_t key = 0;
  for (char c : code) key = (key << 8) | static_cast<unsigned char>(c);
  return key;
}

}  // namespace

const std::vector<std::string_view>* datatype_components(std::string_view datatype) {
  static const std::vector<std::pair<uint64_t, const std::vector<std::string_view>*>> index = [] {
    std::vector<std::pair<uint64_t, const std::vector<std::string_view>*>> out;
    for (const ComponentRow& row : component_rows())
      out.emplace_back(pack_code(row.type), &row.labels);
    return out;
  }();
  if (datatype.empty() || datatype.size() > 8) return nullptr;
  const uint64_t key = pack_code(datatype);
  for (const auto& [code, labels] : index) {
    if (code == key) return labels;
  }
  return nullptr;
}

std::string component_label(std::string_view datatype, size_t number) {
  const auto* labels = datatype_components(datatype);
  if (labels && number >= 1 && number <= labels->size()) return std::string((*labels)[number - 1]);
  return "Component " + std::to_string(number);
}

// ---- fields and segments ---------------------------------------------------------------------

std::string ParsedField::label() const {
  if (definition_ && !definition_->name.empty()) return definition_->name;
  return "Field " + std::to_string(position_);
}

std::string_view ParsedField::datatype() const {
  if (definition_ && !definition_->type.empty()) return definition_->type;
  return "ST";
}

Pieces ParsedField::repetitions() const {
  if (value_.empty()) return Pieces::none();
  return Pieces(value_, delimiters_.repetition, single_);
}

size_t ParsedField::repetition_count() const { return repetitions().size(); }

Pieces ParsedField::components(std::string_view repetition) const {
  return Pieces(repetition, delimiters_.component, single_);
}

Pieces ParsedField::subcomponents(std::string_view component) const {
  return Pieces(component, delimiters_.subcomponent, single_);
}

OrderedJson ParsedField::definition_json(std::string_view segment_name,
                                         std::string_view version) const {
  if (definition_) return definition_->to_json();
  // The field was looked up in the message's own catalog, the catalog of `version`, and is not
  // there.
  (void)segment_name;
  (void)version;
  return field_placeholder(position_).to_json();
}

namespace {

// The one layout of a parsed field, for the document and for the text.
template <class Out>
void write_field(const ParsedField& field, std::string_view segment_name, std::string_view version,
                 Out& out) {
  out.begin_object();
  out.key("position");
  out.value(field.position());
  out.key("value");
  out.value(field.value());
  out.key("repetitions");
  out.begin_array();
  if (!field.empty()) {
    for (std::string_view rep : field.repetitions()) {
      out.begin_object();
      out.key("raw");
      out.value(rep);
      out.key("components");
      out.begin_array();
      for (std::string_view comp : field.components(rep)) {
        out.begin_object();
        out.key("raw");
        out.value(comp);
        out.key("subcomponents");
        out.begin_array();
        for (std::string_view sub : field.subcomponents(comp)) out.value(sub);
        out.end_array();
        out.end_object();
      }
      out.end_array();
      out.end_object();
    }
  }
  out.end_array();
  out.key("definition");
  out.value(field.definition_json(segment_name, version));
  out.key("column_range");
  out.begin_object();
  out.key("start");
  out.value(field.column_range().start);
  out.key("end");
  out.value(field.column_range().end);
  out.end_object();
  out.end_object();
}

}  // namespace

OrderedJson ParsedField::to_json(std::string_view segment_name, std::string_view version) const {
  platform::JsonTreeBuilder out;
  write_field(*this, segment_name, version, out);
  return out.take();
}

std::string_view ParsedMessage::field_character() const { return one_char(delimiters.field); }

ParsedField ParsedMessage::make_field(const SegmentRecord& segment, size_t position) const {
  ParsedField f;
  f.position_ = static_cast<int>(position);
  f.delimiters_ = delimiters;
  const FieldRecord& record = fields_[segment.first_field + position - 1];
  if (segment.is_msh && position == 1) {
    f.value_ = one_char(delimiters.field);
    f.range_ = {3, 3};
  } else {
    f.value_ = raw().substr(record.begin, record.length);
    int64_t start = static_cast<int64_t>(record.begin) - segment.line_begin + segment.column_shift;
    f.range_ = {start, start + static_cast<int64_t>(record.length) - 1};
  }
  f.single_ = segment.is_msh && position <= 2;
  if (segment.definition) f.definition_ = segment.definition->field(static_cast<int>(position));
  return f;
}

size_t ParsedSegment::index() const { return slot_ + 1; }

std::optional<size_t> ParsedSegment::parent_index() const {
  int64_t parent = message_->segments_[slot_].parent;
  if (parent < 0) return std::nullopt;
  return static_cast<size_t>(parent);
}

std::optional<ParsedField> ParsedSegment::field(size_t position) const {
  const auto& rec = message_->segments_[slot_];
  if (position == 0 || position > rec.field_count) return std::nullopt;
  return message_->make_field(rec, position);
}

std::vector<ParsedField> ParsedSegment::fields() const {
  const auto& rec = message_->segments_[slot_];
  std::vector<ParsedField> out;
  out.reserve(rec.field_count);
  for (size_t p = 1; p <= rec.field_count; ++p) out.push_back(message_->make_field(rec, p));
  return out;
}

namespace {

// The one layout of a parsed segment.
template <class Out>
void write_segment(const ParsedSegment& segment, std::string_view version, Out& out) {
  out.begin_object();
  out.key("index");
  out.value(segment.index());
  out.key("name");
  out.value(segment.name());
  out.key("raw");
  out.value(segment.raw());
  const SegmentDefinition* def = segment.definition();
  out.key("definition");
  // A segment without definition was looked up in the message's own catalog and is not there.
  out.value(def ? def->to_json() : segment_placeholder(segment.name()).to_json());
  out.key("fields");
  out.begin_array();
  for (size_t p = 1; p <= segment.field_count(); ++p) {
    write_field(*segment.field(p), segment.name(), version, out);
  }
  out.end_array();
  const auto parent = segment.parent_index();
  out.key("parentIndex");
  platform::write_optional(out, parent);
  out.end_object();
}

}  // namespace

OrderedJson ParsedSegment::to_json() const {
  platform::JsonTreeBuilder out;
  write_segment(*this, message_->version, out);
  return out.take();
}

// ---- the message -----------------------------------------------------------------------------

// The empty text of a message not read from anything: a view of a literal, owned by nobody.
ParsedMessage::ParsedMessage() : raw_(std::shared_ptr<const char>(), "") {}

std::vector<ParsedSegment> ParsedMessage::segments() const {
  std::vector<ParsedSegment> out;
  out.reserve(segments_.size());
  for (size_t i = 0; i < segments_.size(); ++i) out.push_back(segment(i));
  return out;
}

std::optional<ParsedSegment> ParsedMessage::find_segment(std::string_view name) const {
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (segment(i).name() == name) return segment(i);
  }
  return std::nullopt;
}

namespace {

void write_lookup_of(const ParsedMessage& parsed, platform::JsonTextWriter& out) {
  write_path_lookup(parsed, out);
}
void write_lookup_of(const ParsedMessage& parsed, platform::JsonTreeBuilder& out) {
  out.value(path_lookup_to_json(parsed));
}

// The one layout of a parsed message.
template <class Out>
void write_message(const ParsedMessage& parsed, Out& out) {
  out.begin_object();
  out.key("raw");
  out.value(parsed.raw());
  out.key("line_break");
  out.value(ParsedMessage::line_break);
  out.key("delimiters");
  out.value(parsed.delimiters.to_json());
  out.key("version");
  out.value(parsed.version);
  out.key("detected_version");
  out.value(parsed.detected_version);
  out.key("detected_profile");
  if (parsed.detected_profile) {
    out.value(parsed.detected_profile->to_json());
  } else {
    out.null();
  }
  out.key("requested_version");
  platform::write_optional(out, parsed.requested_version);
  out.key("segments");
  out.begin_array();
  for (size_t i = 0; i < parsed.segment_count(); ++i) {
    write_segment(parsed.segment(i), parsed.version, out);
  }
  out.end_array();
  out.key("summary");
  out.value(parsed.summary.to_json());
  out.key("pathLookup");
  write_lookup_of(parsed, out);
  if (parsed.validation) {
    out.key("validation");
    out.begin_array();
    for (const ValidationIssue& issue : *parsed.validation) out.value(issue.to_json());
    out.end_array();
  }
  out.end_object();
}

}  // namespace

OrderedJson ParsedMessage::to_json() const {
  platform::JsonTreeBuilder out;
  write_message(*this, out);
  return out.take();
}

void ParsedMessage::write_json(platform::JsonTextWriter& out) const { write_message(*this, out); }

std::string to_pretty_json(const ParsedMessage& parsed) {
  return platform::to_json_file_text(parsed.to_json(), 2);
}

// ---- parse -----------------------------------------------------------------------------------

namespace {

// Family name, then the given and middle names: "Family, Given Middle", each part only when
// it has text.
void fill_patient_name(std::string_view pid5, const HL7Delimiters& d, std::string& out) {
  std::string_view rep = first_piece(pid5, d.repetition);
  std::array<std::string_view, 3> parts;
  size_t kept = 0;
  size_t begin = 0;
  for (size_t k = 0; k < 3; ++k) {
    const size_t cut = rep.find(d.component, begin);
    const std::string_view c =
        rep.substr(begin, cut == std::string_view::npos ? std::string_view::npos : cut - begin);
    if (!c.empty()) parts[kept++] = c;
    if (cut == std::string_view::npos) break;
    begin = cut + 1;
  }
  if (kept == 0) return;
  out.assign(parts[0]);
  if (kept == 1) return;
  out += ", ";
  for (size_t i = 1; i < kept; ++i) {
    if (i > 1) out += ' ';
    out += parts[i];
  }
}

// Writes the columns into `meta`, whose texts are empty: straight from the field records, no
// text built twice.
void fill_metadata(const ParsedMessage& m, MessageMetadata& meta) {
  const HL7Delimiters& d = m.delimiters;
  if (m.segment_count() > 0 && m.segment(0).name() == "MSH") {
    ParsedSegment msh = m.segment(0);
    std::string_view msh9 = msh.field_value(9);
    const size_t cut = msh9.find(d.component);
    if (cut != std::string_view::npos) {
      // MSH-9.1 "^" MSH-9.2, and MSH-9.2 as the trigger event; an empty trigger ("ACK^") is
      // the type alone
      const std::string_view type = msh9.substr(0, cut);
      const std::string_view event = first_piece(msh9.substr(cut + 1), d.component);
      meta.message_type.reserve(type.size() + 1 + event.size());
      meta.message_type.append(type);
      if (!event.empty()) meta.message_type.append(1, '^').append(event);
      meta.trigger_event.assign(event);
    } else {
      meta.message_type.assign(msh9);
    }
    meta.control_id.assign(msh.field_value(10));
    meta.hl7_version.assign(msh.field_value(12));
    meta.sending_app.assign(msh.field_value(3));
    meta.sending_facility.assign(msh.field_value(4));
    meta.receiving_app.assign(msh.field_value(5));
    meta.receiving_facility.assign(msh.field_value(6));
    meta.message_datetime.assign(msh.field_value(7));
  }
  if (meta.hl7_version.empty()) meta.hl7_version = m.version;
  if (auto pid = m.find_segment("PID")) {
    std::string_view pid3 = pid->field_value(3);
    meta.patient_id.assign(first_piece(first_piece(pid3, d.repetition), d.component));
    fill_patient_name(pid->field_value(5), d, meta.patient_name);
  }
}

}  // namespace

MessageMetadata extract_message_metadata(const ParsedMessage& parsed) {
  MessageMetadata meta;
  fill_metadata(parsed, meta);
  return meta;
}

// The segment and field records of a text, in one pass: lines split at CR, lines that are empty
// or only white space dropped, fields cut at the field character after the segment name (and
// MSH-1, the field character itself, for MSH lines). False, with nothing kept, when the text holds
// a line feed: such a text must be normalised first. With `copy` set, every byte read is also
// stored there (room for the whole text), so the text is copied in the pass that reads it.
bool ParserAccess::read_records(std::string_view raw, char* copy, ParsedMessage& m) {
  m.segments_.clear();
  m.fields_.clear();
  const std::optional<std::string_view> first = first_kept_line(raw);
  m.delimiters = first ? delimiters_of_first_line(*first) : HL7Delimiters{};
  if (raw.empty()) return true;

  // Room for a usual message's records at once (a field takes some eight bytes of text at
  // least, usually more); a larger one grows from there.
  m.segments_.reserve(16);
  m.fields_.reserve(std::min<size_t>(raw.size() / 8 + 16, 256));

  const char* data = raw.data();
  const size_t size = raw.size();
  const char fc = m.delimiters.field;
  const char rc = m.delimiters.repetition;
  const char cc = m.delimiters.component;
  ParsedMessage::SegmentRecord rec;
  bool in_field = false;  // past the line's first field character
  size_t field_begin = 0;
  uint32_t repetitions = 0;
  uint32_t components = 0;

  auto start_line = [&](size_t begin) {
    // Member by member rather than from a cleared record: the copy of a whole record just written
    // in parts waits for those writes to land.
    rec.line_begin = static_cast<uint32_t>(begin);
    rec.line_length = 0;
    rec.first_field = static_cast<uint32_t>(m.fields_.size());
    rec.field_count = 0;
    rec.column_shift = 0;
    rec.parent = -1;
    rec.definition = nullptr;
    rec.is_msh = size - begin >= 3 && std::memcmp(data + begin, "MSH", 3) == 0;
    if (rec.is_msh) {
      // MSH-1: the field character
      m.fields_.push_back({static_cast<uint32_t>(begin + 3), 1, capped_count(fc == rc ? 1 : 0),
                           capped_count(fc == cc ? 1 : 0)});
    }
    in_field = false;
  };
  auto close_field = [&](size_t end) {
    m.fields_.push_back({static_cast<uint32_t>(field_begin),
                         static_cast<uint32_t>(end - field_begin), capped_count(repetitions),
                         capped_count(components)});
  };
  auto end_line = [&](size_t end) {
    if (in_field) close_field(end);
    std::string_view line(data + rec.line_begin, end - rec.line_begin);
    if (line.empty() || is_blank_line(line)) {
      m.fields_.resize(rec.first_field);
      return;
    }
    rec.line_length = static_cast<uint32_t>(line.size());
    rec.field_count = static_cast<uint32_t>(m.fields_.size()) - rec.first_field;
    m.segments_.push_back(rec);
  };

  const MarkScanner scanner(m.delimiters);
  start_line(0);
  for (size_t base = 0; base < size; base += MarkScanner::kBlock) {
    const unsigned width = static_cast<unsigned>(std::min(MarkScanner::kBlock, size - base));
    char* const out = copy ? copy + base : nullptr;
    const BlockMarks b = width == MarkScanner::kBlock ? scanner.block(data + base, out)
                         : size >= MarkScanner::kBlock
                             ? scanner.last(data + size, width, out ? copy + size : nullptr)
                             : scanner.tail(data + base, width, out);
    if ((b.stops | b.repetitions | b.components) == 0 && width == MarkScanner::kBlock) {
      // Nothing here, and likely nothing for a while: the blocks without a mark change nothing.
      const size_t next = base + MarkScanner::kBlock;
      base = next +
             scanner.unmarked_blocks(data + next, size - next, copy ? copy + next : nullptr) -
             MarkScanner::kBlock;
      continue;
    }
    // The marks not yet counted: those below a stop belong to the field it closes, the stop's
    // own bit to none (a delimiter may equal another), the rest to the field still open.
    uint32_t pending_repetitions = b.repetitions;
    uint32_t pending_components = b.components;
    for (uint32_t stops = b.stops; stops != 0; stops &= stops - 1) {
      const uint32_t lowest = stops & (0u - stops);
      const uint32_t below = lowest - 1;
      const uint32_t upto = below | lowest;
      if ((pending_repetitions | pending_components) & upto) {
        repetitions += bits_set(pending_repetitions & below);
        components += bits_set(pending_components & below);
        pending_repetitions &= ~upto;
        pending_components &= ~upto;
      }
      const size_t at = base + static_cast<unsigned>(__builtin_ctz(stops));
      const char c = data[at];
      if (c == '\n') {
        m.segments_.clear();
        m.fields_.clear();
        return false;
      }
      if (c == '\r') {
        end_line(at);
        start_line(at + 1);
      } else if (!in_field) {
        in_field = true;
        rec.column_shift = 4 - static_cast<int64_t>(at - rec.line_begin + 1);
      } else {
        close_field(at);
      }
      field_begin = at + 1;  // meaningful only once the line's first field character is seen
      repetitions = 0;
      components = 0;
    }
    repetitions += bits_set(pending_repetitions);
    components += bits_set(pending_components);
  }
  end_line(size);
  return true;
}

ParsedMessage ParserAccess::parse(std::string_view content, std::string* owned,
                                  std::optional<std::string_view> requested,
                                  const ProfileSource* profiles) {
  ParsedMessage m;
  // Most texts need no rewriting but the line breaks at both ends cut off: they are copied as
  // they are while they are read, in one pass (a line feed inside sends them the long way,
  // below). A text handed over whole that needs no cutting is kept as it is, not copied.
  std::string_view body = without_outer_line_breaks(content);
  // Offsets are kept in 32 bits; a text beyond that is read up to that size (far above the
  // largest request body the system accepts).
  constexpr size_t kLargest = std::numeric_limits<uint32_t>::max();
  std::shared_ptr<const std::string> taken;
  bool read = false;
  if (body.size() <= kLargest) {
    if (owned && body.size() == owned->size()) {
      taken = std::make_shared<const std::string>(std::move(*owned));
      content = body = *taken;  // a short text moved is a copy: read the one that is kept
      read = read_records(body, nullptr, m);
      m.raw_ = std::shared_ptr<const char>(taken, taken->data());
    } else {
      auto buffer = std::make_shared_for_overwrite<char[]>(std::max<size_t>(body.size(), 1));
      read = read_records(body, buffer.get(), m);
      m.raw_ = std::shared_ptr<const char>(buffer, buffer.get());
    }
    m.raw_size_ = body.size();
  }
  if (!read) {
    auto buffer = std::make_shared<const std::string>(normalize_hl7_text(content));
    std::string_view raw = *buffer;
    raw = raw.substr(0, std::min(raw.size(), kLargest));
    read_records(raw, nullptr, m);
    m.raw_ = std::shared_ptr<const char>(buffer, buffer->data());
    m.raw_size_ = raw.size();
  }

  // Version: a request wins; without one an approved custom profile detected on the message wins
  // over MSH-12, and MSH-12 over the default. Definitions change with the version only, so they
  // are attached once, after it is settled.
  bool has_request = requested && !requested->empty();
  std::string catalog_version =
      has_request ? normalize_version(*requested, profiles) : std::string(kDefaultVersion);
  if (has_request) m.requested_version = catalog_version;
  if (!m.segments_.empty() && m.segment(0).name() == "MSH") {
    std::string_view msh12 =
        message_version_text(m.segment(0).field_value(12), m.delimiters.component);
    if (!msh12.empty()) m.detected_version = normalized_message_version(msh12, profiles);
    if (!m.detected_version.empty() && !has_request && m.detected_version != catalog_version) {
      catalog_version = m.detected_version;
    }
    if (!has_request && profiles) {
      std::string base = m.detected_version.empty() ? catalog_version : m.detected_version;
      m.detected_profile = profiles->detect(content, base);
      if (m.detected_profile) catalog_version = m.detected_profile->profile_id;
    }
  }
  m.version = catalog_version;
  m.catalog = get_catalog(m.version, profiles);

  // Segment definitions by name, from what this thread found in the same catalog before: most
  // messages have the same few segments, so a definition is looked up in the catalog once per
  // thread, not once per message. The catalog is known by its owner, so no other catalog taking
  // its place at the same address is mistaken for it, and the definitions are read only while the
  // message holds it; a message of many distinct names looks the ones past the first
  // kKnownSegments up directly.
  struct NameDef {
    uint32_t key;
    const SegmentDefinition* definition;
  };
  struct KnownSegments {
    std::vector<NameDef> definitions;
    // What the catalog says of the last message type looked up: most messages come with the
    // type of the one before, and the answer depends on the catalog alone.
    bool has_type = false;
    std::string type;
    MessageTypeDefinition type_info;
  };
  constexpr size_t kKnownSegments = 64;
  thread_local platform::ThreadLocalCache<platform::OwnerKey<const DefinitionCatalog>,
                                          KnownSegments, 1>
      known_in;
  KnownSegments* const found_known = known_in.find(m.catalog);
  KnownSegments& known = found_known ? *found_known : known_in.put(m.catalog, KnownSegments{});
  // The packed names, kept for the parent links: on the stack for a usual message.
  constexpr size_t kOnStack = 64;
  const size_t count = m.segments_.size();
  std::array<uint32_t, kOnStack> small_keys;
  std::array<int64_t, kOnStack> small_parents;
  std::vector<uint32_t> large_keys;
  std::vector<int64_t> large_parents;
  std::span<uint32_t> keys(small_keys.data(), std::min(count, kOnStack));
  std::span<int64_t> parents(small_parents.data(), keys.size());
  if (count > kOnStack) {
    large_keys.resize(count);
    large_parents.resize(count);
    keys = large_keys;
    parents = large_parents;
  }
  for (size_t i = 0; i < count; ++i) {
    std::string_view name = m.segment(i).name();
    const uint32_t key = pack_segment_name(name);
    keys[i] = key;
    const SegmentDefinition* def = nullptr;
    bool found = false;
    for (const NameDef& nd : known.definitions) {
      if (nd.key == key) {
        def = nd.definition;
        found = true;
        break;
      }
    }
    if (!found) {
      def = m.catalog ? m.catalog->segment(name) : nullptr;
      if (known.definitions.size() < kKnownSegments) known.definitions.push_back({key, def});
    }
    m.segments_[i].definition = def;
  }

  link_parent_segments(keys, parents);
  for (size_t i = 0; i < count; ++i) m.segments_[i].parent = parents[i];

  MessageSummary& s = m.summary;
  fill_metadata(m, s);
  s.segment_count = static_cast<int64_t>(m.segments_.size());
  s.catalog_version = m.version;
  s.detected_version = !m.detected_version.empty() ? m.detected_version : s.hl7_version;
  s.detected_profile = m.detected_profile;
  if (m.catalog) {
    if (!known.has_type || known.type != s.message_type) {
      // Assigned in each branch: a conditional expression would copy the catalog's record first.
      if (const MessageTypeDefinition* info = m.catalog->message_type(s.message_type)) {
        known.type_info = *info;
      } else {
        known.type_info = message_type_in(*m.catalog, s.message_type);
      }
      known.type = s.message_type;
      known.has_type = true;
    }
    s.message_type_info = known.type_info;
  } else {
    s.message_type_info = get_message_type(s.message_type, m.version, profiles);
  }
  return m;
}

ParsedMessage parse_message(std::string_view content,
                            std::optional<std::string_view> requested_version,
                            const ProfileSource* profiles) {
  return ParserAccess::parse(content, nullptr, requested_version, profiles);
}

ParsedMessage parse_owned_message(std::string content,
                                  std::optional<std::string_view> requested_version,
                                  const ProfileSource* profiles) {
  return ParserAccess::parse(content, &content, requested_version, profiles);
}

}  // namespace tavrin::hl7
