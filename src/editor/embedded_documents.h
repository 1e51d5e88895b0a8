// PDF documents carried inside a message: split over ZEF segments (ZEF-1 the chunk sequence,
// ZEF-2 the base64 chunk) or inside OBX-5, either as the whole value or as one component of an
// encapsulated-data (ED) value. Finding documents never fails: a payload that does not decode,
// or decodes to something that is not a PDF, is simply not reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "editor/message_model.h"

namespace tavrin::editor {

struct EmbeddedDocument {
  std::string id;
  std::string segment;
  int64_t segment_index = 0;  // line number of the segment in the message
  int64_t field_position = 0;
  std::string path;  // "ZEF[{line}]-2", "OBX[{line}]-5" or "OBX[{line}]-5.{component}"
  std::string title;
  std::string mime_type = "application/pdf";
  std::string file_name;
  int64_t size_bytes = 0;
  std::string base64;
  std::string observation_id;
  std::string observation_sub_id;
  std::string value_type;

  // camelCase keys: id, segment, segmentIndex, fieldPosition, path, title, mimeType, fileName,
  // sizeBytes, base64, observationId, observationSubId, valueType.
  OrderedJson to_json() const;
};

// The ZEF document first (at most one), then the OBX documents in message order; of the model, or
// read straight from a parse.
std::vector<EmbeddedDocument> find_embedded_documents(const MessageModel& model);
std::vector<EmbeddedDocument> find_embedded_documents(const hl7::ParsedMessage& parsed);

// The tests the finder is made of, exposed for the anonymiser and for tests.
// Whether bytes, after leading white space, begin with "%PDF-".
bool looks_like_pdf(std::string_view bytes);
// Base64 that skips characters outside the alphabet and fails only on a wrong length or padding.
std::optional<std::string> lenient_base64_decode(std::string_view text);
// The text without any white space.
std::string remove_white_space(std::string_view text);

}  // namespace tavrin::editor
