// The account rules of user administration: which fields an administrator may set and of which
// kind, unique user names in any letter case, the password policy for local accounts, unusable
// password hashes for accounts of an identity provider, no deleting one's own account, and one
// audit row for every change. Stateless over the users table; safe to call from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::web {

// A change refused before anything was written. `status` is 400 for a rule, 404 for a missing
// account; `errors` lists every password-policy finding when the policy refused it.
class AccountRefused : public std::runtime_error {
 public:
  AccountRefused(int status, const std::string& message, std::vector<std::string> errors = {})
      : std::runtime_error(message), status_(status), errors_(std::move(errors)) {}
  int status() const { return status_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  int status_;
  std::vector<std::string> errors_;
};

class UserAccounts {
 public:
  explicit UserAccounts(const platform::Config& config) : config_(config) {}

  // The stored accounts, without password hashes.
  platform::OrderedJson list() const;
  // Creates the account `body` describes and answers its id.
  int64_t create(const platform::OrderedJson& body, std::string_view actor) const;
  // A field present in `body`, even as null, replaces the stored one.
  void update(int64_t id, const platform::OrderedJson& body, std::string_view actor) const;
  // `own_id` is the signed-in administrator's id (0 when none).
  void remove(int64_t id, int64_t own_id, std::string_view actor) const;

 private:
  const platform::Config& config_;
};

}  // namespace tavrin::web
