// The interface engine: runs HL7 v2 messages through channels. `process_message` picks the
// channels that take a message and, for each one, runs its preprocessor, processing definition,
// filter, transformers and metadata, records a channel run with one destination run per
// destination, dispatches the destinations, applies the response transformers and the
// postprocessor, derives the run's status, raises alerts and publishes "channel_runs". For the
// listener trigger it also chooses the acknowledgement for the sender.
//
// The engine is a facade over its parts, each held by value and called directly: `ChannelSteps`
// (the configured steps of a run and the shared maps), `Dispatcher` (destinations, retries and
// the queue hand-off) and `InboundRoad` (the listeners' messages, deployment, forwarding and the
// loop guard).
//
// Threads: `process_message` runs on its caller's thread (MLLP connection threads, request
// threads, the scheduler, the queue worker) and any number may run at once, also recursively on
// one thread (a channel writer, a forward's send leg). Everything of one call belongs to that
// call. Shared between calls are the "global" map, the per-channel maps, the forward budgets and
// the channels' run leases; the part that holds each guards it with a mutex taken for each single
// read, write or copy and released at once, never held while an expression is evaluated, a
// destination dispatched, the store written or an event published, so a nested run on the same
// thread never waits on it (a lease is taken or refused at once; only a delete waits for leases).
// The collaborators are handed over before any other thread starts and are only read afterwards.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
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

#include "engine/alerts/alert_service.h"
#include "engine/expression/expression_engine.h"
#include "engine/mllp/listener_manager.h"
#include "engine/pipeline/channel_context.h"
#include "engine/pipeline/channel_steps.h"
#include "engine/pipeline/dispatch.h"
#include "engine/pipeline/dispatch_result.h"
#include "engine/pipeline/inbound.h"
#include "engine/processing/processing_engine.h"
#include "hl7/definitions/profile_source.h"
#include "platform/config.h"
#include "platform/event_broadcaster.h"
#include "platform/repositories/base.h"
#include "platform/thread_annotations.h"

namespace tavrin::engine {

using platform::Config;

inline constexpr int64_t DEFAULT_FORWARD_CAP = 10;
inline constexpr int64_t MAX_FORWARD_CAP = 50;
inline constexpr std::string_view FORWARD_FAILURE_ACK = "ERR";
inline constexpr std::string_view ACK_FORWARD_DELIVERED = "AA";
inline constexpr std::string_view ACK_PROCESSING_ERROR = "AE";

// The runs of each channel under way, so that a delete of the channel waits for them: a run's
// rows refer to its channel and would be refused once the channel is gone, although what the run
// did (a delivery to a peer) has happened.
class ChannelRunLeases {
 public:
  // Held by a run from before its first row until its last one is written.
  class Lease {
   public:
    Lease(ChannelRunLeases* leases, int64_t channel_id)
        : leases_(leases), channel_id_(channel_id) {}
    Lease(Lease&& other) noexcept
        : leases_(std::exchange(other.leases_, nullptr)), channel_id_(other.channel_id_) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

   private:
    ChannelRunLeases* leases_;
    int64_t channel_id_;
  };

  // A lease for a run of the channel; none while the channel is being deleted.
  std::optional<Lease> take(int64_t channel_id);
  // Refuses new leases of the channel and waits for the ones held, at most `wait`; true once
  // none is held. Until `reopen`, the channel takes no new run.
  bool close(int64_t channel_id, std::chrono::duration<double> wait);
  void reopen(int64_t channel_id);

