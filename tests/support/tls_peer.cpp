#include "support/tls_peer.h"

#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SocketAddress.h>

namespace tavrin::testing {

LoopbackTlsServer::LoopbackTlsServer(const std::string& cert_path, const std::string& key_path,
                                     Handler on_connection)
    : on_connection_(std::move(on_connection)) {
  Poco::Net::initializeSSL();
  context_ = new Poco::Net::Context(Poco::Net::Context::SERVER_USE, key_path, cert_path, "",
                                    Poco::Net::Context::VERIFY_NONE);
  socket_ = std::make_unique<Poco::Net::SecureServerSocket>(context_);
  socket_->bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
  socket_->listen(4);
  port_ = socket_->address().port();
  thread_ = std::thread([this] {
    while (!stopping_) {
      try {
        if (!socket_->poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ)) continue;
        Poco::Net::StreamSocket client = socket_->acceptConnection();
        client.setReceiveTimeout(Poco::Timespan(5, 0));
        on_connection_(client);
      } catch (...) {
        // A handshake the client refused, or a connection dropped mid-way: serve the next one.
      }
    }
  });
}

LoopbackTlsServer::~LoopbackTlsServer() {
  stopping_ = true;
  thread_.join();
}

}  // namespace tavrin::testing
