/*
 * Runs connection checks described as JSON and turns each outcome into a status, a summary and
 * details. A check passes from run_check, which cleans its type and catches failures, to a
 * short-lived Check object, whose method for that type returns a result or throws; a throw becomes
 * a failed result. Profiles loop over run_check, grade the list with overall_status, then store
 * and audit the run. The quick acknowledgement test is a separate path that fills one result
 * object step by step and leaves early at the first obstacle. Both paths read loosely typed input
 * through the small helpers, where an empty text or 0 stands for an absent value.
 */
#include "engine/monitoring/integration_diagnostics.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/delivery/destination_connectors.h"
#include "engine/mllp/mllp.h"
#include "hl7/codec/validation.h"
#include "platform/clock.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/integration_profile_repository.h"
#include "platform/stop_token.h"
#include "platform/text.h"
#include "web/accounts/secret_masking.h"
#include "web/accounts/trusted_header.h"

namespace tavrin::engine {

namespace {

namespace fs = std::filesystem;
using platform::Config;
using Clock = std::chrono::steady_clock;

// Sent by an MLLP check whose own message is blank. It is a patient query (QRY^A19), and its
// segments are parted by a bare carriage return, as HL7 v2 demands; a line feed here would break
// the message.
constexpr const char* kProbeMessage =
    "MSH|^~\\&|CHK|VARNEL|DEST|FAC|20260313090000||QRY^A19|CHK1|P|2.5.1\r"
    "QRD|20260313090000|R|I|CHK1|||1^RD|123456^^^MAIN^MR";

// Callers trim the text and read an empty one as "not given", which is what starts their fallbacks
// to settings or defaults.
std::string text_at(const OrderedJson& map, std::string_view key) {
  return platform::member_as_text(map, key, platform::AsText::scalar);
}

// Ports and retry counts: whole numbers, 0 when absent or not one.
int64_t whole_at(const OrderedJson& map, std::string_view key) {
  // Fractions are cut and text is trimmed first: 2575 and " 2575 " both give 2575, and 2.9 gives
  // 2. Booleans, objects and text that parse_integer refuses give 0, which the callers read as "no
  // port" or "no retries".
  const OrderedJson value = platform::field(map, key);
  if (value.is_number_integer()) return value.get<int64_t>();
  // Infinity and NaN have no integer value and casting them is undefined, so they fall through to
  // 0.
  if (value.is_number_float() && std::isfinite(value.get<double>())) {
    return static_cast<int64_t>(value.get<double>());
  }
  if (value.is_string()) {
    return platform::parse_integer(platform::trim(value.get<std::string>())).value_or(0);
  }
  return 0;
}

// A URL as answers show it: user information masked.
std::string shown_url(const std::string& url) {
  // The masking works on JSON values, so the URL is wrapped in one and unwrapped again. If the
  // masked value is no longer text, an empty string is shown and not the raw URL.
  const OrderedJson masked = web::mask_secrets(OrderedJson(url));
  return masked.is_string() ? masked.get<std::string>() : std::string();
}

// The type stays empty here because the check methods do not know under which name they were run;
// run_check fills it in.
CheckResult result(std::string status, std::string summary, OrderedJson details) {
  return CheckResult{"", std::move(status), std::move(summary), std::move(details)};
}

// One check during its run. It keeps references to the configuration and to the check's JSON, so
// both must outlive it; run_check uses it as a temporary within one statement. Methods report a
// missing configuration or a poor answer as a warning, and a failure by throwing, which run_check
// turns into a failed result.
class Check {
 public:
  Check(const Config& config, const OrderedJson& check) : config_(config), check_(check) {
    double seconds = 0.0;
    const OrderedJson given = platform::field(check, "timeout");
    // The time-out may come as a number or as text. atof gives 0 for text that does not start with
    // a number, so unreadable text ends up at the configured default below.
    if (given.is_number())
      seconds = given.get<double>();
    else if (given.is_string())
      seconds = std::atof(given.get<std::string>().c_str());
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // takes the default, just as 0 and negative values do.
    if (!(seconds > 0.0) || !std::isfinite(seconds)) {
      seconds = static_cast<double>(config.integer("DEFAULT_TIMEOUT_SECONDS"));
    }
    // Keeps even the configured default within 0.1 to 600 seconds: 0.02 becomes 0.1 and 3600
    // becomes 600.
    timeout_ = std::clamp(seconds, 0.1, 600.0);
    // -1 becomes 0 and 500 becomes 100, which bounds how long the loop in probe can go on.
    retries_ = std::clamp<int64_t>(whole_at(check, "retries"), 0, 100);
  }

  // Anything not matched ends in the SAML check, so the caller must first test the type against
  // kCheckTypes. A new type needs both an entry there and a branch here.
  CheckResult run(const std::string& type) const {
    if (type == "app_config") return app_config();
    if (type == "filesystem") return filesystem();
    if (type == "auth_providers") return auth_providers();
    if (type == "tcp") return tcp();
    if (type == "http") return http();
    if (type == "mllp") return mllp();
    if (type == "smtp") return smtp();
    if (type == "ldap") return ldap();
    if (type == "oidc") return oidc();
    return saml();
  }

