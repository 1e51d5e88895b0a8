/*
 * Gives handlers their lookups over a parsed Request and builds the Response they return. Header
 * lookups on both records share find_header, and the JSON readers stack: mime_type feeds is_json,
 * which gates json_body, whose result json_object_body narrows to an object. A refusal in these
 * readers is thrown as HttpError, which to_response turns into a JSON error body. Free functions
 * decode query strings and cookies. The one piece of shared state is a per-thread buffer that
 * recycle_body fills and json_written takes.
 */
#include "platform/http/http_message.h"

#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::http {

using platform::iequals;
using platform::to_lower;
using platform::trim_view;

// The first match wins. The result is a view into the list, so it must not be used after that
// header is changed or removed, or after the list grows.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string Request::header_or(std::string_view name, std::string_view fallback) const {
  const auto value = header(name);
  // The fallback covers only an absent header; one that is present with an empty value yields the
  // empty string. The copy lets the result outlive the header list.
  return std::string(value ? *value : fallback);
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    // Names compare exactly here, with regard to case, unlike header names.
    if (key == name) return value;
  }
  return std::nullopt;
}

int64_t Request::query_integer(std::string_view name, int64_t fallback) const {
  const auto value = query_param(name);
  if (!value) return fallback;
  return platform::parse_integer(*value).value_or(fallback);
}

std::optional<int64_t> Request::path_id(std::string_view name) const {
  const auto it = path_params.find(std::string(name));
  if (it == path_params.end() || it->second.empty()) return std::nullopt;
  // Checking for digits before parsing keeps out signs and spaces, so "-5" and "+5" are no ids
  // although they may read as numbers elsewhere.
  for (const char c : it->second) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return platform::parse_integer(it->second);
}

int64_t Request::path_id_or_404(std::string_view name) const {
  const auto id = path_id(name);
  if (!id) throw HttpError(404, "Not found");
  return *id;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  const auto it = cookies.find(std::string(name));
  if (it == cookies.end()) return std::nullopt;
  return it->second;
}

// Cuts the value at the first semicolon, then trims and lowers it: "Text/HTML ; charset=utf-8"
// becomes "text/html". An absent header gives an empty string, which matches no media type.
static std::string mime_of(std::optional<std::string_view> content_type) {
  if (!content_type) return "";
  std::string_view value = *content_type;
  const size_t semicolon = value.find(';');
  if (semicolon != std::string_view::npos) value = value.substr(0, semicolon);
  return to_lower(trim_view(value));
}

std::string Request::mime_type() const { return mime_of(header("Content-Type")); }

bool Request::is_json() const {
  const std::string mime = mime_type();
  return mime == "application/json" ||
         (mime.starts_with("application/") && mime.ends_with("+json"));
}

OrderedJson Request::json_body() const {
  if (!is_json()) return OrderedJson(OrderedJson::value_t::discarded);
  // The depth is checked on the raw text, before a document is built from it. A body of another
  // media type has already returned above and is not measured.
  if (platform::json_too_deep(body)) {
    throw HttpError(
        400, "JSON body nests deeper than " + std::to_string(platform::kMaxJsonDepth) + " levels.");
  }
  return platform::parse_json_or_discarded(body);
}

OrderedJson Request::json_object_body() const {
  OrderedJson parsed = json_body();
  if (parsed.is_object()) return parsed;
  // A discarded value is tested first, so json_truth is asked only about a value that did parse.
  // For example, [] gives an empty object here, while [1] falls through to the 400.
  if (parsed.is_discarded() || !platform::json_truth(parsed)) return OrderedJson::object();
  throw HttpError(400, std::string(kBodyNotObject));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

void Response::set_header(std::string name, std::string value) {
  // Removal ignores case, so setting "content-type" also drops an existing "Content-Type". It must
  // come before the move below, which gives the name away. The new header goes to the end of the
  // list.
  remove_header(name);
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& item) { return iequals(item.first, name); });
}

std::string Response::mime_type() const { return mime_of(header("Content-Type")); }

