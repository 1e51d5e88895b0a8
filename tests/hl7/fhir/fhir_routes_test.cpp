// POST /api/fhir/convert: the answers and refusals.
#include <gtest/gtest.h>

#include "hl7/fhir/fhir_routes.h"
#include "hl7/routes/hl7_app.h"

namespace tavrin::hl7::testing {
namespace {

using platform::OrderedJson;

// Sends conversion requests over HTTP to a running app and checks the status and the JSON of each
// reply. gtest builds a new fixture for each test, so no test sees another's app or audit count.
// The app is declared before the client because the client takes its port when constructed, and
// members are built in declaration order.
class FhirRoute : public ::testing::Test {
 protected:
  Hl7App app{platform::Json::object(), {add_fhir_routes}};
  ApiClient client{app.port()};

  // Returns the whole reply and asserts nothing, so that the refusal cases can use it as well as
  // the successes.
  tavrin::testing::HttpResult convert(const OrderedJson& body) {
    return client.send_json("POST", "/api/fhir/convert", body);
  }
};

TEST_F(FhirRoute, ToFhirAnswersIndentedJsonText) {
  // Taken before the request, so the check at the end measures the change and does not depend on
  // what starting the app may have recorded.
  const int64_t audit_before = app.audit_count();
  const auto result = convert(OrderedJson{
      {"message", "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5\rPID|1||7||M\xC3\xBCLLER^J"},
      {"direction", "toFhir"}});
  ASSERT_EQ(result.status, 200) << result.body;
  const std::string text = result.json()["result"];
  // rfind with position 0 matches only at the start, so this is a prefix test. The newline and two
  // spaces pin the indentation, and resourceType has to be the first key.
  EXPECT_EQ(text.rfind("{\n  \"resourceType\": \"Bundle\",\n", 0), 0u) << text;
  EXPECT_NE(text.find("M\\u00fcLLER"), std::string::npos);
  // One entry comes from MSH and one from PID.
  EXPECT_EQ(OrderedJson::parse(text)["entry"].size(), 2u);
  EXPECT_EQ(app.audit_count(), audit_before);
}

TEST_F(FhirRoute, ToHl7AnswersText) {
  const auto result = convert(OrderedJson{
      {"message", R"({"resourceType": "Patient", "gender": "male"})"}, {"direction", "toHl7"}});
  ASSERT_EQ(result.status, 200) << result.body;
  const std::string text = result.json()["result"];
  EXPECT_EQ(text.rfind("MSH|^~\\&|FHIR_CONVERTER|", 0), 0u);
  // The leading \r shows that PID follows another segment. With no name given, PID-5 is a bare ^,
  // and male becomes M in PID-8.
  EXPECT_NE(text.find("\rPID|1||||^|||M|"), std::string::npos) << text;
}

// Decimals keep their digits through the route both ways: the answer's text and the digits
// of the JSON text sent.
TEST_F(FhirRoute, DecimalsKeepTheirDigitsBothWays) {
  const auto to_fhir = convert(OrderedJson{
      {"message", "MSH|^~\\&|A|B|C|D|20240101||ORU^R01|1|P|2.5\rOBX|1|NM|X||2.30~0.000012"},
      {"direction", "toFhir"}});
  ASSERT_EQ(to_fhir.status, 200) << to_fhir.body;
  const std::string bundle = to_fhir.json()["result"];
  // The newline in the pattern ends the number, so 2.3 or 2.300 would fail. A value passed through
  // a double would lose its last zero.
  EXPECT_NE(bundle.find("\"value\": 2.30\n"), std::string::npos) << bundle;
  EXPECT_NE(bundle.find("\"value\": 0.000012\n"), std::string::npos) << bundle;

  const auto to_hl7 = convert(OrderedJson{
      {"message", R"({"resourceType": "Observation", "code": {"coding": [{"code": "X"}]},
                      "valueQuantity": {"value": 1.2e-05}})"},
      {"direction", "toHl7"}});
  ASSERT_EQ(to_hl7.status, 200) << to_hl7.body;
  const std::string text = to_hl7.json()["result"];
  // 1.2e-05 has to come out in plain notation. X^ is a code without a display text.
  EXPECT_NE(text.find("\rOBX|1|NM|X^||0.000012^"), std::string::npos) << text;
}

TEST_F(FhirRoute, Refusals) {
  const OrderedJson object_message = OrderedJson::parse(R"({"resourceType": "Patient"})");
  struct Case {
    std::string label;
    OrderedJson body;
    int status;
    std::string error_start;
  };
  // A 400 marks a request turned down for its message or direction, a 422 a conversion that
  // failed. "[1]" is valid JSON, so it gets past the parsing check and fails as a conversion.
  const Case cases[] = {
      {"no message", OrderedJson{{"direction", "toFhir"}}, 400, "No message content supplied."},
      {"empty message", OrderedJson{{"message", ""}, {"direction", "toHl7"}}, 400,
       "No message content supplied."},
      {"bad direction", OrderedJson{{"message", "MSH|x"}, {"direction", "fhir"}}, 400,
       "direction must be 'toFhir' or 'toHl7'."},
      {"no direction", OrderedJson{{"message", "MSH|x"}}, 400,
       "direction must be 'toFhir' or 'toHl7'."},
      {"json not parsing", OrderedJson{{"message", "{oops"}, {"direction", "toHl7"}}, 400,
       "Invalid JSON in message body for 'toHl7' direction."},
      {"json array", OrderedJson{{"message", "[1]"}, {"direction", "toHl7"}}, 422,
       "FHIR conversion failed: "},
      {"object placed directly", OrderedJson{{"message", object_message}, {"direction", "toHl7"}},
       422, "FHIR conversion failed: "},
      {"short header", OrderedJson{{"message", "MSH|^~\\&|A"}, {"direction", "toFhir"}}, 422,
       "FHIR conversion failed: "},
      {"nothing the converter reads",
       OrderedJson{{"message", "EVN|A01|20240101\rZZZ|1"}, {"direction", "toFhir"}}, 422,
       "FHIR conversion failed: "},
      {"numeric value not a number",
       OrderedJson{{"message", "OBX|1|NM|GLU||abc"}, {"direction", "toFhir"}}, 422,
       "FHIR conversion failed: "},
  };
  for (const auto& c : cases) {
    const auto result = convert(c.body);
    EXPECT_EQ(result.status, c.status) << c.label << " " << result.body;
    const std::string error = result.json()["error"];
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.label << ": " << error;
    // The prefix alone is not enough for a 422: the reason has to follow it.
    if (c.status == 422) {
      EXPECT_GT(error.size(), c.error_start.size()) << c.label;
    }
  }
  // A body that is not JSON gets the same answer as a missing message.
  const auto not_json = client.send("POST", "/api/fhir/convert", "message=x", "text/plain");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.json()["error"], "No message content supplied.");
}

TEST(FhirRouteGuard, OperatorsOnly) {
  Hl7App app{platform::Json{{"AUTH_REQUIRED", true}}, {add_fhir_routes}};
  const int64_t id = app.add_user("viewer-user", "viewer");
  ApiClient viewer(app.port());
  OrderedJson session{{"user_id", id}, {"expires_at", "2999-01-01T00:00:00"}, {"csrf_token", "t"}};
  viewer.browser().set_cookie("tavrin_session", app.signed_cookie(session));
  const auto result = viewer.send_json("POST", "/api/fhir/convert",
                                       OrderedJson{{"message", "PID|1"}, {"direction", "toFhir"}});
  EXPECT_EQ(result.status, 403);
  // No cookie is sent here, so the answer is 401 rather than the viewer's 403. The empty object
  // would earn a 400 if the request reached the route's own checks.
  EXPECT_EQ(tavrin::testing::http_request(app.port(), "POST", "/api/fhir/convert", "{}",
                                          {{"Content-Type", "application/json"}})
                .status,
            401);
}

}  // namespace
}  // namespace tavrin::hl7::testing
