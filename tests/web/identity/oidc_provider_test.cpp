/*
 * Plays whole OpenID Connect sign-ins against a small provider on loopback, and checks separately
 * how claims become an identity, how the redirect address is joined and which discovery URLs are
 * accepted. A sign-in has a fixed order: start() gets the redirect and takes state and nonce from
 * it, the test signs claims holding that nonce and passes the token to the provider with issue(),
 * and finish() delivers the callback, which makes the client fetch and verify the token. The
 * session kept in Started links the two halves.
 */
#include "web/identity/oidc_provider.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/crypto.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/repositories/audit_repository.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace tavrin::web {
namespace {

using platform::Config;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

constexpr const char* kClientId = "tavrin-client";
// The space, slash and colon change under URL encoding, so a client that put the raw secret in its
// Basic header would fail the token endpoint's comparison.
constexpr const char* kClientSecret = "client secret/with:odd chars";

Key rsa_key() { return Key(EVP_RSA_gen(2048), EVP_PKEY_free); }

// Gives one RSA number in the form a JSON Web Key uses: big-endian bytes without leading zeros, in
// base64url. The exponent 65537, for example, is the bytes 01 00 01 and comes out as AQAB. value
// starts as null so that OpenSSL allocates the number, which this function must then free.
std::string big_number(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  std::string bytes(static_cast<size_t>(BN_num_bytes(value)), '\0');
  BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(value);
  return platform::base64url_encode(bytes);
}

// Signs with SHA-256 and OpenSSL's default RSA padding, PKCS#1 v1.5, which together are RS256. The
// first EVP_DigestSign has a null buffer and only reports the size needed, 256 bytes for a
// 2048-bit key; the second writes the signature, and the resize trims the string to the length
// really written.
std::string rs256(EVP_PKEY* key, const std::string& input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  signature.resize(length);
  return signature;
}

// A small OpenID provider on 127.0.0.1: discovery, key set, token and user-info endpoints. The
// token endpoint answers, for the client's credentials, the ID token set by `issue`.
class TestProvider {
 public:
  // The handlers build their addresses through issuer(), which reads the port from server_. That
  // pointer is still null while the routes are set up, so the addresses are put together for each
  // request and not here.
  TestProvider() : key_(rsa_key()) {
    auto group = std::make_shared<http::RouteGroup>("provider", "");
    group->get("/.well-known/openid-configuration", [this](http::Request&) {
      return http::Response::json(OrderedJson{{"issuer", issuer()},
                                              {"authorization_endpoint", issuer() + "/authorize"},
                                              {"token_endpoint", issuer() + "/token"},
                                              {"userinfo_endpoint", issuer() + "/userinfo"},
                                              {"jwks_uri", key_set_address()}});
    });
    group->get("/jwks", [this](http::Request&) {
      return http::Response::json(
          OrderedJson{{"keys",
                       {{{"kty", "RSA"},
                         {"kid", "k1"},
                         {"use", "sig"},
                         {"alg", "RS256"},
                         {"n", big_number(key_.get(), OSSL_PKEY_PARAM_RSA_N)},
                         {"e", big_number(key_.get(), OSSL_PKEY_PARAM_RSA_E)}}}}});
    });
    group->post("/token", [this](http::Request& request) {
      // Held for the whole handler, because requests are served on another thread than the one
      // that calls issue() and token_form().
      std::lock_guard lock(mutex_);
      // Stored before the credentials are compared, so token_form() also shows what a refused
      // client sent.
      token_form_ = http::parse_query(request.body);
      // Both parts are URL-encoded before they are joined, as OAuth 2.0 asks for Basic client
      // authentication. The colon inside the secret becomes %3A and cannot be mistaken for the
      // separator.
      const std::string expected =
          "Basic " + platform::base64_encode(http::url_encode(kClientId) + ":" +
                                             http::url_encode(kClientSecret));
      if (request.header_or("Authorization") != expected) {
        return http::Response::json(OrderedJson{{"error", "invalid_client"}}, 401);
      }
      // Answers with the token last issued, whatever code was sent. The token stays in place after
      // use, which lets a test offer the same one to two sign-ins.
      return http::Response::json(OrderedJson{
          {"access_token", "access-1"}, {"token_type", "Bearer"}, {"id_token", id_token_}});
    });
    router_.mount(group);
    server_ = std::make_unique<http::HttpServer>(router_, http::ServerOptions{});
    server_->start();
  }
  // The server has to stop before the members go: the mutex and the strings its handlers use are
  // declared after server_ and so are destroyed before it.
  ~TestProvider() { server_->stop(); }

  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::string discovery_url() const { return issuer() + "/.well-known/openid-configuration"; }
  EVP_PKEY* key() const { return key_.get(); }
  // The key-set address the discovery document names: its own unless `name_key_set` said other.
  std::string key_set_address() {
    // The mutex is not recursive, so nothing called while it is held may lock it again; issuer()
    // takes no lock.
    std::lock_guard lock(mutex_);
    return key_set_.empty() ? issuer() + "/jwks" : key_set_;
  }
  void name_key_set(std::string address) {
    std::lock_guard lock(mutex_);
    key_set_ = std::move(address);
  }

