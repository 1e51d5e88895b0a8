/*
 * Calls the operations routes in-process and checks both the HTTP answer and what ends up in the
 * database. The fixture builds settings, services and the route group; tests seed rows through the
 * repositories or the audit log, call a path, and read the results back through the same config_.
 * Manual sends go over real loopback sockets, with a one-shot peer playing the remote side.
 * configure must have run before a call, and a test may run it again to change the settings.
 */
#include "engine/operations/operations_routes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/alerts/alert_service.h"
#include "engine/mllp/listener_manager.h"
#include "platform/database.h"
#include "platform/event_broadcaster.h"
#include "platform/http/router.h"
#include "platform/repositories/alert_repositories.h"
#include "platform/repositories/audit_repository.h"
#include "platform/repositories/base.h"
#include "platform/repositories/message_repository.h"
#include "platform/service_registry.h"
#include "support/database_fixture.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/route_call.h"
#include "support/temp_dir.h"

namespace tavrin::engine::testing {
namespace {

using platform::Json;
using platform::OrderedJson;

// The routes on an "/api" group of their own over a fresh database, answered in-process.
class OperationsRoutes : public tavrin::testing::DatabaseFixture,
                         public tavrin::testing::ApiRoutes {
 protected:
  // A test that needs other settings calls configure again. That repeats the whole setup with a
  // new set of overrides, so those tests pass LISTENER_HOST once more.
  void SetUp() override { configure(Json{{"LISTENER_HOST", "127.0.0.1"}}); }

  // Rebuilds config_, the listener manager, the alert service and the routes, while the
  // broadcaster stays the same object throughout.
  void configure(const Json& overrides) {
    config_ = data_settings(overrides);
    // Comes first because tests write through the repositories directly, before any route has been
    // called.
    platform::initialize_database(*config_);
    // The registry, the listener manager and the alert service share this one broadcaster, so a
    // test that subscribes to broadcaster_ sees what the routes publish.
    services_.put("event_broadcaster", broadcaster_);
    listeners_ = std::make_shared<ListenerManager>("127.0.0.1", broadcaster_);
    services_.put("listener_manager", listeners_);
    services_.put("alert_service", std::make_shared<AlertService>(config_, broadcaster_));
    // The routes get the address of services_, not a registry of their own, so the fixture has to
    // outlive the mounted routes.
    mount_api([this](http::RouteGroup& api) {
      add_operations_routes(api, web::WebContext{config_, &services_});
    });
  }

  // Writes a row straight through the repository and returns its id. It sets just these four
  // fields; a test that needs another one, such as patient_name, calls the repository itself.
  int64_t add_message(const std::string& direction, const std::string& type, const std::string& raw,
                      const std::string& source = "peer:1") {
    return platform::MessageRepository(*config_).create(OrderedJson{{"direction", direction},
                                                                    {"message_type", type},
                                                                    {"message_raw", raw},
                                                                    {"source", source}});
  }
  // Filtering by action keeps the exact counts asserted on the result independent of entries
  // written for other actions.
  std::vector<OrderedJson> audits(const std::string& action) const {
    platform::AuditFilters filters;
    filters.action = action;
    return platform::AuditRepository(*config_).list(filters, -1).items;
  }

  // Initialised in place so that it exists before SetUp calls configure.
  std::shared_ptr<platform::EventBroadcaster> broadcaster_ =
      std::make_shared<platform::EventBroadcaster>();
  std::shared_ptr<ListenerManager> listeners_;
};

// A loopback MLLP peer that reads one framed message and answers one reply.
class OneShotPeer {
 public:
  // Binds and listens on the calling thread, so once the constructor returns port() is valid and a
  // client can connect, even if the new thread has not reached accept yet.
  explicit OneShotPeer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port. getsockname below reads the choice back, and
    // ntohs turns it into host byte order.
    address.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread works on this object's fd_ and received_, so the object must stay alive until the
    // thread is joined.
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      // TCP may deliver the message in several pieces, so they are collected until the
      // end-of-block byte 0x1C shows up. A close or an error ends the loop too, and the reply is
      // attempted all the same.
      for (;;) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received_.append(buffer, static_cast<size_t>(n));
        if (received_.find('\x1C') != std::string::npos) break;
      }
      // MLLP framing: 0x0B opens the block, and 0x1C followed by a carriage return closes it.
      const std::string framed = "\x0B" + reply + "\x1C\r";
      ::send(client, framed.data(), framed.size(), 0);
      ::close(client);
    });
  }
  // The join comes before the close so that fd_ stays valid while the thread is using it. It waits
  // for the thread to finish, so a client is expected to connect during the peer's lifetime.
  ~OneShotPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Joining first waits for the exchange to end, so the text is never read while the thread is
  // still appending. The joinable check allows repeated calls.
  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

