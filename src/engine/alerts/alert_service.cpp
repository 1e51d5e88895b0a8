#include "engine/alerts/alert_service.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SMTPClientSession.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureSMTPClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "engine/delivery/destination_connectors.h"
#include "engine/net/smtp_client.h"
#include "engine/net/tls_client.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/queue_repository.h"
#include "platform/text.h"

namespace tavrin::engine {

namespace {

using platform::Config;

std::string error_text(const std::exception& error) {
  if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error)) return poco->displayText();
  return error.what();
}

bool flag_on(const OrderedJson& record, std::string_view key, bool when_absent) {
  return platform::flag_column(record, key, when_absent) != 0;
}

OrderedJson optional_id(const std::optional<int64_t>& id) {
  return id ? OrderedJson(*id) : OrderedJson(nullptr);
}

// Header values come from callers (titles) and stored rules; a line break would start a new
// header of the mail.
std::string single_line(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

enum class RouteKind { email, webhook, other };

RouteKind route_kind(const std::string& lower_type) {
  if (lower_type == "mail" || lower_type == "smtp" || lower_type == "email") {
    return RouteKind::email;
  }
  if (lower_type == "http" || lower_type == "https" || lower_type == "webhook") {
    return RouteKind::webhook;
  }
  return RouteKind::other;
}

}  // namespace

std::string redact_webhook_url(std::string_view url) {
  try {
    Poco::URI uri{std::string(url)};
    if (uri.getHost().empty()) return std::string(url.substr(0, url.find('?')));
    std::string out = uri.getScheme() + "://" + uri.getHost();
    if (uri.getSpecifiedPort() != 0) out += ":" + std::to_string(uri.getSpecifiedPort());
    out += uri.getPath();
    if (!uri.getRawQuery().empty()) out += "?***REDACTED***";
    return out;
  } catch (const std::exception&) {
    return "(unreadable URL)";
  }
}

AlertService::AlertService(std::shared_ptr<const Config> config,
                           std::shared_ptr<platform::EventBroadcaster> broadcaster)
    : config_(std::move(config)),
      broadcaster_(std::move(broadcaster)),
      rules_(*config_),
      alerts_(*config_),
      routes_(*config_) {}

std::vector<int64_t> AlertService::emit(std::string_view event_type, std::string_view title,
                                        std::string_view message, std::string_view severity,
                                        std::optional<int64_t> channel_id,
                                        std::optional<int64_t> destination_id,
                                        std::optional<std::string> destination_name,
                                        OrderedJson details) const {
  AlertEvent event;
  event.event_type = std::string(event_type);
  event.title = std::string(title);
  event.message = std::string(message);
  event.severity = std::string(severity);
  event.channel_id = channel_id;
  event.destination_id = destination_id;
  event.destination_name = std::move(destination_name);
  event.details = std::move(details);
  return emit(event);
}

bool AlertService::rule_matches(const OrderedJson& rule, const AlertEvent& event) const {
  if (!flag_on(rule, "enabled", true)) return false;
  const std::string rule_event =
      platform::member_as_text(rule, "event_type", platform::AsText::scalar);
  if (rule_event != "*" && rule_event != event.event_type) return false;
  const OrderedJson rule_channel = platform::field(rule, "channel_id");
  if (!platform::is_empty_value(rule_channel)) {
    std::optional<int64_t> wanted;
    try {
      wanted = platform::whole_number(rule_channel, "channel_id");
    } catch (const std::invalid_argument&) {
      return false;  // a channel no event can carry
    }
    if (wanted && *wanted != event.channel_id.value_or(0)) return false;
  }
  const std::string rule_destination =
      platform::member_as_text(rule, "destination_name", platform::AsText::scalar);
  if (!rule_destination.empty() && rule_destination != event.destination_name.value_or("")) {
    return false;
  }
  const std::string rule_severity =
      platform::member_as_text(rule, "severity", platform::AsText::scalar);
  if (!rule_severity.empty() && rule_severity != "*" && rule_severity != event.severity) {
    return false;
  }
  return true;
}

