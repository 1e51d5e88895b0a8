// A fresh data directory with the schema and the seeds, the seeded rules and routes removed so
// that each test states the rules it needs, a broadcaster with one subscriber, and readers of
// the audit rows the service writes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/alerts/alert_service.h"
#include "platform/database.h"
#include "platform/event_broadcaster.h"
#include "platform/repositories/alert_repositories.h"
#include "platform/repositories/audit_repository.h"
#include "support/database_fixture.h"
#include "support/http_client.h"
#include "support/recorders.h"
#include "support/temp_dir.h"

namespace tavrin::engine::testing {

using platform::Json;
using platform::OrderedJson;

class AlertFixture : public tavrin::testing::DatabaseFixture {
 protected:
  void SetUp() override { configure(Json::object()); }

  // Rebuilds the configuration with the given settings over the same database.
  void configure(const Json& overrides) {
    config_ = data_settings(overrides);
    if (initialise_once()) {
      const platform::AlertRuleRepository rules(*config_);
      for (const auto& rule : rules.list()) rules.remove(rule.at("id").get<int64_t>());
      const platform::NotificationRouteRepository routes(*config_);
      for (const auto& route : routes.list()) routes.remove(route.at("id").get<int64_t>());
    }
    service_ = std::make_unique<AlertService>(config_, broadcaster_);
  }

  const platform::Config& config() const { return *config_; }
  AlertService& service() { return *service_; }

  int64_t add_rule(OrderedJson rule) {
    if (!rule.contains("name")) rule["name"] = "rule " + std::to_string(++rule_counter_);
    if (!rule.contains("event_type")) rule["event_type"] = "*";
    return platform::AlertRuleRepository(*config_).create(rule);
  }
  int64_t add_route(OrderedJson route) {
    if (!route.contains("name")) route["name"] = "route " + std::to_string(++rule_counter_);
    return platform::NotificationRouteRepository(*config_).create(route);
  }

  std::vector<OrderedJson> alerts() const {
    return platform::AlertRepository(*config_).list().items;
  }
  // The audit rows of one action, oldest first, with their details parsed.
  std::vector<OrderedJson> audits(const std::string& action) const {
    return tavrin::testing::audits_of(*config_, action);
  }
  std::vector<OrderedJson> published() { return tavrin::testing::take_events(*subscriber_); }

  std::shared_ptr<platform::EventBroadcaster> broadcaster_ =
      std::make_shared<platform::EventBroadcaster>();
  std::shared_ptr<platform::SubscriberQueue> subscriber_ = broadcaster_->register_subscriber();
  std::unique_ptr<AlertService> service_;
  int rule_counter_ = 0;
};

}  // namespace tavrin::engine::testing
