/*
 * Runs the authorization-code sign-in of OpenID Connect over Poco sessions and turns the resulting
 * claims into an identity. Setup builds one client and shares it through the service registry. A
 * sign-in then takes two requests, joined by values in the session: the first stores them and
 * redirects the browser, the second reads them back, trades the code for tokens and checks the ID
 * token before its claims are mapped. Outgoing calls go through one exchange function, and its
 * answers through one JSON check. The discovery document and key set are the only state shared
 * between threads; the mutex guards them and is released during network calls.
 */
#include "web/identity/oidc_provider.h"

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/RSAKey.h>
#include <Poco/JWT/Signer.h>
#include <Poco/JWT/Token.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/URI.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <chrono>
#include <stdexcept>

#include "platform/crypto.h"
#include "platform/repositories/base.h"
#include "platform/stop_token.h"
#include "platform/text.h"
#include "web/security.h"

namespace tavrin::web {

namespace {

using platform::Config;

// Answers larger than this are not a provider's.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;
// Clock difference tolerated between this machine and the provider.
constexpr int64_t kLeewaySeconds = 60;

// Carries a message that oidc_login_finish places unchanged in the failure record, so the texts
// must suit the person signing in and must hold no secret.
class OidcFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Builds a new client context for each https call, while the process-wide SSL setup runs once even
// when several request threads arrive together. The empty location with the final true makes
// OpenSSL load its default authorities.
Poco::Net::Context::Ptr verifying_context() {
  static std::once_flag once;
  std::call_once(once, [] { Poco::Net::initializeSSL(); });
  // The provider's certificate must chain to the system's authorities and name its host.
  return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "",
                                Poco::Net::Context::VERIFY_RELAXED, 9, true);
}

// Sends one request on its own connection and returns status and body without judging the status.
// Redirects are not followed: a 302 comes back as a 302, which json_answer then refuses, so the
// Authorization header goes to no other address.
HttpAnswer exchange(const std::string& url, const std::string& method, int64_t timeout_seconds,
                    const std::string& body = "", const std::string& content_type = "",
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  const Poco::URI uri(url);
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  if (uri.getScheme() == "https") {
    session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(),
                                                              verifying_context());
  } else {
    session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
  }
  // A configured timeout of 0 or below becomes 1 second.
  session->setTimeout(Poco::Timespan(static_cast<long>(std::max<int64_t>(1, timeout_seconds)), 0));
  Poco::Net::HTTPRequest request(method, uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
  request.set("Accept", "application/json");
  for (const auto& [name, value] : headers) request.set(name, value);
  if (!content_type.empty()) request.setContentType(content_type);
  // The length is set even for an empty POST body, so the server knows where the request ends. A
  // GET here has no body and needs none.
  if (method == Poco::Net::HTTPRequest::HTTP_POST) {
    request.setContentLength(static_cast<std::streamsize>(body.size()));
  }
  session->sendRequest(request) << body;
  // A stop of the process cuts the wait for the answer.
  const platform::CutOnStop cut(platform::process_stop(), session->socket());
  Poco::Net::HTTPResponse response;
  std::istream& in = session->receiveResponse(response);
  HttpAnswer answer;
  answer.status = static_cast<int>(response.getStatus());
  char buffer[8192];
  while (in) {
    in.read(buffer, sizeof buffer);
    answer.body.append(buffer, static_cast<size_t>(in.gcount()));
    // The limit is tested after each block of up to 8192 bytes, so memory use passes it by less
    // than one block. A body of exactly 1048576 bytes is accepted, one byte more is refused.
    if (answer.body.size() > kMaxAnswerBytes)
      throw OidcFailure("OIDC provider answer is too large.");
    if (in.gcount() == 0) break;
  }
  return answer;
}

// Accepts status 200 alone, so a redirect or even a 204 is a failure. The `what` text names the
// step in the message. Callers can rely on getting an object, though its members may still be
// missing or of another type.
OrderedJson json_answer(const HttpAnswer& answer, std::string_view what) {
  if (answer.status != 200) {
    throw OidcFailure("OIDC " + std::string(what) + " failed with HTTP status " +
                      std::to_string(answer.status) + ".");
  }
  OrderedJson parsed = platform::parse_json_or_discarded(answer.body);
  if (!parsed.is_object()) {
    throw OidcFailure("OIDC " + std::string(what) + " did not answer a JSON object.");
  }
  return parsed;
}

// Missing and non-string members both read as empty, so callers need one emptiness test for both.
// A value that is not an object has no members to find and gives empty too.
std::string text_member(const OrderedJson& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string with_query(const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out = url;
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    out.push_back(separator);
    out += http::url_encode(name) + "=" + http::url_encode(value);
    separator = '&';
  }
  return out;
}

// Joins the pairs for a form POST, with "&" only between them: a=1 and b=2 give "a=1&b=2", and no
// fields give an empty body.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += http::url_encode(name) + "=" + http::url_encode(value);
  }
  return out;
}

