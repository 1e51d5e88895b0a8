/*
 * Registers the HTTP routes that list, read, create, update and delete message templates. Reading
 * asks for a login, creating and updating for the operator role, and deleting for the admin role,
 * checked by the wrapper around each handler. A handler opens a TemplateRepository for its own
 * request, and the changing ones write an audit entry only after the store has accepted the
 * change. Bodies for create and update pass the same completeness check first.
 */
#include "editor/template_routes.h"

#include <string>

#include "platform/repositories/base.h"
#include "platform/repositories/template_repository.h"
#include "web/session_auth.h"

namespace tavrin::editor {

using http::Request;
using http::Response;
using platform::OrderedJson;

namespace {

// The store's columns `name`, `content` and `category` refuse null; a body that would hit them
// is the client's mistake and is answered as such instead of as a server failure.
std::optional<Response> refuse_incomplete(const OrderedJson& body) {
  // The checks run in order and the first failure is answered, so a body lacking both name and
  // content hears only about the name.
  if (platform::is_empty_value(platform::field(body, "name"))) {
    return Response::error(400, "Template name is required.");
  }
  if (platform::is_empty_value(platform::field(body, "content"))) {
    return Response::error(400, "Template content is required.");
  }
  // An absent category passes; only an explicit null is refused.
  if (body.contains("category") && body["category"].is_null()) {
    return Response::error(400, "Template category must not be null.");
  }
  return std::nullopt;
}

Response success() {
  OrderedJson body = OrderedJson::object();
  body["success"] = true;
  return Response::json(body);
}

}  // namespace

void add_template_routes(http::RouteGroup& api, const web::WebContext& context) {
  // Handlers run after this function has returned, so each captures its own copy of `config`
  // instead of a reference to this local or to `context`.
  auto config = context.config;

  api.get("/templates", web::api_login_required(config, [config](Request&) {
            const platform::TemplateRepository templates(*config);
            OrderedJson list = OrderedJson::array();
            for (auto& record : templates.list()) list.push_back(std::move(record));
            return Response::json(list);
          }));

  api.post("/templates", web::api_role_required(config, "operator", [config](Request& request) {
             const OrderedJson body = web::payload(request);
             // Refusing before the repository is opened means a bad body leaves neither a stored
             // template nor an audit entry.
             if (auto refusal = refuse_incomplete(body)) return *refusal;
             const platform::TemplateRepository templates(*config);
             const int64_t id = templates.create(body);
             // Comes after create because the text needs the new id: for id 12 it reads "Created
             // template 12".
             platform::log_audit(*config, "TEMPLATE_CREATED",
                                 "Created template " + std::to_string(id), web::actor(request));
             OrderedJson answer = OrderedJson::object();
             answer["success"] = true;
             answer["id"] = id;
             return Response::json(answer, 201);
           }));

  api.get("/templates/<int:template_id>",
          web::api_login_required(config, [config](Request& request) {
            const platform::TemplateRepository templates(*config);
            // An id that cannot be read becomes -1 and goes through the ordinary lookup, so there
            // is no separate error branch for it.
            const auto record = templates.get(request.path_id("template_id").value_or(-1));
            if (!record) return Response::error(404, "Template not found.");
            return Response::json(*record);
          }));

  api.put("/templates/<int:template_id>",
          web::api_role_required(config, "operator", [config](Request& request) {
            const OrderedJson body = web::payload(request);
            // The check for creation applies unchanged, so an update must carry name and content
            // even when only one of them changes.
            if (auto refusal = refuse_incomplete(body)) return *refusal;
            const int64_t id = request.path_id("template_id").value_or(-1);
            const platform::TemplateRepository templates(*config);
            // An update of a template that is not stored changes nothing, so it is neither
            // reported as a success nor audited.
            if (!templates.update(id, body)) return Response::error(404, "Template not found.");
            platform::log_audit(*config, "TEMPLATE_UPDATED",
                                "Updated template " + std::to_string(id), web::actor(request));
            return success();
          }));

  api.del("/templates/<int:template_id>",
          web::api_role_required(config, "admin", [config](Request& request) {
            const int64_t id = request.path_id("template_id").value_or(-1);
            const platform::TemplateRepository templates(*config);
            // Returning here keeps a deletion that removed nothing out of the audit log.
            if (!templates.remove(id)) return Response::error(404, "Template not found.");
            platform::log_audit(*config, "TEMPLATE_DELETED",
                                "Deleted template " + std::to_string(id), web::actor(request));
            return success();
          }));
}

}  // namespace tavrin::editor