 private:
  // Up to 1 + retries connections, 0.5 s apart; the last failure is raised.
  void probe(const std::string& host, int64_t port) const {
    // Host, allowlist and port are tested before a socket exists and outside the retry loop, so a
    // bad request fails at once and is not tried again.
    if (host.empty()) throw std::invalid_argument("A host is required.");
    _assert_allowed_host(config_, host);
    if (port < 1 || port > 65535) {
      throw std::invalid_argument("Invalid port: " + std::to_string(port));
    }
    // Poco counts a Timespan in microseconds: 2.5 seconds become 2,500,000.
    const Poco::Timespan span(static_cast<Poco::Timespan::TimeDiff>(timeout_ * 1e6));
    // A stop of the process cuts the attempt under way and every one still to come.
    platform::StopToken& stop = platform::process_stop();
    // With retries at 2 the attempts are 0, 1 and 2, with two pauses between them; a failure of
    // attempt 2 leaves the loop through the throw.
    for (int64_t attempt = 0;; ++attempt) {
      try {
        // Building the address also resolves the host name. It sits inside the try so that a
        // failed lookup is retried like a failed connection.
        const Poco::Net::SocketAddress address(host, static_cast<Poco::UInt16>(port));
        Poco::Net::StreamSocket socket(address.family());
        {
          // The inner block ends the cut's lifetime before the socket is closed, so it covers the
          // connecting alone.
          const platform::CutOnStop cut(stop, socket);
          socket.connect(address, span);
        }
        socket.close();
        return;
      } catch (const Poco::Exception& error) {
        // A connection cut by a stop also arrives here as a Poco exception; asking for the stop as
        // well ends the loop even when retries are left. displayText keeps the detail that a plain
        // what() of a Poco exception lacks.
        if (attempt >= retries_ || stop.stop_requested()) {
          throw std::runtime_error(error.displayText());
        }
      }
      // The pause gives false when a stop comes during the wait, so no further attempt begins.
      if (!stop.pause(std::chrono::milliseconds(500))) throw platform::StopRequested();
    }
  }

  // Reads settings only and opens no connection. Each finding adds an issue, and one issue is
  // enough for a warning; this check has no failed outcome of its own.
  CheckResult app_config() const {
    std::vector<std::string> issues;
    if (!config_.was_configured("SECRET_KEY")) issues.emplace_back("SECRET_KEY is still default");
    if (config_.list("ALLOWED_DESTINATION_HOSTS").empty()) {
      issues.emplace_back("Outbound host allowlist is empty");
    }
    OrderedJson details = {{"issues", issues}};
    if (issues.empty()) return result("passed", "Application configuration looks healthy", details);
    return result("warning", platform::join(issues, "; "), details);
  }

  // Tries each configured directory with a real write, since existence alone does not show that
  // files can be created there. The lists and the summary name the setting keys; the paths
  // themselves are in the details.
  CheckResult filesystem() const {
    OrderedJson paths = OrderedJson::object();
    std::vector<std::string> missing;
    std::vector<std::string> writable;
    for (const char* key : {"DATA_DIR", "INCOMING_DIR", "OUTGOING_DIR", "LOG_DIR", "EXPORT_DIR"}) {
      // Settings that are absent or blank are left out of paths, so they do not count against the
      // result.
      if (!config_.has(key)) continue;
      const std::string path = config_.text(key);
      if (path.empty()) continue;
      paths[key] = path;
      std::error_code error;
      // The error_code form does not throw: a path that is missing, unreadable or a plain file is
      // noted as missing, and the loop goes on to the next directory.
      if (!fs::is_directory(path, error)) {
        missing.emplace_back(key);
        continue;
      }
      const fs::path probe = fs::path(path) / ".write-test";
      bool wrote = false;
      {
        // The block closes the file before it is removed, which platforms that refuse to delete
        // open files need. The flush comes before the state is read because a full disk may show
        // only once the buffered bytes are written out.
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        out << "ok";
        out.flush();
        wrote = static_cast<bool>(out);
      }
      // A failed removal is ignored and does not change the verdict, which rests on the write.
      fs::remove(probe, error);
      if (wrote) writable.emplace_back(key);
    }
    // Every configured directory must be writable: five set and one missing gives 4 against 5, a
    // warning. With none set, 0 equals 0 and the check passes.
    const bool all = writable.size() == paths.size();
    return result(all ? "passed" : "warning",
                  "Writable directories: " + platform::join(writable, ", "),
                  {{"paths", paths}, {"missing", missing}, {"writable", writable}});
  }

