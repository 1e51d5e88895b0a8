// Where the PDF documents of a message stand in its text, and how a redacted document is written
// back in their place: the message side of the embedded-document pass, apart from the reading and
// redacting of the PDF itself (embedded_pdf_redaction.cpp).
#include <algorithm>
#include <set>

#include "editor/anonymizer/embedded_pdf_redaction.h"
#include "editor/message_model.h"
#include "hl7/codec/field_path.h"
#include "hl7/codec/parser.h"
#include "platform/text.h"

namespace tavrin::editor {

namespace {

struct Span {
  size_t start = 0;
  size_t length = 0;
};

// CR LF, CR and LF all end a line.
std::vector<Span> split_lines(std::string_view text) {
  std::vector<Span> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back({start, i - start});
    if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return lines;
}

std::vector<Span> split_spans(std::string_view text, char separator) {
  std::vector<Span> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != separator) continue;
    parts.push_back({start, i - start});
    start = i + 1;
  }
  return parts;
}

std::vector<std::string> split_text(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (const Span& span : split_spans(text, separator))
    parts.emplace_back(text.substr(span.start, span.length));
  return parts;
}

std::string line_break_of(std::string_view text) {
  if (text.find("\r\n") != std::string_view::npos) return "\r\n";
  if (text.find('\n') != std::string_view::npos && text.find('\r') == std::string_view::npos)
    return "\n";
  return "\r";
}

// The part of a segment line that holds field `field` (part n is field n, but for MSH, whose
// first field is the separator itself).
size_t part_of_field(std::string_view line, int64_t field) {
  const bool header = line.substr(0, 3) == "MSH";
  return static_cast<size_t>(header ? field - 1 : field);
}

// The component number k of a path SEG[n]-f.k, else none.
std::optional<size_t> path_component(std::string_view path) {
  const size_t close = path.find("]-");
  if (close == std::string_view::npos) return std::nullopt;
  const size_t dot = path.find('.', close);
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view digits = path.substr(dot + 1);
  size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0)
    return std::nullopt;
  return value;
}

std::optional<int64_t> whole_number(std::string_view text) {
  return platform::parse_integer(platform::trim_view(text));
}

std::vector<EmbeddedDocument> documents_of(std::string_view content) {
  return find_embedded_documents(hl7::parse_message(content));
}

}  // namespace

