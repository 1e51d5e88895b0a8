#include "editor/editor_api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <set>
#include <sstream>
#include <typeinfo>

#include "editor/connection_settings.h"
#include "editor/editor_service.h"
#include "editor/errors.h"
#include "hl7/codec/answer_bound.h"
#include "hl7/codec/charset.h"
#include "hl7/codec/parser.h"
#include "hl7/definitions/catalog.h"
#include "hl7/profiles/stored_profiles.h"
#include "platform/crypto.h"
#include "platform/http/form.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/message_repository.h"
#include "platform/text.h"
#include "web/api_gate.h"
#include "web/session_auth.h"

namespace tavrin::editor {

using http::HttpError;
using http::Request;
using http::Response;

namespace {

void read_editor_form(const Request& request, EditorRequest& out) {
  try {
    http::FormData form = http::read_form(request);
    out.form = std::move(form.fields);
    if (form.file) out.file = std::move(form.file->data);
  } catch (const http::FormError&) {
    throw HttpError(400, std::string(kUnreadableForm));
  }
}

}  // namespace

EditorRequest EditorRequest::read(const Request& request) {
  EditorRequest out;
  if (request.is_json()) {
    if (platform::trim_view(request.body).empty()) return out;
    OrderedJson body = request.json_body();
    if (body.is_discarded()) throw HttpError(400, std::string(kMalformedJson));
    if (body.is_null()) return out;
    if (!body.is_object()) throw HttpError(400, std::string(kBodyNotObject));
    out.values = std::move(body);
    return out;
  }
  read_editor_form(request, out);
  out.multipart = request.mime_type() == "multipart/form-data";
  for (const auto& [name, value] : out.form) {
    // The multipart content is bytes, read by content() in their character set.
    if (!(out.multipart && name == "content")) out.values[name] = value;
  }
  // The query wins over a form field of the same name; its first value counts.
  std::set<std::string> seen;
  for (const auto& [name, value] : request.query) {
    if (seen.insert(name).second) out.values[name] = value;
  }
  return out;
}

std::string EditorRequest::text(std::string_view key, std::string_view fallback) const {
  const auto it = values.find(key);
  if (it == values.end()) return std::string(fallback);
  return platform::json_as_text(*it, platform::AsText::any, fallback);
}

std::string EditorRequest::content() const {
  std::string content = text("content");
  if (!content.empty()) return content;
  // Bytes are read by their character set as a received message is.
  auto read_bytes = [](const std::string& bytes) {
    hl7::ReceivedText received = hl7::read_received_text(bytes);
    if (received.refused()) throw EditorInvalidInput(received.refusal);
    return std::move(received.text);
  };
  const auto field = form.find("content");
  if (field != form.end() && !field->second.empty()) {
    return multipart ? read_bytes(field->second) : field->second;
  }
  if (file) return read_bytes(*file);
  return "";
}

bool editor_flag(const OrderedJson& value) { return platform::json_is_truthy(value); }

Response editor_error(int status, std::string_view message) {
  OrderedJson body = OrderedJson::object();
  body["error"] = status == 400                     ? "Bad request"
                  : status == 404                   ? "Not found"
                  : status == http::kDiskFullStatus ? "Insufficient storage"
                                                    : "Internal server error";
  body["message"] = std::string(message);
  return Response::json(body, status);
}

http::Handler with_editor_errors(http::Handler handler) {
  return [handler = std::move(handler)](Request& request) -> Response {
    try {
      return handler(request);
    } catch (const EditorInvalidInput& error) {
      return editor_error(400, error.what());
    } catch (const EditorNotFound& error) {
      return editor_error(404, error.what());
    } catch (const hl7::ProfileInvalidInput& error) {
      return editor_error(400, error.what());
    } catch (const hl7::ProfileNotFound& error) {
      return editor_error(404, error.what());
    } catch (const HttpError& error) {
      if (error.status() == 400 || error.status() == 404 || error.status() == 500) {
        return editor_error(error.status(), error.what());
      }
      return error.to_response();
    } catch (const std::exception& error) {
      std::cerr << "editor request failed: " << request.method << " " << request.path << " ("
                << http::failure_kind(error) << ")" << std::endl;
      if (http::is_disk_full(error)) {
        return editor_error(http::kDiskFullStatus, http::kDiskFullMessage);
      }
      return editor_error(500, kInternalError);
    } catch (...) {
      return editor_error(500, kInternalError);
    }
  };
}

std::string report_editor_failure(std::string_view summary, const std::exception& error) {
  const std::string correlation_id = platform::token_hex(6);
  std::cerr << summary << " [" << correlation_id << "]: " << http::failure_kind(error) << std::endl;
  return correlation_id;
}

namespace {

std::optional<std::string_view> version_of(const std::string& version) {
  if (version.empty()) return std::nullopt;
  return std::string_view(version);
}

Response no_content() { return Response::error(400, kNoContent); }

// An occurrence as a whole number: a JSON integer (or a number with no fraction) or a text of
// digits with an optional sign; anything else is the client's mistake.
int64_t occurrence_of(const OrderedJson& value) {
  if (value.is_null()) return 1;
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 9.0e18) {
      return static_cast<int64_t>(number);
    }
  } else if (value.is_string()) {
    if (const auto number = platform::parse_integer(value.get_ref<const std::string&>())) {
      return *number;
    }
  }
  throw EditorInvalidInput("Segment occurrence must be a whole number.");
}

