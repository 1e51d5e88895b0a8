// The anonymiser's routes in the editor group: GET "/anonymize/modes" and POST "/anonymize".
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::editor {

inline constexpr std::string_view kAnonymizeFailed = "Anonymization failed.";
inline constexpr std::string_view kAnonymizeFailedCode = "ANONYMIZE_FAILED";

// Adds both routes to the "/api/editor" group (before it is mounted); both need the operator
// role.
void add_anonymizer_routes(http::RouteGroup& editor_api, const web::WebContext& context);

}  // namespace tavrin::editor
