// The application-wide map from a registry name ("event_broadcaster", "listener_manager", ...) to
// a long-lived service. Filled by the application factory before any other thread starts and
// only read afterwards, so lookups need no lock.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin::platform {

class ServiceRegistry {
 public:
  template <class T>
  void put(std::string name, std::shared_ptr<T> service) {
    services_[std::move(name)] = std::move(service);
  }
  // Registers a name that holds no service ("oidc_client" without a configured provider).
  void put_none(std::string name) { services_[std::move(name)] = std::any(); }

  bool contains(std::string_view name) const { return services_.find(name) != services_.end(); }

  // The service under `name`, or null when the name holds none or is absent. Throws
  // std::bad_any_cast when the name holds a service of another type: a programming error.
  template <class T>
  std::shared_ptr<T> get(std::string_view name) const {
    const auto it = services_.find(name);
    if (it == services_.end() || !it->second.has_value()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  std::map<std::string, std::any, std::less<>> services_;
};

}  // namespace tavrin::platform
