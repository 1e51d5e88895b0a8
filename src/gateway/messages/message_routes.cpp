/*
 * Registers HTTP handlers that hand a request to the engine through proxy and carry a fallback for
 * an InterfaceEngineClientError. Through local_answer, most fallbacks build a fresh LocalMessages,
 * which reads rows, runs and events through one MessageActivity and passes the engine's error text
 * along with the answer. Local ingest depends on its order: the message is stored first so the run
 * can carry its id, then processed, and the runs are read back to decide what to report. The
 * journey combines several engine calls, so it uses engine_or_local instead of proxy. The
 * retryable list and the attempt retry have fixed local answers and touch no stored data.
 */
#include "gateway/messages/message_routes.h"

#include <memory>
#include <optional>
#include <string>

#include "engine/channels/channel_store_routes.h"
#include "gateway/api/gateway_frame.h"
#include "gateway/api/interface_engine_api.h"
#include "gateway/channels/channel_views.h"
#include "gateway/messages/message_activity.h"
#include "hl7/codec/validation.h"
#include "hl7/profiles/stored_profiles.h"
#include "platform/json_values.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "platform/repositories/message_repository.h"
#include "platform/text.h"

namespace tavrin::gateway {

using http::HttpError;
using http::Request;
using http::Response;
using platform::AsText;
using platform::member_as_text;

namespace {

using Shared = std::shared_ptr<const platform::Config>;

// Prefix of the paths sent to the engine; the group's own paths are registered without it.
constexpr std::string_view kApi = "/api/v1";
// Page size handed to the repository for the local message list; the request has no parameter that
// changes it.
constexpr int64_t kLocalPage = 200;

// Reported by ingest when the channel has an MLLP destination but no run was found for the message
// afterwards.
constexpr std::string_view kNoDispatch =
    "Send did not dispatch: the engine recorded no delivery run for this channel. The message was "
    "stored but never left the editor.";

// Wrapped in an optional because the local answers take the engine error as an optional; here it
// is always set.
std::optional<std::string> error_text(const InterfaceEngineClientError& error) {
  return std::string(error.what());
}

Response message_not_found() { return Response::error(404, "Message not found."); }

// A path id as a stored row id; an id that is not a whole number names no row.
std::optional<int64_t> row_id(const Request& request, const std::string& name) {
  // A missing parameter and a value that does not parse both come back as none, so callers need
  // one check for the two cases.
  const auto it = request.path_params.find(name);
  if (it == request.path_params.end()) return std::nullopt;
  return platform::parse_integer(it->second);
}

// The body's channel id under either spelling: none when absent or empty; a value that is not a
// whole number is refused.
std::optional<int64_t> body_channel_id(const OrderedJson& body) {
  // The second spelling is read only when the first gives empty text, so "channelId" wins when
  // both are filled. For example, "12" gives 12, an absent value gives none and "abc" ends the
  // request with a 400.
  std::string text = member_as_text(body, "channelId", AsText::scalar);
  if (text.empty()) text = member_as_text(body, "channel_id", AsText::scalar);
  if (platform::trim(text).empty()) return std::nullopt;
  const auto id = platform::parse_integer(text);
  if (!id) throw HttpError(400, "channelId must be a whole number.");
  return id;
}

// Answers one request from the local store. It keeps references to the context and its config, so
// an instance must not outlive the context it was built from; the callers create it on the stack
// inside the fallback. The external error given at construction goes out with the answers made by
// local() and by ingest.
class LocalMessages {
 public:
  // The members are initialized in the order they are declared, and activity_ is built from
  // config_, so config_ has to stay declared ahead of it.
  LocalMessages(const web::WebContext& context, std::optional<std::string> external_error)
      : context_(context),
        config_(*context.config),
        external_error_(std::move(external_error)),
        activity_(config_, activity_listener_manager(context)) {}

