// A fresh data directory whose settings a test may rebuild with other values over the same
// database: the settings as the process would load them, all sharing one open database, and the
// schema and seeds made once.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <string>

#include "platform/config.h"
#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/json_text.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::testing {

class DatabaseFixture : public ::testing::Test {
 protected:
  // The settings over the data directory: `preset` set first, then `overrides` applied; the
  // directories made and the fixture's database attached (opened again when the settings name
  // another file).
  std::shared_ptr<platform::Config> data_settings(
      const platform::OrderedJson& overrides,
      const platform::OrderedJson& preset = platform::OrderedJson::object()) const;
  // Makes the schema and the seeds over `config_` the first time only; true that time.
  bool initialise_once();

  TempDir dir_;
  mutable std::shared_ptr<platform::Database> database_;  // closed before the folder goes
  std::shared_ptr<platform::Config> config_;
  bool initialised_ = false;
};

// A fresh data directory with its database open and not yet initialised, for tests of what a
// start does to a file: the settings as the process would load them, with the database attached.
class UnstartedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ensure_directories(config_);
    platform::Database::open_for(config_);
  }

  // A connection of the test's own, outside the database's pool.
  platform::Connection open() { return platform::get_connection(config_.text("DATABASE_PATH")); }
  int64_t count(const std::string& sql) { return open().scalar(sql).get<int64_t>(); }

  TempDir dir_;
  platform::Config config_ = test_settings(dir_.str());
};

}  // namespace tavrin::testing
