/*
 * Serves the connection editor's requests by turning bodies into channel rows and stored rows back
 * into views. A create, update or forward write follows one path: the body is checked, the row
 * stored, read back through view_of, and an audit entry written from that view. An update first
 * carries settings of the stored row into the new one. Migration runs the same create and update
 * helpers draft by draft and collects faults instead of stopping at one. Injection writes no
 * channel row; it finds the running listener and sends to its socket, so the listener must be
 * started first.
 */
#include "gateway/connections/connection_routes.h"

#include <optional>
#include <string>
#include <vector>

#include "engine/mllp/mllp.h"
#include "gateway/api/gateway_frame.h"
#include "gateway/api/interface_engine_api.h"
#include "gateway/channels/channel_views.h"
#include "gateway/channels/engine_channel_routes.h"
#include "gateway/connections/connection_model.h"
#include "hl7/codec/validation.h"
#include "hl7/profiles/stored_profiles.h"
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
using platform::field;
using platform::member_as_text;

namespace {

constexpr std::string_view kNotFound = "Connection not found.";

std::string created_text(const std::string& id, const std::string& name) {
  return "Created connection channel " + id + " (" + name + ") in the authoritative DB.";
}
std::string updated_text(const std::string& id, const std::string& name) {
  return "Updated connection channel " + id + " (" + name + ") in place in the authoritative DB.";
}

// The row is built in full before the store is called, so a ConnectionInvalid leaves nothing
// written. Gives the id of the new row.
int64_t create_connection(const platform::Config& config, const OrderedJson& request) {
  const OrderedJson row = connection_channel_payload(config, request);
  return ChannelRepository(config).create(row);
}

// `_local_update_connection` after the existence check: false when the row went meanwhile.
bool update_connection(const platform::Config& config, const OrderedJson& stored,
                       const OrderedJson& request) {
  // This row comes from the request alone. The two calls after it edit it in place to carry over
  // what the stored channel holds, so they must run after the build and before the update.
  OrderedJson row = connection_channel_payload(config, request);
  preserve_destination_transform(stored, row);
  // Takes the request as well, because only the request shows whether the caller named the
  // forwarding: an edit without forwardTargets and forwardCap keeps a stored cap of 20, while one
  // that sends either takes its forwarding from the request.
  preserve_forward_config(stored, request, row);
  // The store never writes the deployed flag on an update: a running listener stays marked.
  return ChannelRepository(config).update(field(stored, "id").get<int64_t>(), row);
}

// Reads the row again, so the view shows what the store holds and not what the request asked for.
// The id must name a stored row. The temporary listener manager handle lives until connection_view
// has returned.
OrderedJson view_of(const web::WebContext& context, int64_t id) {
  return connection_view(*context.config, *ChannelRepository(*context.config).get(id),
                         listener_manager_of(context).get());
}

Response invalid(const ConnectionInvalid& error) { return Response::error(400, error.what()); }

// The stored channel whose source configuration carries the draft id, first in name order.
std::optional<OrderedJson> channel_for_draft(const platform::Config& config,
                                             const std::string& draft_id) {
  for (auto& channel : ChannelRepository(config).list()) {
    // migrate refuses an empty draft id before it calls this, so a channel whose draftId reads as
    // empty text is never matched. The scan stops at the first match.
    if (member_as_text(field(channel, "source_config"), "draftId") == draft_id)
      return std::move(channel);
  }
  return std::nullopt;
}

// Each entry is handled on its own: a faulty connection adds a record to errors and the loop goes
// on to the next. An entry whose draft id is already on a channel updates that channel instead of
// adding a second one.
Response migrate(const web::WebContext& context, Request& request) {
  const platform::Config& config = *context.config;
  const OrderedJson body = request_payload(request);
  const OrderedJson entries = field(body, "connections");
  if (!entries.is_array())
    return Response::error(400, "Migration payload must carry a connections list.");
  const std::string actor = web::actor(request);
  OrderedJson migrated = OrderedJson::array();
  OrderedJson errors = OrderedJson::array();
  const auto processing = processing_engine_of(context);

  for (const OrderedJson& entry : entries) {
    OrderedJson connection = field(entry, "connection");
    // A missing or malformed connection becomes an empty object, so the draft id can still be set
    // on it and the entry ends as a normal error: with draftId "d1" and connection 5, the name
    // check fails and the fault is filed under d1.
    if (!connection.is_object()) connection = OrderedJson::object();
    std::string draft_id;
    try {
      // The id beside the connection wins; one that is null or empty text gives way to the id
      // inside it.
      const OrderedJson given = platform::json_truth(field(entry, "draftId"))
                                    ? field(entry, "draftId")
                                    : field(connection, "draftId");
      draft_id = connection_text(given, "Draft id", false);
    } catch (const ConnectionInvalid& error) {
      errors.push_back(OrderedJson{{"draftId", ""}, {"error", error.what()}});
      continue;
    }
    if (draft_id.empty()) {
      errors.push_back(
          OrderedJson{{"draftId", ""}, {"error", "Migration entry is missing its draftId."}});
      continue;
    }
    // Puts the checked id back, so the row is built from the same trimmed text that the lookup
    // below uses, whichever of the two places it came from.
    connection["draftId"] = draft_id;
    int64_t id = 0;
    try {
      const auto existing = channel_for_draft(config, draft_id);
      // Checked before either write, so an entry without a name changes nothing; the trimmed name
      // also goes into the audit text.
      const std::string name = connection_text(field(connection, "name"), "Connection name", true);
      if (existing) {
        id = field(*existing, "id").get<int64_t>();
        if (!update_connection(config, *existing, connection))
          throw ConnectionInvalid(std::string(kNotFound));
        platform::log_audit(config, "LOCAL_CONFIG_MIGRATED", updated_text(std::to_string(id), name),
                            actor);
      } else {
        id = create_connection(config, connection);
        platform::log_audit(config, "LOCAL_CONFIG_MIGRATED", created_text(std::to_string(id), name),
                            actor);
      }
    } catch (const std::exception& error) {
      // The catch takes any std::exception, so a store failure of that kind costs one entry and
      // not the whole run.
      const std::string text = error.what();
      errors.push_back(
          OrderedJson{{"draftId", draft_id}, {"error", text.empty() ? "Migration failed." : text}});
      continue;
    }
    const OrderedJson definition = field(entry, "processingDefinition");
    // A definition is stored only when validation returns no faults; otherwise it is left out and
    // the entry still counts as migrated. It needs the id from above, so it comes after the
    // channel write.
    if (definition.is_object() && processing->validate_definition(definition).empty()) {
      platform::ProcessingDefinitionRepository(config).upsert_for_channel(id, definition);
    }
    migrated.push_back(OrderedJson{{"draftId", draft_id}, {"channelId", std::to_string(id)}});
  }
  platform::log_audit(config, "LOCAL_CONFIG_MIGRATION_COMPLETED",
                      "Migrated " + std::to_string(migrated.size()) +
                          " legacy localStorage connection configs into the authoritative DB (" +
                          std::to_string(errors.size()) +
                          " failed). localStorage draft layer retired (ZX-466).",
                      actor);
  const bool ok = errors.empty();
  return Response::json(OrderedJson{{"migrated", migrated}, {"errors", errors}, {"ok", ok}});
}

Response inject(const web::WebContext& context, Request& request) {
  const platform::Config& config = *context.config;
  const auto id = local_id(request, "channel_id");
  const auto channel = id ? ChannelRepository(config).get(*id) : std::nullopt;
  if (!channel) return Response::error(404, kNotFound);
  if (!is_listener_source(*channel)) {
    return Response::error(400,
                           "Only an inbound listener connection can receive an injected message.");
  }
  const auto rows = listener_status_rows(config, {*channel}, listener_manager_of(context).get());
  if (rows.empty())
    return Response::error(400, "This connection has no inbound listener endpoint to inject into.");
  const OrderedJson& row = rows.front();
  // Answered before the body is read: a stopped listener gives 409 with its row, so the caller
  // sees the state along with the reason.
  if (row["status"] != "running") {
    std::string detail = member_as_text(row, "detail");
    if (detail.empty()) detail = "Start the listener before injecting a message.";
    return Response::json(OrderedJson{{"error", detail}, {"listenerStatus", row}}, 409);
  }
  const OrderedJson body = request_payload(request);
  const OrderedJson given =
      platform::json_truth(field(body, "message")) ? field(body, "message") : field(body, "raw");
  const std::string message = platform::json_as_text(given, platform::AsText::scalar);
  // Only the test uses the trimmed text; the parser gets the message with its outer blanks and
  // line ends.
  if (platform::trim(message).empty()) return Response::error(400, "Message is required.");

  const std::string row_host = member_as_text(row, "host");
  std::string host = platform::trim(row_host);
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  const int port = static_cast<int>(row["port"].get<int64_t>());

  // The message enters through the socket exactly as from an outside sender.
  const auto profiles =
      context.services == nullptr
          ? nullptr
          : context.services->get<const hl7::ProfileSource>(hl7::kCustomProfilesService);
  const hl7::ParsedMessage parsed = hl7::parse_and_validate(message, std::nullopt, profiles.get());
  engine::MllpSendResult sent;
  try {
    sent = engine::send_hl7_mllp(host, port, parsed.raw(),
                                 static_cast<double>(config.integer("DEFAULT_TIMEOUT_SECONDS")),
                                 false, true);
  } catch (const engine::MllpSendError& error) {
    // Returns before the audit call, so only a send that came back with a result is logged as an
    // injection.
    return Response::json(
        OrderedJson{{"success", false},
                    {"error", "Could not connect to the listener at " + host + ":" +
                                  std::to_string(port) + ": " + error.what()},
                    {"host", row_host},
                    {"port", row["port"]}},
        502);
  }
  platform::log_audit(config, "LISTENER_MESSAGE_INJECTED",
                      platform::to_json_text(OrderedJson{{"channelId", std::to_string(*id)},
                                                         {"host", row_host},
                                                         {"port", row["port"]},
                                                         {"ackCode", sent.ack_code},
                                                         {"success", sent.success}}),
                      web::actor(request));
  OrderedJson warnings = OrderedJson::array();
  // Findings are listed only for a send that succeeded. One without success still gets a normal
  // answer, with success false, empty warnings and whatever ack and error the sender returned.
  if (sent.success) {
    for (const auto& finding : hl7::validation_findings(parsed))
      warnings.push_back(finding.to_json());
  }
  return Response::json(
      OrderedJson{{"channelId", std::to_string(*id)},
                  {"host", row_host},
                  {"port", row["port"]},
                  {"warnings", warnings},
                  {"ack", sent.ack},
                  {"ack_code", sent.ack_code},
                  {"success", sent.success},
                  {"error", sent.error ? OrderedJson(*sent.error) : OrderedJson(nullptr)}});
}

}  // namespace

