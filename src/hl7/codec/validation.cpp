#include "hl7/codec/validation.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <set>

#include "hl7/codec/parser.h"
#include "hl7/definitions/catalog.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace tavrin::hl7 {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

size_t leading_digits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return n;
}

// Year, then month, day, hour, minute and second as two digits each, each only after the one
// before it; after the seconds a fraction of one to four digits; then an optional offset.
bool matches_timestamp(std::string_view v) {
  size_t digits = leading_digits(v);
  if (digits < 4 || digits > 14 || digits % 2 != 0) return false;
  size_t pos = digits;
  if (digits == 14 && pos < v.size() && v[pos] == '.') {
    size_t frac = leading_digits(v.substr(pos + 1));
    if (frac < 1 || frac > 4) return false;
    pos += 1 + frac;
  }
  if (pos == v.size()) return true;
  if (v[pos] != '+' && v[pos] != '-') return false;
  std::string_view offset = v.substr(pos + 1);
  return offset.size() == 4 && all_digits(offset);
}

bool matches_number(std::string_view v, bool fraction_allowed) {
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  size_t digits = leading_digits(v);
  if (digits == 0) return false;
  if (digits == v.size()) return true;
  if (!fraction_allowed || v[digits] != '.') return false;
  return all_digits(v.substr(digits + 1));
}

