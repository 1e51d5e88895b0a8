// The interface engine: runs HL7 v2 messages through channels. `process_message` picks the
// channels that take a message and, for each one, runs its preprocessor, processing definition,
// filter, transformers and metadata, records a channel run with one destination run per
// destination, dispatches the destinations, applies the response transformers and the
// postprocessor, derives the run's status, raises alerts and publishes "channel_runs". For the
// listener trigger it also chooses the acknowledgement for the sender.
//
// Threads: `process_message` runs on its caller's thread (MLLP connection threads, request
// threads, the scheduler, the queue worker) and any number may run at once, also recursively on
// one thread (a channel writer, a forward's send leg). Everything of one call belongs to that
// call. Shared between calls are the "global" map, the per-channel maps and the forward budgets;
// `engine_mutex_` guards them, is taken for each single read, write or copy and released at once,
// and is never held while an expression is evaluated, a destination dispatched, the store written
// or an event published, so a nested run on the same thread never waits on it. The collaborators
// are handed over before any other thread starts and are only read afterwards.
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
#include <vector>

#include "engine/alerts/alert_service.h"
#include "engine/expression/expression_engine.h"
#include "engine/mllp/listener_manager.h"
#include "engine/pipeline/channel_context.h"
#include "engine/pipeline/dispatch_result.h"
#include "engine/processing/processing_engine.h"
#include "platform/config.h"
#include "platform/event_broadcaster.h"
#include "platform/repositories/channel_repository.h"

namespace tavrin::engine {

using platform::Config;

inline constexpr int64_t DEFAULT_FORWARD_CAP = 10;
inline constexpr int64_t MAX_FORWARD_CAP = 50;
inline constexpr std::string_view FORWARD_FAILURE_ACK = "ERR";
inline constexpr std::string_view ACK_FORWARD_DELIVERED = "AA";
inline constexpr std::string_view ACK_PROCESSING_ERROR = "AE";

// The arguments of one `process_message` call besides the message.
struct ProcessOptions {
  // Free text recorded with the run: "ip:port" of a received message, "editor", "run:<id>", ...
  std::string source = "manual";
  std::optional<int64_t> message_id;  // the stored MessageRecord, when there is one
  std::string trigger = std::string(channel_trigger::manual);
  std::optional<int64_t> channel_id;         // run exactly this channel
  std::optional<int64_t> source_channel_id;  // the channel that handed the message on
  bool dispatch_destinations = true;
  std::optional<double> dial_timeout;  // bounds each outbound dial of the dispatches
  // What the caller already holds, so that it is not read or parsed twice: the channel record of
  // `channel_id` as the store gives it now, and the message parsed and validated.
  const OrderedJson* channel = nullptr;
  const platform::ChannelSpec* channel_spec = nullptr;  // what `channel` says, when given with it
  const hl7::ParsedMessage* parsed = nullptr;
};

struct ProcessMessageResult {
  // A ChannelRunResult per channel that ran, or {channel_id, channel_name, "status": "error",
  // error} for a channel whose processing failed.
  OrderedJson runs = OrderedJson::array();
  std::string response_message;  // the acknowledgement, for the listener trigger only
  std::optional<std::string> error;  // "Failed to parse message: ..." and nothing else ran

  // {"runs", "response_message"}, or {"runs": [], "error"} for an unparseable message.
  OrderedJson to_json() const;
};

// In-line retry options of a destination (`destination_config`, with the destination record's
// own key of the same name read first).
struct DestinationRetryOptions {
  int64_t retry_count = 0;
  int64_t retry_interval_ms = 0;
  bool queue_enabled = false;

  static DestinationRetryOptions read(const OrderedJson& destination);
};

class InterfaceEngine;

// Hands a delivery whose in-line attempts all failed to the retry queue and gives the "queued"
// result; called only when the destination has `queue_enabled`. Errors it raises fail the
// dispatch like a connector's.
using QueueHandOff = std::function<DispatchResult(
    InterfaceEngine& engine, const Config& config, const OrderedJson& channel, const OrderedJson& destination,
    const ChannelContext& context, const DestinationRetryOptions& options,
    const DispatchResult& last_attempt)>;

// Records one finished dispatch for the connector metrics (channel, destination, result, request
// text, response text). Failures are ignored.
using DestinationResultRecorder =
    std::function<void(const OrderedJson& channel, const OrderedJson& destination,
                       const DispatchResult& result, const std::string& request,
                       const std::string& response)>;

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
inline constexpr std::string_view LIFECYCLE_TOKEN_HEADER = "X-Lifecycle-Token";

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

class InterfaceEngine {
 public:
  InterfaceEngine(std::shared_ptr<platform::EventBroadcaster> broadcaster,
                  std::shared_ptr<ListenerManager> listener_manager,
                  std::shared_ptr<AlertService> alert_service = nullptr);
  InterfaceEngine(const InterfaceEngine&) = delete;
  InterfaceEngine& operator=(const InterfaceEngine&) = delete;

