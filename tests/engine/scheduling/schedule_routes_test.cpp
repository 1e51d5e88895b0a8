#include "engine/scheduling/schedule_routes.h"

#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "platform/service_registry.h"
#include "scheduler_fixture.h"
#include "support/route_call.h"
#include "support/test_app.h"

namespace tavrin::engine::testing {
namespace {

class ScheduleRoutes : public SchedulerFixture, public tavrin::testing::ApiRoutes {
 protected:
  void SetUp() override {
    SchedulerFixture::SetUp();
    remove_seeded_jobs();
    services_.put("scheduler_manager", scheduler_);
    mount_api([this](http::RouteGroup& api) {
      add_schedule_routes(api, web::WebContext{config_, &services_});
    });
  }
};

TEST_F(ScheduleRoutes, JobsAreCreatedSavedListedAndDeletedWithTheirAudits) {
  const auto created =
      call("POST", "/api/schedules",
           {{"name", "Hook digest"},
            {"job_type", "alert_digest"},
            {"interval_seconds", 600},
            {"config_json",
             {{"webhook_url", "https://ops:s3cret@hooks.test/x"}, {"password", "hunter2"}}}});
  ASSERT_EQ(created.status, 201);
  const int64_t id = json(created)["id"].get<int64_t>();
  EXPECT_EQ(json(created)["success"], true);

  // Credentials never leave in an answer, and a save of the masked form keeps them.
  const auto listed = json(call("GET", "/api/schedules"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(listed.dump().find("s3cret"), std::string::npos);
  OrderedJson edited = listed[0];
  edited["interval_seconds"] = 900;
  ASSERT_EQ(call("PUT", "/api/schedules/" + std::to_string(id), edited).status, 200);
  const OrderedJson stored = job(id);
  EXPECT_EQ(stored["interval_seconds"], 900);
  EXPECT_EQ(stored["config_json"]["password"], "hunter2");
  EXPECT_EQ(stored["config_json"]["webhook_url"], "https://ops:s3cret@hooks.test/x");

  ASSERT_EQ(call("DELETE", "/api/schedules/" + std::to_string(id)).status, 200);
  EXPECT_FALSE(jobs().get(id));
  for (const char* action : {"SCHEDULE_CREATED", "SCHEDULE_UPDATED", "SCHEDULE_DELETED"}) {
    const auto rows = audits(action);
    ASSERT_EQ(rows.size(), 1u) << action;
    EXPECT_EQ(platform::parse_json_or_discarded(rows[0]["details"].get<std::string>())["job_id"],
              id);
  }
}

TEST_F(ScheduleRoutes, RefusalsAnswerJsonAndStoreNothing) {
  const int64_t id = add_job({{"job_type", "metrics_cleanup"}});
  const std::string missing = std::to_string(id + 100);
  struct Case {
    const char* method;
    std::string target;
    OrderedJson body;
    int status;
  };
  const Case cases[] = {
      {"POST",
       "/api/schedules",
       {{"name", "x"}, {"job_type", "queue_process"}, {"interval_seconds", "often"}},
       400},
      {"POST", "/api/schedules", {{"job_type", "queue_process"}}, 400},
      {"POST",
       "/api/schedules",
       {{"name", "x"},
        {"job_type", "queue_process"},
        {"config_json", {{"token", "***REDACTED***"}}}},
       400},
      {"PUT",
       "/api/schedules/" + std::to_string(id),
       {{"name", "x"}, {"job_type", "q"}, {"interval_seconds", "often"}},
       400},
      {"PUT", "/api/schedules/" + missing, {{"name", "x"}, {"job_type", "queue_process"}}, 404},
      {"DELETE", "/api/schedules/" + missing, nullptr, 404},
      {"POST", "/api/schedules/" + missing + "/run", nullptr, 404},
      {"POST", "/api/schedules/99999999999999999999999/run", nullptr, 404},
  };
  for (const Case& c : cases) {
    const auto response = call(c.method, c.target, c.body);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(json(response).contains("error")) << c.method << " " << c.target << response.body;
  }
  EXPECT_EQ(jobs().list().size(), 1u);
  EXPECT_EQ(job(id)["name"], "job \"metrics_cleanup\"");
  EXPECT_TRUE(runs(id).empty());
}

TEST_F(ScheduleRoutes, ProcessingAndRunningNowAnswerTheJobResults) {
  // Nothing due: an empty list and no event.
  events("");
  auto processed = json(call("POST", "/api/schedules/process"));
  EXPECT_EQ(processed, (OrderedJson{{"success", true}, {"results", OrderedJson::array()}}));
  EXPECT_TRUE(events("schedules_changed").empty());

  const int64_t first = add_job({{"job_type", "metrics_cleanup"}});
  const int64_t second = add_job({{"job_type", "unknown_thing"}});
  processed = json(call("POST", "/api/schedules/process?limit=1"));
  ASSERT_EQ(processed["results"].size(), 1u);
  processed = json(call("POST", "/api/schedules/process?limit=abc"));
  ASSERT_EQ(processed["results"].size(), 1u);
  EXPECT_EQ(processed["results"][0]["job_id"], second);
  EXPECT_EQ(processed["results"][0]["status"], "failed");
  EXPECT_EQ(processed["results"][0]["error"], "Unsupported scheduled job type: unknown_thing");
  EXPECT_EQ(audits("SCHEDULES_PROCESSED").size(), 3u);

  const auto ran = json(call("POST", "/api/schedules/" + std::to_string(first) + "/run"));
  EXPECT_EQ(ran["success"], true);
  EXPECT_EQ(ran["result"]["job_id"], first);
  EXPECT_EQ(ran["result"]["status"], "completed");
  EXPECT_EQ(ran["result"]["details"]["deleted"], 0);
  const auto run_audits = audits("SCHEDULE_RUN_NOW");
  ASSERT_EQ(run_audits.size(), 1u);
  EXPECT_EQ(platform::parse_json_or_discarded(run_audits[0]["details"].get<std::string>()),
            (OrderedJson{{"job_id", first}, {"status", "completed"}}));

  // The run list, newest first, narrowed to one job when asked; a job id that is no number
  // does not narrow.
  const auto all = json(call("GET", "/api/schedules/runs"));
  EXPECT_EQ(all.size(), 3u);
  const auto of_first = json(call("GET", "/api/schedules/runs?job_id=" + std::to_string(first)));
  ASSERT_EQ(of_first.size(), 2u);
  EXPECT_GT(of_first[0]["id"].get<int64_t>(), of_first[1]["id"].get<int64_t>());
  EXPECT_EQ(json(call("GET", "/api/schedules/runs?job_id=x&limit=1")).size(), 1u);
}

}  // namespace
}  // namespace tavrin::engine::testing

namespace tavrin::engine::testing {
namespace {

TEST(SchedulerInTheApplication, StartsWithTheBackgroundServicesAndServesTheSeededJobs) {
  tavrin::testing::TestApp app(
      Json{{"TAVRIN_START_BACKGROUND_SERVICES", true}, {"SCHEDULER_POLL_INTERVAL_SECONDS", 3600}});
  const auto scheduler = app.app().services().get<SchedulerManager>("scheduler_manager");
  ASSERT_TRUE(scheduler);
  EXPECT_TRUE(scheduler->running());
  const auto listed = app.get("/api/schedules").json();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "Alert digest");
  scheduler->stop();
  EXPECT_FALSE(scheduler->running());
}

}  // namespace
}  // namespace tavrin::engine::testing
