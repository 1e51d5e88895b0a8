// A stand-in for the standalone interface engine: a POCO HTTP server on an ephemeral port of
// 127.0.0.1 that answers each method and path as the test tells it, records every request, and
// can stall an answer until the test ends (so that the gateway's time-out fires, whatever the
// machine's speed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Poco::Net {
class HTTPServer;
}

namespace tavrin::gateway::testing {

struct RecordedRequest {
  std::string method;
  std::string uri;                             // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct FakeAnswer {
  FakeAnswer(int status_ = 200, std::string body_ = "", std::string reason_ = "",
             bool stall_ = false)
      : status(status_), body(std::move(body_)), reason(std::move(reason_)), stall(stall_) {}
  int status = 200;
  std::string body;
  std::string reason;  // empty: the standard phrase
  bool stall = false;  // hold the answer until the engine stops
  // Not zero: the head goes at once and the body one byte every `trickle` (until the engine
  // stops or the client leaves).
  std::chrono::milliseconds trickle{0};
};

class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answer for "METHOD /path" (path without query); unknown requests answer 404.
  void on(const std::string& method, const std::string& path, FakeAnswer answer);
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const { return requests().size(); }

  // Used by the request handler.
  FakeAnswer answer_for(const RecordedRequest& request);
  void wait_while_running();
  // Waits `pause`, or less when the engine stops; false once it is stopping.
  bool pause_while_running(std::chrono::milliseconds pause);

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, FakeAnswer> answers_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  int port_ = 0;
};

}  // namespace tavrin::gateway::testing
