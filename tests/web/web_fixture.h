// The web layer in-process over a fresh data directory: the request hooks, the pages, "/api" and
// shell groups as the factory mounts them, plus a few probe routes with each guard, served on an
// ephemeral port; and a client that keeps its cookies like a browser.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/config.h"
#include "platform/event_broadcaster.h"
#include "platform/http/server.h"
#include "platform/service_registry.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace tavrin::web::testing {

class WebApp {
 public:
  explicit WebApp(platform::Json overrides = platform::Json::object());
  ~WebApp();

  const platform::Config& config() const { return *config_; }
  platform::EventBroadcaster& broadcaster() { return *broadcaster_; }
  int port() const { return server_->port(); }
  // Adds a user row and gives its id.
  int64_t add_user(const std::string& username, const std::string& role, bool active = true);
  // A session cookie value signed with this application's key.
  std::string signed_cookie(const platform::OrderedJson& session) const;

 private:
  tavrin::testing::TempDir dir_;
  std::shared_ptr<platform::Config> config_;
  std::shared_ptr<platform::EventBroadcaster> broadcaster_;
  platform::ServiceRegistry services_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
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
