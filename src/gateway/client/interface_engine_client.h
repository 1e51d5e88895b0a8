// `InterfaceEngineClient`: the HTTP client of the standalone interface engine. It is built from
// the application configuration for every call and keeps only the base URL, the bearer token and
// the time-out; it holds no connection, no cache and no memory of earlier failures. One call is
// one attempt within the time-out. Safe to use from any thread (each call has its own session).
//
// Two rules keep the engine's credentials where they belong:
// - the base URL is shown (in error texts and answers) without any user information it carries;
// - the bearer token travels only over https or to a loopback host. A call that would send it
//   over plain http to another host is refused before anything is sent.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/config.h"
#include "platform/json_text.h"
#include "web/security.h"

namespace tavrin::gateway {

using platform::OrderedJson;

// The failure of an engine call. `status_code` is the engine's HTTP status when the engine
// answered with an error status, else 502. `answered` tells the two apart (an engine that
// answers 502 itself counts as answered).
class InterfaceEngineClientError : public std::runtime_error {
 public:
  InterfaceEngineClientError(std::string message, int status_code, bool answered)
      : std::runtime_error(std::move(message)), status_code_(status_code), answered_(answered) {}
  int status_code() const { return status_code_; }
  bool answered() const { return answered_; }
  // A reachable engine refused the request (4xx): its answer stands, nothing falls back.
  bool refused_by_engine() const { return answered_ && status_code_ >= 400 && status_code_ < 500; }

 private:
  int status_code_;
  bool answered_;
};

// Query entries in order; entries with an empty value are dropped before sending.
using EngineQuery = std::vector<std::pair<std::string, std::string>>;

struct EngineAnswer {
  std::optional<OrderedJson> body;  // none when the answer body was empty
  int status = 200;
};

class InterfaceEngineClient {
 public:
  // Reads INTERFACE_ENGINE_URL (every trailing "/" removed; empty: no engine),
  // INTERFACE_ENGINE_TOKEN and INTERFACE_ENGINE_TIMEOUT_SECONDS (0 or less counts as 10).
  explicit InterfaceEngineClient(const platform::Config& config);
  InterfaceEngineClient(std::string base_url, std::string token, double timeout_seconds);

  // One call. `payload` none sends no body; any value (an empty map included) is sent as JSON.
  // Throws InterfaceEngineClientError on every failure.
  EngineAnswer request(std::string_view method, std::string_view path,
                       const std::optional<OrderedJson>& payload = std::nullopt,
                       const EngineQuery& query = {}) const;
  EngineAnswer health() const { return request("GET", "/health"); }

  const std::string& base_url() const { return base_url_; }
  // The base URL as shown to people: without user information.
  std::string shown_base_url() const;
  double timeout_seconds() const { return timeout_seconds_; }

 private:
  std::string base_url_;
  std::string token_;
  double timeout_seconds_;
};

// `_error_message`: the error text of an engine error body, with the reason phrase as fallback.
std::string engine_error_message(std::string_view body, std::string_view reason);

// A URL without its user information ("http://user:secret@host:1/x" gives "http://host:1/x");
// text that does not read as a URL with a host is given back unchanged up to any "@".
std::string url_without_user_info(std::string_view url);

// Whether a host name or address is the loopback interface ("localhost", 127.0.0.0/8, ::1).
using web::is_loopback_host;

// One path segment, percent-encoded so that no character of it (a "/", "?", "#" or "%"
// included) can change which path is called. "." and ".." name no segment of their own and are
// refused by `is_safe_path_segment`.
std::string encode_path_segment(std::string_view segment);
bool is_safe_path_segment(std::string_view segment);

}  // namespace tavrin::gateway
