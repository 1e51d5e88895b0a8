#include "platform/connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/repositories/message_repository.h"
#include "store_fixture.h"

namespace tavrin::platform {
namespace {

class ConnectionPoolTest : public StoreTest {
 protected:
  std::string path() const { return config_.text("DATABASE_PATH"); }
  int64_t audit_rows() {
    return db_session(
        config_,
        [](Connection& conn) {
          return conn.scalar("SELECT COUNT(*) FROM audit_log").get<int64_t>();
        },
        DbSession::Mode::read);
  }
};

TEST_F(ConnectionPoolTest, OperationsReuseOneConnectionAndLeaveTheLogInPlace) {
  ConnectionPool& pool = config_.database().pool();
  // The database hands out its one pool, to every copy of the configuration.
  const Config copy = config_;
  EXPECT_EQ(&pool, &copy.database().pool());
  log_audit(config_, "POOL_TEST", "first");
  // The group's writer keeps the connection it writes on; a read borrows and returns one more.
  EXPECT_GT(audit_rows(), 0);
  EXPECT_EQ(pool.idle_count(), 1u);
  // The connections stayed open, so the write did not checkpoint and delete the log.
  EXPECT_TRUE(std::filesystem::exists(path() + "-wal"));
  log_audit(config_, "POOL_TEST", "second");
  EXPECT_GT(audit_rows(), 0);
  EXPECT_EQ(pool.idle_count(), 1u);
  EXPECT_EQ(connect().scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'POOL_TEST'"), 2);
  {
    // Pooled connections keep the per-connection settings of a new one. (A session's own
    // batch commits with the sync off and syncs the log after it; the connection it lends back
    // syncs again.)
    auto lease = pool.acquire();
    EXPECT_EQ(lease->scalar("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(lease->scalar("PRAGMA synchronous"), 2);  // FULL
    EXPECT_EQ(lease->scalar("PRAGMA journal_mode"), std::string("wal"));
  }
}

TEST_F(ConnectionPoolTest, ATransactionLeftOpenIsRolledBackWhenTheConnectionComesBack) {
  {
    auto lease = config_.database().pool().acquire();
    lease->exec("BEGIN IMMEDIATE");
    lease->execute("INSERT INTO audit_log (action) VALUES ('LEFT_OPEN')");
  }
  EXPECT_EQ(connect().scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'LEFT_OPEN'"), 0);
  auto lease = config_.database().pool().acquire();
  EXPECT_FALSE(lease->in_transaction());
}

TEST_F(ConnectionPoolTest, AReplacedDatabaseFileIsNeverReadThroughOldConnections) {
  const int64_t before = audit_rows();
  log_audit(config_, "OLD_FILE", "kept by the old file only");
  auto lent = std::make_unique<ConnectionPool::Lease>(config_.database().pool().acquire());
  // The folder is removed and the database created again at the same path while one connection
  // is idle in the pool and another is lent out.
  std::filesystem::remove(path());
  std::filesystem::remove(path() + "-wal");
  std::filesystem::remove(path() + "-shm");
  initialize_database(config_);
  EXPECT_EQ(audit_rows(), before);
  lent.reset();
  EXPECT_EQ(audit_rows(), before);
  log_audit(config_, "NEW_FILE", "written to the new file");
  EXPECT_EQ(connect().scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'NEW_FILE'"), 1);
}

TEST_F(ConnectionPoolTest, CachedStatementsServeNestedUseAndSchemaChanges) {
  Connection conn = connect();
  conn.execute("INSERT INTO audit_log (action) VALUES ('A'), ('B')");
  const std::string sql = "SELECT action FROM audit_log WHERE action IN ('A', 'B') ORDER BY id";
  Statement outer = conn.prepare(sql);
  std::vector<std::string> seen;
  while (outer.step()) {
    // The same text while the first statement is still being read gets a statement of its own.
    EXPECT_EQ(conn.query(sql).size(), 2u);
    seen.push_back(outer.column(0).get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM audit_log WHERE action = ?", "A"), 1);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM audit_log WHERE action = ?", "B"), 1);
  // A table changed under a cached statement is read as it is now.
  const std::string all = "SELECT * FROM templates LIMIT 1";
  const size_t columns = conn.query_one(all)->size();
  conn.exec("ALTER TABLE templates ADD COLUMN extra TEXT");
  EXPECT_EQ(conn.query_one(all)->size(), columns + 1);
  EXPECT_EQ(existing_columns(conn, "templates").back(), "extra");
}

TEST_F(ConnectionPoolTest, ReadsNeverFailWhileManyThreadsReadAndWrite) {
  const MessageRepository messages(config_);
  const OrderedJson message = {{"message_raw", "MSH|^~\\&|A|B|C|D|20260101||ADT^A01|1|P|2.5"},
                               {"direction", "IN"},
                               {"message_type", "ADT^A01"}};
  for (int i = 0; i < 20; ++i) messages.create(message);
  std::atomic<int> failures{0};
  std::atomic<int64_t> last_total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        try {
          if (t % 6 == 0) {
            write_retrying_when_busy([&] { messages.create(message); });
          } else {
            last_total = messages.list({}, 50, 0).total;
          }
        } catch (const std::exception&) {
          if (t % 6 != 0) ++failures;  // the write count is checked below
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(messages.list({}, 50, 0).total, 20 + 4 * 40);
  EXPECT_LE(last_total.load(), 20 + 4 * 40);
}

}  // namespace
}  // namespace tavrin::platform
