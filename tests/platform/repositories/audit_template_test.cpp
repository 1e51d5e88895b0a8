/*
 * Runs the audit log and template repositories against the fixture's database and checks the rows
 * that come back. Each fixture class empties its table first, because the tests compare whole
 * lists and totals. Audit rows enter through log_audit and are then re-dated with direct SQL, so
 * order and date filters rest on known times. Template rows go in through create and update and
 * are read back with get and list, which shows defaults as stored values.
 */
#include <gtest/gtest.h>

#include "platform/repositories/audit_repository.h"
#include "platform/repositories/csv_export.h"
#include "platform/repositories/template_repository.h"
#include "store_fixture.h"

namespace tavrin::platform {
namespace {

class AuditStore : public StoreTest {
 protected:
  AuditStore() { connect().exec("DELETE FROM audit_log"); }
  AuditRepository audit_{config_};

  int64_t last_id() { return count("SELECT MAX(id) FROM audit_log"); }
  // Re-dates only the row with the highest id, so it has to follow its own log_audit call
  // directly; after a second log_audit the earlier row would keep its original time.
  void stamp(const std::string& created_at) {
    connect().execute("UPDATE audit_log SET created_at = ? WHERE id = ?", created_at, last_id());
  }
};

TEST_F(AuditStore, FiltersMatchSubstringsAndPagesComeNewestFirst) {
  log_audit(config_, "CHANNEL_CREATED", "Created channel Lab feed", "alice");
  stamp("2026-02-01 09:00:00");
  log_audit(config_, "CHANNEL_DELETED", "Deleted channel 3", "bob");
  // This time has a T and an offset while its neighbours use a space. Both forms must sort
  // together and fall under the same day filter.
  stamp("2026-02-01T10:00:00+00:00");
  // No actor is passed here, yet the actor filter "system" below finds this row.
  log_audit(config_, "QUEUE_PURGED", nullptr);
  stamp("2026-02-03 08:00:00");

  auto actions = [](const PagedResult& page) {
    std::vector<std::string> out;
    for (const auto& row : page.items) out.push_back(row["action"].get<std::string>());
    return out;
  };
  EXPECT_EQ(actions(audit_.list()),
            (std::vector<std::string>{"QUEUE_PURGED", "CHANNEL_DELETED", "CHANNEL_CREATED"}));

  struct Case {
    AuditFilters filters;
    std::vector<std::string> expected;
  };
  // Text filters match part of a value in either case: "channel_" finds CHANNEL_CREATED and "li"
  // finds alice. The search filter covers several columns, since "lab feed" stands in the details,
  // "bob" in the actor and "purged" in the action. Equal from and to dates take in that whole day,
  // filters given together must all hold, and an unreadable date yields no rows instead of an
  // error.
  const Case cases[] = {
      {{.action = "channel_"}, {"CHANNEL_DELETED", "CHANNEL_CREATED"}},
      {{.actor = "li"}, {"CHANNEL_CREATED"}},
      {{.actor = "system"}, {"QUEUE_PURGED"}},
      {{.search = "lab feed"}, {"CHANNEL_CREATED"}},
      {{.search = "bob"}, {"CHANNEL_DELETED"}},
      {{.search = "purged"}, {"QUEUE_PURGED"}},
      {{.date_from = "2026-02-01", .date_to = "2026-02-01"},
       {"CHANNEL_DELETED", "CHANNEL_CREATED"}},
      {{.action = "CHANNEL", .actor = "bob"}, {"CHANNEL_DELETED"}},
      {{.date_from = "soon"}, {}},
  };
  for (const auto& c : cases) {
    const auto page = audit_.list(c.filters);
    EXPECT_EQ(actions(page), c.expected);
    EXPECT_EQ(page.total, static_cast<int64_t>(c.expected.size()));
  }

  // Picks a single row past the newest one, so the middle of three comes back while total still
  // counts all three matches.
  const auto page = audit_.list({}, 1, 1);
  EXPECT_EQ(actions(page), std::vector<std::string>{"CHANNEL_DELETED"});
  EXPECT_EQ(page.total, 3);
  EXPECT_EQ(audit_.export_rows({.action = "CHANNEL"}).size(), 2u);
}

TEST_F(AuditStore, ExportCsvHeaderIsTheColumnsAndDetailsAreQuotedWhenNeeded) {
  log_audit(config_, "NOTE", "one, \"two\"\nthree", "carol");
  const std::string csv = rows_to_csv(audit_.export_rows());
  const std::string header = "id,action,details,actor,created_at\r\n";
  ASSERT_TRUE(csv.starts_with(header)) << csv;
  // The search starts at the comma after the id and stops before created_at, as both vary from run
  // to run. Inner quotes are doubled and the line feed stays as it is inside the quoted field.
  EXPECT_NE(csv.find(",NOTE,\"one, \"\"two\"\"\nthree\",carol,"), std::string::npos) << csv;
  // Column names come from the rows, so an empty result has no header line either.
  EXPECT_EQ(rows_to_csv(audit_.export_rows({.actor = "nobody"})), "");
}

class TemplateStore : public StoreTest {
 protected:
  TemplateStore() { connect().exec("DELETE FROM templates"); }
  TemplateRepository templates_{config_};
};

TEST_F(TemplateStore, DefaultsOnCreateAndUpdateAndTheirAliases) {
  const int64_t id = templates_.create({{"name", "Admit"}, {"content", "MSH|..."}});
  auto row = templates_.get(id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["category"], "General");
  EXPECT_EQ((*row)["description"], "");
  EXPECT_TRUE((*row)["message_type"].is_null());

  // The keys msg_type and version are accepted as other names for the columns message_type and
  // hl7_version.
  EXPECT_TRUE(templates_.update(id, {{"name", "Admit"},
                                     {"content", "MSH|2"},
                                     {"msg_type", "ADT^A01"},
                                     {"version", "2.5"},
                                     {"description", "kept"}}));
  row = templates_.get(id);
  EXPECT_EQ((*row)["message_type"], "ADT^A01");
  EXPECT_EQ((*row)["hl7_version"], "2.5");
  EXPECT_EQ((*row)["description"], "kept");
  // An update writes the full record and is no patch: leaving out msg_type turns the stored
  // ADT^A01 back into null.
  EXPECT_TRUE(
      templates_.update(id, {{"name", "Admit"}, {"content", "MSH|3"}, {"category", "ADT"}}));
  row = templates_.get(id);
  EXPECT_EQ((*row)["description"], "");  // left out, so emptied
  EXPECT_EQ((*row)["category"], "ADT");
  EXPECT_TRUE((*row)["message_type"].is_null());

  EXPECT_FALSE(templates_.update(id + 100, {{"name", "x"}, {"content", "y"}}));
  EXPECT_TRUE(templates_.remove(id));
  EXPECT_FALSE(templates_.get(id));
}

TEST_F(TemplateStore, RequiredColumnsAndNullCategoryFail) {
  // A null category is refused, although a category that is left out becomes "General".
  const OrderedJson bad[] = {
      {{"content", "x"}},
      {{"name", "x"}},
      {{"name", "x"}, {"content", "y"}, {"category", nullptr}},
  };
  for (const auto& payload : bad) {
    EXPECT_THROW(templates_.create(payload), DatabaseError) << to_json_text(payload);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 0);
}

TEST_F(TemplateStore, ListOrdersByCategoryThenName) {
  // Sorting by name alone would put "a" first; "z" leads because its category ADT comes before
  // Results.
  templates_.create({{"name", "b"}, {"content", "x"}, {"category", "Results"}});
  templates_.create({{"name", "z"}, {"content", "x"}, {"category", "ADT"}});
  templates_.create({{"name", "a"}, {"content", "x"}, {"category", "Results"}});
  std::vector<std::string> names;
  for (const auto& row : templates_.list()) names.push_back(row["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "b"}));
}

}  // namespace
}  // namespace tavrin::platform
