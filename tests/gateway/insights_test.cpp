// Status, runtime profile, integrations and insights: the report over chosen lists, the local
// answers over a store with known contents, and each route's engine path against a fake engine.
#include <gtest/gtest.h>

#include "gateway/fake_engine.h"
#include "gateway/gateway_fixture.h"
#include "gateway/insights/insights_views.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "platform/repositories/message_repository.h"

namespace tavrin::gateway {
namespace {

using testing::FakeEngine;
using testing::GatewayApp;

// Builds items that hold a status and nothing else.
OrderedJson statuses(std::initializer_list<const char*> values) {
  OrderedJson out = OrderedJson::array();
  for (const char* value : values) out.push_back(OrderedJson{{"status", value}});
  return out;
}

OrderedJson repeated(const char* status, int times) {
  OrderedJson out = OrderedJson::array();
  for (int i = 0; i < times; ++i) out.push_back(OrderedJson{{"status", status}});
  return out;
}

// Reduces a report to its action titles in order, so a test can compare which actions were raised
// without their texts.
OrderedJson titles(const OrderedJson& report) {
  OrderedJson out = OrderedJson::array();
  for (const auto& action : report["actions"]) out.push_back(action["title"]);
  return out;
}

// Channels, routes, messages and events are passed in directly, so the arithmetic is checked
// without a store or an engine.
TEST(InsightsReport, SummaryActionsAndLanes) {
  // Ten messages, one failed and one dead letter.
  OrderedJson messages = repeated("processed", 5);
  for (auto& message : repeated("accepted", 3)) messages.push_back(message);
  messages.push_back(OrderedJson{{"status", "failed"}});
  messages.push_back(OrderedJson{{"status", "dead_lettered"}});
  const OrderedJson channels = statuses({"running", "stopped", "draft"});
  // The text item counts towards the three routes but cannot be an automatic one, leaving
  // autoRoutes at 1.
  const OrderedJson routes = OrderedJson::array(
      {OrderedJson{{"autoDeliver", true}}, OrderedJson{{"autoDeliver", false}}, "not a map"});
  const OrderedJson report = build_insights(OrderedJson{{"health", {{"status", "ok"}}}}, channels,
                                            routes, messages, OrderedJson::array({1, 2, 3, 4}));

  const OrderedJson& summary = report["summary"];
  // Failed and dead-lettered messages both count as failed: 2 of 10 gives 20.0. The dumped text
  // also pins the key order and the decimal form of the rate.
  EXPECT_EQ(summary.dump(), R"({"channels":3,"runningChannels":1,"routes":3,"autoRoutes":1,)"
                            R"("messages":10,"failedMessages":2,"failedRate":20.0,"events":4})");
  EXPECT_EQ(report["actions"][0],
            (OrderedJson{{"severity", "warn"},
                         {"title", "Resolve failed traffic"},
                         {"detail", "2 message(s) need replay or dead-letter review."}}));
  // "stopped" and "draft" both count as not running, hence 2 connections.
  EXPECT_EQ(report["actions"][1], (OrderedJson{{"severity", "info"},
                                               {"title", "Stopped connections"},
                                               {"detail", "2 connection(s) are not running."}}));
  EXPECT_EQ(report["actions"].size(), 2u);
  // The lanes overlap: the dead letter is in "Needs attention" as well as in its own lane, so 8, 2
  // and 1 add up to 11 for ten messages.
  EXPECT_EQ(report["lanes"].dump(),
            R"([{"name":"Healthy","count":8},{"name":"Needs attention","count":2},)"
            R"({"name":"Dead letter","count":1}])");
}

// Each case gives odd or partial input and names the action titles expected in full, but only
// those summary keys that matter to it.
TEST(InsightsReport, ChosenStates) {
  struct Case {
    const char* name;
    OrderedJson status, channels, routes, messages;
    OrderedJson titles;
    OrderedJson summary_part;  // keys that must hold these values
  };
  // Null, text, a number and a map in place of a list all count as empty; the map with one
  // "routes" key gives 0 routes, not 1. In the last case metrics put 99 into the summary, yet "No
  // routing rules" is still raised, because the action goes by the list itself. With no messages
  // the rate is the integer 0, with three sound ones it is 0.0.
  const std::vector<Case> cases = {
      {"nothing at all",
       OrderedJson::object(),
       nullptr,
       nullptr,
       nullptr,
       OrderedJson::array({"No routing rules"}),
       {{"channels", 0}, {"messages", 0}, {"failedRate", 0}, {"events", 0}}},
      {"lists that are not lists count as empty",
       OrderedJson{{"metrics", "x"}},
       "running",
       OrderedJson{{"routes", 1}},
       7,
       OrderedJson::array({"No routing rules"}),
       {{"routes", 0}}},
      {"all running, routes present, nothing failed",
       OrderedJson::object(),
       statuses({"running", "running"}),
       OrderedJson::array({OrderedJson::object()}),
       statuses({"accepted", "processed", "queued"}),
       OrderedJson::array(),
       {{"failedRate", 0.0}, {"autoRoutes", 0}}},
      {"metrics override counts and add keys",
       OrderedJson{{"metrics", {{"routes", 99}, {"messagesTotal", 5}}}},
       OrderedJson::array(),
       nullptr,
       statuses({"failed"}),
       OrderedJson::array({"Resolve failed traffic", "No routing rules"}),
       {{"routes", 99}, {"messagesTotal", 5}, {"failedRate", 100.0}}},
  };
  for (const auto& c : cases) {
    const OrderedJson report = build_insights(c.status, c.channels, c.routes, c.messages, nullptr);
    EXPECT_EQ(titles(report), c.titles) << c.name;
    for (const auto& [key, value] : c.summary_part.items()) {
      EXPECT_EQ(report["summary"][key], value) << c.name << ": " << key;
      // 0 and 0.0 compare equal as JSON numbers, so the kind is checked separately to keep the two
      // forms apart.
      EXPECT_EQ(report["summary"][key].is_number_float(), value.is_number_float())
          << c.name << ": " << key;
    }
  }
  // An overriding metrics key keeps the count's place; new keys follow the counts.
  const OrderedJson report = build_insights(OrderedJson{{"metrics", {{"extra", 1}, {"routes", 4}}}},
                                            nullptr, nullptr, nullptr, nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report["summary"].items()) keys.push_back(key);
  // Of the two metrics keys, "routes" was given last but stays third, where the count stood, while
  // "extra" goes to the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"channels", "runningChannels", "routes", "autoRoutes",
                                            "messages", "failedMessages", "failedRate", "events",
                                            "extra"}));
}