  // Turns the query parameters into repository filters and converts the returned rows to the
  // engine's message form. Absent parameters become empty strings.
  Response list(const Request& request) {
    platform::MessageFilters filters;
    filters.search = request.query_param("q").value_or("");
    // The control id goes into the same search filter as "q", so it counts only when "q" is absent
    // or empty.
    if (filters.search.empty())
      filters.search = request.query_param("messageControlId").value_or("");
    filters.message_type = request.query_param("messageType").value_or("");
    const std::string direction = platform::to_lower(request.query_param("direction").value_or(""));
    // The stored direction values are "IN" and "OUT", as ingest writes them. "Inbound" and "in"
    // both become "IN"; an unknown word leaves the direction filter at its default instead of
    // failing the request.
    if (direction == "inbound" || direction == "in") filters.direction = "IN";
    if (direction == "outbound" || direction == "out") filters.direction = "OUT";
    filters.date_from = request.query_param("fromDate").value_or("");
    filters.date_to = request.query_param("toDate").value_or("");
    OrderedJson messages = OrderedJson::array();
    for (const auto& row : platform::MessageRepository(config_).list(filters, kLocalPage).items) {
      messages.push_back(activity_.engine_message(row));
    }
    return local(OrderedJson{{"messages", std::move(messages)}});
  }

  // An id that is not a whole number and an id without a row both end in the same 404, because
  // stored() returns none for either.
  Response get(const Request& request) {
    const auto row = stored(request);
    if (!row) return message_not_found();
    return local(activity_.engine_message(*row));
  }

  // The runs are loaded by the row's own id, and events() needs both the row and its runs to build
  // the list.
  Response events(const Request& request) {
    const auto row = stored(request);
    if (!row) return message_not_found();
    return local(OrderedJson{{"events", activity_.events(*row, activity_.runs(id_of(*row)))}});
  }

  // The limit is passed on as text, empty when absent, so event_feed_limit alone decides the
  // default and the accepted values.
  Response all_events(const Request& request) {
    const int64_t limit =
        MessageActivity::event_feed_limit(request.query_param("limit").value_or(""));
    return local(OrderedJson{{"events", activity_.event_feed(limit)}});
  }

  // Unlike get and events, this does not look the message up first. An id that is not a whole
  // number gives an empty list with status 200, not a 404.
  Response attempts(const Request& request) {
    const auto id = row_id(request, "message_id");
    // The path text itself, not the parsed number, is what delivery_attempts receives as the
    // message id. at() throws if the route pattern does not supply message_id.
    const std::string id_text = request.path_params.at("message_id");
    OrderedJson attempts =
        id ? delivery_attempts(id_text, activity_.runs(*id)) : OrderedJson::array();
    return local(OrderedJson{{"attempts", std::move(attempts)}});
  }

  // Loads the runs once and gives the same vector to the message, the events and the attempts, so
  // the three parts of the journey describe the same state. It returns bare JSON, so an unknown id
  // is reported by throwing the 404.
  OrderedJson journey(int64_t message_id) {
    const auto row = activity_.message(message_id);
    if (!row) throw HttpError(404, "Message not found.");
    const auto runs = activity_.runs(message_id);
    return build_message_journey(activity_.engine_message(*row, runs), activity_.events(*row, runs),
                                 delivery_attempts(std::to_string(message_id), runs));
  }

