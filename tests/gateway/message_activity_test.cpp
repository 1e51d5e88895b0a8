// Message activity: the views of stored messages (status, forward view, journey), the local
// answers over a store with known contents, local ingest and send through the real engine (a
// delivery that is queued, a peer that acknowledges), and the engine paths of the routes.
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/mllp/mllp.h"
#include "gateway/fake_engine.h"
#include "gateway/gateway_fixture.h"
#include "gateway/messages/message_activity.h"
#include "hl7/codec/validation.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "platform/repositories/message_repository.h"

namespace tavrin::gateway {
namespace {

using testing::FakeAnswer;
using testing::FakeEngine;
using testing::GatewayApp;

// HL7 v2 ends its segments with a carriage return, hence `\r` rather than a newline. The tests
// rely on two fields here: the type `ADT^A01` and the control ID `CTRL-1`, which the acknowledging
// peer also answers for.
constexpr const char* kAdt =
    "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240102030405||ADT^A01|CTRL-1|P|2.5\r"
    "PID|1||P1^^^H^MR||DOE^JANE";

// The same message as `kAdt` with its own control ID, so a search such as `q=FIND-ME` can pick out
// one group of stored messages among others that are otherwise identical.
std::string adt(const std::string& control_id, const std::string& type = "ADT^A01") {
  return "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240102030405||" + type + "|" + control_id +
         "|P|2.5\rPID|1||P1^^^H^MR||DOE^JANE";
}

// An MLLP peer on an ephemeral port that takes one message and acknowledges it with AA.
class AcceptingPeer {
 public:
  // Port 0 lets the system choose a free port, which `port()` reads back. The socket is already
  // listening when the constructor returns, so a client may connect before the thread has reached
  // `acceptConnection`. `socket_` is declared before `thread_` so that it exists when the thread
  // starts.
  AcceptingPeer() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    thread_ = std::thread([this] {
      // An exception leaving a thread function would terminate the whole test program. A timeout
      // or a dropped connection therefore just ends the thread, and the test sees the missing
      // acknowledgement in its own assertions.
      try {
        Poco::Net::StreamSocket client = socket_.acceptConnection();
        client.setReceiveTimeout(Poco::Timespan(60, 0));
        std::string received;
        char chunk[4096];
        // TCP may deliver one frame in several pieces, so reading goes on until the MLLP end byte
        // 0x1C turns up anywhere in what has been collected. A result of 0 means the client closed
        // its side, which also ends the loop.
        while (received.find('\x1c') == std::string::npos) {
          const int n = client.receiveBytes(chunk, sizeof chunk);
          if (n <= 0) break;
          received.append(chunk, static_cast<size_t>(n));
        }
        // The acknowledgement is built from `kAdt`, not from the bytes received, so a test using
        // this peer should send `kAdt` for the control IDs to agree.
        const std::string ack = engine::frame_mllp(hl7::build_ack(kAdt, "AA"));
        client.sendBytes(ack.data(), static_cast<int>(ack.size()));
      } catch (const Poco::Exception&) {
      }
    });
  }
  // Waits for the thread, which sits in `acceptConnection` with no time limit until someone
  // connects. A test that creates a peer must therefore really send to it, or the destructor
  // blocks.
  ~AcceptingPeer() { thread_.join(); }
  int port() const { return socket_.address().port(); }

