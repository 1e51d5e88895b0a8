#include "web/shell.h"

#include "web/csrf.h"
#include "web/markup.h"
#include "web/session_auth.h"

namespace tavrin::web {

using http::Request;
using http::Response;
using platform::OrderedJson;

namespace {

std::string fallback_page(std::string_view csrf_token) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
         "<meta name=\"csrf-token\" content=\"" +
         escape_markup(csrf_token, Markup::html) +
         "\">\n<title>Varnel Tavrin</title>\n"
         "<script type=\"module\" crossorigin src=\"/static/assets/main-test.js\"></script>\n"
         "<link rel=\"stylesheet\" crossorigin href=\"/static/assets/main-test.css\">\n"
         "</head>\n<body>\n<div id=\"root\"><p>Frontend build not found.</p>"
         "<p>Build the front end into the static folder, then reload this page.</p></div>\n"
         "</body>\n</html>\n";
}

}  // namespace

bool is_safe_redirect_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  for (char c : target) {
    // Control characters and backslashes let browsers reinterpret the target as another host.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
  }
  // Starting with a single "/", the target has no scheme and no host: any colon lies in its
  // path or query.
  return true;
}

std::shared_ptr<http::RouteGroup> make_shell_group(const WebContext& context,
                                                   std::filesystem::path static_folder) {
  auto config = context.config;
  auto shell = std::make_shared<http::RouteGroup>("shell", "");
  const auto entry_page = [config, static_folder](Request& request) {
    const auto index = static_folder / "index.html";
    std::error_code ec;
    if (std::filesystem::is_regular_file(index, ec)) return http::file_response(index);
    return Response::html(fallback_page(current_csrf_token(request, *config)));
  };
  shell->get("/shell", entry_page);
  shell->get("/shell/builder", entry_page);
  shell->get("/shell/<path:subpath>", entry_page);
  shell->get("/app", [](Request&) { return Response::redirect("/shell", 301); });
  shell->get("/api/shell/mode", [](Request&) {
    OrderedJson body = OrderedJson::object();
    body["mode"] = "editor";
    body["available_modes"] = OrderedJson::array({"editor", "engine"});
    return Response::json(body);
  });
  shell->get("/api/csrf", [config](Request& request) {
    OrderedJson body = OrderedJson::object();
    body["csrf_token"] = current_csrf_token(request, *config);
    return Response::json(body);
  });
  return shell;
}

std::shared_ptr<http::RouteGroup> make_pages_group(const WebContext& context) {
  auto config = context.config;
  auto pages = std::make_shared<http::RouteGroup>("pages", "");
  pages->get("/login", [](Request& request) {
    const std::string next = request.query_param("next").value_or("/shell/editor");
    if (!is_safe_redirect_target(next)) return Response::redirect("/shell/editor");
    return Response::redirect("/shell?next=" + next);
  });
  pages->get("/logout", [config](Request& request) {
    sign_out(request, *config);
    return Response::redirect("/shell");
  });
  struct PageRedirect {
    const char* path;
    const char* role;  // empty: sign-in only
    const char* target;
  };
  static constexpr PageRedirect kRedirects[] = {
      {"/", "", "/shell"},
      {"/dashboard", "", "/shell"},
      {"/builder", "", "/shell/builder"},
      {"/editor", "", "/shell/editor"},
      {"/messages", "", "/shell/editor"},
      {"/alerts", "", "/shell"},
      {"/templates", "", "/shell"},
      {"/help", "", "/shell/help-reference"},
      {"/reference", "", "/shell/help-reference"},
      {"/help-reference-frontend", "", "/shell/help-reference"},
      {"/connections", "operator", "/shell"},
      {"/listener", "operator", "/shell"},
      {"/queue", "operator", "/shell"},
      {"/monitoring", "operator", "/shell"},
      {"/integrations", "operator", "/shell"},
      {"/schedules", "operator", "/shell"},
      {"/audit", "operator", "/shell"},
      {"/interface-engine", "operator", "/shell/engine"},
      {"/users", "admin", "/shell"},
      {"/security", "admin", "/shell"},
  };
  for (const auto& page : kRedirects) {
    const std::string target = page.target;
    http::Handler handler = [target](Request&) { return Response::redirect(target); };
    if (*page.role) handler = page_role_required(config, page.role, std::move(handler));
    pages->get(page.path, page_login_required(config, std::move(handler)));
  }
  return pages;
}

}  // namespace tavrin::web
