// The installer download links: the route group `downloads` under "/api/downloads". A signed-in
// user asks for one installer by version, platform and file name and receives a short-lived,
// read-only link to exactly that blob of the releases container; every attempt, issued or
// refused, leaves one "INSTALLER_DOWNLOAD" audit row.
#pragma once

#include <memory>
#include <string_view>

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::web {

// The path parts a link may be asked for. Each part is one path segment that can never be "."
// or "..", hold a "/" or name anything outside "releases/{version}/{platform}/".
// A semantic version with an optional lower-case pre-release tag: "1.4.0", "1.4.0-rc.1".
bool is_installer_version(std::string_view version);
// "mac-arm64" or "win-x64".
bool is_installer_platform(std::string_view platform);
// ASCII letters, digits, ".", "_", blanks and "-", ending in ".zip", ".exe" or ".yml".
bool is_installer_filename(std::string_view filename);

// The group with its gate and GET "/<version>/<platform>/<filename>".
std::shared_ptr<http::RouteGroup> make_downloads_group(const WebContext& context);

}  // namespace tavrin::web
