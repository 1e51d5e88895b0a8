// Until a PDF library is part of the build, no document yields text: every PDF is recorded as
// needing extraction, with the reason, and its profile is written rule by rule instead.
#include "hl7/profiles/pdf_drafting.h"

#include "hl7/profiles/profile_store.h"

namespace tavrin::hl7 {

PdfTextResult extract_text_from_pdf(const std::filesystem::path& /*path*/) {
  return {"", "PDF support is not installed: this build has no PDF text extraction."};
}

platform::OrderedJson extract_overlay_from_text(std::string_view /*text*/,
                                                std::string_view /*source_name*/) {
  platform::OrderedJson overlay = empty_overlay();
  platform::OrderedJson stats = platform::OrderedJson::object();
  stats["field_count"] = 0;
  stats["segment_count"] = 0;
  stats["message_type_count"] = 0;
  overlay["extraction_stats"] = stats;
  return overlay;
}

}  // namespace tavrin::hl7
