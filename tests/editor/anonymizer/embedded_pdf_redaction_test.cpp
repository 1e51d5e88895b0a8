/*
 * Checks that names are removed from embedded PDF documents, first on the bytes of one document
 * and then through whole HL7 messages. The first group builds a PDF, redacts it with given seeds
 * and mostly reads the result back as text, to see what a reader would. The second wraps PDFs in
 * base64, as an OBX value or as ZEF chunks, and runs AnonymizerService, which takes the names from
 * the PID segment. A document without a match must come back unchanged, and one that cannot be
 * opened must fail the call. The last test calls the functions that write a payload back directly.
 */
#include "editor/anonymizer/embedded_pdf_redaction.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "editor/embedded_documents.h"
#include "editor/errors.h"
#include "editor/message_model.h"
#include "hl7/codec/parser.h"
#include "hl7/profiles/pdf_drafting.h"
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

std::string page_pdf(const std::string& content) {
  PdfSpec spec;
  spec.pages.push_back({content, {}});
  return make_pdf(spec);
}

// What a reader sees of a document: poppler's text of every page.
std::string text_of(const std::string& pdf) {
  const hl7::PdfTextResult text = hl7::extract_text_from_pdf_bytes(pdf);
  EXPECT_EQ(text.failure, "");
  return text.text;
}

bool has_info(const std::string& pdf) {
  QPDF reader;
  reader.setSuppressWarnings(true);
  reader.processMemoryFile("check", pdf.data(), pdf.size());
  return reader.getTrailer().hasKey("/Info");
}

TEST(PdfRedaction, TextShowingOperandsAreReadAsOneRunPerStream) {
  struct Case {
    std::string content;
    std::vector<std::string> seeds;
    int64_t matches;
    std::string gone;      // text a reader must no longer see, when matched
    // False where the operand is UTF-16 text, which the page's font does not show as letters, so
    // only the match count is checked.
    bool readable = true;  // whether the font shows the written operand as its letters
  };
  // A TJ number is subtracted from the position in thousandths of the font size, so a negative one
  // widens the gap: -250 and -140 read as a blank, while 139.5 moves back and does not. A blank
  // the seed lacks is passed over, so DOE is still found in DO, a line move and E. NG must stand
  // as a word: it matches in (NG) but not inside SENDINGAPP, although the two operands join there.
  const std::vector<Case> cases{
      {"BT /F1 12 Tf 72 700 Td (DO) Tj (E) Tj ET", {"DOE"}, 1, "DOE"},
      {"BT /F1 12 Tf 72 700 Td [(D) -20 (OE)] TJ ET", {"DOE"}, 1, "DOE"},
      {"BT /F1 12 Tf 72 700 Td [(DOE) -250 (SMITH)] TJ ET", {"DOE"}, 1, "DOE"},
      // A gap from 140 on reads as a blank, which a blank of the seed needs; a smaller one not.
      {"BT /F1 12 Tf 72 700 Td [(DOE) -250 (SMITH)] TJ ET", {"DOE SMITH"}, 1, "SMITH"},
      {"BT /F1 12 Tf 72 700 Td [(DOE) 139.5 (SMITH)] TJ ET", {"DOE SMITH"}, 0, ""},
      {"BT /F1 12 Tf 72 700 Td [(DOE) -140 (SMITH)] TJ ET", {"DOE SMITH"}, 1, "SMITH"},
      // A line move between the two halves reads as a blank, which a seed may span.
      {"BT /F1 12 Tf 72 700 Td (DO) Tj 0 -14 Td (E) Tj ET", {"DOE"}, 1, "DO"},
      // Two text objects: the boundary is a blank, not the end of the run.
      {"BT /F1 12 Tf 72 700 Td (JOHN) Tj ET BT /F1 12 Tf 72 680 Td (DOE) Tj ET",
       {"JOHN DOE"},
       1,
       "JOHN"},
      // The letters behind a ligature (U+FB03) are what a seed is matched against.
      {"BT /F1 12 Tf 72 700 Td <FEFF004700720069FB0300740068> Tj ET", {"Griffith"}, 1, "", false},
      {"BT /F1 12 Tf 72 700 Td (SENDIN) Tj (GAPP) Tj (\\(NG\\)) Tj ET", {"NG"}, 1, ""},
      {"BT /F1 12 Tf 72 700 Td (SENDIN) Tj (GAPP) Tj ET", {"NG"}, 0, ""},
      {"BT /F1 12 Tf 72 700 Td 14 TL (Dear) ' 1 2 (Doe) \" ET", {"DOE"}, 1, "Doe"},
  };
  for (const Case& c : cases) {
    const std::string pdf = page_pdf(c.content);
    const PdfRedaction redacted = redact_pdf_bytes(pdf, seeds_of(c.seeds));
    EXPECT_EQ(redacted.occurrences, c.matches) << c.content;
    if (c.matches == 0) {
      EXPECT_EQ(redacted.bytes, pdf)
          << "a document without a match is not rewritten: " << c.content;
      continue;
    }
    if (!c.readable) continue;
    const std::string text = text_of(redacted.bytes);
    EXPECT_NE(text.find(kToken), std::string::npos) << c.content << " -> " << text;
    // Empty where the letters may stay for another reason: in the (NG) case, NG remains within
    // SENDINGAPP.
    if (!c.gone.empty()) {
      EXPECT_EQ(text.find(c.gone), std::string::npos) << c.content << " -> " << text;
    }
  }
}

