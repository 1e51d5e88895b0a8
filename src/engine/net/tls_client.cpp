#include "engine/net/tls_client.h"

#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLException.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace tavrin::engine {

namespace {

void initialize_tls_once() {
  static std::once_flag once;
  std::call_once(once, [] { Poco::Net::initializeSSL(); });
}

bool is_ip_address(const std::string& name) {
  Poco::Net::IPAddress ip;
  return Poco::Net::IPAddress::tryParse(name, ip);
}

}  // namespace

Poco::Net::Context::Ptr tls_client_context(const std::string& peer_name, bool verify) {
  initialize_tls_once();
  Poco::Net::Context::Ptr context = new Poco::Net::Context(
      Poco::Net::Context::TLS_CLIENT_USE, "",
      verify ? Poco::Net::Context::VERIFY_RELAXED : Poco::Net::Context::VERIFY_NONE, 9, verify);
  if (!verify) return context;
  // OpenSSL checks the name during the handshake itself; the library's own after-the-fact check
  // (which skips loopback names) is not needed.
  context->enableExtendedCertificateVerification(false);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context->sslContext());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = is_ip_address(peer_name)
                      ? X509_VERIFY_PARAM_set1_ip_asc(param, peer_name.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, peer_name.c_str(), 0);
  if (set != 1) throw Poco::Net::SSLException("Cannot verify the peer name " + peer_name);
  return context;
}

std::unique_ptr<Poco::Net::HTTPClientSession> http_client_session(const Poco::URI& uri,
                                                                  long timeout_seconds) {
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  if (uri.getScheme() == "https") {
    session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(),
                                                              tls_client_context(uri.getHost()));
  } else {
    session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
  }
  session->setTimeout(Poco::Timespan(timeout_seconds, 0));
  return session;
}

}  // namespace tavrin::engine
