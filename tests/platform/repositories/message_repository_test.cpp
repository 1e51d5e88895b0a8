#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/group_commit.h"
#include "platform/repositories/audit_repository.h"
#include "platform/repositories/message_repository.h"
#include "platform/repositories/message_search_index.h"
#include "store_fixture.h"
#include "support/eventually.h"

namespace tavrin::platform {
namespace {

class MessageStore : public StoreTest {
 protected:
  MessageRepository messages_{config_};

  int64_t save(OrderedJson fields = OrderedJson::object()) {
    OrderedJson payload = {{"message_raw", "MSH|^~\\&|A|B|C|D|||ADT^A01|1|P|2.5"},
                           {"direction", "IN"}};
    for (auto it = fields.begin(); it != fields.end(); ++it) payload[it.key()] = it.value();
    return messages_.create(payload);
  }
  void stamp(int64_t id, const std::string& created_at) {
    connect().execute("UPDATE messages SET created_at = ? WHERE id = ?", created_at, id);
  }
  // A connection of the test's own to the search index file.
  Connection connect_index() {
    return get_connection(search_index_path(config_.text("DATABASE_PATH")));
  }
  // The rowids the index holds for a query of its own language.
  std::vector<int64_t> index_ids(const std::string& query) {
    std::vector<int64_t> out;
    Connection index = connect_index();
    Statement stmt =
        index.prepare("SELECT rowid FROM messages_search WHERE messages_search MATCH ? ORDER BY 1");
    stmt.bind(1, query);
    while (stmt.step()) out.push_back(stmt.column(0).get<int64_t>());
    return out;
  }
  static std::vector<int64_t> ids(const std::vector<OrderedJson>& rows) {
    std::vector<int64_t> out;
    for (const auto& row : rows) out.push_back(row["id"].get<int64_t>());
    return out;
  }
};

TEST_F(MessageStore, CreateWritesTheMessageColumnsOnlyAndRefusesMissingRequiredOnes) {
  const int64_t id = save({{"message_type", "ADT^A01"},
                           {"validation_warnings", OrderedJson::array({{{"code", "EMPTY"}}})},
                           {"not_a_column", "ignored"}});
  const auto row = messages_.get(id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["message_type"], "ADT^A01");
  EXPECT_EQ((*row)["validation_warnings"], "[{\"code\": \"EMPTY\"}]");
  EXPECT_TRUE((*row)["ack_code"].is_null());
  EXPECT_TRUE((*row)["created_at"].is_string());
  EXPECT_FALSE(row->contains("not_a_column"));
  EXPECT_FALSE(messages_.get(id + 1));

  for (const char* missing : {"message_raw", "direction"}) {
    OrderedJson payload = {{"message_raw", "x"}, {"direction", "IN"}};
    payload.erase(missing);
    try {
      messages_.create(payload);
      FAIL() << missing;
    } catch (const DatabaseError& error) {
      EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_NOTNULL) << missing;
    }
  }
}

// The database gives each row its id as the row is inserted, whoever writes it: a row handed to
// the writer, a plain one and one inserted through a connection of its own take ids in the order
// of their inserts, and rows written by many threads at once use no more ids than there are rows.
TEST_F(MessageStore, IdsFollowTheInsertsWhoeverWritesThem) {
  const OrderedJson payload = {{"message_raw", "MSH|^~\\&|A|B|C|D|||ADT^A01|1|P|2.5"},
                               {"direction", "IN"}};
  GroupCommit& group = config_.database().group();
  auto handed = [&] {
    auto id = std::make_shared<int64_t>(0);
    DeferredDurability exchange;
    group.run_later([row = MessageRepository::pending_row(payload), id](Connection& conn) {
      *id = row.write(conn);
    });
    exchange.wait();
    return *id;
  };
  auto outside = [&] {
    Connection own = connect();
    own.execute("INSERT INTO messages (message_raw, direction) VALUES ('outside', 'IN')");
    return own.last_insert_rowid();
  };
  const std::vector<int64_t> ids = {handed(), save(), outside(), handed(), outside(), save()};
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1) << i;

  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> failed{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          try {
            write_retrying_when_busy([&] { (t + i) % 2 ? handed() : save(); });
          } catch (const std::exception&) {
            ++failed;
          }
        }
      });
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), count("SELECT max(id) FROM messages"));
}