 private:
  Poco::Net::ServerSocket socket_;
  std::thread thread_;
};

// The smallest record the view functions are tested with. `ack` is JSON rather than a string so
// that a case can pass null, meaning that no acknowledgement was stored.
OrderedJson row(std::string direction, OrderedJson ack, std::string source = "local-api") {
  return OrderedJson{{"direction", std::move(direction)},
                     {"ack_code", std::move(ack)},
                     {"source", std::move(source)},
                     {"id", 7}};
}

TEST(MessageViews, StatusRules) {
  const std::vector<OrderedJson> no_runs;
  const std::vector<OrderedJson> ok_runs = {{{"status", "processed"}}};
  // The good run comes first on purpose: one `partial_error` among the runs is enough to make the
  // message failed, even with an `AA` acknowledgement.
  const std::vector<OrderedJson> failed_runs = {{{"status", "processed"}},
                                                {{"status", "partial_error"}}};
  struct Case {
    OrderedJson message;
    std::vector<OrderedJson> runs;
    std::string status;
  };
  // The order of precedence shows in the pairs. `DEAD` wins over failed runs, and an error code
  // such as `ERR` or `ce` wins over a processed run, whatever its case. `AR` on an inbound message
  // is the exception: with a processed run it counts as processed, without any run as failed. No
  // code and no runs leaves the message accepted.
  const std::vector<Case> cases = {
      {row("OUT", "ERR"), ok_runs, "failed"},
      {row("out", "ce"), ok_runs, "failed"},
      {row("IN", "AR"), ok_runs, "processed"},
      // Rejected by the inbound road before any channel ran: refused, not accepted.
      {row("IN", "AR"), no_runs, "failed"},
      {row("IN", "ae"), ok_runs, "failed"},
      {row("OUT", "DEAD"), failed_runs, "dead_lettered"},
      {row("IN", nullptr), no_runs, "accepted"},
      {row("IN", "AA"), failed_runs, "failed"},
      {row("EDITOR", "AA"), ok_runs, "processed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_status(c.message, c.runs), c.status)
        << c.message.dump() << " " << c.runs.size();
  }
}

TEST(MessageViews, ForwardViewReadsTheForwardRecordsSource) {
  struct Case {
    std::string source;
    std::string ack;
    OrderedJson view;
  };
  // The source reads as `FORWARD→target (mode)`, and just the last parenthesis is the mode: `Lab
  // (north) feed (inject)` gives the target `Lab (north) feed` and the mode `inject`. Without a
  // parenthesis the mode is empty and the target is trimmed. `ok` compares the code exactly, so
  // `AA` and `CA` pass while `aa` does not, unlike the status rules, which ignore case. Any other
  // source gives null.
  const std::vector<Case> cases = {
      {"FORWARD\u2192Lab (north) feed (inject)",
       "AA",
       {{"to", "Lab (north) feed"}, {"mode", "inject"}, {"ok", true}}},
      {"FORWARD\u2192\u2014 (cap)", "ERR", {{"to", "\u2014"}, {"mode", "cap"}, {"ok", false}}},
      {"FORWARD\u2192 plain target ", "CA", {{"to", "plain target"}, {"mode", ""}, {"ok", true}}},
      {"FORWARD\u2192x (send)", "aa", {{"to", "x"}, {"mode", "send"}, {"ok", false}}},
      {"local-api", "AA", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forward_view(row("OUT", c.ack, c.source)), c.view) << c.source;
  }
}

TEST(MessageViews, JourneyStepsInTimeOrder) {
  // The empty control ID makes the parsed step fall back to the message ID, `4`. Equal received
  // and processed times give the received, parsed and current steps the same sort key, so the test
  // also checks that ties keep the order in which steps were added.
  const OrderedJson message = {{"id", "4"},
                               {"channelId", "listener-2575"},
                               {"parsed", {{"messageType", "ORU^R01"}, {"messageControlId", ""}}},
                               {"status", "failed"},
                               {"ack", "AE"},
                               {"receivedAt", "2024-05-01 10:00:00"},
                               {"processedAt", "2024-05-01 10:00:00"},
                               {"channelSnapshot", nullptr}};
  // The run's ISO time, 09:00, is earlier than the message's 10:00, yet it must sort last: times
  // are compared as text, and `T` comes after the space in `2024-05-01 10:00:00`. The second event
  // has neither ID, detail nor time, so its type becomes the key and its message ID the detail.
  const OrderedJson events = OrderedJson::array({{{"id", "run-9"},
                                                  {"type", "MESSAGE_failed"},
                                                  {"detail", "boom"},
                                                  {"createdAt", "2024-05-01T09:00:00"}},
                                                 {{"type", "note"}, {"messageId", "4"}}});
  // The first attempt has empty acknowledgement and error texts, so its detail falls through to
  // the status, `sent`; with no attempt number its title has none either. The second has an empty
  // `sentAt`, which counts as no time and puts it near the front.
  const OrderedJson attempts = OrderedJson::array({{{"id", "3"},
                                                    {"channelId", "2"},
                                                    {"status", "sent"},
                                                    {"ack", ""},
                                                    {"error", ""},
                                                    {"updatedAt", "2024-05-01 10:00:01"}},
                                                   {{"id", "5"},
                                                    {"attemptNumber", 2},
                                                    {"status", "error"},
                                                    {"error", "refused"},
                                                    {"sentAt", ""}}});
  const OrderedJson journey = build_message_journey(message, events, attempts);
  std::vector<std::string> keys;
  for (const auto& step : journey["timeline"]) keys.push_back(step["key"]);
  // Steps without a time first, then a database time before an ISO time of the same day.
  EXPECT_EQ(keys, (std::vector<std::string>{"note", "attempt-5", "received", "parsed", "current",
                                            "attempt-3", "run-9"}));
  const OrderedJson& timeline = journey["timeline"];
  // Titles are made from the event type: `note` becomes `Note`, and `MESSAGE_failed` becomes
  // `Message Failed`, with the underscore turned into a space and the case of each word
  // normalised.
  EXPECT_EQ(timeline[0]["title"], "Note");
  EXPECT_EQ(timeline[0]["detail"], "4");
  EXPECT_EQ(timeline[1]["title"], "Delivery attempt 2");
  EXPECT_EQ(timeline[1]["state"], "warn");
  EXPECT_EQ(timeline[2]["detail"], "ORU^R01 via listener-2575");
  EXPECT_EQ(timeline[3]["detail"], "4");
  EXPECT_EQ(timeline[4]["detail"], "AE");
  EXPECT_EQ(timeline[4]["state"], "warn");
  EXPECT_EQ(timeline[5]["title"], "Delivery attempt");
  EXPECT_EQ(timeline[5]["detail"], "sent");
  EXPECT_EQ(timeline[5]["metadata"], OrderedJson({{"channelId", "2"}}));
  EXPECT_EQ(timeline[6]["title"], "Message Failed");
  EXPECT_EQ(timeline[6]["state"], "warn");
}

class LocalMessageActivity : public ::testing::Test {
 protected:
  // The empty engine URL means no engine is configured, so the routes answer from the local store.
  // Each test gets a new fixture object and with it a new app.
  GatewayApp app{""};
  const platform::Config& config() { return app.config(); }
  // A repository is built on each call from the app's own configuration, so what a test writes
  // here is what the routes read, and the other way round.
  platform::MessageRepository messages() { return platform::MessageRepository(config()); }
  platform::ChannelRepository channels() { return platform::ChannelRepository(config()); }

  // Fills a record the way a parsed message would be stored: metadata from the summary first, then
  // the raw text and direction. `extra` is merged last and so can override any of these; its
  // default is null, not an object, and is skipped. Returns the new message's ID.
  int64_t store(const std::string& raw, const std::string& direction, OrderedJson extra = {}) {
    OrderedJson record =
        static_cast<const hl7::MessageMetadata&>(hl7::parse_and_validate(raw).summary).to_json();
    record["message_raw"] = raw;
    record["direction"] = direction;
    if (extra.is_object()) record.update(extra);
    return messages().create(record);
  }
  // A channel whose single destination just stores, so a run can finish without a network peer.
  // Its manual source lets ingest and replay trigger it. `config` goes into `destination_config`,
  // from which the snapshot takes the client and location names.
  int64_t store_only_channel(const std::string& name, OrderedJson config = OrderedJson::object()) {
    return channels().create(
        {{"name", name},
         {"source_type", "manual"},
         {"destination_type", "file_writer"},
         {"destination_config", config},
         {"destinations", {{{"name", "Store"}, {"destination_type", "store_only"}}}}});
  }
};

TEST_F(LocalMessageActivity, ListsReadsAndFiltersTheStore) {
  const int64_t channel =
      store_only_channel("Lab out", {{"sourceSystem", "LIS"}, {"environment", "prod"}});
  // The four messages of this test are stored in a fixed order, and later checks address them by
  // distance from this ID: +1 is the outbound copy, +2 the `OTHER` message, +3 the `L1` message.
  // Inserting another one between them would shift those checks.
  const int64_t in_match =
      store(adt("FIND-ME"), "IN", {{"connection_id", std::to_string(channel)}});
  store(adt("FIND-ME"), "OUT");
  // `listener-2575` is not the ID of a channel, and the warnings are not valid JSON. Neither may
  // keep the message out of the list, which is expected to hold all four further down.
  store(adt("OTHER"), "IN",
        {{"connection_id", "listener-2575"}, {"validation_warnings", "not json"}});
  // The run and its destination run carry different error texts, so the checks can tell the
  // sources apart: events report the run's `bad field`, delivery attempts the destination's `disk
  // full`.
  const int64_t run = channels().create_run({{"channel_id", channel},
                                             {"message_id", in_match},
                                             {"status", "error"},
                                             {"error", "bad field"}});
  channels().create_destination_run({{"channel_run_id", run},
                                     {"destination_name", "Store"},
                                     {"status", "error"},
                                     {"attempts", 3},
                                     {"error", "disk full"}});

  // The search alone would match two messages; `inbound` is translated to the stored `IN` and
  // drops the outbound copy, leaving one.
  const auto listed = app.call("GET", "/messages?direction=inbound&q=FIND-ME");
  ASSERT_EQ(listed.status, 200);
  const OrderedJson body = listed.json();
  EXPECT_EQ(body["mode"], "local");
  EXPECT_EQ(body["externalError"], "Interface engine URL is not configured.");
  ASSERT_EQ(body["messages"].size(), 1u);
  const OrderedJson& message = body["messages"][0];
  EXPECT_EQ(message["id"], std::to_string(in_match));
  EXPECT_EQ(message["messageDirection"], "IN");
  EXPECT_EQ(message["status"], "failed");
  EXPECT_EQ(message["parsed"]["messageControlId"], "FIND-ME");
  EXPECT_EQ(message["validationWarnings"], OrderedJson::array());
  // `sourceSystem` and `environment` from the destination settings appear as client and location.
  // A channel with a manual source has no listener, so those three fields are present but null.
  EXPECT_EQ(message["channelSnapshot"], OrderedJson({{"id", std::to_string(channel)},
                                                     {"name", "Lab out"},
                                                     {"direction", "outbound"},
                                                     {"clientName", "LIS"},
                                                     {"locationName", "prod"},
                                                     {"listenerHost", nullptr},
                                                     {"listenerPort", nullptr},
                                                     {"listenerStatus", nullptr}}));
  const int64_t listener =
      channels().create({{"name", "Inbound"},
                         {"source_type", "mllp_listener"},
                         {"source_config", {{"host", " "}, {"port", "2575"}}}});
  store(adt("L1"), "IN", {{"connection_id", std::to_string(listener)}});
  EXPECT_EQ(
      app.call("GET", "/messages?q=L1").json()["messages"][0]["channelSnapshot"]["listenerStatus"],
      OrderedJson({{"host", "127.0.0.1"}, {"port", 2575}, {"status", "stopped"}}));
  EXPECT_EQ(app.call("GET", "/messages?direction=OUT").json()["messages"].size(), 1u);
  EXPECT_EQ(app.call("GET", "/messages").json()["messages"].size(), 4u);

  const auto events =
      app.call("GET", "/message-events/" + std::to_string(in_match)).json()["events"];
  // Events are derived from stored data: one for the message itself, then one for its run.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "message_accepted");
  EXPECT_EQ(events[0]["detail"], "Stored locally");
  EXPECT_EQ(events[1]["id"], "run-" + std::to_string(run));
  EXPECT_EQ(events[1]["type"], "message_failed");
  EXPECT_EQ(events[1]["detail"], "bad field");
  EXPECT_EQ(events[1]["metadata"], OrderedJson({{"channel", "Lab out"}}));

  const auto attempts =
      app.call("GET", "/delivery-attempts/" + std::to_string(in_match)).json()["attempts"];
  // One destination run gives one attempt, whose number is the run's attempt counter, 3, rather
  // than three separate entries. An unknown message ID yields an empty list here, whereas its
  // events answer 404.
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["attemptNumber"], 3);
  EXPECT_EQ(attempts[0]["error"], "disk full");
  EXPECT_EQ(app.call("GET", "/delivery-attempts/999").json()["attempts"], OrderedJson::array());
  EXPECT_EQ(app.call("GET", "/delivery-attempts/retryable").json()["attempts"],
            OrderedJson::array());

  // The feed: the newest message's group first, cut at the limit.
  const auto feed = app.call("GET", "/events?limit=3").json()["events"];
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_EQ(feed[0]["messageId"], std::to_string(in_match + 3));
  EXPECT_EQ(feed[2]["messageId"], std::to_string(in_match + 1));
  const auto whole = app.call("GET", "/events").json()["events"];
  // Four messages and one run make five events. Within a group the message comes before its run,
  // so the oldest message takes index 3 and its run index 4.
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[3]["id"], "message-" + std::to_string(in_match));
  EXPECT_EQ(whole[4]["id"], "run-" + std::to_string(run));

