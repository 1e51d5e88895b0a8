// The configuration, package and snapshot routes of "/api/interface-engine": export and import
// pass through to the standalone engine and answer from the local stores when it fails (imports,
// package imports and package commands only while fallback is allowed); snapshots are local
// files holding the engine's export, else the local manifest.
//
// Manifests, packages and snapshots are answered with credentials masked. The full form is given
// only to an administrator who asks for it with `include_credentials`, and each full answer is
// audited. Handlers run on request threads and keep nothing between requests.
#pragma once

#include "platform/http/router.h"
#include "web/web_context.h"

namespace tavrin::gateway {

// GET "/config/export", POST "/config/import", GET "/package-manifests/export", POST
// "/package-manifests/import", POST "/package-manifests/actions", GET and POST
// "/config/snapshots", GET "/config/snapshots/<snapshot_id>" and POST
// "/config/snapshots/<snapshot_id>/restore".
void add_manifest_routes(http::RouteGroup& group, const web::WebContext& context);

}  // namespace tavrin::gateway
