/*
 * Checks the user accounts and the record of login attempts against a fresh SQLite database. The
 * account tests create, change and look up users, with names that are told apart without regard to
 * case and a password hash that is returned only on request. The login tests record failures, move
 * them into the past with SQL and ask whether a name or an address is locked. Where the remaining
 * seconds are compared exactly, the clock is stopped first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/repositories/user_repository.h"
#include "store_fixture.h"

namespace tavrin::platform {
namespace {

class UserStore : public StoreTest {
 protected:
  // Whatever initialisation put into the table is removed, so counts and lists hold only the
  // test's own users.
  UserStore() { connect().exec("DELETE FROM users"); }
  UserRepository users_{config_};

  // Builds a user with the two required fields, the hash derived from the name so that tests can
  // predict it. Extra fields are added or replace these.
  int64_t add(const std::string& name, OrderedJson extra = OrderedJson::object()) {
    OrderedJson user = {{"username", name}, {"password_hash", "hash-" + name}};
    for (auto it = extra.begin(); it != extra.end(); ++it) user[it.key()] = it.value();
    return users_.create(user);
  }
};

TEST_F(UserStore, CreateDefaultsAndRecordsWithoutTheHash) {
  // An empty display name counts as not given and takes the user name.
  const int64_t id = add("alice", {{"display_name", ""}});
  const auto user = users_.get(id);
  ASSERT_TRUE(user);
  std::vector<std::string> keys;
  for (auto it = user->begin(); it != user->end(); ++it) keys.push_back(it.key());
  // Compares names and order, so a field added to the records must be added to
  // user_public_fields() at the same place.
  EXPECT_EQ(keys, user_public_fields());
  EXPECT_EQ((*user)["display_name"], "alice");
  EXPECT_EQ((*user)["role"], "viewer");
  EXPECT_EQ((*user)["active"], 1);
  EXPECT_EQ((*user)["force_password_change"], 0);
  EXPECT_EQ((*user)["auth_source"], "local");
  EXPECT_TRUE((*user)["email"].is_null());
  // The second argument asks for the hash, which the plain lookups leave out.
  EXPECT_EQ((*users_.get_by_username("alice", true))["password_hash"], "hash-alice");
  EXPECT_FALSE(users_.get(id + 1));
}

TEST_F(UserStore, FlagsAreReadByValue) {
  struct Case {
    OrderedJson value;
    int64_t stored;
  };
  // The texts are read for their meaning: "false", "off", "no" and "0" are not empty, yet they
  // must not switch a flag on.
  const Case cases[] = {{true, 1}, {false, 0},  {"false", 0}, {"0", 0}, {"off", 0},
                        {"no", 0}, {"true", 1}, {"1", 1},     {1, 1},   {0, 0}};
  int n = 0;
  for (const auto& c : cases) {
    // User names must be unique, so each case gets a numbered one.
    const int64_t id = add("user" + std::to_string(n++),
                           {{"active", c.value}, {"force_password_change", c.value}});
    const auto user = users_.get(id);
    EXPECT_EQ((*user)["active"], c.stored) << to_json_text(c.value);
    EXPECT_EQ((*user)["force_password_change"], c.stored) << to_json_text(c.value);
  }
  const int64_t id = add("deactivate-me");
  // The name is repeated because an update without one is refused.
  EXPECT_TRUE(users_.update(id, {{"username", "deactivate-me"}, {"active", "false"}}));
  EXPECT_EQ((*users_.get(id))["active"], 0);
}

TEST_F(UserStore, LookupsIgnoreCaseAndListUsesPlainTextOrder) {
  add("alice");
  add("Zed");
  add("bob", {{"auth_source", "oidc"}, {"external_id", "sub-1"}});
  EXPECT_EQ((*users_.get_by_username("ALICE"))["username"], "alice");
  EXPECT_FALSE(users_.get_by_username("alic"));
  // As a LIKE pattern this would find alice; the lookup has to take the percent sign literally.
  EXPECT_FALSE(users_.get_by_username("al%"));
  EXPECT_FALSE(users_.get_by_username("alice").value().contains("password_hash"));
  std::vector<std::string> names;
  for (const auto& user : users_.list()) names.push_back(user["username"].get<std::string>());
  // Capitals sort before small letters in plain text order, so "Zed" comes first although lookups
  // ignore case.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alice", "bob"}));
  EXPECT_EQ((*users_.get_by_external_identity("oidc", "sub-1"))["username"], "bob");
  // The source and the external id must both match, and unlike user names the source is compared
  // with its case.
  EXPECT_FALSE(users_.get_by_external_identity("saml", "sub-1"));
  EXPECT_FALSE(users_.get_by_external_identity("OIDC", "sub-1"));
}

TEST_F(UserStore, ASecondAccountDifferingOnlyByCaseIsRefusedLikeADuplicate) {
  const int64_t alice = add("Alice");
  for (const char* name : {"Alice", "alice", "ALICE"}) {
    try {
      add(name);
      FAIL() << name;
    } catch (const DatabaseError& error) {
      EXPECT_TRUE(error.is_constraint()) << name;
      // An exact duplicate and a mere case variant give the same message, so callers need to
      // handle only one kind of refusal.
      EXPECT_STREQ(error.what(), "UNIQUE constraint failed: users.username");
    }
  }
  const int64_t bob = add("bob");
  // An update is held to the same rule as a new account, and the refused one leaves the old name
  // in place.
  EXPECT_THROW(users_.update(bob, {{"username", "aLiCe"}}), DatabaseError);
  EXPECT_EQ((*users_.get(bob))["username"], "bob");
  // Changing the case of one's own name is allowed.
  EXPECT_TRUE(users_.update(alice, {{"username", "alice"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
}

TEST_F(UserStore, SimultaneousCaseVariantsCreateExactlyOneAccount) {
  // Atomic because the six threads count at the same time.
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (const char* name : {"carol", "Carol", "CAROL", "cArol", "caROL", "CaRoL"}) {
    // The name is captured by value, since the loop variable moves on while the thread runs.
    threads.emplace_back([&, name] {
      try {
        add(name);
        ++created;
      } catch (const DatabaseError& error) {
        // Other database errors are counted nowhere, so the total of 5 below also shows that each
        // loser was refused by the constraint.
        if (error.is_constraint()) ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 5);
}

TEST_F(UserStore, OlderCaseVariantPairsAnswerTheExactNameOrNone) {
  auto conn = connect();
  // Plain SQL can store both names, so the table itself does not forbid case variants; the
  // repository adds that rule.
  conn.exec(
      "INSERT INTO users (username, password_hash) VALUES ('Dave', 'h1');"
      "INSERT INTO users (username, password_hash) VALUES ('dave', 'h2');");
  EXPECT_EQ((*users_.get_by_username("dave"))["username"], "dave");
  EXPECT_EQ((*users_.get_by_username("Dave"))["username"], "Dave");
  // Two rows match apart from case and neither exactly, so the lookup returns nothing instead of
  // choosing one of two accounts.
  EXPECT_FALSE(users_.get_by_username("DAVE"));
}

TEST_F(UserStore, UpdateRewritesEveryFieldButKeepsTheHashUnlessGiven) {
  const int64_t id = add("erin", {{"role", "admin"}, {"email", "e@x"}, {"display_name", "Erin"}});
  // Fields left out are reset, not kept: the role falls back to viewer, the email to null and the
  // display name to the user name. The empty hash is the exception and keeps the old one.
  EXPECT_TRUE(users_.update(id, {{"username", "erin"}, {"password_hash", ""}}));
  auto user = users_.get_by_username("erin", true);
  EXPECT_EQ((*user)["role"], "viewer");
  EXPECT_TRUE((*user)["email"].is_null());
  EXPECT_EQ((*user)["display_name"], "erin");
  EXPECT_EQ((*user)["password_hash"], "hash-erin");
  EXPECT_TRUE(users_.update(id, {{"username", "erin"}, {"password_hash", "new"}}));
  EXPECT_EQ((*users_.get_by_username("erin", true))["password_hash"], "new");
  EXPECT_FALSE(users_.update(id + 50, {{"username", "ghost"}}));
  EXPECT_THROW(users_.update(id, {{"role", "admin"}}), DatabaseError);  // no user name
  // A new account has no earlier hash to fall back on, so a missing one is an error here.
  EXPECT_THROW(users_.create({{"username", "nohash"}}), DatabaseError);

  EXPECT_TRUE(users_.record_login(id));
  const std::string last = (*users_.get(id))["last_login"].get<std::string>();
  // A time such as 2020-01-01T00:00:00+00:00 has 19 characters and an offset of 6, so 25 leaves no
  // room for fractions.
  EXPECT_EQ(last.size(), 25u);
  EXPECT_TRUE(last.ends_with("+00:00"));
  EXPECT_TRUE(users_.remove(id));
  EXPECT_FALSE(users_.remove(id));
}

// With the settings these tests start from, 5 failures within 900 seconds lock a name or an
// address.
class AuthEvents : public StoreTest {
 protected:
  AuthEventRepository events_{config_};

  // Records a failed login and then moves it `ago` into the past. db_form stores the time in the
  // database's own form, so that both forms can be mixed in one test.
  void fail_at(const std::optional<std::string>& name, const std::optional<std::string>& addr,
               std::chrono::seconds ago, bool db_form = false) {
    const int64_t id = events_.record(name, addr, false);
    auto when = utc_iso(Clock::now() - ago);
    // Turns 2020-01-01T10:00:00+00:00 into 2020-01-01 10:00:00, dropping the T and the offset.
    if (db_form) when = when.substr(0, 10) + " " + when.substr(11, 8);
    connect().execute("UPDATE auth_events SET created_at = ? WHERE id = ?", when, id);
  }
};

TEST_F(AuthEvents, FiveRecentFailuresLockTheNameForTheRestOfTheLockout) {
  // Cut to whole seconds because the stored times have no fractions; a leftover fraction could
  // shift the remaining time by one.
  TestClock clock(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  // Four failures aged 300 to 303 seconds, in alternating time forms, stay one short of the limit.
  for (int i = 0; i < 4; ++i) fail_at("frank", "10.0.0.1", std::chrono::seconds(300 + i), i % 2);
  // A successful login is not counted, and it does not clear the failures before it either.
  events_.record("frank", "10.0.0.1", true);
  auto state = events_.lockout_state("frank", std::nullopt);
  EXPECT_EQ(state["locked"], false);
  EXPECT_EQ(state["failures"], 4);
  EXPECT_EQ(state["retry_after_seconds"], 0);

  // Another spelling and another address still count towards the same name, which makes five.
  fail_at("FRANK", "10.0.0.9", std::chrono::seconds(100), true);
  state = events_.lockout_state("frank", std::nullopt);
  EXPECT_EQ(state["locked"], true);
  EXPECT_EQ(state["failures"], 5);
  const int64_t retry = state["retry_after_seconds"].get<int64_t>();
  // The lockout runs from the latest failure: 900 - 100 = 800 seconds.
  EXPECT_EQ(retry, 800);
}

TEST_F(AuthEvents, AddressFailuresLockTheAddressAndOldOnesDoNotCount) {
  // Five names with one failure each, so no name is locked and only the shared address reaches the
  // limit.
  for (int i = 0; i < 5; ++i)
    fail_at("user" + std::to_string(i), "10.0.0.2", std::chrono::seconds(60));
  // 16 minutes are 960 seconds, just outside the window of 900.
  fail_at("gina", "10.0.0.3", std::chrono::minutes(16));
  // Gina has no recent failure, yet the address alone is enough to lock the attempt.
  auto state = events_.lockout_state("gina", "10.0.0.2");
  EXPECT_EQ(state["locked"], true);
  EXPECT_EQ(state["failures"], 5);
  state = events_.lockout_state("gina", "10.0.0.3");
  EXPECT_EQ(state["locked"], false);
  EXPECT_EQ(state["failures"], 0);
  // With neither a name nor an address there is nothing to match, so the count is 0 and not that
  // of all failures.
  EXPECT_EQ(events_.lockout_state(std::nullopt, std::nullopt)["failures"], 0);

  const auto all = events_.failures_since(std::nullopt, "10.0.0.2", std::nullopt);
  EXPECT_EQ(all["failures"], 5);
  EXPECT_TRUE(all["last_failure"].is_string());
  // Without a starting time the old failure counts again, and the name is matched without regard
  // to case.
  EXPECT_EQ(events_.failures_since("GINA", std::nullopt, std::nullopt)["failures"], 1);
  EXPECT_TRUE(
      events_.failures_since("nobody", std::nullopt, std::nullopt)["last_failure"].is_null());
}

TEST_F(AuthEvents, ZeroSettingsFallBackToTheirDefaults) {
  TestClock clock(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  for (int i = 0; i < 5; ++i) fail_at("hank", std::nullopt, std::chrono::seconds(10));
  connect().exec(
      "UPDATE auth_events SET created_at = '2999-01-01 00:00:00 garbage' "
      "WHERE id = (SELECT MAX(id) FROM auth_events)");
  // A time the database cannot read falls out of the window; the four left do not lock.
  EXPECT_EQ(events_.lockout_state("hank", std::nullopt)["locked"], false);
  config_.set("LOGIN_MAX_FAILURES", 4);
  config_.set("LOGIN_LOCKOUT_SECONDS", 0);  // 0 falls back to 900
  // A new repository is built after the settings were changed, so it sees them whenever it reads
  // them. The four readable failures now meet the limit of 4.
  const auto state = AuthEventRepository(config_).lockout_state("hank", std::nullopt);
  EXPECT_EQ(state["locked"], true);
  // The default lockout less the age of the latest failure: 900 - 10 = 890.
  EXPECT_EQ(state["retry_after_seconds"], 890);
}

}  // namespace
}  // namespace tavrin::platform