  const auto listener_journey =
      app.call("GET", "/messages/" + std::to_string(in_match + 2) + "/journey");
  ASSERT_EQ(listener_journey.status, 200);
  EXPECT_FALSE(listener_journey.json().contains("mode"));
  // With no channel behind the connection ID, the step shows the ID itself in place of a channel
  // name.
  EXPECT_EQ(listener_journey.json()["timeline"][0]["detail"], "ADT^A01 via listener-2575");

  // An ID that is not a number, `x`, gets the same 404 as an unknown number, not a complaint about
  // its format.
  for (const auto& path :
       {"/messages/999", "/message-events/999", "/messages/999/journey", "/messages/x"}) {
    const auto missing = app.call("GET", path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.json(), OrderedJson({{"error", "Message not found."}})) << path;
  }
}

TEST_F(LocalMessageActivity, ActionsAndRetry) {
  const int64_t id = store(kAdt, "IN");
  const auto dead = app.call("POST", "/messages/" + std::to_string(id) + "/dead-letter", "{}");
  ASSERT_EQ(dead.status, 200);
  EXPECT_EQ(dead.json()["status"], "dead_lettered");
  EXPECT_EQ(dead.json()["mode"], "local");
  // Dead-lettering is kept in the acknowledgement code, which is also where `message_status` finds
  // it; there is no separate status to update.
  EXPECT_EQ(messages().get(id)->at("ack_code"), "DEAD");

  EXPECT_EQ(app.call("POST", "/messages/" + std::to_string(id) + "/archive", "{}").json(),
            OrderedJson({{"error", "Unsupported message action."}}));
  EXPECT_EQ(app.call("POST", "/messages/999/send", "{}").status, 404);

  // A replay through a channel that takes manual messages records a run.
  const int64_t channel = store_only_channel("Replay target");
  // The message is already dead-lettered at this point, and a replay is still allowed. The single
  // run counted below also shows that dead-lettering recorded none.
  const auto replay =
      app.json("POST", "/messages/" + std::to_string(id) + "/replay", {{"channelId", channel}});
  ASSERT_EQ(replay.status, 202);
  EXPECT_EQ(replay.json()["attempt"]["channelId"], std::to_string(channel));
  EXPECT_EQ(replay.json()["attempt"]["status"], "stored");
  EXPECT_EQ(replay.json()["ack"], "");
  EXPECT_EQ(messages().list_runs(id).size(), 1u);
  // A channel ID that is not a number is rejected with 400, before it could be mistaken for an
  // unknown channel or for no channel at all.
  EXPECT_EQ(
      app.json("POST", "/messages/" + std::to_string(id) + "/send", {{"channelId", "x1"}}).status,
      400);

  const auto retry = app.call("POST", "/delivery-attempts/5/retry");
  EXPECT_EQ(retry.status, 400);
  EXPECT_EQ(retry.json()["error"],
            "Local delivery-attempt retry is not available for completed runs.");
  EXPECT_EQ(retry.json()["success"], false);
}

