// What every repository shares: the scoped connection `db_session`, the audit writer `log_audit`
// and JSON-column decoding. Repositories hold only the application configuration and open one
// connection, and one transaction, per operation; they may be used from any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/config.h"
#include "platform/database.h"
#include "platform/sqlite.h"

namespace tavrin::platform {

// One connection and one transaction. A writing session takes the write lock up front
// (BEGIN IMMEDIATE), so concurrent writers wait up to the lock time-out instead of failing
// midway; a reading session starts a deferred transaction for a consistent snapshot.
// `commit()` ends the transaction; a session destroyed without it rolls back. Always closes.
class DbSession {
 public:
  enum class Mode { write, read };

  explicit DbSession(const Config& config, Mode mode = Mode::write);
  explicit DbSession(const std::string& database_path, Mode mode = Mode::write);
  ~DbSession();
  DbSession(const DbSession&) = delete;
  DbSession& operator=(const DbSession&) = delete;

  Connection& connection() { return conn_; }
  Connection* operator->() { return &conn_; }
  void commit();

 private:
  Connection conn_;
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

// Appends one audit row in a session of its own. A database error reaches the caller.
void log_audit(const Config& config, std::string_view action, std::string_view details,
               std::string_view actor = "system");
// Same, with no details (stored as null).
void log_audit(const Config& config, std::string_view action, std::nullptr_t,
               std::string_view actor = "system");

// Decodes a JSON column: null or "" gives `fallback`; a map or list is returned as it is; text
// that parses gives whatever it holds; text that does not parse gives `fallback`.
OrderedJson json_load(const OrderedJson& value, OrderedJson fallback);

}  // namespace tavrin::platform
