#include "engine/alerts/alert_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "alert_fixture.h"
#include "platform/http/router.h"
#include "platform/service_registry.h"
#include "support/route_call.h"
#include "web/accounts/secret_masking.h"

namespace tavrin::engine::testing {
namespace {

// The alert routes on an "/api" group of their own, answered in-process by the router.
class AlertRoutes : public AlertFixture, public tavrin::testing::ApiRoutes {
 protected:
  void SetUp() override {
    AlertFixture::SetUp();
    mount();
  }
  void mount() {
    mount_api([this](http::RouteGroup& api) {
      add_alert_routes(api, web::WebContext{config_, &services_});
    });
  }
};

TEST_F(AlertRoutes, AlertRulesAreCreatedListedUpdatedAndDeletedWithAudits) {
  const auto created =
      call("POST", "/api/alert-rules",
           {{"name", "Zeta"}, {"event_type", "DEAD_LETTER"}, {"route_ids", {3, 5}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const int64_t id = json(created)["id"].get<int64_t>();
  EXPECT_EQ(json(created)["success"], true);
  ASSERT_EQ(call("POST", "/api/alert-rules", {{"name", "Alpha"}, {"event_type", "*"}}).status, 201);

  const OrderedJson listed = json(call("GET", "/api/alert-rules"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "Alpha");
  EXPECT_EQ(listed[1]["route_ids"], (OrderedJson{3, 5}));

  OrderedJson changed = listed[1];
  changed["threshold"] = 4;
  EXPECT_EQ(json(call("PUT", "/api/alert-rules/" + std::to_string(id), changed))["success"], true);
  EXPECT_EQ(platform::AlertRuleRepository(config()).get(id)->at("threshold"), 4);

  // An id that does not exist changes nothing and answers 404.
  EXPECT_EQ(call("PUT", "/api/alert-rules/9999", changed).status, 404);
  EXPECT_EQ(call("DELETE", "/api/alert-rules/9999").status, 404);
  EXPECT_EQ(platform::AlertRuleRepository(config()).list().size(), 2u);

  EXPECT_EQ(call("DELETE", "/api/alert-rules/" + std::to_string(id)).status, 200);
  EXPECT_FALSE(platform::AlertRuleRepository(config()).get(id));

  EXPECT_EQ(audits("ALERT_RULE_CREATED")[0]["parsed"], (OrderedJson{{"rule_id", id}}));
  EXPECT_EQ(audits("ALERT_RULE_UPDATED")[0]["parsed"], (OrderedJson{{"rule_id", id}}));
  EXPECT_EQ(audits("ALERT_RULE_DELETED").back()["parsed"], (OrderedJson{{"rule_id", id}}));
  EXPECT_EQ(audits("ALERT_RULE_CREATED")[0]["actor"], "system");
}

TEST_F(AlertRoutes, PayloadsTheStoresRefuseAnswer400AndStoreNothing) {
  struct Case {
    const char* path;
    OrderedJson body;
  };
  const Case cases[] = {
      {"/api/alert-rules", {{"name", "x"}, {"event_type", "*"}, {"threshold", "lots"}}},
      {"/api/alert-rules", {{"event_type", "*"}}},
      {"/api/alert-rules", OrderedJson::object()},
      {"/api/notification-routes", {{"name", "no target"}}},
      {"/api/notification-routes",
       {{"name", "masked"}, {"target", "a@b"}, {"config_json", {{"password", web::MASK}}}}},
  };
  for (const auto& c : cases) {
    const auto response = call("POST", c.path, c.body);
    EXPECT_EQ(response.status, 400) << c.path << " " << platform::to_json_text(c.body);
    EXPECT_TRUE(json(response).contains("error")) << response.body;
  }
  EXPECT_TRUE(platform::AlertRuleRepository(config()).list().empty());
  EXPECT_TRUE(platform::NotificationRouteRepository(config()).list().empty());
  EXPECT_TRUE(audits("ALERT_RULE_CREATED").empty());

  // A name already taken is the table's refusal.
  ASSERT_EQ(call("POST", "/api/notification-routes", {{"name", "n"}, {"target", "t"}}).status, 201);
  EXPECT_EQ(call("POST", "/api/notification-routes", {{"name", "n"}, {"target", "u"}}).status, 400);
}

TEST_F(AlertRoutes, RouteCredentialsAreMaskedInAnswersAndKeptThroughEdits) {
  const auto created = call("POST", "/api/notification-routes",
                            {{"name", "Relay"},
                             {"route_type", "webhook"},
                             {"target", "https://hooks.example/x"},
                             {"config_json", {{"subject_prefix", "[x]"}, {"api_key", "k-123"}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const int64_t id = json(created)["id"].get<int64_t>();

  const OrderedJson listed = json(call("GET", "/api/notification-routes"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["config_json"]["api_key"], web::MASK);
  EXPECT_EQ(listed[0]["config_json"]["subject_prefix"], "[x]");

  OrderedJson edited = listed[0];
  edited["name"] = "Relay 2";
  ASSERT_EQ(call("PUT", "/api/notification-routes/" + std::to_string(id), edited).status, 200);
  const auto stored = platform::NotificationRouteRepository(config()).get(id);
  EXPECT_EQ((*stored)["name"], "Relay 2");
  EXPECT_EQ((*stored)["config_json"]["api_key"], "k-123");
  EXPECT_EQ(audits("NOTIFICATION_ROUTE_UPDATED")[0]["parsed"], (OrderedJson{{"route_id", id}}));
}

// Webhook URLs carry their keys in the query or the user information: both leave masked, and an
// edit sent back with the masks keeps the stored URL.
TEST_F(AlertRoutes, WebhookUrlCredentialsAreMaskedInRulesAndRoutesAndKeptThroughEdits) {
  const std::string mask(web::MASK);
  struct Case {
    std::string path;
    const char* url_key;
    OrderedJson body;
    std::string stored_url;
    std::string shown_url;
  };
  const Case cases[] = {
      {"/api/notification-routes",
       "target",
       {{"name", "Teams"}, {"route_type", "webhook"}},
       "https://hooks.example/in?token=t-123&channel=ops",
       "https://hooks.example/in?token=" + mask + "&channel=ops"},
      {"/api/alert-rules",
       "webhook_url",
       {{"name", "Errors"}, {"event_type", "*"}, {"notify_webhook", true}},
       "https://bot:pw9@chat.example/v1/spaces/AA/messages?key=k-456&thread=t1",
       "https://" + mask + "@chat.example/v1/spaces/AA/messages?key=" + mask + "&thread=t1"},
  };
  for (const auto& c : cases) {
    OrderedJson body = c.body;
    body[c.url_key] = c.stored_url;
    const auto created = call("POST", c.path, body);
    ASSERT_EQ(created.status, 201) << created.body;
    const int64_t id = json(created)["id"].get<int64_t>();

    const auto listed = call("GET", c.path);
    for (const char* secret : {"t-123", "k-456", "pw9"}) {
      EXPECT_EQ(listed.body.find(secret), std::string::npos) << c.path << ": " << secret;
    }
    ASSERT_EQ(json(listed).size(), 1u) << c.path;
    OrderedJson edited = json(listed)[0];
    EXPECT_EQ(edited[c.url_key], c.shown_url) << c.path;
    EXPECT_EQ(edited["name"], c.body["name"]) << c.path;

    edited["name"] = "Edited";
    ASSERT_EQ(call("PUT", c.path + "/" + std::to_string(id), edited).status, 200) << c.path;
    const auto stored = c.url_key == std::string("target")
                            ? platform::NotificationRouteRepository(config()).get(id)
                            : platform::AlertRuleRepository(config()).get(id);
    EXPECT_EQ((*stored)["name"], "Edited") << c.path;
    EXPECT_EQ((*stored)[c.url_key], c.stored_url) << c.path;
  }
}

TEST_F(AlertRoutes, AlertsAreListedFilteredCountedAndAcknowledged) {
  service().emit("DEAD_LETTER", "d1", "m", "critical");
  service().emit("CHANNEL_ERROR", "c1", "m", "error");
  const int64_t last = service().emit("CHANNEL_ERROR", "c2", "m", "error").at(0);
  (void)published();

  struct Case {
    const char* query;
    int64_t total;
    size_t items;
  };
  const Case cases[] = {
      {"", 3, 3},
      {"?limit=1", 3, 1},
      {"?limit=2&offset=2", 3, 1},
      {"?limit=lots&offset=x", 3, 3},
      {"?severity=critical", 1, 1},
      {"?event_type=CHANNEL_ERROR", 2, 2},
      {"?status=acknowledged", 0, 0},
      {"?channel_id=abc", 3, 3},
  };
  for (const auto& c : cases) {
    const OrderedJson page = json(call("GET", std::string("/api/alerts") + c.query));
    EXPECT_EQ(page["total"], c.total) << c.query;
    EXPECT_EQ(page["items"].size(), c.items) << c.query;
  }
  EXPECT_EQ(json(call("GET", "/api/alerts"))["items"][0]["id"], last);  // newest first

  EXPECT_EQ(json(call("GET", "/api/alerts/stats")), (OrderedJson{{"open", 3}, {"critical", 1}}));
  const auto ack = call("POST", "/api/alerts/" + std::to_string(last) + "/acknowledge");
  ASSERT_EQ(ack.status, 200) << ack.body;
  EXPECT_EQ(json(ack), (OrderedJson{{"success", true}}));
  EXPECT_EQ(json(call("GET", "/api/alerts/stats"))["open"], 2);
  const auto row = platform::AlertRepository(config()).get(last);
  EXPECT_EQ((*row)["status"], "acknowledged");
  EXPECT_EQ((*row)["acknowledged_by"], "system");
  EXPECT_EQ(audits("ALERT_ACKNOWLEDGED")[0]["details"],
            "Acknowledged alert " + std::to_string(last));
  EXPECT_TRUE(published().empty());

  EXPECT_EQ(call("POST", "/api/alerts/4242/acknowledge").status, 404);
  EXPECT_EQ(call("POST", "/api/alerts/abc/acknowledge").status, 404);
}

TEST_F(AlertRoutes, IdsThatNameNoRecordAnswer404AndAuditNothing) {
  const auto rule = call("POST", "/api/alert-rules", {{"name", "Kept"}, {"event_type", "*"}});
  ASSERT_EQ(rule.status, 201) << rule.body;
  const auto route =
      call("POST", "/api/notification-routes", {{"name", "Kept"}, {"target", "a@b"}});
  ASSERT_EQ(route.status, 201) << route.body;
  const int64_t alert = service().emit("CHANNEL_ERROR", "c", "m", "error").at(0);
  const std::string missing = "987654";
  struct Case {
    const char* method;
    std::string target;
    OrderedJson body;
    const char* error;
  };
  const Case cases[] = {
      {"PUT",
       "/api/alert-rules/" + missing,
       {{"name", "x"}, {"event_type", "*"}},
       "Alert rule not found."},
      {"DELETE", "/api/alert-rules/" + missing, nullptr, "Alert rule not found."},
      {"PUT",
       "/api/notification-routes/" + missing,
       {{"name", "x"}, {"target", "t"}},
       "Notification route not found."},
      {"DELETE", "/api/notification-routes/" + missing, nullptr, "Notification route not found."},
      {"POST", "/api/alerts/" + missing + "/acknowledge", nullptr, "Alert not found."},
  };
  for (const Case& c : cases) {
    const auto response = call(c.method, c.target, c.body);
    EXPECT_EQ(response.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(json(response), (OrderedJson{{"error", c.error}})) << c.method << " " << c.target;
  }
  for (const char* action :
       {"ALERT_RULE_UPDATED", "ALERT_RULE_DELETED", "NOTIFICATION_ROUTE_UPDATED",
        "NOTIFICATION_ROUTE_DELETED", "ALERT_ACKNOWLEDGED"}) {
    EXPECT_TRUE(audits(action).empty()) << action;
  }
  EXPECT_EQ(platform::AlertRuleRepository(config()).list().size(), 1u);
  EXPECT_EQ(platform::NotificationRouteRepository(config()).list().size(), 1u);
  EXPECT_EQ((*platform::AlertRepository(config()).get(alert))["status"], "open");
}

TEST_F(AlertRoutes, EveryRouteIsGuardedWhenSignInIsRequired) {
  configure(Json{{"AUTH_REQUIRED", true}});
  mount();
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/alerts"},
      {"GET", "/api/alerts/stats"},
      {"POST", "/api/alerts/1/acknowledge"},
      {"GET", "/api/alert-rules"},
      {"POST", "/api/alert-rules"},
      {"PUT", "/api/alert-rules/1"},
      {"DELETE", "/api/alert-rules/1"},
      {"GET", "/api/notification-routes"},
      {"POST", "/api/notification-routes"},
      {"PUT", "/api/notification-routes/1"},
      {"DELETE", "/api/notification-routes/1"},
  };
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(call(method, path, {{"name", "n"}, {"event_type", "*"}, {"target", "t"}}).status, 401)
        << method << " " << path;
  }
  EXPECT_TRUE(platform::AlertRuleRepository(config()).list().empty());
}

}  // namespace
}  // namespace tavrin::engine::testing
