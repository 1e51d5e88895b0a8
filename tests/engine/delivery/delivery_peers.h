// Loopback peers for the delivery tests: a raw TCP sink that records what arrives and answers
// with canned bytes, closing or holding the connection open, and an HTTP server with a few
// answering paths on the project's own server.
#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace tavrin::engine::testing {

// Accepts one connection, reads until `until` arrives (or the peer half-closes), writes
// `reply`, then closes at once or holds the connection open until the sink is destroyed.
class TcpSink {
 public:
  TcpSink(std::string until, std::string reply, bool hold_open = false) {
    socket_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    socket_.listen(4);
    thread_ = std::thread([this, until = std::move(until), reply = std::move(reply), hold_open] {
      try {
        // Short waits for the connection, so that a sink nobody reached still ends.
        while (!socket_.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) {
          std::lock_guard lock(mutex_);
          if (stopping_) {
            done_ = true;
            return;
          }
        }
        Poco::Net::StreamSocket client = socket_.acceptConnection();
        client.setReceiveTimeout(Poco::Timespan(30, 0));
        char chunk[4096];
        std::string seen;
        while (seen.find(until) == std::string::npos) {
          const int n = client.receiveBytes(chunk, sizeof chunk);
          if (n <= 0) break;
          seen.append(chunk, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(mutex_);
          received_ = seen;
          done_ = true;
        }
        changed_.notify_all();
        if (!reply.empty()) client.sendBytes(reply.data(), static_cast<int>(reply.size()));
        if (hold_open) {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [this] { return stopping_; });
        }
        client.close();
      } catch (const Poco::Exception&) {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      changed_.notify_all();
    });
  }
  ~TcpSink() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return socket_.address().port(); }
  // What arrived, once the sink has read it.
  std::string received() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    return received_;
  }

 private:
  Poco::Net::ServerSocket socket_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool stopping_ = false;
  std::string received_;
  std::thread thread_;
};

// An HTTP server on 127.0.0.1 recording every request; `setup` adds its routes.
class HttpPeer {
 public:
  struct Call {
    std::string method;
    std::string path;
    std::string body;
    http::HeaderList headers;
  };

  template <class Setup>
  explicit HttpPeer(Setup setup) {
    auto group = std::make_shared<http::RouteGroup>("peer", "");
    setup(*group, *this);
    router_.mount(group);
    server_ = std::make_unique<http::HttpServer>(router_, http::ServerOptions{});
    server_->start();
  }
  ~HttpPeer() { server_->stop(); }

  int port() const { return server_->port(); }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port()) + path;
  }
  void record(const http::Request& request) {
    std::lock_guard lock(mutex_);
    calls_.push_back({request.method, request.path, request.body, request.headers});
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace tavrin::engine::testing