TEST(PdfRedaction, TheTokenTakesTheFirstCharacterAndTheRestIsRemoved) {
  // DOE is split as DO and E. The D gives way to the token, the O and the E vanish, and the rest
  // of both operands stays: Mr before the token, the comma and Jr after it.
  const std::string pdf = page_pdf("BT /F1 12 Tf 72 700 Td (Mr DO) Tj (E, Jr) Tj ET");
  const PdfRedaction redacted = redact_pdf_bytes(pdf, seeds_of({"DOE"}));
  ASSERT_EQ(redacted.occurrences, 1);
  const std::string text = text_of(redacted.bytes);
  EXPECT_NE(text.find(std::string("Mr ") + kToken), std::string::npos) << text;
  EXPECT_NE(text.find(", Jr"), std::string::npos) << text;
}

TEST(PdfRedaction, FormXObjectsAreRedactedOncePerDocument) {
  PdfSpec spec;
  spec.forms["Fm1"] = "BT /F1 12 Tf 72 700 Td (Patient JANE ROE) Tj ET";
  // This form is named for the first page but not drawn by its content, so following the Do
  // operators alone would miss it.
  spec.forms["Unused"] = "BT /F1 12 Tf 72 600 Td (ROE again) Tj ET";
  spec.pages.push_back({"q /Fm1 Do Q", {"Fm1", "Unused"}});
  spec.pages.push_back({"q /Fm1 Do Q BT /F1 12 Tf 72 500 Td (Page two) Tj ET", {"Fm1"}});
  const PdfRedaction redacted = redact_pdf_bytes(make_pdf(spec), seeds_of({"ROE"}));
  // The shared form counts once; the form no page draws is redacted as well.
  EXPECT_EQ(redacted.occurrences, 2);
  const std::string text = text_of(redacted.bytes);
  EXPECT_EQ(text.find("ROE"), std::string::npos) << text;
  EXPECT_NE(text.find("Page two"), std::string::npos) << text;
  EXPECT_NE(text.find(kToken), std::string::npos) << text;
}

TEST(PdfRedaction, DocumentInformationIsLeftOutOfTheRewrite) {
  PdfSpec spec;
  spec.pages.push_back({"BT /F1 12 Tf 72 700 Td (Discharge summary) Tj ET", {}});
  // The name occurs in the document information alone, so the single match below comes from there
  // and is enough to force the rewrite. The whole /Info then goes, the Title without a name
  // included, rather than having the name replaced inside it.
  spec.info["Author"] = "Dr Smith for JOHN DOE";
  spec.info["Title"] = "Summary";
  const std::string pdf = make_pdf(spec);
  ASSERT_TRUE(has_info(pdf));
  const PdfRedaction redacted = redact_pdf_bytes(pdf, seeds_of({"DOE"}));
  EXPECT_EQ(redacted.occurrences, 1);
  EXPECT_FALSE(has_info(redacted.bytes));
  EXPECT_EQ(redacted.bytes.find("DOE"), std::string::npos);
  EXPECT_NE(text_of(redacted.bytes).find("Discharge summary"), std::string::npos);

  const PdfRedaction untouched = redact_pdf_bytes(pdf, seeds_of({"ROE"}));
  EXPECT_EQ(untouched.occurrences, 0);
  EXPECT_EQ(untouched.bytes, pdf);
}

