/*
 * Gives the repositories their sessions, audit writes, payload readers and helpers for SQL built
 * at run time. A session holds either an operation of the group commit or a leased pool
 * connection, and its work is kept only if commit succeeds. Filtered lists gather conditions and
 * values in SqlConditions, and the query helpers bind those values in the same order.
 * insert_tolerating_dangling_fk asks the schema which references may be emptied and repeats a
 * refused insert without them. The number readers turn loose payload values into column values or
 * throw.
 */
#include "platform/repositories/base.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>

#include "platform/text.h"

namespace tavrin::platform {

// Fills exactly one of operation_ and lease_, which is how connection() and commit() tell the
// kinds of session apart.
DbSession::DbSession(Database& database, Mode mode) {
  if (mode == Mode::write) {
    operation_.emplace(database.group());
    return;
  }
  // A write of its own takes the locks of every file attached: it goes without the attachments,
  // so that a search index that cannot be written (read-only, a full disk) stops no write.
  lease_.emplace(database.pool().acquire(/*attached=*/mode != Mode::write_alone));
  // IMMEDIATE takes the write lock at once, so a busy database shows here and not halfway through
  // the work.
  connection().exec(mode == Mode::write_alone ? "BEGIN IMMEDIATE" : "BEGIN");
}

DbSession::DbSession(const Config& config, Mode mode) : DbSession(config.database(), mode) {}

// An operation ended without commit rolls back its savepoint; a connection handed back rolls
// back a transaction left open.
DbSession::~DbSession() = default;

void DbSession::commit() {
  if (!open_) return;
  // Cleared first, so a COMMIT that throws is not tried again by a second call.
  open_ = false;
  if (operation_) {
    operation_->commit();
  } else if (connection().in_transaction()) {
    // Skipped when the work has already ended the transaction itself, since COMMIT without one is
    // an error in SQLite.
    connection().exec("COMMIT");
  }
}

void log_audit(const Config& config, std::string_view action, std::string_view details,
               std::string_view actor) {
  // The lambda may run on another thread and refers to the caller's texts; they are still alive
  // because grouped_write returns only after it has run.
  grouped_write(config, [&](Connection& conn) {
    conn.execute("INSERT INTO audit_log (action, details, actor) VALUES (?, ?, ?)", action, details,
                 actor);
  });
}

void log_audit(const Config& config, std::string_view action, std::nullptr_t,
               std::string_view actor) {
  grouped_write(config, [&](Connection& conn) {
    conn.execute("INSERT INTO audit_log (action, details, actor) VALUES (?, ?, ?)", action, db_null,
                 actor);
  });
}

OrderedJson json_load(const OrderedJson& value, OrderedJson fallback) {
  if (value.is_null()) return fallback;
  if (value.is_object() || value.is_array()) return value;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return fallback;
    // Text that parses is returned whatever its kind: "null" gives null and "7" a number, not the
    // fallback, so a caller that needs a map or list must check.
    OrderedJson parsed = parse_json_or_discarded(text);
    return parsed.is_discarded() ? fallback : parsed;
  }
  return value;
}

OrderedJson field_or(const OrderedJson& record, std::string_view key, OrderedJson when_absent) {
  if (!record.is_object()) return when_absent;
  const auto found = record.find(std::string(key));
  return found == record.end() ? when_absent : *found;
}

OrderedJson field(const OrderedJson& record, std::string_view key) {
  return field_or(record, key, nullptr);
}

bool is_empty_value(const OrderedJson& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// SQLite numbers placeholders from 1, so the first value goes to index 1.
void bind_params(Statement& stmt, const SqlParams& params) {
  int index = 1;
  for (const auto& value : params) stmt.bind(index++, value);
}

std::vector<OrderedJson> query_rows(Connection& conn, std::string_view sql,
                                    const SqlParams& params) {
  Statement stmt = conn.prepare(sql);
  bind_params(stmt, params);
  std::vector<OrderedJson> rows;
  while (stmt.step()) rows.push_back(stmt.row());
  return rows;
}

OrderedJson query_scalar(Connection& conn, std::string_view sql, const SqlParams& params) {
  Statement stmt = conn.prepare(sql);
  bind_params(stmt, params);
  if (!stmt.step() || stmt.column_count() == 0) return nullptr;
  return stmt.column(0);
}

int64_t execute_params(Connection& conn, std::string_view sql, const SqlParams& params) {
  Statement stmt = conn.prepare(sql);
  bind_params(stmt, params);
  while (stmt.step()) {
  }
  return conn.changes();
}

// The values must match the question marks of the condition in number and order. A condition with
// OR needs its own parentheses, because where() joins with a bare AND, which binds tighter.
void SqlConditions::add(std::string condition, SqlParams values) {
  conditions.push_back(std::move(condition));
  for (auto& value : values) params.push_back(std::move(value));
}

std::string SqlConditions::where() const {
  if (conditions.empty()) return "";
  std::string out = " WHERE ";
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i) out += " AND ";
    out += conditions[i];
  }
  return out;
}

std::string like_pattern(std::string_view text) { return "%" + std::string(text) + "%"; }

std::string sql_time(std::string_view column) { return "datetime(" + std::string(column) + ")"; }

OrderedJson PagedResult::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["items"] = OrderedJson::array();
  for (const auto& item : items) out["items"].push_back(item);
  out["total"] = total;
  return out;
}

