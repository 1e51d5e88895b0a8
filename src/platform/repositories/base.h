// What every repository shares: the scoped connection `db_session`, the handed-over write
// `grouped_write`, the audit writer `log_audit` and JSON-column decoding. Repositories hold only
// the application configuration, which carries the open database (`Config::database()`); each
// operation reads in a transaction of its own on a connection of the database's pool or writes
// as one operation of its group commit. A configuration with no database attached makes every
// session throw std::logic_error. They may be used from any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/config.h"
#include "platform/connection_pool.h"
#include "platform/database_handle.h"
#include "platform/group_commit.h"
#include "platform/sqlite.h"
#include "platform/sqlite_helpers.h"

namespace tavrin::platform {

// One connection and one transaction. A writing session is an operation of the database's group
// commit (`Database::group`): it waits for the one writer connection (no polling of SQLite's
// lock), runs in a savepoint of its own inside the shared transaction, and `commit()` returns once
// the COMMIT holding its rows is durable; a failing session rolls back its own savepoint only. A
// reading session borrows a connection from the database's pool (`Database::pool`) and starts a
// deferred transaction for a consistent snapshot. A session destroyed without `commit()` rolls
// back. `Mode::write_alone` is a write transaction on a pooled connection of its own, outside the
// group: for statements that the code did not write, which could end or roll back a shared
// transaction.
class DbSession {
 public:
  enum class Mode { write, read, write_alone };

  // On `config.database()`: throws std::logic_error when the configuration has none.
  explicit DbSession(const Config& config, Mode mode = Mode::write);
  explicit DbSession(Database& database, Mode mode = Mode::write);
  ~DbSession();
  DbSession(const DbSession&) = delete;
  DbSession& operator=(const DbSession&) = delete;

  Connection& connection() { return operation_ ? operation_->connection() : lease_->connection(); }
  Connection* operator->() { return &connection(); }
  void commit();

 private:
  std::optional<GroupCommit::Operation> operation_;  // writing sessions
  std::optional<ConnectionPool::Lease> lease_;       // reading and lone writing sessions
  bool open_ = true;
};

// Runs `work(connection)` in a session: commits when it returns, rolls back when it throws (the
// error then reaches the caller unchanged). Gives what `work` returns.
template <class Work>
auto db_session(const Config& config, Work&& work, DbSession::Mode mode = DbSession::Mode::write)
    -> std::invoke_result_t<Work, Connection&> {
  DbSession session(config, mode);
  if constexpr (std::is_void_v<std::invoke_result_t<Work, Connection&>>) {
    std::forward<Work>(work)(session.connection());
    session.commit();
  } else {
    auto result = std::forward<Work>(work)(session.connection());
    session.commit();
    return result;
  }
}

// Runs `work(connection)` as one write of the database file's group commit, handed to the thread
// that commits next (`GroupCommit::run`), and returns once its rows are durable. For short writes
// that only use the connection and what they captured and take no lock: the work may run on
// another thread while the caller waits. Gives what `work` returns; its error reaches the caller.
template <class Work>
auto grouped_write(const Config& config, Work&& work) -> std::invoke_result_t<Work, Connection&> {
  using Result = std::invoke_result_t<Work, Connection&>;
  GroupCommit& group = config.database().group();
  if constexpr (std::is_void_v<Result>) {
    group.run([&](Connection& conn) { work(conn); });
  } else {
    std::optional<Result> result;
    group.run([&](Connection& conn) { result.emplace(work(conn)); });
    return std::move(*result);
  }
}

// Appends one audit row in a session of its own. A database error reaches the caller.
void log_audit(const Config& config, std::string_view action, std::string_view details,
               std::string_view actor = "system");
// Same, with no details (stored as null).
void log_audit(const Config& config, std::string_view action, std::nullptr_t,
               std::string_view actor = "system");

// Decodes a JSON column: null or "" gives `fallback`; a map or list is returned as it is; text
// that parses gives whatever it holds; text that does not parse gives `fallback`.
OrderedJson json_load(const OrderedJson& value, OrderedJson fallback);

// A payload that no row can be made of (a number field holding words, a destination that is not
// a map): nothing was stored, and the message says which value was refused. Routes answer 400.
class StorePayloadError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- Numbers out of payload maps ------------------------------------------------------------

// The whole number a payload value gives an INTEGER column: integers as they are, reals cut
// toward zero, booleans as 1 or 0, and text holding a whole number (blanks around it allowed).
// None for null and the empty text. Anything else throws StorePayloadError
// "{key} must be a whole number".
std::optional<int64_t> whole_number(const OrderedJson& value, std::string_view key);
// The same for a REAL column: any number, or text holding one; "{key} must be a number".
std::optional<double> real_number(const OrderedJson& value, std::string_view key);

// What a structured column stores from a payload value: a map or list as JSON text through the
// one JSON writer, text as it was given (it already is JSON text), `when_empty` for null or the
// empty text.
OrderedJson json_column_text(const OrderedJson& value, std::string_view when_empty);

// The same with a value for null and the empty text.
inline int64_t whole_number(const OrderedJson& value, int64_t when_empty, std::string_view key) {
  return whole_number(value, key).value_or(when_empty);
}

// ---- Reading payload maps -------------------------------------------------------------------

// `record[key]` when the map holds the key (a null value included), else `when_absent`: the
// "as passed; X when absent" rule of every store's writes.
OrderedJson field_or(const OrderedJson& record, std::string_view key, OrderedJson when_absent);
// `record[key]`, or null when the map lacks it.
OrderedJson field(const OrderedJson& record, std::string_view key);
// Whether the value is null or the empty text (`field` gives null for an absent key).
bool is_empty_value(const OrderedJson& value);

// ---- Statements with a list of parameters -------------------------------------------------

// Parameters of a statement built at run time; values bind by type like any JSON value.
using SqlParams = std::vector<OrderedJson>;

void bind_params(Statement& stmt, const SqlParams& params);
std::vector<OrderedJson> query_rows(Connection& conn, std::string_view sql,
                                    const SqlParams& params);
OrderedJson query_scalar(Connection& conn, std::string_view sql, const SqlParams& params);
int64_t execute_params(Connection& conn, std::string_view sql, const SqlParams& params);

// A write made ready for the writer: its statement and values are built where the row is made,
// so the work handed to the group (`GroupCommit::run_later`) only runs the statement. An insert
// gives the id the database chose for the row.
struct PendingWrite {
  const std::string* sql;  // a statement text that lives as long as the program
  SqlParams params;
  int64_t write(Connection& conn) const {
    execute_params(conn, *sql, params);
    return conn.last_insert_rowid();
  }
};

// The conditions of a filtered list, joined by AND. Conditions are SQL written by the code;
// every value travels in `params`.
struct SqlConditions {
  std::vector<std::string> conditions;
  SqlParams params;