  // Builds a compact JWT: header and claims in base64url joined by a dot, then a dot and the
  // signature over that text. With alg "none" the signature part is empty and the key is not
  // touched, so it may be null. The kid is k1 whatever key signs, so a token from a foreign key
  // still points at the published key and fails on its signature, not on an unknown key ID.
  static std::string sign(const OrderedJson& claims, EVP_PKEY* key, std::string alg = "RS256") {
    const std::string input = platform::base64url_encode(platform::to_json_text(
                                  OrderedJson{{"alg", alg}, {"typ", "JWT"}, {"kid", "k1"}})) +
                              "." + platform::base64url_encode(platform::to_json_text(claims));
    return input + "." + (alg == "none" ? "" : platform::base64url_encode(rs256(key, input)));
  }
  void issue(std::string id_token) {
    std::lock_guard lock(mutex_);
    id_token_ = std::move(id_token);
  }
  // The first field of that name wins, and a missing field looks the same as an empty one.
  std::string token_form(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : token_form_) {
      if (key == name) return value;
    }
    return "";
  }

 private:
  Key key_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
  std::mutex mutex_;
  std::string id_token_;                                         // guarded by mutex_
  std::string key_set_;                                          // guarded by mutex_
  std::vector<std::pair<std::string, std::string>> token_form_;  // guarded by mutex_
};

