/*
 * Runs a small HTTP server whose handlers record the request, look up the prepared answer and then
 * send it, stall, or send it byte by byte. Handlers run on Poco's threads while the test uses the
 * same engine, so one mutex guards the answers, the record and the stop flag. Shutdown sets that
 * flag and wakes waiting handlers before stopping the server.
 */
#include "gateway/fake_engine.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <chrono>
#include <sstream>

#include "platform/text.h"

namespace tavrin::gateway::testing {

namespace {

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(FakeEngine* engine) : engine_(engine) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) override {
    RecordedRequest recorded;
    recorded.method = request.getMethod();
    recorded.uri = request.getURI();
    // If a header name is repeated, the last value wins.
    for (const auto& [name, value] : request) recorded.headers[platform::to_lower(name)] = value;
    std::ostringstream body;
    Poco::StreamCopier::copyStream(request.stream(), body);
    recorded.body = body.str();
    // Recording happens before the answer goes out, so stalled requests are counted too.
    const FakeAnswer answer = engine_->answer_for(recorded);
    if (answer.stall) {
      engine_->wait_while_running();
      return;
    }
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
    if (!answer.reason.empty()) response.setReason(answer.reason);
    response.setContentType("application/json");
    response.setContentLength64(static_cast<Poco::UInt64>(answer.body.size()));
    std::ostream& out = response.send();
    if (answer.trickle.count() == 0) {
      out << answer.body;
      return;
    }
    // Pushes the head out before the first pause.
    out.flush();
    // A pause comes before each byte, so 3 bytes at 100 ms take about 300 ms.
    for (const char byte : answer.body) {
      if (!engine_->pause_while_running(answer.trickle)) return;
      out.put(byte);
      out.flush();
      if (!out) return;  // the client has gone
    }
  }

 private:
  FakeEngine* engine_;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(FakeEngine* engine) : engine_(engine) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest&) override {
    // Poco's server deletes the handler after the request.
    return new Handler(engine_);
  }

 private:
  FakeEngine* engine_;
};

}  // namespace

FakeEngine::FakeEngine() {
  // Port 0 lets the system pick a free port, which is read back below.
  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
  port_ = socket.address().port();
  auto* params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(8);
  params->setKeepAlive(false);
  server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(this), socket, params);
  server_->start();
}

// Without the wake-up, a stalled handler could wait for up to five minutes.
FakeEngine::~FakeEngine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  server_->stopAll(true);
}

void FakeEngine::on(const std::string& method, const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[method + " " + path] = std::move(answer);
}

std::vector<RecordedRequest> FakeEngine::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeAnswer FakeEngine::answer_for(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  // Without a "?" find gives npos, and substr then keeps the whole URI.
  std::string path = request.uri.substr(0, request.uri.find('?'));
  const auto it = answers_.find(request.method + " " + path);
  if (it != answers_.end()) return it->second;
  return FakeAnswer{404, R"({"error": "Not found"})", "", false};
}

bool FakeEngine::pause_while_running(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  // The wait yields the stop flag, so a full pause returns true.
  return !released_.wait_for(lock, pause, [this] { return stopping_; });
}

void FakeEngine::wait_while_running() {
  std::unique_lock lock(mutex_);
  released_.wait_for(lock, std::chrono::minutes(5), [this] { return stopping_; });
}

}  // namespace tavrin::gateway::testing
