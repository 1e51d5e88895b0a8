#include "web/accounts/users_routes.h"

#include <string>

#include "web/accounts/user_accounts.h"
#include "web/session_auth.h"

namespace tavrin::web {

using http::Request;
using http::Response;
using platform::Config;
using platform::OrderedJson;

namespace {

constexpr std::string_view kUserNotFound = "User not found.";

Response refusal_answer(const AccountRefused& refusal) {
  if (refusal.errors().empty()) return Response::error(refusal.status(), refusal.what());
  OrderedJson body = OrderedJson::object();
  body["error"] = refusal.what();
  body["errors"] = refusal.errors();
  return Response::json(body, refusal.status());
}

OrderedJson success() {
  OrderedJson answer = OrderedJson::object();
  answer["success"] = true;
  return answer;
}

Response list_users(const Config& config) { return Response::json(UserAccounts(config).list()); }

Response create_user(Request& request, const Config& config) {
  try {
    OrderedJson answer = success();
    answer["id"] = UserAccounts(config).create(payload(request), actor(request));
    return Response::json(answer, 201);
  } catch (const AccountRefused& refusal) {
    return refusal_answer(refusal);
  }
}

Response update_user(Request& request, const Config& config) {
  const auto id = request.path_id("user_id");
  if (!id) return Response::error(404, kUserNotFound);
  try {
    UserAccounts(config).update(*id, payload(request), actor(request));
    return Response::json(success());
  } catch (const AccountRefused& refusal) {
    return refusal_answer(refusal);
  }
}

Response delete_user(Request& request, const Config& config) {
  const auto id = request.path_id("user_id");
  if (!id) return Response::error(404, kUserNotFound);
  const auto current = get_current_user(request);
  const int64_t own_id =
      current && (*current)["id"].is_number_integer() ? (*current)["id"].get<int64_t>() : 0;
  try {
    UserAccounts(config).remove(*id, own_id, actor(request));
    return Response::json(success());
  } catch (const AccountRefused& refusal) {
    return refusal_answer(refusal);
  }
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
