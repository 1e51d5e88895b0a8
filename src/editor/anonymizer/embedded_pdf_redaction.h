// The pass over PDF documents carried by a message (chunked over ZEF segments or in OBX-5): the
// values the anonymiser removed from the fields are looked for in the documents' text as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "editor/anonymizer/anonymizer.h"
#include "platform/config.h"

namespace tavrin::editor {

// Whether some piece of a field value (split at "^", "~" and "&", white space removed, at least
// 64 characters) decodes from base64 to bytes that begin with "%PDF-" after leading white space.
// The anonymiser leaves such an OBX-5 in place for the document pass.
bool value_contains_pdf_payload(std::string_view value);

inline constexpr size_t kPdfPayloadMinLength = 64;

struct EmbeddedPdfRedaction {
  std::string text;                  // the message with redacted documents written back
  std::vector<OrderedJson> changes;  // one per document written back
  int64_t occurrences = 0;
};

// The documents' text is redacted with the same tokens as the fields. This build carries no PDF
// library, so no document is rewritten yet: the message comes back unchanged with no changes.
// A PDF library plugs in here and nowhere else.
EmbeddedPdfRedaction redact_embedded_pdfs(std::string_view content, const ContextSeeds& seeds,
                                          const platform::Config* config);

}  // namespace tavrin::editor
