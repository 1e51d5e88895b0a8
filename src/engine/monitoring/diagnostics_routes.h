// The integration diagnostics endpoints of the main API: profiles (operators list, run and see
// runs; administrators create, save and delete), ad hoc checks and the quick HL7
// acknowledgement test for operators. Answers never carry a credential of a check.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::engine {

// Adds GET and POST "/integrations/profiles", PUT and DELETE "/integrations/profiles/<id>",
// POST "/integrations/profiles/<id>/run", GET "/integrations/runs", POST "/integrations/check"
// and POST "/integrations/quick-hl7-ack-test" to the "/api" group; the runs use the registry's
// "integration_service".
void add_diagnostics_routes(http::RouteGroup& api, const web::WebContext& context);

}  // namespace tavrin::engine
