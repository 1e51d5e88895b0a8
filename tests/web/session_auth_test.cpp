/*
 * Tests sign-in state from the inside out: the ranking of roles, the signed session cookie, then
 * the guards on routes that combine the two. The cookie tests encode and decode Session objects
 * directly with chosen keys. The guard tests skip the login form: they add users to a running
 * WebApp, have it sign a session that holds a user's id, and send this as the tavrin_session
 * cookie. A refusal then depends on the session's content, its signature or the user's record.
 */
#include "web/session_auth.h"

#include <gtest/gtest.h>

#include "web/auth.h"
#include "web/web_fixture.h"

namespace tavrin::web {
namespace {

using platform::OrderedJson;
using testing::Browser;
using testing::WebApp;

TEST(Roles, OrderAndUnknownNames) {
  struct Case {
    // Optional, so that a missing role and an empty one are separate cases.
    std::optional<std::string_view> user;
    std::optional<std::string_view> minimum;
    bool allowed;
  };
  // The unusual rows fix how odd names rank. A missing or empty user role passes as a viewer,
  // while an unknown one such as "auditor" falls below viewer. An unknown minimum such as
  // "superuser" demands nothing, so even "auditor" meets it, and so does a missing minimum. A
  // misspelt minimum therefore opens a route instead of closing it.
  const Case cases[] = {
      {"Admin", "admin", true},
      {"ADMIN", "operator", true},
      {"operator", "admin", false},
      {"viewer", "operator", false},
      {"", "viewer", true},
      {std::nullopt, "viewer", true},
      {"auditor", "viewer", false},
      {"auditor", "operator", false},
      {"viewer", "superuser", true},
      {"auditor", "superuser", true},
      {"operator", std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_allows(c.user, c.minimum), c.allowed)
        << c.user.value_or("<none>") << " vs " << c.minimum.value_or("<none>");
  }
}

TEST(SessionCookie, OnlyItsOwnSignatureOpensIt) {
  Session session;
  session.set("user_id", 7);
  session.set("csrf_token", "t");
  session.make_permanent();
  const std::string cookie = session.encode("key-one");
  const Session back = Session::decode(cookie, "key-one");
  EXPECT_EQ(back.data(), session.data());
  EXPECT_TRUE(back.permanent());
  // Another process's random key, a changed payload or a changed signature: no session.
  EXPECT_TRUE(Session::decode(cookie, "key-two").empty());
  std::string tampered = cookie;
  // Swaps one character of the payload for a different one; the test for 'A' makes sure that the
  // text really changes.
  tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(Session::decode(tampered, "key-one").empty());
  EXPECT_TRUE(Session::decode(cookie + "x", "key-one").empty());
  EXPECT_TRUE(Session::decode("garbage", "key-one").empty());
  // The same cookie again opens the same session, unchanged by what the last reader did to its
  // copy, and still only under its own key.
  Session changed = Session::decode(cookie, "key-one");
  changed.set("user_id", 8);
  const Session again = Session::decode(cookie, "key-one");
  EXPECT_EQ(again.data(), session.data());
  // Reading a cookie does not count as a change, although the earlier copy was changed through
  // set.
  EXPECT_FALSE(again.modified());
  EXPECT_TRUE(Session::decode(cookie, "key-two").empty());
}

// A kept cookie is matched whole: a guess of the same length that differs in one byte anywhere,
// its last signature byte included, opens nothing, however many times it comes.
TEST(SessionCookie, AKeptCookieOpensOnlyForItsExactText) {
  Session session;
  session.set("user_id", 7);
  const std::string cookie = session.encode("key-one");
  // Opens the genuine cookie before any guess arrives, so that a kept copy, if there is one,
  // already exists when the guesses are compared.
  ASSERT_FALSE(Session::decode(cookie, "key-one").empty());
  // Covers the first byte, the first byte after the first dot and the last byte. All guesses keep
  // the cookie's length, so a comparison of lengths cannot be what refuses them.
  for (const size_t position : {size_t{0}, cookie.find('.') + 1, cookie.size() - 1}) {
    std::string guess = cookie;
    guess[position] = guess[position] == 'A' ? 'B' : 'A';
    // The second attempt shows that a refused guess was not itself kept and then accepted.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_TRUE(Session::decode(guess, "key-one").empty()) << position;
    }
  }
  // The genuine cookie still opens after all the failed guesses.
  EXPECT_EQ(Session::decode(cookie, "key-one").data(), session.data());
}

// Runs an application with sign-in required. Each test gets its own instance, so the users that
// one test adds are unknown to the others.
class SignedInTest : public ::testing::Test {
 protected:
  WebApp app_{platform::Json{{"AUTH_REQUIRED", true}}};

