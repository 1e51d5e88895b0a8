#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/config.h"
#include "platform/repositories/integration_profile_repository.h"
#include "platform/repositories/scheduled_job_repository.h"

namespace tavrin::testing {

// A peer on 127.0.0.1 that takes every connection and never answers: it keeps the connection
// open (`hold`) or closes it at once (`hang_up`).
class SilentPeer {
 public:
  enum class OnAccept { hold, hang_up };

  explicit SilentPeer(OnAccept on_accept = OnAccept::hold)
      : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    accepting_ = std::thread([this, on_accept] {
      while (!ending_.load()) {
        try {
          if (!socket_.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) continue;
          Poco::Net::StreamSocket connection = socket_.acceptConnection();
          if (on_accept == OnAccept::hang_up) {
            connection.close();
          } else {
            std::lock_guard lock(mutex_);
            held_.push_back(connection);
          }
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

// An hourly scheduled job whose integration check probes `port` over MLLP with a time-out far
// longer than any test may take, so that only a cut ends its wait; the job's id.
inline int64_t schedule_check_of_silent_peer(const platform::Config& config, int port) {
  const int64_t profile = platform::IntegrationProfileRepository(config).create(
      {{"name", "silent peer"},
       {"config_json",
        {{"checks",
          platform::OrderedJson::array({platform::OrderedJson{
              {"type", "mllp"}, {"host", "127.0.0.1"}, {"port", port}, {"timeout", 600}}})}}}});
  return platform::ScheduledJobRepository(config).create(
      {{"name", "check the silent peer"},
       {"job_type", "integration_profile"},
       {"interval_seconds", 3600},
       {"config_json", {{"profile_id", profile}}}});
}

}  // namespace tavrin::testing
