/*
 * Runs a scheduler against a real job store and checks what a run leaves behind: the job row, the
 * run history, the published events and the outside effect, such as a delivered message or a
 * deleted metric. Jobs are reached in two ways: process_due_jobs picks up whatever is due, while
 * run_job_now takes one id whether it is due or not. Tests that count results or work with their
 * own jobs call remove_seeded_jobs first, because the store starts out with three seeded ones.
 * Tests that compare exact times pin a TestClock before the first run, and the next run is worked
 * out from that frozen time.
 */
#include "engine/scheduling/scheduler_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "engine/alerts/alert_peers.h"
#include "engine/delivery/delivery_peers.h"
#include "engine/mllp/mllp.h"
#include "engine/mllp/peers.h"
#include "hl7/codec/validation.h"
#include "platform/clock.h"
#include "platform/repositories/channel_repository.h"
#include "scheduler_fixture.h"
#include "support/eventually.h"

namespace tavrin::engine::testing {
namespace {

using platform::parse_stored_time;

// Segments are separated by a bare carriage return, as HL7 v2 requires. The delivery tests compare
// what the peer received with this text byte for byte, so a change of separator or field shows up
// there.
constexpr const char* kAdt =
    "MSH|^~\\&|LAB|FAC|EHR|FAC|20260301100000||ADT^A01|SCH1|P|2.5.1\rPID|1||42^^^MAIN^MR||DOE^JANE";

// Unwraps the parse result without a check, so pass it only literals that are well-formed times.
platform::TimePoint at(const char* iso) { return parse_stored_time(iso).value(); }

TEST_F(SchedulerFixture, SeededJobsRunAtTheFirstPassAndAreRescheduledFromTheirEnd) {
  // The clock stands still until advance is called, so the start and the end of a run carry the
  // same time and the expected values below are exact.
  platform::TestClock clock(at("2026-03-01T10:00:00Z"));
  // Reading events also drains them, which the emptiness check after the second pass depends on.
  // This first read throws away whatever the setup published.
  events("");

  const auto results = scheduler_->process_due_jobs();
  // The disabled "Alert digest" is not due; the two enabled seeds have never run.
  ASSERT_EQ(results.size(), 2u);
  // Keyed by name, because neither the order of the list nor the ids of the seeded rows are
  // assumed.
  std::map<std::string, OrderedJson> by_name;
  for (const auto& stored : jobs().list()) by_name[stored["name"].get<std::string>()] = stored;
  const OrderedJson worker = by_name.at("Queue worker");
  const OrderedJson cleanup = by_name.at("Metrics cleanup");
  EXPECT_EQ(worker["last_status"], "completed");
  // The worker's interval is one minute: 10:00:00 plus 60 s gives 10:01:00. The cleanup below runs
  // daily, so its next run is the same time on the following day.
  EXPECT_EQ(worker["next_run_at"], "2026-03-01T10:01:00+00:00");
  EXPECT_EQ(worker["last_run_at"], "2026-03-01T10:00:00+00:00");
  EXPECT_TRUE(worker["last_error"].is_null());
  EXPECT_EQ(cleanup["next_run_at"], "2026-03-02T10:00:00+00:00");
  EXPECT_TRUE(by_name.at("Alert digest")["last_run_at"].is_null());

  const auto worker_runs = runs(worker["id"].get<int64_t>());
  ASSERT_EQ(worker_runs.size(), 1u);
  EXPECT_EQ(worker_runs[0]["status"], "completed");
  EXPECT_EQ(worker_runs[0]["started_at"], "2026-03-01T10:00:00+00:00");
  // An empty queue still reports its list, as an empty array, so readers of the history find the
  // key on an idle run too.
  EXPECT_EQ(worker_runs[0]["details_json"]["processed"], OrderedJson::array());
  const auto cleanup_runs = runs(cleanup["id"].get<int64_t>());
  ASSERT_EQ(cleanup_runs.size(), 1u);
  EXPECT_EQ(cleanup_runs[0]["details_json"]["deleted"], 0);

  // One event covers the whole pass and carries the number of jobs that ran, instead of one event
  // per job.
  const auto changed = events("schedules_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["count"], 2);

  // Nothing is due until the worker's minute has passed; then only the worker runs.
  EXPECT_TRUE(scheduler_->process_due_jobs().empty());
  EXPECT_TRUE(events("schedules_changed").empty());
  // At 10:00:59 the worker's next run is still a second away. One more second makes the clock
  // equal to next_run_at, and the job runs, so the due check includes equality.
  clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(scheduler_->process_due_jobs().empty());
  clock.advance(std::chrono::seconds(1));
  const auto again = scheduler_->process_due_jobs();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].job_id, worker["id"]);
  // Counted from the second run: 10:01:00 plus 60 s.
  EXPECT_EQ(job(worker["id"].get<int64_t>())["next_run_at"], "2026-03-01T10:02:00+00:00");
}

TEST_F(SchedulerFixture, AQueueJobDeliversDueItemsThroughTheEngine) {
  remove_seeded_jobs();
  // The peer gets its complete framed reply up front, so the acknowledgement has to be built from
  // the same message that will be delivered.
  const std::string ack = hl7::build_ack(kAdt, "AA");
  test::OneShotPeer peer(frame_mllp(ack));
  const platform::ChannelRepository channels(*config_);
  const int64_t channel_id = channels.create(
      OrderedJson{{"name", "Lab"},
                  {"destinations",
                   {{{"name", "Peer"},
                     {"destination_type", "mllp_sender"},
                     {"destination_config", {{"host", "127.0.0.1"}, {"port", peer.port()}}}}}}});
  // Read back from the store because the destination's id is assigned there, and the queue item
  // below has to name it.
  const OrderedJson destination = channels.get(channel_id).value()["destinations"][0];
  const int64_t item =
      queue_->repository().enqueue(OrderedJson{{"channel_id", channel_id},
                                               {"destination_id", destination["id"]},
                                               {"destination_name", "Peer"},
                                               {"destination_type", "mllp_sender"},
                                               {"payload_message", kAdt}});
  // The limit is given as text on purpose: a number stored as a string in config_json must still
  // let the job run.
  const int64_t id = add_job({{"job_type", "queue_process"}, {"config_json", {{"limit", "5"}}}});

  const JobResult result = scheduler_->run_job_now(id);
  EXPECT_EQ(result.status, "completed");
  ASSERT_EQ(result.details["processed"].size(), 1u);
  EXPECT_EQ(result.details["processed"][0]["success"], true);
  // The payload travels unchanged; MLLP framing is the one thing added to it.
  EXPECT_EQ(peer.received(), frame_mllp(kAdt));
  EXPECT_EQ(queue_->repository().get(item).value()["status"], "completed");
}

TEST_F(SchedulerFixture, AStaleRecoveryJobReturnsItemsLeftInDelivery) {
  remove_seeded_jobs();
  const int64_t channel_id =
      platform::ChannelRepository(*config_).create(OrderedJson{{"name", "Lab"}});
  const int64_t item = queue_->repository().enqueue(
      OrderedJson{{"channel_id", channel_id}, {"payload_message", kAdt}});
  // Puts the item in the state of a delivery whose owner has gone: locked under a name that no
  // worker here answers to.
  ASSERT_TRUE(queue_->repository().lock(item, "pid-gone"));
  // The lock time is moved back to the year 2000 straight in the table, so the lock counts as
  // stale at once and the test need not wait for it to age.
  platform::get_connection(config_->text("DATABASE_PATH"))
      .execute("UPDATE message_queue SET locked_at = '2000-01-01T00:00:00+00:00' WHERE id = ?",
               item);
  const JobResult result = scheduler_->run_job_now(add_job({{"job_type", "queue_recover"}}));
  EXPECT_EQ(result.status, "completed");
  ASSERT_EQ(result.details["recovered"].size(), 1u);
  EXPECT_EQ(result.details["recovered"][0]["id"], item);
  // Checks just that the item has left "processing"; which state the recovery picks is left open
  // here.
  EXPECT_NE(queue_->repository().get(item).value()["status"], "processing");
}

TEST_F(SchedulerFixture, ADigestJobSendsTheDigestToAnSmtpSink) {
  // The sink has to exist before configure, since its port goes into the SMTP settings.
  SmtpSink sink;
  configure(Json{{"SMTP_HOST", "127.0.0.1"},
                 {"SMTP_PORT", sink.port()},
                 {"SMTP_USE_TLS", false},
                 {"SMTP_FROM", "engine@lab.test"}});
  // One critical alert is the whole input, so the digest's open and critical counts must both be
  // 1.
  alerts_->emit("CHANNEL_ERROR", "Broken", "a failure", "critical");
  const int64_t id =
      add_job({{"job_type", "alert_digest"},
               {"config_json", {{"title", "Night digest"}, {"email_to", "ops@lab.test"}}}});

  const JobResult result = scheduler_->run_job_now(id);
  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(result.details["digest"]["open"], 1);
  EXPECT_EQ(result.details["digest"]["critical"], 1);
  // The job may return before the sink has filed the finished session, so the test polls for it
  // before reading index 0.
  ASSERT_TRUE(tavrin::testing::eventually([&] { return sink.sessions().size() == 1; }));
  const auto session = sink.sessions()[0];
  ASSERT_EQ(session.recipients.size(), 1u);
  EXPECT_NE(session.recipients[0].find("ops@lab.test"), std::string::npos);
  EXPECT_NE(session.data.find("Night digest"), std::string::npos);
}

TEST_F(SchedulerFixture, ACleanupJobDeletesOnlyMetricsPastTheRetention) {
  remove_seeded_jobs();
  // With seven days of retention, the two metrics below sit one day on either side of the limit:
  // the one aged 8 days goes, the one aged 6 days stays.
  configure(Json{{"CONNECTOR_MONITOR_RETENTION_DAYS", 7}});
  const OrderedJson channel = {{"id", nullptr}, {"name", "Lab"}};
  const OrderedJson destination = {{"name", "Peer"}, {"destination_type", "tcp_sender"}};
  const DispatchResult sent{"sent", "ok", "", std::nullopt, 1, 3};
  const int64_t old = monitor_->record_destination_result(channel, destination, sent, "a", "b");
  const int64_t young = monitor_->record_destination_result(channel, destination, sent, "a", "b");
  // The age is computed by SQLite from the real time. This test pins no TestClock, so the cleanup
  // and the database measure from the same present.
  platform::get_connection(config_->text("DATABASE_PATH"))
      .execute("UPDATE connector_metrics SET created_at = datetime('now', '-8 days') WHERE id = ?",
               old);
  platform::get_connection(config_->text("DATABASE_PATH"))
      .execute("UPDATE connector_metrics SET created_at = datetime('now', '-6 days') WHERE id = ?",
               young);

  const JobResult result = scheduler_->run_job_now(add_job({{"job_type", "metrics_cleanup"}}));
  EXPECT_EQ(result.details["deleted"], 1);
  const auto left = monitor_->repository().recent(10);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], young);
}

