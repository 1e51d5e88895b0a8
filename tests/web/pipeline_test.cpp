/*
 * Tests what surrounds the routes: the check of the Host header, the security headers on answers
 * and the limit on body size. Most tests start a WebApp with configuration overrides and query it
 * through a Browser that sends a chosen Host; normalize_host and apply_security_headers are also
 * called directly, without a server. The body limit test speaks HTTP over a raw socket, because it
 * has to announce a body that it never sends.
 */
#include <gtest/gtest.h>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "web/pipeline.h"
#include "web/security.h"
#include "web/web_fixture.h"

namespace tavrin::web {
namespace {

using testing::Browser;
using testing::WebApp;

TEST(HostAllowList, NormalisesHostValues) {
  // The port is dropped, and so are brackets, outer spaces and upper case. The bare "::1" has to
  // come back whole, so cutting at the last colon would be wrong for an IPv6 address without
  // brackets.
  const std::pair<const char*, const char*> cases[] = {
      {"Example.COM:8443", "example.com"},
      {" [::1]:5003 ", "::1"},
      {"[fe80::1]", "fe80::1"},
      {"::1", "::1"},
      {"127.0.0.1:80", "127.0.0.1"},
      {"", ""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(normalize_host(value), expected) << value;
  // A missing header gives the same empty result as an empty one.
  EXPECT_EQ(normalize_host(std::nullopt), "");
}

TEST(HostAllowList, LoopbackServerAcceptsOnlyLoopbackNamesUntilAListIsConfigured) {
  WebApp app;
  for (const char* host : {"localhost:5003", "127.0.0.1", "[::1]:8080", "LOCALHOST"}) {
    EXPECT_EQ(Browser(app.port(), host).get("/api/health").status, 200) << host;
  }
  // The refusal repeats the Host as it was sent, port included, and not the normalised name used
  // for the comparison.
  const auto refused = Browser(app.port(), "rebound.example:5003").get("/api/health");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "{\"error\": \"Host header not allowed.\", \"host\": "
            "\"rebound.example:5003\"}\n");
  // The JSON form of the refusal is for paths below "/api/". "/api" without the slash gets plain
  // text, like a page.
  for (const char* path : {"/shell", "/api"}) {
    const auto bare = Browser(app.port(), "rebound.example").get(path);
    EXPECT_EQ(bare.status, 400) << path;
    EXPECT_EQ(bare.body, "Host header not allowed.") << path;
  }
}

TEST(HostAllowList, ConfiguredEntriesIgnoreCaseAndPorts) {
  // Entries are normalised like the header: "Tavrin.Example:8443" becomes "tavrin.example", so
  // "TAVRIN.example:1" matches in spite of its other port and case.
  WebApp app(
      platform::Json{{"ALLOWED_HOSTS", platform::Json::array({"Tavrin.Example:8443", "[::1]"})}});
  EXPECT_EQ(Browser(app.port(), "TAVRIN.example:1").get("/api/health").status, 200);
  EXPECT_EQ(Browser(app.port(), "[::1]:9").get("/api/health").status, 200);
  // A configured list replaces the loopback names instead of adding to them.
  EXPECT_EQ(Browser(app.port(), "localhost").get("/api/health").status, 400);
  // A server on all interfaces with no list serves any Host, as configured.
  WebApp open(platform::Json{{"APP_HOST", "0.0.0.0"}});
  EXPECT_EQ(Browser(open.port(), "anything.example").get("/api/health").status, 200);
}

TEST(ResponseHeaders, SecurityHeadersOnEveryAnswerAndNoStoreOnHtml) {
  WebApp app;
  Browser browser(app.port());
  const auto json = browser.get("/api/health");
  const auto html = browser.get("/shell");
  // An unknown route is included because its answer is not written by a route handler, yet must
  // carry the same headers.
  const auto missing = browser.get("/api/no-such-route");
  for (const auto* answer : {&json, &html, &missing}) {
    EXPECT_EQ(answer->header("x-frame-options"), "DENY");
    EXPECT_EQ(answer->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer->header("referrer-policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(answer->header("permissions-policy"), app.config().text("PERMISSIONS_POLICY"));
    EXPECT_EQ(answer->header("content-security-policy"),
              app.config().text("CONTENT_SECURITY_POLICY"));
    // An empty string stands for an absent header: the default settings do not ask for strict
    // transport security.
    EXPECT_EQ(answer->header("strict-transport-security"), "");
  }
  EXPECT_EQ(json.header("cache-control"), "");
  EXPECT_EQ(html.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
  // A route's own value wins.
  EXPECT_EQ(browser.get("/api/probe/framed").header("x-frame-options"), "SAMEORIGIN");
}

TEST(ResponseHeaders, StrictTransportSecurityOnlyForSecureCookiesAndAPositiveAge) {
  struct Case {
    platform::Json overrides;
    std::string expected;
  };
  // Either setting alone gives no header; both are required. Subdomains are included unless
  // switched off, as the last case does, leaving "max-age=60".
  const Case cases[] = {
      {{{"HSTS_SECONDS", 3600}}, ""},
      {{{"SESSION_COOKIE_SECURE", true}}, ""},
      {{{"SESSION_COOKIE_SECURE", true}, {"HSTS_SECONDS", 3600}},
       "max-age=3600; includeSubDomains"},
      {{{"SESSION_COOKIE_SECURE", true}, {"HSTS_SECONDS", 60}, {"HSTS_INCLUDE_SUBDOMAINS", false}},
       "max-age=60"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case keeps the overrides of one from leaking into the next.
    platform::Config config = tavrin::testing::test_settings("/tmp/unused");
    config.apply_overrides(c.overrides);
    http::Response response;
    apply_security_headers(response, config);
    EXPECT_EQ(std::string(response.header("Strict-Transport-Security").value_or("")), c.expected)
        << c.overrides.dump();
  }
  platform::Config off = tavrin::testing::test_settings("/tmp/unused");
  off.set("SECURITY_HEADERS_ENABLED", false);
  http::Response response;
  apply_security_headers(response, off);
  // With the switch off the function adds nothing at all to the empty response.
  EXPECT_TRUE(response.headers.empty());
}

TEST(BodyLimit, OversizedBodyIsRefusedFromItsLengthWithoutBeingRead) {
  WebApp app;
  Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", app.port()));
  // A server that waited for the body would leave the read below hanging; after ten seconds Poco
  // throws a timeout and the test fails.
  socket.setReceiveTimeout(Poco::Timespan(10, 0));
  // Announces 65 * 1024 * 1024 = 68157440 bytes, and the text ends with the blank line that closes
  // the headers. No byte of the body follows, so the refusal can rest on the length alone.
  const std::string head =
      "POST /api/probe HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(65LL * 1024 * 1024) + "\r\n\r\n";
  socket.sendBytes(head.data(), static_cast<int>(head.size()));
  std::string answer;
  char buffer[4096];
  // Reads until receiveBytes returns 0, which means the server has closed the connection. The test
  // therefore also relies on the server closing after the refusal.
  for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_NE(answer.find("{\"error\": \"Request body exceeded the configured size limit.\"}"),
            std::string::npos);
  // An early refusal has to carry the security headers too.
  EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::web
