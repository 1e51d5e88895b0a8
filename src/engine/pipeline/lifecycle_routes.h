// The route group "lifecycle" under "/api/lifecycle": the desktop shell's call to stop every
// connection when the desktop application closes. Mounted only when a lifecycle token is set; it
// needs no signed-in user, no role and no CSRF header, only the token.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::engine {

std::shared_ptr<http::RouteGroup> make_lifecycle_group(const web::WebContext& context);

}  // namespace tavrin::engine
