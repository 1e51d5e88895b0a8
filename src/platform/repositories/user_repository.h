// The accounts (`users`) and the sign-in attempts (`auth_events`) with the lockout derived from
// recent failures.
//
// User names are unique without regard to ASCII letter case: a lookup by name ignores case, so
// two accounts "Alice" and "alice" would make one sign-in name mean two people. `create` and
// `update` therefore refuse a name that another account already holds in any letter case, inside
// the same write transaction as the insert (writers take the write lock up front, so two
// simultaneous creations cannot both pass the check), and report it exactly like the table's own
// exact-name refusal: a DatabaseError "UNIQUE constraint failed: users.username". A database
// written before this rule may still hold such a pair; `get_by_username` then answers the account
// whose name matches exactly, and none when only case-variants match, rather than pick one.
//
// Holds only the configuration; may be used from any thread at once. Each operation is one
// transaction on a connection of its own; SQLite's locking orders concurrent writers. A read of
// a missing row gives none, a change of one changes nothing, and every database error,
// constraint failures included, reaches the caller unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/repositories/base.h"

namespace tavrin::platform {

// The columns of a `UserRecord`, in order: every `users` column but the password hash.
const std::vector<std::string>& user_public_fields();

class UserRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit UserRepository(const Config& config) : config_(config) {}
  explicit UserRepository(Config&&) = delete;

  // Every `UserRecord`, ordered by `username` in plain text order (capitals first).
  std::vector<OrderedJson> list() const;
  std::optional<OrderedJson> get(int64_t user_id) const;
  std::optional<OrderedJson> get_by_username(std::string_view username,
                                             bool include_secret = false) const;
  std::optional<OrderedJson> get_by_external_identity(std::string_view auth_source,
                                                      std::string_view external_id,
                                                      bool include_secret = false) const;
  // Writes `username` as passed; `display_name`, else the user name when empty or absent;
  // `role` ("viewer" when absent); `active` (1 when absent) and `force_password_change` (0 when
  // absent) as flags read by value, so "false" and "0" clear them; `auth_source` ("local" when
  // absent); `external_id` and `email` (null when absent); `password_hash` as passed.
  int64_t create(const OrderedJson& user) const;
  // Rewrites all eight fields by the same rules (an absent key takes its default, not the stored
  // value); the hash only when the map carries a non-empty one. Whether the row existed.
  bool update(int64_t user_id, const OrderedJson& user) const;
  bool remove(int64_t user_id) const;
  // Sets `last_login` to the current UTC time, ISO 8601 with "+00:00".
  bool record_login(int64_t user_id) const;

 private:
  const Config& config_;
};

class AuthEventRepository {
 public:
  // Holds the application configuration by reference: it lives as long as the application.
  explicit AuthEventRepository(const Config& config) : config_(config) {}
  explicit AuthEventRepository(Config&&) = delete;

  int64_t record(const std::optional<std::string>& username,
                 const std::optional<std::string>& remote_addr, bool success,
                 std::string_view provider = "local") const;
  // {"failures": n, "last_failure": newest created_at among them or null}: failed attempts,
  // narrowed by the name (any case), the exact address and the time `since` (compared as times),
  // each only when given.
  OrderedJson failures_since(const std::optional<std::string>& username,
                             const std::optional<std::string>& remote_addr,
                             const std::optional<std::string>& since) const;
  // {"locked": bool, "failures": n, "retry_after_seconds": n} from the failures in the window
  // (LOGIN_FAILURE_WINDOW_SECONDS) of the name alone and of the address alone, whichever has more
  // (the name on a tie), against LOGIN_MAX_FAILURES and LOGIN_LOCKOUT_SECONDS.
  OrderedJson lockout_state(const std::optional<std::string>& username,
                            const std::optional<std::string>& remote_addr) const;

 private:
  int64_t setting(std::string_view key, int64_t fallback) const;

  const Config& config_;
};

}  // namespace tavrin::platform
