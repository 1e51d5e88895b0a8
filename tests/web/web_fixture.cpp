/*
 * Builds the test server's routes and implements the cookie-keeping client that talks to it. The
 * WebApp constructor hands RouteHarness a callback that registers the broadcaster and mounts the
 * pages, API and shell groups. Browser sends every call through request(), which adds stored
 * cookies before the exchange and updates them from the reply, so a session started by one call
 * continues in the next.
 */
#include "web/web_fixture.h"

#include <filesystem>

#include "platform/text.h"
#include "web/api_foundation.h"
#include "web/pipeline.h"
#include "web/session_auth.h"
#include "web/shell.h"

namespace tavrin::web::testing {

using http::Request;
using http::Response;
using platform::OrderedJson;

WebApp::WebApp(platform::Json overrides)
    : RouteHarness(
          std::move(overrides),
          [](http::Router& router, const WebContext& context, platform::ServiceRegistry& services) {
            // The key must match the one broadcaster() looks up, since that accessor dereferences
            // the result.
            services.put("event_broadcaster", std::make_shared<platform::EventBroadcaster>());
            const auto config = context.config;
            router.mount(make_pages_group(context));
            auto api = make_api_group(context);
            // Echoes the parsed payload and the actor, so a test can see what a handler receives.
            api->route("POST,GET", "/probe", [](Request& request) {
              OrderedJson body = OrderedJson::object();
              body["payload"] = payload(request);
              body["actor"] = actor(request);
              return Response::json(body);
            });
            api->get("/probe/signed-in", api_login_required(config, [](Request& request) {
                       return Response::text(actor(request));
                     }));
            api->get("/probe/operator", api_role_required(config, "operator", [](Request&) {
                       return Response::text("operator ok");
                     }));
            api->get("/probe/admin", api_role_required(config, "admin", [](Request&) {
                       return Response::text("admin ok");
                     }));
            // Sets its own frame header, which lets a test observe whether the route's value
            // survives to the client.
            api->get("/probe/framed", [](Request&) {
              Response response = Response::html("<p>framed</p>");
              response.set_header("X-Frame-Options", "SAMEORIGIN");
              return response;
            });
            router.mount(api);
            // The static directory lies under this app's DATA_DIR, so a frontend build is found
            // only if a test puts one there.
            router.mount(make_shell_group(
                context, std::filesystem::path(config->text("DATA_DIR")) / "static"));
          },
          Options{.limit_body_size = true}) {}

tavrin::testing::HttpResult Browser::request(const std::string& method, const std::string& path,
                                             const std::string& body,
                                             std::map<std::string, std::string> headers) {
  std::string cookie_header;
  for (const auto& [name, value] : cookies_) {
    cookie_header += (cookie_header.empty() ? "" : "; ") + name + "=" + value;
  }
  // emplace keeps an existing entry, so a Cookie or Host header passed by the caller wins over the
  // stored one.
  if (!cookie_header.empty()) headers.emplace("Cookie", cookie_header);
  if (!host_.empty()) headers.emplace("Host", host_);
  auto result = tavrin::testing::http_request(port_, method, path, body, headers);
  // Several Set-Cookie headers are read as one newline-separated string, one cookie per line.
  for (const auto& line : platform::split(result.header("set-cookie"), '\n')) {
    if (line.empty()) continue;
    // Cuts off the attributes: "a=b=; Path=/" becomes "a=b=", and splitting at the first equals
    // sign gives name "a" and value "b=". Path and domain are not kept, so a stored cookie goes
    // out with every later request.
    const std::string pair = line.substr(0, line.find(';'));
    const size_t eq = pair.find('=');
    const std::string name = pair.substr(0, eq);
    const std::string value = pair.substr(eq + 1);
    // An empty value or Max-Age=0 is how the server deletes a cookie.
    if (value.empty() || line.find("Max-Age=0") != std::string::npos) {
      cookies_.erase(name);
    } else {
      cookies_[name] = value;
    }
  }
  return result;
}

tavrin::testing::HttpResult Browser::post_json(const std::string& path, const std::string& body,
                                               const std::string& csrf) {
  std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
  // With an empty token the header is left out altogether, not sent blank.
  if (!csrf.empty()) headers["X-CSRF-Token"] = csrf;
  return request("POST", path, body, headers);
}

std::string Browser::csrf_token() {
  // Going through get() ties the token to this Browser's session, so post_json() on the same
  // object can use it.
  return get("/api/csrf").json()["csrf_token"].get<std::string>();
}

}  // namespace tavrin::web::testing
