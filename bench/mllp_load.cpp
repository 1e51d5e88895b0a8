// An MLLP load driver: N client threads send HL7 v2 messages to one listener for a fixed time,
// either on a new connection per message (as most senders do) or on one persistent connection
// per thread, and wait for each acknowledgement. Prints messages per second and the latency
// percentiles from connect (or send, on a persistent connection) to the last byte of the ACK.
//
//   mllp_load <port> <threads> <seconds> [connect|persistent]
//
// Every message carries its own control id; an ACK without an accepting code counts as an error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string message(int thread, long sequence) {
  const std::string control = "L" + std::to_string(thread) + "-" + std::to_string(sequence);
  return "\x0b"
         "MSH|^~\\&|LOADAPP|LOADFAC|RECV|RECVFAC|20240101120000||ADT^A01^ADT_A01|" +
         control +
         "|P|2.5\r"
         "EVN|A01|20240101120000\r"
         "PID|1||" +
         std::to_string(100000 + sequence) +
         "^^^MRN||Doe^John^Q||19800101|M|||1 Main St^^Town^ST^12345\r"
         "PV1|1|I|WARD^101^A\x1c\r";
}

int open_connection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one framed message and reads to the end byte of the reply; true for an accepting ACK.
bool exchange(int fd, const std::string& framed, std::string& buffer) {
  size_t sent = 0;
  while (sent < framed.size()) {
    const ssize_t n = ::send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  buffer.clear();
  char chunk[4096];
  while (buffer.find('\x1c') == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  const size_t msa = buffer.find("MSA|");
  return msa != std::string::npos &&
         (buffer.compare(msa + 4, 2, "AA") == 0 || buffer.compare(msa + 4, 2, "CA") == 0);
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t index =
      std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <threads> <seconds> [connect|persistent]\n", argv[0]);
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const int threads = std::stoi(argv[2]);
  const auto duration = std::chrono::seconds(std::stoi(argv[3]));
  const bool persistent = argc > 4 && std::string(argv[4]) == "persistent";

  std::atomic<long> errors{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  const auto started = Clock::now();
  const auto deadline = started + duration;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = latencies[static_cast<size_t>(t)];
      std::string buffer;
      int fd = -1;
      for (long sequence = 0; Clock::now() < deadline; ++sequence) {
        const std::string framed = message(t, sequence);
        const auto begin = Clock::now();
        if (fd < 0) fd = open_connection(port);
        const bool ok = fd >= 0 && exchange(fd, framed, buffer);
        if (!persistent || !ok) {
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
        if (!ok) {
          ++errors;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  std::printf(
      "%-10s threads=%d messages=%zu errors=%ld  %.0f msg/s  p50 %.2f ms  p99 %.2f ms  max %.2f "
      "ms\n",
      persistent ? "persistent" : "connect", threads, all.size(), errors.load(),
      static_cast<double>(all.size()) / seconds, percentile(all, 0.50), percentile(all, 0.99),
      all.empty() ? 0.0 : all.back());
  return 0;
}
