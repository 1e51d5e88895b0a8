#include "app/app_factory.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/queueing/queue_manager.h"
#include "engine/scheduling/scheduler_manager.h"
#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/group_commit.h"
#include "platform/repositories/message_repository.h"
#include "platform/repositories/scheduled_job_repository.h"
#include "platform/stop_token.h"
#include "support/eventually.h"
#include "support/silent_peer.h"
#include "support/test_app.h"

namespace tavrin::app {
namespace {

using tavrin::testing::SilentPeer;
using tavrin::testing::TempDir;
using tavrin::testing::test_settings;

TEST(CreateApp, StartLineNamesTheDirectoryAndDatabaseActuallyUsed) {
  TempDir env_dir;
  TempDir moved;
  ::testing::internal::CaptureStderr();
  auto app = create_app(test_settings(env_dir.str()),
                        {{"DATA_DIR", moved.str()}, {"DATABASE_PATH", "/nowhere/else.db"}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string database = (moved.path() / "varnel.db").string();
  EXPECT_NE(
      log.find("TAVRIN data dir resolved to " + moved.str() + " (database: " + database + ")\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(app->config().text("DATABASE_PATH"), database);
  EXPECT_TRUE(std::filesystem::exists(database));
  EXPECT_FALSE(std::filesystem::exists("/nowhere/else.db"));
}

TEST(CreateApp, OverridingOnlyTheDatabasePathHasNoEffect) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  auto app = create_app(test_settings(dir.str()), {{"DATABASE_PATH", (dir / "other.db").string()}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(app->config().text("DATABASE_PATH"), (dir / "varnel.db").string());
  EXPECT_FALSE(std::filesystem::exists(dir / "other.db"));
}

TEST(CreateApp, ServesHttpOnAnEphemeralPort) {
  ::testing::internal::CaptureStderr();
  tavrin::testing::TestApp test_app;
  ::testing::internal::GetCapturedStderr();
  const auto missing = test_app.get("/no/such/route");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("content-type"), "application/json");
  EXPECT_EQ(missing.json()["error"], "Not Found");
  // A second application over the same data directory starts over the existing database.
  ::testing::internal::CaptureStderr();
  auto again = create_app(test_settings(test_app.data_dir().str()), platform::Json::object());
  ::testing::internal::GetCapturedStderr();
  auto conn = platform::get_connection(again->config().text("DATABASE_PATH"));
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'ZX511_ORPHAN_PURGE'"), 2);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM users"), 1);
}

// While the disk is full nothing can be stored: the answer names that cause with the status that
// means it, and the log gives SQLite's reason instead of a type name.
TEST(CreateApp, AFullDiskIsAnsweredAsSuchAndLoggedWithSqlitesReason) {
  ::testing::internal::CaptureStderr();
  tavrin::testing::TestApp test_app(platform::Json{{"CSRF_ENABLED", false}});
  ::testing::internal::GetCapturedStderr();
  platform::GroupCommit& writes = test_app.config().database().group();
  // Every write runs where the file may not grow by one page, as on a disk with no room left.
  platform::BatchSteps full;
  full.open.push_back("PRAGMA max_page_count = 1");
  writes.set_batch_steps(full);

  const std::string large(256 * 1024, 'x');
  const std::string message = "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5\rPID|1||" + large;
  const std::string cause = "The database could not be written: the disk is full.";
  struct Case {
    const char* path;
    platform::OrderedJson body;
    const char* error_key;
  };
  const Case cases[] = {
      {"/api/templates", {{"name", "Full"}, {"content", message}}, "error"},
      {"/api/channels",
       {{"name", "Full"}, {"source_type", "manual"}, {"description", large}},
       "error"},
      {"/api/editor/save", {{"content", message}}, "message"},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    const auto answer = test_app.post_json(c.path, c.body);
    EXPECT_EQ(answer.status, 507) << c.path << " " << answer.body;
    EXPECT_EQ(answer.json()[c.error_key], cause) << c.path;
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("database or disk is full"), std::string::npos) << log;
  EXPECT_EQ(log.find("DatabaseError"), std::string::npos) << log;

  // With room again the same requests are stored.
  platform::BatchSteps room;
  room.open.push_back("PRAGMA max_page_count = 2147483646");
  writes.set_batch_steps(room);
  for (const Case& c : cases) {
    const auto answer = test_app.post_json(c.path, c.body);
    EXPECT_LT(answer.status, 300) << c.path << " " << answer.body;
  }
}

TEST(CreateApp, WorkersStartRowsAreStoredWhenTheFactoryReturns) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  auto app = create_app(test_settings(dir.str()), {{"TAVRIN_START_BACKGROUND_SERVICES", true},
                                                   {"QUEUE_WORKER_ENABLED", true},
                                                   {"SCHEDULER_ENABLED", true},
                                                   {"QUEUE_POLL_INTERVAL_SECONDS", 3600},
                                                   {"SCHEDULER_POLL_INTERVAL_SECONDS", 3600}});
  ::testing::internal::GetCapturedStderr();
  // Read through a connection of its own, as a request right after the start would.
  auto conn = platform::get_connection(app->config().text("DATABASE_PATH"));
  const auto rows = conn.query(
      "SELECT action FROM audit_log WHERE action IN ('QUEUE_WORKER_STARTED', 'SCHEDULER_STARTED') "
      "ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["action"], "QUEUE_WORKER_STARTED");
  EXPECT_EQ(rows[1]["action"], "SCHEDULER_STARTED");
  app->services().get<engine::QueueManager>("queue_manager")->stop();
  app->services().get<engine::SchedulerManager>("scheduler_manager")->stop();
}

class StopApplication : public ::testing::Test {
 protected:
  // The stop is the process's; the next test builds its application over a re-armed one.
  void TearDown() override { platform::process_stop().rearm(); }
};

TEST_F(StopApplication, CutsAScheduledCheckWaitingOnASilentPeer) {
  SilentPeer peer;
  TempDir dir;
  ::testing::internal::CaptureStderr();
  auto app = create_app(test_settings(dir.str()),
                        {{"TAVRIN_START_BACKGROUND_SERVICES", true},
                         {"SCHEDULER_ENABLED", true},
                         {"SCHEDULER_POLL_INTERVAL_SECONDS", 1},
                         {"ALLOWED_DESTINATION_HOSTS", platform::Json::array({"127.0.0.1"})}});
  ::testing::internal::GetCapturedStderr();
  const platform::Config& config = app->config();
  const int64_t job = tavrin::testing::schedule_check_of_silent_peer(config, peer.port());
  // The check has sent its probe and waits for the answer.
  ASSERT_TRUE(tavrin::testing::eventually([&] { return peer.accepted() > 0; }));

  auto stopped = std::async(std::launch::async, [&] {
    stop_application(*app, nullptr, std::chrono::steady_clock::now() + kStopBound);
  });
  // A wide margin, yet a tenth of the check's own time-out.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stopped.get();

  // The job's run is recorded, as a check the stop cut.
  const auto runs = platform::ScheduledJobRepository(config).list_runs(job);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "failed");
  const std::string details = runs[0]["details_json"].dump();
  EXPECT_NE(details.find("The server is stopping."), std::string::npos) << details;
}

}  // namespace
}  // namespace tavrin::app
