// The alert stores: alert rules (`alert_rules`), alerts (`alerts`) and notification routes
// (`notification_routes`).
//
// Records are the rows in column order with their JSON columns decoded (an empty map or list
// when empty or unreadable). Writes take each column from the given map: a flag is 1 or 0 by the
// yes/no the value says (`flag_column`), "as passed" columns are written unchanged (null when the
// key is absent), and a whole-number column refuses a value that is not a number with
// std::invalid_argument before anything is written. `update` rewrites every column from the
// map, so callers pass the complete record.
//
// Each store holds only the configuration and may be used from any thread at once. Each
// operation is one transaction on a connection of its own. A read of a missing row gives none,
// a change or deletion of one changes nothing (the operations report whether a row was there),
// and every database error, constraint failures included, reaches the caller unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/repositories/base.h"

namespace tavrin::platform {

// Statuses of an alert.
inline constexpr std::string_view kAlertOpen = "open";
inline constexpr std::string_view kAlertAcknowledged = "acknowledged";

// `AlertRuleRecord`s, ordered by name. The notification routes of a rule are written to
// `route_ids_json` from the map's `route_ids_json`, or when that is empty its `route_ids`, or an
// empty list; a read decodes the list and gives it again as `route_ids`.
class AlertRuleRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit AlertRuleRepository(const Config& config) : config_(config) {}
  explicit AlertRuleRepository(Config&&) = delete;

  std::vector<OrderedJson> list() const;
  std::optional<OrderedJson> get(int64_t rule_id) const;
  // `name`, `event_type`, `severity`, `channel_id`, `destination_name`, `webhook_url` and
  // `email_to` as passed; `enabled` and `notify_in_app` (1 when absent), `notify_webhook` and
  // `notify_email` (0 when absent) as flags; `threshold` and `window_seconds` as whole numbers,
  // 0 when empty.
  int64_t create(const OrderedJson& rule) const;
  bool update(int64_t rule_id, const OrderedJson& rule) const;
  bool remove(int64_t rule_id) const;

 private:
  const Config& config_;
};

// The filters of the alert list; an empty text or a zero id does not narrow.
struct AlertFilters {
  std::string status{};
  std::string severity{};
  std::string event_type{};
  int64_t channel_id = 0;
};

// `AlertRecord`s with `details_json` decoded.
class AlertRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit AlertRepository(const Config& config) : config_(config) {}
  explicit AlertRepository(Config&&) = delete;

  // Newest first (by the time `created_at` denotes, then id); a negative limit gives every
  // match; `total` counts every row matching the same filters.
  PagedResult list(const AlertFilters& filters = {}, int64_t limit = 200, int64_t offset = 0) const;
  std::optional<OrderedJson> get(int64_t alert_id) const;
  // `event_type`, `channel_id`, `destination_id` (a plain number, never checked),
  // `destination_name`, `title` and `message` as passed; `severity` ("warning") and `status`
  // ("open") when absent; `details_json` the given map or an empty one. When the channel was
  // deleted meanwhile the alert is still written, with `channel_id` null and the lost id noted
  // in its details under `dangling_references_dropped`.
  int64_t create(const OrderedJson& alert) const;
  // "acknowledged" by the actor now (ISO time); an acknowledged alert is acknowledged again.
  bool acknowledge(int64_t alert_id, std::string_view actor) const;
  // `AlertCounts`: open, and critical (open with severity "critical").
  OrderedJson counts() const;

 private:
  const Config& config_;
};

// `NotificationRouteRecord`s with `config_json` decoded, ordered by name; the name is unique
// (the table's constraint refuses a taken one).
class NotificationRouteRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit NotificationRouteRepository(const Config& config) : config_(config) {}
  explicit NotificationRouteRepository(Config&&) = delete;

  std::vector<OrderedJson> list() const;
  std::optional<OrderedJson> get(int64_t route_id) const;
  // `name` and `target` as passed, `enabled` (1 when absent), `route_type` ("email" when
  // absent), `config_json` (the given map or an empty one).
  int64_t create(const OrderedJson& route) const;
  bool update(int64_t route_id, const OrderedJson& route) const;
  bool remove(int64_t route_id) const;

 private:
  const Config& config_;
};

}  // namespace tavrin::platform
