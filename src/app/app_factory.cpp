#include "app/app_factory.h"

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "editor/anonymizer/anonymizer_routes.h"
#include "editor/editor_api.h"
#include "editor/extension_bridge/bridge_routes.h"
#include "editor/extension_bridge/extension_bridge_service.h"
#include "editor/template_routes.h"
#include "editor/workspace/workspace_api.h"
#include "engine/alerts/alert_routes.h"
#include "engine/alerts/alert_service.h"
#include "engine/channels/channel_store_routes.h"
#include "engine/mllp/listener_manager.h"
#include "engine/monitoring/connector_monitor.h"
#include "engine/monitoring/diagnostics_routes.h"
#include "engine/monitoring/integration_diagnostics.h"
#include "engine/monitoring/monitoring_routes.h"
#include "engine/operations/operations_routes.h"
#include "engine/pipeline/interface_engine.h"
#include "engine/pipeline/lifecycle_routes.h"
#include "engine/processing/processing_engine.h"
#include "engine/queueing/queue_manager.h"
#include "engine/queueing/queue_routes.h"
#include "engine/scheduling/schedule_routes.h"
#include "engine/scheduling/scheduler_manager.h"
#include "gateway/api/interface_engine_api.h"
#include "hl7/fhir/fhir_routes.h"
#include "hl7/profiles/stored_profiles.h"
#include "hl7/routes/hl7_routes.h"
#include "platform/channel_store_cleanup.h"
#include "platform/connection_pool.h"
#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/event_broadcaster.h"
#include "platform/repositories/base.h"
#include "platform/stop_token.h"
#include "web/accounts/trusted_header.h"
#include "web/accounts/users_routes.h"
#include "web/api_foundation.h"
#include "web/downloads/downloads_routes.h"
#include "web/identity/oidc_provider.h"
#include "web/pipeline.h"
#include "web/shell.h"

namespace tavrin::app {

namespace fs = std::filesystem;
using platform::Config;
using platform::Json;

namespace {

// The front end's files live in "static" beside the program: in the source tree for a build, or
// beside the installed binary.
fs::path static_folder(const platform::HostPaths& host) { return host.program_root / "static"; }

std::string signal_name(int signal) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  return "signal " + std::to_string(signal);
}

// Ends the process without running anything else: no destructor, no exit handler, no flush of
// what other threads still write. What was acknowledged is committed already.
[[noreturn]] void end_at_once(const std::string& line, int status) {
  std::cerr << line << std::endl;
  std::_Exit(status);
}

}  // namespace

Application::Application(Config config)
    : config_(std::make_shared<const Config>(std::move(config))) {}

std::unique_ptr<http::HttpServer> Application::listen(const std::string& host,
                                                      uint16_t port) const {
  http::ServerOptions options;
  options.host = host;
  options.port = port;
  options.max_content_length = config_->integer("MAX_CONTENT_LENGTH");
  auto server = std::make_unique<http::HttpServer>(router_, options);
  server->start();
  return server;
}

std::unique_ptr<Application> create_app(const Json& overrides) {
  return create_app(Config::process(), overrides);
}

