// The single-page front end: the `shell` group ("/shell" and below serve the entry page; the
// shell's CSRF token and mode) and the `pages` group (the old page paths, each redirecting into
// the shell behind the page guards, and the page sign-in and sign-out paths).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/http/router.h"
#include "web/api_foundation.h"

namespace tavrin::web {

std::shared_ptr<http::RouteGroup> make_shell_group(const WebContext& context,
                                                   std::filesystem::path static_folder);
std::shared_ptr<http::RouteGroup> make_pages_group(const WebContext& context);

// A redirect target taken from a request is followed only when it is a relative path on this
// server: one leading "/", not "//" nor "/\", no scheme, no host.
bool is_safe_redirect_target(std::string_view target);

}  // namespace tavrin::web
