#include "accounts_fixture.h"

#include <filesystem>

#include "web/accounts/trusted_header.h"
#include "web/accounts/users_routes.h"
#include "web/api_foundation.h"
#include "web/auth.h"
#include "web/pipeline.h"
#include "web/session_auth.h"
#include "web/shell.h"

namespace tavrin::web::testing {

using http::Request;
using http::Response;
using platform::OrderedJson;

AccountsApp::AccountsApp(platform::Json overrides)
    : RouteHarness(
          std::move(overrides),
          [](http::Router& router, const WebContext& context, platform::ServiceRegistry&) {
            auto api = make_api_group(context);
            add_user_routes(*api, context);
            // Who the request runs as.
            api->route("GET,POST", "/probe", [](Request& request) {
              OrderedJson body = OrderedJson::object();
              body["actor"] = actor(request);
              const auto user = get_current_user(request);
              body["user"] = user ? *user : OrderedJson(nullptr);
              return Response::json(body);
            });
            router.mount(api);
            router.mount(make_shell_group(
                context, std::filesystem::path(context.config->text("DATA_DIR")) / "static"));
          },
          Options{.trusted_header_sign_on = make_trusted_header_sign_on()}) {}

std::string AccountsApp::signed_in_cookie(int64_t user_id, const std::string& csrf_token) const {
  Session session;
  session.set("user_id", user_id);
  session.set("expires_at", session_expiration(config()));
  session.set("csrf_token", csrf_token);
  return session.encode(config().text("SECRET_KEY"));
}

std::optional<OrderedJson> AccountsApp::user_row(const std::string& username) const {
  return db().query_one("SELECT * FROM users WHERE username = ?", username);
}

int64_t AccountsApp::user_count() const {
  return db().query_one("SELECT COUNT(*) AS n FROM users")->at("n").get<int64_t>();
}

}  // namespace tavrin::web::testing