  void add(std::string condition, SqlParams values = {});
  // " WHERE a AND b", or "" without conditions.
  std::string where() const;
};

// The LIKE pattern of a containment test: the text between two "%" wildcards, unescaped, so a
// "%" or "_" inside it acts as a wildcard.
std::string like_pattern(std::string_view text);

// ---- Times ----------------------------------------------------------------------------------

// The expression by which a time column is ordered and compared. A column may hold both stored
// forms, the database clock's "YYYY-MM-DD HH:MM:SS" and the code's ISO 8601 text with "+00:00";
// compared as texts, every ISO time of a day sorts after every database-clock time of that day
// (a blank sorts before "T").
// datetime() brings both to one UTC form, so lists order by the times the texts denote, and the
// stores' indexes are built on this same expression.
std::string sql_time(std::string_view column);

// UTC time texts (`utc_iso`, `utc_now_iso`, `parse_stored_time`) come from platform/clock.h.

// ---- Pages ----------------------------------------------------------------------------------

// A page of a filtered list: the rows of the page and the number of all rows matching the same
// filters.
struct PagedResult {
  std::vector<OrderedJson> items;
  int64_t total = 0;

  // {"items": [...], "total": n}
  OrderedJson to_json() const;
};

// ---- Inserts that survive a parent deleted meanwhile -----------------------------------------

// The columns of `table` that the database lists as foreign keys set to null on deletion, in
// the database's order. Throws DatabaseError "cannot read foreign keys: table 'x' does not exist
// in this database" when the table lists no key and neither a table nor a view of that name
// exists, so an empty result always means a real table without such keys.
std::vector<std::string> set_null_foreign_keys(Connection& conn, const std::string& table);

// Whether the error is the database's refusal of a foreign key ("FOREIGN KEY constraint failed").
bool is_foreign_key_refusal(const DatabaseError& error);

// Inserts one row (in a session of its own) and gives its id.
using RowInsert = std::function<int64_t(const OrderedJson& payload)>;
// Given the payload with references emptied and the map of what was dropped, gives the payload to
// insert instead (to note the drop inside the row itself).
using RetryPayload =
    std::function<OrderedJson(const OrderedJson& payload, const OrderedJson& dropped)>;

struct ToleratedInsert {
  int64_t id = 0;
  // Column name to the value it held, for every reference emptied; empty when none was.
  OrderedJson dropped = OrderedJson::object();
};

// Runs `insert(payload)`. When, and only when, the database refuses it for a foreign key, reads
// the set-null foreign-key columns of `table` on a short-lived connection of its own, and retries
// with the smallest sets of the ones the payload fills emptied (each single column, then each
// pair, ...), passing each copy through `on_retry` when given. Any other failure reaches the
// caller unchanged; when every retry is refused, the first attempt's error does.
ToleratedInsert insert_tolerating_dangling_fk(const RowInsert& insert, const OrderedJson& payload,
                                              const Config& config, const std::string& table,
                                              const RetryPayload& on_retry = nullptr);

}  // namespace tavrin::platform
