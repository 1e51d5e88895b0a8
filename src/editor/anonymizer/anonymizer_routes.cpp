#include "editor/anonymizer/anonymizer_routes.h"

#include <algorithm>

#include "editor/anonymizer/anonymizer.h"
#include "editor/editor_api.h"
#include "editor/errors.h"
#include "web/session_auth.h"

namespace tavrin::editor {

using http::Request;
using http::Response;

namespace {

// The full-context flag: `full_context`, else `fullContext`, else false.
bool flag_from(const OrderedJson& values, bool fallback) {
  for (const char* key : {"full_context", "fullContext"}) {
    const auto it = values.find(key);
    if (it != values.end() && !it->is_null()) return editor_flag(*it);
  }
  return fallback;
}

}  // namespace

void add_anonymizer_routes(http::RouteGroup& editor_api, const web::WebContext& context) {
  const auto config = context.config;
  const auto operator_route = [config](auto handler) {
    return web::api_role_required(config, "operator", with_editor_errors(std::move(handler)));
  };

  editor_api.get("/anonymize/modes", operator_route([](Request&) {
                   OrderedJson modes = OrderedJson::array();
                   for (const std::string& mode : AnonymizerService::modes()) {
                     modes.push_back(AnonymizerService::mode_description(mode));
                   }
                   OrderedJson body = OrderedJson::object();
                   body["modes"] = std::move(modes);
                   return Response::json(body);
                 }));

  editor_api.post(
      "/anonymize", operator_route([config](Request& request) {
        const EditorRequest body = EditorRequest::read(request);
        const std::string content = body.content();
        if (content.empty()) return Response::error(400, kNoContent);
        bool full_context = flag_from(body.values, false);
        if (!body.form.empty()) {
          OrderedJson form = OrderedJson::object();
          for (const auto& [name, value] : body.form) form[name] = value;
          full_context = flag_from(form, full_context);
        }
        const std::string mode = body.text("mode", kModeBasic);
        const std::vector<std::string> modes = AnonymizerService::modes();
        if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
          return Response::error(400, invalid_mode_message(mode));
        }
        try {
          return Response::json(
              AnonymizerService(config).anonymize(content, mode, full_context).to_json());
        } catch (const EditorInvalidInput& error) {
          return Response::error(400, error.what());
        } catch (const std::exception& error) {
          // The failure's own text may quote patient values: only its kind is logged.
          OrderedJson answer = OrderedJson::object();
          answer["error"] = std::string(kAnonymizeFailed);
          answer["code"] = std::string(kAnonymizeFailedCode);
          answer["correlation_id"] = report_editor_failure("Anonymization failed", error);
          return Response::json(answer, 500);
        }
      }));
}

}  // namespace tavrin::editor
