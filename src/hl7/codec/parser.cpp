#include "hl7/codec/parser.h"
#include "hl7/definitions/catalog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "hl7/codec/segment_name_key.h"
#include "hl7/definitions/catalog.h"
#include "hl7/profiles/detection.h"
#include "platform/text.h"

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

}  // namespace

struct ParserAccess {
  static ParsedMessage parse(std::string_view content, std::optional<std::string_view> requested);
  static auto& segments(ParsedMessage& m) { return m.segments_; }
  static const auto& segments(const ParsedMessage& m) { return m.segments_; }
};

// ---- Pieces ----------------------------------------------------------------------------------

Pieces::iterator::iterator(const Pieces* owner, size_t begin) : owner_(owner), begin_(begin) {
  std::string_view text = owner_->text_;
  if (owner_->whole_) {
    current_ = text;
    return;
  }
  size_t cut = text.find(owner_->separator_, begin_);
  current_ = text.substr(begin_, cut == std::string_view::npos ? text.size() - begin_ : cut - begin_);
}

Pieces::iterator& Pieces::iterator::operator++() {
  std::string_view text = owner_->text_;
  if (owner_->whole_) {
    begin_ = std::string_view::npos;
    return *this;
  }
  size_t next = begin_ + current_.size();
  if (next >= text.size()) {
    begin_ = std::string_view::npos;
    return *this;
  }
  begin_ = next + 1;  // past the separator
  size_t cut = text.find(owner_->separator_, begin_);
  current_ = text.substr(begin_, cut == std::string_view::npos ? text.size() - begin_ : cut - begin_);
  return *this;
}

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
  size_t begin = 0;
  size_t end = content.size();
  while (begin < end && is_line_break(content[begin])) ++begin;
  while (end > begin && is_line_break(content[end - 1])) --end;
  std::string_view body = content.substr(begin, end - begin);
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
    for (const ComponentRow& row : component_rows()) out.emplace_back(pack_code(row.type), &row.labels);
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
  return get_field(segment_name, position_, version).to_json();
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

ParsedField ParsedMessage::make_field(const SegmentRecord& segment, size_t position) const {
  ParsedField f;
  f.position_ = static_cast<int>(position);
  f.delimiters_ = delimiters;
  const FieldRecord& record = fields_[segment.first_field + position - 1];
  if (segment.is_msh && position == 1) {
    f.value_ = one_char(delimiters.field);
    f.range_ = {3, 3};
  } else {
    f.value_ = std::string_view(*raw_).substr(record.begin, record.length);
    int64_t start = static_cast<int64_t>(record.begin) - segment.line_begin + segment.column_shift;
    f.range_ = {start, start + static_cast<int64_t>(record.length) - 1};
  }
  f.single_ = segment.is_msh && position <= 2;
  if (segment.definition) f.definition_ = segment.definition->field(static_cast<int>(position));
  return f;
}

size_t ParsedSegment::index() const { return slot_ + 1; }

std::string_view ParsedSegment::name() const {
  std::string_view line = raw();
  return line.size() < 3 ? std::string_view() : line.substr(0, 3);
}

std::string_view ParsedSegment::raw() const {
  const auto& rec = message_->segments_[slot_];
  return std::string_view(*message_->raw_).substr(rec.line_begin, rec.line_length);
}

const SegmentDefinition* ParsedSegment::definition() const {
  return message_->segments_[slot_].definition;
}

std::optional<size_t> ParsedSegment::parent_index() const {
  int64_t parent = message_->segments_[slot_].parent;
  if (parent < 0) return std::nullopt;
  return static_cast<size_t>(parent);
}

size_t ParsedSegment::field_count() const { return message_->segments_[slot_].field_count; }

std::optional<ParsedField> ParsedSegment::field(size_t position) const {
  const auto& rec = message_->segments_[slot_];
  if (position == 0 || position > rec.field_count) return std::nullopt;
  return message_->make_field(rec, position);
}