// An exact half goes to the even digit: 1 of 16 is 6.25 and gives 6.2, while 3 of 16 is 18.75 and
// gives 18.8. Rounding halves up would turn the first into 6.3.
TEST(InsightsReport, FailureRateRoundsToOneDecimal) {
  struct Case {
    int64_t failed, total;
    double rate;
  };
  for (const Case& c : std::vector<Case>{{1, 3, 33.3},
                                         {2, 3, 66.7},
                                         {1, 16, 6.2},
                                         {3, 16, 18.8},
                                         {0, 5, 0.0},
                                         {1, 7, 14.3},
                                         {5, 5, 100.0}}) {
    EXPECT_EQ(failure_rate(c.failed, c.total), c.rate) << c.failed << "/" << c.total;
  }
  // A total of zero gives 0 instead of a division by zero.
  EXPECT_EQ(failure_rate(0, 0), 0);
}

// An id is a bare number or a number after one of the two prefixes, and the rest must be digits to
// the end. Only one prefix is taken off, so "local-channel-channel-7" leaves "channel-7" and names
// nothing. A sign is refused, and twenty nines exceed the 64-bit range and yield no channel rather
// than a wrapped number.
TEST(InsightsIntegrationIds, NameAChannelOnlyInFull) {
  struct Case {
    const char* id;
    std::optional<int64_t> channel;
  };
  for (const Case& c : std::vector<Case>{{"local-channel-7", 7},
                                         {"channel-7", 7},
                                         {"7", 7},
                                         {"local-channel-", std::nullopt},
                                         {"x-7", std::nullopt},
                                         {"7a", std::nullopt},
                                         {"channel-local-channel-7", std::nullopt},
                                         {"local-channel-channel-7", std::nullopt},
                                         {"", std::nullopt},
                                         {"-7", std::nullopt},
                                         {"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(integration_channel_id(c.id), c.channel) << c.id;
  }
}

// The channel has an empty name, no source settings and no destinations, so the row has to fill in
// its default texts. A null updated_at is replaced by the creation time.
TEST(InsightsIntegrationRow, FallbacksOfAnUnnamedChannel) {
  const OrderedJson channel = {{"id", 5},
                               {"name", ""},
                               {"source_type", "any"},
                               {"destination_type", "http_sender"},
                               {"destinations", OrderedJson::array()},
                               {"created_at", "2026-01-01 10:00:00"},
                               {"updated_at", nullptr}};
  struct Case {
    std::optional<OrderedJson> latest;
    const char* last_message;
  };
  // The text is taken from the message type, then the control id, then the fixed phrase. An empty
  // or null value counts as absent, so a blank type with control id "C1" shows "C1".
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "No messages yet"},
           {OrderedJson{{"message_type", ""}, {"control_id", "C1"}}, "C1"},
           {OrderedJson{{"message_type", nullptr}}, "No messages yet"},
           {OrderedJson{{"message_type", "ORM^O01"}, {"control_id", "C1"}}, "ORM^O01"}}) {
    const OrderedJson row = integration_row(channel, c.latest);
    EXPECT_EQ(row["lastMessage"], c.last_message);
    EXPECT_EQ(row["name"], "Local channel 5");
    EXPECT_EQ(row["client"], "Bundled Local Runtime");
    EXPECT_EQ(row["vendor"], "Local history store");
    EXPECT_EQ(row["direction"], "inbound");
    EXPECT_EQ(row["protocol"], "HTTP");
    EXPECT_EQ(row["updatedAt"], "2026-01-01 10:00:00");
  }
  std::vector<std::string> keys;
  const OrderedJson row = integration_row(channel, std::nullopt);
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  // Pins the full set of keys and their order.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "source", "sourceChannelId", "destinationChannelId", "name", "type",
                      "client", "facility", "vendor", "profile", "direction", "protocol", "status",
                      "queueDepth", "lastMessage", "lastError", "updatedAt", "capabilities"}));
}

