#include "web/event_stream.h"

#include "web/session_auth.h"

namespace tavrin::web {

using http::Request;
using http::Response;
using platform::EventBroadcaster;
using platform::SubscriberQueue;

namespace {

// Unregisters when the last holder (the streaming function) is gone, however the stream ended,
// also when the answer was never streamed (a HEAD request, a failed write of the headers).
class Subscription {
 public:
  explicit Subscription(std::shared_ptr<EventBroadcaster> broadcaster)
      : broadcaster_(std::move(broadcaster)), queue_(broadcaster_->register_subscriber()) {}
  ~Subscription() { broadcaster_->unregister(queue_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  SubscriberQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<EventBroadcaster> broadcaster_;
  std::shared_ptr<SubscriberQueue> queue_;
};

bool write_block(std::ostream& out, const std::string& block) {
  out << block << "\n\n";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

Response event_stream_response(std::shared_ptr<EventBroadcaster> broadcaster,
                               const std::atomic<bool>* stopping,
                               std::chrono::milliseconds keep_alive) {
  auto subscription = std::make_shared<Subscription>(std::move(broadcaster));
  Response response;
  response.status = 200;
  response.set_header("Content-Type", "text/event-stream; charset=utf-8");
  response.set_header("Cache-Control", "no-cache");
  response.set_header("X-Accel-Buffering", "no");
  response.stream = [subscription, stopping, keep_alive](std::ostream& out) {
    const auto stop_requested = [stopping] { return stopping && stopping->load(); };
    try {
      if (!write_block(out, "retry: 2000")) return;
      // Wait in short slices so that a stopping server ends the stream promptly.
      const auto slice = std::min<std::chrono::milliseconds>(keep_alive, std::chrono::seconds(1));
      auto silent_for = std::chrono::milliseconds(0);
      while (!stop_requested()) {
        auto event = subscription->queue().get(slice);
        if (event) {
          silent_for = std::chrono::milliseconds(0);
          if (!write_block(out, "data: " + platform::to_json_text(**event))) return;
          continue;
        }
        silent_for += slice;
        if (silent_for >= keep_alive) {
          silent_for = std::chrono::milliseconds(0);
          if (!write_block(out, ": keep-alive")) return;
        }
      }
    } catch (const std::exception&) {
      // The client left while a block was written.
    }
  };
  return response;
}

void add_event_stream_route(http::RouteGroup& api, const WebContext& context) {
  auto broadcaster = context.services->get<EventBroadcaster>("event_broadcaster");
  api.get("/stream/messages", api_login_required(context.config, [broadcaster](Request& request) {
            if (!broadcaster) throw std::runtime_error("event broadcaster is not registered");
            return event_stream_response(broadcaster, request.server_stopping);
          }));
}

}  // namespace tavrin::web
