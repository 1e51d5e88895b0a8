// A fresh database with one channel, the queue manager over it with an alert service and a
// broadcaster with one subscriber, and readers of what the manager leaves behind: items, audit
// rows, alerts and events.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/alerts/alert_service.h"
#include "engine/queueing/queue_manager.h"
#include "platform/database.h"
#include "platform/event_broadcaster.h"
#include "platform/repositories/alert_repositories.h"
#include "platform/repositories/audit_repository.h"
#include "platform/repositories/channel_repository.h"
#include "support/database_fixture.h"
#include "support/http_client.h"
#include "support/recorders.h"
#include "support/temp_dir.h"

namespace tavrin::engine::testing {

using platform::Json;
using platform::OrderedJson;

// SetUp gives each test a working manager with default settings. A test that needs others calls
// configure again, which replaces the alert service and the manager, while the broadcaster and its
// subscriber stay the same.
class QueueFixture : public tavrin::testing::DatabaseFixture {
 protected:
  void SetUp() override { configure(Json::object()); }

  void configure(const Json& overrides) {
    config_ = data_settings(overrides, {{"QUEUE_PROCESSING_OWNER", "pid-test"}});
    // The channel is created only when this call reports that it did the initialising, so a
    // repeated configure keeps channel_id_ and the items queued under it.
    if (initialise_once()) {
      channel_id_ = platform::ChannelRepository(*config_).create(
          OrderedJson{{"name", "Lab"},
                      {"destinations", {{{"name", "Peer"}, {"destination_type", "mllp_sender"}}}}});
    }
    // The alert service comes first because the manager is built with it, and both must be rebuilt
    // together to use the new config_.
    alerts_ = std::make_shared<AlertService>(config_, broadcaster_);
    manager_ = std::make_shared<QueueManager>(config_, alerts_, broadcaster_);
  }

  int64_t enqueue(OrderedJson fields = OrderedJson::object()) {
    OrderedJson item = {{"channel_id", channel_id_},
                        {"destination_name", "Peer"},
                        {"destination_type", "mllp_sender"},
                        {"payload_message", "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5"}};
    // Given fields replace the defaults of the same name or add new ones, so a test names only
    // what matters to it.
    for (auto it = fields.begin(); it != fields.end(); ++it) item[it.key()] = it.value();
    return manager_->repository().enqueue(item);
  }
  // value() throws if get() yields nothing, so a wrong id stops the test at once.
  OrderedJson item(int64_t id) const { return manager_->repository().get(id).value(); }
  // Makes a waiting item due again at once.
  void make_due(int64_t id) const {
    // Moves the due time far into the past, so tests needn't wait out a delay. No other column
    // changes.
    platform::get_connection(config_->text("DATABASE_PATH"))
        .execute("UPDATE message_queue SET available_at = '2000-01-01 00:00:00' WHERE id = ?", id);
  }
  void set_column(int64_t id, const std::string& column, const OrderedJson& value) const {
    // A placeholder can bind a value but not a column name, so column must be the exact name from
    // message_queue.
    platform::get_connection(config_->text("DATABASE_PATH"))
        .execute("UPDATE message_queue SET " + column + " = ? WHERE id = ?", value, id);
  }

  // Oldest first.
  std::vector<OrderedJson> audits(const std::string& action) const {
    return tavrin::testing::audits_of(*config_, action);
  }
  std::vector<OrderedJson> alerts(const std::string& event_type) const {
    std::vector<OrderedJson> out;
    for (const auto& row : platform::AlertRepository(*config_).list().items) {
      if (row.value("event_type", "") == event_type) out.push_back(row);
    }
    return out;
  }
  std::vector<OrderedJson> events(const std::string& type) {
    return tavrin::testing::take_events(*subscriber_, type);
  }

  // The values are positional, so their order must follow the members of DispatchResult. AA is the
  // HL7 acknowledgement code for acceptance, AE the one for an error.
  static DispatchResult sent() { return DispatchResult{"sent", "ACK", "AA", std::nullopt, 1, 0}; }
  static DispatchResult refused(const std::string& why) {
    return DispatchResult{"error", "", "AE", why, 1, 0};
  }

  std::shared_ptr<platform::EventBroadcaster> broadcaster_ =
      std::make_shared<platform::EventBroadcaster>();
  // Must stay below broadcaster_, since members are initialised in declaration order. Registering
  // here, before SetUp runs, lets the subscriber hear events from the very start.
  std::shared_ptr<platform::SubscriberQueue> subscriber_ = broadcaster_->register_subscriber();
  std::shared_ptr<AlertService> alerts_;
  std::shared_ptr<QueueManager> manager_;
  int64_t channel_id_ = 0;
};

}  // namespace tavrin::engine::testing
