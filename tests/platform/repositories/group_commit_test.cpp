#include "platform/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_broadcaster.h"
#include "store_fixture.h"

namespace tavrin::platform {
namespace {

class GroupCommitTest : public StoreTest {
 protected:
  std::string path() const { return config_.text("DATABASE_PATH"); }
  int64_t rows_of(const std::string& actor) {
    return connect().scalar("SELECT COUNT(*) FROM audit_log WHERE actor = ?", actor).get<int64_t>();
  }
  // One operation's effects: two rows under one actor, so a half-kept operation shows.
  static void write_pair(Connection& conn, const std::string& actor) {
    conn.execute("INSERT INTO audit_log (action, actor) VALUES ('PAIR', ?)", actor);
    conn.execute("INSERT INTO audit_log (action, actor) VALUES ('PAIR', ?)", actor);
  }
};

TEST_F(GroupCommitTest, AFailingOperationRollsBackAloneWhileTheOthersAreKept) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 30;
  std::atomic<int> unexpected{0};
  std::atomic<int> own_errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string actor = "t" + std::to_string(t) + "-" + std::to_string(i);
        const bool fails = (t + i) % 5 == 0;
        try {
          const auto work = [&](Connection& conn) {
            write_pair(conn, actor);
            if (fails) throw std::runtime_error("refused " + actor);
          };
          // Half the threads hold the writer themselves, half hand their work over.
          if (t % 2 == 0) {
            db_session(config_, work);
          } else {
            grouped_write(config_, work);
          }
          if (fails) ++unexpected;
        } catch (const std::runtime_error& error) {
          // The error a caller sees is its own.
          if (!fails || std::string(error.what()) != "refused " + actor) ++unexpected;
          ++own_errors;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  int failing = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const bool fails = (t + i) % 5 == 0;
      failing += fails;
      const std::string actor = "t" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(rows_of(actor), fails ? 0 : 2) << actor;
    }
  }
  EXPECT_EQ(own_errors.load(), failing);
  const GroupCommit& group = config_.database().group();
  EXPECT_GE(group.operations_kept(), static_cast<uint64_t>(kThreads * kRounds - failing));
  EXPECT_EQ(connect().scalar("PRAGMA integrity_check"), "ok");
}

