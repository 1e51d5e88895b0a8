// The document pass over parts of a PDF beyond its page text (annotations and form fields) and
// its bounds: sizes, time, operands held, and depth.
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <functional>
#include <string>
#include <vector>

#include "editor/anonymizer/anonymizer.h"
#include "editor/anonymizer/embedded_pdf_redaction.h"
#include "editor/errors.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "redaction_seeds.h"
#include "support/pdf_fixture.h"

namespace tavrin::editor {
namespace {

using testing::make_pdf;
using testing::PdfSpec;

using testing_seeds::kToken;
using testing_seeds::seeds_of;

// Writes the document to memory and returns its bytes. The static ID keeps qpdf from generating a
// fresh /ID for each write, so the same input gives the same bytes.
std::string written(QPDF& pdf) {
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.setStaticID(true);
  writer.write();
  const auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// A one-page document made with qpdf whose page the test then shapes further.
std::string shaped_pdf(const std::string& content,
                       const std::function<void(QPDF&, QPDFObjectHandle)>& shape) {
  PdfSpec spec;
  spec.pages.push_back({content, {}});
  // qpdf reads objects lazily from this memory and does not copy it, so the string is declared
  // before the QPDF object and outlives it, through the write in written().
  const std::string base = make_pdf(spec);
  QPDF pdf;
  pdf.processMemoryFile("fixture", base.data(), base.size());
  QPDFObjectHandle page = QPDFPageDocumentHelper(pdf).getAllPages().front().getObjectHandle();
  shape(pdf, page);
  return written(pdf);
}

// Makes a form XObject the size of a letter page. The new stream belongs to the document as an
// indirect object, so callers can put the handle straight into a dictionary. A null for the
// resources leaves /Resources out altogether.
QPDFObjectHandle form(QPDF& pdf, const std::string& content, QPDFObjectHandle resources) {
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf, content);
  QPDFObjectHandle dict = stream.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  dict.replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
  if (!resources.isNull()) dict.replaceKey("/Resources", resources);
  return stream;
}

// Whether any string or stream of the document (decoded) still holds the text.
bool document_holds(const std::string& bytes, const std::string& text) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("check", bytes.data(), bytes.size());
  for (QPDFObjectHandle object : pdf.getAllObjects()) {
    if (object.isStream()) {
      // Stream data is searched after general-purpose filters such as Flate are undone, as
      // compressed bytes would hide the text. The text must lie in one piece there: a name split
      // over two operands is not found.
      const auto data = object.getStreamData(qpdf_dl_generalized);
      const std::string decoded(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      if (decoded.find(text) != std::string::npos) return true;
      // From here on the loop variable stands for the stream's dictionary, so its entries pass
      // through the same checks as a plain object's.
      object = object.getDict();
    }
    if (object.unparseResolved().find(text) != std::string::npos) return true;
    // Unparsing can write a string as hex or leave it in UTF-16, where the letters are not
    // adjacent, so strings are also compared by their UTF-8 value.
    if (object.isString() && object.getUTF8Value().find(text) != std::string::npos) return true;
    if (object.isDictionary()) {
      for (const std::string& key : object.getKeys()) {
        QPDFObjectHandle value = object.getKey(key);
        if (value.isString() && value.getUTF8Value().find(text) != std::string::npos) return true;
      }
    }
  }
  return false;
}

// ---- annotations ------------------------------------------------------------------------------

TEST(PdfAnnotationRedaction, TextEntriesAppearancesAndFieldsAreRedacted) {
  const std::string pdf = shaped_pdf(
      "BT /F1 12 Tf 72 700 Td (Discharge summary) Tj ET", [](QPDF& pdf, QPDFObjectHandle page) {
        QPDFObjectHandle appearance =
            form(pdf, "BT /F1 12 Tf 2 2 Td (Patient JOHN DOE) Tj ET", QPDFObjectHandle::newNull());
        QPDFObjectHandle note = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Annot /Subtype /FreeText /Rect [72 600 300 620] /DA (/Helv 12 Tf 0 g)"
            " /Contents (Patient JOHN DOE) /T (JOHN DOE) /RC (<p>Patient JOHN DOE</p>) >>"));
        QPDFObjectHandle states = QPDFObjectHandle::newDictionary();
        states.replaceKey("/N", appearance);
        note.replaceKey("/AP", states);
        // The value is UTF-16 with a byte order mark while the name is plain, so both string
        // encodings are covered. The /T spells the name in mixed case, which the upper-case seed
        // must match too.
        QPDFObjectHandle field = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /FT /Tx /T (Doe) /V <FEFF004A004F0048004E00200044004F0045> >>"));
        QPDFObjectHandle widget = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Annot /Subtype /Widget /Rect [72 500 300 520] /MK << /CA (JOHN DOE) >> >>"));
        // The test adds no /AcroForm and gives the field no /Kids, so what it sets up leads to the
        // field only through the widget's /Parent.
        widget.replaceKey("/Parent", field);
        QPDFObjectHandle annotations = QPDFObjectHandle::newArray();
        annotations.appendItem(note);
        annotations.appendItem(widget);
        page.replaceKey("/Annots", annotations);
      });
  // Without this check the EXPECT_FALSE lines below could pass just because the search never sees
  // the name.
  ASSERT_TRUE(document_holds(pdf, "JOHN DOE"));

