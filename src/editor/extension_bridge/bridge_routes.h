// The extension bridge's routes in the editor group "/api/editor": its administration (settings,
// the pairing window, clearing pairings; admin role) and the editor's side of an edit (reading a
// pending message and returning the edit; operator role). The settings routes take the settings
// lock through the settings file's own functions.
#pragma once

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::editor {

inline constexpr std::string_view kBridgeUnavailable = "Extension bridge is unavailable.";
inline constexpr std::string_view kBridgeNotRunning = "Enable the extension bridge before pairing.";
inline constexpr std::string_view kUnknownBridgeRequest = "Unknown or expired request.";
inline constexpr std::string_view kBridgeReturnRequired = "request_id and hl7 are required.";

// Adds every bridge route to the editor group (before it is mounted). The service is looked up
// under "extension_bridge" at each request; without one the routes answer as documented.
void add_extension_bridge_routes(http::RouteGroup& editor_api, const web::WebContext& context);

}  // namespace tavrin::editor