  // Reports what the configuration resolves to and contacts no provider, so the status is passed
  // in every case. The summary lists the enabled providers in a fixed order, or the mode when none
  // is enabled.
  CheckResult auth_providers() const {
    const web::AuthProviderSummary summary = web::resolve_auth_providers(config_);
    std::vector<std::string> on;
    if (summary.local) on.emplace_back("local");
    if (summary.ldap) on.emplace_back("ldap");
    if (summary.sso) on.emplace_back("sso");
    if (summary.oidc) on.emplace_back("oidc");
    if (summary.saml) on.emplace_back("saml");
    std::string mode = summary.mode.empty() ? "local" : summary.mode;
    return result("passed", on.empty() ? mode : platform::join(on, ", "), summary.to_json());
  }

  // Has no branch for failure: probe throws when the host, the port or the connection is no good,
  // and reaching the return means that the connection opened.
  CheckResult tcp() const {
    const std::string host = platform::trim(text_at(check_, "host"));
    const int64_t port = whole_at(check_, "port");
    probe(host, port);
    return result("passed", "TCP connection to " + host + ":" + std::to_string(port) + " succeeded",
                  {{"host", host}, {"port", port}});
  }

  // An answer below 400 passes; a 404 or 500 is a warning, since the server was reached. A failed
  // exchange throws and so becomes a failed result.
  CheckResult http() const {
    const std::string url = platform::trim(text_at(check_, "url"));
    if (url.empty()) throw std::invalid_argument("A URL is required.");
    std::string method = platform::to_upper(platform::trim(text_at(check_, "method")));
    if (method.empty()) method = "GET";
    const HttpAnswer answer = fetch_http(config_, url, method, seconds());
    // The summary and details use the masked form, while the request above needs the URL as given.
    const std::string shown = shown_url(url);
    return result(answer.status < 400 ? "passed" : "warning",
                  "HTTP " + std::to_string(answer.status) + " from " + shown,
                  {{"status_code", answer.status}, {"url", shown}});
  }

  CheckResult mllp() const {
    const std::string host = platform::trim(text_at(check_, "host"));
    const int64_t port = whole_at(check_, "port");
    // With connect_only the port is merely opened, with the retries of probe. Without it a message
    // is sent once and the reply is read.
    if (platform::json_is_truthy(platform::field(check_, "connect_only"))) {
      probe(host, port);
      return result("passed", "MLLP port open on " + host + ":" + std::to_string(port),
                    {{"host", host}, {"port", port}});
    }
    if (host.empty()) throw std::invalid_argument("A host is required.");
    // This path does not pass through probe, so the allowlist has to be asked here before the
    // message is sent.
    _assert_allowed_host(config_, host);
    std::string message = text_at(check_, "message");
    // Only the test for blankness trims; a given message is sent with its own spacing and line
    // ends.
    if (platform::trim(message).empty()) message = kProbeMessage;
    const MllpTlsOptions tls = mllp_tls_options(check_);
    const MllpSendResult sent = send_hl7_mllp(host, static_cast<int>(port), message, timeout_,
                                              tls.use_tls, tls.tls_verify, tls.server_hostname);
    // An exchange that ends without success is a warning and carries the reply and the error text,
    // or null when there is none.
    return result(sent.success ? "passed" : "warning", "MLLP probe completed",
                  {{"ack", sent.ack},
                   {"ack_code", sent.ack_code},
                   {"success", sent.success},
                   {"error", sent.error ? OrderedJson(*sent.error) : OrderedJson(nullptr)}});
  }

  // Host and port fall back separately: first the check, then the SMTP settings, then 587 for the
  // port. Only the port is opened; no SMTP command is sent and no login is tried.
  CheckResult smtp() const {
    std::string host = platform::trim(text_at(check_, "host"));
    if (host.empty()) host = platform::trim(config_.text("SMTP_HOST"));
    int64_t port = whole_at(check_, "port");
    if (port == 0) port = config_.integer("SMTP_PORT");
    if (port == 0) port = 587;
    probe(host, port);
    return result("passed", "SMTP port open on " + host + ":" + std::to_string(port),
                  {{"host", host}, {"port", port}});
  }

  CheckResult ldap() const {
    std::string uri_text = platform::trim(text_at(check_, "uri"));
    if (uri_text.empty()) uri_text = platform::trim(config_.text("LDAP_SERVER_URI"));
    if (uri_text.empty()) {
      return result("warning", "LDAP server URI is not configured", {{"uri", ""}});
    }
    std::string host;
    int64_t port = 0;
    std::string scheme;
    try {
      const Poco::URI uri(uri_text);
      host = uri.getHost();
      // Gives 0 when the URI names no port, so that the choice by scheme below can be made.
      port = uri.getSpecifiedPort();
      scheme = platform::to_lower(uri.getScheme());
    } catch (const Poco::Exception&) {
      // Read by hand below.
    }
    // A bare name such as "dc1.local" parses as a path and leaves the host empty. Reading by hand
    // takes the text after "://", or all of it, up to the first colon or slash.
    if (host.empty()) {
      const auto start = uri_text.find("://");
      const std::string rest = start == std::string::npos ? uri_text : uri_text.substr(start + 3);
      host = rest.substr(0, rest.find_first_of(":/"));
    }
    // Without "://" the whole text lands in scheme; it is then not "ldaps", and the port becomes
    // 389.
    if (scheme.empty()) scheme = platform::to_lower(uri_text.substr(0, uri_text.find("://")));
    if (port == 0) port = scheme == "ldaps" ? 636 : 389;
    probe(host, port);
    return result("passed", "LDAP port open on " + host + ":" + std::to_string(port),
                  {{"uri", shown_url(uri_text)}, {"host", host}, {"port", port}});
  }