std::vector<std::string> set_null_foreign_keys(Connection& conn, const std::string& table) {
  const auto keys = conn.query("PRAGMA foreign_key_list(" + quote_identifier(table) + ")");
  if (keys.empty()) {
    const bool exists =
        conn.query_one("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?",
                       table)
            .has_value();
    if (!exists) {
      throw DatabaseError(SQLITE_ERROR, "cannot read foreign keys: table '" + table +
                                            "' does not exist in this database");
    }
    return {};
  }
  std::vector<std::string> columns;
  for (const auto& key : keys) {
    const std::string action =
        key["on_delete"].is_string() ? to_upper(key["on_delete"].get<std::string>()) : "";
    if (action != "SET NULL" || !key["from"].is_string()) continue;
    const std::string column = key["from"].get<std::string>();
    bool seen = false;
    for (const auto& known : columns) seen = seen || known == column;
    // A column can belong to several foreign keys and would then be listed once for each.
    if (!seen) columns.push_back(column);
  }
  return columns;
}

bool is_foreign_key_refusal(const DatabaseError& error) {
  return error.is_foreign_key() ||
         std::string_view(error.what()).starts_with("FOREIGN KEY constraint failed");
}

namespace {

// Every subset of {0..n-1} of the given size, in lexicographic order.
void each_combination(size_t n, size_t size,
                      const std::function<bool(const std::vector<size_t>&)>& visit) {
  // The size must not exceed n, or n - size below wraps around. visit returns true to stop the
  // walk.
  std::vector<size_t> picked(size);
  for (size_t i = 0; i < size; ++i) picked[i] = i;
  while (true) {
    if (visit(picked)) return;
    // Finds the last position that can still move up; position p ends at n - size + p. With n = 4
    // and size = 2, [0,3] has its second place at the end, so the first goes to 1 and the rest
    // restart behind it: [1,2].
    size_t i = size;
    while (i > 0 && picked[i - 1] == n - size + i - 1) --i;
    if (i == 0) return;
    ++picked[i - 1];
    for (size_t j = i; j < size; ++j) picked[j] = picked[j - 1] + 1;
  }
}

}  // namespace

ToleratedInsert insert_tolerating_dangling_fk(const RowInsert& insert, const OrderedJson& payload,
                                              const Config& config, const std::string& table,
                                              const RetryPayload& on_retry) {
  std::exception_ptr first_error;
  try {
    return {insert(payload), OrderedJson::object()};
  } catch (const DatabaseError& error) {
    if (!is_foreign_key_refusal(error)) throw;
    // Kept because a retry may fail for another reason, while the caller is to see why the
    // original payload was refused.
    first_error = std::current_exception();
  }

  std::vector<std::string> candidates;
  {
    // Closed before any retry, so the retries never wait on this connection.
    Connection conn = get_connection(config.text("DATABASE_PATH"));
    for (const auto& column : set_null_foreign_keys(conn, table)) {
      // A reference that is already null cannot be what was refused, and emptying it would only
      // repeat an earlier attempt.
      if (!field(payload, column).is_null()) candidates.push_back(column);
    }
  }

  std::optional<ToleratedInsert> result;
  // Growing sizes make the first success one that drops the fewest references. Three candidates
  // mean up to seven retries: three singles, three pairs and all three.
  for (size_t size = 1; size <= candidates.size() && !result; ++size) {
    each_combination(candidates.size(), size, [&](const std::vector<size_t>& picked) {
      OrderedJson copy = payload;
      OrderedJson dropped = OrderedJson::object();
      for (size_t index : picked) {
        const std::string& column = candidates[index];
        dropped[column] = copy[column];
        copy[column] = nullptr;
      }
      if (on_retry) copy = on_retry(copy, dropped);
      try {
        result = ToleratedInsert{insert(copy), dropped};
        return true;
      } catch (const DatabaseError&) {
        return false;  // refused again: the next subset
      }
    });
  }
  if (result) return *result;
  // Also reached when there was nothing to empty, for instance when the refused key is not a
  // set-null one.
  std::rethrow_exception(first_error);
}

// ---- Numbers out of payload maps ------------------------------------------------------------

namespace {

[[noreturn]] void refuse_number(std::string_view key, std::string_view kind) {
  throw StorePayloadError(std::string(key) + " must be " + std::string(kind));
}

}  // namespace

std::optional<int64_t> whole_number(const OrderedJson& value, std::string_view key) {
  if (is_empty_value(value)) return std::nullopt;
  // Comes before the integer test, which is true for unsigned numbers too and would let values
  // above the int64_t range wrap.
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      refuse_number(key, "a whole number");
    }
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // 2^63 is the first value outside the range; anything below it converts exactly.
    if (!std::isfinite(number) || number >= 9223372036854775808.0 ||
        number < -9223372036854775808.0) {
      refuse_number(key, "a whole number");
    }
    return static_cast<int64_t>(number);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    const std::string_view text = trim_view(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    if (const auto number = parse_integer(text)) return number;
  }
  refuse_number(key, "a whole number");
}

std::optional<double> real_number(const OrderedJson& value, std::string_view key) {
  if (is_empty_value(value)) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    std::string_view text = trim_view(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    // std::from_chars takes no leading plus sign, so "+2.5" is read as "2.5".
    if (text.front() == '+') text.remove_prefix(1);
    double number = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The parse has to use up the whole text, so "3.5kg" is refused; from_chars also reads "inf"
    // and "nan", which the finite test refuses.
    if (error == std::errc() && end == text.data() + text.size() && !text.empty() &&
        std::isfinite(number)) {
      return number;
    }
  }
  refuse_number(key, "a number");
}

OrderedJson json_column_text(const OrderedJson& value, std::string_view when_empty) {
  if (is_empty_value(value)) return std::string(when_empty);
  if (value.is_string()) return value;
  return to_json_text(value);
}

}  // namespace tavrin::platform
