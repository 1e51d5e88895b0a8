/*
 * Checks the event stream from both ends: over real sockets against a running web app, and by
 * running a response body straight into an in-memory stream. In the socket test both clients must
 * have the retry line and the broadcaster must count two subscribers before the event is
 * published, so that both queues are there to take it. In the other test the body occupies the
 * test thread until a second thread sets the stop flag, so the output they share is locked.
 */
#include "web/event_stream.h"

#include <gtest/gtest.h>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "web/web_fixture.h"

namespace tavrin::web {
namespace {

using namespace std::chrono_literals;
using platform::OrderedJson;

// A raw client on the stream, reading what arrives.
class StreamClient {
 public:
  explicit StreamClient(int port) : socket_(Poco::Net::SocketAddress("127.0.0.1", port)) {
    const std::string request =
        "GET /api/stream/messages HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n";
    socket_.sendBytes(request.data(), static_cast<int>(request.size()));
    // Each receive gives up after 100 ms (0 s plus 100000 µs), so wait_for gets back to its
    // deadline check even while the stream is silent.
    socket_.setReceiveTimeout(Poco::Timespan(0, 100000));
  }

  // Reads until `text` has arrived or the time runs out.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 2min) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    // The search covers all text received so far, so a match split over two reads is found, and
    // one that came in during an earlier wait returns at once.
    while (received_.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      try {
        const int n = socket_.receiveBytes(buffer, sizeof buffer);
        if (n <= 0) break;
        received_.append(buffer, n);
      } catch (const Poco::TimeoutException&) {
      }
    }
    return received_.find(text) != std::string::npos;
  }
  void close() { socket_.close(); }
  const std::string& received() const { return received_; }

 private:
  Poco::Net::StreamSocket socket_;
  std::string received_;
};

using tavrin::testing::eventually;

// An output another thread may read while the stream writes to it.
class SharedOutput : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 protected:
  // No put area is ever set, so single characters come here at once instead of sitting in a buffer
  // that text() cannot see.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(data, static_cast<size_t>(size));
    return size;
  }

 private:
  std::mutex mutex_;  // guards text_
  std::string text_;
};

TEST(EventStream, EveryOpenStreamReceivesEachEventAndAClosedOneUnregisters) {
  testing::WebApp app;
  StreamClient first(app.port());
  StreamClient second(app.port());
  ASSERT_TRUE(first.wait_for("retry: 2000\n\n"));
  ASSERT_TRUE(second.wait_for("retry: 2000\n\n"));
  EXPECT_NE(first.received().find("Content-Type: text/event-stream"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return app.broadcaster().subscriber_count() == 2; }));

  OrderedJson event = OrderedJson::object();
  event["type"] = "message_saved";
  event["message_id"] = 12;
  event["note"] = "Zoë";
  app.broadcaster().publish(event);
  const std::string block =
      "data: {\"type\": \"message_saved\", \"message_id\": 12, \"note\": \"Zo\\u00eb\"}\n\n";
  EXPECT_TRUE(first.wait_for(block));
  EXPECT_TRUE(second.wait_for(block));

  // A client that leaves is noticed at the next write, and its queue is released.
  first.close();
  // Publishing inside the poll gives a new write on each try; the first write after a close can
  // still succeed, since TCP may report the loss only later.
  EXPECT_TRUE(eventually([&] {
    app.broadcaster().publish(OrderedJson{{"type", "queue_changed"}});
    return app.broadcaster().subscriber_count() == 1;
  }));
}

TEST(EventStream, SilenceGivesKeepAliveCommentsAndAStoppingServerEndsTheStream) {
  auto broadcaster = std::make_shared<platform::EventBroadcaster>();
  std::atomic<bool> stopping{false};
  http::Response response = event_stream_response(broadcaster, &stopping, 50ms);
  EXPECT_EQ(response.mime_type(), "text/event-stream");
  EXPECT_EQ(broadcaster->subscriber_count(), 1u);
  SharedOutput output;
  std::ostream out(&output);
  // Stops once a keep-alive has been written, however long that takes on a busy machine.
  std::thread stopper([&] {
    // The result is not checked: the flag is set either way, so a missing keep-alive shows up in
    // the text check below.
    eventually([&] { return output.text().find(": keep-alive") != std::string::npos; });
    stopping = true;
  });
  response.stream(out);
  stopper.join();
  const std::string text = output.text();
  EXPECT_EQ(text.rfind("retry: 2000\n\n: keep-alive\n\n", 0), 0u) << text;
  // Replacing the response destroys the old body and the subscription it held.
  response = http::Response();
  EXPECT_EQ(broadcaster->subscriber_count(), 0u);
}

}  // namespace
}  // namespace tavrin::web
