/*
 * Turns environment variables into the settings the program runs on. A table gives each plain
 * setting its variable, its parser and its default as text; `Config::load` works out the data
 * folder and its paths, runs the table, then fills in the settings with computed defaults.
 * Overrides can replace values later in whatever JSON type they arrive, so the typed readers
 * convert at the time of reading. Storing DATABASE_PATH also refreshes whether it still names the
 * attached database. A separate guard stops a start whose isolation variables lack their prefix.
 */
#include "platform/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/text.h"

// Declared at global scope on purpose: inside the namespace this would name a different variable,
// not the C library's.
extern char** environ;

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// Selects the branch of `read_value` that parses the raw text. A new kind needs a branch there, or
// its settings are stored as plain text.
enum class Kind {
  text,
  text_lower,       // lower-cased
  text_trim_lower,  // trimmed and lower-cased
  url,              // every trailing "/" removed
  flag,
  integer,
  megabytes,  // a whole number of megabytes, held in bytes
  fraction,
  list,
  json_object,    // kept only when the value is a JSON object
  json_role_map,  // any valid JSON; a false-like value becomes the empty map
  path,
};

// One row of the settings table. The fallback goes through the same parser as the variable, so a
// number's default has to be written as a valid number, and "64" for a megabytes setting is held
// as 67108864.
struct SettingSpec {
  std::string_view key;
  std::string_view variable;  // empty: "TAVRIN_" + key
  Kind kind;
  std::string_view fallback;  // the default, written as the variable would be
};

// The issue-collector origin the front end embeds; a deployment value, none by default.
constexpr std::string_view kFeedbackOrigin = "";

