// A fresh data directory whose settings a test may rebuild with other values over the same
// database: the settings as the process would load them, all sharing one open database, and the
// schema and seeds made once.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/config.h"
#include "platform/database_handle.h"
#include "platform/json_text.h"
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

}  // namespace tavrin::testing