TEST_F(SchedulerFixture, AChannelTriggerRunsTheSchedulerChannelsAndDispatchesTheirDestinations) {
  remove_seeded_jobs();
  HttpPeer peer([](http::RouteGroup& group, HttpPeer& self) {
    group.post("/in", [&self](http::Request& request) {
      self.record(request);
      return http::Response::text("thanks", 200);
    });
  });
  const platform::ChannelRepository channels(*config_);
  // The source type "scheduler" is what the trigger selects on. The manual channel created after
  // it is the counterexample that must not appear among the runs.
  const int64_t scheduled =
      channels.create(OrderedJson{{"name", "Nightly"},
                                  {"source_type", "scheduler"},
                                  {"destinations",
                                   {{{"name", "Web"},
                                     {"destination_type", "http_sender"},
                                     {"destination_config", {{"url", peer.url("/in")}}}}}}});
  channels.create(OrderedJson{{"name", "By hand"}, {"source_type", "manual"}});
  const int64_t id =
      add_job({{"job_type", "channel_trigger"}, {"config_json", {{"message", kAdt}}}});

  const JobResult result = scheduler_->run_job_now(id);
  EXPECT_EQ(result.status, "completed");
  ASSERT_EQ(result.details["runs"].size(), 1u);
  EXPECT_EQ(result.details["runs"][0]["channel_id"], scheduled);
  const auto calls = peer.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The HTTP body is the configured message as it stands, without the MLLP frame that the queue
  // test sees.
  EXPECT_EQ(calls[0].body, kAdt);
  // The dispatch was measured.
  const auto metrics = monitor_->repository().recent(10);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0]["status"], "sent");
  EXPECT_EQ(metrics[0]["destination_name"], "Web");
  EXPECT_EQ(metrics[0]["channel_id"], scheduled);
}

