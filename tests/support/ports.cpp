#include "support/ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tavrin::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Whether the port can be bound on every IPv4 address (and IPv6 one, where there is IPv6) by a
// socket without address reuse: nothing is bound to it, listening or not, nor lingering.
bool bindable(int port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  const int fd4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd4 < 0) fail("socket");
  const bool free4 = ::bind(fd4, reinterpret_cast<const sockaddr*>(&v4), sizeof v4) == 0;
  ::close(fd4);
  if (!free4) return false;
  const int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd6 < 0) return true;  // no IPv6 here
  const int only = 1;
  ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  v6.sin6_addr = in6addr_any;
  const bool free6 =
      ::bind(fd6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6) == 0 || errno == EADDRNOTAVAIL;
  ::close(fd6);
  return free6;
}

// The ports the kernel never hands out by itself: below its ephemeral range when there is room
// there, else above it.
std::pair<int, int> own_range() {
  int low = 32768;
  int high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low > 11024) return {10000, low - 1};
  return {high + 1, 65535};
}

}  // namespace

int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  // Never closed: the port stays this program's until it ends.
  return ntohs(address.sin_port);
}

int reserved_port(int count) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tavrin-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Shared by every account's test programs.
  std::filesystem::permissions(
      folder, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ec);
  const auto [first, last] = own_range();
  const int span = last - first + 2 - count;
  static std::mt19937 draw(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const int start = static_cast<int>(draw() % static_cast<unsigned>(span));
  // The lock of one port: held by another test program, or already by this one, or the port
  // taken by something else, gives none.
  const auto take = [&](int port) {
    const std::string name = (folder / std::to_string(port)).string();
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  for (int step = 0; step < span; ++step) {
    const int port = first + (start + step) % span;
    std::vector<int> locks;
    for (int i = 0; i < count; ++i) {
      const int fd = take(port + i);
      if (fd < 0) break;
      locks.push_back(fd);
    }
    // The locks of the ports handed out are never closed: they are this program's until it ends.
    if (static_cast<int>(locks.size()) == count) return port;
    for (const int fd : locks) ::close(fd);
  }
  throw std::runtime_error("no ports of the tests' own range are free");
}

}  // namespace tavrin::testing
