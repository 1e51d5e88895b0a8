// Diagnostics of the connections the system depends on: single checks of ten types
// (configuration, directories, sign-in providers, TCP, HTTP, MLLP, SMTP, LDAP, OpenID Connect,
// SAML), stored profiles made of checks with their runs, and the quick HL7 acknowledgement test,
// which sends a test message to a peer over MLLP and grades the reply, or builds a local
// acknowledgement without opening a socket. Nothing here changes the engine's state; only
// profile runs are stored.
//
// Every probe goes only to hosts that pass ALLOWED_DESTINATION_HOSTS and speaks only its own
// protocol; every network wait is bounded by the check's time-out, and a failure of any kind
// becomes a failed result, never an error of the caller. Answers carry no credential from a
// check's configuration: copies of checks are masked.
//
// Threads: checks run on the caller's thread (a request thread, or the scheduler for a
// scheduled profile run), any number at once. The service holds only the configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::engine {

using platform::OrderedJson;

// `CheckResult`: one check's outcome.
struct CheckResult {
  std::string type;
  std::string status;  // "passed", "warning" or "failed"
  std::string summary;
  std::optional<OrderedJson> details;

  // {type, status, summary, details?}
  OrderedJson to_json() const;
};

// "passed" when every status passed (also for none), "warning" when at least one passed, else
// "failed".
std::string overall_status(const std::vector<CheckResult>& results);

// `QuickAckTestResult`, answered with camelCase keys.
struct QuickAckTestResult {
  struct Step {
    std::string label;
    std::string status;  // "pass", "warn" or "blocked"
    std::string detail;
  };
  bool success = false;
  std::string status;  // "passed", "warning" or "failed"
  std::string mode = "real_socket";
  std::string role;
  std::string protocol;
  std::string framing;
  std::string result_code;
  std::string summary;
  std::string next_action;
  std::string ack_code;
  std::string ack;
  std::string tested_at;
  std::string endpoint;
  std::optional<int64_t> round_trip_ms;
  std::vector<Step> steps;
  std::string host;  // evidence: as given, empty when absent
  std::string port;
  int64_t timeout_seconds = 10;
  std::string control_id;

  OrderedJson to_json() const;
};

class IntegrationProfileNotFound : public std::runtime_error {
 public:
  IntegrationProfileNotFound() : std::runtime_error("Integration profile not found.") {}
};

class IntegrationDiagnosticsService {
 public:
  explicit IntegrationDiagnosticsService(std::shared_ptr<const platform::Config> config);

  // Never throws: an unknown type or any failure gives a failed result.
  CheckResult run_check(const OrderedJson& check) const;
  // Runs the profile's checks in order, stores the run, audits INTEGRATION_PROFILE_RUN and gives
  // {run_id, profile, status, summary, results}. Throws IntegrationProfileNotFound.
  OrderedJson run_profile(int64_t profile_id) const;
  OrderedJson run_profile(const OrderedJson& profile) const;
  // Never throws.
  QuickAckTestResult run_quick_hl7_ack_test(const OrderedJson& request) const;

 private:
  const std::shared_ptr<const platform::Config> config_;
};

}  // namespace tavrin::engine
