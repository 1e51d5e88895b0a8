// The composition root. `create_app` fixes the application configuration, prepares the data
// directory and the database, builds every long-lived service once, registers it, installs the
// request hooks and mounts the route groups. Everything the backend does later runs inside what
// it built. It runs on the main thread before any other thread exists.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/service_registry.h"

namespace tavrin::app {

class Application {
 public:
  explicit Application(platform::Config config);

  const platform::Config& config() const { return *config_; }
  std::shared_ptr<const platform::Config> shared_config() const { return config_; }
  platform::ServiceRegistry& services() { return services_; }
  const platform::ServiceRegistry& services() const { return services_; }
  http::Router& router() { return router_; }
  const http::Router& router() const { return router_; }

  // Binds host:port (port 0 picks a free one) and serves the router on pooled threads. The
  // server must be stopped or destroyed before the application.
  std::unique_ptr<http::HttpServer> listen(const std::string& host, uint16_t port) const;

 private:
  std::shared_ptr<const platform::Config> config_;
  platform::ServiceRegistry services_;
  http::Router router_;
};

// Builds the application from the process settings, with `overrides` (a JSON object) replacing
// keys one by one. Throws when the directories or the database cannot be prepared.
std::unique_ptr<Application> create_app(const platform::Json& overrides = platform::Json::object());
// The same over given settings instead of the process's: what tests use.
std::unique_ptr<Application> create_app(const platform::Config& settings,
                                        const platform::Json& overrides);

// How long the process may take to end once a stop signal came. What was acknowledged is
// committed already, so whatever is still under way then is given up (its sender sends again).
inline constexpr std::chrono::seconds kStopBound{10};

// The orderly end of the application, in an order that leaves nothing half done: every outbound
// wait (deliveries, sends, checks, retry pauses) is cut at once, so nothing below waits on a
// peer; then no request and no MLLP connection is taken any more; the requests in progress and
// the messages already read are answered; the queue worker and the scheduler end the item and
// the job they are in, recorded. The MLLP connections are waited for until `until` at most; the
// other steps end once their waits are cut, and `run_main` ends the process at its bound
// whatever is left. `server` may be null. The stop is the process's: outbound waits stay cut
// until it is re-armed.
void stop_application(Application& app, http::HttpServer* server,
                      std::chrono::steady_clock::time_point until);

// The process entry: guard, settings, factory, then serve APP_HOST:APP_PORT until SIGINT or
// SIGTERM. The first signal stops the application within kStopBound (exit status 0 when the stop
// ended in time, else 128 + the signal); a second one ends the process at once with 128 + its
// number. Returns the exit status when the start fails.
int run_main();

}  // namespace tavrin::app
