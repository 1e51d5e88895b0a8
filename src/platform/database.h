// The owner of the database file's schema: what happens to the file at every start (tables and
// columns added in place, foreign-key orphans repaired and audited, seeds into empty tables). How
// every part of the system opens the file and the small SQLite helpers are sqlite_helpers.h; the
// open handle the stores share, with its pool and group commit, is `Database` (database_handle.h).
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/sqlite.h"
#include "platform/sqlite_helpers.h"

namespace tavrin::platform {

// Creates or upgrades the file of the database attached to `config` (`Config::database()`, which
// throws std::logic_error when none is), repairs orphans, audits the repair and runs the seeds,
// all in one transaction after the journal mode is set: a new file costs one commit, a file with
// nothing to change commits only the repair's audit row, and a start that stops halfway leaves
// the file as it was, for the next start to do it all. Works on a connection of the database's
// pool, so the file stays open when it returns and is not checkpointed. Called once per start by
// the application factory, before any other thread exists.
void initialize_database(const Config& config);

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

// The twenty tables of the start-up schema, in creation order.
const std::vector<std::string>& schema_tables();

}  // namespace tavrin::platform
