// Loopback peers for the notification tests: an HTTP receiver of webhooks on the project's own
// server, and a minimal SMTP sink that records what a client sent. Both bind 127.0.0.1 on an
// ephemeral port and answer one client at a time.
#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace tavrin::engine::testing {

// Records every POST to any path and answers with a settable status.
class WebhookReceiver {
 public:
  struct Call {
    std::string path;
    std::string content_type;
    std::string body;
  };

  explicit WebhookReceiver(int status = 200) : status_(status) {
    auto group = std::make_shared<http::RouteGroup>("hooks", "");
    group->post("/<path:rest>", [this](http::Request& request) {
      std::lock_guard lock(mutex_);
      calls_.push_back({request.path, request.header_or("Content-Type"), request.body});
      return http::Response::text("ok", status_.load());
    });
    router_.mount(group);
    server_ = std::make_unique<http::HttpServer>(router_, http::ServerOptions{});
    server_->start();
  }
  ~WebhookReceiver() { server_->stop(); }

  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::atomic<int> status_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
};

// Plain SMTP, enough for one client library: greeting, EHLO/HELO, AUTH LOGIN, MAIL, RCPT,
// DATA, QUIT; STARTTLS is refused.
class SmtpSink {
 public:
  struct Session {
    std::vector<std::string> commands;  // as received, AUTH answers decoded
    std::string username;
    std::string password;
    std::string mail_from;
    std::vector<std::string> recipients;
    std::string data;  // the message as sent, CRLF line ends, without the final "."
  };

  SmtpSink() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SmtpSink() {
    stopping_ = true;
    thread_.join();
  }

  int port() const { return socket_.address().port(); }
  std::vector<Session> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }

 private:
  void run() {
    while (!stopping_) {
      Poco::Net::StreamSocket client;
      try {
        // Short waits, so that the stop flag is seen soon after the test ends.
        if (!socket_.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ)) continue;
        client = socket_.acceptConnection();
      } catch (...) {
        continue;
      }
      try {
        serve(client);
      } catch (...) {
      }
    }
  }

  static void send(Poco::Net::StreamSocket& client, const std::string& line) {
    const std::string text = line + "\r\n";
    client.sendBytes(text.data(), static_cast<int>(text.size()));
  }

  std::optional<std::string> read_line(Poco::Net::StreamSocket& client) {
    while (true) {
      const auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      char chunk[1024];
      const int n = client.receiveBytes(chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  static std::string decoded(const std::string& text) {
    return platform::base64_decode(text).value_or("<bad base64>");
  }

  void serve(Poco::Net::StreamSocket& client) {
    client.setReceiveTimeout(Poco::Timespan(10, 0));
    buffer_.clear();
    Session session;
    auto keep = [&] {
      std::lock_guard lock(mutex_);
      sessions_.push_back(session);
    };
    send(client, "220 sink.test ESMTP");
    while (auto line = read_line(client)) {
      session.commands.push_back(*line);
      const std::string upper = [&] {
        std::string u = line->substr(0, 10);
        for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
      }();
      if (upper.rfind("EHLO", 0) == 0) {
        send(client, "250-sink.test");
        send(client, "250 AUTH LOGIN");
      } else if (upper.rfind("HELO", 0) == 0) {
        send(client, "250 sink.test");
      } else if (upper.rfind("STARTTLS", 0) == 0) {
        send(client, "454 TLS not available");
      } else if (upper.rfind("AUTH LOGIN", 0) == 0) {
        send(client, "334 VXNlcm5hbWU6");
        session.username = decoded(read_line(client).value_or(""));
        send(client, "334 UGFzc3dvcmQ6");
        session.password = decoded(read_line(client).value_or(""));
        send(client, "235 Authenticated");
      } else if (upper.rfind("MAIL FROM", 0) == 0) {
        session.mail_from = line->substr(10);
        send(client, "250 OK");
      } else if (upper.rfind("RCPT TO", 0) == 0) {
        session.recipients.push_back(line->substr(8));
        send(client, "250 OK");
      } else if (upper.rfind("DATA", 0) == 0) {
        send(client, "354 End with .");
        while (auto data_line = read_line(client)) {
          if (*data_line == ".") break;
          session.data += *data_line + "\r\n";
        }
        send(client, "250 Queued");
      } else if (upper.rfind("QUIT", 0) == 0) {
        send(client, "221 Bye");
        break;
      } else if (upper.rfind("RSET", 0) == 0 || upper.rfind("NOOP", 0) == 0) {
        send(client, "250 OK");
      } else {
        send(client, "502 Unknown command");
      }
    }
    keep();
  }

  Poco::Net::ServerSocket socket_;
  std::atomic<bool> stopping_{false};
  std::string buffer_;
  mutable std::mutex mutex_;
  std::vector<Session> sessions_;
  std::thread thread_;
};

}  // namespace tavrin::engine::testing
