#include "engine/queueing/queue_routes.h"

#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "platform/repositories/base.h"
#include "platform/service_registry.h"
#include "queue_fixture.h"
#include "support/route_call.h"

namespace tavrin::engine::testing {
namespace {

// The routes on an "/api" group of their own, answered in-process.
class QueueRoutes : public QueueFixture, public tavrin::testing::ApiRoutes {
 protected:
  void SetUp() override { mount(Json::object()); }

  void mount(const Json& overrides) {
    configure(overrides);
    manager_->set_delivery(
        [this](const OrderedJson&, const OrderedJson&, const OrderedJson&) { return outcome_; });
    services_ = platform::ServiceRegistry();
    services_.put("queue_manager", manager_);
    mount_api([this](http::RouteGroup& api) {
      add_queue_routes(api, web::WebContext{config_, &services_});
    });
  }
  int64_t claimed_long_ago() {
    const int64_t id = enqueue();
    EXPECT_TRUE(manager_->repository().lock(id, "pid-gone"));
    set_column(id, "locked_at", "2000-01-01T00:00:00+00:00");
    return id;
  }

  DispatchResult outcome_ = sent();
};

TEST_F(QueueRoutes, TheListFiltersAndPagesAndMasksSavedCredentials) {
  const OrderedJson destination = {
      {"name", "Mail"},
      {"destination_type", "smtp_sender"},
      {"destination_config", {{"host", "smtp.lab"}, {"password", "hunter2"}, {"to", "a@b"}}}};
  // Fixed available times, so the order does not hang on the second each item was made in.
  const int64_t first = enqueue(
      {{"context_json", {{"destination", destination}}}, {"available_at", "2020-01-01 00:00:05"}});
  enqueue({{"available_at", "2020-01-01 00:00:00"}});
  const int64_t cancelled = enqueue();
  manager_->repository().cancel(cancelled);

  const OrderedJson all = json(call("GET", "/api/queue"));
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["items"].size(), 3u);
  EXPECT_EQ(all.dump().find("hunter2"), std::string::npos);
  const OrderedJson page = json(call("GET", "/api/queue?status=queued&limit=1&offset=x"));
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["items"].size(), 1u);
  const OrderedJson queued = json(call("GET", "/api/queue?status=queued&limit=5&offset=1"));
  ASSERT_EQ(queued["items"].size(), 1u);
  EXPECT_EQ(queued["items"][0]["id"], first);
  EXPECT_EQ(queued["items"][0]["context_json"]["destination"]["destination_config"]["host"],
            "smtp.lab");
  EXPECT_NE(queued["items"][0]["context_json"]["destination"]["destination_config"]["password"],
            "hunter2");

  const OrderedJson stats = json(call("GET", "/api/queue/stats"));
  EXPECT_EQ(stats["queued"], 2);
  EXPECT_EQ(stats["cancelled"], 1);
  EXPECT_EQ(stats["ready_total"], 2);
  EXPECT_EQ(stats["lock_timeout_seconds"], 300);
  mount({{"QUEUE_LOCK_TIMEOUT_SECONDS", 0}});
  EXPECT_EQ(json(call("GET", "/api/queue/stats"))["lock_timeout_seconds"], 300);
}

TEST_F(QueueRoutes, ProcessRecoversStaleClaimsOnlyWhenAskedAndDeliversTheDueItems) {
  const int64_t stale = claimed_long_ago();
  const int64_t due = enqueue();
  const OrderedJson without = json(call("POST", "/api/queue/process?recover_stale=no"));
  EXPECT_EQ(without["success"], true);
  EXPECT_EQ(without["recovered"], OrderedJson::array());
  ASSERT_EQ(without["processed"].size(), 1u);
  EXPECT_EQ(without["processed"][0]["status"], "sent");
  EXPECT_EQ(item(due)["status"], "completed");
  EXPECT_EQ(item(stale)["status"], "processing");
  EXPECT_EQ(without["counts"]["completed"], 1);

  outcome_ = refused("still down");
  const OrderedJson with = json(call("POST", "/api/queue/process?recover_stale=YES&limit=x"));
  EXPECT_EQ(with["recovered"], OrderedJson::array({{{"id", stale}, {"status", "queued"}}}));
  ASSERT_EQ(with["processed"].size(), 1u);
  EXPECT_EQ(with["processed"][0]["status"], "retry");
  EXPECT_EQ(with["processed"][0]["next_retry_ms"], 60000);
  const auto processed = audits("QUEUE_PROCESSED");
  ASSERT_EQ(processed.size(), 2u);
  EXPECT_EQ(processed.back()["parsed"], (OrderedJson{{"count", 1}, {"recovered", 1}}));

  const int64_t again = claimed_long_ago();
  const OrderedJson recovered = json(call("POST", "/api/queue/recover-stale"));
  EXPECT_EQ(recovered["recovered"], OrderedJson::array({{{"id", again}, {"status", "queued"}}}));
  EXPECT_EQ(recovered["counts"]["queued"], 1);
  EXPECT_EQ(audits("QUEUE_STALE_RECOVERED")[0]["details"], "{\"count\": 1}");
}