// Whole seconds since the Unix epoch, the unit JWT uses for exp and iat.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives each test its own provider, settings and client. provider_ is declared first, so it is
// already serving when SetUp asks for its address and is still there when client_ is destroyed.
class OidcSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = tavrin::testing::test_settings(dir_.str());
    config_.set("OIDC_ENABLED", true);
    config_.set("OIDC_DISCOVERY_URL", provider_.discovery_url());
    config_.set("OIDC_CLIENT_ID", kClientId);
    config_.set("OIDC_CLIENT_SECRET", kClientSecret);
    config_.set("OIDC_GROUP_ROLE_MAP", OrderedJson{{"operators", "operator"}});
    OidcClient::Registration registration;
    registration.discovery_url = provider_.discovery_url();
    registration.client_id = kClientId;
    registration.client_secret = kClientSecret;
    client_ = std::make_unique<OidcClient>(registration);
  }

  // One sign-in as a browser would carry it: the session both halves share, and the values read
  // from the redirect. A test may change state to imitate a callback that does not belong to the
  // session.
  struct Started {
    Session session;
    std::string state;
    std::string nonce;
    std::string location;
  };
  Started start(std::string_view next = "/messages?id=3") {
    Started started;
    const http::Response redirect =
        oidc_login_start(client_.get(), config_, "http://app.test/", started.session, next);
    started.location = std::string(redirect.header("Location").value_or(""));
    // Without a '?' the search gives npos, and npos + 1 wraps to 0, so the whole text is parsed
    // and nothing is thrown.
    const auto query = http::parse_query(started.location.substr(started.location.find('?') + 1));
    for (const auto& [key, value] : query) {
      if (key == "state") started.state = value;
      if (key == "nonce") started.nonce = value;
    }
    return started;
  }
  // Takes the sign-in by reference because finishing changes its session: a second call with the
  // same one is refused for its state.
  SignInOutcome finish(Started& started) {
    http::Request callback;
    callback.query = {{"code", "code-1"}, {"state", started.state}};
    return oidc_login_finish(client_.get(), config_, callback, started.session);
  }
  // Claims that pass the checks as they stand, so a test can spoil just one. Some values need work
  // in the mapping: "Ann Lee!" must be cleaned to "AnnLee", and "HL7-Operators" matches the map's
  // "operators" only without its prefix and with case ignored.
  OrderedJson claims(const std::string& nonce) const {
    return {{"iss", provider_.issuer()},
            {"aud", kClientId},
            {"exp", now() + 3600},
            {"iat", now()},
            {"nonce", nonce},
            {"sub", "user-17"},
            {"preferred_username", "Ann Lee!"},
            {"name", "Ann Lee"},
            {"email", "ann@example.test"},
            {"groups", {"HL7-Operators", "Staff"}}};
  }

  TestProvider provider_;
  tavrin::testing::TempDir dir_;
  Config config_;
  std::unique_ptr<OidcClient> client_;
};

TEST_F(OidcSignIn, AGoodTokenGivesTheIdentity) {
  Started started = start();
  EXPECT_TRUE(started.location.starts_with(provider_.issuer() + "/authorize?response_type=code"));
  EXPECT_NE(
      started.location.find("redirect_uri=http%3A%2F%2Fapp.test%2Fapi%2Fauth%2Foidc%2Fcallback"),
      std::string::npos);
  EXPECT_EQ(started.session.text("oidc_next"), "/messages?id=3");
  // With an empty nonce the later comparison would prove nothing, so the test stops here.
  ASSERT_FALSE(started.nonce.empty());
  provider_.issue(TestProvider::sign(claims(started.nonce), provider_.key()));

  const SignInOutcome outcome = finish(started);
  ASSERT_TRUE(outcome.success) << outcome.error;
  EXPECT_EQ(provider_.token_form("code"), "code-1");
  // The same address as in the redirect above; OAuth has the token request repeat it.
  EXPECT_EQ(provider_.token_form("redirect_uri"), "http://app.test/api/auth/oidc/callback");
  const OrderedJson json = outcome.to_json();
  EXPECT_EQ(json["provider"], "oidc");
  EXPECT_EQ(json["username"], "AnnLee");
  EXPECT_EQ(json["display_name"], "Ann Lee");
  EXPECT_EQ(json["email"], "ann@example.test");
  EXPECT_EQ(json["role"], "operator");
  EXPECT_EQ(json["external_id"], "user-17");
  EXPECT_EQ(json["claims"]["sub"], "user-17");
}

