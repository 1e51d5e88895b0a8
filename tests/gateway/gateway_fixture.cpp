/*
 * Builds the application under test from an engine address plus overrides, and turns each call
 * into a signed JSON request under the gateway's path prefix.
 */
#include "gateway/gateway_fixture.h"

#include "support/route_harness.h"

namespace tavrin::gateway::testing {

GatewayApp::GatewayApp(const std::string& engine_url, platform::Json overrides) {
  platform::Json settings = {{"INTERFACE_ENGINE_URL", engine_url},
                             {"INTERFACE_ENGINE_TIMEOUT_SECONDS", 1}};
  // Merged last, so a test can replace the address or the one-second time-out as well as add keys.
  settings.update(overrides);
  app_ = std::make_unique<tavrin::testing::TestApp>(settings);
}

int64_t GatewayApp::add_user(const std::string& username, const std::string& role) {
  return tavrin::testing::insert_user(config(), username, role);
}

HttpResult GatewayApp::call(const std::string& method, const std::string& path,
                            const std::string& body) {
  // Signed afresh per call, so sign_in_as and send_csrf act from the next request on.
  auto headers = tavrin::testing::signed_session_headers(config(), user_id_, send_csrf_);
  headers.emplace("Content-Type", "application/json");
  return app_->request(method, "/api/interface-engine" + path, body, headers);
}

HttpResult GatewayApp::json(const std::string& method, const std::string& path,
                            const OrderedJson& body) {
  return call(method, path, platform::to_json_text(body));
}

}  // namespace tavrin::gateway::testing
