/*
 * Exercises what initialize_database does to a new, older, damaged or interrupted file, then
 * sessions, file permissions and password hashes. Most tests prepare the file through the fixture,
 * start it with config_, and inspect the result over a separate connection. A completed start
 * appends one ZX511_ORPHAN_PURGE audit row, so tests that compare starts count that row or set it
 * aside. The OwnerOnlyData tests build their own configuration, and must create the folders and
 * attach a database before initializing.
 */
#include "platform/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/database_handle.h"
#include "platform/passwords.h"
#include "platform/repositories/base.h"
#include "platform/repositories/message_search_index.h"
#include "support/database_fixture.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

// The database has not been initialized when a test begins, so a test can first put older tables
// or a trigger into the file and then start it.
class DatabaseTest : public tavrin::testing::UnstartedDatabaseTest {
 protected:
  // Returns the details of the repair rows, oldest first, so back() belongs to the latest start.
  std::vector<std::string> audit_details() {
    std::vector<std::string> out;
    for (const auto& row : open().query(
             "SELECT details FROM audit_log WHERE action = 'ZX511_ORPHAN_PURGE' ORDER BY id")) {
      out.push_back(row["details"].get<std::string>());
    }
    return out;
  }
};

TEST_F(DatabaseTest, FreshDatabaseHasEveryTableTheSeedsAndOneRepairRow) {
  initialize_database(config_);
  Connection conn = open();
  for (const auto& table : schema_tables()) EXPECT_TRUE(has_table(conn, table)) << table;
  // Pins the number of tables: adding one to the schema or removing one means changing this number
  // too.
  EXPECT_EQ(schema_tables().size(), 20u);
  EXPECT_FALSE(has_table(conn, "schema_migrations"));
  EXPECT_EQ(conn.scalar("PRAGMA journal_mode").get<std::string>(), "wal");
  // SQLite keeps foreign_keys per connection and not in the file, so this shows that the
  // connection from open() turns enforcement on. The WAL mode above is stored in the file itself.
  EXPECT_EQ(conn.scalar("PRAGMA foreign_keys").get<int64_t>(), 1);

  // The repair row is written even when nothing was wrong. It is compared as exact text, so key
  // order and spacing count.
  EXPECT_EQ(audit_details(),
            (std::vector<std::string>{
                "{\"found_orphans\": false, \"purged\": {}, \"unrepairable\": {}}"}));

  const auto templates = conn.query(
      "SELECT name, category, message_type, hl7_version, content, "
      "description FROM templates ORDER BY id");
  ASSERT_EQ(templates.size(), 2u);
  EXPECT_EQ(templates[0]["name"], "ORU R01 Results Sample");
  EXPECT_EQ(templates[0]["category"], "Results");
  EXPECT_EQ(templates[1]["name"], "ADT A01 Admit");
  EXPECT_EQ(templates[1]["hl7_version"], "2.5.1");
  for (const auto& row : templates) {
    const std::string content = row["content"].get<std::string>();
    // HL7 separates segments with a carriage return, so a newline in a template would be wrong,
    // and the last segment carries no separator after it.
    EXPECT_EQ(content.find('\n'), std::string::npos);
    EXPECT_NE(content.back(), '\r');
    EXPECT_EQ(content.rfind("MSH|^~\\&|", 0), 0u);
  }
  const std::string oru = templates[0]["content"].get<std::string>();
  // Five separators and none at the end mean six segments.
  EXPECT_EQ(std::count(oru.begin(), oru.end(), '\r'), 5);

  const auto admin = conn.query_one("SELECT * FROM users");
  ASSERT_TRUE(admin);
  EXPECT_EQ((*admin)["username"], "admin");
  EXPECT_EQ((*admin)["role"], "admin");
  EXPECT_EQ((*admin)["display_name"], "Bootstrap Administrator");
  EXPECT_EQ((*admin)["force_password_change"], 1);
  EXPECT_EQ((*admin)["auth_source"], "local");
  // No configured password: none that anyone could know works.
  const std::string hash = (*admin)["password_hash"].get<std::string>();
  EXPECT_EQ(hash.rfind("pbkdf2_sha256$200000$", 0), 0u);
  for (const char* guess : {"", "admin", "password"}) EXPECT_FALSE(verify_password(guess, hash));

  EXPECT_EQ(conn.query("SELECT name FROM alert_rules ORDER BY id").size(), 3u);
  EXPECT_EQ(conn.scalar("SELECT threshold FROM alert_rules WHERE event_type = 'QUEUE_THRESHOLD'"),
            5);
  EXPECT_EQ(conn.scalar("SELECT name FROM notification_routes"), "Admin inbox");
  const auto jobs = conn.query(
      "SELECT name, enabled, job_type, interval_seconds, config_json, "
      "next_run_at FROM scheduled_jobs ORDER BY id");
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0]["config_json"], "{\"limit\": 25}");
  EXPECT_EQ(jobs[1]["enabled"], 0);
  EXPECT_TRUE(jobs[2]["next_run_at"].is_null());
  EXPECT_EQ(conn.scalar("SELECT config_json FROM integration_profiles"),
            "{\"checks\": [{\"type\": \"filesystem\"}, {\"type\": \"auth_providers\"}]}");
}

