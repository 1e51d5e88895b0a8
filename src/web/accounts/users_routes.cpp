#include "web/accounts/users_routes.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_values.h"
#include "platform/passwords.h"
#include "platform/repositories/base.h"
#include "platform/repositories/user_repository.h"
#include "platform/sqlite.h"
#include "web/accounts/password_policy.h"
#include "web/accounts/trusted_header.h"
#include "web/session_auth.h"

namespace tavrin::web {

using http::HttpError;
using http::Request;
using http::Response;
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

Response bad_request(std::string_view message) { return Response::error(400, message); }

// A body field of a text kind that holds another type: refused before anything is written.
std::optional<Response> refuse_non_text(const OrderedJson& body) {
  for (const char* key : kTextFields) {
    const auto it = body.find(key);
    if (it != body.end() && !it->is_null() && !it->is_string()) {
      return bad_request(std::string(key) + " must be text.");
    }
  }
  return std::nullopt;
}

std::optional<Response> refuse_policy(const std::string& password, const Config& config) {
  const auto errors = password_policy_errors(password, config);
  if (errors.empty()) return std::nullopt;
  OrderedJson body = OrderedJson::object();
  body["error"] = errors.front();
  body["errors"] = errors;
  return Response::json(body, 400);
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

Response list_users(const Config& config) {
  OrderedJson users = OrderedJson::array();
  for (auto& user : platform::UserRepository(config).list()) users.push_back(std::move(user));
  return Response::json(users);
}

Response create_user(Request& request, const Config& config) {
  const OrderedJson body = payload(request);
  if (auto refusal = refuse_non_text(body)) return *refusal;
  const std::string username = sanitize_username(platform::field(body, "username"));
  std::string auth_source = platform::member_as_text(body, "auth_source", platform::AsText::string);
  if (auth_source.empty()) auth_source = "local";
  const std::string password = platform::member_as_text(body, "password", platform::AsText::string);

  if (username.empty()) return bad_request("username is required.");
  if (auth_source == "local" && password.empty()) {
    return bad_request("password is required for local users.");
  }
  const platform::UserRepository users(config);
  if (name_taken(users, username, 0)) return bad_request(kUsernameTaken);
  if (!password.empty()) {
    if (auto refusal = refuse_policy(password, config)) return *refusal;
  }

  OrderedJson record = OrderedJson::object();
  record["username"] = username;
  const std::string display_name =
      platform::member_as_text(body, "display_name", platform::AsText::string);
  record["display_name"] = display_name.empty() ? username : display_name;
  const std::string role = platform::member_as_text(body, "role", platform::AsText::string);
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
    if (is_username_refusal(error)) return bad_request(kUsernameTaken);
    throw;
  }
  platform::log_audit(config, "USER_CREATED", details({{"user_id", id}, {"username", username}}),
                      actor(request));
  OrderedJson answer = OrderedJson::object();
  answer["success"] = true;
  answer["id"] = id;
  return Response::json(answer, 201);
}

Response update_user(Request& request, const Config& config) {
  const auto id = request.path_id("user_id");
  const platform::UserRepository users(config);
  const auto stored = id ? users.get(*id) : std::nullopt;
  if (!stored) return Response::error(404, kUserNotFound);
  const OrderedJson body = payload(request);
  if (auto refusal = refuse_non_text(body)) return *refusal;

  // A field present in the body, even as null, replaces the stored one.
  OrderedJson record = OrderedJson::object();
  for (const char* key : kUserFields) {
    const auto it = body.find(key);
    record[key] = it != body.end() ? *it : platform::field(*stored, key);
  }
  if (body.contains("username")) {
    // A rename passes the same name checks as a creation.
    const std::string username = sanitize_username(body["username"]);
    if (username.empty()) return bad_request("username is required.");
    if (name_taken(users, username, *id)) return bad_request(kUsernameTaken);
    record["username"] = username;
  }
  if (platform::json_as_text(record["auth_source"], platform::AsText::string).empty()) {
    const std::string stored_source =
        platform::member_as_text(*stored, "auth_source", platform::AsText::string);
    record["auth_source"] = stored_source.empty() ? "local" : stored_source;
  }
  // The role column needs a value; an emptied role is the lowest real one.
  if (platform::json_as_text(record["role"], platform::AsText::string).empty())
    record["role"] = "viewer";

  const std::string password = platform::member_as_text(body, "password", platform::AsText::string);
  if (!password.empty()) {
    if (auto refusal = refuse_policy(password, config)) return *refusal;
    record["password_hash"] = platform::hash_password(password);
  }
  try {
    users.update(*id, record);
  } catch (const platform::DatabaseError& error) {
    if (is_username_refusal(error)) return bad_request(kUsernameTaken);
    throw;
  }
  platform::log_audit(config, "USER_UPDATED", details({{"user_id", *id}}), actor(request));
  OrderedJson answer = OrderedJson::object();
  answer["success"] = true;
  return Response::json(answer);
}

Response delete_user(Request& request, const Config& config) {
  const auto id = request.path_id("user_id");
  if (!id) return Response::error(404, kUserNotFound);
  const auto current = get_current_user(request);
  const int64_t own_id =
      current && (*current)["id"].is_number_integer() ? (*current)["id"].get<int64_t>() : 0;
  if (*id == own_id) return bad_request("You cannot delete your own account.");
  platform::UserRepository(config).remove(*id);
  platform::log_audit(config, "USER_DELETED", details({{"user_id", *id}}), actor(request));
  OrderedJson answer = OrderedJson::object();
  answer["success"] = true;
  return Response::json(answer);
}

}  // namespace

void add_user_routes(http::RouteGroup& api, const WebContext& context) {
  const auto config = context.config;
  api.get("/users",
          api_role_required(config, "admin", [config](Request&) { return list_users(*config); }));
  api.post("/users", api_role_required(config, "admin", [config](Request& request) {
             return create_user(request, *config);
           }));
  api.put("/users/<int:user_id>", api_role_required(config, "admin", [config](Request& request) {
            return update_user(request, *config);
          }));
  api.del("/users/<int:user_id>", api_role_required(config, "admin", [config](Request& request) {
            return delete_user(request, *config);
          }));
}

}  // namespace tavrin::web