// Read straight from the records: validation and the summary ask for many values and need no
// definition or delimiters with them.
std::string_view ParsedSegment::field_value(size_t position) const {
  const auto& rec = message_->segments_[slot_];
  if (position == 0 || position > rec.field_count) return {};
  if (rec.is_msh && position == 1) return one_char(message_->delimiters.field);
  const ParsedMessage::FieldRecord& record = message_->fields_[rec.first_field + position - 1];
  return std::string_view(*message_->raw_).substr(record.begin, record.length);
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
  out.value(def ? def->to_json() : get_segment(segment.name(), version).to_json());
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

ParsedMessage::ParsedMessage() : raw_(std::make_shared<const std::string>()) {}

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

std::string patient_name_of(std::string_view pid5, const HL7Delimiters& d) {
  std::string_view rep = first_piece(pid5, d.repetition);
  Pieces comps(rep, d.component);
  std::vector<std::string_view> parts;
  size_t k = 0;
  for (std::string_view c : comps) {
    if (++k > 3) break;
    if (!c.empty()) parts.push_back(c);
  }
  if (parts.empty()) return "";
  std::string out(parts[0]);
  if (parts.size() == 1) return out;
  out += ", ";
  for (size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) out += ' ';
    out += parts[i];
  }
  return out;
}

MessageMetadata metadata_of(const ParsedMessage& m) {
  MessageMetadata meta;
  const HL7Delimiters& d = m.delimiters;
  if (m.segment_count() > 0 && m.segment(0).name() == "MSH") {
    ParsedSegment msh = m.segment(0);
    std::string_view msh9 = msh.field_value(9);
    if (!msh9.empty()) {
      Pieces parts(msh9, d.component);
      if (parts.size() >= 2) {
        auto it = parts.begin();
        std::string_view type = *it;
        std::string_view event = *++it;
        meta.message_type = std::string(type) + "^" + std::string(event);
      } else {
        meta.message_type = std::string(msh9);
      }
      if (!meta.message_type.empty() && msh9.find(d.component) != std::string_view::npos) {
        meta.trigger_event = std::string(*parts.at(2));
      }
    }
    meta.control_id = std::string(msh.field_value(10));
    meta.hl7_version = std::string(msh.field_value(12));
    meta.sending_app = std::string(msh.field_value(3));
    meta.sending_facility = std::string(msh.field_value(4));
    meta.receiving_app = std::string(msh.field_value(5));
    meta.receiving_facility = std::string(msh.field_value(6));
    meta.message_datetime = std::string(msh.field_value(7));
  }
  if (meta.hl7_version.empty()) meta.hl7_version = m.version;
  if (auto pid = m.find_segment("PID")) {
    std::string_view pid3 = pid->field_value(3);
    meta.patient_id = std::string(first_piece(first_piece(pid3, d.repetition), d.component));
    meta.patient_name = patient_name_of(pid->field_value(5), d);
  }
  return meta;
}

}  // namespace

MessageMetadata extract_message_metadata(const ParsedMessage& parsed) { return metadata_of(parsed); }