TEST_F(DatabaseTest, SecondStartChangesNothingButTheRepairRowAndRefillsEmptiedSeeds) {
  initialize_database(config_);
  {
    Connection conn = open();
    // Two tables are emptied and one keeps a single row of its three, which separates "refill when
    // empty" from "add whatever is missing".
    conn.exec("DELETE FROM templates; DELETE FROM users; DELETE FROM scheduled_jobs WHERE id > 1");
  }
  initialize_database(config_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  // A table with any row left is not seeded again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scheduled_jobs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules"), 3);
  // One repair row for each of the two starts; the deletes above leave audit_log alone.
  EXPECT_EQ(audit_details().size(), 2u);
}

// Every table's rows and the schema, as text, for comparing two states of one file.
std::map<std::string, std::string> contents(Connection& conn) {
  // Keys start with "schema " or "rows ", so a caller can drop a table's rows from the comparison
  // and still compare its definition.
  std::map<std::string, std::string> out;
  for (const auto& row : conn.query("SELECT type, name, sql FROM sqlite_master ORDER BY name")) {
    out["schema " + row["name"].get<std::string>()] = row.dump();
    // Indexes, triggers and views have no rows of their own to read. Tables whose names start with
    // messages_search are compared by definition only.
    if (row["type"] != "table" || row["name"].get<std::string>().rfind("messages_search", 0) == 0) {
      continue;
    }
    std::string rows;
    // Ordering by rowid makes the text the same from one call to the next when the rows are
    // unchanged. A WITHOUT ROWID table has no such column, and this query would fail on it.
    for (const auto& item :
         conn.query("SELECT * FROM " + quote_identifier(row["name"].get<std::string>()) +
                    " ORDER BY rowid")) {
      rows += item.dump() + "\n";
    }
    out["rows " + row["name"].get<std::string>()] = rows;
  }
  return out;
}

TEST_F(DatabaseTest, RestartChangesNoRowButAddsItsRepairRow) {
  initialize_database(config_);
  std::map<std::string, std::string> before;
  {
    Connection conn = open();
    before = contents(conn);
  }
  initialize_database(config_);
  Connection conn = open();
  std::map<std::string, std::string> after = contents(conn);
  // The first start wrote the row with the lowest id, so whatever lies above it was added by the
  // restart.
  const auto added =
      conn.query("SELECT action FROM audit_log WHERE id > (SELECT MIN(id) FROM audit_log)");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["action"], "ZX511_ORPHAN_PURGE");
  before.erase("rows audit_log");
  after.erase("rows audit_log");
  // sqlite_sequence records the last AUTOINCREMENT id of each table, so a new audit row can change
  // it while everything else stays equal. It is dropped from both sides along with the rows of
  // audit_log.
  before.erase("rows sqlite_sequence");
  after.erase("rows sqlite_sequence");
  EXPECT_EQ(after, before);
}

