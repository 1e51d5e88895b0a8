// The local runtime behind the runtime-configuration screens, used when the standalone engine
// cannot answer. A configuration id "local-channel-<digits>" stands for that stored channel, which
// the local interface engine validates, runs a sample through, deploys and undeploys; any other id
// gets a preview answer that changes nothing.
//
// A `LocalRuntime` is built per request and used on that request's thread. It holds the
// configuration and the registered services, which guard their own state; every store read opens
// its own connection. A simulation blocks its thread for the channel's run and dispatches
// (network deliveries and their time-outs included); an activation blocks it while the listener
// binds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/mllp/listener_manager.h"
#include "engine/pipeline/interface_engine.h"
#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::gateway {

using platform::OrderedJson;

inline constexpr std::string_view kLocalChannelConfigPrefix = "local-channel-";
inline constexpr std::string_view kSimulationContract = "runtime.simulation.v1";

// The channel a runtime configuration id names: "local-channel-" followed by decimal digits, the
// whole text; none for any other id (also for digits too many for a channel id).
std::optional<int64_t> runtime_config_channel_id(std::string_view config_id);

// `_sample_hl7_message`: the four-segment ADT^A01 sample whose MSH-10 is the id's ASCII letters
// and digits, cut to 32, or "LOCAL" when none remain.
std::string sample_hl7_message(std::string_view config_id);

// A local answer refused with 400 and `what()` as its `error`, without the envelope.
class RuntimeRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LocalRuntime {
 public:
  // `engine` and `listeners` may be null: nothing then runs, and no listener counts as running.
  LocalRuntime(const platform::Config& config, std::shared_ptr<engine::InterfaceEngine> engine,
               std::shared_ptr<engine::ListenerManager> listeners);

  // The validation report of a configuration, made locally without starting anything: its id,
  // a status, whether it may be activated (and why not, when no local channel has that id), the
  // checks made and when.
  OrderedJson validation(std::string_view config_id) const;

  // `RuntimeSimulationReport`. For a local channel the sample is stored, run through the channel
  // and its destinations dispatched for real, and audited under `actor`; the report says which
  // real peers took it and which deliveries went to the retry queue. Throws http::HttpError 503
  // without an interface engine.
  OrderedJson simulation(std::string_view config_id, const OrderedJson& payload,
                         const std::string& actor) const;

  // `RuntimeLifecycleResult`. Throws RuntimeRefusal for a vanished local channel and for a
  // deploy or undeploy the runtime refused (nothing is audited then).
  OrderedJson lifecycle(std::string_view config_id, const OrderedJson& payload,
                        const std::string& actor) const;

  // The bundled-local channels (configuration `runtimeTarget` "bundled-local") with their
  // listener rows; configurations masked.
  OrderedJson operator_status() const;

  // The listener log as events, newest first; for a configuration naming a stored channel only the
  // lines holding its source port as text. `config_id` none: the general history.
  OrderedJson operator_history(const std::optional<std::string>& config_id) const;

 private:
  std::optional<OrderedJson> channel_of(std::string_view config_id) const;
  OrderedJson channel_simulation(std::string_view config_id, const OrderedJson& channel,
                                 const OrderedJson& payload, const std::string& actor) const;

  const platform::Config& config_;
  std::shared_ptr<engine::InterfaceEngine> engine_;
  std::shared_ptr<engine::ListenerManager> listeners_;
};

}  // namespace tavrin::gateway
