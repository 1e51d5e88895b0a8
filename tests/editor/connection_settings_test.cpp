/*
 * Checks how the stop_all_on_close setting is read from and saved to connection_settings.json in
 * the data directory, first through the functions and then through the HTTP routes. Reading falls
 * back to true when there is no usable file. Saving changes the one key and writes the whole file
 * again, so other keys have to survive, even under parallel saves. The route tests add what the
 * functions do not show: the audit rows, the desktop flag and the role a caller needs.
 */
#include "editor/connection_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "editor/editor_fixture.h"
#include "support/temp_dir.h"

namespace tavrin::editor {
namespace {

using platform::Config;
using platform::OrderedJson;
using testing::EditorApp;

Config config_with_dir(const std::filesystem::path& dir) {
  Config config;
  config.set("DATA_DIR", dir.string());
  return config;
}

void write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ConnectionSettings, StoredValuesReadByTheirTruth) {
  tavrin::testing::TempDir dir;
  const Config config = config_with_dir(dir.path());
  const auto file = dir / "connection_settings.json";
  struct Case {
    const char* stored;  // nullptr: no file
    bool expected;
  };
  // The value counts only in a JSON object that has the key; no file, bad JSON, an array or an
  // absent key gives true. A stored null, 0, empty text or empty array counts as false.
  const Case cases[] = {
      {nullptr, true},
      {"[false]", true},
      {"not json", true},
      {"{}", true},
      {R"({"stop_all_on_close": false})", false},
      {R"({"stop_all_on_close": true})", true},
      {R"({"stop_all_on_close": null})", false},
      {R"({"stop_all_on_close": 0})", false},
      {R"({"stop_all_on_close": ""})", false},
      {R"({"stop_all_on_close": []})", false},
      {R"({"stop_all_on_close": "yes"})", true},
      // Stored words that say no are no, whatever their JSON truth would be.
      {R"({"stop_all_on_close": "false"})", false},
      {R"({"stop_all_on_close": "off"})", false},
  };
  for (const auto& c : cases) {
    // Clears the previous round's file, which the case without one would otherwise read.
    std::filesystem::remove(file);
    if (c.stored) write(file, c.stored);
    EXPECT_EQ(load_connection_settings(config)["stop_all_on_close"], c.expected)
        << (c.stored ? c.stored : "(no file)");
    EXPECT_EQ(stop_all_on_close_enabled(config), c.expected);
  }
  // Reading without a DATA_DIR gives the default, whereas saving without one throws, as the next
  // test shows.
  EXPECT_EQ(load_connection_settings(Config{})["stop_all_on_close"], true);
}

TEST(ConnectionSettings, SaveRewritesTheWholeFileKeepingOtherKeys) {
  tavrin::testing::TempDir dir;
  const Config config = config_with_dir(dir.path() / "not-yet");
  // The data directory is created on the first save; nothing given writes the value in force.
  EXPECT_EQ(save_connection_settings(config)["stop_all_on_close"], true);
  const auto file = dir / "not-yet" / "connection_settings.json";
  EXPECT_EQ(read(file), "{\n  \"stop_all_on_close\": true\n}");

  // The keys are out of order here and come back sorted, indented by two blanks and with non-ASCII
  // letters still escaped. The text "false" is stored as a boolean.
  write(file, R"({"zeta": "\u00e9t\u00e9", "stop_all_on_close": true, "alpha": [1, 2]})");
  EXPECT_EQ(save_connection_settings(config, OrderedJson("false"))["stop_all_on_close"], false);
  EXPECT_EQ(read(file),
            "{\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"stop_all_on_close\": false,\n"
            "  \"zeta\": \"\\u00e9t\\u00e9\"\n}");
  // Absent leaves the stored value; a malformed file is replaced whole by the default.
  EXPECT_EQ(save_connection_settings(config)["stop_all_on_close"], false);
  write(file, "{broken");
  EXPECT_EQ(save_connection_settings(config)["stop_all_on_close"], true);
  EXPECT_EQ(read(file), "{\n  \"stop_all_on_close\": true\n}");

  try {
    save_connection_settings(Config{}, OrderedJson(true));
    FAIL() << "a save without a data directory must fail";
  } catch (const ConnectionSettingsError& error) {
    EXPECT_STREQ(error.what(), "Cannot persist connection settings: DATA_DIR is not configured.");
  }
}

TEST(ConnectionSettings, ConcurrentSavesNeverLoseTheOtherKeys) {
  tavrin::testing::TempDir dir;
  const Config config = config_with_dir(dir.path());
  write(dir / "connection_settings.json", R"({"keep": "me"})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it; config can be captured by reference as the threads
    // are joined before it goes out of scope.
    threads.emplace_back([&config, t] {
      // Neighbouring threads start with opposite values, so the last value written is open and
      // only its type is checked below. Each of the 160 saves rewrites the whole file, so
      // overlapping ones could drop the keep key or leave broken JSON if they were not serialised.
      for (int i = 0; i < 20; ++i) save_connection_settings(config, OrderedJson((t + i) % 2 == 0));
    });
  }
  for (auto& thread : threads) thread.join();
  const OrderedJson stored =
      platform::parse_json_or_discarded(read(dir / "connection_settings.json"));
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["keep"], "me");
  EXPECT_TRUE(stored["stop_all_on_close"].is_boolean());
}