TEST(PdfRedaction, ADocumentTheLibraryCannotOpenFails) {
  EXPECT_ANY_THROW(redact_pdf_bytes("%PDF-1.4\nnothing of a document follows", seeds_of({"DOE"})));
}

// ---- documents in messages --------------------------------------------------------------------

const std::string kHeader = "MSH|^~\\&|LAB|HOSP|EMR|CLINIC|20260101||ORU^R01|1|P|2.5.1\r";
// PID-5 supplies the name the documents are searched for. Both constants end with CR, so the next
// segment can be appended directly and becomes the third.
const std::string kPatient = "PID|1||555^^^HOSP^MR||DOE^JOHN||19800101|M\r";

std::string report_pdf() {
  // Gives three matches for DOE and JOHN: two on the first page and one on the second, where the
  // name is split over a TJ array by a gap of 30, too small to read as a blank.
  PdfSpec spec;
  spec.pages.push_back({"BT /F1 12 Tf 72 700 Td (Report for JOHN DOE) Tj ET", {}});
  spec.pages.push_back({"BT /F1 12 Tf 72 700 Td [(Signed: D) -30 (OE)] TJ ET", {}});
  return make_pdf(spec);
}

std::vector<std::string> split(const std::string& text, char separator) {
  return platform::split(text, separator);
}

std::string token_of(const AnonymizeResult& result, const std::string& path) {
  for (const OrderedJson& change : result.changes) {
    if (change["path"] == path) return change["replacement"];
  }
  return "";
}

std::vector<EmbeddedDocument> documents_in(const std::string& message) {
  return find_embedded_documents(build_message_model(hl7::parse_message(message)));
}

TEST(EmbeddedPdfPass, AnEdComponentIsReplacedInItsFirstRepetitionOnly) {
  const std::string payload = platform::base64_encode(report_pdf());
  const std::string message = kHeader + kPatient + "OBX|1|ED|PDF^Report||LAB^AP^PDF^Base64^" +
                              payload + "~SECOND^REP||||||F";
  const AnonymizeResult result = AnonymizerService().anonymize(message, "basic");
  const std::string name_token = token_of(result, "PID-5");
  ASSERT_FALSE(name_token.empty());
  EXPECT_EQ(result.embedded_document_redactions, 3);

  const OrderedJson& change = result.changes.back();
  EXPECT_EQ(change, OrderedJson::parse(R"({"path": "OBX[3]-5.5", "strategy": "embedded_pdf",
    "label": "Embedded PDF text", "redacted": "LAB.pdf", "replacement": "PDF text redacted",
    "occurrences": 3})"));

  const std::vector<std::string> fields = split(split(result.raw, '\r')[2], '|');
  const std::vector<std::string> repetitions = split(fields[5], '~');
  ASSERT_EQ(repetitions.size(), 2u);
  EXPECT_EQ(repetitions[1], "SECOND^REP");
  const std::vector<std::string> components = split(repetitions[0], '^');
  ASSERT_EQ(components.size(), 5u);
  EXPECT_EQ(components[0] + components[1] + components[2] + components[3], "LABAPPDFBase64");
  EXPECT_NE(components[4], payload);
  EXPECT_EQ(fields[11], "F");

  // The message still carries a document a reader opens, without the name.
  const std::vector<EmbeddedDocument> documents = documents_in(result.raw);
  ASSERT_EQ(documents.size(), 1u);
  const std::string text = text_of(*platform::base64_decode(documents[0].base64));
  EXPECT_EQ(text.find("DOE"), std::string::npos) << text;
  EXPECT_EQ(text.find("JOHN"), std::string::npos) << text;
  // The token in the document is the one given to PID-5, so the patient keeps a single replacement
  // name throughout the message.
  EXPECT_NE(text.find(name_token), std::string::npos) << text;
}