// Runs the routes with no engine address over a store that each test fills itself. The framework
// makes a new fixture object per test, so no test sees another's records. The repositories are
// opened on the application's own configuration, so what a helper writes is what the next request
// reads.
class LocalInsights : public ::testing::Test {
 protected:
  GatewayApp app{""};
  platform::ChannelRepository channels() { return platform::ChannelRepository(app.config()); }
  platform::MessageRepository messages() { return platform::MessageRepository(app.config()); }

  // Stores an inbound message whose type stands both in the raw text and in its own field. Entries
  // in `extra` are merged last and can replace any of the defaults. Returns the new id, which runs
  // refer to.
  int64_t store(const std::string& type, OrderedJson extra = OrderedJson::object()) {
    OrderedJson record = {{"message_raw", "MSH|^~\\&|A|B|C|D|20240101||" + type + "|X|P|2.5"},
                          {"direction", "IN"},
                          {"message_type", type}};
    record.update(extra);
    return messages().create(record);
  }
  // Records one pass of a message through a channel. Without a message the key is left out
  // altogether, which gives a run that belongs to no message.
  int64_t run(int64_t channel, std::optional<int64_t> message, const std::string& status,
              const std::string& error = "") {
    OrderedJson payload = {{"channel_id", channel}, {"status", status}, {"error", error}};
    if (message) payload["message_id"] = *message;
    return channels().create_run(payload);
  }
  // Records one delivery attempt under a run; the attempt's status is independent of the run's.
  void attempt(int64_t run_id, const std::string& status) {
    channels().create_destination_run({{"channel_run_id", run_id}, {"status", status}});
  }
  // Checks the status before handing back the body, and prints the path and body on a mismatch, so
  // a failed request is explained where it happens.
  OrderedJson get(const std::string& path, int status = 200) {
    const auto answer = app.call("GET", path);
    EXPECT_EQ(answer.status, status) << path << " " << answer.body;
    return answer.json();
  }
};

