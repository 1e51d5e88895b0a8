#include "editor/anonymizer/embedded_pdf_redaction.h"

#include "editor/embedded_documents.h"

namespace tavrin::editor {

bool value_contains_pdf_payload(std::string_view value) {
  size_t start = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != '^' && value[i] != '~' && value[i] != '&') continue;
    const std::string piece = remove_white_space(value.substr(start, i - start));
    start = i + 1;
    if (piece.size() < kPdfPayloadMinLength) continue;
    const std::optional<std::string> bytes = lenient_base64_decode(piece);
    if (bytes && looks_like_pdf(*bytes)) return true;
  }
  return false;
}

EmbeddedPdfRedaction redact_embedded_pdfs(std::string_view content, const ContextSeeds& seeds,
                                          const platform::Config* config) {
  (void)seeds;
  (void)config;
  // Rewriting a document's text needs a PDF library, which this build does not carry; until one
  // is linked every embedded document is left exactly as it came.
  return EmbeddedPdfRedaction{std::string(content), {}, 0};
}

}  // namespace tavrin::editor