TEST_F(OidcSignIn, TokensThatDoNotVerifyAreRefused) {
  const Key other = rsa_key();
  const struct {
    const char* name;
    // Gets the claims by reference so that it can spoil one before signing. They are built anew in
    // each round, so no change carries over to the next case.
    std::function<std::string(OrderedJson&)> token;
    const char* error;
  } cases[] = {
      {"signed by another key", [&](OrderedJson& c) { return TestProvider::sign(c, other.get()); },
       "OIDC ID token signature does not verify."},
      {"unsigned", [&](OrderedJson& c) { return TestProvider::sign(c, nullptr, "none"); },
       "OIDC ID token is not signed with an accepted algorithm."},
      {"wrong audience",
       [&](OrderedJson& c) {
         c["aud"] = "another-client";
         return TestProvider::sign(c, provider_.key());
       },
       "OIDC ID token was issued for another client."},
      {"wrong issuer",
       [&](OrderedJson& c) {
         c["iss"] = "http://elsewhere.test";
         return TestProvider::sign(c, provider_.key());
       },
       "OIDC ID token was issued by another provider."},
      {"expired",
       [&](OrderedJson& c) {
         // A full hour in the past, well beyond a small tolerance for clocks that differ.
         c["exp"] = now() - 3600;
         return TestProvider::sign(c, provider_.key());
       },
       "OIDC ID token has expired."},
      {"nonce of another sign-in",
       [&](OrderedJson& c) {
         c["nonce"] = "replayed";
         return TestProvider::sign(c, provider_.key());
       },
       "OIDC ID token nonce does not match this session's sign-in."},
  };
  for (const auto& c : cases) {
    // A new session for each case, with its own state and nonce, so the error comes from the token
    // and not from an earlier round.
    Started started = start();
    OrderedJson token_claims = claims(started.nonce);
    provider_.issue(c.token(token_claims));
    const SignInOutcome outcome = finish(started);
    EXPECT_FALSE(outcome.success) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.to_json().size(), 2u) << c.name;  // {"success", "error"}
  }
}

// Keys that come over plain http from another host could be anyone's: the document naming them
// is refused before a sign-in starts.
TEST_F(OidcSignIn, AKeySetOverPlainHttpElsewhereIsRefused) {
  // Only the key-set address changes. The other endpoints stay on plain-http loopback, which the
  // client accepts, so the refusal must be about this one.
  provider_.name_key_set("http://keys.example/jwks");
  Session session;
  std::string refusal;
  try {
    oidc_login_start(client_.get(), config_, "http://app.test/", session);
  } catch (const std::exception& error) {
    // The text stays empty if nothing is thrown, so the comparison below fails in that case too.
    refusal = error.what();
  }
  EXPECT_EQ(refusal,
            "OIDC discovery document names an address that is not https: "
            "http://keys.example/jwks");
}

TEST_F(OidcSignIn, ACallbackOrTokenIsUsedOnlyOnce) {
  Started first = start();
  const std::string first_token = TestProvider::sign(claims(first.nonce), provider_.key());
  provider_.issue(first_token);
  ASSERT_TRUE(finish(first).success);
  // The same callback again: the session's state is used up.
  EXPECT_EQ(finish(first).error, "OIDC state does not match a sign-in started in this session.");
  // The earlier token handed to a new sign-in: its nonce is not the new one.
  Started second = start();
  EXPECT_NE(second.nonce, first.nonce);
  // Nothing new was issued, so the provider hands out first_token again. The state of this sign-in
  // is right, and only the nonce gives the token away.
  EXPECT_EQ(finish(second).error, "OIDC ID token nonce does not match this session's sign-in.");
  // A callback whose state belongs to another session.
  Started third = start();
  third.state = "forged";
  EXPECT_FALSE(finish(third).success);
}

TEST_F(OidcSignIn, WithoutAClientOrUserName) {
  Session session;
  // Without a client the start throws, while the finish reports the problem in its outcome; a
  // caller has to handle both.
  EXPECT_THROW(oidc_login_start(nullptr, config_, "http://app.test/", session), SignInError);
  http::Request request;
  EXPECT_EQ(oidc_login_finish(nullptr, config_, request, session).error, kOidcNotConfigured);

  // A return address on another site is replaced by "/" before it is kept in the session.
  Started started = start("https://evil.test/");
  EXPECT_EQ(started.session.text("oidc_next"), "/");
  OrderedJson nameless = claims(started.nonce);
  // A user name is taken from these claims, and cleaning leaves nothing of "!!", so the token
  // verifies but maps to no user.
  for (const char* key : {"preferred_username", "email", "sub"}) nameless[key] = "!!";
  provider_.issue(TestProvider::sign(nameless, provider_.key()));
  const OrderedJson record = finish(started).to_json();
  EXPECT_EQ(record["error"], kOidcUnmappedClaims);
  // This failure carries the claims along, unlike a refused token, whose record has just two keys.
  EXPECT_EQ(record["claims"]["name"], "Ann Lee");
}