// Fills the store with records that should count and some that should not, then compares the full
// set of metrics.
TEST_F(LocalInsights, StatusCountsTheStore) {
  const int64_t lab = channels().create({{"name", "Lab"}, {"source_type", "manual"}});
  const int64_t adt = channels().create({{"name", "ADT"}, {"source_type", "manual"}});
  // Deploying is what makes a channel count as running; "Lab" is left undeployed, so one of two
  // runs.
  channels().set_deployed(adt, true);
  platform::EngineRouteRepository routes(app.config());
  // No autoDeliver is given, and the expected count of one automatic route shows that it is on by
  // default.
  routes.create({{"name", "auto"}});
  routes.create({{"name", "manual"}, {"autoDeliver", false}});

  const int64_t first = store("ADT^A01");
  const int64_t second = store("ORU^R01", {{"ack_code", "DEAD"}});
  const int64_t gone = store("ORU^R01", {{"ack_code", "DEAD"}});
  store("ADT^A08", {{"ack_code", "AA"}});
  // The first run gets three attempts and the second two, five in all. "sent", "stored" and
  // "processed" count as delivered, "error" as failed, and "queued" as neither: 3 delivered and 1
  // failed.
  const int64_t processed = run(lab, first, "processed");
  attempt(processed, "sent");
  attempt(processed, "stored");
  attempt(processed, "error");
  const int64_t partial = run(lab, second, "partial_error");
  attempt(partial, "processed");
  attempt(partial, "queued");
  run(adt, second, "error");
  // Neither a run without a message nor the runs of a deleted message count.
  attempt(run(adt, std::nullopt, "error"), "error");
  attempt(run(adt, gone, "error"), "error");
  // Removed after its run and attempt were written, so the counts must leave out records that
  // existed before the message went. Three of the four stored messages remain.
  messages().remove(gone);

  const OrderedJson status = get("/status");
  // Two of the three counted runs failed, "partial_error" and "error", in line with
  // messagesFailed. Only one dead letter is left, since the other was the deleted message.
  const OrderedJson expected = {{"channelsTotal", 2},
                                {"runningChannels", 1},
                                {"routesTotal", 2},
                                {"autoDeliverRoutes", 1},
                                {"messagesTotal", 3},
                                {"messagesProcessed", 3},
                                {"messagesFailed", 2},
                                {"messagesDeadLettered", 1},
                                {"messageEventsTotal", 3},
                                {"deliveryAttemptsTotal", 5},
                                {"deliveryAttemptsDelivered", 3},
                                {"deliveryAttemptsFailed", 1},
                                {"deliveryAttemptsRetryableFailed", 0}};
  EXPECT_EQ(status["metrics"], expected);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["baseUrl"], "local://tavrin");
  EXPECT_EQ(status["mode"], "local");
  EXPECT_EQ(status["runtimeMode"]["id"], "bundled-local-fallback");
  EXPECT_EQ(status["runtimeMode"]["externalError"], "Interface engine URL is not configured.");
  EXPECT_EQ(status["health"]["status"], "local");
  EXPECT_EQ(status["health"]["service"], "Varnel Tavrin Local Interface Engine");
  // The time itself varies, so just the UTC offset at its end is checked.
  EXPECT_TRUE(status["health"]["timestamp"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(status["engineFallback"]["externalError"], "Interface engine URL is not configured.");
  EXPECT_EQ(status["externalError"], "Interface engine URL is not configured.");
  // The profile route must report the same metrics as the status route.
  EXPECT_EQ(get("/runtime/profile")["metrics"], expected);
}

// Walks the state through its values by adding records step by step; the order matters, as each
// step builds on the store left by the last.
TEST_F(LocalInsights, RuntimeProfileStates) {
  OrderedJson profile = get("/runtime/profile");
  // An empty store has no channels, which reads as "not_configured".
  EXPECT_EQ(profile["state"], "not_configured");
  EXPECT_EQ(profile["mode"], "local-fallback");
  EXPECT_EQ(profile["service"], "tavrin-local-interface-engine");
  EXPECT_EQ(profile["profileId"], "tavrin-local-fallback");
  EXPECT_EQ(profile["supportedStates"],
            OrderedJson::array(
                {"unavailable", "not_configured", "starting", "healthy", "unhealthy", "degraded"}));
  EXPECT_EQ(profile["controlApi"],
            (OrderedJson{{"version", "local-fallback"}, {"baseUrl", "local://tavrin"}}));
  EXPECT_EQ(profile["safety"]["exposesSecrets"], false);
  EXPECT_EQ(profile["safety"]["notes"].size(), 2u);
  EXPECT_EQ(profile["engineFallback"]["mode"], "local");

  // The channel is not deployed, yet a delivered attempt without any failure is enough for
  // "healthy".
  const int64_t lab = channels().create({{"name", "Lab"}});
  const int64_t message = store("ADT^A01");
  attempt(run(lab, message, "processed"), "sent");
  EXPECT_EQ(get("/runtime/profile")["state"], "healthy");
  // One failed attempt degrades the state, and the delivered one from before does not outweigh it.
  attempt(run(lab, message, "processed"), "error");
  EXPECT_EQ(get("/runtime/profile")["state"], "degraded");

  // A failed run alone degrades too; the required engine wins whatever the counts say.
  GatewayApp required("", {{"INTERFACE_ENGINE_REQUIRED", true}});
  // The second application has a data directory of its own, so it needs its own channel, message
  // and failed run. Without them its state could not show that "unavailable" takes priority over
  // "degraded".
  const platform::ChannelRepository store_of_required(required.config());
  const int64_t channel = store_of_required.create({{"name", "Lab"}});
  const int64_t stored = platform::MessageRepository(required.config())
                             .create({{"message_raw", "MSH|^~\\&"}, {"direction", "IN"}});
  store_of_required.create_run(
      {{"channel_id", channel}, {"message_id", stored}, {"status", "error"}});
  // Called with bare counts and no attempt figures, so the failed message count alone must bring
  // "degraded".
  EXPECT_EQ(managed_runtime_state(app.config(), {{"channelsTotal", 1}, {"messagesFailed", 1}}),
            "degraded");
  const auto answer = required.call("GET", "/runtime/profile");
  // The state is "unavailable", but the read itself is still answered with 200.
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["state"], "unavailable");
  EXPECT_EQ(required.call("GET", "/status").json()["runtimeMode"]["id"], "unavailable");
}

