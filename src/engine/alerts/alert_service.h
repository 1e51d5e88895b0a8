// Alerts and notifications: the engine's components tell the service about events worth a
// person's attention; the service turns each event into alert rows by the stored alert rules,
// and notifies by webhook and e-mail, directly from a rule or through named notification routes.
// The scheduler's digest job asks it for a digest of the open alerts.
//
// The service keeps no mutable state: it holds the configuration, the broadcaster and the
// stores, so any number of threads may call it at once; they share only the database. Every
// notification is sent synchronously on the caller's thread, and its outcome, good or bad,
// becomes an audit row: a failed delivery never reaches the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/event_broadcaster.h"
#include "platform/json_text.h"
#include "platform/repositories/alert_repositories.h"

namespace tavrin::engine {

using platform::OrderedJson;

// `AlertEventType`: the events the engine raises.
namespace alert_event_type {
inline constexpr std::string_view channel_error = "CHANNEL_ERROR";
inline constexpr std::string_view channel_processing_error = "CHANNEL_PROCESSING_ERROR";
inline constexpr std::string_view channel_loop_warning = "CHANNEL_LOOP_WARNING";
inline constexpr std::string_view forward_failed = "FORWARD_FAILED";
inline constexpr std::string_view destination_queued = "DESTINATION_QUEUED";
inline constexpr std::string_view dead_letter = "DEAD_LETTER";
inline constexpr std::string_view queue_threshold = "QUEUE_THRESHOLD";
inline constexpr std::string_view listener_error = "LISTENER_ERROR";
// Carried by digest notifications only; never makes an alert row.
inline constexpr std::string_view alert_digest = "ALERT_DIGEST";
}  // namespace alert_event_type

// The severities an alert event or rule carries.
namespace alert_severity {
inline constexpr std::string_view warning = "warning";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view critical = "critical";
}  // namespace alert_severity

inline constexpr std::string_view kDefaultDigestTitle = "Varnel HL7 alert digest";

// One event as `emit` takes it; every field but the first three is optional.
struct AlertEvent {
  std::string event_type;
  std::string title;
  std::string message;
  std::string severity = std::string(alert_severity::warning);
  std::optional<int64_t> channel_id{};
  std::optional<int64_t> destination_id{};
  std::optional<std::string> destination_name{};
  OrderedJson details = OrderedJson::object();  // null counts as an empty map
};

// What `send_digest` is asked for; every field is optional.
struct DigestRequest {
  std::string title = std::string(kDefaultDigestTitle);
  std::optional<int64_t> route_id{};
  std::string email_to{};
  std::string webhook_url{};
  std::string severity = std::string(alert_severity::warning);
};

class AlertService {
 public:
  // `broadcaster` may be null: nothing is published then.
  AlertService(std::shared_ptr<const platform::Config> config,
               std::shared_ptr<platform::EventBroadcaster> broadcaster);

  // Turns the event into alert rows and notifications by the enabled rules that match it; with
  // no matching rule an "error" or "critical" event still makes one row. Gives the ids of the
  // rows made. A failure to store a row reaches the caller; delivery failures never do.
  std::vector<int64_t> emit(const AlertEvent& event) const;
  std::vector<int64_t> emit(std::string_view event_type, std::string_view title,
                            std::string_view message,
                            std::string_view severity = alert_severity::warning,
                            std::optional<int64_t> channel_id = std::nullopt,
                            std::optional<int64_t> destination_id = std::nullopt,
                            std::optional<std::string> destination_name = std::nullopt,
                            OrderedJson details = OrderedJson::object()) const;

  // The digest record (`open`, `critical`, `generated_at`), sent through the route when it
  // exists and is enabled, else to the recipient and the URL given (each only when given).
  OrderedJson send_digest(const DigestRequest& request = {}) const;

  const platform::Config& config() const { return *config_; }

 private:
  struct Notice {
    std::string event_type;
    std::string title;
    std::string message;
    std::string severity;
    std::optional<int64_t> channel_id;
    std::optional<std::string> destination_name;
    OrderedJson details;
  };

  bool rule_matches(const OrderedJson& rule, const AlertEvent& event) const;
  bool threshold_passes(const OrderedJson& rule, const AlertEvent& event) const;
  void send_webhook(const std::string& url, const Notice& notice) const noexcept;
  void send_email(const std::string& to, const Notice& notice) const noexcept;
  void deliver_through_route(const OrderedJson& route, const Notice& notice) const noexcept;
  void deliver_through_route_id(int64_t route_id, const Notice& notice) const noexcept;
  void audit_quietly(std::string_view action, const OrderedJson& details) const noexcept;

  std::shared_ptr<const platform::Config> config_;
  std::shared_ptr<platform::EventBroadcaster> broadcaster_;
  platform::AlertRuleRepository rules_;
  platform::AlertRepository alerts_;
  platform::NotificationRouteRepository routes_;
};

// A webhook URL as it may be written to the audit log and shown: without user name, password or
// query string, which is where webhook credentials travel.
std::string redact_webhook_url(std::string_view url);

}  // namespace tavrin::engine