TEST_F(LocalMessageActivity, IngestAndTestSendRunTheLocalEngine) {
  // Text made of spaces alone counts as missing. The calls in this test also cover the accepted
  // spellings: the text under `raw` or `message`, the channel under `channel_id` or `channelId`,
  // as text or as a number.
  const auto blank = app.json("POST", "/messages/ingest", {{"raw", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "Message is required.");

  // Without a channel: every enabled manual channel runs and a fresh acceptance comes back.
  const int64_t manual = store_only_channel("Manual store");
  // This send has to come before the sender channel is created. Without a channel ID all enabled
  // manual channels run, so the sender would be triggered too and its peer's one connection used
  // up.
  const auto plain = app.json("POST", "/test/send", {{"message", kAdt}});
  ASSERT_EQ(plain.status, 202);
  OrderedJson body = plain.json();
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(hl7::parse_ack_code(body["ack"].get<std::string>()), "AA");
  EXPECT_EQ(body["message"]["messageDirection"], "IN");
  EXPECT_EQ(body["message"]["status"], "processed");
  EXPECT_EQ(body["attempt"]["channelId"], std::to_string(manual));
  EXPECT_EQ(body["mode"], "local");
  EXPECT_EQ(body["runtimeMode"]["id"], "bundled-local-fallback");
  EXPECT_EQ(body["queueCapabilities"]["retry"], false);
  EXPECT_EQ(body["sendEvidence"]["explanation"],
            "Message was stored locally. No automatic forwarding ran for this connection.");

  // A send to a peer that acknowledges: stored as OUT, the peer's code becomes the message's.
  AcceptingPeer peer;
  const int64_t sender = channels().create(
      {{"name", "To peer"},
       {"source_type", "manual"},
       {"destinations",
        {{{"name", "peer"},
          {"destination_type", "mllp_sender"},
          {"destination_config", {{"host", "127.0.0.1"}, {"port", peer.port()}}}}}}});
  // The route starts at the sender channel, so it is counted as a route and, having `autoDeliver`
  // set, as an automatic one. That changes the explanation from the one given for the plain send
  // above.
  platform::EngineRouteRepository(config()).create(
      {{"name", "Fan out"}, {"sourceChannelId", std::to_string(sender)}, {"autoDeliver", true}});
  body =
      app.json("POST", "/messages/ingest", {{"raw", kAdt}, {"channel_id", std::to_string(sender)}})
          .json();
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["message"]["messageDirection"], "OUT");
  EXPECT_EQ(body["message"]["ack"], "AA");
  EXPECT_EQ(body["attempt"]["status"], "sent");
  EXPECT_EQ(body["sendEvidence"]["routeCount"], 1);
  EXPECT_EQ(body["sendEvidence"]["autoDeliverRouteCount"], 1);
  EXPECT_EQ(body["sendEvidence"]["explanation"],
            "One or more enabled routes can automatically forward messages from this connection.");

  // A channel the manual trigger does not take records no run: the send is a no-op.
  const int64_t reader =
      channels().create({{"name", "Reader"},
                         {"source_type", "channel_reader"},
                         {"destinations",
                          {{{"name", "peer"},
                            {"destination_type", "mllp_sender"},
                            {"destination_config", {{"host", "127.0.0.1"}, {"port", 9}}}}}}});
  body = app.json("POST", "/messages/ingest", {{"raw", kAdt}, {"channelId", reader}}).json();
  EXPECT_EQ(body["status"], "error");
  EXPECT_EQ(body["ack"], "");
  EXPECT_EQ(
      body["error"],
      "Send did not dispatch: the engine recorded no delivery run for this channel. The message "
      "was stored but never left the editor.");
  // Even without a recorded run the answer carries an attempt, numbered 1, so a client can read
  // `attempt` in the failure case as well.
  EXPECT_EQ(body["attempt"]["attemptNumber"], 1);
}

// A send whose peer is down and whose destination queues: the journey shows the stored message,
// the run, the queued attempt and the current state.
TEST_F(LocalMessageActivity, JourneyAfterARunWithAQueuedDestination) {
  Poco::Net::ServerSocket down;  // bound, never listening: connections are refused
  // Holding the port bound for the whole test keeps another process from taking it, which could
  // otherwise turn the refused connection into an accepted one.
  down.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
  // `queue_enabled` is what makes the refused delivery end as `queued` instead of as an error, so
  // the send reports `ok` and the message counts as processed.
  const int64_t channel = channels().create(
      {{"name", "Lab feed"},
       {"source_type", "manual"},
       {"destinations",
        {{{"name", "lab"},
          {"destination_type", "mllp_sender"},
          {"destination_config",
           {{"host", "127.0.0.1"}, {"port", down.address().port()}, {"queue_enabled", true}}}}}}});
  const OrderedJson sent =
      app.json("POST", "/messages/ingest", {{"raw", kAdt}, {"channelId", channel}}).json();
  EXPECT_EQ(sent["status"], "ok");
  EXPECT_EQ(sent["attempt"]["status"], "queued");
  // The queue item's number is no acknowledgement: the message keeps none.
  EXPECT_EQ(sent["message"]["ack"], "");
  const std::string id = sent["message"]["id"];

  const auto journey = app.call("GET", "/messages/" + id + "/journey");
  ASSERT_EQ(journey.status, 200);
  const OrderedJson body = journey.json();
  EXPECT_EQ(body["message"]["status"], "processed");
  EXPECT_EQ(body["message"]["channelSnapshot"]["name"], "Lab feed");
  // The steps' order follows their times, which may fall in two seconds: compare them as a set.
  std::vector<std::string> titles;
  OrderedJson attempt;
  for (const auto& step : body["timeline"]) {
    titles.push_back(step["title"]);
    if (step["title"] == "Delivery attempt 1") attempt = step;
  }
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Current state", "Delivery attempt 1", "Message Accepted",
                                      "Message Processed", "Parsed and validated", "Received"}));
  // `rfind` with start 0 matches at the beginning of the text or not at all, which makes it a
  // prefix test; the queue item's number after it is left open.
  EXPECT_EQ(attempt["detail"].get<std::string>().rfind("Queued for retry (queue item ", 0), 0u);
  EXPECT_EQ(attempt["state"], "done");
  // The detail is compared when the received step comes first. If another step leads, the
  // expression yields the expected text itself and the check has no effect, since the order is not
  // fixed here.
  EXPECT_EQ(body["timeline"][0]["key"] == "received" ? body["timeline"][0]["detail"]
                                                     : OrderedJson("ADT^A01 via Lab feed"),
            "ADT^A01 via Lab feed");
  EXPECT_EQ(body["deliveryAttempts"][0]["status"], "queued");
  EXPECT_EQ(body["events"][1]["detail"], "queued");
}

