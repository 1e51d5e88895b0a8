#include "engine/queueing/queue_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "../mllp/peers.h"
#include "platform/repositories/base.h"
#include "queue_fixture.h"

namespace tavrin::engine::testing {
namespace {

using std::chrono::system_clock;

class QueueWorker : public QueueFixture {};

TEST_F(QueueWorker, ADueItemIsDeliveredCompletedAuditedAndAnnounced) {
  const OrderedJson saved_destination = {{"id", 999},
                                         {"name", "Peer"},
                                         {"destination_type", "mllp_sender"},
                                         {"destination_config", {{"host", "h"}, {"port", 1}}}};
  const int64_t id = enqueue({{"context_json",
                               {{"destination", saved_destination},
                                {"channel", {{"id", channel_id_}, {"name", "Lab"}}}}}});
  std::vector<OrderedJson> seen;
  manager_->set_delivery(
      [&](const OrderedJson& channel, const OrderedJson& destination, const OrderedJson& queued) {
        seen = {channel, destination, queued};
        return sent();
      });
  const auto results = manager_->process_due_items();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(results[0].status, "sent");
  EXPECT_EQ(item(id)["status"], "completed");
  EXPECT_TRUE(item(id)["processing_owner"].is_null());
  // The stored channel is read; the destination, whose row carries no id here, comes from the
  // copy saved with the item.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["name"], "Lab");
  EXPECT_EQ(seen[1], saved_destination);
  EXPECT_EQ(seen[2]["status"], "processing");
  EXPECT_EQ(seen[2]["processing_owner"], "pid-test");
  const auto completed = audits("QUEUE_ITEM_COMPLETED");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["details"], "Queue item " + std::to_string(id) + " sent successfully");
  EXPECT_EQ(completed[0]["actor"], "system");
  const auto changed = events("queue_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["counts"]["completed"], 1);
  EXPECT_EQ(changed[0]["counts"]["ready_total"], 0);
  // Nothing due: nothing processed, nothing announced.
  EXPECT_TRUE(manager_->process_due_items().empty());
  EXPECT_TRUE(events("queue_changed").empty());
}

TEST_F(QueueWorker, FixedBackOffRetriesTwiceThenMakesADeadLetterWithACriticalAlert) {
  const int64_t id = enqueue();
  int deliveries = 0;
  manager_->set_delivery([&](const OrderedJson&, const OrderedJson&, const OrderedJson&) {
    ++deliveries;
    if (deliveries == 2) throw std::runtime_error("Connection refused");
    return refused("Rejected by remote");
  });

  const auto before = system_clock::now();
  const auto first = manager_->process_item(id).value();
  const auto after = system_clock::now();
  EXPECT_FALSE(first.success);
  EXPECT_EQ(first.status, "retry");
  EXPECT_EQ(first.error, "Rejected by remote");
  EXPECT_EQ(first.next_retry_ms, 60000);
  OrderedJson row = item(id);
  EXPECT_EQ(row["status"], "retry");
  EXPECT_EQ(row["attempts"], 1);
  EXPECT_EQ(row["retry_interval_ms"], 60000);
  EXPECT_EQ(row["available_at"], first.available_at.value());
  const auto next = platform::parse_stored_time(row["available_at"].get<std::string>()).value();
  EXPECT_GE(next, std::chrono::floor<std::chrono::seconds>(before) + std::chrono::seconds(60));
  EXPECT_LE(next, after + std::chrono::seconds(60));
  EXPECT_TRUE(manager_->process_due_items().empty());  // not due for a minute

  make_due(id);
  const auto second = manager_->process_item(id).value();
  EXPECT_EQ(second.error, "Connection refused");
  EXPECT_EQ(item(id)["attempts"], 2);
  EXPECT_EQ(item(id)["last_error"], "Connection refused");

  make_due(id);
  const auto third = manager_->process_item(id).value();
  EXPECT_EQ(third.status, "dead_letter");
  EXPECT_EQ(item(id)["status"], "dead_letter");
  EXPECT_EQ(item(id)["attempts"], 3);
  const auto dead = alerts("DEAD_LETTER");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["severity"], "critical");
  EXPECT_EQ(dead[0]["title"], "Destination moved to dead letter");
  EXPECT_EQ(dead[0]["message"], "Rejected by remote");
  EXPECT_EQ(dead[0]["channel_id"], channel_id_);
  EXPECT_EQ(dead[0]["destination_name"], "Peer");
  EXPECT_EQ(audits("QUEUE_ITEM_RETRIED").size(), 2u);
  ASSERT_EQ(audits("QUEUE_ITEM_DEAD_LETTER").size(), 1u);
  EXPECT_EQ(audits("QUEUE_ITEM_DEAD_LETTER")[0]["details"],
            "Queue item " + std::to_string(id) + " moved to dead letter: Rejected by remote");
  EXPECT_EQ(deliveries, 3);
}

TEST_F(QueueWorker, ExponentialBackOffGrowsFromThePreviousDelayUpToTheCeiling) {
  const int64_t id = enqueue({{"max_attempts", 5}, {"backoff_strategy", "Exponential"}});
  manager_->set_delivery(
      [](const OrderedJson&, const OrderedJson&, const OrderedJson&) { return refused("down"); });
  std::vector<int64_t> delays;
  for (int i = 0; i < 4; ++i) {
    make_due(id);
    const auto result = manager_->process_item(id).value();
    ASSERT_EQ(result.status, "retry");
    delays.push_back(result.next_retry_ms.value());
    EXPECT_EQ(item(id)["retry_interval_ms"], delays.back());
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{60000, 120000, 480000, 3600000}));
  make_due(id);
  EXPECT_EQ(manager_->process_item(id)->status, "dead_letter");
  EXPECT_EQ(item(id)["attempts"], 5);
}

