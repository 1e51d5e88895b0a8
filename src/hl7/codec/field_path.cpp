#include "hl7/codec/field_path.h"

#include <vector>

#include "hl7/codec/parser.h"
#include "hl7/definitions/catalog.h"
#include "platform/text.h"

namespace tavrin::hl7 {

namespace {

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits at `pos` as a number of at most `limit` (leading zeros allowed).
int64_t read_path_number(std::string_view text, size_t& pos, int64_t limit = kMaxPathNumber) {
  if (pos >= text.size() || !is_digit(text[pos])) throw HL7PathError();
  int64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    value = value * 10 + (text[pos] - '0');
    if (value > limit) throw HL7PathError();
    ++pos;
  }
  return value;
}

std::vector<std::string_view> split_view(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  while (true) {
    size_t cut = text.find(separator, begin);
    if (cut == std::string_view::npos) {
      parts.push_back(text.substr(begin));
      return parts;
    }
    parts.push_back(text.substr(begin, cut - begin));
    begin = cut + 1;
  }
}

// The field's new text with the value merged in at the path's component and subcomponent.
std::string merge_value(std::string_view field, const FieldPathRef& ref, std::string_view value,
                        const HL7Delimiters& d) {
  if (!ref.component) return std::string(value);
  std::vector<std::string_view> reps = split_view(field, d.repetition);
  std::vector<std::string_view> comps;
  if (!reps[0].empty()) comps = split_view(reps[0], d.component);
  const size_t c = static_cast<size_t>(*ref.component);
  if (comps.size() < c) comps.resize(c);
  std::string merged_component;
  if (!ref.subcomponent) {
    comps[c - 1] = value;
  } else {
    std::vector<std::string_view> subs;
    if (!comps[c - 1].empty()) subs = split_view(comps[c - 1], d.subcomponent);
    const size_t sn = static_cast<size_t>(*ref.subcomponent);
    if (subs.size() < sn) subs.resize(sn);
    subs[sn - 1] = value;
    merged_component = platform::join(subs, d.subcomponent);
    comps[c - 1] = merged_component;
  }
  std::string first = platform::join(comps, d.component);
  reps[0] = first;
  return platform::join(reps, d.repetition);
}

std::string write_line(std::string_view line, const FieldPathRef& ref, std::string_view value,
                       const HL7Delimiters& d) {
  if (!ref.field) return std::string(value);
  const size_t f = static_cast<size_t>(*ref.field);
  std::vector<std::string_view> parts = split_view(line, d.field);
  std::string out;
  if (ref.segment == "MSH") {
    // The MSH fields are the field character (MSH-1) followed by the parts after the first;
    // the line is rebuilt from MSH-2 on, so MSH-1 never changes.
    const std::string field_char(1, d.field);
    std::vector<std::string_view> fields;
    fields.reserve(std::max(parts.size(), f));
    fields.push_back(field_char);
    for (size_t i = 1; i < parts.size(); ++i) fields.push_back(parts[i]);
    if (fields.size() < f) fields.resize(f);
    std::string merged = merge_value(fields[f - 1], ref, value, d);
    fields[f - 1] = merged;
    out = "MSH";
    out.push_back(d.field);
    std::vector<std::string_view> rest(fields.begin() + 1, fields.end());
    platform::join_into(out, rest, d.field);
    return out;
  }
  if (parts.size() < f + 1) parts.resize(f + 1);
  std::string merged = merge_value(parts[f], ref, value, d);
  parts[f] = merged;
  platform::join_into(out, parts, d.field);
  return out;
}

}  // namespace

