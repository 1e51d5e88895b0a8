/*
 * Cuts registered URL patterns into segments and answers a request by running it through hooks,
 * the best matching route and that route's group gates. `handle` drives this: `match` takes its
 * candidates from an index built on demand, the request's route fields are filled before gates and
 * handler run, and error answers pass through the after-hooks too. Matches point into the groups'
 * route lists, so registration must be finished before requests are handled. Const calls change
 * only the index, which a mutex and an atomic pointer guard. The remaining functions classify
 * failures and read static files.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <typeinfo>

#include "platform/sqlite.h"
#include "platform/text.h"

namespace tavrin::http {
namespace {

// Patterns and request paths are both cut here, so their segments line up by position. Only the
// first empty piece is dropped; a later one still counts as a segment.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> parts = platform::split(path, '/');
  // "/a/b" splits into "", "a", "b"; the leading empty piece is not a segment.
  if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
  return parts;
}

// Empty text is refused explicitly because `all_of` is true for it. Length is not limited, so a
// handler that converts an "<int:...>" parameter must still expect a number too large for its
// type.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_disk_full(const std::exception& error) {
  if (const auto* database = dynamic_cast<const platform::DatabaseError*>(&error)) {
    // An extended SQLite code carries its primary code in the low byte, so the mask lets extended
    // codes compare too: 778 (10 + 3 * 256) is reduced to 10, an I/O error, and does not equal
    // SQLITE_FULL, 13.
    return (database->code() & 0xff) == SQLITE_FULL;
  }
  // A file written on a full file system, or past the account's quota (filesystem_error too).
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    // EDQUOT has no portable condition, so the errno is read in either category.
    const std::error_code code = system->code();
    // The same number means something else in other categories, so the value is compared only
    // where it is an errno.
    return (code.category() == std::generic_category() ||
            code.category() == std::system_category()) &&
           (code.value() == ENOSPC || code.value() == EDQUOT);
  }
  return false;
}

std::string failure_kind(const std::exception& error) {
  if (const auto* database = dynamic_cast<const platform::DatabaseError*>(&error)) {
    // `sqlite3_errstr` maps the code alone to a fixed text; unlike the connection's error message
    // it cannot quote the statement.
    return "database: " + std::string(sqlite3_errstr(database->code()));
  }
  // The system's text for its error code; the failure's own text names paths.
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return "system: " + system->code().message();
  }
  // On a reference to a polymorphic type, `typeid` gives the type actually thrown, not
  // `std::exception`. The spelling of the name depends on the compiler.
  return typeid(error).name();
}

// Trailing slashes go because patterns bring their own leading one: "/api/" with "/items" becomes
// "/api/items", and a prefix of "/" becomes empty.
RouteGroup::RouteGroup(std::string name, std::string prefix, Access default_access)
    : name_(std::move(name)), prefix_(std::move(prefix)), default_access_(default_access) {
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
}

std::vector<RouteGroup::RouteSummary> RouteGroup::routes() const {
  std::vector<RouteSummary> summaries;
  summaries.reserve(routes_.size());
  for (const auto& route : routes_)
    summaries.push_back({route.methods, route.pattern, route.access});
  return summaries;
}

// Parses the pattern once, at registration, so that `match` only compares segments. With prefix
// "/api", "/items/<int:id>/files/<path:name>" gives the literals api, items and files, an integer
// and a path: `literal_count` is 3 and `rest_at` is 4.
void RouteGroup::route(std::string_view methods, std::string_view pattern, Access access,
                       Handler handler) {
  Route route;
  route.access = access;
  for (const auto& method : platform::split(methods, ',')) {
    // `match` compares methods exactly, so "get, post" has to be stored as "GET" and "POST".
    route.methods.push_back(platform::to_upper(platform::trim_view(method)));
  }
  route.pattern = prefix_ + std::string(pattern);
  for (const auto& piece : path_segments(route.pattern)) {
    Segment segment{Segment::Kind::literal, piece};
    // The size test keeps "<>" a literal, since it has no name inside.
    if (piece.size() > 2 && piece.front() == '<' && piece.back() == '>') {
      const std::string inner = piece.substr(1, piece.size() - 2);
      const size_t colon = inner.find(':');
      const std::string converter = colon == std::string::npos ? "" : inner.substr(0, colon);
      segment.text = colon == std::string::npos ? inner : inner.substr(colon + 1);
      // A converter other than "int" or "path" is handled like none at all: the segment takes any
      // single non-empty piece.
      segment.kind = converter == "int"    ? Segment::Kind::integer
                     : converter == "path" ? Segment::Kind::path
                                           : Segment::Kind::any;
      if (segment.kind == Segment::Kind::path && route.rest_at == std::string::npos) {
        route.rest_at = route.segments.size();
      }
    } else {
      ++route.literal_count;
    }
    route.segments.push_back(std::move(segment));
  }
  route.handler = std::move(handler);
  // Growing the vector may move its routes, which would leave the pointers in an earlier `Match`
  // dangling.
  routes_.push_back(std::move(route));
}

void Router::serve_static(std::string url_prefix, std::filesystem::path folder) {
  auto group = std::make_shared<RouteGroup>("static", url_prefix);
  // The folder is captured by value because the handler outlives this call. HEAD needs no route of
  // its own, since `match` looks it up as GET.
  group->route("GET", "/<path:filename>", [folder](Request& request) {
    const auto file = safe_file_under(folder, request.path_params["filename"]);
    if (!file) throw HttpError(404, "Not Found");
    return file_response(*file);
  });
  mount(std::move(group));
}

bool Router::has_group(std::string_view name) const {
  return std::any_of(groups_.begin(), groups_.end(),
                     [&](const auto& group) { return group->name() == name; });
}

// Groups and routes are only ever added, so an unchanged sum means an unchanged table. Two groups
// with 5 and 3 routes give 10; a route added to a mounted group makes it 11 and the index stale.
size_t Router::current_route_count() const {
  size_t count = groups_.size();
  for (const auto& group : groups_) count += group->routes_.size();
  return count;
}

const Router::RouteIndex& Router::route_index() const {
  const size_t count = current_route_count();
  // Pairs with the release store below: a thread that sees the pointer also sees the finished
  // index behind it.
  const RouteIndex* index = index_.load(std::memory_order_acquire);
  if (index && index->route_count == count) return *index;
  platform::MutexLock lock(index_mutex_);
  // Another thread may have built the index while this one waited for the lock. The mutex already
  // orders the two, so a relaxed load is enough.
  index = index_.load(std::memory_order_relaxed);
  if (index && index->route_count == count) return *index;
  auto built = std::make_unique<RouteIndex>();
  built->route_count = count;
  for (uint32_t g = 0; g < groups_.size(); ++g) {
    const auto& routes = groups_[g]->routes_;
    for (uint32_t r = 0; r < routes.size(); ++r) {
      // "/api/items/<int:id>" is filed under "items". "/api", "/api/<name>" and
      // "/static/<path:filename>" have no literal second segment and go to `others`, which is
      // tried for every path.
      const RouteGroup::Route& route = routes[r];
      // The second segment is compared only when the route does not take the rest of the path
      // before it.
      const bool keyed = route.segments.size() >= 2 &&
                         route.segments[1].kind == RouteGroup::Segment::Kind::literal &&
                         (route.rest_at == std::string::npos || route.rest_at > 1);
      (keyed ? built->by_second[route.segments[1].text] : built->others).push_back({g, r});
    }
  }
  // Moving the `unique_ptr` leaves the index at its address, so this pointer stays valid.
  // Ownership is stored before the pointer is published, so a failed `push_back` publishes
  // nothing.
  index = built.get();
  indexes_.push_back(std::move(built));
  index_.store(index, std::memory_order_release);
  return *index;
}

// Returns the highest scoring route for path and method. `allowed` collects the methods of routes
// that fit the path but not the method, without duplicates; it may be filled even when a match is
// found, so it has meaning only when none is.
std::optional<Router::Match> Router::match(const Request& request,
                                           std::vector<std::string>* allowed) const {
  const std::vector<std::string> parts = path_segments(request.path);
  std::optional<Match> best;
  // Below the lowest real score: a lone "<path:name>" route scores 0 and must still be able to
  // win.
  int best_score = -1;
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  const auto consider = [&](const RouteGroup& group, const RouteGroup::Route& route) {
    // Most routes cannot match for their number of segments alone.
    if (route.rest_at == std::string::npos ? parts.size() != route.segments.size()
                                           : parts.size() <= route.rest_at) {
      return;
    }
    std::map<std::string, std::string> params;
    size_t i = 0;
    bool ok = true;
    bool took_rest = false;
    for (const auto& segment : route.segments) {
      if (segment.kind == RouteGroup::Segment::Kind::path) {
        if (i >= parts.size()) {
          ok = false;
          break;
        }
        std::string rest;
        // Puts the slashes back that splitting removed: for "/static/css/a.css" and a path segment
        // at 1, the parameter becomes "css/a.css".
        for (size_t j = i; j < parts.size(); ++j) {
          if (j > i) rest.push_back('/');
          rest += parts[j];
        }
        params[segment.text] = rest;
        i = parts.size();
        took_rest = true;
        break;
      }
      if (i >= parts.size()) {
        ok = false;
        break;
      }
      const std::string& part = parts[i];
      switch (segment.kind) {
        case RouteGroup::Segment::Kind::literal:
          ok = part == segment.text;
          break;
        case RouteGroup::Segment::Kind::integer:
          ok = all_digits(part);
          break;
        case RouteGroup::Segment::Kind::any:
          ok = !part.empty();
          break;
        case RouteGroup::Segment::Kind::path:
          break;
      }
      if (!ok) break;
      if (segment.kind != RouteGroup::Segment::Kind::literal) params[segment.text] = part;
      ++i;
    }
    if (!ok || (!took_rest && i != parts.size())) return;
    const bool method_ok =
        std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
    // Checked after the path, so that a wrong method on a known path can be told from an unknown
    // path.
    if (!method_ok) {
      if (allowed) {
        for (const auto& m : route.methods) {
          if (std::find(allowed->begin(), allowed->end(), m) == allowed->end()) {
            allowed->push_back(m);
          }
        }
      }
      return;
    }
    // Doubling makes one more literal outweigh the point for not taking the rest: "/a/b/<path:p>"
    // scores 4 and beats "/a/<x>/<y>" with 3. Integer and plain parameters score alike.
    const int score = route.literal_count * 2 + (took_rest ? 0 : 1);
    if (score > best_score) {
      best_score = score;
      best = Match{&group, &route, std::move(params)};
    }
  };
  // The keyed routes of the path's second segment and the others, merged back into
  // registration order: among routes of equal score the first registered wins, and the
  // methods of a 405 answer are listed in that order.
  const RouteIndex& index = route_index();
  // An empty list to iterate when no keyed route applies, so the merge below needs no special
  // case. A path of one segment cannot match a keyed route, which needs at least two.
  static const std::vector<RouteRef> kNone;
  const std::vector<RouteRef>* keyed = &kNone;
  if (parts.size() >= 2) {
    if (const auto it = index.by_second.find(parts[1]); it != index.by_second.end()) {
      keyed = &it->second;
    }
  }
  auto k = keyed->begin();
  auto o = index.others.begin();
  while (k != keyed->end() || o != index.others.end()) {
    // Takes the smaller reference, by group and then by route. Keyed {0,2}, {1,0} and others
    // {0,1}, {1,3} are visited as {0,1}, {0,2}, {1,0}, {1,3}.
    const RouteRef ref = o == index.others.end() || (k != keyed->end() && *k < *o) ? *k++ : *o++;
    const RouteGroup& group = *groups_[ref.group];
    consider(group, group.routes_[ref.route]);
  }
  return best;
}

Response Router::error_response(Request& request, int status) const {
  const auto it = errors_.find(status);
  if (it != errors_.end()) {
    // `handle` calls this from its own catch clauses, where an exception from the error handler
    // would no longer be caught.
    try {
      return it->second(request, status);
    } catch (...) {
      // Fall through to the default answer.
    }
  }
  return Response::error(status, std::string(reason_phrase(status)));
}

void Router::run_after(Request& request, Response& response) const {
  for (const auto& hook : after_) {
    // Each hook has its own try, so one that throws a standard exception does not keep later hooks
    // from running. Changes it had already made to the response stay.
    try {
      hook(request, response);
    } catch (const std::exception& error) {
      std::cerr << "response hook failed (" << failure_kind(error) << ")" << std::endl;
    }
  }
}

Response Router::handle(Request& request) const {
  Response response;
  try {
    bool answered = false;
    for (const auto& hook : before_) {
      if (auto early = hook(request)) {
        response = std::move(*early);
        answered = true;
        break;
      }
    }
    if (!answered) {
      std::vector<std::string> allowed;
      auto found = match(request, &allowed);
      // Answered here only when the path is known and no matching route registers OPTIONS itself;
      // such a route would have been found.
      if (!found && request.method == "OPTIONS" && !allowed.empty()) {
        response = Response::text("", 200);
        allowed.push_back("OPTIONS");
        std::string list;
        for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
        response.set_header("Allow", list);
      } else if (!found) {
        response = error_response(request, allowed.empty() ? 404 : 405);
      } else {
        // Set before the gates run, so that a gate can decide by the route's access, pattern or
        // parameters.
        request.path_params = std::move(found->params);
        request.route_pattern = found->route->pattern;
        request.route_access = found->route->access;
        for (const auto& gate : found->group->before_) {
          if (auto early = gate(request)) {
            response = std::move(*early);
            answered = true;
            break;
          }
        }
        if (!answered) response = found->route->handler(request);
      }
    }
  } catch (const HttpError& error) {
    // An `HttpError` carries its own answer, so it is neither logged nor passed to the handlers in
    // `errors_`.
    response = error.to_response();
  } catch (const std::exception& error) {
    std::cerr << "request failed: " << request.method << " " << request.path << " ("
              << failure_kind(error) << ")" << std::endl;
    // A full disk is tested first and bypasses the 500 handler, so the client gets the specific
    // status and text.
    response = is_disk_full(error) ? Response::error(kDiskFullStatus, kDiskFullMessage)
                                   : error_response(request, 500);
  } catch (...) {
    response = error_response(request, 500);
  }
  run_after(request, response);
  return response;
}

Response Router::too_large(Request& request) const {
  Response response = error_response(request, 413);
  // The unread body is still on its way; on a kept connection its bytes would be taken for the
  // next request.
  response.close_connection = true;
  run_after(request, response);
  return response;
}

std::string guess_content_type(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".mjs", "application/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  // Only the last extension counts, in any letter case: "LOGO.PNG" is image/png, while "a.tar.gz"
  // is looked up as ".gz" and gets the default.
  const auto it = types.find(platform::to_lower(file.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<std::filesystem::path> safe_file_under(const std::filesystem::path& folder,
                                                     std::string_view relative) {
  namespace fs = std::filesystem;
  if (relative.empty() || relative.find('\0') != std::string_view::npos ||
      relative.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  for (const auto& part : platform::split(relative, '/')) {
    // This also refuses absolute names, whose first piece is empty. Joining one with `/` below
    // would discard the root altogether.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  std::error_code ec;
  // Both paths are resolved the same way, links included, so that they can be compared.
  // `weakly_canonical` accepts a missing tail; the file's existence is tested at the end.
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path candidate = fs::weakly_canonical(root / fs::path(std::string(relative)), ec);
  if (ec) return std::nullopt;
  // Symbolic links must not lead out of the folder either.
  const auto [root_end, candidate_it] =
      std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  // The comparison goes by whole path elements: with root "/srv/www", "/srv/www2/a" stops at "www"
  // and is refused, although its text begins with the root's.
  if (root_end != root.end()) return std::nullopt;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

// Reads the whole file into memory, so each answer costs at least the file's size. A file that
// cannot be opened is answered as missing.
Response file_response(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw HttpError(404, "Not Found");
  std::ostringstream content;
  // Inserting an empty file's buffer sets the stream's failbit, but `str()` still returns the
  // empty text, so an empty file is answered with 200.
  content << in.rdbuf();
  return Response::text(content.str(), 200, guess_content_type(file));
}

}  // namespace tavrin::http