TEST_F(SchedulerFixture, FailingJobsAreRecordedAsFailedAndRescheduled) {
  remove_seeded_jobs();
  platform::TestClock clock(at("2026-03-01T10:00:00Z"));
  // The false argument leaves the scheduler without its collaborators, which is what produces the
  // "not configured" errors and the runs that do nothing in the table below.
  configure(Json::object(), false);
  struct Case {
    const char* type;
    const char* status;
    std::optional<std::string> error;
  };
  // "Reboot" comes back as "reboot" in the error: job types are lower-cased, so the spelling of
  // the type does not decide whether it is supported.
  const Case cases[] = {
      {"Reboot", "failed", "Unsupported scheduled job type: reboot"},
      {"integration_profile", "failed", "Integration service is not configured."},
      {"channel_trigger", "failed", "Interface engine is not configured."},
      // Without the queue, the alert service and the monitor these do nothing and succeed.
      {"queue_process", "completed", std::nullopt},
      {"queue_recover", "completed", std::nullopt},
      {"alert_digest", "completed", std::nullopt},
      {"metrics_cleanup", "completed", std::nullopt},
  };
  // Results are matched by job id, so the order in which the pass takes the jobs does not matter.
  // The pointers stay valid because the table outlives the map.
  std::map<int64_t, const Case*> by_id;
  for (const Case& c : cases) {
    by_id[add_job({{"job_type", c.type}, {"interval_seconds", 120}})] = &c;
  }
  const auto results = scheduler_->process_due_jobs();
  // Seven results for seven jobs: a failing job is reported like the others and does not end the
  // pass.
  ASSERT_EQ(results.size(), std::size(cases));
  for (const JobResult& result : results) {
    const Case& c = *by_id.at(result.job_id);
    EXPECT_EQ(result.status, c.status) << c.type;
    EXPECT_EQ(result.error, c.error) << c.type;
    const OrderedJson stored = job(result.job_id);
    EXPECT_EQ(stored["last_status"], c.status) << c.type;
    // Failed jobs move on by their interval as well, 10:00:00 plus 120 s. Without that a broken
    // job would be due again at the very next pass.
    EXPECT_EQ(stored["next_run_at"], "2026-03-01T10:02:00+00:00") << c.type;
    const auto recorded = runs(result.job_id);
    ASSERT_EQ(recorded.size(), 1u) << c.type;
    EXPECT_EQ(recorded[0]["status"], c.status) << c.type;
    if (c.error) {
      EXPECT_EQ(stored["last_error"], *c.error) << c.type;
      EXPECT_EQ(recorded[0]["error"], *c.error) << c.type;
      EXPECT_EQ(recorded[0]["details_json"], OrderedJson::object()) << c.type;
    }
  }
  // A later success clears the error.
  const int64_t flaky = add_job({{"job_type", "reboot"}});
  scheduler_->run_job_now(flaky);
  // The type is changed in the table between two runs of the same id. The second run reads the row
  // again, finds a type that completes without a monitor, and has to replace the stored error with
  // null.
  platform::get_connection(config_->text("DATABASE_PATH"))
      .execute("UPDATE scheduled_jobs SET job_type = 'metrics_cleanup' WHERE id = ?", flaky);
  scheduler_->run_job_now(flaky);
  EXPECT_TRUE(job(flaky)["last_error"].is_null());
  EXPECT_EQ(job(flaky)["last_status"], "completed");
}

