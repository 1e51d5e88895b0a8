// The HTTP server: POCO's TCP server (accept thread, pooled connection threads) with this
// system's own HTTP/1.1 connection layer on top, so that the rules a hostile or careless client
// tests are enforced in one place for every route:
// - the request head is read strictly (see request_head.h) and must arrive whole within
//   `head_timeout_seconds` of the connection opening or of its first byte on a kept connection;
// - a kept-alive connection waits `keep_alive_seconds` for its next request, and while other
//   connections queue for a thread, connections that only wait (idle keep-alive, or nothing sent
//   yet) for `make_room_after_ms` are closed to make room before new work is refused; an answer
//   is sent with "Connection: Close" while others queue, so no client keeps a thread for itself;
// - the body limit is enforced from Content-Length before the body is read, and while chunks are
//   read;
// - a body must keep an average of `min_body_bytes_per_second` once `body_grace_seconds` have
//   passed since the head (answered 408 and closed otherwise), and while other connections queue
//   for a thread, a connection whose body has fallen behind that rate for
//   `shed_slow_body_after_ms` is closed to make room, so that bodies sent a byte at a time cannot
//   keep the threads;
// - an allocation failure while a request is read or answered answers 500 and closes that
//   connection only.
// Requests are answered by a Router, which must outlive the server.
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
  // Connections accepted while every thread is taken wait here; beyond it they are closed.
  int max_queued = 4096;
  int backlog = 1024;
  int64_t max_content_length = 64LL * 1024 * 1024;
  int64_t max_head_bytes = 64 * 1024;
  int keep_alive_seconds = 5;
  // A connection that has waited less than this is not closed to make room (its request may be
  // on its way).
  int make_room_after_ms = 1000;
  int head_timeout_seconds = 10;
  // Longest wait for each read of a body and each write of an answer.
  int receive_timeout_seconds = 60;
  // A body may take this long plus one second for every `min_body_bytes_per_second` bytes it has
  // brought: a slow uploader that keeps the rate is never cut off, one that trickles is, however
  // often it sends.
  int body_grace_seconds = 60;
  int64_t min_body_bytes_per_second = 64 * 1024;
  // While every thread is taken and others queue, a body behind the rate for this long gives its
  // thread up.
  int shed_slow_body_after_ms = 2000;
};

class HttpServer {
 public:
  HttpServer(const Router& router, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting; throws when the address cannot be bound.
  void start();
  // Stops accepting, closes waiting connections and waits for the requests in progress to end.
  void stop();
  uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::http
