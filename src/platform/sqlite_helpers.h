// The small SQLite helpers every store uses: how every part of the system opens the database
// file, one write as a transaction or savepoint, and the questions asked of the file's catalogue.
// The schema's owner is database.h. Safe from any thread on connections of the caller's own.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite.h"

namespace tavrin::platform {

inline constexpr int kLockWaitMilliseconds = 5000;

// A new connection of the caller's own (operations borrow pooled ones, made by this, from the
// pool of the configuration's `Database`): foreign keys enforced, waiting up to five seconds for
// another connection's lock. Usable from any thread, by one thread at a time.
Connection get_connection(const std::string& database_path);

// Runs `work()` as one write on `conn`: in a BEGIN IMMEDIATE ... COMMIT of its own when no
// transaction is open, otherwise in a savepoint of the open transaction, so that a caller can
// gather several steps into one commit. An error rolls back what `work` did and reaches the caller.
template <class Work>
void write_step(Connection& conn, Work&& work) {
  const bool own = !conn.in_transaction();
  conn.exec(own ? "BEGIN IMMEDIATE" : "SAVEPOINT write_step");
  try {
    work();
    conn.exec(own ? "COMMIT" : "RELEASE write_step");
  } catch (...) {
    if (conn.in_transaction()) {
      if (own) {
        conn.exec("ROLLBACK");
      } else {
        conn.exec("ROLLBACK TO write_step");
        conn.exec("RELEASE write_step");
      }
    }
    throw;
  }
}

bool has_table(Connection& conn, const std::string& name);
// Whether the database holds every one of the named triggers.
bool has_triggers(Connection& conn, std::span<const char* const> names);
std::vector<std::string> existing_columns(Connection& conn, const std::string& table);

struct ColumnAddition {
  const char* name;
  const char* definition;
};
// Adds each listed column the table lacks, in order; nothing when the table does not exist.
void ensure_columns(Connection& conn, const std::string& table,
                    const std::vector<ColumnAddition>& columns);

// Double-quoted SQL identifier, for names that come from the database's own catalogue.
std::string quote_identifier(std::string_view name);

}  // namespace tavrin::platform