TEST_F(DatabaseTest, InterruptedStartLeavesNothingHalfDoneAndTheNextStartCompletesIt) {
  // The layout of one seeded table, taken from a database made elsewhere, carrying a trigger that
  // stops the start at its seed, after the schema, the repair and the first seeds.
  tavrin::testing::TempDir elsewhere;
  Config other = tavrin::testing::test_settings(elsewhere.str());
  ensure_directories(other);
  Database::open_for(other);
  initialize_database(other);
  // A trigger needs its table to exist, so the CREATE statement is copied from a finished
  // database. Using the real layout keeps the start from tripping over a different table before it
  // reaches the seed.
  const std::string layout = get_connection(other.text("DATABASE_PATH"))
                                 .scalar("SELECT sql FROM sqlite_master WHERE name = 'alert_rules'")
                                 .get<std::string>();
  open().exec(layout +
              "; CREATE TRIGGER interrupt BEFORE INSERT ON alert_rules "
              "BEGIN SELECT RAISE(ABORT, 'interrupted'); END");

  // RAISE(ABORT) fails the first insert into alert_rules, and the error must leave
  // initialize_database instead of being swallowed.
  EXPECT_THROW(initialize_database(config_), DatabaseError);
  {
    Connection conn = open();
    // SQLite can roll back CREATE TABLE like any other change, so the tables made earlier in the
    // failed start must be gone too. Only the alert_rules table and trigger, committed beforehand,
    // remain.
    EXPECT_FALSE(has_table(conn, "templates"));
    EXPECT_FALSE(has_table(conn, "audit_log"));
    EXPECT_FALSE(has_table(conn, "message_counts"));
    conn.exec("DROP TRIGGER interrupt");
  }

  initialize_database(config_);
  Connection conn = open();
  for (const auto& table : schema_tables()) EXPECT_TRUE(has_table(conn, table)) << table;
  // One row, not two: the repair row of the interrupted start was rolled back with the rest.
  EXPECT_EQ(audit_details().size(), 1u);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM templates"), 2);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM alert_rules"), 3);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM integration_profiles"), 1);
}

TEST_F(DatabaseTest, ConfiguredBootstrapPasswordIsHashedNotStored) {
  // The overrides must come before the start, because the administrator is seeded there and only
  // into an empty users table.
  config_.apply_overrides(
      {{"BOOTSTRAP_ADMIN_USERNAME", "root"}, {"BOOTSTRAP_ADMIN_PASSWORD", "Correct-Horse-42"}});
  initialize_database(config_);
  const auto admin = open().query_one("SELECT username, password_hash FROM users");
  EXPECT_EQ((*admin)["username"], "root");
  EXPECT_TRUE(verify_password("Correct-Horse-42", (*admin)["password_hash"].get<std::string>()));
  EXPECT_EQ((*admin)["password_hash"].get<std::string>().find("Correct"), std::string::npos);
}

TEST_F(DatabaseTest, OlderTablesGainTheirMissingColumnsAtTheEnd) {
  {
    Connection conn = open();
    // A channels table lacking the nine columns checked below, with one row in it, so the start
    // has to extend it in place without losing data.
    conn.exec(
        "CREATE TABLE channels (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
        "description TEXT, enabled INTEGER NOT NULL DEFAULT 1, source_type TEXT NOT NULL DEFAULT "
        "'manual', source_config TEXT NOT NULL DEFAULT '{}', filter_config TEXT NOT NULL DEFAULT "
        "'{}', transformer_config TEXT NOT NULL DEFAULT '[]', destination_type TEXT NOT NULL "
        "DEFAULT 'mllp_sender', destination_config TEXT NOT NULL DEFAULT '{}', created_at "
        "TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO channels (name) VALUES ('legacy');");
  }
  initialize_database(config_);
  Connection conn = open();
  const auto columns = existing_columns(conn, "channels");
  // Takes the last nine names in table order. SQLite's ADD COLUMN appends at the end, so their
  // order here is the order in which they are added.
  const std::vector<std::string> tail(columns.end() - 9, columns.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "deployed", "preprocessor_config", "response_transformer_config",
                      "postprocessor_config", "metadata_config", "inbound_data_type",
                      "outbound_data_type", "initial_state", "layout_config"}));
  // The row inserted before the upgrade has no values of its own for the new columns, so it shows
  // their declared defaults.
  const auto row = conn.query_one("SELECT layout_config, initial_state, deployed FROM channels");
  EXPECT_EQ((*row)["layout_config"], "{}");
  EXPECT_EQ((*row)["initial_state"], "stopped");
  EXPECT_EQ((*row)["deployed"], 0);

  // A fresh table gets its step-only columns last.
  const auto runs = existing_columns(conn, "destination_runs");
  EXPECT_EQ(std::vector<std::string>(runs.end() - 3, runs.end()),
            (std::vector<std::string>{"latency_ms", "bytes_sent", "bytes_received"}));
  EXPECT_EQ(existing_columns(conn, "alert_rules").back(), "route_ids_json");
}

