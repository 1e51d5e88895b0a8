// The pass over PDF documents carried by a message (chunked over ZEF segments or in OBX-5): the
// values the anonymiser removed from the fields are looked for in the documents' text as well,
// replaced there by the same tokens, and each changed document is written back into the message
// in the layout it came in. A document without any match stays byte for byte as it was.
// Everything here is stateless and may be called from any thread; qpdf objects never outlive
// one call.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "editor/anonymizer/anonymizer.h"
#include "editor/embedded_documents.h"
#include "editor/errors.h"
#include "platform/config.h"

namespace tavrin::editor {

// Whether some piece of a field value (split at "^", "~" and "&", white space removed, at least
// 64 characters) decodes from base64 to bytes that begin with "%PDF-" after leading white space.
bool value_contains_pdf_payload(std::string_view value);

inline constexpr size_t kPdfPayloadMinLength = 64;
// A TJ displacement (thousandths of a text unit) at or beyond which a gap reads as a blank.
inline constexpr double kPdfWordGapThreshold = 140;

struct EmbeddedPdfRedaction {
  std::string text;                  // the message with redacted documents written back
  std::vector<OrderedJson> changes;  // one per document written back
  int64_t occurrences = 0;
};

// A document past one of the redaction's bounds: an invalid input whose message names the bound
// (and, from the message pass, the document's place), never a value of the document.
class PdfRedactionRefused : public EditorInvalidInput {
 public:
  using EditorInvalidInput::EditorInvalidInput;
};

// Every PDF document of the message, in the order the editor lists them, decoded and redacted;
// those with matches are written back. Nothing happens without seeds. A document that the PDF
// library cannot open or parse throws (the anonymisation then fails as a whole rather than hand
// back a document that may still hold patient text), and so does one past a bound
// (PdfRedactionRefused, naming the document's path); a payload that does not decode is passed
// over.
EmbeddedPdfRedaction redact_embedded_pdfs(std::string_view content, const ContextSeeds& seeds,
                                          const platform::Config* config,
                                          const PdfRedactionLimits& limits = {});

struct PdfRedaction {
  std::string bytes;  // the input bytes unchanged when nothing matched
  int64_t occurrences = 0;
};

// The document's pages (content streams and Form XObjects, one run of text per stream, blanks
// at text-object boundaries, line moves and wide TJ gaps, ligatures read as their letters) and
// their annotations (text entries, rich text, appearance streams, and the entries of the form
// fields they belong to) with every seed match replaced by its token, and the document
// information counted; with any match a new document of the edited pages is written, without
// the source's document information, XMP metadata or other catalogue entries. Throws when the
// library cannot open or parse the document or a stream cannot be decoded, and
// PdfRedactionRefused past a bound of `limits`: a stream or the document inflating past its
// size, the time spent, the operands held at once, or a page tree, form nesting or field
// hierarchy deeper than the depth (checked before the library walks any of them).
PdfRedaction redact_pdf_bytes(std::string_view pdf, const ContextSeeds& seeds,
                              const PdfRedactionLimits& limits = {});

// The spans of the message text that hold the payloads of its embedded documents: each ZEF-2
// of a chunked document, and the OBX-5 (or its one component) of an observation's document.
std::vector<TextSpan> embedded_payload_spans(std::string_view content);

// The lines (from 0) of the OBX segments in whose OBX-5 the editor finds a document, for a text
// of kept lines joined by CR: each such field is left to the document pass.
std::set<size_t> observation_document_lines(std::string_view kept_lines);

// The payload written into the message at the document's place (`_replace_embedded_payload`):
// its line and field, or the component named in its path, of the field's first repetition.
std::string replace_embedded_payload(std::string_view content, const EmbeddedDocument& document,
                                     std::string_view payload);
// The payload cut into the ZEF chunks in ZEF-1 order, each keeping its former size and the last
// taking what remains (`_replace_zef_payload`).
std::string replace_zef_payload(std::string_view content, std::string_view payload);

}  // namespace tavrin::editor
