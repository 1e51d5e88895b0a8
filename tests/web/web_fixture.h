// The web layer in-process over a fresh data directory: the request hooks, the pages, "/api" and
// shell groups as the factory mounts them, plus a few probe routes with each guard, served on an
// ephemeral port; and a client that keeps its cookies like a browser.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/event_broadcaster.h"
#include "support/http_client.h"
#include "support/route_harness.h"

namespace tavrin::web::testing {

class WebApp : public tavrin::testing::RouteHarness {
 public:
  explicit WebApp(platform::Json overrides = platform::Json::object());

  platform::EventBroadcaster& broadcaster() {
    return *services().get<platform::EventBroadcaster>("event_broadcaster");
  }
};

// A browser-like client: sends its cookies, stores those the server sets or deletes.
class Browser {
 public:
  explicit Browser(int port, std::string host = "") : port_(port), host_(std::move(host)) {}

  tavrin::testing::HttpResult request(const std::string& method, const std::string& path,
                                      const std::string& body = "",
                                      std::map<std::string, std::string> headers = {});
  tavrin::testing::HttpResult get(const std::string& path) { return request("GET", path); }
  // POST with a JSON body and, when `csrf` is given, the CSRF header.
  tavrin::testing::HttpResult post_json(const std::string& path, const std::string& body,
                                        const std::string& csrf = "");
  std::string csrf_token();  // GET /api/csrf
  void set_cookie(const std::string& name, const std::string& value) { cookies_[name] = value; }
  bool has_cookie(const std::string& name) const { return cookies_.count(name) > 0; }

 private:
  int port_;
  std::string host_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace tavrin::web::testing
