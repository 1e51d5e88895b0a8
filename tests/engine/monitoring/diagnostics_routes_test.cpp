#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>

#include "platform/repositories/user_repository.h"
#include "support/ports.h"
#include "support/test_app.h"
#include "web/auth.h"
#include "web/session_auth.h"

namespace tavrin::engine::testing {
namespace {

using platform::Json;
using platform::OrderedJson;

constexpr const char* kCsrf = "test-csrf-token";

// The routes as a signed-in administrator calls them, with the session's CSRF token.
class DiagnosticsRoutes : public ::testing::Test {
 protected:
  DiagnosticsRoutes() {
    const int64_t id =
        platform::UserRepository(app_.config())
            .create({{"username", "admin-user"}, {"role", "admin"}, {"password_hash", "unused"}});
    web::Session session;
    session.set("user_id", id);
    session.set("expires_at", web::session_expiration(app_.config()));
    session.set("csrf_token", kCsrf);
    cookie_ = std::string(web::kSessionCookieName) + "=" +
              session.encode(app_.config().text("SECRET_KEY"));
  }
  tavrin::testing::HttpResult send(const std::string& method, const std::string& path,
                                   const OrderedJson& body = OrderedJson::object()) {
    return app_.request(
        method, path, platform::to_json_text(body),
        {{"Content-Type", "application/json"}, {"X-CSRF-Token", kCsrf}, {"Cookie", cookie_}});
  }
  Poco::Net::ServerSocket open_{Poco::Net::SocketAddress("127.0.0.1", 0)};
  int closed_port_ = tavrin::testing::refused_port();
  OrderedJson passing() const {
    return {{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", open_.address().port()}};
  }
  OrderedJson failing() const {
    return {{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", closed_port_}};
  }
  tavrin::testing::TestApp app_;
  std::string cookie_;
};

TEST_F(DiagnosticsRoutes, ProfilesAreManagedRunAndTheirRunsListed) {
  const auto created =
      send("POST", "/api/integrations/profiles",
           {{"name", "Peers"},
            {"config_json", {{"checks", {passing(), failing()}}, {"smtp_password", "hunter2"}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const int64_t id = created.json()["id"].get<int64_t>();
  const auto listed = app_.get("/api/integrations/profiles");
  EXPECT_EQ(listed.json().size(), 2u);  // with the seeded one
  EXPECT_EQ(listed.body.find("hunter2"), std::string::npos);

  const auto run = send("POST", "/api/integrations/profiles/" + std::to_string(id) + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json()["status"], "warning");
  EXPECT_EQ(run.json()["summary"], "1 / 2 checks passed");
  EXPECT_EQ(run.body.find("hunter2"), std::string::npos);
  const auto runs = app_.get("/api/integrations/runs?profile_id=" + std::to_string(id)).json();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "warning");
  EXPECT_EQ(app_.get("/api/integrations/runs?profile_id=" + std::to_string(id + 1)).json().size(),
            0u);

  const std::string missing = std::to_string(id + 100);
  EXPECT_EQ(send("PUT", "/api/integrations/profiles/" + missing, {{"name", "x"}}).status, 404);
  EXPECT_EQ(send("DELETE", "/api/integrations/profiles/" + missing).status, 404);
  const auto not_found = send("POST", "/api/integrations/profiles/" + missing + "/run");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.json()["error"], "Integration profile not found.");
  EXPECT_EQ(send("POST", "/api/integrations/profiles", {{"config_json", "{}"}}).status, 400);
  EXPECT_EQ(send("DELETE", "/api/integrations/profiles/" + std::to_string(id)).status, 200);
}

TEST_F(DiagnosticsRoutes, AdHocChecksAreGradedTogether) {
  struct Case {
    OrderedJson checks;
    const char* status;
  };
  const Case cases[] = {
      {OrderedJson::array(), "passed"},
      {{passing(), passing()}, "passed"},
      {{passing(), failing()}, "warning"},
      {{failing(), {{"type", "nope"}}}, "failed"},
  };
  for (const Case& c : cases) {
    const auto answer = send("POST", "/api/integrations/check", {{"checks", c.checks}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["status"], c.status) << c.checks.dump();
    EXPECT_EQ(answer.json()["results"].size(), c.checks.size());
  }
  EXPECT_EQ(send("POST", "/api/integrations/check", {{"checks", "tcp"}}).status, 400);
  EXPECT_EQ(send("POST", "/api/integrations/check").json()["status"], "passed");

  const auto quick = send("POST", "/api/integrations/quick-hl7-ack-test", {{"role", "receiver"}});
  ASSERT_EQ(quick.status, 200);
  EXPECT_EQ(quick.json()["resultCode"], "local_ack_generated");
  EXPECT_EQ(quick.json()["ackCode"], "AA");
}

TEST_F(DiagnosticsRoutes, AScheduledProfileRunIsRecordedWithTheProfilesGrade) {
  const int64_t profile = send("POST", "/api/integrations/profiles",
                               {{"name", "Two of three"},
                                {"config_json", {{"checks", {passing(), passing(), failing()}}}}})
                              .json()["id"]
                              .get<int64_t>();
  const int64_t job = send("POST", "/api/schedules",
                           {{"name", "Diagnostics"},
                            {"job_type", "integration_profile"},
                            {"config_json", {{"profile_id", profile}}}})
                          .json()["id"]
                          .get<int64_t>();
  const auto ran = send("POST", "/api/schedules/" + std::to_string(job) + "/run");
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(ran.json()["result"]["status"], "warning");
  EXPECT_EQ(ran.json()["result"]["details"]["result"]["summary"], "2 / 3 checks passed");

  const int64_t orphan = send("POST", "/api/schedules",
                              {{"name", "Gone"},
                               {"job_type", "integration_profile"},
                               {"config_json", {{"profile_id", profile + 100}}}})
                             .json()["id"]
                             .get<int64_t>();
  const auto failed = send("POST", "/api/schedules/" + std::to_string(orphan) + "/run");
  EXPECT_EQ(failed.json()["result"]["status"], "failed");
  EXPECT_EQ(failed.json()["result"]["error"], "Integration profile not found.");
}

}  // namespace
}  // namespace tavrin::engine::testing