// Every setting read from a variable, in the order of the configuration reference. DATA_DIR and
// the paths derived from it, SECRET_KEY, QUEUE_PROCESSING_OWNER and the CSP default are handled
// in `Config::load` since their defaults are computed.
constexpr SettingSpec kSettings[] = {
    // Process, paths and start.
    {"APP_HOST", "TAVRIN_HOST", Kind::text, "127.0.0.1"},
    {"APP_PORT", "TAVRIN_PORT", Kind::integer, "5003"},
    {"TAVRIN_START_BACKGROUND_SERVICES", "TAVRIN_START_BACKGROUND_SERVICES", Kind::flag, "true"},
    {"LIFECYCLE_SHUTDOWN_TOKEN", "TAVRIN_LIFECYCLE_TOKEN", Kind::text, ""},
    {"MAX_CONTENT_LENGTH", "TAVRIN_MAX_CONTENT_LENGTH_MB", Kind::megabytes, "64"},
    {"A6B_MIGRATION_ENABLED", "", Kind::flag, "true"},
    // MLLP and outbound connections.
    {"LISTENER_HOST", "", Kind::text, "0.0.0.0"},
    {"DEFAULT_LISTENER_PORT", "", Kind::integer, "2575"},
    {"MAX_LISTENER_LOG_LINES", "TAVRIN_MAX_LOG_LINES", Kind::integer, "250"},
    {"MLLP_MAX_CONNECTIONS", "TAVRIN_MLLP_MAX_CONNECTIONS", Kind::integer, "1000"},
    {"DEFAULT_TIMEOUT_SECONDS", "TAVRIN_SOCKET_TIMEOUT", Kind::integer, "10"},
    {"LISTENER_ACK_DIAL_TIMEOUT_SECONDS", "TAVRIN_LISTENER_ACK_DIAL_TIMEOUT", Kind::integer, "2"},
    {"ALLOWED_DESTINATION_HOSTS", "", Kind::list, ""},
    {"FILE_DESTINATION_ROOTS", "", Kind::list, ""},
    // Standalone interface engine.
    {"INTERFACE_ENGINE_URL", "", Kind::url, "http://127.0.0.1:8093"},
    {"INTERFACE_ENGINE_TOKEN", "", Kind::text, ""},
    {"INTERFACE_ENGINE_TIMEOUT_SECONDS", "", Kind::integer, "10"},
    {"INTERFACE_ENGINE_FALLBACK_MODE", "", Kind::text_trim_lower, "local"},
    {"INTERFACE_ENGINE_REQUIRED", "", Kind::flag, "false"},
    {"INTERFACE_ENGINE_CONFIGURATION_MAP", "TAVRIN_CONFIGURATION_MAP", Kind::json_object, ""},
    // Retry queue.
    {"QUEUE_WORKER_ENABLED", "", Kind::flag, "true"},
    {"QUEUE_POLL_INTERVAL_SECONDS", "", Kind::fraction, "5"},
    {"QUEUE_BATCH_SIZE", "", Kind::integer, "25"},
    {"QUEUE_LOCK_TIMEOUT_SECONDS", "", Kind::integer, "300"},
    {"QUEUE_DEFAULT_BACKOFF_STRATEGY", "", Kind::text, "fixed"},
    {"QUEUE_DEFAULT_BACKOFF_MULTIPLIER", "", Kind::fraction, "2.0"},
    {"QUEUE_DEFAULT_MAX_RETRY_INTERVAL_MS", "", Kind::integer, "3600000"},
    {"QUEUE_DEFAULT_JITTER_RATIO", "", Kind::fraction, "0.0"},
    {"QUEUE_DEFAULT_MAX_AGE_SECONDS", "", Kind::integer, "0"},
    // Scheduler and monitoring.
    {"SCHEDULER_ENABLED", "", Kind::flag, "true"},
    {"SCHEDULER_POLL_INTERVAL_SECONDS", "", Kind::fraction, "10"},
    {"CONNECTOR_MONITOR_RETENTION_DAYS", "", Kind::integer, "30"},
    // Alerts and e-mail.
    {"SMTP_HOST", "", Kind::text, ""},
    {"SMTP_PORT", "", Kind::integer, "587"},
    {"SMTP_USERNAME", "", Kind::text, ""},
    {"SMTP_PASSWORD", "", Kind::text, ""},
    {"SMTP_USE_TLS", "", Kind::flag, "true"},
    {"SMTP_USE_SSL", "", Kind::flag, "false"},
    {"SMTP_FROM", "", Kind::text, ""},
    {"SMTP_TIMEOUT_SECONDS", "", Kind::integer, "30"},
    {"ALERT_WEBHOOK_TIMEOUT_SECONDS", "", Kind::integer, "8"},
    // Web security and sessions.
    {"SESSION_COOKIE_SAMESITE", "TAVRIN_SESSION_SAMESITE", Kind::text, "Lax"},
    {"SESSION_COOKIE_SECURE", "TAVRIN_SESSION_SECURE", Kind::flag, "false"},
    {"PERMANENT_SESSION_LIFETIME_SECONDS", "TAVRIN_SESSION_LIFETIME_SECONDS", Kind::integer,
     "43200"},
    {"CSRF_ENABLED", "", Kind::flag, "true"},
    {"CSRF_HEADER_NAME", "", Kind::text, "X-CSRF-Token"},
    {"ALLOWED_HOSTS", "", Kind::list, ""},
    // The address people reach this server at ("https://hl7.example.org"), for the sign-in
    // providers' redirect and service URLs; empty: the request's own, when its Host is allowed.
    {"PUBLIC_BASE_URL", "", Kind::url, ""},
    {"SECURITY_HEADERS_ENABLED", "", Kind::flag, "true"},
    {"HSTS_SECONDS", "", Kind::integer, "0"},
    {"HSTS_INCLUDE_SUBDOMAINS", "", Kind::flag, "true"},
    {"PERMISSIONS_POLICY", "", Kind::text,
     "accelerometer=(), camera=(), geolocation=(), gyroscope=(), microphone=(), payment=(), "
     "usb=()"},
    // Local accounts and sign-in.
    {"AUTH_REQUIRED", "", Kind::flag, "false"},
    {"AUTH_MODE", "", Kind::text_lower, "local"},
    {"BOOTSTRAP_ADMIN_USERNAME", "", Kind::text, "admin"},
    {"BOOTSTRAP_ADMIN_PASSWORD", "", Kind::text, ""},
    {"LOGIN_FAILURE_WINDOW_SECONDS", "", Kind::integer, "900"},
    {"LOGIN_MAX_FAILURES", "", Kind::integer, "5"},
    {"LOGIN_LOCKOUT_SECONDS", "", Kind::integer, "900"},
    {"PASSWORD_MIN_LENGTH", "", Kind::integer, "12"},
    {"PASSWORD_REQUIRE_UPPER", "", Kind::flag, "true"},
    {"PASSWORD_REQUIRE_LOWER", "", Kind::flag, "true"},
    {"PASSWORD_REQUIRE_NUMBER", "", Kind::flag, "true"},
    {"PASSWORD_REQUIRE_SYMBOL", "", Kind::flag, "false"},
    // LDAP.
    {"LDAP_ENABLED", "", Kind::flag, "false"},
    {"LDAP_SERVER_URI", "", Kind::text, ""},
    {"LDAP_USE_SSL", "", Kind::flag, "false"},
    {"LDAP_START_TLS", "", Kind::flag, "false"},
    {"LDAP_BIND_DN", "", Kind::text, ""},
    {"LDAP_BIND_PASSWORD", "", Kind::text, ""},
    {"LDAP_USER_DN_TEMPLATE", "", Kind::text, ""},
    {"LDAP_BASE_DN", "", Kind::text, ""},
    {"LDAP_SEARCH_FILTER", "", Kind::text, "(sAMAccountName={username})"},
    {"LDAP_DISPLAY_NAME_ATTR", "", Kind::text, "displayName"},
    {"LDAP_EMAIL_ATTR", "", Kind::text, "mail"},
    {"LDAP_GROUP_ATTR", "", Kind::text, "memberOf"},
    {"LDAP_ROLE_ATTR", "", Kind::text, ""},
    {"LDAP_GROUP_ROLE_MAP", "", Kind::json_role_map, ""},
    {"LDAP_DEFAULT_ROLE", "", Kind::text, "viewer"},
    {"LDAP_AUTO_CREATE_USERS", "", Kind::flag, "true"},
    {"LDAP_SYNC_EACH_LOGIN", "", Kind::flag, "true"},
    // A simple bind sends the password as it is: over a connection without TLS only when allowed.
    {"LDAP_ALLOW_PLAIN_BIND", "", Kind::flag, "false"},
    // PEM file of the authorities trusted for the directory's certificate; empty: the system's.
    {"LDAP_CA_CERT_FILE", "", Kind::path, ""},
    // Trusted-header sign-on.
    {"SSO_HEADER_ENABLED", "", Kind::flag, "false"},
    {"SSO_HEADER_NAME", "", Kind::text, "X-Forwarded-User"},
    {"SSO_DISPLAY_NAME_HEADER", "", Kind::text, "X-Forwarded-Name"},
    {"SSO_EMAIL_HEADER", "", Kind::text, "X-Forwarded-Email"},
    {"SSO_ROLE_HEADER", "", Kind::text, "X-Forwarded-Role"},
    {"SSO_TRUSTED_PROXIES", "", Kind::list, ""},
    {"SSO_AUTO_PROVISION_USERS", "", Kind::flag, "true"},
    {"SSO_DEFAULT_ROLE", "", Kind::text, "viewer"},
    // OpenID Connect.
    {"OIDC_ENABLED", "", Kind::flag, "false"},
    {"OIDC_DISCOVERY_URL", "", Kind::text, ""},
    {"OIDC_CLIENT_ID", "", Kind::text, ""},
    {"OIDC_CLIENT_SECRET", "", Kind::text, ""},
    {"OIDC_REDIRECT_PATH", "", Kind::text, "/api/auth/oidc/callback"},
    {"OIDC_SCOPES", "", Kind::text, "openid profile email"},
    {"OIDC_USERNAME_CLAIM", "", Kind::text, "preferred_username"},
    {"OIDC_DISPLAY_NAME_CLAIM", "", Kind::text, "name"},
    {"OIDC_EMAIL_CLAIM", "", Kind::text, "email"},
    {"OIDC_GROUPS_CLAIM", "", Kind::text, "groups"},
    {"OIDC_ROLE_CLAIM", "", Kind::text, "role"},
    {"OIDC_GROUP_ROLE_MAP", "", Kind::json_role_map, ""},
    {"OIDC_DEFAULT_ROLE", "", Kind::text, "viewer"},
    {"OIDC_AUTO_CREATE_USERS", "", Kind::flag, "true"},
    {"OIDC_SYNC_EACH_LOGIN", "", Kind::flag, "true"},
    // SAML 2.0.
    {"SAML_ENABLED", "", Kind::flag, "false"},
    {"SAML_STRICT", "", Kind::flag, "true"},
    {"SAML_DEBUG", "", Kind::flag, "false"},
    {"SAML_SP_ENTITY_ID", "", Kind::text, ""},
    {"SAML_SP_X509_CERT", "", Kind::text, ""},
    {"SAML_SP_PRIVATE_KEY", "", Kind::text, ""},
    {"SAML_ACS_PATH", "", Kind::text, "/api/auth/saml/acs"},
    {"SAML_METADATA_PATH", "", Kind::text, "/api/auth/saml/metadata"},
    {"SAML_SLS_PATH", "", Kind::text, "/api/auth/saml/sls"},
    {"SAML_IDP_ENTITY_ID", "", Kind::text, ""},
    {"SAML_IDP_SSO_URL", "", Kind::text, ""},
    {"SAML_IDP_SLO_URL", "", Kind::text, ""},
    {"SAML_IDP_X509_CERT", "", Kind::text, ""},
    {"SAML_USERNAME_ATTR", "", Kind::text, "uid"},
    {"SAML_DISPLAY_NAME_ATTR", "", Kind::text, "displayName"},
    {"SAML_EMAIL_ATTR", "", Kind::text, "mail"},
    {"SAML_GROUPS_ATTR", "", Kind::text, "memberOf"},
    {"SAML_ROLE_ATTR", "", Kind::text, "role"},
    {"SAML_GROUP_ROLE_MAP", "", Kind::json_role_map, ""},
    {"SAML_DEFAULT_ROLE", "", Kind::text, "viewer"},
    {"SAML_AUTO_CREATE_USERS", "", Kind::flag, "true"},
    {"SAML_SYNC_EACH_LOGIN", "", Kind::flag, "true"},
    // Installer downloads.
    {"RELEASES_STORAGE_ACCOUNT", "TAVRIN_AZURE_STORAGE_ACCOUNT", Kind::text, "tavrinreleases"},
    {"RELEASES_CONTAINER", "TAVRIN_AZURE_CONTAINER", Kind::text, "tavrin-installers"},
    {"RELEASES_ACCOUNT_KEY", "", Kind::text, ""},
    {"RELEASES_SAS_TTL_HOURS", "", Kind::integer, "24"},
};

