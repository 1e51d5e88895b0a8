// Sign-in against an LDAP v3 directory (OpenLDAP's client library): find the user's entry, bind
// as it with the given password, and read the display name, e-mail, groups and role. Each call
// opens its own connections and closes them before it returns; nothing is shared between calls.
#pragma once

#include <string>
#include <string_view>

#include "platform/config.h"
#include "web/identity/provider_common.h"

namespace tavrin::web {

// The failure texts people see.
inline constexpr std::string_view kLdapDisabled = "LDAP authentication is disabled.";
inline constexpr std::string_view kLdapCredentialsRequired = "Username and password are required.";
inline constexpr std::string_view kLdapUserNotFound = "User not found in LDAP.";
inline constexpr std::string_view kLdapPlainBindRefused =
    "LDAP sign-in over an unencrypted connection is refused: turn on LDAP_START_TLS or "
    "LDAP_USE_SSL, or set LDAP_ALLOW_PLAIN_BIND to allow it.";

// The identity of a user whose password the directory accepts, or a failure record. With
// LDAP_START_TLS every connection negotiates TLS before it binds; TLS always verifies the
// server's certificate and host name (against LDAP_CA_CERT_FILE, else the system's authorities).
// Without TLS no bind is attempted unless LDAP_ALLOW_PLAIN_BIND is on. The user name is cleaned
// and then escaped by the filter and DN rules where it enters a search filter or a DN template.
// After the bind, attributes not found by a search are read from the user's own entry.
SignInOutcome authenticate_ldap(const platform::Config& config, std::string_view username,
                                std::string_view password);

// A value placed in a search filter, with "*", "(", ")", "\" and NUL written as "\xx" escapes.
std::string escape_ldap_filter_value(std::string_view value);
// A value placed in a DN attribute value, with the DN's special characters backslash-escaped
// (a leading "#" or blank and a trailing blank too) and NUL written as "\00".
std::string escape_ldap_dn_value(std::string_view value);

}  // namespace tavrin::web
