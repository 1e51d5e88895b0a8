#include "engine/alerts/alert_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alert_fixture.h"
#include "alert_peers.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/queue_repository.h"

namespace tavrin::engine::testing {
namespace {

using AlertEmit = AlertFixture;

TEST_F(AlertEmit, WithoutRulesOnlyErrorsAndCriticalsMakeARow) {
  const auto ids = service().emit("CHANNEL_PROCESSING_ERROR", "Channel processing error", "boom",
                                  "error", std::nullopt, 4, "dest", OrderedJson{{"run", 3}});
  ASSERT_EQ(ids.size(), 1u);
  const auto rows = alerts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "open");
  EXPECT_EQ(rows[0]["severity"], "error");
  EXPECT_EQ(rows[0]["destination_id"], 4);
  EXPECT_EQ(rows[0]["destination_name"], "dest");
  EXPECT_EQ(rows[0]["details_json"], (OrderedJson{{"run", 3}}));

  const auto events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (OrderedJson{{"type", "alerts_changed"}, {"open", 1}}));
  const auto triggered = audits("ALERT_TRIGGERED");
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(triggered[0]["actor"], "system");
  EXPECT_EQ(triggered[0]["parsed"], (OrderedJson{{"event_type", "CHANNEL_PROCESSING_ERROR"},
                                                 {"count", 1},
                                                 {"channel_id", nullptr}}));

  EXPECT_TRUE(service().emit("FORWARD_FAILED", "Forward failed", "x", "warning").empty());
  EXPECT_EQ(service().emit("DEAD_LETTER", "Dead", "x", "critical").size(), 1u);
  EXPECT_EQ(alerts().size(), 2u);
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(audits("ALERT_TRIGGERED").size(), 2u);
}

TEST_F(AlertEmit, RuleMatchingByEventChannelDestinationAndSeverity) {
  struct Case {
    const char* name;
    OrderedJson rule;
    AlertEvent event;
    bool matches;
  };
  auto event = [](std::string type, std::string severity, std::optional<int64_t> channel,
                  std::optional<std::string> destination) {
    AlertEvent e;
    e.event_type = std::move(type);
    e.title = "t";
    e.message = "m";
    e.severity = std::move(severity);
    e.channel_id = channel;
    e.destination_name = std::move(destination);
    return e;
  };
  // Warnings are used throughout: a warning without a matching rule stores nothing, so a row
  // appears exactly when the rule matched.
  const std::vector<Case> cases = {
      {"any type, any severity",
       {{"event_type", "*"}, {"severity", "*"}},
       event("DESTINATION_QUEUED", "warning", 3, "d"),
       true},
      {"empty severity is any",
       {{"event_type", "FORWARD_FAILED"}, {"severity", ""}},
       event("FORWARD_FAILED", "warning", std::nullopt, std::nullopt),
       true},
      {"other event type",
       {{"event_type", "DEAD_LETTER"}},
       event("FORWARD_FAILED", "warning", std::nullopt, std::nullopt),
       false},
      {"channel 7 matches channel 7",
       {{"channel_id", 7}},
       event("CHANNEL_ERROR", "warning", 7, std::nullopt),
       true},
      {"channel 7 refuses channel 8",
       {{"channel_id", 7}},
       event("CHANNEL_ERROR", "warning", 8, std::nullopt),
       false},
      {"channel 7 refuses no channel",
       {{"channel_id", 7}},
       event("CHANNEL_ERROR", "warning", std::nullopt, std::nullopt),
       false},
      {"channel given as text",
       {{"channel_id", "7"}},
       event("CHANNEL_ERROR", "warning", 7, std::nullopt),
       true},
      {"destination name equal",
       {{"destination_name", "lab"}},
       event("DESTINATION_QUEUED", "warning", 1, "lab"),
       true},
      {"destination name differs",
       {{"destination_name", "lab"}},
       event("DESTINATION_QUEUED", "warning", 1, "Lab"),
       false},
      {"destination name, event without one",
       {{"destination_name", "lab"}},
       event("DESTINATION_QUEUED", "warning", 1, std::nullopt),
       false},
      {"severity differs",
       {{"severity", "error"}},
       event("CHANNEL_ERROR", "warning", 1, std::nullopt),
       false},
      {"disabled rule",
       {{"enabled", false}},
       event("CHANNEL_ERROR", "warning", 1, std::nullopt),
       false},
  };
  // Channel ids name real channels so that the rows keep them.
  const platform::ChannelRepository channels(config());
  for (int i = 0; i < 8; ++i) channels.create(OrderedJson{{"name", "c" + std::to_string(i)}});

  for (const auto& c : cases) {
    for (const auto& rule : platform::AlertRuleRepository(config()).list()) {
      platform::AlertRuleRepository(config()).remove(rule["id"].get<int64_t>());
    }
    const int64_t rule_id = add_rule(c.rule);
    const auto ids = service().emit(c.event);
    EXPECT_EQ(ids.size(), c.matches ? 1u : 0u) << c.name;
    if (c.matches && ids.size() == 1) {
      const auto row = platform::AlertRepository(config()).get(ids[0]);
      ASSERT_TRUE(row) << c.name;
      EXPECT_EQ((*row)["details_json"]["rule_id"], rule_id) << c.name;
    }
  }
}

