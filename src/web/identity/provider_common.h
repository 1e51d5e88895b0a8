// What the OpenID Connect, SAML and LDAP sign-in flows share: their outcome record, the rule for
// redirect targets taken from a request, and the root URL their redirect and service URLs are
// built on. Stateless; callable from any request thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/http/http_message.h"
#include "platform/json_text.h"
#include "web/accounts/trusted_header.h"

namespace tavrin::web {

// The answer of a sign-in flow: the identity for provisioning, or a failure with a text for
// people ({"success": false, "error": text}, plus the claims when OpenID Connect claims could not
// be mapped to a user name).
struct SignInOutcome {
  bool success = false;
  ExternalIdentity identity;  // meaningful only on success
  std::string error;
  std::optional<OrderedJson> claims;

  static SignInOutcome failure(std::string error, std::optional<OrderedJson> claims = std::nullopt);
  static SignInOutcome of(ExternalIdentity identity);
  OrderedJson to_json() const;
};

// The identity as a JSON map: success, provider, username, display_name, email, role,
// external_id, groups, then whichever of claims, attributes and relay_state its provider fills.
OrderedJson identity_to_json(const ExternalIdentity& identity);

// A redirect target from a request ("next", a relay state) when it is a same-origin relative
// path; "/" otherwise.
std::string keep_next_path(std::string_view next);

// A sign-in operation that cannot run ("OIDC client is not configured.", "SAML is not
// configured."); its caller answers it.
class SignInError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when no trustworthy root URL can be built for a request.
class UntrustedHostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The root URL ("scheme://host/") that the providers' redirect and service URLs start from:
// PUBLIC_BASE_URL with a "/" when it is set; else the request's own, only when its Host header is
// present and passes the Host allow-list, since a forged Host would otherwise choose where the
// identity provider sends people and their assertions. Throws UntrustedHostError otherwise.
std::string provider_root_url(const platform::Config& config, const http::Request& request);

// The groups of a claim or attribute value: a text is one group, a list gives its items as texts,
// anything else none.
std::vector<std::string> groups_of(const OrderedJson& value);

// A claim or attribute value as text: a text as it is, a number or boolean written out, null and
// containers empty.
std::string value_text(const OrderedJson& value);

}  // namespace tavrin::web
