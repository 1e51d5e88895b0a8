#include "gateway/client/interface_engine_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "gateway/fake_engine.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tavrin::gateway {
namespace {

using testing::FakeAnswer;
using testing::FakeEngine;

InterfaceEngineClientError call_failure(const InterfaceEngineClient& client,
                                        const std::string& method = "GET",
                                        const std::string& path = "/api/v1/channels") {
  try {
    client.request(method, path);
  } catch (const InterfaceEngineClientError& error) {
    return error;
  }
  ADD_FAILURE() << "the call did not fail";
  return InterfaceEngineClientError("", 0, false);
}

TEST(InterfaceEngineClient, WithoutUrlFailsWithoutAnyCall) {
  const auto error = call_failure(InterfaceEngineClient("", "token", 10));
  EXPECT_STREQ(error.what(), "Interface engine URL is not configured.");
  EXPECT_EQ(error.status_code(), 502);
  EXPECT_FALSE(error.answered());
}

TEST(InterfaceEngineClient, SendsOneShapedRequest) {
  FakeEngine engine;
  engine.on("POST", "/base/api/v1/channels", {200, R"({"id": "7"})"});
  engine.on("GET", "/base/health", {200, ""});
  const InterfaceEngineClient client(engine.url() + "/base///", "secret-token", 10);

  const EngineAnswer created = client.request("post", "api/v1/channels", OrderedJson::object(),
                                              {{"status", ""}, {"limit", "5"}, {"q", "a b&c"}});
  ASSERT_TRUE(created.body);
  EXPECT_EQ((*created.body)["id"], "7");
  EXPECT_EQ(created.status, 200);

  const EngineAnswer health = client.health();
  EXPECT_FALSE(health.body);

  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].uri, "/base/api/v1/channels?limit=5&q=a%20b%26c");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer secret-token");
  // Without a payload no body and no Content-Type; without a token no Authorization.
  EXPECT_EQ(requests[1].uri, "/base/health");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].headers.count("content-type"), 0u);

  FakeEngine plain;
  plain.on("GET", "/x", {200, "[1]"});
  InterfaceEngineClient(plain.url(), "", 10).request("GET", "/x");
  EXPECT_EQ(plain.requests().at(0).headers.count("authorization"), 0u);
}

TEST(InterfaceEngineClient, ErrorStatusCarriesTheEngineText) {
  struct Case {
    int status;
    std::string body;
    std::string reason;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {409, R"({"error": {"message": "Channel name taken"}})", "", "Channel name taken"},
      {409, R"({"error": {"code": 1}})", "Clash", "Clash"},
      {400, R"({"error": "Bad field"})", "", "Bad field"},
      {422, R"({"error": "", "message": "Unprocessable thing"})", "", "Unprocessable thing"},
      {500, "engine exploded", "", "engine exploded"},
      {500, "[1, 2]", "", "[1, 2]"},
      {503, "", "Busy Now", "Busy Now"},
      {404, "{}", "Nope", "Nope"},
  };
  FakeEngine engine;
  const InterfaceEngineClient client(engine.url(), "", 10);
  for (const auto& c : cases) {
    engine.on("GET", "/api/v1/channels", {c.status, c.body, c.reason});
    const auto error = call_failure(client);
    EXPECT_EQ(error.what(), c.expected) << c.body;
    EXPECT_EQ(error.status_code(), c.status);
    EXPECT_TRUE(error.answered());
    EXPECT_EQ(error.refused_by_engine(), c.status < 500);
  }
  EXPECT_EQ(engine_error_message("", ""), "Interface engine request failed.");
}

