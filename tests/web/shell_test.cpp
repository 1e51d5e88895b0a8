/*
 * Exercises the web layer's redirects, role guards and shell page through real HTTP requests, and
 * the redirect-target check by calling it directly. Each HTTP test builds its own WebApp and then
 * a Browser on that app's port, so cookies and users never carry over between tests. Locations and
 * the mode reply are compared as exact strings.
 */
#include "web/shell.h"

#include <gtest/gtest.h>

#include "web/web_fixture.h"

namespace tavrin::web {
namespace {

using platform::OrderedJson;
using testing::Browser;
using testing::WebApp;

// A leading slash is not enough: "//evil.example" names another host, and browsers read a
// backslash there as a slash. A colon inside the query, as in "/a?b=c:d", stays allowed.
TEST(SafeRedirect, OnlyRelativePathsOnThisServer) {
  const std::pair<const char*, bool> cases[] = {
      {"/shell/engine", true},
      {"/a?b=c:d", true},
      {"/", true},
      {"", false},
      {"//evil.example", false},
      {"/\\evil.example", false},
      {"https://evil.example/", false},
      {"javascript:alert(1)", false},
      {"shell", false},
      {"/ok\r\nSet-Cookie: x", false},
  };
  for (const auto& [target, safe] : cases)
    EXPECT_EQ(is_safe_redirect_target(target), safe) << target;
}

TEST(Pages, RedirectIntoTheShell) {
  WebApp app;
  Browser browser(app.port());
  // A refused `next` is dropped and leads straight to /shell/editor, while a missing one becomes
  // /shell?next=/shell/editor.
  const std::pair<const char*, const char*> cases[] = {
      {"/login?next=/shell/engine", "/shell?next=/shell/engine"},
      {"/login", "/shell?next=/shell/editor"},
      {"/login?next=https://evil.example/", "/shell/editor"},
      {"/login?next=//evil.example", "/shell/editor"},
      {"/login?next=javascript:alert(1)", "/shell/editor"},
      {"/queue", "/shell"},
      {"/", "/shell"},
      {"/editor", "/shell/editor"},
      {"/help", "/shell/help-reference"},
      {"/interface-engine", "/shell/engine"},
      {"/users", "/shell"},
      {"/logout", "/shell"},
  };
  for (const auto& [path, location] : cases) {
    const auto answer = browser.get(path);
    EXPECT_EQ(answer.status, 302) << path;
    EXPECT_EQ(answer.header("location"), location) << path;
  }
  // Kept out of the table because this redirect is permanent (301), while the loop demands 302.
  const auto app_path = browser.get("/app");
  EXPECT_EQ(app_path.status, 301);
  EXPECT_EQ(app_path.header("location"), "/shell");
}

TEST(Pages, GuardsSendStrangersToSignInAndLowRolesToTheShell) {
  WebApp app(platform::Json{{"AUTH_REQUIRED", true}});
  Browser stranger(app.port());
  const auto answer = stranger.get("/queue");
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(answer.header("location"), "/login?next=%2Fqueue");
  const int64_t viewer = app.add_user("vic", "viewer");
  Browser browser(app.port());
  OrderedJson session = OrderedJson::object();
  session["user_id"] = viewer;
  // The signed cookie stands in for a login, so no password step is needed.
  browser.set_cookie("tavrin_session", app.signed_cookie(session));
  EXPECT_EQ(browser.get("/queue").header("location"), "/shell");
  EXPECT_EQ(browser.get("/editor").header("location"), "/shell/editor");
}

TEST(Shell, FallbackPageCarriesTheSessionsCsrfToken) {
  WebApp app;
  Browser browser(app.port());
  const auto page = browser.get("/shell/engine/channels/7");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos);
  EXPECT_NE(page.body.find("Frontend build not found."), std::string::npos);
  EXPECT_NE(page.body.find("<title>Varnel Tavrin</title>"), std::string::npos);
  // Fetched after the page, so a match needs both requests to share one session through the
  // Browser's cookies.
  const std::string token = browser.csrf_token();
  EXPECT_NE(page.body.find("<meta name=\"csrf-token\" content=\"" + token + "\">"),
            std::string::npos);
  // A deep path and the shell root must give identical bytes, token included.
  EXPECT_EQ(browser.get("/shell").body, page.body);
  const auto mode = browser.get("/api/shell/mode");
  EXPECT_EQ(mode.body, "{\"mode\": \"editor\", \"available_modes\": [\"editor\", \"engine\"]}\n");
}

}  // namespace
}  // namespace tavrin::web