// Shared by both JSON overloads, so their answers have the same headers and the same closing
// newline.
template <class J>
static Response json_response(const J& value, int status) {
  Response response;
  response.status = status;
  response.body = platform::to_json_text(value);
  response.body.push_back('\n');
  response.set_header("Content-Type", "application/json");
  return response;
}

Response Response::json(const OrderedJson& value, int status) {
  return json_response(value, status);
}
Response Response::json(const Json& value, int status) { return json_response(value, status); }

namespace {

// Being thread-local, the buffer needs no lock, but a body helps only later answers written on the
// thread that recycled it.
thread_local std::string kept_body;

}  // namespace

void Response::recycle_body(std::string&& body) {
  // Capacity, not length, decides, since the allocation is what is being kept. With 300 KB kept, a
  // body of 200 KB is ignored and one of 500 KB replaces it. A refused body is not moved from, so
  // it stays with the caller.
  if (body.capacity() > kKeptBodyBytes || body.capacity() <= kept_body.capacity()) return;
  kept_body = std::move(body);
}

Response Response::json_written(const std::function<void(platform::JsonTextWriter&)>& write,
                                int status, size_t reserve) {
  Response response;
  response.status = status;
  // Takes the kept buffer over for this answer. The old text is cleared before writing, and the
  // reserve allocates only if the capacity is smaller than requested. The buffer does not return
  // by itself: recycle_body has to be called with the body once it is no longer needed.
  response.body = std::move(kept_body);
  response.body.clear();
  response.body.reserve(reserve);
  platform::JsonTextWriter out(response.body);
  write(out);
  response.body.push_back('\n');
  response.set_header("Content-Type", "application/json");
  return response;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.set_header("Content-Type", std::move(content_type));
  return response;
}

Response Response::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}

Response Response::redirect(std::string location, int status) {
  Response response = html("<!doctype html>\n<title>Redirecting</title>\n", status);
  response.set_header("Location", std::move(location));
  return response;
}

Response Response::error(int status, std::string_view message) {
  OrderedJson body = OrderedJson::object();
  body["error"] = message;
  return json(body, status);
}

Response HttpError::to_response() const {
  OrderedJson body = OrderedJson::object();
  body["error"] = message_;
  if (extra_.is_object()) {
    // Extra keys are written after "error", so an extra key of that same name replaces the
    // message. Without extras the value is null, not an object, and the loop is skipped.
    for (auto it = extra_.begin(); it != extra_.end(); ++it) body[it.key()] = it.value();
  }
  return Response::json(body, status_);
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%41" is 4 * 16 + 1 = 65, the letter A, and "%2541" becomes "%41", not
// "A". An incomplete or invalid escape such as "%4" or "%zz" is kept as it stands. An escaped
// plus, "%2B", stays a plus even with plus_as_space, because decoded bytes skip that replacement.
std::string url_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string url_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 0x7f positive, so the shift below gives a digit index from
  // 0 to 15; byte 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (safe) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

// Splits on the raw separators before decoding, so an escaped "&" or "=" stays inside its name or
// value. Only the first "=" divides a piece: "a=b=c&&d" gives a with "b=c" and d with an empty
// value, and the empty piece is skipped. Repeated names are all kept, in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> items;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        items.emplace_back(url_decode(piece, true), "");
      } else {
        items.emplace_back(url_decode(piece.substr(0, eq), true),
                           url_decode(piece.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return items;
}

std::map<std::string, std::string> parse_cookies(std::string_view header) {
  std::map<std::string, std::string> cookies;
  for (const auto& piece : platform::split(header, ';')) {
    const std::string_view item = trim_view(piece);
    const size_t eq = item.find('=');
    // A piece without "=" or with nothing before it has no usable name and is skipped; the rest of
    // the header is still read.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(trim_view(item.substr(0, eq)));
    std::string_view value = trim_view(item.substr(eq + 1));
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    // Values are not percent-decoded.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    cookies.emplace(std::move(name), std::string(value));  // the first of a name wins
  }
  return cookies;
}

// The views point at string literals, so they stay valid for the whole run. A status that is not
// listed gives an empty phrase, which the caller must expect.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

}  // namespace tavrin::http
