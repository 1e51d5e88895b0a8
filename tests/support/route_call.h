// Calling a router in-process, as the HTTP server would after reading a request: for tests of
// route groups mounted on a bare router, without a socket.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/http/http_message.h"
#include "platform/http/router.h"
#include "platform/json_text.h"
#include "platform/service_registry.h"

namespace tavrin::testing {

// `target` is the path with an optional "?query"; a non-null `body` is sent as JSON. The
// request comes from 127.0.0.1.
inline http::Response call_route(http::Router& router, const std::string& method,
                                 const std::string& target,
                                 const platform::OrderedJson& body = nullptr) {
  http::Request request;
  request.method = method;
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) {
    request.query_string = target.substr(question + 1);
    request.query = http::parse_query(request.query_string);
  }
  request.remote_addr = "127.0.0.1";
  if (!body.is_null()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = platform::to_json_text(body);
  }
  return router.handle(request);
}

// For fixtures of route groups on a bare router: the services the routes look up, one "/api"
// group filled by the fixture, and calls to it.
class ApiRoutes {
 protected:
  // A fresh router with one "/api" group, filled by `add`.
  void mount_api(const std::function<void(http::RouteGroup& api)>& add) {
    router_ = std::make_unique<http::Router>();
    auto api = std::make_shared<http::RouteGroup>("api", "/api");
    add(*api);
    router_->mount(api);
  }

  http::Response call(const std::string& method, const std::string& target,
                      const platform::OrderedJson& body = nullptr) {
    return call_route(*router_, method, target, body);
  }
  static platform::OrderedJson json(const http::Response& response) {
    return platform::parse_json_or_discarded(response.body);
  }

  platform::ServiceRegistry services_;
  std::unique_ptr<http::Router> router_;
};

}  // namespace tavrin::testing
