/*
 * Checks the gateway's channel and route endpoints, from the functions that turn a stored channel
 * into a view up to complete HTTP calls. The view tests pass JSON rows straight to those
 * functions; the endpoint tests start a GatewayApp whose engine URL decides the path. With an
 * empty URL the gateway works on its local store, and with a FakeEngine's URL it asks the engine
 * first and falls back to the store on some failures. Saved channels are often read back from the
 * database through stored_channel, because the answer masks secrets and may come from elsewhere.
 * Listener tests bind real ports on 127.0.0.1.
 */
#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>

#include "engine/mllp/listener_manager.h"
#include "engine/mllp/mllp.h"
#include "engine/processing/processing_engine.h"
#include "gateway/channels/channel_views.h"
#include "gateway/fake_engine.h"
#include "gateway/gateway_fixture.h"
#include "platform/database.h"
#include "platform/repositories/channel_repository.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tavrin::gateway {
namespace {

using testing::FakeAnswer;
using testing::FakeEngine;
using testing::GatewayApp;

// Compared as a whole text, both as the reason given beside a local answer and as the error of a
// call that has no local counterpart.
constexpr const char* kNoEngine = "Interface engine URL is not configured.";

// Holds just the type fields that protocol, direction and send leg are derived from; there is no
// source_config and no destinations list.
OrderedJson channel_row(const std::string& source, const std::string& destination) {
  return {{"id", 1}, {"source_type", source}, {"destination_type", destination}};
}

TEST(ChannelViews, ProtocolDirectionAndSendLeg) {
  struct Case {
    std::string source, destination, protocol, direction;
    bool send_leg;
  };
  // A listener source settles protocol and direction before the destination is looked at:
  // "MLLP_Listener" with http_sender is still mllp and inbound, whatever the letter case. The send
  // leg depends on the destination alone, so tcp_sender has one although its protocol is "none",
  // while store_only and a blank type have none.
  const std::vector<Case> cases = {
      {"any", "store_only", "none", "inbound", false},
      {"listener", "file_writer", "mllp", "inbound", true},
      {"MLLP_Listener", "http_sender", "mllp", "inbound", true},
      {"manual", "tcp_sender", "none", "outbound", true},
      {"manual", "http_sender", "http", "outbound", true},
      {"manual", "document_writer", "file", "outbound", true},
      {"manual", "llp_sender", "mllp", "outbound", true},
      {"manual", " ", "none", "outbound", false},
  };
  for (const auto& c : cases) {
    const OrderedJson channel = channel_row(c.source, c.destination);
    EXPECT_EQ(channel_protocol(channel), c.protocol) << c.source << "/" << c.destination;
    EXPECT_EQ(channel_direction(channel), c.direction) << c.source << "/" << c.destination;
    EXPECT_EQ(channel_has_send_leg(channel), c.send_leg) << c.source << "/" << c.destination;
  }
}

// The six cases of a listener row, against listeners really bound by a listener manager.
TEST(ChannelViews, ListenerRowsCompareStoredChannelsWithRunningListeners) {
  const tavrin::testing::TempDir dir;
  const platform::Config config = tavrin::testing::test_settings(dir.str());
  engine::ListenerManager manager("0.0.0.0", std::make_shared<platform::EventBroadcaster>());
  const int bound = tavrin::testing::reserved_port();
  ASSERT_TRUE(manager.start(bound, "127.0.0.1").first);
  const int idle = tavrin::testing::reserved_port();
  // Needs a valid port other than idle: 40000 gives 40001, and 65535 gives 65534 because 65536 is
  // no port. Nothing is bound there; the two rows using it are compared by number.
  const int shared = idle + 1 <= 65535 ? idle + 1 : idle - 1;

  const auto listener = [](int id, const OrderedJson& host, const OrderedJson& port,
                           bool deployed) {
    OrderedJson source = OrderedJson::object();
    // A null host leaves the key out of the source configuration instead of storing a null.
    if (!host.is_null()) source["host"] = host;
    source["port"] = port;
    return OrderedJson{{"id", id},
                       {"name", "L" + std::to_string(id)},
                       {"source_type", "listener"},
                       {"source_config", source},
                       {"deployed", deployed}};
  };
  // Rows 2 and 3 name the same bound address; the deployed flag decides which of them counts as
  // the owner (running) and which as the intruder (conflicting). Row 2 also gives its port as text
  // and its host with spaces, and must still match. Row 4 is deployed on a host where nothing
  // listens.
  const std::vector<OrderedJson> channels = {
      listener(1, "127.0.0.1", "abc", false),
      listener(2, " 127.0.0.1 ", std::to_string(bound), true),
      listener(3, "127.0.0.1", bound, false),
      listener(4, "10.0.0.9", bound, true),
      listener(5, "127.0.0.1", shared, false),
      listener(6, "127.0.0.1", shared, false),
      listener(7, "127.0.0.1", idle, false),
      OrderedJson{{"id", 8}, {"source_type", "manual"}},
  };
  const std::vector<OrderedJson> rows = listener_status_rows(config, channels, &manager);
  // Eight channels give seven rows: the manual channel has no listener and is left out.
  ASSERT_EQ(rows.size(), 7u);
  const std::string at = "127.0.0.1:";
  struct Expected {
    std::string status, detail;
    bool warning;
  };
  // In the order of the channels above. The warning is true for the two stopped channels that
  // share a port, but not for rows 2 and 3, which share one as well: there the status itself
  // already tells of the clash.
  const std::vector<Expected> expected = {
      {"unavailable", "Listener port is not a valid TCP port.", false},
      {"running", "Listener is accepting MLLP traffic on " + at + std::to_string(bound) + ".",
       false},
      {"conflicting",
       "Listener port " + std::to_string(bound) +
           " on 127.0.0.1 is already bound by another running connection; stop it before starting "
           "this one.",
       false},
      {"unavailable",
       "Channel is marked deployed but no listener is accepting 10.0.0.9:" + std::to_string(bound) +
           ".",
       false},
      {"stopped",
       "Listener " + at + std::to_string(shared) +
           " is configured but stopped (shares this port with another stopped connection).",
       true},
      {"stopped",
       "Listener " + at + std::to_string(shared) +
           " is configured but stopped (shares this port with another stopped connection).",
       true},
      {"stopped", "Listener " + at + std::to_string(idle) + " is configured but stopped.", false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // The index is printed with a failure because the statuses repeat and would not identify the
    // row.
    EXPECT_EQ(rows[i]["status"], expected[i].status) << i;
    EXPECT_EQ(rows[i]["detail"], expected[i].detail) << i;
    // The warning is a text when there is something to warn of and null otherwise, so its type is
    // tested, not its wording.
    EXPECT_EQ(rows[i]["duplicateWarning"].is_string(), expected[i].warning) << i;
    // The three booleans must agree with the status text; a stopped row has all three false.
    EXPECT_EQ(rows[i]["running"], expected[i].status == "running") << i;
    EXPECT_EQ(rows[i]["conflicting"], expected[i].status == "conflicting") << i;
    EXPECT_EQ(rows[i]["unavailable"], expected[i].status == "unavailable") << i;
  }
  // "abc" cannot be read as a port, so the view shows null in its place.
  EXPECT_TRUE(rows[0]["port"].is_null());
  EXPECT_EQ(rows[1]["host"], "127.0.0.1");
  // Ids are numbers in the store and strings in the view.
  EXPECT_EQ(rows[1]["channelId"], "2");
  // Alone, a channel has nobody to share its port with.
  EXPECT_TRUE(
      listener_status_rows(config, {channels[4]}, &manager)[0]["duplicateWarning"].is_null());
  // Stops by the same port and host pair that was given to start.
  manager.stop(bound, "127.0.0.1");
}

TEST(ChannelViews, OutboundTransformChecks) {
  // Steps are numbered from 1 in the messages and the first faulty one is reported. Type names
  // ignore case: "SET_FIELD" with a path passes, so the third case fails on "drop". An append_text
  // without text is accepted, so the fifth case fails on step 2.
  const std::vector<std::pair<OrderedJson, std::string>> cases = {
      {OrderedJson::object(), "Outbound transform steps must be a list."},
      {OrderedJson::array({"x"}), "Transform step 1 is malformed."},
      {OrderedJson::array({{{"type", "SET_FIELD"}, {"path", "PID-5"}}, {{"type", "drop"}}}),
       "Unsupported outbound transform step type: 'drop'."},
      {OrderedJson::array({{{"type", "set_field"}, {"segment", "PID"}}}),
       "Transform step 1 (set field) needs a field path."},
      {OrderedJson::array({{{"type", "append_text"}}, {{"type", "replace_text"}}}),
       "Transform step 2 (find/replace) needs text to find."},
      {OrderedJson::array({{{"type", "remove_segment"}}}),
       "Transform step 1 (remove segment) needs a segment name."},
  };
  for (const auto& [steps, text] : cases) {
    // No error comes back as an empty optional; value_or turns it into an empty text, which then
    // differs from the expected message.
    EXPECT_EQ(destination_transform_validation(steps).value_or(""), text) << steps.dump();
  }
  // A field can be named by segment and number in place of a path. With the segment alone, as in
  // the fourth case above, the step is refused.
  EXPECT_FALSE(destination_transform_validation(
                   OrderedJson::array({{{"type", "set_field"}, {"segment", "PID"}, {"field", 3}},
                                       {{"type", "remove_segment"}, {"segment", "NTE"}}}))
                   .has_value());
}

// Reads the row behind the API, with secrets unmasked. The id is the text the API returned and
// must belong to an existing channel, as the result is dereferenced without a check.
OrderedJson stored_channel(GatewayApp& app, const std::string& id) {
  return *platform::ChannelRepository(app.config()).get(std::stoll(id));
}

TEST(GatewayChannels, LocalCrudMasksAndKeepsWhatABodyLeavesOut) {
  GatewayApp app("");
  // The token is followed through the whole test: masked in answers, kept in the store by a masked
  // save and by a rename.
  const OrderedJson http_config = {{"url", "https://peer.example/in"}, {"bearer_token", "s3cret"}};
  const auto created = app.json(
      "POST", "/channels",
      {{"name", "Out"}, {"direction", "outbound"}, {"protocol", "http"}, {"config", http_config}});
  ASSERT_EQ(created.status, 201) << created.body;
  const OrderedJson view = created.json();
  const std::string id = view["id"];
  EXPECT_EQ(view["mode"], "local");
  EXPECT_EQ(view["engineFallback"]["externalError"], kNoEngine);
  EXPECT_EQ(view["protocol"], "http");
  EXPECT_EQ(view["hasOutboundLeg"], true);
  EXPECT_EQ(view["config"]["bearer_token"], std::string(web::MASK));
  // An outbound channel has no listener to report on, so the key is absent and not null.
  EXPECT_FALSE(view.contains("listenerStatus"));

  const OrderedJson listed = app.call("GET", "/channels").json();
  EXPECT_EQ(listed["mode"], "local");
  ASSERT_EQ(listed["channels"].size(), 1u);
  EXPECT_EQ(listed["channels"][0]["config"]["bearer_token"], std::string(web::MASK));

  // The masked view saved back keeps the stored token.
  const auto saved = app.json("PUT", "/channels/" + id,
                              {{"name", "Out"},
                               {"direction", "outbound"},
                               {"protocol", "http"},
                               {"config", view["config"]}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Checked in the store, because the answer would show the mask whether or not the token had
  // survived.
  EXPECT_EQ(stored_channel(app, id)["destinations"][0]["destination_config"]["bearer_token"],
            "s3cret");

  // A transform saved on the send leg, then a rename alone: leg, configuration and transform stay.
  const OrderedJson steps = OrderedJson::array({{{"type", "remove_segment"}, {"segment", "NTE"}}});
  ASSERT_EQ(
      app.json("PUT", "/channels/" + id + "/destination-transform", {{"steps", steps}}).status,
      200);
  // The body has neither direction, protocol nor config. What it leaves out must be kept, not
  // reset to defaults.
  const auto renamed = app.json("PUT", "/channels/" + id, {{"name", "Renamed"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  OrderedJson stored = stored_channel(app, id);
  EXPECT_EQ(stored["name"], "Renamed");
  EXPECT_EQ(stored["destination_type"], "http_sender");
  EXPECT_EQ(stored["destinations"][0]["destination_config"]["bearer_token"], "s3cret");
  EXPECT_EQ(stored["destinations"][0]["transformer_config"], steps);

  // A new shape: one file writer, enabled, the deployed flag untouched, the transform carried.
  platform::ChannelRepository(app.config()).set_deployed(std::stoll(id), true);
  const auto file = app.json("PUT", "/channels/" + id,
                             {{"direction", "outbound"},
                              {"protocol", "file"},
                              {"config", {{"directory", "lab"}, {"filename", "out.hl7"}}}});
  ASSERT_EQ(file.status, 200) << file.body;
  stored = stored_channel(app, id);
  EXPECT_EQ(stored["source_type"], "manual");
  EXPECT_EQ(stored["destinations"].size(), 1u);
  EXPECT_EQ(stored["destinations"][0]["destination_type"], "file_writer");
  EXPECT_EQ(stored["destinations"][0]["transformer_config"], steps);
  EXPECT_EQ(stored["deployed"], true);
  EXPECT_EQ(stored["enabled"], true);
  // The status reads "running" although no start was requested; setting the deployed flag was
  // enough for this channel.
  EXPECT_EQ(file.json()["status"], "running");

  // Refusals store nothing.
  const auto outside = app.json(
      "PUT", "/channels/" + id,
      {{"direction", "outbound"}, {"protocol", "file"}, {"config", {{"directory", "/etc"}}}});
  EXPECT_EQ(outside.status, 400);
  EXPECT_NE(outside.json()["error"].get<std::string>().find("outside the outgoing folder"),
            std::string::npos);
  // A new channel has no stored secret that the mask could stand for, so the placeholder is
  // refused outright. The error gives the full path, "config.password".
  const auto masked = app.json(
      "POST", "/channels", {{"name", "New"}, {"config", {{"password", std::string(web::MASK)}}}});
  EXPECT_EQ(masked.status, 400);
  EXPECT_EQ(
      masked.json()["error"],
      "Redacted placeholder values cannot be saved. Re-enter the credential for: config.password");
  // Here the channel exists, but its stored configuration has no password to put in the mask's
  // place. This is a different message from the one above, and it names the key alone.
  const auto unresolved =
      app.json("PUT", "/channels/" + id,
               {{"direction", "inbound"}, {"config", {{"password", std::string(web::MASK)}}}});
  EXPECT_EQ(unresolved.status, 400);
  EXPECT_EQ(
      unresolved.json()["error"],
      "Redacted placeholder values cannot be resolved. Re-enter the credential for: password");
  // Still the one channel from the beginning: the refused POST has added no row.
  EXPECT_EQ(platform::ChannelRepository(app.config()).count(), 1);

  const auto missing = app.call("GET", "/channels/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), OrderedJson({{"error", "Channel not found."}}));
  // An id that is no number is answered like an unknown one, with 404 and not with a conversion
  // error.
  EXPECT_EQ(app.call("GET", "/channels/not-a-number").status, 404);
}

TEST(GatewayChannels, ASaveWhoseBodyHoldsNoObjectAnswers400AndChangesNothing) {
  GatewayApp app("");
  const auto created = app.json("POST", "/channels", {{"name", "Kept"}, {"direction", "inbound"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["id"];
  const OrderedJson before = stored_channel(app, id);
  // Each body is valid JSON of the wrong kind: a list, a text and a number. They go through
  // app.call, which sends the text as it stands.
  for (const char* body : {"[1,2]", "\"text\"", "7"}) {
    const auto answer = app.call("PUT", "/channels/" + id, body);
    EXPECT_EQ(answer.status, 400) << body << " " << answer.body;
    EXPECT_EQ(answer.json(), OrderedJson({{"error", "The request body must be a JSON object."}}))
        << body;
  }
  // The whole row is compared with the copy taken earlier, so a change to any stored field would
  // fail the test.
  EXPECT_EQ(stored_channel(app, id), before);
}

TEST(GatewayChannels, AConfigurationThatIsNoMapIsRefusedAndNothingIsStored) {
  GatewayApp app("");
  const auto created = app.json("POST", "/channels", {{"name", "Kept"}, {"direction", "inbound"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["id"];
  const OrderedJson before = stored_channel(app, id);
  struct Case {
    const char* method;
    std::string path;
    OrderedJson body;
    const char* error;
  };
  // The message names the kind of value found: list, text or number. The last case has a valid
  // direction and protocol beside the bad config, which must not be enough to get a partial save
  // through.
  const Case cases[] = {
      {"POST",
       "/channels",
       {{"name", "New"}, {"config", OrderedJson::array({{{"port", 2575}}})}},
       "config must be a JSON object, not a list."},
      {"PUT",
       "/channels/" + id,
       {{"config", "port 2575"}},
       "config must be a JSON object, not a text."},
      {"PUT",
       "/channels/" + id,
       {{"direction", "outbound"}, {"protocol", "mllp"}, {"config", 7}},
       "config must be a JSON object, not a number."},
  };
  for (const Case& c : cases) {
    const auto answer = app.json(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 400) << c.method << " " << c.path << " " << answer.body;
    EXPECT_EQ(answer.json(), OrderedJson({{"error", c.error}})) << c.method << " " << c.path;
  }
  // One channel remains, so the refused POST created none; the comparison after it shows that the
  // two refused PUTs left the row alone.
  EXPECT_EQ(platform::ChannelRepository(app.config()).count(), 1);
  EXPECT_EQ(stored_channel(app, id), before);
}

TEST(GatewayChannels, StartStopAndDeleteStopTheListener) {
  GatewayApp app("");
  // The number is needed before the channel exists and again after the delete, to test whether the
  // port has been released.
  const int port = tavrin::testing::reserved_port();
  const auto created = app.json(
      "POST", "/channels", {{"name", "In"}, {"config", {{"host", "127.0.0.1"}, {"port", port}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["id"];
  // Neither direction nor protocol was given, and the answer has a listener status all the same: a
  // channel is a listener by default. Creating it does not start it.
  EXPECT_EQ(created.json()["listenerStatus"]["status"], "stopped");
  EXPECT_EQ(app.call("POST", "/channels/" + id + "/restart").json(),
            OrderedJson({{"error", "Unsupported channel action."}}));

  const auto started = app.call("POST", "/channels/" + id + "/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["status"], "running");
  EXPECT_EQ(started.json()["listenerStatus"]["status"], "running");
  EXPECT_EQ(started.json()["mode"], "local");

  const auto deleted = app.call("DELETE", "/channels/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json()["existed"], true);
  EXPECT_EQ(deleted.json()["channelId"], id);
  // The port is free again: the delete stopped the listener.
  EXPECT_NO_THROW(Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", port)));
  // Deleting an id that is gone is no error; the answer reports it through existed, and the audit
  // below records it too.
  EXPECT_EQ(app.call("DELETE", "/channels/" + id).json()["existed"], false);

  auto conn = platform::get_connection(app.config().text("DATABASE_PATH"));
  std::vector<std::string> details;
  // Ordered by id so that the entries come back in the order they were written.
  for (const auto& row : conn.query("SELECT details FROM audit_log WHERE action LIKE "
                                    "'LOCAL_RUNTIME_CHANNEL_%' ORDER BY id")) {
    details.push_back(row["details"]);
  }
  // One start and two deletes. The refused restart and the create leave no entry under this action
  // prefix.
  EXPECT_EQ(details, (std::vector<std::string>{
                         "start bundled local runtime channel " + id + ".",
                         "Deleted bundled local runtime channel " + id + " (row_existed=True).",
                         "Deleted bundled local runtime channel " + id + " (row_existed=False)."}));
}

// A preview whose evidence would pass the engine's bound is refused whole: it would otherwise
// answer a body hundreds of times its request.
TEST(GatewayChannels, APreviewWhoseEvidenceWouldBeTooLargeIsRefused) {
  GatewayApp app("");
  // Replaces the engine the app came with, so it has to happen before the first preview. The bound
  // is set to 4000 bytes so that a few dozen small steps can pass it.
  app.app().app().services().put(
      "processing_engine",
      std::make_shared<engine::ProcessingEngine>(engine::ProcessingLimits{.evidence_bytes = 4000}));
  // Repeats one step that appends a single character to PID-5. The message barely grows with it,
  // so it is the evidence kept for the steps that drives the size. "draft-1" is no stored channel;
  // a preview accepts a draft id.
  const auto preview_of = [&](int steps) {
    OrderedJson transformations = OrderedJson::array();
    for (int i = 0; i < steps; ++i) {
      transformations.push_back(
          {{"operation", "append_field_text"}, {"path", "PID-5"}, {"text", "x"}});
    }
    return app.json(
        "POST", "/channels/draft-1/processing-preview",
        {{"message", "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5\rPID|1||42||DOE"},
         {"processingDefinition", {{"mode", "custom"}, {"transformations", transformations}}}});
  };
  const auto fits = preview_of(5);
  ASSERT_EQ(fits.status, 202) << fits.body;
  EXPECT_EQ(fits.json()["preview"]["appliedTransformations"].size(), 5u);
  // Eight times the steps of the run that fitted. The answer is the error alone, with no partial
  // preview beside it.
  const auto refused = preview_of(40);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.json(),
            OrderedJson({{"error",
                          "The evidence of this run would be larger than 4000 bytes; "
                          "run fewer steps or rules, or a smaller message."}}));
}

// A save that changes a running channel's port moves its listener there (the new port bound
// first), or is refused with 409 and changes nothing; a stop then stops it where it runs.
TEST(GatewayChannels, APortChangeMovesTheRunningListenerAndAStopStopsItThere) {
  GatewayApp app("");
  const int port_a = tavrin::testing::reserved_port();
  const int port_b = tavrin::testing::reserved_port();
  const auto created = app.json(
      "POST", "/channels", {{"name", "In"}, {"config", {{"host", "127.0.0.1"}, {"port", port_a}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["id"];
  ASSERT_EQ(app.call("POST", "/channels/" + id + "/start").status, 200);
  // Saved while the listener runs on port_a. No stop or start follows, so the save itself has to
  // move the listener.
  ASSERT_EQ(
      app.json("PUT", "/channels/" + id, {{"config", {{"host", "127.0.0.1"}, {"port", port_b}}}})
          .status,
      200);
  // Sends a real message and counts just an AA acknowledgement as an answer. A closed port makes
  // the send throw, which becomes false, so the same probe can check both presence and absence.
  const auto answers = [](int port) {
    try {
      const std::string message = "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|C1|P|2.5";
      return engine::send_hl7_mllp("127.0.0.1", port, message, 30.0).ack_code == "AA";
    } catch (const std::exception&) {
      return false;
    }
  };
  EXPECT_FALSE(answers(port_a));
  EXPECT_TRUE(answers(port_b));

  // A port another socket holds: refused, and the listener stays where it was.
  Poco::Net::ServerSocket foreign(Poco::Net::SocketAddress("127.0.0.1", 0));
  const int taken = foreign.address().port();
  const auto refused =
      app.json("PUT", "/channels/" + id, {{"config", {{"host", "127.0.0.1"}, {"port", taken}}}});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.json()
                .value("error", "")
                .find("Listener failed to start on 127.0.0.1:" + std::to_string(taken)),
            std::string::npos)
      << refused.body;
  // The old listener must still be serving after the failed bind, which is why the new port is
  // bound before the old one is given up.
  EXPECT_TRUE(answers(port_b));

  // The refused save left port_b in the stored configuration, so the stop finds the listener where
  // it really runs.
  const auto stopped = app.call("POST", "/channels/" + id + "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json()["status"], "stopped");
  EXPECT_FALSE(answers(port_b));
  EXPECT_NO_THROW(Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", port_b)));
  // The port the listener left is free for another channel.
  const auto again =
      app.json("POST", "/channels",
               {{"name", "In again"}, {"config", {{"host", "127.0.0.1"}, {"port", port_a}}}});
  ASSERT_EQ(again.status, 201) << again.body;
  const auto started =
      app.call("POST", "/channels/" + again.json()["id"].get<std::string>() + "/start");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["listenerStatus"]["status"], "running");
}

TEST(GatewayChannels, ProcessingDefinitionAndPreview) {
  GatewayApp app("");
  const std::string id = app.json("POST", "/channels", {{"name", "P"}}).json()["id"];
  const auto initial = app.call("GET", "/channels/" + id + "/processing-definition");
  // Nothing restarted port_a on the way, so a second channel can be created there and started.
  EXPECT_EQ(initial.json()["processingDefinition"]["mode"], "pass-through");

  // The unknown key makes the definition invalid. The error text is general, and the particulars
  // are in the details list.
  const auto invalid = app.json("PUT", "/channels/" + id + "/processing-definition",
                                {{"mode", "custom"}, {"bogus", 1}});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.json()["error"], "Processing definition is invalid.");
  EXPECT_FALSE(invalid.json()["details"].empty());

  // The sample can be sent as "raw" as well as "message". No definition is given and the draft id
  // has none stored, so an empty object is echoed.
  const auto preview =
      app.json("POST", "/channels/draft-7/processing-preview",
               {{"raw", "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5\rPID|1||42"}});
  ASSERT_EQ(preview.status, 202) << preview.body;
  EXPECT_EQ(preview.json()["channelId"], "draft-7");
  EXPECT_EQ(preview.json()["processingDefinition"], OrderedJson::object());
  EXPECT_EQ(preview.json()["sideEffects"]["startedRuntime"], false);
  EXPECT_TRUE(preview.json()["preview"].contains("after"));
  // A sample of blanks counts as missing.
  EXPECT_EQ(app.json("POST", "/channels/" + id + "/processing-preview", {{"message", "  "}}).json(),
            OrderedJson({{"error", "Sample HL7 message is required."}}));
  // A numeric id is looked up and must exist, unlike the draft id above.
  EXPECT_EQ(
      app.json("POST", "/channels/404/processing-preview", {{"message", "MSH|^~\\&|A"}}).status,
      404);

  // The steps may also arrive under "transformer_config". The channel was created with a name
  // alone, so its destination is the default "store_only", which takes a transform too.
  const auto transform =
      app.json("PUT", "/channels/" + id + "/destination-transform",
               {{"transformer_config", OrderedJson::array({{{"type", "append_text"}}})}});
  ASSERT_EQ(transform.status, 200) << transform.body;
  EXPECT_EQ(transform.json()["destinationTransform"]["destinationType"], "store_only");
}

TEST(GatewayRoutes, LocalEngineRoutes) {
  GatewayApp app("");
  const auto created = app.json("POST", "/routes", {{"name", "r1"}, {"priority", 5}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["id"];
  EXPECT_EQ(created.json()["mode"], "local");
  EXPECT_EQ(app.json("PUT", "/routes/" + id, {{"name", "r2"}}).json()["name"], "r2");
  EXPECT_EQ(app.call("GET", "/routes").json()["routes"].size(), 1u);
  EXPECT_EQ(app.json("PUT", "/routes/77", {{"name", "x"}}).json(),
            OrderedJson({{"error", "Route not found."}}));
  // A priority that is no number is refused, not replaced by a default.
  EXPECT_EQ(app.json("POST", "/routes", {{"name", "bad"}, {"priority", "high"}}).status, 400);
  // Deleting a route that does not exist still answers success.
  EXPECT_EQ(app.call("DELETE", "/routes/12345").json()["success"], true);
  // A dry run is not carried out locally. Without an engine it answers 502, while the other route
  // calls in this test succeed on the local store.
  const auto dry = app.json("POST", "/routes/dry-run", {{"routeId", id}});
  EXPECT_EQ(dry.status, 502);
  EXPECT_EQ(dry.json()["error"], kNoEngine);
}

// Each family against an engine that answers, refuses, fails and stalls.
TEST(GatewayChannels, ProxyAndFallbackOfChannelAndRouteRoutes) {
  // Declared before the app, which takes its URL, and so destroyed after it.
  FakeEngine engine;
  GatewayApp app(engine.url());
  // The engine fails with 500, so the gateway creates the channel in its own store. That gives an
  // id which the local database knows, needed for the fallbacks below.
  const std::string id = [&] {
    engine.on("POST", "/api/v1/channels", {500, "down"});
    return app.json("POST", "/channels", {{"name", "Local"}}).json()["id"].get<std::string>();
  }();

  // An engine's answer is passed on as it is; the exact comparison shows that no local mode or
  // fallback field is added.
  engine.on("GET", "/api/v1/channels", {200, R"({"channels": [{"id": "e1"}]})"});
  EXPECT_EQ(app.call("GET", "/channels").json(),
            OrderedJson::parse(R"({"channels": [{"id": "e1"}]})"));
  // The engine answers 200, but a create through the gateway reports 201.
  engine.on("POST", "/api/v1/channels", {200, R"({"id": "e2"})"});
  EXPECT_EQ(app.json("POST", "/channels", {{"name", "E"}}).status, 201);
  // A 404 on a read falls back to the local copy, with the engine's own message kept beside it as
  // externalError.
  engine.on("GET", "/api/v1/channels/" + id, {404, R"({"error": "no such channel"})"});
  const auto read = app.call("GET", "/channels/" + id);
  EXPECT_EQ(read.json()["name"], "Local");
  EXPECT_EQ(read.json()["externalError"], "no such channel");

  // A 409 is a decision of the engine, not an outage: it is passed on and the local row stays as
  // it was. The message is found even when nested inside an error object.
  engine.on("PUT", "/api/v1/channels/" + id, {409, R"({"error": {"message": "stale"}})"});
  const auto refused = app.json("PUT", "/channels/" + id, {{"name", "Changed"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "stale");
  EXPECT_EQ(stored_channel(app, id)["name"], "Local");
  // The last value makes the engine stall. A write that gets no answer is saved locally, in
  // contrast to the refusal just before.
  engine.on("PUT", "/api/v1/channels/" + id, {200, "", "", true});
  const auto stalled = app.json("PUT", "/channels/" + id, {{"name", "Changed"}});
  EXPECT_EQ(stalled.json()["mode"], "local");
  EXPECT_EQ(stored_channel(app, id)["name"], "Changed");

  // Previews and dry runs answer 202 through the gateway even where the engine says 200.
  engine.on("POST", "/api/v1/channels/" + id + "/processing-preview", {200, R"({"ok": 1})"});
  EXPECT_EQ(app.json("POST", "/channels/" + id + "/processing-preview", {{"message", "x"}}).status,
            202);
  engine.on("POST", "/api/v1/routes/dry-run", {200, R"({"matched": []})"});
  EXPECT_EQ(app.json("POST", "/routes/dry-run", OrderedJson::object()).status, 202);
  // An unsupported action is turned away before the engine is asked, so the request count must not
  // move.
  const size_t before = engine.request_count();
  EXPECT_EQ(app.call("POST", "/channels/" + id + "/pause").status, 404);
  EXPECT_EQ(engine.request_count(), before);
}

TEST(GatewayChannels, EngineRequiredRefusesLocalWritesButReads) {
  // With the engine required and no URL set, writes may not fall back to the local store; reads
  // still may.
  GatewayApp app("", {{"INTERFACE_ENGINE_REQUIRED", true}});
  const auto refused = app.json("POST", "/routes", {{"name", "r"}});
  EXPECT_EQ(refused.status, 503);
  // Names the engine call that the write would have needed, so the caller can see what was not
  // done.
  EXPECT_EQ(refused.json()["engineFallback"]["operation"], "POST /api/v1/routes");
  // No channel 1 exists here, yet the answer is 503 and not 404: the requirement is checked before
  // the channel is looked up.
  const auto start = app.call("POST", "/channels/1/start");
  EXPECT_EQ(start.status, 503);
  const auto listed = app.call("GET", "/channels");
  EXPECT_EQ(listed.status, 200);
  // The list comes from the local store, and the mode in the fallback block tells the reader that
  // local writes are closed.
  EXPECT_EQ(listed.json()["engineFallback"]["mode"], "production");
}

}  // namespace
}  // namespace tavrin::gateway