std::unique_ptr<Application> create_app(const Config& settings, const Json& overrides) {
  // The application configuration: a copy of the settings with the caller's overrides.
  Config config = settings;
  config.apply_overrides(overrides);

  // The data directory and its folders exist; the database always sits in DATA_DIR, whatever
  // an override of DATABASE_PATH said.
  platform::ensure_directories(config);
  std::cerr << "TAVRIN data dir resolved to " << config.text("DATA_DIR")
            << " (database: " << config.text("DATABASE_PATH") << ")" << std::endl;

  // The one open database of the application, shared by every copy of its configuration.
  platform::Database::open_for(config);
  platform::initialize_database(config);
  // The one-time channel-store clean-up; it never stops the start, and a failed run is tried
  // again at the next one.
  if (config.flag("A6B_MIGRATION_ENABLED", true)) {
    try {
      platform::run_channel_store_cleanup(config);
    } catch (const std::exception& error) {
      platform::log_audit(config, "A6B_MIGRATION_FAILED", error.what());
    }
  }
  auto app = std::make_unique<Application>(std::move(config));
  const auto shared_config = app->shared_config();
  http::Router& router = app->router();
  // The front end's files under "/static".
  const fs::path static_dir = static_folder(platform::HostPaths::current());
  router.serve_static("/static", static_dir);

  // The long-lived services, each created once, in dependency order, and registered by name.
  platform::ServiceRegistry& services = app->services();
  auto broadcaster = std::make_shared<platform::EventBroadcaster>();
  services.put("event_broadcaster", broadcaster);
  engine::ListenerLimits listener_limits;
  listener_limits.max_connections =
      static_cast<size_t>(std::max<int64_t>(1, shared_config->integer("MLLP_MAX_CONNECTIONS")));
  auto listener_manager = std::make_shared<engine::ListenerManager>(
      shared_config->text("LISTENER_HOST"), broadcaster,
      static_cast<size_t>(shared_config->integer("MAX_LISTENER_LOG_LINES")), listener_limits);
  services.put("listener_manager", listener_manager);
  auto alert_service = std::make_shared<engine::AlertService>(shared_config, broadcaster);
  services.put("alert_service", alert_service);
  auto queue_manager =
      std::make_shared<engine::QueueManager>(shared_config, alert_service, broadcaster);
  services.put("queue_manager", queue_manager);
  // Definition checks and previews of the routes; it holds no state.
  services.put("processing_engine", std::make_shared<engine::ProcessingEngine>());
  // Parsing, detection and the profile routes all read custom profiles from this application's
  // data directory, overrides included.
  std::shared_ptr<const hl7::ProfileSource> custom_profiles =
      std::make_shared<const hl7::StoredProfiles>(shared_config->text("DATA_DIR"));
  services.put(std::string(hl7::kCustomProfilesService), custom_profiles);
  auto interface_engine = std::make_shared<engine::InterfaceEngine>(broadcaster, listener_manager,
                                                                    alert_service, custom_profiles);
  services.put("interface_engine", interface_engine);
  engine::connect_queue(interface_engine, queue_manager);
  // Every destination dispatch of a channel run becomes one connector metric.
  auto monitor_service =
      std::make_shared<engine::ConnectorMonitorService>(shared_config, broadcaster);
  services.put("monitor_service", monitor_service);
  interface_engine->set_monitor_service(
      [monitor_service](const engine::OrderedJson& channel, const engine::OrderedJson& destination,
                        const engine::DispatchResult& result, const std::string& request,
                        const std::string& response) {
        monitor_service->record_destination_result(channel, destination, result, request, response);
      });
  auto integration_service = std::make_shared<engine::IntegrationDiagnosticsService>(shared_config);
  services.put("integration_service", integration_service);
  auto scheduler_manager = std::make_shared<engine::SchedulerManager>(
      shared_config,
      engine::SchedulerManager::Collaborators{queue_manager, alert_service, interface_engine,
                                              integration_service, monitor_service, broadcaster});
  services.put("scheduler_manager", scheduler_manager);
  // The OpenID Connect client, or none; a failed set-up is audited and the start goes on.
  web::register_oidc_client(*shared_config, services);
  auto extension_bridge =
      std::make_shared<editor::ExtensionBridgeService>(shared_config, broadcaster);
  services.put("extension_bridge", extension_bridge);
  services.put("auth_providers", std::make_shared<web::AuthProviderSummary>(
                                     web::resolve_auth_providers(*shared_config)));

  // The inbound road: what a message received on a listener means.
  engine::connect_inbound(interface_engine, shared_config);
  // Listener events are audited under the listener's own name.
  listener_manager->set_audit_hook(
      [shared_config](const std::string& action, const std::string& detail) {
        platform::log_audit(*shared_config, action, detail, "mllp-listener");
      });

  // Request hooks, then the route groups in their fixed order, then the response hooks.
  web::install_request_guardrails(router, shared_config, web::make_trusted_header_sign_on());
  const web::WebContext web_context{shared_config, &services};
  router.mount(web::make_pages_group(web_context));
  auto api = web::make_api_group(web_context);
  web::add_user_routes(*api, web_context);
  hl7::add_hl7_routes(*api, web_context);
  hl7::add_fhir_routes(*api, web_context);
  editor::add_template_routes(*api, web_context);
  engine::add_alert_routes(*api, web_context);
  engine::add_operations_routes(*api, web_context);
  engine::add_queue_routes(*api, web_context);
  engine::add_channel_routes(*api, web_context);
  engine::add_schedule_routes(*api, web_context);
  engine::add_monitoring_routes(*api, web_context);
  engine::add_diagnostics_routes(*api, web_context);
  router.mount(api);
  router.mount(web::make_shell_group(web_context, static_dir));
  auto editor_api = editor::make_editor_api_group(web_context);
  editor::add_anonymizer_routes(*editor_api, web_context);
  editor::add_extension_bridge_routes(*editor_api, web_context);
  router.mount(editor_api);
  router.mount(gateway::make_interface_engine_api_group(web_context));
  router.mount(editor::make_workspace_api_group(web_context));
  router.mount(web::make_downloads_group(web_context));
  if (!shared_config->text("LIFECYCLE_SHUTDOWN_TOKEN").empty()) {
    router.mount(engine::make_lifecycle_group(web_context));
  }
  web::install_response_hooks(router, shared_config);

  // Background work: the channels come up with the application unless asked not to.
  if (shared_config->flag("TAVRIN_START_BACKGROUND_SERVICES", true)) {
    interface_engine->deploy_enabled_channels(*shared_config);
    // The audit rows of the workers' and the bridge's start are committed and synced together,
    // still before the port is open: one file sync instead of one per row.
    platform::DeferredDurability start_rows;
    queue_manager->start();
    scheduler_manager->start();
    // The extension bridge runs when its settings file enables it; a failure never stops the start.
    try {
      const editor::BridgeSettings bridge_settings = editor::load_bridge_settings(*shared_config);
      if (bridge_settings.enabled) extension_bridge->start(bridge_settings.port);
    } catch (const std::exception& error) {
      platform::log_audit(*shared_config, "EXTENSION_BRIDGE_START_FAILED", error.what());
    }
    start_rows.wait();
  }

  return app;
}

