/*
 * Turns the outcome of one destination dispatch into a metric row, stores it and announces it, and
 * reads the rows back for the dashboard. Recording fills gaps in the channel, destination and
 * result with defaults, stores the row and only then publishes its id. The dashboard and the
 * clean-up work on the same store, which is built from the configuration at construction.
 */
#include "engine/monitoring/connector_monitor.h"

#include "platform/clock.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"

namespace tavrin::engine {

namespace {

// An id that is not an integer, such as the text "7", is stored as null.
OrderedJson id_or_null(const OrderedJson& record) {
  const OrderedJson id = platform::field(record, "id");
  return id.is_number_integer() ? id : OrderedJson(nullptr);
}

}  // namespace

// `metrics_` reads `config_`, not the parameter, which has been moved from by then. This relies on
// `config_` being declared first, and the configuration must not be null.
ConnectorMonitorService::ConnectorMonitorService(
    std::shared_ptr<const platform::Config> config,
    std::shared_ptr<platform::EventBroadcaster> broadcaster)
    : config_(std::move(config)), broadcaster_(std::move(broadcaster)), metrics_(*config_) {}

int64_t ConnectorMonitorService::record_destination_result(const OrderedJson& channel,
                                                           const OrderedJson& destination,
                                                           const DispatchResult& result,
                                                           const std::string& sent,
                                                           const std::string& reply) const {
  std::string name = platform::member_as_text(destination, "name", platform::AsText::string);
  const std::string type =
      platform::member_as_text(destination, "destination_type", platform::AsText::string);
  // A destination without a name is listed under its type.
  if (name.empty()) name = type;
  OrderedJson metric = OrderedJson::object();
  metric["channel_id"] = id_or_null(channel);
  metric["channel_name"] = platform::member_as_text(channel, "name", platform::AsText::string);
  metric["destination_id"] = id_or_null(destination);
  metric["destination_name"] = name;
  metric["destination_type"] = type;
  metric["status"] =
      result.status.empty() ? std::string(dispatch_status::processed) : result.status;
  metric["response_code"] = result.response_code;
  // A missing latency stays null, so it cannot be mistaken for a measured 0.
  metric["latency_ms"] = result.latency_ms ? OrderedJson(*result.latency_ms) : OrderedJson(nullptr);
  metric["attempts"] = result.attempts.value_or(1);
  // std::string holds the UTF-8 bytes already.
  metric["bytes_sent"] = static_cast<int64_t>(sent.size());
  metric["bytes_received"] = static_cast<int64_t>(reply.size());
  // Stored before publishing because the event carries the new id; if storing throws, no event
  // goes out.
  const int64_t id = metrics_.record(metric);
  if (broadcaster_) {
    broadcaster_->publish(OrderedJson{{"type", "connector_metrics_changed"}, {"metric_id", id}});
  }
  return id;
}

OrderedJson ConnectorMonitorService::dashboard(int64_t hours, int64_t recent_limit) const {
  OrderedJson recent = OrderedJson::array();
  for (const OrderedJson& metric : metrics_.recent(recent_limit)) recent.push_back(metric);
  return OrderedJson{{"generated_at", platform::utc_now_iso()},
                     {"stats", metrics_.stats(hours)},
                     {"recent", std::move(recent)}};
}

int64_t ConnectorMonitorService::cleanup() const {
  const int64_t days = config_->integer("CONNECTOR_MONITOR_RETENTION_DAYS");
  // A setting of 0 means the default of 30 days, not "delete everything"; 7 stays 7.
  return metrics_.cleanup(days == 0 ? 30 : days);
}

}  // namespace tavrin::engine
