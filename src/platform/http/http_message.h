// The request and response records that route handlers see. Plain data: a handler reads the
// Request, returns a Response; the server layer moves them to and from the socket.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_text.h"

namespace tavrin::http {

using platform::Json;
using platform::OrderedJson;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to case.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// Who may reach a route, declared where the route is registered. The gate of the route's group
// reads it: an `open` route passes unchecked (its own role guard still runs), a `signed_in` route
// needs the group's sign-in and CSRF checks.
enum class Access { open, signed_in };

struct Request {
  std::string method;        // upper case
  std::string path;          // decoded path, without the query string
  std::string query_string;  // raw, without "?"
  HeaderList headers;
  std::string body;
  std::string remote_addr;   // peer IP address
  uint16_t server_port = 0;  // the local port the request arrived on; 0 when not from a socket
  std::map<std::string, std::string> path_params;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string> cookies;
  // The matched route's pattern with its group prefix ("/api/items/<int:item_id>"); empty
  // until a route matched.
  std::string route_pattern;
  // The matched route's access; `signed_in` until a route matched.
  Access route_access = Access::signed_in;
  // Set by the server when it stops, so that long-lived answers (event streams) end.
  const std::atomic<bool>* server_stopping = nullptr;
  // Per-request state that hooks hand to later hooks and handlers (session, signed-in user).
  std::map<std::string, std::any> context;

  bool stopping() const { return server_stopping && server_stopping->load(); }

  std::optional<std::string_view> header(std::string_view name) const;
  std::string header_or(std::string_view name, std::string_view fallback = "") const;
  // First value of a query parameter.
  std::optional<std::string> query_param(std::string_view name) const;
  // A query parameter as a whole number; `fallback` when it is absent or not one.
  int64_t query_integer(std::string_view name, int64_t fallback) const;
  // A path parameter as a stored record's id: digits only, within 64 bits; nothing when the
  // parameter is absent or not one (a number too long names no stored record).
  std::optional<int64_t> path_id(std::string_view name) const;
  // `path_id`, answering 404 "Not found" (an `HttpError`) when there is none.
  int64_t path_id_or_404(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
  // The media type of Content-Type, lower case, without parameters.
  std::string mime_type() const;
  bool is_json() const;  // application/json or any "+json" type
  // The body as JSON when the request declares a JSON media type and the body parses; a
  // discarded value otherwise. Throws HttpError 400 when the body nests deeper than any value
  // the system handles (platform::kMaxJsonDepth).
  OrderedJson json_body() const;
  // The body as a JSON object, the one reading of every route that takes fields from its body:
  // the parsed object; an empty object when the request declares no JSON media type, the body
  // does not parse, or it parses to an empty value (null, false, 0, "", [] or {}); and for any
  // other value (a list with items, a text, a number, true) HttpError 400 kBodyNotObject, since
  // no field can be read from it. Nesting is refused as by `json_body`.
  OrderedJson json_object_body() const;
};

inline constexpr std::string_view kBodyNotObject = "The request body must be a JSON object.";

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body is produced by this function writing to the connection after the headers
  // are sent (server-sent events). It returns when the client leaves or it has nothing more.
  std::function<void(std::ostream&)> stream;
  bool close_connection = false;

  std::optional<std::string_view> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // Replaces any header of that name.
  void set_header(std::string name, std::string value);
  // Adds without replacing (Set-Cookie).
  void add_header(std::string name, std::string value);
  void remove_header(std::string_view name);
  std::string mime_type() const;

  static Response json(const OrderedJson& value, int status = 200);
  static Response json(const Json& value, int status = 200);
  // A JSON answer that `write` writes straight into the body, for answers too large to build as
  // a document first; the same text and headers as `json`. `reserve` is the expected size, so
  // that a large body is allocated once instead of being copied as it grows.
  static Response json_written(const std::function<void(platform::JsonTextWriter&)>& write,
                               int status = 200, size_t reserve = 0);
  static Response text(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string body, int status = 200);
  static Response redirect(std::string location, int status = 302);
  // {"error": message}
  static Response error(int status, std::string_view message);

  // Each thread keeps the buffer of the last large body it sent for the next `json_written`
  // answer, so that a thread answering one large parse after another neither allocates nor
  // frees (and makes the heap consolidate) a buffer of hundreds of kilobytes per answer. Bodies
  // over kKeptBodyBytes are let go, which bounds what an idle thread holds.
  static constexpr size_t kKeptBodyBytes = 1024 * 1024;
  static void recycle_body(std::string&& body);
};

// A failure a handler raises to answer with a status and an error body.
class HttpError : public std::exception {
 public:
  HttpError(int status, std::string message) : status_(status), message_(std::move(message)) {}
  HttpError(int status, std::string message, OrderedJson extra)
      : status_(status), message_(std::move(message)), extra_(std::move(extra)) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return message_.c_str(); }
  Response to_response() const;

 private:
  int status_;
  std::string message_;
  OrderedJson extra_;  // extra keys of the error body
};

std::string url_decode(std::string_view text, bool plus_as_space);
std::string url_encode(std::string_view text);
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
std::map<std::string, std::string> parse_cookies(std::string_view header);
std::string_view reason_phrase(int status);

}  // namespace tavrin::http
