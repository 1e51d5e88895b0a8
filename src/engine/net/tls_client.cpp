#include "engine/net/tls_client.h"

#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/stop_token.h"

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

// A session that opens its own connection, so that a stop of the process can cut it from the
// connect on (the library's own connect creates the socket where no watch can see it). Plain
// HTTP, or TLS laid over the connection once it is open.
template <class Session>
class StoppableSession final : public Session {
 public:
  // `context` is the TLS context of an HTTPS session, null for plain HTTP.
  template <class... Args>
  StoppableSession(Poco::Timespan timeout, Poco::Net::Context::Ptr context, Args&&... args)
      : Session(std::forward<Args>(args)...), timeout_(timeout), context_(std::move(context)) {
    this->setTimeout(timeout);
  }

 protected:
  void connect(const Poco::Net::SocketAddress& address) override {
    cut_.reset();
    Poco::Net::StreamSocket plain(address.family());
    cut_.emplace(platform::process_stop(), plain);
    plain.connect(address, timeout_);
    plain.setSendTimeout(timeout_);
    plain.setReceiveTimeout(timeout_);
    plain.setNoDelay(true);
    if constexpr (std::is_same_v<Session, Poco::Net::HTTPSClientSession>) {
      this->attachSocket(Poco::Net::SecureStreamSocket::attach(plain, this->getHost(), context_));
    } else {
      this->attachSocket(plain);
    }
  }

 private:
  const Poco::Timespan timeout_;
  const Poco::Net::Context::Ptr context_;
  std::optional<platform::CutOnStop> cut_;
};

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
  const Poco::Timespan timeout(timeout_seconds, 0);
  if (uri.getScheme() == "https") {
    Poco::Net::Context::Ptr context = tls_client_context(uri.getHost());
    return std::make_unique<StoppableSession<Poco::Net::HTTPSClientSession>>(
        timeout, context, uri.getHost(), uri.getPort(), context);
  }
  return std::make_unique<StoppableSession<Poco::Net::HTTPClientSession>>(
      timeout, nullptr, uri.getHost(), uri.getPort());
}

}  // namespace tavrin::engine
