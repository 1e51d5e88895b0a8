#include "platform/sqlite_helpers.h"

#include <sqlite3.h>

#include <algorithm>

namespace tavrin::platform {

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

Connection get_connection(const std::string& database_path) {
  Connection conn(database_path);
  sqlite3_busy_timeout(conn.handle(), kLockWaitMilliseconds);
  conn.exec("PRAGMA foreign_keys=ON");
  // SQLite's usual default, made explicit: an acknowledged write must survive a power loss.
  conn.exec("PRAGMA synchronous=FULL");
  return conn;
}

bool has_table(Connection& conn, const std::string& name) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", name)
      .has_value();
}

bool has_triggers(Connection& conn, std::span<const char* const> names) {
  for (const char* name : names) {
    if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?", name)) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> existing_columns(Connection& conn, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : conn.query("PRAGMA table_info(" + quote_identifier(table) + ")")) {
    names.push_back(row["name"].get<std::string>());
  }
  return names;
}

void ensure_columns(Connection& conn, const std::string& table,
                    const std::vector<ColumnAddition>& columns) {
  if (!has_table(conn, table)) return;
  std::vector<std::string> present = existing_columns(conn, table);
  for (const auto& column : columns) {
    if (std::find(present.begin(), present.end(), column.name) != present.end()) continue;
    conn.exec("ALTER TABLE " + quote_identifier(table) + " ADD COLUMN " +
              quote_identifier(column.name) + " " + column.definition);
    present.emplace_back(column.name);
  }
}

}  // namespace tavrin::platform
