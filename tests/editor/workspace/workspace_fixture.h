// The "/api/workspace" group in-process over a fresh data directory, behind the request hooks as
// the factory mounts them, with the signed-session client of the route harness.
#pragma once

#include "platform/json_text.h"
#include "support/route_harness.h"

namespace tavrin::editor::testing {

using platform::OrderedJson;
using tavrin::testing::HttpResult;

class WorkspaceApp : public tavrin::testing::RouteHarness {
 public:
  explicit WorkspaceApp(platform::Json overrides = platform::Json::object());
};

}  // namespace tavrin::editor::testing
