#include "hl7/routes/hl7_routes.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/codec/answer_bound.h"
#include "hl7/codec/charset.h"
#include "hl7/codec/validation.h"
#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"
#include "hl7/profiles/stored_profiles.h"
#include "platform/http/form.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/text.h"
#include "web/session_auth.h"

namespace tavrin::hl7 {

using http::HttpError;
using http::Request;
using http::Response;
using platform::OrderedJson;

namespace {

constexpr std::string_view kProfileNotFoundText = "Custom profile not found.";
constexpr std::string_view kRuleNotFoundText = "Field rule not found.";
constexpr std::string_view kNoContent = "No HL7 content supplied.";
constexpr std::string_view kUnreadableForm = "The form data could not be read.";

std::string query_or(const Request& request, std::string_view name, std::string_view fallback) {
  auto value = request.query_param(name);
  return value ? *value : std::string(fallback);
}

std::string version_of(const Request& request) {
  return query_or(request, "version", kDefaultVersion);
}

// The first of `keys` whose value in the body is a non-empty text; values of other kinds count
// as absent, so that a number or a list in a text's place never reaches the store or the parser.
std::string first_text(const OrderedJson& body, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return "";
}

// ---- form bodies --------------------------------------------------------------------------

// The fields of a URL-encoded or multipart body; an empty form for any other media type.
http::FormData read_request_form(const Request& request) {
  try {
    return http::read_form(request);
  } catch (const http::FormError&) {
    throw HttpError(400, std::string(kUnreadableForm));
  }
}

// ---- parse and validate -------------------------------------------------------------------

struct MessageInput {
  std::string content;
  std::optional<std::string> version;  // a request suppresses MSH-12 and profile detection
  // The warning of a form field or an uploaded file read as windows-1252 for want of a
  // character set.
  std::optional<ValidationIssue> charset_warning;
};

// The message text from the JSON body (`content`, `message`, `raw`), else from the form fields
// of the same first two names, else from the uploaded file; the version from the body, else from
// the form.
MessageInput message_input(const Request& request) {
  const OrderedJson body = web::payload(request);
  const http::FormData form = read_request_form(request);
  MessageInput input;
  input.content = first_text(body, {"content", "message", "raw"});
  std::string version = first_text(body, {"version"});
  if (version.empty()) version = form.field("version");
  // Bytes are read by their character set as a received message is.
  auto read_bytes = [&input](std::string bytes) {
    ReceivedText received = read_received_text(std::move(bytes));
    if (received.refused()) throw HttpError(400, received.refusal);
    input.charset_warning = charset_warning(received);
    input.content = std::move(received.text);
  };
  // A URL-encoded field is text, as a JSON body is; a multipart field is bytes, as a file is.
  const bool multipart = request.mime_type() == "multipart/form-data";
  if (input.content.empty() && !multipart) input.content = form.field("content");
  if (input.content.empty() && !multipart) input.content = form.field("message");
  if (input.content.empty() && multipart) {
    std::string field = form.field("content");
    if (field.empty()) field = form.field("message");
    if (!field.empty()) read_bytes(std::move(field));
  }
  if (input.content.empty() && form.file) read_bytes(form.file->data);
  if (input.content.empty()) throw HttpError(400, std::string(kNoContent));
  if (!version.empty()) input.version = std::move(version);
  return input;
}

ParsedMessage parse_input(const MessageInput& input, const ProfileSource* profiles) {
  ParsedMessage parsed = parse_and_validate(
      input.content, input.version ? std::optional<std::string_view>(*input.version) : std::nullopt,
      profiles);
  if (input.charset_warning && parsed.validation) {
    parsed.validation->insert(parsed.validation->begin(), *input.charset_warning);
  }
  return parsed;
}

ParsedMessage parse_request(const Request& request, const ProfileSource* profiles) {
  return parse_input(message_input(request), profiles);
}

// ---- catalog answers ----------------------------------------------------------------------

OrderedJson versions_json(const ProfileSource* profiles) {
  OrderedJson list = OrderedJson::array();
  for (const auto& option : available_versions(profiles)) list.push_back(option.to_json());
  return list;
}

template <class Records>
OrderedJson list_json(const Records& records) {
  OrderedJson list = OrderedJson::array();
  for (const auto& record : records) list.push_back(record.to_json());
  return list;
}

OrderedJson structure_json(const DefinitionCatalog& catalog, std::string_view message_type) {
  if (const MessageStructure* structure = catalog.structure(message_type)) {
    return structure->to_json();
  }
  OrderedJson empty = OrderedJson::object();
  empty["required_segments"] = OrderedJson::array();
  return empty;
}

// Puts `first` ahead of every key of `definition`; a key of the definition with the same name
// keeps the leading place and takes the definition's value.
OrderedJson lead_with(OrderedJson first, const OrderedJson& definition) {
  if (definition.is_object()) {
    for (auto it = definition.begin(); it != definition.end(); ++it) first[it.key()] = it.value();
  }
  return first;
}

// ---- profile changes ----------------------------------------------------------------------

// Which text a store's not-found error is answered with: the field-review routes tell a missing
// rule from a missing profile, every other route names the profile.
enum class NotFound { profile, rule_or_profile };

// Runs one store operation and maps the store's errors. The work itself clears the cache and
// audits only after the store succeeded, so a failed change leaves neither behind.
Response store_call(NotFound mode, const std::function<Response()>& work) {
  try {
    return work();
  } catch (const FieldRuleNotFound&) {
    return Response::error(
        404, mode == NotFound::rule_or_profile ? kRuleNotFoundText : kProfileNotFoundText);
  } catch (const ProfileNotFound&) {
    return Response::error(404, kProfileNotFoundText);
  } catch (const ProfileInvalidInput& error) {
    return Response::error(400, error.what());
  } catch (const ProfileIndexUnreadable& error) {
    // The stored profiles are kept as they are until someone repairs the index: the profile
    // service is refusing changes, not failing on this request's input.
    return Response::error(503, error.what());
  }
}

OrderedJson profile_answer(const OrderedJson& profile, const ProfileSource* profiles) {
  OrderedJson answer = OrderedJson::object();
  answer["profile"] = profile;
  answer["catalog"] =
      get_catalog(platform::member_as_text(profile, "id", platform::AsText::string, ""), profiles)
          ->to_json();
  return answer;
}

std::string review_status_of(const OrderedJson& body) {
  return first_text(body, {"review_status", "status"});
}

DataDir data_dir_of(const platform::Config& config) {
  return std::filesystem::path(config.text("DATA_DIR"));
}

void audit(const platform::Config& config, const Request& request, std::string_view action,
           const std::string& details) {
  platform::log_audit(config, action, details, web::actor(request));
}

std::string id_of(const OrderedJson& record, std::string_view fallback) {
  return platform::member_as_text(record, "id", platform::AsText::string, fallback);
}

// ---- catalog reads ------------------------------------------------------------------------

Response definition_all(Request& request, const ProfileSource* profiles) {
  OrderedJson catalog = get_catalog(version_of(request), profiles)->to_json();
  catalog["available_versions"] = versions_json(profiles);
  return Response::json(catalog);
}

Response definition_options(Request& request, const ProfileSource* profiles) {
  const std::string version = version_of(request);
  const std::string message_type = query_or(request, "message_type", "");
  const CatalogPtr catalog = get_catalog(version, profiles);
  const ReferenceSummary reference = reference_summary(version, profiles);
  OrderedJson answer = OrderedJson::object();
  answer["version"] = reference.version;
  answer["available_versions"] = versions_json(profiles);
  answer["message_types"] = list_json(list_message_type_options(version, profiles));
  answer["segments"] = list_json(list_segment_options(version, message_type, profiles));
  answer["message_structure"] = structure_json(*catalog, message_type);
  answer["reference"] = reference.to_json();
  return Response::json(answer);
}

Response definition_reference(Request& request, const ProfileSource* profiles) {
  return Response::json(reference_summary(version_of(request), profiles).to_json());
}

Response definition_search(Request& request, const ProfileSource* profiles) {
  OrderedJson answer = OrderedJson::object();
  answer["results"] =
      list_json(search_catalog(query_or(request, "q", ""), version_of(request), 25, profiles));
  return Response::json(answer);
}

Response definition_segment(Request& request, const ProfileSource* profiles) {
  const std::string name = platform::to_upper(request.path_params.at("segment_name"));
  OrderedJson first = OrderedJson::object();
  first["id"] = name;
  return Response::json(
      lead_with(std::move(first), get_segment(name, version_of(request), profiles).to_json()));
}

Response definition_field(Request& request, const ProfileSource* profiles) {
  const std::string name = platform::to_upper(request.path_params.at("segment_name"));
  const auto number = platform::parse_integer(request.path_params.at("field_number"));
  if (!number || *number > INT_MAX) return Response::error(400, "Field number is too large.");
  OrderedJson first = OrderedJson::object();
  first["segment"] = name;
  first["field_number"] = static_cast<int>(*number);
  return Response::json(lead_with(
      std::move(first),
      get_field(name, static_cast<int>(*number), version_of(request), profiles).to_json()));
}

Response definition_message_type(Request& request, const ProfileSource* profiles) {
  const std::string& type = request.path_params.at("message_type");
  const std::string version = version_of(request);
  OrderedJson first = OrderedJson::object();
  first["id"] = type;
  OrderedJson answer =
      lead_with(std::move(first), get_message_type(type, version, profiles).to_json());
  answer["structure"] = structure_json(*get_catalog(version, profiles), type);
  return Response::json(answer);
}

// ---- custom profiles ----------------------------------------------------------------------

Response list_custom_profiles(Request&, const platform::Config& config, const ProfileSource*) {
  OrderedJson answer = OrderedJson::object();
  answer["profiles"] = OrderedJson::array();
  for (auto& profile : list_profiles(data_dir_of(config))) {
    answer["profiles"].push_back(std::move(profile));
  }
  return Response::json(answer);
}

// The name, base version and description come from the form, else from the JSON body; the
// uploaded file, when there is one, is the interface document to draft the rules from.
Response create_custom_profile(Request& request, const platform::Config& config,
                               const ProfileSource* profiles) {
  const OrderedJson body = web::payload(request);
  const http::FormData form = read_request_form(request);
  const auto form_or_body = [&](std::string_view key) {
    std::string value = form.field(std::string(key));
    return value.empty() ? first_text(body, {key}) : value;
  };
  const std::string name = form_or_body("name");
  if (name.empty()) return Response::error(400, "Profile name is required.");
  std::string base_version = form_or_body("base_version");
  if (base_version.empty()) base_version = std::string(kDefaultVersion);
  const std::string description = form_or_body("description");

  return store_call(NotFound::profile, [&]() {
    std::istringstream bytes(form.file ? form.file->data : std::string());
    std::optional<UploadedDocument> document;
    if (form.file) document = UploadedDocument{&bytes, form.file->file_name};
    const OrderedJson profile =
        create_profile(name, base_version, description, document, data_dir_of(config));
    clear_catalog_cache();
    audit(config, request, "CUSTOM_HL7_PROFILE_CREATED",
          "Created custom HL7 profile " + id_of(profile, ""));
    OrderedJson answer = OrderedJson::object();
    answer["profile"] = profile;
    answer["available_versions"] = versions_json(profiles);
    return Response::json(answer, 201);
  });
}

Response get_custom_profile(Request& request, const platform::Config& config,
                            const ProfileSource* profiles) {
  const auto profile = get_profile(request.path_params.at("profile_id"), data_dir_of(config));
  if (!profile) return Response::error(404, kProfileNotFoundText);
  return Response::json(profile_answer(*profile, profiles));
}

Response delete_custom_profile(Request& request, const platform::Config& config,
                               const ProfileSource* profiles) {
  const std::string& profile_id = request.path_params.at("profile_id");
  return store_call(NotFound::profile, [&]() {
    const std::string id = id_of(delete_profile(profile_id, data_dir_of(config)), profile_id);
    clear_catalog_cache();
    audit(config, request, "CUSTOM_HL7_PROFILE_DELETED", "Deleted custom HL7 profile " + id);
    OrderedJson answer = OrderedJson::object();
    answer["deleted"] = id;
    answer["available_versions"] = versions_json(profiles);
    return Response::json(answer);
  });
}

Response put_field_override(Request& request, const platform::Config& config,
                            const ProfileSource* profiles) {
  const std::string& profile_id = request.path_params.at("profile_id");
  const std::string& field_path = request.path_params.at("field_path");
  const OrderedJson rule_input = web::payload(request);
  return store_call(NotFound::profile, [&]() {
    const OrderedJson profile =
        upsert_field_override(profile_id, field_path, rule_input, data_dir_of(config));
    clear_catalog_cache();
    audit(config, request, "CUSTOM_HL7_PROFILE_FIELD_UPDATED",
          "Updated " + field_path + " for custom HL7 profile " + profile_id);
    return Response::json(profile_answer(profile, profiles));
  });
}

Response patch_profile_review_status(Request& request, const platform::Config& config,
                                     const ProfileSource* profiles) {
  const std::string& profile_id = request.path_params.at("profile_id");
  const std::string status = review_status_of(web::payload(request));
  return store_call(NotFound::profile, [&]() {
    const OrderedJson profile =
        update_profile_review_status(profile_id, status, data_dir_of(config));
    clear_catalog_cache();
    audit(config, request, "CUSTOM_HL7_PROFILE_REVIEW_STATUS_UPDATED",
          "Updated custom HL7 profile " + id_of(profile, profile_id) + " review status to " +
              platform::member_as_text(profile, "review_status", platform::AsText::string, status));
    return Response::json(profile_answer(profile, profiles));
  });
}

// The router's rest-of-path parameter takes every remaining segment, so the single-field review
// route is one path pattern ending in "/review-status"; the bulk route's literal path outranks it.
Response patch_field_review_status(Request& request, const platform::Config& config,
                                   const ProfileSource* profiles) {
  constexpr std::string_view suffix = "/review-status";
  const std::string& rest = request.path_params.at("rest");
  if (rest.size() <= suffix.size() || !rest.ends_with(suffix)) throw HttpError(404, "Not Found");
  const std::string& profile_id = request.path_params.at("profile_id");
  const std::string field_path = rest.substr(0, rest.size() - suffix.size());
  const std::string status = review_status_of(web::payload(request));
  return store_call(NotFound::rule_or_profile, [&]() {
    const OrderedJson profile =
        update_field_review_status(profile_id, field_path, status, data_dir_of(config));
    clear_catalog_cache();
    audit(config, request, "CUSTOM_HL7_PROFILE_FIELD_REVIEW_UPDATED",
          "Marked " + field_path + " for custom HL7 profile " + profile_id + " as " + status);
    return Response::json(profile_answer(profile, profiles));
  });
}

Response patch_bulk_review_status(Request& request, const platform::Config& config,
                                  const ProfileSource* profiles) {
  const std::string& profile_id = request.path_params.at("profile_id");
  const OrderedJson body = web::payload(request);
  const std::string status = review_status_of(body);
  std::vector<std::string> paths;
  auto list = body.find("paths");
  if (list != body.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (item.is_string()) paths.push_back(item.get<std::string>());
    }
  }
  return store_call(NotFound::rule_or_profile, [&]() {
    const BulkReviewResult result =
        bulk_update_field_review_status(profile_id, paths, status, data_dir_of(config));
    clear_catalog_cache();
    audit(config, request, "CUSTOM_HL7_PROFILE_FIELD_REVIEW_BULK_UPDATED",
          "Marked " + std::to_string(result.updated_count) + " fields for custom HL7 profile " +
              profile_id + " as " + status);
    OrderedJson answer = profile_answer(result.profile, profiles);
    answer["updated_count"] = result.updated_count;
    return Response::json(answer);
  });
}

Response reextract_custom_profile(Request& request, const platform::Config& config,
                                  const ProfileSource* profiles) {
  const std::string& profile_id = request.path_params.at("profile_id");
  return store_call(NotFound::profile, [&]() {
    const OrderedJson profile = reextract_profile(profile_id, data_dir_of(config));
    clear_catalog_cache();
    audit(config, request, "CUSTOM_HL7_PROFILE_REEXTRACTED",
          "Re-extracted custom HL7 profile " + id_of(profile, profile_id));
    return Response::json(profile_answer(profile, profiles));
  });
}

// ---- parse and validate -------------------------------------------------------------------

Response parse_route(Request& request, const ProfileSource* profiles) {
  const MessageInput input = message_input(request);
  if (count_message_values(input.content) > kMaxDescribedValues) {
    return Response::error(413, kMessageTooLargeToDescribe);
  }
  const ParsedMessage parsed = parse_input(input, profiles);
  return Response::json_written([&](platform::JsonTextWriter& out) { parsed.write_json(out); }, 200,
                                count_message_values(parsed.raw()) * kDescribedValueBytes);
}

Response validate_route(Request& request, const ProfileSource* profiles) {
  const ParsedMessage parsed = parse_request(request, profiles);
  OrderedJson answer = OrderedJson::object();
  answer["validation"] = OrderedJson::array();
  if (parsed.validation) {
    for (const auto& issue : *parsed.validation) answer["validation"].push_back(issue.to_json());
  }
  answer["summary"] = parsed.summary.to_json();
  return Response::json(answer);
}

using ConfigHandler = Response (*)(Request&, const platform::Config&, const ProfileSource*);
using CatalogHandler = Response (*)(Request&, const ProfileSource*);

}  // namespace

