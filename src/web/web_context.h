// What route modules are built with.
#pragma once

#include <memory>
#include <string>

#include "platform/config.h"
#include "platform/http/http_message.h"
#include "platform/service_registry.h"

namespace tavrin::web {

// The application configuration and the service registry, both complete before any request is
// served and read-only afterwards, so handlers on any thread may read them without a lock.
struct WebContext {
  std::shared_ptr<const platform::Config> config;
  const platform::ServiceRegistry* services = nullptr;
};

// The registry's service of that name, or an HttpError 503 with `unavailable` when there is none.
template <class Service>
std::shared_ptr<Service> required_service(const WebContext& context, const std::string& name,
                                          const std::string& unavailable) {
  auto service = context.services ? context.services->get<Service>(name) : nullptr;
  if (!service) throw http::HttpError(503, unavailable);
  return service;
}

}  // namespace tavrin::web