bool AlertService::threshold_passes(const OrderedJson& rule, const AlertEvent& event) const {
  int64_t threshold = 0;
  try {
    threshold = platform::whole_number(platform::field(rule, "threshold"), 0, "threshold");
  } catch (const std::invalid_argument&) {
    threshold = 0;
  }
  if (threshold <= 0) return true;
  if (event.event_type != alert_event_type::queue_threshold) return true;
  const OrderedJson counts = platform::QueueRepository(*config_).counts();
  const int64_t queued = counts.value("queued", int64_t{0});
  return queued >= threshold;
}

std::vector<int64_t> AlertService::emit(const AlertEvent& input) const {
  AlertEvent event = input;
  if (!event.details.is_object()) {
    event.details = event.details.is_null() ? OrderedJson::object()
                                            : OrderedJson{{"value", std::move(event.details)}};
  }

  const Notice notice{event.event_type, event.title,      event.message,
                      event.severity,   event.channel_id, event.destination_name,
                      event.details};

  auto alert_row = [&](const OrderedJson& details) {
    OrderedJson row = OrderedJson::object();
    row["event_type"] = event.event_type;
    row["severity"] = event.severity;
    row["channel_id"] = optional_id(event.channel_id);
    row["destination_id"] = optional_id(event.destination_id);
    row["destination_name"] =
        event.destination_name ? OrderedJson(*event.destination_name) : OrderedJson(nullptr);
    row["title"] = event.title;
    row["message"] = event.message;
    row["details_json"] = details;
    row["status"] = std::string(platform::kAlertOpen);
    return row;
  };

  std::vector<OrderedJson> matching;
  for (const OrderedJson& rule : rules_.list()) {
    if (rule_matches(rule, event)) matching.push_back(rule);
  }

  std::vector<int64_t> created;
  if (matching.empty()) {
    if (event.severity == alert_severity::error || event.severity == alert_severity::critical) {
      created.push_back(alerts_.create(alert_row(event.details)));
    }
  }
  for (const OrderedJson& rule : matching) {
    if (!threshold_passes(rule, event)) continue;
    if (flag_on(rule, "notify_in_app", true)) {
      OrderedJson details = event.details;
      details["rule_id"] = platform::field(rule, "id");
      details["rule_name"] = platform::field(rule, "name");
      created.push_back(alerts_.create(alert_row(details)));
    }
    const std::string webhook_url =
        platform::member_as_text(rule, "webhook_url", platform::AsText::scalar);
    if (flag_on(rule, "notify_webhook", false) && !webhook_url.empty()) {
      send_webhook(webhook_url, notice);
    }
    const std::string email_to =
        platform::member_as_text(rule, "email_to", platform::AsText::scalar);
    if (flag_on(rule, "notify_email", false) && !email_to.empty()) {
      send_email(email_to, notice);
    }
    const OrderedJson route_ids = platform::field(rule, "route_ids");
    if (route_ids.is_array()) {
      for (const OrderedJson& id : route_ids) {
        std::optional<int64_t> route_id;
        try {
          route_id = platform::whole_number(id, "route_id");
        } catch (const std::invalid_argument&) {
          continue;  // not an id of any route
        }
        if (route_id) deliver_through_route_id(*route_id, notice);
      }
    }
  }

  if (!created.empty()) {
    const OrderedJson counts = alerts_.counts();
    if (broadcaster_) {
      broadcaster_->publish(
          OrderedJson{{"type", std::string(platform::broadcast_event_type::alerts_changed)},
                      {"open", counts.value("open", int64_t{0})}});
    }
    platform::log_audit(
        *config_, "ALERT_TRIGGERED",
        platform::to_json_text(OrderedJson{{"event_type", event.event_type},
                                           {"count", static_cast<int64_t>(created.size())},
                                           {"channel_id", optional_id(event.channel_id)}}),
        "system");
  }
  return created;
}

