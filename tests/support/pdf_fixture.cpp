/*
 * Assembles a PDF in memory from a PdfSpec and returns its bytes. make_pdf works in order of
 * dependence: the shared font, the forms, the pages that refer to those forms by name, the
 * information entries, and last the writer. text_lines_content makes a content stream for such a
 * page and relies on the /F1 font that make_pdf puts in its resources.
 */
#include "support/pdf_fixture.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace tavrin::testing {

std::string make_pdf(const PdfSpec& spec) {
  QPDF pdf;
  pdf.emptyPDF();
  // An indirect object, so that the resources of each page and form refer to this one font instead
  // of holding copies.
  QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  // Makes a new dictionary on each call, because a page may add /XObject to its own. Handles share
  // the object they point to, so a single dictionary would pass those entries on to the other
  // pages and forms.
  const auto font_resources = [&] {
    QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", font);
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", fonts);
    return resources;
  };
  std::map<std::string, QPDFObjectHandle> forms;
  for (const auto& [name, content] : spec.forms) {
    QPDFObjectHandle form = QPDFObjectHandle::newStream(&pdf, content);
    QPDFObjectHandle dict = form.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    dict.replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
    dict.replaceKey("/Resources", font_resources());
    forms[name] = form;
  }
  QPDFPageDocumentHelper pages(pdf);
  for (const PdfPageSpec& page_spec : spec.pages) {
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, page_spec.content));
    QPDFObjectHandle resources = font_resources();
    if (!page_spec.forms.empty()) {
      QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
      // A page may only name forms listed in spec.forms; at() throws std::out_of_range for another
      // name.
      for (const std::string& name : page_spec.forms)
        xobjects.replaceKey("/" + name, forms.at(name));
      resources.replaceKey("/XObject", xobjects);
    }
    page.replaceKey("/Resources", resources);
    pages.addPage(QPDFPageObjectHelper(page), false);
  }
  if (!spec.info.empty()) {
    QPDFObjectHandle info = QPDFObjectHandle::newDictionary();
    for (const auto& [key, text] : spec.info)
      info.replaceKey("/" + key, QPDFObjectHandle::newUnicodeString(text));
    pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(info));
  }
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.setCompressStreams(spec.compress);
  writer.setStaticID(true);  // the same document every run
  writer.write();
  const auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

std::string text_lines_content(const std::vector<std::string>& lines) {
  // TL sets a leading of 12, and T* moves down by it after each line: the first line sits at y
  // 760, the second at 748, the third at 736. Nothing wraps or starts a new page.
  std::string content = "BT /F1 10 Tf 12 TL 40 760 Td\n";
  for (const std::string& line : lines) {
    std::string escaped;
    for (char c : line) {
      // Parentheses delimit a PDF string and a backslash starts an escape in it, so a(b must be
      // written as a\(b.
      if (c == '(' || c == ')' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    content += "(" + escaped + ") Tj T*\n";
  }
  return content + "ET\n";
}

}  // namespace tavrin::testing
