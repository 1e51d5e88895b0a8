// A fresh database with its seeds, and the scheduler over the real queue manager (joined to the
// engine), alert service, interface engine and connector monitor, wired as the application wires
// them; a broadcaster with one subscriber and readers of what the scheduler leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/alerts/alert_service.h"
#include "engine/monitoring/connector_monitor.h"
#include "engine/pipeline/interface_engine.h"
#include "engine/queueing/queue_manager.h"
#include "engine/scheduling/scheduler_manager.h"
#include "platform/database.h"
#include "platform/event_broadcaster.h"
#include "platform/repositories/audit_repository.h"
#include "platform/repositories/scheduled_job_repository.h"
#include "support/database_fixture.h"
#include "support/http_client.h"
#include "support/recorders.h"
#include "support/temp_dir.h"

namespace tavrin::engine::testing {

using platform::Json;
using platform::OrderedJson;

class SchedulerFixture : public tavrin::testing::DatabaseFixture {
 protected:
  void SetUp() override { configure(Json::object()); }

  // Rebuilds the configuration and the services over the same database.
  void configure(const Json& overrides, bool with_collaborators = true) {
    if (scheduler_) scheduler_->stop();
    config_ = data_settings(overrides);
    initialise_once();
    alerts_ = std::make_shared<AlertService>(config_, broadcaster_);
    queue_ = std::make_shared<QueueManager>(config_, alerts_, broadcaster_);
    engine_ = std::make_shared<InterfaceEngine>(broadcaster_, nullptr, alerts_);
    connect_queue(engine_, queue_);
    monitor_ = std::make_shared<ConnectorMonitorService>(config_, broadcaster_);
    engine_->set_monitor_service(
        [monitor = monitor_](const OrderedJson& channel, const OrderedJson& destination,
                             const DispatchResult& result, const std::string& request,
                             const std::string& response) {
          monitor->record_destination_result(channel, destination, result, request, response);
        });
    SchedulerManager::Collaborators with;
    if (with_collaborators) with = {queue_, alerts_, engine_, nullptr, monitor_, broadcaster_};
    scheduler_ = std::make_shared<SchedulerManager>(config_, with);
  }

  const platform::ScheduledJobRepository& jobs() const { return scheduler_->repository(); }
  // Only the jobs a test adds: the seeded ones are removed.
  void remove_seeded_jobs() const {
    for (const auto& job : jobs().list()) jobs().remove(job.at("id").get<int64_t>());
  }
  int64_t add_job(OrderedJson job) const {
    if (!job.contains("name")) job["name"] = "job " + platform::to_json_text(job["job_type"]);
    return jobs().create(job);
  }
  OrderedJson job(int64_t id) const { return jobs().get(id).value(); }
  std::vector<OrderedJson> runs(int64_t id) const { return jobs().list_runs(id, 1000); }

  // Oldest first.
  std::vector<OrderedJson> audits(const std::string& action) const {
    return tavrin::testing::audits_of(*config_, action);
  }
  std::vector<OrderedJson> events(const std::string& type) {
    return tavrin::testing::take_events(*subscriber_, type);
  }

  std::shared_ptr<platform::EventBroadcaster> broadcaster_ =
      std::make_shared<platform::EventBroadcaster>();
  std::shared_ptr<platform::SubscriberQueue> subscriber_ = broadcaster_->register_subscriber();
  std::shared_ptr<AlertService> alerts_;
  std::shared_ptr<QueueManager> queue_;
  std::shared_ptr<InterfaceEngine> engine_;
  std::shared_ptr<ConnectorMonitorService> monitor_;
  std::shared_ptr<SchedulerManager> scheduler_;
};

}  // namespace tavrin::engine::testing
