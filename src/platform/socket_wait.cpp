#include "platform/socket_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tavrin::platform {

bool readable_within(const Poco::Net::Socket& socket, std::chrono::microseconds wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + wait;
  pollfd watched{socket.impl()->sockfd(), POLLIN, 0};
  if (watched.fd < 0) return false;  // closed: poll() would skip it and wait the whole time
  for (;;) {
    const int64_t left = std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count(), 0);
    const timespec timeout{static_cast<time_t>(left / 1000000000),
                           static_cast<long>(left % 1000000000)};
    const int ready = ::ppoll(&watched, 1, &timeout, nullptr);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace tavrin::platform