  CheckResult oidc() const {
    std::string url = platform::trim(text_at(check_, "discovery_url"));
    if (url.empty()) url = platform::trim(config_.text("OIDC_DISCOVERY_URL"));
    // The details are JSON null here, not unset, so the answer still has a details member.
    if (url.empty()) return result("warning", "OIDC discovery URL is not configured", nullptr);
    const HttpAnswer answer = fetch_http(config_, url, "GET", seconds());
    const std::string shown = shown_url(url);
    // Stricter than the HTTP check: without a discovery document there is nothing to grade, so an
    // error status throws and gives a failed result, not a warning.
    if (answer.status >= 400) {
      throw std::runtime_error("OIDC discovery answered HTTP " + std::to_string(answer.status) +
                               " from " + shown);
    }
    const OrderedJson document = platform::parse_json_or_discarded(answer.body);
    // Text that does not parse and JSON that is not an object, such as a list, both stop here, so
    // the member lookups below work on an object.
    if (!document.is_object()) {
      throw std::runtime_error("OIDC discovery document from " + shown + " is not JSON");
    }
    // Looking up an absent key with [] on a constant JSON object is undefined, so presence is
    // tested first and a gap is shown as null.
    auto member = [&](const char* key) {
      return document.contains(key) ? document[key] : OrderedJson(nullptr);
    };
    // Both endpoints are needed to pass. The issuer is only reported: a document without it can
    // still pass.
    const bool complete = !platform::is_empty_value(member("authorization_endpoint")) &&
                          !platform::is_empty_value(member("token_endpoint"));
    return result(complete ? "passed" : "warning", "OIDC discovery loaded from " + shown,
                  {{"issuer", member("issuer")},
                   {"authorization_endpoint", member("authorization_endpoint")},
                   {"token_endpoint", member("token_endpoint")}});
  }

  // Compares configuration only and contacts no identity provider. Each of the three values comes
  // from the check, or from its setting when the check leaves it blank; one still empty gives a
  // warning that names it.
  CheckResult saml() const {
    auto value = [&](const char* key, const char* setting) {
      std::string given = platform::trim(text_at(check_, key));
      return given.empty() ? platform::trim(config_.text(setting)) : given;
    };
    const std::string entity_id = value("entity_id", "SAML_IDP_ENTITY_ID");
    const std::string sso_url = value("sso_url", "SAML_IDP_SSO_URL");
    const std::string certificate = value("certificate", "SAML_IDP_X509_CERT");
    std::vector<std::string> missing;
    if (entity_id.empty()) missing.emplace_back("entity_id");
    if (sso_url.empty()) missing.emplace_back("sso_url");
    if (certificate.empty()) missing.emplace_back("certificate");
    OrderedJson details = {
        {"entity_id", entity_id}, {"sso_url", shown_url(sso_url)}, {"certificate", certificate}};
    if (missing.empty()) return result("passed", "SAML configuration present", details);
    return result("warning", "Missing SAML settings: " + platform::join(missing, ", "), details);
  }

  // Whole seconds for fetch_http, at least 1: 0.1 rounds to 0 and is raised to 1, while 2.5 rounds
  // to 3.
  long seconds() const { return std::max<long>(1, std::lround(timeout_)); }

  const Config& config_;
  const OrderedJson& check_;
  double timeout_ = 10.0;
  // Read by probe alone, so it has no effect on the HTTP and OIDC checks or on a full MLLP
  // exchange.
  int64_t retries_ = 0;
};

// Must name the same types as the branches of Check::run; run_check refuses whatever is not
// listed.
constexpr std::string_view kCheckTypes[] = {"app_config", "filesystem", "auth_providers", "tcp",
                                            "http",       "mllp",       "smtp",           "ldap",
                                            "oidc",       "saml"};

// ---- The quick acknowledgement test ---------------------------------------------------------

using Step = QuickAckTestResult::Step;

// The order of the keys is their priority, and a blank value does not hide a later spelling: a
// blank controlId lets testControlId count.
std::string first_text(const OrderedJson& request, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const std::string value = platform::trim(text_at(request, key));
    if (!value.empty()) return value;
  }
  return "";
}

// Besides empty values, false and 0 count as not given, so the search goes on: {"useTls": false,
// "use_tls": true} gives true. Do not use it where an explicit false must be kept, because the
// result would be null.
OrderedJson first_value(const OrderedJson& request, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const OrderedJson value = platform::field(request, key);
    if (!platform::is_empty_value(value) && value != OrderedJson(false) &&
        value != OrderedJson(0)) {
      return value;
    }
  }
  return nullptr;
}