  const PdfRedaction redacted = redact_pdf_bytes(pdf, seeds_of({"DOE", "JOHN"}));
  // Contents, title and rich text (2 each), the appearance (2), the field's name and value
  // (1 + 2) and the caption (2).
  EXPECT_EQ(redacted.occurrences, 13);
  EXPECT_FALSE(document_holds(redacted.bytes, "DOE"));
  EXPECT_FALSE(document_holds(redacted.bytes, "Doe"));
  EXPECT_FALSE(document_holds(redacted.bytes, "JOHN"));
  EXPECT_TRUE(document_holds(redacted.bytes, kToken));
  EXPECT_TRUE(document_holds(redacted.bytes, "Discharge summary"));
  EXPECT_TRUE(document_holds(redacted.bytes, "/FreeText"));
}

TEST(PdfAnnotationRedaction, AnAnnotationAloneMakesTheDocumentRewritten) {
  const std::string pdf =
      shaped_pdf("BT /F1 12 Tf 72 700 Td (Summary) Tj ET", [](QPDF& pdf, QPDFObjectHandle page) {
        QPDFObjectHandle annotations = QPDFObjectHandle::newArray();
        annotations.appendItem(pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (ROE) >>")));
        page.replaceKey("/Annots", annotations);
      });
  // The page text holds neither name. A seed that matches nothing gives the input back byte for
  // byte, while a single match in the annotation is enough for a rewrite.
  EXPECT_EQ(redact_pdf_bytes(pdf, seeds_of({"DOE"})).bytes, pdf);
  const PdfRedaction redacted = redact_pdf_bytes(pdf, seeds_of({"ROE"}));
  EXPECT_EQ(redacted.occurrences, 1);
  EXPECT_FALSE(document_holds(redacted.bytes, "ROE"));
}

// ---- bounds -----------------------------------------------------------------------------------

void expect_refused(const std::string& pdf, const PdfRedactionLimits& limits,
                    const std::string& reason) {
  // Other exception types are not caught here, so they fail the calling test instead of passing
  // for a refusal. A call that returns is recorded as a failure, and the caller's later checks
  // still run.
  try {
    redact_pdf_bytes(pdf, seeds_of({"DOE"}), limits);
    ADD_FAILURE() << "not refused: " << reason;
  } catch (const PdfRedactionRefused& refusal) {
    EXPECT_EQ(std::string(refusal.what()),
              "The embedded PDF document was not redacted: " + reason + ".");
  }
}

// Returns content of exactly the given size that shows the name once. The opening text takes 40
// bytes and each move 6, and blanks fill the rest: for 3000 bytes that is 493 moves (2958 bytes)
// and 2 blanks. The size must be at least 40, since the unsigned difference passed to append would
// wrap round otherwise.
std::string padded_content(size_t size) {
  std::string content = "BT /F1 12 Tf 72 700 Td (JOHN DOE) Tj ET\n";
  while (content.size() + 6 <= size) content += "0 0 m ";
  content.append(size - content.size(), ' ');
  return content;
}

TEST(PdfRedactionBounds, AStreamInflatingPastItsBoundIsRefused) {
  const std::string pdf = make_pdf({{{padded_content(4000), {}}}, {}, {}, true});
  PdfRedactionLimits limits;
  // The bound is inclusive: 4000 bytes of content pass under a limit of 4000, and a limit one byte
  // lower refuses the same document.
  limits.stream_bytes = 4000;
  EXPECT_EQ(redact_pdf_bytes(pdf, seeds_of({"DOE"}), limits).occurrences, 1);
  limits.stream_bytes = 3999;
  expect_refused(pdf, limits, "one of its streams inflates past 3999 bytes");
}

TEST(PdfRedactionBounds, TheDocumentsStreamsTogetherArePastTheirBound) {
  const std::string pdf =
      make_pdf({{{padded_content(3000), {}}, {padded_content(3000), {}}}, {}, {}, true});
  PdfRedactionLimits limits;
  // Two pages of 3000 bytes make 6000 together, which just fits. stream_bytes keeps its default,
  // so the refusal at 5999 comes from the sum and not from either stream.
  limits.document_bytes = 6000;
  EXPECT_EQ(redact_pdf_bytes(pdf, seeds_of({"DOE"}), limits).occurrences, 2);
  limits.document_bytes = 5999;
  expect_refused(pdf, limits, "its streams inflate past 5999 bytes in all");
  limits.document_bytes = size_t{2} << 20;
  limits.stream_bytes = size_t{1} << 20;
  EXPECT_EQ(redact_pdf_bytes(pdf, seeds_of({"DOE"}), limits).occurrences, 2);
}

TEST(PdfRedactionBounds, ObjectStreamsAreMeasuredBeforeTheLibraryInflatesThem) {
  PdfSpec spec;
  spec.pages.push_back({"BT /F1 12 Tf 72 700 Td (JOHN DOE) Tj ET", {}});
  // In the plain file this long string sits outside any stream, so it does not count towards
  // stream_bytes. Generating object streams below packs it into one, which then inflates past 3000
  // bytes.
  spec.info["Subject"] = std::string(3000, 'x');
  const std::string plain = make_pdf(spec);
  QPDF pdf;
  pdf.processMemoryFile("fixture", plain.data(), plain.size());
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.setObjectStreamMode(qpdf_o_generate);
  writer.write();
  const auto buffer = writer.getBufferSharedPointer();
  const std::string packed(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());

  PdfRedactionLimits limits;
  limits.stream_bytes = 2000;
  // The plain file is the control: it passes under the same limit, so the refusal of the packed
  // one is down to its object streams.
  EXPECT_EQ(redact_pdf_bytes(plain, seeds_of({"DOE"}), limits).occurrences, 1);
  expect_refused(packed, limits, "one of its streams inflates past 2000 bytes");
  limits.stream_bytes = 8000;
  EXPECT_EQ(redact_pdf_bytes(packed, seeds_of({"DOE"}), limits).occurrences, 1);
}

TEST(PdfRedactionBounds, TimeIsBounded) {
  PdfRedactionLimits limits;
  // A budget of nothing keeps the test independent of the machine's speed: even this 100-byte page
  // is refused.
  limits.time = std::chrono::milliseconds(0);
  expect_refused(make_pdf({{{padded_content(100), {}}}, {}, {}, true}), limits,
                 "reading it takes longer than 0 ms");
}

TEST(PdfRedactionBounds, OnlyTheOperandsOfOneOperatorAreHeld) {
  // However long the stream, what is held at once is one operator's operands and the run's
  // text operands.
  PdfRedactionLimits limits;
  // The 20000 bytes hold 3326 moves with two operands each, 6652 in all, yet a limit of 4 is
  // enough because operands do not pile up from one operator to the next.
  limits.held_tokens = 4;
  const PdfRedaction long_stream = redact_pdf_bytes(
      make_pdf({{{padded_content(20000), {}}}, {}, {}, true}), seeds_of({"DOE"}), limits);
  EXPECT_EQ(long_stream.occurrences, 1);
  EXPECT_FALSE(document_holds(long_stream.bytes, "DOE"));

  const std::string many =
      make_pdf({{{"1 2 3 4 5 6 7 8 9 10 re BT (DOE) Tj ET", {}}}, {}, {}, true});
  limits.held_tokens = 10;
  EXPECT_EQ(redact_pdf_bytes(many, seeds_of({"DOE"}), limits).occurrences, 1);
  limits.held_tokens = 9;
  expect_refused(many, limits, "a content stream holds more than 9 operands at once");
  // An array's elements count as well.
  const std::string array = make_pdf({{{"BT [(D) 1 2 3 4 5 6 7 8 (OE)] TJ ET", {}}}, {}, {}, true});
  // The array holds two strings and eight numbers, ten elements, so it breaks the limit of 9
  // although TJ takes a single operand.
  expect_refused(array, limits, "a content stream holds more than 9 operands at once");
}

// A page drawing a chain of `levels` nested forms, the innermost showing the name.
std::string form_chain_pdf(size_t levels) {
  return shaped_pdf("q /Fm Do Q", [levels](QPDF& pdf, QPDFObjectHandle page) {
    QPDFObjectHandle inner =
        form(pdf, "BT /F1 12 Tf 72 700 Td (JOHN DOE) Tj ET", QPDFObjectHandle::newNull());
    // Each round wraps the previous form in a new one that draws it, so levels - 1 wrappers go
    // round the form with the text; for 5 levels the loop runs four times. The name /Fm can repeat
    // because each wrapper has its own /XObject dictionary.
    for (size_t level = 1; level < levels; ++level) {
      QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
      QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
      xobjects.replaceKey("/Fm", inner);
      resources.replaceKey("/XObject", xobjects);
      inner = form(pdf, "q /Fm Do Q", resources);
    }
    page.getKey("/Resources").replaceKey("/XObject", QPDFObjectHandle::parse("<< >>"));
    page.getKey("/Resources").getKey("/XObject").replaceKey("/Fm", inner);
  });
}

// A page `levels` page-tree nodes down, showing the name.
std::string deep_tree_pdf(size_t levels) {
  return shaped_pdf(
      "BT /F1 12 Tf 72 700 Td (JOHN DOE) Tj ET", [levels](QPDF& pdf, QPDFObjectHandle page) {
        QPDFObjectHandle root = pdf.getRoot().getKey("/Pages");
        QPDFObjectHandle node = root;
        // The root counts as the first level, so for 5 levels the loop adds four nodes below it.
        // Setting /Kids drops the root's former link to the page, which is then reached by one
        // path only.
        for (size_t level = 1; level < levels; ++level) {
          QPDFObjectHandle child =
              pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Pages /Count 1 >>"));
          child.replaceKey("/Parent", node);
          QPDFObjectHandle kids = QPDFObjectHandle::newArray();
          kids.appendItem(child);
          node.replaceKey("/Kids", kids);
          node = child;
        }
        QPDFObjectHandle kids = QPDFObjectHandle::newArray();
        kids.appendItem(page);
        node.replaceKey("/Kids", kids);
        page.replaceKey("/Parent", node);
      });
}

// A widget whose field sits `levels` fields down, each field named after the patient.
std::string deep_fields_pdf(size_t levels) {
  return shaped_pdf("BT /F1 12 Tf 72 700 Td (Form) Tj ET", [levels](QPDF& pdf,
                                                                    QPDFObjectHandle page) {
    QPDFObjectHandle parent = QPDFObjectHandle::newNull();
    // Built from the top field down, so parent ends as the deepest field and the widget hangs
    // below the whole chain.
    for (size_t level = 0; level < levels; ++level) {
      QPDFObjectHandle field = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /T (DOE) >>"));
      if (!parent.isNull()) field.replaceKey("/Parent", parent);
      parent = field;
    }
    QPDFObjectHandle widget = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Widget /Rect [0 0 10 10] >>"));
    widget.replaceKey("/Parent", parent);
    QPDFObjectHandle annotations = QPDFObjectHandle::newArray();
    annotations.appendItem(widget);
    page.replaceKey("/Annots", annotations);
  });
}

TEST(PdfRedactionBounds, DepthIsBoundedBeforeAnyWalk) {
  PdfRedactionLimits limits;
  limits.depth = 5;
  struct Case {
    std::function<std::string(size_t)> make;
    // Matches expected exactly at the bound: the form chain and the page tree show the name once,
    // while each of the five fields holds it.
    int64_t matches_at_bound;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {form_chain_pdf, 1, "its forms nest deeper than 5 levels"},
      {deep_tree_pdf, 1, "its page tree goes deeper than 5 levels"},
      {deep_fields_pdf, 5, "its form fields nest deeper than 5 levels"},
  };
  for (const Case& c : cases) {
    const PdfRedaction at_bound = redact_pdf_bytes(c.make(5), seeds_of({"DOE"}), limits);
    EXPECT_EQ(at_bound.occurrences, c.matches_at_bound) << c.reason;
    EXPECT_FALSE(document_holds(at_bound.bytes, "DOE")) << c.reason;
    expect_refused(c.make(6), limits, c.reason);
  }
}

TEST(PdfRedactionBounds, ARefusalNamesTheDocumentsPlaceAndFailsTheAnonymisation) {
  const std::string payload = platform::base64_encode(form_chain_pdf(4));
  // The OBX is the third segment and the payload the fifth component of its fifth field, which is
  // where OBX[3]-5.5 in the refusal comes from.
  const std::string message =
      "MSH|^~\\&|LAB|HOSP|EMR|CLINIC|20260101||ORU^R01|1|P|2.5.1\r"
      "PID|1||555^^^HOSP^MR||DOE^JOHN||19800101|M\r"
      "OBX|1|ED|PDF^Report||^application^pdf^Base64^" +
      payload;
  PdfRedactionLimits limits;
  limits.depth = 3;
  try {
    AnonymizerService(nullptr, limits).anonymize(message, "full");
    ADD_FAILURE() << "a document past a bound must not come back";
  } catch (const PdfRedactionRefused& refusal) {
    EXPECT_EQ(std::string(refusal.what()),
              "The embedded PDF document at OBX[3]-5.5 was not redacted: its forms nest deeper "
              "than 3 levels.");
  }
  limits.depth = 4;
  const AnonymizeResult result = AnonymizerService(nullptr, limits).anonymize(message, "full");
  // The names come from PID-5 here, not from given seeds: DOE and JOHN each match once in the
  // innermost form's text.
  EXPECT_EQ(result.embedded_document_redactions, 2);
}

}  // namespace
}  // namespace tavrin::editor
