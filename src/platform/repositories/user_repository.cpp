#include "platform/repositories/user_repository.h"

#include <chrono>
#include <cmath>

#include "platform/json_values.h"

namespace tavrin::platform {
namespace {

constexpr DbSession::Mode kRead = DbSession::Mode::read;

std::string public_columns() {
  std::string out;
  for (const auto& name : user_public_fields()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string selected(bool include_secret) {
  return include_secret ? std::string("*") : public_columns();
}

// username, display_name, role, active, force_password_change, auth_source, external_id, email
SqlParams user_values(const OrderedJson& user) {
  const OrderedJson username = field(user, "username");
  OrderedJson display_name = field(user, "display_name");
  if (is_empty_value(display_name)) display_name = username;
  return {username,
          display_name,
          field_or(user, "role", "viewer"),
          flag_column(user, "active", true),
          flag_column(user, "force_password_change", false),
          field_or(user, "auth_source", "local"),
          field(user, "external_id"),
          field(user, "email")};
}

// Refuses a name another account holds in any letter case, as the table refuses an exact one.
void refuse_case_variant(Connection& conn, const OrderedJson& username, int64_t own_id) {
  if (!username.is_string()) return;  // null fails on the table's own constraint
  const auto other =
      conn.query_one("SELECT id FROM users WHERE username = ? COLLATE NOCASE AND id != ? LIMIT 1",
                     username, own_id);
  if (other) {
    throw DatabaseError(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: users.username");
  }
}

}  // namespace

const std::vector<std::string>& user_public_fields() {
  static const std::vector<std::string> fields = {
      "id",         "username",   "display_name", "role",        "active", "force_password_change",
      "created_at", "last_login", "auth_source",  "external_id", "email"};
  return fields;
}

std::vector<OrderedJson> UserRepository::list() const {
  return db_session(
      config_,
      [&](Connection& conn) {
        return conn.query("SELECT " + public_columns() + " FROM users ORDER BY username, id");
      },
      kRead);
}

std::optional<OrderedJson> UserRepository::get(int64_t user_id) const {
  return db_session(
      config_,
      [&](Connection& conn) {
        return conn.query_one("SELECT " + public_columns() + " FROM users WHERE id = ?", user_id);
      },
      kRead);
}

std::optional<OrderedJson> UserRepository::get_by_username(std::string_view username,
                                                           bool include_secret) const {
  return db_session(
      config_,
      [&](Connection& conn) -> std::optional<OrderedJson> {
        // The exact spelling first; two rows means only case-variants matched.
        auto rows = conn.query("SELECT " + selected(include_secret) +
                                   " FROM users WHERE username = ?1 COLLATE NOCASE "
                                   "ORDER BY username = ?1 DESC, id LIMIT 2",
                               username);
        if (rows.empty()) return std::nullopt;
        if (rows.size() == 1 || rows[0]["username"] == std::string(username)) return rows[0];
        return std::nullopt;
      },
      kRead);
}

std::optional<OrderedJson> UserRepository::get_by_external_identity(std::string_view auth_source,
                                                                    std::string_view external_id,
                                                                    bool include_secret) const {
  return db_session(
      config_,
      [&](Connection& conn) {
        return conn.query_one("SELECT " + selected(include_secret) +
                                  " FROM users WHERE auth_source = ? AND external_id = ? "
                                  "ORDER BY id LIMIT 1",
                              auth_source, external_id);
      },
      kRead);
}

int64_t UserRepository::create(const OrderedJson& user) const {
  SqlParams values = user_values(user);
  values.push_back(field(user, "password_hash"));
  return db_session(config_, [&](Connection& conn) {
    refuse_case_variant(conn, values[0], 0);
    execute_params(conn,
                   "INSERT INTO users (username, display_name, role, active, "
                   "force_password_change, auth_source, external_id, email, password_hash) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   values);
    return conn.last_insert_rowid();
  });
}

bool UserRepository::update(int64_t user_id, const OrderedJson& user) const {
  SqlParams values = user_values(user);
  const OrderedJson hash = field(user, "password_hash");
  const bool new_hash = !is_empty_value(hash);
  std::string sql =
      "UPDATE users SET username = ?, display_name = ?, role = ?, active = ?, "
      "force_password_change = ?, auth_source = ?, external_id = ?, email = ?";
  if (new_hash) {
    sql += ", password_hash = ?";
    values.push_back(hash);
  }
  sql += " WHERE id = ?";
  values.emplace_back(user_id);
  return db_session(config_, [&](Connection& conn) {
    refuse_case_variant(conn, values[0], user_id);
    return execute_params(conn, sql, values) > 0;
  });
}

bool UserRepository::remove(int64_t user_id) const {
  return db_session(config_, [&](Connection& conn) {
    return conn.execute("DELETE FROM users WHERE id = ?", user_id) > 0;
  });
}

bool UserRepository::record_login(int64_t user_id) const {
  const std::string now = utc_now_iso();
  return db_session(config_, [&](Connection& conn) {
    return conn.execute("UPDATE users SET last_login = ? WHERE id = ?", now, user_id) > 0;
  });
}

int64_t AuthEventRepository::record(const std::optional<std::string>& username,
                                    const std::optional<std::string>& remote_addr, bool success,
                                    std::string_view provider) const {
  return db_session(config_, [&](Connection& conn) {
    conn.execute(
        "INSERT INTO auth_events (username, remote_addr, success, provider) VALUES (?, ?, ?, ?)",
        username, remote_addr, success ? 1 : 0, provider);
    return conn.last_insert_rowid();
  });
}

OrderedJson AuthEventRepository::failures_since(const std::optional<std::string>& username,
                                                const std::optional<std::string>& remote_addr,
                                                const std::optional<std::string>& since) const {
  SqlConditions where;
  where.add("success = 0");
  if (username) where.add("username = ? COLLATE NOCASE", {*username});
  if (remote_addr) where.add("remote_addr = ?", {*remote_addr});
  if (since) where.add(sql_time("created_at") + " >= datetime(?)", {*since});
  return db_session(
      config_,
      [&](Connection& conn) {
        OrderedJson out = OrderedJson::object();
        out["failures"] =
            query_scalar(conn, "SELECT COUNT(*) FROM auth_events" + where.where(), where.params);
        out["last_failure"] =
            query_scalar(conn,
                         "SELECT created_at FROM auth_events" + where.where() + " ORDER BY " +
                             sql_time("created_at") + " DESC, id DESC LIMIT 1",
                         where.params);
        return out;
      },
      kRead);
}

int64_t AuthEventRepository::setting(std::string_view key, int64_t fallback) const {
  if (!config_.has(key)) return fallback;
  const Json& value = config_.get(key);
  if (value.is_number_integer() && value.get<int64_t>() != 0) return value.get<int64_t>();
  return fallback;
}

OrderedJson AuthEventRepository::lockout_state(
    const std::optional<std::string>& username,
    const std::optional<std::string>& remote_addr) const {
  const int64_t window = setting("LOGIN_FAILURE_WINDOW_SECONDS", 900);
  const int64_t max_failures = setting("LOGIN_MAX_FAILURES", 5);
  const int64_t lockout = setting("LOGIN_LOCKOUT_SECONDS", 900);
  const auto now = Clock::now();
  const std::string since = utc_iso(now - std::chrono::seconds(window));

  OrderedJson by_name = {{"failures", 0}, {"last_failure", nullptr}};
  OrderedJson by_address = by_name;
  if (username) by_name = failures_since(username, std::nullopt, since);
  if (remote_addr) by_address = failures_since(std::nullopt, remote_addr, since);
  const OrderedJson& side =
      by_address["failures"].get<int64_t>() > by_name["failures"].get<int64_t>() ? by_address
                                                                                 : by_name;
  const int64_t failures = side["failures"].get<int64_t>();

  OrderedJson state = OrderedJson::object();
  state["locked"] = false;
  state["failures"] = failures;
  state["retry_after_seconds"] = 0;
  if (failures < max_failures || side["last_failure"].is_null()) return state;

  const auto last = side["last_failure"].is_string()
                        ? parse_stored_time(side["last_failure"].get<std::string>())
                        : std::nullopt;
  if (!last) {
    state["locked"] = true;
    state["retry_after_seconds"] = lockout;
    return state;
  }
  const auto ends = *last + std::chrono::seconds(lockout);
  const double left = std::chrono::duration<double>(ends - now).count();
  const int64_t seconds = left > 0 ? static_cast<int64_t>(std::floor(left)) : 0;
  state["locked"] = seconds > 0;
  state["retry_after_seconds"] = seconds;
  return state;
}

}  // namespace tavrin::platform