 private:
  platform::Mutex mutex_;
  std::condition_variable released_;
  std::map<int64_t, size_t> held_ GUARDED_BY(mutex_);
  std::set<int64_t> closed_ GUARDED_BY(mutex_);
};

// A run whose row the caller of `process_message` writes (`ProcessOptions::held_runs`): its
// insert, and the entry of `ProcessMessageResult::runs` that is to carry the id the row gets.
struct HeldRun {
  platform::PendingWrite insert;
  std::optional<size_t> result;  // none for a run closed after a failure (an error entry)
};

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
  // The form the message was received in (as stored with it), which what is sent keeps.
  hl7::ReceivedForm received_form;
  // What the caller already holds, so that it is not read or parsed twice: the channel record of
  // `channel_id` as the store gives it now, and the message parsed and validated.
  const OrderedJson* channel = nullptr;
  const platform::ChannelSpec* channel_spec = nullptr;  // what `channel` says, when given with it
  const hl7::ParsedMessage* parsed = nullptr;
  // The processing definition of `channel` as the store gives it now, when the caller holds it.
  const OrderedJson* processing_definition = nullptr;
  // Where a call that dispatches no destinations wants the rows of its runs instead of having
  // them written: each run's insert is given here, for the caller to hand to the writer with the
  // rest of its exchange (the listener's acknowledgement code). The database gives the ids when
  // the rows are written, so a run's entry in `runs` has a null `id` until the caller sets it,
  // and the "channel_runs" event is the caller's to publish (`publish_runs`) once it has.
  std::vector<HeldRun>* held_runs = nullptr;
  // With `held_runs`: where the leases of those runs go, for the caller to hold until it has
  // written them.
  std::vector<ChannelRunLeases::Lease>* held_leases = nullptr;
};

// The form a stored message row was received in (its `received_charset` and
// `received_byte_order_mark`), and the same columns of a row to be stored.
hl7::ReceivedForm stored_received_form(const OrderedJson& message);
void set_received_form(OrderedJson& message, const hl7::ReceivedForm& form);

struct ProcessMessageResult {
  // A ChannelRunResult per channel that ran, or {channel_id, channel_name, "status": "error",
  // error} for a channel whose processing failed.
  OrderedJson runs = OrderedJson::array();
  std::string response_message;      // the acknowledgement, for the listener trigger only
  std::optional<std::string> error;  // "Failed to parse message: ..." and nothing else ran

  // {"runs", "response_message"}, or {"runs": [], "error"} for an unparseable message.
  OrderedJson to_json() const;
};

inline constexpr std::string_view LIFECYCLE_TOKEN_HEADER = "X-Lifecycle-Token";

class InterfaceEngine {
 public:
  // Every message the engine parses sees the custom profiles of `profiles` (none: the supported
  // versions only).
  InterfaceEngine(std::shared_ptr<platform::EventBroadcaster> broadcaster,
                  std::shared_ptr<ListenerManager> listener_manager,
                  std::shared_ptr<AlertService> alert_service = nullptr,
                  std::shared_ptr<const hl7::ProfileSource> profiles = nullptr);
  InterfaceEngine(const InterfaceEngine&) = delete;
  InterfaceEngine& operator=(const InterfaceEngine&) = delete;

  void set_alert_service(std::shared_ptr<AlertService> service);
  void set_queue_manager(QueueHandOff hand_off);
  void set_monitor_service(DestinationResultRecorder recorder);
  // Bytes a message (or response) may reach through a channel's steps, its processing
  // definition's included; a step that would make it longer fails the channel's run.
  static constexpr size_t kMaxMessageBytes = ChannelSteps::kMaxMessageBytes;
  void set_max_message_bytes(size_t bytes);

  // Runs the message through the channels that take it (see the header comment).
  ProcessMessageResult process_message(const Config& config, std::string_view message,
                                       const ProcessOptions& options = {});
  // Publishes the "channel_runs" event of a call's runs (none when `runs` is empty).
  void publish_runs(const OrderedJson& runs);

  // ---- Dispatch ------------------------------------------------------------------------------

  // The one attempt of a queued delivery, with no dial limit: `attempts` is the item's attempts
  // plus one. Failures of the connector are raised to the queue worker.
  DispatchResult dispatch_queued_destination(const Config& config, const OrderedJson& channel,
                                             const OrderedJson& destination,
                                             const ChannelContext& context,
                                             const OrderedJson& queue_item) {
    return dispatch_.dispatch_queued_destination(config, channel, destination, context, queue_item);
  }
  // The context of a queued delivery, rebuilt from the item: its saved source, summary,
  // metadata and maps (as they were at enqueue), else fresh ones over the engine's live maps;
  // the configuration map from the settings.
  ChannelContext queued_context(const Config& config, const OrderedJson& channel,
                                const OrderedJson& queue_item);

  // ---- Inbound road, deployment, forwarding and the loop guard -------------------------------