TEST_F(DatabaseTest, OrphansAreRepairedAsTheSchemaDeclaresAndAudited) {
  initialize_database(config_);
  {
    Connection conn = open();
    // Enforcement is off for this connection only, which lets it insert rows that point at missing
    // parents. The start below must find them although each insert succeeded.
    conn.exec("PRAGMA foreign_keys=OFF");
    // Channels 77 and 88 do not exist. The two destination_runs point at run 5, which does exist,
    // so they become a matter for repair only once that run is deleted.
    conn.exec(
        "INSERT INTO channels (id, name) VALUES (1, 'kept');"
        "INSERT INTO destinations (channel_id, name) VALUES (1, 'fine'), (77, 'orphan');"
        "INSERT INTO alerts (event_type, channel_id, title, message) VALUES ('X', 77, 't', 'm');"
        "INSERT INTO channel_runs (id, channel_id, status) VALUES (5, 77, 'processed');"
        "INSERT INTO destination_runs (channel_run_id, status) VALUES (5, 'sent'), (5, 'sent');"
        "CREATE TABLE legacy_links (id INTEGER PRIMARY KEY, channel_id INTEGER REFERENCES "
        "channels(id));"
        "INSERT INTO legacy_links (channel_id) VALUES (88);");
  }
  ::testing::internal::CaptureStderr();
  initialize_database(config_);
  const std::string warning = ::testing::internal::GetCapturedStderr();

  // A plain table name counts deleted rows, while table.column counts references set to NULL. The
  // two destination_runs go with run 5 and get no entry of their own, though the count below shows
  // them gone.
  EXPECT_EQ(audit_details().back(),
            "{\"found_orphans\": true, \"purged\": {\"alerts.channel_id\": 1, \"channel_runs\": 1, "
            "\"destinations\": 1}, \"unrepairable\": {\"legacy_links\": 1}}");
  EXPECT_NE(warning.find("ZX-511: 1 foreign-key violation(s) in ['legacy_links'] declare no ON "
                         "DELETE action and were left in place. Audited as ZX511_ORPHAN_PURGE."),
            std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM destinations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM destination_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts WHERE channel_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_links"), 1);

  Connection conn = open();
  try {
    // The start tolerates the row in legacy_links, but this check throws for it, so the two differ
    // on violations that have no declared repair.
    assert_no_foreign_key_violations(conn);
    FAIL() << "violations were not reported";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "1 foreign-key violation(s) remain in ['legacy_links'].");
  }
}

TEST_F(DatabaseTest, OnlyUnrepairableViolationsLeaveFoundOrphansFalse) {
  initialize_database(config_);
  {
    Connection conn = open();
    conn.exec("PRAGMA foreign_keys=OFF");
    conn.exec(
        "CREATE TABLE legacy_links (id INTEGER PRIMARY KEY, channel_id INTEGER REFERENCES "
        "channels(id)); INSERT INTO legacy_links (channel_id) VALUES (88), (89);");
  }
  ::testing::internal::CaptureStderr();
  Connection conn = open();
  // Called directly to get the report itself, on a fresh connection and not the one that turned
  // enforcement off.
  const OrphanReport report = purge_pre_pragma_orphans_audited(conn, config_);
  ::testing::internal::GetCapturedStderr();
  // Only repaired rows make found_orphans true. The two legacy links are counted under
  // unrepairable and leave it false.
  EXPECT_FALSE(report.found_orphans());
  EXPECT_EQ(report.unrepairable, (std::map<std::string, int64_t>{{"legacy_links", 2}}));
}