// The public RSA key of a JSON web key ("kty": "RSA", with "n" and "e").
std::optional<Poco::Crypto::RSAKey> rsa_key_of(const OrderedJson& jwk) {
  if (text_member(jwk, "kty") != "RSA") return std::nullopt;
  // The "use" member is optional, so a key without it is accepted; one marked for another purpose,
  // such as "enc", is passed over.
  const std::string use = text_member(jwk, "use");
  if (!use.empty() && use != "sig") return std::nullopt;
  // Both numbers are base64url text of big-endian bytes, the form BN_bin2bn reads. The common
  // exponent "AQAB" decodes to the bytes 01 00 01, which is 65537.
  const auto n = platform::base64url_decode(text_member(jwk, "n"));
  const auto e = platform::base64url_decode(text_member(jwk, "e"));
  if (!n || !e || n->empty() || e->empty()) return std::nullopt;
  // Each OpenSSL object is held with its own free function, so the early returns below release
  // whatever was created up to that point.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> modulus(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()),
                nullptr),
      BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()),
                nullptr),
      BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
  if (!modulus || !exponent || !builder ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get())) {
    return std::nullopt;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(builder.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  // Stays null until EVP_PKEY_fromdata fills it; from then on this function owns the key and must
  // free it.
  EVP_PKEY* raw = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return std::nullopt;
  }
  // Poco's EVPPKey duplicates the key it is given, so this one can be freed on return while the
  // RSAKey lives on.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  return Poco::Crypto::RSAKey(Poco::Crypto::EVPPKey(key.get()));
}

// Bad base64url and bad JSON both end as a discarded value, which is not an object, so callers
// need a single is_object test.
OrderedJson decode_segment(std::string_view segment) {
  const auto bytes = platform::base64url_decode(segment);
  if (!bytes) return OrderedJson(OrderedJson::value_t::discarded);
  return platform::parse_json_or_discarded(*bytes);
}

// The "aud" claim may be one string or an array. For client "a", both "a" and ["a"] pass without
// "azp", while ["a", "b"] passes only when "azp" is "a". Items that are not strings never match.
bool audience_includes(const OrderedJson& claims, const std::string& client_id) {
  const auto it = claims.find("aud");
  if (it == claims.end()) return false;
  if (it->is_string()) return it->get<std::string>() == client_id;
  if (!it->is_array()) return false;
  bool found = false;
  for (const auto& item : *it)
    found = found || (item.is_string() && item.get<std::string>() == client_id);
  // A token for several audiences must name this client as the party it was issued to.
  if (found && it->size() > 1) return text_member(claims, "azp") == client_id;
  return found;
}

// Uses the system clock because "exp" counts seconds since the Unix epoch, which a steady clock
// cannot be compared with.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether the address may be called: https, or plain http to this machine only. The discovery
// document names the keys that verify every token and the endpoint that receives the client
// secret; over plain http anyone on the way could hand over keys of their own.
bool protected_address(const Poco::URI& uri) {
  const std::string scheme = platform::to_lower(uri.getScheme());
  return scheme == "https" || (scheme == "http" && is_loopback_host(uri.getHost()));
}

// A claim as text; empty when it is absent, null or a container.
std::string claim_text(const OrderedJson& claims, const std::string& key) {
  // A claim name left blank in the configuration means the claim is not used, so it must not look
  // up a member whose name is empty.
  if (key.empty()) return "";
  const auto it = claims.find(key);
  return it == claims.end() ? std::string() : value_text(*it);
}

}  // namespace

