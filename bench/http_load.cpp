// A small keep-alive HTTP load driver: C clients, each on its own connection, send GET requests
// to one path for a fixed time; prints requests per second, latency percentiles and the
// requests that failed (refused, closed unanswered or not 200). With I idle clients, I
// connections that send nothing are opened first and held open for the whole run. With a body
// file, each request is a POST of that file's bytes as application/json.
//
//   http_load <port> <path> <clients> <seconds> [idle] [body-file]
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <port> <path> <clients> <seconds>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<Poco::UInt16>(std::stoi(argv[1]));
  const std::string path = argv[2];
  const int clients = std::stoi(argv[3]);
  const auto duration = std::chrono::seconds(std::stoi(argv[4]));
  const int idle = argc > 5 ? std::stoi(argv[5]) : 0;
  std::string body_text;
  const bool post = argc > 6;
  if (post) {
    std::ifstream in(argv[6], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    body_text = text.str();
  }
  using Clock = std::chrono::steady_clock;

  std::vector<Poco::Net::StreamSocket> silent;
  for (int i = 0; i < idle; ++i) {
    try {
      silent.emplace_back(Poco::Net::SocketAddress("127.0.0.1", port));
    } catch (const std::exception&) {
      std::fprintf(stderr, "idle connection %d could not be opened\n", i);
    }
  }

  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  const auto deadline = Clock::now() + duration;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Poco::Net::HTTPClientSession session("127.0.0.1", port);
      session.setKeepAlive(true);
      auto& mine = latencies[static_cast<size_t>(c)];
      while (Clock::now() < deadline) {
        const auto start = Clock::now();
        try {
          Poco::Net::HTTPRequest request(post ? "POST" : "GET", path,
                                         Poco::Net::HTTPMessage::HTTP_1_1);
          request.setHost("127.0.0.1", port);
          request.setKeepAlive(true);
          if (post) {
            request.setContentType("application/json");
            request.setContentLength(static_cast<std::streamsize>(body_text.size()));
            session.sendRequest(request) << body_text;
          } else {
            session.sendRequest(request);
          }
          Poco::Net::HTTPResponse response;
          std::istream& body = session.receiveResponse(response);
          Poco::NullOutputStream sink;
          Poco::StreamCopier::copyStream(body, sink);
          if (response.getStatus() != 200) ++failures;
        } catch (const std::exception&) {
          ++failures;
          session.reset();
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  const auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf(
      "%4d clients, %3d idle: %9.0f requests/s  p50 %9.1f us  p99 %11.1f us  max %11.1f us  "
      "%ld of %zu failed\n",
      clients, idle, static_cast<double>(all.size()) / static_cast<double>(duration.count()),
      pct(0.50), pct(0.99), all.empty() ? 0.0 : all.back(), failures.load(), all.size());
  return failures > 0 ? 1 : 0;
}