// Characters, not bytes: a UTF-8 sequence counts once.
int64_t character_length(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

ValidationIssue issue(std::string_view severity, std::string_view code, std::string message) {
  ValidationIssue i;
  i.severity = std::string(severity);
  i.type = i.severity;
  i.message = std::move(message);
  i.code = std::string(code);
  return i;
}

std::string field_path_text(std::string_view segment, int64_t field) {
  return std::string(segment) + "-" + std::to_string(field);
}

std::string repetition_path_text(std::string_view segment, int64_t field, size_t r) {
  std::string out = field_path_text(segment, field);
  if (r >= 2) out += "[" + std::to_string(r) + "]";
  return out;
}

// Where findings go. A hostile message can make one finding per two bytes (a field of 64 MB of
// repetition characters makes 64 million), so at most kMaxValidationFindings are kept, in order;
// past that only the first error is still kept when none was, so that "has an error" stays true
// for callers that reject on errors.
class FindingSink {
 public:
  explicit FindingSink(std::vector<ValidationIssue>& out) : out_(out) {}
  bool wants(bool error) const {
    return out_.size() < kMaxValidationFindings || (error && !has_error_);
  }
  void add(ValidationIssue issue) {
    const bool error = issue.severity == "error";
    if (!wants(error)) return;
    has_error_ = has_error_ || error;
    out_.push_back(std::move(issue));
  }

 private:
  std::vector<ValidationIssue>& out_;
  bool has_error_ = false;
};

// The component labels of a data type looked up upper-cased, without building the upper-case text.
const std::vector<std::string_view>* components_of_upper(std::string_view datatype) {
  char upper[16];
  if (datatype.empty() || datatype.size() > sizeof upper) return nullptr;
  for (size_t i = 0; i < datatype.size(); ++i) {
    char c = datatype[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return datatype_components(std::string_view(upper, datatype.size()));
}

// Whether a text cut at `separator` has more than `limit` pieces, given the first separator at
// `first_cut`: counting stops at the first separator past the limit, so a long value is read
// once at most, by memchr.
bool more_pieces_than(std::string_view text, char separator, size_t first_cut, size_t limit) {
  size_t pieces = 2;  // the cut at first_cut makes two
  const char* data = text.data();
  size_t pos = first_cut + 1;
  while (pieces <= limit) {
    if (pos >= text.size()) return false;
    const void* hit = std::memchr(data + pos, separator, text.size() - pos);
    if (!hit) return false;
    ++pieces;
    pos = static_cast<size_t>(static_cast<const char*>(hit) - data) + 1;
  }
  return true;
}

// Calls visit(repetition, number) for each repetition of a non-empty value, given where its
// first repetition character is (npos: none, the value is one repetition).
template <class Visit>
void for_each_repetition(std::string_view value, char separator, size_t first_cut, Visit&& visit) {
  size_t number = 1;
  size_t begin = 0;
  size_t cut = first_cut;
  while (cut != std::string_view::npos) {
    visit(value.substr(begin, cut - begin), number++);
    begin = cut + 1;
    const void* hit = begin < value.size()
                          ? std::memchr(value.data() + begin, separator, value.size() - begin)
                          : nullptr;
    cut = hit ? static_cast<size_t>(static_cast<const char*>(hit) - value.data())
              : std::string_view::npos;
  }
  visit(value.substr(begin), number);
}

// Paths and texts are built only for the findings made: a clean field costs no allocation, and
// each repetition is read once for its repetition and component characters (the components
// past the first only when the data type's list could be exceeded).
void validate_field(const ParsedSegment& segment, const ParsedField& field, const HL7Delimiters& d,
                    FindingSink& out) {
  const std::string_view value = field.value();
  if (value.empty()) return;  // no repetitions: nothing to check
  const std::string_view name = segment.name();
  const int64_t pos = field.position();
  const FieldDefinition* def = field.definition();
  // MSH-1 and MSH-2 are one value at every level whatever they hold.
  const bool single = field.single_value();

  auto located = [&](std::string_view severity, std::string_view code, std::string message,
                     std::string path, std::optional<int64_t> repetition) {
    ValidationIssue i = issue(severity, code, std::move(message));
    i.path = std::move(path);
    i.segment = std::string(name);
    i.field = pos;
    i.repetition = repetition;
    i.line = static_cast<int64_t>(segment.index());
    i.column = field.column_range().start + 1;
    return i;
  };
  auto base = [&] { return field_path_text(name, pos); };

  const size_t first_repetition_cut = value.find(d.repetition);
  if (first_repetition_cut != std::string_view::npos) {
    const char doubled[2] = {d.repetition, d.repetition};
    if (value.find(std::string_view(doubled, 2), first_repetition_cut) != std::string_view::npos) {
      out.add(located("warning", validation_code::EMPTY_REPETITION,
                      "Empty repetition detected in " + base() + ".", base(), std::nullopt));
    }
    if (!single) {
      for_each_repetition(value, d.repetition, first_repetition_cut,
                          [&](std::string_view rep, size_t r) {
                            if (!rep.empty() || !out.wants(false)) return;
                            out.add(located("warning", validation_code::EMPTY_REPETITION,
                                            "Repetition " + std::to_string(r) + " in " + base() +
                                                " is empty.",
                                            repetition_path_text(name, pos, r),
                                            static_cast<int64_t>(r)));
                          });
    }
  }
  if (!def) return;  // the placeholder: type ST, no length, no values

  const std::string_view datatype = def->type;
  const bool patterned = has_datatype_pattern(datatype);
  bool has_allowed = false;
  for (const std::string& v : def->allowed_values) {
    if (!platform::trim_view(v).empty()) has_allowed = true;
  }
  const int64_t maxlen = def->maxlen ? *def->maxlen : 0;
  // Every data type with a component list has at least one label, so only values with two or
  // more components need the lookup.
  const std::vector<std::string_view>* component_list = nullptr;
  bool component_list_known = false;

  auto check = [&](std::string_view rep, size_t r) {
    if (rep.empty()) return;  // one empty component: nothing to check
    const int64_t rnum = static_cast<int64_t>(r);
    auto rpath = [&] { return repetition_path_text(name, pos, r); };
    if (maxlen > 0 && static_cast<int64_t>(rep.size()) > maxlen) {
      int64_t length = character_length(rep);
      if (length > maxlen && out.wants(false)) {
        out.add(located("warning", validation_code::FIELD_LENGTH,
                        rpath() + " length " + std::to_string(length) + " exceeds max length " +
                            std::to_string(maxlen) + ".",
                        rpath(), rnum));
      }
    }
    const size_t component_cut = single ? std::string_view::npos : rep.find(d.component);
    const std::string_view first =
        component_cut == std::string_view::npos ? rep : rep.substr(0, component_cut);
    if (patterned && out.wants(true) && !matches_datatype_pattern(datatype, first)) {
      out.add(located("error", validation_code::DATATYPE,
                      "Value does not conform to " + std::string(datatype) + ".", rpath(), rnum));
    }
    if (has_allowed && out.wants(true)) {
      const auto& values = def->allowed_values;
      const bool allowed = std::any_of(values.begin(), values.end(), [&](const std::string& v) {
        return platform::trim_view(v) == first;
      });
      if (!allowed) {
        // The list in the text is sorted, without blanks or repeats.
        std::set<std::string> listed;
        for (const std::string& v : values) {
          std::string_view trimmed = platform::trim_view(v);
          if (!trimmed.empty()) listed.emplace(trimmed);
        }
        std::string joined;
        for (const std::string& v : listed) {
          if (!joined.empty()) joined += ", ";
          joined += v;
        }
        out.add(located("error", validation_code::ALLOWED_VALUES,
                        "Value must be one of: " + joined + ".", rpath(), rnum));
      }
    }
    if (component_cut == std::string_view::npos) return;
    if (!component_list_known) {
      component_list = components_of_upper(datatype);
      component_list_known = true;
    }
    if (component_list && out.wants(false) &&
        more_pieces_than(rep, d.component, component_cut, component_list->size())) {
      const int64_t extra = static_cast<int64_t>(component_list->size()) + 1;
      ValidationIssue i = located("warning", validation_code::EXTRA_COMPONENT,
                                  "Unexpected extra component for " + base() + " (" +
                                      std::string(datatype) + ").",
                                  rpath() + "." + std::to_string(extra), rnum);
      i.component = extra;
      out.add(std::move(i));
    }
  };
  if (single) {
    check(value, 1);
  } else {
    for_each_repetition(value, d.repetition, first_repetition_cut, check);
  }
}

}  // namespace

bool has_datatype_pattern(std::string_view datatype) {
  if (datatype.size() == 2) {
    return datatype == "DT" || datatype == "TS" || datatype == "NM" || datatype == "SI";
  }
  return datatype.size() == 3 && datatype == "DTM";
}

bool matches_datatype_pattern(std::string_view datatype, std::string_view value) {
  if (datatype == "DT") return (value.size() == 4 || value.size() == 6 || value.size() == 8) && all_digits(value);
  if (datatype == "DTM" || datatype == "TS") return matches_timestamp(value);
  if (datatype == "NM") return matches_number(value, true);
  if (datatype == "SI") return matches_number(value, false);
  return true;
}

OrderedJson ValidationFinding::to_json() const {
  return OrderedJson{{"severity", severity}, {"message", message}, {"code", code}, {"path", path}};
}

std::vector<ValidationIssue> validate_message(const ParsedMessage& parsed,
                                              std::optional<std::string_view> requested_version) {
  std::vector<ValidationIssue> found;
  FindingSink out(found);
  CatalogPtr catalog = parsed.catalog;
  if (!catalog || parsed.version.empty()) {
    std::string_view wanted = !parsed.version.empty()
                                  ? std::string_view(parsed.version)
                                  : (requested_version && !requested_version->empty()
                                         ? *requested_version
                                         : kDefaultVersion);
    catalog = get_catalog(normalize_version(wanted));
  }
  const std::string& catalog_version = catalog->version;

  if (parsed.segment_count() == 0) {
    out.add(issue("error", validation_code::EMPTY, "Message is empty."));
    return found;
  }
  ParsedSegment first = parsed.segment(0);
  if (first.name() != "MSH") {
    ValidationIssue i = issue("error", validation_code::MISSING_MSH, "The first segment must be MSH.");
    i.line = 1;
    out.add(std::move(i));
  } else {
    for (int64_t n : {2, 7, 9, 10, 11, 12}) {
      if (!first.field_value(static_cast<size_t>(n)).empty()) continue;
      ValidationIssue i = issue("error", validation_code::REQUIRED_FIELD,
                                "MSH-" + std::to_string(n) + " is required.");
      i.path = "MSH-" + std::to_string(n);
      i.segment = "MSH";
      i.field = n;
      i.line = 1;
      out.add(std::move(i));
    }
    std::string_view msh12 = first.field_value(12);
    if (!msh12.empty()) {
      std::string message_version = normalize_version(msh12);
      bool matches = message_version == catalog_version ||
                     (catalog->base_version && message_version == normalize_version(*catalog->base_version));
      if (!matches) {
        out.add(issue("warning", validation_code::VERSION_MISMATCH,
                            "Loaded catalog version " + catalog_version +
                                " does not match message version " + std::string(msh12) + "."));
      }
    }
  }

  const HL7Delimiters& d = parsed.delimiters;
  for (size_t slot = 0; slot < parsed.segment_count(); ++slot) {
    ParsedSegment segment = parsed.segment(slot);
    const std::string_view name = segment.name();
    const SegmentDefinition* def = catalog.get() == parsed.catalog.get() ? segment.definition()
                                                                         : catalog->segment(name);
    if (!def) {
      ValidationIssue i = issue("warning", validation_code::UNKNOWN_SEGMENT,
                                "Segment " + std::string(name) + " is not defined for HL7 " +
                                    catalog_version + ".");
      i.path = std::string(name);
      i.segment = std::string(name);
      i.line = static_cast<int64_t>(segment.index());
      out.add(std::move(i));
      continue;
    }
    for (size_t p = 1; p <= segment.field_count(); ++p) {
      if (segment.field_value(p).empty()) continue;  // the usual case for most of a segment
      validate_field(segment, *segment.field(p), d, out);
    }
    for (const SegmentDefinition::Entry& entry : def->fields()) {
      if (!entry.definition.required) continue;
      int64_t number = 0;
      const std::string& text = entry.number;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      bool numeric = ec == std::errc() && ptr == text.data() + text.size() && number > 0;
      std::string_view value = numeric ? segment.field_value(static_cast<size_t>(number)) : std::string_view();
      if (!value.empty()) continue;
      const std::string& field_name = entry.definition.name.empty() ? std::string("Field") : entry.definition.name;
      ValidationIssue i = issue("error", validation_code::REQUIRED_FIELD,
                                std::string(name) + "-" + text + " (" + field_name + ") is required.");
      i.path = std::string(name) + "-" + text;
      i.segment = std::string(name);
      if (numeric) i.field = number;
      i.line = static_cast<int64_t>(segment.index());
      out.add(std::move(i));
    }
  }

  const std::string& type = parsed.summary.message_type;
  if (!type.empty()) {
    const auto& available = catalog->available_message_types;
    // The hashed look-up first: the list is only searched for a type the map lacks.
    bool known = catalog->message_type(type) != nullptr ||
                 std::find(available.begin(), available.end(), type) != available.end();
    if (!known) {
      out.add(issue("warning", validation_code::UNKNOWN_MESSAGE_TYPE,
                          "Message type " + type + " is not recognized in the loaded catalog."));
    }
    const MessageStructure* structure = catalog->structure(type);
    if (!structure) structure = common_message_structures().find(type);
    if (structure) {
      for (const std::string& required : structure->required_segments) {
        bool present = false;
        for (size_t slot = 0; slot < parsed.segment_count() && !present; ++slot) {
          present = parsed.segment(slot).name() == required;
        }
        if (present) continue;
        ValidationIssue i = issue("error", validation_code::MISSING_SEGMENT,
                                  type + " requires segment " + required + ".");
        i.path = required;
        i.segment = required;
        out.add(std::move(i));
      }
    }
  }
  return found;
}

ParsedMessage parse_and_validate(std::string_view content,
                                 std::optional<std::string_view> requested_version) {
  ParsedMessage parsed = parse_message(content, requested_version);
  parsed.validation = validate_message(parsed, requested_version);
  return parsed;
}

std::vector<ValidationFinding> validation_findings(const ParsedMessage& parsed) {
  std::vector<ValidationFinding> out;
  if (!parsed.validation) return out;
  for (const ValidationIssue& i : *parsed.validation) {
    ValidationFinding f;
    f.severity = !i.severity.empty() ? i.severity : i.type;
    f.message = i.message;
    f.code = i.code;
    f.path = i.path;
    out.push_back(std::move(f));
  }
  return out;
}

std::string unescape_hl7_text(std::string_view text, const HL7Delimiters& d) {
  if (d.escape == d.field || text.find(d.escape) == std::string_view::npos) return std::string(text);
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find(d.escape, pos);
    if (start == std::string_view::npos) break;
    const size_t end = text.find(d.escape, start + 1);
    if (end == std::string_view::npos) break;
    out.append(text, pos, start - pos);
    const std::string_view code = text.substr(start + 1, end - start - 1);
    bool decoded = true;
    if (code == "F") {
      out.push_back(d.field);
    } else if (code == "S") {
      out.push_back(d.component);
    } else if (code == "R") {
      out.push_back(d.repetition);
    } else if (code == "E") {
      out.push_back(d.escape);
    } else if (code == "T") {
      out.push_back(d.subcomponent);
    } else if (code == ".br") {
      out.push_back('\n');
    } else if (code.size() >= 3 && code.size() % 2 == 1 && code[0] == 'X') {
      std::string bytes;
      for (size_t i = 1; i + 1 < code.size() && decoded; i += 2) {
        const int high = hex(code[i]);
        const int low = hex(code[i + 1]);
        if (high < 0 || low < 0) decoded = false;
        else bytes.push_back(static_cast<char>(high * 16 + low));
      }
      if (decoded) out += bytes;
    } else {
      decoded = false;
    }
    if (!decoded) out.append(text, start, end - start + 1);
    pos = end + 1;
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

std::string escape_hl7_text(std::string_view text, const HL7Delimiters& d) {
  std::string out;
  out.reserve(text.size());
  auto sequence = [&](std::string_view code) {
    out.push_back(d.escape);
    out.append(code);
    out.push_back(d.escape);
  };
  // A message whose field character is also its escape character (possible when MSH-2 is too
  // short and the defaults fill in) cannot carry an escape sequence: a sequence would itself
  // split the field. The characters that would break the structure become blanks there.
  const bool escapable = d.escape != d.field;
  for (char c : text) {
    if (!escapable && (c == d.field || c == '\r' || c == '\n')) {
      out.push_back(' ');
    } else if (!escapable) {
      out.push_back(c);
    } else if (c == d.escape) {
      sequence("E");
    } else if (c == d.field) {
      sequence("F");
    } else if (c == d.component) {
      sequence("S");
    } else if (c == d.subcomponent) {
      sequence("T");
    } else if (c == d.repetition) {
      sequence("R");
    } else if (c == '\r') {
      sequence("X0D");
    } else if (c == '\n') {
      sequence("X0A");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string build_ack(std::string_view inbound_message, std::string_view acknowledgment_code,
                      std::string_view text) {
  ParsedMessage inbound = parse_message(inbound_message);
  const HL7Delimiters& d = inbound.delimiters;
  const MessageSummary& s = inbound.summary;
  auto or_else = [](const std::string& value, std::string_view fallback) {
    return value.empty() ? std::string(fallback) : value;
  };
  std::string version;
  if (inbound.segment_count() > 0 && inbound.segment(0).name() == "MSH") {
    version = std::string(inbound.segment(0).field_value(12));
  }
  if (version.empty()) {
    version = inbound.detected_profile && !inbound.detected_profile->base_version.empty()
                  ? inbound.detected_profile->base_version
                  : std::string(kDefaultVersion);
  }
  const char fc = d.field;
  std::string ack = "MSH";
  for (const std::string& field :
       {d.encoding_characters(), or_else(s.receiving_app, "ZEZAZUZA7"),
        or_else(s.receiving_facility, "ZOVADIVUV"), or_else(s.sending_app, "REMOTEAPP"),
        or_else(s.sending_facility, "REMOTEFAC"), timestamp_now(), std::string(),
        std::string("ACK"), generate_control_id(), std::string("P"), version}) {
    ack.push_back(fc);
    ack += field;
  }
  ack.push_back('\r');
  ack += "MSA";
  ack.push_back(fc);
  ack.append(acknowledgment_code);
  ack.push_back(fc);
  ack += or_else(s.control_id, "UNKNOWN");
  ack.push_back(fc);
  ack += escape_hl7_text(text, d);
  return ack;
}

std::string parse_ack_code(std::string_view ack_message) {
  ParsedMessage parsed = parse_message(ack_message);
  auto msa = parsed.find_segment("MSA");
  return msa ? std::string(msa->field_value(1)) : std::string();
}

std::string generate_control_id() {
  std::string bytes = platform::random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  return platform::to_upper(platform::hex_encode(bytes).substr(0, 20));
}

std::string timestamp_now() {
  return platform::format_utc(platform::Clock::now(), "%Y%m%d%H%M%S");
}

}  // namespace tavrin::hl7