// Gives whole seconds from 1 to 120, with fractions cut: 2.9 becomes 2 and 500 becomes 120. A
// numeric 0 is dropped by first_value and the configured default takes its place; if that is 0
// too, 10 is used.
int64_t quick_timeout(const OrderedJson& request, const Config& config) {
  OrderedJson given = first_value(request, {"timeout", "timeoutSeconds"});
  if (given.is_null()) given = config.integer("DEFAULT_TIMEOUT_SECONDS");
  int64_t seconds = 10;
  if (given.is_number() && std::isfinite(given.get<double>())) {
    seconds = given.get<double>() == 0.0 ? 10 : static_cast<int64_t>(given.get<double>());
  } else if (given.is_string()) {
    // Text is read from its start, so "30s" gives 30. Text without a leading number makes stod
    // throw, and the 10 set above stays; "0.5" is cut to 0 and raised to 1 by the clamp.
    try {
      size_t used = 0;
      const double parsed = std::stod(platform::trim(given.get<std::string>()), &used);
      if (std::isfinite(parsed)) seconds = static_cast<int64_t>(parsed);
    } catch (const std::exception&) {
    }
  }
  return std::clamp<int64_t>(seconds, 1, 120);
}

// The control ID lands in MSH-10, the field a receiver echoes in its acknowledgement. Only this
// default message gets it; a message supplied in the request is not rewritten to carry it.
std::string default_quick_message(const std::string& control_id) {
  return "MSH|^~\\&|DEDIVUREZ|TEST|REMOTE|TEST|20260627090000||ADT^A01|" + control_id +
         "|T|2.5.1\rEVN|A01|20260627090000\rPID|1||QACK001^^^TEST^MR||QUICK^TEST||19700101|U";
}

// Gives every failure around the connection the same three steps. It leaves the acknowledgement
// fields and the round trip untouched, so they stay empty, and role, endpoint and control ID
// remain as evidence.
void transport_failure(QuickAckTestResult& out, const std::string& code, const std::string& summary,
                       const std::string& next_action) {
  out.success = false;
  out.status = "failed";
  out.result_code = code;
  out.summary = summary;
  out.next_action = next_action;
  out.steps = {{"Connected", "blocked", summary},
               {"MLLP exchange", "blocked", "No HL7 message was exchanged."},
               {"Next action", "warn", next_action}};
}

// The kind of a failed exchange, read from the transport's own text.
std::string failure_code(const MllpSendError& error) {
  // The time-out flag is asked before any text. The rest depends on the wording of the transport's
  // messages, compared in lower case, and the first match wins: "Connection refused" gives
  // refused. Changing those messages, or the order here, changes the code and the advice that the
  // user sees.
  if (error.timed_out()) return "timeout";
  const std::string text = platform::to_lower(error.what());
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("refused")) return "refused";
  if (has("host not found") || has("no address") || has("resolve") || has("name or service") ||
      has("dns")) {
    return "dns_error";
  }
  if (has("ssl") || has("tls") || has("certificate") || has("handshake")) return "tls_error";
  if (has("invalid port")) return "invalid_request";
  return "network_error";
}

}  // namespace

OrderedJson CheckResult::to_json() const {
  OrderedJson out = {{"type", type}, {"status", status}, {"summary", summary}};
  // Unset details leave the member out; details holding JSON null are still written.
  if (details) out["details"] = *details;
  return out;
}

// Counts only "passed", so warnings and failures weigh the same: one passed and one failed gives
// "warning", while two warnings with nothing passed give "failed".
std::string overall_status(const std::vector<CheckResult>& results) {
  const auto passed = std::count_if(results.begin(), results.end(),
                                    [](const CheckResult& r) { return r.status == "passed"; });
  // count_if gives a signed number, so the size is cast to compare like with like. An empty list
  // compares 0 with 0 and passes.
  if (passed == static_cast<std::ptrdiff_t>(results.size())) return "passed";
  return passed > 0 ? "warning" : "failed";
}