OidcClient::OidcClient(Registration registration) : registration_(std::move(registration)) {
  const Poco::URI uri(registration_.discovery_url);
  if ((uri.getScheme() != "http" && uri.getScheme() != "https") || uri.getHost().empty()) {
    throw std::invalid_argument("OIDC discovery URL must be an http or https URL: " +
                                registration_.discovery_url);
  }
  if (!protected_address(uri)) {
    throw std::invalid_argument(
        "TAVRIN_OIDC_DISCOVERY_URL must be an https URL; plain http is accepted only for a "
        "loopback host (localhost, 127.0.0.0/8, ::1): " +
        registration_.discovery_url);
  }
  if (registration_.client_id.empty()) throw std::invalid_argument("OIDC client id is empty.");
}

// Returns a copy, so a caller can go on using it without the lock. The document is stored only
// after every check has passed: a failed fetch throws, keeps nothing, and the next call tries
// again. Once stored it stays for the life of the client.
OidcClient::Metadata OidcClient::metadata() const {
  {
    // The inner block ends the lock before the network call; held longer, it would make other
    // sign-ins wait for a slow provider.
    platform::MutexLock lock(mutex_);
    if (metadata_) return *metadata_;
  }
  // Fetched without the lock; two first requests may both fetch, and either result stands.
  const OrderedJson document =
      json_answer(exchange(registration_.discovery_url, "GET", registration_.timeout_seconds),
                  "discovery request");
  Metadata found;
  found.issuer = text_member(document, "issuer");
  found.authorization_endpoint = text_member(document, "authorization_endpoint");
  found.token_endpoint = text_member(document, "token_endpoint");
  found.userinfo_endpoint = text_member(document, "userinfo_endpoint");
  found.jwks_uri = text_member(document, "jwks_uri");
  // The user-info address is left out of this test because it is optional; userinfo() answers an
  // empty object without it.
  if (found.issuer.empty() || found.authorization_endpoint.empty() ||
      found.token_endpoint.empty() || found.jwks_uri.empty()) {
    throw OidcFailure(
        "OIDC discovery document lacks the issuer, authorization, token or key-set address.");
  }
  // Covers the addresses this process calls itself, which carry the client secret, the keys and
  // the access token. The authorization address is only handed to the browser in the redirect.
  for (const std::string* address :
       {&found.token_endpoint, &found.jwks_uri, &found.userinfo_endpoint}) {
    if (!address->empty() && !protected_address(Poco::URI(*address))) {
      throw OidcFailure("OIDC discovery document names an address that is not https: " + *address);
    }
  }
  platform::MutexLock lock(mutex_);
  metadata_ = found;
  return found;
}

// With `refresh` false the kept set is used if there is one; with true the provider is always
// asked. A failed fetch throws before the assignment, so the earlier set remains.
OrderedJson OidcClient::signing_keys(bool refresh) const {
  {
    platform::MutexLock lock(mutex_);
    if (keys_ && !refresh) return *keys_;
  }
  // metadata() takes the same mutex, so it is called here after the block above has released it.
  const OrderedJson set = json_answer(
      exchange(metadata().jwks_uri, "GET", registration_.timeout_seconds), "key-set request");
  const auto it = set.find("keys");
  // A set without a "keys" array becomes an empty array, so the loop in verify_id_token has
  // nothing to try and the signature counts as not verified.
  OrderedJson keys = it != set.end() && it->is_array() ? *it : OrderedJson::array();
  platform::MutexLock lock(mutex_);
  keys_ = keys;
  return keys;
}

http::Response OidcClient::authorize_redirect(Session& session,
                                              const std::string& redirect_uri) const {
  // Fetched before the session is touched, so an unreachable provider throws without replacing the
  // values of an earlier sign-in.
  const Metadata meta = metadata();
  // The state ties the browser's return to this session, and the nonce ties the ID token to it. A
  // second sign-in started in the same session overwrites both, so the return of the first no
  // longer matches.
  const std::string state = platform::token_urlsafe(32);
  const std::string nonce = platform::token_urlsafe(32);
  session.set("oidc_state", state);
  session.set("oidc_nonce", nonce);
  // Kept because the token request must repeat exactly the redirect URI sent here.
  session.set("oidc_redirect_uri", redirect_uri);
  return http::Response::redirect(
      with_query(meta.authorization_endpoint, {{"response_type", "code"},
                                               {"client_id", registration_.client_id},
                                               {"redirect_uri", redirect_uri},
                                               {"scope", registration_.scope},
                                               {"state", state},
                                               {"nonce", nonce}}));
}

