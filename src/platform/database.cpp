/*
 * Brings the database file up to the schema below at each start and repairs rows whose foreign
 * keys point at nothing. `initialize_database` drives it: it narrows file permissions, takes one
 * pooled connection, then creates tables, adds columns, indexes, counts and seeds in a single
 * transaction. Tables come from `kTables` and later columns from `column_additions`, and the
 * repair reads its rules from the live file instead of these tables. The repair's report travels
 * out of the transaction, so that violations left in place are announced only after the commit.
 * The search index is opened last, once the main schema is committed.
 */
#include "platform/database.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

#include "platform/atomic_file.h"
#include "platform/connection_pool.h"
#include "platform/database_handle.h"
#include "platform/group_commit.h"
#include "platform/repositories/base.h"
#include "platform/repositories/message_repository.h"
#include "platform/repositories/message_search_index.h"
#include "platform/seeds.h"
#include "platform/text.h"

namespace tavrin::platform {
namespace {

// One table of the start-up schema. Both members point at string literals, so they stay valid for
// the whole run. The text is used only when the table does not exist yet: changing it here alters
// nothing in a file that already has the table, so a new column also needs an entry in
// `column_additions`.
struct TableSchema {
  const char* name;
  // The text between the parentheses of CREATE TABLE, constraints included, without the
  // parentheses themselves.
  const char* columns;
};

// Columns in the order a fresh database has them. Columns that older databases may lack are
// added by `kColumnAdditions`; four of them exist only through that step.
const TableSchema kTables[] = {
    {"messages",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, message_type TEXT, trigger_event TEXT, "
     "control_id TEXT, hl7_version TEXT, sending_app TEXT, sending_facility TEXT, "
     "receiving_app TEXT, receiving_facility TEXT, patient_id TEXT, patient_name TEXT, "
     "message_datetime TEXT, message_raw TEXT NOT NULL, direction TEXT NOT NULL, "
     "connection_id TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, source TEXT, "
     "ack_code TEXT, validation_warnings TEXT, received_charset TEXT, "
     "received_byte_order_mark INTEGER"},
    {"templates",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
     "category TEXT NOT NULL DEFAULT 'General', message_type TEXT, hl7_version TEXT, "
     "content TEXT NOT NULL, description TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
     "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
    {"channels",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, description TEXT, "
     "enabled INTEGER NOT NULL DEFAULT 1, deployed INTEGER NOT NULL DEFAULT 0, "
     "source_type TEXT NOT NULL DEFAULT 'manual', source_config TEXT NOT NULL DEFAULT '{}', "
     "filter_config TEXT NOT NULL DEFAULT '{}', preprocessor_config TEXT NOT NULL DEFAULT '[]', "
     "transformer_config TEXT NOT NULL DEFAULT '[]', "
     "response_transformer_config TEXT NOT NULL DEFAULT '[]', "
     "postprocessor_config TEXT NOT NULL DEFAULT '[]', metadata_config TEXT NOT NULL DEFAULT '[]', "
     "destination_type TEXT NOT NULL DEFAULT 'mllp_sender', "
     "destination_config TEXT NOT NULL DEFAULT '{}', "
     "inbound_data_type TEXT NOT NULL DEFAULT 'HL7V2', "
     "outbound_data_type TEXT NOT NULL DEFAULT 'HL7V2', "
     "initial_state TEXT NOT NULL DEFAULT 'stopped', layout_config TEXT NOT NULL DEFAULT '{}', "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT "
     "CURRENT_TIMESTAMP"},
    {"destinations",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE, name TEXT NOT NULL, "
     "enabled INTEGER NOT NULL DEFAULT 1, sequence_number INTEGER NOT NULL DEFAULT 0, "
     "destination_set TEXT NOT NULL DEFAULT 'default', "
     "destination_type TEXT NOT NULL DEFAULT 'store_only', "
     "destination_config TEXT NOT NULL DEFAULT '{}', filter_config TEXT NOT NULL DEFAULT '{}', "
     "transformer_config TEXT NOT NULL DEFAULT '[]', "
     "response_transformer_config TEXT NOT NULL DEFAULT '[]', "
     "wait_for_response INTEGER NOT NULL DEFAULT 1, continue_on_error INTEGER NOT NULL DEFAULT 0, "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT "
     "CURRENT_TIMESTAMP"},
    {"channel_runs",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE, "
     "message_id INTEGER REFERENCES messages(id) ON DELETE SET NULL, status TEXT NOT NULL, "
     "source TEXT, message_type TEXT, started_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
     "completed_at TIMESTAMP, transformed_message TEXT, response_message TEXT, "
     "metadata_json TEXT, maps_json TEXT, error TEXT"},
    {"destination_runs",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "channel_run_id INTEGER NOT NULL REFERENCES channel_runs(id) ON DELETE CASCADE, "
     "destination_id INTEGER, destination_name TEXT, destination_type TEXT, "
     "status TEXT NOT NULL, request_message TEXT, response_message TEXT, response_code TEXT, "
     "attempts INTEGER NOT NULL DEFAULT 1, error TEXT, "
     "started_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
     "completed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
    {"audit_log",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, action TEXT NOT NULL, details TEXT, "
     "actor TEXT NOT NULL DEFAULT 'system', created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
    {"users",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE, "
     "password_hash TEXT NOT NULL, display_name TEXT, role TEXT NOT NULL DEFAULT 'viewer', "
     "active INTEGER NOT NULL DEFAULT 1, force_password_change INTEGER NOT NULL DEFAULT 0, "
     "auth_source TEXT NOT NULL DEFAULT 'local', external_id TEXT, email TEXT, "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, last_login TEXT"},
    {"auth_events",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT, remote_addr TEXT, "
     "success INTEGER NOT NULL DEFAULT 0, provider TEXT NOT NULL DEFAULT 'local', "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
    {"alert_rules",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT "
     "1, "
     "event_type TEXT NOT NULL, severity TEXT, "
     "channel_id INTEGER REFERENCES channels(id) ON DELETE SET NULL, destination_name TEXT, "
     "threshold INTEGER NOT NULL DEFAULT 0, window_seconds INTEGER NOT NULL DEFAULT 0, "
     "notify_in_app INTEGER NOT NULL DEFAULT 1, notify_webhook INTEGER NOT NULL DEFAULT 0, "
     "webhook_url TEXT, notify_email INTEGER NOT NULL DEFAULT 0, email_to TEXT, "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT "
     "CURRENT_TIMESTAMP"},
    {"alerts",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, event_type TEXT NOT NULL, "
     "severity TEXT NOT NULL DEFAULT 'warning', "
     "channel_id INTEGER REFERENCES channels(id) ON DELETE SET NULL, destination_id INTEGER, "
     "destination_name TEXT, title TEXT NOT NULL, message TEXT NOT NULL, details_json TEXT, "
     "status TEXT NOT NULL DEFAULT 'open', acknowledged_by TEXT, acknowledged_at TEXT, "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
    {"notification_routes",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
     "enabled INTEGER NOT NULL DEFAULT 1, route_type TEXT NOT NULL DEFAULT 'email', "
     "target TEXT NOT NULL, config_json TEXT NOT NULL DEFAULT '{}', "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT "
     "CURRENT_TIMESTAMP"},
    {"scheduled_jobs",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT "
     "1, "
     "job_type TEXT NOT NULL, schedule_type TEXT NOT NULL DEFAULT 'interval', "
     "interval_seconds INTEGER NOT NULL DEFAULT 300, cron_expression TEXT, "
     "config_json TEXT NOT NULL DEFAULT '{}', last_run_at TEXT, next_run_at TEXT, "
     "last_status TEXT, last_error TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
     "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
    {"scheduled_job_runs",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "job_id INTEGER NOT NULL REFERENCES scheduled_jobs(id) ON DELETE CASCADE, "
     "status TEXT NOT NULL, started_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
     "completed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, details_json TEXT, error TEXT"},
    {"connector_metrics",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "channel_id INTEGER REFERENCES channels(id) ON DELETE SET NULL, channel_name TEXT, "
     "destination_id INTEGER REFERENCES destinations(id) ON DELETE SET NULL, "
     "destination_name TEXT, destination_type TEXT, status TEXT NOT NULL, response_code TEXT, "
     "latency_ms INTEGER, attempts INTEGER NOT NULL DEFAULT 1, "
     "bytes_sent INTEGER NOT NULL DEFAULT 0, bytes_received INTEGER NOT NULL DEFAULT 0, "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
    {"integration_profiles",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT "
     "1, "
     "profile_type TEXT NOT NULL DEFAULT 'deployment', config_json TEXT NOT NULL DEFAULT '{}', "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT "
     "CURRENT_TIMESTAMP"},
    {"integration_runs",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "profile_id INTEGER REFERENCES integration_profiles(id) ON DELETE SET NULL, "
     "status TEXT NOT NULL, summary TEXT, details_json TEXT NOT NULL DEFAULT '{}', "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
    {"message_queue",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE, "
     "destination_id INTEGER REFERENCES destinations(id) ON DELETE SET NULL, "
     "source_message_id INTEGER REFERENCES messages(id) ON DELETE SET NULL, "
     "destination_name TEXT, destination_type TEXT, payload_message TEXT NOT NULL, "
     "context_json TEXT NOT NULL DEFAULT '{}', status TEXT NOT NULL DEFAULT 'queued', "
     "available_at TEXT, locked_at TEXT, processing_owner TEXT, "
     "attempts INTEGER NOT NULL DEFAULT 0, max_attempts INTEGER NOT NULL DEFAULT 3, "
     "retry_interval_ms INTEGER NOT NULL DEFAULT 60000, priority INTEGER NOT NULL DEFAULT 100, "
     "backoff_strategy TEXT NOT NULL DEFAULT 'fixed', "
     "backoff_multiplier REAL NOT NULL DEFAULT 2.0, "
     "max_retry_interval_ms INTEGER NOT NULL DEFAULT 3600000, "
     "jitter_ratio REAL NOT NULL DEFAULT 0.0, expires_at TEXT, last_error TEXT, "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT "
     "CURRENT_TIMESTAMP"},
    {"engine_routes",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, source_channel_id TEXT, "
     "destination_channel_id TEXT, priority INTEGER NOT NULL DEFAULT 100, "
     "enabled INTEGER NOT NULL DEFAULT 1, auto_deliver INTEGER NOT NULL DEFAULT 1, "
     "match_json TEXT NOT NULL DEFAULT '{}', transform_json TEXT NOT NULL DEFAULT '{}', "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT "
     "CURRENT_TIMESTAMP"},
    {"processing_definitions",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "channel_id INTEGER NOT NULL UNIQUE REFERENCES channels(id) ON DELETE CASCADE, "
     "mode TEXT NOT NULL DEFAULT 'pass-through', definition_json TEXT NOT NULL DEFAULT '{}', "
     "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT "
     "CURRENT_TIMESTAMP"},
};

// The columns one existing table may need. The table must be among `kTables`, because the
// additions run right after those are created.
struct TableAdditions {
  const char* table;
  std::vector<ColumnAddition> columns;
};

// A NOT NULL entry carries a default other than NULL because SQLite's ADD COLUMN demands one:
// existing rows need a value at once. Entries without a default, such as `received_charset`, read
// as NULL in rows stored before the column came. In a new file only `latency_ms`, `bytes_sent`,
// `bytes_received` and `route_ids_json` are really missing, so they end up after the columns of
// CREATE TABLE.
const std::vector<TableAdditions>& column_additions() {
  static const std::vector<TableAdditions> additions = {
      {"channels",
       {{"deployed", "INTEGER NOT NULL DEFAULT 0"},
        {"preprocessor_config", "TEXT NOT NULL DEFAULT '[]'"},
        {"response_transformer_config", "TEXT NOT NULL DEFAULT '[]'"},
        {"postprocessor_config", "TEXT NOT NULL DEFAULT '[]'"},
        {"metadata_config", "TEXT NOT NULL DEFAULT '[]'"},
        {"inbound_data_type", "TEXT NOT NULL DEFAULT 'HL7V2'"},
        {"outbound_data_type", "TEXT NOT NULL DEFAULT 'HL7V2'"},
        {"initial_state", "TEXT NOT NULL DEFAULT 'stopped'"},
        {"layout_config", "TEXT NOT NULL DEFAULT '{}'"}}},
      {"messages",
       {{"validation_warnings", "TEXT"},
        {"received_charset", "TEXT"},
        {"received_byte_order_mark", "INTEGER"}}},
      {"channel_runs",
       {{"response_message", "TEXT"}, {"metadata_json", "TEXT"}, {"maps_json", "TEXT"}}},
      {"destination_runs",
       {{"response_code", "TEXT"},
        {"attempts", "INTEGER NOT NULL DEFAULT 1"},
        {"latency_ms", "INTEGER"},
        {"bytes_sent", "INTEGER NOT NULL DEFAULT 0"},
        {"bytes_received", "INTEGER NOT NULL DEFAULT 0"}}},
      {"users",
       {{"auth_source", "TEXT NOT NULL DEFAULT 'local'"},
        {"external_id", "TEXT"},
        {"email", "TEXT"}}},
      {"alert_rules", {{"route_ids_json", "TEXT NOT NULL DEFAULT '[]'"}}},
      {"message_queue",
       {{"processing_owner", "TEXT"},
        {"priority", "INTEGER NOT NULL DEFAULT 100"},
        {"backoff_strategy", "TEXT NOT NULL DEFAULT 'fixed'"},
        {"backoff_multiplier", "REAL NOT NULL DEFAULT 2.0"},
        {"max_retry_interval_ms", "INTEGER NOT NULL DEFAULT 3600000"},
        {"jitter_ratio", "REAL NOT NULL DEFAULT 0.0"},
        {"expires_at", "TEXT"}}},
  };
  return additions;
}

// What the repair needs to know of one declared foreign key: which column to set to NULL and which
// action to apply.
struct ForeignKey {
  std::string column;
  std::string on_delete;  // upper case; "NO ACTION" when none is declared
};

std::map<int64_t, ForeignKey> foreign_keys_of(Connection& conn, const std::string& table) {
  std::map<int64_t, ForeignKey> keys;
  for (const auto& row : conn.query("PRAGMA foreign_key_list(" + quote_identifier(table) + ")")) {
    const int64_t id = row["id"].get<int64_t>();
    // SQLite gives one row per column, all with the same id. The first column is enough for a
    // repair, since a composite key with one NULL column no longer counts as violated.
    if (keys.count(id)) continue;  // later columns of a composite key
    std::string action = row["on_delete"].is_string() ? row["on_delete"].get<std::string>() : "";
    action = to_upper(action);
    // Folding the empty text and "NONE" into one value means that the repair need only compare
    // with "CASCADE" and "SET NULL"; whatever else is declared leaves the row alone.
    if (action.empty() || action == "NONE") action = "NO ACTION";
    keys[id] = {row["from"].get<std::string>(), action};
  }
  return keys;
}

// Each row names the child table, the rowid, the parent table and the key's number. The check
// reads the stored rows whether or not enforcement is switched on, and inside a transaction it
// sees that transaction's own repairs. A row that breaks two keys appears twice.
std::vector<OrderedJson> foreign_key_violations(Connection& conn) {
  return conn.query("PRAGMA foreign_key_check");
}

// A list of names rendered as ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& items) {
  // An empty list gives []. The result goes into messages for people, not into SQL.
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

// Counts of the stored messages per direction, kept by triggers in the transaction of every
// insert, delete and change of direction, so that the total of the message list needs no count
// of the whole table. A database without them (new, or written by an older version) is counted
// once, in the same transaction that adds them, so the counts are exact from the start.
void ensure_message_counts(Connection& conn) {
  // These names must match those in the CREATE TRIGGER statements below. A name that differs would
  // make the check fail at every start, and the whole table would be counted again each time.
  static const char* const kTriggers[] = {"message_counts_insert", "message_counts_delete",
                                          "message_counts_direction"};
  // Called from `initialize_database` this joins the open transaction. The count and the triggers
  // must commit together: a message inserted between them would be missing from the total for
  // good.
  write_step(conn, [&] {
    // One missing piece discards all of them. While a trigger was absent, messages may have come
    // or gone uncounted, so the numbers left behind cannot be continued.
    if (!has_table(conn, "message_counts") || !has_triggers(conn, kTriggers)) {
      // Part of the set may still exist, and CREATE TRIGGER fails on a name already taken.
      for (const char* name : kTriggers) conn.exec(std::string("DROP TRIGGER IF EXISTS ") + name);
      // The first message of a direction inserts a row with 1 and later ones add 1 to it. Changing
      // one message's direction takes 1 from the old row and adds 1 to the new, so 5 and 2 become
      // 4 and 3 and the total stays 7. A direction whose last message is deleted keeps its row at
      // 0.
      conn.exec(
          "DROP TABLE IF EXISTS message_counts;"
          "CREATE TABLE message_counts (direction TEXT PRIMARY KEY, messages INTEGER NOT NULL);"
          "INSERT INTO message_counts (direction, messages) "
          "SELECT direction, COUNT(*) FROM messages GROUP BY direction;"
          "CREATE TRIGGER message_counts_insert AFTER INSERT ON messages BEGIN "
          "INSERT INTO message_counts (direction, messages) VALUES (NEW.direction, 1) "
          "ON CONFLICT (direction) DO UPDATE SET messages = messages + 1; END;"
          "CREATE TRIGGER message_counts_delete AFTER DELETE ON messages BEGIN "
          "UPDATE message_counts SET messages = messages - 1 WHERE direction IS OLD.direction; "
          "END;"
          "CREATE TRIGGER message_counts_direction AFTER UPDATE OF direction ON messages "
          "WHEN OLD.direction IS NOT NEW.direction BEGIN "
          "UPDATE message_counts SET messages = messages - 1 WHERE direction IS OLD.direction; "
          "INSERT INTO message_counts (direction, messages) VALUES (NEW.direction, 1) "
          "ON CONFLICT (direction) DO UPDATE SET messages = messages + 1; END;");
    }
  });
}

}  // namespace

// Lists the tables of `kTables` only; `message_counts` and whatever the search index creates are
// not among them. The list is built at the first call and the reference stays valid until the
// process ends.
const std::vector<std::string>& schema_tables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& table : kTables) out.emplace_back(table.name);
    return out;
  }();
  return names;
}

// Both inner objects are created before their loops, so a report with nothing in it still has
// "purged" and "unrepairable" as empty objects, not as missing keys.
Json OrphanReport::to_json() const {
  Json out = Json::object();
  out["found_orphans"] = found_orphans();
  out["purged"] = Json::object();
  for (const auto& [key, count] : purged) out["purged"][key] = count;
  out["unrepairable"] = Json::object();
  for (const auto& [key, count] : unrepairable) out["unrepairable"][key] = count;
  return out;
}

// Works in passes: check, repair each reported row by its key's declared action, check again. With
// 5 violations of which 2 declare no action, the first pass leaves 2, the second changes nothing,
// and the third check finds 2 again and stops. It opens no transaction itself, so the caller
// decides what the repairs commit with.
OrphanReport purge_pre_pragma_orphans(Connection& conn) {
  OrphanReport report;
  try {
    size_t previous = 0;
    bool first_pass = true;
    while (true) {
      const auto violations = foreign_key_violations(conn);
      if (violations.empty()) break;
      // The count must shrink from one pass to the next. Without this test, rows that cannot be
      // repaired would keep the loop running forever.
      if (!first_pass && violations.size() >= previous) break;
      previous = violations.size();
      first_pass = false;
      // Kept for one pass, so a table with many violations has its declarations read once and not
      // once per row.
      std::map<std::string, std::map<int64_t, ForeignKey>> keys_by_table;
      for (const auto& violation : violations) {
        const std::string table = violation["table"].get<std::string>();
        // Without a rowid there is nothing to address the row by. It stays in place and is counted
        // as unrepairable below.
        if (!violation["rowid"].is_number_integer()) continue;  // a table without rowids
        const int64_t rowid = violation["rowid"].get<int64_t>();
        const int64_t key_number = violation["fkid"].get<int64_t>();
        auto found = keys_by_table.find(table);
        if (found == keys_by_table.end()) {
          found = keys_by_table.emplace(table, foreign_keys_of(conn, table)).first;
        }
        const auto key = found->second.find(key_number);
        // A key that the table's declarations do not list has no known action, so the row is left
        // as it is.
        if (key == found->second.end()) continue;
        // Each repair has its own handler, so one refused statement, such as setting a NOT NULL
        // column to NULL, does not keep the remaining rows from being repaired.
        try {
          if (key->second.on_delete == "CASCADE") {
            const int64_t changed =
                conn.execute("DELETE FROM " + quote_identifier(table) + " WHERE rowid = ?", rowid);
            // A row listed for two keys may already have been deleted through the first. The
            // second statement then changes 0 rows, and skipping it keeps the report from gaining
            // an entry with a zero count.
            if (changed > 0) report.purged[table] += changed;
          } else if (key->second.on_delete == "SET NULL") {
            // Only the reference is cleared and the row survives. A `connector_metrics` row that
            // has lost both its channel and its destination is updated twice and reported under
            // two names, once for each column.
            const int64_t changed =
                conn.execute("UPDATE " + quote_identifier(table) + " SET " +
                                 quote_identifier(key->second.column) + " = NULL WHERE rowid = ?",
                             rowid);
            if (changed > 0) report.purged[table + "." + key->second.column] += changed;
          }
        } catch (const DatabaseError&) {
          // A repair the database refuses leaves the row for the unrepairable count.
        }
      }
    }
    // Checks afresh, because the list that a pass worked from is out of date once its repairs are
    // done. Violations are counted, not rows: one row with two broken keys adds 2 to its table.
    for (const auto& violation : foreign_key_violations(conn)) {
      report.unrepairable[violation["table"].get<std::string>()] += 1;
    }
  } catch (const DatabaseError&) {
    // The check itself failed; report what was repaired so far.
  }
  return report;
}

// Writes an audit row on every call, also when nothing was found, so each start leaves a record
// that the check ran.
OrphanReport purge_pre_pragma_orphans_audited(Connection& conn, const Config& /*config*/) {
  // Read before `write_step` opens a transaction of its own, after which the two cases could not
  // be told apart inside it.
  const bool own = !conn.in_transaction();
  OrphanReport report;
  // The repair and the row that audits it commit together.
  write_step(conn, [&] {
    report = purge_pre_pragma_orphans(conn);
    conn.execute("INSERT INTO audit_log (action, details, actor) VALUES (?, ?, ?)",
                 "ZX511_ORPHAN_PURGE", to_json_text(report.to_json()), "system");
  });
  // With its own transaction the work is committed here and the warning is true. Inside the
  // caller's transaction a rollback is still possible, so the caller warns after its commit.
  if (own) warn_unrepairable_orphans(report);
  return report;
}

// Prints one line for the whole report, or nothing when no violation is left. Two violations in
// `alerts` and one in `destinations` give a total of 3 and the list ['alerts', 'destinations'], in
// name order because the map is sorted.
void warn_unrepairable_orphans(const OrphanReport& report) {
  if (report.unrepairable.empty()) return;
  int64_t total = 0;
  std::vector<std::string> tables;
  for (const auto& [table, count] : report.unrepairable) {
    total += count;
    tables.push_back(table);
  }
  std::cerr << "ZX-511: " << total << " foreign-key violation(s) in " << quoted_list(tables)
            << " declare no ON DELETE action and were left in place. Audited as "
               "ZX511_ORPHAN_PURGE."
            << std::endl;
}

// Repairs nothing and writes nothing. It throws std::runtime_error, not DatabaseError, so a
// handler for database errors alone does not catch it.
void assert_no_foreign_key_violations(Connection& conn) {
  const auto violations = foreign_key_violations(conn);
  if (violations.empty()) return;
  // A set, so that a table with many violations is named once and the names come out sorted.
  std::set<std::string> tables;
  for (const auto& violation : violations) tables.insert(violation["table"].get<std::string>());
  throw std::runtime_error(std::to_string(violations.size()) +
                           " foreign-key violation(s) remain in " +
                           quoted_list({tables.begin(), tables.end()}) + ".");
}

void initialize_database(const Config& config) {
  Database& database = config.database();
  const std::filesystem::path path(database.path());
  // A bare file name such as "app.db" has no parent, and there is no directory to create.
  if (path.has_parent_path()) create_private_directories(path.parent_path());
  // The file holds every message and setting; one made readable by others (by an older version
  // or under a wide umask) is narrowed to its owner before it is used, and the log and journal
  // files with it, which SQLite makes with the permissions of the database file.
  // The search index holds the messages' text too.
  for (const std::string& base : {path.string(), search_index_path(path.string())}) {
    // `search_index_path` may give an empty path. Without this test the suffixes alone would be
    // taken as names, "-wal" for example, in the working directory.
    if (base.empty()) continue;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::filesystem::path file(base + suffix);
      if (restrict_to_owner(file)) {
        std::cerr << "Narrowed the permissions of " << file.string() << " to its owner."
                  << std::endl;
      }
    }
  }
  // A pooled connection: handing it back keeps the file open, so closing it does not checkpoint
  // the log (and sync the file) before the operations of the start open theirs. The search index
  // is attached after the database's own steps: their transaction takes no lock of its file, so
  // an index that cannot be written stops nothing.
  ConnectionPool::Lease lease = database.pool().acquire(/*attached=*/false);
  Connection& conn = lease.connection();
  // Neither takes effect inside a transaction.
  conn.exec("PRAGMA main.journal_mode=WAL");
  // SQLite keeps this setting per connection, not in the file. The repair below relies on it:
  // deleting an orphaned row then also removes the rows that cascade from it.
  conn.exec("PRAGMA foreign_keys=ON");
  // Declared outside the transaction's body so that the result can still be read after the commit.
  OrphanReport report;
  // Every step below only adds what is missing, so one transaction holds them all: one commit
  // for a new file, and a start stopped halfway leaves the file for the next one to complete.
  write_step(conn, [&] {
    for (const auto& table : kTables) {
      conn.exec(std::string("CREATE TABLE IF NOT EXISTS ") + table.name + " (" + table.columns +
                ")");
    }
    // Runs after the tables exist, since a column can only be added to a table that is there. Both
    // new and old files pass through it.
    for (const auto& addition : column_additions()) {
      ensure_columns(conn, addition.table, addition.columns);
    }
    // Indexes of the stores' lists, searches and counts. Times are indexed as datetime(column),
    // the expression the stores order and compare by, so both stored time forms sort by the time
    // they denote and a page of the newest rows is read from the index without sorting the table.
    conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_messages_time ON messages (datetime(created_at));"
        "CREATE INDEX IF NOT EXISTS idx_messages_direction_time "
        "ON messages (direction, datetime(created_at));"
        "CREATE INDEX IF NOT EXISTS idx_messages_ack_time "
        "ON messages (ack_code, datetime(created_at));"
        "CREATE INDEX IF NOT EXISTS idx_audit_log_time ON audit_log (datetime(created_at));"
        "CREATE INDEX IF NOT EXISTS idx_users_username_nocase ON users (username COLLATE NOCASE);"
        "CREATE INDEX IF NOT EXISTS idx_channel_runs_message ON channel_runs (message_id);"
        "CREATE INDEX IF NOT EXISTS idx_destination_runs_run "
        "ON destination_runs (channel_run_id);"
        "CREATE INDEX IF NOT EXISTS idx_message_queue_source_message "
        "ON message_queue (source_message_id);");
    // Needs the `messages` table, and comes before the seeds so that any message stored from here
    // on is counted by the triggers.
    ensure_message_counts(conn);
    ensure_message_search_index(conn);
    // Finds the transaction already open, so it joins it and prints no warning. It needs
    // `audit_log`, which the loop above has created.
    report = purge_pre_pragma_orphans_audited(conn, config);
    run_seeds(conn, config);
  });
  // Reached only when the transaction has committed, so the audit row that the warning mentions is
  // in the file.
  warn_unrepairable_orphans(report);
  // The indexer is told the outcome of opening the index before it is started. The lease is still
  // held here and goes back to the pool when the function returns.
  database.search_indexer().opened(open_search_index(conn, search_index_path(database.path())));
  database.search_indexer().start();
}

}  // namespace tavrin::platform