// One channel describes itself through its source settings, the other through its destination
// settings, so the rows cover both places a label can come from.
TEST_F(LocalInsights, IntegrationRowsAndDetail) {
  const int64_t listener = channels().create(
      {{"name", "Beta listener"},
       {"source_type", "listener"},
       {"source_config",
        {{"port", 2575},
         {"sourceSystem", "LIS"},
         {"environment", "Ward 3"},
         {"type", "ORU"},
         {"destinationSystem", "EHR"}}},
       {"destination_type", "store_only"},
       {"destinations",
        OrderedJson::array({{{"name", "Archive"}, {"destination_type", "store_only"}}})}});
  channels().set_deployed(listener, true);
  const int64_t writer = channels().create(
      {{"name", "Alpha writer"},
       {"source_type", "manual"},
       {"destination_type", "file_writer"},
       {"destination_config", {{"clientName", "Clinic"}, {"profile", "Custom"}}},
       {"destinations",
        OrderedJson::array({{{"name", "Outbox"}, {"destination_type", "file_writer"}}})}});
  // Messages belong to a channel through connection_id, which holds the channel's id as text.
  // Three are tied to the listener; the blank type and the dead letter are there for the counts
  // below.
  store("", {{"connection_id", std::to_string(listener)}, {"ack_code", "DEAD"}});
  store("ORU^R01", {{"connection_id", std::to_string(listener)}});
  const int64_t newest = store("ADT^A01", {{"connection_id", std::to_string(listener)},
                                           {"control_id", "C9"},
                                           {"trigger_event", "A01"}});
  // Stored last but under another connection, so it must appear neither as the listener's last
  // message nor in its total.
  store("BAR^P01", {{"connection_id", "other"}});

  const OrderedJson list = get("/integrations");
  EXPECT_EQ(list["source"], "engine");
  EXPECT_EQ(list["mode"], "local");
  ASSERT_EQ(list["integrations"].size(), 2u);
  // The writer is listed first although it was created second.
  const OrderedJson& alpha = list["integrations"][0];
  const OrderedJson& beta = list["integrations"][1];
  const std::string w = std::to_string(writer), l = std::to_string(listener);
  EXPECT_EQ(alpha["id"], "local-channel-" + w);
  EXPECT_EQ(alpha["sourceChannelId"], w);
  EXPECT_EQ(alpha["type"], "HL7");
  EXPECT_EQ(alpha["client"], "Clinic");
  EXPECT_EQ(alpha["facility"], "Local");
  // The writer's settings name no destination system, so the vendor is the name of its
  // destination. The listener does name one, "EHR", and that is used instead of "Archive".
  EXPECT_EQ(alpha["vendor"], "Outbox");
  EXPECT_EQ(alpha["profile"], "Custom");
  EXPECT_EQ(alpha["direction"], "outbound");
  EXPECT_EQ(alpha["protocol"], "FILE");
  EXPECT_EQ(alpha["status"], "draft");
  EXPECT_EQ(alpha["lastMessage"], "No messages yet");
  EXPECT_EQ(beta["type"], "ORU");
  EXPECT_EQ(beta["client"], "LIS");
  EXPECT_EQ(beta["facility"], "Ward 3");
  EXPECT_EQ(beta["vendor"], "EHR");
  // No profile is set on the listener, so the default text appears; the writer's "Custom" is kept.
  EXPECT_EQ(beta["profile"], "Bundled local profile");
  EXPECT_EQ(beta["protocol"], "MLLP");
  EXPECT_EQ(beta["status"], "running");
  EXPECT_EQ(beta["lastMessage"], "ADT^A01");
  EXPECT_EQ(beta["queueDepth"], 0);
  EXPECT_EQ(beta["capabilities"],
            OrderedJson::array({"processing", "simulate", "runtime-actions"}));

  // The failure comes first and the success after it, to show that a later good run does not clear
  // the channel's health or its last error.
  run(listener, newest, "error", "older failure");
  run(listener, newest, "processed");
  // All three spellings of the id must lead to the same integration, and the answer names it by
  // the long form.
  for (const std::string& id : std::vector<std::string>{"local-channel-" + l, "channel-" + l, l}) {
    const OrderedJson detail = get("/integrations/" + id);
    EXPECT_EQ(detail["integration"]["id"], "local-channel-" + l) << id;
    EXPECT_EQ(detail["channels"][0]["id"], l);
    EXPECT_EQ(detail["mode"], "local");
    const OrderedJson& health = detail["health"][0];
    EXPECT_EQ(health["status"], "degraded");
    EXPECT_EQ(health["lastError"], "older failure");
    EXPECT_FALSE(health["lastMessageAt"].is_null());
    const OrderedJson& summary = detail["messageSummary"];
    // The total of 3 covers the listener's own messages, without the one stored under "other".
    EXPECT_EQ(summary["total"], 3);
    EXPECT_EQ(summary["accepted"], 3);
    EXPECT_EQ(summary["processed"], 2);
    EXPECT_EQ(summary["failed"], 1);
    EXPECT_EQ(summary["deadLettered"], 1);
    EXPECT_EQ(summary["latest"]["id"], std::to_string(newest));
    EXPECT_EQ(summary["latest"]["messageType"], "ADT^A01");
    EXPECT_EQ(summary["latest"]["triggerEvent"], "A01");
    EXPECT_EQ(summary["latest"]["messageControlId"], "C9");
    // The latest message is still reported as failed although its second run processed it.
    EXPECT_EQ(summary["latest"]["status"], "failed");
    EXPECT_EQ(detail["profiles"]["resultProfiles"], OrderedJson::array());
  }

  const OrderedJson quiet = get("/integrations/channel-" + w);
  // A channel with no messages is "offline". Its missing time is null, its missing error an empty
  // text, and its summary has no latest message.
  EXPECT_EQ(quiet["health"][0]["status"], "offline");
  EXPECT_TRUE(quiet["health"][0]["lastMessageAt"].is_null());
  EXPECT_EQ(quiet["health"][0]["lastError"], "");
  EXPECT_TRUE(quiet["messageSummary"]["latest"].is_null());
  EXPECT_EQ(quiet["messageSummary"]["total"], 0);

  // Covers a wrong prefix, a prefix without a number, an unknown number, trailing letters and an
  // extra segment. The last still reaches this route, because the id may contain a slash.
  for (const std::string& id : std::vector<std::string>{"x-" + l, "local-channel-", "999", l + "a",
                                                        "local-channel-" + l + "/x"}) {
    const OrderedJson missing = get("/integrations/" + id, 404);
    // The exact comparison shows that the 404 carries the error alone, without mode or fallback
    // keys.
    EXPECT_EQ(missing, (OrderedJson{{"error", "Integration not found."}})) << id;
  }
}

