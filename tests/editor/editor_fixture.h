// The editor's routes in-process over a fresh data directory: the request hooks, the "/api" group
// with the template routes and the "/api/editor" group, served on an ephemeral port of 127.0.0.1.
// Requests carry a signed session cookie with a CSRF token (and a user when one is given), so a
// test states only what it is about.
#pragma once

#include <functional>
#include <string>

#include "platform/http/router.h"
#include "platform/json_text.h"
#include "platform/service_registry.h"
#include "support/route_harness.h"
#include "web/api_foundation.h"

namespace tavrin::editor::testing {

using platform::OrderedJson;
using tavrin::testing::HttpResult;

class EditorApp : public tavrin::testing::RouteHarness {
 public:
  // Registers further services and adds further routes to the editor group before it is mounted.
  using Extension =
      std::function<void(platform::ServiceRegistry& services, http::RouteGroup& editor_api,
                         const web::WebContext& context)>;

  explicit EditorApp(platform::Json overrides = platform::Json::object(),
                     Extension extend = nullptr);

  HttpResult post(const std::string& path, const OrderedJson& body) {
    return json("POST", path, body);
  }
};

// Standard sample messages.
std::string adt_a01();

}  // namespace tavrin::editor::testing
