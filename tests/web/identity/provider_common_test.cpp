/*
 * Checks two decisions behind a provider sign-in: keep_next_path reduces a return target to a path
 * on the same origin, and provider_root_url settles the base URL from the configuration or the
 * request's Host header. Both are called directly with hand-built requests, so no server runs. The
 * second test changes one Config step by step, so its expectations depend on the order of the set
 * calls.
 */
#include "web/identity/provider_common.h"

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::web {
namespace {

TEST(NextPath, OnlySameOriginPathsAreKept) {
  // A refused target becomes "/" instead of an error. A leading slash is not enough to pass:
  // browsers read "//evil.test/x" and "/\evil.test" as another host.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/messages?id=4#x", "/messages?id=4#x"},
      {"https://evil.test/", "/"},
      {"//evil.test/x", "/"},
      {"/\\evil.test", "/"},
      {"javascript:alert(1)", "/"},
      {"relative/path", "/"},
      {"", "/"},
  };
  for (const auto& [next, kept] : cases) EXPECT_EQ(keep_next_path(next), kept) << next;
}

TEST(ProviderRootUrl, ConfiguredBaseElseAnAllowedHost) {
  tavrin::testing::TempDir dir;
  platform::Config config = tavrin::testing::test_settings(dir.str());
  http::Request request;
  request.headers = {{"Host", "127.0.0.1:5003"}};
  EXPECT_EQ(provider_root_url(config, request), "http://127.0.0.1:5003/");
  // A name the loopback-only server does not answer to, a missing Host, a Host that would
  // reshape the URL.
  for (const char* host : {"evil.test", "", "127.0.0.1@evil.test", "localhost/x"}) {
    request.headers = {{"Host", host}};
    EXPECT_THROW(provider_root_url(config, request), UntrustedHostError) << host;
  }
  config.set("ALLOWED_HOSTS", platform::OrderedJson::array({"hl7.example.org"}));
  request.headers = {{"Host", "hl7.example.org"}};
  EXPECT_EQ(provider_root_url(config, request), "http://hl7.example.org/");
  request.headers = {{"Host", "127.0.0.1:5003"}};
  EXPECT_THROW(provider_root_url(config, request), UntrustedHostError);
  // The configured base URL wins over whatever the request says.
  config.set("PUBLIC_BASE_URL", "https://hl7.example.org/tavrin");
  request.headers = {{"Host", "evil.test"}};
  // The base URL is set without a trailing slash and comes back with one.
  EXPECT_EQ(provider_root_url(config, request), "https://hl7.example.org/tavrin/");
}

}  // namespace
}  // namespace tavrin::web
