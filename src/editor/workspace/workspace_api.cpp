#include "editor/workspace/workspace_api.h"

#include <optional>
#include <string>
#include <utility>

#include "editor/workspace/workspace_service.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "web/api_gate.h"
#include "web/session_auth.h"

namespace tavrin::editor {

namespace {

using http::Request;
using http::Response;
using platform::OrderedJson;

// A body member as text: absent or null gives the fallback, a text itself, anything else its
// JSON form.
std::string member(const OrderedJson& body, const char* key, std::string fallback = "") {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return platform::to_json_text(*it);
}

std::string required_path(const std::string& path) {
  if (platform::trim(path).empty()) throw WorkspaceError(400, "path is required.");
  return path;
}

// The refused operations answer with their own status and message; file-system failures reach
// the router's 500 answer.
template <typename Body>
http::Handler answering(Body body) {
  return [body = std::move(body)](Request& request) -> Response {
    try {
      return Response::json(body(request));
    } catch (const WorkspaceError& error) {
      return Response::error(error.status(), error.what());
    }
  };
}

OrderedJson workspace_answer(const WorkspaceService& service) {
  OrderedJson answer = OrderedJson::object();
  const auto workspace = service.current_workspace();
  answer["workspace"] = workspace ? *workspace : OrderedJson(nullptr);
  answer["tree"] = service.tree();
  return answer;
}

}  // namespace

std::shared_ptr<http::RouteGroup> make_workspace_api_group(const web::WebContext& context) {
  auto config = context.config;
  auto group = std::make_shared<http::RouteGroup>("workspace_api", "/api/workspace",
                                                  http::Access::signed_in);
  auto service = std::make_shared<WorkspaceService>(config);

  group->before(web::make_api_gate(config, {.auth_required_when_absent = true}));

  group->get("", answering([service](Request&) { return workspace_answer(*service); }));
  group->post("", answering([service](Request& request) {
                const OrderedJson body = web::payload(request);
                std::optional<std::string> path;
                if (body.contains("path") && !body.at("path").is_null())
                  path = member(body, "path");
                return service->create_workspace(member(body, "name", "Integration Lab"), path);
              }));

  group->get("/file", answering([service](Request& request) {
               return service->read_file(required_path(request.query_param("path").value_or("")));
             }));
  group->put("/file", answering([service](Request& request) {
               const OrderedJson body = web::payload(request);
               return service->write_file(required_path(member(body, "path")),
                                          member(body, "content"));
             }));

  group->get("/connections", answering([service](Request&) {
               OrderedJson answer = OrderedJson::object();
               answer["connections"] = service->list_connections();
               return answer;
             }));
  group->post("/connections", answering([service](Request& request) {
                return service->save_connection(web::payload(request));
              }));
  group->get(
      "/connection", answering([service](Request& request) {
        return service->read_connection(required_path(request.query_param("path").value_or("")));
      }));
  group->del("/connection", answering([service](Request& request) {
               const std::string path = member(web::payload(request), "path");
               service->delete_connection(path);
               OrderedJson answer = OrderedJson::object();
               answer["deleted"] = path;
               return answer;
             }));

  group->put("/profile-binding", answering([service](Request& request) {
               const OrderedJson body = web::payload(request);
               return service->bind_profile(member(body, "path"), member(body, "profile_id"));
             }));

  group->post("/item", answering([service](Request& request) {
                const OrderedJson body = web::payload(request);
                return service->create_item(member(body, "parent_path"),
                                            member(body, "name", "Untitled.hl7"),
                                            member(body, "kind", "file"));
              }));
  group->patch("/item", answering([service](Request& request) {
                 const OrderedJson body = web::payload(request);
                 return service->rename_item(member(body, "path"), member(body, "name"));
               }));
  group->patch("/item/move", answering([service](Request& request) {
                 const OrderedJson body = web::payload(request);
                 return service->move_item(member(body, "path"), member(body, "parent_path"));
               }));
  group->del("/item", answering([service](Request& request) {
               const std::string path = member(web::payload(request), "path");
               service->delete_item(path);
               OrderedJson answer = OrderedJson::object();
               answer["deleted"] = path;
               return answer;
             }));

  return group;
}

}  // namespace tavrin::editor
