// The gate in front of a group of JSON API routes: while sign-in is required every endpoint needs
// a signed-in user (401 "Authentication required."), and every state-changing request needs the
// session's CSRF token (400 with the CSRF failure text). The endpoints that pass unchecked (their
// own guards still run) are declared `http::Access::open` where they are registered; the gate
// reads the matched route's access. A group names only what an absent AUTH_REQUIRED setting means.
#pragma once

#include <memory>

#include "platform/config.h"
#include "platform/http/router.h"

namespace tavrin::web {

struct ApiGatePolicy {
  bool auth_required_when_absent = false;
};

http::BeforeHook make_api_gate(std::shared_ptr<const platform::Config> config,
                               ApiGatePolicy policy);

}  // namespace tavrin::web
