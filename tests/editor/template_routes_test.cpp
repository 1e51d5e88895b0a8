#include <gtest/gtest.h>

#include "editor/editor_fixture.h"

namespace tavrin::editor {
namespace {

using platform::OrderedJson;
using testing::EditorApp;

TEST(TemplateRoutes, SeedsAreListedByCategoryThenName) {
  EditorApp app;
  const auto listed = app.request("GET", "/api/templates");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const OrderedJson list = listed.json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "ADT A01 Admit");
  EXPECT_EQ(list[0]["category"], "ADT");
  EXPECT_EQ(list[1]["name"], "ORU R01 Results Sample");
  const std::string content = list[1]["content"].get<std::string>();
  EXPECT_TRUE(content.starts_with("MSH|^~\\&|SendingApp|SendingFac|"));
  EXPECT_EQ(content.find('\n'), std::string::npos);
  EXPECT_NE(content.back(), '\r');
}

TEST(TemplateRoutes, CreateReadUpdateDeleteWithAudit) {
  EditorApp app;
  auto created = app.post(
      "/api/templates",
      {{"name", "Mine"}, {"msg_type", "ORM^O01"}, {"version", "2.4"}, {"content", "MSH|^~\\&|A"}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json()["success"], true);
  const int64_t id = created.json()["id"].get<int64_t>();
  const std::string path = "/api/templates/" + std::to_string(id);

  auto read = app.request("GET", path).json();
  EXPECT_EQ(read["category"], "General");
  EXPECT_EQ(read["message_type"], "ORM^O01");
  EXPECT_EQ(read["hl7_version"], "2.4");
  EXPECT_EQ(read["description"], "");

  auto updated = app.json("PUT", path, {{"name", "Renamed"}, {"content", "MSH|^~\\&|B"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  read = app.request("GET", path).json();
  EXPECT_EQ(read["name"], "Renamed");
  EXPECT_TRUE(read["message_type"].is_null());
  EXPECT_EQ(read["category"], "General");

  EXPECT_EQ(app.request("DELETE", path).status, 200);
  auto missing = app.request("GET", path);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), OrderedJson::parse(R"({"error": "Template not found."})"));

  const std::string id_text = std::to_string(id);
  EXPECT_EQ(app.audit_rows("TEMPLATE_CREATED").at(0)["details"], "Created template " + id_text);
  EXPECT_EQ(app.audit_rows("TEMPLATE_UPDATED").at(0)["details"], "Updated template " + id_text);
  EXPECT_EQ(app.audit_rows("TEMPLATE_DELETED").at(0)["details"], "Deleted template " + id_text);
}

TEST(TemplateRoutes, RefusalsWriteNothing) {
  EditorApp app;
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"POST", "/api/templates", R"({"content": "MSH|"})", 400, "Template name is required."},
      {"POST", "/api/templates", R"({"name": "x", "content": null})", 400,
       "Template content is required."},
      {"POST", "/api/templates", R"({"name": "x", "content": "MSH|", "category": null})", 400,
       "Template category must not be null."},
      // A malformed body reads as an empty map.
      {"POST", "/api/templates", "{not json", 400, "Template name is required."},
      {"PUT", "/api/templates/1", R"({"name": "x"})", 400, "Template content is required."},
      {"PUT", "/api/templates/999", R"({"name": "x", "content": "MSH|"})", 404,
       "Template not found."},
      {"DELETE", "/api/templates/999", "", 404, "Template not found."},
  };
  for (const auto& c : cases) {
    auto answer = app.request(c.method, c.path, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(answer.json(), OrderedJson({{"error", c.error}})) << answer.body;
  }
  EXPECT_EQ(app.request("GET", "/api/templates").json().size(), 2u);
  for (const char* action : {"TEMPLATE_CREATED", "TEMPLATE_UPDATED", "TEMPLATE_DELETED"}) {
    EXPECT_TRUE(app.audit_rows(action).empty()) << action;
  }
}

TEST(TemplateRoutes, DeeplyNestedBodiesAreRefusedBeforeAnyHandlerWalksThem) {
  EditorApp app;
  const std::string deep =
      R"({"name": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // The editor's routes answer their own error shape; every other route the common one.
  const OrderedJson common = {{"error", "JSON body nests deeper than 512 levels."}};
  const OrderedJson editor = {{"error", "Bad request"},
                              {"message", "JSON body nests deeper than 512 levels."}};
  for (const auto& [path, expected] :
       {std::pair{"/api/templates", common}, std::pair{"/api/editor/parse", editor}}) {
    auto answer = app.request("POST", path, deep, {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, 400) << path;
    EXPECT_EQ(answer.json(), expected) << path;
  }
  EXPECT_EQ(app.request("GET", "/api/templates").json().size(), 2u);
}

TEST(TemplateRoutes, GuardsByRole) {
  EditorApp app(platform::Json{{"AUTH_REQUIRED", true}});
  const OrderedJson body = {{"name", "x"}, {"content", "MSH|"}};
  EXPECT_EQ(app.request("GET", "/api/templates").status, 401);
  app.sign_in_as(app.add_user("viewer1", "viewer"));
  EXPECT_EQ(app.request("GET", "/api/templates").status, 200);
  EXPECT_EQ(app.post("/api/templates", body).status, 403);
  app.sign_in_as(app.add_user("op1", "operator"));
  const auto created = app.post("/api/templates", body);
  ASSERT_EQ(created.status, 201);
  const std::string path = "/api/templates/" + std::to_string(created.json()["id"].get<int64_t>());
  EXPECT_EQ(app.request("DELETE", path).status, 403);
  EXPECT_EQ(app.audit_rows("TEMPLATE_CREATED").at(0)["actor"], "op1");
  app.sign_in_as(app.add_user("admin1", "admin"));
  EXPECT_EQ(app.request("DELETE", path).status, 200);
  EXPECT_EQ(app.audit_rows("TEMPLATE_DELETED").at(0)["actor"], "admin1");
}

}  // namespace
}  // namespace tavrin::editor
