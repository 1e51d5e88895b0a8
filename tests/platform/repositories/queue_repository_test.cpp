/*
 * Drives queue items through their whole life against a real SQLite database: enqueue, claim,
 * outcome, recovery, purge and counts. Each test calls the repository and then reads the rows
 * back, through get() or plain SQL, to see what was stored. The claim ties the tests together:
 * lock() returns an owner and a lock time, and complete(), reschedule() and dead_letter() apply
 * only while the row still holds that same pair. Tests that need an old time write the column
 * directly, after the repository call, because the repository stamps the current time itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/repositories/queue_repository.h"
#include "store_fixture.h"

namespace tavrin::platform {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Reads Clock rather than system_clock, so ages computed here stay fixed while a TestClock holds
// time still.
std::string iso_ago(system_clock::duration ago) { return utc_iso(Clock::now() - ago); }

// The helpers share one channel per test, so items meet the foreign key without further setup.
// Tests reach ordinary states through the repository and use set() for states and times that its
// methods would not produce on demand.
class QueueStore : public StoreTest {
 protected:
  // Built after the base class, whose constructor has already created and initialised the database
  // that config_ points to.
  QueueRepository queue_{config_};

  int64_t add_channel() {
    auto conn = connect();
    conn.execute("INSERT INTO channels (name) VALUES ('c')");
    // SQLite keeps the last row id per connection, so it has to be read from the connection that
    // did the insert.
    return conn.last_insert_rowid();
  }
  // Enqueues an item with the two required fields; given fields are added to these or replace
  // them. For example {{"priority", 200}} enqueues three fields, and a given channel_id would win
  // over the shared one.
  int64_t add(OrderedJson fields = OrderedJson::object()) {
    if (!channel_) channel_ = add_channel();
    OrderedJson item = {{"channel_id", channel_}, {"payload_message", "MSH|^~\\&|A"}};
    for (auto it = fields.begin(); it != fields.end(); ++it) item[it.key()] = it.value();
    return queue_.enqueue(item);
  }
  // Writes one column past the repository, so its rules on status and claims do not apply. The
  // column name is joined into the SQL because a placeholder can bind only values.
  void set(int64_t id, const std::string& column, const OrderedJson& value) {
    // Column names come from the tests themselves.
    connect().execute("UPDATE message_queue SET " + column + " = ? WHERE id = ?", value, id);
  }
  OrderedJson row(int64_t id) {
    auto item = queue_.get(id);
    // A missing row fails the test without stopping it, and the caller then gets a null JSON
    // value.
    EXPECT_TRUE(item) << id;
    return item ? *item : OrderedJson();
  }
  // An item in "processing" whose claim was made `ago` before now.
  int64_t claimed(system_clock::duration ago, OrderedJson fields = OrderedJson::object()) {
    const int64_t id = add(std::move(fields));
    // The lock comes first and the ageing second, because lock() writes the current time to
    // locked_at.
    EXPECT_TRUE(queue_.lock(id, "worker-1"));
    set(id, "locked_at", iso_ago(ago));
    return id;
  }
  // Claims a waiting item for an outcome write.
  QueueClaim claim(int64_t id) {
    const auto won = queue_.lock(id, "worker-1");
    EXPECT_TRUE(won) << id;
    // When the lock is refused the test is already marked as failed; an empty claim lets it run on
    // instead of throwing.
    return won.value_or(QueueClaim{});
  }
  // The claim an item holds now, as stored.
  QueueClaim claim_of(int64_t id) {
    // Needed after claimed(), which rewrites locked_at: the claim that lock() returned there no
    // longer matches the row. A null owner or time leaves that part of the claim at its default.
    const OrderedJson item = row(id);
    QueueClaim held;
    if (item["processing_owner"].is_string()) held.owner = item["processing_owner"];
    if (item["locked_at"].is_string()) held.locked_at = item["locked_at"];
    return held;
  }
  // Keeps the order of the rows, so comparing the result with a list checks the sorting as well as
  // the content.
  static std::vector<int64_t> ids(const std::vector<OrderedJson>& rows) {
    std::vector<int64_t> out;
    for (const auto& item : rows) out.push_back(item["id"].get<int64_t>());
    return out;
  }

  // Zero means that no channel exists yet, as SQLite hands out row ids from 1. The first add()
  // fills it in.
  int64_t channel_ = 0;
};

TEST_F(QueueStore, EnqueueWithOnlyTheRequiredFieldsTakesEveryDefault) {
  // These are set after queue_ was built, so the test also requires changed settings to reach a
  // repository that already exists.
  config_.set("QUEUE_DEFAULT_BACKOFF_STRATEGY", "exponential");
  config_.set("QUEUE_DEFAULT_BACKOFF_MULTIPLIER", 3.5);
  config_.set("QUEUE_DEFAULT_MAX_RETRY_INTERVAL_MS", 120000);
  config_.set("QUEUE_DEFAULT_JITTER_RATIO", 0.25);
  const int64_t id = add();
  const OrderedJson item = row(id);
  EXPECT_EQ(item["status"], "queued");
  EXPECT_EQ(item["attempts"], 0);
  EXPECT_EQ(item["max_attempts"], 3);
  EXPECT_EQ(item["retry_interval_ms"], 60000);
  EXPECT_EQ(item["priority"], 100);
  EXPECT_EQ(item["backoff_strategy"], "exponential");
  EXPECT_EQ(item["backoff_multiplier"], 3.5);
  EXPECT_EQ(item["max_retry_interval_ms"], 120000);
  EXPECT_EQ(item["jitter_ratio"], 0.25);
  EXPECT_EQ(item["context_json"], OrderedJson::object());
  // get() returns the context parsed, so the raw column is read too, to show that a missing
  // context is stored as an empty object and not as NULL.
  EXPECT_EQ(connect().scalar("SELECT context_json FROM message_queue WHERE id = ?", id), "{}");
  EXPECT_TRUE(item["locked_at"].is_null());
  EXPECT_TRUE(item["processing_owner"].is_null());
  EXPECT_TRUE(item["expires_at"].is_null());
  // Available now, in the database clock's form.
  const auto available = parse_stored_time(item["available_at"].get<std::string>());
  ASSERT_TRUE(available);
  EXPECT_LE(std::chrono::abs(system_clock::now() - *available), seconds(5));
  EXPECT_EQ(ids(queue_.due_items()), (std::vector<int64_t>{id}));
  // An id that was never given out yields an empty result, not an exception.
  EXPECT_FALSE(queue_.get(id + 1));
}

TEST_F(QueueStore, ZeroNumbersTakeTheirDefaultsAndGivenOnesAreKept) {
  // A zero, or an empty text for a number, counts as not given. Storing max_attempts as 0 would
  // otherwise leave an item with no attempts at all.
  const int64_t zeros = add({{"priority", 0},
                             {"max_attempts", 0},
                             {"retry_interval_ms", 0},
                             {"backoff_multiplier", 0},
                             {"max_retry_interval_ms", ""}});
  EXPECT_EQ(row(zeros)["priority"], 100);
  EXPECT_EQ(row(zeros)["max_attempts"], 3);
  EXPECT_EQ(row(zeros)["retry_interval_ms"], 60000);
  EXPECT_EQ(row(zeros)["backoff_multiplier"], 2.0);
  EXPECT_EQ(row(zeros)["max_retry_interval_ms"], 3600000);

  // The accented name and the empty inner object are there to show that the context comes back
  // unchanged.
  const OrderedJson context = {{"channel", {{"id", channel_}, {"name", "Ünï"}}},
                               {"maps", OrderedJson::object()}};
  // The text "200" is taken as the number 200. The last two fields try to enqueue an item as
  // already finished and claimed, which must have no effect.
  const int64_t given = add({{"priority", "200"},
                             {"max_attempts", 5},
                             {"attempts", 2},
                             {"backoff_strategy", "linear"},
                             {"jitter_ratio", 0.1},
                             {"available_at", "2020-01-01T00:00:00+00:00"},
                             {"expires_at", "2020-01-02T00:00:00+00:00"},
                             {"context_json", context},
                             {"status", "completed"},
                             {"locked_at", "2020-01-01T00:00:00+00:00"}});
  const OrderedJson item = row(given);
  EXPECT_EQ(item["priority"], 200);
  EXPECT_EQ(item["max_attempts"], 5);
  EXPECT_EQ(item["attempts"], 2);
  EXPECT_EQ(item["backoff_strategy"], "linear");
  EXPECT_EQ(item["available_at"], "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(item["context_json"], context);
  // A new item always starts waiting and unclaimed.
  EXPECT_EQ(item["status"], "queued");
  EXPECT_TRUE(item["locked_at"].is_null());
  // The context goes through the one JSON writer.
  EXPECT_EQ(connect().scalar("SELECT context_json FROM message_queue WHERE id = ?", given),
            to_json_text(context));
}

TEST_F(QueueStore, EnqueueRefusesBadItemsAndStoresNothing) {
  // The channel exists, so each case below fails for its own reason and not for want of a parent.
  const int64_t channel = add_channel();
  struct Case {
    OrderedJson item;
    int code;  // 0: refused before the database
  };
  // The first two cases each lack a required column, and channel + 50 was never inserted. "high"
  // and "a lot" cannot be read as numbers, so they raise invalid_argument and carry the code 0.
  const std::vector<Case> cases = {
      {{{"payload_message", "x"}}, SQLITE_CONSTRAINT_NOTNULL},
      {{{"channel_id", channel}}, SQLITE_CONSTRAINT_NOTNULL},
      {{{"channel_id", channel + 50}, {"payload_message", "x"}}, SQLITE_CONSTRAINT_FOREIGNKEY},
      {{{"channel_id", channel}, {"payload_message", "x"}, {"priority", "high"}}, 0},
      {{{"channel_id", channel}, {"payload_message", "x"}, {"jitter_ratio", "a lot"}}, 0},
  };
  for (const auto& c : cases) {
    try {
      queue_.enqueue(c.item);
      ADD_FAILURE() << c.item.dump();
    } catch (const DatabaseError& error) {
      // The codes are SQLite's extended ones, which tell a missing value from a missing parent. A
      // plain SQLITE_CONSTRAINT would not match.
      EXPECT_EQ(error.code(), c.code) << c.item.dump();
    } catch (const std::invalid_argument&) {
      EXPECT_EQ(c.code, 0) << c.item.dump();
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_queue"), 0);
}

TEST_F(QueueStore, OnlyAWaitingItemCanBeClaimedAndOnlyOnce) {
  // Only queued and retry count as waiting; in the other five states an item is being delivered or
  // has come to an end.
  const std::map<std::string, bool> claimable = {
      {"queued", true},       {"retry", true},      {"processing", false}, {"completed", false},
      {"dead_letter", false}, {"discarded", false}, {"cancelled", false}};
  for (const auto& [status, expected] : claimable) {
    // Each status gets an item of its own, with updated_at pinned to 2020 so that a write by
    // lock() shows up.
    const int64_t id = add();
    set(id, "status", status);
    set(id, "updated_at", "2020-01-01 00:00:00");
    EXPECT_EQ(queue_.lock(id, "w").has_value(), expected) << status;
    const OrderedJson item = row(id);
    if (expected) {
      EXPECT_EQ(item["status"], "processing");
      EXPECT_EQ(item["processing_owner"], "w");
      EXPECT_TRUE(parse_stored_time(item["locked_at"].get<std::string>()));
      EXPECT_NE(item["updated_at"], "2020-01-01 00:00:00");
    } else {
      // A refused lock must leave the row as it was, including the pinned time, so a losing
      // processor leaves no trace.
      EXPECT_EQ(item["status"], status);
      EXPECT_TRUE(item["processing_owner"].is_null());
      EXPECT_EQ(item["updated_at"], "2020-01-01 00:00:00");
    }
  }

  const int64_t id = add();
  EXPECT_TRUE(queue_.lock(id, "first"));
  // The first lock moved the item to processing, so the second finds nothing waiting and the first
  // owner stays.
  EXPECT_FALSE(queue_.lock(id, "second"));
  EXPECT_EQ(row(id)["processing_owner"], "first");
  // An unknown id is answered like a lost race: no claim and no error.
  EXPECT_FALSE(queue_.lock(id + 100, "nobody"));
}

TEST_F(QueueStore, ConcurrentProcessorsEachWinAnItemExactlyOnce) {
  std::vector<int64_t> items;
  for (int i = 0; i < 24; ++i) items.push_back(add());
  constexpr int kProcessors = 6;
  // Each thread appends to its own inner vector, so no mutex is needed; the outer vector is sized
  // beforehand and does not grow while they run.
  std::vector<std::vector<int64_t>> won(kProcessors);
  // Holds the threads back until all of them have been started, so that their attempts overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcessors; ++p) {
    threads.emplace_back([&, p] {
      while (!go) std::this_thread::yield();
      // Every processor tries every item, each starting at a different place.
      for (size_t i = 0; i < items.size(); ++i) {
        // The starting places are 0, 4, 8, 12, 16 and 20. Thread 5 begins at index 20 and wraps
        // round to index 0 at i = 4, since (4 + 20) % 24 is 0.
        const int64_t id = items[(i + static_cast<size_t>(p) * 4) % items.size()];
        if (queue_.lock(id, "p" + std::to_string(p))) won[p].push_back(id);
      }
    });
  }
  go = true;
  // The lists of wins may be read only after the joins.
  for (auto& thread : threads) thread.join();

  std::map<int64_t, int> winners;
  for (int p = 0; p < kProcessors; ++p) {
    for (int64_t id : won[p]) {
      ++winners[id];
      EXPECT_EQ(row(id)["processing_owner"], "p" + std::to_string(p));
    }
  }
  // Equal sizes show that no item was left unclaimed; the count of 1 for each shows that none was
  // won twice.
  EXPECT_EQ(winners.size(), items.size());
  for (const auto& [id, wins] : winners) EXPECT_EQ(wins, 1) << id;
}

TEST_F(QueueStore, DueItemsAreTheWaitingOnesWhoseTimeHasCome) {
  // A retry whose time lies a minute ahead must stay off the list, although its status is a
  // waiting one.
  const int64_t future_retry = add({{"available_at", utc_iso(system_clock::now() + seconds(60))}});
  set(future_retry, "status", "retry");
  const int64_t now_retry = add({{"available_at", utc_now_iso()}});
  set(now_retry, "status", "retry");
  // A missing available_at puts no limit on the start, so the item counts as due.
  const int64_t without_time = add();
  set(without_time, "available_at", nullptr);
  // A past expires_at does not take an item off the due list; whoever reads the list has to look
  // at the expiry.
  const int64_t expired = add({{"expires_at", "2020-01-01T00:00:00+00:00"}});
  const int64_t processing = add();
  ASSERT_TRUE(queue_.lock(processing));
  const int64_t cancelled = add();
  ASSERT_TRUE(queue_.cancel(cancelled));

  const auto due = ids(queue_.due_items());
  // Six items exist; the future retry, the claimed one and the cancelled one are left out.
  EXPECT_EQ(due.size(), 3u);
  for (int64_t id : {now_retry, without_time, expired}) {
    EXPECT_NE(std::find(due.begin(), due.end(), id), due.end()) << id;
  }
  EXPECT_EQ(queue_.due_items(2).size(), 2u);
}

TEST_F(QueueStore, DueOrderIsPriorityThenTheTimeTheTextsDenoteThenId) {
  // Compared as texts the database form (a blank after the date) would sort before every ISO
  // time of the same day.
  const int64_t db_form_late = add({{"available_at", "2020-01-01 11:00:00"}});
  const int64_t iso_early = add({{"available_at", "2020-01-01T10:00:00+00:00"}});
  const int64_t offset_middle = add({{"available_at", "2020-01-01T12:30:00+02:00"}});  // 10:30
  const int64_t same_time_higher_id = add({{"available_at", "2020-01-01 10:00:00"}});
  const int64_t urgent_newest = add({{"priority", 200}});
  // The urgent item leads with priority 200 against the default 100, although it was added last.
  // The others follow by time: 10:00, 10:00 again with the higher id, 10:30 and 11:00.
  const std::vector<int64_t> expected = {urgent_newest, iso_early, same_time_higher_id,
                                         offset_middle, db_form_late};
  EXPECT_EQ(ids(queue_.due_items()), expected);

  // The list: processing, retry, queued, then the rest; the same order within, ids descending
  // on a tie.
  ASSERT_TRUE(queue_.lock(db_form_late));
  // Moves this item to retry and its time to 09:00.
  ASSERT_TRUE(queue_.reschedule(offset_middle, claim(offset_middle), 1, "down",
                                "2020-01-01T09:00:00+00:00"));
  const int64_t done = add({{"priority", 900}});
  ASSERT_TRUE(queue_.complete(done, claim(done)));
  const auto page = queue_.list();
  // The processing item leads although its time is the latest of the old ones, and the completed
  // item comes last in spite of priority 900. Of the two queued items at 10:00 the higher id now
  // comes first, the reverse of the due order.
  EXPECT_EQ(ids(page.items), (std::vector<int64_t>{db_form_late, offset_middle, urgent_newest,
                                                   same_time_higher_id, iso_early, done}));
  EXPECT_EQ(page.total, 6);
  // A limit of 2 after skipping 1: urgent_newest is passed over and the next two are returned. The
  // total still counts all three queued items, whatever the page holds.
  const auto queued = queue_.list("queued", 2, 1);
  EXPECT_EQ(ids(queued.items), (std::vector<int64_t>{same_time_higher_id, iso_early}));
  EXPECT_EQ(queued.total, 3);
  EXPECT_EQ(queue_.list("nothing").total, 0);
}

TEST_F(QueueStore, EveryChangeOfStatusReleasesTheClaimAndStampsTheChange) {
  // One change of status with its starting state and expected result. The claim passed to change
  // is empty unless the item starts in processing; cancel, discard and retry_now take no claim.
  struct Case {
    const char* name;
    const char* from;  // "processing": claimed by "w"
    std::function<bool(int64_t, const QueueClaim&)> change;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"complete", "processing",
       [&](int64_t id, const QueueClaim& held) { return queue_.complete(id, held); }, "completed"},
      {"reschedule", "processing",
       [&](int64_t id, const QueueClaim& held) {
         return queue_.reschedule(id, held, 2, "refused", "2030-01-01T00:00:00+00:00");
       },
       "retry"},
      {"dead_letter", "processing",
       [&](int64_t id, const QueueClaim& held) {
         return queue_.dead_letter(id, held, 3, "gave up");
       },
       "dead_letter"},
      {"cancel", "processing", [&](int64_t id, const QueueClaim&) { return queue_.cancel(id); },
       "cancelled"},
      {"discard", "retry", [&](int64_t id, const QueueClaim&) { return queue_.discard(id); },
       "discarded"},
      {"retry_now", "dead_letter",
       [&](int64_t id, const QueueClaim&) { return queue_.retry_now(id); }, "queued"},
  };
  for (const auto& c : cases) {
    // 5000 differs from the default of 60000, so a change that reset the interval would be
    // noticed. This includes reschedule() called without an interval.
    const int64_t id = add({{"retry_interval_ms", 5000}});
    QueueClaim held;
    if (std::string(c.from) == "processing") {
      // value() throws if the lock is refused, which ends the test at once, since the case would
      // mean nothing without a claim.
      held = queue_.lock(id, "w").value();
    } else {
      set(id, "status", c.from);
    }
    set(id, "updated_at", "2020-01-01 00:00:00");
    set(id, "available_at", "2020-01-01 00:00:00");
    EXPECT_TRUE(c.change(id, held)) << c.name;
    const OrderedJson item = row(id);
    EXPECT_EQ(item["status"], c.status) << c.name;
    EXPECT_TRUE(item["locked_at"].is_null()) << c.name;
    EXPECT_TRUE(item["processing_owner"].is_null()) << c.name;
    EXPECT_NE(item["updated_at"], "2020-01-01 00:00:00") << c.name;
    EXPECT_EQ(item["retry_interval_ms"], 5000) << c.name;
    // The claim is real but the id is not, so nothing is changed and the call returns false.
    EXPECT_FALSE(c.change(id + 1000, held)) << c.name;
  }

  const int64_t rescheduled = add();
  // The optional last argument replaces the stored retry interval; the case above leaves it out
  // and keeps the old one.
  ASSERT_TRUE(queue_.reschedule(rescheduled, claim(rescheduled), 1, "timeout",
                                "2030-01-01T00:00:00+00:00", 120000));
  EXPECT_EQ(row(rescheduled)["attempts"], 1);
  EXPECT_EQ(row(rescheduled)["last_error"], "timeout");
  EXPECT_EQ(row(rescheduled)["available_at"], "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(row(rescheduled)["retry_interval_ms"], 120000);

  const int64_t discarded = add();
  ASSERT_TRUE(queue_.discard(discarded));
  // No reason was given, so discard() records its own.
  EXPECT_EQ(row(discarded)["last_error"], "Expired");
  ASSERT_FALSE(queue_.discard(discarded, "Too old"));  // no longer waiting
  EXPECT_EQ(row(discarded)["last_error"], "Expired");
}

TEST_F(QueueStore, OutcomesApplyOnlyUnderTheClaimThatWasWon) {
  // An operator cancels while the delivery runs: the late outcome leaves the cancel standing.
  const int64_t cancelled = add();
  const QueueClaim late = claim(cancelled);
  // cancel() asks for no claim, so an operator can end an item that a processor holds.
  ASSERT_TRUE(queue_.cancel(cancelled));
  EXPECT_FALSE(queue_.complete(cancelled, late));
  EXPECT_FALSE(queue_.reschedule(cancelled, late, 1, "down", utc_now_iso()));
  EXPECT_FALSE(queue_.dead_letter(cancelled, late, 3, "down"));
  EXPECT_EQ(row(cancelled)["status"], "cancelled");
  // The refused outcomes must not leave their error text behind either.
  EXPECT_TRUE(row(cancelled)["last_error"].is_null());

  // A claim recovered as stale and won again by another processor belongs to that one alone.
  const int64_t reclaimed = claimed(std::chrono::minutes(10));
  const QueueClaim stale = claim_of(reclaimed);
  // Ten minutes are 600 seconds, past the time-out of 300. No attempts have been used, so the item
  // goes back to queued.
  ASSERT_EQ(queue_.recover_stale(300), (std::vector<QueueRecovery>{{reclaimed, "queued"}}));
  const QueueClaim fresh = queue_.lock(reclaimed, "worker-2").value();
  EXPECT_FALSE(queue_.dead_letter(reclaimed, stale, 3, "late"));
  // The owner is right but the lock time belongs to the earlier claim. Comparing both keeps a
  // worker that wins the same item twice from finishing it with its first claim.
  EXPECT_FALSE(queue_.complete(reclaimed, QueueClaim{"worker-2", stale.locked_at}));
  EXPECT_EQ(row(reclaimed)["processing_owner"], "worker-2");
  EXPECT_TRUE(queue_.complete(reclaimed, fresh));
  EXPECT_EQ(row(reclaimed)["status"], "completed");
}

TEST_F(QueueStore, AnItemInDeliveryIsNeitherRequeuedNorExpired) {
  // Already expired when it is claimed, so only the claim protects it from being discarded below.
  const int64_t id = add({{"expires_at", "2020-01-01T00:00:00+00:00"}});
  const QueueClaim held = claim(id);
  EXPECT_FALSE(queue_.retry_now(id));
  EXPECT_FALSE(queue_.discard(id, "Queue item expired before processing"));
  EXPECT_EQ(row(id)["status"], "processing");
  EXPECT_EQ(row(id)["processing_owner"], "worker-1");
  // The two refused calls left the claim intact, so the processor can still finish with the one it
  // holds.
  ASSERT_TRUE(queue_.complete(id, held));
  EXPECT_FALSE(queue_.discard(id));
  EXPECT_EQ(row(id)["status"], "completed");
  EXPECT_TRUE(queue_.retry_now(id));  // a finished item may be sent again
}

TEST_F(QueueStore, RetryNowOfADeadLetterKeepsItsAttemptsAndMakesItDueAgain) {
  const int64_t id = add();
  ASSERT_TRUE(queue_.dead_letter(id, claim(id), 3, "refused"));
  // A dead letter cannot be claimed until retry_now() puts it back in the queue.
  EXPECT_FALSE(queue_.lock(id));
  ASSERT_TRUE(queue_.retry_now(id));
  const OrderedJson item = row(id);
  EXPECT_EQ(item["status"], "queued");
  // The attempts stay at 3 of 3, yet the last line claims the item again: lock() goes by the
  // status and not by the attempts used.
  EXPECT_EQ(item["attempts"], 3);
  EXPECT_EQ(item["last_error"], "refused");
  EXPECT_EQ(ids(queue_.due_items()), (std::vector<int64_t>{id}));
  EXPECT_TRUE(queue_.lock(id));
}

TEST_F(QueueStore, StaleRecoveryTakesOnlyClaimsOlderThanTheTimeOut) {
  // The clock stands still, so claims a second either side of the time-out stay there however
  // slowly the test runs.
  TestClock clock(system_clock::now());
  // One second past the time-out of 300, while the young item below is one second short of it.
  const int64_t old_fresh = claimed(seconds(301));
  // 3 attempts reach the default maximum of 3, so recovery gives the item up instead of requeueing
  // it.
  const int64_t old_spent = claimed(seconds(400), {{"attempts", 3}, {"last_error", "refused"}});
  // Has no error of its own, so recovery has to supply one.
  const int64_t old_spent_silent = claimed(seconds(500), {{"attempts", 4}});
  const int64_t young = claimed(seconds(299));
  const int64_t waiting = add();
  set(waiting, "locked_at", iso_ago(seconds(1000)));  // not claimed: never stale

  // The oldest claim comes first: 500, 400 and then 301 seconds.
  EXPECT_EQ(ids(queue_.stale_processing_items(300)),
            (std::vector<int64_t>{old_spent_silent, old_spent, old_fresh}));
  EXPECT_EQ(queue_.stale_processing_items(300, 1).size(), 1u);

  const auto moved = queue_.recover_stale(300);
  EXPECT_EQ(moved, (std::vector<QueueRecovery>{{old_spent_silent, "dead_letter"},
                                               {old_spent, "dead_letter"},
                                               {old_fresh, "queued"}}));
  EXPECT_EQ(row(old_fresh)["status"], "queued");
  // Recovery itself does not count as an attempt.
  EXPECT_EQ(row(old_fresh)["attempts"], 0);
  EXPECT_TRUE(row(old_fresh)["locked_at"].is_null());
  EXPECT_TRUE(row(old_fresh)["processing_owner"].is_null());
  EXPECT_EQ(row(old_spent)["status"], "dead_letter");
  EXPECT_EQ(row(old_spent)["attempts"], 3);
  // An error left by an earlier delivery says more than the stale text, so it is kept.
  EXPECT_EQ(row(old_spent)["last_error"], "refused");
  EXPECT_EQ(row(old_spent_silent)["last_error"], std::string(kStaleDeadLetterError));
  EXPECT_EQ(row(young)["status"], "processing");
  EXPECT_EQ(row(young)["processing_owner"], "worker-1");
  EXPECT_EQ(row(waiting)["status"], "queued");
  // The first run released the claims it took, so a second one finds nothing and may be repeated
  // freely.
  EXPECT_TRUE(queue_.recover_stale(300).empty());
}

TEST_F(QueueStore, StaleRecoveryCountsAZeroTimeOutAsOneSecondAndMatchesOwnerlessClaims) {
  TestClock clock(system_clock::now());
  const int64_t two_seconds = add();
  // The stored owner is NULL, which an SQL "=" never matches. Recovery has to compare it in
  // another way or such items would stay in processing for good.
  ASSERT_TRUE(queue_.lock(two_seconds));  // no owner
  set(two_seconds, "locked_at", iso_ago(seconds(2)));
  // Its claim time is set two seconds ahead of the stopped clock, so even the shortest time-out
  // does not reach it.
  const int64_t just_now = add();
  ASSERT_TRUE(queue_.lock(just_now, "w"));
  set(just_now, "locked_at", utc_iso(Clock::now() + seconds(2)));
  // A zero maximum counts as 3, so 2 attempts are not spent yet.
  const int64_t zero_max = claimed(seconds(10), {{"attempts", 2}});
  set(zero_max, "max_attempts", 0);

  // Both values count as one second, so the claim made two seconds ago is stale and the one dated
  // ahead is not.
  for (int64_t timeout : {0, -5}) {
    EXPECT_EQ(ids(queue_.stale_processing_items(timeout)),
              (std::vector<int64_t>{zero_max, two_seconds}))
        << timeout;
  }
  EXPECT_EQ(queue_.recover_stale(0),
            (std::vector<QueueRecovery>{{zero_max, "queued"}, {two_seconds, "queued"}}));
  EXPECT_EQ(row(just_now)["status"], "processing");
}

TEST_F(QueueStore, ItemsFinishedWhileRecoveryRunsStayFinished) {
  std::vector<int64_t> items;
  std::vector<QueueClaim> claims;
  for (int i = 0; i < 60; ++i) {
    items.push_back(claimed(seconds(600)));
    // Taken from the row, because claimed() has moved locked_at; with the lock's own claim every
    // completion would be refused.
    claims.push_back(claim_of(items.back()));
  }
  std::vector<QueueRecovery> moved;
  std::thread processor([&] {
    // The result is ignored on purpose: a completion is refused whenever recovery reached the item
    // first.
    for (size_t i = 0; i < items.size(); ++i) queue_.complete(items[i], claims[i]);
  });
  // Only this thread writes to moved, and it is read after the join.
  std::thread recovery([&] { moved = queue_.recover_stale(300); });
  processor.join();
  recovery.join();
  // Each item went one way only: completed by its processor before the recovery reached it
  // (and then left alone), or requeued by the recovery (and then the late completion refused).
  std::map<int64_t, std::string> requeued;
  for (const auto& m : moved) requeued[m.id] = m.status;
  for (int64_t id : items) {
    const std::string expected = requeued.count(id) ? "queued" : "completed";
    EXPECT_EQ(row(id)["status"], expected) << id;
    if (requeued.count(id)) {
      // No item has used an attempt, so recovery has no ground for a dead letter.
      EXPECT_EQ(requeued[id], "queued") << id;
    }
  }
}

TEST_F(QueueStore, PurgeDeletesOnlyItemsOfTheStatusChangedLongEnoughAgo) {
  const int64_t old_done = add();
  const int64_t recent_done = add();
  const int64_t old_dead = add();
  const int64_t day_old_done = add();
  // The outcomes are written before the times are moved back, since each outcome stamps updated_at
  // anew.
  ASSERT_TRUE(queue_.complete(old_done, claim(old_done)));
  ASSERT_TRUE(queue_.complete(recent_done, claim(recent_done)));
  ASSERT_TRUE(queue_.complete(day_old_done, claim(day_old_done)));
  ASSERT_TRUE(queue_.dead_letter(old_dead, claim(old_dead), 3, "x"));
  set(old_done, "updated_at", iso_ago(std::chrono::minutes(61)));
  set(recent_done, "updated_at", iso_ago(std::chrono::minutes(30)));
  set(old_dead, "updated_at", iso_ago(std::chrono::hours(30)));
  set(day_old_done, "updated_at", "2020-01-01 00:00:00");

  // Takes only the item from 2020; the one finished 61 minutes ago is far younger than 24 hours.
  EXPECT_EQ(queue_.purge("completed"), 1);  // 24 hours
  EXPECT_FALSE(queue_.get(day_old_done));
  // With one hour as the limit, 61 minutes is old enough and 30 minutes is not.
  EXPECT_EQ(queue_.purge("completed", 0), 1);  // counts as one hour
  EXPECT_FALSE(queue_.get(old_done));
  EXPECT_TRUE(queue_.get(recent_done));
  EXPECT_TRUE(queue_.get(old_dead));
  // This item, 30 hours old, was past both earlier limits too, but those calls named another
  // status.
  EXPECT_EQ(queue_.purge("dead_letter", 24), 1);
}

TEST_F(QueueStore, CountsGiveEveryStatusAndTheReadyTotal) {
  const OrderedJson zeros = {{"queued", 0},      {"retry", 0},       {"processing", 0},
                             {"ready_total", 0}, {"dead_letter", 0}, {"completed", 0},
                             {"discarded", 0},   {"cancelled", 0}};
  // Compared as text, so the order of the keys counts as well as the values.
  EXPECT_EQ(to_json_text(queue_.counts()), to_json_text(zeros));

  add();
  add();
  const int64_t retry = add();
  ASSERT_TRUE(queue_.reschedule(retry, claim(retry), 1, "x", utc_now_iso()));
  ASSERT_TRUE(queue_.lock(add()));
  ASSERT_TRUE(queue_.cancel(add()));
  const int64_t dead = add();
  ASSERT_TRUE(queue_.dead_letter(dead, claim(dead), 3, "x"));
  const OrderedJson counts = queue_.counts();
  EXPECT_EQ(counts["queued"], 2);
  EXPECT_EQ(counts["retry"], 1);
  EXPECT_EQ(counts["processing"], 1);
  // 2 queued, 1 retry and 1 processing: an item in delivery still counts towards the ready total.
  EXPECT_EQ(counts["ready_total"], 4);
  EXPECT_EQ(counts["dead_letter"], 1);
  EXPECT_EQ(counts["cancelled"], 1);
  EXPECT_EQ(counts["completed"], 0);
}

TEST_F(QueueStore, DeletingTheChannelTakesItsItemsAndOtherParentsOnlyEmptyReferences) {
  const int64_t channel = add_channel();
  // One connection is kept for all the inserts, because last_insert_rowid() is read after each.
  auto conn = connect();
  conn.execute("INSERT INTO destinations (channel_id, name) VALUES (?, 'd')", channel);
  const int64_t destination = conn.last_insert_rowid();
  conn.execute("INSERT INTO messages (message_raw, direction) VALUES ('x', 'IN')");
  const int64_t message = conn.last_insert_rowid();
  const int64_t id = queue_.enqueue({{"channel_id", channel},
                                     {"destination_id", destination},
                                     {"source_message_id", message},
                                     {"payload_message", "x"}});
  // The destination and the message go first, while the channel still stands, so that their effect
  // on the item can be seen on its own.
  conn.execute("DELETE FROM destinations WHERE id = ?", destination);
  conn.execute("DELETE FROM messages WHERE id = ?", message);
  EXPECT_TRUE(row(id)["destination_id"].is_null());
  EXPECT_TRUE(row(id)["source_message_id"].is_null());
  // An item cannot exist without its channel, so this delete removes it, whereas the two above
  // only cleared a column.
  conn.execute("DELETE FROM channels WHERE id = ?", channel);
  EXPECT_FALSE(queue_.get(id));
}

}  // namespace
}  // namespace tavrin::platform
