#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::testing {

// A peer on 127.0.0.1 that takes every connection and never answers, keeping it open.
class SilentPeer {
 public:
  SilentPeer() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    accepting_ = std::thread([this] {
      while (!ending_.load()) {
        try {
          if (!socket_.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) continue;
          Poco::Net::StreamSocket connection = socket_.acceptConnection();
          std::lock_guard lock(mutex_);
          held_.push_back(connection);
          accepted_.fetch_add(1);
        } catch (const Poco::Exception&) {
          return;
        }
      }
    });
  }
  ~SilentPeer() {
    ending_.store(true);
    accepting_.join();
  }
  int port() const { return socket_.address().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  Poco::Net::ServerSocket socket_;
  std::atomic<bool> ending_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<Poco::Net::StreamSocket> held_;
  std::thread accepting_;
};

}  // namespace tavrin::testing
