// The inbound road of the MLLP listeners: a received message validated, stored, run through its
// port's channel and forwarded to the channel's forward targets, with the acknowledgement
// chosen for the sender; the deployment of channels' listeners; and the loop guard, which warns
// when a forward target sends back to the listener it came from.
//
// Threads: every listener connection calls `handle_inbound` on its own thread, any number at
// once. Shared between calls are the deployed listener channels as last read and the forward
// budgets, each under its own mutex, taken only to copy or count and released at once, never
// while a message is run, the store written or an event published.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/mllp/listener_manager.h"
#include "hl7/codec/charset.h"
#include "hl7/definitions/profile_source.h"
#include "platform/config.h"
#include "platform/event_broadcaster.h"
#include "platform/repositories/channel_repository.h"
#include "platform/thread_annotations.h"

namespace tavrin::engine {

using platform::Config;
using platform::OrderedJson;

// `ForwardOutcome`: one forward delivery.
struct ForwardOutcome {
  std::string mode;  // "send", "inject", "cap" or "unknown"
  bool ok = false;
  std::optional<std::string> ack_code;
  std::string detail;
  OrderedJson to_json() const;
};

// `LoopWarning`: one advisory warning of the loop guard.
struct LoopWarning {
  std::string code;  // "forward_self_loop" or "forward_echo_loop"
  int64_t target_id = 0;
  std::string target_name;
  OrderedJson destination_id;
  std::string destination_name;
  std::string host;
  int64_t port = 0;
  std::vector<std::string> peers;  // echo warnings only, sorted
  std::string message;
  OrderedJson to_json() const;
};

inline constexpr std::array<std::string_view, 3> MLLP_SENDER_TYPES = {"mllp", "llp_sender",
                                                                      "mllp_sender"};
inline constexpr int64_t PEER_SAMPLE_LIMIT = 200;

// Host name to its addresses as texts; an empty set when it does not resolve.
using HostResolver = std::function<std::set<std::string>(std::string_view host)>;
// Channel id to its record, or none.
using ChannelLoader = std::function<std::optional<OrderedJson>(int64_t channel_id)>;

// A listener channel's endpoint: host and, when the configured port is a number, the port.
struct ListenerEndpoint {
  std::string host;
  std::optional<int64_t> port;
};
ListenerEndpoint listener_endpoint(const Config& config, const OrderedJson& channel);
ListenerEndpoint listener_endpoint(const Config& config, const platform::ChannelSpec& channel);

struct AlertEvent;
struct ProcessOptions;
struct ProcessMessageResult;
class ChannelRunLeases;
class ChannelSteps;

// What the road asks of the engine that owns it: a received or forwarded message run through
// its channels, the "channel_runs" event of a call's runs, and an alert raised (failures
// ignored).
class InboundRunner {
 public:
  virtual ProcessMessageResult process_message(const Config& config, std::string_view message,
                                               const ProcessOptions& options) = 0;
  virtual void publish_runs(const OrderedJson& runs) = 0;
  virtual void emit_alert(const AlertEvent& event) = 0;

 protected:
  ~InboundRunner() = default;
};

// What the road works with, all owned by the engine and outliving the road. The listener
// manager and the broadcaster may be absent; the profiles are those every message is parsed
// with (none: the supported versions only).
struct InboundCollaborators {
  InboundRunner& runner;
  ChannelRunLeases& run_leases;
  ChannelSteps& steps;  // the channels' maps, emptied on deploy and dropped on undeploy
  std::shared_ptr<ListenerManager> listener_manager;
  std::shared_ptr<platform::EventBroadcaster> broadcaster;
  const hl7::ProfileSource* profiles = nullptr;
};

class InboundRoad {
 public:
  explicit InboundRoad(InboundCollaborators collaborators)
      : runner_(collaborators.runner),
        run_leases_(collaborators.run_leases),
        steps_(collaborators.steps),
        listener_manager_(std::move(collaborators.listener_manager)),
        broadcaster_(std::move(collaborators.broadcaster)),
        profiles_(collaborators.profiles) {}
  InboundRoad(const InboundRoad&) = delete;
  InboundRoad& operator=(const InboundRoad&) = delete;

  // The listener's handler: validates, stores, runs the port's channel without its own
  // destinations, forwards, and gives the acknowledgement to write back (only after forwarding).
  // A message whose bytes cannot be read in the character set it names is refused and stored as
  // received.
  // A message on the listener of a channel (`listener_channel_id`) is run by that channel alone,
  // and refused with an AE when it is no longer deployed; one on a listener started by port
  // goes to the port's channel.
  std::string handle_inbound(const Config& config, const hl7::ReceivedText& received,
                             const PeerAddress& peer, int listener_port,
                             std::optional<int64_t> listener_channel_id = std::nullopt);

