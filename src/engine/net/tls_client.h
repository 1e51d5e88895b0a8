// TLS client contexts for the engine's outbound connections (MLLP sends, webhooks, SMTP). With
// verification on, the peer's certificate is checked against the platform's trust store and its
// name (or IP address) is checked by OpenSSL during the handshake, loopback names included; with
// it off, nothing is checked. OpenSSL is initialised once per process.
#pragma once

#include <Poco/Net/Context.h>

#include <string>

namespace tavrin::engine {

Poco::Net::Context::Ptr tls_client_context(const std::string& peer_name, bool verify = true);

}  // namespace tavrin::engine