  // One received message walked through the inbound road: the answer to send back. The handler
  // `connect_inbound` installs calls it on each listener connection's thread.
  std::string handle_inbound(const Config& config, const hl7::ReceivedText& received,
                             const PeerAddress& peer, int listener_port,
                             std::optional<int64_t> listener_channel_id = std::nullopt) {
    return inbound_.handle_inbound(config, received, peer, listener_port, listener_channel_id);
  }

  // (success, status text).
  std::pair<bool, std::string> deploy_channel(const Config& config, int64_t channel_id) {
    return inbound_.deploy_channel(config, channel_id);
  }
  std::pair<bool, std::string> undeploy_channel(const Config& config, int64_t channel_id) {
    return inbound_.undeploy_channel(config, channel_id);
  }
  // Before a save of `changed` over the channel: moves its running listener to the port
  // `changed` names, or gives the reason it cannot (the listener then stays where it was).
  std::optional<std::string> move_listener(const Config& config, int64_t channel_id,
                                           const OrderedJson& changed) {
    return inbound_.move_listener(config, channel_id, changed);
  }
  // The runs of each channel under way, which a delete of the channel waits for.
  ChannelRunLeases& run_leases() { return run_leases_; }
  // At process start: every enabled channel not marked "stopped", unless the desktop shell
  // stops everything on close.
  void deploy_enabled_channels(const Config& config) { inbound_.deploy_enabled_channels(config); }
  // (number stopped, (channel id, reason) per failure).
  std::pair<int64_t, std::vector<std::pair<int64_t, std::string>>> stop_all_channels(
      const Config& config) {
    return inbound_.stop_all_channels(config);
  }

  std::vector<ForwardOutcome> forward_inbound(const Config& config,
                                              const OrderedJson& source_channel,
                                              const std::string& message,
                                              const hl7::ReceivedForm& form = {},
                                              std::optional<double> dial_timeout = std::nullopt) {
    return inbound_.forward_inbound(config, source_channel, message, form, dial_timeout);
  }
  // Never fails: a failure inside gives what was found so far.
  std::vector<LoopWarning> destination_loop_warnings(
      const Config& config, const OrderedJson& channel,
      std::optional<std::set<std::string>> peers = std::nullopt, HostResolver resolver = nullptr,
      ChannelLoader loader = nullptr) {
    return inbound_.destination_loop_warnings(config, channel, std::move(peers),
                                              std::move(resolver), std::move(loader));
  }
  static std::set<std::string> observed_listener_peers(const Config& config, int64_t channel_id,
                                                       int64_t limit = PEER_SAMPLE_LIMIT) {
    return InboundRoad::observed_listener_peers(config, channel_id, limit);
  }
  static std::set<std::string> resolve_host(std::string_view host) {
    return InboundRoad::resolve_host(host);
  }
  static std::vector<int64_t> forward_target_ids(const OrderedJson& channel) {
    return InboundRoad::forward_target_ids(channel);
  }
  // The forward cap of a channel: 10 when unset, else clamped to 1..50.
  static int64_t forward_cap(const OrderedJson& channel) {
    return InboundRoad::forward_cap(channel);
  }

  // ---- Pieces of a run, also used by the queue worker and the gateway ------------------------

  // The evaluator over a context's channel name table (copies taken now; the functions `field`
  // and `map_get` read the live context, which must outlive the evaluator).
  SafeExpressionEvaluator make_evaluator(const ChannelContext& context,
                                         const OrderedJson& destination = OrderedJson::object()) {
    return steps_.make_evaluator(context, destination);
  }
  // Extracts the metadata items into the context's `metadata` and gives them.
  OrderedJson extract_metadata(const OrderedJson& metadata_config, ChannelContext& context) {
    return steps_.extract_metadata(metadata_config, context);
  }

  // A copy of the context's maps by scope, the configuration copy left out when asked (the form
  // stored with run records, which must not carry what a person placed in that map).
  OrderedJson maps_snapshot(const ChannelContext& context, bool with_configuration = true) {
    return steps_.maps_snapshot(context, with_configuration);
  }
  // The channel's own map in the "global_channel" scope, created empty on first use.
  std::shared_ptr<OrderedJson> channel_map(int64_t channel_id) {
    return steps_.channel_map(channel_id);
  }
  // Empties (deploy) or drops (undeploy) a channel's map.
  void reset_channel_map(int64_t channel_id, bool drop) {
    steps_.reset_channel_map(channel_id, drop);
  }
  // Reads and writes one key of a context map, under the maps lock for the shared scopes.
  OrderedJson map_read(const ChannelContext& context, std::string_view scope,
                       const std::string& key, const OrderedJson& default_value) {
    return steps_.map_read(context, scope, key, default_value);
  }
  void map_write(ChannelContext& context, std::string_view scope, const std::string& key,
                 OrderedJson value) {
    steps_.map_write(context, scope, key, std::move(value));
  }

