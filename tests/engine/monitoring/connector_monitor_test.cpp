#include "engine/monitoring/connector_monitor.h"

#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include "engine/pipeline/interface_engine.h"
#include "platform/repositories/channel_repository.h"
#include "support/ports.h"
#include "support/recorders.h"
#include "support/test_app.h"

namespace tavrin::engine::testing {
namespace {

using platform::Json;
using platform::OrderedJson;

constexpr const char* kAdt =
    "MSH|^~\\&|LAB|FAC|EHR|FAC|20260301100000||ADT^A01|MON1|P|2.5.1\rPID|1||42^^^MAIN^MR||DOÉ^JANE";

// The application as the factory builds it: every dispatch of a channel run is measured.
class ConnectorMonitoring : public ::testing::Test {
 protected:
  std::shared_ptr<InterfaceEngine> engine() {
    return app_.app().services().get<InterfaceEngine>("interface_engine");
  }
  std::shared_ptr<ConnectorMonitorService> monitor() {
    return app_.app().services().get<ConnectorMonitorService>("monitor_service");
  }
  tavrin::testing::TestApp app_;
};

TEST_F(ConnectorMonitoring, EveryDispatchOfARunIsOneMetricWithTheWindowStatistics) {
  const int port = tavrin::testing::refused_port();
  const platform::ChannelRepository channels(app_.config());
  const int64_t channel_id = channels.create(
      OrderedJson{{"name", "Lab"},
                  {"destinations",
                   {{{"name", "Archive"}, {"destination_type", "store_only"}},
                    {{"destination_type", "mllp_sender"},
                     {"continue_on_error", true},
                     {"destination_config", {{"host", "127.0.0.1"}, {"port", port}}}},
                    {{"name", "Later"},
                     {"destination_type", "tcp_sender"},
                     {"destination_config",
                      {{"host", "127.0.0.1"}, {"port", port}, {"queue_enabled", true}}}}}}});
  const auto subscriber = app_.app()
                              .services()
                              .get<platform::EventBroadcaster>("event_broadcaster")
                              ->register_subscriber();

  ProcessOptions options;
  options.channel_id = channel_id;
  const auto result = engine()->process_message(app_.config(), kAdt, options);
  ASSERT_EQ(result.runs.size(), 1u);

  const auto metrics = monitor()->repository().recent(10, channel_id);
  ASSERT_EQ(metrics.size(), 3u);
  std::map<std::string, OrderedJson> by_name;
  for (const auto& metric : metrics)
    by_name[metric["destination_name"].get<std::string>()] = metric;
  EXPECT_EQ(by_name.at("Archive")["status"], "stored");
  EXPECT_EQ(by_name.at("Archive")["channel_name"], "Lab");
  // The message holds one character of two bytes.
  EXPECT_EQ(by_name.at("Archive")["bytes_sent"], std::string(kAdt).size());
  EXPECT_EQ(by_name.at("Destination 2")["status"], "error");
  EXPECT_EQ(by_name.at("Later")["status"], "queued");
  for (const auto& metric : metrics) {
    EXPECT_EQ(metric["attempts"], 1) << metric.dump();
    EXPECT_TRUE(metric["latency_ms"].is_number_integer()) << metric.dump();
  }
  EXPECT_EQ(tavrin::testing::take_events(*subscriber, "connector_metrics_changed").size(), 3u);

  const auto dashboard = app_.get("/api/monitoring/connectors?hours=1&recent_limit=2").json();
  EXPECT_EQ(dashboard["stats"]["total"], 3);
  EXPECT_EQ(dashboard["stats"]["success_count"], 1);
  EXPECT_EQ(dashboard["stats"]["error_count"], 1);
  EXPECT_EQ(dashboard["stats"]["by_destination"].size(), 3u);
  EXPECT_EQ(dashboard["recent"].size(), 2u);
  EXPECT_TRUE(dashboard["generated_at"].is_string());

  const auto events =
      app_.get("/api/monitoring/connector-events?channel_id=" + std::to_string(channel_id) +
               "&limit=x")
          .json();
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(
      app_.get("/api/monitoring/connector-events?channel_id=" + std::to_string(channel_id + 1))
          .json()
          .size(),
      0u);
}

TEST_F(ConnectorMonitoring, AWindowThatIsNoNumberIsRefused) {
  for (const char* query : {"hours=abc", "hours=1.5", "hours="}) {
    const auto answer = app_.get(std::string("/api/monitoring/connectors?") + query);
    EXPECT_EQ(answer.status, 400) << query;
    EXPECT_TRUE(answer.json().contains("error")) << query;
  }
  EXPECT_EQ(app_.get("/api/monitoring/connectors?hours=0&recent_limit=x").status, 200);
}

TEST_F(ConnectorMonitoring, CleanupKeepsTheRetentionDaysAndZeroMeansThirty) {
  const DispatchResult sent{"", "", "", std::nullopt, std::nullopt, std::nullopt};
  const OrderedJson nowhere = OrderedJson::object();
  const OrderedJson unnamed = {{"destination_type", "tcp_sender"}};
  const int64_t old = monitor()->record_destination_result(nowhere, unnamed, sent, "", "");
  const int64_t recent = monitor()->record_destination_result(nowhere, unnamed, sent, "", "");
  auto age = [&](int64_t id, int days) {
    platform::get_connection(app_.config().text("DATABASE_PATH"))
        .execute("UPDATE connector_metrics SET created_at = datetime('now', ?) WHERE id = ?",
                 "-" + std::to_string(days) + " days", id);
  };
  age(old, 31);
  age(recent, 29);
  const auto stored = monitor()->repository().recent(10);
  EXPECT_EQ(stored[0]["status"], "processed");
  EXPECT_EQ(stored[0]["attempts"], 1);
  // A destination without a name is known by its type.
  EXPECT_EQ(stored[0]["destination_name"], "tcp_sender");

  ConnectorMonitorService zero_days(std::make_shared<platform::Config>([&] {
                                      platform::Config copy = app_.config();
                                      copy.set("CONNECTOR_MONITOR_RETENTION_DAYS", 0);
                                      return copy;
                                    }()),
                                    nullptr);
  EXPECT_EQ(zero_days.cleanup(), 1);
  const auto left = monitor()->repository().recent(10);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], recent);
}

}  // namespace
}  // namespace tavrin::engine::testing