OrderedJson AlertService::send_digest(const DigestRequest& request) const {
  const OrderedJson counts = alerts_.counts();
  const int64_t open = counts.value("open", int64_t{0});
  const int64_t critical = counts.value("critical", int64_t{0});
  OrderedJson digest = OrderedJson{
      {"open", open}, {"critical", critical}, {"generated_at", platform::utc_now_iso()}};
  const Notice notice{
      std::string(alert_event_type::alert_digest),
      request.title,
      "Open alerts: " + std::to_string(open) + "\nCritical alerts: " + std::to_string(critical),
      request.severity,
      std::nullopt,
      std::nullopt,
      digest};

  if (request.route_id) {
    std::optional<OrderedJson> route;
    try {
      route = routes_.get(*request.route_id);
    } catch (const std::exception&) {
      route.reset();  // an unreadable route counts as none: the digest still goes out below
    }
    if (route && flag_on(*route, "enabled", true)) {
      deliver_through_route(*route, notice);
      return digest;
    }
  }
  if (!request.email_to.empty()) send_email(request.email_to, notice);
  if (!request.webhook_url.empty()) send_webhook(request.webhook_url, notice);
  return digest;
}

void AlertService::audit_quietly(std::string_view action,
                                 const OrderedJson& details) const noexcept {
  try {
    platform::log_audit(*config_, action, platform::to_json_text(details), "system");
  } catch (...) {
    // The outcome of a notification is told only here; a database that refuses the row must
    // not turn a delivery into a failure of the event that caused it.
  }
}

void AlertService::send_webhook(const std::string& url, const Notice& notice) const noexcept {
  const std::string shown_url = redact_webhook_url(url);
  try {
    const Poco::URI uri(url);
    const std::string scheme = platform::to_lower(uri.getScheme());
    if ((scheme != "http" && scheme != "https") || uri.getHost().empty()) {
      throw std::invalid_argument("Unsupported webhook URL: only http and https URLs are called");
    }
    // A notification is an outbound call like any destination's and meets the same allow-list.
    _assert_allowed_host(*config_, uri.getHost());
    OrderedJson body = OrderedJson::object();
    body["event_type"] = notice.event_type;
    body["title"] = notice.title;
    body["message"] = notice.message;
    body["severity"] = notice.severity;
    body["channel_id"] = optional_id(notice.channel_id);
    body["destination_name"] =
        notice.destination_name ? OrderedJson(*notice.destination_name) : OrderedJson(nullptr);
    body["details"] = notice.details;
    body["sent_at"] = platform::utc_now_iso();
    const std::string text = platform::to_json_text(body);

    const int64_t seconds = std::max<int64_t>(1, config_->integer("ALERT_WEBHOOK_TIMEOUT_SECONDS"));
    const auto session = http_client_session(uri, static_cast<long>(seconds));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType("application/json");
    request.setContentLength(static_cast<std::streamsize>(text.size()));
    session->sendRequest(request) << text;
    Poco::Net::HTTPResponse response;
    std::istream& answer = session->receiveResponse(response);
    // Drain a little of the answer so the peer is not cut off mid-write; its content is unused.
    char sink[4096];
    size_t drained = 0;
    while (answer && drained < 64 * 1024) {
      answer.read(sink, sizeof sink);
      drained += static_cast<size_t>(answer.gcount());
      if (answer.gcount() == 0) break;
    }
    audit_quietly(
        "ALERT_WEBHOOK_SENT",
        OrderedJson{{"url", shown_url}, {"status_code", static_cast<int>(response.getStatus())}});
  } catch (const std::exception& error) {
    audit_quietly("ALERT_WEBHOOK_ERROR",
                  OrderedJson{{"url", shown_url}, {"error", error_text(error)}});
  } catch (...) {
    audit_quietly("ALERT_WEBHOOK_ERROR",
                  OrderedJson{{"url", shown_url}, {"error", "unknown error"}});
  }
}