TEST_F(AlertEmit, EachInAppRuleMakesItsOwnRowAndRulesWithoutInAppMakeNone) {
  const int64_t first = add_rule({{"name", "A errors"}, {"event_type", "CHANNEL_ERROR"}});
  const int64_t second = add_rule({{"name", "B all"}, {"event_type", "*"}});
  const auto ids = service().emit("CHANNEL_ERROR", "Channel x failed", "m", "error", std::nullopt,
                                  std::nullopt, std::nullopt, OrderedJson{{"k", "v"}});
  ASSERT_EQ(ids.size(), 2u);
  const auto a = platform::AlertRepository(config()).get(ids[0]);
  const auto b = platform::AlertRepository(config()).get(ids[1]);
  EXPECT_EQ((*a)["details_json"],
            (OrderedJson{{"k", "v"}, {"rule_id", first}, {"rule_name", "A errors"}}));
  EXPECT_EQ((*b)["details_json"],
            (OrderedJson{{"k", "v"}, {"rule_id", second}, {"rule_name", "B all"}}));
  EXPECT_EQ(audits("ALERT_TRIGGERED").back()["parsed"]["count"], 2);
  EXPECT_EQ(published().back()["open"], 2);

  // A matching rule with in-app off stores nothing, not even the default row of an error.
  platform::AlertRuleRepository(config()).remove(first);
  platform::AlertRuleRepository(config()).remove(second);
  add_rule({{"notify_in_app", false}});
  EXPECT_TRUE(service().emit("DEAD_LETTER", "d", "m", "critical").empty());
  EXPECT_EQ(alerts().size(), 2u);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(audits("ALERT_TRIGGERED").size(), 1u);
}

TEST_F(AlertEmit, QueueThresholdCountsOnlyQueuedItems) {
  const int64_t channel = platform::ChannelRepository(config()).create(OrderedJson{{"name", "q"}});
  const platform::QueueRepository queue(config());
  auto enqueue = [&] {
    return queue.enqueue(OrderedJson{{"channel_id", channel}, {"payload_message", "MSH|^~\\&|"}});
  };
  for (int i = 0; i < 3; ++i) {
    const int64_t id = enqueue();
    queue.reschedule(id, queue.lock(id).value(), 1, "down", "2000-01-01T00:00:00+00:00");
  }
  for (int i = 0; i < 4; ++i) enqueue();
  add_rule({{"event_type", "QUEUE_THRESHOLD"}, {"threshold", 5}});
  // A threshold on another event type always passes.
  add_rule({{"event_type", "DESTINATION_QUEUED"}, {"threshold", 50}});

  EXPECT_TRUE(service().emit("QUEUE_THRESHOLD", "Queued messages waiting", "m").empty());
  EXPECT_EQ(service().emit("DESTINATION_QUEUED", "Destination message queued", "m").size(), 1u);
  enqueue();
  EXPECT_EQ(service().emit("QUEUE_THRESHOLD", "Queued messages waiting", "m").size(), 1u);
}

