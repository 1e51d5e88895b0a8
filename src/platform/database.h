// The SQLite database file: how every part of the system opens it, its schema, and what happens
// to it at every start (tables and columns added in place, foreign-key orphans repaired and
// audited, seeds into empty tables). The open handle the stores share, with its pool and group
// commit, is `Database` (database_handle.h).
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/sqlite.h"

namespace tavrin::platform {

inline constexpr int kLockWaitMilliseconds = 5000;

// A new connection of the caller's own (operations borrow pooled ones, made by this, from the
// pool of the configuration's `Database`): foreign keys enforced, waiting up to five seconds for
// another connection's lock. Usable from any thread, by one thread at a time.
Connection get_connection(const std::string& database_path);

// Creates or upgrades the file of the database attached to `config` (`Config::database()`, which
// throws std::logic_error when none is), repairs orphans, audits the repair and runs the seeds,
// all in one transaction after the journal mode is set: a new file costs one commit, a file with
// nothing to change commits only the repair's audit row, and a start that stops halfway leaves
// the file as it was, for the next start to do it all. Works on a connection of the database's
// pool, so the file stays open when it returns and is not checkpointed. Called once per start by
// the application factory, before any other thread exists.
void initialize_database(const Config& config);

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

struct OrphanReport {
  // Table name (a deleted row) or "table.column" (a nulled reference) to the number of rows.
  std::map<std::string, int64_t> purged;
  // Table name to the number of violations left in it.
  std::map<std::string, int64_t> unrepairable;

  bool found_orphans() const { return !purged.empty(); }
  // {"found_orphans": ..., "purged": {...}, "unrepairable": {...}}, keys sorted.
  Json to_json() const;
};

// Applies the on-delete action the schema declares to every row that violates a foreign key,
// on the given connection. Raises nothing of its own.
OrphanReport purge_pre_pragma_orphans(Connection& conn);
// Runs the repair and writes its audit row on `conn`, in one transaction of their own or in the
// one open on it, then warns on standard error about violations it had to leave in place (at once
// when the transaction is its own; the caller of an open one warns after its commit with
// `warn_unrepairable_orphans`).
OrphanReport purge_pre_pragma_orphans_audited(Connection& conn, const Config& config);

void warn_unrepairable_orphans(const OrphanReport& report);

// The strict check, for use outside the start: throws when any violation remains.
void assert_no_foreign_key_violations(Connection& conn);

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

// The twenty tables of the start-up schema, in creation order.
const std::vector<std::string>& schema_tables();

// Double-quoted SQL identifier, for names that come from the database's own catalogue.
std::string quote_identifier(std::string_view name);

}  // namespace tavrin::platform
