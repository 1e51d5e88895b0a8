// The grade of the deployment's security settings. It reads only the configuration, never the
// database or the running services.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::web {

struct HardeningReport {
  std::string checked_at;  // UTC, ISO 8601 to the second with "+00:00"
  bool security_headers_enabled = false;
  bool csrf_enabled = false;
  bool session_cookie_secure = false;
  bool allowed_hosts_configured = false;
  bool allowed_destination_hosts_configured = false;
  bool ldap_enabled = false;
  bool sso_header_enabled = false;
  bool oidc_enabled = false;
  bool saml_enabled = false;
  std::string auth_mode;
  int64_t hsts_seconds = 0;
  std::vector<std::string> issues;
  std::string grade;  // "A" without issues, "B" with 1-2, "C" with 3-4, "D" with more

  // The fields above as a map, in that order.
  platform::OrderedJson to_json() const;
};

HardeningReport hardening_status(const platform::Config& config);

}  // namespace tavrin::web