OrderedJson QuickAckTestResult::to_json() const {
  OrderedJson step_list = OrderedJson::array();
  for (const Step& step : steps) {
    step_list.push_back({{"label", step.label}, {"status", step.status}, {"detail", step.detail}});
  }
  // Null unless a round trip was measured, so a test that failed early is not mistaken for one
  // that took 0 ms.
  const OrderedJson trip = round_trip_ms ? OrderedJson(*round_trip_ms) : OrderedJson(nullptr);
  return OrderedJson{{"success", success},
                     {"status", status},
                     {"mode", mode},
                     {"role", role},
                     {"protocol", protocol},
                     {"framing", framing},
                     {"resultCode", result_code},
                     {"summary", summary},
                     {"nextAction", next_action},
                     {"ackCode", ack_code},
                     {"ack", ack},
                     {"testedAt", tested_at},
                     {"endpoint", endpoint},
                     {"roundTripMs", trip},
                     {"steps", step_list},
                     {"evidence",
                      {{"host", host},
                       {"port", port},
                       {"endpoint", endpoint},
                       {"timeoutSeconds", timeout_seconds},
                       {"controlId", control_id},
                       {"roundTripMs", trip},
                       {"persistence", "not persisted"},
                       {"runtimeLifecycle", "not started"}}}};
}

IntegrationDiagnosticsService::IntegrationDiagnosticsService(std::shared_ptr<const Config> config)
    : config_(std::move(config)) {}

CheckResult IntegrationDiagnosticsService::run_check(const OrderedJson& given) const {
  // Input that is not an object becomes an empty check, which then runs as "app_config" through
  // the default type below. The local copy also outlives the Check that refers to it.
  const OrderedJson check = given.is_object() ? given : OrderedJson::object();
  std::string type = platform::to_lower(platform::trim(text_at(check, "type")));
  if (type.empty()) type = "app_config";
  // A copy of the check goes back only with its credentials masked.
  const auto failed = [&](const std::string& summary) {
    return CheckResult{type, "failed", summary, web::mask_secrets(check)};
  };
  // This guard is what keeps an unknown type from reaching the last branch of Check::run and being
  // answered as a SAML check.
  if (std::find(std::begin(kCheckTypes), std::end(kCheckTypes), type) == std::end(kCheckTypes)) {
    return failed("Unsupported check type: " + type);
  }
  // Poco's exceptions derive from std::exception, so their handler has to come first; in the
  // general one, what() would give only the kind of error without its detail. The last handler
  // takes anything else.
  try {
    CheckResult outcome = Check(*config_, check).run(type);
    if (outcome.type.empty()) outcome.type = type;
    return outcome;
  } catch (const Poco::Exception& error) {
    return failed(error.displayText());
  } catch (const std::exception& error) {
    return failed(error.what());
  } catch (...) {
    return failed("The check failed.");
  }
}

OrderedJson IntegrationDiagnosticsService::run_profile(int64_t profile_id) const {
  const auto profile = platform::IntegrationProfileRepository(*config_).get(profile_id);
  // A profile that does not exist is an error for the caller, unlike a failing check, which is
  // part of a normal run.
  if (!profile) throw IntegrationProfileNotFound();
  return run_profile(*profile);
}

OrderedJson IntegrationDiagnosticsService::run_profile(const OrderedJson& profile) const {
  if (!profile.is_object()) throw IntegrationProfileNotFound();
  const OrderedJson config = platform::field(profile, "config_json");
  // A profile without a proper list of checks runs as an empty one: it is stored with "0 / 0
  // checks passed" and the status "passed".
  const OrderedJson checks =
      config.is_object() && config.contains("checks") && config["checks"].is_array()
          ? config["checks"]
          : OrderedJson::array();
  std::vector<CheckResult> results;
  // The checks run one after another, so the time of a run is the sum of their waits. A failed
  // check does not stop the ones after it, since run_check turns the failure into a result.
  for (const OrderedJson& check : checks) results.push_back(run_check(check));
  const auto passed = std::count_if(results.begin(), results.end(),
                                    [](const CheckResult& r) { return r.status == "passed"; });
  const std::string status = overall_status(results);
  const std::string summary =
      std::to_string(passed) + " / " + std::to_string(results.size()) + " checks passed";
  OrderedJson result_list = OrderedJson::array();
  for (const CheckResult& r : results) result_list.push_back(r.to_json());
  const std::string name = text_at(profile, "name");
  const OrderedJson id = platform::field(profile, "id");
  // The run is stored after all checks are done, because its ID goes into the answer. An ID that
  // is not an integer is stored as null, and the profile's name is kept with the results. Errors
  // from storing or auditing are not caught here and reach the caller.
  const int64_t run_id = platform::IntegrationProfileRepository(*config_).create_run(
      OrderedJson{{"profile_id", id.is_number_integer() ? id : OrderedJson(nullptr)},
                  {"status", status},
                  {"summary", summary},
                  {"details_json", {{"results", result_list}, {"profile_name", name}}}});
  platform::log_audit(*config_, "INTEGRATION_PROFILE_RUN",
                      "Profile " + name + " executed with status " + status, "system");
  return OrderedJson{{"run_id", run_id},
                     {"profile", profile},
                     {"status", status},
                     {"summary", summary},
                     {"results", result_list}};
}

