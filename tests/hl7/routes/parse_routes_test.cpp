// Parse and validate: where the message text and the version come from, and the answers.
#include <gtest/gtest.h>

#include "hl7/routes/hl7_app.h"

namespace tavrin::hl7::testing {
namespace {

using platform::OrderedJson;

constexpr const char* kAdt =
    "MSH|^~\\&|LAB|HOSP|EMR|HOSP|20240101120000||ADT^A01|CTRL1|P|2.5.1\r"
    "PID|1||12345^^^HOSP^MR||DOE^JANE||19800101|F";

class ParseRoutes : public ::testing::Test {
 protected:
  Hl7App app;
  ApiClient client{app.port()};
};

TEST_F(ParseRoutes, ContentFromEveryJsonKey) {
  for (const char* key : {"content", "message", "raw"}) {
    OrderedJson body = OrderedJson::object();
    body[key] = kAdt;
    const auto result = client.send_json("POST", "/api/parse", body);
    ASSERT_EQ(result.status, 200) << key << " " << result.body;
    const OrderedJson parsed = result.json();
    EXPECT_EQ(parsed["summary"]["control_id"], "CTRL1") << key;
    EXPECT_EQ(parsed["version"], "2.5.1") << key;
    EXPECT_TRUE(parsed.contains("validation")) << key;
    EXPECT_TRUE(parsed.contains("pathLookup")) << key;
  }
  // An empty `content` gives way to `message`.
  OrderedJson body{{"content", ""}, {"message", kAdt}};
  EXPECT_EQ(client.send_json("POST", "/api/parse", body).json()["summary"]["control_id"], "CTRL1");
}

TEST_F(ParseRoutes, ARequestedVersionWinsOverTheHeader) {
  OrderedJson body{{"content", kAdt}, {"version", "2.3"}};
  const OrderedJson parsed = client.send_json("POST", "/api/parse", body).json();
  EXPECT_EQ(parsed["version"], "2.3");
  EXPECT_EQ(parsed["requested_version"], "2.3");

  const auto form = multipart({{"content", kAdt}, {"version", "2.4"}});
  const OrderedJson from_form =
      client.send("POST", "/api/parse", form.body, form.content_type).json();
  EXPECT_EQ(from_form["version"], "2.4");
}

TEST_F(ParseRoutes, ContentFromFormsAndUploads) {
  struct Case {
    std::string label;
    MultipartBody body;
  };
  const Case cases[] = {
      {"content field", multipart({{"content", kAdt}})},
      {"message field", multipart({{"message", kAdt}})},
      {"uploaded file", multipart({}, "adt.hl7", kAdt, true)},
  };
  for (const auto& c : cases) {
    const auto result = client.send("POST", "/api/parse", c.body.body, c.body.content_type);
    ASSERT_EQ(result.status, 200) << c.label << " " << result.body;
    EXPECT_EQ(result.json()["summary"]["control_id"], "CTRL1") << c.label;
  }
  const std::string urlencoded = "content=" + http::url_encode(kAdt);
  const auto result =
      client.send("POST", "/api/validate", urlencoded, "application/x-www-form-urlencoded");
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.json()["summary"]["control_id"], "CTRL1");
}

TEST_F(ParseRoutes, MissingOrUnreadableContent) {
  const auto no_text = multipart({{"version", "2.5"}});
  const auto empty_file = multipart({}, "empty.hl7", "", true);
  const auto not_utf8 = multipart(
      {}, "bad.hl7",
      std::string("MSH|^~\\&|A|B|C|D|T||ADT^A01|1|P|2.5||||||UNICODE UTF-8\rPID|\xE9"), true);
  struct Case {
    std::string label;
    std::string body;
    std::string content_type;
    std::string error;
  };
  const Case cases[] = {
      {"no body", "", "application/json", "No HL7 content supplied."},
      {"empty object", "{}", "application/json", "No HL7 content supplied."},
      {"malformed json", "{\"content\": ", "application/json", "No HL7 content supplied."},
      {"json sent as text", R"({"content": "MSH|^~\\&|A"})", "text/plain",
       "No HL7 content supplied."},
      {"content not text", R"({"content": 12})", "application/json", "No HL7 content supplied."},
      {"form without text", no_text.body, no_text.content_type, "No HL7 content supplied."},
      {"empty upload", empty_file.body, empty_file.content_type, "No HL7 content supplied."},
      {"upload not the utf-8 it names", not_utf8.body, not_utf8.content_type,
       "The message is not valid UNICODE UTF-8, the character set that MSH-18 names."},
  };
  for (const char* route : {"/api/parse", "/api/validate"}) {
    for (const auto& c : cases) {
      const auto result = client.send("POST", route, c.body, c.content_type);
      EXPECT_EQ(result.status, 400) << route << " " << c.label;
      EXPECT_EQ(result.json()["error"], c.error) << route << " " << c.label;
    }
  }
}

TEST_F(ParseRoutes, UploadsAreReadInTheCharacterSetTheyName) {
  const std::string head = "MSH|^~\\&|LAB|HOSP|EMR|HOSP|20240101120000||ADT^A01|CTRL1|P|2.5.1";
  const std::string named = head + "||||||8859/1\rPID|1||7||M\xDCLLER^JANE";
  const std::string unnamed = head + "\rPID|1||7||M\xDCLLER^JANE";
  const std::string bom = "\xEF\xBB\xBF" + head + "||||||UTF-8\rPID|1||7||M\xC3\x9CLLER^JANE";
  struct Case {
    std::string label;
    MultipartBody upload;
    bool warned;  // read as windows-1252 for want of a named set
  };
  const Case cases[] = {
      {"named file", multipart({}, "a.hl7", named, true), false},
      {"unnamed file", multipart({}, "b.hl7", unnamed, true), true},
      {"named content field", multipart({{"content", named}}), false},
      {"named message field", multipart({{"message", named}}), false},
      {"unnamed content field", multipart({{"content", unnamed}}), true},
      {"file with a byte order mark", multipart({}, "c.hl7", bom, true), false},
      {"field with a byte order mark", multipart({{"content", bom}}), false},
  };
  for (const char* route : {"/api/parse", "/api/validate"}) {
    for (const Case& c : cases) {
      const auto result = client.send("POST", route, c.upload.body, c.upload.content_type);
      ASSERT_EQ(result.status, 200) << route << " " << c.label << " " << result.body;
      const OrderedJson body = result.json();
      EXPECT_EQ(body["summary"]["patient_name"], "M\u00DCLLER, JANE") << route << " " << c.label;
      const bool warned = body["validation"].dump().find("CHARSET_ASSUMED") != std::string::npos;
      EXPECT_EQ(warned, c.warned) << route << " " << c.label << " " << body["validation"].dump();
      EXPECT_EQ(body["validation"].dump().find("MISSING_MSH"), std::string::npos) << c.label;
    }
    // A JSON text that starts with a byte order mark is read from its header on.
    const auto json = client.send_json("POST", route, OrderedJson{{"content", bom}});
    ASSERT_EQ(json.status, 200) << route << " " << json.body;
    EXPECT_EQ(json.json()["summary"]["patient_name"], "M\u00DCLLER, JANE") << route;
    EXPECT_EQ(json.json()["validation"].dump().find("MISSING_MSH"), std::string::npos) << route;
  }
  // JSON text is UTF-8 and taken as it is.
  const auto json = client.send_json(
      "POST", "/api/parse", OrderedJson{{"content", head + "\rPID|1||7||M\u00DCLLER^JANE"}});
  EXPECT_EQ(json.json()["summary"]["patient_name"], "M\u00DCLLER, JANE");
}

TEST_F(ParseRoutes, AMessageTooLargeToDescribeIsRefusedWhileValidateStillAnswers) {
  // 78 KB of empty fields would describe itself in tens of megabytes.
  const std::string wide = std::string(kAdt) + std::string(80'000, '|');
  OrderedJson body{{"content", wide}};
  const auto refused = client.send_json("POST", "/api/parse", body);
  EXPECT_EQ(refused.status, 413) << refused.body;
  EXPECT_EQ(refused.json()["error"],
            "The message has more than 50000 fields, repetitions and components; it is too large "
            "to describe in one answer.");
  EXPECT_EQ(client.send_json("POST", "/api/validate", body).status, 200);
  // Below the bound the same shape is answered.
  body["content"] = std::string(kAdt) + std::string(2'000, '|');
  EXPECT_EQ(client.send_json("POST", "/api/parse", body).status, 200);
}

TEST_F(ParseRoutes, ValidateAnswersFindingsAndSummary) {
  const auto result = client.send_json("POST", "/api/validate", OrderedJson{{"content", kAdt}});
  ASSERT_EQ(result.status, 200) << result.body;
  const OrderedJson body = result.json();
  ASSERT_EQ(body.size(), 2u);
  EXPECT_TRUE(body["validation"].is_array());
  EXPECT_EQ(body["summary"]["message_type"], "ADT^A01");
  EXPECT_EQ(body["summary"]["patient_name"].get<std::string>().rfind("DOE", 0), 0u);

  // Any text parses; text without a header is a finding, not a failure.
  const OrderedJson odd =
      client.send_json("POST", "/api/validate", OrderedJson{{"content", "hello"}}).json();
  ASSERT_FALSE(odd["validation"].empty());
  EXPECT_EQ(odd["validation"][0]["code"], "MISSING_MSH");
}

}  // namespace
}  // namespace tavrin::hl7::testing