TEST_F(GroupCommitTest, RowsAreSeenByOtherConnectionsOnlyOnceTheirCommitReturned) {
  Connection reader = connect();
  {
    DbSession session(config_);
    write_pair(session.connection(), "visible");
    {
      // A nested session rides on the outer one: its rows wait for the outer commit.
      DbSession nested(config_);
      nested->execute("INSERT INTO audit_log (action, actor) VALUES ('NESTED', 'visible')");
      nested.commit();
    }
    // Handed-over work nested in a session runs in it.
    EXPECT_EQ(grouped_write(config_,
                            [](Connection& conn) {
                              return conn.execute(
                                  "INSERT INTO audit_log (action, actor) VALUES ('HANDED', "
                                  "'visible')");
                            }),
              1);
    {
      DbSession dropped(config_);  // ended without commit: rolled back, the outer keeps its rows
      dropped->execute("INSERT INTO audit_log (action, actor) VALUES ('DROPPED', 'visible')");
    }
    EXPECT_EQ(rows_of("visible"), 0);
    EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM audit_log WHERE actor = 'visible'"), 0);
    session.commit();
    EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM audit_log WHERE actor = 'visible'"), 4);
  }
  EXPECT_EQ(connect().scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'DROPPED'"), 0);
  // The writer keeps its one connection from batch to batch: a further batch takes none from
  // the pool and leaves none there.
  const size_t idle = config_.database().pool().idle_count();
  log_audit(config_, "NEXT_BATCH", "on the kept connection");
  EXPECT_EQ(config_.database().pool().idle_count(), idle);
}

TEST_F(GroupCommitTest, TheWriterGoesBackSyncedAndCheckpointsTheLogAsUsual) {
  // Batches commit with the sync off and sync the log afterwards; the checkpoint SQLite would
  // run inside such a COMMIT is run by the group instead, so the log stays bounded, and every
  // connection the pool lends out again syncs its own commits.
  const std::string page(4000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 700; ++i) {
        config_.database().group().run([&](Connection& conn) {
          conn.execute("INSERT INTO audit_log (action, actor, details) VALUES ('BIG', ?, ?)",
                       "w" + std::to_string(t), page);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(connect().scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'BIG'"), 2800);
  // 2,800 rows of 4 KB are over 11 MB; a log checkpointed every 1,000 pages stays near 4 MB.
  EXPECT_LT(std::filesystem::file_size(path() + "-wal"), 8u << 20);
  std::vector<ConnectionPool::Lease> lent;
  for (int i = 0; i < 3; ++i) lent.push_back(config_.database().pool().acquire());
  for (auto& lease : lent) {
    EXPECT_EQ(lease->scalar("PRAGMA synchronous"), 2);  // FULL
    EXPECT_EQ(lease->scalar("PRAGMA wal_autocheckpoint"), 1000);
  }
  EXPECT_EQ(connect().scalar("PRAGMA integrity_check"), "ok");
}

TEST_F(GroupCommitTest, ALostSharedTransactionFailsEveryOperationItHeldAndNoOther) {
  // SQLite ends a whole transaction after some errors (I/O, full disk); an operation that ends
  // it here stands for that. Whatever batch each write landed in, a caller told "stored" has
  // its rows and a caller told "failed" has none.
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> reported_stored{0};
  std::vector<std::vector<int>> stored(kThreads, std::vector<int>(kRounds, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string actor = "l" + std::to_string(t) + "-" + std::to_string(i);
        const bool loses = t == 0 && i % 3 == 0;
        try {
          const auto work = [&](Connection& conn) {
            write_pair(conn, actor);
            if (loses) conn.exec("ROLLBACK");
          };
          if (t % 2 == 0) {
            db_session(config_, work);
          } else {
            grouped_write(config_, work);
          }
          stored[t][i] = 1;
          ++reported_stored;
        } catch (const DatabaseError&) {
          stored[t][i] = -1;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string actor = "l" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(rows_of(actor), stored[t][i] == 1 ? 2 : 0) << actor;
      if (t == 0 && i % 3 == 0) {
        EXPECT_EQ(stored[t][i], -1) << actor;
      }
    }
  }
  EXPECT_GT(reported_stored.load(), 0);
  // The writer works on after a lost batch.
  log_audit(config_, "AFTER", "still writing");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'AFTER'"), 1);
}

TEST_F(GroupCommitTest, HandedOverWorkFailsLikeALockTimeOutWhenTheWriterIsNeverGivenUp) {
  // A session that waits for a thread which writes would otherwise wait for ever.
  DbSession holder(config_);
  holder->execute("INSERT INTO audit_log (action, actor) VALUES ('HOLDER', 'holder')");
  int code = 0;
  std::thread writer([&] {
    try {
      grouped_write(config_, [](Connection& conn) {
        conn.execute("INSERT INTO audit_log (action, actor) VALUES ('WAITER', 'waiter')");
      });
    } catch (const DatabaseError& error) {
      code = error.code();
    }
  });
  writer.join();
  EXPECT_EQ(code, SQLITE_BUSY);
  holder.commit();
  EXPECT_EQ(rows_of("holder"), 1);
  EXPECT_EQ(rows_of("waiter"), 0);
}

TEST_F(GroupCommitTest, DeferredWritesBecomeVisibleAndAnnouncedOnlyAtTheOneWait) {
  Connection reader = connect();
  auto seen = [&] {
    return reader.scalar("SELECT COUNT(*) FROM audit_log WHERE actor = 'deferred'").get<int64_t>();
  };
  std::vector<std::string> announced;
  const GroupCommit& group = config_.database().group();
  EventBroadcaster broadcaster;
  const auto events = broadcaster.register_subscriber();
  {
    const uint64_t commits_before = group.commits();
    DeferredDurability exchange;
    // Both kinds of write return before their commit, in separate operations.
    grouped_write(config_, [](Connection& conn) { write_pair(conn, "deferred"); });
    exchange.after_durable([&] { announced.push_back("first"); });
    broadcaster.publish(OrderedJson{{"type", "message_saved"}});
    {
      DbSession session(config_);
      session->execute("INSERT INTO audit_log (action, actor) VALUES ('SESSION', 'deferred')");
      session.commit();
    }
    exchange.after_durable([&] { announced.push_back("second"); });
    EXPECT_EQ(seen(), 0);
    EXPECT_TRUE(announced.empty());
    EXPECT_FALSE(events->try_get().has_value());
    exchange.wait();
    EXPECT_TRUE(events->try_get().has_value());
    EXPECT_EQ(seen(), 3);
    EXPECT_EQ(group.commits() - commits_before, 1u);  // one commit carried both operations
    EXPECT_EQ(announced, (std::vector<std::string>{"first", "second"}));

    // After the wait the scope defers again; a paused write waits as usual, and its commit
    // carries the deferred write made before it.
    log_audit(config_, "LATER", "deferred", "deferred");
    {
      DeferredDurability::Pause durable;
      log_audit(config_, "PAUSED", "waits", "deferred");
      EXPECT_EQ(seen(), 5);
    }
    log_audit(config_, "LEFT", "no wait", "deferred");
    EXPECT_EQ(seen(), 5);
  }
  // A scope left without a wait still commits what it wrote.
  EXPECT_EQ(seen(), 6);
  // Outside any scope a write is durable when it returns.
  log_audit(config_, "PLAIN", "durable", "deferred");
  EXPECT_EQ(seen(), 7);
}

TEST_F(GroupCommitTest, AWaitFailsWhenAnEarlierBatchOfTheScopeWasLost) {
  DeferredDurability exchange;
  bool announced = false;
  grouped_write(config_, [](Connection& conn) { write_pair(conn, "lost"); });
  exchange.after_durable([&] { announced = true; });
  // Another operation ends the shared transaction (as an I/O error would): the batch holding the
  // deferred rows is gone, though the scope's later write lands in a batch that commits.
  EXPECT_THROW(grouped_write(config_, [](Connection& conn) { conn.exec("ROLLBACK"); }),
               DatabaseError);
  log_audit(config_, "KEPT", "later batch", "kept");
  EXPECT_THROW(exchange.wait(), DatabaseError);
  EXPECT_FALSE(announced);
  EXPECT_EQ(rows_of("lost"), 0);
  EXPECT_EQ(rows_of("kept"), 1);
  // The scope works on after a failed wait.
  log_audit(config_, "AGAIN", "after the loss", "kept");
  exchange.wait();
  EXPECT_EQ(rows_of("kept"), 2);
}

TEST_F(GroupCommitTest, WorkHandedOverLaterKeepsTheThreadsOrderAndReportsAtTheWait) {
  GroupCommit& group = config_.database().group();
  Connection reader = connect();
  auto seen = [&](const std::string& actor) {
    return reader.scalar("SELECT COUNT(*) FROM audit_log WHERE actor = ?", actor).get<int64_t>();
  };
  {
    DeferredDurability exchange;
    group.run_later([](Connection& conn) {
      conn.execute("INSERT INTO audit_log (action, actor) VALUES ('FIRST', 'later')");
    });
    // The thread's next write takes the writer after the handed-over work ran.
    const int64_t seen_by_next = grouped_write(config_, [](Connection& conn) {
      return conn.scalar("SELECT COUNT(*) FROM audit_log WHERE actor = 'later'").get<int64_t>();
    });
    EXPECT_EQ(seen_by_next, 1);
    // The last work of the scope is handed over: the call returns without running it, and the
    // wait returns once it is durable. (The writer thread, woken to commit the first work, may
    // take it meanwhile; the wait runs it with the commit it leads otherwise.)
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> returned{false};
    std::atomic<bool> ran_in_the_call{false};
    group.run_later([&](Connection& conn) {
      if (std::this_thread::get_id() == caller && !returned.load()) ran_in_the_call = true;
      write_pair(conn, "later");
    });
    returned = true;
    EXPECT_FALSE(ran_in_the_call.load());
    exchange.wait();
    EXPECT_EQ(seen("later"), 3);
  }
  {
    // Handed-over work that fails rolls back alone and fails the scope's wait.
    DeferredDurability exchange;
    log_audit(config_, "KEPT", "beside", "beside");
    group.run_later([](Connection& conn) {
      write_pair(conn, "refused");
      throw std::runtime_error("refused");
    });
    EXPECT_THROW(exchange.wait(), std::runtime_error);
    EXPECT_EQ(seen("refused"), 0);
    EXPECT_EQ(seen("beside"), 1);
  }
  {
    // A lost batch fails the handed-over work it held.
    DeferredDurability exchange;
    group.run_later([](Connection& conn) { write_pair(conn, "lost-later"); });
    EXPECT_THROW(grouped_write(config_, [](Connection& conn) { conn.exec("ROLLBACK"); }),
                 DatabaseError);
    EXPECT_THROW(exchange.wait(), DatabaseError);
    EXPECT_EQ(seen("lost-later"), 0);
  }
  // Outside a scope the work is durable when the call returns.
  group.run_later([](Connection& conn) { write_pair(conn, "plain"); });
  EXPECT_EQ(seen("plain"), 2);
}

TEST_F(GroupCommitTest, WorkRunInTheBatchReturnsOnceItRanAndIsDurableAtTheWait) {
  GroupCommit& group = config_.database().group();
  Connection reader = connect();
  auto seen = [&](const std::string& actor) {
    return reader.scalar("SELECT COUNT(*) FROM audit_log WHERE actor = ?", actor).get<int64_t>();
  };
  DeferredDurability exchange;
  int64_t id = 0;
  group.run_in_batch([&id](Connection& conn) {
    conn.execute("INSERT INTO audit_log (action, actor) VALUES ('EARLY', 'in-batch')");
    id = conn.last_insert_rowid();
  });
  EXPECT_GT(id, 0);
  EXPECT_EQ(seen("in-batch"), 0);  // ran, not committed
  // Its error reaches the caller, and its rows go alone.
  EXPECT_THROW(group.run_in_batch([](Connection& conn) {
    write_pair(conn, "refused");
    throw std::runtime_error("refused");
  }),
               std::runtime_error);
  exchange.wait();
  EXPECT_EQ(seen("in-batch"), 1);
  EXPECT_EQ(seen("refused"), 0);

  // Many threads that each need their row's id before they go on.
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string actor = "b" + std::to_string(t) + "-" + std::to_string(i);
        try {
          write_retrying_when_busy([&] {
            DeferredDurability each;
            int64_t mine = 0;
            group.run_in_batch([&](Connection& conn) {
              conn.execute("INSERT INTO audit_log (action, actor) VALUES ('EARLY', ?)", actor);
              mine = conn.last_insert_rowid();
            });
            group.run_later([mine](Connection& conn) {
              conn.execute("UPDATE audit_log SET details = 'after' WHERE id = ?", mine);
            });
            each.wait();
          });
          if (connect().scalar("SELECT details FROM audit_log WHERE actor = ?", actor) != "after")
            ++failed;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(GroupCommitTest, WorkHandedOverAfterALostBatchOfItsScopeDoesNotRun) {
  // A lost batch gives its ids back, so the row another caller inserts next takes the id of the
  // scope's lost row; work the scope hands over afterwards for that id must not touch it.
  DeferredDurability exchange;
  const int64_t mine = grouped_write(config_, [](Connection& conn) {
    conn.execute("INSERT INTO audit_log (action, actor) VALUES ('MINE', 'scope')");
    return conn.last_insert_rowid();
  });
  EXPECT_THROW(grouped_write(config_, [](Connection& conn) { conn.exec("ROLLBACK"); }),
               DatabaseError);
  int64_t theirs = 0;
  std::thread([&] {
    theirs = grouped_write(config_, [](Connection& conn) {
      conn.execute("INSERT INTO audit_log (action, actor) VALUES ('THEIRS', 'other')");
      return conn.last_insert_rowid();
    });
  }).join();
  EXPECT_EQ(theirs, mine);
  config_.database().group().run_later([mine](Connection& conn) {
    conn.execute("UPDATE audit_log SET details = 'the scope''s' WHERE id = ?", mine);
  });
  try {
    exchange.wait();
    FAIL() << "the scope's wait must report the lost batch";
  } catch (const DatabaseError& error) {
    EXPECT_NE(std::string(error.what()).find("the commit of this write failed"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(connect().scalar("SELECT details FROM audit_log WHERE id = ?", theirs), nullptr);
  EXPECT_EQ(rows_of("scope"), 0);
}

TEST_F(GroupCommitTest, EveryExchangeOfManyThreadsIsWholeAfterItsWait) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string actor = "m" + std::to_string(t) + "-" + std::to_string(i);
        try {
          write_retrying_when_busy([&] {
            DeferredDurability exchange;
            for (int w = 0; w < 3; ++w) log_audit(config_, "STEP", "one of three", actor);
            config_.database().group().run_later([actor](Connection& conn) {
              conn.execute("INSERT INTO audit_log (action, actor) VALUES ('LATER', ?)", actor);
            });
            exchange.wait();
          });
          if (rows_of(actor) != 4) ++failed;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(connect().scalar("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tavrin::platform
