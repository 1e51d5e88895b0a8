// The frame of the main JSON API: the route group "/api" with its gate, the endpoints that pass
// the gate unchecked, the request functions every handler of the group uses, the health check and
// the switched-off sign-in endpoints. Other subsystems add their routes to the group the factory
// builds here, before it is mounted.
#pragma once

#include <memory>
#include <string>

#include "platform/config.h"
#include "platform/http/router.h"
#include "web/web_context.h"

namespace tavrin::web {

// The "/api" group with its gate, "/health", the sign-in endpoints and the live event stream.
std::shared_ptr<http::RouteGroup> make_api_group(const WebContext& context);

// `_payload`: the body as a map, read by `http::Request::json_object_body`: an empty map for no
// body, another media type, malformed JSON or an empty value; a body holding anything but an
// object is refused with 400 before the handler reads a field of it.
platform::OrderedJson payload(const http::Request& request);
// `_actor` / `get_actor`: the signed-in user's name, else "system".
std::string actor(const http::Request& request);
// `_remote_addr`: the peer address, or the first X-Forwarded-For entry when the peer is one of
// SSO_TRUSTED_PROXIES.
std::string remote_addr(const http::Request& request, const platform::Config& config);

}  // namespace tavrin::web
