// The route group "/api/interface-engine" (`interface_engine_api`): the front end's engine
// screens. Its gate asks for a signed-in user while sign-in is required and checks the CSRF token
// of every changing request; every route then needs the role "operator" (deleting a channel needs
// "admin"). Route modules add their routes through `add_gateway_route`, which applies the role
// guard and turns an engine failure that a handler let through into its error answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::gateway {

// The group with its gate and every route built so far.
std::shared_ptr<http::RouteGroup> make_interface_engine_api_group(const web::WebContext& context);

// Registers one route of the group behind `api_role_required(minimum_role)`.
void add_gateway_route(http::RouteGroup& group, const web::WebContext& context,
                       std::string_view methods, std::string_view pattern, http::Handler handler,
                       std::string minimum_role = "operator");

// The routes that only pass through to the engine or answer an empty list locally: runtime and
// queue commands, audit events and evidence, validation plans and runs, spec documents and
// message profiles.
void add_passthrough_routes(http::RouteGroup& group, const web::WebContext& context);

}  // namespace tavrin::gateway
