// A small keep-alive HTTP load driver: C clients, each on its own connection, send GET requests
// to one path for a fixed time; prints requests per second, latency percentiles and the
// requests that failed (refused, closed unanswered or not 200), and its own CPU time per answer.
// With I idle clients, I connections that send nothing are opened first and held open for the
// whole run. With a body file, each request is a POST of that file's bytes as application/json;
// each further argument "Name: value" is a header sent with every request (a session cookie, a
// CSRF token). Unless a Cookie header is given, each client keeps the cookies the server sets and
// sends them back, as a browser does: a server that opens a session for a client without one then
// does it once per client, not once per request.
//
//   http_load <port> <path> <clients> <seconds> [idle] [body-file] [header...]
//
// The driver shares the machine with the server, so it is kept cheap: each request is one
// prepared text, and each answer's head is read into one buffer per client and its body, framed
// by its Content-Length, read in large pieces and dropped.
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Answer {
  int status = 0;
  bool close = false;  // the server closes the connection after it ("Connection: Close")
  std::vector<std::pair<std::string, std::string>> cookies;  // Set-Cookie: name and value
};

// The name and value of each Set-Cookie field of `head` (its text as received; `lowered` is the
// same text in lower case, where the field names are found).
void read_cookies(std::string_view head, std::string_view lowered, Answer& answer) {
  constexpr std::string_view kField = "\r\nset-cookie:";
  for (size_t at = lowered.find(kField); at != std::string_view::npos;
       at = lowered.find(kField, at + 1)) {
    std::string_view value = head.substr(at + kField.size());
    value = value.substr(0, std::min(value.find("\r\n"), value.find(';')));
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    const size_t equals = value.find('=');
    if (equals == std::string_view::npos) continue;
    answer.cookies.emplace_back(value.substr(0, equals), value.substr(equals + 1));
  }
}

// Reads one answer from `socket` into `buffer` (which may already hold bytes of it), or none when
// the connection closed or the answer has no Content-Length. Bytes after the answer stay in
// `buffer`.
std::optional<Answer> read_answer(Poco::Net::StreamSocket& socket, std::string& buffer) {
  static thread_local std::vector<char> piece(256 * 1024);
  const auto fill = [&]() {
    const int got = socket.receiveBytes(piece.data(), static_cast<int>(piece.size()));
    if (got <= 0) return false;
    buffer.append(piece.data(), static_cast<size_t>(got));
    return true;
  };
  size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  const std::string head = Poco::toLower(buffer.substr(0, head_end));
  const size_t space = head.find(' ');
  if (space == std::string::npos) return std::nullopt;
  Answer answer;
  answer.status = std::atoi(head.c_str() + space + 1);
  answer.close = head.find("\r\nconnection: close") != std::string::npos;
  read_cookies(std::string_view(buffer).substr(0, head_end), head, answer);
  const size_t length_at = head.find("\r\ncontent-length:");
  if (length_at == std::string::npos) return std::nullopt;
  const size_t length = std::strtoull(head.c_str() + length_at + 17, nullptr, 10);
  const size_t total = head_end + 4 + length;
  if (buffer.size() >= total) {
    buffer.erase(0, total);
    return answer;
  }
  // The rest of the body is read straight into the piece and dropped, never more than it: a
  // large answer costs the driver one copy out of the socket and nothing else.
  size_t left = total - buffer.size();
  buffer.clear();
  while (left > 0) {
    const int got =
        socket.receiveBytes(piece.data(), static_cast<int>(std::min(left, piece.size())));
    if (got <= 0) return std::nullopt;
    left -= static_cast<size_t>(got);
  }
  return answer;
}

// The driver's own CPU time (user and system) so far: it shares the machine with the server.
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s <port> <path> <clients> <seconds> [idle] [body-file] [header...]\n",
                 argv[0]);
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
  std::string request_text = std::string(post ? "POST " : "GET ") + path + " HTTP/1.1\r\n" +
                             "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  bool cookie_given = false;
  for (int i = 7; i < argc; ++i) {
    request_text += std::string(argv[i]) + "\r\n";
    cookie_given = cookie_given || Poco::toLower(std::string(argv[i])).starts_with("cookie:");
  }
  if (post) {
    request_text +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body_text.size()) +
        "\r\n";
  }
  // Each client's request is this head, its cookies and the blank line, then the body.
  const std::string head_text = request_text;
  request_text += "\r\n" + body_text;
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
      std::optional<Poco::Net::StreamSocket> socket;
      std::string buffer;
      std::string request = request_text;
      std::map<std::string, std::string> jar;
      auto& mine = latencies[static_cast<size_t>(c)];
      while (Clock::now() < deadline) {
        const auto start = Clock::now();
        try {
          if (!socket) {
            socket.emplace(Poco::Net::SocketAddress("127.0.0.1", port));
            socket->setNoDelay(true);
            buffer.clear();
          }
          socket->sendBytes(request.data(), static_cast<int>(request.size()));
          const std::optional<Answer> answer = read_answer(*socket, buffer);
          if (answer && !answer->cookies.empty() && !cookie_given) {
            for (const auto& [name, value] : answer->cookies) {
              if (value.empty()) {
                jar.erase(name);
              } else {
                jar[name] = value;
              }
            }
            request = head_text;
            if (!jar.empty()) {
              request += "Cookie: ";
              for (const auto& [name, value] : jar) {
                if (request.back() != ' ') request += "; ";
                request += name + "=" + value;
              }
              request += "\r\n";
            }
            request += "\r\n" + body_text;
          }
          if (!answer) {
            ++failures;
            socket.reset();
          } else {
            if (answer->status != 200) ++failures;
            if (answer->close) socket.reset();
          }
        } catch (const std::exception&) {
          ++failures;
          socket.reset();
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
      "%4d clients, %3d idle: %9.0f requests/s  p50 %9.1f us  p90 %9.1f us  p99 %11.1f us  "
      "max %11.1f us  %ld of %zu failed  driver CPU %.0f us per answer\n",
      clients, idle, static_cast<double>(all.size()) / static_cast<double>(duration.count()),
      pct(0.50), pct(0.90), pct(0.99), all.empty() ? 0.0 : all.back(), failures.load(), all.size(),
      all.empty() ? 0.0 : own_cpu_seconds() / static_cast<double>(all.size()) * 1e6);
  return failures > 0 ? 1 : 0;
}
