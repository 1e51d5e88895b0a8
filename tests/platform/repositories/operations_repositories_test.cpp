/*
 * Checks the repositories for alert rules, alerts, notification routes, scheduled jobs, connector
 * metrics and diagnostics profiles against a real SQLite store, together with the number parsing
 * they lean on for payload fields. The fixture builds the repositories on one shared
 * configuration, so a test writes through a repository, reads back through it, and can reach the
 * same rows over a direct connection. That direct path is used to backdate times, delete
 * referenced rows and look at stored text. Rows have to be stamped after they are created and
 * before the query whose order or time window is being checked. The number test needs no store and
 * runs outside the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/repositories/alert_repositories.h"
#include "platform/repositories/connector_metrics_repository.h"
#include "platform/repositories/integration_profile_repository.h"
#include "platform/repositories/scheduled_job_repository.h"
#include "store_fixture.h"

namespace tavrin::platform {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::system_clock;

std::string db_time_ago(system_clock::duration ago) {
  // The database clock's form: "YYYY-MM-DD HH:MM:SS".
  std::string iso = utc_iso(system_clock::now() - ago);
  // Position 10 holds the letter between date and time, and the first 19 characters end at the
  // seconds. For example "2020-01-01T10:00:00+00:00" becomes "2020-01-01 10:00:00", so any
  // fraction and the offset are dropped; the result is still UTC.
  iso[10] = ' ';
  return iso.substr(0, 19);
}

// Gives the store tests empty tables, one repository of each kind and small helpers for direct
// SQL. The helpers open their own connections, so what they write has to be committed before a
// repository can see it; no transaction is held open across calls.
class OperationsStore : public StoreTest {
 protected:
  // Alerts and connector metrics are not cleared here, yet tests below expect exact row counts
  // from those tables as well. A seed that began to fill them would need its own DELETE in this
  // list.
  OperationsStore() {
    // The start-up seeds fill these tables; each test starts from empty ones.
    connect().exec(
        "DELETE FROM alert_rules; DELETE FROM notification_routes; DELETE FROM scheduled_jobs; "
        "DELETE FROM integration_profiles;");
  }

  int64_t add_channel() {
    // The connection is kept in a variable because SQLite tracks the last inserted row id per
    // connection; asking a second connection would not give this row's id.
    auto conn = connect();
    conn.execute("INSERT INTO channels (name) VALUES ('c')");
    return conn.last_insert_rowid();
  }
  int64_t add_destination(int64_t channel) {
    auto conn = connect();
    conn.execute("INSERT INTO destinations (channel_id, name) VALUES (?, 'd')", channel);
    return conn.last_insert_rowid();
  }
  // Writes one column directly, past the repository, so a test can give a row a time the
  // repository would not choose. SQL placeholders can stand for values but not for table or column
  // names, which is why those two are joined into the text while the value and id are bound.
  void stamp(const std::string& table, const std::string& column, int64_t id,
             const OrderedJson& value) {
    // Table and column names come from the tests themselves.
    connect().execute("UPDATE " + table + " SET " + column + " = ? WHERE id = ?", value, id);
  }
  // Keeps the order of the rows, so comparing the result with a list of ids checks sorting as well
  // as membership.
  static std::vector<int64_t> ids(const std::vector<OrderedJson>& rows) {
    std::vector<int64_t> out;
    for (const auto& row : rows) out.push_back(row["id"].get<int64_t>());
    return out;
  }
  // Walks the record in its own key order, which lets a test pin the order of the columns and not
  // just their presence.
  static std::vector<std::string> keys(const OrderedJson& record) {
    std::vector<std::string> out;
    for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
    return out;
  }
  // Runs the write and expects a DatabaseError with exactly the given code. The codes passed in
  // are SQLite's extended ones, so a NOT NULL failure is told apart from a UNIQUE or foreign key
  // failure. A write that succeeds is recorded as a failure under the label, and an exception of
  // another type leaves the helper and fails the test.
  template <class Write>
  void expect_constraint(Write&& write, int code, const std::string& label) {
    try {
      write();
      ADD_FAILURE() << label;
    } catch (const DatabaseError& error) {
      EXPECT_EQ(error.code(), code) << label << ": " << error.what();
    }
  }

  // These members are initialised after the StoreTest base and before the constructor body, so the
  // repositories already exist when the seeded rows are deleted. A repository that cached rows
  // while being constructed would still hold the seeds.
  AlertRuleRepository rules_{config_};
  AlertRepository alerts_{config_};
  NotificationRouteRepository routes_{config_};
  ScheduledJobRepository jobs_{config_};
  ConnectorMetricsRepository metrics_{config_};
  IntegrationProfileRepository profiles_{config_};
};

// ---- Numbers ----

TEST(PayloadNumbers, WholeAndRealNumbersReadNumbersAndNumericTextOnly) {
  // Separates three outcomes: a number, an empty result, and an exception. An empty `whole` alone
  // is ambiguous, so `refused` decides whether it stands for "no value given" or for "value
  // rejected".
  struct Case {
    OrderedJson value;
    std::optional<int64_t> whole;  // none with `refused` false: empty
    bool refused;
  };
  // Real numbers and text are treated differently: 2.9 is cut to 2, while the text "2.5" is
  // refused because text must spell a whole number. Blank text counts as no value, and true counts
  // as 1. The last entry is 9223372036854775808, one more than int64_t can hold, so it must be
  // refused and not wrap to a negative number.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, false},
      {"", std::nullopt, false},
      {"  ", std::nullopt, false},
      {5, 5, false},
      {-3, -3, false},
      {2.9, 2, false},
      {" 42 ", 42, false},
      {"+7", 7, false},
      {"-7", -7, false},
      {true, 1, false},
      {"2.5", std::nullopt, true},
      {"abc", std::nullopt, true},
      {"5x", std::nullopt, true},
      {"+", std::nullopt, true},
      {1e300, std::nullopt, true},
      {OrderedJson::array(), std::nullopt, true},
      {static_cast<uint64_t>(1) << 63, std::nullopt, true},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      EXPECT_THROW(whole_number(c.value, "threshold"), std::invalid_argument) << c.value.dump();
    } else {
      EXPECT_EQ(whole_number(c.value, "threshold"), c.whole) << c.value.dump();
    }
  }
  // The second argument is the field name, and the message has to open with it so that a caller
  // can tell which field of a payload was wrong.
  try {
    whole_number("ten", "interval_seconds");
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "interval_seconds must be a whole number");
  }
  // The real-number reader shares the rules for surrounding spaces and blank text, but accepts
  // fractions in text and widens the integer 3 to 3.0.
  EXPECT_EQ(real_number(" 0.25", "jitter_ratio"), 0.25);
  EXPECT_EQ(real_number(3, "jitter_ratio"), 3.0);
  EXPECT_EQ(real_number("", "jitter_ratio"), std::nullopt);
  EXPECT_THROW(real_number("much", "jitter_ratio"), std::invalid_argument);
  // This text has the form of a number but exceeds the range of a double, so it must be refused
  // and not come back as infinity.
  EXPECT_THROW(real_number("1e999", "jitter_ratio"), std::invalid_argument);
}

// ---- Alert rules ----

TEST_F(OperationsStore, AlertRuleTakesItsDefaultsAndReadsBackInColumnOrder) {
  const int64_t id = rules_.create({{"name", "Errors"}, {"event_type", "CHANNEL_ERROR"}});
  const auto rule = rules_.get(id);
  ASSERT_TRUE(rule);
  // The list comparison fixes the order too. The decoded `route_ids` is an extra key after the
  // stored columns and carries the same list as `route_ids_json`.
  EXPECT_EQ(keys(*rule), (std::vector<std::string>{
                             "id", "name", "enabled", "event_type", "severity", "channel_id",
                             "destination_name", "threshold", "window_seconds", "notify_in_app",
                             "notify_webhook", "webhook_url", "notify_email", "email_to",
                             "created_at", "updated_at", "route_ids_json", "route_ids"}));
  EXPECT_EQ((*rule)["enabled"], 1);
  EXPECT_EQ((*rule)["notify_in_app"], 1);
  EXPECT_EQ((*rule)["notify_webhook"], 0);
  EXPECT_EQ((*rule)["notify_email"], 0);
  EXPECT_EQ((*rule)["threshold"], 0);
  EXPECT_EQ((*rule)["window_seconds"], 0);
  EXPECT_TRUE((*rule)["severity"].is_null());
  EXPECT_EQ((*rule)["route_ids_json"], OrderedJson::array());
  EXPECT_EQ((*rule)["route_ids"], OrderedJson::array());
  // An unknown id gives an empty optional, not an exception.
  EXPECT_FALSE(rules_.get(id + 1));

  expect_constraint(
      [&] {
        rules_.create({{"name", "no event"}});
      },
      SQLITE_CONSTRAINT_NOTNULL, "event_type");
}

// Flags accept loosely typed input, and both a flag that defaults to on and one that defaults to
// off must read it the same way.
TEST_F(OperationsStore, AlertRuleFlagsFollowTheYesOrNoTheValueSays) {
  struct Case {
    OrderedJson value;
    int64_t stored;
  };
  // Text is read for its meaning, so "false", "0", "off" and the empty string give 0, while other
  // words such as "webhook" give 1. An explicit null also gives 0, even for `enabled`, whose
  // default of 1 applies when the key is absent.
  const std::vector<Case> cases = {{true, 1},  {false, 0},   {1, 1},        {0, 0},
                                   {"yes", 1}, {"false", 0}, {"0", 0},      {"off", 0},
                                   {"", 0},    {nullptr, 0}, {"webhook", 1}};
  for (const auto& c : cases) {
    const int64_t id = rules_.create(
        {{"name", "r"}, {"event_type", "*"}, {"enabled", c.value}, {"notify_webhook", c.value}});
    const auto rule = rules_.get(id);
    EXPECT_EQ((*rule)["enabled"], c.stored) << c.value.dump();
    EXPECT_EQ((*rule)["notify_webhook"], c.stored) << c.value.dump();
  }
}

// Covers the conversion of numeric text, the two ways to pass route ids, and the rule that a
// refused number leaves the table as it was.
TEST_F(OperationsStore, AlertRuleNumbersAndRouteIds) {
  const int64_t id = rules_.create({{"name", "r"},
                                    {"event_type", "*"},
                                    {"threshold", "5"},
                                    {"window_seconds", ""},
                                    {"route_ids", {3, 5}}});
  auto rule = rules_.get(id);
  EXPECT_EQ((*rule)["threshold"], 5);
  // The blank text given for the window reads as no value, so the column falls back to 0, whereas
  // the text "5" for the threshold is stored as the number 5.
  EXPECT_EQ((*rule)["window_seconds"], 0);
  EXPECT_EQ((*rule)["route_ids_json"], OrderedJson({3, 5}));
  EXPECT_EQ((*rule)["route_ids"], OrderedJson({3, 5}));
  // Reads the column without the repository's decoding to pin the stored text itself, including
  // the space after the comma.
  EXPECT_EQ(connect().scalar("SELECT route_ids_json FROM alert_rules WHERE id = ?", id), "[3, 5]");

  // `route_ids_json` wins unless it is empty; JSON text is read as the list it holds.
  rules_.update(
      id, {{"name", "r"}, {"event_type", "*"}, {"route_ids_json", "[7]"}, {"route_ids", {3}}});
  EXPECT_EQ((*rules_.get(id))["route_ids"], OrderedJson({7}));
  rules_.update(id, {{"name", "r"},
                     {"event_type", "*"},
                     {"route_ids_json", OrderedJson::array()},
                     {"route_ids", {3}}});
  EXPECT_EQ((*rules_.get(id))["route_ids"], OrderedJson({3}));

  // Each field is tried through both create and update, since both paths have to parse the number
  // before they write.
  for (const char* key : {"threshold", "window_seconds"}) {
    EXPECT_THROW(rules_.create({{"name", "bad"}, {"event_type", "*"}, {key, "often"}}),
                 std::invalid_argument)
        << key;
    EXPECT_THROW(rules_.update(id, {{"name", "bad"}, {"event_type", "*"}, {key, "often"}}),
                 std::invalid_argument)
        << key;
  }
  // The refused creates added no row, and the refused updates did not rename the existing rule to
  // "bad" before failing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules"), 1);
  EXPECT_EQ((*rules_.get(id))["name"], "r");
}

// An update replaces the whole record and does not merge. Callers that want to keep a field must
// send it again.
TEST_F(OperationsStore, AlertRuleUpdateRewritesEveryFieldAndListIsByName) {
  const int64_t channel = add_channel();
  const int64_t zed = rules_.create({{"name", "Zed"},
                                     {"event_type", "DEAD_LETTER"},
                                     {"severity", "critical"},
                                     {"channel_id", channel},
                                     {"notify_email", true},
                                     {"email_to", "ops@example.org"}});
  const int64_t alpha = rules_.create({{"name", "Alpha"}, {"event_type", "*"}});
  // Alpha was created second and has the higher id, but comes first because the list is sorted by
  // name.
  EXPECT_EQ(ids(rules_.list()), (std::vector<int64_t>{alpha, zed}));

  // The database time has whole seconds, so creation and update could carry the same text. An old
  // stamp makes the later check for a changed `updated_at` independent of how fast the test runs.
  stamp("alert_rules", "updated_at", zed, "2020-01-01 00:00:00");
  // The map leaves out severity, channel, email flag and address, so these must return to null or
  // to their default even though all of them were set at creation.
  EXPECT_TRUE(rules_.update(zed, {{"name", "Zed"}, {"event_type", "DEAD_LETTER"}}));
  const auto rule = rules_.get(zed);
  EXPECT_TRUE((*rule)["severity"].is_null());
  EXPECT_TRUE((*rule)["channel_id"].is_null());
  EXPECT_EQ((*rule)["notify_email"], 0);
  EXPECT_TRUE((*rule)["email_to"].is_null());
  EXPECT_NE((*rule)["updated_at"], "2020-01-01 00:00:00");
  // Updating an unknown id reports false and does not create a rule.
  EXPECT_FALSE(rules_.update(zed + 100, {{"name", "x"}, {"event_type", "*"}}));

  // A deleted channel empties the rule's reference.
  rules_.update(alpha, {{"name", "Alpha"}, {"event_type", "*"}, {"channel_id", channel}});
  connect().execute("DELETE FROM channels WHERE id = ?", channel);
  EXPECT_TRUE((*rules_.get(alpha))["channel_id"].is_null());

  // The return value tells whether a row was removed, so the second call for the same id gives
  // false and does not throw.
  EXPECT_TRUE(rules_.remove(alpha));
  EXPECT_FALSE(rules_.remove(alpha));
  EXPECT_EQ(ids(rules_.list()), (std::vector<int64_t>{zed}));
}

// ---- Alerts ----

TEST_F(OperationsStore, AlertTakesItsDefaultsAndRefusesMissingRequiredFields) {
  const int64_t id =
      alerts_.create({{"event_type", "CHANNEL_ERROR"}, {"title", "t"}, {"message", "m"}});
  const auto alert = alerts_.get(id);
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)["severity"], "warning");
  EXPECT_EQ((*alert)["status"], "open");
  EXPECT_EQ((*alert)["details_json"], OrderedJson::object());
  EXPECT_TRUE((*alert)["acknowledged_by"].is_null());

  const OrderedJson base = {{"event_type", "E"}, {"title", "t"}, {"message", "m"}};
  // Leaves out one required field at a time. The refusal has to come from the NOT NULL constraint,
  // which shows that the repository passes the gap on and does not fill in a value.
  for (const char* key : {"event_type", "title", "message"}) {
    OrderedJson alert_map = base;
    alert_map.erase(key);
    expect_constraint([&] { alerts_.create(alert_map); }, SQLITE_CONSTRAINT_NOTNULL, key);
  }
  // A severity that is absent becomes "warning", as checked above, but one that is present and
  // null is handed to the database and refused. The default depends on the key being missing, not
  // on the value being empty.
  OrderedJson null_severity = base;
  null_severity["severity"] = nullptr;
  expect_constraint([&] { alerts_.create(null_severity); }, SQLITE_CONSTRAINT_NOTNULL, "severity");
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), 1);
}

// An alert may be raised about a channel that is deleted before the alert is written. The alert
// must not be lost to a foreign key error, so the reference is stored as null and the old id is
// kept under `dangling_references_dropped`, next to the details the caller supplied.
TEST_F(OperationsStore, AlertOfADeletedChannelNotesTheDroppedReference) {
  const int64_t channel = add_channel();
  connect().execute("DELETE FROM channels WHERE id = ?", channel);
  const int64_t id = alerts_.create({{"event_type", "CHANNEL_ERROR"},
                                     {"severity", "error"},
                                     {"channel_id", channel},
                                     {"destination_id", 999},
                                     {"title", "t"},
                                     {"message", "m"},
                                     {"details_json", {{"error", "refused"}}}});
  const auto alert = alerts_.get(id);
  ASSERT_TRUE(alert);
  EXPECT_TRUE((*alert)["channel_id"].is_null());
  EXPECT_EQ((*alert)["destination_id"], 999);  // a plain number: never checked
  EXPECT_EQ((*alert)["details_json"],
            (OrderedJson{{"error", "refused"},
                         {"dangling_references_dropped", {{"channel_id", channel}}}}));

  // A living channel is kept and nothing is noted.
  const int64_t living = add_channel();
  const int64_t kept = alerts_.create(
      {{"event_type", "E"}, {"channel_id", living}, {"title", "t"}, {"message", "m"}});
  EXPECT_EQ((*alerts_.get(kept))["channel_id"], living);
  EXPECT_EQ((*alerts_.get(kept))["details_json"], OrderedJson::object());
}

TEST_F(OperationsStore, AlertListFiltersPagesAndCountsNewestFirst) {
  const int64_t channel = add_channel();
  std::vector<int64_t> made;
  const std::vector<std::pair<const char*, const char*>> kinds = {{"CHANNEL_ERROR", "error"},
                                                                  {"DEAD_LETTER", "critical"},
                                                                  {"CHANNEL_ERROR", "critical"},
                                                                  {"QUEUE_THRESHOLD", "warning"},
                                                                  {"CHANNEL_ERROR", "error"}};
  for (const auto& [event_type, severity] : kinds) {
    // The size is read before the new id is appended, so it equals the index of the alert being
    // made. Indexes 1 and 3 therefore get the channel, the others get null, and `n` in the details
    // runs from 0 to 4.
    made.push_back(alerts_.create({{"event_type", event_type},
                                   {"severity", severity},
                                   {"channel_id", made.size() % 2 ? OrderedJson(channel) : nullptr},
                                   {"title", "t"},
                                   {"message", "m"},
                                   {"details_json", {{"n", made.size()}}}}));
  }
  // The oldest by time though not by id.
  stamp("alerts", "created_at", made[4], "2020-01-01 00:00:00");

  const auto all = alerts_.list();
  // Alerts 0 to 3 may share one creation second, so the higher id has to break the tie. Alert 4
  // has the highest id but the oldest time and must come last, which shows that time is compared
  // before id.
  EXPECT_EQ(ids(all.items), (std::vector<int64_t>{made[3], made[2], made[1], made[0], made[4]}));
  EXPECT_EQ(all.total, 5);
  EXPECT_EQ(all.items[0]["details_json"], (OrderedJson{{"n", 3}}));

  // The matches are alerts 0, 2 and 4, listed as 2, 0, 4. Skipping one and taking one gives alert
  // 0, while the total stays 3 because it counts matches before paging.
  const auto errors = alerts_.list({.event_type = "CHANNEL_ERROR"}, 1, 1);
  EXPECT_EQ(ids(errors.items), (std::vector<int64_t>{made[0]}));
  EXPECT_EQ(errors.total, 3);
  // Filters combine: alerts 1 and 2 are critical, but only alert 1 belongs to the channel. A
  // channel id of 0 on the next line means no filter, so all five count.
  EXPECT_EQ(alerts_.list({.severity = "critical", .channel_id = channel}).total, 1);
  EXPECT_EQ(alerts_.list({.channel_id = 0}).total, 5);

  EXPECT_TRUE(alerts_.acknowledge(made[1], "alice"));
  EXPECT_EQ(alerts_.list({.status = "open"}).total, 4);
  // Alerts 1 and 2 are critical, yet the count is 1 because alert 1 was just acknowledged;
  // `critical` counts open alerts alone. Comparing the text also pins the order of the keys.
  EXPECT_EQ(to_json_text(alerts_.counts()), "{\"open\": 4, \"critical\": 1}");
}

TEST_F(OperationsStore, AcknowledgingRecordsWhoAndWhenAndMayBeRepeated) {
  // With no alerts at all both counts must be 0, not null, which is what a SQL sum over no rows
  // gives.
  EXPECT_EQ(to_json_text(alerts_.counts()), "{\"open\": 0, \"critical\": 0}");
  const int64_t id = alerts_.create({{"event_type", "E"}, {"title", "t"}, {"message", "m"}});
  EXPECT_TRUE(alerts_.acknowledge(id, "alice"));
  auto alert = alerts_.get(id);
  EXPECT_EQ((*alert)["status"], "acknowledged");
  EXPECT_EQ((*alert)["acknowledged_by"], "alice");
  // The time of acknowledgement is written in the ISO form with its offset, not in the database
  // clock's form, and must be readable by the stored-time parser.
  const std::string at = (*alert)["acknowledged_at"].get<std::string>();
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  EXPECT_TRUE(parse_stored_time(at));

  // Acknowledging an alert again is not refused: it succeeds and the later name replaces the
  // earlier one. An unknown id gives false without throwing.
  EXPECT_TRUE(alerts_.acknowledge(id, "bob"));
  EXPECT_EQ((*alerts_.get(id))["acknowledged_by"], "bob");
  EXPECT_NO_THROW(EXPECT_FALSE(alerts_.acknowledge(id + 1, "bob")));
}

// ---- Notification routes ----

TEST_F(OperationsStore, NotificationRoutesKeepUniqueNamesAndTheirConfiguration) {
  // Only name and target are given, so type, enabled flag and configuration show their defaults.
  const int64_t mail = routes_.create({{"name", "On call"}, {"target", "ops@example.org"}});
  const auto route = routes_.get(mail);
  ASSERT_TRUE(route);
  EXPECT_EQ((*route)["route_type"], "email");
  EXPECT_EQ((*route)["enabled"], 1);
  EXPECT_EQ((*route)["config_json"], OrderedJson::object());

  const int64_t hook = routes_.create({{"name", "Chat"},
                                       {"route_type", "webhook"},
                                       {"enabled", false},
                                       {"target", "https://hooks.example.org/x"},
                                       {"config_json", {{"headers", {{"X-Key", "k"}}}}}});
  EXPECT_EQ((*routes_.get(hook))["config_json"], (OrderedJson{{"headers", {{"X-Key", "k"}}}}));
  EXPECT_EQ((*routes_.get(hook))["enabled"], 0);
  // "Chat" sorts before "On call", so the route created later is listed first.
  EXPECT_EQ(ids(routes_.list()), (std::vector<int64_t>{hook, mail}));

  expect_constraint(
      [&] {
        routes_.create({{"name", "On call"}, {"target", "x"}});
      },
      SQLITE_CONSTRAINT_UNIQUE, "taken name");
  expect_constraint(
      [&] {
        routes_.create({{"name", "No target"}});
      },
      SQLITE_CONSTRAINT_NOTNULL, "target");
  expect_constraint(
      [&] {
        routes_.update(hook, {{"name", "On call"}, {"target", "x"}});
      },
      SQLITE_CONSTRAINT_UNIQUE, "renamed onto a taken name");
  // The refused rename must leave the row as it was.
  EXPECT_EQ((*routes_.get(hook))["name"], "Chat");

  // The update omits type and configuration, so the webhook route falls back to the "email" type
  // and an empty configuration. As with alert rules, missing fields are reset and not kept.
  EXPECT_TRUE(routes_.update(hook, {{"name", "Chat"}, {"target", "https://new"}}));
  EXPECT_EQ((*routes_.get(hook))["route_type"], "email");
  EXPECT_EQ((*routes_.get(hook))["config_json"], OrderedJson::object());
  EXPECT_TRUE(routes_.remove(hook));
  EXPECT_FALSE(routes_.get(hook));
}

// ---- Scheduled jobs ----

TEST_F(OperationsStore, ScheduledJobDefaultsAndRefusedIntervals) {
  // Null, blank text and 0 all mean that no interval was chosen and give 300 seconds. Zero is
  // included so that a job cannot be stored with no pause between its runs.
  for (const OrderedJson& interval : {OrderedJson(nullptr), OrderedJson(""), OrderedJson(0)}) {
    const int64_t id =
        jobs_.create({{"name", "j"}, {"job_type", "queue_worker"}, {"interval_seconds", interval}});
    const auto job = jobs_.get(id);
    EXPECT_EQ((*job)["interval_seconds"], 300) << interval.dump();
    EXPECT_EQ((*job)["schedule_type"], "interval");
    EXPECT_EQ((*job)["enabled"], 1);
    EXPECT_EQ((*job)["config_json"], OrderedJson::object());
  }
  const int64_t id = jobs_.create({{"name", "j"}, {"job_type", "t"}, {"interval_seconds", "60"}});
  EXPECT_EQ((*jobs_.get(id))["interval_seconds"], 60);
  EXPECT_THROW(jobs_.create({{"name", "j"}, {"job_type", "t"}, {"interval_seconds", "hourly"}}),
               std::invalid_argument);
  expect_constraint([&] { jobs_.create({{"name", "j"}}); }, SQLITE_CONSTRAINT_NOTNULL, "job_type");
  // Three jobs come from the loop and one from the interval given as the text "60". The two
  // refused creates add none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scheduled_jobs"), 4);
}

TEST_F(OperationsStore, DueJobsAreTheEnabledOnesWhoseTimeHasCome) {
  // Taken once and reused both as the next run of one job and as the query time, so the boundary
  // case compares exactly equal times.
  const std::string now = utc_now_iso();
  const int64_t never_run = jobs_.create({{"name", "a"}, {"job_type", "t"}});
  const int64_t disabled = jobs_.create({{"name", "b"}, {"job_type", "t"}, {"enabled", false}});
  const int64_t future = jobs_.create({{"name", "c"},
                                       {"job_type", "t"},
                                       {"next_run_at", utc_iso(system_clock::now() + minutes(5))}});
  const int64_t past = jobs_.create(
      {{"name", "d"}, {"job_type", "t"}, {"next_run_at", "2020-01-01T10:00:00+00:00"}});
  const int64_t at_now = jobs_.create({{"name", "e"}, {"job_type", "t"}, {"next_run_at", now}});
  // Never run, made later in the day than `past` is due: by the times, not the texts.
  stamp("scheduled_jobs", "created_at", never_run, "2020-01-01 11:00:00");

  const auto due = jobs_.due_jobs(now);
  // A job that has never run sorts by its creation time, here 11:00, after the job planned for
  // 10:00. As plain text the order would flip, because the space in "2020-01-01 11:00:00" sorts
  // before the "T" in the ISO form. The job planned for exactly `now` counts as due; the disabled
  // one and the one five minutes ahead do not.
  EXPECT_EQ(ids(due), (std::vector<int64_t>{past, never_run, at_now}));
  (void)disabled;

  // An update that writes no next run makes the job due at once.
  EXPECT_TRUE(jobs_.update(future, {{"name", "c"}, {"job_type", "t"}, {"next_run_at", nullptr}}));
  EXPECT_EQ(jobs_.due_jobs(now).size(), 4u);

  // With the four jobs already due this makes 34, so the default limit of 25 and the explicit
  // limit of 3 both have to cut the list.
  for (int i = 0; i < 30; ++i) jobs_.create({{"name", "bulk"}, {"job_type", "t"}});
  EXPECT_EQ(jobs_.due_jobs(now).size(), 25u);
  EXPECT_EQ(jobs_.due_jobs(now, 3).size(), 3u);
}

TEST_F(OperationsStore, RunStateKeepsWhatIsNotGivenButAlwaysWritesTheError) {
  const int64_t id = jobs_.create({{"name", "j"},
                                   {"job_type", "t"},
                                   {"last_run_at", "2020-01-01T00:00:00+00:00"},
                                   {"next_run_at", "2020-01-01T00:05:00+00:00"},
                                   {"last_status", "error"},
                                   {"last_error", "boom"}});
  stamp("scheduled_jobs", "updated_at", id, "2020-01-01 00:00:00");
  // Only the status is given. Both run times must survive, but the old error "boom" is cleared, so
  // a job that succeeds does not go on showing its previous failure. A caller that wants to keep
  // an error has to pass it again.
  EXPECT_TRUE(jobs_.update_run_state(id, {.last_status = "success"}));
  auto job = jobs_.get(id);
  EXPECT_EQ((*job)["last_run_at"], "2020-01-01T00:00:00+00:00");
  EXPECT_EQ((*job)["next_run_at"], "2020-01-01T00:05:00+00:00");
  EXPECT_EQ((*job)["last_status"], "success");
  EXPECT_TRUE((*job)["last_error"].is_null());
  EXPECT_NE((*job)["updated_at"], "2020-01-01 00:00:00");

  EXPECT_TRUE(jobs_.update_run_state(id, {.last_run_at = "2020-01-02T00:00:00+00:00",
                                          .next_run_at = "2020-01-02T00:05:00+00:00",
                                          .last_status = "error",
                                          .last_error = "again"}));
  job = jobs_.get(id);
  EXPECT_EQ((*job)["next_run_at"], "2020-01-02T00:05:00+00:00");
  EXPECT_EQ((*job)["last_error"], "again");
  // No job has this id, so nothing is written and the result is false.
  EXPECT_FALSE(jobs_.update_run_state(id + 10, {.last_status = "x"}));
}

TEST_F(OperationsStore, JobRunsListNewestFirstAndGoWithTheirJob) {
  const int64_t job = jobs_.create({{"name", "j"}, {"job_type", "t"}});
  const int64_t other = jobs_.create({{"name", "k"}, {"job_type", "t"}});
  // Neither time is given, so the repository fills in both, in the ISO form with an offset. That
  // also makes this the newest run of the job, ahead of the two dated 2020 below.
  const int64_t stamped = jobs_.create_run(
      {{"job_id", job}, {"status", "success"}, {"details_json", {{"processed", 3}}}});
  const auto run = jobs_.list_runs(job);
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0]["details_json"], (OrderedJson{{"processed", 3}}));
  for (const char* key : {"started_at", "completed_at"}) {
    const std::string time = run[0][key].get<std::string>();
    EXPECT_TRUE(time.ends_with("+00:00")) << key << " " << time;
  }
  // By the times the texts denote: as texts the ISO form would sort after the later one.
  const int64_t db_form_later = jobs_.create_run({{"job_id", job},
                                                  {"status", "error"},
                                                  {"started_at", "2020-01-01 14:00:00"},
                                                  {"completed_at", "2020-01-01 14:00:01"},
                                                  {"error", "boom"}});
  const int64_t iso_earlier = jobs_.create_run(
      {{"job_id", job}, {"status", "success"}, {"started_at", "2020-01-01T13:00:00+00:00"}});
  const int64_t others = jobs_.create_run({{"job_id", other}, {"status", "success"}});
  // The 14:00 run in the database form comes before the 13:00 run in the ISO form, which needs the
  // times themselves to be compared. The run of the other job stays out.
  EXPECT_EQ(ids(jobs_.list_runs(job)), (std::vector<int64_t>{stamped, db_form_later, iso_earlier}));
  EXPECT_EQ(jobs_.list_runs(job, 2).size(), 2u);
  EXPECT_EQ(jobs_.list_runs().size(), 4u);
  EXPECT_TRUE(jobs_.list_runs(0).empty());  // an id filter applies even when it is 0
  // The last run listed is the 13:00 one, which was created without details and reads back as an
  // empty object.
  EXPECT_EQ((*jobs_.list_runs(job).rbegin())["details_json"], OrderedJson::object());

  // Unlike alerts and connector metrics, a run that refers to an unknown job is refused by the
  // foreign key and the reference is not dropped.
  expect_constraint(
      [&] {
        jobs_.create_run({{"job_id", job + 100}, {"status", "x"}});
      },
      SQLITE_CONSTRAINT_FOREIGNKEY, "unknown job");
  // Removing a job takes its three runs with it, so the run of the other job is the one left.
  EXPECT_TRUE(jobs_.remove(job));
  EXPECT_EQ(ids(jobs_.list_runs()), (std::vector<int64_t>{others}));
}

// ---- Connector metrics ----

TEST_F(OperationsStore, MetricDefaultsAndReferencesDeletedMeanwhile) {
  const int64_t channel = add_channel();
  const int64_t destination = add_destination(channel);
  const int64_t plain = metrics_.record({{"channel_id", channel},
                                         {"destination_id", destination},
                                         {"status", "sent"},
                                         {"attempts", 0}});
  auto row = metrics_.recent()[0];
  EXPECT_EQ(row["id"], plain);
  // The metric was recorded with 0 attempts, but a recorded delivery counts as at least one.
  EXPECT_EQ(row["attempts"], 1);
  EXPECT_EQ(row["bytes_sent"], 0);
  EXPECT_EQ(row["bytes_received"], 0);
  EXPECT_TRUE(row["latency_ms"].is_null());

  // A destination or channel can vanish between a delivery and the recording of its metric. The
  // metric must still be stored: first the destination alone becomes null while the living channel
  // is kept, then, once the channel is gone too, both become null.
  connect().execute("DELETE FROM destinations WHERE id = ?", destination);
  metrics_.record({{"channel_id", channel},
                   {"destination_id", destination},
                   {"status", "error"},
                   {"latency_ms", 12.0}});
  row = metrics_.recent()[0];
  EXPECT_EQ(row["channel_id"], channel);
  EXPECT_TRUE(row["destination_id"].is_null());
  EXPECT_EQ(row["latency_ms"], 12);

  connect().execute("DELETE FROM channels WHERE id = ?", channel);
  metrics_.record({{"channel_id", channel}, {"destination_id", destination}, {"status", "sent"}});
  row = metrics_.recent()[0];
  EXPECT_TRUE(row["channel_id"].is_null());
  EXPECT_TRUE(row["destination_id"].is_null());

  expect_constraint(
      [&] {
        metrics_.record({{"channel_id", channel}});
      },
      SQLITE_CONSTRAINT_NOTNULL, "status");
  EXPECT_THROW(metrics_.record({{"status", "sent"}, {"latency_ms", "slow"}}),
               std::invalid_argument);
  // Three metrics were stored; neither the one without a status nor the one with an unreadable
  // latency left a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_metrics"), 3);
}

TEST_F(OperationsStore, RecentMetricsAreNewestFirstAndFilteredByNonZeroIds) {
  const int64_t a = add_channel();
  const int64_t b = add_channel();
  const int64_t da = add_destination(a);
  const int64_t m1 =
      metrics_.record({{"channel_id", a}, {"destination_id", da}, {"status", "sent"}});
  const int64_t m2 = metrics_.record({{"channel_id", b}, {"status", "sent"}});
  const int64_t m3 = metrics_.record({{"channel_id", a}, {"status", "error"}});
  stamp("connector_metrics", "created_at", m3, "2020-01-01 00:00:00");
  // The first two may share a second and are ordered by id, highest first. The third has the
  // highest id but an old stamp, so it comes last.
  EXPECT_EQ(ids(metrics_.recent()), (std::vector<int64_t>{m2, m1, m3}));
  EXPECT_EQ(ids(metrics_.recent(200, a)), (std::vector<int64_t>{m1, m3}));
  EXPECT_EQ(ids(metrics_.recent(200, a, da)), (std::vector<int64_t>{m1}));
  // Zero means no filter for either id here, whereas listing job runs or profile runs treats 0 as
  // an id that matches nothing.
  EXPECT_EQ(ids(metrics_.recent(200, 0, 0)).size(), 3u);
  EXPECT_EQ(ids(metrics_.recent(1)), (std::vector<int64_t>{m2}));
}

// The metric is moved two hours back, outside a window of one hour. If 0 or -4 were not raised to
// one hour the totals would be zero all the same, so the widening itself is not told apart here.
TEST_F(OperationsStore, StatsOverAnEmptyWindowAreZeros) {
  metrics_.record({{"status", "sent"}, {"latency_ms", 5}});
  connect().execute("UPDATE connector_metrics SET created_at = ?", db_time_ago(hours(2)));
  for (int64_t window : {0, -4}) {
    const OrderedJson stats = metrics_.stats(window);  // counts as one hour
    EXPECT_EQ(stats["total"], 0);
    EXPECT_EQ(stats["success_count"], 0);
    EXPECT_EQ(stats["error_count"], 0);
    // The average has to stay a real 0.0 when nothing was measured, so readers of the overall
    // figures meet neither null nor an integer there.
    EXPECT_TRUE(stats["avg_latency_ms"].is_number_float());
    EXPECT_EQ(stats["avg_latency_ms"], 0.0);
    EXPECT_EQ(stats["max_latency_ms"], 0);
    EXPECT_EQ(stats["bytes_sent"], 0);
    EXPECT_EQ(stats["bytes_received"], 0);
    EXPECT_EQ(stats["by_destination"], OrderedJson::array());
  }
  // The default window reaches back further than two hours and finds the metric again.
  EXPECT_EQ(metrics_.stats()["total"], 1);
}

TEST_F(OperationsStore, StatsSumTheWindowOverallAndByDestination) {
  struct Metric {
    const char* name;
    const char* type;
    const char* status;
    OrderedJson latency;
    int bytes;
  };
  // The statuses fall into three groups: sent, stored and processed are successes, error and
  // dead_letter are errors, and queued is neither. That gives 5 successes and 2 errors out of 8,
  // so the two counts need not add up to the total.
  const std::vector<Metric> window = {{"lab", "mllp_sender", "sent", 10, 100},
                                      {"lab", "mllp_sender", "error", 30, 50},
                                      {"archive", "file_writer", "stored", 5, 10},
                                      {"archive", "file_writer", "processed", 7, 10},
                                      {"billing", "http_sender", "dead_letter", nullptr, 0},
                                      {"audit", "store_only", "stored", nullptr, 0},
                                      {"fast", "tcp_sender", "sent", 1, 1},
                                      {"slow", "tcp_sender", "queued", 90, 1}};
  for (const auto& m : window) {
    metrics_.record({{"destination_name", m.name},
                     {"destination_type", m.type},
                     {"status", m.status},
                     {"latency_ms", m.latency},
                     {"bytes_sent", m.bytes},
                     {"bytes_received", m.bytes * 2}});
  }
  const int64_t old = metrics_.record({{"destination_name", "lab"},
                                       {"destination_type", "mllp_sender"},
                                       {"status", "error"},
                                       {"latency_ms", 1000}});
  // At 25 hours old this metric lies outside the default window. Its 1000 ms and its error would
  // visibly change the maximum, the average and the error count if it slipped in.
  stamp("connector_metrics", "created_at", old, db_time_ago(hours(25)));

  const OrderedJson stats = metrics_.stats();
  EXPECT_EQ(stats["total"], 8);
  EXPECT_EQ(stats["success_count"], 5);
  EXPECT_EQ(stats["error_count"], 2);
  // The two metrics without a latency are left out of the divisor as well as the sum: 143 / 6, not
  // 143 / 8.
  EXPECT_DOUBLE_EQ(stats["avg_latency_ms"].get<double>(), (10 + 30 + 5 + 7 + 1 + 90) / 6.0);
  EXPECT_EQ(stats["max_latency_ms"], 90);
  EXPECT_EQ(stats["bytes_sent"], 172);
  EXPECT_EQ(stats["bytes_received"], 344);

  std::vector<std::string> order;
  for (const auto& entry : stats["by_destination"]) {
    order.push_back(entry["destination_name"].get<std::string>());
  }
  // Most errors first (ties: the slower average first, then those without latency), then name.
  EXPECT_EQ(order,
            (std::vector<std::string>{"lab", "billing", "slow", "archive", "fast", "audit"}));
  const OrderedJson& lab = stats["by_destination"][0];
  EXPECT_EQ(lab["destination_type"], "mllp_sender");
  EXPECT_EQ(lab["total"], 2);
  EXPECT_EQ(lab["success_count"], 1);
  EXPECT_EQ(lab["error_count"], 1);
  EXPECT_DOUBLE_EQ(lab["avg_latency_ms"].get<double>(), 20.0);
  EXPECT_EQ(lab["max_latency_ms"], 30);
  EXPECT_TRUE(parse_stored_time(lab["last_seen"].get<std::string>()));
  // The second entry is billing, which has no latency at all. Its average is null, unlike the
  // overall average, which becomes 0.0 when there is nothing to measure.
  EXPECT_TRUE(stats["by_destination"][1]["avg_latency_ms"].is_null());
  // A window of 48 hours takes in the 25-hour-old metric as the ninth.
  EXPECT_EQ(metrics_.stats(48)["total"], 9);
}

TEST_F(OperationsStore, CleanupRemovesMetricsAtOrPastTheAge) {
  const int64_t month_old = metrics_.record({{"status", "sent"}});
  const int64_t younger = metrics_.record({{"status", "sent"}});
  const int64_t two_days = metrics_.record({{"status", "sent"}});
  const int64_t fresh = metrics_.record({{"status", "sent"}});
  // The extra minute puts this row clearly past 30 days, so the default cleanup takes it and
  // leaves the one of 29 days.
  stamp("connector_metrics", "created_at", month_old, db_time_ago(hours(24 * 30) + minutes(1)));
  stamp("connector_metrics", "created_at", younger, db_time_ago(hours(24 * 29)));
  stamp("connector_metrics", "created_at", two_days, db_time_ago(hours(48)));
  EXPECT_EQ(metrics_.cleanup(), 1);
  // An age of 0 is raised to one day, so the rows of 29 and 2 days go while the one just recorded
  // stays. Without that lower limit a 0 could empty the whole table.
  EXPECT_EQ(metrics_.cleanup(0), 2);  // counts as one day
  EXPECT_EQ(ids(metrics_.recent()), (std::vector<int64_t>{fresh}));
}

// ---- Diagnostics profiles ----

TEST_F(OperationsStore, ProfilesAndTheirRunsWhichOutliveThem) {
  const int64_t id = profiles_.create({{"name", "Deploy"}, {"config_json", {{"checks", {"db"}}}}});
  const auto profile = profiles_.get(id);
  ASSERT_TRUE(profile);
  EXPECT_EQ((*profile)["profile_type"], "deployment");
  EXPECT_EQ((*profile)["enabled"], 1);
  EXPECT_EQ((*profile)["config_json"], (OrderedJson{{"checks", {"db"}}}));
  const int64_t second = profiles_.create({{"name", "Audit"}, {"profile_type", "security"}});
  EXPECT_EQ(ids(profiles_.list()), (std::vector<int64_t>{second, id}));
  // The word "no" is read as a false flag, and the omitted type falls back from "security" to
  // "deployment", since a profile update also replaces the whole record.
  EXPECT_TRUE(profiles_.update(second, {{"name", "Audit"}, {"enabled", "no"}}));
  EXPECT_EQ((*profiles_.get(second))["enabled"], 0);
  EXPECT_EQ((*profiles_.get(second))["profile_type"], "deployment");

  const int64_t first_run =
      profiles_.create_run({{"profile_id", id},
                            {"status", "passed"},
                            {"summary", "3 of 3"},
                            {"details_json", {{"results", OrderedJson::array()}}}});
  const int64_t second_run = profiles_.create_run({{"profile_id", id}, {"status", "failed"}});
  const int64_t other_run = profiles_.create_run({{"profile_id", second}, {"status", "passed"}});
  // Backdating the first run makes the expected order rest on time.
  stamp("integration_runs", "created_at", first_run, "2020-01-01 00:00:00");
  EXPECT_EQ(ids(profiles_.list_runs(id)), (std::vector<int64_t>{second_run, first_run}));
  EXPECT_EQ(profiles_.list_runs(id)[1]["details_json"],
            (OrderedJson{{"results", OrderedJson::array()}}));
  EXPECT_EQ(profiles_.list_runs(id)[0]["details_json"], OrderedJson::object());
  // An absent filter lists runs of every profile, and the limit of 1 then leaves the newest. A
  // filter of 0 on the next line is a real filter and matches no profile.
  EXPECT_EQ(ids(profiles_.list_runs(std::nullopt, 1)), (std::vector<int64_t>{other_run}));
  EXPECT_TRUE(profiles_.list_runs(0).empty());
  expect_constraint(
      [&] {
        profiles_.create_run({{"profile_id", id}});
      },
      SQLITE_CONSTRAINT_NOTNULL, "status");

  EXPECT_TRUE(profiles_.remove(id));
  EXPECT_FALSE(profiles_.get(id));
  // Runs are a record of what was checked, so removing the profile keeps them. The two that
  // belonged to it lose their reference, while the run of the other profile is skipped in the loop
  // below.
  const auto kept = profiles_.list_runs();
  EXPECT_EQ(kept.size(), 3u);
  for (const auto& run : kept) {
    if (run["id"] != other_run) {
      EXPECT_TRUE(run["profile_id"].is_null());
    }
  }
}

}  // namespace
}  // namespace tavrin::platform
