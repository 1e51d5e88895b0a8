// TLS client contexts for the engine's outbound connections (MLLP sends, webhooks, SMTP). With
// verification on, the peer's certificate is checked against the platform's trust store and its
// name (or IP address) is checked by OpenSSL during the handshake, loopback names included; with
// it off, nothing is checked. OpenSSL is initialised once per process.
#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/URI.h>

#include <memory>
#include <string>

namespace tavrin::engine {

Poco::Net::Context::Ptr tls_client_context(const std::string& peer_name, bool verify = true);

// An HTTP session to the URL's host and port: over verified TLS for "https", plain otherwise,
// with `timeout_seconds` for connecting and for each exchange.
std::unique_ptr<Poco::Net::HTTPClientSession> http_client_session(const Poco::URI& uri,
                                                                  long timeout_seconds);

}  // namespace tavrin::engine