TEST_F(MessageStore, DefaultPageIsTheFiftyNewestWithTheTotalOfAll) {
  for (int i = 0; i < 60; ++i) save();
  const auto page = messages_.list();
  EXPECT_EQ(page.total, 60);
  ASSERT_EQ(page.items.size(), 50u);
  EXPECT_EQ(page.items.front()["id"], 60);  // same second: the id breaks the tie
  EXPECT_EQ(page.items.back()["id"], 11);
  const auto second = messages_.list({}, 50, 50);
  EXPECT_EQ(ids(second.items), (std::vector<int64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(second.total, 60);
  EXPECT_EQ(messages_.list({}, -1, 0).items.size(), 60u);
  EXPECT_EQ(messages_.export_rows().size(), 60u);
}

TEST_F(MessageStore, FilteredPagesCutTheSameWayAsUnfilteredOnes) {
  {
    auto conn = connect();
    conn.exec("BEGIN");
    for (int i = 1; i <= 520; ++i) {
      conn.execute("INSERT INTO messages (message_type, message_raw, direction) VALUES (?, 'x', ?)",
                   i % 4 == 0 ? "ORU^R01" : "ADT^A01", i % 2 ? "IN" : "OUT");
    }
    conn.exec("COMMIT");
  }
  // Containment filters (one pass over the rows) and exact ones (index and count) agree.
  MessageFilters adt;
  adt.message_type = "adt";
  MessageFilters in;
  in.direction = "IN";
  for (const auto& [filters, expected] : {std::pair{adt, 390}, std::pair{in, 260}}) {
    const auto all = messages_.list(filters, -1, 0);
    ASSERT_EQ(all.total, expected);
    ASSERT_EQ(static_cast<int64_t>(all.items.size()), all.total);
    const auto page = messages_.list(filters, 10, 25);
    EXPECT_EQ(page.total, all.total);
    ASSERT_EQ(page.items.size(), 10u);
    EXPECT_EQ(page.items.front(), all.items[25]);
    EXPECT_EQ(page.items.back(), all.items[34]);
    EXPECT_TRUE(messages_.list(filters, 10, all.total).items.empty());
    EXPECT_EQ(messages_.list(filters, 5, -3).items.front(), all.items[0]);
    EXPECT_EQ(messages_.list(filters, 0, 0).total, all.total);
    EXPECT_TRUE(messages_.list(filters, 0, 0).items.empty());
    const auto tail = messages_.list(filters, 1000, 3);
    ASSERT_EQ(static_cast<int64_t>(tail.items.size()), all.total - 3);
    EXPECT_EQ(tail.items.front(), all.items[3]);
  }
}

TEST_F(MessageStore, NewestFirstByTheTimeEitherStoredFormDenotes) {
  const int64_t late_db = save();
  const int64_t early_iso = save();
  const int64_t next_day = save();
  const int64_t late_iso = save();
  stamp(late_db, "2026-03-01 23:00:00");
  stamp(early_iso, "2026-03-01T01:00:00+00:00");
  stamp(next_day, "2026-03-02 00:30:00");
  stamp(late_iso, "2026-03-01T23:00:00+00:00");  // the same instant as late_db
  EXPECT_EQ(ids(messages_.list().items),
            (std::vector<int64_t>{next_day, late_iso, late_db, early_iso}));
  MessageFilters one_day;
  one_day.date_from = "2026-03-01";
  one_day.date_to = "2026-03-01T12:00:00+00:00";
  EXPECT_EQ(ids(messages_.list(one_day).items),
            (std::vector<int64_t>{late_iso, late_db, early_iso}));
}

TEST_F(MessageStore, FiltersAloneAndCombined) {
  const int64_t adt = save({{"message_raw", "MSH|^~\\&|LAB|X|||ADT^A01"},
                            {"message_type", "ADT^A01"},
                            {"hl7_version", "2.5.1"},
                            {"patient_id", "MRN100"},
                            {"patient_name", "DOE^JANE"},
                            {"source", "TCP:10.0.0.5:2575"},
                            {"ack_code", "AA"}});
  const int64_t oru = save({{"message_raw", "MSH|^~\\&|LAB|X|||ORU^R01"},
                            {"message_type", "ORU^R01"},
                            {"hl7_version", "2.3"},
                            {"patient_name", "ROE^RICHARD"},
                            {"direction", "OUT"},
                            {"ack_code", "AE"},
                            {"control_id", "CTRL_9"}});
  const int64_t editor = save({{"message_type", "ADT^A08"},
                               {"direction", "EDITOR"},
                               {"message_raw", "MSH|...|PID|||X1%Y"}});
  stamp(editor, "2026-01-15 08:00:00");

  struct Case {
    const char* name;
    MessageFilters filters;
    std::vector<int64_t> expected;
  };
  auto with = [](auto set) {
    MessageFilters f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"direction equals", with([](auto& f) { f.direction = "OUT"; }), {oru}},
      {"direction is not a substring", with([](auto& f) { f.direction = "I"; }), {}},
      {"type contains, any case", with([](auto& f) { f.message_type = "adt"; }), {adt, editor}},
      {"version contains", with([](auto& f) { f.version = "2.5"; }), {adt}},
      {"patient id or name", with([](auto& f) { f.patient = "roe"; }), {oru}},
      {"patient id", with([](auto& f) { f.patient = "MRN1"; }), {adt}},
      {"source contains", with([](auto& f) { f.source = "10.0.0"; }), {adt}},
      {"ack code equals", with([](auto& f) { f.ack_code = "AE"; }), {oru}},
      {"search lower case finds upper", with([](auto& f) { f.search = "adt"; }), {adt, editor}},
      {"search underscore is a wildcard", with([](auto& f) { f.search = "CTRL_"; }), {oru}},
      {"search underscore any character", with([](auto& f) { f.search = "A_1"; }), {adt}},
      {"search percent is a wildcard", with([](auto& f) { f.search = "X1%Y"; }), {editor}},
      {"search raw text", with([](auto& f) { f.search = "PID|||"; }), {editor}},
      {"date_to before today", with([](auto& f) { f.date_to = "2026-01-15"; }), {editor}},
      {"date_from after that day", with([](auto& f) { f.date_from = "2026-01-16"; }), {oru, adt}},
      {"not a date matches nothing", with([](auto& f) { f.date_from = "last week"; }), {}},
      {"combined: type and direction",
       with([](auto& f) {
         f.message_type = "ADT";
         f.direction = "IN";
       }),
       {adt}},
      {"combined: search and ack",
       with([](auto& f) {
         f.search = "R01";
         f.ack_code = "AA";
       }),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = messages_.list(c.filters);
    EXPECT_EQ(ids(page.items), c.expected);
    EXPECT_EQ(page.total, static_cast<int64_t>(c.expected.size()));
    EXPECT_EQ(ids(messages_.export_rows(c.filters)), c.expected);
  }
}

// The text index only narrows the rows a containment filter reads: whatever was written, by the
// store or around it, and whenever the index was built, every filter finds exactly the rows a
// LIKE scan of the same columns finds.
TEST_F(MessageStore, IndexedFiltersFindExactlyWhatAScanFinds) {
  const auto scan = [&](const std::string& sql_condition, const std::string& text) {
    std::vector<int64_t> out;
    auto conn = connect();
    const std::string pattern = "%" + text + "%";
    std::string sql = "SELECT id FROM messages WHERE " + sql_condition;
    Statement stmt = conn.prepare(sql);
    const auto marks = std::count(sql.begin(), sql.end(), '?');
    for (int i = 1; i <= marks; ++i) stmt.bind(i, pattern);
    while (stmt.step()) out.push_back(stmt.column(0).get<int64_t>());
    std::sort(out.rbegin(), out.rend());
    return out;
  };
  std::string any_column;
  for (const auto column : SEARCHABLE_COLUMNS) {
    if (!any_column.empty()) any_column += " OR ";
    any_column += std::string(column) + " LIKE ?";
  }
  // Text that is not UTF-8 too, as a Latin-1 client sends it ("10\xB5G" for "10µG"): a byte that
  // only continues a character is one of its own after a byte that starts none, and part of the
  // character before after a byte that starts one.
  const std::vector<std::string> texts = {
      "adt",      "ADT^A0",       "doe^j",
      "Müller",   "MÜLLER",       "ünch",
      "CTRL_9",   "A_1",          "X1%Y",
      "PID|||",   "\"quoted\"",   "AEX",
      "long_ack", "ORU",          "R01",
      "2.5.1",    "10.0.0",       "zzz",
      "",         "%%%",          "ab",
      "LAB|X",    "no such text", std::string("MSH\0|^~", 7),
      "a%b%c",    "\"\"\"",       "|LAB|X|||ADT^A01|CTRL_9|P|2.5.1\rPID|||MRN1||DOE^JA",
      "10\xB5G",  "abc\x80",      "\xB5\xB5\xB5",
      "0\xB5G",   "Aé\xB5X",      "\xC3QR"};
  const auto check_all = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& text : texts) {
      SCOPED_TRACE(text);
      const auto found = [&](auto set) {
        MessageFilters filters;
        set(filters);
        return ids(messages_.list(filters, -1).items);
      };
      if (!text.empty()) {
        EXPECT_EQ(found([&](auto& f) { f.search = text; }), scan(any_column, text));
        EXPECT_EQ(found([&](auto& f) { f.patient = text; }),
                  scan("patient_id LIKE ? OR patient_name LIKE ?", text));
        EXPECT_EQ(found([&](auto& f) { f.message_type = text; }),
                  scan("message_type LIKE ?", text));
        EXPECT_EQ(found([&](auto& f) { f.version = text; }), scan("hl7_version LIKE ?", text));
        EXPECT_EQ(found([&](auto& f) { f.source = text; }), scan("source LIKE ?", text));
      }
      MessageFilters combined;
      combined.search = text;
      combined.direction = "OUT";
      const auto outbound = ids(messages_.list(combined, -1).items);
      const auto expected = scan("direction = 'OUT' AND (" + any_column + ")", text);
      EXPECT_EQ(outbound, expected);
    }
  };

  save({{"message_raw", "MSH|^~\\&|LAB|X|||ADT^A01|CTRL_9|P|2.5.1\rPID|||MRN1||DOE^JANE"},
        {"message_type", "ADT^A01"},
        {"hl7_version", "2.5.1"},
        {"patient_id", "MRN1"},
        {"patient_name", "DOE^JANE"},
        {"source", "TCP:10.0.0.5:2575"},
        {"ack_code", "AA"}});
  save({{"message_raw", "MSH|^~\\&|LAB|X|||ORU^R01"},
        {"message_type", "ORU^R01"},
        {"patient_name", "Müller^Jürgen"},
        {"direction", "OUT"},
        {"ack_code", "AEX"}});
  save({{"message_raw", "MSH|...|PID|||X1%Y \"quoted\""},
        {"direction", "OUT"},
        {"control_id", "A71"},
        {"ack_code", "long_ack"}});
  save({{"message_raw", "MSH|10\xB5G|abc\x80|\xB5\xB5\xB5\xB5|Aé\xB5X|\xC3QR"},
        {"patient_name", "10µG^AéX"}});
  const int64_t changed = save({{"patient_name", "ROE^RICHARD"}, {"ack_code", "AA"}});
  const int64_t removed = save({{"patient_name", "zzz"}, {"source", "zzz"}});
  check_all("as saved");

  // Writes around the store: a change of an indexed column, of the code alone, a delete.
  connect().execute(
      "UPDATE messages SET patient_name = 'DOE^JOHN', message_type = 'ORU' "
      "WHERE id = ?",
      changed);
  connect().execute("UPDATE messages SET ack_code = 'AEX' WHERE id = ?", changed);
  connect().execute("DELETE FROM messages WHERE id = ?", removed);
  check_all("after changes");

  // Noted and indexed alike: once the indexer caught up, the same rows are found.
  SearchIndexer& indexer = config_.database().search_indexer();
  indexer.index_noted();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_search_pending"), 0);
  check_all("indexed");

  // A database of an older version, whose index lived in its own file and had no token, gets an
  // index of its own at the next start, filled from every stored row.
  indexer.stop();
  connect().exec(
      "CREATE VIRTUAL TABLE messages_search USING fts5(message_raw, tokenize='trigram');"
      "DROP TABLE messages_search_pending; DROP TABLE messages_search_token;"
      "CREATE TABLE messages_search_pending (id INTEGER PRIMARY KEY);");
  connect().execute(
      "INSERT INTO messages (message_raw, direction, patient_name) "
      "VALUES ('MSH|zzz', 'OUT', 'müller')");
  initialize_database(config_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_search'"), 0);
  check_all("after the old index was dropped at start");
  indexer.stop();
  indexer.index_noted();
  check_all("after the new index was filled");

  // An index file of another database is emptied at the next start: what it holds of that
  // database's messages is not read as this one's.
  Connection index = connect_index();
  index.execute("INSERT INTO messages_search (rowid, message_raw) VALUES (?, 'OTHER^DATABASE')",
                changed);
  index.exec("UPDATE messages_search_token SET token = 'another database'");
  initialize_database(config_);
  indexer.stop();
  indexer.index_noted();
  EXPECT_TRUE(index_ids("\"ABA\" AND \"BAS\"").empty());
  check_all("after another database's index was rebuilt");
  EXPECT_NO_THROW(
      index.exec("INSERT INTO messages_search (messages_search) VALUES ('integrity-check')"));
}

// Messages are noted in the transaction that writes them and indexed by the indexer afterwards,
// a piece at a time: rows inserted, changed, deleted and rolled back inside one batch are found
// exactly as a scan finds them while noted, once indexed, and when changed again after that.
TEST_F(MessageStore, NotedMessagesAreIndexedLaterAndTheSearchStaysExact) {
  SearchIndexer& indexer = config_.database().search_indexer();
  indexer.stop();  // indexed only when the test says so
  const auto search = [&](const std::string& text) {
    MessageFilters filters;
    filters.search = text;
    return ids(messages_.list(filters, -1).items);
  };
  const auto scan = [&](const std::string& text) {
    std::vector<int64_t> out;
    auto conn = connect();
    Statement stmt = conn.prepare(
        "SELECT id FROM messages WHERE patient_name LIKE ? OR message_raw LIKE ? ORDER BY id DESC");
    stmt.bind(1, "%" + text + "%");
    stmt.bind(2, "%" + text + "%");
    while (stmt.step()) out.push_back(stmt.column(0).get<int64_t>());
    return out;
  };
  const std::vector<std::string> texts = {"ROW",    "KEPT",  "OLDNAME", "NEWNAME", "EARLIER",
                                          "OLDER",  "GONE",  "ROLLED",  "MSH|",    "MANY^",
                                          "MANY^4", "EXTRA", "OUTSIDE"};
  const auto check_all = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& text : texts) {
      SCOPED_TRACE(text);
      EXPECT_EQ(search(text), scan(text));
    }
  };
  const int64_t before = save({{"patient_name", "EARLIER^ROW"}});
  EXPECT_EQ(indexer.index_noted(), 1u);
  int64_t kept = 0, changed = 0, removed = 0;
  {
    DeferredDurability batch;
    kept = save({{"patient_name", "KEPT^ROW"}});
    changed = save({{"patient_name", "OLDNAME^ROW"}});
    removed = save({{"patient_name", "GONE^ROW"}});
    grouped_write(config_, [&](Connection& conn) {
      conn.execute("UPDATE messages SET patient_name = 'NEWNAME^ROW' WHERE id = ?", changed);
      conn.execute("UPDATE messages SET patient_name = 'OLDER^ROW' WHERE id = ?", before);
      conn.execute("DELETE FROM messages WHERE id = ?", removed);
    });
    EXPECT_THROW(grouped_write(config_,
                               [&](Connection& conn) {
                                 conn.execute(
                                     "INSERT INTO messages (message_raw, direction, "
                                     "patient_name) VALUES ('MSH|', 'IN', 'ROLLED^BACK')");
                                 throw DatabaseError(SQLITE_ERROR, "refused");
                               }),
                 DatabaseError);
    batch.wait();
  }
  check_all("noted");
  EXPECT_EQ(search("NEWNAME"), std::vector<int64_t>{changed});
  EXPECT_EQ(search("KEPT"), std::vector<int64_t>{kept});
  EXPECT_GT(count("SELECT COUNT(*) FROM messages_search_pending"), 0);

  // More than a piece of notes; the rows of the deleted message's note are left out.
  for (size_t n = 0; n < SearchIndexer::kPieceSize + 10; n += 5) {
    DeferredDurability batch;
    for (int k = 0; k < 5; ++k) save({{"patient_name", "MANY^" + std::to_string(n + k)}});
    if (n % 35 == 0) save({{"patient_name", "MANY^EXTRA"}});
    batch.wait();
  }
  // Every message but the first, and the two changed ones again; the deleted one's note is
  // dropped.
  const int64_t rows = count("SELECT COUNT(*) FROM messages");
  EXPECT_EQ(indexer.index_noted(), static_cast<size_t>(rows + 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_search_pending"), 0);
  check_all("indexed");
  EXPECT_TRUE(index_ids("\"GON\" AND \"ONE\"").empty());  // never indexed: deleted first

  // A change of an indexed message is noted again, and found by its new text at once.
  connect().execute("UPDATE messages SET patient_name = 'OUTSIDE^ROW' WHERE id = ?", kept);
  EXPECT_EQ(search("OUTSIDE"), std::vector<int64_t>{kept});
  EXPECT_TRUE(search("KEPT").empty());
  EXPECT_EQ(indexer.index_noted(), 1u);
  check_all("changed after indexing");

  // The thread indexes what is noted on its own.
  indexer.start();
  save({{"patient_name", "AFTER^RESTART"}});
  indexer.wake();
  tavrin::testing::eventually(
      [&] { return count("SELECT COUNT(*) FROM messages_search_pending") == 0; });
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_search_pending"), 0);
  EXPECT_EQ(search("AFTER^RESTART").size(), 1u);
  EXPECT_NO_THROW(connect_index().exec(
      "INSERT INTO messages_search (messages_search) VALUES ('integrity-check')"));
}

// Each message is found by the search as soon as its write returns, whichever piece the indexer
// is writing or removing the notes of meanwhile.
TEST_F(MessageStore, EveryStoredMessageIsFoundWhileTheIndexerRuns) {
  SearchIndexer& indexer = config_.database().search_indexer();
  std::atomic<bool> done = false;
  std::thread waker([&] {
    while (!done) {
      indexer.wake();
      std::this_thread::yield();
    }
  });
  for (int n = 0; n < 400; ++n) {
    const std::string name = "SEEK" + std::to_string(n) + "^ROW";
    const int64_t id = save({{"patient_name", name}});
    MessageFilters filters;
    filters.search = name;
    EXPECT_EQ(ids(messages_.list(filters, -1).items), std::vector<int64_t>{id}) << n;
  }
  done = true;
  waker.join();
}

// The index is derived data: an index file SQLite cannot read keeps no start from completing;
// it is made again and filled from the stored messages, and the search finds them meanwhile.
TEST_F(MessageStore, AnUnreadableIndexFileIsMadeAgainAtTheNextStart) {
  const int64_t kept = save({{"patient_name", "KEPT^ACROSS"}});
  config_.database().search_indexer().index_noted();
  const std::string index = search_index_path(config_.text("DATABASE_PATH"));
  config_.attach_database(nullptr);
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(index + suffix);
  std::ofstream(index, std::ios::trunc) << std::string(8192, 'x');

  ::testing::internal::CaptureStderr();
  Database::open_for(config_);
  initialize_database(config_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("could not be read"), std::string::npos) << log;
  config_.database().search_indexer().stop();
  MessageFilters filters;
  filters.search = "KEPT^ACROSS";
  EXPECT_EQ(ids(messages_.list(filters, -1).items), std::vector<int64_t>{kept});
  EXPECT_EQ(config_.database().search_indexer().index_noted(), 1u);
  EXPECT_EQ(ids(messages_.list(filters, -1).items), std::vector<int64_t>{kept});
}

// Stores the messages `first` to `first + count - 1`, each of its own control id and names, as an
// import does: noted for the index, not yet indexed.
void store_numbered(Connection conn, int64_t first, int64_t count) {
  conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO messages (message_raw, direction, control_id, patient_name) "
      "SELECT 'MSH|^~\\&|LAB|X|||ADT^A01|CTRL' || i || '|P|2.5.1' || char(13) || 'PID|||MRN' || "
      "(i * 7919 % 1000003) || '||' || hex(randomblob(12)) || '^' || hex(randomblob(6)), 'IN', "
      "'CTRL' || i, hex(randomblob(8)) FROM n",
      first, first + count - 1);
}

