#include "web/accounts/users_routes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "accounts_fixture.h"
#include "platform/passwords.h"
#include "web/web_fixture.h"

namespace tavrin::web {
namespace {

using platform::Json;
using tavrin::testing::HttpResult;
using testing::AccountsApp;
using testing::Browser;

const std::string kGoodPassword = "Correct1Horse";

// A client of the user routes: the session's CSRF token on every write.
class Admin {
 public:
  explicit Admin(AccountsApp& app) : browser_(app.port()) { token_ = browser_.csrf_token(); }
  Admin(AccountsApp& app, int64_t signed_in_user) : browser_(app.port()), token_("t0ken") {
    browser_.set_cookie("tavrin_session", app.signed_in_cookie(signed_in_user, token_));
  }

  HttpResult send(const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return browser_.request(method, path, body,
                            {{"Content-Type", "application/json"}, {"X-CSRF-Token", token_}});
  }
  HttpResult create(const std::string& body) { return send("POST", "/api/users", body); }
  HttpResult change(int64_t id, const std::string& body) {
    return send("PUT", "/api/users/" + std::to_string(id), body);
  }
  HttpResult remove(int64_t id) { return send("DELETE", "/api/users/" + std::to_string(id)); }

 private:
  Browser browser_;
  std::string token_;
};

TEST(UserRoutes, CreateCleansTheNameAndRefusesDuplicatesInAnyCase) {
  AccountsApp app;
  Admin admin(app);
  const auto created = admin.create(R"({"username": " Mary Ann! ", "password": ")" + kGoodPassword +
                                    R"(", "email": "m@x", "role": "operator"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const int64_t id = created.json()["id"].get<int64_t>();
  EXPECT_EQ(created.body, "{\"success\": true, \"id\": " + std::to_string(id) + "}\n");
  const auto row = app.user_row("MaryAnn");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["display_name"], "MaryAnn");
  EXPECT_EQ((*row)["role"], "operator");
  EXPECT_EQ((*row)["auth_source"], "local");
  EXPECT_EQ((*row)["active"], 1);
  EXPECT_EQ((*row)["force_password_change"], 0);
  EXPECT_TRUE(platform::verify_password(kGoodPassword, (*row)["password_hash"].get<std::string>()));
  const auto audit = app.audit("USER_CREATED");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["details"],
            "{\"user_id\": " + std::to_string(id) + ", \"username\": \"MaryAnn\"}");
  EXPECT_EQ(audit[0]["actor"], "system");

  struct Refusal {
    std::string body;
    std::string answer;
  };
  const Refusal refusals[] = {
      {R"({"username": "maryann", "password": ")" + kGoodPassword + "\"}",
       R"({"error": "Username already exists."})"},
      {R"({"username": "ADMIN", "auth_source": "ldap"})",
       R"({"error": "Username already exists."})"},
      {R"({"username": " !! ", "password": ")" + kGoodPassword + "\"}",
       R"({"error": "username is required."})"},
      {R"({"password": ")" + kGoodPassword + "\"}", R"({"error": "username is required."})"},
      {R"({"username": "nopass"})", R"({"error": "password is required for local users."})"},
      {R"({"username": "nopass", "password": "", "auth_source": "local"})",
       R"({"error": "password is required for local users."})"},
      {R"({"username": "weak", "password": "abcdefghijkl"})",
       R"({"error": "Password must include an uppercase letter.", "errors": )"
       R"(["Password must include an uppercase letter.", "Password must include a number."]})"},
      {R"({"username": "short", "password": "Abcdefghij1"})",
       R"({"error": "Password must be at least 12 characters long.", "errors": )"
       R"(["Password must be at least 12 characters long."]})"},
      {R"({"username": "typed", "password": 123456789012})",
       R"({"error": "password must be text."})"},
      {R"({"username": "typed", "password": ")" + kGoodPassword + R"(", "role": ["admin"]})",
       R"({"error": "role must be text."})"},
  };
  for (const auto& r : refusals) {
    const auto answer = admin.create(r.body);
    EXPECT_EQ(answer.status, 400) << r.body;
    EXPECT_EQ(answer.body, r.answer + "\n") << r.body;
  }
  EXPECT_EQ(app.user_count(), 2);
  EXPECT_EQ(app.audit("USER_CREATED").size(), 1u);
}

