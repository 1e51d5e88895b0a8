// What slow or unfinished clients cost the servers, measured in one process on loopback with the
// servers' default bounds. Each mode is bounded in connections and time:
//
//   net_bounds_load http <trickling connections> <seconds between bytes> <longest wait>
//     An HTTP server with the default options; the connections each send the head of
//     `POST /api/parse` with `Content-Length: 100000` and `{`, then one byte every interval.
//     Five seconds after the last has sent its head, prints how long `GET /api/health` on a new
//     connection takes to be answered (or that it was not answered within the longest wait).
//   net_bounds_load mllp-trickle <seconds between bytes> <longest wait>
//     An MLLP listener with the default limits; one sender sends "\x0bMSH|" and then one byte
//     every interval. Prints how long the listener kept the connection.
//   net_bounds_load mllp-unfinished <connections> <MiB each> <seconds to hold>
//     An MLLP listener with the default limits; each connection sends "\x0bMSH|" and just under
//     the given size without the end byte. Prints this process's resident memory before and
//     while they are held and its peak, and how many the listener closed.
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/mllp/listener_manager.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Poco::Net::StreamSocket;

double seconds_since(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

StreamSocket open(int port) {
  StreamSocket socket;
  socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)),
                 Poco::Timespan(10, 0));
  return socket;
}

bool send_text(StreamSocket& socket, const std::string& text) {
  try {
    size_t sent = 0;
    while (sent < text.size()) {
      const int n = socket.sendBytes(text.data() + sent, static_cast<int>(text.size() - sent));
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  } catch (const Poco::Exception&) {
    return false;
  }
}

// Whether the peer closed the connection (or reset it); waits at most `wait` for a sign.
bool closed(StreamSocket& socket, Poco::Timespan wait) {
  try {
    if (!socket.poll(wait, Poco::Net::Socket::SELECT_READ)) return false;
    char byte;
    return socket.receiveBytes(&byte, 1) <= 0;
  } catch (const Poco::Exception&) {
    return true;
  }
}

// A listener on a free loopback port of `manager`.
int start_listener(tavrin::engine::ListenerManager& manager) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int port = 0;
    {
      Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
      port = probe.address().port();
    }
    if (manager.start(port).first) return port;
  }
  std::fprintf(stderr, "no free port for the listener\n");
  std::exit(1);
}

// A field of /proc/self/status in KiB: "VmRSS:" (resident now) or "VmHWM:" (the peak).
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

int http_mode(int connections, int interval, int longest) {
  using namespace tavrin::http;
  Router router;
  auto api = std::make_shared<RouteGroup>("api", "/api");
  api->get("/health", [](Request&) { return Response::json(OrderedJson{{"status", "ok"}}); });
  api->post("/parse", [](Request& r) {
    return Response::json(OrderedJson{{"bytes", r.body.size()}});
  });
  router.mount(api);
  HttpServer server(router, ServerOptions{});
  server.start();
  const int port = server.port();

  std::vector<StreamSocket> slow;
  for (int i = 0; i < connections; ++i) {
    slow.push_back(open(port));
    send_text(slow.back(),
              "POST /api/parse HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              "Content-Length: 100000\r\n\r\n{");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    auto next = Clock::now() + std::chrono::seconds(interval);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Clock::now() < next) continue;
      next += std::chrono::seconds(interval);
      for (auto& socket : slow) send_text(socket, " ");
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto asked = Clock::now();
  StreamSocket health = open(port);
  send_text(health, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer;
  health.setReceiveTimeout(Poco::Timespan(longest, 0));
  try {
    char chunk[4096];
    int n;
    while (answer.find("}\n") == std::string::npos &&
           (n = health.receiveBytes(chunk, sizeof chunk)) > 0) {
      answer.append(chunk, static_cast<size_t>(n));
    }
  } catch (const Poco::Exception&) {
  }
  const double took = seconds_since(asked);
  int shed = 0;
  for (auto& socket : slow) shed += closed(socket, Poco::Timespan(0)) ? 1 : 0;
  if (answer.rfind("HTTP/1.1 200", 0) == 0) {
    std::printf(
        "http: GET /api/health answered in %.3f s while %d bodies trickle (a byte every %d s); %d "
        "of them closed by then\n",
        took, connections, interval, shed);
  } else {
    std::printf(
        "http: GET /api/health not answered within %d s while %d bodies trickle (a byte every %d "
        "s)\n",
        longest, connections, interval);
  }
  std::fflush(stdout);
  done = true;
  trickle.join();
  for (auto& socket : slow) socket.close();
  server.stop();
  return 0;
}

int mllp_trickle_mode(int interval, int longest) {
  using namespace tavrin::engine;
  ListenerManager manager("127.0.0.1", nullptr);
  const int port = start_listener(manager);
  StreamSocket sender = open(port);
  const auto opened = Clock::now();
  send_text(sender, "\x0bMSH|");
  bool gone = false;
  while (!gone && seconds_since(opened) < longest) {
    gone = closed(sender, Poco::Timespan(interval, 0));
    if (!gone) gone = !send_text(sender, "a");
  }
  if (gone) {
    std::printf("mllp: a sender with a byte every %d s was closed after %.1f s\n", interval,
                seconds_since(opened));
  } else {
    std::printf("mllp: a sender with a byte every %d s was still connected after %d s\n", interval,
                longest);
  }
  return 0;
}

int mllp_unfinished_mode(int connections, int mib, int hold) {
  using namespace tavrin::engine;
  ListenerManager manager("127.0.0.1", nullptr);
  const int port = start_listener(manager);
  std::string frame = "\x0bMSH|";
  frame.append(static_cast<size_t>(mib) * 1024 * 1024 - 1000, 'a');
  const long before = status_kib("VmRSS:");
  std::vector<StreamSocket> held;
  std::vector<std::thread> senders;
  for (int i = 0; i < connections; ++i) held.push_back(open(port));
  for (auto& socket : held) {
    senders.emplace_back([&socket, &frame] { send_text(socket, frame); });
  }
  for (auto& sender : senders) sender.join();
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  const long during = status_kib("VmRSS:");
  const long peak = status_kib("VmHWM:");
  int refused = 0;
  for (auto& socket : held) refused += closed(socket, Poco::Timespan(0)) ? 1 : 0;
  std::printf(
      "mllp: %d unfinished frames of %d MiB: resident %.0f MiB before, %.0f MiB while held, "
      "peak %.0f MiB (the driver's own frame text is %d MiB of it); %d of the connections "
      "closed by the listener\n",
      connections, mib, before / 1024.0, during / 1024.0, peak / 1024.0, mib, refused);
  for (auto& socket : held) socket.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  if (mode == "http")
    return http_mode(std::min(arg(2, 260), 1000), arg(3, 20), std::min(arg(4, 120), 600));
  if (mode == "mllp-trickle") return mllp_trickle_mode(arg(2, 10), std::min(arg(3, 200), 600));
  if (mode == "mllp-unfinished") {
    return mllp_unfinished_mode(std::min(arg(2, 40), 100), std::min(arg(3, 16), 16),
                                std::min(arg(4, 5), 60));
  }
  std::fprintf(stderr,
               "usage: net_bounds_load http [connections] [interval] [longest] |\n"
               "       net_bounds_load mllp-trickle [interval] [longest] |\n"
               "       net_bounds_load mllp-unfinished [connections] [MiB] [hold]\n");
  return 2;
}