TEST(InterfaceEngineClient, UnreachableAndStalledEnginesGive502WithoutUserInfo) {
  const int closed = tavrin::testing::refused_port();
  const auto refused = call_failure(
      InterfaceEngineClient("http://ops:hunter2@127.0.0.1:" + std::to_string(closed), "", 10));
  EXPECT_EQ(refused.status_code(), 502);
  EXPECT_FALSE(refused.answered());
  const std::string text = refused.what();
  EXPECT_TRUE(text.starts_with(
      "Unable to reach interface engine at http://127.0.0.1:" + std::to_string(closed) + ": "))
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);

  FakeEngine engine;
  engine.on("GET", "/api/v1/channels", {200, "{}", "", true});
  const auto stalled = call_failure(InterfaceEngineClient(engine.url(), "", 1));
  EXPECT_EQ(stalled.status_code(), 502);
  EXPECT_TRUE(std::string(stalled.what()).starts_with("Unable to reach interface engine at "));
  EXPECT_EQ(engine.request_count(), 1u);  // one attempt, no retry
}

// An engine that answers at once and then sends its body a byte at a time costs one time-out
// in all: 17 bytes, one every 0.6 s, would take ten seconds read by read.
TEST(InterfaceEngineClient, TheTimeOutBoundsTheWholeCallNotEachRead) {
  const std::string body = R"({"channels": [1]})";
  ASSERT_EQ(body.size(), 17u);
  FakeEngine engine;
  FakeAnswer slow(200, body);
  slow.trickle = std::chrono::milliseconds(600);
  engine.on("GET", "/api/v1/channels", slow);
  FakeAnswer quick(200, body);
  quick.trickle = std::chrono::milliseconds(5);
  engine.on("GET", "/api/v1/quick", quick);

  // A body that trickles in within the time-out is read whole.
  const EngineAnswer answer =
      InterfaceEngineClient(engine.url(), "", 30).request("GET", "/api/v1/quick");
  EXPECT_EQ(answer.body, OrderedJson::parse(body));

  const auto start = std::chrono::steady_clock::now();
  const auto error = call_failure(InterfaceEngineClient(engine.url(), "", 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(error.status_code(), 502);
  EXPECT_FALSE(error.answered());
  EXPECT_EQ(std::string(error.what()), "Unable to reach interface engine at " + engine.url() +
                                           ": it gave no whole answer within 1 second");
}

TEST(InterfaceEngineClient, TokenNeverTravelsOverPlainHttpToAnotherHost) {
  // Nothing listens there: the refusal comes before any connection is tried.
  const auto error = call_failure(
      InterfaceEngineClient("http://ops:pw@engine.example.invalid:8093", "s3cr3t-tkn", 10));
  EXPECT_EQ(error.status_code(), 502);
  const std::string text = error.what();
  EXPECT_NE(text.find("http://engine.example.invalid:8093"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw@"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t-tkn"), std::string::npos);

  FakeEngine engine;
  engine.on("GET", "/api/v1/channels", {200, "[]"});
  const std::string loopback_name = "http://localhost:" + std::to_string(engine.port());
  InterfaceEngineClient(loopback_name, "tok", 10).request("GET", "/api/v1/channels");
  EXPECT_EQ(engine.requests().at(0).headers.at("authorization"), "Bearer tok");
}

TEST(InterfaceEngineClient, UrlAndSegmentHelpers) {
  EXPECT_EQ(url_without_user_info("http://u:p@host:1/x?y=@"), "http://host:1/x?y=@");
  EXPECT_EQ(url_without_user_info("https://host/a@b"), "https://host/a@b");
  EXPECT_EQ(url_without_user_info("http://127.0.0.1:8093"), "http://127.0.0.1:8093");
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.8.7", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"example.org", "10.0.0.1", "128.0.0.1", "localhost.example.org", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
  EXPECT_EQ(encode_path_segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_FALSE(is_safe_path_segment("."));
  EXPECT_FALSE(is_safe_path_segment(".."));
  EXPECT_FALSE(is_safe_path_segment(""));
  EXPECT_TRUE(is_safe_path_segment("..."));
}

}  // namespace
}  // namespace tavrin::gateway
