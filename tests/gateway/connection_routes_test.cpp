/*
 * Checks how a connection request is validated, turned into a channel row and shown again as a
 * view, first by direct calls and then through the HTTP routes. The direct tests hand JSON to the
 * model functions with a config over a temporary folder, so a refusal shows up as an exception
 * text. The route tests start a gateway app, create connections by POST and use the returned id
 * for later calls. Some then read the database or probe a real TCP port, because the reply alone
 * would not prove what was stored or bound.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "gateway/connections/connection_model.h"
#include "gateway/fake_engine.h"
#include "gateway/gateway_fixture.h"
#include "platform/database.h"
#include "platform/repositories/channel_repository.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tavrin::gateway {
namespace {

using testing::FakeEngine;
using testing::GatewayApp;

// Two HL7 segments, MSH and PID, parted by a carriage return as HL7 v2 requires. The doubled
// backslash is C++ escaping, so the message itself carries a single one.
constexpr const char* kMessage =
    "MSH|^~\\&|LAB|HOSP|EMR|HOSP|20240101120000||ADT^A01|C1|P|2.5\rPID|1||42";

class ConnectionModel : public ::testing::Test {
 protected:
  // config_ is built from dir_, which works because dir_ is declared first and members are
  // initialised in declaration order. Swapping the two declarations would read a folder object
  // that does not exist yet.
  ConnectionModel() : config_(tavrin::testing::test_settings(dir_.str())) {}

  // Turns the outcome into text: the exception's message when the request is refused, an empty
  // string when it is accepted. Only ConnectionInvalid is caught, so another kind of exception
  // escapes and fails the test.
  std::string refusal(const OrderedJson& request) {
    try {
      connection_channel_payload(config_, request);
    } catch (const ConnectionInvalid& error) {
      return error.what();
    }
    return "";
  }

  tavrin::testing::TempDir dir_;
  platform::Config config_;
};

// The base comes by value, so the shared samples stay unchanged. Keys are replaced whole, not
// merged: a change to "meta" would drop a "meta" object already in the base.
OrderedJson with(OrderedJson base, const OrderedJson& changes) {
  for (const auto& [key, value] : changes.items()) base[key] = value;
  return base;
}

// Each check in its fixed order, with its text; the first fault is the answer.
TEST_F(ConnectionModel, ValidationTextsInTheirOrder) {
  // The three samples are valid as they stand, so a refusal below comes from the changes laid over
  // them.
  const OrderedJson inbound = {
      {"name", "Lab feed"}, {"direction", "inbound"}, {"listenPort", 2575}};
  // The port is given as text here and as a number in the inbound sample; both forms are accepted.
  const OrderedJson outbound = {{"name", "Out"},
                                {"direction", "outbound"},
                                {"destinationHost", "peer.example"},
                                {"destinationPort", "2576"}};
  // The kind is in capitals on purpose: the file checks still apply to it, so its case does not
  // matter.
  const OrderedJson file = {{"name", "Files"},
                            {"direction", "outbound"},
                            {"destinationKind", "FILE"},
                            {"destinationDirectory", "lab"}};
  // One character over the limit of 200.
  const std::string long_name(201, 'n');
  // Pairs of request and expected text. The case with name "a\nb" and listen port 0 has two faults
  // and expects the name text, which pins the name check before the port check. The "ftp" case
  // shows that the destination kind is checked even for an inbound connection. Port limits are
  // tried just outside the range, with 0 and 65536.
  const std::vector<std::pair<OrderedJson, std::string>> cases = {
      {OrderedJson::object(), "Connection name is required."},
      {with(inbound, {{"name", 0}}), "Connection name is required."},
      {with(inbound, {{"name", "a\nb"}, {"listenPort", 0}}),
       "Connection name must not contain control characters."},
      {with(inbound, {{"name", "x MSH|^~"}}),
       "Connection name must not contain HL7 message content."},
      {with(inbound, {{"name", long_name}}), "Connection name must be 200 characters or fewer."},
      {with(inbound, {{"direction", "sideways"}}),
       "Connection direction must be inbound, outbound, or bidirectional."},
      {with(inbound, {{"meta", {{"ownerTeam", "a\x7f"}}}}),
       "Owner team must not contain control characters."},
      {with(inbound, {{"meta", {{"notes", std::string(2001, 'x')}}}}),
       "Notes must be 2000 characters or fewer."},
      {with(inbound, {{"meta", {{"ackBehavior", std::string(201, 'x')}}}}),
       "ACK behavior must be 200 characters or fewer."},
      {with(inbound, {{"listenHost", "a b"}}), "Listen host must not contain whitespace."},
      {with(inbound, {{"listenPort", 0}}), "Listen port must be a TCP port between 1 and 65535."},
      {with(inbound, {{"listenPort", 65536}}),
       "Listen port must be a TCP port between 1 and 65535."},
      {with(inbound, {{"listenPort", "abc"}}),
       "Listen port must be a TCP port between 1 and 65535."},
      {{{"name", "No port"}, {"direction", "inbound"}},
       "Listen port must be a TCP port between 1 and 65535."},
      {with(inbound, {{"destinationKind", "ftp"}}), "Connection destination must be mllp or file."},
      {with(outbound, {{"destinationHost", " "}}),
       "Destination host is required for a connection that sends."},
      {with(outbound, {{"destinationHost", "peer host"}}),
       "Destination host must not contain whitespace."},
      {with(outbound, {{"destinationPort", "-1"}}),
       "Destination port must be a TCP port between 1 and 65535."},
      {with(outbound, {{"timeoutSeconds", "MSH|"}}),
       "Timeout seconds must not contain HL7 message content."},
      {with(file, {{"destinationDirectory", ""}}),
       "Output directory is required for a connection that writes files."},
      {with(file, {{"destinationDirectory", "a\tb"}}),
       "Output directory must not contain control characters."},
      {with(file, {{"destinationDirectory", "MSH|x"}}),
       "Output directory must not contain message content."},
      {with(file, {{"destinationFilename", ".."}}),
       "Output filename must be a plain file name, not a path."},
      {with(file, {{"destinationFilename", "a/b.hl7"}}),
       "Output filename must be a plain file name, not a path."},
      {with(file, {{"destinationFilename", "a\\b.hl7"}}),
       "Output filename must be a plain file name, not a path."},
      {with(file, {{"destinationFilename", ".profile"}}),
       "Output filename must not start with \".\"."},
      {with(inbound, {{"draftId", "d\x01"}}), "Draft id must not contain control characters."},
      {with(inbound, {{"description", std::string(2001, 'd')}}),
       "Connection description must be 2000 characters or fewer."},
  };
  // The dumped request is printed on a mismatch, to tell which case of the table failed.
  for (const auto& [request, text] : cases) EXPECT_EQ(refusal(request), text) << request.dump();
  // Only part of the text is compared here. An absolute directory such as /etc is refused, while
  // the relative "lab" of the sample passes.
  EXPECT_NE(
      refusal(with(file, {{"destinationDirectory", "/etc"}})).find("outside the outgoing folder"),
      std::string::npos);

  // The accepting side of the same limits: notes of 2000 characters pass where 2001 were refused,
  // and an empty output filename passes because the name is optional.
  const std::vector<OrderedJson> accepted = {
      with(inbound, {{"meta", {{"notes", std::string(2000, 'x')}}}}),
      with(inbound,
           {{"destinationKind", "file"}}),  // validated, but an inbound row has no send leg
      with(outbound, {{"destinationHost", "mrn-lookup.example"}}),
      with(file, {{"destinationFilename", "out.hl7"}}),
      with(file, {{"destinationFilename", ""}}),
  };
  for (const auto& request : accepted) EXPECT_EQ(refusal(request), "") << request.dump();
}

// Builds a row for each of the three directions, then feeds two of them back into the view. A
// change to the stored keys therefore has to be matched in both conversions.
TEST_F(ConnectionModel, RowsForEachDirectionAndTheirViews) {
  // The odd spellings are deliberate. The direction is trimmed and lower-cased, " 02575 " becomes
  // "2575", the blank owner team is left out, and so is the unknown key "other".
  const OrderedJson both = connection_channel_payload(
      config_, {{"name", "Both"},
                {"direction", " Bidirectional "},
                {"listenPort", " 02575 "},
                {"meta", {{"destinationSystem", "EMR"}, {"ownerTeam", "  "}, {"other", "dropped"}}},
                {"destinationHost", "emr.example"},
                {"destinationPort", 2600},
                {"useTls", true},
                {"trustSelfSigned", true},
                {"skipTlsVerify", false},
                {"strictValidation", "yes"},
                {"draftId", "d1"}});
  // A bidirectional connection is one row with both halves: a listener as its source and an MLLP
  // sender as its destination.
  EXPECT_EQ(both["source_type"], "listener");
  EXPECT_EQ(both["destination_type"], "mllp_sender");
  // With neither a description nor notes in the request, a standard text is filled in. The inbound
  // case further down has notes, and there they become the description.
  EXPECT_EQ(both["description"], "Bundled Local Runtime MLLP listener interface.");
  EXPECT_EQ(both["source_config"]["port"], "2575");
  // No listen host of its own: the listener follows the configured listener host.
  EXPECT_FALSE(both["source_config"].contains("host"));
  // The text "yes" counts as true and is stored as a JSON boolean, unlike the TLS flags below,
  // which are stored as text.
  EXPECT_EQ(both["source_config"]["strict_validation"], true);
  // The normalised direction is stored beside the meta fields, so the view can tell it back later.
  EXPECT_EQ(both["source_config"]["connection"],
            OrderedJson({{"destinationSystem", "EMR"}, {"direction", "bidirectional"}}));
  ASSERT_EQ(both["destinations"].size(), 1u);
  const OrderedJson send = both["destinations"][0]["destination_config"];
  // The destination takes its name from the meta field destinationSystem. Without that field it is
  // called "MLLP destination", as the outbound case shows.
  EXPECT_EQ(both["destinations"][0]["name"], "EMR");
  EXPECT_EQ(send["use_tls"], "true");
  EXPECT_EQ(send["tls"], "true");
  // The request said false for skipTlsVerify but true for trustSelfSigned. Either one is enough,
  // and both stored keys then become "true".
  EXPECT_EQ(send["skip_tls_verify"], "true");
  EXPECT_EQ(send["trust_self_signed"], "true");
  EXPECT_EQ(send["port"], "2600");
  EXPECT_EQ(send["draftId"], "d1");

  // The text "false" keeps TLS off, whatever its truth as a non-empty text.
  const OrderedJson plain = connection_channel_payload(config_, {{"name", "Out"},
                                                                 {"direction", "outbound"},
                                                                 {"destinationHost", "h"},
                                                                 {"destinationPort", 1},
                                                                 {"useTls", "false"},
                                                                 {"skipTlsVerify", "0"}});
  EXPECT_EQ(plain["destinations"][0]["destination_config"]["use_tls"], "false");
  // The text "0" is read as false too, like "false" above.
  EXPECT_EQ(plain["destinations"][0]["destination_config"]["skip_tls_verify"], "false");
  EXPECT_EQ(plain["destinations"][0]["name"], "MLLP destination");
  // An outbound connection has nothing to listen on, so its source is "manual".
  EXPECT_EQ(plain["source_type"], "manual");
  EXPECT_FALSE(plain["source_config"].contains("forward"));

  const OrderedJson inbound = connection_channel_payload(config_, {{"name", "In"},
                                                                   {"direction", "inbound"},
                                                                   {"listenPort", 7000},
                                                                   {"meta", {{"notes", "Lab"}}}});
  EXPECT_EQ(inbound["description"], "Lab");
  // An inbound connection still gets a destination entry, though it sends nothing on.
  EXPECT_EQ(inbound["destinations"][0]["name"], "Local history store");

  // The payload carries no id of its own, so one is added by hand to make it look like a stored
  // row.
  OrderedJson stored = both;
  stored["id"] = 5;
  const OrderedJson view = connection_view(config_, stored, nullptr);
  EXPECT_EQ(view["direction"], "bidirectional");
  EXPECT_EQ(view["destinationKind"], "mllp");
  EXPECT_EQ(view["listen"]["port"], "2575");
  EXPECT_EQ(view["listen"]["strictValidation"], true);
  // The stored text "true" comes back as a JSON boolean in the view.
  EXPECT_EQ(view["destination"]["useTls"], true);
  EXPECT_EQ(view["destination"]["skipTlsVerify"], true);
  // The direction kept among the stored meta fields is taken out here and shown at the top level
  // instead.
  EXPECT_EQ(view["meta"], OrderedJson({{"destinationSystem", "EMR"}}));
  EXPECT_EQ(view["listenerStatus"]["status"], "stopped");
  OrderedJson manual = plain;
  manual["id"] = 6;
  // A manual source with a store-only destination neither listens nor sends. Such a row is not
  // runnable, has a null destination kind and carries no listener status at all.
  manual["destination_type"] = "store_only";
  const OrderedJson idle = connection_view(config_, manual, nullptr);
  EXPECT_EQ(idle["runnable"], false);
  EXPECT_TRUE(idle["destinationKind"].is_null());
  EXPECT_FALSE(idle.contains("listenerStatus"));
}

TEST(ConnectionForward, CapAndTargets) {
  // The cap is held between 1 and 50. Null, unreadable text and a boolean fall back to 10; 0 and
  // -4 rise to 1, 80 drops to 50, 7.9 is cut to 7, and the text "12" is read as a number.
  const std::vector<std::pair<OrderedJson, int64_t>> caps = {
      {nullptr, 10}, {"many", 10}, {0, 1}, {-4, 1}, {80, 50}, {7.9, 7}, {"12", 12}, {true, 10}};
  for (const auto& [value, cap] : caps) EXPECT_EQ(clamp_forward_cap(value), cap) << value.dump();
  // Targets are trimmed, turned into text and kept in order: " 7" becomes "7", the second "7" is a
  // duplicate, the empty entry is dropped, and 9 becomes "9". No cap is given, so it is 10.
  const OrderedJson forward =
      forward_config_from_payload({{"forwardTargets", OrderedJson::array({" 7", "7", "", 9})}});
  EXPECT_EQ(forward, OrderedJson({{"targets", {"7", "9"}}, {"cap", 10}}));
}

// Reads the row straight from the database instead of through a route. The id must be numeric and
// must exist, since the result is dereferenced at once.
OrderedJson stored_channel(GatewayApp& app, const std::string& id) {
  return *platform::ChannelRepository(app.config()).get(std::stoll(id));
}

// Connections are always local: a live engine is never asked.
TEST(GatewayConnections, CreateUpdateForwardAndMigrateLocally) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  const OrderedJson request = {{"name", "Lab"},
                               {"direction", "inbound"},
                               {"listenPort", 7001},
                               {"forwardTargets", {"3", "4"}},
                               {"forwardCap", 80}};
  const auto created = app.json("POST", "/connections", request);
  // Stops the test here on failure, because the steps below need the id from the reply.
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["id"];
  EXPECT_FALSE(created.json().contains("mode"));
  // The requested cap of 80 is cut to 50 on creation, by the same limit as in the test above.
  EXPECT_EQ(created.json()["listen"]["forwardCap"], 50);
  EXPECT_EQ(app.json("POST", "/connections", {{"name", "Bad"}, {"direction", "up"}}).json(),
            OrderedJson(
                {{"error", "Connection direction must be inbound, outbound, or bidirectional."}}));

  // An update without forward keys keeps the targets; one with an empty list clears them.
  OrderedJson renamed = request;
  renamed.erase("forwardTargets");
  renamed.erase("forwardCap");
  renamed["name"] = "Lab 2";
  ASSERT_EQ(app.json("PUT", "/connections/" + id, renamed).status, 200);
  EXPECT_EQ(stored_channel(app, id)["source_config"]["forward"]["targets"],
            OrderedJson({"3", "4"}));
  renamed["forwardTargets"] = OrderedJson::array();
  EXPECT_EQ(app.json("PUT", "/connections/" + id, renamed).json()["listen"]["forwardTargets"],
            OrderedJson::array());

  // The forward write drops the connection's own id and touches nothing else.
  const auto forward = app.json("PUT", "/connections/" + id + "/forward",
                                {{"forwardTargets", {id, "8"}}, {"forwardCap", 0}});
  ASSERT_EQ(forward.status, 200) << forward.body;
  // The list held the connection's own id and "8", so only "8" is left. A connection forwarding to
  // itself would feed its own messages back in.
  EXPECT_EQ(forward.json()["listen"]["forwardTargets"], OrderedJson({"8"}));
  EXPECT_EQ(forward.json()["listen"]["forwardCap"], 1);
  // The name set by the earlier update survives, though the forward request did not send it.
  EXPECT_EQ(forward.json()["name"], "Lab 2");
  const std::string sender = app.json("POST", "/connections",
                                      {{"name", "Send"},
                                       {"direction", "outbound"},
                                       {"destinationHost", "h"},
                                       {"destinationPort", 9}})
                                 .json()["id"];
  // An outbound connection receives nothing, so the forward route refuses it.
  EXPECT_EQ(
      app.json("PUT", "/connections/" + sender + "/forward", {{"forwardTargets", {"1"}}}).json(),
      OrderedJson(
          {{"error", "Only an inbound listener connection can forward received messages."}}));
  EXPECT_EQ(app.call("GET", "/connections/999").json(),
            OrderedJson({{"error", "Connection not found."}}));
  EXPECT_EQ(app.json("PUT", "/connections/999", request).status, 404);

  // Migrating a draft twice updates the channel the first run made.
  const OrderedJson migration = {
      {"connections",
       {{{"draftId", "draft-1"},
         {"connection", {{"name", "Drafted"}, {"direction", "inbound"}, {"listenPort", 7002}}},
         {"processingDefinition", {{"mode", "custom"}}}},
        {{"connection", {{"name", "No draft"}}}},
        {{"draftId", "draft-2"}, {"connection", {{"name", ""}}}}}}};
  // Of the three entries one is good, one lacks its draftId and one has an empty name. Bad entries
  // do not stop the good one: the call still answers 200, with "ok" false and one error for each
  // bad entry.
  const auto first = app.json("POST", "/connections/migrate", migration);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["ok"], false);
  ASSERT_EQ(first.json()["migrated"].size(), 1u);
  EXPECT_EQ(
      first.json()["errors"],
      OrderedJson::parse(R"([{"draftId": "", "error": "Migration entry is missing its draftId."},
                                   {"draftId": "draft-2", "error": "Connection name is required."}])"));
  const auto second = app.json("POST", "/connections/migrate", migration);
  EXPECT_EQ(second.json()["migrated"], first.json()["migrated"]);
  // The three are "Lab 2", "Send" and "Drafted". The refused creation left no row, and a second
  // migration that inserted instead of updating would make four.
  EXPECT_EQ(app.call("GET", "/connections").json()["connections"].size(), 3u);
  EXPECT_EQ(app.json("POST", "/connections/migrate", {{"connections", "x"}}).json(),
            OrderedJson({{"error", "Migration payload must carry a connections list."}}));
  // The count means something only because the app was given this engine's URL at the start.
  EXPECT_EQ(engine.request_count(), 0u);
}

// Whether a connection to the address and port is accepted.
bool accepts(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  // The socket address needs the port in network byte order.
  peer.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  // The result is kept before the socket is closed, so the descriptor is released whether or not
  // the connection succeeds.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  ::close(fd);
  return connected;
}

// A connection saved without a listen host listens where the configured listener host says,
// never on every interface by default.
TEST(GatewayConnections, AListenerWithoutAHostBindsTheConfiguredListenerHost) {
  GatewayApp app("", {{"LISTENER_HOST", "127.0.0.1"}});
  // The port is chosen up front because the request has to name it and the probes below need the
  // same number.
  const int port = tavrin::testing::reserved_port();
  const auto created =
      app.json("POST", "/connections",
               {{"name", "Local only"}, {"direction", "inbound"}, {"listenPort", port}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["id"].get<std::string>();
  // A connection is a channel row, so its id also works on the channel routes. Creating it does
  // not start the listener.
  ASSERT_EQ(app.call("POST", "/channels/" + id + "/start").status, 200);
  const auto view = app.call("GET", "/connections/" + id).json();
  EXPECT_EQ(view["listenerStatus"]["host"], "127.0.0.1") << view;
  EXPECT_EQ(view["listenerStatus"]["status"], "running") << view;
  // This probe must succeed first: it proves the listener is up, so the refusal that follows can
  // be put down to the address.
  EXPECT_TRUE(accepts("127.0.0.1", port));
  // Another loopback address reaches a listener on every interface, not one on 127.0.0.1.
  EXPECT_FALSE(accepts("127.0.0.2", port));
  EXPECT_EQ(app.call("POST", "/channels/" + id + "/stop").status, 200);
}

// A message injected into a running listener takes the whole inbound road: stored, acknowledged
// and forwarded to the target set through the connection's forward route.
TEST(GatewayConnections, InjectIntoRunningAndStoppedListenersAndForward) {
  GatewayApp app("");
  // Creates an inbound connection without starting it and returns its id. EXPECT is used because a
  // fatal ASSERT can only return from a void function, and this lambda returns a string.
  const auto listener = [&app](const std::string& name, const std::string& host) {
    const auto created = app.json("POST", "/connections",
                                  {{"name", name},
                                   {"direction", "inbound"},
                                   {"listenHost", host},
                                   {"listenPort", tavrin::testing::reserved_port()}});
    EXPECT_EQ(created.status, 201) << created.body;
    return created.json()["id"].get<std::string>();
  };
  const std::string source = listener("A source", "0.0.0.0");
  const std::string target = listener("B target", "127.0.0.1");

  // Neither listener has been started yet, so the injection is refused with 409 and the status
  // that explains it.
  const auto stopped =
      app.json("POST", "/connections/" + source + "/inject", {{"message", kMessage}});
  EXPECT_EQ(stopped.status, 409);
  EXPECT_EQ(stopped.json()["listenerStatus"]["status"], "stopped");
  EXPECT_EQ(stopped.json()["error"], stopped.json()["listenerStatus"]["detail"]);

  ASSERT_EQ(app.call("POST", "/channels/" + source + "/start").status, 200);
  // The target must be listening before the injection, or the forwarded message would have nowhere
  // to arrive.
  ASSERT_EQ(app.call("POST", "/channels/" + target + "/start").status, 200);
  // The target is set while the source is already running, and the next message follows it without
  // a restart.
  ASSERT_EQ(
      app.json("PUT", "/connections/" + source + "/forward", {{"forwardTargets", {target}}}).status,
      200);
  EXPECT_EQ(app.json("POST", "/connections/" + source + "/inject", {{"message", " "}}).json(),
            OrderedJson({{"error", "Message is required."}}));

  // The message may also come under the key "raw" instead of "message".
  const auto injected = app.json("POST", "/connections/" + source + "/inject", {{"raw", kMessage}});
  ASSERT_EQ(injected.status, 200) << injected.body;
  EXPECT_EQ(injected.json()["success"], true);
  // "AA" is the HL7 code for an accepted message.
  EXPECT_EQ(injected.json()["ack_code"], "AA");
  EXPECT_EQ(injected.json()["host"], "0.0.0.0");
  EXPECT_TRUE(injected.json()["warnings"].is_array());

  auto conn = platform::get_connection(app.config().text("DATABASE_PATH"));
  // Direction and connection id are joined into one text per row, for example "IN 1", so that a
  // plain search can find a pair.
  const auto rows = conn.query("SELECT direction, connection_id, source FROM messages ORDER BY id");
  std::vector<std::string> seen;
  for (const auto& row : rows) {
    seen.push_back(row["direction"].get<std::string>() + " " +
                   row["connection_id"].get<std::string>());
  }
  // Looks for three traces of one injection: received by the source, received by the target, and
  // sent out by the source. The order of the rows and extra rows are not checked.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "IN " + source), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "IN " + target), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "OUT " + source), seen.end());
  // Exactly one, although three injections were posted: the one to the stopped listener and the
  // blank one left no such entry.
  EXPECT_EQ(
      conn.query("SELECT id FROM audit_log WHERE action = 'LISTENER_MESSAGE_INJECTED'").size(), 1u);

  const std::string sender = app.json("POST", "/connections",
                                      {{"name", "Send"},
                                       {"direction", "outbound"},
                                       {"destinationHost", "h"},
                                       {"destinationPort", 9}})
                                 .json()["id"];
  // An outbound connection has no listener to inject into, so the answer is 400 and not the 409 of
  // a stopped listener.
  EXPECT_EQ(app.json("POST", "/connections/" + sender + "/inject", {{"message", kMessage}}).status,
            400);
}

}  // namespace
}  // namespace tavrin::gateway
