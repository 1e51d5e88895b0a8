// The catalog reads and the guards every HL7 route carries.
#include <gtest/gtest.h>

#include "hl7/routes/hl7_app.h"

namespace tavrin::hl7::testing {
namespace {

using platform::OrderedJson;

// GoogleTest builds the fixture anew for each test, so every test talks to its own application. No
// AUTH_REQUIRED override is passed, and the reads go out without a session cookie.
class CatalogRoutes : public ::testing::Test {
 protected:
  // Declared before client because members are initialised in that order and client needs the port
  // of a running app.
  Hl7App app;
  ApiClient client{app.port()};
};

TEST_F(CatalogRoutes, AllCarriesTheCatalogAndTheVersionList) {
  const auto result = client.get("/api/definition/all?version=2.3");
  ASSERT_EQ(result.status, 200) << result.body;
  const OrderedJson body = result.json();
  EXPECT_EQ(body["version"], "2.3");
  EXPECT_TRUE(body["segments"].contains("PID"));
  ASSERT_TRUE(body["available_versions"].is_array());
  // The list is pinned by its length and first entry, so adding a version or putting one ahead of
  // 2.2 means changing these expectations.
  EXPECT_EQ(body["available_versions"].size(), 12u);
  EXPECT_EQ(body["available_versions"][0]["id"], "2.2");

  // Anything the catalog does not know falls back to the default version.
  EXPECT_EQ(client.get("/api/definition/all?version=9.9").json()["version"], "2.5.1");
  EXPECT_EQ(client.get("/api/definition/all").json()["version"], "2.5.1");
}

TEST_F(CatalogRoutes, OptionsForAMessageType) {
  // %5E is the URL-encoded caret, so the message type asked for is ADT^A01.
  const auto result = client.get("/api/definition/options?version=2.5&message_type=ADT%5EA01");
  ASSERT_EQ(result.status, 200) << result.body;
  const OrderedJson body = result.json();
  EXPECT_EQ(body["version"], "2.5");
  EXPECT_EQ(body["reference"]["version"], "2.5");
  EXPECT_FALSE(body["message_types"].empty());
  const OrderedJson& required = body["message_structure"]["required_segments"];
  ASSERT_FALSE(required.empty());
  EXPECT_NE(std::find(required.begin(), required.end(), "PID"), required.end());
  // Segments the type requires are listed first.
  ASSERT_FALSE(body["segments"].empty());
  EXPECT_TRUE(body["segments"][0]["required_for_message_type"].get<bool>());

  // With no query the version falls back to the default, and the structure is compared as a whole,
  // so a further key beside the empty list would fail.
  const OrderedJson bare = client.get("/api/definition/options").json();
  EXPECT_EQ(bare["version"], "2.5.1");
  EXPECT_EQ(bare["message_structure"], OrderedJson::parse(R"({"required_segments": []})"));
}

TEST_F(CatalogRoutes, ReferenceAndSearch) {
  const OrderedJson reference = client.get("/api/definition/reference?version=2.4").json();
  EXPECT_EQ(reference["version"], "2.4");
  EXPECT_GT(reference["segment_count"].get<int64_t>(), 0);

  const OrderedJson found = client.get("/api/definition/search?q=patient").json();
  ASSERT_TRUE(found["results"].is_array());
  EXPECT_FALSE(found["results"].empty());
  EXPECT_LE(found["results"].size(), 25u);
  // A missing q and an empty q must behave alike; the two counts are compared with each other, not
  // with a fixed number.
  EXPECT_EQ(client.get("/api/definition/search").json()["results"].size(),
            client.get("/api/definition/search?q=").json()["results"].size());
}

TEST_F(CatalogRoutes, SegmentFieldAndMessageTypeLookups) {
  const OrderedJson segment = client.get("/api/definition/segment/pid").json();
  // OrderedJson keeps insertion order, so begin() checks which key is written first.
  EXPECT_EQ(segment.begin().key(), "id");
  EXPECT_EQ(segment["id"], "PID");
  EXPECT_NE(segment["description"], "Unknown segment");
  EXPECT_TRUE(segment["fields"].contains("5"));

  // An unknown segment still answers with its upper-cased id, so the description is what tells it
  // from a known one.
  const OrderedJson unknown = client.get("/api/definition/segment/zzz").json();
  EXPECT_EQ(unknown["id"], "ZZZ");
  EXPECT_EQ(unknown["description"], "Unknown segment");

  const OrderedJson field = client.get("/api/definition/field/pid/5").json();
  EXPECT_EQ(field.begin().key(), "segment");
  EXPECT_EQ(field["segment"], "PID");
  EXPECT_EQ(field["field_number"], 5);
  EXPECT_EQ(field["name"], "Patient Name");

  // A number without a definition gets a name built from it: 99 gives "Field 99".
  const OrderedJson placeholder = client.get("/api/definition/field/PID/99").json();
  EXPECT_EQ(placeholder["name"], "Field 99");
  EXPECT_EQ(placeholder["field_number"], 99);

  const OrderedJson type = client.get("/api/definition/message-type/ADT%5EA01").json();
  EXPECT_EQ(type["id"], "ADT^A01");
  EXPECT_TRUE(type.contains("category"));
  EXPECT_FALSE(type["structure"]["required_segments"].empty());
  const OrderedJson unknown_type = client.get("/api/definition/message-type/QQQ%5EZ99").json();
  EXPECT_EQ(unknown_type["id"], "QQQ^Z99");
  EXPECT_EQ(unknown_type["name"], "Unknown");
  EXPECT_EQ(unknown_type["structure"]["required_segments"], OrderedJson::array());
}

// Two refusals are kept apart. Text that is not all digits, a minus sign included, gets 404;
// twenty nines are all digits but exceed even an unsigned 64-bit integer (about 1.8e19) and get
// 400.
TEST_F(CatalogRoutes, FieldNumbersMustBeWholeNumbers) {
  EXPECT_EQ(client.get("/api/definition/field/PID/x").status, 404);
  EXPECT_EQ(client.get("/api/definition/field/PID/-1").status, 404);
  // Digits beyond any field number are refused, not a failure of the server.
  EXPECT_EQ(client.get("/api/definition/field/PID/99999999999999999999").status, 400);
}

// While sign-in is required: reads need a user, changes and parsing an operator.
class GuardedRoutes : public ::testing::Test {
 protected:
  Hl7App app{platform::Json{{"AUTH_REQUIRED", true}}};