constexpr std::string_view kRule =
    "==============================================================================";

// A row for ALLOWED_HOSTS with no variable of its own is read from TAVRIN_ALLOWED_HOSTS.
std::string variable_of(const SettingSpec& spec) {
  return spec.variable.empty() ? "TAVRIN_" + std::string(spec.key) : std::string(spec.variable);
}

// Null means the variable is not set, while a pointer to an empty string means it is set to
// nothing; several callers treat the two differently. The pointer leads into `env`, so it must not
// outlive that entry.
const std::string* lookup(const Environment& env, std::string_view name) {
  const auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// Null, false, zero, and empty strings, arrays and objects count as false. A non-empty string such
// as "false" does not, which is why `Config::flag` parses strings before it comes here.
bool is_false_like(const OrderedJson& value) {
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
         (value.is_number() && value.get<double>() == 0.0) ||
         (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         ((value.is_array() || value.is_object()) && value.empty());
}

// Produces the stored value of one table row. Malformed numbers throw a ConfigError that names the
// variable, while malformed JSON quietly becomes an empty object.
OrderedJson read_value(const SettingSpec& spec, const Environment& env) {
  const std::string variable = variable_of(spec);
  const std::string* set = lookup(env, variable);
  // A variable set to nothing still wins over the default: an empty text stays empty, and an empty
  // flag is false even where the default is "true".
  const std::string_view raw = set ? std::string_view(*set) : spec.fallback;
  switch (spec.kind) {
    case Kind::text:
    case Kind::path:
      return std::string(raw);
    case Kind::text_lower:
      return to_lower(raw);
    case Kind::text_trim_lower:
      return to_lower(trim_view(raw));
    case Kind::url: {
      std::string url(raw);
      while (!url.empty() && url.back() == '/') url.pop_back();
      return url;
    }
    case Kind::flag:
      return parse_env_flag(raw);
    case Kind::integer:
      return parse_env_integer(variable, raw);
    case Kind::megabytes:
      return parse_env_integer(variable, raw) * 1024 * 1024;
    case Kind::fraction:
      return parse_env_fraction(variable, raw);
    case Kind::list: {
      OrderedJson items = OrderedJson::array();
      for (auto& item : parse_env_list(raw)) items.push_back(std::move(item));
      return items;
    }
    case Kind::json_object:
    case Kind::json_role_map: {
      // Empty text is the default of the JSON settings and means an empty map, so it is answered
      // before the parser sees it.
      if (raw.empty()) return OrderedJson::object();
      OrderedJson parsed = parse_json_or_discarded(raw);
      if (parsed.is_discarded()) return OrderedJson::object();
      // The two JSON kinds part here. A configuration map must be an object, so "[1]" becomes {};
      // a role map keeps "[1]" as parsed and turns only false-like values such as null or 0 into
      // {}.
      if (spec.kind == Kind::json_object) {
        return parsed.is_object() ? parsed : OrderedJson::object();
      }
      return is_false_like(parsed) ? OrderedJson::object() : parsed;
    }
  }
  return std::string(raw);
}

std::string quoted(std::string_view value) { return "'" + std::string(value) + "'"; }

}  // namespace

// Copies the process environment, so later changes to it do not reach a configuration loaded from
// the copy.
Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". An entry without
    // "=" is skipped.
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return env;
}

