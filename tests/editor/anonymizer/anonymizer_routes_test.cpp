#include "editor/anonymizer/anonymizer_routes.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "editor/editor_api.h"
#include "platform/crypto.h"
#include "platform/database.h"
#include "platform/http/form.h"
#include "platform/http/server.h"
#include "platform/passwords.h"
#include "platform/service_registry.h"
#include "platform/text.h"
#include "support/http_client.h"
#include "support/route_harness.h"
#include "support/temp_dir.h"
#include "web/api_foundation.h"
#include "web/pipeline.h"
#include "web/session_auth.h"

namespace tavrin::editor {
namespace {

using platform::OrderedJson;
using tavrin::testing::HttpResult;

// The editor group with the anonymiser's routes.
class AnonymizerApp : public tavrin::testing::RouteHarness {
 public:
  explicit AnonymizerApp(platform::Json overrides = platform::Json::object())
      : RouteHarness(std::move(overrides), [](http::Router& router, const web::WebContext& context,
                                              platform::ServiceRegistry&) {
          auto editor = make_editor_api_group(context);
          add_anonymizer_routes(*editor, context);
          router.mount(editor);
        }) {}

  HttpResult post(const OrderedJson& body) { return json("POST", "/api/editor/anonymize", body); }
  HttpResult post_raw(const std::string& body, const std::string& content_type) {
    return request("POST", "/api/editor/anonymize", body, {{"Content-Type", content_type}});
  }
};

const std::string kMessage =
    "MSH|^~\\&|APP|HOSP|EMR|CLINIC|20260313090000||ADT^A01|1|P|2.5.1\r"
    "PID|1||999^^^HOSP^MR||DOE^JOHN^Q||19800101|M\r"
    "NTE|1||Doe was seen";

platform::Json open_access() { return {{"AUTH_REQUIRED", false}}; }

TEST(AnonymizerRoutes, ModesListsEveryModeInOrder) {
  AnonymizerApp app(open_access());
  const HttpResult answer = app.request("GET", "/api/editor/anonymize/modes");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const OrderedJson modes = answer.json()["modes"];
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[0]["mode"], "basic");
  EXPECT_EQ(modes[0]["field_count"], 32);
  EXPECT_EQ(modes[1]["mode"], "advanced");
  EXPECT_EQ(modes[1]["field_count"], 68);
  EXPECT_EQ(modes[2]["mode"], "full");
  EXPECT_EQ(modes[2]["field_count"], 81);
}

TEST(AnonymizerRoutes, RefusalsComeBeforeAnyWork) {
  AnonymizerApp app(open_access());
  struct Case {
    OrderedJson body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"mode", "basic"}}, "No HL7 content supplied."},
      {{{"content", ""}, {"mode", "FULL"}}, "No HL7 content supplied."},  // content first
      {{{"content", kMessage}, {"mode", "FULL"}},
       "Invalid mode 'FULL'. Must be one of: basic, advanced, full."},
      {{{"content", kMessage}, {"mode", ""}},
       "Invalid mode ''. Must be one of: basic, advanced, full."},
  };
  for (const Case& c : cases) {
    const HttpResult answer = app.post(c.body);
    EXPECT_EQ(answer.status, 400) << c.body.dump();
    EXPECT_EQ(answer.json()["error"], c.error) << c.body.dump();
  }
  const HttpResult malformed = app.post_raw("{not json", "application/json");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.json()["error"], "Bad request");
}