ParsedMessage ParserAccess::parse(std::string_view content,
                                  std::optional<std::string_view> requested) {
  ParsedMessage m;
  auto buffer = std::make_shared<std::string>(normalize_hl7_text(content));
  m.raw_ = buffer;
  std::string_view raw = *buffer;

  // Offsets are kept in 32 bits; a text beyond that is read up to that size (far above the
  // largest request body the system accepts).
  if (raw.size() > std::numeric_limits<uint32_t>::max()) {
    raw = raw.substr(0, std::numeric_limits<uint32_t>::max());
  }

  // Room for a usual message's records at once (a field takes some eight bytes of text at
  // least, usually more); a larger one grows from there.
  m.segments_.reserve(16);
  m.fields_.reserve(std::min<size_t>(raw.size() / 8 + 16, 256));

  bool first_line = true;
  for_each_kept_line(raw, [&](std::string_view line, size_t line_begin) {
    if (first_line) {
      m.delimiters = delimiters_of_first_line(line);
      first_line = false;
    }
    const char fc = m.delimiters.field;
    ParsedMessage::SegmentRecord rec;
    rec.line_begin = static_cast<uint32_t>(line_begin);
    rec.line_length = static_cast<uint32_t>(line.size());
    rec.first_field = static_cast<uint32_t>(m.fields_.size());
    rec.is_msh = line.size() >= 3 && line.substr(0, 3) == "MSH";
    if (rec.is_msh) {
      m.fields_.push_back({static_cast<uint32_t>(line_begin + 3), 1});  // MSH-1: the field character
    }
    const void* hit = std::memchr(line.data(), fc, line.size());
    if (hit) {
      // One pass over the line: every field character closes a field. Short fields are scanned
      // byte by byte (a library call per field costs more than the field), long ones (documents)
      // by memchr.
      const size_t part0 = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
      rec.column_shift = 4 - static_cast<int64_t>(part0 + 1);
      const char* data = line.data();
      const size_t size = line.size();
      size_t begin = part0 + 1;
      while (true) {
        size_t i = begin;
        const size_t short_end = std::min(size, begin + 32);
        while (i < short_end && data[i] != fc) ++i;
        if (i == short_end && i < size) {
          const void* next = std::memchr(data + i, fc, size - i);
          i = next ? static_cast<size_t>(static_cast<const char*>(next) - data) : size;
        }
        m.fields_.push_back(
            {static_cast<uint32_t>(line_begin + begin), static_cast<uint32_t>(i - begin)});
        if (i >= size) break;
        begin = i + 1;
      }
    }
    rec.field_count = static_cast<uint32_t>(m.fields_.size()) - rec.first_field;
    m.segments_.push_back(rec);
  });

  // Version: a request wins; without one an approved custom profile detected on the message wins
  // over MSH-12, and MSH-12 over the default. Definitions change with the version only, so they
  // are attached once, after it is settled.
  bool has_request = requested && !requested->empty();
  std::string catalog_version = has_request ? normalize_version(*requested) : std::string(kDefaultVersion);
  if (has_request) m.requested_version = catalog_version;
  if (!m.segments_.empty() && m.segment(0).name() == "MSH") {
    std::string_view msh12 = m.segment(0).field_value(12);
    if (!msh12.empty()) m.detected_version = normalize_version(msh12);
    if (!m.detected_version.empty() && !has_request && m.detected_version != catalog_version) {
      catalog_version = m.detected_version;
    }
    if (!has_request) {
      std::string base = m.detected_version.empty() ? catalog_version : m.detected_version;
      m.detected_profile = detect_profile_for_message(content, base);
      if (m.detected_profile) catalog_version = m.detected_profile->profile_id;
    }
  }
  m.version = catalog_version;
  m.catalog = get_catalog(m.version);

  // Segment definitions, looked up once per distinct name.
  struct NameDef {
    uint32_t key;
    const SegmentDefinition* definition;
  };
  std::vector<NameDef> seen;
  std::vector<std::string_view> names;
  names.reserve(m.segments_.size());
  for (size_t i = 0; i < m.segments_.size(); ++i) {
    std::string_view name = m.segment(i).name();
    names.push_back(name);
    const uint32_t key = pack_segment_name(name);
    const SegmentDefinition* def = nullptr;
    bool found = false;
    for (const NameDef& nd : seen) {
      if (nd.key == key) {
        def = nd.definition;
        found = true;
        break;
      }
    }
    if (!found) {
      def = m.catalog ? m.catalog->segment(name) : nullptr;
      seen.push_back({key, def});
    }
    m.segments_[i].definition = def;
  }

  std::vector<std::optional<size_t>> parents = assign_parent_indexes(names);
  for (size_t i = 0; i < m.segments_.size(); ++i) {
    m.segments_[i].parent = parents[i] ? static_cast<int64_t>(*parents[i]) : -1;
  }

  MessageSummary& s = m.summary;
  static_cast<MessageMetadata&>(s) = metadata_of(m);
  s.segment_count = static_cast<int64_t>(m.segments_.size());
  s.catalog_version = m.version;
  s.detected_version = !m.detected_version.empty() ? m.detected_version : s.hl7_version;
  s.detected_profile = m.detected_profile;
  if (m.catalog) {
    const MessageTypeDefinition* info = m.catalog->message_type(s.message_type);
    s.message_type_info = info ? *info : message_type_in(*m.catalog, s.message_type);
  } else {
    s.message_type_info = get_message_type(s.message_type, m.version);
  }
  return m;
}

ParsedMessage parse_message(std::string_view content, std::optional<std::string_view> requested_version) {
  return ParserAccess::parse(content, requested_version);
}

}  // namespace tavrin::hl7