  // `_local_ingest_message`, also the local test send.
  Response ingest(const Request& request) {
    // Message text and channel id are checked before anything is stored, so a request refused for
    // either leaves no row behind.
    const OrderedJson body = request_payload(request);
    // "raw" wins; "message" is read when "raw" is missing or blank. Both must be JSON strings to
    // count as text.
    std::string raw = member_as_text(body, "raw", AsText::string);
    if (platform::trim(raw).empty()) raw = member_as_text(body, "message", AsText::string);
    if (platform::trim(raw).empty()) return Response::error(400, "Message is required.");

    const std::optional<int64_t> channel_id = body_channel_id(body);
    const std::string channel_text = channel_id ? std::to_string(*channel_id) : std::string();
    std::optional<OrderedJson> channel;
    // When the lookup finds no channel, processing still goes on with the requested id; the
    // message is then treated as inbound and triggered manually.
    if (channel_id) channel = platform::ChannelRepository(config_).get(*channel_id);
    // Set when at least one destination type contains "mllp" in any letter case. It decides the
    // stored direction, whether an acknowledgement code is copied to the message, and whether a
    // missing run counts as a failure.
    bool send = false;
    if (channel) {
      for (const auto& destination : (*channel)["destinations"]) {
        const std::string type = member_as_text(destination, "destination_type", AsText::string);
        send = send || platform::to_lower(type).find("mllp") != std::string::npos;
      }
    }

    // Stored before processing, because the run needs the message id passed in options.message_id
    // and the lookups below find the run by that id.
    const StoredMessage stored_message = store(raw, send ? "OUT" : "IN", "local-api", channel_text);
    // The parsed message's own text, not the request body, is what the engine processes and what a
    // fallback acknowledgement is built from.
    const std::string normalized(stored_message.parsed->raw());
    engine::ProcessOptions options;
    options.source = "local-api";
    options.message_id = stored_message.id;
    // A found channel that is not outbound is run as if its listener had received the message. An
    // outbound channel, or none at all, counts as a manual run.
    options.trigger = std::string(channel && channel_direction(*channel) != "outbound"
                                      ? engine::channel_trigger::listener
                                      : engine::channel_trigger::manual);
    options.channel_id = channel_id;
    const engine::ProcessMessageResult result =
        engine::require_interface_engine(context_)->process_message(config_, normalized, options);

    const platform::MessageRepository messages(config_);
    // Read after process_message returns, since an empty result here is what shows that nothing
    // was dispatched.
    std::vector<OrderedJson> runs = activity_.runs(stored_message.id);
    if (send && !runs.empty()) {
      // The acknowledgement comes from the first destination of the first run; codes of further
      // destinations do not reach the message row.
      const OrderedJson& destinations = runs.front()["destinations"];
      // A queued delivery's code names its queue item: no acknowledgement has arrived yet.
      if (!destinations.empty() &&
          member_as_text(destinations.front(), "status", AsText::string) != "queued") {
        const std::string code =
            member_as_text(destinations.front(), "response_code", AsText::scalar);
        // An empty code is skipped so that it does not overwrite what the row holds. This write
        // has to come before the message is read again below, or the answer would show the old
        // row.
        if (!code.empty()) messages.set_ack_code(stored_message.id, code);
      }
    }
    const OrderedJson message =
        activity_.engine_message(*activity_.message(stored_message.id), runs);
    const std::string id_text = std::to_string(stored_message.id);
    OrderedJson attempt = latest_attempt(id_text, runs);
    // Without an attempt in the runs, a placeholder with the message's own status fills the same
    // place in the answer.
    if (attempt.is_null()) attempt = fallback_attempt(id_text, channel_text, message["status"]);

    // Example: an MLLP channel with no recorded run gives no_dispatch true, hence failed true,
    // status "error", an empty ack and the kNoDispatch text, even if the placeholder attempt has a
    // status other than "error".
    const bool no_dispatch = send && runs.empty();
    const bool failed = no_dispatch || platform::to_lower(member_as_text(
                                           attempt, "status", AsText::scalar)) == "error";
    std::string ack;
    // A failed send returns no acknowledgement, so the caller cannot take it for accepted.
    // Otherwise the engine's response is used, and one is built from the message when that
    // response is empty.
    if (!failed)
      ack = result.response_message.empty() ? hl7::build_ack(normalized) : result.response_message;
    std::string error;
    if (failed) {
      error =
          no_dispatch ? std::string(kNoDispatch) : member_as_text(attempt, "error", AsText::scalar);
    }

    OrderedJson answer = OrderedJson::object();
    answer["message"] = message;
    answer["attempt"] = std::move(attempt);
    answer["ack"] = ack;
    answer["status"] = failed ? "error" : "ok";
    answer["error"] = error;
    answer["sendEvidence"] = send_evidence(channel_text);
    // The status is 202 even when the send failed, because the message has been stored; callers
    // have to read "status" and "error" in the body.
    return Response::json(
        with_queue_runtime_metadata(config_, std::move(answer), DataSource::local, external_error_),
        202);
  }