using tavrin::testing::refused_port;
using tavrin::testing::reserved_port;

// Ends without a line break, which lets the send test add one and see it removed. MSH-10 is CTRL1,
// the id the canned replies below repeat in MSA-2.
const std::string kAdt =
    "MSH|^~\\&|APP|FAC|RCV|RFAC|20240101120000||ADT^A01|CTRL1|P|2.5\rPID|1||123||Doe^John";

TEST_F(OperationsRoutes, MessageListPagesFiltersAndTakesDefaultsForBadNumbers) {
  // Four rows in all: three IN/ADT texts ending in A0, A1 and A2, and one OUT/ORU text ending in
  // B. The expected counts follow from these.
  for (int i = 0; i < 3; ++i) add_message("IN", "ADT", "MSH|^~\\&|A" + std::to_string(i));
  add_message("OUT", "ORU", "MSH|^~\\&|B");

  // items is the length of the returned page and total the number of matches before paging, so
  // they differ once limit or offset cuts the list.
  struct Case {
    std::string query;
    size_t items;
    int64_t total;
  };
  // With four matches, offset=3 leaves 4 - 3 = 1 item although limit allows 2, and total stays 4.
  // The filter adt finds rows stored as ADT, so case does not matter there. %7CB decodes to |B,
  // which occurs only in the OUT row.
  const std::vector<Case> cases = {
      {"", 4, 4},
      {"?limit=2", 2, 4},
      {"?limit=2&offset=3", 1, 4},
      {"?limit=abc&offset=x", 4, 4},  // not integers: the defaults
      {"?direction=OUT", 1, 1},
      {"?message_type=adt", 3, 3},
      {"?q=%7CB", 1, 1},
      {"?direction=IN&q=A1", 1, 1},
      // Search text that is not UTF-8 (a Latin-1 client's "10µG"): searched as any other.
      {"?q=10%B5G", 0, 0},
      {"?q=abc%80", 0, 0},
  };
  for (const auto& c : cases) {
    const auto response = call("GET", "/api/messages" + c.query);
    ASSERT_EQ(response.status, 200) << c.query << " " << response.body;
    const auto body = json(response);
    EXPECT_EQ(body["items"].size(), c.items) << c.query;
    EXPECT_EQ(body["total"], c.total) << c.query;
  }
}

TEST_F(OperationsRoutes, MessageReadRunsAndDelete) {
  const int64_t id = add_message("IN", "ADT", "MSH|^~\\&|X");
  const std::string path = "/api/messages/" + std::to_string(id);

  const auto got = call("GET", path);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json(got)["id"], id);
  EXPECT_EQ(json(got)["message_raw"], "MSH|^~\\&|X");

  // The message was added through the repository and no channel has processed it. A known message
  // without runs answers 200 with an empty array, whereas an unknown id answers 404, as the loop
  // below checks.
  const auto runs = call("GET", path + "/runs");
  ASSERT_EQ(runs.status, 200) << runs.body;
  EXPECT_TRUE(json(runs).is_array());
  EXPECT_TRUE(json(runs).empty());

  for (const std::string missing : {"/api/messages/999999", "/api/messages/999999/runs"}) {
    const auto response = call("GET", missing);
    EXPECT_EQ(response.status, 404) << missing;
    EXPECT_EQ(json(response)["error"], "Message not found.") << missing;
  }

  const auto deleted = call("DELETE", path);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(json(deleted)["success"], true);
  EXPECT_EQ(call("GET", path).status, 404);
  // A message that does not exist is deleted "successfully" too, and audited the same way.
  EXPECT_EQ(json(call("DELETE", path))["success"], true);

  // Both deletes of the same id are counted here, so this check depends on the second call above.
  const auto rows = audits("MESSAGE_DELETED");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["details"], "Deleted message " + std::to_string(id));
  EXPECT_EQ(rows[0]["actor"], "system");
}

