// A TLS server on an ephemeral loopback port with a given certificate and key, for tests of TLS
// clients. Each accepted connection (after its handshake, with a five-second receive timeout) is
// handed to `on_connection` on the server's one thread; a handshake the client refuses, or an
// error while serving, just moves on to the next connection. Stops and joins in the destructor.
#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tavrin::testing {

class LoopbackTlsServer {
 public:
  using Handler = std::function<void(Poco::Net::StreamSocket&)>;
  LoopbackTlsServer(const std::string& cert_path, const std::string& key_path,
                    Handler on_connection);
  ~LoopbackTlsServer();
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  int port() const { return port_; }

 private:
  Poco::Net::Context::Ptr context_;
  std::unique_ptr<Poco::Net::SecureServerSocket> socket_;
  Handler on_connection_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tavrin::testing