TEST_F(AlertEmit, WebhooksReportEveryAnswerAndEveryFailureWithoutFailingTheEvent) {
  WebhookReceiver receiver(500);
  add_rule({{"event_type", "*"},
            {"notify_in_app", false},
            {"notify_webhook", true},
            {"webhook_url", receiver.url("/hook?token=s3cr3t")}});
  // A closed port: bind one, note it, close it.
  std::string closed_url;
  {
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    closed_url = "http://127.0.0.1:" + std::to_string(probe.address().port()) + "/x";
  }
  add_rule({{"event_type", "*"},
            {"notify_in_app", false},
            {"notify_webhook", true},
            {"webhook_url", closed_url}});
  add_rule({{"event_type", "*"},
            {"notify_in_app", false},
            {"notify_webhook", true},
            {"webhook_url", "ftp://127.0.0.1/x"}});
  // Webhook on, URL empty: nothing is attempted.
  add_rule({{"event_type", "*"}, {"notify_in_app", false}, {"notify_webhook", true}});

  EXPECT_NO_THROW(service().emit("LISTENER_ERROR", "Listener failed to start", "port busy", "error",
                                 2, std::nullopt, "out", OrderedJson{{"port", 2575}}));
  const auto calls = receiver.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].content_type, "application/json");
  const OrderedJson body = platform::parse_json_or_discarded(calls[0].body);
  EXPECT_EQ(body["event_type"], "LISTENER_ERROR");
  EXPECT_EQ(body["title"], "Listener failed to start");
  EXPECT_EQ(body["message"], "port busy");
  EXPECT_EQ(body["severity"], "error");
  EXPECT_EQ(body["channel_id"], 2);
  EXPECT_EQ(body["destination_name"], "out");
  EXPECT_EQ(body["details"], (OrderedJson{{"port", 2575}}));
  EXPECT_TRUE(platform::parse_stored_time(body["sent_at"].get<std::string>()));
  EXPECT_NE(body["sent_at"].get<std::string>().find("+00:00"), std::string::npos);

  const auto sent = audits("ALERT_WEBHOOK_SENT");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["parsed"]["status_code"], 500);
  // The query string, where webhook tokens travel, never reaches the audit log.
  EXPECT_EQ(sent[0]["parsed"]["url"], receiver.url("/hook?***REDACTED***"));
  EXPECT_EQ(sent[0]["details"].get<std::string>().find("s3cr3t"), std::string::npos);

  const auto errors = audits("ALERT_WEBHOOK_ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["parsed"]["url"], closed_url);
  EXPECT_FALSE(errors[0]["parsed"]["error"].get<std::string>().empty());
  EXPECT_EQ(errors[1]["parsed"]["url"], "ftp://127.0.0.1/x");
  // No in-app rule matched and none stored a row: no event either.
  EXPECT_TRUE(alerts().empty());
}

// Notifications leave the system like destinations do and meet the same outbound allow-list,
// compared as written: a listed name does not admit its address.
TEST_F(AlertEmit, WebhooksAndMailReachOnlyAllowlistedHosts) {
  WebhookReceiver receiver(200);
  SmtpSink sink;
  add_rule({{"notify_in_app", false},
            {"notify_webhook", true},
            {"webhook_url", receiver.url("/hook")},
            {"notify_email", true},
            {"email_to", "ops@example.test"}});
  const Json smtp{{"SMTP_HOST", "127.0.0.1"},
                  {"SMTP_PORT", sink.port()},
                  {"SMTP_USE_TLS", false},
                  {"SMTP_FROM", "alerts@example.test"}};
  Json listed_by_name = smtp;
  listed_by_name["ALLOWED_DESTINATION_HOSTS"] = "localhost";
  configure(listed_by_name);
  service().emit("FORWARD_FAILED", "Forward failed", "m", "error");
  EXPECT_TRUE(receiver.calls().empty());
  EXPECT_TRUE(sink.sessions().empty());
  const auto webhook_errors = audits("ALERT_WEBHOOK_ERROR");
  ASSERT_EQ(webhook_errors.size(), 1u);
  EXPECT_EQ(webhook_errors[0]["parsed"]["error"], "Outbound host '127.0.0.1' is not allowlisted.");
  const auto email_errors = audits("ALERT_EMAIL_ERROR");
  ASSERT_EQ(email_errors.size(), 1u);
  EXPECT_EQ(email_errors[0]["parsed"]["error"], "Outbound host '127.0.0.1' is not allowlisted.");

  Json listed = smtp;
  listed["ALLOWED_DESTINATION_HOSTS"] = "localhost, 127.0.0.1";
  configure(listed);
  service().emit("FORWARD_FAILED", "Forward failed", "m", "error");
  EXPECT_EQ(receiver.calls().size(), 1u);
  EXPECT_EQ(sink.sessions().size(), 1u);
  EXPECT_EQ(audits("ALERT_WEBHOOK_SENT").size(), 1u);
  EXPECT_EQ(audits("ALERT_EMAIL_SENT").size(), 1u);
}

