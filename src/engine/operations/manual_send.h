// The manual send: a person sends one message to a peer over MLLP, outside every channel. The
// message is parsed (so that what goes out is what the store keeps), sent, stored as outbound with
// the peer's acknowledgement code, announced as "message_saved" and audited as "MESSAGE_SENT".
// Stateless: every call reads the configuration it is given; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/config.h"
#include "platform/json_text.h"
#include "platform/service_registry.h"

namespace tavrin::engine {

// Refused before anything was stored: `status` 400 for the request's own input, 502 when the
// peer could not be reached or the transport failed.
class ManualSendRefused : public std::runtime_error {
 public:
  ManualSendRefused(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct ManualSendResult {
  int64_t message_id = 0;
  std::string ack;
  std::string ack_code;
  bool success = false;
  std::optional<std::string> error;

  // {"message_id", "ack", "ack_code", "success", "error"}
  platform::OrderedJson to_json() const;
};

// `body` holds "message", "host", "port", optionally "version" and the MLLP TLS switches. A reply
// that is not an acceptance is stored all the same and reported with `success` false; `services`
// may be null (then nothing is announced).
ManualSendResult send_manual_message(const platform::Config& config,
                                     const platform::ServiceRegistry* services,
                                     const platform::OrderedJson& body, const std::string& actor);

}  // namespace tavrin::engine