// The size of the file `path`; 0 when there is none.
uintmax_t size_or_zero(const std::string& path) {
  std::error_code absent;
  const auto size = std::filesystem::file_size(path, absent);
  return absent ? uintmax_t{0} : size;
}

// A catch-up (an import, a rebuild) indexes many pieces in a row while searches read the index:
// the indexer copies the index's log without waiting for them once it is long, and waits for the
// searches that read an older state only once it passes its ceiling, so the log stays under
// that ceiling and a piece, and a clean stop leaves it empty.
TEST_F(MessageStore, TheIndexLogStaysUnderItsCeilingThroughACatchUpAndIsEmptyAfterAStop) {
  SearchIndexer& indexer = config_.database().search_indexer();
  indexer.stop();
  constexpr uintmax_t kLimit = 32 * 1024;
  indexer.set_log_limit(kLimit);
  constexpr int64_t kPieces = 24;
  store_numbered(connect(), 1, kPieces * static_cast<int64_t>(SearchIndexer::kPieceSize));
  const std::string log = search_index_path(config_.text("DATABASE_PATH")) + "-wal";
  const auto log_size = [&] { return size_or_zero(log); };

  std::atomic<bool> done = false;
  uintmax_t longest = 0;
  size_t searches = 0;
  std::thread reader([&] {
    MessageFilters filters;
    filters.search = "CTRL777|";
    while (!done) {
      EXPECT_EQ(messages_.list(filters, -1).items.size(), 1u);
      ++searches;
      longest = std::max(longest, log_size());
    }
  });
  indexer.index_noted();
  done = true;
  reader.join();
  longest = std::max(longest, log_size());
  EXPECT_GT(searches, 0u);

  // What one piece adds to the index, on average. A piece writes several times that into the
  // log, since the index merges its segments as it grows: a wide margin above one piece's log,
  // far below what the pieces write together.
  Connection index = connect_index();
  const int64_t piece = index.scalar("PRAGMA page_count").get<int64_t>() *
                        index.scalar("PRAGMA page_size").get<int64_t>() / kPieces;
  EXPECT_LT(longest, kLimit * SearchIndexer::kLogCeilingTimes + static_cast<uintmax_t>(16 * piece))
      << "a piece adds " << piece;

  indexer.stop();
  EXPECT_EQ(log_size(), 0u);
}