TEST_F(DatabaseTest, ConcurrentWritersWaitInsteadOfFailing) {
  initialize_database(config_);
  // Few rows per writer: all the writes together take far less than one lock wait even on a busy
  // machine, so only a writer that fails instead of waiting can fail the test.
  constexpr int kThreads = 8;
  constexpr int kRows = 6;
  std::vector<std::thread> threads;
  // Atomic because all eight threads may increment it.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        try {
          // A read followed by a write in one session: the pattern that fails with "database is
          // locked" unless the write lock is taken up front.
          db_session(config_, [&](Connection& conn) {
            // The count goes into the inserted details, so the write depends on the read before it
            // in the same session.
            const auto n = conn.scalar("SELECT COUNT(*) FROM audit_log").get<int64_t>();
            conn.execute("INSERT INTO audit_log (action, details) VALUES (?, ?)", "TEST_WRITE",
                         std::to_string(t) + ":" + std::to_string(n));
          });
        } catch (const std::exception&) {
          // An exception leaving a thread's function would end the whole process, so it is counted
          // here and checked after the join.
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 6 rows each must leave 48; a lost write would show here even if no exception
  // was raised.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'TEST_WRITE'"), kThreads * kRows);
}

TEST_F(DatabaseTest, SessionRollsBackWhenItsWorkThrows) {
  initialize_database(config_);
  // The first insert succeeds and the second is refused, so the row GONE disappears only if the
  // session undoes its earlier work as well.
  EXPECT_THROW(db_session(config_,
                          [&](Connection& conn) {
                            conn.execute("INSERT INTO audit_log (action) VALUES ('GONE')");
                            conn.execute("INSERT INTO messages (direction) VALUES ('IN')");
                          }),
               DatabaseError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'GONE'"), 0);
  try {
    db_session(config_, [&](Connection& conn) {
      conn.execute("INSERT INTO destinations (channel_id, name) VALUES (4242, 'x')");
    });
  } catch (const DatabaseError& error) {
    EXPECT_TRUE(error.is_foreign_key());
    // Only the start of the message is compared, which leaves room for details after SQLite's own
    // text.
    EXPECT_EQ(std::string(error.what()).rfind("FOREIGN KEY constraint failed", 0), 0u);
  }
}

// The data folder and the database hold every message and setting: another account on the
// machine reads none of them, whatever the umask the server was started with.
TEST(OwnerOnlyData, ANewDataFolderAndDatabaseAreTheOwnersAloneUnderTheUsualUmask) {
  using tavrin::testing::mode_of;
  // Must come before the folders and files are made, since the umask applies at creation.
  const tavrin::testing::ScopedUmask usual;
  const tavrin::testing::TempDir root;
  const std::filesystem::path data = root / "data";
  Config config = tavrin::testing::test_settings(data.string());
  ensure_directories(config);
  Database::open_for(config);
  initialize_database(config);
  for (const char* folder : {"", "incoming", "outgoing", "logs", "exports", "workspaces"}) {
    EXPECT_EQ(mode_of(data / folder), 0700u) << folder;
  }
  // SQLite removes -wal and -shm when the last connection closes, so this one stays open, with a
  // write made through it, while the modes are read.
  Connection conn = get_connection(config.text("DATABASE_PATH"));
  conn.execute("INSERT INTO audit_log (action) VALUES ('TEST_WRITE')");
  // SQLite gives its log and shared-memory index the permissions of the database file; the
  // message search's index file, which holds the messages' text too, is made the same way.
  for (const std::string& file :
       {config.text("DATABASE_PATH"), search_index_path(config.text("DATABASE_PATH"))}) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(file + suffix), 0600u) << file << suffix;
    }
  }
}