  // Gives a browser that is already signed in as the user, by planting a session cookie signed by
  // the application itself. Neither the user nor the date is checked here, so a test can also pass
  // an id that does not exist or a time that has passed.
  Browser as(int64_t user_id, const std::string& expires_at = "2999-01-01T00:00:00") {
    Browser browser(app_.port());
    OrderedJson session = OrderedJson::object();
    session["user_id"] = user_id;
    session["expires_at"] = expires_at;
    session["csrf_token"] = "token-1";
    browser.set_cookie("tavrin_session", app_.signed_cookie(session));
    return browser;
  }
};

TEST_F(SignedInTest, GuardsAnswerByRole) {
  // The ids returned here go into the sessions below; the role is left out of the cookie and has
  // to be looked up from the user's record.
  const int64_t viewer = app_.add_user("vera", "viewer");
  const int64_t odd = app_.add_user("odd", "auditor");
  const int64_t admin = app_.add_user("ada", "Admin");
  struct Case {
    // No value means a browser without a session cookie.
    std::optional<int64_t> user;
    const char* path;
    int status;
  };
  // 401 means that nobody is signed in, 403 that the user is known but ranks too low. The unknown
  // role "auditor" is enough for the route that asks just for a signed-in user, and "Admin" passes
  // in spite of its capital letter.
  const Case cases[] = {
      {std::nullopt, "/api/probe/signed-in", 401},
      {std::nullopt, "/api/probe/admin", 401},
      {viewer, "/api/probe/signed-in", 200},
      {viewer, "/api/probe/operator", 403},
      {odd, "/api/probe/signed-in", 200},
      {odd, "/api/probe/operator", 403},
      {admin, "/api/probe/admin", 200},
      {admin, "/api/probe/operator", 200},
  };
  for (const auto& c : cases) {
    Browser browser = c.user ? as(*c.user) : Browser(app_.port());
    const auto answer = browser.get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path << " as " << c.user.value_or(0);
    if (c.status == 401) {
      EXPECT_EQ(answer.body, "{\"error\": \"Authentication required.\"}\n");
    }
  }
  const auto refused = as(viewer).get("/api/probe/operator");
  EXPECT_EQ(refused.body,
            "{\"error\": \"Insufficient privileges.\", \"required_role\": \"operator\"}\n");
  // The probe route answers with the name of the signed-in user, which shows that the id in the
  // cookie led to the right record.
  EXPECT_EQ(as(admin).get("/api/probe/signed-in").body, "ada");
}

TEST_F(SignedInTest, ExpiredTamperedAndDeactivatedSessionsAreEmptied) {
  const int64_t user = app_.add_user("ivo", "operator");
  // The last argument makes the account inactive. Its session is correctly signed and not expired,
  // so the refusal comes from the account's state.
  const int64_t inactive = app_.add_user("gone", "admin", false);

  Browser expired = as(user, "2000-01-01T00:00:00");
  EXPECT_EQ(expired.get("/api/probe/signed-in").status, 401);
  // Besides the refusal, the answer has to remove the cookie, so the browser does not keep sending
  // a dead session.
  EXPECT_FALSE(expired.has_cookie("tavrin_session"));

  Browser deactivated = as(inactive);
  EXPECT_EQ(deactivated.get("/api/probe/signed-in").status, 401);
  EXPECT_FALSE(deactivated.has_cookie("tavrin_session"));

  // A cookie signed with another key names an administrator in vain.
  Browser forged(app_.port());
  // The id belongs to an active user and the date is far off, so the signing key is all that is
  // wrong with this session.
  Session session;
  session.set("user_id", user);
  session.set("expires_at", "2999-01-01T00:00:00");
  forged.set_cookie("tavrin_session", session.encode("guessed-key"));
  EXPECT_EQ(forged.get("/api/probe/signed-in").status, 401);

  // No user has the id 999, so a correctly signed session that points to a missing record is
  // refused as well.
  Browser removed = as(999);
  EXPECT_EQ(removed.get("/api/probe/signed-in").status, 401);
}

TEST(Guards, LetEveryRequestThroughWhileSignInIsNotRequired) {
  // Built without AUTH_REQUIRED, unlike the fixture above, so even the admin route answers a
  // browser that has no session.
  WebApp app;
  Browser browser(app.port());
  const auto answer = browser.get("/api/probe/admin");
  EXPECT_EQ(answer.status, 200);
  // The answer's session still got a CSRF token.
  EXPECT_TRUE(browser.has_cookie("tavrin_session"));
  EXPECT_EQ(answer.header("set-cookie").find("HttpOnly") != std::string::npos, true);
  EXPECT_NE(answer.header("set-cookie").find("SameSite=Lax"), std::string::npos);
  // A session that names a user is not honoured while sign-in is off.
  const int64_t admin = app.add_user("ada", "admin");
  OrderedJson session = OrderedJson::object();
  session["user_id"] = admin;
  browser.set_cookie("tavrin_session", app.signed_cookie(session));
  // The request runs as "system" and not as "ada", although the cookie is correctly signed and
  // names an existing administrator.
  EXPECT_EQ(browser.get("/api/probe/signed-in").body, "system");
}

}  // namespace
}  // namespace tavrin::web
