#include "platform/http/server.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <csignal>
#include <iostream>

namespace tavrin::http {
namespace {

using Poco::Net::HTTPRequestHandler;
using Poco::Net::HTTPRequestHandlerFactory;
using Poco::Net::HTTPServerParams;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

Request to_request(HTTPServerRequest& in) {
  Request request;
  request.method = in.getMethod();
  const std::string& uri = in.getURI();
  const size_t question = uri.find('?');
  const std::string raw_path = question == std::string::npos ? uri : uri.substr(0, question);
  request.query_string = question == std::string::npos ? "" : uri.substr(question + 1);
  request.path = url_decode(raw_path, false);
  if (request.path.empty()) request.path = "/";
  request.query = parse_query(request.query_string);
  for (const auto& [name, value] : in) request.headers.emplace_back(name, value);
  if (const auto cookie = request.header("Cookie")) request.cookies = parse_cookies(*cookie);
  request.remote_addr = in.clientAddress().host().toString();
  request.server_port = in.serverAddress().port();
  return request;
}

// Reads at most `limit` bytes of body; false when the body is longer.
bool read_body(std::istream& in, int64_t limit, std::string& body) {
  char buffer[16384];
  while (in) {
    in.read(buffer, sizeof buffer);
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (static_cast<int64_t>(body.size()) + n > limit) return false;
    body.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

void write_response(const Request& request, const Response& out, HTTPServerResponse& response) {
  response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(out.status),
                              std::string(reason_phrase(out.status)));
  for (const auto& [name, value] : out.headers) response.add(name, value);
  if (out.close_connection) response.setKeepAlive(false);
  if (out.stream) {
    response.setChunkedTransferEncoding(true);
    response.setKeepAlive(false);
    std::ostream& os = response.send();
    os.flush();
    if (request.method != "HEAD") out.stream(os);
    return;
  }
  response.setContentLength64(static_cast<Poco::UInt64>(out.body.size()));
  std::ostream& os = response.send();
  if (request.method != "HEAD") os.write(out.body.data(), static_cast<std::streamsize>(out.body.size()));
  os.flush();
}

class Dispatcher : public HTTPRequestHandler {
 public:
  Dispatcher(const Router& router, int64_t limit, const std::atomic<bool>& stopping)
      : router_(router), limit_(limit), stopping_(stopping) {}

  void handleRequest(HTTPServerRequest& in, HTTPServerResponse& response) override {
    Request request;
    try {
      request = to_request(in);
      request.server_stopping = &stopping_;
    } catch (const std::exception&) {
      response.setStatusAndReason(HTTPServerResponse::HTTP_BAD_REQUEST);
      response.setKeepAlive(false);
      response.send() << "Bad Request";
      return;
    }
    Response out;
    if (in.hasContentLength() && in.getContentLength64() > limit_) {
      out = router_.too_large(request);
    } else if ((in.getChunkedTransferEncoding() || in.hasContentLength()) &&
               !read_body(in.stream(), limit_, request.body)) {
      // A request with neither a length nor chunks has no body (reading one would wait for the
      // client to close the connection).
      out = router_.too_large(request);
    } else {
      out = router_.handle(request);
    }
    try {
      write_response(request, out, response);
    } catch (const std::exception&) {
      // The client went away while the answer was written.
    }
  }

 private:
  const Router& router_;
  int64_t limit_;
  const std::atomic<bool>& stopping_;
};

class DispatcherFactory : public HTTPRequestHandlerFactory {
 public:
  DispatcherFactory(const Router& router, int64_t limit, const std::atomic<bool>& stopping)
      : router_(router), limit_(limit), stopping_(stopping) {}
  HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
    return new Dispatcher(router_, limit_, stopping_);
  }

 private:
  const Router& router_;
  int64_t limit_;
  const std::atomic<bool>& stopping_;
};

// HTTP connections with Nagle's algorithm off: answers are small and written at once.
class NoDelayConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  NoDelayConnectionFactory(HTTPServerParams::Ptr params, HTTPRequestHandlerFactory::Ptr factory)
      : params_(std::move(params)), factory_(std::move(factory)) {}

  Poco::Net::TCPServerConnection* createConnection(
      const Poco::Net::StreamSocket& socket) override {
    Poco::Net::StreamSocket stream(socket);
    try {
      stream.setNoDelay(true);
    } catch (const Poco::Exception&) {
      // Not fatal: the connection works without it.
    }
    return new Poco::Net::HTTPServerConnection(stream, params_, factory_);
  }

 private:
  HTTPServerParams::Ptr params_;
  HTTPRequestHandlerFactory::Ptr factory_;
};

}  // namespace

struct HttpServer::Impl {
  const Router& router;
  ServerOptions options;
  std::unique_ptr<Poco::ThreadPool> pool;
  std::unique_ptr<Poco::Net::TCPServer> server;
  uint16_t bound_port = 0;
  std::atomic<bool> stopping{false};
};

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(new Impl{router, std::move(options), nullptr, nullptr, 0, {}}) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  const ServerOptions& o = impl_->options;
  Poco::Net::ServerSocket socket;
  // Reuse the address (restarts over TIME_WAIT) but never the port: a second listener on a
  // port that is in use must fail, not share it.
  socket.bind(Poco::Net::SocketAddress(o.host, o.port), true, false);
  socket.listen(o.backlog);
  impl_->bound_port = socket.address().port();

  HTTPServerParams::Ptr params = new HTTPServerParams;
  params->setKeepAlive(true);
  params->setKeepAliveTimeout(Poco::Timespan(o.keep_alive_seconds, 0));
  params->setMaxKeepAliveRequests(0);  // unlimited requests per connection
  params->setTimeout(Poco::Timespan(o.receive_timeout_seconds, 0));
  params->setMaxThreads(o.max_threads);
  params->setMaxQueued(o.max_queued);
  params->setThreadIdleTime(Poco::Timespan(30, 0));

  impl_->pool = std::make_unique<Poco::ThreadPool>("http", 2, o.max_threads);
  // A peer that disconnects while an answer is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  HTTPRequestHandlerFactory::Ptr handlers =
      new DispatcherFactory(impl_->router, o.max_content_length, impl_->stopping);
  impl_->server = std::make_unique<Poco::Net::TCPServer>(
      new NoDelayConnectionFactory(params, handlers), *impl_->pool, socket, params);
  impl_->server->start();
}

void HttpServer::stop() {
  if (impl_ && impl_->server) {
    impl_->stopping = true;
    impl_->server->stop();
    impl_->server.reset();
    impl_->pool->joinAll();
    impl_->pool.reset();
  }
}

uint16_t HttpServer::port() const { return impl_->bound_port; }

}  // namespace tavrin::http
