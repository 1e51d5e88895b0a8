/*
 * Checks helpers shared by the repositories: reading loosely typed JSON values, parsing stored
 * times, writing CSV and inserting rows whose parents may be gone. The value tests run tables of
 * cases and need no database. The insert tests remove a parent row, then hand a callback and a
 * payload to insert_tolerating_dangling_fk. That function calls the callback again with set-null
 * columns emptied, until a row is accepted or the choices run out.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/csv_export.h"
#include "store_fixture.h"

namespace tavrin::platform {
namespace {

TEST(JsonValues, BooleansByValueAndTextsByTheirWords) {
  // The fields truthy and falsey are no opposites: a value such as "" or "anything" is neither of
  // them, and flag shows how json_flag settles it.
  struct Case {
    OrderedJson value;
    bool truthy;
    bool falsey;
    bool flag;
  };
  // Known words count by meaning after trimming and without regard to case, so " off" is falsey.
  // Other text is a true flag unless it is blank. Numbers are stricter: 1 is truthy but 2 is not,
  // though both give a true flag, and the number 0 is not falsey while the text "0" is.
  const Case cases[] = {
      {true, true, false, true},
      {false, false, true, false},
      {"true", true, false, true},
      {" Yes ", true, false, true},
      {"on", true, false, true},
      {"1", true, false, true},
      {"false", false, true, false},
      {"FALSE", false, true, false},
      {" off", false, true, false},
      {"no", false, true, false},
      {"0", false, true, false},
      {"", false, false, false},
      {"  ", false, false, false},
      {"anything", false, false, true},
      {1, true, false, true},
      {0, false, false, false},
      {2, false, false, true},
      {nullptr, false, false, false},
      {OrderedJson::array(), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_json_text(c.value));
    EXPECT_EQ(json_is_truthy(c.value), c.truthy);
    EXPECT_EQ(json_is_falsey(c.value), c.falsey);
    EXPECT_EQ(json_flag(c.value), c.flag);
    // The same value converted to the other JSON type must give the same answer.
    EXPECT_EQ(json_is_truthy(Json(c.value)), c.truthy);
  }
  // The second argument is the answer for null, which gave false in the table without it.
  EXPECT_TRUE(json_flag(OrderedJson(nullptr), true));
}

TEST(JsonValues, FlagColumnTakesItsDefaultOnlyWhenTheKeyIsAbsent) {
  EXPECT_EQ(flag_column(OrderedJson::object(), "active", true), 1);
  EXPECT_EQ(flag_column(OrderedJson::object(), "active", false), 0);
  EXPECT_EQ(flag_column({{"active", "false"}}, "active", true), 0);
  // A null under a present key gives 0 even with a default of true, unlike json_flag, which uses
  // its default for null.
  EXPECT_EQ(flag_column({{"active", nullptr}}, "active", true), 0);
  EXPECT_EQ(flag_column({{"active", "yes"}}, "active", false), 1);
}

TEST(JsonValues, EachTextRuleReadsEachKindOfValueItsOwnWay) {
  struct Case {
    OrderedJson value;
    std::string any;
    std::string scalar;
    std::string string;
    std::string titled;
  };
  // The "-" fallback shows which rule declines a value. Null is declined by all four, but an empty
  // text is a value and stays empty. The scalar rule declines arrays and objects, and the string
  // rule takes texts only. The titled rule differs from any just in capitalising a boolean that
  // stands alone: true becomes "True", while the one inside [1, true] stays lower case.
  const Case cases[] = {
      {"text", "text", "text", "text", "text"},
      {"", "", "", "", ""},
      {nullptr, "-", "-", "-", "-"},
      {true, "true", "true", "-", "True"},
      {false, "false", "false", "-", "False"},
      {42, "42", "42", "-", "42"},
      {-7, "-7", "-7", "-", "-7"},
      {2.5, "2.5", "2.5", "-", "2.5"},
      {OrderedJson::array({1, true}), "[1, true]", "-", "-", "[1, true]"},
      {OrderedJson{{"a", false}}, "{\"a\": false}", "-", "-", "{\"a\": false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_json_text(c.value));
    EXPECT_EQ(json_as_text(c.value, AsText::any, "-"), c.any);
    EXPECT_EQ(json_as_text(c.value, AsText::scalar, "-"), c.scalar);
    EXPECT_EQ(json_as_text(c.value, AsText::string, "-"), c.string);
    EXPECT_EQ(json_as_text(c.value, AsText::titled, "-"), c.titled);
    const OrderedJson map{{"key", c.value}};
    EXPECT_EQ(member_as_text(map, "key", AsText::titled, "-"), c.titled);
  }
  EXPECT_EQ(member_as_text(OrderedJson::object(), "key", AsText::titled, "-"), "-");
  // A text equal to the key is still no object, so it has no such member and the fallback applies.
  EXPECT_EQ(member_as_text(OrderedJson("key"), "key", AsText::titled, "-"), "-");
}

TEST(StoredTimes, BothFormsAndOffsetsReadAsTheSameInstant) {
  const auto plain = parse_stored_time("2026-03-01 10:00:00");
  ASSERT_TRUE(plain);
  EXPECT_EQ(parse_stored_time("2026-03-01T10:00:00+00:00"), plain);
  EXPECT_EQ(parse_stored_time("2026-03-01T10:00:00Z"), plain);
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00, and 09:30 at -00:30 on the
  // next line is 10:00 too.
  EXPECT_EQ(parse_stored_time("2026-03-01T12:00:00+02:00"), plain);
  EXPECT_EQ(parse_stored_time("2026-03-01T09:30:00-00:30"), plain);
  EXPECT_EQ(*parse_stored_time("2026-03-01 10:00:00.250") - *plain, std::chrono::milliseconds(250));
  // Seconds may be left out and then count as zero.
  EXPECT_EQ(parse_stored_time("2026-03-01 10:00"), plain);
  // A date without a time, a month 13 and trailing text each give no value, not a partly read
  // time.
  for (const char* bad :
       {"", "yesterday", "2026-03-01", "2026-13-01 10:00:00", "2026-03-01 10:00:00 junk"}) {
    EXPECT_FALSE(parse_stored_time(bad)) << bad;
  }
  EXPECT_EQ(utc_iso(*plain), "2026-03-01T10:00:00+00:00");
}

TEST(Csv, QuotesOnlyFieldsThatNeedItAndEndsLinesWithCrLf) {
  // A null and a missing key both become an empty field, so each line keeps its three columns. In
  // the third row a bare carriage return or line feed inside the text calls for quotes, and both
  // are kept unchanged.
  std::vector<OrderedJson> rows = {
      {{"id", 1}, {"text", "plain"}, {"note", nullptr}},
      {{"id", 2}, {"text", "a,b"}, {"note", "say \"hi\""}},
      {{"id", 3}, {"text", "MSH|^~\\&\rPID|1\nX"}, {"note", "x"}},
      {{"id", 4}, {"text", "missing note"}},
  };
  EXPECT_EQ(rows_to_csv(rows),
            "id,text,note\r\n"
            "1,plain,\r\n"
            "2,\"a,b\",\"say \"\"hi\"\"\"\r\n"
            "3,\"MSH|^~\\&\rPID|1\nX\",x\r\n"
            "4,missing note,\r\n");
  EXPECT_EQ(rows_to_csv({}), "");
}

TEST(Csv, TextsThatOpenAFormulaAreWrittenAsText) {
  struct Case {
    OrderedJson value;
    std::string field;
  };
  // A leading apostrophe makes a spreadsheet take the field as text. It is added before quoting,
  // so it lands inside the quotes, as with "\r=1". A tab gets the apostrophe but needs no quotes.
  const Case cases[] = {
      {"=HYPERLINK(\"http://x.test\",\"Doe\")",
       "\"'=HYPERLINK(\"\"http://x.test\"\",\"\"Doe\"\")\""},
      {"+1+2", "'+1+2"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"Doe^=John", "Doe^=John"},  // only the first character counts
      {-5, "-5"},                  // numbers are no formulas
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.value), c.field) << c.value;
}

class RepositoryBase : public StoreTest {
 protected:
  int64_t add_channel() {
    // The insert and last_insert_rowid must share one connection, because SQLite keeps that id per
    // connection.
    auto conn = connect();
    conn.execute("INSERT INTO channels (name) VALUES ('c')");
    return conn.last_insert_rowid();
  }
  int64_t add_destination(int64_t channel_id) {
    auto conn = connect();
    conn.execute("INSERT INTO destinations (channel_id, name) VALUES (?, 'd')", channel_id);
    return conn.last_insert_rowid();
  }
  void remove(const char* table, int64_t id) {
    // A table name cannot be a bound parameter, so it is joined into the SQL text; the callers
    // here pass literals.
    connect().execute(std::string("DELETE FROM ") + table + " WHERE id = ?", id);
  }

  // A connector-metric insert as its store writes it.
  RowInsert metric_insert() {
    // The counter goes up before the session opens, so refused tries count as well. The lambda
    // holds this and must not outlive the fixture.
    return [this](const OrderedJson& payload) {
      ++attempts_;
      return db_session(config_, [&](Connection& conn) {
        conn.execute(
            "INSERT INTO connector_metrics (channel_id, destination_id, status) VALUES (?, ?, ?)",
            field(payload, "channel_id"), field(payload, "destination_id"),
            field(payload, "status"));
        return conn.last_insert_rowid();
      });
    };
  }

  // Starts at zero for each test, since GoogleTest builds a new fixture object every time.
  int attempts_ = 0;
};

TEST_F(RepositoryBase, SetNullForeignKeysListsOnlyThoseColumns) {
  auto conn = connect();
  // Compared as sets, which leaves the order of the two columns open; the message_queue check
  // below does fix an order.
  const auto metrics = set_null_foreign_keys(conn, "connector_metrics");
  EXPECT_EQ(std::set<std::string>(metrics.begin(), metrics.end()),
            (std::set<std::string>{"channel_id", "destination_id"}));
  EXPECT_EQ(set_null_foreign_keys(conn, "alerts"), std::vector<std::string>{"channel_id"});
  EXPECT_EQ(set_null_foreign_keys(conn, "message_queue"),
            (std::vector<std::string>{"source_message_id", "destination_id"}));
  EXPECT_TRUE(set_null_foreign_keys(conn, "audit_log").empty());
  try {
    set_null_foreign_keys(conn, "no_such_table");
    FAIL() << "a missing table must not read as a table without keys";
  } catch (const DatabaseError& error) {
    EXPECT_STREQ(error.what(),
                 "cannot read foreign keys: table 'no_such_table' does not exist in this database");
  }
}

TEST_F(RepositoryBase, DanglingDestinationIsEmptiedAndTheChannelKept) {
  const int64_t channel = add_channel();
  const int64_t destination = add_destination(channel);
  remove("destinations", destination);
  const auto result = insert_tolerating_dangling_fk(
      metric_insert(),
      {{"channel_id", channel}, {"destination_id", destination}, {"status", "sent"}}, config_,
      "connector_metrics");
  // The old id is reported under its column name, so a caller can still record which reference was
  // lost.
  EXPECT_EQ(result.dropped, (OrderedJson{{"destination_id", destination}}));
  const auto row = connect().query_one("SELECT * FROM connector_metrics WHERE id = ?", result.id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["channel_id"], channel);
  EXPECT_TRUE((*row)["destination_id"].is_null());
}

TEST_F(RepositoryBase, BothParentsGoneEmptiesBothAfterTheSingleColumnsFail) {
  const int64_t channel = add_channel();
  const int64_t destination = add_destination(channel);
  remove("channels", channel);  // cascades to the destination
  // Emptying one column is not enough here: the other still points to a deleted row and is
  // refused. Only the payload with both set to null goes in.
  const auto result = insert_tolerating_dangling_fk(
      metric_insert(),
      {{"channel_id", channel}, {"destination_id", destination}, {"status", "sent"}}, config_,
      "connector_metrics");
  EXPECT_EQ(attempts_, 4);  // first try, each single column, then the pair
  EXPECT_EQ(result.dropped.size(), 2u);
  const auto row = connect().query_one("SELECT * FROM connector_metrics WHERE id = ?", result.id);
  EXPECT_TRUE((*row)["channel_id"].is_null());
  EXPECT_TRUE((*row)["destination_id"].is_null());
}

TEST_F(RepositoryBase, OtherFailuresPassUnchangedWithoutRetry) {
  const int64_t channel = add_channel();
  try {
    // This payload has two faults, a channel id that does not exist and no status, so the error
    // code tells which one SQLite reports.
    insert_tolerating_dangling_fk(metric_insert(), {{"channel_id", channel + 99}}, config_,
                                  "connector_metrics");
    FAIL();
  } catch (const DatabaseError& error) {
    // The missing status is refused before the foreign key is looked at.
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_NOTNULL);
  }
  // A single attempt shows that retries depend on the kind of error; emptying a reference could
  // not supply the missing status.
  EXPECT_EQ(attempts_, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_metrics"), 0);
}

TEST_F(RepositoryBase, RetryNoteLandsInTheSameRowAndAllRefusedGivesTheFirstError) {
  const int64_t channel = add_channel();
  remove("channels", channel);
  // Both keys are read with operator[] on a const payload, so they must be present: an emptied
  // reference has to arrive as null, not as a missing key.
  auto alert_insert = [this](const OrderedJson& payload) {
    return db_session(config_, [&](Connection& conn) {
      conn.execute(
          "INSERT INTO alerts (event_type, channel_id, title, message, details_json) "
          "VALUES ('CHANNEL_ERROR', ?, 't', 'm', ?)",
          payload["channel_id"], payload["details_json"]);
      return conn.last_insert_rowid();
    });
  };
  const auto result = insert_tolerating_dangling_fk(
      alert_insert, {{"channel_id", channel}, {"details_json", OrderedJson::object()}}, config_,
      "alerts", [](const OrderedJson& copy, const OrderedJson& dropped) {
        // The callback gets the payload for the retry and the dropped references, and returns what
        // is inserted. Both arguments are const, so it edits its own copy. With a deleted channel
        // 7 the stored details become {"dangling_references_dropped": {"channel_id": 7}}, written
        // by the same insert and needing no later update.
        OrderedJson out = copy;
        out["details_json"]["dangling_references_dropped"] = dropped;
        return out;
      });
  const auto details = connect().scalar("SELECT details_json FROM alerts WHERE id = ?", result.id);
  EXPECT_EQ(details,
            "{\"dangling_references_dropped\": {\"channel_id\": " + std::to_string(channel) + "}}");

  // The queue's channel reference cascades, so emptying the set-null ones cannot help.
  int queue_attempts = 0;
  auto queue_insert = [&](const OrderedJson& payload) {
    ++queue_attempts;
    return db_session(config_, [&](Connection& conn) {
      conn.execute(
          "INSERT INTO message_queue (channel_id, destination_id, source_message_id, "
          "payload_message) VALUES (?, ?, ?, 'x')",
          payload["channel_id"], payload["destination_id"], payload["source_message_id"]);
      return conn.last_insert_rowid();
    });
  };
  try {
    insert_tolerating_dangling_fk(
        queue_insert, {{"channel_id", channel}, {"destination_id", 5}, {"source_message_id", 6}},
        config_, "message_queue");
    FAIL();
  } catch (const DatabaseError& error) {
    // The caller sees a foreign key refusal as if no retry had taken place.
    EXPECT_TRUE(is_foreign_key_refusal(error));
  }
  // The first try, destination_id alone, source_message_id alone and then both make four, and each
  // still carries the deleted channel.
  EXPECT_EQ(queue_attempts, 4);
}

TEST(PagedResultJson, ItemsThenTotal) {
  // The total of 7 beside a single item shows that it is stored as given and not counted from the
  // page.
  PagedResult page{{OrderedJson{{"id", 1}}}, 7};
  EXPECT_EQ(to_json_text(page.to_json()), "{\"items\": [{\"id\": 1}], \"total\": 7}");
}

}  // namespace
}  // namespace tavrin::platform