TEST(WebhookUrlRedaction, CredentialsLeaveTheShownUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://hooks.example/services/a", "https://hooks.example/services/a"},
      {"https://user:pw@hooks.example:8443/h?key=1", "https://hooks.example:8443/h?***REDACTED***"},
      {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_webhook_url(url), shown) << url;
}

TEST_F(AlertEmit, EmailWithoutSmtpHostIsSkippedAndAudited) {
  add_rule({{"notify_in_app", false}, {"notify_email", true}, {"email_to", "ops@example.test"}});
  service().emit("FORWARD_FAILED", "Forward failed", "m", "error");
  const auto skipped = audits("ALERT_EMAIL_SKIPPED");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["parsed"],
            (OrderedJson{{"reason", "smtp_not_configured"}, {"to", "ops@example.test"}}));
  EXPECT_TRUE(audits("ALERT_EMAIL_SENT").empty());

  // A host without any sender is not configured either.
  configure(Json{{"SMTP_HOST", "127.0.0.1"}});
  service().emit("FORWARD_FAILED", "Forward failed", "m", "error");
  EXPECT_EQ(audits("ALERT_EMAIL_SKIPPED").size(), 2u);
}

TEST_F(AlertEmit, EmailThroughARouteCarriesThePrefixedSubjectAndTheDetails) {
  SmtpSink sink;
  configure(Json{{"SMTP_HOST", "127.0.0.1"},
                 {"SMTP_PORT", sink.port()},
                 {"SMTP_USE_TLS", false},
                 {"SMTP_USERNAME", "alerts@example.test"},
                 {"SMTP_PASSWORD", "smtp-pass-xyz"}});
  const int64_t route = add_route({{"route_type", "SMTP"},
                                   {"target", "oncall@example.test"},
                                   {"config_json", {{"subject_prefix", "[HL7]"}}}});
  const int64_t disabled =
      add_route({{"route_type", "email"}, {"target", "nobody@example.test"}, {"enabled", false}});
  add_rule({{"notify_in_app", false}, {"route_ids", {999, disabled, route}}});

  // A message line holding only "." must not end the mail early.
  service().emit("DEAD_LETTER", "Destination moved to dead letter", "gave up\n.\nend", "critical",
                 1, std::nullopt, "lab", OrderedJson{{"attempts", 3}});

  const auto sessions = sink.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& mail = sessions[0];
  EXPECT_EQ(mail.username, "alerts@example.test");
  EXPECT_EQ(mail.password, "smtp-pass-xyz");
  EXPECT_NE(mail.mail_from.find("alerts@example.test"), std::string::npos);
  ASSERT_EQ(mail.recipients.size(), 1u);
  EXPECT_NE(mail.recipients[0].find("oncall@example.test"), std::string::npos);
  EXPECT_NE(mail.data.find("Subject: [CRITICAL] [HL7] Destination moved to dead letter\r\n"),
            std::string::npos)
      << platform::to_json_text(OrderedJson(mail.data));
  EXPECT_NE(mail.data.find("To: <oncall@example.test>\r\n"), std::string::npos) << mail.data;
  EXPECT_NE(mail.data.find(
                "Event type: DEAD_LETTER\r\nSeverity: critical\r\n\r\ngave up\r\n..\r\nend\r\n\r\n"
                "{\r\n  \"attempts\": 3\r\n}"),
            std::string::npos)
      << platform::to_json_text(OrderedJson(mail.data));

  const auto sent = audits("ALERT_EMAIL_SENT");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["parsed"], (OrderedJson{{"to", "oncall@example.test"},
                                            {"title", "[HL7] Destination moved to dead letter"}}));
  for (const auto& action : {"ALERT_EMAIL_SENT", "ALERT_EMAIL_ERROR", "ALERT_TRIGGERED"}) {
    for (const auto& row : audits(action)) {
      EXPECT_EQ(row.dump().find("smtp-pass-xyz"), std::string::npos) << action;
    }
  }
}