TEST(AnonymizerRoutes, FlagRuleAndDefaultMode) {
  AnonymizerApp app(open_access());
  struct Case {
    OrderedJson flags;
    bool full_context;
  };
  const std::vector<Case> cases = {
      {OrderedJson::object(), false},
      {{{"full_context", true}}, true},
      {{{"fullContext", " Yes "}}, true},
      {{{"full_context", "off"}, {"fullContext", true}}, false},  // the first key decides
      {{{"full_context", nullptr}, {"fullContext", "on"}}, true},
      {{{"full_context", 1}}, true},
      {{{"full_context", "nope"}}, false},
  };
  for (const Case& c : cases) {
    OrderedJson body = c.flags;
    body["content"] = kMessage;
    const HttpResult answer = app.post(body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const OrderedJson result = answer.json();
    EXPECT_EQ(result["mode"], "basic");
    EXPECT_EQ(result["full_context"], c.full_context) << c.flags.dump();
    const std::string nte = platform::split(result["raw"].get<std::string>(), '\r')[2];
    EXPECT_EQ(nte.find("Doe") == std::string::npos, c.full_context) << nte;
    EXPECT_EQ(result["context_redactions"], c.full_context ? 1 : 0);
  }
}

TEST(AnonymizerRoutes, FormFieldsAndUploadedFiles) {
  AnonymizerApp app(open_access());
  // The form's own flag wins over a query argument of the same request.
  HttpResult answer =
      app.request("POST", "/api/editor/anonymize?full_context=false",
                  "content=" + http::url_encode(kMessage) + "&mode=advanced&fullContext=on",
                  {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["mode"], "advanced");
  EXPECT_EQ(answer.json()["full_context"], true);

  const std::string boundary = "AnonBoundary";
  const std::string upload =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"m.hl7\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
      kMessage + "\r\n--" + boundary + "--\r\n";
  answer = app.post_raw(upload, "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["fields_redacted"], 4);
  EXPECT_EQ(answer.json()["full_context"], false);
}

TEST(AnonymizerRoutes, AnUploadedFileIsReadInTheCharacterSetItNames) {
  AnonymizerApp app(open_access());
  const std::string boundary = "AnonBoundary";
  const std::string file =
      "MSH|^~\\&|A|B|C|D|1||ADT^A01|1|P|2.5||||||8859/1\rPID|1||||M\xDCLLER^J\xD6RG";
  const std::string upload =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"m.hl7\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
      file + "\r\n--" + boundary + "--\r\n";
  const HttpResult answer = app.post_raw(upload, "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string raw = answer.json()["raw"].get<std::string>();
  EXPECT_EQ(platform::split(raw, '\r')[0], "MSH|^~\\&|A|B|C|D|1||ADT^A01|1|P|2.5||||||8859/1");
  EXPECT_EQ(raw.find("\u00DCLLER"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\xDC"), std::string::npos) << raw;
  EXPECT_GE(answer.json()["fields_redacted"].get<int>(), 1);
}

TEST(AnonymizerRoutes, StrayBytesOutsideUtf8StillAnonymise) {
  AnonymizerApp app(open_access());
  // Form text is not checked for UTF-8 on the way in; a stray byte in a value must neither fail
  // the request nor keep the rest of the value from being found elsewhere.
  const std::string content =
      "MSH|^~\\&|A|B|C|D|1||ADT^A01|1|P|2.5\rPID|1||||DOE\xff^JOHNNY\rNTE|1||Johnny";
  const HttpResult answer = app.request("POST", "/api/editor/anonymize",
                                        "content=" + http::url_encode(content) + "&full_context=1",
                                        {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 400);
  const OrderedJson body = answer.json();
  EXPECT_EQ(body["fields_redacted"], 1);
  EXPECT_EQ(body["context_redactions"], 1);
  EXPECT_EQ(body["raw"].get<std::string>().find("ohnny"), std::string::npos);
}

TEST(AnonymizerRoutes, EveryPatientOfABatchIsReplaced) {
  AnonymizerApp app(open_access());
  std::string content = "MSH|^~\\&|APP|HOSP|EMR|CLINIC|20260313090000||ADT^A17|1|P|2.5.1";
  const auto name_of = [](int i) { return "PATIENTNAME" + std::to_string(1000 + i); };
  const auto mrn_of = [](int i) { return "MRN" + std::to_string(50000 + i); };
  for (int i = 0; i < 100; ++i) {
    content += "\rPID|" + std::to_string(i + 1) + "||" + mrn_of(i) + "^^^HOSP^MR||" + name_of(i) +
               "^GIVEN||19800101|M";
  }
  const HttpResult answer =
      app.post({{"content", content}, {"mode", "full"}, {"full_context", true}});
  ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 400);
  const OrderedJson body = answer.json();
  const std::string raw = body["raw"];
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(raw.find(name_of(i)), std::string::npos) << i;
    EXPECT_EQ(raw.find(mrn_of(i)), std::string::npos) << i;
  }
  EXPECT_EQ(raw.find("GIVEN"), std::string::npos);
  EXPECT_EQ(body["fields_redacted"], 400);
  std::set<std::string> paths;
  for (const OrderedJson& change : body["changes"]) paths.insert(change["path"].get<std::string>());
  for (const std::string path :
       {"PID-3", "PID[2]-3", "PID[100]-3", "PID-5", "PID[57]-5", "PID[100]-8"}) {
    EXPECT_EQ(paths.count(path), 1u) << path;
  }
}

// A one-page document drawing a chain of `levels` nested forms, the innermost naming the
// patient; or, with `tree`, a page that many page-tree nodes down.
std::string deep_pdf(size_t levels, bool tree) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 << /Type /Font"
      " /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>"));
  const std::string name = "BT /F1 12 Tf 72 700 Td (JOHN DOE) Tj ET";
  if (tree) {
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, name));
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
    QPDFObjectHandle node = pdf.getRoot().getKey("/Pages");
    for (size_t level = 1; level < levels; ++level) {
      QPDFObjectHandle child =
          pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Pages /Count 1 >>"));
      child.replaceKey("/Parent", node);
      node.replaceKey("/Kids", QPDFObjectHandle::newArray({child}));
      node = child;
    }
    node.replaceKey("/Kids", QPDFObjectHandle::newArray({page}));
    page.replaceKey("/Parent", node);
  } else {
    QPDFObjectHandle inner;
    for (size_t level = 0; level < levels; ++level) {
      QPDFObjectHandle form = QPDFObjectHandle::newStream(&pdf, level == 0 ? name : "/Fm Do");
      form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
      form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
      if (level > 0)
        form.getDict().replaceKey("/Resources", QPDFObjectHandle::parse("<< /XObject << >> >>"));
      if (level > 0)
        form.getDict().getKey("/Resources").getKey("/XObject").replaceKey("/Fm", inner);
      inner = form;
    }
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, "/Fm Do"));
    page.getKey("/Resources").replaceKey("/XObject", QPDFObjectHandle::parse("<< >>"));
    page.getKey("/Resources").getKey("/XObject").replaceKey("/Fm", inner);
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
  }
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.write();
  const auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