TEST(OwnerOnlyData, AStartNarrowsAWiderDataFolderAndDatabase) {
  namespace fs = std::filesystem;
  using tavrin::testing::mode_of;
  const tavrin::testing::ScopedUmask usual;
  const tavrin::testing::TempDir root;
  const fs::path data = root / "data";
  const fs::path shared_workspace = root / "shared-workspace";
  for (const fs::path& folder : {data / "outgoing", shared_workspace}) {
    fs::create_directories(folder);
  }
  // The name must match the database file that the settings choose in this folder; otherwise the
  // start would create a second file and leave this one wide.
  const std::string database = (data / "varnel.db").string();
  {
    // A plain connection creates the file, and the block closes it before the start opens the same
    // path.
    Connection older(database);
    older.exec("CREATE TABLE kept (x); INSERT INTO kept VALUES (1)");
  }
  // SQLite does not roll back an empty journal, so this file takes part in the permission check
  // without affecting the data.
  std::ofstream(database + "-journal").close();
  for (const fs::path& path : {data, data / "outgoing", fs::path(database),
                               fs::path(database + "-journal"), shared_workspace}) {
    // Makes sure the files and folders begin readable by others, so the narrow modes below come
    // from the start. The add option keeps the bits already set: a folder made as 0755 stays 0755.
    fs::permissions(path, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
  }

  Config config = tavrin::testing::test_settings(data.string());
  // Must precede ensure_directories, which works from the configured folders; this one lies
  // outside the data folder.
  config.apply_overrides({{"WORKSPACE_DIR", shared_workspace.string()}});
  ensure_directories(config);
  Database::open_for(config);
  initialize_database(config);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "outgoing"), 0700u);
  EXPECT_EQ(mode_of(database), 0600u);
  // The mask 077 keeps the group and other bits only, so the owner's bits are not pinned.
  EXPECT_EQ(mode_of(database + "-journal") & 077, 0u);
  // A workspace folder of its own outside the data folder stays as its owner set it.
  EXPECT_EQ(mode_of(shared_workspace), 0755u);
  EXPECT_EQ(get_connection(database).scalar("SELECT x FROM kept"), 1);
}

TEST(Passwords, HashesVerifyAndMalformedOnesNeverDo) {
  const std::string first = hash_password("s3cret-Value", 1000);
  const std::string second = hash_password("s3cret-Value", 1000);
  // The same password and iteration count still give different strings, because each hash gets its
  // own salt. Two stored hashes therefore cannot be compared to tell whether the passwords match.
  EXPECT_NE(first, second);
  EXPECT_TRUE(verify_password("s3cret-Value", first));
  EXPECT_TRUE(verify_password("s3cret-Value", second));
  EXPECT_FALSE(verify_password("s3cret-value", first));
  // Splits the hash at each '$' into scheme, iteration count, salt and digest, so the malformed
  // hashes below can reuse the good parts and spoil one at a time.
  const auto fields = [&] {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t pos; (pos = first.find('$', start)) != std::string::npos; start = pos + 1) {
      parts.push_back(first.substr(start, pos - start));
    }
    parts.push_back(first.substr(start));
    return parts;
  }();
  // An assertion that stops the test, because the lines below index up to fields[3].
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[2].size(), 24u);
  // A 32-byte SHA-256 result takes 44 base64 characters: 30 bytes fill 40, and the last two take 4
  // with padding.
  EXPECT_EQ(fields[3].size(), 44u);
  // Among the spoiled parts are another scheme, a missing digest, a count that is no number and
  // one beyond 32 bits. The digest cut to 40 characters still decodes, to 30 bytes, so it must
  // fail for its length. An exception would fail the test as well: the answer has to be false.
  const std::string malformed[] = {
      "",
      "pbkdf2_sha1$1000$" + fields[2] + "$" + fields[3],
      "pbkdf2_sha256$1000$" + fields[2],
      "pbkdf2_sha256$many$" + fields[2] + "$" + fields[3],
      "pbkdf2_sha256$1000$" + fields[2] + "$" + fields[3].substr(0, 40),
      "pbkdf2_sha256$1000$***$" + fields[3],
      "pbkdf2_sha256$99999999999$" + fields[2] + "$" + fields[3],
  };
  for (const auto& hash : malformed) EXPECT_FALSE(verify_password("s3cret-Value", hash)) << hash;
}

}  // namespace
}  // namespace tavrin::platform