// Builds the report through the route from stored records: eight plain messages, one with "AE" and
// one with "DEAD" make ten, of which two count as failed, so the rate is 20.0.
TEST_F(LocalInsights, InsightsFromTheLocalStores) {
  const int64_t lab = channels().create({{"name", "Lab"}});
  channels().create({{"name", "Stopped"}});
  channels().set_deployed(lab, true);
  int64_t last = 0;
  for (int i = 0; i < 8; ++i) last = store("ADT^A01");
  store("ADT^A01", {{"ack_code", "AE"}});
  store("ADT^A01", {{"ack_code", "DEAD"}});
  run(lab, last, "processed");

  OrderedJson report = get("/insights");
  // Unlike the other local answers, the report does not say that it is local.
  EXPECT_FALSE(report.contains("mode"));
  const OrderedJson& summary = report["summary"];
  EXPECT_EQ(summary["messages"], 10);
  EXPECT_EQ(summary["failedMessages"], 2);
  EXPECT_EQ(summary["failedRate"], 20.0);
  EXPECT_EQ(summary["channels"], 2);
  EXPECT_EQ(summary["runningChannels"], 1);
  EXPECT_EQ(summary["events"], 11);  // ten acceptances and one run
  // This key comes from the local metrics, which are merged into the summary beside the report's
  // own "messages" count.
  EXPECT_EQ(summary["messagesTotal"], 10);
  // No route was created, so the third action joins the two for failed traffic and the undeployed
  // channel.
  EXPECT_EQ(titles(report), OrderedJson::array({"Resolve failed traffic", "Stopped connections",
                                                "No routing rules"}));
  EXPECT_EQ(report["actions"][0]["detail"], "2 message(s) need replay or dead-letter review.");
  EXPECT_EQ(report["lanes"][0]["count"], 8);
  // "AE" and "DEAD" both need attention; "DEAD" is also counted once more in the dead-letter lane.
  EXPECT_EQ(report["lanes"][1]["count"], 2);
  EXPECT_EQ(report["lanes"][2]["count"], 1);
  // The limit cuts the eleven events to three, so the event count follows the request and not the
  // store.
  EXPECT_EQ(get("/insights?limit=3")["summary"]["events"], 3);
}