// Collects what the default data folder depends on: the system, the home folder and the program's
// root. Keeping these in a value lets `default_data_dir` work for a host other than the running
// one.
HostPaths HostPaths::current() {
  HostPaths host;
#if defined(_WIN32)
  host.system = System::windows;
#elif defined(__APPLE__)
  host.system = System::macos;
#else
  host.system = System::linux_like;
#endif
  // An empty HOME counts as missing, and the account's entry in the password database is used
  // instead.
  if (const char* home = std::getenv("HOME"); home && *home) {
    host.home = home;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    host.home = pw->pw_dir;
  }
  std::error_code ec;
  // The link exists on Linux; where it cannot be read, the current folder becomes the program
  // root. Otherwise the root is two levels above the program file, so /opt/app/bin/server gives
  // /opt/app.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  host.program_root = ec ? fs::current_path(ec) : exe.parent_path().parent_path();
  return host;
}

// Portable mode is asked first and overrides the system's convention, placing the data beside the
// program. This does not look at TAVRIN_DATA_DIR: `Config::load` handles that variable and comes
// here only when it is not set.
fs::path default_data_dir(const Environment& env, const HostPaths& host,
                          std::string_view app_name) {
  if (const std::string* portable = lookup(env, "TAVRIN_PORTABLE_MODE");
      portable && parse_env_flag(*portable)) {
    return host.program_root / "data";
  }
  switch (host.system) {
    case HostPaths::System::windows: {
      const std::string* appdata = lookup(env, "APPDATA");
      const fs::path base =
          (appdata && !appdata->empty()) ? fs::path(*appdata) : host.home / "AppData" / "Roaming";
      return base / app_name;
    }
    case HostPaths::System::macos:
      return host.home / "Library" / "Application Support" / app_name;
    case HostPaths::System::linux_like:
    default: {
      // An empty XDG_DATA_HOME is treated like a missing one; joining the name to an empty base
      // would give a path relative to the current folder.
      const std::string* xdg = lookup(env, "XDG_DATA_HOME");
      const fs::path base =
          (xdg && !xdg->empty()) ? fs::path(*xdg) : host.home / ".local" / "share";
      return base / app_name;
    }
  }
}

