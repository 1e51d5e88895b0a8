#include "web/downloads/downloads_routes.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/repositories/base.h"
#include "platform/text.h"
#include "web/api_gate.h"
#include "web/downloads/blob_sas.h"
#include "web/session_auth.h"

namespace tavrin::web {

using http::Request;
using http::Response;
using platform::Config;
using platform::Json;
using platform::OrderedJson;

namespace {

constexpr std::string_view kAuditAction = "INSTALLER_DOWNLOAD";
constexpr int64_t kDefaultLifetimeHours = 24;
// Beyond a century the expiry no longer fits the clock's range; no link should live that long.
constexpr int64_t kMaxLifetimeHours = 24LL * 365 * 100;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One or more digits from `pos`; gives the position after them, or none.
std::optional<size_t> digits_at(std::string_view text, size_t pos) {
  const size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == start) return std::nullopt;
  return pos;
}

// The lifetime of a link: RELEASES_SAS_TTL_HOURS, with 0, an empty value or anything that is
// not a positive whole number counting as 24.
int64_t link_lifetime_hours(const Config& config) {
  if (!config.has("RELEASES_SAS_TTL_HOURS")) return kDefaultLifetimeHours;
  const OrderedJson& value = config.get("RELEASES_SAS_TTL_HOURS");
  if (value.is_number_integer()) {
    const int64_t hours = value.get<int64_t>();
    if (hours > 0) return hours;
  }
  return kDefaultLifetimeHours;
}

// Writing the audit row never changes the answer.
void audit(const Request& request, const Config& config, const Json& details) {
  try {
    platform::log_audit(config, kAuditAction, platform::to_json_text(details), actor(request));
  } catch (...) {
  }
}

Response refusal(int status, std::string_view reason, const std::string& text) {
  OrderedJson body = OrderedJson::object();
  body["error"] = text;
  body["reason"] = reason;
  return Response::json(body, status);
}

Response issue_link(Request& request, const Config& config) {
  const std::string version = request.path_params["version"];
  const std::string platform_name = request.path_params["platform"];
  const std::string filename = request.path_params["filename"];

  const auto reject = [&](int status, std::string_view reason, const std::string& text) {
    audit(request, config, Json{{"detail", text}, {"reason", reason}, {"result", "rejected"}});
    return refusal(status, reason, text);
  };

  // In this order, so that a refused version is not looked at further.
  if (!is_installer_version(version)) {
    return reject(400, "invalid_version", "Version does not match semver.");
  }
  if (!is_installer_platform(platform_name)) {
    return reject(400, "invalid_platform", "Unsupported platform.");
  }
  if (!is_installer_filename(filename)) {
    return reject(400, "invalid_filename", "Filename does not match allowlist.");
  }

  const std::string account = config.text("RELEASES_STORAGE_ACCOUNT");
  const std::string container = config.text("RELEASES_CONTAINER");
  const std::string account_key = config.text("RELEASES_ACCOUNT_KEY");
  Json missing = Json::array();
  if (account.empty()) missing.push_back("RELEASES_STORAGE_ACCOUNT");
  if (container.empty()) missing.push_back("RELEASES_CONTAINER");
  if (account_key.empty()) missing.push_back("RELEASES_ACCOUNT_KEY");
  if (!missing.empty()) {
    constexpr std::string_view reason = "releases_storage_unconfigured";
    audit(request, config,
          Json{{"missing_config", missing}, {"reason", reason}, {"result", "rejected"}});
    return refusal(503, reason,
                   "Installer downloads are not configured on this server. Contact your "
                   "administrator.");
  }

  const std::string blob_name = "releases/" + version + "/" + platform_name + "/" + filename;
  const int64_t ttl_hours = link_lifetime_hours(config);
  std::string sas;
  std::chrono::sys_seconds expiry{};
  try {
    if (ttl_hours > kMaxLifetimeHours) {
      throw SasSigningError("the link lifetime of " + std::to_string(ttl_hours) +
                            " hours is out of range");
    }
    expiry = std::chrono::floor<std::chrono::seconds>(platform::Clock::now()) +
             std::chrono::hours(ttl_hours);
    sas = blob_read_sas({account, container, blob_name, account_key, expiry});
  } catch (const std::exception& error) {
    return reject(500, "sas_generation_failed",
                  std::string("Failed to issue SAS token: ") + error.what());
  }

  const std::string url = blob_url(account, container, blob_name, sas);
  const std::string expires_at = platform::utc_iso(expiry);
  audit(request, config,
        Json{{"blob_name", blob_name},
             {"expires_at", expires_at},
             {"filename", filename},
             {"platform", platform_name},
             {"result", "issued"},
             {"ttl_hours", ttl_hours},
             {"version", version}});
  OrderedJson body = OrderedJson::object();
  body["url"] = url;
  body["expires_at"] = expires_at;
  return Response::json(body);
}

}  // namespace

bool is_installer_version(std::string_view version) {
  size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= version.size() || version[pos] != '.') return false;
      ++pos;
    }
    const auto after = digits_at(version, pos);
    if (!after) return false;
    pos = *after;
  }
  if (pos == version.size()) return true;
  if (version[pos] != '-' || pos + 1 == version.size()) return false;
  for (++pos; pos < version.size(); ++pos) {
    if (!is_lower_or_digit(version[pos]) && version[pos] != '.') return false;
  }
  return true;
}

bool is_installer_platform(std::string_view platform_name) {
  return platform_name == "mac-arm64" || platform_name == "win-x64";
}

bool is_installer_filename(std::string_view filename) {
  constexpr std::string_view extensions[] = {".zip", ".exe", ".yml"};
  bool known_extension = false;
  for (const auto extension : extensions) {
    known_extension =
        known_extension || (filename.size() > extension.size() && filename.ends_with(extension));
  }
  if (!known_extension) return false;
  for (const char c : filename) {
    if (!is_ascii_letter(c) && !is_digit(c) && c != '.' && c != '_' && c != ' ' && c != '-') {
      return false;
    }
  }
  return true;
}

std::shared_ptr<http::RouteGroup> make_downloads_group(const WebContext& context) {
  auto config = context.config;
  auto group =
      std::make_shared<http::RouteGroup>("downloads", "/api/downloads", http::Access::signed_in);

  // The gate: every endpoint of the group needs a signed-in user while sign-in is required, and
  // a state-changing call needs the session's CSRF token.
  group->before(make_api_gate(config, {}));

  group->get("/<version>/<platform>/<filename>",
             api_login_required(
                 config, [config](Request& request) { return issue_link(request, *config); }));
  return group;
}

}  // namespace tavrin::web