// The status is made of two engine reads, health and metrics, and both must succeed for the
// engine's answer to be used.
TEST(InsightsEngine, StatusFromTheEngineOrLocally) {
  FakeEngine engine;
  GatewayApp app(engine.url(), {{"INTERFACE_ENGINE_REQUIRED", true}});
  engine.on("GET", "/health", {200, R"({"status": "ok"})"});
  engine.on("GET", "/api/v1/metrics", {200, R"({"channels": 4})"});
  OrderedJson status = app.call("GET", "/status").json();
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["baseUrl"], engine.url());
  EXPECT_EQ(status["mode"], "external");
  EXPECT_EQ(status["runtimeMode"]["id"], "live-engine");
  EXPECT_EQ(status["health"], (OrderedJson{{"status", "ok"}}));
  EXPECT_EQ(status["metrics"], (OrderedJson{{"channels", 4}}));
  // An answer from the engine carries no fallback label.
  EXPECT_FALSE(status.contains("engineFallback"));

  // A failing second call gives the local answer, even while the engine is required.
  engine.on("GET", "/api/v1/metrics", {500, R"({"error": "metrics down"})"});
  const auto answer = app.call("GET", "/status");
  EXPECT_EQ(answer.status, 200);
  status = answer.json();
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["runtimeMode"]["id"], "unavailable");
  EXPECT_EQ(status["runtimeMode"]["externalError"], "metrics down");
  // The local metrics have their own key names. Zero channels here, and not the engine's 4, shows
  // that nothing from the earlier answer was kept.
  EXPECT_EQ(status["metrics"]["channelsTotal"], 0);
  std::vector<std::string> uris;
  for (const auto& request : engine.requests()) uris.push_back(request.uri);
  // Health is read again on the second request, so its first result was not reused.
  EXPECT_EQ(uris,
            (std::vector<std::string>{"/health", "/api/v1/metrics", "/health", "/api/v1/metrics"}));
}

