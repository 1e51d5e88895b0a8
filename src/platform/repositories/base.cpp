#include "platform/repositories/base.h"

namespace tavrin::platform {

DbSession::DbSession(const std::string& database_path, Mode mode)
    : conn_(get_connection(database_path)) {
  conn_.exec(mode == Mode::write ? "BEGIN IMMEDIATE" : "BEGIN");
}

DbSession::DbSession(const Config& config, Mode mode)
    : DbSession(config.text("DATABASE_PATH"), mode) {}

DbSession::~DbSession() {
  if (open_ && conn_.in_transaction()) {
    try {
      conn_.exec("ROLLBACK");
    } catch (...) {
      // Closing the connection discards the transaction anyway.
    }
  }
}

void DbSession::commit() {
  if (open_ && conn_.in_transaction()) conn_.exec("COMMIT");
  open_ = false;
}

void log_audit(const Config& config, std::string_view action, std::string_view details,
               std::string_view actor) {
  db_session(config, [&](Connection& conn) {
    conn.execute("INSERT INTO audit_log (action, details, actor) VALUES (?, ?, ?)", action,
                 details, actor);
  });
}

void log_audit(const Config& config, std::string_view action, std::nullptr_t,
               std::string_view actor) {
  db_session(config, [&](Connection& conn) {
    conn.execute("INSERT INTO audit_log (action, details, actor) VALUES (?, ?, ?)", action,
                 db_null, actor);
  });
}

OrderedJson json_load(const OrderedJson& value, OrderedJson fallback) {
  if (value.is_null()) return fallback;
  if (value.is_object() || value.is_array()) return value;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return fallback;
    OrderedJson parsed = parse_json_or_discarded(text);
    return parsed.is_discarded() ? fallback : parsed;
  }
  return value;
}

}  // namespace tavrin::platform
