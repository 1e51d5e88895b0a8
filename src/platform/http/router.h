// The route-group layer of the web application. Route groups hold routes under a URL prefix and
// their own before-hooks (gates); the router holds the groups in mount order, application-wide
// before- and after-hooks, and error handlers by status. Everything is registered while the
// application is built and only read afterwards, so `handle` may run on many threads at once.
//
// Route patterns use "<name>" (one path segment), "<int:name>" (digits) and "<path:name>" (the
// rest of the path, slashes included). When several routes match, the one with more literal
// segments wins, then the one registered first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_message.h"
#include "platform/thread_annotations.h"

namespace tavrin::http {

using Handler = std::function<Response(Request&)>;
// A before-hook answers instead of the route by returning a Response.
using BeforeHook = std::function<std::optional<Response>(Request&)>;
using AfterHook = std::function<void(Request&, Response&)>;
using ErrorHandler = std::function<Response(Request&, int status)>;

class RouteGroup {
 public:
  // Routes registered without an access of their own have `default_access`: a group whose gate
  // asks for sign-in names `Access::signed_in`, and lists its open routes as such.
  RouteGroup(std::string name, std::string prefix, Access default_access = Access::open);

  const std::string& name() const { return name_; }
  const std::string& prefix() const { return prefix_; }

  void before(BeforeHook hook) { before_.push_back(std::move(hook)); }
  // `methods` is a comma-separated list such as "GET" or "GET,POST".
  void route(std::string_view methods, std::string_view pattern, Handler handler) {
    route(methods, pattern, default_access_, std::move(handler));
  }
  void route(std::string_view methods, std::string_view pattern, Access access, Handler handler);
  void get(std::string_view pattern, Handler handler) { route("GET", pattern, std::move(handler)); }
  void post(std::string_view pattern, Handler handler) {
    route("POST", pattern, std::move(handler));
  }
  void put(std::string_view pattern, Handler handler) { route("PUT", pattern, std::move(handler)); }
  void patch(std::string_view pattern, Handler handler) {
    route("PATCH", pattern, std::move(handler));
  }
  void del(std::string_view pattern, Handler handler) {
    route("DELETE", pattern, std::move(handler));
  }
  void get(std::string_view pattern, Access access, Handler handler) {
    route("GET", pattern, access, std::move(handler));
  }
  void post(std::string_view pattern, Access access, Handler handler) {
    route("POST", pattern, access, std::move(handler));
  }

  // What a registered route declares, for listing every route of an application.
  struct RouteSummary {
    std::vector<std::string> methods;
    std::string pattern;  // with the prefix
    Access access;
  };
  std::vector<RouteSummary> routes() const;

 private:
  friend class Router;
  struct Segment {
    enum class Kind { literal, any, integer, path } kind;
    std::string text;  // the literal, or the parameter name
  };
  struct Route {
    std::vector<std::string> methods;
    std::string pattern;  // with the prefix
    std::vector<Segment> segments;
    int literal_count = 0;
    // How many segments of a path the route can match: exactly `segments.size()`, or, when it
    // ends in a <path:...> segment at `rest_at`, more than `rest_at`.
    size_t rest_at = std::string::npos;
    Access access = Access::signed_in;
    Handler handler;
  };
  std::string name_;
  std::string prefix_;
  Access default_access_;
  std::vector<BeforeHook> before_;
  std::vector<Route> routes_;
};

// The answer to a write that found the disk full (a database's SQLITE_FULL, a file's ENOSPC or
// EDQUOT): status 507 with this text. Nothing was written, and the request can be sent again
// once there is room.
inline constexpr int kDiskFullStatus = 507;
inline constexpr std::string_view kDiskFullMessage =
    "The database could not be written: the disk is full.";
bool is_disk_full(const std::exception& error);

// What a log line says of a failure no route answered: its kind, and for a database failure the
// text SQLite gives its result code, for a system failure the system's text of its error code.
// The failure's own text is never logged, since it may quote patient data.
std::string failure_kind(const std::exception& error);

class Router {
 public:
  void before_request(BeforeHook hook) { before_.push_back(std::move(hook)); }
  void after_request(AfterHook hook) { after_.push_back(std::move(hook)); }
  void on_error(int status, ErrorHandler handler) { errors_[status] = std::move(handler); }
  void mount(std::shared_ptr<RouteGroup> group) { groups_.push_back(std::move(group)); }
  // Serves the files of `folder` under `url_prefix` ("/static") for GET and HEAD.
  void serve_static(std::string url_prefix, std::filesystem::path folder);

  const std::vector<std::shared_ptr<RouteGroup>>& groups() const { return groups_; }
  bool has_group(std::string_view name) const;

  // The whole pipeline for one request: application before-hooks, route match, the group's
  // gates, the handler, application after-hooks. Never throws; an unexpected failure becomes
  // the 500 answer.
  Response handle(Request& request) const;
  // The answer for a body over the size limit, through the 413 error handler, with the
  // after-hooks applied. The body has not been read.
  Response too_large(Request& request) const;
  // The answer for `status` through its error handler, or the default {"error": reason}.
  Response error_response(Request& request, int status) const;

 private:
  struct Match {
    const RouteGroup* group = nullptr;
    const RouteGroup::Route* route = nullptr;
    std::map<std::string, std::string> params;
  };
  std::optional<Match> match(const Request& request, std::vector<std::string>* allowed) const;
  void run_after(Request& request, Response& response) const;

  // The routes that can match a path, found without trying every route: those whose second
  // segment is a literal, by that literal, and all others. A route is named by its group's and
  // its own place, so both lists are in registration order.
  struct RouteRef {
    uint32_t group;
    uint32_t route;
    auto operator<=>(const RouteRef&) const = default;
  };
  struct RouteIndex {
    size_t route_count = 0;  // groups and routes it was built from (see `current_route_count`)
    std::map<std::string, std::vector<RouteRef>, std::less<>> by_second;
    std::vector<RouteRef> others;
  };
  size_t current_route_count() const;
  // Built on first use and again if routes were added since; never null.
  const RouteIndex& route_index() const;

  std::vector<BeforeHook> before_;
  std::vector<AfterHook> after_;
  std::map<int, ErrorHandler> errors_;
  std::vector<std::shared_ptr<RouteGroup>> groups_;
  mutable platform::Mutex index_mutex_;
  // Every index built, kept until the router goes, so that a reader never holds a freed one.
  mutable std::vector<std::unique_ptr<const RouteIndex>> indexes_ GUARDED_BY(index_mutex_);
  mutable std::atomic<const RouteIndex*> index_{nullptr};
};

// Content-Type for a file name, by its extension.
std::string guess_content_type(const std::filesystem::path& file);
// A file under `folder` named by a request path piece; none when the name leaves the folder or
// does not name a regular file.
std::optional<std::filesystem::path> safe_file_under(const std::filesystem::path& folder,
                                                     std::string_view relative);
Response file_response(const std::filesystem::path& file);

}  // namespace tavrin::http