TEST(OidcClaims, MappingToAnIdentity) {
  tavrin::testing::TempDir dir;
  Config config = tavrin::testing::test_settings(dir.str());
  config.set("OIDC_GROUP_ROLE_MAP", OrderedJson{{"admins", "admin"}});
  const struct {
    OrderedJson claims;
    const char* username;
    const char* external_id;
    const char* role;
    const char* default_role;
  } cases[] = {
      {{{"preferred_username", "Jo Doe"}, {"email", "jo@x.test"}, {"sub", "s1"}},
       "JoDoe",
       "s1",
       "viewer",
       "viewer"},
      {{{"email", "Jo.Doe+x@Example.org"}, {"sub", "s1"}},
       "Jo.Doex@Example.org",
       "s1",
       "viewer",
       "viewer"},
      {{{"sub", "abc-123"}}, "abc-123", "abc-123", "viewer", "viewer"},
      {{{"sub", "s"}, {"role", " OPERATOR "}}, "s", "s", "operator", "viewer"},
      // A role claim that is no role name gives the default, not the group map.
      {{{"sub", "s"}, {"role", "boss"}, {"groups", {"HL7-Admins"}}}, "s", "s", "viewer", "viewer"},
      {{{"sub", "s"}, {"groups", "HL7-ADMINS"}}, "s", "s", "admin", "viewer"},
      // With an empty default, an unknown role falls through to the group map.
      {{{"sub", "s"}, {"role", "boss"}, {"groups", {"HL7-Admins"}}}, "s", "s", "admin", ""},
      {{{"name", "No Name"}}, "", "", "viewer", "viewer"},
  };
  for (const auto& c : cases) {
    // The settings are shared by all cases, so the default role is set in each round and never
    // left over from the one before.
    config.set("OIDC_DEFAULT_ROLE", c.default_role);
    const ExternalIdentity id = oidc_identity_from_claims(config, c.claims);
    EXPECT_EQ(id.username, c.username) << c.claims;
    // An empty expected name also marks the case that must fail; its external ID is then not
    // compared, but its role still is.
    EXPECT_EQ(id.success, !std::string(c.username).empty()) << c.claims;
    if (id.success) {
      EXPECT_EQ(id.external_id.value_or(""), c.external_id) << c.claims;
    }
    EXPECT_EQ(id.role, c.role) << c.claims;
  }
  // A number in the group list becomes text, 7 giving "7". With only sub to go by, the display
  // name falls back to the user name and the email stays empty.
  const ExternalIdentity named =
      oidc_identity_from_claims(config, {{"sub", "s"}, {"groups", {"a", 7}}});
  EXPECT_EQ(named.display_name, "s");
  EXPECT_EQ(named.email, "");
  EXPECT_EQ(named.groups, (std::vector<std::string>{"a", "7"}));
}

// Exactly one slash must stand between root and path: the first root brings its own, while in the
// second case neither side has one and it is added.
TEST(OidcRedirectUri, JoinsRootAndPath) {
  tavrin::testing::TempDir dir;
  Config config = tavrin::testing::test_settings(dir.str());
  EXPECT_EQ(build_oidc_redirect_uri(config, "http://h:5003/"),
            "http://h:5003/api/auth/oidc/callback");
  config.set("OIDC_REDIRECT_PATH", "cb");
  EXPECT_EQ(build_oidc_redirect_uri(config, "https://h"), "https://h/cb");
}