  // Signs in without a login request: adds a user named after the role ("viewer" gives
  // "viewer-user"), puts its id, a far-off expiry and a CSRF token into a session, and plants that
  // as a signed cookie. The user lives in this fixture's app, so the client is of use only against
  // it.
  ApiClient signed_in_as(const std::string& role) {
    const int64_t id = app.add_user(role + "-user", role);
    ApiClient client(app.port());
    OrderedJson session = OrderedJson::object();
    session["user_id"] = id;
    session["expires_at"] = "2999-01-01T00:00:00";
    session["csrf_token"] = "token-" + role;
    client.browser().set_cookie("tavrin_session", app.signed_cookie(session));
    return client;
  }
};

TEST_F(GuardedRoutes, AnonymousCallersAreRefused) {
  ApiClient anonymous(app.port());
  for (const char* path :
       {"/api/definition/all", "/api/definition/options", "/api/definition/reference",
        "/api/definition/custom-profiles", "/api/definition/segment/PID"}) {
    const auto result = anonymous.get(path);
    EXPECT_EQ(result.status, 401) << path;
    EXPECT_EQ(result.json()["error"], "Authentication required.") << path;
  }
}

TEST_F(GuardedRoutes, ViewersReadButDoNotChangeOrParse) {
  ApiClient viewer = signed_in_as("viewer");
  EXPECT_EQ(viewer.get("/api/definition/options").status, 200);
  EXPECT_EQ(viewer.get("/api/definition/custom-profiles").status, 200);
  // send() adds the CSRF token, so the 403 comes from the role check; a missing token would give
  // 400. In the JSON body the doubled backslash stands for one, making the content MSH|^~\&|A.
  const auto parse = viewer.send("POST", "/api/parse", R"({"content": "MSH|^~\\&|A"})");
  EXPECT_EQ(parse.status, 403);
  EXPECT_EQ(parse.json()["required_role"], "operator");
  EXPECT_EQ(viewer.send("POST", "/api/definition/custom-profiles", R"({"name": "x"})").status, 403);
  // The refused create must leave no audit row, which also ties the single row counted below to
  // the operator's request.
  EXPECT_EQ(app.audit_rows("CUSTOM_HL7_PROFILE_CREATED").size(), 0u);

  ApiClient operator_client = signed_in_as("operator");
  const auto created =
      operator_client.send("POST", "/api/definition/custom-profiles", R"({"name": "Lab feed"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto rows = app.audit_rows("CUSTOM_HL7_PROFILE_CREATED");
  ASSERT_EQ(rows.size(), 1u);
  // The actor is the user name that signed_in_as built from the role.
  EXPECT_EQ(rows[0]["actor"], "operator-user");
}

// Uses a bare Browser because ApiClient would add the token by itself. Both posts share one
// browser and one body, so the token argument alone accounts for the change from 400 to 200.
TEST(HL7RouteGate, StateChangesNeedTheCsrfToken) {
  Hl7App app;
  web::testing::Browser browser(app.port());
  const auto refused = browser.post_json("/api/parse", R"({"content": "MSH|^~\\&|A"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"],
            "CSRF token missing or invalid. Refresh the page and try again.");
  const auto accepted =
      browser.post_json("/api/parse", R"({"content": "MSH|^~\\&|A"})", browser.csrf_token());
  EXPECT_EQ(accepted.status, 200) << accepted.body;
}

}  // namespace
}  // namespace tavrin::hl7::testing
