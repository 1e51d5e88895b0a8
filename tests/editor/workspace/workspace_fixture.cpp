#include "editor/workspace/workspace_fixture.h"

#include "editor/workspace/workspace_api.h"

namespace tavrin::editor::testing {

WorkspaceApp::WorkspaceApp(platform::Json overrides)
    : RouteHarness(std::move(overrides), [](http::Router& router, const web::WebContext& context,
                                            platform::ServiceRegistry&) {
        router.mount(make_workspace_api_group(context));
      }) {}

}  // namespace tavrin::editor::testing