// The descriptive fields are filled first, so that even an early exit carries them as evidence.
// Then come, in order, the framing, the local acknowledgement, the presence of host and port, the
// port number, the allowlist and at last the exchange; each failure returns at once with its own
// advice.
QuickAckTestResult IntegrationDiagnosticsService::run_quick_hl7_ack_test(
    const OrderedJson& given) const {
  const OrderedJson request = given.is_object() ? given : OrderedJson::object();
  QuickAckTestResult out;
  out.tested_at = platform::format_utc(platform::Clock::now(), "%Y-%m-%dT%H:%M:%SZ");
  out.role = platform::to_lower(platform::trim(text_at(request, "role")));
  if (out.role.empty()) out.role = "sender";
  out.protocol = platform::to_lower(platform::trim(text_at(request, "protocol")));
  if (out.protocol.empty()) out.protocol = "mllp";
  out.framing = platform::to_lower(platform::trim(text_at(request, "framing")));
  if (out.framing.empty()) out.framing = "mllp";
  out.timeout_seconds = quick_timeout(request, *config_);
  out.control_id = platform::utf8_prefix(first_text(request, {"controlId", "testControlId"}), 80);
  // The made-up ID is "QACK" with the seconds since the epoch, as in QACK1750000000, so two tests
  // within one second share it.
  if (out.control_id.empty()) {
    out.control_id = "QACK" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                 platform::Clock::now().time_since_epoch())
                                                 .count());
  }
  std::string message = platform::trim(text_at(request, "message"));
  // Pairs are replaced before single line feeds. The other way round, "\r\n" would become "\r\r"
  // and leave an empty segment in the message.
  message = platform::replace_all(platform::replace_all(message, "\r\n", "\r"), "\n", "\r");
  // Has to follow the choice of the control ID, which is built into the default message.
  if (message.empty()) message = default_quick_message(out.control_id);
  out.host = platform::trim(text_at(request, "host"));
  // Kept as text so that the evidence shows what was typed, even if it is no number; the
  // conversion comes later and only on the sender's path.
  out.port = platform::trim(text_at(request, "port"));
  if (!out.host.empty() || !out.port.empty()) out.endpoint = out.host + ":" + out.port;

  // Comes before the role is looked at, so a receiver test with another protocol or framing is
  // refused as well.
  if (out.protocol != "mllp" || out.framing != "mllp") {
    out.status = "failed";
    out.result_code = "framing_problem";
    out.summary = "Quick ACK Test currently supports HL7 v2 over MLLP framing only.";
    out.next_action =
        "Choose MLLP framing, or use the production integration workflow for other transports.";
    out.steps = {{"Protocol/framing", "blocked", "Only MLLP is supported in this quick lane."}};
    return out;
  }

  // Four spellings select the local path, and the answer reports them all as "ack-generator". Any
  // other role, known or not, goes on as a sender. Host and port are not needed here, so this
  // stands before their check.
  if (out.role == "receiver" || out.role == "ack_generator" || out.role == "local-ack" ||
      out.role == "ack-generator") {
    // Clock is the steady clock, so a change of the system time cannot distort the measured span;
    // platform::Clock above supplies the time of day.
    const auto started = Clock::now();
    try {
      out.ack = hl7::build_ack(message, "AA");
    } catch (const std::exception&) {
      // A message for which build_ack throws still gets an acknowledgement, and the code is then
      // read from whichever text was built.
      out.ack = build_fallback_ack();
    }
    out.ack_code = hl7::parse_ack_code(out.ack);
    out.round_trip_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    out.success = true;
    out.status = "passed";
    out.result_code = "local_ack_generated";
    out.role = "ack-generator";
    out.mode = "local_ack_generation";
    out.summary = "Generated a local ACK from the test message. No socket was opened.";
    out.next_action =
        "Share the ACK payload with the sender or continue to production setup when routing, "
        "validation, queueing, and activation are needed.";
    out.steps = {
        {"Message parsed", "pass", "Generated an ACK from the supplied HL7 message."},
        {"Network", "warn", "Receiver role does not start a listener or persist runtime state."},
        {"ACK", "pass", "Local ACK payload generated."}};
    return out;
  }

  if (out.host.empty() || out.port.empty()) {
    out.status = "failed";
    out.result_code = "invalid_request";
    out.summary = "Host and port are required for a sender/client ACK exchange.";
    out.next_action =
        "Enter the vendor/test listener host and port, then run the quick test again.";
    out.steps = {{"Connection details", "blocked", "Missing host or port."}};
    return out;
  }
  const std::string where = out.host + ":" + out.port;
  int port = 0;
  try {
    // Throws for text that is no usable port. The failure is answered here, before the allowlist
    // is asked and before any connection.
    port = mllp_port_number(std::string_view(out.port));
  } catch (const std::exception&) {
    transport_failure(out, "invalid_request", "Invalid host or port for " + where + ".",
                      "Enter a numeric port and retry the quick test.");
    return out;
  }
  try {
    // Must stay ahead of the exchange, so that a refused host sees no connection. The text of the
    // refusal becomes the summary.
    _assert_allowed_host(*config_, out.host);
  } catch (const std::exception& refused) {
    transport_failure(out, "invalid_request", refused.what(),
                      "Add the host to TAVRIN_ALLOWED_DESTINATION_HOSTS or test an allowed host.");
    return out;
  }

  // Brings the accepted spellings down to the names that mllp_tls_options reads. tls_verify is
  // looked up with field and not first_value, because an explicit false has a meaning of its own
  // there and first_value would turn it into null.
  OrderedJson tls_settings = {
      {"use_tls", first_value(request, {"useTls", "use_tls", "tls"})},
      {"skip_tls_verify", first_value(request, {"skipTlsVerify", "skip_tls_verify",
                                                "trustSelfSigned", "trust_self_signed"})},
      {"tls_verify", platform::field(request, "tlsVerify").is_null()
                         ? platform::field(request, "tls_verify")
                         : platform::field(request, "tlsVerify")},
      {"server_hostname", first_text(request, {"serverHostname", "server_hostname"})}};
  const MllpTlsOptions tls = mllp_tls_options(tls_settings);
  const auto started = Clock::now();
  MllpSendResult sent;
  try {
    sent = send_hl7_mllp(out.host, port, message, static_cast<double>(out.timeout_seconds),
                         tls.use_tls, tls.tls_verify, tls.server_hostname);
  } catch (const MllpSendError& error) {
    // The code chooses a fixed summary and advice; the transport's own text is used for sorting
    // only and does not appear in the answer.
    const std::string code = failure_code(error);
    if (code == "timeout") {
      transport_failure(out, code, "Timed out connecting to " + where + ".",
                        "Confirm VPN/firewall path, listener availability, and timeout "
                        "expectations with the vendor/test endpoint.");
    } else if (code == "refused") {
      transport_failure(out, code, "Connection to " + where + " was refused.",
                        "Confirm the host/port, listener process, and firewall rule on the "
                        "remote system.");
    } else if (code == "dns_error") {
      transport_failure(out, code, "Could not resolve " + out.host + ".",
                        "Confirm the DNS name or use a reachable IP from this workstation/server "
                        "context.");
    } else if (code == "tls_error") {
      transport_failure(out, code, "TLS handshake failed for " + where + ".",
                        "Confirm TLS mode, certificate trust, and server name settings.");
    } else if (code == "invalid_request") {
      transport_failure(out, code, "Invalid host or port for " + where + ".",
                        "Enter a numeric port and retry the quick test.");
    } else {
      transport_failure(out, code, "Network error while connecting to " + where + ".",
                        "Confirm network route, host, port, and MLLP listener state.");
    }
    return out;
  }
  // Covers connecting, sending and waiting for the reply. Failed exchanges have returned before
  // this, so their round trip stays null.
  out.round_trip_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  out.ack = sent.ack;
  // The code found by the transport comes first; only when it is empty is the reply parsed for
  // one.
  out.ack_code = !sent.ack_code.empty() ? sent.ack_code : hl7::parse_ack_code(sent.ack);
  // AA and CA are the accepting codes of HL7's original and enhanced modes; the other four report
  // an error or a rejection. AE therefore gives "rejected" with the status "warning", and a
  // missing or unknown code gives "framing_problem". Once the exchange has completed, the status
  // is no longer "failed", because the peer was reached.
  const bool accepted = out.ack_code == "AA" || out.ack_code == "CA";
  const bool rejected =
      out.ack_code == "AE" || out.ack_code == "AR" || out.ack_code == "CE" || out.ack_code == "CR";
  out.success = accepted;
  out.status = accepted ? "passed" : "warning";
  out.result_code = accepted ? "accepted" : rejected ? "rejected" : "framing_problem";
  out.summary = out.ack_code.empty()
                    ? "Connected to " + where + ", but no framed ACK code was returned."
                    : "Connected to " + where + " and received ACK code " + out.ack_code + ".";
  out.next_action =
      accepted ? "Reachability and ACK exchange are confirmed. Continue with production "
                 "integration setup for validation, queue/retry, audit, and activation."
               : "Confirm the listener accepted the test message, ACK policy, HL7 control ID, and "
                 "MLLP framing with the vendor/test endpoint.";
  // The first step is a pass without a test, as this point is reached only when send_hl7_mllp
  // returned. The other two depend on the reply and on its code separately, so a reply without a
  // readable code shows a pass followed by a warning.
  out.steps = {
      {"Connected", "pass", "TCP connection to " + where + " opened."},
      out.ack.empty()
          ? Step{"MLLP exchange", "warn", "Message sent; no framed ACK payload was received."}
          : Step{"MLLP exchange", "pass", "Framed message sent; ACK frame received."},
      {"ACK code", accepted ? "pass" : "warn",
       out.ack_code.empty() ? std::string("No ACK code found.") : out.ack_code}};
  return out;
}

}  // namespace tavrin::engine
