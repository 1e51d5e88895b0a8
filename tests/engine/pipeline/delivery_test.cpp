// Channels delivering through their connectors: the channel writer handing a message to another
// channel, and a destination that is down handed to the retry queue and delivered by the queue
// once its peer comes up.
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/alerts/alert_service.h"
#include "engine/mllp/mllp.h"
#include "engine/queueing/queue_manager.h"
#include "hl7/codec/charset.h"
#include "hl7/codec/validation.h"
#include "pipeline_fixture.h"
#include "platform/clock.h"
#include "platform/repositories/queue_repository.h"
#include "platform/stop_token.h"
#include "support/converted_bytes.h"
#include "support/eventually.h"
#include "support/silent_peer.h"

namespace tavrin::engine::testing {
namespace {

using tavrin::testing::converted_bytes;

// An MLLP peer that is down (its port bound, nobody listening, so connections are refused)
// until `come_up`, then takes one message and acknowledges it with AA.
class LatePeer {
 public:
  // Port 0 takes a free port that stays fixed from here on, so port() can go into a channel's
  // settings long before come_up starts listening.
  LatePeer() { socket_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true); }
  // A peer that never came up has no thread, so there is nothing to join.
  ~LatePeer() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return socket_.address().port(); }
  // Listening starts on the caller's thread, so a connection made right after the return is queued
  // even if the thread has not reached acceptConnection. Call it once per peer: it serves one
  // connection, and assigning over a thread that is still joinable would terminate the program.
  void come_up() {
    socket_.listen(1);
    thread_ = std::thread([this] {
      try {
        Poco::Net::StreamSocket client = socket_.acceptConnection();
        // A sender that goes silent for sixty seconds causes a timeout exception, caught below, so
        // the join cannot wait on it for ever.
        client.setReceiveTimeout(Poco::Timespan(60, 0));
        char chunk[4096];
        while (received_.find('\x1c') == std::string::npos) {
          const int n = client.receiveBytes(chunk, sizeof chunk);
          if (n <= 0) break;
          received_.append(chunk, static_cast<size_t>(n));
        }
        // Built from kAdt and not from received_, so the peer has nothing to decode when a test
        // sends the text in another encoding.
        const std::string ack = frame_mllp(hl7::build_ack(kAdt, "AA"));
        client.sendBytes(ack.data(), static_cast<int>(ack.size()));
        client.close();
      } catch (const Poco::Exception&) {
      }
    });
  }
  // What arrived; only after the delivery that reached the peer has returned.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  Poco::Net::ServerSocket socket_;
  std::thread thread_;
  std::string received_;
};

class Delivery : public PipelineFixture {
 protected:
  // Returns the destination as stored, after checking that there is one run with one destination.
  // ASSERT cannot be used in a function that returns a value, so EXPECT reports a wrong count and
  // at(0) throws if the list is empty.
  OrderedJson only_destination_run(const ProcessMessageResult& result) {
    EXPECT_EQ(result.runs.size(), 1u);
    const OrderedJson stored = stored_run(result.runs.at(0));
    EXPECT_EQ(stored["destinations"].size(), 1u);
    return stored["destinations"].at(0);
  }
  // A channel whose one destination "lab" sends to a loopback `port` over MLLP and queues what
  // it could not deliver after `retry_count` retries.
  int64_t add_queued_sender(int port, int retry_count) {
    return add_channel({{"destinations",
                         {{{"name", "lab"},
                           {"destination_type", "mllp_sender"},
                           {"destination_config",
                            {{"host", "127.0.0.1"},
                             {"port", port},
                             {"retry_count", retry_count},
                             {"queue_enabled", true}}}}}}});
  }
};

