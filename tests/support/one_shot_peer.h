#pragma once

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <string>
#include <thread>

namespace tavrin::testing {

// Accepts one connection on an ephemeral loopback port, reads until 0x1C or close when asked,
// writes `reply` and closes. It gives up when nobody connects within `accept_wait` (a minute
// unless told), so a test that fails before sending never hangs in the destructor.
class OneShotPeer {
 public:
  OneShotPeer(std::string reply, bool read_first = true,
              std::chrono::seconds accept_wait = std::chrono::seconds(60)) {
    socket_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    socket_.listen(1);
    port_ = socket_.address().port();
    thread_ = std::thread([this, reply = std::move(reply), read_first, accept_wait] {
      try {
        if (!socket_.poll(Poco::Timespan(accept_wait.count(), 0), Poco::Net::Socket::SELECT_READ)) {
          return;
        }
        Poco::Net::StreamSocket client = socket_.acceptConnection();
        client.setReceiveTimeout(Poco::Timespan(10, 0));
        if (read_first) {
          char chunk[4096];
          while (received_.find('\x1c') == std::string::npos) {
            const int n = client.receiveBytes(chunk, sizeof chunk);
            if (n <= 0) break;
            received_.append(chunk, static_cast<size_t>(n));
          }
        }
        if (!reply.empty()) client.sendBytes(reply.data(), static_cast<int>(reply.size()));
        client.close();
      } catch (const Poco::Exception&) {
      }
    });
  }
  ~OneShotPeer() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // What the sender wrote; read only after the exchange.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  Poco::Net::ServerSocket socket_;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

}  // namespace tavrin::testing
