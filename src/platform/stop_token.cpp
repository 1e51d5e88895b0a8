#include "platform/stop_token.h"

#include <sys/socket.h>

namespace tavrin::platform {

namespace {

// How often a stop cuts the watched sockets again.
constexpr std::chrono::milliseconds kRecutEvery{100};

}  // namespace

StopToken::~StopToken() {
  std::thread ending;
  {
    MutexLock lock(mutex_);
    ending_ = true;
    ending = std::move(recut_);
  }
  wake_.notify_all();
  if (ending.joinable()) ending.join();
}

void StopToken::request_stop() {
  {
    MutexLock lock(mutex_);
    if (stopped_ || ending_) return;
    stopped_ = true;
    cut_watched();
    recut_ = std::thread([this] {
      MutexLock again(mutex_);
      while (stopped_ && !ending_) {
        wake_.wait_for(again.native(), kRecutEvery);
        if (stopped_) cut_watched();
      }
    });
  }
  wake_.notify_all();
}

bool StopToken::stop_requested() const {
  MutexLock lock(mutex_);
  return stopped_;
}

bool StopToken::pause(std::chrono::duration<double> span) const {
  MutexLock lock(mutex_);
  return !wake_.wait_for(lock.native(), span, [this]() REQUIRES(mutex_) { return stopped_; });
}

void StopToken::rearm() {
  std::thread ending;
  {
    MutexLock lock(mutex_);
    stopped_ = false;
    ending = std::move(recut_);
  }
  wake_.notify_all();
  if (ending.joinable()) ending.join();
}

void StopToken::cut_watched() {
  for (const Poco::Net::Socket& socket : watched_) {
    const poco_socket_t fd = socket.impl()->sockfd();
    // A socket that is connecting gives its connect up; one that is connected wakes its reader
    // and writer with an error. Neither closes the descriptor, which stays its owner's.
    if (fd != POCO_INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
  }
}

StopToken& process_stop() {
  static StopToken token;
  return token;
}

CutOnStop::CutOnStop(StopToken& token, const Poco::Net::Socket& socket) : token_(token) {
  MutexLock lock(token_.mutex_);
  if (token_.stopped_) throw StopRequested();
  entry_ = token_.watched_.insert(token_.watched_.end(), socket);
}

CutOnStop::~CutOnStop() {
  MutexLock lock(token_.mutex_);
  token_.watched_.erase(entry_);
}

Poco::Net::StreamSocket connect_cut_on_stop(const Poco::Net::SocketAddress& address,
                                            Poco::Timespan timeout, std::optional<CutOnStop>& cut) {
  Poco::Net::StreamSocket socket(address.family());
  cut.emplace(process_stop(), socket);
  socket.connect(address, timeout);
  socket.setSendTimeout(timeout);
  socket.setReceiveTimeout(timeout);
  return socket;
}

}  // namespace tavrin::platform
