#include "editor/embedded_documents.h"

#include <algorithm>
#include <optional>

#include "editor/message_views.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace tavrin::editor {

namespace {

// Payloads shorter than this are too small to be a PDF worth reporting and are mostly codes.
constexpr size_t kMinimumPayloadLength = 64;

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool is_white_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<int64_t> whole_number(std::string_view text) { return platform::parse_integer(text); }

// Trimmed, upper case, hyphens as blanks, then every white-space character removed.
std::string normalized_marker(std::string_view token) {
  std::string upper = platform::to_upper(platform::trim_view(token));
  std::replace(upper.begin(), upper.end(), '-', ' ');
  return remove_white_space(upper);
}

bool is_pdf_marker(std::string_view token) {
  return normalized_marker(token).find("PDF") != std::string::npos;
}

bool is_encoding_marker(std::string_view token) {
  const std::string marker = normalized_marker(token);
  static const char* const exact[] = {"A", "B64", "ENC", "MIME", "BASE64", "ENCODED"};
  for (const char* word : exact) {
    if (marker == word) return true;
  }
  return marker.find("BASE64") != std::string::npos;
}

bool ends_with_pdf(std::string_view title) {
  return title.size() >= 4 && platform::iequals(title.substr(title.size() - 4), ".pdf");
}

// The raw text of a field, the empty text for a position the segment lacks.
template <class Segment>
std::string_view field_value(const Segment& segment, size_t position) {
  return position <= segment.field_count() ? segment.field(position).value : std::string_view();
}

template <class View>
std::optional<EmbeddedDocument> zef_document(const View& view) {
  struct Chunk {
    int64_t key;
    int64_t index;
    std::string_view payload;
  };
  std::vector<Chunk> chunks;
  for (size_t slot = 0; slot < view.segment_count(); ++slot) {
    const auto segment = view.segment(slot);
    if (segment.name() != "ZEF") continue;
    const auto sequence = whole_number(field_value(segment, 1));
    chunks.push_back(
        {sequence ? *sequence : segment.index(), segment.index(), field_value(segment, 2)});
  }
  if (chunks.empty()) return std::nullopt;
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.key < b.key; });
  std::string joined;
  for (const auto& chunk : chunks) joined += remove_white_space(chunk.payload);
  if (joined.empty()) return std::nullopt;
  const auto bytes = lenient_base64_decode(joined);
  if (!bytes || bytes->empty() || !looks_like_pdf(*bytes)) return std::nullopt;

  const int64_t first = chunks.front().index;
  EmbeddedDocument document;
  document.id = "zef-embedded-pdf";
  document.segment = "ZEF";
  document.segment_index = first;
  document.field_position = 2;
  document.path = "ZEF[" + std::to_string(first) + "]-2";
  document.title = "Embedded PDF";
  document.file_name = "embedded-zef.pdf";
  document.size_bytes = static_cast<int64_t>(bytes->size());
  document.base64 = platform::base64_encode(*bytes);
  document.value_type = "ZEF";
  return document;
}