  const ProcessingEngine& processing_engine() const { return processing_engine_; }
  std::shared_ptr<ListenerManager> listener_manager() const { return listener_manager_; }
  std::shared_ptr<platform::EventBroadcaster> broadcaster() const { return broadcaster_; }
  const hl7::ProfileSource* profiles() const { return profiles_.get(); }

 private:
  // The engine as the inbound road's runner: the road runs messages through the engine and
  // raises its alerts, and reads nothing else of it.
  class RoadRunner final : public InboundRunner {
   public:
    explicit RoadRunner(InterfaceEngine& engine) : engine_(engine) {}
    ProcessMessageResult process_message(const Config& config, std::string_view message,
                                         const ProcessOptions& options) override {
      return engine_.process_message(config, message, options);
    }
    void publish_runs(const OrderedJson& runs) override { engine_.publish_runs(runs); }
    void emit_alert(const AlertEvent& event) override { engine_.emit_alert(event); }

   private:
    InterfaceEngine& engine_;
  };

  struct RunState;
  bool channel_takes(const OrderedJson& channel, const ProcessOptions& options) const;
  ChannelContext build_context(const OrderedJson& channel, const hl7::ParsedMessage& parsed,
                               const OrderedJson& received_summary, const Config& config,
                               const ProcessOptions& options);
  // The engine's live "global_channel" (of the context's channel) and "global" maps, and the
  // "configuration" map from the settings.
  void attach_engine_maps(const Config& config, ChannelContext& context);
  // `definition` is the channel's processing definition when the caller holds it, else read.
  void apply_processing(const Config& config, ChannelContext& context,
                        const OrderedJson* definition);
  // The run row of a channel under way. Where destinations are dispatched, their runs refer to
  // it, so it is stored as the channel starts and `id` names it; otherwise nothing refers to it
  // before the run ends, and it is stored once, with its outcome, from `unwritten`.
  struct OpenRun {
    std::optional<int64_t> id;
    std::optional<OrderedJson> unwritten;
    bool open() const { return id || unwritten; }
  };
  // Stores the run's outcome (`status`, texts, maps, `error`, `completed_at`) and gives its id;
  // a run not written yet goes to `held` instead, when given, and has no id yet.
  // `maps` gives the maps of the outcome: written as JSON text for a held run, else as a value.
  std::optional<int64_t> close_run(const platform::ChannelRepository& channels, OpenRun& run,
                                   OrderedJson outcome, std::vector<HeldRun>* held,
                                   const ChannelContext* maps = nullptr);
  OrderedJson _run_channel(const Config& config, ChannelContext& context,
                           const ProcessOptions& options, OpenRun& open_run);
  void emit_alert(const AlertEvent& event);

  std::shared_ptr<platform::EventBroadcaster> broadcaster_;
  std::shared_ptr<ListenerManager> listener_manager_;
  std::shared_ptr<AlertService> alert_service_;
  const std::shared_ptr<const hl7::ProfileSource> profiles_;
  ProcessingEngine processing_engine_;

  ChannelRunLeases run_leases_;
  ChannelSteps steps_;
  Dispatcher dispatch_{*this};
  RoadRunner road_runner_{*this};
  InboundRoad inbound_{InboundCollaborators{road_runner_, run_leases_, steps_, listener_manager_,
                                            broadcaster_, profiles_.get()}};
};

// Makes the engine the handler of every message its listener manager receives: the walk of
// one message stays inside the engine. The handler holds the engine weakly, since the engine
// holds the listener manager, and reads the settings it is given.
void connect_inbound(const std::shared_ptr<InterfaceEngine>& engine,
                     std::shared_ptr<const Config> config);

// The language value as JSON: lists as arrays, maps as objects keyed by the keys' text form,
// functions by their text form.
OrderedJson json_from_value(const Value& value);

}  // namespace tavrin::engine
