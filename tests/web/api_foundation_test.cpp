#include "web/api_foundation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/database_handle.h"
#include "platform/repositories/message_search_index.h"
#include "web/web_fixture.h"

namespace tavrin::web {
namespace {

using testing::Browser;
using testing::WebApp;

TEST(ApiGate, WritesNeedTheSessionsCsrfTokenAndReadsDoNot) {
  WebApp app;
  Browser browser(app.port());
  const std::string token = browser.csrf_token();
  EXPECT_EQ(token.size(), 43u);
  const std::string refusal =
      "{\"error\": \"CSRF token missing or invalid. Refresh the page and try again.\"}\n";
  EXPECT_EQ(browser.post_json("/api/probe", "{}").body, refusal);
  EXPECT_EQ(browser.post_json("/api/probe", "{}", "wrong").status, 400);
  EXPECT_EQ(browser.post_json("/api/probe", "{}", "").status, 400);
  EXPECT_EQ(browser.post_json("/api/probe", "{\"a\": 1}", token).status, 200);
  EXPECT_EQ(browser.get("/api/probe").status, 200);
  // A token is only good with its own session.
  Browser stranger(app.port());
  stranger.csrf_token();
  EXPECT_EQ(stranger.post_json("/api/probe", "{}", token).status, 400);
}

TEST(ApiGate, CsrfCanBeSwitchedOffOrReadFromAnotherHeader) {
  WebApp off(platform::Json{{"CSRF_ENABLED", false}});
  EXPECT_EQ(Browser(off.port()).post_json("/api/probe", "{}").status, 200);

  WebApp renamed(platform::Json{{"CSRF_HEADER_NAME", "X-Other-Token"}});
  Browser browser(renamed.port());
  const std::string token = browser.csrf_token();
  EXPECT_EQ(browser.post_json("/api/probe", "{}", token).status, 400);
  EXPECT_EQ(browser.request("POST", "/api/probe", "{}", {{"X-Other-Token", token}}).status, 200);
}

TEST(ApiGate, SignInRequiredRefusesAllButPublicEndpoints) {
  WebApp app(platform::Json{{"AUTH_REQUIRED", true}});
  Browser browser(app.port());
  EXPECT_EQ(browser.get("/api/probe").status, 401);
  const auto health = browser.get("/api/health");
  ASSERT_EQ(health.status, 200);
  const auto body = health.json();
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["instance"]["pid"], ::getpid());
  const std::string nonce = body["instance"]["nonce"].get<std::string>();
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(health.body.find("{\"status\": \"ok\", \"instance\": {\"pid\": "), 0u);
  EXPECT_EQ(body["search_index"], "ok");

  // Public sign-in endpoints skip the CSRF check; the two guarded ones answer 401 first.
  EXPECT_EQ(browser.post_json("/api/auth/saml/acs", "{}").status, 410);
  EXPECT_EQ(browser.post_json("/api/auth/login", "{}").status, 410);
  EXPECT_EQ(browser.get("/api/auth/me").status, 401);
}

// The health answer tells a search index that is behind for a fault beside the database's "ok".
TEST(ApiGate, HealthSaysWhenTheSearchIndexIsBehind) {
  WebApp app;
  Browser browser(app.port());
  platform::SearchIndexer& indexer = app.config().database().search_indexer();
  indexer.stop();
  const std::string index = platform::search_index_path(app.config().text("DATABASE_PATH"));
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(index + suffix);
  std::filesystem::create_directory(index);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(indexer.index_noted(), platform::DatabaseError);
  const auto behind = browser.get("/api/health").json();
  EXPECT_EQ(behind["status"], "ok");
  EXPECT_EQ(behind["search_index"], "behind");
  std::filesystem::remove(index);
  indexer.index_noted();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(browser.get("/api/health").json()["search_index"], "ok");
}

TEST(SignInEndpoints, AnswerGoneAndEmptyTheSession) {
  WebApp app;
  Browser browser(app.port());
  const std::string token = browser.csrf_token();
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/api/auth/login"},
      {"POST", "/api/auth/logout"},
      {"GET", "/api/auth/me"},
      {"POST", "/api/auth/sso"},
      {"GET", "/api/auth/providers"},
      {"GET", "/api/auth/oidc/start"},
      {"GET", "/api/auth/oidc/callback"},
      {"GET", "/api/auth/saml/login"},
      {"POST", "/api/auth/saml/acs"},
      {"GET", "/api/auth/saml/metadata"},
      {"GET", "/api/auth/saml/sls"},
      {"POST", "/api/auth/saml/sls"},
  };
  for (const auto& [method, path] : routes) {
    const auto answer = browser.request(method, path, "", {{"X-CSRF-Token", token}});
    EXPECT_EQ(answer.status, 410) << path;
    EXPECT_EQ(answer.body, "{\"error\": \"Sign-in is disabled.\", \"auth_disabled\": true}\n");
  }
  // The session, token included, is gone: the old token no longer passes.
  browser.get("/api/auth/me");
  EXPECT_EQ(browser.post_json("/api/probe", "{}", token).status, 400);
}

TEST(Payload, IsAMapOrARefusalOfABodyThatHoldsNoObject) {
  WebApp app(platform::Json{{"CSRF_ENABLED", false}});
  Browser browser(app.port());
  struct Case {
    const char* content_type;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"application/json", "{\"name\": \"x\"}", "{\"name\": \"x\"}"},
      {"application/json; charset=utf-8", "{\"n\": 1}", "{\"n\": 1}"},
      {"text/plain", "{\"name\": \"x\"}", "{}"},
      {"application/json", "[]", "{}"},
      {"application/json", "{broken", "{}"},
      {"application/json", "", "{}"},
  };
  for (const auto& c : cases) {
    const auto answer =
        browser.request("POST", "/api/probe", c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(answer.status, 200) << c.body;
    EXPECT_EQ(answer.json()["payload"].dump(), platform::OrderedJson::parse(c.expected).dump())
        << c.content_type << " " << c.body;
    EXPECT_EQ(answer.json()["actor"], "system");
  }
  // A route cannot read fields from a list, a text or a number: the reader refuses it.
  for (const char* body : {"[1, 2]", "42", "\"text\""}) {
    const auto answer =
        browser.request("POST", "/api/probe", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.json()["error"], "The request body must be a JSON object.") << body;
  }
}

}  // namespace
}  // namespace tavrin::web
