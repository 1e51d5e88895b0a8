// Loopback peers for the MLLP tests: a raw client that sends bytes and reads what comes back,
// a one-connection server that answers with canned bytes, and one that answers when released.
#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/mllp/mllp.h"
#include "support/eventually.h"
#include "support/one_shot_peer.h"

namespace tavrin::engine::test {

// The frame ends (0x1C 0x0D) in `bytes`.
inline size_t frame_ends(const std::string& bytes) {
  size_t count = 0;
  for (size_t at = bytes.find("\x1c\x0d"); at != std::string::npos;
       at = bytes.find("\x1c\x0d", at + 2)) {
    ++count;
  }
  return count;
}

// Reads from `socket` until `frames` frame ends (0x1C 0x0D) have come, the peer closes or resets.
inline std::string receive_frames(Poco::Net::StreamSocket& socket, size_t frames) {
  std::string replies;
  char chunk[4096];
  while (frame_ends(replies) < frames) {
    int n = 0;
    try {
      n = socket.receiveBytes(chunk, sizeof chunk);
    } catch (const Poco::Exception&) {
      break;  // reset by the listener
    }
    if (n <= 0) break;
    replies.append(chunk, static_cast<size_t>(n));
  }
  return replies;
}

// Connects to 127.0.0.1:port, writes each part (pausing between parts so that they arrive as
// separate reads), optionally half-closes, and reads until the peer closes or sends 0x1C.
inline std::string raw_exchange(int port, const std::vector<std::string>& parts,
                                bool close_after_sending = false) {
  Poco::Net::StreamSocket socket;
  socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)),
                 Poco::Timespan(5, 0));
  socket.setReceiveTimeout(Poco::Timespan(20, 0));
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    socket.sendBytes(parts[i].data(), static_cast<int>(parts[i].size()));
  }
  if (close_after_sending) {
    socket.close();
    return {};
  }
  return receive_frames(socket, 1);
}

using tavrin::testing::eventually;

using tavrin::testing::OneShotPeer;

// Accepts one connection, reads one framed message and answers `reply` (framed) only once the
// test releases it, so that a sender is held inside its exchange for as long as a test needs.
class HeldPeer {
 public:
  explicit HeldPeer(std::string reply) : reply_(std::move(reply)) {
    socket_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    socket_.listen(1);
    thread_ = std::thread([this] {
      try {
        if (!socket_.poll(Poco::Timespan(120, 0), Poco::Net::Socket::SELECT_READ)) return;
        Poco::Net::StreamSocket client = socket_.acceptConnection();
        client.setReceiveTimeout(Poco::Timespan(60, 0));
        std::string received;
        char chunk[4096];
        while (received.find('\x1c') == std::string::npos) {
          const int n = client.receiveBytes(chunk, sizeof chunk);
          if (n <= 0) return;
          received.append(chunk, static_cast<size_t>(n));
        }
        std::unique_lock lock(mutex_);
        received_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::minutes(2), [&] { return released_; });
        const std::string ack = frame_mllp(reply_);
        client.sendBytes(ack.data(), static_cast<int>(ack.size()));
        client.close();
      } catch (const Poco::Exception&) {
      }
    });
  }
  ~HeldPeer() {
    release();
    thread_.join();
  }
  int port() const { return socket_.address().port(); }
  bool wait_received() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(2), [&] { return received_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  std::string reply_;
  Poco::Net::ServerSocket socket_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool received_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace tavrin::engine::test
