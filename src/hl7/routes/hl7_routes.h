// The main API's HL7 routes: browsing and searching the definitions catalog of a version or a
// custom profile, managing custom profiles and their review, and parsing or validating a message.
// The handlers are thin: each reads the request, calls one catalog, store or codec operation and
// answers JSON; every profile change empties the catalog cache and writes one audit row.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::hl7 {

// Everything under "/definition", plus POST "/parse" and POST "/validate".
void add_hl7_routes(http::RouteGroup& api, const web::WebContext& context);

}  // namespace tavrin::hl7