std::vector<FieldUpdate> updates_of(const OrderedJson& value) {
  std::vector<FieldUpdate> updates;
  for (const auto& entry : value) {
    if (!entry.is_object()) {
      throw EditorInvalidInput("Each field update must be an object with path and value.");
    }
    FieldUpdate update;
    update.path = entry.contains("path") ? platform::json_as_text(entry["path"]) : "";
    update.value = entry.contains("value") ? platform::json_as_text(entry["value"]) : "";
    updates.push_back(std::move(update));
  }
  return updates;
}

// The MSH-12 of a built message: a custom profile's base version, else the version itself.
std::string header_version(const std::string& version, const hl7::ProfileSource& profiles) {
  if (version.empty()) return std::string(kDefaultEditorVersion);
  const auto profile = profiles.profile(version);
  if (!profile) return version;
  const auto base = profile->find("base_version");
  const std::string text =
      base != profile->end() && base->is_string() ? base->get<std::string>() : std::string();
  return text.empty() ? std::string(kDefaultEditorVersion) : text;
}

OrderedJson stored_message_answer(const OrderedJson& record) {
  static const char* const keys[] = {
      "id",         "message_raw",  "message_type",     "trigger_event", "hl7_version",
      "control_id", "sending_app",  "sending_facility", "receiving_app", "receiving_facility",
      "patient_id", "patient_name", "direction",        "created_at"};
  OrderedJson answer = OrderedJson::object();
  for (const char* key : keys) {
    const auto it = record.find(key);
    const bool empty = it == record.end() || it->is_null() ||
                       (it->is_string() && it->get_ref<const std::string&>().empty());
    answer[key] = empty ? OrderedJson(nullptr) : *it;
  }
  return answer;
}

using SharedConfig = std::shared_ptr<const platform::Config>;
using Profiles = hl7::StoredProfiles;

std::string query_version(const Request& request) {
  const auto version = request.query_param("version");
  return version && !version->empty() ? *version : std::string(kDefaultEditorVersion);
}

// ---- message editing ----------------------------------------------------------------------

Response health(Request&) {
  OrderedJson body = OrderedJson::object();
  body["status"] = "ok";
  body["service"] = "editor_api";
  return Response::json(body);
}

// The answers that carry a whole parse are written straight to the body: the path lookup of a
// message of some size is already thousands of entries. The body is reserved for the expected
// size of the description of `message`.
size_t answer_size(std::string_view message) {
  return hl7::count_message_values(message) * hl7::kDescribedValueBytes;
}

// `values`: count_message_values of the message, when the route has counted it already.
Response parse_answer(const EditorParseResult& result,
                      std::optional<size_t> values = std::nullopt) {
  const size_t reserved = values ? *values * hl7::kDescribedValueBytes : answer_size(result.raw());
  return Response::json_written([&](platform::JsonTextWriter& out) { result.write_json(out); }, 200,
                                reserved);
}

Response parse_route(Request& request, const SharedConfig& config, const Profiles& profiles) {
  const EditorRequest body = EditorRequest::read(request);
  const std::string content = body.content();
  if (content.empty()) return no_content();
  const size_t values = hl7::count_message_values(content);
  if (values > hl7::kMaxDescribedValues) {
    return Response::error(413, hl7::kMessageTooLargeToDescribe);
  }
  bool include_tree = true;
  if (const auto it = body.values.find("include_tree"); it != body.values.end()) {
    if (it->is_string()) {
      include_tree = !platform::is_falsey(it->get_ref<const std::string&>());
    } else {
      include_tree = platform::json_flag(*it, /*when_null=*/true);
    }
  }
  const std::string version = body.text("version");
  // The normalised text the answer describes has at most the values of the text as sent.
  return parse_answer(
      EditorService(config, &profiles).parse_message(content, version_of(version), include_tree),
      values);
}

Response validate_route(Request& request, const SharedConfig& config, const Profiles& profiles) {
  const EditorRequest body = EditorRequest::read(request);
  const std::string content = body.content();
  if (content.empty()) return no_content();
  const std::string version = body.text("version");
  return Response::json(
      EditorService(config, &profiles).validate_message(content, version_of(version)));
}

