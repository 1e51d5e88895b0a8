/*
 * Checks how PDFs carried in HL7 text are found, joined, named and decoded. Whole messages go
 * through the editor service's parser and the resulting document records are compared field by
 * field; the last test calls the decoding helpers directly. The tests share one sample PDF and two
 * header segments, so expected positions count MSH as 1 and PID as 2.
 */
#include "editor/embedded_documents.h"

#include <gtest/gtest.h>

#include "editor/editor_service.h"
#include "platform/crypto.h"

namespace tavrin::editor {
namespace {

// Ends with a segment separator, so text appended to it becomes segment 3.
const std::string kHeader = "MSH|^~\\&|LAB|FAC|||20240101||ORU^R01|C1|P|2.5.1\rPID|1||7\r";

// With no lead the result is 9 + 80 + 6 = 95 bytes, which base64 turns into 128 characters, well
// over the 64 that a value outside ED must exceed.
std::string pdf_bytes(const std::string& lead = "") {
  return lead + "%PDF-1.4\n" + std::string(80, 'x') + "\n%%EOF";
}

std::vector<EmbeddedDocument> documents_of(const std::string& text) {
  return EditorService().parse_message(text).embedded_documents;
}

TEST(EmbeddedDocuments, ZefChunksAreJoinedInSequenceOrder) {
  const std::string encoded = platform::base64_encode(pdf_bytes());
  // 128 / 3 rounds down to 42, so the chunks hold 42, 42 and 44 characters. 42 is no multiple of
  // four, so the first chunk is not complete base64 by itself and the parts must be joined before
  // decoding.
  const size_t third = encoded.size() / 3;
  const std::string first = encoded.substr(0, third);
  const std::string second = encoded.substr(third, third);
  const std::string rest = encoded.substr(2 * third);
  // Line 3 carries chunk 2, line 4 chunk 1 (with white space inside), line 5 chunk 3.
  const std::string text = kHeader + "ZEF|2|" + second + "\rZEF| 1 |" + first.substr(0, 5) + " \t" +
                           first.substr(5) + "\rZEF|3|" + rest;
  const auto documents = documents_of(text);
  ASSERT_EQ(documents.size(), 1u);
  const OrderedJson doc = documents[0].to_json();
  EXPECT_EQ(doc["id"], "zef-embedded-pdf");
  // The document takes the position of the chunk numbered 1, which is segment 4, not that of the
  // first ZEF line in the message.
  EXPECT_EQ(doc["segmentIndex"], 4);
  EXPECT_EQ(doc["path"], "ZEF[4]-2");
  EXPECT_EQ(doc["fieldPosition"], 2);
  EXPECT_EQ(doc["fileName"], "embedded-zef.pdf");
  EXPECT_EQ(doc["title"], "Embedded PDF");
  EXPECT_EQ(doc["valueType"], "ZEF");
  EXPECT_EQ(doc["sizeBytes"], pdf_bytes().size());
  EXPECT_EQ(doc["base64"], encoded);
  EXPECT_EQ(doc["observationId"], "");

  // Chunks out of order do not decode to a PDF: no document, and no failure.
  EXPECT_TRUE(documents_of(kHeader + "ZEF|1|" + second + "\rZEF|2|" + first).empty());
  EXPECT_TRUE(documents_of(kHeader + "ZEF|1|" + platform::base64_encode("not a pdf")).empty());
}

TEST(EmbeddedDocuments, ObxValuesByTypeAndLength) {
  const std::string encoded = platform::base64_encode(pdf_bytes());
  // White space before "%PDF-" changes the opening base64 characters, so a search for one fixed
  // encoded prefix would miss this value.
  const std::string padded_lead = platform::base64_encode(pdf_bytes("\r\n  "));
  // 48 bytes give exactly 64 base64 characters.
  const std::string short_pdf = "%PDF-1.4\n" + std::string(39, 'y');
  const std::string exactly_64 = platform::base64_encode(short_pdf);
  ASSERT_EQ(exactly_64.size(), 64u);

  struct Case {
    std::string obx;  // the OBX line, placed at line 3
    bool found;
    std::string path = "";
    std::string file_name = "";
    std::string title = "";
  };
  // In an ED value the title is the first component of OBX-5 if it has one, else OBX-3, else a
  // text with the segment number: "report", "PDF^Report" and "Embedded PDF 3" below.
  const std::vector<Case> cases = {
      {"OBX|1|ED|PDF^Report||^application^pdf^Base64^" + encoded, true, "OBX[3]-5.5",
       "PDF^Report.pdf", "PDF^Report"},
      {"OBX|1|ed|DOC||report.PDF^application^pdf^Base64^" + encoded, true, "OBX[3]-5.5",
       "embedded-3.pdf", "report.PDF"},
      {"OBX|1|ED|DOC||report^AP^PDF^A^" + encoded, true, "OBX[3]-5.5", "report.pdf", "report"},
      {"OBX|1|ED|||^^^^" + exactly_64, true, "OBX[3]-5.5", "Embedded PDF 3.pdf", "Embedded PDF 3"},
      // Too short to be searched, yet labelled a base64 PDF: the last component is taken.
      {"OBX|1|ED|DOC||r^app-pdf^x^b64^" + platform::base64_encode("%PDF-1"), true, "OBX[3]-5.5",
       "r.pdf", "r"},
      {"OBX|1|ED|DOC||r^app^x^b64^" + platform::base64_encode("%PDF-1"), false},
      {"OBX|1|TX|NOTE||" + encoded, true, "OBX[3]-5", "embedded-3.pdf", "NOTE"},
      {"OBX|1|TX|NOTE||" + padded_lead, true, "OBX[3]-5", "embedded-3.pdf", "NOTE"},
      // A value outside ED is read strictly and must be longer than 64 characters.
      {"OBX|1|TX|NOTE||" + exactly_64, false},
      {"OBX|1|TX|NOTE||" + encoded.substr(0, 20) + "!" + encoded.substr(20), false},
      {"OBX|1|ED|DOC||report^AP^PDF^A^" + platform::base64_encode("plain text, not a document"),
       false},
      {"OBX|1|ED|DOC|", false},
  };
  for (const auto& c : cases) {
    const auto documents = documents_of(kHeader + c.obx);
    ASSERT_EQ(documents.size(), c.found ? 1u : 0u) << c.obx;
    if (!c.found) continue;
    const OrderedJson doc = documents[0].to_json();
    EXPECT_EQ(doc["id"], "obx-3-pdf");
    EXPECT_EQ(doc["segmentIndex"], 3);
    EXPECT_EQ(doc["path"], c.path) << c.obx;
    EXPECT_EQ(doc["fileName"], c.file_name) << c.obx;
    EXPECT_EQ(doc["title"], c.title) << c.obx;
    EXPECT_EQ(doc["mimeType"], "application/pdf");
  }
}

TEST(EmbeddedDocuments, ZefFirstThenObxInMessageOrder) {
  const std::string encoded = platform::base64_encode(pdf_bytes());
  // The ZEF segment stands last, as segment 5, yet its document is expected first; the OBX
  // documents keep the order of segments 3 and 4.
  const std::string text = kHeader + "OBX|1|TX|A|1|" + encoded + "\rOBX|2|ED|B|2|x^y^z^q^" +
                           encoded + "\rZEF|1|" + encoded;
  const auto documents = documents_of(text);
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(documents[0].id, "zef-embedded-pdf");
  EXPECT_EQ(documents[1].path, "OBX[3]-5");
  EXPECT_EQ(documents[1].observation_sub_id, "1");
  EXPECT_EQ(documents[1].value_type, "TX");
  EXPECT_EQ(documents[2].path, "OBX[4]-5.5");
  EXPECT_EQ(documents[2].base64, encoded);
}

TEST(EmbeddedDocuments, DecodingHelpers) {
  EXPECT_TRUE(looks_like_pdf(" \t\r\n%PDF-1.7"));
  EXPECT_FALSE(looks_like_pdf("x%PDF-1.7"));
  EXPECT_FALSE(looks_like_pdf("%PDF"));
  // Dropping "!" and "*" leaves eight characters, "JVBERi0=", which decode to five bytes. Without
  // the padding seven remain, and that length is refused.
  EXPECT_EQ(lenient_base64_decode("JV!BE*Ri0="), "%PDF-");
  EXPECT_FALSE(lenient_base64_decode("JVBERi0"));  // wrong length
  EXPECT_EQ(remove_white_space(" a\tb\r\nc\v\f"), "abc");
}

}  // namespace
}  // namespace tavrin::editor