TEST_F(QueueRoutes, RetryCancelAndPurgeChangeItemsAndRefuseWhatIsUnsafe) {
  const int64_t dead = enqueue();
  set_column(dead, "status", "dead_letter");
  EXPECT_EQ(call("POST", "/api/queue/" + std::to_string(dead) + "/retry").status, 200);
  EXPECT_EQ(item(dead)["status"], "queued");
  EXPECT_EQ(audits("QUEUE_ITEM_REQUEUED")[0]["details"],
            "{\"queue_id\": " + std::to_string(dead) + "}");
  // An item in delivery is not handed to a second processor.
  const int64_t busy = enqueue();
  ASSERT_TRUE(manager_->repository().lock(busy, "pid-test"));
  const auto conflict = call("POST", "/api/queue/" + std::to_string(busy) + "/retry");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(item(busy)["status"], "processing");
  EXPECT_EQ(audits("QUEUE_ITEM_REQUEUED").size(), 1u);
  // Cancel works from any status.
  EXPECT_EQ(json(call("POST", "/api/queue/" + std::to_string(busy) + "/cancel"))["success"], true);
  EXPECT_EQ(item(busy)["status"], "cancelled");
  EXPECT_EQ(call("POST", "/api/queue/abc/retry").status, 404);

  const int64_t done_old = enqueue();
  const int64_t done_new = enqueue();
  for (int64_t id : {done_old, done_new}) set_column(id, "status", "completed");
  set_column(done_old, "updated_at", "2000-01-01 00:00:00");
  const OrderedJson purged = json(call("POST", "/api/queue/purge", OrderedJson::object()));
  EXPECT_EQ(purged["deleted"], 1);
  EXPECT_FALSE(manager_->repository().get(done_old));
  EXPECT_TRUE(manager_->repository().get(done_new));
  EXPECT_EQ(audits("QUEUE_PURGED")[0]["details"], "{\"status\": \"completed\", \"deleted\": 1}");
  set_column(busy, "updated_at", "2000-01-01 00:00:00");
  EXPECT_EQ(json(call("POST", "/api/queue/purge",
                      {{"status", "cancelled"}, {"older_than_hours", "48"}}))["deleted"],
            1);
  EXPECT_EQ(call("POST", "/api/queue/purge", {{"older_than_hours", "a day"}}).status, 400);
}

TEST_F(QueueRoutes, RetryAndCancelOfAnItemThatDoesNotExistAnswer404AndAuditNothing) {
  const int64_t kept = enqueue();
  for (const char* action : {"retry", "cancel"}) {
    const auto response = call("POST", std::string("/api/queue/987654/") + action);
    EXPECT_EQ(response.status, 404) << action;
    EXPECT_EQ(json(response), (OrderedJson{{"error", "Queue item not found."}})) << action;
  }
  EXPECT_TRUE(audits("QUEUE_ITEM_REQUEUED").empty());
  EXPECT_TRUE(audits("QUEUE_ITEM_CANCELLED").empty());
  EXPECT_EQ(item(kept)["status"], "queued");
}

TEST_F(QueueRoutes, EveryRouteIsForOperators) {
  mount({{"AUTH_REQUIRED", true}});
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/queue"},
                                                        {"GET", "/api/queue/stats"},
                                                        {"POST", "/api/queue/process"},
                                                        {"POST", "/api/queue/recover-stale"},
                                                        {"POST", "/api/queue/1/retry"},
                                                        {"POST", "/api/queue/1/cancel"},
                                                        {"POST", "/api/queue/purge"}}) {
    EXPECT_EQ(call(method, path).status, 401) << method << " " << path;
  }
  EXPECT_TRUE(audits("QUEUE_PURGED").empty());
}

}  // namespace
}  // namespace tavrin::engine::testing
