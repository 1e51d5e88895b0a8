// A fresh, initialised database in a temp folder for each store test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/config.h"
#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/repositories/base.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::platform {

// Runs a write again while another writer holds the database past the lock wait. Concurrency tests
// assert that nothing is lost or corrupted; on a heavily loaded machine one writer may wait longer
// than the lock wait, which is a time-out the caller sees, not lost data.
template <class Write>
void write_retrying_when_busy(Write&& write) {
  for (int attempt = 1;; ++attempt) {
    try {
      std::forward<Write>(write)();
      return;
    } catch (const DatabaseError& error) {
      if ((error.code() & 0xff) != SQLITE_BUSY || attempt == 20) throw;
    }
  }
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : config_(tavrin::testing::test_settings(dir_.str())) {
    ensure_directories(config_);
    Database::open_for(config_);
    initialize_database(config_);
  }

  Connection connect() { return get_connection(config_.text("DATABASE_PATH")); }
  int64_t count(const std::string& sql) { return connect().scalar(sql).get<int64_t>(); }

  tavrin::testing::TempDir dir_;
  Config config_;  // with its database, closed before the folder goes
};

}  // namespace tavrin::platform
