// Drafting a custom profile's overlay from an interface document (PDF): the document's text,
// then the field rules, message types and statistics read from it. This is the one place the
// PDF field-table extraction plugs into the profile store (creation and re-extraction call
// `draft_from_documents`, which calls these two for a PDF).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tavrin::hl7 {

struct PdfTextResult {
  std::string text;     // every page's text joined by LF; empty on failure
  std::string failure;  // why no text came out; empty on success
};

PdfTextResult extract_text_from_pdf(const std::filesystem::path& path);

// The drafted `ProfileOverlay` of a document's text; never fails on text.
platform::OrderedJson extract_overlay_from_text(std::string_view text,
                                                std::string_view source_name);

}  // namespace tavrin::hl7