void add_connection_routes(http::RouteGroup& group, const web::WebContext& context) {
  add_gateway_route(group, context, "GET", "/connections", [context](Request&) {
    OrderedJson list = OrderedJson::array();
    // Held for the whole loop, because connection_view gets only a raw pointer.
    const auto manager = listener_manager_of(context);
    for (const auto& channel : ChannelRepository(*context.config).list()) {
      list.push_back(connection_view(*context.config, channel, manager.get()));
    }
    return Response::json(OrderedJson{{"connections", list}});
  });

  add_gateway_route(group, context, "POST", "/connections", [context](Request& request) {
    const OrderedJson body = request_payload(request);
    int64_t id = 0;
    try {
      id = create_connection(*context.config, body);
    } catch (const ConnectionInvalid& error) {
      return invalid(error);
    }
    const OrderedJson view = view_of(context, id);
    platform::log_audit(
        *context.config, "LOCAL_RUNTIME_CHANNEL_CREATED",
        created_text(view["id"].get<std::string>(), view["name"].get<std::string>()),
        web::actor(request));
    return Response::json(view, 201);
  });

  // The path of a single connection has no POST handler of its own, so migrate cannot be taken for
  // a channel id.
  add_gateway_route(group, context, "POST", "/connections/migrate",
                    [context](Request& request) { return migrate(context, request); });

  add_gateway_route(group, context, "GET", "/connections/<channel_id>",
                    [context](Request& request) {
                      const auto id = local_id(request, "channel_id");
                      if (!id || !ChannelRepository(*context.config).get(*id))
                        return Response::error(404, kNotFound);
                      return Response::json(view_of(context, *id));
                    });

  add_gateway_route(
      group, context, "PUT", "/connections/<channel_id>", [context](Request& request) {
        const auto id = local_id(request, "channel_id");
        const auto stored = id ? ChannelRepository(*context.config).get(*id) : std::nullopt;
        if (!stored) return Response::error(404, kNotFound);
        try {
          // The row was found just above, so false means it went before the write.
          if (!update_connection(*context.config, *stored, request_payload(request))) {
            return Response::error(404, kNotFound);
          }
        } catch (const ConnectionInvalid& error) {
          return invalid(error);
        }
        const OrderedJson view = view_of(context, *id);
        platform::log_audit(
            *context.config, "LOCAL_RUNTIME_CHANNEL_UPDATED",
            updated_text(view["id"].get<std::string>(), view["name"].get<std::string>()),
            web::actor(request));
        return Response::json(view);
      });

  add_gateway_route(
      group, context, "PUT", "/connections/<channel_id>/forward", [context](Request& request) {
        const auto id = local_id(request, "channel_id");
        const ChannelRepository channels(*context.config);
        const auto stored = id ? channels.get(*id) : std::nullopt;
        if (!stored) return Response::error(404, kNotFound);
        if (!is_listener_source(*stored)) {
          return Response::error(
              400, "Only an inbound listener connection can forward received messages.");
        }
        OrderedJson forward = forward_config_from_payload(request_payload(request));
        OrderedJson targets = OrderedJson::array();
        for (const auto& target : forward["targets"]) {
          // A connection must not forward to itself: for id 7, the targets 7 and 9 become 9 alone.
          // Targets are texts, hence the id is compared as text.
          if (target != std::to_string(*id)) targets.push_back(target);
        }
        forward["targets"] = targets;
        // Starts from the stored source configuration so that its other keys are written back as
        // they were; only forward is replaced.
        OrderedJson source = field(*stored, "source_config");
        if (!source.is_object()) source = OrderedJson::object();
        source["forward"] = forward;
        if (!channels.update(*id, OrderedJson{{"source_config", source}}))
          return Response::error(404, kNotFound);
        const OrderedJson view = view_of(context, *id);
        platform::log_audit(
            *context.config, "LOCAL_RUNTIME_CHANNEL_FORWARD_UPDATED",
            "Updated forward routing for connection " + view["id"].get<std::string>() + " (" +
                view["name"].get<std::string>() + "): " + std::to_string(targets.size()) +
                " target(s), cap " + std::to_string(forward["cap"].get<int64_t>()) + ".",
            web::actor(request));
        return Response::json(view);
      });

  add_gateway_route(group, context, "POST", "/connections/<channel_id>/inject",
                    [context](Request& request) { return inject(context, request); });
}

}  // namespace tavrin::gateway