// Discovery runs over https, or plain http to this machine only; the refusal names the setting.
TEST(OidcRegistration, DiscoveryOverPlainHttpOnlyOnLoopback) {
  // Returns the constructor's message, or an empty string if the URL is accepted. Another type of
  // exception is not caught and fails the test. Construction makes no connection, so none of these
  // hosts has to exist.
  const auto refusal = [](const std::string& url) {
    OidcClient::Registration registration;
    registration.discovery_url = url;
    registration.client_id = "c";
    try {
      OidcClient client(registration);
    } catch (const std::invalid_argument& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  for (const char* url :
       {"https://idp.example/.well-known/openid-configuration", "http://127.0.0.1:9/x",
        "http://127.200.0.9/x", "http://localhost:9/x", "http://LocalHost/x", "http://[::1]:9/x"}) {
    EXPECT_EQ(refusal(url), "") << url;
  }
  for (const char* url :
       {"http://idp.example/.well-known/openid-configuration", "http://127.0.0.1.idp.example/x",
        "http://10.0.0.1/x", "http://localhost.idp.example/x"}) {
    EXPECT_EQ(refusal(url),
              "TAVRIN_OIDC_DISCOVERY_URL must be an https URL; plain http is accepted only for a "
              "loopback host (localhost, 127.0.0.0/8, ::1): " +
                  std::string(url))
        << url;
  }
}

// Registration at start ends in one of three ways, one per block: skipped for incomplete settings,
// failed with an audit row, or done. The app comes up in each of them.
TEST(OidcRegistration, AtStart) {
  const auto audit_rows = [](const tavrin::testing::TestApp& app) {
    platform::AuditFilters filters;
    filters.action = "AUTH_OIDC_INIT_FAILED";
    return platform::AuditRepository(app.config()).export_rows(filters);
  };
  {
    tavrin::testing::TestApp app(
        platform::Json{{"OIDC_ENABLED", true}, {"OIDC_DISCOVERY_URL", "http://idp.test/"}});
    // No client ID is given. The service entry exists but holds null, so its users must test the
    // pointer and not just the name. Incomplete settings are not a failure, hence no audit row.
    EXPECT_TRUE(app.app().services().contains("oidc_client"));
    EXPECT_EQ(app.app().services().get<OidcClient>("oidc_client"), nullptr);
    EXPECT_FALSE(app.app().services().contains("oauth"));
    EXPECT_TRUE(audit_rows(app).empty());
  }
  {
    tavrin::testing::TestApp app(platform::Json{{"OIDC_ENABLED", true},
                                                {"OIDC_DISCOVERY_URL", "idp.test/no-scheme"},
                                                {"OIDC_CLIENT_ID", "c"}});
    // The settings are complete here, but the URL has no scheme, so the client cannot be built.
    // The start goes on without it, and one audit row names the URL.
    EXPECT_EQ(app.app().services().get<OidcClient>("oidc_client"), nullptr);
    EXPECT_FALSE(app.app().services().contains("oauth"));
    const auto rows = audit_rows(app);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0]["details"].get<std::string>().find("idp.test/no-scheme"), std::string::npos);
  }
  {
    // The provider is asked for its document only when a sign-in starts, not at start.
    tavrin::testing::TestApp app(
        platform::Json{{"OIDC_ENABLED", true},
                       {"OIDC_DISCOVERY_URL", "http://127.0.0.1:9/.well-known/x"},
                       {"OIDC_CLIENT_ID", "c"}});
    const auto client = app.app().services().get<OidcClient>("oidc_client");
    ASSERT_NE(client, nullptr);
    // The registry and the service entry must share one client object, not hold two built from the
    // same settings.
    EXPECT_EQ(app.app().services().get<OAuthRegistry>("oauth")->get("oidc"), client);
  }
}

}  // namespace
}  // namespace tavrin::web