TEST(ConnectionSettingsRoutes, ReadAndSaveWithAudit) {
  EditorApp app;
  auto got = app.request("GET", "/api/editor/connection-settings");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json(), OrderedJson::parse(R"({"stop_all_on_close": true, "is_desktop": false})"));

  // An empty body still writes the file and the audit row.
  auto saved = app.request("POST", "/api/editor/connection-settings");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["stop_all_on_close"], true);
  EXPECT_TRUE(std::filesystem::exists(app.dir() / "connection_settings.json"));

  // The text "false" turns the setting off, and the form of the body does not matter.
  saved = app.post("/api/editor/connection-settings", {{"stop_all_on_close", "false"}});
  EXPECT_EQ(saved.json()["stop_all_on_close"], false);
  EXPECT_EQ(app.request("GET", "/api/editor/connection-settings").json()["stop_all_on_close"],
            false);
  saved = app.request("POST", "/api/editor/connection-settings", "stop_all_on_close=1",
                      {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(saved.json()["stop_all_on_close"], true);
  // A null in the request leaves the setting on, although a null stored in the file reads as
  // false.
  saved = app.post("/api/editor/connection-settings", {{"stop_all_on_close", nullptr}});
  EXPECT_EQ(saved.json()["stop_all_on_close"], true);

  const auto rows = app.audit_rows("CONNECTION_SETTINGS_UPDATED");
  // One row for each of the four POST requests; the reads add none. With nobody signed in, the
  // actor is system.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["details"], R"({"stop_all_on_close": true})");
  EXPECT_EQ(rows[1]["details"], R"({"stop_all_on_close": false})");
  EXPECT_EQ(rows[1]["actor"], "system");
}

TEST(ConnectionSettingsRoutes, DesktopModeAndSignIn) {
  // The shutdown token in the configuration goes with is_desktop being true; the app of the test
  // above is given none and reports false.
  EditorApp app({{"LIFECYCLE_SHUTDOWN_TOKEN", "launch-token"}, {"AUTH_REQUIRED", true}});
  // Without a sign-in the answer is 401 and a viewer gets 403, while an operator may both read and
  // save.
  EXPECT_EQ(app.request("GET", "/api/editor/connection-settings").status, 401);
  app.sign_in_as(app.add_user("viewer1", "viewer"));
  EXPECT_EQ(app.request("GET", "/api/editor/connection-settings").status, 403);
  app.sign_in_as(app.add_user("op1", "operator"));
  EXPECT_EQ(app.request("GET", "/api/editor/connection-settings").json()["is_desktop"], true);
  auto saved = app.post("/api/editor/connection-settings", {{"stop_all_on_close", false}});
  EXPECT_EQ(saved.json(),
            OrderedJson::parse(R"({"stop_all_on_close": false, "is_desktop": true})"));
  EXPECT_EQ(app.audit_rows("CONNECTION_SETTINGS_UPDATED").at(0)["actor"], "op1");
}

}  // namespace
}  // namespace tavrin::editor