TEST_F(OperationsRoutes, MessageExportIsCsvWithQuotedMultiSegmentTextAndEmptyWhenNothingMatches) {
  // The text holds two things CSV has to quote: a carriage return between segments and double
  // quotes around the 7.
  add_message("IN", "ADT", "MSH|^~\\&|A\rPID|1||\"7\"");

  const auto exported = call("GET", "/api/messages/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.mime_type(), "text/csv");
  EXPECT_EQ(exported.header("Content-Disposition").value_or(""),
            "attachment; filename=\"messages-export.csv\"");
  const std::string& csv = exported.body;
  // The header row ends at the first CRLF. The lone CR inside the message cannot be mistaken for
  // it, because a P follows it and not a line feed.
  const auto header_end = csv.find("\r\n");
  ASSERT_NE(header_end, std::string::npos);
  EXPECT_NE(csv.substr(0, header_end).find("message_raw"), std::string::npos);
  // The CR inside the raw text stays inside one quoted field, inner quotes doubled.
  EXPECT_NE(csv.find(",\"MSH|^~\\&|A\rPID|1||\"\"7\"\"\","), std::string::npos) << csv;
  // The last record is terminated as well. The assertion on header_end has already shown that the
  // text holds at least two characters, so size() - 2 cannot wrap around.
  EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");

  // A patient name an outside system sent as a formula is exported as text.
  platform::MessageRepository(*config_).create(
      OrderedJson{{"direction", "IN"},
                  {"message_raw", "MSH|x"},
                  {"patient_name", "=HYPERLINK(\"http://evil.test\",\"Doe\")"}});
  // The first message has no patient name, so the filter leaves just the new row. The leading
  // apostrophe makes a spreadsheet take the value as text, and the inner quotes are doubled as
  // before.
  const std::string formula = call("GET", "/api/messages/export?patient=HYPERLINK").body;
  EXPECT_NE(formula.find(",\"'=HYPERLINK(\"\"http://evil.test\"\",\"\"Doe\"\")\","),
            std::string::npos)
      << formula;
  // A leading @ or - can start a formula too, here in the details and the actor. Both values get
  // the apostrophe but no quotes, since they contain no comma, quote or line break.
  platform::log_audit(*config_, "NOTE", "@SUM(A1)", "-bob");
  const std::string audit_csv = call("GET", "/api/audit/export?action=NOTE").body;
  EXPECT_NE(audit_csv.find(",'@SUM(A1),'-bob,"), std::string::npos) << audit_csv;

  EXPECT_EQ(call("GET", "/api/messages/export?q=10%B5G").body, "");
  // No OUT message was stored, so nothing matches. The answer is still 200 and text/csv, but the
  // body is empty without even a header row.
  const auto empty = call("GET", "/api/messages/export?direction=OUT");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.mime_type(), "text/csv");
}

