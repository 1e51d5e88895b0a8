// The sample-message template routes of the main API group "/api": list, read, create, update
// and delete `TemplateRecord`s, with an audit row for every change.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::editor {

// GET/POST "/templates", GET/PUT/DELETE "/templates/<int:template_id>".
void add_template_routes(http::RouteGroup& api, const web::WebContext& context);

}  // namespace tavrin::editor
