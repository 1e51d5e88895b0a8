/*
 * Serves the HTTP routes for channels, their runs and the processing of single messages. A table
 * pairs each method and path with a least role and a handler; `add_channel_routes` binds the
 * context to the handler and wraps it in the role check. Handlers read the path id and the body,
 * call the store, the management functions or the engine, and audit a change once it has
 * succeeded. Something not found is thrown as an `HttpError`, while a conflict with the channel's
 * present state is returned as 409. Stored channels and runs are masked in the answers, except in
 * the full export.
 */
#include "engine/channels/channel_store_routes.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/channels/channel_management.h"
#include "engine/channels/workflow_graph_translator.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/message_repository.h"
#include "platform/text.h"
#include "web/accounts/secret_masking.h"
#include "web/session_auth.h"

namespace tavrin::engine {

using http::HttpError;
using http::Request;
using http::Response;
using platform::ChannelRepository;

namespace {

// Creates and imports answer with this text and updates with the next one, though both report the
// same exception: a new channel has nothing to resolve a placeholder against, while an update
// tried and failed. The paths follow the colon, joined by commas.
constexpr std::string_view kUnsavable =
    "Redacted placeholder values cannot be saved. Re-enter the credential for: ";
constexpr std::string_view kUnresolvable =
    "Redacted placeholder values cannot be resolved. Re-enter the credential for: ";

// The query flag with which an administrator asks for the export file with its credentials.
constexpr std::string_view kFullExportFlag = "include_credentials";

std::string channel_detail(int64_t channel_id) {
  return platform::to_json_text(OrderedJson{{"channel_id", channel_id}});
}

// A body no channel can be made of is the client's mistake, answered with what was wrong.
http::Handler refusing_bad_bodies(http::Handler handler) {
  // The closure owns the wrapped handler, because it runs long after this function has returned.
  // Just `StorePayloadError` is turned into an answer here; exceptions of other types pass on to
  // the caller.
  return [handler = std::move(handler)](Request& request) {
    try {
      return handler(request);
    } catch (const platform::StorePayloadError& error) {
      return Response::error(400, error.what());
    }
  };
}

// The interface engine, when one is registered.
std::shared_ptr<InterfaceEngine> engine_of(const web::WebContext& context) {
  // Null both without a service registry and without a registered engine. Update and delete accept
  // that and work on the store alone; handlers that cannot do without the engine call
  // `require_interface_engine` instead.
  return context.services == nullptr ? nullptr
                                     : context.services->get<InterfaceEngine>("interface_engine");
}

Response run_answer(const ProcessMessageResult& result) { return Response::json(result.to_json()); }

using Shared = std::shared_ptr<const platform::Config>;

// ---- the channel store -------------------------------------------------------------------

Response list_channels(Request&, const web::WebContext& context) {
  OrderedJson list = OrderedJson::array();
  for (const auto& channel : ChannelRepository(*context.config).list()) {
    list.push_back(web::mask_secrets(channel));
  }
  return Response::json(list);
}

// A create and an import: a new channel from the body, refused while it holds sentinels.
Response new_channel(Request& request, const platform::Config& config, const char* action,
                     int64_t (*make)(const platform::Config&, const OrderedJson&)) {
  int64_t id = 0;
  try {
    // `make` is either `create_channel` or `import_channel`. A `StorePayloadError` from it is not
    // caught here but by the wrapper that `add_channel_routes` puts around operator routes.
    id = make(config, web::payload(request));
  } catch (const web::UnresolvedMaskedValueError& error) {
    return Response::error(400, std::string(kUnsavable) + platform::join(error.paths(), ", "));
  }
  // Reached only with a stored channel: a refused body returns or throws above, so it leaves no
  // audit row.
  platform::log_audit(config, action, channel_detail(id), web::actor(request));
  return Response::json(OrderedJson{{"success", true}, {"id", id}}, 201);
}

Response create_channel_route(Request& request, const web::WebContext& context) {
  return new_channel(request, *context.config, "CHANNEL_CREATED", &create_channel);
}

Response import_channel_route(Request& request, const web::WebContext& context) {
  return new_channel(request, *context.config, "CHANNEL_IMPORTED", &import_channel);
}

Response get_channel(Request& request, const web::WebContext& context) {
  const auto channel = ChannelRepository(*context.config).get(request.path_id_or_404("id"));
  if (!channel) throw HttpError(404, "Channel not found.");
  return Response::json(web::mask_secrets(*channel));
}

Response update_channel_route(Request& request, const web::WebContext& context) {
  const platform::Config& config = *context.config;
  const int64_t id = request.path_id_or_404("id");
  bool saved = false;
  try {
    // The temporary shared pointer lives until the end of this full statement, so the engine
    // cannot go away during the call. Splitting off the raw pointer into a variable of its own
    // would lose that.
    saved = update_channel(config, engine_of(context).get(), id, web::payload(request));
  } catch (const web::UnresolvedMaskedValueError& error) {
    return Response::error(400, std::string(kUnresolvable) + platform::join(error.paths(), ", "));
  } catch (const ChannelConflictError& error) {
    return Response::error(409, error.what());
  }
  // False means there was no such channel; nothing was written, and so nothing is audited.
  if (!saved) throw HttpError(404, "Channel not found.");
  platform::log_audit(config, "CHANNEL_UPDATED", channel_detail(id), web::actor(request));
  return Response::json(OrderedJson{{"success", true}});
}

Response delete_channel_route(Request& request, const web::WebContext& context) {
  const platform::Config& config = *context.config;
  const int64_t id = request.path_id_or_404("id");
  try {
    // Uses the default wait, so the request may block for up to 30 seconds on runs under way,
    // besides the time the undeploy takes. An id that does not exist returns quietly and is
    // answered as a success, which lets a client repeat a delete.
    delete_channel(config, engine_of(context).get(), id);
  } catch (const ChannelConflictError& error) {
    return Response::error(409, error.what());
  }
  platform::log_audit(config, "CHANNEL_DELETED", channel_detail(id), web::actor(request));
  return Response::json(OrderedJson{{"success", true}});
}

Response clone_channel(Request& request, const web::WebContext& context) {
  const platform::Config& config = *context.config;
  const int64_t source = request.path_id_or_404("id");
  const std::string new_name = platform::member_as_text(web::payload(request), "name");
  // An empty result stands for a source channel that does not exist; otherwise it holds the id of
  // the copy, and the audit row names both ids.
  const auto id = ChannelRepository(config).clone(source, new_name);
  if (!id) throw HttpError(404, "Channel not found.");
  platform::log_audit(
      config, "CHANNEL_CLONED",
      platform::to_json_text(OrderedJson{{"source_channel_id", source}, {"channel_id", *id}}),
      web::actor(request));
  return Response::json(OrderedJson{{"success", true}, {"id", *id}}, 201);
}

// The export file is masked; its stored credentials leave only when an administrator asks for
// them by name, and every export is audited with who took which channel.
Response export_file(Request& request, const platform::Config& config, bool with_credentials) {
  const int64_t id = request.path_id_or_404("id");
  const auto file = export_channel(config, id, with_credentials);
  if (!file) throw HttpError(404, "Channel not found.");
  // Written before the response is built, and after the 404 check, so that `(*file)` is known to
  // hold a channel whose name can be recorded.
  platform::log_audit(config, "CHANNEL_EXPORTED",
                      platform::to_json_text(
                          OrderedJson{{"channel_id", id},
                                      {"name", (*file)["channel"]["name"]},
                                      {"credentials", with_credentials ? "included" : "masked"}}),
                      web::actor(request));
  Response response = Response::text(platform::to_json_file_text(*file), 200, "application/json");
  // The file name is built from the numeric id, so channel 7 gives `channel-7.json` and the header
  // needs no quoting whatever the channel is called.
  response.set_header("Content-Disposition",
                      "attachment; filename=\"channel-" + std::to_string(id) + ".json\"");
  return response;
}

Response export_channel_route(Request& request, const web::WebContext& context) {
  const Shared& config = context.config;
  const bool full = platform::is_truthy(request.query_param(kFullExportFlag).value_or(""));
  if (!full) return export_file(request, *config, false);
  // The table holds one role per route, and operators may take the masked export, so the stricter
  // role is checked here, inside the request. The lambda may hold `config` by reference because
  // the wrapped handler is called at once and dropped at the end of the statement.
  return web::api_role_required(config, "admin", [&config](Request& asked) {
    return export_file(asked, *config, true);
  })(request);
}

// ---- deployment and state ----------------------------------------------------------------

Response deployment(Request& request, const web::WebContext& context, bool deploy) {
  const platform::Config& config = *context.config;
  const int64_t id = request.path_id_or_404("id");
  // Unlike update and delete, a deployment means nothing without the engine, so its absence ends
  // the request with 503.
  const auto engine = require_interface_engine(context);
  const auto [ok, status] =
      deploy ? engine->deploy_channel(config, id) : engine->undeploy_channel(config, id);
  // A refused change is not audited; its `status` still goes to the client, with code 400.
  if (ok) {
    platform::log_audit(config, deploy ? "CHANNEL_DEPLOYED" : "CHANNEL_UNDEPLOYED",
                        channel_detail(id), web::actor(request));
  }
  return Response::json(OrderedJson{{"success", ok}, {"status", status}}, ok ? 200 : 400);
}

Response deploy_channel(Request& request, const web::WebContext& context) {
  return deployment(request, context, true);
}

Response undeploy_channel(Request& request, const web::WebContext& context) {
  return deployment(request, context, false);
}

Response enabling(Request& request, const web::WebContext& context, bool enabled) {
  const platform::Config& config = *context.config;
  const int64_t id = request.path_id_or_404("id");
  // Changes the flag in the store alone, so this works without an engine. False means that the
  // channel does not exist.
  if (!ChannelRepository(config).set_enabled(id, enabled)) {
    throw HttpError(404, "Channel not found.");
  }
  platform::log_audit(config, enabled ? "CHANNEL_ENABLED" : "CHANNEL_DISABLED", channel_detail(id),
                      web::actor(request));
  return Response::json(OrderedJson{{"success", true}, {"enabled", enabled}});
}

Response enable_channel(Request& request, const web::WebContext& context) {
  return enabling(request, context, true);
}

Response disable_channel(Request& request, const web::WebContext& context) {
  return enabling(request, context, false);
}

// ---- channel runs ------------------------------------------------------------------------

Response list_runs(Request& request, const web::WebContext& context) {
  // The filter is optional: a query without a readable whole number passes none to the store and
  // does not fail the request.
  const auto channel_id = platform::parse_integer(request.query_param("channel_id").value_or(""));
  OrderedJson runs = OrderedJson::array();
  for (auto& run : ChannelRepository(*context.config)
                       .list_runs(channel_id, request.query_integer("limit", 100))) {
    // Each run is moved, not copied, since `masked_run` takes its record by value and edits it in
    // place.
    runs.push_back(masked_run(std::move(run)));
  }
  return Response::json(runs);
}

Response get_run(Request& request, const web::WebContext& context) {
  auto run = ChannelRepository(*context.config).get_run(request.path_id_or_404("run_id"));
  if (!run) throw HttpError(404, "Run not found.");
  return Response::json(masked_run(std::move(*run)));
}

// Runs the payload of an earlier run again. The text is the stored raw message where there is one,
// else the run's transformed message; the channel is the one the body asks for, else the run's
// own.
Response reprocess_run(Request& request, const web::WebContext& context) {
  const platform::Config& config = *context.config;
  const int64_t run_id = request.path_id_or_404("run_id");
  const auto run = ChannelRepository(config).get_run(run_id);
  if (!run) throw HttpError(404, "Run not found.");
  // Read before the payload is looked up, so a malformed `channel_id` is refused with 400 through
  // the wrapper before more work is done.
  const auto chosen = requested_channel_id(web::payload(request));
  // `run` is const, so `[]` cannot add a missing key: the record must carry `message_id`,
  // `transformed_message` and `channel_id`, though their values may be null.
  const OrderedJson message_id = (*run)["message_id"];
  std::string text;
  hl7::ReceivedForm form;
  if (message_id.is_number_integer()) {
    if (const auto message = platform::MessageRepository(config).get(message_id.get<int64_t>())) {
      const OrderedJson& raw = (*message)["message_raw"];
      if (raw.is_string()) text = raw.get<std::string>();
      // Taken from the stored message along with its text; when no message is found, `form` keeps
      // its default value.
      form = stored_received_form(*message);
    }
  }
  // Covers a run without a message id, a message no longer stored and one whose raw text is empty.
  if (text.empty() && (*run)["transformed_message"].is_string()) {
    text = (*run)["transformed_message"].get<std::string>();
  }
  if (text.empty()) {
    return Response::error(400, "No message payload is available to reprocess.");
  }
  ProcessOptions options;
  // Marks where the message came from: reprocessing run 12 gives the source `run:12`.
  options.source = "run:" + std::to_string(run_id);
  if (message_id.is_number_integer()) options.message_id = message_id.get<int64_t>();
  options.trigger = std::string(channel_trigger::manual);
  options.received_form = form;
  // The client's choice wins over the run's channel. When neither is present the option stays
  // unset, and the choice is left to `process_message`.
  if (chosen) {
    options.channel_id = chosen;
  } else if ((*run)["channel_id"].is_number_integer()) {
    options.channel_id = (*run)["channel_id"].get<int64_t>();
  }
  // The engine is asked for last, so a missing run or payload is answered as 404 or 400 even while
  // no engine is available.
  const auto result = require_interface_engine(context)->process_message(config, text, options);
  platform::log_audit(config, "RUN_REPROCESSED", "Reprocessed run " + std::to_string(run_id),
                      web::actor(request));
  return run_answer(result);
}

// ---- running a message -------------------------------------------------------------------

Response process_route(Request& request, const web::WebContext& context) {
  const platform::Config& config = *context.config;
  const OrderedJson body = web::payload(request);
  const OrderedJson message = platform::field(body, "message");
  // A message that is not text is treated like a missing one: `{"message": 5}` gets the same 400
  // as an empty body.
  const std::string text = message.is_string() ? message.get<std::string>() : "";
  if (text.empty()) return Response::error(400, "Message is required.");
  const auto engine = require_interface_engine(context);
  const OrderedJson graph = platform::field(body, "graph");
  // A graph takes precedence: the message runs over a temporary channel made from it, and a
  // `channel_id` in the same body is not read.
  if (!graph.is_null()) {
    try {
      return run_answer(run_graph(config, *engine, graph, text));
    } catch (const TranslationError& error) {
      return Response::error(400, std::string("Translation error: ") + error.what());
    }
  }
  ProcessOptions options;
  options.source = "editor";
  options.trigger = std::string(channel_trigger::manual);
  // Stays empty when the body names no channel; a value that is no whole number throws and becomes
  // a 400 in the wrapper.
  options.channel_id = requested_channel_id(body);
  return run_answer(engine->process_message(config, text, options));
}

using ChannelHandler = Response (*)(Request&, const web::WebContext&);

// Holds plain pointers to string literals and functions, which lets the whole table be a
// compile-time constant.
struct ChannelRoute {
  const char* method;
  const char* pattern;
  const char* role;  // the least role that may call it
  ChannelHandler handler;
};

// Compared as text with the role of each table row to decide which handlers get the bad-body
// wrapper. A row whose role is spelled otherwise goes without it, and a `StorePayloadError` would
// then leave its handler uncaught.
constexpr std::string_view kOperator = "operator";

// The name inside each placeholder must be the one its handler passes to `path_id_or_404`: `id`
// for channels, `run_id` for runs. The export stands here under the operator role because its
// handler checks for the administrator itself when credentials are asked for.
constexpr ChannelRoute kChannelRoutes[] = {
    {"GET", "/channels", "operator", list_channels},
    {"POST", "/channels", "operator", create_channel_route},
    {"GET", "/channels/<int:id>", "operator", get_channel},
    {"PUT", "/channels/<int:id>", "operator", update_channel_route},
    {"DELETE", "/channels/<int:id>", "admin", delete_channel_route},
    {"POST", "/channels/import", "operator", import_channel_route},
    {"POST", "/channels/<int:id>/clone", "operator", clone_channel},
    {"GET", "/channels/<int:id>/export", "operator", export_channel_route},
    {"POST", "/channels/<int:id>/deploy", "operator", deploy_channel},
    {"POST", "/channels/<int:id>/undeploy", "operator", undeploy_channel},
    {"POST", "/channels/<int:id>/enable", "operator", enable_channel},
    {"POST", "/channels/<int:id>/disable", "operator", disable_channel},
    {"GET", "/channels/runs", "operator", list_runs},
    {"GET", "/channels/runs/<int:run_id>", "operator", get_run},
    {"POST", "/channels/runs/<int:run_id>/reprocess", "operator", reprocess_run},
    {"POST", "/engine/process", "operator", process_route},
};

}  // namespace

// Never gives null, so callers may use the result directly. The shared pointer they hold keeps the
// engine alive for as long as they work with it.
std::shared_ptr<InterfaceEngine> require_interface_engine(const web::WebContext& context) {
  auto engine = context.services == nullptr
                    ? nullptr
                    : context.services->get<InterfaceEngine>("interface_engine");
  if (!engine) throw HttpError(503, "Interface engine not available.");
  return engine;
}

void add_channel_routes(http::RouteGroup& api, const web::WebContext& context) {
  for (const ChannelRoute& route : kChannelRoutes) {
    // `context` is copied into each closure, because requests arrive after this function has
    // returned and the caller's reference may be gone. The function pointer is copied for the same
    // reason: nothing in the closure refers back to the loop.
    http::Handler handler = [context, run = route.handler](Request& request) {
      return run(request, context);
    };
    // The operators' routes answer a body no channel can be made of as the client's mistake.
    if (std::string_view(route.role) == kOperator)
      handler = refusing_bad_bodies(std::move(handler));
    // The role check goes on last and so lies outermost: it stands before both the bad-body
    // wrapper and the handler.
    api.route(route.method, route.pattern,
              web::api_role_required(context.config, route.role, std::move(handler)));
  }
}

}  // namespace tavrin::engine
