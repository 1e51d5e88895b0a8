// The connector metrics: one row for every destination dispatch of a channel run, the connector
// dashboard over them, and the clean-up of old rows.
//
// Threads: metrics are recorded on whatever thread runs the channel (listener connections,
// requests, the queue worker, the scheduler), any number at once. The service keeps no mutable
// state; it holds the configuration, the broadcaster and the store, fixed at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/pipeline/dispatch_result.h"
#include "platform/config.h"
#include "platform/event_broadcaster.h"
#include "platform/json_text.h"
#include "platform/repositories/connector_metrics_repository.h"

namespace tavrin::engine {

using platform::OrderedJson;

class ConnectorMonitorService {
 public:
  // `broadcaster` may be null: nothing is published then.
  ConnectorMonitorService(std::shared_ptr<const platform::Config> config,
                          std::shared_ptr<platform::EventBroadcaster> broadcaster);

  // Stores the metric of one dispatch and publishes "connector_metrics_changed" with its id.
  // `sent` and `reply` count by their UTF-8 bytes. Store failures are raised.
  int64_t record_destination_result(const OrderedJson& channel, const OrderedJson& destination,
                                    const DispatchResult& result, const std::string& sent,
                                    const std::string& reply) const;
  // {generated_at, stats over the last `hours`, recent: the newest `recent_limit` metrics}.
  OrderedJson dashboard(int64_t hours = 24, int64_t recent_limit = 100) const;
  // Deletes the metrics older than CONNECTOR_MONITOR_RETENTION_DAYS (30 when 0); how many.
  int64_t cleanup() const;

  const platform::ConnectorMetricsRepository& repository() const { return metrics_; }

 private:
  const std::shared_ptr<const platform::Config> config_;
  const std::shared_ptr<platform::EventBroadcaster> broadcaster_;
  const platform::ConnectorMetricsRepository metrics_;
};

}  // namespace tavrin::engine