Response update_field_route(Request& request, const SharedConfig& config,
                            const Profiles& profiles) {
  const EditorRequest body = EditorRequest::read(request);
  const std::string content = body.content();
  if (content.empty()) return no_content();
  const std::string path = body.text("path");
  if (path.empty()) return Response::error(400, "Field path is required (e.g., MSH-3)");
  const std::string version = body.text("version");
  return parse_answer(EditorService(config, &profiles)
                          .update_field(content, path, body.text("value"), version_of(version)));
}

Response update_fields_route(Request& request, const SharedConfig& config,
                             const Profiles& profiles) {
  const EditorRequest body = EditorRequest::read(request);
  const std::string content = body.content();
  if (content.empty()) return no_content();
  const auto it = body.values.find("updates");
  if (it == body.values.end() || !it->is_array() || it->empty()) {
    return Response::error(400, "No field updates provided.");
  }
  const std::string version = body.text("version");
  return parse_answer(EditorService(config, &profiles)
                          .update_fields(content, updates_of(*it), version_of(version)));
}

Response add_segment_route(Request& request, const SharedConfig& config, const Profiles& profiles) {
  const EditorRequest body = EditorRequest::read(request);
  const std::string content = body.content();
  if (content.empty()) return no_content();
  const std::string segment = body.text("segment");
  if (segment.empty()) return Response::error(400, "Segment content is required.");
  // A `position` in the body is not honoured: the new segment always follows the last one.
  return parse_answer(EditorService(config, &profiles).add_segment(content, segment));
}

Response delete_segment_route(Request& request, const SharedConfig& config,
                              const Profiles& profiles) {
  const EditorRequest body = EditorRequest::read(request);
  const std::string content = body.content();
  if (content.empty()) return no_content();
  const std::string segment = body.text("segment");
  if (segment.empty()) return Response::error(400, "Segment name is required.");
  const auto it = body.values.find("occurrence");
  const int64_t occurrence = it == body.values.end() ? 1 : occurrence_of(*it);
  return parse_answer(
      EditorService(config, &profiles).delete_segment(content, segment, occurrence));
}

Response build_route(Request& request, const SharedConfig& config, const Profiles& profiles) {
  const EditorRequest body = EditorRequest::read(request);
  const std::string type = body.text("message_type", "ADT");
  const std::string event = body.text("trigger_event", "A01");
  const std::string version = body.text("version", kDefaultEditorVersion);
  const auto fields_it = body.values.find("fields");
  const OrderedJson fields =
      fields_it != body.values.end() && fields_it->is_object() ? *fields_it : OrderedJson::object();
  const EditorService editor(config, &profiles);
  const std::string raw =
      editor.build_message(type, event, header_version(version, profiles), fields);
  const EditorParseResult parsed = editor.parse_message(raw, version_of(version));
  return Response::json_written(
      [&](platform::JsonTextWriter& out) {
        out.begin_object();
        out.key("raw");
        out.value(raw);
        out.key("parsed");
        parsed.write_json(out);
        out.end_object();
      },
      200, answer_size(raw));
}

Response ack_route(Request& request, const SharedConfig& config, const Profiles& profiles) {
  const EditorRequest body = EditorRequest::read(request);
  const std::string content = body.content();
  if (content.empty()) return no_content();
  std::string code = body.text("code");
  if (code.empty()) code = "AA";
  std::string text = body.text("text");
  if (text.empty()) text = "Message accepted";
  OrderedJson answer = OrderedJson::object();
  answer["raw"] = EditorService(config, &profiles).create_ack(content, code, text);
  answer["ack_code"] = code;
  answer["ack_text"] = text;
  return Response::json(answer);
}

// ---- definitions --------------------------------------------------------------------------

Response segment_definition_route(Request& request, const SharedConfig& config,
                                  const Profiles& profiles) {
  const std::string name = platform::to_upper(request.path_params.at("segment_name"));
  return Response::json(
      EditorService(config, &profiles).get_segment_info(name, query_version(request)));
}

Response field_definition_route(Request& request, const SharedConfig& config,
                                const Profiles& profiles) {
  const std::string name = platform::to_upper(request.path_params.at("segment"));
  const int64_t position = request.path_id("position").value_or(-1);
  // A position beyond any field number names no field at all.
  if (position < 0 || position > 100000) throw HttpError(404, std::string(kNotFoundText));
  return Response::json(
      EditorService(config, &profiles)
          .get_field_info(name, static_cast<int>(position), query_version(request)));
}

Response search_definitions_route(Request& request, const SharedConfig& config,
                                  const Profiles& profiles) {
  const auto query = request.query_param("q");
  if (!query || query->empty()) return Response::error(400, "Search query is required.");
  return Response::json(
      EditorService(config, &profiles).search_definitions(*query, query_version(request)));
}