  void set_alert_service(std::shared_ptr<AlertService> service);
  void set_queue_manager(QueueHandOff hand_off);
  void set_monitor_service(DestinationResultRecorder recorder);
  // Bytes a message (or response) may reach through a channel's steps, its processing
  // definition's included; a step that would make it longer fails the channel's run.
  static constexpr size_t kMaxMessageBytes = 64 * 1024 * 1024;
  void set_max_message_bytes(size_t bytes);

  // Runs the message through the channels that take it (see the header comment).
  ProcessMessageResult process_message(const Config& config, std::string_view message,
                                       const ProcessOptions& options = {});

  // ---- Dispatch ------------------------------------------------------------------------------

  // In-line attempts of one destination on the caller's thread, then the queue hand-off when
  // every attempt failed and the destination asks for it. Never throws for a failing connector.
  DispatchResult _dispatch_with_retry(const Config& config, const OrderedJson& channel,
                                      const OrderedJson& destination,
                                      const ChannelContext& context,
                                      std::optional<double> dial_timeout);
  // One attempt of one connector over the destination's rendered configuration; failures are
  // raised. The result carries no `attempts`.
  DispatchResult _dispatch_destination(const Config& config, const OrderedJson& channel,
                                       const OrderedJson& destination,
                                       const ChannelContext& context,
                                       std::optional<double> dial_timeout);

  // The one attempt of a queued delivery, with no dial limit: `attempts` is the item's attempts
  // plus one. Failures of the connector are raised to the queue worker.
  DispatchResult dispatch_queued_destination(const Config& config, const OrderedJson& channel,
                                             const OrderedJson& destination,
                                             const ChannelContext& context,
                                             const OrderedJson& queue_item);
  // The context of a queued delivery, rebuilt from the item: its saved source, summary,
  // metadata and maps (as they were at enqueue), else fresh ones over the engine's live maps;
  // the configuration map from the settings.
  ChannelContext queued_context(const Config& config, const OrderedJson& channel,
                                const OrderedJson& queue_item);

  // ---- Inbound road, deployment, forwarding and the loop guard -------------------------------

  // The listener's handler: validates, stores, runs the port's channel without its own
  // destinations, forwards, and gives the acknowledgement to write back (only after forwarding).
  std::string _handle_inbound(const Config& config, const std::string& message,
                              const PeerAddress& peer, int listener_port);

  // (success, status text).
  std::pair<bool, std::string> deploy_channel(const Config& config, int64_t channel_id);
  std::pair<bool, std::string> undeploy_channel(const Config& config, int64_t channel_id);
  // At process start: every enabled channel not marked "stopped", unless the desktop shell
  // stops everything on close.
  void deploy_enabled_channels(const Config& config);
  // (number stopped, (channel id, reason) per failure).
  std::pair<int64_t, std::vector<std::pair<int64_t, std::string>>> stop_all_channels(
      const Config& config);