// The engine has answers for the first three reads, then lacks an integration, then fails
// outright; the local store holds one channel to answer with.
TEST(InsightsEngine, ProfileAndIntegrationsPassThroughOrFallBack) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  const int64_t channel = platform::ChannelRepository(app.config()).create({{"name", "Lab"}});
  engine.on("GET", "/api/v1/runtime/profile", {200, R"({"state": "starting"})"});
  engine.on("GET", "/api/v1/integrations", {200, R"({"integrations": ["e"]})"});
  // The slash in the id must reach the engine as "%2F", so that "a/b" stays one segment.
  engine.on("GET", "/api/v1/integrations/a%2Fb", {200, R"({"integration": "slash"})"});
  EXPECT_EQ(app.call("GET", "/runtime/profile").json(), (OrderedJson{{"state", "starting"}}));
  EXPECT_EQ(app.call("GET", "/integrations").json(), (OrderedJson{{"integrations", {"e"}}}));
  EXPECT_EQ(app.call("GET", "/integrations/a/b").json(), (OrderedJson{{"integration", "slash"}}));

  // The engine knows no such integration: the local store answers.
  const auto local = app.call("GET", "/integrations/channel-" + std::to_string(channel));
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.json()["integration"]["name"], "Lab");
  // The engine's 404 text is kept as the reason for the local answer.
  EXPECT_EQ(local.json()["externalError"], "Not found");
  // Neither the engine nor the local store knows this id, so the 404 stands.
  EXPECT_EQ(app.call("GET", "/integrations/a%2Fc").status, 404);

  // New answers replace the earlier ones for the same paths, turning the engine from live to
  // failing.
  engine.on("GET", "/api/v1/runtime/profile", {503, ""});
  engine.on("GET", "/api/v1/integrations", {500, "boom"});
  // One channel and no recorded failure make the local state "healthy", as against the engine's
  // earlier "starting".
  EXPECT_EQ(app.call("GET", "/runtime/profile").json()["state"], "healthy");
  const OrderedJson list = app.call("GET", "/integrations").json();
  EXPECT_EQ(list["integrations"][0]["name"], "Lab");
  // The plain text body of the engine's error becomes the reason given.
  EXPECT_EQ(list["externalError"], "boom");
}

// Takes health, metrics and four lists from the engine and builds one report from them; a failure
// in any of the reads checked here replaces the whole report.
TEST(InsightsEngine, InsightsFromSixEngineReads) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  engine.on("GET", "/health", {200, R"({"status": "ok"})"});
  engine.on("GET", "/api/v1/metrics", {200, R"({"routes": 42})"});
  engine.on("GET", "/api/v1/channels",
            {200, R"({"channels": [{"status": "running"}, {"status": "stopped"}]})"});
  // The routes come as a bare array and the other lists under a key; the report accepts both
  // forms.
  engine.on("GET", "/api/v1/routes", {200, R"([{"autoDeliver": true}])"});
  engine.on("GET", "/api/v1/messages",
            {200, R"({"messages": [{"status": "failed"}, {"status": "processed"}]})"});
  engine.on("GET", "/api/v1/events", {200, R"({"events": [1, 2, 3]})"});
  OrderedJson report = app.call("GET", "/insights?limit=5").json();
  // The metrics value 42 replaces the count of one route, while one failed message of two gives
  // 50.0.
  EXPECT_EQ(report["summary"].dump(),
            R"({"channels":2,"runningChannels":1,"routes":42,"autoRoutes":1,)"
            R"("messages":2,"failedMessages":1,"failedRate":50.0,"events":3})");
  // "No routing rules" is absent because the list holds a route.
  EXPECT_EQ(titles(report), OrderedJson::array({"Resolve failed traffic", "Stopped connections"}));
  // The caller's limit of 5 is not passed on: the engine is asked for 200 events. Being the last
  // request, it also shows that events are read at the end.
  EXPECT_EQ(engine.requests().back().uri, "/api/v1/events?limit=200");

  // The third read fails: no further engine call, and the report is the local one.
  engine.on("GET", "/api/v1/channels", {500, "down"});
  const size_t before = engine.request_count();
  report = app.call("GET", "/insights").json();
  // Health, metrics and channels are the three calls made; stopping there avoids waiting on an
  // engine that has just failed.
  EXPECT_EQ(engine.request_count(), before + 3);
  // The local store is empty, so zeros show that the successful health and metrics reads were not
  // mixed into the local report.
  EXPECT_EQ(report["summary"]["channels"], 0);
  EXPECT_EQ(report["summary"]["messagesTotal"], 0);
  EXPECT_EQ(titles(report), OrderedJson::array({"No routing rules"}));
}

}  // namespace
}  // namespace tavrin::gateway