TEST_F(AlertEmit, StartTlsThatTheServerRefusesFailsBeforeAnyLogin) {
  SmtpSink sink;
  configure(Json{{"SMTP_HOST", "127.0.0.1"},
                 {"SMTP_PORT", sink.port()},
                 {"SMTP_FROM", "engine@example.test"},
                 {"SMTP_USERNAME", "u"},
                 {"SMTP_PASSWORD", "never-sent"}});
  add_rule({{"notify_in_app", false}, {"notify_email", true}, {"email_to", "a@example.test"}});
  EXPECT_NO_THROW(service().emit("FORWARD_FAILED", "Forward failed", "m", "error"));

  const auto errors = audits("ALERT_EMAIL_ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["parsed"]["to"], "a@example.test");
  EXPECT_NE(errors[0]["parsed"]["error"].get<std::string>().find("STARTTLS"), std::string::npos);
  const auto sessions = sink.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].password.empty());
  EXPECT_TRUE(sessions[0].data.empty());
}

TEST_F(AlertEmit, RoutesOfOtherKindsAreSkippedWithTheirType) {
  WebhookReceiver receiver;
  const int64_t sms = add_route({{"route_type", "sms"}, {"target", "+100"}});
  const int64_t hook = add_route({{"route_type", "Webhook"}, {"target", receiver.url()}});
  add_rule({{"notify_in_app", false}, {"route_ids", {sms, hook}}});
  service().emit("FORWARD_FAILED", "Forward failed", "m", "error");

  const auto skipped = audits("ALERT_ROUTE_SKIPPED");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["parsed"],
            (OrderedJson{{"route_id", sms}, {"reason", "unsupported route type sms"}}));
  EXPECT_EQ(receiver.calls().size(), 1u);
}

using AlertDigest = AlertFixture;

TEST_F(AlertDigest, CountsGoThroughTheRouteOrElseToTheGivenPeers) {
  service().emit("DEAD_LETTER", "d", "m", "critical");
  service().emit("CHANNEL_ERROR", "c", "m", "error");
  WebhookReceiver route_receiver;
  WebhookReceiver direct_receiver;
  const int64_t route = add_route({{"route_type", "https"}, {"target", route_receiver.url()}});
  // Plain HTTP on a route of type "https" still follows the URL's own scheme.
  DigestRequest through_route;
  through_route.route_id = route;
  through_route.webhook_url = direct_receiver.url();
  const OrderedJson digest = service().send_digest(through_route);
  EXPECT_EQ(digest["open"], 2);
  EXPECT_EQ(digest["critical"], 1);
  EXPECT_TRUE(platform::parse_stored_time(digest["generated_at"].get<std::string>()));
  ASSERT_EQ(route_receiver.calls().size(), 1u);
  EXPECT_TRUE(direct_receiver.calls().empty());
  const OrderedJson body = platform::parse_json_or_discarded(route_receiver.calls()[0].body);
  EXPECT_EQ(body["event_type"], "ALERT_DIGEST");
  EXPECT_EQ(body["title"], "Varnel HL7 alert digest");
  EXPECT_EQ(body["message"], "Open alerts: 2\nCritical alerts: 1");
  EXPECT_EQ(body["severity"], "warning");
  EXPECT_EQ(body["channel_id"], nullptr);
  EXPECT_EQ(body["details"], digest);

  // A disabled route falls back to the recipient and the URL.
  const int64_t off =
      add_route({{"route_type", "webhook"}, {"target", route_receiver.url()}, {"enabled", false}});
  DigestRequest fallback;
  fallback.route_id = off;
  fallback.webhook_url = direct_receiver.url();
  fallback.email_to = "digest@example.test";
  fallback.title = "Nightly";
  service().send_digest(fallback);
  EXPECT_EQ(route_receiver.calls().size(), 1u);
  ASSERT_EQ(direct_receiver.calls().size(), 1u);
  EXPECT_EQ(platform::parse_json_or_discarded(direct_receiver.calls()[0].body)["title"], "Nightly");
  EXPECT_EQ(audits("ALERT_EMAIL_SKIPPED").size(), 1u);

  // With neither, only the counts come back; no row, no event.
  const size_t audit_rows = platform::AuditRepository(config()).list({}, -1).items.size();
  (void)published();
  const OrderedJson quiet = service().send_digest();
  EXPECT_EQ(quiet["open"], 2);
  EXPECT_EQ(platform::AuditRepository(config()).list({}, -1).items.size(), audit_rows);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(alerts().size(), 2u);
}

}  // namespace
}  // namespace tavrin::engine::testing
