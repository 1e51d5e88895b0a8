/*
 * Checks how a configuration and its database object live together: Database::open_for attaches
 * one, sessions and audit writes reach it through the configuration, and detaching the last holder
 * closes its files. Results are read from outside as well, through the -wal and -shm files and the
 * process's own descriptors. Copies of a configuration share one database. A configuration with
 * none attached, or naming another file than the attached one, is refused with std::logic_error
 * before a file appears.
 */
#include "platform/database_handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/database.h"
#include "platform/repositories/base.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// The descriptors this process holds open on files under `folder`.
int descriptors_under(const fs::path& folder) {
  // Links under /proc/self/fd show resolved paths, so the folder must be resolved too or a symlink
  // in it would hide every match. The closing slash keeps "first" from also counting files in a
  // sibling such as "first2".
  const std::string prefix = fs::canonical(folder).string() + "/";
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    // A link that cannot be read is skipped instead of throwing. A file deleted while still open
    // keeps its old path with " (deleted)" after it, so it still counts.
    if (!error && target.string().rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// Makes the folders but attaches no database; the caller decides when, or whether, to call
// Database::open_for.
Config data_settings(const tavrin::testing::TempDir& dir, const std::string& name) {
  Config config = tavrin::testing::test_settings((dir / name).string());
  ensure_directories(config);
  return config;
}

int64_t audit_rows_of(const Config& config, const std::string& actor) {
  return db_session(
      config,
      [&](Connection& conn) {
        return conn.scalar("SELECT COUNT(*) FROM audit_log WHERE actor = ?", actor).get<int64_t>();
      },
      DbSession::Mode::read);
}

TEST(DatabaseHandle, TwoDatabasesOpenedAndClosedInTurnEachCloseTheirFiles) {
  tavrin::testing::TempDir dir;
  for (int round = 1; round <= 2; ++round) {
    for (const std::string name : {"first", "second"}) {
      Config config = data_settings(dir, name);
      const std::string path = config.text("DATABASE_PATH");
      // A weak pointer lets the test watch the database without holding it; a shared one would
      // keep the files open past the detach below.
      std::weak_ptr<Database> opened = Database::open_for(config);
      initialize_database(config);
      log_audit(config, "HANDLE", "written", name);
      log_audit(config, "HANDLE", "read back", name);
      // The file outlives each round and gains two rows in it: 2 after the first, 4 after the
      // second.
      EXPECT_EQ(audit_rows_of(config, name), 2 * round) << name;
      // Open connections keep the log in place between operations.
      EXPECT_TRUE(fs::exists(path + "-wal")) << name;
      EXPECT_GT(descriptors_under(dir / name), 0) << name;

      config.attach_database(nullptr);  // the last holder lets go
      EXPECT_TRUE(opened.expired());
      // The last connection closed: the log was copied into the file and removed, and nothing
      // of this process holds the folder's files any more.
      EXPECT_FALSE(fs::exists(path + "-wal")) << name;
      EXPECT_FALSE(fs::exists(path + "-shm")) << name;
      EXPECT_EQ(descriptors_under(dir / name), 0) << name;
    }
  }
  // Side by side, each closes its own files only.
  Config first = data_settings(dir, "first");
  Config second = data_settings(dir, "second");
  Database::open_for(first);
  Database::open_for(second);
  log_audit(first, "HANDLE", "side by side", "first");
  log_audit(second, "HANDLE", "side by side", "second");
  // Two rounds of two rows, plus the one just written, make 5.
  EXPECT_EQ(audit_rows_of(first, "first"), 5);
  EXPECT_EQ(audit_rows_of(second, "second"), 5);
  EXPECT_EQ(audit_rows_of(first, "second"), 0);
  first.attach_database(nullptr);
  EXPECT_EQ(descriptors_under(dir / "first"), 0);
  EXPECT_GT(descriptors_under(dir / "second"), 0);
  EXPECT_TRUE(fs::exists(second.text("DATABASE_PATH") + "-wal"));
}

TEST(DatabaseHandle, EveryCopyOfTheConfigurationSharesTheOneDatabase) {
  tavrin::testing::TempDir dir;
  Config config = data_settings(dir, "data");
  const std::shared_ptr<Database> database = Database::open_for(config);
  const Config copy = config;
  EXPECT_EQ(&config.database(), database.get());
  EXPECT_EQ(&copy.database(), database.get());
  EXPECT_EQ(&copy.database().pool(), &database->pool());
  EXPECT_EQ(&copy.database().group(), &database->group());
  EXPECT_EQ(database->path(), config.text("DATABASE_PATH"));
  // Setting the same path again keeps the database reachable.
  config.set("DATABASE_PATH", database->path());
  EXPECT_EQ(&config.database(), database.get());
}

// The message of the std::logic_error `use` throws, or "" when it throws none.
std::string refusal(const std::function<void()>& use) {
  try {
    // Only std::logic_error and its subclasses are caught; another exception passes through and
    // fails the running test.
    use();
  } catch (const std::logic_error& error) {
    return error.what();
  }
  return "";
}

TEST(DatabaseHandle, AConfigurationWithoutItsDatabaseRefusesEverySessionAndTouchesNoFile) {
  tavrin::testing::TempDir dir;
  Config config = data_settings(dir, "data");
  const std::string path = config.text("DATABASE_PATH");
  const std::string none = "no database is attached to this configuration";
  const std::vector<std::function<void()>> uses = {
      [&] { DbSession session(config); },
      [&] { DbSession session(config, DbSession::Mode::read); },
      [&] { DbSession session(config, DbSession::Mode::write_alone); },
      [&] { grouped_write(config, [](Connection&) {}); },
      [&] { log_audit(config, "HANDLE", "refused"); },
      [&] { initialize_database(config); },
  };
  for (size_t i = 0; i < uses.size(); ++i) EXPECT_EQ(refusal(uses[i]), none) << i;
  EXPECT_FALSE(fs::exists(path));

  // A copy pointed at another file refuses too, until it names the database's file again.
  Database::open_for(config);
  initialize_database(config);
  Config moved = config;
  moved.set("DATABASE_PATH", (dir / "elsewhere.db").string());
  // The copy still shares the attached database, and set accepted the new path without throwing;
  // the mismatch is reported when the configuration is used.
  EXPECT_EQ(refusal([&] { log_audit(moved, "HANDLE", "refused"); }),
            "DATABASE_PATH " + (dir / "elsewhere.db").string() +
                " is not the file of the attached database " + path);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.db"));
  moved.set("DATABASE_PATH", path);
  log_audit(moved, "HANDLE", "written", "moved back");
  // Written through the copy and read through the original, so both reach the same file.
  EXPECT_EQ(audit_rows_of(config, "moved back"), 1);
}

}  // namespace
}  // namespace tavrin::platform