void stop_application(Application& app, http::HttpServer* server,
                      std::chrono::steady_clock::time_point until) {
  platform::process_stop().request_stop();
  const platform::ServiceRegistry& services = app.services();
  const auto listeners = services.get<engine::ListenerManager>("listener_manager");
  // The listeners and the HTTP server stop taking work at once; the MLLP connections' messages
  // and the requests in progress are answered meanwhile.
  std::thread wind_down_listeners([&] {
    if (listeners) listeners->wind_down(until);
  });
  if (server) server->stop();
  wind_down_listeners.join();
  // The queue worker ends its current delivery, so no item is left in delivery by this process.
  if (const auto queue = services.get<engine::QueueManager>("queue_manager")) queue->stop();
  // The scheduler finishes the job it is running, so its run is recorded.
  if (const auto scheduler = services.get<engine::SchedulerManager>("scheduler_manager")) {
    scheduler->stop();
  }
  // The search index's thread ends its piece and empties the index's log, which the next start
  // would otherwise read through.
  app.config().database().search_indexer().stop();
}

int run_main() {
  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const platform::Environment env = platform::current_environment();
  const platform::HostPaths host = platform::HostPaths::current();
  std::unique_ptr<Application> app;
  try {
    platform::guard_isolation_env(env, host, std::cerr);
    const Config& settings = Config::process();
    app = create_app(settings, Json::object());
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }

  const Config& config = app->config();
  std::unique_ptr<http::HttpServer> server;
  try {
    server =
        app->listen(config.text("APP_HOST"), static_cast<uint16_t>(config.integer("APP_PORT")));
  } catch (const std::exception& error) {
    std::cerr << "cannot serve on " << config.text("APP_HOST") << ":" << config.integer("APP_PORT")
              << ": " << error.what() << std::endl;
    return 1;
  }
  // What the start wrote stays in the write-ahead log, which the next start reads through before
  // its first statement. Copying it into the database file once the port is open keeps that read
  // short without delaying any answer: a passive checkpoint waits for no reader or writer, and
  // syncs the log before it copies.
  std::thread([app_config = app->shared_config()] {
    try {
      platform::ConnectionPool::Lease lease = app_config->database().pool().acquire();
      sqlite3_wal_checkpoint_v2(lease->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr);
    } catch (const std::exception&) {
      // The log is copied by the next checkpoint instead.
    }
  }).detach();
  int received = 0;
  sigwait(&stop_signals, &received);
  const auto until = std::chrono::steady_clock::now() + kStopBound;
  std::cerr << "TAVRIN stopping on " << signal_name(received) << ": ending within "
            << kStopBound.count() << " s; a second signal ends the process at once" << std::endl;
  // A second signal does not wait for the stop: the process ends at once.
  std::thread([stop_signals] {
    int again = 0;
    sigwait(&stop_signals, &again);
    end_at_once("TAVRIN second stop signal (" + signal_name(again) + "): ending at once",
                128 + again);
  }).detach();
  // Nor does a stop that outlasts its bound.
  const auto overran = [received] {
    end_at_once(
        "TAVRIN stop did not end within " + std::to_string(kStopBound.count()) + " s: ending now",
        128 + received);
  };
  std::thread([until, overran] {
    std::this_thread::sleep_until(until);
    overran();
  }).detach();
  stop_application(*app, server.get(), until);
  // A stop whose waits ran to the bound did not end within it, however the race with the watch
  // above goes: it ends as the watch would have ended it.
  if (std::chrono::steady_clock::now() >= until) overran();
  // Nothing else is wound down: idle keep-alive connections, open event streams and the
  // bridge's threads end with the process, and what they had stored is already committed.
  // How many writes each commit carried since the start: the measure of how well the writes of
  // concurrent senders shared their commits (and file syncs).
  const platform::GroupCommit& writes = app->shared_config()->database().group();
  std::cerr << "TAVRIN wrote " << writes.operations_kept() << " operations in " << writes.commits()
            << " commits" << std::endl;
  std::cerr << "TAVRIN stopped" << std::endl;
  std::_Exit(0);
}

}  // namespace tavrin::app
