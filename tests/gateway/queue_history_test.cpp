// Queue history: the local list over a store with known contents (filters, the port filter,
// sorting, paging) and the local detail, and the engine path with its metadata and fallbacks.
#include <gtest/gtest.h>

#include "gateway/fake_engine.h"
#include "gateway/gateway_fixture.h"
#include "gateway/queue_history/queue_history.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/message_repository.h"

namespace tavrin::gateway {
namespace {

using testing::FakeAnswer;
using testing::FakeEngine;
using testing::GatewayApp;

// Sends real requests to the /queue/history routes of an in-process gateway and checks the JSON
// that comes back. The fixture's app has an empty engine URL, so its answers come from the local
// store: store() and the channel repository write rows through the app's own config, list() reads
// them back over HTTP, and ids() reduces a page to its message ids in order. Rows have to be
// written before the request that should find them. The last test builds its own app against a
// fake engine and checks what is passed through, what metadata is added and when the local answer
// takes over.
class QueueHistory : public ::testing::Test {
 protected:
  GatewayApp app{""};
  platform::ChannelRepository channels() { return platform::ChannelRepository(app.config()); }

  // Puts the type both in the raw MSH segment and in the message_type column so the two agree.
  // Keys in extra replace those of the base record, and the returned row id is what the pages show
  // as messageId.
  int64_t store(const std::string& type, OrderedJson extra = OrderedJson::object()) {
    OrderedJson record = {{"message_raw", "MSH|^~\\&|A|B|C|D|20240101||" + type + "|X|P|2.5"},
                          {"direction", "IN"},
                          {"message_type", type}};
    record.update(extra);
    return platform::MessageRepository(app.config()).create(record);
  }
  // Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function;
  // after a wrong status the caller still gets the body.
  OrderedJson list(const std::string& query = "") {
    const auto answer = app.call("GET", "/queue/history" + query);
    EXPECT_EQ(answer.status, 200) << query;
    return answer.json();
  }
  // Keeps the order of the page, so one comparison of the result checks both which rows matched
  // and how they were sorted.
  std::vector<std::string> ids(const OrderedJson& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["messageId"]);
    return out;
  }
};

TEST_F(QueueHistory, EmptyStoreAndPaging) {
  OrderedJson page = list();
  EXPECT_EQ(page["items"], OrderedJson::array());
  EXPECT_EQ(page["total"], 0);
  // An empty store has zero pages, not one empty page.
  EXPECT_EQ(page["totalPages"], 0);
  EXPECT_EQ(page["sort"], "receivedAt:desc");
  EXPECT_EQ(page["mode"], "local");
  EXPECT_EQ(page["runtimeMode"]["id"], "bundled-local-fallback");
  EXPECT_EQ(page["queueCapabilities"]["listHistory"], true);
  EXPECT_EQ(page["engineFallback"]["externalError"], "Interface engine URL is not configured.");

  // One row more than the default page size of 25, so the default query needs a second page that
  // holds a single item.
  for (int i = 0; i < 26; ++i) store("ADT^A01");
  struct Case {
    std::string query;
    int64_t page, page_size, items, total_pages;
  };
  // Page sizes are pulled into range, 500 to 100 and 0 to 1, and page 0 becomes 1. Total pages
  // round up: 26 rows at 10 a page give 3. The largest int64 page must be echoed with no items,
  // although a plain (page - 1) * 25 would overflow. Text and fractions fall back to page 1 and
  // size 25.
  const std::vector<Case> cases = {
      {"", 1, 25, 25, 2},
      {"?page=2", 2, 25, 1, 2},
      {"?pageSize=500", 1, 100, 26, 1},
      {"?pageSize=0", 1, 1, 1, 26},
      {"?page=0&pageSize=10", 1, 10, 10, 3},
      {"?page=9223372036854775807", 9223372036854775807, 25, 0, 2},
      {"?page=x&pageSize=1.5", 1, 25, 25, 2},
  };
  for (const auto& c : cases) {
    page = list(c.query);
    EXPECT_EQ(page["page"], c.page) << c.query;
    EXPECT_EQ(page["pageSize"], c.page_size) << c.query;
    EXPECT_EQ(page["items"].size(), static_cast<size_t>(c.items)) << c.query;
    EXPECT_EQ(page["total"], 26) << c.query;
    EXPECT_EQ(page["totalPages"], c.total_pages) << c.query;
  }
}

TEST_F(QueueHistory, FiltersSortAndItems) {
  const int64_t channel = channels().create({{"name", "Lab"}, {"source_type", "manual"}});
  // The code is stored in lower case and expected back as CE, by the filter as well as in the
  // item.
  const int64_t oru = store(
      "ORU^R01",
      {{"ack_code", "ce"}, {"trigger_event", "R01"}, {"connection_id", std::to_string(channel)}});
  // An ack code of DEAD is reported as AR, and it is what makes the message count as
  // dead_lettered.
  const int64_t adt = store("ADT^A01", {{"ack_code", "DEAD"}, {"control_id", "Needle-7"}});
  // Accepted with AA, yet listed as failed further down because of the runs recorded against it
  // below.
  const int64_t bar = store("BAR^P01", {{"ack_code", "AA"}});
  // Two runs: the later run's first attempt is the latest delivery.
  const int64_t first =
      channels().create_run({{"channel_id", channel}, {"message_id", bar}, {"status", "error"}});
  channels().create_destination_run({{"channel_run_id", first}, {"status", "error"}});
  const int64_t second = channels().create_run(
      {{"channel_id", channel}, {"message_id", bar}, {"status", "processed"}});
  channels().create_destination_run({{"channel_run_id", second}, {"status", "sent"}});
  channels().create_destination_run({{"channel_run_id", second}, {"status", "error"}});

  const std::string o = std::to_string(oru), a = std::to_string(adt), b = std::to_string(bar);
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // Newest first is the default and also the answer to an unknown sort key. The type filter wants
  // the whole type, so ORU alone finds nothing, while q matches part of a value in any case. The
  // channel filter goes by the message's connection_id: the BAR message ran on the channel but is
  // not found by it. An empty ackStatus is no filter.
  const std::vector<Case> cases = {
      {"", {b, a, o}},
      {"?sort=messageType:asc", {a, b, o}},
      {"?sort=-messageType", {o, b, a}},
      {"?sort=messageType:desc", {o, b, a}},
      {"?sort=eventCount:asc", {a, o, b}},
      {"?sort=nothing:asc", {b, a, o}},
      {"?ackStatus=CE", {o}},
      {"?ackStatus=AR", {a}},
      {"?status=dead_lettered", {a}},
      {"?status=failed", {b}},
      {"?q=needle", {a}},
      {"?q=r01", {o}},
      {"?messageType=ORU", {}},
      {"?messageType=ORU%5ER01&triggerEvent=R01", {o}},
      {"?channelId=" + std::to_string(channel), {o}},
      {"?messageControlId=Needle-7&ackStatus=", {a}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(list(c.query)), c.ids) << c.query;

  const OrderedJson items = list()["items"];
  EXPECT_EQ(items[0]["latestDeliveryStatus"], "sent");
  // One attempt in the first run and two in the second; the count spans all runs of the message,
  // while the latest status comes from one attempt.
  EXPECT_EQ(items[0]["deliveryAttemptCount"], 3);
  EXPECT_EQ(items[0]["eventCount"], 3);
  EXPECT_EQ(items[0]["status"], "failed");
  EXPECT_EQ(items[1]["ackStatus"], "AR");
  EXPECT_EQ(items[2]["ackStatus"], "CE");
  EXPECT_EQ(items[2]["id"], "message:" + o);
  EXPECT_EQ(items[2]["channelName"], "Lab");
  // A message without attempts has an empty status here, whereas a missing listener port is null.
  EXPECT_EQ(items[2]["latestDeliveryStatus"], "");
  EXPECT_EQ(items[1]["listenerPort"], nullptr);
}

// The port is compared as a number: a filter for 257 never finds the listener on 2575.
TEST_F(QueueHistory, PortFilterMatchesThePortAsANumber) {
  // The port is taken as JSON so that one channel can store it as a number and the other as text;
  // the filter has to handle both.
  const auto listener = [this](const std::string& name, OrderedJson port) {
    return channels().create(
        {{"name", name}, {"source_type", "listener"}, {"source_config", {{"port", port}}}});
  };
  const int64_t short_port = listener("Short", 257);
  const int64_t long_port = listener("Long", "2575");
  const int64_t on_short = store("ADT^A01", {{"connection_id", std::to_string(short_port)}});
  const int64_t on_long = store("ADT^A01", {{"connection_id", std::to_string(long_port)}});
  // This connection id contains 257 but names no stored channel, so the port filter must not pick
  // the message up.
  store("ADT^A01", {{"connection_id", "listener-257"}});

  EXPECT_EQ(ids(list("?listenerPort=257")), std::vector<std::string>{std::to_string(on_short)});
  EXPECT_EQ(ids(list("?listenerPort=2575")), std::vector<std::string>{std::to_string(on_long)});
  EXPECT_EQ(ids(list("?listenerPort=%20257%20")),
            std::vector<std::string>{std::to_string(on_short)});
  // 25 is a prefix of both ports and matches neither. A filter that is no number finds nothing,
  // instead of being ignored and returning every row.
  EXPECT_EQ(ids(list("?listenerPort=25")), std::vector<std::string>{});
  EXPECT_EQ(ids(list("?listenerPort=port")), std::vector<std::string>{});
  EXPECT_EQ(list("?listenerPort=257")["items"][0]["listenerStatus"]["status"], "stopped");
}

TEST_F(QueueHistory, Detail) {
  const int64_t channel = channels().create({{"name", "Lab"}, {"source_type", "manual"}});
  const int64_t bare = store("ADT^A01");
  const int64_t run_message = store("ORU^R01");
  // The processing entry inside the channel map of maps_json is what the detail later shows as
  // transform.processing.
  const int64_t run =
      channels().create_run({{"channel_id", channel},
                             {"message_id", run_message},
                             {"status", "processed"},
                             {"transformed_message", "MSH|changed"},
                             {"maps_json", {{"channel", {{"processing", {{"mode", "rules"}}}}}}}});
  channels().create_destination_run(
      {{"channel_run_id", run}, {"status", "error"}, {"error", "refused"}});

  const auto by_item = app.call("GET", "/queue/history/message:" + std::to_string(bare));
  ASSERT_EQ(by_item.status, 200);
  const OrderedJson detail = by_item.json();
  // The id works with or without the message: prefix, and both forms must give the same document.
  EXPECT_EQ(app.call("GET", "/queue/history/" + std::to_string(bare)).json(), detail);
  EXPECT_EQ(
      detail["transform"],
      OrderedJson({{"available", false}, {"detail", "local fallback has no transform trace"}}));
  ASSERT_EQ(detail["trace"].size(), 1u);
  EXPECT_EQ(detail["trace"][0]["label"], "message_accepted");
  EXPECT_EQ(detail["trace"][0]["status"], "recorded");
  EXPECT_EQ(detail["validation"],
            OrderedJson({{"status", "passed"}, {"errors", OrderedJson::array()}}));
  EXPECT_EQ(detail["item"]["id"], "message:" + std::to_string(bare));
  EXPECT_EQ(detail["mode"], "local");
  EXPECT_EQ(detail["queueCapabilities"]["replay"], false);

  const OrderedJson with_run =
      app.call("GET", "/queue/history/message:" + std::to_string(run_message)).json();
  EXPECT_EQ(with_run["transform"]["available"], true);
  EXPECT_EQ(with_run["transform"]["after"], "MSH|changed");
  EXPECT_EQ(with_run["transform"]["runId"], std::to_string(run));
  EXPECT_EQ(with_run["transform"]["processing"], OrderedJson({{"mode", "rules"}}));
  // One run with one attempt brings the trace from one entry to three. The attempt comes last and
  // carries its own error text as detail.
  ASSERT_EQ(with_run["trace"].size(), 3u);
  EXPECT_EQ(with_run["trace"][2]["label"], "delivery_attempt");
  EXPECT_EQ(with_run["trace"][2]["status"], "error");
  EXPECT_EQ(with_run["trace"][2]["detail"], "refused");

  // An id that is not stored, one that is no number and one with the prefix doubled all get the
  // same 404.
  for (const auto& unknown : {"message:999", "nope", "message:message:1"}) {
    const auto missing = app.call("GET", std::string("/queue/history/") + unknown);
    EXPECT_EQ(missing.status, 404) << unknown;
    EXPECT_EQ(missing.json(), OrderedJson({{"error", "Queue history item not found."}})) << unknown;
  }
}

TEST(QueueHistoryEngine, EngineAnswerWithMetadataElseLocal) {
  FakeEngine engine;
  GatewayApp app(engine.url(), {{"INTERFACE_ENGINE_REQUIRED", true}});
  engine.on("GET", "/api/v1/queue/history", {200, R"({"items": ["e"], "mode": "engine"})"});
  // The colon and the slash are percent-encoded, so the whole item id stays one path segment at
  // the engine. The unusual 203 shows that the engine's status is passed on.
  engine.on("GET", "/api/v1/queue/history/message%3A1%2Fx", {203, ""});
  const auto listed = app.call("GET", "/queue/history?status=failed&q=");
  EXPECT_EQ(listed.status, 200);
  OrderedJson body = listed.json();
  EXPECT_EQ(body["items"], OrderedJson::array({"e"}));
  // The engine's own mode is kept; the empty item answer below has none and gets "external".
  EXPECT_EQ(body["mode"], "engine");
  EXPECT_EQ(body["runtimeMode"]["id"], "live-engine");
  EXPECT_EQ(body["queueCapabilities"]["deadLetter"], true);
  EXPECT_FALSE(body.contains("engineFallback"));
  const auto item = app.call("GET", "/queue/history/message:1/x");
  EXPECT_EQ(item.status, 203);
  EXPECT_EQ(item.json()["mode"], "external");

  // A failing or stalled engine gives the local answer, reads being served while required.
  engine.on("GET", "/api/v1/queue/history", {500, "broken"});
  body = app.call("GET", "/queue/history").json();
  EXPECT_EQ(body["total"], 0);
  // The body of the engine's error becomes externalError, and the capabilities report listHistory
  // as false even though a local list is served.
  EXPECT_EQ(body["externalError"], "broken");
  EXPECT_EQ(body["runtimeMode"]["id"], "unavailable");
  EXPECT_EQ(body["queueCapabilities"]["listHistory"], false);
  engine.on("GET", "/api/v1/queue/history/message%3A1%2Fx", {200, "", "", true});
  // The local store has no such item, so the 404 shows that the lookup moved on from the engine.
  EXPECT_EQ(app.call("GET", "/queue/history/message:1/x").status, 404);

  std::vector<std::string> uris;
  for (const auto& request : engine.requests()) uris.push_back(request.uri);
  // The blank q was dropped before the query was forwarded.
  EXPECT_EQ(uris[0], "/api/v1/queue/history?status=failed");
  EXPECT_EQ(uris[1], "/api/v1/queue/history/message%3A1%2Fx");
}

}  // namespace
}  // namespace tavrin::gateway