  // `_local_message_action`: "dead-letter", "send" or "replay".
  Response action(const Request& request, const std::string& action) {
    // "send" and "replay" run through the same code here. The action name is not checked again, so
    // anything other than "dead-letter" would reprocess the message; the route refuses unknown
    // names beforehand.
    const auto row = stored(request);
    if (!row) return message_not_found();
    const int64_t id = id_of(*row);
    const platform::MessageRepository messages(config_);
    // Only marks the row and runs nothing. The queue history reports this "DEAD" code as "AR".
    if (action == "dead-letter") {
      messages.set_ack_code(id, "DEAD");
      return local(activity_.engine_message(*activity_.message(id)));
    }
    const OrderedJson body = request_payload(request);
    engine::ProcessOptions options;
    // Ties the run to the stored message, for example "message:42" for row 42, where ingest uses
    // "local-api".
    options.source = "message:" + std::to_string(id);
    options.message_id = id;
    options.trigger = std::string(engine::channel_trigger::manual);
    // Without a channel id in the body the option stays empty, and the engine is called without a
    // chosen channel.
    options.channel_id = body_channel_id(body);
    // Sent again in the form it came in, as its first delivery was.
    options.received_form = engine::stored_received_form(*row);
    const engine::ProcessMessageResult result =
        engine::require_interface_engine(context_)->process_message(
            config_, member_as_text(*row, "message_raw", AsText::string), options);

    // Runs and row are both read after processing, so the answer includes what this run recorded.
    const auto runs = activity_.runs(id);
    const OrderedJson message = activity_.engine_message(*activity_.message(id), runs);
    const std::string id_text = std::to_string(id);
    OrderedJson attempt = latest_attempt(id_text, runs);
    if (attempt.is_null()) {
      // The placeholder names the channel the request asked for, or else the channel the message
      // already belongs to.
      const std::string channel = options.channel_id ? std::to_string(*options.channel_id)
                                                     : message["channelId"].get<std::string>();
      attempt = fallback_attempt(id_text, channel, "accepted");
    }
    return local(OrderedJson{{"message", message},
                             {"attempt", std::move(attempt)},
                             {"ack", result.response_message}},
                 202);
  }

 private:
  // at() and get throw when the id is missing or not a number, so a malformed row fails here
  // instead of passing as id 0.
  static int64_t id_of(const OrderedJson& row) { return row.at("id").get<int64_t>(); }

  // Stands in when no run supplied an attempt. With no attempt id to use, the message id fills
  // "id" as well as "messageId", and the number is fixed at 1.
  static OrderedJson fallback_attempt(const std::string& message_id, const std::string& channel_id,
                                      const OrderedJson& status) {
    return OrderedJson{{"id", message_id},
                       {"messageId", message_id},
                       {"channelId", channel_id},
                       {"attemptNumber", 1},
                       {"status", status}};
  }

  // Joins an unusable path id and an unknown message into one empty result, which the callers turn
  // into a 404.
  std::optional<OrderedJson> stored(const Request& request) const {
    const auto id = row_id(request, "message_id");
    return id ? activity_.message(*id) : std::nullopt;
  }

  StoredMessage store(const std::string& raw, std::string_view direction, std::string_view source,
                      const std::string& channel_id) const {
    // Without a service registry the message is stored with a null profile source. The local
    // variable holds the profiles until store_local_message returns, as that call gets just the
    // raw pointer. An invalid_argument, such as for text that cannot be accepted as a message,
    // becomes a 400 for the caller.
    try {
      const auto profiles =
          context_.services == nullptr
              ? nullptr
              : context_.services->get<const hl7::ProfileSource>(hl7::kCustomProfilesService);
      return store_local_message(config_, raw, direction, source, channel_id, std::nullopt,
                                 profiles.get());
    } catch (const std::invalid_argument& error) {
      throw HttpError(400, error.what());
    }
  }

  // The stored engine routes that start at this connection; they are not run locally.
  OrderedJson send_evidence(const std::string& channel_id) const {
    // With an empty channel id every route is skipped and the evidence shows zero routes. Example:
    // of three stored routes, two start at channel 7 and one of those has autoDeliver set; for "7"
    // routeCount is 2 and autoDeliverRouteCount is 1.
    OrderedJson routes = OrderedJson::array();
    int64_t auto_deliver = 0;
    for (const auto& route : platform::EngineRouteRepository(config_).list()) {
      if (channel_id.empty() ||
          member_as_text(route, "sourceChannelId", AsText::scalar) != channel_id) {
        continue;
      }
      const bool automatic = platform::json_flag(route.value("autoDeliver", OrderedJson(false)));
      auto_deliver += automatic ? 1 : 0;
      routes.push_back(OrderedJson{{"id", route.value("id", OrderedJson(""))},
                                   {"name", route.value("name", OrderedJson(""))},
                                   {"autoDeliver", automatic}});
    }
    OrderedJson evidence = OrderedJson::object();
    evidence["channelId"] = channel_id;
    evidence["routeCount"] = routes.size();
    evidence["autoDeliverRouteCount"] = auto_deliver;
    evidence["routes"] = std::move(routes);
    // Depends on the count of automatic routes alone, so a connection with only non-automatic
    // routes gets the second text.
    evidence["explanation"] =
        auto_deliver > 0
            ? "One or more enabled routes can automatically forward messages from this connection."
            : "Message was stored locally. No automatic forwarding ran for this connection.";
    return evidence;
  }