void AlertService::send_email(const std::string& to, const Notice& notice) const noexcept {
  try {
    const std::string host = config_->text("SMTP_HOST");
    const std::string username = config_->text("SMTP_USERNAME");
    std::string sender = config_->text("SMTP_FROM");
    if (sender.empty()) sender = username;
    if (host.empty() || sender.empty()) {
      audit_quietly("ALERT_EMAIL_SKIPPED",
                    OrderedJson{{"reason", "smtp_not_configured"}, {"to", to}});
      return;
    }

    _assert_allowed_host(*config_, host);
    Poco::Net::MailMessage mail;
    mail.setSender(single_line(sender));
    mail.addRecipient(
        Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT, single_line(to)));
    mail.setSubject(single_line("[" + platform::to_upper(notice.severity) + "] " + notice.title));
    const OrderedJson details = notice.details.is_object() ? notice.details : OrderedJson::object();
    const std::string body =
        "Event type: " + notice.event_type + "\nSeverity: " + notice.severity + "\n\n" +
        notice.message + "\n\n" +
        (details.empty() ? std::string("{}") : platform::to_json_file_text(details, 2));
    mail.setContentType("text/plain; charset=utf-8");
    mail.setContent(smtp_lines(body), Poco::Net::MailMessage::ENCODING_8BIT);

    SmtpConnection connection;
    connection.host = host;
    connection.port = config_->integer("SMTP_PORT");
    connection.use_ssl = config_->flag("SMTP_USE_SSL");
    connection.use_tls = !connection.use_ssl && config_->flag("SMTP_USE_TLS");
    connection.username = username;
    connection.password = config_->text("SMTP_PASSWORD");
    connection.timeout_seconds = config_->integer("SMTP_TIMEOUT_SECONDS");
    // Notifications keep working with a server that is configured without TLS.
    connection.allow_plain_login = true;
    send_smtp_mail(connection, mail);
    audit_quietly("ALERT_EMAIL_SENT", OrderedJson{{"to", to}, {"title", notice.title}});
  } catch (const std::exception& error) {
    audit_quietly("ALERT_EMAIL_ERROR", OrderedJson{{"to", to}, {"error", error_text(error)}});
  } catch (...) {
    audit_quietly("ALERT_EMAIL_ERROR", OrderedJson{{"to", to}, {"error", "unknown error"}});
  }
}

void AlertService::deliver_through_route(const OrderedJson& route,
                                         const Notice& notice) const noexcept {
  try {
    std::string type =
        platform::to_lower(platform::member_as_text(route, "route_type", platform::AsText::scalar));
    if (type.empty()) type = "email";
    const std::string target = platform::member_as_text(route, "target", platform::AsText::scalar);
    switch (route_kind(type)) {
      case RouteKind::email: {
        const OrderedJson config = platform::field(route, "config_json");
        std::string prefix;
        if (config.is_object())
          prefix = platform::member_as_text(config, "subject_prefix", platform::AsText::scalar);
        Notice routed = notice;
        routed.title = platform::trim(prefix + " " + notice.title);
        send_email(target, routed);
        break;
      }
      case RouteKind::webhook:
        send_webhook(target, notice);
        break;
      case RouteKind::other:
        audit_quietly("ALERT_ROUTE_SKIPPED",
                      OrderedJson{{"route_id", platform::field(route, "id")},
                                  {"reason", "unsupported route type " + type}});
        break;
    }
  } catch (...) {
    // A route record of an unexpected shape is skipped like a missing one.
  }
}

void AlertService::deliver_through_route_id(int64_t route_id, const Notice& notice) const noexcept {
  try {
    const std::optional<OrderedJson> route = routes_.get(route_id);
    if (!route || !flag_on(*route, "enabled", true)) return;
    deliver_through_route(*route, notice);
  } catch (...) {
    // A route that cannot be read is skipped like a missing one: delivery never fails the event.
  }
}

}  // namespace tavrin::engine
