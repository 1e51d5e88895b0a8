// POST "/fhir/convert" of the main API: HL7 v2 to a FHIR R4 Bundle and back.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::hl7 {

void add_fhir_routes(http::RouteGroup& api, const web::WebContext& context);

}  // namespace tavrin::hl7