  std::vector<ForwardOutcome> forward_inbound(const Config& config, const OrderedJson& source_channel,
                                              const std::string& message,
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

  // ---- Pieces of a run, also used by the queue worker and the gateway ------------------------

  // The evaluator over a context's channel name table (copies taken now; the functions `field`
  // and `map_get` read the live context, which must outlive the evaluator).
  SafeExpressionEvaluator make_evaluator(const ChannelContext& context,
                                         const OrderedJson& destination = OrderedJson::object());
  // Whether the filter configuration lets the message pass. Throws for failing expressions,
  // comparisons and unknown operators.
  bool _matches_filter(const OrderedJson& filter_config, const ChannelContext& context,
                       const OrderedJson& destination = OrderedJson::object());
  // Runs a list of transformer steps on the context. A step that would make its target text
  // longer than the engine's bound fails with a text naming the step.
  void _apply_transformers(const OrderedJson& transformers, ChannelContext& context,
                           const OrderedJson& destination = OrderedJson::object(),
                           bool response_mode = false);
  // Extracts the metadata items into the context's `metadata` and gives them.
  OrderedJson extract_metadata(const OrderedJson& metadata_config, ChannelContext& context);

  // A copy of the context's maps by scope, the configuration copy left out when asked (the form
  // stored with run records, which must not carry what a person placed in that map).
  OrderedJson maps_snapshot(const ChannelContext& context, bool with_configuration = true);
  // The channel's own map in the "global_channel" scope, created empty on first use.
  std::shared_ptr<OrderedJson> channel_map(int64_t channel_id);
  // Empties (deploy) or drops (undeploy) a channel's map.
  void reset_channel_map(int64_t channel_id, bool drop);
  // Reads and writes one key of a context map, under the engine lock for the shared scopes.
  OrderedJson map_read(const ChannelContext& context, std::string_view scope,
                       const std::string& key, const OrderedJson& default_value);
  void map_write(ChannelContext& context, std::string_view scope, const std::string& key,
                 OrderedJson value);

  const ProcessingEngine& processing_engine() const { return processing_engine_; }
  std::shared_ptr<ListenerManager> listener_manager() const { return listener_manager_; }
  std::shared_ptr<platform::EventBroadcaster> broadcaster() const { return broadcaster_; }

 private:
  struct RunState;
  bool channel_takes(const OrderedJson& channel, const ProcessOptions& options) const;
  ChannelContext build_context(const OrderedJson& channel, const hl7::ParsedMessage& parsed,
                               const OrderedJson& received_summary, const Config& config,
                               const ProcessOptions& options);
  // The engine's live "global_channel" (of the context's channel) and "global" maps, and the
  // "configuration" map from the settings.
  void attach_engine_maps(const Config& config, ChannelContext& context);
  void apply_processing(const Config& config, ChannelContext& context);
  OrderedJson _run_channel(const Config& config, ChannelContext& context,
                           const ProcessOptions& options, std::optional<int64_t>& open_run_id);
  void emit_alert(const AlertEvent& event);
  void record_dispatch(const OrderedJson& channel, const OrderedJson& destination,
                       const DispatchResult& result, const std::string& request,
                       const std::string& response);

  std::shared_ptr<platform::EventBroadcaster> broadcaster_;
  std::shared_ptr<ListenerManager> listener_manager_;
  std::shared_ptr<AlertService> alert_service_;
  QueueHandOff queue_hand_off_;
  DestinationResultRecorder monitor_;
  ProcessingEngine processing_engine_;
  size_t max_message_bytes_ = kMaxMessageBytes;

  std::mutex engine_mutex_;

  // The deployed listener channels as last read, for the port lookup of every received message:
  // valid while the channel store's generation and the database path are those it was read
  // under. `listener_cache_mutex_` guards it and is held only to copy it in or out.
  struct ListenerChannel {
    OrderedJson row;
    platform::ChannelSpec spec;
  };
  struct ListenerChannels {
    std::string database_path;
    uint64_t generation = 0;
    std::shared_ptr<const std::vector<ListenerChannel>> channels;
  };
  std::mutex listener_cache_mutex_;
  ListenerChannels listener_channels_;  // under listener_cache_mutex_

  // The first deployed listener channel, in name order, configured for the port; `deployed`
  // keeps the list it points into.
  const ListenerChannel* listener_channel_for_port(
      const Config& config, int port, std::shared_ptr<const std::vector<ListenerChannel>>& deployed);
  std::vector<ForwardOutcome> forward_inbound(const Config& config, const OrderedJson& source_channel,
                                              const platform::ChannelSpec& source_spec,
                                              const std::string& message,
                                              std::optional<double> dial_timeout);
  ForwardOutcome deliver_forward(const Config& config, const platform::ChannelSpec& source,
                                 const OrderedJson& target, const std::string& message,
                                 std::optional<double> dial_timeout);
  void record_forward(const Config& config, const OrderedJson& source,
                      const platform::ChannelSpec& source_spec,
                      const std::optional<OrderedJson>& target, const std::string& message,
                      const ForwardOutcome& outcome);
  void report_loop_warnings(const Config& config, const OrderedJson& channel);
  void reset_forward_budgets(int64_t source_id, bool drop);

  std::shared_ptr<OrderedJson> global_map_;                               // under engine_mutex_
  std::map<int64_t, std::shared_ptr<OrderedJson>> global_channel_maps_;  // under engine_mutex_
  // Source channel id to target channel id to forward attempts since the source's deploy.
  std::map<int64_t, std::map<int64_t, int64_t>> forward_budgets_;  // under engine_mutex_
};

// The language value as JSON: lists as arrays, maps as objects keyed by the keys' text form,
// functions by their text form.
OrderedJson json_from_value(const Value& value);

}  // namespace tavrin::engine
