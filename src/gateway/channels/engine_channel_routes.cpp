/*
 * Serves the gateway's channel and engine route endpoints by offering each request to the
 * interface engine and, with one exception, pairing it with an answer worked out from the local
 * repositories. The two registration functions at the end bind a pattern to an engine path builder
 * and a local function; `local` wraps that function as the fallback handed to `proxy`. When the
 * fallback runs, it gets the engine client's error and builds a `Local`, through which the local
 * functions reach the settings, the services and the answer format. Local writes follow one order:
 * find the row, check the body, store, audit where the action is audited, then answer.
 */
#include "gateway/channels/engine_channel_routes.h"

#include <string>
#include <utility>

#include "engine/channels/channel_management.h"
#include "engine/delivery/destination_connectors.h"
#include "gateway/api/gateway_frame.h"
#include "gateway/api/interface_engine_api.h"
#include "gateway/channels/channel_views.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "platform/text.h"
#include "web/api_foundation.h"

namespace tavrin::gateway {

using http::Request;
using http::Response;
using platform::ChannelRepository;
using platform::EngineRouteRepository;
using platform::field;
using platform::ProcessingDefinitionRepository;

namespace {

using Shared = std::shared_ptr<const platform::Config>;

// Prefix of the engine's own paths; the patterns registered at the end of the file leave it out.
constexpr std::string_view kApi = "/api/v1";

Response not_found(std::string_view what) { return Response::error(404, what); }

// One local answer's context: the settings, the services and the engine's failure.
struct Local {
  // Held by reference, as is the context, so a `Local` must not outlive the call it is built for;
  // `local` makes one on the stack for each fallback.
  const platform::Config& config;
  const web::WebContext& context;
  // Text of the engine client's error, passed on with each answer made through `answer`; refusals
  // go out through `Response::error` and do not carry it.
  std::string external_error;

