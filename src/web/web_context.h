// What route modules are built with.
#pragma once

#include <memory>

#include "platform/config.h"
#include "platform/service_registry.h"

namespace tavrin::web {

// The application configuration and the service registry, both complete before any request is
// served and read-only afterwards, so handlers on any thread may read them without a lock.
struct WebContext {
  std::shared_ptr<const platform::Config> config;
  const platform::ServiceRegistry* services = nullptr;
};

}  // namespace tavrin::web
