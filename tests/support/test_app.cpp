#include "support/test_app.h"

namespace tavrin::testing {

TestApp::TestApp(platform::Json overrides, platform::Environment env) {
  app_ = app::create_app(test_settings(data_dir_.str(), std::move(env)), overrides);
  server_ = app_->listen("127.0.0.1", 0);
  port_ = server_->port();
}

TestApp::~TestApp() {
  if (server_) server_->stop();
}

HttpResult TestApp::request(const std::string& method, const std::string& path,
                            const std::string& body,
                            const std::map<std::string, std::string>& headers) {
  return http_request(port_, method, path, body, headers);
}

HttpResult TestApp::post_json(const std::string& path, const platform::OrderedJson& body,
                              std::map<std::string, std::string> headers) {
  headers.emplace("Content-Type", "application/json");
  return request("POST", path, body.dump(), headers);
}

}  // namespace tavrin::testing