TEST(EmbeddedPdfPass, ZefChunksAreCutBackInSequenceOrderWithTheirFormerSizes) {
  const std::string payload = platform::base64_encode(report_pdf());
  const size_t size = payload.size() / 4;
  const std::string chunks[] = {payload.substr(0, size), payload.substr(size, size),
                                payload.substr(2 * size, size), payload.substr(3 * size)};
  // Sent in the order 2, 1, 4, 3.
  const std::string message = kHeader + kPatient + "ZEF|2|" + chunks[1] + "\rZEF|1|" + chunks[0] +
                              "\rZEF|4|" + chunks[3] + "\rZEF|3|" + chunks[2];
  const AnonymizeResult result = AnonymizerService().anonymize(message, "basic");
  // The path names the segment with sequence 1, which stands fourth in the message, after MSH, PID
  // and the ZEF with sequence 2.
  ASSERT_EQ(result.changes.back()["path"], "ZEF[4]-2");
  EXPECT_EQ(result.changes.back()["redacted"], "embedded-zef.pdf");

  const std::vector<std::string> lines = split(result.raw, '\r');
  ASSERT_EQ(lines.size(), 6u);
  std::map<int, std::string> by_sequence;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::vector<std::string> fields = split(lines[i], '|');
    by_sequence[std::stoi(fields[1])] = fields[2];
  }
  EXPECT_EQ(split(lines[2], '|')[1], "2") << "lines keep their places";
  // The fourth chunk is left out because it takes the change in length of the new payload.
  for (int sequence = 1; sequence <= 3; ++sequence) EXPECT_EQ(by_sequence[sequence].size(), size);
  const std::string joined = by_sequence[1] + by_sequence[2] + by_sequence[3] + by_sequence[4];
  EXPECT_NE(joined, payload);
  const std::string text = text_of(*platform::base64_decode(joined));
  EXPECT_EQ(text.find("DOE"), std::string::npos) << text;
}

TEST(EmbeddedPdfPass, NonPdfAndUnmatchedPayloadsStayAsTheyAre) {
  const std::string other = platform::base64_encode(std::string(120, 'x'));
  const std::string pdf =
      platform::base64_encode(page_pdf("BT /F1 12 Tf 72 700 Td (No names here) Tj ET"));
  const std::string message = kHeader + kPatient + "OBX|1|ED|BIN^Data||^application^octet^Base64^" +
                              other + "\rOBX|2|ED|PDF^Report||^application^pdf^Base64^" + pdf;
  const AnonymizeResult result = AnonymizerService().anonymize(message, "basic");
  EXPECT_EQ(result.embedded_document_redactions, 0);
  for (const OrderedJson& change : result.changes) EXPECT_NE(change["strategy"], "embedded_pdf");
  const std::vector<std::string> lines = split(result.raw, '\r');
  EXPECT_EQ(lines[2], "OBX|1|ED|BIN^Data||^application^octet^Base64^" + other);
  EXPECT_EQ(lines[3], "OBX|2|ED|PDF^Report||^application^pdf^Base64^" + pdf);
}

TEST(EmbeddedPdfPass, ADamagedDocumentFailsTheWholeAnonymisation) {
  const std::string broken = platform::base64_encode("%PDF-1.4\n" + std::string(80, '#'));
  const std::string message =
      kHeader + kPatient + "OBX|1|ED|PDF^Report||^application^pdf^Base64^" + broken;
  // Makes sure the broken payload is listed as a document, so the test cannot turn on a pass that
  // had nothing to work on.
  ASSERT_EQ(documents_in(message).size(), 1u);
  try {
    AnonymizerService().anonymize(message, "basic");
    ADD_FAILURE() << "a document that may still hold the name must not come back";
  } catch (const EditorInvalidInput&) {
    // Handlers are tried in order, so this one stands before the general one to tell an
    // invalid-input error apart from the failure wanted here.
    ADD_FAILURE() << "not a fault of the input's form";
  } catch (const std::exception&) {
  }
}

