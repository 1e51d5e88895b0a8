// The dispatch side of the engine: in-line attempts of one destination on the caller's thread,
// the hand-off to the retry queue when they all fail, one attempt of one connector over the
// destination's rendered configuration, and the record of each finished dispatch.
//
// Its collaborators (the queue hand-off, the result recorder) are handed over before any other
// thread starts and are only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/pipeline/channel_context.h"
#include "engine/pipeline/dispatch_result.h"
#include "platform/config.h"

namespace tavrin::engine {

using platform::Config;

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
    InterfaceEngine& engine, const Config& config, const OrderedJson& channel,
    const OrderedJson& destination, const ChannelContext& context,
    const DestinationRetryOptions& options, const DispatchResult& last_attempt)>;

// Records one finished dispatch for the connector metrics (channel, destination, result, request
// text, response text). Failures are ignored.
using DestinationResultRecorder = std::function<void(
    const OrderedJson& channel, const OrderedJson& destination, const DispatchResult& result,
    const std::string& request, const std::string& response)>;

class Dispatcher {
 public:
  explicit Dispatcher(InterfaceEngine& engine) : engine_(engine) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void set_queue_hand_off(QueueHandOff hand_off) { queue_hand_off_ = std::move(hand_off); }
  void set_recorder(DestinationResultRecorder recorder) { recorder_ = std::move(recorder); }

  // In-line attempts of one destination on the caller's thread, then the queue hand-off when
  // every attempt failed and the destination asks for it. Never throws for a failing connector.
  DispatchResult dispatch_with_retry(const Config& config, const OrderedJson& channel,
                                     const OrderedJson& destination, const ChannelContext& context,
                                     std::optional<double> dial_timeout);
  // One attempt of one connector over the destination's rendered configuration; failures are
  // raised. The result carries no `attempts`.
  DispatchResult dispatch_destination(const Config& config, const OrderedJson& channel,
                                      const OrderedJson& destination, const ChannelContext& context,
                                      std::optional<double> dial_timeout);
  // The one attempt of a queued delivery, with no dial limit: `attempts` is the item's attempts
  // plus one. Failures of the connector are raised to the queue worker.
  DispatchResult dispatch_queued_destination(const Config& config, const OrderedJson& channel,
                                             const OrderedJson& destination,
                                             const ChannelContext& context,
                                             const OrderedJson& queue_item);
  // Hands a finished dispatch to the recorder; its failures are ignored.
  void record_dispatch(const OrderedJson& channel, const OrderedJson& destination,
                       const DispatchResult& result, const std::string& request,
                       const std::string& response);

 private:
  InterfaceEngine& engine_;
  QueueHandOff queue_hand_off_;
  DestinationResultRecorder recorder_;
};

}  // namespace tavrin::engine