TEST(UserRoutes, ProviderAccountsNeedNoPasswordAndCannotUseOne) {
  AccountsApp app;
  Admin admin(app);
  const auto created = admin.create(
      R"({"username": "lena", "auth_source": "ldap", "external_id": "uid=lena", "active": "false",
          "force_password_change": "yes", "display_name": "Lena L"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto row = app.user_row("lena");
  EXPECT_EQ((*row)["auth_source"], "ldap");
  EXPECT_EQ((*row)["external_id"], "uid=lena");
  EXPECT_EQ((*row)["active"], 0);  // booleans are read by value
  EXPECT_EQ((*row)["force_password_change"], 1);
  EXPECT_EQ((*row)["display_name"], "Lena L");
  const std::string hash = (*row)["password_hash"].get<std::string>();
  for (const auto& guess : {"", "lena", "uid=lena", "password"}) {
    EXPECT_FALSE(platform::verify_password(guess, hash)) << guess;
  }
}

TEST(UserRoutes, ListIsOrderedByNameWithoutHashes) {
  AccountsApp app;
  app.add_user("zed", "viewer");
  app.add_user("Zoe", "viewer");
  Admin admin(app);
  const auto list = admin.send("GET", "/api/users");
  ASSERT_EQ(list.status, 200);
  const auto users = list.json();
  std::vector<std::string> names;
  for (const auto& user : users) names.push_back(user["username"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Zoe", "admin", "zed"}));
  EXPECT_FALSE(users[0].contains("password_hash"));
  EXPECT_TRUE(users[0].contains("last_login"));
}

TEST(UserRoutes, ChangeKeepsWhatTheBodyLeavesOut) {
  AccountsApp app;
  Admin admin(app);
  const int64_t id =
      admin
          .create(R"({"username": "omar", "password": ")" + kGoodPassword +
                  R"(", "email": "o@x", "display_name": "Omar O", "external_id": "e1"})")
          .json()["id"]
          .get<int64_t>();
  const auto before = *app.user_row("omar");

  const auto changed = admin.change(id, R"({"role": "operator"})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "{\"success\": true}\n");
  auto after = *app.user_row("omar");
  EXPECT_EQ(after["role"], "operator");
  for (const char* key : {"password_hash", "email", "display_name", "external_id", "active",
                          "auth_source", "created_at"}) {
    EXPECT_EQ(after[key], before[key]) << key;
  }
  const auto audit = app.audit("USER_UPDATED");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["details"], "{\"user_id\": " + std::to_string(id) + "}");

  // Booleans by value; a field sent as null replaces the stored one.
  EXPECT_EQ(admin.change(id, R"({"active": "false", "email": null})").status, 200);
  after = *app.user_row("omar");
  EXPECT_EQ(after["active"], 0);
  EXPECT_TRUE(after["email"].is_null());
  EXPECT_EQ(admin.change(id, R"({"active": true})").status, 200);
  EXPECT_EQ((*app.user_row("omar"))["active"], 1);

  // A new password passes the policy and replaces the hash.
  EXPECT_EQ(admin.change(id, R"({"password": "short"})").status, 400);
  EXPECT_EQ(admin.change(id, R"({"password": "Another1Horse"})").status, 200);
  EXPECT_TRUE(platform::verify_password(
      "Another1Horse", (*app.user_row("omar"))["password_hash"].get<std::string>()));
  // An empty password keeps the hash.
  EXPECT_EQ(admin.change(id, R"({"password": "", "role": "admin"})").status, 200);
  EXPECT_TRUE(platform::verify_password(
      "Another1Horse", (*app.user_row("omar"))["password_hash"].get<std::string>()));

  const auto missing = admin.change(9999, R"({"role": "admin"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\": \"User not found.\"}\n");
}

TEST(UserRoutes, RenamePassesTheNameChecksOfACreation) {
  AccountsApp app;
  Admin admin(app);
  const int64_t id = admin.create(R"({"username": "pia", "password": ")" + kGoodPassword + "\"}")
                         .json()["id"]
                         .get<int64_t>();
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  for (const Case& c : {Case{R"({"username": "ADMIN"})", 400, "Username already exists."},
                        Case{R"({"username": "!!"})", 400, "username is required."},
                        Case{R"({"username": null})", 400, "username is required."}}) {
    const auto answer = admin.change(id, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.json()["error"], c.error) << c.body;
  }
  EXPECT_TRUE(app.user_row("pia"));
  // Its own name in other letter case, cleaned.
  EXPECT_EQ(admin.change(id, R"({"username": " PIA! "})").status, 200);
  EXPECT_TRUE(app.user_row("PIA"));
  EXPECT_EQ(app.audit("USER_UPDATED").size(), 1u);
}

