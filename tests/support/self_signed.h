// A self-signed certificate for localhost and 127.0.0.1 with its private key, written as PEM
// files, for tests of TLS clients against a peer on loopback.
#pragma once

#include <string>

namespace tavrin::testing {

bool write_self_signed(const std::string& cert_path, const std::string& key_path);

}  // namespace tavrin::testing