template <class Segment>
std::optional<EmbeddedDocument> obx_document(const Segment& segment,
                                             const MessageDelimiters& delimiters) {
  if (segment.field_count() < 5) return std::nullopt;
  const std::string line = std::to_string(segment.index());
  const std::string value_type = platform::to_upper(field_value(segment, 2));
  const std::string observation(field_value(segment, 3));
  const std::string_view value = field_value(segment, 5);

  EmbeddedDocument document;
  document.id = "obx-" + line + "-pdf";
  document.segment = "OBX";
  document.segment_index = segment.index();
  document.field_position = 5;
  document.path = "OBX[" + line + "]-5";
  document.file_name = "embedded-" + line + ".pdf";
  document.title = observation.empty() ? "Embedded PDF " + line : observation;
  document.observation_id = observation;
  document.observation_sub_id = std::string(field_value(segment, 4));
  document.value_type = value_type;

  std::optional<std::string> payload;
  if (value_type == "ED" && !value.empty()) {
    // The components of the first repetition.
    const hl7::Pieces first(value.substr(0, value.find(delimiters.repetition)),
                            delimiters.component);
    const std::vector<std::string_view> components(first.begin(), first.end());
    if (!components.empty() && !components.front().empty()) {
      document.title = std::string(components.front());
    }
    for (size_t i = components.size(); i-- > 0;) {
      const std::string compact = remove_white_space(components[i]);
      if (compact.size() < kMinimumPayloadLength) continue;
      const auto bytes = lenient_base64_decode(compact);
      if (bytes && looks_like_pdf(*bytes)) {
        payload = compact;
        document.path = "OBX[" + line + "]-5." + std::to_string(i + 1);
        break;
      }
    }
    if (!payload && components.size() >= 5) {
      // An ED value that labels itself a base64 PDF may carry a short payload in its last
      // component; the labels decide, the PDF test below still has the last word.
      const bool pdf_marked = std::any_of(components.begin(), components.end(),
                                          [](std::string_view c) { return is_pdf_marker(c); });
      const bool encoding_marked =
          std::any_of(components.begin(), components.end(),
                      [](std::string_view c) { return is_encoding_marker(c); });
      const std::string last = remove_white_space(components.back());
      if (pdf_marked && encoding_marked && !last.empty()) {
        payload = last;
        document.path = "OBX[" + line + "]-5." + std::to_string(components.size());
      }
    }
    if (!ends_with_pdf(document.title)) document.file_name = document.title + ".pdf";
  } else {
    const std::string compact = remove_white_space(value);
    if (compact.size() > kMinimumPayloadLength) {
      const auto bytes = platform::base64_decode(compact);
      if (bytes && looks_like_pdf(*bytes)) payload = compact;
    }
  }
  if (!payload) return std::nullopt;
  const auto bytes = lenient_base64_decode(*payload);
  if (!bytes || !looks_like_pdf(*bytes)) return std::nullopt;
  document.size_bytes = static_cast<int64_t>(bytes->size());
  document.base64 = *payload;
  return document;
}

template <class View>
std::vector<EmbeddedDocument> documents_in(const View& view) {
  std::vector<EmbeddedDocument> documents;
  try {
    if (auto zef = zef_document(view)) documents.push_back(std::move(*zef));
    for (size_t slot = 0; slot < view.segment_count(); ++slot) {
      const auto segment = view.segment(slot);
      if (segment.name() != "OBX") continue;
      if (auto document = obx_document(segment, view.delimiters())) {
        documents.push_back(std::move(*document));
      }
    }
  } catch (const std::exception&) {
    // Finding documents is a courtesy of the answer and never fails it.
  }
  return documents;
}

}  // namespace

bool looks_like_pdf(std::string_view bytes) {
  size_t start = 0;
  while (start < bytes.size() && is_white_space(static_cast<unsigned char>(bytes[start]))) ++start;
  return bytes.substr(start).starts_with("%PDF-");
}

std::optional<std::string> lenient_base64_decode(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (is_base64_char(c)) kept.push_back(c);
  }
  return platform::base64_decode(kept);
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_white_space(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

OrderedJson EmbeddedDocument::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["segment"] = segment;
  out["segmentIndex"] = segment_index;
  out["fieldPosition"] = field_position;
  out["path"] = path;
  out["title"] = title;
  out["mimeType"] = mime_type;
  out["fileName"] = file_name;
  out["sizeBytes"] = size_bytes;
  out["base64"] = base64;
  out["observationId"] = observation_id;
  out["observationSubId"] = observation_sub_id;
  out["valueType"] = value_type;
  return out;
}

std::vector<EmbeddedDocument> find_embedded_documents(const MessageModel& model) {
  return documents_in(ModelView(model));
}

std::vector<EmbeddedDocument> find_embedded_documents(const hl7::ParsedMessage& parsed) {
  return documents_in(ParsedView(parsed));
}

}  // namespace tavrin::editor
