// Runtime configurations: the ids and the sample message, the local answers over channels with
// known contents (validation, a sample run through the real engine to peers on loopback, the
// lifecycle, status and history), and each route's engine path against a fake engine.
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include "engine/mllp/listener_manager.h"
#include "engine/mllp/mllp.h"
#include "engine/mllp/peers.h"
#include "gateway/fake_engine.h"
#include "gateway/gateway_fixture.h"
#include "gateway/runtime/runtime_configurations.h"
#include "hl7/codec/validation.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/message_repository.h"
#include "platform/repositories/queue_repository.h"
#include "support/ports.h"
#include "support/recorders.h"
#include "support/temp_dir.h"

namespace tavrin::gateway {
namespace {

using tavrin::testing::audits_of;
using testing::FakeAnswer;
using testing::FakeEngine;
using testing::GatewayApp;

// Tests the runtime configuration routes together with the id parser and the sample message
// builder behind them. The LocalRuntimeRoutes fixture has no engine URL: its tests store channels
// through the repository, address them over HTTP as local-channel-N, and then look at messages,
// audits, runs, the queue and real sockets to see what the call did. The engine tests point an app
// at a fake engine and compare the requests it recorded with the routes called, or require an
// engine that is absent. Order matters in the local tests: a channel has to be stored before its
// id means anything, and a listener holds its port only after a confirmed lifecycle call.
TEST(RuntimeConfigurationIds, OnlyTheWholeLocalFormNamesAChannel) {
  struct Case {
    const char* id;
    std::optional<int64_t> channel;
  };
  // Leading zeros are accepted, so 007 is channel 7, but a sign, a space or a trailing letter is
  // not. The last id has twenty digits, more than an int64_t can hold, and must give no channel
  // rather than a wrapped number that could name another one.
  for (const Case& c : std::vector<Case>{{"local-channel-7", 7},
                                         {"local-channel-007", 7},
                                         {"local-channel-7a", std::nullopt},
                                         {"channel-7", std::nullopt},
                                         {"7", std::nullopt},
                                         {"local-channel-", std::nullopt},
                                         {"local-channel--7", std::nullopt},
                                         {"local-channel-+7", std::nullopt},
                                         {"local-channel- 7", std::nullopt},
                                         {"remote-5", std::nullopt},
                                         {"local-channel-99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(runtime_config_channel_id(c.id), c.channel) << c.id;
  }
}

// The timestamps in the sample are constant, which is why the whole text can be compared. Segments
// are separated by a carriage return, with none after the last.
TEST(RuntimeConfigurationIds, SampleMessageCarriesTheIdAsControlId) {
  const std::string sample = sample_hl7_message("local-channel-7");
  EXPECT_EQ(
      sample,
      "MSH|^~\\&|LOCAL_TEST|TAVRIN|LOCAL_STORE|TAVRIN|20260623000000||ADT^A01|localchannel7|P|2.5\r"
      "EVN|A01|20260623000000\r"
      "PID|1||SAMPLE001^^^LOCAL^MR||SAMPLE^PATIENT||19700101|U\r"
      "PV1|1|O|LOCAL^^^TAVRIN");
  struct Case {
    std::string id;
    std::string control_id;
  };
  // Only ASCII letters and digits of the id reach the control id, so a | or ^ in it cannot split
  // the MSH fields. When nothing is left, as with "../--", the text LOCAL is used. The result is
  // cut to 32 characters: forty letters and "-b" leave 32 letters.
  for (const Case& c : std::vector<Case>{{"../--", "LOCAL"},
                                         {"", "LOCAL"},
                                         {"r\u00e9mote|5^x", "rmote5x"},
                                         {std::string(40, 'a') + "-b", std::string(32, 'a')}}) {
    // The search text includes the separators on both sides, so a control id with extra characters
    // would not match.
    EXPECT_NE(sample_hl7_message(c.id).find("|ADT^A01|" + c.control_id + "|P|2.5\r"),
              std::string::npos)
        << c.id;
  }
}

// Shared base of the local tests. The helpers write to the same configuration the app reads, so a
// channel created here is visible to the next request.
class LocalRuntimeRoutes : public ::testing::Test {
 protected:
  GatewayApp app{""};
  const platform::Config& config() const { return app.config(); }
  platform::ChannelRepository channels() const { return platform::ChannelRepository(config()); }

  // Builds a store-only channel listening on loopback. Saving it does not open the port; that
  // takes a lifecycle call. Keys in extra replace top-level keys of the record whole, so an extra
  // source_config would have to bring its own host and port.
  int64_t listener_channel(const std::string& name, int port,
                           OrderedJson extra = OrderedJson::object()) {
    OrderedJson record = {
        {"name", name},
        {"source_type", "listener"},
        {"source_config", {{"host", "127.0.0.1"}, {"port", port}}},
        {"destination_type", "store_only"},
        {"destinations", {{{"name", "Store only"}, {"destination_type", "store_only"}}}}};
    record.update(extra);
    return channels().create(record);
  }
  // Writes the same settings to the channel and to its single destination, so a test gets the same
  // peer whichever of the two is read.
  int64_t sender_channel(const std::string& name, OrderedJson destination_config) {
    return channels().create({{"name", name},
                              {"source_type", "manual"},
                              {"destination_type", "mllp_sender"},
                              {"destination_config", destination_config},
                              {"destinations",
                               {{{"name", "peer"},
                                 {"destination_type", "mllp_sender"},
                                 {"destination_config", destination_config}}}}});
  }
  // The inverse of runtime_config_channel_id for a stored channel.
  static std::string config_id(int64_t channel) {
    return "local-channel-" + std::to_string(channel);
  }

  // A null body sends the request without one, while an empty object is sent as a JSON body. The
  // status is checked here, so callers expecting 200 look only at the document, and a mismatch
  // prints the method, path and answer.
  OrderedJson call(const std::string& method, const std::string& path,
                   const OrderedJson& body = nullptr, int status = 200) {
    const auto answer = body.is_null() ? app.call(method, path) : app.json(method, path, body);
    EXPECT_EQ(answer.status, status) << method << " " << path << " " << answer.body;
    return answer.json();
  }
  OrderedJson simulate(const std::string& id, const OrderedJson& body = OrderedJson::object(),
                       int status = 200) {
    return call("POST", "/runtime/configurations/" + id + "/simulation", body, status);
  }
  OrderedJson lifecycle(const std::string& id, const OrderedJson& body, int status = 200) {
    return call("POST", "/runtime/configurations/" + id + "/lifecycle", body, status);
  }
  // Fetches the manager registered in the running app, not a new one, so lines a test adds to its
  // log are the lines the history routes read.
  std::shared_ptr<engine::ListenerManager> listeners() {
    return app.app().app().services().get<engine::ListenerManager>("listener_manager");
  }
  // Tries to bind the port for real. The probe socket is closed when the function returns, so
  // asking does not keep the port occupied, and a Poco error counts as taken.
  static bool port_is_free(int port) {
    try {
      Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", port));
      return true;
    } catch (const Poco::Exception&) {
      return false;
    }
  }
};

TEST_F(LocalRuntimeRoutes, ValidationOfPreviewOutboundAndConflictingChannels) {
  // remote-5 names no local channel, so the answer is a preview: it warns, says why activation is
  // blocked and states that nothing was started.
  const OrderedJson preview = call("GET", "/runtime/configurations/remote-5/validation");
  EXPECT_EQ(preview["configurationId"], "remote-5");
  EXPECT_EQ(preview["status"], "warn");
  EXPECT_EQ(preview["activationReady"], false);
  EXPECT_EQ(preview["activationBlock"],
            "managed runtime validation unavailable; local fallback preview only");
  EXPECT_EQ(preview["checks"][0]["name"], "managed_runtime");
  EXPECT_EQ(preview["checks"][1],
            (OrderedJson{{"name", "runtime_side_effects"},
                         {"status", "pass"},
                         {"detail",
                          "Local fallback validation did not start listeners, senders, "
                          "routes, or queue records."}}));
  EXPECT_EQ(preview["mode"], "local");
  EXPECT_EQ(preview["externalError"], "Interface engine URL is not configured.");

  // The test sets up no peer at this address and the check still passes: a pass means that the
  // channel is configured, not that the destination answers.
  const int64_t sender = sender_channel("Lab out", {{"host", "10.1.2.3"}, {"port", 6661}});
  const OrderedJson outbound =
      call("GET", "/runtime/configurations/" + config_id(sender) + "/validation");
  EXPECT_EQ(outbound["status"], "pass");
  EXPECT_EQ(outbound["activationReady"], true);
  // The block reason is left out altogether when the channel is ready; it is not sent as an empty
  // text.
  EXPECT_FALSE(outbound.contains("activationBlock"));
  EXPECT_EQ(outbound["checks"][0]["detail"],
            "Bundled-local channel " + std::to_string(sender) +
                " exists with MLLP sender destination 10.1.2.3:6661.");
  EXPECT_EQ(outbound["checks"][1]["detail"],
            "Destination is an outbound MLLP sender; no local listener bind is required.");

  // Channel A runs on the port; B, saved later for the same endpoint, conflicts with it.
  const int port = tavrin::testing::reserved_port();
  const int64_t a = listener_channel("A", port);
  // A has to be running before B is validated, because the conflict is with a running connection.
  // No action is given here; activate is the default.
  EXPECT_EQ(lifecycle(config_id(a), {{"confirmed", true}})["status"], "executed");
  const int64_t b = listener_channel("B", port);
  // A holds the port itself at this point and still passes, so a channel's own listener does not
  // count as a conflict.
  const OrderedJson free = call("GET", "/runtime/configurations/" + config_id(a) + "/validation");
  EXPECT_EQ(free["status"], "pass");
  EXPECT_EQ(free["checks"][0]["detail"],
            "Bundled-local channel " + std::to_string(a) +
                " exists with MLLP listener 127.0.0.1:" + std::to_string(port) + ".");
  EXPECT_EQ(free["checks"][1]["detail"],
            "Destination is store-only; no external service write or secret is required.");
  const OrderedJson conflict =
      call("GET", "/runtime/configurations/" + config_id(b) + "/validation");
  EXPECT_EQ(conflict["status"], "fail");
  EXPECT_EQ(conflict["activationReady"], false);
  EXPECT_EQ(conflict["checks"][0]["status"], "fail");
  EXPECT_EQ(
      conflict["checks"][0]["detail"],
      "Listener port " + std::to_string(port) +
          " on 127.0.0.1 is already bound by another running connection; stop it before starting "
          "this one.");
}

// The simulation sends the sample for real: an acknowledging peer receives it and the report says
// so; a peer that is down hands the delivery to the retry queue and the report says that too.
TEST_F(LocalRuntimeRoutes, SimulationThroughAnOutboundChannelReachesRealPeers) {
  // The peer's answer must be ready before the sample is sent, so the ACK is built from another
  // sample, one with the control id peer. The delivery still counts as acknowledged.
  engine::test::OneShotPeer peer(
      engine::frame_mllp(hl7::build_ack(sample_hl7_message("peer"), "AA")));
  const int64_t sender = sender_channel("Lab out", {{"host", "127.0.0.1"}, {"port", peer.port()}});
  const std::string id = config_id(sender);
  const OrderedJson report = simulate(id, {{"contractVersion", "runtime.simulation.v2"}});
  // Read from the peer's side, this shows that the bytes crossed the socket and carried the
  // control id derived from this configuration's id.
  EXPECT_NE(peer.received().find("|ADT^A01|localchannel" + std::to_string(sender) + "|"),
            std::string::npos);

  EXPECT_EQ(report["configurationId"], id);
  // The version given in the request is echoed; without one the report says v1, as the preview
  // test shows.
  EXPECT_EQ(report["contractVersion"], "runtime.simulation.v2");
  EXPECT_EQ(report["status"], "pass");
  // The peer answered at once, so nothing was left to retry. The queued channel below gives the
  // opposite pair of flags.
  EXPECT_EQ(report["createdQueueRecords"], false);
  EXPECT_EQ(report["deliveredToPeers"], true);
  EXPECT_EQ(report["storedRawPayloads"], true);
  EXPECT_EQ(report["mode"], "local");
  const OrderedJson& outcome = report["outcomes"][0];
  EXPECT_EQ(outcome["name"], "Lab out");
  EXPECT_EQ(outcome["messageFamily"], "ADT A01");
  EXPECT_EQ(outcome["messageType"], "ADT^A01");
  EXPECT_EQ(outcome["triggerEvent"], "A01");
  EXPECT_EQ(outcome["route"], "mllp-sender");
  EXPECT_EQ(outcome["result"], "processed");
  EXPECT_EQ(outcome["metadata"]["attemptStatus"], "sent");
  // The same ACK text must appear in the metadata and at the end of the detail.
  const std::string ack = outcome["metadata"]["ack"];
  EXPECT_NE(ack.find("MSA|AA"), std::string::npos);
  EXPECT_EQ(outcome["detail"], "Delivered. ACK received: " + ack);
  EXPECT_EQ(report["checks"][1]["name"], "outbound_delivery");
  EXPECT_EQ(report["checks"][1]["status"], "pass");
  EXPECT_EQ(report["checks"][2]["name"], "peer_delivery");
  EXPECT_EQ(report["checks"][2]["detail"],
            "The sample was sent to 1 real peer destination(s) of channel " +
                std::to_string(sender) + "; those peers received it.");

  const std::string message_id = outcome["metadata"]["messageId"];
  // Ids are text in the report and integers in the repository. The sample is stored as OUT because
  // the channel sends; the inbound test expects IN.
  const auto stored = platform::MessageRepository(config()).get(std::stoll(message_id));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["direction"], "OUT");
  EXPECT_EQ((*stored)["source"], "local-runtime-sample");
  const auto audits = audits_of(config(), "LOCAL_RUNTIME_SAMPLE_PROCESSED");
  // Stops the test when the row count is wrong, since the lines after it index the first row.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["details"], "Processed bundled local runtime sample message " + message_id +
                                      " on channel " + std::to_string(sender) +
                                      " (attempt_status=sent).");
  EXPECT_EQ(audits[0]["actor"], "system");

  // A peer that refuses connections, with the queue on: the retry queue now holds the sample.
  Poco::Net::ServerSocket down;
  // Bound but never put into listening state: the port stays occupied for the rest of the test, so
  // no other process can take it, and a connection to it is refused.
  down.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
  // queue_enabled is what lets the failed delivery wait for a retry.
  const int64_t queued = sender_channel(
      "Queued", {{"host", "127.0.0.1"}, {"port", down.address().port()}, {"queue_enabled", true}});
  const OrderedJson later = simulate(config_id(queued));
  // A queued delivery is a warning, not a failure: the sample is kept but has not reached its
  // peer.
  EXPECT_EQ(later["status"], "warn");
  EXPECT_EQ(later["outcomes"][0]["result"], "queued");
  EXPECT_EQ(later["createdQueueRecords"], true);
  EXPECT_EQ(later["deliveredToPeers"], false);
  EXPECT_EQ(later["checks"].back()["name"], "queue_records");
  // Checks the report's claim against the queue itself: exactly one entry is waiting.
  EXPECT_EQ(platform::QueueRepository(config()).list(platform::kQueueQueued).total, 1);
}

TEST_F(LocalRuntimeRoutes, SimulationOfInboundChannelsAndChannelsWithoutARun) {
  // This test makes no lifecycle call, so the sample goes down the inbound path without the
  // listener having been started through the route.
  const int64_t inbound = listener_channel("Inbound", 2575);
  const OrderedJson report = simulate(config_id(inbound), {{"messageFamily", "ORU"}});
  const OrderedJson& outcome = report["outcomes"][0];
  EXPECT_EQ(report["status"], "pass");
  EXPECT_EQ(outcome["route"], "mllp-listener-store-only");
  // The family named in the request is reported as given; the outbound test, which names none,
  // gets "ADT A01".
  EXPECT_EQ(outcome["messageFamily"], "ORU");
  EXPECT_EQ(outcome["metadata"]["attemptStatus"], "stored");
  EXPECT_EQ(report["checks"][1]["name"], "inbound_processing");
  EXPECT_EQ(report["deliveredToPeers"], false);
  // With no peer reached and nothing queued, the report has neither a peer_delivery nor a
  // queue_records check.
  EXPECT_EQ(report["checks"].size(), 2u);
  // The explicit get<std::string>() is needed because std::stoll is overloaded for narrow and wide
  // strings, and a JSON value does not choose between them.
  const auto stored = platform::MessageRepository(config()).get(
      std::stoll(outcome["metadata"]["messageId"].get<std::string>()));
  EXPECT_EQ((*stored)["direction"], "IN");
  // The listener trigger took the channel, and its run is recorded against the sample.
  const auto runs = channels().list_runs(inbound);
  // Exactly one run is expected, which also guards the access to the first element on the next
  // line.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["message_id"], std::stoll(outcome["metadata"]["messageId"].get<std::string>()));

  // A channel the manual trigger does not take leaves no run: the sample is only stored.
  const int64_t reader = channels().create({{"name", ""}, {"source_type", "channel_reader"}});
  const OrderedJson accepted =
      simulate(config_id(reader), {{"sampleMessage", sample_hl7_message("x")}});
  const std::string message_id = accepted["outcomes"][0]["metadata"]["messageId"];
  // Storing without a delivery attempt is reported as a warning with the result accepted, an empty
  // attemptId, and none as the attempt status in the audit.
  EXPECT_EQ(accepted["status"], "warn");
  EXPECT_EQ(accepted["outcomes"][0]["name"], "Local channel " + std::to_string(reader));
  EXPECT_EQ(accepted["outcomes"][0]["result"], "accepted");
  EXPECT_EQ(accepted["outcomes"][0]["detail"],
            "Sample message " + message_id +
                " was stored; no delivery attempt evidence is available yet.");
  EXPECT_EQ(accepted["outcomes"][0]["metadata"]["attemptId"], "");
  EXPECT_EQ(accepted["checks"][0]["status"], "warn");
  // Takes the last row because the inbound simulation earlier in this test used the same audit
  // action.
  EXPECT_EQ(audits_of(config(), "LOCAL_RUNTIME_SAMPLE_PROCESSED").back()["details"],
            "Processed bundled local runtime sample message " + message_id + " on channel " +
                std::to_string(reader) + " (attempt_status=none).");
}

TEST_F(LocalRuntimeRoutes, PreviewSimulationStoresAndRunsNothing) {
  // The trailing letter keeps this id from naming a channel, so the simulation is only a preview.
  // Three route previews go in: a named object, an empty object and a plain text.
  const OrderedJson report = simulate(
      "local-channel-7a",
      {{"messageType", "ADT^A04"},
       {"routePreviews", OrderedJson::array({{{"name", "To lab"}}, OrderedJson::object(), "x"})}});
  EXPECT_EQ(report["status"], "warn");
  EXPECT_EQ(report["contractVersion"], "runtime.simulation.v1");
  // The text entry is skipped, which leaves two outcomes. The empty object still counts and gets
  // the name local-route-preview with a blank route.
  ASSERT_EQ(report["outcomes"].size(), 2u);
  // Only the message type was sent, so the family and the trigger event stay blank; they are not
  // worked out from ADT^A04.
  EXPECT_EQ(report["outcomes"][0],
            (OrderedJson{{"name", "To lab"},
                         {"messageFamily", ""},
                         {"messageType", "ADT^A04"},
                         {"triggerEvent", ""},
                         {"route", "To lab"},
                         {"result", "previewed"},
                         {"detail",
                          "Local fallback route preview only; no live interface action was "
                          "performed."}}));
  EXPECT_EQ(report["outcomes"][1]["name"], "local-route-preview");
  EXPECT_EQ(report["outcomes"][1]["route"], "");
  EXPECT_EQ(report["createdQueueRecords"], false);
  EXPECT_EQ(report["storedRawPayloads"], false);
  // Looks in the store and the audit log as well, so the flags in the report are not taken at
  // their word.
  EXPECT_EQ(platform::MessageRepository(config()).list({}, 100).total, 0);
  EXPECT_TRUE(audits_of(config(), "LOCAL_RUNTIME_SAMPLE_PROCESSED").empty());
}

TEST_F(LocalRuntimeRoutes, LifecycleNeedsConfirmationToStartAListener) {
  const int port = tavrin::testing::reserved_port();
  const int64_t channel = listener_channel("In", port);
  const std::string id = config_id(channel);

  // With neither an action nor a confirmation the request is read as an activation and blocked.
  // The state stays activation_ready, and the caller's audit context comes back unchanged.
  const OrderedJson blocked = lifecycle(id, {{"auditContext", {{"ticket", "T-1"}}}});
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_EQ(blocked["action"], "activate");
  EXPECT_EQ(blocked["previousState"], "activation_ready");
  EXPECT_EQ(blocked["newState"], "activation_ready");
  EXPECT_EQ(blocked["auditContext"], (OrderedJson{{"ticket", "T-1"}}));
  EXPECT_EQ(blocked["warnings"],
            OrderedJson::array(
                {"Operator confirmation is required before starting a bundled-local channel."}));
  // Each flag under safety reports a side effect, so a blocked request must show all of them as
  // false.
  for (const auto& [flag, value] : blocked["safety"].items()) EXPECT_EQ(value, false) << flag;
  // Confirms on a real socket that the blocked call opened nothing.
  EXPECT_TRUE(port_is_free(port));
  // A confirmation that is only text is no confirmation.
  EXPECT_EQ(lifecycle(id, {{"confirmed", "true"}})["status"], "blocked");

  // Only the JSON value true confirms. This call names the action explicitly, while other tests
  // rely on the default.
  const OrderedJson started = lifecycle(id, {{"action", "activate"}, {"confirmed", true}});
  EXPECT_EQ(started["status"], "executed");
  EXPECT_EQ(started["newState"], "active");
  EXPECT_EQ(started["safety"]["startedListeners"], true);
  EXPECT_EQ(started["auditContext"], OrderedJson::object());
  // rfind with position 0 tests for a prefix; only the fixed start of the id is compared.
  EXPECT_EQ(started["id"].get<std::string>().rfind("local-runtime-lifecycle-", 0), 0u);
  EXPECT_EQ(started["auditId"].get<std::string>().rfind("local-runtime-lifecycle-audit-", 0), 0u);
  EXPECT_EQ(started["warnings"],
            OrderedJson::array(
                {"Bundled-local listener channel " + std::to_string(channel) + " is active.",
                 "No secret, production configuration, or managed runtime "
                 "service was changed."}));
  // The port must already be held when the answer arrives, so the start is finished by then.
  EXPECT_FALSE(port_is_free(port));

  // Stopping needs no confirmation; only the start is guarded by it.
  const OrderedJson stopped = lifecycle(id, {{"action", "stop"}});
  EXPECT_EQ(stopped["status"], "executed");
  EXPECT_EQ(stopped["previousState"], "active");
  EXPECT_EQ(stopped["newState"], "stopped");
  EXPECT_EQ(stopped["safety"]["startedListeners"], false);
  // The port is free again as soon as the stop has been answered, so a restart on the same port
  // need not wait.
  EXPECT_TRUE(port_is_free(port));

  // Rows are gathered action by action, so the expected order follows the loop and not the clock.
  // Exactly two rows also means that the two blocked requests left none under these actions.
  std::vector<std::string> details;
  for (const char* action : {"LOCAL_RUNTIME_CHANNEL_STARTED", "LOCAL_RUNTIME_CHANNEL_STOPPED"}) {
    for (const auto& row : audits_of(config(), action)) details.push_back(row["details"]);
  }
  const std::string text_id = std::to_string(channel);
  EXPECT_EQ(details,
            (std::vector<std::string>{"activate bundled local runtime channel " + text_id + ".",
                                      "stop bundled local runtime channel " + text_id + "."}));

  // An outbound channel's warning says when it connects.
  const int64_t sender = sender_channel("Out", {{"host", "127.0.0.1"}, {"port", 9}});
  // A sender opens no port of its own, so startedListeners stays false although the channel
  // becomes active.
  const OrderedJson out = lifecycle(config_id(sender), {{"confirmed", true}});
  EXPECT_EQ(out["safety"]["startedListeners"], false);
  EXPECT_EQ(out["warnings"][0], "Bundled-local outbound channel " + std::to_string(sender) +
                                    " is active; it connects when a message is processed.");
}

TEST_F(LocalRuntimeRoutes, LifecycleRefusalsAndPreviews) {
  // The id has the local form but no such channel is stored. Stopping it is an error, unlike
  // stopping remote-5, which gets a fallback answer with status 200.
  const auto missing =
      app.json("POST", "/runtime/configurations/local-channel-99/lifecycle", {{"action", "stop"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json(),
            (OrderedJson{{"error",
                          "Channel not found \u2014 this connection's runtime was reset. "
                          "Reconfigure or re-save the connection, then try again."}}));

  // The runtime refuses a disabled channel: 400 with its text, nothing audited.
  const int64_t disabled =
      listener_channel("Off", tavrin::testing::reserved_port(), {{"enabled", false}});
  // Confirmed on purpose, so that the refusal comes from the disabled channel and not from the
  // missing confirmation.
  const auto refused =
      app.json("POST", "/runtime/configurations/" + config_id(disabled) + "/lifecycle",
               {{"confirmed", true}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), (OrderedJson{{"error", "Channel is disabled."}}));
  EXPECT_TRUE(audits_of(config(), "LOCAL_RUNTIME_CHANNEL_STARTED").empty());

  // One state serves both the previous and the new state, because none of these requests changes
  // anything.
  struct Case {
    std::string id;
    OrderedJson body;
    std::string status, state;
  };
  // An unconfirmed activation is blocked for a remote id too, with the state validated; once
  // confirmed it becomes a mere fallback. Pause and restart are not carried out even for a local
  // id: pause leaves a stored channel as it was, and restart of an unknown channel gives a
  // fallback where stop gave a 400.
  const std::vector<Case> cases = {
      {"remote-5", {{"action", "stop"}}, "fallback", "activation_ready"},
      {"remote-5", OrderedJson::object(), "blocked", "validated"},
      {"remote-5", {{"confirmed", true}}, "fallback", "activation_ready"},
      {config_id(disabled), {{"action", "pause"}}, "fallback", "activation_ready"},
      {"local-channel-99",
       {{"action", "restart"}, {"confirmed", true}},
       "fallback",
       "activation_ready"},
  };
  for (const auto& c : cases) {
    const OrderedJson answer = lifecycle(c.id, c.body);
    EXPECT_EQ(answer["status"], c.status) << c.id << " " << c.body.dump();
    EXPECT_EQ(answer["previousState"], c.state) << c.id;
    EXPECT_EQ(answer["newState"], c.state) << c.id;
    EXPECT_EQ(answer["warnings"][0],
              "Local fallback lifecycle only; no managed runtime lifecycle state was changed.");
    EXPECT_EQ(answer["mode"], "local");
  }
}

TEST_F(LocalRuntimeRoutes, StatusShowsBundledLocalChannelsMasked) {
  // Marked as bundled-local in its destination settings, with a password that must not come back
  // in clear.
  const int64_t bundled = channels().create(
      {{"name", "Bundled"},
       {"source_type", "manual"},
       {"destination_type", "http_sender"},
       {"destination_config",
        {{"runtimeTarget", "bundled-local"}, {"url", "http://x"}, {"password", "hunter2"}}}});
  const int port = tavrin::testing::reserved_port();
  const int64_t listener = listener_channel("Listener", port);
  // The helper sets no runtimeTarget, so it is added here, this time in the source settings.
  // Either place is enough for the channel to be listed.
  channels().update(
      listener, {{"source_config",
                  {{"host", "127.0.0.1"}, {"port", port}, {"runtimeTarget", "bundled-local"}}}});
  // Stored like the others but aimed at the managed runtime, so it must be missing from the count
  // of 2.
  channels().create({{"name", "Elsewhere"},
                     {"source_type", "manual"},
                     {"destination_config", {{"runtimeTarget", "managed"}}}});

  const auto answer = app.call("GET", "/runtime/status");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Searches the raw body, so the password would be found in whichever field it turned up.
  EXPECT_EQ(answer.body.find("hunter2"), std::string::npos);
  const OrderedJson status = answer.json();
  EXPECT_EQ(status["count"], 2);
  // The limit in the local answer equals the number of rows returned; the history answer below
  // does the same.
  EXPECT_EQ(status["limit"], 2);
  ASSERT_EQ(status["configurations"].size(), 2u);
  EXPECT_EQ(status["configurations"][0]["id"], std::to_string(bundled));
  EXPECT_NE(status["configurations"][0]["config"]["password"], "hunter2");
  // Both channels are listed as configurations, but only the one with a listener source appears
  // here. It was never started, hence stopped.
  ASSERT_EQ(status["listeners"].size(), 1u);
  EXPECT_EQ(status["listeners"][0]["channelId"], std::to_string(listener));
  EXPECT_EQ(status["listeners"][0]["status"], "stopped");
  EXPECT_EQ(
      status["warnings"][0],
      "Managed runtime status is unavailable; showing bundled-local channel and listener status.");
  EXPECT_EQ(status["mode"], "local");
}

// The port is matched as a number: the channel on 257 never sees the lines of the one on 2575.
TEST_F(LocalRuntimeRoutes, HistoryKeepsTheLinesThatMentionThePort) {
  const auto log = listeners();
  ASSERT_TRUE(log);
  // Oldest first. Two lines end in port 257, on different hosts; 2575 begins with the same digits
  // and 9999 is unrelated, so neither of those may show up for the channel.
  for (const char* line :
       {"Listener started on 127.0.0.1:9999", "Listener started on 0.0.0.0:257",
        "Listener started on 0.0.0.0:2575", "Listener stopped on 127.0.0.1:257"}) {
    log->append_log(line);
  }
  // Stored but not started, so the log holds just the four lines added above.
  const int64_t channel = listener_channel("Narrow", 257);

  const OrderedJson own = call("GET", "/runtime/configurations/" + config_id(channel) + "/history");
  EXPECT_EQ(own["configurationId"], config_id(channel));
  ASSERT_EQ(own["count"], 2);
  EXPECT_EQ(own["limit"], 2);
  // Newest first, numbered over the whole log.
  EXPECT_EQ(own["events"][0]["id"], "listener-log-0");
  EXPECT_EQ(own["events"][0]["detail"], "Listener stopped on 127.0.0.1:257");
  // Filtering keeps the numbers of the full log. Counted from the newest, the lines are stopped
  // 257 (0), started 2575 (1), started 257 (2) and started 9999 (3), so this channel sees 0 and 2.
  EXPECT_EQ(own["events"][1]["id"], "listener-log-2");
  EXPECT_EQ(own["events"][1]["detail"], "Listener started on 0.0.0.0:257");
  EXPECT_EQ(own["events"][0]["channelId"], std::to_string(channel));
  EXPECT_EQ(own["events"][0]["type"], "listener_log");
  EXPECT_EQ(own["warnings"][0],
            "Managed runtime configuration history is unavailable; local fallback has no engine "
            "lifecycle "
            "history read model.");

  const OrderedJson all = call("GET", "/runtime/history");
  EXPECT_EQ(all["count"], 4);
  // The same line has the same id in both views; in the general one it is tied to no channel, so
  // channelId is blank.
  EXPECT_EQ(all["events"][2]["id"], "listener-log-2");
  EXPECT_EQ(all["events"][2]["channelId"], "");
  EXPECT_EQ(all["warnings"],
            OrderedJson::array({"Managed runtime history is unavailable; local fallback has no "
                                "engine lifecycle history read model.",
                                "History view is read-only; no runtime state was mutated."}));
  // A configuration that names no stored channel keeps every line.
  EXPECT_EQ(call("GET", "/runtime/configurations/remote-5/history")["count"], 4);
}

TEST(RuntimeEngineRoutes, EachRouteCallsItsEnginePath) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  const std::string base = "/api/v1/runtime";
  // The space in the id has to arrive at the engine encoded again as %20.
  engine.on("GET", base + "/configurations/remote%205/validation",
            FakeAnswer(200, R"({"status":"engine"})"));
  engine.on("POST", base + "/configurations/remote-5/simulation",
            FakeAnswer(200, R"({"status":"simulated"})"));
  // The empty body is deliberate: the gateway keeps the 202 and fills in {"success": true}, so the
  // client still gets JSON.
  engine.on("POST", base + "/configurations/remote-5/lifecycle", FakeAnswer(202, ""));
  engine.on("GET", base + "/status", FakeAnswer(200, R"({"configurations":[]})"));
  engine.on("GET", base + "/history", FakeAnswer(200, R"({"events":[]})"));
  engine.on("GET", base + "/configurations/remote-5/history", FakeAnswer(200, R"({"events":[1]})"));

  auto answer = app.call("GET", "/runtime/configurations/remote%205/validation");
  EXPECT_EQ(answer.json(), (OrderedJson{{"status", "engine"}}));
  answer =
      app.json("POST", "/runtime/configurations/remote-5/simulation", {{"sampleMessage", "MSH|x"}});
  EXPECT_EQ(answer.json(), (OrderedJson{{"status", "simulated"}}));
  answer = app.json("POST", "/runtime/configurations/remote-5/lifecycle", {{"action", "stop"}});
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(answer.json(), (OrderedJson{{"success", true}}));
  // Of the four parameters only clientName and limit are forwarded; status is blank and other is
  // not known to the route.
  answer = app.call("GET", "/runtime/status?clientName=North&status=&limit=5&other=1");
  EXPECT_EQ(answer.json(), (OrderedJson{{"configurations", OrderedJson::array()}}));
  app.call("GET", "/runtime/history?actor=ana&clientPath=");
  // The history of one configuration passes action on but drops clientName, which the status route
  // does forward.
  app.call("GET", "/runtime/configurations/remote-5/history?clientName=North&action=stop");

  const auto requests = engine.requests();
  // One engine call per route and no retries; the checks below rely on the requests being recorded
  // in the order they were made.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].uri, base + "/configurations/remote%205/validation");
  // Compared as text, so the spacing after the colon is part of what is checked.
  EXPECT_EQ(requests[1].body, R"({"sampleMessage": "MSH|x"})");
  EXPECT_EQ(requests[2].body, R"({"action": "stop"})");
  EXPECT_EQ(requests[3].uri, base + "/status?clientName=North&limit=5");
  EXPECT_EQ(requests[4].uri, base + "/history?actor=ana");
  EXPECT_EQ(requests[5].uri, base + "/configurations/remote-5/history?action=stop");
  // The engine answered the simulation, so no sample was stored locally.
  EXPECT_EQ(platform::MessageRepository(app.config()).list({}, 10).total, 0);
}

TEST(RuntimeEngineRoutes, DotSegmentsAreRefusedBeforeTheEngine) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  // %2E is an encoded dot. Placed in the engine's path, "." or ".." could be resolved as a path
  // step, turning configurations/../history into the general history route.
  for (const char* id : {"%2E", "%2E%2E", ".."}) {
    for (const char* suffix : {"/validation", "/history"}) {
      const auto answer = app.call("GET", std::string("/runtime/configurations/") + id + suffix);
      EXPECT_EQ(answer.status, 400) << id << suffix << " " << answer.body;
      EXPECT_EQ(answer.json(), (OrderedJson{{"error", "Invalid identifier."}})) << id << suffix;
    }
    // The write route gets the same ids, confirmed, so that the identifier is the only reason left
    // to refuse.
    const auto answer = app.json(
        "POST", std::string("/runtime/configurations/") + id + "/lifecycle", {{"confirmed", true}});
    EXPECT_EQ(answer.status, 400) << id;
  }
  // The 400 alone would not show who refused; zero requests proves that the gateway did, before it
  // called the engine.
  EXPECT_EQ(engine.request_count(), 0u);
}

TEST(RuntimeEngineRoutes, WritesAreRefusedWhileTheEngineIsRequiredAndDown) {
  // Required, but with no URL to reach. The setting is text here and a boolean in the queue
  // history tests; both forms take effect.
  GatewayApp app("", platform::Json{{"INTERFACE_ENGINE_REQUIRED", "true"}});
  const int64_t channel = platform::ChannelRepository(app.config())
                              .create({{"name", "Out"}, {"source_type", "manual"}});
  const std::string id = "local-channel-" + std::to_string(channel);

  // The body is confirmed so that the lifecycle call cannot end as merely blocked, which would be
  // answered with 200.
  for (const char* route : {"/simulation", "/lifecycle"}) {
    const auto answer =
        app.json("POST", "/runtime/configurations/" + id + route, {{"confirmed", true}});
    EXPECT_EQ(answer.status, 503) << route;
    EXPECT_EQ(answer.json()["code"], "interface_engine_required");
    // Names the engine call the route stands for, with its method and full engine path.
    EXPECT_EQ(answer.json()["engineFallback"]["operation"],
              "POST /api/v1/runtime/configurations/" + id + route);
  }
  // A refused write must leave nothing behind: no sample stored, and the channel still not
  // deployed.
  EXPECT_EQ(platform::MessageRepository(app.config()).list({}, 10).total, 0);
  EXPECT_EQ(platform::ChannelRepository(app.config()).get(channel)->at("deployed"), false);
  // Reads still answer locally.
  const auto validation = app.call("GET", "/runtime/configurations/" + id + "/validation");
  EXPECT_EQ(validation.status, 200);
  EXPECT_EQ(validation.json()["status"], "pass");
  // With the engine required, the fallback details of a read carry the mode production.
  EXPECT_EQ(validation.json()["engineFallback"]["mode"], "production");
}

}  // namespace
}  // namespace tavrin::gateway