  Response answer(OrderedJson data, int status = 200) const {
    return local_response(config, std::move(data), status, external_error);
  }
  // Uses the default mask, so configuration secrets leave masked. The shared pointer returned by
  // `listener_manager_of` lives until the end of the full expression, which keeps the raw pointer
  // valid during the call; a null one counts as no listener running.
  OrderedJson view(const OrderedJson& channel) const {
    return engine_channel(config, channel, listener_manager_of(context).get());
  }
};

// A route's local answer from a function of the local context and the request.
template <class Fn>
LocalAnswer local(const web::WebContext& context, Request& request, Fn fn) {
  // The context and the request are captured by reference, so the returned function has to run
  // before either goes away. The callers here pass it straight to `proxy` inside the request
  // handler; storing it for later would leave it dangling.
  return [&context, &request, fn](const InterfaceEngineClientError& error) {
    const Local here{*context.config, context, error.what()};
    return fn(here, request);
  };
}

// Builds the engine's path for one channel: a segment of 7 with the suffix "/start" gives
// "/api/v1/channels/7/start".
std::string channel_path(Request& request, std::string_view suffix = "") {
  return std::string(kApi) + "/channels/" + engine_segment(request, "channel_id") +
         std::string(suffix);
}

// The gateway body with `name`, `description` and the side's configuration taken from the
// stored channel where the body leaves them out, so that an edit of one field loses nothing.
OrderedJson rebuilt_row(const OrderedJson& body, const OrderedJson& stored) {
  // Has to come before the object test below, which would treat a `config` of another kind, such
  // as a text, just like a missing one and quietly keep the stored configuration.
  platform::ChannelSpec::refuse_wrong_config_kind(field(body, "config"), "config", false);
  // Taken from the body as sent. Asking `filled` further down would give true every time, because
  // direction and protocol are filled in there.
  const bool names_shape = body.contains("direction") || body.contains("protocol");
  const bool names_config = field(body, "config").is_object();
  OrderedJson filled = body;
  // Tests for presence, not for content: a body that sends an empty description clears it, while a
  // body without the key keeps the stored one.
  for (const char* key : {"name", "description"}) {
    if (!filled.contains(key)) filled[key] = field(stored, key);
  }
  // The direction must be filled in before `unmask_channel_config` runs, since that call picks the
  // stored side to merge with by the body's direction.
  if (!filled.contains("direction")) filled["direction"] = channel_direction(stored);
  if (!filled.contains("protocol")) filled["protocol"] = channel_protocol(stored);
  // Merges a partly masked configuration over the stored one. A mask that cannot be resolved
  // throws `UnresolvedMaskedValueError`, which `local_update_channel` turns into a 400.
  const OrderedJson unmasked = unmask_channel_config(filled, stored);
  // Case and surrounding blanks do not matter, so " Inbound " counts as inbound; any other text
  // selects the destination side.
  const bool inbound =
      platform::to_lower(platform::trim(platform::member_as_text(unmasked, "direction"))) ==
      "inbound";
  // A named configuration is used in its merged form. Otherwise the stored configuration of the
  // requested side is taken, or an empty object if that side holds none. For example, a body that
  // only switches a stored inbound channel to outbound gets the stored `destination_config`, not
  // the source settings.
  const OrderedJson config =
      names_config ? unmasked["config"]
                   : (field(stored, inbound ? "source_config" : "destination_config").is_object()
                          ? stored[inbound ? "source_config" : "destination_config"]
                          : OrderedJson::object());

  // A named protocol or direction means the whole row is built anew. The request does not carry
  // the outbound transform, so it is copied over from the stored send destination afterwards;
  // without that step an edit of the port would drop the transform steps.
  if (names_shape) {
    OrderedJson source = unmasked;
    source["config"] = config;
    OrderedJson row = channel_payload(source);
    preserve_destination_transform(stored, row);
    return row;
  }
  // Neither protocol nor direction: the stored legs stay, only the named configuration changes.
  OrderedJson row = OrderedJson::object();
  // Goes through `channel_payload` so that the name gets the same treatment as on creation; the
  // rest of that row is dropped, because it would overwrite the stored legs.
  row["name"] = channel_payload(unmasked)["name"];
  row["description"] = platform::member_as_text(unmasked, "description", platform::AsText::scalar);
  row["enabled"] = true;
  if (names_config) {
    // The stored direction is the right one to ask here, since this branch is reached only when
    // the body names no direction.
    if (channel_direction(stored) == "inbound") {
      row["source_config"] = config;
    } else {
      row["destination_config"] = config;
      OrderedJson destinations = field(stored, "destinations");
      // An outbound configuration is held twice, on the channel and on its send destination, and
      // both copies must change together. The destination list is written back whole, with one
      // entry altered; a channel without destinations gets only the channel's own copy.
      if (const auto index = send_destination_index(stored)) {
        destinations[*index]["destination_config"] = config;
        row["destinations"] = destinations;
      }
    }
  }
  return row;
}

// Runs every check before the first write, so a refused request leaves no row behind.
Response local_create_channel(const Local& here, Request& request) {
  const OrderedJson body = request_payload(request);
  // A new channel has no stored secret that a mask could stand for, so a mask anywhere in the body
  // is refused, unlike in an update, where it is resolved against the stored row.
  if (auto refusal = reject_masked_payload(body)) return *refusal;
  const OrderedJson row = channel_payload(body);
  if (auto refusal = file_destination_refusal(here.config, row))
    return Response::error(400, *refusal);
  const ChannelRepository channels(here.config);
  const int64_t id = channels.create(row);
  return here.answer(here.view(*channels.get(id)), 201);
}

Response local_get_channel(const Local& here, Request& request) {
  // An id that yields no number ends in the same 404 as an id without a row, and the repository is
  // not asked.
  const auto id = local_id(request, "channel_id");
  const auto channel = id ? ChannelRepository(here.config).get(*id) : std::nullopt;
  if (!channel) return not_found("Channel not found.");
  return here.answer(here.view(*channel));
}

// Rebuilds the row from the body and the stored channel, checks the result as it would stand after
// the save, and leaves the save to the engine's `save_channel`. The stored channel is read first
// because both the rebuild and the save need it.
Response local_update_channel(const Local& here, Request& request) {
  const auto id = local_id(request, "channel_id");
  const ChannelRepository channels(here.config);
  const auto stored = id ? channels.get(*id) : std::nullopt;
  if (!stored) return not_found("Channel not found.");
  OrderedJson row;
  try {
    row = rebuilt_row(request_payload(request), *stored);
  } catch (const web::UnresolvedMaskedValueError& error) {
    return masked_value_error_response(error);
  }
  // The rebuilt row may be partial, so the check runs on the stored channel with the row's keys
  // laid over it. A row holding just a new `source_config` still has the stored destinations
  // checked. Each key is replaced whole, not merged.
  OrderedJson checked = *stored;
  for (const auto& [key, value] : row.items()) checked[key] = value;
  if (auto refusal = file_destination_refusal(here.config, checked))
    return Response::error(400, *refusal);
  // The store never writes the deployed flag on an update, so the stored one stays; a running
  // listener moves with the port, or the save is refused.
  try {
    // A false result is answered as 404, which covers a channel that disappeared after it was read
    // above; a conflict becomes a 409 carrying its own text.
    if (!engine::save_channel(here.config, interface_engine_of(here.context).get(), *id, *stored,
                              row)) {
      return not_found("Channel not found.");
    }
  } catch (const engine::ChannelConflictError& error) {
    return Response::error(409, error.what());
  }
  return here.answer(here.view(*channels.get(*id)));
}

// Deleting a channel that is not there still succeeds, with `existed` false, and is audited too. A
// conflict returns before the audit, so the log holds no deletion that was refused.
Response local_delete_channel(const Local& here, Request& request) {
  // The id is kept as sent, because the audit line and the answer repeat it even when it is not a
  // number.
  const std::string text_id = request.path_params.at("channel_id");
  const auto id = local_id(request, "channel_id");
  // The test of `id` comes first and guards the dereference; `existed` being true therefore also
  // means that `id` holds a value below.
  const bool existed = id && ChannelRepository(here.config).get(*id).has_value();
  // The channel's listener is stopped first: it would go on taking messages for a channel that
  // no longer exists.
  if (existed) {
    try {
      engine::delete_channel(here.config, interface_engine_of(here.context).get(), *id);
    } catch (const engine::ChannelConflictError& error) {
      return Response::error(409, error.what());
    }
  }
  platform::log_audit(here.config, "LOCAL_RUNTIME_CHANNEL_DELETED",
                      "Deleted bundled local runtime channel " + text_id +
                          " (row_existed=" + (existed ? "True" : "False") + ").",
                      web::actor(request));
  return here.answer(OrderedJson{{"success", true}, {"existed", existed}, {"channelId", text_id}});
}

Response local_get_processing_definition(const Local& here, Request& request) {
  const auto id = local_id(request, "channel_id");
  if (!id || !ChannelRepository(here.config).get(*id)) return not_found("Channel not found.");
  return here.answer(OrderedJson{
      {"processingDefinition", ProcessingDefinitionRepository(here.config).get_for_channel(*id)}});
}

Response local_save_processing_definition(const Local& here, Request& request) {
  const auto id = local_id(request, "channel_id");
  if (!id || !ChannelRepository(here.config).get(*id)) return not_found("Channel not found.");
  const OrderedJson body = request_payload(request);
  // The definition is validated before it is stored. The engine pointer needs no null test, since
  // `processing_engine_of` falls back to a new engine.
  if (auto refusal = processing_validation_response(*processing_engine_of(here.context), body)) {
    return *refusal;
  }
  const OrderedJson stored =
      ProcessingDefinitionRepository(here.config).upsert_for_channel(*id, body);
  // Records the channel and the mode from the stored row, not the definition itself.
  platform::log_audit(here.config, "PROCESSING_DEFINITION_SAVED",
                      platform::to_json_text(OrderedJson{{"channel_id", std::to_string(*id)},
                                                         {"mode", field(stored, "mode")}}),
                      web::actor(request));
  return here.answer(OrderedJson{{"processingDefinition", stored}});
}

// Runs a sample message through a definition without saving either. An id starting with "draft-"
// is accepted without a stored channel, so a channel can be tried out before it is first saved.
Response local_preview_processing_definition(const Local& here, Request& request) {
  const std::string text_id = request.path_params.at("channel_id");
  const bool draft = text_id.starts_with("draft-");
  const auto id = local_id(request, "channel_id");
  const bool exists = id && ChannelRepository(here.config).get(*id).has_value();
  if (!exists && !draft) return not_found("Channel not found.");

  const OrderedJson body = request_payload(request);
  std::string text;
  // The first key with a truthy value wins and the rest are ignored: with `message` null and `raw`
  // filled, the text comes from `raw`.
  for (const char* key : {"message", "raw", "sampleMessage"}) {
    if (platform::json_truth(field(body, key))) {
      text = platform::member_as_text(body, key, platform::AsText::scalar);
      break;
    }
  }
  // The trimmed text is used for the test alone; the message is processed with its blanks and line
  // ends as sent.
  if (platform::trim(text).empty()) return Response::error(400, "Sample HL7 message is required.");

  OrderedJson definition = field(body, "processingDefinition");
  // A definition in the body takes precedence, so unsaved edits can be previewed. Without one, a
  // stored channel uses its saved definition and a draft an empty one; `id` is dereferenced only
  // when `exists` has proved it set.
  if (definition.is_null()) {
    definition = exists ? ProcessingDefinitionRepository(here.config).get_for_channel(*id)
                        : OrderedJson::object();
  }
  // The shared pointer must stay in this variable: the engine may have been created for this call
  // alone, and the reference below would dangle once its one owner was gone.
  const auto engine = processing_engine_of(here.context);
  const engine::ProcessingEngine& processing = *engine;
  if (auto refusal = processing_validation_response(processing, definition)) return *refusal;
  OrderedJson preview;
  // The handlers are tried in this order, so oversized evidence is answered with 413 and other
  // processing errors with 400.
  try {
    preview = processing.process(text, definition);
  } catch (const engine::EvidenceTooLarge& error) {
    return Response::error(413, error.what());
  } catch (const engine::ProcessingError& error) {
    return Response::error(400, error.what());
  }
  // The `sideEffects` flags are constants, not measurements, so a change that makes the preview
  // store or send something has to change them as well. The 202 matches the status fixed for the
  // proxied answer.
  return here.answer(OrderedJson{{"channelId", text_id},
                                 {"processingDefinition", definition},
                                 {"preview", preview},
                                 {"sideEffects",
                                  {{"storedRawPayload", false},
                                   {"startedRuntime", false},
                                   {"sentDestinations", false},
                                   {"createdQueueRecords", false}}}},
                     202);
}

Response local_get_destination_transform(const Local& here, Request& request) {
  const auto id = local_id(request, "channel_id");
  const auto channel = id ? ChannelRepository(here.config).get(*id) : std::nullopt;
  if (!channel) return not_found("Channel not found.");
  const auto index = send_destination_index(*channel);
  // An index exists only if the destination list has entries, which makes the lookup valid;
  // without one, the view is built from an empty object instead of answering an error.
  const OrderedJson destination =
      index ? (*channel)["destinations"][*index] : OrderedJson::object();
  return here.answer(
      OrderedJson{{"destinationTransform", destination_transform_view(destination)}});
}

Response local_save_destination_transform(const Local& here, Request& request) {
  const auto id = local_id(request, "channel_id");
  const ChannelRepository channels(here.config);
  const auto channel = id ? channels.get(*id) : std::nullopt;
  if (!channel) return not_found("Channel not found.");
  const OrderedJson body = request_payload(request);
  // `steps` wins whenever the key is present, even if its value is null; `transformer_config` is
  // read only when it is absent.
  const OrderedJson steps =
      body.contains("steps") ? body["steps"] : field(body, "transformer_config");
  if (auto fault = destination_transform_validation(steps)) return Response::error(400, *fault);
  const auto index = send_destination_index(*channel);
  if (!index) return Response::error(400, "This connection has no send destination to transform.");
  // Works on a copy of the list and replaces the steps of the send destination alone. The update
  // then writes the entire list, so the other destinations must be in it or they would be lost.
  OrderedJson destinations = (*channel)["destinations"];
  destinations[*index]["transformer_config"] = steps;
  if (!channels.update(*id, OrderedJson{{"destinations", destinations}})) {
    return not_found("Channel not found.");
  }
  platform::log_audit(here.config, "DESTINATION_TRANSFORM_SAVED",
                      platform::to_json_text(OrderedJson{{"channel_id", std::to_string(*id)},
                                                         {"steps", steps.size()}}),
                      web::actor(request));
  // Reads the row again so that the answer shows what was stored. The index found before the write
  // is reused, which relies on the list keeping its order.
  const OrderedJson updated = *channels.get(*id);
  return here.answer(OrderedJson{
      {"destinationTransform", destination_transform_view(updated["destinations"][*index])}});
}

Response local_channel_action(const Local& here, Request& request) {
  const auto id = local_id(request, "channel_id");
  const ChannelRepository channels(here.config);
  if (!id || !channels.get(*id)) return not_found("Channel not found.");
  const std::string action = request.path_params.at("action");
  const auto engine = interface_engine_of(here.context);
  // Starting and stopping need the engine running in this process; without that service there is
  // nothing to act on, hence 503 and no change.
  if (!engine) return Response::error(503, "Interface engine not available.");
  // Everything but "start" means undeploy here. That holds because `channel_action` lets just
  // "start" and "stop" through; a new action has to be handled in both places.
  const auto [ok, status] = action == "start" ? engine->deploy_channel(here.config, *id)
                                              : engine->undeploy_channel(here.config, *id);
  if (!ok) return Response::error(400, status);
  platform::log_audit(
      here.config,
      action == "start" ? "LOCAL_RUNTIME_CHANNEL_STARTED" : "LOCAL_RUNTIME_CHANNEL_STOPPED",
      action + " bundled local runtime channel " + std::to_string(*id) + ".", web::actor(request));
  // The row is read again after the action, so the view reflects the channel as it now stands.
  return here.answer(here.view(*channels.get(*id)));
}

Response bad_store_payload(const platform::StorePayloadError& error) {
  return Response::error(400, error.what());
}

// A payload the store refuses becomes a 400 with the store's text; the handler covers that one
// error type, and others pass through to the caller.
Response local_create_route(const Local& here, Request& request) {
  const EngineRouteRepository routes(here.config);
  try {
    const int64_t id = routes.create(request_payload(request));
    return here.answer(*routes.get(id), 201);
  } catch (const platform::StorePayloadError& error) {
    return bad_store_payload(error);
  }
}

Response local_get_route(const Local& here, Request& request) {
  const auto id = local_id(request, "route_id");
  const auto route = id ? EngineRouteRepository(here.config).get(*id) : std::nullopt;
  if (!route) return not_found("Route not found.");
  return here.answer(*route);
}

Response local_update_route(const Local& here, Request& request) {
  const auto id = local_id(request, "route_id");
  const EngineRouteRepository routes(here.config);
  try {
    // A missing id and an update that finds no row share one 404. Returning here is also what
    // makes the dereference of `id` after the block valid.
    if (!id || !routes.update(*id, request_payload(request))) return not_found("Route not found.");
  } catch (const platform::StorePayloadError& error) {
    return bad_store_payload(error);
  }
  return here.answer(*routes.get(*id));
}

// Answers success whether or not a route was removed, so repeating the request gives the same
// result.
Response local_delete_route(const Local& here, Request& request) {
  if (const auto id = local_id(request, "route_id")) EngineRouteRepository(here.config).remove(*id);
  return here.answer(OrderedJson{{"success", true}});
}

Response local_list_channels(const Local& here, Request&) {
  OrderedJson list = OrderedJson::array();
  for (const auto& channel : ChannelRepository(here.config).list())
    list.push_back(here.view(channel));
  return here.answer(OrderedJson{{"channels", list}});
}

Response local_list_routes(const Local& here, Request&) {
  OrderedJson list = OrderedJson::array();
  for (auto& route : EngineRouteRepository(here.config).list()) list.push_back(route);
  return here.answer(OrderedJson{{"routes", list}});
}

using LocalFn = Response (*)(const Local&, Request&);

// One proxied route with its local answer: `fixed_status` none passes the engine's status; a
// body is sent for every method but GET and DELETE.
void add_proxied(http::RouteGroup& group, const web::WebContext& context, std::string_view method,
                 std::string pattern, std::string (*engine_path)(Request&),
                 std::optional<int> fixed_status, LocalFn fn, std::string role = "operator") {
  // The handler outlives this call, so it needs its own copy of the method text; capturing the
  // view could leave it pointing at freed characters.
  const std::string verb(method);
  add_gateway_route(
      group, context, method, pattern,
      [context, verb, engine_path, fixed_status, fn](Request& request) {
        std::optional<OrderedJson> body;
        // The engine gets the body read here, while the local function reads the request again for
        // itself, so both work from the same payload.
        if (verb != "GET" && verb != "DELETE") body = request_payload(request);
        return proxy(*context.config, {.method = verb,
                                       .engine_path = engine_path(request),
                                       .payload = body,
                                       .success_status = fixed_status,
                                       .fallback = local(context, request, fn)});
      },
      std::move(role));
}

// The path builders share one signature so that `add_proxied` can take them as plain function
// pointers, which is why some have a request they do not use.
std::string channels_path(Request&) { return std::string(kApi) + "/channels"; }
std::string one_channel_path(Request& request) { return channel_path(request); }
std::string definition_path(Request& request) {
  return channel_path(request, "/processing-definition");
}
std::string preview_path(Request& request) { return channel_path(request, "/processing-preview"); }
std::string transform_path(Request& request) {
  return channel_path(request, "/destination-transform");
}
std::string routes_path(Request&) { return std::string(kApi) + "/routes"; }
std::string one_route_path(Request& request) {
  return std::string(kApi) + "/routes/" + engine_segment(request, "route_id");
}

// Start and stop: no body goes to the engine.
Response channel_action(Request& request, const web::WebContext& context) {
  // The pattern accepts any text as the action, so unknown ones are turned away before the engine
  // is called or the local fallback could take them for a stop.
  const std::string action = request.path_params.at("action");
  if (action != "start" && action != "stop")
    return Response::error(404, "Unsupported channel action.");
  return proxy(*context.config, {.method = "POST",
                                 .engine_path = channel_path(request, "/" + action),
                                 .fallback = local(context, request, local_channel_action)});
}

// A dry run has no local answer.
Response route_dry_run(Request& request, const web::WebContext& context) {
  // Without a fallback, an engine failure is not covered by local data.
  return proxy(*context.config, {.method = "POST",
                                 .engine_path = std::string(kApi) + "/routes/dry-run",
                                 .payload = request_payload(request),
                                 .success_status = 202});
}

}  // namespace

// Returns null when the context has no services; `Local::view` passes that on, and the channel is
// then shown as having no running listener.
std::shared_ptr<engine::ListenerManager> listener_manager_of(const web::WebContext& context) {
  return context.services == nullptr
             ? nullptr
             : context.services->get<engine::ListenerManager>("listener_manager");
}

// May return null, which callers have to allow for: the start and stop action tests it, while
// saving and deleting hand the raw pointer to the engine functions.
std::shared_ptr<engine::InterfaceEngine> interface_engine_of(const web::WebContext& context) {
  return context.services == nullptr
             ? nullptr
             : context.services->get<engine::InterfaceEngine>("interface_engine");
}

// Gives the registered engine, or a newly built default one for this call, so the result is not
// null and callers may dereference it directly.
std::shared_ptr<const engine::ProcessingEngine> processing_engine_of(
    const web::WebContext& context) {
  if (context.services != nullptr) {
    if (auto engine = context.services->get<engine::ProcessingEngine>("processing_engine"))
      return engine;
  }
  return std::make_shared<const engine::ProcessingEngine>();
}

std::optional<int64_t> local_id(const Request& request, std::string_view name) {
  return request.path_id(name);
}

// Returns the text of the first refusal among the row's destinations, or none when they all pass.
// Creation and update call it before saving, so a target that delivery would refuse is reported at
// once and not when a message is sent.
std::optional<std::string> file_destination_refusal(const platform::Config& config,
                                                    const OrderedJson& row) {
  const OrderedJson destinations = field(row, "destinations");
  if (!destinations.is_array()) return std::nullopt;
  for (const OrderedJson& destination : destinations) {
    const std::string type =
        platform::normalize_destination_type(field(destination, "destination_type"));
    // Types are compared after normalisation, so other accepted spellings are checked too;
    // destinations that write neither files nor databases are skipped.
    const bool file = type == "file_writer" || type == "document_writer";
    if (!file && type != "database_writer") continue;
    const OrderedJson settings = field(destination, "destination_config");
    try {
      // These functions are called for their checks and their results are dropped: a folder, file
      // name or database path that is not allowed throws `DeliveryRefused`, which ends the loop
      // with its text.
      if (file) {
        engine::file_destination_folder(config, platform::member_as_text(settings, "directory"));
        engine::assert_visible_file_name(platform::member_as_text(settings, "filename"));
      } else if (const std::string db_path = platform::member_as_text(settings, "db_path");
                 !platform::trim(db_path).empty()) {
        // No path means the system's database, which every run refuses.
        engine::database_destination_file(config, db_path);
      }
    } catch (const engine::DeliveryRefused& refusal) {
      return refusal.what();
    }
  }
  return std::nullopt;
}

// Registers the channel endpoints. Deleting requires the "admin" role; the other proxied routes
// keep the default "operator".
void add_channel_routes(http::RouteGroup& group, const web::WebContext& context) {
  add_proxied(group, context, "GET", "/channels", channels_path, std::nullopt, local_list_channels);
  add_proxied(group, context, "POST", "/channels", channels_path, 201, local_create_channel);
  add_proxied(group, context, "GET", "/channels/<channel_id>", one_channel_path, std::nullopt,
              local_get_channel);
  add_proxied(group, context, "PUT", "/channels/<channel_id>", one_channel_path, std::nullopt,
              local_update_channel);
  add_proxied(group, context, "DELETE", "/channels/<channel_id>", one_channel_path, std::nullopt,
              local_delete_channel, "admin");
  add_proxied(group, context, "GET", "/channels/<channel_id>/processing-definition",
              definition_path, std::nullopt, local_get_processing_definition);
  add_proxied(group, context, "PUT", "/channels/<channel_id>/processing-definition",
              definition_path, std::nullopt, local_save_processing_definition);
  add_proxied(group, context, "POST", "/channels/<channel_id>/processing-preview", preview_path,
              202, local_preview_processing_definition);
  add_proxied(group, context, "GET", "/channels/<channel_id>/destination-transform", transform_path,
              std::nullopt, local_get_destination_transform);
  add_proxied(group, context, "PUT", "/channels/<channel_id>/destination-transform", transform_path,
              std::nullopt, local_save_destination_transform);

  // This pattern also fits the POST path of the processing preview, so the more specific route is
  // registered ahead of it.
  add_gateway_route(group, context, "POST", "/channels/<channel_id>/<action>",
                    [context](Request& request) { return channel_action(request, context); });
}

void add_engine_route_routes(http::RouteGroup& group, const web::WebContext& context) {
  add_proxied(group, context, "GET", "/routes", routes_path, std::nullopt, local_list_routes);
  add_proxied(group, context, "POST", "/routes", routes_path, 201, local_create_route);
  // The two-segment path cannot be taken for a route id, because no POST is registered for
  // "/routes/<route_id>"; adding one would make the order matter.
  add_gateway_route(group, context, "POST", "/routes/dry-run",
                    [context](Request& request) { return route_dry_run(request, context); });
  add_proxied(group, context, "GET", "/routes/<route_id>", one_route_path, std::nullopt,
              local_get_route);
  add_proxied(group, context, "PUT", "/routes/<route_id>", one_route_path, std::nullopt,
              local_update_route);
  add_proxied(group, context, "DELETE", "/routes/<route_id>", one_route_path, std::nullopt,
              local_delete_route);
}

}  // namespace tavrin::gateway
