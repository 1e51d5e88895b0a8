#include "web/accounts/user_accounts.h"

#include <optional>
#include <utility>

#include "platform/json_values.h"
#include "platform/passwords.h"
#include "platform/repositories/base.h"
#include "platform/repositories/user_repository.h"
#include "platform/sqlite.h"
#include "web/accounts/password_policy.h"
#include "web/accounts/trusted_header.h"

namespace tavrin::web {

using platform::Config;
using platform::OrderedJson;

namespace {

constexpr std::string_view kUserNotFound = "User not found.";
constexpr std::string_view kUsernameTaken = "Username already exists.";

// The fields an administrator may set, in the order of a user record.
constexpr const char* kUserFields[] = {
    "username",    "display_name", "role", "active", "force_password_change",
    "auth_source", "external_id",  "email"};
// Fields that hold text or nothing; any other JSON type would be stored under a text column and
// read back as something else.
constexpr const char* kTextFields[] = {"display_name", "role",  "auth_source",
                                       "external_id",  "email", "password"};

[[noreturn]] void refuse(std::string_view message) {
  throw AccountRefused(400, std::string(message));
}

// A body field of a text kind that holds another type: refused before anything is written.
void refuse_non_text(const OrderedJson& body) {
  for (const char* key : kTextFields) {
    const auto it = body.find(key);
    if (it != body.end() && !it->is_null() && !it->is_string()) {
      refuse(std::string(key) + " must be text.");
    }
  }
}

void refuse_by_policy(const std::string& password, const Config& config) {
  auto errors = password_policy_errors(password, config);
  if (errors.empty()) return;
  const std::string first = errors.front();
  throw AccountRefused(400, first, std::move(errors));
}

// Whether another account holds the name in any letter case.
bool name_taken(const platform::UserRepository& users, const std::string& username,
                int64_t own_id) {
  const auto other = users.get_by_username(username);
  return other && (*other)["id"].get<int64_t>() != own_id;
}

bool is_username_refusal(const platform::DatabaseError& error) {
  return error.is_constraint() &&
         std::string_view(error.what()).find("users.username") != std::string_view::npos;
}

std::string details(std::initializer_list<std::pair<const char*, OrderedJson>> items) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, value] : items) out[key] = value;
  return platform::to_json_text(out);
}

std::string text_member(const OrderedJson& body, std::string_view key) {
  return platform::member_as_text(body, key, platform::AsText::string);
}

}  // namespace

OrderedJson UserAccounts::list() const {
  OrderedJson users = OrderedJson::array();
  for (auto& user : platform::UserRepository(config_).list()) users.push_back(std::move(user));
  return users;
}

int64_t UserAccounts::create(const OrderedJson& body, std::string_view actor) const {
  refuse_non_text(body);
  const std::string username = sanitize_username(platform::field(body, "username"));
  std::string auth_source = text_member(body, "auth_source");
  if (auth_source.empty()) auth_source = "local";
  const std::string password = text_member(body, "password");

  if (username.empty()) refuse("username is required.");
  if (auth_source == "local" && password.empty()) refuse("password is required for local users.");
  const platform::UserRepository users(config_);
  if (name_taken(users, username, 0)) refuse(kUsernameTaken);
  if (!password.empty()) refuse_by_policy(password, config_);

  OrderedJson record = OrderedJson::object();
  record["username"] = username;
  const std::string display_name = text_member(body, "display_name");
  record["display_name"] = display_name.empty() ? username : display_name;
  const std::string role = text_member(body, "role");
  // Stored as given: a name outside the known roles ranks below "viewer".
  record["role"] = role.empty() ? "viewer" : role;
  record["active"] = platform::field_or(body, "active", true);
  record["force_password_change"] = platform::field_or(body, "force_password_change", false);
  record["auth_source"] = auth_source;
  record["external_id"] = platform::field(body, "external_id");
  record["email"] = platform::field(body, "email");
  // Without a password (only for accounts of an identity provider) no password signs in.
  record["password_hash"] =
      password.empty() ? platform::unusable_password_hash() : platform::hash_password(password);
  int64_t id = 0;
  try {
    id = users.create(record);
  } catch (const platform::DatabaseError& error) {
    // Another request created the name meanwhile.
    if (is_username_refusal(error)) refuse(kUsernameTaken);
    throw;
  }
  platform::log_audit(config_, "USER_CREATED", details({{"user_id", id}, {"username", username}}),
                      actor);
  return id;
}

void UserAccounts::update(int64_t id, const OrderedJson& body, std::string_view actor) const {
  const platform::UserRepository users(config_);
  const auto stored = users.get(id);
  if (!stored) throw AccountRefused(404, std::string(kUserNotFound));
  refuse_non_text(body);

  OrderedJson record = OrderedJson::object();
  for (const char* key : kUserFields) {
    const auto it = body.find(key);
    record[key] = it != body.end() ? *it : platform::field(*stored, key);
  }
  if (body.contains("username")) {
    // A rename passes the same name checks as a creation.
    const std::string username = sanitize_username(body["username"]);
    if (username.empty()) refuse("username is required.");
    if (name_taken(users, username, id)) refuse(kUsernameTaken);
    record["username"] = username;
  }
  if (platform::json_as_text(record["auth_source"], platform::AsText::string).empty()) {
    const std::string stored_source = text_member(*stored, "auth_source");
    record["auth_source"] = stored_source.empty() ? "local" : stored_source;
  }
  // The role column needs a value; an emptied role is the lowest real one.
  if (platform::json_as_text(record["role"], platform::AsText::string).empty()) {
    record["role"] = "viewer";
  }

  const std::string password = text_member(body, "password");
  if (!password.empty()) {
    refuse_by_policy(password, config_);
    record["password_hash"] = platform::hash_password(password);
  }
  try {
    users.update(id, record);
  } catch (const platform::DatabaseError& error) {
    if (is_username_refusal(error)) refuse(kUsernameTaken);
    throw;
  }
  platform::log_audit(config_, "USER_UPDATED", details({{"user_id", id}}), actor);
}

void UserAccounts::remove(int64_t id, int64_t own_id, std::string_view actor) const {
  if (id == own_id) refuse("You cannot delete your own account.");
  platform::UserRepository(config_).remove(id);
  platform::log_audit(config_, "USER_DELETED", details({{"user_id", id}}), actor);
}

}  // namespace tavrin::web