// Reports each unprefixed name that holds something, whether or not the prefixed one is set as
// well. Having both is still reported, since the two can hold different paths.
std::vector<MisnamedIsolationVariable> misnamed_isolation_env(const Environment& env) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"DATA_DIR", "TAVRIN_DATA_DIR"}, {"PORTABLE_MODE", "TAVRIN_PORTABLE_MODE"}};
  std::vector<MisnamedIsolationVariable> misnamed;
  for (const auto& [bare, prefixed] : kPairs) {
    const std::string* value = lookup(env, bare);
    if (!value) continue;
    // A blank value asks for nothing, so it does not count as a misnamed setting.
    std::string trimmed = trim(*value);
    if (trimmed.empty()) continue;
    misnamed.push_back({std::string(bare), std::string(prefixed), std::move(trimmed)});
  }
  return misnamed;
}

// Builds the whole banner as text and writes nothing itself. For each misnamed variable it shows
// the value that is ignored and, next to it, the prefixed variable's value or that this is unset.
std::string isolation_env_message(const std::vector<MisnamedIsolationVariable>& misnamed,
                                  const Environment& env, const HostPaths& host) {
  std::vector<std::string> lines;
  lines.emplace_back("");
  lines.emplace_back(kRule);
  // `guard_isolation_env` replaces the words "REFUSING TO START" here when the override is on.
  // Rewording them in only one of the two places would leave the warning banner announcing a
  // refusal.
  lines.emplace_back("TAVRIN REFUSING TO START — ISOLATION VARIABLE HAS THE WRONG NAME");
  lines.emplace_back(kRule);
  for (const auto& item : misnamed) {
    lines.push_back("  " + item.bare + "=" + item.value + "   <-- this module NEVER reads " +
                    item.bare);
    const std::string* actual = lookup(env, item.prefixed);
    if (actual && !trim_view(*actual).empty()) {
      lines.push_back("  " + item.prefixed + "=" + *actual +
                      "   <-- but THIS is what the app will actually use");
      lines.push_back("       your " + item.bare +
                      " is being IGNORED. These are not the same path.");
    } else {
      lines.push_back("  " + item.prefixed + " is UNSET   <-- this is the name it reads");
    }
  }
  lines.emplace_back("");
  lines.emplace_back("  Your isolation setting is being IGNORED. Without this guard the app");
  lines.emplace_back("  would have silently used this directory instead:");
  lines.push_back("      " + default_data_dir(env, host).string());
  lines.emplace_back("  ...which on a developer machine is Orlen's LIVE database. That is");
  lines.emplace_back("  exactly how ZX-576 happened: a channel was renamed in the real DB by an");
  lines.emplace_back("  agent that believed it was sandboxed.");
  lines.emplace_back("");
  lines.emplace_back("  Fix: use the prefixed names.");
  lines.emplace_back("      TAVRIN_DATA_DIR=/tmp/...   TAVRIN_PORTABLE_MODE=true");
  lines.emplace_back("");
  lines.emplace_back("  Then assert isolation from the app's OWN resolved config — never from the");
  lines.emplace_back("  env vars you think you set:");
  lines.emplace_back("      app = create_app(); db = app.config().text(\"DATABASE_PATH\");");
  lines.emplace_back("      assert(db.starts_with(isolated_dir));  // or read the start line");
  lines.emplace_back("");
  // An empty list has no first element to name, so the text falls back to DATA_DIR.
  lines.push_back("  If this machine genuinely uses " +
                  (misnamed.empty() ? std::string("DATA_DIR") : misnamed.front().bare) +
                  " for something unrelated,");
  lines.emplace_back("  set TAVRIN_ALLOW_UNPREFIXED_ENV=1 to downgrade this to a warning.");
  lines.emplace_back(kRule);
  lines.emplace_back("");
  std::string text;
  // Puts line breaks between the lines only; the caller ends the last one when it writes the
  // banner.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text.push_back('\n');
    text += lines[i];
  }
  return text;
}

