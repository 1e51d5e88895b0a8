#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "editor/workspace/workspace_fixture.h"
#include "web/accounts/secret_masking.h"

namespace tavrin::editor::testing {
namespace {

TEST(WorkspaceApiGate, SignInAndCsrf) {
  WorkspaceApp app(platform::Json{{"AUTH_REQUIRED", true}, {"CSRF_ENABLED", true}});
  HttpResult result = app.request("GET", "/api/workspace");
  EXPECT_EQ(result.status, 401);
  EXPECT_EQ(result.json()["error"], "Authentication required.");
  app.sign_in_as(app.add_user("viewer1", "viewer"));  // no role guard on these routes
  EXPECT_EQ(app.request("GET", "/api/workspace").status, 200);
  app.send_csrf(false);
  result = app.json("POST", "/api/workspace", {{"name", "Lab"}});
  EXPECT_EQ(result.status, 400);
  EXPECT_EQ(result.json()["error"],
            "CSRF token missing or invalid. Refresh the page and try again.");
  app.send_csrf(true);
  EXPECT_EQ(app.json("POST", "/api/workspace", {{"name", "Lab"}}).status, 200);
}

// A saved connection's password never leaves in an answer, a viewer's included, and a save of
// the masked answer keeps the password the file holds.
TEST(WorkspaceConnectionSecrets, AnswersCarryNoPasswordAndSavesKeepIt) {
  WorkspaceApp app(platform::Json{{"AUTH_REQUIRED", true}});
  app.sign_in_as(app.add_user("viewer1", "viewer"));
  app.send_csrf(true);
  const HttpResult created = app.json("POST", "/api/workspace", {{"name", "Lab"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string root = created.json()["workspace"]["root"];
  const OrderedJson config = {{"host", "db.example"},
                              {"username", "svc"},
                              {"password", "Hunter2-secret"},
                              {"url", "https://svc:pw1@db.example/api?access_token=abc&x=1"}};
  const HttpResult saved =
      app.json("POST", "/api/workspace/connections",
               {{"clientPath", "clients/North Clinic"}, {"channelId", "ch-7"}, {"config", config}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string path = saved.json()["path"];
  const std::string mask(web::MASK);
  const OrderedJson shown = {
      {"host", "db.example"},
      {"username", "svc"},
      {"password", mask},
      {"url", "https://" + mask + "@db.example/api?access_token=" + mask + "&x=1"}};

  const HttpResult listed = app.request("GET", "/api/workspace/connections");
  std::string query = path;
  for (size_t at = query.find(' '); at != std::string::npos; at = query.find(' '))
    query.replace(at, 1, "%20");
  const HttpResult read = app.request("GET", "/api/workspace/connection?path=" + query);
  for (const HttpResult* answer : {&saved, &listed, &read}) {
    EXPECT_EQ(answer->body.find("Hunter2"), std::string::npos) << answer->body;
    EXPECT_EQ(answer->body.find("pw1"), std::string::npos) << answer->body;
    EXPECT_EQ(answer->body.find("abc"), std::string::npos) << answer->body;
  }
  ASSERT_EQ(listed.json()["connections"].size(), 1u);
  EXPECT_EQ(listed.json()["connections"][0]["config"], shown);
  EXPECT_EQ(read.json()["config"], shown);

  // The listed connection sent back, renamed: the file keeps every stored credential.
  OrderedJson edited = listed.json()["connections"][0];
  edited["name"] = "Renamed";
  ASSERT_EQ(app.json("POST", "/api/workspace/connections", edited).status, 200);
  const auto stored = [&] {
    std::ifstream in(root + "/" + path);
    return OrderedJson::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  EXPECT_EQ(stored()["name"], "Renamed");
  EXPECT_EQ(stored()["config"], config);

  // A new connection has no stored credential for a sentinel to stand for.
  OrderedJson fresh = edited;
  fresh["channelId"] = "ch-8";
  fresh["name"] = "Other";
  const HttpResult refused = app.json("POST", "/api/workspace/connections", fresh);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"],
            "Redacted placeholder values cannot be saved. Re-enter the credential for: "
            "config.password, config.url");
  EXPECT_EQ(app.request("GET", "/api/workspace/connections").json()["connections"].size(), 1u);
}

TEST(WorkspaceConnectionSecrets, TheFileRoutesMaskAConnectionsFileAndKeepItsCredentials) {
  WorkspaceApp app(platform::Json{{"AUTH_REQUIRED", false}});
  app.send_csrf(true);
  const HttpResult created = app.json("POST", "/api/workspace", {{"name", "Lab"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string root = created.json()["workspace"]["root"];
  const OrderedJson config = {{"host", "db.example"}, {"password", "Hunter2-secret"}};
  const HttpResult saved =
      app.json("POST", "/api/workspace/connections",
               {{"clientPath", "clients/North Clinic"}, {"channelId", "c1"}, {"config", config}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string path = saved.json()["path"];

  std::string query = path;
  for (size_t at = query.find(' '); at != std::string::npos; at = query.find(' '))
    query.replace(at, 1, "%20");
  const HttpResult read = app.request("GET", "/api/workspace/file?path=" + query);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body.find("Hunter2"), std::string::npos) << read.body;
  OrderedJson shown = OrderedJson::parse(read.json()["content"].get<std::string>());
  EXPECT_EQ(shown["config"]["password"], std::string(web::MASK));

  // The file written back as it was read, with one change: the stored password stays.
  shown["status"] = "reviewed";
  ASSERT_EQ(
      app.json("PUT", "/api/workspace/file", {{"path", path}, {"content", shown.dump()}}).status,
      200);
  std::ifstream in(root + "/" + path);
  const OrderedJson stored =
      OrderedJson::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(stored["status"], "reviewed");
  EXPECT_EQ(stored["config"], config);

  // A new connection's file has no stored credential for the mask to stand for.
  const HttpResult refused =
      app.json("PUT", "/api/workspace/file",
               {{"path", "clients/North Clinic/other.connection.json"}, {"content", shown.dump()}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"],
            "Redacted placeholder values cannot be saved. Re-enter the credential for: "
            "config.password");
}

class WorkspaceApiTest : public ::testing::Test {
 protected:
  WorkspaceApiTest() : app_(platform::Json{{"AUTH_REQUIRED", false}}) {}
  WorkspaceApp app_;
};

TEST_F(WorkspaceApiTest, NoWorkspaceAnswers) {
  OrderedJson answer = app_.request("GET", "/api/workspace").json();
  EXPECT_TRUE(answer["workspace"].is_null());
  EXPECT_TRUE(answer["tree"].is_null());
  EXPECT_EQ(app_.request("GET", "/api/workspace/connections").json()["connections"],
            OrderedJson::array());
  const HttpResult file = app_.request("GET", "/api/workspace/file?path=a.hl7");
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.json()["error"], "No workspace has been created.");
}

TEST_F(WorkspaceApiTest, RoutesEndToEnd) {
  HttpResult created = app_.json("POST", "/api/workspace", {{"name", "My/Lab!"}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json()["workspace"]["name"], "MyLab");
  EXPECT_EQ(created.json()["tree"]["kind"], "directory");

  EXPECT_EQ(app_.json("PUT", "/api/workspace/file", {{"path", "notes/a.hl7"}, {"content", "MSH|x"}})
                .json()["path"],
            "notes/a.hl7");
  OrderedJson file = app_.request("GET", "/api/workspace/file?path=notes/a.hl7").json();
  EXPECT_EQ(file["content"], "MSH|x");
  EXPECT_TRUE(file["profileName"].is_null());

  const OrderedJson item =
      app_.json("POST", "/api/workspace/item", {{"parent_path", "notes"}}).json();
  EXPECT_EQ(item["path"], "notes/Untitled.hl7");
  EXPECT_EQ(item["kind"], "file");
  EXPECT_EQ(app_.json("PATCH", "/api/workspace/item", {{"path", "notes"}, {"name", "Notes 2"}})
                .json()["path"],
            "Notes 2");
  EXPECT_EQ(app_.json("PATCH", "/api/workspace/item/move",
                      {{"path", "Notes 2"}, {"parent_path", "archive"}})
                .json()["path"],
            "archive/Notes 2");
  EXPECT_EQ(
      app_.json("DELETE", "/api/workspace/item", {{"path", "archive/Notes 2"}}).json()["deleted"],
      "archive/Notes 2");

  const OrderedJson connection =
      app_.json("POST", "/api/workspace/connections",
                {{"clientPath", "clients/North Clinic"}, {"channelId", "ch-9"}})
          .json();
  EXPECT_EQ(connection["name"], "ch-9");
  const std::string path = connection["path"];
  EXPECT_EQ(app_.request("GET",
                         "/api/workspace/connection?path=clients/North%20Clinic/connections/"
                         "ch-9.connection.json")
                .json()["channelId"],
            "ch-9");
  EXPECT_EQ(app_.json("DELETE", "/api/workspace/connection", {{"path", path}}).json()["deleted"],
            path);
  EXPECT_EQ(app_.json("DELETE", "/api/workspace/connection", {{"path", path}}).status, 404);

  const HttpResult binding = app_.json("PUT", "/api/workspace/profile-binding",
                                       {{"path", "clients"}, {"profile_id", "gone"}});
  EXPECT_EQ(binding.status, 400);
  EXPECT_EQ(binding.json()["error"], "Custom HL7 profile not found.");
  EXPECT_EQ(
      app_.json("PUT", "/api/workspace/profile-binding", {{"path", "clients"}, {"profile_id", ""}})
          .json()["workspace"]["profile_bindings"],
      OrderedJson::object());
}

TEST_F(WorkspaceApiTest, RouteErrors) {
  app_.json("POST", "/api/workspace", {{"name", "Lab"}});
  struct Case {
    const char* method;
    const char* path;
    OrderedJson body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"GET", "/api/workspace/file", nullptr, 400, "path is required."},
      {"PUT", "/api/workspace/file", {{"content", "x"}}, 400, "path is required."},
      {"GET", "/api/workspace/connection?path=", nullptr, 400, "path is required."},
      {"GET", "/api/workspace/file?path=..%2Foutside.hl7", nullptr, 400,
       "Path escapes the active workspace."},
      {"GET", "/api/workspace/file?path=%2Fetc%2Fhosts", nullptr, 400,
       "Path escapes the active workspace."},
      {"PUT",
       "/api/workspace/file",
       {{"path", "../x.hl7"}},
       400,
       "Path escapes the active workspace."},
      {"GET", "/api/workspace/file?path=archive", nullptr, 404, "File not found."},
      {"POST", "/api/workspace/item", {{"kind", "dir"}}, 400, "kind must be file or directory."},
      {"PATCH",
       "/api/workspace/item",
       {{"path", "nope"}, {"name", "x"}},
       404,
       "File or folder not found."},
      {"DELETE", "/api/workspace/item", {{"path", ""}}, 400, "Cannot delete the workspace root."},
      {"POST",
       "/api/workspace/connections",
       {{"clientPath", "archive"}},
       400,
       "channelId is required."},
  };
  for (const auto& c : cases) {
    const HttpResult result =
        c.body.is_null() ? app_.request(c.method, c.path) : app_.json(c.method, c.path, c.body);
    EXPECT_EQ(result.status, c.status) << c.method << " " << c.path << " " << result.body;
    EXPECT_EQ(result.json()["error"], c.error) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace tavrin::editor::testing