TEST_F(QueueWorker, RetryDelaysFollowEachStrategyAndJitterStaysInItsSpread) {
  auto series = [&](OrderedJson item, int steps) {
    std::vector<int64_t> out;
    for (int n = 1; n <= steps; ++n) {
      const int64_t delay = retry_delay_ms(item, n, *config_);
      out.push_back(delay);
      item["retry_interval_ms"] = delay;
    }
    return out;
  };
  EXPECT_EQ(series({{"backoff_strategy", "linear"}}, 5),
            (std::vector<int64_t>{60000, 120000, 360000, 1440000, 3600000}));
  EXPECT_EQ(series({{"backoff_strategy", "fixed"}}, 3),
            (std::vector<int64_t>{60000, 60000, 60000}));
  EXPECT_EQ(series({{"backoff_strategy", "bogus"}, {"retry_interval_ms", 5000}}, 2),
            (std::vector<int64_t>{5000, 5000}));
  // The ceiling is never below the base; the defaults fill what the item lacks.
  EXPECT_EQ(
      retry_delay_ms({{"retry_interval_ms", 90000}, {"max_retry_interval_ms", 1000}}, 1, *config_),
      90000);
  configure({{"QUEUE_DEFAULT_BACKOFF_STRATEGY", "exponential"},
             {"QUEUE_DEFAULT_BACKOFF_MULTIPLIER", 3.0}});
  EXPECT_EQ(retry_delay_ms({{"retry_interval_ms", 1000}}, 3, *config_), 9000);

  const OrderedJson jittered = {{"jitter_ratio", 0.5}};
  EXPECT_EQ(retry_delay_ms(jittered, 1, *config_, [](int64_t low, int64_t) { return low; }), 30000);
  EXPECT_EQ(retry_delay_ms(jittered, 1, *config_, [](int64_t, int64_t high) { return high; }),
            90000);
  for (int i = 0; i < 200; ++i) {
    const int64_t delay = retry_delay_ms(jittered, 1, *config_);
    EXPECT_GE(delay, 30000);
    EXPECT_LE(delay, 90000);
  }
  EXPECT_EQ(retry_delay_ms({{"retry_interval_ms", 1200}, {"jitter_ratio", 5}}, 1, *config_,
                           [](int64_t low, int64_t) { return low; }),
            1000);
}

TEST_F(QueueWorker, AnExpiredItemIsDiscardedWithoutADelivery) {
  const int64_t expired = enqueue({{"expires_at", "2020-01-01T00:00:00Z"}});
  const int64_t lasting = enqueue({{"expires_at", "2999-01-01T00:00:00"}});
  const int64_t unreadable = enqueue({{"expires_at", "soon"}});
  std::vector<int64_t> delivered;
  manager_->set_delivery([&](const OrderedJson&, const OrderedJson&, const OrderedJson& queued) {
    delivered.push_back(queued["id"].get<int64_t>());
    return sent();
  });
  const auto results = manager_->process_due_items();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(delivered, (std::vector<int64_t>{lasting, unreadable}));
  const OrderedJson row = item(expired);
  EXPECT_EQ(row["status"], "discarded");
  EXPECT_EQ(row["last_error"], "Queue item expired before processing");
  EXPECT_EQ(results[0].status, "discarded");
  EXPECT_EQ(results[0].error, "Queue item expired");
  EXPECT_EQ(audits("QUEUE_ITEM_DISCARDED")[0]["details"],
            "Queue item " + std::to_string(expired) + " expired before processing");
  EXPECT_EQ(manager_->process_item(expired + 100)->error, "Queue item not found");
}

