// Calling a router in-process, as the HTTP server would after reading a request: for tests of
// route groups mounted on a bare router, without a socket.
#pragma once

#include <string>

#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/json_text.h"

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

}  // namespace tavrin::testing