  // Attaches the engine's error to the data, so the client can tell why the answer came from the
  // local store.
  Response local(OrderedJson data, int status = 200) const {
    return local_response(config_, std::move(data), status, external_error_);
  }

  const web::WebContext& context_;
  const platform::Config& config_;
  std::optional<std::string> external_error_;
  // Mutable so that the const helper stored() can read through it.
  mutable MessageActivity activity_;
};

// A route's local answer built from a fresh `LocalMessages` over the engine's error.
template <typename Answer>
LocalAnswer local_answer(const web::WebContext& context, Answer answer) {
  // Copies the context into the closure, so the reference held by LocalMessages stays valid during
  // the call. Nothing local is built until the fallback runs with the engine's error.
  return [context, answer](const InterfaceEngineClientError& error) {
    LocalMessages local(context, error_text(error));
    return answer(local);
  };
}

}  // namespace

// The handlers outlive this call, so they capture the context, the config pointer and the prefix
// by value. The inner fallbacks capture the request by reference, which holds only while they run
// before their handler returns.
void add_message_routes(http::RouteGroup& group, const web::WebContext& context) {
  // The shared pointer copied into each handler keeps the config alive for as long as the route
  // exists.
  const Shared config = context.config;
  const std::string api(kApi);

  add_gateway_route(group, context, "GET", "/messages", [context, config, api](Request& request) {
    return proxy(*config, {.method = "GET",
                           .engine_path = api + "/messages",
                           .query = query_params(request),
                           .fallback = local_answer(context, [&request](LocalMessages& local) {
                             return local.list(request);
                           })});
  });
  // Makes the handler for both posting routes; they differ in the engine path alone and share the
  // same local ingest.
  const auto ingest = [context, config, api](const std::string& route) {
    return [context, config, engine_path = api + route](Request& request) {
      return proxy(*config, {.method = "POST",
                             .engine_path = engine_path,
                             .payload = request_payload(request),
                             .success_status = 202,
                             .fallback = local_answer(context, [&request](LocalMessages& local) {
                               return local.ingest(request);
                             })});
    };
  };
  add_gateway_route(group, context, "POST", "/messages/ingest", ingest("/messages/ingest"));
  add_gateway_route(group, context, "POST", "/test/send", ingest("/test/send"));

  add_gateway_route(
      group, context, "GET", "/messages/<message_id>", [context, config, api](Request& request) {
        return proxy(*config,
                     {.method = "GET",
                      .engine_path = api + "/messages/" + engine_segment(request, "message_id"),
                      .fallback = local_answer(context, [&request](LocalMessages& local) {
                        return local.get(request);
                      })});
      });
  add_gateway_route(
      group, context, "POST", "/messages/<message_id>/<action>",
      [context, config, api](Request& request) {
        const std::string action = request.path_params.at("action");
        // Checked before the engine is contacted, because the action becomes part of the engine
        // path and the local fallback treats any name but "dead-letter" as a resend.
        if (action != "send" && action != "replay" && action != "dead-letter") {
          return Response::error(404, "Unsupported message action.");
        }
        // Expects 200 for "dead-letter" and 202 for the processing actions, the same statuses the
        // local action returns.
        return proxy(*config,
                     {.method = "POST",
                      .engine_path =
                          api + "/messages/" + engine_segment(request, "message_id") + "/" + action,
                      .payload = request_payload(request),
                      .success_status = action == "dead-letter" ? 200 : 202,
                      .fallback = local_answer(context, [&request, action](LocalMessages& local) {
                        return local.action(request, action);
                      })});
      });
  add_gateway_route(
      group, context, "GET", "/message-events/<message_id>",
      [context, config, api](Request& request) {
        return proxy(*config, {.method = "GET",
                               .engine_path =
                                   api + "/message-events/" + engine_segment(request, "message_id"),
                               .fallback = local_answer(context, [&request](LocalMessages& local) {
                                 return local.events(request);
                               })});
      });
  add_gateway_route(group, context, "GET", "/events", [context, config, api](Request& request) {
    return proxy(*config, {.method = "GET",
                           .engine_path = api + "/events",
                           .query = query_params(request),
                           .fallback = local_answer(context, [&request](LocalMessages& local) {
                             return local.all_events(request);
                           })});
  });

  add_gateway_route(
      group, context, "GET", "/messages/<message_id>/journey",
      [context, config, api](Request& request) {
        const std::string segment = engine_segment(request, "message_id");
        // The first function builds the whole journey from the engine and the second builds it
        // whole from the local store, so one answer does not mix the two sources.
        return engine_or_local(
            [&] {
              const auto message = external_request(*config, "GET", api + "/messages/" + segment);
              const auto events =
                  external_request(*config, "GET", api + "/message-events/" + segment);
              const auto attempts =
                  external_request(*config, "GET", api + "/delivery-attempts/" + segment);
              // Accepts a bare array or an object holding the list under the key: [a, b] and
              // {"events": [a, b]} both give [a, b]. A missing body, a missing key or another JSON
              // type gives an empty array, so the journey can still be built.
              const auto list = [](const std::optional<OrderedJson>& body, const char* key) {
                if (!body) return OrderedJson::array();
                if (body->is_array()) return *body;
                const auto it = body->is_object() ? body->find(key) : body->end();
                return it != body->end() ? *it : OrderedJson::array();
              };
              return Response::json(build_message_journey(
                  message.body.value_or(OrderedJson::object()), list(events.body, "events"),
                  list(attempts.body, "attempts")));
            },
            [&](const InterfaceEngineClientError& error) {
              // A non-numeric id cannot name a local row and is answered here; a numeric id
              // without a row gets its 404 from journey().
              const auto id = row_id(request, "message_id");
              if (!id) return message_not_found();
              LocalMessages local(context, error_text(error));
              return Response::json(local.journey(*id));
            });
      });

  // The path also fits the "<message_id>" pattern registered next, so keep it ahead of that route.
  // Locally there is no list of retryable attempts to read, and the fallback is an empty list with
  // status 200.
  add_gateway_route(group, context, "GET", "/delivery-attempts/retryable", [config, api](Request&) {
    return proxy(*config, {.method = "GET",
                           .engine_path = api + "/delivery-attempts/retryable",
                           .fallback = [config](const InterfaceEngineClientError& error) {
                             return local_response(*config,
                                                   OrderedJson{{"attempts", OrderedJson::array()}},
                                                   200, error_text(error));
                           }});
  });
  add_gateway_route(
      group, context, "GET", "/delivery-attempts/<message_id>",
      [context, config, api](Request& request) {
        return proxy(*config, {.method = "GET",
                               .engine_path = api + "/delivery-attempts/" +
                                              engine_segment(request, "message_id"),
                               .fallback = local_answer(context, [&request](LocalMessages& local) {
                                 return local.attempts(request);
                               })});
      });
  add_gateway_route(
      group, context, "POST", "/delivery-attempts/<attempt_id>/retry",
      [config, api](Request& request) {
        // Success is 202 from the engine. The fallback refuses with a 400 and changes nothing, so
        // a client must not take the local answer as a started retry.
        return proxy(
            *config,
            {.method = "POST",
             .engine_path =
                 api + "/delivery-attempts/" + engine_segment(request, "attempt_id") + "/retry",
             .success_status = 202,
             .fallback = [config](const InterfaceEngineClientError& error) {
               return local_response(
                   *config,
                   OrderedJson{
                       {"success", false},
                       {"error",
                        "Local delivery-attempt retry is not available for completed runs."}},
                   400, error_text(error));
             }});
      });
}

}  // namespace tavrin::gateway