// A piece holds up to `kPieceBytes` of text, and one message at least however long: a few long
// messages are indexed in several pieces (each counted as settled) and all found.
TEST_F(MessageStore, APieceIsBoundedByItsTextAsWellAsByItsCount) {
  SearchIndexer& indexer = config_.database().search_indexer();
  indexer.stop();
  const size_t half = SearchIndexer::kPieceBytes / 2;
  // Alone past the bound; two that do not fit one piece together; a short one beside the last.
  const std::vector<std::pair<std::string, size_t>> messages = {
      {"LONGEST", SearchIndexer::kPieceBytes + 1},
      {"FIRSTHALF", half + 1},
      {"SECONDHALF", half + 1},
      {"SHORT", 10}};
  for (const auto& [name, length] : messages) {
    save({{"patient_name", name}, {"message_raw", "MSH|" + std::string(length, 'x')}});
  }
  const auto settled = [&] {
    return count("SELECT COALESCE(max(pieces), 0) FROM messages_search_settled");
  };
  const int64_t before = settled();
  EXPECT_EQ(indexer.index_noted(), messages.size());
  EXPECT_EQ(settled() - before, 3);
  for (const auto& [name, length] : messages) {
    MessageFilters filters;
    filters.search = name;
    EXPECT_EQ(messages_.list(filters, -1).items.size(), 1u) << name;
    EXPECT_FALSE(index_ids("\"" + name.substr(0, 3) + "\"").empty()) << name;
  }
}

