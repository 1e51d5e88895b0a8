// OpenID Connect sign-in: the relying-party client registered at start as "oidc" (discovery
// document, authorization redirect with state and nonce bound to the session, code exchange,
// ID-token verification, user-info), the registry of clients, and the operations a sign-in route
// calls to start and finish a sign-in and to map claims to an identity.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/http/http_message.h"
#include "platform/service_registry.h"
#include "platform/thread_annotations.h"
#include "web/identity/provider_common.h"
#include "web/session_auth.h"

namespace tavrin::web {

inline constexpr std::string_view kOidcNotConfigured = "OIDC client is not configured.";
inline constexpr std::string_view kOidcNoClaims =
    "OIDC login succeeded but no user claims were returned.";
inline constexpr std::string_view kOidcUnmappedClaims =
    "Unable to map OIDC claims to a local username.";

// The relying-party client of one provider. Created once at start and shared by request threads:
// the provider's discovery document and signing keys are fetched on first use and kept, under
// `mutex_`; everything else is fixed at construction. Per sign-in state (state, nonce, redirect
// URI) lives in the person's session, not here.
class OidcClient {
 public:
  struct Registration {
    std::string name = "oidc";
    std::string discovery_url;
    std::string client_id;
    std::string client_secret;
    std::string scope = "openid profile email";
    int64_t timeout_seconds = 10;
  };

  // What the code exchange gives. `userinfo` holds the claims of the verified ID token.
  struct TokenSet {
    std::string access_token;
    std::string id_token;
    OrderedJson userinfo = OrderedJson::object();
  };

  // Throws std::invalid_argument when the discovery URL is not an http or https URL or the
  // client id is empty.
  explicit OidcClient(Registration registration);

  const std::string& name() const { return registration_.name; }
  const Registration& registration() const { return registration_; }

  // The redirect to the provider's authorization endpoint. A fresh state and nonce and the
  // redirect URI are kept in the session for the exchange to check. Throws on a provider that
  // cannot be reached or described.
  http::Response authorize_redirect(Session& session, const std::string& redirect_uri) const;

  // Exchanges the authorization response in the request's query for tokens. The state must be
  // the session's (which is then used up) and the ID token must verify before any of its claims
  // is read: RS256/RS384/RS512 signature by a key of the provider's published key set, issuer,
  // audience, expiry and the session's nonce. Throws with a text for people otherwise.
  TokenSet authorize_access_token(const http::Request& request, Session& session) const;

  // The claims of the user-info endpoint for the token set's access token; empty when the
  // provider has no such endpoint.
  OrderedJson userinfo(const TokenSet& tokens) const;

 private:
  struct Metadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string userinfo_endpoint;
    std::string jwks_uri;
  };
  Metadata metadata() const;
  // The provider's keys; fetched again once when `refresh` (a key id not seen yet).
  OrderedJson signing_keys(bool refresh) const;
  OrderedJson verify_id_token(const std::string& id_token, const std::string& nonce) const;

  Registration registration_;
  mutable platform::Mutex mutex_;
  mutable std::optional<Metadata> metadata_ GUARDED_BY(mutex_);
  mutable std::optional<OrderedJson> keys_ GUARDED_BY(mutex_);
};

// The clients registered by name; registered as "oauth" when the "oidc" client was set up.
class OAuthRegistry {
 public:
  void add(std::shared_ptr<OidcClient> client);
  std::shared_ptr<OidcClient> get(std::string_view name) const;

 private:
  std::map<std::string, std::shared_ptr<OidcClient>, std::less<>> clients_;
};

// OIDC_ENABLED with a non-empty OIDC_DISCOVERY_URL and OIDC_CLIENT_ID.
bool oidc_available(const platform::Config& config);

// At start: registers "oidc_client" (the client, or none) and, when the client was set up,
// "oauth". A failed set-up writes the audit row "AUTH_OIDC_INIT_FAILED" with the error's text
// and leaves no client; it never stops the start.
void register_oidc_client(const platform::Config& config, platform::ServiceRegistry& services);

// The root URL without its trailing "/", then "/", then OIDC_REDIRECT_PATH without its leading
// "/". The root URL comes from `provider_root_url`.
std::string build_oidc_redirect_uri(const platform::Config& config, std::string_view root_url);

// Keeps the next path (same-origin paths only, else "/") in the session under "oidc_next" and
// answers the client's redirect to the provider. Throws SignInError without a client.
http::Response oidc_login_start(const OidcClient* client, const platform::Config& config,
                                std::string_view root_url, Session& session,
                                std::string_view next = "/");

// The identity of a finished sign-in, or a failure record; never throws.
SignInOutcome oidc_login_finish(const OidcClient* client, const platform::Config& config,
                                const http::Request& request, Session& session);

// Maps claims to an identity; `success` is false when no user name could be found.
ExternalIdentity oidc_identity_from_claims(const platform::Config& config,
                                           const OrderedJson& claims);

}  // namespace tavrin::web