// Has three outcomes: nothing misnamed returns an empty list and writes nothing; an accepted
// override writes a warning and returns the findings; otherwise the banner is written and
// IsolationError is thrown. To protect the data folder it has to run before anything opens files
// there.
std::vector<MisnamedIsolationVariable> guard_isolation_env(const Environment& env,
                                                           const HostPaths& host,
                                                           std::ostream& err) {
  auto misnamed = misnamed_isolation_env(env);
  if (misnamed.empty()) return misnamed;
  const std::string banner = isolation_env_message(misnamed, env, host);
  const std::string* allow = lookup(env, "TAVRIN_ALLOW_UNPREFIXED_ENV");
  const std::string override_value = allow ? to_lower(trim_view(*allow)) : "";
  if (override_value == "1" || override_value == "yes" || override_value == "true") {
    err << replace_all(banner, "REFUSING TO START", "WARNING (override in effect)") << '\n';
    err.flush();
    return misnamed;
  }
  err << banner << '\n';
  // Flushes before throwing, so the banner is out even if the exception ends the process.
  err.flush();
  // The exception carries a one-line summary that pairs each wrong name with the right one, for
  // callers that show only the error's message.
  std::string message = "ZX-576: isolation variable(s) set under a name this app does not read: ";
  for (size_t i = 0; i < misnamed.size(); ++i) {
    if (i) message += ", ";
    message += misnamed[i].bare + " (should be " + misnamed[i].prefixed + ")";
  }
  throw IsolationError(message);
}