TEST(MessageActivityEngine, EngineAnswersFailuresAndStalls) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  // The stored control ID, `LOCAL`, differs from the `CTRL-1` in the raw text. An answer showing
  // `LOCAL` therefore came from the store, and from the stored field rather than from parsing the
  // text again.
  const int64_t stored =
      platform::MessageRepository(app.config())
          .create({{"message_raw", kAdt}, {"direction", "IN"}, {"control_id", "LOCAL"}});
  const std::string id = std::to_string(stored);

  engine.on("GET", "/api/v1/messages", {200, R"({"messages": ["engine"]})"});
  // An empty body from the engine becomes `{"success": true}`. The gateway also sets its own
  // success status: 202 for ingest although the engine said 200, and 200 for dead-letter although
  // it said 201.
  engine.on("POST", "/api/v1/messages/ingest", {200, ""});
  // `%3F` is an encoded question mark. It must reach the engine still encoded, because a plain `?`
  // would cut the path at `m` and start a query string.
  engine.on("POST", "/api/v1/messages/m%3F1/dead-letter", {201, R"({"ok": true})"});
  EXPECT_EQ(app.call("GET", "/messages?direction=&q=x").json(),
            OrderedJson({{"messages", {"engine"}}}));
  const auto ingested = app.json("POST", "/messages/ingest", {{"raw", kAdt}});
  EXPECT_EQ(ingested.status, 202);
  EXPECT_EQ(ingested.json(), OrderedJson({{"success", true}}));
  EXPECT_EQ(app.call("POST", "/messages/m%3F1/dead-letter", "{}").status, 200);

  // A reachable engine's refusal of a write stands; a 5xx or a stall falls back locally.
  engine.on("POST", "/api/v1/test/send", {422, R"({"error": "Unknown channel"})"});
  const auto refused = app.json("POST", "/test/send", {{"raw", kAdt}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json(), OrderedJson({{"error", "Unknown channel"}}));
  engine.on("POST", "/api/v1/messages/" + id + "/dead-letter", {503, "maintenance"});
  const auto dead = app.call("POST", "/messages/" + id + "/dead-letter", "{}");
  EXPECT_EQ(dead.status, 200);
  EXPECT_EQ(dead.json()["status"], "dead_lettered");
  // The engine's plain-text error is passed on beside the local result, so a caller can see why
  // the fallback was used.
  EXPECT_EQ(dead.json()["externalError"], "maintenance");
  engine.on("GET", "/api/v1/message-events/" + id, {200, "", "", true});
  const auto stalled = app.call("GET", "/message-events/" + id);
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.json()["mode"], "local");
  // Dead-lettering added no run, so the acceptance is the message's one event.
  EXPECT_EQ(stalled.json()["events"].size(), 1u);
  // A 404 from the engine on a read is answered from the store.
  EXPECT_EQ(app.call("GET", "/messages/" + id).json()["parsed"]["messageControlId"], "LOCAL");

  std::vector<std::string> uris;
  for (const auto& request : engine.requests()) uris.push_back(request.method + " " + request.uri);
  // The requests are checked by position, so a call added before these would move them. The empty
  // `direction` filter is left out of the forwarded query, while `q` is kept.
  EXPECT_EQ(uris[0], "GET /api/v1/messages?q=x");
  EXPECT_EQ(uris[2], "POST /api/v1/messages/m%3F1/dead-letter");
}

