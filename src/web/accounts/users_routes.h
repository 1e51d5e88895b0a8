// User administration under "/api/users": administrators list, create, change and delete
// accounts.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::web {

// Adds GET/POST "/users" and PUT/DELETE "/users/<int:user_id>" to the "/api" group, each behind
// the "admin" role guard.
void add_user_routes(http::RouteGroup& api, const WebContext& context);

}  // namespace tavrin::web
