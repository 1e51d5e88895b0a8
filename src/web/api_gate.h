// The gate in front of a group of JSON API routes: while sign-in is required every endpoint needs
// a signed-in user (401 "Authentication required."), and every state-changing request needs the
// session's CSRF token (400 with the CSRF failure text). A group names only what differs: the
// endpoints that pass unchecked (their own guards still run) and what an absent AUTH_REQUIRED
// setting means.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "platform/config.h"
#include "platform/http/router.h"

namespace tavrin::web {

struct ApiGatePolicy {
  // "METHOD /pattern" of the matched route, with its group prefix ("GET /api/health"); HEAD
  // counts as GET.
  std::set<std::string> public_endpoints;
  bool auth_required_when_absent = false;
};

http::BeforeHook make_api_gate(std::shared_ptr<const platform::Config> config,
                               ApiGatePolicy policy);

}  // namespace tavrin::web