// A round that could not write the index is followed by a longer pause, doubling up to its bound.
TEST(SearchIndexerRetry, ThePauseDoublesAfterEachFailedRoundUpToItsBound) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<unsigned, milliseconds>> cases = {
      {0, SearchIndexer::kInterval},
      {1, 2 * SearchIndexer::kInterval},
      {3, 8 * SearchIndexer::kInterval},
      {6, 64 * SearchIndexer::kInterval},
      {7, SearchIndexer::kLongestRetryPause},  // 128 x 250 ms is past it
      {1000, SearchIndexer::kLongestRetryPause},
  };
  for (const auto& [failures, pause] : cases) {
    EXPECT_EQ(SearchIndexer::retry_pause(failures), pause) << failures;
  }
}

// A round of pieces that leaves the log past its bound cuts it back as the round ends; within
// the bound it is kept for the next piece to write over.
TEST_F(MessageStore, AnIndexLogPastItsBoundIsCutBackWhenTheRoundEnds) {
  SearchIndexer& indexer = config_.database().search_indexer();
  indexer.stop();
  const std::string log = search_index_path(config_.text("DATABASE_PATH")) + "-wal";
  const auto piece = static_cast<int64_t>(SearchIndexer::kPieceSize);
  store_numbered(connect(), 1, 2 * piece);
  indexer.index_noted();
  const uintmax_t kept = size_or_zero(log);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, SearchIndexer::kLogLimitBytes);

  // The same round again, now past a bound of half what it leaves.
  indexer.set_log_limit(kept / 2);
  store_numbered(connect(), 2 * piece + 1, 2 * piece);
  indexer.index_noted();
  EXPECT_EQ(size_or_zero(log), 0u);
  MessageFilters filters;
  filters.search = "CTRL" + std::to_string(3 * piece) + "|";
  EXPECT_EQ(messages_.list(filters, -1).items.size(), 1u);
}