TEST_F(Delivery, ChannelWriterRunsTheTargetAndFailsForAMissingOrFailingTarget) {
  const int64_t target =
      add_channel({{"name", "target"},
                   {"destinations", {{{"name", "keep"}, {"destination_type", "store_only"}}}}});
  // This writer finds its target by channel_name; the later ones use channel_id.
  const int64_t writer = add_channel({{"destinations",
                                       {{{"name", "hand on"},
                                         {"destination_type", "channel_writer"},
                                         {"destination_config", {{"channel_name", "target"}}}}}}});
  const OrderedJson sent = only_destination_run(run(writer));
  EXPECT_EQ(sent["status"], "sent");
  // The writer reports the target channel's id as its response code and the target's runs as JSON
  // in the response message. The test follows those runs to the target's own stored run.
  EXPECT_EQ(sent["response_code"], std::to_string(target));
  const OrderedJson target_runs =
      platform::parse_json_or_discarded(sent["response_message"].get<std::string>());
  ASSERT_EQ(target_runs.size(), 1u);
  EXPECT_EQ(target_runs[0]["channel_id"], target);
  const OrderedJson target_run = stored_run(target_runs[0]);
  // The target's run names the writer as its source, for example channel:7 when the writer has id
  // 7.
  EXPECT_EQ(target_run["source"], "channel:" + std::to_string(writer));

  // A missing target, or one whose every run failed, is an error of the writer's destination,
  // so it is retried or queued instead of counting as sent.
  const int64_t to_missing = add_channel({{"destinations",
                                           {{{"destination_type", "channel_writer"},
                                             {"destination_config", {{"channel_id", 99999}}}}}}});
  const OrderedJson missing = only_destination_run(run(to_missing));
  EXPECT_EQ(missing["status"], "error");
  EXPECT_EQ(missing["error"], "Channel writer target channel 99999 was not found.");

  // The channel exists, but its destination type is not one that can deliver, so its runs fail.
  // That separates this case from the missing target above.
  const int64_t failing = add_channel(
      {{"name", "failing"}, {"destinations", {{{"destination_type", "carrier_pigeon"}}}}});
  const int64_t to_failing = add_channel({{"destinations",
                                           {{{"destination_type", "channel_writer"},
                                             {"destination_config", {{"channel_id", failing}}}}}}});
  const OrderedJson failed = only_destination_run(run(to_failing));
  EXPECT_EQ(failed["status"], "error");
  EXPECT_NE(failed["error"].get<std::string>().find("Every run of target channel"),
            std::string::npos);

  // A channel writing to itself stops at the depth limit instead of recursing for ever.
  const int64_t self = add_channel({{"name", "self"}});
  // The id is known only once the channel exists, so the destination that points back at it is
  // added afterwards by an update.
  platform::OrderedJson record = *channels().get(self);
  record["destinations"] = {
      {{"destination_type", "channel_writer"}, {"destination_config", {{"channel_id", self}}}}};
  channels().update(self, record);
  // The refusal at the deepest level makes that run fail, and a writer whose target runs all
  // failed is itself in error, so the failure travels back up to this outermost run.
  const OrderedJson looped = only_destination_run(run(self));
  EXPECT_EQ(looped["status"], "error");
}

TEST_F(Delivery, ADestinationThatIsDownIsQueuedAndTheQueueDeliversWhenThePeerComesUp) {
  // Starts at the current time and is moved by hand below, so the queue's waiting time costs the
  // test no real time.
  platform::TestClock clock(platform::Clock::now());
  auto alerts = std::make_shared<AlertService>(config_, broadcaster_);
  auto queue = std::make_shared<QueueManager>(config_, alerts, broadcaster_);
  // Must come before the run, so that the engine has a queue to hand the message to.
  connect_queue(engine_, queue);

  LatePeer peer;
  const int64_t channel = add_queued_sender(peer.port(), 1);
  const OrderedJson queued = only_destination_run(run(channel));
  EXPECT_EQ(queued["status"], "queued");
  // One first attempt plus retry_count 1 makes two.
  EXPECT_EQ(queued["attempts"], 2);
  // For a queued destination the response code is the queue item's id as text, which leads the
  // test to the stored item.
  const int64_t queue_id = std::stoll(queued["response_code"].get<std::string>());
  EXPECT_EQ(queued["response_message"],
            "Queued for retry (queue item " + std::to_string(queue_id) + ")");

  const platform::QueueRepository items(*config_);
  OrderedJson item = *items.get(queue_id);
  EXPECT_EQ(item["status"], "queued");
  EXPECT_EQ(item["max_attempts"], 4);  // retry_count + 3
  EXPECT_EQ(item["retry_interval_ms"], 60000);
  EXPECT_EQ(item["payload_message"], kAdt);
  EXPECT_EQ(item["context_json"]["destination"]["name"], "lab");
  // The context saved with the item leaves out the configuration map, so its values are not kept
  // in the queue row.
  EXPECT_FALSE(item["context_json"]["maps"].contains("configuration"));

  // Still down: the queue's attempt fails and waits a minute.
  auto results = queue->process_due_items();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, "retry");
  EXPECT_TRUE(queue->process_due_items().empty());  // not due yet

  // The peer has to listen before the queue runs again. Two minutes then take the clock past the
  // 60000 ms interval, which makes the item due.
  peer.come_up();
  clock.advance(std::chrono::minutes(2));
  results = queue->process_due_items();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(results[0].status, "sent");
  EXPECT_EQ(peer.received(), frame_mllp(kAdt));
  item = *items.get(queue_id);
  EXPECT_EQ(item["status"], "completed");
  // Stays at 1 although the queue tried twice, and does not include the two attempts the engine
  // made before queueing.
  EXPECT_EQ(item["attempts"], 1);
}