TEST_F(QueueWorker, TwoProcessorsOfOneItemMakeOneDeliveryAndOneResult) {
  const int64_t id = enqueue();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> deliveries{0};
  manager_->set_delivery([&](const OrderedJson&, const OrderedJson&, const OrderedJson&) {
    if (deliveries++ == 0) {
      entered.set_value();
      released.wait();
    }
    return sent();
  });
  auto first = std::async(std::launch::async, [&] { return manager_->process_due_items(); });
  entered.get_future().wait();
  // The first processor holds the claim: the second finds nothing to do for the item.
  EXPECT_FALSE(manager_->process_item(id));
  EXPECT_TRUE(manager_->process_due_items().empty());
  release.set_value();
  EXPECT_EQ(first.get().size(), 1u);
  EXPECT_EQ(deliveries.load(), 1);
  EXPECT_EQ(item(id)["status"], "completed");
}

TEST_F(QueueWorker, ACancelDuringDeliveryIsNeverOverwrittenByTheLateOutcome) {
  for (const bool succeeds : {true, false}) {
    const int64_t id = enqueue({{"attempts", 2}});
    manager_->set_delivery([&](const OrderedJson&, const OrderedJson&, const OrderedJson&) {
      manager_->repository().cancel(id);  // the operator, while the peer is slow
      return succeeds ? sent() : refused("late failure");
    });
    const auto result = manager_->process_item(id).value();
    EXPECT_EQ(item(id)["status"], "cancelled") << succeeds;
    EXPECT_EQ(item(id)["attempts"], 2) << succeeds;
    if (!succeeds) {
      EXPECT_EQ(result.status, "cancelled");
      EXPECT_TRUE(item(id)["last_error"].is_null());
    }
  }
  EXPECT_TRUE(alerts("DEAD_LETTER").empty());
  EXPECT_TRUE(audits("QUEUE_ITEM_DEAD_LETTER").empty());
}

TEST_F(QueueWorker, TheWorkerRecoversAClaimLeftByAKilledWorkerAndDeliversIt) {
  configure({{"QUEUE_POLL_INTERVAL_SECONDS", 0.05}, {"QUEUE_LOCK_TIMEOUT_SECONDS", 300}});
  const int64_t abandoned = enqueue();
  ASSERT_TRUE(manager_->repository().lock(abandoned, "pid-gone"));
  set_column(abandoned, "locked_at",
             platform::utc_iso(system_clock::now() - std::chrono::minutes(10)));
  const int64_t recent = enqueue();
  ASSERT_TRUE(manager_->repository().lock(recent, "pid-busy"));
  std::atomic<int> deliveries{0};
  manager_->set_delivery([&](const OrderedJson&, const OrderedJson&, const OrderedJson&) {
    ++deliveries;
    return sent();
  });

  manager_->start();
  manager_->start();  // once only
  EXPECT_TRUE(manager_->running());
  EXPECT_TRUE(test::eventually([&] { return item(abandoned)["status"] == "completed"; },
                               std::chrono::minutes(2)));
  manager_->stop();
  EXPECT_FALSE(manager_->running());
  EXPECT_EQ(deliveries.load(), 1);
  EXPECT_EQ(item(recent)["status"], "processing");  // a live claim is left alone
  EXPECT_EQ(audits("QUEUE_WORKER_STARTED").size(), 1u);
  EXPECT_EQ(audits("QUEUE_WORKER_STOPPED").size(), 1u);
  EXPECT_EQ(audits("QUEUE_WORKER_STARTED")[0]["details"], "Queue worker started");
}

TEST_F(QueueWorker, AFailedPassIsAuditedAndTheWorkerGoesOn) {
  configure({{"QUEUE_POLL_INTERVAL_SECONDS", 0.05}});
  enqueue();
  manager_->start();  // no delivery function yet: every pass fails
  EXPECT_TRUE(test::eventually([&] { return audits("QUEUE_WORKER_ERROR").size() >= 2; },
                               std::chrono::minutes(2)));
  EXPECT_TRUE(manager_->running());
  manager_->stop();

  configure({{"QUEUE_WORKER_ENABLED", false}});
  manager_->start();
  EXPECT_FALSE(manager_->running());
}

}  // namespace
}  // namespace tavrin::engine::testing