FieldPathRef parse_field_path(std::string_view path) {
  std::string_view text = platform::trim_view(path);
  if (text.size() < 3 || !is_name_char(text[0]) || !is_name_char(text[1]) ||
      !is_name_char(text[2])) {
    throw HL7PathError();
  }
  FieldPathRef ref;
  ref.segment = std::string(text.substr(0, 3));
  size_t pos = 3;
  if (pos < text.size() && text[pos] == '[') {
    ++pos;
    if (pos < text.size() && text[pos] == '*') {
      ref.index = 0;
      ++pos;
    } else {
      ref.index = read_path_number(text, pos, kMaxPathOccurrence);
    }
    if (pos >= text.size() || text[pos] != ']') throw HL7PathError();
    ++pos;
  }
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    ref.field = read_path_number(text, pos);
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      ref.component = read_path_number(text, pos);
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        ref.subcomponent = read_path_number(text, pos);
      }
    }
  }
  if (pos != text.size()) throw HL7PathError();
  return ref;
}

std::string get_path_value(const ParsedMessage& parsed, std::string_view path,
                           std::string_view default_value) {
  FieldPathRef ref = parse_field_path(path);
  std::optional<ParsedSegment> segment;
  int64_t seen = 0;
  for (size_t i = 0; i < parsed.segment_count(); ++i) {
    ParsedSegment s = parsed.segment(i);
    if (s.name() != ref.segment) continue;
    ++seen;
    if (ref.index == 0 || ref.index == seen) {
      segment = s;
      break;
    }
  }
  if (!segment) return std::string(default_value);
  if (!ref.field) return std::string(segment->raw());
  std::string_view value =
      *ref.field > 0 ? segment->field_value(static_cast<size_t>(*ref.field)) : std::string_view();
  if (!ref.component) return std::string(value);
  const HL7Delimiters& d = parsed.delimiters;
  if (value.empty() || *ref.component == 0) return std::string(default_value);
  std::string_view first_rep = Pieces(value, d.repetition).first();
  auto comp = Pieces(first_rep, d.component).at(static_cast<size_t>(*ref.component));
  if (!comp) return std::string(default_value);
  if (!ref.subcomponent) return std::string(*comp);
  if (comp->empty() || *ref.subcomponent == 0) return std::string(default_value);
  auto sub = Pieces(*comp, d.subcomponent).at(static_cast<size_t>(*ref.subcomponent));
  return sub ? std::string(*sub) : std::string(default_value);
}

std::string get_path_value(std::string_view content, std::string_view path,
                           std::string_view default_value) {
  parse_field_path(path);  // a bad path fails before the message is read
  return get_path_value(parse_message(content), path, default_value);
}

std::string set_hl7_path(std::string_view content, std::string_view path, std::string_view value) {
  FieldPathRef ref = parse_field_path(path);
  if ((ref.field && *ref.field == 0) || (ref.component && *ref.component == 0) ||
      (ref.subcomponent && *ref.subcomponent == 0)) {
    throw HL7PathError();
  }
  std::string normalized = normalize_hl7_text(content);
  std::vector<std::string_view> lines = split_kept_lines(normalized);
  HL7Delimiters d = lines.empty() ? HL7Delimiters{} : detect_delimiters(lines.front());
  std::string out;
  out.reserve(normalized.size() + value.size() + 16);
  int64_t seen = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\r');
    std::string_view line = lines[i];
    bool matches = line.size() >= 3 && line.substr(0, 3) == ref.segment;
    if (matches) ++seen;
    if (matches && (ref.index == 0 || ref.index == seen)) {
      out += write_line(line, ref, value, d);
    } else {
      out.append(line);
    }
  }
  return out;
}

std::string append_segment(std::string_view content, std::string_view segment_text) {
  std::string base = normalize_hl7_text(content);
  std::string addition = normalize_hl7_text(segment_text);
  if (base.empty()) return addition;
  if (addition.empty()) return base;
  base.push_back('\r');
  base += addition;
  return base;
}

std::string set_field_value(std::string_view content, std::string_view segment_name,
                            int64_t field_number, std::string_view value) {
  return set_hl7_path(content, std::string(segment_name) + "-" + std::to_string(field_number),
                      value);
}

}  // namespace tavrin::hl7