TEST_F(Delivery, AQueuedRetryGoesInTheFormTheMessageWasReceivedIn) {
  auto alerts = std::make_shared<AlertService>(config_, broadcaster_);
  auto queue = std::make_shared<QueueManager>(config_, alerts, broadcaster_);
  connect_queue(engine_, queue);
  const std::string unnamed = std::string(kAdt) + "\rNTE|1||M\u00DCLLER";
  std::string wide = unnamed;
  // The seven characters |P|2.5\r end the MSH segment. Six separators after the version in field
  // 12 put the character set name into field 18, where HL7 expects it.
  wide.replace(wide.find("|P|2.5\r"), 7, "|P|2.5||||||UNICODE UTF-16\r");
  // text is what the engine processes, form says how it arrived, and sent is what must go out
  // again.
  struct Case {
    std::string label;
    std::string text;
    hl7::ReceivedForm form;
    std::string sent;  // the bytes the next system gets
  };
  const Case cases[] = {
      // Named no set, read as windows-1252 (a listener's exchange).
      {"windows-1252",
       unnamed,
       {std::string(hl7::kAssumedCharset)},
       std::string(kAdt) + "\rNTE|1||M\xDCLLER"},
      // UTF-16LE that came with its byte order mark keeps it.
      {"UTF-16LE with its mark",
       wide,
       {"UTF-16LE", true},
       "\xFF\xFE" + converted_bytes(wide, "UTF-16LE")},
      {"UTF-16BE without a mark", wide, {"UTF-16BE", false}, converted_bytes(wide, "UTF-16BE")},
  };
  for (const Case& c : cases) {
    // Every round has its own peer and channel. With retry_count 0 the engine tries once against
    // the closed port and queues the message straight away.
    LatePeer peer;
    const int64_t channel = add_queued_sender(peer.port(), 0);
    ProcessOptions options;
    options.channel_id = channel;
    options.received_form = c.form;
    EXPECT_EQ(only_destination_run(engine_->process_message(*config_, c.text, options))["status"],
              "queued")
        << c.label;
    peer.come_up();
    // No clock is moved here: a newly queued item is due at once, and only a failed queue attempt
    // makes it wait. A single result also shows that earlier rounds left nothing due.
    const auto results = queue->process_due_items();
    ASSERT_EQ(results.size(), 1u) << c.label;
    EXPECT_EQ(results[0].status, "sent") << c.label;
    // The frame goes around the converted bytes and is not converted with them, so its markers
    // stay single bytes even around UTF-16.
    EXPECT_EQ(peer.received(), frame_mllp(c.sent)) << c.label;
  }
}

TEST_F(Delivery, WithoutQueueingTheLastAttemptsErrorIsTheResult) {
  LatePeer peer;  // never comes up
  const int64_t channel =
      add_channel({{"destinations",
                    {{{"destination_type", "mllp_sender"},
                      {"destination_config",
                       {{"host", "127.0.0.1"}, {"port", peer.port()}, {"retry_count", 2}}}}}}});
  const OrderedJson failed = only_destination_run(run(channel));
  EXPECT_EQ(failed["status"], "error");
  // One first attempt plus two retries. Without queue_enabled the destination then ends in error,
  // and the check below finds nothing waiting in the queue.
  EXPECT_EQ(failed["attempts"], 3);
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  EXPECT_EQ(platform::QueueRepository(*config_).counts()["ready_total"], 0);
}

TEST_F(Delivery, AStopEndsTheRetryPausesAndTheQueueKeepsTheMessage) {
  auto alerts = std::make_shared<AlertService>(config_, broadcaster_);
  auto queue = std::make_shared<QueueManager>(config_, alerts, broadcaster_);
  connect_queue(engine_, queue);
  // Accepting and then hanging up makes the attempt fail, but only after a connection that the
  // test can see through accepted().
  tavrin::testing::SilentPeer peer(tavrin::testing::SilentPeer::OnAccept::hang_up);
  // A hundred retries ten minutes apart: only a stop ends them within the test.
  const int64_t channel = add_channel({{"destinations",
                                        {{{"destination_type", "mllp_sender"},
                                          {"destination_config",
                                           {{"host", "127.0.0.1"},
                                            {"port", peer.port()},
                                            {"retry_count", 100},
                                            {"retry_interval_ms", 600000},
                                            {"queue_enabled", true}}}}}}});
  // The run blocks in its retry pause, so it gets a thread of its own while this one requests the
  // stop.
  auto delivered = std::async(std::launch::async, [&] { return run(channel); });
  // Waits until the first attempt has reached the peer, so that the stop does not come before any
  // delivery was tried.
  ASSERT_TRUE(tavrin::testing::eventually([&] { return peer.accepted() > 0; }));
  platform::process_stop().request_stop();
  const auto seen = delivered.wait_for(std::chrono::seconds(60));
  // The stop applies to the whole process. It is withdrawn before the first assertion that could
  // leave the test, or later tests would run with a stop still requested.
  platform::process_stop().rearm();
  ASSERT_EQ(seen, std::future_status::ready);
  const OrderedJson queued = only_destination_run(delivered.get());
  EXPECT_EQ(queued["status"], "queued");
  // One attempt out of a possible 101: the stop ended the first pause, and the message went to the
  // queue instead of being lost.
  EXPECT_EQ(queued["attempts"], 1);
  EXPECT_EQ(platform::QueueRepository(*config_).counts()["ready_total"], 1);
}

}  // namespace
}  // namespace tavrin::engine::testing