// Pieces are trimmed and blank ones dropped, so "a, ,b" gives two items and an empty text gives an
// empty list. An item cannot contain a comma.
std::vector<std::string> parse_env_list(std::string_view value) {
  std::vector<std::string> items;
  for (const auto& piece : split(value, ',')) {
    std::string item = trim(piece);
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

// Only "1", "yes" and "true" are true, in either case. Everything else is false without an error,
// including "on" and the empty text.
bool parse_env_flag(std::string_view value) {
  const std::string lowered = to_lower(value);
  return lowered == "1" || lowered == "yes" || lowered == "true";
}

// `variable` serves only the error message: `read_value` passes the environment name,
// `Config::integer` the setting's key.
int64_t parse_env_integer(std::string_view variable, std::string_view value) {
  const auto number = parse_integer(value);
  if (!number) {
    throw ConfigError(std::string(variable) + " must be a whole number, got " + quoted(value));
  }
  return *number;
}

// Blanks around the number are allowed, but nothing may follow it.
double parse_env_fraction(std::string_view variable, std::string_view value) {
  const std::string text = trim(value);
  const std::string lowered = to_lower(text);
  // Decimal notation only: strtod would also take hexadecimal floats.
  bool ok = !text.empty() && lowered.find('x') == std::string::npos;
  double number = 0;
  if (ok) {
    errno = 0;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so reaching the end of the text proves
    // that all of it was a number: "1.5s" stops before the "s" and is refused.
    ok = end == text.c_str() + text.size();
  }
  if (!ok) {
    throw ConfigError(std::string(variable) + " must be a number, got " + quoted(value));
  }
  return number;
}

// The origin is added to the image, script, connection and form sources with a leading space, so
// that without one the policy has no stray gaps. Frames are built apart, because 'none' has to
// stand alone in a source list and cannot be followed by an origin.
std::string default_content_security_policy(std::string_view feedback_origin) {
  const std::string origin = feedback_origin.empty() ? "" : " " + std::string(feedback_origin);
  const std::string frame_src =
      feedback_origin.empty() ? "frame-src 'none'" : "frame-src " + std::string(feedback_origin);
  return "default-src 'self'; img-src 'self' data:" + origin +
         "; style-src 'self' 'unsafe-inline'; script-src 'self'" + origin + "; connect-src 'self'" +
         origin + "; " + frame_src +
         "; object-src 'none'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'" +
         origin;
}

// The steps depend on their order: the data folder comes before the paths derived from it, and the
// table runs before the bootstrap password is looked at again. A malformed number in any table
// variable ends the load with a ConfigError.
Config Config::load(const Environment& env, const HostPaths& host) {
  Config config;
  // The data directory and what derives from it.
  const std::string* data_dir_var = lookup(env, "TAVRIN_DATA_DIR");
  fs::path data_dir;
  // Set but empty means the current folder; only a missing variable leads to the system's default
  // location.
  if (data_dir_var) {
    data_dir = data_dir_var->empty() ? fs::current_path() : fs::path(*data_dir_var);
  } else {
    data_dir = default_data_dir(env, host);
  }
  config.set("DATA_DIR", data_dir.string());
  config.set("DATABASE_PATH", (data_dir / kDatabaseFileName).string());
  config.set("INCOMING_DIR", (data_dir / "incoming").string());
  config.set("OUTGOING_DIR", (data_dir / "outgoing").string());
  config.set("LOG_DIR", (data_dir / "logs").string());
  config.set("EXPORT_DIR", (data_dir / "exports").string());
  // Of the folders below the data folder, this is the one with a variable of its own here; the
  // others follow DATA_DIR.
  const std::string* workspace = lookup(env, "TAVRIN_WORKSPACE_DIR");
  config.set("WORKSPACE_DIR", workspace ? *workspace : (data_dir / "workspaces").string());

  for (const auto& spec : kSettings) config.set(std::string(spec.key), read_value(spec, env));

  config.set("SESSION_COOKIE_HTTPONLY", true);
  // Without a name from the environment the owner is built from the process id, for example
  // "pid-4242", so processes running side by side on one system get different names.
  config.set("QUEUE_PROCESSING_OWNER", lookup(env, "TAVRIN_QUEUE_PROCESSING_OWNER")
                                           ? *lookup(env, "TAVRIN_QUEUE_PROCESSING_OWNER")
                                           : "pid-" + std::to_string(::getpid()));
  // The variable replaces the whole policy rather than adding to it, and one set to nothing gives
  // an empty policy.
  const std::string* csp = lookup(env, "TAVRIN_CONTENT_SECURITY_POLICY");
  config.set("CONTENT_SECURITY_POLICY",
             csp ? *csp : default_content_security_policy(kFeedbackOrigin));

  // No built-in signing key: without one, sessions are signed with a key that lives only as long
  // as this process.
  const std::string* secret = lookup(env, "TAVRIN_SECRET_KEY");
  // A key of only blanks counts as missing; any other is stored exactly as given, without
  // trimming. Only a supplied key is marked as configured, so `was_configured` can tell it from
  // the random one made below.
  if (secret && !trim_view(*secret).empty()) {
    config.set("SECRET_KEY", *secret);
    config.configured_.insert("SECRET_KEY");
  } else {
    config.set("SECRET_KEY", token_urlsafe(32));
  }
  // The table has already stored this variable's raw text. What is left is to mark a real password
  // as configured and to turn one made only of blanks into the empty text.
  const std::string* bootstrap = lookup(env, "TAVRIN_BOOTSTRAP_ADMIN_PASSWORD");
  if (bootstrap && !trim_view(*bootstrap).empty()) {
    config.configured_.insert("BOOTSTRAP_ADMIN_PASSWORD");
  } else {
    config.set("BOOTSTRAP_ADMIN_PASSWORD", "");
  }
  return config;
}

// Loaded on the first call and constant from then on; C++ makes simultaneous first calls wait for
// one load. If the load throws, nothing is kept and the next call tries again.
const Config& Config::process() {
  static const Config config = load(current_environment(), HostPaths::current());
  return config;
}

bool Config::has(std::string_view key) const { return values_.find(key) != values_.end(); }

// An unknown key throws instead of giving a default, so a misspelled name shows itself at once.
// Use `has`, or `flag` with `when_absent`, for a key that may be missing.
const OrderedJson& Config::get(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) throw std::out_of_range("unknown setting " + std::string(key));
  return it->second;
}

// Null reads as empty text, and values that are not strings come back as their JSON text.
std::string Config::text(std::string_view key) const {
  const OrderedJson& value = get(key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return to_json_text(value);
}

// Strings go through the same parser as environment variables, so an override of "false" or "0" is
// false, though both are non-empty strings.
bool Config::flag(std::string_view key) const {
  const OrderedJson& value = get(key);
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return parse_env_flag(value.get_ref<const std::string&>());
  if (value.is_number()) return value.get<double>() != 0.0;
  return !is_false_like(value);
}

// The default stands in only for a missing key; a key that is present but null reads as false.
bool Config::flag(std::string_view key, bool when_absent) const {
  return has(key) ? flag(key) : when_absent;
}

// Overrides are stored in the type they came in, so more than integers are accepted here: 2.9 is
// cut to 2, true gives 1, and a string is parsed. Null, arrays and objects throw.
int64_t Config::integer(std::string_view key) const {
  const OrderedJson& value = get(key);
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number()) return static_cast<int64_t>(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) return parse_env_integer(key, value.get_ref<const std::string&>());
  throw ConfigError(std::string(key) + " is not a whole number");
}

// Unlike `integer`, this does not take booleans: true throws a ConfigError.
double Config::number(std::string_view key) const {
  const OrderedJson& value = get(key);
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_env_fraction(key, value.get_ref<const std::string&>());
  throw ConfigError(std::string(key) + " is not a number");
}

// An array's items are trimmed and blank ones dropped, as for a comma-separated string. Any other
// type, null included, gives an empty list and no error.
std::vector<std::string> Config::list(std::string_view key) const {
  const OrderedJson& value = get(key);
  if (value.is_string()) return parse_env_list(value.get_ref<const std::string&>());
  std::vector<std::string> items;
  if (value.is_array()) {
    for (const auto& item : value) {
      std::string text = trim(item.is_string() ? item.get<std::string>() : to_json_text(item));
      if (!text.empty()) items.push_back(std::move(text));
    }
  }
  return items;
}

void Config::set(std::string key, OrderedJson value) {
  // Compared before the key is moved into the map, because its contents cannot be relied on
  // afterwards.
  const bool database_path = key == "DATABASE_PATH";
  values_[std::move(key)] = std::move(value);
  if (database_path) track_database_path();
}

// Keeps the answer to whether DATABASE_PATH names the attached database's file. The paths are
// compared as text, so another spelling of the same file does not match, and without an attached
// database the answer is false.
void Config::track_database_path() {
  database_matches_ = database_ && has("DATABASE_PATH") && text("DATABASE_PATH") == database_file_;
}

// Throws on every path, with a message that tells a missing database from one whose file differs
// from DATABASE_PATH. The key is checked with `has` first, so that a missing setting does not
// raise the error of `get` instead.
void Config::refuse_database() const {
  if (!database_) {
    throw std::logic_error("no database is attached to this configuration");
  }
  throw std::logic_error("DATABASE_PATH " + (has("DATABASE_PATH") ? text("DATABASE_PATH") : "") +
                         " is not the file of the attached database " + database_file_);
}

// Stores values as they are, without the parsing a table row gets, and anything but an object is
// ignored. Blank values are special only for the two secrets; for other keys they replace what was
// there.
void Config::apply_overrides(const OrderedJson& overrides) {
  if (!overrides.is_object()) return;
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    const std::string& key = it.key();
    const OrderedJson& value = it.value();
    const bool blank = value.is_null() || (value.is_string() &&
                                           trim_view(value.get_ref<const std::string&>()).empty());
    if (key == "SECRET_KEY" || key == "BOOTSTRAP_ADMIN_PASSWORD") {
      if (blank) {
        // A blank override never replaces the signing key with an empty one.
        if (key == "SECRET_KEY") continue;
        set(key, "");
        // A blank password clears the stored one and its mark together, so `was_configured` does
        // not report a password that is gone.
        configured_.erase(key);
        continue;
      }
      configured_.insert(key);
    }
    set(key, value);
  }
}

