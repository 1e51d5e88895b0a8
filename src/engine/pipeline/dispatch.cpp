// The dispatch side of the engine: in-line attempts of one destination, the hand-off to the retry
// queue, and one attempt of one connector over the destination's rendered configuration.
#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "engine/pipeline/connectors.h"
#include "engine/pipeline/interface_engine.h"
#include "engine/processing/processing_support.h"
#include "platform/text.h"

namespace tavrin::engine {

namespace {

using processing_detail::text_of;
using processing_detail::value_at;
// Every text of the configuration rendered once as a template, at any depth; the keys in `raw`
// (top level) are kept as configured. Text produced by rendering is never rendered again.
OrderedJson render_config(const OrderedJson& value, const std::function<std::string(const std::string&)>& render,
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

DispatchResult store_only(const ConnectorCall&) {
  return DispatchResult{std::string(dispatch_status::stored), "Stored only", "stored", std::nullopt,
                        std::nullopt, std::nullopt};
}

}  // namespace

// The one place where a destination type meets its connector. Aliases first, then the table.
std::string canonical_destination_type(const OrderedJson& destination_type) {
  std::string type =
      destination_type.is_string() ? platform::to_lower(platform::trim(destination_type.get<std::string>()))
                                   : std::string();
  if (type.empty() || type == "sink") return "store_only";
  if (type == "mllp" || type == "llp_sender") return "mllp_sender";
  if (type == "document_writer") return "file_writer";
  return type;
}

const ConnectorSpec* connector_for(std::string_view canonical_type) {
  static const ConnectorSpec kConnectors[] = {
      {"store_only", &store_only, {}},
  };
  for (const ConnectorSpec& spec : kConnectors) {
    if (spec.type == canonical_type) return &spec;
  }
  return nullptr;
}

DispatchResult InterfaceEngine::_dispatch_destination(const Config& config, const OrderedJson& channel,
                                                      const OrderedJson& destination,
                                                      const ChannelContext& context,
                                                      std::optional<double> dial_timeout) {
  const OrderedJson raw_type = value_at(destination, "destination_type");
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
    if (!evaluator) evaluator.emplace(make_evaluator(context, destination));
    return render_template(text, *evaluator);
  };
  OrderedJson configured = value_at(destination, "destination_config");
  if (!configured.is_object()) configured = OrderedJson::object();
  const OrderedJson rendered = render_config(configured, render, connector->raw_keys, true);
  const ConnectorCall call{*this,       config,  channel, destination, configured,
                           rendered,    context, context.current_message, dial_timeout, render};
  return connector->run(call);
}

DispatchResult InterfaceEngine::_dispatch_with_retry(const Config& config, const OrderedJson& channel,
                                                     const OrderedJson& destination,
                                                     const ChannelContext& context,
                                                     std::optional<double> dial_timeout) {
  const DestinationRetryOptions options = DestinationRetryOptions::read(destination);
  const int64_t total = options.retry_count + 1;
  DispatchResult last;
  for (int64_t attempt = 1; attempt <= total; ++attempt) {
    try {
      last = _dispatch_destination(config, channel, destination, context, dial_timeout);
    } catch (const std::exception& e) {
      last = DispatchResult{std::string(dispatch_status::error), "", "", std::string(e.what()),
                            std::nullopt, std::nullopt};
    }
    last.attempts = attempt;
    if (last.status != dispatch_status::error) return last;
    if (attempt < total && options.retry_interval_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.retry_interval_ms));
    }
  }
  if (options.queue_enabled && queue_hand_off_) {
    return queue_hand_off_(config, channel, destination, context, options, last);
  }
  return last;
}

}  // namespace tavrin::engine
