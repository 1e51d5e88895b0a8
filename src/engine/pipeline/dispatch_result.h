// The outcome of one delivery of a destination, as the channel run records it, and the statuses
// a destination run can end with. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tavrin::engine {

// `DispatchStatus`, plus the two statuses only the run gives: "filtered" (the destination's
// filter refused the message) and "processed" (a dispatch that named no status).
namespace dispatch_status {
inline constexpr std::string_view sent = "sent";      // delivered to a peer
inline constexpr std::string_view stored = "stored";  // kept locally
inline constexpr std::string_view error = "error";    // failed
inline constexpr std::string_view queued = "queued";  // handed to the retry queue
inline constexpr std::string_view filtered = "filtered";
inline constexpr std::string_view processed = "processed";
}  // namespace dispatch_status

// "sent", "stored" and "processed": a delivery that worked, for the run, the queue worker and
// the connector metrics alike.
inline bool is_success_status(std::string_view status) {
  return status == dispatch_status::sent || status == dispatch_status::stored ||
         status == dispatch_status::processed;
}

struct DispatchResult {
  std::string status;  // empty: the connector named none, and the run records "processed"
  std::string response_message;
  std::string response_code;
  std::optional<std::string> error;
  std::optional<int64_t> attempts;    // set by the in-line retry loop and the queue's attempt
  std::optional<int64_t> latency_ms;  // when absent the run measures the whole dispatch

  // {status, response_message, response_code, error, attempts?, latency_ms?}
  platform::OrderedJson to_json() const {
    platform::OrderedJson out;
    out["status"] = status;
    out["response_message"] = response_message;
    out["response_code"] = response_code;
    out["error"] = error ? platform::OrderedJson(*error) : platform::OrderedJson(nullptr);
    if (attempts) out["attempts"] = *attempts;
    if (latency_ms) out["latency_ms"] = *latency_ms;
    return out;
  }
};

}  // namespace tavrin::engine