OidcClient::TokenSet OidcClient::authorize_access_token(const http::Request& request,
                                                        Session& session) const {
  // The state, nonce and redirect URI serve one exchange only.
  const std::string expected_state = session.text("oidc_state");
  const std::string nonce = session.text("oidc_nonce");
  const std::string redirect_uri = session.text("oidc_redirect_uri");
  // Erased before anything is checked, so a failed attempt uses them up as well. Loading the same
  // return address again finds no expected state and is refused.
  session.erase("oidc_state");
  session.erase("oidc_nonce");
  session.erase("oidc_redirect_uri");
  if (const auto error = request.query_param("error")) {
    const std::string description = request.query_param("error_description").value_or("");
    throw OidcFailure("OIDC provider refused the sign-in: " + *error +
                      (description.empty() ? "" : " (" + description + ")"));
  }
  const std::string state = request.query_param("state").value_or("");
  // The emptiness tests are needed: without them, a request with no state in a session with no
  // sign-in would compare "" with "" and pass.
  if (expected_state.empty() || nonce.empty() ||
      !platform::constant_time_equals(state, expected_state)) {
    throw OidcFailure("OIDC state does not match a sign-in started in this session.");
  }
  const std::string code = request.query_param("code").value_or("");
  if (code.empty()) throw OidcFailure("OIDC authorization response carried no code.");

  const Metadata meta = metadata();
  // OAuth 2.0 has the id and secret form-encoded before they are joined with ":" for Basic
  // authentication, so a ":" inside the id cannot shift the split.
  Poco::Net::HTTPBasicCredentials credentials(http::url_encode(registration_.client_id),
                                              http::url_encode(registration_.client_secret));
  // A request that is never sent; Poco writes the Basic header into it so that its value can be
  // passed to exchange().
  Poco::Net::HTTPRequest carrier;
  credentials.authenticate(carrier);
  const OrderedJson answer = json_answer(
      exchange(
          meta.token_endpoint, Poco::Net::HTTPRequest::HTTP_POST, registration_.timeout_seconds,
          form_body({{"grant_type", "authorization_code"},
                     {"code", code},
                     {"redirect_uri", redirect_uri},
                     {"client_id", registration_.client_id}}),
          "application/x-www-form-urlencoded", {{"Authorization", carrier.get("Authorization")}}),
      "token request");
  TokenSet tokens;
  tokens.access_token = text_member(answer, "access_token");
  tokens.id_token = text_member(answer, "id_token");
  // Only the ID token is required. An empty access token is tolerated, since userinfo() alone uses
  // it and then answers an empty object.
  if (tokens.id_token.empty()) throw OidcFailure("OIDC token response carried no ID token.");
  tokens.userinfo = verify_id_token(tokens.id_token, nonce);
  return tokens;
}