// The index is derived data: whatever happens to its file (pages overwritten, an older copy
// restored, deleted while the server runs, a directory in its place), the start completes, every
// search finds what a scan finds at once, a line names the index file, and the indexer makes the
// index again in the background.
class SearchIndexFaults : public MessageStore {
 protected:
  std::string index_path() const { return search_index_path(config_.text("DATABASE_PATH")); }
  SearchIndexer& indexer() { return config_.database().search_indexer(); }
  // Closes the database (its last connection checkpoints both logs) and opens it again.
  void close() { config_.attach_database(nullptr); }
  void reopen() {
    Database::open_for(config_);
    initialize_database(config_);
  }
  void remove_index() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(index_path() + suffix);
  }
  std::vector<int64_t> search(const std::string& text) {
    MessageFilters filters;
    filters.search = text;
    return ids(messages_.list(filters, -1).items);
  }
  std::vector<int64_t> scan(const std::string& text) {
    std::string sql = "SELECT id FROM messages WHERE ";
    for (size_t i = 0; i < SEARCHABLE_COLUMNS.size(); ++i) {
      sql += std::string(i ? " OR " : "") + std::string(SEARCHABLE_COLUMNS[i]) + " LIKE ?1";
    }
    std::vector<int64_t> out;
    Connection conn = connect();
    Statement stmt = conn.prepare(sql + " ORDER BY id DESC");
    stmt.bind(1, "%" + text + "%");
    while (stmt.step()) out.push_back(stmt.column(0).get<int64_t>());
    return out;
  }
  void save_many(const std::string& name, int n) {
    DeferredDurability batch;
    for (int i = 0; i < n; ++i) {
      save({{"patient_name", name + "^" + std::to_string(i)},
            {"message_raw", "MSH|^~\\&|LAB|" + name + "|||ORU^R01|" + std::to_string(i)}});
    }
    batch.wait();
  }
  void check_searches(const std::string& when) {
    SCOPED_TRACE(when);
    for (const std::string text :
         {"EARLY", "EARLY^7", "LATE", "LATE^3", "ORU^R01", "MSH|", "zzz"}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(search(text), scan(text));
    }
  }
  // The indexer made the index again and caught up: searches read it, and it holds `text`.
  void expect_rebuilt(const std::string& text) {
    EXPECT_TRUE(tavrin::testing::eventually([&] {
      return indexer().usable() && !indexer().behind() &&
             count("SELECT COUNT(*) FROM messages_search_pending") == 0;
    }));
    EXPECT_FALSE(index_ids("\"" + text.substr(0, 3) + "\"").empty());
    EXPECT_NO_THROW(connect_index().exec(
        "INSERT INTO messages_search (messages_search) VALUES ('integrity-check')"));
    check_searches("rebuilt");
  }
  // The lines of `log` about the index, each naming its file.
  static size_t lines_naming(const std::string& log, const std::string& path) {
    size_t n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("message search index") == std::string::npos) continue;
      EXPECT_NE(line.find(path), std::string::npos) << line;
      ++n;
    }
    return n;
  }
};

TEST_F(SearchIndexFaults, OverwrittenPagesAreReadAroundAndMadeAgain) {
  // Every page but the first, which holds the schema.
  const auto overwrite_pages = [&] {
    std::fstream file(index_path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const auto size = static_cast<size_t>(file.tellg());
    ASSERT_GT(size, 8192u);
    file.seekp(4096);
    file << std::string(size - 4096, '\x5a');
  };
  save_many("EARLY", 400);
  indexer().index_noted();
  close();
  overwrite_pages();
  ::testing::internal::CaptureStderr();
  reopen();
  check_searches("damaged before the start");
  save_many("LATE", 5);
  expect_rebuilt("LATE");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_naming(log, index_path()), 1u) << log;

  // Met by a search while the server runs: on connections opened since, which read the file.
  connect_index().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  overwrite_pages();
  std::vector<ConnectionPool::Lease> held;
  for (size_t i = 0; i < ConnectionPool::kDefaultMaxIdle + 2; ++i) {
    held.push_back(config_.database().pool().acquire());
  }
  ::testing::internal::CaptureStderr();
  check_searches("damaged while running");
  held.clear();
  expect_rebuilt("LATE");
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_naming(log, index_path()), 1u) << log;
}

TEST_F(SearchIndexFaults, AnOlderCopyOfTheIndexIsMadeAgain) {
  save_many("EARLY", 20);
  indexer().index_noted();
  close();
  std::filesystem::copy_file(index_path(), index_path() + ".copy");
  reopen();
  save_many("LATE", 20);
  indexer().index_noted();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_search_pending"), 0);
  close();
  // Restored as a backup copying one file at a time would leave it.
  remove_index();
  std::filesystem::rename(index_path() + ".copy", index_path());
  reopen();
  check_searches("restored");
  EXPECT_EQ(search("LATE^1").size(), 11u);
  expect_rebuilt("LATE");
}

TEST_F(SearchIndexFaults, AnIndexDeletedWhileRunningIsReadAroundAndMadeAgain) {
  save_many("EARLY", 20);
  indexer().index_noted();
  remove_index();
  // Searches on connections opened since, and on those opened before.
  std::vector<ConnectionPool::Lease> held;
  for (size_t i = 0; i < ConnectionPool::kDefaultMaxIdle + 2; ++i) {
    held.push_back(config_.database().pool().acquire());
  }
  check_searches("deleted");
  held.clear();
  check_searches("deleted, connections given back");
  save_many("LATE", 5);
  expect_rebuilt("LATE");
}

TEST_F(SearchIndexFaults, ADirectoryInPlaceOfTheIndexStopsNoStart) {
  save_many("EARLY", 20);
  close();
  remove_index();
  std::filesystem::create_directory(index_path());
  std::ofstream(index_path() + "/kept") << "the operator's";
  ::testing::internal::CaptureStderr();
  ASSERT_NO_THROW(reopen());
  indexer().stop();
  save_many("LATE", 5);
  check_searches("a directory in place");
  EXPECT_TRUE(indexer().behind());
  // The indexer's failure is logged once however often it tries, and its end once.
  for (int round = 0; round < 3; ++round) EXPECT_THROW(indexer().index_noted(), DatabaseError);
  EXPECT_TRUE(std::filesystem::exists(index_path() + "/kept"));
  std::filesystem::remove_all(index_path());
  EXPECT_GT(indexer().index_noted(), 0u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_naming(log, index_path()), 3u) << log;
  EXPECT_NE(log.find("is written again"), std::string::npos) << log;
  indexer().start();
  expect_rebuilt("LATE");
}

