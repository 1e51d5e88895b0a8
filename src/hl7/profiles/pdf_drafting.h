// Drafting a custom profile's overlay from an interface document (PDF): the document's text,
// then the field rules, message types and statistics read from it. This is the one place the
// PDF field-table extraction plugs into the profile store (creation and re-extraction call
// `draft_from_documents`, which calls these two for a PDF). Every function here may be called
// from any thread; the only state is the limits drafting applies (`pdf_text_limits`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tavrin::hl7 {

// Why reading stopped before the document's last page.
enum class PdfReadStop { none, page_limit, time_limit, content_limit };

struct PdfTextResult {
  std::string text;     // every page's text joined by LF; empty on failure
  std::string failure;  // why no text came out; empty on success
  // Set when a limit cut the document: the last page read (counted from 1), the document's page
  // count and the limit that cut it. `stopped` stays none for a document read to its end.
  PdfReadStop stopped = PdfReadStop::none;
  int last_page = 0;
  int page_count = 0;
  std::string notice;  // the cut said for people, e.g. "Reading stopped after page 500 of 600: ..."
};

// The text of a stop reason in stored records: "page_limit", "time_limit", "content_limit"; ""
// for none.
std::string_view pdf_read_stop_text(PdfReadStop stop);

// Extraction runs on a request thread, so a huge or hostile document must not hold it for
// minutes: reading stops after `max_pages` pages, and no page is started once `time_limit` has
// passed since the document was opened (the first page is always read). The text read until
// then is what the draft is made from.
//
// poppler cannot be stopped inside a page, so each page is weighed before it is read, and no page
// is read that is past one of the content bounds: one stream it needs (its content, the forms it
// draws, its fonts and annotation appearances) inflating past `max_stream_bytes`; the content it
// interprets, a form counted each time it is drawn, past `max_page_bytes`; the text strings it
// shows past `max_page_text_bytes` (laying out a page's text grows faster than the text: a page
// of overlapping text well past the bound keeps poppler busy for minutes); or all that the pages
// read so far inflate, fonts included, past `max_document_bytes`. A first page past a bound fails
// the document; a later one ends the reading there.
struct PdfTextLimits {
  int max_pages = 500;
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(20);
  uint64_t max_stream_bytes = uint64_t{64} << 20;
  uint64_t max_page_bytes = uint64_t{16} << 20;
  uint64_t max_page_text_bytes = uint64_t{256} << 10;
  uint64_t max_document_bytes = uint64_t{512} << 20;
};

// The plain text of each page in page order, an empty text for a page without any, joined by
// LF. A document that cannot be read answers "Unable to extract PDF text: {error}". A document
// cut by a limit answers the text read and says where and why it stopped.
// The limits drafting a profile applies (the defaults above until a caller changes them; tests
// set small ones).
PdfTextLimits pdf_text_limits();
void set_pdf_text_limits(const PdfTextLimits& limits);

PdfTextResult extract_text_from_pdf(const std::filesystem::path& path,
                                    const PdfTextLimits& limits = {});
PdfTextResult extract_text_from_pdf_bytes(std::string_view bytes, const PdfTextLimits& limits = {});

// The drafted `ProfileOverlay` of a document's text; never fails on text. `source_name` is the
// document's file name ("" when none is known).
platform::OrderedJson extract_overlay_from_text(std::string_view text,
                                                std::string_view source_name);

}  // namespace tavrin::hl7
