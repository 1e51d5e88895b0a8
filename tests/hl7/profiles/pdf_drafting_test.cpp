/*
 * Builds small PDFs in memory and checks which text is read from them, where reading stops and
 * which HL7 overlay is drafted from the text. Tests of the drafted result go through upload and
 * create_profile, which take no limits, so they set shared ones with DraftingLimits; tests of the
 * bounds pass limits straight to extract_text_from_pdf_bytes. A content bound passed on page 1 is
 * a failure without text, while one passed on a later page keeps the pages before it and records a
 * stop. Many bounds sit one byte below an exact size, so the PDF helpers must produce content of
 * known length.
 */
#include "hl7/profiles/pdf_drafting.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <functional>
#include <sstream>

#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"
#include "support/pdf_fixture.h"
#include "support/temp_dir.h"

namespace tavrin::hl7 {
namespace {

using platform::OrderedJson;
using testing::make_pdf;
using testing::PdfSpec;
using testing::text_lines_content;

// Two pages of a partner specification in the usual layout; "\x96" is the en dash in the font's
// encoding.
std::string specification_pdf() {
  // The rows yield five fields: PID-3 (from PID-3.1 and PID-3.4), NK1-2, PV1-2, PV1-3 and, on the
  // second page, PV1-44. Between them stand lines that must not become rules of their own, such as
  // the page number, the repeated column title and the ICD-10 line.
  PdfSpec spec;
  spec.pages.push_back({text_lines_content({
                            "ADT Interface (Inbound)",
                            "Messages ADT^A08 are listed before the table",
                            "Seg/Field Req HL7 Name Length Truso Comments",
                            "PID-3.1 Y ID Number 20 'MR' = Medical record",
                            "Page 3 of 12",
                            "PID-3.4 N 'HOSP' = Hospital",
                            "NK1 \x96",
                            "2 N Next of Kin Name 48 expect surname first",
                            "PV1 \x96 Patient Visit",
                            "PV1-2 Y Patient Class 1 'I' = Inpatient, 'O' = Outpatient",
                            "ICD-10 codes are listed elsewhere",
                            "PV1-3 N Assigned Location 80",
                            "continuation text",
                            "Truso Comments",
                            "more continuation",
                            "Example ADT^A01 message",
                            "PID|1||12345",
                        }),
                        {}});
  // The table goes on across the page break: PV1-44 must still be found below a repeated page
  // heading, and ORU^R01 must still be collected as a message type.
  spec.pages.push_back({text_lines_content({
                            "ADT Interface (Inbound)",
                            "PV1-44 N Admit Date 12345 0 26",
                            "ORU^R01 results follow",
                        }),
                        {}});
  return make_pdf(spec);
}

class PdfDraftingTest : public ::testing::Test {
 protected:
  // The catalog cache outlives a single test, so it is emptied on both sides: nothing from an
  // earlier test is seen here, and nothing built here reaches the next one.
  void SetUp() override { clear_catalog_cache(); }
  void TearDown() override { clear_catalog_cache(); }

  // The document is handed over as a pointer to a local stream, so its bytes can be read only
  // while create_profile runs. What a test looks at afterwards is the returned profile, not the
  // stream.
  OrderedJson upload(const std::string& file_name, const std::string& bytes) {
    std::istringstream stream(bytes);
    return create_profile("Partner", "2.5.1", "", UploadedDocument{&stream, file_name},
                          data_dir_.path());
  }

