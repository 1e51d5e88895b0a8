// A fresh, initialised database in a temp folder for each store test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/config.h"
#include "platform/database.h"
#include "platform/repositories/base.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace tavrin::platform {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : config_(tavrin::testing::test_settings(dir_.str())) {
    ensure_directories(config_);
    initialize_database(config_);
  }

  Connection connect() { return get_connection(config_.text("DATABASE_PATH")); }
  int64_t count(const std::string& sql) { return connect().scalar(sql).get<int64_t>(); }

  tavrin::testing::TempDir dir_;
  Config config_;
};

}  // namespace tavrin::platform
