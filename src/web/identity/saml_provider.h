// SAML 2.0 sign-in as a service provider, over lasso: the settings this service provider and its
// identity provider are described by, the sign-in object built from a request, the URL that starts
// a sign-in at the identity provider, this service provider's metadata, and the processing of the
// identity provider's posted response into an identity. Stateless between calls; each call builds
// its own toolkit objects, so any request thread may call it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/http/http_message.h"
#include "web/identity/provider_common.h"

namespace tavrin::web {

inline constexpr std::string_view kSamlNotConfigured = "SAML is not configured.";
inline constexpr std::string_view kSamlNotAuthenticated = "SAML response was not authenticated.";
inline constexpr std::string_view kSamlBindingPost =
    "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
inline constexpr std::string_view kSamlBindingRedirect =
    "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
inline constexpr std::string_view kSamlNameIdUnspecified =
    "urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified";

// The toolkit settings.
struct SamlSettings {
  bool strict = true;
  bool debug = false;
  struct ServiceProvider {
    std::string entity_id;
    std::string acs_url;
    std::string acs_binding{kSamlBindingPost};
    std::string sls_url;
    std::string sls_binding{kSamlBindingRedirect};
    std::string name_id_format{kSamlNameIdUnspecified};
    std::string x509_cert;
    std::string private_key;
  } sp;
  struct IdentityProvider {
    std::string entity_id;
    std::string sso_url;
    std::string sso_binding{kSamlBindingRedirect};
    std::string slo_url;
    std::string slo_binding{kSamlBindingRedirect};
    std::string x509_cert;
  } idp;
  struct Security {
    bool want_assertions_signed = true;
    bool want_messages_signed = false;
    bool authn_requests_signed = false;
  } security;
  std::string metadata_url;

  // The settings as a JSON map ("strict", "debug", "sp", "idp", "security"); the private key is
  // shown only as whether one is set.
  OrderedJson to_json() const;
};

// SAML_ENABLED with a non-empty SAML_IDP_SSO_URL and SAML_IDP_ENTITY_ID.
bool saml_enabled(const platform::Config& config);

// The settings for a request: the consumer, metadata and single-logout URLs start from
// `provider_root_url` (PUBLIC_BASE_URL, else an allowed request Host). Throws UntrustedHostError.
SamlSettings build_saml_settings(const platform::Config& config, const http::Request& request);

// The request as the toolkit reads it: "https", "http_host", "script_name", "server_port",
// "get_data", "post_data", "query_string".
OrderedJson build_saml_request_data(const http::Request& request);

// The toolkit's sign-in object for one request.
class SamlAuth {
 public:
  SamlAuth(SamlSettings settings, OrderedJson request_data);
  ~SamlAuth();
  SamlAuth(const SamlAuth&) = delete;
  SamlAuth& operator=(const SamlAuth&) = delete;

  // The identity provider's sign-in URL (HTTP-Redirect binding, unsigned request) carrying
  // `relay_state`. Throws SignInError when the toolkit refuses the settings.
  std::string login(const std::string& relay_state);
  // Processes the posted "SAMLResponse". The response must come from the configured identity
  // provider and its assertion must be signed by the configured certificate, name this service
  // provider as its audience and this consumer URL as its recipient, and be within its validity.
  void process_response();

  const std::vector<std::string>& errors() const { return errors_; }
  bool is_authenticated() const { return authenticated_; }
  // Attribute name to its list of values.
  const OrderedJson& attributes() const { return attributes_; }
  const std::string& name_id() const { return name_id_; }
  const SamlSettings& settings() const { return settings_; }

 private:
  SamlSettings settings_;
  OrderedJson request_data_;
  std::vector<std::string> errors_;
  bool authenticated_ = false;
  OrderedJson attributes_ = OrderedJson::object();
  std::string name_id_;
};

// This service provider's metadata XML document.
std::string service_provider_metadata(const SamlSettings& settings);

// Throws SignInError "SAML is not configured." while `saml_enabled` is false, and
// UntrustedHostError as `build_saml_settings` does.
std::unique_ptr<SamlAuth> saml_auth_instance(const http::Request& request,
                                             const platform::Config& config);
// The URL that starts a sign-in, with the next path (same-origin only, else "/") as relay state.
std::string saml_login_url(const http::Request& request, const platform::Config& config,
                           std::string_view next = "/");
// This service provider's metadata, checked by the toolkit; throws SignInError
// "Invalid SAML metadata: " with the errors joined by ", ".
std::string saml_metadata_xml(const http::Request& request, const platform::Config& config);
// The identity of a posted response, or a failure record; never throws.
SignInOutcome saml_login_finish(const http::Request& request, const platform::Config& config);

}  // namespace tavrin::web