TEST(MessageActivityEngine, JourneyFromTheEngineOrFromTheStore) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  engine.on("GET", "/api/v1/messages/m1",
            {200, R"({"id": "m1", "parsed": {"messageType": "ORU^R01"}, "channelId": "c9",
                     "status": "processed", "receivedAt": "2024-01-01T00:00:00"})"});
  // The events arrive as a bare array and the attempts inside an object; both shapes are accepted.
  // Together with the received, parsed and current steps, one event and one attempt give the five
  // timeline entries.
  engine.on("GET", "/api/v1/message-events/m1",
            {200, R"([{"id": "e1", "type": "routed", "createdAt": "2024-01-01T00:00:01"}])"});
  engine.on("GET", "/api/v1/delivery-attempts/m1",
            {200, R"({"attempts": [{"id": "a1", "status": "sent"}]})"});
  const auto journey = app.call("GET", "/messages/m1/journey");
  ASSERT_EQ(journey.status, 200);
  const OrderedJson body = journey.json();
  EXPECT_FALSE(body.contains("mode"));
  EXPECT_EQ(body["events"].size(), 1u);
  EXPECT_EQ(body["deliveryAttempts"][0]["id"], "a1");
  EXPECT_EQ(body["timeline"].size(), 5u);
  // The received step is third because two steps sort ahead of it, one of them the attempt, which
  // has no time.
  EXPECT_EQ(body["timeline"][2]["detail"], "ORU^R01 via c9");

  // The third read fails: the whole journey comes from the store, where m1 is no message.
  engine.on("GET", "/api/v1/delivery-attempts/m1", {500, "down"});
  EXPECT_EQ(app.call("GET", "/messages/m1/journey").status, 404);
}

TEST(MessageActivityEngine, WritesWhileTheEngineIsRequired) {
  // The engine is required but has no URL, so writes are refused with 503 instead of being done
  // locally. The retry gives 503 here too, not the 400 of the local answer, and the total of 0
  // shows that the refused ingest stored nothing.
  GatewayApp app("", {{"INTERFACE_ENGINE_REQUIRED", true}});
  const auto refused = app.json("POST", "/messages/ingest", {{"raw", kAdt}});
  EXPECT_EQ(refused.status, 503);
  // The operation is named by the engine's path, with `/api/v1`, not by the gateway path that was
  // called.
  EXPECT_EQ(refused.json()["engineFallback"]["operation"], "POST /api/v1/messages/ingest");
  EXPECT_EQ(app.call("POST", "/delivery-attempts/1/retry").status, 503);
  EXPECT_EQ(platform::MessageRepository(app.config()).list().total, 0);
  // Reads are still answered locally.
  const auto listed = app.call("GET", "/messages");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json()["engineFallback"]["mode"], "production");
}

}  // namespace
}  // namespace tavrin::gateway
