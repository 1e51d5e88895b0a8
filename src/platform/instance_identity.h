// The identity of this backend process: its process id and a nonce of 32 lower-case hexadecimal
// characters drawn once when the program loads. No other process shares it, so a client that
// reached "some backend" on a port can tell whether it is the one it started. Also the helpers a
// launcher or test harness uses with it: the identity file, the comparison of a health answer
// with an expected identity, and a start-up refusal when the HTTP port is taken. The backend's
// own start calls none of these helpers. All of them may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tavrin::platform {

struct InstanceIdentity {
  int64_t pid = 0;
  std::string nonce;

  // {"pid": ..., "nonce": ...}
  OrderedJson to_json() const;
};

inline constexpr int PORT_OCCUPIED_EXIT_CODE = 3;
inline constexpr std::string_view kIdentityFileName = "backend-identity.json";

// The answer that came back is not from the expected backend.
class BackendIdentityMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const InstanceIdentity& current_identity();

std::filesystem::path identity_path(const std::filesystem::path& data_dir);
// Creates the folder when missing and (re)writes the file with this process's identity.
InstanceIdentity write_identity_file(const std::filesystem::path& data_dir);
// Throws std::runtime_error when the file is missing, unreadable or holds no identity.
InstanceIdentity read_identity_file(const std::filesystem::path& data_dir);

// `reached` and `expected` are each a whole health answer (its `instance` map is used) or a bare
// identity; an identity is present when the map holds `pid` and a non-empty `nonce`. Throws
// std::invalid_argument when `expected` holds none, BackendIdentityMismatch when `reached` holds
// none or another one; returns when both agree.
void assert_reached_own_backend(const OrderedJson& reached, const OrderedJson& expected);

// The refusal banner when an IPv4 TCP socket cannot be bound on host:port, none when it can (the
// socket is released at once).
std::optional<std::string> port_preflight_banner(const std::string& host, int port);
// Returns silently when the port is free; otherwise writes the banner to standard error and ends
// the process with PORT_OCCUPIED_EXIT_CODE.
void preflight_port_or_die(const std::string& host, int port);

// Up to three lines naming the listener of the port, each indented by two blanks, from
// "lsof -nP -iTCP:<port> -sTCP:LISTEN" (at most 5 seconds).
std::string port_owner(int port);

}  // namespace tavrin::platform