void add_hl7_routes(http::RouteGroup& api, const web::WebContext& context) {
  auto config = context.config;
  // The custom profiles of this configuration's data directory, for every catalog read and
  // parse of these routes; the profile changes write to the same directory.
  std::shared_ptr<const ProfileSource> stored =
      std::make_shared<const StoredProfiles>(config->text("DATA_DIR"));
  const auto with_config = [config, stored](ConfigHandler handler) -> http::Handler {
    return [config, stored, handler](Request& request) {
      return handler(request, *config, stored.get());
    };
  };
  const auto with_profiles = [stored](CatalogHandler handler) -> http::Handler {
    return [stored, handler](Request& request) { return handler(request, stored.get()); };
  };
  const auto signed_in = [config](http::Handler handler) {
    return web::api_login_required(config, std::move(handler));
  };
  const auto operator_only = [config](http::Handler handler) {
    return web::api_role_required(config, "operator", std::move(handler));
  };

  api.get("/definition/all", signed_in(with_profiles(definition_all)));
  api.get("/definition/options", http::Access::open, signed_in(with_profiles(definition_options)));
  api.get("/definition/reference", signed_in(with_profiles(definition_reference)));
  api.get("/definition/search", signed_in(with_profiles(definition_search)));
  api.get("/definition/segment/<segment_name>", signed_in(with_profiles(definition_segment)));
  api.get("/definition/field/<segment_name>/<int:field_number>",
          signed_in(with_profiles(definition_field)));
  api.get("/definition/message-type/<message_type>",
          signed_in(with_profiles(definition_message_type)));

  const std::string profiles = "/definition/custom-profiles";
  const std::string profile = profiles + "/<profile_id>";
  api.get(profiles, signed_in(with_config(list_custom_profiles)));
  api.post(profiles, operator_only(with_config(create_custom_profile)));
  api.get(profile, signed_in(with_config(get_custom_profile)));
  api.del(profile, operator_only(with_config(delete_custom_profile)));
  api.put(profile + "/field-overrides/<path:field_path>",
          operator_only(with_config(put_field_override)));
  api.patch(profile + "/review-status", operator_only(with_config(patch_profile_review_status)));
  api.patch(profile + "/field-overrides/<path:rest>",
            operator_only(with_config(patch_field_review_status)));
  api.patch(profile + "/field-overrides/review-status",
            operator_only(with_config(patch_bulk_review_status)));
  api.post(profile + "/reextract", operator_only(with_config(reextract_custom_profile)));

  api.post("/parse", operator_only(with_profiles(parse_route)));
  api.post("/validate", operator_only(with_profiles(validate_route)));
}

}  // namespace tavrin::hl7