// Checks the algorithm, then the signature, and only then decodes the claims and tests issuer,
// audience, expiry and nonce. Returned claims have passed all of these; any failure throws. Keep
// the order, so that no claim is acted on before the signature holds.
OrderedJson OidcClient::verify_id_token(const std::string& id_token,
                                        const std::string& nonce) const {
  const size_t first_dot = id_token.find('.');
  const OrderedJson header = first_dot == std::string::npos
                                 ? OrderedJson(OrderedJson::value_t::discarded)
                                 : decode_segment(std::string_view(id_token).substr(0, first_dot));
  if (!header.is_object()) throw OidcFailure("OIDC ID token is malformed.");
  const std::string alg = text_member(header, "alg");
  // The token names its own algorithm, so only the three RSA signatures are let through. "none" or
  // an HMAC type, where a public key could be passed off as the shared secret, stops here.
  if (alg != Poco::JWT::Signer::ALGO_RS256 && alg != Poco::JWT::Signer::ALGO_RS384 &&
      alg != Poco::JWT::Signer::ALGO_RS512) {
    throw OidcFailure("OIDC ID token is not signed with an accepted algorithm.");
  }
  const std::string kid = text_member(header, "kid");
  bool verified = false;
  // The first pass uses the kept keys, the second fetches them again. With k1 kept and a token
  // naming k2, the first pass skips k1 and leaves kid_seen false, so the second pass fetches the
  // set and finds k2 if it is published. A bad signature under a known key id does not cause a
  // fetch.
  for (const bool refresh : {false, true}) {
    bool kid_seen = false;
    for (const auto& jwk : signing_keys(refresh)) {
      // A token without a key id is tried against every key in the set.
      if (!kid.empty() && text_member(jwk, "kid") != kid) continue;
      // Set before the key is converted, so a matching key of an unusable kind also counts as seen
      // and causes no second fetch.
      kid_seen = true;
      const auto key = rsa_key_of(jwk);
      if (!key) continue;
      Poco::JWT::Signer signer(
          Poco::SharedPtr<Poco::Crypto::RSAKey>(new Poco::Crypto::RSAKey(*key)));
      // Limits this signer to the algorithm already checked above.
      signer.setAlgorithms({alg});
      Poco::JWT::Token token;
      try {
        verified = signer.tryVerify(id_token, token);
      } catch (const std::exception&) {
        verified = false;
      }
      if (verified) break;
    }
    // A key id not in the kept set may be a key the provider rotated in since.
    if (verified || kid_seen || kid.empty()) break;
  }
  if (!verified) throw OidcFailure("OIDC ID token signature does not verify.");

  const size_t second_dot = id_token.find('.', first_dot + 1);
  // Takes the text between the two dots: in "aaa.bbbb.cc" the dots are at 3 and 8, so it starts at
  // 4 and runs for 4 characters.
  const OrderedJson claims =
      decode_segment(std::string_view(id_token).substr(first_dot + 1, second_dot - first_dot - 1));
  if (!claims.is_object()) throw OidcFailure("OIDC ID token is malformed.");
  // metadata() never returns an empty issuer, so a token without "iss" fails here too.
  if (text_member(claims, "iss") != metadata().issuer) {
    throw OidcFailure("OIDC ID token was issued by another provider.");
  }
  if (!audience_includes(claims, registration_.client_id)) {
    throw OidcFailure("OIDC ID token was issued for another client.");
  }
  const auto exp = claims.find("exp");
  // An absent or non-numeric expiry counts as expired. With "exp" 1000 and 60 seconds of leeway,
  // the token is accepted up to second 1060 and refused from 1061.
  if (exp == claims.end() || !exp->is_number() ||
      exp->get<double>() + static_cast<double>(kLeewaySeconds) <
          static_cast<double>(now_seconds())) {
    throw OidcFailure("OIDC ID token has expired.");
  }
  // The caller has already refused an empty session nonce, so a token without the claim cannot
  // match.
  if (!platform::constant_time_equals(text_member(claims, "nonce"), nonce)) {
    throw OidcFailure("OIDC ID token nonce does not match this session's sign-in.");
  }
  return claims;
}

OrderedJson OidcClient::userinfo(const TokenSet& tokens) const {
  const Metadata meta = metadata();
  if (meta.userinfo_endpoint.empty() || tokens.access_token.empty()) return OrderedJson::object();
  return json_answer(exchange(meta.userinfo_endpoint, "GET", registration_.timeout_seconds, "", "",
                              {{"Authorization", "Bearer " + tokens.access_token}}),
                     "user-info request");
}

// The client must not be null, as its name is read first. Adding a second client under the same
// name replaces the first.
void OAuthRegistry::add(std::shared_ptr<OidcClient> client) {
  const std::string name = client->name();
  clients_[name] = std::move(client);
}

// An unknown name gives a null pointer. The map's transparent comparison allows the lookup without
// building a string.
std::shared_ptr<OidcClient> OAuthRegistry::get(std::string_view name) const {
  const auto it = clients_.find(name);
  return it == clients_.end() ? nullptr : it->second;
}

// The client secret is not part of this test, so a setup without one still counts as available.
bool oidc_available(const Config& config) {
  return config.flag("OIDC_ENABLED", false) && !config.text("OIDC_DISCOVERY_URL").empty() &&
         !config.text("OIDC_CLIENT_ID").empty();
}

void register_oidc_client(const Config& config, platform::ServiceRegistry& services) {
  // Registered first, so "oidc_client" has an entry even when sign-in is turned off or the setup
  // below throws.
  services.put_none("oidc_client");
  if (!oidc_available(config)) return;
  // Catches errors in the settings, such as a refused discovery URL. A provider that is down does
  // not show up here, because nothing is fetched until a sign-in.
  try {
    OidcClient::Registration registration;
    registration.discovery_url = config.text("OIDC_DISCOVERY_URL");
    registration.client_id = config.text("OIDC_CLIENT_ID");
    registration.client_secret = config.text("OIDC_CLIENT_SECRET");
    registration.scope = config.text("OIDC_SCOPES");
    // Without this setting the registration keeps its own default of 10 seconds.
    if (config.has("DEFAULT_TIMEOUT_SECONDS")) {
      registration.timeout_seconds = config.integer("DEFAULT_TIMEOUT_SECONDS");
    }
    auto client = std::make_shared<OidcClient>(std::move(registration));
    auto registry = std::make_shared<OAuthRegistry>();
    // The registry and the "oidc_client" entry share one object, and so one kept discovery
    // document and key set.
    registry->add(client);
    services.put("oauth", registry);
    services.put("oidc_client", client);
  } catch (const std::exception& error) {
    platform::log_audit(config, "AUTH_OIDC_INIT_FAILED", error.what(), "system");
  }
}

