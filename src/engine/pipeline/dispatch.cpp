// The dispatch side of the engine: in-line attempts of one destination, the hand-off to the retry
// queue, and one attempt of one connector over the destination's rendered configuration.
#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "engine/delivery/destination_connectors.h"
#include "engine/pipeline/connector_table.h"
#include "engine/pipeline/dispatch.h"
#include "engine/pipeline/interface_engine.h"
#include "engine/processing/processing_support.h"
#include "hl7/codec/validation.h"
#include "platform/json_values.h"
#include "platform/stop_token.h"
#include "platform/text.h"

namespace tavrin::engine {

namespace {

using platform::AsText;
using platform::json_member;
using platform::member_as_text;

// A record's id as stored: a whole number, else none.
std::optional<int64_t> stored_id(const OrderedJson& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}
// Every text of the configuration rendered once as a template, at any depth; the keys in `raw`
// (top level) are kept as configured. Text produced by rendering is never rendered again.
OrderedJson render_config(const OrderedJson& value,
                          const std::function<std::string(const std::string&)>& render,
                          const std::vector<std::string_view>& raw, bool top) {
  if (value.is_string()) return render(value.get_ref<const std::string&>());
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : value) out.push_back(render_config(item, render, {}, false));
    return out;
  }
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const bool keep = top && std::find(raw.begin(), raw.end(), it.key()) != raw.end();
      out[it.key()] = keep ? it.value() : render_config(it.value(), render, {}, false);
    }
    return out;
  }
  return value;
}

// One attempt of the delivery connector of type `T`. The channel writer runs the message on its
// target through the engine, on this thread, with the target's own destinations dispatched.
template <DestinationType T>
DispatchResult deliver(const ConnectorCall& call) {
  ConnectorRun run;
  run.channel_id = stored_id(json_member(call.channel, "id")).value_or(0);
  run.channel_name = member_as_text(call.channel, "name", AsText::any);
  run.message_id = json_member(call.context.source, "message_id");
  run.dial_timeout = call.dial_timeout;
  run.received_form = call.context.received_form;
  ChannelHandOff hand_off = [&call](int64_t target, const std::string& message,
                                    const ConnectorRun& from) {
    ProcessOptions options;
    options.source = "channel:" + std::to_string(from.channel_id);
    options.message_id = stored_id(from.message_id);
    options.trigger = std::string(channel_trigger::channel_reader);
    options.channel_id = target;
    options.source_channel_id = from.channel_id;
    options.received_form = from.received_form;
    return call.engine.process_message(call.config, message, options).runs;
  };
  const ConnectorResult result =
      run_connector(call.config, T, call.rendered, call.message, run, hand_off);
  return DispatchResult{result.status,        result.response_message,
                        result.response_code, result.error,
                        std::nullopt,         std::nullopt};
}

}  // namespace

// The one place where a destination type meets its connector. Aliases first, then the table.
std::string canonical_destination_type(const OrderedJson& destination_type) {
  std::string type = destination_type.is_string()
                         ? platform::to_lower(platform::trim(destination_type.get<std::string>()))
                         : std::string();
  try {
    return std::string(destination_type_name(engine::destination_type(OrderedJson(type))));
  } catch (const std::invalid_argument&) {
    return type;  // no connector serves it
  }
}

const ConnectorSpec* connector_for(std::string_view canonical_type) {
  static const ConnectorSpec kConnectors[] = {
      {"store_only", &deliver<DestinationType::store_only>, {}},
      {"mllp_sender", &deliver<DestinationType::mllp_sender>, {}},
      {"tcp_sender", &deliver<DestinationType::tcp_sender>, {}},
      {"http_sender", &deliver<DestinationType::http_sender>, {}},
      {"file_writer", &deliver<DestinationType::file_writer>, {"directory"}},
      {"database_writer", &deliver<DestinationType::database_writer>, {"db_path", "sql"}},
      {"smtp_sender", &deliver<DestinationType::smtp_sender>, {}},
      {"channel_writer", &deliver<DestinationType::channel_writer>, {}},
  };
  for (const ConnectorSpec& spec : kConnectors) {
    if (spec.type == canonical_type) return &spec;
  }
  return nullptr;
}

DispatchResult Dispatcher::dispatch_destination(const Config& config, const OrderedJson& channel,
                                                const OrderedJson& destination,
                                                const ChannelContext& context,
                                                std::optional<double> dial_timeout) {
  const OrderedJson raw_type = json_member(destination, "destination_type");
  const std::string type = canonical_destination_type(raw_type);
  const ConnectorSpec* connector = connector_for(type);
  if (connector == nullptr) {
    throw std::runtime_error("Unsupported destination type: " + type);
  }
  // The evaluator is made only when some text is rendered: building its name table copies the
  // whole context, which a configuration without placeholders never needs.
  std::optional<SafeExpressionEvaluator> evaluator;
  auto render = [&](const std::string& text) -> std::string {
    if (text.find("{{") == std::string::npos) return text;
    if (!evaluator) evaluator.emplace(engine_.make_evaluator(context, destination));
    return render_template(text, *evaluator);
  };
  OrderedJson configured = json_member(destination, "destination_config");
  if (!configured.is_object()) configured = OrderedJson::object();
  const OrderedJson rendered = render_config(configured, render, connector->raw_keys, true);
  const ConnectorCall call{engine_,      config,   channel, destination,
                           configured,   rendered, context, context.current_message,
                           dial_timeout, render};
  return connector->run(call);
}