  // (success, status text).
  std::pair<bool, std::string> deploy_channel(const Config& config, int64_t channel_id);
  std::pair<bool, std::string> undeploy_channel(const Config& config, int64_t channel_id);
  // Before a save of `changed` over a channel whose listener runs: moves the listener to the
  // port `changed` names (the new one bound first, then the old one stopped), or stops it when
  // `changed` is no longer a listener. The reason, when the listener cannot move; it then keeps
  // running where it was.
  std::optional<std::string> move_listener(const Config& config, int64_t channel_id,
                                           const OrderedJson& changed);
  // At process start: every enabled channel not marked "stopped", unless the desktop shell
  // stops everything on close.
  void deploy_enabled_channels(const Config& config);
  // (number stopped, (channel id, reason) per failure).
  std::pair<int64_t, std::vector<std::pair<int64_t, std::string>>> stop_all_channels(
      const Config& config);

  // The forwards go in the form the message was received in (`form`).
  std::vector<ForwardOutcome> forward_inbound(const Config& config,
                                              const OrderedJson& source_channel,
                                              const std::string& message,
                                              const hl7::ReceivedForm& form = {},
                                              std::optional<double> dial_timeout = std::nullopt);
  // Never fails: a failure inside gives what was found so far.
  std::vector<LoopWarning> destination_loop_warnings(
      const Config& config, const OrderedJson& channel,
      std::optional<std::set<std::string>> peers = std::nullopt, HostResolver resolver = nullptr,
      ChannelLoader loader = nullptr);
  static std::set<std::string> observed_listener_peers(const Config& config, int64_t channel_id,
                                                       int64_t limit = PEER_SAMPLE_LIMIT);
  static std::set<std::string> resolve_host(std::string_view host);
  static std::vector<int64_t> forward_target_ids(const OrderedJson& channel);
  // The forward cap of a channel: 10 when unset, else clamped to 1..50.
  static int64_t forward_cap(const OrderedJson& channel);

 private:
  // A deployed listener channel as last read: its row and what the row says.
  struct ListenerChannel {
    OrderedJson row;
    platform::ChannelSpec spec;
    OrderedJson processing_definition;
  };
  // The deployed listener channels as last read, with their processing definitions, for the port
  // lookup and the processing of every received message: valid while the channel store's
  // generation and the database path are those it was read under. `listener_cache_mutex_` guards
  // it and is held only to copy it in or out.
  struct ListenerChannels {
    std::string database_path;
    uint64_t generation = 0;
    std::shared_ptr<const std::vector<ListenerChannel>> channels;
  };

  // The deployed listener channels, as last read or read now.
  std::shared_ptr<const std::vector<ListenerChannel>> deployed_listener_channels(
      const Config& config);
  // The listener's own channel when it has one and that channel is deployed, else the first
  // deployed listener channel, in name order, configured for the port; `deployed` keeps the
  // list it points into.
  const ListenerChannel* listener_channel_for_port(
      const Config& config, int port, std::optional<int64_t> channel_id,
      std::shared_ptr<const std::vector<ListenerChannel>>& deployed);
  std::vector<ForwardOutcome> forward_inbound(const Config& config,
                                              const OrderedJson& source_channel,
                                              const platform::ChannelSpec& source_spec,
                                              const std::string& message,
                                              const hl7::ReceivedForm& form,
                                              std::optional<double> dial_timeout);
  ForwardOutcome deliver_forward(const Config& config, const platform::ChannelSpec& source,
                                 const OrderedJson& target, const std::string& message,
                                 const hl7::ReceivedForm& form, std::optional<double> dial_timeout);
  void record_forward(const Config& config, const OrderedJson& source,
                      const platform::ChannelSpec& source_spec,
                      const std::optional<OrderedJson>& target, const std::string& message,
                      const hl7::ReceivedForm& form, const ForwardOutcome& outcome);
  // Why a listener channel cannot listen on the endpoint: a port that is no number or out of
  // range, or another enabled listener channel configured for the same host and port.
  std::optional<std::string> listener_refusal(const Config& config, int64_t channel_id,
                                              const ListenerEndpoint& endpoint) const;
  void report_loop_warnings(const Config& config, const OrderedJson& channel);
  void reset_forward_budgets(int64_t source_id, bool drop);

  InboundRunner& runner_;
  ChannelRunLeases& run_leases_;
  ChannelSteps& steps_;
  const std::shared_ptr<ListenerManager> listener_manager_;
  const std::shared_ptr<platform::EventBroadcaster> broadcaster_;
  const hl7::ProfileSource* const profiles_;

  platform::Mutex listener_cache_mutex_;
  ListenerChannels listener_channels_ GUARDED_BY(listener_cache_mutex_);

  platform::Mutex budgets_mutex_;
  // Source channel id to target channel id to forward attempts since the source's deploy.
  std::map<int64_t, std::map<int64_t, int64_t>> forward_budgets_ GUARDED_BY(budgets_mutex_);
};

}  // namespace tavrin::engine