// A read-only file: its mode for others than root; for root, whom modes do not stop, the
// immutable attribute where the file system has it.
bool set_read_only(const std::string& path, bool read_only) {
  if (::geteuid() != 0) {
    std::filesystem::permissions(
        path, read_only ? std::filesystem::perms::owner_read
                        : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return true;
  }
  const std::string command =
      std::string("chattr ") + (read_only ? "+i " : "-i ") + path + " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

TEST_F(SearchIndexFaults, AReadOnlyIndexNeedingARebuildStopsNoStart) {
  save_many("EARLY", 20);
  indexer().index_noted();
  connect_index().exec("UPDATE messages_search_token SET token = 'another database'");
  close();
  if (!set_read_only(index_path(), true)) GTEST_SKIP() << "no way to make a file read-only here";
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(reopen());
  save_many("LATE", 5);
  check_searches("read-only");
  // Made again at once where the folder lets the file be replaced; else once it is writable.
  set_read_only(index_path(), false);
  expect_rebuilt("LATE");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(lines_naming(log, index_path()), 1u) << log;
}

TEST_F(MessageStore, TodayFromTheUtcDateIncludesEveryRowStoredToday) {
  save();
  save();
  const int64_t old = save();
  stamp(old, "2001-01-01 00:00:00");
  MessageFilters today;
  today.date_from = utc_now_iso().substr(0, 10);
  EXPECT_EQ(messages_.list(today).total, 2);
  EXPECT_EQ(messages_.stats()["today_messages"], 2);
}

TEST_F(MessageStore, StatsCountDirectionsAndGroupEmptyCodesUnderNone) {
  save({{"ack_code", nullptr}});
  save({{"ack_code", ""}});
  save({{"ack_code", ""}, {"direction", "OUT"}});
  save({{"ack_code", "AA"}});
  for (int i = 0; i < 9; ++i) save({{"ack_code", "AA"}, {"direction", "EDITOR"}});
  const auto stats = messages_.stats();
  EXPECT_EQ(stats["total_messages"], 13);
  EXPECT_EQ(stats["inbound_messages"], 3);
  EXPECT_EQ(stats["outbound_messages"], 1);
  EXPECT_EQ(stats["ack_breakdown"], (OrderedJson{{"AA", 10}, {"NONE", 3}}));
  ASSERT_EQ(stats["recent_messages"].size(), 10u);
  EXPECT_EQ(stats["recent_messages"][0]["id"], 13);
  std::vector<std::string> keys;
  for (auto it = stats.begin(); it != stats.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"total_messages", "today_messages", "inbound_messages",
                                      "outbound_messages", "recent_messages", "ack_breakdown"}));
}

TEST_F(MessageStore, DeleteKeepsRunsAndQueueItemsWithTheReferenceEmptied) {
  const int64_t id = save();
  auto conn = connect();
  conn.execute("INSERT INTO channels (name) VALUES ('Lab feed')");
  const int64_t channel = conn.last_insert_rowid();
  conn.execute(
      "INSERT INTO channel_runs (channel_id, message_id, status, started_at, metadata_json, "
      "maps_json) VALUES (?, ?, 'processed', '2026-03-01 10:00:00', '{\"k\": 1}', 'not json')",
      channel, id);
  const int64_t older_run = conn.last_insert_rowid();
  conn.execute(
      "INSERT INTO channel_runs (channel_id, message_id, status, started_at) "
      "VALUES (?, ?, 'error', '2026-03-01T11:00:00+00:00')",
      channel, id);
  const int64_t newer_run = conn.last_insert_rowid();
  conn.execute("INSERT INTO destination_runs (channel_run_id, status) VALUES (?, 'sent')",
               older_run);
  conn.execute("INSERT INTO destination_runs (channel_run_id, status) VALUES (?, 'error')",
               older_run);
  conn.execute(
      "INSERT INTO message_queue (channel_id, source_message_id, payload_message) VALUES (?, ?, "
      "'x')",
      channel, id);

  const auto runs = messages_.list_runs(id);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["id"], newer_run);
  EXPECT_EQ(runs[0]["channel_name"], "Lab feed");
  EXPECT_EQ(runs[0]["metadata_json"], OrderedJson::object());
  EXPECT_EQ(runs[1]["metadata_json"], (OrderedJson{{"k", 1}}));
  EXPECT_EQ(runs[1]["maps_json"], OrderedJson::object());
  ASSERT_EQ(runs[1]["destinations"].size(), 2u);
  EXPECT_EQ(runs[1]["destinations"][0]["status"], "sent");

  EXPECT_TRUE(messages_.set_ack_code(id, "AA"));
  EXPECT_EQ((*messages_.get(id))["ack_code"], "AA");
  EXPECT_TRUE(messages_.remove(id));
  EXPECT_FALSE(messages_.remove(id));
  EXPECT_FALSE(messages_.set_ack_code(id, "AE"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_runs WHERE message_id IS NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_queue WHERE source_message_id IS NULL"), 1);
  EXPECT_TRUE(messages_.list_runs(id).empty());
}

TEST_F(MessageStore, TotalsStayExactThroughInsertsDeletesChangesAndRestarts) {
  const auto expect_totals = [&](int64_t all, int64_t in, int64_t out) {
    MessageFilters inbound, outbound;
    inbound.direction = "IN";
    outbound.direction = "OUT";
    EXPECT_EQ(messages_.list().total, all);
    EXPECT_EQ(messages_.list(inbound).total, in);
    EXPECT_EQ(messages_.list(outbound).total, out);
    const auto stats = messages_.stats();
    EXPECT_EQ(stats["total_messages"], all);
    EXPECT_EQ(stats["inbound_messages"], in);
    EXPECT_EQ(stats["outbound_messages"], out);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), all);
  };
  expect_totals(0, 0, 0);
  std::vector<int64_t> saved;
  for (int i = 0; i < 6; ++i) saved.push_back(save());
  for (int i = 0; i < 3; ++i) saved.push_back(save({{"direction", "OUT"}}));
  save({{"direction", "EDITOR"}});
  expect_totals(10, 6, 3);
  messages_.remove(saved[0]);
  messages_.remove(saved[6]);
  messages_.remove(saved[6]);  // already gone: nothing changes
  expect_totals(8, 5, 2);
  // Writes that bypass the store count too, and a refused insert counts nothing.
  connect().execute("UPDATE messages SET direction = 'OUT' WHERE id = ?", saved[1]);
  connect().execute("DELETE FROM messages WHERE id = ?", saved[2]);
  EXPECT_THROW(save({{"direction", nullptr}}), DatabaseError);
  expect_totals(7, 3, 3);
  initialize_database(config_);  // a restart
  expect_totals(7, 3, 3);
  // A database from before the counts existed is counted once at start.
  connect().exec("DROP TRIGGER message_counts_insert; DROP TABLE message_counts;");
  for (int i = 0; i < 2; ++i) {
    connect().execute("INSERT INTO messages (message_raw, direction) VALUES ('MSH|', 'IN')");
  }
  initialize_database(config_);
  expect_totals(9, 5, 3);
  save();
  expect_totals(10, 6, 3);
  connect().execute("DELETE FROM messages");
  expect_totals(0, 0, 0);
}

