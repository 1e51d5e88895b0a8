#include "platform/channel_store_cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/app_factory.h"
#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/repositories/base.h"
#include "support/database_fixture.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// A data directory whose database was written by an older version: the channels table of the
// older layout holding duplicates, an old listener alias, case twins, a pair of file channels
// without an endpoint and a duplicate that still owes deliveries; plus saved connection files.
class MigrationTest : public tavrin::testing::UnstartedDatabaseTest {
 protected:
  std::unique_ptr<app::Application> start(Json overrides = Json::object()) {
    return app::create_app(config_, overrides);
  }
  std::vector<OrderedJson> audit(const std::string& action) {
    std::vector<OrderedJson> out;
    for (const auto& row :
         open().query("SELECT details FROM audit_log WHERE action = ? ORDER BY id", action)) {
      out.push_back(row["details"].is_string()
                        ? OrderedJson::parse(row["details"].get<std::string>())
                        : row["details"]);
    }
    return out;
  }
  int64_t migration_rows() {
    return count("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'A6B_MIGRATION_%'");
  }
  std::vector<fs::path> backups() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind("varnel.db.pre-a6b-", 0) == 0) {
        out.push_back(entry.path());
      }
    }
    return out;
  }

  void write_file(const std::string& relative, const std::string& text) {
    const fs::path path = fs::path(config_.text("WORKSPACE_DIR")) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  void build_older_store() {
    {
      Connection conn = open();
      conn.exec(
          "CREATE TABLE channels (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
          "description TEXT, enabled INTEGER NOT NULL DEFAULT 1, "
          "source_type TEXT NOT NULL DEFAULT 'manual', source_config TEXT NOT NULL DEFAULT '{}', "
          "filter_config TEXT NOT NULL DEFAULT '{}', transformer_config TEXT NOT NULL DEFAULT "
          "'[]', "
          "destination_type TEXT NOT NULL DEFAULT 'mllp_sender', "
          "destination_config TEXT NOT NULL DEFAULT '{}', "
          "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
          "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
      const char* insert =
          "INSERT INTO channels (name, source_type, source_config, destination_type, "
          "destination_config, created_at) VALUES (?, ?, ?, ?, ?, ?)";
      const std::string ris = R"({"host": "ris.local", "port": 2575})";
      const std::string api = R"({"host": "api.local", "port": 8080})";
      conn.execute(insert, "ADT Out", "manual", "{}", "mllp_sender", ris, "2024-01-01 10:00:00");
      conn.execute(insert, "adt out ", "manual", "{}", "mllp_sender", ris, "2024-02-01 10:00:00");
      conn.execute(insert, "Lab In", "mllp_listener", R"({"port": 6000})", "mllp_sender", "{}",
                   "2024-01-05 10:00:00");
      conn.execute(insert, "Lab In", "listener", R"({"port": 6001})", "mllp_sender", "{}",
                   "2024-01-06 10:00:00");
      conn.execute(insert, "Files", "manual", "{}", "file_writer", R"({"directory": "/srv/a"})",
                   "2024-01-01 10:00:00");
      conn.execute(insert, "Files", "manual", "{}", "file_writer", R"({"directory": "/srv/b"})",
                   "2024-02-01 10:00:00");
      conn.execute(insert, "Queue Out", "manual", "{}", "http_sender", api, "2024-01-01 10:00:00");
      conn.execute(insert, "Queue Out", "manual", "{}", "http_sender", api, "2024-03-01 10:00:00");
    }
    // The start-up schema adds the newer columns and every other table.
    initialize_database(config_);
    Connection conn = open();
    conn.execute(
        "INSERT INTO destinations (channel_id, name, destination_type, destination_config) "
        "VALUES (1, 'RIS', 'mllp_sender', ?)",
        std::string(R"({"host": "ris.local", "port": 2575})"));
    conn.execute("INSERT INTO channel_runs (channel_id, status) VALUES (1, 'processed')");
    conn.execute("INSERT INTO destination_runs (channel_run_id, status) VALUES (1, 'sent')");
    conn.execute(
        "INSERT INTO message_queue (channel_id, payload_message, status) VALUES (7, 'MSH|', "
        "'retry')");
    conn.execute(
        "INSERT INTO message_queue (channel_id, payload_message, status) "
        "VALUES (7, 'MSH|', 'completed')");

    write_file("clients/General/connections/adt.connection.json",
               R"({"name": "ADT Out", "channelId": "channel-2"})");
    write_file("clients/General/connections/gone.connection.json",
               R"({"name": "Gone", "channelId": "channel-99"})");
    write_file("clients/North/connections/broken.connection.json", "{not json");
  }
};

TEST_F(MigrationTest, OlderStoreIsCleanedOnceWithBackupAndAuditRows) {
  build_older_store();

  const OrderedJson plan = plan_channel_store_cleanup(config_);
  EXPECT_EQ(plan["channel_count"], 8);
  EXPECT_EQ(plan["source_type_normalizations"],
            OrderedJson::parse(R"([{"channel_id": 3, "name": "Lab In", "from": "mllp_listener",
                                    "to": "listener"}])"));
  EXPECT_EQ(plan["source_type_distribution"],
            OrderedJson::parse(R"({"manual": 6, "mllp_listener": 1, "listener": 1})"));
  // The file channels have no endpoint and stay unique; the queued duplicate is kept.
  EXPECT_EQ(plan["duplicate_groups"], OrderedJson::parse(R"([
      {"key": "adt out|outbound|ris.local:2575", "name": "adt out ", "direction": "outbound",
       "endpoint": "ris.local:2575", "keep_channel_id": 2, "remove_channel_ids": [1],
       "member_channel_ids": [1, 2]},
      {"key": "queue out|outbound|api.local:8080", "name": "Queue Out", "direction": "outbound",
       "endpoint": "api.local:8080", "keep_channel_id": 8, "remove_channel_ids": [],
       "member_channel_ids": [7, 8], "retained_channel_ids": [7]}])"));
  EXPECT_EQ(plan["name_variants"], OrderedJson::parse(R"([{"casefold_name": "adt out",
      "distinct_names": ["ADT Out", "adt out "], "channel_ids": [1, 2]}])"));
  EXPECT_EQ(plan["workspace_files"], OrderedJson::parse(R"({
      "matched": [{"path": "clients/General/connections/adt.connection.json",
                   "channelId": "channel-2", "name": "adt out"}],
      "stale_unmatched": [
        {"path": "clients/General/connections/gone.connection.json", "channelId": "channel-99",
         "name": "gone"},
        {"path": "clients/North/connections/broken.connection.json", "channelId": "",
         "name": "broken"}]})"));
  EXPECT_EQ(plan["name_inventory"][0],
            OrderedJson::parse(R"({"id": 1, "name": "ADT Out", "direction": "outbound",
                                   "endpoint": "ris.local:2575", "source_type": "manual"})"));

  start();

  const OrderedJson summary = OrderedJson::parse(R"({"migration_id": "a6b_ssot_connection_dedupe",
      "channel_count": 8, "source_type_normalizations": 1,
      "source_type_distribution": {"manual": 6, "mllp_listener": 1, "listener": 1},
      "duplicate_groups": 2, "duplicates_removed": 1, "name_variants": 1,
      "workspace_matched": 1, "workspace_stale": 2})");
  EXPECT_EQ(audit("A6B_MIGRATION_DRYRUN"), std::vector<OrderedJson>{summary});

  // The backup, readable by its owner alone, holds the store as it was.
  const auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(made[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    Connection backup(made[0].string());
    EXPECT_EQ(backup.scalar("SELECT COUNT(*) FROM channels"), 8);
    EXPECT_EQ(backup.scalar("SELECT source_type FROM channels WHERE id = 3"), "mllp_listener");
    EXPECT_EQ(backup.scalar("SELECT COUNT(*) FROM schema_migrations"), 0);
  }

  // The store: the older twin is gone with its destinations and runs, the alias is mended, and
  // the channels without an endpoint and the one with queued work remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels WHERE id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM destinations WHERE channel_id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM destination_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_queue WHERE channel_id = 7"), 2);
  EXPECT_EQ(open().scalar("SELECT source_type FROM channels WHERE id = 3"), "listener");
  EXPECT_EQ(open().scalar("SELECT source_type FROM channels WHERE id = 4"), "listener");
  EXPECT_EQ(count("PRAGMA user_version"), kChannelStoreCleanupUserVersion);

  const std::string backup_path = made[0].string();
  EXPECT_EQ(audit("A6B_MIGRATION_SOURCE_TYPE_NORMALIZED"),
            std::vector<OrderedJson>{plan["source_type_normalizations"][0]});
  OrderedJson removed = OrderedJson::parse(R"({"removed_channel_id": 1, "kept_channel_id": 2,
      "name": "adt out ", "direction": "outbound", "endpoint": "ris.local:2575"})");
  removed["reversible_via_backup"] = backup_path;
  EXPECT_EQ(audit("A6B_MIGRATION_DEDUPE_REMOVED"), std::vector<OrderedJson>{removed});
  ASSERT_EQ(audit("A6B_MIGRATION_DEDUPE_RETAINED").size(), 1u);
  EXPECT_EQ(audit("A6B_MIGRATION_DEDUPE_RETAINED")[0]["retained_channel_id"], 7);
  EXPECT_EQ(audit("A6B_MIGRATION_WORKSPACE_STALE").size(), 2u);
  EXPECT_EQ(audit("A6B_MIGRATION_NAME_VARIANT"),
            std::vector<OrderedJson>{plan["name_variants"][0]});
  OrderedJson applied = summary;
  applied["backup"] = backup_path;
  applied["removed_channel_ids"] = OrderedJson::array({1});
  EXPECT_EQ(audit("A6B_MIGRATION_APPLIED"), std::vector<OrderedJson>{applied});
  const auto marker = open().query_one(
      "SELECT details FROM schema_migrations WHERE migration_id = ?", kChannelStoreCleanupId);
  ASSERT_TRUE(marker);
  OrderedJson marker_details = summary;
  marker_details["backup"] = backup_path;
  EXPECT_EQ(OrderedJson::parse((*marker)["details"].get<std::string>()), marker_details);
  // Connection files are reported, never changed.
  EXPECT_TRUE(fs::exists(fs::path(config_.text("WORKSPACE_DIR")) /
                         "clients/General/connections/gone.connection.json"));

  // A later start finds the marker and does nothing at all.
  const int64_t rows = migration_rows();
  start();
  EXPECT_EQ(migration_rows(), rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels"), 7);
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_EQ(run_channel_store_cleanup(config_)["status"], "skipped");
}

