// The real application in-process: settings loaded from a small environment whose data directory
// is a fresh temp folder, `create_app` with optional overrides, and the HTTP server on an
// ephemeral port of 127.0.0.1, with a keep-alive client to call it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/app_factory.h"
#include "platform/config.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::testing {

class TestApp {
 public:
  // Background services are off unless the overrides or the environment turn them on.
  explicit TestApp(platform::Json overrides = platform::Json::object(),
                   platform::Environment env = {});
  ~TestApp();

  app::Application& app() { return *app_; }
  const platform::Config& config() const { return app_->config(); }
  const TempDir& data_dir() const { return data_dir_; }
  int port() const { return port_; }

  HttpResult request(const std::string& method, const std::string& path,
                     const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {});
  HttpResult get(const std::string& path, const std::map<std::string, std::string>& headers = {}) {
    return request("GET", path, "", headers);
  }
  HttpResult post_json(const std::string& path, const platform::OrderedJson& body,
                       std::map<std::string, std::string> headers = {});

 private:
  TempDir data_dir_;
  std::unique_ptr<app::Application> app_;
  std::unique_ptr<http::HttpServer> server_;
  int port_ = 0;
};

}  // namespace tavrin::testing