TEST_F(MessageStore, ListSearchAndCountPlansUseIndexes) {
  struct Case {
    const char* name;
    MessageFilters filters;
    std::vector<const char*> plan;  // lines the plan must hold
  };
  auto with = [](auto set) {
    MessageFilters f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"no filter",
       {},
       {"page: SCAN messages USING INDEX idx_messages_time", "count: SCAN message_counts"}},
      {"direction",
       with([](auto& f) { f.direction = "IN"; }),
       {"page: SEARCH messages USING INDEX idx_messages_direction_time (direction=?)",
        "count: SEARCH message_counts USING INDEX sqlite_autoindex_message_counts_1 "
        "(direction=?)"}},
      {"ack code",
       with([](auto& f) { f.ack_code = "AA"; }),
       {"page: SEARCH messages USING INDEX idx_messages_ack_time (ack_code=?)",
        "count: SEARCH messages USING COVERING INDEX idx_messages_ack_time (ack_code=?)"}},
      {"dates",
       with([](auto& f) {
         f.date_from = "2026-01-01";
         f.date_to = "2026-01-31";
       }),
       {"page: SEARCH messages USING INDEX idx_messages_time (<expr>>? AND <expr><?)",
        "count: SEARCH messages USING INDEX idx_messages_time (<expr>>? AND <expr><?)"}},
      // Search text of three or more characters is found through the text index, and only the
      // rows it names are read; shorter text, and text inside one column, is found by reading
      // the rows, which the other filters still narrow.
      {"search",
       with([](auto& f) { f.search = "adt"; }),
       {"matches: SEARCH messages USING INTEGER PRIMARY KEY (rowid=?)",
        "matches: SCAN search.messages_search VIRTUAL TABLE",
        "matches: SCAN messages_search_pending",
        "matches: SCAN messages USING COVERING INDEX idx_messages_long_ack"}},
      {"search and direction",
       with([](auto& f) {
         f.search = "adt";
         f.direction = "OUT";
       }),
       {"matches: SEARCH messages USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"short search and direction",
       with([](auto& f) {
         f.search = "ad";
         f.direction = "OUT";
       }),
       {"matches: SEARCH messages USING INDEX idx_messages_direction_time (direction=?)"}},
      {"short search", with([](auto& f) { f.search = "a%d"; }), {"matches: SCAN messages\n"}},
      {"type and dates",
       with([](auto& f) {
         f.message_type = "ADT";
         f.date_from = "2026-01-01";
       }),
       {"matches: SEARCH messages USING INDEX idx_messages_time (<expr>>?)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plan;
    for (const auto& line : messages_.explain_list(c.filters)) plan += line + "\n";
    for (const char* line : c.plan) {
      EXPECT_NE(plan.find(line), std::string::npos) << line << "\n" << plan;
    }
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;  // never sorts the table
  }
}

TEST_F(MessageStore, ConcurrentSavesAndAuditRowsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  const int64_t audit_before = count("SELECT COUNT(*) FROM audit_log");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          write_retrying_when_busy([&] {
            MessageRepository(config_).create(
                {{"message_raw", "MSH|" + std::to_string(t) + "|" + std::to_string(i)},
                 {"direction", "IN"},
                 {"validation_warnings", "[]"}});
          });
          write_retrying_when_busy([&] {
            log_audit(config_, "MESSAGE_RECEIVED", "thread " + std::to_string(t), "mllp-listener");
          });
          if (i % 5 == 0) MessageRepository(config_).list({}, 5);
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), kThreads * kEach);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT message_raw) FROM messages"), kThreads * kEach);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log") - audit_before, kThreads * kEach);
}

TEST_F(MessageStore, PerConnectionCountsAndTheNewestAsTheListOrdersThem) {
  const int64_t late_db = save({{"connection_id", "7"}, {"ack_code", "DEAD"}});
  const int64_t late_iso = save({{"connection_id", "7"}});
  const int64_t early = save({{"connection_id", "7"}, {"ack_code", "dead"}});
  const int64_t unreadable = save({{"connection_id", "7"}});
  const int64_t other = save({{"connection_id", "8"}, {"ack_code", "DEAD"}});
  save();
  stamp(late_db, "2026-03-01 23:00:00");
  stamp(late_iso, "2026-03-01T23:00:00+00:00");  // the same instant: the higher id is newer
  stamp(early, "2026-03-01T01:00:00+00:00");
  stamp(unreadable, "not a time");  // the list puts it last
  stamp(other, "2020-01-01 00:00:00");

  const auto all = messages_.connection_messages();
  ASSERT_EQ(all.size(), 2u);  // the message without a connection id has no entry
  EXPECT_EQ(all.at("7").total, 4);
  EXPECT_EQ(all.at("7").dead_lettered, 1);
  EXPECT_EQ(all.at("7").newest_id, late_iso);
  EXPECT_EQ(all.at("8").total, 1);
  EXPECT_EQ(all.at("8").dead_lettered, 1);
  EXPECT_EQ(all.at("8").newest_id, other);

  const auto one = messages_.connection_messages("8");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.at("8").newest_id, other);
  EXPECT_TRUE(messages_.connection_messages("9").empty());

  MessageFilters dead;
  dead.ack_code = "DEAD";
  EXPECT_EQ(messages_.count(dead), 2);
  EXPECT_EQ(messages_.count(), 6);
}

}  // namespace
}  // namespace tavrin::platform