TEST_F(MigrationTest, FailedApplyChangesNothingIsAuditedAndIsTriedAgain) {
  build_older_store();
  open().exec(
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON channels "
      "BEGIN SELECT RAISE(ABORT, 'deletes are refused'); END");

  start();
  const auto failed =
      open().query("SELECT details FROM audit_log WHERE action = 'A6B_MIGRATION_FAILED'");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["details"].get<std::string>().find("deletes are refused"), std::string::npos);
  // The normalisation that ran before the refusal was rolled back with everything else.
  EXPECT_EQ(open().scalar("SELECT source_type FROM channels WHERE id = 3"), "mllp_listener");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), 0);
  EXPECT_EQ(count("PRAGMA user_version"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'A6B_MIGRATION_APPLIED'"), 0);
  EXPECT_EQ(backups().size(), 1u);

  open().exec("DROP TRIGGER refuse_delete");
  start();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'A6B_MIGRATION_APPLIED'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels"), 7);
}

TEST_F(MigrationTest, FailedApplyWithoutBackupKeepsItsDryRunRow) {
  // Nothing to clean, so the dry run and the application share one transaction; the marker's
  // insert is refused.
  open().exec(
      "CREATE TABLE schema_migrations (migration_id TEXT PRIMARY KEY, "
      "applied_at TIMESTAMP NOT NULL, details TEXT);"
      "CREATE TRIGGER refuse_marker BEFORE INSERT ON schema_migrations "
      "BEGIN SELECT RAISE(ABORT, 'markers are refused'); END");

  start();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'A6B_MIGRATION_DRYRUN'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'A6B_MIGRATION_APPLIED'"), 0);
  const auto failed =
      open().query("SELECT details FROM audit_log WHERE action = 'A6B_MIGRATION_FAILED'");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["details"].get<std::string>().find("markers are refused"), std::string::npos);
  EXPECT_EQ(count("PRAGMA user_version"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), 0);
  EXPECT_TRUE(backups().empty());

  open().exec("DROP TRIGGER refuse_marker");
  start();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'A6B_MIGRATION_DRYRUN'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'A6B_MIGRATION_APPLIED'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), 1);
  EXPECT_EQ(count("PRAGMA user_version"), kChannelStoreCleanupUserVersion);
}

TEST_F(MigrationTest, FreshDatabaseIsMarkedWithoutBackupAndDisabledRunsNothing) {
  start();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'A6B_MIGRATION_DRYRUN'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'A6B_MIGRATION_APPLIED'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), 1);
  EXPECT_TRUE(backups().empty());

  tavrin::testing::TempDir other;
  Config disabled = tavrin::testing::test_settings(other.str());
  app::create_app(disabled, Json{{"A6B_MIGRATION_ENABLED", false}});
  Connection conn = get_connection(disabled.text("DATA_DIR") + "/varnel.db");
  EXPECT_FALSE(has_table(conn, "schema_migrations"));
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'A6B_%'"), 0);
}

}  // namespace
}  // namespace tavrin::platform