DispatchResult Dispatcher::dispatch_with_retry(const Config& config, const OrderedJson& channel,
                                               const OrderedJson& destination,
                                               const ChannelContext& context,
                                               std::optional<double> dial_timeout) {
  const DestinationRetryOptions options = DestinationRetryOptions::read(destination);
  const int64_t total = options.retry_count + 1;
  DispatchResult last;
  for (int64_t attempt = 1; attempt <= total; ++attempt) {
    try {
      last = dispatch_destination(config, channel, destination, context, dial_timeout);
    } catch (const std::exception& e) {
      last = DispatchResult{std::string(dispatch_status::error),
                            "",
                            "",
                            std::string(e.what()),
                            std::nullopt,
                            std::nullopt};
    }
    last.attempts = attempt;
    if (last.status != dispatch_status::error) return last;
    // A stop of the process ends the retries; a queue hand-off keeps the message for later.
    platform::StopToken& stop = platform::process_stop();
    if (attempt < total && (stop.stop_requested() ||
                            (options.retry_interval_ms > 0 &&
                             !stop.pause(std::chrono::milliseconds(options.retry_interval_ms))))) {
      break;
    }
  }
  if (options.queue_enabled && queue_hand_off_) {
    return queue_hand_off_(engine_, config, channel, destination, context, options, last);
  }
  return last;
}

DispatchResult Dispatcher::dispatch_queued_destination(const Config& config,
                                                       const OrderedJson& channel,
                                                       const OrderedJson& destination,
                                                       const ChannelContext& context,
                                                       const OrderedJson& queue_item) {
  DispatchResult result = dispatch_destination(config, channel, destination, context, std::nullopt);
  const OrderedJson attempts = json_member(queue_item, "attempts");
  result.attempts = (attempts.is_number_integer() ? attempts.get<int64_t>() : 0) + 1;
  return result;
}

void Dispatcher::record_dispatch(const OrderedJson& channel, const OrderedJson& destination,
                                 const DispatchResult& result, const std::string& request,
                                 const std::string& response) {
  if (!recorder_) return;
  try {
    recorder_(channel, destination, result, request, response);
  } catch (const std::exception&) {
  }
}

ChannelContext InterfaceEngine::queued_context(const Config& config, const OrderedJson& channel,
                                               const OrderedJson& queue_item) {
  OrderedJson saved = json_member(queue_item, "context_json");
  if (!saved.is_object()) saved = OrderedJson::object();
  ChannelContext context;
  context.channel = channel;
  const OrderedJson source = json_member(saved, "source");
  context.source = source.is_object()
                       ? source
                       : OrderedJson{{"source", "queue"},
                                     {"message_id", json_member(queue_item, "source_message_id")}};
  context.original_message = member_as_text(queue_item, "payload_message", AsText::any);
  context.current_message = context.original_message;
  try {
    const hl7::ParsedMessage parsed =
        hl7::parse_and_validate(context.original_message, std::nullopt, profiles_.get());
    context.parsed = std::make_shared<const hl7::ParsedMessage>(parsed);
    context.summary = parsed.summary.to_json();
  } catch (const std::exception&) {
    // A payload that no longer parses is still delivered as the text it is.
  }
  const OrderedJson summary = json_member(saved, "summary");
  if (summary.is_object()) context.summary = summary;
  const OrderedJson metadata = json_member(saved, "metadata");
  if (metadata.is_object()) context.metadata = metadata;
  // Items queued before the form had its own keys name the set as "sending_charset".
  context.received_form.charset = member_as_text(saved, "received_charset", AsText::string);
  if (context.received_form.charset.empty()) {
    context.received_form.charset = member_as_text(saved, "sending_charset", AsText::string);
  }
  context.received_form.byte_order_mark =
      json_member(saved, "received_byte_order_mark").is_boolean() &&
      json_member(saved, "received_byte_order_mark").get<bool>();

  // The live maps first; saved maps, as they were at enqueue, then take their place, so writes
  // of this delivery change only the copy. The configuration map is never saved with an item.
  attach_engine_maps(config, context);
  const OrderedJson maps = json_member(saved, "maps");
  auto saved_map = [&](std::string_view scope) {
    const OrderedJson map = json_member(maps, scope);
    return std::make_shared<OrderedJson>(map.is_object() ? map : OrderedJson::object());
  };
  if (maps.is_object()) {
    context.maps.response = saved_map("response");
    context.maps.connector = saved_map("connector");
    context.maps.channel = saved_map("channel");
    context.maps.source = saved_map("source");
    context.maps.global_channel = saved_map("global_channel");
    context.maps.global = saved_map("global");
  } else {
    *context.maps.source = source.is_object() ? source : OrderedJson::object();
  }
  return context;
}

}  // namespace tavrin::engine