TEST(UserRoutes, DeleteRefusesOnlyTheSignedInAccount) {
  AccountsApp app(Json{{"AUTH_REQUIRED", true}});
  const int64_t me = app.add_user("root2", "admin");
  const int64_t other_admin = app.user_row("admin")->at("id").get<int64_t>();
  Admin admin(app, me);

  const auto self = admin.remove(me);
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body, "{\"error\": \"You cannot delete your own account.\"}\n");
  // Demoting and deleting another administrator is allowed; nothing keeps a last one.
  EXPECT_EQ(admin.change(other_admin, R"({"role": "viewer"})").status, 200);
  EXPECT_EQ(admin.remove(other_admin).status, 200);
  EXPECT_FALSE(app.user_row("admin"));
  // A missing id deletes nothing and still succeeds.
  const auto missing = admin.remove(424242);
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "{\"success\": true}\n");
  const auto audit = app.audit("USER_DELETED");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1]["details"], "{\"user_id\": 424242}");
  EXPECT_EQ(audit[1]["actor"], "root2");
}

TEST(UserRoutes, GuardsAndGate) {
  AccountsApp app(Json{{"AUTH_REQUIRED", true}});
  const int64_t viewer = app.add_user("val", "viewer");
  const int64_t operator_id = app.add_user("otto", "operator");
  const int64_t target = app.add_user("tess", "viewer");
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/users"},
      {"POST", "/api/users"},
      {"PUT", "/api/users/" + std::to_string(target)},
      {"DELETE", "/api/users/" + std::to_string(target)},
  };
  for (const auto& [method, path] : routes) {
    const auto anonymous = Browser(app.port()).request(method, path, "{}");
    EXPECT_EQ(anonymous.status, 401) << method;
    EXPECT_EQ(anonymous.body, "{\"error\": \"Authentication required.\"}\n");
    for (const int64_t low : {viewer, operator_id}) {
      Admin client(app, low);
      const auto refused = client.send(method, path, "{}");
      EXPECT_EQ(refused.status, 403) << method;
      EXPECT_EQ(refused.json()["required_role"], "admin");
    }
  }
  // The gate's CSRF check applies to writes.
  Browser no_token(app.port());
  no_token.set_cookie("tavrin_session", app.signed_in_cookie(app.add_user("amy", "admin"), "tok"));
  EXPECT_EQ(no_token.request("DELETE", "/api/users/" + std::to_string(target)).status, 400);
  EXPECT_TRUE(app.user_row("tess"));
  EXPECT_EQ(no_token.get("/api/users").status, 200);
}

}  // namespace
}  // namespace tavrin::web
