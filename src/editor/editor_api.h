// The route group "/api/editor" (`editor_api`): its gate, its request-reading rules, its own
// error answers, the editing routes over the editor core, saving and loading messages, and the
// connection-settings routes. Other editor features (anonymiser, extension bridge) add their
// routes to the group this builds, before it is mounted, and use the helpers below.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/router.h"
#include "platform/json_text.h"
#include "web/api_foundation.h"

namespace tavrin::editor {

using platform::OrderedJson;

inline constexpr std::string_view kNoContent = "No HL7 content supplied.";
inline constexpr std::string_view kMalformedJson = "The request body is not valid JSON.";
inline constexpr std::string_view kBodyNotObject = "The request body must be a JSON object.";
inline constexpr std::string_view kUnreadableForm = "The request body could not be read as a form.";
inline constexpr std::string_view kInternalError =
    "The server encountered an internal error and was unable to complete your request.";
inline constexpr std::string_view kNotFoundText = "The requested resource was not found.";

// The request as the editor group reads it. For a JSON request `values` is the decoded object
// (null and an empty body count as an empty map); for any other request it holds the form fields
// merged with the query parameters, a query parameter winning over a form field of the same name.
struct EditorRequest {
  OrderedJson values = OrderedJson::object();
  std::map<std::string, std::string> form;  // the form fields alone
  std::optional<std::string> file;          // the uploaded file named "file", as bytes
  // A multipart form: its fields are bytes, as its file is (a URL-encoded field is text).
  bool multipart = false;

  // Throws http::HttpError 400 (the group's "Bad request" answer) for a malformed JSON body, a
  // JSON body that is not an object, or a form that cannot be read.
  static EditorRequest read(const http::Request& request);

  // `values[key]` as text: a text as it is, null or absent as `fallback`, another value as its
  // JSON text.
  std::string text(std::string_view key, std::string_view fallback = "") const;
  // The message content: `content`, else the form field `content`, else the uploaded file. A
  // multipart field and the file are bytes, read by the character set their MSH-18 names as
  // received bytes are (EditorInvalidInput with the reason when they cannot be read in that set).
  std::string content() const;
};

// The group's flag rule: a JSON boolean by its value, null or absent false, any other value as
// trimmed text, true for "1", "on", "yes" or "true" in any case.
bool editor_flag(const OrderedJson& value);

// The group's own error answer: {"error": "Bad request" | "Not found" | "Insufficient storage"
// (a full disk, 507) | "Internal server error", "message": message}.
http::Response editor_error(int status, std::string_view message);

// Runs a handler with the group's error answers: invalid input becomes 400 with its message, a
// missing record 404, an HttpError of status 400, 404 or 500 the group's answer with its text,
// a full disk 507 "The database could not be written: the disk is full.", and any other failure
// 500 with the generic text (its own text may quote patient data).
http::Handler with_editor_errors(http::Handler handler);

// For routes whose failures may carry patient data: draws a correlation id (12 hexadecimal
// characters), writes "{summary} [{id}]: {kind of the error}" to the error log and gives the id.
std::string report_editor_failure(std::string_view summary, const std::exception& error);

// The group with its gate and every route described above.
std::shared_ptr<http::RouteGroup> make_editor_api_group(const web::WebContext& context);

}  // namespace tavrin::editor