TEST(AnonymizerRoutes, ADocumentNestedPastTheDepthIsRefusedClearly) {
  AnonymizerApp app(open_access());
  // One level past the default bound of 100, for the forms and for the page tree.
  for (const bool tree : {false, true}) {
    const std::string content =
        "MSH|^~\\&|LAB|HOSP|EMR|CLINIC|20260101||ORU^R01|1|P|2.5.1\r"
        "PID|1||555^^^HOSP^MR||DOE^JOHN||19800101|M\r"
        "OBX|1|ED|PDF^Report||^application^pdf^Base64^" +
        platform::base64_encode(deep_pdf(101, tree));
    const HttpResult answer = app.post({{"content", content}, {"mode", "full"}});
    ASSERT_EQ(answer.status, 400) << answer.body.substr(0, 400);
    EXPECT_EQ(answer.json()["error"],
              std::string("The embedded PDF document at OBX[3]-5.5 was not redacted: ") +
                  (tree ? "its page tree goes" : "its forms nest") + " deeper than 100 levels.");
    // At the bound the document is redacted.
    const std::string at_bound =
        "MSH|^~\\&|LAB|HOSP|EMR|CLINIC|20260101||ORU^R01|1|P|2.5.1\r"
        "PID|1||555^^^HOSP^MR||DOE^JOHN||19800101|M\r"
        "OBX|1|ED|PDF^Report||^application^pdf^Base64^" +
        platform::base64_encode(deep_pdf(100, tree));
    const HttpResult redacted = app.post({{"content", at_bound}, {"mode", "full"}});
    ASSERT_EQ(redacted.status, 200) << redacted.body.substr(0, 400);
    EXPECT_EQ(redacted.json()["embedded_document_redactions"], 2);
  }
}

TEST(AnonymizerRoutes, OperatorRoleWhenSignInIsRequired) {
  AnonymizerApp app(platform::Json{{"AUTH_REQUIRED", true}});
  const OrderedJson body = {{"content", kMessage}};
  EXPECT_EQ(app.post(body).status, 401);
  EXPECT_EQ(app.request("GET", "/api/editor/anonymize/modes").status, 401);
  app.sign_in_as(app.add_user("viewer1", "viewer"));
  EXPECT_EQ(app.post(body).status, 403);
  app.sign_in_as(app.add_user("operator1", "operator"));
  EXPECT_EQ(app.post(body).status, 200);
  EXPECT_EQ(app.request("GET", "/api/editor/anonymize/modes").status, 200);
}

}  // namespace
}  // namespace tavrin::editor
