// Self-signed certificates with their private keys, written as PEM files: by default for localhost
// and 127.0.0.1, for tests of TLS clients against a peer on loopback; or an RSA signing pair, for
// tests of signed documents (XML signatures need RSA).
#pragma once

#include <string>

namespace tavrin::testing {

struct SelfSignedOptions {
  std::string common_name = "localhost";
  bool rsa = false;            // an RSA-2048 key instead of P-256
  bool tls_extensions = true;  // subject alternative names localhost and 127.0.0.1, CA:TRUE
};

bool write_self_signed(const std::string& cert_path, const std::string& key_path,
                       const SelfSignedOptions& options = {});

}  // namespace tavrin::testing