// Marks are set only for SECRET_KEY and BOOTSTRAP_ADMIN_PASSWORD, so other keys give false even
// when their variable was set.
bool Config::was_configured(std::string_view key) const {
  return configured_.find(key) != configured_.end();
}

// Creates the folders as the settings name them at the time of the call, so overrides have to be
// applied first. Folders inside the data folder are also narrowed to their owner.
void ensure_directories(Config& config) {
  const fs::path data_dir = fs::path(config.text("DATA_DIR")).lexically_normal();
  for (const char* key :
       {"DATA_DIR", "INCOMING_DIR", "OUTGOING_DIR", "LOG_DIR", "EXPORT_DIR", "WORKSPACE_DIR"}) {
    const fs::path folder(config.text(key));
    create_private_directories(folder);
    // The data folder holds the database, the settings and what destinations wrote: one made
    // wider by an older version or a wide umask is narrowed to its owner. A folder of its own
    // elsewhere (a workspace, say) is the person's to share.
    const fs::path inside = folder.lexically_normal().lexically_relative(data_dir);
    // With data in /srv/t, /srv/t/logs gives "logs" and the data folder itself gives ".", so both
    // are narrowed; /srv/w gives "../w" and is left alone. An empty result means that no relative
    // path exists, for example between an absolute and a relative one.
    if (inside.empty() || *inside.begin() == "..") continue;
    if (restrict_to_owner(folder)) {
      std::cerr << "Narrowed the permissions of " << folder.string() << " to its owner."
                << std::endl;
    }
  }
  // Derived again because an override may have moved DATA_DIR since the load. This also replaces a
  // DATABASE_PATH that was overridden by itself, and storing it through `set` refreshes the match
  // with an attached database.
  config.set("DATABASE_PATH", (fs::path(config.text("DATA_DIR")) / kDatabaseFileName).string());
}

}  // namespace tavrin::platform