std::vector<TextSpan> embedded_payload_spans(std::string_view content) {
  std::vector<TextSpan> spans;
  const std::vector<EmbeddedDocument> documents = documents_of(content);
  if (documents.empty()) return spans;
  const hl7::HL7Delimiters delimiters = hl7::detect_delimiters(content);
  const std::vector<Span> lines = split_lines(content);
  const auto field_span = [&](const Span& line, int64_t field) -> std::optional<Span> {
    const std::string_view text = content.substr(line.start, line.length);
    const std::vector<Span> parts = split_spans(text, delimiters.field);
    const size_t part = part_of_field(text, field);
    if (field < 1 || part >= parts.size()) return std::nullopt;
    return Span{line.start + parts[part].start, parts[part].length};
  };
  for (const EmbeddedDocument& document : documents) {
    if (document.value_type == "ZEF") {
      for (const Span& line : lines) {
        if (content.substr(line.start, 3) != "ZEF") continue;
        if (const auto span = field_span(line, 2)) spans.emplace_back(span->start, span->length);
      }
      continue;
    }
    if (document.segment_index < 1 || static_cast<size_t>(document.segment_index) > lines.size())
      continue;
    const auto field =
        field_span(lines[static_cast<size_t>(document.segment_index) - 1], document.field_position);
    if (!field) continue;
    Span span = *field;
    if (const auto component = path_component(document.path)) {
      const std::string_view value = content.substr(field->start, field->length);
      const Span first_repetition = split_spans(value, delimiters.repetition).front();
      const std::vector<Span> components =
          split_spans(value.substr(0, first_repetition.length), delimiters.component);
      if (*component > components.size()) continue;
      span =
          Span{field->start + components[*component - 1].start, components[*component - 1].length};
    }
    spans.emplace_back(span.start, span.length);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<TextSpan> merged;
  for (const TextSpan& span : spans) {
    if (!merged.empty() && span.first < merged.back().first + merged.back().second) {
      merged.back().second =
          std::max(merged.back().first + merged.back().second, span.first + span.second) -
          merged.back().first;
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

std::set<size_t> observation_document_lines(std::string_view kept_lines) {
  std::set<size_t> lines;
  for (const EmbeddedDocument& document : documents_of(kept_lines)) {
    if (document.segment == "OBX" && document.segment_index >= 1) {
      lines.insert(static_cast<size_t>(document.segment_index - 1));
    }
  }
  return lines;
}

std::string replace_embedded_payload(std::string_view content, const EmbeddedDocument& document,
                                     std::string_view payload) {
  if (document.segment_index < 1 || document.field_position < 1) {
    return hl7::set_hl7_path(content, document.path, payload);
  }
  const std::optional<size_t> component = path_component(document.path);
  const hl7::HL7Delimiters delimiters = hl7::detect_delimiters(content);
  const std::string line_break = line_break_of(content);
  std::vector<std::string> lines;
  for (const Span& span : split_lines(content))
    lines.emplace_back(content.substr(span.start, span.length));
  const auto index = static_cast<size_t>(document.segment_index);
  if (index > lines.size()) return std::string(content);

  std::vector<std::string> parts = split_text(lines[index - 1], delimiters.field);
  const size_t part = part_of_field(lines[index - 1], document.field_position);
  while (parts.size() <= part) parts.emplace_back();
  if (component) {
    // Only the first repetition's component is the payload; other repetitions stay.
    std::vector<std::string> repetitions = split_text(parts[part], delimiters.repetition);
    std::vector<std::string> components = split_text(repetitions.front(), delimiters.component);
    while (components.size() < *component) components.emplace_back();
    components[*component - 1] = std::string(payload);
    repetitions.front() = platform::join(components, delimiters.component);
    parts[part] = platform::join(repetitions, delimiters.repetition);
  } else {
    parts[part] = std::string(payload);
  }
  lines[index - 1] = platform::join(parts, delimiters.field);
  return platform::join(lines, line_break);
}

std::string replace_zef_payload(std::string_view content, std::string_view payload) {
  const hl7::HL7Delimiters delimiters = hl7::detect_delimiters(content);
  const std::string line_break = line_break_of(content);
  std::vector<std::string> lines;
  for (const Span& span : split_lines(content))
    lines.emplace_back(content.substr(span.start, span.length));

  struct Chunk {
    size_t line;
    int64_t sequence;
    size_t former_size;
  };
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("ZEF", 0) != 0) continue;
    const std::vector<std::string> parts = split_text(lines[i], delimiters.field);
    const auto sequence = parts.size() > 1 ? whole_number(parts[1]) : std::nullopt;
    chunks.push_back({i, sequence ? *sequence : static_cast<int64_t>(i + 1),
                      parts.size() > 2 ? remove_white_space(parts[2]).size() : 0});
  }
  if (chunks.empty()) return std::string(content);
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.sequence < b.sequence; });

  size_t offset = 0;
  for (size_t k = 0; k < chunks.size(); ++k) {
    const size_t left = payload.size() - offset;
    // Every chunk but the last keeps its former size (a chunk that was empty takes the rest);
    // the last takes whatever remains.
    const bool last = k + 1 == chunks.size();
    const size_t take =
        !last && chunks[k].former_size > 0 ? std::min(chunks[k].former_size, left) : left;
    std::vector<std::string> parts = split_text(lines[chunks[k].line], delimiters.field);
    while (parts.size() <= 2) parts.emplace_back();
    parts[2] = std::string(payload.substr(offset, take));
    offset += take;
    lines[chunks[k].line] = platform::join(parts, delimiters.field);
  }
  return platform::join(lines, line_break);
}

}  // namespace tavrin::editor