std::string build_oidc_redirect_uri(const Config& config, std::string_view root_url) {
  std::string root(root_url);
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::string tail = config.text("OIDC_REDIRECT_PATH");
  while (!tail.empty() && tail.front() == '/') tail.erase(tail.begin());
  return root + "/" + tail;
}

http::Response oidc_login_start(const OidcClient* client, const Config& config,
                                std::string_view root_url, Session& session,
                                std::string_view next) {
  if (!client) throw SignInError(std::string(kOidcNotConfigured));
  // Stored before the redirect is built; an unreachable provider then throws out of this function,
  // unlike in oidc_login_finish, which turns errors into failure records.
  session.set("oidc_next", keep_next_path(next));
  return client->authorize_redirect(session, build_oidc_redirect_uri(config, root_url));
}

SignInOutcome oidc_login_finish(const OidcClient* client, const Config& config,
                                const http::Request& request, Session& session) {
  if (!client) return SignInOutcome::failure(std::string(kOidcNotConfigured));
  try {
    const OidcClient::TokenSet tokens = client->authorize_access_token(request, session);
    OrderedJson claims = tokens.userinfo;
    if (!claims.is_object() || claims.empty()) {
      try {
        claims = client->userinfo(tokens);
      } catch (const std::exception&) {
        claims = OrderedJson::object();
      }
    }
    if (!claims.is_object() || claims.empty()) {
      return SignInOutcome::failure(std::string(kOidcNoClaims));
    }
    ExternalIdentity identity = oidc_identity_from_claims(config, claims);
    if (!identity.success) {
      // The claims go along with the failure, as the sign-in itself was accepted and only the user
      // name is missing.
      return SignInOutcome::failure(std::string(kOidcUnmappedClaims), claims);
    }
    return SignInOutcome::of(std::move(identity));
  } catch (const std::exception& error) {
    return SignInOutcome::failure(error.what());
  }
}

// Fills every field it can even when no user name is found, so callers must test `success` before
// using the result.
ExternalIdentity oidc_identity_from_claims(const Config& config, const OrderedJson& claims) {
  ExternalIdentity identity;
  identity.provider = "oidc";
  const auto groups_claim = claims.find(config.text("OIDC_GROUPS_CLAIM"));
  if (groups_claim != claims.end()) identity.groups = groups_of(*groups_claim);

  const std::string default_role = config.text("OIDC_DEFAULT_ROLE");
  const std::string role_value = claim_text(claims, config.text("OIDC_ROLE_CLAIM"));
  // The role claim comes first. The group mapping is consulted only if the claim is absent or
  // leaves the role empty, so a role from the claim outranks one from the groups.
  if (!role_value.empty()) identity.role = coerce_role(role_value, default_role);
  if (identity.role.empty()) {
    identity.role =
        select_role_from_mapping(identity.groups, config.get("OIDC_GROUP_ROLE_MAP"), default_role);
  }

  std::string raw_name;
  for (const std::string& key :
       {config.text("OIDC_USERNAME_CLAIM"), std::string("email"), std::string("sub")}) {
    raw_name = claim_text(claims, key);
    if (!raw_name.empty()) break;
  }
  identity.username = sanitize_username(raw_name);
  identity.success = !identity.username.empty();
  identity.display_name = claim_text(claims, config.text("OIDC_DISPLAY_NAME_CLAIM"));
  if (identity.display_name.empty()) identity.display_name = identity.username;
  identity.email = claim_text(claims, config.text("OIDC_EMAIL_CLAIM"));
  const std::string sub = claim_text(claims, "sub");
  // "sub" is the provider's stable id for the person, while names and addresses can change; the
  // user name stands in only when it is absent.
  identity.external_id = sub.empty() ? identity.username : sub;
  identity.claims = claims;
  return identity;
}

}  // namespace tavrin::web
