// The HTTP server: POCO's TCP server with HTTP connections, one pooled thread per connection,
// keep-alive, TCP_NODELAY, and the request body limit enforced from Content-Length before the
// body is read. Requests are answered by a Router, which must outlive the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/router.h"

namespace tavrin::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
  // Open event streams each hold a thread until their client leaves, so there are many more
  // threads than cores; they are created on demand.
  int max_threads = 256;
  int max_queued = 256;
  int backlog = 128;
  int64_t max_content_length = 64LL * 1024 * 1024;
  int keep_alive_seconds = 15;
  int receive_timeout_seconds = 60;
};

class HttpServer {
 public:
  HttpServer(const Router& router, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting; throws when the address cannot be bound.
  void start();
  // Stops accepting and waits for the connections in progress to end.
  void stop();
  uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::http
