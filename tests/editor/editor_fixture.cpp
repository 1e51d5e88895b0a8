/*
 * Builds the in-process editor application for route tests and supplies a sample ADT message. The
 * constructor hands the harness a callback that mounts the "/api" group first, then lets the
 * caller's extension add to the editor group before that one is mounted too.
 */
#include "editor/editor_fixture.h"

#include "editor/editor_api.h"
#include "editor/template_routes.h"
#include "web/api_foundation.h"

namespace tavrin::editor::testing {

EditorApp::EditorApp(platform::Json overrides, Extension extend)
    : RouteHarness(std::move(overrides),
                   [&extend](http::Router& router, const web::WebContext& context,
                             platform::ServiceRegistry& services) {
                     auto api = web::make_api_group(context);
                     add_template_routes(*api, context);
                     router.mount(api);
                     auto editor_api = make_editor_api_group(context);
                     // An empty extension, the default, is skipped; calling an empty std::function
                     // would throw.
                     if (extend) extend(services, *editor_api, context);
                     router.mount(editor_api);
                   }) {}

std::string adt_a01() {
  return "MSH|^~\\&|ADTApp|MainHospital|EMR|Clinic|20260313090000||ADT^A01|A01001|P|2.5.1\r"
         "EVN|A01|20260313090000\r"
         "PID|1||MRN12345^^^MAIN^MR||DOE^JANE^Q||19800101|F\r"
         "PV1|1|I|ER^01^A^MAIN||||1234^SMITH^ANNA";
}

}  // namespace tavrin::editor::testing
