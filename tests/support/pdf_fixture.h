// Small PDF documents made with qpdf for the tests: pages whose content streams the test writes
// out, with the standard font Helvetica as /F1, Form XObjects shared between pages, and document
// information entries.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavrin::testing {

struct PdfPageSpec {
  std::string content;             // the page's content stream, e.g. "BT /F1 12 Tf (DOE) Tj ET"
  std::vector<std::string> forms;  // names of document forms in the page's /XObject resources
};

struct PdfSpec {
  std::vector<PdfPageSpec> pages;
  std::map<std::string, std::string> forms;  // name (without "/") to the form's content stream
  std::map<std::string, std::string> info;   // document information key (without "/") to text
  bool compress = true;                      // flate-compress the streams when writing
};

std::string make_pdf(const PdfSpec& spec);

// A page showing each line at its own place with Helvetica 10 (one Tj per line).
std::string text_lines_content(const std::vector<std::string>& lines);

}  // namespace tavrin::testing