  testing::TempDir data_dir_;
  testing::TempDir other_;
};

TEST_F(PdfDraftingTest, DraftsTheOverlayOfASpecificationDocument) {
  const OrderedJson profile = upload("partner-spec.pdf", specification_pdf());
  const OrderedJson& extraction = profile["extraction"];
  EXPECT_EQ(extraction["status"], "draft_extracted");
  EXPECT_EQ(extraction["source"], "pdf_auto_extract");
  EXPECT_EQ(
      extraction["message"],
      "Drafted 5 fields across 3 segments from the imported PDF. Review before production use.");
  // The two PID-3 rows count as one field, which gives 5 fields in the segments PID, NK1 and PV1.
  // The two message types are ADT^A01 and ORU^R01; ADT^A08 stands above the table header and is
  // left out.
  EXPECT_EQ(
      extraction["stats"],
      OrderedJson::parse(R"({"field_count": 5, "message_type_count": 2, "segment_count": 3})"));

  // Both names refer into profile rather than copy it, so profile has to stay alive and unchanged
  // for the checks that follow.
  const OrderedJson& overlay = profile["overlay"];
  const OrderedJson& rules = overlay["field_overrides"];
  // Two rows of one field fold into one rule: name and source field of the first row, the union
  // of the codes (sorted), required from either row, the first row's length.
  EXPECT_EQ(rules["PID-3"], OrderedJson::parse(R"({
    "allowed_values": ["HOSP", "MR"], "custom_notes":
    "Auto-extracted from the imported specification. Review before production use.",
    "custom_usage": "Drafted from partner-spec.pdf", "desc": "ID Number 20 'MR' = Medical record",
    "max_length": 20, "maxlen": 20, "name": "ID Number", "required": true,
    "source": "pdf_auto_extract", "source_field": "PID-3.1"})"));
  // A reference cut by an en dash at the line end; the name stops at the first number.
  EXPECT_EQ(rules["NK1-2"]["name"], "Next of Kin Name");
  // In "2 N Next of Kin Name 48 expect surname first" the number that ends the name is also the
  // length, and the words after it go into neither.
  EXPECT_EQ(rules["NK1-2"]["maxlen"], 48);
  // An N in the Req column leaves the key out altogether instead of storing false, so readers of a
  // drafted rule must cope with its absence.
  EXPECT_FALSE(rules["NK1-2"].contains("required"));
  // Quoted codes are never taken for the length; the ICD line ends the row.
  EXPECT_EQ(rules["PV1-2"]["allowed_values"], OrderedJson::parse(R"(["I", "O"])"));
  // The 1 stands between the name and the first quoted code in the row, and it is stored as the
  // length even though the row goes on with more text.
  EXPECT_EQ(rules["PV1-2"]["max_length"], 1);
  EXPECT_EQ(rules["PV1-2"]["desc"], "Patient Class 1 'I' = Inpatient, 'O' = Outpatient");
  // Page furniture inside a row is dropped without cutting it; "Example " ends it.
  EXPECT_EQ(rules["PV1-3"]["desc"], "Assigned Location 80 continuation text more continuation");
  // A five-digit number and a 0 are no lengths.
  EXPECT_EQ(rules["PV1-44"]["maxlen"], 26);
  // The name ends before 12345 although that number is refused as a length. From "12345 0 26" the
  // first two are passed over and 26 is taken, so where the name ends and which length is chosen
  // are separate decisions.
  EXPECT_EQ(rules["PV1-44"]["name"], "Admit Date");

  // The description is a generated sentence; the heading "Patient Visit" printed beside PV1 in the
  // document is not used for it.
  EXPECT_EQ(overlay["segments"]["PV1"]["description"],
            "PV1 fields drafted from imported specification.");
  EXPECT_EQ(overlay["segments"]["PV1"]["required"], false);
  // Each drafted rule can be reached in two places, by its full path and under its segment by the
  // bare field number. Code that changes one copy has to change the other as well.
  EXPECT_EQ(overlay["segments"]["PV1"]["fields"]["44"], rules["PV1-44"]);
  // Message types before the table header are not collected.
  EXPECT_EQ(overlay["message_types"], OrderedJson::parse(R"({
    "ADT^A01": {"category": "Custom imported profile", "desc": "Drafted from partner-spec.pdf.", "name": "ADT^A01"},
    "ORU^R01": {"category": "Custom imported profile", "desc": "Drafted from partner-spec.pdf.", "name": "ORU^R01"}})"));
  // The uploaded file name becomes the one autodetect rule, marked with the confidence "draft".
  EXPECT_EQ(
      overlay["autodetect_rules"],
      OrderedJson::parse(
          R"([{"confidence": "draft", "type": "document_name", "value": "partner-spec.pdf"}])"));
  // Message types are drafted by code alone; no segment structure is derived from the text, and
  // this section stays an empty object.
  EXPECT_EQ(overlay["message_structures"], OrderedJson::object());
  EXPECT_EQ(overlay["client_bindings"], OrderedJson::array());
  // ASSERT stops the test here, because the next line reads element 0. That element belongs to
  // NK1-2 although PID-3 comes first in the document, and since NK1-2 is neither required nor
  // limited to codes, its first validation rule is the one for its length.
  ASSERT_FALSE(overlay["validation_rules"].empty());
  EXPECT_EQ(overlay["validation_rules"][0]["id"], "NK1-2:max_length");
  EXPECT_EQ(profile["source_detail"],
            "Custom overlay on HL7 v2.5.1 with 5 drafted field customizations.");
}

TEST_F(PdfDraftingTest, DocumentsWithoutTextNeedExtraction) {
  PdfSpec blank;
  // The first page only strokes a line and the second has empty content, so both are readable
  // pages that show no text.
  blank.pages = {{"0 0 m 100 100 l S", {}}, {"", {}}};
  const OrderedJson no_text = upload("scan.pdf", make_pdf(blank));
  EXPECT_EQ(no_text["extraction"]["status"], "needs_extraction");
  EXPECT_EQ(no_text["extraction"]["source"], "manual_pdf_import");
  EXPECT_EQ(no_text["extraction"]["message"],
            "PDF attached. Text extraction did not return content.");
  // The profile is still created when no text is found; its overlay simply has no field rules yet.
  EXPECT_EQ(no_text["overlay"]["field_overrides"], OrderedJson::object());

  // The bytes start like a PDF but hold nothing that can be parsed. Only the start of the message
  // is compared, since the rest is the reason given by the reader; rfind with position 0 serves as
  // a starts-with test.
  const OrderedJson broken = upload("broken.pdf", "%PDF-1.4 not really a document");
  EXPECT_EQ(broken["extraction"]["status"], "needs_extraction");
  EXPECT_EQ(
      broken["extraction"]["message"].get<std::string>().rfind("Unable to extract PDF text: ", 0),
      0u)
      << broken["extraction"]["message"];
  // A failed reading carries no counts at all, rather than counts of zero that would look like an
  // empty document.
  EXPECT_FALSE(broken["extraction"].contains("stats"));
}

TEST_F(PdfDraftingTest, ExtractionStopsAtThePageCapAndTheTimeLimit) {
  PdfSpec spec;
  // One word per page, so finding a word in the result proves that its page was read.
  for (const char* word : {"first", "second", "third"})
    spec.pages.push_back({text_lines_content({word}), {}});
  const std::string pdf = make_pdf(spec);

  const PdfTextResult all = extract_text_from_pdf_bytes(pdf);
  EXPECT_EQ(all.failure, "");
  EXPECT_NE(all.text.find("third"), std::string::npos);

  EXPECT_EQ(all.stopped, PdfReadStop::none);
  EXPECT_EQ(all.notice, "");

  const PdfTextResult capped = extract_text_from_pdf_bytes(pdf, {.max_pages = 2});
  EXPECT_NE(capped.text.find("second"), std::string::npos);
  EXPECT_EQ(capped.text.find("third"), std::string::npos);
  EXPECT_EQ(capped.stopped, PdfReadStop::page_limit);
  // last_page counts from 1 and names the last page that was read, while page_count is the size of
  // the whole document, not of the part within the cap.
  EXPECT_EQ(capped.last_page, 2);
  EXPECT_EQ(capped.page_count, 3);
  // A cap the document stays within cuts nothing.
  EXPECT_EQ(extract_text_from_pdf_bytes(pdf, {.max_pages = 3}).stopped, PdfReadStop::none);

  // Once the time is up no further page is started; the first is always read.
  const PdfTextResult timed =
      extract_text_from_pdf_bytes(pdf, {.time_limit = std::chrono::seconds(0)});
  // A limit of zero has run out before the second page on a machine of any speed, which makes the
  // cut predictable without a slow document.
  EXPECT_NE(timed.text.find("first"), std::string::npos);
  EXPECT_EQ(timed.text.find("second"), std::string::npos);
  EXPECT_EQ(timed.stopped, PdfReadStop::time_limit);
  EXPECT_EQ(timed.last_page, 1);
}

// Drafting's limits for one test, the defaults again after it.
class DraftingLimits {
 public:
  // create_profile has no parameter for limits, so they are set from outside and stay in force
  // until the next set_pdf_text_limits call. A test that fails half way still runs the destructor.
  explicit DraftingLimits(const PdfTextLimits& limits) { set_pdf_text_limits(limits); }
  // This returns to the defaults, not to the limits in force before. With two of these objects in
  // one scope the newer one replaces all limits of the older, and the first to be destroyed ends
  // both.
  ~DraftingLimits() { set_pdf_text_limits({}); }
  // A copy would reset the limits when it is destroyed, while the object it was taken from is
  // still meant to hold them.
  DraftingLimits(const DraftingLimits&) = delete;
  DraftingLimits& operator=(const DraftingLimits&) = delete;
};

// Six pages: furniture on the first five, the field table on the last.
std::string table_on_last_page_pdf() {
  PdfSpec spec;
  for (int page = 1; page <= 5; ++page) {
    spec.pages.push_back({text_lines_content({"Chapter " + std::to_string(page)}), {}});
  }
  // With the only field row on page 6, a cut anywhere before it shows up as 0 drafted fields, and
  // a full reading as 1.
  spec.pages.push_back({text_lines_content({"Seg/Field Req HL7 Name Length Truso Comments",
                                            "PID-8 Y Administrative Sex 1 'F' = Female"}),
                        {}});
  return make_pdf(spec);
}

TEST_F(PdfDraftingTest, ADocumentCutByALimitSaysWhereAndWhy) {
  const std::string pdf = table_on_last_page_pdf();
  const std::string drafted_none =
      "Drafted 0 fields across 0 segments from the imported PDF. Review before production use.";
  struct Case {
    PdfTextLimits limits;
    std::string message;
    OrderedJson stopped;
  };
  // The stop records in braces turn into JSON objects because each inner list is a pair that
  // begins with a string. The page cap of 5 leaves out just the table page; the time limit of 0 s
  // still lets page 1 through.
  const std::vector<Case> cases = {
      {{.max_pages = 5},
       drafted_none + " Reading stopped after page 5 of 6: the page limit is 5 pages.",
       {{"last_page", 5}, {"page_count", 6}, {"reason", "page_limit"}}},
      {{.time_limit = std::chrono::seconds(0)},
       drafted_none + " Reading stopped after page 1 of 6: the time limit of 0 s was reached.",
       {{"last_page", 1}, {"page_count", 6}, {"reason", "time_limit"}}},
  };
  for (const Case& c : cases) {
    // Built anew in each round and destroyed at its end, so the limits of one case are gone before
    // the next sets its own.
    const DraftingLimits limits(c.limits);
    // The indexing gives a reference into the temporary profile, so the result is copied into a
    // value; a reference kept here would dangle after the statement.
    const OrderedJson extraction = upload("long-spec.pdf", pdf)["extraction"];
    // The pages that were read did contain text, the chapter lines, so this counts as a draft with
    // 0 fields and not as a document that needs extraction.
    EXPECT_EQ(extraction["status"], "draft_extracted");
    EXPECT_EQ(extraction["message"], c.message);
    EXPECT_EQ(extraction["reading_stopped"], c.stopped) << c.message;
  }

  // Within the limits the answer is the usual one, without a stop record.
  const DraftingLimits limits({.max_pages = 6});
  const OrderedJson whole = upload("long-spec.pdf", pdf)["extraction"];
  EXPECT_EQ(
      whole["message"],
      "Drafted 1 fields across 1 segments from the imported PDF. Review before production use.");
  EXPECT_FALSE(whole.contains("reading_stopped"));
}

TEST_F(PdfDraftingTest, ACutDocumentWithoutTextSaysWhereItStopped) {
  PdfSpec spec;
  // Only the third page shows text, and the cap of 2 ends before it. The answer must then carry
  // both the missing text and the reason for the stop, as the missing text alone would suggest a
  // scanned document.
  spec.pages = {{"0 0 m 100 100 l S", {}}, {"", {}}, {text_lines_content({"late text"}), {}}};
  const DraftingLimits limits({.max_pages = 2});
  const OrderedJson extraction = upload("scan.pdf", make_pdf(spec))["extraction"];
  EXPECT_EQ(extraction["status"], "needs_extraction");
  EXPECT_EQ(
      extraction["message"],
      "PDF attached. Text extraction did not return content. Reading stopped after page 2 of 3: "
      "the page limit is 2 pages.");
  EXPECT_EQ(extraction["reading_stopped"]["reason"], "page_limit");
}

// Path operators only: content that inflates to `bytes` bytes without showing text.
std::string path_content(size_t bytes) {
  const std::string stroke = "0 0 m 9 9 l S\n";  // 14 bytes
  std::string content;
  while (content.size() + stroke.size() <= bytes) content += stroke;
  // Blanks fill the rest so that the length is exact, which the bounds set one byte lower depend
  // on. For 1000 bytes, 71 strokes make 994 and 6 blanks follow. The loop leaves content no longer
  // than bytes, so the subtraction cannot wrap around.
  return content + std::string(bytes - content.size(), ' ');
}

// A document of make_pdf changed through qpdf where the fixture has no words for it.
std::string changed_pdf(const PdfSpec& spec,
                        const std::function<void(QPDF&, QPDFObjectHandle page)>& change) {
  // qpdf reads from this buffer without owning it, so the string must outlive the QPDF object and
  // is declared before it.
  const std::string pdf = make_pdf(spec);
  QPDF document;
  document.processMemoryFile("changed", pdf.data(), pdf.size());
  change(document, document.getAllPages().at(0));
  QPDFWriter writer(document);
  writer.setOutputMemory();
  // A fixed file ID in place of a generated one keeps the output the same from run to run.
  writer.setStaticID(true);
  writer.write();
  const auto buffer = writer.getBufferSharedPointer();
  // The bytes are copied out because the buffer goes away with its shared pointer.
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// A page drawing a form whose resources name the form itself.
std::string self_drawing_form_pdf() {
  PdfSpec spec;
  // The form's content already draws /Fm1, but the name means nothing inside the form until its
  // own resources list it, which the callback below adds.
  spec.forms["Fm1"] = "/Fm1 Do\n";
  spec.pages.push_back({"/Fm1 Do\n" + text_lines_content({"loop"}), {"Fm1"}});
  return changed_pdf(spec, [](QPDF&, QPDFObjectHandle page) {
    // A QPDFObjectHandle refers to the object in the document, so replacing keys through these
    // handles changes the document that is written afterwards.
    QPDFObjectHandle form = page.getKey("/Resources").getKey("/XObject").getKey("/Fm1");
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Fm1", form);
    form.getDict().getKey("/Resources").replaceKey("/XObject", xobjects);
  });
}

TEST(PdfContentBounds, APagePastABoundIsNotRead) {
  // A page of 1 MiB of operators flate-compressed to a few KiB, read with bounds set small.
  const std::string bomb = path_content(size_t{1} << 20);
  PdfSpec spec;
  spec.pages.push_back({bomb + text_lines_content({"hidden"}), {}});
  const std::string pdf = make_pdf(spec);
  // The file is far smaller than its content, so a refusal below can only come from weighing the
  // inflated size, not the size of the file.
  ASSERT_LT(pdf.size(), size_t{16} << 10);
  const size_t inflated = bomb.size() + text_lines_content({"hidden"}).size();

  // One byte under the real size is refused and the exact size is read, so the bound is inclusive.
  // A refusal returns no partial text.
  const PdfTextResult refused =
      extract_text_from_pdf_bytes(pdf, {.max_stream_bytes = inflated - 1});
  EXPECT_EQ(refused.text, "");
  EXPECT_EQ(refused.failure, "Unable to extract PDF text: a stream of page 1 inflates past " +
                                 std::to_string(inflated - 1) + " bytes.");
  const PdfTextResult read = extract_text_from_pdf_bytes(pdf, {.max_stream_bytes = inflated});
  EXPECT_EQ(read.failure, "");
  EXPECT_NE(read.text.find("hidden"), std::string::npos);

  // The page's own bound stops the decode the same way.
  EXPECT_EQ(extract_text_from_pdf_bytes(pdf, {.max_page_bytes = 1 << 18}).failure,
            "Unable to extract PDF text: a stream of page 1 inflates past 262144 bytes.");
}

TEST(PdfContentBounds, EachBoundNamesWhatIsPastIt) {
  // A form of 1,000 bytes drawn 100 times: each stream is small, the page is not.
  PdfSpec drawn;
  drawn.forms["Fm1"] = path_content(1000);
  std::string draws;
  for (int i = 0; i < 100; ++i) draws += "/Fm1 Do\n";
  drawn.pages.push_back({draws + text_lines_content({"drawn"}), {"Fm1"}});
  const std::string drawn_pdf = make_pdf(drawn);
  // Each drawing counts again although the form is stored once: 100 times 8 bytes of draw
  // operators, the text lines, and 100 times 1000 bytes of form content.
  const uint64_t page_bytes = draws.size() + text_lines_content({"drawn"}).size() + 100 * 1000;

  PdfSpec wordy;
  // The two lines show 600 + 500 = 1100 letters. The cases below accept exactly 1100, so the break
  // between lines adds nothing to the count.
  wordy.pages.push_back({text_lines_content({std::string(600, 'w'), std::string(500, 'v')}), {}});

  struct Case {
    std::string pdf;
    PdfTextLimits limits;
    std::string failure;
  };
  // Bounds come in pairs where possible, one too small and one that just fits. The form that draws
  // itself is refused under default limits, for the loop and not for its size. The last case shows
  // that repeated drawings also count towards the document bound.
  const std::vector<Case> cases = {
      {drawn_pdf,
       {.max_page_bytes = page_bytes - 1},
       "the content of page 1, with the forms it draws, comes to more than " +
           std::to_string(page_bytes - 1) + " bytes."},
      {drawn_pdf, {.max_page_bytes = page_bytes}, ""},
      {self_drawing_form_pdf(), {}, "page 1 draws a form that draws itself."},
      {make_pdf(wordy),
       {.max_page_text_bytes = 1099},
       "page 1 shows more than 1099 bytes of text."},
      {make_pdf(wordy), {.max_page_text_bytes = 1100}, ""},
      {drawn_pdf,
       {.max_document_bytes = page_bytes - 1},
       "page 1 inflates past " + std::to_string(page_bytes - 1) + " bytes in all."},
  };
  for (const Case& c : cases) {
    const PdfTextResult result = extract_text_from_pdf_bytes(c.pdf, c.limits);
    // An empty failure in the table means the document must be read in full: some text, and no
    // stop either.
    if (c.failure.empty()) {
      EXPECT_EQ(result.failure, "");
      EXPECT_NE(result.text, "");
      EXPECT_EQ(result.stopped, PdfReadStop::none);
    } else {
      EXPECT_EQ(result.failure, "Unable to extract PDF text: " + c.failure);
      EXPECT_EQ(result.text, "");
    }
  }
}

TEST(PdfContentBounds, FontsAndAnnotationAppearancesAreWeighed) {
  PdfSpec spec;
  spec.pages.push_back({text_lines_content({"page text"}), {}});
  // A font program of 50,000 bytes: a stream it needs, but no content it interprets.
  const std::string with_font = changed_pdf(spec, [](QPDF& document, QPDFObjectHandle page) {
    QPDFObjectHandle descriptor =
        QPDFObjectHandle::parse("<< /Type /FontDescriptor /FontName /Helvetica >>");
    descriptor.replaceKey("/FontFile2",
                          QPDFObjectHandle::newStream(&document, std::string(50000, 'f')));
    // /F1 is the font the fixture's text lines use, so the font program belongs to a font the page
    // really needs.
    page.getKey("/Resources")
        .getKey("/Font")
        .getKey("/F1")
        .replaceKey("/FontDescriptor", descriptor);
  });
  // An annotation whose appearance shows 2,000 bytes of text.
  const std::string with_annotation = changed_pdf(spec, [](QPDF& document, QPDFObjectHandle page) {
    QPDFObjectHandle appearance =
        QPDFObjectHandle::newStream(&document, text_lines_content({std::string(2000, 'a')}));
    // These keys turn a plain stream into a form XObject, the kind of object an appearance has to
    // be.
    appearance.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    appearance.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    appearance.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 100 20]"));
    QPDFObjectHandle annotation = document.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Annot /Subtype /FreeText /Rect [0 0 100 20] >>"));
    QPDFObjectHandle states = QPDFObjectHandle::newDictionary();
    // /N is the normal appearance of an annotation, the one used when it is simply shown.
    states.replaceKey("/N", appearance);
    annotation.replaceKey("/AP", states);
    page.replaceKey("/Annots", QPDFObjectHandle::newArray({annotation}));
  });
  // The font program is weighed against the stream bound and the document bound but not against
  // the page bound, as the 1000-byte case shows. At 50000 the document bound is still passed,
  // because the page's own content is added to the font.
  EXPECT_EQ(extract_text_from_pdf_bytes(with_font, {.max_stream_bytes = 49999}).failure,
            "Unable to extract PDF text: a stream of page 1 inflates past 49999 bytes.");
  EXPECT_EQ(extract_text_from_pdf_bytes(with_font, {.max_page_bytes = 1000}).failure, "");
  EXPECT_EQ(extract_text_from_pdf_bytes(with_font, {.max_document_bytes = 50000}).failure,
            "Unable to extract PDF text: page 1 inflates past 50000 bytes in all.");
  EXPECT_EQ(extract_text_from_pdf_bytes(with_annotation, {.max_page_text_bytes = 1999}).failure,
            "Unable to extract PDF text: page 1 shows more than 1999 bytes of text.");
  // 2009 is the 2000 letters of the annotation plus the 9 characters of "page text", blank
  // included, so page and annotation share one text bound.
  EXPECT_EQ(extract_text_from_pdf_bytes(with_annotation, {.max_page_text_bytes = 2009}).failure,
            "");
}

TEST_F(PdfDraftingTest, ALaterPagePastABoundEndsTheReadingThere) {
  // Three pages of 20,000 bytes each; the document bound lets two of them through.
  PdfSpec spec;
  for (const char* word : {"first", "second", "third"}) {
    const std::string lines = text_lines_content({word});
    // Padding is reckoned from the length of the text lines, which makes each page 20,000 bytes
    // whatever its word. Three pages come to 60,000, one byte past the bound used below.
    spec.pages.push_back({path_content(20000 - lines.size()) + lines, {}});
  }
  const std::string pdf = make_pdf(spec);
  const PdfTextResult result = extract_text_from_pdf_bytes(pdf, {.max_document_bytes = 59999});
  EXPECT_EQ(result.failure, "");
  EXPECT_NE(result.text.find("second"), std::string::npos);
  EXPECT_EQ(result.text.find("third"), std::string::npos);
  EXPECT_EQ(result.stopped, PdfReadStop::content_limit);
  EXPECT_EQ(result.last_page, 2);
  // The notice speaks of pages 1 to 3 because the sum that includes page 3 is too large, while the
  // reading itself ended after page 2.
  EXPECT_EQ(result.notice,
            "Reading stopped after page 2 of 3: pages 1 to 3 inflate past 59999 bytes in all.");
  EXPECT_EQ(extract_text_from_pdf_bytes(pdf, {.max_document_bytes = 60000}).stopped,
            PdfReadStop::none);

  // The stream bound is already passed on page 1. Nothing was read, so the failure is reported and
  // no stop record is added, although the document bound would have been passed too.
  const DraftingLimits limits({.max_stream_bytes = 19999, .max_document_bytes = 59999});
  const OrderedJson refused = upload("bomb.pdf", pdf)["extraction"];
  EXPECT_EQ(refused["status"], "needs_extraction");
  EXPECT_EQ(refused["message"],
            "Unable to extract PDF text: a stream of page 1 inflates past 19999 bytes.");
  EXPECT_FALSE(refused.contains("reading_stopped"));

  // Replaces the limits set above while that object still lives. The stream bound is not named
  // here and so returns to its default, which lets the first two pages through.
  const DraftingLimits document_only({.max_document_bytes = 59999});
  const OrderedJson cut = upload("long.pdf", pdf)["extraction"];
  EXPECT_EQ(cut["status"], "draft_extracted");
  EXPECT_EQ(
      cut["message"],
      "Drafted 0 fields across 0 segments from the imported PDF. Review before production use. "
      "Reading stopped after page 2 of 3: pages 1 to 3 inflate past 59999 bytes in all.");
  EXPECT_EQ(cut["reading_stopped"],
            OrderedJson::parse(R"({"last_page": 2, "page_count": 3, "reason": "content_limit"})"));
}

TEST(PdfDraftingText, TheTableIsCutFromItsHeaderOrFromSegmentFields) {
  const auto fields = [](const std::string& text) {
    std::vector<std::string> paths;
    const OrderedJson overlay = extract_overlay_from_text(text, "");
    for (const auto& [path, rule] : overlay["field_overrides"].items()) {
      paths.push_back(path);
    }
    return paths;
  };
  // Holds something shaped like a field row and a message type ahead of the table, which shows
  // whether the text before the header was cut away.
  const std::string before = "Intro PID-1 Y Set ID 4 ADT^A04\n";
  EXPECT_EQ(fields(before + "Segment Fields\nPID-5 Y Patient Name 250\n"),
            std::vector<std::string>{"PID-5"});
  // The paths come back in the order of the text; sorted by name, OBX-5 would stand first.
  EXPECT_EQ(fields("PID-5 Y Patient Name 250\nOBX-5 N Value\n"),
            (std::vector<std::string>{"PID-5", "OBX-5"}));
  // The header is recognised even when its columns are broken over two lines, and ADT^A04 before
  // it is dropped.
  EXPECT_EQ(
      extract_overlay_from_text(before + "Seg/Field\nReq\nPID-8 N Sex 1\n", "")["message_types"],
      OrderedJson::object());
  const OrderedJson unnamed = extract_overlay_from_text(before + "PID-8 N Sex 1\n", "");
  EXPECT_EQ(unnamed["extraction_stats"]["message_type_count"], 1)
      << "whole text kept without a header";
  // Without a file name the usage text falls back to a general wording, and there is no name from
  // which to make an autodetect rule.
  EXPECT_EQ(unnamed["field_overrides"]["PID-8"]["custom_usage"], "Drafted from imported PDF");
  EXPECT_EQ(unnamed["autodetect_rules"], OrderedJson::array());
  EXPECT_EQ(extract_overlay_from_text("", "x.pdf")["extraction_stats"]["field_count"], 0);
}

}  // namespace
}  // namespace tavrin::hl7
