// The route group "/api/workspace" (`workspace_api`): the workspace, its files and folders, the
// saved connection descriptions and the folder-bound profiles. Its gate asks for a signed-in user
// while sign-in is required and checks the CSRF token of every changing request.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::editor {

std::shared_ptr<http::RouteGroup> make_workspace_api_group(const web::WebContext& context);

}  // namespace tavrin::editor