// ---- stored messages and settings ---------------------------------------------------------

Response save_route(Request& request, const SharedConfig& config, const Profiles& profiles) {
  const EditorRequest body = EditorRequest::read(request);
  const std::string content = body.content();
  if (content.empty()) return no_content();
  const std::string version = body.text("version");
  // The stored columns come from the header and the patient segment; no validation is kept.
  const hl7::ParsedMessage parsed = hl7::parse_message(content, version_of(version), &profiles);
  const hl7::MessageMetadata& metadata = parsed.summary;
  OrderedJson record = metadata.to_json();
  record["message_raw"] = content;
  record["direction"] = "EDITOR";
  record["source"] = "editor";
  const int64_t id = platform::MessageRepository(*config).create(record);
  OrderedJson answer = OrderedJson::object();
  answer["message_id"] = id;
  answer["message_type"] = metadata.message_type;
  answer["control_id"] = metadata.control_id;
  return Response::json(answer);
}

Response stored_message_route(Request& request, const SharedConfig& config, const Profiles&) {
  const int64_t id = request.path_id("message_id").value_or(-1);
  if (id == 0) return Response::error(400, "message_id is required.");
  const auto record = id < 0 ? std::nullopt : platform::MessageRepository(*config).get(id);
  if (!record) return Response::error(404, "Message not found.");
  return Response::json(stored_message_answer(*record));
}

OrderedJson settings_answer(const platform::Config& config, const OrderedJson& settings) {
  OrderedJson answer = OrderedJson::object();
  answer["stop_all_on_close"] = settings["stop_all_on_close"];
  answer["is_desktop"] = is_desktop_mode(config);
  return answer;
}

Response get_connection_settings_route(Request&, const SharedConfig& config, const Profiles&) {
  return Response::json(settings_answer(*config, load_connection_settings(*config)));
}

Response save_connection_settings_route(Request& request, const SharedConfig& config,
                                        const Profiles&) {
  const EditorRequest body = EditorRequest::read(request);
  std::optional<OrderedJson> given;
  if (const auto it = body.values.find("stop_all_on_close");
      it != body.values.end() && !it->is_null()) {
    given = *it;
  }
  const OrderedJson settings = save_connection_settings(*config, given);
  OrderedJson details = OrderedJson::object();
  details["stop_all_on_close"] = settings["stop_all_on_close"];
  platform::log_audit(*config, "CONNECTION_SETTINGS_UPDATED", platform::to_json_text(details),
                      web::actor(request));
  return Response::json(settings_answer(*config, settings));
}

using EditorHandler = Response (*)(Request&, const SharedConfig&, const Profiles&);

}  // namespace

std::shared_ptr<http::RouteGroup> make_editor_api_group(const web::WebContext& context) {
  auto config = context.config;
  auto group =
      std::make_shared<http::RouteGroup>("editor_api", "/api/editor", http::Access::signed_in);
  group->before(web::make_api_gate(config, {.auth_required_when_absent = true}));
  // Reading and checking a message pass the gate unchecked; the operator guard still runs.
  constexpr auto kOpen = http::Access::open;

  // The custom profiles of this configuration's data directory, for every parse and definition
  // look-up of the group.
  auto profiles = std::make_shared<const Profiles>(config->text("DATA_DIR"));
  // Every editing route: the role guard, then the route with the group's error answers.
  const auto operator_route = [config, profiles](EditorHandler handler) {
    return web::api_role_required(config, "operator",
                                  with_editor_errors([config, profiles, handler](Request& request) {
                                    return handler(request, config, *profiles);
                                  }));
  };

  group->get("/health", kOpen, health);
  group->post("/parse", kOpen, operator_route(parse_route));
  group->post("/validate", kOpen, operator_route(validate_route));
  group->post("/field", operator_route(update_field_route));
  group->post("/fields", operator_route(update_fields_route));
  group->post("/segment", operator_route(add_segment_route));
  group->del("/segment", operator_route(delete_segment_route));
  group->post("/build", kOpen, operator_route(build_route));
  group->post("/ack", operator_route(ack_route));
  group->get("/definition/segment/<segment_name>", kOpen, operator_route(segment_definition_route));
  group->get("/definition/field/<segment>/<int:position>", kOpen,
             operator_route(field_definition_route));
  group->get("/definition/search", kOpen, operator_route(search_definitions_route));
  group->post("/save", operator_route(save_route));
  group->get("/messages/<int:message_id>", operator_route(stored_message_route));
  group->get("/connection-settings", operator_route(get_connection_settings_route));
  group->post("/connection-settings", operator_route(save_connection_settings_route));
  return group;
}

}  // namespace tavrin::editor