TEST(EmbeddedPdfPass, FullModeReplacesAnObservationValueNoPassWouldReadAsADocument) {
  // A PDF in one component of a text value is no document the editor lists: the field pass must
  // replace it rather than leave it to a pass that never sees it.
  const std::string pdf = platform::base64_encode(report_pdf());
  const std::string message = kHeader + kPatient + "OBX|1|TX|NOTE||Report^" + pdf;
  // These two checks set up the gap: the value is recognised as carrying a PDF, yet the message
  // lists no document.
  ASSERT_TRUE(value_contains_pdf_payload("Report^" + pdf));
  ASSERT_TRUE(documents_in(message).empty());
  const AnonymizeResult result = AnonymizerService().anonymize(message, "full");
  EXPECT_TRUE(split(split(result.raw, '\r')[2], '|')[5].starts_with("REDACTED-"));
  EXPECT_FALSE(token_of(result, "OBX-5").empty());
}

TEST(EmbeddedPdfPass, TheFullContextPassLeavesPayloadsToTheDocumentPass) {
  const std::string payload = platform::base64_encode(report_pdf());
  // A phone number that happens to read like a piece of the base64, bounded by "+" or "/".
  std::smatch piece;
  // Needs a piece of 3 to 8 letters or digits between two such signs; without one the phone could
  // not collide with the payload and the test would prove nothing.
  ASSERT_TRUE(std::regex_search(payload, piece, std::regex("[+/][A-Za-z0-9]{3,8}[+/]")));
  const std::string phone = piece.str();
  const std::string message = kHeader + "PID|1||555^^^HOSP^MR||DOE^JOHN||19800101|M|||||" + phone +
                              "\rNTE|1||call " + phone +
                              "\rOBX|1|ED|PDF^Report||^application^pdf^Base64^" + payload;
  const AnonymizeResult result = AnonymizerService().anonymize(message, "basic", true);
  // The replaced number in the note shows that the context pass ran. That the payload below still
  // decodes and opens shows it put no token into the base64, where the same characters occur.
  EXPECT_EQ(split(result.raw, '\r')[2], "NTE|1||call " + token_of(result, "PID-13"));
  const std::vector<EmbeddedDocument> documents = documents_in(result.raw);
  ASSERT_EQ(documents.size(), 1u);
  const std::string text = text_of(*platform::base64_decode(documents[0].base64));
  EXPECT_EQ(text.find("DOE"), std::string::npos) << text;
  EXPECT_GT(result.embedded_document_redactions, 0);
}

TEST(EmbeddedPdfPass, PayloadWriteBackKeepsTheMessageLayout) {
  EmbeddedDocument document;
  // Positions count from 1. The suffix of the path picks component 3, so a~b becomes a^^NEW~b: the
  // missing second component is added empty and the second repetition is left alone.
  document.segment_index = 2;
  document.field_position = 5;
  document.path = "OBX[2]-5.3";
  // LF breaks stay LF; missing components and fields are added empty.
  EXPECT_EQ(replace_embedded_payload("MSH|^~\\&|A\nOBX|1|ED|X||a~b\n", document, "NEW"),
            "MSH|^~\\&|A\nOBX|1|ED|X||a^^NEW~b\n");
  // Without a component the whole field is written. The segment has only field 1, so fields 2 to 4
  // are added empty, and the CRLF breaks stay.
  document.path = "OBX[2]-5";
  EXPECT_EQ(replace_embedded_payload("MSH|^~\\&|A\r\nOBX|1\r\n", document, "NEW"),
            "MSH|^~\\&|A\r\nOBX|1||||NEW\r\n");
  document.segment_index = 9;
  EXPECT_EQ(replace_embedded_payload("MSH|^~\\&|A\rOBX|1", document, "NEW"), "MSH|^~\\&|A\rOBX|1");
  // The last chunk takes the change of length; chunks run out at the end.
  EXPECT_EQ(replace_zef_payload("MSH|^~\\&\rZEF|2|cc\rZEF|1|aaa\rZEF|3|e", "123456789"),
            "MSH|^~\\&\rZEF|2|45\rZEF|1|123\rZEF|3|6789");
  // Chunks are filled by sequence up to their former size. In the case above, 123456789 goes out
  // as 3 characters, 2 and then the remaining 4. Here the first chunk takes both characters, and
  // the second segment stays with an empty field.
  EXPECT_EQ(replace_zef_payload("MSH|^~\\&\rZEF|1|aaaa\rZEF|2|bb", "12"),
            "MSH|^~\\&\rZEF|1|12\rZEF|2|");
}

}  // namespace
}  // namespace tavrin::editor