TEST_F(OperationsRoutes, AuditListAndExportFollowTheFilters) {
  // The two entries differ in action, details and actor, so each filter below can single one out.
  platform::log_audit(*config_, "USER_CREATED", "Created user ann", "admin");
  platform::log_audit(*config_, "MESSAGE_SENT", "Sent message 4 to h:1", "bob");

  const auto all = json(call("GET", "/api/audit"));
  // A lower bound, which leaves room for entries other than the two written above.
  EXPECT_GE(all["total"].get<int64_t>(), 2);

  // limit=x falls back to the default as in the message list, so the actor alone decides what is
  // returned.
  const auto by_actor = json(call("GET", "/api/audit?actor=bob&limit=x"));
  ASSERT_EQ(by_actor["items"].size(), 1u);
  EXPECT_EQ(by_actor["items"][0]["action"], "MESSAGE_SENT");
  EXPECT_EQ(json(call("GET", "/api/audit?q=ann"))["total"], 1);

  const auto exported = call("GET", "/api/audit/export?action=USER_CREATED");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("Content-Disposition").value_or(""),
            "attachment; filename=\"audit-log-export.csv\"");
  EXPECT_NE(exported.body.find("Created user ann"), std::string::npos);
  EXPECT_EQ(exported.body.find("MESSAGE_SENT"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/audit/export?action=NOTHING_LIKE_THIS").body, "");
}

TEST_F(OperationsRoutes, SendRefusesMissingInputWithoutStoringAnything) {
  struct Case {
    OrderedJson body;
    int status;
    std::string error;
  };
  // The rows show the order of the checks: message first, then the presence of host and port, then
  // the port's range, then the connection. An empty text counts as a missing port, while 0 counts
  // as given but out of range. The last row passes validation and fails on connecting, hence 502
  // instead of 400.
  const std::vector<Case> cases = {
      {OrderedJson::object(), 400, "Message is required."},
      {{{"message", ""}, {"host", "127.0.0.1"}, {"port", 1}}, 400, "Message is required."},
      {{{"message", kAdt}, {"port", 1}}, 400, "Host and port are required."},
      {{{"message", kAdt}, {"host", "127.0.0.1"}, {"port", ""}},
       400,
       "Host and port are required."},
      {{{"message", kAdt}, {"host", "127.0.0.1"}, {"port", "abc"}},
       400,
       "Port must be a whole number from 1 to 65535."},
      {{{"message", kAdt}, {"host", "127.0.0.1"}, {"port", 0}},
       400,
       "Port must be a whole number from 1 to 65535."},
      {{{"message", kAdt}, {"host", "127.0.0.1"}, {"port", "70000"}},
       400,
       "Port must be a whole number from 1 to 65535."},
      {{{"message", kAdt}, {"host", "127.0.0.1"}, {"port", 25.5}},
       400,
       "Port must be a whole number from 1 to 65535."},
      {{{"message", kAdt}, {"host", "127.0.0.1"}, {"port", refused_port()}},
       502,
       "MLLP send failed: "},
  };
  for (const auto& c : cases) {
    const auto response =
        call("POST", "/api/send", c.body.empty() ? OrderedJson::object() : c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    const auto body = json(response);
    EXPECT_EQ(body["success"], false) << response.body;
    // rfind with position 0 is a prefix test. The 502 row needs it, because its text goes on after
    // the colon with a detail the table leaves open.
    EXPECT_EQ(body.value("error", "").rfind(c.error, 0), 0u) << response.body;
  }
  // This covers the 502 row too: a send that could not connect leaves neither a message nor an
  // audit entry.
  EXPECT_EQ(platform::MessageRepository(*config_).list().total, 0);
  EXPECT_TRUE(audits("MESSAGE_SENT").empty());
}

// A message sent by hand meets the outbound allow-list, compared as written.
TEST_F(OperationsRoutes, SendReachesOnlyAllowlistedHosts) {
  configure(Json{{"LISTENER_HOST", "127.0.0.1"}, {"ALLOWED_DESTINATION_HOSTS", "localhost"}});
  const auto refused = call("POST", "/api/send",
                            {{"message", kAdt}, {"host", "127.0.0.1"}, {"port", refused_port()}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(json(refused)["error"], "Outbound host '127.0.0.1' is not allowlisted.");
  // With the address itself listed, the same request gets as far as the refused connection. The
  // change from 400 to 502 shows that the allow-list let it through.
  configure(Json{{"LISTENER_HOST", "127.0.0.1"}, {"ALLOWED_DESTINATION_HOSTS", "127.0.0.1"}});
  const auto tried = call("POST", "/api/send",
                          {{"message", kAdt}, {"host", "127.0.0.1"}, {"port", refused_port()}});
  EXPECT_EQ(tried.status, 502) << tried.body;
  EXPECT_EQ(platform::MessageRepository(*config_).list().total, 0);
}

TEST_F(OperationsRoutes, SendStoresTheOutboundMessageWithTheReplyCodeAndPublishesIt) {
  struct Case {
    std::string reply;
    bool success;
    std::string ack_code;
    std::string error_prefix;  // empty: no error
  };
  // AA accepts the message and AR rejects it. A rejection still answers 200 and is stored, since
  // the exchange itself worked; success and error in the body tell the two apart.
  const std::vector<Case> cases = {
      {"MSH|^~\\&|RCV|RFAC|APP|FAC|20240101120001||ACK|A1|P|2.5\rMSA|AA|CTRL1", true, "AA", ""},
      {"MSH|^~\\&|RCV|RFAC|APP|FAC|20240101120001||ACK|A1|P|2.5\rMSA|AR|CTRL1|No thanks", false,
       "AR", "Rejected by remote"},
  };
  for (const auto& c : cases) {
    // Registered before the send, so that the event is published while the subscriber is already
    // there.
    auto subscriber = broadcaster_->register_subscriber();
    OneShotPeer peer(c.reply);
    // The port goes in as text and is accepted. The added newline must be gone both on the wire
    // and in the stored row.
    const auto response = call(
        "POST", "/api/send",
        {{"message", kAdt + "\n"}, {"host", "127.0.0.1"}, {"port", std::to_string(peer.port())}});
    ASSERT_EQ(response.status, 200) << response.body;
    const auto body = json(response);
    EXPECT_EQ(body["success"], c.success) << response.body;
    EXPECT_EQ(body["ack_code"], c.ack_code);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(body["error"].is_null()) << response.body;
    } else {
      EXPECT_EQ(body["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << response.body;
    }
    // The normalised text went out, framed.
    EXPECT_EQ(peer.received(), "\x0B" + kAdt + "\x1C\r");

    const int64_t id = body["message_id"].get<int64_t>();
    const auto stored = platform::MessageRepository(*config_).get(id);
    ASSERT_TRUE(stored.has_value());
    // For an outbound message the source is the destination as host:port. The row, the event and
    // the audit entry all carry this same text.
    const std::string source = "127.0.0.1:" + std::to_string(peer.port());
    EXPECT_EQ((*stored)["direction"], "OUT");
    EXPECT_EQ((*stored)["ack_code"], c.ack_code);
    EXPECT_EQ((*stored)["source"], source);
    // Type and control id come from the message that was sent, not from the reply, whose own
    // values are ACK and A1.
    EXPECT_EQ((*stored)["message_type"], "ADT^A01");
    EXPECT_EQ((*stored)["control_id"], "CTRL1");
    EXPECT_EQ((*stored)["message_raw"], kAdt);

    // The event has to be there by the time the call has returned. The result is an optional
    // around a pointer, hence the double dereference below.
    const auto event = subscriber->try_get();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((**event)["type"], "message_saved");
    EXPECT_EQ((**event)["message_id"], id);
    EXPECT_EQ((**event)["direction"], "OUT");
    EXPECT_EQ((**event)["source"], source);
    broadcaster_->unregister(subscriber);

    // The second round still finds the first round's entry in the log, so the check searches for
    // this id instead of relying on a position or a count.
    bool audited = false;
    for (const auto& row : audits("MESSAGE_SENT"))
      audited = audited || row["details"] == "Sent message " + std::to_string(id) + " to " + source;
    EXPECT_TRUE(audited);
  }
}

TEST_F(OperationsRoutes, RawListenerStartsOnceStopsOnceAndReportsItsState) {
  const int port = reserved_port();
  // Before any start, the log is an empty string and the status an empty list; neither is an
  // error.
  EXPECT_EQ(json(call("GET", "/api/listener/log"))["log"], "");
  EXPECT_TRUE(json(call("GET", "/api/listener/status")).empty());

  const auto first = call("POST", "/api/listener/start", {{"port", port}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json(first), (OrderedJson{{"success", true}, {"status", "started"}, {"port", port}}));

  // The port as text is read as the same number, so it clashes with the running listener, and the
  // answer returns it as a number.
  const auto second = call("POST", "/api/listener/start", {{"port", std::to_string(port)}});
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(json(second), (OrderedJson{{"success", false},
                                       {"status", "Listener already running on this port."},
                                       {"port", port}}));
  // Exactly one alert: the refused second start raised it, and the successful first start raised
  // none.
  const auto alerts = platform::AlertRepository(*config_).list().items;
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["event_type"], "LISTENER_ERROR");
  EXPECT_EQ(alerts[0]["title"], "Listener failed to start");

  // The failed start has not disturbed the first listener, which is still the only entry and still
  // running.
  const auto status = json(call("GET", "/api/listener/status"));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["port"], port);
  EXPECT_EQ(status[0]["running"], true);

  const auto stopped = call("POST", "/api/listener/stop", {{"port", port}});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(json(stopped)["status"], "stopped");
  const auto again = call("POST", "/api/listener/stop", {{"port", port}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json(again)["status"], "No listener is running on this port.");

  // The refused start and the second stop leave no audit entries, so there is one of each.
  EXPECT_EQ(audits("LISTENER_STARTED").size(), 1u);
  ASSERT_EQ(audits("LISTENER_STOPPED").size(), 1u);
  EXPECT_EQ(audits("LISTENER_STOPPED")[0]["details"],
            platform::to_json_text(OrderedJson{{"port", port}}));

  const auto bad = call("POST", "/api/listener/start", {{"port", "abc"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json(bad)["success"], false);
}

TEST_F(OperationsRoutes, HardeningReportCarriesProvidersQueueAndListeners) {
  const auto response = call("GET", "/api/system/hardening");
  ASSERT_EQ(response.status, 200) << response.body;
  const auto report = platform::OrderedJson::parse(response.body);
  // Checks that the sections exist and, below, the JSON kind of two of them; their contents are
  // left open.
  for (const char* key : {"auth_providers", "queue", "listeners"}) {
    EXPECT_TRUE(report.contains(key)) << key;
  }
  EXPECT_TRUE(report["listeners"].is_array());
  EXPECT_TRUE(report["queue"].is_object());
}

TEST_F(OperationsRoutes, GuardsRefuseAnonymousRequestsWhileSignInIsRequired) {
  // Mounts the routes again with sign-in required. The requests below carry no credentials.
  configure(Json{{"AUTH_REQUIRED", true}, {"LISTENER_HOST", "127.0.0.1"}});
  const int64_t id = add_message("IN", "ADT", "MSH|^~\\&|X");
  // Each route is listed because a guard missing on one would not show on another. /api/send gets
  // no body here, so 401 instead of 400 also shows that its guard comes before the input checks.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/messages"},
           {"GET", "/api/messages/export"},
           {"DELETE", "/api/messages/" + std::to_string(id)},
           {"GET", "/api/audit"},
           {"GET", "/api/audit/export"},
           {"POST", "/api/send"},
           {"POST", "/api/listener/start"},
           {"GET", "/api/listener/status"},
           {"GET", "/api/listener/log"}}) {
    EXPECT_EQ(call(method, path).status, 401) << method << " " << path;
  }
  // The DELETE was really held back and not merely answered with 401.
  EXPECT_TRUE(platform::MessageRepository(*config_).get(id).has_value());
}

}  // namespace
}  // namespace tavrin::engine::testing