TEST_F(SchedulerFixture, ADisabledJobRunsOnlyOnDemandAndItsNextRunMoves) {
  remove_seeded_jobs();
  platform::TestClock clock(at("2026-03-01T10:00:00Z"));
  // Created without an interval. The next run expected below is 10:05:00, so the default comes out
  // at 300 s.
  const int64_t id = add_job({{"job_type", "metrics_cleanup"}, {"enabled", false}});
  EXPECT_TRUE(scheduler_->process_due_jobs().empty());
  const JobResult result = scheduler_->run_job_now(id);
  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(runs(id).size(), 1u);
  // The next run is moved although the job is disabled; the passes leave it alone because of its
  // flag, not because of its time.
  EXPECT_EQ(job(id)["next_run_at"], "2026-03-01T10:05:00+00:00");
  // Running one job publishes nothing.
  EXPECT_TRUE(events("schedules_changed").empty());
  // An unknown id throws, unlike a job that fails, whose error is returned in the result and
  // recorded.
  EXPECT_THROW(scheduler_->run_job_now(id + 1000), ScheduledJobNotFound);
}

TEST_F(SchedulerFixture, ADueJobIsClaimedOnceWhateverNumberOfPassesReachIt) {
  remove_seeded_jobs();
  const int64_t id = add_job({{"job_type", "metrics_cleanup"}});

  // Two passes that read the job while it was due: only the first claim takes it.
  const auto seen = jobs().due_jobs(platform::utc_now_iso(), 25);
  ASSERT_EQ(seen.size(), 1u);
  // The claim is a compare-and-set: the second argument is the next run the pass saw, here none as
  // the job has never run. The first call replaces it with 2099, so the second, still expecting
  // none, finds a different value and loses.
  EXPECT_TRUE(jobs().claim_due(id, std::nullopt, "2099-01-01T00:00:00+00:00"));
  EXPECT_FALSE(jobs().claim_due(id, std::nullopt, "2099-01-01T00:00:00+00:00"));
  // A pass that read the job before the claim runs nothing.
  EXPECT_TRUE(scheduler_->process_due_jobs().empty());
  EXPECT_TRUE(runs(id).empty());

  // Many passes at once, on threads as the scheduler thread and the process route would be.
  const int64_t raced = add_job({{"job_type", "metrics_cleanup"}, {"name", "raced"}});
  constexpr int kPasses = 8;
  std::latch start(kPasses);
  std::atomic<int> ran{0};
  std::vector<std::thread> passes;
  for (int i = 0; i < kPasses; ++i) {
    passes.emplace_back([&] {
      // Holds the threads back until the eighth has arrived, so the passes start together and
      // really compete for the claim.
      start.arrive_and_wait();
      ran += static_cast<int>(scheduler_->process_due_jobs().size());
    });
  }
  // Joining comes before the checks, so the counter and the run history are final when they are
  // read.
  for (auto& pass : passes) pass.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(runs(raced).size(), 1u);
}

