// Waiting for a socket to become readable.
#pragma once

#include <Poco/Net/Socket.h>

#include <chrono>

namespace tavrin::platform {

// Whether `socket` has something to take (bytes, a connection, its end, an error) within `wait`;
// false when the wait ran out, the socket is closed, or the wait itself failed. One poll(2) on the
// descriptor: POCO's Socket::poll sets up, fills and closes an epoll instance on every call, four
// system calls for every wait.
bool readable_within(const Poco::Net::Socket& socket, std::chrono::microseconds wait);

}  // namespace tavrin::platform