TEST_F(SchedulerFixture, TheThreadStartsOnceRunsDueJobsAndStops) {
  // Polling every 50 ms lets the thread reach the seeded worker well within the wait below.
  configure(Json{{"SCHEDULER_POLL_INTERVAL_SECONDS", 0.05}});
  scheduler_->start();
  // The second start must change nothing; the single SCHEDULER_STARTED audit entry further down
  // proves it.
  scheduler_->start();
  EXPECT_TRUE(scheduler_->running());
  // If the seeded worker is not found this stays 0, and the wait below then fails for lack of
  // runs.
  int64_t worker = 0;
  for (const auto& stored : jobs().list()) {
    if (stored["name"] == "Queue worker") worker = stored["id"].get<int64_t>();
  }
  ASSERT_TRUE(tavrin::testing::eventually([&] { return !runs(worker).empty(); }));
  scheduler_->stop();
  EXPECT_FALSE(scheduler_->running());
  EXPECT_EQ(audits("SCHEDULER_STARTED").size(), 1u);
  EXPECT_EQ(audits("SCHEDULER_STOPPED").size(), 1u);

  // With the scheduler disabled, start returns without a thread and without an audit entry, so the
  // count stays at the 1 from before.
  configure(Json{{"SCHEDULER_ENABLED", false}});
  scheduler_->start();
  EXPECT_FALSE(scheduler_->running());
  EXPECT_EQ(audits("SCHEDULER_STARTED").size(), 1u);
}

}  // namespace
}  // namespace tavrin::engine::testing
